// The library's padded SM4 (soft_Encrypt, soft_Decrypt) under every version
// of the cipher in turn: OpenSSL's padded ciphertext for every length from 0
// to 4096 bytes in both modes, the plain text back, and a decryption fed in
// two pieces split at every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "cipher_test_util.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "primitives/cpu_features.h"
#include "primitives/sm4.h"
#include "tessel/tessel_errors.h"
#include "tests/primitives/sm4_versions.h"

using namespace ciphertest;

namespace {

// Google Test runs both test bodies once per entry of kSm4Versions, with the CPU features
// restricted before the body and released after it. The bodies loop over kModes, take the expected
// padded ciphertext from the OpenSSL oracle and compare hex strings. DecryptionKey returns a
// record that has already been through the prepare step, so the schedule is built while the
// restriction holds. The finish step ends a decryption, which is why the loops make a new record
// for each length or split.
struct Mode {
    uint32_t alg;
    const char* evp;
    bool cbc;
};
const Mode kModes[] = {{ALG_SM4_ECB, "SM4-ECB", false}, {ALG_SM4_CBC, "SM4-CBC", true}};

class Sm4Versions : public ::testing::TestWithParam<Sm4Version> {
protected:
    void SetUp() override { Cpu_Restrict(GetParam().allowed); }
    // Runs after a failed ASSERT in the body too, so one version's restriction does not leak into
    // the next.
    void TearDown() override { Cpu_Unrestrict(); }
};

std::string Name(const ::testing::TestParamInfo<Sm4Version>& info) { return Sm4TestName(info.param); }

KEY DecryptionKey(uint32_t alg, const Bytes& key, const Bytes& iv)
{
    // Zeroed so that the prepare step finds no held-back bytes and no stale schedule pointer.
    KEY k{};
    EXPECT_EQ(SoftKey_SetParams(alg, &k), TESSEL_OK);
    memcpy(k.bKey, key.data(), 16);
    // Copies 16 bytes in both modes, so ECB callers must pass a full-size vector too; an empty one
    // would be read past its end.
    memcpy(k.bIV, iv.data(), 16);
    EXPECT_EQ(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr), TESSEL_OK);
    return k;
}

TEST_P(Sm4Versions, EveryLengthEncryptsAsOpenSslAndDecryptsBack)
{
    OpenSslOracle oracle;
    std::mt19937 rng(17);
    for (const Mode& m : kModes) {
        for (uint32_t cb = 0; cb <= 4096; ++cb) {
            SCOPED_TRACE(std::string(m.evp) + ", " + std::to_string(cb) + " bytes under " + Sm4_PathName());
            const Bytes key = RandomBytes(rng, 16), data = RandomBytes(rng, cb);
            // The library encrypts CBC from a zero vector.
            Bytes expected;
            ASSERT_TRUE(oracle.Crypt(m.evp, key, m.cbc ? Bytes(16, 0) : Bytes{}, data, true, true, &expected));
            // Padding adds 1 to 16 bytes, so cb + 16 is the largest result: 16 for no data, 4112
            // for 4096 bytes.
            Bytes ct(cb + 16);
            uint32_t cbCt = static_cast<uint32_t>(ct.size());
            ASSERT_EQ(soft_Encrypt(data.data(), cb, m.alg, ct.data(), &cbCt, key.data(), 16), TESSEL_OK);
            ct.resize(cbCt);
            ASSERT_EQ(ToHex(ct), ToHex(expected));

            KEY k = DecryptionKey(m.alg, key, Bytes(16, 0));
            Bytes plain(ct.size());
            uint32_t cbPlain = static_cast<uint32_t>(plain.size());
            ASSERT_EQ(soft_Decrypt(&k, ct.data(), cbCt, SOFT_STEP_FINISH, plain.data(), &cbPlain), TESSEL_OK);
            plain.resize(cbPlain);
            ASSERT_EQ(ToHex(plain), ToHex(data));
        }
    }
}

TEST_P(Sm4Versions, StreamedDecryptionSplitAtEveryByte)
{
    // 700 bytes of text: 704 of ciphertext, more than two sets of sixteen
    // blocks, decrypted from a given vector as the enveloped data does.
    OpenSslOracle oracle;
    std::mt19937 rng(700);
    for (const Mode& m : kModes) {
        const Bytes key = RandomBytes(rng, 16), iv = m.cbc ? RandomBytes(rng, 16) : Bytes(16, 0),
                    data = RandomBytes(rng, 700);
        Bytes ct;
        ASSERT_TRUE(oracle.Crypt(m.evp, key, m.cbc ? iv : Bytes{}, data, true, true, &ct));
        // Both ends count: split 0 leaves all the work to the finish step, and split 704 gives it
        // no new input. In that last case the continue step releases 688 bytes and holds back one
        // block, from which the finish step takes the last 12.
        for (size_t split = 0; split <= ct.size(); ++split) {
            SCOPED_TRACE(std::string(m.evp) + " split at " + std::to_string(split) + " under " + Sm4_PathName());
            KEY k = DecryptionKey(m.alg, key, iv);
            Bytes out(ct.size());
            uint32_t cbFirst = static_cast<uint32_t>(out.size());
            ASSERT_EQ(soft_Decrypt(&k, ct.data(), static_cast<uint32_t>(split), SOFT_STEP_CONTINUE, out.data(), &cbFirst),
                      TESSEL_OK);
            uint32_t cbRest = static_cast<uint32_t>(out.size()) - cbFirst;
            ASSERT_EQ(soft_Decrypt(&k, ct.data() + split, static_cast<uint32_t>(ct.size() - split), SOFT_STEP_FINISH,
                                   out.data() + cbFirst, &cbRest),
                      TESSEL_OK);
            out.resize(cbFirst + cbRest);
            ASSERT_EQ(ToHex(out), ToHex(data));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Sm4Versions, ::testing::ValuesIn(kSm4Versions), Name);

}  // namespace
