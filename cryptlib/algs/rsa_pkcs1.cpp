// RSA public operation, PKCS#1 v1.5 encryption and signature verification.
#include "cryptlib/algs/rsa_pkcs1.h"

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/pkcs1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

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
  if (BN_mod_exp(y, x, e, n, frame.get()) != 1) return TESSEL_ERR_CSP_INTERNAL;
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
