// SM4 of primitives/ against OpenSSL on fuzzed keys, chaining values and
// texts, in every version the processor can run.
//
// Input: byte 0 picks the version (low three bits), the operation (next two
// bits: ECB encryption or decryption, CBC encryption or decryption) and
// in-place operation (bit 5); byte 1 where a CBC text is cut in two calls;
// then 16 key bytes, 16 bytes of chaining value and the text, whose whole
// blocks are used. Any difference from OpenSSL's output or chaining value
// aborts.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ossl_ptr.h"
#include "primitives/cpu_features.h"
#include "primitives/sm4.h"
#include "tests/primitives/sm4_versions.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 34)
        return 0;
    const unsigned version = (data[0] & 7) % (sizeof kSm4Versions / sizeof kSm4Versions[0]);
    const unsigned op = (data[0] >> 3) & 3;
    const bool inPlace = (data[0] >> 5) & 1;
    const bool cbc = op >= 2, encrypt = op % 2 == 0;
    const uint8_t* key = data + 2;
    const uint8_t* iv = data + 18;
    const size_t cb = (size - 34) / SM4_BLOCK_BYTES * SM4_BLOCK_BYTES;
    const std::vector<uint8_t> text(data + 34, data + 34 + cb);

    static CipherPtr ecb(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr));
    static CipherPtr cbcCipher(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> expected(cb + SM4_BLOCK_BYTES);
    int n = 0;
    Check(ctx && EVP_CipherInit_ex2(ctx.get(), cbc ? cbcCipher.get() : ecb.get(), key, cbc ? iv : nullptr,
                                    encrypt ? 1 : 0, nullptr) == 1);
    Check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1);
    Check(cb == 0 || EVP_CipherUpdate(ctx.get(), expected.data(), &n, text.data(), static_cast<int>(cb)) == 1);
    expected.resize(cb);

    Cpu_Restrict(kSm4Versions[version].allowed);
    Sm4Key k;
    Sm4_SetKey(key, encrypt, &k);
    std::vector<uint8_t> out = inPlace ? text : std::vector<uint8_t>(cb);
    const uint8_t* in = inPlace ? out.data() : text.data();
    uint8_t chain[SM4_BLOCK_BYTES];
    memcpy(chain, iv, sizeof chain);
    if (!cbc) {
        Sm4_Ecb(&k, in, out.data(), cb);
    } else {
        const size_t cut = (data[1] % (cb / SM4_BLOCK_BYTES + 1)) * SM4_BLOCK_BYTES;
        auto run = encrypt ? Sm4_CbcEncrypt : Sm4_CbcDecrypt;
        run(&k, chain, in, out.data(), cut);
        run(&k, chain, in + cut, out.data() + cut, cb - cut);
    }
    Cpu_Unrestrict();
    Check(out == expected);
    if (cbc) {
        const uint8_t* last = cb == 0 ? iv : (encrypt ? expected.data() : text.data()) + cb - SM4_BLOCK_BYTES;
        Check(memcmp(chain, last, sizeof chain) == 0);
    }
    return 0;
}
