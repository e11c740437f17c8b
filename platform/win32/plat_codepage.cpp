// Code-page conversion on Windows, through MultiByteToWideChar and
// WideCharToMultiByte. Code pages go by their iconv names ("GBK", "UTF-8")
// or by number ("CP936", "936").
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/plat_win32.h"

namespace {

constexpr UINT kGbk = 936;
constexpr UINT kUtf8 = 65001;
constexpr UINT kUtf16 = 1200;    // wide text itself
constexpr UINT kUtf16Be = 1201;  // the same, big-endian
constexpr UINT kGb18030 = 54936;
constexpr UINT kUnknown = 0;

bool EqualNoCase(const char *a, const char *b) { return _stricmp(a, b) == 0; }

// CodePageOf returns the number of a named code page, or kUnknown.
UINT CodePageOf(const char *name) {
  if (name == nullptr || *name == '\0') return kUnknown;
  struct Named {
    const char *name;
    UINT cp;
  };
  static const Named kNames[] = {
      {"GBK", kGbk},         {"CP936", kGbk},       {"GB2312", kGbk},      {"UTF-8", kUtf8},
      {"UTF8", kUtf8},       {"UTF-16LE", kUtf16},  {"UTF-16", kUtf16},    {"UTF-16BE", kUtf16Be},    {"ASCII", 20127},
      {"US-ASCII", 20127},   {"ISO-8859-1", 28591}, {"LATIN1", 28591},     {"GB18030", kGb18030},
      {"BIG5", 950},         {"SHIFT_JIS", 932},    {"EUC-KR", 51949},     {"WINDOWS-1252", 1252},
  };
  for (const Named &n : kNames)
    if (EqualNoCase(name, n.name)) return n.cp;
  const char *digits = name;
  if (_strnicmp(name, "CP", 2) == 0) digits += 2;
  char *end = nullptr;
  unsigned long v = strtoul(digits, &end, 10);
  if (end == digits || *end != '\0' || v == 0 || v > 65535) return kUnknown;
  return static_cast<UINT>(v);
}

const std::string &AnsiName() {
  // Read once: the code page must not change under a running library.
  static const std::string name = [] {
    const char *env = getenv("TESSEL_CODEPAGE");
    return std::string(env != nullptr && *env != '\0' ? env : "GBK");
  }();
  return name;
}

UINT AnsiCodePage() {
  static const UINT cp = CodePageOf(AnsiName().c_str());
  return cp;
}

UINT CodePage(PlatCodePage cp) { return cp == PLAT_CP_UTF8 ? kUtf8 : AnsiCodePage(); }

// SwapUnits turns UTF-16 units between the two byte orders (p may be
// unaligned).
void SwapUnits(void *p, size_t units) {
  auto *b = static_cast<unsigned char *>(p);
  for (size_t i = 0; i < units; ++i) {
    unsigned char t = b[2 * i];
    b[2 * i] = b[2 * i + 1];
    b[2 * i + 1] = t;
  }
}

// The code pages whose conversions take no flags at all (the ISO-2022 and
// ISCII families, UTF-7, Symbol): there the strict flags would make every
// call fail.
bool TakesNoFlags(UINT cp) {
  return cp == 42 || cp == 65000 || (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011);
}

// ToWide converts to UTF-16, strictly: invalid input fails. Returns the
// units written (or needed, with out null), -1 on failure.
int ToWide(UINT cp, const char *src, size_t cbSrc, wchar_t *out, size_t cchOut) {
  if (cbSrc == 0) return 0;
  if (cp == kUnknown || cbSrc > 0x7FFFFFFF) return -1;
  if (cp == kUtf16 || cp == kUtf16Be) {
    if (cbSrc % 2 != 0) return -1;
    size_t n = cbSrc / 2;
    if (out != nullptr) {
      if (cchOut < n) return -1;
      memcpy(out, src, cbSrc);
      if (cp == kUtf16Be) SwapUnits(out, n);
    }
    return static_cast<int>(n);
  }
  if (out != nullptr && cchOut == 0) return -1;
  int room = out != nullptr ? static_cast<int>(cchOut > 0x7FFFFFFF ? 0x7FFFFFFF : cchOut) : 0;
  int n = MultiByteToWideChar(cp, TakesNoFlags(cp) ? 0 : MB_ERR_INVALID_CHARS, src, static_cast<int>(cbSrc), out, room);
  return n > 0 ? n : -1;
}

// FromWide converts from UTF-16, strictly: text the code page cannot hold
// fails instead of turning into question marks.
int FromWide(UINT cp, const wchar_t *src, size_t cchSrc, char *out, size_t cbOut) {
  if (cchSrc == 0) return 0;
  if (cp == kUnknown || cchSrc > 0x3FFFFFFF) return -1;
  if (cp == kUtf16 || cp == kUtf16Be) {
    size_t n = cchSrc * 2;
    if (out != nullptr) {
      if (cbOut < n) return -1;
      memcpy(out, src, n);
      if (cp == kUtf16Be) SwapUnits(reinterpret_cast<wchar_t *>(out), cchSrc);
    }
    return static_cast<int>(n);
  }
  if (out != nullptr && cbOut == 0) return -1;
  int room = out != nullptr ? static_cast<int>(cbOut > 0x7FFFFFFF ? 0x7FFFFFFF : cbOut) : 0;
  BOOL usedDefault = FALSE;
  // UTF-8 and GB18030 hold every character, take no default character and
  // report a lone surrogate only when asked to; the code pages that take no
  // flags take no default character either.
  const bool unicode = cp == kUtf8 || cp == kGb18030;
  const bool bare = TakesNoFlags(cp);
  const DWORD flags = unicode ? WC_ERR_INVALID_CHARS : bare ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(cp, flags, src, static_cast<int>(cchSrc), out, room, nullptr,
                              unicode || bare ? nullptr : &usedDefault);
  if (n <= 0 || usedDefault) return -1;
  return n;
}

}  // namespace

const char *Plat_AnsiCodePageName() { return AnsiName().c_str(); }

bool Plat_AnsiIsGbk() { return AnsiCodePage() == kGbk; }

int Plat_MultiByteToWide(PlatCodePage cp, const char *pbSrc, size_t cbSrc, uint16_t *pwOut, size_t cchOut) {
  if (pbSrc == nullptr && cbSrc != 0) return -1;
  static_assert(sizeof(wchar_t) == sizeof(uint16_t), "wide text is UTF-16 on Windows");
  return ToWide(CodePage(cp), pbSrc, cbSrc, reinterpret_cast<wchar_t *>(pwOut), cchOut);
}

int Plat_WideToMultiByte(PlatCodePage cp, const uint16_t *pwSrc, size_t cchSrc, char *pbOut, size_t cbOut) {
  if (pwSrc == nullptr && cchSrc != 0) return -1;
  return FromWide(CodePage(cp), reinterpret_cast<const wchar_t *>(pwSrc), cchSrc, pbOut, cbOut);
}

int Plat_ConvertText(const char *pszTo, const char *pszFrom, const char *pbSrc, size_t cbSrc, char *pbOut,
                     size_t cbOut) {
  if (pbSrc == nullptr && cbSrc != 0) return -1;
  UINT to = CodePageOf(pszTo), from = CodePageOf(pszFrom);
  if (to == kUnknown || from == kUnknown) return -1;
  int units = ToWide(from, pbSrc, cbSrc, nullptr, 0);
  if (units < 0) return -1;
  if (units == 0) return 0;
  std::vector<wchar_t> wide;
  try {
    wide.resize(static_cast<size_t>(units));
  } catch (...) {
    return -1;
  }
  if (ToWide(from, pbSrc, cbSrc, wide.data(), wide.size()) != units) return -1;
  return FromWide(to, wide.data(), wide.size(), pbOut, cbOut);
}

const char *Plat_TerminalCodePageName() {
  static const std::string name = [] {
    UINT cp = GetConsoleOutputCP();
    if (cp == 0) cp = GetACP();
    if (cp == kUtf8) return std::string("UTF-8");
    if (cp == kGbk) return std::string("GBK");
    char buf[16];
    snprintf(buf, sizeof buf, "CP%u", cp);
    return std::string(buf);
  }();
  return name.c_str();
}
