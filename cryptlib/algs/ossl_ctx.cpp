// The library's own OpenSSL library context.
#include "cryptlib/algs/ossl_ctx.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace {

struct LibCtx {
  OSSL_LIB_CTX *ctx = nullptr;

  LibCtx() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    // The providers stay loaded for the life of the context.
    (void)OSSL_PROVIDER_load(ctx, "default");
    (void)OSSL_PROVIDER_load(ctx, "legacy");
  }
};

}  // namespace

OSSL_LIB_CTX *Tessel_LibCtx() {
  // A function-local static: its construction runs once, and concurrent
  // first callers wait for it. LibCtx has no destructor, so nothing frees
  // the context at exit: a host that tears OpenSSL down before our static
  // destructors would run cannot make us free into a dead library.
  static const LibCtx libctx;
  return libctx.ctx;
}
