// PKCS#1 v1.5 blocks and the DigestInfo that an RSA signature carries.
#ifndef TESSEL_CRYPTLIB_ALGS_PKCS1_H
#define TESSEL_CRYPTLIB_ALGS_PKCS1_H

#include <cstdint>

// PKCS1_EncodeBlock builds the cbModulus-byte block 00 ‖ BT ‖ PS ‖ 00 ‖ data
// under the output convention (CheckBufferLength). PS is zeros for block
// type 0, 0xFF for 1, random nonzero bytes for 2. TESSEL_ERR_PKCS1_BLOCK_TYPE
// for a block type above 2, TESSEL_ERR_PKCS1_LENGTH for data that do not
// fit, TESSEL_ERR_CSP_INTERNAL when no random bytes can be had.
[[nodiscard]] uint32_t PKCS1_EncodeBlock(const uint8_t *pbData, uint32_t cbData, uint32_t dwBlockType,
                                         uint32_t cbModulus, uint8_t *pbOut, uint32_t *pcbOut);
// PKCS1_DecodeEncryptionBlock extracts the data of a block of type 0, 1 or
// 2 under the output convention and stores the block type when asked for.
// TESSEL_ERR_DATA_FORMAT for a malformed block or one whose data are
// shorter than 16 bytes.
[[nodiscard]] uint32_t PKCS1_DecodeEncryptionBlock(const uint8_t *pbBlock, uint32_t cbBlock, uint32_t *pdwBlockType,
                                                   uint8_t *pbOut, uint32_t *pcbOut);
// PKCS1_EncodeDigestInfo encodes DigestInfo { { OID of dwHashAlgId, NULL },
// digest } under the output convention. TESSEL_ERR_ALG_ID for a hash
// without OID.
[[nodiscard]] uint32_t PKCS1_EncodeDigestInfo(const uint8_t *pbHash, uint32_t cbHash, uint32_t dwHashAlgId,
                                              uint8_t *pbOut, uint32_t *pcbOut);
// PKCS1_DecodeDigestInfo decodes a DigestInfo that fills its input exactly,
// copies the digest out under the output convention and gives the hash
// identifier of its OID when asked for (TESSEL_ERR_ALG_OID for an unknown
// or missing OID). Decoder errors are returned; trailing bytes give
// TESSEL_ERR_DATA_FORMAT.
[[nodiscard]] uint32_t PKCS1_DecodeDigestInfo(const uint8_t *pbDigestInfo, uint32_t cbDigestInfo,
                                              uint32_t *pdwHashAlgId, uint8_t *pbHash, uint32_t *pcbHash);

#endif
