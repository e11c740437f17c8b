// SM3 (GM/T 0004), streaming and in one call. The compression function has
// a portable version and vectorised ones (AVX2, AVX-512, rotations through
// BMI2); each call picks the best one that Cpu_Features() allows.
#ifndef TESSEL_PRIMITIVES_SM3_H
#define TESSEL_PRIMITIVES_SM3_H

#include <cstddef>
#include <cstdint>

constexpr size_t SM3_DIGEST_BYTES = 32;
constexpr size_t SM3_BLOCK_BYTES = 64;

// A running digest. Plain data: copy it to fork a computation.
struct Sm3Ctx {
  uint32_t state[8];
  uint8_t buffer[SM3_BLOCK_BYTES];
  uint64_t cbTotal;  // bytes taken in so far
  uint32_t cbBuffer; // bytes waiting in buffer
};

void Sm3_Init(Sm3Ctx *ctx);
// Takes in cb bytes; whole blocks are compressed straight from pb.
void Sm3_Update(Sm3Ctx *ctx, const void *pb, size_t cb);
// Writes the digest; the context must be initialised again before reuse.
void Sm3_Final(Sm3Ctx *ctx, uint8_t out[SM3_DIGEST_BYTES]);
// The digest of one buffer.
void Sm3_Digest(const void *pb, size_t cb, uint8_t out[SM3_DIGEST_BYTES]);

// The name of the compression function the current features select
// ("portable", "bmi2", "avx2", "avx512"), for tests and benchmarks.
const char *Sm3_Implementation();

#endif
