// SM4 eight blocks at a time in AVX2 registers, the S-box through GFNI.
#include "primitives/sm4_impl.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "primitives/sm4_affine.h"

#define SM4_TARGET __attribute__((target("avx2,gfni")))

namespace {

#include "primitives/sm4_x86.inc"
#include "primitives/sm4_x86_xmm.inc"
#include "primitives/sm4_x86_gfni.inc"
#include "primitives/sm4_x86_ymm.inc"

// The 128-bit overload serves the key schedule through Keys, the 256-bit one the eight-block code
// through Wide.
struct GfniBox {
    SM4_TARGET static __m128i Sbox(__m128i x) { return Sm4x_GfniSbox(x); }
    SM4_TARGET static __m256i Sbox(__m256i x)
    {
        // GF2P8AFFINEQB takes one 8x8 bit matrix per 64-bit lane, so the same matrix is repeated
        // in all four.
        const __m256i in = _mm256_set1_epi64x(static_cast<long long>(kGfniInMatrix));
        const __m256i out = _mm256_set1_epi64x(static_cast<long long>(kGfniOutMatrix));
        return _mm256_gf2p8affineinv_epi64_epi8(_mm256_gf2p8affine_epi64_epi8(x, in, kGfniInConst), out,
                                                kGfniOutConst);
    }
};

// Both are needed: GFNI alone does not imply the 256-bit integer instructions.
bool Usable(const CpuFeatures& f) { return f.gfni && f.avx2; }

using Wide = Sm4x_YmmWide<GfniBox>;
using Keys = Sm4x_XmmKeys<GfniBox>;

// Only ECB and CBC decryption use Wide; their blocks can go through the cipher independently.
const Sm4Impl kImpl = {"gfni-avx2", Usable, Sm4x_Expand<Keys>, Sm4x_Ecb<Wide>, Sm4x_CbcEncryptY<Sm4x_GfniYBox, Sm4x_SseOps>,
                       Sm4x_CbcDecrypt<Wide>};

}  // namespace

const Sm4Impl* Sm4_GfniAvx2() { return &kImpl; }

#else

const Sm4Impl* Sm4_GfniAvx2() { return nullptr; }

#endif
