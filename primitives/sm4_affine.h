// The constants of the S-box's affine maps for the x86 versions of SM4:
// the S-box is (A phi^-1) * inv_aes((phi A) * x + phi(0xD3)) + 0xD3, where
// phi carries the SM4 field onto the AES field, so the inversion can run on
// the processor's GFNI or AES instructions. scripts/sm4_constants.py derives
// these values and checks them against the S-box byte by byte.
#ifndef TESSEL_PRIMITIVES_SM4_AFFINE_H
#define TESSEL_PRIMITIVES_SM4_AFFINE_H

#include <cstdint>

// GF2P8AFFINEQB operands: the matrix (row i in byte 7 - i) and constant of
// the map before the inversion, and those of the map after it
// (GF2P8AFFINEINVQB inverts first).
constexpr uint64_t kGfniInMatrix = 0x4C287DB91A22505DULL;
constexpr int kGfniInConst = 0x3E;
constexpr uint64_t kGfniOutMatrix = 0xF3AB34A974A6B589ULL;
constexpr int kGfniOutConst = 0xD3;

// The serial code keeps its words as Y = M * x in every byte, M the matrix
// of the map before the inversion, and its round keys as M * rk + c, so that
// a round starts with the inversion. The round's linear map splits into
// maps of bytes followed by byte rotations of the word, L(W) = sum over d
// of rotl(N_d * W, 8d); folded into the map after the inversion they give
// one GF2P8AFFINEINVQB matrix per rotation (those for 8 and 16 bits are
// equal) and one constant. kGfniInInverse brings the words back.
constexpr uint64_t kGfniSerialMatrix[4] = {0x040DB891E9A481B7ULL, 0x2C020425162040ADULL, 0x2C020425162040ADULL, 0x280FBCB4FF84C11AULL};
constexpr int kGfniSerialConst = 0x63;
constexpr uint64_t kGfniInInverse = 0xB3A4F5863284728BULL;

// The same maps as two 16-entry tables each, for PSHUFB: M * x + c is
// lo[x & 15] ^ hi[x >> 4]. After AESENCLAST, which adds the AES S-box's own
// affine map, the output map undoes that one as well.
constexpr uint8_t kAesInLo[16] = {0x3E, 0xB2, 0x0E, 0x82, 0xBB, 0x37, 0x8B, 0x07, 0xA1, 0x2D, 0x91, 0x1D, 0x24, 0xA8, 0x14, 0x98};
constexpr uint8_t kAesInHi[16] = {0x00, 0xDC, 0x2E, 0xF2, 0xC5, 0x19, 0xEB, 0x37, 0x08, 0xD4, 0x26, 0xFA, 0xCD, 0x11, 0xE3, 0x3F};
constexpr uint8_t kAesOutLo[16] = {0x6C, 0xD4, 0xA6, 0x1E, 0x52, 0xEA, 0x98, 0x20, 0x0B, 0xB3, 0xC1, 0x79, 0x35, 0x8D, 0xFF, 0x47};
constexpr uint8_t kAesOutHi[16] = {0x00, 0xE0, 0x50, 0xB0, 0x9D, 0x7D, 0xCD, 0x2D, 0xC0, 0x20, 0x90, 0x70, 0x5D, 0xBD, 0x0D, 0xED};

#endif
