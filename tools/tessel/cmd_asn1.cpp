// tessel asn1 FILE: the DER element tree of a message, certificate or key,
// one element per line with its offset, header and length, and its
// contents in short; octet and bit strings that hold DER are opened.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cryptlib/alg_ids.h"
#include "cryptlib/pkcs7_asn/der.h"
#include "runtime/errors.h"
#include "runtime/mem.h"
#include "tools/common/cli.h"
#include "tools/tessel/text_input.h"

namespace {

// Prints a file's DER elements as an indented tree. RunAsn1 decodes the input to bytes and gives
// them to a Printer, whose Elements method reads one header at a time, prints a line and calls
// itself for nested contents. Detail picks the short form of a primitive value, and IsDer decides
// whether a string is opened as a subtree. The first failure unwinds all the levels, and RunAsn1
// builds the final message from the fields it left in the Printer.
constexpr int kMaxDepth = 64;
constexpr size_t kShortBytes = 16;

struct OidName {
  const char *oid;
  const char *name;
};
// Names a support engineer meets in messages and certificates; algorithms
// come from the library's own table.
const OidName kOidNames[] = {
    {"1.2.840.113549.1.7.1", "data"},
    {"1.2.840.113549.1.7.2", "signedData"},
    {"1.2.840.113549.1.7.3", "envelopedData"},
    {"1.2.840.113549.1.7.4", "signedAndEnvelopedData"},
    {"1.2.840.113549.1.7.5", "digestedData"},
    {"1.2.840.113549.1.7.6", "encryptedData"},
    {"1.2.156.10197.6.1.4.2.1", "SM2 data"},
    {"1.2.156.10197.6.1.4.2.2", "SM2 signedData"},
    {"1.2.156.10197.6.1.4.2.3", "SM2 envelopedData"},
    {"1.2.156.10197.6.1.4.2.4", "SM2 signedAndEnvelopedData"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
    {"1.2.840.113549.1.9.3", "contentType"},
    {"1.2.840.113549.1.9.4", "messageDigest"},
    {"1.2.840.113549.1.9.5", "signingTime"},
    {"2.5.4.3", "commonName"},
    {"2.5.4.4", "surname"},
    {"2.5.4.6", "countryName"},
    {"2.5.4.7", "localityName"},
    {"2.5.4.8", "stateOrProvinceName"},
    {"2.5.4.10", "organizationName"},
    {"2.5.4.11", "organizationalUnitName"},
    {"2.5.4.12", "title"},
    {"2.5.4.42", "givenName"},
    {"2.5.29.14", "subjectKeyIdentifier"},
    {"2.5.29.15", "keyUsage"},
    {"2.5.29.17", "subjectAltName"},
    {"2.5.29.19", "basicConstraints"},
    {"2.5.29.31", "cRLDistributionPoints"},
    {"2.5.29.32", "certificatePolicies"},
    {"2.5.29.35", "authorityKeyIdentifier"},
    {"2.5.29.37", "extKeyUsage"},
    {"1.3.6.1.5.5.7.1.1", "authorityInfoAccess"},
    {"1.3.6.1.5.5.7.48.1", "ocsp"},
    {"1.3.6.1.5.5.7.48.2", "caIssuers"},
    {"1.2.840.10045.3.1.7", "prime256v1"},
};

const char *UniversalName(uint8_t tag) {
  // Only the low five bits count, so the constructed bit does not matter: 0x30 and 0x10 both give
  // SEQUENCE.
  switch (tag & 0x1F) {
    case 0x01: return "BOOLEAN";
    case 0x02: return "INTEGER";
    case 0x03: return "BIT STRING";
    case 0x04: return "OCTET STRING";
    case 0x05: return "NULL";
    case 0x06: return "OBJECT IDENTIFIER";
    case 0x0A: return "ENUMERATED";
    case 0x0C: return "UTF8String";
    case 0x10: return "SEQUENCE";
    case 0x11: return "SET";
    case 0x12: return "NumericString";
    case 0x13: return "PrintableString";
    case 0x14: return "TeletexString";
    case 0x16: return "IA5String";
    case 0x17: return "UTCTime";
    case 0x18: return "GeneralizedTime";
    case 0x1A: return "VisibleString";
    case 0x1E: return "BMPString";
    default: return "UNIVERSAL";
  }
}

std::string TagName(uint8_t tag) {
  char buf[32];
  // The top two bits hold the class: 0xA3 prints as "[3]", 0x61 as "[APPLICATION 1]" and 0xC1 as
  // "[PRIVATE 1]". A universal tag with low bits 0x1F leaves the switch and ends as plain
  // "UNIVERSAL".
  switch (tag & 0xC0) {
    case 0x00:
      if ((tag & 0x1F) > 0x1E) break;
      return UniversalName(tag);
    case 0x80: snprintf(buf, sizeof buf, "[%u]", tag & 0x1F); return buf;
    case 0x40: snprintf(buf, sizeof buf, "[APPLICATION %u]", tag & 0x1F); return buf;
    default: break;
  }
  snprintf(buf, sizeof buf, "[PRIVATE %u]", tag & 0x1F);
  return (tag & 0xC0) == 0xC0 ? std::string(buf) : std::string("UNIVERSAL");
}

std::string ShortHex(const uint8_t *p, size_t n) {
  // A value of 20 bytes shows its first 16 and then "...", while one of exactly 16 is shown whole.
  std::string s = cli::Hex(p, n < kShortBytes ? n : kShortBytes);
  if (n > kShortBytes) s += "...";
  return s;
}

std::string Printable(const uint8_t *p, size_t n) {
  std::string s = "\"";
  // Bytes outside printable ASCII become dots, so control characters in the data cannot act on the
  // terminal. At most 64 characters are shown.
  for (size_t i = 0; i < n && i < 64; i++) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
  if (n > 64) s += "...";
  return s + "\"";
}

std::string OidText(const uint8_t *element, uint32_t cb) {
  char text[200];
  uint32_t cbVar = sizeof text, cbIn = cb;
  char *value = nullptr;
  // The decoder wants the whole element, header included, which is why Detail passes the element
  // and not its contents.
  if (DER_DecodeObjectId(DER_TAG_OID, element, &cbIn, 0, &value, reinterpret_cast<uint8_t *>(text), &cbVar) != 0)
    return "(malformed)";
  std::string out = text;
  // This table is searched first, so an entry here takes precedence over the library's name for
  // the same identifier. With no name in either place, the bare number is shown.
  for (const OidName &n : kOidNames)
    if (out == n.oid) return out + " (" + n.name + ")";
  uint32_t id = 0;
  if (Alg_OidToId(text, &id) == 0 && Alg_IdToName(id) != nullptr) out += std::string(" (") + Alg_IdToName(id) + ")";
  return out;
}

// Converted string values, as the library reads them, shown in the
// terminal's encoding.
std::string ConvertedText(DerTypeIndex type, const uint8_t *element, uint32_t cb) {
  uint32_t cbIn = cb, cbVar = 0;
  // The first pass has no output buffer and only yields the size needed; the second fills the
  // buffer. cbIn is set again in between because the decoder receives it by pointer.
  if (g_DerTypes[type].pfnDecode(element[0], element, &cbIn, 0, nullptr, nullptr, &cbVar) != 0) return "(malformed)";
  std::vector<uint8_t> var(cbVar + 1);
  DerBlob value{};
  cbIn = cb;
  if (g_DerTypes[type].pfnDecode(element[0], element, &cbIn, 0, &value, var.data(), &cbVar) != 0)
    return "(malformed)";
  return "\"" + cli::ToTerminal(std::string(reinterpret_cast<char *>(value.pb), strnlen(reinterpret_cast<char *>(value.pb), value.cb))) + "\"";
}

// Whether the bytes are one or more complete DER elements.
bool IsDer(const uint8_t *p, size_t n, int depth) {
  // Fewer than 2 bytes cannot hold a tag and a length, so an empty string is not treated as DER.
  // The depth limit bounds the recursion on hostile nesting.
  if (n < 2 || depth > kMaxDepth) return false;
  DerCursor c{p, n};
  while (c.len > 0) {
    DerHeader h{};
    if (Der_ReadHeader(c, &h) != 0 || Der_ElementLength(h) > c.len) return false;
    // Constructed contents must parse as well. An empty one, such as 30 00, is valid, and the
    // length test is there because the recursive call returns false for zero bytes.
    if ((h.bTag & 0x20) && !IsDer(c.data + h.cbHeader, h.cbContent, depth + 1) && h.cbContent != 0) return false;
    c.data += Der_ElementLength(h);
    c.len -= Der_ElementLength(h);
  }
  return true;
}

// base is the start of the whole input, so that offsets stay absolute at every depth. It is
// borrowed, and the bytes must outlive the Printer. The error fields mean something only after
// Elements has returned false.
struct Printer {
  const uint8_t *base;
  uint32_t errorCode = 0;
  size_t errorOffset = 0;
  bool atDepthLimit = false;

  void Line(size_t offset, int depth, const DerHeader &h, const std::string &detail) {
    // The starred width pads an empty string to two spaces per level, so an element at depth 3 is
    // indented by six.
    printf("%6zu: %*s%02X %-18s len=%u%s%s\n", offset, depth * 2, "", h.bTag, TagName(h.bTag).c_str(), h.cbContent,
           detail.empty() ? "" : "  ", detail.c_str());
  }

  // Called only for elements that are complete in the buffer, since the contents are read up to
  // the length in the header.
  std::string Detail(const DerHeader &h, const uint8_t *element, const uint8_t *c) {
    uint32_t cb = static_cast<uint32_t>(Der_ElementLength(h));
    if ((h.bTag & 0xC0) != 0) {
      // Implicitly tagged names and URLs read best as text.
      bool text = h.cbContent > 0;
      for (uint32_t i = 0; i < h.cbContent; i++) text = text && c[i] >= 0x20 && c[i] < 0x7F;
      return text ? Printable(c, h.cbContent) : ShortHex(c, h.cbContent);
    }
    switch (h.bTag) {
      // A one-byte BOOLEAN is TRUE for any non-zero value; other lengths are shown as hexadecimal.
      case 0x01: return h.cbContent == 1 ? (c[0] ? "TRUE" : "FALSE") : ShortHex(c, h.cbContent);
      case 0x02: case 0x0A: return ShortHex(c, h.cbContent);
      case 0x06: return OidText(element, cb);
      case 0x0C: return ConvertedText(DER_UTF8STRING, element, cb);
      case 0x1E: return ConvertedText(DER_BMPSTRING, element, cb);
      case 0x12: case 0x13: case 0x14: case 0x16: case 0x17: case 0x18: case 0x1A: return Printable(c, h.cbContent);
      case 0x03:
        // The first content byte of a bit string counts the unused bits at its end: contents 05 A0
        // show as "unused=5" and then the one byte A0. Empty contents are tested first, because
        // there is no such byte to read.
        return h.cbContent ? "unused=" + std::to_string(c[0]) + " " + ShortHex(c + 1, h.cbContent - 1) : "";
      default: return h.cbContent ? ShortHex(c, h.cbContent) : "";
    }
  }

  // Prints the elements in [p, p + n); false after a malformed element.
  bool Elements(const uint8_t *p, size_t n, int depth) {
    DerCursor cur{p, n};
    while (cur.len > 0) {
      size_t offset = static_cast<size_t>(cur.data - base);
      DerHeader h{};
      // Tested inside the loop, so an empty constructed element at depth 64 is still printed
      // without error; only an actual element at depth 65 stops the run.
      if (depth > kMaxDepth) {
        atDepthLimit = true;
        errorOffset = offset;
        return false;
      }
      uint32_t rc = Der_ReadHeader(cur, &h);
      if (rc != 0) {
        errorCode = rc;
        errorOffset = offset;
        return false;
      }
      if (Der_ElementLength(h) > cur.len) {
        // A cut-off element: show what is there, then report it.
        uint32_t present = static_cast<uint32_t>(cur.len - h.cbHeader);
        Line(offset, depth, h, "(cut off: " + std::to_string(present) + " bytes present)");
        // The result is ignored because the outer element is cut off in any case; the call is
        // there to print the children that did arrive.
        if (h.bTag & 0x20) Elements(cur.data + h.cbHeader, present, depth + 1);
        if (errorCode == 0) {  // the innermost cut element is reported
          errorCode = TESSEL_ERR_DATA_TOO_SHORT;
          errorOffset = offset;
        }
        return false;
      }
      const uint8_t *c = cur.data + h.cbHeader;
      bool constructed = (h.bTag & 0x20) != 0;
      // Octet and bit strings that hold DER (extension values, keys,
      // encapsulated content) are opened.
      bool opens = !constructed && h.bTag == 0x04 && IsDer(c, h.cbContent, depth);
      // The unused-bits byte must be 0, as DER fills whole bytes, and it is skipped when the
      // contents are tested and printed. The length test comes first so that c[0] exists.
      bool opensBits = !constructed && h.bTag == 0x03 && h.cbContent > 1 && c[0] == 0 &&
                       IsDer(c + 1, h.cbContent - 1, depth);
      // A constructed element gets no detail, since its children follow on their own lines. An
      // opened string is marked, and other elements show their value.
      Line(offset, depth, h, constructed || opens || opensBits ? (opens || opensBits ? "(holds DER)" : "")
                                                                : Detail(h, cur.data, c));
      if (constructed && !Elements(c, h.cbContent, depth + 1)) return false;
      // IsDer has already accepted these contents, so only the depth limit can stop the printing
      // below this point.
      if (opens && !Elements(c, h.cbContent, depth + 1)) return false;
      if (opensBits && !Elements(c + 1, h.cbContent - 1, depth + 1)) return false;
      cur.data += Der_ElementLength(h);
      cur.len -= Der_ElementLength(h);
    }
    return true;
  }
};

int RunAsn1(const cli::Args &args) {
  if (args.positional.size() != 1) return cli::UsageError("expected one FILE");
  const std::string &path = args.positional[0];
  textin::Decoded d;
  int st = textin::ReadAndDecode(path, &d);
  if (st != 0) return st;
  const std::string name = path == "-" ? "standard input" : path;
  if (d.bytes.empty()) return cli::Fail(name + ": empty");
  // Only base is given, and the other fields keep their defaults. The pointer refers to d.bytes,
  // which must not change while the tree is printed.
  Printer p{d.bytes.data()};
  if (!p.Elements(d.bytes.data(), d.bytes.size(), 0)) {
    // Reaching the depth limit does not mean the data is malformed, so it gets its own message
    // without an error code.
    if (p.atDepthLimit)
      return cli::Fail(name + ": stopped at offset " + std::to_string(p.errorOffset) + ": elements nested more than " +
                       std::to_string(kMaxDepth) + " levels below the top are not shown");
    return cli::FailCode(name + ": malformed element at offset " + std::to_string(p.errorOffset), p.errorCode);
  }
  return 0;
}

TOOL_COMMAND(cli::Command{"asn1", "print the DER element tree of a file (DER, PEM, Base64 or hexadecimal)",
                          "FILE   (- is standard input)\n\n"
                          "Elements nested more than 64 levels below the top are not shown; the tool says where it\n"
                          "stopped (status 1).",
                          {}, RunAsn1, {}});

}  // namespace
