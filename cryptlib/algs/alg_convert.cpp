// Algorithm-identifier conversions, one table each.
#include "cryptlib/algs/alg_convert.h"

#include <cstddef>

#include "cryptlib/algs/hash.h"
#include "tessel/tessel_errors.h"

namespace {

struct IdPair {
  uint32_t from;
  uint32_t to;
};

// A target of 0 marks a known scheme that has no hash. An unknown identifier also yields 0, and
// only the return code tells the two apart.
constexpr IdPair kSignToHash[] = {
    {0x1, 0},      {0x2, 0},      {0x10, 0},     {0x1040, 0},
    {0x5, HASH_MD5},
    {0x6, HASH_SHA1},    {0x12, HASH_SHA1},   {0x1042, HASH_SHA1},
    {0x8, HASH_MD5_SHA1},
    {0x13, HASH_SHA256}, {0x40, HASH_SHA256}, {0x1044, HASH_SHA256},
    {0x15, 0x270},       {0x1046, 0x270},
    {0x1045, 0x260},
    {0x17, HASH_SM3},    {0x19, HASH_SM3},    {0x20, HASH_SM3},
};

constexpr uint32_t kPkRsa = 0x1;
constexpr uint32_t kPkSm2 = 0x10;
constexpr uint32_t kPkEcc = 0x1040;

// By the lower 16 bits of the signature algorithm.
constexpr IdPair kSignToKey[] = {
    {0x1, kPkRsa},     {0x2, kPkRsa},     {0x5, kPkRsa},     {0x6, kPkRsa},     {0x8, kPkRsa},
    {0x40, kPkRsa},    {0x10, kPkSm2},    {0x12, kPkSm2},    {0x13, kPkSm2},    {0x17, kPkSm2},
    {0x19, kPkSm2},    {0x20, kPkSm2},    {0x30, kPkSm2},    {0x1040, kPkEcc},  {0x1042, kPkEcc},
    {0x1044, kPkEcc},  {0x1045, kPkEcc},  {0x1046, kPkEcc},
};

// A separate marker is needed because 0 already means "no hash" in the rows below.
constexpr uint32_t kAnyHash = 0xFFFFFFFFu;

struct SignAlgRow {
  uint32_t dwPkAlgId;    // after KeyRow
  uint32_t dwHashAlgId;  // kAnyHash: every hash
  uint32_t dwSignAlgId;
};

// The first column is compared with KeyRow's result, so a row keyed 0x17, 0x20 or 0x1040 would
// never match.
constexpr SignAlgRow kMakeSignAlg[] = {
    {kPkRsa, 0, 0x1},
    {kPkRsa, HASH_MD5, 0x5},
    {kPkRsa, HASH_SHA1, 0x6},
    {kPkRsa, HASH_SHA256, 0x40},
    {kPkRsa, HASH_MD5_SHA1, 0x8},
    {kPkSm2, 0, 0x10},
    {kPkSm2, HASH_SM3, 0x17},
    {kPkSm2, HASH_GB_SHA1, 0x12},
    {kPkSm2, HASH_SHA1, 0x12},
    {kPkSm2, HASH_GB_SHA256, 0x13},
    {kPkSm2, HASH_SHA256, 0x13},
    {0x40, HASH_SHA256, 0x40},
    {0x50, kAnyHash, 0x50},
};

// The SM2 signature identifiers 0x17 and 0x20 and the ECC key algorithm,
// passed as key algorithms, share the rows of the SM2 key.
uint32_t KeyRow(uint32_t dwPkAlgId) {
  // For example, key 0x1040 with HASH_SM3 is looked up as 0x10 and gives signature algorithm 0x17.
  return dwPkAlgId == 0x17 || dwPkAlgId == 0x20 || dwPkAlgId == kPkEcc ? kPkSm2 : dwPkAlgId;
}

struct LengthRow {
  uint32_t dwHashAlgId;
  int cbDigest;
};

// The last row turns "no hash" into -2. A hash missing here ends as -1: signature 0x1046 maps to
// 0x270, which has no row.
constexpr LengthRow kDigestLengths[] = {
    {HASH_MD5, 16}, {HASH_SHA1, 20}, {HASH_SM3, 32}, {HASH_SHA256, 32}, {HASH_MD5_SHA1, 36}, {0, -2},
};

// pTo may be null when the caller only wants to know whether the identifier is listed.
template <size_t N>
uint32_t Lookup(const IdPair (&table)[N], uint32_t from, uint32_t *pTo) {
  for (const IdPair &row : table) {
    if (row.from != from) continue;
    if (pTo != nullptr) *pTo = row.to;
    return TESSEL_OK;
  }
  if (pTo != nullptr) *pTo = 0;
  return TESSEL_ERR_ALG_ID;
}

}  // namespace

uint32_t Alg_SignToHash(uint32_t dwSignAlgId, uint32_t *pdwHashAlgId) {
  return Lookup(kSignToHash, dwSignAlgId, pdwHashAlgId);
}

uint32_t Alg_SignToKey(uint32_t dwSignAlgId, uint32_t *pdwPkAlgId) {
  // An upper half of 0x30 settles the key type whatever the lower half holds: 0x00300001 is SM2,
  // although 0x1 alone is RSA. Any other upper half is dropped, so 0x80000040 is looked up as 0x40
  // and gives RSA. Alg_SignToHash, in contrast, compares all 32 bits.
  if ((dwSignAlgId >> 16) == 0x30) {
    if (pdwPkAlgId != nullptr) *pdwPkAlgId = kPkSm2;
    return TESSEL_OK;
  }
  return Lookup(kSignToKey, dwSignAlgId & 0xFFFF, pdwPkAlgId);
}

// A key and hash that are each known can still fail as a pair: the SM2 key with HASH_MD5 has no
// row. Key 0x50 accepts every hash value.
uint32_t Alg_MakeSignAlg(uint32_t dwPkAlgId, uint32_t dwHashAlgId, uint32_t *pdwSignAlgId) {
  uint32_t dwKey = KeyRow(dwPkAlgId);
  for (const SignAlgRow &row : kMakeSignAlg) {
    if (row.dwPkAlgId != dwKey || (row.dwHashAlgId != kAnyHash && row.dwHashAlgId != dwHashAlgId)) continue;
    if (pdwSignAlgId != nullptr) *pdwSignAlgId = row.dwSignAlgId;
    return TESSEL_OK;
  }
  if (pdwSignAlgId != nullptr) *pdwSignAlgId = 0;
  return TESSEL_ERR_ALG_ID;
}

// Goes through the hash: 0x17 maps to HASH_SM3 and gives 32, while 0x1 maps to 0 and gives -2.
// Callers must test for negative results before using the value as a size.
int Alg_DigestLength(uint32_t dwSignAlgId) {
  // An unknown signature algorithm maps to hash 0 and so reads as a scheme
  // without hash.
  uint32_t dwHashAlgId = 0;
  (void)Alg_SignToHash(dwSignAlgId, &dwHashAlgId);
  for (const LengthRow &row : kDigestLengths)
    if (row.dwHashAlgId == dwHashAlgId) return row.cbDigest;
  return -1;
}
