// OpenSSL's reading of a certificate in the display forms.
#include "tests/certinfo/certinfo_oracle.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "tests/x509/x509_fixtures.h"

namespace oracle {

namespace {

// Upper case matters here, because the tests compare these digits with the library's text
// character by character.
std::string Hex(const fx::Bytes &b) { return fx::ToHex(b, testutil::HexCase::kUpper); }

std::string TimeText(const struct tm &t) {
  char buf[32];
  // A date with a four-digit year takes 19 characters and the terminator, which fit in the 32
  // bytes.
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// The name record's fields with the attribute each is filled from (0: never
// filled), in record order.
struct Field {
  const char *label;
  int nid;
};
// The place in this table is the type number: AddName adds the 1-based index to the base, so C,
// the fourth, is 1204 for the issuer and 1304 for the subject. Inserting or moving an entry
// renumbers others.
const Field kFields[] = {{"CN", NID_commonName},  {"SN", NID_surname},     {"G", NID_givenName},
                         {"C", NID_countryName},  {"ST", NID_stateOrProvinceName}, {"L", NID_localityName},
                         {"STREET", 0},           {"O", NID_organizationName}, {"OU", NID_organizationalUnitName},
                         {"T", NID_title},        {"I", 0},            {"Email", NID_pkcs9_emailAddress},
                         {"DC", 0}};

// The last value of an attribute type in a name, as UTF-8.
std::string LastValue(X509_NAME *name, int nid) {
  std::string value;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != nid) continue;
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    // There is no break after a match, so a later entry of the same type replaces an earlier one.
    // On a failed conversion n is negative, the earlier value stays, and the free below gets a
    // null pointer, which it accepts.
    if (n >= 0) value.assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return value;
}

// Each field gets an entry, even an empty one, while the joined text skips the empty ones: CN "a"
// and O "b" give "CN=a, O=b". The joined order is that of kFields, not that of the certificate.
void AddName(X509_NAME *name, uint32_t wholeType, uint32_t fieldBase, ToAnsiFn toAnsi,
             std::map<uint32_t, std::string> *texts) {
  std::string whole;
  uint32_t index = 0;
  for (const Field &f : kFields) {
    ++index;
    std::string value = f.nid != 0 ? toAnsi(LastValue(name, f.nid)) : std::string();
    (*texts)[fieldBase + index] = value;
    if (value.empty()) continue;
    if (!whole.empty()) whole += ", ";
    whole += std::string(f.label) + "=" + value;
  }
  (*texts)[wholeType] = whole;
}

fx::Bytes BitsOf(const ASN1_BIT_STRING *b) {
  // An absent identifier arrives as null and ends up as an empty text, not as a missing entry.
  if (b == nullptr) return {};
  const uint8_t *p = ASN1_STRING_get0_data(b);
  return fx::Bytes(p, p + ASN1_STRING_length(b));
}

// The IA5String text of extension 1.3.6.1.4.1.5315.100.5.1, or "".
std::string PrivateText(X509 *cert) {
  ASN1_OBJECT *obj = OBJ_txt2obj("1.3.6.1.4.1.5315.100.5.1", 1);
  int at = X509_get_ext_by_OBJ(cert, obj, -1);
  ASN1_OBJECT_free(obj);
  if (at < 0) return "";
  ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  const unsigned char *p = ASN1_STRING_get0_data(value);
  // The extension's octets hold a DER string of their own, so this decode strips the inner tag and
  // length. It allocates s, which may be freed only once text has its copy.
  ASN1_IA5STRING *s = d2i_ASN1_IA5STRING(nullptr, &p, ASN1_STRING_length(value));
  if (s == nullptr) return "";
  std::string text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  ASN1_IA5STRING_free(s);
  return text;
}

}  // namespace

bool Texts(X509 *cert, ToAnsiFn toAnsi, std::map<uint32_t, std::string> *texts, std::string *why) {
  fx::OsslView v;
  if (!fx::ViewOf(cert, &v, why)) return false;
  std::map<uint32_t, std::string> &t = *texts;
  t[1] = std::to_string(v.version + 1);
  t[2] = Hex(v.serial);  // as "openssl x509 -serial" prints it, but "00" for 0
  t[4] = Hex(v.issuerDer);
  t[5] = TimeText(v.notBefore);
  t[6] = TimeText(v.notAfter);
  t[7] = Hex(v.subjectDer);
  t[8] = t[27] = Hex(v.keyBits);
  const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
  // These pointers belong to cert and must not be freed; one stays null when the certificate lacks
  // that identifier.
  X509_get0_uids(cert, &issuerUid, &subjectUid);
  t[9] = Hex(BitsOf(issuerUid));
  t[10] = Hex(BitsOf(subjectUid));
  AddName(X509_get_issuer_name(cert), 12, kIssuerField, toAnsi, texts);
  AddName(X509_get_subject_name(cert), 13, kSubjectField, toAnsi, texts);
  t[14] = Hex(v.keyValue);
  // Without an exponent, 15 is left out of the map, which the test reads as "the library must
  // refuse this type"; an empty entry would mean an empty text instead.
  if (!v.rsaExponent.empty()) t[15] = Hex(v.rsaExponent);
  t[16] = v.crlUrl;
  t[17] = v.ocspUrl;
  t[18] = Hex(v.akiKeyId);
  t[19] = Hex(v.ski);
  t[20] = toAnsi(v.upn);
  t[23] = PrivateText(cert);
  t[26] = Hex(v.keyParams);
  return true;
}

}  // namespace oracle
