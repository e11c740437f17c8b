// Certificate decoding against OpenSSL on the same certificates, in
// alternating ~20 ms slices inside this process (bench/alternate.h), for
// three shapes of certificate (an SM2 certificate of a few hundred bytes, a
// typical RSA-2048 one, and an RSA-4096 one with long names and many
// extensions), each shape with three certificates of their own keys,
// serials and names, taken in turn:
//  - Template: Cert_DecodeCertInfo plus release against OpenSSL's template
//    engine decoding the same shallow view (names kept as DER, the key as a
//    bit string, the extensions as {OID, critical, value}), written below
//    with OpenSSL's ASN1_SEQUENCE macros, plus its release;
//  - D2i: the same against d2i_X509 plus X509_free (which also decodes the
//    key and the extensions and hashes the certificate);
//  - Info: Cert_GetCertInfoEx with every output (names with UTF8String
//    values, some of them Chinese, converted to the library's code page)
//    against d2i_X509 and the OpenSSL calls that give the same fields:
//    version, serial, signature algorithm, X509_NAME_oneline of issuer and
//    subject, both times as struct tm, the subject unique identifier, the
//    key (RSA modulus or EC point) and the first CRL URL.
#include <benchmark/benchmark.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/alternate.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"

// ------------------------------------------------- the shallow template

// The view that Cert_DecodeCertInfo gives, in OpenSSL's template engine.
struct BenchValidity {
  // ASN1_SIMPLE fields are pointers that the template engine allocates and frees with the
  // enclosing structure.
  ASN1_TIME *notBefore;
  ASN1_TIME *notAfter;
};
struct BenchPkInfo {
  // Held by value because the template uses ASN1_EMBED. Changing the field to a pointer, or the
  // macro to ASN1_SIMPLE, without changing the other would make the engine misread the memory.
  X509_ALGOR algorithm;
  ASN1_BIT_STRING *publicKey;
};
struct BenchTbs {
  // Wrapped in an explicit [0] tag and optional: null when the certificate leaves out the version,
  // as a v1 certificate does.
  ASN1_INTEGER *version;
  ASN1_INTEGER *serial;
  X509_ALGOR signature;
  // ASN1_ANY keeps the whole name as one undecoded element, so no attribute is parsed here; the
  // same goes for subject.
  ASN1_TYPE *issuer;
  BenchValidity validity;
  ASN1_TYPE *subject;
  BenchPkInfo key;
  ASN1_BIT_STRING *issuerUid;
  ASN1_BIT_STRING *subjectUid;
  // Each extension is split into OID, critical flag and value, but the value stays an undecoded
  // octet string. The whole list is optional under an explicit [3] tag.
  STACK_OF(X509_EXTENSION) * extensions;
};
struct BenchCert {
  BenchTbs tbs;
  X509_ALGOR signatureAlg;
  ASN1_BIT_STRING *signature;
};

// The entries of each template follow the order of the elements in the DER encoding, which is the
// order the engine expects them in. The inner templates come first because BenchTbs and BenchCert
// refer to them.
ASN1_SEQUENCE(BenchValidity) = {
    ASN1_SIMPLE(BenchValidity, notBefore, ASN1_TIME),
    ASN1_SIMPLE(BenchValidity, notAfter, ASN1_TIME),
} ASN1_SEQUENCE_END(BenchValidity)

ASN1_SEQUENCE(BenchPkInfo) = {
    ASN1_EMBED(BenchPkInfo, algorithm, X509_ALGOR),
    ASN1_SIMPLE(BenchPkInfo, publicKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(BenchPkInfo)

ASN1_SEQUENCE(BenchTbs) = {
    ASN1_EXP_OPT(BenchTbs, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(BenchTbs, serial, ASN1_INTEGER),
    ASN1_EMBED(BenchTbs, signature, X509_ALGOR),
    ASN1_SIMPLE(BenchTbs, issuer, ASN1_ANY),
    ASN1_EMBED(BenchTbs, validity, BenchValidity),
    ASN1_SIMPLE(BenchTbs, subject, ASN1_ANY),
    ASN1_EMBED(BenchTbs, key, BenchPkInfo),
    ASN1_IMP_OPT(BenchTbs, issuerUid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(BenchTbs, subjectUid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(BenchTbs, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(BenchTbs)

ASN1_SEQUENCE(BenchCert) = {
    ASN1_EMBED(BenchCert, tbs, BenchTbs),
    ASN1_EMBED(BenchCert, signatureAlg, X509_ALGOR),
    ASN1_SIMPLE(BenchCert, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(BenchCert)

namespace {

using Bytes = std::vector<uint8_t>;

// 25 pairs are 50 slices of about 20 ms, or about 1 s for each shape; quick mode runs (25 + 3) / 4
// = 7 pairs.
constexpr int kPairs = 25;
constexpr int kPerShape = 3;

// ------------------------------------------------------- certificates

enum Shape { kSm2 = 0, kRsa2048 = 1, kRsa4096 = 2 };
// Indexed by Shape, so the order must match the enum values.
const char *const kShapeNames[] = {"SM2", "RSA-2048", "RSA-4096"};

// Builds the extension from OpenSSL's configuration syntax. ctx carries the certificates that
// values such as "hash" and "keyid" are computed from. X509_add_ext stores a copy, so ext is freed
// here.
void AddExt(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
  X509_EXTENSION *ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) {
    fprintf(stderr, "cannot make extension %s=%s\n", OBJ_nid2sn(nid), value);
    abort();
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void AddName(X509_NAME *name, const char *field, const std::string &value) {
  // Country as PrintableString, the rest as UTF8String.
  int type = strcmp(field, "C") == 0 ? MBSTRING_ASC : V_ASN1_UTF8STRING;
  // The length -1 means a NUL-terminated string, the location -1 appends, and the set 0 starts a
  // new RDN. The two OU values of an RSA-4096 subject therefore become two separate RDNs.
  if (X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                 0) != 1) {
    fprintf(stderr, "cannot add %s=%s\n", field, value.c_str());
    abort();
  }
}

// Certificate n of a shape: its own key, serial and names; self-signed, the
// issuer naming a CA of the same shape.
Bytes MakeCertificate(Shape shape, int n) {
  EVP_PKEY *key = shape == kSm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                                : EVP_RSA_gen(shape == kRsa2048 ? 2048 : 4096);
  if (key == nullptr) abort();
  X509 *c = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  // The step of 7919 is larger than any shape value, so the nine serials all differ: certificate 1
  // of kRsa4096 gets the base plus 7919 + 2 = 7921.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(c), 0x5E1A1000LL + 7919LL * n + shape);
  const std::string id = std::to_string(n + 1);
  // Both pointers refer to names inside c. Entries are added in place, and the names are freed
  // with c.
  X509_NAME *issuer = X509_get_issuer_name(c), *subject = X509_get_subject_name(c);
  // "北京", "海淀", "测试", "研发部"
  const std::string beijing = "\xe5\x8c\x97\xe4\xba\xac", haidian = "\xe6\xb5\xb7\xe6\xb7\x80",
                    test = "\xe6\xb5\x8b\xe8\xaf\x95", dept = "\xe7\xa0\x94\xe5\x8f\x91\xe9\x83\xa8";
  AddName(issuer, "C", "CN");
  AddName(issuer, "O", "Tessel " + test + " CA " + id);
  AddName(issuer, "CN", "Tessel Bench CA " + id);
  AddName(subject, "C", "CN");
  if (shape != kSm2) {
    AddName(subject, "ST", beijing);
    AddName(subject, "L", haidian);
  }
  AddName(subject, "O", "Tessel " + test);
  if (shape != kSm2) AddName(subject, "OU", dept + " " + id);
  if (shape == kRsa4096) AddName(subject, "OU", "Platform Engineering and Operations Group " + id);
  AddName(subject, "CN", "bench-user-" + id + ".tessel.example");
  if (shape == kRsa4096) AddName(subject, "emailAddress", "bench-user-" + id + "@tessel.example");
  // Certificate 0 is valid from now, certificate 1 from one hour ago and certificate 2 from two
  // hours ago, so the encoded times differ too.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600L * n);
  X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
  // The key must be in place before the extensions are made, because the "hash" subject key
  // identifier is computed from it.
  X509_set_pubkey(c, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // c acts as both issuer and subject. The authority key identifier is taken from the issuer's
  // subject key identifier, so that extension has to be added to c first.
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  AddExt(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(c, &ctx, NID_subject_key_identifier, "hash");
  AddExt(c, &ctx, NID_authority_key_identifier, "keyid:always");
  if (shape != kSm2) {
    AddExt(c, &ctx, NID_crl_distribution_points, ("URI:http://crl.tessel.example/ca" + id + ".crl").c_str());
    AddExt(c, &ctx, NID_info_access, "OCSP;URI:http://ocsp.tessel.example/");
  }
  if (shape == kRsa4096) {
    AddExt(c, &ctx, NID_ext_key_usage, "clientAuth,emailProtection,codeSigning");
    AddExt(c, &ctx, NID_subject_alt_name,
           ("DNS:a" + id + ".tessel.example,DNS:b.tessel.example,DNS:c.tessel.example,DNS:d.tessel.example,"
                           "email:bench@tessel.example,URI:https://www.tessel.example/users/" +
            id)
               .c_str());
    AddExt(c, &ctx, NID_netscape_comment, "Issued by the Tessel benchmark for decoding measurements only");
  }
  // Signing comes last because the signature covers the names, key and extensions; a later change
  // to any of them would make it invalid. X509_sign returns the signature size, or 0 on failure.
  if (X509_sign(c, key, shape == kSm2 ? EVP_sm3() : EVP_sha256()) == 0) abort();
  // The first call only measures and the second writes. That second call advances p to the end of
  // the output, so der itself must not be used as the cursor.
  int len = i2d_X509(c, nullptr);
  Bytes der(static_cast<size_t>(len));
  unsigned char *p = der.data();
  i2d_X509(c, &p);
  X509_free(c);
  EVP_PKEY_free(key);
  return der;
}

// Makes the certificates of a shape on first use and keeps them for the whole process, so several
// benchmarks share one set and the RSA keys are generated once. After that the vector no longer
// changes, and references to it stay valid.
const std::vector<Bytes> &Certificates(Shape shape) {
  static std::vector<Bytes> all[3];
  if (all[shape].empty())
    for (int n = 0; n < kPerShape; ++n) all[shape].push_back(MakeCertificate(shape, n));
  return all[shape];
}

// Cycles through the certificates of a shape, one per call.
class Rotation {
 public:
  // Only a reference is kept, so the vector must outlive the Rotation and must not be empty, since
  // Next divides by its size.
  explicit Rotation(const std::vector<Bytes> &certs) : certs_(certs) {}
  // With three certificates the indices run 0, 1, 2, 0 and so on.
  const Bytes &Next() { return certs_[next_++ % certs_.size()]; }

 private:
  const std::vector<Bytes> &certs_;
  size_t next_ = 0;
};

// Rounds down, and needs at least one certificate to avoid dividing by zero.
size_t AverageSize(const std::vector<Bytes> &certs) {
  size_t sum = 0;
  for (const Bytes &c : certs) sum += c.size();
  return sum / certs.size();
}

// --------------------------------------------------------- operations

void DecodeOurs(const Bytes &der) {
  // The release is part of the timed operation, as it is for both OpenSSL versions below.
  // DoNotOptimize keeps the compiler from treating the decoded result as unused.
  AsnTBSCert *tbs = nullptr;
  if (Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), &tbs) != 0) abort();
  benchmark::DoNotOptimize(tbs);
  Mem_Free(&tbs);
}

void DecodeTemplate(const Bytes &der) {
  const unsigned char *p = der.data();
  // The null first argument makes the engine allocate a new structure, which ASN1_item_free
  // releases together with everything below it, using the same template.
  ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(BenchCert));
  if (v == nullptr) abort();
  benchmark::DoNotOptimize(v);
  ASN1_item_free(v, ASN1_ITEM_rptr(BenchCert));
}

void DecodeD2i(const Bytes &der) {
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) abort();
  benchmark::DoNotOptimize(x);
  X509_free(x);
}

// Every output of Cert_GetCertInfoEx.
struct OurInfo {
  uint32_t version, signAlg;
  uint8_t serial[32];
  uint32_t cbSerial;
  CertNameInfo issuer, subject;
  CertTime notBefore, notAfter;
  uint8_t subjectUid[CERT_SUBJECT_UID_BUFFER];
  uint8_t key[1024];
  uint32_t cbKey;
  char crl[CERT_CRL_URL_BUFFER];
};

void InfoOurs(const Bytes &der, OurInfo *o) {
  // The structure is reused from call to call and both lengths are passed by address, so they are
  // set back to the full buffer sizes each time.
  o->cbSerial = sizeof o->serial;
  o->cbKey = sizeof o->key;
  if (Cert_GetCertInfoEx(der.data(), static_cast<uint32_t>(der.size()), &o->version, o->serial, &o->cbSerial,
                         &o->signAlg, &o->issuer, &o->notBefore, &o->notAfter, o->subjectUid, &o->subject, o->key,
                         &o->cbKey, o->crl) != 0)
    abort();
  benchmark::DoNotOptimize(o);
}

// The same fields through OpenSSL.
struct TheirInfo {
  // As OpenSSL reports it, counting from zero: 2 for these version 3 certificates.
  long version;
  int signNid;
  uint8_t serial[32];
  int cbSerial;
  // X509_NAME_oneline cuts a longer name to fit and still terminates it.
  char issuer[512], subject[512];
  tm notBefore, notAfter;
  uint8_t subjectUid[CERT_SUBJECT_UID_BUFFER];
  uint8_t key[1024];
  int cbKey;
  char crl[CERT_CRL_URL_BUFFER];
};

// Looks for the first distribution point that has a full name and copies its first URI with a
// terminating NUL. out stays an empty string if there is none, as for the SM2 certificates, which
// carry no such extension.
void CopyCrlUrl(X509 *x, char *out) {
  out[0] = '\0';
  // Returns null when the extension is absent, which the loop condition checks. Otherwise the list
  // belongs to this function and is freed at the end.
  auto *points = static_cast<CRL_DIST_POINTS *>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT *dp = sk_DIST_POINT_value(points, i);
    // Type 0 is a full name; the other form is a name relative to the issuer and has no URI list.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES *names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING *uri = gn->d.uniformResourceIdentifier;
      // A length equal to the buffer size is refused as well, because the NUL needs one more byte.
      if (uri->length >= static_cast<int>(CERT_CRL_URL_BUFFER)) abort();
      memcpy(out, uri->data, static_cast<size_t>(uri->length));
      out[uri->length] = '\0';
      break;
    }
    // The search ends at the first point with a full name, whether or not that point held a URI.
    break;
  }
  CRL_DIST_POINTS_free(points);
}

void CopyKey(X509 *x, TheirInfo *o) {
  // A borrowed pointer: the key belongs to x and must not be freed here.
  EVP_PKEY *pkey = X509_get0_pubkey(x);
  if (pkey == nullptr) abort();
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
    BIGNUM *n = nullptr;
    // With n null, OpenSSL allocates the number, so it has to be freed below.
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1) abort();
    // Writes the modulus big-endian without leading zeros: 256 bytes for RSA-2048 and 512 for
    // RSA-4096, both within the 1024 bytes of key.
    o->cbKey = BN_bn2bin(n, o->key);
    BN_free(n);
    return;
  }
  // The EC point without its 0x04 prefix.
  const unsigned char *bits = nullptr;
  int cb = 0;
  // bits points into the certificate's own key field. The length is tested before bits[0] is read.
  // An uncompressed SM2 point has 1 + 32 + 32 = 65 bytes, so 64 are copied.
  if (X509_PUBKEY_get0_param(nullptr, &bits, &cb, nullptr, X509_get_X509_PUBKEY(x)) != 1 || cb < 1 ||
      bits[0] != 0x04)
    abort();
  memcpy(o->key, bits + 1, static_cast<size_t>(cb - 1));
  o->cbKey = cb - 1;
}

// The getters used here return pointers into x, so each value is copied into o before x is freed
// at the end.
void InfoOpenSsl(const Bytes &der, TheirInfo *o) {
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) abort();
  o->version = X509_get_version(x);
  const ASN1_INTEGER *serial = X509_get0_serialNumber(x);
  if (serial->length > static_cast<int>(sizeof o->serial)) abort();
  // data holds the magnitude as big-endian bytes; the sign is kept in the integer's type and is
  // not copied.
  memcpy(o->serial, serial->data, static_cast<size_t>(serial->length));
  o->cbSerial = serial->length;
  o->signNid = X509_get_signature_nid(x);
  X509_NAME_oneline(X509_get_issuer_name(x), o->issuer, sizeof o->issuer);
  X509_NAME_oneline(X509_get_subject_name(x), o->subject, sizeof o->subject);
  if (ASN1_TIME_to_tm(X509_get0_notBefore(x), &o->notBefore) != 1 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(x), &o->notAfter) != 1)
    abort();
  const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
  X509_get0_uids(x, &issuerUid, &subjectUid);
  // Stays an empty string when the certificate has no subject identifier or one too long for the
  // buffer with its NUL. The certificates made above set none.
  o->subjectUid[0] = 0;
  if (subjectUid != nullptr && subjectUid->length < static_cast<int>(CERT_SUBJECT_UID_BUFFER)) {
    memcpy(o->subjectUid, subjectUid->data, static_cast<size_t>(subjectUid->length));
    o->subjectUid[subjectUid->length] = 0;
  }
  CopyKey(x, o);
  CopyCrlUrl(x, o->crl);
  benchmark::DoNotOptimize(o);
  X509_free(x);
}

// ---------------------------------------------------------- benchmarks

void Compare(benchmark::State &state, Shape shape, void (*ours)(const Bytes &), void (*theirs)(const Bytes &)) {
  // Fetched before the slices start, so that making the certificates is not timed.
  const std::vector<Bytes> &certs = Certificates(shape);
  // Each side has its own rotation. With a shared one, the certificates a side gets would depend
  // on how many operations the other side had done.
  Rotation a(certs), b(certs);
  benchcmp::Alternation alt([&] { ours(a.Next()); }, [&] { theirs(b.Next()); });
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "per_s");
  state.SetLabel(std::string(kShapeNames[shape]) + ", about " + std::to_string(AverageSize(certs)) + " bytes");
}

void BM_CertDecode_Template(benchmark::State &state) {
  Compare(state, static_cast<Shape>(state.range(0)), DecodeOurs, DecodeTemplate);
}
// The arguments 0 to 2 are the Shape values. A new shape also needs an entry in kShapeNames and a
// larger array in Certificates.
BENCHMARK(BM_CertDecode_Template)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CertDecode_D2i(benchmark::State &state) {
  Compare(state, static_cast<Shape>(state.range(0)), DecodeOurs, DecodeD2i);
}
BENCHMARK(BM_CertDecode_D2i)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CertInfo(benchmark::State &state) {
  // Compare takes plain function pointers, and only lambdas without captures convert to them.
  // Static objects can be used in such lambdas without being captured.
  static OurInfo ours;
  static TheirInfo theirs;
  Compare(
      state, static_cast<Shape>(state.range(0)), [](const Bytes &der) { InfoOurs(der, &ours); },
      [](const Bytes &der) { InfoOpenSsl(der, &theirs); });
}
BENCHMARK(BM_CertInfo)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// One side alone, for profiling (valgrind --tool=callgrind with
// --benchmark_filter=Tessel).
void BM_CertDecode_Tessel(benchmark::State &state) {
  // The certificates are made here, before the loop, so the framework's timer does not include
  // them.
  Rotation r(Certificates(static_cast<Shape>(state.range(0))));
  for (auto _ : state) DecodeOurs(r.Next());
}
// No fixed iteration count: here the framework times single operations and chooses the number
// itself.
BENCHMARK(BM_CertDecode_Tessel)->DenseRange(0, 2);

void BM_CertInfo_Tessel(benchmark::State &state) {
  Rotation r(Certificates(static_cast<Shape>(state.range(0))));
  static OurInfo info;
  for (auto _ : state) InfoOurs(r.Next(), &info);
}
// Like the decode variant, runs under the framework's own timing, once for each shape.
BENCHMARK(BM_CertInfo_Tessel)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
