// Every certificate of the system's CA bundle decodes to the fields that
// OpenSSL's own parser reports for it.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cryptlib/alg_ids.h"
#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "tests/x509/x509_fixtures.h"

namespace {

using fx::Bytes;

// The path is fixed, and a machine without the bundle fails the test instead of skipping it.
const char kBundleDir[] = "/usr/share/ca-certificates/mozilla";

// Differences that the library's rules require, by certificate file and
// field. The test fails when one of them no longer occurs, so the list
// stays exact.
struct Exception {
  // The bare file name without its directory, compared exactly.
  const char *file;
  // Has to equal Difference::field. The two name records use one field name for all their
  // attributes, so an entry for such a record covers each attribute in it.
  const char *field;
  const char *reason;
};
const std::vector<Exception> kExceptions = {
    // None so far: every certificate of the bundle agrees field for field.
};

// Asks for the size first and then fetches the value. The final resize follows the length of the
// second call, in case it is smaller. When the size query fails, out keeps its previous content,
// so callers must check the return code before using it.
uint32_t Prop(const AsnTBSCert *tbs, uint32_t id, Bytes *out) {
  uint32_t cb = 0;
  uint32_t rc = Cert_GetTBSProperty(tbs, id, nullptr, &cb);
  if (rc != 0) return rc;
  out->assign(cb, 0);
  rc = Cert_GetTBSProperty(tbs, id, out->data(), &cb);
  out->resize(cb);
  return rc;
}

// Both overloads print the same layout, so times from the two parsers can be compared as strings.
std::string TimeText(const CertTime &t) {
  char buf[40];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.bMonth, t.bDay, t.bHour, t.bMinute, t.bSecond);
  return buf;
}

std::string TimeText(const struct tm &t) {
  char buf[40];
  // struct tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 prints as
  // 2025-01.
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec);
  return buf;
}

// The public-key algorithm identifier that follows from OpenSSL's OID and
// parameters by the SM2 curve rule.
uint32_t ExpectedPkAlg(const fx::OsslView &v, uint32_t *rc) {
  static const Bytes kSm2Curve = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
  // The key OID is shared by elliptic-curve keys in general, so the curve in the parameters has to
  // match as well. Keys on other curves go through the ordinary OID lookup below.
  if (v.keyAlgOid == "1.2.840.10045.2.1" && v.keyParams == kSm2Curve) {
    *rc = 0;
    // Success is reported along with the value, so the caller's expected text becomes 0/16.
    return 0x10;
  }
  uint32_t id = 0;
  *rc = Alg_OidToId(v.keyAlgOid.c_str(), &id);
  return id;
}

// The field is matched against the exception list; the detail is only printed.
struct Difference {
  std::string field, detail;
};

// The name record that follows from OpenSSL's reading of a name by the
// library's rules: the listed attribute types in name order, the last one
// of a type winning, values of 0 or more than 127 delivered bytes skipped,
// at most width - 1 bytes kept. UTF8String values are delivered with two
// NUL bytes after the text. A UTF8String or BMPString value outside ASCII
// goes through the code page, so its field is left out of the comparison.
struct NameRule {
  int nid;
  // The offset also identifies the field in the set of uncompared fields. The width is the full
  // array size, including room for the NUL.
  size_t offset, width;
};
#define RULE(nid, f) {nid, offsetof(CertNameInfo, f), sizeof(CertNameInfo::f)}
const NameRule kNameRules[] = {
    RULE(NID_countryName, C),           RULE(NID_stateOrProvinceName, ST), RULE(NID_localityName, L),
    RULE(NID_commonName, CN),           RULE(NID_surname, SN),             RULE(NID_givenName, G),
    RULE(NID_title, T),                 RULE(NID_organizationalUnitName, OU), RULE(NID_organizationName, O),
    RULE(NID_pkcs9_emailAddress, Email),
};
#undef RULE

// Walks the entries in name order, so a later value of the same type replaces an earlier one. The
// set collects the fields whose final value cannot be predicted here.
void ExpectedRecord(const X509_NAME *name, CertNameInfo *expected, std::set<size_t> *uncompared) {
  // A type missing from the name is thus expected as zeros over its full width.
  memset(expected, 0, sizeof *expected);
  auto *record = reinterpret_cast<char *>(expected);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const NameRule *rule = nullptr;
    for (const NameRule &r : kNameRules)
      if (r.nid == nid) rule = &r;
    if (rule == nullptr) continue;
    const ASN1_STRING *d = X509_NAME_ENTRY_get_data(e);
    std::string value(reinterpret_cast<const char *>(ASN1_STRING_get0_data(d)), static_cast<size_t>(ASN1_STRING_length(d)));
    int type = ASN1_STRING_type(d);
    // Other string types keep their raw bytes.
    if (type == V_ASN1_UTF8STRING || type == V_ASN1_BMPSTRING) {
      unsigned char *utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, d);
      std::string text = n >= 0 ? std::string(reinterpret_cast<char *>(utf8), static_cast<size_t>(n)) : "";
      OPENSSL_free(utf8);
      bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) {
        // The mark is not final: a later usable value of the same type removes it again.
        uncompared->insert(rule->offset);
        continue;
      }
      // The two NUL bytes count toward the limit of 127: a UTF8String of 125 characters is kept,
      // and one of 126 becomes 128 bytes and is skipped. They also make an empty UTF8String two
      // bytes long, so it is not skipped as empty and clears an earlier value.
      value = type == V_ASN1_UTF8STRING ? text + std::string(2, '\0') : text;
    }
    // Skipping leaves the earlier value of this type, or its uncompared mark, in place.
    if (value.empty() || value.size() > 127) continue;
    uncompared->erase(rule->offset);
    size_t n = std::min(value.size(), rule->width - 1);
    // The whole field is cleared first, because a shorter value would otherwise leave the tail of
    // a longer earlier one behind it.
    memset(record + rule->offset, 0, rule->width);
    memcpy(record + rule->offset, value.data(), n);
  }
}

void CompareNameRecord(const std::string &field, const AsnTBSCert *tbs, uint32_t prop, const X509_NAME *name,
                       std::vector<Difference> *diffs, size_t *compared, size_t *uncomparedCount) {
  CertNameInfo ours, expected;
  uint32_t cb = sizeof ours;
  // The record is fetched in one call, since its size is fixed by the type.
  uint32_t rc = Cert_GetTBSProperty(tbs, prop, reinterpret_cast<uint8_t *>(&ours), &cb);
  if (rc != 0) {
    diffs->push_back({field, "property failed with " + std::to_string(rc)});
    return;
  }
  std::set<size_t> uncompared;
  ExpectedRecord(name, &expected, &uncompared);
  const auto *o = reinterpret_cast<const char *>(&ours);
  const auto *x = reinterpret_cast<const char *>(&expected);
  for (const NameRule &r : kNameRules) {
    if (uncompared.count(r.offset)) {
      ++*uncomparedCount;
      continue;
    }
    ++*compared;
    // The full width is compared, so stray bytes after the terminator count as a difference even
    // when the visible text agrees. For the message strnlen limits the reading to the field, which
    // may lack a NUL when the record is wrong.
    if (memcmp(o + r.offset, x + r.offset, r.width) != 0)
      diffs->push_back({field, std::string(OBJ_nid2sn(r.nid)) + ": ours \"" + std::string(o + r.offset, strnlen(o + r.offset, r.width)) +
                                   "\", expected \"" + std::string(x + r.offset, strnlen(x + r.offset, r.width)) + "\""});
  }
}

void Compare(const std::string &field, const std::string &ours, const std::string &theirs,
             std::vector<Difference> *diffs) {
  if (ours != theirs) diffs->push_back({field, "ours " + ours + ", OpenSSL " + theirs});
}

void CompareBytes(const std::string &field, uint32_t rc, const Bytes &ours, const Bytes &theirs,
                  std::vector<Difference> *diffs) {
  // A failed property leaves the shared buffer with the bytes of an earlier one, so the code is
  // reported and the bytes are not compared.
  if (rc != 0) {
    diffs->push_back({field, "property failed with " + std::to_string(rc)});
    return;
  }
  Compare(field, fx::ToHex(ours), fx::ToHex(theirs), diffs);
}

// Running totals over all certificates, used only in the closing summary line.
size_t gFieldsCompared = 0, gFieldsUncompared = 0;

// Collects differences instead of asserting, so that one run shows each differing field and the
// caller can match them with the exception list. When either parser cannot supply its view, a
// single difference is returned, since nothing else could be compared.
std::vector<Difference> CompareCertificate(const Bytes &der, X509 *cert) {
  std::vector<Difference> diffs;
  fx::OsslView v;
  std::string why;
  if (!fx::ViewOf(cert, &v, &why)) return {{"openssl", why}};
  MemBlock<AsnTBSCert> tbs;
  uint32_t rc = Cert_DecodeCertInfo(der.data(), static_cast<uint32_t>(der.size()), tbs.out());
  if (rc != 0) return {{"decode", "Cert_DecodeCertInfo failed with " + std::to_string(rc)}};
  Bytes b;

  Compare("version", std::to_string(tbs->Version), std::to_string(v.version), &diffs);
  rc = Prop(tbs.get(), CERT_PROP_SERIAL, &b);
  CompareBytes("serial", rc, b, v.serial, &diffs);
  // The pointer may be null, and a std::string must not be built from null.
  Compare("signature algorithm", tbs->SignAlgId.algorithm ? tbs->SignAlgId.algorithm : "(none)", v.sigAlgOid, &diffs);
  uint32_t expectedId = 0;
  uint32_t expectedRc = Alg_OidToId(v.sigAlgOid.c_str(), &expectedId);
  rc = Prop(tbs.get(), CERT_PROP_SIGN_ALG, &b);
  uint32_t id = 0;
  // An answer that is not four bytes long leaves id at 0, which then shows up as a difference
  // unless 0 is expected.
  if (rc == 0 && b.size() == 4) memcpy(&id, b.data(), 4);
  // The return code is compared together with the value: for an OID the library does not know, the
  // property has to fail with the same code as the direct lookup.
  Compare("signature algorithm id", std::to_string(rc) + "/" + std::to_string(id),
          std::to_string(expectedRc) + "/" + std::to_string(expectedId), &diffs);
  rc = Prop(tbs.get(), CERT_PROP_ISSUER, &b);
  CompareBytes("issuer", rc, b, v.issuerDer, &diffs);
  rc = Prop(tbs.get(), CERT_PROP_SUBJECT, &b);
  CompareBytes("subject", rc, b, v.subjectDer, &diffs);
  Compare("notBefore", TimeText(tbs->Vilidity.NotBefore), TimeText(v.notBefore), &diffs);
  Compare("notAfter", TimeText(tbs->Vilidity.NotAfter), TimeText(v.notAfter), &diffs);

  Compare("key algorithm", tbs->PKInfo.algorithm.algorithm ? tbs->PKInfo.algorithm.algorithm : "(none)", v.keyAlgOid,
          &diffs);
  uint32_t pkRc = 0;
  uint32_t pkAlg = ExpectedPkAlg(v, &pkRc);
  rc = Prop(tbs.get(), CERT_PROP_PK_ALG, &b);
  // Without this reset, a failed lookup would be compared with the signature algorithm's id from
  // above.
  id = 0;
  if (rc == 0 && b.size() == 4) memcpy(&id, b.data(), 4);
  Compare("key algorithm id", std::to_string(rc) + "/" + std::to_string(id),
          std::to_string(pkRc) + "/" + std::to_string(pkAlg), &diffs);
  rc = Prop(tbs.get(), CERT_PROP_PK_PARAMS, &b);
  CompareBytes("key parameters", rc, b, v.keyParams, &diffs);
  rc = Prop(tbs.get(), CERT_PROP_PUBLIC_KEY_BITS, &b);
  CompareBytes("key bits", rc, b, v.keyBits, &diffs);
  rc = Prop(tbs.get(), CERT_PROP_KEY_VALUE, &b);
  CompareBytes("key value", rc, b, v.keyValue, &diffs);
  // The exponent is requested only where OpenSSL's view has one, so other key types are not
  // reported as failures.
  if (!v.rsaExponent.empty()) {
    rc = Prop(tbs.get(), CERT_PROP_RSA_EXPONENT, &b);
    CompareBytes("RSA exponent", rc, b, v.rsaExponent, &diffs);
  }
  rc = Prop(tbs.get(), CERT_PROP_SUBJECT_KEY_ID, &b);
  // The property must succeed even when OpenSSL's value is empty, because CompareBytes reports a
  // non-zero code in either case.
  CompareBytes("subject key id", rc, b, v.ski, &diffs);
  rc = Prop(tbs.get(), CERT_PROP_AUTH_KEY_ID, &b);
  CompareBytes("authority key id", rc, b, v.akiKeyId, &diffs);
  CompareNameRecord("issuer record", tbs.get(), CERT_PROP_ISSUER_NAME, X509_get_issuer_name(cert), &diffs,
                    &gFieldsCompared, &gFieldsUncompared);
  CompareNameRecord("subject record", tbs.get(), CERT_PROP_SUBJECT_NAME, X509_get_subject_name(cert), &diffs,
                    &gFieldsCompared, &gFieldsUncompared);
  return diffs;
}

TEST(CaBundle, EveryCertificateMatchesOpenSsl) {
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(kBundleDir))
    if (e.path().extension() == ".crt") files.push_back(e.path().string());
  // Directory order is unspecified; sorting keeps the output the same from run to run.
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 100u) << "the ca-certificates bundle is missing";

  std::set<std::string> seenExceptions;
  size_t compared = 0;
  for (const std::string &path : files) {
    std::string name = std::filesystem::path(path).filename().string();
    std::string text;
    ASSERT_TRUE(fx::ReadFile(path, &text)) << path;
    std::vector<std::string> blocks = fx::PemBlocks(text);
    // File names identify certificates in the exception list, which works only with one
    // certificate per file.
    ASSERT_EQ(blocks.size(), 1u) << name;
    // The armour is stripped here; the library decodes the Base64 body.
    Bytes der = fx::Str(blocks[0]);
    // The blob points into der itself. The Base64 text is overwritten in place by the shorter
    // binary form, and the resize below cuts off what remains of the text.
    DerBlob blob{static_cast<uint32_t>(der.size()), der.data()};
    ASSERT_EQ(Crypt_StringToBinary(&blob), 0u) << name;
    der.resize(blob.cb);
    X509Ptr cert = fx::ParseDer(der);
    ASSERT_TRUE(cert) << name << ": OpenSSL does not parse the decoded bytes";
    // Encoding the parsed certificate again must give the same bytes, which also rules out
    // trailing data that the parser would ignore. Both sides then describe identical input.
    ASSERT_EQ(fx::DerOf(cert.get()), der) << name;

    for (const Difference &d : CompareCertificate(der, cert.get())) {
      const Exception *ex = nullptr;
      for (const Exception &e : kExceptions)
        if (name == e.file && d.field == e.field) ex = &e;
      if (ex != nullptr) {
        // The key is spelled file/field, exactly as in the check after the loop; another spelling
        // would make a used entry look outdated.
        seenExceptions.insert(std::string(ex->file) + "/" + ex->field);
        printf("[ expected ] %s: %s differs (%s): %s\n", name.c_str(), d.field.c_str(), d.detail.c_str(), ex->reason);
      } else {
        // Not fatal, so the remaining fields and certificates are still compared.
        ADD_FAILURE() << name << ": " << d.field << " differs: " << d.detail;
      }
    }
    ++compared;
  }
  for (const Exception &e : kExceptions)
    EXPECT_TRUE(seenExceptions.count(std::string(e.file) + "/" + e.field))
        << "listed difference no longer occurs: " << e.file << " " << e.field;
  printf("compared %zu certificates, %zu listed differences; name fields compared %zu, left out (text outside "
         "ASCII in UTF8String or BMPString) %zu\n",
         compared, seenExceptions.size(), gFieldsCompared, gFieldsUncompared);
}

}  // namespace
