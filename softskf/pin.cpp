// PIN hashing and the sealing of secrets at rest.
#include "softskf/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "common/ossl_ptr.h"
#include "platform/platform.h"

namespace softskf {

namespace {

constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr char kTokenKeyPurpose[] = "softskf token key";

bool Hmac(const Secret &key, const char *label, Secret *out) {
  out->assign(32, 0);
  unsigned int len = 32;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t *>(label),
              strlen(label), out->data(), &len) != nullptr;
}

// Derive the verifier and the key-encryption key of a PIN.
bool Derive(const std::string &pin, const Bytes &salt, uint32_t iterations, Secret *verifier, Secret *kek) {
  Secret dk(32);
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(dk.size()), dk.data()) != 1)
    return false;
  return Hmac(dk, "softskf pin verifier", verifier) && Hmac(dk, "softskf key encryption", kek);
}

}  // namespace

Secret RandomSecret(size_t n) {
  Secret s(n);
  if (Plat_RandomBytes(s.data(), n) != 0) s.clear();
  return s;
}

bool Seal(const Secret &key, const uint8_t *plain, size_t cb, const std::string &aad, Bytes *out) {
  if (key.size() != 32) return false;
  out->assign(kNonceLen + cb + kTagLen, 0);
  if (Plat_RandomBytes(out->data(), kNonceLen) != 0) return false;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out->data()) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t *>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
  ok = ok && (cb == 0 || EVP_EncryptUpdate(ctx.get(), out->data() + kNonceLen, &len, plain, static_cast<int>(cb)) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out->data() + kNonceLen + cb, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                 out->data() + kNonceLen + cb) == 1;
  if (!ok) out->clear();
  return ok;
}

bool Unseal(const Secret &key, const Bytes &sealed, const std::string &aad, Secret *plain) {
  plain->clear();
  if (key.size() != 32 || sealed.size() < kNonceLen + kTagLen) return false;
  size_t cb = sealed.size() - kNonceLen - kTagLen;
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
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + cb, &len) == 1;
  if (!ok) return false;
  out.resize(cb);
  *plain = std::move(out);
  return true;
}

bool Pin_Set(PinRecord *rec, const std::string &pin, const Secret &tokenKey, bool isDefault) {
  Bytes salt(kSaltLen);
  if (Plat_RandomBytes(salt.data(), salt.size()) != 0) return false;
  Secret verifier, kek;
  if (!Derive(pin, salt, kPinIterations, &verifier, &kek)) return false;
  Bytes sealed;
  if (!Seal(kek, tokenKey.data(), tokenKey.size(), kTokenKeyPurpose, &sealed)) return false;
  rec->iterations = kPinIterations;
  rec->salt = std::move(salt);
  rec->verifier.assign(verifier.begin(), verifier.end());
  rec->sealedTokenKey = std::move(sealed);
  rec->remaining = rec->maxRetries;
  rec->isDefault = isDefault;
  return true;
}

bool Pin_Check(const PinRecord &rec, const std::string &pin, Secret *tokenKey) {
  if (rec.iterations == 0 || rec.verifier.size() != 32) return false;
  Secret verifier, kek;
  if (!Derive(pin, rec.salt, rec.iterations, &verifier, &kek)) return false;
  if (CRYPTO_memcmp(verifier.data(), rec.verifier.data(), 32) != 0) return false;
  return Unseal(kek, rec.sealedTokenKey, kTokenKeyPurpose, tokenKey) && tokenKey->size() == kTokenKeyLen;
}

}  // namespace softskf
