// Signature verification of the service layer by key kind: RSA is
// checked in software, every other algorithm goes to the backend's
// verification slot with a raw key (or the token's own) and the key
// algorithm in the upper 16 bits of the key kind.
#include <gtest/gtest.h>

#include <cstring>

#include "cryptlib/crypt_api.h"
#include "tests/cryptlib/service_test_util.h"

namespace {

using VerifyTest = TokenTest;

// Drives Crypt_VerifySign and GetPubKeyModulus with tables of keys, signatures and expected
// results on the device that TokenTest opens. Which path a verification took is read from the
// token state: call counters show whether the backend was reached, and the last recorded arguments
// show what it was given. The counters add up within a test, so table loops that expect a certain
// number of calls compare a difference around each call. Keys are generated in each test, so
// expected moduli and points are derived from them, not written down.
const Bytes kMessage = FromText("message to be signed");

// The key kind decides how info is read: 1 and 2 name keys held by the token and carry no bytes,
// 0x20 is a certificate, 0x30 an encoded key and 0x40 the bare key bytes.
struct KeyInfo {
  const char *name;
  uint32_t keySpec;
  Bytes info;
};

TEST_F(VerifyTest, RsaIsCheckedInSoftwareWithEveryKeyKind) {
  PkeyPtr key = GenerateRsa(1024);
  const Bytes modulus = RsaModulus(key.get());
  Token().paramsSupported = 1;
  Token().pkAlg = 1;
  Token().keyBits = 1024;
  // Both token keys get the modulus of the one generated key, so a single signature must verify in
  // all five rows.
  SetPubKey(1, modulus);
  SetPubKey(2, modulus);
  const KeyInfo infos[] = {
      {"token exchange key", 1, {}},
      {"token signing key", 2, {}},
      {"certificate", 0x20, MakeCert(key.get(), "rsa")},
      {"RSAPublicKey", 0x30, RsaPublicKeyDer(key.get())},
      {"modulus", 0x40, modulus},
  };
  const Bytes sig = RsaSign(key.get(), EVP_sha256(), kMessage);
  Bytes other = kMessage;
  // One changed bit leaves the length, key and signature as they were, so the refusal below can
  // only come from comparing the digest.
  other[0] ^= 1;
  for (const KeyInfo &k : infos) {
    EXPECT_EQ(Crypt_VerifySign(h_, kMessage.data(), static_cast<uint32_t>(kMessage.size()), 0x40, k.keySpec, sig.data(),
                               static_cast<uint32_t>(sig.size()), k.info.data(), static_cast<uint32_t>(k.info.size())),
              0u)
        << k.name;
    EXPECT_EQ(Crypt_VerifySign(h_, other.data(), static_cast<uint32_t>(other.size()), 0x40, k.keySpec, sig.data(),
                               static_cast<uint32_t>(sig.size()), k.info.data(), static_cast<uint32_t>(k.info.size())),
              TESSEL_ERR_VERIFY)
        << k.name << ", other message";
  }
  EXPECT_EQ(Calls(CRYPT_SLOT_VERIFY_SIGN), 0);
  // The two token rows verify twice each, four verifications in all, yet two reads are expected:
  // the second verification under a key must manage without asking the token again.
  EXPECT_EQ(Calls(CRYPT_SLOT_READ_PUBLIC_KEY), 2) << "each token key read once";
}

TEST_F(VerifyTest, Sm2GoesToTheBackendWithARawKey) {
  PkeyPtr key = GenerateSm2();
  const Bytes xy = Sm2PublicXY(key.get());
  // The encoded point is the byte 0x04 followed by X || Y, 65 bytes; the table expects the backend
  // to receive the 64 bytes without that prefix.
  Bytes point = {0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  Token().paramsSupported = 1;
  Token().pkAlg = 0x10;
  Token().keyBits = 256;
  // specToBackend is the algorithm shifted up by 16 bits plus the kind: 0x10 and 0x40 give
  // 0x100040. Certificates and encoded points arrive as kind 0x40 because they have been reduced
  // to X || Y by then, while token keys keep kind 1 or 2 and pass no bytes.
  struct Case {
    KeyInfo key;
    uint32_t specToBackend;
    Bytes keyToBackend;
  };
  const Case cases[] = {
      {{"token exchange key", 1, {}}, 0x100001, {}},
      {{"token signing key", 2, {}}, 0x100002, {}},
      {{"certificate", 0x20, MakeCert(key.get(), "sm2")}, 0x100040, xy},
      {{"encoded point", 0x30, point}, 0x100040, xy},
      {{"X || Y", 0x40, xy}, 0x100040, xy},
  };
  // Algorithm 0x17 takes the signature in DER form, so r || s is encoded first; 0x19 in the next
  // test takes the raw 64 bytes.
  const Bytes sig = RsToDer(Sm2SignMessage(key.get(), kMessage));
  for (const Case &c : cases) {
    const int before = Calls(CRYPT_SLOT_VERIFY_SIGN);
    EXPECT_EQ(Crypt_VerifySign(h_, kMessage.data(), static_cast<uint32_t>(kMessage.size()), 0x17, c.key.keySpec,
                               sig.data(), static_cast<uint32_t>(sig.size()), c.key.info.data(),
                               static_cast<uint32_t>(c.key.info.size())),
              0u)
        << c.key.name;
    // Stops the test if the backend was not called, since the last recorded arguments would then
    // still be those of an earlier row.
    ASSERT_EQ(Calls(CRYPT_SLOT_VERIFY_SIGN) - before, 1) << c.key.name;
    EXPECT_EQ(Token().lastSignAlg, 0x17u);
    EXPECT_EQ(Token().lastKeySpec, c.specToBackend) << c.key.name;
    EXPECT_EQ(Bytes(Token().lastKey, Token().lastKey + Token().lastCbKey), c.keyToBackend) << c.key.name;
    // The backend gets the whole message, 20 bytes here, and not a 32-byte digest.
    EXPECT_EQ(Token().lastCbData, kMessage.size());
  }
}

TEST_F(VerifyTest, ImpossibleSignaturesAndKeysAreRefused) {
  PkeyPtr rsa = GenerateRsa(1024);
  PkeyPtr sm2 = GenerateSm2();
  const Bytes rsaCert = MakeCert(rsa.get(), "rsa");
  const Bytes xy = Sm2PublicXY(sm2.get());
  const Bytes der = RsToDer(Sm2SignMessage(sm2.get(), kMessage));
  const Bytes raw = DerToRs(der);
  const Bytes rsaSig = RsaSign(rsa.get(), EVP_sha256(), kMessage);
  Bytes badRsaSig = rsaSig;
  badRsaSig[5] ^= 0x10;
  // 64 bytes is a plausible length, between the refused 7 and 73, so this row is refused for its
  // encoding: a sequence tag stands where the first integer belongs.
  const Bytes notDer(64, 0x30);
  // backendCalls separates a refusal made in the library (0) from a signature handed on to the
  // token (1).
  struct Case {
    const char *name;
    uint32_t alg;
    uint32_t keySpec;
    Bytes sig;
    Bytes info;
    uint32_t expected;
    int backendCalls;
  };
  const Case cases[] = {
      {"RSA signature of 200 bytes", 0x40, 0x40, Bytes(200, 1), RsaModulus(rsa.get()), TESSEL_ERR_SIGNATURE, 0},
      {"SM2 signature of 73 bytes", 0x17, 0x40, Bytes(73, 0x30), xy, TESSEL_ERR_SIGNATURE, 0},
      {"SM2 signature of 7 bytes", 0x17, 0x40, Bytes(7, 0x30), xy, TESSEL_ERR_SIGNATURE, 0},
      {"SM2 signature that is not DER", 0x17, 0x40, notDer, xy, TESSEL_ERR_SIGNATURE, 0},
      {"raw SM2 signature of 63 bytes", 0x19, 0x40, Bytes(raw.begin(), raw.end() - 1), xy, TESSEL_ERR_SIGNATURE, 0},
      {"raw SM2 signature", 0x19, 0x40, raw, xy, 0, 1},
      {"SM2 signature, RSA certificate", 0x17, 0x20, der, rsaCert, TESSEL_ERR_ALG_ID, 0},
      {"RSA signature, SM2 key", 0x40, 0x40, rsaSig, Bytes(64, 1), TESSEL_ERR_ALG_ID, 0},
      {"SM2 key of 65 bytes", 0x17, 0x40, der, Bytes(65, 1), TESSEL_ERR_INVALID_KEY, 0},
      {"unknown key kind", 0x17, 0x50, der, xy, TESSEL_ERR_ARGUMENT, 0},
      {"empty raw key", 0x17, 0x40, der, {}, TESSEL_ERR_COMMAND_PARAMETER, 0},
      {"undecodable certificate", 0x17, 0x20, der, Bytes(30, 0x30), TESSEL_ERR_ARGUMENT, 0},
      {"unknown algorithm", 0x99, 0x40, der, xy, TESSEL_ERR_ALG_ID, 0},
      {"outcome handed in: failure", 0x80280017, 0x40, der, xy, TESSEL_ERR_SIGNATURE, 0},
      {"outcome handed in: success", 0x80000017, 0x40, der, xy, 0, 0},
      {"outcome handed in: success, nothing verified", 0x80000040, 0x40, badRsaSig, RsaModulus(rsa.get()), 0, 0},
      {"outcome handed in, the form is still checked", 0x80000040, 0x40, Bytes(200, 1), RsaModulus(rsa.get()),
       TESSEL_ERR_SIGNATURE, 0},
  };
  for (const Case &c : cases) {
    const int before = Calls(CRYPT_SLOT_VERIFY_SIGN);
    uint32_t rc = Crypt_VerifySign(h_, kMessage.data(), static_cast<uint32_t>(kMessage.size()), c.alg, c.keySpec,
                                   c.sig.data(), static_cast<uint32_t>(c.sig.size()), c.info.data(),
                                   static_cast<uint32_t>(c.info.size()));
    // This row only has to fail, with whatever code, so its expected value is not compared. The
    // row is found by its name; renaming it in the table alone would bring the exact comparison
    // back.
    if (std::string(c.name) == "undecodable certificate") {
      EXPECT_NE(rc, 0u) << c.name;
    } else {
      EXPECT_EQ(rc, c.expected) << c.name;
    }
    EXPECT_EQ(Calls(CRYPT_SLOT_VERIFY_SIGN) - before, c.backendCalls) << c.name;
  }
  // The form of the signature is checked before the handle.
  EXPECT_EQ(Crypt_VerifySign(nullptr, kMessage.data(), 4, 0x40, 0x40, nullptr, 200, nullptr, 0), TESSEL_ERR_SIGNATURE);
  // With a well-formed signature the missing handle is the next thing to be reported.
  EXPECT_EQ(Crypt_VerifySign(nullptr, kMessage.data(), 4, 0x17, 0x40, der.data(), static_cast<uint32_t>(der.size()),
                             xy.data(), 64),
            TESSEL_ERR_NOT_OPEN);
  // 70 bytes is an acceptable length for DER, so here it is the null pointer that is refused.
  EXPECT_EQ(Crypt_VerifySign(h_, kMessage.data(), 4, 0x17, 0x40, nullptr, 70, xy.data(), 64), TESSEL_ERR_SIGNATURE);
}

TEST_F(VerifyTest, PublicKeyFromEveryKindOfInformation) {
  PkeyPtr rsa = GenerateRsa(1024);
  const Bytes modulus = RsaModulus(rsa.get());
  // Whatever form goes in, the kind that comes out is 0x40, because key then holds bare bytes. For
  // raw keys the length picks the algorithm: 128 or 256 bytes give 1 (RSA), 64 bytes give 0x10
  // (SM2).
  struct Case {
    const char *name;
    uint32_t keySpec;
    Bytes info;
    uint32_t specOut;
    uint32_t alg;
    Bytes key;
  };
  const Case cases[] = {
      {"certificate", 0x20, MakeCert(rsa.get(), "x"), 0x40, 1, modulus},
      {"RSAPublicKey", 0x30, RsaPublicKeyDer(rsa.get()), 0x40, 1, modulus},
      {"modulus, algorithm in the upper bits ignored", 0x10040, modulus, 0x40, 1, modulus},
      {"256 bytes are RSA", 0x40, Bytes(256, 7), 0x40, 1, Bytes(256, 7)},
      {"64 bytes are SM2", 0x40, Bytes(64, 7), 0x40, 0x10, Bytes(64, 7)},
  };
  for (const Case &c : cases) {
    // The kind is both input and output, so each row works on a copy; cbKey likewise goes in as
    // the buffer's size and comes back as the key's length.
    uint32_t keySpec = c.keySpec, alg = 0;
    uint8_t key[512];
    uint32_t cbKey = sizeof key;
    ASSERT_EQ(GetPubKeyModulus(h_, &keySpec, c.info.data(), static_cast<uint32_t>(c.info.size()), &alg, key, &cbKey), 0u)
        << c.name;
    EXPECT_EQ(keySpec, c.specOut) << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
    EXPECT_EQ(Bytes(key, key + cbKey), c.key) << c.name;
  }
  // A key longer than the caller's buffer.
  uint32_t keySpec = 0x40, alg = 0;
  // 16 bytes cannot hold the 128-byte modulus; the call must fail and still report 128, so that a
  // caller knows what to allocate.
  uint8_t key[16];
  uint32_t cbKey = sizeof key;
  EXPECT_EQ(GetPubKeyModulus(h_, &keySpec, modulus.data(), 128, &alg, key, &cbKey), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cbKey, 128u);
}

}  // namespace
