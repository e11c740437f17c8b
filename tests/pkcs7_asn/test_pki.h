// OpenSSL-made keys and certificates for the decoder tests.
#ifndef TESSEL_TESTS_PKCS7_ASN_TEST_PKI_H
#define TESSEL_TESTS_PKCS7_ASN_TEST_PKI_H

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"

namespace testpki {

using Bytes = std::vector<uint8_t>;

// The cast matters: EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so passing a
// plain unsigned would be the wrong type.
inline PkeyPtr RsaKey(unsigned bits) { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits))); }
inline PkeyPtr EcKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Builds an extension from OpenSSL's configuration text. The context names both certificates
// because "hash" and "keyid" are computed from them. A value OpenSSL can't parse adds nothing.
// X509_add_ext stores a copy, so ext is freed here.
inline void AddExt(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

struct CertSpec {
  bool full = true;           // v3 with the extensions below; else v1 without any
  bool highSerial = true;     // a serial whose first byte has its top bit set
  bool generalizedAfter = false;  // notAfter beyond 2049
};

// A self-signed certificate: subject with a UTF-8 Chinese CN, a
// BMPString O and a PrintableString C.
inline X509Ptr MakeCert(EVP_PKEY *key, const CertSpec &shape = {}) {
  X509Ptr c(X509_new());
  X509 *x = c.get();
  // The version field counts from zero: 2 means v3 and 0 means v1.
  X509_set_version(x, shape.full ? 2 : 0);
  BIGNUM *bn = BN_new();
  // With FF as its first byte the 16-byte serial needs a leading 00 to stay positive, so its DER
  // INTEGER holds 17 bytes.
  BN_hex2bn(&bn, shape.highSerial ? "FF0102030405060708090A0B0C0D0E0F" : "1234");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // 14600 days is about 40 years from now, past 2049, where X.509 changes from UTCTime to
  // GeneralizedTime.
  X509_time_adj_ex(X509_getm_notAfter(x), shape.generalizedAfter ? 365 * 40 : 365, 0, nullptr);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("CN"), -1, -1, 0);
  // BMPString text is big-endian, two bytes a character: 4E2D 6587, hence the explicit length 4.
  X509_NAME_add_entry_by_txt(name, "O", V_ASN1_BMPSTRING, reinterpret_cast<const unsigned char *>("\x4E\x2D\x65\x87"), 4,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char *>("\xE6\xB5\x8B\xE8\xAF\x95 Test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (shape.full) {
    // Order counts: the key must already be set for "hash", and the authority identifier copies
    // the subject identifier added just before it.
    AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, x, NID_subject_key_identifier, "hash");
    AddExt(x, x, NID_authority_key_identifier, "keyid:always");
    AddExt(x, x, NID_subject_alt_name,
           "DNS:example.test,URI:http://example.test/u,email:a@example.test,"
           "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.test,IP:10.1.2.3");
    AddExt(x, x, NID_crl_distribution_points, "URI:http://crl.example.test/ca.crl");
    AddExt(x, x, NID_info_access, "OCSP;URI:http://ocsp.example.test/");
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  return c;
}

// I2d returns the DER an OpenSSL i2d call writes: write(nullptr) measures,
// write(&p) writes.
template <class Write>
inline Bytes I2d(Write write) {
  // A failed measurement gives an empty result. The write call advances p, so out.data() still
  // marks the start.
  int n = write(nullptr);
  Bytes out(size_t(n > 0 ? n : 0));
  unsigned char *p = out.data();
  write(&p);
  return out;
}

inline Bytes Der(X509 *x) {
  return I2d([x](unsigned char **pp) { return i2d_X509(x, pp); });
}

inline Bytes TbsDer(X509 *x) {
  return I2d([x](unsigned char **pp) { return i2d_re_X509_tbs(x, pp); });
}

inline Bytes NameDer(const X509_NAME *name) {
  return I2d([name](unsigned char **pp) { return i2d_X509_NAME(name, pp); });
}

// Gives the big-endian magnitude without a sign byte: the FF serial comes out as 16 bytes, one
// fewer than in its DER.
inline Bytes BnBytes(const BIGNUM *bn) {
  Bytes out(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Returns what is inside the extension's OCTET STRING, or nothing if the certificate lacks the
// extension.
inline Bytes ExtValue(X509 *x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return {};
  const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(X509_get_ext(x, i));
  return Bytes(v->data, v->data + v->length);
}

}  // namespace testpki

#endif
