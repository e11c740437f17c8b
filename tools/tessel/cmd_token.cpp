// Token verbs of tessel: info, login, change-pin, sign and verify through
// CTessel. Files and PINs follow the rules of tools/common/cli.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cryptlib/x509/x509.h"
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Carries out five token verbs, each a Run function that a TOOL_COMMAND entry at the end ties to
// its name, usage text and value options. A verb checks its options, has toolsession::Open open a
// local CTessel, makes its token calls and ends the session with CloseUsbkey. Status helpers such
// as NoArguments and Open return 0 to let the verb go on; another value means the message is
// already out and becomes the exit status. Open reads and wipes the PIN used for login, while
// change-pin reads and wipes its two PINs itself.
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
  Bytes der;
  // A nonzero code is dropped here, so a certificate that could not be read looks the same to the
  // caller as one that is absent, and PrintCert shows "none" for both.
  if (toolsession::ReadCert(token, n, &der) != 0) return {};
  return der;
}

void PrintCert(const char *label, const Bytes &der) {
  if (der.empty()) {
    printf("%s: none\n", label);
    return;
  }
  CertNameInfo subject{};
  uint8_t serial[64];
  // Goes in as the capacity of serial and is used afterwards as the length of the number, so it
  // must be set again before each call.
  uint32_t cbSerial = sizeof serial;
  uint32_t rc = Cert_GetCertInfoEx(der.data(), static_cast<uint32_t>(der.size()), nullptr, serial, &cbSerial, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, &subject, nullptr, nullptr, nullptr);
  if (rc != 0) {
    printf("%s: %zu bytes, not decodable: %s\n", label, der.size(), cli::CodeText(rc).c_str());
    return;
  }
  std::string dn;
  // Joins only the fields that hold text, with the separator placed before every part but the
  // first: CN "A", an empty OU and O "B" give "CN=A, O=B".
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

// The token verbs take no words besides their options.
int NoArguments(const cli::Args &args) {
  return args.positional.empty() ? 0 : cli::UsageError("takes no arguments");
}

int RunInfo(const cli::Args &args) {
  if (int st = NoArguments(args)) return st;
  CTessel token;
  // Login happens only when --pin-file is given, so info never stops to ask for a PIN on the
  // terminal.
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  printf("provider: %s\ncontainer: %s\n", args.Get("provider").c_str(),
         args.Has("container") ? args.Get("container").c_str() : "(the provider's default)");
  const Bytes certs[3] = {ReadCert(token, 0), ReadCert(token, 1), ReadCert(token, 2)};
  // The signing certificate describes the key when there is one, otherwise the encryption
  // certificate does. The CA certificate is not considered, because its key is not the
  // container's.
  const Bytes &own = !certs[2].empty() ? certs[2] : certs[1];
  uint32_t alg = 0;
  uint8_t key[512];
  uint32_t cbKey = sizeof key;
  if (!own.empty() && Cert_GetPublicKey(own.data(), static_cast<uint32_t>(own.size()), &alg, key, &cbKey) == 0) {
    // Both identifiers are treated as SM2 from here on, so the name and the size formula below
    // need to test one value only.
    if (alg == 0x1040) alg = 0x10;
    // For SM2 the key bytes are the two coordinates of a point and the size is that of one: 64
    // bytes give 64 / 2 * 8 = 256 bits. Otherwise the whole length counts, so 256 bytes give 2048
    // bits.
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
  if (int st = NoArguments(args)) return st;
  CTessel token;
  // Opening with login is the whole check: a refused PIN is reported inside Open, and reaching the
  // next line means it was accepted.
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  token.CloseUsbkey();
  printf("PIN verified\n");
  return 0;
}

int RunChangePin(const cli::Args &args) {
  if (int st = NoArguments(args)) return st;
  // Open makes this check too, but it runs after the new PIN has been read. Testing here spares
  // the user a prompt before a usage error.
  if (!args.Has("provider")) return cli::UsageError("--provider is required");
  std::string newPin;
  if (!cli::ReadPin(args, "new-pin-file", "New user PIN", &newPin)) return 1;
  CTessel token;
  // Opened without login, since ChangePin is given the old PIN itself. The old PIN is read only
  // once the token is open, so a missing token is reported before it is asked for.
  int rc = toolsession::Open(args, false, &token);
  std::string oldPin;
  // A failure sets rc instead of returning, so that control still reaches the wiping of the PINs
  // and the closing of the token below.
  if (rc == 0 && !cli::ReadPin(args, "pin-file", "User PIN", &oldPin)) rc = 1;
  if (rc == 0) {
    rc = token.ChangePin(&oldPin[0], &newPin[0]);
    if (rc != 0) rc = cli::FailCode("change-pin", static_cast<uint32_t>(rc));
  }
  // Both PINs are wiped on success and on failure alike. OPENSSL_cleanse is used because a plain
  // memset of memory that is not read again may be optimised away. A return added between reading
  // a PIN and this point would skip the wipe.
  if (!oldPin.empty()) OPENSSL_cleanse(&oldPin[0], oldPin.size());
  OPENSSL_cleanse(&newPin[0], newPin.size());
  token.CloseUsbkey();
  if (rc != 0) return rc;
  printf("PIN changed\n");
  return 0;
}

int RunSign(const cli::Args &args) {
  if (int st = NoArguments(args)) return st;
  uint32_t alg = 0;
  // Without --alg the text "0" is parsed and Sign receives algorithm 0.
  if (!toolsession::ParseSignAlg(args.Get("alg", "0"), &alg))
    return cli::UsageError("unknown --alg '" + args.Get("alg") + "'");
  if (!args.Has("in") || !args.Has("out")) return cli::UsageError("--in and --out are required");
  Bytes data;
  // The input is read before the token is opened, so a wrong path fails without a PIN prompt or a
  // login.
  if (int st = toolsession::ReadInput(args.Get("in"), &data)) return st;
  CTessel token;
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  Bytes sig(1024);
  // Passed as the room in sig, 1024 bytes, and read after the call as the signature's length; only
  // that many bytes are written out.
  unsigned cb = static_cast<unsigned>(sig.size());
  int rc = token.Sign(data.data(), static_cast<unsigned>(data.size()), sig.data(), cb, alg);
  token.CloseUsbkey();
  // Checked before the output is written, so a failed signature leaves the --out file untouched.
  if (rc != 0) return cli::FailCode("Sign", static_cast<uint32_t>(rc));
  return toolsession::WriteOutput(args.Get("out"), sig.data(), cb);
}

int RunVerify(const cli::Args &args) {
  if (int st = NoArguments(args)) return st;
  uint32_t alg = 0;
  if (!args.Has("alg")) return cli::UsageError("--alg is required");
  if (!toolsession::ParseSignAlg(args.Get("alg"), &alg))
    return cli::UsageError("unknown --alg '" + args.Get("alg") + "'");
  if (!args.Has("in") || !args.Has("sig")) return cli::UsageError("--in and --sig are required");
  // Standard input can be read to its end only once, so a second option set to "-" would find
  // nothing left. The check has to come before the first ReadInput.
  if (int st = toolsession::OneStandardInput(args, {"in", "sig", "cert", "key"})) return st;
  uint32_t keySpec = 0;
  Bytes info;
  if (args.Has("cert")) {
    if (args.Has("key-spec") || args.Has("key")) return cli::UsageError("--cert goes without --key-spec and --key");
    // The key comes from one source: --cert fixes the key specification at 0x20 with the
    // certificate as info, while --key-spec takes the caller's number and, if given, the --key
    // file as info.
    keySpec = 0x20;
    if (int st = toolsession::ReadInput(args.Get("cert"), &info)) return st;
  } else if (args.Has("key-spec")) {
    if (!cli::ParseNumber(args.Get("key-spec"), &keySpec)) return cli::UsageError("--key-spec takes a number");
    if (args.Has("key")) {
      if (int st = toolsession::ReadInput(args.Get("key"), &info)) return st;
    }
    // These two specifications need key bytes in info. An empty --key file is refused just like a
    // missing option, since only the bytes read are tested.
    if ((keySpec == 0x30 || keySpec == 0x40) && info.empty()) return cli::UsageError("--key is required for 0x30 and 0x40");
  } else {
    return cli::UsageError("--cert FILE or --key-spec N is required");
  }
  Bytes data, sig;
  if (int st = toolsession::ReadInput(args.Get("in"), &data)) return st;
  if (int st = toolsession::ReadInput(args.Get("sig"), &sig)) return st;
  CTessel token;
  if (int rc = toolsession::Open(args, false, &token)) return rc;
  // An empty info is passed as a null pointer with length 0, which is how Verify is told that no
  // key bytes were supplied.
  int rc = token.Verify(data.data(), static_cast<unsigned>(data.size()), sig.data(), static_cast<unsigned>(sig.size()),
                        info.empty() ? nullptr : info.data(), static_cast<unsigned>(info.size()), keySpec, alg);
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("Verify", static_cast<uint32_t>(rc));
  printf("signature verified\n");
  return 0;
}

// The commands below keep c_str() pointers into these strings, so the strings must be defined
// above them in this file, where initialisation runs from top to bottom, and must not be changed
// later.
const std::string kInfoUsage = std::string(toolsession::kTokenOptions) + "   (no PIN file: no login)";
const std::string kLoginUsage =
    std::string(toolsession::kTokenOptions) + "   (no PIN file: the PIN is asked for on the terminal)";
const std::string kChangeUsage = std::string(toolsession::kTokenOptions) + " [--new-pin-file FILE]";
const std::string kSignUsage = std::string(toolsession::kTokenOptions) +
                               " --alg ALG --in FILE --out FILE\n\n"
                               "ALG: a number or sm2, sm2-raw, rsa, rsa-md5, rsa-sha1, rsa-sha256, rsa-md5sha1.\n"
                               "- is standard input for --in, standard output for --out.";
const std::string kVerifyUsage = std::string(toolsession::kTokenOptionsNoPin) +
                                 " --alg ALG --in FILE --sig FILE (--cert FILE | --key-spec N [--key FILE])\n\n"
                                 "One of the files can be - (standard input). No login.";

TOOL_COMMAND(cli::Command{"info", "the opened container, its key and the subjects of its certificates",
                          kInfoUsage.c_str(), {}, RunInfo, toolsession::TokenValues({})});
TOOL_COMMAND(cli::Command{"login", "verify the user PIN", kLoginUsage.c_str(), {}, RunLogin,
                          toolsession::TokenValues({})});
TOOL_COMMAND(cli::Command{"change-pin", "change the user PIN", kChangeUsage.c_str(), {}, RunChangePin,
                          toolsession::TokenValues({"new-pin-file"})});
TOOL_COMMAND(cli::Command{"sign", "sign a file on the token (the signature as CTessel::Sign returns it)",
                          kSignUsage.c_str(), {}, RunSign, toolsession::TokenValues({"alg", "in", "out"})});
// The false leaves pin-file out of the value options, in line with RunVerify, which opens the
// token without login.
TOOL_COMMAND(cli::Command{"verify", "verify a signature", kVerifyUsage.c_str(), {}, RunVerify,
                          toolsession::TokenValues({"alg", "in", "sig", "cert", "key-spec", "key"}, false)});

}  // namespace
