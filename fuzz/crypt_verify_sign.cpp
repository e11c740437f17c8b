// Crypt_VerifySign with random signatures and public-key information of
// every key kind, on an SKF record with no device behind it: the
// key information is taken as it comes (certificate, encoded key, raw key,
// user identifier), RSA is checked in the library and SM2 by the backend's
// software verification, so no token is needed. Input: a key kind
// byte, an algorithm byte, a 16-bit big-endian signature length, the
// signature, then the key information. Nothing may verify by chance.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_prov.h"

namespace {

// The backend's flag for a record without a device.
constexpr uint32_t kNoDevice = 0xF0000000u;

const uint32_t kKeySpecs[] = {1, 2, 0, 0x10, 0x20, 0x30, 0x40, 0x51, 0x52, 0x60, 0x50, 0x140, 0x10040};
const uint32_t kAlgs[] = {0x17, 0x19, 0x10, 0x12, 0x13, 0x20, 0x30, 0x300017, 1, 5, 6, 8, 0x40, 0x1042, 0x1044,
                          0x80000017, 0x80280017, 0x80000040, 0};

HPROV Record() {
  static HPROV h = [] {
    HPROV p = nullptr;
    return Crypt_OpenDevice(&p, nullptr, nullptr, PROV_SKF, kNoDevice) == 0 ? p : nullptr;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  HPROV h = Record();
  if (h == nullptr) __builtin_trap();
  const uint32_t keySpec = kKeySpecs[data[0] % (sizeof kKeySpecs / sizeof kKeySpecs[0])];
  const uint32_t alg = kAlgs[data[1] % (sizeof kAlgs / sizeof kAlgs[0])];
  size_t cbSig = static_cast<size_t>(data[2]) << 8 | data[3];
  if (cbSig > size - 4) cbSig = size - 4;
  // Copies of exactly the given lengths, so that a read past either end is seen.
  std::vector<uint8_t> sig(data + 4, data + 4 + cbSig);
  std::vector<uint8_t> info(data + 4 + cbSig, data + size);
  static const uint8_t kMessage[] = "fuzzed signature over a fixed message";
  uint32_t rc = Crypt_VerifySign(h, kMessage, sizeof kMessage - 1, alg, keySpec, sig.empty() ? nullptr : sig.data(),
                                 static_cast<uint32_t>(sig.size()), info.empty() ? nullptr : info.data(),
                                 static_cast<uint32_t>(info.size()));
  // A random signature verified. With bit 31 the caller hands in the
  // outcome itself (bits 16 to 23) and nothing is verified.
  if (rc == 0 && (alg & 0x80000000u) == 0) __builtin_trap();
  return 0;
}
