// Signed-data verification: the first signer of a received message, its
// certificate from the caller, the message or the trust list.
#include <cstring>
#include <memory>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/crypt_msg/crypt_msg.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kSignSm2Sm3 = 0x17;
constexpr uint32_t kSpecCert = 0x20;  // the public-key information is a certificate
constexpr uint32_t kSpecRaw = 0x40;   // the public-key information is a raw key
constexpr uint32_t kCertCheckFlags = 1;  // the library's certificate-check setting
constexpr uint32_t kDigestMax = 64;
constexpr uint32_t kPubKeyMax = 512;

// Where a certificate among several must name the signer: the serial
// number's length byte lies at an offset of 10 to 29, the issuer name
// starts after the serial number and no later than offset 79.
constexpr uint32_t kSerialFirst = 10;
constexpr uint32_t kSerialLast = 29;
constexpr uint32_t kIssuerLast = 79;


bool DigestLengthAllowed(uint32_t cb) { return cb == 16 || cb == 20 || cb == 32 || cb == 64; }

bool SameBytes(const uint8_t *a, uint32_t cbA, const uint8_t *b, uint32_t cbB) {
  return cbA == cbB && (cbA == 0 || memcmp(a, b, cbA) == 0);
}

// A part of the message as a pointer into the caller's buffer.
struct Span {
  const uint8_t *pb = nullptr;
  uint32_t cb = 0;
};

uint32_t GetSpan(const Pkcs7Msg *pMsg, uint32_t dwParam, uint32_t dwIndex, Span *out) {
  return PKCS7_MsgGetParam(pMsg, dwParam, dwIndex, PKCS7_PARAM_BY_POINTER, &out->pb, &out->cb);
}

uint32_t GetU32(const Pkcs7Msg *pMsg, uint32_t dwParam, uint32_t dwIndex, uint32_t *pdw) {
  uint32_t cb = sizeof *pdw;
  return PKCS7_MsgGetParam(pMsg, dwParam, dwIndex, 0, pdw, &cb);
}

// Does the certificate name the signer in its first bytes? The serial
// number is compared as the message gives it (without a leading 00) and,
// for serial numbers whose first byte has the top bit set, also in the
// form a certificate must write them, with the 00 in front.
bool CertNamesSigner(const Span &cert, const Span &serial, const Span &issuer) {
  if (serial.cb == 0 || issuer.cb == 0) return false;
  for (uint32_t at = kSerialFirst; at <= kSerialLast; at++) {
    for (uint32_t pad = 0; pad <= 1; pad++) {
      const uint64_t end = uint64_t(at) + 1 + pad + serial.cb;
      if (end > cert.cb) continue;
      if (cert.pb[at] != serial.cb + pad) continue;
      if (pad == 1 && cert.pb[at + 1] != 0x00) continue;
      if (memcmp(cert.pb + at + 1 + pad, serial.pb, serial.cb) != 0) continue;
      for (uint64_t q = end; q <= kIssuerLast && q + issuer.cb <= cert.cb; q++)
        if (memcmp(cert.pb + q, issuer.pb, issuer.cb) == 0) return true;
    }
  }
  return false;
}

// The signer's certificate: the caller's, the message's only one, or the
// first of several that names the signer; none otherwise.
uint32_t ChooseSignerCert(const Pkcs7Msg *pMsg, const uint8_t *pbCert, uint32_t cbCert, const Span &serial,
                          const Span &issuer, Span *out) {
  *out = Span{};
  if (pbCert != nullptr && cbCert != 0) {
    *out = Span{pbCert, cbCert};
    return 0;
  }
  uint32_t cCerts = 0;
  uint32_t rc = GetU32(pMsg, PKCS7_PARAM_CERT_COUNT, 0, &cCerts);
  if (rc != 0) return rc;
  if (cCerts == 1) return GetSpan(pMsg, PKCS7_PARAM_CERT, 0, out);
  for (uint32_t i = 0; i < cCerts; i++) {
    Span cert;
    rc = GetSpan(pMsg, PKCS7_PARAM_CERT, i, &cert);
    if (rc != 0) return rc;
    if (CertNamesSigner(cert, serial, issuer)) {
      *out = cert;
      return 0;
    }
  }
  return 0;
}

// What the signature covers, and the algorithm that made it.
struct SignedBytes {
  const uint8_t *pb = nullptr;
  uint32_t cb = 0;
  MemBlock<uint8_t> attrCopy;  // the attributes in their SET OF form
};

// With authenticated attributes: the digest they carry must be the
// digest of the content or of the caller's data.
uint32_t CheckAttributes(HPROV hProv, const Pkcs7Msg *pMsg, const Span &attrs, const Span &content,
                         uint32_t dwFlags, const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId,
                         SignedBytes *out) {
  uint8_t *copy = nullptr;
  uint32_t rc = Mem_Alloc(&copy, attrs.cb);
  if (rc != 0) return rc;
  *out->attrCopy.out() = copy;
  memcpy(copy, attrs.pb, attrs.cb);
  copy[0] = 0x31;  // the signature covers the SET OF form of the [0] element
  Log_Print(LOG_CRYPT, "%s : %d line .cbAuthAttrs=%d \n", __FILE__, __LINE__, static_cast<int>(attrs.cb));
  Log_Dump(LOG_CRYPT, "pbAuthAttrs", copy, attrs.cb);

  // One byte more than any digest: attributes without a message digest
  // leave the length at that value, which no digest matches.
  uint8_t attrDigest[kDigestMax + 1];
  uint32_t cbAttrDigest = sizeof attrDigest;
  rc = PKCS7_MsgGetParam(pMsg, PKCS7_PARAM_SIGNER_DIGEST, 0, 0, attrDigest, &cbAttrDigest);
  // A message digest too long for any algorithm matches no digest.
  if (rc == TESSEL_ERR_BUFFER_TOO_SMALL) return TESSEL_ERR_SIGNATURE;
  if (rc != 0) return rc;
  uint8_t digest[kDigestMax];
  uint32_t cbDigest = sizeof digest;
  const bool bDigestGiven = (dwFlags & VERIFY_FLAG_DIGEST) != 0;
  if (content.pb != nullptr) {
    rc = Crypt_Hash(hProv, content.pb, content.cb, dwHashAlgId, digest, &cbDigest);
    if (rc != 0) return rc;
    if (bDigestGiven && !SameBytes(digest, cbDigest, pbData, cbData)) return TESSEL_ERR_DATA_FORMAT;
  } else if (bDigestGiven) {
    if (cbData > sizeof digest) return TESSEL_ERR_INPUT_LENGTH;
    memcpy(digest, pbData, cbData);
    cbDigest = cbData;
  } else {
    rc = Crypt_Hash(hProv, pbData, cbData, dwHashAlgId, digest, &cbDigest);
    if (rc != 0) return rc;
  }
  if (!SameBytes(digest, cbDigest, attrDigest, cbAttrDigest)) return TESSEL_ERR_SIGNATURE;
  out->pb = copy;
  out->cb = attrs.cb;
  return 0;
}

// Without attributes the signature covers the content or the caller's data.
uint32_t CheckPlainContent(HPROV hProv, const Span &content, uint32_t dwFlags, const uint8_t *pbData,
                           uint32_t cbData, uint32_t dwSignAlg, uint32_t dwHashAlgId, SignedBytes *out) {
  const bool bDigestGiven = (dwFlags & VERIFY_FLAG_DIGEST) != 0;
  if (dwSignAlg == kSignSm2Sm3 && bDigestGiven) return TESSEL_ERR_COMMAND_PARAMETER;
  if (content.pb != nullptr) {
    if (bDigestGiven) {
      uint8_t digest[kDigestMax];
      uint32_t cbDigest = sizeof digest;
      uint32_t rc = Crypt_Hash(hProv, content.pb, content.cb, dwHashAlgId, digest, &cbDigest);
      if (rc != 0) return rc;
      if (!SameBytes(digest, cbDigest, pbData, cbData)) return TESSEL_ERR_SIGNATURE;
    } else if (cbData != 0 && !SameBytes(content.pb, content.cb, pbData, cbData)) {
      return TESSEL_ERR_DATA_FORMAT;
    }
    out->pb = content.pb;
    out->cb = content.cb;
    return 0;
  }
  out->pb = pbData;
  out->cb = cbData;
  return 0;
}

uint32_t VerifyBody(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                    const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert,
                    uint8_t *pbSignerCert, uint32_t *pcbSignerCert) {
  uint32_t rc = DER_CheckStructure(pbSignedData, cbSignedData, 1);
  if (rc != 0) return rc;
  Pkcs7Msg *raw = nullptr;
  rc = PKCS7_MsgDecode(pbSignedData, cbSignedData, DER_FLAG_NOCOPY, &raw);
  // Whatever keeps the message from decoding, it is not a signed message.
  if (rc != 0) return rc == TESSEL_ERR_MEMORY ? rc : TESSEL_ERR_ENCODING_FORMAT;
  Pkcs7MsgPtr msg(raw);

  uint32_t dwType = 0;
  rc = GetU32(msg.get(), PKCS7_PARAM_TYPE, 0, &dwType);
  if (rc != 0) return rc;
  if (dwType != ASN_MSG_SIGNEDDATA && dwType != ASN_MSG_SM2SIGNEDDATA && dwType != ASN_MSG_CLASIGNED)
    return TESSEL_ERR_ENCODING_FORMAT;
  uint32_t cSigners = 0;
  rc = GetU32(msg.get(), PKCS7_PARAM_SIGNER_COUNT, 0, &cSigners);
  if (rc != 0) return rc;
  if (cSigners == 0) return MSG_ERR_NO_SIGNER;

  const bool bDigestGiven = (dwFlags & VERIFY_FLAG_DIGEST) != 0;
  Span content;
  rc = GetSpan(msg.get(), PKCS7_PARAM_CONTENT, 0, &content);
  if (rc != 0) return rc;
  if (content.pb != nullptr && !bDigestGiven && cbData != 0) {
    Log_Dump(LOG_CRYPT, "pbContent", content.pb, content.cb);
    Log_Dump(LOG_CRYPT, "pbData", pbData, cbData);
    if (!SameBytes(content.pb, content.cb, pbData, cbData)) return TESSEL_ERR_DATA_FORMAT;
  }

  uint32_t dwHashAlgId = 0, dwSignerAlg = 0, dwSignAlg = 0;
  rc = GetU32(msg.get(), PKCS7_PARAM_SIGNER_HASH_ALG, 0, &dwHashAlgId);
  if (rc == 0) rc = GetU32(msg.get(), PKCS7_PARAM_SIGNER_SIGN_ALG, 0, &dwSignerAlg);
  if (rc != 0) return rc;
  Log_Print(LOG_CRYPT, "dwSignAlgId=0x%x  dwHashAlgId=0x%x.\n", dwSignerAlg, dwHashAlgId);
  rc = Alg_MakeSignAlg(dwSignerAlg, dwHashAlgId, &dwSignAlg);
  if (rc != 0) return rc;

  Span attrs;
  rc = GetSpan(msg.get(), PKCS7_PARAM_SIGNER_AUTH_ATTR, 0, &attrs);
  if (rc != 0) return rc;
  SignedBytes bytes;
  if (attrs.pb != nullptr && attrs.cb != 0)
    rc = CheckAttributes(hProv, msg.get(), attrs, content, dwFlags, pbData, cbData, dwHashAlgId, &bytes);
  else
    rc = CheckPlainContent(hProv, content, dwFlags, pbData, cbData, dwSignAlg, dwHashAlgId, &bytes);
  if (rc != 0) return rc;

  Span signature, issuer, serial;
  rc = GetSpan(msg.get(), PKCS7_PARAM_SIGNER_SIGNATURE, 0, &signature);
  if (rc == 0) rc = GetSpan(msg.get(), PKCS7_PARAM_SIGNER_ISSUER, 0, &issuer);
  if (rc == 0) rc = GetSpan(msg.get(), PKCS7_PARAM_SIGNER_SERIAL, 0, &serial);
  if (rc != 0) return rc;
  Log_Dump(LOG_CRYPT, "第一个签名者证书签发者", issuer.pb, issuer.cb);
  Log_Dump(LOG_CRYPT, "第一个签名者序列号", serial.pb, serial.cb);

  Span cert;
  rc = ChooseSignerCert(msg.get(), pbCert, cbCert, serial, issuer, &cert);
  if (rc != 0) return rc;
  if (cert.pb != nullptr) {
    Log_Dump(LOG_CRYPT, "签名者证书", cert.pb, cert.cb);
    if (pcbSignerCert != nullptr) {
      rc = CheckAndCopyData(pbSignerCert, pcbSignerCert, cert.pb, cert.cb);
      if (rc != 0) return rc;
    }
    rc = Crypt_VerifyUserCert(hProv, cert.pb, cert.cb, kCertCheckFlags);
    if (rc != 0) return rc;
    return Crypt_VerifySign(hProv, bytes.pb, bytes.cb, dwSignAlg, kSpecCert, signature.pb, signature.cb, cert.pb,
                            cert.cb);
  }
  uint8_t key[kPubKeyMax];
  uint32_t cbKey = sizeof key;
  rc = Crypt_GetUserPublicKeyEx(hProv, issuer.pb, issuer.cb, serial.pb, serial.cb, key, &cbKey, pbSignerCert,
                                pcbSignerCert);
  if (rc != 0) return rc;
  return Crypt_VerifySign(hProv, bytes.pb, bytes.cb, dwSignAlg, kSpecRaw, signature.pb, signature.cb, key, cbKey);
}

}  // namespace

uint32_t Crypt_VerifySignedDataEx(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData,
                                  uint32_t dwFlags, const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert,
                                  uint32_t cbCert, uint8_t *pbSignerCert, uint32_t *pcbSignerCert) {
  if ((dwFlags & VERIFY_FLAG_HEADER) && cbSignedData == SIGN_HEADER_RECORD_BYTES)
    return VerifySignWithHeader(hProv, pbSignedData, cbSignedData, dwFlags, pbData, cbData, pbCert, cbCert,
                                pbSignerCert, pcbSignerCert);
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_VerifySignedDataEx", "  hProv=%p dwFlags=0x%x\n",
           static_cast<void *>(hProv), dwFlags);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_VerifySignedDataEx", rc);
  try {
    Log_Dump(LOG_CRYPT, "Signed data:", pbSignedData, pbSignedData != nullptr ? cbSignedData : 0);
    Log_Dump(LOG_CRYPT, "To be Signed data:", pbData, pbData != nullptr ? cbData : 0);
    if (pbSignedData == nullptr || cbSignedData == 0) return rc = TESSEL_ERR_PARAMETER;
    if ((dwFlags & VERIFY_FLAG_DIGEST) && !DigestLengthAllowed(cbData)) return rc = TESSEL_ERR_INPUT_LENGTH;
    if (pbData == nullptr) cbData = 0;
    return rc = VerifyBody(hProv, pbSignedData, cbSignedData, dwFlags, pbData, cbData, pbCert, cbCert, pbSignerCert,
                           pcbSignerCert);
  } catch (...) {
    return rc = TESSEL_ERR_MEMORY;
  }
}

uint32_t Crypt_VerifySignedData(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                                const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_VerifySignedData", "  dwFlags=0x%x cbSignedData=%d cbData=%d\n", dwFlags,
           static_cast<int>(cbSignedData), static_cast<int>(cbData));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_VerifySignedData", rc);
  if (pbSignedData == nullptr || cbSignedData == 0) return rc = TESSEL_ERR_PARAMETER;
  if ((dwFlags & VERIFY_FLAG_DIGEST) && !DigestLengthAllowed(cbData)) return rc = TESSEL_ERR_INPUT_LENGTH;
  if (hProv != nullptr && hProv->dwProvType == PROV_TAKEOVER) {
    void *h = hProv;
    rc = IsValidProv(&h);
    if (rc != 0) return rc;
    return rc = Crypt_CallSlot<PFN_Crypt_VerifySignedData>(hProv, CRYPT_SLOT_VERIFY_SIGNED_DATA, h, pbSignedData,
                                                            cbSignedData, dwFlags, pbData, cbData, pbCert, cbCert);
  }
  return rc = Crypt_VerifySignedDataEx(hProv, pbSignedData, cbSignedData, dwFlags, pbData, cbData, pbCert, cbCert,
                                       nullptr, nullptr);
}
