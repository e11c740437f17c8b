// The SM2 and user-identifier message forms, signed-and-enveloped data and
// the authentication hellos: encoded by the engine, read back through the
// view, with the kind rules of the parameter table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "der_harness.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

using testder::Bytes;
using testder::FromHex;
using testder::ToHex;

namespace {

// The blob borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The non-const reference keeps temporaries from being passed.
DerBlob B(Bytes &b) { return DerBlob{static_cast<uint32_t>(b.size()), b.data()}; }

// Encodes a value together with its outer content-type wrapper, in the order size query, refused
// short buffer, real write. The short call must leave the full size in its size variable.
Bytes Contents(uint32_t type, void *value) {
  uint32_t cb = 0;
  EXPECT_EQ(PKCS7_EncodeContents(ASN_ENCODING_TYPE, type, value, nullptr, &cb), 0u);
  Bytes out(cb);
  uint32_t shorter = cb - 1;
  EXPECT_EQ(PKCS7_EncodeContents(ASN_ENCODING_TYPE, type, value, out.data(), &shorter), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shorter, cb);
  EXPECT_EQ(PKCS7_EncodeContents(ASN_ENCODING_TYPE, type, value, out.data(), &cb), 0u);
  EXPECT_EQ(cb, out.size());
  return out;
}

// The message is decoded without copying, so it refers to the caller's bytes and they must stay
// alive as long as the returned pointer is used. On failure the pointer may be null, which is why
// callers assert on it.
Pkcs7MsgPtr Decode(const Bytes &der) {
  Pkcs7Msg *m = nullptr;
  EXPECT_EQ(PKCS7_MsgDecode(der.data(), static_cast<uint32_t>(der.size()), DER_FLAG_NOCOPY, &m), 0u);
  return Pkcs7MsgPtr(m);
}

// Asks only for the size and returns the error code without any expectation, so it suits
// parameters that should be refused.
uint32_t Code(const Pkcs7Msg *m, uint32_t param, uint32_t index = 0) {
  uint32_t cb = 0;
  return PKCS7_MsgGetParam(m, param, index, 0, nullptr, &cb);
}

// Fetches a parameter by pointer, so p leads into memory the message refers to. The bytes are
// copied out at once, and the result no longer depends on the message.
Bytes Part(const Pkcs7Msg *m, uint32_t param, uint32_t index = 0) {
  const uint8_t *p = nullptr;
  uint32_t cb = 0;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, PKCS7_PARAM_BY_POINTER, &p, &cb), 0u) << "param " << param;
  return p != nullptr ? Bytes(p, p + cb) : Bytes();
}

uint32_t U32(const Pkcs7Msg *m, uint32_t param, uint32_t index = 0) {
  // The size goes in as the capacity of v. If the call fails, the expectation is recorded and v
  // normally remains 0.
  uint32_t v = 0, cb = 4;
  EXPECT_EQ(PKCS7_MsgGetParam(m, param, index, 0, &v, &cb), 0u) << "param " << param;
  return v;
}

// Shared values of the fixtures.
struct Parts {
  Bytes issuer = FromHex("300F310D300B06035504030C0454657374");  // CN=Test
  // The leading 00 keeps the INTEGER positive, since A1 has its top bit set. Reading the serial
  // back gives A1 B2 without it.
  Bytes serial = FromHex("00A1B2");
  Bytes content = FromHex("48656C6C6F");
  Bytes sig = FromHex("0102030405060708");
  Bytes key = FromHex("A0A1A2A3A4A5A6A7A8A9");
  // A complete OCTET STRING element, header included, because algorithm parameters are copied as a
  // whole element: 04 08 and then eight bytes.
  Bytes iv = FromHex("04081122334455667788");
  Bytes enc = FromHex("CAFEBABE");
  // A SET with one messageDigest attribute whose value is the nine bytes 01 to 09. The lengths
  // nest as 11 + 13 = 24 (18) and 24 + 2 = 26 (1A).
  Bytes attrs = FromHex("311A301806092A864886F70D010904310B0409010203040506070809");
  Bytes cert = FromHex("30030201FF");
  uint8_t null[2] = {0x05, 0x00};
  // Points at the null member of this same object. Together with the blobs set in the constructor,
  // this means a copied Parts would still refer to the original's storage.
  AsnAlgId sm3{const_cast<char *>("1.2.156.10197.1.401"), {2, null}};
  AsnAlgId sm2{const_cast<char *>("1.2.156.10197.1.501"), {0, nullptr}};
  AsnAlgId sm4{const_cast<char *>("1.2.156.10197.1.104.2"), {0, nullptr}};
  AsnSignerInfo signer{};
  AsnRecipient recipient{};
  DerBlob certs[1];
  // Runs after the member initialisers, so the byte vectors are filled before their addresses are
  // taken.
  Parts() {
    signer.Version = 1;
    signer.issue_Serial = {B(issuer), B(serial)};
    signer.digestAlg = sm3;
    signer.authAttrs = B(attrs);
    signer.digestEncAlg = sm2;
    signer.encedDigest = B(sig);
    recipient.Version = 1;
    recipient.issue_Serial = {B(issuer), B(serial)};
    recipient.keyEncAlg = {const_cast<char *>("1.2.156.10197.1.301.3"), {0, nullptr}};
    recipient.EncedKey = B(key);
    certs[0] = B(cert);
  }
};

TEST(MessageForms, Sm2SignedDataReadsAsSigned) {
  Parts p;
  AsnSignedData sd{};
  sd.Version = 1;
  sd.digestAlgs = {1, &p.sm3};
  sd.encapContentInfo = {const_cast<char *>("1.2.156.10197.6.1.4.2.1"), B(p.content)};
  sd.certificates = {1, p.certs};
  sd.signerInfos = {1, &p.signer};
  Bytes der = Contents(ASN_MSG_SM2SIGNEDDATA, &sd);
  EXPECT_EQ(ToHex(der).find("060A2A811CCF550601040202"), 6u);  // after 30 81 nn
  Pkcs7MsgPtr m = Decode(der);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_SM2SIGNEDDATA);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), p.content);
  // This number and the next are the library's own identifiers for the digest and signature
  // algorithms that Parts names by object identifier.
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_HASH_ALG), 0x21u);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_SIGN_ALG), 0x17u);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SERIAL), FromHex("A1B2"));
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_ISSUER), p.issuer);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SIGNATURE), p.sig);
  uint8_t digest[64];
  uint32_t cb = sizeof digest;
  ASSERT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_DIGEST, 0, 0, digest, &cb), 0u);
  // The value comes from the messageDigest attribute in the signed attributes, with the SET and
  // OCTET STRING headers removed. The signature and the content play no part in it.
  EXPECT_EQ(ToHex(digest, cb), "010203040506070809");
  // A time that the attributes lack leaves the output untouched.
  CertTime t{};
  cb = 5;
  // A missing time still returns success, so the code alone does not tell a caller whether t was
  // filled. The size, set to an arbitrary 5, must come back unchanged.
  EXPECT_EQ(PKCS7_MsgGetParam(m.get(), PKCS7_PARAM_SIGNER_TIME, 0, 0, &t, &cb), 0u);
  EXPECT_EQ(cb, 5u);
}

TEST(MessageForms, SignedAndEnvelopedKindRules) {
  Parts p;
  AsnSignEnvData se{};
  se.Version = 1;
  se.recipInfos = {1, &p.recipient};
  se.digestAlgs = {1, &p.sm3};
  se.encedContInf = {const_cast<char *>("1.2.840.113549.1.7.1"), {p.sm4.algorithm, B(p.iv)}, B(p.enc)};
  se.certificates = {1, p.certs};
  se.signerInfos = {1, &p.signer};
  // Both kinds take the same structure and differ in the content type put around it, so one set of
  // expectations covers the two.
  for (uint32_t type : {ASN_MSG_SIGNENVDATA, ASN_MSG_SM2SIGEVDATA}) {
    Bytes der = Contents(type, &se);  // the view points into it
    Pkcs7MsgPtr m = Decode(der);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), type);
    // For this kind the content parameter gives the encrypted bytes as they stand in the message;
    // nothing is decrypted.
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), p.enc);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_SIGNER_COUNT), 1u);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIPIENT_COUNT), 1u);
    // Certificates can be fetched by index even though their count is among the refused parameters
    // below.
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CERT, 0), p.cert);
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_KEY), p.key);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_RECIP_KEY_ALG), 0x1Au);
    EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CONTENT_ENC_ALG), 0x402u);
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT_ENC_PARAMS), p.iv);
    // The attributes went in with the SET tag 31 and are stored under the implicit tag [0], so the
    // view shows A0 as their first byte.
    EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_AUTH_ATTR)[0], 0xA0);
    // Not offered by this kind.
    struct Case {
      // Index 1 is refused because the message has one signer and one recipient, so 0 is the last
      // valid index. The entries with index 0 are refused for the parameter itself.
      uint32_t param, index, rc;
    } refused[] = {{PKCS7_PARAM_CERT_COUNT, 0, TESSEL_ERR_PARAMETER},
                   {PKCS7_PARAM_SIGNER_UNAUTH_ATTR, 0, TESSEL_ERR_PARAMETER},
                   {PKCS7_PARAM_HASH, 0, TESSEL_ERR_PARAMETER},
                   {PKCS7_PARAM_RECIP_SERIAL, 1, TESSEL_ERR_PARAMETER},
                   {PKCS7_PARAM_SIGNER_ISSUER, 1, TESSEL_ERR_PARAMETER},
                   {99, 0, TESSEL_ERR_PARAMETER}};
    for (const Case &c : refused) EXPECT_EQ(Code(m.get(), c.param, c.index), c.rc) << c.param;
  }
}

TEST(MessageForms, UserIdentifierForms) {
  Parts p;
  Bytes userPid = FromHex("3003020107"), syskid = FromHex("6B6579"), signature = FromHex("3006020101020102");
  // A shallow copy: the replaced fields use the vectors above, while the attributes and algorithms
  // still refer to p, which must stay alive.
  AsnSignerInfo s = p.signer;
  s.issue_Serial = {B(userPid), B(syskid)};
  s.encedDigest = B(signature);
  // A whole OCTET STRING element, since this form takes its content as given. The view removes the
  // header 04 05 and returns the five bytes after it.
  Bytes inner = FromHex("04054142434445");
  AsnSignedData sd{};
  sd.Version = 1;
  sd.digestAlgs = {1, &p.sm3};
  sd.encapContentInfo = {const_cast<char *>("1.2.156.10197.6.1.4.2.1"), B(inner)};
  sd.signerInfos = {1, &s};
  // CLASigned has no template of its own: wrap CLASigned2 by hand.
  uint32_t cb = 0;
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLASIGNED2, &sd, nullptr, &cb), 0u);
  Bytes body(cb);
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLASIGNED2, &sd, body.data(), &cb), 0u);
  // The content blob borrows body, so body must remain unchanged until both encoding calls below
  // are done.
  AsnContentInfo ci{const_cast<char *>(PKCS7_ContentTypeToOid(ASN_MSG_CLASIGNED)), B(body)};
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CONTENTINFO, &ci, nullptr, &cb), 0u);
  Bytes der(cb);
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CONTENTINFO, &ci, der.data(), &cb), 0u);
  Pkcs7MsgPtr m = Decode(der);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_CLASIGNED);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_CONTENT), FromHex("4142434445"));
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SIGNATURE), signature);  // the whole element
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_SERIAL), syskid);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_SIGNER_ISSUER), userPid);
  // No certificates were set, and for this kind the count is a valid question with the answer 0,
  // unlike in signed-and-enveloped data.
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_CERT_COUNT), 0u);

  // User-identifier enveloped data: the wrapped key is a SEQUENCE kept whole.
  Bytes wrapped = FromHex("300602010A02010B");
  AsnRecipient r = p.recipient;
  r.issue_Serial = {B(userPid), B(syskid)};
  r.EncedKey = B(wrapped);
  AsnEnvelopData ed{};
  ed.recipInfos = {1, &r};
  ed.encedContInf = {const_cast<char *>("1.2.156.10197.6.1.4.2.1"), {p.sm4.algorithm, B(p.iv)}, B(p.enc)};
  Bytes env = Contents(ASN_MSG_CLAENVELOPED, &ed);
  // Replaces the earlier message, and from here env is the buffer that must stay alive.
  m = Decode(env);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(U32(m.get(), PKCS7_PARAM_TYPE), ASN_MSG_CLAENVELOPED);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_KEY), wrapped);
  EXPECT_EQ(Part(m.get(), PKCS7_PARAM_RECIP_SERIAL), syskid);
  // Enveloped data have no signers, so even the count is refused instead of being reported as 0.
  EXPECT_EQ(Code(m.get(), PKCS7_PARAM_SIGNER_COUNT), TESSEL_ERR_PARAMETER);

  // A structure without a content type is not wrapped.
  EXPECT_EQ(PKCS7_EncodeContents(ASN_ENCODING_TYPE, ASN_MSG_CLASIGNED2, &sd, nullptr, &cb),
            TESSEL_ERR_ENCODING_FORMAT);
}

TEST(MessageForms, HellosRoundTrip) {
  Parts p;
  Bytes random(32, 0x42);
  uint32_t suites[] = {0x0102, 7};
  AsnClientHello ch{};
  ch.Version = 1;
  ch.Issuer = B(p.issuer);
  ch.SerialNum = B(p.serial);
  ch.random = B(random);
  ch.cipher_suites = {2, suites};
  uint32_t cb = 0;
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLIENTHELLO, &ch, nullptr, &cb), 0u);
  Bytes der(cb);
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLIENTHELLO, &ch, der.data(), &cb), 0u);
  // random [0] EXPLICIT, no session_id, suites [2] EXPLICIT SET OF INTEGER.
  EXPECT_NE(ToHex(der).find("A0220420" + ToHex(random)), std::string::npos);
  // The suites keep their array order: 0x0102 takes 4 bytes and 7 takes 3, so the SET has length
  // 07 and its explicit wrapper 09.
  EXPECT_NE(ToHex(der).find("A2093107020201020201" "07"), std::string::npos) << ToHex(der);
  void *block = nullptr;
  ASSERT_EQ(PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLIENTHELLO, der.data(), &cb, 0, &block), 0u);
  const AsnClientHello *back = static_cast<const AsnClientHello *>(block);
  EXPECT_EQ(back->Version, 1u);
  EXPECT_EQ(Bytes(back->SerialNum.pb, back->SerialNum.pb + back->SerialNum.cb), FromHex("A1B2"));
  // The session identifier was never set, so it was left out of the encoding and reads back as an
  // empty blob.
  EXPECT_EQ(back->session_id.cb, 0u);
  ASSERT_EQ(back->cipher_suites.cItems, 2u);
  EXPECT_EQ(static_cast<const uint32_t *>(back->cipher_suites.pItems)[0], 0x0102u);
  // Released here because the server hello below stores its result in the same variable.
  Mem_Free(&block);

  AsnServerHello sh{};
  sh.Version = 1;
  sh.s_random = B(random);
  sh.keyx_cert = B(p.cert);
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, &sh, nullptr, &cb), 0u);
  // Resizes the buffer for the second message, whose length has just been stored in cb.
  der.assign(cb, 0);
  ASSERT_EQ(PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, &sh, der.data(), &cb), 0u);
  ASSERT_EQ(PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, der.data(), &cb, 0, &block), 0u);
  const AsnServerHello *s = static_cast<const AsnServerHello *>(block);
  EXPECT_EQ(Bytes(s->keyx_cert.pb, s->keyx_cert.pb + s->keyx_cert.cb), p.cert);
  EXPECT_EQ(s->c_random.cb, 0u);
  Mem_Free(&block);
}

// With the engine's mask on, decoding writes its trace lines.
TEST(EngineTrace, WritesTheDecodeLines) {
  const char *path = "asn_trace_test.log";
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  char oldPath[256];
  // The log path and mask are process-wide, so both are saved here and put back before the log is
  // read. The checks in between are EXPECTs, which let the test run on to that point after a
  // failure.
  Log_GetFile(oldPath, sizeof oldPath);
  uint32_t oldMask = Log_GetMask();
  Log_SetFile(path);
  Log_SetMask(LOG_ASN);
  Bytes der = FromHex("3006020101020102");
  void *block = nullptr;
  uint32_t cb = static_cast<uint32_t>(der.size());
  EXPECT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_ECCSIGN, der.data(), &cb, 0, &block), 0u);
  uint32_t cbOut = 16;
  uint8_t out[16];
  // Encodes the block just decoded, so the log receives encoder lines as well as decoder lines
  // from the same eight bytes.
  EXPECT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ECCSIGN, block, out, &cbOut), 0u);
  Mem_Free(&block);
  Log_SetMask(oldMask);
  Log_SetFile(oldPath);
  std::ifstream in(path, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("dwStructType=0xc9 dwFlags=0x0"), std::string::npos) << log;
  EXPECT_NE(log.find("X509_DecodeObject: \xd0\xe8\xd2\xaa"), std::string::npos);
  EXPECT_NE(log.find("LoopLevel=1 Ans_Name=EccSign dwFlags=0x0"), std::string::npos);
  // The logged length covers the whole element: two header bytes and six of content give 8, the
  // same size the encoder reports below.
  EXPECT_NE(log.find("TAG=0x30 codeLen=0x8 expectTag=0x30"), std::string::npos);
  EXPECT_NE(log.find("LoopLevel=1 tag=0x30 Ans_Name=EccSign *pcbEncoded=8"), std::string::npos);
  // The nesting counter must return to zero after both directions, or later trace lines would show
  // the wrong level.
  EXPECT_EQ(LoopLevel, 0);
  std::remove(path);
}

}  // namespace
