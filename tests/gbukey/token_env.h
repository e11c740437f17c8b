// The token the backend tests open: a software-token device "TOK" made
// once per test program with tessel-token (application APP with an SM2 and
// an RSA container enrolled through libsoftskf.so, SM2M and RSAM through
// libsoftskf-min.so, so that their CA certificates lie in files; and
// application SM2NEW whose user PIN is still the factory PIN), copied into a
// fresh store for every test, and a registry file naming the counting
// libraries in front of the software token.
#ifndef TESSEL_TESTS_GBUKEY_TOKEN_ENV_H
#define TESSEL_TESTS_GBUKEY_TOKEN_ENV_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/crypt_gbukey/gbukey.h"
#include "tests/softskf/skf_lib.h"

namespace gbtest {

using Bytes = std::vector<uint8_t>;

constexpr char kUserPin[] = "user-pin-1";
constexpr char kAdminPin[] = "admin-pin-1";
constexpr char kFactoryPin[] = "36025714";
constexpr uint32_t kUserRetries = 5;

// The counting library in front of libsoftskf.so, and of libsoftskf-min.so.
std::string CountLib();
std::string CountMinLib();

// One container of the template token and the library it was enrolled with.
struct Container {
  const char *name;
  bool rsa;
  bool min;  // enrolled through the reduced library
};
std::string LibFor(const Container &c);
std::string ProviderFor(const Container &c);  // its registry subkey

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the registry file (sections as given, "[key]" lines included).
  void WriteRegistry(const std::string &text);
  // The default registry: "Broken" (no such library), then "Count"
  // (APP/SM2C) and "CountMin" (APP/RSAM).
  void WriteDefaultRegistry();

  // Opens through the service layer; the backend record is device().
  uint32_t Open(const char *pszContainer, const char *pszProvider, uint32_t dwFlags = 0);
  void Close();
  SkfDevice *device() const { return hProv_ != nullptr ? static_cast<SkfDevice *>(hProv_->hBackend) : nullptr; }
  CRYPT_HANDLE h() const { return hProv_ != nullptr ? hProv_->hBackend : nullptr; }
  template <class Fn>
  Fn Slot(int n) const {
    return Crypt_Slot<Fn>(GBUKEY_FuncList(), n);
  }
  uint32_t Login(const char *pin = kUserPin);

  // Counters of a loaded counting library (loaded through the module list).
  int Live(const std::string &lib);
  int Calls(const std::string &lib, const char *name);

  std::string dir_;
  std::string store_;
  skftest::TempDir tmp_;
  HPROV hProv_ = nullptr;
};

// DER helpers with OpenSSL.
PkeyPtr CertKey(const Bytes &der);
bool OsslVerifySm2(EVP_PKEY *key, const Bytes &msg, const Bytes &derSig);
bool OsslVerifyRsa(EVP_PKEY *key, const char *digest, const Bytes &msg, const Bytes &sig);
Bytes Sm2RawToDer(const uint8_t *rs);
Bytes OsslSm4(bool encrypt, bool cbc, const uint8_t *key, const uint8_t *iv, const Bytes &in);

}  // namespace gbtest

#endif
