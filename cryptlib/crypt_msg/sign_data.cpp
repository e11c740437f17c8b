// Signed-data creation: the digest and the signature on the token, the
// authenticated attributes and the message around them.
#include <atomic>
#include <cstring>
#include <memory>

#include "cryptlib/alg_ids.h"
#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/sm2_formats.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/crypt_msg/crypt_msg.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Key algorithm numbers (1, 0x10), signature algorithm numbers (6, 0x17, 0x20) and hash numbers
// are separate sets. Only 0x20 is used in two of them: as a signature algorithm in SignPlan and as
// dwPkAlgId when the message is encoded.
constexpr uint32_t kAlgRsa = 1;
constexpr uint32_t kAlgSm2 = 0x10;
constexpr uint32_t kSignSm2Sm3 = 0x17;
constexpr uint32_t kSignSm2Bank = 0x20;  // SM2 signature written under its own identifier
constexpr uint32_t kSignSha1Rsa = 6;
constexpr uint32_t kHashSha1 = 0x220;
constexpr uint32_t kHashSm3 = 0x21;
constexpr uint32_t kKeySpecSign = 2;

// The first two identifiers name the content and follow the form of the message; the four below
// name the signer's attributes and are the same in both forms.
constexpr char kOidRsaData[] = "1.2.840.113549.1.7.1";
constexpr char kOidSm2Data[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
constexpr char kOidSigningTime[] = "1.2.840.113549.1.9.5";
constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kOidSequenceNumber[] = "1.2.840.113549.1.9.25.4";

// The text of the sequence-number attribute, set at library start-up.
constexpr char kSequenceText[] = "20190901080000BJ";
// Null means that signers get no sequence-number attribute. The pointer is atomic because signings
// may read it while start-up stores it.
std::atomic<const char *> g_pszSequenceText{nullptr};

// Capacity offered for each value except the sequence number. The longest digest is 64 bytes,
// which makes an OCTET STRING of 66 bytes with tag and length, so 130 leaves room.
constexpr uint32_t kAttrValueBuffer = 130;
constexpr uint32_t kSequenceValueBuffer = 256;

// A PKCS#1 RSA signature is as long as the modulus; an SM2 DER signature
// changes by a few bytes from one signing to the next.
constexpr uint32_t kSm2SignatureBound = SM2_DER_SIGNATURE_MAX;

// The working area of one signing.
struct SignWork {
  // Bounds both a digest computed here and one given by the caller; the second is checked against
  // it before it is copied.
  uint8_t digest[SIGN_DIGEST_MAX];
  // 512 bytes hold an RSA signature of a 4096-bit key.
  uint8_t signature[SIGN_SIGNATURE_MAX];
  uint8_t attrs[SIGN_AUTH_ATTRS_MAX];
  uint8_t cert[SIGN_CERT_MAX];
  // Filled only when SIGN_FLAG_TWO_CERTS is set.
  uint8_t cert2[SIGN_CERT_MAX];
};

// Both SM2 numbers select the SM2 content types and message structure. Any other value, including
// the 0 of a message without signer, selects the RSA form.
bool IsSm2Form(uint32_t dwPkAlgId) { return dwPkAlgId == kAlgSm2 || dwPkAlgId == kSignSm2Bank; }

// One attribute value encoded by itself into its own buffer.
struct AttrValue {
  // Sized for the largest capacity passed to EncodeValue; a caller must not pass a cbBuffer above
  // it.
  uint8_t buf[kSequenceValueBuffer];
  // Points into buf of the same object, so a copied AttrValue would still refer to the buffer of
  // the original.
  DerBlob blob;
};

// The encoder takes the capacity in cb and leaves the encoded length there. The blob is set only
// on success, so after an error the value must not be added to an attribute.
uint32_t EncodeValue(const DerType &type, uint32_t dwTag, void *pvValue, uint32_t cbBuffer, AttrValue *pOut) {
  uint32_t cb = cbBuffer;
  uint32_t rc = type.pfnEncode(dwTag, pvValue, pOut->buf, &cb);
  if (rc != 0) return rc;
  pOut->blob = DerBlob{cb, pOut->buf};
  return 0;
}

// What a signing chose: algorithms, the key, and whether attributes are signed.
struct SignPlan {
  uint32_t dwSignAlg;  // low 16 bits of dwSignAlgId, or the one chosen from the key
  uint32_t dwKeySpec;
  uint32_t dwPkAlgId;
  uint32_t dwHashAlgId;
  bool bAttrs;
  bool bDigestGiven;
  const CertTime *pSignTime;
};

// Fills in the key and hash algorithm from the caller's signature algorithm, or all three from the
// signing key on the token when the caller gave 0. In that case an RSA key gets SHA-1 with RSA,
// and any other key is treated as SM2 with SM3.
uint32_t ChooseAlgorithms(HPROV hProv, SignPlan *plan) {
  if (plan->dwSignAlg != 0) {
    uint32_t rc = Alg_SignToKey(plan->dwSignAlg, &plan->dwPkAlgId);
    if (rc != 0) return rc;
    return Alg_SignToHash(plan->dwSignAlg, &plan->dwHashAlgId);
  }
  uint32_t dwTokenAlg = 0;
  uint32_t rc = Crypt_GetProvPkAlgId(hProv, kKeySpecSign, &dwTokenAlg, nullptr);
  if (rc != 0) return rc;
  if (dwTokenAlg == kAlgRsa) {
    plan->dwSignAlg = kSignSha1Rsa;
    plan->dwPkAlgId = kAlgRsa;
    plan->dwHashAlgId = kHashSha1;
  } else {
    plan->dwSignAlg = kSignSm2Sm3;
    plan->dwPkAlgId = kAlgSm2;
    plan->dwHashAlgId = kHashSm3;
  }
  return 0;
}

// The algorithm the message names for its signer, which also picks its form.
uint32_t MessagePkAlg(const SignPlan &plan) {
  // With 0x20 the signature is still made as 0x17 in MakeSignature; only the identifier written
  // into the message differs.
  return plan.dwSignAlg == kSignSm2Bank ? kSignSm2Bank : plan.dwPkAlgId;
}

// Digest, attributes and signature of step "sign" into the working area.
uint32_t MakeSignature(HPROV hProv, const uint8_t *pbData, uint32_t cbData, const SignPlan &plan, SignWork *w,
                       uint32_t *pcbDigest, uint32_t *pcbAttrs, uint32_t *pcbSignature) {
  uint32_t rc = 0;
  if (plan.bDigestGiven) {
    // This check must come before the copy: Crypt_SignData lets some algorithms through without
    // comparing the digest length, so cbData may be any size here.
    if (cbData > SIGN_DIGEST_MAX) return TESSEL_ERR_BUFFER_TOO_SMALL;
    memcpy(w->digest, pbData, cbData);
    *pcbDigest = cbData;
    pbData = nullptr;  // nothing is left to sign directly
    cbData = 0;
  } else {
    *pcbDigest = SIGN_DIGEST_MAX;
    rc = Crypt_Hash(hProv, pbData, cbData, plan.dwHashAlgId, w->digest, pcbDigest);
    if (rc != 0) return rc;
  }
  *pcbSignature = SIGN_SIGNATURE_MAX;
  if (plan.bAttrs) {
    // The content type is part of the signed bytes, so this choice must agree with the one
    // PKCS7_EncodeSignedDataEx makes from the same MessagePkAlg value.
    const uint32_t kind = IsSm2Form(MessagePkAlg(plan)) ? AUTH_ATTR_CONTENT_SM2 : AUTH_ATTR_CONTENT_RSA;
    *pcbAttrs = SIGN_AUTH_ATTRS_MAX;
    rc = PKCS7_EncodeAuthAttrs(w->digest, *pcbDigest, plan.pSignTime, kind, w->attrs, pcbAttrs);
    if (rc != 0) return rc;
    Log_Dump(LOG_CRYPT, "pbEncodedAuthAttrs", w->attrs, *pcbAttrs);
    // The signature covers the encoded attributes, and these carry the digest of the data. 0x20
    // does not arrive here, because SignDataBody never sets bAttrs for it.
    return Crypt_Sign(hProv, w->attrs, *pcbAttrs, plan.dwSignAlg, plan.dwKeySpec, w->signature, pcbSignature);
  }
  // SM2 signs the data themselves, not w->digest: the standard hashes them together with a value
  // derived from the signer's identifier and public key, so a plain digest cannot take their
  // place.
  if (plan.dwSignAlg == kSignSm2Sm3 || plan.dwSignAlg == kSignSm2Bank)
    return Crypt_Sign(hProv, pbData, cbData, kSignSm2Sm3, plan.dwKeySpec, w->signature, pcbSignature);
  return Crypt_SignHash(hProv, w->digest, *pcbDigest, plan.dwSignAlg, plan.dwKeySpec, w->signature, pcbSignature);
}

// The length a caller must provide so that every signing of these inputs
// fits: an SM2 signature is measured at its longest.
uint32_t GuaranteedLength(uint32_t dwFlags, uint32_t dwHashAlgId, const uint8_t *pbData, uint32_t cbData,
                          const uint8_t *pbDigest, uint32_t cbDigest, const SignCertBlob *pCerts, uint32_t cCerts,
                          uint32_t dwPkAlgId, const uint8_t *pbCert, uint32_t cbCert, const uint8_t *pbSignature,
                          uint32_t cbSignature, const CertTime *pSignTime, uint32_t *pcbNeeded) {
  // Only the length of the signature matters for the size, so zeros fill the rest. For example,
  // the two 32-byte integers of an SM2 signature take 70 bytes in DER, but 72 when both need a
  // leading 00. The array must live until the encoding call returns, as pbSignature may point to
  // it.
  uint8_t padded[SIGN_SIGNATURE_MAX] = {};
  if (pbSignature != nullptr && IsSm2Form(dwPkAlgId) && cbSignature < kSm2SignatureBound) {
    memcpy(padded, pbSignature, cbSignature);
    pbSignature = padded;
    cbSignature = kSm2SignatureBound;
  }
  // The null output buffer makes this a pure size query; the padded signature is never written to
  // a message.
  return PKCS7_EncodeSignedDataEx(dwFlags, dwHashAlgId, pbData, cbData, pbDigest, cbDigest, pCerts, cCerts, pSignTime,
                                  dwPkAlgId, pbCert, cbCert, pbSignature, cbSignature, nullptr, pcbNeeded);
}

// Signs first and encodes afterwards, also for a size query, so asking for the length already uses
// the private key once. The usual pair of calls therefore makes two signatures, and the second SM2
// one may differ in length from the first.
uint32_t SignDataBody(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                      const CertTime *pSignTime, uint32_t dwFlags, uint8_t *pbSignedData, uint32_t *pcbSignedData) {
  SignPlan plan{};
  // The low half is the signature algorithm, the high half the key. 0x00020017 gives algorithm
  // 0x17 with key 2; plain 0x17 gives the same, since a high half of 0 falls back to the signing
  // key.
  plan.dwSignAlg = dwSignAlgId & 0xFFFF;
  plan.dwKeySpec = dwSignAlgId >> 16;
  if (plan.dwKeySpec == 0) plan.dwKeySpec = kKeySpecSign;
  plan.bDigestGiven = (dwFlags & SIGN_FLAG_DIGEST) != 0;
  plan.pSignTime = pSignTime;

  SignWork *w = nullptr;
  uint32_t rc = Mem_Alloc(&w, sizeof *w);
  if (rc != 0) return rc;
  // Frees the area on every return path. SignWork holds only byte arrays, so releasing it as raw
  // bytes skips no destructor.
  MemBlock<uint8_t> owner(reinterpret_cast<uint8_t *>(w));

  uint32_t cbDigest = 0, cbAttrs = 0, cbSignature = 0;
  const bool bSigner = (dwFlags & SIGN_FLAG_NO_SIGNER) == 0;
  if (bSigner) {
    rc = ChooseAlgorithms(hProv, &plan);
    if (rc != 0) return rc;
    // An SM2 signature cannot be made from a plain digest, so a given digest with 0x17 turns the
    // attributes on even when the caller did not ask: the digest goes into them and they are
    // signed. For 0x20 they stay off, whatever the flags say.
    plan.bAttrs = plan.dwSignAlg != kSignSm2Bank &&
                  ((dwFlags & SIGN_FLAG_AUTH_ATTRS) != 0 || (plan.dwSignAlg == kSignSm2Sm3 && plan.bDigestGiven));
    rc = MakeSignature(hProv, pbData, cbData, plan, w, &cbDigest, &cbAttrs, &cbSignature);
    if (rc != 0) return rc;
  }

  // Read even when no certificate goes into the message, because a signer is named by the issuer
  // and serial number found in it. A token without this certificate therefore fails here.
  uint32_t cbCert = sizeof w->cert;
  rc = Crypt_ReadCert(hProv, plan.dwKeySpec, w->cert, &cbCert);
  if (rc != 0) return rc;
  // The certificate count decides how many entries are used; the second stays empty unless two
  // certificates were asked for.
  SignCertBlob certs[2] = {{cbCert, w->cert}, {0, nullptr}};
  uint32_t cCerts = 0;
  // Tested before SIGN_FLAG_WITH_CERT, so with both flags set the message carries two
  // certificates.
  if (dwFlags & SIGN_FLAG_TWO_CERTS) {
    uint32_t cbCert2 = sizeof w->cert2;
    rc = Crypt_ReadCert(hProv, plan.dwKeySpec & 0xFF00, w->cert2, &cbCert2);
    if (rc != 0) return rc;
    certs[1] = SignCertBlob{cbCert2, w->cert2};
    cCerts = 2;
  } else if (dwFlags & SIGN_FLAG_WITH_CERT) {
    cCerts = 1;
  }

  // The message's own flags: content only when the data are not a digest,
  // attributes whenever they were signed.
  uint32_t dwMsgFlags = dwFlags & ~(SIGN_FLAG_AUTH_ATTRS | SIGN_FLAG_ATTACHED);
  // Set from the plan rather than from dwFlags, so that attributes turned on for an SM2 digest
  // also reach the message. Without them a verifier could not rebuild the signed bytes.
  if (plan.bAttrs) dwMsgFlags |= SIGN_FLAG_AUTH_ATTRS;
  if ((dwFlags & SIGN_FLAG_ATTACHED) && !plan.bDigestGiven) dwMsgFlags |= SIGN_FLAG_ATTACHED;
  // Without a signer no algorithm was chosen; 0 then gives the RSA form, whatever key the token
  // holds.
  const uint32_t dwMsgPkAlg = bSigner ? MessagePkAlg(plan) : 0;
  const uint8_t *pbSig = bSigner ? w->signature : nullptr;

  rc = PKCS7_EncodeSignedDataEx(dwMsgFlags, plan.dwHashAlgId, pbData, cbData, w->digest, cbDigest, certs, cCerts,
                                pSignTime, dwMsgPkAlg, w->cert, cbCert, pbSig, cbSignature, pbSignedData,
                                pcbSignedData);
  Log_Print(LOG_CRYPT, "PKCS7_EncodeSignedDataEx() return 0x%X  \n", rc);
  if ((rc == 0 && pbSignedData == nullptr) || rc == TESSEL_ERR_BUFFER_TOO_SMALL) {
    // A size query, or a buffer too short: the length given back must fit
    // the next signing, whose SM2 signature may be longer than this one.
    uint32_t cbNeeded = 0;
    // rc is left as it was: a size query still returns 0 and a short buffer still returns its
    // error, both with the larger length. A buffer between the two lengths succeeds if this
    // signature fits.
    uint32_t rc2 = GuaranteedLength(dwMsgFlags, plan.dwHashAlgId, pbData, cbData, w->digest, cbDigest, certs,
                                    cCerts, dwMsgPkAlg, w->cert, cbCert, pbSig, cbSignature, pSignTime, &cbNeeded);
    if (rc2 != 0) return rc2;
    if (pcbSignedData != nullptr) *pcbSignedData = cbNeeded;
  }
  if (rc == 0 && pbSignedData != nullptr && pcbSignedData != nullptr)
    Log_Dump(LOG_CRYPT, "Sineded Data(p7):", pbSignedData, *pcbSignedData);
  return rc;
}

}  // namespace

// One signing encodes the attributes twice, once to sign them and once for the message. This must
// run before the first signing, since a text that appears between the two would make the message
// differ from what was signed.
void PKCS7_InitAuthAttrText() { g_pszSequenceText.store(kSequenceText); }

// Each value is encoded into its own buffer first, then the whole list at the end. Equal inputs
// must give equal bytes, because the signature is made over one result and the message carries
// another.
uint32_t PKCS7_EncodeAuthAttrs(const uint8_t *pbDigest, uint32_t cbDigest, const CertTime *pSignTime,
                               uint32_t dwContentKind, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pcbOut == nullptr) return TESSEL_ERR_PARAMETER;
  // Four entries are enough for content type, signing time, digest and sequence number. These
  // three arrays point into each other and must live until the final encoding.
  AttrValue values[4];
  AsnAttribute attrs[4] = {};
  DerBlob attrValue[4] = {};
  uint32_t n = 0;
  // Call it only after values[n] was encoded: it takes that blob, links it as the single value of
  // attribute n and then moves n on. Skipped attributes leave no gap.
  auto add = [&](const char *oid) {
    attrs[n].type = const_cast<char *>(oid);
    attrValue[n] = values[n].blob;
    attrs[n].values = DerArray{1, &attrValue[n]};
    n++;
  };

  const char *contentOid = dwContentKind == AUTH_ATTR_CONTENT_SM2 ? kOidSm2Data : kOidRsaData;
  // The encoder expects the address of a string pointer, not the string itself, hence this
  // variable.
  char *oidValue = const_cast<char *>(contentOid);
  uint32_t rc = EncodeValue(g_DerTypes[DER_OBJECTID], DER_TAG_OID, &oidValue, kAttrValueBuffer, &values[n]);
  if (rc != 0) return rc;
  add(kOidContentType);
  if (pSignTime != nullptr) {
    CertTime t = *pSignTime;
    rc = EncodeValue(g_DerTypes[DER_UTCTIME], DER_TAG_UTC_TIME, &t, kAttrValueBuffer, &values[n]);
    if (rc != 0) return rc;
    add(kOidSigningTime);
  }
  DerBlob digest{cbDigest, const_cast<uint8_t *>(pbDigest)};
  rc = EncodeValue(g_DerTypes[DER_OCTETS], DER_TAG_OCTET_STRING, &digest, kAttrValueBuffer, &values[n]);
  if (rc != 0) return rc;
  add(kOidMessageDigest);
  if (const char *text = g_pszSequenceText.load(); text != nullptr) {
    // The characters without the closing zero, 16 bytes here, are passed as the bytes of an
    // integer, not as a string type.
    DerBlob seq{static_cast<uint32_t>(strlen(text)), reinterpret_cast<uint8_t *>(const_cast<char *>(text))};
    rc = EncodeValue(g_DerTypes[DER_MULTIBYTEUINT], DER_TAG_INTEGER, &seq, kSequenceValueBuffer, &values[n]);
    if (rc != 0) return rc;
    add(kOidSequenceNumber);
  }
  DerArray list{n, attrs};
  return X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, &list, pbOut, pcbOut);
}

uint32_t PKCS7_EncodeSignedDataEx(uint32_t dwFlags, uint32_t dwHashAlgId, const uint8_t *pbData, uint32_t cbData,
                                  const uint8_t *pbDigest, uint32_t cbDigest, const SignCertBlob *pCerts,
                                  uint32_t cCerts, const CertTime *pSignTime, uint32_t dwPkAlgId,
                                  const uint8_t *pbCert, uint32_t cbCert, const uint8_t *pbSignature,
                                  uint32_t cbSignature, uint8_t *pbSignedData, uint32_t *pcbSignedData) {
  // The length pointer is required even when an output buffer is given, as it carries the capacity
  // in and the length out.
  if (pcbSignedData == nullptr || (cCerts != 0 && pCerts == nullptr)) return TESSEL_ERR_PARAMETER;
  const bool bSm2 = IsSm2Form(dwPkAlgId);
  // A null or empty signature is no error: it gives a message with empty digest-algorithm and
  // signer sets, and pbCert is then not decoded.
  const bool bSigned = pbSignature != nullptr && cbSignature != 0;

  // The signer is named by its certificate's issuer and serial number.
  AsnTBSCert *pTBS = nullptr;
  if (bSigned) {
    uint32_t rc = Cert_DecodeCertInfo(pbCert, cbCert, &pTBS);
    if (rc != 0) return rc;
  }
  // The signer's issuer and serial number are taken from this structure, so it is kept until the
  // message is encoded.
  MemBlock<uint8_t> tbsOwner(reinterpret_cast<uint8_t *>(pTBS));

  // Authenticated attributes, encoded again as they were for the signature.
  uint8_t attrs[SIGN_AUTH_ATTRS_MAX];
  uint32_t cbAttrs = 0;
  // The digest, time and content kind must be those used for signing. The exclusion of 0x20
  // matches SignDataBody, which signs no attributes for it.
  if (bSigned && (dwFlags & SIGN_FLAG_AUTH_ATTRS) && dwPkAlgId != kSignSm2Bank) {
    cbAttrs = sizeof attrs;
    uint32_t rc = PKCS7_EncodeAuthAttrs(pbDigest, cbDigest, pSignTime,
                                        bSm2 ? AUTH_ATTR_CONTENT_SM2 : AUTH_ATTR_CONTENT_RSA, attrs, &cbAttrs);
    if (rc != 0) return rc;
  }

  AsnAlgId digestAlg{};
  AsnSignerInfo signer{};
  // The DER encoding of NULL, written as the parameters of both algorithm identifiers.
  static const uint8_t kNullParams[] = {0x05, 0x00};
  const DerBlob nullParams{2, const_cast<uint8_t *>(kNullParams)};
  if (bSigned) {
    const char *hashOid = Alg_IdToOid(dwHashAlgId);
    // For an SM2 key (0x10) the identifier of SM2 with SM3 (0x17) is written; RSA (1) and 0x20 are
    // looked up under their own number.
    const char *keyOid = Alg_IdToOid(dwPkAlgId == kAlgSm2 ? kSignSm2Sm3 : dwPkAlgId);
    if (hashOid == nullptr || keyOid == nullptr) return TESSEL_ERR_ALG_OID;
    digestAlg = AsnAlgId{const_cast<char *>(hashOid), nullParams};
    signer.Version = 1;
    signer.issue_Serial.Issuer = pTBS->Issuer;
    signer.issue_Serial.SerialNum = pTBS->SerialNum;
    signer.digestAlg = digestAlg;
    signer.authAttrs = DerBlob{cbAttrs, cbAttrs != 0 ? attrs : nullptr};
    signer.digestEncAlg = AsnAlgId{const_cast<char *>(keyOid), nullParams};
    signer.encedDigest = DerBlob{cbSignature, const_cast<uint8_t *>(pbSignature)};
  }

  DerBlob certs[2] = {};
  // Must stay ahead of the loop, which would otherwise write past the two entries of certs.
  if (cCerts > 2) return TESSEL_ERR_PARAMETER;
  for (uint32_t i = 0; i < cCerts; i++) certs[i] = DerBlob{pCerts[i].cb, const_cast<uint8_t *>(pCerts[i].pb)};

  AsnSignedData msg{};
  msg.Version = 1;
  msg.digestAlgs = bSigned ? DerArray{1, &digestAlg} : DerArray{0, nullptr};
  msg.encapContentInfo.eContentType = const_cast<char *>(bSm2 ? kOidSm2Data : kOidRsaData);
  // Without the flag or the data, eContent stays empty and the message is detached: a verifier
  // must get the data separately.
  if ((dwFlags & SIGN_FLAG_ATTACHED) && pbData != nullptr)
    msg.encapContentInfo.eContent = DerBlob{cbData, const_cast<uint8_t *>(pbData)};
  msg.certificates = DerArray{cCerts, cCerts != 0 ? certs : nullptr};
  msg.signerInfos = bSigned ? DerArray{1, &signer} : DerArray{0, nullptr};
  return PKCS7_EncodeContents(ASN_ENCODING_TYPE, bSm2 ? ASN_MSG_SM2SIGNEDDATA : ASN_MSG_SIGNEDDATA, &msg,
                              pbSignedData, pcbSignedData);
}

uint32_t Crypt_SignData(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                        const CertTime *pSignTime, uint32_t dwFlags, uint8_t *pbSignedData,
                        uint32_t *pcbSignedData) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_SignData",
           "  dwSignAlgId:0x%08x, dwFlags=0x%x, pbSignedData=%p, *pcbSignedData=%d\n", dwSignAlgId, dwFlags,
           static_cast<void *>(pbSignedData), static_cast<int>(Crypt_OutLen(pcbSignedData)));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_SignData", rc);
  try {
    // Empty input is refused for every mode, including a message without signer.
    if (pbData == nullptr || cbData == 0) return rc = TESSEL_ERR_PARAMETER;
    Log_Dump(LOG_CRYPT, "To be Signed data:", pbData, cbData);
    if ((dwFlags & SIGN_FLAG_DIGEST) && !(dwFlags & SIGN_FLAG_WITH_HEADER)) {
      // The algorithm's own digest length; the key kind in the
      // high bits does not change it.
      const int nHashLen = Alg_DigestLength(dwSignAlgId & 0xFFFF);
      Log_Print(LOG_CRYPT, "dwSignAlgId=0x%x nhashlen=%d cbData=%d \n", dwSignAlgId, nHashLen,
                static_cast<int>(cbData));
      // A length of -2 skips the comparison and leaves the 64-byte limit to MakeSignature; other
      // negative values are refused. With a length of 32, a digest of 20 bytes is an error.
      if (nHashLen != -2 && (nHashLen < 0 || cbData != static_cast<uint32_t>(nHashLen)))
        return rc = TESSEL_ERR_INPUT_LENGTH;
    }
    void *h = hProv;
    // Must succeed before the fields of hProv are read below.
    rc = IsValidProv(&h);
    if (rc != 0) return rc;
    // Such a provider makes the whole message itself, so this comes before the header flag is
    // looked at.
    if (hProv->dwProvType == PROV_TAKEOVER)
      return rc = Crypt_CallSlot<PFN_Crypt_SignData>(hProv, CRYPT_SLOT_SIGN_DATA, h, pbData, cbData, dwSignAlgId,
                                                     pSignTime, dwFlags, pbSignedData, pcbSignedData);
    if (dwFlags & SIGN_FLAG_WITH_HEADER)
      return rc = Crypt_SignWithHeader(hProv, pbData, cbData, dwSignAlgId, dwFlags, pbSignedData, pcbSignedData);
    return rc = SignDataBody(hProv, pbData, cbData, dwSignAlgId, pSignTime, dwFlags, pbSignedData, pcbSignedData);
  } catch (...) {
    // No exception leaves this function; whatever was thrown is reported as a memory error.
    return rc = TESSEL_ERR_MEMORY;
  }
}
