// The SM4 block cipher of GB/T 32907: key schedule, single blocks, ECB and
// CBC over many blocks. The S-box is computed, never looked up: through the
// processor's GFNI or AES instructions on many blocks at once where they
// exist, else through constant-time arithmetic in GF(2^8). No key-dependent
// branch or memory index occurs anywhere, the key schedule included. The
// version is chosen at every call from Cpu_Features().
#ifndef TESSEL_PRIMITIVES_SM4_H
#define TESSEL_PRIMITIVES_SM4_H

#include <cstddef>
#include <cstdint>

constexpr size_t SM4_BLOCK_BYTES = 16;
constexpr size_t SM4_KEY_BYTES = 16;
constexpr size_t SM4_ROUNDS = 32;

// The 32 round keys in the order one direction uses them.
struct Sm4Key {
    uint32_t rk[SM4_ROUNDS];
};

// Sm4_SetKey expands a 16-byte key into round keys for encryption
// (bEncrypt) or decryption.
void Sm4_SetKey(const uint8_t key[SM4_KEY_BYTES], bool bEncrypt, Sm4Key* pKey);

// Sm4_Wipe clears round keys that are no longer needed.
void Sm4_Wipe(Sm4Key* pKey);

// Sm4_Block runs one block through the key's direction; in may be out.
void Sm4_Block(const Sm4Key* pKey, const uint8_t in[SM4_BLOCK_BYTES], uint8_t out[SM4_BLOCK_BYTES]);

// Sm4_Ecb runs the cbLen / 16 whole blocks of in through the key's
// direction into out (a partial last block is left alone). in may be out;
// other overlaps are not allowed.
void Sm4_Ecb(const Sm4Key* pKey, const uint8_t* in, uint8_t* out, size_t cbLen);

// Sm4_CbcEncrypt encrypts the cbLen / 16 whole blocks of in in CBC mode
// with an encryption key, chaining from iv; iv becomes the last ciphertext
// block, so that a long stream can be encrypted in pieces. in may be out.
void Sm4_CbcEncrypt(const Sm4Key* pKey, uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in, uint8_t* out,
                    size_t cbLen);

// Sm4_CbcDecrypt decrypts the cbLen / 16 whole blocks of in in CBC mode
// with a decryption key, chaining from iv; iv becomes the last ciphertext
// block of this piece. in may be out.
void Sm4_CbcDecrypt(const Sm4Key* pKey, uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in, uint8_t* out,
                    size_t cbLen);

// Sm4_PathName names the version the next call runs under the features in
// use: "gfni-avx512", "gfni-avx2", "gfni-sse", "aesni-avx2", "aesni-sse"
// or "portable".
const char* Sm4_PathName();

#endif
