// Helpers of the authentication tests.
#include "tests/auth/auth_test_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "cryptlib/alg_ids.h"
#include "cryptlib/pkcs7_asn/asn1.h"

// Writes and reads the little-endian numbers of the binary messages, and builds on them whole
// hellos, certificates and the expected parts of a certificate. Hello2 and ServerHelloContent make
// input for the parsers; OpenSslCertParts, LocatedBytes and Md5Prefix give tests values to compare
// a built message with. Offsets passed to the number helpers are not checked, so the vector must
// already be long enough, and a 16-bit write drops the higher bits.
void PutU16(Bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(Bytes &b, size_t at, uint32_t v) {
  // The low half goes first: 0x80000017 is stored as 17 00 00 80.
  PutU16(b, at, v);
  PutU16(b, at + 2, v >> 16);
}
uint32_t GetU16(const Bytes &b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
uint32_t GetU32(const Bytes &b, size_t at) { return GetU16(b, at) | (GetU16(b, at + 2) << 16); }

Bytes Hello2(const char *tag, uint32_t version, uint32_t signAlg, const std::vector<Bytes> &fields) {
  Bytes f[4];
  for (size_t i = 0; i < fields.size() && i < 4; i++) f[i] = fields[i];
  // Fields of 20, 20, 8 and 5 bytes give 53. A fifth field would be ignored.
  const size_t cbData = f[0].size() + f[1].size() + f[2].size() + f[3].size();
  Bytes m(32, 0);
  // Exactly 16 characters are copied, without a terminator, so the tag must have at least that
  // many.
  memcpy(m.data(), tag, 16);
  PutU16(m, 0x10, version);
  PutU16(m, 0x12, static_cast<uint32_t>(f[0].size()));
  PutU32(m, 0x14, signAlg);
  // The signature algorithm lies between the first length and the other three, so the length
  // offsets are not evenly spaced.
  PutU16(m, 0x18, static_cast<uint32_t>(f[1].size()));
  PutU16(m, 0x1A, static_cast<uint32_t>(f[2].size()));
  PutU16(m, 0x1C, static_cast<uint32_t>(f[3].size()));
  PutU16(m, 0x1E, static_cast<uint32_t>(cbData));
  for (const Bytes &x : f) m.insert(m.end(), x.begin(), x.end());
  return m;
}

uint32_t Md5Prefix(const Bytes &data) {
  uint8_t d[16];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  // The last byte is widened to unsigned first: shifted by 24 as an int, a value of 0x80 or more
  // would reach the sign bit.
  return d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t{d[3]} << 24);
}

Bytes IssueTestCert(EVP_PKEY *key, const std::string &cn) {
  static PkeyPtr issuer = GenerateRsa(1024);
  std::unique_ptr<X509, void (*)(X509 *)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  // The top bit of 0x81 is set, so DER puts a zero byte in front of this serial number: 00 81 A2.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x81A2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_NAME *name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Tessel"), -1, -1, 0);
  // An issuer name different from the subject lets a test notice when the two are mixed up.
  X509_NAME *iname = X509_NAME_new();
  X509_NAME_add_entry_by_txt(iname, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Issuer"), -1, -1, 0);
  X509_set_issuer_name(x.get(), iname);
  X509_NAME_free(iname);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), issuer.get(), EVP_sha256()) <= 0) return {};
  int n = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

namespace {

Bytes NameDer(const X509_NAME *name) {
  uint8_t *p = nullptr;
  // With a null pointer OpenSSL allocates the output itself; it is copied and then freed here.
  int n = i2d_X509_NAME(const_cast<X509_NAME *>(name), &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

Bytes TimeRecord(const ASN1_TIME *t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // struct tm counts years from 1900 and months from 0. The year is stored low byte first, so 2025
  // becomes E9 07, and a zero byte fills the record to eight.
  const int year = tm.tm_year + 1900;
  return Bytes{static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(tm.tm_mon + 1),
               static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
               static_cast<uint8_t>(tm.tm_sec), 0};
}

}  // namespace

CertParts OpenSslCertParts(const Bytes &der) {
  CertParts c;
  const uint8_t *p = der.data();
  std::unique_ptr<X509, void (*)(X509 *)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // ok is still false here, which is how a caller sees that the DER did not parse.
  if (x == nullptr) return c;
  uint8_t *tbs = nullptr;
  int n = i2d_re_X509_tbs(x.get(), &tbs);
  c.tbs.assign(tbs, tbs + (n > 0 ? n : 0));
  OPENSSL_free(tbs);
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  // Going through a BIGNUM drops the DER sign byte, so 00 81 A2 comes out as 81 A2.
  c.serial.resize(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, c.serial.data());
  BN_free(bn);
  c.issuer = NameDer(X509_get_issuer_name(x.get()));
  c.subject = NameDer(X509_get_subject_name(x.get()));
  c.notBefore = TimeRecord(X509_get0_notBefore(x.get()));
  c.notAfter = TimeRecord(X509_get0_notAfter(x.get()));
  EVP_PKEY *key = X509_get0_pubkey(x.get());
  if (EVP_PKEY_is_a(key, "RSA")) {
    BIGNUM *m = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &m);
    c.key.resize(static_cast<size_t>(BN_num_bytes(m)));
    BN_bn2bin(m, c.key.data());
    BN_free(m);
  } else {
    // Room for an uncompressed point with coordinates of up to 66 bytes (1 + 2 * 66).
    uint8_t point[133];
    size_t cb = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &cb);
    // The form byte is left out, so key holds just the coordinates.
    if (cb > 0) c.key.assign(point + 1, point + cb);
  }
  const ASN1_BIT_STRING *sig = nullptr;
  const X509_ALGOR *alg = nullptr;
  X509_get0_signature(&sig, &alg, x.get());
  // sig and alg belong to the certificate object, so their contents are copied or used before it
  // goes.
  c.signature.assign(sig->data, sig->data + sig->length);
  char oid[80];
  // The last argument asks for the dotted number and not a name, which is what Alg_OidToId is
  // given.
  OBJ_obj2txt(oid, sizeof oid, alg->algorithm, 1);
  c.ok = Alg_OidToId(oid, &c.signAlgId) == 0;
  return c;
}

Bytes LocatedBytes(const Bytes &msg, size_t area, uint32_t locator) {
  // With area 86, the locator 0x00140005 means 5 bytes at 86 + 20 = 106. A range that leaves the
  // message gives an empty result.
  const size_t off = area + (locator >> 16), len = locator & 0xFFFF;
  if (off + len > msg.size()) return {};
  return Bytes(msg.begin() + static_cast<long>(off), msg.begin() + static_cast<long>(off + len));
}

Bytes ServerHelloContent(uint32_t cbSRandom, uint32_t cbCRandom, uint32_t cbSession, uint32_t cbCert,
                         uint32_t cSuites) {
  // A different filler for each field shows when two of them are exchanged.
  Bytes sr(cbSRandom, 0x11), cr(cbCRandom, 0x22), sid(cbSession, 0x33), cert(cbCert, 0x44);
  std::vector<uint32_t> suites(cSuites);
  for (uint32_t i = 0; i < cSuites; i++) suites[i] = 0x100 + i;
  AsnServerHello h{};
  h.Version = 1;
  h.s_random = DerBlob{cbSRandom, sr.data()};
  h.c_random = DerBlob{cbCRandom, cr.data()};
  h.session_id = DerBlob{cbSession, sid.data()};
  h.keyx_cert = DerBlob{cbCert, cert.data()};
  h.cipher_suites = DerArray{cSuites, suites.data()};
  uint32_t cb = 0;
  // The first call, with no buffer, only asks for the length.
  if (PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, &h, nullptr, &cb) != 0) return {};
  Bytes out(cb);
  if (PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, &h, out.data(), &cb) != 0) return {};
  out.resize(cb);
  return out;
}
