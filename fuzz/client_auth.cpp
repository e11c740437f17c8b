// Crypt_ClientAuthEx after a real Crypt_ClientHello, on mutated server
// hellos of both encodings, with an in-process token behind the handle: it
// holds one SM2 signing certificate, hashes in software, signs with a fixed
// signature and rejects every signature it is asked to verify, and has no
// session keys (a key exchange stops at the envelope).
// Input: one byte of options, then the server hello. Options: bits 0 to 2,
// the hello flags; bit 3, the server hello is given without its first 16
// bytes and gets the tag "AUTHSERVERHELLO2" in front; bit 4, the
// authentication is asked for with a null buffer (a size query).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptlib/algs/hash.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_auth/crypt_auth.h"
#include "fuzz/model_token.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

std::vector<uint8_t> MakeCert() {
  std::vector<uint8_t> der;
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  X509 *x = X509_new();
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Fuzz"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  if (X509_sign(x, key, EVP_sm3()) > 0) {
    int n = i2d_X509(x, nullptr);
    der.resize(static_cast<size_t>(n));
    unsigned char *p = der.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

const std::vector<uint8_t> &Cert() {
  static const std::vector<uint8_t> cert = MakeCert();
  return cert;
}

uint32_t CRYPT_CALL ReadCert(CRYPT_HANDLE, uint32_t dwCertNum, uint8_t *pb, uint32_t *pcb) {
  if (dwCertNum != 2) return TESSEL_ERR_NO_CERT;
  return CheckAndCopyData(pb, pcb, Cert().data(), static_cast<uint32_t>(Cert().size()));
}

uint32_t CRYPT_CALL Hash(CRYPT_HANDLE, const uint8_t *pb, uint32_t cb, uint32_t alg, uint8_t *out,
                        uint32_t *pcbOut) {
  return Hash_Compute(pb, cb, alg, out, pcbOut);
}

// A DER EccSign of two 32-byte integers.
uint32_t CRYPT_CALL Sign(CRYPT_HANDLE, const uint8_t *, uint32_t, uint32_t, uint32_t, uint8_t *pbSig,
                        uint32_t *pcbSig) {
  uint8_t sig[70] = {0x30, 68, 0x02, 32};
  memset(sig + 4, 0x11, 32);
  sig[36] = 0x02;
  sig[37] = 32;
  memset(sig + 38, 0x22, 32);
  return CheckAndCopyData(pbSig, pcbSig, sig, sizeof sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static fuzztoken::ModelToken token({fuzztoken::Slot(CRYPT_SLOT_READ_CERT, &ReadCert),
                                      fuzztoken::Slot(CRYPT_SLOT_HASH, &Hash), fuzztoken::Slot(CRYPT_SLOT_SIGN, &Sign)});
  const uint8_t options = data[0];
  std::vector<uint8_t> hello(4096);
  uint32_t cbHello = static_cast<uint32_t>(hello.size());
  if (Crypt_ClientHello(&token.prov, options & 7, hello.data(), &cbHello) != 0) __builtin_trap();
  // A copy of exactly the message's length, so that a read past its end is seen.
  std::vector<uint8_t> msg;
  if (options & 8) msg.assign(AUTH_TAG_SERVER_HELLO2, AUTH_TAG_SERVER_HELLO2 + AUTH_TAG_BYTES);
  msg.insert(msg.end(), data + 1, data + size);
  std::vector<uint8_t> auth(8192);
  uint32_t cbAuth = static_cast<uint32_t>(auth.size());
  uint8_t key[AUTH_SESSION_KEY_BYTES];
  uint32_t cbKey = sizeof key;
  const uint32_t rc = Crypt_ClientAuthEx(&token.prov, msg.empty() ? nullptr : msg.data(),
                                         static_cast<uint32_t>(msg.size()), (options & 16) ? nullptr : auth.data(),
                                         &cbAuth, key, &cbKey);
  if (rc == 0 && (options & 16) == 0 && cbAuth > auth.size()) __builtin_trap();
  return 0;
}
