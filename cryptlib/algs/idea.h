// IDEA, the 64-bit block cipher with a 128-bit key (Lai and Massey), in ECB
// and CBC mode. The system's OpenSSL is built without it.
#ifndef TESSEL_CRYPTLIB_ALGS_IDEA_H
#define TESSEL_CRYPTLIB_ALGS_IDEA_H

#include <cstddef>
#include <cstdint>

constexpr size_t IDEA_BLOCK_SIZE = 8;
constexpr size_t IDEA_KEY_SIZE = 16;
constexpr size_t IDEA_SUBKEYS = 52;

// The 52 16-bit subkeys of one direction (six per round for eight rounds,
// four for the output transformation). Holds key material: wipe it after use.
struct IdeaSchedule {
  uint16_t k[IDEA_SUBKEYS];
};

// IDEA_SetEncryptKey expands a 16-byte key into the encryption subkeys.
void IDEA_SetEncryptKey(IdeaSchedule *pEnc, const uint8_t *pbKey);
// IDEA_SetDecryptKey derives the decryption subkeys from the encryption
// subkeys (multiplicative and additive inverses in reverse order).
void IDEA_SetDecryptKey(IdeaSchedule *pDec, const IdeaSchedule *pEnc);
// IDEA_Block runs one 8-byte block through the cipher with the given
// subkeys: encryption with an encryption schedule, decryption with a
// decryption schedule. pbIn and pbOut may be the same buffer.
void IDEA_Block(const IdeaSchedule *pKs, const uint8_t *pbIn, uint8_t *pbOut);
// IDEA_EcbCrypt processes cbLen bytes (a multiple of 8) block by block.
void IDEA_EcbCrypt(const IdeaSchedule *pKs, const uint8_t *pbIn, uint8_t *pbOut, size_t cbLen);
// IDEA_CbcEncrypt encrypts cbLen bytes (a multiple of 8) in CBC mode from
// the chaining value pbIV, which becomes the last ciphertext block.
void IDEA_CbcEncrypt(const IdeaSchedule *pEnc, uint8_t *pbIV, const uint8_t *pbIn, uint8_t *pbOut, size_t cbLen);
// IDEA_CbcDecrypt decrypts in CBC mode with a decryption schedule; pbIV
// becomes the last ciphertext block. In-place operation is allowed.
void IDEA_CbcDecrypt(const IdeaSchedule *pDec, uint8_t *pbIV, const uint8_t *pbIn, uint8_t *pbOut, size_t cbLen);

#endif
