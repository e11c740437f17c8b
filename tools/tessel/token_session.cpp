// Opening a token for the tool's verbs.
#include "tools/tessel/token_session.h"

#include <openssl/crypto.h>

#include <map>

#include "tessel/tessel_errors.h"

namespace toolsession {

const char kTokenOptions[] = "--provider NAME|PATH [--container STRING] [--pin-file FILE]";
const char kTokenOptionsNoPin[] = "--provider NAME|PATH [--container STRING]";

namespace {

const std::map<std::string, uint32_t> kSignAlgs = {
    {"sm2", 0x17},     {"sm2-sm3", 0x17},  {"sm2-raw", 0x19},    {"rsa", 1},
    {"rsa-md5", 5},    {"rsa-sha1", 6},    {"rsa-sha256", 0x40}, {"rsa-md5sha1", 8},
};
const std::map<std::string, uint32_t> kHashAlgs = {
    {"sm3", 0x21}, {"sha1", 0x220}, {"sha256", 0x250}, {"md5", 0x210}, {"md5sha1", 0x280},
};

bool Lookup(const std::map<std::string, uint32_t> &names, const std::string &text, uint32_t *alg) {
  auto it = names.find(text);
  if (it != names.end()) {
    *alg = it->second;
    return true;
  }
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
  int rc = token->OpenUsbkey(bLogin ? &pin[0] : nullptr, args.Has("container") ? &container[0] : nullptr,
                             &provider[0]);
  if (!pin.empty()) OPENSSL_cleanse(&pin[0], pin.size());
  if (rc == 0) return 0;
  token->CloseUsbkey();
  const uint32_t code = static_cast<uint32_t>(rc);
  if (TESSEL_IS_WRONG_PIN(code) || code == TESSEL_ERR_PIN_LOCKED) return cli::FailCode("login", code);
  return cli::FailCode("OpenUsbkey", code);
}

uint32_t ReadCert(CTessel &token, unsigned n, std::vector<uint8_t> *der) {
  unsigned cb = 0;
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

}  // namespace toolsession
