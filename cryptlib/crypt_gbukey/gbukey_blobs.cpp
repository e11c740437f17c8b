// Conversions between the GM/T 0016 blobs of the token interface and the
// library's byte formats of keys, signatures and ciphertexts.
#include <cstring>
#include <memory>

#include "cryptlib/crypt_gbukey/gbukey.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kCoord = 64;        // a coordinate or integer field of the blobs
constexpr uint32_t kHashField = 32;
// The two coordinates and the hash come first: 64 + 64 + 32 = 160.
constexpr uint32_t kCipherLenAt = 160;  // offset of CipherLen in the cipher blob

// Releases the decoder's block when a Block goes out of scope, so the error returns after a decode
// need no cleanup of their own.
struct BlockFree {
  void operator()(void *p) const { Mem_Free(&p); }
};
using Block = std::unique_ptr<void, BlockFree>;

uint32_t ReadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Borrows the bytes without owning them. The const is cast away to fit DerBlob's mutable pointer,
// so nothing may write through the result.
DerBlob View(const uint8_t *pb, uint32_t cb) { return DerBlob{cb, const_cast<uint8_t *>(pb)}; }

// Decodes a whole structure (nothing may follow it) without copying.
uint32_t DecodeWhole(uint32_t dwStructType, const uint8_t *pb, uint32_t cb, Block *out) {
  if (pb == nullptr || cb == 0) return TESSEL_ERR_DATA_FORMAT;
  void *block = nullptr;
  // Goes in as the bytes available and comes back as the bytes the structure took, which exposes
  // anything that follows it.
  uint32_t cbUsed = cb;
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, dwStructType, pb, &cbUsed, DER_FLAG_NOCOPY, &block);
  if (rc != TESSEL_OK) return rc;
  // Handed over before the length test, so the caller's Block frees it on that error too. The
  // decoded views point into pb, which must outlive them.
  out->reset(block);
  return cbUsed == cb ? TESSEL_OK : TESSEL_ERR_DATA_FORMAT;
}

// An unsigned integer right-aligned in a 64-byte field; false when its
// magnitude is empty or longer than the field.
bool PutInteger(DerBlob v, uint8_t *pbField) {
  // Drops zero bytes in front, such as DER's sign byte, but keeps the last byte so that the value
  // 0 stays one byte long. A 33-byte integer 00 8F ... shrinks to 32 bytes and lands at offset 32
  // of the field.
  while (v.cb > 1 && v.pb[0] == 0x00) {
    v.pb++;
    v.cb--;
  }
  if (v.cb == 0 || v.pb == nullptr || v.cb > kCoord) return false;
  memset(pbField, 0, kCoord - v.cb);
  memcpy(pbField + kCoord - v.cb, v.pb, v.cb);
  return true;
}

}  // namespace

uint32_t PubKeyBlob_ToBytes(const uint8_t *pbBlob, uint32_t cbBlob, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pbBlob == nullptr || cbBlob < 4) return TESSEL_ERR_PARAMETER;
  uint32_t first = ReadLe32(pbBlob);
  // An RSA blob starts with this tag, an SM2 blob with its bit length. They cannot be confused:
  // read as a length the tag would be 65536 bits, and a coordinate field holds 512.
  if (first == SKF_RSA_BLOB_ALG) {
    if (cbBlob < sizeof(RSAPUBLICKEYBLOB)) return TESSEL_ERR_DATA_FORMAT;
    uint32_t n = ReadLe32(pbBlob + 4) / 8;
    if (n == 0 || n > MAX_RSA_MODULUS_LEN) return TESSEL_ERR_DATA_FORMAT;
    // The modulus ends at the same place whatever its size, so a 1024-bit one is the last 128
    // bytes before this point.
    const uint8_t *modulusEnd = pbBlob + 8 + MAX_RSA_MODULUS_LEN;
    return CheckAndCopyData(pbOut, pcbOut, modulusEnd - n, n);
  }
  if (cbBlob < sizeof(ECCPUBLICKEYBLOB)) return TESSEL_ERR_DATA_FORMAT;
  uint32_t n = first / 8;
  if (n == 0 || n > kCoord) return TESSEL_ERR_DATA_FORMAT;
  BufferCheck w = CheckBufferLength(pbOut, pcbOut, 2 * n);
  if (!w.bWrite) return w.dwResult;
  // For 256 bits n is 32, so X is read from offset 36 and Y from offset 100.
  memcpy(pbOut, pbBlob + 4 + kCoord - n, n);
  memcpy(pbOut + n, pbBlob + 4 + 2 * kCoord - n, n);
  return 0;
}

uint32_t PubKeyBlob_FromBytes(const uint8_t *pbKey, uint32_t cbKey, uint32_t dwKind, uint8_t *pbBlob) {
  if (pbBlob == nullptr || (pbKey == nullptr && cbKey != 0)) return TESSEL_ERR_PARAMETER;
  if (dwKind == SKF_PK_RSA) {
    if (cbKey > MAX_RSA_MODULUS_LEN) return TESSEL_ERR_DATA_FORMAT;
    memset(pbBlob, 0, sizeof(RSAPUBLICKEYBLOB));
    WriteLe32(pbBlob, SKF_RSA_BLOB_ALG);
    WriteLe32(pbBlob + 4, cbKey * 8);
    if (cbKey != 0) memcpy(pbBlob + 8 + MAX_RSA_MODULUS_LEN - cbKey, pbKey, cbKey);
    // 65537 with the most significant byte first, unlike the little-endian length fields before
    // it.
    static const uint8_t kExponent[4] = {0x00, 0x01, 0x00, 0x01};
    memcpy(pbBlob + 8 + MAX_RSA_MODULUS_LEN, kExponent, sizeof kExponent);
  } else if (dwKind == SKF_PK_SM2) {
    uint32_t n = cbKey / 2;
    if (n > kCoord) return TESSEL_ERR_DATA_FORMAT;
    memset(pbBlob, 0, sizeof(ECCPUBLICKEYBLOB));
    // A 64-byte key gives n = 32 and a bit length of 256. An empty key leaves the length 0, which
    // PubKeyBlob_ToBytes refuses.
    WriteLe32(pbBlob, n * 8);
    if (n != 0) {
      memcpy(pbBlob + 4 + kCoord - n, pbKey, n);
      memcpy(pbBlob + 4 + 2 * kCoord - n, pbKey + n, n);
    }
  }
  return 0;
}

uint32_t EccSign_FromBlob(const ECCSIGNATUREBLOB *pBlob, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pBlob == nullptr) return TESSEL_ERR_PARAMETER;
  // The integer encoder drops leading zero bytes by moving these views.
  AsnEccSign value{View(pBlob->r, kCoord), View(pBlob->s, kCoord)};
  return X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ECCSIGN, &value, pbOut, pcbOut);
}

uint32_t EccSign_ToBlob(const uint8_t *pbDer, uint32_t cbDer, ECCSIGNATUREBLOB *pBlob) {
  if (pBlob == nullptr) return TESSEL_ERR_PARAMETER;
  Block block;
  uint32_t rc = DecodeWhole(ASN_CERT_ECCSIGN, pbDer, cbDer, &block);
  if (rc != TESSEL_OK) return rc;
  const AsnEccSign *sig = static_cast<const AsnEccSign *>(block.get());
  // Built aside so that an s that does not fit cannot leave pBlob with only r replaced.
  ECCSIGNATUREBLOB blob;
  if (!PutInteger(sig->r, blob.r) || !PutInteger(sig->s, blob.s)) return TESSEL_ERR_DATA_FORMAT;
  memcpy(pBlob, &blob, sizeof blob);
  return 0;
}

uint32_t SM2Cipher_FromBlob(const uint8_t *pbBlob, uint32_t cbBlob, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pbBlob == nullptr || cbBlob < ECCCIPHERBLOB_HEADER) return TESSEL_ERR_PARAMETER;
  uint32_t cbCipher = ReadLe32(pbBlob + kCipherLenAt);
  // The subtraction cannot wrap because cbBlob is at least the header here, whereas adding the
  // header to cbCipher could.
  if (cbCipher > cbBlob - ECCCIPHERBLOB_HEADER) return TESSEL_ERR_DATA_FORMAT;
  AsnSM2Cipher value{View(pbBlob, kCoord), View(pbBlob + kCoord, kCoord), View(pbBlob + 2 * kCoord, kHashField),
                     View(pbBlob + ECCCIPHERBLOB_HEADER, cbCipher)};
  return X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_SM2CIPHER, &value, pbOut, pcbOut);
}

uint32_t SM2Cipher_ToBlob(const uint8_t *pbDer, uint32_t cbDer, uint8_t *pbBlob, uint32_t *pcbBlob) {
  Block block;
  uint32_t rc = DecodeWhole(ASN_CERT_SM2CIPHER, pbDer, cbDer, &block);
  if (rc != TESSEL_OK) return rc;
  const AsnSM2Cipher *c = static_cast<const AsnSM2Cipher *>(block.get());
  if (c->Hash.cb != kHashField || c->Hash.pb == nullptr) return TESSEL_ERR_DATA_FORMAT;
  if (c->CipherText.cb == 0 || c->CipherText.pb == nullptr) return TESSEL_ERR_DATA_FORMAT;
  uint8_t x[kCoord], y[kCoord];
  // Done before the output length is looked at, so a size query on a malformed structure gets the
  // format error and not a size.
  if (!PutInteger(c->x, x) || !PutInteger(c->y, y)) return TESSEL_ERR_DATA_FORMAT;
  uint32_t cbNeeded = ECCCIPHERBLOB_HEADER + c->CipherText.cb;
  BufferCheck w = CheckBufferLength(pbBlob, pcbBlob, cbNeeded);
  if (!w.bWrite) return w.dwResult;
  // The views in c still point into pbDer, so pbBlob must not overlap it; this would clear the
  // ciphertext before it is copied.
  memset(pbBlob, 0, cbNeeded);
  memcpy(pbBlob, x, kCoord);
  memcpy(pbBlob + kCoord, y, kCoord);
  memcpy(pbBlob + 2 * kCoord, c->Hash.pb, kHashField);
  WriteLe32(pbBlob + kCipherLenAt, c->CipherText.cb);
  memcpy(pbBlob + ECCCIPHERBLOB_HEADER, c->CipherText.pb, c->CipherText.cb);
  return 0;
}

void SigBlob_ToRaw(const ECCSIGNATUREBLOB *pBlob, uint8_t *pbRaw64) {
  // Offsets 32 to 63 of the field. The upper half is dropped without a look, so r and s must fit
  // 256 bits.
  memcpy(pbRaw64, pBlob->r + kCoord - 32, 32);
  memcpy(pbRaw64 + 32, pBlob->s + kCoord - 32, 32);
}
