// GetCertInfo, the certificate-information entry point, for every
// information type on arbitrary bytes in a buffer of exactly the input's
// size. A size query must be followed by a copy that fits, into a buffer
// of exactly the announced size, holding a text of that length; a buffer
// one byte short must be refused without being written past.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "certinfo/get_cert_info.h"

namespace {

constexpr uint32_t kTypes[] = {1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   12,   13,   14,
                               15,   16,   17,   18,   19,   20,   23,   25,   26,   27,   103,  1201, 1202,
                               1203, 1204, 1205, 1206, 1207, 1208, 1209, 1210, 1211, 1212, 1213, 1301, 1302,
                               1303, 1304, 1305, 1306, 1307, 1308, 1309, 1310, 1311, 1312, 1313,
                               // unknown ones
                               0,    11,   104,  1200, 1214, 1314, 0xFFFFFFFFu};

void OneType(unsigned char *cert, unsigned int cbCert, uint32_t type) {
  unsigned int cb = 0;
  if (GetCertInfo(cbCert, cert, type, nullptr, &cb, nullptr) != 0) return;
  if (cb == 0) __builtin_trap();  // the terminator is always counted
  std::unique_ptr<char[]> exact(new char[cb]);
  unsigned int cbExact = cb;
  if (GetCertInfo(cbCert, cert, type, nullptr, &cbExact, exact.get()) != 0) __builtin_trap();
  if (cbExact != cb || exact[cb - 1] != '\0' || strlen(exact.get()) != cb - 1) __builtin_trap();
  std::unique_ptr<char[]> shortBuf(new char[cb]);
  unsigned int cbShort = cb - 1;
  if (GetCertInfo(cbCert, cert, type, nullptr, &cbShort, shortBuf.get()) != 8 ||
      cbShort != cb)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // An unreadable certificate may print a line; keep the console quiet.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size == 0 ? 1 : size]);
  if (size != 0) memcpy(buf.get(), data, size);
  for (uint32_t type : kTypes) OneType(buf.get(), static_cast<unsigned int>(size), type);
  return 0;
}
