// The session-key record shared by the service layer and the backends.
#ifndef TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_KEY_H
#define TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_KEY_H

#include <cstddef>
#include <cstdint>

#include "tessel/backend.h"

constexpr uint32_t KEY_MAX_BYTES = 32;
constexpr uint32_t KEY_MAX_BLOCK = 16;

// One session key, zero-filled on creation; callers hold its address.
// Software keys keep their bytes here in plain form; a key on a device has
// only the backend's handle. A decryption keeps its state here between its
// steps: the chaining value, the ciphertext bytes held back, and the cipher
// state prepared at its start.
struct KEY {
  CRYPT_HANDLE hKey;             // the backend's own key handle; null for a software key
  uint32_t dwAlgId;              // the algorithm the key was made for
  uint32_t dwKeyLen;             // number of key bytes (software keys)
  uint8_t bKey[KEY_MAX_BYTES];   // the key bytes, first dwKeyLen used (software keys)
  uint32_t dwIVLen;              // initial-vector length of a chaining mode, 0 otherwise
  uint8_t bIV[KEY_MAX_BLOCK];    // the current chaining value during decryption
  uint32_t cbPending;            // ciphertext bytes held back between decryption steps
  uint8_t bPending[KEY_MAX_BLOCK];
  uint32_t dwBlockLen;           // cipher block length in bytes (1 for a stream cipher)
  void *pSchedule;               // cipher state prepared for a decryption, or null
};

// Backends reach the handle through the record's address.
static_assert(offsetof(KEY, hKey) == 0, "hKey must be the first field of KEY");

#endif
