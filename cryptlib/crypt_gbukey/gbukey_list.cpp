// The function list of the SKF token backend.
//
// The backend that binds a vendor's SKF library is not in this build: its
// open slot reports that no such module exists, so no other slot is ever
// reached (a failed open leaves no handle).
#include "cryptlib/crypt_ext/crypt_prov.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

uint32_t CRYPT_CALL GBUKEY_OpenDevice(CRYPT_HANDLE *phBackend, const char *, const char *, uint32_t, uint32_t) {
  if (phBackend != nullptr) *phBackend = nullptr;
  Log_Call(LOG_CRYPT, TESSEL_ERR_NO_PROVIDER, LOG_LINE, "GBUKEY_OpenDevice", "  SKF backend not built\n");
  return TESSEL_ERR_NO_PROVIDER;
}

CRYPT_SLOT gList[CRYPT_SLOT_COUNT] = {reinterpret_cast<CRYPT_SLOT>(&GBUKEY_OpenDevice)};

}  // namespace

CRYPT_SLOT *GBUKEY_FuncList() { return gList; }
