// CTessel::Verify with key kind 0x20 (the signer's certificate),
// SM2 with SM3 and RSA-2048 with SHA-256 over 1 KiB, against OpenSSL's
// EVP_DigestVerify with the certificate's key. Goal: at least 0.9 of
// OpenSSL. The certificate is decoded on every call, as the library does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

#include "bench/alternate.h"
#include "bench/token_bench.h"
#include "client/lifecycle.h"
#include "tessel/Tessel.h"

namespace {

constexpr int kPairs = 25;
using Bytes = std::vector<uint8_t>;

void Require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

// The array has 17 bytes with its terminator, so the callers pass 16. Signing and verifying must
// use the same identity, since it goes into the hash that SM2 signs.
const char kId[] = "1234567812345678";

// A key, a certificate for it and a signature over the message.
struct Signer {
  EVP_PKEY *key = nullptr;
  Bytes cert, sig;
  unsigned alg = 0;
  const EVP_MD *md = nullptr;

  Signer(bool sm2, const Bytes &msg) {
    key = sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2") : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    Require(key != nullptr, "key");
    alg = sm2 ? 0x17 : 0x40;
    md = sm2 ? EVP_sm3() : EVP_sha256();
    X509 *x = X509_new();
    // The encoding counts versions from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    // The certificate names its own subject as issuer but is signed with this separate RSA key,
    // for the SM2 signer too. OpenSslVerify only takes the public key from it and does not check
    // this signature.
    EVP_PKEY *issuer = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    Require(X509_sign(x, issuer, EVP_sha256()) > 0, "certificate");
    EVP_PKEY_free(issuer);
    int n = i2d_X509(x, nullptr);
    cert.resize(static_cast<size_t>(n));
    // i2d_X509 advances the pointer it writes through, so it gets a copy of the buffer's start.
    unsigned char *p = cert.data();
    i2d_X509(x, &p);
    X509_free(x);
    EVP_MD_CTX *ctx = Context();
    size_t cb = 0;
    // Without a buffer the call gives only an upper bound. An SM2 signature in DER can come out
    // shorter, say 71 bytes for a bound of 72, so sig is cut to the real length after signing;
    // both verifiers pass sig.size() on.
    Require(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
                EVP_DigestSign(ctx, nullptr, &cb, msg.data(), msg.size()) == 1,
            "sign");
    sig.resize(cb);
    Require(EVP_DigestSign(ctx, sig.data(), &cb, msg.data(), msg.size()) == 1, "sign");
    sig.resize(cb);
    Free(ctx);
  }
  // For SM2 the identity has to be set before the digest init, so the key context is made by hand
  // and attached, which leaves its ownership here. For RSA the init call makes its own.
  EVP_MD_CTX *Context() const {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (EVP_PKEY_is_a(key, "SM2")) {
      EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
      EVP_PKEY_CTX_set1_id(pctx, kId, 16);
      EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    return ctx;
  }
  // Frees a context of Context(); the key context is ours only for SM2,
  // where Context() made it.
  void Free(EVP_MD_CTX *ctx) const {
    EVP_PKEY_CTX *pctx = EVP_PKEY_is_a(key, "SM2") ? EVP_MD_CTX_get_pkey_ctx(ctx) : nullptr;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
  }
  // OpenSSL with the key of the certificate, read from it each time as the
  // library reads it.
  void OpenSslVerify(const Bytes &msg) const {
    const unsigned char *p = cert.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    EVP_PKEY *pub = X509_get_pubkey(x);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    if (EVP_PKEY_is_a(pub, "SM2")) {
      pctx = EVP_PKEY_CTX_new(pub, nullptr);
      EVP_PKEY_CTX_set1_id(pctx, kId, 16);
      EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    // Everything is released before Require can throw. The attached key context still needs its
    // own free, and so does pub, a reference separate from the certificate.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(pub);
    X509_free(x);
    Require(ok, "OpenSSL verify");
  }
};

struct Fixture {
  CTessel tessel;
  // msg must stand before the signers: members are initialised in declaration order, and each
  // signer signs it while being constructed.
  Bytes msg = Bytes(1024, 0x33);
  Signer sm2{true, msg};
  Signer rsa{false, msg};

  Fixture() {
    benchtoken::PrepareDemoToken();
    std::string c = "SM2", v = "SoftToken";
    // The PIN returned above is dropped and null passed in its place; this fixture only verifies,
    // which needs no private key.
    Require(tessel.OpenUsbkey(nullptr, &c[0], &v[0]) == 0, "OpenUsbkey");
  }
  void OursVerify(Signer &s) {
    Require(tessel.Verify(msg.data(), static_cast<unsigned>(msg.size()), s.sig.data(),
                          static_cast<unsigned>(s.sig.size()), s.cert.data(), static_cast<unsigned>(s.cert.size()),
                          0x20, s.alg) == 0,
            "CTessel::Verify");
  }
};

Fixture &Get() {
  static Fixture *f = [] {
    Tessel_Load();
    return new Fixture();
  }();
  return *f;
}

// The member pointer lets a benchmark name its signer before the fixture exists; it is resolved
// once Get() has built it, so key generation and signing stay outside the timed loop.
void Compare(benchmark::State &state, Signer Fixture::*which) {
  Fixture &f = Get();
  Signer &s = f.*which;
  benchcmp::Alternation alt([&] { f.OursVerify(s); }, [&] { s.OpenSslVerify(f.msg); });
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "ops_s");
}

void BM_VerifySm2Cert(benchmark::State &state) { Compare(state, &Fixture::sm2); }
void BM_VerifyRsa2048Cert(benchmark::State &state) { Compare(state, &Fixture::rsa); }

}  // namespace

// With one iteration, the 25 pairs of kPairs are the whole sample.
BENCHMARK(BM_VerifySm2Cert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyRsa2048Cert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
