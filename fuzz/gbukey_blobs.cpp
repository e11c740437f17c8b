// The SKF backend's conversions of untrusted bytes: DER signatures and
// ciphertexts into token blobs, and blobs a token returned into the
// library formats, with output buffers sized by the first input byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptlib/crypt_gbukey/gbukey.h"
#include "tessel/tessel_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint32_t cbOut = static_cast<uint32_t>(data[0]) * 4;
  const std::vector<uint8_t> in(data + 1, data + size);
  const uint32_t cbIn = static_cast<uint32_t>(in.size());

  ECCSIGNATUREBLOB sig;
  uint32_t rc = EccSign_ToBlob(in.data(), cbIn, &sig);
  if (rc == 0) {
    // A decoded signature encodes again, and decodes to the same blob.
    uint8_t der[300];
    uint32_t cbDer = sizeof der;
    if (EccSign_FromBlob(&sig, der, &cbDer) != 0) __builtin_trap();
    ECCSIGNATUREBLOB again;
    if (EccSign_ToBlob(der, cbDer, &again) != 0 || memcmp(&again, &sig, sizeof sig) != 0) __builtin_trap();
  }

  std::vector<uint8_t> blob(cbOut);
  uint32_t cbBlob = cbOut;
  rc = SM2Cipher_ToBlob(in.data(), cbIn, blob.empty() ? nullptr : blob.data(), &cbBlob);
  if (rc == 0 && !blob.empty()) {
    if (cbBlob < ECCCIPHERBLOB_HEADER + 1 || cbBlob > cbOut) __builtin_trap();
    uint32_t cipherLen = 0;
    memcpy(&cipherLen, blob.data() + 160, 4);
    if (cipherLen + ECCCIPHERBLOB_HEADER != cbBlob) __builtin_trap();
    uint32_t cbDer = 0;
    if (SM2Cipher_FromBlob(blob.data(), cbBlob, nullptr, &cbDer) != 0) __builtin_trap();
  } else if (rc == TESSEL_ERR_BUFFER_TOO_SMALL && cbBlob <= cbOut) {
    __builtin_trap();
  }

  // Token output read back: public-key and cipher blobs of any content.
  std::vector<uint8_t> out(cbOut);
  uint32_t cb = cbOut;
  rc = PubKeyBlob_ToBytes(in.data(), cbIn, out.empty() ? nullptr : out.data(), &cb);
  if (rc == 0 && !out.empty() && cb > cbOut) __builtin_trap();
  cb = cbOut;
  rc = SM2Cipher_FromBlob(in.data(), cbIn, out.empty() ? nullptr : out.data(), &cb);
  if (rc == 0 && !out.empty() && cb > cbOut) __builtin_trap();
  return 0;
}
