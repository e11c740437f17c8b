// RSA public operation and PKCS#1 v1.5 encryption against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <fstream>
#include <set>

#include "cryptlib/algs/pkcs1.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

using RsaKeys = RsaKeyPairs;

Bytes PublicOp(const Bytes &in, const Bytes &n, const Bytes &e, uint32_t *rc) {
  Bytes out(n.size());
  uint32_t cb = static_cast<uint32_t>(in.size());
  *rc = RSA_PublicOp(in.data(), out.data(), &cb, n.data(), static_cast<uint32_t>(n.size()),
                     e.empty() ? nullptr : e.data(), static_cast<uint32_t>(e.size()));
  if (*rc == TESSEL_OK) {
    EXPECT_EQ(cb, n.size());
  }
  return out;
}

// in^e mod n by BIGNUM, written as cb bytes.
Bytes ModExp(const Bytes &in, const Bytes &e, const Bytes &n) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *a = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr);
  BIGNUM *p = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM *m = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM *r = BN_new();
  BN_mod_exp(r, a, p, m, ctx);
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(a);
  BN_free(p);
  BN_free(m);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

TEST_F(RsaKeys, PublicOpInvertsOpenSslPrivateOp) {
  for (EVP_PKEY *key : {key1024_, key2048_}) {
    Bytes n = RsaModulus(key);
    Bytes block(n.size(), 0x11);
    block[0] = 0;
    Bytes sig = RsaPrivateRaw(key, block);
    uint32_t rc = 0;
    EXPECT_EQ(PublicOp(sig, n, {}, &rc), block);
    EXPECT_EQ(rc, TESSEL_OK);
  }
}

TEST(RsaPublicOp, ArithmeticEdges) {
  Bytes n = FromHex("c5");  // 197
  uint32_t rc = 0;
  EXPECT_EQ(PublicOp({}, n, {}, &rc), FromHex("00"));                      // empty input is zero
  EXPECT_EQ(rc, TESSEL_OK);
  EXPECT_EQ(PublicOp(FromHex("05"), n, FromHex("00"), &rc), FromHex("01"));  // zero exponent
  EXPECT_EQ(PublicOp(FromHex("05"), n, FromHex("03"), &rc), FromHex("7d"));  // 125
  // Input above the modulus is reduced, and an even modulus works too.
  Bytes even = FromHex("0100000000000000000000000000000000");
  Bytes in = FromHex("ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(PublicOp(in, even, {}, &rc), ModExp(in, FromHex("010001"), even));
  EXPECT_EQ(rc, TESSEL_OK);
  Bytes big = FromHex("c5");
  EXPECT_EQ(PublicOp(FromHex("c6"), big, {}, &rc), ModExp(FromHex("c6"), FromHex("010001"), big));
}

TEST(RsaPublicOp, AlternatingModuliOfOneLength) {
  // Moduli that differ in one byte, odd and even, used in turn: each result
  // must be that of its own modulus.
  Bytes a = FromHex("c5a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071829"), b = a, even = a;
  b[5] ^= 0x10;
  even.back() ^= 1;
  Bytes in = FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819");
  for (int round = 0; round < 3; ++round) {
    for (const Bytes *n : {&a, &b, &even, &a}) {
      uint32_t rc = 0;
      EXPECT_EQ(PublicOp(in, *n, {}, &rc), ModExp(in, FromHex("010001"), *n)) << round;
      EXPECT_EQ(rc, TESSEL_OK);
    }
  }
}

struct OpErrorCase {
  const char *name;
  size_t cbIn;
  size_t cbModulus;
  bool zeroModulus;
  uint32_t rc;
};

TEST(RsaPublicOp, Errors) {
  const OpErrorCase cases[] = {
      {"input longer than the modulus", 129, 128, false, TESSEL_ERR_ARGUMENT},
      {"modulus of 257 bytes", 16, 257, false, TESSEL_ERR_ARGUMENT},
      {"modulus of 512 bytes", 16, 512, false, TESSEL_ERR_ARGUMENT},
      {"zero modulus", 16, 128, true, TESSEL_ERR_CSP_INTERNAL},
      {"empty modulus", 0, 0, false, TESSEL_ERR_CSP_INTERNAL},
      {"modulus of 256 bytes", 256, 256, false, TESSEL_OK},
  };
  for (const OpErrorCase &c : cases) {
    Bytes in(c.cbIn, 0x42), n(c.cbModulus, c.zeroModulus ? 0 : 0xC3), out(c.cbModulus + 1);
    uint32_t cb = static_cast<uint32_t>(c.cbIn);
    EXPECT_EQ(RSA_PublicOp(in.data(), out.data(), &cb, n.data(), static_cast<uint32_t>(n.size()), nullptr, 0), c.rc)
        << c.name;
  }
}

TEST_F(RsaKeys, PublicEncryptDecryptsWithOpenSsl) {
  for (EVP_PKEY *key : {key1024_, key2048_}) {
    Bytes n = RsaModulus(key);
    for (size_t len : {size_t{16}, size_t{24}, size_t{32}, size_t{100}, n.size() - 11}) {
      Bytes data(len);
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
      Bytes ct(n.size());
      uint32_t cb = static_cast<uint32_t>(ct.size());
      ASSERT_EQ(RSA_PublicEncrypt(n.data(), static_cast<uint32_t>(n.size()), data.data(),
                                  static_cast<uint32_t>(len), ct.data(), &cb),
                TESSEL_OK);
      EXPECT_EQ(cb, n.size());
      Bytes plain;
      ASSERT_TRUE(RsaDecrypt(key, ct, &plain)) << len;
      EXPECT_EQ(plain, data);
      // The block under the encryption: 00 02, nonzero padding.
      Bytes block = RsaPrivateRaw(key, ct);
      EXPECT_EQ(block[0], 0);
      EXPECT_EQ(block[1], 2);
      for (size_t i = 2; i < n.size() - len - 1; ++i) ASSERT_NE(block[i], 0);
    }
  }
}

TEST_F(RsaKeys, PublicEncryptErrors) {
  Bytes n = RsaModulus(key1024_);
  Bytes data(126), out(128);
  uint32_t cb = 0;
  EXPECT_EQ(RSA_PublicEncrypt(n.data(), 128, data.data(), 16, nullptr, &cb), TESSEL_OK);
  EXPECT_EQ(cb, 128u);
  cb = 127;
  EXPECT_EQ(RSA_PublicEncrypt(n.data(), 128, data.data(), 16, out.data(), &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 128u);
  cb = 128;
  EXPECT_EQ(RSA_PublicEncrypt(n.data(), 128, data.data(), 126, out.data(), &cb), TESSEL_ERR_PKCS1_LENGTH);
  Bytes n512(512, 0xC3), out512(512);
  cb = 512;
  EXPECT_EQ(RSA_PublicEncrypt(n512.data(), 512, data.data(), 16, out512.data(), &cb), TESSEL_ERR_ARGUMENT);
}

// Wycheproof PKCS#1 v1.5 decryption cases: OpenSSL's raw private operation
// recovers the block, our decoder reads it. The decoder follows its own
// rules, which differ from a strict PKCS#1 decryption in two documented
// ways, listed here by case.
TEST(Pkcs1Wycheproof, DecryptionBlocks) {
  const std::string path = std::string(TESSEL_SOURCE_DIR) + "/tests/data/wycheproof/rsa_pkcs1_2048_test.json";
  std::ifstream probe(path);
  ASSERT_TRUE(probe.is_open()) << "missing " << path;
  Json doc = ParseJson(ReadFileText(path));
  // Accepted although invalid: the minimum padding length of 8 bytes is not
  // enforced and block types 0 and 1 decode too, so these blocks yield data
  // (the padding tail and the message) of 16 bytes or more.
  const std::set<int> kLenientlyAccepted = {9, 12, 13, 14, 17};
  int cases = 0;
  for (const Json &group : doc["testGroups"].items) {
    Bytes n = FromHex(group["n"].text);
    PkeyPtr key = RsaFromComponents(n, FromHex(group["e"].text), FromHex(group["d"].text));
    for (const Json &t : group["tests"].items) {
      ++cases;
      int tcId = std::stoi(t["tcId"].text);
      Bytes c = FromHex(t["ct"].text), m = FromHex(t["msg"].text);
      const std::string &result = t["result"].text;
      if (c.size() != n.size()) continue;  // empty, prepended, appended, truncated ciphertexts
      Bytes block = RsaPrivateRaw(key.get(), c);
      uint8_t out[256];
      uint32_t cb = sizeof out;
      uint32_t rc =
          PKCS1_DecodeEncryptionBlock(block.data(), static_cast<uint32_t>(block.size()), nullptr, out, &cb);
      if (result == "valid" && m.size() >= 16) {
        ASSERT_EQ(rc, TESSEL_OK) << tcId;
        EXPECT_EQ(Bytes(out, out + cb), m) << tcId;
      } else if (result == "valid") {
        EXPECT_EQ(rc, TESSEL_ERR_DATA_FORMAT) << tcId << ": data shorter than 16 bytes";
      } else if (kLenientlyAccepted.count(tcId) != 0) {
        EXPECT_EQ(rc, TESSEL_OK) << tcId;
        EXPECT_GE(cb, 16u) << tcId;
      } else {
        EXPECT_EQ(rc, TESSEL_ERR_DATA_FORMAT) << tcId;
      }
    }
  }
  EXPECT_EQ(cases, 65);
}

}  // namespace
