// Certificates for the trust-list tests, made with OpenSSL: CAs with a
// subject key identifier, and user certificates they sign with a chosen
// serial number and validity.
#ifndef TESSEL_TESTS_CRYPT_CERT_TRUST_CERTS_H
#define TESSEL_TESTS_CRYPT_CERT_TRUST_CERTS_H

#include <openssl/evp.h>

#include <string>

#include "tests/algs/test_util.h"
#include "tools/tessel-token/token.h"

// A self-signed CA for key (SM2 with SM3, or RSA with SHA-256).
token::Ca NewCa(PkeyPtr key, const std::string &cn);

// What a user certificate carries besides its key.
struct UserSpec {
  std::string cn = "User";
  std::string serialHex = "1234";
  long notBefore = -3600;                 // seconds from now
  long notAfter = 365L * 24 * 3600;       // seconds from now
  bool authorityKeyId = true;
};

// A user certificate for key, issued under the CA's name and signed with
// signer (the CA's own key when null).
Bytes IssueUser(const token::Ca &ca, EVP_PKEY *key, const UserSpec &user, EVP_PKEY *signer = nullptr);

Bytes CertDer(X509 *cert);
// Fields as OpenSSL reads them: subject and issuer DER, and the serial
// number's magnitude bytes (no sign byte).
Bytes SubjectDer(const Bytes &cert);
Bytes IssuerDer(const Bytes &cert);
Bytes SerialBytes(const Bytes &cert);
// The library's raw public key of a certificate: RSA modulus or SM2 X || Y.
Bytes RawPublicKey(const Bytes &cert);
// The certificate with one bit of its signature's last byte flipped.
Bytes WithBadSignature(const Bytes &cert);

#endif
