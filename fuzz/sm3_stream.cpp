// SM3 against OpenSSL's on fuzzed data, streamed in fuzzed pieces, with a
// fuzzed version of the compression function: the first byte picks the
// instruction-set level, the next ones the piece lengths.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "primitives/cpu_features.h"
#include "primitives/sm3.h"

namespace {

CpuFeatures LevelOf(uint8_t b) {
  CpuFeatures f;
  switch (b % 4) {
    case 0: return f;  // portable
    case 1: f.bmi1 = f.bmi2 = true; return f;
    case 2: f.bmi1 = f.bmi2 = f.avx = f.avx2 = true; return f;
    default: return Cpu_Detected();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Cpu_Restrict(LevelOf(data[0]));
  const size_t nCuts = data[1] % 8;
  if (size < 2 + nCuts) return 0;
  const uint8_t *cuts = data + 2;
  const uint8_t *msg = data + 2 + nCuts;
  const size_t cb = size - 2 - nCuts;

  uint8_t theirs[32], oneShot[32], streamed[32];
  unsigned int len = 0;
  if (EVP_Digest(msg, cb, theirs, &len, EVP_sm3(), nullptr) != 1) __builtin_trap();
  Sm3_Digest(msg, cb, oneShot);
  Sm3Ctx ctx;
  Sm3_Init(&ctx);
  size_t at = 0;
  for (size_t i = 0; i < nCuts; ++i) {
    size_t n = cuts[i] * 3u;  // pieces of up to 765 bytes
    if (n > cb - at) n = cb - at;
    Sm3_Update(&ctx, msg + at, n);
    at += n;
  }
  Sm3_Update(&ctx, msg + at, cb - at);
  Sm3_Final(&ctx, streamed);
  Cpu_Unrestrict();
  if (memcmp(theirs, oneShot, 32) != 0 || memcmp(theirs, streamed, 32) != 0) __builtin_trap();
  return 0;
}
