// SM4 entry points: the version is chosen at each call from the features in
// use, the best one first.
#include "primitives/sm4.h"

#include "primitives/sm4_impl.h"

namespace {

using ImplGetter = const Sm4Impl* (*)();

// Best first; the portable version takes every processor.
constexpr ImplGetter kImpls[] = {Sm4_GfniAvx512, Sm4_GfniAvx2, Sm4_GfniSse,
                                 Sm4_AesniAvx2,  Sm4_AesniSse, Sm4_Portable};

const Sm4Impl& Choose()
{
    const CpuFeatures& f = Cpu_Features();
    for (ImplGetter get : kImpls) {
        const Sm4Impl* impl = get();
        if (impl != nullptr && impl->usable(f))
            return *impl;
    }
    return *Sm4_Portable();
}

}  // namespace

void Sm4_WipeBytes(void* p, size_t cb)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < cb; ++i)
        v[i] = 0;
}

void Sm4_SetKey(const uint8_t key[SM4_KEY_BYTES], bool bEncrypt, Sm4Key* pKey)
{
    Choose().expand(key, pKey->rk);
    if (bEncrypt)
        return;
    for (size_t i = 0; i < SM4_ROUNDS / 2; ++i) {
        const uint32_t t = pKey->rk[i];
        pKey->rk[i] = pKey->rk[SM4_ROUNDS - 1 - i];
        pKey->rk[SM4_ROUNDS - 1 - i] = t;
    }
}

void Sm4_Wipe(Sm4Key* pKey) { Sm4_WipeBytes(pKey->rk, sizeof pKey->rk); }

void Sm4_Block(const Sm4Key* pKey, const uint8_t in[SM4_BLOCK_BYTES], uint8_t out[SM4_BLOCK_BYTES])
{
    // A single block runs the serial code of CBC encryption from a zero
    // chaining value, the same S-box the parallel code uses.
    uint8_t iv[SM4_BLOCK_BYTES] = {};
    Choose().cbcEncrypt(pKey->rk, iv, in, out, 1);
    Sm4_WipeBytes(iv, sizeof iv);
}

void Sm4_Ecb(const Sm4Key* pKey, const uint8_t* in, uint8_t* out, size_t cbLen)
{
    const size_t n = cbLen / SM4_BLOCK_BYTES;
    if (n != 0)
        Choose().ecb(pKey->rk, in, out, n);
}

void Sm4_CbcEncrypt(const Sm4Key* pKey, uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in, uint8_t* out,
                    size_t cbLen)
{
    const size_t n = cbLen / SM4_BLOCK_BYTES;
    if (n != 0)
        Choose().cbcEncrypt(pKey->rk, iv, in, out, n);
}

void Sm4_CbcDecrypt(const Sm4Key* pKey, uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in, uint8_t* out,
                    size_t cbLen)
{
    const size_t n = cbLen / SM4_BLOCK_BYTES;
    if (n != 0)
        Choose().cbcDecrypt(pKey->rk, iv, in, out, n);
}

const char* Sm4_PathName() { return Choose().name; }
