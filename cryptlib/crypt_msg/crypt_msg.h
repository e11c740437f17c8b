// PKCS#7 signed data: made with the token's key, and checked against the
// data the caller says were signed. Messages come in the RSA form
// (SignedData, content types 1.2.840.113549.1.7.x) and the SM2 form of
// GM/T 0010 (SM2SigedData, 1.2.156.10197.6.1.4.2.x).
#ifndef TESSEL_CRYPTLIB_CRYPT_MSG_CRYPT_MSG_H
#define TESSEL_CRYPTLIB_CRYPT_MSG_CRYPT_MSG_H

#include <cstdint>

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/pkcs7_asn/der.h"

// dwFlags of Crypt_SignData and PKCS7_EncodeSignedDataEx.
constexpr uint32_t SIGN_FLAG_ATTACHED = 0x1;      // the data travel inside the message
constexpr uint32_t SIGN_FLAG_WITH_CERT = 0x2;     // the signer's certificate goes in
constexpr uint32_t SIGN_FLAG_NO_SIGNER = 0x4;     // content and certificates only
constexpr uint32_t SIGN_FLAG_AUTH_ATTRS = 0x8;    // sign authenticated attributes
constexpr uint32_t SIGN_FLAG_DIGEST = 0x10;       // the data are a digest
constexpr uint32_t SIGN_FLAG_TWO_CERTS = 0x40;    // signer's and a second certificate
constexpr uint32_t SIGN_FLAG_WITH_HEADER = 0x800000;  // the signature-with-header record

// dwFlags of Crypt_VerifySignedData.
constexpr uint32_t VERIFY_FLAG_DIGEST = 0x10;         // pbData is a digest
constexpr uint32_t VERIFY_FLAG_HEADER = 0x800000;     // 190 bytes: a signature with header
constexpr uint32_t SIGN_HEADER_RECORD_BYTES = 190;

// Content kinds of PKCS7_EncodeAuthAttrs: the data content type written
// into the content-type attribute.
constexpr uint32_t AUTH_ATTR_CONTENT_RSA = 1;   // 1.2.840.113549.1.7.1
constexpr uint32_t AUTH_ATTR_CONTENT_SM2 = 15;  // 1.2.156.10197.6.1.4.2.1

// Working limits of signed-data creation.
constexpr uint32_t SIGN_DIGEST_MAX = 64;
constexpr uint32_t SIGN_SIGNATURE_MAX = 512;
constexpr uint32_t SIGN_CERT_MAX = 2048;
constexpr uint32_t SIGN_AUTH_ATTRS_MAX = 500;

// A signed message without signer ("input data error").
constexpr uint32_t MSG_ERR_NO_SIGNER = 0xCF;

// One certificate of the message's certificate set.
struct SignCertBlob {
  uint32_t cb;
  const uint8_t *pb;
};

// PKCS7_InitAuthAttrText makes the sequence-number attribute's text
// available; library start-up calls it once. Until then signers carry no
// sequence-number attribute.
void PKCS7_InitAuthAttrText();

// PKCS7_EncodeAuthAttrs encodes the authenticated attributes of a signer
// as a SET OF Attribute (tag 0x31): content type (dwContentKind 15: the SM2
// data type, else the RSA one), signing time when pSignTime is given, the
// message digest and the sequence-number attribute. Size convention.
[[nodiscard]] uint32_t PKCS7_EncodeAuthAttrs(const uint8_t *pbDigest, uint32_t cbDigest, const CertTime *pSignTime,
                                             uint32_t dwContentKind, uint8_t *pbOut, uint32_t *pcbOut);

// PKCS7_EncodeSignedDataEx builds a SignedData, or an SM2SigedData when
// dwPkAlgId is 0x10 (SM2) or 0x20 (the signature algorithm of that name,
// written as the signer's algorithm itself), inside a ContentInfo. pbData
// with flag 0x1 is the encapsulated content; with flag 0x8 the signer
// carries the authenticated attributes of pbDigest and pSignTime, encoded
// again exactly as PKCS7_EncodeAuthAttrs encoded them for the signature
// (never with 0x20); pCerts is the certificate set; pbCert the signer's
// certificate, whose issuer and serial number name the signer. Without a
// signature the message has no digest algorithm and no signer.
// TESSEL_ERR_ALG_OID when a signed message's hash or key algorithm has no
// OID. Size convention.
[[nodiscard]] uint32_t PKCS7_EncodeSignedDataEx(uint32_t dwFlags, uint32_t dwHashAlgId, const uint8_t *pbData,
                                                uint32_t cbData, const uint8_t *pbDigest, uint32_t cbDigest,
                                                const SignCertBlob *pCerts, uint32_t cCerts,
                                                const CertTime *pSignTime, uint32_t dwPkAlgId,
                                                const uint8_t *pbCert, uint32_t cbCert, const uint8_t *pbSignature,
                                                uint32_t cbSignature, uint8_t *pbSignedData,
                                                uint32_t *pcbSignedData);

// Crypt_VerifySignedDataEx checks the first signer of a signed message
// (RSA, SM2 and user-identifier forms) against pbData (the signed data,
// or with flag 0x10 their digest) and, on success, copies the signer
// certificate it used to pbSignerCert under the size convention (nothing
// when pcbSignerCert is null). 0 when the signature is valid.
[[nodiscard]] uint32_t Crypt_VerifySignedDataEx(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData,
                                                uint32_t dwFlags, const uint8_t *pbData, uint32_t cbData,
                                                const uint8_t *pbCert, uint32_t cbCert, uint8_t *pbSignerCert,
                                                uint32_t *pcbSignerCert);

#endif
