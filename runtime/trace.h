// The diagnostic trace: one text file, written only when it already exists,
// filtered by a process-wide mask.
#ifndef TESSEL_RUNTIME_TRACE_H
#define TESSEL_RUNTIME_TRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Call masks.
constexpr uint32_t LOG_ALWAYS = 0xFFFFFFFFu;  // configuration failures, resource pool
constexpr uint32_t LOG_NOTABLE = 0x2u;        // start and end lines, notable failures
constexpr uint32_t LOG_CRYPT = 0x20000u;      // service layer, backends, messages
constexpr uint32_t LOG_SOCKET = 0x80000u;     // sockets
constexpr uint32_t LOG_TRUST = 0x100000u;     // trusted-CA list, status look-ups
constexpr uint32_t LOG_ASN = 0x800000u;       // certificate decoding, ASN.1 engine

// Log_Call kinds.
constexpr int LOG_ENTRY = 0;
constexpr int LOG_EXIT = 1;
constexpr int LOG_LINE = -1;

// The longest log path.
constexpr size_t LOG_PATH_MAX = 255;

void Log_SetMask(uint32_t mask);
uint32_t Log_GetMask();
// Log_SetFile replaces the log path (cut to 255 characters); null is ignored.
void Log_SetFile(const char *path);
// Log_GetFile copies the current log path.
void Log_GetFile(char *buf, size_t size);
// Log_Enabled says whether a call with this mask would be written (the
// file is not looked at).
bool Log_Enabled(uint32_t mask);

void Log_Call(uint32_t mask, uint32_t result, int kind, const char *name, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void Log_Print(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log_PrintTime(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log_Dump(uint32_t mask, const char *label, const void *data, uint32_t length);

// LogScope marks one piece of work that writes many trace lines (a whole
// structure decoded or encoded). While one is alive on a thread, the trace
// file is looked for once, by the first call inside the outermost scope,
// and the calls after it take that answer: a file created meanwhile is
// written to from the next scope on. Scopes nest.
class LogScope {
 public:
  LogScope();
  ~LogScope();
  LogScope(const LogScope &) = delete;
  LogScope &operator=(const LogScope &) = delete;
};

// Rt_TimeStamp writes the local time as "yyyy/mm/dd hh:mm:ss:mmm".
void Rt_TimeStamp(char *buf, size_t size);
// Rt_WriteText writes text to a file opened in binary mode the way a
// Windows text-mode stream does: each line feed becomes CR LF.
void Rt_WriteText(FILE *f, const char *text, size_t len);

// Source position for location lines.
#define LOG_LOCATION(mask) Log_Print((mask), "\n%s (%s): %d line .", __FILE__, __DATE__ " " __TIME__, __LINE__)

#endif
