// Input of the verbs that read certificates and messages: DER, PEM, Base64
// or hexadecimal text, told apart as the library classifies text, with the
// cases the classification would read as another form than the text
// plainly is refused.
#ifndef TESSEL_TOOLS_TESSEL_TEXT_INPUT_H
#define TESSEL_TOOLS_TESSEL_TEXT_INPUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace textin {

struct Decoded {
  std::vector<uint8_t> bytes;
  // "hexadecimal", "Base64", "PEM" or "DER" (binary input, unchanged).
  const char *form = "DER";
};

// Decode turns the content of path into its binary form: PEM armour is
// stripped and its body read as Base64; other text is classified by the
// library's rules. Text of an odd number of hexadecimal digits or with a
// "0x" prefix is refused. 0, else the exit status after a message.
int Decode(const std::string &path, const std::vector<uint8_t> &data, Decoded *out);

// ReadAndDecode reads path ("-": standard input) and decodes it.
int ReadAndDecode(const std::string &path, Decoded *out);

}  // namespace textin

#endif
