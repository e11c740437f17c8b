// Throughput of soft_Encrypt against OpenSSL's EVP interface doing the same
// work (one padded CBC encryption from a zero vector per message, a fresh
// cipher context each time, the cipher fetched once), for SM4-CBC and
// triple-DES-CBC. The two run in alternating slices of about 20 ms inside one
// process, so that bursts of machine slowness hit both alike; the counters
// give both rates and their ratio (ours / OpenSSL).
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/ossl_ptr.h"
#include "cryptlib/crypt_ext/soft_cipher.h"

namespace {


struct Work {
  uint32_t alg;
  std::vector<uint8_t> key, data, out;
  EVP_CIPHER *evp;
};

bool Ours(Work &w) {
  uint32_t cb = static_cast<uint32_t>(w.out.size());
  return soft_Encrypt(w.data.data(), static_cast<uint32_t>(w.data.size()), w.alg, w.out.data(), &cb, w.key.data(),
                      static_cast<uint32_t>(w.key.size())) == 0;
}

bool Theirs(Work &w) {
  static const uint8_t zeroIv[16] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx, w.evp, w.key.data(), zeroIv, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, w.out.data(), &n1, w.data.data(), static_cast<int>(w.data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, w.out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_CbcEncrypt(benchmark::State &state, uint32_t alg, const char *evpName, size_t cbKey, size_t cbBlock) {
  Work w;
  w.alg = alg;
  w.key.assign(cbKey, 0x5A);
  w.data.resize(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < w.data.size(); ++i) w.data[i] = static_cast<uint8_t>(i * 31 + 7);
  w.out.resize(w.data.size() + cbBlock);
  CipherPtr evp(EVP_CIPHER_fetch(nullptr, evpName, nullptr));
  w.evp = evp.get();
  if (w.evp == nullptr) {
    state.SkipWithError("OpenSSL lacks the cipher");
    return;
  }
  // Both produce the same ciphertext, or the comparison means nothing.
  std::vector<uint8_t> mine;
  if (!Ours(w)) {
    state.SkipWithError("soft_Encrypt failed");
    return;
  }
  mine = w.out;
  if (!Theirs(w) || mine != w.out) {
    state.SkipWithError("ciphertexts differ");
    return;
  }

  auto run = [&w](bool (*op)(Work &)) {
    if (!op(w)) {
      fprintf(stderr, "encryption failed\n");
      abort();
    }
    benchmark::DoNotOptimize(w.out.data());
  };
  benchcmp::Alternation alt([&] { run(Ours); }, [&] { run(Theirs); });
  for (auto _ : state) alt.Pairs(1);
  alt.Report(state, "MB/s", static_cast<double>(w.data.size()) / 1e6);
}

void Sizes(benchmark::internal::Benchmark *b) {
  b->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(25)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_CbcEncrypt, sm4_cbc, ALG_SM4_CBC, "SM4-CBC", 16, 16)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_CbcEncrypt, des3_cbc, ALG_DES3_CBC, "DES-EDE3-CBC", 24, 8)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
