// Software digests: MD5, SHA-1, SHA-256, SM3, MD5 ‖ SHA-1 and the SM2
// signer-identity value Z, computed by OpenSSL straight from the caller's
// buffer.
#include "cryptlib/algs/hash.h"

#include <cstring>

#include "cryptlib/algs/ossl_util.h"
#include "cryptlib/algs/sm2_curve.h"
#include "runtime/mem.h"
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

// One digest of up to two pieces, written to pbOut.
bool Digest(AlgsDigest which, const uint8_t *pb1, size_t cb1, const uint8_t *pb2, size_t cb2, uint8_t *pbOut) {
  const EVP_MD *md = Algs_Md(which);
  if (md == nullptr) return false;
  OsslErrorScope errors;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  return ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
         (cb1 == 0 || EVP_DigestUpdate(ctx.get(), pb1, cb1) == 1) &&
         (cb2 == 0 || EVP_DigestUpdate(ctx.get(), pb2, cb2) == 1) &&
         EVP_DigestFinal_ex(ctx.get(), pbOut, &len) == 1;
}

bool Compute(const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbOut) {
  switch (dwHashAlgId) {
    case HASH_MD5: return Digest(AlgsDigest::kMd5, pbData, cbData, nullptr, 0, pbOut);
    case HASH_SHA1:
    case HASH_GB_SHA1: return Digest(AlgsDigest::kSha1, pbData, cbData, nullptr, 0, pbOut);
    case HASH_SHA256:
    case HASH_GB_SHA256: return Digest(AlgsDigest::kSha256, pbData, cbData, nullptr, 0, pbOut);
    case HASH_SM3: return Digest(AlgsDigest::kSm3, pbData, cbData, nullptr, 0, pbOut);
    case HASH_MD5_SHA1:
      return Digest(AlgsDigest::kMd5, pbData, cbData, nullptr, 0, pbOut) &&
             Digest(AlgsDigest::kSha1, pbData, cbData, nullptr, 0, pbOut + 16);
    case HASH_SM2_Z: return Digest(AlgsDigest::kSm3, kZPrefix.data(), kZPrefix.size(), pbData, cbData, pbOut);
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
  uint8_t digest[36];
  if (!Compute(pbData, cbData, dwHashAlgId, digest)) return TESSEL_ERR_CSP_INTERNAL;
  memcpy(pbOut, digest, cbDigest);
  return TESSEL_OK;
}
