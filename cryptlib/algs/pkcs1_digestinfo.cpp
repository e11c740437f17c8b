// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier,
//                           digest OCTET STRING }, through the Digest
// structure of the certificate table.
#include <memory>

#include "cryptlib/alg_ids.h"
#include "cryptlib/algs/pkcs1.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

struct BlockFree {
  void operator()(void *p) const { Mem_Free(&p); }
};

}  // namespace

uint32_t PKCS1_EncodeDigestInfo(const uint8_t *pbHash, uint32_t cbHash, uint32_t dwHashAlgId, uint8_t *pbOut,
                                uint32_t *pcbOut) {
  const char *pszOid = Alg_IdToOid(dwHashAlgId);
  if (pszOid == nullptr) return TESSEL_ERR_ALG_ID;
  if (pbHash == nullptr && cbHash != 0) return TESSEL_ERR_PARAMETER;
  // Parameters are always written as the DER NULL.
  static const uint8_t kNull[] = {DER_TAG_NULL, 0x00};
  AsnDigest value{};
  value.HashAlgId.algorithm = const_cast<char *>(pszOid);
  value.HashAlgId.algparams = DerBlob{sizeof kNull, const_cast<uint8_t *>(kNull)};
  value.HashBlob = DerBlob{cbHash, const_cast<uint8_t *>(pbHash)};
  return X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, &value, pbOut, pcbOut);
}

uint32_t PKCS1_DecodeDigestInfo(const uint8_t *pbDigestInfo, uint32_t cbDigestInfo, uint32_t *pdwHashAlgId,
                                uint8_t *pbHash, uint32_t *pcbHash) {
  if (pbDigestInfo == nullptr) return TESSEL_ERR_DATA_FORMAT;
  void *block = nullptr;
  uint32_t cbUsed = cbDigestInfo;
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, pbDigestInfo, &cbUsed, DER_FLAG_NOCOPY, &block);
  if (rc != TESSEL_OK) return rc;
  std::unique_ptr<void, BlockFree> owner(block);
  // The DigestInfo must be the whole of the signed data: bytes behind it
  // would be signed content that nothing checks.
  if (cbUsed != cbDigestInfo) return TESSEL_ERR_DATA_FORMAT;
  const AsnDigest *info = static_cast<const AsnDigest *>(block);
  rc = CheckAndCopyData(pbHash, pcbHash, info->HashBlob.pb, info->HashBlob.cb);
  if (rc != TESSEL_OK || pdwHashAlgId == nullptr) return rc;
  return Alg_OidToId(info->HashAlgId.algorithm, pdwHashAlgId);
}
