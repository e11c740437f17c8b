// Crypt_VerifyEnvelopedDataEx on mutated messages, with an in-process token
// model behind it: every wrapped key unwraps to the same 24 key bytes, so
// content and signatures encrypted under them decrypt for real (SM4, triple
// DES, RC4, IDEA in the library), the signer is checked with the
// library's own RSA verification, the certificate checks run on the
// message's certificates, and the token holds no certificate of its own.
// Input: one byte of options, then the message. Options: bit 0, the
// message is also given as the external encrypted content; bit 1, a signer
// certificate output is asked for; bit 2, the plaintext is asked for with a
// null buffer (a size query).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptlib/algs/hash.h"
#include "fuzz/model_token.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// The key every wrapped key of this token unwraps to.
const uint8_t kSessionKey[24] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

uint32_t CRYPT_CALL PrivateDecrypt(CRYPT_HANDLE, const uint8_t *pb, uint32_t cb, uint32_t, uint8_t *out,
                                   uint32_t *pcbOut) {
  if (pb == nullptr || cb == 0) return TESSEL_ERR_INPUT_DATA;
  return CheckAndCopyData(out, pcbOut, kSessionKey, sizeof kSessionKey);
}

uint32_t CRYPT_CALL Hash(CRYPT_HANDLE, const uint8_t *pb, uint32_t cb, uint32_t alg, uint8_t *out, uint32_t *pcbOut) {
  return Hash_Compute(pb, cb, alg, out, pcbOut);
}

uint32_t CRYPT_CALL ReadCert(CRYPT_HANDLE, uint32_t, uint8_t *, uint32_t *) { return TESSEL_ERR_NO_CERT; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static fuzztoken::ModelToken token({fuzztoken::Slot(CRYPT_SLOT_PRIVATE_DECRYPT, &PrivateDecrypt),
                                      fuzztoken::Slot(CRYPT_SLOT_HASH, &Hash),
                                      fuzztoken::Slot(CRYPT_SLOT_READ_CERT, &ReadCert)});
  const uint8_t options = data[0];
  // A copy of exactly the message's length, so that a read past its end is seen.
  std::vector<uint8_t> msg(data + 1, data + size);
  const uint8_t *pbMsg = msg.empty() ? nullptr : msg.data();
  const uint32_t cbMsg = static_cast<uint32_t>(msg.size());
  std::vector<uint8_t> plain(cbMsg + 64);
  uint32_t cbPlain = static_cast<uint32_t>(plain.size());
  std::vector<uint8_t> signer(4096);
  uint32_t cbSigner = static_cast<uint32_t>(signer.size());
  uint32_t rc = Crypt_VerifyEnvelopedDataEx(&token.prov, pbMsg, cbMsg, (options & 1) != 0 ? pbMsg : nullptr,
                                            (options & 1) != 0 ? cbMsg : 0, nullptr, 0,
                                            (options & 4) != 0 ? nullptr : plain.data(), &cbPlain,
                                            (options & 2) != 0 ? signer.data() : nullptr,
                                            (options & 2) != 0 ? &cbSigner : nullptr);
  if (rc == 0 && (options & 4) == 0 && cbPlain > plain.size()) __builtin_trap();
  if (rc == 0 && (options & 2) != 0 && cbSigner > signer.size()) __builtin_trap();
  return 0;
}
