// RSAPublicKey decoding.
#include "cryptlib/algs/rsa_pubkey.h"

#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

uint32_t RSA_DecodePublicKey(const uint8_t *pbKey, uint32_t cbKey, uint8_t *pbModulus, uint32_t *pcbModulus,
                             uint8_t *pbExponent, uint32_t *pcbExponent) {
  if (pbKey == nullptr) return TESSEL_ERR_ARGUMENT;
  // Owns the decoded structure until return, so the results must be copied out before then.
  MemBlock<void> block;
  uint32_t cb = cbKey;
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_RSA_PUBKEY, pbKey, &cb, DER_FLAG_NOCOPY, block.out());
  if (rc != TESSEL_OK) return rc;
  const AsnRsaPubKey *key = static_cast<const AsnRsaPubKey *>(block.get());
  // A key without a modulus (an empty input, an empty SEQUENCE) is no key.
  if (key->modulus.cb == 0) return TESSEL_ERR_ENCODING_FORMAT;
  // The modulus goes first: if its copy fails, the exponent outputs stay untouched and only the
  // modulus error is reported. If the exponent copy fails, the modulus may already have been
  // written.
  rc = CheckAndCopyData(pbModulus, pcbModulus, key->modulus.pb, key->modulus.cb);
  if (rc == TESSEL_OK) rc = CheckAndCopyData(pbExponent, pcbExponent, key->pubExp.pb, key->pubExp.cb);
  return rc;
}
