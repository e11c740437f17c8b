// The backend's tables and conversions on their own: the translation of
// token results, the container string, and the blob conversions between
// the token interface and the library formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cryptlib/crypt_gbukey/gbukey.h"
#include "tessel/tessel_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "3026" gives 0x30 and 0x26. A lone last digit is dropped, and
// std::stoul throws on a pair that does not start as a hexadecimal number.
Bytes Hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A SEQUENCE around the hexadecimal body, with its DER length.
std::string Seq(const std::string &body) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = body.size() / 2;
  std::string len;
  // DER writes a length below 128 in one byte; from 128 on, a leading 81 announces one length
  // byte. Two 66-byte integers make 132 bytes, so the header becomes 308184. The body may not
  // exceed 255 bytes, because n >> 4 has to index one of the sixteen digits.
  if (n < 128) {
    len = {kHex[n >> 4], kHex[n & 15]};
  } else {
    len = {'8', '1', kHex[n >> 4], kHex[n & 15]};
  }
  return "30" + len + body;
}

// The rows pin two rules besides the listed codes: an unlisted value that fits 28 bits gets
// 0x60000000 added on top, so 0x0A00001D becomes 0x6A00001D, and a larger one is returned as it
// is.
TEST(MapSkfError, TranslatesEveryListedResultAndTheGeneralRule) {
  const struct {
    uint32_t rv, code;
  } rows[] = {
      {0, 0},           {0x0A000001, 12},  {0x0A000002, 20},  {0x0A000004, 14},  {0x0A000005, 3},
      {0x0A000006, 60}, {0x0A000007, 15},  {0x0A000008, 16},  {0x0A000009, 9},   {0x0A00000C, 183},
      {0x0A00000E, 2},  {0x0A00000F, 19},  {0x0A000010, 7},   {0x0A000011, 5},   {0x0A00001B, 47},
      {0x0A00001C, 96}, {0x0A000020, 8},   {0x0A000024, 168}, {0x0A000027, 168}, {0x0A000025, 166},
      {0x0A000026, 182}, {0x0A000028, 38}, {0x0A00002D, 37},  {0x0A00002F, 173}, {0x0A000030, 175},
      {0x0A000031, 172},
      // Unlisted results, among them a bad padding and a removed device:
      // never success.
      {0x0A00001D, 0x6A00001D}, {0x0A00001E, 0x6A00001E}, {0x0A00001F, 0x6A00001F},
      {0x0A000021, 0x6A000021}, {0x0A000022, 0x6A000022}, {0x0A000023, 0x6A000023},
      {0x0A000003, 0x6A000003}, {0x00000001, 0x60000001}, {0x0FFFFFFF, 0x6FFFFFFF},
      // Above 28 bits the value passes unchanged.
      {0x10000000, 0x10000000}, {0xE0000001, 0xE0000001},
  };
  for (const auto &r : rows) EXPECT_EQ(MapSkfError(r.rv), r.code) << std::hex << r.rv;
}

// A leading slash decides how the parts are read. With it the first part is the device; without it
// the text before the first slash is the application, and a string with no slash is a container
// alone. Once the container has begun, later slashes belong to it, so "A/C/" yields "A" and "C/".
TEST(ParseContainer, SplitsEveryForm) {
  const std::string c64(64, 'c');
  const std::string c63(63, 'c');
  const struct {
    const char *name;
    const char *in;
    uint32_t rc;
    const char *dev, *app, *con;
  } rows[] = {
      {"device, application, container", "/D/A/C", 0, "D", "A", "C"},
      {"container keeps further slashes", "/D/A/C/x/y", 0, "D", "A", "C/x/y"},
      {"device and application", "/D/A", 0, "D", "A", ""},
      {"device only", "/D", 0, "D", "", ""},
      {"application and container", "A/C/", 0, "", "A", "C/"},
      {"container only", "C", 0, "", "", "C"},
      {"empty device part", "//A/C", 0, "", "A", "C"},
      {"single slash", "/", 0, "", "", ""},
      {"empty string", "", 0, "", "", ""},
      {"null", nullptr, 0, "", "", ""},
  };
  for (const auto &r : rows) {
    // The fields start as "x", so an output that the parser leaves unwritten does not pass for the
    // expected empty string.
    char dev[64] = "x", app[64] = "x", con[64] = "x";
    EXPECT_EQ(ParseContainer(r.in, dev, app, con), r.rc) << r.name;
    EXPECT_STREQ(dev, r.dev) << r.name;
    EXPECT_STREQ(app, r.app) << r.name;
    EXPECT_STREQ(con, r.con) << r.name;
  }
  // 63 characters fit a field; 64 do not, in any part.
  char dev[64], app[64], con[64];
  // With the terminator, 63 characters fill the 64-byte field exactly.
  EXPECT_EQ(ParseContainer(("/D/A/" + c63).c_str(), dev, app, con), 0u);
  EXPECT_EQ(std::string(con), c63);
  // The long part takes its turn as container, device and application in the different forms. On
  // the first round the buffers still hold "D", "A" and the 63 characters from the call above, so
  // the empty strings show that a refusal clears all three outputs.
  for (const std::string &in : {"/D/A/" + c64, "/" + c64 + "/A/C", "/D/" + c64 + "/C", c64 + "/C", "A/" + c64, c64}) {
    EXPECT_EQ(ParseContainer(in.c_str(), dev, app, con), TESSEL_ERR_INPUT_LENGTH) << in;
    EXPECT_STREQ(dev, "");
    EXPECT_STREQ(app, "");
    EXPECT_STREQ(con, "");
  }
  // Outputs may be null.
  EXPECT_EQ(ParseContainer("/D/A/C", nullptr, nullptr, con), 0u);
  EXPECT_STREQ(con, "C");
}

// Null has two meanings here: slots 86, 87 and 91 exist but have no name, while 92 is past the
// end. A loop over the names therefore cannot stop at the first null.
TEST(SkfTable, NamesNinetyTwoSlotsInOrder) {
  EXPECT_STREQ(GBUKEY_SkfSlotName(0), "SKF_WaitForDevEvent");
  EXPECT_STREQ(GBUKEY_SkfSlotName(15), "SKF_VerifyPIN");
  EXPECT_STREQ(GBUKEY_SkfSlotName(48), "SKF_ECCSignData");
  EXPECT_STREQ(GBUKEY_SkfSlotName(77), "SKF_CloseHandle");
  EXPECT_STREQ(GBUKEY_SkfSlotName(84), "SKF_ECCMultAdd");
  EXPECT_STREQ(GBUKEY_SkfSlotName(85), "SKF_ECCModMultAdd");
  EXPECT_EQ(GBUKEY_SkfSlotName(86), nullptr);
  EXPECT_EQ(GBUKEY_SkfSlotName(87), nullptr);
  EXPECT_STREQ(GBUKEY_SkfSlotName(88), "EPS_ReadESealData");
  EXPECT_STREQ(GBUKEY_SkfSlotName(90), "EPS_Decrypt");
  EXPECT_EQ(GBUKEY_SkfSlotName(91), nullptr);
  EXPECT_EQ(GBUKEY_SkfSlotName(92), nullptr);
  // Slot number and struct layout must agree: the member for slot n lies n pointers from the
  // start. A member inserted, removed or moved ahead of these two shifts their offsets and fails
  // here.
  EXPECT_EQ(offsetof(SkfFunctionList, SKF_ExportPublicKey), 58 * sizeof(void *));
  EXPECT_EQ(offsetof(SkfFunctionList, EPS_ReadESealData), 88 * sizeof(void *));
}

TEST(FunctionList, FillsTheSlotsOfTheSkfBackend) {
  CRYPT_SLOT *list = GBUKEY_FuncList();
  // Together the four loops cover slots 0 to 79 without a gap: 46 must be filled and 34 must be
  // null. Filling another slot means moving it from one group to the other.
  for (int i = 0; i <= 37; ++i) EXPECT_NE(list[i], nullptr) << i;
  for (int i : {54, 55, 56, 75, 76, 77, 78, 79}) EXPECT_NE(list[i], nullptr) << i;
  for (int i = 38; i <= 53; ++i) EXPECT_EQ(list[i], nullptr) << i;
  for (int i = 57; i <= 74; ++i) EXPECT_EQ(list[i], nullptr) << i;
  // The slots with nothing to do succeed without a device.
  EXPECT_EQ(Crypt_Slot<uint32_t (*)(CRYPT_HANDLE)>(list, 3)(nullptr), 0u);
  EXPECT_EQ(Crypt_Slot<PFN_Initialize>(list, CRYPT_SLOT_INITIALIZE)(0), 0u);
}

// ------------------------------------------------------ public-key blobs

TEST(PubKeyBlob, RoundTripsRsaAndSm2AndRejectsWhatDoesNotFit) {
  // The RSA blob is 268 bytes: a 4-byte algorithm identifier, a 4-byte bit length, a 256-byte
  // modulus field at offset 8 and the 4-byte exponent at 264.
  uint8_t blob[268];
  Bytes modulus(256, 0xA5);
  // A first byte unlike the rest makes a modulus copied to the wrong offset visible in the
  // comparison.
  modulus[0] = 0xC1;
  ASSERT_EQ(PubKeyBlob_FromBytes(modulus.data(), 256, SKF_PK_RSA, blob), 0u);
  EXPECT_EQ(blob[0] | blob[1] << 8 | blob[2] << 16, 0x10000);
  EXPECT_EQ(blob[4] | blob[5] << 8, 2048);
  EXPECT_EQ(Bytes(blob + 264, blob + 268), Hex("00010001"));
  // A null output asks only for the size; the second call then fills a buffer of that size.
  uint32_t cb = 0;
  ASSERT_EQ(PubKeyBlob_ToBytes(blob, sizeof blob, nullptr, &cb), 0u);
  EXPECT_EQ(cb, 256u);
  Bytes out(cb);
  ASSERT_EQ(PubKeyBlob_ToBytes(blob, sizeof blob, out.data(), &cb), 0u);
  EXPECT_EQ(out, modulus);

  // A 1024-bit modulus sits at the end of the field.
  Bytes small(128, 0x77);
  // The field starts at 8 and 256 - 128 = 128 bytes of it stay in front, so the modulus begins at
  // offset 136. The buffer still held 0xA5 from the longer key, so the zero at 135 also proves
  // that the padding is written and not just assumed.
  ASSERT_EQ(PubKeyBlob_FromBytes(small.data(), 128, SKF_PK_RSA, blob), 0u);
  EXPECT_EQ(blob[8 + 127], 0);
  EXPECT_EQ(blob[8 + 128], 0x77);
  cb = 128;
  out.assign(128, 0);
  ASSERT_EQ(PubKeyBlob_ToBytes(blob, sizeof blob, out.data(), &cb), 0u);
  EXPECT_EQ(out, small);

  // The bytes count from 1 to 64, so x starts with 1 and y with 33. The SM2 blob is a 4-byte bit
  // length and two 64-byte fields, 132 bytes in all, with each 32-byte coordinate at the end of
  // its field: x at offset 36, y at 100.
  Bytes xy(64);
  for (int i = 0; i < 64; ++i) xy[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(PubKeyBlob_FromBytes(xy.data(), 64, SKF_PK_SM2, blob), 0u);
  EXPECT_EQ(blob[0] | blob[1] << 8, 256);
  EXPECT_EQ(blob[4 + 31], 0);
  EXPECT_EQ(blob[4 + 32], 1);
  EXPECT_EQ(blob[4 + 64 + 32], 33);
  // One byte too few is refused, but cb comes back as the 64 bytes needed, which lets the next
  // call succeed unchanged.
  cb = 63;
  out.assign(64, 0);
  EXPECT_EQ(PubKeyBlob_ToBytes(blob, 132, out.data(), &cb), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 64u);
  ASSERT_EQ(PubKeyBlob_ToBytes(blob, 132, out.data(), &cb), 0u);
  EXPECT_EQ(out, xy);

  // Keys longer than their fields, blobs shorter than their kind, bit
  // lengths beyond the fields.
  Bytes big(257, 1);
  // 257 bytes exceed the 256-byte modulus field by one; 130 bytes are two halves of 65, each one
  // more than a coordinate field holds.
  EXPECT_EQ(PubKeyBlob_FromBytes(big.data(), 257, SKF_PK_RSA, blob), TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(PubKeyBlob_FromBytes(big.data(), 130, SKF_PK_SM2, blob), TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(PubKeyBlob_FromBytes(nullptr, 64, SKF_PK_SM2, blob), TESSEL_ERR_PARAMETER);
  uint8_t bad[268] = {0};
  bad[0] = 0x08;  // 2056 bits of SM2 coordinates
  bad[1] = 0x08;
  // Read little-endian, the first word is 0x0808, that is 2056 bits or 257 bytes for a coordinate
  // field of 64.
  EXPECT_EQ(PubKeyBlob_ToBytes(bad, sizeof bad, out.data(), &cb), TESSEL_ERR_DATA_FORMAT);
  const uint8_t rsaHead[8] = {0x00, 0x00, 0x01, 0x00, 0x08, 0x10, 0x00, 0x00};  // 4104 bits
  memcpy(bad, rsaHead, 8);
  // The bit length here is 0x1008, 4104 bits or 513 bytes, about twice the modulus field.
  EXPECT_EQ(PubKeyBlob_ToBytes(bad, sizeof bad, out.data(), &cb), TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(PubKeyBlob_ToBytes(blob, 131, out.data(), &cb), TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(PubKeyBlob_ToBytes(nullptr, 268, out.data(), &cb), TESSEL_ERR_PARAMETER);
}

// ------------------------------------------------------- signature blobs

TEST(EccSignBlob, EncodesMinimalIntegersAndDecodesWithinTheFields) {
  ECCSIGNATUREBLOB blob;
  memset(&blob, 0, sizeof blob);
  // Both integers sit at the end of their 64-byte fields, so r is the number 1 and s is 32 bytes
  // long.
  blob.r[63] = 0x01;
  memset(blob.s + 32, 0x80, 32);  // top bit set: a sign byte is needed
  uint8_t der[80];
  uint32_t cb = sizeof der;
  ASSERT_EQ(EccSign_FromBlob(&blob, der, &cb), 0u);
  std::string s80;
  for (int i = 0; i < 32; ++i) s80 += "80";
  // r shrinks to 020101, 3 bytes; s takes 0221, a zero sign byte and its 32 bytes, 35 in all. The
  // sum, 38, is the 0x26 in the header.
  EXPECT_EQ(Bytes(der, der + cb), Hex("3026020101022100" + s80));

  ECCSIGNATUREBLOB back;
  // back is not initialised, so comparing the whole struct also checks that the unused leading
  // bytes are set to zero.
  ASSERT_EQ(EccSign_ToBlob(der, cb, &back), 0u);
  EXPECT_EQ(memcmp(&back, &blob, sizeof blob), 0);
  uint8_t raw[64];
  // The raw form is the last 32 bytes of r followed by those of s, so raw[31] ends r and raw[32]
  // begins s.
  SigBlob_ToRaw(&back, raw);
  EXPECT_EQ(raw[31], 1);
  EXPECT_EQ(raw[32], 0x80);

  const std::string i64 = "0240" + std::string(128, '1');
  const std::string i65 = "024100" + std::string(128, '1');    // a sign byte before 64 bytes: fits
  const std::string i65v = "0241" + std::string(130, '1');     // 65 bytes of magnitude
  const struct {
    const char *name;
    std::string hex;
    uint32_t rc;
  } cases[] = {
      {"64-byte integers", Seq(i64 + i64), 0},
      {"sign byte then 64 bytes", Seq(i65 + i65), 0},
      {"65-byte r", Seq(i65v + i64), TESSEL_ERR_DATA_FORMAT},
      {"65-byte s", Seq(i64 + i65v), TESSEL_ERR_DATA_FORMAT},
      {"trailing byte", Seq("020101020101") + "00", TESSEL_ERR_DATA_FORMAT},
  };
  for (const auto &c : cases) {
    Bytes in = Hex(c.hex);
    uint32_t rc = EccSign_ToBlob(in.data(), static_cast<uint32_t>(in.size()), &back);
    if (c.rc == 0) {
      EXPECT_EQ(rc, 0u) << c.name;
      // A 64-byte integer must fill its field from the first byte on; a sign byte left in place
      // would put 0 here instead of 0x11.
      EXPECT_EQ(back.r[0], 0x11) << c.name;
      EXPECT_EQ(back.s[63], 0x11) << c.name;
    } else {
      EXPECT_EQ(rc, c.rc) << c.name;
    }
  }
  // Not a signature at all, and no input.
  const uint8_t notSeq[] = {0x04, 0x01, 0x00};
  EXPECT_NE(EccSign_ToBlob(notSeq, sizeof notSeq, &back), 0u);
  EXPECT_NE(EccSign_ToBlob(nullptr, 10, &back), 0u);
  EXPECT_NE(EccSign_ToBlob(der, 0, &back), 0u);
  EXPECT_EQ(EccSign_ToBlob(der, cb, nullptr), TESSEL_ERR_PARAMETER);
  // Every prefix of a valid signature is refused.
  for (uint32_t n = 0; n < cb; ++n) {
    // The prefix gets a vector of its own, so a decoder that reads past n leaves the buffer
    // instead of finding the rest of the valid signature.
    Bytes prefix(der, der + n);
    EXPECT_NE(EccSign_ToBlob(prefix.data(), n, &back), 0u) << n;
  }
}

// ---------------------------------------------------------- cipher blobs

Bytes CipherBlob(const Bytes &cipher) {
  // The fixed part is 164 bytes: x and y in 64-byte fields, a 32-byte hash at 128 and the
  // ciphertext length at 160. The ciphertext follows directly.
  Bytes blob(164 + cipher.size(), 0);
  for (int i = 0; i < 32; ++i) {
    blob[32 + i] = static_cast<uint8_t>(0x80 + i);  // x, top bit set
    blob[64 + 32 + i] = static_cast<uint8_t>(i);   // y with a leading zero byte
    blob[128 + i] = static_cast<uint8_t>(0xC0 + i);
  }
  uint32_t n = static_cast<uint32_t>(cipher.size());
  memcpy(&blob[160], &n, 4);
  memcpy(&blob[164], cipher.data(), cipher.size());
  return blob;
}

TEST(Sm2CipherBlob, RoundTripsAndRejectsWhatDoesNotFit) {
  const Bytes cipher = Hex("00112233445566778899aabbccddeeff01");
  const Bytes blob = CipherBlob(cipher);
  uint32_t cb = 0;
  ASSERT_EQ(SM2Cipher_FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, &cb), 0u);
  Bytes der(cb);
  ASSERT_EQ(SM2Cipher_FromBlob(blob.data(), static_cast<uint32_t>(blob.size()), der.data(), &cb), 0u);
  // x with its sign byte, y without its leading zero, Hash, CipherText.
  EXPECT_EQ(der[2], 0x02);
  // The body is 35 + 33 + 34 + 19 = 121 bytes, so its length takes one byte and x starts at
  // der[2]. x needs 33 bytes because its top bit is set.
  EXPECT_EQ(der[3], 33);
  EXPECT_EQ(der[4], 0x00);

  uint32_t need = 0;
  ASSERT_EQ(SM2Cipher_ToBlob(der.data(), cb, nullptr, &need), 0u);
  EXPECT_EQ(need, 164 + cipher.size());
  Bytes back(need);
  uint32_t small = need - 1;
  EXPECT_EQ(SM2Cipher_ToBlob(der.data(), cb, back.data(), &small), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, need);
  ASSERT_EQ(SM2Cipher_ToBlob(der.data(), cb, back.data(), &need), 0u);
  EXPECT_EQ(back, blob);

  // A CipherLen beyond the readable blob.
  Bytes liar = blob;
  // The low length byte goes from 17 to 255, while only 17 bytes follow the fixed part.
  liar[160] = 0xFF;
  EXPECT_EQ(SM2Cipher_FromBlob(liar.data(), static_cast<uint32_t>(liar.size()), der.data(), &cb),
            TESSEL_ERR_DATA_FORMAT);
  EXPECT_EQ(SM2Cipher_FromBlob(blob.data(), 163, der.data(), &cb), TESSEL_ERR_PARAMETER);

  const std::string x = "0220" + std::string(64, '1');
  const std::string h32 = "0420" + std::string(64, '2');
  const std::string c = "0403aabbcc";
  const struct {
    const char *name;
    std::string body;
    uint32_t rc;
  } cases[] = {
      {"well formed", x + x + h32 + c, 0},
      {"Hash of 31 bytes", x + x + "041f" + std::string(62, '2') + c, TESSEL_ERR_DATA_FORMAT},
      {"Hash of 33 bytes", x + x + "0421" + std::string(66, '2') + c, TESSEL_ERR_DATA_FORMAT},
      {"x of 65 bytes", "0241" + std::string(130, '1') + x + h32 + c, TESSEL_ERR_DATA_FORMAT},
      {"y of 65 bytes", x + "0241" + std::string(130, '1') + h32 + c, TESSEL_ERR_DATA_FORMAT},
      {"x of 64 bytes", "0240" + std::string(128, '1') + x + h32 + c, 0},
      {"empty CipherText", x + x + h32 + "0400", TESSEL_ERR_DATA_FORMAT},
  };
  for (const auto &k : cases) {
    Bytes in = Hex(Seq(k.body));
    Bytes out(400);
    uint32_t cbOut = static_cast<uint32_t>(out.size());
    EXPECT_EQ(SM2Cipher_ToBlob(in.data(), static_cast<uint32_t>(in.size()), out.data(), &cbOut), k.rc) << k.name;
    in.push_back(0);  // a trailing byte is refused as well
    // The size is both input and output, so it is set back to the full 400 before the second call.
    cbOut = static_cast<uint32_t>(out.size());
    EXPECT_NE(SM2Cipher_ToBlob(in.data(), static_cast<uint32_t>(in.size()), out.data(), &cbOut), 0u) << k.name;
  }
  for (uint32_t n = 0; n < cb; ++n) {
    Bytes prefix(der.begin(), der.begin() + n);
    uint32_t cbOut = static_cast<uint32_t>(back.size());
    EXPECT_NE(SM2Cipher_ToBlob(prefix.data(), n, back.data(), &cbOut), 0u) << n;
  }
}

}  // namespace
