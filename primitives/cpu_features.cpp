/*
 * Reads the processor's feature bits once at program start and keeps two sets: what was detected,
 * which stays constant, and what is in use, which begins as a copy. Restricting replaces the
 * second set with an intersection, and unrestricting copies the first back. The accessors return
 * references, so a held reference sees later changes to the set in use.
 */
#include "primitives/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define TESSEL_X86 1
#include <cpuid.h>
#endif

namespace {

#ifdef TESSEL_X86
// XGETBV faults unless the system has enabled it, so Detect checks the OSXSAVE bit first.
unsigned long long ReadXcr0()
{
    unsigned int eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}
#endif

CpuFeatures Detect()
{
    CpuFeatures f;
#ifdef TESSEL_X86
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    f.ssse3 = (c >> 9) & 1;
    f.sse41 = (c >> 19) & 1;
    f.aesni = (c >> 25) & 1;
    f.pclmul = (c >> 1) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avxBit = (c >> 28) & 1;
    unsigned long long xcr0 = osxsave ? ReadXcr0() : 0;
    // Bits 1 and 2 cover the XMM and YMM state; the ZMM test adds bits 5 to 7. An xcr0 of 0x7
    // allows AVX but not AVX-512, and 0xe7 allows both.
    const bool ymmSaved = (xcr0 & 0x6) == 0x6;
    const bool zmmSaved = (xcr0 & 0xe6) == 0xe6;
    f.avx = avxBit && ymmSaved;

    // Beyond the highest leaf CPUID may return unrelated data, so leaf 7 is read just when it
    // exists.
    unsigned int maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.bmi1 = (b >> 3) & 1;
        f.avx2 = f.avx && ((b >> 5) & 1);
        f.bmi2 = (b >> 8) & 1;
        f.adx = (b >> 19) & 1;
        f.shani = (b >> 29) & 1;
        f.avx512f = zmmSaved && ((b >> 16) & 1);
        f.avx512bw = f.avx512f && ((b >> 30) & 1);
        f.avx512vl = f.avx512f && ((b >> 31) & 1);
        f.gfni = (c >> 8) & 1;
    }
#endif
    return f;
}

// A field added to CpuFeatures needs a line here too, or it stays false after every Cpu_Restrict.
CpuFeatures And(const CpuFeatures& x, const CpuFeatures& y)
{
    CpuFeatures r;
    r.sse41 = x.sse41 && y.sse41;
    r.ssse3 = x.ssse3 && y.ssse3;
    r.aesni = x.aesni && y.aesni;
    r.pclmul = x.pclmul && y.pclmul;
    r.gfni = x.gfni && y.gfni;
    r.avx = x.avx && y.avx;
    r.avx2 = x.avx2 && y.avx2;
    r.bmi1 = x.bmi1 && y.bmi1;
    r.bmi2 = x.bmi2 && y.bmi2;
    r.adx = x.adx && y.adx;
    r.shani = x.shani && y.shani;
    r.avx512f = x.avx512f && y.avx512f;
    r.avx512bw = x.avx512bw && y.avx512bw;
    r.avx512vl = x.avx512vl && y.avx512vl;
    return r;
}

// The order matters: objects in one file are initialised top to bottom, and g_inUse copies
// g_detected.
const CpuFeatures g_detected = Detect();
CpuFeatures g_inUse = g_detected;

}  // namespace

const CpuFeatures& Cpu_Detected() { return g_detected; }
const CpuFeatures& Cpu_Features() { return g_inUse; }
// Starts from the detected set, so a second call replaces the first restriction instead of adding
// to it.
void Cpu_Restrict(const CpuFeatures& allowed) { g_inUse = And(g_detected, allowed); }
void Cpu_Unrestrict() { g_inUse = g_detected; }
