// An application's view: this test includes only the public header and
// links only libtessel.so.
#include <gtest/gtest.h>

#include <string>

#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"

namespace {

// The GBK bytes of the texts.
const char kSuccess[] = "\xb2\xd9\xd7\xf7\xb3\xc9\xb9\xa6";  // 操作成功
// The literal is split before the 3 because a hex escape takes in every hex digit that follows:
// unsplit, \xd03 would be read as one out-of-range escape.
const char kWrongPin3[] =
    "\xbf\xda\xc1\xee\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc,\xc4\xe3\xbb\xb9\xd3\xd0" "3"
    "\xb4\xce\xd6\xd8\xca\xd4\xbb\xfa\xbb\xe1";  // 口令验证失败,你还有3次重试机会

TEST(Application, ExportedFunctionsAndVariable) {
  EXPECT_EQ(fnTessel(), 42);
  EXPECT_EQ(nTessel, 0);
}

TEST(Application, Err2StrUsesTheObjectsBuffer) {
  CTessel t;
  char *first = t.Err2Str(0);
  // The text is compared before the next call, because that call writes into the same buffer and
  // first then shows the second message.
  EXPECT_EQ(std::string(first), std::string(kSuccess) + "(0x0)");
  char *second = t.Err2Str(static_cast<int>(0x381063C3));
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(second), std::string(kWrongPin3) + "(0x381063C3)");
}

TEST(Application, OpenWithoutProviderAndCloseTwice) {
  CTessel t;
  char pin[] = "123456";
  char container[] = "c";
  char provider[] = "nosuch";
  EXPECT_EQ(t.OpenUsbkey(pin, container, provider), static_cast<int>(TESSEL_ERR_NO_PROVIDER));
  // Closing is expected to report 0 even though the open failed, and to do so again when repeated.
  EXPECT_EQ(t.CloseUsbkey(), 0);
  EXPECT_EQ(t.CloseUsbkey(), 0);
}

TEST(Application, OperationsNeedAnOpenToken) {
  CTessel t;
  char pin[] = "1";
  EXPECT_EQ(t.VerifyPin(pin), static_cast<int>(TESSEL_ERR_NOT_OPEN));
  EXPECT_EQ(t.ChangePin(pin, pin), static_cast<int>(TESSEL_ERR_NOT_OPEN));
}

}  // namespace
