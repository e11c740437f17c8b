// SM4 eight blocks at a time in AVX2 registers, the S-box's inversion
// through AESENCLAST on each 128-bit half (the register-wide AES
// instructions are a feature of their own).
#include "primitives/sm4_impl.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "primitives/sm4_affine.h"

// Each function carries this target itself, so Usable below has to test the same two features.
#define SM4_TARGET __attribute__((target("avx2,aes")))

namespace {

#include "primitives/sm4_x86.inc"
#include "primitives/sm4_x86_xmm.inc"
#include "primitives/sm4_x86_ymm.inc"
#include "primitives/sm4_x86_aes.inc"

// Looks up both nibbles of each byte and XORs the halves. Byte 0x12 through the kAesIn tables
// gives 0x0E ^ 0xDC = 0xD2.
SM4_TARGET inline __m256i NibbleMap256(__m256i x, const uint8_t lo[16], const uint8_t hi[16])
{
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i tlo = _mm256_broadcastsi128_si256(Sm4x_Load16(lo));
    const __m256i thi = _mm256_broadcastsi128_si256(Sm4x_Load16(hi));
    // The 16-bit shift drags in bits of the neighbouring byte; the mask drops them and keeps bit 7
    // clear, which would make PSHUFB return zero.
    return _mm256_xor_si256(_mm256_shuffle_epi8(tlo, _mm256_and_si256(x, mask)),
                            _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi16(x, 4), mask)));
}

// An Sbox declared here hides the base's overloads, so the using-declaration brings them back.
struct AesBox256 : Sm4x_AesBox {
    using Sm4x_AesBox::Sbox;
    SM4_TARGET static __m256i Sbox(__m256i x)
    {
        // AESENCLAST also shifts rows, and this order cancels that: byte 1 moves to place 5, from
        // which ShiftRows returns it to place 1.
        const __m256i invShiftRows =
            _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
        const __m256i y = _mm256_shuffle_epi8(NibbleMap256(x, kAesInLo, kAesInHi), invShiftRows);
        const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(y), _mm_setzero_si128());
        const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(y, 1), _mm_setzero_si128());
        return NibbleMap256(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), kAesOutLo, kAesOutHi);
    }
};

bool Usable(const CpuFeatures& f) { return f.aesni && f.avx2; }

using Wide = Sm4x_YmmWide<AesBox256>;
using Keys = Sm4x_XmmKeys<Sm4x_AesBox>;

// CBC encryption stays serial, since each block needs the ciphertext before it.
const Sm4Impl kImpl = {"aesni-avx2", Usable, Sm4x_Expand<Keys>, Sm4x_Ecb<Wide>, Sm4x_CbcEncryptY<Sm4x_AesYBox, Sm4x_SseOps>,
                       Sm4x_CbcDecrypt<Wide>};

}  // namespace

const Sm4Impl* Sm4_AesniAvx2() { return &kImpl; }

#else

// Choose skips a null entry.
const Sm4Impl* Sm4_AesniAvx2() { return nullptr; }

#endif
