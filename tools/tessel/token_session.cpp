// Opening a token for the tool's verbs.
#include "tools/tessel/token_session.h"

#include <openssl/crypto.h>

#include <map>

#include "tessel/tessel_errors.h"

namespace toolsession {

// Gives the token verbs their common steps: option lists, opening with or without login,
// whole-file input and output, and algorithm names. Open takes a CTessel owned by the caller, who
// closes it after success; after a failed OpenUsbkey it is closed here. Apart from ReadCert, which
// hands back the library's code, the int functions report their own failures and return an exit
// status. The algorithm parsers share Lookup and differ only in their table.
const char kTokenOptions[] = "--provider NAME|PATH [--container STRING] [--pin-file FILE]";
const char kTokenOptionsNoPin[] = "--provider NAME|PATH [--container STRING]";

namespace {

// Some names are aliases, such as sm2 and sm2-sm3, which both give 0x17.
const std::map<std::string, uint32_t> kSignAlgs = {
    {"sm2", 0x17},     {"sm2-sm3", 0x17},  {"sm2-raw", 0x19},    {"rsa", 1},
    {"rsa-md5", 5},    {"rsa-sha1", 6},    {"rsa-sha256", 0x40}, {"rsa-md5sha1", 8},
};
const std::map<std::string, uint32_t> kHashAlgs = {
    {"sm3", 0x21}, {"sha1", 0x220}, {"sha256", 0x250}, {"md5", 0x210}, {"md5sha1", 0x280},
};
const std::map<std::string, uint32_t> kEncAlgs = {
    {"sm4-cbc", 0x402}, {"sm4", 0x402},      {"sm4-ecb", 0x401}, {"3des", 0x133},
    {"des3-cbc", 0x133}, {"sm1-cbc", 0x102}, {"idea-cbc", 0x342}, {"rc4", 0x111},
};

bool Lookup(const std::map<std::string, uint32_t> &names, const std::string &text, uint32_t *alg) {
  auto it = names.find(text);
  if (it != names.end()) {
    *alg = it->second;
    return true;
  }
  // Names are matched exactly, including case; what is not in the table is tried as a number. So
  // "sm2" and "0x17" select the same signature algorithm, and a number is accepted even if no name
  // stands for it.
  return cli::ParseNumber(text, alg);
}

}  // namespace

std::vector<std::string> TokenValues(const std::vector<std::string> &own, bool withPin) {
  std::vector<std::string> values = {"provider", "container"};
  if (withPin) values.push_back("pin-file");
  values.insert(values.end(), own.begin(), own.end());
  return values;
}

int Open(const cli::Args &args, bool bLogin, CTessel *token) {
  if (!args.Has("provider")) return cli::UsageError("--provider is required");
  std::string provider = args.Get("provider");
  std::string container = args.Get("container");
  std::string pin;
  if (bLogin && !cli::ReadPin(args, "pin-file", "User PIN", &pin)) return 1;
  // A null PIN means opening without login, and a null container leaves the choice to the
  // provider. The strings are local copies because the call is given pointers to writable
  // characters.
  int rc = token->OpenUsbkey(bLogin ? &pin[0] : nullptr, args.Has("container") ? &container[0] : nullptr,
                             &provider[0]);
  // Wiped right after the call and before the result is looked at, so the success path and both
  // failure paths are covered.
  if (!pin.empty()) OPENSSL_cleanse(&pin[0], pin.size());
  if (rc == 0) return 0;
  token->CloseUsbkey();
  const uint32_t code = static_cast<uint32_t>(rc);
  // PIN failures are reported under "login", so the user can tell a refused PIN from a token that
  // could not be opened.
  if (TESSEL_IS_WRONG_PIN(code) || code == TESSEL_ERR_PIN_LOCKED) return cli::FailCode("login", code);
  return cli::FailCode("OpenUsbkey", code);
}

int ReadInput(const std::string &path, std::vector<uint8_t> *data) {
  if (!cli::ReadFile(path, data)) return cli::FailFile(path);
  // Callers cast the size to unsigned for the token calls. 4294967295 bytes still fit; one more
  // would wrap to 0.
  if (data->size() > UINT32_MAX) return cli::Fail(path + ": 4 GiB or larger, more than the token calls take");
  return 0;
}

int WriteOutput(const std::string &path, const uint8_t *data, size_t size) {
  if (cli::WriteFile(path, data, size)) return 0;
  return cli::FailFile(path == "-" ? "standard output" : path);
}

int OneStandardInput(const cli::Args &args, const std::vector<std::string> &names) {
  std::string list;
  int fromStdin = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    fromStdin += args.Get(names[i]) == "-" ? 1 : 0;
    // Builds the list for the message with "and" before the last name: in, sig, cert and key give
    // "--in, --sig, --cert and --key".
    list += (i == 0 ? "--" : i + 1 == names.size() ? " and --" : ", --") + names[i];
  }
  if (fromStdin <= 1) return 0;
  return cli::UsageError("only one of " + list + " can be -");
}

uint32_t ReadCert(CTessel &token, unsigned n, std::vector<uint8_t> *der) {
  unsigned cb = 0;
  // The null buffer asks for the length, which comes back in cb. The second call fills the buffer
  // and may set cb again, hence the final resize. If that call fails, der keeps its allocated
  // size, so callers must go by the return code.
  int rc = token.ReadCert(nullptr, cb, n);
  if (rc != 0) return static_cast<uint32_t>(rc);
  der->assign(cb, 0);
  rc = token.ReadCert(der->data(), cb, n);
  if (rc != 0) return static_cast<uint32_t>(rc);
  der->resize(cb);
  return 0;
}

bool ParseSignAlg(const std::string &text, uint32_t *alg) { return Lookup(kSignAlgs, text, alg); }

bool ParseHashAlg(const std::string &text, uint32_t *alg) { return Lookup(kHashAlgs, text, alg); }

bool ParseEncAlg(const std::string &text, uint32_t *alg) { return Lookup(kEncAlgs, text, alg); }

}  // namespace toolsession
