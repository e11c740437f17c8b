// VerifySignWithHeader on mutated records and payloads, with the signer's
// certificate (RSA-1024 or SM2) or, without one, the look-up by name on an
// SKF record with no device behind it. So that the checks after the RSA
// operation are reached, the harness can sign the record's last 128 bytes
// raw with the certificate's key: verification then recovers exactly those
// bytes as the block (PKCS#1 forms and the record's own format alike).
// Input: one byte of options, the 190-byte record, then the payload.
// Options: bit 0, pass the RSA certificate; bit 1, pass the SM2 one;
// bit 2, sign the record's block first; bits 4-7, the cmd above 0x80.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"

namespace {

constexpr uint32_t kNoDevice = 0xF0000000u;  // the backend's flag for a record without a device

struct Signer {
  EVP_PKEY *key = nullptr;
  std::vector<uint8_t> cert;
};

Signer MakeSigner(EVP_PKEY *key) {
  Signer s;
  s.key = key;
  X509 *x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x0A0B0C0D);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("header signer"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256());
  int n = i2d_X509(x, nullptr);
  s.cert.resize(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char *p = s.cert.data();
  if (n > 0) i2d_X509(x, &p);
  X509_free(x);
  return s;
}

const Signer &Rsa() {
  static Signer s = MakeSigner(EVP_RSA_gen(1024));
  return s;
}
const Signer &Sm2() {
  static Signer s = MakeSigner(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  return s;
}

HPROV Record() {
  static HPROV h = [] {
    HPROV p = nullptr;
    return Crypt_OpenDevice(&p, nullptr, nullptr, PROV_SKF, kNoDevice) == 0 ? p : nullptr;
  }();
  return h;
}

// block^d mod n with the RSA key; the block's first byte is kept below the
// modulus's.
void SignRaw(uint8_t *block) {
  if (block[0] > 1) block[0] &= 1;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Rsa().key, nullptr);
  uint8_t out[128];
  size_t cb = sizeof out;
  if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, out, &cb, block, 128) == 1 && cb == 128)
    memcpy(block, out, 128);
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + HEADER_RECORD_BYTES || size > 1 + HEADER_RECORD_BYTES + 512) return 0;
  HPROV h = Record();
  if (h == nullptr) __builtin_trap();
  const uint8_t options = data[0];
  std::vector<uint8_t> record(data + 1, data + 1 + HEADER_RECORD_BYTES);
  // A copy of exactly the payload's length, so that a read past its end is seen.
  std::vector<uint8_t> payload(data + 1 + HEADER_RECORD_BYTES, data + size);
  if ((options & 4) != 0) SignRaw(record.data() + HEADER_BYTES);
  const Signer *signer = (options & 1) != 0 ? &Rsa() : (options & 2) != 0 ? &Sm2() : nullptr;
  const uint32_t flags = HEADER_FLAG | static_cast<uint32_t>(0x80 + (options >> 4)) << 16;
  std::vector<uint8_t> out(4096);
  uint32_t cbOut = static_cast<uint32_t>(out.size());
  uint32_t rc = VerifySignWithHeader(h, record.data(), HEADER_RECORD_BYTES, flags,
                                     payload.empty() ? nullptr : payload.data(),
                                     static_cast<uint32_t>(payload.size()), signer != nullptr ? signer->cert.data() : nullptr,
                                     signer != nullptr ? static_cast<uint32_t>(signer->cert.size()) : 0, out.data(),
                                     &cbOut);
  // Only a record signed here can verify, and only with the RSA key.
  if (rc == 0 && ((options & 4) == 0 || signer != &Rsa())) __builtin_trap();
  char text[HEADER_SERIAL_TEXT_MAX];
  uint32_t n = HeaderSerialToText(record.data(), text);
  if ((n != 6 && n != 8) || strlen(text) != 2 * n) __builtin_trap();
  return 0;
}
