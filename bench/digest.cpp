// Digest throughput of Hash_Compute against OpenSSL's EVP_Digest on 1 MiB,
// in alternating ~20 ms slices inside one process.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/evp.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "cryptlib/algs/hash.h"

namespace {

constexpr int kPairs = 40;
constexpr size_t kSize = 1 << 20;

void Throughput(benchmark::State &state, uint32_t alg, const EVP_MD *md) {
  std::vector<uint8_t> data(kSize);
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint8_t out[64];
  auto ours = [&] {
    uint32_t cb = sizeof out;
    if (Hash_Compute(data.data(), kSize, alg, out, &cb) != 0) throw std::runtime_error("ours failed");
  };
  auto theirs = [&] {
    if (EVP_Digest(data.data(), kSize, out, nullptr, md, nullptr) != 1) throw std::runtime_error("OpenSSL failed");
  };
  benchcmp::Alternation alt(ours, theirs);
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "MiB_s");  // one operation is one MiB
}

void BM_Sm3_1MiB(benchmark::State &state) { Throughput(state, HASH_SM3, EVP_sm3()); }
void BM_Sha256_1MiB(benchmark::State &state) { Throughput(state, HASH_SHA256, EVP_sha256()); }

}  // namespace

BENCHMARK(BM_Sm3_1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
