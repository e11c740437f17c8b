// Classification and decoding of hexadecimal and Base64 text, and the DER
// plausibility check run on signatures and messages before they are parsed.
#include "cryptlib/algs/text_encodings.h"

#include <cstdio>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/mem.h"

namespace {

// The index of a character is its digit value, so the order matters. "=" sits last, at 64, which
// makes it a member for the classifier while the decoder can still tell it from a digit.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr uint8_t kFirstBase64Char = 0x2B;  // '+'
constexpr uint8_t kLastBase64Char = 0x7A;   // 'z'
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPadValue = 64;  // position of '=' in the alphabet

// value has 80 entries and is indexed by c - 0x2B, so c must be range-checked first; member takes
// any byte.
struct Base64Tables {
  // Value of each character from '+' to 'z' (kInvalid outside the alphabet).
  uint8_t value[kLastBase64Char - kFirstBase64Char + 1];
  // 1 for the 65 alphabet characters, 0 for every other byte.
  uint8_t member[256];
};

const Base64Tables &Tables() {
  // A function-local static is initialised exactly once, also when several
  // threads arrive at the same time.
  static const Base64Tables tables = [] {
    Base64Tables t{};
    // Zero cannot mark an invalid character here, as it is the value of 'A'.
    memset(t.value, kInvalid, sizeof t.value);
    for (uint8_t i = 0; kBase64Alphabet[i] != '\0'; ++i) {
      uint8_t c = static_cast<uint8_t>(kBase64Alphabet[i]);
      t.value[c - kFirstBase64Char] = i;
      t.member[c] = 1;
    }
    return t;
  }();
  return tables;
}

bool IsWhiteSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Anything else yields 0 rather than an error; on the way through Crypt_StringToBinary the
// classifier has already ruled such characters out.
uint8_t HexNibble(char ch) {
  uint8_t c = static_cast<uint8_t>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Scratch text owned by a Mem_Alloc block.
struct ScratchText {
  char *p = nullptr;
  ~ScratchText() { Mem_Free(&p); }
};

}  // namespace

void Base64_InitTable() { (void)Tables(); }

// Starts from hex and falls back to Base64 at the first alphabet character that is no hex digit; a
// byte outside both ends the scan as binary. "4142" is therefore hex although it is also valid
// Base64, "TWFu" is Base64, and empty or blank input counts as hex.
uint32_t StringToBinary_Classify(const uint8_t *pbData, uint32_t cbData) {
  if (pbData == nullptr && cbData != 0) return TEXT_FORMAT_BINARY;
  const Base64Tables &t = Tables();
  uint32_t format = TEXT_FORMAT_HEX;
  for (uint32_t i = 0; i < cbData; ++i) {
    uint8_t c = pbData[i];
    if (IsWhiteSpace(c) || IsHexDigit(c)) continue;
    if (t.member[c] == 0) return TEXT_FORMAT_BINARY;
    format = TEXT_FORMAT_BASE64;
  }
  return format;
}

// Decodes whole pairs only, drops an odd last digit and zeroes the rest of the buffer: "4A4B4"
// into 4 bytes gives 4A 4B 00 00 and returns 2.
uint32_t Hex_Decode(const char *szHex, uint8_t *pbOut, uint32_t cbOut) {
  if (pbOut == nullptr) return 0;
  size_t pairs = szHex != nullptr ? strlen(szHex) / 2 : 0;
  if (pairs > cbOut) pairs = cbOut;
  for (size_t i = 0; i < pairs; ++i)
    pbOut[i] = static_cast<uint8_t>(HexNibble(szHex[2 * i]) << 4 | HexNibble(szHex[2 * i + 1]));
  if (pairs < cbOut) memset(pbOut + pairs, 0, cbOut - pairs);
  return static_cast<uint32_t>(pairs);
}

uint32_t Hex_DecodeText(const char *szText, uint32_t cchMax, uint8_t *pbOut, uint32_t *pcbOut) {
  if (szText == nullptr) return TESSEL_ERR_INVALID_POINTER;
  size_t len = strlen(szText);
  ScratchText digits;
  if (Mem_Alloc(&digits.p, len + 1) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  // Keep letters and digits; white space, punctuation and bytes from 0x80
  // up all sort below '0' as signed characters.
  size_t kept = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = static_cast<uint8_t>(szText[i]);
    if (c >= '0' && c < 0x80) digits.p[kept++] = static_cast<char>(c);
  }
  // The limit counts the characters kept, not those of the raw text.
  if (kept > cchMax) kept = cchMax;
  digits.p[kept] = '\0';
  uint32_t cbNeeded = static_cast<uint32_t>(kept / 2);
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbNeeded);
  if (!check.bWrite) return check.dwResult;
  Hex_Decode(digits.p, pbOut, cbNeeded);
  return TESSEL_OK;
}

// Each group of four digits forms a 24-bit value that is split into three bytes. "TWE=" has the
// digits 19, 22, 4 and a zero for the padding, giving 0x4D6100; with pad = 1 only 4D 61 are
// written.
uint32_t Base64_Decode(const char *pchText, uint32_t cchText, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pchText == nullptr && cchText != 0) return TESSEL_ERR_INVALID_POINTER;
  const Base64Tables &t = Tables();
  // 64-bit arithmetic keeps cchText + 3 from wrapping near the top of the 32-bit range.
  uint64_t groups = (static_cast<uint64_t>(cchText) + 3) / 4;
  uint32_t cbNeeded = static_cast<uint32_t>(groups * 3);
  // One or two trailing "=" shorten the output and count as zero digits.
  uint32_t pad = 0;
  if (cchText >= 1 && pchText[cchText - 1] == '=') {
    pad = 1;
    if (cchText >= 2 && pchText[cchText - 2] == '=') pad = 2;
  }
  cbNeeded -= pad;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbNeeded);
  if (!check.bWrite) return check.dwResult;

  const uint32_t cchDigits = cchText - pad;
  for (uint64_t g = 0; g < groups; ++g) {
    uint32_t start = static_cast<uint32_t>(g * 4);
    // This runs after the size has been answered, so a size query does not validate the text, and
    // an error here or below can leave earlier groups already written to pbOut.
    if (cchText - start < 4) return TESSEL_ERR_DATA_FORMAT;  // incomplete last group
    uint32_t value = 0;
    for (uint32_t j = start; j < start + 4; ++j) {
      uint32_t digit = 0;
      if (j < cchDigits) {
        uint8_t c = static_cast<uint8_t>(pchText[j]);
        // The table covers only '+' to 'z', so the range test has to precede the lookup.
        if (c < kFirstBase64Char || c > kLastBase64Char) return TESSEL_ERR_DATA_FORMAT;
        digit = t.value[c - kFirstBase64Char];
        // "=" anywhere but the final padding would add the value 64 and
        // spill into the neighbouring bytes.
        if (digit == kInvalid || digit == kPadValue) return TESSEL_ERR_DATA_FORMAT;
      }
      value = value * 64 + digit;
    }
    for (uint32_t k = 0; k < 3; ++k) {
      uint64_t pos = g * 3 + k;
      if (pos < cbNeeded) pbOut[pos] = static_cast<uint8_t>(value >> (16 - 8 * k));
    }
  }
  return TESSEL_OK;
}

uint32_t Base64_DecodeText(const char *szText, uint32_t cchMax, uint8_t *pbOut, uint32_t *pcbOut) {
  if (szText == nullptr) return TESSEL_ERR_INVALID_POINTER;
  size_t len = strlen(szText);
  ScratchText chars;
  if (Mem_Alloc(&chars.p, len + 1) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  size_t kept = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = static_cast<uint8_t>(szText[i]);
    if (c <= 0x20 || c >= 0x80) continue;  // white space, controls, non-ASCII
    // Only a coarse filter: ',' and a misplaced "=" pass it and are rejected by Base64_Decode.
    if (c < kFirstBase64Char || c > kLastBase64Char) return TESSEL_ERR_DATA_FORMAT;
    chars.p[kept++] = static_cast<char>(c);
  }
  if (kept % 4 != 0) return TESSEL_ERR_DATA_FORMAT;
  if (kept > cchMax) kept = cchMax;
  chars.p[kept] = '\0';
  return Base64_Decode(chars.p, static_cast<uint32_t>(kept), pbOut, pcbOut);
}

uint32_t StringToBinary_Decode(const uint8_t *pbData, uint32_t cbData, uint32_t dwFormat, uint8_t *pbOut,
                               uint32_t *pcbOut) {
  if (pbData == nullptr) return TESSEL_ERR_INVALID_POINTER;
  if ((dwFormat & (TEXT_FORMAT_BASE64 | TEXT_FORMAT_HEX)) == 0) {
    if (pcbOut != nullptr) *pcbOut = 0;
    return TESSEL_ERR_PARAMETER;
  }
  // The text decoders read NUL-terminated text: work on a terminated copy,
  // which also lets the output overwrite the input.
  ScratchText text;
  // Widened before the addition so that a cbData near the 32-bit limit does not wrap to a tiny
  // block.
  if (Mem_Alloc(&text.p, static_cast<size_t>(cbData) + 10) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  memcpy(text.p, pbData, cbData);
  text.p[cbData] = '\0';
  // Base64 wins when both flags are set.
  if (dwFormat & TEXT_FORMAT_BASE64) return Base64_DecodeText(text.p, cbData, pbOut, pcbOut);
  return Hex_DecodeText(text.p, cbData, pbOut, pcbOut);
}

// Decodes in place and changes cb only on success; binary or empty blobs are left as they are and
// count as success.
uint32_t Crypt_StringToBinary(DerBlob *pBlob) {
  if (pBlob == nullptr) return TESSEL_ERR_INVALID_POINTER;
  if (pBlob->cb == 0 || pBlob->pb == nullptr) return TESSEL_OK;
  uint32_t format = StringToBinary_Classify(pBlob->pb, pBlob->cb);
  if (format == TEXT_FORMAT_BINARY) return TESSEL_OK;
  // The input length is enough capacity, as hex shrinks to at most half and Base64 to at most
  // three quarters.
  uint32_t cbOut = pBlob->cb;
  uint32_t rc = StringToBinary_Decode(pBlob->pb, pBlob->cb, format, pBlob->pb, &cbOut);
  if (rc != TESSEL_OK) {
    char text[256];
    Err_GetMessage(rc, text, sizeof text);
    printf("Crypt_StringToBinary() %s \n", text);
    return rc;
  }
  pBlob->cb = cbOut;
  return TESSEL_OK;
}

// Walks tag and length headers without recursion: elements before the last are stepped over by
// their length, and only the last one on a level is entered if constructed. For 30 03 02 01 05 the
// outer total of 5 matches, the walk moves inside with 3 bytes left, and the primitive 02 01 05
// fills them exactly.
uint32_t DER_CheckStructure(const uint8_t *pbData, uint32_t cbData, int bFirstOnly) {
  if (cbData == 0) return TESSEL_ERR_DATA_LENGTH;
  if (pbData == nullptr) return TESSEL_ERR_INVALID_POINTER;
  const uint8_t *p = pbData;
  uint64_t left = cbData;
  while (left != 0) {
    if (left < 2) return TESSEL_ERR_DATA_FORMAT;
    uint8_t tag = p[0];
    uint64_t header = 2;
    uint64_t length = p[1];
    if (length & 0x80) {
      uint32_t n = p[1] & 0x7F;
      // At most four length bytes, so header + length stays far below the 64-bit limit and the
      // comparison with left is exact.
      if (n > 4) return TESSEL_ERR_DATA_FORMAT;
      // The length bytes must be present before the loop reads them.
      if (left < 2 + n) return TESSEL_ERR_DATA_FORMAT;
      length = 0;
      for (uint32_t i = 0; i < n; ++i) length = length << 8 | p[2 + i];
      header += n;
    }
    uint64_t total = header + length;
    if (total > left) return TESSEL_ERR_DATA_FORMAT;
    if (total == left) {
      if ((tag & 0x20) == 0) return TESSEL_OK;
      // The last element is constructed: look inside it.
      p += header;
      // An empty constructed element such as 30 00 leaves nothing to read, which ends the loop
      // with success.
      left = length;
      // Trailing bytes are tolerated only after the first outer element; inside it the contents
      // must fill the space exactly.
      bFirstOnly = 0;
    } else {
      if (bFirstOnly) return TESSEL_OK;
      // total is at least 2, so every round makes progress.
      p += total;
      left -= total;
    }
  }
  return TESSEL_OK;
}
