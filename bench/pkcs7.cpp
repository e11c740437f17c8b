// PKCS#7 through CTessel on the software token against OpenSSL's CMS:
//  - VerifySign of RSA-2048 detached messages over 1 KiB and 1 MiB that
//    carry the signer certificate (trust list warm) against d2i plus
//    CMS_verify with CMS_NO_SIGNER_CERT_VERIFY on the same messages;
//  - VerifySign of SM2 messages over 1 MiB with authenticated attributes
//    that carry the signer certificate (three signers, one message
//    attached, trust list warm) against the same verification with
//    OpenSSL: the message parsed with d2i_PKCS7 and d2i_PKCS7_SIGNED, the
//    content digest by EVP SM3 compared with the attribute, and the SM2
//    signature over the attributes checked with EVP_DigestVerify;
//  - VerifySign of an SM2 message of 1 KiB, SignData of both forms (ours
//    only);
//  - EnvelopData and UnEnvelopedData of 1 MiB: SM4-CBC for an SM2
//    recipient (ours only), triple DES for an RSA recipient against
//    CMS_encrypt and CMS_decrypt;
//  - the peak memory above the input of enveloping and opening 64 MiB, each
//    measured in a child process of its own (ru_maxrss).
// The messages rotate over three signers or recipients and three inputs.
// Comparisons alternate ~20 ms slices of the two sides (bench/alternate.h).
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/alternate.h"
#include "client/lifecycle.h"
#include "tessel/Tessel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPairs = 20;
constexpr int kVariants = 3;
const char kPin[] = "bench-user-pin";

void Require(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error(what);
}

void Run(const std::string &cmd) { Require(std::system((cmd + " >/dev/null 2>&1").c_str()) == 0, cmd); }

// Reads a file into a buffer of exactly its size.
Bytes ReadAll(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  Require(f != nullptr, "read " + path);
  fseek(f, 0, SEEK_END);
  Bytes b(static_cast<size_t>(ftell(f)));
  fseek(f, 0, SEEK_SET);
  bool ok = fread(b.data(), 1, b.size(), f) == b.size();
  fclose(f);
  Require(ok, "read " + path);
  return b;
}

void WriteAll(const std::string &path, const Bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  Require(f != nullptr && fwrite(b.data(), 1, b.size(), f) == b.size() && fclose(f) == 0, "write " + path);
}

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CmsFree {
  void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr CertOf(const Bytes &der) {
  const unsigned char *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes CmsDer(CMS_ContentInfo *cms) {
  BioPtr out(BIO_new(BIO_s_mem()));
  Require(i2d_CMS_bio(out.get(), cms) == 1, "i2d_CMS_bio");
  char *p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return Bytes(p, p + n);
}

X509Ptr SelfSigned(EVP_PKEY *key, long serial) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha256());
  return x;
}

Bytes CmsEncrypt(X509 *recipient, Bytes &data) {
  STACK_OF(X509) *recips = sk_X509_new_null();
  sk_X509_push(recips, recipient);
  BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  CmsPtr cms(CMS_encrypt(recips, in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
  sk_X509_free(recips);
  Require(cms != nullptr, "CMS_encrypt");
  return CmsDer(cms.get());
}

// A software token with an SM2 container "SM2" and RSA containers "RSA0"
// to "RSA2" under one test CA, registered as provider "SoftToken".
class BenchToken {
 public:
  BenchToken() {
    char tmpl[] = "/tmp/tessel-bench-p7-XXXXXX";
    Require(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir_ = tmpl;
    const std::string tool = std::string(TESSEL_BUILD_DIR) + "/bin/tessel-token";
    const std::string lib = std::string(TESSEL_LIB_DIR) + "/libsoftskf.so";
    WritePin(dir_ + "/admin.pin", "bench-admin-pin\n");
    WritePin(dir_ + "/user.pin", std::string(kPin) + "\n");
    setenv("SOFTSKF_STORE", (dir_ + "/store").c_str(), 1);
    setenv("TESSEL_REGISTRY", (dir_ + "/registry.ini").c_str(), 1);
    Run(tool + " init --store " + dir_ + "/store --device SoftKey --label bench");
    Run(tool + " create-app --lib " + lib + " --device SoftKey --app DEMO --admin-pin-file " + dir_ +
        "/admin.pin --user-pin-file " + dir_ + "/user.pin");
    Run(tool + " ca-init --dir " + dir_ + "/ca --alg sm2 --subject '/CN=Bench CA/C=CN'");
    auto enroll = [&](const std::string &container, const std::string &alg) {
      Run(tool + " enroll --lib " + lib + " --device SoftKey --app DEMO --container " + container +
          " --user-pin-file " + dir_ + "/user.pin --ca-dir " + dir_ + "/ca --alg " + alg + " --subject '/CN=" +
          container + " User/C=CN'");
    };
    enroll("SM2", "sm2");
    for (int i = 1; i < kVariants; ++i) enroll("SM2-" + std::to_string(i), "sm2");
    for (int i = 0; i < kVariants; ++i) enroll("RSA" + std::to_string(i), "rsa2048");
    Run(tool + " register --registry " + dir_ + "/registry.ini --provider SoftToken --lib " + lib +
        " --app DEMO --container SM2");
  }
  ~BenchToken() { Run("rm -rf '" + dir_ + "'"); }

 private:
  // A PIN file only its owner may read, as the tools take it.
  static void WritePin(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    Require(f != nullptr && fputs(text.c_str(), f) >= 0 && fclose(f) == 0, "write " + path);
    Require(chmod(path.c_str(), 0600) == 0, "chmod " + path);
  }
  std::string dir_;
};

const BenchToken &Token() {
  static const BenchToken t;
  return t;
}

// An open, logged-in container.
class Session {
 public:
  explicit Session(const std::string &container) {
    Token();
    std::string pin = kPin, c = container, provider = "SoftToken";
    Require(t_.OpenUsbkey(&pin[0], &c[0], &provider[0]) == 0, "OpenUsbkey " + container);
  }
  CTessel &t() { return t_; }
  Bytes Cert(unsigned n) {
    Bytes der(4096);
    unsigned cb = static_cast<unsigned>(der.size());
    Require(t_.ReadCert(der.data(), cb, n) == 0, "ReadCert");
    der.resize(cb);
    return der;
  }
  Bytes SignData(Bytes &data, unsigned flags) {
    Bytes out(data.size() + 16384);
    unsigned cb = static_cast<unsigned>(out.size());
    int rc = t_.SignData(data.data(), static_cast<unsigned>(data.size()), out.data(), cb, flags, 0);
    Require(rc == 0, "SignData " + std::to_string(rc));
    out.resize(cb);
    return out;
  }
  Bytes Envelop(Bytes &cert, Bytes &data, unsigned encAlg) {
    Bytes out(data.size() + 16384);
    unsigned cb = static_cast<unsigned>(out.size());
    int rc = t_.EnvelopData(cert.data(), static_cast<unsigned>(cert.size()), data.data(),
                            static_cast<unsigned>(data.size()), out.data(), cb, encAlg, 0, 0x1);
    Require(rc == 0, "EnvelopData " + std::to_string(rc));
    out.resize(cb);
    return out;
  }
  // Opens into out (sized by the caller); returns the plaintext length.
  unsigned Open(Bytes &msg, Bytes &out) {
    unsigned cb = static_cast<unsigned>(out.size());
    int rc = t_.UnEnvelopedData(msg.data(), static_cast<unsigned>(msg.size()), out.data(), cb, nullptr, 0);
    Require(rc == 0, "UnEnvelopedData " + std::to_string(rc));
    return cb;
  }

 private:
  CTessel t_;
};

constexpr unsigned kAttached = 0x1, kWithCert = 0x2, kAuthAttrs = 0x8;
constexpr unsigned kSm4Cbc = 0x402, kDes3Cbc = 0x133;

// Three detached RSA messages over inputs of one size, each by its own
// signer, with the signer certificate.
struct RsaDetached {
  std::vector<Bytes> data, msgs;
};

RsaDetached MakeRsaDetached(size_t size) {
  RsaDetached r;
  for (int i = 0; i < kVariants; ++i) {
    Session s("RSA" + std::to_string(i));
    r.data.push_back(Random(size));
    r.msgs.push_back(s.SignData(r.data.back(), kWithCert));
  }
  return r;
}

void Compare(benchmark::State &state, const std::function<void()> &ours, const std::function<void()> &theirs,
             double bytes) {
  benchcmp::Alternation alt(ours, theirs);
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "ops_s");
  if (bytes > 0) {
    state.counters["ours_MB_s"] = alt.Ours() * bytes / 1e6;
    state.counters["openssl_MB_s"] = alt.Theirs() * bytes / 1e6;
  }
}

// Ours alone: operations per second over the same number of slices.
void OursOnly(benchmark::State &state, const std::function<void()> &op) {
  double ops = 0, seconds = 0;
  for (auto _ : state)
    for (int i = 0; i < kPairs; ++i) benchcmp::Slice(op, &ops, &seconds);
  state.counters["ours_ops_s"] = ops / seconds;
}

void BM_VerifySignRsaDetached(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RsaDetached r = MakeRsaDetached(size);
  Session v("SM2");
  int i = 0, k = 0;
  // Warm: the trust list learns the CA and remembers each signer.
  for (int n = 0; n < kVariants; ++n)
    Require(v.t().VerifySign(r.msgs[n].data(), static_cast<unsigned>(r.msgs[n].size()), r.data[n].data(),
                             static_cast<unsigned>(size), nullptr, 0, 0) == 0,
            "VerifySign");
  Compare(
      state,
      [&] {
        int n = i++ % kVariants;
        if (v.t().VerifySign(r.msgs[n].data(), static_cast<unsigned>(r.msgs[n].size()), r.data[n].data(),
                             static_cast<unsigned>(size), nullptr, 0, 0) != 0)
          throw std::runtime_error("ours rejected");
      },
      [&] {
        int n = k++ % kVariants;
        const unsigned char *p = r.msgs[n].data();
        CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(r.msgs[n].size())));
        BioPtr content(BIO_new_mem_buf(r.data[n].data(), static_cast<int>(size)));
        if (!cms || CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                               CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
          throw std::runtime_error("OpenSSL rejected");
      },
      static_cast<double>(size));
}

void BM_VerifySignSm2(benchmark::State &state) {
  Session s("SM2");
  std::vector<Bytes> data, msgs;
  for (int n = 0; n < kVariants; ++n) {
    data.push_back(Random(1024));
    msgs.push_back(s.SignData(data.back(), kWithCert | (n == 0 ? kAttached : 0)));
  }
  int i = 0;
  OursOnly(state, [&] {
    int n = i++ % kVariants;
    if (s.t().VerifySign(msgs[n].data(), static_cast<unsigned>(msgs[n].size()), data[n].data(), 1024, nullptr, 0,
                         0) != 0)
      throw std::runtime_error("ours rejected");
  });
}

// OpenSSL's side of an SM2 verification: the message parsed, the digest
// of the content (carried or given) by SM3 compared with the message-digest
// attribute, and the signature over the attributes (as a SET OF) checked
// with the key of the certificate in the message and the default signer
// identity.
class OpenSslSm2Verifier {
 public:
  OpenSslSm2Verifier() : sm3_(EVP_MD_fetch(nullptr, "SM3", nullptr)) { Require(sm3_ != nullptr, "SM3"); }
  ~OpenSslSm2Verifier() { EVP_MD_free(sm3_); }
  OpenSslSm2Verifier(const OpenSslSm2Verifier &) = delete;
  OpenSslSm2Verifier &operator=(const OpenSslSm2Verifier &) = delete;

  bool Verify(const Bytes &msg, const Bytes &data) const {
    const unsigned char *p = msg.data();
    P7Ptr outer(d2i_PKCS7(nullptr, &p, static_cast<long>(msg.size())));
    // The SM2 content types are not OpenSSL's, so the signed data comes as
    // the [0] element's inner SEQUENCE.
    if (!outer || outer->d.other == nullptr || outer->d.other->type != V_ASN1_SEQUENCE) return false;
    const ASN1_STRING *inner = outer->d.other->value.sequence;
    const unsigned char *q = inner->data;
    SignedPtr sd(d2i_PKCS7_SIGNED(nullptr, &q, inner->length));
    if (!sd || sk_PKCS7_SIGNER_INFO_num(sd->signer_info) < 1 || sk_X509_num(sd->cert) < 1) return false;
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    if (OBJ_obj2nid(si->digest_alg->algorithm) != NID_sm3 || si->auth_attr == nullptr) return false;
    // Attached content, or the data given.
    const unsigned char *content = data.data();
    size_t cbContent = data.size();
    const PKCS7 *ci = sd->contents;
    if (ci != nullptr && ci->d.other != nullptr) {
      if (ci->d.other->type != V_ASN1_OCTET_STRING) return false;
      content = ci->d.other->value.octet_string->data;
      cbContent = static_cast<size_t>(ci->d.other->value.octet_string->length);
      if (cbContent != data.size() || memcmp(content, data.data(), cbContent) != 0) return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    if (EVP_Digest(content, cbContent, digest, &cbDigest, sm3_, nullptr) != 1) return false;
    const ASN1_OCTET_STRING *md = PKCS7_digest_from_attributes(si->auth_attr);
    if (md == nullptr || md->length != static_cast<int>(cbDigest) || memcmp(md->data, digest, cbDigest) != 0)
      return false;
    unsigned char *attrs = nullptr;
    int cbAttrs = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(si->auth_attr), &attrs,
                                ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (cbAttrs <= 0) return false;
    bool ok = VerifySm2(sk_X509_value(sd->cert, 0), attrs, static_cast<size_t>(cbAttrs), si->enc_digest);
    OPENSSL_free(attrs);
    return ok;
  }

 private:
  struct P7Free {
    void operator()(PKCS7 *p) const { PKCS7_free(p); }
  };
  using P7Ptr = std::unique_ptr<PKCS7, P7Free>;
  struct SignedFree {
    void operator()(PKCS7_SIGNED *p) const { PKCS7_SIGNED_free(p); }
  };
  using SignedPtr = std::unique_ptr<PKCS7_SIGNED, SignedFree>;
  struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
  };
  struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
  };

  bool VerifySm2(X509 *cert, const unsigned char *tbs, size_t cbTbs, const ASN1_OCTET_STRING *sig) const {
    static const char kId[] = "1234567812345678";
    EVP_PKEY *key = X509_get0_pubkey(cert);
    if (key == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kId, sizeof kId - 1) != 1) return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return EVP_DigestVerifyInit(md.get(), nullptr, sm3_, nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), sig->data, static_cast<size_t>(sig->length), tbs, cbTbs) == 1;
  }

  EVP_MD *sm3_;
};

// Three SM2 signers, each with 1 MiB of its own; the first message carries
// its content. Both sides check each message once in turn.
void BM_VerifySignSm2_1MiB(benchmark::State &state) {
  constexpr size_t kSize = 1 << 20;
  std::vector<Bytes> data, msgs;
  for (int n = 0; n < kVariants; ++n) {
    Session s(n == 0 ? std::string("SM2") : "SM2-" + std::to_string(n));
    data.push_back(Random(kSize));
    msgs.push_back(s.SignData(data.back(), kWithCert | kAuthAttrs | (n == 0 ? kAttached : 0)));
  }
  Session v("SM2");
  OpenSslSm2Verifier openssl;
  // Warm: the trust list learns the CA and remembers each signer; both
  // sides accept every message before the clock starts.
  for (int n = 0; n < kVariants; ++n) {
    Require(v.t().VerifySign(msgs[n].data(), static_cast<unsigned>(msgs[n].size()), data[n].data(), kSize, nullptr,
                             0, 0) == 0,
            "VerifySign SM2");
    Require(openssl.Verify(msgs[n], data[n]), "OpenSSL SM2 verification");
  }
  int i = 0, k = 0;
  Compare(
      state,
      [&] {
        int n = i++ % kVariants;
        if (v.t().VerifySign(msgs[n].data(), static_cast<unsigned>(msgs[n].size()), data[n].data(), kSize, nullptr,
                             0, 0) != 0)
          throw std::runtime_error("ours rejected");
      },
      [&] {
        int n = k++ % kVariants;
        if (!openssl.Verify(msgs[n], data[n])) throw std::runtime_error("OpenSSL rejected");
      },
      kSize);
  state.SetLabel("SM2 with SM3, authenticated attributes, certificate in the message");
}

void BM_SignData(benchmark::State &state) {
  const bool bSm2 = state.range(0) == 0;
  const unsigned flags = kWithCert | (state.range(1) != 0 ? kAttached : 0);
  Session s(bSm2 ? "SM2" : "RSA0");
  std::vector<Bytes> data;
  for (int n = 0; n < kVariants; ++n) data.push_back(Random(1024));
  int i = 0;
  OursOnly(state, [&] { s.SignData(data[i++ % kVariants], flags); });
  state.SetLabel(std::string(bSm2 ? "SM2" : "RSA-2048") + (state.range(1) != 0 ? ", attached" : ", detached"));
}

// Enveloping 1 MiB; range(0): 0 SM4-CBC for the token's SM2 certificate
// (ours only), 1 triple DES for OpenSSL's RSA certificates.
void BM_EnvelopData(benchmark::State &state) {
  constexpr size_t kSize = 1 << 20;
  Session s("SM2");
  std::vector<Bytes> data;
  for (int n = 0; n < kVariants; ++n) data.push_back(Random(kSize));
  int i = 0, k = 0;
  if (state.range(0) == 0) {
    Bytes cert = s.Cert(1);
    OursOnly(state, [&] { s.Envelop(cert, data[i++ % kVariants], kSm4Cbc); });
    state.counters["ours_MB_s"] = state.counters["ours_ops_s"] * kSize / 1e6;
    state.SetLabel("SM4-CBC, SM2 recipient");
    return;
  }
  std::vector<Bytes> certs;
  std::vector<X509Ptr> x509s;
  for (int n = 0; n < kVariants; ++n) {
    certs.push_back(Session("RSA" + std::to_string(n)).Cert(1));
    x509s.push_back(CertOf(certs.back()));
  }
  Compare(
      state, [&] { s.Envelop(certs[i % kVariants], data[i % kVariants], kDes3Cbc), ++i; },
      [&] {
        int n = k++ % kVariants;
        if (CmsEncrypt(x509s[n].get(), data[n]).empty()) throw std::runtime_error("CMS_encrypt");
      },
      kSize);
  state.SetLabel("triple DES, RSA-2048 recipient");
}

// Opening 1 MiB; range(0) as for BM_EnvelopData. OpenSSL opens its own
// messages for a key it holds; ours open messages for the token's key.
void BM_UnEnvelopedData(benchmark::State &state) {
  constexpr size_t kSize = 1 << 20;
  const bool bSm2 = state.range(0) == 0;
  Session s(bSm2 ? "SM2" : "RSA0");
  Bytes cert = s.Cert(1);
  std::vector<Bytes> data, msgs;
  for (int n = 0; n < kVariants; ++n) {
    data.push_back(Random(kSize));
    msgs.push_back(s.Envelop(cert, data.back(), bSm2 ? kSm4Cbc : kDes3Cbc));
  }
  Bytes out(kSize + 16384);
  int i = 0, k = 0;
  auto ours = [&] {
    int n = i++ % kVariants;
    if (s.Open(msgs[n], out) != kSize) throw std::runtime_error("ours: wrong length");
  };
  if (bSm2) {
    OursOnly(state, ours);
    state.counters["ours_MB_s"] = state.counters["ours_ops_s"] * kSize / 1e6;
    state.SetLabel("SM4-CBC, SM2 recipient");
    return;
  }
  std::vector<PkeyPtr> keys;
  std::vector<X509Ptr> x509s;
  std::vector<Bytes> theirs;
  for (int n = 0; n < kVariants; ++n) {
    keys.emplace_back(EVP_RSA_gen(2048));
    X509Ptr x = SelfSigned(keys.back().get(), n + 1);
    theirs.push_back(CmsEncrypt(x.get(), data[n]));
    x509s.push_back(std::move(x));
  }
  Compare(
      state, ours,
      [&] {
        int n = k++ % kVariants;
        const unsigned char *p = theirs[n].data();
        CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(theirs[n].size())));
        BioPtr plain(BIO_new(BIO_s_mem()));
        if (!cms || CMS_decrypt(cms.get(), keys[n].get(), x509s[n].get(), nullptr, plain.get(), CMS_BINARY) != 1 ||
            BIO_pending(plain.get()) != static_cast<int>(kSize))
          throw std::runtime_error("CMS_decrypt");
      },
      kSize);
  state.SetLabel("triple DES, RSA-2048 recipient");
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs work in a child process and returns the child's peak resident
// memory above what it had when work was called, in KiB.
long PeakAboveInKiB(const std::function<void()> &prepare, const std::function<void()> &work) {
  int fds[2];
  Require(pipe(fds) == 0, "pipe");
  pid_t pid = fork();
  Require(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    long result = -1;
    try {
      prepare();
      long before = MaxRssKiB();
      work();
      result = MaxRssKiB() - before;
    } catch (...) {
      result = -1;
    }
    ssize_t w = write(fds[1], &result, sizeof result);
    _exit(w == sizeof result ? 0 : 1);
  }
  close(fds[1]);
  long result = -1;
  ssize_t r = read(fds[0], &result, sizeof result);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  Require(r == sizeof result && result >= 0, "the measuring child failed");
  return result;
}

// Peak memory above the input of enveloping and of opening 64 MiB (RSA
// recipient, triple DES), ours and OpenSSL's, as multiples of the input.
// Each measurement runs in a fresh child that holds only its input (the
// data, or the message read from a file made beforehand) when the
// measured step starts.
void BM_PeakMemory64MiB(benchmark::State &state) {
  constexpr size_t kSize = 64u << 20;
  const double inputKiB = kSize / 1024.0;
  Token();
  Bytes tokenCert = Session("RSA0").Cert(1);
  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr x = SelfSigned(key.get(), 1);
  char tmpl[] = "/tmp/tessel-bench-mem-XXXXXX";
  Require(mkdtemp(tmpl) != nullptr, "mkdtemp");
  const std::string dir = tmpl, oursFile = dir + "/ours.p7", theirsFile = dir + "/theirs.p7";
  {
    Bytes data = Random(kSize);
    Session s("RSA0");
    WriteAll(oursFile, s.Envelop(tokenCert, data, kDes3Cbc));
    WriteAll(theirsFile, CmsEncrypt(x.get(), data));
  }
  long oursEnv = 0, oursOpen = 0, theirsEnv = 0, theirsOpen = 0;
  for (auto _ : state) {
    std::unique_ptr<Session> s;
    Bytes data, msg, out;
    oursEnv = PeakAboveInKiB(
        [&] {
          s.reset(new Session("RSA0"));
          data = Random(kSize);
        },
        [&] { msg = s->Envelop(tokenCert, data, kDes3Cbc); });
    oursOpen = PeakAboveInKiB(
        [&] {
          s.reset(new Session("RSA0"));
          msg = ReadAll(oursFile);
        },
        [&] {
          out.resize(msg.size());
          Require(s->Open(msg, out) == kSize, "ours: wrong length");
        });
    theirsEnv = PeakAboveInKiB([&] { data = Random(kSize); }, [&] { msg = CmsEncrypt(x.get(), data); });
    theirsOpen = PeakAboveInKiB([&] { msg = ReadAll(theirsFile); },
                                [&] {
                                  const unsigned char *p = msg.data();
                                  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size())));
                                  BioPtr plain(BIO_new(BIO_s_mem()));
                                  Require(cms && CMS_decrypt(cms.get(), key.get(), x.get(), nullptr, plain.get(),
                                                             CMS_BINARY) == 1 &&
                                              BIO_pending(plain.get()) == static_cast<int>(kSize),
                                          "CMS_decrypt");
                                });
  }
  Run("rm -rf '" + dir + "'");
  state.counters["ours_envelop_x_input"] = oursEnv / inputKiB;
  state.counters["openssl_envelop_x_input"] = theirsEnv / inputKiB;
  state.counters["ours_open_x_input"] = oursOpen / inputKiB;
  state.counters["openssl_open_x_input"] = theirsOpen / inputKiB;
}

}  // namespace

BENCHMARK(BM_VerifySignRsaDetached)->Arg(1024)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifySignSm2_1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifySignSm2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignData)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_EnvelopData)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnEnvelopedData)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  Tessel_Load();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Tessel_Unload();
  return 0;
}
