// Certificate information in one call, the subject public key and its
// algorithm, the signed/to-be-signed split and the key-algorithm probe.
#include <cstdio>
#include <cstring>

#include "cryptlib/alg_ids.h"
#include "cryptlib/algs/rsa_pubkey.h"
#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Turns a DER certificate into plain outputs for callers: names, validity, key, algorithm
// identifiers and signed parts. The public functions decode into a DecodedBlock that owns the
// result, then helpers copy the requested fields into caller buffers while that block is alive.
// Every error code is passed straight up, so outputs written before a failure stay filled. Key
// copying splits two ways, RSA modulus or EC point, but functions differ in how they choose: some
// by table identifier, one by comparing the OID, and only some apply the SM2 curve rule first.
constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";
constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kOidCrlDistPoints[] = "2.5.29.31";
// DER of the OID 1.2.156.10197.1.301, the SM2 curve.
constexpr uint8_t kSm2CurveParams[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// CopyKey compares an identifier from the algorithm table with this value, so the two must agree,
// or RSA keys would be read as EC points.
constexpr uint32_t kPkAlgRsa = 0x1;
constexpr uint32_t kPkAlgSm2 = 0x10;
constexpr uint32_t kKeyRecordAlg = 0x30;

// A key record: SEQUENCE { INTEGER 1, OCTET STRING "SDKS", OCTET STRING
// of 1024 bytes } of 1041 bytes in all.
constexpr uint32_t kKeyRecordLength = 1041;
// The prefix is 17 bytes, and 17 + 1024 gives the 1041 of kKeyRecordLength. The outer length
// 0x040D is 1037, which with its own 4 header bytes is again 1041. Change these together.
constexpr uint8_t kKeyRecordPrefix[] = {0x30, 0x82, 0x04, 0x0D, 0x02, 0x01, 0x01, 0x04, 0x04,
                                        0x53, 0x44, 0x4B, 0x53, 0x04, 0x82, 0x04, 0x00};
// Inputs up to this length are taken as key records without parsing.
constexpr uint32_t kMaxKeyRecordGuess = 300;
// "解析证书失败！" in the library's code page.
constexpr char kCertUnreadable[] = "\xbd\xe2\xce\xf6\xd6\xa4\xca\xe9\xca\xa7\xb0\xdc\xa3\xa1\n";

// The key of a decoded public-key info: the modulus for identifier 1,
// otherwise the EC point without its prefix.
uint32_t CopyKey(const AsnPKInfo &pk, uint32_t dwAlgId, uint8_t *pbKey, uint32_t *pcbKey) {
  const DerBitString &bits = pk.PublicKey;
  // The two null arguments leave out the exponent. Any identifier other than 1 takes the EC path,
  // where data not starting with 0x04 is refused.
  if (dwAlgId == kPkAlgRsa) return RSA_DecodePublicKey(bits.pb, bits.cb, pbKey, pcbKey, nullptr, nullptr);
  return Cert_GetEccPoint(bits.pb, bits.cb, pbKey, pcbKey);
}

// The algorithm table's identifier of a decoded algorithm OID
// (TESSEL_ERR_ALG_OID when unknown).
uint32_t OidToAlgId(const AsnAlgId &alg, uint32_t *pdwAlgId) {
  // A null OID text is replaced by an empty one, so the look-up never receives a null pointer.
  return Alg_OidToId(alg.algorithm != nullptr ? alg.algorithm : "", pdwAlgId);
}

// The subject name; when it has no OU, the private extension's text (at
// most 63 bytes) takes its place.
uint32_t GetSubject(const AsnTBSCert *pTBS, CertNameInfo *pSubject) {
  uint32_t rc = Cert_DecodeName(pTBS->Subject.pb, pTBS->Subject.cb, pSubject);
  // Returns on a decoding error and also, with TESSEL_OK, when the name already has an OU. The
  // extension never overrides a real one.
  if (rc != TESSEL_OK || pSubject->OU[0] != '\0') return rc;
  // Sized from OU itself, so the capacity passed to the property reader follows the field if its
  // width changes.
  uint8_t text[sizeof pSubject->OU];
  uint32_t cbText = sizeof text;
  rc = Cert_GetTBSProperty(pTBS, CERT_PROP_PRIVATE_TEXT, text, &cbText);
  if (rc != TESSEL_OK) return rc;
  if (cbText != 0) memcpy(pSubject->OU, text, cbText);
  return TESSEL_OK;
}

uint32_t GetCrlUrl(const AsnTBSCert *pTBS, char *szCRLDistPoint) {
  // Emptied first because two successful outcomes write nothing later: a missing extension, and a
  // full name without a URL. Without this the caller would read stale bytes.
  szCRLDistPoint[0] = '\0';
  Log_Print(LOG_ASN, "before CRLDistPoints()...\n");
  const AsnExtension *e = X509_FindExtension(pTBS, kOidCrlDistPoints);
  if (e == nullptr) return TESSEL_OK;
  Log_Print(LOG_ASN, "before X509_DecodeCRLDistPoints()...\n");
  // The capacity includes the terminator, so a URL of 99 bytes fits and one of 100 fails with
  // TESSEL_ERR_CODING.
  uint32_t cb = CERT_CRL_URL_BUFFER;
  return X509_DecodeCRLDistPoints(e->extnValue.pb, e->extnValue.cb, szCRLDistPoint, &cb);
}

// Steps 2 to 11 of Cert_GetCertInfoEx2, stopping at the first failure.
uint32_t FillCertInfo(const AsnTBSCert *pTBS, uint32_t *pdwVersion, uint8_t *pbSerialNumber,
                      uint32_t *pcbSerialNumber, uint32_t *pdwSignAlgId, CertNameInfo *pIssuer, CertTime *pNotBefore,
                      CertTime *pNotAfter, uint8_t *pSubjectUid, CertNameInfo *pSubject, uint32_t *pdwPkAlgId,
                      uint8_t *pbPublicKey, uint32_t *pcbPublicKey, char *szCRLDistPoint) {
  uint32_t rc = TESSEL_OK;
  if (pdwVersion != nullptr) *pdwVersion = pTBS->Version;
  Log_Print(LOG_ASN, "before CheckAndCopyData()...\n");
  // There is no null test here, unlike the other outputs. CheckAndCopyData receives the caller's
  // pointers as they are.
  rc = CheckAndCopyData(pbSerialNumber, pcbSerialNumber, pTBS->SerialNum.pb, pTBS->SerialNum.cb);
  if (rc != TESSEL_OK) return rc;
  // The look-up sits behind the null test, so an unknown signature algorithm fails the call only
  // when its identifier was asked for.
  if (pdwSignAlgId != nullptr && (rc = OidToAlgId(pTBS->SignAlgId, pdwSignAlgId)) != TESSEL_OK) return rc;
  Log_Print(LOG_ASN, "before Cert_DecodeName()...\n");
  if (pIssuer != nullptr && (rc = Cert_DecodeName(pTBS->Issuer.pb, pTBS->Issuer.cb, pIssuer)) != TESSEL_OK)
    return rc;
  Log_Print(LOG_ASN, "before validity()...\n");
  if (pNotBefore != nullptr) *pNotBefore = pTBS->Vilidity.NotBefore;
  if (pNotAfter != nullptr) *pNotAfter = pTBS->Vilidity.NotAfter;
  Log_Print(LOG_ASN, "before Subject()...\n");
  if (pSubject != nullptr && (rc = GetSubject(pTBS, pSubject)) != TESSEL_OK) return rc;
  if (pdwPkAlgId != nullptr && (rc = Cert_GetPkAlgId(&pTBS->PKInfo, pdwPkAlgId)) != TESSEL_OK) return rc;
  // With a null pbPublicKey the whole step is skipped and pcbPublicKey is not written.
  if (pbPublicKey != nullptr) {
    const DerBitString &bits = pTBS->PKInfo.PublicKey;
    // Chosen by OID because pdwPkAlgId may be null. It also means that an algorithm missing from
    // the table is tried as an EC point instead of being refused.
    rc = X509_OidEquals(pTBS->PKInfo.algorithm.algorithm, kOidRsaEncryption)
             ? RSA_DecodePublicKey(bits.pb, bits.cb, pbPublicKey, pcbPublicKey, nullptr, nullptr)
             : Cert_GetEccPoint(bits.pb, bits.cb, pbPublicKey, pcbPublicKey);
    if (rc != TESSEL_OK) return rc;
  }
  Log_Print(LOG_ASN, "before SubjectUniqueIdentifier()...\n");
  if (pSubjectUid != nullptr) {
    // The caller's buffer holds CERT_SUBJECT_UID_BUFFER bytes: the
    // identifier and its terminator.
    const DerBitString &uid = pTBS->SubjectUid;
    // Tested before any copy, so a failure leaves the buffer untouched. 63 bytes plus the zero
    // fill the 64 exactly; 64 bytes are refused.
    if (uid.cb >= CERT_SUBJECT_UID_BUFFER) return TESSEL_ERR_BUFFER_TOO_SMALL;
    if (uid.cb != 0) memcpy(pSubjectUid, uid.pb, uid.cb);
    pSubjectUid[uid.cb] = 0;
  }
  if (szCRLDistPoint != nullptr && (rc = GetCrlUrl(pTBS, szCRLDistPoint)) != TESSEL_OK) return rc;
  return TESSEL_OK;
}

}  // namespace

uint32_t Cert_GetCertInfoEx2(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwVersion, uint8_t *pbSerialNumber,
                             uint32_t *pcbSerialNumber, uint32_t *pdwSignAlgId, CertNameInfo *pIssuer,
                             CertTime *pNotBefore, CertTime *pNotAfter, uint8_t *pSubjectUid, CertNameInfo *pSubject,
                             uint32_t *pdwPkAlgId, uint8_t *pbPublicKey, uint32_t *pcbPublicKey,
                             char *szCRLDistPoint) {
  Log_Call(LOG_ASN, 0, LOG_ENTRY, "Cert_GetCertInfoEx2", "  cbCert=%d\n", static_cast<int>(cbCert));
  Log_Print(LOG_ASN, "before Cert_DecodeCertInfo()...\n");
  DecodedBlock<AsnTBSCert> tbs;
  // The decoder that includes extensions is needed here, since the CRL URL and the substitute OU
  // are both read from them.
  uint32_t rc = Cert_DecodeCertInfo(pbCert, cbCert, tbs.out());
  if (rc == TESSEL_OK) {
    rc = FillCertInfo(tbs.get(), pdwVersion, pbSerialNumber, pcbSerialNumber, pdwSignAlgId, pIssuer, pNotBefore,
                      pNotAfter, pSubjectUid, pSubject, pdwPkAlgId, pbPublicKey, pcbPublicKey, szCRLDistPoint);
    Log_Print(LOG_ASN, "before free()...\n");
  }
  Log_Call(LOG_ASN, rc, LOG_EXIT, "Cert_GetCertInfoEx2", "\n");
  return rc;
}

uint32_t Cert_GetCertInfoEx(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwVersion, uint8_t *pbSerialNumber,
                            uint32_t *pcbSerialNumber, uint32_t *pdwSignAlgId, CertNameInfo *pIssuer,
                            CertTime *pNotBefore, CertTime *pNotAfter, uint8_t *pSubjectUid, CertNameInfo *pSubject,
                            uint8_t *pbPublicKey, uint32_t *pcbPublicKey, char *szCRLDistPoint) {
  // The null stands for pdwPkAlgId, so that look-up is skipped and cannot fail the call.
  return Cert_GetCertInfoEx2(pbCert, cbCert, pdwVersion, pbSerialNumber, pcbSerialNumber, pdwSignAlgId, pIssuer,
                             pNotBefore, pNotAfter, pSubjectUid, pSubject, nullptr, pbPublicKey, pcbPublicKey,
                             szCRLDistPoint);
}

uint32_t Cert_GetPkAlgId(const AsnPKInfo *pPKInfo, uint32_t *pdwAlgId) {
  if (pPKInfo == nullptr || pdwAlgId == nullptr) return TESSEL_ERR_ARGUMENT;
  const AsnAlgId &alg = pPKInfo->algorithm;
  // The length is compared before memcmp, which keeps the read inside the parameters. An EC key
  // with other parameters falls through to the plain table look-up.
  if (X509_OidEquals(alg.algorithm, kOidEcPublicKey) && alg.algparams.cb == sizeof kSm2CurveParams &&
      memcmp(alg.algparams.pb, kSm2CurveParams, sizeof kSm2CurveParams) == 0) {
    *pdwAlgId = kPkAlgSm2;
    return TESSEL_OK;
  }
  return Alg_OidToId(alg.algorithm != nullptr ? alg.algorithm : "", pdwAlgId);
}

uint32_t Cert_GetPKInfoKey(const AsnPKInfo *pPKInfo, uint32_t *pdwAlgId, uint8_t *pbKey, uint32_t *pcbKey) {
  if (pPKInfo == nullptr) return TESSEL_ERR_ARGUMENT;
  uint32_t alg = 0;
  uint32_t rc = OidToAlgId(pPKInfo->algorithm, &alg);
  // Stored before the result is checked, so a failed look-up still overwrites the caller's value.
  if (pdwAlgId != nullptr) *pdwAlgId = alg;
  if (rc != TESSEL_OK) return rc;
  return CopyKey(*pPKInfo, alg, pbKey, pcbKey);
}

uint32_t Cert_GetPublicKey(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwPkAlgId, uint8_t *pbKey,
                           uint32_t *pcbKey) {
  DecodedBlock<AsnTBSCert> tbs;
  // The key lies outside the extensions, so the decoder that leaves them out is enough.
  uint32_t rc = Cert_DecodeCertInfoRaw(pbCert, cbCert, tbs.out());
  if (rc != TESSEL_OK) return rc;
  uint32_t alg = 0;
  rc = Cert_GetPkAlgId(&tbs->PKInfo, &alg);
  if (rc != TESSEL_OK) return rc;
  // Set only after a successful look-up, but before the key copy, so it stays valid if the copy
  // then fails.
  if (pdwPkAlgId != nullptr) *pdwPkAlgId = alg;
  return CopyKey(tbs->PKInfo, alg, pbKey, pcbKey);
}

uint32_t Cert_GetEccPoint(const uint8_t *pbBits, uint32_t cbBits, uint8_t *pbOut, uint32_t *pcbOut) {
  // Only the uncompressed form 04 || X || Y is used by the library.
  if (pbBits == nullptr || cbBits == 0 || pbBits[0] != 0x04) return TESSEL_ERR_DATA_FORMAT;
  // The zero-length test above keeps cbBits - 1 from wrapping. A 65-byte point gives 64 bytes, X
  // followed by Y.
  return CheckAndCopyData(pbOut, pcbOut, pbBits + 1, cbBits - 1);
}

uint32_t Cert_SplitSigned(const uint8_t *pbCert, uint32_t cbCert, uint8_t *pbTBS, uint32_t *pcbTBS,
                          uint32_t *pdwSignAlgId, uint8_t *pbSignature, uint32_t *pcbSignature) {
  if (pbCert == nullptr) return TESSEL_ERR_ARGUMENT;
  DecodedBlock<AsnCert> cert;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_CERT, pbCert, cbCert, DER_FLAG_NOCOPY, &cert);
  if (rc != TESSEL_OK) return rc;
  // The to-be-signed bytes go out first. If the algorithm is then unknown, they are already copied
  // while the identifier and signature are not.
  rc = CheckAndCopyData(pbTBS, pcbTBS, cert->ToBeSigned.pb, cert->ToBeSigned.cb);
  if (rc != TESSEL_OK) return rc;
  uint32_t alg = 0;
  rc = OidToAlgId(cert->SignAlgId, &alg);
  if (rc != TESSEL_OK) return rc;
  if (pdwSignAlgId != nullptr) *pdwSignAlgId = alg;
  return CheckAndCopyData(pbSignature, pcbSignature, cert->Signature.pb, cert->Signature.cb);
}

uint32_t Cert_GetKeyAlgId(const uint8_t *pbCert, uint32_t cbCert) {
  if (cbCert == kKeyRecordLength && pbCert != nullptr && memcmp(pbCert, kKeyRecordPrefix, sizeof kKeyRecordPrefix) == 0)
    return kKeyRecordAlg;
  // Decided on length alone, without reading pbCert, so null or empty input gets this answer too.
  // The exact record test must come first, as 1041 is above this limit.
  if (cbCert <= kMaxKeyRecordGuess) return kKeyRecordAlg;
  uint8_t key[512];
  uint32_t cbKey = sizeof key;
  uint32_t alg = 0;
  // The key bytes are discarded, yet extracting them must succeed: a known algorithm whose key
  // cannot be copied into the 512 bytes is also reported as unreadable.
  if (Cert_GetPublicKey(pbCert, cbCert, &alg, key, &cbKey) != TESSEL_OK) {
    fputs(kCertUnreadable, stdout);
    return CERT_KEY_ALG_UNREADABLE;
  }
  return alg;
}
