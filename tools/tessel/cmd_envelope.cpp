// tessel envelope and open-envelope: PKCS#7 enveloped data for one
// recipient certificate, optionally signed on the token, through
// CTessel::EnvelopData and CTessel::UnEnvelopedData. The encrypted content
// may travel in a file of its own (--no-content, --content).
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tools/common/cli.h"
#include "tools/tessel/p7_content.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Flags of EnvelopData.
constexpr unsigned kCarryContent = 0x1;
constexpr unsigned kWithCert = 0x2;
constexpr unsigned kAuthAttrs = 0x8;
constexpr unsigned kSignedForm = 0x20;
// Room for recipient, signer, certificate and the structure around the
// encrypted content.
constexpr size_t kMessageOverhead = 16384;

int RunEnvelope(const cli::Args &args) {
  if (!args.Has("cert") || !args.Has("in") || !args.Has("out")) return cli::UsageError("--cert, --in and --out are required");
  uint32_t encAlg = 0, signAlg = 0;
  if (args.Has("enc-alg") && !toolsession::ParseEncAlg(args.Get("enc-alg"), &encAlg))
    return cli::UsageError("unknown --enc-alg");
  unsigned flags = kCarryContent;
  const bool bSign = args.Has("sign-alg");
  if (bSign) {
    if (args.Get("sign-alg") == "auto") {
      flags |= kSignedForm;
    } else if (!toolsession::ParseSignAlg(args.Get("sign-alg"), &signAlg) || signAlg == 0) {
      return cli::UsageError("unknown --sign-alg (a signature algorithm, or auto for the token key's)");
    }
  }
  if (!bSign && (args.Has("with-cert") || args.Has("attrs")))
    return cli::UsageError("--with-cert and --attrs belong to a signed envelope: give --sign-alg");
  if (args.Has("with-cert")) flags |= kWithCert;
  if (args.Has("attrs")) flags |= kAuthAttrs;
  const bool bDetach = args.Has("no-content");
  if (bDetach != args.Has("content-out"))
    return cli::UsageError("--no-content writes the encrypted content to --content-out FILE; give both or neither");
  Bytes cert, data;
  if (!cli::ReadFile(args.Get("cert"), &cert)) return cli::Fail("cannot read " + args.Get("cert"));
  cert = toolsession::StripArmour(cert);
  if (!cli::ReadFile(args.Get("in"), &data)) return cli::Fail("cannot read " + args.Get("in"));
  if (data.empty()) return cli::Fail(args.Get("in") + " is empty");
  CTessel token;
  if (int rc = toolsession::Open(args, bSign || args.Has("pin-file"), &token)) return rc;
  Bytes out(data.size() + kMessageOverhead);
  unsigned cb = static_cast<unsigned>(out.size());
  auto call = [&] {
    return token.EnvelopData(cert.data(), static_cast<unsigned>(cert.size()), data.data(),
                             static_cast<unsigned>(data.size()), out.data(), cb, encAlg, signAlg, flags);
  };
  int rc = call();
  if (rc == static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL) && cb > out.size()) {
    out.resize(cb);
    rc = call();
  }
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("EnvelopData", static_cast<uint32_t>(rc));
  out.resize(cb);
  if (bDetach) {
    Bytes without, content;
    if (!p7content::Detach(out, &without, &content)) return cli::Fail("the message does not carry its content");
    if (!toolsession::WriteFile(args.Get("content-out"), content.data(), content.size()))
      return cli::Fail("cannot write " + args.Get("content-out"));
    out.swap(without);
  }
  if (!toolsession::WriteFile(args.Get("out"), out.data(), out.size())) return cli::Fail("cannot write " + args.Get("out"));
  printf("%s: %zu bytes written to %s\n", bSign ? "signed and enveloped data" : "enveloped data", out.size(),
         args.Get("out").c_str());
  return 0;
}

int RunOpenEnvelope(const cli::Args &args) {
  if (!args.Has("in") || !args.Has("out")) return cli::UsageError("--in and --out are required");
  Bytes p7, signer;
  if (!cli::ReadFile(args.Get("in"), &p7)) return cli::Fail("cannot read " + args.Get("in"));
  if (p7.empty()) return cli::Fail(args.Get("in") + " is empty");
  if (args.Has("content")) {
    Bytes content, with;
    if (!cli::ReadFile(args.Get("content"), &content)) return cli::Fail("cannot read " + args.Get("content"));
    if (!p7content::Attach(p7, content, &with))
      return cli::Fail(args.Get("in") + " is no enveloped message without its content");
    p7.swap(with);
  }
  if (args.Has("signer-cert")) {
    if (!cli::ReadFile(args.Get("signer-cert"), &signer)) return cli::Fail("cannot read " + args.Get("signer-cert"));
    signer = toolsession::StripArmour(signer);
  }
  CTessel token;
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  Bytes out(p7.size());
  unsigned cb = static_cast<unsigned>(out.size());
  auto call = [&] {
    return token.UnEnvelopedData(p7.data(), static_cast<unsigned>(p7.size()), out.data(), cb,
                                 signer.empty() ? nullptr : signer.data(), static_cast<unsigned>(signer.size()));
  };
  int rc = call();
  if (rc == static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL) && cb > out.size()) {
    out.resize(cb);
    rc = call();
  }
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("UnEnvelopedData", static_cast<uint32_t>(rc));
  if (!toolsession::WriteFile(args.Get("out"), out.data(), cb)) return cli::Fail("cannot write " + args.Get("out"));
  printf("opened: %u bytes written to %s\n", cb, args.Get("out").c_str());
  return 0;
}

const std::string kEnvelopeUsage =
    std::string(toolsession::kTokenOptions) +
    " --cert FILE --in FILE --out FILE [--enc-alg ALG] [--sign-alg ALG]\n"
    "       [--no-content --content-out FILE] [--with-cert] [--attrs]\n"
    "       (--cert: the recipient's certificate; ALG: sm4-cbc (default), sm4-ecb, 3des, sm1-cbc, idea-cbc, rc4 or a\n"
    "        number; --sign-alg signs on the token: an algorithm as for sign, or auto; --no-content leaves the\n"
    "        encrypted content out of the message and writes it to --content-out)";
const std::string kOpenEnvelopeUsage =
    std::string(toolsession::kTokenOptions) +
    " --in FILE --out FILE [--content FILE] [--signer-cert FILE]\n"
    "       (--content: the encrypted content of a message that does not carry it;\n"
    "        --signer-cert: the signer's certificate of a signed envelope, else the message's)";

TOOL_COMMAND(cli::Command{"envelope", "encrypt a file for a recipient certificate into PKCS#7 enveloped data",
                          kEnvelopeUsage.c_str(),
                          {"no-content", "with-cert", "attrs"},
                          RunEnvelope});
TOOL_COMMAND(cli::Command{"open-envelope", "decrypt PKCS#7 enveloped data with the token's encryption key",
                          kOpenEnvelopeUsage.c_str(),
                          {},
                          RunOpenEnvelope});

}  // namespace
