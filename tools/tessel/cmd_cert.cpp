// tessel cert show FILE: the decoded fields of a certificate as JSON;
// tessel cert info FILE TYPE: one display text from the certificate-information
// component; tessel cert read N: a certificate of a token.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "common/ossl_ptr.h"
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/json_text.h"
#include "tools/tessel/text_input.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

using jsontext::Hex32;
using jsontext::String;
using JsonObject = jsontext::Object;

std::string JsonString(const std::string &s) { return String(s); }

// One property of the view: 0 and the bytes, or the library's code.
uint32_t GetProperty(const AsnTBSCert *tbs, uint32_t id, Bytes *out) {
  // Asks for the length first, then fetches. If the length query fails, *out keeps its earlier
  // contents, so a caller that reuses one buffer must go by the returned code and not by the
  // bytes.
  uint32_t cb = 0;
  uint32_t rc = Cert_GetTBSProperty(tbs, id, nullptr, &cb);
  if (rc != 0) return rc;
  out->assign(cb, 0);
  rc = Cert_GetTBSProperty(tbs, id, out->data(), &cb);
  // The fetch may report fewer bytes than the query did; the surplus zeros are cut off.
  if (rc == 0) out->resize(cb);
  return rc;
}

// Builds a name from two properties, its DER and the library's decoded structure. If the structure
// is not available, the result is an object with an "error" code, plus the DER when that could be
// read, so one bad name does not stop the rest of the output.
std::string NameJson(const AsnTBSCert *tbs, uint32_t derProp, uint32_t infoProp, int indent) {
  Bytes der, info;
  bool haveDer = GetProperty(tbs, derProp, &der) == 0;
  uint32_t rc = GetProperty(tbs, infoProp, &info);
  // The exact size is a precondition of the memcpy below: a shorter property would be read past
  // its end.
  if (rc != 0 || info.size() != sizeof(CertNameInfo)) {
    JsonObject o(indent);
    if (haveDer) o.Add("der", JsonString(cli::Hex(der.data(), der.size())));
    o.Add("error", Hex32(rc));
    return o.Text();
  }
  CertNameInfo name;
  // Copied rather than cast, because a byte vector is not an object of this type.
  memcpy(&name, info.data(), sizeof name);
  return jsontext::NameInfo(name, haveDer ? der.data() : nullptr, der.size(), indent);
}

// Reads a number in the host's byte order. A property of any size other than four bytes gives 0.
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
  // OpenSSL allocates the buffer, which is freed below, and returns the length or a negative value
  // on failure. A value that cannot be converted appears as an empty string.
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
  // The entries, objects and strings fetched in this loop belong to the name and are not freed
  // here.
  std::string out = "[";
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    char oid[100];
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    JsonObject o(4);
    o.Add("type", JsonString(ObjectName(X509_NAME_ENTRY_get_object(e))));
    o.Add("oid", JsonString(oid));
    o.Add("value", JsonString(Utf8Of(X509_NAME_ENTRY_get_data(e))));
    // The separator goes in front of each object, so no comma follows the last one. Its four
    // spaces match the indent given to JsonObject.
    out += (i == 0 ? "\n    " : ",\n    ") + o.Text();
  }
  // An empty name gives "[]" on one line, without the line break before the bracket.
  return out + (X509_NAME_entry_count(name) > 0 ? "\n  ]" : "]");
}

// Writes the list on one line, as in ["keyCertSign", "cRLSign"]; an empty list gives [].
std::string StringList(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + JsonString(items[i]);
  return out + "]";
}

void AddExtensions(JsonObject &root, X509 *cert) {
  uint32_t ku = X509_get_key_usage(cert);
  // The flag has to be tested because OpenSSL returns a value with all bits set for a certificate
  // without this extension, which would list every usage in the table.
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
  // Null is returned when the extension is absent and also when it cannot be decoded, and the
  // field is left out in both cases. A structure that is returned belongs to this function, hence
  // the free below.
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
    // Add takes finished JSON text: true, false, null and numbers are passed bare, while strings
    // go through JsonString for their quotes.
    o.Add("ca", bc->ca ? "true" : "false");
    // An absent path length means that no limit is set, which differs from a limit of 0, so the
    // field is left out rather than given a default.
    if (bc->pathlen != nullptr) o.Add("pathLength", std::to_string(ASN1_INTEGER_get(bc->pathlen)));
    root.Add("basicConstraints", o.Text());
    BASIC_CONSTRAINTS_free(bc);
  }
  const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
  // These pointers refer into the certificate and must not be freed.
  X509_get0_uids(cert, &issuerUid, &subjectUid);
  if (subjectUid != nullptr)
    root.Add("subjectUniqueId", JsonString(cli::Hex(subjectUid->data, static_cast<size_t>(subjectUid->length))));
}

// Hashes the whole decoded input, not just the part that the library's view covers. A digest that
// OpenSSL cannot compute is left out, and the others still appear.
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

// Combines two parses of the same bytes: tbs from the library and cert from OpenSSL. If OpenSSL
// rejects the bytes, the attribute lists and the usage extensions are missing, but everything
// drawn from tbs is still shown.
std::string ShowJson(const AsnTBSCert *tbs, const Bytes &der) {
  JsonObject root(0);
  Bytes b;
  // The stored value is 0 for version 1, 2 for version 3.
  root.Add("version", std::to_string(tbs->Version + 1));
  root.Add("versionValue", std::to_string(tbs->Version));
  // A serial that cannot be read is shown as null, so the field is present in either case.
  GetProperty(tbs, CERT_PROP_SERIAL, &b) == 0 ? root.Add("serial", JsonString(cli::Hex(b.data(), b.size())))
                                              : root.Add("serial", "null");
  // The code travels with the value into jsontext::Algorithm, because after a failure b may still
  // hold the serial from the call before.
  uint32_t rc = GetProperty(tbs, CERT_PROP_SIGN_ALG, &b);
  root.Add("signatureAlgorithm", jsontext::Algorithm(tbs->SignAlgId.algorithm, rc, U32Of(b), 2));
  root.Add("issuer", NameJson(tbs, CERT_PROP_ISSUER, CERT_PROP_ISSUER_NAME, 2));
  root.Add("subject", NameJson(tbs, CERT_PROP_SUBJECT, CERT_PROP_SUBJECT_NAME, 2));
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const uint8_t *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert != nullptr) {
    root.Add("issuerAttributes", AttributesJson(X509_get_issuer_name(cert.get())));
    root.Add("subjectAttributes", AttributesJson(X509_get_subject_name(cert.get())));
  }
  JsonObject validity(2);
  validity.Add("notBefore", jsontext::Time(tbs->Vilidity.NotBefore));
  validity.Add("notAfter", jsontext::Time(tbs->Vilidity.NotAfter));
  root.Add("validity", validity.Text());

  JsonObject key(2);
  rc = GetProperty(tbs, CERT_PROP_PK_ALG, &b);
  uint32_t pkAlg = U32Of(b);
  key.Add("algorithm", jsontext::Algorithm(tbs->PKInfo.algorithm.algorithm, rc, pkAlg, 4));
  if (GetProperty(tbs, CERT_PROP_PK_PARAMS, &b) == 0 && !b.empty())
    key.Add("parameters", JsonString(cli::Hex(b.data(), b.size())));
  rc = GetProperty(tbs, CERT_PROP_KEY_VALUE, &b);
  key.Add("key", rc == 0 ? JsonString(cli::Hex(b.data(), b.size())) : "null");
  // The key field stays in place as null after a failure, and the code is put beside it.
  if (rc != 0) key.Add("keyError", Hex32(rc));
  // A failure here adds no error entry; the field is simply missing.
  if (GetProperty(tbs, CERT_PROP_RSA_EXPONENT, &b) == 0)
    key.Add("exponent", JsonString(cli::Hex(b.data(), b.size())));
  root.Add("publicKey", key.Text());

  // Extension properties, where present.
  struct Ext {
    // Also serves, in decimal, as the field name under propertyErrors when the property cannot be
    // read.
    uint32_t id;
    const char *label;
    // True for a value shown as a string up to its first NUL, false for bytes shown in
    // hexadecimal.
    bool text;
  } exts[] = {{CERT_PROP_CRL_URL, "crlDistributionPoint", true},   {CERT_PROP_OCSP_URL, "ocspUrl", true},
              {CERT_PROP_AUTH_KEY_ID, "authorityKeyId", false},      {CERT_PROP_SUBJECT_KEY_ID, "subjectKeyId", false},
              {CERT_PROP_UPN, "userPrincipalName", true},            {CERT_PROP_PRIVATE_TEXT, "privateText", true}};
  JsonObject errors(2);
  bool anyError = false;
  for (const Ext &e : exts) {
    rc = GetProperty(tbs, e.id, &b);
    // Error and absence are kept apart: a failing property is recorded under propertyErrors and
    // the loop goes on, while an empty one is skipped without a trace.
    if (rc != 0) {
      errors.Add(std::to_string(e.id), Hex32(rc));
      anyError = true;
      continue;
    }
    if (b.empty()) continue;
    if (e.text) {
      std::string s(b.begin(), b.end());
      // Cuts at the first NUL, so that a terminator or padding does not reach the JSON: the five
      // bytes "abc\0\0" become "abc". Text that is empty after this is dropped by the next test.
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
  // The option list registered at the end is shared by all three forms of the verb, so show and
  // info have to refuse these themselves; otherwise they would be accepted and ignored.
  return args.Has("provider") || args.Has("container") || args.Has("pin-file") || args.Has("out");
}

// Relies on RunCert having checked the number of arguments before positional[1] is read.
int ShowCert(const cli::Args &args) {
  if (HasTokenOption(args)) return cli::UsageError("cert show takes no --provider, --container, --pin-file or --out");
  textin::Decoded d;
  int st = textin::ReadAndDecode(args.positional[1], &d);
  if (st != 0) return st;
  // The decoder takes a 32-bit length, so this check has to come before the cast below.
  if (d.bytes.size() > UINT32_MAX) return cli::Fail(args.positional[1] + ": larger than 4 GiB");
  MemBlock<AsnTBSCert> tbs;
  uint32_t rc = Cert_DecodeCertInfo(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), tbs.out());
  if (rc != 0) return cli::FailCode((args.positional[1] == "-" ? std::string("standard input") : args.positional[1]) +
                                        ": not a certificate",
                                    rc);
  printf("%s\n", ShowJson(tbs.get(), d.bytes).c_str());
  return 0;
}

// One information type of a certificate through CTessel::GetCertInfo (the
// certificate-information component), printed in the terminal's encoding.
int CertInfo(const cli::Args &args) {
  if (HasTokenOption(args)) return cli::UsageError("cert info takes no --provider, --container, --pin-file or --out");
  uint32_t type = 0;
  if (!cli::ParseNumber(args.positional[2], &type)) return cli::UsageError("TYPE is a number");
  textin::Decoded d;
  if (int st = textin::ReadAndDecode(args.positional[1], &d)) return st;
  CTessel t;
  const unsigned cbCert = static_cast<unsigned>(d.bytes.size());
  // GetCertInfo updates this argument: the call with a null buffer sets it to the size needed, and
  // the second call receives it as the capacity.
  unsigned int cb = 0;
  int code = t.GetCertInfo(d.bytes.data(), cbCert, type, nullptr, cb);
  std::string text(cb, '\0');
  // With a size of 0 there is nothing to fetch, and the result is an empty line with status 0.
  if (code == 0 && cb != 0) code = t.GetCertInfo(d.bytes.data(), cbCert, type, &text[0], cb);
  if (code != 0) return cli::FailCode("GetCertInfo", static_cast<uint32_t>(code));
  // Drops a terminator that the reported size may include, so that it is not sent to the terminal.
  text.resize(strnlen(text.c_str(), text.size()));
  printf("%s\n", cli::ToTerminal(text).c_str());
  return 0;
}

// Certificate N of a token, written as DER ("-": standard output).
int ReadTokenCert(const cli::Args &args) {
  uint32_t n = 0;
  if (!cli::ParseNumber(args.positional[1], &n)) return cli::UsageError("N is a certificate number");
  // Checked before the token is opened, so a missing option costs no device access or login.
  if (!args.Has("out")) return cli::UsageError("--out is required");
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  Bytes der;
  uint32_t rc = toolsession::ReadCert(token, n, &der);
  // Closed before rc is looked at, so that both outcomes pass through it; the certificate is
  // already in der.
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("ReadCert", rc);
  return toolsession::WriteOutput(args.Get("out"), der.data(), der.size());
}

// The count is tested ahead of the word in each line, so positional[0] is not read when there are
// no arguments. A known word with the wrong count, such as show with two files, falls through to
// the usage error.
int RunCert(const cli::Args &args) {
  if (args.positional.size() == 2 && args.positional[0] == "show") return ShowCert(args);
  if (args.positional.size() == 2 && args.positional[0] == "read") return ReadTokenCert(args);
  if (args.positional.size() == 3 && args.positional[0] == "info") return CertInfo(args);
  return cli::UsageError("expected: show FILE, info FILE TYPE, or read N --out FILE");
}

// Has to stay above the command, which keeps a pointer into this string and needs it constructed
// first.
const std::string kCertUsage =
    "show FILE   (DER, PEM, Base64 or hexadecimal; - is standard input)\n"
    "       tessel cert info FILE TYPE   (TYPE: an information type, e.g. 2 serial, 5 and 6 validity,\n"
    "       1301 subject CN; FILE as for show)\n"
    "       tessel cert read N --out FILE " +
    std::string(toolsession::kTokenOptions) +
    "   (N: 0 CA, 1 encryption, 2 signing; - is standard output)\n\n"
    "show: times are ISO 8601 in UTC. issuer and subject are the library's view (one value per\n"
    "attribute); issuerAttributes and subjectAttributes list every attribute in order.\n"
    "Fields the certificate lacks are left out.\n"
    "read: writes certificate N of the token as DER; it logs in only when --pin-file is given.";

TOOL_COMMAND(cli::Command{"cert", "show a certificate's fields as JSON or one as text, or read one from a token",
                          kCertUsage.c_str(), {}, RunCert, toolsession::TokenValues({"out"})});

}  // namespace
