// Element lengths, element writing and locating an element's contents
// (the cursor and header reads are inline in der.h).
#include <cstring>

#include "cryptlib/pkcs7_asn/der.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

// Sizes, writes and takes apart single DER elements: a tag byte, a length field and the contents.
// The header writer and the encoder's size sum both count the length field with Der_LengthSize, so
// they agree on where the contents begin. Encoding joins the pieces under one header once the
// output buffer is known to fit. Decoding reads the header, checks the tag, and returns the
// contents by pointer or by copy.
uint32_t Der_LengthSize(uint32_t cb) {
  if (cb < 0x80) return 1;
  if (cb <= 0xFF) return 2;
  if (cb <= 0xFFFF) return 3;
  if (cb <= 0xFFFFFF) return 4;
  return 5;
}

uint32_t Der_WriteHeader(uint8_t *pbOut, uint8_t bTag, uint32_t cbContent) {
  pbOut[0] = bTag;
  uint32_t n = Der_LengthSize(cbContent);
  if (n == 1) {
    pbOut[1] = static_cast<uint8_t>(cbContent);
    return 2;
  }
  pbOut[1] = static_cast<uint8_t>(0x80 + n - 1);
  // The length goes out high byte first: 300 (0x012C) gives n = 3, so 82 01 2C follows the tag and
  // the return value is 4.
  for (uint32_t i = 0; i < n - 1; i++) pbOut[2 + i] = static_cast<uint8_t>(cbContent >> (8 * (n - 2 - i)));
  return n + 1;
}

uint32_t DER_DecodeContent(uint32_t *pdwTag, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                           uint8_t **ppbContents, uint32_t *pcbContents) {
  if (pdwTag == nullptr || pbEncoded == nullptr || pcbEncoded == nullptr || ppbContents == nullptr ||
      pcbContents == nullptr)
    return TESSEL_ERR_ARGUMENT;
  DerCursor c{pbEncoded, *pcbEncoded};
  DerHeader h{};
  uint32_t rc = Der_ReadHeader(c, &h);
  if (rc != TESSEL_OK) return rc;
  // Zero accepts any tag. The found tag is stored before the comparison, so the caller sees it
  // even on a mismatch.
  uint32_t expected = *pdwTag;
  *pdwTag = h.bTag;
  if (expected != 0 && expected != h.bTag) return TESSEL_ERR_TAG;
  const uint8_t *contents = nullptr;
  // The first read only steps over the header; the second overwrites contents with the start of
  // the content bytes.
  if (!Der_ReadSpan(&c, h.cbHeader, &contents) || !Der_ReadSpan(&c, h.cbContent, &contents))
    return TESSEL_ERR_DATA_TOO_SHORT;
  *pcbEncoded = h.cbHeader + h.cbContent;
  if (dwFlags & DER_FLAG_NOCOPY) {
    *ppbContents = const_cast<uint8_t *>(contents);
    *pcbContents = h.cbContent;
    return TESSEL_OK;
  }
  if (*ppbContents != nullptr) {
    if (*pcbContents < h.cbContent) {
      *pcbContents = h.cbContent;
      return TESSEL_ERR_BUFFER_TOO_SMALL;
    }
    if (h.cbContent != 0) memcpy(*ppbContents, contents, h.cbContent);
  }
  *pcbContents = h.cbContent;
  return TESSEL_OK;
}

uint32_t DER_EncodeElementList(uint32_t dwTag, const DerBlob *pPieces, uint32_t cPieces, uint8_t *pbOut,
                               uint32_t *pcbOut) {
  if (cPieces != 0 && pPieces == nullptr) return TESSEL_ERR_ARGUMENT;
  uint64_t cbContent = 0;
  for (uint32_t i = 0; i < cPieces; i++)
    if (pPieces[i].pb != nullptr) cbContent += pPieces[i].cb;
  // Leaves room for the tag and up to five length bytes, so total cannot wrap in 32 bits.
  if (cbContent > 0xFFFFFFF0u) return TESSEL_ERR_ENCODING_FORMAT;
  uint32_t cb = static_cast<uint32_t>(cbContent);
  uint32_t total = 1 + Der_LengthSize(cb) + cb;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, total);
  if (!check.bWrite) return check.dwResult;
  uint32_t at = Der_WriteHeader(pbOut, static_cast<uint8_t>(dwTag), cb);
  for (uint32_t i = 0; i < cPieces; i++) {
    if (pPieces[i].pb == nullptr || pPieces[i].cb == 0) continue;
    memmove(pbOut + at, pPieces[i].pb, pPieces[i].cb);
    at += pPieces[i].cb;
  }
  return TESSEL_OK;
}

uint32_t DER_EncodeElement(uint32_t dwTag, const uint8_t *pbContents, uint32_t cbContents, uint8_t *pbOut,
                           uint32_t *pcbOut) {
  DerBlob piece{cbContents, const_cast<uint8_t *>(pbContents)};
  if (pbContents == nullptr && cbContents != 0) return TESSEL_ERR_ARGUMENT;
  return DER_EncodeElementList(dwTag, &piece, 1, pbOut, pcbOut);
}
