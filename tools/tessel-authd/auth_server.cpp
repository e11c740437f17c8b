// The reference server of the authentication exchange. The library's
// template engine reads and writes the DER structures; every signature,
// decryption and digest on this side is OpenSSL's.
#include "tools/tessel-authd/auth_server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "cryptlib/crypt_msg/crypt_msg.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "runtime/mem.h"

namespace authsrv {

namespace {

// DigestCtx passes the length 16 as a literal, so a text of another length needs that call changed
// too.
constexpr char kSm2Id[] = "1234567812345678";
constexpr uint32_t kHashSm3 = 0x21;
constexpr uint32_t kAlgSm2 = 0x10;
// The one suite the DER server hello offers, and the one CheckDer then requires of an envelope.
constexpr uint32_t kSuiteSm4Cbc = 0x402;
// CheckBinary expects this algorithm number with an SM2 key and kSignSha1Rsa with any other key.
constexpr uint32_t kSignSm2Sm3 = 0x17;
constexpr uint32_t kSignSha1Rsa = 6;

struct MsgFree {
  void operator()(Pkcs7Msg *p) const { PKCS7_MsgFree(p); }
};
using MsgPtr = std::unique_ptr<Pkcs7Msg, MsgFree>;
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};

// The result is false in every case, so a check can end in "return Fail(...)"; err may be null.
bool Fail(std::string *err, const std::string &what) {
  if (err != nullptr) *err = what;
  return false;
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) b.clear();
  return b;
}

X509Ptr ParseCert(const uint8_t *pb, size_t cb) {
  // d2i_X509 advances the pointer it is given, so it gets a copy. The result is null when the
  // bytes do not parse.
  const uint8_t *p = pb;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(cb)));
}

// A digest-signing or -verifying context; SM2 gets SM3 and the default
// identity, RSA the digest md.
MdCtxPtr DigestCtx(EVP_PKEY *key, const EVP_MD *md, bool bSign) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) return nullptr;
  EVP_PKEY_CTX *pctx = nullptr;
  if (EVP_PKEY_is_a(key, "SM2")) {
    pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The identity must be set before the init call below, because SM2 hashes a value made from
    // the identity and the public key ahead of the message.
    if (pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) != 1) {
      EVP_PKEY_CTX_free(pctx);
      return nullptr;
    }
    // From here on a caller has to finish with ReleaseDigestCtx; letting MdCtxPtr run out of scope
    // would leave pctx allocated.
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx);
    // This replaces the caller's md: CheckDer and CheckBinary pass SHA-1, yet an SM2 client is
    // verified with SM3.
    md = EVP_sm3();
  }
  const int ok = bSign ? EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key)
                       : EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key);
  if (ok != 1) return nullptr;
  return ctx;
}

// The SM2 key context set by hand is not owned by the digest context.
void ReleaseDigestCtx(MdCtxPtr &ctx, EVP_PKEY *key) {
  // The pointer is fetched before the reset, since the digest context cannot be asked afterwards.
  // For RSA the digest context frees its own key context, so null goes to EVP_PKEY_CTX_free, which
  // ignores it.
  EVP_PKEY_CTX *pctx = EVP_PKEY_is_a(key, "SM2") ? EVP_MD_CTX_get_pkey_ctx(ctx.get()) : nullptr;
  ctx.reset();
  EVP_PKEY_CTX_free(pctx);
}

Bytes Sign(EVP_PKEY *key, const Bytes &msg) {
  MdCtxPtr ctx = DigestCtx(key, EVP_sha256(), true);
  // EVP_DigestSign reads cb as the room available and sets it to the signature's length. 1024
  // bytes are enough for RSA keys up to 8192 bits; an empty result means failure, and ServerHello
  // tests for it.
  Bytes sig(1024);
  size_t cb = sig.size();
  bool ok = ctx != nullptr && EVP_DigestSign(ctx.get(), sig.data(), &cb, msg.data(), msg.size()) == 1;
  if (ctx != nullptr) ReleaseDigestCtx(ctx, key);
  sig.resize(ok ? cb : 0);
  return sig;
}

bool Verify(EVP_PKEY *key, const EVP_MD *md, const uint8_t *pbMsg, size_t cbMsg, const uint8_t *pbSig,
            size_t cbSig) {
  MdCtxPtr ctx = DigestCtx(key, md, false);
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for an error;
  // comparing with 1 turns both into false.
  bool ok = ctx != nullptr && EVP_DigestVerify(ctx.get(), pbSig, cbSig, pbMsg, cbMsg) == 1;
  if (ctx != nullptr) ReleaseDigestCtx(ctx, key);
  return ok;
}

bool Decrypt(EVP_PKEY *key, const Bytes &cipher, Bytes *plain) {
  PctxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t cb = 0;
  // The call with a null buffer only reports how much room the plaintext may need. The second call
  // writes it and sets cb to the true length, hence the second resize.
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &cb, cipher.data(), cipher.size()) != 1)
    return false;
  plain->resize(cb);
  if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &cb, cipher.data(), cipher.size()) != 1) return false;
  plain->resize(cb);
  return true;
}

bool Sm4CbcDecrypt(const Bytes &key, const uint8_t *iv, const Bytes &cipher, Bytes *plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // EVP_DecryptUpdate may need up to one block more than its input. The final call checks and
  // removes the padding, so 64 bytes of ciphertext become the 52 bytes CheckDer wants (12 bytes of
  // padding).
  plain->assign(cipher.size() + 16, 0);
  int n1 = 0, n2 = 0;
  // The key length is tested here because EVP_DecryptInit_ex takes a bare pointer and reads 16
  // bytes from it; the caller answers for 16 readable bytes at iv.
  if (ctx == nullptr || key.size() != 16 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain->data(), &n1, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain->data() + n1, &n2) != 1)
    return false;
  plain->resize(static_cast<size_t>(n1 + n2));
  return true;
}

Bytes Digest(const EVP_MD *md, const uint8_t *pb, size_t cb) {
  // The buffer fits the longest digest and is cut to the real length, 32 bytes for SM3 and 16 for
  // MD5; a failed digest returns no bytes.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (EVP_Digest(pb, cb, out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

Bytes I2dName(const X509_NAME *name) {
  uint8_t *p = nullptr;
  // With a null pointer i2d_X509_NAME allocates the output itself, so the bytes are copied and the
  // buffer goes back through OPENSSL_free.
  int n = i2d_X509_NAME(const_cast<X509_NAME *>(name), &p);
  if (n <= 0) return {};
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// The result is the big-endian magnitude without the zero byte DER may put in front: content 00 8F
// 01 gives 8F 01. The serial in the hello and the one the certificate index locates must have this
// same form to match.
Bytes SerialBytes(const X509 *x) {
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The signer named by the hello is the certificate's holder.
bool SameHolder(const X509 *x, const Bytes &issuer, const Bytes &serial) {
  // Issuer and serial number together identify an X.509 certificate. The names are compared as DER
  // bytes, so the same name in another string type does not match.
  return I2dName(X509_get_issuer_name(x)) == issuer && SerialBytes(x) == serial;
}

// The bytes are copied, so the result outlives the decoded object that b belongs to.
Bytes Blob(const DerBlob &b) { return b.pb != nullptr ? Bytes(b.pb, b.pb + b.cb) : Bytes(); }

// A part of a decoded message as bytes (empty when it has none).
Bytes Part(const Pkcs7Msg *m, uint32_t param, uint32_t index = 0) {
  const uint8_t *p = nullptr;
  uint32_t cb = 0;
  // The message hands out a pointer, and the bytes are copied so that they do not depend on it. An
  // error, an absent part and an empty one all look the same to the caller.
  if (PKCS7_MsgGetParam(m, param, index, PKCS7_PARAM_BY_POINTER, &p, &cb) != 0 || p == nullptr) return {};
  return Bytes(p, p + cb);
}

uint32_t PartU32(const Pkcs7Msg *m, uint32_t param) {
  uint32_t v = 0, cb = sizeof v;
  // A failed read gives 0, which is not kSuiteSm4Cbc, so CheckDer refuses an envelope whose
  // content algorithm cannot be read.
  if (PKCS7_MsgGetParam(m, param, 0, 0, &v, &cb) != 0) return 0;
  return v;
}

// Low byte first: 0x0203 is stored as 03 02. Only the low 16 bits of v are kept, which PutU32
// relies on when it passes v whole; b must already reach past at + 1.
void PutU16(Bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(Bytes &b, size_t at, uint32_t v) {
  PutU16(b, at, v);
  PutU16(b, at + 2, v >> 16);
}
// There is no bounds test here; CheckBinary makes sure of 86 bytes before it reads its header and
// index fields.
uint32_t GetU16(const Bytes &b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
uint32_t GetU32(const Bytes &b, size_t at) { return GetU16(b, at) | (GetU16(b, at + 2) << 16); }

// The piece of the data area that a locator (offset << 16 | length) names.
bool Located(const Bytes &msg, size_t area, uint32_t loc, const Bytes &want) {
  // The offset counts from area, not from the start of the message: 0x00400014 names 20 bytes at
  // area + 64. Both halves are 16 bits wide, so the sum below cannot overflow.
  const size_t off = area + (loc >> 16), len = loc & 0xFFFF;
  // The bounds test comes first so that memcmp stays inside msg, and the length must match
  // exactly, not just cover want.
  return off + len <= msg.size() && len == want.size() && memcmp(msg.data() + off, want.data(), len) == 0;
}

bool SameTime(const uint8_t *pbRecord, const ASN1_TIME *t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // The record holds the year low byte first (D0 07 is 2000), then one byte each for month, day,
  // hour, minute and second. struct tm counts years from 1900 and months from 0, hence the
  // corrections below.
  const int year = pbRecord[0] | (pbRecord[1] << 8);
  return year == tm.tm_year + 1900 && pbRecord[2] == tm.tm_mon + 1 && pbRecord[3] == tm.tm_mday &&
         pbRecord[4] == tm.tm_hour && pbRecord[5] == tm.tm_min && pbRecord[6] == tm.tm_sec;
}

// The public key as the certificate index locates it: the RSA modulus, or
// the EC point without its 0x04.
Bytes IndexedKey(EVP_PKEY *key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    BIGNUM *n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
    // The modulus comes out without a leading zero byte, so a 2048-bit key gives 256 bytes.
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
  }
  // 133 bytes hold an uncompressed point of a 521-bit curve (1 + 2 * 66). An SM2 point takes 65,
  // of which 64 are returned.
  uint8_t point[133];
  size_t cb = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &cb) != 1 ||
      cb < 1)
    return {};
  return Bytes(point + 1, point + cb);
}

// The CA of a "tessel-token ca-init" directory: ca.key and ca.pem.
struct Ca {
  PkeyPtr key;
  X509Ptr cert;
};

bool LoadCa(const std::string &dir, Ca *ca) {
  FILE *f = fopen((dir + "/ca.key").c_str(), "r");
  if (f == nullptr) return false;
  ca->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  f = fopen((dir + "/ca.pem").c_str(), "r");
  if (f == nullptr) return false;
  ca->cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  // The test waits until here so that both files are closed even when one of them does not parse.
  return ca->key != nullptr && ca->cert != nullptr;
}

bool AddExt(X509 *cert, X509V3_CTX *ctx, const char *name, const char *value) {
  X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, ctx, name, value);
  if (ext == nullptr) return false;
  // X509_add_ext appends a copy (-1 means at the end), so ext is freed whether or not the call
  // succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key under the CA: a random serial number, valid from an
// hour ago for a year, signed with SM3 and the default identity by an SM2
// CA, with SHA-256 by an RSA one.
bool IssueFor(const Ca &ca, EVP_PKEY *key, const char *cn, bool bSigning, Bytes *der) {
  X509Ptr cert(X509_new());
  X509_NAME *name = X509_NAME_new();
  BIGNUM *serial = BN_new();
  // BN_rand with 63 bits and top 0 sets the highest of those bits, so the serial is positive and
  // exactly 8 bytes long. Version 2 is how X.509 encodes v3, which the extensions below require.
  // The certificate takes copies of the name and the serial, so both are freed after the chain
  // however far it got.
  bool ok = cert != nullptr && name != nullptr && serial != nullptr && BN_rand(serial, 63, 0, 0) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t *>(cn), -1, -1, 0) ==
                1 &&
            X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const uint8_t *>("CN"), -1, -1,
                                       0) == 1 &&
            X509_set_version(cert.get(), 2) == 1 && X509_set_subject_name(cert.get(), name) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  BN_free(serial);
  X509_NAME_free(name);
  if (!ok) return false;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert.get(), cert.get(), nullptr, nullptr, 0);
  // bSigning separates the two roles: one certificate may only sign, the other only encipher,
  // which is why Create issues two. The extensions are part of what is signed, so they must be in
  // place before X509_sign_ctx.
  if (!AddExt(cert.get(), &ctx, "basicConstraints", "critical,CA:FALSE") ||
      !AddExt(cert.get(), &ctx, "keyUsage",
              bSigning ? "critical,digitalSignature" : "critical,keyEncipherment,dataEncipherment"))
    return false;
  // The context already carries key, digest and identity, and X509_sign_ctx takes the signature
  // algorithm from it. SHA-256 takes effect only for an RSA CA.
  MdCtxPtr md = DigestCtx(ca.key.get(), EVP_sha256(), true);
  ok = md != nullptr && X509_sign_ctx(cert.get(), md.get()) > 0;
  if (md != nullptr) ReleaseDigestCtx(md, ca.key.get());
  if (!ok) return false;
  uint8_t *p = nullptr;
  int n = i2d_X509(cert.get(), &p);
  if (n <= 0) return false;
  der->assign(p, p + n);
  OPENSSL_free(p);
  return true;
}

}  // namespace

// Each server gets new SM2 key pairs and certificates, held in the object and not written to the
// CA directory. On failure the result is null and err, when given, tells why.
std::unique_ptr<AuthServer> AuthServer::Create(const std::string &caDir, std::string *err) {
  Ca ca;
  if (!LoadCa(caDir, &ca)) {
    Fail(err, "cannot read the CA in " + caDir);
    return nullptr;
  }
  std::unique_ptr<AuthServer> s(new AuthServer());
  s->signKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  s->keyxKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (s->signKey_ == nullptr || s->keyxKey_ == nullptr ||
      !IssueFor(ca, s->signKey_.get(), "Tessel Auth Server", true, &s->signCert_) ||
      !IssueFor(ca, s->keyxKey_.get(), "Tessel Auth Key Exchange", false, &s->keyxCert_)) {
    Fail(err, "cannot issue the server's certificates");
    return nullptr;
  }
  return s;
}

// Opens an exchange: it keeps what the client sent, then answers in binary or DER form as the
// options say. It must run before CheckAuth, which judges the answer by the options, server
// random, session id and key-exchange flag stored here.
bool Exchange::ServerHello(const Bytes &clientHello, const HelloOptions &options, Bytes *out, std::string *err) {
  options_ = options;
  void *pv = nullptr;
  uint32_t cb = static_cast<uint32_t>(clientHello.size());
  if (PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLIENTHELLO, clientHello.data(), &cb, DER_FLAG_NOCOPY, &pv) != 0)
    return Fail(err, "the client hello does not decode");
  auto *hello = static_cast<AsnClientHello *>(pv);
  clientVersion_ = hello->Version;
  // Blob copies each field because hello is freed below, while CheckAuth needs the issuer and
  // serial later.
  clientIssuer_ = Blob(hello->Issuer);
  clientSerial_ = Blob(hello->SerialNum);
  clientRandom_ = Blob(hello->random);
  clientSessionId_ = Blob(hello->session_id);
  const auto *suites = static_cast<const uint32_t *>(hello->cipher_suites.pItems);
  clientSuites_.assign(suites, suites + hello->cipher_suites.cItems);
  Mem_Free(&pv);
  // A session id in the hello asks for a key exchange. The DER answer then carries a session id of
  // the server's own and, if the options allow, the key-exchange certificate.
  bKeyx_ = !clientSessionId_.empty();

  Bytes echo = clientRandom_;
  if (!options.bEchoRandom) echo.clear();
  // The flip happens before anything is signed, so the signature still matches the altered echo;
  // only comparing the echo with the random that was sent reveals it.
  if (options.bCorruptEcho && !echo.empty()) echo.back() ^= 0x01;

  if (options.bBinary) {
    // The first 20 bytes are the challenge the client signs. The long form has 16 more, which an
    // answer of version 3 or above returns in its extension.
    serverRandom_ = RandomBytes(options.bLongRandom ? 36 : 20);
    Bytes sig, cert;
    if (!options.bSigned) echo.clear();
    // Without an echo there is nothing to sign, so the signature and certificate stay empty too
    // and their length fields become 0.
    if (!echo.empty()) {
      sig = Sign(server_.SigningKey(), echo);
      cert = server_.SigningCert();
      if (sig.empty()) return Fail(err, "cannot sign the client random");
    }
    const size_t cbData = serverRandom_.size() + echo.size() + sig.size() + cert.size();
    // A 32-byte header comes before the parts. With a random of 20, an echo of 20, a signature of
    // 71 and a certificate of 500 bytes, cbData is 611 and the message 643 bytes.
    Bytes msg(32 + cbData, 0);
    memcpy(msg.data(), "AUTHSERVERHELLO2", 16);
    PutU16(msg, 0x10, options.wVersion);
    PutU16(msg, 0x12, static_cast<uint32_t>(serverRandom_.size()));
    PutU32(msg, 0x14, options.dwSignAlgId);
    PutU16(msg, 0x18, static_cast<uint32_t>(echo.size()));
    PutU16(msg, 0x1A, static_cast<uint32_t>(sig.size()));
    PutU16(msg, 0x1C, static_cast<uint32_t>(cert.size()));
    PutU16(msg, 0x1E, static_cast<uint32_t>(cbData));
    size_t at = 32;
    // The parts follow in the order of their length fields, since the message holds no offsets and
    // a part is found by adding up the lengths before it. Empty parts are skipped because their
    // data pointer may be null.
    for (const Bytes *f : {&serverRandom_, &echo, &sig, &cert}) {
      if (!f->empty()) memcpy(msg.data() + at, f->data(), f->size());
      at += f->size();
    }
    *out = std::move(msg);
    return true;
  }

  serverRandom_ = RandomBytes(20);
  sessionId_ = bKeyx_ ? RandomBytes(16) : Bytes();
  // Leaving out the certificate withdraws the key exchange even though the client asked for it;
  // CheckDer then expects signed data and refuses an envelope.
  Bytes keyx = bKeyx_ && options.bKeyxCert ? server_.KeyxCert() : Bytes();
  uint32_t offered[1] = {kSuiteSm4Cbc};
  AsnServerHello sh{};
  sh.Version = 1;
  sh.s_random = DerBlob{20, serverRandom_.data()};
  sh.c_random = DerBlob{static_cast<uint32_t>(echo.size()), echo.empty() ? nullptr : echo.data()};
  sh.session_id = DerBlob{static_cast<uint32_t>(sessionId_.size()), sessionId_.empty() ? nullptr : sessionId_.data()};
  sh.keyx_cert = DerBlob{static_cast<uint32_t>(keyx.size()), keyx.empty() ? nullptr : keyx.data()};
  sh.cipher_suites = DerArray{1, offered};
  // The call without an output buffer obtains the size, the next one encodes, and the resize after
  // it keeps the length actually reported.
  uint32_t cbContent = 0;
  if (PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, &sh, nullptr, &cbContent) != 0)
    return Fail(err, "cannot encode the server hello");
  Bytes content(cbContent);
  if (PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, &sh, content.data(), &cbContent) != 0)
    return Fail(err, "cannot encode the server hello");
  content.resize(cbContent);

  const Bytes &cert = server_.SigningCert();
  SignCertBlob certs[1] = {{static_cast<uint32_t>(cert.size()), cert.data()}};
  // This plain SM3 digest goes into the message even when the hello is unsigned. It is not the
  // value signed: Sign hashes the content again with the SM2 identity in front.
  Bytes sig, digest = Digest(EVP_sm3(), content.data(), content.size());
  if (options.bSigned) {
    sig = Sign(server_.SigningKey(), content);
    if (sig.empty()) return Fail(err, "cannot sign the server hello");
  }
  // An unsigned hello keeps the signed-data wrapping and its attached content, but has no
  // certificate or signature.
  const uint32_t dwFlags = SIGN_FLAG_ATTACHED | (options.bSigned ? SIGN_FLAG_WITH_CERT : 0);
  uint32_t cbMsg = 0;
  // One lambda serves both the sizing and the writing call, so the two cannot drift apart in their
  // arguments.
  auto encode = [&](uint8_t *pb, uint32_t *pcb) {
    return PKCS7_EncodeSignedDataEx(dwFlags, kHashSm3, content.data(), static_cast<uint32_t>(content.size()),
                                    digest.data(), static_cast<uint32_t>(digest.size()), certs,
                                    options.bSigned ? 1 : 0, nullptr, kAlgSm2, cert.data(),
                                    static_cast<uint32_t>(cert.size()), sig.empty() ? nullptr : sig.data(),
                                    static_cast<uint32_t>(sig.size()), pb, pcb);
  };
  if (encode(nullptr, &cbMsg) != 0) return Fail(err, "cannot encode the signed server hello");
  out->assign(cbMsg, 0);
  if (encode(out->data(), &cbMsg) != 0) return Fail(err, "cannot encode the signed server hello");
  out->resize(cbMsg);
  return true;
}

// The options kept by ServerHello select the parser, not the bytes received, so an answer in the
// other form is refused. Only the envelope branch of CheckDer computes a session key.
bool Exchange::CheckAuth(const Bytes &auth, Bytes *sessionKey, std::string *err) {
  sessionKey->assign(16, 0);
  if (options_.bBinary) return CheckBinary(auth, err);
  return CheckDer(auth, sessionKey, err);
}

bool Exchange::CheckDer(const Bytes &auth, Bytes *sessionKey, std::string *err) {
  Pkcs7Msg *raw = nullptr;
  if (PKCS7_MsgDecode(auth.data(), static_cast<uint32_t>(auth.size()), DER_FLAG_NOCOPY, &raw) != 0)
    return Fail(err, "the answer is no PKCS#7 message");
  MsgPtr msg(raw);
  // The block both branches compare against is 36 bytes: 16 of session id, filled with zeros when
  // none was sent, then the 20-byte server random. The resize keeps the random at offset 16 in
  // either case.
  Bytes block = sessionId_;
  block.resize(16, 0);
  block.insert(block.end(), serverRandom_.begin(), serverRandom_.end());
  const uint32_t type = PartU32(msg.get(), PKCS7_PARAM_TYPE);

  if (type == ASN_MSG_SM2ENVLPDATA || type == ASN_MSG_SM2SIGEVDATA || type == ASN_MSG_ENVELOPDATA ||
      type == ASN_MSG_SIGNENVDATA) {
    // An envelope is accepted only if the server hello carried the key-exchange certificate; the
    // signed branch below applies the opposite condition, so each hello has one permitted kind of
    // answer.
    if (!bKeyx_ || !options_.bKeyxCert) return Fail(err, "an envelope without a key exchange");
    // Both flags are set before the envelope is opened, so they record what kind of answer
    // arrived, not that it passed.
    bEnveloped_ = true;
    bEnvelopeSigned_ = type == ASN_MSG_SM2SIGEVDATA || type == ASN_MSG_SIGNENVDATA;
    if (PartU32(msg.get(), PKCS7_PARAM_CONTENT_ENC_ALG) != kSuiteSm4Cbc)
      return Fail(err, "the envelope is not SM4-CBC, the suite offered");
    Bytes contentKey, plain;
    if (!Decrypt(server_.KeyxKey(), Part(msg.get(), PKCS7_PARAM_RECIP_KEY), &contentKey))
      return Fail(err, "the key-exchange key does not open the envelope");
    const Bytes params = Part(msg.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS);
    // The parameters are a DER OCTET STRING: tag 04, length 16, then the initial vector, 18 bytes
    // in all. The vector itself therefore starts at offset 2.
    if (params.size() != 18 || params[0] != 0x04 || params[1] != 16) return Fail(err, "no SM4 initial vector");
    if (!Sm4CbcDecrypt(contentKey, params.data() + 2, Part(msg.get(), PKCS7_PARAM_CONTENT), &plain))
      return Fail(err, "the content does not decrypt");
    // 52 bytes are the 36-byte block plus 16 key bytes from the client. Comparing the block ties
    // the envelope to this exchange, as one made for another server random does not match.
    if (plain.size() != 52 || !std::equal(block.begin(), block.end(), plain.begin()))
      return Fail(err, "the key-exchange block is not session id, server random and a key");
    Bytes mixed(16);
    // The client's key bytes 36 to 51 are combined with bytes 4 to 19 of the server random: i = 0
    // pairs plain[36] with serverRandom_[4], i = 15 pairs plain[51] with serverRandom_[19]. MD5 of
    // the result is the 16-byte session key, so the client must derive it the same way.
    for (size_t i = 0; i < 16; i++) mixed[i] = plain[36 + i] ^ serverRandom_[4 + i];
    *sessionKey = Digest(EVP_md5(), mixed.data(), mixed.size());
    return true;
  }

  if (type != ASN_MSG_SM2SIGNEDDATA && type != ASN_MSG_SIGNEDDATA) return Fail(err, "the answer is not signed data");
  if (bKeyx_ && options_.bKeyxCert) return Fail(err, "a signature where a key exchange was due");
  // Once the content is known to equal block, the signature can be verified over block itself.
  if (Part(msg.get(), PKCS7_PARAM_CONTENT) != block) return Fail(err, "the signed data are not session id and random");
  const Bytes certDer = Part(msg.get(), PKCS7_PARAM_CERT, 0);
  X509Ptr cert = ParseCert(certDer.data(), certDer.size());
  if (cert == nullptr) return Fail(err, "the answer carries no signer certificate");
  if (!SameHolder(cert.get(), clientIssuer_, clientSerial_))
    return Fail(err, "the signer is not the certificate the hello named");
  // In PKCS#7 a signature with signed attributes covers the attributes instead of the content, so
  // verifying over block would no longer apply.
  if (!Part(msg.get(), PKCS7_PARAM_SIGNER_AUTH_ATTR).empty()) return Fail(err, "unexpected signed attributes");
  PkeyPtr key(X509_get_pubkey(cert.get()));
  const Bytes sig = Part(msg.get(), PKCS7_PARAM_SIGNER_SIGNATURE);
  if (key == nullptr || !Verify(key.get(), EVP_sha1(), block.data(), block.size(), sig.data(), sig.size()))
    return Fail(err, "the client's signature does not verify");
  return true;
}

// The message is a 42-byte header, a 44-byte certificate index, then from offset 86 the data area:
// parts A and B, random, signature, certificate and, from version 3, an extension.
bool Exchange::CheckBinary(const Bytes &a, std::string *err) {
  if (a.size() < 42 + 44 || memcmp(a.data(), "AUTHCLIENTAUTH_2", 16) != 0) return Fail(err, "no AUTHCLIENTAUTH_2");
  // The length field counts everything after the header, the index included: a message of 1000
  // bytes states 958.
  if (42 + GetU16(a, 0x28) != a.size()) return Fail(err, "the data length is not the message's");
  Bytes zeroed = a;
  // The checksum covers the whole message with its own field set to zero, hence the altered copy.
  // It is the first four MD5 bytes read low byte first.
  PutU32(zeroed, 0x24, 0);
  const Bytes md5 = Digest(EVP_md5(), zeroed.data(), zeroed.size());
  if (GetU32(a, 0x24) != (md5[0] | (md5[1] << 8) | (md5[2] << 16) | (uint32_t{md5[3]} << 24)))
    return Fail(err, "the checksum is wrong");
  if (GetU16(a, 0x10) != options_.wVersion) return Fail(err, "the version is not the server's");
  if (GetU32(a, 0x1C) != 32) return Fail(err, "no certificate index");
  const uint32_t cbA = GetU16(a, 0x12), cbB = GetU16(a, 0x14), cbRandom = GetU16(a, 0x16);
  const uint32_t cbSig = GetU16(a, 0x20), cbCert = GetU16(a, 0x22);
  const bool bExt = options_.wVersion >= 3;
  const size_t area = 42 + 44;
  const size_t extAt = area + cbA + cbB + cbRandom + cbSig + cbCert;
  // The extension opens with a byte giving its length. It is read only when extAt lies inside the
  // message; otherwise n is 0 and the sum below fails.
  const size_t n = bExt && extAt < a.size() ? a[extAt] : 0;
  // From version 3 the length byte must be there even for an empty extension. A random of 20, a
  // signature of 70 and a certificate of 500 bytes put extAt at 676, and 16 extension bytes make
  // 693 in all. After this test every part is known to lie within a.
  if (extAt + (bExt ? 1 + n : 0) != a.size()) return Fail(err, "the parts do not add up to the message");
  if (cbA != 0 || cbB != 0) return Fail(err, "unexpected parts A and B");
  const Bytes challenge(serverRandom_.begin(), serverRandom_.begin() + 20);
  const uint8_t *pbRandom = a.data() + area;
  if (cbRandom != 20 || memcmp(pbRandom, challenge.data(), 20) != 0) return Fail(err, "the random is not the server's");
  if (bExt) {
    // A 36-byte random leaves 16 bytes beyond the challenge to be returned; a 20-byte one requires
    // n to be 0.
    const size_t want = serverRandom_.size() == 36 ? 16 : 0;
    if (n != want || (n != 0 && memcmp(a.data() + extAt + 1, serverRandom_.data() + 20, 16) != 0))
      return Fail(err, "the extension is not the rest of the server random");
  }
  const uint8_t *pbSig = pbRandom + cbRandom;
  const uint8_t *pbCert = pbSig + cbSig;
  X509Ptr cert = ParseCert(pbCert, cbCert);
  if (cert == nullptr) return Fail(err, "the certificate does not decode");
  if (!SameHolder(cert.get(), clientIssuer_, clientSerial_))
    return Fail(err, "the certificate is not the one the hello named");

  // The index locates the certificate's parts in the data area.
  const Bytes idx(a.begin() + 42, a.begin() + 42 + 44);
  uint8_t *tbs = nullptr;
  // The to-be-signed part is encoded afresh from the parsed certificate, and OpenSSL's buffer is
  // released once copied.
  int cbTbs = i2d_re_X509_tbs(cert.get(), &tbs);
  Bytes tbsDer(tbs, tbs + (cbTbs > 0 ? cbTbs : 0));
  OPENSSL_free(tbs);
  const ASN1_BIT_STRING *sigBits = nullptr;
  X509_get0_signature(&sigBits, nullptr, cert.get());
  // This is the CA's signature inside the certificate, not the client's signature at pbSig.
  const Bytes certSig(sigBits->data, sigBits->data + sigBits->length);
  PkeyPtr key(X509_get_pubkey(cert.get()));
  // With a random of 20 and a signature of 70 bytes the certificate starts at area offset 90.
  // Behind a 4-byte DER header its to-be-signed part is at 94, so the locator's upper half must be
  // 94.
  if (!Located(a, area, GetU32(idx, 0x00), tbsDer)) return Fail(err, "index: to-be-signed part");
  if (!Located(a, area, GetU32(idx, 0x04), SerialBytes(cert.get()))) return Fail(err, "index: serial number");
  if (!SameTime(idx.data() + 0x08, X509_get0_notBefore(cert.get()))) return Fail(err, "index: notBefore");
  if (!SameTime(idx.data() + 0x10, X509_get0_notAfter(cert.get()))) return Fail(err, "index: notAfter");
  if (!Located(a, area, GetU32(idx, 0x18), I2dName(X509_get_issuer_name(cert.get()))))
    return Fail(err, "index: issuer");
  if (!Located(a, area, GetU32(idx, 0x1C), I2dName(X509_get_subject_name(cert.get()))))
    return Fail(err, "index: subject");
  if (key == nullptr || !Located(a, area, GetU32(idx, 0x20), IndexedKey(key.get())))
    return Fail(err, "index: public key");
  if (GetU32(idx, 0x24) == 0) return Fail(err, "index: signature algorithm");
  if (!Located(a, area, GetU32(idx, 0x28), certSig)) return Fail(err, "index: signature");

  const uint32_t alg = GetU32(a, 0x18);
  const bool bSm2 = EVP_PKEY_is_a(key.get(), "SM2");
  // The field has to agree with the key but does not select the digest; DigestCtx decides that
  // from the key type.
  if (alg != (bSm2 ? kSignSm2Sm3 : kSignSha1Rsa)) return Fail(err, "the signature algorithm is not the key's");
  // In the binary form the client signs just the 20-byte challenge, where the DER form signs the
  // 36-byte block.
  if (!Verify(key.get(), EVP_sha1(), challenge.data(), challenge.size(), pbSig, cbSig))
    return Fail(err, "the client's signature does not verify");
  return true;
}

// Gives the first 8 bytes of the key's SHA-256 as 16 hex digits, so two sides can compare keys
// without showing them.
std::string Fingerprint(const Bytes &sessionKey) {
  const Bytes d = Digest(EVP_sha256(), sessionKey.data(), sessionKey.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The inner += returns out, so both digits of a byte go in with one statement, high half first:
  // 0x3C adds "3", then "c".
  for (size_t i = 0; i < 8 && i < d.size(); i++) (out += kHex[d[i] >> 4]) += kHex[d[i] & 15];
  return out;
}

}  // namespace authsrv
