// Provider handles and the dispatch of device operations to backends.
#include "cryptlib/crypt_ext/crypt_prov.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cryptlib/crypt_ext/crypt_init.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Opens and closes devices through backend function lists, and keeps a list of the external
// modules loaded so far. Crypt_OpenDevice sets the library up, takes the mutex and lets ChooseList
// pick a built-in list or one fetched from a module. The open slot of that list gives the backend
// handle, which is stored in a new record. Later operations turn the record into that handle with
// IsValidProv and call slots of its list. Modules stay loaded until Crypt_Uninitialize, so devices
// opened through them must be closed before that call.
bool gInitialised = false;
// Crypt_Uninitialize leaves the mutex in place, and a later Crypt_Initialize uses it again.
PlatMutex *gLibraryMutex = nullptr;
// Newest module first; Crypt_OpenDevice searches and extends the list with the mutex held.
PROV *gModuleList = nullptr;

bool EndsWithNoCase(const char *s, const char *suffix) {
  size_t n = strlen(s);
  size_t m = strlen(suffix);
  // The length test comes first because s + n - m would point before the string when the suffix is
  // longer. With the suffix ".so", "skf.SO" matches on its last three characters.
  return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// Compares names as callers spelled them, ignoring case: "skf" and "SKF" share one entry, while
// "skf" and "skf.so" get one each.
PROV *FindModule(const char *pszProvider) {
  for (PROV *e = gModuleList; e != nullptr; e = e->pNext)
    if (strncasecmp(e->szProvider, pszProvider, PROV_NAME_MAX) == 0) return e;
  return nullptr;
}

// The recorded length drives the wipe of each public key, so it is zeroed only afterwards.
// Certificates are freed without a wipe.
void FreeCaches(PROV *p) {
  for (int i = 0; i < 3; ++i) {
    Mem_Cleanse(p->pbPubKeyCache[i], p->wPubKeyLen[i]);
    Mem_Free(&p->pbPubKeyCache[i]);
    p->wPubKeyLen[i] = 0;
    Mem_Free(&p->pbCertCache[i]);
    p->wCertLen[i] = 0;
  }
}

// Fetches the list of a just-loaded module and runs its Initialize slot.
uint32_t FetchModuleList(PROV *entry) {
  auto getList = reinterpret_cast<PFN_Crypt_GetFunctionList>(
      Plat_GetSymbol(entry->hModuleCsp, CRYPT_GET_FUNCTION_LIST_NAME));
  Log_Print(LOG_CRYPT, "  entry=%p hModuleCsp=%p Crypt_GetFunctionList=%p pFuncList=%p\n",
            static_cast<void *>(entry), entry->hModuleCsp, reinterpret_cast<void *>(getList),
            static_cast<void *>(entry->pFuncList));
  if (getList == nullptr) {
    Log_Print(LOG_NOTABLE, "  Crypt_OpenDevice 'Crypt_GetFunctionList' not found .\n");
    return TESSEL_ERR_NO_PROVIDER;
  }
  uint32_t rc = getList(&entry->pFuncList);
  Log_Print(LOG_CRYPT, "  after Crypt_GetFunctionList: ret=0x%x pFuncList=%p\n", rc,
            static_cast<void *>(entry->pFuncList));
  if (rc != 0) return rc;
  if (entry->pFuncList == nullptr || entry->pFuncList[CRYPT_SLOT_OPEN_DEVICE] == nullptr) {
    // A list without an open slot cannot be driven; keep it unfetched.
    entry->pFuncList = nullptr;
    return TESSEL_ERR_NO_PROVIDER;
  }
  // The Initialize slot is optional; a module without one counts as ready.
  auto init = Crypt_Slot<PFN_Initialize>(entry->pFuncList, CRYPT_SLOT_INITIALIZE);
  return init != nullptr ? init(0) : 0;
}

// Chooses the function list for a new record; 0 or an error.
uint32_t ChooseList(PROV *rec, const char *pszProvider, uint32_t dwProvType, CRYPT_SLOT **ppList) {
  *ppList = nullptr;
  // The external bit is tested before anything else, so PROV_TAKEOVER (0x604, which has 0x400 set)
  // loads a module although it also carries the PKCS#11 bit. PROV_SKF (0x802) lacks 0x400 and goes
  // to the built-in lists.
  if ((dwProvType & PROV_EXTERNAL_BIT) != 0) {
    PROV *entry = nullptr;
    uint32_t rc = Crypt_LoadCspModule(&entry, pszProvider, dwProvType);
    if (rc != 0) return rc;
    // A list already on the entry comes from an earlier open, so the module's Initialize slot is
    // not run again.
    if (entry->pFuncList == nullptr) {
      rc = FetchModuleList(entry);
      if (rc != 0) return rc;
    }
    // The record starts as a copy of the module entry, which gives it the provider name and module
    // handle. Crypt_OpenDevice then replaces the fields that belong to the single device.
    memcpy(rec, entry, sizeof *rec);
    *ppList = entry->pFuncList;
    return 0;
  }
  *ppList = Crypt_BuiltinFuncList(dwProvType);
  return *ppList != nullptr ? 0 : TESSEL_ERR_NO_PROVIDER;
}

}  // namespace

// For PROV_SKF (0x802) the PKCS#11 bit is clear and the value is not below 0x80, so the first two
// tests let it through to the token backend.
CRYPT_SLOT *Crypt_BuiltinFuncList(uint32_t dwProvType) {
  if ((dwProvType & PROV_PKCS11_BIT) != 0) return nullptr;  // no PKCS#11 backend in this build
  if (dwProvType < PROV_CRYPTOAPI_LIMIT) return nullptr;    // no CryptoAPI backend in this build
  if (dwProvType == PROV_SKF) return GBUKEY_FuncList();
  return nullptr;  // key file (0x800), IC card (0x811) and unknown types
}

// Only the first call does the work; repeated calls return 0 at once, which lets Crypt_OpenDevice
// call it every time.
uint32_t Crypt_Initialize(uint32_t) {
  if (gInitialised) return 0;
  if (gLibraryMutex == nullptr) gLibraryMutex = Plat_MutexCreate();
  Crypt_InitComponents();
  gInitialised = true;
  return 0;
}

// Each entry is unlinked before its module is unloaded and its memory freed, so the list head
// never points at a freed entry. Clearing the flag lets the next Crypt_Initialize run the
// component set-up again.
uint32_t Crypt_Uninitialize(uint32_t) {
  if (!gInitialised) return 0;
  while (gModuleList != nullptr) {
    PROV *e = gModuleList;
    gModuleList = e->pNext;
    Plat_FreeModule(e->hModuleCsp);
    Mem_Free(&e);
  }
  gInitialised = false;
  return 0;
}

// Before Crypt_Initialize has made the mutex, taking it does not wait.
void Crypt_Mutex_Lock() { Plat_MutexLock(gLibraryMutex); }

void Crypt_Mutex_Unlock() { Plat_MutexUnlock(gLibraryMutex); }

// Choosing the list and calling the backend's open slot both happen under the mutex, so opens run
// one at a time. The caller gets a record only when every step succeeded, and releases it with
// Crypt_CloseDevice.
uint32_t Crypt_OpenDevice(HPROV *phProv, const char *pszContainer, const char *pszProvider, uint32_t dwProvType,
                          uint32_t dwFlags) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_OpenDevice", "  Provider:%s Container:%s dwProvType=0x%x\n",
           pszProvider != nullptr ? pszProvider : "(null)", pszContainer != nullptr ? pszContainer : "(null)",
           dwProvType);
  if (phProv == nullptr) return TESSEL_ERR_PARAMETER;
  // Names must fit with their terminator: 259 characters pass, 260 are refused. A null name is
  // allowed here, but an external provider type then fails in Crypt_LoadCspModule.
  if (pszContainer != nullptr && strnlen(pszContainer, PROV_NAME_MAX) >= PROV_NAME_MAX)
    return TESSEL_ERR_INPUT_LENGTH;
  if (pszProvider != nullptr && strnlen(pszProvider, PROV_NAME_MAX) >= PROV_NAME_MAX)
    return TESSEL_ERR_INPUT_LENGTH;

  *phProv = nullptr;
  // Must come before the lock, because it creates the mutex.
  Crypt_Initialize(0);
  Log_Print(LOG_CRYPT, "  after Crypt_Initialize() \n");
  Crypt_Mutex_Lock();
  Log_Print(LOG_CRYPT, "  after Crypt_Mutex_Lock() \n");

  PROV *rec = nullptr;
  CRYPT_SLOT *list = nullptr;
  CRYPT_HANDLE hBackend = nullptr;
  uint32_t rc = Mem_Alloc(&rec, sizeof(PROV));
  if (rc == 0) rc = ChooseList(rec, pszProvider, dwProvType, &list);
  if (rc == 0) {
    Log_Print(LOG_CRYPT, "pFuncList = %p \n", static_cast<void *>(list));
    // For a module's list, FetchModuleList has already refused one whose open slot is null.
    auto open = Crypt_Slot<PFN_Crypt_OpenDevice>(list, CRYPT_SLOT_OPEN_DEVICE);
    Log_Print(LOG_CRYPT, "  before slot Crypt_OpenDevice\n");
    rc = open(&hBackend, pszContainer, pszProvider, dwProvType, dwFlags);
    Log_Print(LOG_CRYPT, "  after slot Crypt_OpenDevice: ret=0x%x hBackend=%p\n", rc, hBackend);
  }
  Crypt_Mutex_Unlock();
  Log_Print(LOG_CRYPT, "after Crypt_Mutex_Unlock() \n");

  if (rc != 0) {
    Mem_Free(&rec);
  } else {
    rec->pNext = nullptr;  // a copied module entry's link is not this record's
    // The type is this call's own; a shared module entry keeps the type it was first loaded with.
    rec->dwProvType = dwProvType;
    rec->pFuncList = list;
    rec->hBackend = hBackend;
    *phProv = rec;
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_OpenDevice", "  hProv=%p\n", static_cast<void *>(*phProv));
  return rc;
}

// Overwrites the caller's variable, so callers pass a copy of the handle and keep the record
// pointer for reaching the function list.
uint32_t IsValidProv(void **phProv) {
  Log_Call(LOG_CRYPT, 0, LOG_LINE, "IsValidProv", "  *phProv:%p phProv:%p \n",
           phProv != nullptr ? *phProv : nullptr, static_cast<void *>(phProv));
  if (phProv == nullptr || *phProv == nullptr) return TESSEL_ERR_NOT_OPEN;
  PROV *p = static_cast<PROV *>(*phProv);
  *phProv = p->hBackend;
  Log_Call(LOG_CRYPT, 0, LOG_LINE, "IsValidProv", "  *phProv:%p phProv:%p pProv->reference=%d \n", *phProv,
           static_cast<void *>(phProv), p->reference);
  return *phProv == nullptr ? TESSEL_ERR_NOT_OPEN : 0;
}

// Closing a null handle succeeds. The module behind the device stays on the list for later opens.
uint32_t Crypt_CloseDevice(HPROV hProv) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_CloseDevice", "  hProv=%p\n", static_cast<void *>(hProv));
  if (hProv == nullptr) {
    Log_Call(LOG_CRYPT, 0, LOG_EXIT, "Crypt_CloseDevice", "\n");
    return 0;
  }
  void *h = hProv;
  uint32_t rc = IsValidProv(&h);
  if (rc == 0) {
    FreeCaches(hProv);
    auto close = Crypt_Slot<PFN_Crypt_CloseDevice>(hProv->pFuncList, CRYPT_SLOT_CLOSE_DEVICE);
    rc = close != nullptr ? close(h) : 0;
  }
  // The record goes even when the close slot reports an error, so the caller must drop its handle
  // whatever the result and must not close it twice.
  Mem_Free(&hProv);
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_CloseDevice", "\n");
  return rc;
}

// Returns the existing entry for a known name, or loads the module and links a new one. It takes
// no lock itself; Crypt_OpenDevice calls it with the mutex held.
uint32_t Crypt_LoadCspModule(PROV **ppEntry, const char *pszProvider, uint32_t dwProvType) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_LoadCspModule", "  pszProvider=%s\n",
           pszProvider != nullptr ? pszProvider : "(null)");
  if (ppEntry != nullptr) *ppEntry = nullptr;
  if (ppEntry == nullptr || pszProvider == nullptr) {
    Log_Call(LOG_CRYPT, TESSEL_ERR_NO_PROVIDER, LOG_EXIT, "Crypt_LoadCspModule", " pProv=%p\n", nullptr);
    return TESSEL_ERR_NO_PROVIDER;
  }
  PROV *entry = FindModule(pszProvider);
  uint32_t rc = 0;
  if (entry == nullptr) {
    rc = Mem_Alloc(&entry, sizeof(PROV));
    if (rc == 0) {
      const char *suffix = Plat_ModuleSuffix();
      // Eight bytes beyond PROV_NAME_MAX leave room for a suffix of seven characters and the
      // terminator, even after a 260-character name.
      char path[PROV_NAME_MAX + 8];
      snprintf(path, sizeof path, "%.*s", static_cast<int>(PROV_NAME_MAX), pszProvider);
      if (!EndsWithNoCase(path, suffix)) strncat(path, suffix, sizeof path - strlen(path) - 1);
      entry->hModuleCsp = Plat_LoadModule(path);
      if (entry->hModuleCsp != nullptr) {
        Log_Print(LOG_CRYPT, "  LoadCspModule(path=%s) hModuleCsp=%p,err=0x%x\n", path, entry->hModuleCsp, 0);
        // The name is stored without the added suffix, because FindModule compares it with what
        // callers pass.
        snprintf(entry->szProvider, sizeof entry->szProvider, "%s", pszProvider);
        entry->dwProvType = dwProvType;
        // Linking happens only after a successful load, so every entry on the list has a module to
        // unload.
        entry->pNext = gModuleList;
        gModuleList = entry;
      } else {
        char line[200];
        snprintf(line, sizeof line, "  LoadModule(path=%s) hModule=%p,err=0x%x\n", path, nullptr, 0);
        SimpleLog_Append(Plat_FailureLogPath(), line, true);
        Log_Print(LOG_NOTABLE, "  LoadCspModule(path=%s) hModuleCsp=%p,err=0x%x\n", path, nullptr,
                  TESSEL_ERR_NO_PROVIDER);
        Log_Print(LOG_NOTABLE, "  loader: %s\n", Plat_ModuleError());
        Mem_Free(&entry);
        rc = TESSEL_ERR_NO_PROVIDER;
      }
    }
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_LoadCspModule", " pProv=%p\n", static_cast<void *>(entry));
  *ppEntry = entry;
  return rc;
}
