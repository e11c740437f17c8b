// Whole handshakes: the library's client side on the software token
// against the reference server of tools/tessel-authd, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_auth/crypt_auth.h"
#include "runtime/trace.h"
#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tests/integration/soft_token.h"
#include "tools/tessel-authd/auth_server.h"

namespace {

using authsrv::HelloOptions;

// An open and logged-in token handle, closed at the end of its scope.
class Prov {
 public:
  // A failed open or login leaves get() null instead of throwing, so each test checks it before
  // use. A login that fails after a good open still closes the handle here.
  explicit Prov(const char *container) {
    if (Crypt_OpenDevice(&h_, container, "SoftToken", PROV_SKF, 0) == 0 && Crypt_Login(h_, kUserPin) == 0) return;
    if (h_ != nullptr) Crypt_CloseDevice(h_);
    h_ = nullptr;
  }
  ~Prov() {
    if (h_ != nullptr) Crypt_CloseDevice(h_);
  }
  // The handle is closed in the destructor, so a copy would close the same handle twice.
  Prov(const Prov &) = delete;
  Prov &operator=(const Prov &) = delete;
  HPROV get() const { return h_; }

 private:
  HPROV h_ = nullptr;
};

// Asks for the length with a null buffer, then fills a buffer of that length. Each of the two
// calls puts a hello on record for the calling thread and the second replaces the first, so the
// bytes returned here are the ones a server must answer.
Bytes Hello(HPROV h, uint32_t flags, uint32_t *rc) {
  uint32_t cb = 0;
  *rc = Crypt_ClientHello(h, flags, nullptr, &cb);
  if (*rc != 0) return {};
  Bytes out(cb);
  *rc = Crypt_ClientHello(h, flags, out.data(), &cb);
  // The second call's own length counts, not the one from the query, so no padding reaches the
  // server. A failure gives an empty hello, with the code in *rc.
  out.resize(*rc == 0 ? cb : 0);
  return out;
}

// On failure auth is empty and key keeps its full 16 bytes of fill, so rc has to be looked at
// before either of them.
struct AuthResult {
  uint32_t rc = 0;
  Bytes auth, key;
};

AuthResult Auth(HPROV h, const Bytes &serverHello) {
  AuthResult r;
  r.auth.assign(16384, 0);
  // The fill lets a test tell a key that the call wrote from a buffer it left alone. A success
  // that wrote nothing would leave 0xEE bytes, which then fail the comparison with the server's
  // key.
  r.key.assign(16, 0xEE);
  uint32_t cb = static_cast<uint32_t>(r.auth.size()), cbKey = 16;
  r.rc = Crypt_ClientAuthEx(h, serverHello.data(), static_cast<uint32_t>(serverHello.size()), r.auth.data(), &cb,
                            r.key.data(), &cbKey);
  r.auth.resize(r.rc == 0 ? cb : 0);
  if (r.rc == 0) r.key.resize(cbKey);
  return r;
}

// One handshake on the calling thread.
struct Outcome {
  // Steps that were not reached keep these defaults. If the server rejects the hello, authRc is
  // still 0 although no authentication ran, so a zero there means success only together with
  // serverOk.
  uint32_t helloRc = 0, authRc = 0;
  bool serverOk = false;
  std::string serverErr;
  Bytes clientKey, serverKey;
};

// Runs client hello, server hello, client authentication and server check in that order and stops
// at the first failure. They stay on one thread because the library keeps the client's hello per
// thread. A caller that wants to question the exchange afterwards passes its own in pEx; otherwise
// a local one is used and dropped.
Outcome Handshake(const authsrv::AuthServer &server, HPROV h, uint32_t flags, const HelloOptions &options,
                  authsrv::Exchange *pEx = nullptr) {
  Outcome o;
  authsrv::Exchange local(server);
  authsrv::Exchange &ex = pEx != nullptr ? *pEx : local;
  const Bytes hello = Hello(h, flags, &o.helloRc);
  if (o.helloRc != 0) return o;
  Bytes serverHello;
  if (!ex.ServerHello(hello, options, &serverHello, &o.serverErr)) return o;
  AuthResult r = Auth(h, serverHello);
  o.authRc = r.rc;
  if (r.rc != 0) return o;
  // Stored before the server's verdict, so the client's key can be inspected even when CheckAuth
  // refuses the message.
  o.clientKey = r.key;
  o.serverOk = ex.CheckAuth(r.auth, &o.serverKey, &o.serverErr);
  return o;
}

HelloOptions Der(bool bSigned = true) {
  HelloOptions o;
  o.bSigned = bSigned;
  return o;
}
HelloOptions Binary(bool bSigned = true) {
  HelloOptions o = Der(bSigned);
  o.bBinary = true;
  return o;
}
// Takes the options by value, so the edit changes a copy and the table rows stay independent. The
// edit is a plain function pointer, so a lambda passed here cannot capture anything.
HelloOptions With(HelloOptions o, void (*edit)(HelloOptions &)) {
  edit(o);
  return o;
}

const Bytes kZeroKey(16, 0);

// One server serves the whole suite, and each handshake gets its own Exchange on top of it. The
// server is handed out as const because the thread test uses it from sixteen threads at once.
class AuthSession : public SoftTokenTest {
 protected:
  static void SetUpTestSuite() {
    SoftTokenTest::SetUpTestSuite();
    std::string err;
    // Ownership passes from the smart pointer to the raw static, and TearDownTestSuite deletes it.
    // The base class is set up before the server and torn down after it, so the server lives
    // within the fixture's lifetime.
    server_ = authsrv::AuthServer::Create(CaDir(), &err).release();
    ASSERT_NE(server_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    SoftTokenTest::TearDownTestSuite();
  }
  static const authsrv::AuthServer &Server() { return *server_; }

 private:
  static authsrv::AuthServer *server_;
};
authsrv::AuthServer *AuthSession::server_ = nullptr;

// When authRc is not 0 the two booleans are not looked at, and bEnvSigned counts only in rows
// where bKeyExchange is set.
struct FlagCase {
  const char *name;
  uint32_t flags;
  HelloOptions options;
  uint32_t authRc;
  bool bKeyExchange;   // the session keys are fresh and equal; else zero
  bool bEnvSigned;     // the envelope carries the client's signature
};

TEST_F(AuthSession, EveryHelloFlagValueInBothEncodings) {
  // The rows read the flags as bits. Bit 0 demands a signed server hello that echoes the client's
  // random, bit 1 asks for a key exchange, and bit 2 leaves the signature out of the envelope
  // unless bit 0 is set too. So 6 = 4+2 gives an unsigned envelope, while 7 = 4+2+1 behaves as 3.
  // With a binary server hello no key is exchanged, whatever bit 1 says.
  const FlagCase cases[] = {
      {"DER 0, signed server hello", 0, Der(), 0, false, false},
      {"DER 0, unsigned server hello", 0, Der(false), 0, false, false},
      {"DER 1, signed and echoed", 1, Der(), 0, false, false},
      {"DER 1, unsigned", 1, Der(false), TESSEL_ERR_AUTH_FAILED, false, false},
      {"DER 1, random not echoed", 1, With(Der(), [](HelloOptions &o) { o.bEchoRandom = false; }),
       TESSEL_ERR_AUTH_FAILED, false, false},
      {"DER 1, random echoed wrong", 1, With(Der(), [](HelloOptions &o) { o.bCorruptEcho = true; }),
       TESSEL_ERR_AUTH_FAILED, false, false},
      {"DER 2, key exchange", 2, Der(), 0, true, true},
      {"DER 2, unsigned server hello", 2, Der(false), 0, true, true},
      {"DER 2, empty key-exchange certificate", 2, With(Der(), [](HelloOptions &o) { o.bKeyxCert = false; }), 0,
       false, false},
      {"DER 3, signed and echoed", 3, Der(), 0, true, true},
      {"DER 3, unsigned", 3, Der(false), TESSEL_ERR_AUTH_FAILED, false, false},
      {"DER 6, envelope without signature", 6, Der(false), 0, true, false},
      {"DER 7 acts as 3", 7, Der(), 0, true, true},
      {"DER 7, unsigned", 7, Der(false), TESSEL_ERR_AUTH_FAILED, false, false},
      {"binary 0", 0, Binary(false), 0, false, false},
      {"binary 1, signed and echoed", 1, Binary(), 0, false, false},
      {"binary 1, unsigned", 1, Binary(false), TESSEL_ERR_AUTH_FAILED, false, false},
      {"binary 1, random echoed wrong", 1, With(Binary(), [](HelloOptions &o) { o.bCorruptEcho = true; }),
       TESSEL_ERR_AUTH_FAILED, false, false},
      {"binary 1, signature algorithm with bit 31", 1,
       With(Binary(), [](HelloOptions &o) { o.dwSignAlgId = 0x80000017; }), TESSEL_ERR_AUTH_FAILED, false, false},
      {"binary 1, signature algorithm with bit 16", 1,
       With(Binary(), [](HelloOptions &o) { o.dwSignAlgId = 0x00010017; }), TESSEL_ERR_AUTH_FAILED, false, false},
      {"binary 2", 2, Binary(), 0, false, false},
      {"binary 3", 3, Binary(), 0, false, false},
      {"binary 6", 6, Binary(false), 0, false, false},
      {"binary 7", 7, Binary(), 0, false, false},
      {"binary version 3, 36-byte server random", 1, With(Binary(), [](HelloOptions &o) {
         o.wVersion = 3;
         o.bLongRandom = true;
       }), 0, false, false},
      {"binary version 3, 20-byte server random", 0, With(Binary(false), [](HelloOptions &o) { o.wVersion = 3; }), 0,
       false, false},
  };
  // Each container runs the whole table over one login, so a row also shows that the refused
  // handshake before it did not spoil the handle for the next one.
  for (const char *container : {"SM2", "RSA"}) {
    Prov prov(container);
    ASSERT_NE(prov.get(), nullptr) << container;
    for (const FlagCase &c : cases) {
      const std::string name = std::string(container) + ": " + c.name;
      authsrv::Exchange ex(Server());
      const Outcome o = Handshake(Server(), prov.get(), c.flags, c.options, &ex);
      // The hello must succeed even in rows that expect a refusal, since the refusal has to come
      // from the authentication step.
      ASSERT_EQ(o.helloRc, 0u) << name;
      EXPECT_EQ(o.authRc, c.authRc) << name << " " << o.serverErr;
      // An expected refusal leaves nothing more to compare, and an unexpected one has just been
      // reported by the line above.
      if (o.authRc != 0 || c.authRc != 0) continue;
      EXPECT_TRUE(o.serverOk) << name << ": " << o.serverErr;
      EXPECT_EQ(ex.Enveloped(), c.bKeyExchange) << name;
      if (c.bKeyExchange) {
        EXPECT_EQ(ex.EnvelopeSigned(), c.bEnvSigned) << name;
      }
      EXPECT_EQ(o.clientKey, o.serverKey) << name;
      // Equal keys alone would also pass if neither side had exchanged anything. This ties the key
      // to the row: in "DER 2, empty key-exchange certificate" the flag asks for an exchange, yet
      // none may take place.
      EXPECT_EQ(o.clientKey == kZeroKey, !c.bKeyExchange) << name;
    }
  }
}

// With every trace mask on, a key exchange leaves neither the key-exchange
// block (which holds the secret half of the session key) nor the session
// key in the trace.
TEST_F(AuthSession, KeyExchangeKeepsItsSecretsOutOfTheTrace) {
  char savedPath[300];
  Log_GetFile(savedPath, sizeof savedPath);
  const uint32_t savedMask = Log_GetMask();
  testutil::TempDir dir;
  const std::string trace = dir.File("trace.log");
  // Creating the file empty lets ReadAll open it even if the library writes nothing, so the
  // failure then shows up in the check for expected text.
  testutil::WriteAll(trace, "");
  Log_SetFile(trace.c_str());
  Log_SetMask(0xFFFFFFFFu);
  Prov prov("SM2");
  Outcome o;
  // A plain if instead of an ASSERT, because an ASSERT would return from the test before the trace
  // settings are put back.
  if (prov.get() != nullptr) {
    authsrv::Exchange ex(Server());
    o = Handshake(Server(), prov.get(), 2, Der(), &ex);
  }
  // Trace file and mask are process-wide, so they are restored before the first ASSERT that could
  // leave the test. Otherwise later tests would go on writing to this test's file.
  Log_SetFile(savedPath);
  Log_SetMask(savedMask);
  ASSERT_NE(prov.get(), nullptr);
  ASSERT_EQ(o.authRc, 0u) << o.serverErr;
  ASSERT_EQ(o.clientKey, o.serverKey);
  const std::string text = testutil::ReadAll(trace);
  // Proves that tracing was on and reached this file. Without it an empty trace would satisfy both
  // searches below.
  EXPECT_NE(text.find("Crypt_EnvelopData"), std::string::npos) << "the trace was written";
  EXPECT_EQ(text.find("To be Enveloped data:"), std::string::npos);
  std::string keyHex;
  for (uint8_t b : o.clientKey) {
    char h[4];
    // Two lower-case hex digits and a space per byte, which with the terminator fill the 4 bytes
    // of h.
    snprintf(h, sizeof h, "%02x ", b);
    keyHex += h;
  }
  // Sixteen bytes of three characters make 48, and dropping the last space leaves 47, so the key
  // is also found where it ends a line.
  EXPECT_EQ(text.find(keyHex.substr(0, 3 * 16 - 1)), std::string::npos) << "the session key is in the trace";
}

TEST_F(AuthSession, HelloCarriesWhatTheFlagsSay) {
  Prov prov("SM2");
  ASSERT_NE(prov.get(), nullptr);
  struct Case {
    uint32_t flags, version;
    bool bRandom, bSession, bTimeHead;
  };
  // Bit 0 brings the random, and bit 1 brings the session id and version 1 in place of 3. With
  // both set the random starts with the time. Bit 2 changes nothing here: 5 = 4+1 looks like 1,
  // and 6 = 4+2 looks like 2.
  const Case cases[] = {{0, 3, false, false, false}, {1, 3, true, false, false}, {2, 1, false, true, false},
                        {3, 1, true, true, true},    {6, 1, false, true, false}, {7, 1, true, true, true},
                        {5, 3, true, false, false}};
  for (const Case &c : cases) {
    uint32_t rc = 0;
    const Bytes hello = Hello(prov.get(), c.flags, &rc);
    ASSERT_EQ(rc, 0u) << c.flags;
    // The server serves as the parser here: its accessors show what it read from the hello, and
    // the server hello it makes is left unanswered.
    authsrv::Exchange ex(Server());
    Bytes serverHello;
    std::string err;
    ASSERT_TRUE(ex.ServerHello(hello, Der(), &serverHello, &err)) << err;
    EXPECT_EQ(ex.ClientVersion(), c.version) << c.flags;
    EXPECT_EQ(ex.ClientRandom().size(), c.bRandom ? 20u : 0u) << c.flags;
    EXPECT_EQ(ex.ClientSessionId(), c.bSession ? Bytes(16, 0) : Bytes()) << c.flags;
    EXPECT_EQ(ex.ClientSuites(), (std::vector<uint32_t>{0x10, 0x402})) << c.flags;
    if (c.bTimeHead) {
      const Bytes &r = ex.ClientRandom();
      // The first four bytes are the time in seconds, lowest byte first, so 01 02 00 00 reads as
      // 513. The last byte is widened to unsigned before the shift, since 0x80 or more shifted by
      // 24 would not fit an int. The next line allows ten minutes either way.
      const long t = static_cast<long>(r[0] | (r[1] << 8) | (r[2] << 16) | (uint32_t{r[3]} << 24));
      EXPECT_LE(labs(t - static_cast<long>(time(nullptr))), 600L) << c.flags;
    }
  }
}

TEST_F(AuthSession, AuthenticationNeedsItsOwnHelloOnItsOwnThread) {
  Prov prov("SM2");
  ASSERT_NE(prov.get(), nullptr);
  const HPROV h = prov.get();
  authsrv::Exchange ex(Server());
  uint32_t rc = 0;
  Bytes serverHello;
  std::string err;

  // No hello on record: an earlier test may have left one for this
  // thread, which the first attempt removes whatever its outcome.
  const Bytes notHello(40, 0x30);
  Auth(h, notHello);
  // Forty bytes get past the length check that refuses 15 further down, so this code speaks of the
  // missing hello. The first call's result is ignored because it depends on what earlier tests
  // left.
  EXPECT_EQ(Auth(h, notHello).rc, TESSEL_ERR_AUTH_FAILED);
  ASSERT_TRUE(ex.ServerHello(Hello(h, 1, &rc), Der(), &serverHello, &err)) << err;
  EXPECT_EQ(Auth(h, serverHello).rc, 0u);
  // A second authentication after one hello.
  EXPECT_EQ(Auth(h, serverHello).rc, TESSEL_ERR_AUTH_FAILED);

  // A hello on another thread: this thread has none, that one keeps its own.
  Bytes otherHello;
  // The join comes before otherHello and rc are read, so the two threads do not touch them at the
  // same time.
  std::thread([&] { otherHello = Hello(h, 1, &rc); }).join();
  ASSERT_EQ(rc, 0u);
  ASSERT_TRUE(ex.ServerHello(otherHello, Der(), &serverHello, &err)) << err;
  EXPECT_EQ(Auth(h, serverHello).rc, TESSEL_ERR_AUTH_FAILED);

  // A version-4 server hello is refused and leaves the record.
  Bytes v4(64, 0);
  memcpy(v4.data(), "AUTHSERVERHELLO4", 16);
  // A fresh hello goes on record so that the refusal below concerns the message and not a missing
  // hello. The returned bytes are not needed, as no server answers them.
  Hello(h, 1, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(Auth(h, v4).rc, TESSEL_ERR_DATA_FORMAT);
  // Short and null server hellos.
  EXPECT_EQ(Auth(h, Bytes(15, 0x30)).rc, TESSEL_ERR_INPUT_LENGTH);
  uint32_t cb = 0;
  EXPECT_EQ(Crypt_ClientAuthEx(h, nullptr, 100, nullptr, &cb, nullptr, nullptr), TESSEL_ERR_INPUT_DATA);
}

TEST_F(AuthSession, HelloOnOneThreadAuthenticationOnAnother) {
  Prov prov("SM2");
  ASSERT_NE(prov.get(), nullptr);
  const HPROV h = prov.get();
  uint32_t helloRc = 0, authAfterRc = 1;
  Bytes hello, serverHello;
  std::string err;
  authsrv::Exchange ex(Server());
  // Step 1 says the hello is made and step 2 that this thread has tried. The atomic also orders
  // the plain variables: hello is written before step 1 and serverHello before step 2, each ahead
  // of the other thread's read.
  std::atomic<int> step{0};
  // Thread A makes the hello, waits while this thread tries, then answers.
  std::thread a([&] {
    hello = Hello(h, 3, &helloRc);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    authAfterRc = Auth(h, serverHello).rc;
  });
  while (step.load() != 1) std::this_thread::yield();
  ASSERT_EQ(helloRc, 0u);
  ASSERT_TRUE(ex.ServerHello(hello, Der(), &serverHello, &err)) << err;
  // The server hello is a good answer, but this thread made no hello. The failed attempt must also
  // leave thread A's record alone, which A's success afterwards proves.
  EXPECT_EQ(Auth(h, serverHello).rc, TESSEL_ERR_AUTH_FAILED);
  step = 2;
  a.join();
  EXPECT_EQ(authAfterRc, 0u);
}

TEST_F(AuthSession, TheSecondOfTwoHellosCounts) {
  Prov prov("SM2");
  ASSERT_NE(prov.get(), nullptr);
  const HPROV h = prov.get();
  for (bool answerFirst : {true, false}) {
    uint32_t rc = 0;
    const Bytes first = Hello(h, 1, &rc);
    const Bytes second = Hello(h, 1, &rc);
    ASSERT_EQ(rc, 0u);
    authsrv::Exchange ex(Server());
    Bytes serverHello;
    std::string err;
    ASSERT_TRUE(ex.ServerHello(answerFirst ? first : second, Der(), &serverHello, &err)) << err;
    // With flag 1 the echoed random is checked against the hello on record, which is the second
    // one. An answer to the first echoes the wrong random and is refused.
    EXPECT_EQ(Auth(h, serverHello).rc, answerFirst ? TESSEL_ERR_AUTH_FAILED : 0u) << answerFirst;
  }
}

TEST_F(AuthSession, SizeQueryOfTheHelloRecordsAndTheRealCallReplaces) {
  Prov prov("SM2");
  ASSERT_NE(prov.get(), nullptr);
  const HPROV h = prov.get();
  // The count is compared as a difference because other threads may have left hellos on record, as
  // an earlier test in this suite does.
  const int32_t before = ClientList_Size();
  uint32_t cb = 0;
  ASSERT_EQ(Crypt_ClientHello(h, 1, nullptr, &cb), 0u);
  EXPECT_GT(cb, 0u);
  EXPECT_EQ(ClientList_Size(), before + 1);
  Bytes hello(cb);
  ASSERT_EQ(Crypt_ClientHello(h, 1, hello.data(), &cb), 0u);
  EXPECT_EQ(ClientList_Size(), before + 1);
  // A short buffer fails with 8 and the length.
  uint8_t small[8];
  uint32_t cbSmall = sizeof small;
  EXPECT_EQ(Crypt_ClientHello(h, 1, small, &cbSmall), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cbSmall, cb);
  // Without an open token.
  EXPECT_EQ(Crypt_ClientHello(nullptr, 1, hello.data(), &cb), TESSEL_ERR_NOT_OPEN);
}

TEST_F(AuthSession, ThroughTheExportedClass) {
  CTessel t;
  std::string pin = kUserPin, container = "SM2", provider = "SoftToken";
  ASSERT_EQ(t.OpenUsbkey(&pin[0], &container[0], &provider[0]), 0);
  // Both encodings go through one object with flag 3, so the second round also shows that a
  // finished handshake leaves the object ready for another.
  for (const HelloOptions &options : {Der(), Binary()}) {
    unsigned cb = 0;
    ASSERT_EQ(t.ClientHello(nullptr, cb, 3), 0);
    Bytes hello(cb);
    ASSERT_EQ(t.ClientHello(hello.data(), cb, 3), 0);
    hello.resize(cb);
    authsrv::Exchange ex(Server());
    Bytes serverHello, key;
    std::string err;
    ASSERT_TRUE(ex.ServerHello(hello, options, &serverHello, &err)) << err;
    Bytes auth(16384);
    unsigned cbAuth = static_cast<unsigned>(auth.size());
    ASSERT_EQ(t.ClientAuth(serverHello.data(), static_cast<unsigned>(serverHello.size()), auth.data(), cbAuth), 0);
    auth.resize(cbAuth);
    // ClientAuth returns no session key, so there is nothing to compare with key, and the server's
    // verdict decides alone.
    EXPECT_TRUE(ex.CheckAuth(auth, &key, &err)) << err;
  }
}

// Sixteen threads, each with its own token handle, run complete handshakes
// of every kind at once. TESSEL_AUTH_HANDSHAKES scales the count per thread
// (the sanitizer build runs fewer).
TEST_F(AuthSession, SixteenThreadsOfCompleteHandshakes) {
  constexpr int kThreads = 16;
  int rounds = 200;
  if (const char *env = getenv("TESSEL_AUTH_HANDSHAKES")) rounds = atoi(env);
  struct Kind {
    uint32_t flags;
    HelloOptions options;
    bool bKeyExchange;
  };
  // Each kind must succeed, so a failure in the loop comes from threads disturbing each other or
  // from a handshake that is broken on its own.
  const Kind kinds[] = {{3, Der(), true}, {1, Der(), false}, {1, Binary(), false}, {6, Der(false), true},
                        {0, Der(false), false}, {2, Der(), true}};
  // The library's load sequence runs before any thread of the host; the
  // tests, linked without it, start the service layer here.
  ASSERT_EQ(Crypt_Initialize(0), 0u);
  std::atomic<int> passed{0};
  // Sized before the threads start, so the elements do not move and each thread can write to its
  // own without a lock.
  std::vector<std::string> notes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      Prov prov(i % 4 == 3 ? "RSA" : "SM2");
      if (prov.get() == nullptr) {
        notes[i] = "open failed";
        return;
      }
      for (int r = 0; r < rounds; r++) {
        // The thread number shifts the start, so threads mix kinds at the same moment: in round 0
        // thread 0 runs kind 0, thread 1 kind 1 and thread 15 kind 15 % 6 = 3.
        const Kind &k = kinds[(i + r) % (sizeof kinds / sizeof kinds[0])];
        const Outcome o = Handshake(Server(), prov.get(), k.flags, k.options);
        const bool ok = o.helloRc == 0 && o.authRc == 0 && o.serverOk && o.clientKey == o.serverKey &&
                        (o.clientKey != kZeroKey) == k.bKeyExchange;
        if (ok) {
          passed++;
        } else if (notes[i].size() < 400) {
          // The size is checked before appending, so a note stops growing soon after 400
          // characters even if each round fails.
          notes[i] += "round " + std::to_string(r) + ": hello " + std::to_string(o.helloRc) + " auth " +
                      std::to_string(o.authRc) + " " + o.serverErr + "; ";
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // Read after the joins, when no thread still writes. With the default rounds this is 16 * 200 =
  // 3200, and a thread that could not open its token adds nothing.
  EXPECT_EQ(passed.load(), kThreads * rounds);
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(notes[i], "") << "thread " << i;
}

}  // namespace
