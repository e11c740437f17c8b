// The tests' binding of an SKF library (the tools' one), and small helpers: a
// fresh store directory, OpenSSL conversions of the GM/T 0016 blobs.
#ifndef TESSEL_TESTS_SOFTSKF_SKF_LIB_H
#define TESSEL_TESTS_SOFTSKF_SKF_LIB_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "tessel/skf.h"
#include "tools/common/skf_binding.h"

namespace skftest {

using Bytes = std::vector<uint8_t>;

// Every entry point of a loaded library, looked up by name (null when the
// library does not export it).
using SkfLib = skfbind::Library;

// The library under test: $SKF_LIB, else the built libsoftskf.so.
std::string LibraryPath();
std::string MinLibraryPath();

// A temporary directory removed at destruction.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

// OpenSSL keys from and to the blobs.
PkeyPtr EccPublicKey(const ECCPUBLICKEYBLOB &blob);
ECCPUBLICKEYBLOB EccBlob(EVP_PKEY *key);
PkeyPtr RsaPublicKey(const RSAPUBLICKEYBLOB &blob);
// DER of an SM2 signature blob.
Bytes SigDer(const ECCSIGNATUREBLOB &sig);
// SM2 ciphertexts: OpenSSL's DER (C1, C3, C2) and the cipher blob.
Bytes CipherBlobToDer(const uint8_t *blob);
Bytes CipherDerToBlob(const Bytes &der);
// SM2 encryption and decryption with OpenSSL.
Bytes OsslSm2Encrypt(EVP_PKEY *key, const Bytes &plain);
Bytes OsslSm2Decrypt(EVP_PKEY *key, const Bytes &der);
// The answer to a device-authentication challenge: the 16 bytes SM4-ECB
// encrypted under the device key (by default the factory key).
Bytes DevAuthAnswer(const BYTE challenge[16], const char *key = "1234567812345678");
Bytes Random(size_t n);

}  // namespace skftest

#endif
