// Command-line plumbing shared by the tools.
#include "tools/common/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/platform.h"
#include "runtime/errors.h"

namespace cli {

namespace {

std::vector<Command> &Registry() {
  static std::vector<Command> r;
  return r;
}

const char *gProgram = "tessel";
const Command *gCurrent = nullptr;

void PrintVerbHelp(const Command &c) {
  printf("usage: %s %s %s\n\n%s\n", gProgram, c.name, c.usage, c.summary);
}

void PrintHelp(const char *about) {
  printf("%s\n\nusage: %s VERB [options]   (%s VERB --help for a verb's options)\n\nverbs:\n", about, gProgram,
         gProgram);
  for (const Command &c : Registry()) printf("  %-14s %s\n", c.name, c.summary);
}

bool Parse(const Command &c, int argc, char **argv, Args *out) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        out->options[name.substr(0, eq)] = name.substr(eq + 1);
        continue;
      }
      bool isSwitch = name == "help";
      for (const std::string &s : c.switches) isSwitch = isSwitch || s == name;
      if (isSwitch) {
        out->options[name] = "";
      } else {
        if (i + 1 >= argc) {
          fprintf(stderr, "%s %s: option --%s needs a value\n", gProgram, c.name, name.c_str());
          return false;
        }
        out->options[name] = argv[++i];
      }
    } else {
      out->positional.push_back(a);
    }
  }
  return true;
}

}  // namespace

std::string Args::Get(const std::string &name, const std::string &def) const {
  auto it = options.find(name);
  return it != options.end() ? it->second : def;
}

bool Register(const Command &c) {
  Registry().push_back(c);
  return true;
}

const std::vector<Command> &Commands() { return Registry(); }

int Main(const char *program, const char *about, int argc, char **argv) {
  gProgram = program;
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
    PrintHelp(about);
    return argc < 2 ? 2 : 0;
  }
  for (const Command &c : Registry()) {
    if (strcmp(c.name, argv[1]) != 0) continue;
    gCurrent = &c;
    Args args;
    if (!Parse(c, argc - 2, argv + 2, &args)) return 2;
    if (args.Has("help")) {
      PrintVerbHelp(c);
      return 0;
    }
    return c.run(args);
  }
  fprintf(stderr, "%s: unknown verb '%s' (try %s --help)\n", gProgram, argv[1], gProgram);
  return 2;
}

int Fail(const std::string &what) {
  fprintf(stderr, "%s %s: %s\n", gProgram, gCurrent != nullptr ? gCurrent->name : "", what.c_str());
  return 1;
}

int FailCode(const std::string &what, uint32_t code) {
  char buf[256];
  Err_FormatMessage(code, buf, sizeof buf);
  return Fail(what + ": " + ToTerminal(buf) + " [code " + std::to_string(code) + "]");
}

int UsageError(const std::string &what) {
  fprintf(stderr, "%s %s: %s\n", gProgram, gCurrent != nullptr ? gCurrent->name : "", what.c_str());
  if (gCurrent != nullptr) fprintf(stderr, "usage: %s %s %s\n", gProgram, gCurrent->name, gCurrent->usage);
  return 2;
}

std::string ToTerminal(const std::string &ansi) {
  const char *to = Plat_TerminalCodePageName();
  int n = Plat_ConvertText(to, Plat_AnsiCodePageName(), ansi.data(), ansi.size(), nullptr, 0);
  if (n < 0) return ansi;
  std::string out(static_cast<size_t>(n), '\0');
  n = Plat_ConvertText(to, Plat_AnsiCodePageName(), ansi.data(), ansi.size(), &out[0], out.size());
  return n < 0 ? ansi : out;
}

bool ParseNumber(const std::string &text, uint32_t *value) {
  if (text.empty()) return false;
  const char *s = text.c_str();
  bool neg = *s == '-';
  if (neg) ++s;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0') return false;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, base);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *data) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool ReadFirstLine(const std::string &path, std::string *line) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::getline(f, *line);
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return true;
}

bool PemBody(const std::string &text, size_t *from, size_t *to) {
  size_t begin = text.find("-----BEGIN");
  if (begin == std::string::npos) return false;
  size_t body = text.find('\n', begin);
  size_t end = text.find("-----END", begin);
  if (body == std::string::npos || end == std::string::npos || end < body) return false;
  *from = body + 1;
  *to = end;
  return true;
}

std::string Hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace cli
