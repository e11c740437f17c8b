// Fixtures of the certificate tests.
#include "tests/x509/x509_fixtures.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace fx {

namespace {

// Makes certificates for tests in two ways and reads them back through OpenSSL for comparison. The
// byte builders nest: each returns a finished DER element, and BuildCert assembles such elements
// into a whole certificate whose parts a test can replace one at a time. MakeCert instead fills an
// OpenSSL object and signs it, and DerOf turns that into bytes. ViewOf copies the fields of a
// parsed certificate into plain values that do not depend on it afterwards. Keys made by RsaKey
// and Sm2Key are kept for the whole process, each cache behind its own mutex.
void AppendLength(Bytes *out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes len;
  // Each byte is taken from the low end and inserted at the front, which gives big-endian order
  // with no leading zero, as DER requires. For n = 300 (0x12C) the output is 82 01 2C, where 82
  // says that two length bytes follow.
  while (n != 0) {
    len.insert(len.begin(), static_cast<uint8_t>(n));
    n >>= 8;
  }
  out->push_back(static_cast<uint8_t>(0x80 | len.size()));
  out->insert(out->end(), len.begin(), len.end());
}

Bytes Concat(const std::vector<Bytes> &items) {
  Bytes out;
  for (const Bytes &b : items) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Contents of the DER element at the start of b (empty when malformed).
Bytes ContentsOf(const Bytes &b, size_t *pElementLength = nullptr) {
  if (b.size() < 2) return {};
  size_t hdr = 2, len = b[1];
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // A count of zero is the indefinite form, which DER forbids, and four length bytes are the
    // most that fit 32 bits. The size test has to come before the loop that reads those bytes.
    if (n == 0 || n > 4 || b.size() < 2 + n) return {};
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | b[2 + i];
    hdr += n;
  }
  // Bytes after the element are accepted, so a caller can pass the body of a sequence and measure
  // its first element. For 30 03 02 01 05 the element length is 5 and the contents are 02 01 05.
  if (hdr + len > b.size()) return {};
  if (pElementLength != nullptr) *pElementLength = hdr + len;
  return Bytes(b.begin() + static_cast<long>(hdr), b.begin() + static_cast<long>(hdr + len));
}

// The first call, with no buffer, only measures. The second writes through p, which OpenSSL moves
// forward, so it must be a separate variable. A failed encoding gives an empty vector.
template <class T, int (*Encode)(const T *, unsigned char **)>
Bytes I2d(const T *obj) {
  int n = Encode(obj, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char *p = out.data();
  Encode(obj, &p);
  return out;
}

// The value is in OpenSSL's configuration syntax, and text it cannot parse aborts the test run.
// X509_add_ext stores a copy, so the extension is freed here; -1 appends it after the existing
// ones.
void AddExt(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
  X509_EXTENSION *ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void AddRawExt(X509 *cert, const std::string &oid, const Bytes &value) {
  ASN1_OBJECT *obj = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
  X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
}

// The last argument asks for dotted digits even where OpenSSL knows a name for the OID.
std::string ObjText(const ASN1_OBJECT *obj) {
  char buf[256];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf) : std::string();
}

std::string StringOf(const ASN1_STRING *s) {
  return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

Bytes BytesOf(const ASN1_STRING *s) {
  const uint8_t *p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}

}  // namespace

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Tlv(uint8_t tag, const Bytes &content) {
  Bytes out{tag};
  AppendLength(&out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Seq(const std::vector<Bytes> &items) { return Tlv(0x30, Concat(items)); }
Bytes Set(const std::vector<Bytes> &items) { return Tlv(0x31, Concat(items)); }

Bytes Oid(const std::string &dotted) {
  ASN1_OBJECT *obj = OBJ_txt2obj(dotted.c_str(), 1);
  if (obj == nullptr) abort();
  Bytes out = I2d<ASN1_OBJECT, i2d_ASN1_OBJECT>(obj);
  ASN1_OBJECT_free(obj);
  return out;
}

// The magnitude is an unsigned big-endian number. An INTEGER needs at least one content byte, so
// an empty one becomes zero. {0x80} becomes 02 02 00 80, because without the 00 it would read as
// -128. Leading zeros from the caller are kept.
Bytes Int(const Bytes &magnitude) {
  Bytes c = magnitude.empty() ? Bytes{0} : magnitude;
  if (c[0] & 0x80) c.insert(c.begin(), 0);
  return Tlv(0x02, c);
}

Bytes OctetString(const Bytes &b) { return Tlv(0x04, b); }

// The leading zero is the count of unused bits, so only whole bytes can be expressed.
Bytes BitString(const Bytes &bits) {
  Bytes c{0};
  c.insert(c.end(), bits.begin(), bits.end());
  return Tlv(0x03, c);
}

Bytes Utf8(const std::string &s) { return Tlv(0x0C, Str(s)); }
Bytes Printable(const std::string &s) { return Tlv(0x13, Str(s)); }
Bytes Ia5(const std::string &s) { return Tlv(0x16, Str(s)); }
Bytes Utc(const std::string &s) { return Tlv(0x17, Str(s)); }
Bytes Generalized(const std::string &s) { return Tlv(0x18, Str(s)); }
Bytes Explicit(uint8_t n, const Bytes &inner) { return Tlv(static_cast<uint8_t>(0xA0 | n), inner); }

// The element must not be empty, because its first byte is overwritten. Length and contents stay
// as they are.
Bytes Implicit(uint8_t tag, const Bytes &element) {
  Bytes out = element;
  out[0] = tag;
  return out;
}

Bytes Name(const std::vector<std::pair<std::string, Bytes>> &attrs) {
  std::vector<Bytes> rdns;
  for (const auto &a : attrs) rdns.push_back(Set({Seq({Oid(a.first), a.second})}));
  return Seq(rdns);
}

// DER omits a field that equals its default, so the BOOLEAN appears only for a critical extension,
// and FF is its one encoding of true.
Bytes Extension(const std::string &oid, const Bytes &value, bool critical) {
  if (critical) return Seq({Oid(oid), Tlv(0x01, {0xFF}), OctetString(value)});
  return Seq({Oid(oid), OctetString(value)});
}

// The push_back calls follow the field order of TBSCertificate and must stay in it. An empty
// issuer, subject or spki is replaced by a default, while empty unique identifiers and extensions
// are left out. To get an empty name, pass Name({}), which is 30 00 and so not an empty vector.
Bytes BuildCert(const CertSpec &shape) {
  std::vector<Bytes> tbs;
  if (shape.withVersion) tbs.push_back(Explicit(0, Int({static_cast<uint8_t>(shape.version)})));
  // The same element is used inside the signed part and beside the signature, since X.509 wants
  // the two to be equal. Its parameters are NULL whatever sigAlg is.
  Bytes algId = Seq({Oid(shape.sigAlg), Tlv(0x05, {})});
  Bytes issuer = shape.issuer.empty() ? Name({{"2.5.4.3", Utf8("Test CA")}}) : shape.issuer;
  Bytes subject = shape.subject.empty() ? Name({{"2.5.4.3", Utf8("Test Subject")}}) : shape.subject;
  tbs.push_back(Int(shape.serial));
  tbs.push_back(algId);
  tbs.push_back(issuer);
  tbs.push_back(Seq({shape.notBefore, shape.notAfter}));
  tbs.push_back(subject);
  tbs.push_back(shape.spki.empty() ? SpkiOf(Sm2Key().get()) : shape.spki);
  if (!shape.issuerUid.empty()) tbs.push_back(Implicit(0x81, BitString(shape.issuerUid)));
  if (!shape.subjectUid.empty()) tbs.push_back(Implicit(0x82, BitString(shape.subjectUid)));
  if (!shape.extensions.empty()) tbs.push_back(Explicit(3, Seq(shape.extensions)));
  return Seq({Seq(tbs), algId, BitString(Bytes(64, 0x5A))});
}

PkeyPtr RsaKey(int bits) {
  // Key generation is slow; one key per size serves the whole process.
  static std::mutex m;
  static std::map<int, PkeyPtr> cache;
  // The lock is held during generation too, so two threads asking for the same size cannot both
  // make a key.
  std::lock_guard<std::mutex> lock(m);
  PkeyPtr &k = cache[bits];
  if (!k) k.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  // The cache and the returned pointer each free the key once, so each needs its own reference.
  // Without this the first caller to finish would leave a dangling pointer in the cache. Callers
  // share one key object and must not change it.
  EVP_PKEY_up_ref(k.get());
  return PkeyPtr(k.get());
}

PkeyPtr Sm2Key() {
  static std::mutex m;
  static PkeyPtr k;
  std::lock_guard<std::mutex> lock(m);
  if (!k) k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EVP_PKEY_up_ref(k.get());
  return PkeyPtr(k.get());
}

// Nothing is cached here: each call makes a new key that belongs to the caller.
PkeyPtr P256Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

Bytes SpkiOf(EVP_PKEY *key) { return I2d<EVP_PKEY, i2d_PUBKEY>(key); }

// The steps depend on each other: the key must be set before the key identifiers are derived from
// it, and the signature comes last because it covers everything else.
X509Ptr MakeCert(EVP_PKEY *key, const GenOptions &o) {
  X509Ptr cert(X509_new());
  X509 *c = cert.get();
  X509_set_version(c, 2);
  // A serial with its top bit set gets a sign byte in DER.
  uint8_t serial[9] = {0x80};
  RAND_bytes(serial + 1, 8);
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_NAME *name = X509_get_subject_name(c);
  auto add = [&](const char *field, const char *value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
  };
  add("C", "CN");
  add("ST", "Beijing");
  add("L", "Haidian");
  add("O", "Tessel Test");
  if (o.withOU) add("OU", "Unit Tests");
  add("CN", "tessel.example");
  add("emailAddress", "pki@tessel.example");
  // The name is copied, so this has to follow the last add call for issuer and subject to be
  // equal.
  X509_set_issuer_name(c, name);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
  X509_set_pubkey(c, key);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  AddExt(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  if (o.keyIds) {
    // The authority identifier is taken from the issuer's subject key identifier, and the issuer
    // is this same certificate, so "hash" must be added first.
    AddExt(c, &ctx, NID_subject_key_identifier, "hash");
    AddExt(c, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // OpenSSL splits the value at commas, so the URL must not contain one. The same holds for the
  // two values below.
  if (!o.crlUrl.empty()) AddExt(c, &ctx, NID_crl_distribution_points, "URI:" + o.crlUrl);
  if (!o.ocspUrl.empty())
    AddExt(c, &ctx, NID_info_access, "caIssuers;URI:http://ca.tessel.example/ca.crt,OCSP;URI:" + o.ocspUrl);
  if (!o.upn.empty())
    AddExt(c, &ctx, NID_subject_alt_name, "DNS:tessel.example,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" + o.upn);
  if (!o.privateText.empty()) AddRawExt(c, "1.3.6.1.4.1.5315.100.5.1", Ia5(o.privateText));

  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  bool sm2 = EVP_PKEY_is_a(key, "SM2");
  EVP_DigestSignInit(md, &pctx, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key);
  // The context exists only after EVP_DigestSignInit and belongs to md, so it is not freed
  // separately. SM2 mixes this identity into the digest, so a verifier must use the same 16 bytes.
  if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
  if (X509_sign_ctx(c, md) <= 0) abort();
  EVP_MD_CTX_free(md);
  return cert;
}

Bytes DerOf(X509 *cert) { return I2d<X509, i2d_X509>(cert); }

// The result is null when OpenSSL refuses the input. Bytes after the certificate are not an error.
X509Ptr ParseDer(const Bytes &der) {
  const unsigned char *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<std::string> PemBlocks(const std::string &text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    size_t body = pos + kBegin.size();
    size_t end = text.find(kEnd, body);
    if (end == std::string::npos) break;
    out.push_back(text.substr(body, end - body));
    pos = end + kEnd.size();
  }
  return out;
}

bool ReadFile(const std::string &path, std::string *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// False is returned only for an unreadable validity, with v partly filled by then. Fields the
// certificate lacks are mostly left untouched, so v should be freshly constructed.
bool ViewOf(X509 *cert, OsslView *v, std::string *why) {
  v->version = X509_get_version(cert);
  Bytes serial = ContentsOf(I2d<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert)));
  // The sign byte goes only if another byte follows: contents 00 80 become 80, but a serial of
  // zero stays 00.
  if (serial.size() > 1 && serial[0] == 0) serial.erase(serial.begin());
  v->serial = serial;

  const ASN1_OBJECT *obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, X509_get0_tbs_sigalg(cert));
  v->sigAlgOid = ObjText(obj);
  v->issuerDer = I2d<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert));
  v->subjectDer = I2d<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert));
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &v->notBefore) != 1 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(cert), &v->notAfter) != 1) {
    *why = "OpenSSL cannot read the validity";
    return false;
  }
  v->notBeforeUtc = ASN1_STRING_type(X509_get0_notBefore(cert)) == V_ASN1_UTCTIME;
  v->notAfterUtc = ASN1_STRING_type(X509_get0_notAfter(cert)) == V_ASN1_UTCTIME;

  X509_PUBKEY *pub = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT *keyObj = nullptr;
  const unsigned char *pk = nullptr;
  int pkLen = 0;
  X509_ALGOR *pa = nullptr;
  X509_PUBKEY_get0_param(&keyObj, &pk, &pkLen, &pa, pub);
  v->keyAlgOid = ObjText(keyObj);
  v->keyBits.assign(pk, pk + pkLen);
  // AlgorithmIdentifier: the parameters are what follows the OID element.
  Bytes alg = ContentsOf(I2d<X509_ALGOR, i2d_X509_ALGOR>(pa));
  // Only the length of the OID element is wanted here. For RSA the body is 06 09, nine OID bytes,
  // then 05 00, so oidLength is 11 and keyParams becomes 05 00.
  size_t oidLength = 0;
  ContentsOf(alg, &oidLength);
  v->keyParams.assign(alg.begin() + static_cast<long>(oidLength), alg.end());

  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    BIGNUM *n = nullptr, *e = nullptr;
    // Starting from null makes OpenSSL allocate the numbers, which is why they are freed below.
    // BN_bn2bin writes no sign byte: 65537 gives 01 00 01.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    v->keyValue.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, v->keyValue.data());
    v->rsaExponent.resize(static_cast<size_t>(BN_num_bytes(e)));
    BN_bn2bin(e, v->rsaExponent.data());
    BN_free(n);
    BN_free(e);
  } else if (key != nullptr && (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC || EVP_PKEY_is_a(key, "SM2"))) {
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
    Bytes point(len);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), len, &len);
    // 04 marks an uncompressed point, and x followed by y remains. A compressed point leaves
    // keyValue empty.
    if (!point.empty() && point[0] == 0x04) v->keyValue.assign(point.begin() + 1, point.end());
  }

  const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(cert);
  v->hasSki = ski != nullptr;
  if (ski != nullptr) v->ski = BytesOf(ski);
  const ASN1_OCTET_STRING *aki = X509_get0_authority_key_id(cert);
  v->hasAki = aki != nullptr;
  if (aki != nullptr) v->akiKeyId = BytesOf(aki);

  auto *dps = static_cast<STACK_OF(DIST_POINT) *>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; dps != nullptr && i < sk_DIST_POINT_num(dps) && v->crlUrl.empty(); ++i) {
    DIST_POINT *dp = sk_DIST_POINT_value(dps, i);
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES *names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type == GEN_URI) {
        v->crlUrl = StringOf(gn->d.uniformResourceIdentifier);
        break;
      }
    }
    // The first point with a full name decides, even if none of its names is a URI.
    break;
  }
  sk_DIST_POINT_pop_free(dps, DIST_POINT_free);

  auto *aia = static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    if (OBJ_obj2nid(ad->method) != NID_ad_OCSP) continue;
    if (ad->location->type == GEN_URI) v->ocspUrl = StringOf(ad->location->d.uniformResourceIdentifier);
    // Likewise the first OCSP entry decides, and entries with other methods before it are passed
    // over.
    break;
  }
  AUTHORITY_INFO_ACCESS_free(aia);

  auto *san = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; san != nullptr && i < sk_GENERAL_NAME_num(san); ++i) {
    GENERAL_NAME *gn = sk_GENERAL_NAME_value(san, i);
    if (gn->type != GEN_OTHERNAME || OBJ_obj2nid(gn->d.otherName->type_id) != NID_ms_upn) continue;
    if (gn->d.otherName->value->type == V_ASN1_UTF8STRING) v->upn = StringOf(gn->d.otherName->value->value.utf8string);
    break;
  }
  GENERAL_NAMES_free(san);
  return true;
}

}  // namespace fx
