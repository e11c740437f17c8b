// SM4 of primitives/, every version in turn (the processor's features
// narrowed with Cpu_Restrict): the examples of GB/T 32907, OpenSSL's results
// for every whole-block length up to 4096 bytes in both modes and
// directions, in place and not, the chaining value carried out of every
// call, and CBC decryption streamed in pieces split at every block.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "primitives/cpu_features.h"
#include "primitives/sm4.h"
#include "tests/ciphers/cipher_test_util.h"
#include "tests/primitives/sm4_versions.h"

using namespace ciphertest;

namespace {

// True if cpu has every feature set in needs; an empty needs is always met. The fields are listed
// by hand, so a feature added to CpuFeatures has to be added here as well, or a version needing it
// would count as runnable everywhere.
bool Has(const CpuFeatures& cpu, const CpuFeatures& needs)
{
    const bool CpuFeatures::*fields[] = {&CpuFeatures::sse41, &CpuFeatures::ssse3, &CpuFeatures::aesni,
                                         &CpuFeatures::pclmul, &CpuFeatures::gfni, &CpuFeatures::avx,
                                         &CpuFeatures::avx2, &CpuFeatures::bmi1, &CpuFeatures::bmi2,
                                         &CpuFeatures::adx, &CpuFeatures::shani, &CpuFeatures::avx512f,
                                         &CpuFeatures::avx512bw, &CpuFeatures::avx512vl};
    for (auto field : fields)
        if (needs.*field && !(cpu.*field))
            return false;
    return true;
}

std::string PathName(const ::testing::TestParamInfo<Sm4Version>& info) { return Sm4TestName(info.param); }

// The restriction is global to the process, so it is set before each test and lifted after it;
// otherwise one version's limits would carry over into the next test.
class Sm4Path : public ::testing::TestWithParam<Sm4Version> {
protected:
    void SetUp() override { Cpu_Restrict(GetParam().allowed); }
    void TearDown() override { Cpu_Unrestrict(); }
};

// The direction is fixed when the key is set: a key made for encryption cannot serve a decrypting
// call, as Sm4_Block and Sm4_Ecb take no direction of their own.
Sm4Key Key(const Bytes& key, bool bEncrypt)
{
    Sm4Key k;
    Sm4_SetKey(key.data(), bEncrypt, &k);
    return k;
}

TEST_P(Sm4Path, RunsTheVersionItSelects)
{
    // Without the needed features another version is selected, so the name could not match. Only
    // this test skips; the others still check the results of whatever version runs in its place.
    if (!Has(Cpu_Detected(), GetParam().needs))
        GTEST_SKIP() << "this processor cannot run " << GetParam().name << "; the other tests ran under "
                     << Sm4_PathName();
    EXPECT_STREQ(Sm4_PathName(), GetParam().name);
}

TEST_P(Sm4Path, PublishedExamples)
{
    // GB/T 32907, appendix A: the key encrypts itself, with the first and
    // last round keys given; then the same block a million times.
    const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    const Sm4Key enc = Key(key, true), dec = Key(key, false);
    EXPECT_EQ(enc.rk[0], 0xF12186F9u);
    EXPECT_EQ(enc.rk[31], 0x9124A012u);
    // Decryption uses the same round keys in reverse order, so its first is the last one of
    // encryption.
    EXPECT_EQ(dec.rk[0], 0x9124A012u);
    Bytes block(16);
    Sm4_Block(&enc, key.data(), block.data());
    EXPECT_EQ(ToHex(block), "681edf34d206965e86b3e94f536e4246");
    Sm4_Block(&dec, block.data(), block.data());
    EXPECT_EQ(ToHex(block), ToHex(key));

    // Starts from the key again even if the decryption above went wrong, so that the two checks
    // fail independently.
    block = key;
    for (int i = 0; i < 1000000; ++i)
        Sm4_Block(&enc, block.data(), block.data());
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

// One call of a mode, through a separate output buffer or in place.
enum class Mode { kEcbEncrypt, kEcbDecrypt, kCbcEncrypt, kCbcDecrypt };
struct ModeCase {
    const char* name;
    Mode mode;
    const char* evp;
    bool bEncrypt;
};
const ModeCase kModes[] = {
    {"ECB encryption", Mode::kEcbEncrypt, "SM4-ECB", true},
    {"ECB decryption", Mode::kEcbDecrypt, "SM4-ECB", false},
    {"CBC encryption", Mode::kCbcEncrypt, "SM4-CBC", true},
    {"CBC decryption", Mode::kCbcDecrypt, "SM4-CBC", false},
};

// iv is read and overwritten by the CBC modes and ignored by ECB. Both ECB directions make the
// same call; the direction lies in k, which must have been set up to match mode.
void RunMode(Mode mode, const Sm4Key& k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t cb)
{
    switch (mode) {
    case Mode::kEcbEncrypt:
    case Mode::kEcbDecrypt:
        Sm4_Ecb(&k, in, out, cb);
        break;
    case Mode::kCbcEncrypt:
        Sm4_CbcEncrypt(&k, iv, in, out, cb);
        break;
    case Mode::kCbcDecrypt:
        Sm4_CbcDecrypt(&k, iv, in, out, cb);
        break;
    }
}

TEST_P(Sm4Path, EveryWholeBlockLengthMatchesOpenSsl)
{
    OpenSslOracle oracle;
    std::mt19937 rng(4096);
    for (const ModeCase& m : kModes) {
        const bool cbc = m.mode == Mode::kCbcEncrypt || m.mode == Mode::kCbcDecrypt;
        // Starts at zero, where nothing may be written and the chaining value must stay as it was.
        for (size_t cb = 0; cb <= 4096; cb += 16) {
            SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(cb) + " bytes");
            const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), in = RandomBytes(rng, cb);
            Bytes expected;
            ASSERT_TRUE(oracle.Crypt(m.evp, key, cbc ? iv : Bytes{}, in, m.bEncrypt, false, &expected));
            const Sm4Key k = Key(key, m.bEncrypt);

            // RunMode overwrites the chaining value, so it works on a copy and iv stays intact for
            // the second run below.
            Bytes out(cb), chain = iv;
            RunMode(m.mode, k, chain.data(), in.data(), out.data(), cb);
            EXPECT_EQ(ToHex(out), ToHex(expected));
            if (cbc) {
                // The chaining value goes out as the last ciphertext block.
                const Bytes& ct = m.bEncrypt ? expected : in;
                // For decryption the ciphertext is the input, for encryption the output. With no
                // blocks there is no last one, and ct.end() - 16 would point before the start of
                // the buffer, so iv itself is expected.
                const Bytes last = cb == 0 ? iv : Bytes(ct.end() - 16, ct.end());
                EXPECT_EQ(ToHex(chain), ToHex(last));
            }

            // In place, CBC decryption overwrites ciphertext blocks that are still needed to
            // decrypt the block after them; a version that reads them back too late fails here and
            // not with separate buffers.
            Bytes inPlace = in;
            chain = iv;
            RunMode(m.mode, k, chain.data(), inPlace.data(), inPlace.data(), cb);
            EXPECT_EQ(ToHex(inPlace), ToHex(expected)) << "in place";
        }
    }
}

TEST_P(Sm4Path, StreamedCbcDecryptionAtEverySplit)
{
    // 50 blocks: more than two sets of the widest version and a tail, so
    // that the pieces start and end inside sets, between them and in tails.
    OpenSslOracle oracle;
    std::mt19937 rng(50);
    const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), ct = RandomBytes(rng, 50 * 16);
    Bytes expected;
    ASSERT_TRUE(oracle.Crypt("SM4-CBC", key, iv, ct, false, false, &expected));
    const Sm4Key k = Key(key, false);
    for (size_t first = 0; first <= ct.size(); first += 16) {
        // The step grows with first to limit the number of pairs: one block while first is below
        // 160, two blocks from 160, six at 800. Pieces may be empty, for example the second when
        // both cuts coincide.
        for (size_t second = first; second <= ct.size(); second += 16 * (1 + first / 160)) {
            SCOPED_TRACE("pieces end at " + std::to_string(first) + " and " + std::to_string(second));
            Bytes out(ct.size()), chain = iv;
            // chain runs through all three calls: each leaves the last ciphertext block it took
            // for the next, and an empty piece must pass it on unchanged.
            Sm4_CbcDecrypt(&k, chain.data(), ct.data(), out.data(), first);
            Sm4_CbcDecrypt(&k, chain.data(), ct.data() + first, out.data() + first, second - first);
            Sm4_CbcDecrypt(&k, chain.data(), ct.data() + second, out.data() + second, ct.size() - second);
            ASSERT_EQ(ToHex(out), ToHex(expected));
        }
    }
}

TEST_P(Sm4Path, StreamedCbcEncryptionAtEverySplit)
{
    OpenSslOracle oracle;
    std::mt19937 rng(20);
    const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), pt = RandomBytes(rng, 20 * 16);
    Bytes expected;
    ASSERT_TRUE(oracle.Crypt("SM4-CBC", key, iv, pt, true, false, &expected));
    const Sm4Key k = Key(key, true);
    // One cut at each of the 21 block boundaries from 0 to 320, so either piece may be empty. The
    // second call is right only if the first left its last output block in chain.
    for (size_t split = 0; split <= pt.size(); split += 16) {
        Bytes out(pt.size()), chain = iv;
        Sm4_CbcEncrypt(&k, chain.data(), pt.data(), out.data(), split);
        Sm4_CbcEncrypt(&k, chain.data(), pt.data() + split, out.data() + split, pt.size() - split);
        EXPECT_EQ(ToHex(out), ToHex(expected)) << "split at " << split;
    }
}

TEST_P(Sm4Path, PartialLastBlockIsLeftAlone)
{
    // 40 bytes are two whole blocks and 8 bytes over.
    const Bytes key(16, 0x42), in(40, 0x17);
    const Sm4Key k = Key(key, true);
    struct Case {
        const char* name;
        Mode mode;
    } cases[] = {{"ECB", Mode::kEcbEncrypt}, {"CBC encryption", Mode::kCbcEncrypt}, {"CBC decryption", Mode::kCbcDecrypt}};
    for (const Case& c : cases) {
        Bytes out(40, 0xEE), iv(16, 0);
        RunMode(c.mode, k, iv.data(), in.data(), out.data(), in.size());
        // Bytes 32 to 39 must keep the 0xEE they were filled with, which is 16 times the letter e
        // in hex. The check after it makes sure that the call did process the 32 bytes before
        // them, since a call that wrote nothing would pass this one.
        EXPECT_EQ(ToHex(out.data() + 32, 8), std::string(16, 'e')) << c.name;
        EXPECT_NE(ToHex(out.data(), 32), std::string(64, 'e')) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Sm4Path, ::testing::ValuesIn(kSm4Versions), PathName);

}  // namespace
