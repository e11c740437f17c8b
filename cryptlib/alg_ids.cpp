// Algorithm identifiers.
#include "cryptlib/alg_ids.h"

#include <cstring>

#include "tessel/tessel_errors.h"

namespace {

// Rows 1 to 46 are the main block; rows 47 to 59 repeat national algorithms
// under the older arc 1.2.156.197 so that such OIDs in received data are
// still recognised. Look-ups take the first matching row.
constexpr AlgEntry kAlgTable[] = {
    {0x10u, "1.2.156.10197.1.301", "SM2"},  // main block
    {0x21u, "1.2.156.10197.1.401", "SM3"},
    {0x17u, "1.2.156.10197.1.501", "SM2+SM3"},
    {0x401u, "1.2.156.10197.1.104", "SM4"},
    {0x402u, "1.2.156.10197.1.104.2", "SM4_CBC"},
    {0x101u, "1.2.156.10197.1.102", "SM1"},
    {0x102u, "1.2.156.10197.1.102.2", "SM1_CBC"},
    {0x0u, "1.2.840.113549.3.0", "NONE"},
    {0x210u, "1.2.840.113549.2.5", "MD5"},
    {0x220u, "1.3.14.3.2.26", "SHA1"},
    {0x1u, "1.2.840.113549.1.1.1", "RSA"},
    {0x5u, "1.2.840.113549.1.1.4", "MD5withRSA"},
    {0x6u, "1.2.840.113549.1.1.5", "SHA1withRSA"},
    {0x40u, "1.2.840.113549.1.1.11", "SHA256withRSA"},
    {0x111u, "1.2.840.113549.3.4", "RC4"},
    {0x133u, "1.2.840.113549.3.7", "DES3_CBC"},
    {0x342u, "1.3.6.1.4.1.188.7.1.1.2", "IDEA_CBC"},
    {0x80001061u, "1.2.840.113549.3.33", "SSF33"},
    {0x1040u, "1.2.840.10045.2.1", "ECC"},
    {0x250u, "2.16.840.1.101.3.4.2.1", "SHA256"},
    {0x270u, "2.16.840.1.101.3.4.2.3", "SHA512"},
    {0x1042u, "1.2.840.10045.4.1", "ECSHA1"},
    {0x1044u, "1.2.840.10045.4.3.2", "ECSHA256"},
    {0x1046u, "1.2.840.10045.4.3.4", "ECSHA512"},
    {0x201u, "1.2.156.10197.1.103", "GBSSF33"},
    {0x202u, "1.2.156.10197.1.103.2", "GBSSF33_CBC"},
    {0x101u, "1.2.156.10197.1.102", "GBSM1"},
    {0x102u, "1.2.156.10197.1.102.2", "GBSM1_CBC"},
    {0x21u, "1.2.156.10197.1.401", "GBSM3"},
    {0x401u, "1.2.156.10197.1.104", "GBSMS4"},
    {0x402u, "1.2.156.10197.1.104.2", "GBSMS4_CBC"},
    {0x22u, "1.2.156.10197.1.410", "GBSHA1"},
    {0x23u, "1.2.156.10197.1.411", "GBSHA256"},
    {0x10u, "1.2.156.10197.1.301", "GBSM2"},
    {0x10u, "1.2.156.10197.1.301", "GBECC"},
    {0x17u, "1.2.156.10197.1.501", "GBECSM3"},
    {0x19u, "1.2.156.10197.1.501", "SM2RAW"},
    {0x20u, "1.2.156.10197.1.301.1", "SM2Bank"},
    {0x12u, "1.2.156.10197.1.502", "GBECSHA1"},
    {0x13u, "1.2.156.10197.1.503", "GBECSHA256"},
    {0x18u, "1.2.156.10197.1.301.2", "GBSM2-2"},
    {0x1Au, "1.2.156.10197.1.301.3", "GBSM2-3"},
    {0x51u, "1.2.156.10197.1.302.1", "GBSM9-1"},
    {0x50u, "1.2.156.10197.1.302", "GBSM9"},
    {0x80000401u, "2.16.840.1.101.3.4.1.1", "AES_ECB"},
    {0x80000402u, "2.16.840.1.101.3.4.1.2", "AES_CBC"},
    {0x201u, "1.2.156.197.1.103", "GBSSF33"},  // legacy block
    {0x202u, "1.2.156.197.1.103.2", "GBSSF33_CBC"},
    {0x101u, "1.2.156.197.1.102", "GBSM1"},
    {0x102u, "1.2.156.197.1.102.2", "GBSM1_CBC"},
    {0x21u, "1.2.156.197.1.401", "GBSM3"},
    {0x401u, "1.2.156.197.1.104", "GBSMS4"},
    {0x402u, "1.2.156.197.1.104.2", "GBSMS4_CBC"},
    {0x22u, "1.2.156.197.1.410", "GBSHA1"},
    {0x23u, "1.2.156.197.1.411", "GBSHA256"},
    {0x10u, "1.2.156.197.1.301", "GBECC"},
    {0x17u, "1.2.156.197.1.501", "GBECSM3"},
    {0x12u, "1.2.156.197.1.502", "GBECSHA1"},
    {0x13u, "1.2.156.197.1.503", "GBECSHA256"},
};
constexpr uint32_t kRows = sizeof kAlgTable / sizeof kAlgTable[0];
// Splits the table by position: indexes 0 to 45 are the main block, the 13 rows after them the
// legacy block. A row added to the main block must raise this number too, otherwise the last main
// row, AES_CBC, drops out of the look-ups by identifier.
constexpr uint32_t kMainRows = 46;
// Catches a change in the total only; it cannot tell whether kMainRows still marks the right
// boundary.
static_assert(kRows == 59, "algorithm table has 59 rows");

}  // namespace

// Compares the whole OID text, so a prefix does not match. Where rows share an OID the earlier one
// decides: "1.2.156.10197.1.501" gives 0x17, never the 0x19 of the later row, so 0x19 turned into
// an OID and back becomes 0x17.
uint32_t Alg_OidToId(const char *szOid, uint32_t *pdwAlgId) {
  // Cleared first so that a null or unknown OID leaves 0. Zero is also a valid answer, the
  // identifier of the row NONE, so callers must judge success by the return code.
  if (pdwAlgId != nullptr) *pdwAlgId = 0;
  if (szOid != nullptr) {
    // The main block comes first in the table, so one ordered scan searches
    // it before the legacy block.
    for (const AlgEntry &e : kAlgTable) {
      if (strcmp(e.pszOid, szOid) != 0) continue;
      if (pdwAlgId != nullptr) *pdwAlgId = e.dwAlgId;
      return TESSEL_OK;
    }
  }
  return TESSEL_ERR_ALG_OID;
}

// Stopping at the main block keeps the older arc out of anything written: 0x21 gives
// "1.2.156.10197.1.401". No identifier is lost by this, since each one in the legacy block also
// has a main row.
const char *Alg_IdToOid(uint32_t dwAlgId) {
  for (uint32_t i = 0; i < kMainRows; ++i)
    if (kAlgTable[i].dwAlgId == dwAlgId) return kAlgTable[i].pszOid;
  return nullptr;
}

// Row order picks the display name among duplicates: 0x401 reads "SM4", not "GBSMS4", and 0x10
// reads "SM2". Reordering rows would change the texts.
const char *Alg_IdToName(uint32_t dwAlgId) {
  for (uint32_t i = 0; i < kMainRows; ++i)
    if (kAlgTable[i].dwAlgId == dwAlgId) return kAlgTable[i].pszName;
  return nullptr;
}

// The count covers both blocks, so a listing shows repeated identifiers and OIDs. The rows are
// static and belong to this file.
const AlgEntry *Alg_Table(uint32_t *pcEntries) {
  if (pcEntries != nullptr) *pcEntries = kRows;
  return kAlgTable;
}
