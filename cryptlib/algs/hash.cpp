// Software digests: MD5, SHA-1, SHA-256, SM3, MD5 ‖ SHA-1 and the SM2
// signer-identity value Z, computed straight from the caller's buffer: SM3
// by our own code, the others by OpenSSL.
#include "cryptlib/algs/hash.h"

#include <array>
#include <cstring>

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/sm2_curve.h"
#include "primitives/sm3.h"
#include "runtime/mem.h"
#include "runtime/thread_object.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr std::array<uint8_t, kSm2ZPrefixLen> kZPrefix = Sm2ZPrefix();
constexpr uint32_t kSm2PublicKeyLen = 2 * kSm2Bytes;

// Digest length of each identifier; 0 for an identifier we do not know.
uint32_t DigestLength(uint32_t dwHashAlgId) {
  switch (dwHashAlgId) {
    case HASH_MD5: return 16;
    case HASH_SHA1:
    case HASH_GB_SHA1: return 20;
    case HASH_SHA256:
    case HASH_GB_SHA256:
    case HASH_SM3:
    case HASH_SM2_Z: return 32;
    case HASH_MD5_SHA1: return 36;
    default: return 0;
  }
}

// This thread's OpenSSL digest contexts, one per digest, each with the
// digest fetched for it, kept between calls.
struct ThreadDigest {
  EVP_MD_CTX *ctx = nullptr;
  const EVP_MD *md = nullptr;
};
struct ThreadDigests {
  std::array<ThreadDigest, 3> d{};
  ~ThreadDigests() {
    for (ThreadDigest &t : d) EVP_MD_CTX_free(t.ctx);
  }
};

// The first digest of a thread sets its context up. Failures there
// (OpenSSL short of memory) queue errors, which the scope drops.
[[gnu::noinline, gnu::cold]] bool FirstDigest(ThreadDigest *t, AlgsDigest which, const uint8_t *pb, size_t cb, uint8_t *pbOut) {
  OsslErrorScope errors;
  const EVP_MD *md = Algs_Md(which);
  if (md == nullptr) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || (cb != 0 && EVP_DigestUpdate(ctx, pb, cb) != 1) ||
      EVP_DigestFinal_ex(ctx, pbOut, &len) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  t->ctx = ctx;
  t->md = md;
  return true;
}

// One OpenSSL digest, written to pbOut. Afterwards the context is only
// initialised again, as a careful caller of OpenSSL does, and the error
// queue is left alone: setting and popping a mark would cost a third of a
// 64-byte digest, and a set-up context fails only when memory runs out.
bool OsslDigest(AlgsDigest which, const uint8_t *pb, size_t cb, uint8_t *pbOut) {
  ThreadDigests *digests = Thread_Object<ThreadDigests>();
  if (digests == nullptr) return false;
  ThreadDigest &t = digests->d[static_cast<size_t>(which)];
  if (t.ctx == nullptr) return FirstDigest(&t, which, pb, cb, pbOut);
  unsigned int len = 0;
  if (EVP_DigestInit_ex(t.ctx, t.md, nullptr) == 1 && (cb == 0 || EVP_DigestUpdate(t.ctx, pb, cb) == 1) &&
      EVP_DigestFinal_ex(t.ctx, pbOut, &len) == 1)
    return true;
  // The next call starts afresh.
  EVP_MD_CTX_free(t.ctx);
  t.ctx = nullptr;
  return false;
}

// The SM3 state after the identity prefix's whole blocks, computed once.
const Sm3Ctx &ZPrefixState() {
  static const Sm3Ctx state = [] {
    Sm3Ctx c;
    Sm3_Init(&c);
    Sm3_Update(&c, kZPrefix.data(), kZPrefix.size());
    return c;
  }();
  return state;
}

// Z = SM3(prefix ‖ X ‖ Y) for a 64-byte key.
void SignerIdentity(const uint8_t *pbKey, size_t cbKey, uint8_t *pbOut) {
  Sm3Ctx c = ZPrefixState();
  Sm3_Update(&c, pbKey, cbKey);
  Sm3_Final(&c, pbOut);
}

bool Compute(const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbOut) {
  switch (dwHashAlgId) {
    case HASH_MD5: return OsslDigest(AlgsDigest::kMd5, pbData, cbData, pbOut);
    case HASH_SHA1:
    case HASH_GB_SHA1: return OsslDigest(AlgsDigest::kSha1, pbData, cbData, pbOut);
    case HASH_SHA256:
    case HASH_GB_SHA256: return OsslDigest(AlgsDigest::kSha256, pbData, cbData, pbOut);
    case HASH_SM3: Sm3_Digest(pbData, cbData, pbOut); return true;
    case HASH_MD5_SHA1:
      return OsslDigest(AlgsDigest::kMd5, pbData, cbData, pbOut) &&
             OsslDigest(AlgsDigest::kSha1, pbData, cbData, pbOut + 16);
    case HASH_SM2_Z: SignerIdentity(pbData, cbData, pbOut); return true;
    default: return false;
  }
}

}  // namespace

uint32_t Hash_Compute(const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbOut,
                      uint32_t *pcbOut) {
  uint32_t cbDigest = DigestLength(dwHashAlgId);
  if (cbDigest == 0) return TESSEL_ERR_ALG_ID;
  if (pbData == nullptr && cbData != 0) return TESSEL_ERR_PARAMETER;
  if (dwHashAlgId == HASH_SM2_Z && cbData != kSm2PublicKeyLen) return TESSEL_ERR_PARAMETER;
  // A size query or a short buffer is answered before any hashing.
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbDigest);
  if (!check.bWrite) return check.dwResult;
  // Each digest writes exactly cbDigest bytes.
  return Compute(pbData, cbData, dwHashAlgId, pbOut) ? TESSEL_OK : TESSEL_ERR_CSP_INTERNAL;
}
