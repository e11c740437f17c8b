// Shared pieces of tessel-token: the SKF library of --lib bound at run time,
// result-code names, PIN files, and the test CA.
#ifndef TESSEL_TOOLS_TESSEL_TOKEN_TOKEN_H
#define TESSEL_TOOLS_TESSEL_TOKEN_TOKEN_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "tessel/skf.h"
#include "tools/common/cli.h"
#include "tools/common/skf_binding.h"

namespace token {

using Bytes = std::vector<uint8_t>;

// The entry points of a token library (null where it exports none).
using Skf = skfbind::Library;

// LoadSkf loads --lib; false (with a message) when it cannot be loaded or
// lacks one of the entry points every verb needs.
bool LoadSkf(const std::string &path, Skf *skf);
// SkfFail reports a failed call with the result's name; exit status 1.
int SkfFail(const std::string &what, ULONG rc);
const char *SarName(ULONG rc);
// ReadPin reads a PIN file's first line; false (with a message) on failure.
bool ReadPin(const cli::Args &args, const char *option, std::string *pin);
// Required checks that options are present; false after a usage message.
bool Required(const cli::Args &args, std::initializer_list<const char *> names);

// Opens a device and an application and logs the user in.
struct Session {
  Skf *skf = nullptr;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ~Session();
};
int OpenSession(Skf &skf, const std::string &device, const std::string &app, const std::string *userPin,
                Session *s);

// Key algorithms of the verbs: sm2, rsa1024, rsa2048.
struct Alg {
  bool sm2 = false;
  uint32_t bits = 0;
};
bool ParseAlg(const std::string &text, Alg *alg);
PkeyPtr GenerateKey(const Alg &alg);

// Blobs and OpenSSL keys.
PkeyPtr FromEccBlob(const ECCPUBLICKEYBLOB &blob);
ECCPUBLICKEYBLOB ToEccBlob(EVP_PKEY *key);
PkeyPtr FromRsaBlob(const RSAPUBLICKEYBLOB &blob);
bool ToRsaPrivateBlob(EVP_PKEY *key, RSAPRIVATEKEYBLOB *blob);
bool Sm4Ecb(const Bytes &key, const uint8_t *in, size_t cb, bool pad, Bytes *out);

// The test CA in a directory: ca.key, ca.pem and the serial counter.
struct Ca {
  PkeyPtr key;
  X509Ptr cert;
  std::string dir;
};
bool LoadCa(const std::string &dir, Ca *ca);
// NextSerial returns the counter's value and stores value + count.
bool NextSerial(const std::string &dir, uint32_t count, std::string *hex);

// What an issued certificate carries besides subject and key.
struct CertRequest {
  std::string subject;
  std::string serialHex;
  Bytes subjectUid;
  std::string crlUrl, ocspUrl, upn, ouExt;
  bool forSigning = true;
};
// ParseName reads "/CN=a/O=b" or "CN=a,O=b".
X509_NAME *ParseName(const std::string &dn);
// IssueCert makes a certificate for key signed by the CA; the DER in *der.
bool IssueCert(const Ca &ca, EVP_PKEY *key, const CertRequest &req, Bytes *der);
// SignCert signs a certificate (SM3 with the default ID for SM2 keys,
// SHA-256 for RSA).
bool SignCert(X509 *cert, EVP_PKEY *key);
std::string Describe(const Bytes &der);

bool ParseHex(const std::string &hex, Bytes *out);

}  // namespace token

#endif
