// A process that changes a software-token device, for the crash and
// concurrency tests. The store comes from $SOFTSKF_STORE; the device "dev1"
// holds the application "app" with the user PIN "user-5678".
//
//   softskf_writer LIB stream          log in, print "R", then change the
//                                      device until killed
//   softskf_writer LIB files P N       create and write the files P0..P(N-1)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/softskf/skf_lib.h"

using namespace skftest;

namespace {

constexpr char kUserPin[] = "user-5678";

int Fail(const char *what, ULONG rc) {
  fprintf(stderr, "softskf_writer: %s failed: 0x%08X\n", what, rc);
  return 1;
}

#define CHECK(call)                          \
  do {                                       \
    ULONG rc_ = (call);                      \
    if (rc_ != SAR_OK) return Fail(#call, rc_); \
  } while (0)

// The counter file holds i and its complement, written in one call.
void Record(uint64_t i, BYTE out[16]) {
  for (int k = 0; k < 8; ++k) {
    out[k] = static_cast<BYTE>(i >> (8 * k));
    out[8 + k] = static_cast<BYTE>(~(i >> (8 * k)));
  }
}

int Stream(SkfLib &lib, HAPPLICATION app) {
  BYTE rec[16];
  ULONG n = 16;
  CHECK(lib.SKF_ReadFile(app, const_cast<char *>("counter"), 0, 16, rec, &n));
  uint64_t i = 0;
  for (int k = 0; k < 8; ++k) i |= static_cast<uint64_t>(rec[k]) << (8 * k);
  if (write(1, "R", 1) != 1) return 1;
  for (;;) {
    ++i;
    Record(i, rec);
    CHECK(lib.SKF_WriteFile(app, const_cast<char *>("counter"), 0, rec, 16));
    if (i % 4 == 0) {
      std::string name = "k" + std::to_string(i);
      HCONTAINER c = nullptr;
      ECCPUBLICKEYBLOB pub;
      Bytes cert = Random(300);
      CHECK(lib.SKF_CreateContainer(app, &name[0], &c));
      CHECK(lib.SKF_GenECCKeyPair(c, SGD_SM2_1, &pub));
      CHECK(lib.SKF_ImportCertificate(c, TRUE, cert.data(), 300));
      lib.SKF_CloseContainer(c);
    }
    if (i % 6 == 0) {
      char list[1024];
      ULONG size = sizeof list;
      CHECK(lib.SKF_EnumContainer(app, list, &size));
      int count = 0;
      for (const char *p = list; *p != '\0'; p += strlen(p) + 1) ++count;
      if (count > 3) CHECK(lib.SKF_DeleteContainer(app, list));
    }
    if (i % 5 == 0) {
      ULONG retry = 0;
      if (lib.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("wrong-pin"), &retry) != SAR_PIN_INCORRECT)
        return Fail("wrong PIN", 0);
      CHECK(lib.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &retry));
    }
  }
}

int Files(SkfLib &lib, HAPPLICATION app, const std::string &prefix, int count) {
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    std::string content = name;
    content.resize(16, '.');
    CHECK(lib.SKF_CreateFile(app, &name[0], 16, 0xFF, 0x11));
    CHECK(lib.SKF_WriteFile(app, &name[0], 0, reinterpret_cast<BYTE *>(&content[0]), 16));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  SkfLib lib;
  if (!lib.Load(argv[1])) return Fail("load", 0);
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ULONG retry = 0;
  CHECK(lib.SKF_ConnectDev(const_cast<char *>("dev1"), &dev));
  CHECK(lib.SKF_OpenApplication(dev, const_cast<char *>("app"), &app));
  CHECK(lib.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &retry));
  if (strcmp(argv[2], "stream") == 0) return Stream(lib, app);
  if (strcmp(argv[2], "files") == 0 && argc == 5) return Files(lib, app, argv[3], atoi(argv[4]));
  return 2;
}
