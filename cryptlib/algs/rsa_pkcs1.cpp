// RSA public operation, PKCS#1 v1.5 encryption and signature verification.
#include "cryptlib/algs/rsa_pkcs1.h"

#include <cstring>

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/pkcs1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// The Montgomery set-up of the last odd modulus this thread worked with.
// Verifications against the same key (a CA's, a signer's) follow each other,
// and the set-up costs about a third of a 2048-bit public operation. Public
// data only; freed when the thread ends.
struct MontCache {
  uint8_t modulus[RSA_MAX_MODULUS_BYTES];
  uint32_t cbModulus = 0;
  BN_MONT_CTX *mont = nullptr;
  ~MontCache() { BN_MONT_CTX_free(mont); }
};
thread_local MontCache tMont;

// The Montgomery context of n (given by its bytes), or null.
BN_MONT_CTX *MontFor(const uint8_t *pbModulus, uint32_t cbModulus, const BIGNUM *n, BN_CTX *ctx) {
  MontCache &c = tMont;
  if (c.mont != nullptr && c.cbModulus == cbModulus && memcmp(c.modulus, pbModulus, cbModulus) == 0) return c.mont;
  c.cbModulus = 0;
  if (c.mont == nullptr) c.mont = BN_MONT_CTX_new();
  if (c.mont == nullptr || BN_MONT_CTX_set(c.mont, n, ctx) != 1) return nullptr;
  memcpy(c.modulus, pbModulus, cbModulus);
  c.cbModulus = cbModulus;
  return c.mont;
}

}  // namespace

uint32_t RSA_PublicOp(const uint8_t *pbIn, uint8_t *pbOut, uint32_t *pcbIn, const uint8_t *pbModulus,
                      uint32_t cbModulus, const uint8_t *pbExponent, uint32_t cbExponent) {
  if (pcbIn == nullptr || pbOut == nullptr || (pbIn == nullptr && *pcbIn != 0) ||
      (pbModulus == nullptr && cbModulus != 0))
    return TESSEL_ERR_PARAMETER;
  if (cbModulus > RSA_MAX_MODULUS_BYTES || *pcbIn > cbModulus) return TESSEL_ERR_ARGUMENT;
  if (pbExponent == nullptr) {
    pbExponent = kExponent65537;
    cbExponent = sizeof kExponent65537;
  }

  OsslErrorScope errors;
  BnFrame frame;
  BIGNUM *n = frame.Get();
  BIGNUM *e = frame.Get();
  BIGNUM *x = frame.Get();
  BIGNUM *y = frame.Get();
  if (y == nullptr || BN_bin2bn(pbModulus, static_cast<int>(cbModulus), n) == nullptr ||
      BN_bin2bn(pbExponent, static_cast<int>(cbExponent), e) == nullptr ||
      BN_bin2bn(pbIn, static_cast<int>(*pcbIn), x) == nullptr)
    return TESSEL_ERR_MEMORY;
  if (BN_is_zero(n)) return TESSEL_ERR_CSP_INTERNAL;
  if (BN_is_odd(n)) {
    BN_MONT_CTX *mont = MontFor(pbModulus, cbModulus, n, frame.get());
    if (mont == nullptr || BN_mod_exp_mont(y, x, e, n, frame.get(), mont) != 1) return TESSEL_ERR_CSP_INTERNAL;
  } else if (BN_mod_exp(y, x, e, n, frame.get()) != 1) {
    return TESSEL_ERR_CSP_INTERNAL;
  }
  if (BN_bn2binpad(y, pbOut, static_cast<int>(cbModulus)) < 0) return TESSEL_ERR_CSP_INTERNAL;
  *pcbIn = cbModulus;
  return TESSEL_OK;
}

uint32_t RSA_PublicEncrypt(const uint8_t *pbModulus, uint32_t cbModulus, const uint8_t *pbData, uint32_t cbData,
                           uint8_t *pbOut, uint32_t *pcbOut) {
  if (cbModulus > RSA_MAX_MODULUS_BYTES) return TESSEL_ERR_ARGUMENT;
  int check = CheckBufferLength(pbOut, pcbOut, cbModulus);
  if (check != -1) return static_cast<uint32_t>(check);
  // The block holds the plain session key: wiped on every path.
  uint8_t block[RSA_MAX_MODULUS_BYTES];
  uint32_t cbBlock = sizeof block;
  uint32_t rc = PKCS1_EncodeBlock(pbData, cbData, 2, cbModulus, block, &cbBlock);
  if (rc == TESSEL_OK) {
    uint32_t cbIn = cbModulus;
    rc = RSA_PublicOp(block, pbOut, &cbIn, pbModulus, cbModulus, nullptr, 0);
  }
  Mem_Cleanse(block, sizeof block);
  return rc;
}
