// SM4 four blocks at a time in SSE registers, the S-box's inversion through
// AESENCLAST between two affine maps done with PSHUFB.
#include "primitives/sm4_impl.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "primitives/sm4_affine.h"

#define SM4_TARGET __attribute__((target("ssse3,aes")))

namespace {

#include "primitives/sm4_x86.inc"
#include "primitives/sm4_x86_xmm.inc"
#include "primitives/sm4_x86_aes.inc"

bool Usable(const CpuFeatures& f) { return f.aesni && f.ssse3; }

using Wide = Sm4x_XmmWide<Sm4x_AesBox>;
using Keys = Sm4x_XmmKeys<Sm4x_AesBox>;

const Sm4Impl kImpl = {"aesni-sse", Usable, Sm4x_Expand<Keys>, Sm4x_Ecb<Wide>, Sm4x_CbcEncryptY<Sm4x_AesYBox, Sm4x_SseOps>,
                       Sm4x_CbcDecrypt<Wide>};

}  // namespace

const Sm4Impl* Sm4_AesniSse() { return &kImpl; }

#else

const Sm4Impl* Sm4_AesniSse() { return nullptr; }

#endif
