// User certificates by key specification.
#include <cstring>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/pkcs7_asn/asn_layouts.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kCertBuffer = 2048;

// Key specification 16: a 32-bit little-endian issuer length, the issuer
// DER, a 32-bit little-endian serial length and the serial bytes.
uint32_t ReadLe32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t CheckIssuerSerialBlob(const uint8_t *pbUserId, uint32_t cbUserId) {
  if (pbUserId == nullptr || cbUserId < 8) return TESSEL_ERR_COMMAND_PARAMETER;
  const uint64_t cbIssuer = ReadLe32(pbUserId);
  if (cbUserId < cbIssuer + 16) return TESSEL_ERR_COMMAND_PARAMETER;
  const uint64_t cbSerial = ReadLe32(pbUserId + 4 + cbIssuer);
  if (cbUserId < cbIssuer + cbSerial + 16) return TESSEL_ERR_COMMAND_PARAMETER;
  return 0;
}

// The key, its algorithm and NotAfter of a certificate.
uint32_t CertKeyOutputs(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey,
                        uint32_t *pcbPubKey, CertTime *pNotAfter) {
  AsnTBSCert *pTBS = nullptr;
  uint32_t rc = Cert_DecodeCertInfoRaw(pbCert, cbCert, &pTBS);
  if (rc != 0) return rc;
  if (pNotAfter != nullptr) *pNotAfter = pTBS->Vilidity.NotAfter;
  uint32_t alg = 0;
  rc = Cert_GetPKInfoKey(&pTBS->PKInfo, &alg, pbPubKey, pcbPubKey);
  if (pdwPkAlgId != nullptr) *pdwPkAlgId = alg;
  Mem_Free(&pTBS);
  return rc;
}

uint32_t TokenCert(HPROV hProv, uint32_t dwKeySpec, uint8_t *pbCert, uint32_t *pcbCert, uint32_t *pdwPkAlgId,
                   uint8_t *pbPubKey, uint32_t *pcbPubKey, CertTime *pNotAfter) {
  uint8_t own[kCertBuffer];
  uint32_t cbOwn = sizeof own;
  uint32_t rc = Crypt_ReadCert(hProv, dwKeySpec, own, &cbOwn);
  if (rc != 0) return rc;
  if (pcbCert != nullptr) {
    rc = CheckAndCopyData(pbCert, pcbCert, own, cbOwn);
    if (rc != 0) return rc;
  }
  if (pdwPkAlgId == nullptr && pbPubKey == nullptr && pcbPubKey == nullptr && pNotAfter == nullptr) return 0;
  return CertKeyOutputs(own, cbOwn, pdwPkAlgId, pbPubKey, pcbPubKey, pNotAfter);
}

}  // namespace

uint32_t DoFindUserCert(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint32_t dwKeySpec, uint8_t *pbCert,
                        uint32_t *pcbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey, uint32_t *pcbPubKey,
                        CertTime *pNotAfter) {
  switch (dwKeySpec) {
    case 1:
    case 2:
      return TokenCert(hProv, dwKeySpec, pbCert, pcbCert, pdwPkAlgId, pbPubKey, pcbPubKey, pNotAfter);
    case 16: {
      uint32_t rc = CheckIssuerSerialBlob(pbUserId, cbUserId);
      return rc != 0 ? rc : TESSEL_ERR_NOT_IMPLEMENTED;
    }
    case 81:
    case 82:
    case 96:
      return TESSEL_ERR_CA_UNTRUSTED;
    default:
      return TESSEL_ERR_PARAMETER;
  }
}
