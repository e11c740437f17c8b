// Inside the SM4 code: what each version of the cipher provides, and the
// constants and helpers all versions share. Not for use outside primitives/.
#ifndef TESSEL_PRIMITIVES_SM4_IMPL_H
#define TESSEL_PRIMITIVES_SM4_IMPL_H

#include <cstddef>
#include <cstdint>

#include "primitives/cpu_features.h"
#include "primitives/sm4.h"

// One version of the cipher. Round keys are in the order of the direction
// they run; block counts are whole blocks; in may be out.
struct Sm4Impl {
    const char* name;
    // Whether the processor features allow this version.
    bool (*usable)(const CpuFeatures& f);
    // The encryption round keys of a key.
    void (*expand)(const uint8_t key[SM4_KEY_BYTES], uint32_t rk[SM4_ROUNDS]);
    void (*ecb)(const uint32_t rk[SM4_ROUNDS], const uint8_t* in, uint8_t* out, size_t nBlocks);
    void (*cbcEncrypt)(const uint32_t rk[SM4_ROUNDS], uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in,
                       uint8_t* out, size_t nBlocks);
    void (*cbcDecrypt)(const uint32_t rk[SM4_ROUNDS], uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in,
                       uint8_t* out, size_t nBlocks);
};

// The versions. One that this processor family cannot run at all (the x86
// ones elsewhere) is null.
const Sm4Impl* Sm4_GfniAvx512();
const Sm4Impl* Sm4_GfniAvx2();
const Sm4Impl* Sm4_GfniSse();
const Sm4Impl* Sm4_AesniAvx2();
const Sm4Impl* Sm4_AesniSse();
const Sm4Impl* Sm4_Portable();

// The key schedule's system parameter FK and fixed parameters CK: byte j
// of CK[i] is (4i + j) * 7 mod 256, the first byte the most significant.
constexpr uint32_t kSm4Fk[4] = {0xA3B1BAC6u, 0x56AA3350u, 0x677D9197u, 0xB27022DCu};

struct Sm4CkTable {
    uint32_t ck[SM4_ROUNDS] = {};
    constexpr Sm4CkTable()
    {
        for (size_t i = 0; i < SM4_ROUNDS; ++i)
            for (size_t j = 0; j < 4; ++j)
                ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xFF);
    }
};
constexpr Sm4CkTable kSm4Ck{};

inline uint32_t Sm4_LoadBe32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void Sm4_StoreBe32(uint32_t v, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Clears memory that held key material or text, in a way the compiler
// cannot drop as a dead store.
void Sm4_WipeBytes(void* p, size_t cb);

#endif
