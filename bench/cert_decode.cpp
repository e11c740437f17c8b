// Certificate decoding: Cert_DecodeCertInfo plus release against OpenSSL's
// d2i_X509 plus X509_free on the same 2048-bit RSA certificate. The ratio
// comes from alternating ~20 ms slices of the two inside this process, so
// that bursts of machine slowness hit both alike.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

void AddExt(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
  X509_EXTENSION *ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A typical end-entity certificate: RSA-2048, SHA-256, a five-attribute
// subject and the usual extensions.
Bytes MakeCertificate() {
  EVP_PKEY *key = EVP_RSA_gen(2048);
  X509 *c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(c), 0x1234567890ABLL);
  X509_NAME *name = X509_get_subject_name(c);
  const char *fields[][2] = {{"C", "CN"}, {"ST", "Beijing"}, {"O", "Tessel Bench"}, {"OU", "Speed"},
                             {"CN", "bench.tessel.example"}};
  for (auto &f : fields)
    X509_NAME_add_entry_by_txt(name, f[0], MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(f[1]), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  AddExt(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(c, &ctx, NID_subject_key_identifier, "hash");
  AddExt(c, &ctx, NID_authority_key_identifier, "keyid:always");
  AddExt(c, &ctx, NID_crl_distribution_points, "URI:http://crl.tessel.example/ca.crl");
  AddExt(c, &ctx, NID_info_access, "OCSP;URI:http://ocsp.tessel.example/");
  X509_sign(c, key, EVP_sha256());
  int n = i2d_X509(c, nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_X509(c, &p);
  X509_free(c);
  EVP_PKEY_free(key);
  return der;
}

const Bytes &Certificate() {
  static const Bytes der = MakeCertificate();
  return der;
}

bool DecodeOurs(const Bytes &der) {
  AsnTBSCert *tbs = nullptr;
  uint32_t rc = Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), &tbs);
  benchmark::DoNotOptimize(tbs);
  Mem_Free(&tbs);
  return rc == 0;
}

bool DecodeOpenSsl(const Bytes &der) {
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  benchmark::DoNotOptimize(x);
  bool ok = x != nullptr;
  X509_free(x);
  return ok;
}

void BM_CertDecode_Alternating(benchmark::State &state) {
  const Bytes &der = Certificate();
  benchcmp::Alternation alt([&] { if (!DecodeOurs(der)) abort(); }, [&] { if (!DecodeOpenSsl(der)) abort(); });
  for (auto _ : state) alt.Pairs(1);
  alt.Report(state, "per_s");
  printf("certificate of %zu bytes: Cert_DecodeCertInfo+free %.0f/s, d2i_X509+X509_free %.0f/s, ratio %.2f\n",
         der.size(), alt.Ours(), alt.Theirs(), alt.Ours() / alt.Theirs());
}
BENCHMARK(BM_CertDecode_Alternating)->Iterations(50)->Unit(benchmark::kMillisecond);

// Single-operation figures, for profiling one side alone.
void BM_CertDecode_Tessel(benchmark::State &state) {
  const Bytes &der = Certificate();
  for (auto _ : state)
    if (!DecodeOurs(der)) state.SkipWithError("decode failed");
}
BENCHMARK(BM_CertDecode_Tessel);

void BM_CertDecode_OpenSsl(benchmark::State &state) {
  const Bytes &der = Certificate();
  for (auto _ : state)
    if (!DecodeOpenSsl(der)) state.SkipWithError("decode failed");
}
BENCHMARK(BM_CertDecode_OpenSsl);

}  // namespace

BENCHMARK_MAIN();
