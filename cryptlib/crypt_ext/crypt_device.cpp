// Device operations of the service layer that read from the token: PIN
// checks, certificates and public keys with the handle's caches, random
// bytes, digests, provider parameters and the key algorithm of a token key.
#include <cstring>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/x509/x509.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Reads of certificates and public keys 0, 1 and 2 go through this buffer
// size; the cache keeps a length of 16 bits.
constexpr uint32_t kReadBuffer = 2048;
constexpr uint32_t kCertKeyBuffer = 256;

constexpr uint32_t kParamPkAlg1 = 0x0E;  // key kind 1 and 2: algorithm
constexpr uint32_t kParamPkAlg2 = 0x0F;
constexpr uint32_t kParamKeyBits1 = 0x0C;  // and key size in bits
constexpr uint32_t kParamKeyBits2 = 0x0D;

// PkAlgFromCert turns kAlgEcc into kAlgSm2, so a key described by its certificate is cached under
// kAlgSm2.
constexpr uint32_t kAlgSm2 = 0x10;
constexpr uint32_t kAlgEcc = 0x1040;

// Slot 51 of a module that takes over whole operations: the arguments of
// Crypt_FindUserCert after the handle.
typedef uint32_t(CRYPT_CALL *PFN_Crypt_FindUserCert)(CRYPT_HANDLE hBackend, const uint8_t *pbUserId,
                                                     uint32_t cbUserId, uint32_t dwKeySpec, uint8_t *pbCert,
                                                     uint32_t *pcbCert);

// Answers a read of number 0, 1 or 2 from a cache entry, filling it from the
// backend slot (certificate or public key) the first time.
uint32_t ReadThroughCache(const PROV *pProv, CRYPT_HANDLE h, int slot, uint32_t dwNum, uint8_t *&pbCache,
                          uint16_t &wLen, uint8_t *pbOut, uint32_t *pcbOut) {
  // pbCache and wLen are references to fields of the handle, so filling them here serves later
  // calls. The backend is read into a full-size local buffer whatever room the caller has, and
  // CheckAndCopyData then deals with the caller's buffer and length.
  if (pbCache == nullptr || wLen == 0) {
    uint8_t buf[kReadBuffer];
    uint32_t cb = sizeof buf;
    uint32_t rc = Crypt_CallSlot<PFN_Crypt_ReadCert>(pProv, slot, h, dwNum, buf, &cb);
    if (rc != 0) return rc;
    // A backend that claims more than the buffer it was given is broken.
    if (cb > sizeof buf) return TESSEL_ERR_CSP_INTERNAL;
    // An empty object is answered with length 0 but not cached, so the next read asks the backend
    // again.
    if (cb != 0) {
      uint8_t *copy = nullptr;
      if (Mem_Alloc(&copy, cb) != 0) return TESSEL_ERR_MEMORY;
      memcpy(copy, buf, cb);
      // Releases a block left in an entry whose length is 0. It comes after the allocation, so
      // that running out of memory leaves the entry unchanged. The length fits 16 bits because cb
      // is at most 2048 here.
      Mem_Free(&pbCache);
      pbCache = copy;
      wLen = static_cast<uint16_t>(cb);
    } else {
      return CheckAndCopyData(pbOut, pcbOut, buf, 0);
    }
  }
  return CheckAndCopyData(pbOut, pcbOut, pbCache, wLen);
}

// The algorithm and size of a token key from its certificate, for backends
// that do not report them as parameters.
uint32_t PkAlgFromCert(HPROV hProv, uint32_t dwKeySpec, uint32_t *pdwAlg, uint32_t *pcbKey) {
  uint8_t cert[kReadBuffer];
  uint32_t cbCert = sizeof cert;
  // The key kind doubles as the certificate number. For kinds 1 and 2 this goes through the
  // handle's certificate cache, so a certificate read before costs no further backend call.
  uint32_t rc = Crypt_ReadCert(hProv, dwKeySpec, cert, &cbCert);
  if (rc != 0) return rc;
  uint8_t key[kCertKeyBuffer];
  uint32_t cbKey = sizeof key;
  uint32_t alg = 0;
  rc = Cert_GetPublicKey(cert, cbCert, &alg, key, &cbKey);
  if (rc != 0) return rc;
  // Has to precede the size calculation, which halves the length for kAlgSm2: a 64-byte point
  // gives 32, which Crypt_GetProvPkAlgId reports as 256 bits.
  if (alg == kAlgEcc) alg = kAlgSm2;
  // An SM2 point holds two coordinates; the key size is one of them.
  *pcbKey = alg == kAlgSm2 ? cbKey / 2 : cbKey;
  *pdwAlg = alg;
  return 0;
}

}  // namespace

uint32_t Crypt_Login(HPROV hProv, const char *pwd) {
  // The PIN itself is never traced.
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_Login", "  hProv=%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_Login", rc);
  // IsValidProv gets the address of this copy, and what h holds afterwards goes to the slot as the
  // backend handle. hProv itself is kept because Crypt_CallSlot needs its function list. The other
  // entry points that call a slot follow the same pattern.
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc == 0) rc = Crypt_CallSlot<PFN_Crypt_Login>(hProv, CRYPT_SLOT_LOGIN, h, pwd);
  return rc;
}

uint32_t Crypt_ChangePin(HPROV hProv, const char *oldPwd, const char *newPwd) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ChangePin", "  hProv=%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_ChangePin", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  // The slot is called after the handle has passed its check, because Crypt_CallSlot reads the
  // function list through hProv. A backend with an empty slot returns TESSEL_ERR_NOT_IMPLEMENTED.
  if (rc == 0) rc = Crypt_CallSlot<PFN_Crypt_ChangePin>(hProv, CRYPT_SLOT_CHANGE_PIN, h, oldPwd, newPwd);
  return rc;
}

uint32_t Crypt_ReadCert(HPROV hProv, uint32_t dwCertNum, uint8_t *pbCert, uint32_t *pcbCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ReadCert", "  hProv=%p dwCertNum=%d\n", static_cast<void *>(hProv),
           static_cast<int>(dwCertNum));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_ReadCert", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  // The cache arrays are indexed with the number itself, so this test also keeps the index within
  // 0 to 2. Higher numbers go straight to the backend on each call.
  if (dwCertNum > 2) {
    rc = Crypt_CallSlot<PFN_Crypt_ReadCert>(hProv, CRYPT_SLOT_READ_CERT, h, dwCertNum, pbCert, pcbCert);
  } else {
    rc = ReadThroughCache(hProv, h, CRYPT_SLOT_READ_CERT, dwCertNum, hProv->pbCertCache[dwCertNum],
                          hProv->wCertLen[dwCertNum], pbCert, pcbCert);
  }
  if (rc == 0) Log_Dump(LOG_CRYPT, "cert", pbCert, Crypt_OutLen(pcbCert));
  return rc;
}

uint32_t Crypt_ReadPublicKey(HPROV hProv, uint32_t dwKeySpec, uint8_t *pbPubKey, uint32_t *pcbPubKey) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ReadPublicKey", "  hProv=0x%x dwKeySpec=0x%x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(hProv)), dwKeySpec);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_ReadPublicKey", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  // Same split as in Crypt_ReadCert, with a separate set of cache entries for public keys.
  if (dwKeySpec > 2) {
    rc = Crypt_CallSlot<PFN_Crypt_ReadPublicKey>(hProv, CRYPT_SLOT_READ_PUBLIC_KEY, h, dwKeySpec, pbPubKey,
                                                 pcbPubKey);
  } else {
    rc = ReadThroughCache(hProv, h, CRYPT_SLOT_READ_PUBLIC_KEY, dwKeySpec, hProv->pbPubKeyCache[dwKeySpec],
                          hProv->wPubKeyLen[dwKeySpec], pbPubKey, pcbPubKey);
  }
  if (rc == 0) Log_Dump(LOG_CRYPT, "pubkey", pbPubKey, Crypt_OutLen(pcbPubKey));
  return rc;
}

uint32_t Crypt_GenRandom(HPROV hProv, uint32_t cbLen, uint8_t *pbRandom) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_GenRandom", "  hProv=%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_GenRandom", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  // A request for zero bytes succeeds on a valid handle even with a null pointer, since this
  // return comes before the pointer test.
  if (rc != 0 || cbLen == 0) return rc;
  if (pbRandom == nullptr) return rc = TESSEL_ERR_OUTPUT_POINTER;
  // The bytes come from the platform's generator, not from a backend slot; the handle is checked
  // but otherwise unused.
  if (Plat_RandomBytes(pbRandom, cbLen) != 0) rc = TESSEL_ERR_CALL_FAILED;
  return rc;
}

uint32_t Crypt_Hash(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbHash,
                    uint32_t *pcbHash) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_Hash", "  dwHashAlgId:0x%08x\n", dwHashAlgId);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_Hash", rc);
  // Without data, cbData is a key kind for some hashes, not a length.
  if (pbData != nullptr) Log_Dump(LOG_CRYPT, "To be Hashed data:", pbData, cbData);
  void *h = hProv;
  rc = IsValidProv(&h);
  // A null pbData is passed on with cbData unchanged, because the backend decides what the number
  // means for the given hash.
  if (rc == 0) rc = Crypt_CallSlot<PFN_Crypt_Hash>(hProv, CRYPT_SLOT_HASH, h, pbData, cbData, dwHashAlgId, pbHash, pcbHash);
  if (rc == 0) Log_Dump(LOG_CRYPT, "Hashed Result:", pbHash, Crypt_OutLen(pcbHash));
  return rc;
}

uint32_t Crypt_GetProvParam(HPROV hProv, uint32_t dwParam, uint8_t *pbData, uint32_t *pcbData, uint32_t dwFlags) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_GetProvParam", "  hProv=%p dwParam=0x%x, dwFlags=0x%x\n",
           static_cast<void *>(hProv), dwParam, dwFlags);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_GetProvParam", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc == 0)
    rc = Crypt_CallSlot<PFN_Crypt_GetProvParam>(hProv, CRYPT_SLOT_GET_PROV_PARAM, h, dwParam, pbData, pcbData,
                                                dwFlags);
  if (rc == 0) Log_Dump(LOG_CRYPT, "pbData:", pbData, Crypt_OutLen(pcbData));
  return rc;
}

uint32_t Crypt_GetProvPkAlgId(HPROV hProv, uint32_t dwKeySpec, uint32_t *pdwPkAlgId, uint32_t *pdwKeyBits) {
  if (pdwPkAlgId == nullptr) return TESSEL_ERR_PARAMETER;
  *pdwPkAlgId = 0;
  // Only the low two bits select the key: 0x41 becomes 1 and is accepted, while 4 becomes 0 and 7
  // becomes 3, and both are refused.
  dwKeySpec &= 3;
  if (dwKeySpec != 1 && dwKeySpec != 2) return TESSEL_ERR_PARAMETER;
  void *h = hProv;
  uint32_t rc = IsValidProv(&h);
  if (rc != 0) return rc;
  const uint32_t i = dwKeySpec - 1;
  // An algorithm of 0 marks the entry as not yet known, so a backend that reports 0 is asked again
  // on the next call.
  if (hProv->dwPkAlgId[i] == 0) {
    uint32_t alg = 0;
    uint32_t cbKey = 0;
    uint32_t value = 0;
    uint32_t cb = sizeof value;
    rc = Crypt_GetProvParam(hProv, dwKeySpec == 1 ? kParamPkAlg1 : kParamPkAlg2, reinterpret_cast<uint8_t *>(&value),
                            &cb, 0);
    if (rc == 0) {
      alg = value;
      // Reset so that the algorithm just read cannot be taken for a key size if the second call
      // writes nothing.
      value = 0;
      cb = sizeof value;
      rc = Crypt_GetProvParam(hProv, dwKeySpec == 1 ? kParamKeyBits1 : kParamKeyBits2,
                              reinterpret_cast<uint8_t *>(&value), &cb, 0);
      // The handle keeps the size in bytes: 2048 bits are stored as 256 and multiplied back to
      // 2048 at the end.
      cbKey = value / 8;
    }
    // If either parameter is not offered, the certificate supplies both values, so algorithm and
    // size come from one source. Other errors are returned without trying the certificate.
    if (rc == TESSEL_ERR_NOT_IMPLEMENTED) rc = PkAlgFromCert(hProv, dwKeySpec, &alg, &cbKey);
    if (rc != 0) return rc;
    hProv->dwPkAlgId[i] = alg;
    // A size too large for 16 bits is stored as 0, and callers then get 0 bits instead of a
    // truncated number.
    hProv->wKeyLen[i] = static_cast<uint16_t>(cbKey > UINT16_MAX ? 0 : cbKey);
  }
  *pdwPkAlgId = hProv->dwPkAlgId[i];
  if (pdwKeyBits != nullptr) *pdwKeyBits = uint32_t{hProv->wKeyLen[i]} * 8;
  return 0;
}

uint32_t Crypt_FindUserCert(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint32_t dwKeySpec,
                            uint8_t *pbCert, uint32_t *pcbCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_FindUserCert", "  hProv:%p dwKeySpec:0x%x\n", static_cast<void *>(hProv),
           dwKeySpec);
  uint32_t rc = 0;
  uint32_t cbOut = 0;
  // A local type is used because this exit line carries a length known only at the end, whereas
  // the tail of Crypt_ExitTrace is fixed when it is constructed.
  struct ExitLine {
    const uint32_t &rc, &cb;
    ~ExitLine() { Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_FindUserCert", "  cbCert=%d \n\n", static_cast<int>(cb)); }
  } exitLine{rc, cbOut};
  // Needed before both branches, as *pcbCert is read after them whether or not the search
  // succeeded.
  if (pcbCert == nullptr) return rc = TESSEL_ERR_PARAMETER;
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  // A take-over module receives the whole search with its own handle h. For other types
  // DoFindUserCert runs it in this layer and is given hProv.
  if (hProv->dwProvType == PROV_TAKEOVER) {
    rc = Crypt_CallSlot<PFN_Crypt_FindUserCert>(hProv, CRYPT_SLOT_FIND_USER_CERT, h, pbUserId, cbUserId, dwKeySpec,
                                                pbCert, pcbCert);
  } else {
    rc = DoFindUserCert(hProv, pbUserId, cbUserId, dwKeySpec, pbCert, pcbCert, nullptr, nullptr, nullptr, nullptr);
  }
  cbOut = *pcbCert;
  return rc;
}
