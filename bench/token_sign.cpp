// CTessel::Sign (SM2 with SM3, 1 KiB) through the whole stack, against the
// software token's own signing call (SKF_ECCSignData over e, with e computed
// as the library does) and against OpenSSL signing the message directly.
// The token's call is what any SKF token costs; the goal is that the
// library adds less than 10 % to it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench/alternate.h"
#include "bench/token_bench.h"
#include "client/lifecycle.h"
#include "cryptlib/algs/hash.h"
#include "platform/platform.h"
#include "tessel/Tessel.h"
#include "tessel/skf.h"

namespace {

constexpr int kPairs = 25;
using Bytes = std::vector<uint8_t>;

// Nothing in this file catches the exception, so a failed step ends the run instead of giving a
// rate for calls that did not work.
void Require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

// The token's entry points, loaded on their own, logged in on the SM2
// container.
struct TokenCall {
  void *module = nullptr;
  PFN_SKF_ConnectDev connect = nullptr;
  HCONTAINER container = nullptr;
  PFN_SKF_ECCSignData sign = nullptr;
  Bytes z;  // identity value of the signing key

  explicit TokenCall(const std::string &pin) {
    module = Plat_LoadModule(benchtoken::SoftSkfPath().c_str());
    Require(module != nullptr, "libsoftskf");
    auto sym = [&](const char *name) { return Plat_GetSymbol(module, name); };
    auto connectDev = reinterpret_cast<PFN_SKF_ConnectDev>(sym("SKF_ConnectDev"));
    auto openApp = reinterpret_cast<PFN_SKF_OpenApplication>(sym("SKF_OpenApplication"));
    auto verifyPin = reinterpret_cast<PFN_SKF_VerifyPIN>(sym("SKF_VerifyPIN"));
    auto openContainer = reinterpret_cast<PFN_SKF_OpenContainer>(sym("SKF_OpenContainer"));
    auto exportKey = reinterpret_cast<PFN_SKF_ExportPublicKey>(sym("SKF_ExportPublicKey"));
    sign = reinterpret_cast<PFN_SKF_ECCSignData>(sym("SKF_ECCSignData"));
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    // Each handle comes from an earlier one: device, application, container. The PIN is verified
    // on the application before any signature, since using the private key needs the login.
    Require(connectDev(const_cast<char *>("SoftKey"), &dev) == SAR_OK, "SKF_ConnectDev");
    Require(openApp(dev, const_cast<char *>("DEMO"), &app) == SAR_OK, "SKF_OpenApplication");
    Require(verifyPin(app, USER_TYPE, const_cast<char *>(pin.c_str()), &retry) == SAR_OK, "SKF_VerifyPIN");
    Require(openContainer(app, const_cast<char *>("SM2"), &container) == SAR_OK, "SKF_OpenContainer");
    ECCPUBLICKEYBLOB blob{};
    ULONG cb = sizeof blob;
    // TRUE asks for the signing key pair, not the encryption one; Z must belong to the key that
    // SKF_ECCSignData uses.
    Require(exportKey(container, TRUE, reinterpret_cast<BYTE *>(&blob), &cb) == SAR_OK, "SKF_ExportPublicKey");
    uint8_t xy[64];
    // The blob's coordinate fields are 64 bytes wide with the number right-aligned, so a 256-bit
    // coordinate stands in bytes 32 to 63.
    memcpy(xy, blob.XCoordinate + 32, 32);
    memcpy(xy + 32, blob.YCoordinate + 32, 32);
    z.resize(32);
    uint32_t cbZ = 32;
    // Z depends on the key and the identity, not on the message, so it is computed once here and
    // stays out of the timed calls.
    Require(Hash_Compute(xy, 64, HASH_SM2_Z, z.data(), &cbZ) == 0, "Z");
  }
  // e = SM3(Z || M), then the token's signature over e.
  void Sign(const Bytes &msg) const {
    Bytes ze(z);
    ze.insert(ze.end(), msg.begin(), msg.end());
    uint8_t e[32];
    uint32_t cb = sizeof e;
    Require(Hash_Compute(ze.data(), static_cast<uint32_t>(ze.size()), HASH_SM3, e, &cb) == 0, "e");
    ECCSIGNATUREBLOB sig{};
    Require(sign(container, e, 32, &sig) == SAR_OK, "SKF_ECCSignData");
  }
};

struct Fixture {
  // pin comes first because members are initialised in declaration order: PrepareDemoToken sets
  // the environment variables for the store before the CTessel is constructed.
  std::string pin = benchtoken::PrepareDemoToken();
  CTessel tessel;
  Bytes msg = Bytes(1024, 0x5A);
  EVP_PKEY *ossl = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");

  Fixture() {
    std::string p = pin, c = "SM2", v = "SoftToken";
    Require(tessel.OpenUsbkey(&p[0], &c[0], &v[0]) == 0, "OpenUsbkey");
  }
  void OursSign() {
    unsigned char sig[80];
    unsigned cb = sizeof sig;
    Require(tessel.Sign(msg.data(), static_cast<unsigned>(msg.size()), sig, cb, 0x17) == 0, "CTessel::Sign");
  }
  void OpenSslSign() const {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned char sig[80];
    // In DER an SM2 signature takes at most 2 + 2 * 35 = 72 bytes, so 80 hold it. The size is set
    // anew for each call because EVP_DigestSign overwrites it.
    size_t cb = sizeof sig;
    Require(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, ossl) == 1 &&
                EVP_DigestSign(md, sig, &cb, msg.data(), msg.size()) == 1,
            "OpenSSL sign");
    EVP_MD_CTX_free(md);
  }
};

Fixture &Get() {
  // Built on first use and shared by both benchmarks; Tessel_Load runs before the CTessel is
  // constructed.
  static Fixture *f = [] {
    Tessel_Load();
    return new Fixture();
  }();
  return *f;
}

void BM_Sign_AgainstTokenCall(benchmark::State &state) {
  Fixture &f = Get();
  // Constructed after Get(), which has prepared the store and supplies the PIN. It stands outside
  // the loop, so loading and login are not timed.
  static TokenCall token(f.pin);
  benchcmp::Alternation alt([&] { f.OursSign(); }, [&] { token.Sign(f.msg); });
  for (auto _ : state) alt.Pairs(kPairs);
  state.counters["ours_ops_s"] = alt.Ours();
  state.counters["token_ops_s"] = alt.Theirs();
  // Adding 10 % to the token's time gives a ratio of 1 / 1.1, about 0.91, so the goal is met above
  // that.
  state.counters["ratio"] = alt.Ours() / alt.Theirs();
}

void BM_Sign_AgainstOpenSsl(benchmark::State &state) {
  Fixture &f = Get();
  benchcmp::Alternation alt([&] { f.OursSign(); }, [&] { f.OpenSslSign(); });
  for (auto _ : state) alt.Pairs(kPairs);
  alt.Report(state, "ops_s");
}

}  // namespace

BENCHMARK(BM_Sign_AgainstTokenCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign_AgainstOpenSsl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
