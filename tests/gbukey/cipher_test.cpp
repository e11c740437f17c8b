// Session keys on the token: made from random or given bytes, wrapped to
// the token's key and unwrapped on it, encryption and decryption on the
// token compared with OpenSSL's SM4.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "cryptlib/crypt_ext/crypt_key.h"
#include "tessel/tessel_errors.h"
#include "tests/gbukey/token_env.h"

namespace gbtest {
namespace {

// Drives the session-key slots against a token and holds their output against SM4 computed by
// OpenSSL on the same key bytes. OpenAndLogin comes first in each test: it stores in lib_ the
// library whose live handles and calls are counted later. A KEY then carries hKey from the slot
// that makes a key through EncryptEx and Decrypt to Destroy, and Rec looks into the record behind
// it. Later tests also cover key pairs, application files, seals and the import of an enveloped
// pair. Error codes are pinned per slot, because the same bad argument gives different codes in
// different slots.
class CipherTest : public TokenTest {
 protected:
  // An ASSERT that fails here returns from this helper only, so Login is skipped but the calling
  // test goes on. ASSERT macros also need the void return type.
  void OpenAndLogin(const char *container, const std::string &lib) {
    lib_ = lib;
    ASSERT_EQ(Open(container, lib.c_str()), 0u);
    ASSERT_EQ(Login(), 0u);
  }
  // The pointer is borrowed: the record belongs to the key and must not be used once the key has
  // been destroyed.
  SkfKey *Rec(const KEY &k) const { return static_cast<SkfKey *>(k.hKey); }
  Bytes EncryptEx(const KEY &k, const Bytes &in) {
    // Padding adds between 1 and 16 bytes, so 16 spare bytes fit each length: 300 bytes become 304
    // in a buffer of 316, and an empty input becomes 16.
    Bytes out(in.size() + 16);
    uint32_t cb = static_cast<uint32_t>(out.size());
    uint32_t rc = Slot<PFN_Crypt_EncryptEx>(CRYPT_SLOT_ENCRYPT_EX)(h(), k.hKey, in.data(),
                                                                   static_cast<uint32_t>(in.size()), 0, out.data(), &cb);
    EXPECT_EQ(rc, 0u);
    // On failure the result is empty, so a caller's comparison fails as well instead of looking at
    // leftover buffer contents.
    out.resize(rc == 0 ? cb : 0);
    return out;
  }
  // Runs init and a single final call over the whole input. It returns the code instead of
  // expecting zero, so tests can assert it themselves. When init fails, *out keeps its old
  // contents; when the final call fails, *out is emptied.
  uint32_t Decrypt(const KEY &k, uint32_t alg, const uint8_t *iv, uint32_t cbIV, const Bytes &in, Bytes *out) {
    uint32_t rc = Slot<PFN_Crypt_DecryptInit>(CRYPT_SLOT_DECRYPT_INIT)(h(), k.hKey, alg, iv, cbIV);
    if (rc != 0) return rc;
    out->assign(in.size() + 16, 0);
    uint32_t cb = static_cast<uint32_t>(out->size());
    rc = Slot<PFN_Crypt_DecryptFinal>(CRYPT_SLOT_DECRYPT_FINAL)(h(), k.hKey, in.data(),
                                                                static_cast<uint32_t>(in.size()), out->data(), &cb);
    out->resize(rc == 0 ? cb : 0);
    return rc;
  }
  void Destroy(KEY *k) {
    EXPECT_EQ(Slot<PFN_Crypt_DestroyKey>(CRYPT_SLOT_DESTROY_KEY)(h(), k->hKey), 0u);
    // Cleared so that the record no longer points at a key that is gone.
    k->hKey = nullptr;
  }
  std::string lib_;
};

TEST_F(CipherTest, GeneratedKeyWrappedToTheTokenAndUnwrappedOnIt) {
  OpenAndLogin("/TOK/APP/SM2C", CountLib());
  // Taken after login, so it counts the handles the open container itself holds. Later checks
  // compare against it, and only the handles of keys show up as a difference.
  const int baseline = Live(lib_);
  KEY key = {};
  ASSERT_EQ(Slot<PFN_Crypt_GenSecKey>(CRYPT_SLOT_GEN_SEC_KEY)(h(), SGD_SM4_ECB, 0, &key), 0u);
  ASSERT_NE(key.hKey, nullptr);
  EXPECT_EQ(Rec(key)->cbKey, 16u);
  EXPECT_EQ(Live(lib_), baseline + 1);

  // Encryption on the token is SM4 with PKCS#5 padding under the key bytes.
  for (size_t n : {0u, 1u, 16u, 127u, 128u, 129u, 300u}) {
    const Bytes plain = skftest::Random(n);
    const Bytes cipher = EncryptEx(key, plain);
    // A whole number of blocks still gains a full block of padding: 127 gives 128, 128 gives 144
    // and 0 gives 16.
    EXPECT_EQ(cipher.size(), n - n % 16 + 16) << n;
    // The two flags of OsslSm4 choose encryption and chaining, so this is a plain ECB decryption.
    // It uses the key bytes kept in the host's record, which shows that the token encrypts under
    // those same bytes.
    EXPECT_EQ(OsslSm4(false, false, Rec(key)->bKey, nullptr, cipher), plain) << n;
    Bytes back;
    ASSERT_EQ(Decrypt(key, SGD_SM4_ECB, nullptr, 0, cipher, &back), 0u) << n;
    EXPECT_EQ(back, plain) << n;
  }

  // Wrapped to the container's encryption key, unwrapped on the token.
  uint8_t wrapped[400];
  // The length goes in as the capacity of the buffer and comes back as the size of the wrapping,
  // which the import below needs exactly.
  uint32_t cbWrapped = sizeof wrapped;
  ASSERT_EQ(Slot<PFN_Crypt_ExportSecKey>(CRYPT_SLOT_EXPORT_SEC_KEY)(h(), key.hKey, 1, wrapped, &cbWrapped, nullptr, 0),
            0u);
  KEY imported = {};
  ASSERT_EQ(Slot<PFN_Crypt_ImportSecKey>(CRYPT_SLOT_IMPORT_SEC_KEY)(h(), wrapped, cbWrapped, SGD_SM4_ECB, 1, &imported),
            0u);
  EXPECT_EQ(Rec(imported)->cbKey, 0u);  // the value never leaves the token
  const Bytes plain = skftest::Random(200);
  Bytes back;
  // With no key bytes in the imported record there is nothing to compare directly. Equality is
  // shown by use instead: the generated key encrypts and the imported one must decrypt.
  ASSERT_EQ(Decrypt(imported, SGD_SM4_ECB, nullptr, 0, EncryptEx(key, plain), &back), 0u);
  EXPECT_EQ(back, plain);
  // Nothing to export from an unwrapped key.
  cbWrapped = sizeof wrapped;
  EXPECT_EQ(Slot<PFN_Crypt_ExportSecKey>(CRYPT_SLOT_EXPORT_SEC_KEY)(h(), imported.hKey, 1, wrapped, &cbWrapped,
                                                                   nullptr, 0),
            88u);
  // Only the encryption key unwraps; no record to fill is an error.
  KEY other = {};
  EXPECT_EQ(Slot<PFN_Crypt_ImportSecKey>(CRYPT_SLOT_IMPORT_SEC_KEY)(h(), wrapped, 100, SGD_SM4_ECB, 2, &other), 11u);
  EXPECT_EQ(other.hKey, nullptr);
  EXPECT_EQ(Slot<PFN_Crypt_ImportSecKey>(CRYPT_SLOT_IMPORT_SEC_KEY)(h(), wrapped, 100, SGD_SM4_ECB, 1, nullptr), 11u);
  // A mangled wrapping is refused before the token is asked.
  int imports = Calls(lib_, "SKF_ImportSessionKey");
  // Only 20 bytes of the wrapping are passed. The call counter is read before and after, so the
  // earlier successful import does not disturb the check.
  EXPECT_NE(Slot<PFN_Crypt_ImportSecKey>(CRYPT_SLOT_IMPORT_SEC_KEY)(h(), wrapped, 20, SGD_SM4_ECB, 1, &other), 0u);
  EXPECT_EQ(Calls(lib_, "SKF_ImportSessionKey"), imports);
  EXPECT_EQ(other.hKey, nullptr);

  Destroy(&key);
  Destroy(&imported);
  EXPECT_EQ(Live(lib_), baseline);
  // Destroying a null handle succeeds, so cleanup code can run over records that were never
  // filled.
  EXPECT_EQ(Slot<PFN_Crypt_DestroyKey>(CRYPT_SLOT_DESTROY_KEY)(h(), nullptr), 0u);
}

TEST_F(CipherTest, DerivedKeysAndChaining) {
  OpenAndLogin("/TOK/APP/RSAC", CountLib());
  const Bytes bytes = skftest::Random(16);
  KEY key = {};
  auto derive = Slot<PFN_Crypt_DeriveKey>(CRYPT_SLOT_DERIVE_KEY);
  // The bits above the algorithm number are dropped: the record must hold plain SGD_SM4_CBC, as
  // the next check shows.
  ASSERT_EQ(derive(h(), 0x10000 | SGD_SM4_CBC, bytes.data(), 16, 0, &key), 0u);
  EXPECT_EQ(Rec(key)->dwAlgId, SGD_SM4_CBC);
  const Bytes plain = skftest::Random(250);
  const Bytes cipher = EncryptEx(key, plain);  // an all-zero IV
  const uint8_t zero[16] = {0};
  // EncryptEx takes no IV, so for a CBC key it must agree with OpenSSL run with 16 zero bytes.
  EXPECT_EQ(cipher, OsslSm4(true, true, bytes.data(), zero, plain));
  // Decryption with a chosen IV of 40 bytes: the first 16 count.
  uint8_t iv[40];
  for (int i = 0; i < 40; ++i) iv[i] = static_cast<uint8_t>(i);
  // Made with iv[0] to iv[15], the values 0 to 15. If the bytes after them had any effect, the
  // decryption with length 40 would not give back the plain text.
  const Bytes other = OsslSm4(true, true, bytes.data(), iv, plain);
  Bytes back;
  ASSERT_EQ(Decrypt(key, SGD_SM4_CBC, iv, 40, other, &back), 0u);
  EXPECT_EQ(back, plain);
  // A finished decryption can be started again.
  ASSERT_EQ(Decrypt(key, SGD_SM4_CBC, iv, 16, other, &back), 0u);
  EXPECT_EQ(back, plain);

  auto init = Slot<PFN_Crypt_DecryptInit>(CRYPT_SLOT_DECRYPT_INIT);
  // An IV one byte short of a block and a null IV with a length of 16 get the same code; an
  // unknown algorithm has its own.
  EXPECT_EQ(init(h(), key.hKey, SGD_SM4_CBC, iv, 15), 88u);
  EXPECT_EQ(init(h(), key.hKey, SGD_SM4_CBC, nullptr, 16), 88u);
  EXPECT_EQ(init(h(), key.hKey, 0x250, iv, 16), TESSEL_ERR_ALG_ID);
  // A null device handle is 11 here but 35 in the final call below, while a null key is 47 in
  // both. Callers may tell these apart, so the codes should not be unified.
  EXPECT_EQ(init(nullptr, key.hKey, SGD_SM4_ECB, nullptr, 0), 11u);
  EXPECT_EQ(init(h(), nullptr, SGD_SM4_ECB, nullptr, 0), 47u);
  uint8_t out[64];
  uint32_t cb = sizeof out;
  EXPECT_EQ(Slot<PFN_Crypt_DecryptFinal>(CRYPT_SLOT_DECRYPT_FINAL)(nullptr, key.hKey, out, 16, out, &cb), 35u);
  EXPECT_EQ(Slot<PFN_Crypt_DecryptFinal>(CRYPT_SLOT_DECRYPT_FINAL)(h(), nullptr, out, 16, out, &cb), 47u);

  // Key material longer than the record holds, and none at all.
  const Bytes longKey(33, 1);
  KEY none = {};
  // 33 bytes is one more than fits. Both refusals must leave the handle null, which is why there
  // is nothing to destroy for this record.
  EXPECT_EQ(derive(h(), SGD_SM4_ECB, longKey.data(), 33, 0, &none), TESSEL_ERR_INPUT_LENGTH);
  EXPECT_EQ(derive(h(), SGD_SM4_ECB, nullptr, 16, 0, &none), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(none.hKey, nullptr);
  Destroy(&key);
}

TEST_F(CipherTest, SizesAndTheSlotsNothingInTheLibraryCalls) {
  // Uses the library without the extension entry points, so whatever succeeds in this test does
  // not depend on them.
  OpenAndLogin("/TOK/APP/SM2M", CountMinLib());
  const Bytes bytes = skftest::Random(16);
  KEY key = {};
  ASSERT_EQ(Slot<PFN_Crypt_DeriveKey>(CRYPT_SLOT_DERIVE_KEY)(h(), SGD_SM4_ECB, bytes.data(), 16, 0, &key), 0u);
  auto encryptEx = Slot<PFN_Crypt_EncryptEx>(CRYPT_SLOT_ENCRYPT_EX);
  // Size queries do not reach the token.
  uint8_t data[32] = {0};
  uint32_t cb = 0;
  // A null output buffer asks for the size only. The answer includes the padding: 16 bytes need
  // 32, and none need 16.
  EXPECT_EQ(encryptEx(h(), key.hKey, data, 16, 0, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 32u);
  EXPECT_EQ(encryptEx(h(), key.hKey, data, 0, 0, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 16u);
  uint8_t small[16];
  cb = sizeof small;
  // A buffer that is too small is refused, but the needed size is still reported: cb goes in as 16
  // and comes back as 32, so the caller can retry.
  EXPECT_EQ(encryptEx(h(), key.hKey, data, 16, 0, small, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 32u);
  EXPECT_EQ(encryptEx(h(), nullptr, data, 16, 0, small, &cb), 11u);
  EXPECT_EQ(encryptEx(h(), key.hKey, nullptr, 16, 0, small, &cb), 11u);

  // Slot 15 and 16: a key for one call.
  const Bytes plain = skftest::Random(70);
  Bytes cipher(96);
  cb = static_cast<uint32_t>(cipher.size());
  // The key bytes travel with the call and no KEY record is involved. 70 bytes become 80, which
  // fits the 96 byte buffer.
  ASSERT_EQ(Slot<PFN_Crypt_Encrypt>(CRYPT_SLOT_ENCRYPT)(h(), plain.data(), 70, SGD_SM4_ECB, cipher.data(), &cb,
                                                        bytes.data(), 16),
            0u);
  cipher.resize(cb);
  EXPECT_EQ(cipher, OsslSm4(true, false, bytes.data(), nullptr, plain));
  Bytes back(96);
  cb = static_cast<uint32_t>(back.size());
  ASSERT_EQ(Slot<PFN_Crypt_Decrypt>(CRYPT_SLOT_DECRYPT)(h(), cipher.data(), static_cast<uint32_t>(cipher.size()),
                                                        SGD_SM4_ECB, back.data(), &cb, bytes.data(), 16),
            0u);
  back.resize(cb);
  EXPECT_EQ(back, plain);
  // 15 bytes cannot be a whole number of blocks, so the length is refused.
  EXPECT_EQ(Slot<PFN_Crypt_Decrypt>(CRYPT_SLOT_DECRYPT)(h(), cipher.data(), 15, SGD_SM4_ECB, back.data(), &cb,
                                                        bytes.data(), 16),
            TESSEL_ERR_INPUT_LENGTH);
  EXPECT_EQ(Slot<PFN_Crypt_Encrypt>(CRYPT_SLOT_ENCRYPT)(nullptr, plain.data(), 70, SGD_SM4_ECB, cipher.data(), &cb,
                                                        bytes.data(), 16),
            35u);

  // Slots 32 to 34 and 36: encryption and decryption in steps.
  auto encInit = Slot<PFN_Crypt_EncryptInit>(CRYPT_SLOT_ENCRYPT_INIT);
  auto encUpdate = Slot<PFN_Crypt_EncryptUpdate>(CRYPT_SLOT_ENCRYPT_UPDATE);
  auto encFinal = Slot<PFN_Crypt_EncryptFinal>(CRYPT_SLOT_ENCRYPT_FINAL);
  ASSERT_EQ(encInit(h(), key.hKey, SGD_SM4_ECB, nullptr, 0), 0u);
  Bytes stepped(300);
  uint32_t a = static_cast<uint32_t>(stepped.size());
  ASSERT_EQ(encUpdate(h(), key.hKey, plain.data(), 40, stepped.data(), &a), 0u);
  // The first call has turned a from capacity into bytes written, so the second call gets what
  // remains of the buffer and writes right behind them.
  uint32_t b = static_cast<uint32_t>(stepped.size()) - a;
  // The final call takes the last 30 bytes and adds the padding. However the output is split
  // between the two calls, together it must equal the 80 bytes made in one go above.
  ASSERT_EQ(encFinal(h(), key.hKey, plain.data() + 40, 30, stepped.data() + a, &b), 0u);
  stepped.resize(a + b);
  EXPECT_EQ(stepped, cipher);
  EXPECT_EQ(encUpdate(h(), key.hKey, nullptr, 0, stepped.data(), &a), 88u);
  auto decUpdate = Slot<PFN_Crypt_DecryptUpdate>(CRYPT_SLOT_DECRYPT_UPDATE);
  ASSERT_EQ(Slot<PFN_Crypt_DecryptInit>(CRYPT_SLOT_DECRYPT_INIT)(h(), key.hKey, SGD_SM4_ECB, nullptr, 0), 0u);
  Bytes part(200);
  a = static_cast<uint32_t>(part.size());
  // Here 48 and 32 bytes make up the 80 of the cipher text. The padding is removed at the end, so
  // a + b comes to 70.
  ASSERT_EQ(decUpdate(h(), key.hKey, cipher.data(), 48, part.data(), &a), 0u);
  b = static_cast<uint32_t>(part.size()) - a;
  ASSERT_EQ(Slot<PFN_Crypt_DecryptFinal>(CRYPT_SLOT_DECRYPT_FINAL)(h(), key.hKey, cipher.data() + 48, 32,
                                                                   part.data() + a, &b),
            0u);
  part.resize(a + b);
  EXPECT_EQ(part, plain);

  // Slot 29: the key bytes as a blob of type 0x0030xxxx.
  auto exportKey = Slot<PFN_Crypt_ExportKey>(CRYPT_SLOT_EXPORT_KEY);
  uint8_t raw[32];
  cb = sizeof raw;
  // The upper half of the blob type asks for the raw key bytes and the lower half has to match the
  // key's algorithm: 3 fits this SM4 ECB key, while 1 and 9 are refused.
  EXPECT_EQ(exportKey(h(), key.hKey, 0, 0x00300003, 0, raw, &cb), 0u);
  EXPECT_EQ(Bytes(raw, raw + cb), bytes);
  cb = sizeof raw;
  EXPECT_EQ(exportKey(h(), key.hKey, 0, 0x00300001, 0, raw, &cb), 11u);  // made for another algorithm
  EXPECT_EQ(exportKey(h(), key.hKey, 0, 0x00300009, 0, raw, &cb), 11u);
  // 7 is a marker: the call reports success for the other family, so only an unchanged length
  // shows that nothing was written.
  cb = 7;
  EXPECT_EQ(exportKey(h(), key.hKey, 0, 0x00200000, 0, raw, &cb), 0u);
  EXPECT_EQ(cb, 7u);  // another blob family: nothing written

  EXPECT_EQ(Slot<PFN_Crypt_DestroyKey>(CRYPT_SLOT_DESTROY_KEY)(h(), key.hKey), 0u);
  // An absolute count, as no baseline was taken: an open and logged-in container holds three
  // handles with this library, and the key's must be gone.
  EXPECT_EQ(Live(lib_), 3);
}

TEST_F(CipherTest, KeyPairsFilesAndSealsOfTheSlotsNothingCalls) {
  OpenAndLogin("/TOK/APP/SM2C", CountLib());
  auto gen = Slot<PFN_Crypt_GenKeyPair>(CRYPT_SLOT_GEN_KEY_PAIR);
  uint8_t pub[64], pri[32];
  uint32_t cbPub = sizeof pub, cbPri = sizeof pri;
  // Key kind 0: a pair handed out by the token, not kept in the container.
  ASSERT_EQ(gen(h(), 0, pub, &cbPub, pri, &cbPri), 0u);
  EXPECT_EQ(cbPub, 64u);
  EXPECT_EQ(cbPri, 32u);
  EXPECT_EQ(gen(h(), 1, pub, &cbPub, pri, &cbPri), 43u);
  EXPECT_EQ(gen(h(), 3, pub, &cbPub, pri, &cbPri), 43u);
  // A size query makes no key.
  cbPub = 0;
  // With a null public buffer, the private buffer and its length may be null too.
  EXPECT_EQ(gen(h(), 2, nullptr, &cbPub, nullptr, nullptr), 0u);
  EXPECT_EQ(cbPub, 64u);

  // Files of the application.
  auto writeFile = Slot<PFN_Crypt_WriteFile>(CRYPT_SLOT_WRITE_FILE);
  auto readFile = Slot<PFN_Crypt_ReadFile>(CRYPT_SLOT_READ_FILE);
  const Bytes content = skftest::Random(77);
  ASSERT_EQ(writeFile(h(), "notes", content.data(), 77), 0u);
  ASSERT_EQ(writeFile(h(), "notes", content.data(), 77), 0u);  // replaced
  uint32_t cb = 0;
  // The usual two calls: a null buffer yields the length, then a buffer of exactly that length is
  // filled.
  ASSERT_EQ(readFile(h(), "notes", nullptr, &cb), 0u);
  EXPECT_EQ(cb, 77u);
  Bytes back(cb);
  ASSERT_EQ(readFile(h(), "notes", back.data(), &cb), 0u);
  EXPECT_EQ(back, content);
  EXPECT_EQ(readFile(h(), nullptr, back.data(), &cb), 88u);
  // Only failure is required for a missing file; the exact code is left open.
  EXPECT_NE(readFile(h(), "missing", back.data(), &cb), 0u);

  // The seal functions are not offered by the software token.
  uint8_t buf[16];
  cb = sizeof buf;
  EXPECT_EQ(Slot<PFN_Crypt_ReadESealData>(CRYPT_SLOT_READ_ESEAL_DATA)(h(), buf, &cb), TESSEL_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Slot<PFN_Crypt_ESealEncrypt>(CRYPT_SLOT_ESEAL_ENCRYPT)(h(), buf, 4, buf, &cb), TESSEL_ERR_NOT_IMPLEMENTED);
  // The null device handle is noticed before the missing function, so the code is 35 and not the
  // one for a slot that is not implemented.
  EXPECT_EQ(Slot<PFN_Crypt_ESealDecrypt>(CRYPT_SLOT_ESEAL_DECRYPT)(nullptr, buf, 4, buf, &cb), 35u);
}

// An SM2 key pair enveloped for the container: the private key under an
// SM4 key, that key encrypted to the container's signing key; behind the
// type byte 7 and the algorithm class.
Bytes EnvelopedPair(EVP_PKEY *pair, const ECCPUBLICKEYBLOB &wrapTo, const ECCPUBLICKEYBLOB &claimedPub) {
  // With a null pointer passed in, OpenSSL allocates the number and the caller owns it. It is the
  // private key, so it is wiped when freed.
  BIGNUM *d = nullptr;
  EVP_PKEY_get_bn_param(pair, "priv", &d);
  uint8_t field[64] = {0};
  // The field is 64 bytes wide and the 32 byte value sits in its second half. Padding on the left
  // keeps a number with leading zero bytes aligned too.
  BN_bn2binpad(d, field + 32, 32);
  BN_clear_free(d);
  const Bytes sm4 = skftest::Random(16);
  // 64 bytes encrypt to 80 with padding. ECB blocks do not depend on each other, so cutting the
  // last 16 leaves the four blocks of the field intact.
  Bytes encryptedPri = OsslSm4(true, false, sm4.data(), nullptr, Bytes(field, field + 64));
  encryptedPri.resize(64);  // the padding block is not part of the field
  const Bytes wrapped = skftest::CipherDerToBlob(skftest::OsslSm2Encrypt(skftest::EccPublicKey(wrapTo).get(), sm4));
  // The layout is an 8 byte prefix, the fixed part of the envelope and then the wrapped SM4 key.
  // Prefix bytes not set below stay zero.
  Bytes arg(8 + ENVELOPEDKEYBLOB_HEADER + wrapped.size(), 0);
  arg[0] = 7;
  arg[4] = 0x10;
  ENVELOPEDKEYBLOB head;
  memset(&head, 0, sizeof head);
  head.Version = 1;
  head.ulSymmAlgID = SGD_SM4_ECB;
  head.ulBits = 256;
  memcpy(head.cbEncryptedPriKey, encryptedPri.data(), 64);
  // Taken from the caller and not derived from the pair, so that a test can build an envelope
  // whose public key does not belong to its private key.
  head.PubKey = claimedPub;
  memcpy(&arg[8], &head, ENVELOPEDKEYBLOB_HEADER);
  memcpy(&arg[8 + ENVELOPEDKEYBLOB_HEADER], wrapped.data(), wrapped.size());
  return arg;
}

TEST_F(CipherTest, AnImportedKeyPairIsCheckedAgainstItsPublicKey) {
  OpenAndLogin("/TOK/APP/SM2C", CountLib());
  auto import = Slot<PFN_Crypt_ImportKey>(CRYPT_SLOT_IMPORT_KEY);
  uint8_t sign[132];
  uint32_t cb = 64;
  ASSERT_EQ(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 2, sign + 4, &cb), 0u);
  ECCPUBLICKEYBLOB signBlob;
  // The slot returns the bare coordinates as 64 bytes, while the SM2 encryption helper needs the
  // token's blob form, so they are converted first.
  ASSERT_EQ(PubKeyBlob_FromBytes(sign + 4, 64, SKF_PK_SM2, reinterpret_cast<uint8_t *>(&signBlob)), 0u);

  PkeyPtr pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(pair);
  const ECCPUBLICKEYBLOB pub = skftest::EccBlob(pair.get());
  const Bytes arg = EnvelopedPair(pair.get(), signBlob, pub);
  // Kind 1 is the encryption pair, the one being replaced. That is why the envelope is wrapped to
  // the signing key, which stays as it is.
  ASSERT_EQ(import(h(), 1, arg.data(), static_cast<uint32_t>(arg.size())), 0u);
  uint8_t now[64];
  cb = sizeof now;
  ASSERT_EQ(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 1, now, &cb), 0u);
  // The slot gives 32 byte coordinates and the blob has 64 byte fields with the value at the end,
  // hence the offset of 32.
  EXPECT_EQ(memcmp(now, pub.XCoordinate + 32, 32), 0);
  EXPECT_EQ(memcmp(now + 32, pub.YCoordinate + 32, 32), 0);

  // A blob whose public key is not the imported key's: the software token
  // refuses it itself (SAR_INDATAERR), before the backend's own check.
  PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const Bytes lying = EnvelopedPair(pair.get(), signBlob, skftest::EccBlob(other.get()));
  EXPECT_EQ(import(h(), 1, lying.data(), static_cast<uint32_t>(lying.size())), TESSEL_ERR_INPUT_DATA);
  // Malformed arguments never reach the token.
  Bytes bad = arg;
  bad[0] = 6;
  EXPECT_EQ(import(h(), 1, bad.data(), static_cast<uint32_t>(bad.size())), TESSEL_ERR_DATA_FORMAT);
  bad = arg;
  // The cipher blob starts with two 64 byte coordinates and a 32 byte hash, so its length field is
  // at 160. The low byte goes from 16, the size of the SM4 key, to 255.
  bad[8 + ENVELOPEDKEYBLOB_HEADER + 160] = 0xFF;  // a CipherLen beyond the data
  EXPECT_EQ(import(h(), 1, bad.data(), static_cast<uint32_t>(bad.size())), TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(import(h(), 1, arg.data(), 100), 88u);
  EXPECT_EQ(import(h(), 3, arg.data(), static_cast<uint32_t>(arg.size())), 43u);
  EXPECT_EQ(import(nullptr, 1, arg.data(), static_cast<uint32_t>(arg.size())), 35u);

  // Without the extension entry points the slot is not offered.
  Close();
  // The function pointer fetched under the first library is used again: what is offered depends on
  // the handle passed in, not on when the slot was looked up.
  ASSERT_EQ(Open("/TOK/APP/SM2M", CountMinLib().c_str()), 0u);
  EXPECT_EQ(import(h(), 1, arg.data(), static_cast<uint32_t>(arg.size())), TESSEL_ERR_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace gbtest
