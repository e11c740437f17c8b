// tessel open: open a token through the SKF provider, optionally log in,
// and close it again.
#include <cstdio>
#include <string>

#include "tessel/Tessel.h"
#include "tools/common/cli.h"

namespace {

// Makes one OpenUsbkey call, closes the token and then reports, so the exit status tells whether
// provider, container and PIN were accepted.
int RunOpen(const cli::Args &args) {
  if (!args.Has("provider")) return cli::UsageError("--provider is required");
  std::string provider = args.Get("provider");
  std::string container = args.Get("container");
  std::string pin;
  bool withPin = args.Has("pin-file");
  // The PIN is read before the token is touched.
  if (withPin && !cli::ReadPinFile(args.Get("pin-file"), &pin)) return 1;
  CTessel token;
  // Null stands for an option not given, as distinct from an empty string. &s[0] gives the
  // writable, zero-terminated text that c_str() would give only as const.
  int rc = token.OpenUsbkey(withPin ? &pin[0] : nullptr, args.Has("container") ? &container[0] : nullptr,
                            &provider[0]);
  // Runs after a failed open too.
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("OpenUsbkey", static_cast<uint32_t>(rc));
  printf("opened and closed %s%s\n", provider.c_str(), withPin ? " (logged in)" : "");
  return 0;
}

TOOL_COMMAND(cli::Command{"open", "open the token of a provider, optionally log in, and close it",
                          "--provider NAME [--container NAME] [--pin-file FILE]   (PIN: first line of FILE)", {},
                          RunOpen, {"provider", "container", "pin-file"}});

}  // namespace
