// PINs, certificates, public keys, digests, signatures and public-key
// encryption of the SKF token backend. Private-key work runs on the token;
// verification, digests and the RSA public operation run in software.
#include <cstdio>
#include <cstring>
#include <memory>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/pkcs1.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "cryptlib/algs/sm2.h"
#include "cryptlib/algs/sm2_formats.h"
#include "cryptlib/crypt_gbukey/gbukey.h"
#include "cryptlib/x509/x509.h"
#include "platform/platform.h"
#include "primitives/sm3.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Exposes a token through flat functions that take an opaque handle, cast it to an SkfDevice, look
// up library entry points with GBUKEY_FN and translate their results with MapSkfError. The shared
// state is in the device: a certificate cache guarded by dwCertMask and one cached public-key blob
// for each of the exchange and signing keys. Reads fill these caches; writing a certificate,
// generating a key or importing one refreshes or clears them. GBUKEY_Sign builds the digest and
// hands it to GBUKEY_SignHash, while GBUKEY_VerifySign rebuilds the same digest from the key it
// verifies with. GBUKEY_Login comes before operations the token guards with the user PIN.
constexpr uint32_t kNullRecord = 35;
constexpr uint32_t kBadArgument = 88;
constexpr uint32_t kKeySpecNotAllowed = 43;
constexpr uint32_t kNotVerified = 39;
constexpr uint32_t kRawSignatureLength = 40;
// Size of the digest buffers, and also the most that GBUKEY_Sign accepts when the data is to be
// signed without hashing.
constexpr uint32_t kDigestBuffer = 128;
// GBUKEY_ReadPublicKey reads the CA certificate into a buffer of this size, so a longer
// certificate makes that call fail.
constexpr uint32_t kCaCertBuffer = 2000;
constexpr uint32_t kMaxPlainText = 0x100000;  // bounds the blob arithmetic of a public encryption

constexpr uint32_t kSignSha1Rsa = 6;
constexpr uint32_t kSignSm2Sm3 = 0x17;
// Uses the same SM3 digest as kSignSm2Sm3; the difference is the signature's form, fixed-length
// here and DER-encoded there.
constexpr uint32_t kSignSm2Raw = 0x19;

// Key specs occupy the low 16 bits of dwKeySpec; the upper 16 may carry an algorithm. For example,
// 0x00010040 splits into algorithm 1 and spec 0x40.
constexpr uint32_t kKeySpecExchange = 1;
constexpr uint32_t kKeySpecSignature = 2;
// The key is not on the token: the caller passes it in pbPubKey.
constexpr uint32_t kKeySpecGiven = 0x40;

// Mem_Free takes the address of a pointer, so the deleter hands it the address of its own
// parameter copy.
struct BlockFree {
  void operator()(void *p) const { Mem_Free(&p); }
};
using Block = std::unique_ptr<uint8_t, BlockFree>;

// Failure shows as an empty Block, not as an error code; callers test it and return
// TESSEL_ERR_MEMORY themselves.
Block Alloc(size_t cb) {
  uint8_t *p = nullptr;
  if (Mem_Alloc(&p, cb) != 0) return Block();
  return Block(p);
}

SkfDevice *Dev(CRYPT_HANDLE h) { return static_cast<SkfDevice *>(h); }

// The result of a call that presents a PIN.
uint32_t PinResult(ULONG rv, ULONG retries) {
  // Success is decided by rv alone; the retry count matters only after a failure.
  if (rv == SAR_OK) return 0;
  // The count travels inside the error code: three tries left gives TESSEL_ERR_WRONG_PIN + 3.
  // Counts above 15 are not reported this way, which includes the 0xFFFFFFFF that callers preset,
  // so a failure that left the count untouched reaches MapSkfError.
  if (retries >= 1 && retries <= 15) return TESSEL_ERR_WRONG_PIN + retries;
  if (retries == 0) return TESSEL_ERR_PIN_LOCKED;
  return MapSkfError(rv);
}

// The name of the file that holds the CA certificate when the token has no
// place of its own for it.
void CaCertFileName(const SkfDevice *pDevice, char *pszName, size_t cbName) {
  // Container "ABC" gives "ABCCert0". Callers size the buffer as SKF_NAME_FIELD + 8, which leaves
  // room for the five added characters and the terminator. Reader and writer must both take the
  // name from here, or a stored certificate would not be found again.
  snprintf(pszName, cbName, "%sCert%d", pDevice->szContainer, 0);
}

// Keeps the mask bit and the stored length in step, since GBUKEY_ReadCert needs both before it
// uses an entry. Slot 2, for example, is bit 0x4 of dwCertMask.
void CacheCert(SkfDevice *pDevice, uint32_t dwCertNum, const uint8_t *pbCert, uint32_t cbCert) {
  SkfCertEntry &e = pDevice->CertCache[dwCertNum];
  // A certificate that does not fit drops the entry instead of leaving it alone; otherwise, after
  // a long certificate was written, reads would still return the previous one.
  if (cbCert == 0 || cbCert >= SKF_CERT_CACHE_MAX) {
    pDevice->dwCertMask &= ~(1u << dwCertNum);
    e.cbCert = 0;
    return;
  }
  memcpy(e.bCert, pbCert, cbCert);
  e.cbCert = cbCert;
  pDevice->dwCertMask |= 1u << dwCertNum;
}

// The file holds a four-byte big-endian length followed by the certificate. It is read in two
// steps, prefix first, so a size query never touches the body.
uint32_t ReadCaCertFile(SkfDevice *pDevice, uint8_t *pbCert, uint32_t *pcbCert) {
  auto readFile = GBUKEY_FN(pDevice, SKF_ReadFile);
  if (readFile == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  char name[SKF_NAME_FIELD + 8];
  CaCertFileName(pDevice, name, sizeof name);
  uint8_t prefix[4] = {0};
  ULONG len = sizeof prefix;
  ULONG rv = readFile(pDevice->hApplication, name, 0, sizeof prefix, prefix, &len);
  if (rv != SAR_OK) return MapSkfError(rv);
  // Fewer than four bytes means the file cannot even hold its length, so it is reported as
  // damaged, not as absent.
  if (len != sizeof prefix) return TESSEL_ERR_CERT_DAMAGED;
  // Bytes 00 00 04 B0 give 1200. The casts to uint32_t come before the shifts so that a high first
  // byte does not shift into the sign bit of an int.
  uint32_t n = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
               static_cast<uint32_t>(prefix[2]) << 8 | prefix[3];
  // A zero length marks a file that exists but holds no certificate.
  if (n == 0) return TESSEL_ERR_CERT_NOT_FOUND;
  BufferCheck w = CheckBufferLength(pbCert, pcbCert, n);
  if (!w.bWrite) return w.dwResult;
  // len goes in as the capacity and comes back as the count actually read, which is what the
  // caller receives.
  len = n;
  rv = readFile(pDevice->hApplication, name, 4, n, pbCert, &len);
  if (rv != SAR_OK) return MapSkfError(rv);
  *pcbCert = len;
  return 0;
}

// Counterpart of ReadCaCertFile, used when the library has no SKF_ImportCACertificate. Prefix and
// certificate are joined in one block so that a single write stores both.
uint32_t WriteCaCertFile(SkfDevice *pDevice, const uint8_t *pbCert, uint32_t cbCert) {
  auto del = GBUKEY_FN(pDevice, SKF_DeleteFile);
  auto create = GBUKEY_FN(pDevice, SKF_CreateFile);
  auto write = GBUKEY_FN(pDevice, SKF_WriteFile);
  if (create == nullptr || write == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  char name[SKF_NAME_FIELD + 8];
  CaCertFileName(pDevice, name, sizeof name);
  Block content = Alloc(cbCert + 4);
  if (!content) return TESSEL_ERR_MEMORY;
  uint8_t *p = content.get();
  // Big-endian, as ReadCaCertFile expects: 1200 is stored as 00 00 04 B0.
  p[0] = static_cast<uint8_t>(cbCert >> 24);
  p[1] = static_cast<uint8_t>(cbCert >> 16);
  p[2] = static_cast<uint8_t>(cbCert >> 8);
  p[3] = static_cast<uint8_t>(cbCert);
  memcpy(p + 4, pbCert, cbCert);
  // The old file goes first because the new one is created under the same name with its own size.
  // The result is ignored, since on a first write there is nothing to delete.
  if (del != nullptr) del(pDevice->hApplication, name);
  // Anyone may read the file, so the CA certificate is available without a PIN; writing takes the
  // user or administrator role.
  ULONG rv = create(pDevice->hApplication, name, cbCert + 8, SECURE_ANYONE_ACCOUNT,
                    SECURE_USER_ACCOUNT | SECURE_ADM_ACCOUNT);
  if (rv == SAR_OK) rv = write(pDevice->hApplication, name, 0, p, cbCert + 4);
  return MapSkfError(rv);
}

// The public-key algorithm of an encryption or verification: the upper
// 16 bits of the key kind when set, else what the key says.
bool IsRsa(const SkfDevice *pDevice, uint32_t dwKeySpec, uint32_t cbKey) {
  uint32_t alg = dwKeySpec >> 16;
  // An algorithm in the upper half overrides both the key length and the device's own setting.
  if (alg != 0) return alg == SKF_PK_RSA;
  // A key supplied by the caller says nothing about the token, so its length decides: 128 or 256
  // bytes count as RSA, and any other length sends GBUKEY_PublicEncrypt down the SM2 path.
  if ((dwKeySpec & 0xFFFF) == kKeySpecGiven) return cbKey == 128 || cbKey == 256;
  return pDevice->dwPkAlgId == SKF_PK_RSA;
}

// e = SM3(Z ‖ data) for the identity value Z, hashed in place.
uint32_t DigestWithIdentity(const uint8_t *pbZ, uint32_t cbZ, const uint8_t *pbData, uint32_t cbData, uint8_t *pbE,
                            uint32_t *pcbE) {
  // A null pointer is accepted only with length zero; the result is then SM3 of Z alone.
  if (pbData == nullptr && cbData != 0) return TESSEL_ERR_PARAMETER;
  // Keeps the combined length within 32 bits. With a 32-byte Z the longest accepted data is
  // 0xFFFFFFDF bytes.
  if (cbData > 0xFFFFFFFFu - cbZ) return TESSEL_ERR_INPUT_LENGTH;
  // Size queries and short buffers are answered before any hashing is done.
  BufferCheck check = CheckBufferLength(pbE, pcbE, SM3_DIGEST_BYTES);
  if (!check.bWrite) return check.dwResult;
  Sm3Ctx ctx;
  Sm3_Init(&ctx);
  Sm3_Update(&ctx, pbZ, cbZ);
  Sm3_Update(&ctx, pbData, cbData);
  Sm3_Final(&ctx, pbE);
  return TESSEL_OK;
}

// Spec 0 has the library return both halves of a new pair to the caller; otherwise the pair is
// made in the container and only the public half comes out. GBUKEY_GenKeyPair lets through only
// specs 0 and 2.
uint32_t GenEccPair(SkfDevice *pDevice, uint32_t dwKeySpec, uint8_t *pbPubKey, uint32_t *pcbPubKey, uint8_t *pbPriKey,
                    uint32_t *pcbPriKey) {
  // Zero means that no private key will be returned, and it also switches off the checks on the
  // private-key arguments below.
  uint32_t cbPri = dwKeySpec == 0 ? 32 : 0;
  // A size query must not make a key: generating replaces the signing key.
  if (pbPubKey == nullptr || pcbPubKey == nullptr || (cbPri != 0 && (pbPriKey == nullptr || pcbPriKey == nullptr))) {
    if (pcbPubKey != nullptr) *pcbPubKey = SM2_PUBLIC_KEY_BYTES;
    if (pcbPriKey != nullptr) *pcbPriKey = cbPri;
    return 0;
  }
  // Both lengths are reported at once, so the caller can correct both buffers before a single
  // retry. This too must precede generation: a key made for a buffer that cannot take it would
  // already have replaced the old one.
  if (*pcbPubKey < SM2_PUBLIC_KEY_BYTES || (cbPri != 0 && *pcbPriKey < cbPri)) {
    *pcbPubKey = SM2_PUBLIC_KEY_BYTES;
    if (pcbPriKey != nullptr) *pcbPriKey = cbPri;
    return TESSEL_ERR_BUFFER_TOO_SMALL;
  }
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  memset(&pub, 0, sizeof pub);
  memset(&pri, 0, sizeof pri);
  ULONG rv;
  if (dwKeySpec == 0) {
    // Returning a private key is an extended function, offered only when the device record carries
    // extension flags.
    if (pDevice->dwExtFlags == 0) return TESSEL_ERR_NOT_IMPLEMENTED;
    auto gen = GBUKEY_FN(pDevice, SKF_GenECCKeyPairEx);
    if (gen == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
    rv = gen(pDevice->hContainer, SGD_SM2_1, &pub, &pri);
  } else {
    auto gen = GBUKEY_FN(pDevice, SKF_GenECCKeyPair);
    if (gen == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
    rv = gen(pDevice->hContainer, SGD_SM2_1, &pub);
  }
  uint32_t rc = MapSkfError(rv);
  if (rc == 0) rc = PubKeyBlob_ToBytes(reinterpret_cast<uint8_t *>(&pub), sizeof pub, pbPubKey, pcbPubKey);
  // The blob field is wider than the 256-bit key and holds it right-aligned, so the key is the
  // last 32 bytes.
  if (rc == 0 && cbPri != 0) memcpy(pbPriKey, pri.PrivateKey + sizeof pri.PrivateKey - 32, 32);
  if (rc == 0 && pcbPriKey != nullptr) *pcbPriKey = cbPri;
  // Runs whether or not generation succeeded, so the private key does not stay behind on the
  // stack.
  Mem_Cleanse(&pri, sizeof pri);
  // The cached blob belongs to the replaced key. All zero means empty, so the next
  // GBUKEY_ReadPublicKey exports the new one.
  if (rc == 0 && dwKeySpec == kKeySpecSignature) memset(pDevice->SignPubKey, 0, sizeof pDevice->SignPubKey);
  return rc;
}

}  // namespace

uint32_t CRYPT_CALL GBUKEY_Login(CRYPT_HANDLE hDevice, const char *pszPin) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  if (pszPin == nullptr) return TESSEL_ERR_PARAMETER;
  auto verify = GBUKEY_FN(pDevice, SKF_VerifyPIN);
  if (verify == nullptr) return TESSEL_ERR_INVALID_HANDLE;
  // The preset is neither 0 nor within 1 to 15. If the library fails without setting a count,
  // PinResult therefore reports the library's own error and not a locked PIN.
  ULONG retries = 0xFFFFFFFFu;
  ULONG rv = verify(pDevice->hApplication, USER_TYPE, const_cast<char *>(pszPin), &retries);
  return PinResult(rv, retries);
}

uint32_t CRYPT_CALL GBUKEY_ChangePin(CRYPT_HANDLE hDevice, const char *pszOldPin, const char *pszNewPin) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  if (pszOldPin == nullptr || pszNewPin == nullptr) return TESSEL_ERR_PARAMETER;
  auto change = GBUKEY_FN(pDevice, SKF_ChangePIN);
  if (change == nullptr) return TESSEL_ERR_INVALID_HANDLE;
  // Preset for the same reason as in GBUKEY_Login. The count reported here concerns the old PIN.
  ULONG retries = 0xFFFFFFFFu;
  ULONG rv = change(pDevice->hApplication, USER_TYPE, const_cast<char *>(pszOldPin), const_cast<char *>(pszNewPin),
                    &retries);
  return PinResult(rv, retries);
}

uint32_t CRYPT_CALL GBUKEY_UnblockPin(CRYPT_HANDLE hDevice, const char *pszAdminPin, const char *pszNewUserPin) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  if (pszAdminPin == nullptr || pszNewUserPin == nullptr) return TESSEL_ERR_PARAMETER;
  // The administrator PIN is the one being presented, so the retry count in the result is the
  // administrator's, not the user's.
  auto unblock = GBUKEY_FN(pDevice, SKF_UnblockPIN);
  if (unblock == nullptr) return TESSEL_ERR_INVALID_HANDLE;
  ULONG retries = 0xFFFFFFFFu;
  ULONG rv = unblock(pDevice->hApplication, const_cast<char *>(pszAdminPin), const_cast<char *>(pszNewUserPin),
                     &retries);
  return PinResult(rv, retries);
}

uint32_t CRYPT_CALL GBUKEY_ReadCert(CRYPT_HANDLE hDevice, uint32_t dwCertNum, uint8_t *pbCert, uint32_t *pcbCert) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  // Only the low byte selects the slot: 0 is the CA certificate, 1 the exchange certificate and 2
  // the signing certificate.
  uint32_t num = dwCertNum & 0xFF;
  if (num > 2) return kBadArgument;
  const SkfCertEntry &cached = pDevice->CertCache[num];
  // A cached certificate is served before the function list is checked, so this path needs no call
  // to the token.
  if ((pDevice->dwCertMask & (1u << num)) != 0 && cached.cbCert != 0)
    return CheckAndCopyData(pbCert, pcbCert, cached.bCert, cached.cbCert);
  // Without a length pointer neither a size nor data can be returned, so an uncached read ends
  // here as a success that did nothing.
  if (pcbCert == nullptr) return 0;
  if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
  uint32_t rc;
  // The CA slot has two possible homes: the library's own CA functions if it exports them, else
  // the application file. GBUKEY_WriteCert makes the matching choice.
  if (num == 0) {
    auto exportCa = GBUKEY_FN(pDevice, SKF_ExportCACertificate);
    rc = exportCa != nullptr ? MapSkfError(exportCa(pDevice->hContainer, pbCert, pcbCert))
                             : ReadCaCertFile(pDevice, pbCert, pcbCert);
  } else {
    auto exportCert = GBUKEY_FN(pDevice, SKF_ExportCertificate);
    if (exportCert == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
    rc = MapSkfError(exportCert(pDevice->hContainer, num == 2 ? TRUE : FALSE, pbCert, pcbCert));
  }
  // A size query leaves pbCert null and so has no bytes to cache. Certificates of
  // SKF_CERT_CACHE_MAX bytes or more are fetched again on each read.
  if (rc == 0 && pbCert != nullptr && *pcbCert < SKF_CERT_CACHE_MAX) CacheCert(pDevice, num, pbCert, *pcbCert);
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_WriteCert(CRYPT_HANDLE hDevice, uint32_t dwCertNum, const uint8_t *pbCert,
                                     uint32_t cbCert) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  uint32_t num = dwCertNum & 0xFF;
  if (num > 2 || pbCert == nullptr || cbCert == 0) return kBadArgument;
  if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
  uint32_t rc;
  if (num == 0) {
    auto importCa = GBUKEY_FN(pDevice, SKF_ImportCACertificate);
    rc = importCa != nullptr ? MapSkfError(importCa(pDevice->hContainer, const_cast<uint8_t *>(pbCert), cbCert))
                             : WriteCaCertFile(pDevice, pbCert, cbCert);
  } else {
    auto importCert = GBUKEY_FN(pDevice, SKF_ImportCertificate);
    if (importCert == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
    rc = MapSkfError(importCert(pDevice->hContainer, num == 2 ? TRUE : FALSE, const_cast<uint8_t *>(pbCert), cbCert));
  }
  // The cache changes only after the token has accepted the certificate, so a failed write leaves
  // the earlier entry in use.
  if (rc == 0) CacheCert(pDevice, num, pbCert, cbCert);
  return rc;
}

// The handle is unnamed because it plays no part: the bytes come from the platform's generator,
// not from the token, and a null handle works.
uint32_t CRYPT_CALL GBUKEY_GenRandom(CRYPT_HANDLE, uint32_t cbLen, uint8_t *pbRandom) {
  if (cbLen == 0) return 0;
  if (pbRandom == nullptr) return TESSEL_ERR_PARAMETER;
  return Plat_RandomBytes(pbRandom, cbLen) == 0 ? 0 : TESSEL_ERR_CSP_INTERNAL;
}

uint32_t CRYPT_CALL GBUKEY_ReadPublicKey(CRYPT_HANDLE hDevice, uint32_t dwKeySpec, uint8_t *pbPubKey,
                                         uint32_t *pcbPubKey) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  uint32_t keySpec = dwKeySpec & 0xFFFF;
  // Spec 0 means the CA's key, which the token does not export as a key; it is extracted from the
  // CA certificate. The algorithm found there is dropped, so the caller learns only the key bytes.
  if (keySpec == 0) {
    Block cert = Alloc(kCaCertBuffer);
    if (!cert) return TESSEL_ERR_MEMORY;
    uint32_t cbCert = kCaCertBuffer;
    uint32_t rc = GBUKEY_ReadCert(pDevice, 0, cert.get(), &cbCert);
    if (rc != 0) return rc;
    uint32_t alg = 0;
    return Cert_GetPublicKey(cert.get(), cbCert, &alg, pbPubKey, pcbPubKey);
  }
  if (keySpec != kKeySpecExchange && keySpec != kKeySpecSignature) return kBadArgument;
  // blob points into the device record, so the export below writes straight into the cache.
  uint8_t *blob = keySpec == kKeySpecSignature ? pDevice->SignPubKey : pDevice->ExchPubKey;
  // Both blob kinds start with a nonzero word (the RSA identifier or the
  // SM2 bit length); an empty cache is all zero.
  if (GBUKEY_ReadLe32(blob) == 0) {
    auto exportKey = GBUKEY_FN(pDevice, SKF_ExportPublicKey);
    if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
    if (exportKey == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
    ULONG len = SKF_PUBKEY_BLOB;
    Log_Print(LOG_CRYPT, "%s (%s): %d line . ulLen=0x%x  \n", __FILE__, __DATE__ " " __TIME__, __LINE__, len);
    ULONG rv = exportKey(pDevice->hContainer, keySpec == kKeySpecSignature ? TRUE : FALSE, blob, &len);
    if (rv != SAR_OK) {
      // A failed export may have written part of the blob. A nonzero first word would then pass
      // for a cached key, so the blob is cleared and the next call asks the token again.
      memset(blob, 0, SKF_PUBKEY_BLOB);
      return MapSkfError(rv);
    }
  }
  uint32_t rc = PubKeyBlob_ToBytes(blob, SKF_PUBKEY_BLOB, pbPubKey, pcbPubKey);
  // A short caller buffer says nothing against the cached blob, so it is kept for the retry. After
  // other conversion errors the blob is discarded and will be exported afresh.
  if (rc != 0 && rc != TESSEL_ERR_BUFFER_TOO_SMALL) memset(blob, 0, SKF_PUBKEY_BLOB);
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_Hash(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId,
                                uint8_t *pbHash, uint32_t *pcbHash) {
  // Special form: with no data, cbData is not a length but a key spec, and the Z value is computed
  // for that key of the token. GBUKEY_Sign depends on this. With data present, the input goes to
  // Hash_Compute unchanged.
  if (dwHashAlgId == HASH_SM2_Z && pbData == nullptr) {
    if (hDevice == nullptr || (cbData != kKeySpecExchange && cbData != kKeySpecSignature))
      return TESSEL_ERR_PARAMETER;
    uint8_t key[128];
    uint32_t cbKey = sizeof key;
    uint32_t rc = GBUKEY_ReadPublicKey(hDevice, cbData, key, &cbKey);
    if (rc != 0) return rc;
    return Hash_Compute(key, cbKey, dwHashAlgId, pbHash, pcbHash);
  }
  return Hash_Compute(pbData, cbData, dwHashAlgId, pbHash, pcbHash);
}

// Accepts spec 0, which returns the private key, and spec 2, which replaces the token's signing
// key. dwKeySpec is not masked here, so a value with upper bits set is 3 or more and is refused.
uint32_t CRYPT_CALL GBUKEY_GenKeyPair(CRYPT_HANDLE hDevice, uint32_t dwKeySpec, uint8_t *pbPubKey,
                                      uint32_t *pcbPubKey, uint8_t *pbPriKey, uint32_t *pcbPriKey) {
  SkfDevice *pDevice = Dev(hDevice);
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY_GenKeyPair", "  hProv=0x%p dwKeySpec=%d\n", hDevice, dwKeySpec);
  uint32_t rc;
  if (pDevice == nullptr)
    rc = kNullRecord;
  else if (dwKeySpec >= 3 || dwKeySpec == kKeySpecExchange)
    rc = kKeySpecNotAllowed;
  else if (pDevice->dwPkAlgId == SKF_PK_RSA)
    rc = TESSEL_ERR_NOT_IMPLEMENTED;  // RSA key pairs are made by the token's own tools
  else
    rc = GenEccPair(pDevice, dwKeySpec, pbPubKey, pcbPubKey, pbPriKey, pcbPriKey);
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY_GenKeyPair", "\n");
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_PublicEncrypt(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData,
                                         uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut,
                                         const uint8_t *pbPubKey, uint32_t cbPubKey) {
  SkfDevice *pDevice = Dev(hDevice);
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY_PublicEncrypt", "  hProv=0x%p dwKeySpec=0x%x\n", hDevice, dwKeySpec);
  uint32_t keySpec = dwKeySpec & 0xFFFF;
  // Errors are collected in rc, with no early return, so the exit trace is written on every path
  // with the final result.
  uint32_t rc = 0;
  uint8_t key[300];
  uint32_t cbKey = sizeof key;
  const uint8_t *pbKey = key;
  if (pDevice == nullptr)
    rc = kNullRecord;
  else if (pbData == nullptr || cbData == 0)
    rc = kBadArgument;
  else if (keySpec != kKeySpecExchange && keySpec != kKeySpecSignature && keySpec != kKeySpecGiven)
    rc = kKeySpecNotAllowed;
  else if (cbData > kMaxPlainText)
    rc = TESSEL_ERR_INPUT_LENGTH;
  if (rc == 0) {
    if (keySpec == kKeySpecGiven) {
      // The caller's key is used in place; the local buffer serves only keys read from the token.
      pbKey = pbPubKey;
      cbKey = cbPubKey;
      if (pbKey == nullptr || cbKey == 0) rc = kBadArgument;
    } else {
      LOG_LOCATION(LOG_CRYPT);
      Log_Print(LOG_CRYPT, " dwKeySpec=0x%x  \n", dwKeySpec);
      rc = GBUKEY_ReadPublicKey(pDevice, keySpec, key, &cbKey);
    }
  }
  if (rc == 0 && IsRsa(pDevice, dwKeySpec, cbKey)) {
    rc = RSA_PublicEncrypt(pbKey, cbKey, pbData, cbData, pbOut, pcbOut);
  } else if (rc == 0) {
    auto encrypt = GBUKEY_FN(pDevice, SKF_ExtECCEncrypt);
    // The blob's fixed part takes 164 bytes: two 64-byte coordinates, a 32-byte hash and a
    // four-byte length. Adding 184 leaves 20 to spare, and the kMaxPlainText check above keeps the
    // sum from overflowing.
    uint32_t cbBlob = cbData + 184;
    Block blob = Alloc(cbBlob);
    uint8_t pub[SKF_PUBKEY_BLOB];
    if (pDevice->pSkFunctionList == nullptr)
      rc = MapSkfError(SAR_INVALIDHANDLEERR);
    else if (encrypt == nullptr)
      rc = TESSEL_ERR_NOT_IMPLEMENTED;
    else if (!blob)
      rc = TESSEL_ERR_MEMORY;
    else
      rc = PubKeyBlob_FromBytes(pbKey, cbKey, SKF_PK_SM2, pub);
    // The allocation and lookup were made before the checks; the library is called only once all
    // of them, and the key conversion, have succeeded.
    if (rc == 0) {
      ULONG rv = encrypt(pDevice->hDev, reinterpret_cast<ECCPUBLICKEYBLOB *>(pub), const_cast<uint8_t *>(pbData),
                         cbData, reinterpret_cast<ECCCIPHERBLOB *>(blob.get()));
      rc = MapSkfError(rv);
      if (rc == 0) {
        Log_Dump(LOG_CRYPT, "SKF_ExtECCEncrypt ECCCipherBLOB:", blob.get(), 168);
        if (pbOut == nullptr) {
          // A size query answers for the longest encoding of a ciphertext of
          // this length: the point's coordinates as 33-byte INTEGERs (a high
          // first byte), so that the next call fits whatever point it draws.
          const uint32_t cbField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
          // With 64-byte fields these are offsets 32 and 96, the leading bytes of the
          // right-aligned X and Y. A DER INTEGER whose first byte has its high bit set needs an
          // extra zero byte, hence 33. Altering the blob does no harm, as no ciphertext is
          // returned by this call.
          blob.get()[cbField - 32] = 0xFF;
          blob.get()[2 * cbField - 32] = 0xFF;
        }
        rc = SM2Cipher_FromBlob(blob.get(), cbBlob, pbOut, pcbOut);
      }
    }
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY_PublicEncrypt", "\n");
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_PrivateDecrypt(CRYPT_HANDLE hDevice, const uint8_t *pbIn, uint32_t cbIn,
                                          uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  // Decryption is tied to the exchange key; the signing key is refused before anything is sent to
  // the token.
  if ((dwKeySpec & 0xFFFF) != kKeySpecExchange) return kKeySpecNotAllowed;
  if (pbIn == nullptr || cbIn == 0) return kBadArgument;
  if (pcbOut == nullptr) return 0;
  if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
  if (pDevice->dwPkAlgId == SKF_PK_RSA) {
    auto decrypt = GBUKEY_FN(pDevice, SKF_RSADecrypt);
    if (decrypt == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
    return MapSkfError(decrypt(pDevice->hContainer, const_cast<uint8_t *>(pbIn), cbIn, pbOut, pcbOut));
  }
  auto decrypt = GBUKEY_FN(pDevice, SKF_ECCDecrypt);
  if (decrypt == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  // Must come before the addition below, which could otherwise wrap for a huge cbIn. The RSA path
  // does no such arithmetic and has returned already.
  if (cbIn > kMaxPlainText) return TESSEL_ERR_INPUT_LENGTH;
  // An upper bound: the blob's fixed part needs 164 bytes, and the ciphertext inside pbIn is no
  // longer than pbIn itself. cbBlob carries this capacity into SM2Cipher_ToBlob.
  uint32_t cbBlob = cbIn + 168;
  Block blob = Alloc(cbBlob);
  if (!blob) return TESSEL_ERR_MEMORY;
  uint32_t rc = SM2Cipher_ToBlob(pbIn, cbIn, blob.get(), &cbBlob);
  if (rc != 0) return rc;
  return MapSkfError(decrypt(pDevice->hContainer, reinterpret_cast<ECCCIPHERBLOB *>(blob.get()), pbOut, pcbOut));
}

uint32_t CRYPT_CALL GBUKEY_Sign(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                uint32_t dwKeySpec, uint8_t *pbSignature, uint32_t *pcbSignature) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  uint32_t keySpec = dwKeySpec & 0xFF;
  if (keySpec != kKeySpecExchange && keySpec != kKeySpecSignature) return kBadArgument;
  if (pbData == nullptr && cbData != 0) return TESSEL_ERR_PARAMETER;
  uint32_t alg = dwSignAlgId;
  uint32_t hashAlg = 0;
  // An empty low half asks for the default of the token's key type: SHA-1 with RSA, or SM2 with
  // SM3. In the SM2 case hashAlg stays 0, which is harmless because the branch below tests alg
  // first.
  if ((alg & 0xFFFF) == 0) {
    if (pDevice->dwPkAlgId == SKF_PK_RSA) {
      alg = kSignSha1Rsa;
      hashAlg = HASH_SHA1;
    } else {
      alg = kSignSm2Sm3;
    }
  } else {
    uint32_t rc = Alg_SignToHash(alg, &hashAlg);
    if (rc != 0) return rc;
  }
  uint8_t digest[kDigestBuffer];
  uint32_t cbDigest = sizeof digest;
  uint32_t rc = 0;
  if (alg == kSignSm2Sm3 || alg == kSignSm2Raw) {
    uint8_t z[32];
    uint32_t cbZ = sizeof z;
    // The null data pointer selects the special form of GBUKEY_Hash, so keySpec here names the key
    // whose Z value is wanted. SM2 binds the signer's identity and public key into the digest, and
    // GBUKEY_VerifySign has to arrive at the same Z.
    rc = GBUKEY_Hash(pDevice, nullptr, keySpec, HASH_SM2_Z, z, &cbZ);
    Log_Dump(LOG_CRYPT, "GBUKEY:Crypt_Sign()--pbHash0", z, rc == 0 ? cbZ : 0);
    if (rc != 0) return rc;
    rc = DigestWithIdentity(z, cbZ, pbData, cbData, digest, &cbDigest);
    if (rc != 0) return rc;
    Log_Dump(LOG_CRYPT, "GBUKEY:Crypt_Sign()--pbHash", digest, cbDigest);
  } else if (hashAlg != 0) {
    rc = GBUKEY_Hash(pDevice, pbData, cbData, hashAlg, digest, &cbDigest);
    if (rc != 0) return rc;
  } else {
    // No hash belongs to this algorithm, so the data is taken as the finished digest. Empty data
    // passes here but is refused by GBUKEY_SignHash, which requires a nonzero length.
    if (cbData > kDigestBuffer) return TESSEL_ERR_DATA_LENGTH;
    if (cbData != 0) memcpy(digest, pbData, cbData);
    cbDigest = cbData;
  }
  // A null signature buffer is passed on as well, so size queries are answered by GBUKEY_SignHash
  // after the digest has been computed.
  return GBUKEY_SignHash(pDevice, digest, cbDigest, alg, dwKeySpec, pbSignature, pcbSignature);
}

uint32_t CRYPT_CALL GBUKEY_SignHash(CRYPT_HANDLE hDevice, const uint8_t *pbHash, uint32_t cbHash,
                                    uint32_t dwSignAlgId, uint32_t dwKeySpec, uint8_t *pbSignature,
                                    uint32_t *pcbSignature) {
  SkfDevice *pDevice = Dev(hDevice);
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY_SignHash", "  hProv:0x%p dwSignAlgId:0x%08x dwKeySpec=0x%x\n", hDevice,
           dwSignAlgId, dwKeySpec);
  uint32_t rc = 0;
  if (pDevice == nullptr)
    rc = kNullRecord;
  else if ((dwKeySpec & 0xFFFF) != kKeySpecSignature)
    rc = kKeySpecNotAllowed;
  else if (pbHash == nullptr || cbHash == 0)
    rc = kBadArgument;
  else if (pDevice->pSkFunctionList == nullptr)
    rc = MapSkfError(SAR_INVALIDHANDLEERR);
  // The device's key type, not dwSignAlgId, chooses between the SM2 and RSA calls; the algorithm
  // id then only affects the output form or the digest's wrapping.
  if (rc == 0 && pDevice->dwPkAlgId == SKF_PK_SM2) {
    auto sign = GBUKEY_FN(pDevice, SKF_ECCSignData);
    bool raw = dwSignAlgId == kSignSm2Raw;
    // A size query is answered without a signature: every signature of the
    // 256-bit curve fits this length.
    uint32_t cbMax = raw ? SM2_RAW_SIGNATURE_BYTES : SM2_DER_SIGNATURE_MAX;
    if (sign == nullptr) {
      rc = TESSEL_ERR_NOT_IMPLEMENTED;
    } else if (pbSignature == nullptr || pcbSignature == nullptr) {
      if (pcbSignature != nullptr) *pcbSignature = cbMax;
    } else {
      ECCSIGNATUREBLOB blob;
      memset(&blob, 0, sizeof blob);
      rc = MapSkfError(sign(pDevice->hContainer, const_cast<uint8_t *>(pbHash), cbHash, &blob));
      // The token returns r and s in padded blob fields. The raw form joins them at fixed length;
      // the other form encodes them as DER, whose length varies with the values.
      if (rc == 0 && raw) {
        uint8_t rs[SM2_RAW_SIGNATURE_BYTES];
        SigBlob_ToRaw(&blob, rs);
        rc = CheckAndCopyData(pbSignature, pcbSignature, rs, sizeof rs);
      } else if (rc == 0) {
        rc = EccSign_FromBlob(&blob, pbSignature, pcbSignature);
      }
    }
  } else if (rc == 0) {
    auto sign = GBUKEY_FN(pDevice, SKF_RSASignData);
    uint32_t hashAlg = HASH_SHA1;
    if (dwSignAlgId != 0) rc = Alg_SignToHash(dwSignAlgId, &hashAlg);
    // An RSA signature is as long as the modulus, so 2048 key bits need 256 bytes. Size queries
    // and short buffers are settled here without using the private key. The stand-by value on the
    // error path only gives w a definite content.
    BufferCheck w = rc == 0 ? CheckBufferLength(pbSignature, pcbSignature, pDevice->dwKeyBits / 8)
                            : BufferCheck{true, TESSEL_OK};
    if (rc == 0 && !w.bWrite) {
      rc = w.dwResult;
    } else if (rc == 0 && sign == nullptr) {
      rc = TESSEL_ERR_NOT_IMPLEMENTED;
    } else if (rc == 0) {
      uint8_t info[100];
      uint32_t cbInfo = sizeof info;
      const uint8_t *pbToSign = pbHash;
      uint32_t cbToSign = cbHash;
      // PKCS#1 signatures cover a DigestInfo that names the hash. A joined MD5 and SHA-1 digest
      // has no single hash identifier to name, so it is signed as it stands, as is input for an
      // algorithm without a hash.
      if (hashAlg != 0 && hashAlg != HASH_MD5_SHA1) {
        rc = PKCS1_EncodeDigestInfo(pbHash, cbHash, hashAlg, info, &cbInfo);
        pbToSign = info;
        cbToSign = cbInfo;
      }
      if (rc == 0)
        rc = MapSkfError(sign(pDevice->hContainer, const_cast<uint8_t *>(pbToSign), cbToSign, pbSignature,
                              pcbSignature));
    }
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY_SignHash", "\n");
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_VerifySign(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData,
                                      uint32_t dwSignAlgId, uint32_t dwKeySpec, const uint8_t *pbSignature,
                                      uint32_t cbSignature, const uint8_t *pbPubKey, uint32_t cbPubKey) {
  SkfDevice *pDevice = Dev(hDevice);
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY_VerifySign", "  dwSignAlgId:0x%x dwKeySpec=0x%x\n", dwSignAlgId,
           dwKeySpec);
  uint32_t keySpec = dwKeySpec & 0xFFFF;
  uint32_t rc = 0;
  uint8_t key[256];
  uint32_t cbKey = sizeof key;
  const uint8_t *pbKey = key;
  if (pDevice == nullptr)
    rc = kNullRecord;
  else if (pbData == nullptr || cbData == 0 || pbSignature == nullptr)
    rc = kBadArgument;
  else if (keySpec != kKeySpecExchange && keySpec != kKeySpecSignature && keySpec != kKeySpecGiven)
    rc = kKeySpecNotAllowed;
  else if (keySpec == kKeySpecGiven) {
    // A supplied key is used in place, while the other two specs load the token's key into the
    // local buffer. Both ways leave pbKey and cbKey ready for the steps below.
    pbKey = pbPubKey;
    cbKey = cbPubKey;
    if (pbKey == nullptr || cbKey == 0) rc = kBadArgument;
  } else {
    rc = GBUKEY_ReadPublicKey(pDevice, keySpec, key, &cbKey);
  }
  // The upper half of dwKeySpec alone selects RSA here; neither the key's length nor the device's
  // key type is consulted.
  if (rc == 0 && (dwKeySpec >> 16) == SKF_PK_RSA) {
    rc = RSA_VerifyPKCS1(pbData, cbData, dwSignAlgId, pbSignature, cbSignature, pbKey, cbKey);
  } else if (rc == 0) {
    uint32_t alg = dwSignAlgId == 0 ? kSignSm2Sm3 : dwSignAlgId;
    uint8_t e[kDigestBuffer];
    uint32_t cbE = sizeof e;
    if (alg == kSignSm2Sm3 || alg == kSignSm2Raw) {
      uint8_t z[32];
      uint32_t cbZ = sizeof z;
      // Z must come from the key being verified with, which may be the caller's, so it is computed
      // directly from pbKey. GBUKEY_Hash in its special form would use a key of the token.
      rc = Hash_Compute(pbKey, cbKey, HASH_SM2_Z, z, &cbZ);
      if (rc == 0) rc = DigestWithIdentity(z, cbZ, pbData, cbData, e, &cbE);
    } else {
      uint32_t hashAlg = 0;
      rc = Alg_SignToHash(alg, &hashAlg);
      if (rc == 0) rc = Hash_Compute(pbData, cbData, hashAlg, e, &cbE);
    }
    uint8_t rs[SM2_RAW_SIGNATURE_BYTES];
    // Both signature forms are brought to the same fixed-length r and s, so a single verification
    // step serves them. The raw form has no inner structure to parse, so its length must match
    // exactly.
    if (rc == 0 && alg == kSignSm2Raw) {
      if (cbSignature != SM2_RAW_SIGNATURE_BYTES)
        rc = kRawSignatureLength;
      else
        memcpy(rs, pbSignature, sizeof rs);
    } else if (rc == 0) {
      ECCSIGNATUREBLOB blob;
      rc = EccSign_ToBlob(pbSignature, cbSignature, &blob);
      if (rc == 0) SigBlob_ToRaw(&blob, rs);
    }
    uint8_t pubBlob[SKF_PUBKEY_BLOB];
    if (rc == 0) rc = PubKeyBlob_FromBytes(pbKey, cbKey, SKF_PK_SM2, pubBlob);
    if (rc == 0) {
      const ECCPUBLICKEYBLOB *pub = reinterpret_cast<const ECCPUBLICKEYBLOB *>(pubBlob);
      Sm2PublicKey k;
      k.BitLen = pub->BitLen;
      // The SKF coordinate fields are 64 bytes with the value right-aligned; the software routine
      // takes 32-byte coordinates, so the copy starts at offset 32.
      memcpy(k.X, pub->XCoordinate + sizeof pub->XCoordinate - 32, 32);
      memcpy(k.Y, pub->YCoordinate + sizeof pub->YCoordinate - 32, 32);
      // Input exactly as long as the digest, 32 bytes for SM3, is first tried as a ready-made
      // digest. If that does not verify, or the length differs, the digest computed above is
      // tried.
      bool ok = cbData == cbE && SM2_VerifySign(&k, pbData, cbData, rs) == 0;
      if (!ok) ok = SM2_VerifySign(&k, e, cbE, rs) == 0;
      rc = ok ? 0 : kNotVerified;
    }
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY_VerifySign", "\n");
  return rc;
}

uint32_t CRYPT_CALL GBUKEY_GetProvParam(CRYPT_HANDLE hDevice, uint32_t dwParam, uint8_t *pbData, uint32_t *pcbData,
                                        uint32_t) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  uint32_t value;
  // The two numbers in each pair give the same answer, because the device record keeps one
  // algorithm and one key length for the whole token.
  if (dwParam == 14 || dwParam == 15)
    value = pDevice->dwPkAlgId;
  else if (dwParam == 12 || dwParam == 13)
    value = pDevice->dwKeyBits;
  else
    return kBadArgument;
  return CheckAndCopyData(pbData, pcbData, &value, sizeof value);
}

uint32_t CRYPT_CALL GBUKEY_ImportKey(CRYPT_HANDLE hDevice, uint32_t dwKeySpec, const uint8_t *pbData,
                                     uint32_t cbData) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  if (pDevice->dwExtFlags == 0) return TESSEL_ERR_NOT_IMPLEMENTED;
  if (dwKeySpec != kKeySpecExchange && dwKeySpec != kKeySpecSignature) return kKeySpecNotAllowed;
  // {type 7, algorithm class at 4, the enveloped key pair at 8}.
  constexpr uint32_t kAt = 8;
  // This minimum guarantees that the fixed headers are present, so the reads below stay inside the
  // input and the subtraction in the ciphertext check cannot go below zero.
  if (pbData == nullptr || cbData < kAt + ENVELOPEDKEYBLOB_HEADER + ECCCIPHERBLOB_HEADER) return kBadArgument;
  uint32_t cls = GBUKEY_ReadLe32(pbData + 4);
  if (pbData[0] != 7 || (cls != 0x10 && cls != 0x30)) return TESSEL_ERR_DATA_FORMAT;
  uint32_t cbBlob = cbData - kAt;
  // Offset 160 inside the cipher blob is its length field, after two 64-byte coordinates and a
  // 32-byte hash. The stated length must fit in what follows the headers, since the library will
  // rely on it.
  uint32_t cipherLen = GBUKEY_ReadLe32(pbData + kAt + ENVELOPEDKEYBLOB_HEADER + 160);
  if (cipherLen > cbBlob - ENVELOPEDKEYBLOB_HEADER - ECCCIPHERBLOB_HEADER) return TESSEL_ERR_DATA_FORMAT;
  auto import1 = GBUKEY_FN(pDevice, SKF_ImportECCKeyPair);
  auto import2 = GBUKEY_FN(pDevice, SKF_ImportECCKeyPair2);
  auto multAdd = GBUKEY_FN(pDevice, SKF_ECCMultAdd);
  // The exchange and signing keys have separate import functions. multAdd is required up front
  // too, because the check after the import cannot be done without it.
  auto import = dwKeySpec == kKeySpecExchange ? import1 : import2;
  if (import == nullptr || multAdd == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  Block blob = Alloc(cbBlob);
  if (!blob) return TESSEL_ERR_MEMORY;
  // The library takes a non-const structure, so it works on an aligned private copy instead of the
  // caller's bytes.
  memcpy(blob.get(), pbData + kAt, cbBlob);
  ENVELOPEDKEYBLOB *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.get());
  Log_Dump(LOG_CRYPT, "ImportKey:Q:", &env->PubKey, sizeof env->PubKey);
  ULONG rv = import(pDevice->hContainer, env);
  if (rv != SAR_OK) return MapSkfError(rv);
  ECCPUBLICKEYBLOB zero, g, q;
  memset(&zero, 0, sizeof zero);
  memset(&g, 0, sizeof g);
  memset(&q, 0, sizeof q);
  // Checks the imported pair through two chained calls: the point g from the first is the input of
  // the second, which is given dwKeySpec, and the resulting q is compared with the public key in
  // the envelope.
  rv = multAdd(pDevice->hContainer, 0, nullptr, &zero, &zero, &g);
  if (rv == SAR_OK) rv = multAdd(pDevice->hContainer, dwKeySpec, nullptr, &g, &zero, &q);
  if (rv != SAR_OK) return MapSkfError(rv);
  // Compares only the X coordinate, in the last 32 bytes of its 64-byte field.
  if (memcmp(q.XCoordinate + 32, env->PubKey.XCoordinate + 32, 32) != 0) return kKeySpecNotAllowed;
  // Only the slot just imported is emptied; the next GBUKEY_ReadPublicKey for that spec exports
  // the new key, and the other cached key remains valid.
  memset(dwKeySpec == kKeySpecSignature ? pDevice->SignPubKey : pDevice->ExchPubKey, 0, SKF_PUBKEY_BLOB);
  return 0;
}

uint32_t CRYPT_CALL GBUKEY_ReadESealData(CRYPT_HANDLE hDevice, uint8_t *pbData, uint32_t *pcbData) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  auto read = GBUKEY_FN(pDevice, EPS_ReadESealData);
  if (read == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  // Buffer and length pointer go straight to the library, which settles the output length itself;
  // no CheckBufferLength step precedes the call.
  return MapSkfError(read(pDevice->hApplication, pbData, pcbData, 0));
}

uint32_t CRYPT_CALL GBUKEY_ESealEncrypt(CRYPT_HANDLE hDevice, const uint8_t *pbIn, uint32_t cbIn, uint8_t *pbOut,
                                        uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  auto encrypt = GBUKEY_FN(pDevice, EPS_Encrypt);
  if (encrypt == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  return MapSkfError(encrypt(pDevice->hApplication, const_cast<uint8_t *>(pbIn), cbIn, pbOut, pcbOut, 0));
}

uint32_t CRYPT_CALL GBUKEY_ESealDecrypt(CRYPT_HANDLE hDevice, const uint8_t *pbIn, uint32_t cbIn, uint8_t *pbOut,
                                        uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  auto decrypt = GBUKEY_FN(pDevice, EPS_Decrypt);
  if (decrypt == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  return MapSkfError(decrypt(pDevice->hApplication, const_cast<uint8_t *>(pbIn), cbIn, pbOut, pcbOut, 0));
}

uint32_t CRYPT_CALL GBUKEY_ReadFile(CRYPT_HANDLE hDevice, const char *pszFileName, uint8_t *pbData,
                                    uint32_t *pcbData) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  if (pszFileName == nullptr) return kBadArgument;
  auto info = GBUKEY_FN(pDevice, SKF_GetFileInfo);
  auto read = GBUKEY_FN(pDevice, SKF_ReadFile);
  if (info == nullptr || read == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  FILEATTRIBUTE attr;
  memset(&attr, 0, sizeof attr);
  ULONG rv = info(pDevice->hApplication, const_cast<char *>(pszFileName), &attr);
  if (rv != SAR_OK) return MapSkfError(rv);
  // The size comes from the file's attributes, so a size query or a short buffer is answered
  // without reading the content.
  BufferCheck w = CheckBufferLength(pbData, pcbData, attr.FileSize);
  if (!w.bWrite) return w.dwResult;
  // Passed as the capacity and updated to the count read, which becomes the caller's length.
  ULONG len = attr.FileSize;
  rv = read(pDevice->hApplication, const_cast<char *>(pszFileName), 0, attr.FileSize, pbData, &len);
  if (rv != SAR_OK) return MapSkfError(rv);
  *pcbData = len;
  return 0;
}

uint32_t CRYPT_CALL GBUKEY_WriteFile(CRYPT_HANDLE hDevice, const char *pszFileName, const uint8_t *pbData,
                                     uint32_t cbData) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return kNullRecord;
  // A null pointer is allowed with length zero, which creates an empty file.
  if (pszFileName == nullptr || (pbData == nullptr && cbData != 0)) return kBadArgument;
  auto del = GBUKEY_FN(pDevice, SKF_DeleteFile);
  auto create = GBUKEY_FN(pDevice, SKF_CreateFile);
  auto write = GBUKEY_FN(pDevice, SKF_WriteFile);
  if (create == nullptr || write == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  char *name = const_cast<char *>(pszFileName);
  // Deleting first lets the file be created anew at exactly cbData bytes. The result is ignored
  // because the file may not exist yet; a real obstacle shows up in the create call.
  if (del != nullptr) del(pDevice->hApplication, name);
  ULONG rv = create(pDevice->hApplication, name, cbData, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT | SECURE_ADM_ACCOUNT);
  // An empty file is complete once it has been created, so the write is skipped.
  if (rv == SAR_OK && cbData != 0) rv = write(pDevice->hApplication, name, 0, const_cast<uint8_t *>(pbData), cbData);
  return MapSkfError(rv);
}
