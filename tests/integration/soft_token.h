// A software token made afresh for each test: a device "SoftKey" with the
// application "DEMO" holding an SM2 container "SM2" and an RSA container
// "RSA", enrolled under a test CA and registered as the provider
// Provider() in a registry file of the test's own (on Windows in the
// machine registry, HKEY_LOCAL_MACHINE, shared by every test program).
#ifndef TESSEL_TESTS_INTEGRATION_SOFT_TOKEN_H
#define TESSEL_TESTS_INTEGRATION_SOFT_TOKEN_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/algs/test_util.h"
#include "tests/test_util.h"
#include "tools/common/cli.h"

extern const char kUserPin[];
extern const char kDevice[];
extern const char kApp[];

class SoftTokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The token library of the test: libsoftskf.so, or the same token
  // without the vendor extensions.
  virtual std::string LibPath() const;
  // The provider name that opens it: "SoftToken", or "SoftTokenMin" for the
  // token without the extensions.
  virtual const char *Provider() const { return "SoftToken"; }
  // The directory of the CA that issued the certificates of the
  // libsoftskf.so token (ca.key, ca.pem, serial), as "tessel-token ca-init"
  // wrote it.
  static std::string CaDir();
  std::string Registry() const { return dir_->File("registry.ini"); }
  // Replaces a container's key pair (signing or exchange) by a known one,
  // through the token's own import entry points; the certificates stay.
  void ImportKnownKey(const std::string &container, bool bSign, EVP_PKEY *key);

 private:
  testutil::TempDir *dir_ = nullptr;
};

class MinTokenTest : public SoftTokenTest {
 protected:
  std::string LibPath() const override;
  const char *Provider() const override;
};

// Writes a PIN file as the tools take it: the PIN on its first line, a
// file only its owner may read.
void WritePinFile(const std::string &path, const std::string &pin);
// Runs the build's tessel-token with these arguments, each as it stands
// (through the shell with quoting, or on Windows without a shell), its
// output discarded; a fatal failure unless it exits with 0.
void RunTokenTool(const std::vector<std::string> &args);
// The options of tessel-token's helpers that name the token library.
cli::Args LibArgs(const std::string &lib);
// The public key in a DER certificate.
PkeyPtr CertKey(const Bytes &der);
// A certificate for key, issued under a throw-away RSA key.
Bytes MakeCert(EVP_PKEY *key, const std::string &cn);
// OpenSSL's verdicts: SM2 with SM3 and the default identity over the
// message (DER EccSign), RSA PKCS#1 v1.5 with md (null: the data are
// compared as they are).
bool OsslVerifySm2(EVP_PKEY *key, const Bytes &msg, const Bytes &derSig);
bool OsslVerifyRsa(EVP_PKEY *key, const EVP_MD *md, const Bytes &msg, const Bytes &sig);
// OpenSSL signatures: SM2 DER over the message, RSA with md.
Bytes OsslSignSm2(EVP_PKEY *key, const Bytes &msg);
// Decryption with a private key (SM2 ciphertext DER, or RSA PKCS#1 v1.5).
bool OsslDecrypt(EVP_PKEY *key, const Bytes &cipher, Bytes *plain);

#endif
