// Helpers shared by the tests: temporary directories, whole files,
// hexadecimal, text in the library's code page.
#ifndef TESSEL_TESTS_TEST_UTIL_H
#define TESSEL_TESTS_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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
  ~TempDir() {
    if (path_ != "/tmp") Plat_FsRemoveTree(path_);
  }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file of one of the project's modules in dir ("libsoftskf.so",
// "softskf.dll").
inline std::string ModuleFile(const std::string &dir, const std::string &name) {
  return dir + "/" + Plat_ModulePrefix() + name + Plat_ModuleSuffix();
}

// The file of a test fixture module in dir, named without a prefix
// ("test_backend.so", "test_backend.dll").
inline std::string FixtureFile(const std::string &dir, const std::string &name) {
  return dir + "/" + name + Plat_ModuleSuffix();
}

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

// FromHex reads test vectors and expected values: pairs of hexadecimal
// digits in either case, skipping everything else (blanks, colons, line
// breaks). An odd number of digits is a mistake in the test and throws.
inline std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char ch : hex) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  return out;
}

enum class HexCase { kLower, kUpper };

// ToHex writes two digits a byte, without separators.
inline std::string ToHex(const uint8_t *p, size_t n, HexCase letters = HexCase::kLower) {
  const char *digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<uint8_t> &b, HexCase letters = HexCase::kLower) {
  return ToHex(b.data(), b.size(), letters);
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
