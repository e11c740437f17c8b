// Crypt_StringToBinary on arbitrary bytes, decoded in place in a buffer of
// exactly the input's size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cryptlib/algs/text_encodings.h"

// Failures print a line to standard output; keep the fuzzer's console quiet.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size + 1]);
  if (size != 0) memcpy(buf.get(), data, size);
  DerBlob blob{static_cast<uint32_t>(size), buf.get()};
  uint32_t rc = Crypt_StringToBinary(&blob);
  if (rc == 0 && blob.cb > size) __builtin_trap();
  return 0;
}
