// The local test CA and the certificates it issues.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>


#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cryptlib/pkcs7_asn/der.h"
#include "platform/platform_fs.h"
#include "platform/posix_compat.h"
#include "tools/tessel-token/token.h"

namespace token {

namespace {

// Issues X.509 certificates signed with a local CA key, SM2 or RSA, and keeps the serial numbers
// for them in a file. LoadCa reads the key and certificate, and IssueCert builds, extends and
// signs a certificate from a CertRequest. Signatures go through SignCtx and FreeSignCtx, which
// must be used as a pair. When a subject unique identifier is wanted, AddSubjectUid takes the
// signed certificate apart as DER, inserts the field and signs again. SerialCounter holds a file
// lock from Open until it is destroyed, so that reading the serial, issuing and Advance form one
// step between processes.
constexpr char kSm2Id[] = "1234567812345678";
// The private extension that carries --ou-ext.
constexpr char kOuExtOid[] = "1.3.6.1.4.1.5315.100.5.1";

bool IsSm2(EVP_PKEY *key) { return EVP_PKEY_is_a(key, "SM2") == 1; }

// Frees a context of SignCtx; the SM2 key context was set by hand and is
// not owned by the digest context.
void FreeSignCtx(EVP_MD_CTX *md, EVP_PKEY *key) {
  if (md == nullptr) return;
  // Fetched before the digest context is freed, since it can't be reached afterwards. For RSA the
  // digest context owns its key context, so the pointer stays null and the last free does nothing.
  EVP_PKEY_CTX *pctx = IsSm2(key) ? EVP_MD_CTX_get_pkey_ctx(md) : nullptr;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
}

// A digest-signing context: SM3 with the default signer ID for SM2, SHA-256
// for RSA.
EVP_MD_CTX *SignCtx(EVP_PKEY *key) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (md == nullptr) return nullptr;
  if (IsSm2(key)) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The ID has to be in place before EVP_DigestSignInit, because an SM2 signature hashes the
    // signer ID and public key ahead of the message. 16 is its length without the terminating
    // zero.
    if (pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) != 1) {
      EVP_PKEY_CTX_free(pctx);
      EVP_MD_CTX_free(md);
      return nullptr;
    }
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
  }
  if (EVP_DigestSignInit(md, nullptr, IsSm2(key) ? EVP_sm3() : EVP_sha256(), nullptr, key) != 1) {
    FreeSignCtx(md, key);
    return nullptr;
  }
  return md;
}

bool AddExt(X509 *cert, X509V3_CTX *ctx, const char *name, const std::string &value) {
  X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, ctx, name, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not this succeeds; -1 appends it after
  // the extensions already there.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// ---- DER splicing for the subject unique identifier, which OpenSSL can
// read but not set.

bool ReadHeader(const Bytes &d, size_t pos, size_t *hdr, size_t *len) {
  if (pos + 2 > d.size()) return false;
  size_t n = d[pos + 1], h = 2;
  // A set high bit means that the low seven bits count the length bytes that follow. For 30 82 01
  // 0A, k is 2, n becomes 266 and the header is 4 bytes. A count of 0 is the indefinite form,
  // which DER forbids, and more than 3 is refused.
  if (n & 0x80) {
    size_t k = n & 0x7F;
    if (k == 0 || k > 3 || pos + 2 + k > d.size()) return false;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = (n << 8) | d[pos + 2 + i];
    h += k;
  }
  // The whole element must lie within the buffer, which lets callers copy h + l bytes without
  // another check.
  if (pos + h + n > d.size()) return false;
  *hdr = h;
  *len = n;
  return true;
}

// Appends one element: tag, DER length and content.
void PutTlv(Bytes &out, uint8_t tag, const Bytes &content) {
  uint32_t n = 0;
  // The first call has no output buffer and only gives the size; the second writes. If it fails,
  // out goes back to its old length.
  if (DER_EncodeElement(tag, content.data(), static_cast<uint32_t>(content.size()), nullptr, &n) != 0) return;
  size_t at = out.size();
  out.resize(at + n);
  if (DER_EncodeElement(tag, content.data(), static_cast<uint32_t>(content.size()), out.data() + at, &n) != 0)
    out.resize(at);
}

// Rebuilds a signed certificate with subjectUniqueID [2] IMPLICIT BIT STRING
// placed before the extensions, and signs it again.
bool AddSubjectUid(X509 *cert, EVP_PKEY *caKey, const Bytes &uid, Bytes *der) {
  uint8_t *p = nullptr;
  // Encodes the to-be-signed part afresh. The certificate must have been through SignCert, because
  // the algorithm identifier inside this part is reused below.
  int n = i2d_re_X509_tbs(cert, &p);
  if (n <= 0) return false;
  Bytes tbs(p, p + n);
  OPENSSL_free(p);
  size_t hdr = 0, len = 0;
  if (!ReadHeader(tbs, 0, &hdr, &len) || tbs[0] != DER_TAG_SEQUENCE) return false;
  Bytes body;
  // A BIT STRING starts with its number of unused bits, here 0: the identifier AB CD becomes the
  // content 00 AB CD.
  Bytes uidValue{0x00};
  uidValue.insert(uidValue.end(), uid.begin(), uid.end());
  bool inserted = false;
  for (size_t pos = hdr; pos < tbs.size();) {
    size_t h = 0, l = 0;
    if (!ReadHeader(tbs, pos, &h, &l)) return false;
    // X.509 fixes the order of the optional fields: [2] goes before the extensions in [3]. The
    // other elements are copied byte for byte.
    if (tbs[pos] == DER_TAG_CONTEXT_CONSTRUCTED + 3 && !inserted) {
      PutTlv(body, DER_TAG_CONTEXT + 2, uidValue);
      inserted = true;
    }
    body.insert(body.end(), tbs.begin() + static_cast<long>(pos), tbs.begin() + static_cast<long>(pos + h + l));
    pos += h + l;
  }
  // Without extensions the identifier is the last field.
  if (!inserted) PutTlv(body, DER_TAG_CONTEXT + 2, uidValue);
  Bytes newTbs;
  PutTlv(newTbs, DER_TAG_SEQUENCE, body);
  // The first signature covers the part without the identifier, so the new bytes need their own.
  EVP_MD_CTX *md = SignCtx(caKey);
  size_t sigLen = 0;
  Bytes sig;
  // Asks for the largest signature size. The real one can be shorter, as the DER integers of an
  // SM2 signature vary in length, so sig is cut to size after the second call.
  bool ok = md != nullptr && EVP_DigestSign(md, nullptr, &sigLen, newTbs.data(), newTbs.size()) == 1;
  if (ok) {
    sig.resize(sigLen);
    ok = EVP_DigestSign(md, sig.data(), &sigLen, newTbs.data(), newTbs.size()) == 1;
    sig.resize(sigLen);
  }
  FreeSignCtx(md, caKey);
  if (!ok) return false;
  uint8_t *alg = nullptr;
  // Taken from the signed part, because the algorithm named outside it must be the same as the one
  // inside.
  int algLen = i2d_X509_ALGOR(const_cast<X509_ALGOR *>(X509_get0_tbs_sigalg(cert)), &alg);
  if (algLen <= 0) return false;
  Bytes certBody = newTbs;
  certBody.insert(certBody.end(), alg, alg + algLen);
  OPENSSL_free(alg);
  Bytes bits{0x00};
  bits.insert(bits.end(), sig.begin(), sig.end());
  PutTlv(certBody, DER_TAG_BIT_STRING, bits);
  der->clear();
  PutTlv(*der, DER_TAG_SEQUENCE, certBody);
  // Parses the result once to prove that it reads as a certificate. d2i_X509 moves its pointer,
  // hence the separate q.
  const uint8_t *q = der->data();
  X509 *check = d2i_X509(nullptr, &q, static_cast<long>(der->size()));
  X509_free(check);
  return check != nullptr;
}

// The user principal name as an otherName of the subject alternative name,
// its UTF-8 text taken as it stands.
bool AddUpn(X509 *cert, const std::string &upn) {
  ASN1_UTF8STRING *text = ASN1_UTF8STRING_new();
  ASN1_TYPE *value = ASN1_TYPE_new();
  GENERAL_NAME *gn = GENERAL_NAME_new();
  GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
  bool ok = text != nullptr && value != nullptr && gn != nullptr && names != nullptr &&
            ASN1_STRING_set(text, upn.data(), static_cast<int>(upn.size())) == 1;
  // Ownership moves inward to outward: text to value, value to gn, gn to names. Each pointer is
  // cleared once handed over, so the frees at the end release just what is still held here, on
  // success and failure alike.
  if (ok) {
    ASN1_TYPE_set(value, V_ASN1_UTF8STRING, text);
    text = nullptr;
    ok = GENERAL_NAME_set0_othername(gn, OBJ_nid2obj(NID_ms_upn), value) == 1;
    if (ok) value = nullptr;
  }
  if (ok) {
    ok = sk_GENERAL_NAME_push(names, gn) > 0;
    if (ok) gn = nullptr;
  }
  // Encodes names into the certificate and leaves the stack with the caller. The default mode
  // fails if the extension is already present.
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_UTF8STRING_free(text);
  ASN1_TYPE_free(value);
  GENERAL_NAME_free(gn);
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  return ok;
}

// The OU extension: an IA5String of ASCII text.
bool AddOuExt(X509 *cert, const std::string &text) {
  ASN1_IA5STRING *s = ASN1_IA5STRING_new();
  ASN1_OBJECT *oid = OBJ_txt2obj(kOuExtOid, 1);
  uint8_t *der = nullptr;
  int n = -1;
  if (s != nullptr && oid != nullptr && ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) == 1)
    n = i2d_ASN1_IA5STRING(s, &der);
  ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
  bool ok = n > 0 && value != nullptr && ASN1_OCTET_STRING_set(value, der, n) == 1;
  X509_EXTENSION *ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value) : nullptr;
  ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  OPENSSL_free(der);
  ASN1_OBJECT_free(oid);
  ASN1_IA5STRING_free(s);
  return ok;
}

bool SetSerial(X509 *cert, const std::string &hex) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, hex.c_str()) == 0) return false;
  // Writes into the serial number object that the certificate owns, so nothing needs to be set
  // afterwards.
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

}  // namespace

// Takes "/C=XX/CN=Test" or "C=XX, CN=Test"; a leading slash chooses the first form. Entries keep
// their order, and there is no escape for a separator inside a value. The caller frees the result,
// which is null for a bad entry or a name without entries.
X509_NAME *ParseName(const std::string &dn) {
  X509_NAME *name = X509_NAME_new();
  if (name == nullptr) return nullptr;
  char sep = !dn.empty() && dn[0] == '/' ? '/' : ',';
  size_t pos = sep == '/' ? 1 : 0;
  bool any = false;
  // The last item ends at dn.size(), which puts pos one past it and stops the loop. "C=XX,CN=a"
  // has 9 characters, so pos goes 0, 5, 10.
  while (pos <= dn.size()) {
    size_t end = dn.find(sep, pos);
    if (end == std::string::npos) end = dn.size();
    std::string item = dn.substr(pos, end - pos);
    pos = end + 1;
    while (!item.empty() && item[0] == ' ') item.erase(0, 1);
    if (item.empty()) continue;
    // Splits at the first equals sign, so "CN=a=b" has the value "a=b".
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 ||
        X509_NAME_add_entry_by_txt(name, item.substr(0, eq).c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const uint8_t *>(item.c_str() + eq + 1), -1, -1, 0) != 1) {
      X509_NAME_free(name);
      return nullptr;
    }
    any = true;
  }
  if (!any) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

bool SignCert(X509 *cert, EVP_PKEY *key) {
  EVP_MD_CTX *md = SignCtx(key);
  // X509_sign_ctx returns the signature length, not 1, and also writes the algorithm identifiers
  // into the certificate.
  bool ok = md != nullptr && X509_sign_ctx(cert, md) > 0;
  FreeSignCtx(md, key);
  return ok;
}

bool LoadCa(const std::string &dir, Ca *ca) {
  ca->dir = dir;
  // The order matters: a null ca->key tells the loop that it is reading the key file. The caller
  // must therefore pass a Ca that holds no key yet.
  for (const char *file : {"ca.key", "ca.pem"}) {
    std::string path = dir + "/" + file;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
      cli::Fail(path + ": " + strerror(errno));
      return false;
    }
    if (ca->key == nullptr)
      ca->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    else
      ca->cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    fclose(f);
    if ((ca->key == nullptr) || (std::string(file) == "ca.pem" && ca->cert == nullptr)) {
      cli::Fail(path + ": not a PEM " + (ca->key == nullptr ? "private key" : "certificate"));
      return false;
    }
  }
  return true;
}

SerialCounter::~SerialCounter() {
  if (lock_ >= 0) close(lock_);  // releases the lock
}

bool SerialCounter::Open(const std::string &dir) {
  dir_ = dir;
  std::string lockPath = dir + "/serial.lock";
  // The lock has a file of its own, apart from the serial file that Advance replaces. O_CLOEXEC
  // stops a program started meanwhile from inheriting the descriptor and keeping the lock alive.
  lock_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) {
    cli::Fail(lockPath + ": " + strerror(errno));
    return false;
  }
  int rc;
  // Waits for another holder to finish; a signal that interrupts the wait just starts it again.
  while ((rc = flock(lock_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    cli::Fail(lockPath + ": " + strerror(errno));
    return false;
  }
  std::string path = dir + "/serial";
  std::vector<uint8_t> text;
  if (!cli::ReadFile(path, &text)) {
    cli::FailFile(path);
    return false;
  }
  std::string value(text.begin(), text.end());
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  // Checked here because BN_hex2bn stops at the first character that is not a hex digit instead of
  // refusing the text.
  if (!ValidSerial(value)) {
    cli::Fail(path + ": not a serial number");
    return false;
  }
  value_ = value;
  return true;
}

// Counts from the value Open read and leaves value_ as it is, so count must be the total issued
// under this lock. With "00FF" and 2 the file then holds "0101".
bool SerialCounter::Advance(uint32_t count) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, value_.c_str()) == 0) return false;
  bool ok = BN_add_word(bn, count) == 1;
  char *next = ok ? BN_bn2hex(bn) : nullptr;
  BN_free(bn);
  if (next == nullptr) return false;
  std::string out = std::string(next) + "\n";
  OPENSSL_free(next);
  return ReplaceFile(dir_ + "/serial", out, 0600, true);
}

bool ValidSerial(const std::string &text) {
  if (text.empty()) return false;
  bool nonzero = false;
  for (char c : text) {
    // The cast matters, as isxdigit is undefined for negative char values. "0a" is valid, while
    // "00" is not, since a serial number must be positive.
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

bool IssueCert(const Ca &ca, EVP_PKEY *key, const CertRequest &req, Bytes *der) {
  X509Ptr cert(X509_new());
  X509_NAME *subject = ParseName(req.subject);
  // Version 2 stands for X.509 v3, as the field counts from zero. The issuer is the CA's own
  // subject name, by which a verifier finds the CA. Validity starts an hour back, which tolerates
  // a verifier whose clock is slow, and runs for 1095 days from now.
  bool ok = cert != nullptr && subject != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            SetSerial(cert.get(), req.serialHex) && X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3L * 365 * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME_free(subject);
  if (!ok) return false;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert.get(), cert.get(), nullptr, nullptr, 0);
  // The public key must already be set, because "hash" is computed from it. "keyid:always" copies
  // the key identifier of the CA certificate and fails if that has none.
  ok = AddExt(cert.get(), &ctx, "basicConstraints", "critical,CA:FALSE") &&
       AddExt(cert.get(), &ctx, "keyUsage",
              req.forSigning ? "critical,digitalSignature,nonRepudiation"
                             : "critical,keyEncipherment,dataEncipherment,keyAgreement") &&
       AddExt(cert.get(), &ctx, "subjectKeyIdentifier", "hash") &&
       AddExt(cert.get(), &ctx, "authorityKeyIdentifier", "keyid:always");
  if (ok && !req.crlUrl.empty()) ok = AddExt(cert.get(), &ctx, "crlDistributionPoints", "URI:" + req.crlUrl);
  if (ok && !req.ocspUrl.empty()) ok = AddExt(cert.get(), &ctx, "authorityInfoAccess", "OCSP;URI:" + req.ocspUrl);
  if (ok && !req.upn.empty()) ok = AddUpn(cert.get(), req.upn);
  if (ok && !req.ouExt.empty()) ok = AddOuExt(cert.get(), req.ouExt);
  // Signing comes after the last extension, since the signature covers them all.
  if (!ok || !SignCert(cert.get(), ca.key.get())) return false;
  // The identifier can't be set on the X509 object, so this path returns the spliced DER and cert
  // keeps its first form.
  if (!req.subjectUid.empty()) return AddSubjectUid(cert.get(), ca.key.get(), req.subjectUid, der);
  uint8_t *p = nullptr;
  int n = i2d_X509(cert.get(), &p);
  if (n <= 0) return false;
  der->assign(p, p + n);
  OPENSSL_free(p);
  return true;
}

std::string Describe(const Bytes &der) {
  const uint8_t *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr) return "(not a certificate, " + std::to_string(der.size()) + " bytes)";
  std::string subject;
  const X509_NAME *name = X509_get_subject_name(cert.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    char oid[80];
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
    // Types unknown to OpenSSL are shown by their dotted number.
    const char *label = nid != NID_undef ? OBJ_nid2sn(nid) : oid;
    unsigned char *utf8 = nullptr;
    // A value that can't be converted gives a negative n and prints as "?".
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    subject += std::string("/") + label + "=" + (n >= 0 ? std::string(reinterpret_cast<char *>(utf8), n) : "?");
    OPENSSL_free(utf8);
  }
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char *serial = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  // BN_bn2hex writes whole bytes, so serial 10 reads "0A": "subject /C=XX/CN=Test, serial 0A".
  std::string out = "subject " + subject + ", serial " + (serial != nullptr ? serial : "?");
  OPENSSL_free(serial);
  BN_free(bn);
  return out;
}

}  // namespace token
