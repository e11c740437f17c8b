// PIN hashing and the sealing of secrets at rest.
//
// A PIN is never stored. PBKDF2-HMAC-SHA256 (kPinIterations rounds, 16-byte
// random salt) turns it into a 32-byte value from which HMAC-SHA256 derives
// a verifier (stored) and a key-encryption key (never stored). Each PIN
// record has an SM2 key pair whose private key is sealed under the
// key-encryption key; the application's random 32-byte token key is
// encrypted to the public key of each of its two PIN records, so that
// either PIN opens it and either PIN's holder can replace it for both.
// Private keys and files that not everyone may read are sealed under the
// token key. Sealing is AES-256-GCM with a random 12-byte nonce and the
// record's purpose as associated data.
#ifndef TESSEL_SOFTSKF_PIN_H
#define TESSEL_SOFTSKF_PIN_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "softskf/secret.h"
#include "softskf/store.h"

namespace softskf {

constexpr uint32_t kPinIterations = 100000;
constexpr size_t kTokenKeyLen = 32;
// Accepted lengths of a PIN that is being set.
constexpr size_t kMinPinLen = 6;
constexpr size_t kMaxPinLen = 32;

// Pin_Set replaces a PIN record's hash and key pair and gives it tokenKey.
// The retry counter is reset to its maximum. False (rec unchanged) when
// randomness or the cipher fails.
[[nodiscard]] bool Pin_Set(PinRecord *rec, const Secret &pin, const Secret &tokenKey, bool isDefault);
// Pin_GiveTokenKey gives a record a new token key without its PIN.
[[nodiscard]] bool Pin_GiveTokenKey(PinRecord *rec, const Secret &tokenKey);
// Pin_Check says whether pin is the PIN of rec (constant-time comparison)
// and, when it is, opens the token key into *tokenKey.
[[nodiscard]] bool Pin_Check(const PinRecord &rec, const Secret &pin, Secret *tokenKey);

// Seal encrypts plain under a 32-byte key; "aad" binds the record's purpose.
[[nodiscard]] bool Seal(const Secret &key, const uint8_t *plain, size_t cb, const std::string &aad, Bytes *out);
// Unseal reverses Seal; false when the key, the purpose or the bytes differ.
[[nodiscard]] bool Unseal(const Secret &key, const Bytes &sealed, const std::string &aad, Secret *plain);

// RandomSecret returns n random bytes (empty on failure).
Secret RandomSecret(size_t n);

}  // namespace softskf

#endif
