// Code-page conversion on POSIX, through iconv.
#include "platform/platform.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char kWide[] = "UTF-16LE";
#else
const char kWide[] = "UTF-16BE";
#endif

const std::string &AnsiName() {
  // Read once: the code page must not change under a running library.
  static const std::string name = [] {
    const char *env = getenv("TESSEL_CODEPAGE");
    return std::string(env != nullptr && *env != '\0' ? env : "GBK");
  }();
  return name;
}

const char *CodePageName(PlatCodePage cp) {
  return cp == PLAT_CP_UTF8 ? "UTF-8" : AnsiName().c_str();
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Opening a converter loads and sets up a conversion module, which costs
// hundreds of times a short conversion; so each thread keeps the
// converters it has opened, one per code-page pair, and closes them when
// it ends.
class ConverterCache {
 public:
  ConverterCache() = default;
  ConverterCache(const ConverterCache &) = delete;
  ConverterCache &operator=(const ConverterCache &) = delete;
  ~ConverterCache();
  // Get returns the thread's converter for the pair in its initial shift
  // state, opening it on first use; kNoConverter when it cannot be opened
  // or the pair cannot be kept (the caller then opens and closes its own).
  iconv_t Get(const char *to, const char *from);

 private:
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxName = 32;
  struct Entry {
    char to[kMaxName];
    char from[kMaxName];
    iconv_t cd;
  };
  Entry entries_[kMaxEntries] = {};
  size_t count_ = 0;
  size_t next_ = 0;  // the entry replaced when all are taken
};

// Set once the thread's cache is destroyed: conversions that run later in
// the thread's exit (from other thread-local destructors) go uncached.
thread_local bool t_cacheGone = false;

ConverterCache::~ConverterCache() {
  for (size_t i = 0; i < count_; i++) iconv_close(entries_[i].cd);
  count_ = 0;
  t_cacheGone = true;
}

iconv_t ConverterCache::Get(const char *to, const char *from) {
  for (size_t i = 0; i < count_; i++) {
    Entry &e = entries_[i];
    if (strcmp(e.to, to) != 0 || strcmp(e.from, from) != 0) continue;
    // Back to the initial state, whatever the last use left.
    iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
    return e.cd;
  }
  if (strlen(to) >= kMaxName || strlen(from) >= kMaxName) return kNoConverter;
  iconv_t cd = iconv_open(to, from);
  if (cd == kNoConverter) return kNoConverter;
  Entry *e = nullptr;
  if (count_ < kMaxEntries) {
    e = &entries_[count_++];
  } else {
    e = &entries_[next_];
    next_ = (next_ + 1) % kMaxEntries;
    iconv_close(e->cd);
  }
  strcpy(e->to, to);
  strcpy(e->from, from);
  e->cd = cd;
  return cd;
}

ConverterCache &ThreadConverters() {
  thread_local ConverterCache cache;
  return cache;
}

// Converter is the converter of one conversion: the thread's cached one,
// or one of its own that it closes.
class Converter {
 public:
  Converter(const char *to, const char *from) {
    if (!t_cacheGone) cd_ = ThreadConverters().Get(to, from);
    if (cd_ == kNoConverter) {
      cd_ = iconv_open(to, from);
      owned_ = cd_ != kNoConverter;
    }
  }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
  ~Converter() {
    if (owned_) iconv_close(cd_);
  }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_ = kNoConverter;
  bool owned_ = false;
};

// Convert, counting output bytes. pbOut null measures only.
int Convert(const char *to, const char *from, const char *src, size_t cbSrc, char *out, size_t cbOut) {
  Converter converter(to, from);
  iconv_t cd = converter.get();
  if (cd == kNoConverter) return -1;
  char scratch[256];
  size_t total = 0;
  char *in = const_cast<char *>(src);
  size_t inLeft = cbSrc;
  int result = 0;
  while (inLeft > 0) {
    char *dst = out != nullptr ? out + total : scratch;
    size_t room = out != nullptr ? cbOut - total : sizeof scratch;
    char *dstStart = dst;
    size_t rc = iconv(cd, &in, &inLeft, &dst, &room);
    total += static_cast<size_t>(dst - dstStart);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG && out == nullptr) continue;  // scratch full: count and go on
      result = -1;
      break;
    }
  }
  if (result == 0) {
    // Flush any shift state.
    char *dst = out != nullptr ? out + total : scratch;
    size_t room = out != nullptr ? cbOut - total : sizeof scratch;
    char *dstStart = dst;
    if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) result = -1;
    total += static_cast<size_t>(dst - dstStart);
  }
  if (result != 0 || total > 0x7FFFFFFF) return -1;
  return static_cast<int>(total);
}

}  // namespace

const char *Plat_AnsiCodePageName() { return AnsiName().c_str(); }

bool Plat_AnsiIsGbk() {
  const char *n = AnsiName().c_str();
  return strcasecmp(n, "GBK") == 0 || strcasecmp(n, "CP936") == 0;
}

int Plat_ConvertText(const char *pszTo, const char *pszFrom, const char *pbSrc, size_t cbSrc, char *pbOut,
                     size_t cbOut) {
  if (pbSrc == nullptr && cbSrc != 0) return -1;
  return Convert(pszTo, pszFrom, pbSrc, cbSrc, pbOut, cbOut);
}

int Plat_MultiByteToWide(PlatCodePage cp, const char *pbSrc, size_t cbSrc, uint16_t *pwOut, size_t cchOut) {
  if (pbSrc == nullptr && cbSrc != 0) return -1;
  int n = Convert(kWide, CodePageName(cp), pbSrc, cbSrc, reinterpret_cast<char *>(pwOut), cchOut * 2);
  return n < 0 ? -1 : n / 2;
}

int Plat_WideToMultiByte(PlatCodePage cp, const uint16_t *pwSrc, size_t cchSrc, char *pbOut, size_t cbOut) {
  if (pwSrc == nullptr && cchSrc != 0) return -1;
  return Convert(CodePageName(cp), kWide, reinterpret_cast<const char *>(pwSrc), cchSrc * 2, pbOut, cbOut);
}

const char *Plat_TerminalCodePageName() {
  static const std::string name = [] {
    const char *vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *v : vars) {
      const char *val = getenv(v);
      if (val == nullptr || *val == '\0') continue;
      const char *dot = strchr(val, '.');
      if (dot == nullptr) return std::string("UTF-8");
      std::string cs(dot + 1);
      size_t at = cs.find('@');
      if (at != std::string::npos) cs.resize(at);
      return cs.empty() ? std::string("UTF-8") : cs;
    }
    return std::string("UTF-8");
  }();
  return name.c_str();
}
