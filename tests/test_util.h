// Helpers shared by the runtime tests.
#ifndef TESSEL_TESTS_TEST_UTIL_H
#define TESSEL_TESTS_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "platform/platform_fs.h"

namespace testutil {

// A fresh directory below the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessel-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
    path_ = p != nullptr ? p : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// MakeDirOfLength creates nested directories below base whose path has
// exactly len characters and returns it; "" when they cannot be made.
inline std::string MakeDirOfLength(const std::string &base, size_t len) {
  if (len <= base.size() + 1) return "";
  std::string path = base;
  while (path.size() < len) {
    size_t room = len - path.size() - 1;  // after the separator
    size_t seg = room > 100 ? 100 : room;
    if (room > 100 && room - 100 < 2) seg = room - 2;  // the last segment keeps a character
    path += "/" + std::string(seg, 'd');
  }
  return Plat_FsMakeDirs(path) ? path : "";
}

// UTF-8 text in the library's code page (GBK by default).
inline std::string Ansi(const std::string &utf8) {
  int n = Plat_ConvertText(Plat_AnsiCodePageName(), "UTF-8", utf8.data(), utf8.size(), nullptr, 0);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) Plat_ConvertText(Plat_AnsiCodePageName(), "UTF-8", utf8.data(), utf8.size(), &out[0], out.size());
  return out;
}

}  // namespace testutil

#endif
