// The trace: mask filtering, the exists-test and the line formats.
#include "runtime/trace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using testutil::ReadAll;

// Replaces every time stamp "yyyy/mm/dd hh:mm:ss:mmm" by "<t>".
std::string MaskTimes(const std::string &s) {
  // A 'd' stands for any digit; other characters must match exactly.
  const std::string shape = "dddd/dd/dd dd:dd:dd:ddd";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The length is tested first, so the loop never reads past the end of s. A text shorter than
    // the 23 characters of a stamp is copied unchanged.
    bool match = i + shape.size() <= s.size();
    for (size_t k = 0; match && k < shape.size(); ++k)
      match = shape[k] == 'd' ? isdigit(static_cast<unsigned char>(s[i + k])) != 0 : s[i + k] == shape[k];
    if (match) {
      out += "<t>";
      i += shape.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}
using testutil::TempDir;

// The trace file and mask are shared settings outside the fixture, so each test saves them, points
// the trace at a file in its own directory and puts them back afterwards.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_GetFile(savedPath_, sizeof savedPath_);
    savedMask_ = Log_GetMask();
    path_ = dir_.File("trace.log");
    // The trace writes only to a file that already exists, so an empty one has to be made before
    // any line is printed.
    testutil::WriteAll(path_, "");
    Log_SetFile(path_.c_str());
    Log_SetMask(0xFF);
  }
  void TearDown() override {
    Log_SetFile(savedPath_);
    Log_SetMask(savedMask_);
  }
  std::string Text() { return ReadAll(path_); }

  TempDir dir_;
  std::string path_;
  char savedPath_[300];
  uint32_t savedMask_;
};

// LOG_CRYPT lies outside the mask 0xFF set by SetUp, so the first line is lost. LOG_ALWAYS passes
// even with mask 0. Each "\n" reaches the file as "\r\n".
TEST_F(TraceTest, MaskDecidesWhatIsWritten) {
  Log_Print(LOG_CRYPT, "dropped\n");
  Log_Print(LOG_NOTABLE, "two\n");
  Log_Print(LOG_ALWAYS, "always\n");
  Log_SetMask(0);
  Log_Print(LOG_ALWAYS, "still\n");
  Log_Print(LOG_NOTABLE, "not now\n");
  Log_SetMask(LOG_CRYPT);
  Log_Print(LOG_CRYPT, "crypt\n");
  EXPECT_EQ(Text(), "two\r\nalways\r\nstill\r\ncrypt\r\n");
}

TEST_F(TraceTest, NothingIsWrittenWithoutTheFile) {
  std::string missing = dir_.File("absent.log");
  Log_SetFile(missing.c_str());
  // With this mask and level, the absent file is the only thing that can hold the output back.
  Log_SetMask(LOG_ALWAYS);
  Log_Print(LOG_ALWAYS, "x");
  Log_Dump(LOG_ALWAYS, "d", "abc", 3);
  FILE *f = fopen(missing.c_str(), "rb");
  EXPECT_EQ(f, nullptr);
  if (f != nullptr) fclose(f);
}

// Outside a scope every call looks for the file afresh; inside one the
// first answer holds until the outermost scope ends, also on a file that
// appears or goes away meanwhile.
TEST_F(TraceTest, ScopeLooksForTheFileOnce) {
  std::string later = dir_.File("later.log");
  Log_SetFile(later.c_str());
  Log_Print(LOG_ALWAYS, "before\n");
  {
    LogScope outer;
    // This call makes the scope's lookup and finds nothing, so the lines after it are dropped
    // although the file is created next.
    Log_Print(LOG_ALWAYS, "first, no file\n");
    testutil::WriteAll(later, "");
    Log_Print(LOG_ALWAYS, "created in the scope\n");
    {
      // Ending the nested scope must not trigger a new lookup; the line printed after it is still
      // dropped.
      LogScope inner;
      Log_Print(LOG_ALWAYS, "nested\n");
    }
    Log_Print(LOG_ALWAYS, "after the nested scope\n");
  }
  EXPECT_EQ(ReadAll(later), "") << "the scope had found no file";
  Log_Print(LOG_ALWAYS, "outside\n");
  EXPECT_EQ(ReadAll(later), "outside\r\n");
  {
    LogScope again;
    Log_Print(LOG_ALWAYS, "in the scope\n");
    remove(later.c_str());
    // The scope still counts the file as present, but printing must not create it again.
    Log_Print(LOG_ALWAYS, "deleted in the scope\n");
  }
  FILE *f = fopen(later.c_str(), "rb");
  EXPECT_EQ(f, nullptr) << "a deleted trace file is never made again";
  if (f != nullptr) fclose(f);
  testutil::WriteAll(later, "");
  Log_Print(LOG_ALWAYS, "back\n");
  EXPECT_EQ(ReadAll(later), "back\r\n");
}

TEST_F(TraceTest, CallLines) {
  // As a mask, LOG_ALWAYS lets LOG_CRYPT lines through, which 0xFF does not.
  Log_SetMask(LOG_ALWAYS);
  // An entry line is preceded by an empty line and followed by the caller's text on a line of its
  // own. An exit line shows the code in hex (0x2A as 0x2a), and a plain line shows no code.
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_X", "  a=%d\n", 5);
  Log_Call(LOG_CRYPT, 0x2A, LOG_EXIT, "Crypt_X", "\n");
  Log_Call(LOG_CRYPT, 0, LOG_LINE, "Crypt_X", "plain\n");
  Log_PrintTime(LOG_CRYPT, "timed\n");
  EXPECT_EQ(MaskTimes(Text()),
            "\r\n<t>: Crypt_X(),begin...\r\n  a=5\r\n"
            "<t>: Crypt_X(),ret:0x2a ...end \r\n\r\n"
            "<t>: Crypt_X() plain\r\n"
            "<t>: timed\r\n");
}

TEST_F(TraceTest, DumpOfTwentyBytes) {
  unsigned char data[20];
  // The values run from 0x70 to 0x83, so the first row ends with 0x7F, which is shown as it is,
  // and the second starts at 0x80, shown as dots. The 0x1F put in front covers the control
  // characters, also a dot.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0x70 + i);  // 0x7F and 0x80 inside
  data[0] = 0x1F;
  Log_Dump(LOG_NOTABLE, "pbData", data, sizeof data);
  std::string text = Text();
  size_t header = text.find("\r\n");
  ASSERT_NE(header, std::string::npos);
  char expectedHeader[64];
  // The address changes from run to run, so the expected header is built with the same %p
  // formatting.
  snprintf(expectedHeader, sizeof expectedHeader, "  pbData= %p (len=20)", static_cast<void *>(data));
  EXPECT_EQ(text.substr(0, header), expectedHeader);
  std::string body = text.substr(header + 2);
  EXPECT_EQ(body,
            "  0000  1f 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f  .qrstuvwxyz{|}~\x7f\r\n"
            "  0010  80 81 82 83                                      ....\r\n"
            "\r\n");
}

// The limit gives 8192 / 16 = 512 rows, from offset 0000 to 1FF0, and 10000 - 8192 = 1808 bytes
// are reported as ignored.
TEST_F(TraceTest, DumpStopsAt8192Bytes) {
  std::vector<unsigned char> data(10000, 'A');
  Log_Dump(LOG_NOTABLE, "big", data.data(), static_cast<uint32_t>(data.size()));
  std::string text = Text();
  size_t lines = 0;
  for (size_t p = text.find("  0"); p != std::string::npos; p = text.find("\r\n  ", p + 1)) ++lines;
  EXPECT_NE(text.find("  1FF0  41 "), std::string::npos);
  EXPECT_EQ(text.find("  2000  "), std::string::npos);
  EXPECT_NE(text.find("\r\n        ..................ignored 1808 bytes\r\n\r\n"), std::string::npos);
  // One header, 512 rows, the "ignored" line and the closing empty line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 512 + 1 + 1);
}

// The length is still printed as given, but no row follows, since there is nothing to read.
// "(nil)" is how glibc prints a null pointer with %p.
TEST_F(TraceTest, DumpOfNullData) {
  Log_Dump(LOG_NOTABLE, "none", nullptr, 16);
  EXPECT_EQ(Text(), "  none= (nil) (len=16)\r\n\r\n");
}

}  // namespace
