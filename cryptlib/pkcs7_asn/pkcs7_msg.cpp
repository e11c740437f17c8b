// Message decoding and typed access to the parts of a message.
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"

#include <cstring>
#include <memory>

#include "cryptlib/alg_ids.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// Decodes a message in two passes and hands out its parts by parameter number. PKCS7_MsgDecode
// learns the content type from the outer ContentInfo, then decodes the inner structure into the
// block that pvContent holds until PKCS7_MsgFree. PKCS7_MsgGetParam turns the message type into a
// Kind, checks that this kind has the parameter, and gathers the matching fields in a View before
// reading them. Parts leave through small output helpers that lend a pointer or copy. Signing time
// and message digest are parsed from the signer's attributes on each request.
constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kOidSigningTime[] = "1.2.840.113549.1.9.5";

// Groups message types by the struct that pvContent is cast to; a type under the wrong kind would
// have its block read with the wrong layout.
enum class Kind { kSigned, kEnveloped, kSignedEnveloped, kDigested, kEncrypted, kNone };

Kind KindOf(uint32_t dwMsgType) {
  switch (dwMsgType) {
    case ASN_MSG_SIGNEDDATA: case ASN_MSG_SPCINDIRECT: case ASN_MSG_AUTHENVELOPED: case ASN_MSG_SM2SIGNEDDATA:
    case ASN_MSG_CLASIGNED: case ASN_MSG_SM9SIGNEDDATA: return Kind::kSigned;
    case ASN_MSG_ENVELOPDATA: case ASN_MSG_SM2ENVLPDATA: case ASN_MSG_CLAENVELOPED: return Kind::kEnveloped;
    case ASN_MSG_SIGNENVDATA: case ASN_MSG_SM2SIGEVDATA: case ASN_MSG_CLASIGNENVED: return Kind::kSignedEnveloped;
    case ASN_MSG_DIGESTDATA: return Kind::kDigested;
    case ASN_MSG_ENCRYPTDATA: return Kind::kEncrypted;
    default: return Kind::kNone;
  }
}

// The template a message type's inner structure decodes with.
uint32_t InnerTemplate(uint32_t dwMsgType) {
  switch (dwMsgType) {
    case ASN_MSG_SIGNEDDATA: case ASN_MSG_SM2SIGNEDDATA: case ASN_MSG_SM9SIGNEDDATA: return ASN_MSG_SIGNEDDATA2;
    case ASN_MSG_CLASIGNED: return ASN_MSG_CLASIGNED2;
    default: return dwMsgType;
  }
}

struct BlockFree {
  // p is a by-value copy, so Mem_Free gets the address of that local. unique_ptr does not call
  // this for null, so a decode that leaves its pointer null needs no special case.
  void operator()(void *p) const { Mem_Free(&p); }
};

// The parts of one message, gathered by kind.
struct View {
  // These pointers borrow from the decoded block and last no longer than it does; fields the kind
  // does not have stay null.
  const DerArray *signers = nullptr;
  const DerArray *certs = nullptr;
  const DerArray *recipients = nullptr;
  const AsnEncedContInf *enc = nullptr;
  const AsnSignedData *sd = nullptr;
  const AsnDigestData *dd = nullptr;
};

View ViewOf(Kind kind, const void *pv) {
  View v;
  switch (kind) {
    case Kind::kSigned:
      v.sd = static_cast<const AsnSignedData *>(pv);
      v.signers = &v.sd->signerInfos;
      v.certs = &v.sd->certificates;
      break;
    case Kind::kEnveloped: {
      const AsnEnvelopData *e = static_cast<const AsnEnvelopData *>(pv);
      v.recipients = &e->recipInfos;
      v.enc = &e->encedContInf;
      break;
    }
    // sd stays null here, so PKCS7_PARAM_CONTENT returns the encrypted content from enc even
    // though the message has signers.
    case Kind::kSignedEnveloped: {
      const AsnSignEnvData *e = static_cast<const AsnSignEnvData *>(pv);
      v.recipients = &e->recipInfos;
      v.enc = &e->encedContInf;
      v.signers = &e->signerInfos;
      v.certs = &e->certificates;
      break;
    }
    case Kind::kDigested:
      v.dd = static_cast<const AsnDigestData *>(pv);
      break;
    case Kind::kEncrypted:
      v.enc = &static_cast<const AsnEncryptData *>(pv)->encedContInf;
      break;
    case Kind::kNone:
      break;
  }
  return v;
}

// Output of one part: a pointer into the view, or a copy.
uint32_t Out(const void *pb, uint32_t cb, uint32_t dwFlags, void *ppbData, uint32_t *pcbData) {
  // By pointer, either output may be null. The pointer aims into the message, so it ends with
  // PKCS7_MsgFree, or earlier with the caller's encoding if that was decoded with DER_FLAG_NOCOPY.
  if (dwFlags & PKCS7_PARAM_BY_POINTER) {
    if (ppbData != nullptr) *static_cast<const void **>(ppbData) = pb;
    if (pcbData != nullptr) *pcbData = cb;
    return TESSEL_OK;
  }
  return CheckAndCopyData(ppbData, pcbData, pb, cb);
}

uint32_t OutBlob(const DerBlob &b, uint32_t dwFlags, void *ppbData, uint32_t *pcbData) {
  return Out(b.cb != 0 ? b.pb : nullptr, b.cb, dwFlags, ppbData, pcbData);
}

// value is a local, so its address must not leave this function; hence there is no dwFlags, and a
// by-pointer request gets a copy too.
uint32_t OutU32(uint32_t value, void *ppbData, uint32_t *pcbData) {
  return CheckAndCopyData(ppbData, pcbData, &value, sizeof value);
}

// Algorithm identifiers are always copied.
uint32_t OutAlg(const char *szOid, void *ppbData, uint32_t *pcbData) {
  uint32_t id = 0;
  uint32_t rc = Alg_OidToId(szOid, &id);
  if (rc != TESSEL_OK) return rc;
  return OutU32(id, ppbData, pcbData);
}

template <class T>
const T *Item(const DerArray *arr, uint32_t i) {
  // Null covers both an array the kind lacks and an index past the end; the caller decides whether
  // that is an error. T must be the array's real item type, since pItems is cast and stepped by
  // its size.
  if (arr == nullptr || i >= arr->cItems) return nullptr;
  return static_cast<const T *>(arr->pItems) + i;
}

// The data inside the encapsulated content element.
uint32_t OutContent(const DerBlob &element, uint32_t dwFlags, void *ppbData, uint32_t *pcbData) {
  // Absent content, as in a detached signature, is not an error: it has length 0.
  if (element.cb == 0 || element.pb == nullptr) return Out(nullptr, 0, dwFlags, ppbData, pcbData);
  DerHeader h{};
  DerCursor c{element.pb, element.cb};
  // The element must fit its blob before the header is stripped: 04 03 AA BB CC has cbHeader 2 and
  // yields the three bytes from AA, while the same header in a four-byte blob is refused.
  if (Der_ReadHeader(c, &h) != TESSEL_OK || Der_ElementLength(h) > element.cb) return TESSEL_ERR_ENCODING_FORMAT;
  return Out(element.pb + h.cbHeader, h.cbContent, dwFlags, ppbData, pcbData);
}

uint32_t SignerParam(const AsnSignerInfo *s, uint32_t dwParamType, uint32_t dwFlags, void *ppbData,
                     uint32_t *pcbData) {
  switch (dwParamType) {
    case PKCS7_PARAM_SIGNER_HASH_ALG: return OutAlg(s->digestAlg.algorithm, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_AUTH_ATTR: return OutBlob(s->authAttrs, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_UNAUTH_ATTR: return OutBlob(s->unAuthAttrs, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_SIGNATURE: return OutBlob(s->encedDigest, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_SERIAL: return OutBlob(s->issue_Serial.SerialNum, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_ISSUER: return OutBlob(s->issue_Serial.Issuer, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_SIGN_ALG: return OutAlg(s->digestEncAlg.algorithm, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_TIME:
      // The time is built while parsing, so the view holds no CertTime to point at.
      if (dwFlags & PKCS7_PARAM_BY_POINTER) return TESSEL_ERR_PARAMETER;
      return PKCS7_DecodeAuthAttrs(s->authAttrs.pb, s->authAttrs.cb, nullptr, nullptr, static_cast<CertTime *>(ppbData),
                                   pcbData);
    case PKCS7_PARAM_SIGNER_DIGEST:
      if (dwFlags & PKCS7_PARAM_BY_POINTER) return TESSEL_ERR_PARAMETER;
      // The null time outputs switch off that search. A signer without the attribute still returns
      // TESSEL_OK and leaves *pcbData as the caller set it, so the result code alone does not show
      // that a digest was found.
      return PKCS7_DecodeAuthAttrs(s->authAttrs.pb, s->authAttrs.cb, static_cast<uint8_t *>(ppbData), pcbData, nullptr,
                                   nullptr);
    default: return TESSEL_ERR_PARAMETER;
  }
}

uint32_t RecipientParam(const AsnRecipient *r, uint32_t dwParamType, uint32_t dwFlags, void *ppbData,
                        uint32_t *pcbData) {
  switch (dwParamType) {
    case PKCS7_PARAM_RECIP_SERIAL: return OutBlob(r->issue_Serial.SerialNum, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_RECIP_ISSUER: return OutBlob(r->issue_Serial.Issuer, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_RECIP_KEY: return OutBlob(r->EncedKey, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_RECIP_KEY_ALG: return OutAlg(r->keyEncAlg.algorithm, ppbData, pcbData);
    default: return TESSEL_ERR_PARAMETER;
  }
}

// Which kinds offer a parameter (the columns of the parameter table).
bool Offers(Kind k, uint32_t p) {
  // This gate keeps the dereferences in PKCS7_MsgGetParam valid: letting a parameter through for a
  // kind whose View field is null would crash there. A new parameter needs an entry both here and
  // in the switch that serves it, or it ends in TESSEL_ERR_PARAMETER.
  bool s = k == Kind::kSigned, e = k == Kind::kEnveloped, se = k == Kind::kSignedEnveloped;
  bool d = k == Kind::kDigested, x = k == Kind::kEncrypted;
  switch (p) {
    case PKCS7_PARAM_TYPE: case PKCS7_PARAM_CONTENT: return k != Kind::kNone;
    case PKCS7_PARAM_SIGNER_COUNT: case PKCS7_PARAM_SIGNER_HASH_ALG: case PKCS7_PARAM_SIGNER_AUTH_ATTR:
    case PKCS7_PARAM_CERT: case PKCS7_PARAM_SIGNER_SIGNATURE: case PKCS7_PARAM_SIGNER_SERIAL:
    case PKCS7_PARAM_SIGNER_ISSUER: case PKCS7_PARAM_SIGNER_TIME: case PKCS7_PARAM_SIGNER_DIGEST:
    case PKCS7_PARAM_SIGNER_SIGN_ALG:
      return s || se;
    // Signed and enveloped messages offer PKCS7_PARAM_CERT but not the count, so their
    // certificates are read by rising index until an empty result.
    case PKCS7_PARAM_SIGNER_UNAUTH_ATTR: case PKCS7_PARAM_CERT_COUNT: return s;
    case PKCS7_PARAM_RECIPIENT_COUNT: case PKCS7_PARAM_RECIP_SERIAL: case PKCS7_PARAM_RECIP_ISSUER:
    case PKCS7_PARAM_RECIP_KEY: case PKCS7_PARAM_CONTENT_ENC_PARAMS: case PKCS7_PARAM_RECIP_KEY_ALG:
      return e || se;
    case PKCS7_PARAM_HASH_ALG: case PKCS7_PARAM_HASH: return d;
    case PKCS7_PARAM_CONTENT_ENC_ALG: return e || se || x;
    default: return false;
  }
}

}  // namespace

uint32_t PKCS7_GetContentType(const uint8_t *pbEncoded, uint32_t cbEncoded, uint32_t *pdwMsgType) {
  if (pdwMsgType == nullptr) return TESSEL_ERR_ARGUMENT;
  *pdwMsgType = 0;
  void *p = nullptr;
  uint32_t cb = cbEncoded;
  uint32_t rc = PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CONTENTINFO, pbEncoded, &cb, DER_FLAG_NOCOPY, &p);
  std::unique_ptr<void, BlockFree> block(p);
  if (rc == TESSEL_OK) *pdwMsgType = PKCS7_OidToContentType(static_cast<const AsnContentInfo *>(p)->eContentType);
  return rc;
}

uint32_t PKCS7_DecodeContents(uint32_t dwEncodingType, uint32_t dwMsgType, const uint8_t *pbEncoded,
                              uint32_t *pcbEncoded, uint32_t dwFlags, void **ppvStructInfo) {
  if (ppvStructInfo == nullptr || pcbEncoded == nullptr) return TESSEL_ERR_ARGUMENT;
  *ppvStructInfo = nullptr;
  void *p = nullptr;
  // The outer pass uses DER_FLAG_NOCOPY whatever dwFlags says, so eContent.pb points into
  // pbEncoded and not into the block that outer frees on return. The caller's flags apply to the
  // inner decode alone.
  uint32_t rc = PKCS7_DecodeObject(dwEncodingType, ASN_MSG_CONTENTINFO, pbEncoded, pcbEncoded, DER_FLAG_NOCOPY, &p);
  std::unique_ptr<void, BlockFree> outer(p);
  if (rc != TESSEL_OK) return rc;
  const AsnContentInfo *ci = static_cast<const AsnContentInfo *>(p);
  if (PKCS7_OidToContentType(ci->eContentType) != dwMsgType || ci->eContent.cb == 0)
    return TESSEL_ERR_ENCODING_FORMAT;
  // A separate length keeps the inner decode from overwriting *pcbEncoded, which reports the size
  // of the whole ContentInfo.
  uint32_t cbInner = ci->eContent.cb;
  return PKCS7_DecodeObject(dwEncodingType, InnerTemplate(dwMsgType), ci->eContent.pb, &cbInner, dwFlags,
                            ppvStructInfo);
}

uint32_t PKCS7_MsgDecode(const uint8_t *pbEncoded, uint32_t cbEncoded, uint32_t dwFlags, Pkcs7Msg **ppMsg) {
  if (ppMsg == nullptr) return TESSEL_ERR_ARGUMENT;
  *ppMsg = nullptr;
  Pkcs7Msg *msg = nullptr;
  if (Mem_Alloc(&msg, sizeof *msg) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  uint32_t rc = PKCS7_GetContentType(pbEncoded, cbEncoded, &msg->dwMsgType);
  // An unknown content type decodes without error but gives 0; it is turned into a failure here,
  // before a template is chosen from it.
  if (rc == TESSEL_OK && msg->dwMsgType == 0) rc = TESSEL_ERR_ENCODING_FORMAT;
  uint32_t cb = cbEncoded;
  if (rc == TESSEL_OK)
    rc = PKCS7_DecodeContents(ASN_ENCODING_TYPE, msg->dwMsgType, pbEncoded, &cb, dwFlags, &msg->pvContent);
  if (rc != TESSEL_OK) {
    PKCS7_MsgFree(msg);
    return rc;
  }
  *ppMsg = msg;
  return TESSEL_OK;
}

uint32_t PKCS7_MsgGetParam(const Pkcs7Msg *pMsg, uint32_t dwParamType, uint32_t dwIndex, uint32_t dwFlags,
                           void *ppbData, uint32_t *pcbData) {
  if (pMsg == nullptr || pMsg->pvContent == nullptr) return TESSEL_ERR_PARAMETER;
  Kind kind = KindOf(pMsg->dwMsgType);
  if (kind == Kind::kNone) return TESSEL_ERR_ENCODING_FORMAT;
  if (!Offers(kind, dwParamType)) return TESSEL_ERR_PARAMETER;
  View v = ViewOf(kind, pMsg->pvContent);
  switch (dwParamType) {
    case PKCS7_PARAM_TYPE:
      return Out(&pMsg->dwMsgType, sizeof pMsg->dwMsgType, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_CONTENT:
      // Each kind that gets here sets exactly one of sd, dd and enc, so enc needs no check. Signed
      // content loses its element header in OutContent; the other two go out as stored.
      if (v.sd != nullptr) return OutContent(v.sd->encapContentInfo.eContent, dwFlags, ppbData, pcbData);
      if (v.dd != nullptr) return OutBlob(v.dd->encapContentInfo.eContent, dwFlags, ppbData, pcbData);
      return OutBlob(v.enc->encedContent, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_SIGNER_COUNT: return Out(&v.signers->cItems, 4, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_CERT_COUNT: return Out(&v.certs->cItems, 4, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_RECIPIENT_COUNT: return Out(&v.recipients->cItems, 4, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_CERT: {
      const DerBlob *cert = Item<DerBlob>(v.certs, dwIndex);
      return cert != nullptr ? OutBlob(*cert, dwFlags, ppbData, pcbData) : Out(nullptr, 0, dwFlags, ppbData, pcbData);
    }
    case PKCS7_PARAM_HASH_ALG: return OutAlg(v.dd->digestAlg.algorithm, ppbData, pcbData);
    case PKCS7_PARAM_HASH: return OutBlob(v.dd->Digest, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_CONTENT_ENC_ALG: return OutAlg(v.enc->contEncAlg.algorithm, ppbData, pcbData);
    case PKCS7_PARAM_CONTENT_ENC_PARAMS: return OutBlob(v.enc->contEncAlg.algparams, dwFlags, ppbData, pcbData);
    case PKCS7_PARAM_RECIP_SERIAL: case PKCS7_PARAM_RECIP_ISSUER: case PKCS7_PARAM_RECIP_KEY:
    case PKCS7_PARAM_RECIP_KEY_ALG: {
      const AsnRecipient *r = Item<AsnRecipient>(v.recipients, dwIndex);
      if (r == nullptr) return TESSEL_ERR_PARAMETER;
      return RecipientParam(r, dwParamType, dwFlags, ppbData, pcbData);
    }
    // What Offers accepts and no case above handles is a signer parameter, so v.signers is set
    // here and only the index can fail.
    default: {
      const AsnSignerInfo *s = Item<AsnSignerInfo>(v.signers, dwIndex);
      if (s == nullptr) return TESSEL_ERR_PARAMETER;
      return SignerParam(s, dwParamType, dwFlags, ppbData, pcbData);
    }
  }
}

void PKCS7_MsgFree(Pkcs7Msg *pMsg) {
  if (pMsg == nullptr) return;
  // The content goes first, because its pointer is stored in the block freed next.
  Mem_Free(&pMsg->pvContent);
  Mem_Free(&pMsg);
}

uint32_t PKCS7_DecodeAuthAttrs(const uint8_t *pbAttrs, uint32_t cbAttrs, uint8_t *pbDigest, uint32_t *pcbDigest,
                               CertTime *pTime, uint32_t *pcbTime) {
  if (pbAttrs == nullptr || cbAttrs == 0) return TESSEL_OK;
  // The [0] element reads as the SET OF attributes once its tag is DER_TAG_SET;
  // that is done on a private copy so the caller's bytes stay untouched.
  uint8_t *copy = nullptr;
  if (Mem_Alloc(&copy, cbAttrs) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  std::unique_ptr<void, BlockFree> copyOwner(copy);
  memcpy(copy, pbAttrs, cbAttrs);
  // The check for empty input makes this write in bounds. Only the tag changes, from A0 to 31, so
  // the length and contents that follow stay valid.
  copy[0] = DER_TAG_SET;
  void *p = nullptr;
  uint32_t cb = cbAttrs;
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, copy, &cb, DER_FLAG_NOCOPY, &p);
  // The decoded items point into copy. Declared after copyOwner, block is destroyed first, so copy
  // outlives what refers to it.
  std::unique_ptr<void, BlockFree> block(p);
  if (rc != TESSEL_OK) return rc;
  const DerArray *attrs = static_cast<const DerArray *>(p);
  const AsnAttribute *a = static_cast<const AsnAttribute *>(attrs->pItems);
  for (uint32_t i = 0; i < attrs->cItems; i++) {
    if (a[i].type == nullptr || a[i].values.cItems == 0) continue;
    // Only an attribute's first value is read; the cItems check above makes index 0 valid.
    const DerBlob &value = static_cast<const DerBlob *>(a[i].values.pItems)[0];
    if (strcmp(a[i].type, kOidMessageDigest) == 0 && pcbDigest != nullptr) {
      uint32_t tag = DER_TAG_OCTET_STRING, cbValue = value.cb;
      uint8_t *out = pbDigest;
      // Flags 0 copies the digest out, which is needed because copy is freed on return. A null
      // pbDigest makes out null, and then only the size is reported. A value that is not an OCTET
      // STRING fails with TESSEL_ERR_TAG.
      rc = DER_DecodeContent(&tag, value.pb, &cbValue, 0, &out, pcbDigest);
    } else if (strcmp(a[i].type, kOidSigningTime) == 0 && pcbTime != nullptr) {
      CertTime t{};
      uint32_t cbValue = value.cb, cbVar = 0;
      rc = DER_DecodeTime(value.pb[0], value.pb, &cbValue, 0, &t, nullptr, &cbVar);
      if (rc == TESSEL_OK) rc = CheckAndCopyData(pTime, pcbTime, &t, sizeof t);
    }
  }
  return rc;
}
