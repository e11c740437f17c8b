// Arithmetic of the SM2 verifier: integers modulo the curve order n and
// elements of GF(p), p = 2^256 - 2^224 - 2^96 + 2^64 - 1, on four 64-bit
// limbs, least significant first. Field elements are kept in Montgomery
// form (a·2^256 mod p) and always fully reduced below p, so that equality
// and the zero test compare limbs.
//
// Everything here handles public values only (keys, digests, signatures)
// and runs in variable time; it must not be used with secrets.
#ifndef TESSEL_CRYPTLIB_ALGS_SM2_FIELD_H
#define TESSEL_CRYPTLIB_ALGS_SM2_FIELD_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Small loops over limbs are unrolled whole, so that the limbs stay in
// registers.
#define SM2_UNROLL _Pragma("GCC unroll 8")

namespace sm2 {

// A 256-bit unsigned integer.
struct U256 {
  uint64_t w[4];
};

// An element of GF(p) in Montgomery form, below p.
struct Fe {
  uint64_t w[4];
};

constexpr U256 kP = {{0xffffffffffffffffULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL, 0xfffffffeffffffffULL}};
constexpr U256 kN = {{0x53bbf40939d54123ULL, 0x7203df6b21c6052bULL, 0xffffffffffffffffULL, 0xfffffffeffffffffULL}};

// hi:lo = a·b. With a 128-bit type where the compiler has one, from 32-bit
// halves otherwise (32-bit targets).
inline void Mul64(uint64_t a, uint64_t b, uint64_t *lo, uint64_t *hi) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
  *lo = static_cast<uint64_t>(x);
  *hi = static_cast<uint64_t>(x >> 64);
#else
  const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // The middle column cannot overflow: three 32-bit parts.
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  *lo = (mid << 32) | (p00 & 0xffffffffu);
  *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
#endif
}

// out = a + b + carry (carry 0 or 1); returns the carry out.
inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t carry, uint64_t *out) {
#if defined(__x86_64__)
  unsigned long long r;
  const uint64_t c = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &r);
  *out = r;
  return c;
#elif defined(__SIZEOF_INT128__)
  const unsigned __int128 s = static_cast<unsigned __int128>(a) + b + carry;
  *out = static_cast<uint64_t>(s);
  return static_cast<uint64_t>(s >> 64);
#else
  const uint64_t s = a + b;
  const uint64_t c = s < a;
  *out = s + carry;
  return c | (*out < s);
#endif
}

// out = a - b - borrow (borrow 0 or 1); returns the borrow out.
inline uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t borrow, uint64_t *out) {
#if defined(__x86_64__)
  unsigned long long r;
  const uint64_t c = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &r);
  *out = r;
  return c;
#else
  const uint64_t d = a - b;
  const uint64_t c = a < b;
  *out = d - borrow;
  return c | (d < borrow);
#endif
}

// Big-endian bytes (at most 32) as an integer.
U256 U256_FromBytes(const uint8_t *be, size_t len);
// The integer as 32 big-endian bytes.
void U256_ToBytes(const U256 &a, uint8_t out[32]);
// -1, 0 or 1 as a is below, equal to or above b.
int U256_Cmp(const U256 &a, const U256 &b);
bool U256_IsZero(const U256 &a);
// r = a + b, returns the carry; r = a - b, returns the borrow.
uint64_t U256_Add(U256 *r, const U256 &a, const U256 &b);
uint64_t U256_Sub(U256 *r, const U256 &a, const U256 &b);

// Modulo n. ModN_Reduce takes any 256-bit value (below 2n); the others
// take values below n.
U256 ModN_Reduce(const U256 &a);
U256 ModN_Add(const U256 &a, const U256 &b);
U256 ModN_Sub(const U256 &a, const U256 &b);

// GF(p). Fp_FromInt takes an integer below p.
Fe Fp_FromInt(const U256 &a);
U256 Fp_ToInt(const Fe &a);
Fe Fp_One();

inline bool Fp_IsZero(const Fe &a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

inline bool Fp_Equal(const Fe &a, const Fe &b) {
  return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
}

// a + b and a - b without branches: which of the two candidates is right
// depends on the data, and a mispredicted branch costs more than the
// arithmetic. On x86-64 in assembly (compilers turn the selection into
// vector instructions), elsewhere in C.
inline Fe Fp_Add(const Fe &a, const Fe &b) {
#if defined(__x86_64__)
  // Plain x86-64: the sum, the sum less p, and CMOV between them.
  uint64_t r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3], c, t0, t1, t2, t3;
  __asm__(
      "addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "movl $0, %k[c]\n\t"
      "adcq $0, %[c]\n\t"
      "movq %[r0], %[t0]\n\t"
      "movq %[r1], %[t1]\n\t"
      "movq %[r2], %[t2]\n\t"
      "movq %[r3], %[t3]\n\t"
      "subq $-1, %[t0]\n\t"
      "sbbq %[p1], %[t1]\n\t"
      "sbbq $-1, %[t2]\n\t"
      "sbbq %[p3], %[t3]\n\t"
      "sbbq $0, %[c]\n\t"
      "cmovncq %[t0], %[r0]\n\t"
      "cmovncq %[t1], %[r1]\n\t"
      "cmovncq %[t2], %[r2]\n\t"
      "cmovncq %[t3], %[r3]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [c] "=&r"(c), [t0] "=&r"(t0),
        [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
      : [b] "r"(b.w), [p1] "m"(kP.w[1]), [p3] "m"(kP.w[3]), "m"(b)
      : "cc");
  return Fe{{r0, r1, r2, r3}};
#else
  Fe s, d;
  uint64_t c = AddCarry(a.w[0], b.w[0], 0, &s.w[0]);
  c = AddCarry(a.w[1], b.w[1], c, &s.w[1]);
  c = AddCarry(a.w[2], b.w[2], c, &s.w[2]);
  c = AddCarry(a.w[3], b.w[3], c, &s.w[3]);
  uint64_t bw = SubBorrow(s.w[0], kP.w[0], 0, &d.w[0]);
  bw = SubBorrow(s.w[1], kP.w[1], bw, &d.w[1]);
  bw = SubBorrow(s.w[2], kP.w[2], bw, &d.w[2]);
  bw = SubBorrow(s.w[3], kP.w[3], bw, &d.w[3]);
  // s - p is right unless it went below zero without the carry.
  const uint64_t keep = 0 - (bw & (c ^ 1));
  Fe r;
  SM2_UNROLL
  for (int i = 0; i < 4; ++i) r.w[i] = (s.w[i] & keep) | (d.w[i] & ~keep);
  return r;
#endif
}

inline Fe Fp_Sub(const Fe &a, const Fe &b) {
#if defined(__x86_64__)
  // The difference, then p added back under a mask of the borrow.
  uint64_t r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3], m, t1, t3;
  __asm__(
      "subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq %[p1], %[t1]\n\t"
      "movq %[p3], %[t3]\n\t"
      "andq %[m], %[t1]\n\t"
      "andq %[m], %[t3]\n\t"
      "addq %[m], %[r0]\n\t"
      "adcq %[t1], %[r1]\n\t"
      "adcq %[m], %[r2]\n\t"
      "adcq %[t3], %[r3]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [t1] "=&r"(t1),
        [t3] "=&r"(t3)
      : [b] "r"(b.w), [p1] "m"(kP.w[1]), [p3] "m"(kP.w[3]), "m"(b)
      : "cc");
  return Fe{{r0, r1, r2, r3}};
#else
  Fe r;
  uint64_t c = SubBorrow(a.w[0], b.w[0], 0, &r.w[0]);
  c = SubBorrow(a.w[1], b.w[1], c, &r.w[1]);
  c = SubBorrow(a.w[2], b.w[2], c, &r.w[2]);
  c = SubBorrow(a.w[3], b.w[3], c, &r.w[3]);
  const uint64_t mask = 0 - c;  // add p back when a < b
  c = AddCarry(r.w[0], kP.w[0] & mask, 0, &r.w[0]);
  c = AddCarry(r.w[1], kP.w[1] & mask, c, &r.w[1]);
  c = AddCarry(r.w[2], kP.w[2] & mask, c, &r.w[2]);
  AddCarry(r.w[3], kP.w[3] & mask, c, &r.w[3]);
  return r;
#endif
}

inline Fe Fp_Neg(const Fe &a) { return Fp_Sub(Fe{{0, 0, 0, 0}}, a); }

// Multiplication and squaring, one version per instruction set: FpPortable
// builds everywhere; FpAdx (sm2_field_adx.h, TESSEL_SM2_HAVE_ADX) only on
// x86-64, and runs only where the processor has BMI2 and ADX.
struct FpPortable {
  static Fe Mul(const Fe &a, const Fe &b);
  static Fe Sqr(const Fe &a);
};

// 1/a (a not zero), by Fermat's little theorem; the set-up of the table
// of multiples of G and the tests use it.
Fe Fp_Inv(const Fe &a);

}  // namespace sm2

#include "cryptlib/algs/sm2_field_adx.h"

#endif
