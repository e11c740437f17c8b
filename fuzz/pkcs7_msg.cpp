// PKCS7_MsgDecode, then every parameter of the message, by pointer and by
// copy, for the first signer, recipient and certificate and one past them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cryptlib/pkcs7_asn/pkcs7_msg.h"

namespace {

const uint32_t kParams[] = {1, 3, 5, 8, 9, 10, 11, 12, 17, 20, 21, 27, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};

void ReadAll(const Pkcs7Msg *m) {
  for (uint32_t param : kParams) {
    for (uint32_t index = 0; index < 3; index++) {
      const uint8_t *p = nullptr;
      uint32_t cb = 0;
      if (PKCS7_MsgGetParam(m, param, index, 0x1, &p, &cb) == 0 && p != nullptr && cb != 0) {
        volatile uint8_t sink = p[0] ^ p[cb - 1];
        (void)sink;
      }
      uint32_t need = 0;
      if (PKCS7_MsgGetParam(m, param, index, 0, nullptr, &need) != 0) continue;
      std::vector<uint8_t> buf(need + 1);
      uint32_t have = need;
      uint32_t rc = PKCS7_MsgGetParam(m, param, index, 0, buf.data(), &have);
      if (rc == 0 && have > need) __builtin_trap();  // never more than the size query promised
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x100000) return 0;
  std::vector<uint8_t> input(data, data + size);
  for (uint32_t flags : {0x1u, 0x0u}) {
    Pkcs7Msg *m = nullptr;
    uint32_t rc = PKCS7_MsgDecode(input.data(), static_cast<uint32_t>(input.size()), flags, &m);
    if (rc != 0) {
      if (m != nullptr) __builtin_trap();
      continue;
    }
    ReadAll(m);
    PKCS7_MsgFree(m);
  }
  return 0;
}
