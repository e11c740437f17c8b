// The exported class, linked from the core library.
#include "tessel/Tessel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tessel/tessel_errors.h"

namespace {

// Operations whose service-layer components are not in this build yet
// report "not implemented" until they land.
TEST(CTesselPending, OperationsOfComponentsStillToCome) {
  CTessel t;
  unsigned char data[4] = {1, 2, 3, 4};
  unsigned char out[64];
  unsigned int cb = sizeof out;
  struct Case {
    const char *method;     // the CTessel method
    const char *component;  // what it waits for
    std::function<int()> call;
  };
  const Case cases[] = {
      {"SignData", "signed-data creation", [&] { return t.SignData(data, 4, out, cb, 0, 0); }},
      {"VerifySign", "signed-data verification", [&] { return t.VerifySign(data, 4, data, 4, data, 4, 0); }},
      {"EnvelopData", "enveloped data", [&] { return t.EnvelopData(data, 4, data, 4, out, cb, 0x401, 0, 0); }},
      {"UnEnvelopedData", "enveloped data", [&] { return t.UnEnvelopedData(data, 4, out, cb, nullptr, 0); }},
      {"ClientHello", "authentication sessions", [&] { return t.ClientHello(out, cb, 0); }},
      {"ClientAuth", "authentication sessions", [&] { return t.ClientAuth(data, 4, out, cb); }},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.call(), static_cast<int>(TESSEL_ERR_NOT_IMPLEMENTED)) << c.method << " waits for " << c.component;
}

// Device operations on an object with no open token reach the service
// layer, which rejects the missing handle, or the argument it checks first.
TEST(CTessel, DeviceOperationsWithoutTokenGiveTheServiceLayerCode) {
  CTessel t;
  unsigned char data[4] = {1, 2, 3, 4};
  unsigned char sig[64] = {0x30, 0x7F};  // a SEQUENCE longer than its input
  unsigned char out[64];
  unsigned int cb = sizeof out;
  char pin[] = "123456";
  struct Case {
    const char *method;
    std::function<int()> call;
    uint32_t expected;
  };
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
      {"VerifyPin", [&] { return t.VerifyPin(pin); }, TESSEL_ERR_NOT_OPEN},
      {"ChangePin", [&] { return t.ChangePin(pin, pin); }, TESSEL_ERR_NOT_OPEN},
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
  EXPECT_EQ(t.OpenUsbkey(nullptr, &long260[0], p), static_cast<int>(TESSEL_ERR_INPUT_LENGTH));
  EXPECT_EQ(t.CloseUsbkey(), 0);
}

}  // namespace
