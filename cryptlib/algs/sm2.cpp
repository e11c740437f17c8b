// SM2 verification. The curve checks of the set-up (and of other curve
// parameters) run on OpenSSL's prime-field arithmetic; verification on the
// recommended curve runs on the library's own field and point code
// (sm2_field.h, sm2_point.h), whose table of multiples of G is built once
// and only read afterwards.
#include "cryptlib/algs/sm2.h"

#include <cstdio>
#include <mutex>

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/sm2_curve.h"
#include "cryptlib/algs/sm2_point.h"

namespace {

// Set once under gCurveOnce.
int gCurveResult = -1;
std::once_flag gCurveOnce;

BnPtr FromHex(const char *hex) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, hex) == 0) return nullptr;
  return BnPtr(bn);
}

// The report of a point that is not on the curve, in one write.
void PrintPointBn(const char *problem, const BIGNUM *x, const BIGNUM *y) {
  char *hx = BN_bn2hex(x);
  char *hy = BN_bn2hex(y);
  printf("%sx=%s\ny=%s\n", problem, hx != nullptr ? hx : "", hy != nullptr ? hy : "");
  fflush(stdout);
  OPENSSL_free(hx);
  OPENSSL_free(hy);
}

// The same report for coordinates of cb big-endian bytes.
void PrintPoint(const char *problem, const uint8_t *x, const uint8_t *y, size_t cb) {
  OsslErrorScope errors;
  BnPtr bx(BN_bin2bn(x, static_cast<int>(cb), nullptr)), by(BN_bin2bn(y, static_cast<int>(cb), nullptr));
  if (!bx || !by) return;
  PrintPointBn(problem, bx.get(), by.get());
}

// SetPoint sets pt from affine coordinates that must be field elements,
// below p, and lie on the curve. OpenSSL would take x + p for x.
bool SetPoint(const EC_GROUP *group, const BIGNUM *p, EC_POINT *pt, const BIGNUM *x, const BIGNUM *y, BN_CTX *ctx) {
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, p) >= 0 || BN_cmp(y, p) >= 0) return false;
  // Setting affine coordinates fails for a point off the curve.
  return EC_POINT_set_affine_coordinates(group, pt, x, y, ctx) == 1 && EC_POINT_is_on_curve(group, pt, ctx) == 1;
}

int CheckCurve(const Sm2CurveText &text) {
  OsslErrorScope errors;
  BnFrame frame;
  BnPtr p = FromHex(text.p), a = FromHex(text.a), b = FromHex(text.b), n = FromHex(text.n);
  BnPtr gx = FromHex(text.gx), gy = FromHex(text.gy);
  if (!frame || !p || !a || !b || !n || !gx || !gy) return -1;
  EcGroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), frame.get()));
  if (!group) return -1;
  EcPointPtr g(EC_POINT_new(group.get()));
  if (!g) return -1;
  if (!SetPoint(group.get(), p.get(), g.get(), gx.get(), gy.get(), frame.get())) {
    PrintPointBn("SM2_Init 1. Problem - point (x,y) is not on the curve\n", gx.get(), gy.get());
    return -1;
  }
  EcPointPtr ng(EC_POINT_new(group.get()));
  if (!ng || EC_POINT_mul(group.get(), ng.get(), nullptr, g.get(), n.get(), frame.get()) != 1) return -1;
  if (EC_POINT_is_at_infinity(group.get(), ng.get()) != 1) {
    fputs("SM2_Init 2. Problem - point (x,y) is not of order q\n", stdout);
    fflush(stdout);
    return -1;
  }
  return 0;
}

}  // namespace

int SM2_Init() {
  try {
    std::call_once(gCurveOnce, [] {
      gCurveResult = CheckCurve(Sm2CurveText{kSm2P, kSm2A, kSm2B, kSm2N, kSm2Gx, kSm2Gy});
      if (gCurveResult == 0) sm2::Sm2_Prepare();
    });
  } catch (...) {
    return -1;
  }
  return gCurveResult;
}

int SM2_CheckCurve(const Sm2CurveText &text) { return CheckCurve(text); }

int SM2_VerifySign(const Sm2PublicKey *pKey, const uint8_t *pbHash, uint32_t cbHash, const uint8_t *pbSignature) {
  if (SM2_Init() != 0) return -1;
  // e must fit the 256-bit arithmetic; the coordinates and r, s are read
  // from their 32-byte fields.
  if (pKey == nullptr || pbSignature == nullptr || (pbHash == nullptr && cbHash != 0)) return -1;
  if (cbHash > kSm2Bytes || pKey->BitLen > kSm2Bits) return -1;
  const size_t cb = pKey->BitLen / 8;
  const sm2::U256 e = sm2::U256_FromBytes(pbHash, cbHash);
  const sm2::U256 r = sm2::U256_FromBytes(pbSignature, cb);
  const sm2::U256 s = sm2::U256_FromBytes(pbSignature + kSm2Bytes, cb);
  const sm2::U256 xa = sm2::U256_FromBytes(pKey->X, cb), ya = sm2::U256_FromBytes(pKey->Y, cb);

  sm2::AffPoint pa;
  if (!sm2::Aff_FromInts(xa, ya, &pa)) {
    PrintPoint("SM2_VerifySign 1. Problem - point (x,y) is not on the curve\n", pKey->X, pKey->Y, cb);
    return -1;
  }
  if (sm2::U256_IsZero(r) || sm2::U256_Cmp(r, sm2::kN) >= 0 || sm2::U256_IsZero(s) || sm2::U256_Cmp(s, sm2::kN) >= 0)
    return -1;
  const sm2::U256 t = sm2::ModN_Add(r, s);
  if (sm2::U256_IsZero(t)) return -1;

  // (x1, y1) = s·G + t·PA in one double scalar multiplication; the point at
  // infinity has no x1.
  const sm2::FieldImpl impl = sm2::Field_Choose();
  const sm2::JacPoint sum = sm2::Sm2_DoubleMul(s, t, pa, impl);
  if (sm2::Jac_IsInfinity(sum)) return -1;
  // (e + x1) mod n = r exactly when x1 mod n = (r - e) mod n; compared in
  // Jacobian coordinates, without an inversion.
  const sm2::U256 c = sm2::ModN_Sub(r, sm2::ModN_Reduce(e));
  return sm2::Jac_XModNEquals(sum, c, impl) ? 0 : -1;
}
