// Messages both ways with OpenSSL: messages the engine encodes are parsed,
// verified and opened by OpenSSL; messages OpenSSL makes are read through
// the message view.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "der_harness.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "test_pki.h"

using testder::Bytes;
using testder::FromHex;
using testder::ToHex;

namespace {

// The tests pass strlen(kData), 43 bytes without the terminator. Under a block cipher with 8-byte
// or 16-byte blocks and PKCS#7 padding this becomes 48 bytes, the size expected of the encrypted
// contents below.
const char kData[] = "The quick brown fox jumps over the lazy dog";
const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
const char kOidRsa[] = "1.2.840.113549.1.1.1";
const char kOidDes3[] = "1.2.840.113549.3.7";
// A whole DER NULL element, tag and zero length, given as the parameters of algorithm identifiers
// that carry no settings. That is why its blobs are written {2, kNull}.
uint8_t kNull[] = {0x05, 0x00};

// The BIO reads straight from p without copying, so the memory must stay in place while the BIO is
// in use. The length is passed explicitly, so zero bytes give an empty source.
BioPtr MemBio(const void *p, size_t n) { return BioPtr(BIO_new_mem_buf(p, static_cast<int>(n))); }

using testpki::I2d;

Bytes Sha256(const void *p, size_t n) {
  Bytes d(32);
  unsigned int cb = 32;
  EVP_Digest(p, n, d.data(), &cb, EVP_sha256(), nullptr);
  return d;
}

// Encodes one element with a single entry of the encoder table. The first call has no buffer and
// only yields the size, the second writes. What value must point to depends on the entry: the
// address of a string pointer for an object identifier, a CertTime for a time, a DerBlob for
// octets and long integers.
Bytes Element(DerTypeIndex type, uint32_t tag, void *value) {
  uint32_t cb = 0;
  EXPECT_EQ(g_DerTypes[type].pfnEncode(tag, value, nullptr, &cb), 0u);
  Bytes out(cb);
  EXPECT_EQ(g_DerTypes[type].pfnEncode(tag, value, out.data(), &cb), 0u);
  return out;
}

// Runs the size query and then the write through one of two encoders: cert picks
// X509_EncodeObject, otherwise PKCS7_EncodeContents is used.
Bytes EncodeStruct(bool cert, uint32_t type, void *value) {
  uint32_t cb = 0;
  uint32_t rc = cert ? X509_EncodeObject(ASN_ENCODING_TYPE, type, value, nullptr, &cb)
                     : PKCS7_EncodeContents(ASN_ENCODING_TYPE, type, value, nullptr, &cb);
  EXPECT_EQ(rc, 0u);
  Bytes out(cb);
  rc = cert ? X509_EncodeObject(ASN_ENCODING_TYPE, type, value, out.data(), &cb)
            : PKCS7_EncodeContents(ASN_ENCODING_TYPE, type, value, out.data(), &cb);
  EXPECT_EQ(rc, 0u);
  // The size announced by the query must be exactly the size written, otherwise out would end in
  // unused zero bytes.
  EXPECT_EQ(cb, out.size());
  return out;
}

// The blob borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The non-const reference keeps temporaries out, which is why callers first store
// Issuer() and Serial() in named variables.
DerBlob B(Bytes &b) { return DerBlob{static_cast<uint32_t>(b.size()), b.data()}; }

// The signed attributes a signer writes: content type, signing time,
// message digest and the sequence-number attribute.
struct AttrSet {
  // These vectors own the encoded values. The blobs in values point into them and attrs points
  // into values, so a copied AttrSet would still refer to the original's memory. Only der stands
  // on its own.
  Bytes contentType, signingTime, digest, sequence;
  DerBlob values[4];
  AsnAttribute attrs[4];
  Bytes der;
  // Encodes the four values first, then links blobs and attributes to them, and last encodes the
  // whole set into der. The linking has to come after the encoding, because assigning a vector
  // later would leave its blob pointing at old storage.
  AttrSet(const Bytes &md, const CertTime &when) {
    const char *oid = kOidData;
    contentType = Element(DER_OBJECTID, 0x06, &oid);
    // Element takes a pointer to non-const data, so the const arguments are copied into locals
    // first.
    CertTime t = when;
    signingTime = Element(DER_UTCTIME, 0x17, &t);
    Bytes mdCopy = md;
    DerBlob mdBlob = B(mdCopy);
    digest = Element(DER_OCTETS, 0x04, &mdBlob);
    // Takes the 16 characters without the string's terminator.
    Bytes seq(reinterpret_cast<const uint8_t *>("20190901080000BJ"), reinterpret_cast<const uint8_t *>("20190901080000BJ") + 16);
    DerBlob seqBlob = B(seq);
    sequence = Element(DER_MULTIBYTEUINT, 0x02, &seqBlob);
    // The order must match vals below, since the loop pairs type i with value i: content type,
    // signing time, message digest, sequence number.
    const char *types[4] = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                            "1.2.840.113549.1.9.25.4"};
    Bytes *vals[4] = {&contentType, &signingTime, &digest, &sequence};
    for (int i = 0; i < 4; i++) {
      values[i] = B(*vals[i]);
      attrs[i].type = const_cast<char *>(types[i]);
      attrs[i].values = {1, &values[i]};
    }
    DerArray set{4, attrs};
    // The result starts with the SET tag 0x31. That is the form a signature over signed attributes
    // covers, so the first test signs der as it is.
    der = EncodeStruct(true, ASN_CERT_ATTRIBUTES, &set);
  }
};

// Fixture holding one RSA key and one certificate for the whole suite, so that key generation runs
// once and not for each test. The tests only read them.
class Messages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() takes the objects out of their smart pointers. The raw statics own them from here
    // until TearDownTestSuite frees them.
    key_ = testpki::RsaKey(2048).release();
    cert_ = testpki::MakeCert(key_).release();
  }
  static void TearDownTestSuite() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  static Bytes Issuer() { return testpki::NameDer(X509_get_issuer_name(cert_)); }
  // Goes through a BIGNUM to get the serial as plain number bytes, without the INTEGER tag and
  // length. This is the form both the encoder input and the view's serial parameters use.
  static Bytes Serial() {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_), nullptr);
    Bytes b = testpki::BnBytes(bn);
    BN_free(bn);
    return b;
  }
  // With the default flag the view points into der, so der has to stay alive and unchanged for as
  // long as the view is read. A failed decode is recorded and leaves a null pointer, so callers
  // check for null before going on.
  static Pkcs7MsgPtr Decode(const Bytes &der, uint32_t flags = DER_FLAG_NOCOPY) {
    Pkcs7Msg *m = nullptr;
    EXPECT_EQ(PKCS7_MsgDecode(der.data(), static_cast<uint32_t>(der.size()), flags, &m), 0u);
    return Pkcs7MsgPtr(m);
  }
  static EVP_PKEY *key_;
  static X509 *cert_;
};
EVP_PKEY *Messages::key_ = nullptr;
X509 *Messages::cert_ = nullptr;

uint32_t U32(const Pkcs7Msg *m, uint32_t param, uint32_t index = 0) {
  // The odd start value makes a call that reports success without writing anything show up in the
  // caller's comparison.
  uint32_t v = 0xDEADBEEF, cb = 4;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, 0, &v, &cb), 0u) << "param " << param;
  EXPECT_EQ(cb, 4u);
  return v;
}

// Reads a variable-length parameter in both ways the view offers, by pointer and by copy, and
// checks that they agree, so each use of Part also tests the size query and the short-buffer
// error.
Bytes Part(const Pkcs7Msg *m, uint32_t param, uint32_t index = 0) {
  const uint8_t *p = nullptr;
  uint32_t cb = 0;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u) << "param " << param;
  // An absent field may come back as a null pointer, which is turned into an empty vector.
  Bytes byPointer = p != nullptr ? Bytes(p, p + cb) : Bytes();
  // The copy agrees with the pointer, and a short buffer gives 8.
  uint32_t need = 0;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, 0, nullptr, &need), 0u);
  EXPECT_EQ(need, cb);
  // An empty field has no shorter buffer to try: need - 1 would wrap round to the largest 32-bit
  // value.
  if (need > 0) {
    Bytes copy(need);
    uint32_t shorter = need - 1;
    EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, 0, copy.data(), &shorter), TESSEL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, 0, copy.data(), &need), 0u);
    EXPECT_EQ(copy, byPointer);
  }
  return byPointer;
}

TEST_F(Messages, EncodedSignedDataVerifiesWithOpenSSL) {
  Bytes content(kData, kData + strlen(kData));
  CertTime when{2024, 5, 6, 7, 8, 9, 0};
  // The message-digest attribute holds the hash of the bare content bytes. OpenSSL recomputes it
  // while verifying, so hashing anything else here would make PKCS7_verify fail.
  AttrSet attrs(Sha256(content.data(), content.size()), when);
  // The signature covers the attributes in their SET OF form.
  Bytes sig(EVP_PKEY_get_size(key_));
  // On input this is the room in sig, on output the bytes written. With a 2048-bit RSA key both
  // are 256, so sig needs no trimming.
  size_t cbSig = sig.size();
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &cbSig, attrs.der.data(), attrs.der.size()), 1);
  EVP_MD_CTX_free(ctx);

  Bytes certDer = testpki::Der(cert_), issuer = Issuer(), serial = Serial();
  AsnAlgId sha{const_cast<char *>(kOidSha256), {2, kNull}};
  // Zero-initialised, so members not set below, such as those for unsigned attributes, count as
  // absent.
  AsnSignerInfo signer{};
  signer.Version = 1;
  signer.issue_Serial = {B(issuer), B(serial)};
  signer.digestAlg = sha;
  // The bytes that were signed are handed over with their SET tag, although in the finished
  // message a signer's attributes sit under the tag [0]. The signature still covers the SET form.
  signer.authAttrs = B(attrs.der);
  signer.digestEncAlg = {const_cast<char *>(kOidRsa), {2, kNull}};
  signer.encedDigest = B(sig);
  DerBlob certs[] = {B(certDer)};
  AsnSignedData sd{};
  sd.Version = 1;
  sd.digestAlgs = {1, &sha};
  sd.encapContentInfo = {const_cast<char *>(kOidData), B(content)};
  sd.certificates = {1, certs};
  sd.signerInfos = {1, &signer};
  Bytes der = EncodeStruct(false, ASN_MSG_SIGNEDDATA, &sd);

  const unsigned char *p = der.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p7, nullptr);
  // d2i moves p past what it has read, so reaching the end shows that no bytes follow the message.
  EXPECT_EQ(p, der.data() + der.size());
  BioPtr out(BIO_new(BIO_s_mem()));
  // PKCS7_NOVERIFY only skips the check of the certificate chain; the content digest and the
  // signature are still checked. The signer's certificate has to come from the message, because
  // none is passed in.
  EXPECT_EQ(PKCS7_verify(p7, nullptr, nullptr, nullptr, out.get(), PKCS7_NOVERIFY), 1);
  char *got = nullptr;
  long n = BIO_get_mem_data(out.get(), &got);
  // The memory BIO's data has no terminator, so the string is built with its length.
  EXPECT_EQ(std::string(got, size_t(n)), kData);
  PKCS7_free(p7);

  // And back through the view: the signing time and digest come out.
  Pkcs7MsgPtr m = Decode(der);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_SIGNEDDATA);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), content);
  CertTime t{};
  uint32_t cb = sizeof t;
  ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_TIME, 0, 0, &t, &cb), 0u);
  // Compares the whole structure, so the last field, 0 in when, has to come back as well as the
  // date and time.
  EXPECT_EQ(memcmp(&t, &when, sizeof t), 0);
}

TEST_F(Messages, AttributesParseWithOpenSSL) {
  CertTime when{2031, 12, 24, 1, 2, 3, 0};
  Bytes md(32, 0x5A);
  AttrSet a(md, when);
  // A SET OF four attributes in the given order.
  const unsigned char *p = a.der.data();
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object reports an error through bit 0x80 of its result. On success p stands at the
  // first attribute and len covers all four.
  ASSERT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(a.der.size())) & 0x80, 0);
  EXPECT_EQ(tag, V_ASN1_SET);
  const char *want[] = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                        "1.2.840.113549.1.9.25.4"};
  const unsigned char *end = p + len;
  for (const char *w : want) {
    // Each call moves p to the next attribute, so end - p is what remains of the set.
    X509_ATTRIBUTE *attr = d2i_X509_ATTRIBUTE(nullptr, &p, end - p);
    ASSERT_NE(attr, nullptr);
    char oid[64];
    // The final 1 asks for the dotted number even where OpenSSL knows a name for the type.
    OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attr), 1);
    EXPECT_STREQ(oid, w);
    EXPECT_EQ(X509_ATTRIBUTE_count(attr), 1);
    X509_ATTRIBUTE_free(attr);
  }
  EXPECT_EQ(p, end);
  // Tag 02, length 10 hex for 16 bytes, then the characters in their given order. The first one,
  // '2', is 0x32 with its top bit clear, so the positive INTEGER needs no leading zero byte.
  EXPECT_EQ(ToHex(a.sequence), "0210" + ToHex(Bytes{'2', '0', '1', '9', '0', '9', '0', '1', '0', '8', '0', '0', '0',
                                                      '0', 'B', 'J'}));

  // Read back as a signer's [0] element, without touching the input.
  Bytes elem = a.der;
  // Replaces the SET tag 0x31 with the constructed context tag [0]. Length and contents stay the
  // same, so this is what a signer info would contain.
  elem[0] = 0xA0;
  const Bytes before = elem;
  uint8_t digest[64];
  uint32_t cbDigest = sizeof digest, cbTime = sizeof(CertTime);
  CertTime t{};
  ASSERT_EQ(PKCS7_DecodeAuthAttrs(elem.data(), static_cast<uint32_t>(elem.size()), digest, &cbDigest, &t, &cbTime),
            0u);
  EXPECT_EQ(Bytes(digest, digest + cbDigest), md);
  EXPECT_EQ(memcmp(&t, &when, sizeof t), 0);
  EXPECT_EQ(elem, before);
  // Without a message-digest attribute the digest output stays as it was.
  AsnAttribute only = a.attrs[0];
  DerArray one{1, &only};
  Bytes ct = EncodeStruct(true, ASN_CERT_ATTRIBUTES, &one);
  ct[0] = 0xA0;
  uint8_t untouched[4] = {1, 2, 3, 4};
  uint32_t cbUntouched = 4;
  EXPECT_EQ(PKCS7_DecodeAuthAttrs(ct.data(), static_cast<uint32_t>(ct.size()), untouched, &cbUntouched, nullptr,
                                  nullptr),
            0u);
  // The size stays as it was too, so a caller sees a missing digest only as unchanged output, not
  // as an error. The null time arguments show that either output can be left out.
  EXPECT_EQ(cbUntouched, 4u);
  EXPECT_EQ(untouched[0], 1);
  // One byte less than the 32-byte digest. The call must fail and put the needed size, 32, into
  // cbDigest.
  cbDigest = 31;
  EXPECT_EQ(PKCS7_DecodeAuthAttrs(elem.data(), static_cast<uint32_t>(elem.size()), digest, &cbDigest, nullptr,
                                  nullptr),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cbDigest, 32u);
}

TEST_F(Messages, EncodedEnvelopedDataOpensWithOpenSSL) {
  Bytes content(kData, kData + strlen(kData));
  Bytes cek(24), iv(8);
  RAND_bytes(cek.data(), 24);
  RAND_bytes(iv.data(), 8);
  // Content: DES-EDE3-CBC; key: RSA PKCS#1 v1.5 to the certificate.
  Bytes enc(content.size() + 8);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, cek.data(), iv.data());
  EVP_EncryptUpdate(c, enc.data(), &n1, content.data(), static_cast<int>(content.size()));
  EVP_EncryptFinal_ex(c, enc.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  enc.resize(size_t(n1 + n2));
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(key_, nullptr);
  EVP_PKEY_encrypt_init(pc);
  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
  // RSA output is as long as the modulus, 256 bytes for the 2048-bit suite key.
  Bytes wrapped(256);
  size_t cbWrapped = wrapped.size();
  ASSERT_EQ(EVP_PKEY_encrypt(pc, wrapped.data(), &cbWrapped, cek.data(), cek.size()), 1);
  EVP_PKEY_CTX_free(pc);
  wrapped.resize(cbWrapped);

  Bytes issuer = Issuer(), serial = Serial();
  DerBlob ivBlob = B(iv);
  // The parameters of DES-EDE3-CBC are the IV as a complete OCTET STRING, 04 08 and then the 8
  // bytes, not the bare IV.
  Bytes ivParams = Element(DER_OCTETS, 0x04, &ivBlob);
  AsnRecipient r{};
  r.issue_Serial = {B(issuer), B(serial)};
  r.keyEncAlg = {const_cast<char *>(kOidRsa), {2, kNull}};
  r.EncedKey = B(wrapped);
  AsnEnvelopData ed{};
  ed.recipInfos = {1, &r};
  // In order: the type of the content inside, the content cipher with its IV, and the ciphertext.
  ed.encedContInf = {const_cast<char *>(kOidData), {const_cast<char *>(kOidDes3), B(ivParams)}, B(enc)};
  Bytes der = EncodeStruct(false, ASN_MSG_ENVELOPDATA, &ed);

  const unsigned char *p = der.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p7, nullptr);
  BioPtr out(BIO_new(BIO_s_mem()));
  // OpenSSL finds the recipient entry by the issuer and serial of cert_, so this checks those two
  // encodings as well as the wrapped key and the content.
  EXPECT_EQ(PKCS7_decrypt(p7, key_, cert_, out.get(), 0), 1);
  char *got = nullptr;
  long n = BIO_get_mem_data(out.get(), &got);
  EXPECT_EQ(std::string(got, size_t(n)), kData);
  PKCS7_free(p7);

  Pkcs7MsgPtr m = Decode(der);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIPIENT_COUNT), 1u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_KEY), wrapped);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), enc);
  // The view gives algorithms as numbers instead of object identifiers; kOidDes3 reads as 0x133.
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CONTENT_ENC_ALG), 0x133u);
  // Parameters come back as the whole element, including tag and length.
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS), ivParams);
}

TEST_F(Messages, OpenSSLSignedDataThroughTheView) {
  // Runs once with the content inside the message and once without it. The signer's fields must
  // read the same both times.
  for (bool detached : {false, true}) {
    BioPtr in = MemBio(kData, strlen(kData));
    // PKCS7_BINARY stops OpenSSL from converting the input to MIME line endings, so the digest is
    // over kData exactly. PKCS7_NOSMIMECAP leaves out the capabilities attribute.
    int flags = PKCS7_BINARY | PKCS7_NOSMIMECAP | (detached ? PKCS7_DETACHED : 0);
    PKCS7 *p7 = PKCS7_sign(cert_, key_, nullptr, in.get(), flags);
    ASSERT_NE(p7, nullptr);
    Bytes der = I2d([&](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
    PKCS7_free(p7);
    // The view made below points into this buffer. Being declared before m, it is destroyed after
    // it.
    testder::ExactBuffer exact(der.data(), der.size());
    Pkcs7Msg *raw = nullptr;
    ASSERT_EQ(PKCS7_MsgDecode(exact.data, static_cast<uint32_t>(der.size()), DER_FLAG_NOCOPY, &raw), 0u);
    Pkcs7MsgPtr m(raw);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_SIGNEDDATA);
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT),
              detached ? Bytes() : Bytes(kData, kData + strlen(kData)));
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_COUNT), 1u);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_HASH_ALG), 0x250u);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_SIGN_ALG), 1u);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CERT_COUNT), 1u);
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CERT, 0), testpki::Der(cert_));
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SERIAL), Serial());
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_ISSUER), Issuer());
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SIGNATURE).size(), 256u);
    Bytes auth = Part(m.get(), PKCS7_PARAM_SIGNER_AUTH_ATTR);
    ASSERT_FALSE(auth.empty());
    // Signed attributes are shown as they stand in the message, under [0], which is the form
    // PKCS7_DecodeAuthAttrs was given above.
    EXPECT_EQ(auth[0], 0xA0);
    EXPECT_TRUE(Part(m.get(), PKCS7_PARAM_SIGNER_UNAUTH_ATTR).empty());
    uint8_t digest[64];
    uint32_t cb = sizeof digest;
    ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_DIGEST, 0, 0, digest, &cb), 0u);
    // This also holds for the detached message, where there is no content to hash, so the value
    // has to come from the signed message-digest attribute.
    EXPECT_EQ(Bytes(digest, digest + cb), Sha256(kData, strlen(kData)));
    CertTime t{}, now{};
    cb = sizeof t;
    ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_TIME, 0, 0, &t, &cb), 0u);
    CertTime_Now(&now);
    EXPECT_LE(t.wYear, now.wYear);
    // Allows one year of difference, for a run that signs just before New Year and reads the clock
    // just after.
    EXPECT_GE(t.wYear + 1, now.wYear);

    // Index rules: past the certificates an empty result, past the signers 11.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(1);
    cb = 7;
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_CERT, 1, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_SIGNATURE, 1, 0, nullptr, &cb), TESSEL_ERR_PARAMETER);
    // The digest can only be copied out; asking for it by pointer is refused.
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_DIGEST, 0, PKCS7_PARAM_BY_POINTER, &p, &cb),
              TESSEL_ERR_PARAMETER);
    // A parameter belonging to another message type is an error, not a count of zero.
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_RECIPIENT_COUNT, 0, 0, nullptr, &cb), TESSEL_ERR_PARAMETER);
    EXPECT_EQ(PKCS7_MsgGetParam(nullptr, PKCS7_PARAM_TYPE, 0, 0, nullptr, &cb), TESSEL_ERR_PARAMETER);
    // The message type by pointer points at the view's own field.
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_TYPE, 0, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u);
    EXPECT_EQ(p, reinterpret_cast<const uint8_t *>(&m->dwMsgType));
    EXPECT_EQ(cb, 4u);
    // Counts follow the flag too; algorithm identifiers are always copied.
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_COUNT, 0, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u);
    ASSERT_EQ(cb, 4u);
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(p), 1u);
    uint32_t alg = 0;
    cb = 4;
    // Despite the pointer flag the output receives the number itself, so a 4-byte variable is
    // enough and nothing has to be dereferenced.
    EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_HASH_ALG, 0, PKCS7_PARAM_BY_POINTER, &alg, &cb), 0u);
    EXPECT_EQ(alg, 0x250u);
  }
}

TEST_F(Messages, OpenSSLEnvelopedDigestedAndEncryptedThroughTheView) {
  STACK_OF(X509) *recips = sk_X509_new_null();
  // The push does not raise the certificate's reference count and sk_X509_free releases only the
  // stack, so cert_ stays owned by the suite.
  sk_X509_push(recips, cert_);
  BioPtr in = MemBio(kData, strlen(kData));
  PKCS7 *p7 = PKCS7_encrypt(recips, in.get(), EVP_aes_128_cbc(), PKCS7_BINARY);
  sk_X509_free(recips);
  ASSERT_NE(p7, nullptr);
  Bytes env = I2d([&](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
  PKCS7_free(p7);
  Pkcs7MsgPtr m = Decode(env);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_ENVELOPDATA);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIPIENT_COUNT), 1u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_SERIAL), Serial());
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_ISSUER), Issuer());
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_KEY).size(), 256u);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIP_KEY_ALG), 1u);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CONTENT_ENC_ALG), 0x80000402u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS).size(), 18u);  // 04 10 and the IV
  // AES pads the 43 bytes to three 16-byte blocks.
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT).size(), 48u);
  uint32_t cb = 0;
  EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_COUNT, 0, 0, nullptr, &cb), TESSEL_ERR_PARAMETER);

  BioPtr in2 = MemBio(kData, strlen(kData));
  // The CMS functions supply the digested and encrypted message types here; the view reads them
  // with the same decode call.
  CMS_ContentInfo *cms = CMS_digest_create(in2.get(), EVP_sha256(), CMS_BINARY);
  ASSERT_NE(cms, nullptr);
  Bytes dig = I2d([&](unsigned char **pp) { return i2d_CMS_ContentInfo(cms, pp); });
  CMS_ContentInfo_free(cms);
  m = Decode(dig);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_DIGESTDATA);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_HASH_ALG), 0x250u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_HASH), Sha256(kData, strlen(kData)));
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), Bytes(kData, kData + strlen(kData)));

  // One byte set and the rest zero. A fixed key is enough, because this message is only parsed and
  // not decrypted.
  uint8_t key[16] = {1};
  BioPtr in3 = MemBio(kData, strlen(kData));
  cms = CMS_EncryptedData_encrypt(in3.get(), EVP_aes_128_cbc(), key, sizeof key, CMS_BINARY);
  ASSERT_NE(cms, nullptr);
  Bytes encd = I2d([&](unsigned char **pp) { return i2d_CMS_ContentInfo(cms, pp); });
  CMS_ContentInfo_free(cms);
  m = Decode(encd);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_ENCRYPTDATA);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CONTENT_ENC_ALG), 0x80000402u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT).size(), 48u);
  // For this message type the view gives the cipher's number but refuses its parameters, unlike
  // for enveloped data.
  EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS, 0, 0, nullptr, &cb), TESSEL_ERR_PARAMETER);
}

// Signing no data at all: the content is an empty OCTET STRING, which
// reads as empty content.
TEST_F(Messages, SignedEmptyContentThroughTheView) {
  BioPtr in = MemBio("", 0);
  PKCS7 *p7 = PKCS7_sign(cert_, key_, nullptr, in.get(), PKCS7_BINARY | PKCS7_NOSMIMECAP);
  ASSERT_NE(p7, nullptr);
  Bytes der = I2d([&](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
  PKCS7_free(p7);
  // The data content type, then [0] holding 04 00.
  ASSERT_NE(ToHex(der).find("06092A864886F70D010701A0020400"), std::string::npos) << ToHex(der);
  // Flag 0 makes the view copy, the other makes it point into the input; an empty value has to
  // survive both.
  for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
    testder::ExactBuffer exact(der.data(), der.size());
    Pkcs7Msg *raw = nullptr;
    ASSERT_EQ(PKCS7_MsgDecode(exact.data, static_cast<uint32_t>(der.size()), flags, &raw), 0u) << flags;
    Pkcs7MsgPtr m(raw);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_SIGNEDDATA);
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), Bytes());
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_COUNT), 1u);
    uint8_t digest[64];
    uint32_t cb = sizeof digest;
    ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_DIGEST, 0, 0, digest, &cb), 0u);
    // The digest attribute is still a full 32 bytes, the SHA-256 of no input.
    EXPECT_EQ(Bytes(digest, digest + cb), Sha256("", 0));
  }
  // The signed-data structure with the content as an OCTET STRING reads
  // it as an empty value as well.
  void *outer = nullptr;
  uint32_t cb = static_cast<uint32_t>(der.size());
  ASSERT_EQ(PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CONTENTINFO, der.data(), &cb, DER_FLAG_NOCOPY, &outer), 0u);
  // Copies only pointer and length, so outer and der have to stay until the second decode below
  // has read the bytes.
  const DerBlob inner = static_cast<const AsnContentInfo *>(outer)->eContent;
  void *sd = nullptr;
  // The length is passed by address, so it is set again to the inner size before the second
  // decode.
  cb = inner.cb;
  ASSERT_EQ(PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_SIGNEDDATA, inner.pb, &cb, 0, &sd), 0u);
  EXPECT_STREQ(static_cast<const AsnSignedData *>(sd)->encapContentInfo.eContentType, kOidData);
  EXPECT_EQ(static_cast<const AsnSignedData *>(sd)->encapContentInfo.eContent.cb, 0u);
  EXPECT_EQ(static_cast<const AsnSignedData *>(sd)->signerInfos.cItems, 1u);
  Mem_Free(&sd);
  Mem_Free(&outer);
}

// EnvelopedData of RFC 5652 may end with unprotectedAttrs [1]; they are
// read past and the rest of the message reads as without them.
TEST_F(Messages, EnvelopedDataWithUnprotectedAttributes) {
  STACK_OF(X509) *recips = sk_X509_new_null();
  sk_X509_push(recips, cert_);
  BioPtr in = MemBio(kData, strlen(kData));
  PKCS7 *p7 = PKCS7_encrypt(recips, in.get(), EVP_aes_128_cbc(), PKCS7_BINARY);
  sk_X509_free(recips);
  ASSERT_NE(p7, nullptr);
  Bytes plain = I2d([&](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
  PKCS7_free(p7);
  // ContentInfo { type, [0] { EnvelopedData } }: append to EnvelopedData
  // [1] IMPLICIT SET OF Attribute { 1.2.3.4 (an arbitrary type), { "abc" } }.
  std::vector<testder::Node> roots;
  ASSERT_TRUE(testder::ParseNodes(plain.data(), plain.size(), 0, &roots));
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(roots[0].children.size(), 2u);
  // A reference into the parsed tree: the root's second child is the [0] wrapper and its first
  // child is the EnvelopedData sequence. Attributes added through env therefore appear when
  // roots[0] is serialised.
  testder::Node &env = roots[0].children[1].children.at(0);
  ASSERT_EQ(env.tag, 0x30);
  std::vector<testder::Node> attrs;
  const Bytes attrDer = FromHex("A10E300C06032A030431050403616263");
  ASSERT_TRUE(testder::ParseNodes(attrDer.data(), attrDer.size(), 0, &attrs));
  env.children.push_back(attrs.at(0));
  int counter = 0;
  Bytes withAttrs = testder::Serialize(roots[0], &counter, -1);
  // The message grows by exactly the 16 attribute bytes. The 256-byte wrapped key has already
  // pushed the enclosing lengths past 255, so their length fields keep their width.
  ASSERT_EQ(withAttrs.size(), plain.size() + attrDer.size());

  Pkcs7MsgPtr base = Decode(plain);
  ASSERT_NE(base, nullptr);
  for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
    testder::ExactBuffer exact(withAttrs.data(), withAttrs.size());
    Pkcs7Msg *raw = nullptr;
    ASSERT_EQ(PKCS7_MsgDecode(exact.data, static_cast<uint32_t>(withAttrs.size()), flags, &raw), 0u) << flags;
    Pkcs7MsgPtr m(raw);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_ENVELOPDATA);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIPIENT_COUNT), 1u);
    for (uint32_t param : {PKCS7_PARAM_RECIP_SERIAL, PKCS7_PARAM_RECIP_ISSUER, PKCS7_PARAM_RECIP_KEY,
                           PKCS7_PARAM_CONTENT, PKCS7_PARAM_CONTENT_ENC_PARAMS})
      EXPECT_EQ(Part(m.get(), param), Part(base.get(), param)) << "param " << param;
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CONTENT_ENC_ALG), U32(base.get(), PKCS7_PARAM_CONTENT_ENC_ALG));
  }
  // Anything behind the attributes is still content left over.
  env.children.push_back(attrs.at(0));
  counter = 0;
  Bytes twice = testder::Serialize(roots[0], &counter, -1);
  Pkcs7Msg *bad = nullptr;
  EXPECT_EQ(PKCS7_MsgDecode(twice.data(), static_cast<uint32_t>(twice.size()), DER_FLAG_NOCOPY, &bad),
            TESSEL_ERR_ENCODING_FORMAT);
  EXPECT_EQ(bad, nullptr);
}

// CMS signing (RFC 5652) with its default attributes reads the same way.
TEST_F(Messages, OpenSSLCmsSignedDataThroughTheView) {
  BioPtr in = MemBio(kData, strlen(kData));
  // CMS_NOSMIMECAP is not given, so the signer also carries a capabilities attribute that has to
  // be passed over. By default CMS_sign names the signer by issuer and serial, which the serial
  // check below relies on.
  CMS_ContentInfo *cms = CMS_sign(cert_, key_, nullptr, in.get(), CMS_BINARY);
  ASSERT_NE(cms, nullptr);
  Bytes der = I2d([&](unsigned char **pp) { return i2d_CMS_ContentInfo(cms, pp); });
  CMS_ContentInfo_free(cms);
  Pkcs7MsgPtr m = Decode(der);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), Bytes(kData, kData + strlen(kData)));
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_COUNT), 1u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SERIAL), Serial());
  uint8_t digest[64];
  uint32_t cb = sizeof digest;
  ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_DIGEST, 0, 0, digest, &cb), 0u);
  EXPECT_EQ(Bytes(digest, digest + cb), Sha256(kData, strlen(kData)));
}

// Without the no-copy flag the view owns everything it shows: the input
// may go away.
TEST_F(Messages, CopiedViewOutlivesItsInput) {
  BioPtr in = MemBio(kData, strlen(kData));
  PKCS7 *p7 = PKCS7_sign(cert_, key_, nullptr, in.get(), PKCS7_BINARY);
  Bytes der = I2d([&](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
  PKCS7_free(p7);
  Pkcs7Msg *raw = nullptr;
  {
    testder::ExactBuffer exact(der.data(), der.size());
    ASSERT_EQ(PKCS7_MsgDecode(exact.data, static_cast<uint32_t>(der.size()), 0, &raw), 0u);
  }
  Pkcs7MsgPtr m(raw);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), Bytes(kData, kData + strlen(kData)));
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CERT, 0), testpki::Der(cert_));
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_ISSUER), Issuer());
  uint8_t digest[64];
  uint32_t cb = sizeof digest;
  ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_DIGEST, 0, 0, digest, &cb), 0u);
  EXPECT_EQ(Bytes(digest, digest + cb), Sha256(kData, strlen(kData)));
}

TEST_F(Messages, UndecodableMessages) {
  struct Case {
    const char *name;
    const char *hex;
    uint32_t rc;
  } cases[] = {
      {"plain data", "301506092A864886F70D010701A0080406616263646566", TESSEL_ERR_ENCODING_FORMAT},
      {"unknown content type", "300C06032A0304A0050403616263", TESSEL_ERR_ENCODING_FORMAT},
      {"recognised without a template", "300F06082A811CCF5501822EA003300100", TESSEL_ERR_ENCODING_FORMAT},
      {"signed type, empty content", "300F06092A864886F70D010702A0023000", TESSEL_ERR_ENCODING_FORMAT},
      {"not a sequence", "0400", TESSEL_ERR_ENCODING_FORMAT},
      {"cut", "3010", TESSEL_ERR_DATA_TOO_SHORT},
  };
  for (const Case &c : cases) {
    Bytes der = FromHex(c.hex);
    // Starts as a non-null value, so the check below proves that a failed decode clears the
    // output.
    Pkcs7Msg *m = reinterpret_cast<Pkcs7Msg *>(1);
    EXPECT_EQ(PKCS7_MsgDecode(der.data(), static_cast<uint32_t>(der.size()), DER_FLAG_NOCOPY, &m), c.rc) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
  }
  uint32_t type = 99;
  Bytes data = FromHex("301506092A864886F70D010701A0080406616263646566");
  // The same bytes as the first case: the content type is recognised as 1, although
  // PKCS7_MsgDecode makes no view of plain data.
  EXPECT_EQ(PKCS7_GetContentType(data.data(), static_cast<uint32_t>(data.size()), &type), 0u);
  EXPECT_EQ(type, 1u);
}

// Every prefix, and a byte injected into each element the view walks.
TEST_F(Messages, PrefixesAndInjectedBytesAreRejected) {
  BioPtr in = MemBio(kData, strlen(kData));
  PKCS7 *p7 = PKCS7_sign(cert_, key_, nullptr, in.get(), PKCS7_BINARY);
  Bytes der = I2d([&](unsigned char **pp) { return i2d_PKCS7(p7, pp); });
  PKCS7_free(p7);
  // Lengths run from 1 to one short of the full message. Any error will do here, since it depends
  // on where the cut falls.
  for (size_t n = 1; n < der.size(); n++) {
    testder::ExactBuffer exact(der.data(), n);
    Pkcs7Msg *m = nullptr;
    EXPECT_NE(PKCS7_MsgDecode(exact.data, static_cast<uint32_t>(n), DER_FLAG_NOCOPY, &m), 0u) << n;
    EXPECT_EQ(m, nullptr);
    // Only has something to release if a decode wrongly succeeded.
    PKCS7_MsgFree(m);
  }
  // Fields kept whole are not walked: certificates, names, attributes.
  Pkcs7MsgPtr m = Decode(der);
  ASSERT_NE(m, nullptr);
  std::vector<testder::Span> opaque;
  for (uint32_t param : {PKCS7_PARAM_CERT, PKCS7_PARAM_SIGNER_ISSUER, PKCS7_PARAM_SIGNER_AUTH_ATTR}) {
    const uint8_t *p = nullptr;
    uint32_t cb = 0;
    ASSERT_EQ(PKCS7_MsgGetParam(m.get(), param, 0, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u);
    // The subtraction gives an offset into der only because Decode makes a view that points into
    // it; a copying view would give unrelated addresses.
    opaque.push_back({static_cast<size_t>(p - der.data()), cb});
  }
  auto variants = testder::TrailingVariants(der, opaque);
  // Guards against the loop passing with few or no variants to try.
  EXPECT_GT(variants.size(), 8u);
  for (auto &v : variants) {
    testder::ExactBuffer exact(v.second.data(), v.second.size());
    Pkcs7Msg *bad = nullptr;
    EXPECT_EQ(PKCS7_MsgDecode(exact.data, static_cast<uint32_t>(v.second.size()), DER_FLAG_NOCOPY, &bad),
              TESSEL_ERR_ENCODING_FORMAT)
        << v.first;
    EXPECT_EQ(bad, nullptr);
    PKCS7_MsgFree(bad);
  }
}

}  // namespace
