// Loading libtessel.so into a host program: the settings file beside the
// library, the trace it switches on, the pool's log beside the program, and
// the certificate-information component beside the library.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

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

TEST(LibraryLoad, CertificateInformationComponent) {
  HostDir host;
  EXPECT_EQ(host.Run("certinfo"), "rc=17 cbInfo=128 info=\n");  // 0x11: component missing
  host.Copy(TESSEL_DECODECERT_FIXTURE, host.File("libdecodecert.so"));
  EXPECT_EQ(host.Run("certinfo"), "rc=1007 cbInfo=32 info=cb=3 first=30 type=7 reserved=0\n");
}

}  // namespace
