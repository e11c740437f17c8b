// PKCS#1 v1.5 block encoding and decoding.
#include <cstring>

#include "cryptlib/algs/pkcs1.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kMinBlockData = 16;

// Fills pb with random bytes none of which is zero.
bool RandomNonZero(uint8_t *pb, uint32_t cb) {
  // Draws the whole run at once, then redraws only the zero bytes one at a time. A zero left in
  // the padding would be taken by the decoder for the separator, and the data would start too
  // early.
  if (Plat_RandomBytes(pb, cb) != 0) return false;
  for (uint32_t i = 0; i < cb; ++i) {
    while (pb[i] == 0) {
      if (Plat_RandomBytes(&pb[i], 1) != 0) return false;
    }
  }
  return true;
}

}  // namespace

uint32_t PKCS1_EncodeBlock(const uint8_t *pbData, uint32_t cbData, uint32_t dwBlockType, uint32_t cbModulus,
                           uint8_t *pbOut, uint32_t *pcbOut) {
  // A call that may not write returns here, before block type and data are checked.
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbModulus);
  if (!check.bWrite) return check.dwResult;
  if (dwBlockType > 2) return TESSEL_ERR_PKCS1_BLOCK_TYPE;
  if (cbData > cbModulus) return TESSEL_ERR_PKCS1_LENGTH;
  if (dwBlockType != 0 && cbData + 3 > cbModulus) return TESSEL_ERR_PKCS1_LENGTH;
  if (pbData == nullptr && cbData != 0) return TESSEL_ERR_PARAMETER;

  // With cbModulus 128 and cbData 16, cbFront is 112: 00, the type, 109 padding bytes and the
  // separator at index 111, then the data.
  uint32_t cbFront = cbModulus - cbData;
  // The data move first, so input overlapping pbOut is read before the front is zeroed.
  if (cbData != 0) memmove(pbOut + cbFront, pbData, cbData);
  // Block type 0 is zeros up to the data, whether or not the two leading
  // bytes and the separator fit.
  memset(pbOut, 0, cbFront);
  if (dwBlockType == 0) return TESSEL_OK;
  pbOut[1] = static_cast<uint8_t>(dwBlockType);
  uint8_t *pbPad = pbOut + 2;
  uint32_t cbPad = cbFront - 3;
  if (dwBlockType == 1) {
    memset(pbPad, 0xFF, cbPad);
  } else if (!RandomNonZero(pbPad, cbPad)) {
    // The data are already in the block, so a failure wipes all of it.
    Mem_Cleanse(pbOut, cbModulus);
    return TESSEL_ERR_CSP_INTERNAL;
  }
  return TESSEL_OK;
}

uint32_t PKCS1_DecodeEncryptionBlock(const uint8_t *pbBlock, uint32_t cbBlock, uint32_t *pdwBlockType,
                                     uint8_t *pbOut, uint32_t *pcbOut) {
  if (pbBlock == nullptr || cbBlock < 2 || pbBlock[0] != 0 || pbBlock[1] > 2) return TESSEL_ERR_DATA_FORMAT;
  uint32_t dwBlockType = pbBlock[1];
  uint32_t at = 0;  // first data byte; cbBlock when there are none
  if (dwBlockType == 0) {
    // Zeros opening the data of a type 0 block are skipped as padding.
    at = 3;
    while (at < cbBlock && pbBlock[at] == 0) ++at;
  } else {
    uint32_t sep = 2;
    while (sep < cbBlock && pbBlock[sep] != 0) {
      if (dwBlockType == 1 && pbBlock[sep] != 0xFF) return TESSEL_ERR_DATA_FORMAT;
      ++sep;
    }
    at = sep < cbBlock ? sep + 1 : cbBlock;
  }
  // A two-byte type 0 block gives at = 3; testing that first keeps the subtraction from wrapping.
  if (at > cbBlock || cbBlock - at < kMinBlockData) return TESSEL_ERR_DATA_FORMAT;
  if (pdwBlockType != nullptr) *pdwBlockType = dwBlockType;
  return CheckAndCopyData(pbOut, pcbOut, pbBlock + at, cbBlock - at);
}
