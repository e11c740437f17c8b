// The read-only machine registry, kept on POSIX in an INI-style file whose
// section names are full key paths below HKEY_LOCAL_MACHINE.
#include "platform/platform.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers registry-style calls from a text file. Plat_RegOpenKey parses the whole file into the
// key object it hands out, and Plat_RegEnumSubKey and Plat_RegQueryString work on that copy, so a
// later edit of the file shows only in keys opened after it. The caller gives the key back through
// Plat_RegCloseKey. Results are Windows error numbers, with 0 for success.
constexpr int kErrNotFound = PLAT_ERROR_FILE_NOT_FOUND;
constexpr int kErrMoreData = PLAT_ERROR_MORE_DATA;
constexpr int kErrNoMoreItems = PLAT_ERROR_NO_MORE_ITEMS;
// Further Windows system codes of the registry functions.
constexpr int kErrInvalidHandle = 6;
constexpr int kErrNoMemory = 8;
constexpr int kErrInvalidParameter = 87;

struct Section {
  std::string path;
  std::vector<std::pair<std::string, std::string>> values;
};

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Key paths compare without case and without leading or trailing backslashes.
std::string NormalisePath(std::string p) {
  while (!p.empty() && p.front() == '\\') p.erase(p.begin());
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return p;
}

bool EqualNoCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<Section> ReadFile(const char *path) {
  std::vector<Section> sections;
  FILE *f = fopen(path, "r");
  // A file that cannot be opened reads as one without sections, so Plat_RegOpenKey then reports
  // the key as not found.
  if (f == nullptr) return sections;
  char line[4096];
  Section *current = nullptr;
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string s = Trim(line);
    if (s.empty() || s[0] == ';' || s[0] == '#') continue;
    if (s.front() == '[' && s.back() == ']') {
      sections.push_back(Section{NormalisePath(Trim(s.substr(1, s.size() - 2))), {}});
      // push_back may move the sections in memory, so the pointer is taken again after each one
      // and stays good until the next header.
      current = &sections.back();
      continue;
    }
    // The first '=' splits the line: "a = b=c" gives the name "a" and the value "b=c". A value
    // before the first section header is dropped.
    size_t eq = s.find('=');
    if (eq == std::string::npos || current == nullptr) continue;
    current->values.emplace_back(Trim(s.substr(0, eq)), Trim(s.substr(eq + 1)));
  }
  fclose(f);
  return sections;
}

}  // namespace

struct PlatRegKey {
  std::string path;
  std::vector<Section> sections;
};

const char *Plat_RegistryPath() {
  const char *env = getenv("TESSEL_REGISTRY");
  return env != nullptr && *env != '\0' ? env : "/etc/tessel/registry.ini";
}

int Plat_RegOpenKey(const char *pszPath, PlatRegKey **phKey) {
  if (phKey == nullptr) return kErrNotFound;
  *phKey = nullptr;
  if (pszPath == nullptr) return kErrNotFound;
  auto *key = new (std::nothrow) PlatRegKey;
  if (key == nullptr) return kErrNoMemory;
  // The strings and vectors throw when memory runs out; that becomes an error number here, and the
  // key is freed.
  try {
    key->path = NormalisePath(pszPath);
    key->sections = ReadFile(Plat_RegistryPath());
  } catch (...) {
    delete key;
    return kErrNoMemory;
  }
  // The trailing backslash keeps a sibling from passing as a child: "A\BC" does not start with
  // "A\B\".
  std::string prefix = key->path + "\\";
  for (const Section &s : key->sections) {
    // A key also exists when only something below it is named: a lone section [A\B\C] is enough to
    // open "A\B".
    if (EqualNoCase(s.path, key->path) ||
        (s.path.size() > prefix.size() && strncasecmp(s.path.data(), prefix.data(), prefix.size()) == 0)) {
      *phKey = key;
      return 0;
    }
  }
  delete key;
  return kErrNotFound;
}

// Rebuilds the list of distinct child names on each call, in file order, and picks entry dwIndex.
// For the key "A\B", the sections A\B\C, A\B\D\E and A\b\d give C and D. The order holds between
// calls because the key's sections do not change.
int Plat_RegEnumSubKey(PlatRegKey *hKey, uint32_t dwIndex, char *pszName, uint32_t cbName) {
  if (hKey == nullptr) return kErrInvalidHandle;
  std::string prefix = hKey->path + "\\";
  std::vector<std::string> names;
  for (const Section &s : hKey->sections) {
    if (s.path.size() <= prefix.size() || strncasecmp(s.path.data(), prefix.data(), prefix.size()) != 0)
      continue;
    std::string child = s.path.substr(prefix.size());
    size_t bs = child.find('\\');
    if (bs != std::string::npos) child.resize(bs);
    bool seen = false;
    for (const std::string &n : names) seen = seen || EqualNoCase(n, child);
    if (!seen) names.push_back(child);
  }
  if (dwIndex >= names.size()) return kErrNoMoreItems;
  const std::string &n = names[dwIndex];
  if (pszName == nullptr || n.size() + 1 > cbName) return kErrMoreData;
  memcpy(pszName, n.c_str(), n.size() + 1);
  return 0;
}

// Searches the sections with the key's exact path in file order, and the first value of that name
// wins. On entry *pcbData is the size of the buffer; once the value is found it becomes the size
// needed, terminator included.
int Plat_RegQueryString(PlatRegKey *hKey, const char *pszValue, char *pszData, uint32_t *pcbData) {
  if (hKey == nullptr) return kErrInvalidHandle;
  if (pcbData == nullptr && pszData != nullptr) return kErrInvalidParameter;
  // A null name asks for the value with an empty name, which a line such as "=text" defines.
  std::string name = pszValue != nullptr ? Trim(pszValue) : std::string();
  for (const Section &s : hKey->sections) {
    if (!EqualNoCase(s.path, hKey->path)) continue;
    for (const auto &[k, v] : s.values) {
      if (!EqualNoCase(k, name)) continue;
      uint32_t need = static_cast<uint32_t>(v.size() + 1);
      if (pcbData == nullptr) return 0;
      uint32_t have = *pcbData;
      *pcbData = need;
      // Without a buffer the call only reports the size: "abc" gives 4. With a buffer of 3 the
      // same value returns kErrMoreData, and nothing is copied.
      if (pszData == nullptr) return 0;
      if (have < need) return kErrMoreData;
      memcpy(pszData, v.c_str(), need);
      return 0;
    }
  }
  return kErrNotFound;
}

void Plat_RegCloseKey(PlatRegKey *hKey) { delete hKey; }
