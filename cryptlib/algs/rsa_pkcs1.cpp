// RSA public operation, PKCS#1 v1.5 encryption and signature verification.
#include "cryptlib/algs/rsa_pkcs1.h"

#include <cstring>
#include <new>

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/pkcs1.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// The last odd modulus this thread worked with, as a number and with its
// Montgomery set-up. Verifications against the same key (a CA's, a
// signer's) follow each other, and reading and setting up the modulus
// costs about a third of a 2048-bit public operation. Public data only;
// freed when the thread ends.
struct ModulusCache {
  uint8_t bytes[RSA_MAX_MODULUS_BYTES];
  uint32_t cb = 0;  // 0: empty
  BIGNUM *n = BN_new();
  BN_MONT_CTX *mont = BN_MONT_CTX_new();
  ~ModulusCache() {
    BN_MONT_CTX_free(mont);
    BN_free(n);
  }
};
void FreeModulusCache(void *p) { delete static_cast<ModulusCache *>(p); }

// The calling thread's cache, made on first use; null when memory is short.
ModulusCache *ThreadModulus() {
  static PlatThreadKey *const key = Plat_ThreadKeyCreate(&FreeModulusCache);
  if (key == nullptr) return nullptr;
  auto *c = static_cast<ModulusCache *>(Plat_ThreadKeyGet(key));
  if (c != nullptr) return c;
  c = new (std::nothrow) ModulusCache;
  if (c != nullptr && Plat_ThreadKeySet(key, c) != 0) {
    delete c;
    return nullptr;
  }
  return c;
}

// Reads the modulus: from the cache when it is the cached one, else into
// the cache (odd moduli, *ppMont set) or into nFrame (even ones, *ppMont
// null). TESSEL_OK, TESSEL_ERR_MEMORY when memory is short,
// TESSEL_ERR_CSP_INTERNAL for a zero modulus or a failed set-up.
uint32_t LoadModulus(const uint8_t *pb, uint32_t cb, BIGNUM *nFrame, BN_CTX *ctx, const BIGNUM **ppN,
                     BN_MONT_CTX **ppMont) {
  ModulusCache *cache = ThreadModulus();
  if (cache == nullptr) return TESSEL_ERR_MEMORY;
  ModulusCache &c = *cache;
  if (c.cb != 0 && c.cb == cb && memcmp(c.bytes, pb, cb) == 0) {
    *ppN = c.n;
    *ppMont = c.mont;
    return TESSEL_OK;
  }
  if (BN_bin2bn(pb, static_cast<int>(cb), nFrame) == nullptr) return TESSEL_ERR_MEMORY;
  if (BN_is_zero(nFrame)) return TESSEL_ERR_CSP_INTERNAL;
  *ppN = nFrame;
  *ppMont = nullptr;
  if (!BN_is_odd(nFrame)) return TESSEL_OK;
  c.cb = 0;
  if (c.n == nullptr || c.mont == nullptr || BN_copy(c.n, nFrame) == nullptr) return TESSEL_ERR_MEMORY;
  if (BN_MONT_CTX_set(c.mont, c.n, ctx) != 1) return TESSEL_ERR_CSP_INTERNAL;
  memcpy(c.bytes, pb, cb);
  c.cb = cb;
  *ppN = c.n;
  *ppMont = c.mont;
  return TESSEL_OK;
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
  BIGNUM *nFrame = frame.Get();
  BIGNUM *e = frame.Get();
  BIGNUM *x = frame.Get();
  BIGNUM *y = frame.Get();
  if (y == nullptr || BN_bin2bn(pbExponent, static_cast<int>(cbExponent), e) == nullptr ||
      BN_bin2bn(pbIn, static_cast<int>(*pcbIn), x) == nullptr)
    return TESSEL_ERR_MEMORY;
  const BIGNUM *n = nullptr;
  BN_MONT_CTX *mont = nullptr;
  uint32_t rc = LoadModulus(pbModulus, cbModulus, nFrame, frame.get(), &n, &mont);
  if (rc != TESSEL_OK) return rc;
  int ok = mont != nullptr ? BN_mod_exp_mont(y, x, e, n, frame.get(), mont) : BN_mod_exp(y, x, e, n, frame.get());
  if (ok != 1) return TESSEL_ERR_CSP_INTERNAL;
  if (BN_bn2binpad(y, pbOut, static_cast<int>(cbModulus)) < 0) return TESSEL_ERR_CSP_INTERNAL;
  *pcbIn = cbModulus;
  return TESSEL_OK;
}

uint32_t RSA_PublicEncrypt(const uint8_t *pbModulus, uint32_t cbModulus, const uint8_t *pbData, uint32_t cbData,
                           uint8_t *pbOut, uint32_t *pcbOut) {
  if (cbModulus > RSA_MAX_MODULUS_BYTES) return TESSEL_ERR_ARGUMENT;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbModulus);
  if (!check.bWrite) return check.dwResult;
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
