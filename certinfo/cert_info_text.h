// Display texts of a certificate's fields: the information types of the
// certificate-information component and the text each one gives.
//
// The type numbers are the certificate property numbers (CertPropId): each
// property reads as text. Numbers print in decimal, algorithm identifiers as
// "0x" and lower-case hexadecimal digits, byte strings as upper-case
// hexadecimal without separators, times as "YYYY-MM-DD hh:mm:ss" (the time
// as the certificate states it, without tenths), and names and other text
// in the library's code page. Types 1201 to 1213 and 1301 to 1313 are the
// single fields of the issuer and the subject name record.
#ifndef TESSEL_CERTINFO_CERT_INFO_TEXT_H
#define TESSEL_CERTINFO_CERT_INFO_TEXT_H

#include <cstdint>
#include <string>

#include "cryptlib/pkcs7_asn/asn1.h"

enum CertInfoType : uint32_t {
  CERT_INFO_VERSION = 1,            // decimal, as people count: a v3 certificate gives "3"
  CERT_INFO_SERIAL = 2,             // hexadecimal
  CERT_INFO_SIGN_ALG = 3,           // algorithm identifier, "0x40"
  CERT_INFO_ISSUER_DER = 4,         // hexadecimal
  CERT_INFO_NOT_BEFORE = 5,         // "YYYY-MM-DD hh:mm:ss"
  CERT_INFO_NOT_AFTER = 6,          // "YYYY-MM-DD hh:mm:ss"
  CERT_INFO_SUBJECT_DER = 7,        // hexadecimal
  CERT_INFO_PUBLIC_KEY_BITS = 8,    // hexadecimal
  CERT_INFO_ISSUER_UID = 9,         // hexadecimal, empty when absent
  CERT_INFO_SUBJECT_UID = 10,       // hexadecimal, empty when absent
  CERT_INFO_ISSUER_NAME = 12,       // "CN=..., O=..., C=..." (the record's non-empty fields)
  CERT_INFO_SUBJECT_NAME = 13,      // as CERT_INFO_ISSUER_NAME
  CERT_INFO_KEY_VALUE = 14,         // hexadecimal: RSA modulus or EC point without 0x04
  CERT_INFO_RSA_EXPONENT = 15,      // hexadecimal
  CERT_INFO_CRL_URL = 16,           // text, empty when absent
  CERT_INFO_OCSP_URL = 17,          // text, empty when absent
  CERT_INFO_AUTH_KEY_ID = 18,       // hexadecimal, empty when absent
  CERT_INFO_SUBJECT_KEY_ID = 19,    // hexadecimal, empty when absent
  CERT_INFO_UPN = 20,               // text, empty when absent
  CERT_INFO_PRIVATE_TEXT = 23,      // text of extension 1.3.6.1.4.1.5315.100.5.1
  CERT_INFO_PK_ALG = 25,            // algorithm identifier, "0x10"
  CERT_INFO_PK_PARAMS = 26,         // hexadecimal
  CERT_INFO_PUBLIC_KEY_BITS2 = 27,  // same as CERT_INFO_PUBLIC_KEY_BITS
  CERT_INFO_SIGN_ALG_NAME = 103,    // text, "SHA256withRSA"
  // CERT_INFO_ISSUER_FIELD + CertNameField: one field of the issuer record.
  CERT_INFO_ISSUER_FIELD = 1200,
  // CERT_INFO_SUBJECT_FIELD + CertNameField: one field of the subject record.
  CERT_INFO_SUBJECT_FIELD = 1300,
};

// The fields of a name record, in record order.
enum CertNameField : uint32_t {
  CERT_NAME_CN = 1,
  CERT_NAME_SN = 2,
  CERT_NAME_G = 3,
  CERT_NAME_C = 4,
  CERT_NAME_ST = 5,
  CERT_NAME_L = 6,
  CERT_NAME_STREET = 7,  // never filled
  CERT_NAME_O = 8,
  CERT_NAME_OU = 9,
  CERT_NAME_T = 10,
  CERT_NAME_I = 11,  // never filled
  CERT_NAME_EMAIL = 12,
  CERT_NAME_DC = 13,  // never filled
};

// CertInfo_IsType says whether dwInfoType is one of the information types.
bool CertInfo_IsType(uint32_t dwInfoType);

// CertInfo_Text sets *pText to the display text of one information type of
// a decoded certificate. TESSEL_ERR_ARGUMENT for an unknown type or a null
// argument; otherwise the property reader's result (for example
// TESSEL_ERR_ALG_OID for an algorithm outside the table). May throw
// std::bad_alloc.
[[nodiscard]] uint32_t CertInfo_Text(const AsnTBSCert *pTBS, uint32_t dwInfoType, std::string *pText);

// CertInfo_GetText decodes a DER certificate and gives CertInfo_Text of it.
// An unknown type is rejected before the certificate is read; decoding
// errors pass through.
[[nodiscard]] uint32_t CertInfo_GetText(const uint8_t *pbCert, uint32_t cbCert, uint32_t dwInfoType,
                                        std::string *pText);

#endif
