// ServerHello_Decode on arbitrary content, into the fixed buffers of the
// exchange: a field that does not fit must fail, never overrun its buffer
// (each buffer is exactly its size on the heap).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cryptlib/crypt_auth/crypt_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0xFFFF) return 0;
  std::vector<uint8_t> content(data, data + size);
  std::vector<uint8_t> sRandom(AUTH_RANDOM_BYTES), cRandom(AUTH_RANDOM_BYTES), session(AUTH_SESSION_ID_BYTES),
      cert(AUTH_KEYX_CERT_MAX);
  std::vector<uint32_t> suites(AUTH_CIPHER_SUITES_MAX);
  uint32_t cbS = AUTH_RANDOM_BYTES, cbC = AUTH_RANDOM_BYTES, cbId = AUTH_SESSION_ID_BYTES, cbCert = AUTH_KEYX_CERT_MAX,
           cSuites = AUTH_CIPHER_SUITES_MAX;
  const uint32_t rc = ServerHello_Decode(content.data(), static_cast<uint32_t>(content.size()), sRandom.data(), &cbS,
                                         cRandom.data(), &cbC, session.data(), &cbId, cert.data(), &cbCert,
                                         suites.data(), &cSuites);
  if (rc != 0) return 0;
  if (cbS > AUTH_RANDOM_BYTES || cbC > AUTH_RANDOM_BYTES || cbId > AUTH_SESSION_ID_BYTES ||
      cbCert > AUTH_KEYX_CERT_MAX || cSuites > AUTH_CIPHER_SUITES_MAX)
    abort();
  (void)CipherSuite_Choose(suites.data(), cSuites);
  return 0;
}
