// Published vectors for the software ciphers: the SM4 examples of GB/T 32907
// and the vector files of python3-cryptography-vectors (SM4, three-key
// triple DES, IDEA, RC4).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher_test_util.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "tessel/tessel_errors.h"

using namespace ciphertest;

namespace {

// SoftCipher_Crypt over a copy of the input; the chaining value is copied too.
Bytes Raw(uint32_t alg, const Bytes &key, Bytes iv, const Bytes &in, bool enc, uint32_t *pRc = nullptr) {
  // The output is as long as the input because this path adds no padding, so block ciphers need
  // whole blocks here. An empty iv is passed as a null pointer. A failed call is recorded but does
  // not stop the test, and the caller still gets a buffer of the full size.
  Bytes out(in.size());
  uint32_t rc = SoftCipher_Crypt(alg, key.data(), static_cast<uint32_t>(key.size()), iv.empty() ? nullptr : iv.data(),
                                 in.data(), out.data(), static_cast<uint32_t>(in.size()), enc);
  if (pRc != nullptr) *pRc = rc;
  EXPECT_EQ(rc, TESSEL_OK);
  return out;
}

TEST(Sm4Standard, ExampleOneEncryptsAndDecrypts) {
  // In this example the plaintext is the same 16 bytes as the key, which is why key is also passed
  // as the input.
  const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
  EXPECT_EQ(ToHex(Raw(ALG_SM4_ECB, key, {}, key, true)), "681edf34d206965e86b3e94f536e4246");
  EXPECT_EQ(ToHex(Raw(ALG_SM4_ECB, key, {}, FromHex("681edf34d206965e86b3e94f536e4246"), false)), ToHex(key));

  // Through the padded engine: the same first block, then one block of padding.
  Bytes out(32);
  // Holds the capacity of out on the way in and the length written on the way out: 16 bytes of
  // input plus a full padding block make 32.
  uint32_t cb = 32;
  ASSERT_EQ(soft_Encrypt(key.data(), 16, ALG_SM4_ECB, out.data(), &cb, key.data(), 16), TESSEL_OK);
  ASSERT_EQ(cb, 32u);
  EXPECT_EQ(ToHex(out.data(), 16), "681edf34d206965e86b3e94f536e4246");
  // ECB blocks do not depend on each other, so the second one can be decrypted alone. PKCS#7 fills
  // it with its own length, 16 times 0x10, and the raw call leaves those bytes in place.
  EXPECT_EQ(ToHex(Raw(ALG_SM4_ECB, key, {}, Bytes(out.begin() + 16, out.end()), false)),
            ToHex(Bytes(16, 0x10)));
}

TEST(Sm4Standard, ExampleTwoMillionIterations) {
  const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
  Bytes block = key;
  // Input and output are the same buffer, so each pass encrypts the result of the one before, and
  // the cipher has to work in place. The assertion ends the test at the first failing pass.
  for (int i = 0; i < 1000000; ++i)
    ASSERT_EQ(SoftCipher_Crypt(ALG_SM4_ECB, key.data(), 16, nullptr, block.data(), block.data(), 16, true), TESSEL_OK);
  EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

struct VectorFile {
  const char *path;
  uint32_t alg;
};

// Key of a record: KEY, or KEY1 KEY2 KEY3, or KEYs three times.
Bytes RecordKey(const VectorRecord &r) {
  // The three layouts are tried in turn. An 8-byte KEYs becomes 24 bytes, the same key three
  // times, and KEY1 to KEY3 are joined in that order. An absent field reads as empty bytes, so a
  // record without KEY2 would give a shorter key, not an error here.
  if (r.Has("KEY")) return r.Get("KEY");
  if (r.Has("KEYs")) {
    Bytes k = r.Get("KEYs"), all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), k.begin(), k.end());
    return all;
  }
  Bytes all = r.Get("KEY1"), k2 = r.Get("KEY2"), k3 = r.Get("KEY3");
  all.insert(all.end(), k2.begin(), k2.end());
  all.insert(all.end(), k3.begin(), k3.end());
  return all;
}

class BlockVectorFile : public ::testing::TestWithParam<VectorFile> {};

// Every record in both directions; NESSIE's iterated encryptions as well.
TEST_P(BlockVectorFile, EveryRecordBothWays) {
  const VectorFile &f = GetParam();
  std::vector<VectorRecord> records = ReadVectorFile(f.path);
  ASSERT_FALSE(records.empty()) << "missing " << VectorRoot() << f.path
                                << " (apt-get install python3-cryptography-vectors)";
  for (const VectorRecord &r : records) {
    SCOPED_TRACE(std::string(f.path) + ":" + std::to_string(r.line));
    // ECB records carry no IV; Get then returns empty bytes, which Raw turns into a null pointer.
    const Bytes key = RecordKey(r), iv = r.Get("IV"), pt = r.Get("PLAINTEXT"), ct = r.Get("CIPHERTEXT");
    // A missing PLAINTEXT also reads as empty, and without this check an empty comparison could
    // pass unnoticed. The sizes must agree as well, because Raw neither adds nor strips padding.
    ASSERT_FALSE(pt.empty());
    ASSERT_EQ(pt.size(), ct.size());
    EXPECT_EQ(ToHex(Raw(f.alg, key, iv, pt, true)), ToHex(ct));
    EXPECT_EQ(ToHex(Raw(f.alg, key, iv, ct, false)), ToHex(pt));
    const std::pair<const char *, int> iterated[] = {{"CIPHERTEXT100", 100}, {"CIPHERTEXT1000", 1000}};
    for (const auto &[name, times] : iterated) {
      if (!r.Has(name)) continue;
      // Each count starts again from the plaintext, so the run of 1000 does not build on the run
      // of 100. Only the data is fed back: Raw works on a copy of iv, so every pass begins with
      // the record's own.
      Bytes x = pt;
      for (int i = 0; i < times; ++i) x = Raw(f.alg, key, iv, x, true);
      EXPECT_EQ(ToHex(x), ToHex(r.Get(name))) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BlockVectorFile,
    ::testing::Values(VectorFile{"SM4/draft-ribose-cfrg-sm4-10-ecb.txt", ALG_SM4_ECB},
                      VectorFile{"SM4/draft-ribose-cfrg-sm4-10-cbc.txt", ALG_SM4_CBC},
                      VectorFile{"3DES/ECB/TECBMMT3.rsp", ALG_DES3_ECB},
                      VectorFile{"3DES/ECB/TECBinvperm.rsp", ALG_DES3_ECB},
                      VectorFile{"3DES/ECB/TECBpermop.rsp", ALG_DES3_ECB},
                      VectorFile{"3DES/ECB/TECBsubtab.rsp", ALG_DES3_ECB},
                      VectorFile{"3DES/ECB/TECBvarkey.rsp", ALG_DES3_ECB},
                      VectorFile{"3DES/ECB/TECBvartext.rsp", ALG_DES3_ECB},
                      VectorFile{"3DES/CBC/TCBCMMT3.rsp", ALG_DES3_CBC},
                      VectorFile{"3DES/CBC/TCBCinvperm.rsp", ALG_DES3_CBC},
                      VectorFile{"3DES/CBC/TCBCpermop.rsp", ALG_DES3_CBC},
                      VectorFile{"3DES/CBC/TCBCsubtab.rsp", ALG_DES3_CBC},
                      VectorFile{"3DES/CBC/TCBCvarkey.rsp", ALG_DES3_CBC},
                      VectorFile{"3DES/CBC/TCBCvartext.rsp", ALG_DES3_CBC},
                      VectorFile{"IDEA/idea-ecb.txt", ALG_IDEA_ECB},
                      VectorFile{"IDEA/idea-cbc.txt", ALG_IDEA_CBC}),
    [](const ::testing::TestParamInfo<VectorFile> &info) {
      // Test names may hold only letters, digits and underscores, and must differ within the
      // suite. The folder is dropped, so "IDEA/idea-ecb.txt" becomes "idea_ecb_txt"; two files
      // with the same base name in different folders would clash.
      std::string name = info.param.path;
      name = name.substr(name.rfind('/') + 1);
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

class Rc4VectorFile : public ::testing::TestWithParam<const char *> {};

// RFC 6229 keystream pieces at their offsets: encryption of zeros through
// soft_Encrypt, and decryption through soft_Decrypt with the stream carried
// across a continue step that skips to the offset.
TEST_P(Rc4VectorFile, KeystreamAtOffsets) {
  std::vector<VectorRecord> records = ReadVectorFile(std::string("ARC4/") + GetParam());
  ASSERT_FALSE(records.empty()) << "missing ARC4/" << GetParam();
  for (const VectorRecord &r : records) {
    SCOPED_TRACE(std::string(GetParam()) + ":" + std::to_string(r.line));
    const Bytes key = r.Get("KEY"), pt = r.Get("PLAINTEXT"), ct = r.Get("CIPHERTEXT");
    // The offset is a decimal count of bytes; at() throws if the record has no OFFSET.
    const size_t offset = std::stoul(r.fields.at("OFFSET"));
    // Ends the test before the memcpy below could copy more than 32 bytes, a 256-bit key, into
    // k.bKey.
    ASSERT_LE(key.size(), 32u);

    // RC4 XORs its keystream into the data, so zeros come out as the keystream itself. The buffer
    // covers the skipped part and the piece: offset 16 with a 16-byte piece takes 32 bytes, and
    // the last 16 are compared.
    Bytes zeros(offset + pt.size(), 0), out(zeros.size());
    uint32_t cb = static_cast<uint32_t>(out.size());
    ASSERT_EQ(soft_Encrypt(zeros.data(), cb, ALG_RC4, out.data(), &cb, key.data(), static_cast<uint32_t>(key.size())),
              TESSEL_OK);
    ASSERT_EQ(cb, zeros.size());
    EXPECT_EQ(ToHex(out.data() + offset, pt.size()), ToHex(ct));

    KEY k{};
    ASSERT_EQ(SoftKey_SetParams(ALG_RC4, &k), TESSEL_OK);
    // Length and key bytes are set after SoftKey_SetParams, so the record's values are the ones in
    // place when the prepare step runs, whatever the call put there.
    k.dwKeyLen = static_cast<uint32_t>(key.size());
    memcpy(k.bKey, key.data(), key.size());
    ASSERT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
    // One byte more than needed, so that data() still points at real storage when the offset is 0.
    Bytes skip(offset + 1);
    uint32_t cbSkip = static_cast<uint32_t>(offset);
    // The output is thrown away; the call serves to move the stream forward by offset bytes, so
    // that the finish step starts at the right keystream byte.
    ASSERT_EQ(soft_Decrypt(&k, zeros.data(), cbSkip, SOFT_STEP_CONTINUE, skip.data(), &cbSkip), TESSEL_OK);
    Bytes plain(ct.size());
    uint32_t cbPlain = static_cast<uint32_t>(plain.size());
    ASSERT_EQ(soft_Decrypt(&k, ct.data(), cbPlain, SOFT_STEP_FINISH, plain.data(), &cbPlain), TESSEL_OK);
    EXPECT_EQ(ToHex(plain), ToHex(pt));
    // The finish step must leave no schedule behind in the key; the test makes no separate call to
    // release one.
    EXPECT_EQ(k.pSchedule, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Rc4VectorFile,
                         ::testing::Values("arc4.txt", "rfc-6229-40.txt", "rfc-6229-56.txt", "rfc-6229-64.txt",
                                           "rfc-6229-80.txt", "rfc-6229-128.txt", "rfc-6229-192.txt",
                                           "rfc-6229-256.txt"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           // The same rule for test names applies here: "rfc-6229-40.txt" becomes
                           // "rfc_6229_40_txt".
                           std::string name = info.param;
                           for (char &ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
