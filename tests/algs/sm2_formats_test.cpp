// SM2 signature and ciphertext structures against OpenSSL's encodings.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "cryptlib/algs/sm2_formats.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

// Checks the SM2 format functions by round trips, by comparison with bytes OpenSSL produces, and
// with hand-built encodings that must be refused. EncodeSig uses the two-call convention: a null
// buffer yields the length in cb, then the second call fills a buffer of that size and must report
// the same length. The two decode error tests share SigDecodeCase, a hex string with its expected
// return code.
Bytes EncodeSig(const Bytes &rs) {
  uint32_t cb = 0;
  EXPECT_EQ(SM2_EncodeSignature(rs.data(), nullptr, &cb), TESSEL_OK);
  Bytes der(cb);
  EXPECT_EQ(SM2_EncodeSignature(rs.data(), der.data(), &cb), TESSEL_OK);
  EXPECT_EQ(cb, der.size());
  return der;
}

TEST(Sm2Formats, SignatureEncodingIsOpenSsls) {
  // Random values, values with the top bit set and values with leading zeros.
  for (int round = 0; round < 64; ++round) {
    Bytes rs(64);
    RAND_bytes(rs.data(), 64);
    // A set top bit makes DER put 00 before r, 33 content bytes in all. Leading zeros must vanish
    // on encoding and return on decoding: with 31 of them, s shrinks to one content byte, or two
    // when that byte is 80 or more.
    if (round % 4 == 1) rs[0] |= 0x80;
    if (round % 4 == 2) memset(rs.data(), 0, 3);
    if (round % 4 == 3) memset(rs.data() + 32, 0, 31);
    Bytes der = EncodeSig(rs);
    EXPECT_EQ(der, RsToDer(rs)) << ToHex(rs);
    EXPECT_LE(der.size(), SM2_DER_SIGNATURE_MAX);
    uint8_t back[64];
    ASSERT_EQ(SM2_DecodeSignature(der.data(), static_cast<uint32_t>(der.size()), back), TESSEL_OK);
    EXPECT_EQ(Bytes(back, back + 64), rs);
  }
}

TEST(Sm2Formats, DecodesOpenSslSignatures) {
  PkeyPtr key = GenerateSm2();
  Bytes msg = FromText("formats");
  Bytes rs = Sm2SignMessage(key.get(), msg);
  uint8_t back[64];
  Bytes der = RsToDer(rs);
  ASSERT_EQ(SM2_DecodeSignature(der.data(), static_cast<uint32_t>(der.size()), back), TESSEL_OK);
  EXPECT_EQ(Bytes(back, back + 64), rs);
}

struct SigDecodeCase {
  const char *name;
  std::string hex;
  uint32_t rc;
};

TEST(Sm2Formats, SignatureDecodeErrors) {
  // The leading 7f leaves the top bit clear, so 32 bytes are a complete positive INTEGER. The
  // outer lengths count the contents correctly, for example 0x45 = 2 + 33 + 2 + 32, so a refusal
  // comes from the named defect.
  const std::string v32 = "7f" + std::string(62, '1');
  const SigDecodeCase cases[] = {
      {"r of 33 bytes", "3045022101" + v32 + "0220" + v32, TESSEL_ERR_DATA_FORMAT},
      {"s missing", "30220220" + v32, TESSEL_ERR_DATA_FORMAT},
      {"byte behind", "30440220" + v32 + "0220" + v32 + "00", TESSEL_ERR_DATA_FORMAT},
      {"empty", "", TESSEL_ERR_DATA_FORMAT},
      {"r with its sign byte", "3045022100" + v32 + "0220" + v32, TESSEL_OK},
  };
  for (const SigDecodeCase &c : cases) {
    Bytes in = FromHex(c.hex);
    uint8_t raw[64];
    EXPECT_EQ(SM2_DecodeSignature(in.data(), static_cast<uint32_t>(in.size()), raw), c.rc) << c.name;
  }
}

TEST(Sm2Formats, OpenSslCiphertextIsAnSm2Cipher) {
  PkeyPtr key = GenerateSm2();
  Bytes plain = FromText("session key bytes, 24 long");
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()), 1);
  Bytes der(len);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size()), 1);
  // The null-buffer call gives only an upper bound; the checks below need the exact end of the
  // encoding.
  der.resize(len);
  EVP_PKEY_CTX_free(ctx);

  Sm2Cipher c{};
  ASSERT_EQ(SM2_DecodeCipher(der.data(), static_cast<uint32_t>(der.size()), &c), TESSEL_OK);
  EXPECT_EQ(c.cbCipher, plain.size());
  // The decoded ciphertext points into der and is not a copy, so der must outlive c.
  EXPECT_TRUE(c.pbCipher >= der.data() && c.pbCipher + c.cbCipher == der.data() + der.size());
  uint32_t cb = 0;
  ASSERT_EQ(SM2_EncodeCipher(&c, nullptr, &cb), TESSEL_OK);
  Bytes again(cb);
  ASSERT_EQ(SM2_EncodeCipher(&c, again.data(), &cb), TESSEL_OK);
  EXPECT_EQ(again, der);
}

TEST(Sm2Formats, CipherDecodeErrors) {
  const std::string v32 = "11" + std::string(62, '2');
  const std::string h31 = std::string(62, '3');
  const SigDecodeCase cases[] = {
      {"Hash of 31 bytes", "30680220" + v32 + "0220" + v32 + "041f" + h31 + "0401aa", TESSEL_ERR_DATA_FORMAT},
      {"no CipherText", "30660220" + v32 + "0220" + v32 + "0420" + h31 + "33", TESSEL_ERR_DATA_FORMAT},
      {"complete", "30690220" + v32 + "0220" + v32 + "0420" + h31 + "330401aa", TESSEL_OK},
  };
  for (const SigDecodeCase &c : cases) {
    Bytes in = FromHex(c.hex);
    Sm2Cipher out{};
    EXPECT_EQ(SM2_DecodeCipher(in.data(), static_cast<uint32_t>(in.size()), &out), c.rc) << c.name;
  }
}

TEST(Sm2Formats, PublicKeyFromXY) {
  Bytes xy(64);
  // Every byte differs, so a swapped or shifted coordinate shows.
  for (size_t i = 0; i < 64; ++i) xy[i] = static_cast<uint8_t>(i);
  Sm2PublicKey key{};
  ASSERT_EQ(SM2_PublicKeyFromXY(xy.data(), 64, &key), TESSEL_OK);
  EXPECT_EQ(key.BitLen, 256u);
  EXPECT_EQ(Bytes(key.X, key.X + 32), Bytes(xy.begin(), xy.begin() + 32));
  EXPECT_EQ(Bytes(key.Y, key.Y + 32), Bytes(xy.begin() + 32, xy.end()));
  EXPECT_EQ(SM2_PublicKeyFromXY(xy.data(), 65, &key), TESSEL_ERR_PARAMETER);
}

}  // namespace
