// SM4 sixteen blocks at a time in AVX-512 registers, the S-box through GFNI,
// the rotations of the linear map through VPROLD and the XORs through
// VPTERNLOGD; the serial code uses the same instructions on 128-bit
// registers.
#include "primitives/sm4_impl.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 takes the deliberately undefined pass-through operands inside the
// AVX-512 intrinsics for uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstring>

#include "primitives/sm4_affine.h"

#define SM4_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))

namespace {

#include "primitives/sm4_x86.inc"
#include "primitives/sm4_x86_gfni.inc"

constexpr int kXor3 = 0x96;  // VPTERNLOGD truth table of a ^ b ^ c

SM4_TARGET inline __m512i Sbox512(__m512i x)
{
    const __m512i in = _mm512_set1_epi64(static_cast<long long>(kGfniInMatrix));
    const __m512i out = _mm512_set1_epi64(static_cast<long long>(kGfniOutMatrix));
    return _mm512_gf2p8affineinv_epi64_epi8(_mm512_gf2p8affine_epi64_epi8(x, in, kGfniInConst), out, kGfniOutConst);
}

// The key schedule's rounds.
struct Keys {
    SM4_TARGET static __m128i KeyRound(__m128i k0, __m128i k1, __m128i k2, __m128i k3, __m128i ck)
    {
        const __m128i s = Sm4x_GfniSbox(_mm_xor_si128(_mm_ternarylogic_epi32(k1, k2, ck, kXor3), k3));
        return _mm_xor_si128(k0, _mm_ternarylogic_epi32(s, _mm_rol_epi32(s, 13), _mm_rol_epi32(s, 23), kXor3));
    }
};

// The XORs and rotations of the serial rounds (Sm4x_CbcEncryptY) through
// VPTERNLOGD and VPROLD.
struct SerialOps {
    SM4_TARGET static __m128i Xor3(__m128i a, __m128i b, __m128i c) { return _mm_ternarylogic_epi32(a, b, c, kXor3); }
    SM4_TARGET static __m128i Rotl8(__m128i x) { return _mm_rol_epi32(x, 8); }
    SM4_TARGET static __m128i Rotl16(__m128i x) { return _mm_rol_epi32(x, 16); }
    SM4_TARGET static __m128i Rotl24(__m128i x) { return _mm_rol_epi32(x, 24); }
};

SM4_TARGET inline void Transpose(__m512i& a, __m512i& b, __m512i& c, __m512i& d)
{
    const __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
    const __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
    a = _mm512_unpacklo_epi64(t0, t1);
    b = _mm512_unpackhi_epi64(t0, t1);
    c = _mm512_unpacklo_epi64(t2, t3);
    d = _mm512_unpackhi_epi64(t2, t3);
}

// Sixteen blocks in four registers: register j of a loaded set holds blocks
// 4j to 4j + 3, which the transposition in every 128-bit lane turns into
// words.
struct Wide {
    using T = __m512i;
    static constexpr size_t kBlocks = 16;

    SM4_TARGET static T Swap() { return _mm512_broadcast_i32x4(Sm4x_ByteSwapMask()); }
    SM4_TARGET static void Load(const uint8_t* p, T x[4])
    {
        const T swap = Swap();
        for (int j = 0; j < 4; ++j)
            x[j] = _mm512_shuffle_epi8(_mm512_loadu_si512(p + 64 * j), swap);
        Transpose(x[0], x[1], x[2], x[3]);
    }
    SM4_TARGET static void Blocks(const T x[4], T b[4])
    {
        const T swap = Swap();
        b[0] = x[3];
        b[1] = x[2];
        b[2] = x[1];
        b[3] = x[0];
        Transpose(b[0], b[1], b[2], b[3]);
        for (int j = 0; j < 4; ++j)
            b[j] = _mm512_shuffle_epi8(b[j], swap);
    }
    SM4_TARGET static void Store(const T x[4], uint8_t* p)
    {
        T b[4];
        Blocks(x, b);
        for (int j = 0; j < 4; ++j)
            _mm512_storeu_si512(p + 64 * j, b[j]);
    }
    SM4_TARGET static void StoreXorPrev(const T x[4], uint8_t* out, const uint8_t* in, const uint8_t* prevFirst)
    {
        T b[4];
        Blocks(x, b);
        // [prevFirst, c0, c1, c2]: the top lane of the broadcast chaining
        // value followed by the first three ciphertext blocks.
        const T first = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prevFirst)));
        const T p0 = _mm512_alignr_epi64(_mm512_loadu_si512(in), first, 6);
        const T p1 = _mm512_loadu_si512(in + 48);
        const T p2 = _mm512_loadu_si512(in + 112);
        const T p3 = _mm512_loadu_si512(in + 176);
        _mm512_storeu_si512(out, _mm512_xor_si512(b[0], p0));
        _mm512_storeu_si512(out + 64, _mm512_xor_si512(b[1], p1));
        _mm512_storeu_si512(out + 128, _mm512_xor_si512(b[2], p2));
        _mm512_storeu_si512(out + 192, _mm512_xor_si512(b[3], p3));
    }
    SM4_TARGET static T Broadcast(uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
    SM4_TARGET static T Round(T x0, T x1, T x2, T x3, T k)
    {
        const T s = Sbox512(_mm512_xor_si512(_mm512_ternarylogic_epi32(x1, x2, x3, kXor3), k));
        const T a = _mm512_ternarylogic_epi32(x0, s, _mm512_rol_epi32(s, 2), kXor3);
        const T b = _mm512_ternarylogic_epi32(_mm512_rol_epi32(s, 10), _mm512_rol_epi32(s, 18), _mm512_rol_epi32(s, 24),
                                              kXor3);
        return _mm512_xor_si512(a, b);
    }
};

bool Usable(const CpuFeatures& f) { return f.gfni && f.avx512f && f.avx512bw && f.avx512vl; }

const Sm4Impl kImpl = {"gfni-avx512", Usable, Sm4x_Expand<Keys>, Sm4x_Ecb<Wide>, Sm4x_CbcEncryptY<Sm4x_GfniYBox, SerialOps>,
                       Sm4x_CbcDecrypt<Wide>};

}  // namespace

const Sm4Impl* Sm4_GfniAvx512() { return &kImpl; }

#else

const Sm4Impl* Sm4_GfniAvx512() { return nullptr; }

#endif
