// The library's OpenSSL context and its fetched digests.
#include "cryptlib/algs/ossl_util.h"

#include <openssl/provider.h>

#include <array>
#include <mutex>

namespace {

struct AlgsOssl {
  OSSL_LIB_CTX *libctx = nullptr;
  std::array<EVP_MD *, 4> mds{};
};

// Built once and kept until the process ends; only read afterwards, so
// every thread may use it without a lock.
const AlgsOssl &Ossl() {
  static const AlgsOssl state = [] {
    AlgsOssl s;
    OsslErrorScope errors;
    s.libctx = OSSL_LIB_CTX_new();
    if (s.libctx == nullptr) return s;
    if (OSSL_PROVIDER_load(s.libctx, "default") == nullptr) {
      OSSL_LIB_CTX_free(s.libctx);
      s.libctx = nullptr;
      return s;
    }
    static const char *const kNames[] = {"MD5", "SHA1", "SHA256", "SM3"};
    for (size_t i = 0; i < s.mds.size(); ++i) s.mds[i] = EVP_MD_fetch(s.libctx, kNames[i], nullptr);
    return s;
  }();
  return state;
}

}  // namespace

BN_CTX *Algs_ThreadBnCtx() {
  struct ThreadCtx {
    BN_CTX *ctx = BN_CTX_new();
    ~ThreadCtx() { BN_CTX_free(ctx); }
  };
  thread_local ThreadCtx t;
  return t.ctx;
}

OSSL_LIB_CTX *Algs_LibCtx() { return Ossl().libctx; }

const EVP_MD *Algs_Md(AlgsDigest which) { return Ossl().mds[static_cast<size_t>(which)]; }
