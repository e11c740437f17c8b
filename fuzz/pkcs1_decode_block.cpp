// PKCS1_DecodeEncryptionBlock on arbitrary blocks, with the output buffer
// sized by the first input byte so that short buffers are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptlib/algs/pkcs1.h"
#include "tessel/tessel_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint32_t cbOut = data[0];
  std::vector<uint8_t> block(data + 1, data + size);
  std::vector<uint8_t> out(cbOut);
  uint32_t cb = cbOut;
  uint32_t bt = 0xFFFFFFFFu;
  uint32_t rc = PKCS1_DecodeEncryptionBlock(block.data(), static_cast<uint32_t>(block.size()), &bt,
                                            out.empty() ? nullptr : out.data(), &cb);
  if (rc == TESSEL_OK && !out.empty()) {
    // The data are the tail of the block, at least 16 bytes long.
    if (cb < 16 || cb > block.size() || bt > 2) __builtin_trap();
    if (memcmp(out.data(), block.data() + block.size() - cb, cb) != 0) __builtin_trap();
  } else if (rc != TESSEL_OK && rc != TESSEL_ERR_DATA_FORMAT && rc != TESSEL_ERR_BUFFER_TOO_SMALL) {
    __builtin_trap();
  }
  return 0;
}
