// Name decoding: Cert_DecodeName on a distinguished name of five
// UTF8String values (each converted to the library's code page) against
// OpenSSL's d2i_X509_NAME plus ASN1_STRING_to_UTF8 of every value, in
// alternating ~20 ms slices of the two inside this process.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cryptlib/x509/x509.h"

namespace {

using Bytes = std::vector<uint8_t>;

// C, ST, L, O and CN, all UTF8String (OpenSSL writes MBSTRING_UTF8 input
// as UTF8String), one of them with two CJK ideographs.
Bytes MakeName() {
  X509_NAME *name = X509_NAME_new();
  const char *fields[][2] = {{"C", "CN"},
                             {"ST", "Beijing"},
                             {"L", "\xe6\xb5\xb7\xe6\xb7\x80"},
                             {"O", "Tessel Bench"},
                             {"CN", "bench.tessel.example"}};
  for (auto &f : fields)
    X509_NAME_add_entry_by_txt(name, f[0], V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char *>(f[1]), -1, -1,
                               0);
  int n = i2d_X509_NAME(name, nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_X509_NAME(name, &p);
  X509_NAME_free(name);
  return der;
}

const Bytes &Name() {
  static const Bytes der = MakeName();
  return der;
}

bool DecodeOurs(const Bytes &der) {
  CertNameInfo info;
  uint32_t rc = Cert_DecodeName(der.data(), static_cast<uint32_t>(der.size()), &info);
  benchmark::DoNotOptimize(info);
  return rc == 0 && info.CN[0] != '\0';
}

bool DecodeOpenSsl(const Bytes &der) {
  const unsigned char *p = der.data();
  X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name == nullptr) return false;
  bool ok = true;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    unsigned char *text = nullptr;
    int n = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    benchmark::DoNotOptimize(text);
    ok = ok && n > 0;
    OPENSSL_free(text);
  }
  X509_NAME_free(name);
  return ok;
}

void BM_NameDecode_Alternating(benchmark::State &state) {
  const Bytes &der = Name();
  benchcmp::Alternation alt([&] { if (!DecodeOurs(der)) abort(); }, [&] { if (!DecodeOpenSsl(der)) abort(); });
  for (auto _ : state) alt.Pairs(1);
  alt.Report(state, "per_s");
  printf("name of %zu bytes, five UTF8String values: Cert_DecodeName %.2f us, d2i_X509_NAME+to_UTF8 %.2f us, "
         "ratio %.2f\n",
         der.size(), 1e6 / alt.Ours(), 1e6 / alt.Theirs(), alt.Ours() / alt.Theirs());
}
BENCHMARK(BM_NameDecode_Alternating)->Iterations(25)->Unit(benchmark::kMillisecond);

// Single-operation figures, for profiling one side alone.
void BM_NameDecode_Tessel(benchmark::State &state) {
  const Bytes &der = Name();
  for (auto _ : state)
    if (!DecodeOurs(der)) state.SkipWithError("decode failed");
}
BENCHMARK(BM_NameDecode_Tessel);

void BM_NameDecode_OpenSsl(benchmark::State &state) {
  const Bytes &der = Name();
  for (auto _ : state)
    if (!DecodeOpenSsl(der)) state.SkipWithError("decode failed");
}
BENCHMARK(BM_NameDecode_OpenSsl);

}  // namespace

BENCHMARK_MAIN();
