// The machine registry of Windows for the test fixtures.
#include "tests/win32/machine_registry.h"

#include <windows.h>

namespace {

// Closes the key on each way out of the function, including the early return in the loop.
struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

}  // namespace

bool SetMachineStrings(const std::string &key, const std::vector<std::pair<std::string, std::string>> &values,
                       std::string *error) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = "RegCreateKeyExA(HKLM\\" + key + "): " + std::to_string(rc);
    return false;
  }
  // Made only after the key was opened, so the destructor has a valid handle to close.
  KeyCloser closer{h};
  for (const auto &v : values) {
    // The size of a REG_SZ value includes its terminating NUL, hence the + 1.
    rc = RegSetValueExA(h, v.first.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(v.second.c_str()),
                        static_cast<DWORD>(v.second.size() + 1));
    // The first failure ends the loop; the key and the values set before it stay in the registry.
    if (rc != ERROR_SUCCESS) {
      *error = "RegSetValueExA(" + v.first + "): " + std::to_string(rc);
      return false;
    }
  }
  return true;
}
