// Opening a token for the tool's verbs.
#include "tools/tessel/token_session.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "tessel/tessel_errors.h"

namespace toolsession {

const char kTokenOptions[] = "--provider NAME|PATH [--container STRING] [--pin-file FILE]";

namespace {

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
  return cli::ParseNumber(text, alg);
}

// Reads one line from the terminal with echo off.
bool PromptPin(const char *prompt, std::string *pin) {
  if (isatty(STDIN_FILENO) == 0) return false;
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  termios old{};
  bool echoOff = tcgetattr(STDIN_FILENO, &old) == 0;
  if (echoOff) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char line[256];
  bool ok = fgets(line, sizeof line, stdin) != nullptr;
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  fprintf(stderr, "\n");
  if (ok) {
    line[strcspn(line, "\r\n")] = '\0';
    *pin = line;
  }
  memset(line, 0, sizeof line);
  return ok && !pin->empty();
}

}  // namespace

bool ReadPin(const cli::Args &args, const char *option, const char *prompt, std::string *pin) {
  if (args.Has(option)) {
    if (cli::ReadFirstLine(args.Get(option), pin) && !pin->empty()) return true;
    cli::Fail("cannot read a PIN from " + args.Get(option));
    return false;
  }
  if (PromptPin(prompt, pin)) return true;
  cli::UsageError(std::string("--") + option + " is required when no terminal is there");
  return false;
}

int Open(const cli::Args &args, bool bLogin, CTessel *token) {
  if (!args.Has("provider")) return cli::UsageError("--provider is required");
  std::string provider = args.Get("provider");
  std::string container = args.Get("container");
  std::string pin;
  if (bLogin && !ReadPin(args, "pin-file", "user PIN: ", &pin)) return 2;
  int rc = token->OpenUsbkey(bLogin ? &pin[0] : nullptr, args.Has("container") ? &container[0] : nullptr,
                             &provider[0]);
  std::fill(pin.begin(), pin.end(), '\0');
  if (rc == 0) return 0;
  token->CloseUsbkey();
  const uint32_t code = static_cast<uint32_t>(rc);
  if (TESSEL_IS_WRONG_PIN(code) || code == TESSEL_ERR_PIN_LOCKED) return cli::FailCode("login", code);
  return cli::FailCode("OpenUsbkey", code);
}

bool ParseSignAlg(const std::string &text, uint32_t *alg) { return Lookup(kSignAlgs, text, alg); }

bool ParseHashAlg(const std::string &text, uint32_t *alg) { return Lookup(kHashAlgs, text, alg); }

bool ParseEncAlg(const std::string &text, uint32_t *alg) { return Lookup(kEncAlgs, text, alg); }

std::vector<uint8_t> StripArmour(const std::vector<uint8_t> &in) {
  std::string text(in.begin(), in.end());
  size_t begin = text.find("-----BEGIN");
  if (begin == std::string::npos) return in;
  size_t body = text.find('\n', begin);
  size_t end = text.find("-----END", begin);
  if (body == std::string::npos || end == std::string::npos || end < body) return in;
  return std::vector<uint8_t>(in.begin() + static_cast<long>(body) + 1, in.begin() + static_cast<long>(end));
}

bool WriteFile(const std::string &path, const unsigned char *pb, size_t cb) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(pb, 1, cb, f) == cb;
  return fclose(f) == 0 && ok;
}

}  // namespace toolsession
