// tessel decode-text: the binary form of a hexadecimal, Base64 or PEM text,
// as the library classifies it; binary input is copied unchanged.
#include <cstdio>
#include <vector>

#include "tools/common/cli.h"
#include "tools/tessel/text_input.h"

namespace {

int RunDecodeText(const cli::Args &args) {
  if (args.positional.size() != 2) return cli::UsageError("expected IN and OUT");
  const std::string &in = args.positional[0], &out = args.positional[1];
  std::vector<uint8_t> data;
  if (!cli::ReadFile(in, &data)) return cli::FailFile(in);
  textin::Decoded d;
  // Empty input is binary input: copied, that is, an empty output.
  int rc = data.empty() ? 0 : textin::Decode(in, data, &d);
  if (rc != 0) return rc;
  cli::Note((in == "-" ? std::string("standard input") : in) + ": read as " + d.form +
            (std::string(d.form) == "DER" ? " (binary, copied unchanged)" : " text") + ", " +
            std::to_string(d.bytes.size()) + " bytes");
  if (!cli::WriteFile(out, d.bytes.data(), d.bytes.size())) return cli::FailFile(out == "-" ? "standard output" : out);
  return 0;
}

TOOL_COMMAND(cli::Command{"decode-text", "write the binary form of a hexadecimal, Base64 or PEM text",
                          "IN OUT   (- is standard input or output)\n\n"
                          "Says on standard error which form IN was read as: hexadecimal, Base64, PEM (armour\n"
                          "stripped, Base64 body) or DER (binary input, copied unchanged). Text of an odd number\n"
                          "of hexadecimal digits or with a \"0x\" prefix is refused.",
                          {}, RunDecodeText, {}});

}  // namespace
