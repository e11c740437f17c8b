// DER primitives: the bounded input cursor, element headers, the value forms
// of decoded leaves, the thirteen primitive codecs and the text conversions
// at the DER boundary.
#ifndef TESSEL_CRYPTLIB_PKCS7_ASN_DER_H
#define TESSEL_CRYPTLIB_PKCS7_ASN_DER_H

#include <cstddef>
#include <cstdint>

#include "tessel/tessel_errors.h"

// ------------------------------------------------------------ value forms

// DerBlob is a byte string: an octet string, an integer's magnitude, a
// whole element (ANY) or converted text.
struct DerBlob {
  uint32_t cb;
  uint8_t *pb;
};

// DerBitString holds the bits of a BIT STRING and its unused-bits count.
struct DerBitString {
  uint32_t cb;
  uint8_t *pb;
  uint32_t cUnusedBits;
};

// DerArray is the value of a repeated field (SEQUENCE OF, SET OF): cItems
// elements, each the element template's cbSize bytes, at pItems.
struct DerArray {
  uint32_t cItems;
  void *pItems;
};

// CertTime is the date-time record of every certificate and message time.
struct CertTime {
  uint16_t wYear;     // four digits
  uint8_t bMonth;     // 1..12
  uint8_t bDay;       // 1..31
  uint8_t bHour;
  uint8_t bMinute;
  uint8_t bSecond;
  uint8_t bFraction;  // tenths of a second
};
static_assert(sizeof(CertTime) == 8, "CertTime is an 8-byte record");

// Pieces of the variable area of a decoded block start at this alignment,
// so that the pointers and 32-bit values placed there are natively aligned.
constexpr size_t kDerAlign = alignof(void *) > 4 ? alignof(void *) : 4;

inline constexpr size_t Der_AlignUp(size_t n) { return (n + kDerAlign - 1) & ~(kDerAlign - 1); }

// Flags of the decoders.
constexpr uint32_t DER_FLAG_NOCOPY = 0x1;  // contents point into the input

// Tag value that makes an encoder copy a stored element unchanged.
constexpr uint32_t DER_TAG_ANY = 0xFE;

// Tag bytes of the universal types the library reads and writes.
constexpr uint8_t DER_TAG_BOOLEAN = 0x01;
constexpr uint8_t DER_TAG_INTEGER = 0x02;
constexpr uint8_t DER_TAG_BIT_STRING = 0x03;
constexpr uint8_t DER_TAG_OCTET_STRING = 0x04;
constexpr uint8_t DER_TAG_NULL = 0x05;
constexpr uint8_t DER_TAG_OID = 0x06;
constexpr uint8_t DER_TAG_UTF8_STRING = 0x0C;
constexpr uint8_t DER_TAG_NUMERIC_STRING = 0x12;
constexpr uint8_t DER_TAG_PRINTABLE_STRING = 0x13;
constexpr uint8_t DER_TAG_TELETEX_STRING = 0x14;
constexpr uint8_t DER_TAG_VIDEOTEX_STRING = 0x15;
constexpr uint8_t DER_TAG_IA5_STRING = 0x16;
constexpr uint8_t DER_TAG_UTC_TIME = 0x17;
constexpr uint8_t DER_TAG_GENERALIZED_TIME = 0x18;
constexpr uint8_t DER_TAG_GRAPHIC_STRING = 0x19;
constexpr uint8_t DER_TAG_VISIBLE_STRING = 0x1A;
constexpr uint8_t DER_TAG_GENERAL_STRING = 0x1B;
constexpr uint8_t DER_TAG_UNIVERSAL_STRING = 0x1C;
constexpr uint8_t DER_TAG_BMP_STRING = 0x1E;
constexpr uint8_t DER_TAG_SEQUENCE = 0x30;
constexpr uint8_t DER_TAG_SET = 0x31;
// Bits of a tag byte: the constructed form, and the context-specific class
// ([n] is DER_TAG_CONTEXT + n, or DER_TAG_CONTEXT_CONSTRUCTED + n).
constexpr uint8_t DER_TAG_CONSTRUCTED = 0x20;
constexpr uint8_t DER_TAG_CONTEXT = 0x80;
constexpr uint8_t DER_TAG_CONTEXT_CONSTRUCTED = 0xA0;

// ------------------------------------------------------------ the cursor

// DerCursor is the only way the primitives read input: a span that every
// read checks before it moves.
struct DerCursor {
  const uint8_t *data;
  size_t len;
};

// The cursor and header reads run for every element of every structure
// decoded, so they are inline.

// Der_ReadU8 takes one byte; false (cursor unchanged) when none is left.
[[nodiscard]] inline bool Der_ReadU8(DerCursor *c, uint8_t *pb) {
  if (c->len < 1) return false;
  *pb = c->data[0];
  c->data += 1;
  c->len -= 1;
  return true;
}
// Der_ReadSpan takes n bytes as a pointer; false (unchanged) when fewer remain.
[[nodiscard]] inline bool Der_ReadSpan(DerCursor *c, size_t n, const uint8_t **pp) {
  if (c->len < n) return false;
  *pp = c->data;
  c->data += n;
  c->len -= n;
  return true;
}

// DerHeader describes one element: its tag byte, the header length (tag
// and length bytes) and the contents length.
struct DerHeader {
  uint8_t bTag;
  uint32_t cbHeader;
  uint32_t cbContent;
};

// Der_ReadHeader reads the header of the element at the cursor (the
// cursor is not moved). TESSEL_OK; TESSEL_ERR_ENCODING_FORMAT for fewer
// than 2 bytes, a multi-byte tag, the indefinite length form or more than 4
// length bytes; TESSEL_ERR_DATA_TOO_SHORT when the length bytes are cut
// off. The contents are not checked against the input.
[[nodiscard]] inline uint32_t Der_ReadHeader(DerCursor c, DerHeader *h) {
  uint8_t tag = 0, first = 0;
  if (c.len < 2) return TESSEL_ERR_ENCODING_FORMAT;
  if (!Der_ReadU8(&c, &tag) || !Der_ReadU8(&c, &first)) return TESSEL_ERR_ENCODING_FORMAT;
  // Only single-byte tags (X.690 8.1.2.3) and the definite form (8.1.3.2)
  // are understood.
  if ((tag & 0x1F) == 0x1F) return TESSEL_ERR_ENCODING_FORMAT;
  h->bTag = tag;
  if (first < 0x80) {
    h->cbHeader = 2;
    h->cbContent = first;
    return TESSEL_OK;
  }
  uint32_t n = first & 0x7F;
  if (n == 0 || n > 4) return TESSEL_ERR_ENCODING_FORMAT;
  const uint8_t *p = nullptr;
  if (!Der_ReadSpan(&c, n, &p)) return TESSEL_ERR_DATA_TOO_SHORT;
  uint32_t len = 0;
  for (uint32_t i = 0; i < n; i++) len = (len << 8) | p[i];
  h->cbHeader = 2 + n;
  h->cbContent = len;
  return TESSEL_OK;
}
// Der_ElementLength is header plus contents, as a 64-bit count.
inline uint64_t Der_ElementLength(const DerHeader &h) { return uint64_t(h.cbHeader) + h.cbContent; }
// Der_LengthSize is the number of bytes the DER length of cb takes.
uint32_t Der_LengthSize(uint32_t cb);
// Der_WriteHeader writes tag and DER length of cbContent to pbOut (which
// has room for Der_LengthSize + 1 bytes) and returns the bytes written.
uint32_t Der_WriteHeader(uint8_t *pbOut, uint8_t bTag, uint32_t cbContent);

// -------------------------------------------------------------- helpers

// DER_DecodeContent locates the contents of one element. *pdwTag is in the
// expected tag (0 for any) and out the found tag; *pcbEncoded is in the
// bytes available and out the element length. With DER_FLAG_NOCOPY
// *ppbContents receives a pointer into the input; otherwise the contents
// are copied to the buffer *ppbContents points to (if not null) of
// *pcbContents bytes (TESSEL_ERR_BUFFER_TOO_SMALL when too small).
// *pcbContents receives the contents length either way; empty contents are
// accepted (the codecs of types that need contents refuse them). TESSEL_OK,
// TESSEL_ERR_ENCODING_FORMAT (under 2 bytes, malformed header),
// TESSEL_ERR_TAG (other tag), TESSEL_ERR_DATA_TOO_SHORT (element beyond the
// input), TESSEL_ERR_ARGUMENT (null argument).
[[nodiscard]] uint32_t DER_DecodeContent(uint32_t *pdwTag, const uint8_t *pbEncoded, uint32_t *pcbEncoded,
                                         uint32_t dwFlags, uint8_t **ppbContents, uint32_t *pcbContents);

// DER_EncodeElement writes tag, DER length and contents under the size
// convention (null output: length only; short output:
// TESSEL_ERR_BUFFER_TOO_SMALL with the length).
[[nodiscard]] uint32_t DER_EncodeElement(uint32_t dwTag, const uint8_t *pbContents, uint32_t cbContents,
                                         uint8_t *pbOut, uint32_t *pcbOut);
// DER_EncodeElementList is DER_EncodeElement with the contents given as
// cPieces {length, pointer} pieces, written one after another; empty
// pieces are skipped.
[[nodiscard]] uint32_t DER_EncodeElementList(uint32_t dwTag, const DerBlob *pPieces, uint32_t cPieces,
                                             uint8_t *pbOut, uint32_t *pcbOut);

// ------------------------------------------------------- primitive codecs

// Encoder: writes the element of *pvValue with tag dwTag (DER_TAG_ANY for a
// stored element) under the size convention. Empty values encode to
// nothing (length 0, result 0).
typedef uint32_t (*DerEncodeFn)(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
// Decoder: reads the element at pbEncoded (tag dwTag found by the caller;
// *pcbEncoded in available, out consumed) into the slot pvStructInfo,
// placing variable data in pbBuffer (*pcbBuffer in its size, out the bytes
// used). Both null: measure only.
typedef uint32_t (*DerDecodeFn)(uint32_t dwTag, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                                void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer);

// One row of the primitive-type table: the codec's name and its two
// functions.
struct DerType {
  const char *pszName;
  DerEncodeFn pfnEncode;
  DerDecodeFn pfnDecode;
};

// The primitive-type table, in this order.
enum DerTypeIndex {
  DER_ANY = 0,
  DER_OBJECTID,
  DER_UTCTIME,
  DER_GENERALTIME,
  DER_OCTETS,
  DER_BOOL,
  DER_NULL,
  DER_UINT,
  DER_MULTIBYTEUINT,
  DER_BITSTRING,
  DER_BMPSTRING,
  DER_UTF8STRING,
  DER_TSREQNONCE,
  DER_TYPE_COUNT
};
extern const DerType g_DerTypes[DER_TYPE_COUNT];

uint32_t DER_EncodeAny(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeObjectId(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
// DER_EncodeUTCTime refuses (56) a year outside 1950 to 2049, which the
// two-digit year cannot carry; DER_UTCTimeCarries says whether it can.
uint32_t DER_EncodeUTCTime(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
constexpr uint16_t kMinUTCTimeYear = 1950;
constexpr uint16_t kMaxUTCTimeYear = 2049;
bool DER_UTCTimeCarries(const CertTime *pTime);
uint32_t DER_EncodeGeneralTime(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeOctets(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeBool(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeNull(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeUint(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
// DER_EncodeMultibyteUint strips redundant leading bytes from the caller's
// blob itself (pb forward, cb down) before it writes.
uint32_t DER_EncodeMultibyteUint(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeBitString(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeBMPString(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeUTF8String(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t DER_EncodeTSreqNonce(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut);

uint32_t DER_DecodeAny(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeObjectId(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeTime(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeOctets(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeBool(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeNull(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeUint(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeMultibyteUint(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeBitString(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeBMPString(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);
uint32_t DER_DecodeUTF8String(uint32_t, const uint8_t *, uint32_t *, uint32_t, void *, uint8_t *, uint32_t *);

// ------------------------------------------------------------ text, time

// UTF8strTostr converts NUL-terminated UTF-8 text to the library's code
// page. The size reported and stored is the text length plus 2; the text
// is written followed by two NUL bytes. Size convention; TESSEL_ERR_MEMORY
// when a temporary buffer cannot be had. Bytes that are not UTF-8 and characters
// the code page cannot hold become '?'.
[[nodiscard]] uint32_t UTF8strTostr(const char *szUtf8, uint8_t *pbOut, uint32_t *pcbOut);
// StrToUTF8str is the reverse conversion with the same size rules;
// TESSEL_ERR_ENCODING_FORMAT when the text is not valid in the library's
// code page.
[[nodiscard]] uint32_t StrToUTF8str(const char *szAnsi, uint8_t *pbOut, uint32_t *pcbOut);

// Der_AnsiToWide converts cb bytes of library text to UTF-16 in a new
// Mem_Alloc block (*pcw units, NUL-terminated); TESSEL_ERR_MEMORY or
// TESSEL_ERR_ENCODING_FORMAT on failure.
[[nodiscard]] uint32_t Der_AnsiToWide(const uint8_t *pb, uint32_t cb, uint16_t **ppw, uint32_t *pcw);
// Der_WideToAnsi converts cw UTF-16 units to library text in a new
// Mem_Alloc block (*pcb bytes, NUL-terminated). A character the code page
// cannot hold becomes '?', as the system converter does by default.
[[nodiscard]] uint32_t Der_WideToAnsi(const uint16_t *pw, uint32_t cw, char **ppsz, uint32_t *pcb);

// CertTime_Parse reads "YYYYMMDDhhmmss" with an optional ".f" fraction
// (tenths) into a record; null arguments do nothing.
void CertTime_Parse(const char *szText, CertTime *pTime);
// CertTime_Now fills a record with the local date and time, fraction 0.
void CertTime_Now(CertTime *pTime);

#endif
