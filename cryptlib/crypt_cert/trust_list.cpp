// The trusted-CA list and the user certificates remembered under its CAs.
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "tessel/tessel_errors.h"

uint32_t TrustCAList_Init() { return TESSEL_ERR_NOT_IMPLEMENTED; }
uint32_t TrustCAList_AddCA(const uint8_t *, uint32_t) { return TESSEL_ERR_NOT_IMPLEMENTED; }
CAInfo *TrustCAList_FindCA(const uint8_t *, uint32_t) { return nullptr; }
uint32_t TrustCAList_AddUserCert_new(const uint8_t *, uint32_t, const TrustUserCert *) {
  return TESSEL_ERR_NOT_IMPLEMENTED;
}
uint32_t TrustCAList_FindUserEx(CAInfo *, const uint8_t *, uint32_t, UserPkInfo **ppUser) {
  if (ppUser != nullptr) *ppUser = nullptr;
  return TESSEL_ERR_NOT_IMPLEMENTED;
}
uint32_t Crypt_VerifyUserCert(HPROV, const uint8_t *, uint32_t, uint32_t) { return TESSEL_ERR_NOT_IMPLEMENTED; }
uint32_t DoFindUserCertAndPublicKey(HPROV, const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint8_t *,
                                    uint32_t *, uint32_t *, uint8_t *, uint32_t *, CertTime *) {
  return TESSEL_ERR_NOT_IMPLEMENTED;
}
uint32_t DoFindUserCertAndPublicKeyEx(HPROV, CAInfo *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t *,
                                      uint8_t *, uint32_t *, CertTime *) {
  return TESSEL_ERR_NOT_IMPLEMENTED;
}
uint32_t Crypt_GetUserPublicKeyEx(HPROV, const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint8_t *,
                                  uint32_t *, uint8_t *, uint32_t *) {
  return TESSEL_ERR_NOT_IMPLEMENTED;
}
