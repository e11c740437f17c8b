// Binding a vendor's SKF library and opening a device, an application and
// a container on the token.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cryptlib/crypt_gbukey/gbukey.h"
#include "platform/platform.h"
#include "runtime/ini.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Codes of the opening steps.
constexpr uint32_t kNoProvider = 34;     // no registration, no usable provider, no library
constexpr uint32_t kNoContainer = 36;    // no application or container could be listed or opened
constexpr uint32_t kOpenFailed = 163;    // device or application could not be opened
constexpr uint32_t kNoToken = 167;       // no token, or providers found but none opened

constexpr char kProviderKey[] = "SOFTWARE\\vazad\\Provider";
constexpr uint32_t kImagePathMax = 256;
// Passed to the library as the buffer size for device, application and container lists alike.
constexpr uint32_t kNameListMax = 200;
constexpr char kDefaultUserPin[] = "36025714";

// The table macro expands to one entry per slot, a function name as a string or null for a slot
// without one. The index here is the index FillTable writes, so names and table must come from the
// same macro.
const char *const kSkfSlotNames[SKF_TABLE_SLOTS] = {
#define GBUKEY_NAME(name) #name,
#define GBUKEY_NONE(index) nullptr,
    GBUKEY_SKF_TABLE(GBUKEY_NAME, GBUKEY_NAME, GBUKEY_NONE)
#undef GBUKEY_NAME
#undef GBUKEY_NONE
};

// Passing null for %s is undefined, so optional strings go through here before they are logged.
const char *Str(const char *s) { return s != nullptr ? s : "(null)"; }

// The SKF tables made so far, one per loaded library handle. A module-list
// entry points at its library's table; the tables themselves live here, so
// that a library loaded again after the module list was emptied gets its
// table refilled instead of a new one.
struct TableEntry {
  TableEntry *pNext;
  void *hModule;
  SkfFunctionList *pTable;
};
// Head of the list. TableFor adds new entries in front and nothing here takes one out, so a
// table's address stays valid for devices that still point at it.
TableEntry *gTables = nullptr;

// Finds the table by library handle or makes an unfilled one; FillTable must run before it is
// used. Returns null when memory runs out.
SkfFunctionList *TableFor(void *hModule) {
  for (TableEntry *e = gTables; e != nullptr; e = e->pNext)
    if (e->hModule == hModule) return e->pTable;
  TableEntry *e = nullptr;
  if (Mem_Alloc(&e, sizeof *e) != 0) return nullptr;
  // The entry is linked only after both allocations succeed, so the list never holds an entry
  // without a table.
  if (Mem_Alloc(&e->pTable, sizeof(SkfFunctionList)) != 0) {
    Mem_Free(&e);
    return nullptr;
  }
  e->hModule = hModule;
  e->pNext = gTables;
  gTables = e;
  return e->pTable;
}

// Treats the table as a plain array of pointer-sized slots and writes every one, so a refill
// leaves no address from an earlier load. A function the library does not export becomes null,
// which is why the callers test each pointer before using it.
void FillTable(SkfFunctionList *pTable, void *hModule) {
  auto *slots = reinterpret_cast<unsigned char *>(pTable);
  for (uint32_t i = 0; i < SKF_TABLE_SLOTS; ++i) {
    void *sym = kSkfSlotNames[i] != nullptr ? Plat_GetSymbol(hModule, kSkfSlotNames[i]) : nullptr;
    // Copying the bytes avoids a direct cast from an object pointer to a function pointer.
    memcpy(slots + i * sizeof(void *), &sym, sizeof sym);
  }
}

// Copies one part of the container string; false when it does not fit.
bool PutPart(const char *begin, size_t len, char *out) {
  // The field must also hold the terminator, so a part exactly SKF_NAME_FIELD long is refused. The
  // length is checked even when the caller does not want the part.
  if (len >= SKF_NAME_FIELD) return false;
  if (out != nullptr) {
    memcpy(out, begin, len);
    out[len] = '\0';
  }
  return true;
}

bool EndsWithNoCase(const char *s, const char *suffix) {
  size_t n = strlen(s);
  size_t m = strlen(suffix);
  // The strict comparison means a string that is nothing but the suffix does not match: with the
  // suffix ".so", "libx.so" passes and ".so" does not.
  return n > m && strcasecmp(s + n - m, suffix) == 0;
}

// A name list of at most kNameListMax bytes, always terminated.
struct NameList {
  // The two bytes beyond the size given to the library stay zero, so the text ends in an empty
  // name even when all 200 bytes are filled.
  char text[kNameListMax + 2];
  // In and out: the capacity before the call, the length the library reports after it. A list
  // therefore serves one call only.
  ULONG size;
  NameList() : text(), size(kNameListMax) {}
  // The n-th name (from 0), or null.
  const char *Name(uint32_t n) const {
    // A reported size above the capacity is cut back, so the walk stays inside the buffer.
    ULONG end = size < kNameListMax ? size : kNameListMax;
    ULONG pos = 0;
    // Names are separated by nulls and an empty name ends the list. With "A\0BC\0\0" and size 6,
    // name 0 is at 0, name 1 at 2, and asking for name 2 stops at position 5 and gives null.
    for (uint32_t i = 0; pos < end && text[pos] != '\0'; ++i) {
      if (i == n) return &text[pos];
      pos += static_cast<ULONG>(strnlen(&text[pos], end - pos)) + 1;
    }
    return nullptr;
  }
  // The format must take a number, counted from 1, and then a string.
  void Trace(const char *format) const {
    for (uint32_t i = 0; Name(i) != nullptr; ++i) Log_Print(LOG_CRYPT, format, i + 1, Name(i));
  }
};

// The handles of an open under way; whatever is still held at the end is
// closed, newest first.
struct OpenState {
  SkfFunctionList *f;
  DEVHANDLE hDev = nullptr;
  HAPPLICATION hApplication = nullptr;
  HCONTAINER hContainer = nullptr;
  explicit OpenState(SkfFunctionList *table) : f(table) {}
  // A copy would close the same handles a second time.
  OpenState(const OpenState &) = delete;
  OpenState &operator=(const OpenState &) = delete;
  // Clearing the handle keeps the destructor from closing it again, so the search through several
  // applications can call this after each one.
  void CloseApplication() {
    if (hApplication != nullptr && f->SKF_CloseApplication != nullptr) f->SKF_CloseApplication(hApplication);
    hApplication = nullptr;
  }
  // The container goes before its application and the application before the device, since each
  // was opened through the next.
  ~OpenState() {
    if (hContainer != nullptr && f->SKF_CloseContainer != nullptr) f->SKF_CloseContainer(hContainer);
    CloseApplication();
    if (hDev != nullptr && f->SKF_DisConnectDev != nullptr) f->SKF_DisConnectDev(hDev);
  }
};

// The result of a failed call: the mapped code, or the step's own when the
// mapping gives none.
uint32_t Failed(uint32_t rv, uint32_t dwOwn) {
  uint32_t rc = MapSkfError(rv);
  return rc != 0 ? rc : dwOwn;
}

// The key algorithm an application's name suggests.
void KeyTypeFromName(const char *szAppName, SkfDevice *pDevice) {
  // Only the first three letters count, in either case: "sm2sign" gives SM2 with 256 bits, while
  // "Test" falls to RSA with 1024. DoOpenDevice uses this guess only when it has no public key to
  // read.
  bool ecc = strncasecmp(szAppName, "ECC", 3) == 0 || strncasecmp(szAppName, "SM2", 3) == 0;
  pDevice->dwPkAlgId = ecc ? SKF_PK_SM2 : SKF_PK_RSA;
  pDevice->dwKeyBits = ecc ? 256 : 1024;
}

// Each failure becomes 36 and the library's own code is only logged. An empty list still counts as
// success, so callers must check Name(0) for null.
uint32_t EnumContainers(OpenState &s, NameList *list) {
  if (s.f->SKF_EnumContainer == nullptr) return kNoContainer;
  ULONG rv = s.f->SKF_EnumContainer(s.hApplication, list->text, &list->size);
  Log_Print(LOG_CRYPT, "SKF_EnumContainer(hApp=0x%p) rv=0x%x ret: Container=%s, %d\n", s.hApplication, rv,
            list->text, list->size);
  list->Trace("  ContainerName%d=%s\n");
  return rv == SAR_OK ? 0 : kNoContainer;
}

// Flag 8: the named container, made when it does not exist yet. An
// existing container is opened and kept as it is; the default user PIN is
// presented only while the token still reports it as the PIN in use.
uint32_t OpenOrCreateContainer(OpenState &s, const char *szName, bool *pbCreated) {
  // There is no default name to create, so an empty one is refused before the token is asked.
  if (*szName == '\0') return kNoContainer;
  // Opening comes first, so an existing container needs no PIN and leaves *pbCreated untouched.
  // Whatever the reason for a failure here, the code goes on to create.
  if (s.f->SKF_OpenContainer != nullptr &&
      s.f->SKF_OpenContainer(s.hApplication, const_cast<char *>(szName), &s.hContainer) == SAR_OK)
    return 0;
  // A failed call may have written to the handle, and the OpenState destructor would try to close
  // it.
  s.hContainer = nullptr;
  // When the library lacks either function, creation is tried without a login, and the token's
  // answer decides.
  if (s.f->SKF_GetPINInfo != nullptr && s.f->SKF_VerifyPIN != nullptr) {
    ULONG maxRetries = 0, remaining = 0;
    BOOL isDefault = FALSE;
    ULONG rv = s.f->SKF_GetPINInfo(s.hApplication, USER_TYPE, &maxRetries, &remaining, &isDefault);
    if (rv != SAR_OK) return MapSkfError(rv);
    // A wrong PIN uses up one of the token's retries, so the default is not tried once the user
    // has changed it.
    if (isDefault) {
      char pin[64];
      GBUKEY_DefaultUserPin(pin, sizeof pin);
      ULONG retries = 0xFFFFFFFFu;
      rv = s.f->SKF_VerifyPIN(s.hApplication, USER_TYPE, pin, &retries);
      // Wiped before the result is looked at, so the PIN leaves the stack on both paths.
      Mem_Cleanse(pin, sizeof pin);
      if (rv != SAR_OK) return MapSkfError(rv);
    }
  }
  if (s.f->SKF_CreateContainer == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  // On success *pbCreated tells DoOpenDevice not to ask for a public key, as a new container has
  // none yet.
  ULONG rv = s.f->SKF_CreateContainer(s.hApplication, const_cast<char *>(szName), &s.hContainer);
  Log_Print(LOG_CRYPT, "SKF_CreateContainer(Container=%s) rv=0x%x\n", szName, rv);
  if (rv != SAR_OK) {
    s.hContainer = nullptr;
    return MapSkfError(rv);
  }
  *pbCreated = true;
  return 0;
}

// An application the caller named, and its container.
uint32_t OpenNamedApplication(OpenState &s, const char *szAppName, const char *szContainer, uint32_t dwFlags,
                              char *szOpened, bool *pbCreated) {
  if (s.f->SKF_OpenApplication == nullptr) return kOpenFailed;
  ULONG rv = s.f->SKF_OpenApplication(s.hDev, const_cast<char *>(szAppName), &s.hApplication);
  Log_Print(LOG_CRYPT, "SKF_OpenApplication(hDev=0x%p AppName=%s) rv=0x%x ret: hApplication=0x%p\n", s.hDev,
            szAppName, rv, s.hApplication);
  if (rv != SAR_OK) {
    s.hApplication = nullptr;
    return Failed(rv, kOpenFailed);
  }
  // This path does not fall back to the first container: with the create flag the caller must give
  // a name, or 36 comes back.
  if ((dwFlags & SKF_OPEN_CREATE) != 0) {
    uint32_t rc = OpenOrCreateContainer(s, szContainer, pbCreated);
    if (rc == 0) snprintf(szOpened, SKF_NAME_FIELD, "%s", szContainer);
    return rc;
  }
  // Declared out here because name may point into its text until the end of the function.
  NameList list;
  const char *name = szContainer;
  // Without a container name, the first one the application lists is taken.
  if (*name == '\0') {
    uint32_t rc = EnumContainers(s, &list);
    if (rc != 0) return rc;
    name = list.Name(0);
    if (name == nullptr) return kNoContainer;
  }
  if (s.f->SKF_OpenContainer == nullptr) return kNoContainer;
  rv = s.f->SKF_OpenContainer(s.hApplication, const_cast<char *>(name), &s.hContainer);
  Log_Print(LOG_CRYPT, "SKF_OpenContainer(hApp=0x%p Container=%s) rv=0x%x ret: hContainer=0x%p\n",
            s.hApplication, name, rv, s.hContainer);
  if (rv != SAR_OK) {
    s.hContainer = nullptr;
    return Failed(rv, kNoContainer);
  }
  // Records the name actually opened, which may come from the token's list and not from the
  // caller.
  snprintf(szOpened, SKF_NAME_FIELD, "%s", name);
  return 0;
}

// No application named: the first application of the device's list that
// holds an openable container. szAppOut receives its name.
uint32_t OpenFirstApplication(OpenState &s, const char *szContainer, char *szOpened, char *szAppOut) {
  if (s.f->SKF_EnumApplication == nullptr || s.f->SKF_OpenApplication == nullptr) return kNoContainer;
  NameList apps;
  ULONG rv = s.f->SKF_EnumApplication(s.hDev, apps.text, &apps.size);
  Log_Print(LOG_CRYPT, "SKF_EnumApplication(hDev=0x%p) rv=0x%x ret: AppName=%s, %d\n", s.hDev, rv, apps.text,
            apps.size);
  apps.Trace("  AppName%d=%s\n");
  if (rv != SAR_OK) return kNoContainer;
  // The code for a search that finds nothing. It starts at 36 and turns into 163 for good once an
  // application fails to open, even if a later one opens but has no usable container.
  uint32_t result = kNoContainer;
  for (uint32_t i = 0; apps.Name(i) != nullptr; ++i) {
    char *app = const_cast<char *>(apps.Name(i));
    rv = s.f->SKF_OpenApplication(s.hDev, app, &s.hApplication);
    Log_Print(LOG_CRYPT, "SKF_OpenApplication(hDev=0x%p AppName=%s) rv=0x%x ret: hApp=0x%p\n", s.hDev, app, rv,
              s.hApplication);
    if (rv != SAR_OK) {
      s.hApplication = nullptr;
      result = kOpenFailed;
      continue;
    }
    // Made anew for each application, because the last call overwrote the size that must go in as
    // the capacity.
    NameList containers;
    const char *name = szContainer;
    if (*name == '\0') {
      uint32_t rc = EnumContainers(s, &containers);
      // A failed listing ends the whole search, and the destructor closes the application; an
      // empty list only moves on to the next one.
      if (rc != 0) return rc;
      name = containers.Name(0);
      Log_Print(LOG_CRYPT, "SKF_EnumContainer() Container=%s\n", Str(name));
    }
    if (name != nullptr && s.f->SKF_OpenContainer != nullptr) {
      rv = s.f->SKF_OpenContainer(s.hApplication, const_cast<char *>(name), &s.hContainer);
      Log_Print(LOG_CRYPT, "SKF_OpenContainer(hApp=0x%p Container=%s) rv=0x%x ret: hContainer=0x%p\n",
                s.hApplication, name, rv, s.hContainer);
      if (rv == SAR_OK) {
        snprintf(szOpened, SKF_NAME_FIELD, "%s", name);
        snprintf(szAppOut, SKF_NAME_FIELD, "%s", app);
        return 0;
      }
    }
    // Both handles are given up before the next round, which would otherwise overwrite an
    // application still open.
    s.hContainer = nullptr;
    s.CloseApplication();
  }
  return result;
}

// One provider of the registry: its library path and default names.
struct Registration {
  char szPath[kImagePathMax];
  char szApp[SKF_NAME_FIELD];
  char szContainer[SKF_NAME_FIELD];
};

// A value that can't be read becomes an empty string. The last byte is set to null in case the
// stored value fills the buffer without one. cbOut must be at least 1.
void QueryString(PlatRegKey *hKey, const char *pszValue, char *pszOut, uint32_t cbOut) {
  uint32_t cb = cbOut;
  if (Plat_RegQueryString(hKey, pszValue, pszOut, &cb) != 0) pszOut[0] = '\0';
  pszOut[cbOut - 1] = '\0';
}

// Reads one provider subkey; 34 when it cannot be opened.
uint32_t ReadRegistration(const char *pszSubKey, const char *szAppName, const char *szContainer,
                          Registration *pReg) {
  // sizeof already counts the key's terminator, so the 1 is for the backslash.
  char path[sizeof kProviderKey + PROV_NAME_MAX + 1];
  snprintf(path, sizeof path, "%s\\%s", kProviderKey, pszSubKey);
  PlatRegKey *hSubKey = nullptr;
  int lResult = Plat_RegOpenKey(path, &hSubKey);
  Log_Print(LOG_CRYPT, "RegOpenKeyEx(%s) lResult=0x%x hSubKey=0x%p \n", pszSubKey, lResult,
            static_cast<void *>(hSubKey));
  if (lResult != 0) return kNoProvider;
  // A missing path is not an error here: it stays empty, and DoOpenDevice answers it with 34, as
  // for an absent provider.
  QueryString(hSubKey, "Image Path", pReg->szPath, sizeof pReg->szPath);
  // Names from the caller win; the registered defaults only fill in what was left empty.
  if (*szAppName != '\0')
    snprintf(pReg->szApp, sizeof pReg->szApp, "%s", szAppName);
  else
    QueryString(hSubKey, "DefaultApplication", pReg->szApp, sizeof pReg->szApp);
  if (*szContainer != '\0')
    snprintf(pReg->szContainer, sizeof pReg->szContainer, "%s", szContainer);
  else
    QueryString(hSubKey, "DefaultContainer", pReg->szContainer, sizeof pReg->szContainer);
  Plat_RegCloseKey(hSubKey);
  return 0;
}

uint32_t OpenRegistration(SkfDevice **ppDevice, const char *pszSubKey, const char *szDevName,
                          const char *szAppName, const char *szContainer, uint32_t dwProvType, uint32_t dwFlags) {
  Registration reg;
  memset(&reg, 0, sizeof reg);
  uint32_t rc = ReadRegistration(pszSubKey, szAppName, szContainer, &reg);
  if (rc != 0) return rc;
  Log_Print(LOG_CRYPT, "  GBUKEY: before DoOpenDevice() %s: %d line.\n", __FILE__, __LINE__);
  return DoOpenDevice(ppDevice, reg.szPath, szDevName, reg.szApp, reg.szContainer, dwFlags, dwProvType);
}

// The providers of the registry: the named one, or each in turn.
uint32_t OpenThroughRegistry(SkfDevice **ppDevice, const char *pszProvider, const char *szDevName,
                             const char *szAppName, const char *szContainer, uint32_t dwProvType, uint32_t dwFlags) {
  PlatRegKey *hKey = nullptr;
  int lResult = Plat_RegOpenKey(kProviderKey, &hKey);
  Log_Print(LOG_CRYPT, "RegOpenKeyEx(%s) lResult=0x%x hKey=0x%p \n", kProviderKey, lResult,
            static_cast<void *>(hKey));
  if (lResult != 0) return kNoProvider;
  uint32_t rc = kNoProvider;
  // A named provider's result is returned as it is, while a search through all of them is reduced
  // to 0, 34 or 167.
  if (pszProvider != nullptr && *pszProvider != '\0') {
    rc = OpenRegistration(ppDevice, pszProvider, szDevName, szAppName, szContainer, dwProvType, dwFlags);
  } else {
    bool otherFailure = false;
    char name[PROV_NAME_MAX];
    for (uint32_t i = 0; Plat_RegEnumSubKey(hKey, i, name, sizeof name) == 0; ++i) {
      // An empty subkey name would lead back to the provider key itself.
      if (name[0] == '\0') continue;
      rc = OpenRegistration(ppDevice, name, szDevName, szAppName, szContainer, dwProvType, dwFlags);
      // The first provider that opens wins, so the registry's order decides between several
      // tokens.
      if (rc == 0) break;
      if (rc != kNoProvider) otherFailure = true;
    }
    // Results of 34, 163 and 34 give 167, because one provider was usable but did not open; 34 and
    // 34, or no subkeys at all, give 34.
    if (rc != 0) rc = otherFailure ? kNoToken : kNoProvider;
  }
  Plat_RegCloseKey(hKey);
  return rc;
}

}  // namespace

// Null has two meanings: the index is out of range, or the slot has no function name.
const char *GBUKEY_SkfSlotName(uint32_t dwIndex) {
  return dwIndex < SKF_TABLE_SLOTS ? kSkfSlotNames[dwIndex] : nullptr;
}

// Looks the code up in a table and otherwise passes it on in a form that is never 0, so an
// unlisted failure can't look like success.
uint32_t MapSkfError(uint32_t rv) {
  static const struct {
    uint32_t rv;
    uint32_t code;
  } kMap[] = {
      {SAR_OK, 0},
      {SAR_FAIL, TESSEL_ERR_CALL_FAILED},
      {SAR_UNKNOWNERR, TESSEL_ERR_UNKNOWN},
      {SAR_FILEERR, TESSEL_ERR_FILE_OPEN},
      {SAR_INVALIDHANDLEERR, TESSEL_ERR_INVALID_HANDLE},
      {SAR_INVALIDPARAMERR, TESSEL_ERR_ARGUMENT},
      {SAR_READFILEERR, TESSEL_ERR_FILE_READ},
      {SAR_WRITEFILEERR, TESSEL_ERR_FILE_WRITE},
      {SAR_NAMELENERR, TESSEL_ERR_DATA_LENGTH},
      {SAR_NOTINITIALIZEERR, 183},
      {SAR_MEMORYERR, TESSEL_ERR_MEMORY},
      {SAR_TIMEOUTERR, TESSEL_ERR_TIMEOUT},
      {SAR_INDATALENERR, TESSEL_ERR_INPUT_LENGTH},
      {SAR_INDATAERR, TESSEL_ERR_INPUT_DATA},
      {SAR_KEYNOTFOUNTERR, TESSEL_ERR_NO_KEY},
      {SAR_CERTNOTFOUNTERR, TESSEL_ERR_CERT_NOT_FOUND},
      {SAR_BUFFER_TOO_SMALL, TESSEL_ERR_BUFFER_TOO_SMALL},
      {SAR_PIN_INCORRECT, 168},
      {SAR_PIN_LEN_RANGE, 168},
      {SAR_PIN_LOCKED, 166},
      {SAR_PIN_INVALID, 182},
      {SAR_USER_ALREADY_LOGGED_IN, TESSEL_ERR_ALREADY_LOGGED_IN},
      {SAR_USER_NOT_LOGGED_IN, TESSEL_ERR_NOT_LOGGED_IN},
      {SAR_FILE_ALREADY_EXIST, 173},
      {SAR_NO_ROOM, 175},
      {SAR_FILE_NOT_EXIST, 172},
  };
  for (const auto &m : kMap)
    if (m.rv == rv) return m.code;
  // Codes that already use the top four bits go through unchanged; smaller ones are marked with
  // 0x60000000, so an unlisted 0x123 becomes 0x60000123.
  if (rv > 0x0FFFFFFFu) return rv;
  return (rv & 0x0FFFFFFFu) | 0x60000000u;
}

// Splits "/D/A/C", "A/C" or plain "C" into its parts. Parts not given stay empty, so "/D" names
// only a device, and null gives three empty strings and success. An output may be null if its part
// is not wanted; the others must have SKF_NAME_FIELD bytes.
uint32_t ParseContainer(const char *pszContainer, char *szDevName, char *szAppName, char *szContainer) {
  char *outs[3] = {szDevName, szAppName, szContainer};
  for (char *o : outs)
    if (o != nullptr) o[0] = '\0';
  if (pszContainer == nullptr) return 0;
  const char *p = pszContainer;
  bool ok = true;
  if (*p == '/') {
    // "/D/A/C": the container takes everything after the second '/'.
    ++p;
    const char *slash = strchr(p, '/');
    ok = PutPart(p, slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p), szDevName);
    if (ok && slash != nullptr) {
      p = slash + 1;
      slash = strchr(p, '/');
      ok = PutPart(p, slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p), szAppName);
      if (ok && slash != nullptr) ok = PutPart(slash + 1, strlen(slash + 1), szContainer);
    }
  } else {
    const char *slash = strchr(p, '/');
    if (slash != nullptr) {
      // Only the first slash splits, so "A/x/y" means application "A" and container "x/y".
      ok = PutPart(p, static_cast<size_t>(slash - p), szAppName) && PutPart(slash + 1, strlen(slash + 1), szContainer);
    } else {
      ok = PutPart(p, strlen(p), szContainer);
    }
  }
  // One part that is too long empties all three, so a caller never sees half a name.
  if (!ok) {
    for (char *o : outs)
      if (o != nullptr) o[0] = '\0';
    return TESSEL_ERR_INPUT_LENGTH;
  }
  return 0;
}

// Copies the configured PIN, or the built-in one when the setting lookup returns 0, cut to the
// buffer. The caller should wipe the buffer after use.
void GBUKEY_DefaultUserPin(char *pszPin, size_t cbPin) {
  if (pszPin == nullptr || cbPin == 0) return;
  pszPin[0] = '\0';
  if (Ini_GetStringBuf("", "skf_default_pin", kDefaultUserPin, pszPin, static_cast<int>(cbPin)) == 0)
    snprintf(pszPin, cbPin, "%s", kDefaultUserPin);
}

uint32_t GBUKEY_Initialize(PROV *pModule) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY_Initialize", "\n");
  if (pModule == nullptr) return TESSEL_ERR_PARAMETER;
  uint32_t rc = 0;
  // A module already bound keeps its table, so opening more devices on the same library does no
  // further lookup.
  if (pModule->hBackend == nullptr) {
    SkfFunctionList *table = TableFor(pModule->hModuleCsp);
    if (table == nullptr) {
      rc = TESSEL_ERR_MEMORY;
    } else {
      FillTable(table, pModule->hModuleCsp);
      // Set only after the table is filled, as a non-null hBackend marks the module as ready.
      pModule->hBackend = table;
      pModule->pFuncList = GBUKEY_FuncList();
    }
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY_Initialize", " pProv=0x%p\n", static_cast<void *>(pModule));
  return rc;
}

// Loads the library, binds its functions, connects the device, opens application and container,
// and only then makes the record. From the connect on, s closes what is open on each early return.
// The library is not unloaded here, since the record goes on using its function table.
uint32_t DoOpenDevice(SkfDevice **phProv, const char *szPath, const char *szDevName, const char *szAppName,
                      const char *szContainer, uint32_t dwFlags, uint32_t dwProvType) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY: DoOpenDevice",
           "  Path=%s DevName=%s AppName=%s Container=%s dwFlags=0x%x dwProvType=0x%x\n", Str(szPath),
           Str(szDevName), Str(szAppName), Str(szContainer), dwFlags, dwProvType);
  if (phProv == nullptr) return TESSEL_ERR_PARAMETER;
  *phProv = nullptr;
  if (szPath == nullptr || *szPath == '\0') return kNoProvider;
  if (szDevName == nullptr) szDevName = "";
  if (szAppName == nullptr) szAppName = "";
  if (szContainer == nullptr) szContainer = "";
  PROV *pModule = nullptr;
  // Only the low 16 bits of the type reach the loader: 0x00010003 is passed as 3.
  uint32_t rc = Crypt_LoadCspModule(&pModule, szPath, dwProvType & 0xFFFF);
  if (rc != 0) {
    Log_Print(LOG_NOTABLE, "GBUKEY: LoadCspModule(Path=%s) err=0x%x\n", szPath, rc);
    return rc;
  }
  rc = GBUKEY_Initialize(pModule);
  if (rc != 0) {
    Log_Print(LOG_NOTABLE, "GBUKEY: Initialize(pProv=%p) err=0x%x\n", static_cast<void *>(pModule), rc);
    return rc;
  }
  OpenState s(static_cast<SkfFunctionList *>(pModule->hBackend));

  // Must live as long as dev, which may point into its text.
  NameList devices;
  const char *dev = szDevName;
  if (*dev == '\0') {
    if (s.f->SKF_EnumDev == nullptr) return kNoToken;
    ULONG rv = s.f->SKF_EnumDev(TRUE, devices.text, &devices.size);
    Log_Print(LOG_CRYPT, "SKF_EnumDev(TRUE), rv=0x%x ret: DevName=%s, %d)\n", rv, devices.text, devices.size);
    devices.Trace("  DevName%d=%s\n");
    // The shortest list with a device in it takes 3 bytes: one letter, its terminator and the null
    // that ends the list.
    if (rv != SAR_OK || devices.size < 3 || devices.Name(0) == nullptr) return kNoToken;
    dev = devices.Name(0);
  }
  if (s.f->SKF_ConnectDev == nullptr) return kOpenFailed;
  ULONG rv = s.f->SKF_ConnectDev(const_cast<char *>(dev), &s.hDev);
  Log_Print(LOG_CRYPT, "SKF_ConnectDev(DevName=%s) rv=0x%x, ret: hDev=0x%p\n", dev, rv, s.hDev);
  if (rv != SAR_OK) {
    // Cleared so that the destructor does not disconnect a device that never connected.
    s.hDev = nullptr;
    return Failed(rv, kOpenFailed);
  }

  char opened[SKF_NAME_FIELD] = "";
  char app[SKF_NAME_FIELD] = "";
  bool created = false;
  if (*szAppName != '\0') {
    // Kept because KeyTypeFromName may need the name later; in the other branch the search fills
    // it in.
    snprintf(app, sizeof app, "%s", szAppName);
    rc = OpenNamedApplication(s, szAppName, szContainer, dwFlags, opened, &created);
  } else {
    // The flags are not passed on, so a container is created only when the application is named.
    rc = OpenFirstApplication(s, szContainer, opened, app);
  }
  if (rc != 0) return rc;

  SkfDevice *pDevice = nullptr;
  if (Mem_Alloc(&pDevice, sizeof(SkfDevice)) != 0) return TESSEL_ERR_MEMORY;
  pDevice->pSkFunctionList = s.f;
  snprintf(pDevice->szContainer, sizeof pDevice->szContainer, "%s", opened);
  const SkfFunctionList &f = *s.f;
  // The extension flags need all three functions; a library with two of them is treated as having
  // none.
  pDevice->dwExtFlags = f.SKF_GenECCKeyPairEx != nullptr && f.SKF_ImportECCKeyPair2 != nullptr &&
                                f.SKF_ECCMultAdd != nullptr
                            ? SKF_EXT_FLAGS
                            : 0;
  // In and out: the buffer's size before the call, the blob's length after it. At least 8 bytes
  // are required because two 32-bit words may be read below.
  ULONG len = SKF_PUBKEY_BLOB;
  if (!created && f.SKF_ExportPublicKey != nullptr &&
      f.SKF_ExportPublicKey(s.hContainer, TRUE, pDevice->SignPubKey, &len) == SAR_OK && len >= 8) {
    uint32_t first = GBUKEY_ReadLe32(pDevice->SignPubKey);
    // An RSA blob starts with an algorithm word followed by the key's bit length, while an ECC
    // blob starts with the bit length itself. A first word of 256 therefore gives SM2 with 256
    // bits.
    pDevice->dwPkAlgId = first == SKF_RSA_BLOB_ALG ? SKF_PK_RSA : SKF_PK_SM2;
    pDevice->dwKeyBits = first == SKF_RSA_BLOB_ALG ? GBUKEY_ReadLe32(pDevice->SignPubKey + 4) : first;
  } else {
    // A failed export may have left part of a key behind.
    memset(pDevice->SignPubKey, 0, sizeof pDevice->SignPubKey);
    KeyTypeFromName(app, pDevice);
  }
  // The record owns the handles from here on.
  pDevice->hDev = s.hDev;
  pDevice->hApplication = s.hApplication;
  pDevice->hContainer = s.hContainer;
  // Without this the destructor would close the handles the caller is about to receive.
  s.hDev = s.hApplication = s.hContainer = nullptr;
  *phProv = pDevice;
  Log_Call(LOG_CRYPT, 0, LOG_EXIT, "GBUKEY: DoOpenDevice", " *phProv=0x%p\n", static_cast<void *>(pDevice));
  return 0;
}

uint32_t CRYPT_CALL GBUKEY_OpenDevice(CRYPT_HANDLE *phProv, const char *pszContainer, const char *pszProvider,
                                      uint32_t dwProvType, uint32_t dwFlags) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY_OpenDevice", "  pszProvider=%s pszContainer=%s dwProvType:0x%x dwFlags=0x%x\n",
           Str(pszProvider), Str(pszContainer), dwProvType, dwFlags);
  if (phProv == nullptr) return TESSEL_ERR_PARAMETER;
  *phProv = nullptr;
  // An equality test, not a bit test: combined with another flag, the value takes the normal path.
  if (dwFlags == SKF_OPEN_NO_DEVICE) {
    SkfDevice *pDevice = nullptr;
    if (Mem_Alloc(&pDevice, sizeof(SkfDevice)) != 0) return TESSEL_ERR_MEMORY;
    // A non-null mark, not a real connection. No function table is set here, and
    // GBUKEY_CloseDevice looks at that pointer before it makes an SKF call.
    pDevice->hDev = reinterpret_cast<DEVHANDLE>(1);
    *phProv = pDevice;
    return 0;
  }
  // ParseContainer has no size parameters and counts on these fields being SKF_NAME_FIELD long.
  char dev[SKF_NAME_FIELD], app[SKF_NAME_FIELD], container[SKF_NAME_FIELD];
  uint32_t rc = ParseContainer(pszContainer, dev, app, container);
  Log_Print(LOG_CRYPT, "  GBUKEY: ParseContainer* DevName=%s AppName=%s ContainerName=%s\n", dev, app, container);
  SkfDevice *pDevice = nullptr;
  if (rc == 0) {
    // A provider ending in the platform's module suffix is taken as the path of a library and
    // loaded directly. Anything else is a registry name, and null or empty means trying each
    // registered provider.
    if (pszProvider != nullptr && EndsWithNoCase(pszProvider, Plat_ModuleSuffix())) {
      Log_Print(LOG_CRYPT, "  GBUKEY: before DoOpenDevice() %s: %d line.\n", __FILE__, __LINE__);
      rc = DoOpenDevice(&pDevice, pszProvider, dev, app, container, dwFlags, dwProvType);
    } else {
      rc = OpenThroughRegistry(&pDevice, pszProvider, dev, app, container, dwProvType, dwFlags);
    }
  }
  *phProv = pDevice;
  // After a failure pDevice is still null, since DoOpenDevice stores a record only on success.
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY_OpenDevice", " *phProv=0x%p\n", static_cast<void *>(pDevice));
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_CloseDevice(CRYPT_HANDLE hDevice) {
  SkfDevice *pDevice = static_cast<SkfDevice *>(hDevice);
  // Closing null is allowed and counts as success.
  if (pDevice == nullptr) return 0;
  // The caller forgets the handle whatever happens here, so a failed close
  // of one handle does not keep the others open or the record allocated.
  const SkfFunctionList *f = pDevice->pSkFunctionList;
  if (f != nullptr) {
    // Same order as in OpenState: container, application, device.
    if (pDevice->hContainer != nullptr && f->SKF_CloseContainer != nullptr) f->SKF_CloseContainer(pDevice->hContainer);
    if (pDevice->hApplication != nullptr && f->SKF_CloseApplication != nullptr)
      f->SKF_CloseApplication(pDevice->hApplication);
    if (pDevice->hDev != nullptr && f->SKF_DisConnectDev != nullptr) f->SKF_DisConnectDev(pDevice->hDev);
  }
  // The record is wiped before it is freed, so its handles and key data do not stay in the heap.
  Mem_Cleanse(pDevice, sizeof *pDevice);
  Mem_Free(&pDevice);
  return 0;
}
