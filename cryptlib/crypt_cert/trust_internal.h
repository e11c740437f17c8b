// Helpers shared by the trust-list files.
#ifndef TESSEL_CRYPTLIB_CRYPT_CERT_TRUST_INTERNAL_H
#define TESSEL_CRYPTLIB_CRYPT_CERT_TRUST_INTERNAL_H

#include <cstdint>

#include "cryptlib/crypt_cert/crypt_cert.h"

// TrustSerialKey builds the user-table key of a serial number: its bytes
// in reverse order, zero-padded to 20. False when it is longer than 20.
bool TrustSerialKey(const uint8_t *pbSerial, uint32_t cbSerial, uint8_t (&key)[TRUST_SERIAL_BYTES]);

// A CA's keys as they stood at one moment.
struct TrustCaKeys {
  uint32_t dwPkAlgId;
  uint32_t cbModulus;
  uint8_t Modulus[256];
  uint32_t dwPkAlgId2;  // 0 when the CA has no secondary key
  uint32_t cbModulus2;
  uint8_t Modulus2[256];
};

// TrustCopyCaKeys copies a CA's keys under the list lock, so that a
// secondary key replaced meanwhile is not read while it is freed.
bool TrustCopyCaKeys(const CAInfo *ca, TrustCaKeys *keys);

#endif
