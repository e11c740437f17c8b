// The socket functions of the connection pool.
#include "network/net_socket.h"

#include <atomic>

#include "runtime/trace.h"

namespace {
// Set only after a successful start, so a failed one is tried again on the next call.
std::atomic<bool> gStarted{false};
}

int WinsockStartup() {
  if (gStarted.load()) return 0;
  // The start-up returns its error (it sets no last error).
  int rc = Plat_SockStartup(0x0002);
  if (rc != 0 && (rc = Plat_SockStartup(0x0101)) != 0) return rc;
  gStarted.store(true);
  return 0;
}

uint32_t Net_ResolveHost(const char *szHost) {
  uint32_t addr = Plat_InetAddr(szHost);
  // 0xFFFFFFFF means that the text is no dotted address, and the name lookup follows.
  if (addr != 0xFFFFFFFFu) return addr;
  return Plat_ResolveIPv4(szHost);
}

int Net_ConnectTimeout(PlatSocket sock, uint32_t dwAddress, uint16_t wPort, uint32_t dwMilliseconds) {
  if (dwMilliseconds == 0) return Plat_SockConnect(sock, dwAddress, wPort);
  int rc = Plat_SockSetBlocking(sock, false);
  if (rc != 0) return rc;
  rc = Plat_SockConnect(sock, dwAddress, wPort);
  // A non-blocking connect that is still in progress reports this code; only then is there
  // something to wait for.
  if (rc == PLAT_WSAEWOULDBLOCK) rc = Plat_SockWaitConnected(sock, dwMilliseconds);
  Log_Print(LOG_SOCKET, "  Net_ConnectTimeout: ret=%d\n", rc);
  // The socket stays non-blocking here, so the caller should close it rather than reuse it.
  if (rc != 0) return rc;
  return Plat_SockSetBlocking(sock, true);
}

void Net_CloseSocket(PlatSocket sock) { Plat_SockShutdownClose(sock); }
