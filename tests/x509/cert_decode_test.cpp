// Certificate decoding: properties, names, extensions, keys, the one-call
// certificate information and the key-algorithm probe, on hand-made and
// OpenSSL-made certificates.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <iconv.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "platform/platform.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"
#include "tests/x509/x509_fixtures.h"

namespace {

using fx::Bytes;

// Reads a property through the size query and an exactly sized buffer.
uint32_t Prop(const Bytes &cert, uint32_t id, Bytes *out) {
  // The first call passes a null output, so it asks for the length alone. A failure in either call
  // returns before out is assigned, so a caller that reuses one Bytes over several calls keeps the
  // earlier content.
  uint32_t cb = 0;
  uint32_t rc = Cert_GetProperty(cert.data(), static_cast<uint32_t>(cert.size()), id, nullptr, &cb);
  if (rc != 0) return rc;
  // The call below is told cb, not cb + 1, so the value has to fit in exactly the length the size
  // query reported.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[cb + 1]);
  uint32_t cbBuf = cb;
  rc = Cert_GetProperty(cert.data(), static_cast<uint32_t>(cert.size()), id, buf.get(), &cbBuf);
  if (rc == 0) out->assign(buf.get(), buf.get() + cbBuf);
  return rc;
}

std::string PropText(const Bytes &cert, uint32_t id, uint32_t *rc) {
  Bytes b;
  *rc = Prop(cert, id, &b);
  return b.empty() ? std::string() : std::string(reinterpret_cast<const char *>(b.data()));
}

// A failed read and a value that is not four bytes long both give 0, so where 0 is a legal answer,
// as for an absent version, the caller has to look at rc as well.
uint32_t PropU32(const Bytes &cert, uint32_t id, uint32_t *rc) {
  Bytes b;
  *rc = Prop(cert, id, &b);
  uint32_t v = 0;
  if (*rc == 0 && b.size() == 4) memcpy(&v, b.data(), 4);
  return v;
}

// The record is filled with 0x55 beforehand, so a field the decoder neither writes nor clears
// shows up as garbage instead of passing for an empty one.
CertNameInfo SubjectOf(const Bytes &name) {
  CertNameInfo info;
  memset(&info, 0x55, sizeof info);
  EXPECT_EQ(Cert_DecodeName(name.data(), static_cast<uint32_t>(name.size()), &info), 0u);
  return info;
}

// Code-page text of UTF-8 text.
std::string Ansi(const std::string &utf8) {
  // The buffer is generous and is then cut to the length the converter returned. A failed
  // conversion returns -1 and becomes the empty string, so zero padding does not reach a
  // comparison.
  std::string out(utf8.size() * 2 + 4, '\0');
  int n = Plat_ConvertText(Plat_AnsiCodePageName(), "UTF-8", utf8.data(), utf8.size(), &out[0], out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// One ASCII byte turns into two UTF-16 bytes, the largest growth there is, so twice the input is
// enough. The 11-byte text of two ideographs and " name" has 7 characters and gives 14 bytes. 0x1E
// is the BMPString tag, whose content is big-endian without a byte order mark.
Bytes Bmp(const std::string &utf8) {
  std::string out(utf8.size() * 2 + 4, '\0');
  int n = Plat_ConvertText("UTF-16BE", "UTF-8", utf8.data(), utf8.size(), &out[0], out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return fx::Tlv(0x1E, fx::Str(out));
}

TEST(CertDecodeName, FieldsAndTheirRules) {
  // Seventy bytes is longer than the CN field can hold and still below the 128 bytes at which a
  // value is skipped, so this value has to be cut and not dropped.
  std::string cn70(70, 'c');
  Bytes name = fx::Name({{"2.5.4.6", fx::Printable("CN")},
                         {"2.5.4.8", fx::Utf8("Beijing")},
                         {"2.5.4.7", fx::Printable("Haidian")},
                         {"2.5.4.10", fx::Printable("Org")},
                         {"2.5.4.11", fx::Printable("Unit")},
                         {"2.5.4.12", fx::Printable("Engineer")},
                         {"2.5.4.4", fx::Printable("Surname")},
                         {"2.5.4.42", fx::Printable("Given")},
                         {"2.5.4.9", fx::Printable("Street 1")},  // STREET is never filled
                         {"1.2.840.113549.1.9.1", fx::Ia5("a@b.example")},
                         {"2.5.4.3", fx::Printable("first")},
                         {"2.5.4.3", fx::Printable(cn70)}});
  CertNameInfo n = SubjectOf(name);
  EXPECT_STREQ(n.C, "CN");
  EXPECT_STREQ(n.ST, "Beijing");
  EXPECT_STREQ(n.L, "Haidian");
  EXPECT_STREQ(n.O, "Org");
  EXPECT_STREQ(n.OU, "Unit");
  EXPECT_STREQ(n.T, "Engineer");
  EXPECT_STREQ(n.SN, "Surname");
  EXPECT_STREQ(n.G, "Given");
  EXPECT_STREQ(n.Email, "a@b.example");
  EXPECT_EQ(std::string(n.CN), std::string(63, 'c')) << "the last CN wins and is cut to 63 bytes";
  EXPECT_EQ(n.CN[63], '\0');
  // SubjectOf left 0x55 in these fields, so comparing their full width shows that each byte was
  // cleared, where a string comparison would stop at the first zero.
  const CertNameInfo zero{};
  EXPECT_EQ(memcmp(n.STREET, zero.STREET, sizeof n.STREET), 0);
  EXPECT_EQ(memcmp(n.I, zero.I, sizeof n.I), 0);
  EXPECT_EQ(memcmp(n.DC, zero.DC, sizeof n.DC), 0);
}

TEST(CertDecodeName, SkippedValuesAndWidths) {
  // Two limits meet here. The length of the encoded value decides whether it is taken at all (127
  // yes, 128 no), and the field width decides how much is kept: 15 characters and a terminator in
  // 16 bytes. An empty expectedG marks the skipped case.
  struct Case {
    const char *name;
    Bytes value;
    std::string expectedG;  // G is 16 bytes wide
  } cases[] = {
      {"127 bytes is cut to the width", fx::Printable(std::string(127, 'g')), std::string(15, 'g')},
      {"128 bytes is skipped", fx::Printable(std::string(128, 'g')), ""},
      {"exactly width - 1", fx::Printable(std::string(15, 'g')), std::string(15, 'g')},
  };
  for (const Case &c : cases) {
    // The same attribute type appears twice, so a skipped value can be told from one that cleared
    // the field. With a single attribute both would read as empty.
    Bytes name = fx::Name({{"2.5.4.42", fx::Printable("earlier")}, {"2.5.4.42", c.value}});
    CertNameInfo n = SubjectOf(name);
    // A skipped later value leaves the earlier one.
    std::string expected = c.expectedG.empty() ? "earlier" : c.expectedG;
    EXPECT_EQ(std::string(n.G), expected) << c.name;
  }
}

TEST(CertDecodeName, WideStringsArriveInTheCodePage) {
  const std::string text = "\xe4\xb8\xad\xe6\x96\x87 name";  // two CJK ideographs
  // One text goes in under two string types and has to come out as the same bytes. The expected
  // value is computed with the platform's own code page, so no particular code page is written
  // into the test.
  CertNameInfo n = SubjectOf(fx::Name({{"2.5.4.3", Bmp(text)}, {"2.5.4.10", fx::Utf8(text)}}));
  EXPECT_EQ(std::string(n.CN), Ansi(text));
  EXPECT_EQ(std::string(n.O), Ansi(text));
}

TEST(CertDecodeName, Errors) {
  CertNameInfo n;
  Bytes name = fx::Name({{"2.5.4.3", fx::Printable("x")}});
  EXPECT_EQ(Cert_DecodeName(nullptr, 5, &n), TESSEL_ERR_ARGUMENT);
  EXPECT_EQ(Cert_DecodeName(name.data(), static_cast<uint32_t>(name.size()), nullptr), TESSEL_ERR_ARGUMENT);
  // The name is well formed down to the attribute value, which is an INTEGER where a string type
  // belongs, so the error can only come from the choice of value type.
  Bytes intValue = fx::Name({{"2.5.4.3", fx::Int({5})}});
  EXPECT_EQ(Cert_DecodeName(intValue.data(), static_cast<uint32_t>(intValue.size()), &n), 56u)
      << "an attribute value of a type outside the choice";
}

// An attribute with an empty value decodes; its field stays empty and the
// other attributes are read as usual.
TEST(CertDecodeName, EmptyValuesLeaveTheirFieldEmpty) {
  // These string types reach the field by different routes, since BMPString and UTF8String need a
  // conversion and the others do not, so a zero length is tried on each.
  struct Case {
    const char *name;
    Bytes value;
  } cases[] = {
      {"PrintableString", fx::Printable("")},
      {"UTF8String", fx::Utf8("")},
      {"BMPString", fx::Tlv(0x1E, {})},
      {"IA5String", fx::Ia5("")},
      {"OCTET STRING", fx::OctetString({})},
  };
  for (const Case &c : cases) {
    // The empty value sits between two filled ones: CN shows that what was read before it
    // survives, and O shows that decoding goes on after it.
    Bytes name = fx::Name({{"2.5.4.3", fx::Printable("x")}, {"2.5.4.42", c.value}, {"2.5.4.10", fx::Utf8("Org")}});
    CertNameInfo n;
    memset(&n, 0x55, sizeof n);
    ASSERT_EQ(Cert_DecodeName(name.data(), static_cast<uint32_t>(name.size()), &n), 0u) << c.name;
    EXPECT_STREQ(n.CN, "x") << c.name;
    EXPECT_STREQ(n.O, "Org") << c.name;
    const CertNameInfo zero{};
    EXPECT_EQ(memcmp(n.G, zero.G, sizeof n.G), 0) << c.name;
  }
  // The empty name (an empty subject) gives an all-empty record.
  Bytes none = fx::Seq({});
  // The whole record is compared with zeros after the 0x55 fill, so success with no attributes
  // still has to clear all the fields.
  CertNameInfo n;
  memset(&n, 0x55, sizeof n);
  ASSERT_EQ(Cert_DecodeName(none.data(), static_cast<uint32_t>(none.size()), &n), 0u);
  const CertNameInfo zero{};
  EXPECT_EQ(memcmp(&n, &zero, sizeof n), 0);
}

// ------------------------------------------------------ properties

struct Generated {
  // Keeps one certificate in the forms the tests need: der is the input to the functions under
  // test, and view holds what OpenSSL reads from the same object and serves as the expected
  // result.
  PkeyPtr key;
  X509Ptr cert;
  Bytes der;
  fx::OsslView view;
};

// Takes over the key and passes MakeCert a plain pointer to it, then derives both der and view
// from the one X509 object so that they cannot describe different certificates. A failing ViewOf
// is recorded but does not stop the test, so comparison failures may follow it.
Generated Generate(PkeyPtr key, const fx::GenOptions &o) {
  Generated g;
  g.key = std::move(key);
  g.cert = fx::MakeCert(g.key.get(), o);
  g.der = fx::DerOf(g.cert.get());
  std::string why;
  EXPECT_TRUE(fx::ViewOf(g.cert.get(), &g.view, &why)) << why;
  return g;
}

// Each string set here feeds a property that is compared later. "Private Unit" is also written out
// in CheckAgainstOpenSsl and in the test for the missing OU, so it has to change in all three
// places.
fx::GenOptions AllExtensions() {
  fx::GenOptions o;
  o.crlUrl = "http://crl.tessel.example/ca.crl";
  o.ocspUrl = "http://ocsp.tessel.example/";
  o.upn = "user@tessel.example";
  o.privateText = "Private Unit";
  return o;
}

// struct tm counts years from 1900 and months from 0, so January 2024 is tm_year 124 and tm_mon 0
// and has to match wYear 2024 and bMonth 1. It has no fraction, so the decoded one must be 0.
void ExpectTime(const CertTime &t, const struct tm &tm, const char *what) {
  EXPECT_EQ(t.wYear, tm.tm_year + 1900) << what;
  EXPECT_EQ(t.bMonth, tm.tm_mon + 1) << what;
  EXPECT_EQ(t.bDay, tm.tm_mday) << what;
  EXPECT_EQ(t.bHour, tm.tm_hour) << what;
  EXPECT_EQ(t.bMinute, tm.tm_min) << what;
  EXPECT_EQ(t.bSecond, tm.tm_sec) << what;
  EXPECT_EQ(t.bFraction, 0) << what;
}

// Every property of a certificate made by OpenSSL against OpenSSL's view.
void CheckAgainstOpenSsl(const Generated &g, uint32_t signAlg, uint32_t pkAlg, const char *signName) {
  // rc is reused by the calls below and checked once at the end. An earlier failure still shows,
  // because PropU32 then returns 0 and PropText an empty text, and neither is an expected value
  // for the certificates passed in.
  uint32_t rc = 0;
  Bytes b;
  // X.509 encodes versions from 0, so 2 stands for a version 3 certificate, the one that may carry
  // extensions.
  EXPECT_EQ(PropU32(g.der, CERT_PROP_VERSION, &rc), 2u);
  ASSERT_EQ(Prop(g.der, CERT_PROP_SERIAL, &b), 0u);
  EXPECT_EQ(b, g.view.serial);
  // DER puts a zero byte before an INTEGER whose top bit is set so that it does not read as
  // negative. The property returns the magnitude without it.
  EXPECT_EQ(b.size(), 9u) << "the sign byte is dropped";
  EXPECT_EQ(PropU32(g.der, CERT_PROP_SIGN_ALG, &rc), signAlg);
  EXPECT_EQ(Prop(g.der, CERT_PROP_SIGN_ALG_NAME, &b), 0u);
  EXPECT_EQ(std::string(b.begin(), b.end()), signName) << "no terminator";
  ASSERT_EQ(Prop(g.der, CERT_PROP_ISSUER, &b), 0u);
  EXPECT_EQ(b, g.view.issuerDer);
  ASSERT_EQ(Prop(g.der, CERT_PROP_SUBJECT, &b), 0u);
  EXPECT_EQ(b, g.view.subjectDer);
  for (uint32_t id : {CERT_PROP_NOT_BEFORE, CERT_PROP_NOT_AFTER}) {
    ASSERT_EQ(Prop(g.der, id, &b), 0u);
    // The size is asserted before the copy, because memcpy reads a full CertTime from the buffer
    // whatever its length.
    ASSERT_EQ(b.size(), sizeof(CertTime));
    CertTime t;
    memcpy(&t, b.data(), sizeof t);
    ExpectTime(t, id == CERT_PROP_NOT_BEFORE ? g.view.notBefore : g.view.notAfter, "validity");
  }
  // Two property numbers lead to the same public key bits, and both have to return identical
  // bytes.
  for (uint32_t id : {CERT_PROP_PUBLIC_KEY_BITS, CERT_PROP_PUBLIC_KEY_BITS2}) {
    ASSERT_EQ(Prop(g.der, id, &b), 0u);
    EXPECT_EQ(b, g.view.keyBits);
  }
  ASSERT_EQ(Prop(g.der, CERT_PROP_KEY_VALUE, &b), 0u);
  EXPECT_EQ(b, g.view.keyValue);
  EXPECT_EQ(PropU32(g.der, CERT_PROP_PK_ALG, &rc), pkAlg);
  ASSERT_EQ(Prop(g.der, CERT_PROP_PK_PARAMS, &b), 0u);
  EXPECT_EQ(b, g.view.keyParams);
  ASSERT_EQ(Prop(g.der, CERT_PROP_AUTH_KEY_ID, &b), 0u);
  EXPECT_EQ(b, g.view.akiKeyId);
  ASSERT_EQ(Prop(g.der, CERT_PROP_SUBJECT_KEY_ID, &b), 0u);
  EXPECT_EQ(b, g.view.ski);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(PropText(g.der, CERT_PROP_CRL_URL, &rc), g.view.crlUrl);
  EXPECT_EQ(PropText(g.der, CERT_PROP_OCSP_URL, &rc), g.view.ocspUrl);
  EXPECT_EQ(PropText(g.der, CERT_PROP_UPN, &rc), g.view.upn);
  EXPECT_EQ(PropText(g.der, CERT_PROP_PRIVATE_TEXT, &rc), "Private Unit");
  EXPECT_EQ(rc, 0u);
}

TEST(CertProperties, RsaCertificateWithEveryExtension) {
  Generated g = Generate(fx::RsaKey(2048), AllExtensions());
  CheckAgainstOpenSsl(g, 0x40, 0x1, "SHA256withRSA");
  Bytes b;
  // The exponent has a property of its own because the key value of an RSA certificate is a single
  // number; the SM2 test checks that asking for it fails there.
  ASSERT_EQ(Prop(g.der, CERT_PROP_RSA_EXPONENT, &b), 0u);
  EXPECT_EQ(b, g.view.rsaExponent);
  EXPECT_EQ(Prop(g.der, CERT_PROP_KEY_VALUE, &b), 0u);
  // 2048 bits are 256 bytes. The top bit of such a modulus is set, so its DER form has 257, and
  // the extra zero byte must not be part of the value.
  EXPECT_EQ(b.size(), 256u);
}

TEST(CertProperties, Sm2CertificateWithEveryExtension) {
  Generated g = Generate(fx::Sm2Key(), AllExtensions());
  CheckAgainstOpenSsl(g, 0x17, 0x10, "SM2+SM3");
  Bytes b;
  ASSERT_EQ(Prop(g.der, CERT_PROP_KEY_VALUE, &b), 0u);
  // An uncompressed point is the byte 0x04, 32 bytes of X and 32 bytes of Y. Dropping the prefix
  // leaves 64.
  EXPECT_EQ(b.size(), 64u) << "X then Y of a 65-byte point";
  EXPECT_NE(Prop(g.der, CERT_PROP_RSA_EXPONENT, &b), 0u) << "an SM2 key has no RSA exponent";
}

TEST(CertProperties, NameRecords) {
  Generated g = Generate(fx::Sm2Key(), AllExtensions());
  CertNameInfo info;
  // The length going in is larger than the record, so the 653 checked afterwards shows that it was
  // replaced and not left as it was.
  uint32_t cb = 1000;
  ASSERT_EQ(Cert_GetProperty(g.der.data(), static_cast<uint32_t>(g.der.size()), CERT_PROP_SUBJECT_NAME,
                             reinterpret_cast<uint8_t *>(&info), &cb),
            0u);
  EXPECT_EQ(cb, 653u) << "the length becomes the record size";
  EXPECT_STREQ(info.CN, "tessel.example");
  EXPECT_STREQ(info.OU, "Unit Tests");
  EXPECT_STREQ(info.Email, "pki@tessel.example");
  // One byte less than a record is refused, yet the needed length is still reported, so a caller
  // can allocate and call again.
  cb = 652;
  EXPECT_EQ(Cert_GetProperty(g.der.data(), static_cast<uint32_t>(g.der.size()), CERT_PROP_ISSUER_NAME,
                             reinterpret_cast<uint8_t *>(&info), &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL)
      << "a buffer shorter than a record is refused";
  EXPECT_EQ(cb, 653u);
  // Name records are stricter than plain values here: for the serial number a null length pointer
  // is accepted and nothing is copied.
  EXPECT_EQ(Cert_GetProperty(g.der.data(), static_cast<uint32_t>(g.der.size()), CERT_PROP_ISSUER_NAME,
                             reinterpret_cast<uint8_t *>(&info), nullptr),
            TESSEL_ERR_ARGUMENT)
      << "the length pointer is required";
}

TEST(CertProperties, OutputConventionAndUnknownNumbers) {
  Generated g = Generate(fx::Sm2Key(), fx::GenOptions());
  const uint8_t *p = g.der.data();
  const uint32_t n = static_cast<uint32_t>(g.der.size());
  // Four bytes cannot hold the nine-byte serial number. The refusal writes the needed length to
  // cb, which is the same convention that the size query in Prop relies on.
  uint8_t buf[4];
  uint32_t cb = 4;
  EXPECT_EQ(Cert_GetProperty(p, n, CERT_PROP_SERIAL, buf, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 9u);
  EXPECT_EQ(Cert_GetProperty(p, n, CERT_PROP_SERIAL, buf, nullptr), 0u) << "no length pointer copies nothing";
  for (uint32_t id : {0u, 11u, 21u, 22u, 24u, 28u, 50u, 102u, 104u, 0xFFFFFFFFu}) {
    // cb is set again in each round, because an earlier call may have changed it and the next one
    // reads it as the capacity of buf.
    cb = sizeof buf;
    EXPECT_EQ(Cert_GetProperty(p, n, id, buf, &cb), TESSEL_ERR_ARGUMENT) << "property " << id;
  }
  EXPECT_EQ(Cert_GetTBSProperty(nullptr, CERT_PROP_VERSION, buf, &cb), TESSEL_ERR_ARGUMENT);
}

TEST(CertProperties, AbsentExtensionsGiveEmptyResults) {
  fx::GenOptions o;
  // This removes the subject and authority key identifiers, which the generated certificates
  // otherwise carry, so that properties 18 and 19 find nothing.
  o.keyIds = false;
  for (const Bytes &der : {fx::DerOf(fx::MakeCert(fx::Sm2Key().get(), o).get()), fx::BuildCert(fx::CertSpec())}) {
    // In order, these are the CRL URL, OCSP URL, authority key identifier, subject key identifier,
    // UPN and private text. An absent extension is a success with length 0 and not an error, so
    // callers have to test the length and must not read the buffer.
    for (uint32_t id : {16u, 17u, 18u, 19u, 20u, 23u}) {
      uint8_t buf[8] = {0x77};
      uint32_t cb = sizeof buf;
      EXPECT_EQ(Cert_GetProperty(der.data(), static_cast<uint32_t>(der.size()), id, buf, &cb), 0u) << id;
      EXPECT_EQ(cb, 0u) << id;
    }
  }
}

// ---------------------------------------------- hand-made extensions

Bytes WithExtensions(std::vector<Bytes> exts) {
  // The extension list alone differs from the default shape, so a result that changes between
  // cases comes from the extension and not from another part of the certificate.
  fx::CertSpec shape;
  shape.extensions = std::move(exts);
  return fx::BuildCert(shape);
}

// Implicit tagging replaces the tag of the string with the context tag of the GeneralName
// alternative: 0x86 is alternative 6, a URI, and 0x82 is alternative 2, a DNS name. The content
// bytes stay the same.
Bytes Uri(const std::string &s) { return fx::Implicit(0x86, fx::Ia5(s)); }
Bytes Dns(const std::string &s) { return fx::Implicit(0x82, fx::Ia5(s)); }
Bytes OtherName(const std::string &oid, const Bytes &value) {
  // 0xA0 takes the place of the SEQUENCE tag, while the inner explicit [0] wraps the value and
  // leaves its own tag in place. The UPN cases depend on that, since a UTF8String is accepted
  // there and an IA5String gives an empty text.
  return fx::Implicit(0xA0, fx::Seq({fx::Oid(oid), fx::Explicit(0, value)}));
}
// DistributionPoint with a full name.
Bytes FullNamePoint(const std::vector<Bytes> &names) {
  // There are two layers with the same tag: the outer [0] is the distributionPoint field and the
  // inner 0xA0 selects the full name. The relative-name case in the table below has 0xA1 in the
  // inner place.
  return fx::Seq({fx::Explicit(0, fx::Implicit(0xA0, fx::Seq(names)))});
}

TEST(CertExtensions, TextPropertiesTable) {
  const std::string url100 = "http://" + std::string(93, 'u');
  // cb counts the terminator, so "u:1" gives 4. A length of 0 means that no matching entry was
  // found, and 1 means that the entry was there but its value was not usable, leaving the
  // terminator alone: that is the result for a UPN of the wrong string type or of 100 bytes, while
  // 99 bytes still pass. Where rc is not 0, text and cb are not compared.
  struct Case {
    const char *name;
    std::vector<Bytes> exts;
    uint32_t prop;
    uint32_t rc;
    std::string text;
    uint32_t cb;
  } cases[] = {
      {"CRL URL", {fx::Extension("2.5.29.31", fx::Seq({FullNamePoint({Uri("http://a/crl")})}))}, 16, 0,
       "http://a/crl", 13},
      {"CRL URL after a DNS name", {fx::Extension("2.5.29.31", fx::Seq({FullNamePoint({Dns("a"), Uri("u:1")})}))},
       16, 0, "u:1", 4},
      {"CRL relative name only gives the empty text",
       {fx::Extension("2.5.29.31",
                      fx::Seq({fx::Seq({fx::Explicit(0, fx::Implicit(0xA1, fx::Set({fx::Seq(
                                                          {fx::Oid("2.5.4.3"), fx::Printable("x")})})))})}))},
       16, 0, "", 0},
      {"CRL second point is not looked at when the first has a full name",
       {fx::Extension("2.5.29.31", fx::Seq({FullNamePoint({Uri("first")}), FullNamePoint({Uri("second")})}))}, 16,
       0, "first", 6},
      {"OCSP URL", {fx::Extension("1.3.6.1.5.5.7.1.1", fx::Seq({fx::Seq({fx::Oid("1.3.6.1.5.5.7.48.2"), Uri("ca")}),
                                                                 fx::Seq({fx::Oid("1.3.6.1.5.5.7.48.1"), Uri("ocsp")})}))},
       17, 0, "ocsp", 5},
      {"OCSP location not a URL", {fx::Extension("1.3.6.1.5.5.7.1.1", fx::Seq({fx::Seq({fx::Oid("1.3.6.1.5.5.7.48.1"), Dns("d")})}))},
       17, 0, "", 0},
      {"no OCSP entry", {fx::Extension("1.3.6.1.5.5.7.1.1", fx::Seq({fx::Seq({fx::Oid("1.3.6.1.5.5.7.48.2"), Uri("ca")})}))},
       17, 0, "", 0},
      {"UPN", {fx::Extension("2.5.29.17", fx::Seq({Dns("d"), OtherName("1.3.6.1.4.1.311.20.2.3", fx::Utf8("u@x"))}))},
       20, 0, "u@x", 4},
      {"UPN after another otherName",
       {fx::Extension("2.5.29.17", fx::Seq({OtherName("1.2.3.4", fx::Utf8("no")),
                                            OtherName("1.3.6.1.4.1.311.20.2.3", fx::Utf8("yes"))}))},
       20, 0, "yes", 4},
      {"otherName of another type", {fx::Extension("2.5.29.17", fx::Seq({OtherName("1.2.3.4", fx::Utf8("no"))}))}, 20,
       0, "", 0},
      {"UPN not a UTF8String", {fx::Extension("2.5.29.17", fx::Seq({OtherName("1.3.6.1.4.1.311.20.2.3", fx::Ia5("u"))}))},
       20, 0, "", 1},
      {"UPN of 100 bytes", {fx::Extension("2.5.29.17", fx::Seq({OtherName("1.3.6.1.4.1.311.20.2.3", fx::Utf8(std::string(100, 'u')))}))},
       20, 0, "", 1},
      {"UPN of 99 bytes", {fx::Extension("2.5.29.17", fx::Seq({OtherName("1.3.6.1.4.1.311.20.2.3", fx::Utf8(std::string(99, 'u')))}))},
       20, 0, std::string(99, 'u'), 100},
      {"private text", {fx::Extension(kOidPrivateText, fx::Ia5("Dept"))}, 23, 0, "Dept", 5},
      {"private text with the wrong tag", {fx::Extension(kOidPrivateText, fx::Utf8("Dept"))}, 23, TESSEL_ERR_TAG, "",
       0},
      {"first of two equal extensions is used",
       {fx::Extension(kOidPrivateText, fx::Ia5("one")), fx::Extension(kOidPrivateText, fx::Ia5("two"))}, 23, 0, "one",
       4},
      {"long CRL URL through the property", {fx::Extension("2.5.29.31", fx::Seq({FullNamePoint({Uri(url100)})}))}, 16,
       0, url100, 101},
  };
  for (const Case &c : cases) {
    Bytes der = WithExtensions(c.exts);
    char buf[256];
    // The filler is not zero, so a text that lacks its terminator runs on into it and fails the
    // comparison.
    memset(buf, 0x7E, sizeof buf);
    uint32_t cb = sizeof buf;
    uint32_t rc = Cert_GetProperty(der.data(), static_cast<uint32_t>(der.size()), c.prop,
                                   reinterpret_cast<uint8_t *>(buf), &cb);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc != 0) continue;
    EXPECT_EQ(cb, c.cb) << c.name;
    // The search for the terminator is bounded by the returned length. With cb 0 it gives the
    // empty text without reading the filler.
    EXPECT_EQ(std::string(buf, strnlen(buf, cb)), c.text) << c.name;
  }
}

TEST(CertExtensions, KeyIdentifiers) {
  // The two identifiers treat emptiness differently. An authority key identifier without its
  // optional first field is a success with no bytes, while an empty subject key identifier is an
  // encoding error. The subject key identifier is also taken under any tag, as the 0x80 case
  // shows.
  struct Case {
    const char *name;
    Bytes ext;
    uint32_t prop;
    uint32_t rc;
    Bytes expected;
  } cases[] = {
      {"authority key id", fx::Extension("2.5.29.35", fx::Seq({fx::Implicit(0x80, fx::OctetString({1, 2, 3}))})), 18, 0,
       {1, 2, 3}},
      {"authority key id without key identifier",
       fx::Extension("2.5.29.35", fx::Seq({fx::Implicit(0x82, fx::Int({9}))})), 18, 0, {}},
      {"subject key id", fx::Extension("2.5.29.14", fx::OctetString(Bytes(20, 0xAB))), 19, 0, Bytes(20, 0xAB)},
      {"subject key id of any tag", fx::Extension("2.5.29.14", fx::Tlv(0x80, {4, 5})), 19, 0, {4, 5}},
      {"empty subject key id", fx::Extension("2.5.29.14", fx::OctetString({})), 19, TESSEL_ERR_ENCODING_FORMAT, {}},
  };
  for (const Case &c : cases) {
    Bytes der = WithExtensions({c.ext});
    Bytes out;
    uint32_t rc = Prop(der, c.prop, &out);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0) {
      EXPECT_EQ(out, c.expected) << c.name;
    }
  }
  // A 20-byte key identifier buffer never receives more than 20 bytes.
  Bytes der = WithExtensions({fx::Extension("2.5.29.14", fx::OctetString(Bytes(32, 0xCD)))});
  // The function is told 20 bytes for a 32-byte identifier. The first byte staying 0 shows that a
  // value that does not fit is refused outright and not cut to the buffer.
  uint8_t ski[21] = {};
  uint32_t cb = 20;
  EXPECT_EQ(Cert_GetProperty(der.data(), static_cast<uint32_t>(der.size()), 19, ski, &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 32u);
  EXPECT_EQ(ski[0], 0);
}

TEST(CertExtensions, UrlReaderBuffers) {
  Bytes value = fx::Seq({FullNamePoint({Uri("http://x")})});
  char buf[16];
  uint32_t cb = 0;
  ASSERT_EQ(X509_DecodeCRLDistPoints(value.data(), static_cast<uint32_t>(value.size()), nullptr, &cb), 0u);
  EXPECT_EQ(cb, 9u);
  cb = 8;
  EXPECT_EQ(X509_DecodeCRLDistPoints(value.data(), static_cast<uint32_t>(value.size()), buf, &cb), TESSEL_ERR_CODING);
  cb = 9;
  ASSERT_EQ(X509_DecodeCRLDistPoints(value.data(), static_cast<uint32_t>(value.size()), buf, &cb), 0u);
  EXPECT_STREQ(buf, "http://x");
  // A full name without a URL leaves buffer and length alone.
  Bytes noUrl = fx::Seq({FullNamePoint({Dns("d")})});
  // Both values act as markers. The reader succeeds whether or not it found a URL, so a caller has
  // to set the buffer and the length beforehand to tell the two outcomes apart.
  strcpy(buf, "keep");
  cb = 5;
  ASSERT_EQ(X509_DecodeCRLDistPoints(noUrl.data(), static_cast<uint32_t>(noUrl.size()), buf, &cb), 0u);
  EXPECT_EQ(cb, 5u);
  EXPECT_STREQ(buf, "keep");
}

// A UUID-based OID (2.25.<128-bit number>, X.667) on an extension: the
// certificate decodes and the extension is found by the OID in full.
TEST(CertExtensions, UuidOidIsKeptInFull) {
  const char kUuidOid[] = "2.25.329800735698586629295641978511506172918";
  PkeyPtr key = fx::RsaKey(2048);
  X509Ptr cert = fx::MakeCert(key.get(), fx::GenOptions());
  // The second argument, 1, limits the conversion to the dotted numeric form, so no name lookup
  // takes part.
  ASN1_OBJECT *obj = OBJ_txt2obj(kUuidOid, 1);
  ASSERT_NE(obj, nullptr);
  // An extension value is itself DER inside an OCTET STRING. These four bytes are a complete inner
  // OCTET STRING, and the decoder has to hand back all four, header included.
  const uint8_t value[] = {0x04, 0x02, 0xAB, 0xCD};
  ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, value, sizeof value);
  // OpenSSL copies the object and the data into the extension, and X509_add_ext copies the
  // extension into the certificate, so all three are still owned here and have to be freed.
  X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  EXPECT_EQ(X509_add_ext(cert.get(), ext, -1), 1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
  // The added extension changes the signed part, so the certificate is signed again. X509_sign
  // returns the signature length on success, hence the test for more than 0.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  Bytes der = fx::DerOf(cert.get());
  // 06 is the OID tag and 14 the length, 20 bytes. The first, 0x69, is 2 * 40 + 25 = 105 for
  // "2.25". The other 19 hold the 128-bit arc at 7 bits per byte, since 18 bytes would carry only
  // 126 bits.
  ASSERT_NE(fx::ToHex(der).find("06146983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776"), std::string::npos)
      << "the arc in 19 base-128 bytes";

  AsnTBSCert *tbs = nullptr;
  ASSERT_EQ(Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), &tbs), 0u);
  // The lookup compares the dotted text, so an arc cut to a machine word during decoding would not
  // be found. The result belongs to tbs and is used up before Mem_Free.
  const AsnExtension *e = X509_FindExtension(tbs, kUuidOid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Bytes(e->extnValue.pb, e->extnValue.pb + e->extnValue.cb), Bytes(value, value + sizeof value));
  Mem_Free(&tbs);
  // Starting at 1 makes the later check for 0 prove that the call set it. The properties read here
  // have nothing to do with the extension and have to work beside it.
  uint32_t rc = 1;
  EXPECT_EQ(PropU32(der, CERT_PROP_SIGN_ALG, &rc), 0x40u);
  EXPECT_EQ(rc, 0u);
  CertNameInfo subject;
  uint32_t cb = sizeof subject;
  ASSERT_EQ(Cert_GetProperty(der.data(), static_cast<uint32_t>(der.size()), CERT_PROP_SUBJECT_NAME,
                             reinterpret_cast<uint8_t *>(&subject), &cb),
            0u);
  EXPECT_STREQ(subject.CN, "tessel.example");
}

// ------------------------------------------- certificate information

struct InfoOut {
  // The length members hold the buffer capacity before the call and the real length after it, so
  // each call needs a fresh object. The version starts at a value that no certificate has, which
  // exposes an output that was never written. The key buffer just holds an RSA-2048 modulus.
  uint32_t version = 0xEEEE, signAlg = 0, pkAlg = 0;
  uint8_t serial[32] = {};
  uint32_t cbSerial = sizeof serial;
  CertNameInfo issuer{}, subject{};
  CertTime notBefore{}, notAfter{};
  uint8_t uid[CERT_SUBJECT_UID_BUFFER] = {};
  uint8_t key[256] = {};
  uint32_t cbKey = sizeof key;
  char crl[CERT_CRL_URL_BUFFER] = {};
};

// Keeps the long argument list in one place. The subject unique identifier comes between the
// validity times and the subject name, an order that is easy to get wrong where neighbouring
// pointers share a type.
uint32_t Info(const Bytes &der, InfoOut *o) {
  return Cert_GetCertInfoEx2(der.data(), static_cast<uint32_t>(der.size()), &o->version, o->serial, &o->cbSerial,
                             &o->signAlg, &o->issuer, &o->notBefore, &o->notAfter, o->uid, &o->subject, &o->pkAlg,
                             o->key, &o->cbKey, o->crl);
}

// RFC 5280 4.1.2.6: a certificate may have an empty subject when its
// subject alternative name is critical.
TEST(CertDecodeName, CertificateWithAnEmptySubject) {
  fx::CertSpec shape;
  shape.subject = fx::Seq({});
  shape.extensions = {fx::Extension("2.5.29.17", fx::Seq({fx::Implicit(0x82, fx::Ia5("host.example"))}), true)};
  Bytes der = fx::BuildCert(shape);
  // OpenSSL has to accept the certificate first, so that a failure further down is due to the
  // decoder and not to a badly built input.
  X509Ptr ossl = fx::ParseDer(der);
  ASSERT_NE(ossl, nullptr) << "OpenSSL reads it";
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(ossl.get())), 0);

  AsnTBSCert *tbs = nullptr;
  ASSERT_EQ(Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), &tbs), 0u);
  // The decoded record keeps the name as it was encoded, header included, so an empty subject is
  // the two bytes 30 00 and not a length of 0.
  EXPECT_EQ(Bytes(tbs->Subject.pb, tbs->Subject.pb + tbs->Subject.cb), Bytes({0x30, 0x00}));
  const AsnExtension *san = X509_FindExtension(tbs, "2.5.29.17");
  ASSERT_NE(san, nullptr);
  EXPECT_EQ(san->critical, 1u);
  Mem_Free(&tbs);
  Bytes b;
  ASSERT_EQ(Prop(der, CERT_PROP_SUBJECT, &b), 0u);
  EXPECT_EQ(b, Bytes({0x30, 0x00}));
  CertNameInfo subject;
  memset(&subject, 0x55, sizeof subject);
  uint32_t cb = sizeof subject;
  ASSERT_EQ(Cert_GetProperty(der.data(), static_cast<uint32_t>(der.size()), CERT_PROP_SUBJECT_NAME,
                             reinterpret_cast<uint8_t *>(&subject), &cb),
            0u);
  const CertNameInfo zero{};
  EXPECT_EQ(memcmp(&subject, &zero, sizeof subject), 0);
  // The one-call function has to cope with the empty subject too. The filled issuer name shows
  // that the blank subject is a result and not a sign that names were skipped.
  InfoOut o;
  ASSERT_EQ(Info(der, &o), 0u);
  EXPECT_STREQ(o.issuer.CN, "Test CA");
  EXPECT_STREQ(o.subject.CN, "");
}

TEST(CertInfoEx2, AllOutputsOfAnSm2Certificate) {
  fx::GenOptions opt = AllExtensions();
  // Without an OU in the subject, the private text extension is used for it. With one present,
  // this test could not reach the replacement.
  opt.withOU = false;
  Generated g = Generate(fx::Sm2Key(), opt);
  InfoOut o;
  ASSERT_EQ(Info(g.der, &o), 0u);
  EXPECT_EQ(o.version, 2u);
  EXPECT_EQ(Bytes(o.serial, o.serial + o.cbSerial), g.view.serial);
  EXPECT_EQ(o.signAlg, 0x17u);
  EXPECT_EQ(o.pkAlg, 0x10u);
  EXPECT_STREQ(o.subject.CN, "tessel.example");
  EXPECT_STREQ(o.issuer.O, "Tessel Test");
  EXPECT_STREQ(o.subject.OU, "Private Unit") << "the private extension stands in for a missing OU";
  ExpectTime(o.notBefore, g.view.notBefore, "notBefore");
  ExpectTime(o.notAfter, g.view.notAfter, "notAfter");
  EXPECT_EQ(Bytes(o.key, o.key + o.cbKey), g.view.keyValue);
  EXPECT_STREQ(o.crl, "http://crl.tessel.example/ca.crl");
  EXPECT_EQ(o.uid[0], 0) << "no subject unique identifier: an empty text";

  // The property getter does not fill OU from the extension.
  CertNameInfo subject;
  // The same certificate is read through the other interface to mark the difference: the
  // replacement of OU belongs to Cert_GetCertInfoEx2, while the name record shows only what the
  // subject holds.
  uint32_t cb = sizeof subject;
  ASSERT_EQ(Cert_GetProperty(g.der.data(), static_cast<uint32_t>(g.der.size()), CERT_PROP_SUBJECT_NAME,
                             reinterpret_cast<uint8_t *>(&subject), &cb),
            0u);
  EXPECT_STREQ(subject.OU, "");

  // Every output may be left out.
  EXPECT_EQ(Cert_GetCertInfoEx2(g.der.data(), static_cast<uint32_t>(g.der.size()), nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
}

TEST(CertInfoEx2, TraceLines) {
  char path[] = "/tmp/tessel_x509_traceXXXXXX";
  // mkstemp creates the file and puts the real name into path. The descriptor is closed at once
  // because the log is given the name and not the descriptor.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  char oldPath[300];
  // The log file and mask are shared by the whole process. They are saved here and put back before
  // the next ASSERT, which would leave the function early and let later tests write to the
  // temporary file.
  Log_GetFile(oldPath, sizeof oldPath);
  uint32_t oldMask = Log_GetMask();
  Log_SetFile(path);
  Log_SetMask(LOG_ASN);
  Generated g = Generate(fx::Sm2Key(), AllExtensions());
  InfoOut o;
  EXPECT_EQ(Info(g.der, &o), 0u);
  Log_SetMask(oldMask);
  Log_SetFile(oldPath);
  std::string trace;
  ASSERT_TRUE(fx::ReadFile(path, &trace));
  unlink(path);
  // Each search starts where the last match began, so the lines must appear in this order, though
  // others may stand between them. A missing line leaves pos unchanged, so the remaining ones are
  // still checked.
  size_t pos = 0;
  for (const char *line : {"Cert_GetCertInfoEx2(),begin", "  cbCert=", "before Cert_DecodeCertInfo()...",
                           "before CheckAndCopyData()...", "before Cert_DecodeName()...", "before validity()...",
                           "before Subject()...", "before SubjectUniqueIdentifier()...", "before CRLDistPoints()...",
                           "before X509_DecodeCRLDistPoints()...", "before free()...", "Cert_GetCertInfoEx2(),ret:0x0"}) {
    size_t at = trace.find(line, pos);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line;
    if (at != std::string::npos) pos = at;
  }
}

TEST(CertInfoEx2, Failures) {
  struct Case {
    const char *name;
    fx::CertSpec shape;
    uint32_t rc;
  };
  // Each shape departs from the default in one respect, which ties the expected code to a single
  // cause.
  fx::CertSpec longUrl, longText, bigUid, unknownSign, compressedKey, okUid;
  longUrl.extensions = {fx::Extension("2.5.29.31", fx::Seq({FullNamePoint({Uri(std::string(100, 'h'))})}))};
  longText.extensions = {fx::Extension(kOidPrivateText, fx::Ia5(std::string(64, 't')))};
  // The identifier is stored with a terminator, so one that fills the buffer exactly is already
  // too large. okUid below is one byte shorter and has to succeed, which fixes the limit from both
  // sides.
  bigUid.subjectUid = Bytes(CERT_SUBJECT_UID_BUFFER, 0x11);
  unknownSign.sigAlg = "1.3.101.112";
  // A compressed point has the prefix 0x02 and the 32 bytes of X alone. The algorithm and curve
  // are those of the SM2 key, so the form of the point is what gets refused.
  compressedKey.spki = fx::Seq({fx::Seq({fx::Oid("1.2.840.10045.2.1"), fx::Oid("1.2.156.10197.1.301")}),
                                fx::BitString(Bytes(33, 0x02))});
  okUid.subjectUid = Bytes(CERT_SUBJECT_UID_BUFFER - 1, 0x11);
  Case cases[] = {
      {"CRL URL of 100 characters", longUrl, TESSEL_ERR_CODING},
      {"private text of 64 characters for a missing OU", longText, TESSEL_ERR_BUFFER_TOO_SMALL},
      {"subject unique identifier larger than its buffer", bigUid, TESSEL_ERR_BUFFER_TOO_SMALL},
      {"subject unique identifier that fits", okUid, 0},
      {"unknown signature algorithm", unknownSign, TESSEL_ERR_ALG_OID},
      {"compressed EC point", compressedKey, TESSEL_ERR_DATA_FORMAT},
  };
  for (const Case &c : cases) {
    InfoOut o;
    EXPECT_EQ(Info(fx::BuildCert(c.shape), &o), c.rc) << c.name;
  }
  InfoOut o;
  // The SEQUENCE announces three content bytes and only two follow.
  Bytes garbage = {0x30, 0x03, 0x02, 0x01};
  EXPECT_NE(Info(garbage, &o), 0u);
}

TEST(CertInfoEx2, SubjectUniqueIdentifierIsTerminated) {
  fx::CertSpec shape;
  shape.subjectUid = {0x41, 0x42, 0x43};
  shape.issuerUid = {0x44};
  Bytes der = fx::BuildCert(shape);
  InfoOut o;
  // InfoOut starts out zeroed, which would hide a missing terminator. With 0x7F in the buffer, the
  // comparison with "ABC" passes only if a zero was written after it.
  memset(o.uid, 0x7F, sizeof o.uid);
  ASSERT_EQ(Info(der, &o), 0u);
  EXPECT_STREQ(reinterpret_cast<char *>(o.uid), "ABC");
  Bytes b;
  // The properties return the bare bytes of the identifiers: three here, without the terminator
  // that the one-call function adds.
  ASSERT_EQ(Prop(der, CERT_PROP_SUBJECT_UID, &b), 0u);
  EXPECT_EQ(b, Bytes({0x41, 0x42, 0x43}));
  ASSERT_EQ(Prop(der, CERT_PROP_ISSUER_UID, &b), 0u);
  EXPECT_EQ(b, Bytes({0x44}));
}

TEST(CertTimes, TimeFormsAndTheCenturyRule) {
  // The cases stand on both sides of the change of century: 49 becomes 2049 and 50 becomes 1950.
  // 69 and 70 lie around the Unix epoch and have to follow the same rule. A fraction is kept as
  // tenths, so ".7" gives 7.
  struct Case {
    const char *name;
    Bytes notBefore;
    uint16_t year;
    uint8_t second, fraction;
  } cases[] = {
      {"UTCTime 49 is 2049", fx::Utc("491231235959Z"), 2049, 59, 0},
      // RFC 5280 4.1.2.5.1: 50 to 99 are the 1900s.
      {"UTCTime 50 is 1950", fx::Utc("500101000000Z"), 1950, 0, 0},
      {"UTCTime 69 is 1969", fx::Utc("690101000000Z"), 1969, 0, 0},
      {"UTCTime 70 is 1970", fx::Utc("700101000000Z"), 1970, 0, 0},
      {"GeneralizedTime", fx::Generalized("20510203040506Z"), 2051, 6, 0},
      {"GeneralizedTime with tenths", fx::Generalized("20510203040506.7Z"), 2051, 6, 7},
  };
  for (const Case &c : cases) {
    fx::CertSpec shape;
    shape.notBefore = c.notBefore;
    Bytes der = fx::BuildCert(shape);
    Bytes b;
    ASSERT_EQ(Prop(der, CERT_PROP_NOT_BEFORE, &b), 0u) << c.name;
    CertTime t;
    memcpy(&t, b.data(), sizeof t);
    EXPECT_EQ(t.wYear, c.year) << c.name;
    EXPECT_EQ(t.bSecond, c.second) << c.name;
    EXPECT_EQ(t.bFraction, c.fraction) << c.name;
    // Written back, every time here takes the form it came in: UTCTime
    // for 1950 to 2049, GeneralizedTime beyond.
    AsnTBSCert *tbs = nullptr;
    ASSERT_EQ(Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), &tbs), 0u) << c.name;
    // The usual two steps, a size query and then the real call, turn the decoded record back into
    // DER. It has to equal the bytes that Cert_SplitSigned takes from the certificate, since a
    // change in the form of a time would alter the signed data.
    uint32_t cb = 0;
    EXPECT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT, tbs, nullptr, &cb), 0u) << c.name;
    Bytes again(cb);
    EXPECT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT, tbs, again.data(), &cb), 0u) << c.name;
    Mem_Free(&tbs);
    // The signed part is always shorter than the certificate around it, so the certificate's size
    // is enough. The buffer is cut to the real length before the comparison.
    Bytes tbsDer(der.size());
    uint8_t sig[128];
    uint32_t cbTbs = static_cast<uint32_t>(tbsDer.size()), cbSig = sizeof sig, alg = 0;
    ASSERT_EQ(Cert_SplitSigned(der.data(), static_cast<uint32_t>(der.size()), tbsDer.data(), &cbTbs, &alg, sig,
                               &cbSig),
              0u);
    tbsDer.resize(cbTbs);
    EXPECT_EQ(fx::ToHex(again), fx::ToHex(tbsDer)) << c.name;
  }
  // t is used again on purpose: the first parse leaves a fraction of 7, so the 0 expected after
  // the second shows that the field is reset when the text has no fraction.
  CertTime t{};
  CertTime_Parse("20240102030405.7", &t);
  EXPECT_EQ(t.bFraction, 7);
  EXPECT_EQ(t.wYear, 2024);
  EXPECT_EQ(t.bSecond, 5);
  CertTime_Parse("20240102030405", &t);
  EXPECT_EQ(t.bFraction, 0) << "exactly fourteen digits";
  // There is no result to compare here. Either pointer may be null, and the call has to return
  // without using it.
  CertTime_Parse(nullptr, &t);
  CertTime_Parse("20240102030405", nullptr);
}

TEST(CertVersion, AbsentVersionIsZero) {
  fx::CertSpec shape;
  // The version field is optional and its default, version 1, is encoded as 0. PropU32 also
  // returns 0 on failure, so rc has to be checked too.
  shape.withVersion = false;
  Bytes der = fx::BuildCert(shape);
  uint32_t rc = 0;
  EXPECT_EQ(PropU32(der, CERT_PROP_VERSION, &rc), 0u);
  EXPECT_EQ(rc, 0u);
  AsnTBSCert *raw = nullptr;
  ASSERT_EQ(Cert_DecodeCertInfoRaw(der.data(), static_cast<uint32_t>(der.size()), &raw), 0u);
  EXPECT_EQ(raw->Extensions.cItems, 0u);
  Mem_Free(&raw);
}

// ------------------------------------------------------------- keys

TEST(CertKeys, AlgorithmsAndPoints) {
  Bytes sm2 = fx::DerOf(fx::MakeCert(fx::Sm2Key().get(), fx::GenOptions()).get());
  Bytes rsa = fx::DerOf(fx::MakeCert(fx::RsaKey(2048).get(), fx::GenOptions()).get());
  fx::CertSpec p256Spec;
  PkeyPtr p256 = fx::P256Key();
  p256Spec.spki = fx::SpkiOf(p256.get());
  Bytes ecc = fx::BuildCert(p256Spec);

  // The two elliptic-curve keys get the same number, 0x1040, from Cert_GetPKInfoKey, and
  // Cert_GetPublicKey is what sets SM2 apart as 0x10. The table refers to the certificates above
  // and does not copy them, so they have to outlive it.
  struct Case {
    const char *name;
    const Bytes &der;
    uint32_t pkAlg;      // Cert_GetPublicKey / property 25
    uint32_t plainAlg;   // Cert_GetPKInfoKey
    size_t keyLength;
    uint32_t probe;      // Cert_GetKeyAlgId
  } cases[] = {
      {"SM2", sm2, 0x10, 0x1040, 64, 0x10},
      {"RSA-2048", rsa, 0x1, 0x1, 256, 0x1},
      {"P-256, short enough to count as a key record", ecc, 0x1040, 0x1040, 64, 0x30},
  };
  for (const Case &c : cases) {
    uint8_t key[512];
    uint32_t cbKey = sizeof key, alg = 0;
    ASSERT_EQ(Cert_GetPublicKey(c.der.data(), static_cast<uint32_t>(c.der.size()), &alg, key, &cbKey), 0u) << c.name;
    EXPECT_EQ(alg, c.pkAlg) << c.name;
    EXPECT_EQ(cbKey, c.keyLength) << c.name;
    AsnTBSCert *tbs = nullptr;
    // Cert_GetPKInfoKey works on a decoded record and not on DER, so the certificate is decoded
    // first. PKInfo is part of tbs, which is released only after that call.
    ASSERT_EQ(Cert_DecodeCertInfoRaw(c.der.data(), static_cast<uint32_t>(c.der.size()), &tbs), 0u);
    uint32_t plain = 0, cbPlain = sizeof key;
    EXPECT_EQ(Cert_GetPKInfoKey(&tbs->PKInfo, &plain, key, &cbPlain), 0u) << c.name;
    EXPECT_EQ(plain, c.plainAlg) << c.name;
    EXPECT_EQ(cbPlain, c.keyLength) << c.name;
    Mem_Free(&tbs);
    EXPECT_EQ(Cert_GetKeyAlgId(c.der.data(), static_cast<uint32_t>(c.der.size())), c.probe) << c.name;
  }
}

TEST(CertKeys, EccPointAndProbe) {
  // The leading 0x04 marks an uncompressed point and is dropped, so four bytes give three. Other
  // prefixes are refused, and so is a length of 0, which counts as bad data and not as a bad
  // argument.
  const uint8_t point[] = {0x04, 1, 2, 3};
  uint8_t out[8];
  uint32_t cb = sizeof out;
  ASSERT_EQ(Cert_GetEccPoint(point, sizeof point, out, &cb), 0u);
  EXPECT_EQ(cb, 3u);
  const uint8_t compressed[] = {0x02, 1, 2, 3};
  EXPECT_EQ(Cert_GetEccPoint(compressed, sizeof compressed, out, &cb), TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(Cert_GetEccPoint(point, 0, out, &cb), TESSEL_ERR_DATA_FORMAT);

  // These bytes are not valid DER, so the answer can only come from the length. That is also why
  // the small P-256 certificate above is reported as a key record.
  Bytes small(200, 0xFF);
  EXPECT_EQ(Cert_GetKeyAlgId(small.data(), 200), 0x30u) << "short inputs are key records without parsing";
  // The outer length 0x040D is 1037, and with the 4 header bytes that makes 1041, the size the
  // record is filled up to. It is too long for the length rule, so here the content has to be
  // recognised.
  Bytes record = {0x30, 0x82, 0x04, 0x0D, 0x02, 0x01, 0x01, 0x04, 0x04, 'S', 'D', 'K', 'S', 0x04, 0x82, 0x04, 0x00};
  record.resize(1041, 0xAA);
  EXPECT_EQ(Cert_GetKeyAlgId(record.data(), 1041), 0x30u);
  // Long enough to be examined, and neither a key record nor a certificate.
  Bytes junk(400, 0x30);
  EXPECT_EQ(Cert_GetKeyAlgId(junk.data(), 400), CERT_KEY_ALG_UNREADABLE);
}

TEST(CertSplit, MatchesTheEncodedParts) {
  Generated g = Generate(fx::RsaKey(2048), fx::GenOptions());
  std::vector<uint8_t> tbs(g.der.size());
  uint8_t sig[512];
  uint32_t cbTbs = static_cast<uint32_t>(tbs.size()), cbSig = sizeof sig, alg = 0;
  ASSERT_EQ(Cert_SplitSigned(g.der.data(), static_cast<uint32_t>(g.der.size()), tbs.data(), &cbTbs, &alg, sig, &cbSig),
            0u);
  EXPECT_EQ(alg, 0x40u);
  // The to-be-signed part is the certificate's first element.
  unsigned char *reenc = nullptr;
  // OpenSSL encodes the signed part afresh and, as reenc is null, allocates the buffer itself,
  // which is why OPENSSL_free follows.
  int n = i2d_re_X509_tbs(g.cert.get(), &reenc);
  EXPECT_EQ(Bytes(tbs.begin(), tbs.begin() + cbTbs), Bytes(reenc, reenc + n));
  OPENSSL_free(reenc);
  // This pointer refers to the signature inside the certificate and is not freed. Its data leaves
  // out the count of unused bits that begins a BIT STRING, and the split has to do the same.
  const ASN1_BIT_STRING *osig = nullptr;
  X509_get0_signature(&osig, nullptr, g.cert.get());
  EXPECT_EQ(Bytes(sig, sig + cbSig), Bytes(osig->data, osig->data + osig->length));

  fx::CertSpec unknown;
  unknown.sigAlg = "1.3.101.112";
  Bytes der = fx::BuildCert(unknown);
  // The previous call replaced cbTbs with the length it wrote, so the full capacity is set again.
  // Otherwise a short buffer could hide the error expected for the algorithm.
  cbTbs = static_cast<uint32_t>(tbs.size());
  EXPECT_EQ(Cert_SplitSigned(der.data(), static_cast<uint32_t>(der.size()), tbs.data(), &cbTbs, &alg, sig, &cbSig),
            TESSEL_ERR_ALG_OID);
}

// ------------------------------------------------------- bad input

// Every prefix of a certificate with all extensions, in a buffer of exactly
// that size: each call fails cleanly or succeeds, and the sanitizer sees
// any read past the end.
TEST(CertBadInput, EveryPrefix) {
  Generated g = Generate(fx::RsaKey(2048), AllExtensions());
  for (size_t n = 0; n < g.der.size(); ++n) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n == 0 ? 1 : n]);
    memcpy(buf.get(), g.der.data(), n);
    InfoOut o;
    uint32_t rc = Cert_GetCertInfoEx2(buf.get(), static_cast<uint32_t>(n), &o.version, o.serial, &o.cbSerial,
                                      &o.signAlg, &o.issuer, &o.notBefore, &o.notAfter, o.uid, &o.subject, &o.pkAlg,
                                      o.key, &o.cbKey, o.crl);
    // For an empty input no particular result is demanded, just that the call returns.
    if (n >= 1) {
      EXPECT_NE(rc, 0u) << "a cut certificate does not decode (" << n << " bytes)";
    }
    // The range takes in numbers that name no property, so the rejection of unknown ones is also
    // tried on cut certificates.
    for (uint32_t id = 0; id <= 104; ++id) {
      uint8_t out[700];
      uint32_t cb = sizeof out;
      (void)Cert_GetProperty(buf.get(), static_cast<uint32_t>(n), id, out, &cb);
      // Checked whatever the call returned: the length left in cb must not lead a caller past the
      // end of out.
      EXPECT_LE(cb, sizeof out);
    }
  }
}

// ------------------------------------------------ code-page converters

#if !defined(_WIN32)
// (On Windows the conversions go through the system, not iconv.)
// Counts of the converters opened and closed in the process; the
// definitions of iconv_open and iconv_close below count and hand on to the
// C library's.
std::atomic<int> g_convertersOpened{0};
// The counters are atomic because threads open and close converters independently. The wrappers
// that change them stand outside this namespace but in the same source file, so they can still
// reach them.
std::atomic<int> g_convertersClosed{0};

// Converting a name's UTF8String values costs one converter per code-page
// pair and thread, not one per value: decoding the name again opens none,
// and the thread's converters are closed when it ends.
TEST(CodePageConverters, OpenedOncePerThreadAndClosedAtItsEnd) {
  Bytes name = fx::Name({{"2.5.4.6", fx::Utf8("CN")},
                         {"2.5.4.8", fx::Utf8("Beijing")},
                         {"2.5.4.7", fx::Utf8("\xe6\xb5\xb7\xe6\xb7\x80")},
                         {"2.5.4.10", fx::Utf8("Tessel")},
                         {"2.5.4.3", fx::Utf8("tessel.example")}});
  // Ansi converts on the main thread and may open converters of its own, so it has to run before
  // the starting counts are taken.
  const std::string locality = Ansi("\xe6\xb5\xb7\xe6\xb7\x80");
  const int opened0 = g_convertersOpened, closed0 = g_convertersClosed;
  int afterFirst = -1, afterAll = -1;
  bool ok = true;
  // A new thread starts without converters, so what it opens can be counted from nothing. The
  // variables it writes are read by the test only after join.
  std::thread worker([&] {
    CertNameInfo n;
    ok = Cert_DecodeName(name.data(), static_cast<uint32_t>(name.size()), &n) == 0 && std::string(n.L) == locality;
    afterFirst = g_convertersOpened - opened0;
    // A single converter opened per decoded name would add a hundred to the count, far from the
    // equality checked below. The loop ends at the first failure.
    for (int i = 0; i < 100 && ok; ++i)
      ok = Cert_DecodeName(name.data(), static_cast<uint32_t>(name.size()), &n) == 0 &&
           std::string(n.CN) == "tessel.example";
    afterAll = g_convertersOpened - opened0;
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_GE(afterFirst, 1);
  EXPECT_LE(afterFirst, 2) << "UTF-8 to UTF-16, UTF-16 to the code page";
  EXPECT_EQ(afterAll, afterFirst) << "a name decoded again opens no converter";
  // Both differences are read after join, when the thread's own objects have been destroyed. Equal
  // numbers mean that none of its converters was left open.
  EXPECT_EQ(g_convertersClosed - closed0, g_convertersOpened - opened0) << "closed when the thread ends";
}

// A converter used again starts in its initial shift state, whatever the
// last conversion left (here a failure in the middle of ISO-2022-JP's
// two-byte mode, which would otherwise put an escape before "A").
TEST(CodePageConverters, AReusedConverterStartsInItsInitialState) {
  // The first three bytes are one ideograph, which switches the output to two-byte mode, and 0xFF
  // can never occur in UTF-8, so the conversion stops with that mode still active.
  char out[32];
  EXPECT_EQ(Plat_ConvertText("ISO-2022-JP", "UTF-8", "\xe6\x97\xa5\xff", 4, out, sizeof out), -1);
  ASSERT_EQ(Plat_ConvertText("ISO-2022-JP", "UTF-8", "A", 1, out, sizeof out), 1);
  EXPECT_EQ(out[0], 'A');
  // The same pair without an output buffer, where only the length is counted. A state left over
  // from the failure would add the three-byte escape and give 4 instead of 1.
  EXPECT_EQ(Plat_ConvertText("ISO-2022-JP", "UTF-8", "\xe6\x97\xa5\xff", 4, nullptr, 0), -1);
  EXPECT_EQ(Plat_ConvertText("ISO-2022-JP", "UTF-8", "A", 1, nullptr, 0), 1);
}
#endif  // iconv

TEST(CertBadInput, NullArguments) {
  // The pointer starts out non-null, so the test can see that a refused call still clears it. A
  // caller that frees it on every path then does not free a stray address.
  AsnTBSCert *tbs = reinterpret_cast<AsnTBSCert *>(1);
  EXPECT_EQ(Cert_DecodeCertInfo(nullptr, 10, &tbs), TESSEL_ERR_ARGUMENT);
  EXPECT_EQ(tbs, nullptr);
  EXPECT_EQ(Cert_DecodeCertInfo(reinterpret_cast<const uint8_t *>("x"), 1, nullptr), TESSEL_ERR_ARGUMENT);
  EXPECT_EQ(Cert_GetPkAlgId(nullptr, nullptr), TESSEL_ERR_ARGUMENT);
}

}  // namespace

#if !defined(_WIN32)
// A definition in the program itself comes before the C library's when symbols are resolved, so
// calls made elsewhere in the process arrive here too. RTLD_NEXT looks past this definition; an
// ordinary lookup would find it again and recurse without end.
extern "C" iconv_t iconv_open(const char *tocode, const char *fromcode) {
  using Fn = iconv_t (*)(const char *, const char *);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "iconv_open"));
  iconv_t cd = real(tocode, fromcode);
  // iconv_open reports failure as -1 cast to its handle type. Such a result is never closed, so
  // counting it would upset the balance between the two counters.
  if (cd != reinterpret_cast<iconv_t>(-1)) ++g_convertersOpened;
  return cd;
}

extern "C" int iconv_close(iconv_t cd) {
  using Fn = int (*)(iconv_t);
  // The address is looked up once, at the first call, and C++ makes that initialisation happen
  // once even if several threads arrive together.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "iconv_close"));
  ++g_convertersClosed;
  return real(cd);
}
#endif
