// PIN hashing and the sealing of secrets at rest.
#include "softskf/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "softskf/crypto.h"

namespace softskf {

namespace {

// Turns PINs into keys and encrypts small secrets with AES-256-GCM. Pin_Set derives a verifier and
// a key-encryption key from the PIN, seals a new SM2 private key under the latter and has
// Pin_GiveTokenKey encrypt the token key to the public half. Pin_Check walks the same chain
// backwards: derive, compare, unseal the private key, decrypt the token key. Both directions must
// agree on the labels, the salt and the iteration count, or existing records stop opening.
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// Pin_Set seals with this text and Pin_Check must present the same one; changing it makes stored
// key pairs unreadable.
constexpr char kWrapKeyPurpose[] = "softskf pin key pair";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Different labels under one key give unrelated outputs, so the stored verifier does not reveal
// the key-encryption key. The label is hashed without its terminating zero.
bool Hmac(const Secret &key, const char *label, Secret *out) {
  out->assign(32, 0);
  unsigned int len = 32;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t *>(label),
              strlen(label), out->data(), &len) != nullptr;
}

// Derive the verifier and the key-encryption key of a PIN.
bool Derive(const Secret &pin, const Bytes &salt, uint32_t iterations, Secret *verifier, Secret *kek) {
  // One slow PBKDF2 run feeds both outputs, so a PIN check pays for the iterations once.
  Secret dk(32);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pin.data()), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(dk.size()), dk.data()) != 1)
    return false;
  return Hmac(dk, "softskf pin verifier", verifier) && Hmac(dk, "softskf key encryption", kek);
}

}  // namespace

Secret RandomSecret(size_t n) {
  Secret s(n);
  // An empty result is the failure signal, so callers must test for it before using the bytes as a
  // key.
  if (Plat_RandomBytes(s.data(), n) != 0) s.clear();
  return s;
}

bool Seal(const Secret &key, const uint8_t *plain, size_t cb, const std::string &aad, Bytes *out) {
  if (key.size() != 32) return false;
  // The layout is nonce, ciphertext, tag: a 32-byte secret gives 12 + 32 + 16 = 60 bytes, with the
  // tag at offset 44.
  out->assign(kNonceLen + cb + kTagLen, 0);
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
  if (Plat_RandomBytes(out->data(), kNonceLen) != 0) return false;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out->data()) == 1;
  // A null output buffer marks the input as associated data, which has to go in before any
  // plaintext.
  ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t *>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
  ok = ok && (cb == 0 || EVP_EncryptUpdate(ctx.get(), out->data() + kNonceLen, &len, plain, static_cast<int>(cb)) == 1);
  // For GCM this writes no bytes but completes the tag, so it must come before the tag is fetched.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out->data() + kNonceLen + cb, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                 out->data() + kNonceLen + cb) == 1;
  if (!ok) out->clear();
  return ok;
}

bool Unseal(const Secret &key, const Bytes &sealed, const std::string &aad, Secret *plain) {
  plain->clear();
  if (key.size() != 32 || sealed.size() < kNonceLen + kTagLen) return false;
  // The length check above keeps this subtraction from wrapping; 60 sealed bytes give 32.
  size_t cb = sealed.size() - kNonceLen - kTagLen;
  // The spare block gives the cipher a valid output pointer even when the content is empty; it is
  // cut off again below.
  Secret out(cb + 16);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t *>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
  ok = ok && (cb == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceLen,
                                           static_cast<int>(cb)) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                 const_cast<uint8_t *>(sealed.data() + kNonceLen + cb)) == 1;
  // The tag is compared here. Until this succeeds the decrypted bytes are unauthenticated, so they
  // stay in the local buffer and *plain stays empty.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + cb, &len) == 1;
  if (!ok) return false;
  out.resize(cb);
  *plain = std::move(out);
  return true;
}

bool Pin_GiveTokenKey(PinRecord *rec, const Secret &tokenKey) {
  // The exact size is required because the bytes are copied into a fixed structure next.
  if (rec->wrapPublic.size() != sizeof(ECCPUBLICKEYBLOB) || tokenKey.size() != kTokenKeyLen) return false;
  ECCPUBLICKEYBLOB blob;
  memcpy(&blob, rec->wrapPublic.data(), sizeof blob);
  PkeyPtr pub = Sm2_FromPublicBlob(blob);
  Bytes wrapped;
  if (pub == nullptr || Sm2_Encrypt(pub.get(), tokenKey.data(), tokenKey.size(), &wrapped) != SAR_OK) return false;
  rec->wrappedTokenKey = std::move(wrapped);
  return true;
}

bool Pin_Set(PinRecord *rec, const Secret &pin, const Secret &tokenKey, bool isDefault) {
  // All work is done on a copy, so a failure at any step leaves the old PIN usable.
  PinRecord next = *rec;
  next.salt.assign(kSaltLen, 0);
  if (Plat_RandomBytes(next.salt.data(), next.salt.size()) != 0) return false;
  Secret verifier, kek, der;
  if (!Derive(pin, next.salt, kPinIterations, &verifier, &kek)) return false;
  PkeyPtr pair = Key_GenerateSm2();
  ECCPUBLICKEYBLOB pub;
  if (pair == nullptr || !Sm2_ToPublicBlob(pair.get(), &pub) || !Key_ToDer(pair.get(), &der) ||
      !Seal(kek, der.data(), der.size(), kWrapKeyPurpose, &next.wrapSealed))
    return false;
  next.iterations = kPinIterations;
  next.verifier.assign(verifier.begin(), verifier.end());
  next.wrapPublic.assign(reinterpret_cast<uint8_t *>(&pub), reinterpret_cast<uint8_t *>(&pub) + sizeof pub);
  // This reads wrapPublic from the copy, so it must follow the assignment of the new public key.
  if (!Pin_GiveTokenKey(&next, tokenKey)) return false;
  next.remaining = next.maxRetries;
  next.isDefault = isDefault;
  *rec = std::move(next);
  return true;
}

// The retry counter is neither read nor changed here; counting failed attempts is the caller's
// task.
bool Pin_Check(const PinRecord &rec, const Secret &pin, Secret *tokenKey) {
  tokenKey->clear();
  if (rec.iterations == 0 || rec.verifier.size() != 32) return false;
  Secret verifier, kek, der;
  // The record's own iteration count is used, so a PIN set under a different count still verifies.
  if (!Derive(pin, rec.salt, rec.iterations, &verifier, &kek)) return false;
  if (CRYPTO_memcmp(verifier.data(), rec.verifier.data(), 32) != 0) return false;
  if (!Unseal(kek, rec.wrapSealed, kWrapKeyPurpose, &der)) return false;
  PkeyPtr pair = Key_FromDer(der);
  if (pair == nullptr || rec.wrappedTokenKey.size() != ECCCIPHERBLOB_SIZE(kTokenKeyLen)) return false;
  const auto *blob = reinterpret_cast<const ECCCIPHERBLOB *>(rec.wrappedTokenKey.data());
  // Sm2_Decrypt relies on its caller to check CipherLen. The total size was fixed above, so a
  // value of 32 stays inside the buffer.
  if (blob->CipherLen != kTokenKeyLen || Sm2_Decrypt(pair.get(), blob, tokenKey) != SAR_OK) return false;
  if (tokenKey->size() == kTokenKeyLen) return true;
  tokenKey->clear();
  return false;
}

}  // namespace softskf
