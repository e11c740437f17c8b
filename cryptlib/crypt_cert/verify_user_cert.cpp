// Whether a user certificate is trusted: issued and signed by a CA of the
// trust list (learned from the token when missing), or one of the token's
// own certificates.
#include <cstring>
#include <memory>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_cert/trust_internal.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kCertBuffer = 2048;
constexpr uint32_t kKeyBuffer = 256;
constexpr uint32_t kSignatureBuffer = 256;
constexpr uint32_t kSpecRawKey = 0x40;

constexpr uint32_t kTokenCaCert = 0;
constexpr uint32_t kTokenExchangeCert = 1;
constexpr uint32_t kTokenSignCert = 2;

struct MemDeleter {
  void operator()(void *p) const { Mem_Free(&p); }
};
using TbsPtr = std::unique_ptr<AsnTBSCert, MemDeleter>;
using BytePtr = std::unique_ptr<uint8_t, MemDeleter>;

// Adds the token's CA certificate to the list; a token without one, or a
// certificate that cannot be listed, leaves the list as it was.
void LearnTokenCa(HPROV hProv) {
  uint8_t cert[kCertBuffer];
  uint32_t cb = sizeof cert;
  if (Crypt_ReadCert(hProv, kTokenCaCert, cert, &cb) != 0) return;
  if (TrustCAList_AddCA(cert, cb) != 0) LOG_LOCATION(LOG_CRYPT);
}

bool EqualsTokenCert(HPROV hProv, uint32_t dwCertNum, const uint8_t *pbCert, uint32_t cbCert) {
  uint8_t cert[kCertBuffer];
  uint32_t cb = sizeof cert;
  if (Crypt_ReadCert(hProv, dwCertNum, cert, &cb) != 0) return false;
  return cb == cbCert && memcmp(cert, pbCert, cbCert) == 0;
}

// Checks the certificate's signature with the CA key of the signature's
// algorithm, in software through the token handle.
uint32_t CheckSignatureByCa(HPROV hProv, const CAInfo *ca, const uint8_t *pbCert, uint32_t cbCert) {
  BytePtr tbs;
  {
    uint8_t *p = nullptr;
    if (Mem_Alloc(&p, cbCert) != 0) return TESSEL_ERR_MEMORY;
    tbs.reset(p);
  }
  uint32_t cbTbs = cbCert;
  uint8_t sig[kSignatureBuffer];
  uint32_t cbSig = sizeof sig;
  uint32_t dwSignAlgId = 0;
  uint32_t rc = Cert_SplitSigned(pbCert, cbCert, tbs.get(), &cbTbs, &dwSignAlgId, sig, &cbSig);
  if (rc != 0) return rc;
  uint32_t dwPkAlgId = 0;
  rc = Alg_SignToKey(dwSignAlgId, &dwPkAlgId);
  if (rc != 0) return rc;
  TrustCaKeys keys;
  if (!TrustCopyCaKeys(ca, &keys)) return TESSEL_ERR_INVALID_KEY;
  Log_Print(LOG_CRYPT,
            "%s (%s): %d line pCAInfo->dwPkAlgId =0x%x, pCAInfo->cbModulus=0x%x, dwPkAlgId=0x%x   \n", __FILE__,
            __DATE__ " " __TIME__, __LINE__, keys.dwPkAlgId, keys.cbModulus, dwPkAlgId);
  Log_Print(LOG_CRYPT,
            "%s (%s): %d line pCAInfo->dwPkAlgId2 =0x%x, pCAInfo->cbModulus2=0x%x, dwPkAlgId=0x%x   \n", __FILE__,
            __DATE__ " " __TIME__, __LINE__, keys.dwPkAlgId2, keys.cbModulus2, dwPkAlgId);
  if (dwPkAlgId == keys.dwPkAlgId)
    return Crypt_VerifySign(hProv, tbs.get(), cbTbs, dwSignAlgId, kSpecRawKey, sig, cbSig, keys.Modulus,
                            keys.cbModulus);
  if (keys.dwPkAlgId2 != 0 && dwPkAlgId == keys.dwPkAlgId2)
    return Crypt_VerifySign(hProv, tbs.get(), cbTbs, dwSignAlgId, kSpecRawKey, sig, cbSig, keys.Modulus2,
                            keys.cbModulus2);
  return TESSEL_ERR_ALG_ID;
}

// The trust check proper, on a decoded certificate.
uint32_t VerifyDecoded(HPROV hProv, const uint8_t *pbCert, uint32_t cbCert, const TrustUserCert &user) {
  const AsnTBSCert *tbs = user.pTBS;
  CAInfo *ca = TrustCAList_FindCA(tbs->Issuer.pb, tbs->Issuer.cb);
  if (ca == nullptr) {
    LearnTokenCa(hProv);
    ca = TrustCAList_FindCA(tbs->Issuer.pb, tbs->Issuer.cb);
  }
  if (ca == nullptr) {
    // A token without a CA still trusts its own certificates.
    if (EqualsTokenCert(hProv, kTokenSignCert, pbCert, cbCert) ||
        EqualsTokenCert(hProv, kTokenExchangeCert, pbCert, cbCert))
      return 0;
    LOG_LOCATION(LOG_CRYPT);
    return TESSEL_ERR_CA_UNTRUSTED;
  }
  UserPkInfo *known = nullptr;
  if (TrustCAList_FindUserEx(ca, tbs->SerialNum.pb, tbs->SerialNum.cb, &known) == 0) {
    if (known->cbCert == cbCert && memcmp(known->pbCert, pbCert, cbCert) == 0) return 0;
    LOG_LOCATION(LOG_CRYPT);
    return TRUST_ERR_CERT_DIFFERS;
  }
  if (CheckSignatureByCa(hProv, ca, pbCert, cbCert) != 0) {
    LOG_LOCATION(LOG_CRYPT);
    return TESSEL_ERR_CERT_VERIFY;
  }
  // The certificate is trusted whether or not it can be remembered.
  if (TrustCAList_AddUserCert_new(pbCert, cbCert, &user) != 0) LOG_LOCATION(LOG_CRYPT);
  return 0;
}

}  // namespace

uint32_t Crypt_VerifyUserCert(HPROV hProv, const uint8_t *pbCert, uint32_t cbCert, uint32_t dwFlags) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_VerifyUserCert", "  cbCert=%d dwFlags=0x%x\n", static_cast<int>(cbCert),
           dwFlags);
  uint32_t rc = 0;
  struct ExitLine {
    const uint32_t &rc;
    ~ExitLine() { Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_VerifyUserCert", "\n"); }
  } exitLine{rc};
  if (dwFlags == 0) return rc = 0;
  TbsPtr tbs;
  {
    AsnTBSCert *p = nullptr;
    rc = Cert_DecodeCertInfoRaw(pbCert, cbCert, &p);
    tbs.reset(p);
    if (rc != 0) return rc;
  }
  TrustUserCert user{tbs.get(), 0, nullptr, 0};
  uint8_t key[kKeyBuffer];
  uint32_t cbKey = sizeof key;
  rc = Cert_GetPKInfoKey(&tbs->PKInfo, &user.dwPkAlgId, key, &cbKey);
  if (rc != 0) return rc;
  user.pbPubKey = key;
  user.cbPubKey = cbKey;
  return rc = VerifyDecoded(hProv, pbCert, cbCert, user);
}
