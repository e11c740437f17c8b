// Entry points by structure type: table look-ups, the two-pass decode into
// one block, ContentInfo wrapping and the content-type table.
#include <strings.h>

#include <cstring>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Maps a structure type number to its template and runs the encoder or decoder on it, with
// separate tables for messages and certificates. Decoding sizes the result, allocates one block
// and fills it, so the caller owns a single allocation holding the structure and its variable
// data. PKCS7_EncodeContents encodes a message and then wraps it in a ContentInfo under the OID
// found here for its type. The pairs below serve that look-up and the reverse one from OID to
// type.
struct ContentTypeEntry {
  uint32_t dwStructType;
  const char *pszOid;
};

// Joins message structure types and PKCS#7 content types; look-ups take
// the first matching row.
constexpr ContentTypeEntry kContentTypes[] = {
    {ASN_MSG_DATA, "1.2.840.113549.1.7.1"},
    {ASN_MSG_SIGNEDDATA, "1.2.840.113549.1.7.2"},
    {ASN_MSG_SIGNEDDATA2, "1.2.840.113549.1.7.2"},
    {ASN_MSG_ENVELOPDATA, "1.2.840.113549.1.7.3"},
    {ASN_MSG_SIGNENVDATA, "1.2.840.113549.1.7.4"},
    {ASN_MSG_DIGESTDATA, "1.2.840.113549.1.7.5"},
    {ASN_MSG_ENCRYPTDATA, "1.2.840.113549.1.7.6"},
    {ASN_MSG_SPCINDIRECT, "1.3.6.1.4.1.311.2.1.4"},
    {ASN_MSG_AUTHENVELOPED, "1.2.840.113549.1.9.16.1.4"},
    {ASN_MSG_SM2SIGNEDDATA, "1.2.156.10197.6.1.4.2.2"},
    {ASN_MSG_SM2ENVLPDATA, "1.2.156.10197.6.1.4.2.3"},
    {ASN_MSG_SM2SIGEVDATA, "1.2.156.10197.6.1.4.2.4"},
    {ASN_MSG_CLASIGNED, "1.2.156.10197.6.1.4.2.2.1"},
    {ASN_MSG_CLAENVELOPED, "1.2.156.10197.6.1.4.2.3.1"},
    {ASN_MSG_CLASIGNENVED, "1.2.156.10197.6.1.4.2.4.1"},
    {ASN_MSG_SM9SIGNEDDATA, "1.2.156.10197.6.1.4.4.2"},
    {ASN_MSG_SM9, "1.2.156.10197.1.302"},
};
// The row count is written out, so adding or removing a row needs a matching change here.
static_assert(sizeof kContentTypes / sizeof kContentTypes[0] == 17, "the content-type table has 17 rows");

uint32_t Find(const AsnStructEntry *table, uint32_t count, uint32_t dwStructType, const asn_stru **ppTemplate) {
  *ppTemplate = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    if (table[i].dwStructType != dwStructType) continue;
    *ppTemplate = table[i].pTemplate;
    // A row without a template fails just like a type that has no row.
    return table[i].pTemplate != nullptr ? TESSEL_OK : TESSEL_ERR_ENCODING_FORMAT;
  }
  return TESSEL_ERR_ENCODING_FORMAT;
}

uint32_t FindMessage(uint32_t dwStructType, const asn_stru **ppTemplate) {
  uint32_t n = 0;
  const AsnStructEntry *t = ASN_MessageTable(&n);
  return Find(t, n, dwStructType, ppTemplate);
}

// Type numbers are looked up per table, so the same number can mean different structures here and
// in FindMessage.
uint32_t FindCert(uint32_t dwStructType, const asn_stru **ppTemplate) {
  uint32_t n = 0;
  const AsnStructEntry *t = ASN_CertTable(&n);
  return Find(t, n, dwStructType, ppTemplate);
}

// Runs the decoder once for the size and once into a block laid out as structure, then variable
// data. With kDerAlign 8, a cbSize of 20 and 40 variable bytes put the data at offset 24 in a
// 64-byte block, plus 8 for certificate types.
uint32_t TwoPassDecode(const asn_stru *t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                       void **ppvStructInfo, bool bCertTable) {
  LogScope traceScope;
  uint32_t cbInput = *pcbEncoded;
  uint32_t cbVar = 0;
  // Starts the trace depth afresh for each pass; message decodes leave the shared counter alone.
  if (bCertTable) LoopLevel.store(0, std::memory_order_relaxed);
  // Works on a copy of the length, because the decoder overwrites it and the second pass still
  // needs the original in *pcbEncoded.
  uint32_t rc = ASN_DecodeObject(t, pbEncoded, &cbInput, dwFlags, nullptr, nullptr, &cbVar);
  if (rc != TESSEL_OK) return rc;
  // The structure size is rounded up so that the variable area behind it begins on an aligned
  // offset.
  size_t cbStruct = Der_AlignUp(t->cbSize);
  if (bCertTable && Log_Enabled(LOG_ASN))
    // "X509_DecodeObject: 需要缓冲区长度(...)" in the library's code page (GBK).
    Log_Print(LOG_ASN,
              "X509_DecodeObject: \xd0\xe8\xd2\xaa\xbb\xba\xb3\xe5\xc7\xf8\xb3\xa4\xb6\xc8(%d) = "
              "asn_stru->cbSize(%d) + cbBuffer(%d)\n",
              static_cast<int>(cbStruct + cbVar), static_cast<int>(t->cbSize), static_cast<int>(cbVar));
  uint8_t *block = nullptr;
  if (Mem_Alloc(&block, cbStruct + cbVar + (bCertTable ? 8 : 0)) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  if (bCertTable) LoopLevel.store(0, std::memory_order_relaxed);
  // The decoder is told the measured size only; the 8 extra bytes of a certificate block are not
  // offered to it.
  uint32_t cbUsed = cbVar;
  // Input and flags must be the same as in the first pass, or the measured size would not fit.
  rc = ASN_DecodeObject(t, pbEncoded, pcbEncoded, dwFlags, block, block + cbStruct, &cbUsed);
  if (rc != TESSEL_OK) {
    // The block is released before it is handed out, so *ppvStructInfo keeps the null set by
    // DecodeByType.
    Mem_Free(&block);
    return rc;
  }
  *ppvStructInfo = block;
  return TESSEL_OK;
}

// The result pointer is cleared before anything else can fail. The type is looked up ahead of the
// input checks, so an unknown type gives TESSEL_ERR_ENCODING_FORMAT even when the input pointers
// are null.
uint32_t DecodeByType(bool bCertTable, uint32_t dwStructType, const uint8_t *pbEncoded, uint32_t *pcbEncoded,
                      uint32_t dwFlags, void **ppvStructInfo) {
  if (ppvStructInfo == nullptr) return TESSEL_ERR_ARGUMENT;
  *ppvStructInfo = nullptr;
  const asn_stru *t = nullptr;
  uint32_t rc = bCertTable ? FindCert(dwStructType, &t) : FindMessage(dwStructType, &t);
  if (rc != TESSEL_OK) return rc;
  if (pbEncoded == nullptr || pcbEncoded == nullptr) return TESSEL_ERR_ARGUMENT;
  if (bCertTable && Log_Enabled(LOG_ASN)) {
    Log_Print(LOG_ASN, "dwStructType=0x%x dwFlags=0x%x\n", dwStructType, dwFlags);
    Log_Dump(LOG_ASN, "pbEncoded", pbEncoded, *pcbEncoded);
  }
  return TwoPassDecode(t, pbEncoded, pcbEncoded, dwFlags, ppvStructInfo, bCertTable);
}

// Null arguments are caught in ASN_EncodeObject, after the type has been found.
uint32_t EncodeByType(bool bCertTable, uint32_t dwStructType, void *pvStructInfo, uint8_t *pbEncoded,
                      uint32_t *pcbEncoded) {
  const asn_stru *t = nullptr;
  uint32_t rc = bCertTable ? FindCert(dwStructType, &t) : FindMessage(dwStructType, &t);
  if (rc != TESSEL_OK) return rc;
  return ASN_EncodeObject(t, pvStructInfo, pbEncoded, pcbEncoded);
}

}  // namespace

// The first argument is unnamed and has no effect; the other three type-based calls treat theirs
// the same way.
uint32_t PKCS7_EncodeObject(uint32_t, uint32_t dwStructType, void *pvStructInfo, uint8_t *pbEncoded,
                            uint32_t *pcbEncoded) {
  return EncodeByType(false, dwStructType, pvStructInfo, pbEncoded, pcbEncoded);
}

uint32_t X509_EncodeObject(uint32_t, uint32_t dwStructType, void *pvStructInfo, uint8_t *pbEncoded,
                           uint32_t *pcbEncoded) {
  return EncodeByType(true, dwStructType, pvStructInfo, pbEncoded, pcbEncoded);
}

uint32_t PKCS7_DecodeObject(uint32_t, uint32_t dwStructType, const uint8_t *pbEncoded, uint32_t *pcbEncoded,
                            uint32_t dwFlags, void **ppvStructInfo) {
  return DecodeByType(false, dwStructType, pbEncoded, pcbEncoded, dwFlags, ppvStructInfo);
}

uint32_t X509_DecodeObject(uint32_t, uint32_t dwStructType, const uint8_t *pbEncoded, uint32_t *pcbEncoded,
                           uint32_t dwFlags, void **ppvStructInfo) {
  return DecodeByType(true, dwStructType, pbEncoded, pcbEncoded, dwFlags, ppvStructInfo);
}

// For input that must be exactly one structure: X509_DecodeObject accepts bytes after the element,
// this call does not. With cb 100 and an element of 98 bytes the decode succeeds, but the block is
// freed and TESSEL_ERR_DATA_FORMAT returned.
uint32_t X509_DecodeWhole(uint32_t dwStructType, const uint8_t *pb, uint32_t cb, void **ppvStructInfo) {
  if (ppvStructInfo == nullptr) return TESSEL_ERR_ARGUMENT;
  *ppvStructInfo = nullptr;
  if (pb == nullptr) return TESSEL_ERR_DATA_FORMAT;
  uint32_t cbUsed = cb;
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, dwStructType, pb, &cbUsed, DER_FLAG_NOCOPY, ppvStructInfo);
  if (rc == TESSEL_OK && cbUsed != cb) {
    Mem_Free(ppvStructInfo);
    rc = TESSEL_ERR_DATA_FORMAT;
  }
  return rc;
}

uint32_t PKCS7_EncodeContents(uint32_t dwEncodingType, uint32_t dwStructType, void *pvStructInfo, uint8_t *pbEncoded,
                              uint32_t *pcbEncoded) {
  Log_Print(LOG_CRYPT, "  dwStructType:0x%x \n", dwStructType);
  if (pcbEncoded == nullptr) return TESSEL_ERR_ARGUMENT;
  // A structure without a content type cannot be wrapped.
  const char *contentType = PKCS7_ContentTypeToOid(dwStructType);
  if (contentType == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
  uint32_t cbInner = 0;
  // Sizes the inner message first; its length is needed both for the allocation and for a pure
  // size query.
  uint32_t rc = PKCS7_EncodeObject(dwEncodingType, dwStructType, pvStructInfo, nullptr, &cbInner);
  if (rc != TESSEL_OK) return rc;
  uint8_t *inner = nullptr;
  // With pbEncoded null no inner buffer is made: inner stays null and just the length enters the
  // ContentInfo.
  if (pbEncoded != nullptr) {
    if (Mem_Alloc(&inner, cbInner) != TESSEL_OK) return TESSEL_ERR_MEMORY;
    rc = PKCS7_EncodeObject(dwEncodingType, dwStructType, pvStructInfo, inner, &cbInner);
    if (rc != TESSEL_OK) {
      Mem_Free(&inner);
      return rc;
    }
    Log_Dump(LOG_CRYPT, "after PKCS7_EncodeObject, pbBuffer:", inner, cbInner);
  }
  AsnContentInfo ci{};
  // The field is a plain char pointer because decoding shares the layout; the cast is there to let
  // it point at the constant table text.
  ci.eContentType = const_cast<char *>(contentType);
  ci.eContent.cb = cbInner;
  ci.eContent.pb = inner;
  Log_Print(LOG_CRYPT, "before PKCS7_EncodeObject, pbEncoded=%p,*pcbEncoded =%d \n", static_cast<void *>(pbEncoded),
            static_cast<int>(*pcbEncoded));
  // *pcbEncoded still holds the caller's room at this point and comes back as the wrapped length,
  // or as the length needed if the room is too small.
  rc = PKCS7_EncodeObject(dwEncodingType, ASN_MSG_CONTENTINFO, &ci, pbEncoded, pcbEncoded);
  if (rc == TESSEL_OK && pbEncoded != nullptr)
    Log_Dump(LOG_CRYPT, "after PKCS7_EncodeObject, pbEncoded:", pbEncoded, *pcbEncoded);
  // ci refers to inner, so the buffer can be released only after the wrapping call, whether that
  // succeeded or not.
  Mem_Free(&inner);
  return rc;
}

// The result points at constant text in the table and must not be freed; null means the type has
// no content type.
const char *PKCS7_ContentTypeToOid(uint32_t dwStructType) {
  for (const ContentTypeEntry &e : kContentTypes)
    if (e.dwStructType == dwStructType) return e.pszOid;
  return nullptr;
}

// Returns 0 for a null or unknown OID. Two rows share the signed-data OID, so ASN_MSG_SIGNEDDATA2
// converted to text and back comes out as ASN_MSG_SIGNEDDATA; swapping those rows would change the
// result.
uint32_t PKCS7_OidToContentType(const char *szOid) {
  if (szOid == nullptr) return 0;
  for (const ContentTypeEntry &e : kContentTypes)
    if (strcasecmp(e.pszOid, szOid) == 0) return e.dwStructType;
  return 0;
}
