// The template token, the per-test store and registry, and OpenSSL checks.
#include "tests/gbukey/token_env.h"

#include <sys/stat.h>

#include <openssl/ec.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace gbtest {

namespace {

const std::string kTool = std::string(TESSEL_BUILD_DIR) + "/bin/tessel-token";
const std::string kTestLibDir = std::string(TESSEL_BUILD_DIR) + "/tests/lib";

// PIN files are read only when their owner alone may read them.
void WriteText(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes and before the tool reads the file.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
}

// The command line goes through the shell, so arguments are split at spaces and a path containing
// one would break apart. Standard error is folded into the pipe, and the collected text is shown
// only when the tool fails.
bool RunTool(const std::string &args) {
  std::string cmd = kTool + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  // The pipe has been read to its end by now; closing it earlier could cut off a tool that is
  // still writing.
  int status = pclose(p);
  if (status != 0) fprintf(stderr, "%s\n%s", cmd.c_str(), text.c_str());
  return status == 0;
}

// The template store, made once per program.
struct Template {
  skftest::TempDir dir;
  bool ok = false;
  Template() {
    const std::string d = dir.path;
    const std::string full = skftest::LibraryPath();
    const std::string min = skftest::MinLibraryPath();
    // The tool processes inherit this variable, which is how the steps without a --store option
    // are pointed at the template store.
    setenv("SOFTSKF_STORE", (d + "/store").c_str(), 1);
    WriteText(d + "/admin.pin", std::string(kAdminPin) + "\n");
    WriteText(d + "/user.pin", std::string(kUserPin) + "\n");
    WriteText(d + "/factory.pin", std::string(kFactoryPin) + "\n");
    const std::string pins = " --admin-pin-file " + d + "/admin.pin --user-pin-file ";
    const std::string enroll = " --device TOK --app APP --user-pin-file " + d + "/user.pin --ca-dir " + d + "/ca";
    // The order matters: the device comes before its applications, and the application and the CA
    // directory before the enrolments that use them. The chain stops at the first failure and
    // leaves ok false. SM2M and RSAM are enrolled through the reduced library.
    ok = RunTool("init --store " + d + "/store --device TOK --label Test") &&
         RunTool("create-app --lib " + full + " --device TOK --app APP" + pins + d + "/user.pin") &&
         RunTool("create-app --lib " + full + " --device TOK --app SM2NEW" + pins + d + "/factory.pin") &&
         RunTool("ca-init --dir " + d + "/ca --alg sm2 --subject /CN=Test-CA/O=Tessel") &&
         RunTool("enroll --lib " + full + enroll + " --container SM2C --alg sm2 --subject /CN=Alice/O=Tessel") &&
         RunTool("enroll --lib " + full + enroll + " --container RSAC --alg rsa2048 --subject /CN=Bob/O=Tessel") &&
         RunTool("enroll --lib " + min + enroll + " --container SM2M --alg sm2 --subject /CN=Carol/O=Tessel") &&
         RunTool("enroll --lib " + min + enroll + " --container RSAM --alg rsa1024 --subject /CN=Dave/O=Tessel");
    unsetenv("SOFTSKF_STORE");
  }
};

const Template &TheTemplate() {
  // The static is built on the first call and reused by later tests; its directory lives until the
  // program ends.
  static const Template t;
  return t;
}

template <class Fn>
Fn CountSymbol(const std::string &lib, const char *name) {
  PROV *entry = nullptr;
  // A failed load gives null, which Live and Calls report as -1000, distinct from the -1 the
  // library returns for a name it does not count.
  if (Crypt_LoadCspModule(&entry, lib.c_str(), PROV_SKF) != 0 || entry == nullptr) return nullptr;
  return reinterpret_cast<Fn>(Plat_GetSymbol(entry->hModuleCsp, name));
}

}  // namespace

std::string CountLib() { return kTestLibDir + "/libskfcount.so"; }
std::string CountMinLib() { return kTestLibDir + "/libskfcount-min.so"; }
std::string LibFor(const Container &c) { return c.min ? CountMinLib() : CountLib(); }
// These names must match the provider sections written by WriteDefaultRegistry.
std::string ProviderFor(const Container &c) { return c.min ? "CountMin" : "Count"; }

void TokenTest::SetUp() {
  // A failed assertion here skips the test body, but TearDown still runs, so it has to cope with a
  // half-finished setup.
  ASSERT_TRUE(TheTemplate().ok) << "the template token could not be made";
  ASSERT_FALSE(tmp_.path.empty());
  dir_ = tmp_.path;
  store_ = dir_ + "/store";
  std::error_code ec;
  // Each test works on its own copy, so changes to PINs or containers do not reach the template or
  // the next test.
  std::filesystem::copy(TheTemplate().dir.path + "/store", store_, std::filesystem::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  setenv("SOFTSKF_STORE", store_.c_str(), 1);
  setenv("TESSEL_REGISTRY", (dir_ + "/registry.ini").c_str(), 1);
  WriteDefaultRegistry();
}

void TokenTest::TearDown() {
  // The device is closed while the library behind it is still loaded.
  Close();
  // Unloads the libraries, so that the next test's faults and counters
  // start afresh.
  Crypt_Uninitialize(0);
  unsetenv("SOFTSKF_FAULTS");
  unsetenv("SOFTSKF_STORE");
  unsetenv("TESSEL_REGISTRY");
}

void TokenTest::WriteRegistry(const std::string &text) { WriteText(dir_ + "/registry.ini", text); }

void TokenTest::WriteDefaultRegistry() {
  // Broken names a file that is not there, for load failures. The other two differ in their
  // default container: SM2C for the full library, RSAM for the reduced one.
  WriteRegistry("[SOFTWARE\\vazad\\Provider\\Broken]\nImage Path=" + dir_ + "/no-such-library.so\n\n"
                "[SOFTWARE\\vazad\\Provider\\Count]\nImage Path=" + CountLib() +
                "\nDefaultApplication=APP\nDefaultContainer=SM2C\n\n"
                "[SOFTWARE\\vazad\\Provider\\CountMin]\nImage Path=" + CountMinLib() +
                "\nDefaultApplication=APP\nDefaultContainer=RSAM\n");
}

uint32_t TokenTest::Open(const char *pszContainer, const char *pszProvider, uint32_t dwFlags) {
  // Closing first keeps a repeated Open from overwriting a handle that is still in use.
  Close();
  return Crypt_OpenDevice(&hProv_, pszContainer, pszProvider, PROV_SKF, dwFlags);
}

void TokenTest::Close() {
  if (hProv_ != nullptr) Crypt_CloseDevice(hProv_);
  // The reset makes a second Close do nothing, so a test may close the device itself before
  // TearDown does.
  hProv_ = nullptr;
}

uint32_t TokenTest::Login(const char *pin) { return Slot<PFN_Crypt_Login>(CRYPT_SLOT_LOGIN)(h(), pin); }

int TokenTest::Live(const std::string &lib) {
  auto fn = CountSymbol<int (*)()>(lib, "SkfCount_Live");
  return fn != nullptr ? fn() : -1000;
}

int TokenTest::Calls(const std::string &lib, const char *name) {
  auto fn = CountSymbol<int (*)(const char *)>(lib, "SkfCount_Calls");
  return fn != nullptr ? fn(name) : -1000;
}

PkeyPtr CertKey(const Bytes &der) {
  // d2i_X509 advances the pointer it is given, hence the local copy.
  const uint8_t *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return PkeyPtr();
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
  // below.
  PkeyPtr key(X509_get_pubkey(x));
  X509_free(x);
  return key;
}

bool OsslVerifySm2(EVP_PKEY *key, const Bytes &msg, const Bytes &derSig) {
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
  // SM2 hashes the signer's identity in front of the message, so verification succeeds only with
  // the same 16-byte ID that was used for signing.
  bool ok = mctx != nullptr && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
  if (ok) {
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(mctx, derSig.data(), derSig.size(), msg.data(), msg.size()) == 1;
  }
  // The digest context does not own a key context set by the caller, so both are freed here.
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

bool OsslVerifyRsa(EVP_PKEY *key, const char *digest, const Bytes &msg, const Bytes &sig) {
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  bool ok = mctx != nullptr && EVP_DigestVerifyInit(mctx, nullptr, EVP_get_digestbyname(digest), nullptr, key) == 1 &&
            EVP_DigestVerify(mctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(mctx);
  return ok;
}

Bytes Sm2RawToDer(const uint8_t *rs) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too. The input is 64 bytes,
  // r then s.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  unsigned char *der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

Bytes OsslSm4(bool encrypt, bool cbc, const uint8_t *key, const uint8_t *iv, const Bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Padding is on by default and can add a full block: 16 bytes of plaintext encrypt to 32.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A failed operation returns an empty result.
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

}  // namespace gbtest
