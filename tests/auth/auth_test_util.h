// Helpers of the authentication tests: binary messages by hand, test
// certificates, and OpenSSL's view of a certificate's parts.
#ifndef TESSEL_TESTS_AUTH_AUTH_TEST_UTIL_H
#define TESSEL_TESTS_AUTH_AUTH_TEST_UTIL_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/algs/test_util.h"

void PutU16(Bytes &b, size_t at, uint32_t v);
void PutU32(Bytes &b, size_t at, uint32_t v);
uint32_t GetU16(const Bytes &b, size_t at);
uint32_t GetU32(const Bytes &b, size_t at);

// A binary server hello with the tag, version, signature algorithm and
// fields given (up to four; missing ones are empty).
Bytes Hello2(const char *tag, uint32_t version, uint32_t signAlg, const std::vector<Bytes> &fields);
// The first four bytes of the MD5 digest, little-endian (OpenSSL's MD5).
uint32_t Md5Prefix(const Bytes &data);
// A certificate for key issued under a throw-away RSA key (SHA-256).
Bytes IssueTestCert(EVP_PKEY *key, const std::string &cn);

// The parts of a certificate that the certificate index locates, as
// OpenSSL reads them.
struct CertParts {
  bool ok = false;
  Bytes tbs, serial, issuer, subject, key, signature;
  Bytes notBefore, notAfter;  // CertTime records
  uint32_t signAlgId = 0;
};
CertParts OpenSslCertParts(const Bytes &der);
// The bytes a locator (offset << 16 | length) names in the data area.
Bytes LocatedBytes(const Bytes &msg, size_t area, uint32_t locator);

// The DER content of a server hello whose fields have the lengths given
// (0: absent; filled with 0x11, 0x22, 0x33, 0x44) and cSuites suites
// 0x100, 0x101, ...
Bytes ServerHelloContent(uint32_t cbSRandom, uint32_t cbCRandom, uint32_t cbSession, uint32_t cbCert,
                         uint32_t cSuites);

#endif
