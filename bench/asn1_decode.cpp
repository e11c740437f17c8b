// Decoding speed of the template engine against OpenSSL's parser on the
// same bytes, in alternating ~20 ms slices inside one process: a 2048-bit
// RSA certificate (Cert then TBSCert with extensions) against d2i_X509,
// and a signed message through PKCS7_MsgDecode against d2i_PKCS7.
#include <benchmark/benchmark.h>

#include "bench/alternate.h"
#include <openssl/pkcs7.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "runtime/mem.h"
#include "tests/pkcs7_asn/test_pki.h"

namespace {

// Each pass runs 40 pairs of slices, 80 slices of about 20 ms, so a benchmark takes about 1.6 s.
// In quick mode Pairs cuts this to (40 + 3) / 4 = 10 pairs.
constexpr int kPairs = 40;

// The rates come from the clock inside Alternation, not from the framework's timer, whose
// milliseconds cover both sides together.
void Compare(benchmark::State &state, const std::function<void()> &ours, const std::function<void()> &theirs) {
  benchcmp::Alternation alt(ours, theirs);
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "per_s");
}

// Members are initialized in declaration order, and cert and certDer each use the one before, so
// key, cert and certDer must keep this order. signedDer is filled last, in the constructor body.
struct Fixture {
  PkeyPtr key = testpki::RsaKey(2048);
  X509Ptr cert = testpki::MakeCert(key.get());
  testpki::Bytes certDer = testpki::Der(cert.get());
  testpki::Bytes signedDer;
  Fixture() {
    const char data[] = "benchmark content";
    // The memory BIO reads data in place, and the minus one leaves out the terminating NUL, so 17
    // bytes are signed.
    BIO *in = BIO_new_mem_buf(data, sizeof data - 1);
    PKCS7 *p7 = PKCS7_sign(cert.get(), key.get(), nullptr, in, PKCS7_BINARY);
    BIO_free(in);
    signedDer = testpki::I2d([p7](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
    PKCS7_free(p7);
  }
};

// The fixture is built on the first call. Both benchmarks call this before Compare, so key
// generation and signing stay out of the timed slices.
Fixture &Get() {
  static Fixture f;
  return f;
}

void BM_CertificateDecode(benchmark::State &state) {
  Fixture &f = Get();
  auto ours = [&] {
    void *outer = nullptr, *tbs = nullptr;
    uint32_t cb = static_cast<uint32_t>(f.certDer.size());
    if (X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_CERT, f.certDer.data(), &cb, 0, &outer) != 0)
      throw std::runtime_error("ours failed");
    const AsnCert *c = static_cast<const AsnCert *>(outer);
    // The second decode reads the bytes that the first result points to, so outer must stay
    // allocated until it is done. cb is reused for the new length.
    cb = c->ToBeSigned.cb;
    if (X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT, c->ToBeSigned.pb, &cb, 0, &tbs) != 0)
      throw std::runtime_error("ours failed");
    Mem_Free(&tbs);
    Mem_Free(&outer);
  };
  auto theirs = [&] {
    // d2i_X509 moves the pointer it is given past the parsed bytes, hence a fresh local p in each
    // call.
    const unsigned char *p = f.certDer.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(f.certDer.size()));
    if (x == nullptr) throw std::runtime_error("OpenSSL failed");
    X509_free(x);
  };
  Compare(state, ours, theirs);
}

void BM_SignedMessageDecode(benchmark::State &state) {
  Fixture &f = Get();
  auto ours = [&] {
    Pkcs7Msg *m = nullptr;
    if (PKCS7_MsgDecode(f.signedDer.data(), static_cast<uint32_t>(f.signedDer.size()), DER_FLAG_NOCOPY, &m) != 0)
      throw std::runtime_error("ours failed");
    PKCS7_MsgFree(m);
  };
  auto theirs = [&] {
    const unsigned char *p = f.signedDer.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(f.signedDer.size()));
    if (p7 == nullptr) throw std::runtime_error("OpenSSL failed");
    PKCS7_free(p7);
  };
  Compare(state, ours, theirs);
}

}  // namespace

// One iteration is enough, because Pairs does its own repeating; more would add another full run
// of slices each.
BENCHMARK(BM_CertificateDecode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedMessageDecode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
