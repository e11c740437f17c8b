// Command-line plumbing shared by the tools.
#include "tools/common/cli.h"


#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "platform/platform.h"
#include "platform/posix_compat.h"
#include "runtime/errors.h"

namespace cli {

namespace {

// Runs one verb of a command-line tool and gives the verbs shared file, PIN and message helpers.
// Main looks up argv[1] among the registered commands, lets Parse sort the remaining words into
// options and positionals, and returns what the command's run function returns. File helpers
// answer false and leave the reason in gFileError, which FailFile prints. Exit code 1 comes from
// Fail and 2 from wrong usage. The program name, current verb and last file error are plain
// globals without a lock.
std::vector<Command> &Registry() {
  // A local static is built on first use, so Register can be called from static initialisers in
  // any order.
  static std::vector<Command> r;
  return r;
}

const char *gProgram = "tessel";
// Points into the registry's vector, so nothing may be registered once Main has set it: growth
// would move the elements. It is null until a verb matches.
const Command *gCurrent = nullptr;
// Success does not clear this, so it is meaningful only right after a helper returned false.
std::string gFileError;

void PrintVerbHelp(const Command &c) {
  printf("usage: %s %s %s\n\n%s\n", gProgram, c.name, c.usage, c.summary);
}

void PrintHelp(const char *about) {
  printf("%s\n\nusage: %s VERB [options]   (%s VERB --help for a verb's options)\n\nverbs:\n", about, gProgram,
         gProgram);
  for (const Command &c : Registry()) printf("  %-14s %s\n", c.name, c.summary);
}

std::string VerbPrefix() {
  std::string s = gProgram;
  if (gCurrent != nullptr) s += std::string(" ") + gCurrent->name;
  return s;
}

// The long name of a declared option written as "--long" or "-s"; "" when
// the list does not declare it.
std::string Declared(const std::vector<std::string> &list, const std::string &word) {
  for (const std::string &entry : list) {
    // An entry is "long" or "long|s". With "help|h" the words "--help" and "-h" match, but "-help"
    // does not. The word must come without any "=value".
    size_t bar = entry.find('|');
    std::string longName = entry.substr(0, bar);
    if (word == "--" + longName) return longName;
    if (bar != std::string::npos && word == "-" + entry.substr(bar + 1)) return longName;
  }
  return "";
}

bool IsOptionWord(const std::string &a) {
  // A lone "-" is an ordinary word, because the file helpers take it as standard input or output.
  if (a.size() < 2 || a[0] != '-') return false;
  // Negative numbers ("tessel err -1") are words, not options.
  return !(a[1] >= '0' && a[1] <= '9');
}

// The first line of a verb's usage and where to find the rest.
void PrintShortUsage(const Command &c) {
  std::string usage = c.usage;
  fprintf(stderr, "usage: %s %s %s\n", gProgram, c.name, usage.substr(0, usage.find('\n')).c_str());
  fprintf(stderr, "(%s %s --help shows every option)\n", gProgram, c.name);
}

bool ParseError(const Command &c, const std::string &what) {
  fprintf(stderr, "%s %s: %s\n", gProgram, c.name, what.c_str());
  PrintShortUsage(c);
  return false;
}

void SetErrno(int err) { gFileError = strerror(err); }

// Reads everything from fd.
bool ReadAll(int fd, std::vector<uint8_t> *data) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetErrno(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetErrno(EISDIR);
    return false;
  }
  data->clear();
  try {
    // The size is only a hint to save reallocations. Reading goes on to end of file, so pipes and
    // files that grow are read too.
    if (S_ISREG(st.st_mode) && st.st_size > 0) data->reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        SetErrno(errno);
        return false;
      }
      if (n == 0) return true;
      data->insert(data->end(), buf, buf + n);
    }
  } catch (const std::bad_alloc &) {
    // Swapping with an empty vector releases the memory at once, which clear() would not do.
    std::vector<uint8_t>().swap(*data);
    SetErrno(ENOMEM);
    return false;
  }
}

// A write may take fewer bytes than asked, for example on a pipe, so the loop moves on by what was
// accepted. With n = 0 nothing is written and the result is true.
bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      SetErrno(errno);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Echo of the terminal off for the life of the object.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    struct termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // If either terminal call fails, active_ stays false and the destructor changes nothing. The
    // descriptor must stay open longer than this object.
    active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho &) = delete;
  NoEcho &operator=(const NoEcho &) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// Closes its descriptor at the end of the scope. A negative value means there is nothing to close,
// so the result of a failed open can be passed straight in. Copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool EndsInBlank(const std::string &s) { return !s.empty() && (s.back() == ' ' || s.back() == '\t'); }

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

bool Parse(const Command &c, int argc, char **argv, Args *out) {
  static const std::vector<std::string> kHelp = {"help|h"};
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) out->positional.push_back(argv[i]);
      break;
    }
    if (!IsOptionWord(a)) {
      out->positional.push_back(a);
      continue;
    }
    std::string word = a, value;
    size_t eq = a.find('=');
    // Only long options take "=", and the first one splits: "--out=a=b" gives the value "a=b". A
    // word like "-o=x" is looked up whole.
    bool inlineValue = a.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inlineValue) {
      word = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // The lookup order matters: the verb's switches come first, then the built-in help, then
    // options with a value. Every verb thus accepts --help without declaring it.
    std::string name = Declared(c.switches, word);
    if (name.empty()) name = Declared(kHelp, word);
    bool isSwitch = !name.empty();
    if (!isSwitch) name = Declared(c.values, word);
    if (name.empty()) return ParseError(c, "unknown option " + word);
    // Options are stored by long name, so a short and a long spelling of the same option count as
    // a repeat.
    if (out->Has(name)) return ParseError(c, "option --" + name + " given twice");
    if (isSwitch) {
      if (inlineValue) return ParseError(c, "option --" + name + " takes no value");
      out->options[name] = "";
      continue;
    }
    if (!inlineValue) {
      // A following word that begins with "--" is taken as a forgotten value, not as the value.
      // Such a value has to be written with "=", while "-", "-1" and "-x" are accepted as they
      // stand.
      if (i + 1 >= argc || (IsOptionWord(argv[i + 1]) && std::string(argv[i + 1]).compare(0, 2, "--") == 0))
        return ParseError(c, "option " + word + " needs a value");
      value = argv[++i];
    }
    out->options[name] = value;
  }
  return true;
}

int Main(const char *program, const char *about, int argc, char **argv) {
  gProgram = program;
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
    PrintHelp(about);
    return argc < 2 ? 2 : 0;
  }
  for (const Command &c : Registry()) {
    if (strcmp(c.name, argv[1]) != 0) continue;
    gCurrent = &c;
    try {
      Args args;
      if (!Parse(c, argc - 2, argv + 2, &args)) return 2;
      if (args.Has("help")) {
        PrintVerbHelp(c);
        return 0;
      }
      int rc = c.run(args);
      // Output is buffered, so a full disk may show up only at this flush. Without the check the
      // tool would report success for lost output. A failure code from the verb is kept.
      if (fflush(stdout) != 0 && rc == 0) return Fail(std::string("standard output: ") + strerror(errno));
      return rc;
    } catch (const std::bad_alloc &) {
      return Fail(strerror(ENOMEM));
    } catch (const std::exception &e) {
      return Fail(std::string("internal error: ") + e.what());
    }
  }
  fprintf(stderr, "%s: unknown verb '%s' (try %s --help)\n", gProgram, argv[1], gProgram);
  return 2;
}

int Fail(const std::string &what) {
  // Flushing first puts results printed earlier ahead of the message when both streams go to the
  // same place.
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", VerbPrefix().c_str(), what.c_str());
  return 1;
}

std::string CodeText(uint32_t code) {
  char buf[256];
  Err_FormatMessage(code, buf, sizeof buf);
  return ToTerminal(buf);
}

int FailCode(const std::string &what, uint32_t code) { return Fail(what + ": " + CodeText(code)); }

int UsageError(const std::string &what) {
  fprintf(stderr, "%s: %s\n", VerbPrefix().c_str(), what.c_str());
  if (gCurrent != nullptr) PrintShortUsage(*gCurrent);
  return 2;
}

void Note(const std::string &what) { fprintf(stderr, "%s: %s\n", VerbPrefix().c_str(), what.c_str()); }

void Warn(const std::string &what) { fprintf(stderr, "%s: warning: %s\n", VerbPrefix().c_str(), what.c_str()); }

std::string ToTerminal(const std::string &ansi) {
  const char *to = Plat_TerminalCodePageName();
  // The first call measures and the second fills the buffer. If either fails the text is returned
  // unconverted, so the message is still shown.
  int n = Plat_ConvertText(to, Plat_AnsiCodePageName(), ansi.data(), ansi.size(), nullptr, 0);
  if (n < 0) return ansi;
  std::string out(static_cast<size_t>(n), '\0');
  n = Plat_ConvertText(to, Plat_AnsiCodePageName(), ansi.data(), ansi.size(), &out[0], out.size());
  return n < 0 ? ansi : out;
}

bool ParseNumber(const std::string &text, uint32_t *value) {
  if (text.empty()) return false;
  const char *s = text.c_str();
  // The sign is applied last, in 32-bit wraparound: "-1" gives 0xFFFFFFFF and "-0x10" gives
  // 0xFFFFFFF0.
  bool neg = *s == '-';
  if (neg) ++s;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, base);
  // Checking the wider value first means 0x100000000 is refused, not cut down to 0. The test of
  // *end rejects trailing text such as "12k".
  if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  *value = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *data) {
  if (path == "-") return ReadAll(STDIN_FILENO, data);
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetErrno(errno);
    return false;
  }
  return ReadAll(fd.get(), data);
}

bool WriteFile(const std::string &path, const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (path == "-") {
    // WriteAll bypasses the stdio buffer, so text printed earlier must leave it first or it would
    // appear after this data.
    fflush(stdout);
    return WriteAll(STDOUT_FILENO, p, size);
  }
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    SetErrno(errno);
    return false;
  }
  if (!WriteAll(fd.get(), p, size)) return false;
  // Some file systems report a failed write only on close, so the result is checked. release()
  // keeps the destructor from closing the descriptor again.
  if (close(fd.release()) != 0) {
    SetErrno(errno);
    return false;
  }
  return true;
}

std::string FileError() { return gFileError; }

int FailFile(const std::string &path) { return Fail((path == "-" ? "standard input" : path) + ": " + gFileError); }

bool ReadFirstLine(const std::string &path, std::string *line) {
  std::vector<uint8_t> data;
  if (!ReadFile(path, &data)) return false;
  // Without a newline the whole text is the line. An empty file gives an empty line and true.
  std::string text(data.begin(), data.end());
  *line = text.substr(0, text.find('\n'));
  while (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Unlike ReadFile, this prints its own messages, so a caller just passes the failure on.
bool ReadPinFile(const std::string &path, std::string *pin) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    SetErrno(errno);
    FailFile(path);
    return false;
  }
  // The mode comes from the open descriptor, so it belongs to the file that is then read even if
  // the path is replaced meanwhile. Pipes and devices are exempt.
  if (S_ISREG(st.st_mode) && Plat_ModeLetsOthersRead(st.st_mode)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(path + ": the PIN file is readable by others (mode " + mode + "); make it private: chmod 600 " + path);
    return false;
  }
  std::vector<uint8_t> data;
  if (!ReadAll(fd.get(), &data)) {
    FailFile(path);
    return false;
  }
  std::string text(data.begin(), data.end());
  *pin = text.substr(0, text.find('\n'));
  // These working copies hold the PIN as well. OPENSSL_cleanse is used because a compiler may drop
  // a plain memset on memory about to be freed. Clearing *pin is left to the caller.
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  while (!pin->empty() && pin->back() == '\r') pin->pop_back();
  if (pin->empty()) {
    Fail(path + ": the first line holds no PIN");
    return false;
  }
  if (EndsInBlank(*pin)) Warn(path + ": the PIN ends in spaces or tabs; they are part of it");
  return true;
}

bool ReadPin(const Args &args, const std::string &option, const std::string &prompt, std::string *pin) {
  if (args.Has(option)) return ReadPinFile(args.Get(option), pin);
  // The terminal is opened directly, which leaves standard input free for a verb's data.
  Fd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0 || !isatty(tty.get())) {
    Fail("no --" + option + " given and no terminal to ask for the PIN on");
    return false;
  }
  std::string ask = prompt + ": ";
  pin->clear();
  {
    // Echo goes off before the prompt shows: turning it off flushes what
    // was typed and not yet read, which must not be the answer.
    NoEcho quiet(tty.get());
    if (!WriteAll(tty.get(), reinterpret_cast<const uint8_t *>(ask.data()), ask.size())) return false;
    char ch;
    for (;;) {
      ssize_t n = read(tty.get(), &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ch == '\n' || ch == '\r') break;
      *pin += ch;
    }
  }
  // The Enter key was not echoed, so the line break is written here.
  WriteAll(tty.get(), reinterpret_cast<const uint8_t *>("\n"), 1);
  if (pin->empty()) {
    Fail("no PIN given");
    return false;
  }
  if (EndsInBlank(*pin)) Warn("the PIN ends in spaces or tabs; they are part of it");
  return true;
}

// Finds the first block of whatever label and returns offsets, so the body is text.substr(from, to
// - from). BEGIN and END on one line are refused, since no line break lies between them.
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
  // The high half comes first: the byte 0x0F gives "0f".
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace cli
