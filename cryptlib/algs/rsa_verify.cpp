// RSA PKCS#1 v1.5 signature verification.
#include <cstring>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/pkcs1.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kDigestInfoMax = 100;
constexpr uint32_t kDigestMax = 64;

// Raw check: the block must end with the data, with zeros before them.
uint32_t CompareRaw(const uint8_t *pbData, uint32_t cbData, const uint8_t *pbBlock, uint32_t cbBlock) {
  if (cbData > cbBlock) return TESSEL_ERR_VERIFY;
  uint32_t cbFront = cbBlock - cbData;
  for (uint32_t i = 0; i < cbFront; ++i)
    if (pbBlock[i] != 0) return TESSEL_ERR_VERIFY;
  if (cbData != 0 && memcmp(pbBlock + cbFront, pbData, cbData) != 0) return TESSEL_ERR_VERIFY;
  return TESSEL_OK;
}

// The data against the expected digest: the data may be that digest
// itself; otherwise they are hashed with dwHashAlgId.
uint32_t CompareDigest(const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, const uint8_t *pbDigest,
                       uint32_t cbDigest) {
  if (cbData == cbDigest && (cbData == 0 || memcmp(pbData, pbDigest, cbData) == 0)) return TESSEL_OK;
  uint8_t computed[kDigestMax];
  uint32_t cbComputed = sizeof computed;
  uint32_t rc = Hash_Compute(pbData, cbData, dwHashAlgId, computed, &cbComputed);
  if (rc != TESSEL_OK) return rc;
  if (cbComputed != cbDigest) return TESSEL_ERR_SIGNATURE;
  return memcmp(computed, pbDigest, cbDigest) == 0 ? TESSEL_OK : TESSEL_ERR_VERIFY;
}

// SHA-1 and SHA-256 have two identifiers each.
uint32_t CanonicalHash(uint32_t dwHashAlgId) {
  if (dwHashAlgId == HASH_GB_SHA1) return HASH_SHA1;
  if (dwHashAlgId == HASH_GB_SHA256) return HASH_SHA256;
  return dwHashAlgId;
}

}  // namespace

uint32_t RSA_CheckSignatureBlock(const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                 const uint8_t *pbBlock, uint32_t cbBlock) {
  if ((pbData == nullptr && cbData != 0) || (pbBlock == nullptr && cbBlock != 0)) return TESSEL_ERR_PARAMETER;
  uint32_t dwHashAlgId = 0;
  if (dwSignAlgId != 0) {
    uint32_t rc = Alg_SignToHash(dwSignAlgId, &dwHashAlgId);
    if (rc != TESSEL_OK) return rc;
    // Plain RSA and the EC identifiers sign the data as they are.
    if (dwHashAlgId == 0) return CompareRaw(pbData, cbData, pbBlock, cbBlock);
  }

  uint8_t digestInfo[kDigestInfoMax];
  uint32_t cbDigestInfo = sizeof digestInfo;
  uint32_t dwBlockType = 0;
  uint32_t rc = PKCS1_DecodeEncryptionBlock(pbBlock, cbBlock, &dwBlockType, digestInfo, &cbDigestInfo);
  // Signatures are blocks of type 1; types 0 and 2 are not signature blocks.
  if (rc == TESSEL_OK && dwBlockType != 1) rc = TESSEL_ERR_DATA_FORMAT;
  if (rc != TESSEL_OK) {
    Log_Print(LOG_CRYPT, "PKCS1_DecodeEncryptionBlock error=0x%x\n", rc);
    return dwSignAlgId != 0 ? TESSEL_ERR_SIGNATURE : CompareRaw(pbData, cbData, pbBlock, cbBlock);
  }
  Log_Dump(LOG_CRYPT, "DigestInfo", digestInfo, cbDigestInfo);

  if (dwHashAlgId == HASH_MD5_SHA1) {
    // MD5 ‖ SHA-1 travels without DigestInfo.
    if (cbDigestInfo != 36) return TESSEL_ERR_SIGNATURE;
    return CompareDigest(pbData, cbData, dwHashAlgId, digestInfo, cbDigestInfo);
  }
  uint8_t digest[kDigestMax];
  uint32_t cbDigest = sizeof digest;
  uint32_t dwInfoHashAlgId = 0;
  rc = PKCS1_DecodeDigestInfo(digestInfo, cbDigestInfo, &dwInfoHashAlgId, digest, &cbDigest);
  if (rc != TESSEL_OK) {
    Log_Print(LOG_CRYPT, "PKCS1_DecodeDigestInfo error=0x%x\n", rc);
    return dwSignAlgId != 0 ? TESSEL_ERR_SIGNATURE : CompareRaw(pbData, cbData, pbBlock, cbBlock);
  }
  Log_Dump(LOG_CRYPT, "hash1", digest, cbDigest);
  // A signature algorithm that names a hash accepts only DigestInfos of
  // that hash; with algorithm 0 the DigestInfo's hash is the one used.
  if (dwSignAlgId != 0 && CanonicalHash(dwInfoHashAlgId) != CanonicalHash(dwHashAlgId)) {
    Log_Print(LOG_CRYPT, "DigestInfo hash=0x%x, signature algorithm hash=0x%x\n", dwInfoHashAlgId, dwHashAlgId);
    return TESSEL_ERR_SIGNATURE;
  }
  return CompareDigest(pbData, cbData, dwInfoHashAlgId, digest, cbDigest);
}

uint32_t RSA_VerifyPKCS1(const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId, const uint8_t *pbSignature,
                         uint32_t cbSignature, const uint8_t *pbModulus, uint32_t cbModulus) {
  if (cbModulus > RSA_MAX_MODULUS_BYTES) return TESSEL_ERR_ARGUMENT;
  uint8_t block[RSA_MAX_MODULUS_BYTES];
  uint32_t cbBlock = cbSignature;
  uint32_t rc = RSA_PublicOp(pbSignature, block, &cbBlock, pbModulus, cbModulus, nullptr, 0);
  if (rc != TESSEL_OK) return rc;
  Log_Dump(LOG_CRYPT, "TBsign", block, cbBlock);
  return RSA_CheckSignatureBlock(pbData, cbData, dwSignAlgId, block, cbBlock);
}
