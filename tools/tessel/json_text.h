// JSON output of the tool's show verbs: strings, objects and the fields
// that certificates and messages share.
#ifndef TESSEL_TOOLS_TESSEL_JSON_TEXT_H
#define TESSEL_TOOLS_TESSEL_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cryptlib/x509/x509.h"

namespace jsontext {

// A JSON string of UTF-8 text; invalid UTF-8 becomes U+FFFD.
std::string String(const std::string &s);
// Library text (the library's code page) as UTF-8; text that does not
// convert is passed on as it is (and String escapes it).
std::string AnsiToUtf8(const char *text, size_t len);
// "0x.." as a JSON string.
std::string Hex32(uint32_t v);
// Bytes as a JSON string of hexadecimal digits.
std::string HexString(const uint8_t *p, size_t n);
// A CertTime (UTC) as ISO 8601 text with "Z".
std::string Time(const CertTime &t);
// The fields of a name record that hold text, with the name's DER when
// given.
std::string NameInfo(const CertNameInfo &info, const uint8_t *pbDer, size_t cbDer, int indent);
// An algorithm: its OID, the library's identifier and name (null when
// the library does not know the OID).
std::string Algorithm(const char *oid, uint32_t rcId, uint32_t id, int indent);

// An object built field by field, pretty-printed at an indent.
class Object {
 public:
  explicit Object(int indent) : indent_(indent) {}
  void Add(const std::string &key, const std::string &rawValue);
  std::string Text() const;

 private:
  int indent_;
  bool first_ = true;
  std::string body_;
};

// An array of raw values, pretty-printed at an indent.
std::string Array(const std::vector<std::string> &rawValues, int indent);

}  // namespace jsontext

#endif
