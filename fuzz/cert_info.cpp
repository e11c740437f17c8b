// Cert_GetCertInfoEx2 and every property number on arbitrary bytes, in a
// buffer of exactly the input's size. The properties are read from one
// decoded view (Cert_GetProperty decodes the same way for each number),
// and Cert_GetProperty itself runs for one number chosen by the input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // An unreadable certificate prints a line; keep the console quiet.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) memcpy(buf.get(), data, size);
  const uint32_t n = static_cast<uint32_t>(size);

  uint32_t version = 0, signAlg = 0, pkAlg = 0;
  uint8_t serial[32], key[512], uid[CERT_SUBJECT_UID_BUFFER];
  uint32_t cbSerial = sizeof serial, cbKey = sizeof key;
  CertNameInfo issuer, subject;
  CertTime notBefore, notAfter;
  char crl[CERT_CRL_URL_BUFFER] = {};
  (void)Cert_GetCertInfoEx2(buf.get(), n, &version, serial, &cbSerial, &signAlg, &issuer, &notBefore, &notAfter, uid,
                            &subject, &pkAlg, key, &cbKey, crl);
  if (strnlen(crl, sizeof crl) == sizeof crl) __builtin_trap();

  uint8_t out[700];
  uint32_t cb = 0;
  AsnTBSCert *tbs = nullptr;
  if (Cert_DecodeCertInfo(buf.get(), n, &tbs) == 0) {
    for (uint32_t id = 0; id <= 104; ++id) {
      cb = sizeof out;
      (void)Cert_GetTBSProperty(tbs, id, out, &cb);
      cb = 0;
      (void)Cert_GetTBSProperty(tbs, id, nullptr, &cb);  // size query
    }
    Mem_Free(&tbs);
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  cb = sizeof out;
  (void)Cert_GetProperty(buf.get(), n, sum % 105, out, &cb);
  (void)Cert_GetKeyAlgId(buf.get(), n);
  return 0;
}
