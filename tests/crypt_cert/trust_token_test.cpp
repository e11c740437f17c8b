// The trust list against the software token: CAs learned from the token's
// certificate 0, user certificates checked in software and remembered,
// the answers of the trust check, and user certificates and keys found by
// every key kind.
#include <openssl/x509.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/crypt_cert/trust_certs.h"
#include "tests/integration/soft_token.h"

namespace {

// With 0 in its place the call accepts a certificate unchecked, so the helper below passes this
// value every time.
constexpr uint32_t kCheck = 1;  // the certificate-check setting of the message layer
constexpr uint32_t kAlgEcc = 0x1040;
constexpr uint32_t kSignSm2Sm3 = 0x17;

uint32_t Verify(HPROV h, const Bytes &cert) {
  return Crypt_VerifyUserCert(h, cert.data(), static_cast<uint32_t>(cert.size()), kCheck);
}

CAInfo *Find(const Bytes &subject) {
  return TrustCAList_FindCA(subject.data(), static_cast<uint32_t>(subject.size()));
}

// The issuer-and-serial blob of key kind 16.
Bytes IssuerSerialBlob(const Bytes &issuer, const Bytes &serial) {
  // The blob is a 4-byte length and the issuer, a 4-byte length and the serial, then 8 zero bytes.
  // An issuer of 30 bytes and a serial of 2 give 4 + 30 + 4 + 2 + 8 = 48 bytes, which is exactly
  // both lengths plus 16.
  Bytes b;
  auto le32 = [&b](size_t v) {
    // The low byte goes first, so a length of 0x1234 is written as 34 12 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le32(issuer.size());
  b.insert(b.end(), issuer.begin(), issuer.end());
  le32(serial.size());
  b.insert(b.end(), serial.begin(), serial.end());
  b.resize(b.size() + 8, 0);  // the blob is at least both lengths plus 16
  return b;
}

int NotAfterYear(const Bytes &cert) {
  // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own pointer.
  // The year is read with OpenSSL, which makes it an independent check on the NotAfter the library
  // returns; tm_year counts from 1900.
  const unsigned char *p = cert.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  struct tm t {};
  ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t);
  return t.tm_year + 1900;
}

// Tests that need a CA the list has not met call EnrollUnderOwnCa first: it fills caDir_,
// caSubject_ and ca_, and CaSubject and IssueUser with ca_ depend on that. Handles from Open
// belong to the fixture, so tests do not close them.
class TrustToken : public SoftTokenTest {
 protected:
  void TearDown() override {
    // The devices are closed before the base class takes its own set-up down, and a close that
    // fails is reported as a test failure.
    for (HPROV h : handles_) EXPECT_EQ(Crypt_CloseDevice(h), 0u);
    handles_.clear();
    SoftTokenTest::TearDown();
  }

  HPROV Open(const std::string &container) {
    HPROV h = nullptr;
    EXPECT_EQ(Crypt_OpenDevice(&h, container.c_str(), "SoftToken", PROV_SKF, 0), 0u) << container;
    // A failed open is not recorded, so TearDown has no null handle to close. The null is still
    // returned, and tests assert on it before going on.
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  // A container "<name>" enrolled under a CA of its own, which the list has
  // not met before (the list lives as long as the process). caAlg and
  // userAlg are sm2, rsa1024 or rsa2048.
  void EnrollUnderOwnCa(const std::string &container, const char *caAlg, const char *userAlg) {
    static std::atomic<int> n{0};
    // Process number and counter together make the subject unique: the second enrolment in process
    // 4321 gets "/CN=Trust CA 4321-2/C=CN".
    caSubject_ = "/CN=Trust CA " + std::to_string(getpid()) + "-" + std::to_string(++n) + "/C=CN";
    caDir_ = std::make_unique<testutil::TempDir>();
    // A fatal failure inside a helper returns from that helper only. The macro passes it on, so
    // that enrolment does not continue without the PIN file or the CA directory that later steps
    // read.
    ASSERT_NO_FATAL_FAILURE(WritePinFile(caDir_->File("user.pin"), kUserPin));
    ASSERT_NO_FATAL_FAILURE(RunTokenTool({"ca-init", "--dir", caDir_->File("ca"), "--alg", caAlg, "--subject", caSubject_}));
    ASSERT_NO_FATAL_FAILURE(RunTokenTool({"enroll", "--lib", LibPath(), "--device", kDevice, "--app", kApp, "--container",
                                          container, "--user-pin-file", caDir_->File("user.pin"), "--ca-dir",
                                          caDir_->File("ca"), "--alg", userAlg, "--subject",
                                          "/CN=" + container + " User/C=CN"}));
    // Loading the CA with its private key lets a test issue further certificates that the token's
    // own CA has really signed.
    ASSERT_TRUE(token::LoadCa(caDir_->File("ca"), &ca_));
  }

  // Number 1 is the exchange certificate and number 2 the signing certificate. cb goes in as the
  // buffer size and comes back as the length of the certificate, to which the buffer is then cut.
  Bytes TokenCert(HPROV h, uint32_t num) {
    Bytes cert(2048);
    uint32_t cb = static_cast<uint32_t>(cert.size());
    EXPECT_EQ(Crypt_ReadCert(h, num, cert.data(), &cb), 0u) << num;
    cert.resize(cb);
    return cert;
  }

  Bytes CaSubject() { return SubjectDer(CertDer(ca_.cert.get())); }

  std::vector<HPROV> handles_;
  std::unique_ptr<testutil::TempDir> caDir_;
  std::string caSubject_;
  token::Ca ca_;
};

TEST_F(TrustToken, TheTokensCertificatesVerifyUnderItsCa) {
  // These two containers are used without any enrolment in this test, unlike those the later tests
  // create for themselves.
  for (const char *container : {"SM2", "RSA"}) {
    HPROV h = Open(container);
    ASSERT_NE(h, nullptr);
    for (uint32_t num : {1u, 2u}) EXPECT_EQ(Verify(h, TokenCert(h, num)), 0u) << container << " " << num;
  }
}

TEST_F(TrustToken, LearnsTheCaFromTheTokenAndRemembersVerifiedUsers) {
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("LEARN", "sm2", "sm2"));
  HPROV h = Open("LEARN");
  ASSERT_NE(h, nullptr);
  const Bytes user = TokenCert(h, 2);
  // Opening the container and reading its certificate did not list the CA. Only the trust check
  // below does.
  EXPECT_EQ(Find(CaSubject()), nullptr);

  ASSERT_EQ(Verify(h, user), 0u);
  CAInfo *ca = Find(CaSubject());
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->dwPkAlgId, 0x10u);
  EXPECT_EQ(Bytes(ca->pbModulus, ca->pbModulus + ca->cbModulus), Sm2PublicXY(ca_.key.get()));
  UserPkInfo *remembered = nullptr;
  const Bytes serial = SerialBytes(user);
  // The user was not added by hand: a successful Verify leaves the record under the serial number.
  ASSERT_EQ(TrustCAList_FindUserEx(ca, serial.data(), static_cast<uint32_t>(serial.size()), &remembered), 0u);
  EXPECT_EQ(Bytes(remembered->pbCert, remembered->pbCert + remembered->cbCert), user);
  EXPECT_EQ(Bytes(remembered->pbPubKey, remembered->pbPubKey + remembered->cbPubKey), RawPublicKey(user));

  // Known now: neither the token nor a signature check is needed.
  EXPECT_EQ(Verify(nullptr, user), 0u);
  // Another certificate with the remembered issuer and serial number.
  PkeyPtr other = GenerateSm2();
  UserSpec same;
  same.cn = "Impostor";
  same.serialHex.clear();
  // Each byte becomes two digits with a leading zero where needed, 0x05 giving "05", because a
  // dropped zero would change the serial. The default serial is cleared first, since the digits
  // are appended.
  for (uint8_t b : serial) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", b);
    same.serialHex += hex;
  }
  // The real CA signs this certificate, so a signature check alone would accept it. The refusal
  // can come only from comparing it with the certificate remembered under the same serial.
  const Bytes impostor = IssueUser(ca_, other.get(), same);
  EXPECT_EQ(Verify(h, impostor), TRUST_ERR_CERT_DIFFERS);
  // Without the check setting nothing is looked at.
  EXPECT_EQ(Crypt_VerifyUserCert(nullptr, impostor.data(), static_cast<uint32_t>(impostor.size()), 0), 0u);
}

TEST_F(TrustToken, TheTrustCheckAnswersWithTheCodeOfEachFault) {
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("CHECK", "sm2", "sm2"));
  HPROV h = Open("CHECK");
  ASSERT_NE(h, nullptr);
  PkeyPtr key = GenerateSm2();
  PkeyPtr otherSm2 = GenerateSm2();
  PkeyPtr rsa = GenerateRsa(1024);
  PkeyPtr p256(EVP_EC_gen("P-256"));
  UserSpec expired;
  expired.serialHex = "E1";
  // Both times are offsets in seconds from now: the certificate became valid two years ago and ran
  // out one year ago.
  expired.notBefore = -2L * 365 * 24 * 3600;
  expired.notAfter = -365L * 24 * 3600;
  UserSpec future;
  future.serialHex = "F1";
  future.notBefore = 365L * 24 * 3600;
  const Bytes good = IssueUser(ca_, key.get(), {"Good", "600D"});
  // Dropping the last 30 bytes cuts into the signature at the end of the certificate, so the
  // length in the outer header no longer fits the data.
  const Bytes cut(good.begin(), good.begin() + good.size() - 30);
  AsnTBSCert *none = nullptr;
  // The expected code is taken from the decoder itself, so the test requires that Verify passes
  // this code on unchanged without fixing its value here.
  const uint32_t cutCode = Cert_DecodeCertInfoRaw(cut.data(), static_cast<uint32_t>(cut.size()), &none);
  Mem_Free(&none);
  ASSERT_NE(cutCode, 0u);

  struct Case {
    const char *name;
    Bytes cert;
    uint32_t expected;
  };
  // The good certificate comes first and gets the CA listed, so the faulty ones after it are
  // checked against a known CA key. The checks below the loop pick rows 3 and 6 by index, so a row
  // inserted before them shifts what they test.
  const Case cases[] = {
      {"issued by the token's CA", good, 0},
      {"issuer unknown and not the token's own", MakeCert(key.get(), "Stranger"), TESSEL_ERR_CA_UNTRUSTED},
      {"signature altered", WithBadSignature(IssueUser(ca_, key.get(), {"Altered", "0BAD"})), TESSEL_ERR_CERT_VERIFY},
      {"signed by another SM2 key", IssueUser(ca_, key.get(), {"Forged", "0F0F"}, otherSm2.get()),
       TESSEL_ERR_CERT_VERIFY},
      {"RSA signature, the CA has no RSA key", IssueUser(ca_, key.get(), {"Rsa", "0A0A"}, rsa.get()),
       TESSEL_ERR_CERT_VERIFY},
      {"ECDSA signature, the CA has no such key", IssueUser(ca_, key.get(), {"Ecdsa", "0E0E"}, p256.get()),
       TESSEL_ERR_CERT_VERIFY},
      // Validity is not part of the trust check: callers get NotAfter.
      {"expired", IssueUser(ca_, key.get(), expired), 0},
      {"not yet valid", IssueUser(ca_, key.get(), future), 0},
      {"cut short", cut, cutCode},
  };
  for (const Case &c : cases) {
    ASSERT_FALSE(c.cert.empty()) << c.name;
    EXPECT_EQ(Verify(h, c.cert), c.expected) << c.name;
  }
  // A rejected certificate is not remembered: it is checked again.
  EXPECT_EQ(Verify(h, cases[3].cert), TESSEL_ERR_CERT_VERIFY);

  // The expired certificate was remembered with its NotAfter.
  const Bytes &old = cases[6].cert;
  CertTime notAfter{};
  const Bytes blob = IssuerSerialBlob(CaSubject(), SerialBytes(old));
  // The token does not hold this certificate, so finding it shows that it was remembered although
  // it had expired. All outputs but the expiry time are passed as null because they are not wanted
  // here.
  ASSERT_EQ(DoFindUserCert(h, blob.data(), static_cast<uint32_t>(blob.size()), 16, nullptr, nullptr, nullptr,
                           nullptr, nullptr, &notAfter),
            0u);
  EXPECT_EQ(notAfter.wYear, NotAfterYear(old));
}

TEST_F(TrustToken, WithoutACaOnlyTheTokensOwnCertificatesAreTrusted) {
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("OWN", "sm2", "sm2"));
  // The token's certificate 0 becomes a CA that issued none of its
  // certificates.
  token::Ca stranger = NewCa(PkeyPtr(GenerateSm2().release()), "Stranger CA " + caSubject_);
  {
    // The inner scope ends this direct session before the container is opened through the library.
    // The session is declared after skf and is therefore destroyed before it.
    token::Skf skf;
    ASSERT_TRUE(token::LoadSkf(LibArgs(LibPath()), &skf));
    token::Session s;
    const std::string pin = kUserPin;
    ASSERT_EQ(token::OpenSession(skf, kDevice, kApp, &pin, &s), 0);
    HCONTAINER c = nullptr;
    ASSERT_EQ(skf.SKF_OpenContainer(s.app, const_cast<char *>("OWN"), &c), SAR_OK);
    Bytes der = CertDer(stranger.cert.get());
    ASSERT_EQ(skf.SKF_ImportCACertificate(c, der.data(), static_cast<ULONG>(der.size())), SAR_OK);
    skf.SKF_CloseContainer(c);
  }
  HPROV h = Open("OWN");
  ASSERT_NE(h, nullptr);
  PkeyPtr key = GenerateSm2();
  // The CA that signed these certificates is not on the token any more and was not listed, so they
  // pass only because the token itself holds them.
  EXPECT_EQ(Verify(h, TokenCert(h, 2)), 0u);
  EXPECT_EQ(Verify(h, TokenCert(h, 1)), 0u);
  // This certificate is properly signed by the CA that issued the token's own, but with that CA
  // unknown and no copy on the token there is nothing to trust it by.
  EXPECT_EQ(Verify(h, IssueUser(ca_, key.get(), {"Not on the token", "77"})), TESSEL_ERR_CA_UNTRUSTED);
  // Accepting the token's own certificates did not bring their issuer into the list.
  EXPECT_EQ(Find(CaSubject()), nullptr);
  EXPECT_NE(Find(SubjectDer(CertDer(stranger.cert.get()))), nullptr) << "certificate 0 was listed";
}

TEST_F(TrustToken, RsaCaSignaturesAndASecondaryKeyVerify) {
  // The CA key is RSA while the user keys are SM2, so the check has to choose its method by the
  // signature and not by the key inside the certificate.
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("RSACA", "rsa2048", "sm2"));
  HPROV h = Open("RSACA");
  ASSERT_NE(h, nullptr);
  PkeyPtr key = GenerateSm2();
  EXPECT_EQ(Verify(h, TokenCert(h, 2)), 0u);
  EXPECT_EQ(Verify(h, TokenCert(h, 1)), 0u);
  EXPECT_EQ(Verify(h, WithBadSignature(IssueUser(ca_, key.get(), {"Altered", "0BAD"}))), TESSEL_ERR_CERT_VERIFY);
  CAInfo *ca = Find(CaSubject());
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->dwPkAlgId, 1u);

  // An SM2 CA of the same name: its users verify through the second key.
  token::Ca twin = NewCa(PkeyPtr(GenerateSm2().release()), "x");
  // The names are copied from the RSA CA's certificate, not built from text, because the list
  // finds a CA by the exact DER bytes of its subject.
  X509_set_subject_name(twin.cert.get(), X509_get_subject_name(ca_.cert.get()));
  X509_set_issuer_name(twin.cert.get(), X509_get_subject_name(ca_.cert.get()));
  // The names are part of the signed data, so changing them made the old signature invalid and the
  // certificate has to be signed again.
  ASSERT_TRUE(token::SignCert(twin.cert.get(), twin.key.get()));
  const Bytes twinDer = CertDer(twin.cert.get());
  ASSERT_EQ(TrustCAList_AddCA(twinDer.data(), static_cast<uint32_t>(twinDer.size())), 0u);
  // The pointer was fetched before the addition: the second key went into the existing record and
  // did not create a new one.
  EXPECT_EQ(ca->dwPkAlgId2, 0x10u);
  // Each certificate here has a serial of its own, so none is answered from a remembered record.
  // The first needs the SM2 key of the pair and the second the RSA key. The third carries an SM2
  // signature made by the user's own key, so the algorithm fits but the key does not.
  EXPECT_EQ(Verify(h, IssueUser(twin, key.get(), {"Twin user", "7777"})), 0u);
  EXPECT_EQ(Verify(h, IssueUser(ca_, key.get(), {"Rsa user", "8888"})), 0u);
  EXPECT_EQ(Verify(h, IssueUser(twin, key.get(), {"Twin forged", "9999"}, key.get())), TESSEL_ERR_CERT_VERIFY);
}

TEST_F(TrustToken, SerialNumbersLongerThan20BytesAreCheckedEveryTime) {
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("LONG", "sm2", "sm2"));
  HPROV h = Open("LONG");
  ASSERT_NE(h, nullptr);
  PkeyPtr key = GenerateSm2();
  // "7E" and 40 more digits make 42 hex digits, or 21 bytes, one more than the table key holds.
  const std::string serialHex = "7E" + std::string(40, '5');
  const Bytes longSerial = IssueUser(ca_, key.get(), {"Long", serialHex});
  const Bytes serial = SerialBytes(longSerial);
  ASSERT_EQ(serial.size(), 21u);

  ASSERT_EQ(Verify(h, longSerial), 0u);
  CAInfo *ca = Find(CaSubject());
  ASSERT_NE(ca, nullptr);
  UserPkInfo *user = nullptr;
  // The check passed and the CA was listed, yet the user has no record, since a serial of this
  // length is refused by the table.
  EXPECT_EQ(TrustCAList_FindUserEx(ca, serial.data(), 21, &user), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(user, nullptr);
  // The same answer comes back without a remembered record, so the certificate goes through the
  // full check a second time.
  EXPECT_EQ(Verify(h, longSerial), 0u);
  // Not remembered, so a forgery with that serial meets the signature
  // check rather than a remembered certificate.
  PkeyPtr other = GenerateSm2();
  EXPECT_EQ(Verify(h, IssueUser(ca_, key.get(), {"Long forged", serialHex}, other.get())), TESSEL_ERR_CERT_VERIFY);
}

TEST_F(TrustToken, FindsUserCertificatesByEveryKeyKind) {
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("FIND", "sm2", "sm2"));
  HPROV h = Open("FIND");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Crypt_Login(h, kUserPin), 0u);
  const Bytes exch = TokenCert(h, 1);
  const Bytes sign = TokenCert(h, 2);

  // 1 and 2: the token's own certificates with key, algorithm and expiry.
  for (uint32_t keySpec : {1u, 2u}) {
    const Bytes &own = keySpec == 1 ? exch : sign;
    uint8_t cert[2048], pub[256];
    // The sizes go in as capacities and come back as lengths, so they are set afresh for every key
    // kind.
    uint32_t cbCert = sizeof cert, cbPub = sizeof pub, alg = 0;
    CertTime notAfter{};
    ASSERT_EQ(DoFindUserCert(h, nullptr, 0, keySpec, cert, &cbCert, &alg, pub, &cbPub, &notAfter), 0u) << keySpec;
    EXPECT_EQ(Bytes(cert, cert + cbCert), own);
    EXPECT_EQ(Bytes(pub, pub + cbPub), RawPublicKey(own));
    EXPECT_EQ(alg, kAlgEcc);
    EXPECT_EQ(notAfter.wYear, NotAfterYear(own));
  }

  // 16 before anything is listed: the CA comes from the token, the
  // certificate from the token by the CA's key identifier.
  PkeyPtr userKey = GenerateSm2();
  // The CA signs this certificate but it is not put on the token, so a look-up can find it only
  // after the trust check has remembered it.
  const Bytes outside = IssueUser(ca_, userKey.get(), {"Outside", "ABCD"});
  const Bytes strangerIssuer = SubjectDer(MakeCert(userKey.get(), "Nobody"));
  struct Case {
    const char *name;
    Bytes blob;
    uint32_t expected;
    // This points at one of the certificates above, which outlive the table. It is null where no
    // certificate is expected.
    const Bytes *cert;
  };
  const Bytes issuer = CaSubject();
  std::vector<Case> cases = {
      {"signing certificate from the token", IssuerSerialBlob(issuer, SerialBytes(sign)), 0, &sign},
      {"exchange certificate from the token", IssuerSerialBlob(issuer, SerialBytes(exch)), 0, &exch},
      {"serial number nobody has", IssuerSerialBlob(issuer, {0x55, 0x66}), TESSEL_ERR_CERT_NOT_FOUND, nullptr},
      {"remembered only after its check", IssuerSerialBlob(issuer, SerialBytes(outside)), TESSEL_ERR_CERT_NOT_FOUND,
       nullptr},
      {"issuer that is no CA", IssuerSerialBlob(strangerIssuer, SerialBytes(sign)), TESSEL_ERR_CA_UNTRUSTED,
       nullptr},
      {"no issuer: the token's certificates by serial", IssuerSerialBlob({}, SerialBytes(exch)), 0, &exch},
  };
  // The buffers are compared only after an expected success. After a refusal the code alone is
  // checked.
  auto run = [&](const Case &c) {
    uint8_t cert[2048], pub[256];
    uint32_t cbCert = sizeof cert, cbPub = sizeof pub, alg = 0;
    EXPECT_EQ(DoFindUserCert(h, c.blob.data(), static_cast<uint32_t>(c.blob.size()), 16, cert, &cbCert, &alg, pub,
                             &cbPub, nullptr),
              c.expected)
        << c.name;
    if (c.expected == 0 && c.cert != nullptr) {
      EXPECT_EQ(Bytes(cert, cert + cbCert), *c.cert) << c.name;
      EXPECT_EQ(Bytes(pub, pub + cbPub), RawPublicKey(*c.cert)) << c.name;
      EXPECT_EQ(alg, kAlgEcc) << c.name;
    }
  };
  for (const Case &c : cases) run(c);
  // The same issuer and serial that gave "not found" in the table are found now, and this
  // successful check is the only thing that changed in between.
  ASSERT_EQ(Verify(h, outside), 0u);
  run({"remembered user", IssuerSerialBlob(issuer, SerialBytes(outside)), 0, &outside});

  // Malformed blobs, text-named CAs and unknown kinds.
  Bytes shortIssuer = IssuerSerialBlob(issuer, {0x01});
  // With a serial of one byte the full blob is the issuer length plus 17. Cutting it to plus 15
  // leaves it one byte below the first limit.
  shortIssuer.resize(issuer.size() + 15);
  Bytes shortSerial = IssuerSerialBlob(issuer, Bytes(8, 0x01));
  // With a serial of 8 bytes the full blob is the issuer length plus 24. Cut to plus 23 it passes
  // the first limit of plus 16 and misses only the second, so each length check is tested by
  // itself.
  shortSerial.resize(issuer.size() + 8 + 15);
  const char named[] = "Trust CA/FIND User";
  struct Lookup {
    const char *name;
    uint32_t keySpec;
    const uint8_t *id;
    uint32_t cbId;
    uint32_t expected;
  };
  // The first rows test the blob's limits, those from 81 to 96 name a CA as text and get the
  // answer for an unknown CA, and the last three are kinds refused as parameters. Kind 16 is
  // decimal, the same value as the 0x10 used further down, while 0x20 is 32.
  const Lookup lookups[] = {
      {"blob shorter than the issuer length plus 16", 16, shortIssuer.data(),
       static_cast<uint32_t>(shortIssuer.size()), TESSEL_ERR_COMMAND_PARAMETER},
      {"blob shorter than both lengths plus 16", 16, shortSerial.data(), static_cast<uint32_t>(shortSerial.size()),
       TESSEL_ERR_COMMAND_PARAMETER},
      {"no blob", 16, nullptr, 0, TESSEL_ERR_COMMAND_PARAMETER},
      {"81", 81, reinterpret_cast<const uint8_t *>(named), sizeof named - 1, TESSEL_ERR_CA_UNTRUSTED},
      {"82", 82, reinterpret_cast<const uint8_t *>(named), sizeof named - 1, TESSEL_ERR_CA_UNTRUSTED},
      {"96", 96, reinterpret_cast<const uint8_t *>(named), sizeof named - 1, TESSEL_ERR_CA_UNTRUSTED},
      {"0", 0, nullptr, 0, TESSEL_ERR_PARAMETER},
      {"3", 3, nullptr, 0, TESSEL_ERR_PARAMETER},
      {"0x20", 0x20, sign.data(), static_cast<uint32_t>(sign.size()), TESSEL_ERR_PARAMETER},
  };
  for (const Lookup &s : lookups) {
    uint8_t cert[2048];
    uint32_t cbCert = sizeof cert;
    EXPECT_EQ(Crypt_FindUserCert(h, s.id, s.cbId, s.keySpec, cert, &cbCert), s.expected) << s.name;
  }

  // Crypt_FindUserCert: a size query, then the certificate.
  const Bytes blob = IssuerSerialBlob(issuer, SerialBytes(outside));
  uint32_t cb = 0;
  ASSERT_EQ(Crypt_FindUserCert(h, blob.data(), static_cast<uint32_t>(blob.size()), 16, nullptr, &cb), 0u);
  EXPECT_EQ(cb, outside.size());
  Bytes found(cb);
  // One byte less than needed forces the refusal.
  cb -= 1;
  EXPECT_EQ(Crypt_FindUserCert(h, blob.data(), static_cast<uint32_t>(blob.size()), 16, found.data(), &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  // cb is not set again after the refusal, so this call can succeed only if the refused one wrote
  // the needed size back.
  ASSERT_EQ(Crypt_FindUserCert(h, blob.data(), static_cast<uint32_t>(blob.size()), 16, found.data(), &cb), 0u);
  EXPECT_EQ(found, outside);

  // Crypt_GetUserPublicKeyEx: the key and the certificate it came from.
  const Bytes outsideSerial = SerialBytes(outside);
  uint8_t pub[256], cert[2048];
  uint32_t cbPub = sizeof pub, cbCert = sizeof cert;
  // This call takes issuer and serial as separate arguments and needs no blob. It finds the
  // certificate because the trust check above remembered it.
  ASSERT_EQ(Crypt_GetUserPublicKeyEx(h, issuer.data(), static_cast<uint32_t>(issuer.size()), outsideSerial.data(),
                                     static_cast<uint32_t>(outsideSerial.size()), pub, &cbPub, cert, &cbCert),
            0u);
  EXPECT_EQ(Bytes(pub, pub + cbPub), Sm2PublicXY(userKey.get()));
  EXPECT_EQ(Bytes(cert, cert + cbCert), outside);

  // A signature of the token's signing key checks out with the key found
  // by issuer and serial number (key kind 0x10 of the
  // verification), and not with the exchange key's.
  const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd'};
  uint8_t sig[128];
  uint32_t cbSig = sizeof sig;
  ASSERT_EQ(Crypt_Sign(h, data.data(), static_cast<uint32_t>(data.size()), kSignSm2Sm3, 2, sig, &cbSig), 0u);
  const Bytes signBlob = IssuerSerialBlob(issuer, SerialBytes(sign));
  const Bytes exchBlob = IssuerSerialBlob(issuer, SerialBytes(exch));
  EXPECT_EQ(Crypt_VerifySign(h, data.data(), static_cast<uint32_t>(data.size()), kSignSm2Sm3, 0x10, sig, cbSig,
                             signBlob.data(), static_cast<uint32_t>(signBlob.size())),
            0u);
  // The exchange certificate has the same issuer and is found just as well, but its key differs,
  // so the failure shows that the key really follows the serial number.
  EXPECT_NE(Crypt_VerifySign(h, data.data(), static_cast<uint32_t>(data.size()), kSignSm2Sm3, 0x10, sig, cbSig,
                             exchBlob.data(), static_cast<uint32_t>(exchBlob.size())),
            0u);
}

TEST_F(TrustToken, ThreadsVerifyingTheSameCertificateLeaveOneRecord) {
  ASSERT_NO_FATAL_FAILURE(EnrollUnderOwnCa("RACE", "sm2", "sm2"));
  constexpr int kThreads = 6;
  std::vector<HPROV> hs;
  for (int t = 0; t < kThreads; ++t) {
    // All handles are opened here on one thread, because Open also appends to the fixture's handle
    // vector, which has no lock. Each thread then works with a handle of its own.
    hs.push_back(Open("RACE"));
    ASSERT_NE(hs.back(), nullptr);
  }
  const Bytes user = TokenCert(hs[0], 2);
  const Bytes serial = SerialBytes(user);
  const Bytes subject = CaSubject();
  std::vector<uint32_t> rcs(kThreads, 1);
  std::vector<CAInfo *> cas(kThreads, nullptr);
  std::vector<UserPkInfo *> users(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Verify runs first since it is what lists the CA and remembers the user. As nothing has
      // done so before, the threads compete for both records at once, and then each looks up what
      // it can see.
      rcs[t] = Verify(hs[t], user);
      cas[t] = Find(subject);
      if (cas[t] != nullptr)
        (void)TrustCAList_FindUserEx(cas[t], serial.data(), static_cast<uint32_t>(serial.size()), &users[t]);
    });
  for (std::thread &th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(rcs[t], 0u) << t;
    EXPECT_NE(cas[t], nullptr) << t;
    EXPECT_EQ(cas[t], cas[0]) << t;
    EXPECT_NE(users[t], nullptr) << t;
    EXPECT_EQ(users[t], users[0]) << t;
  }
  // The checks above do not end the test when they fail, so cas[0] may still be null and the walk
  // below tests it before reading the table.
  int count = 0;
  int32_t cursor = 0;
  void *e = nullptr;
  while (cas[0] != nullptr && kc::next(&cas[0]->UserList, &cursor, &e) >= 0 && e != nullptr) ++count;
  EXPECT_EQ(count, 1);
}

}  // namespace
