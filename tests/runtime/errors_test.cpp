// Error texts and the formatted message.
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace {

using testutil::Ansi;

// Pre-filling with 'x' makes a missing terminator show up: the string would run on into the fill
// and fail the comparison. The size passed in must stay within the 256 bytes of buf.
std::string Format(uint32_t code, int size = 200) {
  char buf[256];
  memset(buf, 'x', sizeof buf);
  return Err_FormatMessage(code, buf, size);
}

TEST(Errors, TextsAndSuffixes) {
  struct Case {
    const char *name;
    uint32_t code;
    const char *text;  // UTF-8
    const char *suffix;
  };
  // In the wrong-PIN codes the last hex digit is the number of tries left, so 0x381063CF gives 15.
  // 0x3000274C ends in the same 16 bits as 10060 (0x274C) but gets only the general network text.
  const Case cases[] = {
      {"success", 0x0, "操作成功", "(0x0)"},
      {"wrong PIN, 3 tries", 0x381063C3, "口令验证失败,你还有3次重试机会", "(0x381063C3)"},
      {"wrong PIN, 15 tries", 0x381063CF, "口令验证失败,你还有15次重试机会", "(0x381063CF)"},
      {"locked PIN before the table", 0x38106983, "口令已锁定", "(0x38106983)"},
      {"time-out without colon", 10060, "网络通信错误WSAETIMEDOUT超时", "(0x274C)"},
      {"reset", 10054, "网络通信错误:WSAECONNRESET连接重置", "(0x2746)"},
      {"shutdown", 10058, "网络通信错误:WSAESHUTDOWN对方关闭", "(0x274A)"},
      {"high network range", 0x3000274C, "网络通信错误", "(0x3000274C)"},
      {"would block", 10035, "网络通信错误", "(0x2733)"},
      {"range end", 11030, "网络通信错误", "(0x2B16)"},
      {"0x3C shares 0xB's text", 0x3C, "函数参数错误", "(0x3C)"},
      {"0xB", 0xB, "函数参数错误", "(0xB)"},
      {"0x5D shares 0x2A's text", 0x5D, "加密设备运行错误", "(0x5D)"},
      {"0x69 shares 0x3F's text", 0x69, "证书已损坏", "(0x69)"},
      {"ASCII inside", 0xA3, "打开USB端口失败(故障或UsbKey未插)", "(0xA3)"},
      {"last general row", 0x18, "PSAM卡操作失败", "(0x18)"},
      {"time-stamp row", 0x400000E, "系统内部错误", "(0x400000E)"},
      {"status word row", 0x38109303, "应用锁定", "(0x38109303)"},
      {"unknown", 0x12345, "未知错误", "(0x12345)"},
      {"unknown high", 0x60000005, "未知错误", "(0x60000005)"},
      {"gap in table", 0x16, "未知错误", "(0x16)"},
      {"minus one", 0xFFFFFFFF, "未知错误", "(0xFFFFFFFF)"},
  };
  for (const Case &c : cases) EXPECT_EQ(Format(c.code), Ansi(c.text) + c.suffix) << c.name;
}

TEST(Errors, ShortBuffersCutTheTextAndDropTheSuffix) {
  // Twelve bytes: any text is cut to 11 bytes (here inside a two-byte
  // character) and gets no suffix.
  std::string full = Ansi("加密模块不存在");
  // A size of 12 leaves 11 bytes of text after the terminator. At 11 bytes there is no room for a
  // suffix either.
  EXPECT_EQ(Format(0x22, 12), full.substr(0, 11));
  char buf[4];
  EXPECT_EQ(Err_GetMessage(0x22, buf, sizeof buf), static_cast<int>(full.size()));  // the full length
  EXPECT_EQ(std::string(buf), full.substr(0, 3));
  // The suffix needs its twelve bytes of room past the text.
  int len = static_cast<int>(full.size());
  // The suffix "(0x22)" has 6 characters, but the room asked for is that of the longest one,
  // "(0xFFFFFFFF)" with 12, plus the terminator. So len + 12 still drops it and len + 13 is the
  // first size that keeps it.
  EXPECT_EQ(Format(0x22, len + 12), full);
  EXPECT_EQ(Format(0x22, len + 13), full + "(0x22)");
}

// Unlike the table text above, which reports its full length even when cut, these texts report
// what fitted: 4 bytes and a terminator in a buffer of 5. The second code is a wrong-PIN one and
// follows the same rule.
TEST(Errors, NetworkTextsReportTheLengthWritten) {
  char buf[5];
  EXPECT_EQ(Err_GetMessage(10060, buf, sizeof buf), 4);
  EXPECT_EQ(Err_GetMessage(0x381063C1, buf, sizeof buf), 4);
}

}  // namespace
