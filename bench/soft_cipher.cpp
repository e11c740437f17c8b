// Throughput of the software cipher engines against OpenSSL's EVP interface
// doing the same work from the same inputs: a padded encryption (soft_Encrypt;
// CBC from a zero vector) or a decryption with its padding check
// (soft_Decrypt prepared and finished; CBC from a given vector) per message,
// each message under its own key. OpenSSL gets the cipher fetched once and
// one context that every message keys again, as a careful caller does. The
// messages, keys and vectors rotate through eight different ones, so that
// no single-entry cache flatters either side. The two run in alternating
// slices of about 20 ms inside one process, so that bursts of machine
// slowness hit both alike; the counters give both rates and their ratio
// (ours / OpenSSL).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/alternate.h"
#include "common/ossl_ptr.h"
#include "cryptlib/crypt_ext/soft_cipher.h"

namespace {

constexpr size_t kInputs = 8;

using Bytes = std::vector<uint8_t>;

struct Work {
  uint32_t alg;
  bool encrypt;
  bool cbc;
  EVP_CIPHER *evp;
  EVP_CIPHER_CTX *ctx;
  Bytes key[kInputs], iv[kInputs], in[kInputs];
  Bytes out;
  size_t next = 0;
};

Bytes Random(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// One message through the library; false on failure. *pcb gets the output
// length.
bool Ours(Work &w, size_t i, uint32_t *pcb) {
  *pcb = static_cast<uint32_t>(w.out.size());
  const Bytes &in = w.in[i];
  if (w.encrypt)
    return soft_Encrypt(in.data(), static_cast<uint32_t>(in.size()), w.alg, w.out.data(), pcb, w.key[i].data(),
                        static_cast<uint32_t>(w.key[i].size())) == 0;
  KEY k{};
  if (SoftKey_SetParams(w.alg, &k) != 0) return false;
  memcpy(k.bKey, w.key[i].data(), w.key[i].size());
  if (w.cbc) memcpy(k.bIV, w.iv[i].data(), 16);
  return soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr) == 0 &&
         soft_Decrypt(&k, in.data(), static_cast<uint32_t>(in.size()), SOFT_STEP_FINISH, w.out.data(), pcb) == 0;
}

// The same message through OpenSSL's reused context.
bool Theirs(Work &w, size_t i, uint32_t *pcb) {
  static const uint8_t zeroIv[16] = {};
  const uint8_t *iv = !w.cbc ? nullptr : w.encrypt ? zeroIv : w.iv[i].data();
  int n1 = 0, n2 = 0;
  const Bytes &in = w.in[i];
  bool ok = EVP_CipherInit_ex2(w.ctx, w.evp, w.key[i].data(), iv, w.encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CipherUpdate(w.ctx, w.out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(w.ctx, w.out.data() + n1, &n2) == 1;
  *pcb = static_cast<uint32_t>(n1 + n2);
  return ok;
}

void BM_Cipher(benchmark::State &state, uint32_t alg, const char *evpName, size_t cbKey, size_t cbBlock, bool cbc,
               bool encrypt) {
  const size_t cbMessage = static_cast<size_t>(state.range(0));
  CipherPtr evp(EVP_CIPHER_fetch(nullptr, evpName, nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!evp || !ctx) {
    state.SkipWithError("OpenSSL lacks the cipher");
    return;
  }
  Work w;
  w.alg = alg;
  w.encrypt = encrypt;
  w.cbc = cbc;
  w.evp = evp.get();
  w.ctx = ctx.get();
  w.out.resize(cbMessage + cbBlock);
  std::mt19937 rng(static_cast<unsigned>(cbMessage) + alg);
  for (size_t i = 0; i < kInputs; ++i) {
    w.key[i] = Random(rng, cbKey);
    w.iv[i] = Random(rng, 16);
    w.in[i] = Random(rng, cbMessage);
    if (!encrypt) {
      // A decryption gets a valid padded ciphertext of a message of that
      // length, made by OpenSSL.
      int n1 = 0, n2 = 0;
      const bool ok =
          EVP_CipherInit_ex2(w.ctx, w.evp, w.key[i].data(), cbc ? w.iv[i].data() : nullptr, 1, nullptr) == 1 &&
          EVP_CipherUpdate(w.ctx, w.out.data(), &n1, w.in[i].data(), static_cast<int>(cbMessage)) == 1 &&
          EVP_CipherFinal_ex(w.ctx, w.out.data() + n1, &n2) == 1;
      const uint32_t cb = static_cast<uint32_t>(n1 + n2);
      if (!ok) {
        state.SkipWithError("OpenSSL could not make the ciphertext");
        return;
      }
      w.in[i].assign(w.out.begin(), w.out.begin() + cb);
    }
  }
  // Both give the same output for every input, or the comparison means
  // nothing.
  for (size_t i = 0; i < kInputs; ++i) {
    uint32_t cbOurs = 0, cbTheirs = 0;
    if (!Ours(w, i, &cbOurs)) {
      state.SkipWithError("the library failed");
      return;
    }
    const Bytes mine(w.out.begin(), w.out.begin() + cbOurs);
    if (!Theirs(w, i, &cbTheirs) || cbTheirs != cbOurs || memcmp(mine.data(), w.out.data(), cbOurs) != 0) {
      state.SkipWithError("outputs differ");
      return;
    }
  }

  auto run = [&w](bool (*op)(Work &, size_t, uint32_t *)) {
    uint32_t cb = 0;
    if (!op(w, w.next, &cb)) {
      fprintf(stderr, "cipher failed\n");
      abort();
    }
    w.next = (w.next + 1) % kInputs;
    benchmark::DoNotOptimize(w.out.data());
  };
  benchcmp::Alternation alt([&] { run(Ours); }, [&] { run(Theirs); });
  for (auto _ : state) alt.Pairs(1);
  alt.Report(state, "MB/s", static_cast<double>(cbMessage) / 1e6);
}

void Sizes(benchmark::internal::Benchmark *b) {
  b->Arg(64)->Arg(4096)->Arg(1 << 20)->Iterations(25)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Cipher, sm4_cbc_encrypt, ALG_SM4_CBC, "SM4-CBC", 16, 16, true, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Cipher, sm4_cbc_decrypt, ALG_SM4_CBC, "SM4-CBC", 16, 16, true, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Cipher, sm4_ecb_encrypt, ALG_SM4_ECB, "SM4-ECB", 16, 16, false, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Cipher, sm4_ecb_decrypt, ALG_SM4_ECB, "SM4-ECB", 16, 16, false, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Cipher, des3_cbc_encrypt, ALG_DES3_CBC, "DES-EDE3-CBC", 24, 8, true, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Cipher, des3_cbc_decrypt, ALG_DES3_CBC, "DES-EDE3-CBC", 24, 8, true, false)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
