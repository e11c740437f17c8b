// The token's cryptography over OpenSSL.
#include "softskf/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "primitives/sm3.h"
#include "primitives/sm4.h"

namespace softskf {

namespace {

// Converts SM2 and RSA keys, signatures and ciphertexts between fixed-layout big-endian blobs and
// the key objects and DER that OpenSSL works with, and runs the public-key and SM4 operations on
// them. Keys read from a blob or a raw number are checked first, then put in a parameter builder
// that FromData turns into a key. An SM2 coordinate or signature half sits behind 32 leading
// bytes, which are written as zero and must be zero on input. Failures come back as null, false or
// a SAR_ code, and the small number helpers pass a null along so that callers can test once at the
// end.
SecretBnPtr Bn(const uint8_t *p, size_t n) { return SecretBnPtr(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// With b null on entry OpenSSL allocates the number, and the returned pointer takes ownership of
// it. A key without the named parameter, such as a public key asked for its private value, gives
// null, which PutBn later turns into false.
SecretBnPtr GetBn(EVP_PKEY *key, const char *name) {
  BIGNUM *b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
  return SecretBnPtr(b);
}

// Writes a number right-aligned into a field of n bytes.
bool PutBn(const BIGNUM *b, uint8_t *field, size_t n) {
  // BN_bn2binpad pads with leading zeros and returns -1 when the number needs more than n bytes,
  // so an oversized number gives false and is not cut. The value 65537 in a 4-byte field becomes
  // 00 01 00 01.
  return b != nullptr && BN_bn2binpad(b, field, static_cast<int>(n)) == static_cast<int>(n);
}

// The bytes are OR-ed together without an early exit, so the running time does not show where the
// first nonzero byte is. A length of 0 gives true.
bool AllZero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The builder stays the caller's. It holds only references to the numbers pushed into it until
// OSSL_PARAM_BLD_to_param copies them here, so callers must keep those numbers alive until this
// call. The selection tells OpenSSL whether to expect a public key or a whole pair.
PkeyPtr FromData(const char *type, int selection, OSSL_PARAM_BLD *bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY *key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return nullptr;
  return PkeyPtr(key);
}

EcGroupPtr Sm2Group() { return EcGroupPtr(EC_GROUP_new_by_curve_name(NID_sm2)); }

// The point of a public-key blob; null when it is not on the curve. A zero
// blob gives null as well (callers test for it first where it has a meaning).
SecretEcPointPtr BlobPoint(const EC_GROUP *g, const ECCPUBLICKEYBLOB &blob, BN_CTX *bn) {
  // The coordinates are 32 bytes each, so nonzero leading halves are refused instead of being
  // dropped silently. An all-zero blob already fails here on its BitLen.
  if (blob.BitLen != 256 || !AllZero(blob.XCoordinate, 32) || !AllZero(blob.YCoordinate, 32)) return nullptr;
  uint8_t oct[65];
  // 0x04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes.
  oct[0] = 0x04;
  memcpy(oct + 1, blob.XCoordinate + 32, 32);
  memcpy(oct + 33, blob.YCoordinate + 32, 32);
  SecretEcPointPtr p(EC_POINT_new(g));
  // EC_POINT_oct2point does the curve test: it fails when the coordinates do not satisfy the curve
  // equation.
  if (p == nullptr || EC_POINT_oct2point(g, p.get(), oct, sizeof oct, bn) != 1) return nullptr;
  return p;
}

// Clearing the blob first gives the leading coordinate halves their zeros. The point at infinity
// has no affine coordinates and gives false, so callers that want a separate error for it must
// test beforehand.
bool PointBlob(const EC_GROUP *g, const EC_POINT *p, ECCPUBLICKEYBLOB *blob, BN_CTX *bn) {
  SecretBnPtr x(BN_new()), y(BN_new());
  memset(blob, 0, sizeof *blob);
  if (x == nullptr || y == nullptr || EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), bn) != 1) return false;
  blob->BitLen = 256;
  return PutBn(x.get(), blob->XCoordinate + 32, 32) && PutBn(y.get(), blob->YCoordinate + 32, 32);
}

// ---- the DER SM2 ciphertext of OpenSSL: SEQUENCE { x INTEGER, y INTEGER,
// hash OCTET STRING, ciphertext OCTET STRING }.

bool ReadTlv(const uint8_t *&p, const uint8_t *end, uint8_t tag, const uint8_t **value, size_t *len) {
  // Reads one element with a single-byte tag and moves p past it, so that successive calls walk
  // through the members of a sequence. On failure p, value and len stay as they were. The value
  // points into the input and is not copied.
  if (end - p < 2 || p[0] != tag) return false;
  size_t n = p[1];
  const uint8_t *q = p + 2;
  // With the top bit set, the low seven bits count the length bytes that follow: 82 01 2C gives k
  // = 2 and n = 0x012C = 300. A count of 0 is the indefinite form, which DER does not allow, and
  // more than three bytes are refused.
  if (n & 0x80) {
    size_t k = n & 0x7F;
    if (k == 0 || k > 3 || static_cast<size_t>(end - q) < k) return false;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = (n << 8) | q[i];
    q += k;
  }
  // The length is compared with the bytes that remain, not added to q first, so no pointer beyond
  // the buffer is formed.
  if (static_cast<size_t>(end - q) < n) return false;
  *value = q;
  *len = n;
  p = q + n;
  return true;
}

// DER demands the shortest length form, hence the steps: 100 is written as 64, 200 as 81 C8 and
// 300 as 82 01 2C.
void PutLen(Bytes &out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x10000) {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x83);
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

// DER integers are signed and minimal, so leading zeros are dropped down to the last byte, and one
// zero is put back when the top bit would make the number negative. The bytes 00 00 9F become 02
// 02 00 9F. At least one input byte is needed, because p[0] is read.
void PutInteger(Bytes &out, const uint8_t *p, size_t n) {
  while (n > 1 && p[0] == 0) {
    ++p;
    --n;
  }
  bool pad = (p[0] & 0x80) != 0;
  out.push_back(0x02);
  PutLen(out, n + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), p, p + n);
}

void PutOctets(Bytes &out, const uint8_t *p, size_t n) {
  out.push_back(0x04);
  PutLen(out, n);
  out.insert(out.end(), p, p + n);
}

// An INTEGER of at most 32 significant bytes, right-aligned into 32 bytes.
bool IntegerTo32(const uint8_t *v, size_t n, uint8_t out[32]) {
  // A set top bit means a negative number, which a coordinate cannot be. A 32-byte value with its
  // top bit set arrives as 33 bytes, so the zeros must go before the size is tested. Zero itself
  // leaves n = 0 and a cleared field.
  if (n == 0 || (v[0] & 0x80)) return false;
  while (n > 0 && v[0] == 0) {
    ++v;
    --n;
  }
  if (n > 32) return false;
  memset(out, 0, 32);
  memcpy(out + 32 - n, v, n);
  return true;
}

}  // namespace

PkeyPtr Key_GenerateSm2() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is required: a
// plain uint32_t would be passed with the wrong type.
PkeyPtr Key_GenerateRsa(uint32_t bits) {
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// i2d_PrivateKey allocates the buffer because p is null. That buffer holds the private key in
// plain form, so it is wiped as it is freed once der has its copy.
bool Key_ToDer(EVP_PKEY *key, Secret *der) {
  uint8_t *p = nullptr;
  int n = i2d_PrivateKey(key, &p);
  if (n <= 0) return false;
  der->assign(p, p + n);
  OPENSSL_clear_free(p, static_cast<size_t>(n));
  return true;
}

// The key type is worked out from the encoding itself, so one reader serves both RSA and SM2 keys.
// The decoder advances the pointer it is given, which is why it gets a local one.
PkeyPtr Key_FromDer(const Secret &der) {
  const uint8_t *p = der.data();
  return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

bool Key_IsRsa(EVP_PKEY *key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

// A key that lacks either coordinate gives false through PutBn. The blob has been cleared and its
// BitLen set by then, so callers must go by the result and not by the contents.
bool Sm2_ToPublicBlob(EVP_PKEY *key, ECCPUBLICKEYBLOB *blob) {
  memset(blob, 0, sizeof *blob);
  SecretBnPtr x = GetBn(key, OSSL_PKEY_PARAM_EC_PUB_X), y = GetBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  blob->BitLen = 256;
  return PutBn(x.get(), blob->XCoordinate + 32, 32) && PutBn(y.get(), blob->YCoordinate + 32, 32);
}

// BlobPoint is called only for its checks and its point is thrown away. The same bytes are then
// laid out again as an uncompressed point, the form the key parameter takes.
PkeyPtr Sm2_FromPublicBlob(const ECCPUBLICKEYBLOB &blob) {
  EcGroupPtr g = Sm2Group();
  BnCtxPtr bn(BN_CTX_new());
  if (g == nullptr || bn == nullptr || BlobPoint(g.get(), blob, bn.get()) == nullptr) return nullptr;
  uint8_t oct[65];
  oct[0] = 0x04;
  memcpy(oct + 1, blob.XCoordinate + 32, 32);
  memcpy(oct + 33, blob.YCoordinate + 32, 32);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct) != 1)
    return nullptr;
  return FromData("SM2", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Builds a full key pair from the private number alone by computing the public point as d times
// the generator. Any input length will do, since the range test looks at the value. The upper
// bound is n-2 because SM2 signing divides by 1 + d, and d = n-1 would make that zero modulo n.
PkeyPtr Sm2_FromPrivate(const uint8_t *d, size_t cb) {
  EcGroupPtr g = Sm2Group();
  BnCtxPtr bn(BN_CTX_new());
  SecretBnPtr priv = Bn(d, cb), limit(BN_new());
  if (g == nullptr || bn == nullptr || priv == nullptr || limit == nullptr) return nullptr;
  // A private key lies in [1, n-2].
  if (BN_copy(limit.get(), EC_GROUP_get0_order(g.get())) == nullptr || BN_sub_word(limit.get(), 2) != 1 ||
      BN_is_zero(priv.get()) || BN_cmp(priv.get(), limit.get()) > 0)
    return nullptr;
  SecretEcPointPtr pub(EC_POINT_new(g.get()));
  uint8_t oct[65];
  // The third argument of EC_POINT_mul is the generator's scalar, so no other point is passed. The
  // encoder returns the number of bytes written, and anything but 65 is a failure.
  if (pub == nullptr || EC_POINT_mul(g.get(), pub.get(), priv.get(), nullptr, nullptr, bn.get()) != 1 ||
      EC_POINT_point2oct(g.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, bn.get()) != sizeof oct)
    return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
    return nullptr;
  return FromData("SM2", EVP_PKEY_KEYPAIR, bld.get());
}

// A small private number is padded on the left, so d is filled to 32 bytes whenever the result is
// true. A key holding only the public half gives false.
bool Sm2_PrivateValue(EVP_PKEY *key, uint8_t d[32]) {
  SecretBnPtr priv = GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  return PutBn(priv.get(), d, 32);
}

// Accepts any whole-byte size up to 2048 bits, which is more than Rsa_FromPublicBlob takes back.
// The modulus is right-aligned, so a 1024-bit one fills the last 128 bytes of its field. An
// exponent too long for its field gives false.
bool Rsa_ToPublicBlob(EVP_PKEY *key, RSAPUBLICKEYBLOB *blob) {
  memset(blob, 0, sizeof *blob);
  uint32_t bits = Rsa_Bits(key);
  SecretBnPtr n = GetBn(key, OSSL_PKEY_PARAM_RSA_N), e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
  if (bits == 0 || bits > 2048 || bits % 8 != 0) return false;
  blob->AlgID = SGD_RSA;
  blob->BitLen = bits;
  return PutBn(n.get(), blob->Modulus, sizeof blob->Modulus) &&
         PutBn(e.get(), blob->PublicExponent, sizeof blob->PublicExponent);
}

static bool ValidRsaBits(uint32_t bits) { return bits == 1024 || bits == 2048; }

PkeyPtr Rsa_FromPublicBlob(const RSAPUBLICKEYBLOB &blob) {
  if (!ValidRsaBits(blob.BitLen)) return nullptr;
  size_t k = blob.BitLen / 8;
  // The modulus must have exactly BitLen bits: zeros before its last k bytes, and the top bit of
  // the first of those set. For 1024 bits k is 128.
  if (!AllZero(blob.Modulus, sizeof blob.Modulus - k) || (blob.Modulus[sizeof blob.Modulus - k] & 0x80) == 0)
    return nullptr;
  SecretBnPtr n = Bn(blob.Modulus + sizeof blob.Modulus - k, k), e = Bn(blob.PublicExponent, 4);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (n == nullptr || e == nullptr || BN_is_zero(e.get()) || bld == nullptr ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  return FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

namespace {

// One number of the private-key blob, given as a byte position and width, so that export and
// import walk the same table and cannot disagree on the layout. Each size must equal the width of
// its blob field.
struct RsaField {
  const char *name;
  size_t offset;
  size_t size;
};
// The private-key blob's numbers and their OpenSSL parameter names.
const RsaField kRsaFields[] = {
    {OSSL_PKEY_PARAM_RSA_N, offsetof(RSAPRIVATEKEYBLOB, Modulus), 256},
    {OSSL_PKEY_PARAM_RSA_E, offsetof(RSAPRIVATEKEYBLOB, PublicExponent), 4},
    {OSSL_PKEY_PARAM_RSA_D, offsetof(RSAPRIVATEKEYBLOB, PrivateExponent), 256},
    {OSSL_PKEY_PARAM_RSA_FACTOR1, offsetof(RSAPRIVATEKEYBLOB, Prime1), 128},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, offsetof(RSAPRIVATEKEYBLOB, Prime2), 128},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent), 128},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent), 128},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, offsetof(RSAPRIVATEKEYBLOB, Coefficient), 128},
};

}  // namespace

bool Rsa_ToPrivateBlob(EVP_PKEY *key, RSAPRIVATEKEYBLOB *blob) {
  memset(blob, 0, sizeof *blob);
  uint32_t bits = Rsa_Bits(key);
  if (!ValidRsaBits(bits)) return false;
  blob->AlgID = SGD_RSA;
  blob->BitLen = bits;
  auto *base = reinterpret_cast<uint8_t *>(blob);
  // Every number is required, including the primes and the CRT values, so a key that lacks one of
  // them is not exported. Shorter numbers of a 1024-bit key are padded on the left to the full
  // field.
  for (const RsaField &f : kRsaFields) {
    SecretBnPtr v = GetBn(key, f.name);
    if (!PutBn(v.get(), base + f.offset, f.size)) return false;
  }
  return true;
}

PkeyPtr Rsa_FromPrivateBlob(const RSAPRIVATEKEYBLOB &blob) {
  if (!ValidRsaBits(blob.BitLen)) return nullptr;
  const auto *base = reinterpret_cast<const uint8_t *>(&blob);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr) return nullptr;
  // The builder refers to the numbers without copying them, so this vector keeps them alive until
  // FromData has run. When it grows, only the owning pointers move and the numbers stay where they
  // are.
  std::vector<SecretBnPtr> values;
  for (const RsaField &f : kRsaFields) {
    values.push_back(Bn(base + f.offset, f.size));
    if (values.back() == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), f.name, values.back().get()) != 1)
      return nullptr;
  }
  PkeyPtr key = FromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
  // BitLen is only what the blob claims, so it is compared with the size of the modulus actually
  // loaded.
  if (key == nullptr || Rsa_Bits(key.get()) != blob.BitLen) return nullptr;
  // Reject numbers that do not form a key pair.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (check == nullptr || EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
  return key;
}

// OpenSSL's zero or negative answers become 0, which the blob conversions reject as a size.
uint32_t Rsa_Bits(EVP_PKEY *key) {
  int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? static_cast<uint32_t>(bits) : 0;
}

// Signs e as it stands: no digest is set on the context, so the caller must already have hashed
// the message together with the Z value. The DER result is taken apart because the blob wants r
// and s at fixed width.
uint32_t Sm2_SignE(EVP_PKEY *key, const uint8_t *e, size_t cb, ECCSIGNATUREBLOB *sig) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The longest encoding is 72 bytes: each number takes at most 2 + 33 with its sign byte, and the
  // sequence header adds 2.
  uint8_t der[80];
  size_t derLen = sizeof der;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der, &derLen, e, cb) != 1)
    return SAR_FAIL;
  const uint8_t *p = der;
  EcdsaSigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (s == nullptr) return SAR_FAIL;
  memset(sig, 0, sizeof *sig);
  if (!PutBn(ECDSA_SIG_get0_r(s.get()), sig->r + 32, 32) || !PutBn(ECDSA_SIG_get0_s(s.get()), sig->s + 32, 32))
    return SAR_FAIL;
  return SAR_OK;
}

uint32_t Sm2_VerifyE(EVP_PKEY *key, const uint8_t *e, size_t cb, const ECCSIGNATUREBLOB &sig) {
  // Nonzero leading halves are refused, since ignoring them would let many different blobs pass
  // for one signature.
  if (!AllZero(sig.r, 32) || !AllZero(sig.s, 32)) return SAR_FAIL;
  EcdsaSigPtr s(ECDSA_SIG_new());
  SecretBnPtr r = Bn(sig.r + 32, 32), sv = Bn(sig.s + 32, 32);
  if (s == nullptr || r == nullptr || sv == nullptr || ECDSA_SIG_set0(s.get(), r.get(), sv.get()) != 1)
    return SAR_MEMORYERR;
  // ECDSA_SIG_set0 has taken ownership of both numbers, so they are released here to avoid freeing
  // them twice. When it fails, the branch above returns with the owners still in charge.
  r.release();
  sv.release();
  uint8_t *der = nullptr;
  int derLen = i2d_ECDSA_SIG(s.get(), &der);
  if (derLen <= 0) return SAR_MEMORYERR;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  int ok = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1
               ? EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), e, cb)
               : -1;
  OPENSSL_free(der);
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error. The
  // last two, and a context that could not be set up, all become SAR_FAIL.
  return ok == 1 ? SAR_OK : SAR_FAIL;
}

// OpenSSL returns the ciphertext as DER with integers of varying length, so it is parsed and laid
// out again at the blob's fixed positions. The key needs only its public half.
uint32_t Sm2_Encrypt(EVP_PKEY *key, const uint8_t *plain, size_t cb, Bytes *blob) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t derLen = 0;
  // With a null output this call only reports an upper bound for the size. The second call sets
  // derLen to the real length, which is why the parsing ends at derLen and not at der.size().
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, plain, cb) != 1)
    return SAR_FAIL;
  Bytes der(derLen);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, plain, cb) != 1) return SAR_FAIL;
  const uint8_t *p = der.data(), *end = der.data() + derLen, *seq, *x, *y, *h, *c;
  size_t seqLen, xLen, yLen, hLen, cLen;
  if (!ReadTlv(p, end, 0x30, &seq, &seqLen)) return SAR_FAIL;
  // Parsing continues inside the sequence, so its members cannot reach past the sequence's own
  // end.
  p = seq;
  end = seq + seqLen;
  if (!ReadTlv(p, end, 0x02, &x, &xLen) || !ReadTlv(p, end, 0x02, &y, &yLen) || !ReadTlv(p, end, 0x04, &h, &hLen) ||
      !ReadTlv(p, end, 0x04, &c, &cLen) || hLen != 32 || cLen != cb)
    return SAR_FAIL;
  // Zero-filling gives the coordinates their leading zeros. The blob is a header followed by cb
  // bytes of ciphertext.
  blob->assign(ECCCIPHERBLOB_SIZE(cb), 0);
  auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob->data());
  if (!IntegerTo32(x, xLen, b->XCoordinate + 32) || !IntegerTo32(y, yLen, b->YCoordinate + 32)) return SAR_FAIL;
  memcpy(b->HASH, h, 32);
  b->CipherLen = static_cast<ULONG>(cb);
  memcpy(blob->data() + ECCCIPHERBLOB_HEADER, c, cb);
  return SAR_OK;
}

// The reverse of Sm2_Encrypt: the fixed fields are encoded as the DER that OpenSSL expects. No
// buffer size is passed, so the caller must make sure that CipherLen bytes follow the header.
uint32_t Sm2_Decrypt(EVP_PKEY *key, const ECCCIPHERBLOB *blob, Secret *plain) {
  if (!AllZero(blob->XCoordinate, 32) || !AllZero(blob->YCoordinate, 32) || blob->CipherLen == 0)
    return SAR_INDATAERR;
  Bytes body;
  PutInteger(body, blob->XCoordinate + 32, 32);
  PutInteger(body, blob->YCoordinate + 32, 32);
  PutOctets(body, blob->HASH, 32);
  PutOctets(body, reinterpret_cast<const uint8_t *>(blob) + ECCCIPHERBLOB_HEADER, blob->CipherLen);
  Bytes der;
  // The members are encoded into body first because the sequence header needs their total length,
  // which varies with leading zeros and sign bytes in x and y.
  der.push_back(0x30);
  PutLen(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t n = 0;
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
    return SAR_FAIL;
  Secret out(n);
  // The real decryption happens here, including the comparison with the stored hash, so damaged
  // data shows up as SAR_INDATAERR. The first call asked only for a size, and n now holds the
  // exact length for the resize.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) != 1) return SAR_INDATAERR;
  out.resize(n);
  *plain = std::move(out);
  return SAR_OK;
}

// Computes the SM3 hash over the identity's bit length, the identity, the curve's a and b, the
// generator and the public key. It does not test whether pub lies on the curve.
bool Sm2_ZValue(const ECCPUBLICKEYBLOB &pub, const uint8_t *id, size_t cbId, uint8_t z[32]) {
  // The length is hashed as a 16-bit count of bits: 8191 * 8 = 65528 still fits, while 8192 * 8 =
  // 65536 would wrap to 0.
  if (cbId > 8191) return false;
  EcGroupPtr g = Sm2Group();
  BnCtxPtr bn(BN_CTX_new());
  SecretBnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (g == nullptr || bn == nullptr || !p || !a || !b || !gx || !gy ||
      EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), bn.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(), bn.get()) != 1)
    return false;
  // Two length bytes, then six 32-byte numbers at offsets 2, 34, 66, 98, 130 and 162, 194 bytes in
  // all. A 16-byte identity gives the length bytes 00 80.
  uint8_t buf[2 + 6 * 32];
  uint16_t entl = static_cast<uint16_t>(cbId * 8);
  buf[0] = static_cast<uint8_t>(entl >> 8);
  buf[1] = static_cast<uint8_t>(entl);
  if (!PutBn(a.get(), buf + 2, 32) || !PutBn(b.get(), buf + 34, 32) || !PutBn(gx.get(), buf + 66, 32) ||
      !PutBn(gy.get(), buf + 98, 32))
    return false;
  memcpy(buf + 130, pub.XCoordinate + 32, 32);
  memcpy(buf + 162, pub.YCoordinate + 32, 32);
  Sm3Ctx md;
  Sm3_Init(&md);
  // The identity belongs between the length and the numbers, so the buffer is hashed in two pieces
  // around it and the identity needs no copy.
  Sm3_Update(&md, buf, 2);
  Sm3_Update(&md, id, cbId);
  Sm3_Update(&md, buf + 2, sizeof buf - 2);
  Sm3_Final(&md, z);
  return true;
}

// Computes d * P + Q with defaults for what is left out: no key means d = 1, a null or all-zero p
// means the generator, and a null or all-zero q means nothing is added. With all three left out
// the result is the generator itself. The output is written last, so it may be the same blob as p
// or q.
uint32_t Sm2_MultAdd(EVP_PKEY *dKey, const ECCPUBLICKEYBLOB *p, const ECCPUBLICKEYBLOB *q, ECCPUBLICKEYBLOB *out) {
  EcGroupPtr g = Sm2Group();
  BnCtxPtr bn(BN_CTX_new());
  if (g == nullptr || bn == nullptr) return SAR_MEMORYERR;
  // The test covers the whole blob, BitLen included. One with BitLen 256 and zero coordinates is
  // therefore not treated as left out, but goes to BlobPoint and is refused as off the curve.
  auto isZero = [](const ECCPUBLICKEYBLOB *b) { return b == nullptr || AllZero(reinterpret_cast<const uint8_t *>(b), sizeof *b); };
  SecretEcPointPtr base(EC_POINT_new(g.get())), result(EC_POINT_new(g.get()));
  if (base == nullptr || result == nullptr) return SAR_MEMORYERR;
  if (isZero(p)) {
    if (EC_POINT_copy(base.get(), EC_GROUP_get0_generator(g.get())) != 1) return SAR_FAIL;
  } else {
    SecretEcPointPtr given = BlobPoint(g.get(), *p, bn.get());
    if (given == nullptr) return SAR_INDATAERR;
    base = std::move(given);
  }
  SecretBnPtr d = dKey != nullptr ? GetBn(dKey, OSSL_PKEY_PARAM_PRIV_KEY) : SecretBnPtr(BN_new());
  if (d == nullptr || (dKey == nullptr && BN_one(d.get()) != 1)) return SAR_FAIL;
  // The null third argument leaves the generator out of the product, so the result is d times base
  // alone.
  if (EC_POINT_mul(g.get(), result.get(), nullptr, base.get(), d.get(), bn.get()) != 1) return SAR_FAIL;
  if (!isZero(q)) {
    SecretEcPointPtr add = BlobPoint(g.get(), *q, bn.get());
    if (add == nullptr) return SAR_INDATAERR;
    if (EC_POINT_add(g.get(), result.get(), result.get(), add.get(), bn.get()) != 1) return SAR_FAIL;
  }
  // When d * P is the negative of Q the sum is the point at infinity, which a blob cannot express.
  // It is reported as bad input, apart from the internal failures.
  if (EC_POINT_is_at_infinity(g.get(), result.get())) return SAR_INDATAERR;
  return PointBlob(g.get(), result.get(), out, bn.get()) ? SAR_OK : SAR_FAIL;
}

namespace {

PkeyCtxPtr RsaCtx(EVP_PKEY *key) { return PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)); }

}  // namespace

// Pads and signs the input as given. No digest is named, so OpenSSL adds no algorithm identifier,
// and a caller that wants a DigestInfo must put it in the input.
uint32_t Rsa_SignType1(EVP_PKEY *key, const uint8_t *in, size_t cb, Bytes *sig) {
  size_t k = Rsa_Bits(key) / 8;
  // PKCS #1 v1.5 padding takes at least 11 bytes, which leaves 245 for data with a 2048-bit key.
  if (cb == 0 || cb > k - 11) return SAR_INDATALENERR;
  PkeyCtxPtr ctx = RsaCtx(key);
  sig->assign(k, 0);
  size_t n = k;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig->data(), &n, in, cb) != 1 || n != k)
    return SAR_FAIL;
  return SAR_OK;
}

// Recovers the padded data from the signature with the public key and compares it with the input,
// so in must be exactly what Rsa_SignType1 was given. A recovered length other than cb is a
// mismatch and is tested before the bytes are compared.
uint32_t Rsa_VerifyType1(EVP_PKEY *key, const uint8_t *in, size_t cb, const uint8_t *sig, size_t cbSig) {
  size_t k = Rsa_Bits(key) / 8;
  if (cbSig != k) return SAR_INDATALENERR;
  PkeyCtxPtr ctx = RsaCtx(key);
  Bytes rec(k);
  size_t n = k;
  if (ctx == nullptr || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), rec.data(), &n, sig, cbSig) != 1)
    return SAR_FAIL;
  return n == cb && CRYPTO_memcmp(rec.data(), in, cb) == 0 ? SAR_OK : SAR_FAIL;
}

// The padding bytes are random, so encrypting the same input twice gives different output. The
// input limit is the same as for signing.
uint32_t Rsa_EncryptType2(EVP_PKEY *key, const uint8_t *in, size_t cb, Bytes *out) {
  size_t k = Rsa_Bits(key) / 8;
  if (cb == 0 || cb > k - 11) return SAR_INDATALENERR;
  PkeyCtxPtr ctx = RsaCtx(key);
  out->assign(k, 0);
  size_t n = k;
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out->data(), &n, in, cb) != 1)
    return SAR_RSAENCERR;
  out->resize(n);
  return SAR_OK;
}

uint32_t Rsa_DecryptType2(EVP_PKEY *key, const uint8_t *in, size_t cb, Secret *out) {
  size_t k = Rsa_Bits(key) / 8;
  if (cb != k) return SAR_INDATALENERR;
  PkeyCtxPtr ctx = RsaCtx(key);
  // The buffer has the full modulus size because the plaintext length is known only after the
  // padding is removed. It is then cut to n, and out is changed only on success.
  Secret buf(k);
  size_t n = k;
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), buf.data(), &n, in, cb) != 1)
    return SAR_RSADECERR;
  buf.resize(n);
  *out = std::move(buf);
  return SAR_OK;
}

// Applies the bare RSA operation without padding, with the private exponent when bPrivate is set
// and the public one otherwise. The input must fill the modulus size and be smaller than the
// modulus as a number, or OpenSSL refuses it. The result keeps its leading zeros and is k bytes
// long.
uint32_t Rsa_Raw(EVP_PKEY *key, bool bPrivate, const uint8_t *in, size_t cb, Bytes *out) {
  size_t k = Rsa_Bits(key) / 8;
  if (cb != k) return SAR_INDATALENERR;
  PkeyCtxPtr ctx = RsaCtx(key);
  out->assign(k, 0);
  size_t n = k;
  bool ok = ctx != nullptr;
  if (bPrivate) {
    ok = ok && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
         EVP_PKEY_decrypt(ctx.get(), out->data(), &n, in, cb) == 1;
  } else {
    ok = ok && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
         EVP_PKEY_encrypt(ctx.get(), out->data(), &n, in, cb) == 1;
  }
  if (!ok || n != k) return SAR_INDATAERR;
  return SAR_OK;
}

// Only whole blocks are accepted, as no padding is added here. Empty input succeeds before a key
// schedule is made, and out is left alone.
bool Sm4_Ecb(const uint8_t key[16], bool bEncrypt, const uint8_t *in, size_t cb, uint8_t *out) {
  if (cb % SM4_BLOCK_BYTES != 0) return false;
  if (cb == 0) return true;
  Sm4Key k;
  Sm4_SetKey(key, bEncrypt, &k);
  ::Sm4_Ecb(&k, in, out, cb);
  // The expanded key is as sensitive as the key itself, so it is wiped before the stack space is
  // given up.
  Sm4_Wipe(&k);
  return true;
}

bool Sm4_Cbc(const uint8_t key[16], uint8_t iv[16], bool bEncrypt, const uint8_t *in, size_t cb, uint8_t *out) {
  if (cb % SM4_BLOCK_BYTES != 0) return false;
  if (cb == 0) return true;
  Sm4Key k;
  // The key schedule is prepared for one direction, so bEncrypt here must agree with the routine
  // chosen below.
  Sm4_SetKey(key, bEncrypt, &k);
  if (bEncrypt)
    Sm4_CbcEncrypt(&k, iv, in, out, cb);
  else
    Sm4_CbcDecrypt(&k, iv, in, out, cb);
  Sm4_Wipe(&k);
  return true;
}

// An unknown identifier gives null, which callers must test for. The returned digests are
// OpenSSL's own shared objects and are not to be freed.
const EVP_MD *Digest_Md(uint32_t algId) {
  switch (algId) {
    case SGD_SM3: return EVP_sm3();
    case SGD_SHA1: return EVP_sha1();
    case SGD_SHA256: return EVP_sha256();
    default: return nullptr;
  }
}

}  // namespace softskf
