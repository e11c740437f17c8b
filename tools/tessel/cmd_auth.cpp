// tessel auth: the client side of the authentication handshake against a
// server on TCP (tessel-authd): the client hello, the server's hello, the
// answer signed (and with a key exchange enveloped) on the token, then the
// server's verdict. Both sides print the session key's fingerprint, never
// the key.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_auth/crypt_auth.h"
#include "platform/platform.h"
#include "tessel/tessel_errors.h"
#include "tools/common/cli.h"
#include "tools/tessel-authd/auth_server.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The open token of the verb; the session key needs the service layer's
// entry point itself, which CTessel does not offer.
class Token {
 public:
  // Closing here covers the early returns of RunAuth, including a login that fails after the
  // device has been opened.
  ~Token() {
    if (h_ != nullptr) Crypt_CloseDevice(h_);
  }
  // Returns 0 or the exit status for the verb, with a failure already reported, so RunAuth passes
  // the value straight on. The PIN is obtained before the device is opened, and an unreadable PIN
  // therefore leaves nothing to close.
  int Open(const cli::Args &args) {
    if (!args.Has("provider")) return cli::UsageError("--provider is required");
    const std::string provider = args.Get("provider"), container = args.Get("container");
    std::string pin;
    if (!cli::ReadPin(args, "pin-file", "User PIN", &pin)) return 1;
    // An absent --container is passed as a null pointer rather than as an empty string, so the two
    // cases stay distinct for the service layer.
    uint32_t rc = Crypt_OpenDevice(&h_, args.Has("container") ? container.c_str() : nullptr, provider.c_str(),
                                   PROV_SKF, 0);
    if (rc != 0) return cli::FailCode("OpenUsbkey", rc);
    rc = Crypt_Login(h_, pin.c_str());
    std::fill(pin.begin(), pin.end(), '\0');
    return rc == 0 ? 0 : cli::FailCode("login", rc);
  }
  HPROV get() const { return h_; }

 private:
  HPROV h_ = nullptr;
};

class Connection {
 public:
  ~Connection() { Plat_SockShutdownClose(s_); }
  bool Connect(const std::string &server, std::string *err) {
    const size_t colon = server.rfind(':');
    // 0xFFFFFFFF marks an unusable address. A text without a colon gets it too, and the test below
    // then stops before it reaches the port.
    const uint32_t addr = colon == std::string::npos ? 0xFFFFFFFFu : Plat_InetAddr(server.substr(0, colon).c_str());
    uint32_t port = 0;
    // The range check has to come before the cast to 16 bits further down, where 65536 would turn
    // into port 0.
    if (addr == 0xFFFFFFFFu || !cli::ParseNumber(server.substr(colon + 1), &port) || port == 0 || port > 65535) {
      *err = "--server needs ADDRESS:PORT with a dotted IPv4 address";
      return false;
    }
    s_ = Plat_SockCreateTcp();
    // Both failures end in one error code: the last socket error if no socket could be created,
    // else the result of the connect. A socket that fails to connect stays in s_ for the
    // destructor.
    const int rc = s_ == PLAT_INVALID_SOCKET ? Plat_SockLastError()
                                             : Plat_SockConnect(s_, addr, static_cast<uint16_t>(port));
    if (rc != 0) *err = std::string("cannot connect to ") + server + ": " + Plat_SockErrorText(rc);
    return rc == 0;
  }
  PlatSocket get() const { return s_; }

 private:
  PlatSocket s_ = PLAT_INVALID_SOCKET;
};

// Runs the exchange in strict alternation: hello out, server hello in, authentication out, verdict
// in. Token is declared before Connection, so on return the connection is closed first and the
// device after it.
int RunAuth(const cli::Args &args) {
  uint32_t flags = 0;
  if (!args.Has("server")) return cli::UsageError("--server is required");
  if (args.Has("flags") && !cli::ParseNumber(args.Get("flags"), &flags))
    return cli::UsageError("--flags needs a number");
  const bool bBinary = args.Has("binary");
  Token token;
  if (int rc = token.Open(args)) return rc;
  Connection conn;
  std::string err;
  if (!conn.Connect(args.Get("server"), &err)) return cli::Fail(err);

  uint32_t cb = 0;
  // The first call, without a buffer, asks for the length. Its code is kept in rc, so a failure
  // skips the second call and is reported by the shared check after it.
  uint32_t rc = Crypt_ClientHello(token.get(), flags, nullptr, &cb);
  // One byte more than the hello needs: index 0 is kept for the form marker, and the hello itself
  // is written from index 1.
  Bytes hello(cb + 1);
  if (rc == 0) rc = Crypt_ClientHello(token.get(), flags, hello.data() + 1, &cb);
  if (rc != 0) return cli::FailCode("ClientHello", rc);
  // The second call may have lowered cb, and the frame must end with the hello's last byte.
  hello.resize(cb + 1);
  hello[0] = bBinary ? 'B' : 'D';
  printf("client hello: %u bytes, flags %u\n", cb, flags);
  Bytes serverHello;
  if (!authsrv::SendFrame(conn.get(), hello) || !authsrv::RecvFrame(conn.get(), &serverHello))
    return cli::Fail("the server did not answer the hello");
  printf("server hello: %zu bytes (%s)\n", serverHello.size(), bBinary ? "AUTHSERVERHELLO2" : "DER");

  // No length query here: the answer has to fit in 16384 bytes. cbAuth goes in as the capacity and
  // comes back as the length used.
  Bytes auth(16384), key(AUTH_SESSION_KEY_BYTES);
  uint32_t cbAuth = static_cast<uint32_t>(auth.size()), cbKey = static_cast<uint32_t>(key.size());
  rc = Crypt_ClientAuthEx(token.get(), serverHello.data(), static_cast<uint32_t>(serverHello.size()), auth.data(),
                          &cbAuth, key.data(), &cbKey);
  if (rc != 0) return cli::FailCode("ClientAuth", rc);
  auth.resize(cbAuth);
  printf("client authentication: %u bytes\n", cbAuth);
  Bytes verdict;
  if (!authsrv::SendFrame(conn.get(), auth) || !authsrv::RecvFrame(conn.get(), &verdict))
    return cli::Fail("the server gave no verdict");
  const std::string text(verdict.begin(), verdict.end());
  // Must be taken before the key bytes are overwritten on the next line, as the comparison below
  // still needs it.
  const std::string fp = authsrv::Fingerprint(key);
  std::fill(key.begin(), key.end(), 0);
  printf("server: %s\n", text.c_str());
  printf("session key fingerprint: %s\n", fp.c_str());
  // The verdict has to match in full, fingerprint included. An "OK" followed by another
  // fingerprint means the two sides hold different keys and counts as a failure.
  if (text != "OK " + fp) return cli::Fail("the server did not accept the authentication");
  printf("authentication passed\n");
  return 0;
}

// Defined ahead of the command because objects in one file are initialised in order, and the
// command takes a pointer into this string.
const std::string kAuthUsage =
    std::string(toolsession::kTokenOptions) + " --server 127.0.0.1:PORT [--flags N] [--binary]";

TOOL_COMMAND(cli::Command{"auth", "run the authentication handshake against a server such as tessel-authd",
                          kAuthUsage.c_str(), {"binary"}, RunAuth,
                          toolsession::TokenValues({"server", "flags"})});

}  // namespace
