// Provider handles, the backend function lists, the module list and the
// library's initialisation.
#ifndef TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_PROV_H
#define TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_PROV_H

#include <cstdint>

#include "tessel/backend.h"

constexpr uint32_t PROV_NAME_MAX = 260;

// Provider types with a meaning of their own.
constexpr uint32_t PROV_EXTERNAL_BIT = 0x400;  // external backend module
constexpr uint32_t PROV_PKCS11_BIT = 0x200;
constexpr uint32_t PROV_CRYPTOAPI_LIMIT = 0x80;
constexpr uint32_t PROV_KEYFILE = 0x800;
constexpr uint32_t PROV_SKF = 0x802;
constexpr uint32_t PROV_ICCARD = 0x811;
constexpr uint32_t PROV_TAKEOVER = 0x604;  // module takes over whole operations

// One open device, and also one entry of the module list.
struct PROV {
  PROV *pNext;              // module list link (module-list entries only)
  CRYPT_SLOT *pFuncList;    // the backend's function list
  CRYPT_HANDLE hBackend;    // the backend's handle of the opened device
  char szProvider[PROV_NAME_MAX];
  uint32_t dwProvType;
  void *hModuleCsp;         // loaded module of a module-list entry
  int32_t reference;
  uint16_t wKeyLen[2];      // key length in bytes of key kind 1, 2
  uint8_t *pbPubKeyCache[3];
  uint16_t wPubKeyLen[3];
  uint8_t *pbCertCache[3];
  uint16_t wCertLen[3];
  uint32_t dwPkAlgId[2];    // public-key algorithm of key kind 1, 2
};
typedef PROV *HPROV;

uint32_t Crypt_Initialize(uint32_t dwReserved);
uint32_t Crypt_Uninitialize(uint32_t dwReserved);
uint32_t Crypt_OpenDevice(HPROV *phProv, const char *pszContainer, const char *pszProvider, uint32_t dwProvType,
                          uint32_t dwFlags);
uint32_t Crypt_CloseDevice(HPROV hProv);
// IsValidProv replaces the handle in *phProv by its backend handle;
// TESSEL_ERR_NOT_OPEN (0x23) when the handle or its backend handle is null.
[[nodiscard]] uint32_t IsValidProv(void **phProv);
uint32_t Crypt_LoadCspModule(PROV **ppEntry, const char *pszProvider, uint32_t dwProvType);
void Crypt_Mutex_Lock();
void Crypt_Mutex_Unlock();

// Crypt_BuiltinFuncList returns the function list of the built-in backend for a
// provider type, or null when this build has none.
CRYPT_SLOT *Crypt_BuiltinFuncList(uint32_t dwProvType);

// The backend list of the SKF token backend.
CRYPT_SLOT *GBUKEY_FuncList();

// Slot call helper: the slot of a list cast to its own type.
template <class Fn>
inline Fn Crypt_Slot(const CRYPT_SLOT *pFuncList, int slot) {
  return reinterpret_cast<Fn>(pFuncList[slot]);
}

#endif
