// tessel: the command-line tool over the library. Each verb lives in a file
// of its own and registers itself.
#include "client/lifecycle.h"
#include "tools/common/cli.h"

int main(int argc, char **argv) {
  // The tool links the core library statically, so it runs the library's
  // load and unload sequence itself.
  Tessel_Load();
  int rc = cli::Main("tessel", "tessel: sign, verify, envelope and authenticate with a USB key", argc, argv);
  Tessel_Unload();
  return rc;
}
