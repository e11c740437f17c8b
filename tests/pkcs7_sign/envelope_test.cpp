// Enveloped data through CTessel against the software token: the four forms
// with both key types, size queries, the message fields, the error codes,
// and OpenSSL as the other side (CMS both ways, SM2 key decryption).
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "cryptlib/crypt_msg/crypt_msg.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tests/integration/soft_token.h"

namespace {

// The tests expect this one code both for a message that lacks its content and for an attribute
// digest that does not match.
constexpr uint32_t kErrNoContent = TESSEL_ERR_DATA_FORMAT;  // 10
constexpr uint32_t kSm2 = 0x10;

// These 72 bytes exercise padding in two ways: SM4 fills up a half-used 16-byte block, while
// triple DES, whose 8-byte blocks come out even, adds a whole block. Both give 80 bytes.
const Bytes kData = FromText("the content of an enveloped message, some blocks long, for one recipient");

struct MsgFree {
  void operator()(Pkcs7Msg *m) const { PKCS7_MsgFree(m); }
};
using Msg = std::unique_ptr<Pkcs7Msg, MsgFree>;

// Decoding is asked not to copy, so callers keep der alive and in place while they use the result.
// A failure is recorded but does not stop the test, which is why callers check the pointer for
// null.
Msg Decode(const Bytes &der) {
  Pkcs7Msg *m = nullptr;
  EXPECT_EQ(PKCS7_MsgDecode(der.data(), static_cast<uint32_t>(der.size()), DER_FLAG_NOCOPY, &m), 0u);
  return Msg(m);
}
uint32_t U32(const Pkcs7Msg *m, uint32_t param) {
  uint32_t v = 0, cb = 4;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, 0, 0, &v, &cb), 0u) << "param " << param;
  return v;
}
// Fetches a field by pointer and copies it at once, so the result does not depend on the decoded
// message's lifetime. A null pointer becomes an empty vector, which is how an absent content shows
// up in the tests.
Bytes Part(const Pkcs7Msg *m, uint32_t param) {
  const uint8_t *p = nullptr;
  uint32_t cb = 0;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, 0, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u) << "param " << param;
  return p != nullptr ? Bytes(p, p + cb) : Bytes();
}

// Holds two ways into the same container: t_ for the CTessel calls and h_ for the service-layer
// functions. OpenToken sets up both, and a test that changes container closes t_ before calling it
// again.
class Envelope : public SoftTokenTest {
 protected:
  // The strings are copied because OpenUsbkey is given writable character pointers. A failed
  // ASSERT leaves this helper but not the test that called it.
  void OpenToken(const char *container) {
    std::string pin = kUserPin, c = container, provider = "SoftToken";
    ASSERT_EQ(t_.OpenUsbkey(&pin[0], &c[0], &provider[0]), 0) << container;
    // A handle of its own for the service-layer calls.
    CloseHandle();
    ASSERT_EQ(Crypt_OpenDevice(&h_, container, "SoftToken", PROV_SKF, 0), 0u);
    ASSERT_EQ(Crypt_Login(h_, kUserPin), 0u);
  }
  void CloseHandle() {
    if (h_ != nullptr) {
      EXPECT_EQ(Crypt_CloseDevice(h_), 0u);
    }
    h_ = nullptr;
  }
  // Both sessions are closed before the base class takes down the token they use.
  void TearDown() override {
    t_.CloseUsbkey();
    CloseHandle();
    SoftTokenTest::TearDown();
  }
  // Reads a certificate in two steps, length first. Number 1 is the exchange certificate, used as
  // the recipient, and number 2 the signing certificate, used to check signatures.
  Bytes Cert(unsigned n) {
    unsigned cb = 0;
    EXPECT_EQ(t_.ReadCert(nullptr, cb, n), 0);
    Bytes der(cb);
    EXPECT_EQ(t_.ReadCert(der.data(), cb, n), 0);
    der.resize(cb);
    return der;
  }
  // A size query, then the real call, which must fit the length asked for
  // and store the exact length.
  Bytes Envelop(const Bytes &cert, const Bytes &data, unsigned enc, unsigned sign, unsigned flags) {
    Bytes c = cert, d = data;
    unsigned cbQuery = 0;
    int rc = t_.EnvelopData(c.data(), static_cast<unsigned>(c.size()), d.data(), static_cast<unsigned>(d.size()),
                            nullptr, cbQuery, enc, sign, flags);
    EXPECT_EQ(rc, 0) << "size query";
    if (rc != 0) return {};
    Bytes out(cbQuery);
    unsigned cb = cbQuery;
    rc = t_.EnvelopData(c.data(), static_cast<unsigned>(c.size()), d.data(), static_cast<unsigned>(d.size()),
                        out.data(), cb, enc, sign, flags);
    EXPECT_EQ(rc, 0);
    EXPECT_LE(cb, cbQuery);
    // A failed call yields an empty vector, so callers can detect it with empty(). After success
    // the spare bytes between the queried and the stored length are dropped.
    out.resize(rc == 0 ? cb : 0);
    return out;
  }
  // Returns the code of the first call that fails. If that is the size query, plain is left as it
  // was. An empty signer is passed as a null pointer, which leaves the library to find the
  // certificate in the message or on the token.
  int Open(const Bytes &msg, Bytes *plain, const Bytes &signer = {}) {
    Bytes m = msg, s = signer;
    unsigned cb = 0;
    int rc = t_.UnEnvelopedData(m.data(), static_cast<unsigned>(m.size()), nullptr, cb,
                                s.empty() ? nullptr : s.data(), static_cast<unsigned>(s.size()));
    if (rc != 0) return rc;
    plain->assign(cb, 0);
    rc = t_.UnEnvelopedData(m.data(), static_cast<unsigned>(m.size()), plain->data(), cb,
                            s.empty() ? nullptr : s.data(), static_cast<unsigned>(s.size()));
    plain->resize(rc == 0 ? cb : 0);
    return rc;
  }
  HPROV Handle() { return h_; }

  CTessel t_;
  HPROV h_ = nullptr;
};

TEST_F(Envelope, FourFormsWithBothKeyTypesOpenOnTheToken) {
  struct Case {
    const char *name;
    const char *container;
    unsigned enc, sign, flags;
    uint32_t type;
    bool passSigner;  // the signer's certificate given to the opening
  };
  // The flags are bits: 0x1 carries the content in the message, 0x2 adds the signer's certificate,
  // 0x8 adds attributes and 0x20 asks for the signed form. The rows with a signature algorithm get
  // the signed form without 0x20. So 0x21 means signed with content, and the signer has to come
  // from elsewhere.
  const Case cases[] = {
      {"sm2 enveloped", "SM2", 0, 0, 0x1, ASN_MSG_SM2ENVLPDATA, false},
      {"sm2 enveloped, 3DES", "SM2", ALG_DES3_CBC, 0, 0x1, ASN_MSG_SM2ENVLPDATA, false},
      {"sm2 signed, key's algorithm", "SM2", 0, 0, 0x21, ASN_MSG_SM2SIGEVDATA, true},
      {"sm2 signed 0x17, cert, attrs", "SM2", 0, 0x17, 0x1 | 0x2 | 0x8, ASN_MSG_SM2SIGEVDATA, false},
      {"rsa enveloped", "RSA", 0, 0, 0x1, ASN_MSG_ENVELOPDATA, false},
      {"rsa enveloped, 3DES", "RSA", ALG_DES3_CBC, 0, 0x1, ASN_MSG_ENVELOPDATA, false},
      {"rsa signed, key's algorithm", "RSA", 0, 0, 0x21, ASN_MSG_SIGNENVDATA, true},
      {"rsa signed SHA-256, cert, attrs", "RSA", ALG_DES3_CBC, 0x40, 0x1 | 0x2 | 0x8, ASN_MSG_SIGNENVDATA, false},
  };
  std::string current;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rows for the same container stand together, so the token is opened twice for the eight rows.
    // Mixing them would still work but reopen it more often.
    if (current != c.container) {
      t_.CloseUsbkey();
      OpenToken(c.container);
      current = c.container;
    }
    const Bytes msg = Envelop(Cert(1), kData, c.enc, c.sign, c.flags);
    ASSERT_FALSE(msg.empty());
    Msg m = Decode(msg);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), c.type);
    // Algorithm 0 lets the library choose, and the message must then name SM4-CBC for RSA
    // recipients as well as SM2 ones.
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CONTENT_ENC_ALG), c.enc == 0 ? ALG_SM4_CBC : c.enc);
    Bytes plain;
    // Rows that carry the signer's certificate (0x2) pass none here, so opening them shows that
    // the one in the message is used.
    EXPECT_EQ(Open(msg, &plain, c.passSigner ? Cert(2) : Bytes()), 0);
    EXPECT_EQ(plain, kData);
    // OpenSSL's DER parser reads the whole message.
    testutil::TempDir dir;
    testutil::WriteAll(dir.File("msg.der"), std::string(msg.begin(), msg.end()));
    EXPECT_EQ(std::system(("openssl asn1parse -inform DER -in '" + dir.File("msg.der") + "' >/dev/null 2>&1").c_str()),
              0);
  }
}

TEST_F(Envelope, SignerCertificateUsedIsHandedOut) {
  struct Case {
    const char *name;
    const char *container;
    unsigned flags;
    bool passSigner;
    bool expectCert;
  };
  // Three sources of the signer's certificate are covered. With 0x23 and 0x2B it travels in the
  // message, with passSigner the caller supplies it, and otherwise (0x29, or 0x21 without it) the
  // library must look it up. The unsigned row has no signer and must hand out nothing.
  const Case cases[] = {
      {"sm2 enveloped: none", "SM2", 0x1, false, false},
      {"sm2 signer in the message", "SM2", 0x23, false, true},
      {"sm2 signer given", "SM2", 0x21, true, true},
      {"sm2 signer found by issuer and serial", "SM2", 0x29, false, true},
      {"rsa signer in the message", "RSA", 0x2B, false, true},
      {"rsa signer found by issuer and serial", "RSA", 0x21, false, true},
  };
  std::string current;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (current != c.container) {
      t_.CloseUsbkey();
      OpenToken(c.container);
      current = c.container;
    }
    const Bytes signer = Cert(2);
    const Bytes msg = Envelop(Cert(1), kData, 0, 0, c.flags);
    // The output starts with 4096 bytes of 0xEE and is cut to the stored length before comparing.
    // A wrong length or unwritten bytes would therefore differ from the expected certificate, and
    // "none" must store length 0.
    Bytes plain(kData.size() + 32), out(4096, 0xEE);
    uint32_t cbPlain = static_cast<uint32_t>(plain.size()), cbOut = static_cast<uint32_t>(out.size());
    ASSERT_EQ(Crypt_VerifyEnvelopedDataEx(Handle(), msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0,
                                          c.passSigner ? signer.data() : nullptr,
                                          c.passSigner ? static_cast<uint32_t>(signer.size()) : 0, plain.data(),
                                          &cbPlain, out.data(), &cbOut),
              0u);
    plain.resize(cbPlain);
    EXPECT_EQ(plain, kData);
    out.resize(cbOut);
    EXPECT_EQ(out, c.expectCert ? signer : Bytes());
  }
}

TEST_F(Envelope, HeaderSignatureOfATwoThousandBitKeyDoesNotFitTheRecord) {
  // A container whose signing certificate has a 6-byte serial number.
  testutil::TempDir dir;
  // The steps depend on each other: enrolling needs the PIN file and the CA directory. The wrapper
  // macro stops the test when a helper fails, which a failed ASSERT inside the helper would not do
  // by itself.
  ASSERT_NO_FATAL_FAILURE(WritePinFile(dir.File("user.pin"), kUserPin));
  ASSERT_NO_FATAL_FAILURE(RunTokenTool({"ca-init", "--dir", dir.File("ca"), "--alg", "rsa2048", "--subject", "/CN=Header CA"}));
  ASSERT_NO_FATAL_FAILURE(RunTokenTool({"enroll", "--lib", LibPath(), "--device", kDevice, "--app", kApp, "--container",
                                        "RSA6", "--user-pin-file", dir.File("user.pin"), "--ca-dir", dir.File("ca"),
                                        "--alg", "rsa2048", "--subject", "/CN=Header User", "--serial",
                                        "0A0B0C0D0E0F"}));
  OpenToken("RSA6");
  Bytes input(18, 0x42), record(HEADER_RECORD_BYTES);
  uint32_t cb = HEADER_RECORD_BYTES;
  // The record holds 128 signature bytes; this key makes 256.
  EXPECT_EQ(Crypt_SignWithHeader(Handle(), input.data(), 18, 0, HEADER_FLAG, record.data(), &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Envelope, SizeQueryFitsEveryFollowingCallAndTheCallStoresTheExactLength) {
  // SM2 ciphertexts and signatures vary in length from call to call.
  OpenToken("SM2");
  const Bytes cert = Cert(1);
  // The three forms are plain, signed, and signed with certificate and attributes. Each is made
  // twelve times, since a length that varies by a byte or two could fit by luck in a single run.
  for (unsigned flags : {0x1u, 0x21u, 0x2Bu}) {
    for (int i = 0; i < 12; ++i) {
      const Bytes msg = Envelop(cert, kData, 0, 0, flags);
      ASSERT_FALSE(msg.empty()) << flags;
      uint32_t cbElement = static_cast<uint32_t>(msg.size());
      ASSERT_EQ(DER_CheckStructure(msg.data(), cbElement, 0), 0u);
      Bytes plain;
      // No signer is passed. For 0x21 the certificate must be found by issuer and serial, for 0x2B
      // it is in the message.
      ASSERT_EQ(Open(msg, &plain), 0) << flags;
      EXPECT_EQ(plain, kData);
    }
  }
}

TEST_F(Envelope, ContentOfEveryLengthFormRoundTrips) {
  // Lengths whose DER length fields take one to four bytes, at the edges.
  OpenToken("RSA");
  const Bytes cert = Cert(1);
  // Padding moves the edges: SM4-CBC turns 127 bytes into 128, the first length needing the long
  // form (81 80), and 255 into 256 (82 01 00). 65519 becomes 65520, the last whole block count
  // below 65536, and 65536 becomes 65552, which takes three length bytes. 16777300 lies above 2^24
  // and takes four.
  for (size_t n : {0u, 1u, 100u, 127u, 200u, 255u, 4000u, 65519u, 65536u, 70000u, 16777300u}) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    // Nothing to sign: empty content goes in the plain enveloped form.
    const Bytes msg = Envelop(cert, data, ALG_SM4_CBC, 0, n == 0 ? 0x1 : 0x21);
    ASSERT_FALSE(msg.empty()) << n;
    Bytes plain;
    ASSERT_EQ(Open(msg, &plain), 0) << n;
    // Comparing to a bool keeps the contents out of the failure text. The stream shows the length
    // instead.
    EXPECT_EQ(plain == data, true) << n;
  }
  // Contents of several pieces, under every software cipher.
  Bytes data((3u << 20) + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  for (unsigned alg : {ALG_SM4_CBC, ALG_SM4_ECB, ALG_DES3_CBC, ALG_RC4, ALG_IDEA_CBC}) {
    const Bytes msg = Envelop(cert, data, alg, 0, 0x1);
    ASSERT_FALSE(msg.empty()) << alg;
    Bytes plain;
    ASSERT_EQ(Open(msg, &plain), 0) << alg;
    EXPECT_EQ(plain == data, true) << alg;
  }
}

TEST_F(Envelope, Sm2MessageCarriesTheFieldsOfItsForm) {
  OpenToken("SM2");
  const Bytes msg = Envelop(Cert(1), kData, 0, 0, 0x1);
  Msg m = Decode(msg);
  ASSERT_NE(m, nullptr);
  // The parameters are a whole DER element: tag 04, length 10 hex, then the 16-byte vector, 18
  // bytes in all.
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS), FromHex("041000000000000000000000000000000000"));
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIP_KEY_ALG), 0x1Au);  // 1.2.156.10197.1.301.3
  // The search runs over hex text and includes tag 06 and length 08. In the OID, 2A stands for
  // 1.2, 81 1C for 156 (1 * 128 + 28) and CF 55 for 10197 (79 * 128 + 85).
  EXPECT_NE(ToHex(msg).find(ToHex(FromHex("06082A811CCF55016802"))), std::string::npos);  // SM4-CBC 1.2.156.10197.1.104.2
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT).size() % 16, 0u);
  // The signed form names the recipient's algorithm as it is.
  const Bytes sev = Envelop(Cert(1), kData, 0, 0, 0x21);
  Msg s = Decode(sev);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(U32(s.get(), PKCS7_PARAM_RECIP_KEY_ALG), kSm2);
  EXPECT_EQ(U32(s.get(), PKCS7_PARAM_SIGNER_SIGN_ALG), 0x17u);
  // This 0x21 is a hash algorithm number and has nothing to do with the flags value 0x21 passed to
  // Envelop above.
  EXPECT_EQ(U32(s.get(), PKCS7_PARAM_SIGNER_HASH_ALG), 0x21u);
}

TEST_F(Envelope, RecipientAsBase64Text) {
  OpenToken("RSA");
  const Bytes der = Cert(1);
  // Base64 writes four characters for each three bytes or part of three, and EVP_EncodeBlock adds
  // a terminating zero. A 100-byte input needs 34 * 4 + 1 = 137 bytes. The returned count leaves
  // out the zero, so the resize drops it.
  Bytes b64(((der.size() + 2) / 3) * 4 + 1);
  int n = EVP_EncodeBlock(b64.data(), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  const Bytes msg = Envelop(b64, kData, 0, 0, 0x1);
  Bytes plain;
  EXPECT_EQ(Open(msg, &plain), 0);
  EXPECT_EQ(plain, kData);
}

TEST_F(Envelope, RecipientNamedByKeyKindIsLookedUp) {
  OpenToken("SM2");
  // Key kind 1 in the top byte: the token's exchange certificate.
  const Bytes userId = {0x01};
  // The flags combine two things: the top byte 01 says that the recipient argument is an
  // identifier and not a certificate, and the low bit still asks for the content to be carried.
  const Bytes msg = Envelop(userId, kData, 0, 0, 0x01000001);
  Bytes plain;
  EXPECT_EQ(Open(msg, &plain), 0);
  EXPECT_EQ(plain, kData);
  Msg m = Decode(msg);
  ASSERT_NE(m, nullptr);
  const Bytes exchange = Cert(1);
  const Bytes issuer = Part(m.get(), PKCS7_PARAM_RECIP_ISSUER);
  // The recipient's issuer, taken from the message, must occur in the exchange certificate, which
  // ties the lookup to the certificate expected.
  EXPECT_NE(ToHex(exchange).find(ToHex(issuer)), std::string::npos);
}

TEST_F(Envelope, MessageWithoutContentNeedsItGivenAtOpening) {
  OpenToken("SM2");
  // With bit 0x1 clear the message is made without its encrypted content. Opening it alone must
  // then fail with the code below.
  const Bytes msg = Envelop(Cert(1), kData, 0, 0, 0);
  Msg m = Decode(msg);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(Part(m.get(), PKCS7_PARAM_CONTENT).empty());
  Bytes plain;
  EXPECT_EQ(static_cast<uint32_t>(Open(msg, &plain)), kErrNoContent);
}

TEST_F(Envelope, ContentAlgorithmZeroCarriesThePlaintext) {
  OpenToken("SM2");
  const Bytes cert = Cert(1);
  // Four arbitrary bytes stand where the encrypted key belongs. With content algorithm 0 there is
  // nothing to decrypt, so opening must succeed in spite of them.
  const uint8_t wrapped[4] = {1, 2, 3, 4};
  uint32_t cb = 0;
  ASSERT_EQ(PKCS7_EncodeEnvelopedDataEx(1, cert.data(), static_cast<uint32_t>(cert.size()), kSm2, wrapped, 4, 0,
                                        nullptr, 0, kData.data(), static_cast<uint32_t>(kData.size()), nullptr, &cb),
            0u);
  Bytes msg(cb);
  ASSERT_EQ(PKCS7_EncodeEnvelopedDataEx(1, cert.data(), static_cast<uint32_t>(cert.size()), kSm2, wrapped, 4, 0,
                                        nullptr, 0, kData.data(), static_cast<uint32_t>(kData.size()), msg.data(),
                                        &cb),
            0u);
  Bytes plain;
  EXPECT_EQ(Open(msg, &plain), 0);
  EXPECT_EQ(plain, kData);
}

// A signed-and-enveloped message built from its parts, with attributes
// whose digest is that of other data.
TEST_F(Envelope, AttributeDigestOfOtherDataIsRefused) {
  OpenToken("SM2");
  HPROV h = Handle();
  const Bytes recip = Cert(1), signer = Cert(2);
  KEY *key = nullptr;
  // One session key encrypts both the content and the signature, so it lives until both are done.
  // Opening later uses the copy wrapped for the recipient, not this handle.
  ASSERT_EQ(Crypt_GenSecKey(h, ALG_SM4_CBC, 0, &key), 0u);
  uint8_t wrapped[512];
  uint32_t cbWrapped = sizeof wrapped, alg = 0;
  ASSERT_EQ(DoExportSecKey(h, key, 0x20, wrapped, &cbWrapped, recip.data(), static_cast<uint32_t>(recip.size()), &alg),
            0u);
  // Sixteen spare bytes cover the worst padding, a whole extra block. The 72-byte content gets
  // room for 88 and uses 80.
  auto encrypt = [&](const Bytes &in) {
    uint32_t cb = static_cast<uint32_t>(in.size() + 16);
    Bytes out(cb);
    EXPECT_EQ(Crypt_EncryptEx(h, key, in.data(), static_cast<uint32_t>(in.size()), ALG_SM4_CBC, out.data(), &cb), 0u);
    out.resize(cb);
    return out;
  };
  const Bytes content = encrypt(kData);
  const Bytes other = FromText("other data");
  uint8_t digest[32];
  uint32_t cbDigest = sizeof digest;
  // The digest placed in the attributes is that of "other data", while the message carries kData.
  // The rest of the message is built correctly, so a refusal points to the comparison of digest
  // and content.
  ASSERT_EQ(Crypt_Hash(h, other.data(), static_cast<uint32_t>(other.size()), 0x21, digest, &cbDigest), 0u);
  uint8_t attrs[500];
  uint32_t cbAttrs = sizeof attrs;
  ASSERT_EQ(PKCS7_EncodeAuthAttrs(digest, cbDigest, nullptr, AUTH_ATTR_CONTENT_SM2, attrs, &cbAttrs), 0u);
  uint8_t sig[80];
  uint32_t cbSig = sizeof sig;
  // The signature is made over the encoded attributes, so it verifies although the digest inside
  // them belongs to other data.
  ASSERT_EQ(Crypt_Sign(h, attrs, cbAttrs, 0x17, 2, sig, &cbSig), 0u);
  const Bytes encSig = encrypt(Bytes(sig, sig + cbSig));
  const uint8_t zero[16] = {};
  // The structure refers to signer, attrs and encSig by pointer, so these must stay unchanged
  // through the size query and the real encoding.
  Pkcs7EnvSigner s{0x21, kSm2, signer.data(), static_cast<uint32_t>(signer.size()), attrs, cbAttrs, nullptr, 0,
                   encSig.data(), static_cast<uint32_t>(encSig.size())};
  uint32_t cb = 0;
  ASSERT_EQ(PKCS7_EncodeSignEnvDataEx(1, recip.data(), static_cast<uint32_t>(recip.size()), kSm2, wrapped, cbWrapped,
                                      ALG_SM4_CBC, zero, 16, content.data(), static_cast<uint32_t>(content.size()), &s,
                                      nullptr, &cb),
            0u);
  Bytes msg(cb);
  ASSERT_EQ(PKCS7_EncodeSignEnvDataEx(1, recip.data(), static_cast<uint32_t>(recip.size()), kSm2, wrapped, cbWrapped,
                                      ALG_SM4_CBC, zero, 16, content.data(), static_cast<uint32_t>(content.size()), &s,
                                      msg.data(), &cb),
            0u);
  EXPECT_EQ(Crypt_DestroyKey(h, key), 0u);
  Bytes plain;
  EXPECT_EQ(static_cast<uint32_t>(Open(msg, &plain, signer)), kErrNoContent);
}

TEST_F(Envelope, BadInputGivesTheCodesOfTheTable) {
  OpenToken("SM2");
  const Bytes good = Envelop(Cert(1), kData, 0, 0, 0x21);
  ASSERT_FALSE(good.empty());
  // A signed-data message: right outer form, wrong content type.
  AsnSignedData sd{};
  sd.Version = 1;
  // A minimal signed-data message: a version and the plain data content type are set and the rest
  // stays zero. The cast is needed because the field is a non-const char pointer.
  sd.encapContentInfo.eContentType = const_cast<char *>("1.2.840.113549.1.7.1");
  uint32_t cb = 0;
  ASSERT_EQ(PKCS7_EncodeContents(ASN_ENCODING_TYPE, ASN_MSG_SIGNEDDATA, &sd, nullptr, &cb), 0u);
  Bytes signedData(cb);
  ASSERT_EQ(PKCS7_EncodeContents(ASN_ENCODING_TYPE, ASN_MSG_SIGNEDDATA, &sd, signedData.data(), &cb), 0u);
  // The outer length still announces the whole message, so half of it cannot be parsed to the end.
  Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));

  struct Case {
    const char *name;
    const uint8_t *pb;
    uint32_t cb;
    uint32_t expected;
  };
  // Each of the first two rows has one bad argument: the null pointer comes with a length of 10,
  // and the zero length with a good pointer. This makes clear which check gives the code.
  const Case cases[] = {
      {"null message", nullptr, 10, TESSEL_ERR_INPUT_DATA},
      {"zero length", good.data(), 0, TESSEL_ERR_INPUT_LENGTH},
      {"signed data", signedData.data(), static_cast<uint32_t>(signedData.size()), TESSEL_ERR_ENCODING_FORMAT},
      {"cut in half", cut.data(), static_cast<uint32_t>(cut.size()), TESSEL_ERR_ENCODING_FORMAT},
  };
  for (const Case &c : cases) {
    uint8_t out[256];
    uint32_t cbOut = sizeof out;
    EXPECT_EQ(Crypt_VerifyEnvelopedData(Handle(), c.pb, c.cb, nullptr, 0, nullptr, 0, out, &cbOut), c.expected)
        << c.name;
  }
  // Output too small: the length needed is stored.
  uint8_t small[8];
  uint32_t cbSmall = sizeof small;
  EXPECT_EQ(Crypt_VerifyEnvelopedData(Handle(), good.data(), static_cast<uint32_t>(good.size()), nullptr, 0, nullptr, 0,
                                      small, &cbSmall),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  // The stored length is the exact plaintext length, 72, and not the padded 80 of the ciphertext.
  EXPECT_EQ(cbSmall, kData.size());

  // Enveloping: each failure leaves the length 0.
  const Bytes cert = Cert(1);
  struct EnvCase {
    const char *name;
    const uint8_t *pbCert;
    uint32_t cbCert;
    unsigned enc;
    uint32_t expected;
  };
  // This is well-formed DER, a SEQUENCE holding the INTEGER 5, so it is refused for not being a
  // certificate and not for broken encoding.
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  const EnvCase envCases[] = {
      {"no recipient", nullptr, 0, 0, TESSEL_ERR_PARAMETER},
      {"content algorithm without OID", cert.data(), static_cast<uint32_t>(cert.size()), ALG_DES3_ECB,
       TESSEL_ERR_ALG_OID},
      {"recipient not a certificate", junk, sizeof junk, 0, 0},
  };
  for (const EnvCase &c : envCases) {
    Bytes out(2000);
    uint32_t cbOut = static_cast<uint32_t>(out.size());
    uint32_t rc = Crypt_EnvelopData(Handle(), kData.data(), static_cast<uint32_t>(kData.size()), c.enc, c.pbCert,
                                    c.cbCert, 0, nullptr, 0x1, out.data(), &cbOut);
    // An expected value of 0 marks a row where the exact code does not matter, as long as the call
    // fails.
    if (c.expected != 0)
      EXPECT_EQ(rc, c.expected) << c.name;
    else
      EXPECT_NE(rc, 0u) << c.name;
    EXPECT_EQ(cbOut, 0u) << c.name;
  }
  // A buffer one byte short gets 8 and the exact length (an RSA recipient:
  // every call has the same length).
  PkeyPtr rsa = GenerateRsa(2048);
  const Bytes rsaCert = MakeCert(rsa.get(), "RSA recipient");
  const Bytes sized = Envelop(rsaCert, kData, ALG_DES3_CBC, 0, 0x1);
  Bytes out(sized.size() - 1);
  uint32_t cbOut = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Crypt_EnvelopData(Handle(), kData.data(), static_cast<uint32_t>(kData.size()), ALG_DES3_CBC,
                              rsaCert.data(), static_cast<uint32_t>(rsaCert.size()), 0, nullptr, 0x1, out.data(),
                              &cbOut),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  // Unlike the failures above, which store 0, a short buffer reports the length needed, so the
  // caller can allocate and call again.
  EXPECT_EQ(cbOut, sized.size());
}

TEST_F(Envelope, TamperedSignatureIsRefused) {
  OpenToken("RSA");
  // Flag 0x2 puts the signer's certificate in the message, so the opening below needs no
  // certificate and gets as far as the signature.
  Bytes msg = Envelop(Cert(1), kData, ALG_DES3_CBC, 0, 0x23);
  Msg m = Decode(msg);
  ASSERT_NE(m, nullptr);
  const Bytes encSig = Part(m.get(), PKCS7_PARAM_SIGNER_SIGNATURE);
  const std::string hex = ToHex(msg), sigHex = ToHex(encSig);
  // The position counts hex digits, two to a byte, so a match at 600 means byte 300 of the
  // message. The field is matched by its own encrypted bytes.
  size_t at = hex.find(sigHex);
  ASSERT_NE(at, std::string::npos);
  // Flip a byte in the first block of the encrypted signature: the
  // decrypted signature differs, the padding stays intact.
  msg[at / 2] ^= 0x01;
  // The decoded message is released before the changed bytes are parsed again.
  m.reset();
  Bytes plain;
  EXPECT_NE(Open(msg, &plain), 0);
}

// ------------------------------------------------------------- OpenSSL

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given, so a local copy is passed. Bytes that are not a
// certificate give a null result.
X509Ptr ToX509(const Bytes &der) {
  const unsigned char *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST_F(Envelope, OpenSslOpensOurRsaTripleDesMessage) {
  // The recipient is an RSA key outside the token. Plain enveloping uses just its certificate, so
  // the kind of key in the opened container does not matter.
  OpenToken("SM2");
  PkeyPtr key = GenerateRsa(2048);
  const Bytes cert = MakeCert(key.get(), "OpenSSL recipient");
  const Bytes msg = Envelop(cert, kData, ALG_DES3_CBC, 0, 0x1);
  ASSERT_FALSE(msg.empty());
  BioPtr in(BIO_new_mem_buf(msg.data(), static_cast<int>(msg.size())));
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  ASSERT_NE(cms, nullptr);
  X509Ptr x = ToX509(cert);
  BioPtr out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(CMS_decrypt(cms.get(), key.get(), x.get(), nullptr, out.get(), CMS_BINARY), 1);
  char *p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  // BIO_get_mem_data returns a pointer into the BIO's own memory, so the bytes are compared while
  // out still exists.
  EXPECT_EQ(Bytes(p, p + n), kData);
}

TEST_F(Envelope, OpenSslTripleDesMessageToTheTokenOpens) {
  OpenToken("RSA");
  X509Ptr x = ToX509(Cert(1));
  ASSERT_NE(x, nullptr);
  // The stack borrows the certificate. sk_X509_free releases the stack alone and x keeps
  // ownership; freeing the elements too would release it twice.
  STACK_OF(X509) *certs = sk_X509_new_null();
  sk_X509_push(certs, x.get());
  BioPtr in(BIO_new_mem_buf(kData.data(), static_cast<int>(kData.size())));
  // CMS_encrypt picks a random vector, so the token side has to read it from the message.
  // CMS_BINARY stops OpenSSL from converting line ends in the content.
  CmsPtr cms(CMS_encrypt(certs, in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
  sk_X509_free(certs);
  ASSERT_NE(cms, nullptr);
  // Starting from null makes i2d allocate the buffer, which is copied into msg and then returned
  // with OPENSSL_free.
  unsigned char *der = nullptr;
  int n = i2d_CMS_ContentInfo(cms.get(), &der);
  ASSERT_GT(n, 0);
  Bytes msg(der, der + n);
  OPENSSL_free(der);
  Bytes plain;
  EXPECT_EQ(Open(msg, &plain), 0);
  EXPECT_EQ(plain, kData);
}

TEST_F(Envelope, OpenSslDecryptsOurSm2KeyEncryption) {
  OpenToken("RSA");
  PkeyPtr key = GenerateSm2();
  const Bytes cert = MakeCert(key.get(), "SM2 recipient");
  const Bytes msg = Envelop(cert, kData, 0, 0, 0x1);
  Msg m = Decode(msg);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_SM2ENVLPDATA);
  Bytes sessionKey;
  // OpenSSL holds the private key and unwraps the session key from the recipient field. Sixteen
  // bytes is the SM4 key size.
  ASSERT_TRUE(OsslDecrypt(key.get(), Part(m.get(), PKCS7_PARAM_RECIP_KEY), &sessionKey));
  ASSERT_EQ(sessionKey.size(), 16u);
  // The content decrypts with that key (SM4-CBC from the message's vector).
  const Bytes params = Part(m.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS);
  ASSERT_EQ(params.size(), 18u);
  const Bytes content = Part(m.get(), PKCS7_PARAM_CONTENT);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes plain(content.size() + 16);
  int n1 = 0, n2 = 0;
  // Adding 2 skips the tag and length (04 10) and leaves the 16-byte vector.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, sessionKey.data(), params.data() + 2), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n1, content.data(), static_cast<int>(content.size())), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  // With padding on, the update step holds back the last block: of 80 ciphertext bytes it gives
  // 64, and the final step removes the padding and gives 8, together the 72 of kData.
  plain.resize(static_cast<size_t>(n1 + n2));
  EXPECT_EQ(plain, kData);
}

}  // namespace
