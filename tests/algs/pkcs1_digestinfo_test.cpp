// DigestInfo encoding and decoding.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/pkcs1.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

// Tests DigestInfo, the DER structure that names a hash algorithm and carries its digest. The
// encoder is compared with fixed prefixes and with the end of a block signed by OpenSSL; the
// decoder reads handwritten structures, the encoder's own output and truncations of it. Encode
// hands back the status through rc and gives empty bytes on failure, so callers check rc as well
// as the bytes.
Bytes Encode(const Bytes &digest, uint32_t alg, uint32_t *rc) {
  uint8_t out[128];
  uint32_t cb = sizeof out;
  *rc = PKCS1_EncodeDigestInfo(digest.data(), static_cast<uint32_t>(digest.size()), alg, out, &cb);
  return Bytes(out, out + (*rc == TESSEL_OK ? cb : 0));
}

// The DER prefixes of RFC 8017, section 9.2, note 1; SM3 under its GM/T OID.
struct PrefixCase {
  uint32_t alg;
  size_t cbDigest;
  // Ends with 04 and the digest length, and its second byte counts all that follows. For SHA-1 the
  // prefix has 15 bytes, so 15 + 20 - 2 = 33, or 0x21.
  const char *prefix;
};

TEST(DigestInfo, EncodesThePublishedPrefixes) {
  const PrefixCase cases[] = {
      {HASH_MD5, 16, "3020300c06082a864886f70d020505000410"},
      {HASH_SHA1, 20, "3021300906052b0e03021a05000414"},
      {HASH_SHA256, 32, "3031300d060960864801650304020105000420"},
      {HASH_SM3, 32, "3030300c06082a811ccf5501831105000420"},
  };
  for (const PrefixCase &c : cases) {
    Bytes digest(c.cbDigest, 0xA5);
    uint32_t rc = 0;
    EXPECT_EQ(ToHex(Encode(digest, c.alg, &rc)), c.prefix + ToHex(digest)) << std::hex << c.alg;
    EXPECT_EQ(rc, TESSEL_OK);
  }
}

TEST(DigestInfo, MatchesOpenSslSignatureBlock) {
  // The block under an OpenSSL SHA-256 signature ends with the DigestInfo.
  PkeyPtr key = GenerateRsa(1024);
  Bytes msg = FromText("digest info");
  Bytes sig = RsaSign(key.get(), EVP_sha256(), msg);
  // A 1024-bit modulus makes the block 128 bytes.
  Bytes block(128);
  Bytes n = RsaModulus(key.get());
  uint8_t digest[32];
  uint32_t cb = sizeof digest;
  ASSERT_EQ(Hash_Compute(msg.data(), static_cast<uint32_t>(msg.size()), HASH_SHA256, digest, &cb), TESSEL_OK);
  uint32_t rc = 0;
  Bytes info = Encode(Bytes(digest, digest + 32), HASH_SHA256, &rc);
  ASSERT_EQ(rc, TESSEL_OK);
  // Recover the block with the public key through OpenSSL's raw operation.
  PkeyPtr pub = RsaFromComponents(n, FromHex("010001"), {});
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  // Without padding handling OpenSSL returns the whole block; with PKCS#1 padding it would strip
  // the frame itself.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  size_t len = block.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, block.data(), &len, sig.data(), sig.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  // For SHA-256 this compares the last 19 + 32 = 51 bytes; the 77 before them are the frame and
  // are not checked here.
  EXPECT_EQ(Bytes(block.end() - static_cast<long>(info.size()), block.end()), info);
}

TEST(DigestInfo, EncodeErrorsAndConvention) {
  Bytes digest(20, 1);
  uint32_t rc = 0;
  // Neither this combined hash nor HASH_SM2_Z can be put in a DigestInfo, and the status must name
  // the algorithm as the cause.
  Encode(digest, HASH_MD5_SHA1, &rc);
  EXPECT_EQ(rc, TESSEL_ERR_ALG_ID);
  Encode(digest, HASH_SM2_Z, &rc);
  EXPECT_EQ(rc, TESSEL_ERR_ALG_ID);
  uint32_t cb = 0;
  EXPECT_EQ(PKCS1_EncodeDigestInfo(digest.data(), 20, HASH_SHA1, nullptr, &cb), TESSEL_OK);
  // 15 prefix bytes and 20 digest bytes; the 34-byte buffer below is one short.
  EXPECT_EQ(cb, 35u);
  uint8_t out[34];
  cb = sizeof out;
  EXPECT_EQ(PKCS1_EncodeDigestInfo(digest.data(), 20, HASH_SHA1, out, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 35u);
}

struct DecodeCase {
  const char *name;
  std::string hex;
  // The algorithm and digest length are compared only when this is TESSEL_OK.
  uint32_t rc;
  uint32_t alg;
  size_t cbDigest;
};

TEST(DigestInfo, DecodeCases) {
  const std::string d20(40, 'b');
  // Dropping the NULL parameters removes two bytes, so the outer length goes from 0x21 to 0x1f and
  // the inner from 0x09 to 0x07. The truncated row loses one digest byte while its lengths still
  // promise 20.
  const DecodeCase cases[] = {
      {"SHA-1", "3021300906052b0e03021a05000414" + d20, TESSEL_OK, HASH_SHA1, 20},
      {"without NULL parameters", "301f300706052b0e03021a0414" + d20, TESSEL_OK, HASH_SHA1, 20},
      {"legacy SM3 OID", "3030300c06082a811c814501831105000420" + std::string(64, 'c'), TESSEL_OK, HASH_SM3, 32},
      {"unknown OID", "3021300906052b0e03021b05000414" + d20, TESSEL_ERR_ALG_OID, 0, 20},
      {"byte behind the structure", "3021300906052b0e03021a05000414" + d20 + "00", TESSEL_ERR_DATA_FORMAT, 0, 0},
      {"truncated", "3021300906052b0e03021a05000414" + d20.substr(2), 53, 0, 0},
  };
  for (const DecodeCase &c : cases) {
    Bytes in = FromHex(c.hex);
    // The allocation ends with the input, so the address sanitizer can report a read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size()]);
    std::copy(in.begin(), in.end(), exact.get());
    uint8_t digest[64];
    uint32_t cb = sizeof digest, alg = 0xDEAD;
    EXPECT_EQ(PKCS1_DecodeDigestInfo(exact.get(), static_cast<uint32_t>(in.size()), &alg, digest, &cb), c.rc)
        << c.name;
    if (c.rc == TESSEL_OK) {
      EXPECT_EQ(alg, c.alg) << c.name;
      EXPECT_EQ(cb, c.cbDigest) << c.name;
    }
  }
}

TEST(DigestInfo, RoundTripAndEveryPrefixFails) {
  for (uint32_t alg : {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SM3, HASH_GB_SHA1, HASH_GB_SHA256}) {
    Bytes digest(alg == HASH_MD5 ? 16 : (alg == HASH_SHA1 || alg == HASH_GB_SHA1) ? 20 : 32, 0x3C);
    uint32_t rc = 0;
    Bytes info = Encode(digest, alg, &rc);
    ASSERT_EQ(rc, TESSEL_OK);
    uint8_t out[64];
    uint32_t cb = sizeof out, got = 0;
    ASSERT_EQ(PKCS1_DecodeDigestInfo(info.data(), static_cast<uint32_t>(info.size()), &got, out, &cb), TESSEL_OK);
    // The decoder sees only the bytes, so HASH_SHA1 and HASH_GB_SHA1 can both come back as
    // themselves only if their encodings differ.
    EXPECT_EQ(got, alg);
    EXPECT_EQ(Bytes(out, out + cb), digest);
    for (size_t len = 0; len < info.size(); ++len) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[len + 1]);
      std::copy(info.begin(), info.begin() + static_cast<long>(len), exact.get());
      // The decoder overwrites cb with the digest length, so the full capacity is restored;
      // otherwise a small leftover could cause the failure instead of the cut.
      cb = sizeof out;
      // Any error will do, since the status may depend on which field the cut hits.
      EXPECT_NE(PKCS1_DecodeDigestInfo(exact.get(), static_cast<uint32_t>(len), &got, out, &cb), TESSEL_OK) << len;
    }
  }
}

}  // namespace
