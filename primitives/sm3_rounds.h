// The 64 rounds of the SM3 compression function over a message schedule
// computed ahead, shared by every version of sm3.cpp and sm3_x86.cpp. The
// functions are always inlined, so each version's target (BMI2 for RORX)
// applies to the rounds compiled into it.
#ifndef TESSEL_PRIMITIVES_SM3_ROUNDS_H
#define TESSEL_PRIMITIVES_SM3_ROUNDS_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define SM3_INLINE inline __attribute__((always_inline))
#else
#define SM3_INLINE inline
#endif

namespace sm3detail {

// Words of a schedule: word j of a block lives at w[(j / 4) * kStride + j % 4],
// so a vectorised expansion can store several blocks side by side (four
// words of each block per vector lane group). kStride 4 is a plain array.
constexpr int kScheduleWords = 68;
constexpr int kScheduleGroups = kScheduleWords / 4;  // 17

// T_j rotated left by j mod 32.
alignas(64) constexpr uint32_t kRoundConst[64] = {
    0x79cc4519, 0xf3988a32, 0xe7311465, 0xce6228cb, 0x9cc45197, 0x3988a32f, 0x7311465e, 0xe6228cbc,
    0xcc451979, 0x988a32f3, 0x311465e7, 0x6228cbce, 0xc451979c, 0x88a32f39, 0x11465e73, 0x228cbce6,
    0x9d8a7a87, 0x3b14f50f, 0x7629ea1e, 0xec53d43c, 0xd8a7a879, 0xb14f50f3, 0x629ea1e7, 0xc53d43ce,
    0x8a7a879d, 0x14f50f3b, 0x29ea1e76, 0x53d43cec, 0xa7a879d8, 0x4f50f3b1, 0x9ea1e762, 0x3d43cec5,
    0x7a879d8a, 0xf50f3b14, 0xea1e7629, 0xd43cec53, 0xa879d8a7, 0x50f3b14f, 0xa1e7629e, 0x43cec53d,
    0x879d8a7a, 0x0f3b14f5, 0x1e7629ea, 0x3cec53d4, 0x79d8a7a8, 0xf3b14f50, 0xe7629ea1, 0xcec53d43,
    0x9d8a7a87, 0x3b14f50f, 0x7629ea1e, 0xec53d43c, 0xd8a7a879, 0xb14f50f3, 0x629ea1e7, 0xc53d43ce,
    0x8a7a879d, 0x14f50f3b, 0x29ea1e76, 0x53d43cec, 0xa7a879d8, 0x4f50f3b1, 0x9ea1e762, 0x3d43cec5,
};

// n is 1 to 31.
SM3_INLINE uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
SM3_INLINE uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
SM3_INLINE uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

SM3_INLINE uint32_t LoadBe32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The schedule of one block in a plain array: w[0..67], wp[j] = w[j] ^ w[j + 4].
SM3_INLINE void ExpandScalar(const uint8_t *block, uint32_t *w, uint32_t *wp) {
  for (int j = 0; j < 16; ++j) w[j] = LoadBe32(block + 4 * j);
  // The last three words ride in registers: a recurrence the compiler
  // cannot turn into vector code, whose wide loads of words just stored
  // one at a time would stall on store forwarding.
  uint32_t m3 = w[13], m2 = w[14], m1 = w[15];
  for (int j = 16; j < kScheduleWords; ++j) {
    const uint32_t v = P1(w[j - 16] ^ w[j - 9] ^ Rotl(m3, 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    w[j] = v;
    m3 = m2;
    m2 = m1;
    m1 = v;
  }
  for (int j = 0; j < 64; ++j) wp[j] = w[j] ^ w[j + 4];
}

template <int kStride>
SM3_INLINE uint32_t Word(const uint32_t *w, int j) {
  return w[(j / 4) * kStride + j % 4];
}

// The round function with the register renaming unrolled: the new A goes
// to D's place and the new E to H's, and the caller rotates the names. The
// sums are written so that the values the previous round finishes last
// (E, then SS1) come in last.
#if defined(__GNUC__) || defined(__clang__)
// Keeps rotl(A, 12) + T_j a two-operand addition: folded with E into one
// three-operand LEA it would cost a second cycle on the critical path.
#define SM3_OPAQUE(x) __asm__("" : "+r"(x))
#else
#define SM3_OPAQUE(x) (void)0
#endif

#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)           \
  do {                                                         \
    const uint32_t a12 = Rotl(A, 12);                          \
    uint32_t a12k = a12 + kRoundConst[j];                      \
    SM3_OPAQUE(a12k);                                          \
    const uint32_t ss1 = Rotl(a12k + E, 7);                    \
    D = D + Word<kStride>(wp, j) + FF(A, B, C) + (ss1 ^ a12);  \
    H = H + Word<kStride>(w, j) + GG(E, F, G) + ss1;           \
    B = Rotl(B, 9);                                            \
    F = Rotl(F, 19);                                           \
    H = P0(H);                                                 \
  } while (0)

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

#define SM3_ROUND4(j, FF, GG)                          \
  SM3_ROUND(a, b, c, d, e, f, g, h, (j) + 0, FF, GG); \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

// One compression: st ^= rounds(st, schedule). After every fourth round
// (the names are back in place then) step(k) runs for k = 0 .. 15: the
// vectorised versions compute the next blocks' schedule there, so that its
// vector instructions overlap the scalar rounds instead of waiting for them.
template <int kStride, class Step>
SM3_INLINE void Rounds(uint32_t st[8], const uint32_t *w, const uint32_t *wp, Step &&step) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  SM3_ROUND4(0, SM3_FF0, SM3_GG0);
  step(0);
  SM3_ROUND4(4, SM3_FF0, SM3_GG0);
  step(1);
  SM3_ROUND4(8, SM3_FF0, SM3_GG0);
  step(2);
  SM3_ROUND4(12, SM3_FF0, SM3_GG0);
  step(3);
  SM3_ROUND4(16, SM3_FF1, SM3_GG1);
  step(4);
  SM3_ROUND4(20, SM3_FF1, SM3_GG1);
  step(5);
  SM3_ROUND4(24, SM3_FF1, SM3_GG1);
  step(6);
  SM3_ROUND4(28, SM3_FF1, SM3_GG1);
  step(7);
  SM3_ROUND4(32, SM3_FF1, SM3_GG1);
  step(8);
  SM3_ROUND4(36, SM3_FF1, SM3_GG1);
  step(9);
  SM3_ROUND4(40, SM3_FF1, SM3_GG1);
  step(10);
  SM3_ROUND4(44, SM3_FF1, SM3_GG1);
  step(11);
  SM3_ROUND4(48, SM3_FF1, SM3_GG1);
  step(12);
  SM3_ROUND4(52, SM3_FF1, SM3_GG1);
  step(13);
  SM3_ROUND4(56, SM3_FF1, SM3_GG1);
  step(14);
  SM3_ROUND4(60, SM3_FF1, SM3_GG1);
  step(15);
  st[0] ^= a;
  st[1] ^= b;
  st[2] ^= c;
  st[3] ^= d;
  st[4] ^= e;
  st[5] ^= f;
  st[6] ^= g;
  st[7] ^= h;
}

#undef SM3_ROUND4
#undef SM3_ROUND
#undef SM3_OPAQUE

struct NoStep {
  SM3_INLINE void operator()(int) const {}
};

// The blocks of one call: n blocks at p, then nTail at tail (the padding
// of a one-shot digest rides along with the message's whole blocks).
struct Blocks {
  const uint8_t *p;
  size_t n;
  const uint8_t *tail;
  size_t nTail;
  size_t Count() const { return n + nTail; }
  const uint8_t *At(size_t i) const { return i < n ? p + 64 * i : tail + 64 * (i - n); }
};

// Block by block with the schedule computed in scalar code.
SM3_INLINE void CompressScalar(uint32_t st[8], const Blocks &b) {
  uint32_t w[kScheduleWords], wp[64];
  for (size_t i = 0; i < b.Count(); ++i) {
    ExpandScalar(b.At(i), w, wp);
    Rounds<4>(st, w, wp, NoStep());
  }
}

// Compression functions of sm3_x86.cpp, null where the build has none.
using CompressFn = void (*)(uint32_t st[8], const Blocks &blocks);
CompressFn CompressBmi2();
CompressFn CompressAvx2();
CompressFn CompressAvx512();

}  // namespace sm3detail

#endif
