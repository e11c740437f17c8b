// SM2 signature verification on the recommended curve of GM/T 0003.
#ifndef TESSEL_CRYPTLIB_ALGS_SM2_H
#define TESSEL_CRYPTLIB_ALGS_SM2_H

#include <cstdint>

// An SM2 public key: BitLen (256) and the coordinates, big-endian.
struct Sm2PublicKey {
  uint32_t BitLen;
  uint8_t X[32];
  uint8_t Y[32];
};
static_assert(sizeof(Sm2PublicKey) == 68, "the key record is BitLen, X, Y without padding");

// SM2_Init sets the curve up once for the life of the process and checks
// that the base point lies on it and has the curve order. 0, or -1 when the
// checks fail (the reason is printed to standard output). Safe to call from
// any number of threads; later calls return the first result at once.
int SM2_Init();
// Curve parameters as hexadecimal text.
struct Sm2CurveText {
  const char *p, *a, *b, *n, *gx, *gy;
};
// SM2_CheckCurve runs the checks of SM2_Init on other parameters and keeps
// nothing: 0, or -1 with the same report on standard output.
int SM2_CheckCurve(const Sm2CurveText &text);

// SM2_VerifySign checks the signature r ‖ s (64 bytes) over the digest e of
// cbHash bytes (at most 32) with the public key: 0 when it is valid, -1
// otherwise. A key that is not on the curve is reported on standard output.
// Threads may verify concurrently; no lock is held.
[[nodiscard]] int SM2_VerifySign(const Sm2PublicKey *pKey, const uint8_t *pbHash, uint32_t cbHash,
                                 const uint8_t *pbSignature);

#endif
