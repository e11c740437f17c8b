// Certificate decoding into a to-be-signed view, the property getter and
// distinguished names as CertNameInfo records.
#include <cstddef>
#include <cstring>

#include "cryptlib/alg_ids.h"
#include "cryptlib/algs/rsa_pubkey.h"
#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// Decodes X.509 certificates and answers questions about single properties of them. A certificate
// is decoded in two stages, first the outer structure to find the to-be-signed bytes, then those
// bytes into a view that the property getter reads. Properties that live in an extension go
// through a table of readers, and the others are answered by a switch over the view's fields.
// Results are copied into the caller's buffer with its length passed by pointer, so they stay
// valid after the view is released.
constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kOidCrlDistPoints[] = "2.5.29.31";
constexpr char kOidAuthInfoAccess[] = "1.3.6.1.5.5.7.1.1";
constexpr char kOidAuthKeyId[] = "2.5.29.35";
constexpr char kOidSubjectKeyId[] = "2.5.29.14";
constexpr char kOidSubjectAltName[] = "2.5.29.17";

// Name attributes kept in a CertNameInfo, in the order they are tested.
struct NameField {
  // Describes where in a CertNameInfo the value of one attribute type goes; offset and width let
  // one loop fill all the fields.
  const char *oid;
  size_t offset;
  size_t width;
};
// The width is the size of the member itself, so a member added here must be a char array and not
// a pointer. Its last byte is kept for the terminator.
#define NAME_FIELD(oid, f) {oid, offsetof(CertNameInfo, f), sizeof(CertNameInfo::f)}
constexpr NameField kNameFields[] = {
    NAME_FIELD("2.5.4.6", C),   NAME_FIELD("2.5.4.8", ST),  NAME_FIELD("2.5.4.7", L),
    NAME_FIELD("2.5.4.3", CN),  NAME_FIELD("2.5.4.4", SN),  NAME_FIELD("2.5.4.42", G),
    NAME_FIELD("2.5.4.12", T),  NAME_FIELD("2.5.4.11", OU), NAME_FIELD("2.5.4.10", O),
    NAME_FIELD("1.2.840.113549.1.9.1", Email),
};
#undef NAME_FIELD

// Values longer than this are left out of a CertNameInfo.
constexpr uint32_t kMaxNameValue = 127;

// Returns a view that the caller owns and must release. *ppTBS is cleared before decoding, so it
// is null after any later failure. dwTBSType selects the layout of the view, which is the only
// difference between the two public decoders.
uint32_t DecodeTBS(const uint8_t *pbCert, uint32_t cbCert, uint32_t dwTBSType, AsnTBSCert **ppTBS) {
  if (ppTBS == nullptr) return TESSEL_ERR_ARGUMENT;
  *ppTBS = nullptr;
  if (pbCert == nullptr) return TESSEL_ERR_ARGUMENT;
  // The outer view only locates the to-be-signed bytes inside the caller's
  // input, so it need not copy; the returned view owns copies of its data.
  DecodedBlock<AsnCert> cert;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_CERT, pbCert, cbCert, DER_FLAG_NOCOPY, &cert);
  if (rc != TESSEL_OK) return rc;
  DecodedBlock<AsnTBSCert> tbs;
  // The input of this step is reached through cert, so cert has to live until the second decoding
  // is done.
  rc = X509_DecodeBlock(dwTBSType, cert->ToBeSigned.pb, cert->ToBeSigned.cb, 0, &tbs);
  if (rc != TESSEL_OK) return rc;
  *ppTBS = tbs.release();
  return TESSEL_OK;
}

uint32_t CopyValue(const void *pv, uint32_t cb, uint8_t *pbOut, uint32_t *pcbOut) {
  return CheckAndCopyData(pbOut, pcbOut, pv, cb);
}

// The value is handed out as the four bytes it has in memory, in the machine's own byte order.
uint32_t CopyU32(uint32_t v, uint8_t *pbOut, uint32_t *pcbOut) { return CopyValue(&v, sizeof v, pbOut, pcbOut); }

// A name record property: the length pointer is required and receives the
// record size; a buffer shorter than a whole record gets
// TESSEL_ERR_BUFFER_TOO_SMALL.
uint32_t CopyNameInfo(const DerBlob &name, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pcbOut == nullptr) return TESSEL_ERR_ARGUMENT;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, sizeof(CertNameInfo));
  // Nothing is decoded unless a whole record can be written, so a length query does not find out
  // whether the name is well formed.
  if (!check.bWrite) return check.dwResult;
  // The record is built locally and copied at the end: a name that fails to decode leaves pbOut
  // untouched, and pbOut needs no particular alignment.
  CertNameInfo info;
  uint32_t err = Cert_DecodeName(name.pb, name.cb, &info);
  if (err != TESSEL_OK) return err;
  memcpy(pbOut, &info, sizeof info);
  return TESSEL_OK;
}

// An RSA key answers with the first of the two values its decoder can return;
// CERT_PROP_RSA_EXPONENT asks for the second. Every other algorithm, including a missing OID, is
// treated as an elliptic curve point.
uint32_t GetKeyValue(const AsnPKInfo &pk, uint8_t *pbOut, uint32_t *pcbOut) {
  const DerBitString &bits = pk.PublicKey;
  if (X509_OidEquals(pk.algorithm.algorithm, kOidRsaEncryption))
    return RSA_DecodePublicKey(bits.pb, bits.cb, pbOut, pcbOut, nullptr, nullptr);
  return Cert_GetEccPoint(bits.pb, bits.cb, pbOut, pcbOut);
}

// An absent extension answers with an empty result.
uint32_t NoExtension(uint32_t *pcbOut) {
  // The buffer is not touched, not even to terminate a text, so callers have to look at the length
  // to tell an absent extension from a present one.
  if (pcbOut != nullptr) *pcbOut = 0;
  return TESSEL_OK;
}

// Returns the contents without tag and length: 04 14 followed by 20 bytes gives 20 bytes. A second
// byte of 0, as in 04 00, means an empty identifier and is refused before decoding; the length
// test keeps that read inside the value.
uint32_t GetSubjectKeyId(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut) {
  // KeyIdentifier ::= OCTET STRING, read as one element of any tag.
  if (value.cb >= 2 && value.pb[1] == 0) return TESSEL_ERR_ENCODING_FORMAT;
  uint32_t tag = 0, cbElement = value.cb, cbContent = 0;
  uint8_t *pbContent = nullptr;
  uint32_t rc = DER_DecodeContent(&tag, value.pb, &cbElement, DER_FLAG_NOCOPY, &pbContent, &cbContent);
  if (rc != TESSEL_OK) return rc;
  // Catches empty contents that the first test lets through because the second byte is not 0.
  if (cbContent == 0) return TESSEL_ERR_ENCODING_FORMAT;
  return CheckAndCopyData(pbOut, pcbOut, pbContent, cbContent);
}

uint32_t GetPrivateText(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut) {
  uint32_t tag = 0, cbElement = value.cb, cbContent = 0;
  uint8_t *pbContent = nullptr;
  uint32_t rc = DER_DecodeContent(&tag, value.pb, &cbElement, DER_FLAG_NOCOPY, &pbContent, &cbContent);
  if (rc != TESSEL_OK) return rc;
  // Only an IA5String is accepted, because the bytes are handed out as text with a terminator
  // added.
  if (tag != DER_TAG_IA5_STRING) return TESSEL_ERR_TAG;
  return X509_CopyText(pbContent, cbContent, pbOut, pcbOut);
}

// Like the readers below, fits a decoder to the common signature of pfnRead; text results are
// written as char through the same byte buffer.
uint32_t GetCrlUrl(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut) {
  return X509_DecodeCRLDistPoints(value.pb, value.cb, reinterpret_cast<char *>(pbOut), pcbOut);
}

uint32_t GetOcspUrl(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut) {
  return X509_DecodeAuthInfoAccess(value.pb, value.cb, reinterpret_cast<char *>(pbOut), pcbOut);
}

uint32_t GetAuthKeyId(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut) {
  return X509_DecodeAuthKeyId(value.pb, value.cb, pbOut, pcbOut);
}

uint32_t GetUpn(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut) {
  return X509_DecodeAltNameUPN(value.pb, value.cb, reinterpret_cast<char *>(pbOut), pcbOut);
}

// The properties read from an extension: the extension's OID and the
// reader of its value. A certificate without the extension answers with an
// empty result.
struct ExtensionProperty {
  uint32_t dwPropId;
  const char *pszOid;
  // Called only when the extension was found, with the extension's value as the view holds it.
  uint32_t (*pfnRead)(const DerBlob &value, uint8_t *pbOut, uint32_t *pcbOut);
};
// The table is searched before the switch in Cert_GetTBSProperty, so an id listed here would hide
// a case for the same id there. A new extension property needs only a row and a reader.
constexpr ExtensionProperty kExtensionProperties[] = {
    {CERT_PROP_CRL_URL, kOidCrlDistPoints, GetCrlUrl},
    {CERT_PROP_OCSP_URL, kOidAuthInfoAccess, GetOcspUrl},
    {CERT_PROP_AUTH_KEY_ID, kOidAuthKeyId, GetAuthKeyId},
    {CERT_PROP_SUBJECT_KEY_ID, kOidSubjectKeyId, GetSubjectKeyId},
    {CERT_PROP_UPN, kOidSubjectAltName, GetUpn},
    {CERT_PROP_PRIVATE_TEXT, kOidPrivateText, GetPrivateText},
};

// Null means that the property is not read from an extension, and the caller goes on to the view's
// own fields. The result points into a constant table and is never released.
const ExtensionProperty *FindExtensionProperty(uint32_t dwPropId) {
  for (const ExtensionProperty &p : kExtensionProperties)
    if (p.dwPropId == dwPropId) return &p;
  return nullptr;
}

}  // namespace

// ppv must not be null; it is cleared first so that it holds no stale pointer if decoding fails.
// The decoder takes the length by pointer, so it gets a local copy, and the value left there is
// dropped.
uint32_t X509_DecodeBlockRaw(uint32_t dwStructType, const uint8_t *pb, uint32_t cb, uint32_t dwFlags, void **ppv) {
  *ppv = nullptr;
  uint32_t cbUsed = cb;
  return X509_DecodeObject(ASN_ENCODING_TYPE, dwStructType, pb, &cbUsed, dwFlags, ppv);
}

// OIDs are compared as dotted text. A missing szOid matches nothing, but szWanted must not be
// null.
bool X509_OidEquals(const char *szOid, const char *szWanted) {
  return szOid != nullptr && strcmp(szOid, szWanted) == 0;
}

// Returns the first extension with the OID, so a repeated one is ignored. The result points into
// the view and must not be used after the view is released.
const AsnExtension *X509_FindExtension(const AsnTBSCert *pTBS, const char *szOid) {
  const auto *ext = static_cast<const AsnExtension *>(pTBS->Extensions.pItems);
  for (uint32_t i = 0; ext != nullptr && i < pTBS->Extensions.cItems; ++i)
    if (X509_OidEquals(ext[i].extnID, szOid)) return &ext[i];
  return nullptr;
}

uint32_t X509_CopyText(const uint8_t *pbText, uint32_t cbText, uint8_t *pbOut, uint32_t *pcbOut) {
  // The required length counts the terminator: a text of 3 bytes needs a buffer of 4.
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbText + 1);
  if (!check.bWrite) return check.dwResult;
  // An empty text may come with a null pointer, which memcpy must not be given even for 0 bytes.
  if (cbText != 0) memcpy(pbOut, pbText, cbText);
  pbOut[cbText] = '\0';
  return TESSEL_OK;
}

uint32_t Cert_DecodeCertInfo(const uint8_t *pbCert, uint32_t cbCert, AsnTBSCert **ppTBS) {
  return DecodeTBS(pbCert, cbCert, ASN_CERT_TBSCERT, ppTBS);
}

uint32_t Cert_DecodeCertInfoRaw(const uint8_t *pbCert, uint32_t cbCert, AsnTBSCert **ppTBS) {
  return DecodeTBS(pbCert, cbCert, ASN_CERT_TBSCERT_RAW, ppTBS);
}

// Fills a fixed record from a DER name. Attributes of other types are passed over, and an empty
// name gives a record of zeros and succeeds.
uint32_t Cert_DecodeName(const uint8_t *pbName, uint32_t cbName, CertNameInfo *pNameInfo) {
  if (pbName == nullptr || pNameInfo == nullptr) return TESSEL_ERR_ARGUMENT;
  // Cleared before decoding, so fields without an attribute read as empty strings, and so does the
  // whole record when decoding fails.
  memset(pNameInfo, 0, sizeof *pNameInfo);
  DecodedBlock<DerArray> name;
  uint32_t rc = X509_DecodeBlock(ASN_CERT_NAME, pbName, cbName, DER_FLAG_NOCOPY, &name);
  if (rc != TESSEL_OK) return rc;
  auto *record = reinterpret_cast<char *>(pNameInfo);
  const auto *rdns = static_cast<const DerArray *>(name->pItems);
  // A name is a list of relative names, each of which may hold several attributes, hence the two
  // loops.
  for (uint32_t i = 0; rdns != nullptr && i < name->cItems; ++i) {
    const auto *attrs = static_cast<const AsnRDNAttr *>(rdns[i].pItems);
    for (uint32_t j = 0; attrs != nullptr && j < rdns[i].cItems; ++j) {
      const AsnRDNAttr &a = attrs[j];
      const DerBlob &v = a.value.v;
      // A skipped value does not clear its field. If a usable value is followed by one of 128
      // bytes for the same type, the earlier one stays; 127 bytes is still accepted.
      if (v.cb == 0 || v.cb > kMaxNameValue || v.pb == nullptr || a.type == nullptr) continue;
      for (const NameField &f : kNameFields) {
        if (strcmp(a.type, f.oid) != 0) continue;
        // A later attribute of the same type replaces an earlier one.
        size_t n = v.cb < f.width - 1 ? v.cb : f.width - 1;
        // At most width - 1 bytes are taken: in a field 64 bytes wide, a value of 100 bytes would
        // be cut to 63.
        memcpy(record + f.offset, v.pb, n);
        // Clearing the rest ends the string and removes the tail of a longer earlier value: "Sales
        // Europe" followed by "IT" leaves just "IT".
        memset(record + f.offset + n, 0, f.width - n);
        break;
      }
    }
  }
  return TESSEL_OK;
}

// Answers from a view that is already decoded, so several properties can be read at the cost of
// one decoding. An absent extension succeeds with length 0, while an unknown property id is an
// argument error.
uint32_t Cert_GetTBSProperty(const AsnTBSCert *pTBS, uint32_t dwPropId, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pTBS == nullptr) return TESSEL_ERR_ARGUMENT;
  if (const ExtensionProperty *p = FindExtensionProperty(dwPropId)) {
    const AsnExtension *e = X509_FindExtension(pTBS, p->pszOid);
    if (e == nullptr) return NoExtension(pcbOut);
    return p->pfnRead(e->extnValue, pbOut, pcbOut);
  }
  const AsnTBSCert &t = *pTBS;
  switch (dwPropId) {
    case CERT_PROP_VERSION:
      return CopyU32(t.Version, pbOut, pcbOut);
    case CERT_PROP_SERIAL:
      return CopyValue(t.SerialNum.pb, t.SerialNum.cb, pbOut, pcbOut);
    case CERT_PROP_SIGN_ALG: {
      uint32_t id = 0;
      if (Alg_OidToId(t.SignAlgId.algorithm != nullptr ? t.SignAlgId.algorithm : "", &id) != TESSEL_OK)
        return TESSEL_ERR_ALG_OID;
      return CopyU32(id, pbOut, pcbOut);
    }
    case CERT_PROP_ISSUER:
      return CopyValue(t.Issuer.pb, t.Issuer.cb, pbOut, pcbOut);
    case CERT_PROP_NOT_BEFORE:
      // The time is copied in the form the view holds it, as the bytes of that member and not as
      // text.
      return CopyValue(&t.Vilidity.NotBefore, sizeof t.Vilidity.NotBefore, pbOut, pcbOut);
    case CERT_PROP_NOT_AFTER:
      return CopyValue(&t.Vilidity.NotAfter, sizeof t.Vilidity.NotAfter, pbOut, pcbOut);
    case CERT_PROP_SUBJECT:
      return CopyValue(t.Subject.pb, t.Subject.cb, pbOut, pcbOut);
    // Both ids give the same answer, the contents of the key's bit string.
    case CERT_PROP_PUBLIC_KEY_BITS:
    case CERT_PROP_PUBLIC_KEY_BITS2:
      return CopyValue(t.PKInfo.PublicKey.pb, t.PKInfo.PublicKey.cb, pbOut, pcbOut);
    case CERT_PROP_ISSUER_UID:
      return CopyValue(t.IssuerUid.pb, t.IssuerUid.cb, pbOut, pcbOut);
    case CERT_PROP_SUBJECT_UID:
      return CopyValue(t.SubjectUid.pb, t.SubjectUid.cb, pbOut, pcbOut);
    case CERT_PROP_ISSUER_NAME:
      return CopyNameInfo(t.Issuer, pbOut, pcbOut);
    case CERT_PROP_SUBJECT_NAME:
      return CopyNameInfo(t.Subject, pbOut, pcbOut);
    case CERT_PROP_KEY_VALUE:
      return GetKeyValue(t.PKInfo, pbOut, pcbOut);
    case CERT_PROP_RSA_EXPONENT:
      // The caller's buffer is passed as the second output pair, and the first is left null
      // because only the exponent is wanted.
      return RSA_DecodePublicKey(t.PKInfo.PublicKey.pb, t.PKInfo.PublicKey.cb, nullptr, nullptr, pbOut, pcbOut);
    case CERT_PROP_PK_ALG: {
      uint32_t id = 0;
      uint32_t rc = Cert_GetPkAlgId(&t.PKInfo, &id);
      if (rc != TESSEL_OK) return rc;
      return CopyU32(id, pbOut, pcbOut);
    }
    case CERT_PROP_PK_PARAMS:
      return CopyValue(t.PKInfo.algorithm.algparams.pb, t.PKInfo.algorithm.algparams.cb, pbOut, pcbOut);
    case CERT_PROP_SIGN_ALG_NAME: {
      uint32_t id = 0;
      if (Alg_OidToId(t.SignAlgId.algorithm != nullptr ? t.SignAlgId.algorithm : "", &id) != TESSEL_OK)
        return TESSEL_ERR_ALG_OID;
      const char *name = Alg_IdToName(id);
      // An algorithm can have an id and yet no name; that is reported with the same error as an
      // unknown OID.
      if (name == nullptr) return TESSEL_ERR_ALG_OID;
      // The length is that of the name alone. Unlike the texts written by X509_CopyText, this one
      // has no terminator.
      return CopyValue(name, static_cast<uint32_t>(strlen(name)), pbOut, pcbOut);
    }
    default:
      return TESSEL_ERR_ARGUMENT;
  }
}

// Decodes the certificate anew on each call, length queries included. For several properties,
// decode once with Cert_DecodeCertInfo and use Cert_GetTBSProperty.
uint32_t Cert_GetProperty(const uint8_t *pbCert, uint32_t cbCert, uint32_t dwPropId, uint8_t *pbOut,
                          uint32_t *pcbOut) {
  DecodedBlock<AsnTBSCert> tbs;
  // tbs takes over the decoded view and releases it on return, by which time the property has been
  // copied out.
  uint32_t rc = DecodeTBS(pbCert, cbCert, ASN_CERT_TBSCERT, tbs.out());
  if (rc != TESSEL_OK) return rc;
  return Cert_GetTBSProperty(tbs.get(), dwPropId, pbOut, pcbOut);
}
