// Module loading, paths and environment on Windows.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/plat_win32.h"

namespace {

// The loader's last failure, per thread, as Plat_ModuleError reports it.
thread_local DWORD tModuleError = 0;
thread_local char tModuleErrorText[512];

// The function's own address picks the module, so the result is whichever DLL or program this code
// was linked into. The reference count stays unchanged: the handle is borrowed and must not be
// passed to Plat_FreeModule.
HMODULE OwnModule() {
  HMODULE h = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&OwnModule), &h))
    return nullptr;
  return h;
}

// A null h names the running program's executable. The result is the length without the
// terminator, and 0 stands for every failure: with cbBuf 10, a path of 9 characters returns 9 and
// one of 10 returns 0.
size_t ModulePath(HMODULE h, char *pszBuf, size_t cbBuf) {
  if (pszBuf == nullptr || cbBuf == 0) return 0;
  DWORD cb = cbBuf > 0xFFFFu ? 0xFFFFu : static_cast<DWORD>(cbBuf);
  DWORD n = GetModuleFileNameA(h, pszBuf, cb);
  // A path that fills the buffer was cut.
  if (n == 0 || n >= cb) return 0;
  return n;
}

}  // namespace

namespace platwin {

const char *SystemText(DWORD dwError, char *buf, size_t cbBuf) {
  // Some system messages hold %1 inserts; no arguments are passed here, so they must be left
  // unexpanded.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, static_cast<DWORD>(cbBuf), nullptr);
  // The system has no text for this number, so the caller gets the number itself.
  if (n == 0) {
    const int made = snprintf(buf, cbBuf, "system error %lu", static_cast<unsigned long>(dwError));
    // snprintf gives the length it wanted: a cut text is as long as the buffer allows.
    n = made <= 0 || cbBuf == 0 ? 0 : static_cast<DWORD>(static_cast<size_t>(made) < cbBuf ? made : cbBuf - 1);
  }
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) buf[--n] = '\0';
  return buf;
}

}  // namespace platwin

const char *Plat_ModuleSuffix() { return ".dll"; }

const char *Plat_ModulePrefix() { return ""; }

void *Plat_LoadModule(const char *pszPath) {
  if (pszPath == nullptr) return nullptr;
  HMODULE h = LoadLibraryA(pszPath);
  // Read at once, before another system call can replace it; a successful load clears the thread's
  // earlier failure.
  tModuleError = h == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void *>(h);
}

// A failed lookup records its error for Plat_ModuleError. A successful one, or a null argument,
// leaves the recorded error as it was.
void *Plat_GetSymbol(void *hModule, const char *pszName) {
  if (hModule == nullptr || pszName == nullptr) return nullptr;
  FARPROC p = GetProcAddress(static_cast<HMODULE>(hModule), pszName);
  if (p == nullptr) tModuleError = GetLastError();
  void *out = nullptr;
  static_assert(sizeof out == sizeof p, "a code address fits a data pointer");
  // The bytes are copied because C++ does not guarantee a cast between function and data pointers.
  memcpy(&out, &p, sizeof out);
  return out;
}

void Plat_FreeModule(void *hModule) {
  if (hModule != nullptr) FreeLibrary(static_cast<HMODULE>(hModule));
}

// The text lives in the calling thread's buffer, so the next call on that thread overwrites it.
const char *Plat_ModuleError() {
  if (tModuleError == 0) return "";
  return platwin::SystemText(tModuleError, tModuleErrorText, sizeof tModuleErrorText);
}

char Plat_PathSeparator() { return '\\'; }

const char *Plat_SettingsDumpPath() { return "\\debugcheck.ini"; }

const char *Plat_FailureLogPath() { return "d:\\QTX_Simple.log"; }

size_t Plat_OwnModulePath(char *pszBuf, size_t cbBuf) {
  HMODULE h = OwnModule();
  return h == nullptr ? 0 : ModulePath(h, pszBuf, cbBuf);
}

void *Plat_OwnModuleHandle() { return reinterpret_cast<void *>(OwnModule()); }

size_t Plat_HostProgramPath(char *pszBuf, size_t cbBuf) { return ModulePath(nullptr, pszBuf, cbBuf); }

// The string belongs to the run-time, and a later Plat_SetEnv of the same name may invalidate it.
const char *Plat_GetEnv(const char *pszName) { return getenv(pszName); }

int Plat_SetEnv(const char *pszName, const char *pszValue) {
  if (pszName == nullptr) return -1;
  // The run-time's copy, which getenv reads; an empty value removes it.
  return _putenv_s(pszName, pszValue != nullptr ? pszValue : "") == 0 ? 0 : -1;
}

// Directories count as well as files, and a path whose attributes cannot be read looks the same as
// a missing one.
bool Plat_PathExists(const char *pszPath) {
  return pszPath != nullptr && GetFileAttributesA(pszPath) != INVALID_FILE_ATTRIBUTES;
}
