// What the tool's token verbs share: opening the token that --provider,
// --container and --pin-file name, and algorithm names.
#ifndef TESSEL_TOOLS_TESSEL_TOKEN_SESSION_H
#define TESSEL_TOOLS_TESSEL_TOKEN_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/Tessel.h"
#include "tools/common/cli.h"

namespace toolsession {

// The usage text of the options every token verb takes.
extern const char kTokenOptions[];

// ReadPin takes the PIN from the first line of the file named by option
// (e.g. "pin-file"), or, without the option, from a prompt on the terminal
// with echo off. False (with a message) when neither gives one.
bool ReadPin(const cli::Args &args, const char *option, const char *prompt, std::string *pin);
// Open opens the token; with bLogin the PIN is read and the user logged in.
// Returns 0, or the exit status after the failure was reported (a wrong PIN
// with the library's text and the tries left).
int Open(const cli::Args &args, bool bLogin, CTessel *token);
// ParseSignAlg reads a signature algorithm: a number (decimal or 0x hex)
// or a name (sm2, sm2-raw, rsa, rsa-md5, rsa-sha1, rsa-sha256, rsa-md5sha1).
bool ParseSignAlg(const std::string &text, uint32_t *alg);
// ParseHashAlg reads a hash algorithm: a number or sm3, sha1, sha256, md5,
// md5sha1.
bool ParseHashAlg(const std::string &text, uint32_t *alg);
// ParseEncAlg reads a content-encryption algorithm: a number or sm4-cbc,
// sm4-ecb, 3des (des3-cbc), sm1-cbc, idea-cbc, rc4.
bool ParseEncAlg(const std::string &text, uint32_t *alg);
// StripArmour returns the text between a PEM BEGIN line and its END
// marker; input without armour comes back unchanged.
std::vector<uint8_t> StripArmour(const std::vector<uint8_t> &in);
// WriteFile writes bytes; false when it cannot.
bool WriteFile(const std::string &path, const unsigned char *pb, size_t cb);

}  // namespace toolsession

#endif
