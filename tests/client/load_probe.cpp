// A host program for the load tests: linked with libtessel.so only, it runs
// one step through CTessel and prints what it got.
#include <cstdio>
#include <cstring>

#include "tessel/Tessel.h"

int main(int argc, char **argv) {
  const char *what = argc > 1 ? argv[1] : "open";
  CTessel t;
  if (strcmp(what, "open") == 0) {
    char container[] = "c1";
    char provider[] = "p1";
    printf("open=%d\n", t.OpenUsbkey(nullptr, container, provider));
    printf("close=%d\n", t.CloseUsbkey());
  } else if (strcmp(what, "certinfo") == 0) {
    unsigned char cert[3] = {0x30, 0x01, 0x00};
    char info[128] = "";
    unsigned int cbInfo = sizeof info;
    int rc = t.GetCertInfo(cert, sizeof cert, 7, info, cbInfo);
    printf("rc=%d cbInfo=%u info=%s\n", rc, cbInfo, info);
  }
  return 0;
}
