// OpenSSL plumbing of the algorithm layer: the owning handles (from
// common/ossl_ptr.h), the library's own OpenSSL library context, the
// digests fetched from it once, and a guard that keeps OpenSSL's per-thread
// error queue as the caller left it.
#ifndef TESSEL_CRYPTLIB_ALGS_OSSL_UTIL_H
#define TESSEL_CRYPTLIB_ALGS_OSSL_UTIL_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/ossl_ptr.h"

// Algs_ThreadBnCtx returns this thread's BN_CTX, created on first use and
// freed when the thread ends, so that repeated operations reuse its
// temporaries instead of allocating them. Null when memory is short.
BN_CTX *Algs_ThreadBnCtx();

// One frame of the thread's BN_CTX: BN_CTX_get values live until it ends.
// Frames nest.
class BnFrame {
 public:
  BnFrame() : ctx_(Algs_ThreadBnCtx()) {
    if (ctx_ != nullptr) BN_CTX_start(ctx_);
  }
  ~BnFrame() {
    if (ctx_ != nullptr) BN_CTX_end(ctx_);
  }
  BnFrame(const BnFrame &) = delete;
  BnFrame &operator=(const BnFrame &) = delete;
  BN_CTX *get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  // Get returns a fresh value of the frame, or null when memory is short.
  BIGNUM *Get() const { return ctx_ != nullptr ? BN_CTX_get(ctx_) : nullptr; }

 private:
  BN_CTX *ctx_;
};

// Errors OpenSSL queues while the guard lives are dropped when it ends, so
// a failed operation of ours leaves nothing for the host application to find.
class OsslErrorScope {
 public:
  OsslErrorScope() { ERR_set_mark(); }
  ~OsslErrorScope() { ERR_pop_to_mark(); }
  OsslErrorScope(const OsslErrorScope &) = delete;
  OsslErrorScope &operator=(const OsslErrorScope &) = delete;
};

enum class AlgsDigest { kMd5, kSha1, kSha256, kSm3 };

// Algs_Md returns a digest fetched once from the library context, or null.
const EVP_MD *Algs_Md(AlgsDigest which);

#endif
