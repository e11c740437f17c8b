// Text conversions at the DER boundary: library text (the ANSI code page)
// to and from UTF-16 and UTF-8, through the platform's code pages.
#include <cstring>

#include "cryptlib/pkcs7_asn/der.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// UTF-8 that does not decode: each byte that starts no valid sequence
// becomes U+FFFD, as the system converter does by default (RFC 3629
// decoding, overlong forms and surrogates refused).
uint32_t Utf8ToWideLossy(const char *pb, size_t cb, uint16_t **ppw, uint32_t *pcw) {
  uint16_t *w = nullptr;
  if (Mem_Alloc(&w, (cb * 2 + 1) * 2) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(pb);
  size_t n = 0;
  for (size_t i = 0; i < cb;) {
    uint8_t b = p[i];
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    bool ok = len != 0 && i + len <= cb;
    for (size_t k = 1; ok && k < len; k++) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      w[n++] = 0xFFFD;
      i += 1;
      continue;
    }
    if (cp >= 0x10000) {
      w[n++] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
      w[n++] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      w[n++] = static_cast<uint16_t>(cp);
    }
    i += len;
  }
  *ppw = w;
  *pcw = static_cast<uint32_t>(n);
  return TESSEL_OK;
}

uint32_t ToWide(PlatCodePage cp, const char *pb, size_t cb, uint16_t **ppw, uint32_t *pcw) {
  *ppw = nullptr;
  *pcw = 0;
  int n = cb == 0 ? 0 : Plat_MultiByteToWide(cp, pb, cb, nullptr, 0);
  if (n < 0 && cp == PLAT_CP_UTF8) return Utf8ToWideLossy(pb, cb, ppw, pcw);
  if (n < 0) return TESSEL_ERR_ENCODING_FORMAT;
  uint16_t *w = nullptr;
  if (Mem_Alloc(&w, (size_t(n) + 1) * 2) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  if (n > 0 && Plat_MultiByteToWide(cp, pb, cb, w, size_t(n)) != n) {
    Mem_Free(&w);
    return TESSEL_ERR_ENCODING_FORMAT;
  }
  *ppw = w;
  *pcw = static_cast<uint32_t>(n);
  return TESSEL_OK;
}

// Character by character, so that what the code page cannot hold becomes
// '?' and the rest converts.
uint32_t WideToMultiByteLossy(PlatCodePage cp, const uint16_t *pw, uint32_t cw, char **ppsz, uint32_t *pcb) {
  char *out = nullptr;
  if (Mem_Alloc(&out, size_t(cw) * 4 + 1) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  size_t at = 0;
  for (uint32_t i = 0; i < cw;) {
    uint32_t units = (pw[i] >= 0xD800 && pw[i] < 0xDC00 && i + 1 < cw && pw[i + 1] >= 0xDC00 && pw[i + 1] < 0xE000)
                         ? 2
                         : 1;
    int n = Plat_WideToMultiByte(cp, pw + i, units, out + at, 4);
    if (n <= 0) {
      out[at++] = '?';
    } else {
      at += size_t(n);
    }
    i += units;
  }
  out[at] = '\0';
  *ppsz = out;
  *pcb = static_cast<uint32_t>(at);
  return TESSEL_OK;
}

uint32_t FromWide(PlatCodePage cp, const uint16_t *pw, uint32_t cw, char **ppsz, uint32_t *pcb) {
  *ppsz = nullptr;
  *pcb = 0;
  int n = cw == 0 ? 0 : Plat_WideToMultiByte(cp, pw, cw, nullptr, 0);
  if (n < 0) return WideToMultiByteLossy(cp, pw, cw, ppsz, pcb);
  char *out = nullptr;
  if (Mem_Alloc(&out, size_t(n) + 1) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  if (n > 0 && Plat_WideToMultiByte(cp, pw, cw, out, size_t(n)) != n) {
    Mem_Free(&out);
    return TESSEL_ERR_ENCODING_FORMAT;
  }
  *ppsz = out;
  *pcb = static_cast<uint32_t>(n);
  return TESSEL_OK;
}

// Writes cb bytes of converted text followed by two NULs under the size
// convention; the size is the text length plus 2.
uint32_t PutConverted(const char *text, size_t cb, uint8_t *pbOut, uint32_t *pcbOut) {
  if (cb > 0xFFFFFFF0u) return TESSEL_ERR_ENCODING_FORMAT;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, static_cast<uint32_t>(cb + 2));
  if (check.bWrite) {
    if (cb != 0) memcpy(pbOut, text, cb);
    pbOut[cb] = 0;
    pbOut[cb + 1] = 0;
  }
  return check.dwResult;
}

const char *CodePageName(PlatCodePage cp) { return cp == PLAT_CP_UTF8 ? "UTF-8" : Plat_AnsiCodePageName(); }

// Whether the library's code page writes ASCII as UTF-8 does, byte for
// byte, both ways (GBK, GB18030 and UTF-8 do); settled once, since the code
// page does not change under a running library.
bool AnsiKeepsAscii() {
  static const bool keeps = [] {
    char ascii[127];
    for (int i = 0; i < 127; i++) ascii[i] = static_cast<char>(i + 1);
    char out[sizeof ascii * 4];
    const char *ansi = Plat_AnsiCodePageName();
    int n = Plat_ConvertText(ansi, "UTF-8", ascii, sizeof ascii, out, sizeof out);
    if (n != static_cast<int>(sizeof ascii) || memcmp(out, ascii, sizeof ascii) != 0) return false;
    n = Plat_ConvertText("UTF-8", ansi, ascii, sizeof ascii, out, sizeof out);
    return n == static_cast<int>(sizeof ascii) && memcmp(out, ascii, sizeof ascii) == 0;
  }();
  return keeps;
}

bool IsAscii(const char *sz, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (static_cast<uint8_t>(sz[i]) >= 0x80) return false;
  return true;
}

// Text of the code pages in use takes at most four bytes per input byte
// in either direction.
constexpr size_t kMaxGrowth = 4;
constexpr size_t kStackText = 512;

// Converts NUL-terminated text and writes it followed by two NULs under
// the size convention; the size is the text length plus 2. Names and other
// short texts are converted on every certificate read, so ASCII passes
// through unchanged when the code page allows, and the rest is converted in
// one step; text that does not convert as a whole takes the character by
// character way through UTF-16.
uint32_t Convert(PlatCodePage from, PlatCodePage to, const char *sz, uint8_t *pbOut, uint32_t *pcbOut) {
  if (sz == nullptr) return TESSEL_ERR_ARGUMENT;
  const size_t len = strlen(sz);
  if (IsAscii(sz, len) && AnsiKeepsAscii()) return PutConverted(sz, len, pbOut, pcbOut);
  const size_t cap = len * kMaxGrowth + 4;
  char stackText[kStackText];
  MemBlock<char> heapText;
  char *text = stackText;
  if (cap > sizeof stackText) {
    if (Mem_Alloc(heapText.out(), cap) != TESSEL_OK) return TESSEL_ERR_MEMORY;
    text = heapText.get();
  }
  int n = Plat_ConvertText(CodePageName(to), CodePageName(from), sz, len, text, cap);
  if (n >= 0) return PutConverted(text, static_cast<size_t>(n), pbOut, pcbOut);
  uint16_t *wide = nullptr;
  uint32_t cw = 0;
  uint32_t rc = ToWide(from, sz, len, &wide, &cw);
  if (rc != TESSEL_OK) return rc;
  char *converted = nullptr;
  uint32_t cb = 0;
  rc = FromWide(to, wide, cw, &converted, &cb);
  Mem_Free(&wide);
  if (rc != TESSEL_OK) return rc;
  rc = PutConverted(converted, cb, pbOut, pcbOut);
  Mem_Free(&converted);
  return rc;
}

}  // namespace

uint32_t Der_AnsiToWide(const uint8_t *pb, uint32_t cb, uint16_t **ppw, uint32_t *pcw) {
  return ToWide(PLAT_CP_ANSI, reinterpret_cast<const char *>(pb), cb, ppw, pcw);
}

uint32_t Der_WideToAnsi(const uint16_t *pw, uint32_t cw, char **ppsz, uint32_t *pcb) {
  return FromWide(PLAT_CP_ANSI, pw, cw, ppsz, pcb);
}

uint32_t UTF8strTostr(const char *szUtf8, uint8_t *pbOut, uint32_t *pcbOut) {
  return Convert(PLAT_CP_UTF8, PLAT_CP_ANSI, szUtf8, pbOut, pcbOut);
}

uint32_t StrToUTF8str(const char *szAnsi, uint8_t *pbOut, uint32_t *pcbOut) {
  return Convert(PLAT_CP_ANSI, PLAT_CP_UTF8, szAnsi, pbOut, pcbOut);
}
