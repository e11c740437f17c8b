// The x86 versions of the SM3 compression function. The message schedule
// of several blocks is computed ahead in vector registers, one block per
// 128-bit lane (two blocks with AVX2, four with AVX-512); the rounds run in
// scalar code compiled for BMI2, whose RORX rotates without touching the
// flags or its source. Each function carries its own target, so nothing
// here needs global instruction-set flags, and sm3.cpp calls one only when
// Cpu_Features() reports what it uses.
#include "primitives/sm3_rounds.h"

#if defined(__x86_64__) || defined(__i386__)
#define TESSEL_SM3_X86 1
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 headers start rotations from _mm512_undefined_epi32(),
// which its own uninitialised-value warnings then report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace sm3detail {

#ifdef TESSEL_SM3_X86

namespace {

__attribute__((target("bmi2"))) void CompressBmi2Impl(uint32_t st[8], const Blocks &b) {
  CompressScalar(st, b);
}

// ------------------------------------------------------------------ AVX2

// Rotations of each 32-bit lane.
#define SM3_ROL256(x, n) _mm256_or_si256(_mm256_slli_epi32((x), (n)), _mm256_srli_epi32((x), 32 - (n)))

// Words j..j+3 of the schedule in each lane from the four groups before
// them (x0 = words j-16..j-13, ..., x3 = words j-4..j-1). Word j+3 needs
// word j, which is not known yet: it is computed with zero in its place
// and corrected afterwards, which P1 being linear over XOR allows.
__attribute__((target("avx2,bmi2"))) inline __m256i NextGroup256(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
  const __m256i w9 = _mm256_alignr_epi8(x2, x1, 12);   // j-9 .. j-6
  const __m256i w13 = _mm256_alignr_epi8(x1, x0, 12);  // j-13 .. j-10
  const __m256i w6 = _mm256_alignr_epi8(x3, x2, 8);    // j-6 .. j-3
  const __m256i w3 = _mm256_srli_si256(x3, 4);         // j-3 .. j-1, 0
  __m256i t = _mm256_xor_si256(_mm256_xor_si256(x0, w9), SM3_ROL256(w3, 15));
  t = _mm256_xor_si256(_mm256_xor_si256(t, SM3_ROL256(t, 15)), SM3_ROL256(t, 23));
  __m256i r = _mm256_xor_si256(_mm256_xor_si256(t, SM3_ROL256(w13, 7)), w6);
  const __m256i u = _mm256_slli_si256(r, 12);  // word j into the last place
  r = _mm256_xor_si256(r, _mm256_xor_si256(_mm256_xor_si256(SM3_ROL256(u, 15), SM3_ROL256(u, 30)), SM3_ROL256(u, 6)));
  return r;
}

#undef SM3_ROL256

// The schedule of two blocks side by side: group k of both at w + 8 * k.
struct Schedule256 {
  alignas(32) uint32_t w[kScheduleGroups * 8];
  alignas(32) uint32_t wp[16 * 8];
};

// Step k of the expansion of blocks p0 and p1 into s: group k and the W'
// group before it. Steps beyond 16 do nothing.
__attribute__((target("avx2,bmi2"))) inline void ExpandStep256(int k, const uint8_t *p0, const uint8_t *p1,
                                                                __m256i *x, Schedule256 *s) {
  if (k >= kScheduleGroups) return;
  if (k < 4) {
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                           4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + 16 * k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + 16 * k));
    x[k] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), bswap);
  } else {
    x[k] = NextGroup256(x[k - 4], x[k - 3], x[k - 2], x[k - 1]);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(s->w + 8 * k), x[k]);
  if (k >= 1) _mm256_storeu_si256(reinterpret_cast<__m256i *>(s->wp + 8 * (k - 1)), _mm256_xor_si256(x[k - 1], x[k]));
}

__attribute__((target("avx2,bmi2"))) void CompressAvx2Impl(uint32_t st[8], const Blocks &b) {
  Schedule256 sched[2];
  __m256i x[kScheduleGroups];
  const size_t total = b.Count();
  // A missing second block repeats the first; its lane goes unused.
  for (int k = 0; k < kScheduleGroups; ++k) ExpandStep256(k, b.At(0), b.At(total >= 2 ? 1 : 0), x, &sched[0]);
  int cur = 0;
  for (size_t i = 0; i < total;) {
    const size_t n = total - i >= 2 ? 2 : 1;
    // The next pair is expanded during these rounds (the current one again
    // after the last pair: wasted, but harmless).
    const size_t j = i + n < total ? i + n : i;
    const uint8_t *q0 = b.At(j);
    const uint8_t *q1 = b.At(j + 1 < total ? j + 1 : j);
    Schedule256 *next = &sched[cur ^ 1];
    const Schedule256 &now = sched[cur];
    Rounds<8>(st, now.w, now.wp, [&](int k) { ExpandStep256(k, q0, q1, x, next); });
    if (n == 2)
      Rounds<8>(st, now.w + 4, now.wp + 4, [&](int k) { ExpandStep256(k + 16, q0, q1, x, next); });
    else
      ExpandStep256(16, q0, q1, x, next);
    cur ^= 1;
    i += n;
  }
}

// --------------------------------------------------------------- AVX-512

#define SM3_XOR3(a, b, c) _mm512_ternarylogic_epi32((a), (b), (c), 0x96)

__attribute__((target("avx512f,avx512bw,bmi2"))) inline __m512i NextGroup512(__m512i x0, __m512i x1, __m512i x2,
                                                                             __m512i x3) {
  const __m512i w9 = _mm512_alignr_epi8(x2, x1, 12);
  const __m512i w13 = _mm512_alignr_epi8(x1, x0, 12);
  const __m512i w6 = _mm512_alignr_epi8(x3, x2, 8);
  const __m512i w3 = _mm512_bsrli_epi128(x3, 4);
  __m512i t = SM3_XOR3(x0, w9, _mm512_rol_epi32(w3, 15));
  t = SM3_XOR3(t, _mm512_rol_epi32(t, 15), _mm512_rol_epi32(t, 23));
  __m512i r = SM3_XOR3(t, _mm512_rol_epi32(w13, 7), w6);
  const __m512i u = _mm512_bslli_epi128(r, 12);
  return _mm512_xor_si512(r, SM3_XOR3(_mm512_rol_epi32(u, 15), _mm512_rol_epi32(u, 30), _mm512_rol_epi32(u, 6)));
}

#undef SM3_XOR3

// The schedule of four blocks side by side: group k of all at w + 16 * k.
struct Schedule512 {
  alignas(64) uint32_t w[kScheduleGroups * 16];
  alignas(64) uint32_t wp[16 * 16];
};

// Step k of the expansion of the blocks q[0..3] into s, as ExpandStep256.
__attribute__((target("avx512f,avx512bw,bmi2"))) inline void ExpandStep512(int k, const uint8_t *const *q,
                                                                            __m512i *x, Schedule512 *s) {
  if (k >= kScheduleGroups) return;
  if (k < 4) {
    const __m512i bswap = _mm512_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203, 0x0c0d0e0f, 0x08090a0b,
                                           0x04050607, 0x00010203, 0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203,
                                           0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q[0] + 16 * k)));
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q[1] + 16 * k)), 1);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q[2] + 16 * k)), 2);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q[3] + 16 * k)), 3);
    x[k] = _mm512_shuffle_epi8(v, bswap);
  } else {
    x[k] = NextGroup512(x[k - 4], x[k - 3], x[k - 2], x[k - 1]);
  }
  _mm512_storeu_si512(s->w + 16 * k, x[k]);
  if (k >= 1) _mm512_storeu_si512(s->wp + 16 * (k - 1), _mm512_xor_si512(x[k - 1], x[k]));
}

// Blocks i .. i+3; those past the end repeat the last and go unused.
inline void BlockPointers(const Blocks &b, size_t i, const uint8_t *q[4]) {
  const size_t last = b.Count() - 1;
  for (size_t k = 0; k < 4; ++k) q[k] = b.At(i + k < last ? i + k : last);
}

__attribute__((target("avx512f,avx512bw,bmi2"))) void CompressAvx512Impl(uint32_t st[8], const Blocks &b) {
  Schedule512 sched[2];
  __m512i x[kScheduleGroups];
  const size_t total = b.Count();
  const uint8_t *q[4];
  BlockPointers(b, 0, q);
  for (int k = 0; k < kScheduleGroups; ++k) ExpandStep512(k, q, x, &sched[0]);
  int cur = 0;
  for (size_t i = 0; i < total;) {
    const size_t n = total - i < 4 ? total - i : 4;
    // The next four are expanded during the first block's rounds (the
    // current ones again after the last four).
    BlockPointers(b, i + n < total ? i + n : i, q);
    Schedule512 *next = &sched[cur ^ 1];
    const Schedule512 &now = sched[cur];
    Rounds<16>(st, now.w, now.wp, [&](int k) { ExpandStep512(k, q, x, next); });
    ExpandStep512(16, q, x, next);
    for (size_t k = 1; k < n; ++k) Rounds<16>(st, now.w + 4 * k, now.wp + 4 * k, NoStep());
    cur ^= 1;
    i += n;
  }
}

}  // namespace

CompressFn CompressBmi2() { return CompressBmi2Impl; }
CompressFn CompressAvx2() { return CompressAvx2Impl; }
CompressFn CompressAvx512() { return CompressAvx512Impl; }

#else

CompressFn CompressBmi2() { return nullptr; }
CompressFn CompressAvx2() { return nullptr; }
CompressFn CompressAvx512() { return nullptr; }

#endif

}  // namespace sm3detail
