// The template engine: encoding rules, tag checks, the two-pass decode and
// the integrity of both structure tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_asn/asn_templates.h"
#include "der_harness.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

using namespace asn_tpl;
using testder::Bytes;
using testder::FromHex;
using testder::ToHex;

namespace {

// Test templates for rules no catalogue entry shows on its own.
struct Probe {
  // Shares context number 1 with seq. The encoded tags still differ, 81 here against A1 there,
  // because an implicit tag keeps the primitive or constructed form of the type beneath it.
  DerBlob opt;     // [1] IMPLICIT OCTET STRING OPTIONAL
  DerArray set;    // [2] IMPLICIT SET OF INTEGER OPTIONAL
  DerBlob any;     // ANY OPTIONAL
  uint32_t flag;   // BOOLEAN DEFAULT TRUE
  DerArray seq;    // [1] IMPLICIT SEQUENCE OF INTEGER OPTIONAL
};
const asn_stru kInt = Uint("i");
// No offsets are passed here, only sizes, so the records must stand in the same order as the
// members of Probe. Reordering one without the other makes the engine read the wrong member.
const asn_stru kProbeItems[] = {
    Octets("opt", static_cast<uint16_t>(Ctx(1) | kOpt)),
    SetOf("set", kInt, static_cast<uint16_t>(Ctx(2) | kOpt)),
    Any("any", 0, kOpt),
    Leaf("flag", 0x01, DER_BOOL, Size<uint32_t>(), ASN_DEFAULT | 1),
    SeqOf("seq", kInt, static_cast<uint16_t>(Ctx(1) | kOpt)),
};
const asn_stru kProbe = Seq("Probe", Size<Probe>(), kProbeItems);

struct TimePair {
  CertTime utc;
  CertTime gen;
};
// The order follows TimePair. Both records use the same in-memory type and differ only in tag and
// codec, which lets a test feed either time form to either field.
const asn_stru kTimeItems[] = {
    Leaf("utc", 0x17, DER_UTCTIME, Size<CertTime>()),
    Leaf("gen", 0x18, DER_GENERALTIME, Size<CertTime>()),
};
const asn_stru kTimes = Seq("Times", Size<TimePair>(), kTimeItems);

// There is no matching struct: the value is two uint32_t words, flag at index 0 and n at index 1,
// hence the size of 8 given below.
const asn_stru kDefaultedItems[] = {
    Leaf("flag", 0x01, DER_BOOL, Size<uint32_t>(), ASN_DEFAULT | 1),
    Uint("n"),
};
const asn_stru kDefaulted = Seq("Defaulted", 8, kDefaultedItems);

// Encodes in two calls, a size query with a null buffer and then the real write, and checks the
// short-buffer rule in between. If the size query fails, the result is empty and rc holds its
// error; otherwise rc holds the code of the final write.
Bytes EncodeWith(const asn_stru *t, void *value, uint32_t *rc) {
  uint32_t cb = 0;
  *rc = ASN_EncodeObject(t, value, nullptr, &cb);
  if (*rc != 0) return {};
  Bytes out(cb);
  if (cb > 0) {
    // One byte less than needed must be refused, and the size variable must come back with the
    // full requirement. For the encoding 30 00, cb is 2, the call offers 1 and shorter returns as
    // 2.
    uint32_t shorter = cb - 1;
    EXPECT_EQ(ASN_EncodeObject(t, value, out.data(), &shorter), TESSEL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter, cb);
  }
  *rc = ASN_EncodeObject(t, value, out.data(), &cb);
  EXPECT_EQ(cb, out.size());
  return out;
}

// Decodes a template into one block the way the table entry points do.
uint32_t DecodeWith(const asn_stru *t, const Bytes &der, std::unique_ptr<uint8_t[]> *block, uint32_t *consumed) {
  testder::ExactBuffer in(der.data(), der.size());
  uint32_t cb = static_cast<uint32_t>(der.size()), cbVar = 0;
  // The first pass has no output pointers and only measures: cbVar receives the room needed for
  // data outside the fixed structure.
  uint32_t rc = ASN_DecodeObject(t, in.data, &cb, 0, nullptr, nullptr, &cbVar);
  if (rc != 0) return rc;
  // The variable data follow the structure in the same block, so the structure size is rounded up
  // first to start them on an aligned address.
  size_t cbStruct = Der_AlignUp(t->cbSize);
  // Resetting the block frees the result of an earlier call, so pointers taken from that result
  // must not be used after decoding into the same block again.
  block->reset(new uint8_t[cbStruct + cbVar]);
  // The size is both input and output, and it is reported as the consumed count below. It is set
  // again so that the second pass starts from the full input length.
  cb = static_cast<uint32_t>(der.size());
  rc = ASN_DecodeObject(t, in.data, &cb, 0, block->get(), block->get() + cbStruct, &cbVar);
  *consumed = cb;
  return rc;
}

TEST(AsnEncode, OptionalAndDefaultFieldsAreLeftOut) {
  Probe p{};
  uint32_t rc = 1;
  p.flag = 1;  // the default
  EXPECT_EQ(ToHex(EncodeWith(&kProbe, &p, &rc)), "3000");
  uint8_t one = 1;
  p.opt = {1, &one};
  // Differs from the default of 1, so the field is now written as 01 01 00. The whole content is 3
  // bytes for opt, 3 for flag and 2 + 9 for seq, which gives 17, the 0x11 in the expected header.
  // The empty set and any add nothing.
  p.flag = 0;
  uint32_t ints[] = {3, 1, 2};
  p.seq = {3, ints};
  // IMPLICIT [1] over an OCTET STRING gives 81, over a SEQUENCE A1; the
  // SEQUENCE OF keeps the given order.
  EXPECT_EQ(ToHex(EncodeWith(&kProbe, &p, &rc)), "3011810101010100A109020103020101020102");
  EXPECT_EQ(rc, 0u);
}

TEST(AsnEncode, SetOfKeepsArrayOrder) {
  Probe p{};
  p.flag = 1;
  // Neither sorted by value nor by encoding, so any reordering would show. 0x300 needs two content
  // bytes and takes 4 in total, the other two take 3 each, which gives the length 0A inside A2.
  uint32_t ints[] = {0x300, 0x2, 0x10};
  p.set = {3, ints};
  uint32_t rc = 1;
  EXPECT_EQ(ToHex(EncodeWith(&kProbe, &p, &rc)), "300CA20A020203000201020201" "10");
}

TEST(AsnEncode, AlgorithmParametersNullIsWritten) {
  const char *oid = "1.3.14.3.2.26";
  uint8_t null[] = {0x05, 0x00};
  uint8_t digest[20] = {0};
  AsnDigest d{{const_cast<char *>(oid), {2, null}}, {20, digest}};
  uint32_t cb = 0;
  // With a null output the call only stores the needed size in cb. Here that is 35: a 2-byte outer
  // header, 11 bytes for the algorithm with its NULL, and 22 for the digest.
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, &d, nullptr, &cb), 0u);
  Bytes out(cb);
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, &d, out.data(), &cb), 0u);
  EXPECT_EQ(ToHex(out), "3021300906052B0E03021A05000414" + std::string(40, '0'));
  // Without parameters the field is absent.
  d.HashAlgId.algparams = {0, nullptr};
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, &d, nullptr, &cb), 0u);
  // Dropping the two bytes 05 00 from the 35-byte form leaves 33.
  EXPECT_EQ(cb, 33u);
}

// An empty OPTIONAL element is kept by the template flag, whatever the
// field is called.
TEST(AsnEncode, EmptyElementKeptByFlagNotByName) {
  // The flag and the field names are deliberately crossed: the plainly named field has the flag,
  // while the one called algparams lacks it. An engine that went by the name would fail both
  // expectations.
  const asn_stru keptItems[] = {Any("p", 0, static_cast<uint16_t>(kOpt | ASN_KEEP_EMPTY))};
  const asn_stru kept = Seq("Kept", Size<DerBlob>(), keptItems);
  const asn_stru droppedItems[] = {Any("algparams", 0, kOpt)};
  const asn_stru dropped = Seq("Dropped", Size<DerBlob>(), droppedItems);
  uint8_t null[] = {0x05, 0x00};
  DerBlob v{2, null};
  uint32_t rc = 1;
  EXPECT_EQ(ToHex(EncodeWith(&kept, &v, &rc)), "30020500");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(ToHex(EncodeWith(&dropped, &v, &rc)), "3000");
  EXPECT_EQ(rc, 0u);
}

TEST(AsnEncode, ChoiceSelectors) {
  AsnGeneralName g{};
  uint32_t cb = 0;
  // The zeroed structure has selector 0, which names no alternative. Selectors start at 1, and 10
  // lies past the last one, so both ends of the range are refused.
  EXPECT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_GENERALNAME, &g, nullptr, &cb), TESSEL_ERR_ENCODING_FORMAT);
  g.dwChoice = 10;
  EXPECT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_GENERALNAME, &g, nullptr, &cb), TESSEL_ERR_ENCODING_FORMAT);
  const char *url = "http://a/";
  // The selector is one more than the context number: 7 is written as [6], tag 86, and 5 below as
  // [4].
  g.dwChoice = 7;
  g.u.URL = {9, reinterpret_cast<uint8_t *>(const_cast<char *>(url))};
  uint8_t out[16];
  cb = sizeof out;
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_GENERALNAME, &g, out, &cb), 0u);
  EXPECT_EQ(ToHex(out, cb), "8609687474703A2F2F612F");
  g.dwChoice = 5;
  uint8_t name[] = {0x30, 0x00};
  g.u.dirName = {2, name};
  // The previous call left the encoded size, 11, in cb, so the full capacity is restored before
  // the buffer is used again.
  cb = sizeof out;
  ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_GENERALNAME, &g, out, &cb), 0u);
  // A directory name is itself a CHOICE, so its tag is explicit: A4 02 wraps the complete element
  // 30 00 instead of replacing its tag.
  EXPECT_EQ(ToHex(out, cb), "A4023000");
}

TEST(AsnEncode, TbsVersionZeroIsOmittedAndReadBack) {
  AsnTBSCert tbs{};
  uint8_t serial[] = {0x01};
  uint8_t name[] = {0x30, 0x03, 0x31, 0x01, 0x00};  // any element is copied as given
  uint8_t key[] = {0x04, 0x01};
  const char *alg = "1.2.840.113549.1.1.11";
  tbs.SerialNum = {1, serial};
  tbs.SignAlgId.algorithm = const_cast<char *>(alg);
  tbs.Issuer = {5, name};
  tbs.Subject = {5, name};
  tbs.Vilidity = {{2020, 1, 1, 0, 0, 0, 0}, {2049, 12, 31, 23, 59, 59, 0}};
  tbs.PKInfo.algorithm.algorithm = const_cast<char *>(alg);
  tbs.PKInfo.PublicKey = {2, key, 0};
  // Version 0 is the default and must vanish from the encoding, while 2 must be written. Both have
  // to read back unchanged.
  for (uint32_t version : {0u, 2u}) {
    tbs.Version = version;
    uint32_t rc = 1;
    uint32_t cb = 0;
    rc = X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT, &tbs, nullptr, &cb);
    ASSERT_EQ(rc, 0u);
    Bytes der(cb);
    ASSERT_EQ(X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT, &tbs, der.data(), &cb), 0u);
    void *block = nullptr;
    ASSERT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT, der.data(), &cb, 0, &block), 0u);
    const AsnTBSCert *back = static_cast<const AsnTBSCert *>(block);
    EXPECT_EQ(back->Version, version);
    EXPECT_EQ(back->Vilidity.NotAfter.wYear, 2049);
    EXPECT_EQ(ToHex(back->Issuer.pb, back->Issuer.cb), "3003310100");
    // The pointers in back lead into this block, so the checks that use them come before the
    // release.
    Mem_Free(&block);
    // Offset 2 is the first content byte only while the outer length fits in one byte, that is,
    // below 128. This small certificate body stays under that; longer fixtures would shift the
    // position.
    bool hasVersion = der[2] == 0xA0;
    EXPECT_EQ(hasVersion, version != 0);
  }
}


TEST(AsnDecode, EmptyInputAndMissingTrailingFields) {
  void *block = nullptr;
  // Gives the call a non-null address to go with a size of zero. Empty input then succeeds with an
  // empty structure, whereas a null pointer with a non-zero size is an argument error.
  uint8_t none = 0;
  uint32_t cb = 0;
  ASSERT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, &none, &cb, 0, &block), 0u);
  const AsnDigest *d = static_cast<const AsnDigest *>(block);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(d->HashAlgId.algorithm, nullptr);
  EXPECT_EQ(d->HashBlob.cb, 0u);
  Mem_Free(&block);
  // The content ends before the digest: it decodes as absent.
  Bytes der = FromHex("3007300506032B0E03");
  cb = static_cast<uint32_t>(der.size());
  ASSERT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, der.data(), &cb, 0, &block), 0u);
  d = static_cast<const AsnDigest *>(block);
  EXPECT_STREQ(d->HashAlgId.algorithm, "1.3.14.3");
  EXPECT_EQ(d->HashBlob.cb, 0u);
  EXPECT_EQ(cb, der.size());
  Mem_Free(&block);
}

TEST(AsnDecode, EitherTimeFormAndDefaults) {
  std::unique_ptr<uint8_t[]> block;
  uint32_t consumed = 0;
  // GeneralizedTime under a UTCTime template and the reverse.
  Bytes der = FromHex("3021180F32303530303130323033303430355A170D3439313233313233353935395A");
  // Replaces the length byte in the literal by the true one: 17 bytes for the first time and 15
  // for the second make 32, or 0x20.
  der[1] = static_cast<uint8_t>(der.size() - 2);
  ASSERT_EQ(DecodeWith(&kTimes, der, &block, &consumed), 0u);
  const TimePair *t = reinterpret_cast<const TimePair *>(block.get());
  EXPECT_EQ(t->utc.wYear, 2050);
  EXPECT_EQ(t->utc.bSecond, 5);
  // UTCTime carries two year digits, and 49 must read as 2049.
  EXPECT_EQ(t->gen.wYear, 2049);
  // An absent BOOLEAN DEFAULT TRUE before a present field reads as 1; an
  // extension's critical flag without the field as 0.
  ASSERT_EQ(DecodeWith(&kDefaulted, FromHex("3003020105"), &block, &consumed), 0u);
  // The first element has tag 02, not 01, so flag takes its default and the same element is then
  // matched against n. This decode also replaced the block, so t is stale from here on.
  EXPECT_EQ(reinterpret_cast<const uint32_t *>(block.get())[0], 1u);
  EXPECT_EQ(reinterpret_cast<const uint32_t *>(block.get())[1], 5u);
  void *ext = nullptr;
  Bytes e = FromHex("300A300806035504030401AA");
  uint32_t cb = static_cast<uint32_t>(e.size());
  // Type 5 decodes to an array of extensions, not to a single one, which is why the result is read
  // as a DerArray.
  ASSERT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, 5, e.data(), &cb, 0, &ext), 0u);
  const DerArray *exts = static_cast<const DerArray *>(ext);
  ASSERT_EQ(exts->cItems, 1u);
  const AsnExtension *x = static_cast<const AsnExtension *>(exts->pItems);
  EXPECT_STREQ(x->extnID, "2.5.4.3");
  EXPECT_EQ(x->critical, 0u);
  EXPECT_EQ(ToHex(x->extnValue.pb, x->extnValue.cb), "AA");
  Mem_Free(&ext);
}

TEST(AsnDecode, ErrorCodes) {
  struct Case {
    const char *name;
    uint32_t type;
    const char *hex;
    uint32_t rc;
  } cases[] = {
      {"one byte", ASN_CERT_DIGEST, "30", TESSEL_ERR_ENCODING_FORMAT},
      {"wrong outer tag", ASN_CERT_DIGEST, "3100", TESSEL_ERR_ENCODING_FORMAT},
      {"length beyond the input", ASN_CERT_DIGEST, "3006300306012A", TESSEL_ERR_DATA_TOO_SHORT},
      {"indefinite length", ASN_CERT_DIGEST, "30800000", TESSEL_ERR_ENCODING_FORMAT},
      {"multi-byte tag", ASN_CERT_ECCSIGN, "3004" "1F810100", TESSEL_ERR_ENCODING_FORMAT},
      {"content left over", ASN_CERT_ECCSIGN, "3007020101020101" "00", TESSEL_ERR_ENCODING_FORMAT},
      {"left over after optional fields", ASN_CERT_CAKEYID, "3005" "8001AA" "0000", TESSEL_ERR_ENCODING_FORMAT},
      {"repeated element overruns", ASN_CERT_NAME, "3003" "310500", TESSEL_ERR_ENCODING_FORMAT},
      {"name value of a foreign tag", ASN_CERT_NAME, "300C310A300806035504030201" "05", TESSEL_ERR_ENCODING_FORMAT},
      {"oid of one byte", ASN_CERT_DIGEST, "30053003060155", TESSEL_ERR_CODING},
      {"unknown type", 9999, "3000", TESSEL_ERR_ENCODING_FORMAT},
      {"type without a template", 3, "3000", TESSEL_ERR_ENCODING_FORMAT},
      {"empty octet string", ASN_CERT_DIGEST, "3009300506032B0E030400", TESSEL_ERR_ENCODING_FORMAT},
  };
  // The two length errors differ. An outer element that claims more than the input holds (30 06
  // with five bytes after it) is too short, but an inner one that overruns its complete parent (31
  // 05 with one byte left) is a format error.
  for (const Case &c : cases) {
    Bytes der = FromHex(c.hex);
    testder::ExactBuffer in(der.data(), der.size());
    // Starts as a non-null dummy, so the null check after the call proves that a failed decode
    // clears the output pointer.
    void *block = reinterpret_cast<void *>(1);
    uint32_t cb = static_cast<uint32_t>(der.size());
    EXPECT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, c.type, in.data, &cb, 0, &block), c.rc) << c.name;
    EXPECT_EQ(block, nullptr) << c.name;
  }
  // An explicit wrapper holds exactly one element.
  Bytes two = FromHex("300D06032A0304A0060401AA0401BB");
  void *block = nullptr;
  uint32_t cb = static_cast<uint32_t>(two.size());
  EXPECT_EQ(PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CONTENTINFO, two.data(), &cb, 0, &block),
            TESSEL_ERR_ENCODING_FORMAT);
  EXPECT_EQ(block, nullptr);
  cb = 2;
  EXPECT_EQ(X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_DIGEST, nullptr, &cb, 0, &block), TESSEL_ERR_ARGUMENT);
  uint32_t cbBuf = 0;
  EXPECT_EQ(ASN_DecodeObject(nullptr, FromHex("3000").data(), &cb, 0, nullptr, nullptr, &cbBuf),
            TESSEL_ERR_ARGUMENT);
  EXPECT_EQ(ASN_EncodeObject(&kProbe, nullptr, nullptr, &cb), TESSEL_ERR_ARGUMENT);
}

TEST(AsnCheckTag, ExplicitWrapperOffset) {
  const asn_stru wrapped = Octets("w", CtxExplicit(2));
  Bytes der = FromHex("A2030401AA");
  uint32_t off = 99;
  EXPECT_EQ(ASN_CheckTag(&wrapped, der.data(), 5, &off), 0u);
  // The offset skips the two bytes of the wrapper's header and so points at the inner 04.
  EXPECT_EQ(off, 2u);
  EXPECT_EQ(ASN_CheckTag(&wrapped, FromHex("A3030401AA").data(), 5, &off), TESSEL_ERR_TAG);
  // Here the inner element claims two bytes and has one. On the next line the bytes are sound but
  // only 4 of the 5 are offered, so the wrapper itself is cut short.
  EXPECT_EQ(ASN_CheckTag(&wrapped, FromHex("A2030402AA").data(), 5, &off), TESSEL_ERR_DATA_TOO_SHORT);
  EXPECT_EQ(ASN_CheckTag(&wrapped, FromHex("A2030401AA").data(), 4, &off), TESSEL_ERR_DATA_TOO_SHORT);
  const asn_stru implicit = Octets("i", Ctx(2));
  // The check takes A2 for this implicit OCTET STRING, although the encoder writes the primitive
  // form for such a field, as in the 81 of the Probe test.
  EXPECT_EQ(ASN_CheckTag(&implicit, FromHex("A201AA").data(), 3, &off), 0u);
  EXPECT_EQ(ASN_CheckTag(&implicit, FromHex("0401AA").data(), 3, &off), TESSEL_ERR_TAG);
  EXPECT_EQ(ASN_CheckTag(&g_AsnAlgIdItems[0], FromHex("0401AA").data(), 3, &off), TESSEL_ERR_TAG);
}

// Every record of both tables is one the engine can walk: sizes that hold
// the sub-items at their alignment, choices that hold a selector and their
// largest alternative, leaves with a codec.
void CheckTemplate(const asn_stru *t, std::set<const asn_stru *> *seen, const std::string &path) {
  // Stops at a template already visited. This spares shared templates a second check and ends the
  // recursion if a template contains itself.
  if (!seen->insert(t).second) return;
  std::string here = path + "/" + t->Ans_Name;
  EXPECT_EQ(t->cbSize % 4, 0) << here;
  // ANY is recognised by the high byte and has to be tested first, because the low byte of such a
  // record must not be read as a choice marker or as a constructed tag.
  bool any = (t->wType & 0xFF00) == ASN_ANY;
  bool choice = !any && (t->wType == ASN_CHOICE_POS || t->wType == ASN_CHOICE_TAG);
  bool constructed = !any && !choice && (t->wType & 0x20);
  if (!choice && !constructed) {
    EXPECT_NE(t->pType, nullptr) << here;
    return;
  }
  // A repeated record occupies just a DerArray in its parent, whatever the element size, and
  // pSubItems is then the one template for the elements. The ASSERT leaves this call before a null
  // pointer could be followed.
  if (t->wCount == ASN_REPEATED) {
    EXPECT_EQ(t->cbSize, sizeof(DerArray)) << here;
    ASSERT_NE(t->pSubItems, nullptr) << here;
    CheckTemplate(t->pSubItems, seen, here);
    return;
  }
  size_t end = 0;
  for (uint16_t i = 0; i < t->wCount; i++) {
    const asn_stru *s = &t->pSubItems[i];
    if (choice) {
      // Alternatives overlay one another behind the selector, so each is measured alone from the
      // same offset instead of being added up.
      EXPECT_LE(kAsnChoiceValueOffset + s->cbSize, t->cbSize) << here << " alternative " << s->Ans_Name;
    } else {
      // A size that is a multiple of kDerAlign is placed on that boundary, other sizes on 4. If
      // the boundary were 8, a 4-byte field followed by a 16-byte one would end at 8 + 16 = 24.
      size_t align = s->cbSize % kDerAlign == 0 ? kDerAlign : 4;
      end = (end + align - 1) / align * align + s->cbSize;
    }
    CheckTemplate(s, seen, here);
  }
  // The structure may be larger than its fields because of padding at the end. For a choice, end
  // is still 0 and the loop has done the checking.
  EXPECT_LE(end, t->cbSize) << here;
}

TEST(AsnTables, EveryTemplateIsWalkable) {
  std::set<const asn_stru *> seen;
  for (auto table : {ASN_MessageTable, ASN_CertTable}) {
    uint32_t n = 0;
    const AsnStructEntry *e = table(&n);
    std::set<uint32_t> numbers;
    for (uint32_t i = 0; i < n; i++) {
      // The insertion fails on a number already in the set, so this catches two entries of one
      // table with the same type. The set is new for each table, so the tables may reuse numbers.
      EXPECT_TRUE(numbers.insert(e[i].dwStructType).second) << e[i].dwStructType;
      // An entry may have no template; decoding such a type is refused with a format error, as the
      // error cases show for type 3.
      if (e[i].pTemplate != nullptr) CheckTemplate(e[i].pTemplate, &seen, std::to_string(e[i].dwStructType));
    }
  }
  // Guards against a walk that passes because it visited almost nothing.
  EXPECT_GT(seen.size(), 60u);
}

TEST(AsnContentTypes, LookUps) {
  EXPECT_STREQ(PKCS7_ContentTypeToOid(2), "1.2.840.113549.1.7.2");
  EXPECT_STREQ(PKCS7_ContentTypeToOid(13), "1.2.840.113549.1.7.2");
  EXPECT_STREQ(PKCS7_ContentTypeToOid(16), "1.2.156.10197.6.1.4.2.2");
  EXPECT_EQ(PKCS7_ContentTypeToOid(7), nullptr);
  // Types 2 and 13 share this identifier, so the reverse lookup cannot restore 13 and settles on
  // 2.
  EXPECT_EQ(PKCS7_OidToContentType("1.2.840.113549.1.7.2"), 2u);
  EXPECT_EQ(PKCS7_OidToContentType("1.2.156.10197.1.302"), 23u);
  // Zero stands for not found, for an unknown identifier and for a null pointer alike.
  EXPECT_EQ(PKCS7_OidToContentType("1.2.3"), 0u);
  EXPECT_EQ(PKCS7_OidToContentType(nullptr), 0u);
}

}  // namespace
