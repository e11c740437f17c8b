// Algorithm-identifier conversions.
#include <gtest/gtest.h>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/hash.h"
#include "tessel/tessel_errors.h"

namespace {

// Table-driven tests of the conversions between a signature algorithm identifier and its hash, key
// and digest length. The kSignCases rows go forward, from one signature identifier through
// Alg_SignToHash, Alg_SignToKey and Alg_DigestLength; the MakeCase rows go back, from a key and
// hash pair through Alg_MakeSignAlg. Where an output is preset to 99, a value no row expects, a
// call that leaves it unwritten fails the test. A failing conversion must store 0 as well as
// return its error.
struct SignCase {
  uint32_t dwSignAlgId;
  uint32_t dwHashAlgId;
  uint32_t dwPkAlgId;
  // Signed because two negative values occur: -2 goes with hash 0, and -1 with the hashes 0x260
  // and 0x270, which have an identifier but no length here.
  int cbDigest;
};

// Every signature algorithm both tables know, with its hash, key and digest
// length.
constexpr SignCase kSignCases[] = {
    {0x1, 0, 0x1, -2},          {0x2, 0, 0x1, -2},          {0x5, 0x210, 0x1, 16},
    {0x6, 0x220, 0x1, 20},      {0x8, 0x280, 0x1, 36},      {0x40, 0x250, 0x1, 32},
    {0x10, 0, 0x10, -2},        {0x12, 0x220, 0x10, 20},    {0x13, 0x250, 0x10, 32},
    {0x17, 0x21, 0x10, 32},     {0x19, 0x21, 0x10, 32},     {0x20, 0x21, 0x10, 32},
    {0x1040, 0, 0x1040, -2},    {0x1042, 0x220, 0x1040, 20}, {0x1044, 0x250, 0x1040, 32},
    {0x1046, 0x270, 0x1040, -1}, {0x1045, 0x260, 0x1040, -1},
};

TEST(AlgConvert, SignatureAlgorithms) {
  for (const SignCase &c : kSignCases) {
    uint32_t hash = 99, key = 99;
    EXPECT_EQ(Alg_SignToHash(c.dwSignAlgId, &hash), TESSEL_OK) << std::hex << c.dwSignAlgId;
    EXPECT_EQ(hash, c.dwHashAlgId) << std::hex << c.dwSignAlgId;
    EXPECT_EQ(Alg_SignToKey(c.dwSignAlgId, &key), TESSEL_OK) << std::hex << c.dwSignAlgId;
    EXPECT_EQ(key, c.dwPkAlgId) << std::hex << c.dwSignAlgId;
    EXPECT_EQ(Alg_DigestLength(c.dwSignAlgId), c.cbDigest) << std::hex << c.dwSignAlgId;
  }
}

TEST(AlgConvert, HashesWithoutSignatureRowAndKeyFamily) {
  uint32_t out = 99;
  EXPECT_EQ(Alg_SignToHash(0x15, &out), TESSEL_OK);
  EXPECT_EQ(out, 0x270u);
  EXPECT_EQ(Alg_SignToKey(0x15, &out), TESSEL_ERR_ALG_ID);  // SHA-512 with RSA has no key row
  // The previous call left 0x270 here, so 0 proves that the failure cleared it.
  EXPECT_EQ(out, 0u);
  // The SM2 key family: 0x30 in the upper 16 bits, whatever the lower.
  EXPECT_EQ(Alg_SignToKey(0x300017, &out), TESSEL_OK);
  EXPECT_EQ(out, 0x10u);
  EXPECT_EQ(Alg_SignToKey(0x30ABCD, &out), TESSEL_OK);
  EXPECT_EQ(out, 0x10u);
  // Other upper bits are ignored: the key kind travels there.
  EXPECT_EQ(Alg_SignToKey(0x20017, &out), TESSEL_OK);
  // Only the low half counts: 0x20017 & 0xFFFF is 0x17, whose key is 0x10.
  EXPECT_EQ(out, 0x10u);
  EXPECT_EQ(Alg_SignToKey(0x30, &out), TESSEL_OK);
  EXPECT_EQ(out, 0x10u);
  // The hash table takes the whole identifier.
  EXPECT_EQ(Alg_SignToHash(0x20017, &out), TESSEL_ERR_ALG_ID);
  EXPECT_EQ(out, 0u);
  // The bare 0x30 just gave a key, yet it has no hash: the two lookups do not accept the same
  // identifiers.
  EXPECT_EQ(Alg_SignToHash(0x30, &out), TESSEL_ERR_ALG_ID);
  EXPECT_EQ(Alg_DigestLength(0x12345), -2);  // unknown: no hash
}

struct MakeCase {
  const char *name;
  uint32_t dwPkAlgId;
  uint32_t dwHashAlgId;
  uint32_t rc;
  uint32_t dwSignAlgId;
};

TEST(AlgConvert, MakeSignAlg) {
  // Not a strict inverse of the forward table. Hashes 0x22 and 0x220 with key 0x10 both give 0x12,
  // which converts back to 0x220 alone, and key 0x1040 with 0x21 gives 0x17, whose key is 0x10.
  const MakeCase cases[] = {
      {"RSA raw", 1, 0, TESSEL_OK, 0x1},
      {"RSA MD5", 1, 0x210, TESSEL_OK, 0x5},
      {"RSA SHA-1", 1, 0x220, TESSEL_OK, 0x6},
      {"RSA SHA-256", 1, 0x250, TESSEL_OK, 0x40},
      {"RSA MD5+SHA-1", 1, 0x280, TESSEL_OK, 0x8},
      {"RSA with GB SHA-1 id", 1, 0x22, TESSEL_ERR_ALG_ID, 0},
      {"RSA SM3", 1, 0x21, TESSEL_ERR_ALG_ID, 0},
      {"SM2 raw", 0x10, 0, TESSEL_OK, 0x10},
      {"SM2 SM3", 0x10, 0x21, TESSEL_OK, 0x17},
      {"SM2 GB SHA-1", 0x10, 0x22, TESSEL_OK, 0x12},
      {"SM2 SHA-1", 0x10, 0x220, TESSEL_OK, 0x12},
      {"SM2 GB SHA-256", 0x10, 0x23, TESSEL_OK, 0x13},
      {"SM2 SHA-256", 0x10, 0x250, TESSEL_OK, 0x13},
      {"SM2 MD5", 0x10, 0x210, TESSEL_ERR_ALG_ID, 0},
      {"0x17 as key, SM3", 0x17, 0x21, TESSEL_OK, 0x17},
      {"0x20 as key, SHA-256", 0x20, 0x250, TESSEL_OK, 0x13},
      {"ECC key, SM3", 0x1040, 0x21, TESSEL_OK, 0x17},
      {"ECC key, raw", 0x1040, 0, TESSEL_OK, 0x10},
      {"0x40 key, SHA-256", 0x40, 0x250, TESSEL_OK, 0x40},
      {"0x40 key, SHA-1", 0x40, 0x220, TESSEL_ERR_ALG_ID, 0},
      {"SM9 key, any hash", 0x50, 0x12345, TESSEL_OK, 0x50},
      {"unknown key", 0x2, 0x220, TESSEL_ERR_ALG_ID, 0},
  };
  for (const MakeCase &c : cases) {
    uint32_t out = 99;
    EXPECT_EQ(Alg_MakeSignAlg(c.dwPkAlgId, c.dwHashAlgId, &out), c.rc) << c.name;
    EXPECT_EQ(out, c.dwSignAlgId) << c.name;
  }
}

TEST(AlgConvert, UnknownSignatureAlgorithm) {
  // 0x18 and 0x1041 lie in gaps between known identifiers, so a lookup by range instead of by
  // exact value would fail here.
  for (uint32_t id : {0x0u, 0x3u, 0x18u, 0x1041u, 0xFFFFFFFFu}) {
    uint32_t hash = 99, key = 99;
    EXPECT_EQ(Alg_SignToHash(id, &hash), TESSEL_ERR_ALG_ID) << id;
    EXPECT_EQ(hash, 0u);
    EXPECT_EQ(Alg_SignToKey(id, &key), TESSEL_ERR_ALG_ID) << id;
    EXPECT_EQ(key, 0u);
  }
}

}  // namespace
