// The per-thread set of remembered RSA moduli: verifications against more
// signers than it holds, in orders that hit, miss and replace entries, each
// give the answer of its own key.
#include <gtest/gtest.h>

#include <thread>

#include "cryptlib/algs/rsa_pkcs1.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

constexpr uint32_t kSignSha256 = 0x40;

struct Signer {
  PkeyPtr key;
  Bytes n, digest, sig;
};

class RsaModulusSet : public ::testing::Test {
 protected:
  // Eleven signers: more than the set holds, so that entries get replaced.
  static void SetUpTestSuite() {
    signers_ = new std::vector<Signer>();
    for (int i = 0; i < 11; ++i) {
      Signer s;
      s.key = GenerateRsa(1024);
      s.n = RsaModulus(s.key.get());
      s.digest.assign(32, static_cast<uint8_t>(0x30 + i));
      s.sig = RsaSign(s.key.get(), EVP_sha256(), s.digest);
      signers_->push_back(std::move(s));
    }
  }
  static void TearDownTestSuite() {
    delete signers_;
    signers_ = nullptr;
  }
  static uint32_t Verify(const Signer &key, const Signer &sig) {
    return RSA_VerifyPKCS1(sig.digest.data(), 32, kSignSha256, sig.sig.data(), static_cast<uint32_t>(sig.sig.size()),
                           key.n.data(), static_cast<uint32_t>(key.n.size()));
  }
  static inline std::vector<Signer> *signers_ = nullptr;
};

TEST_F(RsaModulusSet, EveryOrderGivesEachKeyItsOwnAnswer) {
  const std::vector<Signer> &s = *signers_;
  struct Order {
    const char *name;
    std::vector<size_t> keys;
  };
  const Order orders[] = {
      {"two alternating", {0, 1, 0, 1, 0, 1}},
      {"eight round robin, twice", {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}},
      {"eleven round robin, twice", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"one key between replacements", {3, 8, 3, 9, 3, 10, 3, 0, 3, 1, 3, 2, 3, 4, 3}},
      {"backwards", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 9}},
  };
  for (const Order &o : orders) {
    for (size_t i = 0; i < o.keys.size(); ++i) {
      const Signer &key = s[o.keys[i]];
      const Signer &other = s[o.keys[(i + 1) % o.keys.size()]];
      EXPECT_EQ(Verify(key, key), TESSEL_OK) << o.name << " step " << i;
      // Another signer's signature under this (remembered) modulus fails.
      if (&other != &key) {
        EXPECT_NE(Verify(key, other), TESSEL_OK) << o.name << " step " << i;
      }
    }
  }
}

// A modulus that differs from a remembered one in its last byte only is
// its own key, before and after the remembered one is used again.
TEST_F(RsaModulusSet, NearlyEqualModuliAreNotConfused) {
  const Signer &s = (*signers_)[0];
  ASSERT_EQ(Verify(s, s), TESSEL_OK);
  Signer changed;
  changed.n = s.n;
  changed.n.back() ^= 0x02;  // still odd
  EXPECT_NE(Verify(changed, s), TESSEL_OK);
  EXPECT_EQ(Verify(s, s), TESSEL_OK);
  EXPECT_NE(Verify(changed, s), TESSEL_OK);
}

// Each thread has its own set.
TEST_F(RsaModulusSet, ThreadsVerifyIndependently) {
  const std::vector<Signer> &s = *signers_;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < s.size(); ++i) {
          const Signer &k = s[(i * (t + 1)) % s.size()];
          if (Verify(k, k) != TESSEL_OK) ++failures[t];
        }
    });
  }
  for (std::thread &th : threads) th.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
