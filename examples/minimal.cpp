// A minimal application: open the token, show what happened, close it.
//
//   tessel-example PROVIDER CONTAINER [PIN]
#include <cstdio>

#include "tessel/Tessel.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PROVIDER CONTAINER [PIN]\n", argv[0]);
    return 2;
  }
  CTessel token;
  int rc = token.OpenUsbkey(argc > 3 ? argv[3] : nullptr, argv[2], argv[1]);
  // Err2Str gives the text in the library's code page (GBK by default).
  printf("OpenUsbkey: %d %s\n", rc, token.Err2Str(rc));
  token.CloseUsbkey();
  return rc == 0 ? 0 : 1;
}
