// SM4 four blocks at a time in SSE registers, the S-box through GFNI: one
// affine map into the AES field, then GF2P8AFFINEINVQB's inversion and the
// affine map back.
#include "primitives/sm4_impl.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "primitives/sm4_affine.h"

#define SM4_TARGET __attribute__((target("ssse3,gfni")))

namespace {

#include "primitives/sm4_x86.inc"
#include "primitives/sm4_x86_xmm.inc"
#include "primitives/sm4_x86_gfni.inc"

struct GfniBox {
    SM4_TARGET static __m128i Sbox(__m128i x) { return Sm4x_GfniSbox(x); }
};

bool Usable(const CpuFeatures& f) { return f.gfni && f.ssse3; }

using Wide = Sm4x_XmmWide<GfniBox>;
using Keys = Sm4x_XmmKeys<GfniBox>;

const Sm4Impl kImpl = {"gfni-sse", Usable, Sm4x_Expand<Keys>, Sm4x_Ecb<Wide>, Sm4x_CbcEncryptY<Sm4x_GfniYBox, Sm4x_SseOps>,
                       Sm4x_CbcDecrypt<Wide>};

}  // namespace

const Sm4Impl* Sm4_GfniSse() { return &kImpl; }

#else

const Sm4Impl* Sm4_GfniSse() { return nullptr; }

#endif
