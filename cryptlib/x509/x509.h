// X.509 certificate decoding: the to-be-signed fields, distinguished names
// as fixed-width text records, the subject public key and the handful of
// extensions the library reads. Nothing here checks a signature, a validity
// period or trust.
#ifndef TESSEL_CRYPTLIB_X509_X509_H
#define TESSEL_CRYPTLIB_X509_X509_H

#include <cstdint>

#include "cryptlib/pkcs7_asn/asn1.h"

// CertNameInfo is a distinguished name as thirteen NUL-terminated text
// fields of fixed width (653 bytes, byte-aligned: callers keep it as a
// plain byte block). Values are in the library's code page.
struct CertNameInfo {
  char CN[64];      // 2.5.4.3
  char SN[40];      // 2.5.4.4
  char G[16];       // 2.5.4.42
  char C[16];       // 2.5.4.6
  char ST[64];      // 2.5.4.8
  char L[64];       // 2.5.4.7
  char STREET[64];  // never filled
  char O[64];       // 2.5.4.10
  char OU[64];      // 2.5.4.11
  char T[64];       // 2.5.4.12
  char I[5];        // never filled
  char Email[64];   // 1.2.840.113549.1.9.1
  char DC[64];      // never filled
};
static_assert(sizeof(CertNameInfo) == 653, "CertNameInfo is a 653-byte record");

// Property numbers of Cert_GetTBSProperty and Cert_GetProperty.
enum CertPropId : uint32_t {
  CERT_PROP_VERSION = 1,           // 4-byte integer (v3 gives 2)
  CERT_PROP_SERIAL = 2,            // serial number bytes
  CERT_PROP_SIGN_ALG = 3,          // 4-byte signature algorithm identifier
  CERT_PROP_ISSUER = 4,            // issuer name, DER
  CERT_PROP_NOT_BEFORE = 5,        // CertTime, 8 bytes
  CERT_PROP_NOT_AFTER = 6,         // CertTime, 8 bytes
  CERT_PROP_SUBJECT = 7,           // subject name, DER
  CERT_PROP_PUBLIC_KEY_BITS = 8,   // subject public key bit-string content
  CERT_PROP_ISSUER_UID = 9,        // issuer unique identifier bits
  CERT_PROP_SUBJECT_UID = 10,      // subject unique identifier bits
  CERT_PROP_ISSUER_NAME = 12,      // issuer as CertNameInfo
  CERT_PROP_SUBJECT_NAME = 13,     // subject as CertNameInfo
  CERT_PROP_KEY_VALUE = 14,        // RSA modulus, or EC point without 0x04
  CERT_PROP_RSA_EXPONENT = 15,     // RSA public exponent bytes
  CERT_PROP_CRL_URL = 16,          // first CRL distribution point URL, NUL-terminated
  CERT_PROP_OCSP_URL = 17,         // OCSP responder URL, NUL-terminated
  CERT_PROP_AUTH_KEY_ID = 18,      // authority key identifier
  CERT_PROP_SUBJECT_KEY_ID = 19,   // subject key identifier
  CERT_PROP_UPN = 20,              // user principal name, NUL-terminated
  CERT_PROP_PRIVATE_TEXT = 23,     // text of extension 1.3.6.1.4.1.5315.100.5.1
  CERT_PROP_PK_ALG = 25,           // 4-byte public-key algorithm identifier
  CERT_PROP_PK_PARAMS = 26,        // public-key algorithm parameters, DER
  CERT_PROP_PUBLIC_KEY_BITS2 = 27, // same as CERT_PROP_PUBLIC_KEY_BITS
  CERT_PROP_SIGN_ALG_NAME = 103,   // signature algorithm name, no terminator
};

// Size of the buffer that Cert_GetCertInfoEx2 expects at szCRLDistPoint.
constexpr uint32_t CERT_CRL_URL_BUFFER = 100;
// Size of the buffer that Cert_GetCertInfoEx2 expects at pSubjectUid: the
// identifier bytes and a terminating zero.
constexpr uint32_t CERT_SUBJECT_UID_BUFFER = 64;
// Cert_GetKeyAlgId's answer when the certificate cannot be read.
constexpr uint32_t CERT_KEY_ALG_UNREADABLE = 0xFFFFFFFFu;

// Cert_DecodeCertInfo decodes a DER certificate and returns its
// to-be-signed fields, extensions included, in one block that the caller
// frees with Mem_Free (*ppTBS is null on failure). Template errors pass
// through; TESSEL_ERR_ARGUMENT for null arguments.
[[nodiscard]] uint32_t Cert_DecodeCertInfo(const uint8_t *pbCert, uint32_t cbCert, AsnTBSCert **ppTBS);
// Cert_DecodeCertInfoRaw is Cert_DecodeCertInfo without the extensions
// (the Extensions field stays empty).
[[nodiscard]] uint32_t Cert_DecodeCertInfoRaw(const uint8_t *pbCert, uint32_t cbCert, AsnTBSCert **ppTBS);

// Cert_GetTBSProperty copies one property (CertPropId) of a decoded view
// under the output convention. TESSEL_ERR_ARGUMENT for an unknown number or
// a null view.
[[nodiscard]] uint32_t Cert_GetTBSProperty(const AsnTBSCert *pTBS, uint32_t dwPropId, uint8_t *pbOut,
                                           uint32_t *pcbOut);
// Cert_GetProperty decodes the certificate, reads one property, releases.
[[nodiscard]] uint32_t Cert_GetProperty(const uint8_t *pbCert, uint32_t cbCert, uint32_t dwPropId, uint8_t *pbOut,
                                        uint32_t *pcbOut);

// Cert_DecodeName fills a CertNameInfo from a DER Name (the last attribute
// of each known type wins; values of 0 or more than 127 bytes are
// skipped). TESSEL_ERR_ARGUMENT when the input or the record pointer is
// null.
[[nodiscard]] uint32_t Cert_DecodeName(const uint8_t *pbName, uint32_t cbName, CertNameInfo *pNameInfo);

// Cert_GetCertInfoEx2 decodes a certificate into the outputs that are not
// null: version, serial number (output convention), signature algorithm
// identifier, issuer, validity, subject unique identifier (a buffer of
// CERT_SUBJECT_UID_BUFFER bytes; TESSEL_ERR_BUFFER_TOO_SMALL when the
// identifier does not fit),
// subject (OU from extension 1.3.6.1.4.1.5315.100.5.1 when the name has
// none), public-key algorithm, public key (modulus or EC point, output
// convention) and the CRL distribution point URL (a buffer of
// CERT_CRL_URL_BUFFER bytes; TESSEL_ERR_CODING when the URL does not fit).
// Stops at the
// first failure; outputs of earlier steps stay filled.
[[nodiscard]] uint32_t Cert_GetCertInfoEx2(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwVersion,
                                           uint8_t *pbSerialNumber, uint32_t *pcbSerialNumber,
                                           uint32_t *pdwSignAlgId, CertNameInfo *pIssuer, CertTime *pNotBefore,
                                           CertTime *pNotAfter, uint8_t *pSubjectUid, CertNameInfo *pSubject,
                                           uint32_t *pdwPkAlgId, uint8_t *pbPublicKey, uint32_t *pcbPublicKey,
                                           char *szCRLDistPoint);
// Cert_GetCertInfoEx is Cert_GetCertInfoEx2 without the public-key
// algorithm output.
[[nodiscard]] uint32_t Cert_GetCertInfoEx(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwVersion,
                                          uint8_t *pbSerialNumber, uint32_t *pcbSerialNumber, uint32_t *pdwSignAlgId,
                                          CertNameInfo *pIssuer, CertTime *pNotBefore, CertTime *pNotAfter,
                                          uint8_t *pSubjectUid, CertNameInfo *pSubject, uint8_t *pbPublicKey,
                                          uint32_t *pcbPublicKey, char *szCRLDistPoint);

// Cert_GetPkAlgId gives the public-key algorithm identifier of a decoded
// key: 0x10 for an id-ecPublicKey key on the SM2 curve, otherwise the
// algorithm table's identifier of the OID (TESSEL_ERR_ALG_OID when unknown).
[[nodiscard]] uint32_t Cert_GetPkAlgId(const AsnPKInfo *pPKInfo, uint32_t *pdwAlgId);
// Cert_GetPKInfoKey stores the identifier of the plain OID look-up (no
// curve rule), then copies the RSA modulus (identifier 1) or the EC point
// without its 0x04 prefix under the output convention.
[[nodiscard]] uint32_t Cert_GetPKInfoKey(const AsnPKInfo *pPKInfo, uint32_t *pdwAlgId, uint8_t *pbKey,
                                         uint32_t *pcbKey);
// Cert_GetPublicKey decodes a certificate and gives Cert_GetPkAlgId's
// identifier and the modulus (identifier 1) or the EC point.
[[nodiscard]] uint32_t Cert_GetPublicKey(const uint8_t *pbCert, uint32_t cbCert, uint32_t *pdwPkAlgId, uint8_t *pbKey,
                                         uint32_t *pcbKey);
// Cert_GetEccPoint copies an uncompressed point without its 0x04 prefix;
// TESSEL_ERR_DATA_FORMAT when the first byte is not 0x04.
[[nodiscard]] uint32_t Cert_GetEccPoint(const uint8_t *pbBits, uint32_t cbBits, uint8_t *pbOut, uint32_t *pcbOut);
// Cert_SplitSigned gives the to-be-signed DER, the signature algorithm
// identifier (TESSEL_ERR_ALG_OID when unknown) and the signature bits of a
// certificate.
[[nodiscard]] uint32_t Cert_SplitSigned(const uint8_t *pbCert, uint32_t cbCert, uint8_t *pbTBS, uint32_t *pcbTBS,
                                        uint32_t *pdwSignAlgId, uint8_t *pbSignature, uint32_t *pcbSignature);
// Cert_GetKeyAlgId probes the key algorithm of a certificate or key
// record: 0x30 for a key record and for inputs of at most 300 bytes, else
// Cert_GetPublicKey's identifier, or CERT_KEY_ALG_UNREADABLE.
uint32_t Cert_GetKeyAlgId(const uint8_t *pbCert, uint32_t cbCert);

// Extension readers; each takes the extension's value bytes.
// X509_DecodeCRLDistPoints copies the first URL of the first full-name
// distribution point, NUL-terminated (TESSEL_ERR_CODING when the buffer is
// too short).
[[nodiscard]] uint32_t X509_DecodeCRLDistPoints(const uint8_t *pbValue, uint32_t cbValue, char *pszOut,
                                                uint32_t *pcbOut);
// X509_DecodeAuthInfoAccess copies the OCSP responder URL, NUL-terminated
// (empty when there is none; TESSEL_ERR_CODING when the buffer is too
// short).
[[nodiscard]] uint32_t X509_DecodeAuthInfoAccess(const uint8_t *pbValue, uint32_t cbValue, char *pszOut,
                                                 uint32_t *pcbOut);
// X509_DecodeAuthKeyId copies the key identifier of an authority key
// identifier (length 0 when it has none).
[[nodiscard]] uint32_t X509_DecodeAuthKeyId(const uint8_t *pbValue, uint32_t cbValue, uint8_t *pbOut,
                                            uint32_t *pcbOut);
// X509_DecodeAltNameUPN copies the user principal name of a subject
// alternative name, NUL-terminated (empty when there is none).
[[nodiscard]] uint32_t X509_DecodeAltNameUPN(const uint8_t *pbValue, uint32_t cbValue, char *pszOut,
                                             uint32_t *pcbOut);

#endif
