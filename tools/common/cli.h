// Command-line plumbing shared by the tools: verbs that register
// themselves, option parsing, file input and output, PIN input, text
// output in the terminal's encoding.
//
// Option rules, the same for every verb: a verb declares each option it
// takes, in switches (no value) or values (one value); "--help" is always
// there. Anything else that starts with "-" (other than "-" itself and
// negative numbers) is refused, and so is an option given twice or a value
// option without its value; each of these is a usage error (status 2)
// naming the option. A value is the next word ("--out F") or follows "="
// ("--out=F"); the next word is never taken as a value when it is itself an
// option ("--subject --alg"), so a value that starts with "--" is written
// "--subject=--x". "--" ends the options. An entry "check|c" declares the
// long option --check with the short form -c; it is stored as "check".
#ifndef TESSEL_TOOLS_COMMON_CLI_H
#define TESSEL_TOOLS_COMMON_CLI_H

#include <cstddef>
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
  // Options that take one value.
  std::vector<std::string> values;
};

// Registers a verb of the program; used by the TOOL_COMMAND macro.
bool Register(const Command &c);
const std::vector<Command> &Commands();

// Parse reads a verb's words under the option rules above; false after a
// usage message on standard error.
bool Parse(const Command &c, int argc, char **argv, Args *out);

// Dispatch argv to a verb; prints help for "--help", "help" or no verb.
// Memory exhaustion anywhere in a verb is reported as a failure (status 1).
int Main(const char *program, const char *about, int argc, char **argv);

// Failure reporting: "PROGRAM VERB: what" on standard error, exit status 1.
int Fail(const std::string &what);
// A library code: "what: TEXT(0x...)", the library's text (in the
// terminal's encoding) with its code; status 1.
int FailCode(const std::string &what, uint32_t code);
// CodeText is the text of a library code as FailCode shows it.
std::string CodeText(uint32_t code);
// Usage error: message and the verb's usage; status 2.
int UsageError(const std::string &what);
// Note: "PROGRAM VERB: what" on standard error, for what a verb tells
// besides its output.
void Note(const std::string &what);
// Warning: "PROGRAM VERB: warning: what" on standard error.
void Warn(const std::string &what);

// ToTerminal converts library text (the library's code page) to the
// terminal's encoding.
std::string ToTerminal(const std::string &ansi);
// ParseNumber reads a decimal or 0x-hexadecimal 32-bit number.
bool ParseNumber(const std::string &text, uint32_t *value);

// ReadFile reads a whole file, "-" standard input. WriteFile writes data
// to a file (created or truncated), "-" standard output. On failure both
// return false and FileError() holds the system's reason ("No such file or
// directory", "Is a directory", "Cannot allocate memory", ...).
bool ReadFile(const std::string &path, std::vector<uint8_t> *data);
bool WriteFile(const std::string &path, const void *data, size_t size);
std::string FileError();
// FailFile reports the last file failure as "PROGRAM VERB: PATH: reason";
// status 1. The usual form: if (!cli::ReadFile(p, &d)) return cli::FailFile(p);
int FailFile(const std::string &path);

// ReadFirstLine reads the first line of a file without its line end;
// false when it cannot be read (FileError says why).
bool ReadFirstLine(const std::string &path, std::string *line);
// ReadPinFile reads a PIN from the first line of a file. It refuses (false,
// with the message printed) a file that others than its owner may read, an
// unreadable file and an empty PIN; a PIN that ends in spaces or tabs draws
// a warning and is used as it stands.
bool ReadPinFile(const std::string &path, std::string *pin);
// ReadPin reads the PIN of the option (a PIN file); without the option it
// asks on the terminal without echo when there is one. False after a
// message (status 1), or when there is neither option nor terminal.
bool ReadPin(const Args &args, const std::string &option, const std::string &prompt, std::string *pin);

// PemBody finds the first PEM block of a text: its body is [*from, *to),
// from the end of the BEGIN line up to the END marker. False when the text
// holds no complete block.
bool PemBody(const std::string &text, size_t *from, size_t *to);
std::string Hex(const uint8_t *p, size_t n);

}  // namespace cli

#define TOOL_CONCAT2(a, b) a##b
#define TOOL_CONCAT(a, b) TOOL_CONCAT2(a, b)
// TOOL_COMMAND(cli::Command{...}) registers a verb at start-up.
#define TOOL_COMMAND(...) static const bool TOOL_CONCAT(kRegistered_, __LINE__) = ::cli::Register(__VA_ARGS__)

#endif
