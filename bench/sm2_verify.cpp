// Verification speed against OpenSSL in the same process: SM2 over a
// 32-byte digest (against OpenSSL's SM2 and against its P-256 ECDSA), SM2
// over a message with Z and e, SM2 on 1 to nproc threads, RSA-2048 PKCS#1
// v1.5. The SM2 and P-256 figures run over 16 keys with 64 messages each. Each comparison alternates ~20 ms slices of the two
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
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ossl_ptr.h"
#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "cryptlib/algs/sm2.h"
#include "primitives/cpu_features.h"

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

constexpr int kKeys = 16, kMessages = 64;

// One signature of the set: key k over message m, its e (SM2) or digest
// (ECDSA), and the signature in DER and as r ‖ s.
struct SignedCase {
  int key;
  Bytes msg, e, der, rs;
};

Bytes RawRs(const Bytes &der) {
  const uint8_t *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Require(sig != nullptr, "signature");
  Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return rs;
}

Bytes SignDigest(EVP_PKEY *key, const Bytes &digest) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  Require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) == 1,
          "sign init");
  Bytes der(len);
  Require(EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) == 1, "sign");
  der.resize(len);
  return der;
}

// kKeys SM2 or P-256 keys, each signing the same kMessages messages of
// varied length; OpenSSL's verification contexts made once per key.
struct KeySet {
  std::vector<PkeyPtr> keys;
  std::vector<Sm2PublicKey> pubs;
  std::vector<Bytes> xys;
  std::vector<PkeyCtxPtr> verifyCtx;
  std::vector<SignedCase> cases;  // key-major
};

// e = SM3(Z ‖ M) through the library.
Bytes LibraryE(const Bytes &xy, const Bytes &m) {
  uint8_t z[32], out[32];
  uint32_t cb = 32;
  Require(Hash_Compute(xy.data(), 64, HASH_SM2_Z, z, &cb) == 0, "Z");
  Bytes zm(z, z + 32);
  zm.insert(zm.end(), m.begin(), m.end());
  cb = 32;
  Require(Hash_Compute(zm.data(), static_cast<uint32_t>(zm.size()), HASH_SM3, out, &cb) == 0, "e");
  return Bytes(out, out + 32);
}

KeySet MakeKeys(bool sm2) {
  KeySet set;
  std::vector<Bytes> msgs;
  for (int m = 0; m < kMessages; ++m) {
    Bytes msg(static_cast<size_t>(64 + 7 * m));
    RAND_bytes(msg.data(), static_cast<int>(msg.size()));
    msgs.push_back(msg);
  }
  for (int k = 0; k < kKeys; ++k) {
    PkeyPtr key(sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2") : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Require(key != nullptr, "key");
    uint8_t point[65];
    size_t len = 0;
    Require(EVP_PKEY_get_octet_string_param(key.get(), "pub", point, sizeof point, &len) == 1 && len == 65, "pub");
    Bytes xy(point + 1, point + 65);
    Sm2PublicKey pub{};
    pub.BitLen = 256;
    memcpy(pub.X, point + 1, 32);
    memcpy(pub.Y, point + 33, 32);
    for (int m = 0; m < kMessages; ++m) {
      SignedCase c;
      c.key = k;
      c.msg = msgs[static_cast<size_t>(m)];
      if (sm2) {
        c.e = LibraryE(xy, c.msg);
      } else {
        c.e.resize(32);
        Require(EVP_Digest(c.msg.data(), c.msg.size(), c.e.data(), nullptr, EVP_sha256(), nullptr) == 1, "digest");
      }
      c.der = SignDigest(key.get(), c.e);
      c.rs = RawRs(c.der);
      set.cases.push_back(std::move(c));
    }
    PkeyCtxPtr vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Require(vctx && EVP_PKEY_verify_init(vctx.get()) == 1, "verify init");
    set.verifyCtx.push_back(std::move(vctx));
    set.keys.push_back(std::move(key));
    set.pubs.push_back(pub);
    set.xys.push_back(xy);
  }
  return set;
}

const KeySet &Sm2Keys() {
  static const KeySet set = MakeKeys(true);
  return set;
}

const KeySet &P256Keys() {
  static const KeySet set = MakeKeys(false);
  return set;
}

// Walks the cases with a stride prime to their number, so that neither
// the key nor the message repeats from one call to the next.
class Cycle {
 public:
  explicit Cycle(size_t n) : n_(n) {}
  size_t Next() {
    at_ = (at_ + 37) % n_;
    return at_;
  }

 private:
  size_t n_, at_ = 0;
};

// SM2_VerifySign given e, on the key's record.
std::function<void()> OursDigest(const KeySet &set) {
  auto cycle = std::make_shared<Cycle>(set.cases.size());
  return [&set, cycle] {
    const SignedCase &c = set.cases[cycle->Next()];
    if (SM2_VerifySign(&set.pubs[static_cast<size_t>(c.key)], c.e.data(), 32, c.rs.data()) != 0)
      throw std::runtime_error("ours rejected");
  };
}

// EVP_PKEY_verify given the digest (SM2 given e, or ECDSA given SHA-256).
std::function<void()> OpenSslDigest(const KeySet &set) {
  auto cycle = std::make_shared<Cycle>(set.cases.size());
  return [&set, cycle] {
    const SignedCase &c = set.cases[cycle->Next()];
    if (EVP_PKEY_verify(set.verifyCtx[static_cast<size_t>(c.key)].get(), c.der.data(), c.der.size(), c.e.data(),
                        c.e.size()) != 1)
      throw std::runtime_error("OpenSSL rejected");
  };
}

// SM2 given e: ours against OpenSSL's SM2.
void BM_Sm2VerifyDigest(benchmark::State &state) { Compare(state, OursDigest(Sm2Keys()), OpenSslDigest(Sm2Keys())); }

// The same with the portable field code forced.
void BM_Sm2VerifyDigestPortable(benchmark::State &state) {
  Cpu_Restrict(Cpu_None());
  Compare(state, OursDigest(Sm2Keys()), OpenSslDigest(Sm2Keys()));
  Cpu_Unrestrict();
}

// SM2 given e against OpenSSL's ECDSA P-256 given the SHA-256 digest:
// equal work for both curves, each on 16 keys and 64 messages.
void BM_Sm2VerifyDigestVsP256(benchmark::State &state) {
  Compare(state, OursDigest(Sm2Keys()), OpenSslDigest(P256Keys()));
}

// The whole path from the message: Z of the key, e = SM3(Z ‖ M) and the
// verification, against OpenSSL's EVP_DigestVerify with the same identity.
void BM_Sm2VerifyMessage(benchmark::State &state) {
  const KeySet &set = Sm2Keys();
  auto oursCycle = std::make_shared<Cycle>(set.cases.size());
  auto theirsCycle = std::make_shared<Cycle>(set.cases.size());
  MdCtxPtr mctx(EVP_MD_CTX_new());
  Require(mctx != nullptr, "md ctx");
  Compare(
      state,
      [&] {
        const SignedCase &c = set.cases[oursCycle->Next()];
        const size_t k = static_cast<size_t>(c.key);
        Bytes e = LibraryE(set.xys[k], c.msg);
        if (SM2_VerifySign(&set.pubs[k], e.data(), 32, c.rs.data()) != 0) throw std::runtime_error("ours rejected");
      },
      [&] {
        const SignedCase &c = set.cases[theirsCycle->Next()];
        PkeyCtxPtr pctx(EVP_PKEY_CTX_new(set.keys[static_cast<size_t>(c.key)].get(), nullptr));
        Require(pctx && EVP_PKEY_CTX_set1_id(pctx.get(), kId, 16) == 1, "id");
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        if (EVP_DigestVerifyInit(mctx.get(), nullptr, EVP_sm3(), nullptr, set.keys[static_cast<size_t>(c.key)].get()) != 1 ||
            EVP_DigestVerify(mctx.get(), c.der.data(), c.der.size(), c.msg.data(), c.msg.size()) != 1)
          throw std::runtime_error("OpenSSL rejected");
        EVP_MD_CTX_reset(mctx.get());
      });
}

// EVP_PKEY_verify on contexts of its own, for use on one thread each.
std::function<void()> OpenSslDigestOwnContexts(const KeySet &set) {
  auto cycle = std::make_shared<Cycle>(set.cases.size());
  auto ctxs = std::make_shared<std::vector<PkeyCtxPtr>>();
  for (const PkeyPtr &key : set.keys) {
    ctxs->emplace_back(EVP_PKEY_CTX_new(key.get(), nullptr));
    Require(ctxs->back() && EVP_PKEY_verify_init(ctxs->back().get()) == 1, "verify init");
  }
  return [&set, cycle, ctxs] {
    const SignedCase &c = set.cases[cycle->Next()];
    if (EVP_PKEY_verify((*ctxs)[static_cast<size_t>(c.key)].get(), c.der.data(), c.der.size(), c.e.data(),
                        c.e.size()) != 1)
      throw std::runtime_error("OpenSSL rejected");
  };
}

// One slice on each of n threads started together; adds the operations of
// all and the wall time from the start signal to the last thread's end.
void ParallelSlice(const std::vector<std::function<void()>> &ops, double *nOps, double *seconds) {
  const size_t n = ops.size();
  std::atomic<double> total{0};
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      double done = 0, elapsed = 0;
      benchcmp::Slice(ops[t], &done, &elapsed);
      double cur = total.load();
      while (!total.compare_exchange_weak(cur, cur + done)) {
      }
    });
  while (ready.load() < n) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (std::thread &th : threads) th.join();
  *nOps += total.load();
  *seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// Our rate on N threads against N times our single-thread rate, both
// measured here (slices alternate between one thread and N threads); each
// thread walks the cases from its own place. OpenSSL's SM2 verification is
// measured the same way in the same slices, as the machine's own scaling.
void BM_Sm2VerifyThreads(benchmark::State &state) {
  const KeySet &set = Sm2Keys();
  const unsigned n = static_cast<unsigned>(state.range(0));
  std::vector<std::function<void()>> ours, theirs;
  for (unsigned t = 0; t < n; ++t) {
    ours.push_back(OursDigest(set));
    theirs.push_back(OpenSslDigestOwnContexts(set));
  }
  const std::function<void()> oursOne = OursDigest(set), theirsOne = OpenSslDigestOwnContexts(set);
  double o1 = 0, to1 = 0, on = 0, ton = 0, t1 = 0, tt1 = 0, tn = 0, ttn = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPairs / 4; ++i) {
      benchcmp::Slice(oursOne, &o1, &to1);
      ParallelSlice(ours, &on, &ton);
      benchcmp::Slice(theirsOne, &t1, &tt1);
      ParallelSlice(theirs, &tn, &ttn);
    }
  }
  const double single = o1 / to1, multi = on / ton;
  state.counters["threads"] = n;
  state.counters["one_thread_ops_s"] = single;
  state.counters["per_thread_ops_s"] = multi / n;
  state.counters["ratio"] = multi / (n * single);
  state.counters["openssl_ratio"] = (tn / ttn) / (n * (t1 / tt1));
}

void ThreadCounts(benchmark::internal::Benchmark *b) {
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t = 1; t <= n; ++t) b->Arg(t);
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
BENCHMARK(BM_Sm2VerifyDigestVsP256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm2VerifyDigestPortable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm2VerifyMessage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm2VerifyThreads)->Apply(ThreadCounts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaVerify2048)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
