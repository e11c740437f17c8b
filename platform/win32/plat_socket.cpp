// Sockets on Windows: Winsock 2, whose error numbers are the ones the
// library reports.
#include "platform/platform.h"

#include <cstring>

#include "platform/win32/plat_win32.h"

namespace {

thread_local char tSockErrorText[256];

// The programs that use sockets without the pool (the reference server,
// the tools, the tests) get Winsock started once, at 2.2; the pool starts
// it itself at its own version. Winsock counts its starts, so both may.
void EnsureStarted() {
  // A local static is initialised once even when several threads arrive together. A failed start
  // is not tried again; the socket calls that follow report it.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

SOCKET Native(PlatSocket s) { return static_cast<SOCKET>(s); }

// Call it straight after the failing call, since another Winsock call on the thread may replace
// the error.
int Fail() { return WSAGetLastError(); }

}  // namespace

int Plat_SockStartup(uint16_t wVersion) {
  WSADATA data;
  return WSAStartup(wVersion, &data);
}

int Plat_SockLastError() { return WSAGetLastError(); }

// The text stays valid until the same thread asks for another one.
const char *Plat_SockErrorText(int nError) {
  return platwin::SystemText(static_cast<DWORD>(nError), tSockErrorText, sizeof tSockErrorText);
}

PlatSocket Plat_SockCreateTcp() {
  EnsureStarted();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return PLAT_INVALID_SOCKET;
  return static_cast<PlatSocket>(s);
}

// FIONBIO takes 1 for non-blocking, the reverse of bBlocking.
int Plat_SockSetBlocking(PlatSocket s, bool bBlocking) {
  u_long nonBlocking = bBlocking ? 0 : 1;
  return ioctlsocket(Native(s), FIONBIO, &nonBlocking) == 0 ? 0 : Fail();
}

// dwAddr is in network byte order, as Plat_InetAddr and Plat_ResolveIPv4 return it, while wPort is
// in host order. On a non-blocking socket the usual result is WSAEWOULDBLOCK, after which
// Plat_SockWaitConnected waits for the outcome.
int Plat_SockConnect(PlatSocket s, uint32_t dwAddr, uint16_t wPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(wPort);
  sa.sin_addr.s_addr = dwAddr;
  return connect(Native(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : Fail();
}

int Plat_SockWaitConnected(PlatSocket s, uint32_t dwMilliseconds) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Native(s), &writable);
  FD_SET(Native(s), &failed);
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us; the microseconds stay below one million.
  tv.tv_sec = static_cast<long>(dwMilliseconds / 1000);
  tv.tv_usec = static_cast<long>((dwMilliseconds % 1000) * 1000);
  // Winsock ignores the first argument, which other systems use as a descriptor limit.
  int rc = select(0, nullptr, &writable, &failed, &tv);
  if (rc == SOCKET_ERROR) return Fail();
  if (rc == 0) {
    // A timeout is no error to select, so it is set by hand and Plat_SockLastError agrees with the
    // returned value.
    WSASetLastError(WSAETIMEDOUT);
    return WSAETIMEDOUT;
  }
  // A failed connect shows in the exception set; the socket's error says why.
  if (FD_ISSET(Native(s), &failed)) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) return Fail();
    // The exception set already says the connect failed, and returning 0 would report success.
    if (err == 0) err = WSAECONNREFUSED;
    WSASetLastError(err);
    return err;
  }
  return 0;
}

// The result of shutdown is ignored: it fails on a socket that is not connected, which must be
// closed all the same.
void Plat_SockShutdownClose(PlatSocket s) {
  if (s == PLAT_INVALID_SOCKET) return;
  shutdown(Native(s), SD_BOTH);
  closesocket(Native(s));
}

uint32_t Plat_InetAddr(const char *psz) {
  in_addr a{};
  if (psz == nullptr || inet_pton(AF_INET, psz, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

// Gives the first IPv4 address in the resolver's order, in network byte order, or 0xFFFFFFFF when
// there is none.
uint32_t Plat_ResolveIPv4(const char *pszHost) {
  if (pszHost == nullptr) return 0xFFFFFFFFu;
  EnsureStarted();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(pszHost, nullptr, &hints, &res) != 0 || res == nullptr) return 0xFFFFFFFFu;
  // A dual-stack name may list its IPv6 addresses first.
  uint32_t addr = 0xFFFFFFFFu;
  for (const addrinfo *a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
    break;
  }
  freeaddrinfo(res);
  return addr;
}

// With wPort 0 the system picks a free port, which Plat_SockLocalPort then tells.
PlatSocket Plat_SockListen(uint32_t dwAddr, uint16_t wPort) {
  PlatSocket s = Plat_SockCreateTcp();
  if (s == PLAT_INVALID_SOCKET) return s;
  // SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the latter would let
  // another program take the port over.
  BOOL on = TRUE;
  // Must come before bind, which is where the option takes effect.
  setsockopt(Native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(wPort);
  sa.sin_addr.s_addr = dwAddr;
  if (bind(Native(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(Native(s), 16) != 0) {
    // Saved first and put back afterwards, because closesocket may change the thread's last error.
    int err = WSAGetLastError();
    closesocket(Native(s));
    WSASetLastError(err);
    return PLAT_INVALID_SOCKET;
  }
  return s;
}

uint16_t Plat_SockLocalPort(PlatSocket s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(Native(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

PlatSocket Plat_SockAccept(PlatSocket s) {
  SOCKET c = accept(Native(s), nullptr, nullptr);
  return c == INVALID_SOCKET ? PLAT_INVALID_SOCKET : static_cast<PlatSocket>(c);
}

// send may take fewer bytes than offered, so the loop advances by what it took. Chunks stop at 1
// GiB because the length is an int.
int Plat_SockSendAll(PlatSocket s, const void *pb, size_t cb) {
  const auto *p = static_cast<const char *>(pb);
  while (cb > 0) {
    int chunk = cb > 0x40000000u ? 0x40000000 : static_cast<int>(cb);
    int n = send(Native(s), p, chunk, 0);
    if (n == SOCKET_ERROR) return Fail();
    // Without progress the loop would spin forever, so this ends it as an error.
    if (n == 0) {
      WSASetLastError(WSAESHUTDOWN);
      return WSAESHUTDOWN;
    }
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return 0;
}

// Succeeds once exactly cb bytes have arrived. If the peer closes after 4 of 10 bytes, the result
// is WSAESHUTDOWN; those 4 are in pb, but their count is not reported.
int Plat_SockRecvAll(PlatSocket s, void *pb, size_t cb) {
  auto *p = static_cast<char *>(pb);
  while (cb > 0) {
    int chunk = cb > 0x40000000u ? 0x40000000 : static_cast<int>(cb);
    int n = recv(Native(s), p, chunk, 0);
    if (n == 0) {
      WSASetLastError(WSAESHUTDOWN);
      return WSAESHUTDOWN;
    }
    if (n == SOCKET_ERROR) return Fail();
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return 0;
}
