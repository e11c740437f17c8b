// Test helpers for SKF libraries.
#include "tests/softskf/skf_lib.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_fs.h"
#include "tests/test_util.h"

namespace skftest {

// Prepares what the SKF tests share: the path of the library to load, scratch directories, and
// translations between SKF blobs and OpenSSL's forms. The blob side keeps big-endian numbers
// right-aligned in wide fields, the DER side in minimal integers, so most functions here shift
// between those two layouts. An SM2 ciphertext from OsslSm2Encrypt goes through CipherDerToBlob on
// its way to a token, and CipherBlobToDer leads back to OsslSm2Decrypt. An empty SKF_LIB counts as
// unset.
std::string LibraryPath() {
  const char *env = getenv("SKF_LIB");
  return env != nullptr && *env != '\0' ? env : testutil::ModuleFile(TESSEL_LIB_DIR, "softskf");
}

std::string MinLibraryPath() { return testutil::ModuleFile(TESSEL_LIB_DIR, "softskf-min"); }

TempDir::TempDir() {
  char tmpl[] = "/tmp/softskf-test-XXXXXX";
  char *p = mkdtemp(tmpl);
  // An empty path marks a failed mkdtemp, and the destructor then removes nothing.
  path = p != nullptr ? p : "";
}

TempDir::~TempDir() {
  if (!path.empty()) Plat_FsRemoveTree(path);
}

PkeyPtr EccPublicKey(const ECCPUBLICKEYBLOB &blob) {
  // An uncompressed point: the marker byte 4, then X and Y at 32 bytes each, 65 in all. The blob's
  // coordinate fields are 64 bytes wide, so a 256-bit value starts at offset 32.
  uint8_t oct[65];
  oct[0] = 4;
  memcpy(oct + 1, blob.XCoordinate + 32, 32);
  memcpy(oct + 33, blob.YCoordinate + 32, 32);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PkeyPtr(key);
}

ECCPUBLICKEYBLOB EccBlob(EVP_PKEY *key) {
  ECCPUBLICKEYBLOB blob;
  memset(&blob, 0, sizeof blob);
  blob.BitLen = 256;
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // Padding to 32 bytes keeps a coordinate with leading zero bytes right-aligned; the memset above
  // has cleared the upper half.
  BN_bn2binpad(x, blob.XCoordinate + 32, 32);
  BN_bn2binpad(y, blob.YCoordinate + 32, 32);
  BN_free(x);
  BN_free(y);
  return blob;
}

PkeyPtr RsaPublicKey(const RSAPUBLICKEYBLOB &blob) {
  // The modulus is right-aligned in 256 bytes: 1024 bits give k = 128 and start at offset 128,
  // 2048 bits start at offset 0.
  size_t k = blob.BitLen / 8;
  BIGNUM *n = BN_bin2bn(blob.Modulus + 256 - k, static_cast<int>(k), nullptr);
  BIGNUM *e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return PkeyPtr(key);
}

Bytes SigDer(const ECCSIGNATUREBLOB &sig) {
  ECDSA_SIG *s = ECDSA_SIG_new();
  // The signature takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
  uint8_t *der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why OPENSSL_free follows. A failed
  // encoding yields an empty result.
  int n = i2d_ECDSA_SIG(s, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}

namespace {

// Appends a DER length in its shortest form: 32 is 20, 200 is 81 C8, 300 is 82 01 2C. The longest
// form here carries lengths up to 65535.
void Len(Bytes &out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

// Appends a 32-byte unsigned number as a DER INTEGER. Leading zeros go, except that a zero value
// keeps one byte; a set top bit needs a 0 in front, or the number would read as negative. A first
// byte of 80 thus gives length 33.
void Int(Bytes &out, const uint8_t *p) {
  size_t n = 32;
  while (n > 1 && *p == 0) {
    ++p;
    --n;
  }
  bool pad = (*p & 0x80) != 0;
  out.push_back(2);
  Len(out, n + pad);
  if (pad) out.push_back(0);
  out.insert(out.end(), p, p + n);
}

// Reads a DER length and leaves pos on the first content byte. For 82 01 2C, k is 2 and n becomes
// 1, then 300.
size_t ReadLen(const Bytes &d, size_t *pos) {
  size_t n = d[(*pos)++];
  if (n & 0x80) {
    size_t k = n & 0x7F;
    n = 0;
    while (k-- > 0) n = (n << 8) | d[(*pos)++];
  }
  return n;
}

}  // namespace

Bytes CipherBlobToDer(const uint8_t *blob) {
  const auto *b = reinterpret_cast<const ECCCIPHERBLOB *>(blob);
  // The content is built first because the sequence header needs its size.
  Bytes body;
  Int(body, b->XCoordinate + 32);
  Int(body, b->YCoordinate + 32);
  body.push_back(4);
  Len(body, 32);
  body.insert(body.end(), b->HASH, b->HASH + 32);
  body.push_back(4);
  Len(body, b->CipherLen);
  body.insert(body.end(), blob + ECCCIPHERBLOB_HEADER, blob + ECCCIPHERBLOB_HEADER + b->CipherLen);
  Bytes der{0x30};
  Len(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

Bytes CipherDerToBlob(const Bytes &der) {
  // Starts behind the SEQUENCE tag. Tags are stepped over, not compared, so the caller has to pass
  // a well-formed SM2 ciphertext.
  size_t pos = 1;
  ReadLen(der, &pos);
  Bytes ints[4];
  for (auto &v : ints) {
    ++pos;
    size_t n = ReadLen(der, &pos);
    v.assign(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  Bytes blob(ECCCIPHERBLOB_SIZE(ints[3].size()), 0);
  auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  for (int i = 0; i < 2; ++i) {
    Bytes &v = ints[i];
    while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
    // Right-aligns the number in its 64-byte field: 33 bytes lose their sign zero and go to offset
    // 32, a short one of 31 bytes goes to offset 33, with zeros already before it.
    memcpy((i == 0 ? b->XCoordinate : b->YCoordinate) + 64 - v.size(), v.data(), v.size());
  }
  memcpy(b->HASH, ints[2].data(), 32);
  b->CipherLen = static_cast<ULONG>(ints[3].size());
  memcpy(blob.data() + ECCCIPHERBLOB_HEADER, ints[3].data(), ints[3].size());
  return blob;
}

namespace {

// One OpenSSL public-key operation (encryption or decryption) over in:
// the size query, then the operation; empty on failure.
Bytes PkeyOperation(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *),
                    int (*op)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t),
                    const Bytes &in) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t n = 0;
  Bytes out;
  if (init(ctx.get()) == 1 && op(ctx.get(), nullptr, &n, in.data(), in.size()) == 1) {
    // The size query may report more than is needed; the second call sets n to the real length,
    // and out is cut to it.
    out.resize(n);
    if (op(ctx.get(), out.data(), &n, in.data(), in.size()) == 1)
      out.resize(n);
    else
      out.clear();
  }
  return out;
}

}  // namespace

Bytes OsslSm2Encrypt(EVP_PKEY *key, const Bytes &plain) {
  return PkeyOperation(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plain);
}

Bytes OsslSm2Decrypt(EVP_PKEY *key, const Bytes &der) {
  return PkeyOperation(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, der);
}

Bytes DevAuthAnswer(const BYTE challenge[16], const char *key) {
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  Bytes answer(16);
  int len = 0;
  EVP_EncryptInit_ex(c.get(), EVP_sm4_ecb(), nullptr, reinterpret_cast<const uint8_t *>(key), nullptr);
  // One full block goes in and comes out of the update, so without padding no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  EVP_EncryptUpdate(c.get(), answer.data(), &len, challenge, 16);
  return answer;
}

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

}  // namespace skftest
