// ServerHello2_Parse on arbitrary messages: every field it locates must lie
// inside the message (each byte is read, so the address sanitizer sees any
// that does not), and fields 3 and 4 exist only with field 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cryptlib/crypt_auth/crypt_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0xFFFF) return 0;
  // A copy of exactly the input's size, so that a read past it is caught.
  std::vector<uint8_t> msg(data, data + size);
  ServerHello2View view;
  if (ServerHello2_Parse(msg.data(), static_cast<uint32_t>(msg.size()), &view) != 0) return 0;
  unsigned sum = 0;
  for (int i = 0; i < HELLO2_FIELDS; i++) {
    if (view.cbField[i] == 0) continue;
    if (view.pbField[i] < msg.data() || view.pbField[i] + view.cbField[i] > msg.data() + msg.size()) abort();
    for (uint32_t j = 0; j < view.cbField[i]; j++) sum += view.pbField[i][j];
  }
  const bool bEcho = view.cbField[HELLO2_CLIENT_RANDOM] != 0;
  if (!bEcho && (view.cbField[HELLO2_SIGNATURE] != 0 || view.cbField[HELLO2_CERT] != 0)) abort();
  return static_cast<int>(sum & 0);
}
