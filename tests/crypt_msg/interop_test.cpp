// OpenSSL as the independent peer of signed data: the RSA messages we make
// verify with "openssl cms -verify", the messages "openssl cms -sign" makes
// with a token certificate's key verify with VerifySign, and the SM2
// signatures inside our SM2 messages verify with OpenSSL's SM2.
#include <string>
#include <vector>

#include "tessel/tessel_errors.h"
#include "tests/crypt_msg/msg_test_util.h"
#include "tests/integration/soft_token.h"
#include "tools/tessel-token/token.h"

namespace {

using SignedDataInterop = SoftTokenTest;

// The text ends in a bare line feed and holds a control byte, so it would not survive a conversion
// of line ends. The openssl commands below pass -binary for that reason. The space after \x01 ends
// the escape, which would otherwise take in further hex digits.
const Bytes kData = FromText("signed data checked by OpenSSL\r\nwith a second line and a byte \x01 of its own\n");

constexpr unsigned kAttached = 0x1, kWithCert = 0x2, kAttrs = 0x8, kDigest = 0x10, kTwoCerts = 0x40;

void WriteBytes(const std::string &path, const Bytes &b) { testutil::WriteAll(path, std::string(b.begin(), b.end())); }
Bytes ReadBytes(const std::string &path) {
  std::string s = testutil::ReadAll(path);
  return Bytes(s.begin(), s.end());
}

// Puts a certificate into a container as its exchange certificate.
void ImportExchangeCert(const std::string &lib, const std::string &container, const Bytes &der) {
  token::Skf skf;
  ASSERT_TRUE(token::LoadSkf(LibArgs(lib), &skf));
  token::Session s;
  const std::string pin = kUserPin;
  ASSERT_EQ(token::OpenSession(skf, kDevice, kApp, &pin, &s), 0);
  HCONTAINER c = nullptr;
  ASSERT_EQ(skf.SKF_OpenContainer(s.app, const_cast<char *>(container.c_str()), &c), SAR_OK);
  // The import function takes a pointer to non-const data, so it gets a copy and the caller's
  // certificate stays const.
  Bytes copy = der;
  ASSERT_EQ(skf.SKF_ImportCertificate(c, FALSE, copy.data(), static_cast<ULONG>(copy.size())), SAR_OK);
  skf.SKF_CloseContainer(c);
}

TEST_F(SignedDataInterop, OurRsaMessagesVerifyWithOpenssl) {
  testutil::TempDir dir;
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "RSA"), 0);
  const std::string data = dir.File("data"), signer = dir.File("signer.pem"), p7 = dir.File("m.p7");
  WriteBytes(data, kData);
  // Some messages below carry no certificate, and OpenSSL then needs the signer's from this file.
  testutil::WriteAll(signer, CertPem(ReadTokenCert(obj, 2)));
  struct Case {
    const char *name;
    unsigned flags;
    // 0 leaves the choice of hash to the library, and 0x40 asks for SHA-256.
    unsigned alg;
  };
  const Case cases[] = {
      {"detached", 0, 0},
      {"attached", kAttached, 0},
      {"detached with attributes", kAttrs, 0},
      {"attached with attributes", kAttached | kAttrs, 0},
      {"detached, one certificate", kWithCert, 0},
      {"attached, attributes, one certificate", kAttached | kAttrs | kWithCert, 0},
      {"detached, attributes, two certificates", kAttrs | kTwoCerts, 0},
      {"attached, two certificates", kAttached | kTwoCerts, 0},
      {"SHA-256, attached, attributes", kAttached | kAttrs | kWithCert, 0x40},
      {"SHA-256, detached", kWithCert, 0x40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    Bytes msg = SignData(obj, kData, c.flags, c.alg, &rc);
    ASSERT_EQ(rc, 0);
    WriteBytes(p7, msg);
    EXPECT_TRUE(RunOk("openssl asn1parse -inform DER -in '" + p7 + "'"));
    // -noverify skips only the check of the signer's certificate chain, and the signature over the
    // content is still verified. The lines below add what the message itself lacks: the content
    // when it is detached, and the signer's certificate when none is included.
    std::string cmd = "openssl cms -verify -inform DER -binary -noverify -in '" + p7 + "' -out /dev/null";
    if (!(c.flags & kAttached)) cmd += " -content '" + data + "'";
    if (!(c.flags & (kWithCert | kTwoCerts))) cmd += " -certfile '" + signer + "'";
    EXPECT_TRUE(RunOk(cmd)) << cmd;
    // An attached message is verified once more with a real output file. The later -out takes the
    // place of /dev/null.
    if (c.flags & kAttached) {
      // OpenSSL hands out the content it verified.
      ASSERT_TRUE(RunOk(cmd + " -out '" + dir.File("out") + "'"));
      EXPECT_EQ(ReadBytes(dir.File("out")), kData);
    } else {
      // The oracle is not blind: other content fails.
      Bytes other = kData;
      other[0] ^= 1;
      WriteBytes(dir.File("other"), other);
      std::string bad = cmd;
      // The path of the data file occurs in the command only as the -content argument, so
      // replacing its first occurrence changes nothing else.
      bad.replace(bad.find(data), data.size(), dir.File("other"));
      EXPECT_FALSE(RunOk(bad));
    }
  }
}

TEST_F(SignedDataInterop, OpensslMessagesSignedWithATokenCertificatesKeyVerify) {
  // The RSA container's exchange key and certificate become a key OpenSSL
  // holds too.
  PkeyPtr key = GenerateRsa(2048);
  // The key goes in before its certificate, so that the container's exchange pair belongs together
  // and OpenSSL can sign with the same private key.
  ImportKnownKey("RSA", false, key.get());
  const Bytes cert = MakeCert(key.get(), "Interop Signer");
  ImportExchangeCert(LibPath(), "RSA", cert);

  testutil::TempDir dir;
  const std::string data = dir.File("data"), signer = dir.File("signer.pem"), keyFile = dir.File("key.pem"),
                    p7 = dir.File("m.p7");
  WriteBytes(data, kData);
  testutil::WriteAll(signer, CertPem(cert));
  testutil::WriteAll(keyFile, KeyPem(key.get()));
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "RSA"), 0);
  ASSERT_EQ(ReadTokenCert(obj, 1), cert);
  struct Case {
    const char *md;
    unsigned hashAlg;
    bool attached;
  };
  const Case cases[] = {{"sha1", 0x220, false}, {"sha1", 0x220, true}, {"sha256", 0x250, false},
                        {"sha256", 0x250, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.md) + (c.attached ? " attached" : " detached"));
    std::string cmd = std::string("openssl cms -sign -binary -nosmimecap -md ") + c.md + " -signer '" + signer +
                      "' -inkey '" + keyFile + "' -outform DER -in '" + data + "' -out '" + p7 + "'";
    if (c.attached) cmd += " -nodetach";
    ASSERT_TRUE(RunOk(cmd)) << cmd;
    const Bytes msg = ReadBytes(p7);
    MsgView v;
    ASSERT_TRUE(ReadMsg(msg, &v));
    EXPECT_EQ(v.hashAlg, c.hashAlg);
    EXPECT_FALSE(v.authAttrs.empty()) << "OpenSSL signs attributes";

    EXPECT_EQ(VerifySign(obj, msg, kData), 0);
    EXPECT_EQ(VerifySign(obj, msg, kData, cert), 0);
    Bytes d = kData, md(64);
    // cbMd goes in as the buffer size and comes back as the digest length, 20 bytes for SHA-1 and
    // 32 for SHA-256. With kDigest the digest takes the place of the data.
    unsigned cbMd = 64;
    ASSERT_EQ(obj.DigestData(d.data(), static_cast<unsigned>(d.size()), md.data(), cbMd, c.hashAlg), 0);
    md.resize(cbMd);
    EXPECT_EQ(VerifySign(obj, msg, md, {}, kDigest), 0);
    // Only an attached message brings its own content, so only there can the data be left out.
    if (c.attached) {
      EXPECT_EQ(VerifySign(obj, msg, {}), 0);
    }

    Bytes other = kData;
    other[5] ^= 0x40;
    // An attached message has its content to compare with, so other data are refused as a format
    // error before the signature matters. With a detached message the difference shows up only as
    // a failed signature.
    EXPECT_EQ(VerifySign(obj, msg, other), c.attached ? static_cast<int>(TESSEL_ERR_DATA_FORMAT)
                                                      : static_cast<int>(TESSEL_ERR_SIGNATURE));
    Bytes tampered = msg;
    ASSERT_GT(v.signature.size(), 10u);
    // The last byte of the message is inside the signature.
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_NE(VerifySign(obj, tampered, kData), 0);
  }
}

TEST_F(SignedDataInterop, OurSm2SignaturesVerifyWithOpensslSm2) {
  testutil::TempDir dir;
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "SM2"), 0);
  const Bytes cert = ReadTokenCert(obj, 2);
  PkeyPtr pub = CertKey(cert);
  ASSERT_NE(pub, nullptr);
  for (unsigned flags : {0u, kAttached, kAttrs, kAttached | kAttrs | kTwoCerts}) {
    SCOPED_TRACE(flags);
    int rc = -1;
    Bytes msg = SignData(obj, kData, flags, 0, &rc);
    ASSERT_EQ(rc, 0);
    WriteBytes(dir.File("m.p7"), msg);
    EXPECT_TRUE(RunOk("openssl asn1parse -inform DER -in '" + dir.File("m.p7") + "'"));
    MsgView v;
    ASSERT_TRUE(ReadMsg(msg, &v));
    // Signed: the attributes in their SET OF form, or the data themselves.
    Bytes signedBytes = kData;
    // In the message the attributes carry the implicit tag [0], but CMS signs them under the SET
    // OF tag 0x31. Only that one tag byte differs, while length and contents stay the same, so it
    // is overwritten in place.
    if (!v.authAttrs.empty()) {
      signedBytes = v.authAttrs;
      signedBytes[0] = 0x31;
    }
    EXPECT_TRUE(OsslVerifySm2(pub.get(), signedBytes, v.signature));
    // Changing one bit of the signed bytes must make OpenSSL refuse, which shows that the success
    // above depends on the content.
    Bytes other = signedBytes;
    other.back() ^= 1;
    EXPECT_FALSE(OsslVerifySm2(pub.get(), other, v.signature));
  }
}

}  // namespace
