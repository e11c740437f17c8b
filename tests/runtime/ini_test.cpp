// The settings reader.
#include "runtime/ini.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform_fs.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tests/test_util.h"

namespace {

using testutil::TempDir;

class IniTest : public ::testing::Test {
 protected:
  // Loads text as an .ini file; returns Ini_Load's result.
  int Load(const std::string &text) {
    std::string base = dir_.File("settings");
    testutil::WriteAll(base + ".ini", text);
    return Ini_Load("tag", base.c_str());
  }
  std::string Get(const char *section, const char *key) {
    char buf[600];
    Ini_GetStringBuf(section, key, "<default>", buf, sizeof buf);
    return buf;
  }
  TempDir dir_;
};

TEST_F(IniTest, IntegerValues) {
  struct Case {
    const char *value;  // written as key=value
    int32_t expected;   // Ini_GetInt with default 7
  };
  const Case cases[] = {
      {"0x20000", 0x20000},
      {"131072", 131072},
      {"0xzz", 7},  // 0x without a digit keeps the default
      {"abc", 0},   // no digit at all reads as 0
      {" -12x", -12},
      {"0X1f", 0x1F},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      // Decimal values outside 32 bits saturate as strtol does with a
      // 32-bit long.
      {"2147483648", 2147483647},
      {"4294967296", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999999", INT32_MIN},
  };
  std::string text;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    text += "k" + std::to_string(i) + "=" + cases[i].value + "\n";
  ASSERT_EQ(Load(text), 0);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(Ini_GetInt("", ("k" + std::to_string(i)).c_str(), 7), cases[i].expected) << cases[i].value;
  EXPECT_EQ(Ini_GetInt("", "missing", 7), 7);
}

TEST_F(IniTest, LineRules) {
  ASSERT_EQ(Load("  key  =  value with spaces  \r\n"
                 "empty=\n"
                 "blank=    \n"
                 "tab=\tx\n"
                 ";comment=1\n"
                 "  ;indented=2\n"
                 "  ;no equals\n"
                 "a25characterslongkeyname=v\n"
                 "name=[x]\n"
                 "after=1\n"
                 "[ open\n"
                 "inopen=2\n"),
            0);
  EXPECT_EQ(Get("", "key"), "value with spaces");
  EXPECT_EQ(Get("", "empty"), "<default>");
  EXPECT_EQ(Get("", "blank"), "<default>");
  EXPECT_EQ(Get("", "tab"), "\tx");
  EXPECT_EQ(Get("", ";comment"), "<default>");
  EXPECT_EQ(Get("", ";indented"), "2");  // spaces before ';' make it an entry
  EXPECT_EQ(Get("", "a25characterslongke"), "v");
  EXPECT_EQ(Get("", "a25characterslongkeyname"), "<default>");
  // "name=[x]" opens section x, so "after" is not in the root section.
  EXPECT_EQ(Get("", "after"), "<default>");
  EXPECT_EQ(Get("x", "after"), "1");
  EXPECT_EQ(Get("X", "AFTER"), "1");
  // An opening bracket without a closing one opens a section with an empty
  // name; the first section of that name (the root) is the one searched.
  EXPECT_EQ(Get("", "inopen"), "<default>");
}

TEST_F(IniTest, SectionsAndFirstMatch) {
  ASSERT_EQ(Load("k=root\n[s]\nk=first\nk=second\n[S]\nk=third\n"), 0);
  EXPECT_EQ(Get(nullptr, "k"), "root");
  EXPECT_EQ(Get("s", "k"), "first");
  EXPECT_EQ(Get("nosuch", "k"), "<default>");
  char *copy = Ini_GetString("s", "K", "d");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "first");
  Mem_Free(&copy);
  copy = Ini_GetString("s", "missing", "d");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "d");
  Mem_Free(&copy);
}

TEST_F(IniTest, GetStringBufCutsAndReportsFullLength) {
  ASSERT_EQ(Load("long=0123456789\n"), 0);
  char buf[5];
  EXPECT_EQ(Ini_GetStringBuf("", "long", "", buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(Ini_GetStringBuf("", "missing", nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(IniTest, FileNames) {
  std::string upper = dir_.File("UP.INI");
  testutil::WriteAll(upper, "a=1\n");
  EXPECT_EQ(Ini_Load("", upper.c_str()), 0);  // opened as given
  EXPECT_EQ(Ini_GetInt("", "a", 0), 1);
  EXPECT_EQ(Ini_Load("", dir_.File("UP").c_str()), -1);  // "UP.ini" does not exist
  EXPECT_EQ(Ini_GetInt("", "a", 0), 0);                  // and the tree is empty now
  ASSERT_NE(Ini_Root(), nullptr);
  EXPECT_STREQ(Ini_Root()->szName, "");
  EXPECT_EQ(Ini_Load("", ""), -1);
  EXPECT_EQ(Ini_Load("", nullptr), -1);
}

TEST_F(IniTest, UnreadablePathIsReportedToTheTrace) {
  char saved[300];
  Log_GetFile(saved, sizeof saved);
  uint32_t mask = Log_GetMask();
  std::string log = dir_.File("t.log");
  testutil::WriteAll(log, "");
  Log_SetFile(log.c_str());
  Log_SetMask(0);  // the failure line is written whatever the mask
  ASSERT_TRUE(Plat_FsMakeDirs(dir_.File("adir.ini")));
  struct Case {
    const char *name;
    std::string path;    // given to Ini_Load
    std::string opened;  // the file name in the failure line
  };
  const Case cases[] = {
      {"missing file", dir_.File("nothere"), dir_.File("nothere.ini")},
      {"directory", dir_.File("adir.ini"), dir_.File("adir.ini")},
      {"directory, .ini appended", dir_.File("adir"), dir_.File("adir.ini")},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Load("before=1\n"), 0);
    EXPECT_EQ(Ini_Load("", c.path.c_str()), -1) << c.name;
    EXPECT_EQ(Ini_GetInt("", "before", 0), 0) << c.name << ": the tree is empty";
    EXPECT_NE(testutil::ReadAll(log).find("open " + c.opened + " failed!\r\n"), std::string::npos) << c.name;
    testutil::WriteAll(log, "");
  }
  Log_SetFile(saved);
  Log_SetMask(mask);
}

TEST_F(IniTest, SaveWritesRootFirstThenSections) {
  ASSERT_EQ(Load("[a]\nx=1\nroot=2\n"), 0);
  std::string out = dir_.File("out.ini");
  ASSERT_EQ(Ini_Save(out.c_str()), 0);
  EXPECT_EQ(testutil::ReadAll(out), "[a]\r\nx=1\r\nroot=2\r\n");
  ASSERT_EQ(Load("r=0\n[a]\nx=1\n[b]\ny=2\n"), 0);
  ASSERT_EQ(Ini_Save(out.c_str()), 0);
  EXPECT_EQ(testutil::ReadAll(out), "r=0\r\n\r\n[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n");
  EXPECT_EQ(Ini_Save(nullptr), -1);
  EXPECT_EQ(Ini_Save(dir_.File("no/such/dir.ini").c_str()), -1);
}

TEST_F(IniTest, SuccessfulLoadWritesTheDumpFile) {
  FILE *probe = fopen("/debugcheck.ini", "ab");
  if (probe == nullptr) GTEST_SKIP() << "no right to write /debugcheck.ini here";
  fclose(probe);
  // The file is the machine's: a test program running beside this one may
  // write it between the load and the read, so a few tries are allowed.
  std::string dump;
  for (int attempt = 0; attempt < 5 && dump != "r=0\r\n\r\n[sec]\r\nk=v\r\n"; ++attempt) {
    ASSERT_EQ(Load("r=0\n[sec]\nk=v\n"), 0);
    dump = testutil::ReadAll("/debugcheck.ini");
  }
  EXPECT_EQ(dump, "r=0\r\n\r\n[sec]\r\nk=v\r\n");
}

}  // namespace
