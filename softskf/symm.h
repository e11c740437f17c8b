// Session keys: creation for the entry points that make one.
#ifndef TESSEL_SOFTSKF_SYMM_H
#define TESSEL_SOFTSKF_SYMM_H

#include "softskf/session.h"

namespace softskf {

constexpr size_t kSessionKeyLen = 16;

// SessionKey_Check says whether an algorithm can be a session key's:
// SAR_OK for SM4 ECB and CBC, SAR_NOTSUPPORTYETERR for the rest.
uint32_t SessionKey_Check(uint32_t algId);
// SessionKey_New makes a session-key handle of 16 key bytes.
uint32_t SessionKey_New(const std::shared_ptr<DeviceObj> &dev, uint32_t algId, const uint8_t *key, size_t cb,
                        HANDLE *phKey);

}  // namespace softskf

#endif
