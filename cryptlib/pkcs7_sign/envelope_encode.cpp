// Encoding of enveloped and signed-and-enveloped messages from their parts:
// recipient and signer are named by issuer and serial number taken from
// their certificates.
#include <cstring>
#include <memory>
#include <vector>

#include "cryptlib/alg_ids.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// Turns ready-made parts (wrapped key, encrypted content, encrypted signature) into a DER message;
// nothing is encrypted or signed here. Both public functions decode the certificates, fill ASN
// structures through FillRecipient and FillContent, and let EncodeWrapped measure and write the
// result inside a ContentInfo. The structures mostly point into caller buffers and local objects
// instead of copying them, so everything they refer to must stay alive until EncodeWrapped
// returns. SM2 selects other content types, message types and algorithm identifiers.
constexpr uint32_t kAlgSm2 = 0x10;
constexpr uint32_t kAlgSm2Sign = 0x17;      // SM2 as a signer's algorithm
constexpr uint32_t kAlgSm2Encrypt = 0x1A;   // SM2 as an enveloped recipient's algorithm

const char kDataRsa[] = "1.2.840.113549.1.7.1";
const char kDataSm2[] = "1.2.156.10197.6.1.4.2.1";

// Shared by every algorithm that NullParamsAlg fills in. It is not const only because DerBlob
// holds a writable pointer, and its bytes must not be changed.
uint8_t kNullParams[2] = {DER_TAG_NULL, 0x00};

// Mem_Free takes the address of the pointer, so it is given the deleter's own parameter, and the
// unique_ptr itself is not touched.
struct TbsFree {
  void operator()(AsnTBSCert *p) const { Mem_Free(&p); }
};
using TbsPtr = std::unique_ptr<AsnTBSCert, TbsFree>;

uint32_t DecodeCert(const uint8_t *pbCert, uint32_t cbCert, TbsPtr *pTbs) {
  if (pbCert == nullptr || cbCert == 0) return TESSEL_ERR_PARAMETER;
  AsnTBSCert *tbs = nullptr;
  uint32_t rc = Cert_DecodeCertInfo(pbCert, cbCert, &tbs);
  // Ownership is taken before rc is looked at, so a structure left behind by a failed decode is
  // released as well.
  pTbs->reset(tbs);
  return rc;
}

// An algorithm with the NULL parameters 05 00.
uint32_t NullParamsAlg(uint32_t dwAlgId, AsnAlgId *pAlg) {
  const char *oid = Alg_IdToOid(dwAlgId);
  if (oid == nullptr) return TESSEL_ERR_ALG_OID;
  pAlg->algorithm = const_cast<char *>(oid);
  pAlg->algparams = DerBlob{sizeof kNullParams, kNullParams};
  return 0;
}

// The content part: its type, the algorithm with the initial vector as an
// OCTET STRING (NULL parameters without one) and, with
// ENV_FLAG_WITH_CONTENT, the encrypted content. ivElement keeps the
// parameter element alive.
uint32_t FillContent(uint32_t dwFlags, bool bSm2, uint32_t dwEncAlgId, const uint8_t *pbIV, uint32_t cbIV,
                     const uint8_t *pbEncContent, uint32_t cbEncContent, std::vector<uint8_t> *ivElement,
                     AsnEncedContInf *pInfo) {
  pInfo->contentType = const_cast<char *>(bSm2 ? kDataSm2 : kDataRsa);
  // Sets NULL parameters first; the block below replaces them when there is an initial vector.
  uint32_t rc = NullParamsAlg(dwEncAlgId, &pInfo->contEncAlg);
  if (rc != 0) return rc;
  if (pbIV != nullptr && cbIV != 0) {
    // The element is built by hand with a single length byte, which in DER can express at most
    // 127.
    if (cbIV > 127) return TESSEL_ERR_INPUT_LENGTH;
    // A 16-byte vector becomes 18 bytes: 04 10 followed by the vector.
    ivElement->assign(2 + cbIV, 0);
    (*ivElement)[0] = DER_TAG_OCTET_STRING;
    (*ivElement)[1] = static_cast<uint8_t>(cbIV);
    memcpy(ivElement->data() + 2, pbIV, cbIV);
    pInfo->contEncAlg.algparams = DerBlob{static_cast<uint32_t>(ivElement->size()), ivElement->data()};
  }
  // Without the flag the blob stays empty as the caller initialised it, and the ciphertext has to
  // travel outside the message.
  if ((dwFlags & ENV_FLAG_WITH_CONTENT) != 0)
    pInfo->encedContent = DerBlob{cbEncContent, const_cast<uint8_t *>(pbEncContent)};
  return 0;
}

// The recipient: version, issuer and serial number of its certificate,
// the key-encryption algorithm and the wrapped key.
uint32_t FillRecipient(const AsnTBSCert &tbs, uint32_t dwVersion, uint32_t dwKeyEncAlgId, const uint8_t *pbEncKey,
                       uint32_t cbEncKey, AsnRecipient *pRecip) {
  pRecip->Version = dwVersion;
  // Issuer and serial number are taken over from the decoded certificate as they are, so both
  // callers keep that certificate in scope until the message is written.
  pRecip->issue_Serial = AsnIssuerSerial{tbs.Issuer, tbs.SerialNum};
  uint32_t rc = NullParamsAlg(dwKeyEncAlgId, &pRecip->keyEncAlg);
  if (rc != 0) return rc;
  pRecip->EncedKey = DerBlob{cbEncKey, const_cast<uint8_t *>(pbEncKey)};
  return 0;
}

// The message inside its ContentInfo, written straight into the output:
// the encrypted content is the bulk of a message and is copied once, not
// first into an inner encoding and then again into the wrapper.
uint32_t EncodeWrapped(uint32_t dwStructType, void *pvStruct, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pcbOut == nullptr) return TESSEL_ERR_ARGUMENT;
  const char *contentType = PKCS7_ContentTypeToOid(dwStructType);
  if (contentType == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
  uint8_t oid[64];
  uint32_t cbOid = sizeof oid;
  uint32_t rc = DER_EncodeObjectId(DER_TAG_OID, &contentType, oid, &cbOid);
  if (rc != 0) return rc;
  uint32_t cbInner = 0;
  // The first pass only measures, because both outer headers need the inner length before anything
  // can be written.
  rc = PKCS7_EncodeObject(ASN_ENCODING_TYPE, dwStructType, pvStruct, nullptr, &cbInner);
  if (rc != 0) return rc;
  // With a 300-byte inner message and an 11-byte OID element, the explicit part is 1 + 3 + 300 =
  // 304, the content 315 and the total 1 + 3 + 315 = 319. The sums are 64-bit so that they cannot
  // wrap; the cast two lines down may cut cbContent, but the check after it rejects that case.
  const uint64_t cbExplicit = 1 + uint64_t{Der_LengthSize(cbInner)} + cbInner;
  const uint64_t cbContent = cbOid + cbExplicit;
  const uint64_t cbTotal = 1 + uint64_t{Der_LengthSize(static_cast<uint32_t>(cbContent))} + cbContent;
  if (cbContent > UINT32_MAX || cbTotal > UINT32_MAX) return TESSEL_ERR_INPUT_LENGTH;
  BufferCheck w = CheckBufferLength(pbOut, pcbOut, static_cast<uint32_t>(cbTotal));
  if (!w.bWrite) return w.dwResult;
  uint8_t *p = pbOut;
  p += Der_WriteHeader(p, DER_TAG_SEQUENCE, static_cast<uint32_t>(cbContent));
  memcpy(p, oid, cbOid);
  p += cbOid;
  p += Der_WriteHeader(p, DER_TAG_CONTEXT_CONSTRUCTED, cbInner);
  // Offers the engine exactly the measured room, which is what remains of the checked output at
  // this point.
  uint32_t cbWritten = cbInner;
  rc = PKCS7_EncodeObject(ASN_ENCODING_TYPE, dwStructType, pvStruct, p, &cbWritten);
  // The headers already carry cbInner, so an encoding of another length would leave a malformed
  // message and is reported as an error.
  if (rc == 0 && cbWritten != cbInner) rc = TESSEL_ERR_CSP_INTERNAL;
  return rc;
}

}  // namespace

uint32_t PKCS7_EncodeEnvelopedDataEx(uint32_t dwFlags, const uint8_t *pbCert, uint32_t cbCert, uint32_t dwPkAlgId,
                                     const uint8_t *pbEncKey, uint32_t cbEncKey, uint32_t dwEncAlgId,
                                     const uint8_t *pbIV, uint32_t cbIV, const uint8_t *pbEncContent,
                                     uint32_t cbEncContent, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData) {
  try {
    TbsPtr tbs;
    uint32_t rc = DecodeCert(pbCert, cbCert, &tbs);
    if (rc != 0) return rc;
    const bool sm2 = dwPkAlgId == kAlgSm2;
    AsnRecipient recip{};
    // SM2 arrives as the key algorithm 0x10 but is written with the identifier of 0x1A; other
    // algorithms keep their own.
    rc = FillRecipient(*tbs, 0, sm2 ? kAlgSm2Encrypt : dwPkAlgId, pbEncKey, cbEncKey, &recip);
    if (rc != 0) return rc;
    AsnEnvelopData msg{};
    msg.Version = 0;
    msg.recipInfos = DerArray{1, &recip};
    // Holds the vector's encoded element, which msg points to, so it must outlive FillContent and
    // last until EncodeWrapped is done.
    std::vector<uint8_t> ivElement;
    rc = FillContent(dwFlags, sm2, dwEncAlgId, pbIV, cbIV, pbEncContent, cbEncContent, &ivElement, &msg.encedContInf);
    if (rc != 0) return rc;
    return EncodeWrapped(sm2 ? ASN_MSG_SM2ENVLPDATA : ASN_MSG_ENVELOPDATA, &msg, pbEnvelopedData, pcbEnvelopedData);
  } catch (const std::bad_alloc &) {
    return TESSEL_ERR_MEMORY;
  }
}

uint32_t PKCS7_EncodeSignEnvDataEx(uint32_t dwFlags, const uint8_t *pbCert, uint32_t cbCert, uint32_t dwPkAlgId,
                                   const uint8_t *pbEncKey, uint32_t cbEncKey, uint32_t dwEncAlgId,
                                   const uint8_t *pbIV, uint32_t cbIV, const uint8_t *pbEncContent,
                                   uint32_t cbEncContent, const Pkcs7EnvSigner *pSigner, uint8_t *pbEnvelopedData,
                                   uint32_t *pcbEnvelopedData) {
  if (pSigner == nullptr) return TESSEL_ERR_PARAMETER;
  try {
    TbsPtr recipTbs, signerTbs;
    uint32_t rc = DecodeCert(pbCert, cbCert, &recipTbs);
    if (rc == 0) rc = DecodeCert(pSigner->pbCert, pSigner->cbCert, &signerTbs);
    if (rc != 0) return rc;
    // One SM2 key on either side is enough: an RSA signer with an SM2 recipient still gives the
    // SM2 message and content types.
    const bool sm2 = pSigner->dwPkAlgId == kAlgSm2 || dwPkAlgId == kAlgSm2;
    AsnRecipient recip{};
    // Here dwPkAlgId is used unmapped, unlike in the enveloped form, so an SM2 recipient is
    // written with the identifier of 0x10.
    rc = FillRecipient(*recipTbs, 0, dwPkAlgId, pbEncKey, cbEncKey, &recip);
    if (rc != 0) return rc;

    AsnSignerInfo signer{};
    signer.Version = 1;
    signer.issue_Serial = AsnIssuerSerial{signerTbs->Issuer, signerTbs->SerialNum};
    rc = NullParamsAlg(pSigner->dwHashAlgId, &signer.digestAlg);
    if (rc == 0)
      rc = NullParamsAlg(pSigner->dwPkAlgId == kAlgSm2 ? kAlgSm2Sign : pSigner->dwPkAlgId, &signer.digestEncAlg);
    if (rc != 0) return rc;
    // The SET OF that was signed; the engine writes it with the [0] tag.
    if (pSigner->pbAuthAttrs != nullptr && pSigner->cbAuthAttrs != 0)
      signer.authAttrs = DerBlob{pSigner->cbAuthAttrs, const_cast<uint8_t *>(pSigner->pbAuthAttrs)};
    // The signature arrives already encrypted under the session key and is stored unchanged.
    signer.encedDigest = DerBlob{pSigner->cbEncSignature, const_cast<uint8_t *>(pSigner->pbEncSignature)};

    // With a single signer, the message's list of digest algorithms is a copy of that signer's one
    // entry.
    AsnAlgId digestAlg = signer.digestAlg;
    AsnSignEnvData msg{};
    msg.Version = 1;
    msg.recipInfos = DerArray{1, &recip};
    msg.digestAlgs = DerArray{1, &digestAlg};
    std::vector<uint8_t> ivElement;
    rc = FillContent(dwFlags, sm2, dwEncAlgId, pbIV, cbIV, pbEncContent, cbEncContent, &ivElement, &msg.encedContInf);
    if (rc != 0) return rc;
    // Copies only the pointer and length pairs; the certificate bytes stay with the caller. A null
    // pCerts gives an empty vector whatever cCerts says, and the certificates field is then left
    // unset.
    std::vector<DerBlob> certs(pSigner->pCerts != nullptr ? pSigner->pCerts : static_cast<const DerBlob *>(nullptr),
                               pSigner->pCerts != nullptr ? pSigner->pCerts + pSigner->cCerts : nullptr);
    if (!certs.empty()) msg.certificates = DerArray{static_cast<uint32_t>(certs.size()), certs.data()};
    msg.signerInfos = DerArray{1, &signer};
    return EncodeWrapped(sm2 ? ASN_MSG_SM2SIGEVDATA : ASN_MSG_SIGNENVDATA, &msg, pbEnvelopedData, pcbEnvelopedData);
  } catch (const std::bad_alloc &) {
    return TESSEL_ERR_MEMORY;
  }
}
