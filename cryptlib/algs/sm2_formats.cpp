// SM2 keys, signatures and ciphertexts between the library's byte formats
// and their DER structures (EccSign, SM2Cipher).
#include "cryptlib/algs/sm2_formats.h"

#include <cstring>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// An integer of 1 to 32 bytes, right-aligned in 32.
bool PutInteger(const DerBlob &v, uint8_t *pb32) {
  // The length test must come first: for 33 bytes the unsigned 32 - v.cb would wrap to a huge fill
  // count. A 31-byte value becomes one zero byte followed by its 31 bytes.
  if (v.cb == 0 || v.cb > 32) return false;
  memset(pb32, 0, 32 - v.cb);
  memcpy(pb32 + 32 - v.cb, v.pb, v.cb);
  return true;
}

// Borrows the bytes without copying; the cast only fits DerBlob's non-const pointer, so the
// caller's buffer must outlive the view.
DerBlob View(const uint8_t *pb, uint32_t cb) { return DerBlob{cb, const_cast<uint8_t *>(pb)}; }

}  // namespace

uint32_t SM2_PublicKeyFromXY(const uint8_t *pbXY, uint32_t cbXY, Sm2PublicKey *pKey) {
  if (pbXY == nullptr || pKey == nullptr || cbXY != SM2_PUBLIC_KEY_BYTES) return TESSEL_ERR_PARAMETER;
  pKey->BitLen = 256;
  memcpy(pKey->X, pbXY, 32);
  memcpy(pKey->Y, pbXY + 32, 32);
  return TESSEL_OK;
}

uint32_t SM2_EncodeSignature(const uint8_t *pbRaw, uint8_t *pbDer, uint32_t *pcbDer) {
  if (pbRaw == nullptr) return TESSEL_ERR_PARAMETER;
  // The integer encoder trims leading zeros by moving these views.
  AsnEccSign value{View(pbRaw, 32), View(pbRaw + 32, 32)};
  // The 72-byte limit: an r or s with its top bit set gets a zero byte in front, so 2 + 33 bytes
  // each, plus 2 for the sequence header.
  return X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ECCSIGN, &value, pbDer, pcbDer);
}

uint32_t SM2_DecodeSignature(const uint8_t *pbDer, uint32_t cbDer, uint8_t *pbRaw) {
  if (pbRaw == nullptr) return TESSEL_ERR_PARAMETER;
  MemBlock<void> block;
  uint32_t rc = X509_DecodeWhole(ASN_CERT_ECCSIGN, pbDer, cbDer, block.out());
  if (rc != TESSEL_OK) return rc;
  const AsnEccSign *sig = static_cast<const AsnEccSign *>(block.get());
  // Both halves are built here first, so a bad s leaves pbRaw untouched even when r was fine.
  uint8_t raw[SM2_RAW_SIGNATURE_BYTES];
  if (!PutInteger(sig->r, raw) || !PutInteger(sig->s, raw + 32)) return TESSEL_ERR_DATA_FORMAT;
  memcpy(pbRaw, raw, sizeof raw);
  return TESSEL_OK;
}

uint32_t SM2_EncodeCipher(const Sm2Cipher *pCipher, uint8_t *pbDer, uint32_t *pcbDer) {
  if (pCipher == nullptr || (pCipher->pbCipher == nullptr && pCipher->cbCipher != 0)) return TESSEL_ERR_PARAMETER;
  AsnSM2Cipher value{View(pCipher->x, 32), View(pCipher->y, 32), View(pCipher->hash, 32),
                     View(pCipher->pbCipher, pCipher->cbCipher)};
  return X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_SM2CIPHER, &value, pbDer, pcbDer);
}

uint32_t SM2_DecodeCipher(const uint8_t *pbDer, uint32_t cbDer, Sm2Cipher *pCipher) {
  if (pCipher == nullptr) return TESSEL_ERR_PARAMETER;
  MemBlock<void> block;
  uint32_t rc = X509_DecodeWhole(ASN_CERT_SM2CIPHER, pbDer, cbDer, block.out());
  if (rc != TESSEL_OK) return rc;
  const AsnSM2Cipher *c = static_cast<const AsnSM2Cipher *>(block.get());
  Sm2Cipher out{};
  // x and y are integers and may arrive shorter than 32 bytes, so they are padded; Hash must have
  // its full length.
  if (!PutInteger(c->x, out.x) || !PutInteger(c->y, out.y) || c->Hash.cb != 32 || c->CipherText.cb == 0)
    return TESSEL_ERR_DATA_FORMAT;
  memcpy(out.hash, c->Hash.pb, 32);
  // C2 is not copied. The pointer outlives block because it refers to the input, so the caller
  // must keep pbDer while pCipher is in use.
  out.pbCipher = c->CipherText.pb;
  out.cbCipher = c->CipherText.cb;
  *pCipher = out;
  return TESSEL_OK;
}
