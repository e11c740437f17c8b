// Module loading, paths and environment on POSIX.
#include "platform/platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Wraps the POSIX dynamic loader, the environment and a few path lookups behind plain functions
// that keep no state here. A handle from Plat_LoadModule serves Plat_GetSymbol and ends in
// Plat_FreeModule. The two own-module functions pass their own address to dladdr, which tells the
// module holding it.
const char *Plat_ModuleSuffix() { return ".so"; }

const char *Plat_ModulePrefix() { return "lib"; }

void *Plat_LoadModule(const char *pszPath) {
  if (pszPath == nullptr) return nullptr;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the module's symbols from satisfying modules loaded later.
  return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
}

void *Plat_GetSymbol(void *hModule, const char *pszName) {
  if (hModule == nullptr || pszName == nullptr) return nullptr;
  return dlsym(hModule, pszName);
}

void Plat_FreeModule(void *hModule) {
  if (hModule != nullptr) dlclose(hModule);
}

const char *Plat_ModuleError() {
  // dlerror clears its message as it returns it, so a second call in a row gives "".
  const char *e = dlerror();
  return e != nullptr ? e : "";
}

char Plat_PathSeparator() { return '/'; }

const char *Plat_SettingsDumpPath() { return "/debugcheck.ini"; }

const char *Plat_FailureLogPath() { return "QTX_Simple.log"; }

size_t Plat_OwnModulePath(char *pszBuf, size_t cbBuf) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&Plat_OwnModulePath), &info) == 0 || info.dli_fname == nullptr)
    return 0;
  const char *name = info.dli_fname;
  // dladdr names the main program by the name it was started with; prefer
  // the real path so that "beside the module" means the right directory.
  char resolved[4096];
  if (realpath(name, resolved) != nullptr) name = resolved;
  size_t len = strlen(name);
  if (len + 1 > cbBuf) return 0;
  memcpy(pszBuf, name, len + 1);
  return len;
}

void *Plat_OwnModuleHandle() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&Plat_OwnModuleHandle), &info) == 0) return nullptr;
  return info.dli_fbase;
}

size_t Plat_HostProgramPath(char *pszBuf, size_t cbBuf) {
  if (cbBuf == 0) return 0;
  ssize_t n = readlink("/proc/self/exe", pszBuf, cbBuf - 1);
  // readlink cuts silently and adds no terminator, so a result that fills the space counts as cut:
  // with cbBuf 16, 15 bytes are refused and 14 pass.
  if (n <= 0 || static_cast<size_t>(n) >= cbBuf - 1) return 0;
  pszBuf[n] = '\0';
  return static_cast<size_t>(n);
}

const char *Plat_GetEnv(const char *pszName) { return getenv(pszName); }

int Plat_SetEnv(const char *pszName, const char *pszValue) {
  if (pszName == nullptr) return -1;
  return pszValue != nullptr ? setenv(pszName, pszValue, 1) : unsetenv(pszName);
}

bool Plat_PathExists(const char *pszPath) {
  struct stat st;
  return pszPath != nullptr && stat(pszPath, &st) == 0;
}
