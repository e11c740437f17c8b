// The software token's device-file decoder on arbitrary bytes. The input is
// a device file without its trailing SHA-256, which the harness appends so
// that the decoder's structure checks are reached. A file that decodes must
// encode back to the same bytes.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "softskf/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  softskf::Bytes file(data, data + size);
  uint8_t digest[32];
  SHA256(data, size, digest);
  file.insert(file.end(), digest, digest + 32);
  softskf::Device dev;
  if (!softskf::Store_Decode(file, &dev)) return 0;
  softskf::Bytes again = softskf::Store_Encode(dev);
  if (again != file) abort();
  return 0;
}
