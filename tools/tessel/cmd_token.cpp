// Token verbs of tessel: info, login, change-pin, sign and verify through
// CTessel.
#include <cstdio>
#include <string>
#include <vector>

#include "cryptlib/x509/x509.h"
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char *AlgName(uint32_t alg) {
  switch (alg) {
    case 1:
      return "RSA";
    case 0x10:
      return "SM2";
    case 0x1040:
      return "ECC";
    default:
      return "unknown";
  }
}

// Certificate n of the open token; empty when the token has none.
Bytes ReadCert(CTessel &token, unsigned n) {
  Bytes der(4096);
  unsigned cb = static_cast<unsigned>(der.size());
  if (token.ReadCert(der.data(), cb, n) != 0) return {};
  der.resize(cb);
  return der;
}

void PrintCert(const char *label, const Bytes &der) {
  if (der.empty()) {
    printf("%s: none\n", label);
    return;
  }
  CertNameInfo subject{};
  uint8_t serial[64];
  uint32_t cbSerial = sizeof serial;
  uint32_t rc = Cert_GetCertInfoEx(der.data(), static_cast<uint32_t>(der.size()), nullptr, serial, &cbSerial, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, &subject, nullptr, nullptr, nullptr);
  if (rc != 0) {
    printf("%s: %zu bytes, not decodable (code 0x%x)\n", label, der.size(), rc);
    return;
  }
  std::string dn;
  auto add = [&](const char *key, const char *value) {
    if (value[0] == '\0') return;
    if (!dn.empty()) dn += ", ";
    dn += std::string(key) + "=" + value;
  };
  add("CN", subject.CN);
  add("OU", subject.OU);
  add("O", subject.O);
  add("L", subject.L);
  add("ST", subject.ST);
  add("C", subject.C);
  printf("%s: subject %s, serial %s\n", label, cli::ToTerminal(dn).c_str(), cli::Hex(serial, cbSerial).c_str());
}

int RunInfo(const cli::Args &args) {
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  printf("provider: %s\ncontainer: %s\n", args.Get("provider").c_str(),
         args.Has("container") ? args.Get("container").c_str() : "(the provider's default)");
  const Bytes certs[3] = {ReadCert(token, 0), ReadCert(token, 1), ReadCert(token, 2)};
  const Bytes &own = !certs[2].empty() ? certs[2] : certs[1];
  uint32_t alg = 0;
  uint8_t key[512];
  uint32_t cbKey = sizeof key;
  if (!own.empty() && Cert_GetPublicKey(own.data(), static_cast<uint32_t>(own.size()), &alg, key, &cbKey) == 0) {
    if (alg == 0x1040) alg = 0x10;
    printf("key: %s, %u bits\n", AlgName(alg), alg == 0x10 ? cbKey / 2 * 8 : cbKey * 8);
  } else {
    printf("key: unknown (no certificate)\n");
  }
  PrintCert("certificate 0 (CA)", certs[0]);
  PrintCert("certificate 1 (encryption)", certs[1]);
  PrintCert("certificate 2 (signing)", certs[2]);
  token.CloseUsbkey();
  return 0;
}

int RunLogin(const cli::Args &args) {
  CTessel token;
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  token.CloseUsbkey();
  printf("PIN verified\n");
  return 0;
}

int RunChangePin(const cli::Args &args) {
  std::string newPin;
  if (!toolsession::ReadPin(args, "new-pin-file", "new user PIN: ", &newPin)) return 2;
  CTessel token;
  if (int rc = toolsession::Open(args, false, &token)) return rc;
  std::string oldPin;
  if (!toolsession::ReadPin(args, "pin-file", "user PIN: ", &oldPin)) return 2;
  int rc = token.ChangePin(&oldPin[0], &newPin[0]);
  std::fill(oldPin.begin(), oldPin.end(), '\0');
  std::fill(newPin.begin(), newPin.end(), '\0');
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("change-pin", static_cast<uint32_t>(rc));
  printf("PIN changed\n");
  return 0;
}

int RunSign(const cli::Args &args) {
  uint32_t alg = 0;
  if (!toolsession::ParseSignAlg(args.Get("alg", "0"), &alg)) return cli::UsageError("unknown --alg");
  if (!args.Has("in") || !args.Has("out")) return cli::UsageError("--in and --out are required");
  Bytes data;
  if (!cli::ReadFile(args.Get("in"), &data)) return cli::Fail("cannot read " + args.Get("in"));
  CTessel token;
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  Bytes sig(1024);
  unsigned cb = static_cast<unsigned>(sig.size());
  int rc = token.Sign(data.data(), static_cast<unsigned>(data.size()), sig.data(), cb, alg);
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("Sign", static_cast<uint32_t>(rc));
  if (!toolsession::WriteFile(args.Get("out"), sig.data(), cb)) return cli::Fail("cannot write " + args.Get("out"));
  return 0;
}

int RunVerify(const cli::Args &args) {
  uint32_t alg = 0;
  if (!args.Has("alg") || !toolsession::ParseSignAlg(args.Get("alg"), &alg)) return cli::UsageError("--alg is needed");
  if (!args.Has("in") || !args.Has("sig")) return cli::UsageError("--in and --sig are required");
  uint32_t spec = 0;
  Bytes info;
  if (args.Has("cert")) {
    spec = 0x20;
    if (!cli::ReadFile(args.Get("cert"), &info)) return cli::Fail("cannot read " + args.Get("cert"));
  } else if (args.Has("key-spec") && cli::ParseNumber(args.Get("key-spec"), &spec)) {
    if (args.Has("key") && !cli::ReadFile(args.Get("key"), &info)) return cli::Fail("cannot read " + args.Get("key"));
    if ((spec == 0x30 || spec == 0x40) && info.empty()) return cli::UsageError("--key is required for 0x30 and 0x40");
  } else {
    return cli::UsageError("--cert FILE or --key-spec N is required");
  }
  Bytes data, sig;
  if (!cli::ReadFile(args.Get("in"), &data)) return cli::Fail("cannot read " + args.Get("in"));
  if (!cli::ReadFile(args.Get("sig"), &sig)) return cli::Fail("cannot read " + args.Get("sig"));
  CTessel token;
  if (int rc = toolsession::Open(args, false, &token)) return rc;
  int rc = token.Verify(data.data(), static_cast<unsigned>(data.size()), sig.data(), static_cast<unsigned>(sig.size()),
                        info.empty() ? nullptr : info.data(), static_cast<unsigned>(info.size()), spec, alg);
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("Verify", static_cast<uint32_t>(rc));
  printf("signature verified\n");
  return 0;
}

const std::string kInfoUsage = std::string(toolsession::kTokenOptions) + "   (no PIN file: no login)";
const std::string kLoginUsage = toolsession::kTokenOptions;
const std::string kChangeUsage = std::string(toolsession::kTokenOptions) + " --new-pin-file FILE";
const std::string kSignUsage = std::string(toolsession::kTokenOptions) +
                               " --alg ALG --in FILE --out FILE   (ALG: number or sm2, sm2-raw, rsa, rsa-md5, "
                               "rsa-sha1, rsa-sha256, rsa-md5sha1)";
const std::string kVerifyUsage = std::string(toolsession::kTokenOptions) +
                                 " --alg ALG --in FILE --sig FILE (--cert FILE | --key-spec N [--key FILE])";

TOOL_COMMAND(cli::Command{"info", "the opened container, its key and the subjects of its certificates",
                          kInfoUsage.c_str(), {}, RunInfo});
TOOL_COMMAND(cli::Command{"login", "verify the user PIN", kLoginUsage.c_str(), {}, RunLogin});
TOOL_COMMAND(cli::Command{"change-pin", "change the user PIN", kChangeUsage.c_str(), {}, RunChangePin});
TOOL_COMMAND(cli::Command{"sign", "sign a file on the token (the signature as CTessel::Sign returns it)",
                          kSignUsage.c_str(), {}, RunSign});
TOOL_COMMAND(cli::Command{"verify", "verify a signature", kVerifyUsage.c_str(), {}, RunVerify});

}  // namespace
