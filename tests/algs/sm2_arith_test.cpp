// The SM2 verifier's own arithmetic against OpenSSL: field and order
// operations on values near p and n and on carries through every limb,
// point formulas on equal, opposite and infinite points, the double-scalar
// multiplication, and SM2_VerifySign on signatures built to reach those
// cases and on random valid and one-bit-changed signatures. Every check runs
// on each version of the field code this processor has.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cryptlib/algs/sm2.h"
#include "cryptlib/algs/sm2_field.h"
#include "cryptlib/algs/sm2_formats.h"
#include "cryptlib/algs/sm2_point.h"
#include "primitives/cpu_features.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/sm2_oracle.h"
#include "tests/algs/test_util.h"

namespace {

using sm2::AffPoint;
using sm2::Fe;
using sm2::FieldImpl;
using sm2::JacPoint;
using sm2::U256;

const char kPHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
const char kNHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

BnPtr Bn(const std::string &hex) {
  BIGNUM *bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  return BnPtr(bn);
}

U256 IntOf(const BIGNUM *v) {
  uint8_t b[32];
  EXPECT_EQ(BN_bn2binpad(v, b, 32), 32);
  return sm2::U256_FromBytes(b, 32);
}

std::string Hex(const U256 &a) {
  uint8_t b[32];
  sm2::U256_ToBytes(a, b);
  return ToHex(b, 32);
}

// hex of v + delta for a signed delta of up to 63 bits (more than a
// BN_ULONG holds on 32-bit systems).
std::string Near(const char *hex, int64_t delta) {
  BnPtr v = Bn(hex);
  const uint64_t magnitude = delta >= 0 ? static_cast<uint64_t>(delta) : 0 - static_cast<uint64_t>(delta);
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(magnitude >> (56 - 8 * i));
  BnPtr m(BN_bin2bn(be, sizeof be, nullptr));
  EXPECT_EQ(delta >= 0 ? BN_add(v.get(), v.get(), m.get()) : BN_sub(v.get(), v.get(), m.get()), 1);
  char *h = BN_bn2hex(v.get());
  std::string out(h);
  OPENSSL_free(h);
  return out;
}

// The field code versions this processor runs, each forced in turn.
struct ImplCase {
  const char *name;
  FieldImpl impl;
  CpuFeatures allowed;
};
std::vector<ImplCase> Impls() {
  std::vector<ImplCase> out = {{"portable", FieldImpl::kPortable, Cpu_None()}};
  CpuFeatures adx = Cpu_None();
  adx.bmi2 = adx.adx = true;
  Cpu_Restrict(adx);
  if (sm2::Field_Available(FieldImpl::kAdx)) out.push_back({"mulx-adx", FieldImpl::kAdx, adx});
  Cpu_Unrestrict();
  return out;
}

// Values below p that stress the arithmetic: near 0 and p, near n, each
// limb full with the others empty and the reverse (carries through every
// limb), p's own limbs one by one; values of 2^256 and more are taken
// modulo p.
std::vector<std::string> FieldValues() {
  std::vector<std::string> hex = {"0", "1", "2", "3", Near(kPHex, -1), Near(kPHex, -2), Near(kPHex, -0x100000000LL),
                                  kNHex, Near(kNHex, -1), "FFFFFFFF", "100000000"};
  const std::string full(16, 'F'), empty(16, '0');
  const std::string pLimbs[4] = {"FFFFFFFEFFFFFFFF", "FFFFFFFFFFFFFFFF", "FFFFFFFF00000000", "FFFFFFFFFFFFFFFF"};
  for (int i = 0; i < 4; ++i) {
    std::string one, allBut, pOnly, carry;
    for (int j = 0; j < 4; ++j) {
      one += j == i ? full : empty;
      allBut += j == i ? empty : full;
      pOnly += j == i ? pLimbs[j] : empty;
      carry += j < i ? empty : (j == i ? "0000000000000001" : full);
    }
    for (const std::string &h : {one, allBut, pOnly, carry}) hex.push_back(h);
  }
  // Reduced modulo p, as text again.
  BnPtr p = Bn(kPHex);
  BnCtxPtr ctx(BN_CTX_new());
  std::vector<std::string> out;
  for (const std::string &h : hex) {
    BnPtr v = Bn(h);
    BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
    char *t = BN_bn2hex(v.get());
    out.emplace_back(t);
    OPENSSL_free(t);
  }
  return out;
}

TEST(Sm2Field, OperationsMatchOpenSslOnEdgeValues) {
  BnPtr p = Bn(kPHex);
  BnCtxPtr ctx(BN_CTX_new());
  std::vector<std::string> values = FieldValues();
  for (int i = 0; i < 16; ++i) {  // and a few random ones
    BnPtr r(BN_new());
    BN_rand_range(r.get(), p.get());
    char *h = BN_bn2hex(r.get());
    values.emplace_back(h);
    OPENSSL_free(h);
  }
  for (const ImplCase &ic : Impls()) {
    SCOPED_TRACE(ic.name);
    Cpu_Restrict(ic.allowed);
    for (const std::string &ha : values) {
      BnPtr a = Bn(ha);
      ASSERT_LT(BN_cmp(a.get(), p.get()), 0) << ha;
      const Fe fa = sm2::Fp_FromInt(IntOf(a.get()));
      EXPECT_EQ(Hex(sm2::Fp_ToInt(fa)), ToHex(sm2oracle::ToBytes32(a.get()))) << "round trip " << ha;
      BnPtr want(BN_new());
      // Negation and inversion.
      BN_mod_sub(want.get(), p.get(), a.get(), p.get(), ctx.get());
      EXPECT_EQ(Hex(sm2::Fp_ToInt(sm2::Fp_Neg(fa))), ToHex(sm2oracle::ToBytes32(want.get()))) << "-" << ha;
      if (!BN_is_zero(a.get())) {
        BN_mod_inverse(want.get(), a.get(), p.get(), ctx.get());
        EXPECT_EQ(Hex(sm2::Fp_ToInt(sm2::Fp_Inv(fa))), ToHex(sm2oracle::ToBytes32(want.get()))) << "1/" << ha;
      }
      for (const std::string &hb : values) {
        BnPtr b = Bn(hb);
        const Fe fb = sm2::Fp_FromInt(IntOf(b.get()));
        struct Op {
          const char *name;
          Fe got;
          int (*ref)(BIGNUM *, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *);
        };
        Fe mul = ic.impl == FieldImpl::kPortable ? sm2::FpPortable::Mul(fa, fb) : fa;
        Fe sqr = ic.impl == FieldImpl::kPortable ? sm2::FpPortable::Sqr(fa) : fa;
#ifdef TESSEL_SM2_HAVE_ADX
        if (ic.impl == FieldImpl::kAdx) {
          mul = sm2::FpAdx::Mul(fa, fb);
          sqr = sm2::FpAdx::Sqr(fa);
        }
#endif
        const Op ops[] = {{"+", sm2::Fp_Add(fa, fb), BN_mod_add},
                          {"-", sm2::Fp_Sub(fa, fb), BN_mod_sub},
                          {"*", mul, BN_mod_mul}};
        for (const Op &op : ops) {
          op.ref(want.get(), a.get(), b.get(), p.get(), ctx.get());
          EXPECT_EQ(Hex(sm2::Fp_ToInt(op.got)), ToHex(sm2oracle::ToBytes32(want.get()))) << ha << op.name << hb;
        }
        BN_mod_sqr(want.get(), a.get(), p.get(), ctx.get());
        EXPECT_EQ(Hex(sm2::Fp_ToInt(sqr)), ToHex(sm2oracle::ToBytes32(want.get()))) << ha << "^2";
      }
    }
    Cpu_Unrestrict();
  }
}

TEST(Sm2Field, OrderArithmeticMatchesOpenSsl) {
  BnPtr n = Bn(kNHex);
  BnCtxPtr ctx(BN_CTX_new());
  // Below n for Add and Sub; Reduce also takes n itself up to 2^256 - 1.
  const std::vector<std::string> belowN = {"0", "1", Near(kNHex, -1), Near(kNHex, -2), "FFFFFFFFFFFFFFFF",
                                           "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF0000000000000000000000000000000",
                                           "8000000000000000000000000000000000000000000000000000000000000000"};
  const std::vector<std::string> reduce = {kNHex, Near(kNHex, 1), std::string(64, 'F'), kPHex, Near(kNHex, -1), "0"};
  BnPtr want(BN_new());
  for (const std::string &h : reduce) {
    BnPtr a = Bn(h);
    BN_nnmod(want.get(), a.get(), n.get(), ctx.get());
    EXPECT_EQ(Hex(sm2::ModN_Reduce(IntOf(a.get()))), ToHex(sm2oracle::ToBytes32(want.get()))) << h << " mod n";
  }
  for (const std::string &ha : belowN)
    for (const std::string &hb : belowN) {
      BnPtr a = Bn(ha), b = Bn(hb);
      const U256 ia = IntOf(a.get()), ib = IntOf(b.get());
      BN_mod_add(want.get(), a.get(), b.get(), n.get(), ctx.get());
      EXPECT_EQ(Hex(sm2::ModN_Add(ia, ib)), ToHex(sm2oracle::ToBytes32(want.get()))) << ha << " + " << hb;
      BN_mod_sub(want.get(), a.get(), b.get(), n.get(), ctx.get());
      EXPECT_EQ(Hex(sm2::ModN_Sub(ia, ib)), ToHex(sm2oracle::ToBytes32(want.get()))) << ha << " - " << hb;
    }
}

TEST(Sm2Field, BytesInAndOut) {
  const Bytes b = FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const U256 v = sm2::U256_FromBytes(b.data(), 32);
  EXPECT_EQ(v.w[3], 0x0102030405060708ULL);
  EXPECT_EQ(v.w[0], 0x191a1b1c1d1e1f20ULL);
  EXPECT_EQ(Hex(v), ToHex(b));
  // Fewer bytes are a smaller integer.
  const U256 s = sm2::U256_FromBytes(b.data(), 20);
  EXPECT_EQ(Hex(s), std::string(24, '0') + ToHex(b.data(), 20));
}

TEST(Sm2Field, NafDigitsRebuildTheScalar) {
  BnPtr n = Bn(kNHex);
  std::vector<U256> scalars = {{{0, 0, 0, 0}}, {{1, 0, 0, 0}}, {{~0ULL, ~0ULL, ~0ULL, ~0ULL}}, IntOf(n.get())};
  for (int i = 0; i < 20; ++i) {
    uint8_t b[32];
    RAND_bytes(b, 32);
    scalars.push_back(sm2::U256_FromBytes(b, 32));
  }
  BnCtxPtr ctx(BN_CTX_new());
  for (int w : {5, 10}) {
    for (const U256 &k : scalars) {
      int16_t d[257];
      const int len = sm2::Sm2_Wnaf(k, w, d);
      ASSERT_LE(len, 257);
      BnPtr sum(BN_new()), term(BN_new());
      BN_zero(sum.get());
      for (int i = len - 1; i >= 0; --i) {
        BN_lshift1(sum.get(), sum.get());
        if (d[i] == 0) continue;
        EXPECT_EQ(d[i] & 1, 1) << "even digit";
        EXPECT_LT(d[i] < 0 ? -d[i] : d[i], 1 << (w - 1));
        BN_set_word(term.get(), static_cast<BN_ULONG>(d[i] < 0 ? -d[i] : d[i]));
        if (d[i] < 0)
          BN_sub(sum.get(), sum.get(), term.get());
        else
          BN_add(sum.get(), sum.get(), term.get());
      }
      // Non-zero digits are at least w apart.
      int prev = -1000;
      for (int i = 0; i < len; ++i)
        if (d[i] != 0) {
          EXPECT_GE(i - prev, w);
          prev = i;
        }
      EXPECT_EQ(ToHex(sm2oracle::ToBytes32(sum.get())), Hex(k)) << "w=" << w;
    }
  }
}

// X ‖ Y of a Jacobian point, empty for the point at infinity.
Bytes XY(const JacPoint &p) {
  U256 x, y;
  if (!sm2::Jac_ToInts(p, &x, &y)) return {};
  Bytes out(64);
  sm2::U256_ToBytes(x, out.data());
  sm2::U256_ToBytes(y, out.data() + 32);
  return out;
}

AffPoint Aff(const Bytes &xy) {
  AffPoint a;
  EXPECT_TRUE(sm2::Aff_FromInts(sm2::U256_FromBytes(xy.data(), 32), sm2::U256_FromBytes(xy.data() + 32, 32), &a));
  return a;
}

BnPtr BnWord(unsigned long w) {
  BnPtr v(BN_new());
  BN_set_word(v.get(), w);
  return v;
}

TEST(Sm2Point, FormulasOnEqualOppositeAndInfinitePoints) {
  const BnPtr two = BnWord(2), three = BnWord(3), one = BnWord(1);
  const Bytes g = sm2oracle::PointOf(one.get()), g2 = sm2oracle::PointOf(two.get()),
              g3 = sm2oracle::PointOf(three.get());
  BnPtr nm1 = Bn(Near(kNHex, -1));
  const Bytes minusG = sm2oracle::PointOf(nm1.get());
  for (const ImplCase &ic : Impls()) {
    SCOPED_TRACE(ic.name);
    Cpu_Restrict(ic.allowed);
    const FieldImpl im = ic.impl;
    const JacPoint G = sm2::Jac_FromAff(Aff(g));
    const JacPoint G2 = sm2::Jac_Double(G, im);  // z is not 1
    const JacPoint inf = sm2::Jac_Infinity();
    struct Case {
      const char *name;
      JacPoint got;
      Bytes want;  // empty: the point at infinity
    };
    const Case cases[] = {
        {"2G by doubling", G2, g2},
        {"G + G, both Jacobian", sm2::Jac_Add(G, G, im), g2},
        {"2G + 2G with z != 1", sm2::Jac_Add(G2, G2, im), sm2oracle::PointOf(BnWord(4).get())},
        {"G + G, affine added", sm2::Jac_AddAff(G, Aff(g), im), g2},
        {"2G + G", sm2::Jac_AddAff(G2, Aff(g), im), g3},
        {"G + 2G", sm2::Jac_Add(G, G2, im), g3},
        {"G + (-G)", sm2::Jac_Add(G, sm2::Jac_FromAff(Aff(minusG)), im), {}},
        {"G + (-G), affine added", sm2::Jac_AddAff(G, Aff(minusG), im), {}},
        {"2G + (-2G) with z != 1", sm2::Jac_Add(G2, sm2::Jac_Double(sm2::Jac_FromAff(Aff(minusG)), im), im), {}},
        {"infinity + G", sm2::Jac_Add(inf, G, im), g},
        {"G + infinity", sm2::Jac_Add(G, inf, im), g},
        {"infinity + G, affine added", sm2::Jac_AddAff(inf, Aff(g), im), g},
        {"infinity doubled", sm2::Jac_Double(inf, im), {}},
        {"infinity + infinity", sm2::Jac_Add(inf, inf, im), {}},
    };
    for (const Case &c : cases) EXPECT_EQ(ToHex(XY(c.got)), ToHex(c.want)) << c.name;
    Cpu_Unrestrict();
  }
}

// s·G + t·P against OpenSSL for scalars and points that reach the special
// cases inside the multiplication: P = G or -G (the same table entries added
// from both scalars meet as equal or opposite points), sums that vanish on
// the way and come back, results at infinity, and extreme scalars.
TEST(Sm2Point, DoubleMultiplicationMatchesOpenSsl) {
  struct Case {
    const char *name, *key, *s, *t;  // key: the private scalar of P
  };
  const std::string nm1 = Near(kNHex, -1), nm2 = Near(kNHex, -2), nm3 = Near(kNHex, -3);
  const std::string bigOne = "100001", bigThree = "100003", allOnes(64, 'F');
  const Case cases[] = {
      {"P = G, s = t = 1: equal points at the first addition", "1", "1", "1"},
      {"P = G, s = t = 255", "1", "FF", "FF"},
      {"P = G, s = t = 15", "1", "F", "F"},
      {"P = -G, s = t = 1: the sum vanishes", "", "1", "1"},
      {"P = -G, s = t = 2^20 + 1: vanishes mid-way and at the end", "", bigOne.c_str(), bigOne.c_str()},
      {"P = -G, s = 2^20 + 1, t = 2^20 + 3: vanishes mid-way, then -2G", "", bigOne.c_str(), bigThree.c_str()},
      {"P = 2G, s = 2, t = n - 1: infinity", "2", "2", nm1.c_str()},
      {"P = 3G, s = n - 3, t = 1: infinity", "3", nm3.c_str(), "1"},
      {"s = n - 1, t = n - 1", "12345", nm1.c_str(), nm1.c_str()},
      {"s = 1, t = n - 2", "12345", "1", nm2.c_str()},
      {"s = 2^256 - 1 (above n)", "777", allOnes.c_str(), "5"},
      {"t = 0", "777", "1234", "0"},
      {"s = 0", "777", "0", "1234"},
      {"random", "DEADBEEF", "8E3B1F5A9C7D2E4F6A1B3C5D7E9F0A2B4C6D8E0F1A3B5C7D9E1F2A4B6C8D0E2F",
       "1B3D5F7092A4C6E8F0123456789ABCDEF0FEDCBA9876543210ABCDEF01234567"},
  };
  for (const ImplCase &ic : Impls()) {
    SCOPED_TRACE(ic.name);
    Cpu_Restrict(ic.allowed);
    for (const Case &c : cases) {
      BnPtr d = c.key[0] != 0 ? Bn(c.key) : Bn(nm1);
      const Bytes p = sm2oracle::PointOf(d.get());
      ASSERT_EQ(p.size(), 64u) << c.name;
      BnPtr s = Bn(c.s), t = Bn(c.t);
      const Bytes want = sm2oracle::Combine(s.get(), t.get(), p.data());
      const JacPoint got = sm2::Sm2_DoubleMul(IntOf(s.get()), IntOf(t.get()), Aff(p), ic.impl);
      EXPECT_EQ(ToHex(XY(got)), ToHex(want)) << c.name;
    }
    Cpu_Unrestrict();
  }
}

// --- SM2_VerifySign on signatures built for the special cases ---

int Ours(const Bytes &xy, const Bytes &e, const Bytes &rs) {
  Sm2PublicKey key{};
  EXPECT_EQ(SM2_PublicKeyFromXY(xy.data(), static_cast<uint32_t>(xy.size()), &key), TESSEL_OK);
  return SM2_VerifySign(&key, e.data(), static_cast<uint32_t>(e.size()), rs.data());
}

// For the key d: s with s·G + t·P = infinity (s + t·d = 0, t = r + s, so
// s = -r·d/(1 + d)), or with t·P = s·G (s = r·d/(1 - d)), for the given r.
BnPtr SpecialS(const BIGNUM *d, const BIGNUM *r, bool vanish) {
  const BIGNUM *n = sm2oracle::Sm2Curve().n();
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr num(BN_new()), den(BN_new()), one = BnWord(1), s(BN_new());
  BN_mod_mul(num.get(), r, d, n, ctx.get());
  if (vanish) {
    BN_mod_sub(num.get(), n, num.get(), n, ctx.get());
    BN_mod_add(den.get(), one.get(), d, n, ctx.get());
  } else {
    BN_mod_sub(den.get(), one.get(), d, n, ctx.get());
  }
  BN_mod_inverse(den.get(), den.get(), n, ctx.get());
  BN_mod_mul(s.get(), num.get(), den.get(), n, ctx.get());
  return s;
}

TEST(Sm2Verify, SignaturesThatReachTheSpecialCases) {
  BnCtxPtr ctx(BN_CTX_new());
  const BIGNUM *n = sm2oracle::Sm2Curve().n();
  for (const ImplCase &ic : Impls()) {
    SCOPED_TRACE(ic.name);
    Cpu_Restrict(ic.allowed);
    for (const char *dHex : {"2", "DEADBEEF", "8E3B1F5A9C7D2E4F6A1B3C5D7E9F0A2B4C6D8E0F1A3B5C7D9E1F2A4B6C8D0E2F"}) {
      SCOPED_TRACE(dHex);
      BnPtr d = Bn(dHex);
      const Bytes xy = sm2oracle::PointOf(d.get());
      BnPtr r = Bn("1F2E3D4C5B6A79881F2E3D4C5B6A79881F2E3D4C5B6A79881F2E3D4C5B6A7988");
      Bytes e(32, 0x5A);
      // The sum at infinity: no x1, so no e can make it verify.
      {
        BnPtr s = SpecialS(d.get(), r.get(), true);
        BnPtr t(BN_new());
        BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get());
        ASSERT_TRUE(sm2oracle::Combine(s.get(), t.get(), xy.data()).empty());
        Bytes rs = sm2oracle::ToBytes32(r.get()), sb = sm2oracle::ToBytes32(s.get());
        rs.insert(rs.end(), sb.begin(), sb.end());
        EXPECT_EQ(Ours(xy, e, rs), -1) << "s·G + t·P = infinity";
        EXPECT_FALSE(sm2oracle::Verify(xy.data(), e.data(), 32, rs.data()));
      }
      // t·P = s·G: the two halves are equal and the sum is a doubling;
      // with e = r - x1 the signature is valid.
      {
        BnPtr s = SpecialS(d.get(), r.get(), false);
        BnPtr t(BN_new());
        BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get());
        Bytes ef, rs;
        ASSERT_TRUE(sm2oracle::Forge(xy.data(), s.get(), t.get(), &ef, &rs));
        ASSERT_EQ(ToHex(rs.data(), 32), ToHex(sm2oracle::ToBytes32(r.get())));
        EXPECT_TRUE(sm2oracle::Verify(xy.data(), ef.data(), 32, rs.data()));
        EXPECT_EQ(Ours(xy, ef, rs), 0) << "t·P = s·G";
        ef[31] ^= 1;
        EXPECT_EQ(Ours(xy, ef, rs), -1);
      }
    }
    Cpu_Unrestrict();
  }
}

// x1 mod n against c = (r - e) mod n without an inversion: a point whose
// x lies in [n, p) (made from the curve equation; no signature reaches one
// but with probability 2^-128) matches c = x - n and not x itself, in
// Jacobian coordinates with z other than 1.
TEST(Sm2Verify, XModNOfAPointAboveN) {
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p = Bn(kPHex), n = Bn(kNHex), b = Bn("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93");
  BnPtr x = Bn(kNHex), rhs(BN_new()), y(BN_new()), three = BnWord(3), tmp(BN_new());
  // The first x from n up with x^3 - 3x + b a square.
  for (;; BN_add_word(x.get(), 1)) {
    BN_mod_sqr(rhs.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(rhs.get(), rhs.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(tmp.get(), three.get(), x.get(), p.get(), ctx.get());
    BN_mod_sub(rhs.get(), rhs.get(), tmp.get(), p.get(), ctx.get());
    BN_mod_add(rhs.get(), rhs.get(), b.get(), p.get(), ctx.get());
    if (BN_mod_sqrt(y.get(), rhs.get(), p.get(), ctx.get()) != nullptr) break;
    ERR_clear_error();
  }
  ASSERT_LT(BN_cmp(x.get(), p.get()), 0);
  AffPoint a;
  ASSERT_TRUE(sm2::Aff_FromInts(IntOf(x.get()), IntOf(y.get()), &a));
  BnPtr xMinusN(BN_new());
  BN_sub(xMinusN.get(), x.get(), n.get());
  for (const ImplCase &ic : Impls()) {
    SCOPED_TRACE(ic.name);
    Cpu_Restrict(ic.allowed);
    // A with z = 2: (4x, 8y, 2).
    const Fe two = sm2::Fp_FromInt(U256{{2, 0, 0, 0}});
    const Fe four = sm2::Fp_Add(two, two), eight = sm2::Fp_Add(four, four);
    JacPoint j{sm2::FpPortable::Mul(a.x, four), sm2::FpPortable::Mul(a.y, eight), two};
    EXPECT_TRUE(sm2::Jac_XEquals(j, IntOf(x.get()), ic.impl));
    EXPECT_TRUE(sm2::Jac_XModNEquals(j, IntOf(xMinusN.get()), ic.impl)) << "x - n";
    BnPtr other(BN_dup(xMinusN.get()));
    BN_add_word(other.get(), 1);
    EXPECT_FALSE(sm2::Jac_XModNEquals(j, IntOf(other.get()), ic.impl)) << "x - n + 1";
    // G: x below n matches c = x only.
    const JacPoint g = sm2::Jac_FromAff(sm2::Sm2_G());
    U256 gx, gy;
    ASSERT_TRUE(sm2::Jac_ToInts(g, &gx, &gy));
    EXPECT_TRUE(sm2::Jac_XModNEquals(g, gx, ic.impl));
    U256 gx1 = gx;
    gx1.w[0] ^= 1;
    EXPECT_FALSE(sm2::Jac_XModNEquals(g, gx1, ic.impl));
    Cpu_Unrestrict();
  }
}

// e is reduced modulo n: a signature over the integer e verifies for e + n
// (the same value modulo n, another 32-byte digest), and OpenSSL agrees.
TEST(Sm2Verify, DigestAtOrAboveN) {
  PkeyPtr key = GenerateSm2();
  const Bytes xy = Sm2PublicXY(key.get());
  BnPtr n = Bn(kNHex);
  for (unsigned small : {1u, 5u, 0x12345u}) {
    BnPtr ev = BnWord(small);
    const Bytes e = sm2oracle::ToBytes32(ev.get());
    const Bytes rs = Sm2SignDigest(key.get(), e);
    BN_add(ev.get(), ev.get(), n.get());
    const Bytes e2 = sm2oracle::ToBytes32(ev.get());
    for (const ImplCase &ic : Impls()) {
      Cpu_Restrict(ic.allowed);
      EXPECT_EQ(Ours(xy, e, rs), 0) << ic.name << " e = " << small;
      EXPECT_EQ(Ours(xy, e2, rs), 0) << ic.name << " e = n + " << small;
      Cpu_Unrestrict();
    }
    EXPECT_TRUE(sm2oracle::Verify(xy.data(), e2.data(), 32, rs.data())) << "OpenSSL, e = n + " << small;
  }
}

// Random keys, messages and signatures against OpenSSL's verdict: each
// valid signature and one-bit changes of its r, s, e and key.
TEST(Sm2Verify, RandomSignaturesAgreeWithOpenSsl) {
  constexpr int kKeys = 6, kPerKey = 12;
  int agreed = 0, valid = 0;
  for (int k = 0; k < kKeys; ++k) {
    PkeyPtr key = GenerateSm2();
    const Bytes xy = Sm2PublicXY(key.get());
    for (int m = 0; m < kPerKey; ++m) {
      Bytes e(32);
      RAND_bytes(e.data(), 32);
      const Bytes rs = Sm2SignDigest(key.get(), e);
      struct Variant {
        Bytes xy, e, rs;
      };
      std::vector<Variant> variants = {{xy, e, rs}};
      for (int v = 0; v < 6; ++v) {
        uint8_t pick[2];
        RAND_bytes(pick, 2);
        Variant c{xy, e, rs};
        const unsigned bit = pick[1] % 8;
        switch (v % 3) {
          case 0: c.rs[pick[0] % 64] ^= static_cast<uint8_t>(1u << bit); break;
          case 1: c.e[pick[0] % 32] ^= static_cast<uint8_t>(1u << bit); break;
          default: c.xy[pick[0] % 64] ^= static_cast<uint8_t>(1u << bit); break;
        }
        variants.push_back(c);
      }
      for (const ImplCase &ic : Impls()) {
        Cpu_Restrict(ic.allowed);
        for (const Variant &c : variants) {
          const bool theirs = sm2oracle::Verify(c.xy.data(), c.e.data(), 32, c.rs.data());
          testing::internal::CaptureStdout();  // a changed key is off the curve
          const int ours = Ours(c.xy, c.e, c.rs);
          testing::internal::GetCapturedStdout();
          EXPECT_EQ(ours == 0, theirs) << ic.name << " key " << ToHex(c.xy) << " e " << ToHex(c.e) << " rs "
                                       << ToHex(c.rs);
          agreed += (ours == 0) == theirs;
          valid += theirs;
        }
        Cpu_Unrestrict();
      }
    }
  }
  EXPECT_GE(valid, kKeys * kPerKey);  // every unchanged signature
}

}  // namespace
