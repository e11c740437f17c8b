// tessel envelope and open-envelope: PKCS#7 enveloped data for one
// recipient certificate, optionally signed on the token, through
// CTessel::EnvelopData and CTessel::UnEnvelopedData. The encrypted content
// may travel in a file of its own (--no-content, --content).
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/Tessel.h"
#include "tessel/tessel_errors.h"
#include "tools/common/cli.h"
#include "tools/tessel/p7_content.h"
#include "tools/tessel/text_input.h"
#include "tools/tessel/token_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Flags of EnvelopData.
constexpr unsigned kCarryContent = 0x1;
constexpr unsigned kWithCert = 0x2;
constexpr unsigned kAuthAttrs = 0x8;
constexpr unsigned kSignedForm = 0x20;
// Room for recipient, signer, certificate and the structure around the
// encrypted content.
constexpr size_t kMessageOverhead = 16384;

// Reads a message or the content to encrypt: the whole file, not empty. 0,
// else the exit status after the message.
int ReadData(const std::string &path, Bytes *data) {
  // A read failure has already been reported, so its status is passed on unchanged; an empty input
  // counts as a failure of its own, and - is named as standard input in the message.
  if (int st = toolsession::ReadInput(path, data)) return st;
  return data->empty() ? cli::Fail((path == "-" ? std::string("standard input") : path) + ": empty") : 0;
}

// Reads a certificate in any of its forms (DER, PEM, Base64, hexadecimal).
int ReadCertificate(const std::string &path, Bytes *der) {
  textin::Decoded d;
  if (int st = textin::ReadAndDecode(path, &d)) return st;
  der->swap(d.bytes);
  return 0;
}

// Checks the whole command line first, then reads the files, and opens the token last, so a wrong
// option or an unreadable file ends the command before a session exists.
int RunEnvelope(const cli::Args &args) {
  if (!args.Has("cert") || !args.Has("in") || !args.Has("out")) return cli::UsageError("--cert, --in and --out are required");
  // Zero stays in place when an option is absent and is handed to EnvelopData as it is; no default
  // algorithm is chosen here.
  uint32_t encAlg = 0, signAlg = 0;
  if (args.Has("enc-alg") && !toolsession::ParseEncAlg(args.Get("enc-alg"), &encAlg))
    return cli::UsageError("unknown --enc-alg");
  // Set even with --no-content: the message is built whole, and Detach takes the content out of it
  // afterwards.
  unsigned flags = kCarryContent;
  const bool bSign = args.Has("sign-alg");
  if (bSign) {
    // A signed envelope is asked for in one of two ways: auto sets kSignedForm and leaves signAlg
    // at 0, while a named algorithm sets signAlg and leaves that flag clear. A parsed value of 0
    // is refused because the call would then look the same as an unsigned one.
    if (args.Get("sign-alg") == "auto") {
      flags |= kSignedForm;
    } else if (!toolsession::ParseSignAlg(args.Get("sign-alg"), &signAlg) || signAlg == 0) {
      return cli::UsageError("unknown --sign-alg (a signature algorithm, or auto for the token key's)");
    }
  }
  if (!bSign && (args.Has("with-cert") || args.Has("attrs")))
    return cli::UsageError("--with-cert and --attrs belong to a signed envelope: give --sign-alg");
  // With --sign-alg auto, --with-cert and --attrs the flags come to 0x1 | 0x20 | 0x2 | 0x8 = 0x2b.
  if (args.Has("with-cert")) flags |= kWithCert;
  if (args.Has("attrs")) flags |= kAuthAttrs;
  const bool bDetach = args.Has("no-content");
  // The two differ exactly when one is given without the other.
  if (bDetach != args.Has("content-out"))
    return cli::UsageError("--no-content writes the encrypted content to --content-out FILE; give both or neither");
  if (int st = toolsession::OneStandardInput(args, {"cert", "in"})) return st;
  // Two binary outputs on one stream would run together with no border between them.
  if (bDetach && args.Get("out") == "-" && args.Get("content-out") == "-")
    return cli::UsageError("only one of --out and --content-out can be -");
  Bytes cert, data;
  if (int st = ReadCertificate(args.Get("cert"), &cert)) return st;
  if (int st = ReadData(args.Get("in"), &data)) return st;
  CTessel token;
  // Encrypting needs only the recipient's certificate, so login is asked for just when the token
  // has to sign or a PIN file is named.
  if (int rc = toolsession::Open(args, bSign || args.Has("pin-file"), &token)) return rc;
  // Content of 1000 bytes gets a buffer of 17384.
  Bytes out(data.size() + kMessageOverhead);
  // Holds the room available before the call and the length written or needed after it.
  unsigned cb = static_cast<unsigned>(out.size());
  // Captures by reference, so the second call sees the resized buffer and the new cb.
  auto call = [&] {
    return token.EnvelopData(cert.data(), static_cast<unsigned>(cert.size()), data.data(),
                             static_cast<unsigned>(data.size()), out.data(), cb, encAlg, signAlg, flags);
  };
  int rc = call();
  // Tries once more, and only when the size reported is larger than the buffer; otherwise the same
  // call would be repeated with nothing changed.
  if (rc == static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL) && cb > out.size()) {
    out.resize(cb);
    rc = call();
  }
  // Closes before rc is looked at, so the failure path also ends the session.
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("EnvelopData", static_cast<uint32_t>(rc));
  out.resize(cb);
  if (bDetach) {
    Bytes without, content;
    if (!p7content::Detach(out, &without, &content)) return cli::Fail("the message does not carry its content");
    // The content goes first: if it cannot be written, no message is left behind that depends on
    // it.
    if (int st = toolsession::WriteOutput(args.Get("content-out"), content.data(), content.size())) return st;
    // From here on out is the message without its content, and the byte count printed below is
    // that of the shorter message.
    out.swap(without);
  }
  const std::string path = args.Get("out");
  if (int st = toolsession::WriteOutput(path, out.data(), out.size())) return st;
  // On standard output the message stands alone.
  if (path != "-")
    printf("%s: %zu bytes written to %s\n", bSign ? "signed and enveloped data" : "enveloped data", out.size(),
           path.c_str());
  return 0;
}

// Follows the order of RunEnvelope: options, files, token, then output. A message without content
// is made whole before it is decrypted.
int RunOpenEnvelope(const cli::Args &args) {
  if (!args.Has("in") || !args.Has("out")) return cli::UsageError("--in and --out are required");
  if (int st = toolsession::OneStandardInput(args, {"in", "content", "signer-cert"})) return st;
  Bytes p7, signer;
  if (int st = ReadData(args.Get("in"), &p7)) return st;
  // UnEnvelopedData takes a single message, so separate content is put back into it first.
  // ReadInput is used here rather than ReadData, so empty content is not refused at this point but
  // goes on to Attach.
  if (args.Has("content")) {
    Bytes content, with;
    if (int st = toolsession::ReadInput(args.Get("content"), &content)) return st;
    if (!p7content::Attach(p7, content, &with))
      return cli::Fail((args.Get("in") == "-" ? std::string("standard input") : args.Get("in")) +
                       ": no enveloped message without its content");
    // The joined message replaces the one read, and its larger size also sets the size of the
    // output buffer.
    p7.swap(with);
  }
  if (args.Has("signer-cert")) {
    if (int st = ReadCertificate(args.Get("signer-cert"), &signer)) return st;
  }
  CTessel token;
  // Login is not optional here, as decryption uses the token's private key.
  if (int rc = toolsession::Open(args, true, &token)) return rc;
  // The encrypted content is part of the message, so its size is a fair first guess for the
  // plaintext; the retry below covers a larger need.
  Bytes out(p7.size());
  unsigned cb = static_cast<unsigned>(out.size());
  auto call = [&] {
    // Without --signer-cert the signer is passed as a null pointer with length 0.
    return token.UnEnvelopedData(p7.data(), static_cast<unsigned>(p7.size()), out.data(), cb,
                                 signer.empty() ? nullptr : signer.data(), static_cast<unsigned>(signer.size()));
  };
  int rc = call();
  if (rc == static_cast<int>(TESSEL_ERR_BUFFER_TOO_SMALL) && cb > out.size()) {
    out.resize(cb);
    rc = call();
  }
  token.CloseUsbkey();
  if (rc != 0) return cli::FailCode("UnEnvelopedData", static_cast<uint32_t>(rc));
  const std::string path = args.Get("out");
  // The buffer is not trimmed to the result here, so the length must come from cb and not from
  // out.size().
  if (int st = toolsession::WriteOutput(path, out.data(), cb)) return st;
  if (path != "-") printf("opened: %u bytes written to %s\n", cb, path.c_str());
  return 0;
}

// Must stay above the TOOL_COMMAND that calls c_str() on it: objects at namespace scope in one
// source file are initialised in the order of their definition.
const std::string kEnvelopeUsage =
    std::string(toolsession::kTokenOptions) +
    " --cert FILE --in FILE --out FILE [--enc-alg ALG] [--sign-alg ALG]\n"
    "       [--no-content --content-out FILE] [--with-cert] [--attrs]\n"
    "       (--cert: the recipient's certificate; ALG: sm4-cbc (default), sm4-ecb, 3des, sm1-cbc, idea-cbc, rc4 or a\n"
    "        number; --sign-alg signs on the token: an algorithm as for sign, or auto; --no-content leaves the\n"
    "        encrypted content out of the message and writes it to --content-out; the certificate in DER, PEM,\n"
    "        Base64 or hexadecimal; - is standard input for --cert or --in, standard output for --out or\n"
    "        --content-out; it logs in only to sign, or when --pin-file is given)";
const std::string kOpenEnvelopeUsage =
    std::string(toolsession::kTokenOptions) +
    " --in FILE --out FILE [--content FILE] [--signer-cert FILE]\n"
    "       (--content: the encrypted content of a message that does not carry it;\n"
    "        --signer-cert: the signer's certificate of a signed envelope, else the message's;\n"
    "        - is standard input for one of --in, --content and --signer-cert, standard output for --out)";

TOOL_COMMAND(cli::Command{"envelope", "encrypt a file for a recipient certificate into PKCS#7 enveloped data",
                          kEnvelopeUsage.c_str(),
                          {"no-content", "with-cert", "attrs"}, RunEnvelope,
                          toolsession::TokenValues({"cert", "in", "out", "enc-alg", "sign-alg", "content-out"})});
TOOL_COMMAND(cli::Command{"open-envelope", "decrypt PKCS#7 enveloped data with the token's encryption key",
                          kOpenEnvelopeUsage.c_str(),
                          {}, RunOpenEnvelope, toolsession::TokenValues({"in", "out", "content", "signer-cert"})});

}  // namespace
