// The store under other processes: killed in the middle of a stream of
// changes, the device still opens with a consistent state; two processes
// writing at once both succeed and lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "softskf/store.h"
#include "tests/softskf/skf_lib.h"

using namespace skftest;

namespace {

// The fixture builds a fresh device with one application and a counter file, then lets other
// processes or threads change it and reopens it to see what was kept. Child processes run the
// separate writer program, which finds the same store through the inherited SOFTSKF_STORE
// variable. The test process keeps its own copy of the library loaded and connects anew for each
// inspection, so results are read back over a new connection.
constexpr char kUserPin[] = "user-5678";
const std::string kWriter = std::string(TESSEL_BUILD_DIR) + "/tests/bin/softskf_writer";

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before any writer is spawned, because execv hands the current environment on to
    // the child.
    setenv("SOFTSKF_STORE", store_.path.c_str(), 1);
    ASSERT_EQ(softskf::Store_CreateDevice(store_.path, "dev1", "", softskf::Store_FactoryDevAuthKey()), SAR_OK);
    ASSERT_TRUE(lib_.Load(LibraryPath()));
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(lib_.SKF_ConnectDev(const_cast<char *>("dev1"), &dev), SAR_OK);
    // Only the first 8 bytes are random; the rest stay zero and fill the challenge up to one
    // cipher block. As exactly 16 bytes go in, EncryptUpdate delivers the whole answer and no
    // final call is needed.
    BYTE challenge[16] = {}, answer[16];
    ASSERT_EQ(lib_.SKF_GenRandom(dev, challenge, 8), SAR_OK);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, reinterpret_cast<const uint8_t *>("1234567812345678"), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, answer, &len, challenge, 16);
    EVP_CIPHER_CTX_free(c);
    ASSERT_EQ(lib_.SKF_DevAuth(dev, answer, 16), SAR_OK);
    ASSERT_EQ(lib_.SKF_CreateApplication(dev, const_cast<char *>("app"), const_cast<char *>("admin-1234"), 5,
                                         const_cast<char *>(kUserPin), 5, 0x11, &app),
              SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(lib_.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &retry), SAR_OK);
    // The counter record holds the value in its first 8 bytes, low byte first, and the complement
    // of those bytes in the last 8. Zero is therefore eight 00 bytes followed by eight FF bytes.
    // CheckConsistent needs a valid record even if a writer dies before its first update.
    BYTE zero[16] = {};
    for (int k = 8; k < 16; ++k) zero[k] = 0xFF;
    ASSERT_EQ(lib_.SKF_CreateFile(app, const_cast<char *>("counter"), 16, 0xFF, 0x11), SAR_OK);
    ASSERT_EQ(lib_.SKF_WriteFile(app, const_cast<char *>("counter"), 0, zero, 16), SAR_OK);
    lib_.SKF_DisConnectDev(dev);
  }
  void TearDown() override {
    lib_.Unload();
    unsetenv("SOFTSKF_STORE");
  }

  // Starts the writer with the given arguments; *out reads its standard
  // output when not null.
  pid_t Spawn(std::vector<std::string> args, int *out) {
    int fds[2];
    if (out != nullptr && pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      if (out != nullptr) {
        // After dup2 the child's standard output is the pipe's write end, so both original
        // descriptors can go.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
      }
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(kWriter.c_str()));
      // The argument array only points into lib and args, so both strings must stay alive until
      // execv.
      std::string lib = LibraryPath();
      argv.push_back(&lib[0]);
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(kWriter.c_str(), argv.data());
      // Reached only when execv fails. _exit keeps the forked copy from running the test program's
      // exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    if (out != nullptr) {
      // If the parent kept the write end open, its read would block forever when a writer died
      // without output, instead of returning 0.
      close(fds[1]);
      *out = fds[0];
    }
    return pid;
  }

  // Opens the device afresh and checks that it is whole: the PIN unlocks the
  // token key, the counter record is intact and not older than before, and
  // every key pair signs with the private key matching its public key.
  void CheckConsistent(uint64_t *counter) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(lib_.SKF_ConnectDev(const_cast<char *>("dev1"), &dev), SAR_OK);
    ASSERT_EQ(lib_.SKF_OpenApplication(dev, const_cast<char *>("app"), &app), SAR_OK);
    ULONG max = 0, left = 0, retry = 0;
    BOOL def = FALSE;
    // Read before the PIN check below, since that check changes the count of tries.
    ASSERT_EQ(lib_.SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def), SAR_OK);
    // At most the writer's wrong try and the try of a check it was killed
    // in: a check takes its try before it judges the PIN.
    EXPECT_GE(left + 2, max);
    ASSERT_EQ(lib_.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &retry), SAR_OK);
    BYTE rec[16];
    ULONG n = 16;
    ASSERT_EQ(lib_.SKF_ReadFile(app, const_cast<char *>("counter"), 0, 16, rec, &n), SAR_OK);
    uint64_t value = 0;
    for (int k = 0; k < 8; ++k) {
      // The complement is computed as an int, so the cast back to BYTE is needed: ~0x05 is -6,
      // which becomes 0xFA. A record torn between its halves fails here.
      ASSERT_EQ(static_cast<BYTE>(~rec[k]), rec[8 + k]);
      // Bytes 2C 01 followed by six zeros give 44 + 256 = 300. The cast comes before the shift
      // because shifts reach 56 bits.
      value |= static_cast<uint64_t>(rec[k]) << (8 * k);
    }
    // Equality is allowed, as a writer may be killed before it advances the counter.
    EXPECT_GE(value, *counter);
    *counter = value;
    char list[2048];
    ULONG size = sizeof list;
    ASSERT_EQ(lib_.SKF_EnumContainer(app, list, &size), SAR_OK);
    // The names lie one after another, each ended by a zero byte, and an empty name ends the list.
    for (const char *p = list; *p != '\0'; p += strlen(p) + 1) {
      SCOPED_TRACE(p);
      HCONTAINER c = nullptr;
      ULONG type = 0;
      ASSERT_EQ(lib_.SKF_OpenContainer(app, const_cast<char *>(p), &c), SAR_OK);
      ASSERT_EQ(lib_.SKF_GetContainerType(c, &type), SAR_OK);
      // A container without a key pair has nothing to sign and counts as a consistent state.
      if (type == CONTAINER_EMPTY) continue;
      ASSERT_EQ(type, CONTAINER_SM2);
      ECCPUBLICKEYBLOB pub;
      ULONG len = sizeof pub;
      ASSERT_EQ(lib_.SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE *>(&pub), &len), SAR_OK);
      // A new random 32-byte value is signed for each container and verified with the exported
      // public key, so halves from different key pairs would be noticed.
      Bytes e = Random(32);
      ECCSIGNATUREBLOB sig;
      ASSERT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
      EXPECT_EQ(lib_.SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
    }
    lib_.SKF_DisConnectDev(dev);
  }

  TempDir store_;
  SkfLib lib_;
};

TEST_F(ProcessTest, KilledWritersLeaveAConsistentDevice) {
  // The fixed seed repeats the same sequence of delays in each run, though where a kill lands
  // still depends on scheduling.
  std::mt19937 rng(12345);
  uint64_t counter = 0, last = 0;
  int progressed = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int out = -1;
    pid_t pid = Spawn({"stream"}, &out);
    ASSERT_GT(pid, 0);
    char ready = 0;
    // Waits for the writer's first byte, so the delay of 1 to 40 ms counts from there and not from
    // the process start.
    ASSERT_EQ(read(out, &ready, 1), 1) << "the writer did not start";
    close(out);
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(1000, 40000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A writer that had already exited would still be reported as exited here, because the kill
    // cannot change its status.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    CheckConsistent(&counter);
    // A failed ASSERT inside CheckConsistent returns only from that method, so the test has to
    // stop itself.
    if (HasFatalFailure()) return;
    if (counter > last) ++progressed;
    last = counter;
  }
  // The kills fell into running streams of changes.
  EXPECT_GT(progressed, 30);
  EXPECT_GT(counter, 40u);
}

TEST_F(ProcessTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kCount = 25;
  // Both writers are started before either is waited for, so that their changes can overlap. The
  // prefixes keep their file names apart.
  pid_t a = Spawn({"files", "a", std::to_string(kCount)}, nullptr);
  pid_t b = Spawn({"files", "b", std::to_string(kCount)}, nullptr);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ASSERT_EQ(lib_.SKF_ConnectDev(const_cast<char *>("dev1"), &dev), SAR_OK);
  ASSERT_EQ(lib_.SKF_OpenApplication(dev, const_cast<char *>("app"), &app), SAR_OK);
  ULONG size = 0;
  // The first call, with a null buffer, only asks for the size; the second fills the list.
  ASSERT_EQ(lib_.SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  int files = 0;
  std::vector<char> list(size);
  ASSERT_EQ(lib_.SKF_EnumFiles(app, list.data(), &size), SAR_OK);
  for (const char *p = list.data(); *p != '\0'; p += strlen(p) + 1) ++files;
  // The extra one is the counter file from SetUp, which makes 2 * 25 + 1 = 51.
  EXPECT_EQ(files, 2 * kCount + 1);
  for (const char *prefix : {"a", "b"}) {
    for (int i = 0; i < kCount; ++i) {
      std::string name = prefix + std::to_string(i), expected = name;
      // Each file is expected to hold its own name padded with dots to 16 bytes: "a7" is followed
      // by 14 dots.
      expected.resize(16, '.');
      char buf[16];
      ULONG n = 16;
      ASSERT_EQ(lib_.SKF_ReadFile(app, &name[0], 0, 16, reinterpret_cast<BYTE *>(buf), &n), SAR_OK) << name;
      EXPECT_EQ(std::string(buf, n), expected);
    }
  }
  lib_.SKF_DisConnectDev(dev);
}

TEST_F(ProcessTest, ThreadsOfOneProcessShareTheLibrary) {
  constexpr int kCount = 15;
  // Each thread connects and verifies the PIN on its own handles. The first failing call stops
  // further work and its code stays in *result, which the main thread reads after the join.
  auto work = [&](const std::string &prefix, ULONG *result) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    *result = lib_.SKF_ConnectDev(const_cast<char *>("dev1"), &dev);
    if (*result == SAR_OK) *result = lib_.SKF_OpenApplication(dev, const_cast<char *>("app"), &app);
    if (*result == SAR_OK) *result = lib_.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &retry);
    for (int i = 0; i < kCount && *result == SAR_OK; ++i) {
      std::string name = prefix + std::to_string(i);
      *result = lib_.SKF_CreateFile(app, &name[0], 4, 0xFF, 0x11);
    }
    // Many short-lived handles, so that the handle tables are busy.
    BYTE key[16] = {1}, data[16] = {2}, out[32];
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    // This asks for padding, so 16 bytes of input can grow to 32, the size of out.
    p.PaddingType = 1;
    for (int i = 0; i < 3000 && *result == SAR_OK; ++i) {
      HANDLE h = nullptr;
      ULONG n = sizeof out;
      *result = lib_.SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &h);
      if (*result == SAR_OK) *result = lib_.SKF_EncryptInit(h, p);
      if (*result == SAR_OK) *result = lib_.SKF_Encrypt(h, data, 16, out, &n);
      if (*result == SAR_OK) *result = lib_.SKF_CloseHandle(h);
    }
    if (dev != nullptr) lib_.SKF_DisConnectDev(dev);
  };
  // Starting from a value other than SAR_OK means a thread that stored nothing could not pass.
  ULONG ra = 1, rb = 1;
  std::thread a(work, "ta", &ra), b(work, "tb", &rb);
  a.join();
  b.join();
  EXPECT_EQ(ra, SAR_OK);
  EXPECT_EQ(rb, SAR_OK);
  // A new connection must find all 15 files of each thread, so a file lost between the two would
  // show up here.
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ASSERT_EQ(lib_.SKF_ConnectDev(const_cast<char *>("dev1"), &dev), SAR_OK);
  ASSERT_EQ(lib_.SKF_OpenApplication(dev, const_cast<char *>("app"), &app), SAR_OK);
  FILEATTRIBUTE info;
  for (const char *prefix : {"ta", "tb"}) {
    for (int i = 0; i < kCount; ++i) {
      std::string name = prefix + std::to_string(i);
      EXPECT_EQ(lib_.SKF_GetFileInfo(app, &name[0], &info), SAR_OK) << name;
    }
  }
  lib_.SKF_DisConnectDev(dev);
}

}  // namespace
