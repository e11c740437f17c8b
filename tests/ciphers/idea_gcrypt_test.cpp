// IDEA against libgcrypt: the padded engine over lengths 0 to 100, the raw
// modes with chosen chaining values, the stepwise decryption of
// libgcrypt's ciphertexts, and keys whose subkeys hit the special cases of
// the multiplication (the word 0 standing for 2^16).
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cipher_test_util.h"
#include "cryptlib/algs/idea.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "tessel/tessel_errors.h"

using namespace ciphertest;

namespace {

class Gcrypt {
 public:
  Gcrypt() { gcry_check_version(nullptr); }
  // libgcrypt's IDEA over whole blocks, ECB or CBC from iv.
  Bytes Crypt(const Bytes &key, const Bytes &iv, const Bytes &in, bool cbc, bool enc) {
    gcry_cipher_hd_t h = nullptr;
    Bytes out(in.size());
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_IDEA, cbc ? GCRY_CIPHER_MODE_CBC : GCRY_CIPHER_MODE_ECB, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    if (cbc) {
      EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
    }
    gcry_error_t e = enc ? gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size())
                         : gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size());
    EXPECT_EQ(e, 0u);
    gcry_cipher_close(h);
    return out;
  }
};

Bytes Pad8(const Bytes &data) {
  Bytes p = data;
  size_t n = 8 - data.size() % 8;
  p.insert(p.end(), n, static_cast<uint8_t>(n));
  return p;
}

Bytes SoftEncrypt(uint32_t alg, const Bytes &key, const Bytes &data) {
  uint32_t cb = 0;
  EXPECT_EQ(soft_Encrypt(data.data(), static_cast<uint32_t>(data.size()), alg, nullptr, &cb, key.data(), 16),
            TESSEL_OK);
  Bytes out(cb);
  EXPECT_EQ(soft_Encrypt(data.data(), static_cast<uint32_t>(data.size()), alg, out.data(), &cb, key.data(), 16),
            TESSEL_OK);
  return out;
}

TEST(IdeaAgainstGcrypt, PaddedEngineForEveryLength) {
  Gcrypt g;
  std::mt19937 rng(341);
  const Bytes zeroIv(8, 0);
  for (size_t len = 0; len <= 100; ++len) {
    Bytes key = RandomBytes(rng, 16), data = RandomBytes(rng, len);
    EXPECT_EQ(ToHex(SoftEncrypt(ALG_IDEA_ECB, key, data)), ToHex(g.Crypt(key, {}, Pad8(data), false, true)))
        << "ECB length " << len;
    EXPECT_EQ(ToHex(SoftEncrypt(ALG_IDEA_CBC, key, data)), ToHex(g.Crypt(key, zeroIv, Pad8(data), true, true)))
        << "CBC length " << len;
  }
}

// libgcrypt's CBC ciphertexts under random vectors decrypt through the
// stepwise engine, in two pieces at a random cut.
TEST(IdeaAgainstGcrypt, StepwiseDecryptionOfGcryptCiphertexts) {
  Gcrypt g;
  std::mt19937 rng(342);
  for (size_t len = 0; len <= 100; ++len) {
    Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 8), data = RandomBytes(rng, len);
    Bytes ct = g.Crypt(key, iv, Pad8(data), true, true);
    KEY k{};
    ASSERT_EQ(SoftKey_SetParams(ALG_IDEA_CBC, &k), TESSEL_OK);
    memcpy(k.bKey, key.data(), 16);
    memcpy(k.bIV, iv.data(), 8);
    ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
    const uint32_t cut = static_cast<uint32_t>(rng() % (ct.size() + 1));
    Bytes out(ct.size());
    uint32_t cb1 = static_cast<uint32_t>(out.size());
    ASSERT_EQ(soft_Decrypt(&k, ct.data(), cut, SOFT_STEP_CONTINUE, out.data(), &cb1), TESSEL_OK);
    uint32_t cb2 = static_cast<uint32_t>(out.size()) - cb1;
    ASSERT_EQ(soft_Decrypt(&k, ct.data() + cut, static_cast<uint32_t>(ct.size()) - cut, SOFT_STEP_FINISH,
                           out.data() + cb1, &cb2),
              TESSEL_OK);
    out.resize(cb1 + cb2);
    EXPECT_EQ(ToHex(out), ToHex(data)) << "length " << len << " cut " << cut;
  }
}

// Keys made of the words 0, 1 and 0xFFFF give subkeys 0 (2^16) and 1, the
// edge cases of the multiplication and of its inverse.
TEST(IdeaAgainstGcrypt, RawModesWithSpecialKeysAndVectors) {
  Gcrypt g;
  std::mt19937 rng(343);
  std::vector<Bytes> keys = {Bytes(16, 0x00), Bytes(16, 0xFF), FromHex("00010001000100010001000100010001"),
                             FromHex("0000ffff00000001ffff000000010000"), FromHex("00000000000000000000000000000001")};
  for (int i = 0; i < 50; ++i) keys.push_back(RandomBytes(rng, 16));
  for (const Bytes &key : keys) {
    for (const Bytes &data : {Bytes(64, 0x00), Bytes(64, 0xFF), RandomBytes(rng, 64)}) {
      Bytes iv = RandomBytes(rng, 8);
      for (bool cbc : {false, true}) {
        const uint32_t alg = cbc ? ALG_IDEA_CBC : ALG_IDEA_ECB;
        Bytes ours(64), chain = iv;
        ASSERT_EQ(SoftCipher_Crypt(alg, key.data(), 16, chain.data(), data.data(), ours.data(), 64, true), TESSEL_OK);
        Bytes theirs = g.Crypt(key, iv, data, cbc, true);
        ASSERT_EQ(ToHex(ours), ToHex(theirs)) << ToHex(key) << (cbc ? " CBC" : " ECB");
        if (cbc) {
          EXPECT_EQ(ToHex(chain), ToHex(theirs.data() + 56, 8)) << "chaining value is the last block";
        }
        Bytes back(64);
        chain = iv;
        ASSERT_EQ(SoftCipher_Crypt(alg, key.data(), 16, chain.data(), theirs.data(), back.data(), 64, false),
                  TESSEL_OK);
        ASSERT_EQ(ToHex(back), ToHex(data)) << ToHex(key) << (cbc ? " CBC" : " ECB");
      }
    }
  }
}

// The decryption schedule inverts the encryption schedule block by block,
// in place, over random keys and blocks.
TEST(IdeaSchedule, DecryptionUndoesEncryption) {
  std::mt19937 rng(344);
  for (int i = 0; i < 2000; ++i) {
    Bytes key = RandomBytes(rng, 16), block = RandomBytes(rng, 8), orig = block;
    IdeaSchedule enc, dec;
    IDEA_SetEncryptKey(&enc, key.data());
    IDEA_SetDecryptKey(&dec, &enc);
    IDEA_Block(&enc, block.data(), block.data());
    ASSERT_NE(block, orig);
    IDEA_Block(&dec, block.data(), block.data());
    ASSERT_EQ(block, orig) << ToHex(key);
  }
}

}  // namespace
