// Digests fetched from the library's OpenSSL context, and per-thread contexts.
#include "cryptlib/algs/ossl_util.h"

#include <array>
#include <mutex>

#include "cryptlib/algs/ossl_ctx.h"
#include "runtime/thread_object.h"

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

namespace {

struct ThreadBnCtx {
  BN_CTX *ctx = nullptr;
  ~ThreadBnCtx() { BN_CTX_free(ctx); }
};

}  // namespace

BN_CTX *Algs_ThreadBnCtx() {
  // Freed when the thread ends; made again after a failure.
  ThreadBnCtx *t = Thread_Object<ThreadBnCtx>();
  if (t == nullptr) return nullptr;
  if (t->ctx == nullptr) t->ctx = BN_CTX_new();
  return t->ctx;
}

const EVP_MD *Algs_Md(AlgsDigest which) { return Ossl().mds[static_cast<size_t>(which)]; }
