// Helpers of the algorithm tests.
#include "tests/algs/test_util.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Wraps OpenSSL objects as plain byte vectors and reads vector files and JSON into simple
// containers. Failures that pass through Require become exceptions, so a test stops at the broken
// step; RsaDecrypt instead returns false for a failed decryption, and IssueThrowAwayCert returns
// an empty vector. The SM2 signers both end in DerToRs, which gives the fixed 64-byte form.
// ReadVectorFile builds on ReadFileText, and ParseJson runs a JsonParser once over the text.
void Require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// Removing "\r" as well lets files with CRLF line ends parse like the others. Text of nothing but
// white space gives an empty string.
std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The identity goes into the hash ahead of the message, so a verifier must use the same 16 bytes
// or the signature does not match.
const char kSm2Id[] = "1234567812345678";

}  // namespace

Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::string ReadFileText(const std::string &path) {
  // Binary mode keeps the bytes as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record ends at a blank line, at a section header or at the end of the file. With "[L = 32]" in
// force, the line "Len = 8" gives the record {"Len": "8", "[L]": "32"}.
std::vector<VectorRecord> ReadVectorFile(const std::string &path) {
  std::istringstream in(ReadFileText(path));
  std::vector<VectorRecord> records;
  // section lives on across records: a later header replaces the value of its own key and leaves
  // the other keys in place.
  VectorRecord section, current;
  std::string line;
  auto flush = [&] {
    // Several blank lines in a row, or a header after a blank line, must not produce empty
    // records.
    if (current.empty()) return;
    // insert does not overwrite, and the brackets in the key keep a section value apart from a
    // record's own key of the same name.
    for (const auto &kv : section) current.insert(kv);
    records.push_back(current);
    current.clear();
  };
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    size_t eq = line.find('=');
    if (line[0] == '[') {
      flush();
      // For "[L = 32]" the bracket is at 7, so six characters from position 1 give "L = 32".
      std::string inner = line.substr(1, line.find(']') - 1);
      size_t ieq = inner.find('=');
      // A header without "=" still ends the record but adds no section value.
      if (ieq != std::string::npos) section["[" + Trim(inner.substr(0, ieq)) + "]"] = Trim(inner.substr(ieq + 1));
      continue;
    }
    if (eq == std::string::npos) continue;
    // Only the first "=" splits the line, so a value may contain more of them. A key repeated
    // within a record keeps its last value.
    current[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  // The last record may have no blank line after it.
  flush();
  return records;
}

std::string CryptographyVectorsDir() {
  const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors";
  // One known file stands for the whole package: if it cannot be opened, the package counts as
  // absent.
  std::ifstream probe(dir + "/hashes/SM3/oscca.txt");
  return probe ? dir : "";
}

namespace {

// A recursive-descent parser with a single cursor, i_. Each method starts at the cursor and leaves
// it just behind what it consumed, so the calls can simply follow one another. A missing delimiter
// ends the parse with an exception.
class JsonParser {
 public:
  explicit JsonParser(const std::string &s) : s_(s) {}
  // The first character after white space decides the kind; nested values come from calling Value
  // again.
  Json Value() {
    Skip();
    Json v;
    if (At('{')) {
      v.kind = Json::kObject;
      ++i_;
      Skip();
      if (At('}')) return ++i_, v;
      for (;;) {
        Skip();
        std::string key = String();
        Skip();
        Expect(':');
        // Members keep the order of the text, and duplicates are kept too; the lookup in Json
        // returns the first.
        v.members.emplace_back(key, Value());
        Skip();
        if (At(',')) { ++i_; continue; }
        Expect('}');
        return v;
      }
    }
    if (At('[')) {
      v.kind = Json::kArray;
      ++i_;
      Skip();
      if (At(']')) return ++i_, v;
      for (;;) {
        v.items.push_back(Value());
        Skip();
        if (At(',')) { ++i_; continue; }
        Expect(']');
        return v;
      }
    }
    if (At('"')) {
      v.kind = Json::kString;
      v.text = String();
      return v;
    }
    // Whatever is not an object, array or string runs to the next delimiter and is kept as text:
    // "-12.5," gives "-12.5". Tokens other than null, true and false are labelled as numbers
    // without a check of their digits.
    size_t start = i_;
    while (i_ < s_.size() && strchr(",}] \t\r\n", s_[i_]) == nullptr) ++i_;
    v.text = s_.substr(start, i_ - start);
    v.kind = v.text == "null" ? Json::kNull : (v.text == "true" || v.text == "false") ? Json::kBool : Json::kNumber;
    return v;
  }

 private:
  // The bounds test makes every look past the end false, so cut-off input reaches Expect and
  // throws.
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Skip() {
    while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void Expect(char c) {
    if (!At(c)) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++i_;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      // The character after a backslash is consumed here together with it, so an escaped quote
      // does not end the string.
      if (c == '\\' && i_ < s_.size()) {
        char esc = s_[i_++];
        if (esc == 'n') out += '\n';
        else if (esc == 'u') { out += '?'; i_ += 4; }
        else out += esc;
      } else {
        out += c;
      }
    }
    Expect('"');
    return out;
  }
  // Only a reference is held, so the text must outlive the parser; in ParseJson it does.
  const std::string &s_;
  size_t i_ = 0;
};

}  // namespace

// The reference points into this object and is valid only as long as it is.
const Json &Json::operator[](const std::string &key) const {
  for (const auto &m : members)
    if (m.first == key) return m.second;
  throw std::runtime_error("JSON: no member " + key);
}

bool Json::Has(const std::string &key) const {
  for (const auto &m : members)
    if (m.first == key) return true;
  return false;
}

Json ParseJson(const std::string &text) { return JsonParser(text).Value(); }

PkeyPtr GenerateRsa(int bits) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  Require(key != nullptr, "RSA key generation");
  return key;
}

PkeyPtr GenerateSm2() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  Require(key != nullptr, "SM2 key generation");
  return key;
}

Bytes RsaModulus(EVP_PKEY *key) {
  BIGNUM *n = nullptr;
  Require(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "modulus");
  // BN_num_bytes counts significant bytes only, so a 1024-bit modulus gives 128.
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

PkeyPtr RsaFromComponents(const Bytes &n, const Bytes &e, const Bytes &d) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  // Without d the result is a public key; the same test on bd selects the key type below.
  BIGNUM *bd = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  if (bd != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd);
  // The builder only refers to the pushed numbers until this call, so they may not be freed
  // earlier.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  Require(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, bd != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1,
          "RSA key from components");
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // The private exponent is wiped as it is freed; a null bd is accepted.
  BN_clear_free(bd);
  return PkeyPtr(key);
}

Bytes RsaSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data) {
  Bytes tbs = data;
  // With a digest, the data is hashed here and the context is told which one, so that OpenSSL puts
  // the matching DigestInfo in front. With md null neither happens, and the bytes go straight into
  // the padding.
  if (md != nullptr) {
    tbs.resize(static_cast<size_t>(EVP_MD_get_size(md)));
    Require(EVP_Digest(data.data(), data.size(), tbs.data(), nullptr, md, nullptr) == 1, "digest");
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  Require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1),
          "RSA sign init");
  size_t len = 0;
  Require(EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) == 1, "RSA sign size");
  Bytes sig(len);
  Require(EVP_PKEY_sign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()) == 1, "RSA sign");
  sig.resize(len);
  return sig;
}

// Decryption without padding is the bare exponentiation. The block, read as a number, must be
// below the modulus, or OpenSSL refuses it and Require throws.
Bytes RsaPrivateRaw(EVP_PKEY *key, const Bytes &block) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  Require(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1,
          "RSA raw init");
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(len);
  Require(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size()) == 1, "RSA raw private");
  out.resize(len);
  return out;
}

// Only the decryption itself reports through the return value; a failed setup throws. *plain is
// meaningful only after true.
bool RsaDecrypt(EVP_PKEY *key, const Bytes &ciphertext, Bytes *plain) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  Require(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
          "RSA decrypt init");
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  // The length of the plaintext is not known yet, but it cannot exceed the modulus.
  plain->assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &len, ciphertext.data(), ciphertext.size()) != 1) return false;
  plain->resize(len);
  return true;
}

Bytes Sm2PublicXY(EVP_PKEY *key) {
  uint8_t pub[65];
  size_t len = 0;
  // The form byte 0x04 marks an uncompressed point, the only form in which both coordinates can be
  // copied out.
  Require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) == 1 && len == 65 &&
              pub[0] == 0x04,
          "SM2 public key");
  return Bytes(pub + 1, pub + 65);
}

Bytes DerToRs(const Bytes &der) {
  const uint8_t *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Require(sig != nullptr, "signature DER");
  Bytes rs(64);
  // Padding to 32 bytes matters when r or s is short: a 31-byte r gets a leading zero, and s still
  // starts at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return rs;
}

Bytes RsToDer(const Bytes &rs) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // sig takes over both numbers, so freeing sig frees them as well.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  // The first call only measures. Two 32-byte integers need 70 bytes, and each one with its top
  // bit set takes one more for a zero byte.
  int len = i2d_ECDSA_SIG(sig, nullptr);
  Bytes der(static_cast<size_t>(len));
  uint8_t *p = der.data();
  i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  return der;
}

Bytes Sm2SignMessage(EVP_PKEY *key, const Bytes &msg) {
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The identity has to be in place before EVP_DigestSignInit, as it is part of what gets hashed
  // first.
  Require(mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) == 1, "SM2 sign context");
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  size_t len = 0;
  Require(EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size()) == 1,
          "SM2 sign init");
  Bytes der(len);
  Require(EVP_DigestSign(mctx, der.data(), &len, msg.data(), msg.size()) == 1, "SM2 sign");
  der.resize(len);
  EVP_MD_CTX_free(mctx);
  // A key context set from outside is not freed with the digest context, so it is freed
  // separately, after it.
  EVP_PKEY_CTX_free(pctx);
  return DerToRs(der);
}

// Unlike Sm2SignMessage, neither the identity nor SM3 is involved: e is signed as it stands.
Bytes Sm2SignDigest(EVP_PKEY *key, const Bytes &e) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  Require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) == 1,
          "SM2 digest sign init");
  Bytes der(len);
  Require(EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) == 1, "SM2 digest sign");
  der.resize(len);
  return DerToRs(der);
}

Bytes IssueThrowAwayCert(EVP_PKEY *key, const std::string &cn, long serial) {
  static PkeyPtr issuer = GenerateRsa(1024);
  X509Ptr x(X509_new());
  if (x == nullptr) return {};
  // The encoded version counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_NAME *name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                             0);
  // The issuer name repeats the subject, yet another key signs, so the certificate does not verify
  // under its own key.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(x.get(), issuer.get(), EVP_sha256()) <= 0) return {};
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return {};
  Bytes der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}
