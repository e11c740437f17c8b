// Command-line plumbing shared by the tools: verbs that register
// themselves, option parsing, file input, text output in the terminal's
// encoding.
#ifndef TESSEL_TOOLS_COMMON_CLI_H
#define TESSEL_TOOLS_COMMON_CLI_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cli {

// Parsed arguments of one verb: "--name value" options, "--flag" switches
// (value "") and positional words, in order.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool Has(const std::string &name) const { return options.count(name) != 0; }
  std::string Get(const std::string &name, const std::string &def = "") const;
};

// One verb: run returns the process exit status. usage lists the options;
// help is shown by "--help".
struct Command {
  const char *name;
  const char *summary;
  const char *usage;
  // Options that take no value.
  std::vector<std::string> switches;
  int (*run)(const Args &args);
};

// Registers a verb of the program; used by the TOOL_COMMAND macro.
bool Register(const Command &c);
const std::vector<Command> &Commands();

// Dispatch argv to a verb; prints help for "--help", "help" or no verb.
int Main(const char *program, const char *about, int argc, char **argv);

// Failure reporting: "PROGRAM VERB: what" on standard error, exit status 1.
int Fail(const std::string &what);
// A library code: its text (in the terminal's encoding) and number; status 1.
int FailCode(const std::string &what, uint32_t code);
// Usage error: message and the verb's usage; status 2.
int UsageError(const std::string &what);

// ToTerminal converts library text (the library's code page) to the
// terminal's encoding.
std::string ToTerminal(const std::string &ansi);
// ParseNumber reads a decimal or 0x-hexadecimal 32-bit number.
bool ParseNumber(const std::string &text, uint32_t *value);
// ReadFile reads a whole file; false when it cannot be read.
bool ReadFile(const std::string &path, std::vector<uint8_t> *data);
// ReadFirstLine reads the first line of a file without its line end (PIN
// files); false when it cannot be read.
bool ReadFirstLine(const std::string &path, std::string *line);
std::string Hex(const uint8_t *p, size_t n);

}  // namespace cli

#define TOOL_CONCAT2(a, b) a##b
#define TOOL_CONCAT(a, b) TOOL_CONCAT2(a, b)
// TOOL_COMMAND(cli::Command{...}) registers a verb at start-up.
#define TOOL_COMMAND(...) static const bool TOOL_CONCAT(kRegistered_, __LINE__) = ::cli::Register(__VA_ARGS__)

#endif
