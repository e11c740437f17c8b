// SM3 of our own against OpenSSL's and the published vectors, with every
// version of the compression function forced in turn.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "primitives/cpu_features.h"
#include "primitives/sm3.h"
#include "tests/algs/test_util.h"

namespace {

// One instruction-set level and the version it must select on a processor
// that has it.
struct Level {
  const char *name;
  CpuFeatures allowed;
};

CpuFeatures Bmi2Only() {
  CpuFeatures f;
  f.bmi1 = f.bmi2 = true;
  return f;
}

CpuFeatures Avx2Level() {
  CpuFeatures f = Bmi2Only();
  f.ssse3 = f.sse41 = f.avx = f.avx2 = true;
  return f;
}

// Everything: Cpu_Restrict keeps what the processor has.
CpuFeatures AllFeatures() {
  CpuFeatures f = Avx2Level();
  f.aesni = f.pclmul = f.gfni = f.adx = f.shani = true;
  f.avx512f = f.avx512bw = f.avx512vl = true;
  return f;
}

const Level kLevels[] = {
    {"portable", Cpu_None()},
    {"bmi2", Bmi2Only()},
    {"avx2", Avx2Level()},
    {"avx512", AllFeatures()},
};

void PrintTo(const Level &l, std::ostream *os) { *os << l.name; }

bool Has(const char *name) {
  const CpuFeatures &d = Cpu_Detected();
  const std::string n = name;
  if (n == "bmi2") return d.bmi2;
  if (n == "avx2") return d.avx2 && d.bmi2;
  if (n == "avx512") return d.avx512f && d.avx512bw && d.bmi2;
  return true;
}

Bytes Theirs(const uint8_t *pb, size_t cb) {
  Bytes out(32);
  EXPECT_EQ(EVP_Digest(pb, cb, out.data(), nullptr, EVP_sm3(), nullptr), 1);
  return out;
}

Bytes Ours(const uint8_t *pb, size_t cb) {
  Bytes out(32);
  Sm3_Digest(pb, cb, out.data());
  return out;
}

// Our digest of data taken in the pieces cut at the given offsets.
Bytes OursInPieces(const Bytes &data, const std::vector<size_t> &cuts) {
  Sm3Ctx ctx;
  Sm3_Init(&ctx);
  size_t at = 0;
  for (size_t cut : cuts) {
    Sm3_Update(&ctx, data.data() + at, cut - at);
    at = cut;
  }
  Sm3_Update(&ctx, data.data() + at, data.size() - at);
  Bytes out(32);
  Sm3_Final(&ctx, out.data());
  return out;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

class Sm3Level : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override { Cpu_Restrict(GetParam().allowed); }
  void TearDown() override { Cpu_Unrestrict(); }
};

TEST_P(Sm3Level, SelectsItsVersion) {
  if (Has(GetParam().name)) EXPECT_STREQ(Sm3_Implementation(), GetParam().name);
  else RecordProperty("fallback", Sm3_Implementation());
}

TEST_P(Sm3Level, EqualsOpenSslForEveryLengthTo4096) {
  const Bytes data = Pattern(4096, 1);
  for (size_t n = 0; n <= data.size(); ++n)
    ASSERT_EQ(Ours(data.data(), n), Theirs(data.data(), n)) << "length " << n;
}

// Inputs at the end of a page and buffers not aligned to anything.
TEST_P(Sm3Level, EqualsOpenSslAtEveryAlignment) {
  const Bytes data = Pattern(1024 + 64, 2);
  for (size_t off = 0; off < 64; ++off)
    for (size_t n : {1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000})
      ASSERT_EQ(Ours(data.data() + off, n), Theirs(data.data() + off, n)) << off << "+" << n;
}

TEST_P(Sm3Level, EverySplitOfAStreamGivesTheSameDigest) {
  const Bytes data = Pattern(300, 3);
  const Bytes want = Theirs(data.data(), data.size());
  for (size_t i = 0; i <= data.size(); ++i) ASSERT_EQ(OursInPieces(data, {i}), want) << "split at " << i;
  // Every pair of cuts of a shorter input: pieces of every size around
  // block boundaries, empty ones included.
  const Bytes small = Pattern(150, 4);
  const Bytes wantSmall = Theirs(small.data(), small.size());
  for (size_t i = 0; i <= small.size(); ++i)
    for (size_t j = i; j <= small.size(); ++j)
      ASSERT_EQ(OursInPieces(small, {i, j}), wantSmall) << "cuts " << i << ", " << j;
}

TEST_P(Sm3Level, RandomMultiPieceSplits) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const Bytes data = Pattern(rng() % 5000, static_cast<uint32_t>(round));
    std::vector<size_t> cuts;
    for (size_t at = 0; data.size() > 0;) {
      at += rng() % (rng() % 2 ? 70 : 700);
      if (at >= data.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(OursInPieces(data, cuts), Theirs(data.data(), data.size())) << "round " << round;
  }
}

TEST_P(Sm3Level, PublishedVectors) {
  const std::string dir = CryptographyVectorsDir();
  ASSERT_FALSE(dir.empty()) << "python3-cryptography-vectors is not installed (./test.sh installs it)";
  int cases = 0;
  for (const VectorRecord &r : ReadVectorFile(dir + "/hashes/SM3/oscca.txt")) {
    if (!r.count("Len") || !r.count("Msg") || !r.count("MD")) continue;
    Bytes msg = FromHex(r.at("Msg"));
    msg.resize(std::stoul(r.at("Len")) / 8);
    EXPECT_EQ(ToHex(Ours(msg.data(), msg.size())), r.at("MD")) << "Len=" << r.at("Len");
    // The same byte by byte.
    std::vector<size_t> cuts;
    for (size_t i = 1; i < msg.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(ToHex(OursInPieces(msg, cuts)), r.at("MD")) << "Len=" << r.at("Len") << " byte by byte";
    ++cases;
  }
  EXPECT_GE(cases, 5);
}

// A long stream in uneven pieces against OpenSSL fed the same pieces.
Bytes StreamBoth(uint64_t total, Bytes *theirs) {
  const Bytes chunk = Pattern((1 << 20) + 13, 6);
  Sm3Ctx ctx;
  Sm3_Init(&ctx);
  MdCtxPtr md(EVP_MD_CTX_new());
  EXPECT_TRUE(md != nullptr && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1);
  uint64_t done = 0;
  for (size_t piece = 0; done < total; ++piece) {
    size_t n = chunk.size() - (piece * 7) % 61;
    if (n > total - done) n = static_cast<size_t>(total - done);
    const uint8_t *p = chunk.data() + (piece * 7) % 61;
    Sm3_Update(&ctx, p, n);
    EXPECT_EQ(EVP_DigestUpdate(md.get(), p, n), 1);
    done += n;
  }
  Bytes ours(32);
  theirs->assign(32, 0);
  Sm3_Final(&ctx, ours.data());
  unsigned int len = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(md.get(), theirs->data(), &len), 1);
  return ours;
}

// 64 MiB at each level runs every version over many thousand blocks taken
// in pieces that start at every offset of a block.
TEST_P(Sm3Level, LongStreamEqualsOpenSsl) {
  Bytes theirs;
  Bytes ours = StreamBoth(uint64_t{64} << 20, &theirs);
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Levels, Sm3Level, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

// More than 4 GiB, so that the byte count passes 2^32 and the bit length
// in the padding needs its upper word. That part of the code is the same
// for every version, so the full length runs once, with the best version
// of this processor (the per-level runs above take 64 MiB each).
TEST(Sm3, StreamOfMoreThan4GiBEqualsOpenSsl) {
  Bytes theirs;
  Bytes ours = StreamBoth((uint64_t{4} << 30) + 100, &theirs);
  EXPECT_EQ(ours, theirs) << Sm3_Implementation();
}

// A context copied in the middle of a stream goes on by itself.
TEST(Sm3, CopiedContextForksTheComputation) {
  const Bytes data = Pattern(500, 7);
  Sm3Ctx a;
  Sm3_Init(&a);
  Sm3_Update(&a, data.data(), 100);
  Sm3Ctx b = a;
  Sm3_Update(&a, data.data() + 100, 400);
  Sm3_Update(&b, data.data() + 100, 50);
  Bytes da(32), db(32);
  Sm3_Final(&a, da.data());
  Sm3_Final(&b, db.data());
  EXPECT_EQ(da, Theirs(data.data(), 500));
  EXPECT_EQ(db, Theirs(data.data(), 150));
}

}  // namespace
