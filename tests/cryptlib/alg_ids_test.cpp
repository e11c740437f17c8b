// Algorithm identifiers, OIDs and names.
#include "cryptlib/alg_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(AlgIds, OidToId) {
  struct Case {
    const char *oid;
    uint32_t rc, id;
  };
  // The whole string must match: a trailing space or one extra digit after a known OID gives 0x3A.
  // Two OIDs may lead to one identifier, as the legacy arc does for 0x21.
  const Case cases[] = {
      {"1.2.156.10197.1.301", 0, 0x10},   {"1.2.156.10197.1.501", 0, 0x17},  // never 0x19
      {"1.2.156.197.1.401", 0, 0x21},     {"1.2.156.197.1.503", 0, 0x13},    // legacy arc
      {"1.2.840.113549.1.1.11", 0, 0x40}, {"1.2.840.113549.3.0", 0, 0x0},
      {"2.16.840.1.101.3.4.1.2", 0, 0x80000402},
      {"1.2.156.10197.1.301 ", 0x3A, 0},  {"", 0x3A, 0},
      {"1.2.156.10197.1.3011", 0x3A, 0},
  };
  for (const Case &c : cases) {
    // The nonzero start value proves that a failed lookup writes 0 to the output.
    uint32_t id = 0xDEAD;
    EXPECT_EQ(Alg_OidToId(c.oid, &id), c.rc) << c.oid;
    EXPECT_EQ(id, c.id) << c.oid;
  }
  uint32_t id = 7;
  EXPECT_EQ(Alg_OidToId(nullptr, &id), 0x3Au);
  EXPECT_EQ(id, 0u);
}

// The way back is not always the inverse: 0x19 gives the OID ending in 501, but that OID reads
// back as 0x17.
TEST(AlgIds, IdToOidAndNameUseFirstMainRow) {
  struct Case {
    uint32_t id;
    const char *oid, *name;
  };
  const Case cases[] = {
      {0x21, "1.2.156.10197.1.401", "SM3"},   {0x10, "1.2.156.10197.1.301", "SM2"},
      {0x0, "1.2.840.113549.3.0", "NONE"},    {0x101, "1.2.156.10197.1.102", "SM1"},
      {0x19, "1.2.156.10197.1.501", "SM2RAW"}, {0x22, "1.2.156.10197.1.410", "GBSHA1"},
      {0x1046, "1.2.840.10045.4.3.4", "ECSHA512"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(Alg_IdToOid(c.id), c.oid);
    EXPECT_STREQ(Alg_IdToName(c.id), c.name);
  }
  for (uint32_t unknown : {0x26u, 0x280u, 0x2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Alg_IdToOid(unknown), nullptr);
    EXPECT_EQ(Alg_IdToName(unknown), nullptr);
  }
}

TEST(AlgIds, EveryIdentifierIsWrittenUnderTheCurrentArc) {
  uint32_t n = 0;
  const AlgEntry *t = Alg_Table(&n);
  // The row count is pinned, so adding or removing a table row means changing this number too.
  ASSERT_EQ(n, 59u);
  for (uint32_t i = 0; i < n; ++i) {
    const char *oid = Alg_IdToOid(t[i].dwAlgId);
    ASSERT_NE(oid, nullptr);
    EXPECT_EQ(std::string(oid).find("1.2.156.197."), std::string::npos) << t[i].pszName;
    // Only success is checked. The identifier read back may differ from the row's own, because
    // rows can share an OID.
    uint32_t back = 0;
    EXPECT_EQ(Alg_OidToId(t[i].pszOid, &back), 0u);
  }
}

}  // namespace
