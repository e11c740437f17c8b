// What the tool's token verbs share: the options that name the token,
// opening the token that --provider, --container and --pin-file name, and
// algorithm names.
#ifndef TESSEL_TOOLS_TESSEL_TOKEN_SESSION_H
#define TESSEL_TOOLS_TESSEL_TOKEN_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/Tessel.h"
#include "tools/common/cli.h"

namespace toolsession {

// The usage text of the options every token verb takes.
extern const char kTokenOptions[];
// The same without the PIN file, for a verb that never logs in.
extern const char kTokenOptionsNoPin[];

// TokenValues is the list of value options of a token verb: provider,
// container, pin-file (unless withPin is false) and the verb's own.
std::vector<std::string> TokenValues(const std::vector<std::string> &own, bool withPin = true);

// Open opens the token; with bLogin the PIN is read (cli::ReadPin: the PIN
// file under the shared rules, else the terminal) and the user logged in.
// Returns 0, or the exit status after the failure was reported (a wrong PIN
// with the library's text, which holds the tries left).
int Open(const cli::Args &args, bool bLogin, CTessel *token);
// ReadInput reads a file a verb needs whole ("-": standard input); 0, else
// the exit status after the message (the file's reason, or its size when
// it is 4 GiB or larger, more than the token calls take).
int ReadInput(const std::string &path, std::vector<uint8_t> *data);
// WriteOutput writes a verb's result ("-": standard output); 0, else the
// exit status after the file's reason.
int WriteOutput(const std::string &path, const uint8_t *data, size_t size);
// OneStandardInput: at most one of the named options is "-"; 0, else the
// usage error's status.
int OneStandardInput(const cli::Args &args, const std::vector<std::string> &names);
// ReadCert reads certificate n of the open token (its length asked first);
// 0 or the library's code.
uint32_t ReadCert(CTessel &token, unsigned n, std::vector<uint8_t> *der);
// ParseSignAlg reads a signature algorithm: a number (decimal or 0x hex)
// or a name (sm2, sm2-raw, rsa, rsa-md5, rsa-sha1, rsa-sha256, rsa-md5sha1).
bool ParseSignAlg(const std::string &text, uint32_t *alg);
// ParseHashAlg reads a hash algorithm: a number or sm3, sha1, sha256, md5,
// md5sha1.
bool ParseHashAlg(const std::string &text, uint32_t *alg);
// ParseEncAlg reads a content-encryption algorithm: a number or sm4-cbc,
// sm4-ecb, 3des (des3-cbc), sm1-cbc, idea-cbc, rc4.
bool ParseEncAlg(const std::string &text, uint32_t *alg);

}  // namespace toolsession

#endif
