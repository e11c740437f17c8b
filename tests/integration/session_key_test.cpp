// Session keys with the software token: made and derived in the library,
// wrapped to the token's and to outside public keys, unwrapped on the
// token, and used in software and on the token.
#include <cstring>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/integration/soft_token.h"

namespace {

// Keeps one logged-in device in h_ for the helpers. A test may close the device itself, but must
// then set h_ to null, or TearDown closes it a second time.
class SessionKeys : public SoftTokenTest {
 protected:
  void Open(const char *container) {
    ASSERT_EQ(Crypt_OpenDevice(&h_, container, "SoftToken", PROV_SKF, 0), 0u) << container;
    ASSERT_EQ(Crypt_Login(h_, kUserPin), 0u);
  }
  // The device is closed before the base class runs, because that unloads the token library, and
  // h_ would then refer to a library that is gone.
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(Crypt_CloseDevice(h_), 0u);
    }
    SoftTokenTest::TearDown();
  }
  // For key kind 1 the token's own exchange key wraps and info stays empty; for 0x20 and 0x40 info
  // holds the recipient's certificate or bare public key. *alg receives the algorithm that was
  // used for wrapping.
  Bytes Wrap(KEY *k, uint32_t keySpec, const Bytes &info, uint32_t *alg) {
    // An SM2 ciphertext's length varies with its random point: no size
    // query, a buffer with room to spare.
    Bytes out(600);
    uint32_t cb = static_cast<uint32_t>(out.size());
    EXPECT_EQ(DoExportSecKey(h_, k, keySpec, out.data(), &cb, info.data(), static_cast<uint32_t>(info.size()), alg), 0u);
    out.resize(cb);
    return out;
  }
  // Asks for the length with a null buffer first, then encrypts into a buffer of that size and
  // cuts it to what was written.
  Bytes Encrypt(KEY *k, uint32_t alg, const Bytes &plain) {
    uint32_t cb = 0;
    EXPECT_EQ(Crypt_EncryptEx(h_, k, plain.data(), static_cast<uint32_t>(plain.size()), alg, nullptr, &cb), 0u);
    Bytes out(cb);
    EXPECT_EQ(Crypt_EncryptEx(h_, k, plain.data(), static_cast<uint32_t>(plain.size()), alg, out.data(), &cb), 0u);
    out.resize(cb);
    return out;
  }
  Bytes Decrypt(KEY *k, uint32_t alg, const Bytes &cipher) {
    EXPECT_EQ(Crypt_DecryptInit(h_, k, alg, nullptr, 0), 0u);
    // One SM4 block of room beyond the ciphertext. A failed decryption gives an empty result, so
    // the caller's comparison fails as well.
    Bytes out(cipher.size() + 16);
    uint32_t cb = static_cast<uint32_t>(out.size());
    uint32_t rc = Crypt_DecryptFinal(h_, k, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &cb);
    EXPECT_EQ(rc, 0u);
    out.resize(rc == 0 ? cb : 0);
    return out;
  }

  HPROV h_ = nullptr;
};

// These 54 bytes fill three SM4 blocks and 6 bytes of a fourth. Padding brings them to 64, so both
// chaining and padding are exercised.
const Bytes kContent = FromText("content of an enveloped message, longer than one block");

TEST_F(SessionKeys, WrappedToTheTokenAndUnwrappedOnIt) {
  for (const char *container : {"SM2", "RSA"}) {
    Open(container);
    KEY *k = nullptr;
    ASSERT_EQ(Crypt_GenSecKey(h_, ALG_SM4_CBC, 0, &k), 0u);
    // Encrypted under the original key before wrapping, so that the unwrapped key can prove itself
    // on this ciphertext later.
    const Bytes cipher = Encrypt(k, ALG_SM4_CBC, kContent);
    uint32_t alg = 0;
    const Bytes wrapped = Wrap(k, 1, {}, &alg);
    // The wrapping algorithm follows the container's key type: 0x10 for SM2 and 1 for RSA.
    EXPECT_EQ(alg, std::string(container) == "SM2" ? 0x10u : 1u) << container;
    KEY *back = nullptr;
    ASSERT_EQ(Crypt_ImportSecKey(h_, wrapped.data(), static_cast<uint32_t>(wrapped.size()), ALG_SM4_CBC, 1, &back),
              0u)
        << container;
    // An SM4 key is 16 bytes long, so that much of bKey is compared.
    EXPECT_EQ(Bytes(back->bKey, back->bKey + 16), Bytes(k->bKey, k->bKey + 16)) << container;
    EXPECT_EQ(Decrypt(back, ALG_SM4_CBC, cipher), kContent) << container;
    // The signing key does not unwrap.
    KEY *none = nullptr;
    // The same wrapped bytes with key kind 2: the failure must come from the choice of key, and no
    // KEY may be handed out.
    EXPECT_NE(Crypt_ImportSecKey(h_, wrapped.data(), static_cast<uint32_t>(wrapped.size()), ALG_SM4_CBC, 2, &none),
              0u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
    EXPECT_EQ(Crypt_DestroyKey(h_, back), 0u);
    EXPECT_EQ(Crypt_CloseDevice(h_), 0u);
    // The next container is opened into the same member, and TearDown must not close this handle
    // again.
    h_ = nullptr;
  }
}

TEST_F(SessionKeys, WrappedToOutsideKeysThatOpenSslUnwraps) {
  Open("SM2");
  // Both pairs are made outside the token, so the test holds the private halves that OpenSSL needs
  // for unwrapping.
  PkeyPtr sm2 = GenerateSm2(), rsa = GenerateRsa(2048);
  const Bytes xy = Sm2PublicXY(sm2.get());
  struct Case {
    const char *name;
    EVP_PKEY *recipient;
    uint32_t keySpec;
    Bytes info;
    uint32_t alg;
  };
  // A recipient can be given as a certificate (0x20) or as bare key bytes (0x40). The expected
  // wrapping algorithm depends on the recipient's key type, not on the SM2 container that is open.
  const Case cases[] = {
      {"SM2 certificate", sm2.get(), 0x20, MakeCert(sm2.get(), "recipient"), 0x10},
      {"SM2 X || Y", sm2.get(), 0x40, xy, 0x10},
      {"RSA certificate", rsa.get(), 0x20, MakeCert(rsa.get(), "recipient"), 1},
      {"RSA modulus", rsa.get(), 0x40, RsaModulus(rsa.get()), 1},
  };
  // Fixed bytes instead of a generated key, so that the unwrapped result and the OpenSSL
  // decryption have a known value to compare with.
  const Bytes keyBytes = FromHex("00112233445566778899aabbccddeeff");
  KEY *k = nullptr;
  ASSERT_EQ(Crypt_DeriveKey(h_, ALG_SM4_CBC, keyBytes.data(), 16, 0, &k), 0u);
  for (const Case &c : cases) {
    uint32_t alg = 0;
    const Bytes wrapped = Wrap(k, c.keySpec, c.info, &alg);
    EXPECT_EQ(alg, c.alg) << c.name;
    Bytes plain;
    ASSERT_TRUE(OsslDecrypt(c.recipient, wrapped, &plain)) << c.name;
    EXPECT_EQ(plain, keyBytes) << c.name;
  }
  // The content under that key, decrypted by OpenSSL (SM4-CBC, zero vector).
  const Bytes cipher = Encrypt(k, ALG_SM4_CBC, kContent);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Encrypt gives no start vector, and the library then uses zeros; OpenSSL has to start from the
  // same value.
  const uint8_t zero[16] = {0};
  Bytes plain(cipher.size() + 16);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, keyBytes.data(), zero), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n1, cipher.data(), static_cast<int>(cipher.size())), 1);
  // Checks and removes the padding, so it fails on a wrong key or a damaged last block. The
  // content length is n1 + n2.
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(static_cast<size_t>(n1 + n2));
  EXPECT_EQ(plain, kContent);
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
}

TEST_F(SessionKeys, AKeyHeldByTheTokenEncryptsAndDecryptsThere) {
  Open("SM2");
  // SM4 runs in the library; a key of the token is made through the
  // backend's own derivation, as a backend algorithm would be.
  const Bytes keyBytes = FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  KEY *k = nullptr;
  // The test allocates the KEY itself, because the backend's function fills in an existing one. It
  // comes from the library's allocator since Crypt_DestroyKey disposes of it at the end.
  ASSERT_EQ(Mem_Alloc(&k, sizeof(KEY)), 0u);
  auto derive = Crypt_Slot<PFN_Crypt_DeriveKey>(h_->pFuncList, CRYPT_SLOT_DERIVE_KEY);
  ASSERT_EQ(derive(h_->hBackend, ALG_SM4_ECB, keyBytes.data(), 16, 0, k), 0u);
  // A handle in hKey is the sign that the key lives on the token. Without one, the rest of the
  // test would not exercise the token.
  ASSERT_NE(k->hKey, nullptr);
  // The backend's function was called directly, so the test enters the algorithm itself.
  k->dwAlgId = ALG_SM4_ECB;
  const Bytes onToken = Encrypt(k, ALG_SM4_ECB, kContent);
  // The same key in software gives the same ciphertext.
  uint32_t cb = static_cast<uint32_t>(kContent.size() + 16);
  // Room for the content and one block of padding, 54 + 16 = 70 bytes, of which 64 are used.
  Bytes inLibrary(cb);
  ASSERT_EQ(soft_Encrypt(kContent.data(), static_cast<uint32_t>(kContent.size()), ALG_SM4_ECB, inLibrary.data(), &cb,
                         keyBytes.data(), 16),
            0u);
  inLibrary.resize(cb);
  EXPECT_EQ(onToken, inLibrary);
  // Decrypting on the token what the library encrypted shows that the two agree in both
  // directions.
  EXPECT_EQ(Decrypt(k, ALG_SM4_ECB, inLibrary), kContent);
  // And the key decrypts again.
  EXPECT_EQ(Decrypt(k, ALG_SM4_ECB, onToken), kContent);
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
}

}  // namespace

namespace {

// Adds nothing to MinTokenTest; it gives these tests a suite name of their own. The device handle
// is a local variable of the test.
class MinSessionKeys : public MinTokenTest {};

TEST_F(MinSessionKeys, WrappingWorksAndUnwrappingReportsTheMissingDecryption) {
  for (const char *container : {"SM2", "RSA"}) {
    HPROV h = nullptr;
    ASSERT_EQ(Crypt_OpenDevice(&h, container, Provider(), PROV_SKF, 0), 0u);
    ASSERT_EQ(Crypt_Login(h, kUserPin), 0u);
    KEY *k = nullptr;
    ASSERT_EQ(Crypt_GenSecKey(h, ALG_SM4_CBC, 0, &k), 0u);
    uint8_t wrapped[600];
    uint32_t cb = sizeof wrapped;
    // Wrapping needs only the public key, so it works without private-key decryption. The last
    // argument is null because the wrapping algorithm is not of interest here.
    ASSERT_EQ(DoExportSecKey(h, k, 1, wrapped, &cb, nullptr, 0, nullptr), 0u) << container;
    // Starts as a non-null value that points to no KEY, so that the null check below proves the
    // failing import cleared it.
    KEY *back = reinterpret_cast<KEY *>(1);
    EXPECT_EQ(Crypt_ImportSecKey(h, wrapped, cb, ALG_SM4_CBC, 1, &back), TESSEL_ERR_NOT_IMPLEMENTED) << container;
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(Crypt_DestroyKey(h, k), 0u);
    EXPECT_EQ(Crypt_CloseDevice(h), 0u);
  }
}

}  // namespace
