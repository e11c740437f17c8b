// Readers of the certificate extensions the library uses: CRL distribution
// points, authority information access, authority key identifier and the
// user principal name of the subject alternative name.
#include <cstring>

#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr char kOidOcsp[] = "1.3.6.1.5.5.7.48.1";
constexpr char kOidUpn[] = "1.3.6.1.4.1.311.20.2.3";
constexpr uint32_t kDistPointFullName = 1;

// GeneralName selectors (context tag number + 1).
constexpr uint32_t GN_OTHER_NAME = 1;
constexpr uint32_t GN_URL = 7;
// Longest user principal name taken (the text buffer holds 100 bytes).
constexpr uint32_t kMaxUpn = 99;

// Stores an empty text where the caller's buffer has room for it.
uint32_t StoreEmpty(char *pszOut, uint32_t *pcbOut) {
  if (pcbOut == nullptr) return TESSEL_OK;
  if (pszOut != nullptr && *pcbOut >= 1) pszOut[0] = '\0';
  *pcbOut = 0;
  return TESSEL_OK;
}

// A URL is copied with its terminator; a short buffer gets TESSEL_ERR_CODING.
uint32_t CopyUrl(const DerBlob &url, char *pszOut, uint32_t *pcbOut) {
  if (pcbOut == nullptr) return TESSEL_OK;
  uint32_t cbNeeded = url.cb + 1;
  if (pszOut == nullptr) {
    *pcbOut = cbNeeded;
    return TESSEL_OK;
  }
  if (*pcbOut < cbNeeded) return TESSEL_ERR_CODING;
  if (url.cb != 0) memcpy(pszOut, url.pb, url.cb);
  pszOut[url.cb] = '\0';
  *pcbOut = cbNeeded;
  return TESSEL_OK;
}

}  // namespace

// CRLDistributionPoints ::= SEQUENCE SIZE (1..MAX) OF DistributionPoint
uint32_t X509_DecodeCRLDistPoints(const uint8_t *pbValue, uint32_t cbValue, char *pszOut, uint32_t *pcbOut) {
  if (pbValue == nullptr) return TESSEL_ERR_ARGUMENT;
  DecodedBlock<DerArray> points;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_CRLDISTPOINTS, pbValue, cbValue, DER_FLAG_NOCOPY, &points);
  if (rc != TESSEL_OK) return rc;
  const auto *p = static_cast<const AsnCrlDistPoint *>(points->pItems);
  const AsnDistPointName *full = nullptr;
  for (uint32_t i = 0; p != nullptr && i < points->cItems && full == nullptr; ++i)
    if (p[i].distPoint.dwChoice == kDistPointFullName) full = &p[i].distPoint;
  if (full == nullptr) return StoreEmpty(pszOut, pcbOut);
  const auto *names = static_cast<const AsnGeneralName *>(full->names.pItems);
  for (uint32_t i = 0; names != nullptr && i < full->names.cItems; ++i)
    if (names[i].dwChoice == GN_URL) return CopyUrl(names[i].u.URL, pszOut, pcbOut);
  return TESSEL_OK;  // a full name without a URL leaves the output alone
}

// AuthorityInfoAccessSyntax ::= SEQUENCE SIZE (1..MAX) OF AccessDescription
uint32_t X509_DecodeAuthInfoAccess(const uint8_t *pbValue, uint32_t cbValue, char *pszOut, uint32_t *pcbOut) {
  if (pbValue == nullptr) return TESSEL_ERR_ARGUMENT;
  DecodedBlock<DerArray> access;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_AUTHINFOACCESS, pbValue, cbValue, DER_FLAG_NOCOPY, &access);
  if (rc != TESSEL_OK) return rc;
  const auto *d = static_cast<const AsnAccessDesc *>(access->pItems);
  for (uint32_t i = 0; d != nullptr && i < access->cItems; ++i) {
    if (!X509_OidEquals(d[i].AccessMethod, kOidOcsp)) continue;
    if (d[i].accessLocation.dwChoice != GN_URL) break;
    return CopyUrl(d[i].accessLocation.u.URL, pszOut, pcbOut);
  }
  return StoreEmpty(pszOut, pcbOut);
}

uint32_t X509_DecodeAuthKeyId(const uint8_t *pbValue, uint32_t cbValue, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pbValue == nullptr) return TESSEL_ERR_ARGUMENT;
  DecodedBlock<AsnCAkeyId> aki;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_CAKEYID, pbValue, cbValue, DER_FLAG_NOCOPY, &aki);
  if (rc != TESSEL_OK) return rc;
  if (aki->keyId.cb == 0) {
    if (pcbOut != nullptr) *pcbOut = 0;
    return TESSEL_OK;
  }
  return CheckAndCopyData(pbOut, pcbOut, aki->keyId.pb, aki->keyId.cb);
}

// The user principal name is the otherName of type 1.3.6.1.4.1.311.20.2.3
// holding a UTF8String; when several otherName entries are present the
// first one of that type is taken.
uint32_t X509_DecodeAltNameUPN(const uint8_t *pbValue, uint32_t cbValue, char *pszOut, uint32_t *pcbOut) {
  if (pbValue == nullptr) return TESSEL_ERR_ARGUMENT;
  DecodedBlock<DerArray> names;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_ALTNAME, pbValue, cbValue, DER_FLAG_NOCOPY, &names);
  if (rc != TESSEL_OK) return rc;
  const auto *n = static_cast<const AsnGeneralName *>(names->pItems);
  const AsnOtherName *upn = nullptr;
  for (uint32_t i = 0; n != nullptr && i < names->cItems && upn == nullptr; ++i)
    if (n[i].dwChoice == GN_OTHER_NAME && X509_OidEquals(n[i].u.otherName.type_id, kOidUpn)) upn = &n[i].u.otherName;
  if (upn == nullptr) return StoreEmpty(pszOut, pcbOut);
  // The value must be a UTF8String with a one-byte length; anything else
  // yields the empty text.
  const DerBlob &v = upn->value;
  uint32_t cbText = 0;
  const uint8_t *pbText = nullptr;
  if (v.cb >= 2 && v.pb[0] == DER_TAG_UTF8_STRING && v.pb[1] <= kMaxUpn && v.pb[1] <= v.cb - 2) {
    cbText = v.pb[1];
    pbText = v.pb + 2;
  }
  return X509_CopyText(pbText, cbText, reinterpret_cast<uint8_t *>(pszOut), pcbOut);
}
