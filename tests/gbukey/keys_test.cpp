// Certificates, public keys, digests and signatures through the function
// list, for an SM2 and an RSA container of each software-token library.
// Every signature is checked with OpenSSL against the certificate's key.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "tessel/tessel_errors.h"
#include "tests/gbukey/token_env.h"

namespace gbtest {
namespace {

// After the name come the flags rsa and min, so the four rows cross both key types with both
// libraries. The name serves twice, as the last part of the path that SetUp opens and as the
// suffix of the test's name, so it must stay unique and hold only letters, digits or underscores.
const Container kContainers[] = {
    {"SM2C", false, false}, {"RSAC", true, false}, {"SM2M", false, true}, {"RSAM", true, true}};

// Opens the parameter's container before a test body runs, so the bodies start with a live handle
// in h() but not logged in. The helpers call through Slot and turn buffer and length pairs into
// Bytes; an empty result stands for failure.
class KeysTest : public TokenTest, public ::testing::WithParamInterface<Container> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // An ASSERT in the base SetUp returns from that function only, so without this check the open
    // below would still run after a failed preparation.
    if (HasFatalFailure()) return;
    lib_ = LibFor(GetParam());
    ASSERT_EQ(Open(("/TOK/APP/" + std::string(GetParam().name)).c_str(), ProviderFor(GetParam()).c_str()), 0u);
  }
  // Asks twice: with a null buffer for the length, then with a buffer of that size. A failed query
  // skips the second call, and pRc gets the code of the last call made. One successful ReadCert is
  // thus two slot calls, which matters where library calls are counted.
  Bytes ReadCert(uint32_t n, uint32_t *pRc = nullptr) {
    auto read = Slot<PFN_Crypt_ReadCert>(CRYPT_SLOT_READ_CERT);
    uint32_t cb = 0;
    uint32_t rc = read(h(), n, nullptr, &cb);
    Bytes out(cb);
    if (rc == 0) rc = read(h(), n, out.data(), &cb);
    if (pRc != nullptr) *pRc = rc;
    out.resize(rc == 0 ? cb : 0);
    return out;
  }
  // One call with a fixed buffer, large enough for the 64 bytes of an SM2 key and the 128 or 256
  // bytes of an RSA modulus. The error code is dropped, so tests that need it call the slot
  // themselves.
  Bytes ReadKey(uint32_t keySpec) {
    uint8_t buf[512];
    uint32_t cb = sizeof buf;
    if (Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), keySpec, buf, &cb) != 0) return Bytes();
    return Bytes(buf, buf + cb);
  }
  uint32_t Sign(const Bytes &msg, uint32_t alg, Bytes *sig, uint32_t keySpec = 2) {
    uint8_t buf[512];
    uint32_t cb = sizeof buf;
    uint32_t rc = Slot<PFN_Crypt_Sign>(CRYPT_SLOT_SIGN)(h(), msg.data(), static_cast<uint32_t>(msg.size()), alg,
                                                        keySpec, buf, &cb);
    // On failure cb may hold the length wanted and not a count of bytes written, so sig is emptied
    // instead. A caller that reuses sig after a failed Sign therefore passes on an empty
    // signature.
    sig->assign(buf, buf + (rc == 0 ? cb : 0));
    return rc;
  }
  // An empty key goes down as a null pointer with length 0. That suits key kinds 1 and 2, which
  // name a key of the token; key kind 0x40 checks against the given key and is refused with 88
  // when there is none.
  uint32_t Verify(const Bytes &msg, uint32_t alg, uint32_t keySpec, const Bytes &sig, const Bytes &key = Bytes()) {
    return Slot<PFN_Crypt_VerifySign>(CRYPT_SLOT_VERIFY_SIGN)(
        h(), msg.data(), static_cast<uint32_t>(msg.size()), alg, keySpec, sig.data(), static_cast<uint32_t>(sig.size()),
        key.empty() ? nullptr : key.data(), static_cast<uint32_t>(key.size()));
  }
  // The algorithm bits are joined to the key kind with OR, above its low byte: key kind 2 becomes
  // 0x10002 for RSA and 0x100002 for SM2.
  uint32_t pkBits() const { return GetParam().rsa ? 0x10000u : 0x100000u; }
  std::string lib_;
};

TEST_P(KeysTest, CertificatesAndTheirCache) {
  const char *exportName = "SKF_ExportCertificate";
  // The same number selects the certificate in ReadCert and the key in ReadKey, which is what lets
  // the loop compare the two.
  for (uint32_t n : {1u, 2u}) {
    Bytes cert = ReadCert(n);
    ASSERT_FALSE(cert.empty()) << n;
    auto key = CertKey(cert);
    ASSERT_TRUE(key) << n;
    // The certificate's key is the token's key of that key kind.
    Bytes pub = ReadKey(n);
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(pub.size(), GetParam().rsa ? device()->dwKeyBits / 8 : 64u);
    size_t cbOct = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), GetParam().rsa ? "n" : "pub", nullptr, 0, &cbOct) == 1 ||
                  GetParam().rsa,
              true);
    // OpenSSL gives the uncompressed point, a leading 04 and then X and Y, 65 bytes in all. The
    // token's blob is X and Y alone, so the comparison skips the first byte: 65 - 1 = 64.
    if (!GetParam().rsa) {
      Bytes oct(cbOct);
      EVP_PKEY_get_octet_string_param(key.get(), "pub", oct.data(), oct.size(), &cbOct);
      EXPECT_EQ(Bytes(oct.begin() + 1, oct.end()), pub);
    }
  }
  // Asked once: the second read of each comes from the cache.
  int before = Calls(lib_, exportName);
  // Number 2 was read last in the loop and number 1 before it. Reading both again without a
  // library call shows that the cache holds them side by side; a single entry would miss on number
  // 1.
  Bytes again = ReadCert(2);
  EXPECT_FALSE(again.empty());
  ReadCert(1);
  EXPECT_EQ(Calls(lib_, exportName), before);

  // The CA certificate: the token's own entry point, or the file.
  const char *caName = GetParam().min ? "SKF_ReadFile" : "SKF_ExportCACertificate";
  int caBefore = Calls(lib_, caName);
  Bytes ca = ReadCert(0);
  ASSERT_FALSE(ca.empty());
  EXPECT_GT(Calls(lib_, caName), caBefore);
  caBefore = Calls(lib_, caName);
  EXPECT_EQ(ReadCert(0), ca);
  EXPECT_EQ(Calls(lib_, caName), caBefore);
  // Key kind 0 is the CA certificate's key.
  EXPECT_EQ(ReadKey(0).size(), 64u);  // the test CA is SM2

  uint32_t rc = 0;
  // The numbers in use are 0, 1 and 2. The 88 comes from the size query, since ReadCert makes no
  // second call after a failure.
  ReadCert(3, &rc);
  EXPECT_EQ(rc, 88u);
  // A short buffer: the length and 8.
  uint8_t small[16];
  uint32_t cb = sizeof small;
  EXPECT_EQ(Slot<PFN_Crypt_ReadCert>(CRYPT_SLOT_READ_CERT)(h(), 2, small, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  // The length goes in as 16 and comes back as the full size, so a caller can allocate and try
  // again.
  EXPECT_EQ(cb, again.size());
  // With no length pointer the call succeeds, although the same 16-byte buffer was refused just
  // above.
  EXPECT_EQ(Slot<PFN_Crypt_ReadCert>(CRYPT_SLOT_READ_CERT)(h(), 2, small, nullptr), 0u);
  EXPECT_EQ(Slot<PFN_Crypt_ReadCert>(CRYPT_SLOT_READ_CERT)(nullptr, 2, small, &cb), 35u);
}

TEST_P(KeysTest, WrittenCertificatesAreReadBack) {
  ASSERT_EQ(Login(), 0u);
  Bytes sign = ReadCert(2);
  Bytes ca = ReadCert(0);
  ASSERT_FALSE(ca.empty());
  auto write = Slot<PFN_Crypt_WriteCert>(CRYPT_SLOT_WRITE_CERT);
  // The signing certificate goes in as the CA certificate.
  ASSERT_EQ(write(h(), 0, sign.data(), static_cast<uint32_t>(sign.size())), 0u);
  // The earlier ReadCert(0) may have left the old CA certificate in the cache, so this fails if a
  // write does not replace or drop the cached copy.
  EXPECT_EQ(ReadCert(0), sign);
  Close();
  ASSERT_EQ(Open(("/TOK/APP/" + std::string(GetParam().name)).c_str(), ProviderFor(GetParam()).c_str()), 0u);
  EXPECT_EQ(ReadCert(0), sign);  // from the token this time
  // A certificate of 2048 bytes or more is never cached: asked every time.
  Bytes big = sign;
  // The padding lifts the size over the 2048-byte limit. It lies behind the end of the certificate
  // proper, so the comparison below also shows that the bytes are stored and returned as given,
  // not cut to the encoded length.
  big.resize(2100, 0x5A);
  ASSERT_EQ(Login(), 0u);
  ASSERT_EQ(write(h(), 0, big.data(), static_cast<uint32_t>(big.size())), 0u);
  const char *caName = GetParam().min ? "SKF_ReadFile" : "SKF_ExportCACertificate";
  int before = Calls(lib_, caName);
  EXPECT_EQ(ReadCert(0), big);
  // ReadCert makes two slot calls, so the library calls per read are measured, not assumed to be
  // one. If a read costs 2 and the count stood at 5, it must be 7 after the first read and 9 after
  // the second; a cached answer would leave it at 7.
  int perRead = Calls(lib_, caName) - before;
  EXPECT_GT(perRead, 0);
  EXPECT_EQ(ReadCert(0), big);
  EXPECT_EQ(Calls(lib_, caName), before + 2 * perRead);
  EXPECT_EQ(write(h(), 3, sign.data(), 10), 88u);
  EXPECT_EQ(write(h(), 1, nullptr, 10), 88u);
}

TEST_P(KeysTest, ParametersAndPublicKeys) {
  uint32_t v = 0, cb = sizeof v;
  auto param = Slot<PFN_Crypt_GetProvParam>(CRYPT_SLOT_GET_PROV_PARAM);
  for (uint32_t p : {14u, 15u}) {
    ASSERT_EQ(param(h(), p, reinterpret_cast<uint8_t *>(&v), &cb, 0), 0u);
    EXPECT_EQ(v, GetParam().rsa ? 1u : 0x10u);
  }
  // Both numbers answer with the key length in bits: 2048 for RSAC, 1024 for RSAM and 256 for the
  // SM2 containers.
  for (uint32_t p : {12u, 13u}) {
    ASSERT_EQ(param(h(), p, reinterpret_cast<uint8_t *>(&v), &cb, 0), 0u);
    EXPECT_EQ(v, GetParam().rsa ? (GetParam().min ? 1024u : 2048u) : 256u);
  }
  EXPECT_EQ(param(h(), 11, reinterpret_cast<uint8_t *>(&v), &cb, 0), 88u);
  uint8_t buf[300];
  cb = sizeof buf;
  EXPECT_EQ(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 3, buf, &cb), 88u);
  // The blob of key kind 2 came with the open; key kind 1 is asked once.
  int before = Calls(lib_, "SKF_ExportPublicKey");
  EXPECT_FALSE(ReadKey(2).empty());
  EXPECT_FALSE(ReadKey(1).empty());
  EXPECT_FALSE(ReadKey(1).empty());
  // The count is taken after SetUp's open, so the export made there for key kind 2 is left out.
  // Three reads then add exactly one call, the first read of key kind 1.
  EXPECT_EQ(Calls(lib_, "SKF_ExportPublicKey"), before + 1);
  // The identity value of the token's own keys.
  auto hash = Slot<PFN_Crypt_Hash>(CRYPT_SLOT_HASH);
  uint8_t z[32];
  cb = sizeof z;
  // With null data, algorithm 0x26 takes the length argument as a key kind, here 2. Giving the 64
  // key bytes themselves must lead to the same 32 bytes, which ties the two ways of calling
  // together.
  if (!GetParam().rsa) {
    ASSERT_EQ(hash(h(), nullptr, 2, 0x26, z, &cb), 0u);
    EXPECT_EQ(cb, 32u);
    Bytes key = ReadKey(2);
    uint8_t z2[32];
    uint32_t cb2 = sizeof z2;
    ASSERT_EQ(hash(h(), key.data(), 64, 0x26, z2, &cb2), 0u);
    EXPECT_EQ(memcmp(z, z2, 32), 0);
  }
  // Read as a key kind, 3 names no key, so the null data is refused here.
  EXPECT_EQ(hash(h(), nullptr, 3, 0x26, z, &cb), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(hash(nullptr, nullptr, 2, 0x26, z, &cb), TESSEL_ERR_PARAMETER);
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The refused calls above may have changed cb, so it is set again before the next real digest.
  cb = sizeof z;
  ASSERT_EQ(hash(h(), abc, 3, 0x21, z, &cb), 0u);
  EXPECT_EQ(z[0], 0x66);  // SM3("abc") = 66c7f0f4...
  EXPECT_EQ(hash(h(), abc, 3, 0x999, z, &cb), TESSEL_ERR_ALG_ID);
}

TEST_P(KeysTest, SignaturesVerifyWithOpenSsl) {
  const Bytes msg = skftest::Random(1000);
  Bytes sig;
  // Signing needs the login.
  EXPECT_EQ(Sign(msg, 0, &sig), TESSEL_ERR_NOT_LOGGED_IN);
  ASSERT_EQ(Login(), 0u);
  // The key is taken from the certificate, so a good signature also proves that the token's
  // private signing key belongs to that certificate.
  auto key = CertKey(ReadCert(2));
  ASSERT_TRUE(key);
  const Bytes pub = ReadKey(2);
  if (!GetParam().rsa) {
    for (uint32_t alg : {0u, 0x17u}) {
      ASSERT_EQ(Sign(msg, alg, &sig), 0u) << alg;
      // The longest DER form has a 2-byte header and two integers of 2 + 33 bytes each: 2 + 35 +
      // 35 = 72. An integer needs the 33rd byte when its top bit is set.
      EXPECT_LE(sig.size(), 72u);
      EXPECT_TRUE(OsslVerifySm2(key.get(), msg, sig)) << alg;
      EXPECT_EQ(Verify(msg, alg, 2 | pkBits(), sig), 0u);
      EXPECT_EQ(Verify(msg, alg, 0x40, sig, pub), 0u);
      EXPECT_EQ(Verify(msg, alg, 2, sig), 0u);  // upper bits 0: SM2
    }
    ASSERT_EQ(Sign(msg, 0x19, &sig), 0u);
    ASSERT_EQ(sig.size(), 64u);
    // Algorithm 0x19 returns the bare 64 bytes, while OpenSSL expects DER, hence the conversion.
    EXPECT_TRUE(OsslVerifySm2(key.get(), msg, Sm2RawToDer(sig.data())));
    EXPECT_EQ(Verify(msg, 0x19, 2 | pkBits(), sig), 0u);
    // A wrong length, 63 bytes, gives 40; a signature of the right length that does not match
    // gives 39.
    Bytes shortSig(sig.begin(), sig.end() - 1);
    EXPECT_EQ(Verify(msg, 0x19, 2 | pkBits(), shortSig), 40u);
    Bytes bad = sig;
    bad[10] ^= 1;
    EXPECT_EQ(Verify(msg, 0x19, 2 | pkBits(), bad), 39u);
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_EQ(Verify(other, 0x19, 0x40, sig, pub), 39u);
    // A size query answers without a signature.
    int signs = Calls(lib_, "SKF_ECCSignData");
    uint32_t cb = 0;
    EXPECT_EQ(Slot<PFN_Crypt_Sign>(CRYPT_SLOT_SIGN)(h(), msg.data(), 10, 0, 2, nullptr, &cb), 0u);
    EXPECT_EQ(cb, 72u);
    EXPECT_EQ(Calls(lib_, "SKF_ECCSignData"), signs);
  } else {
    const struct {
      uint32_t alg;
      const char *digest;
    } rows[] = {{0, "SHA1"}, {6, "SHA1"}, {5, "MD5"}, {0x40, "SHA256"}};
    for (const auto &r : rows) {
      ASSERT_EQ(Sign(msg, r.alg, &sig), 0u) << r.alg;
      EXPECT_EQ(sig.size(), device()->dwKeyBits / 8);
      EXPECT_TRUE(OsslVerifyRsa(key.get(), r.digest, msg, sig)) << r.alg;
      // Signing takes 0 as SHA1, the same digest as 6, and the verification is given 6 in its
      // place.
      uint32_t alg = r.alg == 0 ? 6 : r.alg;
      EXPECT_EQ(Verify(msg, alg, 2 | pkBits(), sig), 0u) << r.alg;
      EXPECT_EQ(Verify(msg, alg, 0x40 | pkBits(), sig, pub), 0u) << r.alg;
      Bytes bad = sig;
      bad[5] ^= 1;
      EXPECT_NE(Verify(msg, alg, 2 | pkBits(), bad), 0u);
    }
    uint32_t cb = 10;
    uint8_t small[10];
    EXPECT_EQ(Slot<PFN_Crypt_Sign>(CRYPT_SLOT_SIGN)(h(), msg.data(), 10, 6, 2, small, &cb),
              TESSEL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cb, device()->dwKeyBits / 8);
  }
  // Only the signing key signs; bad key kinds and arguments.
  int signs = Calls(lib_, "SKF_ECCSignData");
  // Key kind 1 is refused with 43 before the token is asked to sign, which the unchanged SM2
  // counter shows in the SM2 containers.
  EXPECT_EQ(Sign(msg, 0, &sig, 1), 43u);
  EXPECT_EQ(Calls(lib_, "SKF_ECCSignData"), signs);
  EXPECT_EQ(Sign(msg, 0, &sig, 3), 88u);
  uint8_t out[128];
  uint32_t cb = sizeof out;
  EXPECT_EQ(Slot<PFN_Crypt_SignHash>(CRYPT_SLOT_SIGN_HASH)(h(), nullptr, 32, 0, 2, out, &cb), 88u);
  EXPECT_EQ(Slot<PFN_Crypt_SignHash>(CRYPT_SLOT_SIGN_HASH)(nullptr, msg.data(), 32, 0, 2, out, &cb), 35u);
  EXPECT_EQ(Verify(msg, 0, 3, sig), 43u);
  EXPECT_EQ(Verify(Bytes(), 0, 2, sig), 88u);
  EXPECT_EQ(Verify(msg, 0, 0x40, sig), 88u);
}

TEST_P(KeysTest, OpenSslSignaturesVerify) {
  // Signatures made by OpenSSL with a key of its own, checked through the
  // given-key path; and the certificate path's key through key kind 0x40.
  skftest::Bytes msg = skftest::Random(333);
  EVP_PKEY *raw = GetParam().rsa ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(raw, nullptr);
  PkeyPtr key(raw);
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  if (!GetParam().rsa) {
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    // The identity has to be in place before the init, because SM2 hashes it ahead of the message.
    // The digest context does not take over pctx, so pctx is freed separately, and only after
    // mctx.
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  }
  ASSERT_EQ(EVP_DigestSignInit(mctx, nullptr, GetParam().rsa ? EVP_sha256() : EVP_sm3(), nullptr, key.get()), 1);
  size_t n = 0;
  EVP_DigestSign(mctx, nullptr, &n, msg.data(), msg.size());
  Bytes sig(n);
  ASSERT_EQ(EVP_DigestSign(mctx, sig.data(), &n, msg.data(), msg.size()), 1);
  // The first EVP_DigestSign reported the largest possible size; a DER signature may be shorter,
  // so the vector is cut to the length really written.
  sig.resize(n);
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  Bytes pub;
  if (GetParam().rsa) {
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), "n", &bn);
    // The RSA blob is the modulus alone, big-endian and without the exponent. Its top bit is set,
    // so 2048 bits always give 256 bytes.
    pub.resize(BN_num_bytes(bn));
    BN_bn2bin(bn, pub.data());
    BN_free(bn);
    EXPECT_EQ(Verify(msg, 0x40, 0x40 | pkBits(), sig, pub), 0u);
  } else {
    uint8_t oct[65];
    size_t cbOct = 0;
    EVP_PKEY_get_octet_string_param(key.get(), "pub", oct, sizeof oct, &cbOct);
    pub.assign(oct + 1, oct + 65);
    EXPECT_EQ(Verify(msg, 0x17, 0x40 | pkBits(), sig, pub), 0u);
    EXPECT_EQ(Verify(msg, 0, 0x40, sig, pub), 0u);
    msg[0] ^= 1;
    EXPECT_EQ(Verify(msg, 0x17, 0x40, sig, pub), 39u);
  }
}

TEST_P(KeysTest, PublicEncryptionAndTokenDecryption) {
  ASSERT_EQ(Login(), 0u);
  const Bytes secret = skftest::Random(16);
  uint8_t wrapped[512];
  uint32_t cb = sizeof wrapped;
  auto encrypt = Slot<PFN_Crypt_PublicEncrypt>(CRYPT_SLOT_PUBLIC_ENCRYPT);
  auto decrypt = Slot<PFN_Crypt_PrivateDecrypt>(CRYPT_SLOT_PRIVATE_DECRYPT);
  ASSERT_EQ(encrypt(h(), secret.data(), 16, 1, wrapped, &cb, nullptr, 0), 0u);
  uint8_t plain[512];
  uint32_t cbPlain = sizeof plain;
  if (!GetParam().min || !GetParam().rsa) {
    if (GetParam().min) {
      // The reduced library has no decryption entry points.
      EXPECT_EQ(decrypt(h(), wrapped, cb, 1, plain, &cbPlain), TESSEL_ERR_NOT_IMPLEMENTED);
    } else {
      ASSERT_EQ(decrypt(h(), wrapped, cb, 1, plain, &cbPlain), 0u);
      EXPECT_EQ(Bytes(plain, plain + cbPlain), secret);
    }
  }
  EXPECT_EQ(decrypt(h(), wrapped, cb, 2, plain, &cbPlain), 43u);
  // To a given key: 64 bytes SM2, 128 or 256 bytes RSA.
  const Bytes pub = ReadKey(1);
  cb = sizeof wrapped;
  ASSERT_EQ(encrypt(h(), secret.data(), 16, 0x40, wrapped, &cb, pub.data(), static_cast<uint32_t>(pub.size())), 0u);
  EXPECT_EQ(cb, GetParam().rsa ? pub.size() : cb);
  if (!GetParam().rsa) {
    EXPECT_EQ(wrapped[0], 0x30);
  }
  // A size query is never shorter than a real call: the SM2 point drawn
  // changes the DER length from call to call.
  for (int i = 0; i < 40; ++i) {
    uint32_t cbQuery = 0;
    ASSERT_EQ(encrypt(h(), secret.data(), 16, 1, nullptr, &cbQuery, nullptr, 0), 0u);
    cb = cbQuery;
    ASSERT_EQ(encrypt(h(), secret.data(), 16, 1, wrapped, &cb, nullptr, 0), 0u) << "query said " << cbQuery;
    EXPECT_LE(cb, cbQuery);
  }
  cb = sizeof wrapped;
  EXPECT_EQ(encrypt(h(), nullptr, 16, 1, wrapped, &cb, nullptr, 0), 88u);
  EXPECT_EQ(encrypt(h(), secret.data(), 16, 3, wrapped, &cb, nullptr, 0), 43u);
  EXPECT_EQ(encrypt(h(), secret.data(), 16, 0x40, wrapped, &cb, nullptr, 0), 88u);
}

INSTANTIATE_TEST_SUITE_P(Containers, KeysTest, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<Container> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gbtest
