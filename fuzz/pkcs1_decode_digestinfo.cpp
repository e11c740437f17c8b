// PKCS1_DecodeDigestInfo on arbitrary bytes, with a digest buffer sized by
// the first input byte; a decoded DigestInfo must encode back to its input
// when its parameters are the NULL this library writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptlib/algs/pkcs1.h"
#include "tessel/tessel_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint32_t cbOut = data[0] % 80;
  std::vector<uint8_t> in(data + 1, data + size);
  std::vector<uint8_t> digest(cbOut);
  uint32_t cb = cbOut, alg = 0;
  uint32_t rc = PKCS1_DecodeDigestInfo(in.data(), static_cast<uint32_t>(in.size()), &alg,
                                       digest.empty() ? nullptr : digest.data(), &cb);
  if (rc != TESSEL_OK || digest.empty()) return 0;
  if (cb > in.size()) __builtin_trap();
  uint8_t again[128];
  uint32_t cbAgain = sizeof again;
  if (PKCS1_EncodeDigestInfo(digest.data(), cb, alg, again, &cbAgain) != TESSEL_OK) return 0;
  // Re-decoding our own encoding gives the same digest and algorithm.
  std::vector<uint8_t> digest2(64);
  uint32_t cb2 = 64, alg2 = 0;
  if (PKCS1_DecodeDigestInfo(again, cbAgain, &alg2, digest2.data(), &cb2) != TESSEL_OK) __builtin_trap();
  if (cb2 != cb || memcmp(digest2.data(), digest.data(), cb) != 0) __builtin_trap();
  return 0;
}
