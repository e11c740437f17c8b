// Session keys on the token and symmetric encryption and decryption with
// them. The token pads (PKCS#5); data go to it in pieces of 128 bytes.
#include <cstring>
#include <memory>

#include "cryptlib/crypt_gbukey/gbukey.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Creates, wraps, unwraps and destroys session keys on the token and runs data through them. A key
// is an SkfKey record, reached through KEY.hKey, that pairs the token's session handle with the
// key bytes where the library knows them. Stepwise calls go from an init through updates to a
// final, and the progress of that operation lives in the token under the session handle, not in
// the record. One-shot calls do the same sequence in one go with an all-zero IV. Both feed the
// token through Pieces and Finish, which keep a running output count and translate the token's
// errors.
constexpr uint32_t kNullRecord = 35;
constexpr uint32_t kNoSessionKey = TESSEL_ERR_NO_KEY;  // 47
constexpr uint32_t kBadArgument = 88;
// Eight cipher blocks, so every piece of a call except the last is a whole number of blocks.
constexpr uint32_t kPiece = 128;
constexpr uint32_t kBlock = 16;
// Leaves 400 - 164 = 236 bytes for the ciphertext of a wrapped key in GBUKEY_ImportSecKey.
constexpr uint32_t kWrappedBlob = 400;
constexpr uint32_t kMaxData = 0x40000000;  // keeps every length sum below 2^32

SkfDevice *Dev(CRYPT_HANDLE h) { return static_cast<SkfDevice *>(h); }
SkfKey *Key(CRYPT_HANDLE h) { return static_cast<SkfKey *>(h); }

#define SKF_FN(pDevice, name) ((pDevice)->pSkFunctionList != nullptr ? (pDevice)->pSkFunctionList->name : nullptr)

// A buffer of plain or cipher bytes, wiped before it is freed.
struct WorkBuffer {
  uint8_t *pb = nullptr;
  uint32_t cb = 0;
  // A size of 0 still allocates one byte, so a null pb means a failed allocation and not an empty
  // buffer. Callers test pb for that reason.
  explicit WorkBuffer(uint32_t size) {
    if (Mem_Alloc(&pb, size != 0 ? size : 1) == 0) cb = size;
  }
  // Copying is ruled out because two owners would free the same memory.
  WorkBuffer(const WorkBuffer &) = delete;
  WorkBuffer &operator=(const WorkBuffer &) = delete;
  ~WorkBuffer() {
    if (pb != nullptr) Mem_Cleanse(pb, cb);
    Mem_Free(&pb);
  }
};

// Wipes the whole record first, since it holds the key bytes in the clear. The token's session
// handle is not closed here; that is up to the caller.
void FreeKey(SkfKey **ppKey) {
  if (*ppKey == nullptr) return;
  Mem_Cleanse(*ppKey, sizeof **ppKey);
  Mem_Free(ppKey);
}

// Consulted by StartWithIv alone. It compares the full identifier, so the algorithm bits with
// anything added above them are refused. The one-shot calls leave the choice to the token.
bool AcceptedAlg(uint32_t dwAlgId) {
  switch (dwAlgId) {
    case 0x80001061u:
    case SGD_SM1_ECB:
    case SGD_SM1_CBC:
    case SGD_SSF33_ECB:
    case SGD_SSF33_CBC:
    case SGD_SM4_ECB:
    case SGD_SM4_CBC:
      return true;
    default:
      return false;
  }
}

bool IsCbc(uint32_t dwAlgId) { return dwAlgId == SGD_SM1_CBC || dwAlgId == SGD_SSF33_CBC || dwAlgId == SGD_SM4_CBC; }

// Parameters for the one-shot calls. The IV of 16 zero bytes is passed whatever the mode of the
// key, and padding type 1 makes the token add and remove PKCS#5 padding.
BLOCKCIPHERPARAM ZeroIvParam() {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  p.IVLen = kBlock;
  p.PaddingType = 1;
  p.FeedBitLen = 0;
  return p;
}

// Feeds the data to an update call in pieces; the output goes to
// pbOut[*pcbDone..cbOut). The token's reported lengths are held to the
// room it was given.
uint32_t Pieces(PFN_SKF_EncryptUpdate update, HANDLE hKey, const uint8_t *pbData, uint32_t cbData, uint8_t *pbOut,
                uint32_t cbOut, uint32_t *pcbDone) {
  // The encrypt and decrypt updates share one signature, so this pointer type serves both. A
  // missing entry point is an error even when there is no data to feed.
  if (update == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  for (uint32_t at = 0; at < cbData;) {
    // 300 bytes go out as pieces of 128, 128 and 44. Empty input makes no call at all.
    uint32_t n = cbData - at < kPiece ? cbData - at : kPiece;
    // Cannot wrap, because the check below keeps *pcbDone at or under cbOut after each piece.
    ULONG room = cbOut - *pcbDone;
    // In and out: the room offered to the token, then the bytes it wrote. A larger answer is
    // refused before it is added, or the next piece would start past the end of the buffer.
    ULONG len = room;
    ULONG rv = update(hKey, const_cast<uint8_t *>(pbData + at), n, pbOut + *pcbDone, &len);
    if (rv != SAR_OK) return MapSkfError(rv);
    if (len > room) return TESSEL_ERR_CSP_INTERNAL;
    *pcbDone += len;
    at += n;
  }
  return 0;
}

uint32_t Finish(PFN_SKF_EncryptFinal final, HANDLE hKey, uint8_t *pbOut, uint32_t cbOut, uint32_t *pcbDone) {
  if (final == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  // Whatever the updates left of the buffer; the last block is appended right behind their output.
  ULONG room = cbOut - *pcbDone;
  ULONG len = room;
  ULONG rv = final(hKey, pbOut + *pcbDone, &len);
  if (rv != SAR_OK) return MapSkfError(rv);
  if (len > room) return TESSEL_ERR_CSP_INTERNAL;
  *pcbDone += len;
  return 0;
}

// A cipher start with the IV of the caller.
uint32_t StartWithIv(SkfDevice *pDevice, SkfKey *pKey, uint32_t dwAlgId, const uint8_t *pbIV, uint32_t cbIV,
                     bool bEncrypt) {
  if (pDevice == nullptr) return TESSEL_ERR_PARAMETER;
  if (pKey == nullptr || pKey->hSessionKey == nullptr) return kNoSessionKey;
  if (!AcceptedAlg(dwAlgId)) return TESSEL_ERR_ALG_ID;
  // CBC cannot start without a full block of IV. For the other accepted algorithms the IV may be
  // missing, and IVLen then goes to the token as 0.
  if (IsCbc(dwAlgId) && (pbIV == nullptr || cbIV < kBlock)) return kBadArgument;
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  // A longer IV is cut to the size of the parameter's field, so the copy below stays inside it.
  uint32_t n = pbIV == nullptr ? 0 : (cbIV < MAX_IV_LEN ? cbIV : MAX_IV_LEN);
  if (n != 0) memcpy(p.IV, pbIV, n);
  p.IVLen = n;
  p.PaddingType = 1;
  p.FeedBitLen = 0;
  auto init = bEncrypt ? SKF_FN(pDevice, SKF_EncryptInit) : SKF_FN(pDevice, SKF_DecryptInit);
  if (init == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  // From here the token holds the state of the operation, and the update and final calls need only
  // the same key handle.
  return MapSkfError(init(pKey->hSessionKey, p));
}

// The pieces of one update (and the final call when bFinal), collected in
// a work buffer and copied out.
uint32_t Through(SkfDevice *pDevice, SkfKey *pKey, const uint8_t *pbData, uint32_t cbData, uint8_t *pbOut,
                 uint32_t *pcbOut, bool bEncrypt, bool bFinal) {
  if (pbData == nullptr && cbData != 0) return TESSEL_ERR_PARAMETER;
  if (cbData > kMaxData) return TESSEL_ERR_INPUT_LENGTH;
  // The token may hold back up to a block of earlier input and adds up to
  // a block of padding.
  WorkBuffer work(cbData + 2 * kBlock);
  if (work.pb == nullptr) return TESSEL_ERR_MEMORY;
  uint32_t done = 0;
  auto update = bEncrypt ? SKF_FN(pDevice, SKF_EncryptUpdate) : SKF_FN(pDevice, SKF_DecryptUpdate);
  uint32_t rc = Pieces(update, pKey->hSessionKey, pbData, cbData, work.pb, work.cb, &done);
  // An update skips this step and returns just what the token released so far, which can be less
  // than was fed in, or nothing.
  if (rc == 0 && bFinal) {
    auto final = bEncrypt ? SKF_FN(pDevice, SKF_EncryptFinal) : SKF_FN(pDevice, SKF_DecryptFinal);
    rc = Finish(final, pKey->hSessionKey, work.pb, work.cb, &done);
  }
  // The output length is known only now, after the token has held back a block or removed the
  // padding, so the caller's buffer is checked against the real count.
  if (rc == 0) rc = CheckAndCopyData(pbOut, pcbOut, work.pb, done);
  return rc;
}

// A key on the token from given key bytes.
uint32_t NewKeyFromBytes(SkfDevice *pDevice, uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey, KEY *pKey) {
  // Cleared first so that no error return leaves a stale handle behind. The caller must have
  // limited cbKey to the 32 bytes of bKey, as it is not checked here.
  pKey->hKey = nullptr;
  auto setKey = SKF_FN(pDevice, SKF_SetSymmKey);
  // Tells a device without a function table from a library that lacks the entry point; setKey is
  // null in both cases.
  if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
  if (setKey == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  SkfKey *rec = nullptr;
  if (Mem_Alloc(&rec, sizeof(SkfKey)) != 0) return TESSEL_ERR_MEMORY;
  rec->dwAlgId = dwAlgId;
  rec->cbKey = cbKey;
  if (cbKey != 0) memcpy(rec->bKey, pbKey, cbKey);
  // The call takes no key length, so it is given the record's 32-byte field and not the caller's
  // buffer, which may be shorter.
  ULONG rv = setKey(pDevice->hDev, rec->bKey, dwAlgId, &rec->hSessionKey);
  if (rv != SAR_OK) {
    FreeKey(&rec);
    return MapSkfError(rv);
  }
  // Ownership passes to the KEY record here; GBUKEY_DestroyKey releases it.
  pKey->hKey = rec;
  return 0;
}

// Slots 15 and 16: one operation under a key that lives for the call.
uint32_t OneShot(SkfDevice *pDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId, uint8_t *pbOut,
                 uint32_t *pcbOut, const uint8_t *pbKey, uint32_t cbKey, bool bEncrypt) {
  if (pDevice == nullptr) return kNullRecord;
  if (pbKey == nullptr || cbKey == 0) return TESSEL_ERR_PARAMETER;
  // The bytes are copied into a fixed 32-byte field below.
  if (cbKey > sizeof(SkfKey::bKey)) return TESSEL_ERR_INPUT_LENGTH;
  auto setKey = SKF_FN(pDevice, SKF_SetSymmKey);
  auto close = SKF_FN(pDevice, SKF_CloseHandle);
  if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
  if (setKey == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  // A record on the stack, wiped at the end instead of going through FreeKey. Clearing it also
  // puts zeros behind a key shorter than 32 bytes.
  SkfKey key;
  memset(&key, 0, sizeof key);
  key.dwAlgId = dwAlgId;
  key.cbKey = cbKey;
  memcpy(key.bKey, pbKey, cbKey);
  ULONG rv = setKey(pDevice->hDev, key.bKey, dwAlgId, &key.hSessionKey);
  uint32_t rc = MapSkfError(rv);
  if (rc == 0) {
    // The record's address serves as the key handle, so the one-shot functions work as they do for
    // a stored key.
    rc = bEncrypt ? GBUKEY_EncryptEx(pDevice, &key, pbData, cbData, dwAlgId, pbOut, pcbOut)
                  : GBUKEY_DecryptEx(pDevice, &key, pbData, cbData, dwAlgId, pbOut, pcbOut);
    // Closed whether or not the operation succeeded, or the session key would stay on the token.
    // The result returned is that of the operation, not of the close.
    if (close != nullptr) close(key.hSessionKey);
  }
  Mem_Cleanse(&key, sizeof key);
  return rc;
}

}  // namespace

// Draws 16 random bytes from the token and loads them back as a session key, whatever dwAlgId is.
// The record keeps a copy of the bytes, which is what lets GBUKEY_ExportSecKey wrap the key later.
uint32_t CRYPT_CALL GBUKEY_GenSecKey(CRYPT_HANDLE hDevice, uint32_t dwAlgId, uint32_t, KEY *pKey) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pKey == nullptr) return TESSEL_ERR_PARAMETER;
  pKey->hKey = nullptr;
  if (pDevice == nullptr) return TESSEL_ERR_PARAMETER;
  uint8_t bytes[kBlock];
  uint32_t rc = GBUKEY_GenRandom(pDevice, sizeof bytes, bytes);
  if (rc == 0) rc = NewKeyFromBytes(pDevice, dwAlgId, bytes, sizeof bytes, pKey);
  // Runs on failure too, so the stack copy does not outlive the call.
  Mem_Cleanse(bytes, sizeof bytes);
  return rc;
}

// Uses the given bytes directly as the key, with no derivation function applied. The checks
// collect their result in rc instead of returning, so the exit trace is written on every path.
uint32_t CRYPT_CALL GBUKEY_DeriveKey(CRYPT_HANDLE hDevice, uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey,
                                     uint32_t dwFlags, KEY *pKey) {
  // The key bytes are never written to the trace.
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GBUKEY:Crypt_DeriveKey", "  dwAlgId:0x%x dwFlags:0x%x hProv:%p \n", dwAlgId,
           dwFlags, hDevice);
  SkfDevice *pDevice = Dev(hDevice);
  uint32_t rc = 0;
  if (pKey != nullptr) pKey->hKey = nullptr;
  if (pKey == nullptr || pDevice == nullptr || pbKey == nullptr || cbKey == 0)
    rc = TESSEL_ERR_PARAMETER;
  else if (cbKey > sizeof(SkfKey::bKey))
    rc = TESSEL_ERR_INPUT_LENGTH;
  else
    rc = NewKeyFromBytes(pDevice, dwAlgId & 0xFFFF, pbKey, cbKey, pKey);
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "GBUKEY:Crypt_DeriveKey", "  *phKey=%p \n",
           pKey != nullptr ? pKey->hKey : nullptr);
  return rc;
}

// Wraps the key by encrypting the bytes kept in the record under a public key.
uint32_t CRYPT_CALL GBUKEY_ExportSecKey(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, uint32_t dwKeySpec, uint8_t *pbOut,
                                        uint32_t *pcbOut, const uint8_t *pbPubKey, uint32_t cbPubKey) {
  SkfKey *pKey = Key(hKey);
  if (pKey == nullptr) return TESSEL_ERR_PARAMETER;
  return GBUKEY_PublicEncrypt(hDevice, pKey->bKey, pKey->cbKey, dwKeySpec, pbOut, pcbOut, pbPubKey, cbPubKey);
}

// Unwraps a session key inside the token: the DER ciphertext becomes a cipher blob, and the
// private key of the open container decrypts it. The library does not see the key bytes.
uint32_t CRYPT_CALL GBUKEY_ImportSecKey(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData,
                                        uint32_t dwAlgId, uint32_t dwKeySpec, KEY *pKey) {
  SkfDevice *pDevice = Dev(hDevice);
  if (pKey != nullptr) pKey->hKey = nullptr;
  if (pDevice == nullptr || pbData == nullptr || pKey == nullptr || (dwKeySpec & 0xFFFF) != 1)
    return TESSEL_ERR_PARAMETER;
  auto import = SKF_FN(pDevice, SKF_ImportSessionKey);
  if (pDevice->pSkFunctionList == nullptr) return MapSkfError(SAR_INVALIDHANDLEERR);
  if (import == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  uint8_t blob[kWrappedBlob];
  // Capacity going in, actual blob length coming out. A ciphertext over 236 bytes fails the length
  // check in SM2Cipher_ToBlob.
  uint32_t cbBlob = sizeof blob;
  uint32_t rc = SM2Cipher_ToBlob(pbData, cbData, blob, &cbBlob);
  if (rc != 0) return rc;
  SkfKey *rec = nullptr;
  if (Mem_Alloc(&rec, sizeof(SkfKey)) != 0) return TESSEL_ERR_MEMORY;
  ULONG rv = import(pDevice->hContainer, dwAlgId, blob, cbBlob, &rec->hSessionKey);
  if (rv != SAR_OK) {
    FreeKey(&rec);
    return MapSkfError(rv);
  }
  rec->dwAlgId = dwAlgId;
  pKey->hKey = rec;
  return 0;
}

// A null key counts as already destroyed and succeeds even without a device. With a key, a null
// device is refused before anything is released.
uint32_t CRYPT_CALL GBUKEY_DestroyKey(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey) {
  SkfKey *pKey = Key(hKey);
  if (pKey == nullptr) return 0;
  SkfDevice *pDevice = Dev(hDevice);
  if (pDevice == nullptr) return TESSEL_ERR_PARAMETER;
  uint32_t rc = 0;
  auto close = SKF_FN(pDevice, SKF_CloseHandle);
  if (pKey->hSessionKey != nullptr && close != nullptr) rc = MapSkfError(close(pKey->hSessionKey));
  // The caller forgets the key whatever the token answered; its bytes go
  // with the record.
  FreeKey(&pKey);
  return rc;
}

// The algorithm argument is ignored, because the session key got its algorithm when it was set.
// Output goes straight to the caller's buffer, as the padded length is known beforehand.
uint32_t CRYPT_CALL GBUKEY_EncryptEx(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, const uint8_t *pbData, uint32_t cbData,
                                     uint32_t, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  SkfKey *pKey = Key(hKey);
  if (pDevice == nullptr || pKey == nullptr) return TESSEL_ERR_PARAMETER;
  if (pKey->hSessionKey == nullptr) return kNoSessionKey;
  if (pbData == nullptr && cbData != 0) return TESSEL_ERR_PARAMETER;
  if (cbData > kMaxData) return TESSEL_ERR_INPUT_LENGTH;
  // Padding adds 1 to 16 bytes: 0 gives 16, 16 gives 32, and 20 gives 20 - 4 + 16 = 32.
  uint32_t cbOut = cbData - cbData % kBlock + kBlock;
  // Comes before the init so that a size query or a short buffer does not touch the token.
  BufferCheck w = CheckBufferLength(pbOut, pcbOut, cbOut);
  if (!w.bWrite) return w.dwResult;
  auto init = SKF_FN(pDevice, SKF_EncryptInit);
  if (init == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  ULONG rv = init(pKey->hSessionKey, ZeroIvParam());
  if (rv != SAR_OK) return MapSkfError(rv);
  uint32_t done = 0;
  uint32_t rc = Pieces(SKF_FN(pDevice, SKF_EncryptUpdate), pKey->hSessionKey, pbData, cbData, pbOut, cbOut, &done);
  if (rc == 0) rc = Finish(SKF_FN(pDevice, SKF_EncryptFinal), pKey->hSessionKey, pbOut, cbOut, &done);
  // Replaces the computed length with what the token really wrote.
  if (rc == 0) *pcbOut = done;
  return rc;
}

// Unlike encryption, the result length depends on the padding, so a size query also runs the whole
// decryption. It can be repeated because each call begins with its own init.
uint32_t CRYPT_CALL GBUKEY_DecryptEx(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, const uint8_t *pbData, uint32_t cbData,
                                     uint32_t, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  SkfKey *pKey = Key(hKey);
  if (pDevice == nullptr) return kNullRecord;
  if (pKey == nullptr || pKey->hSessionKey == nullptr) return kNoSessionKey;
  if (cbData % kBlock != 0) return TESSEL_ERR_INPUT_LENGTH;
  auto init = SKF_FN(pDevice, SKF_DecryptInit);
  if (init == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  ULONG rv = init(pKey->hSessionKey, ZeroIvParam());
  if (rv != SAR_OK) return MapSkfError(rv);
  return Through(pDevice, pKey, pbData, cbData, pbOut, pcbOut, false, true);
}

// Hands out the key bytes in the clear. A blob type whose upper half is not 0x0030 returns 0
// without touching the outputs.
uint32_t CRYPT_CALL GBUKEY_ExportKey(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, uint32_t, uint32_t dwBlobType,
                                     uint32_t, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfKey *pKey = Key(hKey);
  if (hDevice == nullptr || pKey == nullptr) return TESSEL_ERR_PARAMETER;
  if ((dwBlobType >> 16) != 0x0030) return 0;
  uint32_t kind = dwBlobType & 0xFF;
  if (kind > 5) return TESSEL_ERR_PARAMETER;
  // With the upper half known to be 0x0030, the sum equals dwBlobType, so type 0x00300401 needs a
  // key recorded as 0x00300401. Kinds 3 to 5 skip this comparison.
  if (kind <= 2 && pKey->dwAlgId != 0x300000u + (dwBlobType & 0xFFFF)) return TESSEL_ERR_PARAMETER;
  // A key unwrapped on the token has no bytes here to give out.
  if (pKey->cbKey == 0) return kBadArgument;
  return CheckAndCopyData(pbOut, pcbOut, pKey->bKey, pKey->cbKey);
}

uint32_t CRYPT_CALL GBUKEY_EncryptInit(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, uint32_t dwAlgId,
                                       const uint8_t *pbIV, uint32_t cbIV) {
  return StartWithIv(Dev(hDevice), Key(hKey), dwAlgId, pbIV, cbIV, true);
}

uint32_t CRYPT_CALL GBUKEY_EncryptUpdate(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                         uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  SkfKey *pKey = Key(hKey);
  if (pDevice == nullptr) return TESSEL_ERR_PARAMETER;
  if (pKey == nullptr || pKey->hSessionKey == nullptr) return kNoSessionKey;
  // An empty update is refused for encryption, while GBUKEY_DecryptUpdate lets it pass with no
  // output.
  if (pbData == nullptr || cbData == 0) return kBadArgument;
  return Through(pDevice, pKey, pbData, cbData, pbOut, pcbOut, true, false);
}

uint32_t CRYPT_CALL GBUKEY_EncryptFinal(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                        uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  SkfKey *pKey = Key(hKey);
  if (pDevice == nullptr) return TESSEL_ERR_PARAMETER;
  if (pKey == nullptr || pKey->hSessionKey == nullptr) return kNoSessionKey;
  // Empty input is fine here: no piece is sent, and the final call alone yields the padded last
  // block.
  return Through(pDevice, pKey, pbData, cbData, pbOut, pcbOut, true, true);
}

uint32_t CRYPT_CALL GBUKEY_DecryptInit(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, uint32_t dwAlgId,
                                       const uint8_t *pbIV, uint32_t cbIV) {
  return StartWithIv(Dev(hDevice), Key(hKey), dwAlgId, pbIV, cbIV, false);
}

uint32_t CRYPT_CALL GBUKEY_DecryptUpdate(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                         uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  SkfKey *pKey = Key(hKey);
  if (pDevice == nullptr) return kNullRecord;
  if (pKey == nullptr || pKey->hSessionKey == nullptr) return kNoSessionKey;
  return Through(pDevice, pKey, pbData, cbData, pbOut, pcbOut, false, false);
}

uint32_t CRYPT_CALL GBUKEY_DecryptFinal(CRYPT_HANDLE hDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                        uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut) {
  SkfDevice *pDevice = Dev(hDevice);
  SkfKey *pKey = Key(hKey);
  if (pDevice == nullptr) return kNullRecord;
  if (pKey == nullptr || pKey->hSessionKey == nullptr) return kNoSessionKey;
  // No whole-block check is made as in GBUKEY_DecryptEx, because the length of this last part
  // alone says nothing about the total fed since the init.
  return Through(pDevice, pKey, pbData, cbData, pbOut, pcbOut, false, true);
}

uint32_t CRYPT_CALL GBUKEY_Encrypt(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId,
                                   uint8_t *pbOut, uint32_t *pcbOut, const uint8_t *pbKey, uint32_t cbKey) {
  return OneShot(Dev(hDevice), pbData, cbData, dwAlgId, pbOut, pcbOut, pbKey, cbKey, true);
}

uint32_t CRYPT_CALL GBUKEY_Decrypt(CRYPT_HANDLE hDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId,
                                   uint8_t *pbOut, uint32_t *pcbOut, const uint8_t *pbKey, uint32_t cbKey) {
  return OneShot(Dev(hDevice), pbData, cbData, dwAlgId, pbOut, pcbOut, pbKey, cbKey, false);
}
