// The certificate table against OpenSSL-made certificates: decoded fields
// agree with OpenSSL's parser, every prefix and every injected byte is
// rejected, and the SM2 and RSA structures round-trip.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "cryptlib/algs/rsa_pubkey.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "der_harness.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "test_pki.h"

using testder::Bytes;
using testder::FromHex;
using testder::ToHex;

namespace {

// cb goes in as the bytes available and comes back as the bytes used; a successful decode must
// have used them all. Tests decode into the same block several times, so they finish with pointers
// from one result before asking for the next.
uint32_t Decode(uint32_t type, const Bytes &der, MemBlock<void> *out, uint32_t flags = 0) {
  uint32_t cb = static_cast<uint32_t>(der.size());
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, type, der.data(), &cb, flags, out->out());
  if (rc == 0) {
    EXPECT_EQ(cb, der.size()) << "type " << type;
  }
  return rc;
}

// Built from pointer and length, so zero bytes inside or at the end of a value are kept.
std::string Str(const DerBlob &b) { return std::string(reinterpret_cast<const char *>(b.pb), b.cb); }
Bytes Vec(const DerBlob &b) { return Bytes(b.pb, b.pb + b.cb); }
// Takes the whole bytes only; cUnusedBits is left out and has to be checked separately where it
// matters.
Bytes Vec(const DerBitString &b) { return Bytes(b.pb, b.pb + b.cb); }

// The keys and certificates are made once for the whole suite, since generating an RSA key is
// slow. The tests share them and must only read them.
class CertTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release hands the object over to the static pointer, so TearDownTestSuite has to free it.
    rsaKey_ = testpki::RsaKey(2048).release();
    ecKey_ = testpki::EcKey().release();
    rsaCert_ = testpki::MakeCert(rsaKey_).release();
    // The EC certificate sets three switches of its own while the RSA one uses the defaults, so
    // the loops over both certificates meet different forms.
    testpki::CertSpec v1;
    v1.full = false;
    v1.highSerial = false;
    v1.generalizedAfter = true;
    ecCert_ = testpki::MakeCert(ecKey_, v1).release();
  }
  static void TearDownTestSuite() {
    X509_free(rsaCert_);
    X509_free(ecCert_);
    EVP_PKEY_free(rsaKey_);
    EVP_PKEY_free(ecKey_);
  }
  static EVP_PKEY *rsaKey_, *ecKey_;
  static X509 *rsaCert_, *ecCert_;
};
EVP_PKEY *CertTable::rsaKey_ = nullptr;
EVP_PKEY *CertTable::ecKey_ = nullptr;
X509 *CertTable::rsaCert_ = nullptr;
X509 *CertTable::ecCert_ = nullptr;

TEST_F(CertTable, CertSplitsLikeOpenSSL) {
  for (X509 *x : {rsaCert_, ecCert_}) {
    MemBlock<void> b;
    ASSERT_EQ(Decode(ASN_CERT_CERT, testpki::Der(x), &b), 0u);
    const AsnCert *c = static_cast<const AsnCert *>(b.get());
    // The signed part is kept as its complete encoding, tag and length included, so it can be
    // decoded by itself as the following tests do.
    EXPECT_EQ(Vec(c->ToBeSigned), testpki::TbsDer(x));
    char oid[64];
    const X509_ALGOR *alg = nullptr;
    const ASN1_BIT_STRING *sig = nullptr;
    // The get0 functions return pointers into the certificate; nothing obtained here is freed.
    X509_get0_signature(&sig, &alg, x);
    // The last argument 1 asks for the dotted number even when OpenSSL knows a name for the
    // object, because the decoder gives dotted numbers.
    OBJ_obj2txt(oid, sizeof oid, alg->algorithm, 1);
    EXPECT_STREQ(c->SignAlgId.algorithm, oid);
    EXPECT_EQ(Vec(c->Signature), Bytes(sig->data, sig->data + sig->length));
    EXPECT_EQ(c->Signature.cUnusedBits, 0u);
  }
}

TEST_F(CertTable, TbsFieldsAgreeWithOpenSSL) {
  for (X509 *x : {rsaCert_, ecCert_}) {
    Bytes tbs = testpki::TbsDer(x);
    MemBlock<void> b;
    ASSERT_EQ(Decode(ASN_CERT_TBSCERT, tbs, &b), 0u);
    const AsnTBSCert *t = static_cast<const AsnTBSCert *>(b.get());
    // Both sides hold the encoded number, which counts from zero: a version 3 certificate has 2
    // here.
    EXPECT_EQ(t->Version, static_cast<uint32_t>(X509_get_version(x)));
    // Compared by value. DER puts a zero byte before a number whose top bit is set, and neither
    // the decoded field nor BnBytes keeps it: 00 F1 E2 is compared as F1 E2.
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_EQ(Vec(t->SerialNum), testpki::BnBytes(serial));
    BN_free(serial);
    EXPECT_EQ(Vec(t->Issuer), testpki::NameDer(X509_get_issuer_name(x)));
    EXPECT_EQ(Vec(t->Subject), testpki::NameDer(X509_get_subject_name(x)));
    struct tm nb{}, na{};
    ASN1_TIME_to_tm(X509_get0_notBefore(x), &nb);
    ASN1_TIME_to_tm(X509_get0_notAfter(x), &na);
    // struct tm counts years from 1900 and months from 0, while the decoded time holds calendar
    // numbers: tm_year 125 and tm_mon 0 stand for 2025 and 1.
    EXPECT_EQ(t->Vilidity.NotBefore.wYear, nb.tm_year + 1900);
    EXPECT_EQ(t->Vilidity.NotBefore.bMonth, nb.tm_mon + 1);
    EXPECT_EQ(t->Vilidity.NotBefore.bSecond, nb.tm_sec);
    EXPECT_EQ(t->Vilidity.NotAfter.wYear, na.tm_year + 1900);
    EXPECT_EQ(t->Vilidity.NotAfter.bDay, na.tm_mday);
    const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(x);
    EXPECT_EQ(Vec(t->PKInfo.PublicKey), Bytes(key->data, key->data + key->length));
    X509_PUBKEY *pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT *alg = nullptr;
    X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, alg, 1);
    EXPECT_STREQ(t->PKInfo.algorithm.algorithm, oid);
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(t->Extensions.cItems, static_cast<uint32_t>(X509_get_ext_count(x)));
    const AsnExtension *e = static_cast<const AsnExtension *>(t->Extensions.pItems);
    for (uint32_t i = 0; i < t->Extensions.cItems; i++) {
      X509_EXTENSION *ext = X509_get_ext(x, static_cast<int>(i));
      OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
      EXPECT_STREQ(e[i].extnID, oid);
      // DER leaves out a critical flag that is false, so an extension without the field must read
      // as 0.
      EXPECT_EQ(e[i].critical, static_cast<uint32_t>(X509_EXTENSION_get_critical(ext)));
      const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(ext);
      EXPECT_EQ(Vec(e[i].extnValue), Bytes(v->data, v->data + v->length));
    }
    // The raw form skips the extensions and leaves the field zero.
    MemBlock<void> raw;
    ASSERT_EQ(Decode(ASN_CERT_TBSCERT_RAW, tbs, &raw), 0u);
    const AsnTBSCert *r = static_cast<const AsnTBSCert *>(raw.get());
    EXPECT_EQ(r->Extensions.cItems, 0u);
    EXPECT_EQ(r->Extensions.pItems, nullptr);
    EXPECT_EQ(Vec(r->Subject), Vec(t->Subject));
  }
}

// A name is an array of arrays: the outer items are the relative names, and each of those holds
// its attributes. pItems has no type of its own, so each level has to be cast to the right one by
// hand.
TEST_F(CertTable, NameValuesArriveAsLibraryText) {
  MemBlock<void> b;
  ASSERT_EQ(Decode(ASN_CERT_NAME, testpki::NameDer(X509_get_subject_name(rsaCert_)), &b), 0u);
  const DerArray *rdns = static_cast<const DerArray *>(b.get());
  ASSERT_EQ(rdns->cItems, 3u);
  const DerArray *rdn = static_cast<const DerArray *>(rdns->pItems);
  struct Want {
    const char *oid;
    uint32_t choice;
    std::string text;
  } want[] = {
      {"2.5.4.6", 4, "CN"},
      {"2.5.4.10", 12, "\xD6\xD0\xCE\xC4"},
      {"2.5.4.3", 13, std::string("\xB2\xE2\xCA\xD4 Test\0\0", 11)},
  };
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(rdn[i].cItems, 1u);
    const AsnRDNAttr *a = static_cast<const AsnRDNAttr *>(rdn[i].pItems);
    EXPECT_STREQ(a->type, want[i].oid);
    EXPECT_EQ(a->value.dwChoice, want[i].choice);
    EXPECT_EQ(Str(a->value.v), want[i].text);
  }
}

TEST_F(CertTable, ExtensionStructures) {
  MemBlock<void> b;
  ASSERT_EQ(Decode(ASN_CERT_ALTNAME, testpki::ExtValue(rsaCert_, NID_subject_alt_name), &b), 0u);
  const DerArray *names = static_cast<const DerArray *>(b.get());
  ASSERT_EQ(names->cItems, 5u);
  // dwChoice says which member of u is valid. It is the context tag of the name form plus one:
  // dNSName has tag 2 and gives 3, the URL form has tag 6 and gives 7, otherName has tag 0 and
  // gives 1.
  const AsnGeneralName *g = static_cast<const AsnGeneralName *>(names->pItems);
  EXPECT_EQ(g[0].dwChoice, 3u);
  EXPECT_EQ(Str(g[0].u.dNSName), "example.test");
  EXPECT_EQ(g[1].dwChoice, 7u);
  EXPECT_EQ(Str(g[1].u.URL), "http://example.test/u");
  EXPECT_EQ(g[2].dwChoice, 2u);
  EXPECT_EQ(g[3].dwChoice, 1u);
  EXPECT_STREQ(g[3].u.otherName.type_id, "1.3.6.1.4.1.311.20.2.3");
  // The value of an otherName keeps its own tag and length: 0C for a UTF8String, then 11 hex for
  // the 17 characters of the text.
  EXPECT_EQ(ToHex(Vec(g[3].u.otherName.value)), "0C11" + ToHex(Bytes{'u', 's', 'e', 'r', '@', 'e', 'x', 'a', 'm',
                                                                         'p', 'l', 'e', '.', 't', 'e', 's', 't'}));
  EXPECT_EQ(g[4].dwChoice, 8u);
  // An IP address arrives as its raw bytes, four for IPv4, and not as text.
  EXPECT_EQ(ToHex(Vec(g[4].u.iPAddress)), "0A010203");

  ASSERT_EQ(Decode(ASN_CERT_CRLDISTPOINTS, testpki::ExtValue(rsaCert_, NID_crl_distribution_points), &b), 0u);
  const DerArray *dps = static_cast<const DerArray *>(b.get());
  ASSERT_EQ(dps->cItems, 1u);
  const AsnCrlDistPoint *dp = static_cast<const AsnCrlDistPoint *>(dps->pItems);
  // Counted in the same way: fullName has tag 0 and so gives 1, and names then holds general
  // names.
  ASSERT_EQ(dp->distPoint.dwChoice, 1u);
  ASSERT_EQ(dp->distPoint.names.cItems, 1u);
  const AsnGeneralName *full = static_cast<const AsnGeneralName *>(dp->distPoint.names.pItems);
  EXPECT_EQ(full->dwChoice, 7u);
  EXPECT_EQ(Str(full->u.URL), "http://crl.example.test/ca.crl");

  ASSERT_EQ(Decode(ASN_CERT_AUTHINFOACCESS, testpki::ExtValue(rsaCert_, NID_info_access), &b), 0u);
  const DerArray *aia = static_cast<const DerArray *>(b.get());
  ASSERT_EQ(aia->cItems, 1u);
  const AsnAccessDesc *ad = static_cast<const AsnAccessDesc *>(aia->pItems);
  EXPECT_STREQ(ad->AccessMethod, "1.3.6.1.5.5.7.48.1");
  EXPECT_EQ(Str(ad->accessLocation.u.URL), "http://ocsp.example.test/");

  ASSERT_EQ(Decode(ASN_CERT_CAKEYID, testpki::ExtValue(rsaCert_, NID_authority_key_identifier), &b), 0u);
  const AsnCAkeyId *aki = static_cast<const AsnCAkeyId *>(b.get());
  // The expected value comes from the certificate's own subject key identifier, as both extensions
  // of this certificate name the same key.
  const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(rsaCert_);
  EXPECT_EQ(Vec(aki->keyId), Bytes(ski->data, ski->data + ski->length));
  // An optional field that is absent is left with length zero.
  EXPECT_EQ(aki->CertIssuer.cb, 0u);

  // nameRelativeToCRLIssuer is a SET OF attributes.
  ASSERT_EQ(Decode(ASN_CERT_CRLDISTPOINTS, FromHex("3010300EA00CA10A300806035504030C0141"), &b), 0u);
  // For choice 2 the items of names are attributes, not general names as for choice 1, so dwChoice
  // has to be checked before pItems is cast.
  dp = static_cast<const AsnCrlDistPoint *>(static_cast<const DerArray *>(b.get())->pItems);
  EXPECT_EQ(dp->distPoint.dwChoice, 2u);
  EXPECT_STREQ(static_cast<const AsnRDNAttr *>(dp->distPoint.names.pItems)->type, "2.5.4.3");
}

TEST_F(CertTable, RsaPublicKeyFromTheCertificate) {
  MemBlock<void> b;
  ASSERT_EQ(Decode(ASN_CERT_TBSCERT, testpki::TbsDer(rsaCert_), &b), 0u);
  // A reference into the block b, so b must not be decoded into again while bits is in use.
  const DerBitString &bits = static_cast<const AsnTBSCert *>(b.get())->PKInfo.PublicKey;
  BIGNUM *n = nullptr, *e = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, which is why n and e are freed
  // below.
  EVP_PKEY_get_bn_param(rsaKey_, "n", &n);
  EVP_PKEY_get_bn_param(rsaKey_, "e", &e);
  uint32_t cbMod = 0, cbExp = 0;
  // Without buffers the call only reports the sizes. A 2048-bit modulus takes 256 bytes, not the
  // 257 of its DER form, whose leading zero is dropped. Three bytes hold an exponent such as
  // 65537, 01 00 01.
  ASSERT_EQ(RSA_DecodePublicKey(bits.pb, bits.cb, nullptr, &cbMod, nullptr, &cbExp), 0u);
  EXPECT_EQ(cbMod, 256u);
  EXPECT_EQ(cbExp, 3u);
  Bytes mod(cbMod), exp(cbExp);
  // One byte too few must fail and also write the needed size, 256, back into the same variable,
  // so a caller can allocate and try again.
  uint32_t shorter = cbMod - 1;
  EXPECT_EQ(RSA_DecodePublicKey(bits.pb, bits.cb, mod.data(), &shorter, nullptr, nullptr),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shorter, 256u);
  ASSERT_EQ(RSA_DecodePublicKey(bits.pb, bits.cb, mod.data(), &cbMod, exp.data(), &cbExp), 0u);
  EXPECT_EQ(mod, testpki::BnBytes(n));
  EXPECT_EQ(exp, testpki::BnBytes(e));
  BN_free(n);
  BN_free(e);
  struct Case {
    const char *name;
    const char *hex;
    uint32_t rc;
  } bad[] = {
      {"empty sequence", "3000", TESSEL_ERR_ENCODING_FORMAT},
      {"not a sequence", "0201FF", TESSEL_ERR_ENCODING_FORMAT},
      {"cut", "300602", TESSEL_ERR_DATA_TOO_SHORT},
  };
  for (const Case &c : bad) {
    Bytes der = FromHex(c.hex);
    uint32_t cb = 0;
    EXPECT_EQ(RSA_DecodePublicKey(der.data(), static_cast<uint32_t>(der.size()), nullptr, &cb, nullptr, nullptr),
              c.rc)
        << c.name;
  }
  EXPECT_EQ(RSA_DecodePublicKey(nullptr, 0, nullptr, nullptr, nullptr, nullptr), TESSEL_ERR_ARGUMENT);
}

TEST(Sm2Structures, EccSignAndCipherRoundTrip) {
  // r starts with a zero byte before F1, whose top bit is set. The encoding needs that zero to
  // keep the number positive, and decoding drops it again, so r comes back with 31 bytes while s
  // comes back unchanged.
  Bytes r = FromHex("00F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778899AABBCCDDEEFF"), s = FromHex("0102");
  // The structure only points at the bytes of r and s, so both must live until the encoding is
  // done.
  AsnEccSign sig{{static_cast<uint32_t>(r.size()), r.data()}, {static_cast<uint32_t>(s.size()), s.data()}};
  uint32_t cb = 0;
  // The first call has no buffer and only sets cb; the second writes into a buffer of exactly that
  // size.
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ECCSIGN, &sig, nullptr, &cb), 0u);
  Bytes der(cb);
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ECCSIGN, &sig, der.data(), &cb), 0u);
  // OpenSSL reads it as an ECDSA-style signature.
  const unsigned char *p = der.data();
  ECDSA_SIG *os = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(testpki::BnBytes(ECDSA_SIG_get0_r(os)), Bytes(r.begin() + 1, r.end()));
  ECDSA_SIG_free(os);
  MemBlock<void> b;
  ASSERT_EQ(Decode(ASN_CERT_ECCSIGN, der, &b), 0u);
  EXPECT_EQ(Vec(static_cast<const AsnEccSign *>(b.get())->r), Bytes(r.begin() + 1, r.end()));
  EXPECT_EQ(Vec(static_cast<const AsnEccSign *>(b.get())->s), s);

  Bytes x(32, 0x81), y(32, 0x11), hash(32, 0x22), text = FromHex("DEADBEEF");
  AsnSM2Cipher c{{32, x.data()}, {32, y.data()}, {32, hash.data()}, {4, text.data()}};
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_SM2CIPHER, &c, nullptr, &cb), 0u);
  der.assign(cb, 0);
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_SM2CIPHER, &c, der.data(), &cb), 0u);
  // The parts are 2 for the sequence header, 2 + 1 + 32 for x, which needs a leading zero before
  // 81, 2 + 32 each for y and hash, and 2 + 4 for the text. The content is 109 bytes, below 128,
  // so one length byte is enough.
  EXPECT_EQ(cb, 2u + 35 + 34 + 34 + 6);
  ASSERT_EQ(Decode(ASN_CERT_SM2CIPHER, der, &b, DER_FLAG_NOCOPY), 0u);
  const AsnSM2Cipher *back = static_cast<const AsnSM2Cipher *>(b.get());
  EXPECT_EQ(Vec(back->x), x);
  EXPECT_EQ(Vec(back->CipherText), text);
  // The offset 5 is the sequence header of 2, the INTEGER header of 2 and the leading zero, which
  // the decoded number leaves out. Since the result points into der, der must outlive its use.
  EXPECT_EQ(back->x.pb, der.data() + 5);  // no-copy points into the input
}

// Every proper prefix of a valid encoding is rejected without reading past
// it and without leaving a block behind.
void ExpectPrefixesRejected(uint32_t type, const Bytes &der) {
  // Goes from one byte up to one byte short of the whole; neither the empty input nor the complete
  // one is tried.
  for (size_t n = 1; n < der.size(); n++) {
    testder::ExactBuffer in(der.data(), n);
    // Starts as a value that is not null, so the check below proves that a failing decode sets the
    // pointer to null itself.
    void *p = reinterpret_cast<void *>(1);
    uint32_t cb = static_cast<uint32_t>(n);
    uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, type, in.data, &cb, 0, &p);
    EXPECT_NE(rc, 0u) << "type " << type << " prefix " << n;
    EXPECT_EQ(p, nullptr);
    // Only a decode that wrongly succeeded has a block to free. After a failure p may still hold
    // the starting value, which must not be passed to Mem_Free.
    if (rc == 0) Mem_Free(&p);
  }
}

// Offsets of the fields a decode keeps whole (their insides are not walked).
testder::Span SpanOf(const Bytes &der, const DerBlob &b) {
  // The subtraction is valid only if b points into der itself, so b has to come from a decode of
  // this very der with DER_FLAG_NOCOPY.
  return {static_cast<size_t>(b.pb - der.data()), b.cb};
}

// The caller lists in opaque the parts that this type does not look into, because an extra byte
// there would not be noticed by the decode.
void ExpectTrailingRejected(uint32_t type, const Bytes &der, const std::vector<testder::Span> &opaque) {
  ASSERT_TRUE(testder::Reserializes(der));
  auto variants = testder::TrailingVariants(der, opaque);
  // With no variants the loop would check nothing and the test would pass empty.
  EXPECT_FALSE(variants.empty());
  for (auto &v : variants) {
    testder::ExactBuffer in(v.second.data(), v.second.size());
    void *p = nullptr;
    uint32_t cb = static_cast<uint32_t>(v.second.size());
    // The code must be exactly this one, whereas the prefixes may fail with any error.
    EXPECT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, type, in.data, &cb, 0, &p), TESSEL_ERR_ENCODING_FORMAT)
        << "type " << type << ", " << v.first;
    EXPECT_EQ(p, nullptr);
    if (p != nullptr) Mem_Free(&p);
  }
}

TEST_F(CertTable, PrefixesAndInjectedBytesAreRejected) {
  for (X509 *x : {rsaCert_, ecCert_}) {
    Bytes cert = testpki::Der(x), tbs = testpki::TbsDer(x);
    ExpectPrefixesRejected(ASN_CERT_CERT, cert);
    ExpectPrefixesRejected(ASN_CERT_TBSCERT, tbs);
    ExpectPrefixesRejected(ASN_CERT_TBSCERT_RAW, tbs);

    MemBlock<void> b;
    ASSERT_EQ(Decode(ASN_CERT_CERT, cert, &b, DER_FLAG_NOCOPY), 0u);
    // The signed part is a plain blob to this type and so is left out. The decode of tbs below
    // covers it, leaving out the two names in turn, and the subject name is then checked by its
    // own type.
    ExpectTrailingRejected(ASN_CERT_CERT, cert, {SpanOf(cert, static_cast<const AsnCert *>(b.get())->ToBeSigned)});
    ASSERT_EQ(Decode(ASN_CERT_TBSCERT, tbs, &b, DER_FLAG_NOCOPY), 0u);
    const AsnTBSCert *t = static_cast<const AsnTBSCert *>(b.get());
    ExpectTrailingRejected(ASN_CERT_TBSCERT, tbs, {SpanOf(tbs, t->Issuer), SpanOf(tbs, t->Subject)});

    Bytes name = testpki::NameDer(X509_get_subject_name(x));
    ExpectPrefixesRejected(ASN_CERT_NAME, name);
    ExpectTrailingRejected(ASN_CERT_NAME, name, {});
  }
  // The extension types paired with OpenSSL's numbers for them. They are read from the RSA
  // certificate only, the one whose extensions the structure test above decodes.
  struct Ext {
    uint32_t type;
    int nid;
  } exts[] = {{ASN_CERT_ALTNAME, NID_subject_alt_name},
              {ASN_CERT_CRLDISTPOINTS, NID_crl_distribution_points},
              {ASN_CERT_AUTHINFOACCESS, NID_info_access},
              {ASN_CERT_CAKEYID, NID_authority_key_identifier}};
  for (const Ext &e : exts) {
    Bytes v = testpki::ExtValue(rsaCert_, e.nid);
    ExpectPrefixesRejected(e.type, v);
    ExpectTrailingRejected(e.type, v, {});
  }
}

}  // namespace
