// Jacobian point formulas for a = -3, the table of odd multiples of G and
// the interleaved double-scalar multiplication. Each formula is written
// once over a field version F (FpPortable, FpAdx) and chosen per call.
#include "cryptlib/algs/sm2_point.h"

#include "primitives/cpu_features.h"

namespace sm2 {

namespace {

constexpr U256 kB = {{0xddbcbd414d940e93ULL, 0xf39789f515ab8f92ULL, 0x4d5a9e4bcf6509a7ULL, 0x28e9fa9e9d9f5e34ULL}};
constexpr U256 kGx = {{0x715a4589334c74c7ULL, 0x8fe30bbff2660be1ULL, 0x5f9904466a39c994ULL, 0x32c4ae2c1f198119ULL}};
constexpr U256 kGy = {{0x02df32e52139f0a0ULL, 0xd0a9877cc62a4740ULL, 0x59bdcee36b692153ULL, 0xbc3736a2f4f6779cULL}};

constexpr int kGWidth = 10;                      // NAF width of s
constexpr int kPWidth = 5;                       // NAF width of t
constexpr int kGTableSize = 1 << (kGWidth - 2);  // G, 3G, ..., 511G
constexpr int kPTableSize = 1 << (kPWidth - 2);  // P, 3P, ..., 15P

Fe Dbl(const Fe &a) { return Fp_Add(a, a); }

// a/2: a + p when a is odd (even then), shifted down with the carry on top.
inline Fe Half(const Fe &a) {
#if defined(__x86_64__)
  uint64_t r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3], m, t1, t3;
  __asm__(
      "movq %[r0], %[m]\n\t"
      "andq $1, %[m]\n\t"
      "negq %[m]\n\t"
      "movq %[p1], %[t1]\n\t"
      "movq %[p3], %[t3]\n\t"
      "andq %[m], %[t1]\n\t"
      "andq %[m], %[t3]\n\t"
      "addq %[m], %[r0]\n\t"
      "adcq %[t1], %[r1]\n\t"
      "adcq %[m], %[r2]\n\t"
      "adcq %[t3], %[r3]\n\t"
      "rcrq $1, %[r3]\n\t"
      "rcrq $1, %[r2]\n\t"
      "rcrq $1, %[r1]\n\t"
      "rcrq $1, %[r0]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [t1] "=&r"(t1),
        [t3] "=&r"(t3)
      : [p1] "m"(kP.w[1]), [p3] "m"(kP.w[3])
      : "cc");
  return Fe{{r0, r1, r2, r3}};
#else
  const uint64_t mask = 0 - (a.w[0] & 1);
  Fe s;
  uint64_t c = AddCarry(a.w[0], kP.w[0] & mask, 0, &s.w[0]);
  c = AddCarry(a.w[1], kP.w[1] & mask, c, &s.w[1]);
  c = AddCarry(a.w[2], kP.w[2] & mask, c, &s.w[2]);
  c = AddCarry(a.w[3], kP.w[3] & mask, c, &s.w[3]);
  return Fe{{s.w[0] >> 1 | s.w[1] << 63, s.w[1] >> 1 | s.w[2] << 63, s.w[2] >> 1 | s.w[3] << 63, s.w[3] >> 1 | c << 63}};
#endif
}

// The doubling, inlined where it runs once per bit of the scalars (the
// loop of DoubleMul): there the call and the copy of the result through
// memory cost about one per cent; Double is the out-of-line copy.
template <class F>
__attribute__((always_inline)) inline JacPoint DoubleInline(const JacPoint &a) {
  if (Fp_IsZero(a.z)) return a;
  // The curve has odd order, so no point of it has y = 0. With y2 = 2y:
  // 4y^2 = y2^2, 4x·y^2 = x·y2^2, 8y^4 = (y2^2)^2 / 2, 2yz = y2·z.
  const Fe delta = F::Sqr(a.z);
  const Fe y2 = Dbl(a.y);
  const Fe gamma4 = F::Sqr(y2);
  const Fe beta4 = F::Mul(a.x, gamma4);
  const Fe m = F::Mul(Fp_Sub(a.x, delta), Fp_Add(a.x, delta));
  const Fe alpha = Fp_Add(Dbl(m), m);  // 3(x - z^2)(x + z^2), as a = -3
  JacPoint r;
  r.x = Fp_Sub(F::Sqr(alpha), Dbl(beta4));
  r.z = F::Mul(y2, a.z);
  r.y = Fp_Sub(F::Mul(alpha, Fp_Sub(beta4, r.x)), Half(F::Sqr(gamma4)));
  return r;
}

template <class F>
JacPoint Double(const JacPoint &a) {
  return DoubleInline<F>(a);
}

// The sum from U1, S1 (a's coordinates over b's z) and U2, S2, once both
// are on the same footing; z is Z1·Z2 (or Z1 when b is affine).
template <class F>
JacPoint Finish(const JacPoint &a, const Fe &u1, const Fe &s1, const Fe &u2, const Fe &s2, const Fe &z) {
  const Fe h = Fp_Sub(u2, u1);
  const Fe r = Fp_Sub(s2, s1);
  if (Fp_IsZero(h)) {
    if (Fp_IsZero(r)) return Double<F>(a);  // equal points
    return Jac_Infinity();                  // opposite points
  }
  const Fe hh = F::Sqr(h);
  const Fe hhh = F::Mul(h, hh);
  const Fe v = F::Mul(u1, hh);
  JacPoint out;
  out.x = Fp_Sub(Fp_Sub(F::Sqr(r), hhh), Dbl(v));
  out.y = Fp_Sub(F::Mul(r, Fp_Sub(v, out.x)), F::Mul(s1, hhh));
  out.z = F::Mul(z, h);
  return out;
}

template <class F>
JacPoint Add(const JacPoint &a, const JacPoint &b) {
  if (Fp_IsZero(a.z)) return b;
  if (Fp_IsZero(b.z)) return a;
  const Fe z1z1 = F::Sqr(a.z), z2z2 = F::Sqr(b.z);
  const Fe u1 = F::Mul(a.x, z2z2), u2 = F::Mul(b.x, z1z1);
  const Fe s1 = F::Mul(a.y, F::Mul(b.z, z2z2)), s2 = F::Mul(b.y, F::Mul(a.z, z1z1));
  return Finish<F>(a, u1, s1, u2, s2, F::Mul(a.z, b.z));
}

template <class F>
JacPoint AddAff(const JacPoint &a, const AffPoint &b) {
  if (Fp_IsZero(a.z)) return Jac_FromAff(b);
  const Fe z1z1 = F::Sqr(a.z);
  const Fe u2 = F::Mul(b.x, z1z1);
  const Fe s2 = F::Mul(b.y, F::Mul(a.z, z1z1));
  return Finish<F>(a, a.x, a.y, u2, s2, a.z);
}

// A Jacobian point with z^2 and z^3 kept, as the odd multiples of P are
// added many times.
struct CachedPoint {
  JacPoint p;
  Fe zz, zzz;
};

template <class F>
CachedPoint Cache(const JacPoint &a) {
  const Fe zz = F::Sqr(a.z);
  return CachedPoint{a, zz, F::Mul(zz, a.z)};
}

// a + b for b not the point at infinity; the negative of b when negate.
template <class F>
JacPoint AddCached(const JacPoint &a, const CachedPoint &b, bool negate) {
  const Fe by = negate ? Fp_Neg(b.p.y) : b.p.y;
  if (Fp_IsZero(a.z)) return JacPoint{b.p.x, by, b.p.z};
  const Fe z1z1 = F::Sqr(a.z);
  const Fe u1 = F::Mul(a.x, b.zz), u2 = F::Mul(b.p.x, z1z1);
  const Fe s1 = F::Mul(a.y, b.zzz), s2 = F::Mul(by, F::Mul(a.z, z1z1));
  return Finish<F>(a, u1, s1, u2, s2, F::Mul(a.z, b.p.z));
}

struct GTable {
  AffPoint odd[kGTableSize];  // (2i + 1)·G
  Fe negY[kGTableSize];       // -y of each
};

AffPoint ToAff(const JacPoint &a) {
  const Fe zi = Fp_Inv(a.z);
  const Fe zi2 = FpPortable::Sqr(zi);
  return AffPoint{FpPortable::Mul(a.x, zi2), FpPortable::Mul(a.y, FpPortable::Mul(zi, zi2))};
}

GTable BuildGTable() {
  JacPoint jac[kGTableSize];
  const AffPoint g = Sm2_G();
  const JacPoint g2 = Double<FpPortable>(Jac_FromAff(g));
  jac[0] = Jac_FromAff(g);
  for (int i = 1; i < kGTableSize; ++i) jac[i] = Add<FpPortable>(jac[i - 1], g2);
  // One inversion for all: prefix products of the z, the inverse of the
  // whole product, then each 1/z from the back.
  Fe prefix[kGTableSize];
  prefix[0] = jac[0].z;
  for (int i = 1; i < kGTableSize; ++i) prefix[i] = FpPortable::Mul(prefix[i - 1], jac[i].z);
  Fe inv = Fp_Inv(prefix[kGTableSize - 1]);
  GTable t;
  for (int i = kGTableSize - 1; i >= 0; --i) {
    const Fe zi = i > 0 ? FpPortable::Mul(inv, prefix[i - 1]) : inv;
    if (i > 0) inv = FpPortable::Mul(inv, jac[i].z);
    const Fe zi2 = FpPortable::Sqr(zi);
    t.odd[i] = AffPoint{FpPortable::Mul(jac[i].x, zi2), FpPortable::Mul(jac[i].y, FpPortable::Mul(zi, zi2))};
    t.negY[i] = Fp_Neg(t.odd[i].y);
  }
  return t;
}

// Built on first use; C++ makes the initialisation of a function-local
// static safe when threads race for it, and it is only read afterwards.
const GTable &GMultiples() {
  static const GTable table = BuildGTable();
  return table;
}

template <class F>
JacPoint DoubleMul(const U256 &s, const U256 &t, const AffPoint &p) {
  const GTable &gt = GMultiples();
  CachedPoint pt[kPTableSize];
  JacPoint cur = Jac_FromAff(p);
  const JacPoint p2 = Double<F>(cur);
  pt[0] = CachedPoint{cur, Fp_One(), Fp_One()};
  for (int i = 1; i < kPTableSize; ++i) {
    cur = Add<F>(cur, p2);
    pt[i] = Cache<F>(cur);
  }

  int16_t ds[257], dt[257];
  const int ls = Sm2_Wnaf(s, kGWidth, ds);
  const int lt = Sm2_Wnaf(t, kPWidth, dt);
  JacPoint acc = Jac_Infinity();
  for (int i = (ls > lt ? ls : lt) - 1; i >= 0; --i) {
    acc = DoubleInline<F>(acc);
    const int a = i < ls ? ds[i] : 0;
    if (a > 0) acc = AddAff<F>(acc, gt.odd[a >> 1]);
    if (a < 0) acc = AddAff<F>(acc, AffPoint{gt.odd[(-a) >> 1].x, gt.negY[(-a) >> 1]});
    const int b = i < lt ? dt[i] : 0;
    if (b != 0) acc = AddCached<F>(acc, pt[(b < 0 ? -b : b) >> 1], b < 0);
  }
  return acc;
}

template <class F>
bool XEquals(const JacPoint &a, const U256 &x) {
  if (U256_Cmp(x, kP) >= 0) return false;
  return Fp_Equal(a.x, F::Mul(Fp_FromInt(x), F::Sqr(a.z)));
}

}  // namespace

void Sm2_Prepare() { GMultiples(); }

bool Field_Available(FieldImpl impl) {
  if (impl == FieldImpl::kPortable) return true;
#ifdef TESSEL_SM2_HAVE_ADX
  const CpuFeatures &f = Cpu_Features();
  return f.bmi2 && f.adx;
#else
  return false;
#endif
}

FieldImpl Field_Choose() { return Field_Available(FieldImpl::kAdx) ? FieldImpl::kAdx : FieldImpl::kPortable; }

bool Aff_FromInts(const U256 &x, const U256 &y, AffPoint *out) {
  if (U256_Cmp(x, kP) >= 0 || U256_Cmp(y, kP) >= 0) return false;
  const Fe fx = Fp_FromInt(x), fy = Fp_FromInt(y);
  // y^2 = x^3 - 3x + b
  const Fe x3 = FpPortable::Mul(FpPortable::Sqr(fx), fx);
  const Fe rhs = Fp_Add(Fp_Sub(x3, Fp_Add(Dbl(fx), fx)), Fp_FromInt(kB));
  if (!Fp_Equal(FpPortable::Sqr(fy), rhs)) return false;
  out->x = fx;
  out->y = fy;
  return true;
}

AffPoint Sm2_G() { return AffPoint{Fp_FromInt(kGx), Fp_FromInt(kGy)}; }

JacPoint Jac_Infinity() { return JacPoint{Fp_One(), Fp_One(), Fe{{0, 0, 0, 0}}}; }

JacPoint Jac_FromAff(const AffPoint &a) { return JacPoint{a.x, a.y, Fp_One()}; }

bool Jac_IsInfinity(const JacPoint &a) { return Fp_IsZero(a.z); }

bool Jac_ToInts(const JacPoint &a, U256 *x, U256 *y) {
  if (Fp_IsZero(a.z)) return false;
  const AffPoint p = ToAff(a);
  *x = Fp_ToInt(p.x);
  *y = Fp_ToInt(p.y);
  return true;
}

#ifdef TESSEL_SM2_HAVE_ADX
#define SM2_DISPATCH(call) (impl == FieldImpl::kAdx ? call<FpAdx> : call<FpPortable>)
#else
#define SM2_DISPATCH(call) call<FpPortable>
#endif

// Without the MULX/ADX version every choice is the portable code.
JacPoint Jac_Double(const JacPoint &a, FieldImpl impl) {
  (void)impl;
  return SM2_DISPATCH(Double)(a);
}
JacPoint Jac_Add(const JacPoint &a, const JacPoint &b, FieldImpl impl) {
  (void)impl;
  return SM2_DISPATCH(Add)(a, b);
}
JacPoint Jac_AddAff(const JacPoint &a, const AffPoint &b, FieldImpl impl) {
  (void)impl;
  return SM2_DISPATCH(AddAff)(a, b);
}
JacPoint Sm2_DoubleMul(const U256 &s, const U256 &t, const AffPoint &p, FieldImpl impl) {
  (void)impl;
  return SM2_DISPATCH(DoubleMul)(s, t, p);
}
bool Jac_XEquals(const JacPoint &a, const U256 &x, FieldImpl impl) {
  (void)impl;
  return SM2_DISPATCH(XEquals)(a, x);
}

bool Jac_XModNEquals(const JacPoint &a, const U256 &c, FieldImpl impl) {
  if (Jac_XEquals(a, c, impl)) return true;
  U256 cn;
  return U256_Add(&cn, c, kN) == 0 && Jac_XEquals(a, cn, impl);
}

#undef SM2_DISPATCH

int Sm2_Wnaf(const U256 &k, int w, int16_t digits[257]) {
  // Five limbs: adding back a negative digit may carry past bit 255.
  uint64_t v[5] = {k.w[0], k.w[1], k.w[2], k.w[3], 0};
  const int64_t full = int64_t{1} << w, half = full >> 1;
  int len = 0;
  // v >>= n for 0 < n < 64.
  auto shift = [&v](int n) {
    for (int i = 0; i < 4; ++i) v[i] = v[i] >> n | v[i + 1] << (64 - n);
    v[4] >>= n;
  };
  while ((v[0] | v[1] | v[2] | v[3] | v[4]) != 0) {
    if ((v[0] & 1) == 0) {
      // A run of zero digits at once.
      while (v[0] == 0) {
        for (int i = 0; i < 4; ++i) v[i] = v[i + 1];
        v[4] = 0;
        for (int i = 0; i < 64; ++i) digits[len++] = 0;
      }
      const int tz = __builtin_ctzll(v[0]);
      if (tz > 0) {
        shift(tz);
        for (int i = 0; i < tz; ++i) digits[len++] = 0;
      }
      continue;
    }
    int64_t d = static_cast<int64_t>(v[0] & static_cast<uint64_t>(full - 1));
    if (d >= half) d -= full;
    // v -= d: then the low w bits are zero.
    if (d > 0) {
      v[0] -= static_cast<uint64_t>(d);  // only the low bits, no borrow
    } else {
      uint64_t c = AddCarry(v[0], static_cast<uint64_t>(-d), 0, &v[0]);
      for (int i = 1; i < 5; ++i) c = AddCarry(v[i], 0, c, &v[i]);
    }
    digits[len++] = static_cast<int16_t>(d);
    if ((v[0] | v[1] | v[2] | v[3] | v[4]) == 0) break;
    shift(1);
  }
  return len;
}

}  // namespace sm2
