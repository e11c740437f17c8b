// Device operations of the service layer against a module that models a
// token: the caches ask the token once, the checks before signing, and the
// key algorithm of a token key.
#include <gtest/gtest.h>

#include <cstring>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "tests/cryptlib/service_test_util.h"

namespace {

using DeviceTest = TokenTest;

// Both read functions have the same signature, so one loop covers them through a function pointer.
// Each number gets its own length and fill byte, 100 bytes of 'a' up to 102 bytes of 'c', so that
// an answer from the wrong cache entry would show.
TEST_F(DeviceTest, CertificatesAndPublicKeysZeroToTwoAreReadOnce) {
  struct Case {
    const char *what;
    int slot;
    uint32_t (*read)(HPROV, uint32_t, uint8_t *, uint32_t *);
  };
  const Case cases[] = {{"certificate", CRYPT_SLOT_READ_CERT, &Crypt_ReadCert},
                        {"public key", CRYPT_SLOT_READ_PUBLIC_KEY, &Crypt_ReadPublicKey}};
  for (const Case &c : cases) {
    for (uint32_t n = 0; n < 3; ++n) {
      Bytes value(100 + n, static_cast<uint8_t>('a' + n));
      SetCert(static_cast<int>(n), value);
      SetPubKey(static_cast<int>(n), value);
      // Calls are counted as a difference, since the token's counter keeps running over the rounds
      // of the loop.
      const int before = Calls(c.slot);
      uint8_t buf[300];
      uint32_t cb = sizeof buf;
      ASSERT_EQ(c.read(h_, n, buf, &cb), 0u) << c.what << " " << n;
      EXPECT_EQ(Bytes(buf, buf + cb), value);
      // Changed on the token afterwards: the handle keeps what it read.
      Token().cert[n][0] = Token().pubKey[n][0] = 'Z';
      // A size query on a filled cache is answered with the stored length, without asking the
      // token.
      uint32_t cbQuery = 0;
      EXPECT_EQ(c.read(h_, n, nullptr, &cbQuery), 0u);
      EXPECT_EQ(cbQuery, value.size());
      // A buffer that is too small is refused, yet the length still reports what is needed, so the
      // caller can allocate and retry.
      uint32_t cbSmall = 10;
      EXPECT_EQ(c.read(h_, n, buf, &cbSmall), TESSEL_ERR_BUFFER_TOO_SMALL);
      EXPECT_EQ(cbSmall, value.size());
      cb = sizeof buf;
      ASSERT_EQ(c.read(h_, n, buf, &cb), 0u);
      EXPECT_EQ(Bytes(buf, buf + cb), value) << c.what << " " << n << " answered from the cache";
      // Four reads were made: full, size query, too small and full again. Only the first one may
      // reach the token.
      EXPECT_EQ(Calls(c.slot) - before, 1) << c.what << " " << n;
    }
    // Other numbers go to the token with the caller's buffer every time.
    const int before = Calls(c.slot);
    // Number 5 is outside the cached range 0 to 2, so two size queries make two calls.
    for (int i = 0; i < 2; ++i) {
      uint32_t cb = 0;
      EXPECT_EQ(c.read(h_, 5, nullptr, &cb), 0u);
      EXPECT_GT(cb, 0u);
    }
    EXPECT_EQ(Calls(c.slot) - before, 2) << c.what;
  }
}

// Number 2 is one of the cached certificates. The token's error comes back unchanged, and because
// nothing was stored, the second read reaches the token and finds the 40 bytes. Caching the
// failure would leave the handle unable to recover.
TEST_F(DeviceTest, FailedReadLeavesTheCacheEmptyAndTheNextReadAsksAgain) {
  SetCert(2, Bytes(40, 'c'));
  Token().fail[CRYPT_SLOT_READ_CERT] = 0x0A000023;
  uint32_t cb = 0;
  EXPECT_EQ(Crypt_ReadCert(h_, 2, nullptr, &cb), 0x0A000023u);
  Token().fail[CRYPT_SLOT_READ_CERT] = 0;
  EXPECT_EQ(Crypt_ReadCert(h_, 2, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 40u);
  EXPECT_EQ(Calls(CRYPT_SLOT_READ_CERT), 2);
}

// The null handle is reported ahead of the other arguments, some of which are null here as well.
// An open handle whose backend lacks the operation gets a different error, so callers can tell the
// two cases apart.
TEST_F(DeviceTest, ClosedOrMissingHandlesAreRejected) {
  uint32_t cb = 0;
  EXPECT_EQ(Crypt_ReadCert(nullptr, 2, nullptr, &cb), TESSEL_ERR_NOT_OPEN);
  EXPECT_EQ(Crypt_ReadPublicKey(nullptr, 2, nullptr, &cb), TESSEL_ERR_NOT_OPEN);
  EXPECT_EQ(Crypt_Hash(nullptr, nullptr, 0, 0x21, nullptr, &cb), TESSEL_ERR_NOT_OPEN);
  EXPECT_EQ(Crypt_GenRandom(nullptr, 4, nullptr), TESSEL_ERR_NOT_OPEN);
  EXPECT_EQ(Crypt_GetProvParam(nullptr, 0x0E, nullptr, &cb, 0), TESSEL_ERR_NOT_OPEN);
  EXPECT_EQ(Crypt_Login(nullptr, "123456"), TESSEL_ERR_NOT_OPEN);
  // A slot that the backend leaves empty: the operation is not offered.
  EXPECT_EQ(Crypt_Hash(h_, reinterpret_cast<const uint8_t *>("a"), 1, 0x21, nullptr, &cb),
            TESSEL_ERR_NOT_IMPLEMENTED);
}

TEST_F(DeviceTest, RandomBytesComeFromTheSystemNotTheToken) {
  uint8_t a[32] = {0}, b[32] = {0};
  // A length of zero succeeds even with a null buffer; with four bytes requested, the same null
  // pointer is an error.
  EXPECT_EQ(Crypt_GenRandom(h_, 0, nullptr), 0u);
  ASSERT_EQ(Crypt_GenRandom(h_, sizeof a, a), 0u);
  ASSERT_EQ(Crypt_GenRandom(h_, sizeof b, b), 0u);
  // Two equal 32-byte results are practically impossible, so a match would mean that the buffers
  // were not filled independently.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(Crypt_GenRandom(h_, 4, nullptr), TESSEL_ERR_OUTPUT_POINTER);
  EXPECT_EQ(Calls(CRYPT_SLOT_GEN_RANDOM), 0);
}

TEST_F(DeviceTest, KeyAlgorithmIsAskedOncePerKeyKind) {
  Token().paramsSupported = 1;
  Token().pkAlg = 0x10;
  Token().keyBits = 256;
  // Key kinds 2 and 1 each cost two token calls, one for the algorithm and one for the size. The
  // second 2 costs none, and neither does 0x102, which shares the entry of 2, so the total is 4.
  for (uint32_t keySpec : {2u, 1u, 2u, 0x102u}) {
    uint32_t alg = 0, bits = 0;
    ASSERT_EQ(Crypt_GetProvPkAlgId(h_, keySpec, &alg, &bits), 0u);
    EXPECT_EQ(alg, 0x10u);
    EXPECT_EQ(bits, 256u);
  }
  EXPECT_EQ(Calls(CRYPT_SLOT_GET_PROV_PARAM), 4) << "algorithm and size, once for each of the two keys";
  // The start value 7 shows that the output is cleared even when the key kind is refused.
  uint32_t alg = 7;
  EXPECT_EQ(Crypt_GetProvPkAlgId(h_, 3, &alg, nullptr), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(alg, 0u);
  // The algorithm pointer is required, while the size pointer may be null, as the calls for the
  // missing certificate in the next test show.
  EXPECT_EQ(Crypt_GetProvPkAlgId(h_, 2, nullptr, nullptr), TESSEL_ERR_PARAMETER);
}

// Here paramsSupported is not set, and the algorithm and key size are taken from the certificate
// stored for that key.
TEST_F(DeviceTest, KeyAlgorithmFallsBackToTheCertificate) {
  struct Case {
    const char *name;
    PkeyPtr key;
    uint32_t alg;
    uint32_t bits;
  };
  Case cases[] = {{"RSA-1024", GenerateRsa(1024), 1, 1024}, {"SM2", GenerateSm2(), 0x10, 256}};
  for (Case &c : cases) {
    // Each case opens its own handle, because a handle keeps the certificate and key algorithm it
    // has read. With a shared handle, the SM2 case would get the RSA answer.
    HPROV h = nullptr;
    ASSERT_EQ(Crypt_OpenDevice(&h, "c", testutil::FixtureFile(TESSEL_TEST_MODULE_DIR, "token_backend").c_str(), 0x400, 0),
              0u);
    SetCert(1, MakeCert(c.key.get(), c.name));
    uint32_t alg = 0, bits = 0;
    ASSERT_EQ(Crypt_GetProvPkAlgId(h, 1, &alg, &bits), 0u) << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
    EXPECT_EQ(bits, c.bits) << c.name;
    EXPECT_EQ(Crypt_CloseDevice(h), 0u);
  }
  // Without a certificate the token's answer is returned and nothing is kept.
  Token().cbCert[2] = 0;
  uint32_t alg = 0;
  EXPECT_EQ(Crypt_GetProvPkAlgId(h_, 2, &alg, nullptr), 0x3Eu);
  // The entry for key kind 2 is at index 1. It stays 0, so a later query can ask again once a
  // certificate exists.
  EXPECT_EQ(h_->dwPkAlgId[1], 0u);
}

// The token is set up with an SM2 key, and each row states both the result and whether the sign
// slot may be called. A mismatch must be caught in the service layer, before the token is
// involved.
TEST_F(DeviceTest, SigningChecksTheAlgorithmAgainstTheTokenKey) {
  Token().paramsSupported = 1;
  Token().pkAlg = 0x10;
  Token().keyBits = 256;
  const uint8_t data[3] = {1, 2, 3};
  uint8_t sig[16];
  struct Case {
    const char *name;
    const uint8_t *pbData;
    uint32_t cbData;
    uint32_t alg;
    uint32_t expected;
    bool reachesToken;
  };
  // Algorithm 0 skips the comparison with the key and is handed on as 0. The rows with null or
  // empty data use a matching algorithm, so only the data can cause their error.
  const Case cases[] = {
      {"algorithm 0: the token chooses", data, 3, 0, 0, true},
      {"SM2 with SM3 on an SM2 key", data, 3, 0x17, 0, true},
      {"raw SM2", data, 3, 0x19, 0, true},
      {"RSA algorithm on an SM2 key", data, 3, 0x40, TESSEL_ERR_ALG_ID, false},
      {"ECC algorithm", data, 3, 0x1042, TESSEL_ERR_ALG_ID, false},
      {"unknown algorithm", data, 3, 0x99, TESSEL_ERR_ALG_ID, false},
      {"no data", nullptr, 3, 0x17, TESSEL_ERR_INPUT_DATA, false},
      {"empty data", data, 0, 0x17, TESSEL_ERR_INPUT_LENGTH, false},
  };
  for (const Case &c : cases) {
    const int before = Calls(CRYPT_SLOT_SIGN);
    uint32_t cb = sizeof sig;
    EXPECT_EQ(Crypt_Sign(h_, c.pbData, c.cbData, c.alg, 2, sig, &cb), c.expected) << c.name;
    // The difference must be exactly 1 or 0, so a refused request that still reached the token
    // would fail here despite the right error code.
    EXPECT_EQ(Calls(CRYPT_SLOT_SIGN) - before, c.reachesToken ? 1 : 0) << c.name;
    if (c.reachesToken) {
      EXPECT_EQ(Token().lastSignAlg, c.alg) << c.name;
      EXPECT_EQ(Token().lastKeySpec, 2u) << c.name;
    }
  }
  // Null data and empty data are refused before the handle is looked at.
  uint32_t cb = sizeof sig;
  // With a null handle the data error still wins over the not-open error, which fixes the order of
  // the checks.
  EXPECT_EQ(Crypt_Sign(nullptr, nullptr, 3, 0x17, 2, sig, &cb), TESSEL_ERR_INPUT_DATA);
  EXPECT_EQ(Crypt_Sign(nullptr, data, 0, 0x17, 2, sig, &cb), TESSEL_ERR_INPUT_LENGTH);
}

// The key is RSA with 1024 bits. The length must fit the hash named by the algorithm: 20 bytes for
// SHA-1, 32 for SHA-256, and 36 for MD5 and SHA-1 together, which is 16 + 20.
TEST_F(DeviceTest, SigningAHashChecksItsLength) {
  Token().paramsSupported = 1;
  Token().pkAlg = 1;
  Token().keyBits = 1024;
  const Bytes h20(20, 1), h32(32, 2), h36(36, 3);
  struct Case {
    const char *name;
    const Bytes *hash;
    uint32_t alg;
    uint32_t expected;
  };
  // The length is checked before the key: 0x17 with 20 bytes reports the length although the key
  // is also of the wrong kind. With a correct 32 bytes, the same algorithm reports the mismatch.
  const Case cases[] = {
      {"SHA-1 with 20 bytes", &h20, 6, 0},
      {"SHA-256 with 32 bytes", &h32, 0x40, 0},
      {"MD5 and SHA-1 with 36 bytes", &h36, 8, 0},
      {"plain RSA takes any length", &h20, 1, 0},
      {"SHA-256 with 20 bytes", &h20, 0x40, TESSEL_ERR_INPUT_LENGTH},
      {"SM3-based SM2 with 20 bytes", &h20, 0x17, TESSEL_ERR_INPUT_LENGTH},
      {"SM2 on an RSA key", &h32, 0x17, TESSEL_ERR_ALG_ID},
  };
  uint8_t sig[16];
  for (const Case &c : cases) {
    uint32_t cb = sizeof sig;
    EXPECT_EQ(Crypt_SignHash(h_, c.hash->data(), static_cast<uint32_t>(c.hash->size()), c.alg, 2, sig, &cb),
              c.expected)
        << c.name;
  }
  uint32_t cb = sizeof sig;
  // Null or empty input gives a parameter error here, unlike Crypt_Sign, which has separate errors
  // for the pointer and the length.
  EXPECT_EQ(Crypt_SignHash(h_, nullptr, 20, 6, 2, sig, &cb), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(Crypt_SignHash(h_, h20.data(), 0, 6, 2, sig, &cb), TESSEL_ERR_PARAMETER);
  // The four accepted rows account for all calls; the three refused rows and the two bad inputs
  // never reach the token.
  EXPECT_EQ(Calls(CRYPT_SLOT_SIGN_HASH), 4);
}

TEST_F(DeviceTest, UserCertificateOfTheTokensOwnKeys) {
  PkeyPtr key = GenerateSm2();
  const Bytes cert = MakeCert(key.get(), "user");
  SetCert(1, cert);
  uint8_t buf[2048];
  uint32_t cb = sizeof buf;
  // Key kind 1 without an identifier selects the token's own certificate, which must be returned
  // byte for byte.
  ASSERT_EQ(Crypt_FindUserCert(h_, nullptr, 0, 1, buf, &cb), 0u);
  EXPECT_EQ(Bytes(buf, buf + cb), cert);
  uint32_t alg = 0;
  uint8_t pub[128];
  uint32_t cbPub = sizeof pub;
  // The zeroed time makes the year check below fail if the call does not write it.
  CertTime notAfter{};
  // The certificate outputs may be null when only the details are wanted; the public key is
  // compared with the one the certificate was made from.
  ASSERT_EQ(DoFindUserCert(h_, nullptr, 0, 1, nullptr, nullptr, &alg, pub, &cbPub, &notAfter), 0u);
  EXPECT_EQ(Bytes(pub, pub + cbPub), Sm2PublicXY(key.get()));
  EXPECT_GE(notAfter.wYear, 2026);

  const uint8_t blobTooShort[8] = {4, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    uint32_t keySpec;
    const uint8_t *id;
    uint32_t cbId;
    uint32_t expected;
  };
  // Kind 16 needs an identifier of sufficient length, so a short one and a missing one give the
  // same error. Each kind has its own rules, and 3 is not accepted.
  const Case cases[] = {
      {16, blobTooShort, sizeof blobTooShort, TESSEL_ERR_COMMAND_PARAMETER},
      {16, nullptr, 0, TESSEL_ERR_COMMAND_PARAMETER},
      {81, reinterpret_cast<const uint8_t *>("CA/user"), 7, TESSEL_ERR_CA_UNTRUSTED},
      {3, nullptr, 0, TESSEL_ERR_PARAMETER},
  };
  for (const Case &c : cases) {
    // The length is both input and output, so it is set again before each call.
    cb = sizeof buf;
    EXPECT_EQ(Crypt_FindUserCert(h_, c.id, c.cbId, c.keySpec, buf, &cb), c.expected) << c.keySpec;
  }
  EXPECT_EQ(Crypt_FindUserCert(h_, nullptr, 0, 1, buf, nullptr), TESSEL_ERR_PARAMETER);
}

}  // namespace
