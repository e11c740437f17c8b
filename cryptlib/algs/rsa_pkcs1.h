// RSA public-key operations: the raw operation, PKCS#1 v1.5 encryption and
// signature verification. A key is its modulus, big-endian, with the public
// exponent 65537. Moduli longer than 256 bytes are refused with 0x3C.
#ifndef TESSEL_CRYPTLIB_ALGS_RSA_PKCS1_H
#define TESSEL_CRYPTLIB_ALGS_RSA_PKCS1_H

#include <cstdint>

constexpr uint32_t RSA_MAX_MODULUS_BYTES = 256;

// RSA_PublicOp writes in^e mod n to pbOut as exactly cbModulus bytes and
// sets *pcbIn (the input length on entry) to cbModulus. A null exponent is
// 65537. 0x3C for an input or a modulus that is too long, 0x21 for a zero
// modulus or a failed exponentiation, 2 when the operands cannot be had,
// 0x0B for null pointers.
[[nodiscard]] uint32_t RSA_PublicOp(const uint8_t *pbIn, uint8_t *pbOut, uint32_t *pcbIn, const uint8_t *pbModulus,
                                    uint32_t cbModulus, const uint8_t *pbExponent, uint32_t cbExponent);
// RSA_PublicEncrypt encrypts the data in a PKCS#1 block of type 2, output
// of cbModulus bytes under the output convention (CheckBufferLength).
[[nodiscard]] uint32_t RSA_PublicEncrypt(const uint8_t *pbModulus, uint32_t cbModulus, const uint8_t *pbData,
                                         uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);
// RSA_VerifyPKCS1 checks an RSA signature over the data (or over their
// digest, given instead of the data) with the signature algorithm
// dwSignAlgId; 0 when it is valid. 0x28 for an undecodable or mis-sized
// block, a block other than type 1, or a DigestInfo whose hash is not the
// one dwSignAlgId names (with dwSignAlgId 0 the DigestInfo's hash is used);
// 0x27 for a digest or data mismatch, 0x39 for an unknown algorithm, and
// the errors of RSA_PublicOp and Hash_Compute.
[[nodiscard]] uint32_t RSA_VerifyPKCS1(const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                       const uint8_t *pbSignature, uint32_t cbSignature, const uint8_t *pbModulus,
                                       uint32_t cbModulus);
// RSA_CheckSignatureBlock is RSA_VerifyPKCS1 after the public operation:
// it checks the recovered block pbBlock against the data.
[[nodiscard]] uint32_t RSA_CheckSignatureBlock(const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                               const uint8_t *pbBlock, uint32_t cbBlock);

#endif
