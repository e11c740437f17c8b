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

struct Enrolment {
  token::Skf *skf;
  DEVHANDLE dev;
  HCONTAINER c;
  token::Alg alg;
};

// The signing key pair, generated on the token; its public key.
int MakeSigningKey(Enrolment &e, PkeyPtr *pub) {
  ULONG rc;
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
  return *pub != nullptr ? 0 : cli::Fail("the token returned an unusable public key");
}

// SM2: ENVELOPEDKEYBLOB with the private key SM4-ECB encrypted in its 64-byte
// field and the SM4 key encrypted to the signing key.
int ImportSm2(Enrolment &e, EVP_PKEY *signPub, EVP_PKEY *key) {
  Bytes symm(16), envBuf(sizeof(ENVELOPEDKEYBLOB) + 16, 0), enc;
  if (RAND_bytes(symm.data(), 16) != 1) return cli::Fail("no random numbers");
  auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(envBuf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  uint8_t plain[64] = {};
  BIGNUM *d = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 && BN_bn2binpad(d, plain + 32, 32) == 32 &&
            token::Sm4Ecb(symm, plain, 64, false, &enc) && enc.size() == 64;
  BN_clear_free(d);
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) return cli::Fail("cannot envelope the encryption key");
  memcpy(env->cbEncryptedPriKey, enc.data(), 64);
  env->PubKey = token::ToEccBlob(key);
  ECCPUBLICKEYBLOB signBlob = token::ToEccBlob(signPub);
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
  Bytes symm(16), wrapped(256), enc;
  if (RAND_bytes(symm.data(), 16) != 1) return cli::Fail("no random numbers");
  size_t wl = wrapped.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(signPub, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, wrapped.data(), &wl, symm.data(), 16) == 1;
  EVP_PKEY_CTX_free(ctx);
  RSAPRIVATEKEYBLOB blob;
  ok = ok && token::ToRsaPrivateBlob(key, &blob) &&
       token::Sm4Ecb(symm, reinterpret_cast<uint8_t *>(&blob), sizeof blob, true, &enc);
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
  Bytes content{static_cast<uint8_t>(der.size() >> 24), static_cast<uint8_t>(der.size() >> 16),
                static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
  content.insert(content.end(), der.begin(), der.end());
  e.skf->SKF_DeleteFile(app, &name[0]);
  rc = e.skf->SKF_CreateFile(app, &name[0], static_cast<ULONG>(der.size() + 8), SECURE_ANYONE_ACCOUNT,
                             SECURE_USER_ACCOUNT | SECURE_ADM_ACCOUNT);
  if (rc != SAR_OK) return token::SkfFail("SKF_CreateFile(" + name + ")", rc);
  rc = e.skf->SKF_WriteFile(app, &name[0], 0, content.data(), static_cast<ULONG>(content.size()));
  return rc == SAR_OK ? 0 : token::SkfFail("SKF_WriteFile(" + name + ")", rc);
}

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

int RunEnroll(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device", "app", "container", "user-pin-file", "ca-dir", "alg", "subject"}))
    return 2;
  Enrolment e{};
  if (!token::ParseAlg(args.Get("alg"), &e.alg)) return cli::UsageError("--alg is sm2, rsa1024 or rsa2048");
  token::CertRequest req;
  req.subject = args.Get("subject");
  req.crlUrl = args.Get("crl-url");
  req.ocspUrl = args.Get("ocsp-url");
  req.upn = args.Get("upn");
  req.ouExt = args.Get("ou-ext");
  Bytes serial;
  if (args.Has("subject-uid") && !token::ParseHex(args.Get("subject-uid"), &req.subjectUid))
    return cli::UsageError("--subject-uid is hexadecimal");
  if (args.Has("serial") && !token::ParseHex(args.Get("serial"), &serial))
    return cli::UsageError("--serial is hexadecimal");
  token::Ca ca;
  if (!token::LoadCa(args.Get("ca-dir"), &ca)) return cli::Fail("cannot read the CA in " + args.Get("ca-dir"));
  std::string first;
  if (args.Has("serial"))
    first = args.Get("serial");
  else if (!token::NextSerial(ca.dir, 2, &first))
    return cli::Fail("cannot read the serial counter of the CA");
  std::string pin;
  if (!token::ReadPin(args, "user-pin-file", &pin)) return 1;

  token::Skf skf;
  if (!token::LoadSkf(args.Get("lib"), &skf)) return 1;
  e.skf = &skf;
  token::Session s;
  int rc = token::OpenSession(skf, args.Get("device"), args.Get("app"), &pin, &s);
  OPENSSL_cleanse(&pin[0], pin.size());
  if (rc != 0) return rc;
  e.dev = s.dev;
  std::string container = args.Get("container");
  ULONG r = skf.SKF_CreateContainer(s.app, &container[0], &e.c);
  if (r != SAR_OK) return token::SkfFail("SKF_CreateContainer(" + container + ")", r);

  PkeyPtr signPub, exch = token::GenerateKey(e.alg);
  if (exch == nullptr) return cli::Fail("cannot generate the encryption key pair");
  if ((rc = MakeSigningKey(e, &signPub)) != 0) return rc;
  if ((rc = e.alg.sm2 ? ImportSm2(e, signPub.get(), exch.get()) : ImportRsa(e, signPub.get(), exch.get())) != 0)
    return rc;

  Bytes signCert, encCert, caCert;
  req.serialHex = first;
  req.forSigning = true;
  bool ok = token::IssueCert(ca, signPub.get(), req, &signCert);
  req.serialHex = AddHex(first, 1);
  req.forSigning = false;
  ok = ok && token::IssueCert(ca, exch.get(), req, &encCert);
  if (!ok) return cli::Fail("cannot issue the certificates (check --subject)");
  r = skf.SKF_ImportCertificate(e.c, TRUE, signCert.data(), static_cast<ULONG>(signCert.size()));
  if (r != SAR_OK) return token::SkfFail("SKF_ImportCertificate(signing)", r);
  r = skf.SKF_ImportCertificate(e.c, FALSE, encCert.data(), static_cast<ULONG>(encCert.size()));
  if (r != SAR_OK) return token::SkfFail("SKF_ImportCertificate(encryption)", r);
  uint8_t *p = nullptr;
  int n = i2d_X509(ca.cert.get(), &p);
  if (n <= 0) return cli::Fail("cannot encode the CA certificate");
  caCert.assign(p, p + n);
  OPENSSL_free(p);
  if ((rc = ImportCaCert(e, s.app, container, caCert)) != 0) return rc;
  skf.SKF_CloseContainer(e.c);
  printf("enrolled %s/%s/%s (%s)\n  signing:    %s\n  encryption: %s\n", args.Get("device").c_str(),
         args.Get("app").c_str(), container.c_str(), args.Get("alg").c_str(), token::Describe(signCert).c_str(),
         token::Describe(encCert).c_str());
  return 0;
}

TOOL_COMMAND(cli::Command{
    "enroll", "create a container with certified signing and encryption key pairs",
    "--lib PATH --device NAME --app NAME --container NAME --user-pin-file F --ca-dir DIR\n"
    "       --alg sm2|rsa1024|rsa2048 --subject DN [--serial HEX] [--subject-uid HEX] [--crl-url URL]\n"
    "       [--ocsp-url URL] [--upn TEXT] [--ou-ext TEXT]\n\n"
    "The signing key pair is generated on the token; the encryption key pair is generated here and\n"
    "imported enveloped under the signing key. --serial is the signing certificate's serial number\n"
    "(the encryption certificate gets the next one; without it the CA's counter is used).",
    {}, RunEnroll});

}  // namespace
