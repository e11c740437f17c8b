// tessel-token: token administration. Each verb lives in a file of its own
// and registers itself; every verb but init works through the SKF entry
// points of the library given with --lib.
#include "tools/common/cli.h"

int main(int argc, char **argv) {
  return cli::Main("tessel-token", "tessel-token: create software-token devices, enrol keys and certificates", argc,
                   argv);
}
