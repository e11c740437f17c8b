// The connection pool and its socket functions, on loopback only.
#include "network/resource_pool.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/net_socket.h"
#include "runtime/trace.h"
#include "tests/test_util.h"

// Names of the reserved .test domain with address lists in a fixed order,
// answered by the getaddrinfo of this program, which stands in front of the
// C library's for every caller in the process; other names go on to the
// C library. The lists are what a resolver returns for a dual-stack name
// when the system prefers IPv6.
namespace {

// One host name and the answer the getaddrinfo below gives for it.
struct FakeName {
  const char *name;
  std::vector<const char *> addresses;  // in the order getaddrinfo lists them
};

// All but the last name list addresses from the ranges reserved for documentation, so they serve
// for lookups only. The last lists loopback addresses and can really be connected to.
const FakeName kFakeNames[] = {
    {"dual-stack.test", {"2001:db8::5", "192.0.2.5"}},
    {"v6-first-two-v4.test", {"2001:db8::7", "2001:db8::8", "192.0.2.7", "192.0.2.8"}},
    {"v4-first.test", {"192.0.2.9", "2001:db8::9"}},
    {"v6-only.test", {"2001:db8::6"}},
    {"ds-lo.test", {"::1", "127.0.0.1"}},  // short enough for the pool's ip
};

// Guards gFakeLists, since a lookup or a release may come from any thread of the process.
std::mutex gFakeMutex;
// Being in this set is what tells freeaddrinfo that a list came from calloc here and not from the
// C library.
std::set<addrinfo *> gFakeLists;  // heads of the lists built here

// Builds one list entry with its address in a block of its own, so freeaddrinfo has to free two
// blocks for each entry. calloc leaves ai_next null, which ends the list, and the port zero.
addrinfo *FakeNode(const char *text, int socktype) {
  auto *a = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
  a->ai_socktype = socktype;
  a->ai_protocol = socktype == SOCK_STREAM ? IPPROTO_TCP : 0;
  // Only the text form of an IPv6 address contains a colon; getaddrinfo below tells the families
  // apart in the same way.
  if (strchr(text, ':') != nullptr) {
    auto *sa = static_cast<sockaddr_in6 *>(calloc(1, sizeof(sockaddr_in6)));
    sa->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sa->sin6_addr);
    a->ai_family = AF_INET6;
    a->ai_addrlen = sizeof *sa;
    a->ai_addr = reinterpret_cast<sockaddr *>(sa);
  } else {
    auto *sa = static_cast<sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sa->sin_addr);
    a->ai_family = AF_INET;
    a->ai_addrlen = sizeof *sa;
    a->ai_addr = reinterpret_cast<sockaddr *>(sa);
  }
  return a;
}

}  // namespace

// For a name in the table the service is not looked at and the port in the results stays zero, so
// a caller has to fill in the port itself.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
  for (const FakeName &f : kFakeNames) {
    // A null node is legal for getaddrinfo and must not reach strcmp; it matches no name and goes
    // on to the C library.
    if (node == nullptr || strcmp(node, f.name) != 0) continue;
    int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    int socktype = hints != nullptr ? hints->ai_socktype : 0;
    // tail points at the link to fill next, first head and then each entry's ai_next, so entries
    // are appended in table order. That order is what the tests depend on.
    addrinfo *head = nullptr, **tail = &head;
    for (const char *text : f.addresses) {
      bool v6 = strchr(text, ':') != nullptr;
      // Keeps to the family asked for. With AF_INET, "dual-stack.test" gives only its second
      // address, and "v6-only.test" gives an empty list.
      if (family != AF_UNSPEC && family != (v6 ? AF_INET6 : AF_INET)) continue;
      *tail = FakeNode(text, socktype);
      tail = &(*tail)->ai_next;
    }
    // When no address is left the answer is an error, and *res is not written.
    if (head == nullptr) return EAI_NONAME;
    std::lock_guard<std::mutex> lock(gFakeMutex);
    gFakeLists.insert(head);
    *res = head;
    return 0;
  }
  using Fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
  // RTLD_NEXT finds the definition that comes after this program's own; calling getaddrinfo by
  // name would come back here without end. The static is initialised once, also when several
  // threads arrive together.
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

// Stands in front of the C library's function, because a list built here must not be handed to an
// allocator that did not make it.
extern "C" void freeaddrinfo(addrinfo *list) noexcept {
  {
    std::lock_guard<std::mutex> lock(gFakeMutex);
    // erase returns 1 only for the head of a list built here, and it drops the entry at once, so
    // that a later C library list at the same address is not mistaken for it.
    if (gFakeLists.erase(list) != 0) {
      while (list != nullptr) {
        // The link is read before the entry holding it is freed.
        addrinfo *next = list->ai_next;
        free(list->ai_addr);
        free(list);
        list = next;
      }
      return;
    }
  }
  using Fn = void (*)(addrinfo *);
  // Reached only after the block above has released the mutex, so the C library's function runs
  // without the lock.
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "freeaddrinfo"));
  next(list);
}

namespace {

using testutil::ReadAll;
using testutil::TempDir;

// A loopback listener of the test (never accepting).
class Listener {
 public:
  // The port in sa is zero, so the system picks a free one and getsockname reads it back. A test
  // therefore needs no fixed port number. The kernel completes handshakes up to the backlog by
  // itself, so clients can connect although accept is never called.
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, backlog);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// A loopback port with nobody listening.
uint16_t ClosedPort() {
  // The listener is closed on return, after its port was read, so a connect to that port is
  // refused at once.
  Listener l(1);
  return l.port();
}

// Gives each test a directory of its own for the pool's settings and log. The pool changes the
// process's trace file and mask while it is constructed, so the fixture saves both and restores
// them.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_GetFile(savedPath_, sizeof savedPath_);
    savedMask_ = Log_GetMask();
    // The log has to exist beforehand, as the trace does not create its file.
    testutil::WriteAll(dir_.File("ResourcePool.log"), "");
  }
  void TearDown() override {
    // Some tests have destroyed the pool already, so ResourcePool_Destroy must accept a second
    // call on the same pool. It runs before the trace is restored, so what it traces does not go
    // to the saved file.
    ResourcePool_Destroy(&pool_);
    Log_SetFile(savedPath_);
    Log_SetMask(savedMask_);
  }
  // A null ini writes no settings file, which is how the test for a missing file gets its case.
  void Build(const std::string *ini) {
    if (ini != nullptr) testutil::WriteAll(dir_.File("ResourcePool.ini"), *ini);
    ResourcePool_Construct(&pool_, dir_.path().c_str());
  }
  std::string Log() { return ReadAll(dir_.File("ResourcePool.log")); }

  TempDir dir_;
  ResourcePool pool_{};
  char savedPath_[300];
  uint32_t savedMask_;
};

TEST_F(PoolTest, WithoutSettingsFile) {
  Build(nullptr);
  std::string log = Log();
  std::string base = dir_.File("ResourcePool");
  std::vector<std::string> lines = {
      "***** ResourcePool start *****\r\n",
      "Read ConfigInfo form: '" + base + ".ini'\r\n",
      "open " + base + ".ini failed!\r\n",
      "new 0 Resource<SOCKET>\r\nPoolMax: 0 ,PoolCapacity: 0 , PoolFree: 0 , PoolUsed: 0 , \r\n\r\n",
  };
  // Each search starts behind the previous match, so the lines must come in this order, while
  // other text may stand between them.
  size_t at = 0;
  for (const std::string &l : lines) {
    size_t p = log.find(l, at);
    ASSERT_NE(p, std::string::npos) << l << "\nin\n" << log;
    at = p + l.size();
  }
  EXPECT_EQ(pool_.settings.connect_timeout, 3000);  // the value before any file is read
  EXPECT_EQ(Log_GetMask(), LOG_ALWAYS);
}

// The ip has 16 characters, one more than the longest dotted IPv4 address. Although max=3 is
// valid, no record is made, and the port stays 0.
TEST_F(PoolTest, TooLongIpIgnoresEveryOtherKey) {
  std::string ini = "ip=1234567890123456\nport=80\nmax=3\nloglevel=5\n";
  Build(&ini);
  EXPECT_EQ(pool_.recordCount, 0);
  EXPECT_EQ(pool_.settings.port, 0);
  EXPECT_EQ(Log().find("port="), std::string::npos);
}

// The records are made even though no connection succeeds: all three count as used, and none
// counts towards the capacity.
TEST_F(PoolTest, RefusingServer) {
  std::string ini = "ip=127.0.0.1\nport=" + std::to_string(ClosedPort()) + "\nmax=3\nconnect_timeout=2000\n";
  Build(&ini);
  EXPECT_EQ(pool_.recordCount, 3);
  EXPECT_EQ(pool_.PoolCapacity, 0);
  EXPECT_EQ(pool_.PoolFree, 0);
  EXPECT_EQ(pool_.PoolUsed, 3);
  EXPECT_NE(Log().find("PoolMax: 3 ,PoolCapacity: 0 , PoolFree: 0 , PoolUsed: 3 , "), std::string::npos);
}

// The listener never accepts, but its backlog of 8 has room for both connections, so both records
// become free for use.
TEST_F(PoolTest, ReachableServerAndSettingsTrace) {
  Listener server(8);
  std::string logfile = dir_.File("other.log");
  std::string ini = "ip=127.0.0.1\nport=" + std::to_string(server.port()) +
                    "\nmax=2\nidle_timeout=1000\nlogfile=" + logfile + "\nloglevel=0x20000\n[qtxpool]\nmin=9\n";
  Build(&ini);
  ASSERT_EQ(pool_.recordCount, 2);
  EXPECT_EQ(pool_.records[0]->state, RESOURCE_FREE);
  EXPECT_EQ(pool_.records[1]->state, RESOURCE_FREE);
  EXPECT_EQ(pool_.PoolCapacity, 2);
  EXPECT_EQ(pool_.PoolFree, 2);
  EXPECT_EQ(pool_.PoolUsed, 0);
  // The file does not set this key. The value is 10000 once a file has been read, against 3000
  // when there is none.
  EXPECT_EQ(pool_.settings.connect_timeout, 10000);
  EXPECT_EQ(pool_.settings.CheckPeriod, 500);
  EXPECT_EQ(pool_.settings.min, 0);  // keys after a header are not looked up
  // The settings are found in ResourcePool.log although logfile names another file, so the pool
  // must write them before it switches the trace over.
  std::string log = Log();
  EXPECT_NE(log.find("ip=127.0.0.1\r\nport=" + std::to_string(server.port()) +
                     "\r\nconnect_timeout=10000\r\nsend_timeout=30000\r\nrecv_timeout=30000\r\nidle_timeout=1000\r\n"
                     "max=2\r\nmin=0\r\nKeepAlive=0\r\nCheckPeriod=500\r\nlogfile=" +
                     logfile + "\r\nlogLevel=0x20000\r\n\r\n"),
            std::string::npos)
      << log;
  char path[300];
  Log_GetFile(path, sizeof path);
  EXPECT_EQ(std::string(path), logfile);
  EXPECT_EQ(Log_GetMask(), 0x20000u);
  ResourcePool_Destroy(&pool_);
  EXPECT_EQ(pool_.records, nullptr);
}

// Restores the current directory at the end of a test.
class CurrentDir {
 public:
  // With a null buffer getcwd allocates the string itself, so the destructor has to free it.
  // Copying is deleted because two objects would free the same string.
  explicit CurrentDir(const std::string &dir) {
    saved_ = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~CurrentDir() {
    if (saved_ != nullptr && chdir(saved_) != 0) ADD_FAILURE() << "cannot return to " << saved_;
    free(saved_);
  }
  CurrentDir(const CurrentDir &) = delete;
  CurrentDir &operator=(const CurrentDir &) = delete;

 private:
  char *saved_;
};

// "/ResourcePool.log" adds 17 characters to the directory: 238 + 17 = 255 still fits, 239 + 17 =
// 256 does not. The value 1111 from the current directory is expected in no case, so it would show
// up a fallback to that directory.
TEST_F(PoolTest, FilesAreUsedOnlyWhenTheirPathsFit) {
  // ResourcePool.ini in the current directory and in the pool's directory
  // each set a connect_timeout of their own. The files are used when
  // ResourcePool.log fits the trace's path of 255 characters.
  TempDir cwd;
  testutil::WriteAll(cwd.File("ResourcePool.ini"), "ip=127.0.0.1\nconnect_timeout=1111\n");
  testutil::WriteAll(cwd.File("ResourcePool.log"), "");
  std::string trace = dir_.File("trace.log");
  struct Case {
    const char *name;
    size_t length;  // of the directory, without a trailing separator; 0: ""
    int32_t connectTimeout;
  };
  const Case cases[] = {
      {"empty directory", 0, 3000},
      {"238 characters: ResourcePool.log in 255", 238, 2222},
      {"239 characters: ResourcePool.log in 256", 239, 3000},
      {"300 characters", 300, 3000},
  };
  // Declared after cwd and so destroyed before it: the process leaves the directory before the
  // directory is removed.
  CurrentDir inCwd(cwd.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    std::string dir = c.length == 0 ? "" : testutil::MakeDirOfLength(base.path(), c.length);
    ASSERT_EQ(dir.size(), c.length);
    if (!dir.empty()) {
      testutil::WriteAll(dir + "/ResourcePool.ini", "ip=127.0.0.1\nconnect_timeout=2222\n");
      testutil::WriteAll(dir + "/ResourcePool.log", "");
    }
    testutil::WriteAll(trace, "");
    // Set again for each case, because a case whose files are used moves the trace into its own
    // directory.
    Log_SetFile(trace.c_str());
    ResourcePool_Construct(&pool_, dir.c_str());
    // Destroying the pool leaves its settings in place, so connect_timeout can still be compared
    // afterwards.
    ResourcePool_Destroy(&pool_);
    EXPECT_EQ(pool_.settings.connect_timeout, c.connectTimeout);
    EXPECT_EQ(ReadAll(cwd.File("ResourcePool.log")), "");
    char now[300];
    Log_GetFile(now, sizeof now);
    if (c.connectTimeout == 2222) {
      EXPECT_EQ(std::string(now), dir + "/ResourcePool.log");
      EXPECT_NE(ReadAll(dir + "/ResourcePool.log").find("Read ConfigInfo form: '" + dir + "/ResourcePool.ini'"),
                std::string::npos);
    } else {
      EXPECT_EQ(std::string(now), trace);  // the trace stays where it was
      EXPECT_NE(ReadAll(trace).find("***** ResourcePool start *****\r\nRead ConfigInfo form: none, the program's "
                                    "directory is unknown or too long\r\n"),
                std::string::npos)
          << ReadAll(trace);
    }
  }
}

// The first IPv4 address in the list must win, whatever stands before it: "v6-first-two-v4.test"
// gives its third entry. A name without any IPv4 address counts as not found.
TEST(NetSocket, ResolveHost) {
  struct Case {
    const char *host;
    const char *expected;  // dotted IPv4, or null for 0xFFFFFFFF
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"no-such-host.invalid", nullptr},
      {"dual-stack.test", "192.0.2.5"},
      {"v6-first-two-v4.test", "192.0.2.7"},
      {"v4-first.test", "192.0.2.9"},
      {"v6-only.test", nullptr},
  };
  for (const Case &c : cases) {
    in_addr want{};
    // The value for failure stays when expected is null. All its bits are set, so it reads the
    // same in either byte order; the other results are in network order, as inet_pton writes them.
    want.s_addr = 0xFFFFFFFFu;
    if (c.expected != nullptr) {
      ASSERT_EQ(inet_pton(AF_INET, c.expected, &want), 1);
    }
    EXPECT_EQ(Net_ResolveHost(c.host), want.s_addr) << c.host;
  }
}

// A pool that took only the first address would try ::1, where nothing listens, and the record
// would not become free.
TEST_F(PoolTest, DualStackNameConnects) {
  // The listener is on 127.0.0.1; the name lists ::1 first.
  Listener server(8);
  std::string ini = "ip=ds-lo.test\nport=" + std::to_string(server.port()) + "\nmax=1\n";
  Build(&ini);
  ASSERT_EQ(pool_.recordCount, 1);
  EXPECT_EQ(pool_.records[0]->state, RESOURCE_FREE);
}

TEST(NetSocket, RefusedConnectReportsTheWinsockNumber) {
  uint32_t addr = htonl(INADDR_LOOPBACK);
  // Both a zero and a nonzero timeout have to give the same number, 10061, Winsock's code for a
  // refused connection, in place of the system's own errno.
  for (uint32_t timeout : {0u, 1000u}) {
    PlatSocket s = Plat_SockCreateTcp();
    ASSERT_NE(s, PLAT_INVALID_SOCKET);
    EXPECT_EQ(Net_ConnectTimeout(s, addr, ClosedPort(), timeout), 10061) << timeout;
    Net_CloseSocket(s);
  }
}

TEST(NetSocket, ConnectTimesOutOnAListenerThatNeverAccepts) {
  // With its accept queue full, the listener drops further handshakes, so
  // the connect neither succeeds nor fails until the wait runs out.
  Listener server(0);
  uint32_t addr = htonl(INADDR_LOOPBACK);
  std::vector<PlatSocket> filling;
  int rc = 0;
  // How many connects a backlog of 0 lets through depends on the system, so the loop goes on until
  // one fails, with eight tries at most.
  for (int i = 0; i < 8 && rc == 0; ++i) {
    PlatSocket s = Plat_SockCreateTcp();
    auto start = std::chrono::steady_clock::now();
    rc = Net_ConnectTimeout(s, addr, server.port(), 300);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Every socket is kept, the one that timed out included, so all are closed in one place after
    // the loop.
    filling.push_back(s);
    if (rc != 0) {
      // 10060 is Winsock's code for a timeout. The limits leave some slack around the 300 ms asked
      // for: slightly early is accepted, and so is a slow machine.
      EXPECT_EQ(rc, 10060);
      EXPECT_GE(ms.count(), 250);
      EXPECT_LT(ms.count(), 3000);
    }
  }
  for (PlatSocket s : filling) Net_CloseSocket(s);
  // If all eight connects succeeded, rc is still 0 and the checks inside the loop never ran; this
  // line makes that a failure.
  EXPECT_EQ(rc, 10060) << "the listener kept accepting handshakes";
}

}  // namespace
