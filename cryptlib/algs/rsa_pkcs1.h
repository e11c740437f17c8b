// RSA public-key operations: the raw operation, PKCS#1 v1.5 encryption and
// signature verification. A key is its modulus, big-endian, with the public
// exponent 65537. Moduli longer than 256 bytes are refused with
// TESSEL_ERR_ARGUMENT.
#ifndef TESSEL_CRYPTLIB_ALGS_RSA_PKCS1_H
#define TESSEL_CRYPTLIB_ALGS_RSA_PKCS1_H

#include <cstdint>

constexpr uint32_t RSA_MAX_MODULUS_BYTES = 256;

// RSA_PublicOp writes in^e mod n to pbOut as exactly cbModulus bytes and
// sets *pcbIn (the input length on entry) to cbModulus. A null exponent is
// 65537. TESSEL_ERR_ARGUMENT for an input or a modulus that is too long,
// TESSEL_ERR_CSP_INTERNAL for a zero modulus or a failed exponentiation,
// TESSEL_ERR_MEMORY when the operands cannot be had, TESSEL_ERR_PARAMETER
// for null pointers.
[[nodiscard]] uint32_t RSA_PublicOp(const uint8_t *pbIn, uint8_t *pbOut, uint32_t *pcbIn, const uint8_t *pbModulus,
                                    uint32_t cbModulus, const uint8_t *pbExponent, uint32_t cbExponent);
// RSA_PublicEncrypt encrypts the data in a PKCS#1 block of type 2, output
// of cbModulus bytes under the output convention (CheckBufferLength).
[[nodiscard]] uint32_t RSA_PublicEncrypt(const uint8_t *pbModulus, uint32_t cbModulus, const uint8_t *pbData,
                                         uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);
// RSA_VerifyPKCS1 checks an RSA signature over the data (or over their
// digest, given instead of the data) with the signature algorithm
// dwSignAlgId; TESSEL_OK when it is valid. TESSEL_ERR_SIGNATURE for an
// undecodable or mis-sized block, a block other than type 1, or a DigestInfo
// whose hash is not the one dwSignAlgId names (with dwSignAlgId 0 the
// DigestInfo's hash is used); TESSEL_ERR_VERIFY for a digest or data
// mismatch, TESSEL_ERR_ALG_ID for an unknown algorithm, and the errors of
// RSA_PublicOp and Hash_Compute.
[[nodiscard]] uint32_t RSA_VerifyPKCS1(const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                       const uint8_t *pbSignature, uint32_t cbSignature, const uint8_t *pbModulus,
                                       uint32_t cbModulus);
// RSA_CheckSignatureBlock is RSA_VerifyPKCS1 after the public operation:
// it checks the recovered block pbBlock against the data.
[[nodiscard]] uint32_t RSA_CheckSignatureBlock(const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                               const uint8_t *pbBlock, uint32_t cbBlock);

#endif
