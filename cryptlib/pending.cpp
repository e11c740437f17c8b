// Service-layer operations whose components are not in this build yet.
// Each reports TESSEL_ERR_NOT_IMPLEMENTED (0x17) until its component replaces the
// function here.
#include "cryptlib/crypt_api.h"
#include "tessel/tessel_errors.h"

uint32_t Crypt_ClientHello(HPROV, uint32_t, uint8_t *, uint32_t *) { return TESSEL_ERR_NOT_IMPLEMENTED; }

uint32_t Crypt_ClientAuthEx(HPROV, const uint8_t *, uint32_t, uint8_t *, uint32_t *) {
  return TESSEL_ERR_NOT_IMPLEMENTED;
}
