// The table-driven ASN.1 engine: template records, the structure tables of
// messages and certificates, the encoder and the two-pass decoder.
//
// A decoded structure is one Mem_Alloc block: the structure (its layout in
// asn_layouts.h), then a variable area with everything it points to. The
// caller releases it with one Mem_Free. With DER_FLAG_NOCOPY octet strings,
// integers, bit strings and ANY elements point into the caller's input,
// which must then outlive the block.
#ifndef TESSEL_CRYPTLIB_PKCS7_ASN_ASN1_H
#define TESSEL_CRYPTLIB_PKCS7_ASN_ASN1_H

#include <atomic>
#include <cstdint>

#include "cryptlib/pkcs7_asn/asn_layouts.h"
#include "cryptlib/pkcs7_asn/der.h"

// One template record per field.
struct asn_stru {
  const char *Ans_Name;
  uint16_t wType;    // tag byte, choice code, or ASN_ANY + tag
  uint16_t cbSize;   // bytes of the field's value in the decoded structure
  uint16_t wFlags;   // ASN_* flags below, context tag number in the low bits
  uint16_t wCount;   // sub-items, or ASN_REPEATED
  const asn_stru *pSubItems;
  const DerType *pType;  // leaf codec; null for constructed fields
};

// wType values beyond the universal tags.
constexpr uint16_t ASN_CHOICE_POS = 0xFC;  // selector: 1-based position
constexpr uint16_t ASN_CHOICE_TAG = 0xF0;  // selector: the alternative's wFlags & ASN_TAGNUM_MASK
constexpr uint16_t ASN_ANY = 0xFE00;       // + tag the element must carry (0: any)
// wFlags bits.
constexpr uint16_t ASN_TAGNUM_MASK = 0x001F;
constexpr uint16_t ASN_OPTIONAL = 0x0100;
constexpr uint16_t ASN_DEFAULT = 0x0200;   // low byte: the default value
constexpr uint16_t ASN_DEFAULT_VALUE_MASK = 0x00FF;
constexpr uint16_t ASN_EXPLICIT = 0x0400;  // with ASN_CONTEXT
// An OPTIONAL field whose element is empty (two bytes, such as the NULL
// parameters 05 00 of an algorithm) is written instead of dropped.
constexpr uint16_t ASN_KEEP_EMPTY = 0x0800;
constexpr uint16_t ASN_CONTEXT = 0x1000;   // [n], IMPLICIT unless ASN_EXPLICIT
// wCount of a repeated field (SEQUENCE OF, SET OF).
constexpr uint16_t ASN_REPEATED = 0xFFFF;

// The dwEncodingType callers pass; it is not examined.
constexpr uint32_t ASN_ENCODING_TYPE = 0x10001;

// Structure types of the message table.
enum : uint32_t {
  ASN_MSG_DATA = 1,
  ASN_MSG_SIGNEDDATA = 2,
  ASN_MSG_ENVELOPDATA = 3,
  ASN_MSG_SIGNENVDATA = 4,
  ASN_MSG_DIGESTDATA = 5,
  ASN_MSG_ENCRYPTDATA = 6,
  ASN_MSG_SIGNERINFO = 8,
  ASN_MSG_RECIPIENT = 9,
  ASN_MSG_CONTENTINFO = 11,
  ASN_MSG_SPCINDIRECT = 12,
  ASN_MSG_SIGNEDDATA2 = 13,
  ASN_MSG_AUTHENVELOPED = 14,
  ASN_MSG_SM2SIGNEDDATA = 16,
  ASN_MSG_SM2ENVLPDATA = 17,
  ASN_MSG_SM2SIGEVDATA = 18,
  ASN_MSG_CLASIGNED = 19,
  ASN_MSG_CLAENVELOPED = 20,
  ASN_MSG_CLASIGNENVED = 21,
  ASN_MSG_CLASIGNED2 = 22,
  ASN_MSG_SM9 = 23,
  ASN_MSG_SM9SIGNEDDATA = 24,
  ASN_MSG_CLIENTHELLO = 33,
  ASN_MSG_SERVERHELLO = 34,
  ASN_MSG_CLIENTAUTH = 35,
  ASN_MSG_SPCINDIRDATA = 37,
  ASN_MSG_SPCSPOPUS = 38,
};

// Structure types of the certificate table.
enum : uint32_t {
  ASN_CERT_CERT = 1,
  ASN_CERT_TBSCERT_ALT = 2,  // the template of ASN_CERT_TBSCERT
  ASN_CERT_TBSCERTLIST = 3,
  ASN_CERT_TBSCERTREQ = 4,
  ASN_CERT_EXTENSIONS = 5,
  ASN_CERT_NAME = 7,
  ASN_CERT_CAKEYID = 9,
  ASN_CERT_ALTNAME = 12,
  ASN_CERT_CONSTRAINTS2 = 15,
  ASN_CERT_RSA_PUBKEY = 19,
  ASN_CERT_MULTIINT = 28,
  ASN_CERT_CAKEYID2 = 31,
  ASN_CERT_AUTHINFOACCESS = 32,
  ASN_CERT_CRLDISTPOINTS = 35,
  ASN_CERT_EXTKEYUSAGE = 36,
  ASN_CERT_RSA_PRIVKEY = 43,
  ASN_CERT_ATTRIBUTES = 48,
  ASN_CERT_GENERALNAME = 100,
  ASN_CERT_DIGEST = 101,
  ASN_CERT_TBSCERT = 102,
  ASN_CERT_TBSCERTLIST_ALT = 103,
  ASN_CERT_CRLENTRY = 104,
  ASN_CERT_CRLENTRIES = 105,
  ASN_CERT_REQCERT = 106,
  ASN_CERT_TBSOCSPREQ = 108,
  ASN_CERT_TBSOCSPREQ_ALT = 109,
  ASN_CERT_OCSPREQ = 110,
  ASN_CERT_OCSPBASERESP = 111,
  ASN_CERT_OCSPRESP = 112,
  ASN_CERT_TBSOCSPRESP = 113,
  ASN_CERT_TBSOCSPRESP_ALT = 114,
  ASN_CERT_SINGLERESP = 115,
  ASN_CERT_TBSCERT_RAW = 116,
  ASN_CERT_GENERALNAMES = 117,
  ASN_CERT_NAME2 = 118,
  ASN_CERT_ECCSIGN = 201,
  ASN_CERT_SM2CIPHER = 203,
  ASN_CERT_SM2ENVELOPK = 204,
};

// One row of a structure table; pTemplate is null for a type that is
// named but has no field list (every use of it fails with
// TESSEL_ERR_ENCODING_FORMAT).
struct AsnStructEntry {
  uint32_t dwStructType;
  const asn_stru *pTemplate;
};
// ASN_MessageTable and ASN_CertTable return the tables in order and their
// row counts.
const AsnStructEntry *ASN_MessageTable(uint32_t *pcEntries);
const AsnStructEntry *ASN_CertTable(uint32_t *pcEntries);

// LoopLevel is the nesting depth shown in the engine's trace lines. It is
// shared by all threads without a lock; concurrent walks can only disorder
// the indentation of the trace.
extern std::atomic<int> LoopLevel;

// ASN_EncodeObject encodes the value pvStructInfo by the template into
// pbEncoded under the size convention (null output: length only; short
// output: TESSEL_ERR_BUFFER_TOO_SMALL and the needed length). Integer blobs
// of the value are trimmed in place. TESSEL_ERR_ARGUMENT for a null
// template, value or length pointer.
[[nodiscard]] uint32_t ASN_EncodeObject(const asn_stru *pTemplate, void *pvStructInfo, uint8_t *pbEncoded,
                                        uint32_t *pcbEncoded);
// ASN_DecodeObject decodes one template from pbEncoded (*pcbEncoded in
// available, out consumed) into pvStructInfo with its variable data in
// pbBuffer (*pcbBuffer in size, out used). Both null: measure only.
[[nodiscard]] uint32_t ASN_DecodeObject(const asn_stru *pTemplate, const uint8_t *pbEncoded, uint32_t *pcbEncoded,
                                        uint32_t dwFlags, void *pvStructInfo, uint8_t *pbBuffer,
                                        uint32_t *pcbBuffer);
// ASN_CheckTag checks the element at pbEncoded against the template's tag
// and stores in *pcbOffset the bytes of an explicit wrapper to skip.
// TESSEL_OK, TESSEL_ERR_DATA_TOO_SHORT (element beyond the input),
// TESSEL_ERR_TAG (other tag), TESSEL_ERR_ENCODING_FORMAT (no choice
// alternative, malformed header).
[[nodiscard]] uint32_t ASN_CheckTag(const asn_stru *pTemplate, const uint8_t *pbEncoded, uint32_t cbEncoded,
                                    uint32_t *pcbOffset);

// Table entry points: look the structure type up
// (TESSEL_ERR_ENCODING_FORMAT when unknown) and
// encode, or decode into one new block returned in *ppvStructInfo (null on
// failure; release with Mem_Free).
[[nodiscard]] uint32_t PKCS7_EncodeObject(uint32_t dwEncodingType, uint32_t dwStructType, void *pvStructInfo,
                                          uint8_t *pbEncoded, uint32_t *pcbEncoded);
[[nodiscard]] uint32_t X509_EncodeObject(uint32_t dwEncodingType, uint32_t dwStructType, void *pvStructInfo,
                                         uint8_t *pbEncoded, uint32_t *pcbEncoded);
[[nodiscard]] uint32_t PKCS7_DecodeObject(uint32_t dwEncodingType, uint32_t dwStructType, const uint8_t *pbEncoded,
                                          uint32_t *pcbEncoded, uint32_t dwFlags, void **ppvStructInfo);
[[nodiscard]] uint32_t X509_DecodeObject(uint32_t dwEncodingType, uint32_t dwStructType, const uint8_t *pbEncoded,
                                         uint32_t *pcbEncoded, uint32_t dwFlags, void **ppvStructInfo);

// PKCS7_EncodeContents encodes a message structure and wraps it in a
// ContentInfo of the structure type's content type.
[[nodiscard]] uint32_t PKCS7_EncodeContents(uint32_t dwEncodingType, uint32_t dwStructType, void *pvStructInfo,
                                            uint8_t *pbEncoded, uint32_t *pcbEncoded);

// PKCS7_ContentTypeToOid returns the content-type OID of a message
// structure type (constant text), or null.
const char *PKCS7_ContentTypeToOid(uint32_t dwStructType);
// PKCS7_OidToContentType returns the structure type of a content-type OID
// (compared without regard to case), or 0.
uint32_t PKCS7_OidToContentType(const char *szOid);

#endif
