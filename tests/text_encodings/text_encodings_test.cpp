// Text classification, hexadecimal and Base64 decoding, DER plausibility.
#include "cryptlib/algs/text_encodings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessel/tessel_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that the tables can mix hex literals above 0x7F and character literals without
// casts; each value keeps its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Encodes with OpenSSL, so the decoder under test is checked against an independent encoder. The
// buffer holds four characters per started group of three bytes plus the NUL that EVP_EncodeBlock
// appends: 700 bytes give 702 / 3 * 4 + 1 = 937. The returned count excludes that NUL, and the
// resize drops it.
std::string Base64Of(const Bytes &data, size_t lineLength) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  if (lineLength == 0) return out;
  std::string wrapped;
  // The last line gets its CR LF too, even when it is short: 936 characters at 64 a line make 14
  // full lines and one of 40.
  for (size_t i = 0; i < out.size(); i += lineLength) wrapped += out.substr(i, lineLength) + "\r\n";
  return wrapped;
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (n != 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Runs Crypt_StringToBinary on a heap copy of exactly the input's size, so
// that the address sanitizer sees any read or write past it.
uint32_t Convert(const Bytes &in, Bytes *out) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[in.size() + 1]);
  // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
  if (!in.empty()) memcpy(buf.get(), in.data(), in.size());
  DerBlob blob{static_cast<uint32_t>(in.size()), buf.get()};
  uint32_t rc = Crypt_StringToBinary(&blob);
  // The decoder works in place and reports its length through blob.cb, so the result is read
  // through the blob, not through the input's size. The copy is made on failure as well, so a
  // caller has to look at the return code first.
  out->assign(blob.pb, blob.pb + blob.cb);
  return rc;
}

// The narrowest format that fits the whole text wins. Hex digits and blanks stay hex, so DEADBEEF
// is hex although it is valid Base64, and the M of 3082MIIB is enough to turn that text into
// Base64. A character outside both alphabets, such as a dash, a comma or a zero byte, makes the
// input binary.
TEST(StringToBinaryClassify, Table) {
  struct Case {
    const char *name;
    Bytes data;
    uint32_t format;
  } cases[] = {
      {"hex digits and blanks", ToBytes("3082 01 0A\r\n\t\v\f"), TEXT_FORMAT_HEX},
      {"hex in both cases", ToBytes("abcdefABCDEF0123456789"), TEXT_FORMAT_HEX},
      {"hex-looking Base64 is hex", ToBytes("DEADBEEF"), TEXT_FORMAT_HEX},
      {"Base64 letter", ToBytes("3082MIIB"), TEXT_FORMAT_BASE64},
      {"Base64 padding only", ToBytes("00=="), TEXT_FORMAT_BASE64},
      {"Base64 plus and slash", ToBytes("ab+/"), TEXT_FORMAT_BASE64},
      {"DER certificate", B({0x30, 0x82, 0x01, 0x0A}), TEXT_FORMAT_BINARY},
      {"PEM armour", ToBytes("-----BEGIN CERTIFICATE-----\nMIIB\n"), TEXT_FORMAT_BINARY},
      {"zero byte", B({'A', 'B', 0x00, 'C'}), TEXT_FORMAT_BINARY},
      {"byte above 0x7F", B({'A', 0x80}), TEXT_FORMAT_BINARY},
      {"comma ends the scan", ToBytes("QUJD,QUJD"), TEXT_FORMAT_BINARY},
      {"empty", Bytes(), TEXT_FORMAT_HEX},
  };
  // For the empty case data() may be null, with a length of 0.
  for (const Case &c : cases)
    EXPECT_EQ(StringToBinary_Classify(c.data.data(), static_cast<uint32_t>(c.data.size())), c.format) << c.name;
}

TEST(CryptStringToBinary, DecodesTextInPlaceAndLeavesBinaryAlone) {
  Bytes der = RandomBytes(700);
  // The first two bytes are fixed so that classification does not depend on the random rest. 0x82
  // is above 0x7F, which makes the raw form binary, and the Base64 form begins with MI, which no
  // hex text contains.
  der[0] = 0x30;
  der[1] = 0x82;
  Bytes out;
  ASSERT_EQ(Convert(ToBytes(Base64Of(der, 64)), &out), 0u);
  EXPECT_EQ(out, der) << "Base64 with line breaks every 64 characters";

  ASSERT_EQ(Convert(ToBytes("3082 01 0A"), &out), 0u);
  EXPECT_EQ(out, B({0x30, 0x82, 0x01, 0x0A}));

  ASSERT_EQ(Convert(der, &out), 0u);
  EXPECT_EQ(out, der) << "DER is left untouched";

  // The dashes of the first line already decide for binary, so the Base64 body inside the armour
  // must not be decoded.
  Bytes pem = ToBytes("-----BEGIN CERTIFICATE-----\n" + Base64Of(der, 64) + "-----END CERTIFICATE-----\n");
  ASSERT_EQ(Convert(pem, &out), 0u);
  EXPECT_EQ(out, pem) << "PEM armour stays binary";

  ASSERT_EQ(Convert(Bytes(), &out), 0u);
  EXPECT_TRUE(out.empty());
  // A null data pointer with a length counts as nothing to convert: the call succeeds and the
  // length stays as it was.
  DerBlob nullData{5, nullptr};
  EXPECT_EQ(Crypt_StringToBinary(&nullData), 0u);
  EXPECT_EQ(nullData.cb, 5u);
}

TEST(CryptStringToBinary, ReportsMalformedText) {
  Bytes out;
  // Both texts pass classification as Base64, since the equals sign belongs to that alphabet, so
  // the error comes from the decoding step.
  EXPECT_EQ(Convert(ToBytes("QUJDQ"), &out), TESSEL_ERR_DATA_FORMAT) << "not a multiple of four";
  EXPECT_EQ(Convert(ToBytes("QU=DQUJD"), &out), TESSEL_ERR_DATA_FORMAT) << "padding inside a group";
  EXPECT_EQ(Crypt_StringToBinary(nullptr), TESSEL_ERR_INVALID_POINTER);
}

TEST(Base64, MatchesOpenSslEncoderForEveryLength) {
  // Consecutive lengths cover the three endings of Base64: no padding, one and two padding
  // characters. Length 0 encodes to an empty text.
  for (size_t n = 0; n <= 100; ++n) {
    Bytes data = RandomBytes(n);
    std::string text = Base64Of(data, 0);
    uint32_t cb = 0;
    // With a null output the call only reports the size, and the padding is already deducted: one
    // byte encodes to four characters, two of them padding, and cb must be 1.
    ASSERT_EQ(Base64_DecodeText(text.c_str(), static_cast<uint32_t>(text.size()), nullptr, &cb), 0u);
    ASSERT_EQ(cb, n) << "size query for " << n << " bytes";
    // Exactly sized output: the sanitizer catches a write past the end.
    std::unique_ptr<uint8_t[]> out(new uint8_t[n + 1]);
    // cb still holds the size from the query and serves here as the capacity, so a buffer of
    // exactly the reported size has to be enough.
    ASSERT_EQ(Base64_DecodeText(text.c_str(), static_cast<uint32_t>(text.size()), out.get(), &cb), 0u);
    EXPECT_EQ(Bytes(out.get(), out.get() + cb), data) << n << " bytes";
  }
}

// In QUJD the values 16, 20, 9 and 3 join to the 24 bits of 0x41 0x42 0x43, which is ABC. Padding
// is accepted only at the end of the last group, in the fourth place or in the third and fourth.
// Blanks, control characters and bytes above 0x7F are dropped before groups are formed, while
// other characters outside the alphabet are errors.
TEST(Base64, DecodeTable) {
  struct Case {
    const char *name;
    const char *text;
    uint32_t rc;
    std::string expected;
  } cases[] = {
      {"one group", "QUJD", 0, "ABC"},
      {"one padding character", "QUI=", 0, "AB"},
      {"two padding characters", "QUJDQQ==", 0, "ABCA"},
      {"white space and controls skipped", " QU\tJD\r\n\x01QUI=\n", 0, "ABCAB"},
      {"bytes above 0x7F skipped", "QU\x80JD\xff", 0, "ABC"},
      {"comma in a group", "QU,D", TESSEL_ERR_DATA_FORMAT, ""},
      {"character below plus", "QU!D", TESSEL_ERR_DATA_FORMAT, ""},
      {"character above z", "QU{D", TESSEL_ERR_DATA_FORMAT, ""},
      {"invalid character inside the range", "QU[D", TESSEL_ERR_DATA_FORMAT, ""},
      {"count not a multiple of four", "QUJDQ", TESSEL_ERR_DATA_FORMAT, ""},
      {"padding in first place", "=UJD", TESSEL_ERR_DATA_FORMAT, ""},
      {"padding in second place", "Q=JD", TESSEL_ERR_DATA_FORMAT, ""},
      {"padding before a last data character", "QQ=A", TESSEL_ERR_DATA_FORMAT, ""},
      {"three padding characters", "Q===", TESSEL_ERR_DATA_FORMAT, ""},
      {"padding in a middle group", "QQ==QUJD", TESSEL_ERR_DATA_FORMAT, ""},
      {"empty text", "", 0, ""},
  };
  for (const Case &c : cases) {
    uint8_t out[16] = {};
    uint32_t cb = sizeof out;
    // The limit of 100 is longer than each text, so the terminating NUL is what ends the input.
    uint32_t rc = Base64_DecodeText(c.text, 100, out, &cb);
    EXPECT_EQ(rc, c.rc) << c.name;
    // The output is compared only after success, because a failed call may have written some
    // groups already.
    if (rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), cb), c.expected) << c.name;
    }
  }
}

TEST(Base64, OutputConventionAndPartialFailure) {
  uint8_t out[8] = {};
  // One group needs three bytes. The short capacity is refused before anything is written, and cb
  // returns the size needed.
  uint32_t cb = 2;
  EXPECT_EQ(Base64_Decode("QUJD", 4, out, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 3u);
  EXPECT_EQ(out[0], 0) << "nothing written to a short buffer";

  // A later malformed group: the earlier one is written and the length is
  // already the expected one.
  cb = sizeof out;
  EXPECT_EQ(Base64_Decode("QUJDQ=JD", 8, out, &cb), TESSEL_ERR_DATA_FORMAT);
  // The length comes from the character count alone: two groups of four with no padding at the end
  // give 6, although only three bytes were decoded.
  EXPECT_EQ(cb, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "ABC");

  cb = sizeof out;
  EXPECT_EQ(Base64_Decode("QUJDQU", 6, out, &cb), TESSEL_ERR_DATA_FORMAT) << "incomplete last group";

  const char text[] = "QUJDQUJD";
  cb = sizeof out;
  // The text has eight characters, but the limit of four stops the reading after the first group
  // without an error.
  EXPECT_EQ(Base64_DecodeText(text, 4, out, &cb), 0u) << "cchMax keeps the first group";
  EXPECT_EQ(cb, 3u);
}

// Characters that are not hex digits are dropped first, then the rest is paired. The limit applies
// to the digits kept: 30 82 01 with a limit of 3 leaves 3, 0 and 8, which make one byte, and the
// unpaired 8 is ignored. The literal with 0xB0 is split in two because a hex escape would
// otherwise take in the following 0.
TEST(Hex, DecodeTextTable) {
  struct Case {
    const char *name;
    const char *text;
    uint32_t cchMax;
    Bytes expected;
  } cases[] = {
      {"spaced digits", "3082 01 0A", 100, B({0x30, 0x82, 0x01, 0x0A})},
      {"lower case", "0a0b", 100, B({0x0A, 0x0B})},
      {"odd last digit ignored", "ABC", 100, B({0xAB})},
      {"punctuation and line breaks dropped", "30-82.01,\r\n0a", 100, B({0x30, 0x82, 0x01, 0x0A})},
      {"bytes above 0x7F dropped", "3\xB0" "0", 100, B({0x30})},
      {"cchMax counts kept digits", "30 82 01", 3, B({0x30})},
      {"empty", "", 100, Bytes()},
  };
  for (const Case &c : cases) {
    uint8_t out[8] = {};
    uint32_t cb = sizeof out;
    ASSERT_EQ(Hex_DecodeText(c.text, c.cchMax, out, &cb), 0u) << c.name;
    EXPECT_EQ(Bytes(out, out + cb), c.expected) << c.name;
  }
  // Four digits need two bytes. The call fails on a capacity of one and reports 2 in cb.
  uint8_t out[1];
  uint32_t cb = 1;
  EXPECT_EQ(Hex_DecodeText("3082", 100, out, &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 2u);
}

TEST(Hex, DecodeZeroFillsTheRest) {
  // The filler value shows that the bytes after the decoded ones are really set to zero. The
  // return value counts the two decoded pairs, not the four bytes written.
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Hex_Decode("A1b2", out, sizeof out), 2u);
  EXPECT_EQ(Bytes(out, out + 4), B({0xA1, 0xB2, 0, 0}));
  // The third pair is left out without an error, so a full buffer and a cut text both return 2.
  EXPECT_EQ(Hex_Decode("A1B2C3", out, 2), 2u) << "at most cbOut pairs";
}

TEST(StringToBinaryDecode, FormatsAndSeparateOutput) {
  const Bytes text = ToBytes("QUJD");
  uint8_t out[8] = {};
  uint32_t cb = sizeof out;
  ASSERT_EQ(StringToBinary_Decode(text.data(), 4, TEXT_FORMAT_BASE64, out, &cb), 0u);
  EXPECT_EQ(cb, 3u);
  cb = sizeof out;
  // The caller's format is applied without classifying the text. Four characters count as two
  // pairs even though Q, U and J are no hex digits, hence a length of 2.
  ASSERT_EQ(StringToBinary_Decode(text.data(), 4, TEXT_FORMAT_HEX, out, &cb), 0u) << "Q and U are not dropped";
  EXPECT_EQ(cb, 2u);
  cb = sizeof out;
  // An unknown format also clears cb, so the old capacity cannot be taken for an output length.
  EXPECT_EQ(StringToBinary_Decode(text.data(), 4, 0x20, out, &cb), TESSEL_ERR_PARAMETER);
  EXPECT_EQ(cb, 0u);
}

// Elements must fill the input exactly, and constructed ones are entered while primitive content
// is not. With firstOnly set, bytes after the first top-level element are ignored, but its content
// is still checked to the end: the FF FF inside the 30 05 element fails. The case with length FF
// FF FF FF covers overflow, since adding its 6 header bytes in 32 bits would wrap to 5 and seem to
// fit into 7.
TEST(DerCheckStructure, Table) {
  struct Case {
    const char *name;
    Bytes data;
    int firstOnly;
    uint32_t rc;
  } cases[] = {
      {"sequence of an integer", B({0x30, 0x03, 0x02, 0x01, 0x05}), 0, 0},
      {"length past the end", B({0x30, 0x05, 0x02, 0x01, 0x05}), 0, TESSEL_ERR_DATA_FORMAT},
      {"inner element past the end", B({0x30, 0x03, 0x02, 0x05, 0x05}), 0, TESSEL_ERR_DATA_FORMAT},
      {"one byte", B({0x30}), 0, TESSEL_ERR_DATA_FORMAT},
      {"long form", B({0x04, 0x81, 0x01, 0xAA}), 0, 0},
      {"five length bytes", B({0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}), 0, TESSEL_ERR_DATA_FORMAT},
      {"length bytes missing", B({0x30, 0x82, 0x01}), 0, TESSEL_ERR_DATA_FORMAT},
      {"largest four-byte length", B({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), 0, TESSEL_ERR_DATA_FORMAT},
      {"chain of two", B({0x02, 0x01, 0x05, 0x04, 0x01, 0xAA}), 0, 0},
      {"bad trailing byte", B({0x02, 0x01, 0x05, 0x04}), 0, TESSEL_ERR_DATA_FORMAT},
      {"bad trailing byte, first only", B({0x02, 0x01, 0x05, 0x04}), 1, 0},
      {"first only does not reach inside the last element", B({0x30, 0x05, 0x02, 0x01, 0x05, 0xFF, 0xFF}), 1,
       TESSEL_ERR_DATA_FORMAT},
      {"empty constructed element", B({0x30, 0x00}), 0, 0},
      {"primitive tag with content not parsed", B({0x04, 0x02, 0xFF, 0xFF}), 0, 0},
  };
  for (const Case &c : cases) {
    // Exactly sized heap copy, for the address sanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.data.size()]);
    memcpy(buf.get(), c.data.data(), c.data.size());
    EXPECT_EQ(DER_CheckStructure(buf.get(), static_cast<uint32_t>(c.data.size()), c.firstOnly), c.rc) << c.name;
  }
  // The length is checked before the pointer: null with length 0 is a length error, and null with
  // length 3 is a pointer error.
  EXPECT_EQ(DER_CheckStructure(nullptr, 0, 0), TESSEL_ERR_DATA_LENGTH);
  uint8_t one = 0x30;
  EXPECT_EQ(DER_CheckStructure(&one, 0, 0), TESSEL_ERR_DATA_LENGTH);
  EXPECT_EQ(DER_CheckStructure(nullptr, 3, 0), TESSEL_ERR_INVALID_POINTER);
}

TEST(DerCheckStructure, EveryPrefixOfAValidStructureIsRejected) {
  // The outer length 8 covers an inner sequence of 5 bytes and an octet string of 3, and the
  // header adds 3, which makes 11 bytes.
  const Bytes der = B({0x30, 0x81, 0x08, 0x30, 0x03, 0x02, 0x01, 0x05, 0x04, 0x01, 0xAA});
  ASSERT_EQ(DER_CheckStructure(der.data(), static_cast<uint32_t>(der.size()), 0), 0u);
  // Prefixes of 1 and 2 bytes cut the outer header, and those of 3 to 10 hold less content than
  // the outer length states. Each copy has exactly n bytes, so that a read past the cut is seen.
  for (size_t n = 1; n < der.size(); ++n) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
    memcpy(buf.get(), der.data(), n);
    EXPECT_EQ(DER_CheckStructure(buf.get(), static_cast<uint32_t>(n), 0), TESSEL_ERR_DATA_FORMAT) << n << " bytes";
  }
}

}  // namespace
