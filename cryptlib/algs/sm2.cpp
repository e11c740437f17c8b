// SM2 verification on OpenSSL's prime-field arithmetic. The curve group,
// with a precomputed table of multiples of G, is built once and only read
// afterwards; every verification works on its own BN_CTX and points.
#include "cryptlib/algs/sm2.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/sm2_curve.h"

namespace {

struct Sm2Curve {
  EcGroupPtr group;
  BnPtr p;
  BnPtr n;
};

// Set once under gCurveOnce and never torn down: a verification running
// while the process exits still finds its curve.
const Sm2Curve *gCurve = nullptr;
int gCurveResult = -1;
std::once_flag gCurveOnce;

BnPtr FromHex(const char *hex) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, hex) == 0) return nullptr;
  return BnPtr(bn);
}

// The report of a point that is not on the curve, in one write.
void PrintPoint(const char *problem, const BIGNUM *x, const BIGNUM *y) {
  char *hx = BN_bn2hex(x);
  char *hy = BN_bn2hex(y);
  printf("%sx=%s\ny=%s\n", problem, hx != nullptr ? hx : "", hy != nullptr ? hy : "");
  fflush(stdout);
  OPENSSL_free(hx);
  OPENSSL_free(hy);
}

// SetPoint sets pt from affine coordinates that must be field elements,
// below p, and lie on the curve. OpenSSL would take x + p for x.
bool SetPoint(const EC_GROUP *group, const BIGNUM *p, EC_POINT *pt, const BIGNUM *x, const BIGNUM *y, BN_CTX *ctx) {
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, p) >= 0 || BN_cmp(y, p) >= 0) return false;
  // Setting affine coordinates fails for a point off the curve.
  return EC_POINT_set_affine_coordinates(group, pt, x, y, ctx) == 1 && EC_POINT_is_on_curve(group, pt, ctx) == 1;
}

// The table of multiples of G that every verification's s·G reads. OpenSSL
// 3 marks the call deprecated but keeps it, and offers nothing else for it.
bool PrecomputeG(EC_GROUP *group, BN_CTX *ctx) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return EC_GROUP_precompute_mult(group, ctx) == 1;
#pragma GCC diagnostic pop
}

int BuildCurve(const Sm2CurveText &text, Sm2Curve *curve) {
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
    PrintPoint("SM2_Init 1. Problem - point (x,y) is not on the curve\n", gx.get(), gy.get());
    return -1;
  }
  EcPointPtr ng(EC_POINT_new(group.get()));
  if (!ng || EC_POINT_mul(group.get(), ng.get(), nullptr, g.get(), n.get(), frame.get()) != 1) return -1;
  if (EC_POINT_is_at_infinity(group.get(), ng.get()) != 1) {
    fputs("SM2_Init 2. Problem - point (x,y) is not of order q\n", stdout);
    fflush(stdout);
    return -1;
  }
  BnPtr cofactor(BN_new());
  if (!cofactor || BN_set_word(cofactor.get(), 1) != 1 ||
      EC_GROUP_set_generator(group.get(), g.get(), n.get(), cofactor.get()) != 1 || !PrecomputeG(group.get(), frame.get()))
    return -1;
  curve->group = std::move(group);
  curve->p = std::move(p);
  curve->n = std::move(n);
  return 0;
}

}  // namespace

int SM2_Init() {
  try {
    std::call_once(gCurveOnce, [] {
      auto curve = std::make_unique<Sm2Curve>();
      gCurveResult = BuildCurve(Sm2CurveText{kSm2P, kSm2A, kSm2B, kSm2N, kSm2Gx, kSm2Gy}, curve.get());
      if (gCurveResult == 0) gCurve = curve.release();
    });
  } catch (...) {
    return -1;
  }
  return gCurveResult;
}

int SM2_CheckCurve(const Sm2CurveText &text) {
  Sm2Curve curve;
  return BuildCurve(text, &curve);
}

int SM2_VerifySign(const Sm2PublicKey *pKey, const uint8_t *pbHash, uint32_t cbHash, const uint8_t *pbSignature) {
  if (SM2_Init() != 0) return -1;
  // e must fit the 256-bit arithmetic; the coordinates and r, s are read
  // from their 32-byte fields.
  if (pKey == nullptr || pbSignature == nullptr || (pbHash == nullptr && cbHash != 0)) return -1;
  if (cbHash > kSm2Bytes || pKey->BitLen > kSm2Bits) return -1;
  const int cb = static_cast<int>(pKey->BitLen / 8);
  const EC_GROUP *group = gCurve->group.get();
  const BIGNUM *p = gCurve->p.get();
  const BIGNUM *n = gCurve->n.get();

  OsslErrorScope errors;
  BnFrame frame;
  BIGNUM *e = frame.Get(), *r = frame.Get(), *s = frame.Get(), *xa = frame.Get(), *ya = frame.Get();
  BIGNUM *t = frame.Get(), *x1 = frame.Get(), *v = frame.Get();
  if (v == nullptr || BN_bin2bn(pbHash, static_cast<int>(cbHash), e) == nullptr ||
      BN_bin2bn(pbSignature, cb, r) == nullptr || BN_bin2bn(pbSignature + kSm2Bytes, cb, s) == nullptr ||
      BN_bin2bn(pKey->X, cb, xa) == nullptr || BN_bin2bn(pKey->Y, cb, ya) == nullptr)
    return -1;

  EcPointPtr pa(EC_POINT_new(group));
  if (!pa) return -1;
  if (!SetPoint(group, p, pa.get(), xa, ya, frame.get())) {
    PrintPoint("SM2_VerifySign 1. Problem - point (x,y) is not on the curve\n", xa, ya);
    return -1;
  }
  if (BN_is_zero(r) || BN_cmp(r, n) >= 0 || BN_is_zero(s) || BN_cmp(s, n) >= 0) return -1;
  if (BN_mod_add(t, r, s, n, frame.get()) != 1 || BN_is_zero(t)) return -1;

  // (x1, y1) = s·G + t·PA in one double scalar multiplication.
  EcPointPtr sum(EC_POINT_new(group));
  if (!sum || EC_POINT_mul(group, sum.get(), s, pa.get(), t, frame.get()) != 1) return -1;
  if (EC_POINT_get_affine_coordinates(group, sum.get(), x1, nullptr, frame.get()) != 1) return -1;
  if (BN_mod_add(v, e, x1, n, frame.get()) != 1) return -1;
  return BN_cmp(v, r) == 0 ? 0 : -1;
}
