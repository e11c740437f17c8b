// The primitive codecs, element headers and text conversions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cryptlib/pkcs7_asn/der.h"
#include "der_harness.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

using testder::Bytes;
using testder::FromHex;
using testder::ToHex;

namespace {

// Encodes with a size query first, then into a buffer of exactly that
// size, and checks that one byte less gives 8 with the same length.
Bytes Encode(DerTypeIndex type, uint32_t tag, void *value, uint32_t *rc) {
  uint32_t cb = 0;
  *rc = g_DerTypes[type].pfnEncode(tag, value, nullptr, &cb);
  // An encoder that leaves a value out reports success with length 0, so the empty result also
  // covers that case; the caller tells it from a failure by rc.
  if (*rc != 0 || cb == 0) return {};
  Bytes out(cb);
  // A one-byte encoding is left out because its short buffer would have capacity 0.
  if (cb > 1) {
    // The short call gets its own counter, so cb still holds the measured size for the real call
    // below. The same value goes through the encoder up to three times, so an encoder that edits
    // it, as DER_MULTIBYTEUINT trims its blob, must give the same bytes again from the edited
    // value.
    uint32_t shorter = cb - 1;
    EXPECT_EQ(g_DerTypes[type].pfnEncode(tag, value, out.data(), &shorter), TESSEL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter, cb);
  }
  *rc = g_DerTypes[type].pfnEncode(tag, value, out.data(), &cb);
  // cb is now what the last call reported, so the returned bytes follow that and not the first
  // measurement.
  out.resize(cb);
  return out;
}

// The result of one decode together with the memory its value points into. Pointers inside slot
// lead into var, or into input for no-copy values, so they are good only while this object lives;
// in a copy they would still point into the original's var.
struct Decoded {
  uint32_t rc = 0;
  uint32_t consumed = 0;
  uint32_t cbVar = 0;
  // Raw room for the fixed part of a decoded value. Tests cast it to the type that the codec
  // writes: uint32_t, char *, DerBlob, DerBitString or CertTime. The alignment makes those casts
  // usable, and the zeroes remain when decoding fails.
  alignas(8) uint8_t slot[32] = {0};
  Bytes var;
  std::shared_ptr<testder::ExactBuffer> input;  // no-copy values point here
};

// Measures, then decodes into a variable area of exactly the measured size.
Decoded Decode(DerTypeIndex type, const Bytes &der, uint32_t flags = 0) {
  Decoded d;
  d.input = std::make_shared<testder::ExactBuffer>(der.data(), der.size());
  const testder::ExactBuffer &in = *d.input;
  uint32_t cb = static_cast<uint32_t>(der.size());
  // The element's own first byte is passed as the expected tag, so a tag mismatch cannot arise
  // through this helper. DER_DecodeContent is called directly to test that.
  uint32_t tag = der.empty() ? 0 : der[0];
  // With neither a slot nor a variable area the decoder only measures: it checks the input and
  // reports in cbVar how much variable room the value needs.
  d.rc = g_DerTypes[type].pfnDecode(tag, in.data, &cb, flags, nullptr, nullptr, &d.cbVar);
  if (d.rc != 0) return d;
  // The extra byte keeps data() from being null when the measured size is 0. The decoder is still
  // told the exact size through cbVar.
  d.var.resize(d.cbVar + 1);
  uint32_t cbVar = d.cbVar;
  // cb is in and out: the input length going in, the bytes consumed coming out. The measuring call
  // may have changed it, so it is set again.
  cb = static_cast<uint32_t>(der.size());
  d.rc = g_DerTypes[type].pfnDecode(tag, in.data, &cb, flags, d.slot, d.var.data(), &cbVar);
  d.consumed = cb;
  // Both passes must agree on the size, or a caller that allocates from the first would have too
  // little or too much room in the second.
  EXPECT_EQ(cbVar, d.cbVar);
  return d;
}

// Valid only for types whose slot holds a DerBlob, such as octets, ANY, integers of many bytes and
// text. The reference points into d, so d must outlive it.
const DerBlob &BlobOf(const Decoded &d) { return *reinterpret_cast<const DerBlob *>(d.slot); }

TEST(DerHeader, ReadsAndRejects) {
  // cbHeader counts the tag and the length bytes: 04 84 00 00 00 01 is one tag byte, the 84 and
  // four length bytes, so 6, with contents of 1. That row has no contents byte at all and still
  // succeeds, because reading a header does not check that the contents fit; DER_DecodeContent
  // does that.
  struct Case {
    const char *name;
    const char *hex;
    uint32_t rc;
    uint32_t cbHeader, cbContent;
  } cases[] = {
      {"short form", "0403AABBCC", 0, 2, 3},
      {"one length byte", "04810100", 0, 3, 1},
      {"four length bytes", "048400000001", 0, 6, 1},
      {"one byte only", "04", TESSEL_ERR_ENCODING_FORMAT, 0, 0},
      {"indefinite length", "308000000000", TESSEL_ERR_ENCODING_FORMAT, 0, 0},
      {"multi-byte tag", "1F2201AA", TESSEL_ERR_ENCODING_FORMAT, 0, 0},
      {"five length bytes", "04850000000001AA", TESSEL_ERR_ENCODING_FORMAT, 0, 0},
      {"length bytes cut off", "048201", TESSEL_ERR_DATA_TOO_SHORT, 0, 0},
  };
  for (const Case &c : cases) {
    Bytes b = FromHex(c.hex);
    DerHeader h{};
    EXPECT_EQ(Der_ReadHeader(DerCursor{b.data(), b.size()}, &h), c.rc) << c.name;
    // The sizes are compared only on success; what a failed read leaves in h is not fixed here.
    if (c.rc == 0) {
      EXPECT_EQ(h.cbHeader, c.cbHeader) << c.name;
      EXPECT_EQ(h.cbContent, c.cbContent) << c.name;
    }
  }
}

TEST(DerDecodeContent, CodesAndCopies) {
  // An expectedTag of 0 accepts whatever tag the element has. A lone tag byte is a format error,
  // while a length that runs past the input is reported as too short.
  struct Case {
    const char *name;
    const char *hex;
    uint32_t expectedTag;
    uint32_t rc;
  } cases[] = {
      {"octets", "0402AABB", 0x04, 0},
      {"any tag", "0402AABB", 0, 0},
      {"null", "0500", 0x05, 0},
      {"empty octets", "0400", 0x04, 0},
      {"empty sequence", "3000", 0, 0},
      {"one byte", "04", 0x04, TESSEL_ERR_ENCODING_FORMAT},
      {"wrong tag", "0402AABB", 0x02, TESSEL_ERR_TAG},
      {"beyond the input", "0403AABB", 0x04, TESSEL_ERR_DATA_TOO_SHORT},
  };
  for (const Case &c : cases) {
    Bytes b = FromHex(c.hex);
    testder::ExactBuffer in(b.data(), b.size());
    uint32_t tag = c.expectedTag, cb = static_cast<uint32_t>(b.size()), cbContents = 0;
    uint8_t *p = nullptr;
    EXPECT_EQ(DER_DecodeContent(&tag, in.data, &cb, DER_FLAG_NOCOPY, &p, &cbContents), c.rc) << c.name;
    if (c.rc == 0) {
      // On success cb is the length of the whole element, header included. No accepted row has
      // trailing bytes, so it equals the input size.
      EXPECT_EQ(cb, b.size()) << c.name;
      // In no-copy mode p is set to point into the input. The accepted rows all use a one-byte
      // length, so their contents begin at offset 2.
      EXPECT_EQ(p, in.data + 2) << c.name;
    }
  }
  // Copy mode: a short buffer gives 8 and the contents length.
  Bytes b = FromHex("0403010203");
  uint8_t out[3] = {0};
  // In copy mode p goes in pointing at the caller's buffer and cbOut carries its capacity, here
  // one byte less than the three needed.
  uint8_t *p = out;
  uint32_t tag = 0, cb = 5, cbOut = 2;
  EXPECT_EQ(DER_DecodeContent(&tag, b.data(), &cb, 0, &p, &cbOut), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cbOut, 3u);
  // The refused call has put 3 in cbOut, which is just the capacity this call needs. tag and cb
  // are also reused as that call left them, so a refusal must not spoil them for a retry.
  EXPECT_EQ(DER_DecodeContent(&tag, b.data(), &cb, 0, &p, &cbOut), 0u);
  EXPECT_EQ(ToHex(out, 3), "010203");
  EXPECT_EQ(DER_DecodeContent(nullptr, b.data(), &cb, 0, &p, &cbOut), TESSEL_ERR_ARGUMENT);
}

TEST(DerEncodeElement, LengthsAndPieces) {
  // 300 is 0x012C, too large for a one-byte length, so the header is 04 82 01 2C: four bytes, and
  // 304 in all.
  Bytes big(300, 0xAB);
  uint32_t cb = 0;
  ASSERT_EQ(DER_EncodeElement(0x04, big.data(), 300, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 304u);
  Bytes out(cb);
  ASSERT_EQ(DER_EncodeElement(0x04, big.data(), 300, out.data(), &cb), 0u);
  EXPECT_EQ(ToHex(out.data(), 4), "0482012C");
  uint8_t a[] = {1, 2}, c[] = {3};
  // The pieces are joined under one header. The empty piece with a null pointer adds nothing, so
  // the length is 2 + 0 + 1 = 3.
  DerBlob pieces[] = {{2, a}, {0, nullptr}, {1, c}};
  uint8_t buf[8];
  cb = sizeof buf;
  ASSERT_EQ(DER_EncodeElementList(0x30, pieces, 3, buf, &cb), 0u);
  EXPECT_EQ(ToHex(buf, cb), "3003010203");
}

TEST(DerUint, EncodesMinimally) {
  // A value whose top bit is set needs a leading 00 to stay positive: 0x7F fits in one byte, 0x80
  // becomes 00 80, and 0xFFFFFFFF takes five contents bytes.
  struct Case {
    uint32_t value;
    const char *hex;
  } cases[] = {
      {0, "020100"}, {0x7F, "02017F"}, {0x80, "02020080"}, {0x1234, "02021234"}, {0xFFFFFFFF, "020500FFFFFFFF"},
  };
  for (const Case &c : cases) {
    // rc starts at 1 so that the 0 expected below can come only from the encoder.
    uint32_t v = c.value, rc = 1;
    EXPECT_EQ(ToHex(Encode(DER_UINT, 0x02, &v, &rc)), c.hex) << c.value;
    EXPECT_EQ(rc, 0u);
  }
}

TEST(DerUint, Decodes) {
  // Five contents bytes are accepted only when the first is the 00 sign byte; 01 00 00 00 00 is 2
  // to the 32 and does not fit. FF, which is -1 as a DER INTEGER, comes back as 0xFF, so negative
  // numbers are not told apart from positive ones.
  struct Case {
    const char *name;
    const char *hex;
    uint32_t rc;
    uint32_t value;
  } cases[] = {
      {"zero", "020100", 0, 0},
      {"sign byte and four bytes", "020500FFFFFFFF", 0, 0xFFFFFFFF},
      {"five significant bytes", "02050100000000", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"negative read as bits", "0201FF", 0, 0xFF},
      {"empty", "0200", TESSEL_ERR_ENCODING_FORMAT, 0},
  };
  for (const Case &c : cases) {
    Decoded d = Decode(DER_UINT, FromHex(c.hex));
    EXPECT_EQ(d.rc, c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(*reinterpret_cast<uint32_t *>(d.slot), c.value) << c.name;
    }
  }
}

TEST(DerMultibyteUint, TrimsTheCallersBlobAndAddsTheSignByte) {
  // blobAfter is the caller's blob once encoding is done, since the encoder shortens it in place.
  // For 0080 the zero is dropped from the blob, leaving 80, and then written again as the sign
  // byte in the DER. A value of zero keeps its one byte.
  struct Case {
    const char *in;
    const char *der;
    const char *blobAfter;
  } cases[] = {
      {"000001", "020101", "01"},
      {"8001", "0203008001", "8001"},
      {"0080", "02020080", "80"},
      // An unsigned magnitude: a leading FF is a value byte.
      {"FF80", "020300FF80", "FF80"},
      {"00", "020100", "00"},
  };
  for (const Case &c : cases) {
    // A fresh writable copy for each row, because the encoder may change the blob it is given.
    Bytes in = FromHex(c.in);
    DerBlob b{static_cast<uint32_t>(in.size()), in.data()};
    uint32_t rc = 1;
    EXPECT_EQ(ToHex(Encode(DER_MULTIBYTEUINT, 0x02, &b, &rc)), c.der) << c.in;
    // This has to follow Encode, which does the trimming.
    EXPECT_EQ(ToHex(b.pb, b.cb), c.blobAfter) << c.in;
  }
  // Decoding drops one leading zero byte.
  Decoded d = Decode(DER_MULTIBYTEUINT, FromHex("020300FF00"));
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(ToHex(BlobOf(d).pb, BlobOf(d).cb), "FF00");
  // A nonce is two's complement: no sign byte is added.
  Bytes nonce = FromHex("FF80");
  DerBlob nb{2, nonce.data()};
  uint32_t rc = 1;
  // FF80 is -128 in two's complement, and its shortest form is the single byte 80, so the
  // redundant FF goes. The same bytes given to DER_MULTIBYTEUINT above become 00 FF 80.
  EXPECT_EQ(ToHex(Encode(DER_TSREQNONCE, 0x02, &nb, &rc)), "020180");
}

TEST(DerObjectId, EncodesAndDecodes) {
  // The first two arcs share one subidentifier, 40 times the first plus the second: 1.2 gives 42,
  // or 2A, and 2.999 gives 1079, which is 8 * 128 + 55 and so 88 37. The last arc there,
  // 4294967295, is the largest that the encoder takes.
  struct Case {
    const char *text;
    const char *der;
  } cases[] = {
      {"1.2.840.113549.1.7.2", "06092A864886F70D010702"},
      {"2.5.4.3", "0603550403"},
      {"1.2.156.10197.1.301", "06082A811CCF5501822D"},
      {"2.999.4294967295", "060788378FFFFFFF7F"},
  };
  for (const Case &c : cases) {
    // The codec's value is a char pointer, so it is handed the address of that pointer and not the
    // text itself.
    const char *text = c.text;
    uint32_t rc = 1;
    EXPECT_EQ(ToHex(Encode(DER_OBJECTID, 0x06, &text, &rc)), c.der) << c.text;
    Decoded d = Decode(DER_OBJECTID, FromHex(c.der));
    ASSERT_EQ(d.rc, 0u) << c.text;
    EXPECT_STREQ(*reinterpret_cast<char **>(d.slot), c.text);
    // The variable size counts the terminating NUL.
    EXPECT_EQ(d.cbVar, strlen(c.text) + 1);
  }
}

// Arcs beyond 32 bits are read in full, whatever their size.
TEST(DerObjectId, DecodesArcsOfAnySize) {
  // These rows only decode, since the encoder refuses arcs beyond 32 bits. Each byte carries 7
  // bits: in 90 80 80 80 00 the first gives 16, shifted left by 28, which is 4294967296. The last
  // two rows use 30 contents bytes, the most the decoder accepts, so they give the largest numbers
  // it has to print: 203 bits after 2.25, and 210 bits in a first subidentifier.
  struct Case {
    const char *name;
    const char *der;
    const char *text;
  } cases[] = {
      {"first arc beyond 32 bits", "06062A9080808000", "1.2.4294967296"},
      {"largest 63-bit arc", "060A2AFFFFFFFFFFFFFFFF7F", "1.2.9223372036854775807"},
      {"2 to the 64", "060B2A82808080808080808000", "1.2.18446744073709551616"},
      {"UUID arc (RFC 4122 example)", "06146983F09DA7EBCFDEE0C7A1A7B2C0948CC8F9D776",
       "2.25.329800735698586629295641978511506172918"},
      {"largest UUID arc", "06146983FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F",
       "2.25.340282366920938463463374607431768211455"},
      {"large second arc under 2", "060A8AEBE3D7C5D698C08050", "2.100000000000000000000"},
      {"30 contents bytes in one arc after 2.25",
       "061E69FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F",
       "2.25.12855504354071922204335696738729300820177623950262342682411007"},
      {"30 contents bytes in the first subidentifier",
       "061EFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F",
       "2.1645504557321206042154969182557350504982735865633579863348608943"},
  };
  for (const Case &c : cases) {
    // The dotted text does not exist in the input, so it is written to the variable area under
    // DER_FLAG_NOCOPY too, and the measured size is the same for both flags.
    for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
      Decoded d = Decode(DER_OBJECTID, FromHex(c.der), flags);
      ASSERT_EQ(d.rc, 0u) << c.name;
      EXPECT_STREQ(*reinterpret_cast<char **>(d.slot), c.text) << c.name;
      EXPECT_EQ(d.cbVar, strlen(c.text) + 1) << c.name;
    }
  }
}

// The identifiers every certificate carries decode like any other, and so
// do their near neighbours (DER from openssl asn1parse -genstr).
TEST(DerObjectId, CommonAndNearbyIdentifiers) {
  struct Case {
    const char *text;
    const char *der;
  } cases[] = {
      {"2.5.4.3", "0603550403"},
      {"2.5.29.14", "0603551D0E"},
      {"2.5.29.35", "0603551D23"},
      {"1.2.840.113549.1.1.11", "06092A864886F70D01010B"},
      {"1.2.840.113549.1.9.1", "06092A864886F70D010901"},
      {"1.3.6.1.5.5.7.1.1", "06082B06010505070101"},
      {"1.2.156.10197.1.501", "06082A811CCF55018375"},
      {"1.2.840.10045.2.1", "06072A8648CE3D0201"},
      {"1.3.6.1.4.1.5315.100.5.1", "060A2B06010401A943640501"},
      {"1.2.156.10197.6.1.4.2.2", "060A2A811CCF550601040202"},
      {"2.5.29.99", "0603551D63"},
      {"1.2.840.113549.1.1.99", "06092A864886F70D010163"},
      {"1.2.840.113549.1", "06072A864886F70D01"},
  };
  for (const Case &c : cases) {
    for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
      Decoded d = Decode(DER_OBJECTID, FromHex(c.der), flags);
      ASSERT_EQ(d.rc, 0u) << c.text;
      EXPECT_STREQ(*reinterpret_cast<char **>(d.slot), c.text);
      EXPECT_EQ(d.cbVar, strlen(c.text) + 1) << c.text;
      EXPECT_EQ(d.consumed, FromHex(c.der).size()) << c.text;
    }
    // A variable area one byte short is refused with the size it needs.
    Bytes der = FromHex(c.der);
    // cbVar leaves out the NUL and is therefore one byte short. The array below is large enough
    // for these texts, so the refusal comes from the stated size alone.
    uint32_t cb = static_cast<uint32_t>(der.size()), cbVar = static_cast<uint32_t>(strlen(c.text));
    uint8_t var[64];
    char *slot = nullptr;
    EXPECT_EQ(DER_DecodeObjectId(0x06, der.data(), &cb, 0, &slot, var, &cbVar), TESSEL_ERR_BUFFER_TOO_SMALL)
        << c.text;
    EXPECT_EQ(cbVar, strlen(c.text) + 1) << c.text;
  }
}

TEST(DerObjectId, Rejects) {
  // The text grows from 3 characters by two at a time, so the loop ends at 101, the first length
  // above 100.
  std::string longText = "1.2";
  while (longText.size() <= 100) longText += ".1";
  struct Case {
    const char *name;
    std::string text;
    uint32_t rc;
  } enc[] = {
      {"more than 100 characters", longText, TESSEL_ERR_ENCODING_FORMAT},
      {"17 arcs", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17", TESSEL_ERR_ENCODING_FORMAT},
      {"one arc", "1", TESSEL_ERR_ENCODING_FORMAT},
      {"not a number", "1.2.x", TESSEL_ERR_ENCODING_FORMAT},
      {"arc beyond 32 bits", "1.2.4294967296", TESSEL_ERR_ENCODING_FORMAT},
  };
  for (const Case &c : enc) {
    const char *text = c.text.c_str();
    uint32_t cb = 0;
    // There is no output buffer here: text that cannot be encoded must be refused while measuring,
    // before a caller allocates anything.
    EXPECT_EQ(DER_EncodeObjectId(0x06, &text, nullptr, &cb), c.rc) << c.name;
  }
  // Sixteen arcs is the most the encoder takes; the row with 17 above is refused.
  const char *sixteen = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16";
  uint32_t cb = 0;
  EXPECT_EQ(DER_EncodeObjectId(0x06, &sixteen, nullptr, &cb), 0u);
  // A null text counts as an absent value: success with nothing to write. cb still holds the size
  // from the call before, so the 0 shows that the encoder sets it.
  const char *none = nullptr;
  EXPECT_EQ(DER_EncodeObjectId(0x06, &none, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 0u);

  // Two codes are kept apart. Contents of 0, 1 or 31 bytes give TESSEL_ERR_CODING on length alone,
  // while contents of an acceptable length that are malformed or hold too many arcs give
  // TESSEL_ERR_ENCODING_FORMAT. In the row with 17 arcs, 2A supplies two and the 15 bytes after it
  // one each.
  struct DecCase {
    const char *name;
    const char *hex;
    uint32_t rc;
  } dec[] = {
      {"one contents byte", "060155", TESSEL_ERR_CODING},
      {"31 contents bytes", "061F2A0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E", TESSEL_ERR_CODING},
      {"17 arcs", "06102A030405060708090A0B0C0D0E0F1011", TESSEL_ERR_ENCODING_FORMAT},
      {"last subidentifier cut", "06022A86", TESSEL_ERR_ENCODING_FORMAT},
      // X.690 8.19.2: 80 01 and 01 would both read as 1.
      {"padding byte before an arc", "06032A8001", TESSEL_ERR_ENCODING_FORMAT},
      {"padding byte before a long arc", "06052A80FFFF7F", TESSEL_ERR_ENCODING_FORMAT},
      {"padding byte before the first subidentifier", "0603802A01", TESSEL_ERR_ENCODING_FORMAT},
      {"a lone 0x80 at the end", "06032A0180", TESSEL_ERR_ENCODING_FORMAT},
      {"empty", "0600", TESSEL_ERR_CODING},
  };
  for (const DecCase &c : dec) EXPECT_EQ(Decode(DER_OBJECTID, FromHex(c.hex)).rc, c.rc) << c.name;
}

TEST(DerTime, Decodes) {
  // The fields are not checked against the calendar. With tag 0x17 the text 20491231235959Z is
  // read two digits at a time: 20 becomes 2020, then month 49, day 12, hour 31, minute 23 and
  // second 59. With tag 0x18 the text 491231235959Z gives year 4912, month 31, and no digits are
  // left for the seconds.
  struct Case {
    const char *name;
    const char *text;
    uint8_t tag;
    uint32_t rc;
    CertTime t;
  } cases[] = {
      {"2049", "491231235959Z", 0x17, 0, {2049, 12, 31, 23, 59, 59, 0}},
      {"2000", "000101000000Z", 0x17, 0, {2000, 1, 1, 0, 0, 0, 0}},
      // RFC 5280 4.1.2.5.1: 50 to 99 are the 1900s.
      {"1950", "500101000000Z", 0x17, 0, {1950, 1, 1, 0, 0, 0, 0}},
      {"1969", "691231235959Z", 0x17, 0, {1969, 12, 31, 23, 59, 59, 0}},
      {"1970", "700101000000Z", 0x17, 0, {1970, 1, 1, 0, 0, 0, 0}},
      {"1999", "991231235959Z", 0x17, 0, {1999, 12, 31, 23, 59, 59, 0}},
      {"empty UTCTime", "", 0x17, TESSEL_ERR_ENCODING_FORMAT, {}},
      {"empty GeneralizedTime", "", 0x18, TESSEL_ERR_ENCODING_FORMAT, {}},
      {"generalized", "20371231120000Z", 0x18, 0, {2037, 12, 31, 12, 0, 0, 0}},
      {"generalized with fraction", "20371231120059.7Z", 0x18, 0, {2037, 12, 31, 12, 0, 59, 7}},
      {"other tag", "20371231120000Z", 0x04, TESSEL_ERR_ENCODING_FORMAT, {}},
      {"21 characters", "203712311200001234567", 0x18, TESSEL_ERR_ENCODING_FORMAT, {}},
      // Near the usual forms: the last character is dropped whatever it is,
      // and fields are read as far as they are digits.
      {"UTCTime without its Z", "4912312359590", 0x17, 0, {2049, 12, 31, 23, 59, 59, 0}},
      {"UTCTime with a letter in the seconds", "49123123595aZ", 0x17, 0, {2049, 12, 31, 23, 59, 5, 0}},
      {"UTCTime with a four-digit year", "20491231235959Z", 0x17, 0, {2020, 49, 12, 31, 23, 59, 0}},
      {"GeneralizedTime without Z", "20371231120000", 0x18, 0, {2037, 12, 31, 12, 0, 0, 0}},
      {"GeneralizedTime with a two-digit year", "491231235959Z", 0x18, 0, {4912, 31, 23, 59, 59, 0, 0}},
      {"GeneralizedTime with a letter", "2037123112000xZ", 0x18, 0, {2037, 12, 31, 12, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    // The length is written as one byte, which holds because these texts are all far shorter than
    // 128 characters.
    Bytes der{c.tag, static_cast<uint8_t>(strlen(c.text))};
    der.insert(der.end(), c.text, c.text + strlen(c.text));
    // One codec entry reads both time forms. Decode passes on the tag from the element, and that
    // decides whether the year has two or four digits.
    Decoded d = Decode(DER_UTCTIME, der);
    EXPECT_EQ(d.rc, c.rc) << c.name;
    if (c.rc == 0) {
      // The whole structure is compared, so fields that the text does not reach must be zero.
      EXPECT_EQ(memcmp(d.slot, &c.t, sizeof c.t), 0) << c.name;
      EXPECT_EQ(d.cbVar, 0u);
    }
  }
}

TEST(DerTime, Encodes) {
  // A trailing zero in the fraction is not written: 5 and 50 both give .5, so the two cannot be
  // told apart after encoding.
  struct Case {
    DerTypeIndex type;
    CertTime t;
    const char *text;
  } cases[] = {
      {DER_UTCTIME, {2049, 12, 31, 23, 59, 59, 0}, "491231235959Z"},
      {DER_UTCTIME, {1999, 1, 2, 3, 4, 5, 0}, "990102030405Z"},
      {DER_GENERALTIME, {2037, 12, 31, 23, 59, 59, 0}, "20371231235959Z"},
      {DER_GENERALTIME, {2037, 12, 31, 23, 59, 59, 5}, "20371231235959.5Z"},
      {DER_GENERALTIME, {2037, 12, 31, 23, 59, 59, 50}, "20371231235959.5Z"},
  };
  for (const Case &c : cases) {
    CertTime t = c.t;
    uint32_t rc = 1;
    Bytes der = Encode(c.type, c.type == DER_UTCTIME ? 0x17 : 0x18, &t, &rc);
    ASSERT_EQ(rc, 0u);
    // The two bytes skipped are the tag and the one-byte length.
    EXPECT_EQ(std::string(der.begin() + 2, der.end()), c.text);
  }
  // The two-digit year carries 1950 to 2049 only; GeneralizedTime any.
  struct Range {
    uint16_t year;
    uint32_t rc;
  } range[] = {{1949, TESSEL_ERR_ENCODING_FORMAT}, {1950, 0}, {2049, 0}, {2050, TESSEL_ERR_ENCODING_FORMAT},
               {2100, TESSEL_ERR_ENCODING_FORMAT}};
  for (const Range &r : range) {
    CertTime t{r.year, 6, 1, 0, 0, 0, 0};
    uint32_t cb = 0;
    EXPECT_EQ(DER_EncodeUTCTime(0x17, &t, nullptr, &cb), r.rc) << r.year;
    // DER_UTCTimeCarries must agree with the encoder at both edges of the range, so that a caller
    // can rely on it to pick the time type.
    EXPECT_EQ(DER_UTCTimeCarries(&t), r.rc == 0) << r.year;
    EXPECT_EQ(DER_EncodeGeneralTime(0x18, &t, nullptr, &cb), 0u) << r.year;
    // Two header bytes, fourteen digits and the Z make 17.
    EXPECT_EQ(cb, 17u) << r.year;
  }
}

TEST(DerBlobs, EmptyAndWholeElements) {
  struct Case {
    const char *name;
    DerTypeIndex type;
    const char *hex;
    uint32_t rc;
    const char *value;
  } cases[] = {
      {"octets", DER_OCTETS, "0403010203", 0, "010203"},
      {"any keeps the element", DER_ANY, "3003020101", 0, "3003020101"},
      {"any empty sequence", DER_ANY, "3000", 0, "3000"},
      {"any null", DER_ANY, "0500", 0, "0500"},
      {"null", DER_NULL, "0500", 0, ""},
      {"null with contents", DER_NULL, "050100", TESSEL_ERR_ENCODING_FORMAT, ""},
      {"bool true", DER_BOOL, "0101FF", 0, ""},
  };
  for (const Case &c : cases) {
    for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
      Decoded d = Decode(c.type, FromHex(c.hex), flags);
      EXPECT_EQ(d.rc, c.rc) << c.name;
      // Rows without an expected value check the return code only; the slot of a BOOLEAN, for one,
      // holds a uint32_t and must not be read as a blob.
      if (d.rc != 0 || *c.value == 0) continue;
      EXPECT_EQ(ToHex(BlobOf(d).pb, BlobOf(d).cb), c.value) << c.name;
      // A copied value needs exactly its own length in the variable area. A no-copy value needs
      // none, as it points into the input.
      EXPECT_EQ(d.cbVar, flags ? 0u : BlobOf(d).cb) << c.name;
    }
  }
  // Empty values are not encoded at all.
  DerBlob empty{0, nullptr};
  // 99 is there to be overwritten: an encoder that returned without setting the length would be
  // noticed.
  uint32_t cb = 99;
  EXPECT_EQ(DER_EncodeOctets(0x04, &empty, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 0u);
  // Any non-zero value is true and is written as FF, the only form of true that DER allows.
  uint32_t truth = 7, rc = 1;
  EXPECT_EQ(ToHex(Encode(DER_BOOL, 0x01, &truth, &rc)), "0101FF");
}

// Empty contents are valid DER for strings, octet strings and whole
// elements; the types that need contents refuse them.
TEST(DerBlobs, EmptyContentsByType) {
  // The accepted rows differ in what counts as the value: DER_ANY keeps the two header bytes, a
  // UTF8String counts its two terminators, and the others have length 0.
  struct Case {
    const char *name;
    DerTypeIndex type;
    const char *hex;
    uint32_t rc;
    uint32_t cb;  // value length
  } cases[] = {
      {"octet string", DER_OCTETS, "0400", 0, 0},
      {"printable string through Octets", DER_OCTETS, "1300", 0, 0},
      {"any: empty sequence kept whole", DER_ANY, "3000", 0, 2},
      {"any: empty octet string kept whole", DER_ANY, "0400", 0, 2},
      {"BMPString", DER_BMPSTRING, "1E00", 0, 0},
      {"UTF8String: the size counts the two NULs", DER_UTF8STRING, "0C00", 0, 2},
      {"BOOLEAN", DER_BOOL, "0100", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"INTEGER (Uint)", DER_UINT, "0200", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"INTEGER (MultibyteUint)", DER_MULTIBYTEUINT, "0200", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"BIT STRING", DER_BITSTRING, "0300", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"UTCTime", DER_UTCTIME, "1700", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"OBJECT IDENTIFIER", DER_OBJECTID, "0600", TESSEL_ERR_CODING, 0},
  };
  for (const Case &c : cases) {
    for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
      Decoded d = Decode(c.type, FromHex(c.hex), flags);
      EXPECT_EQ(d.rc, c.rc) << c.name;
      if (d.rc != 0) continue;
      EXPECT_EQ(d.consumed, 2u) << c.name;
      // Reading the slot as a blob is right for the accepted rows, whose types all produce one.
      EXPECT_EQ(BlobOf(d).cb, c.cb) << c.name;
      if (c.cb != 0) {
        ASSERT_NE(BlobOf(d).pb, nullptr) << c.name;
        // A kept element begins with its own tag. The other row with a length is the UTF8String,
        // whose first byte is already a NUL.
        EXPECT_EQ(BlobOf(d).pb[0], c.type == DER_ANY ? FromHex(c.hex)[0] : 0) << c.name;
      }
    }
  }
}

// X.690 8.2.1: one contents octet, any non-zero value true.
TEST(DerBool, ExactlyOneContentsByte) {
  struct Case {
    const char *name;
    const char *hex;
    uint32_t rc;
    uint32_t value;
  } cases[] = {
      {"true", "0101FF", 0, 1},
      {"other non-zero is true", "010101", 0, 1},
      {"false", "010100", 0, 0},
      {"two bytes", "0102FFFF", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"false then junk", "01020000", TESSEL_ERR_ENCODING_FORMAT, 0},
      {"no byte", "0100", TESSEL_ERR_ENCODING_FORMAT, 0},
  };
  for (const Case &c : cases) {
    Decoded d = Decode(DER_BOOL, FromHex(c.hex));
    EXPECT_EQ(d.rc, c.rc) << c.name;
    if (c.rc == 0) {
      // The decoded value is normalised to 1, so 01 and FF cannot be told apart afterwards.
      EXPECT_EQ(*reinterpret_cast<uint32_t *>(d.slot), c.value) << c.name;
    }
  }
}

TEST(DerBitString, EncodesAndDecodes) {
  uint8_t zero = 0;
  // A single zero byte with no unused bits is encoded as an empty bit string: the byte is dropped
  // and only the count of unused bits remains as contents.
  DerBitString lone{1, &zero, 0};
  uint32_t rc = 1;
  EXPECT_EQ(ToHex(Encode(DER_BITSTRING, 0x03, &lone, &rc)), "030100");
  uint8_t bits[] = {0xA0, 0x80};
  DerBitString b{2, bits, 6};
  // The contents length of 3 is the count byte 06 and the two data bytes.
  EXPECT_EQ(ToHex(Encode(DER_BITSTRING, 0x03, &b, &rc)), "030306A080");
  Decoded d = Decode(DER_BITSTRING, FromHex("030306A080"));
  ASSERT_EQ(d.rc, 0u);
  const DerBitString *out = reinterpret_cast<const DerBitString *>(d.slot);
  // The count byte is moved to cUnusedBits and is not part of the decoded data, so cb is 2.
  EXPECT_EQ(ToHex(out->pb, out->cb), "A080");
  EXPECT_EQ(out->cUnusedBits, 6u);
}

// X.690 8.6.2.2: the unused-bits count is 0 to 7.
TEST(DerBitString, UnusedBitsCount) {
  struct Case {
    const char *name;
    const char *hex;
    uint32_t rc;
  } cases[] = {
      {"seven", "030207FF", 0},
      {"none", "030200FF", 0},
      {"eight", "030208FF", TESSEL_ERR_ENCODING_FORMAT},
      {"255", "0302FFFF", TESSEL_ERR_ENCODING_FORMAT},
      {"eight without bits", "030108", TESSEL_ERR_ENCODING_FORMAT},
  };
  for (const Case &c : cases) {
    for (uint32_t flags : {0u, DER_FLAG_NOCOPY}) {
      Decoded d = Decode(DER_BITSTRING, FromHex(c.hex), flags);
      EXPECT_EQ(d.rc, c.rc) << c.name;
      if (c.rc == 0) {
        // Index 2 is the count byte, after the tag and a one-byte length. The value is the same
        // with or without copying.
        EXPECT_EQ(reinterpret_cast<const DerBitString *>(d.slot)->cUnusedBits, FromHex(c.hex)[2]) << c.name;
      }
    }
  }
}

// Library text is GBK unless TESSEL_CODEPAGE says otherwise.
TEST(DerText, ConvertsAtTheBoundary) {
  const char *gbk = "\xD6\xD0\xCE\xC4";  // two Chinese characters in GBK
  // UTF8String: text plus two NULs, and the size counts them.
  Decoded d = Decode(DER_UTF8STRING, FromHex("0C06E4B8ADE69687"));
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(BlobOf(d).cb, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(BlobOf(d).pb)), gbk);
  // The first four bytes are text, so index 5 is the second NUL.
  EXPECT_EQ(BlobOf(d).pb[5], 0);
  // BMPString: text plus one NUL, the size without it; an odd byte is ignored.
  d = Decode(DER_BMPSTRING, FromHex("1E054E2D658700"));
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(BlobOf(d).cb, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(BlobOf(d).pb), 4), gbk);
  EXPECT_EQ(d.cbVar, 5u);
  // A character the code page lacks becomes '?'.
  d = Decode(DER_BMPSTRING, FromHex("1E060041D83DDE00"));  // "A" U+1F600
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(BlobOf(d).pb), BlobOf(d).cb), "A?");

  // The cast is needed because the blob's pointer is not const. The text is a string literal, so
  // the encoder may only read it. The size of 4 leaves out the NUL.
  DerBlob text{4, reinterpret_cast<uint8_t *>(const_cast<char *>(gbk))};
  uint32_t rc = 1;
  EXPECT_EQ(ToHex(Encode(DER_BMPSTRING, 0x1E, &text, &rc)), "1E044E2D6587");
  EXPECT_EQ(ToHex(Encode(DER_UTF8STRING, 0x0C, &text, &rc)), "0C06E4B8ADE69687");

  uint8_t out[16];
  uint32_t cb = 0;
  ASSERT_EQ(StrToUTF8str(gbk, nullptr, &cb), 0u);
  // Six bytes of UTF-8 and two NULs. A capacity of 7 is therefore refused below, though the text
  // and one NUL would fit.
  EXPECT_EQ(cb, 8u);
  cb = 7;
  EXPECT_EQ(StrToUTF8str(gbk, out, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  // The refused call may have changed cb, so the full capacity is set again before the next
  // conversion.
  cb = sizeof out;
  ASSERT_EQ(UTF8strTostr("\xE4\xB8\xAD", out, &cb), 0u);
  EXPECT_EQ(cb, 4u);
  EXPECT_EQ(ToHex(out, 4), "D6D00000");
  // UTF-8 that does not decode: each bad byte becomes '?' as well.
  d = Decode(DER_UTF8STRING, FromHex("0C0541C328E4B8"));
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(BlobOf(d).pb)), "A?(??");
}

// Text conversions at the boundary, one table for both directions: plain
// ASCII, Chinese, text longer than any fixed working buffer, characters the
// code page lacks and bytes that are not UTF-8. Each UTF8String is decoded
// by measuring and then writing (Decode checks both give one size).
TEST(DerText, TextOfEveryKind) {
  auto repeat = [](const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  const std::string zhongUtf8 = "\xE4\xB8\xAD", zhongGbk = "\xD6\xD0";  // U+4E2D
  const std::string wenUtf8 = "\xE6\x96\x87", wenGbk = "\xCE\xC4";      // U+6587
  struct Case {
    const char *name;
    std::string utf8;
    std::string ansi;  // what the decoder gives
    // False where the decoder put in a question mark, since the original character cannot be
    // recovered from it.
    bool roundTrip;    // the ANSI text encodes back to utf8
  } cases[] = {
      {"ASCII", "CN=bench.tessel.example", "CN=bench.tessel.example", true},
      {"every printable ASCII character", repeat(" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", 1),
       repeat(" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", 1), true},
      {"Chinese", zhongUtf8 + wenUtf8, zhongGbk + wenGbk, true},
      {"mixed", "Tessel " + zhongUtf8 + " 1", "Tessel " + zhongGbk + " 1", true},
      {"long ASCII", repeat("abcdefgh", 100), repeat("abcdefgh", 100), true},
      {"long Chinese", repeat(zhongUtf8 + wenUtf8 + "x", 150), repeat(zhongGbk + wenGbk + "x", 150), true},
      {"a character GBK lacks", "A\xF0\x9F\x98\x80" + zhongUtf8, "A?" + zhongGbk, false},
      {"bytes that are not UTF-8", "A\xC3(" + zhongUtf8, "A?(" + zhongGbk, false},
      {"not UTF-8, long", repeat("ab\xFF", 200), repeat("ab?", 200), false},
  };
  for (const Case &c : cases) {
    // The header built below has at most two length bytes, which cannot state 65536 or more.
    ASSERT_LT(c.utf8.size(), 0x10000u);
    Bytes der{0x0C};
    if (c.utf8.size() < 0x80) {
      der.push_back(static_cast<uint8_t>(c.utf8.size()));
    } else {
      // The byte 82 announces two length bytes, high byte first: 800 bytes of ASCII, or 0x0320,
      // become 82 03 20.
      der.push_back(0x82);
      der.push_back(static_cast<uint8_t>(c.utf8.size() >> 8));
      der.push_back(static_cast<uint8_t>(c.utf8.size()));
    }
    der.insert(der.end(), c.utf8.begin(), c.utf8.end());
    Decoded d = Decode(DER_UTF8STRING, der);
    ASSERT_EQ(d.rc, 0u) << c.name;
    EXPECT_EQ(BlobOf(d).cb, c.ansi.size() + 2) << c.name;
    // The string is built up to the first NUL, so equality also shows that the first terminator
    // comes right after the text; the next check covers the second.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(BlobOf(d).pb)), c.ansi) << c.name;
    EXPECT_EQ(BlobOf(d).pb[c.ansi.size() + 1], 0) << c.name;

    uint32_t cb = 0;
    ASSERT_EQ(UTF8strTostr(c.utf8.c_str(), nullptr, &cb), 0u) << c.name;
    EXPECT_EQ(cb, c.ansi.size() + 2) << c.name;
    if (!c.roundTrip) continue;
    cb = 0;
    ASSERT_EQ(StrToUTF8str(c.ansi.c_str(), nullptr, &cb), 0u) << c.name;
    // This stops the test on a mismatch, since the buffer below is allocated from cb.
    ASSERT_EQ(cb, c.utf8.size() + 2) << c.name;
    Bytes out(cb);
    ASSERT_EQ(StrToUTF8str(c.ansi.c_str(), out.data(), &cb), 0u) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data())), c.utf8) << c.name;
    EXPECT_EQ(out[cb - 1], 0) << c.name;
    // Room for the text and one NUL only. out itself is larger, so the refusal rests on the stated
    // capacity, and cb must come back with the full size.
    cb = static_cast<uint32_t>(c.utf8.size() + 1);
    EXPECT_EQ(StrToUTF8str(c.ansi.c_str(), out.data(), &cb), TESSEL_ERR_BUFFER_TOO_SMALL) << c.name;
    EXPECT_EQ(cb, c.utf8.size() + 2) << c.name;
  }
  // Library text that is not GBK does not convert, however long.
  for (const std::string &bad : {std::string("A\x81"), repeat("abc", 300) + "\x81"}) {
    uint32_t cb = 0;
    EXPECT_EQ(StrToUTF8str(bad.c_str(), nullptr, &cb), TESSEL_ERR_ENCODING_FORMAT) << bad.size();
  }
}

// The fields of a time text are what "%4d%2d%2d%2d%2d%2d" reads from it,
// whatever the text holds.
TEST(CertTime, FieldsAsTheScanReadsThem) {
  const char *texts[] = {
      "20240229123456", "19500101000000", "99991231235959", "00000000000000", "2024022912345",
      "202402291234",   "2024 02 29 12", "2024-02-29T12:34:56", "+2024022912345", "20240229123456.7",
      "2024022912345x", "x", "",          "20240229 23456",       "1234567890123456789",
  };
  for (const char *text : texts) {
    // sscanf stops at the first field it cannot read and leaves the later ones alone, so the
    // zeroes are what those fields are expected to hold.
    int f[6] = {0, 0, 0, 0, 0, 0};
    // The widths count a sign but not leading blanks. In 2024-02-29T12:34:56 the month is read
    // from "-0" as 0, the day from "2" as 2, the hour from "-2" as -2 and the minute from "9" as
    // 9; the T then ends the scan.
    sscanf(text, "%4d%2d%2d%2d%2d%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    CertTime t{};
    CertTime_Parse(text, &t);
    // Both sides are compared after narrowing to the field's width, so an hour scanned as -2 is
    // expected as 254.
    EXPECT_EQ(t.wYear, static_cast<uint16_t>(f[0])) << text;
    EXPECT_EQ(t.bMonth, static_cast<uint8_t>(f[1])) << text;
    EXPECT_EQ(t.bDay, static_cast<uint8_t>(f[2])) << text;
    EXPECT_EQ(t.bHour, static_cast<uint8_t>(f[3])) << text;
    EXPECT_EQ(t.bMinute, static_cast<uint8_t>(f[4])) << text;
    EXPECT_EQ(t.bSecond, static_cast<uint8_t>(f[5])) << text;
  }
}

TEST(CertTime, ParseAndNow) {
  CertTime t{};
  CertTime_Parse("20240229123456.7", &t);
  CertTime want{2024, 2, 29, 12, 34, 56, 7};
  EXPECT_EQ(memcmp(&t, &want, sizeof t), 0);
  // t still holds the fraction 7 from the first text, so the 0 below shows that parsing clears it
  // when the text has none.
  CertTime_Parse("20240229123456", &t);
  EXPECT_EQ(t.bFraction, 0);
  // A null text only has to be survived; what it leaves in t is not checked.
  CertTime_Parse(nullptr, &t);
  CertTime now{};
  CertTime_Now(&now);
  // The current time cannot be known in advance, so only bounds are checked. A machine whose clock
  // is set before 2024 fails here.
  EXPECT_GE(now.wYear, 2024);
  EXPECT_GE(now.bMonth, 1);
  EXPECT_LE(now.bMonth, 12);
  EXPECT_EQ(now.bFraction, 0);
}

}  // namespace
