// The device file: damaged and malformed files are refused, never half read.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "platform/platform_fs.h"
#include "softskf/store.h"
#include "tests/softskf/skf_lib.h"

using namespace softskf;

namespace {

// A body (file without its digest) made into a file with a correct digest.
Bytes WithDigest(Bytes body) {
  // With a matching digest, a refusal has to come from the decoder's reading of the body.
  uint8_t d[32];
  SHA256(body.data(), body.size(), d);
  body.insert(body.end(), d, d + 32);
  return body;
}

// Fills one record of each nested kind, so that the round trip passes through an application, a
// file and a container.
Bytes SampleDevice() {
  Device dev;
  dev.label = "label";
  dev.serial = "0011";
  dev.devAuthKey.assign(16, 1);
  App a;
  a.name = "app";
  a.user.salt.assign(16, 2);
  a.files.push_back(File{"f", 0xFF, 0x10, Bytes(8, 3)});
  Container c;
  c.name = "c";
  c.signCert.assign(5, 4);
  a.containers.push_back(c);
  dev.apps.push_back(a);
  return Store_Encode(dev);
}

TEST(SoftSkfStore, DecodesWhatItEncodes) {
  Bytes file = SampleDevice();
  Device dev;
  ASSERT_TRUE(Store_Decode(file, &dev));
  ASSERT_EQ(dev.apps.size(), 1u);
  EXPECT_EQ(dev.apps[0].files[0].data, Bytes(8, 3));
  // Encoding again compares every stored field at once, including those not checked by name.
  EXPECT_EQ(Store_Encode(dev), file);
}

TEST(SoftSkfStore, RefusesMalformedFiles) {
  Bytes good = SampleDevice();
  // Drops the digest so that the altered bodies below can get a new one.
  Bytes body(good.begin(), good.end() - 32);
  struct Case {
    const char *name;
    Bytes file;
  };
  Bytes flipped = good;
  // The old digest stays in place here, so this case exercises the digest check itself.
  flipped[20] ^= 1;
  Bytes hugeLabel = body;
  // The length is stored least significant byte first: the last of the four bytes supplies the top
  // eight bits.
  hugeLabel[16] = 0;
  hugeLabel[17] = 0;
  hugeLabel[18] = 0;
  hugeLabel[19] = 0x4C;  // a label length of 0x4C000000
  Bytes badVersion = body;
  // Byte 4 holds the version; values on both sides of the current one are tried.
  badVersion[4] = 3;
  Bytes oldVersion = body;
  oldVersion[4] = 1;  // the format before the PIN records had key pairs
  Bytes truncated(body.begin(), body.end() - 1);
  Bytes trailing = body;
  trailing.push_back(0);
  const Case cases[] = {
      {"damaged byte", flipped},
      {"field longer than any", WithDigest(hugeLabel)},
      {"unknown version", WithDigest(badVersion)},
      {"earlier version", WithDigest(oldVersion)},
      {"truncated", WithDigest(truncated)},
      {"trailing byte", WithDigest(trailing)},
      {"too short", Bytes(10, 0)},
  };
  for (const Case &k : cases) {
    Device dev;
    EXPECT_FALSE(Store_Decode(k.file, &dev)) << k.name;
  }
}

TEST(SoftSkfStore, ADamagedDeviceFileIsReportedNotUsed) {
  skftest::TempDir dir;
  ASSERT_EQ(Store_CreateDevice(dir.path, "d", "", Store_FactoryDevAuthKey()), SAR_OK);
  EXPECT_EQ(Store_CreateDevice(dir.path, "d", "", Store_FactoryDevAuthKey()), SAR_FILE_ALREADY_EXIST);
  // The name has only four characters: this code also answers names that are refused for their
  // content.
  EXPECT_EQ(Store_CreateDevice(dir.path, "../x", "", Store_FactoryDevAuthKey()), SAR_NAMELENERR);
  std::string path = dir.path + "/d/token.db";
  Bytes data;
  ASSERT_TRUE(Plat_FsReadFile(path, &data));
  // Changes one bit in the middle and keeps the size, leaving the stored digest stale.
  data[data.size() / 2] ^= 0x80;
  ASSERT_TRUE(Plat_FsWriteAtomic(path, path + ".tmp", data.data(), data.size()));
  // The callback itself succeeds, so the error can only come from Store_Transact.
  EXPECT_EQ(Store_Transact(dir.path + "/d", false, [](Device &, bool &) -> uint32_t { return SAR_OK; }),
            SAR_FILEERR);
  // A directory that does not exist counts as a removed device, not as a damaged file.
  EXPECT_EQ(Store_Transact(dir.path + "/gone", false, [](Device &, bool &) -> uint32_t { return SAR_OK; }),
            SAR_DEVICE_REMOVED);
}

}  // namespace
