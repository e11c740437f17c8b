// Device operations that go straight to a backend slot.
#include "cryptlib/crypt_api.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

uint32_t Crypt_Login(HPROV hProv, const char *pwd) {
  // The PIN itself is never traced.
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_Login", "  hProv=%p\n", static_cast<void *>(hProv));
  void *h = hProv;
  uint32_t rc = IsValidProv(&h);
  if (rc == 0) rc = Crypt_Slot<PFN_Crypt_Login>(hProv->pFuncList, CRYPT_SLOT_LOGIN)(h, pwd);
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_Login", "\n");
  return rc;
}

uint32_t Crypt_ChangePin(HPROV hProv, const char *oldPwd, const char *newPwd) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ChangePin", "  hProv=%p\n", static_cast<void *>(hProv));
  void *h = hProv;
  uint32_t rc = IsValidProv(&h);
  if (rc == 0) rc = Crypt_Slot<PFN_Crypt_ChangePin>(hProv->pFuncList, CRYPT_SLOT_CHANGE_PIN)(h, oldPwd, newPwd);
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_ChangePin", "\n");
  return rc;
}
