// The certificate-information component called directly: every information
// type against OpenSSL's reading of the same certificate, the output size
// convention, unknown types and unreadable certificates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "certinfo/cert_info_text.h"
#include "certinfo/get_cert_info.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/certinfo/certinfo_oracle.h"
#include "tests/test_util.h"
#include "tests/x509/x509_fixtures.h"

namespace {

using fx::Bytes;

// Expected texts are written in UTF-8 in this source and must pass through this before they are
// compared with an answer. The oracle takes it as its converter for the same reason.
std::string Ansi(const std::string &utf8) { return testutil::Ansi(utf8); }

// GetCertInfo with a size query first: the result code and the text.
struct Answer {
  int rc;
  std::string text;
};
// An empty text and a failure both give an empty string, so rc is what tells them apart. The
// const_cast is there because GetCertInfo takes a non-const pointer.
Answer Ask(const Bytes &der, uint32_t type) {
  unsigned int cb = 0;
  unsigned int reserved = 0;
  auto *pb = const_cast<unsigned char *>(der.data());
  int rc = GetCertInfo(static_cast<unsigned>(der.size()), pb, type, &reserved, &cb, nullptr);
  if (rc != 0) return {rc, ""};
  // The fill is not zero, so a terminator that the call forgot to write shows up in the check
  // below.
  std::string buf(cb, '\x7f');
  unsigned int given = cb;
  rc = GetCertInfo(static_cast<unsigned>(der.size()), pb, type, &reserved, &cb, &buf[0]);
  if (rc != 0) return {rc, ""};
  // The length counts the terminator, which is written.
  EXPECT_EQ(cb, given) << "type " << type;
  EXPECT_EQ(buf[cb - 1], '\0') << "type " << type;
  // Catches a zero byte inside the text or a length that is too large. For the text "3" the call
  // reports cb = 2 and strlen gives 1.
  EXPECT_EQ(strlen(buf.c_str()), cb - 1u) << "type " << type;
  return {0, buf.substr(0, cb - 1)};
}

// Each type's text against the expected ones; a type without an expected
// text must fail with the code the certificate decoding gives for its
// property.
void ExpectTexts(const std::string &name, const Bytes &der, const std::map<uint32_t, std::string> &expected) {
  // Goes through the oracle's whole type list and not just the expected map, so a type missing
  // from the map is checked as a failure and not skipped.
  for (uint32_t type : oracle::AllTypes()) {
    Answer a = Ask(der, type);
    auto it = expected.find(type);
    if (it != expected.end()) {
      EXPECT_EQ(a.rc, 0) << name << " type " << type;
      EXPECT_EQ(a.text, it->second) << name << " type " << type;
      continue;
    }
    uint32_t cb = 0;
    // Types below 1000 are property numbers themselves. Those from 1000 to 1299 are fields of
    // property 12, the issuer, and higher ones fields of property 13, the subject: 1201 maps to 12
    // and 1301 to 13.
    uint32_t prop = type < 1000 ? type : type < 1300 ? 12 : 13;
    uint32_t want = Cert_GetProperty(der.data(), static_cast<uint32_t>(der.size()), prop, nullptr, &cb);
    // If the property reads well, the gap is in the expected map and not in the library, so this
    // is reported separately.
    EXPECT_NE(want, 0u) << name << " type " << type << " has no expected text but its property reads";
    EXPECT_EQ(static_cast<uint32_t>(a.rc), want) << name << " type " << type;
  }
}

struct GeneratedCase {
  const char *name;
  bool sm2;
  fx::GenOptions options;
};

fx::GenOptions AllExtensions() {
  fx::GenOptions o;
  o.crlUrl = "http://crl.tessel.example/ca.crl";
  o.ocspUrl = "http://ocsp.tessel.example/";
  o.upn = "alice@tessel.example";
  o.privateText = "Unit 42";
  return o;
}

// Tests use this shape where they need a type that is present but empty, such as type 16 in the
// size table.
fx::GenOptions NoExtensions() {
  fx::GenOptions o;
  o.keyIds = false;
  o.withOU = false;
  return o;
}

TEST(CertInfoTexts, EveryTypeOfOpenSslCertificatesMatchesOpenSsl) {
  const GeneratedCase cases[] = {
      {"RSA, every extension", false, AllExtensions()},
      {"SM2, every extension", true, AllExtensions()},
      {"RSA, no key identifiers, no OU", false, NoExtensions()},
      {"SM2, no key identifiers, no OU", true, NoExtensions()},
  };
  for (const GeneratedCase &c : cases) {
    PkeyPtr key = c.sm2 ? fx::Sm2Key() : fx::RsaKey(2048);
    X509Ptr cert = fx::MakeCert(key.get(), c.options);
    Bytes der = fx::DerOf(cert.get());
    std::map<uint32_t, std::string> expected;
    std::string why;
    ASSERT_TRUE(oracle::Texts(cert.get(), Ansi, &expected, &why)) << c.name << ": " << why;
    // These texts depend on the kind of key, so they are added to the map after OpenSSL's reading
    // has filled it.
    oracle::AddAlgorithmTexts(c.sm2, &expected);
    // The oracle's texts are the ones a reader expects to see.
    EXPECT_EQ(expected[1], "3") << c.name;
    // Indexing the map inserts an empty text when the oracle gave none, so a missing entry fails
    // here as a mismatch.
    EXPECT_EQ(expected[1301], "tessel.example") << c.name;
    EXPECT_EQ(expected[2].size(), 18u) << c.name;  // 9 serial bytes, the first 0x80
    ExpectTexts(c.name, der, expected);
  }
}

TEST(CertInfoTexts, SubjectFieldsInOrderAndEmptyExtensions) {
  PkeyPtr key = fx::RsaKey(2048);
  X509Ptr cert = fx::MakeCert(key.get(), NoExtensions());
  Bytes der = fx::DerOf(cert.get());
  EXPECT_EQ(Ask(der, 13).text, "CN=tessel.example, C=CN, ST=Beijing, L=Haidian, O=Tessel Test, Email=pki@tessel.example");
  EXPECT_EQ(Ask(der, 1309).text, "");  // no OU
  // A missing extension or unique identifier is a success with an empty text, not an error, so rc
  // is checked beside the text.
  for (uint32_t type : {16u, 17u, 18u, 19u, 20u, 23u, 9u, 10u}) {
    Answer a = Ask(der, type);
    EXPECT_EQ(a.rc, 0) << type;
    EXPECT_EQ(a.text, "") << type;
  }
}

// Hand-made certificates for what OpenSSL's generator does not make: unique
// identifiers, a certificate without a version, GeneralizedTime with a
// fraction, UTCTime years before 2050, names in UTF8String and BMPString,
// attributes the record does not keep, a user principal name in Chinese.
Bytes Bmp(const std::string &utf16be) { return fx::Tlv(0x1E, fx::Str(utf16be)); }

// Builds a subject alternative name extension that holds a single user principal name.
Bytes UpnExtension(const std::string &upnUtf8) {
  // otherName [0] IMPLICIT { type-id, [0] EXPLICIT UTF8String }
  Bytes otherName = fx::Tlv(0xA0, [&] {
    // The type id and the wrapped value are joined without a SEQUENCE around them, because the
    // implicit tag 0xA0 takes its place. The 0xA0 made by Explicit is a second, inner tag around
    // the string.
    Bytes inner = fx::Oid("1.3.6.1.4.1.311.20.2.3");
    Bytes value = fx::Explicit(0, fx::Utf8(upnUtf8));
    inner.insert(inner.end(), value.begin(), value.end());
    return inner;
  }());
  return fx::Extension("2.5.29.17", fx::Seq({otherName}));
}

TEST(CertInfoTexts, HandMadeShapesMatchOpenSsl) {
  struct Case {
    const char *name;
    fx::CertSpec shape;
    std::map<uint32_t, std::string> alsoExpected;  // stated outright, beside the oracle
  };
  fx::CertSpec chinese;
  chinese.serial = {0x7F, 0x01};
  // The fields are given in the order C, O, street, domain component, CN, yet type 13 is expected
  // as CN, C, O. The text follows a fixed order of its own and leaves out the street and the
  // domain component.
  chinese.subject = fx::Name({{"2.5.4.6", fx::Printable("CN")},
                              {"2.5.4.10", Bmp("\x6d\x4b\x8b\xd5")},  // 测试
                              {"2.5.4.9", fx::Utf8("1 Main Street")},
                              {"0.9.2342.19200300.100.1.25", fx::Ia5("example")},
                              {"2.5.4.3", fx::Utf8("张三")}});
  // The fraction is cut off, not rounded: 12:34:56.7 reads as 12:34:56.
  chinese.notBefore = fx::Generalized("20500101123456.7Z");
  // A two-digit year below 50 belongs to the 2000s, so 49 is 2049. That puts the end before the
  // start, which does not matter here because the two times are read independently.
  chinese.notAfter = fx::Utc("491231235959Z");
  chinese.issuerUid = {0xA1, 0xB2, 0xC3};
  chinese.subjectUid = {0x01};
  chinese.extensions = {UpnExtension("张三@例子.cn")};

  fx::CertSpec v1;
  // A certificate without the version field is version 1 by the standard's default, so type 1 must
  // still give a text.
  v1.withVersion = false;
  // A serial of zero still prints its one byte as two digits, "00".
  v1.serial = {0x00};

  const Case cases[] = {
      {"Chinese names, unique identifiers, mixed times",
       chinese,
       {{1, "3"},
        {2, "7F01"},
        {5, "2050-01-01 12:34:56"},
        {6, "2049-12-31 23:59:59"},
        {9, "A1B2C3"},
        {10, "01"},
        {1301, Ansi("张三")},
        {1308, Ansi("测试")},
        {1307, ""},
        {1313, ""},
        {13, Ansi("CN=张三, C=CN, O=测试")},
        {1201, "Test CA"},
        {20, Ansi("张三@例子.cn")}}},
      {"version 1, serial 0", v1, {{1, "1"}, {2, "00"}}},
  };
  for (const Case &c : cases) {
    Bytes der = fx::BuildCert(c.shape);
    // OpenSSL has to accept the hand-made bytes too, or there would be nothing to compare the
    // library with.
    X509Ptr cert = fx::ParseDer(der);
    ASSERT_TRUE(cert) << c.name;
    std::map<uint32_t, std::string> expected;
    std::string why;
    ASSERT_TRUE(oracle::Texts(cert.get(), Ansi, &expected, &why)) << c.name << ": " << why;
    // The hand-made certificates carry an SM2 key and a SHA-256 with RSA
    // signature algorithm.
    expected[3] = "0x40";
    expected[25] = "0x10";
    expected[103] = "SHA256withRSA";
    // Checks the oracle against the texts stated in the case. ExpectTexts then checks the library
    // against the oracle, so a mistake shared by both readers would still be caught for these
    // types.
    for (const auto &kv : c.alsoExpected) EXPECT_EQ(expected[kv.first], kv.second) << c.name << " oracle type " << kv.first;
    ExpectTexts(c.name, der, expected);
  }
}

TEST(CertInfoTexts, PropertyErrorsPassThroughAndLeaveOtherTypesReadable) {
  fx::CertSpec shape;
  shape.sigAlg = "1.2.3.4.5";  // not in the algorithm table
  Bytes der = fx::BuildCert(shape);
  // An unknown signature algorithm spoils the two types that name it, while the subject and the
  // serial of the same certificate still read.
  EXPECT_EQ(static_cast<uint32_t>(Ask(der, 3).rc), TESSEL_ERR_ALG_OID);
  EXPECT_EQ(static_cast<uint32_t>(Ask(der, 103).rc), TESSEL_ERR_ALG_OID);
  EXPECT_EQ(Ask(der, 1301).text, "Test Subject");
  EXPECT_EQ(Ask(der, 2).text, "0123");

  // An SM2 key has no RSA exponent.
  Bytes sm2 = fx::DerOf(fx::MakeCert(fx::Sm2Key().get(), fx::GenOptions()).get());
  uint32_t cb = 0;
  // The expected code is taken from the decoder and not written out, because the test is about
  // passing it on unchanged.
  uint32_t want = Cert_GetProperty(sm2.data(), static_cast<uint32_t>(sm2.size()), CERT_PROP_RSA_EXPONENT, nullptr, &cb);
  EXPECT_NE(want, 0u);
  EXPECT_EQ(static_cast<uint32_t>(Ask(sm2, 15).rc), want);
}

// The output convention on a text of known length, and on an empty text.
TEST(CertInfoConvention, SizesAndCopies) {
  Bytes der = fx::DerOf(fx::MakeCert(fx::RsaKey(2048).get(), NoExtensions()).get());
  const std::string serial = Ask(der, 2).text;
  ASSERT_EQ(serial.size(), 18u);
  const unsigned int need = 19;  // the text and its terminator
  constexpr unsigned int kUntouched = 0xDEADu;
  // One call per row: given is the capacity passed in, cbAfter the length that must come back, and
  // written the bytes expected at the start of the buffer, terminator included.
  struct Row {
    const char *name;
    uint32_t type;
    bool nullLength, nullBuffer;
    unsigned int given;
    int rc;
    unsigned int cbAfter;
    std::string written;  // the buffer's start afterwards ("" with nothing written)
  };
  const Row rows[] = {
      {"null length pointer: nothing, success", 2, true, false, 0, 0, 0, ""},
      {"null buffer: the length", 2, false, true, 0, 0, need, ""},
      {"buffer one short: the length and 8", 2, false, false, need - 1, 8, need, ""},
      {"empty buffer: the length and 8", 2, false, false, 0, 8, need, ""},
      {"exact buffer: text and terminator", 2, false, false, need, 0, need, serial + '\0'},
      {"larger buffer: text, terminator, length", 2, false, false, need + 40, 0, need, serial + '\0'},
      {"empty text, null buffer: length 1", 16, false, true, 0, 0, 1, ""},
      {"empty text, exact buffer: the terminator", 16, false, false, 1, 0, 1, std::string(1, '\0')},
      {"empty text, empty buffer: 8", 16, false, false, 0, 8, 1, ""},
  };
  for (const Row &r : rows) {
    // The real buffer is larger than any capacity in the table, at most 19 + 40 = 59 of 64 bytes,
    // so a write past the stated capacity changes a '#' and does not run out of the buffer.
    std::string buf(64, '#');
    unsigned int cb = r.nullLength ? kUntouched : r.given;
    int rc = GetCertInfo(static_cast<unsigned>(der.size()), der.data(), r.type, nullptr, r.nullLength ? nullptr : &cb,
                         r.nullBuffer ? nullptr : &buf[0]);
    EXPECT_EQ(rc, r.rc) << r.name;
    if (!r.nullLength) {
      EXPECT_EQ(cb, r.cbAfter) << r.name;
    }
    if (r.written.empty()) {
      // A buffer that is too short must stay untouched: with 18 of the 19 bytes needed, not even a
      // part of the text may be copied.
      EXPECT_EQ(buf, std::string(64, '#')) << r.name << ": the buffer was written";
    } else {
      EXPECT_EQ(buf.substr(0, r.written.size()), r.written) << r.name;
      // Bytes after the terminator must keep the fill even when the stated capacity would allow
      // more. For the serial that is 64 - 19 = 45 characters.
      EXPECT_EQ(buf.substr(r.written.size()), std::string(64 - r.written.size(), '#')) << r.name;
    }
  }
}

TEST(CertInfoConvention, ReservedArgumentIsNeitherReadNorWritten) {
  Bytes der = fx::DerOf(fx::MakeCert(fx::RsaKey(2048).get(), NoExtensions()).get());
  // Any value must do here, and the size table passes a null pointer for the same argument, so the
  // call cannot depend on it.
  unsigned int reserved = 0x12345678u, cb = 0;
  EXPECT_EQ(GetCertInfo(static_cast<unsigned>(der.size()), der.data(), 2, &reserved, &cb, nullptr), 0);
  EXPECT_EQ(reserved, 0x12345678u);
  EXPECT_EQ(cb, 19u);
}

TEST(CertInfoTypes, ExactlyTheDocumentedTypesAreKnown) {
  Bytes der = fx::DerOf(fx::MakeCert(fx::RsaKey(2048).get(), AllExtensions()).get());
  std::vector<uint32_t> known = oracle::AllTypes();
  std::vector<uint32_t> probe;
  for (uint32_t t = 0; t < 2000; ++t) probe.push_back(t);
  // These would pass for known types if the number were cut or its sign mishandled. 0x10002 has 2
  // in its low 16 bits, 0x80000002 is 2 without its top bit, and 0xFFFFFFFF - 1200 is -1201 as a
  // signed int.
  for (uint32_t t : {0x10000u + 2, 0x80000002u, 0xFFFFFFFFu, 0xFFFFFFFFu - 1200}) probe.push_back(t);
  for (uint32_t t : probe) {
    bool isKnown = std::find(known.begin(), known.end(), t) != known.end();
    std::string buf(8, '#');
    unsigned int cb = static_cast<unsigned>(buf.size());
    int rc = GetCertInfo(static_cast<unsigned>(der.size()), der.data(), t, nullptr, &cb, &buf[0]);
    if (isKnown) {
      // An 8-byte buffer is too small for some texts; either way the type
      // is read.
      EXPECT_TRUE(rc == 0 || rc == 8) << "type " << t << " gave " << rc;
    } else {
      EXPECT_EQ(static_cast<uint32_t>(rc), TESSEL_ERR_ARGUMENT) << "type " << t;
      // An unknown type must not report a needed length, so the caller's capacity comes back
      // unchanged.
      EXPECT_EQ(cb, 8u) << "type " << t;
      EXPECT_EQ(buf, std::string(8, '#')) << "type " << t;
    }
  }
  // The type is judged before the certificate.
  unsigned int cb = 0;
  // Both the type and the certificate are wrong here, and the argument error must win over the
  // decoder's code.
  EXPECT_EQ(static_cast<uint32_t>(GetCertInfo(3, const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>("abc")),
                                               11, nullptr, &cb, nullptr)),
            TESSEL_ERR_ARGUMENT);
}

TEST(CertInfoBadInput, UnreadableCertificatesGiveTheDecodersCode) {
  Bytes good = fx::DerOf(fx::MakeCert(fx::Sm2Key().get(), AllExtensions()).get());
  Bytes trailingCut(good.begin(), good.end() - 1);
  Bytes wrongOuterTag = good;
  // Only the tag changes from SEQUENCE to SET; the length and the content stay valid.
  wrongOuterTag[0] = 0x31;
  Bytes longLength = good;
  // A certificate of this size starts with 30 82 and two length bytes, so index 2 is the high one.
  // With 0xFF there the stated length is at least 65280.
  longLength[2] = 0xFF;  // outer length far beyond the data
  struct Case {
    const char *name;
    Bytes der;
    bool nullPointer;
  };
  const Case cases[] = {
      {"no bytes", {}, false},
      {"null pointer with a length", Bytes(100, 0x30), true},
      {"text", fx::Str("not a certificate"), false},
      {"an empty SEQUENCE", {0x30, 0x00}, false},
      {"a SEQUENCE of an INTEGER", {0x30, 0x03, 0x02, 0x01, 0x05}, false},
      {"last byte missing", trailingCut, false},
      {"outer tag SET", wrongOuterTag, false},
      {"outer length past the data", longLength, false},
  };
  for (const Case &c : cases) {
    // In the null pointer row the bytes serve just for their size of 100, so the call gets a
    // length without data behind it.
    const uint8_t *pb = c.nullPointer ? nullptr : c.der.data();
    uint32_t cbProp = 0;
    // Asked once, through the serial, and then expected for each type, since the failure must not
    // depend on which text was wanted.
    uint32_t want = Cert_GetProperty(pb, static_cast<uint32_t>(c.der.size()), CERT_PROP_SERIAL, nullptr, &cbProp);
    ASSERT_NE(want, 0u) << c.name << ": the decoder reads it";
    for (uint32_t type : oracle::AllTypes()) {
      std::string buf(64, '#');
      unsigned int cb = static_cast<unsigned>(buf.size());
      int rc = GetCertInfo(static_cast<unsigned>(c.der.size()), const_cast<uint8_t *>(pb), type, nullptr, &cb, &buf[0]);
      EXPECT_EQ(static_cast<uint32_t>(rc), want) << c.name << " type " << type;
      // A failed decode leaves both the length and the buffer as they were, unlike a short buffer,
      // which reports the length needed.
      EXPECT_EQ(cb, 64u) << c.name << " type " << type;
      EXPECT_EQ(buf, std::string(64, '#')) << c.name << " type " << type;
    }
  }
}

// Every proper prefix of a certificate, each in a buffer of exactly its
// size, is refused (the address sanitizer watches the reads).
TEST(CertInfoBadInput, EveryPrefixIsRefused) {
  Bytes good = fx::DerOf(fx::MakeCert(fx::RsaKey(2048).get(), AllExtensions()).get());
  for (size_t n = 0; n < good.size(); ++n) {
    // The allocation matches the prefix, so reading one byte too many leaves the block. The empty
    // prefix gets one byte, though the call is still told 0.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n == 0 ? 1 : n]);
    memcpy(buf.get(), good.data(), n);
    unsigned int cb = 0;
    // One type each for the serial, the subject and a field that may be absent. The last matters
    // because a cut certificate must give an error, not the empty text of a missing field.
    for (uint32_t type : {2u, 13u, 16u}) {
      int rc = GetCertInfo(static_cast<unsigned>(n), buf.get(), type, nullptr, &cb, nullptr);
      ASSERT_NE(rc, 0) << "prefix of " << n << " bytes, type " << type;
    }
  }
}

// The text layer used without the entry point.
TEST(CertInfoText, NullArgumentsAndDecodedViews) {
  std::string text;
  EXPECT_EQ(CertInfo_Text(nullptr, 2, &text), TESSEL_ERR_ARGUMENT);
  EXPECT_EQ(CertInfo_GetText(nullptr, 0, 2, nullptr), TESSEL_ERR_ARGUMENT);
  Bytes der = fx::DerOf(fx::MakeCert(fx::Sm2Key().get(), AllExtensions()).get());
  MemBlock<AsnTBSCert> tbs;
  ASSERT_EQ(Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), tbs.out()), 0u);
  EXPECT_EQ(CertInfo_Text(tbs.get(), 2, nullptr), TESSEL_ERR_ARGUMENT);
  // Reading from the decoded certificate and from the raw bytes must agree for failing types too,
  // in the code as well as in the text left behind. The strings are new in each round, so no
  // earlier answer can hide a difference.
  for (uint32_t type : oracle::AllTypes()) {
    std::string fromView, fromBytes;
    uint32_t a = CertInfo_Text(tbs.get(), type, &fromView);
    uint32_t b = CertInfo_GetText(der.data(), static_cast<uint32_t>(der.size()), type, &fromBytes);
    EXPECT_EQ(a, b) << type;
    EXPECT_EQ(fromView, fromBytes) << type;
  }
  // The text layer judges the type itself, so a caller that skips GetCertInfo gets the same
  // refusal for 11.
  EXPECT_EQ(CertInfo_Text(tbs.get(), 11, &text), TESSEL_ERR_ARGUMENT);
}

}  // namespace
