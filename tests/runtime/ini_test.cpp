// The settings reader.
#include "runtime/ini.h"

#include <gtest/gtest.h>

#include <string>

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
  ASSERT_EQ(Load("hex=0x20000\ndec=131072\nbad=0xzz\nnone=abc\nneg= -12x\nupper=0X1f\n"), 0);
  EXPECT_EQ(Ini_GetInt("", "hex", 7), 0x20000);
  EXPECT_EQ(Ini_GetInt("", "dec", 7), 131072);
  EXPECT_EQ(Ini_GetInt("", "bad", 7), 7);   // 0x without a digit keeps the default
  EXPECT_EQ(Ini_GetInt("", "none", 7), 0);  // no digit at all reads as 0
  EXPECT_EQ(Ini_GetInt("", "neg", 7), -12);
  EXPECT_EQ(Ini_GetInt("", "upper", 7), 0x1F);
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

TEST_F(IniTest, MissingFileIsReportedToTheTrace) {
  char saved[300];
  Log_GetFile(saved, sizeof saved);
  uint32_t mask = Log_GetMask();
  std::string log = dir_.File("t.log");
  testutil::WriteAll(log, "");
  Log_SetFile(log.c_str());
  Log_SetMask(0);  // the failure line is written whatever the mask
  std::string base = dir_.File("nothere");
  EXPECT_EQ(Ini_Load("", base.c_str()), -1);
  Log_SetFile(saved);
  Log_SetMask(mask);
  EXPECT_NE(testutil::ReadAll(log).find("open " + base + ".ini failed!\r\n"), std::string::npos);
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
  ASSERT_EQ(Load("r=0\n[sec]\nk=v\n"), 0);
  EXPECT_EQ(testutil::ReadAll("/debugcheck.ini"), "r=0\r\n\r\n[sec]\r\nk=v\r\n");
}

}  // namespace
