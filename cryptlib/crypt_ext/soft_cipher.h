// The symmetric ciphers that run inside the library: RC4, SM4, three-key
// triple DES and IDEA, with PKCS#5 padding for the block ciphers. Every
// other algorithm is left to the backend that holds the key.
#ifndef TESSEL_CRYPTLIB_CRYPT_EXT_SOFT_CIPHER_H
#define TESSEL_CRYPTLIB_CRYPT_EXT_SOFT_CIPHER_H

#include <cstddef>
#include <cstdint>

#include "cryptlib/crypt_ext/crypt_key.h"

// Algorithm identifiers of the software ciphers.
constexpr uint32_t ALG_RC4 = 0x111;
constexpr uint32_t ALG_SM4_ECB = 0x401;
constexpr uint32_t ALG_SM4_CBC = 0x402;
constexpr uint32_t ALG_DES3_ECB = 0x132;
constexpr uint32_t ALG_DES3_CBC = 0x133;
constexpr uint32_t ALG_IDEA_ECB = 0x341;
constexpr uint32_t ALG_IDEA_CBC = 0x342;

struct SoftAlgEntry {
  uint32_t dwAlgId;
  uint32_t dwFlag;
};
constexpr size_t SOFT_ALG_COUNT = 7;
// The algorithms run in software, in look-up order.
extern const SoftAlgEntry soft_alg_table[SOFT_ALG_COUNT];

// IsSoftAlgId compares the low 16 bits of dwAlgId with each row of
// soft_alg_table in order and returns the first matching row's flag, or 0.
uint32_t IsSoftAlgId(uint32_t dwAlgId);
// SoftKey_SetParams sets dwAlgId, dwKeyLen, dwBlockLen and dwIVLen of a key
// record for an algorithm (any algorithm gets values). TESSEL_OK, or
// TESSEL_ERR_COMMAND_PARAMETER for a null record.
uint32_t SoftKey_SetParams(uint32_t dwAlgId, KEY *pKey);
// Crypt_GetIVLen returns the initial-vector length of an algorithm: 16 for
// 0x402, 0x102, 0x202, 8 for 0x133 and 0x342, else 0.
uint32_t Crypt_GetIVLen(uint32_t dwAlgId);

// soft_Encrypt encrypts cbData bytes with the key pbKey/cbKey under the
// exact identifier dwAlgId. RC4 uses all cbKey bytes (1 to 256); the block
// ciphers use the first 16 (SM4, IDEA) or 24 (triple DES) and pad to a whole
// number of blocks (at least one padding byte), CBC from an all-zero
// vector. The output follows CheckAndCopyData, its length checked before
// any work; pbOut may overlap pbData in any way. TESSEL_ERR_ALG_ID for an
// identifier that is not one of the seven, TESSEL_ERR_INPUT_LENGTH for a
// missing or short key or a padded length past 32 bits,
// TESSEL_ERR_BUFFER_TOO_SMALL for a short buffer, TESSEL_ERR_CALL_FAILED
// when OpenSSL fails (the output is then wiped).
[[nodiscard]] uint32_t soft_Encrypt(const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId, uint8_t *pbOut,
                                    uint32_t *pcbOut, const uint8_t *pbKey, uint32_t cbKey);

// Steps of soft_Decrypt.
constexpr int SOFT_STEP_PREPARE = 0;    // start a decryption
constexpr int SOFT_STEP_CONTINUE = 1;   // decrypt a piece, holding back the tail
constexpr int SOFT_STEP_FINISH = -1;    // decrypt the rest, remove the padding, end

// soft_Decrypt runs one step of a decryption with the software key pKey
// (its dwAlgId, dwKeyLen, bKey, and for CBC the chaining value bIV):
//  - prepare: clears the held-back bytes; RC4 and SM4 key a cipher state
//    into pSchedule (TESSEL_ERR_MEMORY when memory runs out), the others
//    prepare nothing.
//  - continue: decrypts the whole blocks of the held-back bytes followed by
//    pbData, except the last block (or partial block), which is held back
//    in bPending for the padding check; bIV follows the ciphertext. The
//    output (the released plain text) follows CheckBufferLength; a size
//    query or a short buffer leaves the state as it was. RC4 decrypts
//    pbData whole.
//  - finish: the held-back bytes followed by pbData must be a whole,
//    non-zero number of blocks (else TESSEL_ERR_DATA_LENGTH); they are
//    decrypted, the padding is checked (else TESSEL_ERR_DATA_FORMAT) and
//    removed, and the plain text goes out through
//    CheckAndCopyData. The step ends the decryption whatever its result:
//    the prepared state is wiped and freed, nothing stays held back.
// TESSEL_ERR_COMMAND_PARAMETER for a null record, TESSEL_ERR_ALG_ID for an
// algorithm not run in software, TESSEL_ERR_INPUT_LENGTH for a key length
// that does not fit the algorithm, TESSEL_ERR_PARAMETER for another step or
// for a record holding back more than a block, TESSEL_ERR_CALL_FAILED when
// OpenSSL fails. pbOut
// may be pbData; a null pbData is empty input.
[[nodiscard]] uint32_t soft_Decrypt(KEY *pKey, const uint8_t *pbData, uint32_t cbData, int step, uint8_t *pbOut,
                                    uint32_t *pcbOut);

// SoftKey_ReleaseSchedule wipes and frees a prepared cipher state of a key
// record and sets pSchedule to null; a record without one is left alone.
void SoftKey_ReleaseSchedule(KEY *pKey);
// SoftKey_Free releases the prepared state, wipes the whole record (key
// bytes included) and frees it; *ppKey becomes null. A backend handle in
// hKey must have been closed before. Null and *ppKey null are ignored.
void SoftKey_Free(KEY **ppKey);

// SoftCipher_Crypt runs cbLen bytes through the cipher of dwAlgId without
// padding: a whole number of blocks (any length for RC4), ECB, or CBC from
// the chaining value pbIV, which becomes the last ciphertext block. Key
// rules as for soft_Encrypt. pbIn may be pbOut. TESSEL_OK, TESSEL_ERR_ALG_ID,
// TESSEL_ERR_INPUT_LENGTH, TESSEL_ERR_DATA_LENGTH for a length that is not
// whole blocks, TESSEL_ERR_PARAMETER for a CBC call without pbIV,
// TESSEL_ERR_CALL_FAILED.
[[nodiscard]] uint32_t SoftCipher_Crypt(uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey, uint8_t *pbIV,
                                        const uint8_t *pbIn, uint8_t *pbOut, uint32_t cbLen, bool bEncrypt);

#endif
