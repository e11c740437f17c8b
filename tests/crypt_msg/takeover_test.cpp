// A module of provider type 0x604 takes over signed data: slots 40 and 41
// receive the caller's arguments with the module's own handle, their
// results come back unchanged, and nothing is signed, hashed or read
// around them. The checks made before the hand-over still come first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_msg/crypt_msg.h"
#include "platform/platform.h"
#include "tessel/tessel_errors.h"
#include "tests/crypt_msg/fixtures/takeover_backend.h"

namespace {

const std::string kModule = std::string(TESSEL_TEST_MODULE_DIR) + "/takeover_backend" + Plat_ModuleSuffix();

// The fixture loads the same file that the library opens, so both share one loaded instance and
// state_ points into the backend's own record. That pointer is good only while the module stays
// loaded.
class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = Plat_LoadModule(kModule.c_str());
    ASSERT_NE(module_, nullptr) << Plat_ModuleError();
    auto fn = reinterpret_cast<PFN_TakeoverBackend_State>(Plat_GetSymbol(module_, "TakeoverBackend_State"));
    ASSERT_NE(fn, nullptr);
    state_ = fn();
    // The record lives in the module, so it is cleared before the device is opened and the counts
    // start at zero.
    memset(state_, 0, sizeof *state_);
    ASSERT_EQ(Crypt_OpenDevice(&h_, "c", kModule.c_str(), PROV_TAKEOVER, 0), 0u);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so both the handle and the module may
    // still be null here.
    if (h_ != nullptr) {
      EXPECT_EQ(Crypt_CloseDevice(h_), 0u);
    }
    if (module_ != nullptr) Plat_FreeModule(module_);
    Crypt_Uninitialize(0);
  }
  HPROV h_ = nullptr;
  void *module_ = nullptr;
  TakeoverState *state_ = nullptr;
};

const uint8_t kData[] = "data the module signs itself";

TEST_F(TakeoverTest, SignDataGoesToSlot40WithEveryArgument) {
  CertTime t{2025, 1, 2, 3, 4, 5, 0};
  uint32_t cb = 0;
  // A null output buffer asks for the size. This query goes to the module as well, which is why
  // signCalls is 2 after the second call.
  ASSERT_EQ(Crypt_SignData(h_, kData, sizeof kData, 0x20017, &t, 0x800049, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 5u);
  uint8_t out[16];
  cb = sizeof out;
  // An arbitrary nonzero value shows that the module's result is passed on without being mapped to
  // a library error.
  state_->signResult = 0x1234;
  EXPECT_EQ(Crypt_SignData(h_, kData, sizeof kData, 0x20017, &t, 0x49, out, &cb), 0x1234u);
  EXPECT_EQ(state_->signCalls, 2);
  EXPECT_TRUE(state_->handleIsBackend);
  EXPECT_TRUE(state_->timeGiven);
  EXPECT_EQ(state_->cbData, sizeof kData);
  EXPECT_EQ(state_->firstByte, kData[0]);
  EXPECT_EQ(state_->alg, 0x20017u);
  // The two calls differ in their flags, 0x800049 and then 0x49, so this value belongs to the
  // second one.
  EXPECT_EQ(state_->flags, 0x49u);
  EXPECT_EQ(state_->otherCalls, 0) << "nothing is hashed, signed or read around the module";
}

TEST_F(TakeoverTest, ChecksBeforeTheHandOverStillApply) {
  uint32_t cb = 0;
  EXPECT_EQ(Crypt_SignData(h_, nullptr, 4, 0, nullptr, 0, nullptr, &cb), TESSEL_ERR_PARAMETER);
  // Algorithm 0x17 does not accept a 20-byte digest, and the length is refused before slot 40 is
  // called.
  EXPECT_EQ(Crypt_SignData(h_, kData, 20, 0x17, nullptr, SIGN_FLAG_DIGEST, nullptr, &cb), TESSEL_ERR_INPUT_LENGTH);
  const uint8_t msg[] = {0x30, 0x00};
  EXPECT_EQ(Crypt_VerifySignedData(h_, nullptr, 0, 0, kData, sizeof kData, nullptr, 0), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(Crypt_VerifySignedData(h_, msg, sizeof msg, VERIFY_FLAG_DIGEST, kData, 31, nullptr, 0),
            TESSEL_ERR_INPUT_LENGTH);
  // The sum is zero only if no refused call reached the module.
  EXPECT_EQ(state_->signCalls + state_->verifyCalls + state_->otherCalls, 0);
}

TEST_F(TakeoverTest, VerifySignedDataGoesToSlot41) {
  const uint8_t msg[] = {0x30, 0x03, 0x02, 0x01, 0x07};
  const uint8_t cert[] = {0x30, 0x00};
  state_->verifyResult = 0x27;
  // The nonzero result set above must come back as it is, just as for signing.
  EXPECT_EQ(Crypt_VerifySignedData(h_, msg, sizeof msg, 0x10, kData, 32, cert, sizeof cert), 0x27u);
  EXPECT_EQ(state_->verifyCalls, 1);
  EXPECT_TRUE(state_->handleIsBackend);
  EXPECT_EQ(state_->cbSignedData, sizeof msg);
  EXPECT_EQ(state_->cbData, 32u);
  EXPECT_EQ(state_->cbCert, sizeof cert);
  EXPECT_EQ(state_->flags, 0x10u);
  EXPECT_EQ(state_->otherCalls, 0);
}

}  // namespace
