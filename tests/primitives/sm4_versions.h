// The versions of SM4 in primitives/, each with a feature set that makes
// Cpu_Restrict select it and the features a processor needs to run it; the
// tests, the constant-time check and the fuzz target go through them all.
#ifndef TESSEL_TESTS_PRIMITIVES_SM4_VERSIONS_H
#define TESSEL_TESTS_PRIMITIVES_SM4_VERSIONS_H

#include <string>

#include "primitives/cpu_features.h"

struct Sm4Version {
    const char* name;      // as Sm4_PathName() gives it
    CpuFeatures allowed;   // what Cpu_Restrict is given
    CpuFeatures needs;     // what the processor must have for the version
};

inline CpuFeatures Sm4Features(bool gfni, bool aesni, bool avx2, bool avx512)
{
    CpuFeatures f;
    f.sse41 = f.ssse3 = true;
    f.gfni = gfni;
    f.aesni = aesni;
    f.avx = f.avx2 = avx2;
    f.avx512f = f.avx512bw = f.avx512vl = avx512;
    return f;
}

inline CpuFeatures Sm4Needs(bool gfni, bool aesni, bool avx2, bool avx512)
{
    CpuFeatures f;
    f.ssse3 = !avx2 && !avx512;
    f.gfni = gfni;
    f.aesni = aesni;
    f.avx2 = avx2;
    f.avx512f = f.avx512bw = f.avx512vl = avx512;
    return f;
}

inline const Sm4Version kSm4Versions[] = {
    {"gfni-avx512", Sm4Features(true, true, true, true), Sm4Needs(true, false, false, true)},
    {"gfni-avx2", Sm4Features(true, true, true, false), Sm4Needs(true, false, true, false)},
    {"gfni-sse", Sm4Features(true, true, false, false), Sm4Needs(true, false, false, false)},
    {"aesni-avx2", Sm4Features(false, true, true, false), Sm4Needs(false, true, true, false)},
    {"aesni-sse", Sm4Features(false, true, false, false), Sm4Needs(false, true, false, false)},
    {"portable", Cpu_None(), CpuFeatures{}},
};

// The version's name as a GoogleTest parameter name ('-' becomes '_').
inline std::string Sm4TestName(const Sm4Version& v)
{
    std::string s = v.name;
    for (char& c : s)
        if (c == '-')
            c = '_';
    return s;
}

#endif
