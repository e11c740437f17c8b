// tessel-authd: the reference authentication server on loopback TCP. It
// issues its signing and key-exchange certificates from the CA of a
// "tessel-token ca-init" directory when it starts, then answers each
// connection: client hello, server hello, client answer, verdict.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tools/tessel-authd/auth_server.h"

namespace {

// Runs authentication handshakes one after another on a listening socket and turns their results
// into the exit code. main fills a Config from the arguments and creates one AuthServer for the
// whole run before it listens, so a bad CA directory fails before a port is taken. Serve gives
// each accepted socket its own Exchange, which holds the state of that handshake between
// ServerHello and CheckAuth. The exit code is 2 for bad arguments and 1 for a failed setup or at
// least one failed handshake.
const char kUsage[] =
    "usage: tessel-authd --listen 127.0.0.1:PORT --ca-dir DIR [--count N] [--port-file FILE]\n"
    "                    [--unsigned] [--no-echo] [--no-keyx-cert] [--version N] [--long-random]\n"
    "Serves loopback addresses only. PORT 0 picks a free port (written to FILE).\n"
    "Each connection sends frames of a 4-byte big-endian length and the bytes: 'D' or 'B'\n"
    "(DER or binary server hello) and the client hello; the server hello; the client's\n"
    "answer; the verdict \"OK <fingerprint>\" or \"FAIL <reason>\".\n";

struct Config {
  uint32_t dwAddr = 0;
  uint16_t wPort = 0;
  std::string caDir, portFile;
  // Negative means no limit. The loop in main starts at 1 and tests n <= count, so 2 accepts two
  // connections and 0 accepts none.
  long count = -1;
  authsrv::HelloOptions options;
};

int Usage(const char *what) {
  fprintf(stderr, "tessel-authd: %s\n%s", what, kUsage);
  return 2;
}

// A dotted IPv4 address of the loopback network 127.0.0.0/8.
bool ParseLoopback(const std::string &text, uint32_t *pdwAddr, uint16_t *pwPort) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  const uint32_t addr = Plat_InetAddr(host.c_str());
  if (addr == 0xFFFFFFFFu || reinterpret_cast<const uint8_t *>(&addr)[0] != 127) return false;
  char *end = nullptr;
  const unsigned long p = strtoul(port.c_str(), &end, 10);
  // strtoul reads an empty string as 0, which would pass as a request for a free port, so
  // emptiness is tested apart. 65535 passes; 65536 and "80x" do not.
  if (port.empty() || *end != '\0' || p > 65535) return false;
  *pdwAddr = addr;
  *pwPort = static_cast<uint16_t>(p);
  return true;
}

bool ParseArgs(int argc, char **argv, Config *c, std::string *err) {
  bool bListen = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it again as an option.
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(&v) || !ParseLoopback(v, &c->dwAddr, &c->wPort))
        return (*err = "--listen needs a loopback address 127.x.x.x:PORT"), false;
      bListen = true;
    } else if (a == "--ca-dir") {
      if (!value(&c->caDir)) return (*err = "--ca-dir needs a directory"), false;
    } else if (a == "--port-file") {
      if (!value(&c->portFile)) return (*err = "--port-file needs a file"), false;
    } else if (a == "--count") {
      if (!value(&v)) return (*err = "--count needs a number"), false;
      c->count = atol(v.c_str());
    } else if (a == "--version") {
      if (!value(&v)) return (*err = "--version needs a number"), false;
      c->options.wVersion = static_cast<uint16_t>(atoi(v.c_str()));
    } else if (a == "--unsigned") {
      c->options.bSigned = false;
    } else if (a == "--no-echo") {
      c->options.bEchoRandom = false;
    } else if (a == "--no-keyx-cert") {
      c->options.bKeyxCert = false;
    } else if (a == "--long-random") {
      c->options.bLongRandom = true;
    } else {
      return (*err = "unknown option " + a), false;
    }
  }
  if (!bListen || c->caDir.empty()) return (*err = "--listen and --ca-dir are required"), false;
  return true;
}

// One connection: the whole handshake. Returns whether it passed.
bool Serve(const authsrv::AuthServer &server, const Config &c, PlatSocket s, long n) {
  authsrv::Bytes first, answer, serverHello, key;
  std::string err;
  authsrv::Exchange ex(server);
  // A copy, because the encoding is chosen by each client while c is shared by all connections.
  authsrv::HelloOptions options = c.options;
  // The emptiness test must come before first[0] is read.
  bool ok = authsrv::RecvFrame(s, &first) && !first.empty() && (first[0] == 'D' || first[0] == 'B');
  if (!ok) err = "no client hello";
  if (ok) {
    options.bBinary = first[0] == 'B';
    ok = ex.ServerHello(authsrv::Bytes(first.begin() + 1, first.end()), options, &serverHello, &err) &&
         authsrv::SendFrame(s, serverHello);
  }
  if (ok) {
    ok = authsrv::RecvFrame(s, &answer);
    if (!ok) err = "no answer";
  }
  // Uses the same Exchange as ServerHello, since the answer is checked against what that call
  // stored.
  if (ok) ok = ex.CheckAuth(answer, &key, &err);
  const std::string fp = ok ? authsrv::Fingerprint(key) : "";
  const std::string verdict = ok ? "OK " + fp : "FAIL " + err;
  // Sent after a failure too, so the client learns the reason. The result of the send does not
  // change the outcome of the handshake.
  authsrv::SendFrame(s, authsrv::Bytes(verdict.begin(), verdict.end()));
  if (ok)
    printf("handshake %ld (%s): passed, session key fingerprint %s\n", n, options.bBinary ? "binary" : "DER",
           fp.c_str());
  else
    printf("handshake %ld: failed: %s\n", n, err.c_str());
  fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  Config c;
  std::string err;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseArgs(argc, argv, &c, &err)) return Usage(err.c_str());
  std::unique_ptr<authsrv::AuthServer> server = authsrv::AuthServer::Create(c.caDir, &err);
  if (server == nullptr) {
    fprintf(stderr, "tessel-authd: %s\n", err.c_str());
    return 1;
  }
  PlatSocket ls = Plat_SockListen(c.dwAddr, c.wPort);
  if (ls == PLAT_INVALID_SOCKET) {
    fprintf(stderr, "tessel-authd: cannot listen: %s\n", Plat_SockErrorText(Plat_SockLastError()));
    return 1;
  }
  // Asks the socket rather than using c.wPort, which is still 0 when the system picked the port.
  const uint16_t port = Plat_SockLocalPort(ls);
  if (!c.portFile.empty()) {
    // Written under a temporary name and then renamed, so a process that waits for the file never
    // reads a half-written number. The socket already listens by then.
    FILE *f = fopen((c.portFile + ".tmp").c_str(), "w");
    // fclose is tested as well, because buffered text may reach the disk only there.
    if (f == nullptr || fprintf(f, "%u\n", port) < 0 || fclose(f) != 0 ||
        rename((c.portFile + ".tmp").c_str(), c.portFile.c_str()) != 0) {
      fprintf(stderr, "tessel-authd: cannot write %s\n", c.portFile.c_str());
      return 1;
    }
  }
  printf("tessel-authd: listening on port %u\n", port);
  // Without the flush a parent reading through a pipe could wait for this line while accept
  // blocks.
  fflush(stdout);
  int failures = 0;
  for (long n = 1; c.count < 0 || n <= c.count; n++) {
    PlatSocket s = Plat_SockAccept(ls);
    if (s == PLAT_INVALID_SOCKET) break;
    if (!Serve(*server, c, s, n)) failures++;
    Plat_SockShutdownClose(s);
  }
  Plat_SockShutdownClose(ls);
  return failures == 0 ? 0 : 1;
}
