// A long comparison of SM2_VerifySign with OpenSSL's SM2 verification, run
// by hand (not a CTest): random keys and digests signed by OpenSSL, each
// signature checked as it is and with one bit changed in r, s, e or the key.
//   sm2_verify_soak [cases] [threads] [--portable]  >/dev/null
// (a changed key is reported on standard output). Prints the counts to
// standard error and exits 1 on any disagreement.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cryptlib/algs/sm2.h"
#include "primitives/cpu_features.h"
#include "tests/algs/sm2_oracle.h"

namespace {

using sm2oracle::Bytes;

// Worker threads put the same key, digest and signature to SM2_VerifySign and to OpenSSL and count
// how often the two verdicts match. main reads the arguments, calls SM2_Init and gives each Worker
// a share of the cases. Worker gets r ‖ s from SignDigest, flips one bit for four of the five
// kinds and compares. All workers add to one Counts, hence the atomics; main reads the totals only
// after joining them.
struct Counts {
  std::atomic<long> cases{0}, agreed{0}, valid{0}, disagreed{0};
  std::atomic<long> byKind[5] = {};
};

const char *const kKinds[5] = {"unchanged", "r bit", "s bit", "e bit", "key bit"};

// Signs the 32 bytes at e as the finished digest, with no further hashing, and returns r ‖ s in 64
// bytes. An empty result means that OpenSSL failed.
Bytes SignDigest(EVP_PKEY *key, const Bytes &e) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), 32) != 1) return {};
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), 32) != 1) return {};
  // The first call gave only an upper bound: DER integers vary in length, so the buffer is cut to
  // what was written.
  der.resize(len);
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
  const uint8_t *p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return {};
  Bytes rs = sm2oracle::ToBytes32(ECDSA_SIG_get0_r(sig.get()));
  Bytes s = sm2oracle::ToBytes32(ECDSA_SIG_get0_s(sig.get()));
  rs.insert(rs.end(), s.begin(), s.end());
  return rs;
}

void Worker(long cases, Counts *counts, std::mutex *report) {
  constexpr int kKeys = 8;
  std::vector<PkeyPtr> keys;
  std::vector<Bytes> xys;
  for (int k = 0; k < kKeys; ++k) {
    keys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint8_t point[65];
    size_t len = 0;
    if (!keys.back() || EVP_PKEY_get_octet_string_param(keys.back().get(), "pub", point, sizeof point, &len) != 1) {
      fputs("key generation failed\n", stderr);
      exit(2);
    }
    // The point is a form byte followed by X and Y (1 + 32 + 32 = 65); the form byte is dropped.
    xys.emplace_back(point + 1, point + 65);
  }
  for (long done = 0; done < cases;) {
    // A group of five cases shares one key and signature: done 0 to 4 uses key 0, 5 to 9 key 1,
    // and 40 comes back to key 0.
    const size_t k = static_cast<size_t>(done / 5) % kKeys;
    Bytes e(32);
    RAND_bytes(e.data(), 32);
    const Bytes rs = SignDigest(keys[k].get(), e);
    // done has not moved, so a failed signing counts as no case and is tried again with a new
    // digest.
    if (rs.empty()) continue;
    for (int kind = 0; kind < 5 && done < cases; ++kind, ++done) {
      Bytes xy = xys[k], ev = e, sig = rs;
      uint8_t pick[2];
      RAND_bytes(pick, 2);
      // A random byte picks the bit: 13 % 8 = 5 gives the mask 0x20.
      const uint8_t bit = static_cast<uint8_t>(1u << (pick[1] % 8));
      switch (kind) {
        case 1: sig[pick[0] % 32] ^= bit; break;
        case 2: sig[32 + pick[0] % 32] ^= bit; break;
        case 3: ev[pick[0] % 32] ^= bit; break;
        case 4: xy[pick[0] % 64] ^= bit; break;
        default: break;
      }
      Sm2PublicKey pub{};
      pub.BitLen = 256;
      memcpy(pub.X, xy.data(), 32);
      memcpy(pub.Y, xy.data() + 32, 32);
      const bool ours = SM2_VerifySign(&pub, ev.data(), 32, sig.data()) == 0;
      // A changed key exists only as coordinates, so OpenSSL has to build it from xy; the other
      // kinds reuse the generated key object.
      const bool theirs = kind == 4 ? sm2oracle::Verify(xy.data(), ev.data(), 32, sig.data())
                                    : sm2oracle::Verify(keys[k].get(), ev.data(), 32, sig.data());
      ++counts->cases;
      ++counts->byKind[kind];
      counts->valid += theirs;
      if (ours == theirs) {
        ++counts->agreed;
      } else {
        ++counts->disagreed;
        // Held until the line is printed, so that reports of different threads do not mix.
        std::lock_guard<std::mutex> lock(*report);
        std::string hex;
        char b[3];
        for (uint8_t c : xy) snprintf(b, sizeof b, "%02x", c), hex += b;
        hex += " ";
        for (uint8_t c : ev) snprintf(b, sizeof b, "%02x", c), hex += b;
        hex += " ";
        for (uint8_t c : sig) snprintf(b, sizeof b, "%02x", c), hex += b;
        fprintf(stderr, "DISAGREE (%s): ours %d, OpenSSL %d: %s\n", kKinds[kind], ours, theirs, hex.c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  long cases = 1000000;
  unsigned threads = std::thread::hardware_concurrency();
  bool portable = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--portable") == 0)
      portable = true;
    else if (positional++ == 0)
      cases = atol(argv[i]);
    else
      threads = static_cast<unsigned>(atoi(argv[i]));
  }
  // hardware_concurrency may return 0, and the division below needs at least one thread.
  if (threads == 0) threads = 1;
  if (portable) Cpu_Restrict(Cpu_None());
  if (SM2_Init() != 0) return 2;
  Counts counts;
  std::mutex report;
  std::vector<std::thread> pool;
  // The remainder goes to the first threads: 10 cases on 4 threads become 3, 3, 2 and 2.
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back(Worker, cases / threads + (t < cases % threads ? 1 : 0), &counts, &report);
  for (std::thread &th : pool) th.join();
  fprintf(stderr, "%s field code, %u threads: %ld cases, %ld valid, %ld agreed, %ld disagreed\n",
          portable ? "portable" : "fastest", threads, counts.cases.load(), counts.valid.load(), counts.agreed.load(),
          counts.disagreed.load());
  for (int k = 0; k < 5; ++k) fprintf(stderr, "  %-9s %ld\n", kKinds[k], counts.byKind[k].load());
  return counts.disagreed.load() == 0 ? 0 : 1;
}
