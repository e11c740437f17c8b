// tessel-token enroll: a container with a signing key pair made on the
// token and an encryption key pair made outside and imported enveloped
// under the signing key, both certified by the test CA.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

#include "tools/tessel-token/token.h"

namespace {

using token::Bytes;

// What the steps of one enrolment share. RunEnroll fills it in stages: alg from the request check,
// skf once the library is loaded, dev from the session and c when the container exists.
// MakeSigningKey and the import functions therefore need it complete. It owns nothing: the
// container handle is closed by NewContainer, and the rest belongs to RunEnroll's locals.
struct Enrolment {
  token::Skf *skf;
  DEVHANDLE dev;
  HCONTAINER c;
  token::Alg alg;
};

// The signing key pair, generated on the token; its public key.
int MakeSigningKey(Enrolment &e, PkeyPtr *pub) {
  ULONG rc;
  // Only the public half comes back in the blob; the private key stays on the token. The blob is
  // converted to an OpenSSL key because both the enveloping and the certificate need one.
  if (e.alg.sm2) {
    ECCPUBLICKEYBLOB blob;
    rc = e.skf->SKF_GenECCKeyPair(e.c, SGD_SM2_1, &blob);
    if (rc != SAR_OK) return token::SkfFail("SKF_GenECCKeyPair", rc);
    pub->reset(token::FromEccBlob(blob).release());
  } else {
    RSAPUBLICKEYBLOB blob;
    rc = e.skf->SKF_GenRSAKeyPair(e.c, e.alg.bits, &blob);
    if (rc != SAR_OK) return token::SkfFail("SKF_GenRSAKeyPair", rc);
    pub->reset(token::FromRsaBlob(blob).release());
  }
  // A blob that does not convert leaves *pub null, which is caught here so that later steps can
  // rely on the key.
  return *pub != nullptr ? 0 : cli::Fail("the token returned an unusable public key");
}

// SM2: ENVELOPEDKEYBLOB with the private key SM4-ECB encrypted in its 64-byte
// field and the SM4 key encrypted to the signing key.
int ImportSm2(Enrolment &e, EVP_PKEY *signPub, EVP_PKEY *key) {
  // ENVELOPEDKEYBLOB ends in a cipher blob whose last member is a variable-length array declared
  // with one byte. The 16 extra bytes make room for the encrypted 16-byte SM4 key, which runs past
  // the end of the struct.
  Bytes symm(16), envBuf(sizeof(ENVELOPEDKEYBLOB) + 16, 0), enc;
  if (RAND_bytes(symm.data(), 16) != 1) return cli::Fail("no random numbers");
  auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(envBuf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // The 256-bit private key is right-aligned in its 64-byte field: bytes 0 to 31 stay zero and the
  // key fills 32 to 63.
  uint8_t plain[64] = {};
  BIGNUM *d = nullptr;
  // BN_bn2binpad adds leading zeros, so a key that happens to need only 31 bytes still fills its
  // 32. The 64 bytes are four whole SM4 blocks, so no padding is asked for, and the size check
  // guards the 64-byte memcpy below.
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 && BN_bn2binpad(d, plain + 32, 32) == 32 &&
            token::Sm4Ecb(symm, plain, 64, false, &enc) && enc.size() == 64;
  // Clears the number as well as freeing it; d may still be null here, which is allowed.
  BN_clear_free(d);
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) return cli::Fail("cannot envelope the encryption key");
  memcpy(env->cbEncryptedPriKey, enc.data(), 64);
  env->PubKey = token::ToEccBlob(key);
  ECCPUBLICKEYBLOB signBlob = token::ToEccBlob(signPub);
  // The SM4 key is encrypted to the signing public key, whose private half is on the token, so the
  // container can open the envelope. This is why the signing pair must exist first.
  ULONG rc = e.skf->SKF_ExtECCEncrypt(e.dev, &signBlob, symm.data(), 16, &env->ECCCipherBlob);
  OPENSSL_cleanse(symm.data(), symm.size());
  if (rc != SAR_OK) return token::SkfFail("SKF_ExtECCEncrypt", rc);
  rc = e.skf->SKF_ImportECCKeyPair(e.c, env);
  if (rc != SAR_OK) return token::SkfFail("SKF_ImportECCKeyPair", rc);
  return 0;
}

// RSA: the SM4 key encrypted to the signing key (PKCS#1 v1.5), the
// RSAPRIVATEKEYBLOB encrypted with SM4-ECB and PKCS#5 padding.
int ImportRsa(Enrolment &e, EVP_PKEY *signPub, EVP_PKEY *key) {
  // 256 bytes hold the result for the largest accepted key, rsa2048.
  Bytes symm(16), wrapped(256), enc;
  if (RAND_bytes(symm.data(), 16) != 1) return cli::Fail("no random numbers");
  // wl goes in as the room available and comes out as the length written: 128 for rsa1024, 256 for
  // rsa2048. The import passes wl, not the buffer size.
  size_t wl = wrapped.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(signPub, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, wrapped.data(), &wl, symm.data(), 16) == 1;
  EVP_PKEY_CTX_free(ctx);
  RSAPRIVATEKEYBLOB blob;
  // The whole blob struct is encrypted, not just the fields in use. Padding adds 1 to 16 bytes, so
  // enc is longer than the blob and its own size is passed on.
  ok = ok && token::ToRsaPrivateBlob(key, &blob) &&
       token::Sm4Ecb(symm, reinterpret_cast<uint8_t *>(&blob), sizeof blob, true, &enc);
  // Both secrets are wiped before ok is tested, so a failure on the way clears them too.
  OPENSSL_cleanse(&blob, sizeof blob);
  OPENSSL_cleanse(symm.data(), symm.size());
  if (!ok) return cli::Fail("cannot envelope the encryption key");
  ULONG rc = e.skf->SKF_ImportRSAKeyPair(e.c, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wl), enc.data(),
                                         static_cast<ULONG>(enc.size()));
  if (rc != SAR_OK) return token::SkfFail("SKF_ImportRSAKeyPair", rc);
  return 0;
}

// The CA certificate: through the extension, else as the application file
// "<container>Cert0" holding the length (4 bytes, big-endian) and the DER.
int ImportCaCert(Enrolment &e, HAPPLICATION app, const std::string &container, const Bytes &der) {
  ULONG rc;
  if (e.skf->SKF_ImportCACertificate != nullptr) {
    rc = e.skf->SKF_ImportCACertificate(e.c, const_cast<uint8_t *>(der.data()), static_cast<ULONG>(der.size()));
    return rc == SAR_OK ? 0 : token::SkfFail("SKF_ImportCACertificate", rc);
  }
  std::string name = container + "Cert0";
  // A 700-byte certificate (0x2BC) gets the prefix 00 00 02 BC, making 704 bytes in all. The list
  // command reads this prefix back to learn how much to fetch.
  Bytes content{static_cast<uint8_t>(der.size() >> 24), static_cast<uint8_t>(der.size() >> 16),
                static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
  content.insert(content.end(), der.begin(), der.end());
  // The result is ignored because usually there is no such file. Removing one left under the same
  // name keeps SKF_CreateFile from meeting it.
  e.skf->SKF_DeleteFile(app, &name[0]);
  // Anyone may read the file, so it can be listed without a login; writing takes the user or the
  // administrator.
  rc = e.skf->SKF_CreateFile(app, &name[0], static_cast<ULONG>(der.size() + 8), SECURE_ANYONE_ACCOUNT,
                             SECURE_USER_ACCOUNT | SECURE_ADM_ACCOUNT);
  if (rc != SAR_OK) return token::SkfFail("SKF_CreateFile(" + name + ")", rc);
  rc = e.skf->SKF_WriteFile(app, &name[0], 0, content.data(), static_cast<ULONG>(content.size()));
  return rc == SAR_OK ? 0 : token::SkfFail("SKF_WriteFile(" + name + ")", rc);
}

// Adds to a hexadecimal number of any length, since serial numbers may exceed a machine word.
// "10FF" plus 1 gives "1100"; the result has two digits a byte, so "FF" plus 1 gives "0100". hex
// must already be valid: RunEnroll passes either the checked --serial or the counter's value.
std::string AddHex(const std::string &hex, unsigned add) {
  BIGNUM *bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  BN_add_word(bn, add);
  char *s = BN_bn2hex(bn);
  std::string out = s;
  OPENSSL_free(s);
  BN_free(bn);
  return out;
}

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(const std::string &text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // n is the sequence length told by the lead byte. It is 0 for bytes that cannot lead:
    // continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The second test catches a sequence cut off by the end of the text, such as E2 82 with its
    // third byte missing, and keeps the loop below within bounds.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    unsigned char c1 = n > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    // Four lead bytes narrow the range of the second byte. After E0 and F0 a low one would be an
    // overlong form, after ED a high one would be a surrogate, and after F4 a high one would pass
    // U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
      return false;
    i += n;
  }
  return true;
}

// Accepts 0x20 to 0x7E. An empty string passes, so the callers test for that themselves.
bool PrintableAscii(const std::string &text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) return false;
  return true;
}

// The container being made: closed at the end, and deleted again unless
// the enrolment was completed.
struct NewContainer {
  token::Skf *skf;
  HAPPLICATION app;
  std::string name;
  // Null until SKF_CreateContainer succeeds, so a failed creation closes nothing.
  HCONTAINER c = nullptr;
  // True means the destructor must leave the container on the token: either the enrolment is
  // complete or the container was never made by this run.
  bool keep = false;
  ~NewContainer() {
    // The handle is closed before the container is deleted by name.
    if (c != nullptr) skf->SKF_CloseContainer(c);
    if (keep || skf->SKF_DeleteContainer == nullptr) return;
    ULONG rc = skf->SKF_DeleteContainer(app, &name[0]);
    // A destructor cannot change the exit status, so a failed removal is only reported.
    if (rc != SAR_OK) token::SkfFail("removing the unfinished container " + name + ": SKF_DeleteContainer", rc);
  }
};

// Everything the enrolment needs, checked before the token is touched.
int CheckRequest(const cli::Args &args, token::Alg *alg, token::CertRequest *req) {
  if (!token::ParseAlg(args.Get("alg"), alg)) return cli::UsageError("--alg is sm2, rsa1024 or rsa2048");
  req->subject = args.Get("subject");
  // Parsed only to test it; the request keeps the text.
  X509_NAME *name = token::ParseName(req->subject);
  if (name == nullptr) return cli::UsageError("cannot read the subject '" + req->subject + "'");
  X509_NAME_free(name);
  req->crlUrl = args.Get("crl-url");
  req->ocspUrl = args.Get("ocsp-url");
  req->upn = args.Get("upn");
  req->ouExt = args.Get("ou-ext");
  // For these options one left out is fine, while one given with an empty value is refused.
  for (const char *url : {"crl-url", "ocsp-url"})
    if (args.Has(url) && (args.Get(url).empty() || !PrintableAscii(args.Get(url))))
      return cli::UsageError(std::string("--") + url + " is a URL of printable ASCII characters");
  if (args.Has("upn") && (req->upn.empty() || !ValidUtf8(req->upn)))
    return cli::UsageError("--upn is UTF-8 text");
  if (args.Has("ou-ext") && (req->ouExt.empty() || !PrintableAscii(req->ouExt)))
    return cli::UsageError("--ou-ext is written as an IA5String: printable ASCII characters only");
  if (args.Has("subject-uid") && !token::ParseHex(args.Get("subject-uid"), &req->subjectUid))
    return cli::UsageError("--subject-uid is hexadecimal, two digits a byte");
  // Only checked here. RunEnroll sets serialHex itself, once for each of the two certificates.
  if (args.Has("serial") && !token::ValidSerial(args.Get("serial")))
    return cli::UsageError("--serial is a hexadecimal number other than zero");
  return 0;
}

int RunEnroll(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device", "app", "container", "ca-dir", "alg", "subject"})) return 2;
  Enrolment e{};
  token::CertRequest req;
  int rc = CheckRequest(args, &e.alg, &req);
  if (rc != 0) return rc;
  token::Ca ca;
  if (!token::LoadCa(args.Get("ca-dir"), &ca)) return 1;
  std::string pin;
  if (!token::ReadPin(args, "user-pin-file", &pin)) return 1;
  // The encryption pair is made before the library is loaded, so a failure here leaves nothing on
  // the token to undo.
  PkeyPtr signPub, exch = token::GenerateKey(e.alg);
  if (exch == nullptr) return cli::Fail("cannot generate the encryption key pair");

  token::Skf skf;
  if (!token::LoadSkf(args, &skf)) return 1;
  // Deletion is required as well, because NewContainer needs it to undo an unfinished enrolment.
  if (skf.SKF_CreateContainer == nullptr || skf.SKF_DeleteContainer == nullptr)
    return cli::Fail("no SKF_CreateContainer and SKF_DeleteContainer in the library");
  e.skf = &skf;
  token::Session s;
  rc = token::OpenSession(skf, args.Get("device"), args.Get("app"), &pin, &s);
  OPENSSL_cleanse(&pin[0], pin.size());
  if (rc != 0) return rc;
  e.dev = s.dev;

  // The CA's counter stays locked until its numbers are used or given up.
  token::SerialCounter counter;
  std::string first = args.Get("serial");
  // With --serial the CA's counter is neither opened nor locked, and it is not advanced at the end
  // either.
  if (!args.Has("serial")) {
    if (!counter.Open(ca.dir)) return 1;
    first = counter.Value();
  }
  // Declared after the library, the session and the counter, so it is destroyed before them. Its
  // clean-up thus still has an open application, and the counter is released only afterwards.
  NewContainer made{&skf, s.app, args.Get("container")};
  ULONG r = skf.SKF_CreateContainer(s.app, &made.name[0], &made.c);
  if (r != SAR_OK) {
    made.keep = true;  // not ours: nothing to remove
    return token::SkfFail("SKF_CreateContainer(" + made.name + ")", r);
  }
  e.c = made.c;
  // From here on a plain return is enough to undo the work: made closes and deletes the container
  // on the way out.
  if ((rc = MakeSigningKey(e, &signPub)) != 0) return rc;
  if ((rc = e.alg.sm2 ? ImportSm2(e, signPub.get(), exch.get()) : ImportRsa(e, signPub.get(), exch.get())) != 0)
    return rc;

  Bytes signCert, encCert, caCert;
  // The signing certificate takes the first number and the encryption certificate the next. With
  // the counter at 1000 they get 1000 and 1001, and Advance(2) moves it on by both.
  req.serialHex = first;
  req.forSigning = true;
  bool ok = token::IssueCert(ca, signPub.get(), req, &signCert);
  req.serialHex = AddHex(first, 1);
  req.forSigning = false;
  ok = ok && token::IssueCert(ca, exch.get(), req, &encCert);
  if (!ok) return cli::Fail("cannot issue the certificates");
  r = skf.SKF_ImportCertificate(e.c, TRUE, signCert.data(), static_cast<ULONG>(signCert.size()));
  if (r != SAR_OK) return token::SkfFail("SKF_ImportCertificate(signing)", r);
  r = skf.SKF_ImportCertificate(e.c, FALSE, encCert.data(), static_cast<ULONG>(encCert.size()));
  if (r != SAR_OK) return token::SkfFail("SKF_ImportCertificate(encryption)", r);
  uint8_t *p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself, so it is copied into caCert and then
  // released with OPENSSL_free.
  int n = i2d_X509(ca.cert.get(), &p);
  if (n <= 0) return cli::Fail("cannot encode the CA certificate");
  caCert.assign(p, p + n);
  OPENSSL_free(p);
  if ((rc = ImportCaCert(e, s.app, made.name, caCert)) != 0) return rc;
  // The counter moves only after all imports have succeeded, so a failed run uses up no numbers.
  // If the advance itself fails, keep is still false and the container is removed again.
  if (!args.Has("serial") && !counter.Advance(2))
    return cli::Fail(ca.dir + "/serial: cannot advance the serial counter: " + strerror(errno));
  made.keep = true;
  printf("enrolled %s/%s/%s (%s)\n  signing:    %s\n  encryption: %s\n", args.Get("device").c_str(),
         args.Get("app").c_str(), made.name.c_str(), args.Get("alg").c_str(), token::Describe(signCert).c_str(),
         token::Describe(encCert).c_str());
  return 0;
}

TOOL_COMMAND(cli::Command{
    "enroll", "create a container with certified signing and encryption key pairs",
    "--lib PATH --device NAME --app NAME --container NAME --user-pin-file F --ca-dir DIR\n"
    "       --alg sm2|rsa1024|rsa2048 --subject DN [--serial HEX] [--subject-uid HEX] [--crl-url URL]\n"
    "       [--ocsp-url URL] [--upn TEXT] [--ou-ext TEXT] [--store DIR]\n\n"
    "The signing key pair is generated on the token; the encryption key pair is generated here and\n"
    "imported enveloped under the signing key. --serial is the signing certificate's serial number\n"
    "(hexadecimal, not zero; the encryption certificate gets the next one; without it the CA's\n"
    "counter is used, under the CA's lock). --upn is UTF-8 text; --ou-ext printable ASCII.\n"
    "Everything is checked before the token is touched; when a step fails, the container is\n"
    "removed again and the CA's counter is left as it was. Without --user-pin-file the PIN is\n"
    "asked for on the terminal.",
    {}, RunEnroll,
    token::WithStore({"lib", "device", "app", "container", "user-pin-file", "ca-dir", "alg", "subject", "serial",
                      "subject-uid", "crl-url", "ocsp-url", "upn", "ou-ext"})});

}  // namespace
