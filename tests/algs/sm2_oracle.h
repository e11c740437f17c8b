// OpenSSL as the independent side of the SM2 verifier's checks (tests, the
// long comparison run and the fuzz target): its verdict on (key, e, r ‖ s),
// points k·G, and signatures made without a private key. Header-only so
// that the fuzz target, built from one source, can use it too.
#ifndef TESSEL_TESTS_ALGS_SM2_ORACLE_H
#define TESSEL_TESTS_ALGS_SM2_ORACLE_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/ossl_ptr.h"

namespace sm2oracle {

using Bytes = std::vector<uint8_t>;

// An SM2 public key from X ‖ Y; null when OpenSSL refuses the point
// (coordinates of p or more, or off the curve).
inline PkeyPtr PublicKey(const uint8_t xy[64]) {
  uint8_t point[65];
  point[0] = 0x04;
  memcpy(point + 1, xy, 64);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY *key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return PkeyPtr(key);
}

// OpenSSL's SM2 verdict on the digest e (at most 32 bytes, taken as an
// integer) and r ‖ s under key: true when it accepts.
inline bool Verify(EVP_PKEY *key, const uint8_t *e, size_t cbE, const uint8_t rs[64]) {
  if (key == nullptr || cbE > 32) return false;
  uint8_t e32[32] = {0};
  memcpy(e32 + 32 - cbE, e, cbE);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(rs, 32, nullptr), *s = BN_bin2bn(rs + 32, 32, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char *der = nullptr;
  const int cbDer = i2d_ECDSA_SIG(sig.get(), &der);
  if (cbDer <= 0) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(cbDer), e32, sizeof e32) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

inline bool Verify(const uint8_t xy[64], const uint8_t *e, size_t cbE, const uint8_t rs[64]) {
  PkeyPtr key = PublicKey(xy);
  ERR_clear_error();
  return key != nullptr && Verify(key.get(), e, cbE, rs);
}

// The curve and its order, made once.
struct Curve {
  EcGroupPtr group{EC_GROUP_new_by_curve_name(NID_sm2)};
  const BIGNUM *n() const { return EC_GROUP_get0_order(group.get()); }
};
inline const Curve &Sm2Curve() {
  static const Curve curve;
  return curve;
}

inline Bytes ToBytes32(const BIGNUM *v) {
  Bytes out(32);
  BN_bn2binpad(v, out.data(), 32);
  return out;
}

// X ‖ Y of s·G + t·P (P given as X ‖ Y, or none when xy is null); empty
// for the point at infinity.
inline Bytes Combine(const BIGNUM *s, const BIGNUM *t, const uint8_t *xy) {
  const EC_GROUP *g = Sm2Curve().group.get();
  BnCtxPtr ctx(BN_CTX_new());
  EcPointPtr p(EC_POINT_new(g)), sum(EC_POINT_new(g));
  BnPtr x(BN_new()), y(BN_new());
  if (xy != nullptr) {
    BnPtr px(BN_bin2bn(xy, 32, nullptr)), py(BN_bin2bn(xy + 32, 32, nullptr));
    if (EC_POINT_set_affine_coordinates(g, p.get(), px.get(), py.get(), ctx.get()) != 1) return {};
  }
  if (EC_POINT_mul(g, sum.get(), s, xy != nullptr ? p.get() : nullptr, xy != nullptr ? t : nullptr, ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g, sum.get()) == 1 ||
      EC_POINT_get_affine_coordinates(g, sum.get(), x.get(), y.get(), ctx.get()) != 1)
    return {};
  Bytes out = ToBytes32(x.get()), yb = ToBytes32(y.get());
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

// X ‖ Y of d·G.
inline Bytes PointOf(const BIGNUM *d) { return Combine(d, nullptr, nullptr); }

// A signature that verifies under the point xy without its private key:
// with s and t = r + s chosen, (x1, y1) = s·G + t·P gives r = t - s and
// e = r - x1 (mod n). False when r or s would be 0 or the sum is the point
// at infinity.
inline bool Forge(const uint8_t xy[64], const BIGNUM *s, const BIGNUM *t, Bytes *e, Bytes *rs) {
  const BIGNUM *n = Sm2Curve().n();
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr r(BN_new()), ev(BN_new()), x1(nullptr);
  if (BN_is_zero(s) || BN_mod_sub(r.get(), t, s, n, ctx.get()) != 1 || BN_is_zero(r.get())) return false;
  Bytes sum = Combine(s, t, xy);
  if (sum.empty()) return false;
  x1.reset(BN_bin2bn(sum.data(), 32, nullptr));
  if (BN_mod_sub(ev.get(), r.get(), x1.get(), n, ctx.get()) != 1) return false;
  *e = ToBytes32(ev.get());
  *rs = ToBytes32(r.get());
  Bytes sb = ToBytes32(s);
  rs->insert(rs->end(), sb.begin(), sb.end());
  return true;
}

}  // namespace sm2oracle

#endif
