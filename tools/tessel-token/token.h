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

// Options every verb takes besides its own: --store DIR.
std::vector<std::string> WithStore(std::vector<std::string> values);
// UseStore points the software token at --store (exported as
// $SOFTSKF_STORE, which it reads at every call); without the option
// $SOFTSKF_STORE, else the token's default, stays in force.
void UseStore(const cli::Args &args);
// StoreRoot is the store the software token uses: --store, else
// $SOFTSKF_STORE, else its default.
std::string StoreRoot(const cli::Args &args);

// LoadSkf loads --lib (after UseStore); false (with a message) when it
// cannot be loaded or lacks one of the entry points every verb needs.
bool LoadSkf(const cli::Args &args, Skf *skf);
// SkfFail reports a failed call with the result's name and number, as
// "what: SAR_NAME (0x0A000023)"; exit status 1.
int SkfFail(const std::string &what, ULONG rc);
const char *SarName(ULONG rc);
// SarText is "SAR_NAME (0x...)".
std::string SarText(ULONG rc);
// ReadPin reads the PIN of an option's file (cli::ReadPin: private file,
// else the terminal); false (with a message) on failure.
bool ReadPin(const cli::Args &args, const char *option, std::string *pin);
// ReadKeyFile reads a key from the first line of a file; false (with a
// message) on failure.
bool ReadKeyFile(const cli::Args &args, const char *option, std::string *key);
// Required checks that options are present; false after a usage message.
bool Required(const cli::Args &args, std::initializer_list<const char *> names);
// ReplaceFile writes a file whole through a unique temporary file in its
// directory and a rename, with the given mode (the old file's mode when it
// exists and keepMode). False with errno set on failure.
bool ReplaceFile(const std::string &path, const std::string &data, unsigned mode, bool keepMode);

// Opens a device and an application and logs the user in.
struct Session {
  Skf *skf = nullptr;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ~Session();
};
int OpenSession(Skf &skf, const std::string &device, const std::string &app, const std::string *userPin,
                Session *s);

// DevAuth authenticates to the device with its key (16 bytes): 0, else the
// exit status after a message.
int DevAuth(Skf &skf, DEVHANDLE dev, const std::string &keyText);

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
// LoadCa reads DIR/ca.key and DIR/ca.pem; false after a message naming the
// file and the reason.
bool LoadCa(const std::string &dir, Ca *ca);
// The CA's serial counter, held under the CA's lock (DIR/serial.lock) for
// the life of the object, so that concurrent enrolments never share a
// number: Open takes the lock and reads the counter, Advance stores
// value + count once the numbers are used.
class SerialCounter {
 public:
  SerialCounter() = default;
  ~SerialCounter();
  SerialCounter(const SerialCounter &) = delete;
  SerialCounter &operator=(const SerialCounter &) = delete;
  // False with a message (cli::Fail) when the lock or counter cannot be had.
  bool Open(const std::string &dir);
  const std::string &Value() const { return value_; }
  bool Advance(uint32_t count);

 private:
  std::string dir_, value_;
  int lock_ = -1;
};
// ValidSerial says whether text is a serial number: hexadecimal digits,
// any number of them, not zero.
bool ValidSerial(const std::string &text);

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
// Describe: "subject /CN=a/O=b, serial HEX", the subject as UTF-8 text.
std::string Describe(const Bytes &der);

bool ParseHex(const std::string &hex, Bytes *out);

}  // namespace token

#endif
