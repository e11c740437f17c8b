// Fixtures of the certificate tests: a small DER builder for hand-made
// certificates, certificates made with OpenSSL, and OpenSSL's view of a
// certificate as the independent oracle.
#ifndef TESSEL_TESTS_X509_X509_FIXTURES_H
#define TESSEL_TESTS_X509_X509_FIXTURES_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "tests/test_util.h"

namespace fx {

using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string &s);
using testutil::ToHex;

// ---------------------------------------------------------------- DER

Bytes Tlv(uint8_t tag, const Bytes &content);
Bytes Seq(const std::vector<Bytes> &items);
Bytes Set(const std::vector<Bytes> &items);
Bytes Oid(const std::string &dotted);
Bytes Int(const Bytes &magnitude);  // INTEGER with a sign byte where needed
Bytes OctetString(const Bytes &b);
Bytes BitString(const Bytes &bits);  // no unused bits
Bytes Utf8(const std::string &s);
Bytes Printable(const std::string &s);
Bytes Ia5(const std::string &s);
Bytes Utc(const std::string &s);  // "YYMMDDhhmmssZ"
Bytes Generalized(const std::string &s);
Bytes Explicit(uint8_t n, const Bytes &inner);  // [n] constructed wrapper
Bytes Implicit(uint8_t tag, const Bytes &element);  // replaces the tag byte

// One attribute per RDN, in order: {type OID, value element}.
Bytes Name(const std::vector<std::pair<std::string, Bytes>> &attrs);
Bytes Extension(const std::string &oid, const Bytes &value, bool critical = false);

// A certificate made of parts; the signature is not valid (nothing here
// checks it).
struct CertSpec {
  bool withVersion = true;
  int version = 2;
  Bytes serial = {0x01, 0x23};
  std::string sigAlg = "1.2.840.113549.1.1.11";
  Bytes issuer;
  Bytes notBefore = Utc("240101000000Z");
  Bytes notAfter = Utc("340101000000Z");
  Bytes subject;
  Bytes spki;  // whole SubjectPublicKeyInfo element
  Bytes issuerUid, subjectUid;  // bit-string contents without the unused-bits byte
  std::vector<Bytes> extensions;
};
Bytes BuildCert(const CertSpec &shape);

// ------------------------------------------------------------- OpenSSL

PkeyPtr RsaKey(int bits);  // cached per size for the test process
PkeyPtr Sm2Key();
PkeyPtr P256Key();
Bytes SpkiOf(EVP_PKEY *key);

// Extensions of the generated certificates.
struct GenOptions {
  std::string crlUrl;    // empty: no CRL distribution points
  std::string ocspUrl;   // empty: no authority information access
  std::string upn;       // empty: no subject alternative name
  std::string privateText;  // empty: no 1.3.6.1.4.1.5315.100.5.1
  bool keyIds = true;    // subject and authority key identifiers
  bool withOU = true;
};
// A certificate for the key, signed by itself with SHA-256 (RSA) or SM3
// with the default identity (SM2).
X509Ptr MakeCert(EVP_PKEY *key, const GenOptions &options);
Bytes DerOf(X509 *cert);
X509Ptr ParseDer(const Bytes &der);

// The certificates of a PEM file (every CERTIFICATE block, armour stripped
// and the Base64 text returned as it stands).
std::vector<std::string> PemBlocks(const std::string &text);
bool ReadFile(const std::string &path, std::string *out);

// OpenSSL's view of a certificate's fields, in the forms the library
// returns them.
struct OsslView {
  long version = 0;
  Bytes serial;  // INTEGER contents with one leading zero dropped
  std::string sigAlgOid;
  Bytes issuerDer, subjectDer;
  struct tm notBefore {}, notAfter {};
  bool notBeforeUtc = false, notAfterUtc = false;
  std::string keyAlgOid;
  Bytes keyParams;  // parameters element, empty when absent
  Bytes keyBits;
  Bytes keyValue;  // RSA modulus or EC point without 0x04
  Bytes rsaExponent;
  bool hasSki = false, hasAki = false;
  Bytes ski, akiKeyId;
  std::string crlUrl, ocspUrl, upn;
};
bool ViewOf(X509 *cert, OsslView *view, std::string *why);

}  // namespace fx

#endif
