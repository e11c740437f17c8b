// The output-buffer convention.
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tessel/tessel_errors.h"

namespace {

// Each case: whether a buffer and a length pointer are passed, the given
// length, and what the convention answers and stores for 5 needed bytes.
struct BufferCase {
  const char *name;
  bool bBuffer;
  bool bLength;
  uint32_t cbGiven;
  bool bWrite;
  uint32_t dwResult;
  uint32_t cbStored;
};

// The rows share one rule: data is written only when both pointers are given and the length is at
// least 5. The needed size is stored through the length pointer even when the buffer is too short.
// In the first row cbStored is not checked, as there is nowhere to store it.
constexpr BufferCase kBufferCases[] = {
    {"null length pointer", true, false, 0, false, TESSEL_OK, 0},
    {"size query", false, true, 0, false, TESSEL_OK, 5},
    {"size query ignores the given length", false, true, 100, false, TESSEL_OK, 5},
    {"one byte short", true, true, 4, false, TESSEL_ERR_BUFFER_TOO_SMALL, 5},
    {"exact", true, true, 5, true, TESSEL_OK, 5},
    {"larger", true, true, 9, true, TESSEL_OK, 5},
};

TEST(OutputConvention, CheckBufferLength) {
  for (const BufferCase &c : kBufferCases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[16];
    // Set anew for each case, because the call overwrites it with the needed size.
    uint32_t cb = c.cbGiven;
    BufferCheck check = CheckBufferLength(c.bBuffer ? buf : nullptr, c.bLength ? &cb : nullptr, 5);
    EXPECT_EQ(check.bWrite, c.bWrite);
    EXPECT_EQ(check.dwResult, c.dwResult);
    if (c.bLength) {
      EXPECT_EQ(cb, c.cbStored);
    }
  }
}

TEST(OutputConvention, CheckAndCopyDataCopiesOnlyWhenItFits) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  for (const BufferCase &c : kBufferCases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[16];
    // 0xEE differs from all the data bytes, so the comparison below is equal only if a copy took
    // place.
    memset(buf, 0xEE, sizeof buf);
    uint32_t cb = c.cbGiven;
    EXPECT_EQ(CheckAndCopyData(c.bBuffer ? buf : nullptr, c.bLength ? &cb : nullptr, data, sizeof data),
              c.dwResult);
    if (c.bLength) {
      EXPECT_EQ(cb, c.cbStored);
    }
    EXPECT_EQ(memcmp(buf, data, sizeof data) == 0, c.bWrite);
    // The byte after the data must survive even in the "larger" case, where 9 bytes are offered
    // but only 5 are copied.
    EXPECT_EQ(buf[5], 0xEE);
  }
}

}  // namespace
