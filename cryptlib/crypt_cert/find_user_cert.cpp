// User certificates and their public keys: by key kind, and by
// issuer and serial number through the trust list and the token's own
// certificates.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/pkcs7_asn/asn_layouts.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Capacity of the stack buffers that receive a token certificate; it is passed to Crypt_ReadCert
// as the starting length.
constexpr uint32_t kCertBuffer = 2048;

// Certificate numbers on the token. Numbers 1 and 2 double as key kinds, so DoFindUserCert can
// pass dwKeySpec straight on as the certificate number; changing either value breaks that.
constexpr uint32_t kTokenCaCert = 0;
constexpr uint32_t kTokenExchangeCert = 1;
constexpr uint32_t kTokenSignCert = 2;

// Key kinds of DoFindUserCert.
constexpr uint32_t kSpecIssuerSerial = 16;
constexpr uint32_t kSpecCaUser1 = 81;
constexpr uint32_t kSpecCaUser2 = 82;
constexpr uint32_t kSpecCaUser3 = 96;

// Mem_Free wants the address of a pointer, so it gets that of the by-value parameter. unique_ptr
// skips the deleter for null, so a decode that stores nothing frees nothing.
struct MemDeleter {
  void operator()(void *p) const { Mem_Free(&p); }
};
using TbsPtr = std::unique_ptr<AsnTBSCert, MemDeleter>;

// The outputs of a look-up besides the certificate.
struct KeyOutputs {
  uint32_t *pdwPkAlgId;
  uint8_t *pbPubKey;
  uint32_t *pcbPubKey;
  CertTime *pNotAfter;
  // False when the caller wants the certificate alone; the certificate is then handed out without
  // its key being extracted.
  bool wanted() const {
    return pdwPkAlgId != nullptr || pbPubKey != nullptr || pcbPubKey != nullptr || pNotAfter != nullptr;
  }
};

// Exit line of a look-up with its result.
struct FindExit {
  const char *name;
  // A reference, so the destructor logs the value rc has when the function leaves. That is why the
  // look-ups write "return rc = ...": returning a constant directly would log an outdated result.
  // rc must be declared before the FindExit so that it outlives it.
  const uint32_t &rc;
  ~FindExit() { Log_Call(LOG_CRYPT, rc, LOG_EXIT, name, "\n"); }
};

// Reads byte by byte, so p needs no alignment; the caller must have checked that four bytes are
// there. The bytes 10 01 00 00 (hex) give 0x110, which is 272.
uint32_t ReadLe32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The key, its algorithm and NotAfter of a decoded certificate.
uint32_t TbsKeyOutputs(const AsnTBSCert *pTBS, const KeyOutputs &out) {
  // Written before the key is extracted, so NotAfter may be set even when the function then fails.
  if (out.pNotAfter != nullptr) *out.pNotAfter = pTBS->Vilidity.NotAfter;
  uint32_t alg = 0;
  // The algorithm goes to a local first because the caller may not want it, while the key
  // extraction is always given a place for it.
  const uint32_t rc = Cert_GetPKInfoKey(&pTBS->PKInfo, &alg, out.pbPubKey, out.pcbPubKey);
  if (out.pdwPkAlgId != nullptr) *out.pdwPkAlgId = alg;
  return rc;
}

// Lengths are compared first, and two empty values are equal without memcmp seeing their pointers,
// which may be null.
bool SameBytes(const DerBlob &b, const uint8_t *pb, uint32_t cb) {
  return b.cb == cb && (cb == 0 || memcmp(b.pb, pb, cb) == 0);
}

// Which token certificate a look-up takes: by issuer DER (any issuer when
// none is given), or by the CA's key identifier; the serial number always.
struct TokenCertRule {
  const uint8_t *pbIssuer;
  uint32_t cbIssuer;
  const CAInfo *pCAInfo;  // not null: match the authority key identifier
  const uint8_t *pbSerial;
  uint32_t cbSerial;
};

// The serial number must agree in length and in every byte, so one with an extra leading zero does
// not match. With a CA in the rule the issuer fields are ignored, and a failure to get the
// authority key identifier counts as no match.
bool MatchesRule(const AsnTBSCert *pTBS, const TokenCertRule &rule) {
  if (!SameBytes(pTBS->SerialNum, rule.pbSerial, rule.cbSerial)) return false;
  if (rule.pCAInfo != nullptr) {
    uint8_t keyId[TRUST_KEY_ID_BYTES];
    uint32_t cbKeyId = sizeof keyId;
    if (Cert_GetTBSProperty(pTBS, CERT_PROP_AUTH_KEY_ID, keyId, &cbKeyId) != 0) return false;
    // A certificate naming no authority key says nothing about its CA.
    return cbKeyId != 0 && memcmp(keyId, rule.pCAInfo->SubjectKeyId, cbKeyId) == 0;
  }
  return rule.pbIssuer == nullptr || rule.cbIssuer == 0 || SameBytes(pTBS->Issuer, rule.pbIssuer, rule.cbIssuer);
}

// Reads one token certificate and, when it matches (*pMatched), hands it
// out. The read's failure is returned with *pMatched false.
uint32_t TakeTokenCert(HPROV hProv, uint32_t dwCertNum, const TokenCertRule &rule, uint8_t *pbCert,
                       uint32_t *pcbCert, const KeyOutputs &out, bool *pMatched) {
  *pMatched = false;
  uint8_t cert[kCertBuffer];
  uint32_t cb = sizeof cert;
  uint32_t rc = Crypt_ReadCert(hProv, dwCertNum, cert, &cb);
  if (rc != 0) return rc;
  TbsPtr tbs;
  {
    // The decoder stores through a raw pointer. Ownership passes to tbs before rc is looked at, so
    // whatever was stored is freed on every return path.
    AsnTBSCert *p = nullptr;
    rc = Cert_DecodeCertInfo(cert, cb, &p);
    tbs.reset(p);
  }
  // A certificate that cannot be decoded is reported like one that does not match, so callers move
  // on to the next. Testing rc first keeps a failed decode away from MatchesRule.
  if (rc != 0 || !MatchesRule(tbs.get(), rule)) return TESSEL_ERR_CERT_NOT_FOUND;
  *pMatched = true;
  // From here the certificate counts as matched, so a failed copy is the final answer and the
  // callers try no other certificate.
  rc = CheckAndCopyData(pbCert, pcbCert, cert, cb);
  if (rc == 0 && out.wanted()) rc = TbsKeyOutputs(tbs.get(), out);
  return rc;
}

// Answers from the stored record alone, without reading the token or decoding. The algorithm and
// NotAfter are set before the key is copied, so they may be filled even when the key copy fails.
uint32_t RememberedUser(const UserPkInfo *user, uint8_t *pbCert, uint32_t *pcbCert, const KeyOutputs &out) {
  uint32_t rc = CheckAndCopyData(pbCert, pcbCert, user->pbCert, user->cbCert);
  if (rc != 0) return rc;
  if (out.pdwPkAlgId != nullptr) *out.pdwPkAlgId = user->dwPkAlgId;
  if (out.pNotAfter != nullptr) *out.pNotAfter = user->NotAfter;
  return CheckAndCopyData(out.pbPubKey, out.pcbPubKey, user->pbPubKey, user->cbPubKey);
}

// Key kinds 1 and 2: the token's own certificates.
uint32_t OwnCert(HPROV hProv, uint32_t dwCertNum, uint8_t *pbCert, uint32_t *pcbCert, const KeyOutputs &out) {
  uint8_t cert[kCertBuffer];
  uint32_t cb = sizeof cert;
  uint32_t rc = Crypt_ReadCert(hProv, dwCertNum, cert, &cb);
  if (rc != 0) return rc;
  rc = CheckAndCopyData(pbCert, pcbCert, cert, cb);
  // Decoding waits until key data is asked for, so a certificate that cannot be decoded can still
  // be fetched by itself.
  if (rc != 0 || !out.wanted()) return rc;
  TbsPtr tbs;
  {
    AsnTBSCert *p = nullptr;
    rc = Cert_DecodeCertInfoRaw(cert, cb, &p);
    tbs.reset(p);
  }
  return rc != 0 ? rc : TbsKeyOutputs(tbs.get(), out);
}

// Key kind 16: a 32-bit little-endian issuer length, the issuer
// DER, a 32-bit little-endian serial length and the serial bytes.
uint32_t ByIssuerSerialBlob(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint8_t *pbCert,
                            uint32_t *pcbCert, const KeyOutputs &out) {
  if (pbUserId == nullptr || cbUserId < 16) return TESSEL_ERR_COMMAND_PARAMETER;
  // Held in 64 bits so the sums below cannot wrap: a length of 0xFFFFFFF8 plus 16 would be 8 in 32
  // bits and pass the check.
  const uint64_t cbIssuer = ReadLe32(pbUserId);
  if (cbUserId < cbIssuer + 16) return TESSEL_ERR_COMMAND_PARAMETER;
  // The check above keeps these four bytes inside the blob, whatever the issuer length.
  const uint64_t cbSerial = ReadLe32(pbUserId + 4 + cbIssuer);
  // With an issuer of 100 bytes and a serial of 8, cbUserId must be at least 124; the serial is
  // read from offset 108.
  if (cbUserId < cbIssuer + cbSerial + 16) return TESSEL_ERR_COMMAND_PARAMETER;
  // An empty issuer becomes null, which makes the look-up skip the CA list and compare token
  // certificates by serial number alone.
  const uint8_t *pbIssuer = cbIssuer != 0 ? pbUserId + 4 : nullptr;
  return DoFindUserCertAndPublicKey(hProv, pbIssuer, static_cast<uint32_t>(cbIssuer), pbUserId + 8 + cbIssuer,
                                    static_cast<uint32_t>(cbSerial), pbCert, pcbCert, out.pdwPkAlgId, out.pbPubKey,
                                    out.pcbPubKey, out.pNotAfter);
}

}  // namespace

uint32_t DoFindUserCertAndPublicKeyEx(HPROV hProv, CAInfo *pCAInfo, const uint8_t *pbSerial, uint32_t cbSerial,
                                      uint8_t *pbCert, uint32_t *pcbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey,
                                      uint32_t *pcbPubKey, CertTime *pNotAfter) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "DoFindUserCertAndPublicKeyEx", "  pCAInfo=0x%x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pCAInfo)));
  uint32_t rc = 0;
  FindExit exitLine{"DoFindUserCertAndPublicKeyEx", rc};
  if (pCAInfo == nullptr) return rc = TESSEL_ERR_COMMAND_PARAMETER;
  Log_Dump(LOG_CRYPT, "SerialNumber:", pbSerial, pbSerial != nullptr ? cbSerial : 0);
  const KeyOutputs out{pdwPkAlgId, pbPubKey, pcbPubKey, pNotAfter};
  UserPkInfo *user = nullptr;
  // Any failure here leads on to the token, including that for a serial number too long for the
  // user table.
  if (TrustCAList_FindUserEx(pCAInfo, pbSerial, cbSerial, &user) == 0)
    return rc = RememberedUser(user, pbCert, pcbCert, out);

  // Not remembered: one of the token's certificates issued under this CA.
  const TokenCertRule rule{nullptr, 0, pCAInfo, pbSerial, cbSerial};
  // The first match wins, so the order decides when several certificates fit.
  for (uint32_t num : {kTokenSignCert, kTokenExchangeCert, kTokenCaCert}) {
    bool matched = false;
    rc = TakeTokenCert(hProv, num, rule, pbCert, pcbCert, out, &matched);
    // Only a match ends the loop, even when handing it out failed. A certificate that cannot be
    // read is passed over, and its error is replaced by the not-found result below.
    if (matched) return rc;
  }
  LOG_LOCATION(LOG_CRYPT);
  return rc = TESSEL_ERR_CERT_NOT_FOUND;
}

uint32_t DoFindUserCertAndPublicKey(HPROV hProv, const uint8_t *pbIssuer, uint32_t cbIssuer, const uint8_t *pbSerial,
                                    uint32_t cbSerial, uint8_t *pbCert, uint32_t *pcbCert, uint32_t *pdwPkAlgId,
                                    uint8_t *pbPubKey, uint32_t *pcbPubKey, CertTime *pNotAfter) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "DoFindUserCertAndPublicKey", "  cbIssuer=%d cbSerial=%d\n",
           static_cast<int>(cbIssuer), static_cast<int>(cbSerial));
  uint32_t rc = 0;
  FindExit exitLine{"DoFindUserCertAndPublicKey", rc};
  Log_Dump(LOG_CRYPT, "SerialNumber:", pbSerial, pbSerial != nullptr ? cbSerial : 0);
  CAInfo *ca = nullptr;
  if (pbIssuer != nullptr && cbIssuer != 0) {
    ca = TrustCAList_FindCA(pbIssuer, cbIssuer);
    if (ca == nullptr) {
      uint8_t cert[kCertBuffer];
      uint32_t cb = sizeof cert;
      // Learns the token's CA, then searches again by the requested issuer, because the CA just
      // added may have another subject. Failures are not returned; ca simply stays null.
      if (Crypt_ReadCert(hProv, kTokenCaCert, cert, &cb) == 0 && TrustCAList_AddCA(cert, cb) == 0)
        ca = TrustCAList_FindCA(pbIssuer, cbIssuer);
    }
  }
  // Once a CA is known its result is final; the issuer comparison below is not tried after it.
  if (ca != nullptr)
    return rc = DoFindUserCertAndPublicKeyEx(hProv, ca, pbSerial, cbSerial, pbCert, pcbCert, pdwPkAlgId, pbPubKey,
                                             pcbPubKey, pNotAfter);

  // No CA: the token's own certificates by issuer and serial number.
  const KeyOutputs out{pdwPkAlgId, pbPubKey, pcbPubKey, pNotAfter};
  const TokenCertRule rule{pbIssuer, cbIssuer, nullptr, pbSerial, cbSerial};
  // Certificate 1 comes before 2 here, the reverse of the look-up by CA, and certificate 0 is not
  // considered.
  for (uint32_t num : {kTokenExchangeCert, kTokenSignCert}) {
    bool matched = false;
    rc = TakeTokenCert(hProv, num, rule, pbCert, pcbCert, out, &matched);
    // Unlike the look-up by CA, a read error other than not-found ends the search and reaches the
    // caller.
    if (matched || rc != TESSEL_ERR_CERT_NOT_FOUND) return rc;
  }
  LOG_LOCATION(LOG_CRYPT);
  // Reached when neither certificate matched; the caller gets the untrusted-CA code because no
  // listed CA was found for the request.
  return rc = TESSEL_ERR_CA_UNTRUSTED;
}

uint32_t Crypt_GetUserPublicKeyEx(HPROV hProv, const uint8_t *pbIssuer, uint32_t cbIssuer, const uint8_t *pbSerial,
                                  uint32_t cbSerial, uint8_t *pbPubKey, uint32_t *pcbPubKey, uint8_t *pbCert,
                                  uint32_t *pcbCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_GetUserPublicKeyEx", "  cbIssuer=%d cbSerial=%d\n",
           static_cast<int>(cbIssuer), static_cast<int>(cbSerial));
  uint32_t rc = 0;
  FindExit exitLine{"Crypt_GetUserPublicKeyEx", rc};
  rc = DoFindUserCertAndPublicKey(hProv, pbIssuer, cbIssuer, pbSerial, cbSerial, pbCert, pcbCert, nullptr, pbPubKey,
                                  pcbPubKey, nullptr);
  // The dump needs both pointers: the length comes from *pcbPubKey after the call, and without a
  // buffer there are no key bytes to show.
  if (rc == 0 && pbPubKey != nullptr && pcbPubKey != nullptr) Log_Dump(LOG_CRYPT, "pubkey:", pbPubKey, *pcbPubKey);
  return rc;
}

uint32_t DoFindUserCert(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint32_t dwKeySpec, uint8_t *pbCert,
                        uint32_t *pcbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey, uint32_t *pcbPubKey,
                        CertTime *pNotAfter) {
  const KeyOutputs out{pdwPkAlgId, pbPubKey, pcbPubKey, pNotAfter};
  // The user id is read for kind 16 only; the token's own certificates ignore it.
  switch (dwKeySpec) {
    case kTokenExchangeCert:
    case kTokenSignCert:
      return OwnCert(hProv, dwKeySpec, pbCert, pcbCert, out);
    case kSpecIssuerSerial:
      return ByIssuerSerialBlob(hProv, pbUserId, cbUserId, pbCert, pcbCert, out);
    case kSpecCaUser1:
    case kSpecCaUser2:
    case kSpecCaUser3:
      // CAs of this list carry no name, so a CA named in text is never found.
      return TESSEL_ERR_CA_UNTRUSTED;
    // Kind 0 ends here too, so the token's CA certificate cannot be fetched by its number this
    // way.
    default:
      return TESSEL_ERR_PARAMETER;
  }
}
