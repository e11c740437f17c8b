// Text conversion between named code pages, both ways, with characters
// that only some of them hold.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

std::string Convert(const char *to, const char *from, const std::string &text) {
  int n = Plat_ConvertText(to, from, text.data(), text.size(), nullptr, 0);
  if (n < 0) return "(failed)";
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0 && Plat_ConvertText(to, from, text.data(), text.size(), &out[0], out.size()) != n) return "(failed)";
  return out;
}

TEST(ConvertText, Gb18030HoldsWhatGbkLacks) {
  struct Case {
    const char *utf8;
    const char *gb18030;
  };
  const Case cases[] = {
      {"\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4"},  // two characters that GBK holds as well
      {"\xf0\xa0\x80\x80", "\x95\x32\x82\x36"},          // U+20000, four bytes in GB18030
      {"a\xe2\x82\xac", "a\xa2\xe3"},                    // the euro sign
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Convert("GB18030", "UTF-8", c.utf8), c.gb18030) << c.utf8;
    EXPECT_EQ(Convert("UTF-8", "GB18030", c.gb18030), c.utf8) << c.utf8;
  }
  EXPECT_EQ(Convert("GBK", "UTF-8", "\xf0\xa0\x80\x80"), "(failed)");
}

}  // namespace
