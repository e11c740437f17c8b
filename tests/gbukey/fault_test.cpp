// Token failures injected at each step of an open, a signature and a
// decryption ($SOFTSKF_FAULTS): the mapped code comes back, no handle is
// left open on the token (and the sanitizer build sees no leak), and the
// next call works.
#include <cstdlib>
#include <string>

#include "cryptlib/crypt_ext/crypt_key.h"
#include "tessel/tessel_errors.h"
#include "tests/gbukey/token_env.h"

namespace gbtest {
namespace {

// Makes one token call fail at a chosen moment, then checks the code the caller gets, the number
// of handles left and that the same work succeeds afterwards. A fault is written as function,
// number of the call and token code, and it strikes once, which is why a retry needs no new setup.
// Faults has to run before Open, since the library reads the variable when it loads. Unless a step
// has a code of its own, the token's code comes back with 0x60000000 added: 0x0A000023 becomes
// 0x6A000023.
constexpr uint32_t kRemoved = 0x6A000023;  // SAR_DEVICE_REMOVED by the general rule

class FaultTest : public TokenTest {
 protected:
  // Unloads the libraries and sets the faults their next load reads.
  void Faults(const std::string &faults) {
    // The order matters: close, unload, then set the variable, because a library that stayed
    // loaded would keep its old faults. Close also runs when nothing is open, as before the first
    // row of a test. The last argument of setenv lets each row replace the fault of the one
    // before.
    Close();
    Crypt_Uninitialize(0);
    setenv("SOFTSKF_FAULTS", faults.c_str(), 1);
  }
};

TEST_F(FaultTest, EachStepOfAnOpen) {
  // The form of the path decides which calls are made: without a device the devices are listed,
  // with an empty application the applications, and without a container the containers. Failures
  // while listing give 167 or 36 and hide the token's code; failures to connect or open pass it on
  // in mapped form.
  const struct {
    const char *fault;
    const char *container;
    uint32_t rc;
  } rows[] = {
      {"SKF_EnumDev:1:0x0A000023", "APP/SM2C", 167},
      {"SKF_ConnectDev:1:0x0A000023", "/TOK/APP/SM2C", kRemoved},
      {"SKF_ConnectDev:1:0x0A000001", "/TOK/APP/SM2C", TESSEL_ERR_CALL_FAILED},
      {"SKF_OpenApplication:1:0x0A000023", "/TOK/APP/SM2C", kRemoved},
      {"SKF_EnumContainer:1:0x0A000023", "/TOK/APP", 36},
      {"SKF_OpenContainer:1:0x0A000023", "/TOK/APP/SM2C", kRemoved},
      {"SKF_EnumApplication:1:0x0A000023", "/TOK//SM2C", 36},
      {"SKF_OpenContainer:1:0x0A000023", "/TOK//SM2C", 36},  // APP closed, SM2NEW has no SM2C
  };
  for (const auto &r : rows) {
    Faults(r.fault);
    EXPECT_EQ(Open(r.container, CountLib().c_str()), r.rc) << r.fault << " " << r.container;
    EXPECT_EQ(hProv_, nullptr);
    // Whatever was opened before the failing step must have been closed again. When
    // SKF_OpenContainer fails, for example, the device and the application are already open.
    EXPECT_EQ(Live(CountLib()), 0) << r.fault;
    // The library is still loaded and its fault is spent, so the same path now opens.
    ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str()), 0u) << r.fault;
    EXPECT_EQ(Login(), 0u);
    Close();
    EXPECT_EQ(Live(CountLib()), 0);
  }
  // A public key that cannot be read at the open: the application's name
  // decides the key type ("APP" is no SM2 name).
  Faults("SKF_ExportPublicKey:1:0x0A000023");
  ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str()), 0u);
  // The open succeeds despite the failed read. The container holds an SM2 pair, so RSA with 1024
  // bits shows that the fallback was taken.
  EXPECT_EQ(device()->dwPkAlgId, SKF_PK_RSA);
  EXPECT_EQ(device()->dwKeyBits, 1024u);
}

TEST_F(FaultTest, EachStepOfASignature) {
  const struct {
    const char *fault;
    const char *container;
    uint32_t rc;
  } rows[] = {
      {"SKF_VerifyPIN:1:0x0A000023", "/TOK/APP/SM2C", kRemoved},
      {"SKF_ECCSignData:1:0x0A000023", "/TOK/APP/SM2C", kRemoved},
      {"SKF_ECCSignData:1:0x0A000001", "/TOK/APP/SM2M", TESSEL_ERR_CALL_FAILED},
      {"SKF_RSASignData:1:0x0A000023", "/TOK/APP/RSAC", kRemoved},
      {"SKF_RSASignData:1:0x0A00002D", "/TOK/APP/RSAM", TESSEL_ERR_NOT_LOGGED_IN},
  };
  const Bytes msg = skftest::Random(1024);
  for (const auto &r : rows) {
    Faults(r.fault);
    const std::string lib = std::string(r.container).find('M', 9) != std::string::npos ? CountMinLib() : CountLib();
    ASSERT_EQ(Open(r.container, lib.c_str()), 0u) << r.fault;
    // The login is one of the steps under test, so its code is kept and the signature is tried
    // only if it succeeded. Either way rc ends up with the first failure.
    uint32_t rc = Login();
    uint8_t sig[300];
    uint32_t cb = sizeof sig;
    auto sign = Slot<PFN_Crypt_Sign>(CRYPT_SLOT_SIGN);
    if (rc == 0) rc = sign(h(), msg.data(), 1024, 0, 2, sig, &cb);
    EXPECT_EQ(rc, r.rc) << r.fault;
    // The next call works on the same handle.
    cb = sizeof sig;
    // Logs in again on the same handle, since in the SKF_VerifyPIN row the first login never
    // succeeded.
    ASSERT_EQ(Login(), 0u) << r.fault;
    ASSERT_EQ(sign(h(), msg.data(), 1024, 0, 2, sig, &cb), 0u) << r.fault;
    uint32_t pk = device()->dwPkAlgId == SKF_PK_RSA ? 0x10000 : 0;
    // Checking the new signature shows that the retry gave usable bytes and not just a zero code.
    // The algorithm and flag arguments differ between RSA and SM2 keys.
    EXPECT_EQ(Slot<PFN_Crypt_VerifySign>(CRYPT_SLOT_VERIFY_SIGN)(h(), msg.data(), 1024, device()->dwPkAlgId == 1 ? 6 : 0,
                                                                 2 | pk, sig, cb, nullptr, 0),
              0u)
        << r.fault;
    Close();
    EXPECT_EQ(Live(lib), 0) << r.fault;
  }
}

TEST_F(FaultTest, RemovedInTheMiddleOfASignatureThenOpenedAgain) {
  // The 2 lets the first signature pass and hits the second, so the failure comes on a handle that
  // has already worked.
  Faults("SKF_ECCSignData:2:0x0A000023");
  ASSERT_EQ(Open("/TOK/APP/SM2C", "Count"), 0u);
  ASSERT_EQ(Login(), 0u);
  auto sign = Slot<PFN_Crypt_Sign>(CRYPT_SLOT_SIGN);
  uint8_t sig[80];
  uint32_t cb = sizeof sig;
  const uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(sign(h(), data, 3, 0, 2, sig, &cb), 0u);
  cb = sizeof sig;
  EXPECT_EQ(sign(h(), data, 3, 0, 2, sig, &cb), kRemoved);
  // Closing must release the handles even though the token has reported itself removed.
  Close();
  EXPECT_EQ(Live(CountLib()), 0);
  ASSERT_EQ(Open("/TOK/APP/SM2C", "Count"), 0u);
  ASSERT_EQ(Login(), 0u);
  cb = sizeof sig;
  EXPECT_EQ(sign(h(), data, 3, 0, 2, sig, &cb), 0u);
}

TEST_F(FaultTest, EachStepOfADecryption) {
  const char *const faults[] = {
      "SKF_SetSymmKey:1:0x0A000023",      "SKF_EncryptInit:1:0x0A000023",  "SKF_EncryptUpdate:2:0x0A000023",
      "SKF_EncryptFinal:1:0x0A000023",    "SKF_ExtECCEncrypt:1:0x0A000023", "SKF_ImportSessionKey:1:0x0A000023",
      "SKF_DecryptInit:1:0x0A000023",     "SKF_DecryptUpdate:2:0x0A000023", "SKF_DecryptFinal:1:0x0A000023",
      "SKF_DecryptFinal:1:0x0A00001E",    "SKF_CloseHandle:1:0x0A000023",   "SKF_ECCDecrypt:1:0x0A000023",
  };
  // Two of the faults strike at the second update call, so the text must be long enough to need
  // more than one. With a short text they would not fire and the first pass would wrongly succeed.
  const Bytes plain = skftest::Random(300);
  for (const char *fault : faults) {
    Faults(fault);
    ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str()), 0u) << fault;
    ASSERT_EQ(Login(), 0u);
    const int baseline = Live(CountLib());
    // One pass: make a key, encrypt, wrap it, unwrap it, decrypt, destroy.
    // Exactly one step fails with the injected code; then the pass runs
    // again and succeeds.
    for (int pass = 0; pass < 2; ++pass) {
      uint32_t rc = 0;
      // Both records start out empty, so the cleanup below can destroy them no matter which step
      // failed: destroying a null handle returns 0.
      KEY key = {}, imported = {};
      Bytes cipher(plain.size() + 16), back(plain.size() + 16);
      uint8_t wrapped[400], unwrapped[64];
      uint32_t cbCipher = static_cast<uint32_t>(cipher.size()), cbBack = static_cast<uint32_t>(back.size());
      uint32_t cbWrapped = sizeof wrapped, cbUnwrapped = sizeof unwrapped;
      rc = Slot<PFN_Crypt_GenSecKey>(CRYPT_SLOT_GEN_SEC_KEY)(h(), SGD_SM4_ECB, 0, &key);
      Bytes keyBytes;
      // Copied now because the record is gone after the cleanup, and the comparison with the
      // unwrapped bytes comes later.
      if (rc == 0) keyBytes.assign(static_cast<SkfKey *>(key.hKey)->bKey, static_cast<SkfKey *>(key.hKey)->bKey + 16);
      if (rc == 0)
        rc = Slot<PFN_Crypt_EncryptEx>(CRYPT_SLOT_ENCRYPT_EX)(h(), key.hKey, plain.data(), 300, 0, cipher.data(),
                                                              &cbCipher);
      if (rc == 0)
        rc = Slot<PFN_Crypt_ExportSecKey>(CRYPT_SLOT_EXPORT_SEC_KEY)(h(), key.hKey, 1, wrapped, &cbWrapped, nullptr, 0);
      // This opens the wrapping on the host, which gives the key bytes to compare. The import that
      // follows leaves the value on the token and can be tested only by decrypting.
      if (rc == 0)
        rc = Slot<PFN_Crypt_PrivateDecrypt>(CRYPT_SLOT_PRIVATE_DECRYPT)(h(), wrapped, cbWrapped, 1, unwrapped,
                                                                        &cbUnwrapped);
      if (rc == 0)
        rc = Slot<PFN_Crypt_ImportSecKey>(CRYPT_SLOT_IMPORT_SEC_KEY)(h(), wrapped, cbWrapped, SGD_SM4_ECB, 1,
                                                                     &imported);
      if (rc == 0)
        rc = Slot<PFN_Crypt_DecryptInit>(CRYPT_SLOT_DECRYPT_INIT)(h(), imported.hKey, SGD_SM4_ECB, nullptr, 0);
      if (rc == 0)
        rc = Slot<PFN_Crypt_DecryptFinal>(CRYPT_SLOT_DECRYPT_FINAL)(h(), imported.hKey, cipher.data(), cbCipher,
                                                                    back.data(), &cbBack);
      uint32_t destroyed = 0;
      // Both keys are destroyed even if the first one fails, and the first error is kept.
      for (KEY *k : {&key, &imported}) {
        uint32_t d = Slot<PFN_Crypt_DestroyKey>(CRYPT_SLOT_DESTROY_KEY)(h(), k->hKey);
        if (destroyed == 0) destroyed = d;
      }
      // A cleanup error counts only if the steps before it succeeded, so it cannot hide the
      // injected code. The SKF_CloseHandle fault can also surface here.
      if (rc == 0) rc = destroyed;
      if (pass == 0) {
        const std::string f = fault;
        const uint32_t expect = f.find("0x0A00001E") != std::string::npos ? 0x6A00001E : kRemoved;
        EXPECT_EQ(rc, expect) << fault;
      } else {
        // The second pass uses the same open and login, so one failed step must not have spoiled
        // the device handle.
        EXPECT_EQ(rc, 0u) << fault;
        back.resize(cbBack);
        EXPECT_EQ(back, plain) << fault;
        EXPECT_EQ(Bytes(unwrapped, unwrapped + cbUnwrapped), keyBytes) << fault;
      }
      // A handle may stay behind only where the token refused to close it.
      if (std::string(fault).find("SKF_CloseHandle") == std::string::npos) {
        EXPECT_EQ(Live(CountLib()), baseline) << fault << " pass " << pass;
      }
    }
    Close();
  }
}

}  // namespace
}  // namespace gbtest
