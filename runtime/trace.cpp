// The diagnostic trace.
#include "runtime/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr size_t kMaxPath = LOG_PATH_MAX;
constexpr uint32_t kDumpLimit = 8192;

std::atomic<uint32_t> gMask{0xFF};
char gPath[kMaxPath + 1] = "crypt_api.log";

PlatMutex *TraceMutex() {
  static PlatMutex *m = Plat_MutexCreate();
  return m;
}

class TraceLock {
 public:
  TraceLock() : m_(TraceMutex()) { Plat_MutexLock(m_); }
  ~TraceLock() { Plat_MutexUnlock(m_); }
  TraceLock(const TraceLock &) = delete;
  TraceLock &operator=(const TraceLock &) = delete;

 private:
  PlatMutex *m_;
};

// Opens the trace for appending, or null when the file does not exist: the
// trace is switched on by creating the file and never creates it itself.
FILE *OpenExisting() {
  FILE *probe = fopen(gPath, "rb");
  if (probe == nullptr) return nullptr;
  fclose(probe);
  return fopen(gPath, "ab");
}

// TraceFileExists tells whether a trace call may have anywhere to go. It
// is asked before a call formats its text: under the mask that switches
// every call on, the dumps of a large input would otherwise be formatted
// only to be dropped. One stat is cheaper than opening the file; Emit still
// opens it, so a path that exists but cannot be opened writes nothing.
// Inside a LogScope the first answer is kept: -1 not asked yet, else 0 or 1.
thread_local int tScopeDepth = 0;
thread_local int tScopeFile = -1;

bool TraceFileExists() {
  if (tScopeDepth > 0 && tScopeFile >= 0) return tScopeFile != 0;
  bool exists;
  {
    TraceLock lock;
    exists = Plat_PathExists(gPath);
  }
  if (tScopeDepth > 0) tScopeFile = exists ? 1 : 0;
  return exists;
}

void VFormatTo(std::string &out, const char *format, va_list ap) {
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&big[0], big.size(), format, ap);
  big.resize(static_cast<size_t>(n));
  out += big;
}

void AppendF(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string &out, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  VFormatTo(out, format, ap);
  va_end(ap);
}

// Writes a prepared text under the trace mutex, if the file exists.
void Emit(const std::string &text) {
  TraceLock lock;
  FILE *f = OpenExisting();
  if (f == nullptr) return;
  Rt_WriteText(f, text.data(), text.size());
  fclose(f);
}

// EmitMessage writes what prefix puts first, then format over ap (when
// there is a format). The trace never fails visibly: nothing thrown while
// the text is made leaves here.
template <class Prefix>
void EmitMessage(const Prefix &prefix, const char *format, va_list ap) {
  try {
    if (!TraceFileExists()) return;
    std::string out;
    prefix(out);
    if (format != nullptr) VFormatTo(out, format, ap);
    Emit(out);
  } catch (...) {
  }
}

void AppendDump(std::string &out, const char *label, const void *data, uint32_t length) {
  AppendF(out, "  %s= %p (len=%d)\n", label != nullptr ? label : "", data, static_cast<int>(length));
  if (data != nullptr) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (uint32_t i = 0; i < length; ++i) {
      if (i >= kDumpLimit) {
        AppendF(out, "        ..................ignored %d bytes\n", static_cast<int>(length - kDumpLimit));
        break;
      }
      if (i % 16 == 0) AppendF(out, "  %04X  ", i);
      AppendF(out, "%02x ", p[i]);
      if (i % 16 == 15 || i + 1 == length) {
        uint32_t inGroup = i % 16 + 1;
        for (uint32_t k = inGroup; k < 16; ++k) out += "   ";
        out += ' ';
        for (uint32_t k = i + 1 - inGroup; k <= i; ++k) out += (p[k] < 0x20 || p[k] >= 0x80) ? '.' : char(p[k]);
        out += '\n';
      }
    }
  }
  out += '\n';
}

}  // namespace

void Rt_TimeStamp(char *buf, size_t size) {
  PlatLocalTime t{};
  Plat_LocalTime(&t);
  snprintf(buf, size, "%04d/%02d/%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
           t.millisecond);
}

void Rt_WriteText(FILE *f, const char *text, size_t len) {
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] != '\n') continue;
    fwrite(text + start, 1, i - start, f);
    fwrite("\r\n", 1, 2, f);
    start = i + 1;
  }
  fwrite(text + start, 1, len - start, f);
}

LogScope::LogScope() {
  if (tScopeDepth++ == 0) tScopeFile = -1;
}

LogScope::~LogScope() {
  if (--tScopeDepth == 0) tScopeFile = -1;
}

void Log_SetMask(uint32_t mask) { gMask.store(mask, std::memory_order_relaxed); }

uint32_t Log_GetMask() { return gMask.load(std::memory_order_relaxed); }

bool Log_Enabled(uint32_t mask) { return mask == LOG_ALWAYS || (mask & Log_GetMask()) != 0; }

void Log_SetFile(const char *path) {
  if (path == nullptr) return;
  TraceLock lock;
  size_t n = strnlen(path, kMaxPath);
  memcpy(gPath, path, n);
  gPath[n] = '\0';
}

void Log_GetFile(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  TraceLock lock;
  snprintf(buf, size, "%s", gPath);
}

void Log_Call(uint32_t mask, uint32_t result, int kind, const char *name, const char *format, ...) {
  if (!Log_Enabled(mask)) return;
  va_list ap;
  va_start(ap, format);
  EmitMessage(
      [&](std::string &out) {
        char ts[64];
        Rt_TimeStamp(ts, sizeof ts);
        const char *fn = name != nullptr ? name : "";
        if (kind == LOG_ENTRY)
          AppendF(out, "\n%s: %s(),begin...\n", ts, fn);
        else if (kind == LOG_EXIT)
          AppendF(out, "%s: %s(),ret:0x%x ...end \n", ts, fn, result);
        else
          AppendF(out, "%s: %s() ", ts, fn);
      },
      format, ap);
  va_end(ap);
}

void Log_Print(uint32_t mask, const char *format, ...) {
  if (!Log_Enabled(mask) || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  EmitMessage([](std::string &) {}, format, ap);
  va_end(ap);
}

void Log_PrintTime(uint32_t mask, const char *format, ...) {
  if (!Log_Enabled(mask)) return;
  va_list ap;
  va_start(ap, format);
  EmitMessage(
      [](std::string &out) {
        char ts[64];
        Rt_TimeStamp(ts, sizeof ts);
        AppendF(out, "%s: ", ts);
      },
      format, ap);
  va_end(ap);
}

void Log_Dump(uint32_t mask, const char *label, const void *data, uint32_t length) {
  if (!Log_Enabled(mask)) return;
  try {
    if (!TraceFileExists()) return;
    std::string out;
    AppendDump(out, label, data, length);
    Emit(out);
  } catch (...) {
  }
}
