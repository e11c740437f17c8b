// Multiplication modulo the SM2 prime with MULX and the two carry chains of
// ADCX/ADOX (BMI2 and ADX), for x86-64. Inline assembly, so the rest of the
// build keeps the plain instruction set; FpAdx may run only where
// Cpu_Features reports both.
//
// One Montgomery multiplication, operand-scanning: each row adds a_i·b to a
// window of six limbs, then the lowest limb m of the window is cancelled by
// adding m·p, which for this prime is m·(p + 1) - m with m·(p + 1)/2^64 =
// m·2^192 + m - (m << 32) - (m << 32)·2^128, made of shifts (no
// multiplication). The window rotates through the registers A0..A5. The
// value stays below 2p, so one subtraction of p at the end reduces it.
// Included by sm2_field.h only.
#ifndef TESSEL_CRYPTLIB_ALGS_SM2_FIELD_ADX_H
#define TESSEL_CRYPTLIB_ALGS_SM2_FIELD_ADX_H

#if defined(__x86_64__)
// Computes a·b·2^-256 mod p and a²·2^-256 mod p on Montgomery-form elements. FpAdx is the entry
// point and forwards to two assembly routines, which work in registers, reduce with shifts of the
// lowest limb, and choose between the value and the value less p without a branch. Operands must
// be below p and results are again below p, so a result can go straight into another operation or
// a limb-by-limb comparison. No state is kept; Fe and kP must be declared before the include. The
// macro exists only in the x86-64 branch, so code that names FpAdx can test for it.
#define TESSEL_SM2_HAVE_ADX 1

namespace sm2 {

namespace adx_detail {

// Before and after each row the running value stays below b + p: adding a_i·b and m·p, with a_i
// and m at most 2^64 - 1, and dividing by 2^64 cannot take it past that bound. With b below p this
// is under 2p, so the fifth limb of the window is 0 or 1 between rows.
__attribute__((always_inline)) inline Fe MontMulAdx(const Fe &a, const Fe &b) {
  // X and Y carry partial products, then the low and high words of m << 32. For m =
  // 0x0000000500000007, X is 0x0000000700000000 and Y is 5. Z is needed only for the final
  // subtraction.
  uint64_t A0, A1, A2, A3, A4, A5, X, Y, Z;
  // Each xorl of a window register gives the next row a zero top limb and also clears CF and OF,
  // which the ADCX and ADOX chains need at their start. MULX and MOV leave flags alone, so both
  // chains survive between additions; the zero for the last carries is therefore loaded with movl,
  // as another xorl would wipe them. A cancelled lowest limb is never written back, because its
  // register becomes the next top limb. Outputs are early-clobber since they are written while a
  // and b are still being read, and the extra "m" operands tell the compiler that the arrays
  // themselves are read.
  __asm__(
    "movq 0(%[a]), %%rdx\n\t"
    "mulxq 0(%[b]), %[A0], %[A1]\n\t"
    "mulxq 8(%[b]), %[X], %[A2]\n\t"
    "addq %[X], %[A1]\n\t"
    "mulxq 16(%[b]), %[X], %[A3]\n\t"
    "adcq %[X], %[A2]\n\t"
    "mulxq 24(%[b]), %[X], %[A4]\n\t"
    "adcq %[X], %[A3]\n\t"
    "adcq $0, %[A4]\n\t"
    "xorl %k[A5], %k[A5]\n\t"
    "rorxq $32, %[A0], %[Y]\n\t"
    "movq %[A0], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "addq %[A0], %[A1]\n\t"
    "adcq $0, %[A2]\n\t"
    "adcq $0, %[A3]\n\t"
    "adcq %[A0], %[A4]\n\t"
    "adcq $0, %[A5]\n\t"
    "subq %[X], %[A1]\n\t"
    "sbbq %[Y], %[A2]\n\t"
    "sbbq %[X], %[A3]\n\t"
    "sbbq %[Y], %[A4]\n\t"
    "sbbq $0, %[A5]\n\t"
    "movq 8(%[a]), %%rdx\n\t"
    "xorl %k[A0], %k[A0]\n\t"
    "mulxq 0(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A1]\n\t"
    "adoxq %[Y], %[A2]\n\t"
    "mulxq 8(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A2]\n\t"
    "adoxq %[Y], %[A3]\n\t"
    "mulxq 16(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A3]\n\t"
    "adoxq %[Y], %[A4]\n\t"
    "mulxq 24(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A4]\n\t"
    "adoxq %[Y], %[A5]\n\t"
    "movl $0, %k[X]\n\t"
    "adcxq %[X], %[A5]\n\t"
    "adoxq %[X], %[A0]\n\t"
    "adcxq %[X], %[A0]\n\t"
    "rorxq $32, %[A1], %[Y]\n\t"
    "movq %[A1], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "addq %[A1], %[A2]\n\t"
    "adcq $0, %[A3]\n\t"
    "adcq $0, %[A4]\n\t"
    "adcq %[A1], %[A5]\n\t"
    "adcq $0, %[A0]\n\t"
    "subq %[X], %[A2]\n\t"
    "sbbq %[Y], %[A3]\n\t"
    "sbbq %[X], %[A4]\n\t"
    "sbbq %[Y], %[A5]\n\t"
    "sbbq $0, %[A0]\n\t"
    "movq 16(%[a]), %%rdx\n\t"
    "xorl %k[A1], %k[A1]\n\t"
    "mulxq 0(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A2]\n\t"
    "adoxq %[Y], %[A3]\n\t"
    "mulxq 8(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A3]\n\t"
    "adoxq %[Y], %[A4]\n\t"
    "mulxq 16(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A4]\n\t"
    "adoxq %[Y], %[A5]\n\t"
    "mulxq 24(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A5]\n\t"
    "adoxq %[Y], %[A0]\n\t"
    "movl $0, %k[X]\n\t"
    "adcxq %[X], %[A0]\n\t"
    "adoxq %[X], %[A1]\n\t"
    "adcxq %[X], %[A1]\n\t"
    "rorxq $32, %[A2], %[Y]\n\t"
    "movq %[A2], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "addq %[A2], %[A3]\n\t"
    "adcq $0, %[A4]\n\t"
    "adcq $0, %[A5]\n\t"
    "adcq %[A2], %[A0]\n\t"
    "adcq $0, %[A1]\n\t"
    "subq %[X], %[A3]\n\t"
    "sbbq %[Y], %[A4]\n\t"
    "sbbq %[X], %[A5]\n\t"
    "sbbq %[Y], %[A0]\n\t"
    "sbbq $0, %[A1]\n\t"
    "movq 24(%[a]), %%rdx\n\t"
    "xorl %k[A2], %k[A2]\n\t"
    "mulxq 0(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A3]\n\t"
    "adoxq %[Y], %[A4]\n\t"
    "mulxq 8(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A4]\n\t"
    "adoxq %[Y], %[A5]\n\t"
    "mulxq 16(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A5]\n\t"
    "adoxq %[Y], %[A0]\n\t"
    "mulxq 24(%[b]), %[X], %[Y]\n\t"
    "adcxq %[X], %[A0]\n\t"
    "adoxq %[Y], %[A1]\n\t"
    "movl $0, %k[X]\n\t"
    "adcxq %[X], %[A1]\n\t"
    "adoxq %[X], %[A2]\n\t"
    "adcxq %[X], %[A2]\n\t"
    "rorxq $32, %[A3], %[Y]\n\t"
    "movq %[A3], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "addq %[A3], %[A4]\n\t"
    "adcq $0, %[A5]\n\t"
    "adcq $0, %[A0]\n\t"
    "adcq %[A3], %[A1]\n\t"
    "adcq $0, %[A2]\n\t"
    "subq %[X], %[A4]\n\t"
    "sbbq %[Y], %[A5]\n\t"
    "sbbq %[X], %[A0]\n\t"
    "sbbq %[Y], %[A1]\n\t"
    "sbbq $0, %[A2]\n\t"
    "movq %[A4], %[X]\n\t"
    "movq %[A5], %[Y]\n\t"
    "movq %[A0], %[Z]\n\t"
    "movq %[A1], %[A3]\n\t"
    "subq $-1, %[X]\n\t"
    "sbbq %[p1], %[Y]\n\t"
    "sbbq $-1, %[Z]\n\t"
    "sbbq %[p3], %[A3]\n\t"
    "sbbq $0, %[A2]\n\t"
    "cmovcq %[A4], %[X]\n\t"
    "cmovcq %[A5], %[Y]\n\t"
    "cmovcq %[A0], %[Z]\n\t"
    "cmovcq %[A1], %[A3]\n\t"
      : [A0] "=&r"(A0), [A1] "=&r"(A1), [A2] "=&r"(A2), [A3] "=&r"(A3), [A4] "=&r"(A4), [A5] "=&r"(A5),
        [X] "=&r"(X), [Y] "=&r"(Y), [Z] "=&r"(Z)
      : [a] "r"(a.w), [b] "r"(b.w), [p1] "m"(kP.w[1]), [p3] "m"(kP.w[3]), "m"(a), "m"(b)
      : "rdx", "cc");
  (void)A0;
  (void)A1;
  (void)A2;
  (void)A4;
  (void)A5;
  // The window ends in A4, A5, A0, A1 with its top in A2, and A3, free after the fourth round,
  // holds the last limb of the difference. A final borrow restores the undiminished value: p - 1
  // stays p - 1, while p becomes 0, so zero has a single form.
  return Fe{{X, Y, Z, A3}};
}

// The square: the six cross products once, doubled, plus the four squares;
// then the low half is reduced alone (four rounds as above, each adding
// below a fresh top limb, giving at most p) and the high half added, which
// stays below 2p.
__attribute__((always_inline)) inline Fe MontSqrAdx(const Fe &a) {
  // T0..T7 first hold the whole 512-bit square. T0..T3 are then reused for the reduced low half,
  // and T4 for the top limb of the result once the high half has been added.
  uint64_t T0, T1, T2, T3, T4, T5, T6, T7, X, Y, Z;
  // The product a1·a3 comes before a1·a2 because it continues the carry chain of the a0 row into
  // T4 and the fresh limb T5. Doubling moves the bit shifted out of T6 into T7, and the four
  // squares go in as one unbroken carry chain. In each reduction round Z starts as m, takes the
  // carries and borrows, and replaces the cancelled limb as the new top; the value fits four limbs
  // after every round, so no fifth is kept. Once a is no longer read, rdx catches the carry of the
  // final addition, zeroed by movl to preserve CF.
  __asm__(
    "movq 0(%[a]), %%rdx\n\t"
    "mulxq 8(%[a]), %[T1], %[T2]\n\t"
    "mulxq 16(%[a]), %[X], %[T3]\n\t"
    "addq %[X], %[T2]\n\t"
    "mulxq 24(%[a]), %[X], %[T4]\n\t"
    "adcq %[X], %[T3]\n\t"
    "movq 8(%[a]), %%rdx\n\t"
    "mulxq 24(%[a]), %[X], %[T5]\n\t"
    "adcq %[X], %[T4]\n\t"
    "adcq $0, %[T5]\n\t"
    "mulxq 16(%[a]), %[X], %[Y]\n\t"
    "addq %[X], %[T3]\n\t"
    "adcq %[Y], %[T4]\n\t"
    "adcq $0, %[T5]\n\t"
    "movq 16(%[a]), %%rdx\n\t"
    "mulxq 24(%[a]), %[X], %[T6]\n\t"
    "addq %[X], %[T5]\n\t"
    "adcq $0, %[T6]\n\t"
    "xorl %k[T7], %k[T7]\n\t"
    "adcxq %[T1], %[T1]\n\t"
    "adcxq %[T2], %[T2]\n\t"
    "adcxq %[T3], %[T3]\n\t"
    "adcxq %[T4], %[T4]\n\t"
    "adcxq %[T5], %[T5]\n\t"
    "adcxq %[T6], %[T6]\n\t"
    "adcxq %[T7], %[T7]\n\t"
    "movq 0(%[a]), %%rdx\n\t"
    "mulxq %%rdx, %[T0], %[X]\n\t"
    "addq %[X], %[T1]\n\t"
    "movq 8(%[a]), %%rdx\n\t"
    "mulxq %%rdx, %[X], %[Y]\n\t"
    "adcq %[X], %[T2]\n\t"
    "adcq %[Y], %[T3]\n\t"
    "movq 16(%[a]), %%rdx\n\t"
    "mulxq %%rdx, %[X], %[Y]\n\t"
    "adcq %[X], %[T4]\n\t"
    "adcq %[Y], %[T5]\n\t"
    "movq 24(%[a]), %%rdx\n\t"
    "mulxq %%rdx, %[X], %[Y]\n\t"
    "adcq %[X], %[T6]\n\t"
    "adcq %[Y], %[T7]\n\t"
    "rorxq $32, %[T0], %[Y]\n\t"
    "movq %[T0], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "movq %[T0], %[Z]\n\t"
    "addq %[T0], %[T1]\n\t"
    "adcq $0, %[T2]\n\t"
    "adcq $0, %[T3]\n\t"
    "adcq $0, %[Z]\n\t"
    "subq %[X], %[T1]\n\t"
    "sbbq %[Y], %[T2]\n\t"
    "sbbq %[X], %[T3]\n\t"
    "sbbq %[Y], %[Z]\n\t"
    "movq %[Z], %[T0]\n\t"
    "rorxq $32, %[T1], %[Y]\n\t"
    "movq %[T1], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "movq %[T1], %[Z]\n\t"
    "addq %[T1], %[T2]\n\t"
    "adcq $0, %[T3]\n\t"
    "adcq $0, %[T0]\n\t"
    "adcq $0, %[Z]\n\t"
    "subq %[X], %[T2]\n\t"
    "sbbq %[Y], %[T3]\n\t"
    "sbbq %[X], %[T0]\n\t"
    "sbbq %[Y], %[Z]\n\t"
    "movq %[Z], %[T1]\n\t"
    "rorxq $32, %[T2], %[Y]\n\t"
    "movq %[T2], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "movq %[T2], %[Z]\n\t"
    "addq %[T2], %[T3]\n\t"
    "adcq $0, %[T0]\n\t"
    "adcq $0, %[T1]\n\t"
    "adcq $0, %[Z]\n\t"
    "subq %[X], %[T3]\n\t"
    "sbbq %[Y], %[T0]\n\t"
    "sbbq %[X], %[T1]\n\t"
    "sbbq %[Y], %[Z]\n\t"
    "movq %[Z], %[T2]\n\t"
    "rorxq $32, %[T3], %[Y]\n\t"
    "movq %[T3], %[X]\n\t"
    "shlq $32, %[X]\n\t"
    "movl %k[Y], %k[Y]\n\t"
    "movq %[T3], %[Z]\n\t"
    "addq %[T3], %[T0]\n\t"
    "adcq $0, %[T1]\n\t"
    "adcq $0, %[T2]\n\t"
    "adcq $0, %[Z]\n\t"
    "subq %[X], %[T0]\n\t"
    "sbbq %[Y], %[T1]\n\t"
    "sbbq %[X], %[T2]\n\t"
    "sbbq %[Y], %[Z]\n\t"
    "movq %[Z], %[T3]\n\t"
    "addq %[T4], %[T0]\n\t"
    "adcq %[T5], %[T1]\n\t"
    "adcq %[T6], %[T2]\n\t"
    "adcq %[T7], %[T3]\n\t"
    "movl $0, %%edx\n\t"
    "adcq $0, %%rdx\n\t"
    "movq %[T0], %[X]\n\t"
    "movq %[T1], %[Y]\n\t"
    "movq %[T2], %[Z]\n\t"
    "movq %[T3], %[T4]\n\t"
    "subq $-1, %[X]\n\t"
    "sbbq %[p1], %[Y]\n\t"
    "sbbq $-1, %[Z]\n\t"
    "sbbq %[p3], %[T4]\n\t"
    "sbbq $0, %%rdx\n\t"
    "cmovcq %[T0], %[X]\n\t"
    "cmovcq %[T1], %[Y]\n\t"
    "cmovcq %[T2], %[Z]\n\t"
    "cmovcq %[T3], %[T4]\n\t"
      : [T0] "=&r"(T0), [T1] "=&r"(T1), [T2] "=&r"(T2), [T3] "=&r"(T3), [T4] "=&r"(T4), [T5] "=&r"(T5),
        [T6] "=&r"(T6), [T7] "=&r"(T7), [X] "=&r"(X), [Y] "=&r"(Y), [Z] "=&r"(Z)
      : [a] "r"(a.w), [p1] "m"(kP.w[1]), [p3] "m"(kP.w[3]), "m"(a)
      : "rdx", "cc");
  (void)T0;
  (void)T1;
  (void)T2;
  (void)T3;
  (void)T5;
  (void)T6;
  (void)T7;
  // T4 is the fourth limb here, not part of the high half any more. The carry in rdx takes part in
  // the subtraction, so a sum of 2^256 or more is also reduced correctly.
  return Fe{{X, Y, Z, T4}};
}

}  // namespace adx_detail

// Has the same static signatures as FpPortable and, for operands below p, gives the same limbs, so
// values from either may be mixed. Nothing here checks the processor: without BMI2 and ADX the
// instructions fault, so the choice must be made before the first call.
struct FpAdx {
  __attribute__((always_inline)) static Fe Mul(const Fe &a, const Fe &b) { return adx_detail::MontMulAdx(a, b); }
  __attribute__((always_inline)) static Fe Sqr(const Fe &a) { return adx_detail::MontSqrAdx(a); }
};

}  // namespace sm2

#endif
#endif
