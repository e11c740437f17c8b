// IDEA block cipher: key schedules, the block function, ECB and CBC.
#include "cryptlib/algs/idea.h"

#include <cstring>

namespace {

// Multiplication modulo 2^16 + 1, where the word 0 stands for 2^16. Written
// without branches on the operands, which are key-dependent.
inline uint16_t Mul(uint32_t a, uint32_t b) {
  uint32_t p = a * b;  // < 2^32 for 16-bit operands
  uint32_t lo = p & 0xFFFF;
  uint32_t hi = p >> 16;
  // p = hi * 2^16 + lo = lo - hi (mod 2^16 + 1); add the modulus back when
  // lo < hi, which in 16 bits is adding 1.
  uint32_t nonzero = lo - hi + (lo < hi);
  // A zero product means an operand was 0, i.e. 2^16 = -1: the result is
  // -b, -a or 1, which is 1 - a - b in every case.
  uint32_t zero = 1 - a - b;
  uint32_t mask = 0u - static_cast<uint32_t>(p != 0);
  return static_cast<uint16_t>((nonzero & mask) | (zero & ~mask));
}

// Multiplicative inverse modulo 2^16 + 1 (a prime) by Fermat: x^(2^16 - 1).
// 0 (= 2^16 = -1) is its own inverse, and so is 1.
uint16_t MulInv(uint16_t x) {
  uint64_t base = x == 0 ? 0x10000u : x;
  uint64_t result = 1;
  for (uint32_t e = 0xFFFF; e != 0; e >>= 1) {
    if (e & 1) result = result * base % 0x10001u;
    base = base * base % 0x10001u;
  }
  return static_cast<uint16_t>(result & 0xFFFF);  // 2^16 maps back to 0
}

inline uint16_t AddInv(uint16_t x) { return static_cast<uint16_t>(0u - x); }

inline uint16_t Load16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Store16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

void IDEA_SetEncryptKey(IdeaSchedule *pEnc, const uint8_t *pbKey) {
  // The key as a 128-bit number; each group of eight subkeys is its eight
  // 16-bit words, and the number is rotated left by 25 bits between groups.
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = (hi << 8) | pbKey[i];
    lo = (lo << 8) | pbKey[8 + i];
  }
  for (size_t n = 0; n < IDEA_SUBKEYS; ++n) {
    size_t w = n % 8;
    uint64_t half = w < 4 ? hi : lo;
    pEnc->k[n] = static_cast<uint16_t>(half >> (48 - 16 * (w % 4)));
    if (w == 7) {
      uint64_t nhi = (hi << 25) | (lo >> 39);
      uint64_t nlo = (lo << 25) | (hi >> 39);
      hi = nhi;
      lo = nlo;
    }
  }
}

void IDEA_SetDecryptKey(IdeaSchedule *pDec, const IdeaSchedule *pEnc) {
  const uint16_t *e = pEnc->k;
  uint16_t *d = pDec->k;
  // Decryption round r undoes encryption round 9 - r. The output
  // transformation's keys open the first round; in the middle rounds the two
  // additive keys trade places because the halves were swapped.
  d[0] = MulInv(e[48]);
  d[1] = AddInv(e[49]);
  d[2] = AddInv(e[50]);
  d[3] = MulInv(e[51]);
  for (int r = 1; r < 8; ++r) {
    int base = (8 - r) * 6;
    d[6 * r - 2] = e[base + 4];
    d[6 * r - 1] = e[base + 5];
    d[6 * r + 0] = MulInv(e[base]);
    d[6 * r + 1] = AddInv(e[base + 2]);
    d[6 * r + 2] = AddInv(e[base + 1]);
    d[6 * r + 3] = MulInv(e[base + 3]);
  }
  d[46] = e[4];
  d[47] = e[5];
  d[48] = MulInv(e[0]);
  d[49] = AddInv(e[1]);
  d[50] = AddInv(e[2]);
  d[51] = MulInv(e[3]);
}

void IDEA_Block(const IdeaSchedule *pKs, const uint8_t *pbIn, uint8_t *pbOut) {
  const uint16_t *k = pKs->k;
  uint16_t x1 = Load16(pbIn), x2 = Load16(pbIn + 2), x3 = Load16(pbIn + 4), x4 = Load16(pbIn + 6);
  for (int r = 0; r < 8; ++r, k += 6) {
    x1 = Mul(x1, k[0]);
    x2 = static_cast<uint16_t>(x2 + k[1]);
    x3 = static_cast<uint16_t>(x3 + k[2]);
    x4 = Mul(x4, k[3]);
    // Multiplication-addition structure.
    uint16_t t1 = Mul(x1 ^ x3, k[4]);
    uint16_t t2 = Mul(static_cast<uint16_t>((x2 ^ x4) + t1), k[5]);
    t1 = static_cast<uint16_t>(t1 + t2);
    x1 ^= t2;
    x4 ^= t1;
    // The middle halves are mixed and swapped in one step.
    uint16_t s2 = x2;
    x2 = x3 ^ t2;
    x3 = s2 ^ t1;
  }
  // Output transformation; it undoes the swap of the last round.
  Store16(pbOut, Mul(x1, k[0]));
  Store16(pbOut + 2, static_cast<uint16_t>(x3 + k[1]));
  Store16(pbOut + 4, static_cast<uint16_t>(x2 + k[2]));
  Store16(pbOut + 6, Mul(x4, k[3]));
}

void IDEA_EcbCrypt(const IdeaSchedule *pKs, const uint8_t *pbIn, uint8_t *pbOut, size_t cbLen) {
  for (size_t off = 0; off + IDEA_BLOCK_SIZE <= cbLen; off += IDEA_BLOCK_SIZE) IDEA_Block(pKs, pbIn + off, pbOut + off);
}

void IDEA_CbcEncrypt(const IdeaSchedule *pEnc, uint8_t *pbIV, const uint8_t *pbIn, uint8_t *pbOut, size_t cbLen) {
  for (size_t off = 0; off + IDEA_BLOCK_SIZE <= cbLen; off += IDEA_BLOCK_SIZE) {
    uint8_t block[IDEA_BLOCK_SIZE];
    for (size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) block[i] = pbIn[off + i] ^ pbIV[i];
    IDEA_Block(pEnc, block, pbIV);
    memcpy(pbOut + off, pbIV, IDEA_BLOCK_SIZE);
  }
}

void IDEA_CbcDecrypt(const IdeaSchedule *pDec, uint8_t *pbIV, const uint8_t *pbIn, uint8_t *pbOut, size_t cbLen) {
  for (size_t off = 0; off + IDEA_BLOCK_SIZE <= cbLen; off += IDEA_BLOCK_SIZE) {
    uint8_t cipher[IDEA_BLOCK_SIZE];
    uint8_t plain[IDEA_BLOCK_SIZE];
    memcpy(cipher, pbIn + off, IDEA_BLOCK_SIZE);
    IDEA_Block(pDec, cipher, plain);
    for (size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) pbOut[off + i] = plain[i] ^ pbIV[i];
    memcpy(pbIV, cipher, IDEA_BLOCK_SIZE);
  }
}
