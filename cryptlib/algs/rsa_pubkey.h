// The DER form of an RSA public key (RSAPublicKey of PKCS#1).
#ifndef TESSEL_CRYPTLIB_ALGS_RSA_PUBKEY_H
#define TESSEL_CRYPTLIB_ALGS_RSA_PUBKEY_H

#include <cstdint>

// RSA_DecodePublicKey decodes an RSAPublicKey and copies the modulus and
// the public exponent (big-endian, without a sign byte) to the outputs,
// each under the output convention of CheckAndCopyData (a null length
// pointer skips that output). TESSEL_OK; TESSEL_ERR_ARGUMENT for a null key;
// decoding errors (TESSEL_ERR_ENCODING_FORMAT also for a key without
// modulus, TESSEL_ERR_DATA_TOO_SHORT, ...); TESSEL_ERR_BUFFER_TOO_SMALL when
// an output is too short (needed length stored).
[[nodiscard]] uint32_t RSA_DecodePublicKey(const uint8_t *pbKey, uint32_t cbKey, uint8_t *pbModulus,
                                           uint32_t *pcbModulus, uint8_t *pbExponent, uint32_t *pcbExponent);

#endif
