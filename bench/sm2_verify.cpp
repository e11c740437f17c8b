// Verification speed against OpenSSL in the same process: SM2 over a
// 32-byte digest, SM2 over a message with Z and e, SM2 on several threads,
// RSA-2048 PKCS#1 v1.5. Each comparison alternates ~20 ms slices of the two
// operations so that bursts of machine slowdown hit both alike.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ossl_ptr.h"
#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "cryptlib/algs/sm2.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kPairs = 40;

void Require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

// Alternates slices of ours and theirs; sets ops/s of both and the ratio.
void Compare(benchmark::State &state, const std::function<void()> &ours, const std::function<void()> &theirs) {
  benchcmp::Alternation alt(ours, theirs);
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "ops_s");
}

const char kId[] = "1234567812345678";

// One SM2 key with a message, its e, and its signature in both forms.
struct Sm2Fixture {
  PkeyPtr key;
  Sm2PublicKey pub{};
  Bytes xy, msg, e, der, rs;

  Sm2Fixture() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Require(key != nullptr, "SM2 key");
    uint8_t point[65];
    size_t len = 0;
    Require(EVP_PKEY_get_octet_string_param(key.get(), "pub", point, sizeof point, &len) == 1 && len == 65, "pub");
    xy.assign(point + 1, point + 65);
    pub.BitLen = 256;
    memcpy(pub.X, point + 1, 32);
    memcpy(pub.Y, point + 33, 32);
    msg.assign(100, 0x61);
    e = E(msg);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) == 1,
            "sign init");
    der.resize(len);
    Require(EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) == 1, "sign");
    der.resize(len);
    const uint8_t *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Require(sig != nullptr, "signature");
    rs.resize(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
  }

  // e = SM3(Z ‖ M) through the library.
  Bytes E(const Bytes &m) const {
    uint8_t z[32], out[32];
    uint32_t cb = 32;
    Require(Hash_Compute(xy.data(), 64, HASH_SM2_Z, z, &cb) == 0, "Z");
    Bytes zm(z, z + 32);
    zm.insert(zm.end(), m.begin(), m.end());
    cb = 32;
    Require(Hash_Compute(zm.data(), static_cast<uint32_t>(zm.size()), HASH_SM3, out, &cb) == 0, "e");
    return Bytes(out, out + 32);
  }
};

const Sm2Fixture &Sm2() {
  static const Sm2Fixture f;
  return f;
}

void BM_Sm2VerifyDigest(benchmark::State &state) {
  const Sm2Fixture &f = Sm2();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(f.key.get(), nullptr));
  Require(ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "verify init");
  Compare(
      state,
      [&] {
        if (SM2_VerifySign(&f.pub, f.e.data(), 32, f.rs.data()) != 0) throw std::runtime_error("ours rejected");
      },
      [&] {
        if (EVP_PKEY_verify(ctx.get(), f.der.data(), f.der.size(), f.e.data(), f.e.size()) != 1)
          throw std::runtime_error("OpenSSL rejected");
      });
}

void BM_Sm2VerifyMessage(benchmark::State &state) {
  const Sm2Fixture &f = Sm2();
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  Compare(
      state,
      [&] {
        Bytes e = f.E(f.msg);
        if (SM2_VerifySign(&f.pub, e.data(), 32, f.rs.data()) != 0) throw std::runtime_error("ours rejected");
      },
      [&] {
        PkeyCtxPtr pctx(EVP_PKEY_CTX_new(f.key.get(), nullptr));
        EVP_PKEY_CTX_set1_id(pctx.get(), kId, 16);
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx.get());
        if (EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, f.key.get()) != 1 ||
            EVP_DigestVerify(mctx, f.der.data(), f.der.size(), f.msg.data(), f.msg.size()) != 1)
          throw std::runtime_error("OpenSSL rejected");
        EVP_MD_CTX_reset(mctx);
      });
  EVP_MD_CTX_free(mctx);
}

// Our rate on N threads against N times our single-thread rate, both
// measured here (slices alternate between one thread and N threads).
void BM_Sm2VerifyThreads(benchmark::State &state) {
  const Sm2Fixture &f = Sm2();
  const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  auto verify = [&] {
    if (SM2_VerifySign(&f.pub, f.e.data(), 32, f.rs.data()) != 0) throw std::runtime_error("ours rejected");
  };
  double nSingle = 0, tSingle = 0, nMulti = 0, tMulti = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPairs / 2; ++i) {
      benchcmp::Slice(verify, &nSingle, &tSingle);
      // The threads start together and each runs one slice; the wall time
      // runs from the start signal to the last thread's end.
      std::atomic<double> total{0};
      std::atomic<unsigned> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
          ++ready;
          while (!go.load()) std::this_thread::yield();
          double ops = 0, seconds = 0;
          benchcmp::Slice(verify, &ops, &seconds);
          double cur = total.load();
          while (!total.compare_exchange_weak(cur, cur + ops)) {
          }
        });
      while (ready.load() < n) std::this_thread::yield();
      auto start = Clock::now();
      go = true;
      for (std::thread &th : threads) th.join();
      nMulti += total.load();
      tMulti += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  double single = nSingle / tSingle, multi = nMulti / tMulti;
  state.counters["threads"] = n;
  state.counters["one_thread_ops_s"] = single;
  state.counters["n_threads_ops_s"] = multi;
  state.counters["scaling_per_thread"] = multi / (n * single);
}

// RSA-2048 PKCS#1 v1.5 with SHA-256: RSA_VerifyPKCS1 given the digest
// against EVP_PKEY_verify given the same digest.
void BM_RsaVerify2048(benchmark::State &state) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  Require(key != nullptr, "RSA key");
  BIGNUM *bn = nullptr;
  Require(EVP_PKEY_get_bn_param(key.get(), "n", &bn) == 1, "modulus");
  Bytes n(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, n.data());
  BN_free(bn);
  Bytes digest(32);
  RAND_bytes(digest.data(), 32);
  PkeyCtxPtr sctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 256;
  Bytes sig(len);
  Require(sctx && EVP_PKEY_sign_init(sctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(sctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_sign(sctx.get(), sig.data(), &len, digest.data(), digest.size()) == 1,
          "RSA sign");
  PkeyCtxPtr vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Require(vctx && EVP_PKEY_verify_init(vctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256()) == 1,
          "RSA verify init");
  Compare(
      state,
      [&] {
        if (RSA_VerifyPKCS1(digest.data(), 32, 0x40, sig.data(), static_cast<uint32_t>(len), n.data(),
                            static_cast<uint32_t>(n.size())) != 0)
          throw std::runtime_error("ours rejected");
      },
      [&] {
        if (EVP_PKEY_verify(vctx.get(), sig.data(), len, digest.data(), digest.size()) != 1)
          throw std::runtime_error("OpenSSL rejected");
      });
}

}  // namespace

BENCHMARK(BM_Sm2VerifyDigest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm2VerifyMessage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm2VerifyThreads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaVerify2048)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
