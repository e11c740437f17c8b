// With every trace mask on, the service layer's trace of PIN checks, PIN
// changes and session keys holds no PIN and no key bytes.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"
#include "tests/integration/soft_token.h"

namespace {

using ServiceTrace = SoftTokenTest;

// Every run of six bytes of a key as the trace would dump them ("5a a5 ...").
std::vector<std::string> DumpRuns(const uint8_t *pb, size_t cb) {
  // The windows overlap, moving on one byte at a time, so a key is found wherever a dump line
  // starts within it. Sixteen bytes give 11 runs, i from 0 to 10; fewer than six give none.
  std::vector<std::string> runs;
  // Written as a sum because cb is unsigned: cb - 6 would wrap round to a huge bound for a short
  // input.
  for (size_t i = 0; i + 6 <= cb; ++i) {
    char text[32];
    snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x", pb[i], pb[i + 1], pb[i + 2], pb[i + 3], pb[i + 4],
             pb[i + 5]);
    runs.push_back(text);
  }
  return runs;
}

TEST_F(ServiceTrace, HoldsNoPinAndNoKeyBytes) {
  // The trace file and mask are settings of the whole process, so they are kept here and put back
  // once the calls are done.
  char savedFile[256];
  Log_GetFile(savedFile, sizeof savedFile);
  const uint32_t savedMask = Log_GetMask();
  testutil::TempDir logDir;
  const std::string trace = logDir.File("trace.log");
  std::ofstream(trace).close();  // the trace is written only to a file that exists
  Log_SetFile(trace.c_str());
  Log_SetMask(0xFFFFFFFFu);

  HPROV h = nullptr;
  ASSERT_EQ(Crypt_OpenDevice(&h, "SM2", "SoftToken", PROV_SKF, 0), 0u);
  // The refused PIN comes first, so the trace also covers the failing path of a login.
  EXPECT_TRUE(TESSEL_IS_WRONG_PIN(Crypt_Login(h, "wrong-pin-31")));
  ASSERT_EQ(Crypt_Login(h, kUserPin), 0u);
  ASSERT_EQ(Crypt_ChangePin(h, kUserPin, "changed-pin-42"), 0u);
  const Bytes given = FromHex("5aa53cc31122334499887766deadbeef");
  KEY *derived = nullptr, *plainImport = nullptr, *generated = nullptr, *unwrapped = nullptr;
  ASSERT_EQ(Crypt_DeriveKey(h, ALG_SM4_CBC, given.data(), 16, 0, &derived), 0u);
  ASSERT_EQ(Crypt_ImportSecKey(h, given.data(), 16, ALG_SM4_ECB, 0, &plainImport), 0u);
  ASSERT_EQ(Crypt_GenSecKey(h, ALG_SM4_CBC, 0, &generated), 0u);
  // A copy, because the key object is destroyed before the trace is searched.
  const Bytes generatedBytes(generated->bKey, generated->bKey + 16);
  uint8_t wrapped[600];
  // In: the room in wrapped. Out: the length of the blob, which the import below takes.
  uint32_t cb = sizeof wrapped;
  ASSERT_EQ(DoExportSecKey(h, generated, 1, wrapped, &cb, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(Crypt_ImportSecKey(h, wrapped, cb, ALG_SM4_CBC, 1, &unwrapped), 0u);
  const Bytes content = FromText("some content");
  uint8_t cipher[64];
  uint32_t cbCipher = sizeof cipher;
  ASSERT_EQ(Crypt_EncryptEx(h, unwrapped, content.data(), static_cast<uint32_t>(content.size()), ALG_SM4_CBC, cipher,
                            &cbCipher),
            0u);
  for (KEY *k : {derived, plainImport, generated, unwrapped}) EXPECT_EQ(Crypt_DestroyKey(h, k), 0u);
  EXPECT_EQ(Crypt_CloseDevice(h), 0u);

  // The settings go back before the file is read, so nothing more is added to it during the
  // search.
  Log_SetMask(savedMask);
  Log_SetFile(savedFile);
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  // The trace was written, the session-key calls included.
  for (const char *name : {"Crypt_Login", "Crypt_ChangePin", "Crypt_DeriveKey", "Crypt_ImportSecKey", "DoExportSecKey",
                           "Crypt_EncryptEx", "Crypt_DestroyKey"})
    EXPECT_NE(t.find(name), std::string::npos) << name;
  for (const char *pin : {"wrong-pin-31", kUserPin, "changed-pin-42"})
    EXPECT_EQ(t.find(pin), std::string::npos) << "a PIN in the trace";
  // Two byte strings cover four keys: given went into the derivation and the plain import, and the
  // generated key came back through the wrapped import.
  for (const Bytes *key : {&given, &generatedBytes})
    for (const std::string &run : DumpRuns(key->data(), key->size()))
      EXPECT_EQ(t.find(run), std::string::npos) << "key bytes in the trace: " << run;
}

}  // namespace
