// The first use of the software ciphers from many threads at once: the
// library context and the fetched ciphers are set up once, and every thread
// gets OpenSSL's results. Its own program, so that the first use really is
// the concurrent one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cipher_test_util.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "tessel/tessel_errors.h"

using namespace ciphertest;

namespace {

struct Alg {
  uint32_t id;
  const char *evp;
  uint32_t cbKey;
  bool cbc;
};
const Alg kAlgs[] = {{ALG_RC4, "RC4", 16, false},
                     {ALG_SM4_CBC, "SM4-CBC", 16, true},
                     {ALG_DES3_CBC, "DES-EDE3-CBC", 24, true},
                     {ALG_SM4_ECB, "SM4-ECB", 16, false}};

TEST(SoftCipherThreads, FirstUseFromManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 200;
  const Bytes key(24, 0x3C), data(77, 0xC3);
  std::atomic<bool> go{false};
  std::vector<std::vector<Bytes>> results(kThreads, std::vector<Bytes>(std::size(kAlgs)));
  std::vector<uint32_t> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < std::size(kAlgs); ++i) {
          Bytes out(data.size() + 16);
          uint32_t cb = static_cast<uint32_t>(out.size());
          if (soft_Encrypt(data.data(), static_cast<uint32_t>(data.size()), kAlgs[i].id, out.data(), &cb,
                           key.data(), kAlgs[i].cbKey) != TESSEL_OK) {
            ++failures[t];
            continue;
          }
          out.resize(cb);
          if (r == 0) results[t][i] = out;
          else if (out != results[t][i]) ++failures[t];
        }
      }
    });
  }
  go = true;
  for (auto &th : threads) th.join();

  OpenSslOracle oracle;
  for (size_t i = 0; i < std::size(kAlgs); ++i) {
    Bytes expected;
    const Bytes k(key.begin(), key.begin() + kAlgs[i].cbKey);
    ASSERT_TRUE(oracle.Crypt(kAlgs[i].evp, k, Bytes(kAlgs[i].cbc ? 16 : 0, 0), data, true, true, &expected));
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(failures[t], 0u) << "thread " << t;
      EXPECT_EQ(ToHex(results[t][i]), ToHex(expected)) << kAlgs[i].evp << " thread " << t;
    }
  }
}

}  // namespace
