// The service-layer tests' fixture: a device opened through the module that
// models a token, and certificates made with OpenSSL.
#ifndef TESSEL_TESTS_CRYPTLIB_SERVICE_TEST_UTIL_H
#define TESSEL_TESTS_CRYPTLIB_SERVICE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "cryptlib/crypt_api.h"
#include "tests/algs/test_util.h"
#include "tessel/tessel_errors.h"
#include "tests/cryptlib/fixtures/token_backend.h"

// A certificate for the public key of key, issued under a throw-away RSA
// key (the library reads the key and never checks this signature).
Bytes MakeCert(EVP_PKEY *key, const std::string &cn);
// The DER RSAPublicKey of an RSA key.
Bytes RsaPublicKeyDer(EVP_PKEY *key);

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TokenBackendState &Token() { return *state_; }
  int Calls(int slot) { return state_->calls[slot]; }
  // Puts bytes into certificate or public key n of the token.
  void SetCert(int n, const Bytes &der);
  void SetPubKey(int n, const Bytes &key);

  HPROV h_ = nullptr;

 private:
  void *module_ = nullptr;
  TokenBackendState *state_ = nullptr;
};

#endif
