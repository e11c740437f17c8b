// The software token of the integration tests.
#include "tests/integration/soft_token.h"

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <process.h>

#include <filesystem>
#include <utility>

#include "tests/win32/machine_registry.h"
#endif

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "tests/test_util.h"
#include "tools/tessel-token/token.h"

// Template writes this PIN into the file used to create the application, and the tests log in with
// it.
const char kUserPin[] = "user-pin-1";
// Template spells the device and application names out in its tool calls, so a change here has to
// be made there too.
const char kDevice[] = "SoftKey";
const char kApp[] = "DEMO";

namespace {

#ifdef _WIN32
const std::string kTool = std::string(TESSEL_BUILD_DIR) + "/bin/tessel-token.exe";

// One argument of a Windows command line, quoted as the C run-time of the
// child splits it again.
std::string QuoteArg(const std::string &arg) {
  // An argument without blanks or quotes goes through unchanged. An empty one must be quoted, or
  // it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are special only in front of a quote, so they are counted and held back until the
  // next character shows which case applies.
  size_t slashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: the pairs stand for the backslashes and the
    // last one escapes the quote, so one becomes three. Before another character they are written
    // as they were.
    out.append(ch == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += ch;
  }
  // The closing quote follows, so backslashes at the end are doubled; otherwise the last one would
  // escape that quote and the argument would run on into the next.
  out.append(2 * slashes, '\\');
  return out + "\"";
}

// The provider in the machine registry, where the library looks it up on
// Windows, with the library of the test. Test programs run side by side
// share that registry, so each library has a provider name of its own.
void RegisterProvider(const std::string &provider, const std::string &lib) {
  std::string error;
  ASSERT_TRUE(SetMachineStrings("SOFTWARE\\vazad\\Provider\\" + provider,
                                {{"Image Path", lib}, {"DefaultApplication", kApp}, {"DefaultContainer", "SM2"}}, &error))
      << error;
}

#else
const std::string kTool = std::string(TESSEL_BUILD_DIR) + "/bin/tessel-token";

// Output is thrown away, and a result of 0 means that the command ran and ended with 0. A failed
// assertion leaves only this function, so callers that must stop have to check for the failure
// themselves.
void RunTool(const std::string &cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

#endif

}  // namespace

#ifdef _WIN32
void RunTokenTool(const std::vector<std::string> &args) {
  // _spawnv joins the arguments with blanks and does not quote them, so each one, the program name
  // included, is quoted beforehand.
  std::vector<std::string> quoted{QuoteArg(kTool)};
  for (const std::string &a : args) quoted.push_back(QuoteArg(a));
  std::vector<const char *> argv;
  // The pointers refer into quoted, which is complete by now; adding to it later could move the
  // strings.
  for (const std::string &q : quoted) argv.push_back(q.c_str());
  argv.push_back(nullptr);
  // Waits for the tool and returns its exit code, or -1 if it could not be started; both kinds of
  // failure end in the assertion below.
  intptr_t rc = _spawnv(_P_WAIT, kTool.c_str(), argv.data());
  std::string line;
  for (const std::string &q : quoted) line += q + " ";
  ASSERT_EQ(rc, 0) << line;
}

#else
void RunTokenTool(const std::vector<std::string> &args) {
  std::string cmd = kTool;
  for (const std::string &a : args) {
    cmd += " '";
    // Inside single quotes the shell treats no character as special except the quote itself. That
    // one is written by closing the quotes, adding an escaped quote and opening them again: it's
    // becomes 'it'\''s'.
    for (char ch : a) cmd += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += "'";
  }
  RunTool(cmd);
}
#endif

void WritePinFile(const std::string &path, const std::string &pin) {
  testutil::WriteAll(path, pin + "\n");
  // PIN files are read only when their owner alone may read them.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0) << path;
}

namespace {

// The enrolled token of one library, made once per process; each test
// copies its store.
const testutil::TempDir *Template(const std::string &lib, const std::string &provider) {
  // Keyed by the library alone, which is enough because the fixtures use one provider name per
  // library. The map owns the directories, so the returned pointers stay valid for later tests.
  static std::map<std::string, std::unique_ptr<testutil::TempDir>> made;
  auto it = made.find(lib);
  if (it != made.end()) return it->second.get();
  auto dir = std::make_unique<testutil::TempDir>();
  const std::string t = dir->path();
  WritePinFile(t + "/admin.pin", "admin-pin-1");
  WritePinFile(t + "/user.pin", kUserPin);
  const std::string store = t + "/store";
  // The order matters: the device must exist before the application, and enrolling needs the
  // application, its user PIN and the CA. A failed step does not leave this function; SetUp looks
  // for the failure afterwards.
  RunTokenTool({"init", "--store", store, "--device", "SoftKey", "--label", "test"});
  RunTokenTool({"create-app", "--store", store, "--lib", lib, "--device", "SoftKey", "--app", "DEMO", "--admin-pin-file",
                t + "/admin.pin", "--user-pin-file", t + "/user.pin"});
  // One SM2 CA issues the certificates of both containers, so the RSA user certificate is issued
  // by it too.
  RunTokenTool({"ca-init", "--dir", t + "/ca", "--alg", "sm2", "--subject", "/CN=Test CA/C=CN"});
  for (const char *c : {"SM2:sm2:/CN=SM2 User/C=CN", "RSA:rsa2048:/CN=RSA User/C=CN"}) {
    const std::string entry = c;
    // Splits at the first two colons into container, algorithm and subject. In
    // "RSA:rsa2048:/CN=RSA User/C=CN" a is 3 and b is 11: the container is the first 3 characters,
    // the algorithm the 7 from position 4, and the subject starts at 12.
    const size_t a = entry.find(':'), b = entry.find(':', a + 1);
    RunTokenTool({"enroll", "--store", store, "--lib", lib, "--device", "SoftKey", "--app", "DEMO", "--container",
                  entry.substr(0, a), "--user-pin-file", t + "/user.pin", "--ca-dir", t + "/ca", "--alg",
                  entry.substr(a + 1, b - a - 1), "--subject", entry.substr(b + 1)});
  }
#ifndef _WIN32
  // On Windows each test registers the provider in the machine registry.
  RunTokenTool({"register", "--registry", t + "/registry.ini", "--provider", provider, "--lib", lib, "--app", "DEMO",
                "--container", "SM2"});
#else
  (void)provider;
#endif
  return (made[lib] = std::move(dir)).get();
}

}  // namespace

// token::LoadSkf takes parsed command-line arguments; this builds them with just the library set,
// so that tests can use the tool's own loading code.
cli::Args LibArgs(const std::string &lib) {
  cli::Args args;
  args.options["lib"] = lib;
  return args;
}

std::string SoftTokenTest::LibPath() const { return testutil::ModuleFile(TESSEL_LIB_DIR, "softskf"); }

// SetUp chooses the template and the registered provider through LibPath and Provider, so these
// two functions are what turns the same set-up into one for the reduced library.
std::string MinTokenTest::LibPath() const { return testutil::ModuleFile(TESSEL_LIB_DIR, "softskf-min"); }

const char *MinTokenTest::Provider() const { return "SoftTokenMin"; }

std::string SoftTokenTest::CaDir() {
  // Makes the template if no test has done so yet. The directory belongs to the template and is
  // shared, not copied per test, so changes to it would reach later tests.
  return Template(testutil::ModuleFile(TESSEL_LIB_DIR, "softskf"), "SoftToken")->File("ca");
}

void SoftTokenTest::SetUp() {
  const testutil::TempDir *tmpl = Template(LibPath(), Provider());
  // The tool runs assert inside helper functions, which leaves only those helpers. Without this
  // check, the test would go on with an incomplete template.
  ASSERT_FALSE(HasFatalFailure());
  dir_ = new testutil::TempDir();
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::copy(tmpl->path() + "/store", dir_->File("store"), std::filesystem::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NO_FATAL_FAILURE(RegisterProvider(Provider(), LibPath()));
#else
  // The test works on its own copy, so used-up PIN tries, replaced keys and new certificates do
  // not reach the template or the next test.
  RunTool("cp -a '" + tmpl->path() + "/store' '" + tmpl->path() + "/registry.ini' '" + dir_->path() + "/'");
#endif
  // Set before the test opens a device, so that the token library finds this test's store. The
  // final 1 replaces the value of the previous test.
  setenv("SOFTSKF_STORE", dir_->File("store").c_str(), 1);
  setenv("TESSEL_REGISTRY", Registry().c_str(), 1);
  // Faults requested through the environment from outside must not reach a test that did not ask
  // for them.
  unsetenv("SOFTSKF_FAULTS");
}

void SoftTokenTest::TearDown() {
  // Unloads the token library, so that the next test starts it afresh
  // (and its fault counters with it).
  Crypt_Uninitialize(0);
  unsetenv("SOFTSKF_FAULTS");
  // The store is removed only after the library was unloaded, so that no loaded code still works
  // on its files.
  delete dir_;
  dir_ = nullptr;
}

// Replaces one key pair of an existing container through the SKF functions directly. The container
// must already have a signing key, since that key protects the imported one on its way in, and key
// must contain its private half.
void SoftTokenTest::ImportKnownKey(const std::string &container, bool bSign, EVP_PKEY *key) {
  token::Skf skf;
  ASSERT_TRUE(token::LoadSkf(LibArgs(LibPath()), &skf));
  token::Session s;
  const std::string pin = kUserPin;
  ASSERT_EQ(token::OpenSession(skf, kDevice, kApp, &pin, &s), 0);
  HCONTAINER c = nullptr;
  ASSERT_EQ(skf.SKF_OpenContainer(s.app, const_cast<char *>(container.c_str()), &c), SAR_OK);
  // A random SM4 key encrypts the private key, and the container's signing public key in turn
  // encrypts this SM4 key.
  Bytes symm(16);
  ASSERT_EQ(RAND_bytes(symm.data(), 16), 1);
  if (EVP_PKEY_is_a(key, "SM2")) {
    // The key travels enveloped under the container's current signing key.
    ECCPUBLICKEYBLOB signBlob{};
    ULONG cb = sizeof signBlob;
    ASSERT_EQ(skf.SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE *>(&signBlob), &cb), SAR_OK);
    // The structure ends with the encrypted SM4 key, whose length varies; the 16 extra bytes make
    // room for it. The vector owns the memory, and env only points into it.
    Bytes envBuf(sizeof(ENVELOPEDKEYBLOB) + 16, 0), enc;
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(envBuf.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    // The private key field is 64 bytes wide and a 256-bit key fills the last 32; the first 32
    // stay zero.
    uint8_t plain[64] = {};
    BIGNUM *d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    // Padded to 32 bytes, so that a number with leading zero bytes still ends at the right place.
    ASSERT_EQ(BN_bn2binpad(d, plain + 32, 32), 32);
    BN_clear_free(d);
    // 64 bytes are four whole SM4 blocks, so no padding is wanted: the field in the envelope takes
    // exactly 64.
    ASSERT_TRUE(token::Sm4Ecb(symm, plain, 64, false, &enc));
    memcpy(env->cbEncryptedPriKey, enc.data(), 64);
    env->PubKey = token::ToEccBlob(key);
    ASSERT_EQ(skf.SKF_ExtECCEncrypt(s.dev, &signBlob, symm.data(), 16, &env->ECCCipherBlob), SAR_OK);
    // The signing pair and the exchange pair have separate import functions; both take the same
    // envelope.
    ASSERT_EQ(bSign ? skf.SKF_ImportECCKeyPair2(c, env) : skf.SKF_ImportECCKeyPair(c, env), SAR_OK);
  } else {
    ASSERT_FALSE(bSign) << "an RSA signing key is made on the token only";
    RSAPUBLICKEYBLOB signBlob{};
    ULONG cb = sizeof signBlob;
    ASSERT_EQ(skf.SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE *>(&signBlob), &cb), SAR_OK);
    PkeyPtr signPub = token::FromRsaBlob(signBlob);
    // An RSA ciphertext is as long as the modulus, 256 bytes for a 2048-bit key, so 512 leave
    // room. EVP_PKEY_encrypt takes the room in wl and puts the actual length there.
    Bytes wrapped(512), enc;
    size_t wl = wrapped.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(signPub.get(), nullptr);
    ASSERT_TRUE(ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_encrypt(ctx, wrapped.data(), &wl, symm.data(), 16) == 1);
    EVP_PKEY_CTX_free(ctx);
    RSAPRIVATEKEYBLOB blob;
    ASSERT_TRUE(token::ToRsaPrivateBlob(key, &blob));
    // Here the whole private key structure is encrypted, with padding, so the length passed to the
    // import is that of enc and not of blob.
    ASSERT_TRUE(token::Sm4Ecb(symm, reinterpret_cast<uint8_t *>(&blob), sizeof blob, true, &enc));
    ASSERT_EQ(skf.SKF_ImportRSAKeyPair(c, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wl), enc.data(),
                                       static_cast<ULONG>(enc.size())),
              SAR_OK);
  }
  skf.SKF_CloseContainer(c);
}

// Gives null for bytes that do not decode as a certificate. The returned key holds its own
// reference and outlives the certificate, which is freed here. d2i_X509 moves its pointer forward,
// hence the local p.
PkeyPtr CertKey(const Bytes &der) {
  const unsigned char *p = der.data();
  std::unique_ptr<X509, void (*)(X509 *)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (x == nullptr) return nullptr;
  return PkeyPtr(X509_get_pubkey(x.get()));
}

Bytes MakeCert(EVP_PKEY *key, const std::string &cn) { return IssueThrowAwayCert(key, cn, 0x2002); }

namespace {

// SM2 hashes the signer's identity together with the public key ahead of the message, so signing
// and verifying must use the same 16 bytes or nothing verifies.
const char kSm2Id[] = "1234567812345678";

// A digest context with SM3 and the default identity set explicitly.
MdCtxPtr Sm2Context(EVP_PKEY *key) {
  MdCtxPtr md(EVP_MD_CTX_new());
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
  if (md == nullptr || pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, 16) != 1) return nullptr;
  // The digest context does not take ownership of a key context set this way. It is released from
  // its smart pointer here, and the callers have to free it themselves.
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.release());
  return md;
}

}  // namespace

bool OsslVerifySm2(EVP_PKEY *key, const Bytes &msg, const Bytes &derSig) {
  MdCtxPtr md = Sm2Context(key);
  if (md == nullptr) return false;
  EVP_PKEY_CTX *pctx = EVP_MD_CTX_get_pkey_ctx(md.get());
  // Only 1 means success: a mismatch gives 0, and errors can give negative values, which would
  // count as true without the comparison.
  bool ok = EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), derSig.data(), derSig.size(), msg.data(), msg.size()) == 1;
  EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(md.get()));
  return ok;
}

Bytes OsslSignSm2(EVP_PKEY *key, const Bytes &msg) {
  MdCtxPtr md = Sm2Context(key);
  if (md == nullptr) return {};
  EVP_PKEY_CTX *pctx = EVP_MD_CTX_get_pkey_ctx(md.get());
  // A DER SM2 signature takes at most 72 bytes: two integers of up to 33 bytes with 2 bytes of
  // header each, plus 2 for the sequence.
  Bytes sig(80);
  size_t cb = sig.size();
  bool ok = EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestSign(md.get(), sig.data(), &cb, msg.data(), msg.size()) == 1;
  EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(md.get()));
  // A failure gives an empty signature, which callers test for.
  sig.resize(ok ? cb : 0);
  return sig;
}

bool OsslVerifyRsa(EVP_PKEY *key, const EVP_MD *md, const Bytes &msg, const Bytes &sig) {
  // Without a digest, msg is taken as the exact content of the padded block, with no digest
  // identifier around it. This matches signatures of algorithm 1.
  if (md == nullptr) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool OsslDecrypt(EVP_PKEY *key, const Bytes &cipher, Bytes *plain) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) != 1) return false;
  // Only RSA has a padding to choose; an SM2 context is used as it is.
  if (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  size_t cb = 0;
  // This first call gives an upper bound, not the exact length. For a 2048-bit RSA key it can be
  // as much as 256 although a wrapped SM4 key is 16 bytes, so the result is cut after the real
  // decryption.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &cb, cipher.data(), cipher.size()) != 1) return false;
  plain->resize(cb);
  if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &cb, cipher.data(), cipher.size()) != 1) return false;
  plain->resize(cb);
  return true;
}
