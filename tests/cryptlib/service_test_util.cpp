// The service-layer tests' fixture.
#include "tests/cryptlib/service_test_util.h"

#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace {

// Opens a device on the token module for each test and clears the state that the module shares
// with the tests. SetUp loads the module itself to reach that state, then opens the device by the
// same path, so that both work on one loaded instance. TearDown goes the other way: device, leak
// check, module.
const std::string kModule = testutil::FixtureFile(TESSEL_TEST_MODULE_DIR, "token_backend");

}  // namespace

Bytes MakeCert(EVP_PKEY *key, const std::string &cn) { return IssueThrowAwayCert(key, cn, 0x1001); }

Bytes RsaPublicKeyDer(EVP_PKEY *key) {
  int n = i2d_PublicKey(key, nullptr);
  Bytes der(static_cast<size_t>(n > 0 ? n : 0));
  // i2d_PublicKey advances the pointer it is given, so it gets a copy and not the vector's own.
  unsigned char *p = der.data();
  if (n > 0) i2d_PublicKey(key, &p);
  return der;
}

void TokenTest::SetUp() {
  module_ = Plat_LoadModule(kModule.c_str());
  ASSERT_NE(module_, nullptr) << Plat_ModuleError();
  auto state = reinterpret_cast<PFN_TokenBackend_State>(Plat_GetSymbol(module_, "TokenBackend_State"));
  ASSERT_NE(state, nullptr);
  state_ = state();
  memset(state_, 0, sizeof *state_);
  ASSERT_EQ(Crypt_OpenDevice(&h_, "c", kModule.c_str(), 0x400, 0), 0u);
}

void TokenTest::TearDown() {
  if (h_ != nullptr) {
    EXPECT_EQ(Crypt_CloseDevice(h_), 0u);
  }
  // Must come after the close and before the unloading, because state_ points into the module.
  if (state_ != nullptr) {
    EXPECT_EQ(state_->liveKeys, 0) << "device keys left behind";
  }
  // Unloading the module list unloads the fixture: every test starts afresh.
  if (module_ != nullptr) Plat_FreeModule(module_);
  Crypt_Uninitialize(0);
}

void TokenTest::SetCert(int n, const Bytes &der) {
  // A failed ASSERT leaves only this helper; the calling test runs on with the certificate unset.
  ASSERT_LE(der.size(), sizeof state_->cert[n]);
  memcpy(state_->cert[n], der.data(), der.size());
  state_->cbCert[n] = static_cast<uint32_t>(der.size());
}

void TokenTest::SetPubKey(int n, const Bytes &key) {
  ASSERT_LE(key.size(), sizeof state_->pubKey[n]);
  memcpy(state_->pubKey[n], key.data(), key.size());
  state_->cbPubKey[n] = static_cast<uint32_t>(key.size());
}
