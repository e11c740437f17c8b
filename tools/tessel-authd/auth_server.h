// The server side of the authentication exchange, for tests and for
// tessel-authd: it answers a DER client hello with a DER server hello (a
// PKCS#7 message, signed or without signers) or a binary "AUTHSERVERHELLO2",
// and checks the client's answer with OpenSSL: the signature over session
// id and server random, the key-exchange envelope opened with its own key,
// and "AUTHCLIENTAUTH_2" with its checksum, certificate index and signature.
#ifndef TESSEL_TOOLS_TESSEL_AUTHD_AUTH_SERVER_H
#define TESSEL_TOOLS_TESSEL_AUTHD_AUTH_SERVER_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace authsrv {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// How the server answers one hello.
struct HelloOptions {
  bool bBinary = false;       // "AUTHSERVERHELLO2" instead of DER
  bool bSigned = true;        // DER: signed by the server; binary: fields 2 to 4 present
  bool bEchoRandom = true;    // the client random comes back (DER c_random, binary field 2)
  bool bCorruptEcho = false;  // ... with one byte changed
  bool bKeyxCert = true;      // DER: the key-exchange certificate when the client asked for a key exchange
  uint16_t wVersion = 2;      // binary: the protocol version
  bool bLongRandom = false;   // binary: a 36-byte server random (20 plus the extension)
  uint32_t dwSignAlgId = 0x17;  // binary: the signature algorithm written in the header
};

// The server's keys and certificates, issued by the token's CA; shared by
// any number of exchanges at once.
class AuthServer {
 public:
  // Create loads the CA of a "tessel-token ca-init" directory and issues a
  // signing and a key-exchange certificate (SM2) for the server.
  static std::unique_ptr<AuthServer> Create(const std::string &caDir, std::string *err);

  const Bytes &SigningCert() const { return signCert_; }
  const Bytes &KeyxCert() const { return keyxCert_; }
  EVP_PKEY *SigningKey() const { return signKey_.get(); }
  EVP_PKEY *KeyxKey() const { return keyxKey_.get(); }

 private:
  PkeyPtr signKey_, keyxKey_;
  Bytes signCert_, keyxCert_;
};

// One handshake: the client hello read, the server hello sent, the answer
// checked.
class Exchange {
 public:
  explicit Exchange(const AuthServer &server) : server_(server) {}

  // ServerHello reads the DER client hello and builds the answer.
  bool ServerHello(const Bytes &clientHello, const HelloOptions &options, Bytes *out, std::string *err);
  // CheckAuth checks the client's answer and gives the session key both
  // sides derived (16 zero bytes without a key exchange).
  bool CheckAuth(const Bytes &auth, Bytes *sessionKey, std::string *err);

  // What the client hello carried.
  uint32_t ClientVersion() const { return clientVersion_; }
  const Bytes &ClientRandom() const { return clientRandom_; }
  const Bytes &ClientSessionId() const { return clientSessionId_; }
  const std::vector<uint32_t> &ClientSuites() const { return clientSuites_; }
  // Whether the answer was an envelope, and whether it was signed.
  bool Enveloped() const { return bEnveloped_; }
  bool EnvelopeSigned() const { return bEnvelopeSigned_; }

 private:
  bool CheckDer(const Bytes &auth, Bytes *sessionKey, std::string *err);
  bool CheckBinary(const Bytes &auth, std::string *err);

  const AuthServer &server_;
  HelloOptions options_;
  uint32_t clientVersion_ = 0;
  Bytes clientIssuer_, clientSerial_, clientRandom_, clientSessionId_;
  std::vector<uint32_t> clientSuites_;
  Bytes serverRandom_, sessionId_;
  bool bKeyx_ = false;
  bool bEnveloped_ = false, bEnvelopeSigned_ = false;
};

// Fingerprint is the text both sides print for a session key: the first 8
// bytes of its SHA-256 digest in hexadecimal.
std::string Fingerprint(const Bytes &sessionKey);

// The frames of the loopback protocol of tessel-authd: a 4-byte big-endian
// length, then the bytes. The first frame is one byte 'D' or 'B' (the
// encoding the client wants) followed by the client hello.
bool SendFrame(intptr_t sock, const Bytes &data);
bool RecvFrame(intptr_t sock, Bytes *data);

}  // namespace authsrv

#endif
