// Error codes and their message texts.
#include "runtime/errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel_errors.h"

namespace {

// Turns an error code into message text in the library's code page. Err_GetMessage sorts the code
// into a group first (network, wrong PIN, locked PIN) and otherwise searches the table; either way
// it ends up with a pointer to a GBK constant. Texts() maps that pointer to the text to show, and
// CopyCut or CopyWritten puts the result into the caller's buffer. Err_FormatMessage builds on
// this and appends the code in hex.
struct ErrText {
  uint32_t code;
  const char *text;
};

constexpr ErrText kMessages[] = {
#include "runtime/err_table.inc"
};

// Texts outside the table, GBK bytes.
constexpr const char kNetConnReset[] =
    "\xcd\xf8\xc2\xe7\xcd\xa8\xd0\xc5\xb4\xed\xce\xf3:WSAECONNRESET\xc1\xac\xbd\xd3\xd6\xd8\xd6\xc3";
constexpr const char kNetShutdown[] =
    "\xcd\xf8\xc2\xe7\xcd\xa8\xd0\xc5\xb4\xed\xce\xf3:WSAESHUTDOWN\xb6\xd4\xb7\xbd\xb9\xd8\xb1\xd5";
constexpr const char kNetTimedOut[] =
    "\xcd\xf8\xc2\xe7\xcd\xa8\xd0\xc5\xb4\xed\xce\xf3WSAETIMEDOUT\xb3\xac\xca\xb1";
constexpr const char kNetError[] = "\xcd\xf8\xc2\xe7\xcd\xa8\xd0\xc5\xb4\xed\xce\xf3";
// Doubles as a snprintf format with one int argument, so a new wording must keep exactly one %d.
constexpr const char kWrongPin[] =
    "\xbf\xda\xc1\xee\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc,\xc4\xe3\xbb\xb9\xd3\xd0%d\xb4\xce\xd6\xd8\xca\xd4"
    "\xbb\xfa\xbb\xe1";
constexpr const char kPinLocked[] = "\xbf\xda\xc1\xee\xd2\xd1\xcb\xf8\xb6\xa8";
constexpr const char kUnknown[] = "\xce\xb4\xd6\xaa\xb4\xed\xce\xf3";

// The test is >=, so equal codes fail as well as descending ones; TableText's binary search relies
// on strictly rising codes.
constexpr bool TableIsSorted() {
  for (size_t i = 1; i < sizeof kMessages / sizeof kMessages[0]; ++i)
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  return true;
}
static_assert(sizeof kMessages / sizeof kMessages[0] == 181, "message table has 181 rows");
static_assert(TableIsSorted(), "message table must be sorted by code");

// When the library's code page is not GBK, every text is converted once.
class Converted {
 public:
  // Finds a text by its address, not its content, so gbk must be one of the pointers Build added;
  // another pointer comes back unconverted. texts_ does not change after call_once, which keeps
  // the returned c_str pointers valid.
  const char *Get(const char *gbk) {
    if (Plat_AnsiIsGbk()) return gbk;
    std::call_once(once_, [this] { Build(); });
    for (const auto &e : texts_)
      if (e.first == gbk) return e.second.c_str();
    return gbk;
  }

 private:
  void Add(const char *gbk) {
    size_t len = strlen(gbk);
    std::string out;
    // The first call has no output buffer and only yields the length; the second fills the string.
    // If either gives a negative result, the GBK bytes are kept as the text.
    int n = Plat_ConvertText(Plat_AnsiCodePageName(), "GBK", gbk, len, nullptr, 0);
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      n = Plat_ConvertText(Plat_AnsiCodePageName(), "GBK", gbk, len, &out[0], out.size());
    }
    texts_.emplace_back(gbk, n >= 0 ? out : std::string(gbk));
  }
  void Build() {
    for (const ErrText &e : kMessages) Add(e.text);
    for (const char *t : {kNetConnReset, kNetShutdown, kNetTimedOut, kNetError, kWrongPin, kPinLocked, kUnknown})
      Add(t);
  }
  std::once_flag once_;
  std::vector<std::pair<const char *, std::string>> texts_;
};

Converted &Texts() {
  static Converted c;
  return c;
}

const char *TableText(uint32_t code) {
  const ErrText *end = kMessages + sizeof kMessages / sizeof kMessages[0];
  const ErrText *it =
      std::lower_bound(kMessages, end, code, [](const ErrText &e, uint32_t c) { return e.code < c; });
  // lower_bound stops at the first code not below the wanted one, so equality still has to be
  // checked.
  return it != end && it->code == code ? it->text : kUnknown;
}

// Winsock error numbers with a text of their own.
constexpr uint32_t kWsaEConnReset = 10054;
constexpr uint32_t kWsaEShutdown = 10058;
constexpr uint32_t kWsaETimedOut = 10060;

bool IsNetworkCode(uint32_t code) {
  // The second range is the first plus 0x30000000: 0x2710 is 10000 and 0x2B16 is 11030.
  return (code >= 10000 && code <= 11030) || (code >= 0x30002710u && code <= 0x30002B16u);
}

// Copies at most size - 1 bytes and a terminator; returns the text length.
int CopyCut(const char *text, char *buf, int size) {
  int len = static_cast<int>(strlen(text));
  if (buf != nullptr && size > 0) {
    // A 12-byte text with size 5 leaves 4 bytes and the terminator in buf, yet 12 is returned;
    // CopyWritten returns 4.
    int n = std::min(len, size - 1);
    memcpy(buf, text, static_cast<size_t>(n));
    buf[n] = '\0';
  }
  return len;
}

// The network, wrong-PIN and locked-PIN texts report the length written.
int CopyWritten(const char *text, char *buf, int size) {
  int len = CopyCut(text, buf, size);
  return buf != nullptr && size > 0 ? static_cast<int>(strlen(buf)) : len;
}

}  // namespace

int Err_GetMessage(uint32_t code, char *buf, int size) {
  if (IsNetworkCode(code)) {
    const char *t = code == kWsaEConnReset  ? kNetConnReset
                    : code == kWsaEShutdown ? kNetShutdown
                    : code == kWsaETimedOut ? kNetTimedOut
                                            : kNetError;
    return CopyWritten(Texts().Get(t), buf, size);
  }
  if (TESSEL_IS_WRONG_PIN(code)) {
    char text[128];
    snprintf(text, sizeof text, Texts().Get(kWrongPin), static_cast<int>(TESSEL_PIN_TRIES_LEFT(code)));
    return CopyWritten(text, buf, size);
  }
  if (code == TESSEL_ERR_PIN_LOCKED) return CopyWritten(Texts().Get(kPinLocked), buf, size);
  return CopyCut(Texts().Get(TableText(code)), buf, size);
}

char *Err_FormatMessage(uint32_t code, char *buf, int size) {
  if (buf == nullptr || size <= 0) return buf;
  int len = Err_GetMessage(code, buf, size);
  // The suffix takes at most 12 characters: "(0x", 8 digits and ")". The strict comparison leaves
  // room for the terminator, so a 12-byte text needs size 25.
  if (len + 12 < size) {
    size_t used = strlen(buf);
    snprintf(buf + used, static_cast<size_t>(size) - used, "(0x%0X)", code);
  }
  return buf;
}
