// RSA-2048 PKCS#1 v1.5 verification with SHA-256 from a few alternating
// signers, each known by its modulus: RSA_VerifyPKCS1 given the digest
// against OpenSSL building the key from the same modulus and exponent and
// verifying the same digest, as a caller holding only moduli does. Each
// signer has its own digest and signature; the two sides alternate ~20 ms
// slices in one process.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

#include "common/ossl_ptr.h"
#include "cryptlib/algs/rsa_pkcs1.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPairs = 40;
constexpr uint32_t kSignSha256 = 0x40;

void Require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

struct Signer {
  Bytes n, digest, sig;
};

Signer MakeSigner() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  Require(key != nullptr, "RSA key");
  BIGNUM *bn = nullptr;
  Require(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn) == 1, "modulus");
  Signer s;
  s.n.resize(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, s.n.data());
  BN_free(bn);
  s.digest.resize(32);
  RAND_bytes(s.digest.data(), 32);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 256;
  s.sig.resize(len);
  Require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_sign(ctx.get(), s.sig.data(), &len, s.digest.data(), s.digest.size()) == 1,
          "RSA sign");
  s.sig.resize(len);
  return s;
}

// OpenSSL's side: the key from n and e = 65537, then one verification.
bool OpenSslVerify(const Signer &s) {
  static const uint8_t kE[] = {0x01, 0x00, 0x01};
  BnPtr n(BN_bin2bn(s.n.data(), static_cast<int>(s.n.size()), nullptr));
  BnPtr e(BN_bin2bn(kE, sizeof kE, nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return false;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *raw = nullptr;
  if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  PkeyPtr key(raw);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), s.sig.data(), s.sig.size(), s.digest.data(), s.digest.size()) == 1;
}

void Alternating(benchmark::State &state) {
  const size_t nKeys = static_cast<size_t>(state.range(0));
  std::vector<Signer> signers;
  for (size_t i = 0; i < nKeys; ++i) signers.push_back(MakeSigner());
  size_t iOurs = 0, iTheirs = 0;
  benchcmp::Alternation alt(
      [&] {
        const Signer &s = signers[iOurs++ % nKeys];
        if (RSA_VerifyPKCS1(s.digest.data(), 32, kSignSha256, s.sig.data(), static_cast<uint32_t>(s.sig.size()),
                            s.n.data(), static_cast<uint32_t>(s.n.size())) != 0)
          throw std::runtime_error("ours rejected");
      },
      [&] {
        if (!OpenSslVerify(signers[iTheirs++ % nKeys])) throw std::runtime_error("OpenSSL rejected");
      });
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "ops_s");
  state.counters["keys"] = static_cast<double>(nKeys);
}

}  // namespace

BENCHMARK(Alternating)->Name("BM_RsaVerify2048_AlternatingKeys")->Arg(2)->Arg(8)->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK_MAIN();
