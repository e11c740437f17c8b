// CTessel::GetCertInfo as an application sees it: this test links only
// libtessel.so, which loads libdecodecert.so from its own folder at the
// first call, on an object that has no device open.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tests/certinfo/certinfo_oracle.h"
#include "tests/x509/x509_fixtures.h"

namespace {

using fx::Bytes;

struct Answer {
  int rc;
  std::string text;
};

// Asks twice: a null buffer yields the needed size, then a buffer of that size takes the text. A
// failure of either call comes back in rc with no text; success with a size of 0 becomes -1,
// because even an empty text needs its terminator.
Answer Ask(CTessel &t, Bytes der, uint32_t type) {
  unsigned int cb = 0;
  int rc = t.GetCertInfo(der.data(), static_cast<unsigned>(der.size()), type, nullptr, cb);
  if (rc != 0) return {rc, ""};
  // The filler is not zero, so the check of the last byte passes only if the call wrote the
  // terminator itself.
  std::string buf(cb, '\x7f');
  rc = t.GetCertInfo(der.data(), static_cast<unsigned>(der.size()), type, &buf[0], cb);
  if (rc != 0 || cb == 0) return {rc == 0 ? -1 : rc, ""};
  EXPECT_EQ(buf[cb - 1], '\0') << "type " << type;
  return {0, buf.substr(0, cb - 1)};
}

// Fills the values behind types 16, 17, 20 and 23, so that those are compared with real text. They
// are ASCII, which lets the test pass Identity as the code page conversion.
fx::GenOptions AllExtensions() {
  fx::GenOptions o;
  o.crlUrl = "http://crl.tessel.example/ca.crl";
  o.ocspUrl = "http://ocsp.tessel.example/";
  o.upn = "alice@tessel.example";
  o.privateText = "Unit 42";
  return o;
}

TEST(CTesselCertInfo, EveryTypeOfRsaAndSm2CertificatesMatchesOpenSsl) {
  CTessel t;  // no device open
  for (bool sm2 : {false, true}) {
    PkeyPtr key = sm2 ? fx::Sm2Key() : fx::RsaKey(2048);
    X509Ptr cert = fx::MakeCert(key.get(), AllExtensions());
    Bytes der = fx::DerOf(cert.get());
    // A new map for each key: one kept across the loop would still hold the RSA exponent under 15
    // when the SM2 certificate is checked.
    std::map<uint32_t, std::string> expected;
    std::string why;
    ASSERT_TRUE(oracle::Texts(cert.get(), oracle::Identity, &expected, &why)) << why;
    oracle::AddAlgorithmTexts(sm2, &expected);
    for (uint32_t type : oracle::AllTypes()) {
      Answer a = Ask(t, der, type);
      auto it = expected.find(type);
      if (it == expected.end()) {
        // Only the RSA exponent has no text, on an SM2 key.
        EXPECT_TRUE(sm2 && type == 15) << "type " << type;
        EXPECT_NE(a.rc, 0) << "type " << type;
        continue;
      }
      EXPECT_EQ(a.rc, 0) << (sm2 ? "SM2" : "RSA") << " type " << type;
      EXPECT_EQ(a.text, it->second) << (sm2 ? "SM2" : "RSA") << " type " << type;
    }
  }
}

TEST(CTesselCertInfo, SizeConventionThroughTheReference) {
  CTessel t;
  Bytes der = fx::DerOf(fx::MakeCert(fx::RsaKey(2048).get(), fx::GenOptions()).get());
  // Here given is the size passed in and cbAfter the size expected back, which is 19 in every row
  // whatever the buffer.
  struct Row {
    const char *name;
    bool nullBuffer;
    unsigned int given;
    int rc;
    unsigned int cbAfter;
    bool written;
  };
  // The serial of the generated certificates has 9 bytes: 18 digits and
  // the terminator.
  const Row rows[] = {
      {"null buffer: the length", true, 0, 0, 19, false},
      {"one short: the length and 8", false, 18, 8, 19, false},
      {"exact: text and terminator", false, 19, 0, 19, true},
      {"larger: the length of the text", false, 64, 0, 19, true},
  };
  for (const Row &r : rows) {
    // A '#' that survives marks a byte the call left alone. After 18 digits and the terminator, 64
    // - 19 = 45 of them must remain, even in the row that offers all 64 bytes.
    std::string buf(64, '#');
    unsigned int cb = r.given;
    int rc = t.GetCertInfo(der.data(), static_cast<unsigned>(der.size()), 2, r.nullBuffer ? nullptr : &buf[0], cb);
    EXPECT_EQ(rc, r.rc) << r.name;
    EXPECT_EQ(cb, r.cbAfter) << r.name;
    if (r.written) {
      EXPECT_EQ(buf[18], '\0') << r.name;
      EXPECT_EQ(buf.substr(19), std::string(45, '#')) << r.name;
      EXPECT_EQ(buf.substr(0, 18).find('#'), std::string::npos) << r.name;
    } else {
      EXPECT_EQ(buf, std::string(64, '#')) << r.name;
    }
  }
}

TEST(CTesselCertInfo, UnknownTypesAndUnreadableCertificates) {
  CTessel t;
  Bytes der = fx::DerOf(fx::MakeCert(fx::Sm2Key().get(), fx::GenOptions()).get());
  // 1200, 1214 and 1314 lie just outside the field ranges 1201 to 1213 and 1301 to 1313. The size
  // starts at 9, so a refused call that changed it would show.
  for (uint32_t type : {0u, 11u, 21u, 104u, 1200u, 1214u, 1314u, 0xFFFFFFFFu}) {
    unsigned int cb = 9;
    EXPECT_EQ(static_cast<uint32_t>(t.GetCertInfo(der.data(), static_cast<unsigned>(der.size()), type, nullptr, cb)),
              TESSEL_ERR_ARGUMENT)
        << type;
    EXPECT_EQ(cb, 9u) << type;
  }
  Bytes garbage = fx::Str("-----BEGIN nothing-----");
  Bytes cut(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  // Three kinds of bad input: text that is no certificate, a certificate cut in half, and an empty
  // SEQUENCE, which is well-formed DER with nothing inside.
  for (const Bytes &bad : {garbage, cut, Bytes{0x30, 0x00}}) {
    unsigned int cb = 9;
    Bytes copy = bad;
    int rc = t.GetCertInfo(copy.data(), static_cast<unsigned>(copy.size()), 2, nullptr, cb);
    EXPECT_NE(rc, 0);
    EXPECT_NE(static_cast<uint32_t>(rc), TESSEL_ERR_MODULE_LOAD);  // the component answered
    EXPECT_EQ(cb, 9u);
  }
}

}  // namespace
