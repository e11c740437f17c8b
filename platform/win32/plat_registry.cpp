// The machine registry on Windows: HKEY_LOCAL_MACHINE, read only.
#include "platform/platform.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/win32/plat_win32.h"

// Owns one open HKEY; created by Plat_RegOpenKey and released, handle and memory together, by
// Plat_RegCloseKey.
struct PlatRegKey {
  HKEY hKey;
};

const char *Plat_RegistryPath() { return "HKEY_LOCAL_MACHINE"; }

// Returns 0 or a Windows error number. The out pointer is cleared before anything can fail, so a
// caller that passes one finds null there after an error.
int Plat_RegOpenKey(const char *pszPath, PlatRegKey **phKey) {
  if (phKey == nullptr) return PLAT_ERROR_FILE_NOT_FOUND;
  *phKey = nullptr;
  if (pszPath == nullptr) return PLAT_ERROR_FILE_NOT_FOUND;
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszPath, 0, KEY_READ, &h);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  auto *key = new (std::nothrow) PlatRegKey{h};
  if (key == nullptr) {
    // No wrapper exists to own the handle yet, so it is closed here or it would leak.
    RegCloseKey(h);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *phKey = key;
  return 0;
}

// cbName counts the terminator. Callers walk dwIndex up from 0 until ERROR_NO_MORE_ITEMS comes
// back.
int Plat_RegEnumSubKey(PlatRegKey *hKey, uint32_t dwIndex, char *pszName, uint32_t cbName) {
  if (hKey == nullptr) return ERROR_INVALID_HANDLE;
  char scratch[1];
  DWORD cch = pszName != nullptr ? cbName : 0;
  LONG rc = RegEnumKeyExA(hKey->hKey, dwIndex, pszName != nullptr ? pszName : scratch, &cch, nullptr, nullptr,
                          nullptr, nullptr);
  return static_cast<int>(rc);
}

// On entry *pcbData is the room in pszData, on return the size needed with the terminator: "abc"
// gives 4. The size is also set when the room is too small, so a caller can ask first with a null
// pszData.
int Plat_RegQueryString(PlatRegKey *hKey, const char *pszValue, char *pszData, uint32_t *pcbData) {
  if (hKey == nullptr) return ERROR_INVALID_HANDLE;
  if (pcbData == nullptr && pszData != nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = 0, cb = 0;
  // Without a data buffer this call fetches just the type and the size.
  LONG rc = RegQueryValueExA(hKey->hKey, pszValue, nullptr, &type, nullptr, &cb);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return PLAT_ERROR_FILE_NOT_FOUND;
  // The stored bytes need not end in a zero: read them into a buffer of
  // our own and count the terminator once.
  std::vector<char> value;
  for (;;) {
    try {
      // The extra byte keeps value[got] inside the buffer even when the data fills all cb bytes.
      value.assign(cb + 1, '\0');
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD got = cb;
    rc = RegQueryValueExA(hKey->hKey, pszValue, nullptr, &type, reinterpret_cast<BYTE *>(value.data()), &got);
    if (rc == ERROR_MORE_DATA) {
      cb = got;  // it grew in between
      continue;
    }
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    value[got] = '\0';
    break;
  }
  // Counting stops at the first zero, so stored bytes "ab" with two zeros after them need 3, not
  // 4.
  uint32_t need = static_cast<uint32_t>(strlen(value.data()) + 1);
  if (pcbData == nullptr) return 0;
  uint32_t have = *pcbData;
  *pcbData = need;
  if (pszData == nullptr) return 0;
  if (have < need) return PLAT_ERROR_MORE_DATA;
  memcpy(pszData, value.data(), need);
  return 0;
}

void Plat_RegCloseKey(PlatRegKey *hKey) {
  if (hKey == nullptr) return;
  RegCloseKey(hKey->hKey);
  delete hKey;
}
