// JSON output of the tool's show verbs.
#include "tools/tessel/json_text.h"

#include <cstdio>
#include <cstring>

#include "cryptlib/alg_ids.h"
#include "platform/platform.h"
#include "tools/common/cli.h"

namespace jsontext {

namespace {

// Length of a well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string &s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length. 0xC0 and 0xC1 could only start overlong forms and bytes above
  // 0xF4 would pass U+10FFFF, so they count as invalid.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  // Refuses three-byte forms of values that fit in two bytes, and the surrogates: ED A0 80 would
  // be U+D800, which is not a character.
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
  // Refuses four-byte forms of values below U+10000, and values above U+10FFFF, the first of which
  // is F4 90 80 80.
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;
  return n;
}

// Describes one text field of CertNameInfo by position, so that NameInfo can walk the record in a
// loop. The table's order is the order of the output.
struct NameFieldName {
  const char *label;
  size_t offset;
  size_t width;
};
// The member's name becomes the JSON key, and sizeof gives the field's width only because the
// members are arrays; a pointer member would yield the pointer's size.
#define FIELD(f) {#f, offsetof(CertNameInfo, f), sizeof(CertNameInfo::f)}
constexpr NameFieldName kFields[] = {FIELD(CN), FIELD(SN), FIELD(G),  FIELD(C),     FIELD(ST), FIELD(L), FIELD(STREET),
                                     FIELD(O),  FIELD(OU), FIELD(T),  FIELD(I),     FIELD(Email), FIELD(DC)};
#undef FIELD

}  // namespace

std::string String(const std::string &s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = Utf8Length(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      // Only one byte is skipped, so decoding picks up again at the next possible lead byte. A
      // text cut off after E4 B8 yields two replacement characters.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

std::string AnsiToUtf8(const char *text, size_t len) {
  // The first call has no output buffer and returns the length needed; the second must return that
  // same length, or the original bytes are handed back.
  int n = Plat_ConvertText("UTF-8", Plat_AnsiCodePageName(), text, len, nullptr, 0);
  if (n < 0) return std::string(text, len);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0 && Plat_ConvertText("UTF-8", Plat_AnsiCodePageName(), text, len, &out[0], out.size()) != n)
    return std::string(text, len);
  return out;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "\"0x%x\"", v);
  return buf;
}

std::string HexString(const uint8_t *p, size_t n) { return String(cli::Hex(p, n)); }

std::string Time(const CertTime &t) {
  char buf[40];
  snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.bMonth, t.bDay, t.bHour, t.bMinute,
           t.bSecond);
  std::string s = buf;
  if (t.bFraction != 0) s += "." + std::to_string(t.bFraction);
  return String(s + "Z");
}

std::string NameInfo(const CertNameInfo &info, const uint8_t *pbDer, size_t cbDer, int indent) {
  Object o(indent);
  if (pbDer != nullptr) o.Add("der", HexString(pbDer, cbDer));
  for (const NameFieldName &f : kFields) {
    const char *text = reinterpret_cast<const char *>(&info) + f.offset;
    // The search stops at the field's width, so a field filled to its last byte without a
    // terminator is not read past its end.
    const size_t len = strnlen(text, f.width);
    if (len > 0) o.Add(f.label, String(AnsiToUtf8(text, len)));
  }
  return o.Text();
}

std::string Algorithm(const char *oid, uint32_t rcId, uint32_t id, int indent) {
  Object o(indent);
  o.Add("oid", oid != nullptr ? String(oid) : "null");
  // The bare null is a JSON literal, not a string. When rcId is nonzero, id is not used and the
  // name is null as well.
  o.Add("id", rcId == 0 ? Hex32(id) : "null");
  const char *name = rcId == 0 ? Alg_IdToName(id) : nullptr;
  o.Add("name", name != nullptr ? String(name) : "null");
  return o.Text();
}

// The value goes in verbatim and must already be JSON, from String or Object::Text for instance;
// only the key is escaped here. A repeated key is not merged but appears twice.
void Object::Add(const std::string &key, const std::string &rawValue) {
  body_ += first_ ? "\n" : ",\n";
  first_ = false;
  body_ += std::string(static_cast<size_t>(indent_ + 2), ' ') + String(key) + ": " + rawValue;
}

std::string Object::Text() const {
  if (first_) return "{}";
  // Fields stand two columns deeper than the closing brace, so a nested object lines up when it is
  // built with its parent's indent plus 2.
  return "{" + body_ + "\n" + std::string(static_cast<size_t>(indent_), ' ') + "}";
}

std::string Array(const std::vector<std::string> &rawValues, int indent) {
  if (rawValues.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < rawValues.size(); ++i)
    out += (i == 0 ? "\n" : ",\n") + std::string(static_cast<size_t>(indent + 2), ' ') + rawValues[i];
  return out + "\n" + std::string(static_cast<size_t>(indent), ' ') + "]";
}

}  // namespace jsontext
