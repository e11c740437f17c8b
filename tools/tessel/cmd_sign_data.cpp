// tessel sign-data and verify-data: PKCS#7 signed data (attached or
// detached, RSA or SM2 form) and the signature with header, through
// CTessel::SignData and CTessel::VerifySign.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cryptlib/pkcs7_asn/der.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tools/common/cli.h"
#include "tools/tessel/text_input.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Flags of SignData and VerifySign.
constexpr unsigned kAttached = 0x1;
constexpr unsigned kWithCert = 0x2;
constexpr unsigned kAuthAttrs = 0x8;
constexpr unsigned kDigestGiven = 0x10;
constexpr unsigned kTwoCerts = 0x40;
constexpr unsigned kHeaderForm = 0x800000;
// A signature with header is a record of this many bytes.
constexpr size_t kHeaderRecord = 190;
// Room for everything of a message besides attached content: certificates,
// signature, attributes and the structure around them.
constexpr size_t kMessageOverhead = 16384;

struct Switch {
  const char *name;
  unsigned flag;
};
constexpr Switch kSignSwitches[] = {
    {"attached", kAttached}, {"with-cert", kWithCert}, {"two-certs", kTwoCerts},
    {"attrs", kAuthAttrs},   {"digest", kDigestGiven},
};

// The name of an input in messages.
std::string InputName(const std::string &path) { return path == "-" ? "standard input" : path; }

// Reads the data a message is made of or checked against: the whole file,
// not empty. 0, else the exit status after the message.
int ReadData(const std::string &path, Bytes *data) {
  if (int st = toolsession::ReadInput(path, data)) return st;
  return data->empty() ? cli::Fail(InputName(path) + ": empty") : 0;
}

struct MsgFree {
  void operator()(Pkcs7Msg *m) const { PKCS7_MsgFree(m); }
};

int RunSignData(const cli::Args &args) {
  uint32_t alg = 0;
  if (!toolsession::ParseSignAlg(args.Get("alg", "0"), &alg)) return cli::UsageError("unknown --alg");
  if (!args.Has("in") || !args.Has("out")) return cli::UsageError("--in and --out are required");
  unsigned flags = 0;
  for (const Switch &s : kSignSwitches)
    if (args.Has(s.name)) flags |= s.flag;
  if (args.Has("header-cmd")) {
    uint32_t cmd = 0;
    if (!cli::ParseNumber(args.Get("header-cmd"), &cmd) || cmd < 0x80 || cmd > 0xFF)
      return cli::UsageError("--header-cmd takes a command byte from 0x80 to 0xff");
    if (flags != 0) return cli::UsageError("--header-cmd makes a signature with header: no message options with it");
    flags = kHeaderForm | (cmd << 16);
  }
  Bytes data;
  if (int st = ReadData(args.Get("in"), &data)) return st;
  CTessel token;
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  Bytes out(((flags & kAttached) != 0 ? data.size() : 0) + kMessageOverhead);
  unsigned cb = static_cast<unsigned>(out.size());
  int rc = token.SignData(data.data(), static_cast<unsigned>(data.size()), out.data(), cb, flags, alg);
  if (rc == static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL)) {
    out.resize(cb);
    rc = token.SignData(data.data(), static_cast<unsigned>(data.size()), out.data(), cb, flags, alg);
  }
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("SignData", static_cast<uint32_t>(rc));
  const std::string path = args.Get("out");
  if (int st = toolsession::WriteOutput(path, out.data(), cb)) return st;
  // On standard output the message stands alone.
  if (path != "-")
    printf("%s: %u bytes written to %s\n", (flags & kHeaderForm) != 0 ? "signature with header" : "signed data", cb,
           path.c_str());
  return 0;
}

// A signature with header is a 190-byte record starting with its type
// byte; a DER message starts with a SEQUENCE tag.
bool IsHeaderRecord(const Bytes &p7) { return p7.size() == kHeaderRecord && p7[0] != DER_TAG_SEQUENCE; }

// The content a message carries; false when it carries none or does not
// decode (verification then reports why).
bool CarriedContent(const Bytes &p7, Bytes *content) {
  Pkcs7Msg *raw = nullptr;
  if (PKCS7_MsgDecode(p7.data(), static_cast<uint32_t>(p7.size()), DER_FLAG_NOCOPY, &raw) != 0) return false;
  std::unique_ptr<Pkcs7Msg, MsgFree> msg(raw);
  const uint8_t *p = nullptr;
  uint32_t cb = 0;
  if (PKCS7_MsgGetParam(msg.get(), PKCS7_PARAM_CONTENT, 0, PKCS7_PARAM_BY_POINTER, &p, &cb) != 0 || p == nullptr ||
      cb == 0)
    return false;
  content->assign(p, p + cb);
  return true;
}

int RunVerifyData(const cli::Args &args) {
  if (!args.Has("in")) return cli::UsageError("--in is required");
  if (int st = toolsession::OneStandardInput(args, {"in", "data", "cert"})) return st;
  Bytes p7, data, cert;
  if (int st = ReadData(args.Get("in"), &p7)) return st;
  unsigned flags = args.Has("digest") ? kDigestGiven : 0;
  if (IsHeaderRecord(p7)) flags |= kHeaderForm;
  if (args.Has("data")) {
    if (int st = ReadData(args.Get("data"), &data)) return st;
  } else if ((flags & (kDigestGiven | kHeaderForm)) != 0 || !CarriedContent(p7, &data)) {
    return cli::UsageError("the message carries no content (or --digest is given): --data FILE is required");
  }
  if (args.Has("cert")) {
    textin::Decoded d;
    if (int st = textin::ReadAndDecode(args.Get("cert"), &d)) return st;
    cert.swap(d.bytes);
  }
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  int rc = token.VerifySign(p7.data(), static_cast<unsigned>(p7.size()), data.empty() ? nullptr : data.data(),
                            static_cast<unsigned>(data.size()), cert.empty() ? nullptr : cert.data(),
                            static_cast<unsigned>(cert.size()), flags);
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("VerifySign", static_cast<uint32_t>(rc));
  printf("%s verified\n", (flags & kHeaderForm) != 0 ? "signature with header" : "signed data");
  return 0;
}

const std::string kSignDataUsage =
    std::string(toolsession::kTokenOptions) +
    " --in FILE --out FILE [--attached] [--with-cert] [--two-certs] [--attrs] [--digest] [--alg ALG]"
    " [--header-cmd N]\n"
    "       (--digest: FILE is the digest of the algorithm's hash; ALG as for sign, default: from the token key;\n"
    "        --header-cmd 0x80..0x85: a 190-byte signature with header instead of a message;\n"
    "        - is standard input for --in, standard output for --out)";
const std::string kVerifyDataUsage =
    std::string(toolsession::kTokenOptions) +
    " --in P7 [--data FILE] [--digest] [--cert FILE]\n"
    "       (--data is needed for a detached message, a digest and a signature with header;\n"
    "        --cert: the signer's certificate (DER, PEM, Base64 or hexadecimal), else the message's or the\n"
    "        trust list's; one of the files can be - (standard input); it logs in only when --pin-file is given)";

TOOL_COMMAND(cli::Command{"sign-data", "sign a file on the token into PKCS#7 signed data (CTessel::SignData)",
                          kSignDataUsage.c_str(),
                          {"attached", "with-cert", "two-certs", "attrs", "digest"}, RunSignData,
                          toolsession::TokenValues({"in", "out", "alg", "header-cmd"})});
TOOL_COMMAND(cli::Command{"verify-data", "verify PKCS#7 signed data or a signature with header (CTessel::VerifySign)",
                          kVerifyDataUsage.c_str(),
                          {"digest"}, RunVerifyData, toolsession::TokenValues({"in", "data", "cert"})});

}  // namespace
