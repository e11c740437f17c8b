// What the processor offers to the vectorised algorithms. Each algorithm
// asks at every call (one load of a struct), so that tests can narrow the
// features and run every version of the code on one machine.
#ifndef TESSEL_PRIMITIVES_CPU_FEATURES_H
#define TESSEL_PRIMITIVES_CPU_FEATURES_H

struct CpuFeatures {
    bool sse41 = false;
    bool ssse3 = false;
    bool aesni = false;
    bool pclmul = false;
    bool gfni = false;
    bool avx = false;
    bool avx2 = false;
    bool bmi1 = false;
    bool bmi2 = false;
    bool adx = false;
    bool shani = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
};

// The features in use: what the processor and the operating system support
// (AVX state saved by the OS), narrowed by Cpu_Restrict.
const CpuFeatures& Cpu_Features();

// What the processor reports, before any narrowing.
const CpuFeatures& Cpu_Detected();

// Narrows the features in use to those set in both `allowed` and the
// processor's (tests and benchmarks force each level in turn). Not
// thread-safe: call it while no other thread runs the algorithms.
void Cpu_Restrict(const CpuFeatures& allowed);

// Back to everything the processor has.
void Cpu_Unrestrict();

// A feature set with nothing: the portable code everywhere.
inline CpuFeatures Cpu_None() { return CpuFeatures{}; }

#endif
