// Put in front of every test source of the Windows build: the few POSIX
// calls the tests make that the Windows C run-time lacks, on top of the
// platform layer. (The tests run under Wine, where /tmp is the build
// machine's /tmp through drive Z:.)
#ifndef TESSEL_TESTS_WIN32_COMPAT_H
#define TESSEL_TESTS_WIN32_COMPAT_H

#if defined(_WIN32) && defined(__cplusplus)
#include <direct.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../../platform/platform.h"  // for targets that do not see the root

inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && Plat_GetEnv(name) != nullptr) return 0;
  return Plat_SetEnv(name, value);
}

inline int unsetenv(const char *name) { return Plat_SetEnv(name, nullptr); }

// mkdtemp replaces the trailing XXXXXX of tmpl with random letters and
// makes the directory.
inline char *mkdtemp(char *tmpl) {
  size_t n = strlen(tmpl);
  if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (Plat_RandomBytes(r, sizeof r) != 0) return nullptr;
    for (int i = 0; i < 6; ++i) tmpl[n - 6 + i] = kLetters[r[i] % (sizeof kLetters - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// The status of a child that _pclose and system return is its exit code.
#ifndef WIFEXITED
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)
#endif

#endif

#endif
