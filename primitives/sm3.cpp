// SM3: the streaming interface, the portable compression function and the
// choice among the versions.
#include "primitives/sm3.h"

#include <cstring>

#include "primitives/cpu_features.h"
#include "primitives/sm3_rounds.h"

namespace {

using sm3detail::CompressFn;

using sm3detail::Blocks;

void CompressPortable(uint32_t st[8], const Blocks &b) { sm3detail::CompressScalar(st, b); }

struct Choice {
  CompressFn fn;
  const char *name;
};

// The best version the features in use allow; asked at every call so that
// Cpu_Restrict takes effect at once.
Choice Choose() {
  const CpuFeatures &f = Cpu_Features();
  if (f.avx512f && f.avx512bw && f.bmi2) {
    if (CompressFn fn = sm3detail::CompressAvx512()) return {fn, "avx512"};
  }
  if (f.avx2 && f.bmi2) {
    if (CompressFn fn = sm3detail::CompressAvx2()) return {fn, "avx2"};
  }
  if (f.bmi2) {
    if (CompressFn fn = sm3detail::CompressBmi2()) return {fn, "bmi2"};
  }
  return {CompressPortable, "portable"};
}

void StoreBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

}  // namespace

void Sm3_Init(Sm3Ctx *ctx) {
  memcpy(ctx->state, kIv, sizeof kIv);
  ctx->cbTotal = 0;
  ctx->cbBuffer = 0;
}

void Sm3_Update(Sm3Ctx *ctx, const void *pv, size_t cb) {
  if (cb == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(pv);
  const CompressFn compress = Choose().fn;
  ctx->cbTotal += cb;
  if (ctx->cbBuffer != 0) {
    size_t take = SM3_BLOCK_BYTES - ctx->cbBuffer;
    if (take > cb) take = cb;
    memcpy(ctx->buffer + ctx->cbBuffer, p, take);
    ctx->cbBuffer += static_cast<uint32_t>(take);
    p += take;
    cb -= take;
    if (ctx->cbBuffer < SM3_BLOCK_BYTES) return;
    compress(ctx->state, Blocks{ctx->buffer, 1, nullptr, 0});
    ctx->cbBuffer = 0;
  }
  const size_t nBlocks = cb / SM3_BLOCK_BYTES;
  if (nBlocks != 0) compress(ctx->state, Blocks{p, nBlocks, nullptr, 0});
  p += nBlocks * SM3_BLOCK_BYTES;
  cb -= nBlocks * SM3_BLOCK_BYTES;
  if (cb != 0) memcpy(ctx->buffer, p, cb);
  ctx->cbBuffer = static_cast<uint32_t>(cb);
}

namespace {

// The 0x80 byte, zeros up to 56 mod 64 and the length in bits after the
// cbRest bytes of rest: one or two blocks written to tail; their number.
size_t Pad(const uint8_t *rest, size_t cbRest, uint64_t cbTotal, uint8_t tail[2 * SM3_BLOCK_BYTES]) {
  memset(tail, 0, 2 * SM3_BLOCK_BYTES);
  if (cbRest != 0) memcpy(tail, rest, cbRest);
  tail[cbRest] = 0x80;
  const size_t cbTail = cbRest < 56 ? SM3_BLOCK_BYTES : 2 * SM3_BLOCK_BYTES;
  const uint64_t bits = cbTotal * 8;
  StoreBe32(tail + cbTail - 8, static_cast<uint32_t>(bits >> 32));
  StoreBe32(tail + cbTail - 4, static_cast<uint32_t>(bits));
  return cbTail / SM3_BLOCK_BYTES;
}

void Output(const uint32_t state[8], uint8_t out[SM3_DIGEST_BYTES]) {
  for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, state[i]);
}

}  // namespace

void Sm3_Final(Sm3Ctx *ctx, uint8_t out[SM3_DIGEST_BYTES]) {
  uint8_t tail[2 * SM3_BLOCK_BYTES];
  const size_t nTail = Pad(ctx->buffer, ctx->cbBuffer, ctx->cbTotal, tail);
  Choose().fn(ctx->state, Blocks{tail, nTail, nullptr, 0});
  Output(ctx->state, out);
}

// One call of the compression function for the whole blocks and the padding.
void Sm3_Digest(const void *pv, size_t cb, uint8_t out[SM3_DIGEST_BYTES]) {
  const uint8_t *p = static_cast<const uint8_t *>(pv);
  uint32_t state[8];
  memcpy(state, kIv, sizeof kIv);
  const size_t nBlocks = cb / SM3_BLOCK_BYTES;
  uint8_t tail[2 * SM3_BLOCK_BYTES];
  const size_t nTail = Pad(p + nBlocks * SM3_BLOCK_BYTES, cb % SM3_BLOCK_BYTES, cb, tail);
  Choose().fn(state, Blocks{p, nBlocks, tail, nTail});
  Output(state, out);
}

const char *Sm3_Implementation() { return Choose().name; }
