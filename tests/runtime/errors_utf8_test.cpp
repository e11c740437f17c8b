// With TESSEL_CODEPAGE=UTF-8 (set by the test registration) the texts come
// out in UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "runtime/errors.h"

TEST(ErrorsUtf8, TextsAreConvertedToTheConfiguredCodePage) {
  ASSERT_FALSE(Plat_AnsiIsGbk());
  char buf[200];
  EXPECT_STREQ(Err_FormatMessage(0x23, buf, sizeof buf), "加密模块未打开(0x23)");
  EXPECT_STREQ(Err_FormatMessage(0x381063C2, buf, sizeof buf), "口令验证失败,你还有2次重试机会(0x381063C2)");
  EXPECT_STREQ(Err_FormatMessage(10060, buf, sizeof buf), "网络通信错误WSAETIMEDOUT超时(0x274C)");
}
