// The token's cryptography over OpenSSL: SM2 and RSA keys and their
// GM/T 0016 blobs, private-key operations, SM2 encryption in the blob form
// (C1, C3, C2), SM4 blocks, digests.
#ifndef TESSEL_SOFTSKF_CRYPTO_H
#define TESSEL_SOFTSKF_CRYPTO_H

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "softskf/secret.h"
#include "tessel/skf.h"

namespace softskf {

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ------------------------------------------------------------------ keys

// Key_GenerateSm2 makes an SM2 key, Key_GenerateRsa an RSA key of 1024 or
// 2048 bits.
PkeyPtr Key_GenerateSm2();
PkeyPtr Key_GenerateRsa(uint32_t bits);
// Key_ToDer / Key_FromDer: private keys as the DER of i2d_PrivateKey
// (PKCS#1 RSAPrivateKey for RSA, SEC 1 ECPrivateKey for SM2).
[[nodiscard]] bool Key_ToDer(EVP_PKEY *key, Secret *der);
PkeyPtr Key_FromDer(const Secret &der);
// Key_IsRsa says whether a key is an RSA key.
bool Key_IsRsa(EVP_PKEY *key);

// SM2 blobs. Sm2_FromPublicBlob fails (null) for a point off the curve.
[[nodiscard]] bool Sm2_ToPublicBlob(EVP_PKEY *key, ECCPUBLICKEYBLOB *blob);
PkeyPtr Sm2_FromPublicBlob(const ECCPUBLICKEYBLOB &blob);
// Sm2_FromPrivate builds a key pair from the 32-byte private value; null
// when it is not in [1, n-2].
PkeyPtr Sm2_FromPrivate(const uint8_t *d, size_t cb);
// Sm2_PrivateValue writes the 32-byte private value.
[[nodiscard]] bool Sm2_PrivateValue(EVP_PKEY *key, uint8_t d[32]);

// RSA blobs.
[[nodiscard]] bool Rsa_ToPublicBlob(EVP_PKEY *key, RSAPUBLICKEYBLOB *blob);
PkeyPtr Rsa_FromPublicBlob(const RSAPUBLICKEYBLOB &blob);
[[nodiscard]] bool Rsa_ToPrivateBlob(EVP_PKEY *key, RSAPRIVATEKEYBLOB *blob);
PkeyPtr Rsa_FromPrivateBlob(const RSAPRIVATEKEYBLOB &blob);
// Rsa_Bits is the modulus size in bits.
uint32_t Rsa_Bits(EVP_PKEY *key);

// ------------------------------------------------------------ operations

// Sm2_SignE signs the 32-byte value e as it is.
uint32_t Sm2_SignE(EVP_PKEY *key, const uint8_t *e, size_t cb, ECCSIGNATUREBLOB *sig);
// Sm2_VerifyE checks a signature of e; SAR_OK or SAR_FAIL.
uint32_t Sm2_VerifyE(EVP_PKEY *key, const uint8_t *e, size_t cb, const ECCSIGNATUREBLOB &sig);
// Sm2_Encrypt encrypts to a public key; *blob receives 164 + cb bytes laid
// out as ECCCIPHERBLOB.
uint32_t Sm2_Encrypt(EVP_PKEY *key, const uint8_t *plain, size_t cb, Bytes *blob);
// Sm2_Decrypt opens an ECCCIPHERBLOB (whose CipherLen the caller checked).
uint32_t Sm2_Decrypt(EVP_PKEY *key, const ECCCIPHERBLOB *blob, Secret *plain);
// Sm2_ZValue computes the signer-identity value of a public key and an ID.
[[nodiscard]] bool Sm2_ZValue(const ECCPUBLICKEYBLOB &pub, const uint8_t *id, size_t cbId, uint8_t z[32]);
// Sm2_MultAdd computes d·P + Q (P null: the base point; Q null: infinity;
// d null: 1) into out; SAR_INDATAERR for points off the curve or an
// infinite result.
uint32_t Sm2_MultAdd(EVP_PKEY *dKey, const ECCPUBLICKEYBLOB *p, const ECCPUBLICKEYBLOB *q, ECCPUBLICKEYBLOB *out);

// RSA with PKCS#1 v1.5: block type 1 signatures, block type 2 encryption,
// and the raw operations.
uint32_t Rsa_SignType1(EVP_PKEY *key, const uint8_t *in, size_t cb, Bytes *sig);
uint32_t Rsa_VerifyType1(EVP_PKEY *key, const uint8_t *in, size_t cb, const uint8_t *sig, size_t cbSig);
uint32_t Rsa_EncryptType2(EVP_PKEY *key, const uint8_t *in, size_t cb, Bytes *out);
uint32_t Rsa_DecryptType2(EVP_PKEY *key, const uint8_t *in, size_t cb, Secret *out);
uint32_t Rsa_Raw(EVP_PKEY *key, bool bPrivate, const uint8_t *in, size_t cb, Bytes *out);

// Sm4_Ecb en- or decrypts whole 16-byte blocks in ECB mode.
[[nodiscard]] bool Sm4_Ecb(const uint8_t key[16], bool bEncrypt, const uint8_t *in, size_t cb, uint8_t *out);
// Sm4_Cbc en- or decrypts whole blocks in CBC mode; iv is updated to the
// chaining value after the last block.
[[nodiscard]] bool Sm4_Cbc(const uint8_t key[16], uint8_t iv[16], bool bEncrypt, const uint8_t *in, size_t cb,
                           uint8_t *out);

// Digest_Md maps SGD_SM3, SGD_SHA1, SGD_SHA256 to OpenSSL (null otherwise).
const EVP_MD *Digest_Md(uint32_t algId);

}  // namespace softskf

#endif
