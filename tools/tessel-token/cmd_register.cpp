// tessel-token register: a provider's entry in the registry file.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_fs.h"
#include "tools/tessel-token/token.h"

namespace {

// Rewrites the registry file so that it ends with a fresh section for the given provider.
// RunRegister reads the old text, copies it line by line without the provider's earlier section,
// appends the new one and hands the whole text to token::ReplaceFile, which swaps it in by a
// rename. The old content is read in full before anything is written.
constexpr char kProviderKey[] = "SOFTWARE\\vazad\\Provider\\";

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

int RunRegister(const cli::Args &args) {
  if (!token::Required(args, {"registry", "provider", "lib"})) return 2;
  std::string path = args.Get("registry"), provider = args.Get("provider");
  // These characters would end the section header early, add a key level or start a new line, so a
  // name holding one is refused.
  if (provider.find_first_of("\\[]\r\n") != std::string::npos) return cli::UsageError("bad provider name");
  std::string section = std::string("[") + kProviderKey + provider + "]";
  std::vector<uint8_t> old;
  // A missing file counts as an empty registry. Other read errors stop here, before the old
  // sections could be overwritten.
  if (!cli::ReadFile(path, &old) && errno != ENOENT) return cli::FailFile(path);
  // Keep every other section; drop the provider's old one.
  std::string text(old.begin(), old.end()), out;
  bool skipping = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    std::string t = Trim(line);
    // Only a header line changes the state, so the lines under a dropped header go with it, and
    // repeated sections of the provider all go. The comparison ignores case.
    if (!t.empty() && t.front() == '[') skipping = strcasecmp(t.c_str(), section.c_str()) == 0;
    if (!skipping) out += line + "\n";
  }
  // Puts one blank line before the new section: text ending in "x\n" gains a newline, text already
  // ending in "\n\n" does not, so registering again adds no further blank lines.
  if (!out.empty() && out.size() >= 2 && out.substr(out.size() - 2) != "\n\n") out += "\n";
  out += section + "\n";
  out += "Image Path=" + args.Get("lib") + "\n";
  if (args.Has("app")) out += "DefaultApplication=" + args.Get("app") + "\n";
  if (args.Has("container")) out += "DefaultContainer=" + args.Get("container") + "\n";
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !Plat_FsMakeDirs(path.substr(0, slash)))
    return cli::Fail(path.substr(0, slash) + ": cannot create the directory: " + strerror(errno));
  // A new registry is readable by every application; an existing one keeps
  // its mode.
  if (!token::ReplaceFile(path, out, 0644, true)) return cli::Fail(path + ": " + strerror(errno));
  printf("registered provider %s in %s\n", provider.c_str(), path.c_str());
  return 0;
}

TOOL_COMMAND(cli::Command{"register", "write a provider's entry into the registry file",
                          "--registry FILE --provider NAME --lib PATH [--app NAME] [--container NAME]\n\n"
                          "Writes the section [SOFTWARE\\vazad\\Provider\\NAME] with \"Image Path\",\n"
                          "\"DefaultApplication\" and \"DefaultContainer\"; other sections are kept, and so is\n"
                          "the file's mode (a new file gets 0644).",
                          {}, RunRegister, token::WithStore({"registry", "provider", "lib", "app", "container"})});

}  // namespace
