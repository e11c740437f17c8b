// The view of a received PKCS#7 message: decoded once, then read part by
// part through parameter numbers.
#ifndef TESSEL_CRYPTLIB_PKCS7_ASN_PKCS7_MSG_H
#define TESSEL_CRYPTLIB_PKCS7_ASN_PKCS7_MSG_H

#include <cstdint>

#include "cryptlib/pkcs7_asn/asn1.h"

// A decoded message: the structure type of its content type and the
// decoded block of its inner structure.
struct Pkcs7Msg {
  uint32_t dwMsgType;
  void *pvContent;
};

// Parameter numbers of PKCS7_MsgGetParam ("i": the index argument).
enum : uint32_t {
  PKCS7_PARAM_TYPE = 1,                // message type, 4 bytes
  PKCS7_PARAM_CONTENT = 3,             // content bytes (encrypted for enveloped kinds)
  PKCS7_PARAM_SIGNER_COUNT = 5,        // 4 bytes
  PKCS7_PARAM_SIGNER_HASH_ALG = 8,     // signer i: digest algorithm identifier, 4 bytes
  PKCS7_PARAM_SIGNER_AUTH_ATTR = 9,    // signer i: the [0] element
  PKCS7_PARAM_SIGNER_UNAUTH_ATTR = 10, // signer i: the [1] element
  PKCS7_PARAM_CERT_COUNT = 11,         // 4 bytes
  PKCS7_PARAM_CERT = 12,               // certificate i; empty past the end
  PKCS7_PARAM_RECIPIENT_COUNT = 17,    // 4 bytes
  PKCS7_PARAM_HASH_ALG = 20,           // digested data: digest algorithm identifier
  PKCS7_PARAM_HASH = 21,               // digested data: the digest
  PKCS7_PARAM_SIGNER_SIGNATURE = 27,   // signer i: signature value
  PKCS7_PARAM_SIGNER_SERIAL = 40,      // signer i: serial number bytes
  PKCS7_PARAM_SIGNER_ISSUER = 41,      // signer i: issuer name DER
  PKCS7_PARAM_SIGNER_TIME = 42,        // signer i: signing time, CertTime
  PKCS7_PARAM_SIGNER_DIGEST = 43,      // signer i: message digest attribute
  PKCS7_PARAM_RECIP_SERIAL = 44,       // recipient i: serial number bytes
  PKCS7_PARAM_RECIP_ISSUER = 45,       // recipient i: issuer name DER
  PKCS7_PARAM_RECIP_KEY = 46,          // recipient i: encrypted session key
  PKCS7_PARAM_CONTENT_ENC_ALG = 47,    // content-encryption algorithm identifier
  PKCS7_PARAM_CONTENT_ENC_PARAMS = 48, // content-encryption parameters element
  PKCS7_PARAM_SIGNER_SIGN_ALG = 49,    // signer i: signature algorithm identifier
  PKCS7_PARAM_RECIP_KEY_ALG = 50,      // recipient i: key-encryption algorithm identifier
};

// Flag of PKCS7_MsgGetParam: return a pointer into the view instead of a copy.
constexpr uint32_t PKCS7_PARAM_BY_POINTER = 0x1;

// PKCS7_GetContentType decodes the outer ContentInfo and stores the
// structure type of its content type in *pdwMsgType (0 when the type is
// not known). Returns the result of the decode.
[[nodiscard]] uint32_t PKCS7_GetContentType(const uint8_t *pbEncoded, uint32_t cbEncoded, uint32_t *pdwMsgType);
// PKCS7_DecodeContents decodes a ContentInfo whose content type maps to
// dwMsgType (else TESSEL_ERR_ENCODING_FORMAT) and returns its inner structure as a new block
// (release with Mem_Free). *pcbEncoded is in the input length, out the
// bytes of the ContentInfo.
[[nodiscard]] uint32_t PKCS7_DecodeContents(uint32_t dwEncodingType, uint32_t dwMsgType, const uint8_t *pbEncoded,
                                            uint32_t *pcbEncoded, uint32_t dwFlags, void **ppvStructInfo);
// PKCS7_MsgDecode decodes a message into a new view (*ppMsg, null on
// failure; release with PKCS7_MsgFree). With DER_FLAG_NOCOPY the view
// points into pbEncoded, which must stay alive and unchanged meanwhile.
[[nodiscard]] uint32_t PKCS7_MsgDecode(const uint8_t *pbEncoded, uint32_t cbEncoded, uint32_t dwFlags,
                                       Pkcs7Msg **ppMsg);
// PKCS7_MsgGetParam returns one part of the message. With
// PKCS7_PARAM_BY_POINTER, ppbData is a const uint8_t ** that receives a
// pointer into the view; otherwise ppbData is the output buffer and the
// part is copied under the output convention. Algorithm identifiers,
// PKCS7_PARAM_SIGNER_TIME and PKCS7_PARAM_SIGNER_DIGEST are always copied
// (the last two are refused by pointer with TESSEL_ERR_PARAMETER).
// TESSEL_ERR_PARAMETER for a null message, a parameter the kind lacks, an
// index out of range; TESSEL_ERR_ENCODING_FORMAT for a message type of no
// known kind.
[[nodiscard]] uint32_t PKCS7_MsgGetParam(const Pkcs7Msg *pMsg, uint32_t dwParamType, uint32_t dwIndex,
                                         uint32_t dwFlags, void *ppbData, uint32_t *pcbData);
// PKCS7_MsgFree releases a view; null is ignored.
void PKCS7_MsgFree(Pkcs7Msg *pMsg);

// PKCS7_DecodeAuthAttrs reads a signer's authenticated attributes (the
// whole [0] element): the message digest into pbDigest (size convention of
// *pcbDigest) and the signing time into pTime (8 bytes, size convention of
// *pcbTime); an output whose length pointer is null is not looked for.
// Attributes that are absent leave their outputs untouched. The input is
// not modified.
[[nodiscard]] uint32_t PKCS7_DecodeAuthAttrs(const uint8_t *pbAttrs, uint32_t cbAttrs, uint8_t *pbDigest,
                                             uint32_t *pcbDigest, CertTime *pTime, uint32_t *pcbTime);

#endif
