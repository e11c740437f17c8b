// The token libraries export the SKF entry points and nothing else; the
// reduced library lacks every vendor extension.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/softskf/skf_lib.h"
#include "tests/test_util.h"

using namespace skftest;

namespace {

// These tests check which symbols the two token libraries export and which entry points the
// reduced one binds. DefinedSymbols runs nm on a library and keeps the text after the last space
// of each output line, so "0000a1b0 T SKF_ReadFile" yields "SKF_ReadFile". A failed popen gives an
// empty set, which the first test rejects before comparing the set with the two name lists. The
// second test loads the reduced library and looks at the bound pointers themselves.
std::set<std::string> DefinedSymbols(const std::string &lib) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + lib + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t sp = s.find_last_of(' ');
    names.insert(sp == std::string::npos ? s : s.substr(sp + 1));
  }
  pclose(p);
  return names;
}

// Turns each entry of the function lists into its quoted name, so these arrays follow the lists
// without a second copy to maintain.
#define SKFTEST_NAME(name, params) #name,
const char *const kStandard[] = {SKF_STANDARD_FUNCTIONS(SKFTEST_NAME)};
const char *const kExtensions[] = {SKF_EXTENSION_FUNCTIONS(SKFTEST_NAME)};
#undef SKFTEST_NAME

TEST(SoftSkfExports, OnlyTheEntryPoints) {
  for (const std::string &lib : {testutil::ModuleFile(TESSEL_LIB_DIR, "softskf"), MinLibraryPath()}) {
    SCOPED_TRACE(lib);
    std::set<std::string> names = DefinedSymbols(lib);
    ASSERT_FALSE(names.empty());
    for (const std::string &n : names) EXPECT_EQ(n.compare(0, 4, "SKF_"), 0) << n;
    for (const char *n : kStandard) EXPECT_EQ(names.count(n), 1u) << n;
    bool full = lib.find("-min") == std::string::npos;
    for (const char *n : kExtensions) EXPECT_EQ(names.count(n), full ? 1u : 0u) << n;
    // The prefix check alone would let SKF_ECCModMultAdd through, so its absence is checked by
    // name, in both libraries.
    EXPECT_EQ(names.count("SKF_ECCModMultAdd") + names.count("EPS_ReadESealData"), 0u);
  }
}

// Load must succeed even though extensions are missing. Their pointers then stay null, so a caller
// has to test an extension pointer before calling through it.
TEST(SoftSkfExports, TheReducedLibraryBindsWithoutExtensions) {
  SkfLib lib;
  ASSERT_TRUE(lib.Load(MinLibraryPath()));
  EXPECT_NE(lib.SKF_ExportCertificate, nullptr);
  EXPECT_NE(lib.SKF_ReadFile, nullptr);
  EXPECT_EQ(lib.SKF_ExportCACertificate, nullptr);
  EXPECT_EQ(lib.SKF_ImportCACertificate, nullptr);
  EXPECT_EQ(lib.SKF_ECCDecrypt, nullptr);
  EXPECT_EQ(lib.SKF_RSADecrypt, nullptr);
  EXPECT_EQ(lib.SKF_ECCMultAdd, nullptr);
}

}  // namespace
