// Session keys of the service layer: software keys never reach the token,
// device keys always do, a key decrypts again after a finished or failed
// decryption, and destroying a key closes the device's key first.
#include <gtest/gtest.h>

#include <cstring>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "tests/cryptlib/service_test_util.h"

namespace {

using SecKeyTest = TokenTest;

Bytes Encrypt(HPROV h, KEY *k, uint32_t alg, const Bytes &plain) {
  uint32_t cb = 0;
  EXPECT_EQ(Crypt_EncryptEx(h, k, plain.data(), static_cast<uint32_t>(plain.size()), alg, nullptr, &cb), 0u);
  Bytes out(cb);
  EXPECT_EQ(Crypt_EncryptEx(h, k, plain.data(), static_cast<uint32_t>(plain.size()), alg, out.data(), &cb), 0u);
  out.resize(cb);
  return out;
}

uint32_t Decrypt(HPROV h, KEY *k, uint32_t alg, const Bytes &iv, const Bytes &cipher, Bytes *plain) {
  uint32_t rc = Crypt_DecryptInit(h, k, alg, iv.empty() ? nullptr : iv.data(), static_cast<uint32_t>(iv.size()));
  if (rc != 0) return rc;
  plain->assign(cipher.size() + 16, 0);
  uint32_t cb = static_cast<uint32_t>(plain->size());
  rc = Crypt_DecryptFinal(h, k, cipher.data(), static_cast<uint32_t>(cipher.size()), plain->data(), &cb);
  plain->resize(rc == 0 ? cb : 0);
  return rc;
}

TEST_F(SecKeyTest, SoftwareKeysEncryptAndDecryptInTheLibrary) {
  const Bytes plain = FromText("thirty-two bytes of plain text..");
  for (uint32_t alg : {ALG_RC4, ALG_SM4_ECB, ALG_SM4_CBC, ALG_DES3_ECB, ALG_DES3_CBC, ALG_IDEA_ECB, ALG_IDEA_CBC}) {
    KEY *k = nullptr;
    ASSERT_EQ(Crypt_GenSecKey(h_, alg, 0, &k), 0u) << std::hex << alg;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->hKey, nullptr);
    EXPECT_EQ(k->dwAlgId, alg);
    const Bytes cipher = Encrypt(h_, k, alg, plain);
    Bytes back;
    ASSERT_EQ(Decrypt(h_, k, alg, Bytes(16, 0), cipher, &back), 0u) << std::hex << alg;
    EXPECT_EQ(back, plain);
    EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
  }
  for (int slot : {CRYPT_SLOT_GEN_SEC_KEY, CRYPT_SLOT_ENCRYPT_EX, CRYPT_SLOT_DECRYPT_INIT, CRYPT_SLOT_DECRYPT_FINAL,
                   CRYPT_SLOT_DESTROY_KEY})
    EXPECT_EQ(Calls(slot), 0) << slot;
}

TEST_F(SecKeyTest, DerivedKeysTakeTheAlgorithmsLength) {
  const Bytes bytes20 = FromHex("000102030405060708090a0b0c0d0e0f10111213");
  KEY *k = nullptr;
  ASSERT_EQ(Crypt_DeriveKey(h_, ALG_SM4_CBC, bytes20.data(), 20, 0, &k), 0u);
  EXPECT_EQ(k->dwKeyLen, 16u);
  EXPECT_EQ(Bytes(k->bKey, k->bKey + 16), Bytes(bytes20.begin(), bytes20.begin() + 16));
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
  k = reinterpret_cast<KEY *>(1);
  EXPECT_EQ(Crypt_DeriveKey(h_, ALG_SM4_CBC, bytes20.data(), 15, 0, &k), TESSEL_ERR_INPUT_LENGTH);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(Crypt_DeriveKey(h_, ALG_SM4_CBC, nullptr, 16, 0, &k), TESSEL_ERR_INPUT_LENGTH);
  EXPECT_EQ(Crypt_DeriveKey(h_, ALG_SM4_CBC, bytes20.data(), 16, 0, nullptr), TESSEL_ERR_PARAMETER);
  // Plain key bytes through the import are the same as a derivation.
  ASSERT_EQ(Crypt_ImportSecKey(h_, bytes20.data(), 20, ALG_SM4_CBC, 0, &k), 0u);
  EXPECT_EQ(Bytes(k->bKey, k->bKey + 16), Bytes(bytes20.begin(), bytes20.begin() + 16));
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
}

TEST_F(SecKeyTest, SoftwareEncryptionNeedsNoDevice) {
  KEY *k = nullptr;
  const Bytes key(16, 0x11);
  ASSERT_EQ(Crypt_DeriveKey(h_, ALG_SM4_ECB, key.data(), 16, 0, &k), 0u);
  uint8_t out[32];
  uint32_t cb = sizeof out;
  EXPECT_EQ(Crypt_EncryptEx(nullptr, k, key.data(), 16, ALG_SM4_ECB, out, &cb), 0u);
  EXPECT_EQ(cb, 32u);
  EXPECT_EQ(Crypt_EncryptEx(nullptr, nullptr, key.data(), 16, ALG_SM4_ECB, out, &cb), TESSEL_ERR_COMMAND_PARAMETER);
  EXPECT_EQ(Crypt_EncryptEx(nullptr, k, nullptr, 16, ALG_SM4_ECB, out, &cb), TESSEL_ERR_INPUT_DATA);
  cb = sizeof out;
  EXPECT_EQ(Crypt_EncryptEx(nullptr, k, nullptr, 0, ALG_SM4_ECB, out, &cb), 0u);
  EXPECT_EQ(cb, 16u) << "empty plain text is one padding block";
  EXPECT_EQ(Crypt_DestroyKey(nullptr, k), TESSEL_ERR_NOT_OPEN) << "the record is kept";
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
  EXPECT_EQ(Crypt_DestroyKey(h_, nullptr), 0u);
}

TEST_F(SecKeyTest, AKeyDecryptsAgainAfterAFinishedOrFailedDecryption) {
  const Bytes plain = FromText("the content of an enveloped message");
  const Bytes iv = FromHex("00112233445566778899aabbccddeeff");
  for (uint32_t alg : {ALG_SM4_CBC, ALG_SM4_ECB, ALG_RC4, ALG_DES3_CBC}) {
    KEY *k = nullptr;
    ASSERT_EQ(Crypt_GenSecKey(h_, alg, 0, &k), 0u);
    const Bytes cipher = Encrypt(h_, k, alg, plain);  // from the all-zero vector
    Bytes back;
    const Bytes zeros(16, 0);
    ASSERT_EQ(Decrypt(h_, k, alg, zeros, cipher, &back), 0u) << std::hex << alg;
    EXPECT_EQ(back, plain);
    if (alg != ALG_RC4) {
      // A damaged last block fails the padding check and ends the decryption.
      // The damaged block decrypts to random bytes, whose padding is valid by
      // chance once in about 256 tries: another damage is tried then.
      uint32_t rcDamaged = 0;
      for (int tries = 0; tries < 8 && rcDamaged == 0; ++tries) {
        Bytes damaged = cipher;
        damaged.back() ^= static_cast<uint8_t>(0xFF - tries);
        rcDamaged = Decrypt(h_, k, alg, zeros, damaged, &back);
        if (rcDamaged == 0) {
          EXPECT_NE(back, plain) << std::hex << alg;
        }
      }
      EXPECT_EQ(rcDamaged, TESSEL_ERR_DATA_FORMAT) << std::hex << alg;
      Bytes cut(cipher.begin(), cipher.end() - 1);
      EXPECT_EQ(Decrypt(h_, k, alg, zeros, cut, &back), TESSEL_ERR_DATA_LENGTH) << std::hex << alg;
      // A short vector for a chaining mode is refused and leaves nothing behind.
      if (alg == ALG_SM4_CBC) {
        EXPECT_EQ(Decrypt(h_, k, alg, Bytes(8, 0), cipher, &back), TESSEL_ERR_COMMAND_PARAMETER);
      }
    }
    // A decryption that was started and never finished does not disturb the next.
    EXPECT_EQ(Crypt_DecryptInit(h_, k, alg, iv.data(), 16), 0u);
    ASSERT_EQ(Decrypt(h_, k, alg, zeros, cipher, &back), 0u) << std::hex << alg;
    EXPECT_EQ(back, plain) << std::hex << alg;
    // Without a vector, CBC starts from zeros.
    ASSERT_EQ(Decrypt(h_, k, alg, {}, cipher, &back), 0u);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
  }
}

TEST_F(SecKeyTest, EachDecryptionTakesItsOwnVector) {
  KEY *k = nullptr;
  ASSERT_EQ(Crypt_GenSecKey(h_, ALG_SM4_CBC, 0, &k), 0u);
  const Bytes plain(40, 'p');
  const Bytes cipher = Encrypt(h_, k, ALG_SM4_CBC, plain);
  // An earlier start under a mode without vector must not take the next
  // decryption's vector away.
  ASSERT_EQ(Crypt_DecryptInit(h_, k, ALG_SM4_ECB, nullptr, 0), 0u);
  const Bytes iv = FromHex("0102030405060708090a0b0c0d0e0f10");
  Bytes back;
  ASSERT_EQ(Decrypt(h_, k, ALG_SM4_CBC, iv, cipher, &back), 0u);
  ASSERT_EQ(back.size(), plain.size());
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(back[i], plain[i] ^ iv[i]) << i;
  EXPECT_EQ(Bytes(back.begin() + 16, back.end()), Bytes(plain.begin() + 16, plain.end()));
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
}

TEST_F(SecKeyTest, DecryptionWithoutInputEndsWithNothing) {
  KEY *k = nullptr;
  ASSERT_EQ(Crypt_GenSecKey(h_, ALG_SM4_ECB, 0, &k), 0u);
  ASSERT_EQ(Crypt_DecryptInit(h_, k, ALG_SM4_ECB, nullptr, 0), 0u);
  EXPECT_NE(k->pSchedule, nullptr);
  uint32_t cb = 99;
  EXPECT_EQ(Crypt_DecryptFinal(h_, k, nullptr, 0, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(k->pSchedule, nullptr);
  EXPECT_EQ(Crypt_DecryptInit(h_, nullptr, ALG_SM4_ECB, nullptr, 0), TESSEL_ERR_COMMAND_PARAMETER);
  EXPECT_EQ(Crypt_DecryptFinal(h_, nullptr, nullptr, 0, nullptr, &cb), TESSEL_ERR_COMMAND_PARAMETER);
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
}

TEST_F(SecKeyTest, DeviceKeysWorkOnTheDevice) {
  // SM1 does not run in the library: the device makes and holds the key.
  const uint32_t kSm1 = 0x101;
  KEY *k = nullptr;
  ASSERT_EQ(Crypt_GenSecKey(h_, kSm1, 0, &k), 0u);
  ASSERT_NE(k->hKey, nullptr);
  const Bytes plain = FromText("device");
  const Bytes cipher = Encrypt(h_, k, kSm1, plain);
  ASSERT_EQ(cipher.size(), plain.size());
  EXPECT_EQ(cipher[0], plain[0] ^ TOKEN_BACKEND_XOR);
  Bytes back;
  ASSERT_EQ(Decrypt(h_, k, kSm1, {}, cipher, &back), 0u);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(Calls(CRYPT_SLOT_DECRYPT_INIT), 1);
  EXPECT_EQ(Calls(CRYPT_SLOT_DECRYPT_FINAL), 1);
  // A failed close of the device's key is reported; the backend has let
  // its key go, so the record is freed too (the sanitizer build sees a
  // leak or a double free otherwise).
  Token().fail[CRYPT_SLOT_DESTROY_KEY] = 0x0A000023;
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0x0A000023u);
  Token().fail[CRYPT_SLOT_DESTROY_KEY] = 0;
  EXPECT_EQ(Calls(CRYPT_SLOT_DESTROY_KEY), 1);

  // A failed creation leaves no record.
  Token().fail[CRYPT_SLOT_GEN_SEC_KEY] = 0x0A000023;
  k = reinterpret_cast<KEY *>(1);
  EXPECT_EQ(Crypt_GenSecKey(h_, kSm1, 0, &k), 0x0A000023u);
  EXPECT_EQ(k, nullptr);
  Token().fail[CRYPT_SLOT_DERIVE_KEY] = 0x0A000023;
  EXPECT_EQ(Crypt_DeriveKey(h_, kSm1, plain.data(), 6, 0, &k), 0x0A000023u);
  EXPECT_EQ(k, nullptr);
}

TEST_F(SecKeyTest, WrappingUsesThePublicKeyWithItsAlgorithm) {
  Token().paramsSupported = 1;
  Token().pkAlg = 0x10;
  Token().keyBits = 256;
  KEY *soft = nullptr;
  ASSERT_EQ(Crypt_GenSecKey(h_, ALG_SM4_ECB, 0, &soft), 0u);
  KEY *dev = nullptr;
  ASSERT_EQ(Crypt_GenSecKey(h_, 0x101, 0, &dev), 0u);
  PkeyPtr rsa = GenerateRsa(1024);
  const Bytes rsaCert = MakeCert(rsa.get(), "recipient");
  const Bytes xy(64, 3);
  struct Case {
    const char *name;
    KEY *key;
    uint32_t keySpec;
    Bytes info;
    int slot;
    uint32_t specToBackend;
    uint32_t cbKeyToBackend;
    uint32_t alg;
  };
  const Case cases[] = {
      {"software key to an RSA certificate", soft, 0x20, rsaCert, CRYPT_SLOT_PUBLIC_ENCRYPT, 0x10040, 128, 1},
      {"software key to an SM2 key", soft, 0x40, xy, CRYPT_SLOT_PUBLIC_ENCRYPT, 0x100040, 64, 0x10},
      {"software key to the token's exchange key", soft, 1, {}, CRYPT_SLOT_PUBLIC_ENCRYPT, 0x100001, 0, 0x10},
      {"device key to an SM2 key", dev, 0x40, xy, CRYPT_SLOT_EXPORT_SEC_KEY, 0x100040, 64, 0x10},
  };
  for (const Case &c : cases) {
    const int before = Calls(c.slot);
    uint8_t out[64];
    uint32_t cb = sizeof out;
    uint32_t alg = 0;
    ASSERT_EQ(DoExportSecKey(h_, c.key, c.keySpec, out, &cb, c.info.data(), static_cast<uint32_t>(c.info.size()), &alg),
              0u)
        << c.name;
    EXPECT_EQ(Calls(c.slot) - before, 1) << c.name;
    EXPECT_EQ(Token().lastKeySpec, c.specToBackend) << c.name;
    EXPECT_EQ(Token().lastCbKey, c.cbKeyToBackend) << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
    if (c.slot == CRYPT_SLOT_PUBLIC_ENCRYPT) {
      EXPECT_EQ(Token().lastCbData, 16u) << "the key bytes are wrapped";
    }
  }
  // The algorithm is reported also when the wrapping fails.
  Token().fail[CRYPT_SLOT_PUBLIC_ENCRYPT] = 0x0A000002;
  uint32_t alg = 0, cb = 64;
  uint8_t out[64];
  EXPECT_EQ(DoExportSecKey(h_, soft, 0x40, out, &cb, xy.data(), 64, &alg), 0x0A000002u);
  EXPECT_EQ(alg, 0x10u);
  EXPECT_EQ(DoExportSecKey(h_, nullptr, 0x40, out, &cb, xy.data(), 64, &alg), TESSEL_ERR_COMMAND_PARAMETER);
  EXPECT_EQ(Crypt_DestroyKey(h_, soft), 0u);
  EXPECT_EQ(Crypt_DestroyKey(h_, dev), 0u);
}

TEST_F(SecKeyTest, UnwrappingOnTheTokenGivesASoftwareKey) {
  // The fixture's "wrapping" reverses the bytes.
  Bytes wrapped = FromHex("0f0e0d0c0b0a09080706050403020100");
  KEY *k = nullptr;
  ASSERT_EQ(Crypt_ImportSecKey(h_, wrapped.data(), 16, ALG_SM4_CBC, 1, &k), 0u);
  EXPECT_EQ(Calls(CRYPT_SLOT_PRIVATE_DECRYPT), 1);
  EXPECT_EQ(Token().lastKeySpec, 1u);
  EXPECT_EQ(k->hKey, nullptr);
  EXPECT_EQ(Bytes(k->bKey, k->bKey + 16), FromHex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
  // Too few bytes unwrapped for the algorithm.
  EXPECT_EQ(Crypt_ImportSecKey(h_, wrapped.data(), 8, ALG_SM4_CBC, 1, &k), TESSEL_ERR_INPUT_LENGTH);
  EXPECT_EQ(Crypt_ImportSecKey(h_, wrapped.data(), 16, ALG_SM4_CBC, 1, nullptr), TESSEL_ERR_PARAMETER);
  // A device algorithm is unwrapped into a device key, or only checked.
  ASSERT_EQ(Crypt_ImportSecKey(h_, wrapped.data(), 16, 0x101, 1, &k), 0u);
  EXPECT_NE(k->hKey, nullptr);
  EXPECT_EQ(Crypt_DestroyKey(h_, k), 0u);
  EXPECT_EQ(Crypt_ImportSecKey(h_, wrapped.data(), 16, 0x101, 1, nullptr), 0u);
  EXPECT_EQ(Calls(CRYPT_SLOT_IMPORT_SEC_KEY), 2);
}

}  // namespace
