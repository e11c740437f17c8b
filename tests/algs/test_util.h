// Helpers of the algorithm tests: hexadecimal, vector files and OpenSSL as
// the independent side (key generation, signing, private-key operations).
#ifndef TESSEL_TESTS_ALGS_TEST_UTIL_H
#define TESSEL_TESTS_ALGS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "tests/test_util.h"

using Bytes = std::vector<uint8_t>;

using testutil::FromHex;
using testutil::ToHex;
Bytes FromText(const std::string &text);

// One record of a NIST-style vector file: "Key = value" lines up to a blank
// line; section headers "[k = v]" are carried into each record as "[k]".
using VectorRecord = std::map<std::string, std::string>;
std::vector<VectorRecord> ReadVectorFile(const std::string &path);
// The directory of the python3-cryptography-vectors package, or "" when it
// is not installed.
std::string CryptographyVectorsDir();
std::string ReadFileText(const std::string &path);

// A parsed JSON document (enough for the Wycheproof files): numbers are
// kept as their text.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // string contents, number text, "true"/"false"
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
  const Json &operator[](const std::string &key) const;  // throws when missing
  bool Has(const std::string &key) const;
};
Json ParseJson(const std::string &text);

PkeyPtr GenerateRsa(int bits);
PkeyPtr GenerateSm2();
// IssueThrowAwayCert makes a DER certificate for key with the common name
// cn and the serial, signed with SHA-256 by an RSA-1024 key made once per
// process (valid for a year from now); empty when OpenSSL fails.
Bytes IssueThrowAwayCert(EVP_PKEY *key, const std::string &cn, long serial);
// The modulus of an RSA key, big-endian without leading zeros.
Bytes RsaModulus(EVP_PKEY *key);
// An RSA key from its big-endian modulus and exponents (d may be empty).
PkeyPtr RsaFromComponents(const Bytes &n, const Bytes &e, const Bytes &d);
// PKCS#1 v1.5 signature by OpenSSL; md null signs the data as given.
Bytes RsaSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data);
// block^d mod n, the raw private operation, cbModulus bytes.
Bytes RsaPrivateRaw(EVP_PKEY *key, const Bytes &block);
// PKCS#1 v1.5 decryption by OpenSSL; false when it fails.
bool RsaDecrypt(EVP_PKEY *key, const Bytes &ciphertext, Bytes *plain);

// The SM2 public key X ‖ Y (64 bytes).
Bytes Sm2PublicXY(EVP_PKEY *key);
// SM2 signature by OpenSSL with SM3 and the default identity over the
// message; r ‖ s, 32 bytes each.
Bytes Sm2SignMessage(EVP_PKEY *key, const Bytes &msg);
// SM2 signature by OpenSSL over a 32-byte digest value e given directly.
Bytes Sm2SignDigest(EVP_PKEY *key, const Bytes &e);
// r ‖ s to DER SEQUENCE { r, s } and back, by OpenSSL.
Bytes RsToDer(const Bytes &rs);
Bytes DerToRs(const Bytes &der);

// RSA-1024 and RSA-2048 key pairs, generated once per test suite.
class RsaKeyPairs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key1024_ = GenerateRsa(1024).release();
    key2048_ = GenerateRsa(2048).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key1024_);
    EVP_PKEY_free(key2048_);
    key1024_ = key2048_ = nullptr;
  }
  static inline EVP_PKEY *key1024_ = nullptr;
  static inline EVP_PKEY *key2048_ = nullptr;
};

#endif
