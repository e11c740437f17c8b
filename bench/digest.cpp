// Digests of the library (Hash_Compute) against OpenSSL doing the same work
// the careful way: the digest fetched once and one context reused. SM3 is
// our own code, SHA-256 goes through OpenSSL (SHA-NI where the processor
// has it). Each comparison cycles through several different messages of
// its size and alternates ~20 ms slices of the two sides in one process.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/evp.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "cryptlib/algs/hash.h"
#include "primitives/cpu_features.h"
#include "primitives/sm3.h"

namespace {

// 80 slices of about 20 ms make about 1.6 s for each benchmark, or 10 pairs in quick mode.
constexpr int kPairs = 40;
constexpr size_t kMessages = 8;

// The k * 131 term makes the messages differ: they start with 0, 131, 6 (262 mod 256) and so on.
// The i >> 8 term breaks the 256-byte period that i * 7 alone would have: in message 0, byte 0 is
// 0 and byte 256 is 1.
std::vector<std::vector<uint8_t>> Messages(size_t size) {
  std::vector<std::vector<uint8_t>> m(kMessages, std::vector<uint8_t>(size));
  for (size_t k = 0; k < kMessages; ++k)
    for (size_t i = 0; i < size; ++i) m[k][i] = static_cast<uint8_t>(i * 7 + k * 131 + (i >> 8));
  return m;
}

void Compare(benchmark::State &state, uint32_t alg, const char *name, size_t size) {
  const auto msgs = Messages(size);
  OsslPtr<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, name, nullptr));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr) throw std::runtime_error("OpenSSL digest");
  // Both digests are 32 bytes, so this is large enough. The two sides can share it because their
  // slices never overlap.
  uint8_t out[64];
  // Separate counters let each side go through all eight messages in order, however fast the other
  // one is.
  size_t iOurs = 0, iTheirs = 0;
  auto ours = [&] {
    const auto &m = msgs[iOurs++ % kMessages];
    // Passed by address, so it is set to the buffer size again for each call.
    uint32_t cb = sizeof out;
    if (Hash_Compute(m.data(), static_cast<uint32_t>(m.size()), alg, out, &cb) != 0)
      throw std::runtime_error("ours failed");
  };
  auto theirs = [&] {
    const auto &m = msgs[iTheirs++ % kMessages];
    unsigned int len = 0;
    // Initializing again resets the context after the previous final step, which is what allows
    // one context to serve every message.
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), m.data(), m.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
      throw std::runtime_error("OpenSSL failed");
  };
  benchcmp::Alternation alt(ours, theirs);
  for (auto _ : state) alt.Pairs(kPairs);
  // The scale is megabytes per operation: at 1024 bytes, a million operations per second give 1024
  // MB/s.
  alt.Report(state, "MB_s", static_cast<double>(size) / 1e6);
  // Read before Sm3Level lifts its restriction, so the label belongs to the setting that was
  // measured.
  state.SetLabel(alg == HASH_SM3 ? Sm3_Implementation() : "OpenSSL");
}

void BM_Sm3_64B(benchmark::State &state) { Compare(state, HASH_SM3, "SM3", 64); }
void BM_Sm3_1KiB(benchmark::State &state) { Compare(state, HASH_SM3, "SM3", 1024); }
void BM_Sm3_1MiB(benchmark::State &state) { Compare(state, HASH_SM3, "SM3", 1 << 20); }
void BM_Sha256_64B(benchmark::State &state) { Compare(state, HASH_SHA256, "SHA256", 64); }
void BM_Sha256_1KiB(benchmark::State &state) { Compare(state, HASH_SHA256, "SHA256", 1024); }
void BM_Sha256_1MiB(benchmark::State &state) { Compare(state, HASH_SHA256, "SHA256", 1 << 20); }

// SM3 at 1 MiB with each version of the compression function forced.
void Sm3Level(benchmark::State &state, const CpuFeatures &allowed) {
  // The restriction has to surround the whole of Compare, and it is lifted afterwards so that it
  // does not carry over into later benchmarks.
  Cpu_Restrict(allowed);
  Compare(state, HASH_SM3, "SM3", 1 << 20);
  Cpu_Unrestrict();
}

void BM_Sm3_1MiB_Portable(benchmark::State &state) { Sm3Level(state, Cpu_None()); }
void BM_Sm3_1MiB_Bmi2(benchmark::State &state) {
  CpuFeatures f;
  // Only the two BMI flags are set here, with no vector flags.
  f.bmi1 = f.bmi2 = true;
  Sm3Level(state, f);
}
void BM_Sm3_1MiB_Avx2(benchmark::State &state) {
  CpuFeatures f;
  // Adds the vector flags to the two BMI ones, including the older SSE levels along with AVX and
  // AVX2.
  f.bmi1 = f.bmi2 = f.avx = f.avx2 = f.ssse3 = f.sse41 = true;
  Sm3Level(state, f);
}

}  // namespace

BENCHMARK(BM_Sm3_64B)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm3_1KiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm3_1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_64B)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_1KiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
// The three forced variants use the same size as BM_Sm3_1MiB, so their figures can be compared
// with its unrestricted run.
BENCHMARK(BM_Sm3_1MiB_Portable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm3_1MiB_Bmi2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm3_1MiB_Avx2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
