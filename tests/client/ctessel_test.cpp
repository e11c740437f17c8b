// The exported class, linked from the core library.
#include "tessel/Tessel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "cryptlib/crypt_api.h"
#include "platform/platform.h"
#include "tessel/tessel_errors.h"
#include "tests/cryptlib/fixtures/test_backend.h"
#include "tests/test_util.h"

namespace {

// Device operations on an object with no open token reach the service
// layer, which rejects the missing handle, or the argument it checks first.
TEST(CTessel, DeviceOperationsWithoutTokenGiveTheServiceLayerCode) {
  CTessel t;
  unsigned char data[4] = {1, 2, 3, 4};
  // The length byte 0x7F announces 127 content bytes, but only 62 follow in the 64-byte array, so
  // reading it as DER must fail.
  unsigned char sig[64] = {0x30, 0x7F};  // a SEQUENCE longer than its input
  unsigned char out[64];
  unsigned int cb = sizeof out;
  char pin[] = "123456";
  struct Case {
    const char *method;
    std::function<int()> call;
    uint32_t expected;
  };
  // The codes show the order of the checks. Sign with null data gives the input-data code and not
  // the not-open one, so arguments are judged before the handle. Likewise the same 64 signature
  // bytes fail as DER under 0x17 but, taken raw under 0x19, get as far as the missing handle. The
  // lambdas capture by reference and run only in the loop below, against the shared buffers.
  const Case cases[] = {
      {"DigestData", [&] { return t.DigestData(data, 4, out, cb, 0x21); }, TESSEL_ERR_NOT_OPEN},
      {"Sign", [&] { return t.Sign(data, 4, out, cb, 0x17); }, TESSEL_ERR_NOT_OPEN},
      {"Sign without data", [&] { return t.Sign(nullptr, 4, out, cb, 0x17); }, TESSEL_ERR_INPUT_DATA},
      {"Sign of nothing", [&] { return t.Sign(data, 0, out, cb, 0x17); }, TESSEL_ERR_INPUT_LENGTH},
      {"Verify, SM2 signature not DER", [&] { return t.Verify(data, 4, sig, 64, data, 4, 0x40, 0x17); },
       TESSEL_ERR_SIGNATURE},
      {"Verify, RSA signature of 200 bytes", [&] { return t.Verify(data, 4, out, 200, data, 4, 0x40, 0x40); },
       TESSEL_ERR_SIGNATURE},
      {"Verify, raw SM2 signature", [&] { return t.Verify(data, 4, sig, 64, data, 4, 0x40, 0x19); },
       TESSEL_ERR_NOT_OPEN},
      {"Verify, unknown algorithm", [&] { return t.Verify(data, 4, sig, 64, data, 4, 0x40, 0x99); }, TESSEL_ERR_ALG_ID},
      {"ReadCert", [&] { return t.ReadCert(out, cb, 2); }, TESSEL_ERR_NOT_OPEN},
      {"SignData", [&] { return t.SignData(data, 4, out, cb, 0, 0); }, TESSEL_ERR_NOT_OPEN},
      {"SignData without data", [&] { return t.SignData(nullptr, 4, out, cb, 0, 0); }, TESSEL_ERR_PARAMETER},
      {"VerifySign of no message", [&] { return t.VerifySign(data, 4, data, 4, data, 4, 0); },
       TESSEL_ERR_ENCODING_FORMAT},
      {"VerifySign without message", [&] { return t.VerifySign(nullptr, 0, data, 4, nullptr, 0, 0); },
       TESSEL_ERR_PARAMETER},
      {"EnvelopData", [&] { return t.EnvelopData(data, 4, data, 4, out, cb, 0x401, 0, 0); }, TESSEL_ERR_NOT_OPEN},
      {"UnEnvelopedData of no message", [&] { return t.UnEnvelopedData(data, 4, out, cb, nullptr, 0); },
       TESSEL_ERR_ENCODING_FORMAT},
      {"VerifyPin", [&] { return t.VerifyPin(pin); }, TESSEL_ERR_NOT_OPEN},
      {"ChangePin", [&] { return t.ChangePin(pin, pin); }, TESSEL_ERR_NOT_OPEN},
      {"ClientHello", [&] { return t.ClientHello(out, cb, 0); }, TESSEL_ERR_NOT_OPEN},
      {"ClientAuth without server hello", [&] { return t.ClientAuth(nullptr, 40, out, cb); }, TESSEL_ERR_INPUT_DATA},
      {"ClientAuth of a short server hello", [&] { return t.ClientAuth(data, 4, out, cb); }, TESSEL_ERR_INPUT_LENGTH},
      {"ClientAuth", [&] { return t.ClientAuth(out, 40, out, cb); }, TESSEL_ERR_NOT_OPEN},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(), static_cast<int>(c.expected)) << c.method;
}

TEST(CTessel, FreshObjectClosesCleanly) {
  CTessel t;
  EXPECT_EQ(t.CloseUsbkey(), 0);
  EXPECT_EQ(t.CloseUsbkey(), 0);
  char pin[] = "1";
  EXPECT_EQ(t.VerifyPin(pin), static_cast<int>(TESSEL_ERR_NOT_OPEN));
}

TEST(CTessel, OpenFailureLeavesTheObjectClosed) {
  CTessel t;
  char c[] = "c";
  char p[] = "p";
  EXPECT_EQ(t.OpenUsbkey(nullptr, c, p), static_cast<int>(TESSEL_ERR_NO_PROVIDER));
  std::string long260(260, 'x');
  // Provider p cannot be found either, as the call above shows, so the length code here means the
  // container name is measured before a missing provider is reported.
  EXPECT_EQ(t.OpenUsbkey(nullptr, &long260[0], p), static_cast<int>(TESSEL_ERR_INPUT_LENGTH));
  EXPECT_EQ(t.CloseUsbkey(), 0);
}

// No backend of the provider type OpenUsbkey asks for is in this build, so
// the device is opened through the service layer with the test backend and
// put into the object's handle, its first member.
TEST(CTessel, FailedOpenLeavesTheOpenDeviceAsItWas) {
  // Standard layout guarantees that the object and its first member share one address, which the
  // casts of &t below rely on. The assertion does not check which member comes first, so the
  // handle has to stay at the front of the class.
  static_assert(std::is_standard_layout<CTessel>::value, "the handle is the object's first member");
  const std::string backend = testutil::FixtureFile(TESSEL_TEST_MODULE_DIR, "test_backend");
  // The module is loaded here to reach its counters; the device is opened from the same path, and
  // the counts below hold only if both uses share one loaded instance.
  void *module = Plat_LoadModule(backend.c_str());
  ASSERT_NE(module, nullptr) << Plat_ModuleError();
  auto stats = reinterpret_cast<PFN_TestBackend_Stats>(Plat_GetSymbol(module, "TestBackend_Stats"));
  auto reset = reinterpret_cast<PFN_TestBackend_Reset>(Plat_GetSymbol(module, "TestBackend_Reset"));
  ASSERT_TRUE(stats != nullptr && reset != nullptr);
  // The counts below are absolute, so they have to start from zero.
  reset();
  {
    // The inner block ends before the module is freed, so the object is destroyed while this test
    // still holds the backend loaded.
    CTessel t;
    HPROV h = nullptr;
    // Once h is stored in t, the device is closed through CloseUsbkey and not through h, which
    // would close it a second time.
    ASSERT_EQ(Crypt_OpenDevice(&h, "c1", backend.c_str(), 0x400, 0), 0u);
    *reinterpret_cast<void **>(&t) = h;
    std::string long260(260, 'x');
    char pin[] = "123456";
    char c[] = "c";
    char p[] = "p";
    struct Case {
      const char *name;
      char *pwd;
      char *container;
      int rc;
    };
    const Case cases[] = {
        {"no SKF provider", nullptr, c, static_cast<int>(TESSEL_ERR_NO_PROVIDER)},
        {"no SKF provider, with a PIN", pin, c, static_cast<int>(TESSEL_ERR_NO_PROVIDER)},
        {"container name too long", nullptr, &long260[0], static_cast<int>(TESSEL_ERR_INPUT_LENGTH)},
    };
    for (const Case &k : cases) {
      EXPECT_EQ(t.OpenUsbkey(k.pwd, k.container, p), k.rc) << k.name;
      EXPECT_EQ(*reinterpret_cast<void **>(&t), static_cast<void *>(h)) << k.name;
    }
    // The second case passed a PIN, so a login tried on the old device would have been counted
    // here.
    EXPECT_EQ(stats()->loginCalls, 0);
    EXPECT_EQ(t.VerifyPin(pin), 0);  // the device still answers
    EXPECT_EQ(stats()->loginCalls, 1);
    EXPECT_EQ(t.CloseUsbkey(), 0);
    EXPECT_EQ(stats()->closeCalls, 1);
    EXPECT_EQ(*reinterpret_cast<void **>(&t), nullptr);
  }
  // stats and reset point into the module, so nothing may call them from here on.
  Plat_FreeModule(module);
  Crypt_Uninitialize(0);
}

}  // namespace
