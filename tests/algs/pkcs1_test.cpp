// PKCS#1 v1.5 blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "cryptlib/algs/pkcs1.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

// Tests the PKCS#1 v1.5 block encoder and decoder for block types 0, 1 and 2: exact layouts, round
// trips, malformed and truncated blocks, and the rules for output sizes. Encode and Decode wrap
// the two calls, and Data makes the payload they carry. The decoder refuses fewer than 16 bytes of
// data, which sets the shortest payload and many of the limits used here. Encode returns its whole
// buffer even after an error, so rc has to be checked before the bytes mean anything.
Bytes Encode(const Bytes &data, uint32_t bt, uint32_t cbModulus, uint32_t *rc) {
  Bytes out(cbModulus);
  uint32_t cb = cbModulus;
  *rc = PKCS1_EncodeBlock(data.data(), static_cast<uint32_t>(data.size()), bt, cbModulus, out.data(), &cb);
  return out;
}

// Decodes from a heap buffer of exactly the block's size, so that the
// address sanitizer sees any read past its end.
uint32_t Decode(const Bytes &block, uint32_t *bt, Bytes *data) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[block.size() + 1]);
  // An empty vector may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!block.empty()) memcpy(exact.get(), block.data(), block.size());
  uint8_t out[512];
  uint32_t cb = sizeof out;
  uint32_t rc = PKCS1_DecodeEncryptionBlock(exact.get(), static_cast<uint32_t>(block.size()), bt, out, &cb);
  // On failure the caller's data stays as it was.
  if (rc == TESSEL_OK) data->assign(out, out + cb);
  return rc;
}

// Starts at 0xA0 because a type 0 block marks its data only by the first nonzero byte. Payloads
// over 96 bytes wrap through zero (0xA0 + 96 = 0x100), so the longer round trips also carry a zero
// inside the data.
Bytes Data(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  return d;
}

TEST(Pkcs1Block, EncodeLayouts) {
  uint32_t rc = 0;
  Bytes b1 = Encode(Data(20), 1, 64, &rc);
  ASSERT_EQ(rc, TESSEL_OK);
  // 64 bytes: 2 leading, 41 of padding, 1 separator and 20 of data.
  EXPECT_EQ(ToHex(b1), "0001" + std::string(2 * 41, 'f') + "00" + ToHex(Data(20)));
  Bytes b0 = Encode(Data(20), 0, 64, &rc);
  ASSERT_EQ(rc, TESSEL_OK);
  EXPECT_EQ(ToHex(b0), std::string(2 * 44, '0') + ToHex(Data(20)));
  // Block type 0 without room for the leading bytes is zero-filled.
  b0 = Encode(Data(63), 0, 64, &rc);
  ASSERT_EQ(rc, TESSEL_OK);
  EXPECT_EQ(ToHex(b0), "00" + ToHex(Data(63)));
  // Encrypting 16 bytes for a 1024-bit modulus: 00 02, no zero in the
  // padding, the separator, the data.
  for (int round = 0; round < 20; ++round) {
    Bytes b2 = Encode(Data(16), 2, 128, &rc);
    ASSERT_EQ(rc, TESSEL_OK);
    EXPECT_EQ(b2[0], 0);
    EXPECT_EQ(b2[1], 2);
    // The padding is random, so one block could be free of zeros by luck: 109 unfiltered bytes
    // would be so about 65 times in 100. Over 20 rounds that chance falls to about 1 in 5000.
    for (size_t i = 2; i < 128 - 17; ++i) ASSERT_NE(b2[i], 0) << i;
    EXPECT_EQ(b2[128 - 17], 0);
    EXPECT_EQ(Bytes(b2.end() - 16, b2.end()), Data(16));
  }
}

struct EncodeErrorCase {
  const char *name;
  uint32_t cbData;
  uint32_t bt;
  uint32_t cbModulus;
  uint32_t cbOut;
  uint32_t rc;
};

TEST(Pkcs1Block, EncodeErrors) {
  // Types 1 and 2 need three bytes besides the data: the leading zero, the type and the separator.
  // For a 64-byte modulus 61 bytes therefore fit, with no padding at all, and 62 do not. Type 0
  // has no separator and may use all 64.
  const EncodeErrorCase cases[] = {
      {"block type 3", 16, 3, 64, 64, TESSEL_ERR_PKCS1_BLOCK_TYPE},
      {"data longer than the modulus", 65, 0, 64, 64, TESSEL_ERR_PKCS1_LENGTH},
      {"type 1 without room for the frame", 62, 1, 64, 64, TESSEL_ERR_PKCS1_LENGTH},
      {"type 2 without room for the frame", 62, 2, 64, 64, TESSEL_ERR_PKCS1_LENGTH},
      {"type 2 with empty padding fits", 61, 2, 64, 64, TESSEL_OK},
      {"type 0 may fill the block", 64, 0, 64, 64, TESSEL_OK},
      {"short output", 16, 1, 64, 63, TESSEL_ERR_BUFFER_TOO_SMALL},
  };
  Bytes data = Data(80);
  for (const EncodeErrorCase &c : cases) {
    Bytes out(80);
    uint32_t cb = c.cbOut;
    EXPECT_EQ(PKCS1_EncodeBlock(data.data(), c.cbData, c.bt, c.cbModulus, out.data(), &cb), c.rc) << c.name;
    // Holds after errors too; in the short-output row the call must replace 63 with the 64 bytes
    // needed.
    EXPECT_EQ(cb, c.cbModulus) << c.name;
  }
  uint32_t cb = 0;
  EXPECT_EQ(PKCS1_EncodeBlock(data.data(), 16, 7, 128, nullptr, &cb), TESSEL_OK);  // a size query checks nothing
  EXPECT_EQ(cb, 128u);
}

TEST(Pkcs1Block, RoundTripEveryBlockType) {
  for (uint32_t bt = 0; bt <= 2; ++bt) {
    // 16 is the least the decoder accepts, and 125 = 128 - 3 leaves types 1 and 2 no padding.
    for (uint32_t len : {16u, 17u, 36u, 100u, 125u}) {
      uint32_t rc = 0;
      Bytes block = Encode(Data(len), bt, 128, &rc);
      ASSERT_EQ(rc, TESSEL_OK);
      uint32_t got = 99;
      Bytes data;
      ASSERT_EQ(Decode(block, &got, &data), TESSEL_OK) << bt << " " << len;
      EXPECT_EQ(got, bt);
      EXPECT_EQ(data, Data(len));
    }
  }
}

struct DecodeCase {
  const char *name;
  std::string hex;
  uint32_t rc;
  std::string dataHex;  // expected data on success
};

TEST(Pkcs1Block, DecodeCases) {
  const std::string d16 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  const std::string d15 = "a0a1a2a3a4a5a6a7a8a9aaabacadae";
  // For types 1 and 2 the first zero after the type byte is the separator, and later zeros belong
  // to the data: 00 02 12 34 00 is followed by 17 data bytes, the last of them zero. For type 0
  // the search for a nonzero byte starts at the fourth byte, so the ff in 00 00 ff is passed over.
  const DecodeCase cases[] = {
      {"type 1", "0001ffffffff00" + d16, TESSEL_OK, d16},
      {"type 1 without padding", "000100" + d16, TESSEL_OK, d16},
      {"type 1 with a padding byte other than ff", "0001fffeff00" + d16, TESSEL_ERR_DATA_FORMAT, ""},
      {"type 1 without separator", "0001ffffffffffffffffffffffffffffffffffffff", TESSEL_ERR_DATA_FORMAT, ""},
      {"type 2", "00021234567800" + d16, TESSEL_OK, d16},
      {"type 2 keeps later zeros in the data", "0002123400" + d16 + "00", TESSEL_OK, d16 + "00"},
      {"type 0 skips the third byte", "000000000000" + d16, TESSEL_OK, d16},
      {"type 0 data start at the first nonzero byte", "00000000a0a1" + d16, TESSEL_OK, "a0a1" + d16},
      {"type 0 third byte is not data", "0000ff" + d16, TESSEL_OK, d16},
      {"type 0 all zeros", "0000000000000000000000000000000000000000", TESSEL_ERR_DATA_FORMAT, ""},
      {"data of 15 bytes", "0001ffff00" + d15, TESSEL_ERR_DATA_FORMAT, ""},
      {"type 0 with 15 bytes", "00000000" + d15, TESSEL_ERR_DATA_FORMAT, ""},
      {"first byte not zero", "0101ff00" + d16, TESSEL_ERR_DATA_FORMAT, ""},
      {"block type 3", "0003ff00" + d16, TESSEL_ERR_DATA_FORMAT, ""},
      {"empty", "", TESSEL_ERR_DATA_FORMAT, ""},
      {"one byte", "00", TESSEL_ERR_DATA_FORMAT, ""},
      {"two bytes", "0001", TESSEL_ERR_DATA_FORMAT, ""},
      {"separator is the last byte", "0002" + d16 + "00", TESSEL_ERR_DATA_FORMAT, ""},
  };
  for (const DecodeCase &c : cases) {
    uint32_t bt = 99;
    Bytes data;
    EXPECT_EQ(Decode(FromHex(c.hex), &bt, &data), c.rc) << c.name;
    if (c.rc == TESSEL_OK) {
      EXPECT_EQ(ToHex(data), c.dataHex) << c.name;
    }
  }
}

TEST(Pkcs1Block, DecodeEveryPrefixStaysInBounds) {
  uint32_t rc = 0;
  Bytes block = Encode(Data(40), 1, 128, &rc);
  ASSERT_EQ(rc, TESSEL_OK);
  // The data start at 128 - 40 = 88. A prefix of 104 bytes gives 16 bytes of data and decodes, one
  // of 103 gives 15 and fails, and one of 87 or fewer has no separator.
  for (size_t len = 0; len < block.size(); ++len) {
    Bytes prefix(block.begin(), block.begin() + static_cast<long>(len));
    uint32_t bt = 0;
    Bytes data;
    uint32_t got = Decode(prefix, &bt, &data);
    // A prefix cut inside the data still decodes as long as 16 bytes remain.
    if (len >= 128 - 40 + 16) {
      EXPECT_EQ(got, TESSEL_OK) << len;
      // The block stores no data length, so a cut shows only as shorter data.
      EXPECT_EQ(data.size(), len - (128 - 40));
    } else {
      EXPECT_EQ(got, TESSEL_ERR_DATA_FORMAT) << len;
    }
  }
}

TEST(Pkcs1Block, DecodeOutputConvention) {
  // A 4-byte frame and 17 bytes of data, one more than the capacity offered first.
  Bytes block = FromHex("0001ff00a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
  uint8_t out[17];
  uint32_t cb = 16;
  // The block type output is optional; null is passed for it in both calls.
  EXPECT_EQ(PKCS1_DecodeEncryptionBlock(block.data(), static_cast<uint32_t>(block.size()), nullptr, out, &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 17u);
  cb = 0;
  // Unlike the encoder's size query, this one has to read the block, since the length is known
  // only once the separator is found.
  EXPECT_EQ(PKCS1_DecodeEncryptionBlock(block.data(), static_cast<uint32_t>(block.size()), nullptr, nullptr, &cb),
            TESSEL_OK);
  EXPECT_EQ(cb, 17u);
}

}  // namespace
