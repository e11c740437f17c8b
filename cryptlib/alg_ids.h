// Algorithm identifiers: the table that joins 32-bit identifiers, object
// identifiers and display names.
#ifndef TESSEL_CRYPTLIB_ALG_IDS_H
#define TESSEL_CRYPTLIB_ALG_IDS_H

#include <cstdint>

struct AlgEntry {
  uint32_t dwAlgId;
  const char *pszOid;
  const char *pszName;
};

// Alg_OidToId finds the identifier of an OID (main block first, then the
// legacy block). TESSEL_OK, or TESSEL_ERR_ALG_OID with *pdwAlgId set to 0
// when the OID is unknown.
[[nodiscard]] uint32_t Alg_OidToId(const char *szOid, uint32_t *pdwAlgId);
// Alg_IdToOid returns the OID of the first main-block row with the
// identifier, or null. The text is constant; never free it.
const char *Alg_IdToOid(uint32_t dwAlgId);
// Alg_IdToName returns the name of the first main-block row, or null.
const char *Alg_IdToName(uint32_t dwAlgId);

// The whole table, for listings: *pcEntries receives the row count.
const AlgEntry *Alg_Table(uint32_t *pcEntries);

#endif
