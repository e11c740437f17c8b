// OpenSSL's reading of a certificate, written in the display forms of the
// certificate-information types, as the oracle of the certinfo tests. It
// stands on OpenSSL and the certificate fixtures alone, so the test that
// links only libtessel.so uses it too.
#ifndef TESSEL_TESTS_CERTINFO_CERTINFO_ORACLE_H
#define TESSEL_TESTS_CERTINFO_CERTINFO_ORACLE_H

#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace oracle {

// Text of UTF-8 name values and the user principal name in the library's
// code page; the tests that link only libtessel.so use ASCII names and pass
// the identity.
using ToAnsiFn = std::string (*)(const std::string &utf8);
inline std::string Identity(const std::string &s) { return s; }

// The type numbers as the tests know them.
constexpr uint32_t kIssuerField = 1200, kSubjectField = 1300;

// Every type whose text OpenSSL can tell, with that text: version, serial
// (the INTEGER's bytes), names as DER and as fields, validity, key bits, key value,
// exponent (RSA keys), unique identifiers, the extensions. The algorithm
// identifiers and names (3, 25, 103) are the library's own numbers and are
// not in it. False with *why when OpenSSL cannot read the certificate.
bool Texts(X509 *cert, ToAnsiFn toAnsi, std::map<uint32_t, std::string> *texts, std::string *why);

// Every information type: the property numbers and the name-field types.
inline std::vector<uint32_t> AllTypes() {
  std::vector<uint32_t> types = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 23, 25, 26, 27, 103};
  for (uint32_t i = 1; i <= 13; ++i) {
    types.push_back(kIssuerField + i);
    types.push_back(kSubjectField + i);
  }
  return types;
}

// The library's algorithm numbers and name for the certificates that the
// fixtures make: RSA keys signed with SHA-256, SM2 keys signed with SM3.
inline void AddAlgorithmTexts(bool sm2, std::map<uint32_t, std::string> *texts) {
  (*texts)[3] = sm2 ? "0x17" : "0x40";
  (*texts)[25] = sm2 ? "0x10" : "0x1";
  (*texts)[103] = sm2 ? "SM2+SM3" : "SHA256withRSA";
}

}  // namespace oracle

#endif
