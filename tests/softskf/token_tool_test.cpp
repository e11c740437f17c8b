// tessel-token end to end in a temporary directory: a device, an
// application, a test CA, SM2 and RSA enrolments (the second through the
// reduced library, so the CA certificate goes into the file), list and
// register; then the token's certificates and keys checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/softskf/skf_lib.h"
#include "tests/test_util.h"

using namespace skftest;

namespace {

// Drives the command-line tools as child processes and then examines their results from inside the
// test process. RunTool starts tessel-token, while SkfLib opens the same device directly;
// SOFTSKF_STORE, set in each test before either is used, points both at one store below a
// temporary directory. The order matters: a device must exist before an application, and both an
// application and a CA before an enrolment. Certificates travel from ExportCert through Parse to
// the OpenSSL checks, with VerifiedBy testing them against the CA.
const std::string kTool = std::string(TESSEL_BUILD_DIR) + "/bin/tessel-token";
const std::string kLib = testutil::ModuleFile(TESSEL_LIB_DIR, "softskf");

// Runs the tool; returns its exit status and its standard output.
int RunTool(const std::string &args, std::string *out = nullptr) {
  // The command passes through a shell, so callers must quote arguments with special characters.
  // Error output is merged in, and out receives it as well.
  std::string cmd = kTool + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  int status = pclose(p);
  if (out != nullptr) *out = text;
  // Failures that a test expects are printed too.
  if (status != 0) fprintf(stderr, "%s\n%s", cmd.c_str(), text.c_str());
  // pclose returns a wait status, not the exit code: an exit with 1 usually arrives as 256. The
  // result -1 cannot be mistaken for an exit code, since those are 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// PIN files must be private to their owner.
void WriteText(const std::string &path, const std::string &text) {
  // The unnamed stream is destroyed at the end of this statement, so the text is written and the
  // file closed before chmod.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
}

// Asks for the size with a null buffer first, then fetches the certificate. An empty result means
// that the size query failed, for example because the container has no such certificate.
Bytes ExportCert(SkfLib &lib, HCONTAINER c, BOOL sign) {
  ULONG n = 0;
  if (lib.SKF_ExportCertificate(c, sign, nullptr, &n) != SAR_OK) return Bytes();
  Bytes der(n);
  lib.SKF_ExportCertificate(c, sign, der.data(), &n);
  return der;
}

X509Ptr Parse(const Bytes &der) {
  // d2i_X509 moves the pointer it is given, hence the copy. Data that does not parse gives null,
  // which the tests check for.
  const uint8_t *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Checks the signature of cert under the CA's key. The CA's key type decides about the identifier,
// not the certificate's: an RSA certificate issued by an SM2 CA needs it as well. SM2 hashes the
// signer's identifier together with the message, so verification fails unless the same one is set
// here.
bool VerifiedBy(X509 *cert, X509 *ca) {
  EVP_PKEY *key = X509_get0_pubkey(ca);
  if (EVP_PKEY_is_a(key, "SM2")) {
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char *>("1234567812345678"), 16);
    // The certificate takes ownership of id, so it is not freed here.
    X509_set0_distinguishing_id(cert, id);
  }
  return X509_verify(cert, key) == 1;
}

TEST(TesselToken, EnrolsListsAndRegisters) {
  TempDir dir;
  const std::string d = dir.path;
  // Child processes inherit the variable, and the library loaded further down reads the same
  // store.
  setenv("SOFTSKF_STORE", (d + "/store").c_str(), 1);
  WriteText(d + "/admin.pin", "admin-pin-1\n");
  WriteText(d + "/user.pin", "user-pin-1\n");

  for (const char *verb : {"init", "create-app", "ca-init", "enroll", "list", "register"})
    EXPECT_EQ(RunTool(std::string(verb) + " --help"), 0) << verb;
  ASSERT_EQ(RunTool("init --store " + d + "/store --device tok1 --label Demo"), 0);
  // Creating the same device again must fail instead of replacing the first one.
  EXPECT_EQ(RunTool("init --store " + d + "/store --device tok1"), 1);
  // The limit of 4 tries is read back further down, together with the number left.
  ASSERT_EQ(RunTool("create-app --lib " + kLib + " --device tok1 --app APP --admin-pin-file " + d +
                "/admin.pin --user-pin-file " + d + "/user.pin --user-retries 4"),
            0);
  ASSERT_EQ(RunTool("ca-init --dir " + d + "/ca --alg sm2 --subject /CN=Test-CA/O=Tessel"), 0);
  // The serial number given is that of the signing certificate; the encryption certificate gets
  // the next one, 1A2B and then 1A2C. The other options each leave something in the signing
  // certificate that is checked below.
  ASSERT_EQ(RunTool("enroll --lib " + kLib + " --device tok1 --app APP --container SM2C --user-pin-file " + d +
                "/user.pin --ca-dir " + d + "/ca --alg sm2 --subject /CN=Alice/O=Tessel --serial 1A2B " +
                "--subject-uid 0102AB --crl-url http://crl.example/ca.crl --ocsp-url http://ocsp.example " +
                "--upn alice@example.cn --ou-ext dept7"),
            0);
  // Without --serial the numbers 1000 and 1001 are expected. The subject is written in the comma
  // form here, yet the listing shows it with slashes.
  ASSERT_EQ(RunTool("enroll --lib " + MinLibraryPath() + " --device tok1 --app APP --container RSAC --user-pin-file " +
                d + "/user.pin --ca-dir " + d + "/ca --alg rsa2048 --subject CN=Bob,O=Tessel"),
            0);
  // This attempt has a lasting effect: it uses up one of the four tries for the user PIN.
  WriteText(d + "/bad.pin", "wrong-pin\n");
  EXPECT_EQ(RunTool("enroll --lib " + kLib + " --device tok1 --app APP --container X --user-pin-file " + d +
                "/bad.pin --ca-dir " + d + "/ca --alg sm2 --subject /CN=X"),
            1);

  std::string listing;
  ASSERT_EQ(RunTool("list --lib " + kLib, &listing), 0);
  EXPECT_NE(listing.find("device tok1: label \"Demo\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("container SM2C: SM2"), std::string::npos) << listing;
  EXPECT_NE(listing.find("container RSAC: RSA 2048"), std::string::npos) << listing;
  EXPECT_NE(listing.find("signing certificate: subject /CN=Alice/O=Tessel, serial 1A2B"), std::string::npos);
  EXPECT_NE(listing.find("encryption certificate: subject /CN=Alice/O=Tessel, serial 1A2C"), std::string::npos);
  // The reduced library finds the CA certificate of RSAC in its file.
  ASSERT_EQ(RunTool("list --lib " + MinLibraryPath(), &listing), 0);
  // One string over several lines ties the three certificates to this container and fixes their
  // order.
  EXPECT_NE(listing.find("container RSAC: RSA 2048\n      signing certificate: subject /CN=Bob/O=Tessel, serial 1000\n"
                         "      encryption certificate: subject /CN=Bob/O=Tessel, serial 1001\n"
                         "      CA certificate: subject /CN=Test-CA/O=Tessel, serial 01\n"),
            std::string::npos)
      << listing;

  // The first section belongs to another provider and has to survive unchanged; the second holds
  // an outdated path that registering must replace.
  WriteText(d + "/reg.ini", "[SOFTWARE\\vazad\\Provider\\Other]\nImage Path=/x.so\n\n"
                            "[SOFTWARE\\vazad\\Provider\\SoftToken]\nImage Path=/old.so\n");
  ASSERT_EQ(RunTool("register --registry " + d + "/reg.ini --provider SoftToken --lib " + kLib +
                " --app APP --container SM2C"),
            0);
  std::ifstream reg(d + "/reg.ini");
  std::string regText((std::istreambuf_iterator<char>(reg)), std::istreambuf_iterator<char>());
  // Comparing the whole text also catches duplicated sections and leftovers of the old path.
  EXPECT_EQ(regText, "[SOFTWARE\\vazad\\Provider\\Other]\nImage Path=/x.so\n\n"
                     "[SOFTWARE\\vazad\\Provider\\SoftToken]\nImage Path=" + kLib +
                         "\nDefaultApplication=APP\nDefaultContainer=SM2C\n");

  // What the token holds, checked with OpenSSL.
  FILE *f = fopen((d + "/ca/ca.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509Ptr ca(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  SkfLib lib;
  ASSERT_TRUE(lib.Load(kLib));
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER sm2 = nullptr, rsa = nullptr;
  ULONG retry = 0, max = 0, left = 0;
  BOOL def = FALSE;
  ASSERT_EQ(lib.SKF_ConnectDev(const_cast<char *>("tok1"), &dev), SAR_OK);
  ASSERT_EQ(lib.SKF_OpenApplication(dev, const_cast<char *>("APP"), &app), SAR_OK);
  // Read before the correct PIN is presented, because a successful verification can restore the
  // count.
  ASSERT_EQ(lib.SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def), SAR_OK);
  EXPECT_EQ(max, 4u);
  EXPECT_EQ(left, 3u);  // the enrolment with the wrong PIN
  ASSERT_EQ(lib.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("user-pin-1"), &retry), SAR_OK);
  ASSERT_EQ(lib.SKF_OpenContainer(app, const_cast<char *>("SM2C"), &sm2), SAR_OK);
  ASSERT_EQ(lib.SKF_OpenContainer(app, const_cast<char *>("RSAC"), &rsa), SAR_OK);

  // TRUE selects the signing certificate and FALSE the encryption certificate, as with the public
  // keys below.
  X509Ptr sign = Parse(ExportCert(lib, sm2, TRUE)), enc = Parse(ExportCert(lib, sm2, FALSE));
  ASSERT_NE(sign, nullptr);
  ASSERT_NE(enc, nullptr);
  EXPECT_TRUE(VerifiedBy(sign.get(), ca.get()));
  EXPECT_TRUE(VerifiedBy(enc.get(), ca.get()));
  const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
  // The two pointers belong to the certificate and must not be freed.
  X509_get0_uids(sign.get(), &issuerUid, &subjectUid);
  ASSERT_NE(subjectUid, nullptr);
  // The option's six hexadecimal digits become the three bytes 01 02 AB.
  EXPECT_EQ(Bytes(subjectUid->data, subjectUid->data + subjectUid->length), (Bytes{0x01, 0x02, 0xAB}));
  EXPECT_NE(X509_get_ext_by_NID(sign.get(), NID_crl_distribution_points, -1), -1);
  STACK_OF(OPENSSL_STRING) *ocsp = X509_get1_ocsp(sign.get());
  // A missing list counts as -1, so this assertion also guards the access to element 0.
  ASSERT_EQ(sk_OPENSSL_STRING_num(ocsp), 1);
  EXPECT_STREQ(sk_OPENSSL_STRING_value(ocsp, 0), "http://ocsp.example");
  // Releases the list together with its strings, which X509_get1_ocsp handed over to the caller.
  X509_email_free(ocsp);
  // The 1 restricts the lookup to dotted numbers, so names are not considered.
  ASN1_OBJECT *ouOid = OBJ_txt2obj("1.3.6.1.4.1.5315.100.5.1", 1);
  EXPECT_NE(X509_get_ext_by_OBJ(sign.get(), ouOid, -1), -1);
  ASN1_OBJECT_free(ouOid);
  EXPECT_NE(X509_get_ext_by_NID(sign.get(), NID_subject_alt_name, -1), -1);

  // The certificates carry the token's keys; the encryption key decrypts.
  ECCPUBLICKEYBLOB signPub, encPub;
  ULONG n = sizeof signPub;
  ASSERT_EQ(lib.SKF_ExportPublicKey(sm2, TRUE, reinterpret_cast<BYTE *>(&signPub), &n), SAR_OK);
  // The length is input and output: it has to hold the buffer size again before the next export.
  n = sizeof encPub;
  ASSERT_EQ(lib.SKF_ExportPublicKey(sm2, FALSE, reinterpret_cast<BYTE *>(&encPub), &n), SAR_OK);
  // EVP_PKEY_eq also has negative results, for keys of different types for instance, so only 1
  // counts as equal.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(sign.get()), EccPublicKey(signPub).get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(enc.get()), EccPublicKey(encPub).get()), 1);
  Bytes secret = Random(24);
  // OpenSSL encrypts with the certificate's key and delivers DER, whereas the token expects the
  // blob layout.
  Bytes blob = CipherDerToBlob(OsslSm2Encrypt(X509_get0_pubkey(enc.get()), secret));
  Bytes plain(64);
  // Room for 64 bytes goes in; the length of the plaintext, 24, comes back and trims the buffer
  // before the comparison.
  n = 64;
  ASSERT_EQ(lib.SKF_ECCDecrypt(sm2, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), plain.data(), &n), SAR_OK);
  plain.resize(n);
  EXPECT_EQ(plain, secret);

  X509Ptr rsaSign = Parse(ExportCert(lib, rsa, TRUE)), rsaEnc = Parse(ExportCert(lib, rsa, FALSE));
  ASSERT_NE(rsaSign, nullptr);
  ASSERT_NE(rsaEnc, nullptr);
  // Both RSA certificates carry signatures of the SM2 CA, so VerifiedBy sets the identifier for
  // them too.
  EXPECT_TRUE(VerifiedBy(rsaSign.get(), ca.get()));
  EXPECT_TRUE(VerifiedBy(rsaEnc.get(), ca.get()));
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(rsaEnc.get())), 2048);
  lib.SKF_DisConnectDev(dev);
  unsetenv("SOFTSKF_STORE");
}

}  // namespace

// A device made with its own authentication key accepts new applications
// only from who knows it; the customary factory key no longer works.
TEST(TesselToken, DeviceAuthenticationKeyIsASetting) {
  TempDir dir;
  const std::string d = dir.path;
  setenv("SOFTSKF_STORE", (d + "/store").c_str(), 1);
  WriteText(d + "/admin.pin", "admin-pin-1\n");
  WriteText(d + "/user.pin", "user-pin-1\n");
  WriteText(d + "/devkey", "0123456789abcdef\n");
  WriteText(d + "/short", "0123\n");
  // A key file of four characters is refused with status 2, unlike the status 1 of a failed
  // operation. The next line can still create tok2, which shows that no device was left behind.
  EXPECT_EQ(RunTool("init --store " + d + "/store --device tok2 --dev-auth-key-file " + d + "/short"), 2);
  ASSERT_EQ(RunTool("init --store " + d + "/store --device tok2 --dev-auth-key-file " + d + "/devkey"), 0);
  // Names no device key, so the first run relies on the default and the second adds the right key
  // to otherwise identical arguments.
  const std::string app = "create-app --lib " + kLib + " --device tok2 --app APP --admin-pin-file " + d +
                          "/admin.pin --user-pin-file " + d + "/user.pin";
  EXPECT_EQ(RunTool(app), 1);
  EXPECT_EQ(RunTool(app + " --dev-auth-key-file " + d + "/devkey"), 0);
  // The setting gives the default for both verbs.
  setenv("SOFTSKF_DEVAUTH_KEY", "fedcba9876543210", 1);
  // Neither command names a key file here; they agree only because both take the key from the
  // environment.
  ASSERT_EQ(RunTool("init --store " + d + "/store --device tok3"), 0);
  EXPECT_EQ(RunTool("create-app --lib " + kLib + " --device tok3 --app APP --admin-pin-file " + d +
                    "/admin.pin --user-pin-file " + d + "/user.pin"),
            0);
  // The environment belongs to the whole process, so tools started by later tests would otherwise
  // inherit this key.
  unsetenv("SOFTSKF_DEVAUTH_KEY");
}

namespace {

// The value of the first otherName of the subject alternative name: its
// ASN.1 type and bytes.
bool UpnOf(X509 *cert, int *type, std::string *bytes) {
  // The decoded list is a separate object owned by this function. It is null when the certificate
  // lacks the extension; the loop then does not run and the result is false.
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
    // The kind is tested first because the name's value is a union: otherName may be read only for
    // GEN_OTHERNAME. Entries with another type identifier are passed over.
    if (gn->type != GEN_OTHERNAME || OBJ_obj2nid(gn->d.otherName->type_id) != NID_ms_upn) continue;
    ASN1_TYPE *v = gn->d.otherName->value;
    *type = v->type;
    // For another string type the function still returns true and leaves bytes alone, so the
    // caller has to check type as well.
    if (v->type == V_ASN1_UTF8STRING)
      *bytes = std::string(reinterpret_cast<const char *>(v->value.utf8string->data), v->value.utf8string->length);
    found = true;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// --upn is UTF-8 encoded once into a UTF8String; --ou-ext is written as the
// IA5String the library's certificate view reads (as "privateText"); the
// subject unique identifier and the text show in tessel cert show.
TEST(TesselToken, TextOptionsAreEncodedOnce) {
  TempDir dir;
  const std::string d = dir.path;
  setenv("SOFTSKF_STORE", (d + "/store").c_str(), 1);
  WriteText(d + "/admin.pin", "admin-pin-1\n");
  WriteText(d + "/user.pin", "user-pin-1\n");
  // Spelled as bytes, so the value does not depend on the compiler's character set. Encoding it a
  // second time would turn the first byte E7 into C3 A7, which the comparison below would notice.
  const std::string upn = "\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.cn";  // 用户@例子.cn
  ASSERT_EQ(RunTool("init --device tok --store " + d + "/store"), 0);
  ASSERT_EQ(RunTool("create-app --lib " + kLib + " --device tok --app APP --admin-pin-file " + d +
                    "/admin.pin --user-pin-file " + d + "/user.pin"),
            0);
  ASSERT_EQ(RunTool("ca-init --dir " + d + "/ca --alg sm2 --subject /CN=CA"), 0);
  // The single quotes carry the name through the shell in RunTool as one argument.
  ASSERT_EQ(RunTool("enroll --lib " + kLib + " --device tok --app APP --container C --user-pin-file " + d +
                    "/user.pin --ca-dir " + d + "/ca --alg sm2 --subject /CN=Li --upn '" + upn +
                    "' --ou-ext dept-7 --subject-uid 0102AB"),
            0);
  SkfLib lib;
  ASSERT_TRUE(lib.Load(kLib));
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER c = nullptr;
  ASSERT_EQ(lib.SKF_ConnectDev(const_cast<char *>("tok"), &dev), SAR_OK);
  ASSERT_EQ(lib.SKF_OpenApplication(dev, const_cast<char *>("APP"), &app), SAR_OK);
  ASSERT_EQ(lib.SKF_OpenContainer(app, const_cast<char *>("C"), &c), SAR_OK);
  // No PIN has been verified on this connection: the certificate can be read without one. The
  // bytes are copied out before the device is disconnected.
  Bytes der = ExportCert(lib, c, TRUE);
  lib.SKF_DisConnectDev(dev);
  X509Ptr cert = Parse(der);
  ASSERT_NE(cert, nullptr);

  int type = 0;
  std::string bytes;
  ASSERT_TRUE(UpnOf(cert.get(), &type, &bytes));
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(bytes, upn);  // not encoded twice
  ASN1_OBJECT *ouOid = OBJ_txt2obj("1.3.6.1.4.1.5315.100.5.1", 1);
  // If the extension is missing, the index is -1 and the result null, which the assertion after
  // the release of ouOid catches.
  X509_EXTENSION *ext = X509_get_ext(cert.get(), X509_get_ext_by_OBJ(cert.get(), ouOid, -1));
  ASN1_OBJECT_free(ouOid);
  ASSERT_NE(ext, nullptr);
  const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(ext);
  // The extension's octets are themselves DER: tag 16, length 06, then the six characters.
  EXPECT_EQ(Bytes(value->data, value->data + value->length),
            (Bytes{0x16, 0x06, 'd', 'e', 'p', 't', '-', '7'}));  // IA5String "dept-7"

  {
    // The inner block closes the stream, so the file is complete before the other tool opens it.
    std::ofstream f(d + "/c.der", std::ios::binary);
    f.write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // Runs directly and not through RunTool, which starts a different program; standard error stays
  // out of the JSON text here.
  std::string cmd = std::string(TESSEL_BUILD_DIR) + "/bin/tessel cert show " + d + "/c.der";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string json;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) json.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(json.find("\"privateText\": \"dept-7\""), std::string::npos) << json;
  // The identifier was given as 0102AB; the view prints it in lower case.
  EXPECT_NE(json.find("\"subjectUniqueId\": \"0102ab\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"userPrincipalName\": \"" + upn + "\""), std::string::npos) << json;
  unsetenv("SOFTSKF_STORE");
}

}  // namespace
