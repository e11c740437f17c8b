// The authentication messages without a token: the binary server hello's
// parser, the binary client authentication with its index and checksum,
// the DER hellos, the cipher-suite choice and the bounded client list.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "cryptlib/crypt_auth/crypt_auth.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"
#include "tests/auth/auth_test_util.h"

namespace {

// ------------------------------------------------------ AUTHSERVERHELLO2

TEST(ServerHello2Parse, RejectsBadMessagesWithTheirCodes) {
  struct Case {
    const char *name;
    Bytes msg;
    uint32_t expected;
  };
  // A well-formed message of 32 + 53 = 85 bytes. The next three are copies of it with one length
  // changed, so a rejection can be put down to that length.
  Bytes fourFields = Hello2("AUTHSERVERHELLO2", 2, 0x17, {Bytes(20, 1), Bytes(20, 2), Bytes(8, 3), Bytes(5, 4)});
  Bytes dataBeyond = fourFields;
  // The header now claims 54 bytes of data where 53 follow.
  PutU16(dataBeyond, 0x1E, static_cast<uint32_t>(fourFields.size() - 32 + 1));
  Bytes fieldsBeyond = fourFields;
  PutU16(fieldsBeyond, 0x1C, 6);  // field 4 one byte longer than the data holds
  Bytes field1Huge = fourFields;
  // The first field alone already exceeds the data, whatever the other lengths say.
  PutU16(field1Huge, 0x12, 0xFFFF);
  // The two cut messages differ in their code: 10 bytes cannot hold a tag and count as a wrong
  // format, while 30 bytes have the right tag but too short a header.
  const Case cases[] = {
      {"exactly the 32-byte header", Hello2("AUTHSERVERHELLO2", 2, 0x17, {}), TESSEL_ERR_INPUT_LENGTH},
      {"a version-4 tag", Hello2("AUTHSERVERHELLO4", 2, 0x17, {Bytes(20, 1)}), TESSEL_ERR_ENCODING_FORMAT},
      {"a client tag", Hello2("AUTHCLIENTAUTH_2", 2, 0x17, {Bytes(20, 1)}), TESSEL_ERR_ENCODING_FORMAT},
      {"shorter than a tag", Bytes(fourFields.begin(), fourFields.begin() + 10), TESSEL_ERR_ENCODING_FORMAT},
      {"a header cut short", Bytes(fourFields.begin(), fourFields.begin() + 30), TESSEL_ERR_INPUT_LENGTH},
      {"data length beyond the message", dataBeyond, TESSEL_ERR_ENCODING_FORMAT},
      {"fields beyond the data", fieldsBeyond, TESSEL_ERR_ENCODING_FORMAT},
      {"a first field beyond the data", field1Huge, TESSEL_ERR_ENCODING_FORMAT},
  };
  for (const Case &c : cases) {
    ServerHello2View view;
    EXPECT_EQ(ServerHello2_Parse(c.msg.data(), static_cast<uint32_t>(c.msg.size()), &view), c.expected) << c.name;
  }
}

TEST(ServerHello2Parse, LocatesTheFourFieldsBackToBack) {
  // Four different lengths and fillers, so that a field taken from the wrong place or with the
  // wrong length is noticed.
  const Bytes f[4] = {Bytes(36, 1), Bytes(20, 2), Bytes(71, 3), Bytes(300, 4)};
  const Bytes msg = Hello2("AUTHSERVERHELLO2", 3, 0x80000017, {f[0], f[1], f[2], f[3]});
  ServerHello2View view;
  ASSERT_EQ(ServerHello2_Parse(msg.data(), static_cast<uint32_t>(msg.size()), &view), 0u);
  EXPECT_EQ(view.wVersion, 3);
  EXPECT_EQ(view.dwSignAlgId, 0x80000017u);
  // The fields start at 32, 68, 88 and 159, and the message ends at 459.
  size_t at = 32;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(view.cbField[i], f[i].size()) << i;
    // The view points into the message itself, so the message must outlive it.
    EXPECT_EQ(view.pbField[i], msg.data() + at) << i;
    at += f[i].size();
  }
}

TEST(ServerHello2Parse, EmptyEchoLeavesSignatureAndCertificateEmpty) {
  // The signature and certificate are present, four bytes each, but the second field, the client
  // random, is empty.
  Bytes msg = Hello2("AUTHSERVERHELLO2", 2, 0x17, {Bytes(20, 1), Bytes(), Bytes(4, 3), Bytes(4, 4)});
  ServerHello2View view;
  ASSERT_EQ(ServerHello2_Parse(msg.data(), static_cast<uint32_t>(msg.size()), &view), 0u);
  EXPECT_EQ(view.cbField[HELLO2_SERVER_RANDOM], 20u);
  EXPECT_EQ(view.cbField[HELLO2_CLIENT_RANDOM], 0u);
  // The parser must then report both as absent, with a null pointer, even though their bytes are
  // in the message.
  for (uint32_t i : {HELLO2_SIGNATURE, HELLO2_CERT}) {
    EXPECT_EQ(view.cbField[i], 0u) << i;
    EXPECT_EQ(view.pbField[i], nullptr) << i;
  }
}

// ------------------------------------------------------ AUTHCLIENTAUTH_2

struct Built {
  // When rc is not 0 from the sizing call, msg stays empty.
  uint32_t rc;
  Bytes msg;
};

// Calls the builder twice, as its callers have to: once without a buffer for the length and once
// to write the message. The optional parts in front of the random are left out.
Built Build(uint32_t version, const Bytes &random, uint32_t kind, const Bytes &sig, const Bytes &cert) {
  uint32_t cb = 0;
  Built b;
  b.rc = ClientAuth2_Build(version, nullptr, 0, nullptr, 0, random.data(), static_cast<uint32_t>(random.size()), 0x17,
                           kind, sig.data(), static_cast<uint32_t>(sig.size()), cert.data(),
                           static_cast<uint32_t>(cert.size()), nullptr, &cb);
  if (b.rc != 0) return b;
  // The filler makes a byte the builder forgot to write differ from an expected zero.
  b.msg.assign(cb, 0xEE);
  b.rc = ClientAuth2_Build(version, nullptr, 0, nullptr, 0, random.data(), static_cast<uint32_t>(random.size()), 0x17,
                           kind, sig.data(), static_cast<uint32_t>(sig.size()), cert.data(),
                           static_cast<uint32_t>(cert.size()), b.msg.data(), &cb);
  // Cut to the length reported by the second call, so that a difference from the first shows up in
  // the size checks.
  b.msg.resize(cb);
  return b;
}

// The extension of a 36-byte random: its length 16, then bytes 20 to 35.
Bytes Extension(const Bytes &random36) {
  // Parentheses matter here: this is 17 bytes of value 16. The first stays as the length and the
  // loop overwrites the rest.
  Bytes e(17, 16);
  for (size_t i = 0; i < 16; i++) e[1 + i] = random36[20 + i];
  return e;
}

// Generating keys is slow, so one SM2 and one RSA key with their certificates serve all tests of
// the suite. The tests only read them.
class ClientAuth2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sm2Key_ = GenerateSm2().release();
    rsaKey_ = GenerateRsa(1024).release();
    // The certificates contain the public keys, so the keys have to exist first.
    sm2Cert_ = new Bytes(IssueTestCert(sm2Key_, "SM2 holder"));
    rsaCert_ = new Bytes(IssueTestCert(rsaKey_, "RSA holder"));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(sm2Key_);
    EVP_PKEY_free(rsaKey_);
    delete sm2Cert_;
    delete rsaCert_;
  }
  // Static because the suite set-up runs before any test object exists; the teardown frees all
  // four.
  static EVP_PKEY *sm2Key_, *rsaKey_;
  static Bytes *sm2Cert_, *rsaCert_;
};
EVP_PKEY *ClientAuth2::sm2Key_ = nullptr;
EVP_PKEY *ClientAuth2::rsaKey_ = nullptr;
Bytes *ClientAuth2::sm2Cert_ = nullptr;
Bytes *ClientAuth2::rsaCert_ = nullptr;

TEST_F(ClientAuth2, LayoutByVersionRandomAndKind) {
  const Bytes sig(71, 0x5A);
  Bytes random36(36);
  // The bytes 1 to 36 are all different, so a copy from a shifted position cannot pass.
  for (size_t i = 0; i < random36.size(); i++) random36[i] = static_cast<uint8_t>(i + 1);
  const Bytes random20(random36.begin(), random36.begin() + 20);
  struct Case {
    const char *name;
    uint32_t version;
    Bytes random;
    uint32_t kind;
    size_t index;      // bytes of the certificate index
    Bytes extension;   // what follows the certificate
  };
  // Kind 32 puts a 44-byte certificate index behind the header and kind 64 does not. The extension
  // appears from version 3 on and depends on the length of the random: a 20-byte one leaves a
  // single zero byte, a 36-byte one its last 16 bytes with their length.
  const Case cases[] = {
      {"version 2: no extension", 2, random20, 32, 44, {}},
      {"version 2, 36-byte random: cut, no extension", 2, random36, 32, 44, {}},
      {"version 3, 20-byte random: one zero byte", 3, random20, 32, 44, {0}},
      {"version 3, 36-byte random: 16 bytes", 3, random36, 32, 44,
       Extension(random36)},
      {"no index", 2, random20, 64, 0, {}},
  };
  for (const Case &c : cases) {
    const Built b = Build(c.version, c.random, c.kind, sig, *sm2Cert_);
    ASSERT_EQ(b.rc, 0u) << c.name;
    const Bytes &m = b.msg;
    // A header of 42 bytes, the index, 20 bytes of random, the signature, the certificate and the
    // extension. The random counts as 20 bytes even when 36 were given.
    const size_t total = 42 + c.index + 20 + sig.size() + sm2Cert_->size() + c.extension.size();
    ASSERT_EQ(m.size(), total) << c.name;
    EXPECT_EQ(std::string(m.begin(), m.begin() + 16), "AUTHCLIENTAUTH_2") << c.name;
    EXPECT_EQ(GetU16(m, 0x10), c.version) << c.name;
    // Build passes no optional parts, so both of these lengths are zero.
    EXPECT_EQ(GetU16(m, 0x12), 0u) << c.name;
    EXPECT_EQ(GetU16(m, 0x14), 0u) << c.name;
    EXPECT_EQ(GetU16(m, 0x16), 20u) << c.name;
    EXPECT_EQ(GetU32(m, 0x18), 0x17u) << c.name;
    EXPECT_EQ(GetU32(m, 0x1C), c.kind) << c.name;
    EXPECT_EQ(GetU16(m, 0x20), sig.size()) << c.name;
    EXPECT_EQ(GetU16(m, 0x22), sm2Cert_->size()) << c.name;
    // This field counts everything behind the header, the index and the extension included.
    EXPECT_EQ(GetU16(m, 0x28), total - 42) << c.name;
    // The data area starts behind the index: at 86 with one and at 42 without.
    const size_t area = 42 + c.index;
    EXPECT_EQ(Bytes(m.begin() + area, m.begin() + area + 20), random20) << c.name;
    EXPECT_EQ(Bytes(m.begin() + area + 20, m.begin() + area + 20 + sig.size()), sig) << c.name;
    // With an index, the signature is at 106 and the certificate at 106 + 71 = 177.
    const size_t certAt = area + 20 + sig.size();
    EXPECT_EQ(Bytes(m.begin() + certAt, m.begin() + certAt + sm2Cert_->size()), *sm2Cert_) << c.name;
    // Comparing from the end also covers rows without an extension, where both sides are empty.
    EXPECT_EQ(Bytes(m.end() - c.extension.size(), m.end()), c.extension) << c.name;
  }
}

TEST_F(ClientAuth2, ChecksumIsMd5OfTheMessageAndCoversEveryOtherByte) {
  // Version 3 with a 20-byte random adds the one-byte extension, so that byte is covered as well.
  const Built b = Build(3, Bytes(20, 7), 32, Bytes(70, 1), *sm2Cert_);
  ASSERT_EQ(b.rc, 0u);
  Bytes zeroed = b.msg;
  // The checksum is taken while its own field is zero, so the field has to be cleared before it
  // can be computed again.
  PutU32(zeroed, 0x24, 0);
  // OpenSSL computes the expected value here, so the check does not rest on CalcCRC.
  EXPECT_EQ(GetU32(b.msg, 0x24), Md5Prefix(zeroed));
  for (size_t i = 0; i < zeroed.size(); i++) {
    // The four bytes of the checksum field itself are left out.
    if (i >= 0x24 && i < 0x28) continue;
    Bytes changed = zeroed;
    // One flipped bit in any other byte must give a different checksum.
    changed[i] ^= 0x01;
    EXPECT_NE(CalcCRC(changed.data(), static_cast<uint32_t>(changed.size())), GetU32(b.msg, 0x24)) << "byte " << i;
  }
}

TEST_F(ClientAuth2, IndexLocatesTheCertificatePartsAsOpenSslSeesThem) {
  // Both key types are needed: an RSA key is located as its modulus, an SM2 key as its two
  // coordinates.
  for (EVP_PKEY *key : {sm2Key_, rsaKey_}) {
    const Bytes &cert = key == sm2Key_ ? *sm2Cert_ : *rsaCert_;
    const Built b = Build(2, Bytes(20, 9), 32, Bytes(64, 2), cert);
    ASSERT_EQ(b.rc, 0u);
    const CertParts want = OpenSslCertParts(cert);
    ASSERT_TRUE(want.ok);
    const Bytes &m = b.msg;
    // Locators count from the start of the data area, not from the start of the message or of the
    // certificate.
    const size_t area = 42 + 44;
    const char *kind = key == sm2Key_ ? "SM2" : "RSA";
    EXPECT_EQ(LocatedBytes(m, area, GetU32(m, 42 + 0x00)), want.tbs) << kind;
    // The test certificate's serial number has a zero sign byte in DER, and the locator must skip
    // it to match.
    EXPECT_EQ(LocatedBytes(m, area, GetU32(m, 42 + 0x04)), want.serial) << kind;
    // The two times are stored in the index itself as 8-byte records, not as locators.
    EXPECT_EQ(Bytes(m.begin() + 42 + 0x08, m.begin() + 42 + 0x10), want.notBefore) << kind;
    EXPECT_EQ(Bytes(m.begin() + 42 + 0x10, m.begin() + 42 + 0x18), want.notAfter) << kind;
    EXPECT_EQ(LocatedBytes(m, area, GetU32(m, 42 + 0x18)), want.issuer) << kind;
    EXPECT_EQ(LocatedBytes(m, area, GetU32(m, 42 + 0x1C)), want.subject) << kind;
    EXPECT_EQ(LocatedBytes(m, area, GetU32(m, 42 + 0x20)), want.key) << kind;
    // This entry is the algorithm's number itself, so it is compared directly.
    EXPECT_EQ(GetU32(m, 42 + 0x24), want.signAlgId) << kind;
    // The last entry: 0x28 + 4 = 44, the full length of the index.
    EXPECT_EQ(LocatedBytes(m, area, GetU32(m, 42 + 0x28)), want.signature) << kind;
  }
}

TEST_F(ClientAuth2, FailuresAndTheSizeConvention) {
  const Bytes random(20, 3), sig(64, 4);
  uint32_t cb = 0;
  // An unknown kind is refused even when only the length is asked for.
  EXPECT_EQ(ClientAuth2_Build(2, nullptr, 0, nullptr, 0, random.data(), 20, 0x17, 99, sig.data(), 64,
                              sm2Cert_->data(), static_cast<uint32_t>(sm2Cert_->size()), nullptr, &cb),
            TESSEL_ERR_COMMAND_PARAMETER);
  // These bytes do not form a certificate. Kind 32 has to read it for the index and must fail; the
  // exact code is left open.
  const Bytes notCert(300, 0x30);
  EXPECT_NE(ClientAuth2_Build(2, nullptr, 0, nullptr, 0, random.data(), 20, 0x17, 32, sig.data(), 64, notCert.data(),
                              300, nullptr, &cb),
            0u);
  // Without an index the certificate is not read.
  EXPECT_EQ(ClientAuth2_Build(2, nullptr, 0, nullptr, 0, random.data(), 20, 0x17, 64, sig.data(), 64, notCert.data(),
                              300, nullptr, &cb),
            0u);
  // 426 bytes: version 2 adds no extension and kind 64 no index.
  EXPECT_EQ(cb, 42u + 20 + 64 + 300);
  // Parts beyond the 16-bit fields.
  const Bytes big(0x10000, 1);
  // 0x10000 is the first length that no longer fits into 16 bits.
  EXPECT_EQ(ClientAuth2_Build(2, nullptr, 0, nullptr, 0, random.data(), 20, 0x17, 64, big.data(),
                              static_cast<uint32_t>(big.size()), notCert.data(), 300, nullptr, &cb),
            TESSEL_ERR_INPUT_LENGTH);
  // A short buffer gets the needed length and 8.
  Bytes out(10);
  // On entry cb is the size of the buffer; after the call it is the length needed.
  cb = static_cast<uint32_t>(out.size());
  EXPECT_EQ(ClientAuth2_Build(2, nullptr, 0, nullptr, 0, random.data(), 20, 0x17, 64, sig.data(), 64, notCert.data(),
                              300, out.data(), &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 42u + 20 + 64 + 300);
}

// ------------------------------------------------------------- checksum

TEST(CalcCrc, FirstFourBytesOfMd5LittleEndian) {
  struct Case {
    const char *data;
    uint32_t crc;
  };
  // MD5("") = d41d8cd9..., MD5("abc") = 90015098...
  const Case cases[] = {{"", 0xD98C1DD4u}, {"abc", 0x98500190u}};
  // strlen leaves out the terminator, so the first case hashes no bytes at all. The digest bytes
  // 90 01 50 98 read from the low end give 0x98500190.
  for (const Case &c : cases)
    EXPECT_EQ(CalcCRC(reinterpret_cast<const uint8_t *>(c.data), static_cast<uint32_t>(strlen(c.data))), c.crc)
        << c.data;
}

// --------------------------------------------------------- cipher suites

TEST(CipherSuites, ChooseTheFirstAcceptedAndTheLastKeyAlgorithm) {
  // symmetric and pk are the expected results of two separate functions over the same offered
  // list.
  struct Case {
    const char *name;
    std::vector<uint32_t> offered;
    uint32_t symmetric;
    uint32_t pk;
  };
  // The two searches run in opposite senses: the symmetric suite is the first accepted one, the
  // key algorithm the last. {1, 0x402, 0x1040, 0x10} therefore gives 0x402 and 0x10. With no match
  // the symmetric choice falls back to 0x402 and the key algorithm to 0.
  const Case cases[] = {
      {"unknown, then SM4-ECB", {0x999, 0x401}, 0x401, 0},
      {"only unknown", {0x999}, 0x402, 0},
      {"none", {}, 0x402, 0},
      {"first accepted wins", {0x10, 0x201, 0x402}, 0x201, 0x10},
      {"the last key algorithm", {1, 0x402, 0x1040, 0x10}, 0x402, 0x10},
      {"ECC alone", {0x1040}, 0x402, 0x1040},
      {"the top suite", {0x80001061}, 0x80001061, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CipherSuite_Choose(c.offered.data(), static_cast<uint32_t>(c.offered.size())), c.symmetric) << c.name;
    EXPECT_EQ(CipherSuite_PkAlg(c.offered.data(), static_cast<uint32_t>(c.offered.size())), c.pk) << c.name;
  }
}

// ------------------------------------------------------------ DER hellos

TEST(ClientHelloEncode, OptionalFieldsOnlyWhenGiven) {
  // A complete DER name of 13 bytes: a sequence of 0x0B = 11 bytes behind its two header bytes,
  // holding an empty common name.
  const Bytes issuer = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x00};
  // The leading zero byte keeps the number positive in DER, as 0x81 has its top bit set.
  const Bytes serial = {0x00, 0x81, 0x02};
  const Bytes random(20, 0xA5), session(16, 0x5A);
  const uint32_t suites[2] = {0x10, 0x402};
  for (bool withOptional : {false, true}) {
    uint32_t cb = 0;
    // Only the pointer becomes null; the length stays 20 in the calls below. The encoder must
    // therefore go by the pointer when it leaves a field out.
    const uint8_t *r = withOptional ? random.data() : nullptr;
    const uint8_t *s = withOptional ? session.data() : nullptr;
    ASSERT_EQ(ClientHello_Encode(3, issuer.data(), 13, serial.data(), 3, r, 20, s, 16, suites, 2, nullptr, &cb), 0u);
    Bytes der(cb);
    ASSERT_EQ(ClientHello_Encode(3, issuer.data(), 13, serial.data(), 3, r, 20, s, 16, suites, 2, der.data(), &cb), 0u);
    der.resize(cb);
    void *pv = nullptr;
    // The decoder takes the length by address, so it gets a copy.
    uint32_t cbIn = cb;
    ASSERT_EQ(PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLIENTHELLO, der.data(), &cbIn, 0, &pv), 0u);
    auto *h = static_cast<AsnClientHello *>(pv);
    EXPECT_EQ(h->Version, 3u);
    EXPECT_EQ(Bytes(h->Issuer.pb, h->Issuer.pb + h->Issuer.cb), issuer);
    // An omitted field is decoded as a blob of length 0.
    EXPECT_EQ(h->random.cb, withOptional ? 20u : 0u);
    EXPECT_EQ(h->session_id.cb, withOptional ? 16u : 0u);
    ASSERT_EQ(h->cipher_suites.cItems, 2u);
    EXPECT_EQ(static_cast<uint32_t *>(h->cipher_suites.pItems)[0], 0x10u);
    EXPECT_EQ(static_cast<uint32_t *>(h->cipher_suites.pItems)[1], 0x402u);
    // The decoded structure is released as a whole, so h and its blobs may not be used after this.
    Mem_Free(&pv);
    // The caller's serial number is not changed by the encoder.
    EXPECT_EQ(serial, (Bytes{0x00, 0x81, 0x02}));
  }
  // A short buffer: 8 and the length.
  uint8_t small[4];
  uint32_t cb = sizeof small;
  EXPECT_EQ(ClientHello_Encode(1, issuer.data(), 13, serial.data(), 3, nullptr, 0, nullptr, 0, suites, 2, small, &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  // The length reported must be more than the four bytes offered.
  EXPECT_GT(cb, 4u);
}

TEST(ServerHelloDecode, FieldsIntoTheirBuffers) {
  struct Case {
    const char *name;
    uint32_t cbSRandom, cbCRandom, cbSession, cbCert, cSuites;
    uint32_t expected;
  };
  // Each failing row goes one past a single limit (20, 16, 2048 or 10), so the error comes from
  // that field alone. The first and third rows reach several limits exactly and must pass.
  const Case cases[] = {
      {"all fields", 20, 20, 16, 500, 3, 0},
      {"optional fields absent", 20, 0, 0, 0, 0, 0},
      {"ten cipher suites", 20, 0, 0, 0, 10, 0},
      {"eleven cipher suites", 20, 0, 0, 0, 11, TESSEL_ERR_BUFFER_TOO_SMALL},
      {"a server random of 21 bytes", 21, 0, 0, 0, 0, TESSEL_ERR_BUFFER_TOO_SMALL},
      {"a session id of 17 bytes", 20, 0, 17, 0, 0, TESSEL_ERR_BUFFER_TOO_SMALL},
      {"a certificate of 2049 bytes", 20, 0, 0, 2049, 0, TESSEL_ERR_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    const Bytes content = ServerHelloContent(c.cbSRandom, c.cbCRandom, c.cbSession, c.cbCert, c.cSuites);
    // An empty content would mean that the encoder failed, not the decoder under test.
    ASSERT_FALSE(content.empty()) << c.name;
    uint8_t sr[20], cr[20], sid[16];
    Bytes cert(2048);
    uint32_t suites[10];
    // Each length is the capacity on entry and the actual size afterwards, so all are set afresh
    // for every case.
    uint32_t cbSr = 20, cbCr = 20, cbSid = 16, cbCert = 2048, cSuites = 10;
    EXPECT_EQ(ServerHello_Decode(content.data(), static_cast<uint32_t>(content.size()), sr, &cbSr, cr, &cbCr, sid,
                                 &cbSid, cert.data(), &cbCert, suites, &cSuites),
              c.expected)
        << c.name;
    if (c.expected != 0) {
      // Of the overflowing fields, only the suites have their needed count checked.
      if (c.cSuites > 10) {
        EXPECT_EQ(cSuites, c.cSuites) << c.name;
      }
      continue;
    }
    EXPECT_EQ(cbSr, c.cbSRandom) << c.name;
    EXPECT_EQ(cbCr, c.cbCRandom) << c.name;
    EXPECT_EQ(cbSid, c.cbSession) << c.name;
    EXPECT_EQ(cbCert, c.cbCert) << c.name;
    EXPECT_EQ(cSuites, c.cSuites) << c.name;
    for (uint32_t i = 0; i < cSuites; i++) EXPECT_EQ(suites[i], 0x100 + i) << c.name;
    // The last byte shows that the field was copied to its end. Accepted rows have a server random
    // of 20 bytes, so the index cannot fall below zero.
    EXPECT_EQ(sr[cbSr - 1], 0x11) << c.name;
    // An absent certificate has no last byte to look at.
    if (cbCert != 0) {
      EXPECT_EQ(cert[cbCert - 1], 0x44) << c.name;
    }
  }
}

// ------------------------------------------------------- key algorithms

TEST(GetPkAlgId, CertificatesAndBadArguments) {
  PkeyPtr sm2 = GenerateSm2(), rsa = GenerateRsa(1024);
  const Bytes sm2Cert = IssueTestCert(sm2.get(), "a"), rsaCert = IssueTestCert(rsa.get(), "b");
  // Repeated 0x30 bytes look like the start of a DER sequence but do not parse as a certificate.
  const Bytes garbage(400, 0x30);
  struct Case {
    const char *name;
    const Bytes *data;
    uint32_t type;
    uint32_t expected, alg;
  };
  // Data type 3 takes a certificate. The last row passes a good certificate under type 2, so only
  // the type can be the reason for the refusal.
  const Case cases[] = {
      {"SM2 certificate", &sm2Cert, 3, 0, 0x10},
      {"RSA certificate", &rsaCert, 3, 0, 1},
      {"not a certificate", &garbage, 3, 0x69, 0},
      {"another data type", &sm2Cert, 2, TESSEL_ERR_COMMAND_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    // A value no row expects shows that the result is written in each case, as 0 on failure.
    uint32_t alg = 0xDEAD;
    EXPECT_EQ(Crypt_GetPkAlgId(c.data->data(), static_cast<uint32_t>(c.data->size()), c.type, &alg), c.expected)
        << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
  }
  // The certificate and type are valid here, so the missing output pointer alone must cause the
  // error.
  EXPECT_EQ(Crypt_GetPkAlgId(sm2Cert.data(), static_cast<uint32_t>(sm2Cert.size()), 3, nullptr),
            TESSEL_ERR_COMMAND_PARAMETER);
}

TEST(AuthSignAlgId, FromTheKeyAlgorithm) {
  struct Case {
    uint32_t pk, sign;
  };
  // The last row is a key algorithm without a rule of its own: it gets 0x17, the same as 0x10 and
  // 0x1040.
  const Case cases[] = {{1, 6}, {5, 5}, {6, 6}, {0x10, 0x17}, {0x1040, 0x17}, {0x99, 0x17}};
  for (const Case &c : cases) EXPECT_EQ(Auth_SignAlgId(nullptr, c.pk), c.sign) << c.pk;
}

// ----------------------------------------------------------- client list

ClientInfo *Record(uint32_t thread, uint8_t mark) {
  ClientInfo *p = nullptr;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(Mem_Alloc(&p, sizeof *p), 0u);
  p->dwThreadId = thread;
  // The mark lets a test tell two records of the same thread apart.
  p->randomTail[0] = mark;
  return p;
}

TEST(ClientList, ReplacesByThreadAndDropsTheOldestWhenFull) {
  // The list is shared by the whole process, so the counts below hold only if it starts empty. The
  // test also leaves it empty.
  ASSERT_EQ(ClientList_Size(), 0);
  constexpr uint32_t kBase = 0xC0000000u;  // no real thread has these ids
  // A second record of a thread replaces the first.
  EXPECT_EQ(ClientList_InsertItem(Record(kBase, 1)), 0);
  // The return value tells the two cases apart: 0 for a new thread, -1 when a record was replaced.
  EXPECT_EQ(ClientList_InsertItem(Record(kBase, 2)), -1);
  EXPECT_EQ(ClientList_Size(), 1);
  ClientInfo got{};
  ASSERT_TRUE(ClientList_Take(kBase, &got));
  // Mark 2 shows that the newer record survived.
  EXPECT_EQ(got.randomTail[0], 2);
  // Taking a record removes it, so a second attempt finds nothing.
  EXPECT_FALSE(ClientList_Take(kBase, &got));

  // Filling past the bound keeps the newest CLIENT_LIST_MAX records.
  const uint32_t kExtra = 5;
  const uint32_t total = static_cast<uint32_t>(CLIENT_LIST_MAX) + kExtra;
  // Every record has a thread id of its own, so none replaces another and only the bound can
  // remove any. The list takes over the records; they are not freed here.
  for (uint32_t i = 0; i < total; i++) ClientList_InsertItem(Record(kBase + 1 + i, static_cast<uint8_t>(i)));
  EXPECT_EQ(ClientList_Size(), CLIENT_LIST_MAX);
  uint32_t present = 0;
  for (uint32_t i = 0; i < total; i++)
    if (ClientList_Take(kBase + 1 + i, &got)) {
      present++;
      // Records 0 to 4 are the oldest and must be gone. Together with the count below, this proves
      // that exactly the newest ones were kept.
      EXPECT_GE(i, kExtra) << "record " << i << " should have been dropped";
    }
  EXPECT_EQ(present, static_cast<uint32_t>(CLIENT_LIST_MAX));
  EXPECT_EQ(ClientList_Size(), 0);
}

}  // namespace
