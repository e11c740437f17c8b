// Helpers of the signed-data tests: a device of the software token opened
// through the service layer, signing and verifying through CTessel, the
// decoded view of a message, re-encoding a message after a change, and
// OpenSSL's command line as the independent peer.
#ifndef TESSEL_TESTS_CRYPT_MSG_MSG_TEST_UTIL_H
#define TESSEL_TESTS_CRYPT_MSG_MSG_TEST_UTIL_H

#include <functional>
#include <string>

#include "cryptlib/crypt_api.h"
#include "cryptlib/pkcs7_asn/asn_layouts.h"
#include "tessel/Tessel.h"
#include "tests/algs/test_util.h"
#include "tests/test_util.h"

// Opens obj on a container of the registered provider, logged in.
int OpenToken(CTessel &obj, const char *container);
// The same through the service layer (for the functions CTessel does not offer).
HPROV OpenProv(const char *container);

Bytes ReadTokenCert(CTessel &obj, unsigned n);

// SignData with a size query first; *pcbQuery receives the query's length.
Bytes SignData(CTessel &obj, const Bytes &data, unsigned flags, unsigned alg, int *rc, unsigned *pcbQuery = nullptr);
int VerifySign(CTessel &obj, const Bytes &p7, const Bytes &data, const Bytes &cert = {}, unsigned flags = 0);

// What a signed message holds, read through the message view.
struct MsgView {
  uint32_t type = 0;
  Bytes content;
  bool hasContent = false;
  uint32_t signers = 0;
  uint32_t certs = 0;
  uint32_t hashAlg = 0;
  uint32_t signAlg = 0;
  Bytes authAttrs;  // the [0] element, or empty
  Bytes signature;
  std::vector<std::string> attrTypes;
  std::vector<Bytes> certList;
};
bool ReadMsg(const Bytes &p7, MsgView *view);

// The inner SignedData of a message, decoded, changed by edit and encoded
// again in a ContentInfo of the same structure type (2 or 16).
Bytes EditSignedData(const Bytes &p7, uint32_t structType, const std::function<void(AsnSignedData &)> &edit);
// An attribute set (SET OF, tag 0x31) made of some attributes of another.
Bytes FilterAttrs(const Bytes &attrs, const std::function<bool(const AsnAttribute &)> &keep);

// Runs a shell command; true when it exits with 0.
bool RunOk(const std::string &cmd);
// PEM text of a DER certificate.
std::string CertPem(const Bytes &der);
std::string KeyPem(EVP_PKEY *key);

#endif
