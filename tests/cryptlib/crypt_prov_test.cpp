// Provider handles and dispatch, driven through a real backend module.
#include "cryptlib/crypt_ext/crypt_prov.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "cryptlib/crypt_api.h"
#include "platform/platform.h"
#include "tests/cryptlib/fixtures/test_backend.h"
#include "tests/test_util.h"

namespace {

const std::string kModule = testutil::FixtureFile(TESSEL_TEST_MODULE_DIR, "test_backend");
const std::string kNoExport = testutil::FixtureFile(TESSEL_TEST_MODULE_DIR, "test_backend_noexport");

// The fixture keeps its own reference to the backend module and reaches its counters and settings
// through exported functions. The library opens the same file and gets the same instance, so a
// test can steer the backend and see what arrived there.
class ProvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = Plat_LoadModule(kModule.c_str());
    ASSERT_NE(module_, nullptr) << Plat_ModuleError();
    stats_ = reinterpret_cast<PFN_TestBackend_Stats>(Plat_GetSymbol(module_, "TestBackend_Stats"));
    set_ = reinterpret_cast<PFN_TestBackend_Set>(Plat_GetSymbol(module_, "TestBackend_Set"));
    auto reset = reinterpret_cast<PFN_TestBackend_Reset>(Plat_GetSymbol(module_, "TestBackend_Reset"));
    ASSERT_TRUE(stats_ && set_ && reset);
    reset();
    // The arguments are, in order, the results of the list export, Initialize, open and close, and
    // a switch that makes open return a null handle. All zeros means that everything succeeds.
    set_(0, 0, 0, 0, 0);
  }
  void TearDown() override {
    // Unloading the library's module list unloads the fixture, so every
    // test starts from a fresh module.
    Plat_FreeModule(module_);
    Crypt_Uninitialize(0);
  }
  const TestBackendStats &Stats() { return *stats_(); }

  void *module_ = nullptr;
  PFN_TestBackend_Stats stats_ = nullptr;
  PFN_TestBackend_Set set_ = nullptr;
};

TEST_F(ProvTest, OpensThroughModuleAndPassesArguments) {
  HPROV h = nullptr;
  ASSERT_EQ(Crypt_OpenDevice(&h, "container1", kModule.c_str(), 0x400, 0x55), 0u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Stats().getListCalls, 1);
  EXPECT_EQ(Stats().initializeCalls, 1);
  EXPECT_EQ(Stats().openCalls, 1);
  EXPECT_STREQ(Stats().lastContainer, "container1");
  EXPECT_EQ(Stats().lastProvider, kModule);
  EXPECT_EQ(Stats().lastProvType, 0x400u);
  EXPECT_EQ(Stats().lastFlags, 0x55u);
  EXPECT_EQ(h->dwProvType, 0x400u);
  EXPECT_NE(h->hBackend, nullptr);

  EXPECT_EQ(Crypt_Login(h, "123456"), 0u);
  // The backend's error for this PIN reaches the caller unchanged, and the recorded PIN shows that
  // the string was handed over.
  EXPECT_EQ(Crypt_Login(h, "000000"), 0x381063C4u);
  EXPECT_STREQ(Stats().lastPin, "000000");
  EXPECT_EQ(Crypt_CloseDevice(h), 0u);
  EXPECT_EQ(Stats().closeCalls, 1);
}

TEST_F(ProvTest, TakeoverTypeAndTypesWithBit400SelectTheModule) {
  // All three values contain bit 0x400, and the handle keeps the full type rather than just that
  // bit. A null container name is allowed and recorded as "(null)".
  for (uint32_t type : {0x604u, 0x602u, 0x7FFu}) {
    HPROV h = nullptr;
    ASSERT_EQ(Crypt_OpenDevice(&h, nullptr, kModule.c_str(), type, 0), 0u) << std::hex << type;
    EXPECT_EQ(h->dwProvType, type);
    EXPECT_STREQ(Stats().lastContainer, "(null)");
    EXPECT_EQ(Crypt_CloseDevice(h), 0u);
  }
  // One module entry serves every open: its list is fetched and initialised once.
  EXPECT_EQ(Stats().getListCalls, 1);
  EXPECT_EQ(Stats().initializeCalls, 1);
}

TEST_F(ProvTest, ModuleNameComparesWithoutCaseAndSuffixIsAppended) {
  // Without its suffix the path names no file as it stands, so the open succeeds only if the
  // library appends the suffix.
  std::string withoutSuffix = kModule.substr(0, kModule.size() - strlen(Plat_ModuleSuffix()));
  HPROV h = nullptr;
  ASSERT_EQ(Crypt_OpenDevice(&h, "c", withoutSuffix.c_str(), 0x400, 0), 0u);
  EXPECT_EQ(Crypt_CloseDevice(h), 0u);

  // The same name in other case finds the listed module: no new load, no
  // second Initialize (a real load of this path would fail: no such file).
  std::string upper = withoutSuffix;
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_EQ(Crypt_OpenDevice(&h, "c", upper.c_str(), 0x400, 0), 0u);
  EXPECT_EQ(Stats().initializeCalls, 1);
  // Two opens with one Initialize show that the second open reused the listed module but still
  // made a new backend handle.
  EXPECT_EQ(Stats().openCalls, 2);
  EXPECT_EQ(Crypt_CloseDevice(h), 0u);
}

TEST_F(ProvTest, SuffixInAnyCaseIsKept) {
  PROV *entry = nullptr;
  // "X.SO" already ends in the suffix: loaded as given, which fails, and
  // the failure is 0x22 with no entry.
  EXPECT_EQ(Crypt_LoadCspModule(&entry, "/nonexistent/X.SO", 0x400), 0x22u);
  EXPECT_EQ(entry, nullptr);
  std::ifstream log("QTX_Simple.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The closing parenthesis in the search text matters: with a second suffix appended, the path in
  // the log would go on after "X.SO" and not match. A substring search is used because the log can
  // hold other lines.
  EXPECT_NE(text.find("LoadModule(path=/nonexistent/X.SO) hModule="), std::string::npos) << text;
}

// Each row lets a single step fail while the steps before it succeed, and the code of that step
// must come back from the open.
TEST_F(ProvTest, FailuresOfTheModule) {
  struct Case {
    const char *name;
    uint32_t getList, initialize, open;
    uint32_t expected;
  };
  const Case cases[] = {
      {"list export fails", 0x21, 0, 0, 0x21},
      {"Initialize fails", 0, 0x2A, 0, 0x2A},
      {"open slot fails", 0, 0, 0x24, 0x24},
  };
  for (const Case &c : cases) {
    set_(c.getList, c.initialize, c.open, 0, 0);
    // The handle starts as a non-null value, so the null check proves that a failed open clears
    // it.
    HPROV h = reinterpret_cast<HPROV>(0x1);
    EXPECT_EQ(Crypt_OpenDevice(&h, "c", kModule.c_str(), 0x400, 0), c.expected) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
    // The module list is emptied after each row, since a module already listed would not be
    // fetched and initialised again and the next row could not fail there. SetUp then loads the
    // module once more, which also gives TearDown something to free.
    Plat_FreeModule(module_);
    Crypt_Uninitialize(0);
    SetUp();
  }
}

// Opening fails with 0x22, but the entry remains with a module handle and no function list.
// Loading it again therefore succeeds, so success alone does not mean that an entry can be used;
// pFuncList has to be checked.
TEST_F(ProvTest, ModuleWithoutExportStaysListed) {
  HPROV h = nullptr;
  EXPECT_EQ(Crypt_OpenDevice(&h, "c", kNoExport.c_str(), 0x400, 0), 0x22u);
  EXPECT_EQ(h, nullptr);
  PROV *entry = nullptr;
  ASSERT_EQ(Crypt_LoadCspModule(&entry, kNoExport.c_str(), 0x400), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->hModuleCsp, nullptr);
  EXPECT_EQ(entry->pFuncList, nullptr);
}

TEST_F(ProvTest, HandleWithoutBackendHandle) {
  set_(0, 0, 0, 0, 1);  // slot 0 succeeds but returns a null handle
  HPROV h = nullptr;
  ASSERT_EQ(Crypt_OpenDevice(&h, "c", kModule.c_str(), 0x400, 0), 0u);
  // IsValidProv takes the address of the handle, not the handle itself, so a void pointer copy is
  // needed.
  void *raw = h;
  EXPECT_EQ(IsValidProv(&raw), 0x23u);
  EXPECT_EQ(Crypt_Login(h, "123456"), 0x23u);
  EXPECT_EQ(Stats().loginCalls, 0);
  EXPECT_EQ(Crypt_CloseDevice(h), 0x23u);  // the record is freed all the same
  EXPECT_EQ(Stats().closeCalls, 0);
}

// An error from the close slot is passed to the caller instead of being hidden.
TEST_F(ProvTest, CloseReportsBackendResult) {
  set_(0, 0, 0, 0x2A, 0);
  HPROV h = nullptr;
  ASSERT_EQ(Crypt_OpenDevice(&h, "c", kModule.c_str(), 0x400, 0), 0u);
  EXPECT_EQ(Crypt_CloseDevice(h), 0x2Au);
}

// These cases need no fixture, since none of the types leads to a module. Each gives 0x22 and a
// cleared handle, whether its row is absent or has no backend.
TEST(ProvDispatch, ProviderTypesWithoutBackend) {
  struct Case {
    const char *name;
    uint32_t type;
  };
  const Case cases[] = {{"CryptoAPI 0", 0},       {"CryptoAPI 1", 1},     {"CryptoAPI 0x7F", 0x7F},
                        {"no row 0x80", 0x80},   {"PKCS#11", 0x200},     {"key file", 0x800},
                        {"no row 0x801", 0x801}, {"SKF not built", 0x802}, {"IC card", 0x811}};
  for (const Case &c : cases) {
    HPROV h = reinterpret_cast<HPROV>(0x1);
    EXPECT_EQ(Crypt_OpenDevice(&h, "c", "p", c.type, 0), 0x22u) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
  }
}

// The limit is 259 characters for both the container and the provider name. A longer name is
// refused before the handle is written, so the caller's value survives; once the check is passed,
// a failed open sets it to null.
TEST(ProvDispatch, NameLengthsAreCheckedFirst) {
  std::string ok(259, 'a');
  std::string tooLong(260, 'a');
  HPROV sentinel = reinterpret_cast<HPROV>(0x1);
  HPROV h = sentinel;
  EXPECT_EQ(Crypt_OpenDevice(&h, tooLong.c_str(), "p", 0x802, 0), 7u);
  EXPECT_EQ(h, sentinel);
  EXPECT_EQ(Crypt_OpenDevice(&h, "c", tooLong.c_str(), 0x802, 0), 7u);
  EXPECT_EQ(h, sentinel);
  // 259 characters pass the check and reach the backend choice.
  EXPECT_EQ(Crypt_OpenDevice(&h, ok.c_str(), ok.c_str(), 0x801, 0), 0x22u);
  EXPECT_EQ(h, nullptr);
}

TEST(ProvDispatch, NullHandles) {
  // Closing a null handle is a harmless success, while the operations that need a device report
  // 0x23.
  EXPECT_EQ(Crypt_CloseDevice(nullptr), 0u);
  void *h = nullptr;
  EXPECT_EQ(IsValidProv(&h), 0x23u);
  // Both a null address and an address holding a null handle are rejected.
  EXPECT_EQ(IsValidProv(nullptr), 0x23u);
  EXPECT_EQ(Crypt_Login(nullptr, "1"), 0x23u);
  EXPECT_EQ(Crypt_ChangePin(nullptr, "1", "2"), 0x23u);
}

}  // namespace
