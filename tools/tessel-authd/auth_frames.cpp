// The frames of the loopback protocol: a 4-byte big-endian length, then
// the bytes.
#include "platform/platform.h"
#include "tools/tessel-authd/auth_server.h"

namespace authsrv {

namespace {
// Largest length RecvFrame accepts, 1048576 bytes; it is tested before the buffer is sized.
constexpr uint32_t kFrameMax = 1u << 20;
}

bool SendFrame(intptr_t sock, const Bytes &data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  // An empty payload sends only its four length bytes.
  return Plat_SockSendAll(sock, len, 4) == 0 && (n == 0 || Plat_SockSendAll(sock, data.data(), n) == 0);
}

// The bytes 00 00 01 02 announce 258 bytes. When the body read fails, data already has its full
// size, so its contents count only on true.
bool RecvFrame(intptr_t sock, Bytes *data) {
  uint8_t len[4];
  if (Plat_SockRecvAll(sock, len, 4) != 0) return false;
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (n > kFrameMax) return false;
  data->assign(n, 0);
  return n == 0 || Plat_SockRecvAll(sock, data->data(), n) == 0;
}

}  // namespace authsrv
