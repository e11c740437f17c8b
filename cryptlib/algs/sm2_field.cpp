// The integers and field elements of the SM2 verifier. Montgomery reduction
// modulo p needs no multiplication: p ≡ -1 (mod 2^64), so the factor of each
// step is the lowest limb m itself, and m·(p + 1)/2^64 =
// m·(2^192 - 2^160 - 2^32 + 1) is made of shifts of m.
#include "cryptlib/algs/sm2_field.h"

namespace sm2 {

namespace {

// 2^256 mod p (the Montgomery form of 1) and 2^512 mod p.
constexpr Fe kOneMont = {{0x0000000000000001ULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0x0000000100000000ULL}};
constexpr Fe kR2 = {{0x0000000200000003ULL, 0x00000002ffffffffULL, 0x0000000100000001ULL, 0x0000000400000002ULL}};

bool GeP(const uint64_t w[4]) {
  SM2_UNROLL
  for (int i = 3; i >= 0; --i)
    if (w[i] != kP.w[i]) return w[i] > kP.w[i];
  return true;
}

void SubP(uint64_t w[4]) {
  uint64_t c = SubBorrow(w[0], kP.w[0], 0, &w[0]);
  c = SubBorrow(w[1], kP.w[1], c, &w[1]);
  c = SubBorrow(w[2], kP.w[2], c, &w[2]);
  SubBorrow(w[3], kP.w[3], c, &w[3]);
}

// t·2^-256 mod p for t < p·2^256, from the eight limbs of t.
Fe MontReduce(uint64_t t[8]) {
  uint64_t top = 0;
  SM2_UNROLL
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i];
    const uint64_t lo = m << 32, hi = m >> 32;
    // v = m·2^192 + m - m·2^160 - m·2^32, never negative.
    uint64_t v0, v1, v2, v3;
    uint64_t c = SubBorrow(m, lo, 0, &v0);
    c = SubBorrow(0, hi, c, &v1);
    c = SubBorrow(0, lo, c, &v2);
    SubBorrow(m, hi, c, &v3);
    c = AddCarry(t[i + 1], v0, 0, &t[i + 1]);
    c = AddCarry(t[i + 2], v1, c, &t[i + 2]);
    c = AddCarry(t[i + 3], v2, c, &t[i + 3]);
    c = AddCarry(t[i + 4], v3, c, &t[i + 4]);
    SM2_UNROLL
    for (int j = i + 5; j < 8; ++j) c = AddCarry(t[j], 0, c, &t[j]);
    top += c;
  }
  Fe r = {{t[4], t[5], t[6], t[7]}};
  // The result is below 2p.
  if (top != 0 || GeP(r.w)) SubP(r.w);
  return r;
}

}  // namespace

U256 U256_FromBytes(const uint8_t *be, size_t len) {
  U256 r = {{0, 0, 0, 0}};
  SM2_UNROLL
  for (size_t i = 0; i < len && i < 32; ++i) {
    const size_t bit = 8 * (len - 1 - i);
    r.w[bit / 64] |= static_cast<uint64_t>(be[i]) << (bit % 64);
  }
  return r;
}

void U256_ToBytes(const U256 &a, uint8_t out[32]) {
  SM2_UNROLL
  for (size_t i = 0; i < 32; ++i) {
    const size_t bit = 8 * (31 - i);
    out[i] = static_cast<uint8_t>(a.w[bit / 64] >> (bit % 64));
  }
}

int U256_Cmp(const U256 &a, const U256 &b) {
  SM2_UNROLL
  for (int i = 3; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  return 0;
}

bool U256_IsZero(const U256 &a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

uint64_t U256_Add(U256 *r, const U256 &a, const U256 &b) {
  uint64_t c = 0;
  SM2_UNROLL
  for (int i = 0; i < 4; ++i) c = AddCarry(a.w[i], b.w[i], c, &r->w[i]);
  return c;
}

uint64_t U256_Sub(U256 *r, const U256 &a, const U256 &b) {
  uint64_t c = 0;
  SM2_UNROLL
  for (int i = 0; i < 4; ++i) c = SubBorrow(a.w[i], b.w[i], c, &r->w[i]);
  return c;
}

U256 ModN_Reduce(const U256 &a) {
  U256 r = a;
  if (U256_Cmp(a, kN) >= 0) U256_Sub(&r, a, kN);
  return r;
}

U256 ModN_Add(const U256 &a, const U256 &b) {
  U256 r;
  const uint64_t carry = U256_Add(&r, a, b);
  if (carry != 0 || U256_Cmp(r, kN) >= 0) U256_Sub(&r, r, kN);
  return r;
}

U256 ModN_Sub(const U256 &a, const U256 &b) {
  U256 r;
  if (U256_Sub(&r, a, b) != 0) U256_Add(&r, r, kN);
  return r;
}

Fe Fp_FromInt(const U256 &a) { return FpPortable::Mul(Fe{{a.w[0], a.w[1], a.w[2], a.w[3]}}, kR2); }

U256 Fp_ToInt(const Fe &a) {
  const Fe r = FpPortable::Mul(a, Fe{{1, 0, 0, 0}});
  return U256{{r.w[0], r.w[1], r.w[2], r.w[3]}};
}

Fe Fp_One() { return kOneMont; }

Fe FpPortable::Mul(const Fe &a, const Fe &b) {
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  SM2_UNROLL
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    SM2_UNROLL
    for (int j = 0; j < 4; ++j) {
      uint64_t lo, hi;
      Mul64(a.w[i], b.w[j], &lo, &hi);
      const uint64_t c1 = AddCarry(t[i + j], lo, 0, &t[i + j]);
      const uint64_t c2 = AddCarry(t[i + j], carry, 0, &t[i + j]);
      carry = hi + c1 + c2;  // hi is at most 2^64 - 2
    }
    t[i + 4] = carry;
  }
  return MontReduce(t);
}

Fe FpPortable::Sqr(const Fe &a) {
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The products a[i]·a[j] with i < j, then doubled, then the squares.
  SM2_UNROLL
  for (int i = 0; i < 3; ++i) {
    uint64_t carry = 0;
    SM2_UNROLL
    for (int j = i + 1; j < 4; ++j) {
      uint64_t lo, hi;
      Mul64(a.w[i], a.w[j], &lo, &hi);
      const uint64_t c1 = AddCarry(t[i + j], lo, 0, &t[i + j]);
      const uint64_t c2 = AddCarry(t[i + j], carry, 0, &t[i + j]);
      carry = hi + c1 + c2;
    }
    t[i + 4] = carry;
  }
  SM2_UNROLL
  for (int i = 7; i > 0; --i) t[i] = t[i] << 1 | t[i - 1] >> 63;
  t[0] <<= 1;
  uint64_t c = 0;
  SM2_UNROLL
  for (int i = 0; i < 4; ++i) {
    uint64_t lo, hi;
    Mul64(a.w[i], a.w[i], &lo, &hi);
    c = AddCarry(t[2 * i], lo, c, &t[2 * i]);
    c = AddCarry(t[2 * i + 1], hi, c, &t[2 * i + 1]);
  }
  return MontReduce(t);
}

Fe Fp_Inv(const Fe &a) {
  // a^(p-2), the exponent's bits from the top.
  U256 e;
  U256_Sub(&e, kP, U256{{2, 0, 0, 0}});
  Fe r = kOneMont;
  SM2_UNROLL
  for (int bit = 255; bit >= 0; --bit) {
    r = FpPortable::Sqr(r);
    if ((e.w[bit / 64] >> (bit % 64)) & 1) r = FpPortable::Mul(r, a);
  }
  return r;
}

}  // namespace sm2
