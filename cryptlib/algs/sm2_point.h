// Points of the SM2 curve y^2 = x^3 - 3x + b over GF(p) for the verifier:
// Jacobian coordinates (x/z^2, y/z^3; z = 0 is the point at infinity),
// affine points for the table of multiples of G, and the variable-time
// double-scalar multiplication s·G + t·P. Coordinates are field elements in
// Montgomery form (sm2_field.h).
//
// Variable time: public values only.
#ifndef TESSEL_CRYPTLIB_ALGS_SM2_POINT_H
#define TESSEL_CRYPTLIB_ALGS_SM2_POINT_H

#include <cstdint>

#include "cryptlib/algs/sm2_field.h"

namespace sm2 {

struct JacPoint {
  Fe x, y, z;
};

struct AffPoint {
  Fe x, y;
};

// The version of the field multiplication a computation runs on.
enum class FieldImpl { kPortable, kAdx };

// The fastest version this processor runs (Cpu_Features, asked at each call).
FieldImpl Field_Choose();
// Whether impl runs on this processor and build.
bool Field_Available(FieldImpl impl);

// The affine point (x, y) from integers; false unless both are below p and
// the point lies on the curve.
bool Aff_FromInts(const U256 &x, const U256 &y, AffPoint *out);
AffPoint Sm2_G();

JacPoint Jac_Infinity();
JacPoint Jac_FromAff(const AffPoint &a);
bool Jac_IsInfinity(const JacPoint &a);
// The affine coordinates as integers; false for the point at infinity.
bool Jac_ToInts(const JacPoint &a, U256 *x, U256 *y);

// Point arithmetic on every input, the point at infinity and equal or
// opposite points included.
JacPoint Jac_Double(const JacPoint &a, FieldImpl impl);
JacPoint Jac_Add(const JacPoint &a, const JacPoint &b, FieldImpl impl);
JacPoint Jac_AddAff(const JacPoint &a, const AffPoint &b, FieldImpl impl);

// s·G + t·P for s, t below 2^256: s in width-10 NAF against a table of odd
// multiples of G built once, t in width-5 NAF against odd multiples of P,
// one chain of doublings for both.
JacPoint Sm2_DoubleMul(const U256 &s, const U256 &t, const AffPoint &p, FieldImpl impl);

// Builds the table of multiples of G now rather than at the first
// multiplication (any number of threads may call it).
void Sm2_Prepare();

// Whether the x coordinate of a (not the point at infinity), as an
// integer, equals x, without leaving Jacobian coordinates.
bool Jac_XEquals(const JacPoint &a, const U256 &x, FieldImpl impl);
// Whether x mod n equals c (below n) for the x coordinate of a: as x < p
// < 2n, x is c or c + n.
bool Jac_XModNEquals(const JacPoint &a, const U256 &c, FieldImpl impl);

// The width-w NAF of k (2 <= w <= 10): digits zero or odd with
// |d| < 2^(w-1), least significant first, into digits[0..257); returns how
// many are used.
int Sm2_Wnaf(const U256 &k, int w, int16_t digits[257]);

}  // namespace sm2

#endif
