// tessel-token ca-init: a local test CA.
#include <openssl/pem.h>
#include <openssl/x509v3.h>


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform_fs.h"
#include "platform/posix_compat.h"
#include "tools/tessel-token/token.h"

namespace {

// Writes a PEM file; the key file is created with mode 0600 whatever the
// umask.
bool WritePem(const std::string &path, EVP_PKEY *key, X509 *cert) {
  // The mode given to open counts only when the file is created; O_TRUNC keeps the mode of an
  // existing file. The fchmod below therefore sets 0600 again for a key that replaces an older
  // file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, key != nullptr ? 0600 : 0644);
  if (fd < 0) return false;
  if (key != nullptr && fchmod(fd, 0600) != 0) {
    close(fd);
    return false;
  }
  // Once fdopen succeeds the stream owns the descriptor, so close is called directly only on the
  // paths before that.
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  bool ok = key != nullptr ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                           : PEM_write_X509(f, cert) == 1;
  // fclose stands first in the expression so that the stream is closed even after a failed PEM
  // write. Its own result counts because buffered data may reach the disk only here.
  return fclose(f) == 0 && ok;
}

int RunCaInit(const cli::Args &args) {
  if (!token::Required(args, {"dir", "alg", "subject"})) return 2;
  token::Alg alg;
  if (!token::ParseAlg(args.Get("alg"), &alg)) return cli::UsageError("--alg is sm2, rsa1024 or rsa2048");
  std::string dir = args.Get("dir");
  // Parsed here only to refuse a bad subject before anything is created; the name used in the
  // certificate is parsed again below.
  X509_NAME *check = token::ParseName(args.Get("subject"));
  if (check == nullptr) return cli::UsageError("cannot read the subject '" + args.Get("subject") + "'");
  X509_NAME_free(check);
  for (const char *file : {"ca.key", "ca.pem", "serial"}) {
    struct stat st;
    // One of the three files is enough to refuse. lstat does not follow links, so a dangling
    // symbolic link counts as present too.
    if (!args.Has("force") && lstat((dir + "/" + file).c_str(), &st) == 0)
      return cli::Fail(dir + " already holds a CA (" + file + "); --force replaces it");
  }
  if (!Plat_FsMakeDirs(dir)) return cli::Fail(dir + ": cannot create the directory: " + strerror(errno));
  PkeyPtr key = token::GenerateKey(alg);
  X509Ptr cert(X509_new());
  X509_NAME *name = token::ParseName(args.Get("subject"));
  if (name == nullptr) return cli::UsageError("cannot read the subject '" + args.Get("subject") + "'");
  // The chain stops at the first failure. Version value 2 means X.509 v3, which extensions need.
  // Subject and issuer are the same name because the certificate is self-signed. Validity starts
  // an hour back, to tolerate a clock that runs behind, and ends after 3650 days.
  bool ok = key != nullptr && cert != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_set_subject_name(cert.get(), name) == 1 && X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  // Both setters copied the name, so it is freed here whether or not the chain succeeded.
  X509_NAME_free(name);
  X509V3_CTX ctx;
  // The certificate is its own issuer, so it fills both places. The "hash" key identifier is
  // computed from its public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const char *exts[][2] = {{"basicConstraints", "critical,CA:TRUE"},
                           {"keyUsage", "critical,keyCertSign,cRLSign"},
                           {"subjectKeyIdentifier", "hash"}};
  for (const auto &e : exts) {
    // After a failure ext stays null for the remaining rounds and ok stays false. X509_add_ext
    // adds a copy, so ext is freed in each round.
    X509_EXTENSION *ext = ok ? X509V3_EXT_nconf(nullptr, &ctx, e[0], e[1]) : nullptr;
    ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  if (!ok || !token::SignCert(cert.get(), key.get())) return cli::Fail("cannot make the CA certificate");
  // The counter starts well clear of serial number 1, which the CA certificate itself uses under
  // the same issuer name.
  std::string serial = "1000\n";
  if (!WritePem(dir + "/ca.key", key.get(), nullptr) || !WritePem(dir + "/ca.pem", nullptr, cert.get()) ||
      !token::ReplaceFile(dir + "/serial", serial, 0600, false))
    return cli::Fail("cannot write the CA files in " + dir + ": " + strerror(errno));
  printf("created CA %s in %s\n", args.Get("subject").c_str(), dir.c_str());
  return 0;
}

// "force" stands apart from the other options because it takes no value; the code only asks
// whether it is present.
TOOL_COMMAND(cli::Command{"ca-init", "create a local test CA with OpenSSL",
                          "--dir DIR --alg sm2|rsa1024|rsa2048 --subject DN [--force] [--store DIR]\n\n"
                          "Writes DIR/ca.key and DIR/ca.pem (PEM, the key unencrypted: for tests only) and the\n"
                          "serial counter DIR/serial. DN is /CN=a/O=b or CN=a,O=b. A directory that already holds\n"
                          "a CA is refused unless --force is given. The key file has mode 0600.",
                          {"force"}, RunCaInit, token::WithStore({"dir", "alg", "subject"})});

}  // namespace
