// The software cipher engines: table look-ups, the padded encryption, the
// stepwise decryption with its held-back bytes and chaining value, the
// output convention, the error codes, and OpenSSL as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher_test_util.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

using namespace ciphertest;

namespace {

// The tests measure soft_Encrypt and the stepwise soft_Decrypt against OpenSSL, or against the raw
// engine where OpenSSL's name is null. Encrypt wraps the size query and the real call, MakeKey
// fills a record, and DecryptPieces takes that record through prepare, continue and finish in this
// order. Between steps the record carries the chaining value, the count of held-back bytes and the
// prepared schedule; the finish step clears the last two, so another decryption has to start with
// prepare. Random data comes from generators with fixed seeds, so a failure can be repeated.
struct Alg {
  const char *name;
  uint32_t id;
  const char *evp;  // OpenSSL's name; null for IDEA (checked against libgcrypt elsewhere)
  uint32_t cbKey;
  // A length of 1 marks the stream cipher: no padding is added and no bytes are held back.
  uint32_t cbBlock;
  bool cbc;
};

// The order matters. The suites below select by position: the first five entries have an OpenSSL
// name, entries 1 to 6 are the block ciphers, and entry 0 must stay RC4 for the test that prepares
// twice. A new row in the wrong place changes what those suites cover.
const Alg kAlgs[] = {
    {"RC4", ALG_RC4, "RC4", 16, 1, false},
    {"SM4_ECB", ALG_SM4_ECB, "SM4-ECB", 16, 16, false},
    {"SM4_CBC", ALG_SM4_CBC, "SM4-CBC", 16, 16, true},
    {"DES3_ECB", ALG_DES3_ECB, "DES-EDE3-ECB", 24, 8, false},
    {"DES3_CBC", ALG_DES3_CBC, "DES-EDE3-CBC", 24, 8, true},
    {"IDEA_ECB", ALG_IDEA_ECB, nullptr, 16, 8, false},
    {"IDEA_CBC", ALG_IDEA_CBC, nullptr, 16, 8, true},
};

std::string AlgName(const ::testing::TestParamInfo<Alg> &info) { return info.param.name; }
// Google Test finds this by argument-dependent lookup and prints the name for a parameter instead
// of a dump of its bytes.
void PrintTo(const Alg &a, std::ostream *os) { *os << a.name; }

// soft_Encrypt with a size query first and a buffer of exactly that size.
Bytes Encrypt(uint32_t alg, const Bytes &key, const Bytes &data) {
  uint32_t cb = 0;
  EXPECT_EQ(soft_Encrypt(data.data(), static_cast<uint32_t>(data.size()), alg, nullptr, &cb, key.data(),
                         static_cast<uint32_t>(key.size())),
            TESSEL_OK);
  Bytes out(cb);
  EXPECT_EQ(soft_Encrypt(data.data(), static_cast<uint32_t>(data.size()), alg, out.data(), &cb, key.data(),
                         static_cast<uint32_t>(key.size())),
            TESSEL_OK);
  // The second call must write the length that the size query promised.
  EXPECT_EQ(cb, out.size());
  return out;
}

Bytes Pad(const Bytes &data, uint32_t bs) {
  Bytes p = data;
  if (bs == 1) return p;
  // The count runs from 1 to bs and is never 0: 5 bytes in blocks of 8 get 3, while 16 bytes in
  // blocks of 16 get another 16. Without that extra block the last data byte would be taken for a
  // padding count.
  size_t n = bs - data.size() % bs;
  p.insert(p.end(), n, static_cast<uint8_t>(n));
  return p;
}

KEY MakeKey(const Alg &a, const Bytes &key, const Bytes &iv = {}) {
  KEY k{};
  EXPECT_EQ(SoftKey_SetParams(a.id, &k), TESSEL_OK);
  // Replaces the length set from the algorithm, so the record always states how many key bytes
  // were really copied.
  k.dwKeyLen = static_cast<uint32_t>(key.size());
  memcpy(k.bKey, key.data(), key.size());
  // With no vector given, bIV keeps its zeros; the test also avoids handing memcpy the possibly
  // null pointer of an empty vector.
  if (!iv.empty()) memcpy(k.bIV, iv.data(), iv.size());
  return k;
}

// A heap buffer of exactly n bytes (non-null even for 0), so that the
// address sanitizer sees any write past it.
struct ExactBuffer {
  std::unique_ptr<uint8_t[]> p;
  uint32_t n;
  explicit ExactBuffer(uint32_t size) : p(new uint8_t[size]), n(size) {}
};

// When a step fails, rc is that step's code and out keeps what earlier continue steps released.
struct Decrypted {
  uint32_t rc = TESSEL_OK;
  Bytes out;
};

// Decrypts ct in pieces (cuts are the piece boundaries; the last piece goes
// to the finish step), each output in a buffer of exactly the size the step
// announced. With inPlace the piece is decrypted in its own buffer.
Decrypted DecryptPieces(KEY *k, const Bytes &ct, const std::vector<size_t> &cuts, bool inPlace) {
  Decrypted d;
  d.rc = soft_Decrypt(k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr);
  if (d.rc != TESSEL_OK) return d;
  size_t from = 0;
  for (size_t cut : cuts) {
    const uint32_t cbIn = static_cast<uint32_t>(cut - from);
    uint32_t cbOut = 0;
    // A size query consumes nothing, so the same piece can be passed again below. If it did
    // consume input, the second call would process the piece twice.
    d.rc = soft_Decrypt(k, ct.data() + from, cbIn, SOFT_STEP_CONTINUE, nullptr, &cbOut);
    if (d.rc != TESSEL_OK) return d;
    // Either length can be the larger. With 10 bytes held back in a 16-byte cipher, a 10-byte
    // piece releases 16; with nothing held back, a 16-byte piece releases 0 but still needs 16
    // bytes of room when it is decrypted in place.
    ExactBuffer buf(std::max(cbOut, inPlace ? cbIn : 0u));
    const uint8_t *in = ct.data() + from;
    if (inPlace) {
      // The source pointer may be null when the ciphertext is empty, which memcpy does not allow
      // even for 0 bytes.
      if (cbIn != 0) memcpy(buf.p.get(), in, cbIn);
      in = buf.p.get();
    }
    // Goes in as the capacity, exactly the announced length, and comes back as the length written.
    uint32_t cbGot = cbOut;
    d.rc = soft_Decrypt(k, in, cbIn, SOFT_STEP_CONTINUE, buf.p.get(), &cbGot);
    if (d.rc != TESSEL_OK) return d;
    EXPECT_EQ(cbGot, cbOut) << "a continue step released another length than it announced";
    d.out.insert(d.out.end(), buf.p.get(), buf.p.get() + cbGot);
    from = cut;
  }
  const uint32_t cbIn = static_cast<uint32_t>(ct.size() - from);
  // Held-back bytes come out in this step too, so they count towards the room; removing the
  // padding can only shorten the result. The count has to be read here, because the finish step
  // resets it to 0.
  ExactBuffer buf(cbIn + k->cbPending);
  const uint8_t *in = ct.data() + from;
  if (inPlace) {
    if (cbIn != 0) memcpy(buf.p.get(), in, cbIn);
    in = buf.p.get();
  }
  uint32_t cbOut = buf.n;
  d.rc = soft_Decrypt(k, in, cbIn, SOFT_STEP_FINISH, buf.p.get(), &cbOut);
  if (d.rc == TESSEL_OK) d.out.insert(d.out.end(), buf.p.get(), buf.p.get() + cbOut);
  return d;
}

// ----------------------------------------------------------- table look-ups

TEST(SoftAlgTable, IsSoftAlgIdLooksAtTheLow16Bits) {
  // The upper half of the identifier is ignored: 0x10111 counts as 0x0111, which is RC4, and
  // 0x80000401 as 0x0401, which is SM4 ECB. A yes is therefore no promise of an engine, since
  // soft_Encrypt refuses 0x80000401.
  struct Case {
    const char *what;
    uint32_t id;
    uint32_t expected;
  } cases[] = {
      {"RC4", 0x111, 1},           {"SM4 ECB", 0x401, 1},        {"SM4 CBC", 0x402, 1},
      {"3DES ECB", 0x132, 1},      {"3DES CBC", 0x133, 1},       {"IDEA ECB", 0x341, 1},
      {"IDEA CBC", 0x342, 1},      {"AES ECB, upper bits", 0x80000401, 1},
      {"upper bits on RC4", 0x10111, 1}, {"SM1 is a device cipher", 0x101, 0},
      {"SSF33", 0x201, 0},         {"zero", 0, 0},               {"next to IDEA", 0x343, 0},
      {"DES3 without mode", 0x130, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(IsSoftAlgId(c.id), c.expected) << c.what;
}

TEST(SoftAlgTable, KeyParametersAndIvLength) {
  // Here the whole identifier counts, unlike in IsSoftAlgId: 0x402 has blocks and a vector of 16
  // bytes, but 0x80000402 falls to the defaults of key 16, block 8 and no vector. Unknown
  // identifiers, even 0, get these defaults and TESSEL_OK, so success does not mean that the
  // cipher exists.
  struct Case {
    uint32_t id;
    uint32_t keyLen, blockLen, ivLen;
  } cases[] = {
      {0x132, 24, 8, 0},  {0x133, 24, 8, 8},  {0x111, 16, 1, 0},   {0x401, 16, 16, 0},
      {0x402, 16, 16, 16}, {0x101, 16, 16, 0}, {0x102, 16, 16, 16}, {0x201, 16, 16, 0},
      {0x202, 16, 16, 16}, {0x342, 16, 8, 8},  {0x341, 16, 8, 0},   {0x80000402, 16, 8, 0},
      {0x0, 16, 8, 0},
  };
  for (const Case &c : cases) {
    KEY k{};
    // The filler shows that the lengths are really written; over a zeroed record, a vector length
    // of 0 that was never stored would pass unnoticed.
    memset(&k, 0xA5, sizeof k);
    ASSERT_EQ(SoftKey_SetParams(c.id, &k), TESSEL_OK);
    EXPECT_EQ(k.dwAlgId, c.id);
    EXPECT_EQ(k.dwKeyLen, c.keyLen) << std::hex << c.id;
    EXPECT_EQ(k.dwBlockLen, c.blockLen) << std::hex << c.id;
    EXPECT_EQ(k.dwIVLen, c.ivLen) << std::hex << c.id;
    EXPECT_EQ(Crypt_GetIVLen(c.id), c.ivLen) << std::hex << c.id;
  }
  EXPECT_EQ(SoftKey_SetParams(0x401, nullptr), TESSEL_ERR_COMMAND_PARAMETER);
}

// ---------------------------------------------------------- soft_Encrypt

TEST(SoftEncrypt, PaddedLengths) {
  // One key serves all rows: SM4 and IDEA use its first 16 bytes, triple DES and RC4 all 24.
  const Bytes key(24, 0x42);
  struct Case {
    uint32_t alg;
    uint32_t cbData, cbOut;
  } cases[] = {
      {ALG_SM4_CBC, 32, 48}, {ALG_SM4_CBC, 31, 32}, {ALG_SM4_ECB, 0, 16}, {ALG_SM4_ECB, 16, 32},
      {ALG_DES3_ECB, 5, 8},  {ALG_DES3_CBC, 8, 16}, {ALG_DES3_CBC, 0, 8}, {ALG_IDEA_CBC, 15, 16},
      {ALG_IDEA_ECB, 17, 24}, {ALG_RC4, 0, 0},      {ALG_RC4, 33, 33},
  };
  for (const Case &c : cases) {
    Bytes data(c.cbData, 0x61);
    uint32_t cb = 0;
    EXPECT_EQ(soft_Encrypt(data.data(), c.cbData, c.alg, nullptr, &cb, key.data(), 24), TESSEL_OK);
    // Whole blocks grow by a full block, as 32 bytes to 48 for SM4, while 31 bytes need just one
    // more and give 32. RC4 keeps the length.
    EXPECT_EQ(cb, c.cbOut) << std::hex << c.alg << " " << std::dec << c.cbData;
  }
}

TEST(SoftEncrypt, TripleDesEcbOfFiveBytesEndsInThreeThrees) {
  const Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  Bytes ct = Encrypt(ALG_DES3_ECB, key, FromHex("0102030405"));
  ASSERT_EQ(ct.size(), 8u);
  uint32_t rc = 0;
  Bytes block(8);
  // The raw engine decrypts without looking at the padding, so the three added bytes stay visible.
  // ECB takes no chaining value, hence the null.
  rc = SoftCipher_Crypt(ALG_DES3_ECB, key.data(), 24, nullptr, ct.data(), block.data(), 8, false);
  ASSERT_EQ(rc, TESSEL_OK);
  EXPECT_EQ(ToHex(block), "0102030405030303");
}

TEST(SoftEncrypt, OutputConvention) {
  const Bytes key(16, 7), data(20, 1);
  uint8_t out[40];
  memset(out, 0xEE, sizeof out);
  // 20 bytes pad to 32, so 31 is the largest capacity that must be refused. The needed length is
  // reported in its place.
  uint32_t cb = 31;
  EXPECT_EQ(soft_Encrypt(data.data(), 20, ALG_SM4_CBC, out, &cb, key.data(), 16), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 32u);
  EXPECT_EQ(out[0], 0xEE) << "a short buffer must not be written";
  EXPECT_EQ(soft_Encrypt(data.data(), 20, ALG_SM4_CBC, out, nullptr, key.data(), 16), TESSEL_OK);
  EXPECT_EQ(out[0], 0xEE) << "no length pointer: nothing is written";
  // RC4 adds no padding, so for it the limit is the data length itself, 20.
  cb = 19;
  EXPECT_EQ(soft_Encrypt(data.data(), 20, ALG_RC4, out, &cb, key.data(), 16), TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 20u);
  // More room than needed: the capacity of 40 must be replaced by the 32 bytes really written, and
  // the filler from out[32] on must survive.
  cb = 40;
  EXPECT_EQ(soft_Encrypt(data.data(), 20, ALG_SM4_CBC, out, &cb, key.data(), 16), TESSEL_OK);
  EXPECT_EQ(cb, 32u);
  EXPECT_EQ(out[32], 0xEE) << "nothing past the ciphertext";
}

TEST(SoftEncrypt, InPlaceEqualsSeparateBuffers) {
  std::mt19937 rng(11);
  for (const Alg &a : kAlgs) {
    Bytes key = RandomBytes(rng, a.cbKey), data = RandomBytes(rng, 37);
    Bytes expected = Encrypt(a.id, key, data);
    Bytes buf = data;
    // The buffer must have room for the padding behind the data: 37 bytes become 48 for SM4, 40
    // for the 8-byte ciphers and 37 for RC4.
    buf.resize(expected.size());
    uint32_t cb = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(soft_Encrypt(buf.data(), 37, a.id, buf.data(), &cb, key.data(), a.cbKey), TESSEL_OK) << a.name;
    EXPECT_EQ(ToHex(buf), ToHex(expected)) << a.name;
  }
}

// An output that overlaps the input in part, before or after it.
TEST(SoftEncrypt, PartlyOverlappingBuffers) {
  std::mt19937 rng(12);
  for (const Alg &a : kAlgs) {
    Bytes key = RandomBytes(rng, a.cbKey), data = RandomBytes(rng, 53);
    Bytes expected = Encrypt(a.id, key, data);
    // With a positive shift, output written early lands on input not yet read; with a negative
    // one, the end of the output still reaches into the input. The shift of 9 is more than an
    // 8-byte block and less than a 16-byte one. The arena has room for the extremes, from offset
    // 45 to 123.
    for (int shift : {-5, -1, 1, 9}) {
      Bytes arena(200, 0);
      const size_t at = 50;
      memcpy(arena.data() + at, data.data(), data.size());
      uint32_t cb = static_cast<uint32_t>(expected.size());
      ASSERT_EQ(soft_Encrypt(arena.data() + at, 53, a.id, arena.data() + at + shift, &cb, key.data(), a.cbKey),
                TESSEL_OK);
      EXPECT_EQ(ToHex(arena.data() + at + shift, cb), ToHex(expected)) << a.name << " shift " << shift;
    }
  }
}

TEST(SoftEncrypt, EmptyInputWithoutBuffer) {
  const Bytes key(16, 9);
  uint8_t out[16];
  uint32_t cb = sizeof out;
  // A null input is accepted when its length is 0. The result is one block of pure padding,
  // sixteen bytes of value 16, which the raw call below encrypts for comparison.
  ASSERT_EQ(soft_Encrypt(nullptr, 0, ALG_SM4_ECB, out, &cb, key.data(), 16), TESSEL_OK);
  ASSERT_EQ(cb, 16u);
  Bytes padBlock(16, 16), raw(16);
  ASSERT_EQ(SoftCipher_Crypt(ALG_SM4_ECB, key.data(), 16, nullptr, padBlock.data(), raw.data(), 16, true), TESSEL_OK);
  EXPECT_EQ(ToHex(out, 16), ToHex(raw));
}

TEST(SoftEncrypt, KeyBytesBeyondTheKeyLengthAreIgnored) {
  std::mt19937 rng(5);
  Bytes key = RandomBytes(rng, 32), data = RandomBytes(rng, 50);
  for (const Alg &a : kAlgs) {
    if (a.id == ALG_RC4) continue;  // RC4 keys are as long as given
    EXPECT_EQ(ToHex(Encrypt(a.id, key, data)), ToHex(Encrypt(a.id, Bytes(key.begin(), key.begin() + a.cbKey), data)))
        << a.name;
  }
}

TEST(SoftEncrypt, ErrorCodes) {
  const Bytes key(32, 3), data(10, 4);
  uint8_t out[64];
  struct Case {
    const char *what;
    uint32_t alg;
    const uint8_t *key;
    uint32_t cbKey;
    uint32_t expected;
  } cases[] = {
      {"AES ECB passes IsSoftAlgId but has no engine", 0x80000401, key.data(), 16, TESSEL_ERR_ALG_ID},
      {"SM1 runs on the device", 0x101, key.data(), 16, TESSEL_ERR_ALG_ID},
      {"SM4 with 15 key bytes", ALG_SM4_CBC, key.data(), 15, TESSEL_ERR_INPUT_LENGTH},
      {"3DES with a two-key length", ALG_DES3_CBC, key.data(), 16, TESSEL_ERR_INPUT_LENGTH},
      {"IDEA with 8 key bytes", ALG_IDEA_ECB, key.data(), 8, TESSEL_ERR_INPUT_LENGTH},
      {"RC4 with an empty key", ALG_RC4, key.data(), 0, TESSEL_ERR_INPUT_LENGTH},
      {"RC4 with 257 key bytes", ALG_RC4, key.data(), 257, TESSEL_ERR_INPUT_LENGTH},
      {"no key", ALG_SM4_ECB, nullptr, 16, TESSEL_ERR_INPUT_LENGTH},
  };
  for (const Case &c : cases) {
    uint32_t cb = sizeof out;
    EXPECT_EQ(soft_Encrypt(data.data(), 10, c.alg, out, &cb, c.key, c.cbKey), c.expected) << c.what;
  }
  // 0xFFFFFFF8 is a multiple of 8, so padding would add 8 and wrap the 32-bit length to 0. The
  // refusal has to come before any data is read, since the buffer behind the pointer holds just 10
  // bytes.
  uint32_t cb = 0;
  EXPECT_EQ(soft_Encrypt(data.data(), 0xFFFFFFF8u, ALG_DES3_ECB, nullptr, &cb, key.data(), 24),
            TESSEL_ERR_INPUT_LENGTH)
      << "padded length past 32 bits";
}

// --------------------------------------------------- against OpenSSL

class AgainstOpenSsl : public ::testing::TestWithParam<Alg> {};

// soft_Encrypt equals OpenSSL with its own padding and a zero IV, over
// lengths 0 to 100; OpenSSL decrypts ours back.
TEST_P(AgainstOpenSsl, EncryptionEqualsOpenSslForEveryLength) {
  const Alg &a = GetParam();
  OpenSslOracle oracle;
  std::mt19937 rng(a.id);
  // Left empty for ECB and RC4, which take no vector.
  const Bytes zeroIv(a.cbc ? a.cbBlock : 0, 0);
  for (size_t len = 0; len <= 100; ++len) {
    Bytes key = RandomBytes(rng, a.cbKey), data = RandomBytes(rng, len), theirs, back;
    // Padding is switched on for RC4 as well; OpenSSL adds none to a stream cipher, so the lengths
    // still agree.
    ASSERT_TRUE(oracle.Crypt(a.evp, key, zeroIv, data, true, true, &theirs)) << a.evp;
    Bytes ours = Encrypt(a.id, key, data);
    ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "length " << len;
    ASSERT_TRUE(oracle.Crypt(a.evp, key, zeroIv, ours, false, true, &back));
    ASSERT_EQ(back, data);
  }
}

// RC4 with key lengths other than the record's 16 bytes.
TEST(AgainstOpenSslRc4, KeyLengthsFromOneTo256) {
  OpenSslOracle oracle;
  std::mt19937 rng(99);
  // 1 and 256 are the accepted extremes; the error cases above refuse 0 and 257.
  for (uint32_t cbKey : {1u, 5u, 7u, 13u, 16u, 32u, 100u, 256u}) {
    Bytes key = RandomBytes(rng, cbKey), data = RandomBytes(rng, 77), theirs;
    ASSERT_TRUE(oracle.Crypt("RC4", key, {}, data, true, false, &theirs));
    EXPECT_EQ(ToHex(Encrypt(ALG_RC4, key, data)), ToHex(theirs)) << cbKey;
  }
}

// Stops before the IDEA rows, whose null OpenSSL name the oracle could not look up.
INSTANTIATE_TEST_SUITE_P(Ciphers, AgainstOpenSsl, ::testing::ValuesIn(kAlgs, kAlgs + 5), AlgName);

// ------------------------------------------------------ stepwise decryption

class Decryption : public ::testing::TestWithParam<Alg> {
 protected:
  // Ciphertext of data under a chaining value: OpenSSL's for its ciphers,
  // the raw engine over PKCS#5-padded data for IDEA.
  Bytes CipherText(const Alg &a, const Bytes &key, const Bytes &iv, const Bytes &data) {
    Bytes ct;
    if (a.evp != nullptr) {
      EXPECT_TRUE(oracle_.Crypt(a.evp, key, iv, data, true, a.cbBlock != 1, &ct));
      return ct;
    }
    ct = Pad(data, a.cbBlock);
    // The engine overwrites the chaining value as it goes, so it works on a copy. The caller still
    // needs iv to decrypt.
    Bytes chain = iv;
    EXPECT_EQ(SoftCipher_Crypt(a.id, key.data(), a.cbKey, a.cbc ? chain.data() : nullptr, ct.data(), ct.data(),
                               static_cast<uint32_t>(ct.size()), true),
              TESSEL_OK);
    return ct;
  }
  OpenSslOracle oracle_;
};

// Every split of the ciphertext between one continue step and the finish
// step, for every length 0 to 100, with a random chaining value; the
// chaining value ends as the last ciphertext block.
TEST_P(Decryption, EverySplitOfEveryLength) {
  const Alg &a = GetParam();
  std::mt19937 rng(a.id * 7);
  for (size_t len = 0; len <= 100; ++len) {
    Bytes key = RandomBytes(rng, a.cbKey), iv = a.cbc ? RandomBytes(rng, a.cbBlock) : Bytes{};
    Bytes data = RandomBytes(rng, len);
    Bytes ct = CipherText(a, key, iv, data);
    for (size_t split = 0; split <= ct.size(); ++split) {
      // A used record will not do for the next split, because its bIV has moved on to the last
      // ciphertext block.
      KEY k = MakeKey(a, key, iv);
      Decrypted d = DecryptPieces(&k, ct, {split}, false);
      ASSERT_EQ(d.rc, TESSEL_OK) << "length " << len << " split " << split;
      ASSERT_EQ(ToHex(d.out), ToHex(data)) << "length " << len << " split " << split;
      EXPECT_EQ(k.cbPending, 0u);
      EXPECT_EQ(k.pSchedule, nullptr);
      if (a.cbc) {
        // The finish step must advance the chaining value over the padding block too, although
        // part or all of that block is dropped from the output.
        EXPECT_EQ(ToHex(k.bIV, a.cbBlock), ToHex(ct.data() + ct.size() - a.cbBlock, a.cbBlock));
      }
    }
  }
}

// Many random pieces, in place and in separate buffers.
TEST_P(Decryption, RandomPiecesInPlace) {
  const Alg &a = GetParam();
  std::mt19937 rng(a.id * 13);
  for (int round = 0; round < 200; ++round) {
    size_t len = rng() % 300;
    Bytes key = RandomBytes(rng, a.cbKey), iv = a.cbc ? RandomBytes(rng, a.cbBlock) : Bytes{};
    Bytes data = RandomBytes(rng, len);
    Bytes ct = CipherText(a, key, iv, data);
    std::vector<size_t> cuts;
    for (size_t at = 0; at < ct.size();) {
      // A step of 0 is wanted: it repeats a boundary and so produces an empty piece. Boundaries at
      // or past the end are dropped, which leaves at least one byte for the finish step unless the
      // ciphertext is empty.
      at += rng() % 40;
      if (at < ct.size()) cuts.push_back(at);
    }
    for (bool inPlace : {false, true}) {
      KEY k = MakeKey(a, key, iv);
      Decrypted d = DecryptPieces(&k, ct, cuts, inPlace);
      ASSERT_EQ(d.rc, TESSEL_OK) << "round " << round << (inPlace ? " in place" : "");
      ASSERT_EQ(ToHex(d.out), ToHex(data)) << "round " << round << (inPlace ? " in place" : "");
    }
  }
}

// Output convention of the steps: a continue step's size query or short
// buffer consumes nothing; the finish step ends the decryption even when it
// only reports the length.
TEST_P(Decryption, OutputConventionOfTheSteps) {
  const Alg &a = GetParam();
  std::mt19937 rng(a.id * 17);
  Bytes key = RandomBytes(rng, a.cbKey), iv = a.cbc ? RandomBytes(rng, a.cbBlock) : Bytes{};
  Bytes data = RandomBytes(rng, 45);
  Bytes ct = CipherText(a, key, iv, data);

  KEY k = MakeKey(a, key, iv);
  ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
  // RC4 and SM4 keep a prepared state in the record; for triple DES and IDEA the pointer stays
  // null after a successful prepare, so null does not mean unprepared.
  EXPECT_EQ(k.pSchedule != nullptr, a.id == ALG_RC4 || a.id == ALG_SM4_ECB || a.id == ALG_SM4_CBC);
  const uint32_t first = 20;
  uint32_t need = 0;
  ASSERT_EQ(soft_Decrypt(&k, ct.data(), first, SOFT_STEP_CONTINUE, nullptr, &need), TESSEL_OK);
  // The last block is held back even when it is complete, because it may carry the padding. Of 20
  // bytes, SM4 releases 19 / 16 * 16 = 16 and keeps 4; the 8-byte ciphers release 19 / 8 * 8 = 16
  // as well. RC4 releases all 20.
  const uint32_t expected = a.cbBlock == 1 ? first : (first - 1) / a.cbBlock * a.cbBlock;
  EXPECT_EQ(need, expected);
  if (need > 0) {
    Bytes small(need - 1);
    uint32_t cb = need - 1;
    EXPECT_EQ(soft_Decrypt(&k, ct.data(), first, SOFT_STEP_CONTINUE, small.data(), &cb),
              TESSEL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cb, need);
  }
  // Neither the size query nor the short buffer may have moved bytes into the record, or the real
  // call below would see them twice.
  EXPECT_EQ(k.cbPending, 0u) << "nothing consumed yet";
  Bytes out(need + 1, 0xEE);
  uint32_t cb = need + 1;
  ASSERT_EQ(soft_Decrypt(&k, ct.data(), first, SOFT_STEP_CONTINUE, out.data(), &cb), TESSEL_OK);
  ASSERT_EQ(cb, need);
  EXPECT_EQ(out[need], 0xEE);
  EXPECT_EQ(ToHex(out.data(), need), ToHex(data.data(), need));

  // The finish step with a size query reports the plain length and ends.
  uint32_t rest = 0;
  ASSERT_EQ(soft_Decrypt(&k, ct.data() + first, static_cast<uint32_t>(ct.size() - first), SOFT_STEP_FINISH, nullptr,
                         &rest),
            TESSEL_OK);
  // The reported length covers this step alone: 45 - 16 = 29 for the block ciphers and 45 - 20 =
  // 25 for RC4.
  EXPECT_EQ(rest, data.size() - need);
  EXPECT_EQ(k.pSchedule, nullptr);
  EXPECT_EQ(k.cbPending, 0u);

  // A short buffer at the finish gets 8 and the length, and ends too.
  k = MakeKey(a, key, iv);
  ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
  Bytes small(data.size() - 1);
  cb = static_cast<uint32_t>(small.size());
  EXPECT_EQ(soft_Decrypt(&k, ct.data(), static_cast<uint32_t>(ct.size()), SOFT_STEP_FINISH, small.data(), &cb),
            TESSEL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, data.size());
  EXPECT_EQ(k.pSchedule, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Decryption, ::testing::ValuesIn(kAlgs), AlgName);

// ---------------------------------------------------------------- padding

class Padding : public ::testing::TestWithParam<Alg> {};

// Chosen last plain blocks, encrypted without padding, then decrypted
// through the finish step; and lengths that are not whole blocks.
TEST_P(Padding, BadPaddingAndLengths) {
  const Alg &a = GetParam();
  const uint32_t bs = a.cbBlock;
  std::mt19937 rng(a.id * 3);
  const Bytes key = RandomBytes(rng, a.cbKey);
  // Builds one plain block from a fill byte and then overwrites single positions given as index
  // and value.
  auto block = [&](uint8_t fill, std::initializer_list<std::pair<uint32_t, uint8_t>> at) {
    Bytes b(bs, fill);
    for (auto [i, v] : at) b[i] = v;
    return b;
  };
  struct Case {
    const char *what;
    Bytes lastPlain;  // the last plain block, before encryption
    int trim;         // ciphertext bytes removed (or added, when negative) afterwards
    uint32_t expected;
    uint32_t plainLen;  // of the whole result, for the accepted cases
  };
  // With two plain blocks, a full block of padding leaves bs bytes and a single padding byte
  // leaves 2 * bs - 1, which is 31 for SM4. In the row one past the block length all bytes agree
  // (17 for SM4), so just the upper limit on the count can reject it. The rows with one differing
  // byte fail unless the whole run of padding is compared.
  const Case cases[] = {
      {"a whole block of padding", block(static_cast<uint8_t>(bs), {}), 0, TESSEL_OK, bs},
      {"one byte of padding", block(0x55, {{bs - 1, 1}}), 0, TESSEL_OK, 2 * bs - 1},
      {"last byte zero", block(0x55, {{bs - 1, 0}}), 0, TESSEL_ERR_DATA_FORMAT, 0},
      {"last byte one past the block length", block(static_cast<uint8_t>(bs + 1), {}), 0, TESSEL_ERR_DATA_FORMAT, 0},
      {"last byte 0xFF", block(0xFF, {}), 0, TESSEL_ERR_DATA_FORMAT, 0},
      {"first padding byte differs", block(static_cast<uint8_t>(bs), {{0, static_cast<uint8_t>(bs - 1)}}), 0,
       TESSEL_ERR_DATA_FORMAT, 0},
      {"next to last padding byte differs", block(0x03, {{bs - 2, 0x02}}), 0, TESSEL_ERR_DATA_FORMAT, 0},
      {"one byte short of whole blocks", block(0x01, {}), 1, TESSEL_ERR_DATA_LENGTH, 0},
      {"one byte past whole blocks", block(0x01, {}), -1, TESSEL_ERR_DATA_LENGTH, 0},
  };
  for (const Case &c : cases) {
    // An ordinary block comes first, so an accepted result shows that padding is removed from the
    // last block alone.
    Bytes plain = block(0x77, {});
    plain.insert(plain.end(), c.lastPlain.begin(), c.lastPlain.end());
    Bytes iv = a.cbc ? RandomBytes(rng, bs) : Bytes{}, chain = iv, ct(plain.size());
    ASSERT_EQ(SoftCipher_Crypt(a.id, key.data(), a.cbKey, a.cbc ? chain.data() : nullptr, plain.data(), ct.data(),
                               static_cast<uint32_t>(ct.size()), true),
              TESSEL_OK);
    // Continue steps cannot know the total length, so a missing or extra byte shows up at the
    // finish step.
    if (c.trim > 0) ct.resize(ct.size() - c.trim);
    if (c.trim < 0) ct.push_back(0x00);
    for (size_t split : {size_t{0}, ct.size() / 2, ct.size()}) {
      KEY k = MakeKey(a, key, iv);
      Decrypted d = DecryptPieces(&k, ct, {split}, false);
      EXPECT_EQ(d.rc, c.expected) << c.what << ", split " << split;
      if (c.expected == TESSEL_OK) {
        EXPECT_EQ(d.out.size(), c.plainLen) << c.what;
      }
      // A rejected ciphertext must end the decryption as an accepted one does, with no schedule or
      // held-back bytes left in the record.
      EXPECT_EQ(k.pSchedule, nullptr) << c.what;
      EXPECT_EQ(k.cbPending, 0u) << c.what;
    }
  }
  // No ciphertext at all is no whole block.
  KEY k = MakeKey(a, key, Bytes(a.cbc ? bs : 0, 0));
  // The prepare step alone succeeds; the finish step then reports a length error, not a padding
  // error, because there is no last block to inspect.
  ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
  uint32_t cb = 0;
  EXPECT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_FINISH, nullptr, &cb), TESSEL_ERR_DATA_LENGTH);
}

// Starts at entry 1 to leave out RC4, which has no padding to get wrong.
INSTANTIATE_TEST_SUITE_P(BlockCiphers, Padding, ::testing::ValuesIn(kAlgs + 1, kAlgs + 7), AlgName);

// ------------------------------------------------------------- bad input

// Random ciphertexts of random lengths, each output in a buffer of exactly
// the input's size: the result code and the plain text are those an
// independent padding check over OpenSSL's unpadded decryption gives.
TEST(RandomCiphertexts, CodesMatchAnIndependentCheck) {
  OpenSslOracle oracle;
  std::mt19937 rng(2024);
  for (const Alg &a : kAlgs) {
    if (a.cbBlock == 1) continue;
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
      Bytes key = RandomBytes(rng, a.cbKey), iv = a.cbc ? RandomBytes(rng, a.cbBlock) : Bytes{};
      // Lengths run from 0 to 64, so most are not whole blocks and should give the length error.
      Bytes ct = RandomBytes(rng, rng() % 65);
      // One case in four is a real ciphertext, so that acceptance is exercised too.
      if (round % 4 == 0) {
        Bytes chain = iv;
        ct = Pad(RandomBytes(rng, rng() % 50), a.cbBlock);
        ASSERT_EQ(SoftCipher_Crypt(a.id, key.data(), a.cbKey, a.cbc ? chain.data() : nullptr, ct.data(), ct.data(),
                                   static_cast<uint32_t>(ct.size()), true),
                  TESSEL_OK);
      }
      const size_t len = ct.size();
      uint32_t expected = TESSEL_ERR_DATA_LENGTH;
      Bytes plain;
      if (len != 0 && len % a.cbBlock == 0) {
        if (a.evp != nullptr) {
          ASSERT_TRUE(oracle.Crypt(a.evp, key, iv, ct, false, false, &plain));
        } else {
          Bytes chain = iv;
          plain.resize(len);
          ASSERT_EQ(SoftCipher_Crypt(a.id, key.data(), a.cbKey, a.cbc ? chain.data() : nullptr, ct.data(),
                                     plain.data(), static_cast<uint32_t>(len), false),
                    TESSEL_OK);
        }
        const size_t n = plain.back();
        // The range is tested first: it keeps the index below from running under the start of
        // plain, since n is then at most one block and len at least one.
        bool ok = n >= 1 && n <= a.cbBlock;
        for (size_t i = 0; ok && i < n; ++i) ok = plain[len - 1 - i] == n;
        expected = ok ? TESSEL_OK : TESSEL_ERR_DATA_FORMAT;
        if (ok) plain.resize(len - n);
      }
      KEY k = MakeKey(a, key, iv);
      ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
      // Room for len bytes is enough, as valid padding takes at least one byte off.
      ExactBuffer out(static_cast<uint32_t>(len));
      uint32_t cb = out.n;
      // The input gets a buffer of exact size too, so a read past its end is caught as well as a
      // write.
      ExactBuffer in(static_cast<uint32_t>(len));
      if (len != 0) memcpy(in.p.get(), ct.data(), len);
      uint32_t rc = soft_Decrypt(&k, in.p.get(), static_cast<uint32_t>(len), SOFT_STEP_FINISH, out.p.get(), &cb);
      ASSERT_EQ(rc, expected) << a.name << " round " << round;
      if (rc == TESSEL_OK) {
        ++accepted;
        ASSERT_EQ(ToHex(out.p.get(), cb), ToHex(plain));
      }
    }
    // Guards the test itself: if no round were accepted, the comparison of plain texts would never
    // have run.
    EXPECT_GT(accepted, 0) << a.name;
  }
}

TEST(SoftDecrypt, ErrorCodes) {
  KEY good{};
  ASSERT_EQ(SoftKey_SetParams(ALG_SM4_CBC, &good), TESSEL_OK);
  struct Case {
    const char *what;
    // The lambdas capture nothing and so convert to plain function pointers. The RC4 rows change
    // the identifier but leave SM4's block length of 16 in the record; a single held-back byte is
    // refused all the same.
    void (*change)(KEY *);
    int step;
    uint32_t expected;
  } cases[] = {
      {"AES identifier in the record", [](KEY *k) { k->dwAlgId = 0x80000401; }, SOFT_STEP_PREPARE, TESSEL_ERR_ALG_ID},
      {"device cipher SM1", [](KEY *k) { k->dwAlgId = 0x101; }, SOFT_STEP_FINISH, TESSEL_ERR_ALG_ID},
      {"key shorter than SM4 needs", [](KEY *k) { k->dwKeyLen = 15; }, SOFT_STEP_PREPARE, TESSEL_ERR_INPUT_LENGTH},
      {"key length past the record", [](KEY *k) { k->dwKeyLen = 33; }, SOFT_STEP_FINISH, TESSEL_ERR_INPUT_LENGTH},
      {"RC4 without key bytes", [](KEY *k) { k->dwAlgId = ALG_RC4, k->dwKeyLen = 0; }, SOFT_STEP_PREPARE,
       TESSEL_ERR_INPUT_LENGTH},
      {"unknown step 2", [](KEY *) {}, 2, TESSEL_ERR_PARAMETER},
      {"unknown step -2", [](KEY *) {}, -2, TESSEL_ERR_PARAMETER},
      {"more held back than a block", [](KEY *k) { k->cbPending = 17; }, SOFT_STEP_CONTINUE, TESSEL_ERR_PARAMETER},
      {"RC4 never holds bytes back", [](KEY *k) { k->dwAlgId = ALG_RC4, k->cbPending = 1; }, SOFT_STEP_FINISH,
       TESSEL_ERR_PARAMETER},
  };
  uint8_t data[32] = {}, out[32];
  for (const Case &c : cases) {
    // The copy has its parameters set but has never been prepared, so the continue and finish rows
    // must fail on their checks before a schedule is needed.
    KEY k = good;
    c.change(&k);
    uint32_t cb = sizeof out;
    EXPECT_EQ(soft_Decrypt(&k, data, sizeof data, c.step, out, &cb), c.expected) << c.what;
    SoftKey_ReleaseSchedule(&k);
  }
  uint32_t cb = sizeof out;
  EXPECT_EQ(soft_Decrypt(nullptr, data, sizeof data, SOFT_STEP_FINISH, out, &cb), TESSEL_ERR_COMMAND_PARAMETER);
}

// A second prepare step replaces the state of an unfinished decryption.
TEST(SoftDecrypt, PrepareAgainStartsOver) {
  std::mt19937 rng(8);
  const Alg &a = kAlgs[0];  // RC4: the state is the position in the stream
  Bytes key = RandomBytes(rng, 16), data = RandomBytes(rng, 40);
  Bytes ct = Encrypt(a.id, key, data);
  KEY k = MakeKey(a, key);
  ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
  uint8_t junk[10];
  uint32_t cb = sizeof junk;
  ASSERT_EQ(soft_Decrypt(&k, ct.data(), 10, SOFT_STEP_CONTINUE, junk, &cb), TESSEL_OK);
  // Ten bytes of key stream are already used. DecryptPieces prepares again, which must return to
  // the start of the stream; otherwise ct[0] would meet the eleventh key stream byte. With no
  // cuts, the whole text goes to the finish step.
  Decrypted d = DecryptPieces(&k, ct, {}, false);
  ASSERT_EQ(d.rc, TESSEL_OK);
  EXPECT_EQ(d.out, data);
}

// A record freed in the middle of a decryption takes its prepared state
// with it (the leak checker of the sanitizer build sees the rest).
TEST(SoftDecrypt, FreeInTheMiddleOfADecryption) {
  for (const Alg &a : kAlgs) {
    KEY *k = nullptr;
    ASSERT_EQ(Mem_Alloc(&k, sizeof(KEY)), TESSEL_OK);
    ASSERT_EQ(SoftKey_SetParams(a.id, k), TESSEL_OK);
    ASSERT_EQ(soft_Decrypt(k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
    // Takes the address of the pointer so that it can set it to null, which keeps the caller from
    // using the freed record.
    SoftKey_Free(&k);
    EXPECT_EQ(k, nullptr) << a.name;
  }
  // A null address is accepted as well, and nothing happens.
  SoftKey_Free(nullptr);
}

}  // namespace
