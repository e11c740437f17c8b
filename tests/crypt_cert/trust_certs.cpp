// Certificates for the trust-list tests.
#include "tests/crypt_cert/trust_certs.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// The context names the certificates that computed values draw on: hash digests the subject's
// public key, and keyid copies the issuer's subject key identifier, so both must be set
// beforehand. X509_add_ext stores a copy, hence ext is freed on success and failure alike.
bool AddExt(X509 *cert, X509 *issuer, const char *name, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, &ctx, name, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool SetSerial(X509 *cert, const std::string &hex) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, hex.c_str()) == 0) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

X509Ptr Parse(const Bytes &der) {
  const unsigned char *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// With p null, i2d_X509_NAME allocates the buffer, which has to be freed here. A negative count on
// failure becomes an empty result.
Bytes NameDer(const X509_NAME *name) {
  unsigned char *p = nullptr;
  int n = i2d_X509_NAME(name, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

}  // namespace

Bytes CertDer(X509 *cert) {
  unsigned char *p = nullptr;
  int n = i2d_X509(cert, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

token::Ca NewCa(PkeyPtr key, const std::string &cn) {
  token::Ca ca;
  ca.cert.reset(X509_new());
  X509 *x = ca.cert.get();
  // The field holds the version less one, so 2 means v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("CN"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  bool ok = AddExt(x, x, "basicConstraints", "critical,CA:TRUE") && AddExt(x, x, "subjectKeyIdentifier", "hash") &&
            token::SignCert(x, key.get());
  // Failure shows as a null cert, while the key is moved in either way; the move comes last
  // because signing still uses key.
  if (!ok) ca.cert.reset();
  ca.key = std::move(key);
  return ca;
}

// Signing comes last because the signature covers the fields set before it. Passing an unrelated
// signer yields a certificate that names the CA as issuer but does not verify with the CA's key. A
// failed step in the ok chain gives empty Bytes.
Bytes IssueUser(const token::Ca &ca, EVP_PKEY *key, const UserSpec &user, EVP_PKEY *signer) {
  X509Ptr cert(X509_new());
  X509 *x = cert.get();
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(user.cn.c_str()), -1,
                             -1, 0);
  bool ok = X509_set_version(x, 2) == 1 && SetSerial(x, user.serialHex) &&
            X509_set_issuer_name(x, X509_get_subject_name(ca.cert.get())) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), user.notBefore) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), user.notAfter) != nullptr && X509_set_pubkey(x, key) == 1 &&
            AddExt(x, ca.cert.get(), "basicConstraints", "critical,CA:FALSE");
  if (ok && user.authorityKeyId) ok = AddExt(x, ca.cert.get(), "authorityKeyIdentifier", "keyid:always");
  ok = ok && token::SignCert(x, signer != nullptr ? signer : ca.key.get());
  return ok ? CertDer(x) : Bytes();
}

// The name belongs to the parsed certificate, a temporary that lives until the full expression
// ends, so it is still valid inside NameDer.
Bytes SubjectDer(const Bytes &cert) { return NameDer(X509_get_subject_name(Parse(cert).get())); }
Bytes IssuerDer(const Bytes &cert) { return NameDer(X509_get_issuer_name(Parse(cert).get())); }

// OpenSSL keeps the magnitude apart from the sign, so a serial encoded as 00 80 comes back as the
// single byte 80.
Bytes SerialBytes(const Bytes &cert) {
  X509Ptr x = Parse(cert);
  const ASN1_INTEGER *s = X509_get0_serialNumber(x.get());
  const unsigned char *p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}

Bytes RawPublicKey(const Bytes &cert) {
  X509Ptr x = Parse(cert);
  PkeyPtr key(X509_get_pubkey(x.get()));
  return EVP_PKEY_is_a(key.get(), "RSA") ? RsaModulus(key.get()) : Sm2PublicXY(key.get());
}

// The DER encoding ends with the signature value, so the signed content and the lengths stay as
// they were. cert must not be empty, since back() needs an element.
Bytes WithBadSignature(const Bytes &cert) {
  Bytes bad = cert;
  bad.back() ^= 0x01;
  return bad;
}
