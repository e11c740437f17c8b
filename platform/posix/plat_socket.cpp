// Sockets on POSIX, reporting Winsock error numbers.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Offers IPv4 TCP sockets whose failures read as Winsock numbers. Fail maps an errno, keeps the
// result per thread for Plat_SockLastError and returns it. A client runs Plat_SockCreateTcp and
// Plat_SockConnect, with Plat_SockWaitConnected after a connect that could not finish at once; a
// server runs Plat_SockListen and Plat_SockAccept. Both then move data with Plat_SockSendAll and
// Plat_SockRecvAll and end with Plat_SockShutdownClose. Addresses travel in network byte order,
// ports in host order.
int WinsockFromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return PLAT_WSAEINTR;
    case EBADF: return PLAT_WSAEBADF;
    case EACCES: case EPERM: return PLAT_WSAEACCES;
    case EFAULT: return PLAT_WSAEFAULT;
    case EINVAL: return PLAT_WSAEINVAL;
    case EMFILE: case ENFILE: return PLAT_WSAEMFILE;
    // A non-blocking connect under way reports EINPROGRESS on POSIX but WSAEWOULDBLOCK in Winsock,
    // so both cases share one number.
    case EAGAIN: case EINPROGRESS: return PLAT_WSAEWOULDBLOCK;
    case EALREADY: return PLAT_WSAEALREADY;
    case ENOTSOCK: return PLAT_WSAENOTSOCK;
    case EAFNOSUPPORT: return PLAT_WSAEAFNOSUPPORT;
    case EADDRINUSE: return PLAT_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return PLAT_WSAEADDRNOTAVAIL;
    case ENETDOWN: return PLAT_WSAENETDOWN;
    case ENETUNREACH: return PLAT_WSAENETUNREACH;
    case ECONNABORTED: return PLAT_WSAECONNABORTED;
    case ECONNRESET: return PLAT_WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return PLAT_WSAENOBUFS;
    case EISCONN: return PLAT_WSAEISCONN;
    case ENOTCONN: return PLAT_WSAENOTCONN;
    case EPIPE: case ESHUTDOWN: return PLAT_WSAESHUTDOWN;
    case ETIMEDOUT: return PLAT_WSAETIMEDOUT;
    case ECONNREFUSED: return PLAT_WSAECONNREFUSED;
    case EHOSTUNREACH: return PLAT_WSAEHOSTUNREACH;
    default: return PLAT_WSAEINVAL;
  }
}

// Success does not reset this, so it means something only right after a call that failed.
thread_local int tLastError = 0;

int Fail(int e) {
  tLastError = WinsockFromErrno(e);
  return tLastError;
}

}  // namespace

int Plat_SockStartup(uint16_t) { return 0; }

int Plat_SockLastError() { return tLastError; }

const char *Plat_SockErrorText(int nError) {
  switch (nError) {
    case PLAT_WSAEWOULDBLOCK: return "Resource temporarily unavailable";
    case PLAT_WSAETIMEDOUT: return "Connection timed out";
    case PLAT_WSAECONNREFUSED: return "Connection refused";
    case PLAT_WSAECONNRESET: return "Connection reset by peer";
    case PLAT_WSAEMFILE: return "Too many open files";
    case PLAT_WSAENOBUFS: return "No buffer space available";
    case PLAT_WSAENETUNREACH: return "Network is unreachable";
    case PLAT_WSAEHOSTUNREACH: return "No route to host";
    case PLAT_WSAEAFNOSUPPORT: return "Address family not supported";
    case PLAT_WSAEACCES: return "Permission denied";
    default: return "Socket error";
  }
}

PlatSocket Plat_SockCreateTcp() {
  // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
  // exec could inherit the socket.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    Fail(errno);
    return PLAT_INVALID_SOCKET;
  }
  return s;
}

int Plat_SockSetBlocking(PlatSocket s, bool bBlocking) {
  int fd = static_cast<int>(s);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK changes.
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return Fail(errno);
  fl = bBlocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, fl) < 0) return Fail(errno);
  return 0;
}

int Plat_SockConnect(PlatSocket s, uint32_t dwAddr, uint16_t wPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(wPort);
  // Already in network order, as Plat_InetAddr and Plat_ResolveIPv4 return it; a swap here would
  // reverse the address.
  sa.sin_addr.s_addr = dwAddr;
  int rc;
  do {
    rc = connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? 0 : Fail(errno);
}

int Plat_SockWaitConnected(PlatSocket s, uint32_t dwMilliseconds) {
  int fd = static_cast<int>(s);
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    // poll takes an int and waits without limit when it is negative, so a larger value is capped:
    // 0xFFFFFFFF waits 0x7FFFFFFF ms, about 24.8 days.
    rc = poll(&p, 1, static_cast<int>(dwMilliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : dwMilliseconds));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(errno);
  // A timeout is no error to poll and sets no errno, so the number is stored directly instead of
  // through Fail.
  if (rc == 0) return tLastError = PLAT_WSAETIMEDOUT;
  // Writable also signals a failed connect: the socket's error tells which.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Fail(errno);
  return err == 0 ? 0 : Fail(err);
}

void Plat_SockShutdownClose(PlatSocket s) {
  if (s == PLAT_INVALID_SOCKET) return;
  // shutdown ends the connection itself, even if another process holds a copy of the descriptor;
  // close alone would give up just this one.
  shutdown(static_cast<int>(s), SHUT_RDWR);
  close(static_cast<int>(s));
}

uint32_t Plat_InetAddr(const char *psz) {
  in_addr a{};
  if (psz == nullptr || inet_pton(AF_INET, psz, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

uint32_t Plat_ResolveIPv4(const char *pszHost) {
  if (pszHost == nullptr) return 0xFFFFFFFFu;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(pszHost, nullptr, &hints, &res) != 0 || res == nullptr) return 0xFFFFFFFFu;
  // A dual-stack name may list its IPv6 addresses first.
  uint32_t addr = 0xFFFFFFFFu;
  // Takes the first IPv4 entry; a name that has only IPv6 addresses leaves the failure value in
  // place.
  for (const addrinfo *a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
    break;
  }
  freeaddrinfo(res);
  return addr;
}

PlatSocket Plat_SockListen(uint32_t dwAddr, uint16_t wPort) {
  PlatSocket s = Plat_SockCreateTcp();
  if (s == PLAT_INVALID_SOCKET) return s;
  const int fd = static_cast<int>(s);
  int on = 1;
  // Must come before bind. It lets a restarted server take its port again while old connections
  // linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which Plat_SockLocalPort then tells.
  sa.sin_port = htons(wPort);
  sa.sin_addr.s_addr = dwAddr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    // Fail comes before close, because close may overwrite errno.
    Fail(errno);
    close(fd);
    return PLAT_INVALID_SOCKET;
  }
  return s;
}

uint16_t Plat_SockLocalPort(PlatSocket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

PlatSocket Plat_SockAccept(PlatSocket s) {
  for (;;) {
    const int fd = accept(static_cast<int>(s), nullptr, nullptr);
    if (fd >= 0) return fd;
    if (errno != EINTR) {
      Fail(errno);
      return PLAT_INVALID_SOCKET;
    }
  }
}

int Plat_SockSendAll(PlatSocket s, const void *pb, size_t cb) {
  const auto *p = static_cast<const char *>(pb);
  while (cb > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = send(static_cast<int>(s), p, cb, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : EPIPE);
    // send may take only part of the data: if 600 of 1000 bytes went out, the next round sends the
    // other 400.
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return 0;
}

int Plat_SockRecvAll(PlatSocket s, void *pb, size_t cb) {
  auto *p = static_cast<char *>(pb);
  while (cb > 0) {
    const ssize_t n = recv(static_cast<int>(s), p, cb, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed in good order, yet bytes are still owed, so it counts as a
    // failure. What arrived before stays in pb, but its length is not reported.
    if (n == 0) return tLastError = PLAT_WSAESHUTDOWN;
    if (n < 0) return Fail(errno);
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return 0;
}
