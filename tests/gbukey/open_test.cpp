// Opening and closing through the function list: by library path, by
// provider name and by enumeration of the registry, every container-string
// form, the failures of each step, the creation flag; PINs.
#include <cstring>
#include <string>

#include <fstream>
#include <functional>
#include <sstream>

#include "cryptlib/crypt_ext/crypt_key.h"
#include "runtime/ini.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"
#include "tests/gbukey/token_env.h"

namespace gbtest {
namespace {

// Adds nothing to TokenTest. Unlike KeysTest it opens no container in SetUp, because the open
// itself is under test here.
class OpenTest : public TokenTest {};

TEST_F(OpenTest, ByLibraryPathAndCloseLeavesNothingOpen) {
  ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str()), 0u);
  EXPECT_STREQ(device()->szContainer, "SM2C");
  EXPECT_EQ(device()->dwPkAlgId, SKF_PK_SM2);
  EXPECT_EQ(device()->dwKeyBits, 256u);
  EXPECT_EQ(device()->dwExtFlags, SKF_EXT_FLAGS);
  EXPECT_EQ(Live(CountLib()), 3);  // device, application, container
  Close();
  // The count falls from 3 to 0 only if closing gives back the container, the application and the
  // device; one handle forgotten would leave 1.
  EXPECT_EQ(Live(CountLib()), 0);

  // The reduced library lacks the extension entry points.
  ASSERT_EQ(Open("/TOK/APP/RSAM", CountMinLib().c_str()), 0u);
  EXPECT_EQ(device()->dwPkAlgId, SKF_PK_RSA);
  EXPECT_EQ(device()->dwKeyBits, 1024u);
  EXPECT_EQ(device()->dwExtFlags, 0u);
  Close();
  EXPECT_EQ(Live(CountMinLib()), 0);
}

TEST_F(OpenTest, EveryContainerStringForm) {
  // With a leading slash the first part is the device; without one the string ends in the
  // container, and what stands before it is the application. An empty or absent part is filled
  // from the registry or by taking the first one found: "//APP/RSAC" has an empty device part,
  // application APP and container RSAC.
  const struct {
    const char *container;
    const char *provider;  // null: the counting library by path
    const char *opened;
    uint32_t pkAlg;
  } rows[] = {
      {"/TOK/APP/RSAC", "Count", "RSAC", SKF_PK_RSA},
      {"/TOK/APP", nullptr, "SM2C", SKF_PK_SM2},   // the application's first container
      {"/TOK", nullptr, "SM2C", SKF_PK_SM2},       // the first application holding one
      {"/", nullptr, "SM2C", SKF_PK_SM2},          // the first device too
      {"//APP/RSAC", nullptr, "RSAC", SKF_PK_RSA}, // the first device
      {"APP/SM2M", nullptr, "SM2M", SKF_PK_SM2},
      {"RSAC", "Count", "RSAC", SKF_PK_RSA},       // application from the registry
      {"/TOK", "CountMin", "RSAM", SKF_PK_RSA},    // both names from the registry
      {nullptr, "Count", "SM2C", SKF_PK_SM2},
      {"", "CountMin", "RSAM", SKF_PK_RSA},
  };
  for (const auto &r : rows) {
    // The live handles are counted per library, so the row's provider has to be turned into the
    // library behind it. Only "CountMin" leads to the reduced one; a null provider and "Count"
    // both lead to the counting library.
    const std::string lib = r.provider != nullptr && strcmp(r.provider, "CountMin") == 0 ? CountMinLib() : CountLib();
    ASSERT_EQ(Open(r.container, r.provider != nullptr ? r.provider : lib.c_str()), 0u)
        << (r.container != nullptr ? r.container : "(null)");
    EXPECT_STREQ(device()->szContainer, r.opened) << (r.container != nullptr ? r.container : "(null)");
    EXPECT_EQ(device()->dwPkAlgId, r.pkAlg);
    Close();
    // Checked inside the loop, so that a leaked handle is blamed on the row that caused it.
    EXPECT_EQ(Live(lib), 0);
  }
}

TEST_F(OpenTest, ProvidersByEnumerationAndByName) {
  // "Broken" comes first and cannot be loaded; "Count" opens.
  ASSERT_EQ(Open(nullptr, nullptr), 0u);
  EXPECT_STREQ(device()->szContainer, "SM2C");
  Close();
  // An empty provider name works like a null one: the providers are enumerated.
  ASSERT_EQ(Open("APP/RSAC", ""), 0u);
  EXPECT_STREQ(device()->szContainer, "RSAC");
  Close();

  // The codes keep apart a provider that is registered but cannot be loaded, a name that is not
  // registered, and a container that is missing once the library and the application have opened.
  const struct {
    const char *name;
    const char *provider;
    const char *container;
    uint32_t rc;
  } rows[] = {
      {"named provider whose library is missing", "Broken", nullptr, TESSEL_ERR_NO_PROVIDER},
      {"named provider not registered", "Nobody", nullptr, 34},
      {"the suffix alone names a subkey", ".so", nullptr, 34},
      {"named provider, container missing", "Count", "APP/NOPE", 172},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(Open(r.container, r.provider), r.rc) << r.name;
    // A failed open must leave no handle behind, or a caller could go on to use or close a record
    // that is already gone.
    EXPECT_EQ(hProv_, nullptr) << r.name;
  }
  EXPECT_EQ(Live(CountLib()), 0);

  // Every provider fails, not for want of a library: 167.
  WriteRegistry("[SOFTWARE\\vazad\\Provider\\A]\nImage Path=" + CountLib() +
                "\nDefaultApplication=APP\nDefaultContainer=NOPE\n"
                "[SOFTWARE\\vazad\\Provider\\B]\nImage Path=" + CountMinLib() +
                "\nDefaultApplication=NOAPP\nDefaultContainer=RSAM\n");
  // Provider A gets as far as its application and fails on the container NOPE; B fails already on
  // the application NOAPP. Both libraries load, which sets this case apart from the 34 below, and
  // both must end with no live handle.
  EXPECT_EQ(Open(nullptr, nullptr), 167u);
  EXPECT_EQ(Live(CountLib()), 0);
  EXPECT_EQ(Live(CountMinLib()), 0);
  // Only missing libraries: 34. No provider key at all: 34.
  WriteRegistry("[SOFTWARE\\vazad\\Provider\\A]\nImage Path=" + dir_ + "/none.so\n");
  EXPECT_EQ(Open(nullptr, nullptr), 34u);
  WriteRegistry("[SOFTWARE\\other]\nx=y\n");
  EXPECT_EQ(Open(nullptr, nullptr), 34u);
  // "Count" opened earlier in this test, but rewriting the registry has removed it, so asking for
  // it by name now fails as well.
  EXPECT_EQ(Open(nullptr, "Count"), 34u);
}

TEST_F(OpenTest, FailuresOfTheSteps) {
  // A part longer than its field is refused before anything is loaded.
  const std::string longName(64, 'x');
  EXPECT_EQ(Open(("/TOK/APP/" + longName).c_str(), CountLib().c_str()), TESSEL_ERR_INPUT_LENGTH);
  // An absolute count of 0 needs counters that start afresh for this test; it shows that the
  // length check comes before any contact with the device.
  EXPECT_EQ(Calls(CountLib(), "SKF_ConnectDev"), 0);
  // Here the long part is the application, since the string has no leading slash.
  EXPECT_EQ(Open((longName + "/C").c_str(), CountLib().c_str()), TESSEL_ERR_INPUT_LENGTH);

  const struct {
    const char *container;
    uint32_t rc;
  } rows[] = {
      {"/NODEV/APP/SM2C", 0x6A000023},  // the token's answers, mapped
      {"/TOK/NOAPP/SM2C", 0x6A00002E},
      {"/TOK/APP/NOPE", 172},
  };
  for (const auto &r : rows) {
    uint32_t rc = Open(r.container, CountLib().c_str());
    EXPECT_EQ(rc, r.rc) << r.container;
    EXPECT_EQ(hProv_, nullptr);
    // The rows fail at successive depths: nothing is open after NODEV, the device after NOAPP, the
    // device and the application after NOPE. What was opened must be closed again on the way out.
    EXPECT_EQ(Live(CountLib()), 0) << r.container;
  }
  // Each application was opened and closed again; none could be: 36.
  EXPECT_EQ(Open("/TOK//NOPE", CountLib().c_str()), 36u);
  // The one open without a close is the earlier try at NOAPP, which failed and so left nothing to
  // close. APP in the row after it, and the applications tried for "/TOK//NOPE", count once on
  // each side.
  EXPECT_EQ(Calls(CountLib(), "SKF_OpenApplication"), Calls(CountLib(), "SKF_CloseApplication") + 1);

  // An empty store: no token present, nothing connected.
  setenv("SOFTSKF_STORE", (dir_ + "/empty").c_str(), 1);
  ASSERT_EQ(system(("mkdir -p " + dir_ + "/empty").c_str()), 0);
  // The container string names no device, so one has to be found by enumeration. The unchanged
  // count shows that an empty enumeration ends the open before any connection is tried.
  int connects = Calls(CountLib(), "SKF_ConnectDev");
  EXPECT_EQ(Open("APP/SM2C", CountLib().c_str()), 167u);
  EXPECT_EQ(Calls(CountLib(), "SKF_ConnectDev"), connects);
}

TEST_F(OpenTest, AContainerWithoutKeysTakesItsTypeFromTheApplicationName) {
  // The creation flag makes the container; the factory PIN is still in use
  // in SM2NEW, so it is presented once.
  ASSERT_EQ(Open("/TOK/SM2NEW/NEWC", CountLib().c_str(), SKF_OPEN_CREATE), 0u);
  // The single presentation is the login that creating a container requires; the caller gave no
  // PIN.
  EXPECT_EQ(Calls(CountLib(), "SKF_VerifyPIN"), 1);
  EXPECT_EQ(device()->dwPkAlgId, SKF_PK_SM2);
  EXPECT_EQ(device()->dwKeyBits, 256u);
  Close();
  // Opened again without the flag: no key to export, the name decides.
  ASSERT_EQ(Open("/TOK/SM2NEW/NEWC", CountLib().c_str()), 0u);
  EXPECT_STREQ(device()->szContainer, "NEWC");
  EXPECT_EQ(device()->dwPkAlgId, SKF_PK_SM2);
  uint8_t key[64];
  uint32_t cb = sizeof key;
  // Reading the signing key fails because the new container has no key pair. That confirms that
  // the SM2 type seen above was not taken from an exported key.
  EXPECT_NE(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 2, key, &cb), 0u);
}

TEST_F(OpenTest, TheFactoryPinIsASetting) {
  char pin[64];
  GBUKEY_DefaultUserPin(pin, sizeof pin);
  EXPECT_STREQ(pin, kFactoryPin);
  const std::string ini = dir_ + "/crypt_api.ini";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before Ini_Load reads it.
  std::ofstream(ini) << "skf_default_pin=" << kFactoryPin << "9\n";
  ASSERT_EQ(Ini_Load("crypt_api", ini.c_str()), 0);
  GBUKEY_DefaultUserPin(pin, sizeof pin);
  EXPECT_EQ(std::string(pin), std::string(kFactoryPin) + "9");
  // SM2NEW's PIN is the built-in factory PIN, not the configured one.
  EXPECT_EQ(Open("/TOK/SM2NEW/NEWC", CountLib().c_str(), SKF_OPEN_CREATE), 168u);  // SAR_PIN_INCORRECT, mapped
  // The configured PIN is the factory PIN with a 9 added, which the token refuses. The failure
  // therefore proves that the open presents the setting, and the device and application opened
  // before it must be closed again.
  EXPECT_EQ(Live(CountLib()), 0);
  // The PIN setting belongs to no handle and would outlast this test, so a path that was never
  // written is loaded in place of the file above.
  Ini_Load("crypt_api", (dir_ + "/none.ini").c_str());
}

TEST_F(OpenTest, CreationFlagKeepsAnExistingContainerAndSparesTheTries) {
  // An existing container is opened as it is: keys and certificates stay.
  ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str()), 0u);
  uint8_t before[64], after[64];
  uint32_t cb = sizeof before;
  ASSERT_EQ(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 2, before, &cb), 0u);
  ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str(), SKF_OPEN_CREATE), 0u);
  EXPECT_EQ(device()->dwPkAlgId, SKF_PK_SM2);
  cb = sizeof after;
  ASSERT_EQ(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 2, after, &cb), 0u);
  // An equal public key shows that the flag did not make the container anew; a fresh container
  // would have no key to read, as with NEWC.
  EXPECT_EQ(memcmp(before, after, 64), 0);
  uint32_t cbCert = 0;
  EXPECT_EQ(Slot<PFN_Crypt_ReadCert>(CRYPT_SLOT_READ_CERT)(h(), 2, nullptr, &cbCert), 0u);
  EXPECT_GT(cbCert, 100u);
  // Opening a container that exists needs no login, so no PIN is presented even with the flag set.
  EXPECT_EQ(Calls(CountLib(), "SKF_VerifyPIN"), 0);

  // APP's PIN is not the factory PIN any more once changed: it is not tried,
  // the container cannot be made without a login, no try is lost.
  ASSERT_EQ(Slot<PFN_Crypt_ChangePin>(CRYPT_SLOT_CHANGE_PIN)(h(), kUserPin, "user-pin-2"), 0u);
  Close();
  // The count is taken after the PIN change, so whatever that call did is left out and only the
  // open below is measured.
  int verifies = Calls(CountLib(), "SKF_VerifyPIN");
  EXPECT_EQ(Open("/TOK/APP/FRESH", CountLib().c_str(), SKF_OPEN_CREATE), TESSEL_ERR_NOT_LOGGED_IN);
  EXPECT_EQ(Calls(CountLib(), "SKF_VerifyPIN"), verifies);
  EXPECT_EQ(Live(CountLib()), 0);
  ASSERT_EQ(Open("/TOK/APP/SM2C", CountLib().c_str()), 0u);
  // The tries left are added to the error code. A try used up by the failed creation would show
  // here as kUserRetries - 2.
  EXPECT_EQ(Login("wrong-pin"), TESSEL_ERR_WRONG_PIN + kUserRetries - 1);  // all tries were still there

  // An empty container name with the flag: 36.
  EXPECT_EQ(Open("/TOK/APP", CountLib().c_str(), SKF_OPEN_CREATE), 36u);
}

TEST_F(OpenTest, WrongPinTriesLeftLockedAndChange) {
  ASSERT_EQ(Open("/TOK/APP/SM2C", "Count"), 0u);
  EXPECT_EQ(Slot<PFN_Crypt_Login>(CRYPT_SLOT_LOGIN)(nullptr, kUserPin), 35u);
  EXPECT_EQ(Login(nullptr), TESSEL_ERR_PARAMETER);
  // If kUserRetries were 5, the loop would expect 4, 3, 2 and 1 tries left. It stops at 1 because
  // the try that leaves none is answered with the locked code, checked next. The null PIN above
  // has cost no try, or the first answer would already be one lower.
  for (uint32_t left = kUserRetries - 1; left >= 1; --left) EXPECT_EQ(Login("wrong-pin"), TESSEL_ERR_WRONG_PIN + left);
  EXPECT_EQ(Login("wrong-pin"), TESSEL_ERR_PIN_LOCKED);
  // Once locked, the right PIN is refused too.
  EXPECT_EQ(Login(kUserPin), TESSEL_ERR_PIN_LOCKED);
  // The administrator unblocks it with a new user PIN.
  EXPECT_EQ(Slot<PFN_Crypt_UnblockPin>(CRYPT_SLOT_UNBLOCK_PIN)(h(), "bad-admin", "user-pin-3"),
            TESSEL_ERR_WRONG_PIN + 9);  // ten administrator tries
  // No user login has succeeded by this point, so unblocking rests on the administrator PIN alone.
  // It also makes the old user PIN void by setting a new one.
  ASSERT_EQ(Slot<PFN_Crypt_UnblockPin>(CRYPT_SLOT_UNBLOCK_PIN)(h(), kAdminPin, "user-pin-3"), 0u);
  EXPECT_EQ(Login("user-pin-3"), 0u);
}

TEST_F(OpenTest, PinChange) {
  ASSERT_EQ(Open("/TOK/APP/RSAC", "Count"), 0u);
  auto change = Slot<PFN_Crypt_ChangePin>(CRYPT_SLOT_CHANGE_PIN);
  // A wrong old PIN costs a try, just like a wrong login.
  EXPECT_EQ(change(h(), "wrong-pin", "user-pin-2"), TESSEL_ERR_WRONG_PIN + kUserRetries - 1);
  EXPECT_EQ(change(h(), kUserPin, nullptr), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(change(nullptr, kUserPin, "user-pin-2"), 35u);
  ASSERT_EQ(change(h(), kUserPin, "user-pin-2"), 0u);
  Close();
  ASSERT_EQ(Open("/TOK/APP/RSAC", "Count"), 0u);
  // The wrong change above used up one try, yet the answer again leaves kUserRetries - 1, so the
  // successful change has put the counter back to full.
  EXPECT_EQ(Login(kUserPin), TESSEL_ERR_WRONG_PIN + kUserRetries - 1);
  EXPECT_EQ(Login("user-pin-2"), 0u);
}

TEST_F(OpenTest, ARecordWithoutADeviceAnswersWithCodes) {
  // The flag gives a record that has no token behind it. The slots called below must answer with
  // an error and not follow a device pointer that was never set.
  ASSERT_EQ(Open(nullptr, nullptr, SKF_OPEN_NO_DEVICE), 0u);
  uint8_t buf[256];
  uint32_t cb = sizeof buf;
  EXPECT_EQ(Login(kUserPin), TESSEL_ERR_INVALID_HANDLE);
  EXPECT_EQ(Slot<PFN_Crypt_ReadCert>(CRYPT_SLOT_READ_CERT)(h(), 0, buf, &cb), TESSEL_ERR_INVALID_HANDLE);
  // The refused call may have changed cb, so the buffer size is put back before the next one.
  cb = sizeof buf;
  EXPECT_EQ(Slot<PFN_Crypt_ReadPublicKey>(CRYPT_SLOT_READ_PUBLIC_KEY)(h(), 2, buf, &cb), TESSEL_ERR_INVALID_HANDLE);
  cb = sizeof buf;
  EXPECT_NE(Slot<PFN_Crypt_Sign>(CRYPT_SLOT_SIGN)(h(), buf, 10, 0, 2, buf, &cb), 0u);
  EXPECT_NE(Slot<PFN_Crypt_ReadFile>(CRYPT_SLOT_READ_FILE)(h(), "f", buf, &cb), 0u);
  Close();  // frees the record (the sanitizer build checks)
}

TEST_F(OpenTest, EverySlotAnswersBadArgumentsWithCodes) {
  ASSERT_EQ(Open("/TOK/APP/SM2C", "Count"), 0u);
  ASSERT_EQ(Login(), 0u);
  CRYPT_HANDLE d = h();
  const uint32_t kHuge = 0xFFFFFFFFu;
  uint8_t buf[64] = {0};
  uint32_t cb = sizeof buf;
  SkfKey emptyKey = {};  // a key record without a token handle
  const std::string longName(300, 'n');
  CRYPT_HANDLE opened = reinterpret_cast<CRYPT_HANDLE>(1);
  // Each call is wrapped in a lambda that runs only in the loop below. The capture is by
  // reference, so the calls see cb as reset for their row. kHuge beside a null pointer would make
  // a function that trusts the length read far beyond any buffer. Some rows break two rules at
  // once and fix which is judged first: encrypting null data with a key without a handle gives 47,
  // the key's code.
  const struct {
    const char *name;
    std::function<uint32_t()> call;
    uint32_t rc;
  } rows[] = {
      {"open without an out pointer", [&] { return GBUKEY_OpenDevice(nullptr, "C", "Count", PROV_SKF, 0); }, 11},
      {"open with an over-long container", [&] { return GBUKEY_OpenDevice(&opened, longName.c_str(), "Count", PROV_SKF, 0); }, 7},
      {"open with an over-long provider", [&] { return GBUKEY_OpenDevice(&opened, "C", longName.c_str(), PROV_SKF, 0); }, 34},
      {"close of nothing", [&] { return GBUKEY_CloseDevice(nullptr); }, 0},
      {"login, no PIN", [&] { return GBUKEY_Login(d, nullptr); }, 11},
      {"change, no new PIN", [&] { return GBUKEY_ChangePin(d, kUserPin, nullptr); }, 11},
      {"unblock, no device", [&] { return GBUKEY_UnblockPin(nullptr, "a", "b"); }, 35},
      {"read certificate, no length", [&] { return GBUKEY_ReadCert(d, 2, nullptr, nullptr); }, 0},
      {"write certificate, no bytes", [&] { return GBUKEY_WriteCert(d, 1, nullptr, 5); }, 88},
      {"random, no buffer", [&] { return GBUKEY_GenRandom(d, 16, nullptr); }, 11},
      {"public key, no length", [&] { return GBUKEY_ReadPublicKey(d, 2, nullptr, nullptr); }, 0},
      {"hash, no data but a length", [&] { return GBUKEY_Hash(d, nullptr, kHuge, 0x21, buf, &cb); }, 11},
      {"key pair, size query", [&] { return GBUKEY_GenKeyPair(d, 2, nullptr, nullptr, nullptr, nullptr); }, 0},
      {"encrypt, no data", [&] { return GBUKEY_PublicEncrypt(d, nullptr, kHuge, 1, buf, &cb, nullptr, 0); }, 88},
      {"encrypt, over-long data", [&] { return GBUKEY_PublicEncrypt(d, buf, kHuge, 1, buf, &cb, nullptr, 0); }, 7},
      {"decrypt, no data", [&] { return GBUKEY_PrivateDecrypt(d, nullptr, kHuge, 1, buf, &cb); }, 88},
      {"decrypt, over-long data", [&] { return GBUKEY_PrivateDecrypt(d, buf, kHuge, 1, buf, &cb); }, 7},
      {"sign, no data but a length", [&] { return GBUKEY_Sign(d, nullptr, kHuge, 0, 2, buf, &cb); }, 11},
      {"sign raw, over-long digest", [&] { return GBUKEY_Sign(d, buf, 129, 1, 2, buf, &cb); }, 9},
      {"sign hash, none", [&] { return GBUKEY_SignHash(d, nullptr, 0, 0, 2, buf, &cb); }, 88},
      {"verify, no signature", [&] { return GBUKEY_VerifySign(d, buf, 10, 0, 2, nullptr, 64, nullptr, 0); }, 88},
      {"verify, no given key", [&] { return GBUKEY_VerifySign(d, buf, 10, 0, 0x40, buf, 64, nullptr, 64); }, 88},
      {"parameter, no length", [&] { return GBUKEY_GetProvParam(d, 14, nullptr, nullptr, 0); }, 0},
      {"import key, no data", [&] { return GBUKEY_ImportKey(d, 1, nullptr, kHuge); }, 88},
      {"read file, no name", [&] { return GBUKEY_ReadFile(d, nullptr, buf, &cb); }, 88},
      {"write file, no data", [&] { return GBUKEY_WriteFile(d, "f", nullptr, 5); }, 88},
      {"one-shot encrypt, no key", [&] { return GBUKEY_Encrypt(d, buf, 16, SGD_SM4_ECB, buf, &cb, nullptr, 16); }, 11},
      {"one-shot encrypt, long key", [&] { return GBUKEY_Encrypt(d, buf, 16, SGD_SM4_ECB, buf, &cb, buf, 33); }, 7},
      {"session key, no record", [&] { return GBUKEY_GenSecKey(d, SGD_SM4_ECB, 0, nullptr); }, 11},
      {"export session key, none", [&] { return GBUKEY_ExportSecKey(d, nullptr, 1, buf, &cb, nullptr, 0); }, 11},
      {"import session key, no data", [&] { return GBUKEY_ImportSecKey(d, nullptr, kHuge, SGD_SM4_ECB, 1, nullptr); }, 11},
      {"destroy nothing", [&] { return GBUKEY_DestroyKey(d, nullptr); }, 0},
      {"encrypt, key without handle", [&] { return GBUKEY_EncryptEx(d, &emptyKey, buf, 16, 0, buf, &cb); }, 47},
      {"encrypt, no data but a length", [&] { return GBUKEY_EncryptEx(d, &emptyKey, nullptr, kHuge, 0, buf, &cb); }, 47},
      {"decrypt steps, no key", [&] { return GBUKEY_DecryptUpdate(d, nullptr, buf, 16, buf, &cb); }, 47},
      {"export key bytes, no key", [&] { return GBUKEY_ExportKey(d, nullptr, 0, 0x00300003, 0, buf, &cb); }, 11},
      {"derive, no bytes", [&] { return GBUKEY_DeriveKey(d, SGD_SM4_ECB, nullptr, 16, 0, nullptr); }, 11},
      {"encrypt steps, key without handle", [&] { return GBUKEY_EncryptInit(d, &emptyKey, SGD_SM4_ECB, nullptr, 0); }, 47},
      {"seal, no device", [&] { return GBUKEY_ReadESealData(nullptr, buf, &cb); }, 35},
  };
  for (const auto &r : rows) {
    // A row may write to cb, so without the reset the outcome of one row would depend on those
    // before it.
    cb = sizeof buf;
    EXPECT_EQ(r.call(), r.rc) << r.name;
  }
  // The device still works.
  cb = sizeof buf;
  EXPECT_EQ(GBUKEY_ReadPublicKey(d, 2, buf, &cb), 0u);

  // One library opened directly: missing names are empty names.
  SkfDevice *direct = nullptr;
  EXPECT_EQ(DoOpenDevice(nullptr, CountLib().c_str(), "", "", "", 0, PROV_SKF), 11u);
  EXPECT_EQ(DoOpenDevice(&direct, "", "", "", "", 0, PROV_SKF), 34u);
  EXPECT_EQ(DoOpenDevice(&direct, nullptr, "", "", "", 0, PROV_SKF), 34u);
  // Null names count as empty ones, so the first device, application and container are taken, and
  // SM2C opens just as it does for "/".
  ASSERT_EQ(DoOpenDevice(&direct, CountLib().c_str(), nullptr, nullptr, nullptr, 0, PROV_SKF), 0u);
  EXPECT_STREQ(direct->szContainer, "SM2C");
  EXPECT_EQ(GBUKEY_CloseDevice(direct), 0u);
}

// The key bytes as the trace would dump them.
std::string DumpText(const uint8_t *pb, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x ", pb[i]);
    s += buf;
  }
  return s;
}

TEST_F(OpenTest, TheTraceHoldsNoPinAndNoKeyBytes) {
  char savedFile[256];
  // The trace file and mask belong to no handle, so they are saved here and put back before the
  // checks; otherwise later tests would go on writing to this test's file.
  Log_GetFile(savedFile, sizeof savedFile);
  const uint32_t savedMask = Log_GetMask();
  const std::string trace = dir_ + "/trace.log";
  std::ofstream(trace).close();  // the trace is written only to a file that exists
  Log_SetFile(trace.c_str());
  Log_SetMask(0xFFFFFFFFu);

  ASSERT_EQ(Open("/TOK/APP/SM2C", "Count"), 0u);
  // A mistyped PIN is often close to the real one, so the refused PIN must stay out of the trace
  // as well.
  EXPECT_EQ(Login("wrong-pin-77"), TESSEL_ERR_WRONG_PIN + kUserRetries - 1);
  ASSERT_EQ(Login(), 0u);
  ASSERT_EQ(Slot<PFN_Crypt_ChangePin>(CRYPT_SLOT_CHANGE_PIN)(h(), kUserPin, "changed-pin-99"), 0u);
  const uint8_t given[16] = {0x5a, 0xa5, 0x3c, 0xc3, 0x11, 0x22, 0x33, 0x44,
                             0x99, 0x88, 0x77, 0x66, 0xde, 0xad, 0xbe, 0xef};
  KEY derived = {}, generated = {}, imported = {};
  // From here on, key bytes are handled in several ways: derived from given bytes, generated,
  // wrapped under key kind 1, imported again and decrypted into a plain buffer.
  ASSERT_EQ(Slot<PFN_Crypt_DeriveKey>(CRYPT_SLOT_DERIVE_KEY)(h(), SGD_SM4_ECB, given, 16, 0, &derived), 0u);
  ASSERT_EQ(Slot<PFN_Crypt_GenSecKey>(CRYPT_SLOT_GEN_SEC_KEY)(h(), SGD_SM4_ECB, 0, &generated), 0u);
  uint8_t wrapped[400];
  uint32_t cb = sizeof wrapped;
  ASSERT_EQ(Slot<PFN_Crypt_ExportSecKey>(CRYPT_SLOT_EXPORT_SEC_KEY)(h(), generated.hKey, 1, wrapped, &cb, nullptr, 0),
            0u);
  ASSERT_EQ(Slot<PFN_Crypt_ImportSecKey>(CRYPT_SLOT_IMPORT_SEC_KEY)(h(), wrapped, cb, SGD_SM4_ECB, 1, &imported), 0u);
  uint8_t plain[64];
  uint32_t cbPlain = sizeof plain;
  ASSERT_EQ(Slot<PFN_Crypt_PrivateDecrypt>(CRYPT_SLOT_PRIVATE_DECRYPT)(h(), wrapped, cb, 1, plain, &cbPlain), 0u);
  // The key bytes are copied out as text now, because the record behind hKey must not be read any
  // more once Crypt_DestroyKey has run.
  const std::string generatedDump = DumpText(static_cast<SkfKey *>(generated.hKey)->bKey, 16);
  for (KEY *k : {&derived, &generated, &imported})
    EXPECT_EQ(Slot<PFN_Crypt_DestroyKey>(CRYPT_SLOT_DESTROY_KEY)(h(), k->hKey), 0u);
  Close();

  Log_SetMask(savedMask);
  Log_SetFile(savedFile);
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  // Without this positive check, an empty trace would pass the searches below, which look only for
  // what must be absent.
  EXPECT_NE(t.find("GBUKEY_OpenDevice"), std::string::npos);  // the trace was written
  EXPECT_NE(t.find("GBUKEY:Crypt_DeriveKey"), std::string::npos);
  // The 16-byte keys are searched for in halves, because a dump that breaks or spaces its lines
  // after 8 bytes would hide the whole string: 48 characters of text are cut at 24. The last entry
  // looks for the given key as raw bytes; its length is passed explicitly because the array has no
  // terminating zero.
  for (const std::string &secret : {std::string("wrong-pin-77"), std::string(kUserPin), std::string("changed-pin-99"),
                                    DumpText(given, 8), DumpText(given + 8, 8), generatedDump.substr(0, 24),
                                    generatedDump.substr(24), std::string(reinterpret_cast<const char *>(given), 8)})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace gbtest
