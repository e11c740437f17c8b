// The byte formats of SM2 data in the library: the public key X ‖ Y, the
// signature as raw r ‖ s or DER EccSign, the ciphertext as DER SM2Cipher
// (C1 = (x, y), C3 = Hash, C2 = CipherText, in that order).
#ifndef TESSEL_CRYPTLIB_ALGS_SM2_FORMATS_H
#define TESSEL_CRYPTLIB_ALGS_SM2_FORMATS_H

#include <cstdint>

#include "cryptlib/algs/sm2.h"

constexpr uint32_t SM2_PUBLIC_KEY_BYTES = 64;
constexpr uint32_t SM2_RAW_SIGNATURE_BYTES = 64;
constexpr uint32_t SM2_DER_SIGNATURE_MAX = 72;

// An SM2 ciphertext with fixed-width C1 and C3; pbCipher is C2.
struct Sm2Cipher {
  uint8_t x[32];
  uint8_t y[32];
  uint8_t hash[32];
  const uint8_t *pbCipher;
  uint32_t cbCipher;
};

// SM2_PublicKeyFromXY fills the key record from X ‖ Y (64 bytes, else
// TESSEL_ERR_PARAMETER).
[[nodiscard]] uint32_t SM2_PublicKeyFromXY(const uint8_t *pbXY, uint32_t cbXY, Sm2PublicKey *pKey);
// SM2_EncodeSignature writes r ‖ s (64 bytes) as DER EccSign under the
// output convention; the length depends only on r and s, at most 72 bytes.
[[nodiscard]] uint32_t SM2_EncodeSignature(const uint8_t *pbRaw, uint8_t *pbDer, uint32_t *pcbDer);
// SM2_DecodeSignature reads DER EccSign into r ‖ s (64 bytes, each value
// right-aligned in its 32 bytes). TESSEL_ERR_DATA_FORMAT when r or s is
// missing or longer than
// 32 bytes or bytes follow the structure; decoder errors are returned.
[[nodiscard]] uint32_t SM2_DecodeSignature(const uint8_t *pbDer, uint32_t cbDer, uint8_t *pbRaw);
// SM2_EncodeCipher writes DER SM2Cipher under the output convention.
[[nodiscard]] uint32_t SM2_EncodeCipher(const Sm2Cipher *pCipher, uint8_t *pbDer, uint32_t *pcbDer);
// SM2_DecodeCipher reads DER SM2Cipher; pbCipher then points into pbDer.
// TESSEL_ERR_DATA_FORMAT when x or y is missing or longer than 32 bytes,
// Hash is not 32 bytes,
// CipherText is empty or bytes follow the structure.
[[nodiscard]] uint32_t SM2_DecodeCipher(const uint8_t *pbDer, uint32_t cbDer, Sm2Cipher *pCipher);

#endif
