// tessel p7 show FILE: a PKCS#7 message (RSA or SM2 form) decoded into
// JSON: its type, content, signers, recipients and certificates.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptlib/alg_ids.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tools/common/cli.h"
#include "tools/tessel/json_text.h"
#include "tools/tessel/text_input.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jsontext::Hex32;
using jsontext::HexString;
using jsontext::String;
using JsonObject = jsontext::Object;

// Content of up to 1024 bytes is shown whole, longer content by its first 32. The start must not
// exceed the limit, because ShowJson takes that many bytes without checking the length again.
constexpr uint32_t kShownContent = 1024;
constexpr uint32_t kShownStart = 32;

// Tells ShowJson which structure pvContent points to, so a wrong kind in the table would lead to a
// cast to the wrong type.
enum class Kind { kSigned, kEnveloped, kSignedEnveloped, kDigested, kEncrypted };

// Ties a message type number to the name shown and to the layout its content is read with.
struct MsgType {
  uint32_t dwMsgType;
  const char *name;
  Kind kind;
};
// The message types the library decodes, with the names of its templates.
constexpr MsgType kMsgTypes[] = {
    {ASN_MSG_SIGNEDDATA, "SignedData", Kind::kSigned},
    {ASN_MSG_SM2SIGNEDDATA, "SM2SigedData", Kind::kSigned},
    {ASN_MSG_SM9SIGNEDDATA, "SM9SigedData", Kind::kSigned},
    {ASN_MSG_CLASIGNED, "CLASigned", Kind::kSigned},
    {ASN_MSG_ENVELOPDATA, "EnvelopData", Kind::kEnveloped},
    {ASN_MSG_SM2ENVLPDATA, "SM2EnvlpData", Kind::kEnveloped},
    {ASN_MSG_CLAENVELOPED, "CLAEnveloped", Kind::kEnveloped},
    {ASN_MSG_SIGNENVDATA, "SignEnvData", Kind::kSignedEnveloped},
    {ASN_MSG_SM2SIGEVDATA, "SM2SigEvData", Kind::kSignedEnveloped},
    {ASN_MSG_CLASIGNENVED, "CLASignEnved", Kind::kSignedEnveloped},
    {ASN_MSG_DIGESTDATA, "DigestData", Kind::kDigested},
    {ASN_MSG_ENCRYPTDATA, "EncryptData", Kind::kEncrypted},
};

struct AttrName {
  const char *oid;
  const char *name;
};
// Attributes outside this table are still listed, by their type and values but without a name.
constexpr AttrName kAttrNames[] = {
    {"1.2.840.113549.1.9.3", "contentType"},
    {"1.2.840.113549.1.9.4", "messageDigest"},
    {"1.2.840.113549.1.9.5", "signingTime"},
    {"1.2.840.113549.1.9.25.4", "sequenceNumber"},
};

// Lets unique_ptr release a decoded message on every return path; it is not called for a null
// pointer.
struct MsgFree {
  void operator()(Pkcs7Msg *m) const { PKCS7_MsgFree(m); }
};
using MsgPtr = std::unique_ptr<Pkcs7Msg, MsgFree>;
// Mem_Free takes the address of a pointer; here that is the local parameter, not the pointer held
// by the unique_ptr.
struct BlockFree {
  void operator()(void *p) const { Mem_Free(&p); }
};
using BlockPtr = std::unique_ptr<void, BlockFree>;

// A missing blob becomes the bare JSON word null; one that is present but empty still goes through
// HexString.
std::string Blob(const DerBlob &b) { return b.pb != nullptr ? HexString(b.pb, b.cb) : "null"; }

// The identifier is looked up from the OID and the name from the identifier, so an OID the library
// does not know keeps its oid entry and gets null for id and name. Parameters appear only when
// there are any.
std::string AlgJson(const AsnAlgId &alg, int indent) {
  uint32_t id = 0;
  // The 1 merely marks failure for an absent OID and is not shown.
  uint32_t rc = alg.algorithm != nullptr ? Alg_OidToId(alg.algorithm, &id) : 1;
  JsonObject o(indent);
  o.Add("oid", alg.algorithm != nullptr ? String(alg.algorithm) : "null");
  o.Add("id", rc == 0 ? Hex32(id) : "null");
  const char *name = rc == 0 ? Alg_IdToName(id) : nullptr;
  o.Add("name", name != nullptr ? String(name) : "null");
  if (alg.algparams.cb != 0) o.Add("parameters", Blob(alg.algparams));
  return o.Text();
}

// A name that does not decode does not end the output: its raw bytes and the error code take its
// place. An absent name goes the same way, with der null and the error 1 set here.
std::string NameJson(const DerBlob &der, int indent) {
  CertNameInfo info{};
  uint32_t rc = der.pb != nullptr ? Cert_DecodeName(der.pb, der.cb, &info) : 1;
  if (rc != 0) {
    JsonObject o(indent);
    o.Add("der", Blob(der));
    o.Add("error", Hex32(rc));
    return o.Text();
  }
  return jsontext::NameInfo(info, der.pb, der.cb, indent);
}

// The dotted text of an OBJECT IDENTIFIER element, or "" when it is not one.
std::string OidText(const uint8_t *p, uint32_t n) {
  // The element must be an OBJECT IDENTIFIER with content and fill the n bytes exactly, so a value
  // with trailing bytes is not taken for one.
  DerHeader h{};
  if (Der_ReadHeader(DerCursor{p, n}, &h) != 0 || h.bTag != DER_TAG_OID || h.cbContent == 0 ||
      Der_ElementLength(h) != n)
    return "";
  std::string out;
  uint64_t v = 0;
  bool first = true;
  // Each number is stored seven bits to a byte, high part first, with the top bit set on all but
  // its last byte. The bytes 2a 86 48 give 42, shown as 1.2, then 6 * 128 + 72 = 840, so the text
  // is 1.2.840.
  for (uint32_t i = h.cbHeader; i < n; ++i) {
    v = (v << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) != 0) continue;
    if (first) {
      // The first two numbers share one value, 40 times the first plus the second. The first is at
      // most 2, and only under 2 may the second exceed 39: 180 is 2.100, not 4.20.
      uint64_t a = v < 80 ? v / 40 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// The authenticated attributes of a signer (the [0] element) as a list.
std::string AttributesJson(const DerBlob &attrs, int indent) {
  // The decoder wants a SET, while the signer holds the same bytes under the [0] tag. Only the
  // first byte differs, and it is changed in a copy so that the message stays as it was read. The
  // blob must not be empty; SignerJson calls this only for more than two bytes.
  Bytes set(attrs.pb, attrs.pb + attrs.cb);
  set[0] = DER_TAG_SET;
  uint32_t cb = static_cast<uint32_t>(set.size());
  void *pv = nullptr;
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, set.data(), &cb, 0, &pv);
  // Takes ownership before rc is checked, so both paths free the block. The list below lies in it
  // and must not be used once it is gone.
  BlockPtr block(pv);
  if (rc != 0) {
    JsonObject o(indent);
    o.Add("der", Blob(attrs));
    o.Add("error", Hex32(rc));
    return o.Text();
  }
  const DerArray *list = static_cast<const DerArray *>(pv);
  std::vector<std::string> items;
  for (uint32_t i = 0; i < list->cItems; ++i) {
    const AsnAttribute &a = static_cast<const AsnAttribute *>(list->pItems)[i];
    JsonObject o(indent + 2);
    o.Add("type", String(a.type != nullptr ? a.type : ""));
    for (const AttrName &n : kAttrNames)
      if (a.type != nullptr && strcmp(a.type, n.oid) == 0) o.Add("name", String(n.name));
    std::vector<std::string> values;
    for (uint32_t k = 0; k < a.values.cItems; ++k) {
      const DerBlob &v = static_cast<const DerBlob *>(a.values.pItems)[k];
      // A value that is itself an OID, as in contentType, is shown in dotted form; others are
      // shown as the hexadecimal of the whole element, tag and length included.
      std::string oid = OidText(v.pb, v.cb);
      values.push_back(oid.empty() ? Blob(v) : String(oid));
    }
    o.Add("values", jsontext::Array(values, indent + 4));
    items.push_back(o.Text());
  }
  return jsontext::Array(items, indent);
}

// The fields come from s, but digest and signing time are asked of the message by index, so s must
// be signer number i of msg.
std::string SignerJson(const Pkcs7Msg *msg, uint32_t i, const AsnSignerInfo &s, int indent) {
  JsonObject o(indent);
  o.Add("version", std::to_string(s.Version));
  o.Add("issuer", NameJson(s.issue_Serial.Issuer, indent + 2));
  o.Add("serial", Blob(s.issue_Serial.SerialNum));
  o.Add("digestAlgorithm", AlgJson(s.digestAlg, indent + 2));
  o.Add("signatureAlgorithm", AlgJson(s.digestEncAlg, indent + 2));
  o.Add("signature", Blob(s.encedDigest));
  // Two bytes hold just a tag and a zero length, which means there are no attributes to list.
  if (s.authAttrs.cb > 2) {
    o.Add("authenticatedAttributes", AttributesJson(s.authAttrs, indent + 2));
    uint8_t digest[64];
    uint32_t cbDigest = sizeof digest;
    // The digest is given here without the element header that the attribute list shows around it.
    // If the query fails or yields nothing, the entry is left out.
    if (PKCS7_MsgGetParam(msg, PKCS7_PARAM_SIGNER_DIGEST, i, 0, digest, &cbDigest) == 0 && cbDigest != 0)
      o.Add("messageDigest", HexString(digest, cbDigest));
    CertTime t{};
    uint32_t cbTime = sizeof t;
    // The time is shown only when the whole structure was filled and the year is not 0, the value
    // it was cleared to.
    if (PKCS7_MsgGetParam(msg, PKCS7_PARAM_SIGNER_TIME, i, 0, &t, &cbTime) == 0 && cbTime == sizeof t &&
        t.wYear != 0)
      o.Add("signingTime", jsontext::Time(t));
  }
  if (s.unAuthAttrs.cb != 0) o.Add("unauthenticatedAttributes", Blob(s.unAuthAttrs));
  return o.Text();
}

// The encrypted key is printed as it stands in the message; nothing is decrypted, which is why no
// token is needed.
std::string RecipientJson(const AsnRecipient &r, int indent) {
  JsonObject o(indent);
  o.Add("version", std::to_string(r.Version));
  o.Add("issuer", NameJson(r.issue_Serial.Issuer, indent + 2));
  o.Add("serial", Blob(r.issue_Serial.SerialNum));
  o.Add("keyEncryptionAlgorithm", AlgJson(r.keyEncAlg, indent + 2));
  o.Add("encryptedKey", Blob(r.EncedKey));
  return o.Text();
}

// The length is added before the result is checked, so a certificate that does not decode still
// keeps its place in the list, with its length and the error.
std::string CertJson(const DerBlob &der, int indent) {
  JsonObject o(indent);
  CertNameInfo subject{}, issuer{};
  uint8_t serial[64];
  uint32_t cbSerial = sizeof serial;
  // The null arguments are the certificate fields not asked for. cbSerial goes in as the room in
  // serial and is used afterwards as the serial number's length.
  uint32_t rc = Cert_GetCertInfoEx(der.pb, der.cb, nullptr, serial, &cbSerial, nullptr, &issuer, nullptr, nullptr,
                                   nullptr, &subject, nullptr, nullptr, nullptr);
  o.Add("length", std::to_string(der.cb));
  if (rc != 0) {
    o.Add("error", Hex32(rc));
    return o.Text();
  }
  o.Add("serial", HexString(serial, cbSerial));
  // There are no separate DER bytes of the name at hand here, so null and 0 are passed where
  // NameJson passes them.
  o.Add("subject", jsontext::NameInfo(subject, nullptr, 0, indent + 2));
  o.Add("issuer", jsontext::NameInfo(issuer, nullptr, 0, indent + 2));
  return o.Text();
}

// Both arguments must describe the same message: type and algorithm are read from e, the length is
// asked of msg. The encrypted bytes themselves are not printed, and the length is null when the
// message does not carry them.
std::string EncryptedContentJson(const Pkcs7Msg *msg, const AsnEncedContInf &e, int indent) {
  JsonObject o(indent);
  o.Add("contentType", String(e.contentType != nullptr ? e.contentType : ""));
  o.Add("algorithm", AlgJson(e.contEncAlg, indent + 2));
  // Asked for by pointer, so no buffer is allocated and there is nothing to free.
  const uint8_t *p = nullptr;
  uint32_t cb = 0;
  bool carried = PKCS7_MsgGetParam(msg, PKCS7_PARAM_CONTENT, 0, PKCS7_PARAM_BY_POINTER, &p, &cb) == 0 && p != nullptr;
  o.Add("encryptedContentLength", carried ? std::to_string(cb) : "null");
  return o.Text();
}

// The array keeps its items untyped, so T must be the type really stored and i below cItems;
// neither is checked here.
template <typename T>
const T &Item(const DerArray &a, uint32_t i) {
  return static_cast<const T *>(a.pItems)[i];
}

// Finds the table entry for the message, reads the structure its kind calls for, and notes where
// the lists of signers, recipients and certificates lie. One common part at the end then prints
// those lists for all the kinds.
std::string ShowJson(const Pkcs7Msg *msg, const char *contentTypeOid) {
  const MsgType *type = nullptr;
  for (const MsgType &t : kMsgTypes)
    if (t.dwMsgType == msg->dwMsgType) type = &t;
  JsonObject root(0);
  JsonObject typeJson(2);
  typeJson.Add("oid", String(contentTypeOid != nullptr ? contentTypeOid : ""));
  typeJson.Add("structure", std::to_string(msg->dwMsgType));
  typeJson.Add("name", String(type != nullptr ? type->name : "unknown"));
  root.Add("type", typeJson.Text());
  // Without a table entry the layout behind pvContent is unknown, so only the type is shown.
  if (type == nullptr) return root.Text();

  // A list that stays null is one the kind does not have; it is still printed, as an empty array,
  // so known types share the same three keys.
  const DerArray *signers = nullptr, *recipients = nullptr, *certs = nullptr;
  if (type->kind == Kind::kSigned) {
    const AsnSignedData &sd = *static_cast<const AsnSignedData *>(msg->pvContent);
    root.Add("version", std::to_string(sd.Version));
    std::vector<std::string> algs;
    for (uint32_t i = 0; i < sd.digestAlgs.cItems; ++i) algs.push_back(AlgJson(Item<AsnAlgId>(sd.digestAlgs, i), 4));
    root.Add("digestAlgorithms", jsontext::Array(algs, 2));
    JsonObject content(2);
    content.Add("type", String(sd.encapContentInfo.eContentType != nullptr ? sd.encapContentInfo.eContentType : ""));
    const uint8_t *p = nullptr;
    uint32_t cb = 0;
    // A detached message has no content to point to and is shown as not attached, without a
    // length.
    if (PKCS7_MsgGetParam(msg, PKCS7_PARAM_CONTENT, 0, PKCS7_PARAM_BY_POINTER, &p, &cb) == 0 && p != nullptr) {
      content.Add("attached", "true");
      content.Add("length", std::to_string(cb));
      // Long contents are shown by their start only.
      if (cb <= kShownContent)
        content.Add("data", HexString(p, cb));
      else
        content.Add("dataStart", HexString(p, kShownStart));
    } else {
      content.Add("attached", "false");
    }
    root.Add("content", content.Text());
    signers = &sd.signerInfos;
    certs = &sd.certificates;
  } else if (type->kind == Kind::kEnveloped) {
    // From here to the end of the branches each cast rests on the kind in the table, not on a
    // check of the data.
    const AsnEnvelopData &ed = *static_cast<const AsnEnvelopData *>(msg->pvContent);
    root.Add("version", std::to_string(ed.Version));
    root.Add("encryptedContent", EncryptedContentJson(msg, ed.encedContInf, 2));
    recipients = &ed.recipInfos;
  } else if (type->kind == Kind::kSignedEnveloped) {
    const AsnSignEnvData &se = *static_cast<const AsnSignEnvData *>(msg->pvContent);
    root.Add("version", std::to_string(se.Version));
    std::vector<std::string> algs;
    for (uint32_t i = 0; i < se.digestAlgs.cItems; ++i) algs.push_back(AlgJson(Item<AsnAlgId>(se.digestAlgs, i), 4));
    root.Add("digestAlgorithms", jsontext::Array(algs, 2));
    root.Add("encryptedContent", EncryptedContentJson(msg, se.encedContInf, 2));
    recipients = &se.recipInfos;
    signers = &se.signerInfos;
    certs = &se.certificates;
  } else if (type->kind == Kind::kDigested) {
    const AsnDigestData &dd = *static_cast<const AsnDigestData *>(msg->pvContent);
    root.Add("version", std::to_string(dd.Version));
    root.Add("digestAlgorithm", AlgJson(dd.digestAlg, 2));
    root.Add("digest", Blob(dd.Digest));
  } else {
    // Reached for kEncrypted by elimination, so a new Kind needs its own branch above this one.
    const AsnEncryptData &en = *static_cast<const AsnEncryptData *>(msg->pvContent);
    root.Add("version", std::to_string(en.Version));
    root.Add("encryptedContent", EncryptedContentJson(msg, en.encedContInf, 2));
  }
  // The user-identifier forms name signers and recipients by an identifier
  // structure, not by issuer and serial number; they are shown as the
  // signed form's fields hold them.
  std::vector<std::string> items;
  // The index is passed along with the item because SignerJson queries the message by it.
  if (signers != nullptr)
    for (uint32_t i = 0; i < signers->cItems; ++i) items.push_back(SignerJson(msg, i, Item<AsnSignerInfo>(*signers, i), 4));
  root.Add("signers", jsontext::Array(items, 2));
  // The vector is used for all three lists and must be emptied in between, or signers would turn
  // up among the recipients.
  items.clear();
  if (recipients != nullptr)
    for (uint32_t i = 0; i < recipients->cItems; ++i) items.push_back(RecipientJson(Item<AsnRecipient>(*recipients, i), 4));
  root.Add("recipients", jsontext::Array(items, 2));
  items.clear();
  if (certs != nullptr)
    for (uint32_t i = 0; i < certs->cItems; ++i) items.push_back(CertJson(Item<DerBlob>(*certs, i), 4));
  root.Add("certificates", jsontext::Array(items, 2));
  return root.Text();
}

// Decodes the text form first, then the message, and prints the JSON only when both succeed, so a
// failure leaves standard output empty.
int Show(const std::string &path) {
  textin::Decoded d;
  if (int st = textin::ReadAndDecode(path, &d)) return st;
  Pkcs7Msg *raw = nullptr;
  // With DER_FLAG_NOCOPY the decoded message refers to the bytes in d, so d must stay unchanged
  // until msg is gone; being declared earlier, it is destroyed later.
  uint32_t rc = PKCS7_MsgDecode(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), DER_FLAG_NOCOPY, &raw);
  MsgPtr msg(raw);
  if (rc != 0)
    return cli::FailCode((path == "-" ? std::string("standard input") : path) + ": not a message the library decodes",
                         rc);
  printf("%s\n", ShowJson(msg.get(), PKCS7_ContentTypeToOid(msg->dwMsgType)).c_str());
  return 0;
}

int RunP7(const cli::Args &args) {
  // Exactly two words are accepted, so a second file name is a usage error and not silently
  // ignored.
  if (args.positional.size() == 2 && args.positional[0] == "show") return Show(args.positional[1]);
  return cli::UsageError("expected: show FILE");
}

TOOL_COMMAND(cli::Command{"p7", "show a PKCS#7 signed or enveloped message (RSA or SM2 form) as JSON",
                          "show FILE   (DER, PEM, Base64 or hexadecimal; - is standard input; no token)", {}, RunP7,
                          {}});

}  // namespace
