// tessel err, tessel version.
#include <cstdio>

#include "tessel/Tessel.h"
#include "tools/common/cli.h"

namespace {

int RunErr(const cli::Args &args) {
  if (args.positional.size() != 1) return cli::UsageError("expected one CODE");
  uint32_t code = 0;
  if (!cli::ParseNumber(args.positional[0], &code))
    return cli::UsageError("'" + args.positional[0] + "' is not a decimal or 0x hexadecimal number");
  CTessel t;
  printf("%s\n", cli::ToTerminal(t.Err2Str(static_cast<int>(code))).c_str());
  return 0;
}

int RunVersion(const cli::Args &args) {
  if (!args.positional.empty()) return cli::UsageError("takes no arguments");
  // The tool carries the library's core linked in: the library it runs is
  // the one it was built with.
  printf("tessel %s\nlibrary %s (linked into the tool; fnTessel %d)\n", TESSEL_VERSION, TESSEL_VERSION, fnTessel());
  return 0;
}

TOOL_COMMAND(cli::Command{"err", "show the text of a library error code", "CODE   (decimal or 0x hexadecimal)",
                          {}, RunErr, {}});
TOOL_COMMAND(cli::Command{"version", "show the tool's version and the library's", "", {}, RunVersion, {}});

}  // namespace
