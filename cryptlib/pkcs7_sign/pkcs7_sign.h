// Enveloped data (plain and signed-and-enveloped, RSA and SM2 forms) and the
// fixed-size signature with header.
#ifndef TESSEL_CRYPTLIB_PKCS7_SIGN_PKCS7_SIGN_H
#define TESSEL_CRYPTLIB_PKCS7_SIGN_PKCS7_SIGN_H

#include <cstdint>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/pkcs7_asn/der.h"

// Bits of Crypt_EnvelopData's dwFlags.
constexpr uint32_t ENV_FLAG_WITH_CONTENT = 0x1;   // encrypted content inside the message
constexpr uint32_t ENV_FLAG_WITH_CERT = 0x2;      // signed forms: the signer's certificate
constexpr uint32_t ENV_FLAG_AUTH_ATTRS = 0x8;     // signed forms: sign authenticated attributes
constexpr uint32_t ENV_FLAG_SIGNED = 0x20;        // signed form with the token key's algorithm
constexpr uint32_t ENV_FLAG_RECIP_ALG_MASK = 0x00FF0000;
constexpr uint32_t ENV_FLAG_RECIP_KIND_MASK = 0xFF000000;

// The signer of a signed-and-enveloped message as PKCS7_EncodeSignEnvDataEx
// takes it: the signer certificate (issuer and serial number are taken from
// it), the algorithms, the encoded authenticated attributes (a SET OF
// element starting 0x31, or none), the certificates to carry and the
// signature already encrypted under the session key.
struct Pkcs7EnvSigner {
  uint32_t dwHashAlgId;
  uint32_t dwPkAlgId;
  const uint8_t *pbCert;
  uint32_t cbCert;
  const uint8_t *pbAuthAttrs;
  uint32_t cbAuthAttrs;
  const DerBlob *pCerts;
  uint32_t cCerts;
  const uint8_t *pbEncSignature;
  uint32_t cbEncSignature;
};

// PKCS7_EncodeEnvelopedDataEx encodes EnvelopData (3) or, for a recipient
// key algorithm of SM2 (0x10), SM2EnvlpData (17) inside a ContentInfo under
// the output convention. The recipient certificate gives issuer and serial
// number; the initial vector (may be empty) becomes the content
// algorithm's OCTET STRING parameter; the encrypted content is written only
// with ENV_FLAG_WITH_CONTENT. TESSEL_ERR_ALG_OID for an algorithm without
// OID; certificate decoding and engine errors pass through.
[[nodiscard]] uint32_t PKCS7_EncodeEnvelopedDataEx(uint32_t dwFlags, const uint8_t *pbCert, uint32_t cbCert,
                                                   uint32_t dwPkAlgId, const uint8_t *pbEncKey, uint32_t cbEncKey,
                                                   uint32_t dwEncAlgId, const uint8_t *pbIV, uint32_t cbIV,
                                                   const uint8_t *pbEncContent, uint32_t cbEncContent,
                                                   uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData);
// PKCS7_EncodeSignEnvDataEx encodes SignEnvData (4) or, when the signer's
// or the recipient's key is SM2, SM2SigEvData (18), with the recipient and
// content arguments of PKCS7_EncodeEnvelopedDataEx and the signer.
[[nodiscard]] uint32_t PKCS7_EncodeSignEnvDataEx(uint32_t dwFlags, const uint8_t *pbCert, uint32_t cbCert,
                                                 uint32_t dwPkAlgId, const uint8_t *pbEncKey, uint32_t cbEncKey,
                                                 uint32_t dwEncAlgId, const uint8_t *pbIV, uint32_t cbIV,
                                                 const uint8_t *pbEncContent, uint32_t cbEncContent,
                                                 const Pkcs7EnvSigner *pSigner, uint8_t *pbEnvelopedData,
                                                 uint32_t *pcbEnvelopedData);

// Crypt_EnvelopData and Crypt_VerifyEnvelopedData are declared with the
// other entry points in cryptlib/crypt_api.h.

// Crypt_EnvelopSecret is Crypt_EnvelopData for key material (the key
// exchange block of the authentication): its input is not dumped to the
// trace.
uint32_t Crypt_EnvelopSecret(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                             const uint8_t *pbCert, uint32_t cbCert, uint32_t dwSignAlgId, const CertTime *pSignTime,
                             uint32_t dwFlags, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData);

// Crypt_VerifyEnvelopedDataEx is Crypt_VerifyEnvelopedData that also copies
// out the signer certificate used (output convention; length 0 for the
// enveloped forms and when the key came from the trust list without one).
uint32_t Crypt_VerifyEnvelopedDataEx(HPROV hProv, const uint8_t *pbEnvelopedData, uint32_t cbEnvelopedData,
                                     const uint8_t *pbEncContent, uint32_t cbEncContent, const uint8_t *pbCert,
                                     uint32_t cbCert, uint8_t *pbData, uint32_t *pcbData, uint8_t *pbSignerCert,
                                     uint32_t *pcbSignerCert);

// The signature with header: a 190-byte record, a 62-byte header naming
// the signer and the time, then a 128-byte RSA signature.
constexpr uint32_t HEADER_RECORD_BYTES = 190;
constexpr uint32_t HEADER_BYTES = 62;
constexpr uint32_t HEADER_SIGNATURE_BYTES = 128;
constexpr uint32_t HEADER_FLAG = 0x800000;
// Room for HeaderSerialToText's text: 16 digits and the terminator.
constexpr uint32_t HEADER_SERIAL_TEXT_MAX = 17;

// Crypt_SignWithHeader signs a 16- or 65-byte payload with the token key of
// the key kind in dwSignAlgId's upper 16 bits (2 when 0); the cmd
// (dwFlags bits 16-23, 0x80 to 0x85) fixes the input layout. The record
// goes out under the output convention. TESSEL_ERR_PARAMETER for a cmd of
// 0x86 or more, TESSEL_ERR_INPUT_LENGTH for another payload length, 0x69
// for a signer serial number of neither 6 nor 8 bytes.
uint32_t Crypt_SignWithHeader(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                              uint32_t dwFlags, uint8_t *pbSignedData, uint32_t *pcbSignedData);
// VerifySignWithHeader checks a record against the payload pbData with the
// key of pbCert, or of the user the header names; 0 when it is valid.
// TESSEL_ERR_DATA_LENGTH for a record of another length,
// TESSEL_ERR_SIGNATURE when the recovered block or header does not match,
// TESSEL_ERR_VERIFY when the payload or digest bytes differ.
uint32_t VerifySignWithHeader(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                              const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert,
                              uint8_t *pbSignerCert, uint32_t *pcbSignerCert);
// HeaderSerialToText writes the signer serial number of a record as
// upper-case hexadecimal text (12 or 16 digits, terminated) into pszText
// (HEADER_SERIAL_TEXT_MAX bytes) and returns the number of serial bytes,
// 6 or 8.
uint32_t HeaderSerialToText(const uint8_t *pbRecord, char *pszText);

#endif
