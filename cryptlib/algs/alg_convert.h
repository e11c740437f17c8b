// Conversions between signature, hash and public-key algorithm identifiers,
// and digest lengths by signature algorithm.
#ifndef TESSEL_CRYPTLIB_ALGS_ALG_CONVERT_H
#define TESSEL_CRYPTLIB_ALGS_ALG_CONVERT_H

#include <cstdint>

// Alg_SignToHash gives the hash of a signature algorithm (0 for schemes that
// sign the data as they are). TESSEL_OK, or TESSEL_ERR_ALG_ID with
// *pdwHashAlgId set to 0.
[[nodiscard]] uint32_t Alg_SignToHash(uint32_t dwSignAlgId, uint32_t *pdwHashAlgId);
// Alg_SignToKey gives the public-key algorithm of a signature algorithm:
// 1 (RSA), 0x10 (SM2) or 0x1040 (ECC). TESSEL_OK, or
// TESSEL_ERR_ALG_ID with *pdwPkAlgId set to 0.
[[nodiscard]] uint32_t Alg_SignToKey(uint32_t dwSignAlgId, uint32_t *pdwPkAlgId);
// Alg_MakeSignAlg gives the signature algorithm of a key and hash
// algorithm. TESSEL_OK, or TESSEL_ERR_ALG_ID with *pdwSignAlgId set to 0.
[[nodiscard]] uint32_t Alg_MakeSignAlg(uint32_t dwPkAlgId, uint32_t dwHashAlgId, uint32_t *pdwSignAlgId);
// Alg_DigestLength gives the digest length of a signature algorithm's hash,
// -2 for a scheme without hash, -1 for a hash without listed length.
int Alg_DigestLength(uint32_t dwSignAlgId);

#endif
