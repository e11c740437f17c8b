// DER_CheckStructure on arbitrary bytes; the first byte selects the
// first-element-only mode.
#include <cstdint>
#include <cstring>
#include <memory>

#include "cryptlib/algs/text_encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int firstOnly = data[0] & 1;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
  if (n != 0) memcpy(buf.get(), data + 1, n);
  (void)DER_CheckStructure(n != 0 ? buf.get() : nullptr, static_cast<uint32_t>(n), firstOnly);
  return 0;
}
