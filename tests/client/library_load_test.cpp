// Loading libtessel.so into a host program: the settings file beside the
// library, the trace it switches on, the pool's log beside the program, and
// the certificate-information component beside the library.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/platform_fs.h"
#include "tests/test_util.h"

namespace {

using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// A host directory holding a copy of the library and of a probe program
// that is linked with it.
class HostDir {
 public:
  HostDir() {
    Copy(TESSEL_SHARED_LIB, dir_.File("libtessel.so.0"));
    Copy(TESSEL_PROBE, dir_.File("load_probe"));
    std::system(("chmod +x '" + dir_.File("load_probe") + "'").c_str());
  }
  // Runs the probe with the library copy; returns its standard output.
  std::string Run(const std::string &what) {
    std::string cmd = "LD_LIBRARY_PATH='" + dir_.path() + "' '" + dir_.File("load_probe") + "' " + what;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    std::array<char, 256> buf;
    while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    pclose(p);
    return out;
  }
  void Copy(const std::string &from, const std::string &to) { WriteAll(to, ReadAll(from)); }
  std::string File(const std::string &n) const { return dir_.File(n); }

 private:
  TempDir dir_;
};

void ExpectInOrder(const std::string &text, std::initializer_list<std::string> parts) {
  size_t at = 0;
  for (const std::string &p : parts) {
    size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing: " << p << "\nin:\n" << text;
    at = found + p.size();
  }
}

TEST(LibraryLoad, SettingsBesideTheLibrarySwitchTheTraceOn) {
  HostDir host;
  WriteAll(host.File("crypt_api.ini"), "logfile=" + host.File("trace.log") + "\nloglevel=0x20000\n");
  WriteAll(host.File("trace.log"), "");
  WriteAll(host.File("ResourcePool.log"), "");
  EXPECT_EQ(host.Run("open"), "open=34\nclose=0\n");

  std::string trace = ReadAll(host.File("trace.log"));
  ExpectInOrder(trace, {": ***** crypt_api start.*****\r\n", ": config file: " + host.File("crypt_api") + ".ini\r\n",
                        ": logfile: " + host.File("trace.log") + "\r\n", ": loglevel: 131072\r\n",
                        ": Init_Crypt_Api(),ret:0x0 ...end \r\n", ": Crypt_OpenDevice(),begin...\r\n",
                        "  Provider:p1 Container:c1 dwProvType=0x802\r\n", ": Crypt_OpenDevice(),ret:0x22 ...end \r\n",
                        ": Crypt_CloseDevice(),begin...\r\n"});
  // Mask 0x20000 leaves out the end line of mask 2.
  EXPECT_EQ(trace.find("crypt_api end"), std::string::npos);

  // The pool, built first, writes beside the host program, and the
  // library's own start line follows while the pool's settings are in force.
  std::string pool = ReadAll(host.File("ResourcePool.log"));
  ExpectInOrder(pool, {"***** ResourcePool start *****\r\n", "PoolMax: 0 ,PoolCapacity: 0 , PoolFree: 0 , PoolUsed: 0 , \r\n",
                       "***** crypt_api start.*****\r\n\r\n"});
}

TEST(LibraryLoad, UnloadWritesTheEndLine) {
  HostDir host;
  WriteAll(host.File("crypt_api.ini"), "logfile=" + host.File("trace.log") + "\nloglevel=0x2\n");
  WriteAll(host.File("trace.log"), "");
  host.Run("open");
  std::string trace = ReadAll(host.File("trace.log"));
  ExpectInOrder(trace, {"***** crypt_api start.*****\r\n", "***** crypt_api end.*****\r\n\r\n"});
  EXPECT_EQ(trace.find("Crypt_OpenDevice"), std::string::npos);
}

TEST(LibraryLoad, NoTraceFileMeansNoTrace) {
  HostDir host;
  WriteAll(host.File("crypt_api.ini"), "logfile=" + host.File("trace.log") + "\nloglevel=-1\n");
  host.Run("open");
  FILE *f = fopen(host.File("trace.log").c_str(), "rb");
  EXPECT_EQ(f, nullptr);
  if (f != nullptr) fclose(f);
}

TEST(LibraryLoad, NoSettingsFromTheCurrentDirectoryWhenAPathIsTooLong) {
  // The current directory holds settings files that would switch the full
  // trace on into a file of their own; whoever can write there must not
  // get them read when the library or the program lies in a directory
  // whose path does not fit.
  struct Case {
    const char *name;
    bool libraryLong;  // else the program's directory is the long one
  };
  const Case cases[] = {{"library in a path of 300 characters", true}, {"program in a path of 300 characters", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string shortDir = root.File("short"), cwd = root.File("cwd");
    ASSERT_TRUE(Plat_FsMakeDirs(shortDir) && Plat_FsMakeDirs(cwd));
    const std::string longDir = testutil::MakeDirOfLength(root.path(), 300);
    ASSERT_EQ(longDir.size(), 300u);
    const std::string libDir = c.libraryLong ? longDir : shortDir;
    const std::string progDir = c.libraryLong ? shortDir : longDir;
    WriteAll(libDir + "/libtessel.so.0", ReadAll(TESSEL_SHARED_LIB));
    WriteAll(progDir + "/load_probe", ReadAll(TESSEL_PROBE));
    ASSERT_EQ(std::system(("chmod +x '" + progDir + "/load_probe'").c_str()), 0);
    const std::string planted = cwd + "/planted.log";
    for (const char *name : {"crypt_api.ini", "ResourcePool.ini"})
      WriteAll(cwd + "/" + name, "ip=127.0.0.1\nlogfile=" + planted + "\nloglevel=-1\n");
    for (const char *name : {"planted.log", "ResourcePool.log", "crypt_api.log"}) WriteAll(cwd + "/" + name, "");
    // The component with the short path still uses its files.
    WriteAll(shortDir + "/ResourcePool.log", "");
    WriteAll(shortDir + "/crypt_api.ini", "logfile=" + shortDir + "/trace.log\nloglevel=0x2\n");
    WriteAll(shortDir + "/trace.log", "");

    std::string cmd = "cd '" + cwd + "' && LD_LIBRARY_PATH='" + libDir + "' '" + progDir + "/load_probe' open";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 256> buf;
    while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    pclose(p);
    EXPECT_EQ(out, "open=34\nclose=0\n");

    EXPECT_EQ(ReadAll(planted), "");
    EXPECT_EQ(ReadAll(cwd + "/ResourcePool.log"), "");
    if (c.libraryLong) {
      // The pool beside the program traces the library's start, which reads nothing.
      ExpectInOrder(ReadAll(shortDir + "/ResourcePool.log"),
                    {"Read ConfigInfo form: '" + shortDir + "/ResourcePool.ini'\r\n",
                     ": config file: none, the library's path is unknown or longer than 260 characters\r\n",
                     ": logfile: \r\n", ": loglevel: -1\r\n"});
    } else {
      // The pool leaves the trace at its default, crypt_api.log in the
      // current directory; the library then reads its own settings.
      ExpectInOrder(ReadAll(cwd + "/crypt_api.log"),
                    {"***** ResourcePool start *****\r\n",
                     "Read ConfigInfo form: none, the program's directory is unknown or too long\r\n"});
      ExpectInOrder(ReadAll(shortDir + "/trace.log"), {": config file: " + shortDir + "/crypt_api.ini\r\n"});
    }
  }
}

TEST(LibraryLoad, CertificateInformationComponent) {
  HostDir host;
  EXPECT_EQ(host.Run("certinfo"), "rc=17 cbInfo=128 info=\n");  // 0x11: component missing
  host.Copy(TESSEL_DECODECERT_FIXTURE, host.File("libdecodecert.so"));
  EXPECT_EQ(host.Run("certinfo"), "rc=1007 cbInfo=32 info=cb=3 first=30 type=7 reserved=0\n");
}

}  // namespace
