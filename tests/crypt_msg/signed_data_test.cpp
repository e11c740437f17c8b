// Signed data made and checked through CTessel against the software token:
// both message forms, attached and detached, with and without
// authenticated attributes, with none, one or two certificates; the fields
// the messages carry; size queries; and the checks of verification, each
// with its code.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

#include "cryptlib/crypt_msg/crypt_msg.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/crypt_msg/msg_test_util.h"
#include "tests/integration/soft_token.h"

namespace {

using SignedDataTest = SoftTokenTest;

// Signs one fixed text with the token's SM2 and RSA containers and checks both what the messages
// carry and how verification answers. A typical test opens a CTessel, signs through the SignData
// helper, reads the fields with ReadMsg and hands the message back to VerifySign. Negative tests
// start from a valid message and change one thing, so that the expected code belongs to that
// change. Tests that need a signing time or the signer's certificate handed out go through an
// HPROV instead, which they close themselves. The last parts write or check fuzz seeds and build
// messages from certificates made on the spot.
const Bytes kData = FromText("signed data of the message tests, made on the software token");

// The bits combine by OR: attached with attributes and certificate is 0x1 | 0x8 | 0x2 = 0xB. The
// bit kTwoCerts puts in two certificates even when kWithCert is not set.
constexpr unsigned kAttached = 0x1, kWithCert = 0x2, kNoSigner = 0x4, kAttrs = 0x8, kDigest = 0x10,
                   kTwoCerts = 0x40;

// Written as dotted text because attribute types are decoded to that form, so they compare
// directly with MsgView::attrTypes.
const char kOidContentType[] = "1.2.840.113549.1.9.3";
const char kOidSigningTime[] = "1.2.840.113549.1.9.5";
const char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
const char kOidSequence[] = "1.2.840.113549.1.9.25.4";

// On input cb is the room in h, on output the digest's length; the digests used here take 20 or 32
// of the 64 bytes. A failure gives an empty result.
Bytes Digest(CTessel &obj, const Bytes &data, unsigned hashAlg) {
  Bytes d = data, h(64);
  unsigned cb = 64;
  if (obj.DigestData(d.data(), static_cast<unsigned>(d.size()), h.data(), cb, hashAlg) != 0) return {};
  h.resize(cb);
  return h;
}

// What algorithm 0 stands for on each container. The tests that loop over kForms take their
// expected type and algorithms from here, and hashAlg is also the identifier given to Digest.
struct Form {
  const char *container;
  uint32_t msgType;   // 2 or 16
  uint32_t hashAlg;   // of algorithm 0
  uint32_t signAlg;   // as the signer names it
};
const Form kForms[] = {
    {"SM2", ASN_MSG_SM2SIGNEDDATA, 0x21, 0x17},
    {"RSA", ASN_MSG_SIGNEDDATA, 0x220, 0x1},
};

// Signs once for each pair of form and shape, compares the decoded fields with the table, then
// verifies the same message against the data, a given certificate, a digest and changed data.
TEST_F(SignedDataTest, EveryFormAndFlagCombinationVerifiesAndCarriesWhatItShould) {
  struct Shape {
    const char *name;
    unsigned flags;
    bool content;
    bool attrs;
    uint32_t certs;
  };
  // The expected columns follow from the flags: content from 0x1, attributes from 0x8, and
  // certificates are two with 0x40, otherwise one with 0x2, otherwise none.
  const Shape shapes[] = {
      {"detached", 0, false, false, 0},
      {"attached", kAttached, true, false, 0},
      {"detached with attributes", kAttrs, false, true, 0},
      {"attached with attributes and certificate", kAttached | kAttrs | kWithCert, true, true, 1},
      {"attached with certificate", kAttached | kWithCert, true, false, 1},
      {"two certificates without flag 0x2", kTwoCerts, false, false, 2},
      {"two certificates, attributes, attached", kTwoCerts | kWithCert | kAttrs | kAttached, true, true, 2},
  };
  for (const Form &f : kForms) {
    CTessel obj;
    ASSERT_EQ(OpenToken(obj, f.container), 0);
    // Certificate 2 belongs to the key that signs by default and comes first in a message;
    // certificate 0 is the one added by kTwoCerts.
    const Bytes cert2 = ReadTokenCert(obj, 2), cert0 = ReadTokenCert(obj, 0);
    for (const Shape &s : shapes) {
      SCOPED_TRACE(std::string(f.container) + ": " + s.name);
      int rc = -1;
      unsigned cbQuery = 0;
      Bytes p7 = SignData(obj, kData, s.flags, 0, &rc, &cbQuery);
      ASSERT_EQ(rc, 0);
      // The query gives an upper bound, not the exact length, because the signature does not exist
      // yet and an SM2 signature varies in length.
      EXPECT_LE(p7.size(), cbQuery);
      MsgView v;
      ASSERT_TRUE(ReadMsg(p7, &v));
      EXPECT_EQ(v.type, f.msgType);
      EXPECT_EQ(v.hasContent, s.content);
      if (s.content) {
        EXPECT_EQ(v.content, kData);
      }
      EXPECT_EQ(v.signers, 1u);
      EXPECT_EQ(v.hashAlg, f.hashAlg);
      EXPECT_EQ(v.signAlg, f.signAlg);
      EXPECT_EQ(!v.authAttrs.empty(), s.attrs);
      // Must stop the test on a mismatch, as the next checks index certList by this count.
      ASSERT_EQ(v.certs, s.certs);
      if (s.certs >= 1) {
        EXPECT_EQ(v.certList[0], cert2);
      }
      if (s.certs == 2) {
        EXPECT_EQ(v.certList[1], cert0);
      }

      EXPECT_EQ(VerifySign(obj, p7, kData), 0);
      EXPECT_EQ(VerifySign(obj, p7, kData, cert2), 0);
      // With attributes a digest can be compared with the message digest attribute, and an RSA
      // signature is made over the digest itself. SM2 hashes a value derived from the signer's
      // identity and public key in front of the data, so without attributes the content's digest
      // is not enough and the call is refused.
      EXPECT_EQ(VerifySign(obj, p7, Digest(obj, kData, f.hashAlg), {}, kDigest),
                f.signAlg == 0x17 && !s.attrs ? static_cast<int>(TESSEL_ERR_COMMAND_PARAMETER) : 0);
      Bytes other = kData;
      // One flipped bit turns the 'n' of "signed" into 'o' and keeps the length, so the refusal
      // comes from the bytes and not from the size.
      other[3] ^= 1;
      EXPECT_NE(VerifySign(obj, p7, other), 0);
      if (s.content) {
        EXPECT_EQ(VerifySign(obj, p7, {}), 0) << "the carried content alone";
      }
    }
  }
}

// The order is checked on the decoded list, the values by searching the encoded attributes for
// whole DER elements, tag and length included.
TEST_F(SignedDataTest, AttributesAreContentTypeDigestAndSequenceNumberInThisOrder) {
  for (const Form &f : kForms) {
    SCOPED_TRACE(f.container);
    CTessel obj;
    ASSERT_EQ(OpenToken(obj, f.container), 0);
    int rc = -1;
    Bytes p7 = SignData(obj, kData, kAttrs, 0, &rc);
    ASSERT_EQ(rc, 0);
    MsgView v;
    ASSERT_TRUE(ReadMsg(p7, &v));
    EXPECT_EQ(v.attrTypes, (std::vector<std::string>{kOidContentType, kOidMessageDigest, kOidSequence}));
    // The content type names the data type of the message's form, the
    // sequence number is the INTEGER of the 16 characters.
    const std::string attrs(v.authAttrs.begin(), v.authAttrs.end());
    // Each pattern is a complete OBJECT IDENTIFIER: tag 06, then length 0a for the ten bytes of
    // the SM2 form or 09 for the nine bytes of the other.
    const Bytes dataOid = f.msgType == ASN_MSG_SM2SIGNEDDATA ? FromHex("060a2a811ccf550601040201")
                                                             : FromHex("06092a864886f70d010701");
    EXPECT_NE(attrs.find(std::string(dataOid.begin(), dataOid.end())), std::string::npos);
    // The characters stand in a separate literal because a hex escape takes every hex digit that
    // follows; joined, \x10 would swallow the leading digits of the number.
    EXPECT_NE(attrs.find(std::string("\x02\x10") + "20190901080000BJ"), std::string::npos);
    const Bytes md = Digest(obj, kData, f.hashAlg);
    // An OCTET STRING header in front of the digest: 04 20 for 32 bytes, 04 14 for 20. One length
    // byte is enough below 128.
    Bytes mdElement = {0x04, static_cast<uint8_t>(md.size())};
    mdElement.insert(mdElement.end(), md.begin(), md.end());
    EXPECT_NE(attrs.find(std::string(mdElement.begin(), mdElement.end())), std::string::npos);
  }
}

// Goes through Crypt_SignData, whose call takes the time as a parameter. The time comes between
// content type and message digest, and the other three attributes keep their order.
TEST_F(SignedDataTest, SigningTimeIsTheSecondAttributeWhenGiven) {
  HPROV h = OpenProv("SM2");
  ASSERT_NE(h, nullptr);
  CertTime t{2024, 5, 6, 7, 8, 9, 0};
  uint32_t cb = 0;
  ASSERT_EQ(Crypt_SignData(h, kData.data(), static_cast<uint32_t>(kData.size()), 0, &t, kAttrs, nullptr, &cb), 0u);
  Bytes p7(cb);
  ASSERT_EQ(Crypt_SignData(h, kData.data(), static_cast<uint32_t>(kData.size()), 0, &t, kAttrs, p7.data(), &cb), 0u);
  p7.resize(cb);
  MsgView v;
  ASSERT_TRUE(ReadMsg(p7, &v));
  EXPECT_EQ(v.attrTypes,
            (std::vector<std::string>{kOidContentType, kOidSigningTime, kOidMessageDigest, kOidSequence}));
  const std::string attrs(v.authAttrs.begin(), v.authAttrs.end());
  // UTCTime is tag 17 with 13 (0d) characters: two digits each for year, month, day, hour, minute
  // and second, then Z. 2024-05-06 07:08:09 gives 240506070809Z. The literal is split to end the
  // hex escape.
  EXPECT_NE(attrs.find("\x17\x0d" "240506070809Z"), std::string::npos);
  // The value in cb is now the length the second signing call stored, not the bound of the query.
  EXPECT_EQ(Crypt_VerifySignedData(h, p7.data(), cb, 0, kData.data(), static_cast<uint32_t>(kData.size()), nullptr,
                                   0),
            0u);
  Crypt_CloseDevice(h);
}

// Each row opens its own CTessel on its container, so no case depends on the state another left
// behind.
TEST_F(SignedDataTest, AlgorithmsAndKeyKinds) {
  struct Case {
    const char *name;
    const char *container;
    unsigned alg;
    unsigned flags;
    Bytes input;  // empty: kData
    int rc;
    uint32_t hashAlg, signAlg;
    bool attrs;
  };
  CTessel sm2;
  ASSERT_EQ(OpenToken(sm2, "SM2"), 0);
  // Serves as the ready-made digest of the SM2 row; its RSA counterpart is made in the table
  // through the same object, as hashing does not depend on the container's key here.
  const Bytes sm3 = Digest(sm2, kData, 0x21);
  // The algorithm's high half selects the key: 0x20017 is 2 << 16 | 0x17 and gives the same result
  // as 0x17 alone. A digest of 20 bytes is refused with 0x17 because an SM3 digest has 32. Rows
  // that expect an error leave the remaining columns at 0 and false, since they are not compared.
  const Case cases[] = {
      {"SM2 with SM3", "SM2", 0x17, kAttached, {}, 0, 0x21, 0x17, false},
      {"SM2 with key kind 2 in the high bits", "SM2", 0x20017, kAttached, {}, 0, 0x21, 0x17, false},
      {"SM2 digest: attributes without flag 0x8, no content", "SM2", 0x17, kDigest | kAttached, sm3, 0, 0x21, 0x17,
       true},
      {"SM2 digest of 20 bytes", "SM2", 0x17, kDigest, Bytes(20, 1), static_cast<int>(TESSEL_ERR_INPUT_LENGTH), 0,
       0, false},
      {"SHA-256 with RSA", "RSA", 0x40, kAttrs, {}, 0, 0x250, 0x1, true},
      {"SHA-1 with RSA on a digest", "RSA", 0x6, kDigest, Digest(sm2, kData, 0x220), 0, 0x220, 0x1, false},
      {"an RSA algorithm on the SM2 key", "SM2", 0x40, 0, {}, static_cast<int>(TESSEL_ERR_ALG_ID), 0, 0, false},
      {"an unknown algorithm", "SM2", 0x7777, 0, {}, static_cast<int>(TESSEL_ERR_ALG_ID), 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CTessel obj;
    ASSERT_EQ(OpenToken(obj, c.container), 0);
    int rc = -1;
    // An empty input column means kData, so a row of this table cannot stand for signing nothing.
    const Bytes &in = c.input.empty() ? kData : c.input;
    Bytes p7 = SignData(obj, in, c.flags, c.alg, &rc);
    ASSERT_EQ(rc, c.rc);
    if (rc != 0) continue;
    MsgView v;
    ASSERT_TRUE(ReadMsg(p7, &v));
    EXPECT_EQ(v.hashAlg, c.hashAlg);
    EXPECT_EQ(v.signAlg, c.signAlg);
    EXPECT_EQ(!v.authAttrs.empty(), c.attrs);
    // When only a digest is handed in there is no content to carry, so kDigest wins over
    // kAttached.
    EXPECT_EQ(v.hasContent, (c.flags & kAttached) != 0 && (c.flags & kDigest) == 0);
    // The message digest attribute holds the digest that was handed in, so the verifier may be
    // given either that digest or the data it was made from.
    if (c.attrs && (c.flags & kDigest)) {
      EXPECT_EQ(VerifySign(obj, p7, in, {}, kDigest), 0) << "checked against the digest";
      EXPECT_EQ(VerifySign(obj, p7, kData), 0) << "checked against the data";
    } else if (c.flags & kDigest) {
      // Without attributes the signature is over the digest's own hash
      // input: the data that were hashed verify it.
      EXPECT_EQ(VerifySign(obj, p7, kData), 0);
    } else {
      EXPECT_EQ(VerifySign(obj, p7, in), 0);
    }
  }
}

// 0x10017 is key kind 1 in the high half with algorithm 0x17 below. Both outcomes are accepted
// because it is the token that decides whether this key may sign.
TEST_F(SignedDataTest, KeyKindOneSignsWithTheExchangeKeyAndCarriesItsCertificate) {
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "SM2"), 0);
  int rc = -1;
  Bytes p7 = SignData(obj, kData, kWithCert, 0x10017, &rc);
  if (rc == 0) {
    MsgView v;
    ASSERT_TRUE(ReadMsg(p7, &v));
    ASSERT_EQ(v.certs, 1u);
    // The certificate has to follow the key: index 1 here, where default signing carries index 2.
    EXPECT_EQ(v.certList[0], ReadTokenCert(obj, 1));
    EXPECT_EQ(VerifySign(obj, p7, kData), 0);
  } else {
    // A token that signs only with its signing key refuses on the device.
    EXPECT_NE(rc, static_cast<int>(TESSEL_ERR_NOT_IMPLEMENTED));
  }
}

// Runs on both containers to show that the key's kind does not matter once there is no signer:
// even the SM2 container gives the SignedData type.
TEST_F(SignedDataTest, NoSignerCarriesOnlyContentAndCertificates) {
  for (const Form &f : kForms) {
    SCOPED_TRACE(f.container);
    CTessel obj;
    ASSERT_EQ(OpenToken(obj, f.container), 0);
    int rc = -1;
    Bytes p7 = SignData(obj, kData, kNoSigner | kAttached | kWithCert, 0, &rc);
    ASSERT_EQ(rc, 0);
    MsgView v;
    ASSERT_TRUE(ReadMsg(p7, &v));
    EXPECT_EQ(v.type, static_cast<uint32_t>(ASN_MSG_SIGNEDDATA)) << "the signer-less form is always SignedData";
    EXPECT_EQ(v.signers, 0u);
    EXPECT_EQ(v.content, kData);
    EXPECT_EQ(v.certs, 1u);
    // No digest algorithms: an empty SET follows the version.
    EXPECT_NE(std::string(p7.begin(), p7.end()).find(std::string("\x02\x01\x01\x31\x00", 5)), std::string::npos);
    // The message decodes and its content matches, yet it must not count as verified, because
    // nobody signed it.
    EXPECT_EQ(VerifySign(obj, p7, kData), static_cast<int>(MSG_ERR_NO_SIGNER));
  }
}

// SM2 signatures differ from one signing to the next, so the bound is tried against many messages.
// Each INTEGER takes up to 33 bytes when its top bit needs a 00 in front, so the longest signature
// is 2 + 2 * (2 + 33) = 72 bytes.
TEST_F(SignedDataTest, SizeQueryFitsEverySm2SigningAndTheRealCallStoresTheExactLength) {
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "SM2"), 0);
  Bytes d = kData;
  // One set of flags for the smallest message and one with content, attributes and two
  // certificates, as the bound has to hold for both.
  for (unsigned flags : {0u, kAttrs | kAttached | kTwoCerts}) {
    unsigned cbQuery = 0;
    ASSERT_EQ(obj.SignData(d.data(), static_cast<unsigned>(d.size()), nullptr, cbQuery, flags, 0), 0);
    std::vector<size_t> lengths;
    for (int i = 0; i < 40; i++) {
      Bytes out(cbQuery + 16, 0xEE);
      // Only the queried size is offered to the call, although the buffer has 16 bytes more.
      unsigned cb = cbQuery;
      ASSERT_EQ(obj.SignData(d.data(), static_cast<unsigned>(d.size()), out.data(), cb, flags, 0), 0) << i;
      ASSERT_LE(cb, cbQuery);
      // The stored length is the message's: exactly one DER element.
      ASSERT_EQ(out[0], 0x30);
      MsgView v;
      // Cut to the stored length before decoding, so that the filler bytes are not part of what
      // ReadMsg sees.
      out.resize(cb);
      ASSERT_TRUE(ReadMsg(out, &v));
      lengths.push_back(cb);
    }
    // The bound is that of the longest SM2 signature (72 bytes), so it is
    // never below a message made: forty signings see shorter ones too.
    size_t mx = 0;
    for (size_t n : lengths) mx = n > mx ? n : mx;
    EXPECT_LE(mx, cbQuery);
  }
  // A buffer one byte short fails with 8 and stores a length that fits.
  unsigned cb = 0;
  ASSERT_EQ(obj.SignData(d.data(), static_cast<unsigned>(d.size()), nullptr, cb, 0, 0), 0);
  Bytes out(cb);
  // Fifty bytes cannot hold the message, whose signature alone may take 72.
  unsigned shortLen = 50;
  EXPECT_EQ(obj.SignData(d.data(), static_cast<unsigned>(d.size()), out.data(), shortLen, 0, 0),
            static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL));
  // The failed call reports the same length as the query, so a caller can enlarge its buffer to
  // that and try again.
  EXPECT_EQ(shortLen, cb);
}

// All three calls are size queries, with a null output, which shows that the input and the open
// state are checked before any length is given. A pointer without a length is refused just as a
// length without a pointer is.
TEST_F(SignedDataTest, SigningRefusesMissingData) {
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "SM2"), 0);
  unsigned cb = 0;
  Bytes d = kData;
  EXPECT_EQ(obj.SignData(nullptr, 10, nullptr, cb, 0, 0), static_cast<int>(TESSEL_ERR_PARAMETER));
  EXPECT_EQ(obj.SignData(d.data(), 0, nullptr, cb, 0, 0), static_cast<int>(TESSEL_ERR_PARAMETER));
  CTessel closed;
  EXPECT_EQ(closed.SignData(d.data(), 4, nullptr, cb, 0, 0), static_cast<int>(TESSEL_ERR_NOT_OPEN));
}

// Covers the three places a signer certificate can come from: the message itself in either
// position, the caller's argument, and the token's own trust list.
TEST_F(SignedDataTest, SignerCertificateAmongSeveralAndFromTheTrustList) {
  for (const Form &f : kForms) {
    SCOPED_TRACE(f.container);
    CTessel obj;
    ASSERT_EQ(OpenToken(obj, f.container), 0);
    const Bytes cert2 = ReadTokenCert(obj, 2), cert0 = ReadTokenCert(obj, 0);
    int rc = -1;
    Bytes two = SignData(obj, kData, kTwoCerts | kAttrs, 0, &rc);
    ASSERT_EQ(rc, 0);
    // The signer's certificate second: found by serial number and issuer.
    Bytes swapped = EditSignedData(two, f.msgType, [](AsnSignedData &m) {
      DerBlob *c = static_cast<DerBlob *>(m.certificates.pItems);
      // Swaps the two length-and-pointer pairs, not the certificate bytes. The lambda relies on
      // the message holding two certificates, which kTwoCerts provides.
      std::swap(c[0], c[1]);
    });
    ASSERT_FALSE(swapped.empty());
    MsgView v;
    ASSERT_TRUE(ReadMsg(swapped, &v));
    // Confirms that the swap took effect; otherwise the verification below would only repeat the
    // ordinary order.
    ASSERT_EQ(v.certList[1], cert2);
    EXPECT_EQ(VerifySign(obj, swapped, kData), 0);
    // With pbCert given the message's certificates are not looked at.
    EXPECT_NE(VerifySign(obj, two, kData, cert0), 0);

    // No certificate in the message: the token's own certificate is found
    // through the trust list by issuer and serial number.
    Bytes bare = SignData(obj, kData, kAttrs, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(VerifySign(obj, bare, kData), 0);
    HPROV h = OpenProv(f.container);
    ASSERT_NE(h, nullptr);
    uint32_t cbOut = 0;
    // A null output asks for the certificate's length alone. The message has no certificate, so
    // the length is that of the one found on the token.
    ASSERT_EQ(Crypt_VerifySignedDataEx(h, bare.data(), static_cast<uint32_t>(bare.size()), 0, kData.data(),
                                       static_cast<uint32_t>(kData.size()), nullptr, 0, nullptr, &cbOut),
              0u);
    Bytes used(cbOut);
    // The length was queried with the other message, but both were signed with the same key, so
    // the signer certificate and its size are the same.
    ASSERT_EQ(Crypt_VerifySignedDataEx(h, two.data(), static_cast<uint32_t>(two.size()), 0, kData.data(),
                                       static_cast<uint32_t>(kData.size()), nullptr, 0, used.data(), &cbOut),
              0u);
    used.resize(cbOut);
    EXPECT_EQ(used, cert2) << "the signer certificate used is handed out";
    Crypt_CloseDevice(h);
  }
}

// Two ways to an unknown signer, both ending in the same code: a message that names a foreign
// issuer, and a valid message checked with a foreign certificate.
TEST_F(SignedDataTest, ForeignSignerWithoutCertificateIsNotTrusted) {
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "RSA"), 0);
  int rc = -1;
  Bytes p7 = SignData(obj, kData, kAttrs, 0, &rc);
  ASSERT_EQ(rc, 0);
  // The signer renamed to an issuer the token does not know.
  PkeyPtr other = GenerateRsa(1024);
  const Bytes foreign = MakeCert(other.get(), "Somebody Else");
  AsnTBSCert *tbs = nullptr;
  ASSERT_EQ(Cert_DecodeCertInfo(foreign.data(), static_cast<uint32_t>(foreign.size()), &tbs), 0u);
  Bytes renamed = EditSignedData(p7, ASN_MSG_SIGNEDDATA, [&](AsnSignedData &m) {
    // Only the issuer changes; the serial number stays the token's. A lookup that compared serial
    // numbers alone would still find the certificate.
    static_cast<AsnSignerInfo *>(m.signerInfos.pItems)->issue_Serial.Issuer = tbs->Issuer;
  });
  // Released only after EditSignedData has encoded the message, because the signer was given the
  // issuer taken from tbs.
  Mem_Free(&tbs);
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(VerifySign(obj, renamed, kData), static_cast<int>(TESSEL_ERR_CA_UNTRUSTED));
  // The same signer's certificate handed in is not trusted either.
  EXPECT_EQ(VerifySign(obj, p7, kData, foreign), static_cast<int>(TESSEL_ERR_CA_UNTRUSTED));
}

// One named change to a valid message and the code verification gives.
struct BadCase {
  const char *name;
  Bytes p7;
  Bytes data;
  unsigned flags;
  int rc;
};

// SM2 attributes as the library encodes them, around any digest.
Bytes AttrsWithDigest(const Bytes &digest) {
  // Large enough for the longest digest used here, 80 bytes, together with the other attributes.
  // The value in cb goes in as the room and comes back as the length.
  uint8_t out[600];
  uint32_t cb = sizeof out;
  if (PKCS7_EncodeAuthAttrs(digest.data(), static_cast<uint32_t>(digest.size()), nullptr, AUTH_ATTR_CONTENT_SM2, out,
                            &cb) != 0)
    return {};
  return Bytes(out, out + cb);
}

// Overwrites the first match in place. Both patterns must have the same length, or the DER lengths
// around them would no longer fit. An empty result means that the pattern was not found.
Bytes Replace(const Bytes &in, const Bytes &from, const Bytes &to) {
  std::string s(in.begin(), in.end());
  size_t at = s.find(std::string(from.begin(), from.end()));
  if (at == std::string::npos) return {};
  Bytes out = in;
  std::copy(to.begin(), to.end(), out.begin() + static_cast<long>(at));
  return out;
}

// Prepares four valid messages and the pieces to alter them with, then runs the table. All edits
// are made on copies, so one signed message serves many rows.
TEST_F(SignedDataTest, BadMessagesFailWithTheirCodes) {
  CTessel sm2, rsa;
  ASSERT_EQ(OpenToken(sm2, "SM2"), 0);
  ASSERT_EQ(OpenToken(rsa, "RSA"), 0);
  int rc = -1;
  const Bytes sm2Attached = SignData(sm2, kData, kAttached | kAttrs | kWithCert, 0, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes sm2Plain = SignData(sm2, kData, kWithCert, 0, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes rsaAttached = SignData(rsa, kData, kAttached | kWithCert, 0, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes rsaAttrs = SignData(rsa, kData, kAttrs | kWithCert, 0x40, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes sm3 = Digest(sm2, kData, 0x21), sha256 = Digest(rsa, kData, 0x250), sha1 = Digest(rsa, kData, 0x220);
  Bytes sameLength = kData;
  // Turns the first letter from 's' to 'S', so the length still agrees and only the comparison of
  // the bytes can refuse it.
  sameLength[0] ^= 0x20;

  // The content type stands at the front of the message, so Replace hits it first. Each substitute
  // differs in a single byte and keeps the length, so the structure still decodes and only the
  // type is wrong.
  const Bytes oidSigned = FromHex("06092a864886f70d010702"), oidSm2Signed = FromHex("060a2a811ccf550601040202");
  MsgView v;
  ASSERT_TRUE(ReadMsg(sm2Attached, &v));
  const Bytes attrs = v.authAttrs;
  const Bytes noDigestAttr = FilterAttrs(attrs, [](const AsnAttribute &a) { return strcmp(a.type, kOidMessageDigest) != 0; });
  ASSERT_FALSE(noDigestAttr.empty());
  // The tag and length of the OCTET STRING (04 20) come before the 32 digest bytes, so the pattern
  // is the whole value of the message digest attribute.
  Bytes mdFrom = {0x04, 0x20};
  mdFrom.insert(mdFrom.end(), sm3.begin(), sm3.end());
  Bytes mdTo = mdFrom;
  mdTo.back() ^= 1;

  // The signer borrows the bytes of a until EditSignedData has encoded them. A temporary passed as
  // the argument lives long enough, as it lasts to the end of the full expression.
  auto withAttrs = [&](const Bytes &a) {
    return EditSignedData(sm2Attached, ASN_MSG_SM2SIGNEDDATA, [&](AsnSignedData &m) {
      static_cast<AsnSignerInfo *>(m.signerInfos.pItems)->authAttrs = DerBlob{static_cast<uint32_t>(a.size()),
                                                                               const_cast<uint8_t *>(a.data())};
    });
  };
  Bytes bigCert(3000, 0x5A);
  // A well-formed SEQUENCE header, so that the size is the only thing wrong: 0x0BB4 is 2996, the
  // 3000 bytes less the 4 of the header.
  bigCert[0] = 0x30, bigCert[1] = 0x82, bigCert[2] = 0x0B, bigCert[3] = 0xB4;
  Bytes bigSig(600, 0x30);
  // The same for the signature: 0x0254 is 596, which is 600 less 4. The first byte is already the
  // SEQUENCE tag from the fill.
  bigSig[1] = 0x82, bigSig[2] = 0x02, bigSig[3] = 0x54;

  // With attributes the code shows which side disagrees: data or a digest from the caller that
  // does not match the content gives TESSEL_ERR_DATA_FORMAT, while a changed attribute inside the
  // message gives TESSEL_ERR_SIGNATURE. Without attributes a wrong digest shows up in the RSA
  // signature check. Two rows expect 0, to prove that checking by digest works on the unchanged
  // messages.
  std::vector<BadCase> cases = {
      {"empty message", {}, kData, 0, static_cast<int>(TESSEL_ERR_PARAMETER)},
      {"digest of 31 bytes", sm2Attached, Bytes(31, 1), kDigest, static_cast<int>(TESSEL_ERR_INPUT_LENGTH)},
      {"cut off", Bytes(sm2Attached.begin(), sm2Attached.end() - 9), kData, 0,
       static_cast<int>(TESSEL_ERR_DATA_FORMAT)},
      {"enveloped-data content type", Replace(rsaAttached, oidSigned, FromHex("06092a864886f70d010703")), kData, 0,
       static_cast<int>(TESSEL_ERR_ENCODING_FORMAT)},
      {"plain data content type", Replace(rsaAttached, oidSigned, FromHex("06092a864886f70d010701")), kData, 0,
       static_cast<int>(TESSEL_ERR_ENCODING_FORMAT)},
      {"SM9 signed data (type 24)", Replace(sm2Attached, oidSm2Signed, FromHex("060a2a811ccf550601040402")), kData,
       0, static_cast<int>(TESSEL_ERR_ENCODING_FORMAT)},
      {"no signer", EditSignedData(sm2Attached, ASN_MSG_SM2SIGNEDDATA, [](AsnSignedData &m) { m.signerInfos.cItems = 0; }),
       kData, 0, static_cast<int>(MSG_ERR_NO_SIGNER)},
      {"attached, other data of the same length", sm2Attached, sameLength, 0,
       static_cast<int>(TESSEL_ERR_DATA_FORMAT)},
      {"attached, other data of another length", rsaAttached, FromText("short"), 0,
       static_cast<int>(TESSEL_ERR_DATA_FORMAT)},
      {"attributes, digest flag, digest not of the content", sm2Attached, Bytes(32, 9), kDigest,
       static_cast<int>(TESSEL_ERR_DATA_FORMAT)},
      {"attributes, digest attribute changed", Replace(sm2Attached, mdFrom, mdTo), kData, 0,
       static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"attributes, digest attribute changed, checked by digest", Replace(sm2Attached, mdFrom, mdTo), sm3, kDigest,
       static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"attributes cut: no message digest", withAttrs(noDigestAttr), kData, 0, static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"attributes with a digest of 65 bytes", withAttrs(AttrsWithDigest(Bytes(65, 0xAB))), kData, 0,
       static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"attributes with a digest of 80 bytes", withAttrs(AttrsWithDigest(Bytes(80, 0xAB))), kData, 0,
       static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"SM2 without attributes checked against a digest", sm2Plain, sm3, kDigest,
       static_cast<int>(TESSEL_ERR_COMMAND_PARAMETER)},
      {"RSA without attributes, digest not of the content", rsaAttached, Bytes(20, 3), kDigest,
       static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"RSA without attributes, digest of the content", rsaAttached, sha1, kDigest, 0},
      {"RSA attributes, SHA-256 digest", rsaAttrs, sha256, kDigest, 0},
      {"oversized certificate in the message",
       EditSignedData(sm2Plain, ASN_MSG_SM2SIGNEDDATA, [&](AsnSignedData &m) {
         *static_cast<DerBlob *>(m.certificates.pItems) = DerBlob{static_cast<uint32_t>(bigCert.size()), bigCert.data()};
       }),
       kData, 0, static_cast<int>(TESSEL_ERR_ENCODING_FORMAT)},
      {"oversized signature",
       EditSignedData(rsaAttached, ASN_MSG_SIGNEDDATA, [&](AsnSignedData &m) {
         static_cast<AsnSignerInfo *>(m.signerInfos.pItems)->encedDigest = DerBlob{600, bigSig.data()};
       }),
       kData, 0, static_cast<int>(TESSEL_ERR_SIGNATURE)},
      {"unknown digest algorithm",
       EditSignedData(rsaAttached, ASN_MSG_SIGNEDDATA, [&](AsnSignedData &m) {
         static_cast<AsnSignerInfo *>(m.signerInfos.pItems)->digestAlg.algorithm = const_cast<char *>("1.2.3.4");
       }),
       kData, 0, static_cast<int>(TESSEL_ERR_ALG_OID)},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Replace and EditSignedData return nothing when they fail. Without this check such a row
    // would test an empty message instead of the change it names.
    ASSERT_TRUE(!c.p7.empty() || std::string(c.name) == "empty message");
    // Chosen by comparing bytes, so only the unchanged RSA messages go to the RSA object. Edited
    // RSA messages are checked on the SM2 object and must give their codes there.
    CTessel &obj = (c.p7 == rsaAttached || c.p7 == rsaAttrs) ? rsa : sm2;
    Bytes p7 = c.p7, d = c.data;
    // Called directly rather than through the VerifySign helper, because an empty message has to
    // arrive as a null pointer.
    EXPECT_EQ(obj.VerifySign(p7.empty() ? nullptr : p7.data(), static_cast<unsigned>(p7.size()), d.data(),
                             static_cast<unsigned>(d.size()), nullptr, 0, c.flags),
              c.rc);
  }
}

// The same bytes can be read in two ways, and it takes both the flag and the length of exactly 190
// to select the header form. The test changes one of the two at a time.
TEST_F(SignedDataTest, AHeaderSizedMessageIsPkcs7WithoutTheHeaderFlag) {
  CTessel obj;
  ASSERT_EQ(OpenToken(obj, "SM2"), 0);
  Bytes junk(190, 0x30);
  // Taken as PKCS#7: it does not decode.
  EXPECT_EQ(VerifySign(obj, junk, kData), static_cast<int>(TESSEL_ERR_ENCODING_FORMAT));
  // With the header flag 190 bytes are a signature with header, whose
  // verification refuses a cmd of 0x86; any other length stays PKCS#7.
  const unsigned kHeaderCmd86 = 0x800000 | 0x860000;
  // The flag is the top bit of the cmd byte, so 0x800000 | 0x860000 is simply 0x860000.
  EXPECT_EQ(VerifySign(obj, junk, kData, {}, kHeaderCmd86), static_cast<int>(TESSEL_ERR_PARAMETER));
  EXPECT_EQ(VerifySign(obj, Bytes(191, 0x30), kData, {}, kHeaderCmd86),
            static_cast<int>(TESSEL_ERR_ENCODING_FORMAT));
  // Signing with the flag makes the header record, not a message: its cmd
  // check answers, and a digest of any length is not measured here.
  int rcHeader = -1;
  // The code comes from the size query, which already fails. The 16 bytes are no SM3 digest, yet
  // the answer is the parameter error and not TESSEL_ERR_INPUT_LENGTH.
  SignData(obj, Bytes(16, 1), kHeaderCmd86 | kDigest, 0x17, &rcHeader);
  EXPECT_EQ(rcHeader, static_cast<int>(TESSEL_ERR_PARAMETER));
  // A real message keeps its meaning with the flag when it is not 190 bytes.
  int rc = -1;
  Bytes p7 = SignData(obj, kData, kAttrs, 0, &rc);
  ASSERT_EQ(rc, 0);
  // A message of 190 bytes would be taken for the header form below, so the length is ruled out
  // first.
  ASSERT_NE(p7.size(), 190u);
  EXPECT_EQ(VerifySign(obj, p7, kData, {}, 0x800000), 0);
}

}  // namespace

namespace {

// The seeds of the fuzz target fuzz/verify_signed_data.cpp: a flags byte,
// the 16-bit lengths of message and certificate, message, certificate,
// data. With TESSEL_WRITE_FUZZ_CORPUS set to a directory the test writes
// them afresh from messages made here; otherwise it checks that every
// committed seed holds a signed message that decodes.
const char kCorpus[] = TESSEL_SOURCE_DIR "/fuzz/corpus/verify_signed_data";

// Lengths are stored high byte first: a message of 300 bytes gives 01 2C. Message and certificate
// must therefore stay below 65536 bytes. The data have no length of their own and run to the end
// of the seed.
Bytes Seed(uint8_t sel, const Bytes &msg, const Bytes &cert, const Bytes &data) {
  Bytes s = {sel, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size()),
             static_cast<uint8_t>(cert.size() >> 8), static_cast<uint8_t>(cert.size())};
  s.insert(s.end(), msg.begin(), msg.end());
  s.insert(s.end(), cert.begin(), cert.end());
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// Has two modes, chosen by the environment variable. The writing mode returns early, so the
// committed seeds are checked only when it is not set.
TEST_F(SignedDataTest, FuzzSeedsHoldSignedMessages) {
  const char *out = getenv("TESSEL_WRITE_FUZZ_CORPUS");
  if (out != nullptr) {
    struct Make {
      const char *name;
      const char *container;
      unsigned flags;
      uint8_t sel;
      bool withCert;
    };
    const Make makes[] = {
        {"sm2-attached-attrs-cert", "SM2", kAttached | kAttrs | kWithCert, 4, false},
        {"sm2-detached-given-cert", "SM2", 0, 0, true},
        {"sm2-digest-attrs-two-certs", "SM2", kAttrs | kTwoCerts, 1, false},
        {"rsa-attached-cert", "RSA", kAttached | kWithCert, 4, false},
        {"rsa-detached-attrs-two-certs", "RSA", kAttrs | kTwoCerts, 0, false},
        {"rsa-no-signer", "RSA", kNoSigner | kAttached | kWithCert, 0, false},
    };
    for (const Make &m : makes) {
      CTessel obj;
      ASSERT_EQ(OpenToken(obj, m.container), 0);
      int rc = -1;
      Bytes p7 = SignData(obj, kData, m.flags, 0, &rc);
      ASSERT_EQ(rc, 0);
      Bytes data = kData;
      // Bit 0 of the flags byte marks the data as a digest, so the seed must hold the digest of
      // the container's own hash algorithm instead of the text.
      if (m.sel & 1) data = Digest(obj, kData, std::string(m.container) == "SM2" ? 0x21 : 0x220);
      Bytes s = Seed(m.sel, p7, m.withCert ? ReadTokenCert(obj, 2) : Bytes{}, data);
      testutil::WriteAll(std::string(out) + "/" + m.name, std::string(s.begin(), s.end()));
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(kCorpus)) names.push_back(e.path().filename().string());
  // Six is the number of rows in makes; an empty or incomplete directory must fail and not pass
  // with nothing checked.
  ASSERT_GE(names.size(), 6u);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string text = testutil::ReadAll(std::string(kCorpus) + "/" + name);
    // The header has five bytes, and s[1] and s[2] are read next.
    ASSERT_GE(text.size(), 5u);
    const Bytes s(text.begin(), text.end());
    // The reverse of Seed: 01 2C gives 256 + 44 = 300. The check after it keeps the slice inside
    // the seed.
    const size_t cbMsg = size_t{s[1]} << 8 | s[2];
    ASSERT_LE(5 + cbMsg, s.size());
    MsgView v;
    EXPECT_TRUE(ReadMsg(Bytes(s.begin() + 5, s.begin() + 5 + static_cast<long>(cbMsg)), &v));
    EXPECT_TRUE(v.type == ASN_MSG_SIGNEDDATA || v.type == ASN_MSG_SM2SIGNEDDATA);
  }
}

}  // namespace

namespace {

// A certificate with a chosen serial number, issued under a throw-away key.
Bytes CertWithSerial(EVP_PKEY *key, const std::string &cn, const Bytes &serial) {
  // Made on the first call and kept, so that later certificates do not pay for another key. It
  // signs them all and is not the key they certify.
  static PkeyPtr issuer = GenerateRsa(1024);
  std::unique_ptr<X509, void (*)(X509 *)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  // The bytes are read as an unsigned number, high byte first. One that starts with 81 would look
  // negative in DER, so its encoding becomes 00 81 and so on.
  BIGNUM *bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24);
  X509_NAME *name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                             0);
  // Issuer and subject get the same name, so certificates made with one cn share their issuer and
  // differ only in the serial number.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), issuer.get(), EVP_sha256()) <= 0) return {};
  // The first call only measures. The second writes and moves its pointer, which is why it is
  // given p and not the start of der.
  Bytes der(static_cast<size_t>(i2d_X509(x.get(), nullptr)));
  unsigned char *p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

// Among several certificates the signer's is found by the bytes of its
// serial number and issuer, also when the serial number's first byte has
// its top bit set and the certificate writes a 00 in front of it.
TEST_F(SignedDataTest, SignerAmongSeveralCertificatesIsFoundByItsSerialNumber) {
  HPROV h = OpenProv("RSA");
  ASSERT_NE(h, nullptr);
  PkeyPtr key = GenerateRsa(1024);
  struct Case {
    const char *name;
    Bytes serial;
  };
  const Case cases[] = {{"small serial number", FromHex("2a17")},
                        {"serial number with the top bit set", FromHex("81223344556677")}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Same key and same name for both, so the serial number is the only thing that can tell the
    // signer's certificate from the other.
    const Bytes signer = CertWithSerial(key.get(), "The Signer", c.serial);
    const Bytes other = CertWithSerial(key.get(), "The Signer", FromHex("05"));
    // The signer's certificate comes second, so taking the first one would be noticed.
    const SignCertBlob certs[2] = {{static_cast<uint32_t>(other.size()), other.data()},
                                   {static_cast<uint32_t>(signer.size()), signer.data()}};
    // A made-up value of 128 bytes, the length of a 1024-bit RSA signature. It need not be valid,
    // as the expected answer concerns the certificate's trust.
    const Bytes sig(128, 0x11);
    uint32_t cb = 0;
    ASSERT_EQ(PKCS7_EncodeSignedDataEx(kAttached, 0x220, kData.data(), static_cast<uint32_t>(kData.size()), nullptr,
                                       0, certs, 2, nullptr, 1, signer.data(), static_cast<uint32_t>(signer.size()),
                                       sig.data(), static_cast<uint32_t>(sig.size()), nullptr, &cb),
              0u);
    Bytes p7(cb);
    ASSERT_EQ(PKCS7_EncodeSignedDataEx(kAttached, 0x220, kData.data(), static_cast<uint32_t>(kData.size()), nullptr,
                                       0, certs, 2, nullptr, 1, signer.data(), static_cast<uint32_t>(signer.size()),
                                       sig.data(), static_cast<uint32_t>(sig.size()), p7.data(), &cb),
              0u);
    Bytes used(4096);
    uint32_t cbUsed = static_cast<uint32_t>(used.size());
    // The certificate is chosen and handed out before its trust is checked.
    EXPECT_EQ(Crypt_VerifySignedDataEx(h, p7.data(), cb, 0, kData.data(), static_cast<uint32_t>(kData.size()),
                                       nullptr, 0, used.data(), &cbUsed),
              TESSEL_ERR_CA_UNTRUSTED);
    used.resize(cbUsed);
    // The call failed, yet the certificate it chose was stored; that is the only view of the
    // choice this test has.
    EXPECT_EQ(used, signer);
  }
  Crypt_CloseDevice(h);
}

}  // namespace
