// tessel digest: digests of files in the form of sha256sum, streamed in
// fixed pieces through the OpenSSL digests the library uses, and -c to
// check a list in that form; with --provider through CTessel::DigestData
// on a token.

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "cryptlib/algs/ossl_util.h"
#include "platform/posix_compat.h"
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/token_session.h"

namespace {

// The digests of one algorithm name, concatenated (md5sha1: MD5 then SHA-1).
const std::map<std::string, std::vector<AlgsDigest>> kAlgorithms = {
    {"sm3", {AlgsDigest::kSm3}},       {"sha1", {AlgsDigest::kSha1}},
    {"sha256", {AlgsDigest::kSha256}}, {"md5", {AlgsDigest::kMd5}},
    {"md5sha1", {AlgsDigest::kMd5, AlgsDigest::kSha1}},
};

constexpr size_t kPiece = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ > STDIN_FILENO) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Digests a file ("-": standard input) piece by piece. False with *why set
// when it cannot be read.
bool DigestFile(const std::vector<AlgsDigest> &algs, const std::string &path, std::string *hex, std::string *why) {
  Fd fd(path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *why = strerror(errno);
    return false;
  }
  std::vector<MdCtxPtr> ctx;
  for (AlgsDigest a : algs) {
    ctx.emplace_back(EVP_MD_CTX_new());
    const EVP_MD *md = Algs_Md(a);
    if (ctx.back() == nullptr || md == nullptr || EVP_DigestInit_ex(ctx.back().get(), md, nullptr) != 1) {
      *why = "the digest engine failed";
      return false;
    }
  }
  std::vector<uint8_t> piece(kPiece);
  for (;;) {
    ssize_t n = read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      return false;
    }
    if (n == 0) break;
    for (MdCtxPtr &c : ctx) {
      if (EVP_DigestUpdate(c.get(), piece.data(), static_cast<size_t>(n)) != 1) {
        *why = "the digest engine failed";
        return false;
      }
    }
  }
  hex->clear();
  for (MdCtxPtr &c : ctx) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c.get(), out, &len) != 1) {
      *why = "the digest engine failed";
      return false;
    }
    *hex += cli::Hex(out, len);
  }
  return true;
}

// The escaping of the coreutils digest tools: a name holding a backslash,
// a line feed or a carriage return is written with those escaped, and the
// line then starts with a backslash.
bool NeedsEscape(const std::string &name) { return name.find_first_of("\\\n\r") != std::string::npos; }

std::string Escape(const std::string &name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Undoes Escape; false for an escape that Escape does not write.
bool Unescape(const std::string &text, std::string *name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\': *name += '\\'; break;
      case 'n': *name += '\n'; break;
      case 'r': *name += '\r'; break;
      default: return false;
    }
  }
  return true;
}

size_t HexLength(const std::vector<AlgsDigest> &algs) {
  size_t n = 0;
  for (AlgsDigest a : algs) n += static_cast<size_t>(EVP_MD_get_size(Algs_Md(a))) * 2;
  return n;
}

// One line of a list: "[\]HEX  NAME" or "[\]HEX *NAME".
bool ParseLine(const std::string &line, size_t hexLen, std::string *hex, std::string *name) {
  bool escaped = !line.empty() && line[0] == '\\';
  size_t at = escaped ? 1 : 0;
  if (line.size() < at + hexLen + 3) return false;
  *hex = line.substr(at, hexLen);
  for (char &c : *hex) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  at += hexLen;
  if (line[at] != ' ' || (line[at + 1] != ' ' && line[at + 1] != '*')) return false;
  std::string rest = line.substr(at + 2);
  if (!escaped) {
    *name = rest;
    return true;
  }
  return Unescape(rest, name);
}

std::string Plural(size_t n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Checks the lists named; the status is 1 when a digest differs, a file
// cannot be read or a list holds no usable line.
int CheckLists(const std::vector<AlgsDigest> &algs, const std::vector<std::string> &lists) {
  bool failed = false;
  size_t hexLen = HexLength(algs);
  for (const std::string &list : lists) {
    std::vector<uint8_t> data;
    if (!cli::ReadFile(list, &data)) {
      cli::FailFile(list);
      failed = true;
      continue;
    }
    std::string text(data.begin(), data.end());
    size_t good = 0, bad = 0, mismatched = 0, unreadable = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string want, name, got, why;
      if (!ParseLine(line, hexLen, &want, &name)) {
        ++bad;
        continue;
      }
      ++good;
      std::string shown = name.find('\n') != std::string::npos ? "\\" + Escape(name) : name;
      if (!DigestFile(algs, name, &got, &why)) {
        cli::Fail(name + ": " + why);
        printf("%s: FAILED open or read\n", shown.c_str());
        ++unreadable;
      } else if (got != want) {
        printf("%s: FAILED\n", shown.c_str());
        ++mismatched;
      } else {
        printf("%s: OK\n", shown.c_str());
      }
    }
    fflush(stdout);
    if (good == 0) {
      cli::Fail(list + ": no properly formatted checksum lines found");
      failed = true;
      continue;
    }
    if (bad > 0) cli::Note("WARNING: " + Plural(bad, "line is", "lines are") + " improperly formatted");
    if (unreadable > 0) cli::Note("WARNING: " + Plural(unreadable, "listed file", "listed files") + " could not be read");
    if (mismatched > 0) cli::Note("WARNING: " + Plural(mismatched, "computed checksum", "computed checksums") + " did NOT match");
    failed = failed || unreadable > 0 || mismatched > 0;
  }
  return failed ? 1 : 0;
}

// One line of the output, escaped as the coreutils tools escape names.
void PrintDigest(const std::string &hex, const std::string &path) {
  if (NeedsEscape(path))
    printf("\\%s  %s\n", hex.c_str(), Escape(path).c_str());
  else
    printf("%s  %s\n", hex.c_str(), path.c_str());
}

// The most CTessel::DigestData takes: its length is 32 bits.
constexpr uint64_t kTokenLimit = UINT32_MAX;

std::string TooLarge(const std::string &path) {
  return (path == "-" ? std::string("standard input") : path) +
         ": 4 GiB or larger; CTessel::DigestData takes less than 4 GiB in one call (without --provider any "
         "size is streamed)";
}

// The digests through a token's CTessel::DigestData. The call takes the
// data in one buffer, so each file is read whole; a regular file above the
// limit is refused before it is read.
int DigestOnToken(const cli::Args &args, std::vector<std::string> files) {
  if (args.Has("check")) return cli::UsageError("--check goes without --provider");
  uint32_t alg = 0;
  if (!toolsession::ParseHashAlg(args.Get("alg", "sm3"), &alg))
    return cli::UsageError("unknown --alg '" + args.Get("alg") + "'");
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  bool failed = false;
  for (const std::string &path : files) {
    struct stat st;
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kTokenLimit) {
      cli::Fail(TooLarge(path));
      failed = true;
      continue;
    }
    std::vector<uint8_t> data;
    if (!cli::ReadFile(path, &data)) {
      cli::FailFile(path);
      failed = true;
      continue;
    }
    if (data.size() > kTokenLimit) {
      cli::Fail(TooLarge(path));
      failed = true;
      continue;
    }
    unsigned char digest[64];
    unsigned cb = sizeof digest;
    int rc = token.DigestData(data.data(), static_cast<unsigned>(data.size()), digest, cb, alg);
    if (rc != 0) {
      cli::FailCode(path + ": DigestData", static_cast<uint32_t>(rc));
      failed = true;
      continue;
    }
    PrintDigest(cli::Hex(digest, cb), path);
  }
  return failed ? 1 : 0;
}

int RunDigest(const cli::Args &args) {
  std::vector<std::string> files = args.positional;
  if (files.empty()) files.push_back("-");
  if (args.Has("provider")) return DigestOnToken(args, files);
  if (args.Has("container") || args.Has("pin-file")) return cli::UsageError("--container and --pin-file need --provider");
  auto alg = kAlgorithms.find(args.Get("alg", "sm3"));
  if (alg == kAlgorithms.end()) return cli::UsageError("unknown --alg '" + args.Get("alg") + "'");
  if (args.Has("check")) return CheckLists(alg->second, files);
  bool failed = false;
  for (const std::string &path : files) {
    std::string hex, why;
    if (!DigestFile(alg->second, path, &hex, &why)) {
      cli::Fail(path + ": " + why);
      failed = true;
      continue;
    }
    PrintDigest(hex, path);
  }
  return failed ? 1 : 0;
}

TOOL_COMMAND(cli::Command{"digest", "print or check file digests (the form of sha256sum), or digest through a token",
                          "[--alg sm3|sha1|sha256|md5|md5sha1] [-c|--check] [FILE...]\n"
                          "       tessel digest --provider NAME|PATH [--container STRING] [--pin-file FILE] "
                          "[--alg ALG] [FILE...]\n\n"
                          "Prints \"HEX  NAME\" for each FILE (- or none: standard input; default sm3), reading\n"
                          "in pieces of 64 KiB whatever the size. Every file is tried; the status is 1 when any\n"
                          "failed. Names holding a backslash or a line end are escaped as the coreutils tools do.\n"
                          "With -c, each FILE is a list in that form and every file listed is checked.\n"
                          "With --provider, each FILE is read whole and digested by CTessel::DigestData on the\n"
                          "token (ALG: a number or sm3, sha1, sha256, md5, md5sha1), so a file is at most 4 GiB;\n"
                          "it logs in only when --pin-file is given.",
                          {"check|c"}, RunDigest, toolsession::TokenValues({"alg"})});

}  // namespace
