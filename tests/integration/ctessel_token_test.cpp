// CTessel against the software token, loaded for real through the registry:
// opening, PINs, certificates, signatures checked by OpenSSL, OpenSSL's
// signatures checked by the library, and many objects signing at once.
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tests/integration/soft_token.h"
#include "tools/tessel-token/token.h"

namespace {

using CTesselToken = SoftTokenTest;

// Tests that need a different message change a copy of this one, by flipping a bit or appending
// bytes, so the constant itself stays the same for the whole program.
const Bytes kMessage = FromText("a message of the integration tests, signed on the token");

// Returns a fresh string because VerifyPin and ChangePin are handed a writable char pointer;
// callers keep it in a local variable and pass &pin[0].
std::string Pin() { return kUserPin; }

// Opens obj on a container of the registered provider.
int Open(CTessel &obj, const char *container, const char *pin = kUserPin, const char *provider = "SoftToken") {
  // The copies give OpenUsbkey writable, zero-terminated buffers. A null PIN is passed on as null
  // and not as an empty string: that is how the tests open a token without logging in.
  std::string p = pin != nullptr ? pin : "", c = container, v = provider;
  return obj.OpenUsbkey(pin != nullptr ? &p[0] : nullptr, &c[0], &v[0]);
}

// Number 0 is the CA certificate, 1 the encryption certificate and 2 the signing certificate. The
// first call, with a null buffer, only asks for the length. A failure in either call gives an
// empty result, so callers test for emptiness instead of a code.
Bytes ReadCert(CTessel &obj, unsigned n) {
  unsigned cb = 0;
  if (obj.ReadCert(nullptr, cb, n) != 0) return {};
  Bytes der(cb);
  if (obj.ReadCert(der.data(), cb, n) != 0) return {};
  der.resize(cb);
  return der;
}

// Asks for the length and then signs, with the code of the last call made left in *rc. Callers
// look at *rc before they use the returned bytes.
Bytes Sign(CTessel &obj, const Bytes &msg, unsigned alg, int *rc) {
  unsigned cb = 0;
  Bytes m = msg;
  *rc = obj.Sign(m.data(), static_cast<unsigned>(m.size()), nullptr, cb, alg);
  if (*rc != 0) return {};
  Bytes sig(cb);
  *rc = obj.Sign(m.data(), static_cast<unsigned>(m.size()), sig.data(), cb, alg);
  // A DER signature varies in length with its two numbers, so the buffer is cut to the length the
  // second call reports.
  sig.resize(cb);
  return sig;
}

// The copies are there because the interface takes writable pointers. An empty info becomes a null
// pointer with length 0, the form used for key kinds 1 and 2, where the key is the token's own and
// nothing is passed in.
int Verify(CTessel &obj, const Bytes &msg, const Bytes &sig, const Bytes &info, unsigned keySpec, unsigned alg) {
  Bytes m = msg, s = sig, i = info;
  return obj.Verify(m.data(), static_cast<unsigned>(m.size()), s.data(), static_cast<unsigned>(s.size()),
                    i.empty() ? nullptr : i.data(), static_cast<unsigned>(i.size()), keySpec, alg);
}

TEST_F(CTesselToken, OpensByProviderOrLibraryWithEveryContainerForm) {
  // The cases keep only lib.c_str(), so this string has to outlive the array.
  const std::string lib = LibPath();
  struct Case {
    const char *container;
    const char *provider;
  };
  // The forms run from a bare container name to a full device/application/container path.
  // "/SoftKey/DEMO" and "/SoftKey" name no container; the provider was registered with application
  // DEMO and container SM2. The last two cases give the library's path in place of a provider
  // name.
  const Case cases[] = {
      {"SM2", "SoftToken"},          {"DEMO/RSA", "SoftToken"},      {"/SoftKey/DEMO/SM2", "SoftToken"},
      {"/SoftKey/DEMO", "SoftToken"}, {"/SoftKey", "SoftToken"},      {"RSA", lib.c_str()},
      {"/SoftKey/DEMO/RSA", lib.c_str()},
  };
  for (const Case &c : cases) {
    // A new object per case, so that a form that fails to open cannot pass on the token left open
    // by the case before.
    CTessel t;
    EXPECT_EQ(Open(t, c.container, kUserPin, c.provider), 0) << c.container << " at " << c.provider;
    EXPECT_FALSE(ReadCert(t, 2).empty()) << c.container;
    EXPECT_EQ(t.CloseUsbkey(), 0);
  }
  CTessel t;
  EXPECT_NE(Open(t, "NoSuchContainer"), 0);
  // A name of 64 characters is refused with the length code, which tells it apart from a name that
  // is merely unknown.
  EXPECT_EQ(Open(t, std::string(64, 'c').c_str()), static_cast<int>(TESSEL_ERR_INPUT_LENGTH));
  // Neither open above succeeded, and closing still answers 0: closing an object with nothing open
  // is not an error.
  EXPECT_EQ(t.CloseUsbkey(), 0);
}

// The code for a wrong PIN is TESSEL_ERR_WRONG_PIN plus the tries left. The first wrong PIN gives
// +4 and the second +3, so a full counter holds five. A correct PIN fills it again, which is why
// later wrong PINs start at +4 once more.
TEST_F(CTesselToken, WrongPinCountsDownAndAChangedPinIsTheNewOne) {
  CTessel t;
  char wrong[] = "wrong-pin";
  // A wrong PIN at opening leaves the token open.
  EXPECT_EQ(Open(t, "SM2", wrong), static_cast<int>(TESSEL_ERR_WRONG_PIN + 4));
  // The second wrong try in a row, made on the object that the failed login left open.
  EXPECT_EQ(t.VerifyPin(wrong), static_cast<int>(TESSEL_ERR_WRONG_PIN + 3));
  std::string pin = Pin();
  EXPECT_EQ(t.VerifyPin(&pin[0]), 0);
  char next[] = "user-pin-2";
  // A wrong old PIN costs a try like a failed login. It gives +4 and not +2 because the correct
  // PIN just before refilled the counter, and the PIN stays unchanged, as the next call shows.
  EXPECT_EQ(t.ChangePin(wrong, next), static_cast<int>(TESSEL_ERR_WRONG_PIN + 4));
  EXPECT_EQ(t.ChangePin(&pin[0], next), 0);
  EXPECT_EQ(t.CloseUsbkey(), 0);
  // Open still uses the old PIN, which the token now refuses. The object is open all the same, so
  // the new PIN can be given to it directly.
  EXPECT_EQ(Open(t, "SM2"), static_cast<int>(TESSEL_ERR_WRONG_PIN + 4));
  EXPECT_EQ(t.VerifyPin(next), 0);
  int rc = 0;
  // Only the code matters here: a signature needs the login, so success shows that VerifyPin with
  // the new PIN logged this object in.
  Sign(t, kMessage, 0x17, &rc);
  EXPECT_EQ(rc, 0);
  // The text must be found for the code with the tries added, not just for the bare
  // TESSEL_ERR_WRONG_PIN.
  EXPECT_STRNE(t.Err2Str(static_cast<int>(TESSEL_ERR_WRONG_PIN + 4)), "");
}

TEST_F(CTesselToken, AFailedOpenLeavesTheOpenTokenAsItWas) {
  CTessel t;
  ASSERT_EQ(Open(t, "SM2"), 0);
  EXPECT_NE(Open(t, "SM2", kUserPin, "NoSuchProvider"), 0);
  // This attempt gets further than the one before: the provider exists, and only the container is
  // missing. The token already open must survive both kinds of failure.
  EXPECT_NE(Open(t, "NoSuchContainer"), 0);
  int rc = 0;
  const Bytes sig = Sign(t, kMessage, 0x17, &rc);
  ASSERT_EQ(rc, 0) << "the first token is still open and logged in";
  // Key kind 0x20 takes the public key from the certificate passed in, so this also shows that
  // certificates can still be read after the failed opens.
  EXPECT_EQ(Verify(t, kMessage, sig, ReadCert(t, 2), 0x20, 0x17), 0);
}

TEST_F(CTesselToken, CertificatesComeFromTheTokenAndAreReadOnce) {
  CTessel t;
  ASSERT_EQ(Open(t, "SM2", nullptr), 0) << "certificates need no login";
  const Bytes ca = ReadCert(t, 0), enc = ReadCert(t, 1), sign = ReadCert(t, 2);
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(enc.empty());
  ASSERT_FALSE(sign.empty());
  // The container holds two key pairs, one for encryption and one for signing; equal certificates
  // would mean that a number was mapped to the wrong one.
  EXPECT_NE(enc, sign);
  // Ten bytes are too few for a certificate. The call must say so with its own code and put the
  // needed length into cbSmall, so that a caller can allocate and try again.
  unsigned cbSmall = 10;
  unsigned char small[10];
  EXPECT_EQ(t.ReadCert(small, cbSmall, 2), static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(cbSmall, sign.size());

  // Another certificate put on the token: the open object keeps what it
  // read, a new one reads the new certificate.
  PkeyPtr other = GenerateSm2();
  const Bytes replacement = MakeCert(other.get(), "replacement");
  {
    // The certificate is replaced through the SKF functions directly, in a second session beside
    // the open object, so the object has no way to notice. This session logs in with the user PIN,
    // while the CTessel object never did.
    token::Skf skf;
    ASSERT_TRUE(token::LoadSkf(LibArgs(LibPath()), &skf));
    token::Session s;
    const std::string pin = Pin();
    ASSERT_EQ(token::OpenSession(skf, kDevice, kApp, &pin, &s), 0);
    HCONTAINER c = nullptr;
    ASSERT_EQ(skf.SKF_OpenContainer(s.app, const_cast<char *>("SM2"), &c), SAR_OK);
    // TRUE selects the signing certificate, the one ReadCert returns as number 2. The CA
    // certificate is left alone, and the last check relies on that.
    ASSERT_EQ(skf.SKF_ImportCertificate(c, TRUE, const_cast<BYTE *>(replacement.data()),
                                        static_cast<ULONG>(replacement.size())),
              SAR_OK);
    skf.SKF_CloseContainer(c);
  }
  EXPECT_EQ(ReadCert(t, 2), sign) << "answered from the object's cache";
  // A new object starts without cached certificates and has to go to the token.
  CTessel fresh;
  ASSERT_EQ(Open(fresh, "SM2", nullptr), 0);
  EXPECT_EQ(ReadCert(fresh, 2), replacement);
  EXPECT_EQ(ReadCert(fresh, 0), ca);
}

TEST_F(CTesselToken, Sm2SignaturesVerifyWithOpenSsl) {
  CTessel t;
  ASSERT_EQ(Open(t, "SM2"), 0);
  const Bytes cert = ReadCert(t, 2);
  // The key comes out of the certificate read from the token, so the OpenSSL check also proves
  // that the certificate belongs to the key that signs.
  PkeyPtr key = CertKey(cert);
  ASSERT_NE(key, nullptr);
  Bytes other = kMessage;
  // One flipped bit in the last byte gives a message of equal length that no signature made below
  // may match.
  other.back() ^= 1;
  // Algorithm 0 leaves the choice to the library; for an SM2 container the result has to verify
  // like that of 0x17.
  for (unsigned alg : {0u, 0x17u, 0x19u}) {
    int rc = 0;
    const Bytes sig = Sign(t, kMessage, alg, &rc);
    ASSERT_EQ(rc, 0) << std::hex << alg;
    if (alg == 0x19) {
      // Two numbers of 32 bytes each make 64, with no DER around them. OpenSSL takes only the DER
      // form, hence the conversion before its check.
      ASSERT_EQ(sig.size(), 64u) << "r || s";
      EXPECT_TRUE(OsslVerifySm2(key.get(), kMessage, RsToDer(sig)));
    } else {
      EXPECT_TRUE(OsslVerifySm2(key.get(), kMessage, sig)) << std::hex << alg;
    }
    // Verification is given the algorithm by name: a signature made with 0 is checked as 0x17.
    const unsigned vAlg = alg == 0 ? 0x17 : alg;
    // Key kind 2 uses the signing key on the token and needs no info; 0x20 uses the key in the
    // certificate. Both must reach the same verdict.
    for (unsigned keySpec : {2u, 0x20u}) {
      const Bytes info = keySpec == 0x20 ? cert : Bytes();
      EXPECT_EQ(Verify(t, kMessage, sig, info, keySpec, vAlg), 0) << std::hex << alg << " keySpec " << keySpec;
      // The exact code matters: a different one would mean that the call failed before it compared
      // the signature.
      EXPECT_EQ(Verify(t, other, sig, info, keySpec, vAlg), static_cast<int>(TESSEL_ERR_VERIFY)) << std::hex << alg;
    }
  }
  // The token's SM2 key does not sign with an RSA algorithm.
  int rc = 0;
  Sign(t, kMessage, 0x40, &rc);
  EXPECT_EQ(rc, static_cast<int>(TESSEL_ERR_ALG_ID));
}

TEST_F(CTesselToken, RsaSignaturesVerifyWithOpenSsl) {
  CTessel t;
  ASSERT_EQ(Open(t, "RSA"), 0);
  const Bytes cert = ReadCert(t, 2);
  PkeyPtr key = CertKey(cert);
  ASSERT_NE(key, nullptr);
  // Algorithm 1 does not hash: these 20 bytes are signed as they stand.
  const Bytes digest20(20, 0x42);
  struct Case {
    const char *name;
    unsigned alg;
    const Bytes *msg;
    const EVP_MD *md;
  };
  // A null digest makes OsslVerifyRsa compare the signed bytes directly. The other rows name the
  // digest that the algorithm number must stand for.
  const Case cases[] = {
      {"algorithm 0 (SHA-1)", 0, &kMessage, EVP_sha1()},
      {"MD5", 5, &kMessage, EVP_md5()},
      {"SHA-1", 6, &kMessage, EVP_sha1()},
      {"SHA-256", 0x40, &kMessage, EVP_sha256()},
      {"MD5 and SHA-1", 8, &kMessage, EVP_md5_sha1()},
      {"plain RSA over given bytes", 1, &digest20, nullptr},
  };
  for (const Case &c : cases) {
    int rc = 0;
    const Bytes sig = Sign(t, *c.msg, c.alg, &rc);
    ASSERT_EQ(rc, 0) << c.name;
    // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes, whatever the digest.
    EXPECT_EQ(sig.size(), 256u) << c.name;
    EXPECT_TRUE(OsslVerifyRsa(key.get(), c.md, *c.msg, sig)) << c.name;
    // The library's plain RSA check expects a block without padding, which
    // no token signature has: only OpenSSL checks that one.
    if (c.alg == 1) continue;
    // Signing with 0 on an RSA container means SHA-1, so that signature is verified as algorithm
    // 6.
    const unsigned vAlg = c.alg == 0 ? 6 : c.alg;
    EXPECT_EQ(Verify(t, *c.msg, sig, cert, 0x20, vAlg), 0) << c.name;
    EXPECT_EQ(Verify(t, *c.msg, sig, {}, 2, vAlg), 0) << c.name;
    Bytes other = *c.msg;
    other[0] ^= 1;
    EXPECT_NE(Verify(t, other, sig, {}, 2, vAlg), 0) << c.name;
  }
  int rc = 0;
  // The reverse of the SM2 test: an RSA container refuses the SM2 algorithm.
  Sign(t, kMessage, 0x17, &rc);
  EXPECT_EQ(rc, static_cast<int>(TESSEL_ERR_ALG_ID));
}

TEST_F(CTesselToken, VerifyAcceptsOpenSslSignaturesWithEveryKeyKind) {
  // SM2: the container's two key pairs replaced by known ones; a third key
  // stands for someone else's.
  PkeyPtr sm2Exch = GenerateSm2(), sm2Sign = GenerateSm2(), sm2Other = GenerateSm2();
  // The flag picks the pair: false for the exchange key (key kind 1), true for the signing key
  // (key kind 2). Only this test's copy of the store changes.
  ImportKnownKey("SM2", false, sm2Exch.get());
  ImportKnownKey("SM2", true, sm2Sign.get());
  // RSA: the exchange key pair replaced; the signing key pair never leaves
  // the token, so no outside signature exists for it (the token's own
  // signatures are checked with key kind 2 above).
  PkeyPtr rsaExch = GenerateRsa(2048), rsaOther = GenerateRsa(2048);
  ImportKnownKey("RSA", false, rsaExch.get());

  // An uncompressed point is the byte 0x04 followed by X and Y, 1 + 32 + 32 = 65 bytes. Without
  // the prefix, the same 64 bytes serve as key kind 0x40.
  Bytes point = {0x04};
  const Bytes xy = Sm2PublicXY(sm2Other.get());
  point.insert(point.end(), xy.begin(), xy.end());
  struct Case {
    const char *name;
    const char *container;
    EVP_PKEY *signer;
    unsigned keySpec;
    Bytes info;
    unsigned alg;
  };
  // Kinds 1 and 2 use keys of the open container, so the signer must be the one imported there.
  // The others carry the key in info, and the RSA modulus row runs on the SM2 container to show
  // that the container's own type does not matter then. The empty info of the RSAPublicKey row is
  // filled in the loop.
  const Case cases[] = {
      {"SM2, token exchange key", "SM2", sm2Exch.get(), 1, {}, 0x17},
      {"SM2, token signing key", "SM2", sm2Sign.get(), 2, {}, 0x17},
      {"SM2, certificate", "SM2", sm2Other.get(), 0x20, MakeCert(sm2Other.get(), "other"), 0x17},
      {"SM2, encoded point", "SM2", sm2Other.get(), 0x30, point, 0x17},
      {"SM2, X || Y", "SM2", sm2Other.get(), 0x40, xy, 0x17},
      {"RSA, token exchange key", "RSA", rsaExch.get(), 1, {}, 0x40},
      {"RSA, certificate", "RSA", rsaOther.get(), 0x20, MakeCert(rsaOther.get(), "other"), 0x40},
      {"RSA, RSAPublicKey", "RSA", rsaOther.get(), 0x30, {}, 6},
      {"RSA, modulus", "SM2", rsaOther.get(), 0x40, RsaModulus(rsaOther.get()), 0x40},
  };
  for (const Case &c : cases) {
    CTessel t;
    ASSERT_EQ(Open(t, c.container, nullptr), 0) << c.name << ": verification needs no login";
    Bytes info = c.info;
    if (c.keySpec == 0x30 && info.empty()) {
      // The first call returns only the length. The second writes through p and moves it forward,
      // so it gets a separate pointer.
      int n = i2d_PublicKey(c.signer, nullptr);
      info.resize(static_cast<size_t>(n));
      unsigned char *p = info.data();
      i2d_PublicKey(c.signer, &p);
    }
    Bytes sig;
    if (c.alg == 0x17) {
      sig = OsslSignSm2(c.signer, kMessage);
    } else {
      // Algorithm 0x40 pairs with SHA-256; the remaining RSA row uses 6, which is SHA-1.
      sig = RsaSign(c.signer, c.alg == 0x40 ? EVP_sha256() : EVP_sha1(), kMessage);
    }
    ASSERT_FALSE(sig.empty()) << c.name;
    EXPECT_EQ(Verify(t, kMessage, sig, info, c.keySpec, c.alg), 0) << c.name;
    Bytes other = kMessage;
    other[3] ^= 0x20;
    EXPECT_EQ(Verify(t, other, sig, info, c.keySpec, c.alg), static_cast<int>(TESSEL_ERR_VERIFY)) << c.name;
  }
}

TEST_F(CTesselToken, DigestsAreComputedThroughTheToken) {
  CTessel t;
  ASSERT_EQ(Open(t, "SM2", nullptr), 0);
  struct Case {
    unsigned alg;
    const EVP_MD *md;
  };
  // Pairs each algorithm number with the OpenSSL digest whose result it must equal.
  for (const Case &c : {Case{0x21, EVP_sm3()}, Case{0x220, EVP_sha1()}, Case{0x250, EVP_sha256()},
                        Case{0x210, EVP_md5()}}) {
    Bytes m = kMessage;
    unsigned char out[64];
    // Goes in as the room in out and comes back as the digest's length, such as 32 for SM3 or 20
    // for SHA-1. Comparing whole vectors below checks that length too.
    unsigned cb = sizeof out;
    ASSERT_EQ(t.DigestData(m.data(), static_cast<unsigned>(m.size()), out, cb, c.alg), 0) << std::hex << c.alg;
    unsigned char want[64];
    unsigned cbWant = 0;
    EVP_Digest(m.data(), m.size(), want, &cbWant, c.md, nullptr);
    EXPECT_EQ(Bytes(out, out + cb), Bytes(want, want + cbWant)) << std::hex << c.alg;
  }
}

TEST_F(CTesselToken, EightObjectsSignAndVerifyAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::atomic<int> failures{0};
  // Sized before the threads start, and thread i writes only notes[i], so no lock is needed.
  // Growing the vector while they run would break this.
  std::vector<std::string> notes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The other captures are
    // references, valid because the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // Even threads use the SM2 container and odd ones the RSA container, so four objects share
      // each container.
      const bool sm2 = i % 2 == 0;
      CTessel t;
      if (Open(t, sm2 ? "SM2" : "RSA") != 0) {
        ++failures;
        notes[i] = "open";
        return;
      }
      const Bytes cert = ReadCert(t, 2);
      PkeyPtr key = CertKey(cert);
      for (int r = 0; r < kRounds; ++r) {
        Bytes msg = kMessage;
        // Thread and round number make all 8 * 4 = 32 messages different. A signature handed to
        // the wrong thread would therefore fail its check.
        msg.push_back(static_cast<uint8_t>(i));
        msg.push_back(static_cast<uint8_t>(r));
        const unsigned alg = sm2 ? 0x17 : 0x40;
        int rc = 0;
        const Bytes sig = Sign(t, msg, alg, &rc);
        // The checks run only after a successful signature; both the library and OpenSSL must
        // accept it.
        bool ok = rc == 0 && Verify(t, msg, sig, cert, 0x20, alg) == 0 &&
                  (sm2 ? OsslVerifySm2(key.get(), msg, sig) : OsslVerifyRsa(key.get(), EVP_sha256(), msg, sig));
        if (!ok) {
          ++failures;
          notes[i] += "round " + std::to_string(r) + " rc " + std::to_string(rc) + "; ";
        }
      }
    });
  }
  // Joining first makes the notes complete and safe to read without a lock.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(notes[i], "") << "thread " << i;
}

}  // namespace

namespace {

// The same token without the vendor extensions: the CA certificate lives in
// the application file, and private-key decryption is not there.
using CTesselMinToken = MinTokenTest;

// Runs both key types through the reduced library: reading certificates, signing, and verifying
// with the certificate as well as with the token's own key.
TEST_F(CTesselMinToken, SignsVerifiesAndReadsTheCaCertificateFromItsFile) {
  for (const char *container : {"SM2", "RSA"}) {
    const bool sm2 = std::string(container) == "SM2";
    CTessel t;
    ASSERT_EQ(Open(t, container, kUserPin, Provider()), 0) << container;
    const Bytes ca = ReadCert(t, 0);
    ASSERT_FALSE(ca.empty()) << container;
    PkeyPtr caKey = CertKey(ca);
    // Reading some bytes is not enough: they have to decode as a certificate with a usable key.
    EXPECT_NE(caKey, nullptr);
    const Bytes cert = ReadCert(t, 2);
    PkeyPtr key = CertKey(cert);
    ASSERT_NE(key, nullptr) << container;
    const unsigned alg = sm2 ? 0x17 : 0x40;
    int rc = 0;
    const Bytes sig = Sign(t, kMessage, alg, &rc);
    ASSERT_EQ(rc, 0) << container;
    EXPECT_TRUE(sm2 ? OsslVerifySm2(key.get(), kMessage, sig) : OsslVerifyRsa(key.get(), EVP_sha256(), kMessage, sig))
        << container;
    EXPECT_EQ(Verify(t, kMessage, sig, cert, 0x20, alg), 0) << container;
    EXPECT_EQ(Verify(t, kMessage, sig, {}, 2, alg), 0) << container;
  }
}

}  // namespace

namespace {

TEST_F(CTesselToken, BadInputGetsCodesOnAnOpenToken) {
  CTessel t;
  ASSERT_EQ(Open(t, "SM2"), 0);
  Bytes data = kMessage;
  const unsigned cbData = static_cast<unsigned>(data.size());
  // The lambdas below share out and cb by reference, so they see the values at the time of the
  // call, not those at the time the table is built.
  unsigned char out[600];
  unsigned cb = sizeof out;
  Bytes big(600, 0x11);
  struct Case {
    const char *name;
    std::function<int()> call;
    // A plain function pointer is enough, since the checks capture nothing.
    bool (*ok)(int);
  };
  auto nonzero = [](int rc) { return rc != 0; };
  const Case cases[] = {
      {"Sign without data", [&] { return t.Sign(nullptr, 10, out, cb, 0x17); },
       [](int rc) { return rc == static_cast<int>(TESSEL_ERR_INPUT_DATA); }},
      {"Sign of nothing", [&] { return t.Sign(data.data(), 0, out, cb, 0x17); },
       [](int rc) { return rc == static_cast<int>(TESSEL_ERR_INPUT_LENGTH); }},
      {"Sign into a short buffer",
       [&] {
         // Uses a size variable of its own, because two things are tested: the code, and that the
         // length reported back is at least 64. Both are folded into 1 or 0 for the check that
         // follows.
         unsigned small = 8;
         int rc = t.Sign(data.data(), cbData, out, small, 0x17);
         return rc == static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL) && small >= 64 ? 1 : 0;
       },
       [](int rc) { return rc == 1; }},
      {"DigestData without data", [&] { return t.DigestData(nullptr, 10, out, cb, 0x21); }, nonzero},
      {"DigestData with an unknown algorithm", [&] { return t.DigestData(data.data(), cbData, out, cb, 0x999); },
       nonzero},
      {"ReadCert of number 7", [&] { return t.ReadCert(out, cb, 7); }, nonzero},
      {"Verify without signature", [&] { return t.Verify(data.data(), cbData, nullptr, 70, big.data(), 64, 0x40, 0x17); },
       nonzero},
      {"Verify with a key longer than any", [&] {
         // The buffer really holds 600 bytes, so the length alone is what makes this key
         // unacceptable.
         return t.Verify(data.data(), cbData, big.data(), 70, big.data(), 600, 0x40, 0x17);
       }, nonzero},
      {"Verify without key", [&] { return t.Verify(data.data(), cbData, big.data(), 70, nullptr, 64, 0x40, 0x17); },
       nonzero},
      {"Verify with a certificate of nothing", [&] {
         return t.Verify(data.data(), cbData, big.data(), 70, nullptr, 0, 0x20, 0x17);
       }, nonzero},
      {"VerifyPin without PIN", [&] { return t.VerifyPin(nullptr); }, nonzero},
      {"ChangePin without new PIN", [&] {
         std::string pin = Pin();
         return t.ChangePin(&pin[0], nullptr);
       }, nonzero},
  };
  for (const Case &c : cases) EXPECT_TRUE(c.ok(c.call())) << c.name;
  // The token works on after all of it.
  int rc = 0;
  // Signing needs both the open token and the login, so success shows that none of the refused
  // calls closed the token or logged it out.
  const Bytes sig = Sign(t, kMessage, 0x17, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Verify(t, kMessage, sig, {}, 2, 0x17), 0);
  // And a closed object answers with the missing handle.
  EXPECT_EQ(t.CloseUsbkey(), 0);
  // The arguments are those that verified just before, so only the closed state can explain the
  // code.
  EXPECT_EQ(Verify(t, kMessage, sig, {}, 2, 0x17), static_cast<int>(TESSEL_ERR_NOT_OPEN));
  // Earlier calls may have changed cb; it is set again so that a short buffer cannot be the reason
  // for the failure.
  cb = sizeof out;
  EXPECT_EQ(t.ReadCert(out, cb, 2), static_cast<int>(TESSEL_ERR_NOT_OPEN));
}

}  // namespace
