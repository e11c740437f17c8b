// The software digest dispatcher shared by every signing and verification
// path.
#ifndef TESSEL_CRYPTLIB_ALGS_HASH_H
#define TESSEL_CRYPTLIB_ALGS_HASH_H

#include <cstdint>

// Hash identifiers understood by Hash_Compute.
constexpr uint32_t HASH_MD5 = 0x210;
constexpr uint32_t HASH_SHA1 = 0x220;
constexpr uint32_t HASH_GB_SHA1 = 0x22;
constexpr uint32_t HASH_SHA256 = 0x250;
constexpr uint32_t HASH_GB_SHA256 = 0x23;
constexpr uint32_t HASH_SM3 = 0x21;
constexpr uint32_t HASH_MD5_SHA1 = 0x280;  // MD5 digest followed by SHA-1 digest
constexpr uint32_t HASH_SM2_Z = 0x26;      // SM3 over the signer-identity prefix

// Hash_Compute digests cbData bytes with the algorithm dwHashAlgId and
// hands the digest out under the output convention (CheckAndCopyData). For
// HASH_SM2_Z the data are an SM2 public key X ‖ Y (64 bytes, else
// TESSEL_ERR_PARAMETER) and
// the result is its signer-identity value Z with the default identity.
// TESSEL_ERR_ALG_ID for an unknown identifier, TESSEL_ERR_PARAMETER for null
// data with a nonzero length, TESSEL_ERR_CSP_INTERNAL when the digest engine
// fails.
[[nodiscard]] uint32_t Hash_Compute(const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbOut,
                                    uint32_t *pcbOut);

#endif
