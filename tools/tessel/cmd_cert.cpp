// tessel cert show FILE: the decoded fields of a certificate as JSON;
// tessel cert info FILE TYPE: one display text from the certificate-information
// component; tessel cert read N: a certificate of a token.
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
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/json_text.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Strips PEM armour: the text between the end of the BEGIN line and the
// END marker. Input without armour is returned unchanged.
Bytes StripArmour(const Bytes &in) {
  size_t body = 0, end = 0;
  if (!cli::PemBody(std::string(in.begin(), in.end()), &body, &end)) return in;
  return Bytes(in.begin() + static_cast<long>(body), in.begin() + static_cast<long>(end));
}

using jsontext::Hex32;
using jsontext::String;
using JsonObject = jsontext::Object;

std::string JsonString(const std::string &s) { return String(s); }
std::string TimeText(const CertTime &t) { return jsontext::Time(t); }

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

std::string NameJson(const AsnTBSCert *tbs, uint32_t derProp, uint32_t infoProp, int indent) {
  Bytes der, info;
  bool haveDer = GetProperty(tbs, derProp, &der) == 0;
  uint32_t rc = GetProperty(tbs, infoProp, &info);
  if (rc != 0 || info.size() != sizeof(CertNameInfo)) {
    JsonObject o(indent);
    if (haveDer) o.Add("der", JsonString(cli::Hex(der.data(), der.size())));
    o.Add("error", Hex32(rc));
    return o.Text();
  }
  CertNameInfo name;
  memcpy(&name, info.data(), sizeof name);
  return jsontext::NameInfo(name, haveDer ? der.data() : nullptr, der.size(), indent);
}

std::string AlgorithmJson(const char *oid, uint32_t rcId, uint32_t id, int indent) {
  return jsontext::Algorithm(oid, rcId, id, indent);
}

uint32_t U32Of(const Bytes &b) {
  uint32_t v = 0;
  if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
  return v;
}

std::string ShowJson(const AsnTBSCert *tbs) {
  JsonObject root(0);
  Bytes b;
  root.Add("version", std::to_string(tbs->Version));
  GetProperty(tbs, CERT_PROP_SERIAL, &b) == 0 ? root.Add("serial", JsonString(cli::Hex(b.data(), b.size())))
                                              : root.Add("serial", "null");
  uint32_t rc = GetProperty(tbs, CERT_PROP_SIGN_ALG, &b);
  root.Add("signatureAlgorithm", AlgorithmJson(tbs->SignAlgId.algorithm, rc, U32Of(b), 2));
  root.Add("issuer", NameJson(tbs, CERT_PROP_ISSUER, CERT_PROP_ISSUER_NAME, 2));
  root.Add("subject", NameJson(tbs, CERT_PROP_SUBJECT, CERT_PROP_SUBJECT_NAME, 2));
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
  return root.Text();
}

int ShowCert(const cli::Args &args) {
  Bytes data;
  if (!cli::ReadFile(args.positional[1], &data)) return cli::Fail("cannot read " + args.positional[1]);
  data = toolsession::StripArmour(data);
  DerBlob blob{static_cast<uint32_t>(data.size()), data.data()};
  uint32_t rc = Crypt_StringToBinary(&blob);
  if (rc != 0) return cli::FailCode("the text does not decode", rc);
  MemBlock<AsnTBSCert> tbs;
  rc = Cert_DecodeCertInfo(blob.pb, blob.cb, tbs.out());
  if (rc != 0) return cli::FailCode("not a certificate", rc);
  printf("%s\n", ShowJson(tbs.get()).c_str());
  return 0;
}

// One information type of a certificate through CTessel::GetCertInfo (the
// certificate-information component), printed in the terminal's encoding.
int CertInfo(const cli::Args &args) {
  uint32_t type = 0;
  if (!cli::ParseNumber(args.positional[2], &type)) return cli::UsageError("TYPE is a number");
  Bytes data;
  if (!cli::ReadFile(args.positional[1], &data)) return cli::Fail("cannot read " + args.positional[1]);
  data = StripArmour(data);
  DerBlob blob{static_cast<uint32_t>(data.size()), data.data()};
  uint32_t rc = Crypt_StringToBinary(&blob);
  if (rc != 0) return cli::FailCode("the text does not decode", rc);
  CTessel t;
  unsigned int cb = 0;
  int code = t.GetCertInfo(blob.pb, blob.cb, type, nullptr, cb);
  std::string text(cb, '\0');
  if (code == 0 && cb != 0) code = t.GetCertInfo(blob.pb, blob.cb, type, &text[0], cb);
  if (code != 0) return cli::FailCode("GetCertInfo", static_cast<uint32_t>(code));
  text.resize(strnlen(text.c_str(), text.size()));
  printf("%s\n", cli::ToTerminal(text).c_str());
  return 0;
}

// Certificate N of a token, written as DER.
int ReadTokenCert(const cli::Args &args) {
  uint32_t n = 0;
  if (!cli::ParseNumber(args.positional[1], &n)) return cli::UsageError("N is a certificate number");
  if (!args.Has("out")) return cli::UsageError("--out is required");
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  unsigned cb = 0;
  int rc = token.ReadCert(nullptr, cb, n);
  Bytes der(cb);
  if (rc == 0) rc = token.ReadCert(der.data(), cb, n);
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("ReadCert", static_cast<uint32_t>(rc));
  if (!toolsession::WriteFile(args.Get("out"), der.data(), cb)) return cli::Fail("cannot write " + args.Get("out"));
  return 0;
}

int RunCert(const cli::Args &args) {
  if (args.positional.size() == 2 && args.positional[0] == "show") return ShowCert(args);
  if (args.positional.size() == 2 && args.positional[0] == "read") return ReadTokenCert(args);
  if (args.positional.size() == 3 && args.positional[0] == "info") return CertInfo(args);
  return cli::UsageError("expected: show FILE, info FILE TYPE, or read N --out FILE");
}

const std::string kCertUsage = "show FILE   (DER, PEM, Base64 or hexadecimal)\n"
                               "       tessel cert info FILE TYPE   (TYPE: an information type, e.g. 2 serial, 5 and 6 "
                               "validity, 1301 subject CN)\n"
                               "       tessel cert read N --out FILE " +
                               std::string(toolsession::kTokenOptions) + "   (N: 0 CA, 1 encryption, 2 signing)";

TOOL_COMMAND(cli::Command{"cert", "show a certificate's fields as JSON or one as text, or read one from a token",
                          kCertUsage.c_str(), {}, RunCert});

}  // namespace
