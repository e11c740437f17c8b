// Input of certificates and messages in their text and binary forms.
#include "tools/tessel/text_input.h"

#include <cctype>
#include <cstring>

#include "cryptlib/algs/text_encodings.h"
#include "tools/common/cli.h"

namespace textin {

namespace {

// Turns file content into binary in one pass: Decode looks for PEM armour first, otherwise lets
// the library classify the text, then decodes it or passes binary through. The helpers here back
// the refusals of hexadecimal text made before decoding. The form is recorded before the decoding
// step so that its error message can name it, while the bytes are set only on success.
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first word of the text starts with "0x" or "0X".
bool HasHexPrefix(const std::vector<uint8_t> &d) {
  size_t i = 0;
  while (i < d.size() && IsBlank(d[i])) ++i;
  return i + 1 < d.size() && d[i] == '0' && (d[i + 1] == 'x' || d[i + 1] == 'X');
}

size_t HexDigits(const std::vector<uint8_t> &d) {
  size_t n = 0;
  // Separators are not counted, so "ab cd" has four digits. The uint8_t type keeps the argument in
  // the range isxdigit accepts.
  for (uint8_t c : d) n += isxdigit(c) ? 1 : 0;
  return n;
}

}  // namespace

int Decode(const std::string &path, const std::vector<uint8_t> &data, Decoded *out) {
  const std::string name = path == "-" ? "standard input" : path;
  if (data.empty()) return cli::Fail(name + ": empty");
  // The library calls below take 32-bit lengths; this limit keeps the casts from cutting the size
  // short.
  if (data.size() > UINT32_MAX) return cli::Fail(name + ": larger than 4 GiB");
  std::vector<uint8_t> text = data;
  uint32_t format;
  size_t from = 0, to = 0;
  bool pem = cli::PemBody(std::string(data.begin(), data.end()), &from, &to);
  if (pem) {
    text.assign(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
    format = TEXT_FORMAT_BASE64;
    out->form = "PEM";
  } else {
    format = StringToBinary_Classify(text.data(), static_cast<uint32_t>(text.size()));
    if (HasHexPrefix(text))
      return cli::Fail(name + ": the text starts with \"0x\"; write the hexadecimal digits without it");
    // Two digits make one byte, so "abc" would lose its "c" without notice; it is refused with the
    // count 3.
    if (format == TEXT_FORMAT_HEX && HexDigits(text) % 2 != 0)
      return cli::Fail(name + ": an odd number of hexadecimal digits (" + std::to_string(HexDigits(text)) +
                       "); the last one would be dropped");
    out->form = format == TEXT_FORMAT_HEX ? "hexadecimal" : format == TEXT_FORMAT_BASE64 ? "Base64" : "DER";
  }
  if (format == TEXT_FORMAT_BINARY) {
    out->bytes.swap(text);
    return 0;
  }
  uint32_t cb = static_cast<uint32_t>(text.size());
  // Decodes in place, source and destination being the same buffer. That works because the result
  // is shorter than the text: two hexadecimal digits give one byte and four Base64 characters
  // three. cb enters as the capacity and leaves as the decoded length.
  uint32_t rc = StringToBinary_Decode(text.data(), cb, format, text.data(), &cb);
  if (rc != 0) return cli::FailCode(name + ": the " + std::string(out->form) + " text does not decode", rc);
  text.resize(cb);
  out->bytes.swap(text);
  return 0;
}

int ReadAndDecode(const std::string &path, Decoded *out) {
  std::vector<uint8_t> data;
  if (!cli::ReadFile(path, &data)) return cli::FailFile(path);
  return Decode(path, data, out);
}

}  // namespace textin
