// Digests fetched from the library's OpenSSL context, and per-thread contexts.
#include "cryptlib/algs/ossl_util.h"

#include "cryptlib/algs/ossl_ctx.h"

#include <array>
#include <mutex>

namespace {

struct AlgsOssl {
  std::array<EVP_MD *, 4> mds{};
};

// Fetched once from the library's own context and kept until the process
// ends; only read afterwards, so every thread may use them without a lock.
const AlgsOssl &Ossl() {
  static const AlgsOssl state = [] {
    AlgsOssl s;
    OsslErrorScope errors;
    OSSL_LIB_CTX *libctx = Tessel_LibCtx();
    if (libctx == nullptr) return s;
    static const char *const kNames[] = {"MD5", "SHA1", "SHA256", "SM3"};
    for (size_t i = 0; i < s.mds.size(); ++i) s.mds[i] = EVP_MD_fetch(libctx, kNames[i], nullptr);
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

const EVP_MD *Algs_Md(AlgsDigest which) { return Ossl().mds[static_cast<size_t>(which)]; }
