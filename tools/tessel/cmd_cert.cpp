// tessel cert show FILE: the decoded fields of a certificate as JSON.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cryptlib/alg_ids.h"
#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "platform/platform.h"
#include "common/ossl_ptr.h"
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/text_input.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends text as a JSON string; invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string *out, const std::string &s) {
  *out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      *out += buf;
      ++i;
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
      ++i;
    } else {
      // Length of a well-formed UTF-8 sequence starting here, or 0.
      size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      bool ok = n != 0 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok && n == 3) {
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      }
      if (ok && n == 4) {
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
      }
      if (ok) {
        out->append(s, i, n);
        i += n;
      } else {
        *out += "\\ufffd";
        ++i;
      }
    }
  }
  *out += '"';
}

std::string JsonString(const std::string &s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

// Library text (the library's code page) as UTF-8; text that does not
// convert is passed on as it is and escaped.
std::string AnsiToUtf8(const char *text, size_t len) {
  int n = Plat_ConvertText("UTF-8", Plat_AnsiCodePageName(), text, len, nullptr, 0);
  if (n < 0) return std::string(text, len);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0 && Plat_ConvertText("UTF-8", Plat_AnsiCodePageName(), text, len, &out[0], out.size()) != n)
    return std::string(text, len);
  return out;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "\"0x%x\"", v);
  return buf;
}

std::string TimeText(const CertTime &t) {
  char buf[40];
  snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.bMonth, t.bDay, t.bHour, t.bMinute,
           t.bSecond);
  std::string s = buf;
  if (t.bFraction != 0) s += "." + std::to_string(t.bFraction);
  return JsonString(s + "Z");
}

// One property of the view: 0 and the bytes, or the library's code.
uint32_t GetProperty(const AsnTBSCert *tbs, uint32_t id, Bytes *out) {
  uint32_t cb = 0;
  uint32_t rc = Cert_GetTBSProperty(tbs, id, nullptr, &cb);
  if (rc != 0) return rc;
  out->assign(cb, 0);
  rc = Cert_GetTBSProperty(tbs, id, out->data(), &cb);
  if (rc == 0) out->resize(cb);
  return rc;
}

struct NameFieldName {
  const char *label;
  size_t offset;
  size_t width;
};
#define FIELD(f) {#f, offsetof(CertNameInfo, f), sizeof(CertNameInfo::f)}
constexpr NameFieldName kFields[] = {FIELD(CN), FIELD(SN), FIELD(G),  FIELD(C),     FIELD(ST), FIELD(L), FIELD(STREET),
                                     FIELD(O),  FIELD(OU), FIELD(T),  FIELD(I),     FIELD(Email), FIELD(DC)};
#undef FIELD

class JsonObject {
 public:
  explicit JsonObject(int indent) : indent_(indent) {}
  void Add(const std::string &key, const std::string &rawValue) {
    body_ += first_ ? "\n" : ",\n";
    first_ = false;
    body_ += std::string(static_cast<size_t>(indent_ + 2), ' ') + JsonString(key) + ": " + rawValue;
  }
  std::string Text() const { return "{" + body_ + "\n" + std::string(static_cast<size_t>(indent_), ' ') + "}"; }

 private:
  int indent_;
  bool first_ = true;
  std::string body_;
};

std::string NameJson(const AsnTBSCert *tbs, uint32_t derProp, uint32_t infoProp, int indent) {
  JsonObject o(indent);
  Bytes der, info;
  if (GetProperty(tbs, derProp, &der) == 0) o.Add("der", JsonString(cli::Hex(der.data(), der.size())));
  uint32_t rc = GetProperty(tbs, infoProp, &info);
  if (rc != 0 || info.size() != sizeof(CertNameInfo)) {
    o.Add("error", Hex32(rc));
    return o.Text();
  }
  for (const NameFieldName &f : kFields) {
    const char *text = reinterpret_cast<const char *>(info.data()) + f.offset;
    size_t len = strnlen(text, f.width);
    if (len > 0) o.Add(f.label, JsonString(AnsiToUtf8(text, len)));
  }
  return o.Text();
}

std::string AlgorithmJson(const char *oid, uint32_t rcId, uint32_t id, int indent) {
  JsonObject o(indent);
  o.Add("oid", oid != nullptr ? JsonString(oid) : "null");
  o.Add("id", rcId == 0 ? Hex32(id) : "null");
  const char *name = rcId == 0 ? Alg_IdToName(id) : nullptr;
  o.Add("name", name != nullptr ? JsonString(name) : "null");
  return o.Text();
}

uint32_t U32Of(const Bytes &b) {
  uint32_t v = 0;
  if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
  return v;
}

// ---- What the library's view does not show, read with OpenSSL from the
// same DER: every attribute of a name in order, the usage extensions, the
// subject unique identifier and the fingerprints.

std::string Utf8Of(const ASN1_STRING *s) {
  unsigned char *utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return std::string();
  std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string ObjectName(const ASN1_OBJECT *obj) {
  char oid[100];
  OBJ_obj2txt(oid, sizeof oid, obj, 1);
  int nid = OBJ_obj2nid(obj);
  return nid != NID_undef ? OBJ_nid2sn(nid) : oid;
}

// [{"type": "OU", "oid": "2.5.4.11", "value": "..."}, ...] in the order of
// the name.
std::string AttributesJson(const X509_NAME *name) {
  std::string out = "[";
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    char oid[100];
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    JsonObject o(4);
    o.Add("type", JsonString(ObjectName(X509_NAME_ENTRY_get_object(e))));
    o.Add("oid", JsonString(oid));
    o.Add("value", JsonString(Utf8Of(X509_NAME_ENTRY_get_data(e))));
    out += (i == 0 ? "\n    " : ",\n    ") + o.Text();
  }
  return out + (X509_NAME_entry_count(name) > 0 ? "\n  ]" : "]");
}

std::string StringList(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + JsonString(items[i]);
  return out + "]";
}

void AddExtensions(JsonObject &root, X509 *cert) {
  uint32_t ku = X509_get_key_usage(cert);
  if (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) {
    static const struct {
      uint32_t bit;
      const char *name;
    } kUsages[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
                   {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
                   {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
                   {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
                   {KU_DECIPHER_ONLY, "decipherOnly"}};
    std::vector<std::string> names;
    for (const auto &u : kUsages)
      if (ku & u.bit) names.push_back(u.name);
    root.Add("keyUsage", StringList(names));
  }
  auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku != nullptr) {
    std::vector<std::string> names;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) names.push_back(ObjectName(sk_ASN1_OBJECT_value(eku, i)));
    root.Add("extendedKeyUsage", StringList(names));
    EXTENDED_KEY_USAGE_free(eku);
  }
  auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  if (bc != nullptr) {
    JsonObject o(2);
    o.Add("ca", bc->ca ? "true" : "false");
    if (bc->pathlen != nullptr) o.Add("pathLength", std::to_string(ASN1_INTEGER_get(bc->pathlen)));
    root.Add("basicConstraints", o.Text());
    BASIC_CONSTRAINTS_free(bc);
  }
  const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
  X509_get0_uids(cert, &issuerUid, &subjectUid);
  if (subjectUid != nullptr)
    root.Add("subjectUniqueId", JsonString(cli::Hex(subjectUid->data, static_cast<size_t>(subjectUid->length))));
}

std::string FingerprintsJson(const Bytes &der) {
  JsonObject o(2);
  const struct {
    const char *label;
    const EVP_MD *md;
  } kDigests[] = {{"sha1", EVP_sha1()}, {"sha256", EVP_sha256()}, {"sm3", EVP_sm3()}};
  for (const auto &d : kDigests) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), out, &len, d.md, nullptr) == 1) o.Add(d.label, JsonString(cli::Hex(out, len)));
  }
  return o.Text();
}

std::string ShowJson(const AsnTBSCert *tbs, const Bytes &der) {
  JsonObject root(0);
  Bytes b;
  // The stored value is 0 for version 1, 2 for version 3.
  root.Add("version", std::to_string(tbs->Version + 1));
  root.Add("versionValue", std::to_string(tbs->Version));
  GetProperty(tbs, CERT_PROP_SERIAL, &b) == 0 ? root.Add("serial", JsonString(cli::Hex(b.data(), b.size())))
                                              : root.Add("serial", "null");
  uint32_t rc = GetProperty(tbs, CERT_PROP_SIGN_ALG, &b);
  root.Add("signatureAlgorithm", AlgorithmJson(tbs->SignAlgId.algorithm, rc, U32Of(b), 2));
  root.Add("issuer", NameJson(tbs, CERT_PROP_ISSUER, CERT_PROP_ISSUER_NAME, 2));
  root.Add("subject", NameJson(tbs, CERT_PROP_SUBJECT, CERT_PROP_SUBJECT_NAME, 2));
  const uint8_t *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert != nullptr) {
    root.Add("issuerAttributes", AttributesJson(X509_get_issuer_name(cert.get())));
    root.Add("subjectAttributes", AttributesJson(X509_get_subject_name(cert.get())));
  }
  JsonObject validity(2);
  validity.Add("notBefore", TimeText(tbs->Vilidity.NotBefore));
  validity.Add("notAfter", TimeText(tbs->Vilidity.NotAfter));
  root.Add("validity", validity.Text());

  JsonObject key(2);
  rc = GetProperty(tbs, CERT_PROP_PK_ALG, &b);
  uint32_t pkAlg = U32Of(b);
  key.Add("algorithm", AlgorithmJson(tbs->PKInfo.algorithm.algorithm, rc, pkAlg, 4));
  if (GetProperty(tbs, CERT_PROP_PK_PARAMS, &b) == 0 && !b.empty())
    key.Add("parameters", JsonString(cli::Hex(b.data(), b.size())));
  rc = GetProperty(tbs, CERT_PROP_KEY_VALUE, &b);
  key.Add("key", rc == 0 ? JsonString(cli::Hex(b.data(), b.size())) : "null");
  if (rc != 0) key.Add("keyError", Hex32(rc));
  if (GetProperty(tbs, CERT_PROP_RSA_EXPONENT, &b) == 0)
    key.Add("exponent", JsonString(cli::Hex(b.data(), b.size())));
  root.Add("publicKey", key.Text());

  // Extension properties, where present.
  struct Ext {
    uint32_t id;
    const char *label;
    bool text;
  } exts[] = {{CERT_PROP_CRL_URL, "crlDistributionPoint", true},   {CERT_PROP_OCSP_URL, "ocspUrl", true},
              {CERT_PROP_AUTH_KEY_ID, "authorityKeyId", false},      {CERT_PROP_SUBJECT_KEY_ID, "subjectKeyId", false},
              {CERT_PROP_UPN, "userPrincipalName", true},            {CERT_PROP_PRIVATE_TEXT, "privateText", true}};
  JsonObject errors(2);
  bool anyError = false;
  for (const Ext &e : exts) {
    rc = GetProperty(tbs, e.id, &b);
    if (rc != 0) {
      errors.Add(std::to_string(e.id), Hex32(rc));
      anyError = true;
      continue;
    }
    if (b.empty()) continue;
    if (e.text) {
      std::string s(b.begin(), b.end());
      s.resize(strnlen(s.c_str(), s.size()));
      if (!s.empty()) root.Add(e.label, JsonString(s));
    } else {
      root.Add(e.label, JsonString(cli::Hex(b.data(), b.size())));
    }
  }
  if (anyError) root.Add("propertyErrors", errors.Text());
  if (cert != nullptr) AddExtensions(root, cert.get());
  root.Add("fingerprints", FingerprintsJson(der));
  return root.Text();
}

// The token options belong to cert read only.
bool HasTokenOption(const cli::Args &args) {
  return args.Has("provider") || args.Has("container") || args.Has("pin-file") || args.Has("out");
}

int ShowCert(const cli::Args &args) {
  if (HasTokenOption(args)) return cli::UsageError("cert show takes no --provider, --container, --pin-file or --out");
  textin::Decoded d;
  int st = textin::ReadAndDecode(args.positional[1], &d);
  if (st != 0) return st;
  if (d.bytes.size() > UINT32_MAX) return cli::Fail(args.positional[1] + ": larger than 4 GiB");
  MemBlock<AsnTBSCert> tbs;
  uint32_t rc = Cert_DecodeCertInfo(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), tbs.out());
  if (rc != 0) return cli::FailCode((args.positional[1] == "-" ? std::string("standard input") : args.positional[1]) +
                                        ": not a certificate",
                                    rc);
  printf("%s\n", ShowJson(tbs.get(), d.bytes).c_str());
  return 0;
}

// Certificate N of a token, written as DER ("-": standard output).
int ReadTokenCert(const cli::Args &args) {
  uint32_t n = 0;
  if (!cli::ParseNumber(args.positional[1], &n)) return cli::UsageError("N is a certificate number");
  if (!args.Has("out")) return cli::UsageError("--out is required");
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  Bytes der;
  uint32_t rc = toolsession::ReadCert(token, n, &der);
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("ReadCert", rc);
  const std::string out = args.Get("out");
  if (!cli::WriteFile(out, der.data(), der.size())) return cli::FailFile(out == "-" ? "standard output" : out);
  return 0;
}

int RunCert(const cli::Args &args) {
  if (args.positional.size() == 2 && args.positional[0] == "show") return ShowCert(args);
  if (args.positional.size() == 2 && args.positional[0] == "read") return ReadTokenCert(args);
  return cli::UsageError("expected: show FILE, or read N --out FILE");
}

const std::string kCertUsage =
    "show FILE   (DER, PEM, Base64 or hexadecimal; - is standard input)\n"
    "       tessel cert read N --out FILE " +
    std::string(toolsession::kTokenOptions) +
    "   (N: 0 CA, 1 encryption, 2 signing; - is standard output)\n\n"
    "show: times are ISO 8601 in UTC. issuer and subject are the library's view (one value per\n"
    "attribute); issuerAttributes and subjectAttributes list every attribute in order.\n"
    "Fields the certificate lacks are left out.\n"
    "read: writes certificate N of the token as DER; it logs in only when --pin-file is given.";

TOOL_COMMAND(cli::Command{"cert", "show the decoded fields of a certificate as JSON, or read one from a token",
                          kCertUsage.c_str(), {}, RunCert, toolsession::TokenValues({"out"})});

}  // namespace
