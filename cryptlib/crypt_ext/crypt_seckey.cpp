// Session keys: made, derived, wrapped under a public key, unwrapped by the
// token, and used to encrypt and decrypt. The ciphers of soft_alg_table run
// in the library with the key bytes in the record; every other algorithm
// runs on the device, which keeps the key behind the record's hKey.
#include <cstring>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Manages session keys along two routes and chooses between them for each operation. On the
// software route the key bytes sit in the KEY record and the library runs the cipher; on the
// device route the record holds the backend's key handle and the work goes through a slot of the
// provider's function list. Keys are generated, derived or imported first, then exported or used,
// and finally given to Crypt_DestroyKey. Decryption runs in steps, Crypt_DecryptInit before
// Crypt_DecryptFinal, and the software route carries its state between them in the record, so one
// key serves one decryption at a time.
constexpr uint32_t kPubKeyBuffer = 512;
// Capacity for a key unwrapped by the device, before it is cut to the algorithm's key length.
constexpr uint32_t kUnwrapBuffer = 512;

// Software means: the library runs the cipher, with no module taking the
// operation over and no key held by the device.
bool IsSoftKeyOp(const PROV *pProv, uint32_t dwAlgId) {
  return pProv->dwProvType != PROV_TAKEOVER && IsSoftAlgId(dwAlgId) != 0;
}

// Only the low 16 bits name the cipher and mode here; higher bits are ignored. Crypt_DecryptInit
// uses the answer to decide whether its parameter is an initial vector.
bool IsChainingMode(uint32_t dwAlgId) {
  const uint32_t alg = dwAlgId & 0xFFFF;
  return alg == ALG_DES3_CBC || alg == ALG_IDEA_CBC || alg == ALG_SM4_CBC;
}

// Every decryption starts from a clean record: nothing held back, no
// chaining value and no prepared state left from an earlier one.
void ResetDecryption(KEY *pKey) {
  SoftKey_ReleaseSchedule(pKey);
  Mem_Cleanse(pKey->bPending, sizeof pKey->bPending);
  pKey->cbPending = 0;
  memset(pKey->bIV, 0, sizeof pKey->bIV);
  // The length follows the algorithm the key was made for, not the one passed to
  // Crypt_DecryptInit.
  pKey->dwIVLen = Crypt_GetIVLen(pKey->dwAlgId);
}

// NewKeyRecord starts a key of the handle: a null output is refused, the
// output is cleared, the handle checked (*ph its backend handle) and a
// zeroed record allocated.
uint32_t NewKeyRecord(HPROV hProv, KEY **ppKey, void **ph, KEY **ppNew) {
  if (ppKey == nullptr) return TESSEL_ERR_PARAMETER;
  *ppKey = nullptr;
  *ph = hProv;
  uint32_t rc = IsValidProv(ph);
  if (rc != 0) return rc;
  // From here the caller owns the record and must release it with SoftKey_Free if a later step
  // fails.
  return Mem_Alloc(ppNew, sizeof(KEY));
}

}  // namespace

// A software key is filled with random bytes from Crypt_GenRandom, as many as SoftKey_SetParams
// sets for the algorithm. On the device route the backend receives the empty record to fill in.
uint32_t Crypt_GenSecKey(HPROV hProv, uint32_t dwAlgId, uint32_t dwFlags, KEY **ppKey) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_GenSecKey", "  hProv:%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_GenSecKey", rc);
  void *h = nullptr;
  KEY *pKey = nullptr;
  rc = NewKeyRecord(hProv, ppKey, &h, &pKey);
  if (rc != 0) return rc;
  if (IsSoftKeyOp(hProv, dwAlgId)) {
    rc = SoftKey_SetParams(dwAlgId, pKey);
    if (rc == 0) rc = Crypt_GenRandom(hProv, pKey->dwKeyLen, pKey->bKey);
  } else {
    rc = Crypt_CallSlot<PFN_Crypt_GenSecKey>(hProv, CRYPT_SLOT_GEN_SEC_KEY, h, dwAlgId, dwFlags, pKey);
  }
  if (rc != 0) {
    // The caller's pointer is still null from NewKeyRecord, so a failed call hands out nothing.
    SoftKey_Free(&pKey);
    return rc;
  }
  // Later steps depend on this field: Crypt_DecryptFinal has no algorithm argument and picks its
  // route from it.
  pKey->dwAlgId = dwAlgId;
  *ppKey = pKey;
  return rc;
}

// On the software route nothing is computed from the input: its leading bytes become the key as
// they are, and dwFlags has no effect. Crypt_ImportSecKey uses this method for plain and for
// unwrapped key bytes.
uint32_t Crypt_DeriveKey(HPROV hProv, uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey, uint32_t dwFlags,
                         KEY **ppKey) {
  // The key bytes are never traced.
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_DeriveKey", "  dwAlgId:0x%x hProv:%p \n", dwAlgId,
           static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_DeriveKey", rc);
  void *h = nullptr;
  KEY *pKey = nullptr;
  rc = NewKeyRecord(hProv, ppKey, &h, &pKey);
  if (rc != 0) return rc;
  if (IsSoftKeyOp(hProv, dwAlgId)) {
    rc = SoftKey_SetParams(dwAlgId, pKey);
    // Short material is refused, not padded. For a 16-byte key, 15 bytes fail and 20 bytes give a
    // key from the first 16.
    if (rc == 0 && (pbKey == nullptr || cbKey < pKey->dwKeyLen)) rc = TESSEL_ERR_INPUT_LENGTH;
    // Longer key material is cut to the algorithm's key length.
    if (rc == 0) memcpy(pKey->bKey, pbKey, pKey->dwKeyLen);
  } else {
    Log_Print(LOG_CRYPT, "before SKF:pProv->pFuncList->Crypt_DeriveKey() dwAlgId=0x%x dwFlags=0x%x\n", dwAlgId,
              dwFlags);
    rc = Crypt_CallSlot<PFN_Crypt_DeriveKey>(hProv, CRYPT_SLOT_DERIVE_KEY, h, dwAlgId, pbKey, cbKey, dwFlags, pKey);
  }
  if (rc != 0) {
    SoftKey_Free(&pKey);
    return rc;
  }
  pKey->dwAlgId = dwAlgId;
  *ppKey = pKey;
  return rc;
}

// Wraps a session key under a public key. A key held by the device is exported by its handle; a
// software key is encrypted as plain data through the public-encrypt slot. Both calls get the same
// key kind and public-key arguments.
uint32_t DoExportSecKey(HPROV hProv, KEY *pKey, uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut,
                        const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo, uint32_t *pdwPkAlgId) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "DoExportSecKey", "  hProv:%p hKey:%p dwKeySpec:0x%x\n",
           static_cast<void *>(hProv), pKey != nullptr ? pKey->hKey : nullptr, dwKeySpec);
  uint32_t rc = 0;
  uint32_t pkAlg = 0;
  // Holds references, so the destructor logs the final values on every return path. That is why
  // early exits assign rc in the return statement.
  struct ExitLine {
    const uint32_t &rc, &alg;
    ~ExitLine() { Log_Call(LOG_CRYPT, rc, LOG_EXIT, "DoExportSecKey", "  dwPkAlgId=0x%x \n\n", alg); }
  } exitLine{rc, pkAlg};
  // Cleared first, so the caller reads 0 if the call stops early. It also stays 0 for
  // PROV_TAKEOVER, where no algorithm is looked up.
  if (pdwPkAlgId != nullptr) *pdwPkAlgId = 0;
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  if (pKey == nullptr) return rc = TESSEL_ERR_COMMAND_PARAMETER;

  uint8_t key[kPubKeyBuffer];
  const uint8_t *pbKeyArg = pbPubKeyInfo;
  uint32_t cbKeyArg = cbPubKeyInfo;
  uint32_t keySpec = dwKeySpec;
  // A module that takes over whole operations gets the caller's key kind and public-key data
  // untouched; for the others GetPubKeyModulus resolves them first.
  if (hProv->dwProvType != PROV_TAKEOVER) {
    uint32_t cbKey = sizeof key;
    rc = GetPubKeyModulus(hProv, &keySpec, pbPubKeyInfo, cbPubKeyInfo, &pkAlg, key, &cbKey);
    if (rc != 0) return rc;
    // Key kinds 1 and 2 name the token's own key; no bytes travel.
    if (keySpec == 1 || keySpec == 2) cbKey = 0;
    // The algorithm travels in the upper half of the key kind: kind 1 with algorithm 2 becomes
    // 0x20001. This must follow the test for kinds 1 and 2, which would no longer match.
    keySpec |= pkAlg << 16;
    pbKeyArg = key;
    cbKeyArg = cbKey;
  }
  if (pKey->hKey != nullptr) {
    rc = Crypt_CallSlot<PFN_Crypt_ExportSecKey>(hProv, CRYPT_SLOT_EXPORT_SEC_KEY, h, pKey->hKey, keySpec, pbOut, pcbOut,
                                                pbKeyArg, cbKeyArg);
  } else if (pKey->dwKeyLen > KEY_MAX_BYTES) {
    // bKey holds 32 bytes, so a larger recorded length would make the slot read past the array.
    rc = TESSEL_ERR_INPUT_LENGTH;
  } else {
    rc = Crypt_CallSlot<PFN_Crypt_PublicEncrypt>(hProv, CRYPT_SLOT_PUBLIC_ENCRYPT, h, pKey->bKey, pKey->dwKeyLen, keySpec,
                                                 pbOut, pcbOut, pbKeyArg, cbKeyArg);
  }
  if (pdwPkAlgId != nullptr) *pdwPkAlgId = pkAlg;
  if (rc == 0) Log_Dump(LOG_CRYPT, "Exported Key:", pbOut, Crypt_OutLen(pcbOut));
  return rc;
}

// Key kind 0 means the data is the plain key. Otherwise the device unwraps it: for a software
// cipher the plain bytes come back to the library, for other algorithms the key stays behind the
// backend's handle.
uint32_t Crypt_ImportSecKey(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                            uint32_t dwKeySpec, KEY **ppKey) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ImportSecKey", "  hProv:%p dwEncAlgId:0x%x dwKeySpec=0x%x phKey=%p\n",
           static_cast<void *>(hProv), dwEncAlgId, dwKeySpec, static_cast<void *>(ppKey));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_ImportSecKey", rc);
  // Plain key bytes (key kind 0) are never traced.
  if (dwKeySpec == 0) return rc = Crypt_DeriveKey(hProv, dwEncAlgId, pbData, cbData, 0, ppKey);
  Log_Dump(LOG_CRYPT, "Import Key data:", pbData, pbData != nullptr ? cbData : 0);
  if (ppKey != nullptr) *ppKey = nullptr;
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;

  if (IsSoftKeyOp(hProv, dwEncAlgId)) {
    // Tested before the device is asked to decrypt, so no key is unwrapped that could not be
    // returned.
    if (ppKey == nullptr) return rc = TESSEL_ERR_PARAMETER;
    uint8_t plain[kUnwrapBuffer];
    uint32_t cbPlain = sizeof plain;
    rc = Crypt_CallSlot<PFN_Crypt_PrivateDecrypt>(hProv, CRYPT_SLOT_PRIVATE_DECRYPT, h, pbData, cbData, dwKeySpec,
                                                  plain, &cbPlain);
    Log_Print(LOG_CRYPT, "pProv->pFuncList->Crypt_PrivateDecrypt() ret:0x%x", rc);
    // A slot may report more bytes than the buffer holds; passing that length on would describe
    // memory beyond plain.
    if (rc == 0 && cbPlain > sizeof plain) rc = TESSEL_ERR_CSP_INTERNAL;
    if (rc == 0) rc = Crypt_DeriveKey(hProv, dwEncAlgId, plain, cbPlain, 0, ppKey);
    // Runs after success and failure alike, since the unwrapped key must not stay on the stack.
    Mem_Cleanse(plain, sizeof plain);
    return rc;
  }
  // On the device route a null ppKey is accepted: the slot is called with no record and the caller
  // gets only the result code.
  if (ppKey == nullptr)
    return rc = Crypt_CallSlot<PFN_Crypt_ImportSecKey>(hProv, CRYPT_SLOT_IMPORT_SEC_KEY, h, pbData, cbData,
                                                       dwEncAlgId, dwKeySpec, static_cast<KEY *>(nullptr));
  KEY *pKey = nullptr;
  rc = Mem_Alloc(&pKey, sizeof(KEY));
  if (rc != 0) return rc;
  rc = Crypt_CallSlot<PFN_Crypt_ImportSecKey>(hProv, CRYPT_SLOT_IMPORT_SEC_KEY, h, pbData, cbData, dwEncAlgId,
                                              dwKeySpec, pKey);
  if (rc != 0) {
    SoftKey_Free(&pKey);
    return rc;
  }
  pKey->dwAlgId = dwEncAlgId;
  *ppKey = pKey;
  return rc;
}

// Needs a handle that is still open, because a failed handle check returns before the key is
// touched. Keys therefore have to be destroyed before Crypt_CloseDevice. A null key is accepted
// and gives the result of the handle check.
uint32_t Crypt_DestroyKey(HPROV hProv, KEY *pKey) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_DestroyKey", "  hProv:%p hKey:%p\n", static_cast<void *>(hProv),
           pKey != nullptr ? pKey->hKey : nullptr);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_DestroyKey", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0 || pKey == nullptr) return rc;
  if (pKey->hKey != nullptr) {
    // The backend releases its key record whatever the token answers, so
    // this record goes too and the slot's result is reported.
    rc = Crypt_CallSlot<PFN_Crypt_DestroyKey>(hProv, CRYPT_SLOT_DESTROY_KEY, h, pKey->hKey);
    pKey->hKey = nullptr;
  }
  SoftKey_Free(&pKey);
  return rc;
}

// Encrypts in one call and does not touch the decryption state kept in the record.
uint32_t Crypt_EncryptEx(HPROV hProv, KEY *pKey, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                         uint8_t *pbOut, uint32_t *pcbOut) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_EncryptEx", "  dwEncAlgId:0x%08x\n", dwEncAlgId);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_EncryptEx", rc);
  if (pKey == nullptr) return rc = TESSEL_ERR_COMMAND_PARAMETER;
  if (pbData == nullptr && cbData != 0) return rc = TESSEL_ERR_INPUT_DATA;
  // Null data with length 0 is valid empty input; the pointer is swapped for a real address so the
  // steps below do not receive null, while the length stays 0.
  static const uint8_t kEmpty[1] = {0};
  if (pbData == nullptr) pbData = kEmpty;
  Log_Dump(LOG_CRYPT, "Plaintext data:", pbData, cbData);
  // Tests the algorithm and the key, not the provider type, so this route also works with a null
  // hProv. Crypt_DecryptInit and Crypt_DecryptFinal, in contrast, check the handle first.
  if (IsSoftAlgId(dwEncAlgId) != 0 && pKey->hKey == nullptr) {
    // A software key needs no device: the handle is not looked at.
    Log_Print(LOG_CRYPT, "NULL == pKey->hKey:soft_Encrypt（） ");
    if (pKey->dwKeyLen > KEY_MAX_BYTES) return rc = TESSEL_ERR_INPUT_LENGTH;
    rc = soft_Encrypt(pbData, cbData, dwEncAlgId, pbOut, pcbOut, pKey->bKey, pKey->dwKeyLen);
  } else {
    void *h = hProv;
    rc = IsValidProv(&h);
    if (rc != 0) return rc;
    Log_Print(LOG_CRYPT, "NULL ！= pKey->hKey:pProv->pFuncList->Crypt_EncryptEx（） ");
    rc = Crypt_CallSlot<PFN_Crypt_EncryptEx>(hProv, CRYPT_SLOT_ENCRYPT_EX, h, pKey->hKey, pbData, cbData, dwEncAlgId,
                                             pbOut, pcbOut);
  }
  if (rc == 0) Log_Dump(LOG_CRYPT, "Encrypted data:", pbOut, Crypt_OutLen(pcbOut));
  return rc;
}

// Starts a decryption, dropping whatever an earlier one left in a software key. For chaining modes
// pbParam is the initial vector; without one, the all-zero value set by ResetDecryption is used.
uint32_t Crypt_DecryptInit(HPROV hProv, KEY *pKey, uint32_t dwAlgId, const uint8_t *pbParam, uint32_t cbParam) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_DecryptInit", "  hProv=%p  hKey=%p  dwAlgId:0x%08x\n",
           static_cast<void *>(hProv), pKey != nullptr ? pKey->hKey : nullptr, dwAlgId);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_DecryptInit", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  if (pKey == nullptr) return rc = TESSEL_ERR_COMMAND_PARAMETER;
  Log_Dump(LOG_CRYPT, "Param:", pbParam, pbParam != nullptr ? cbParam : 0);
  if (pKey->hKey == nullptr && IsSoftKeyOp(hProv, dwAlgId)) {
    ResetDecryption(pKey);
    if (!IsChainingMode(dwAlgId)) {
      // ResetDecryption took the length from the key's own algorithm; a mode without chaining
      // needs it to be 0.
      pKey->dwIVLen = 0;
    } else if (pbParam != nullptr && cbParam != 0) {
      // A vector that is too short is refused, and a longer one is cut: with dwIVLen 8, 16 bytes
      // supply only their first 8. The second test keeps the copy inside bIV.
      if (cbParam < pKey->dwIVLen || pKey->dwIVLen > sizeof pKey->bIV) return rc = TESSEL_ERR_COMMAND_PARAMETER;
      memcpy(pKey->bIV, pbParam, pKey->dwIVLen);
    }
    // No data goes in or out at this step; it prepares the cipher state that the later steps find
    // in the record.
    return rc = soft_Decrypt(pKey, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr);
  }
  Log_Print(LOG_CRYPT, "Crypt_DecryptInit(hProv=%p, pKey->hKey=%p, dwAlgId=0x%x, pbParam=%p, cbParam=%d)...\n",
            static_cast<void *>(hProv), pKey->hKey, dwAlgId, static_cast<const void *>(pbParam),
            static_cast<int>(cbParam));
  return rc = Crypt_CallSlot<PFN_Crypt_DecryptInit>(hProv, CRYPT_SLOT_DECRYPT_INIT, h, pKey->hKey, dwAlgId, pbParam,
                                                    cbParam);
}

// Handles the last piece of ciphertext, on the route given by the algorithm recorded in the key.
uint32_t Crypt_DecryptFinal(HPROV hProv, KEY *pKey, const uint8_t *pbData, uint32_t cbData, uint8_t *pbOut,
                            uint32_t *pcbOut) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_DecryptFinal", "hKey=%x \n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pKey != nullptr ? pKey->hKey : nullptr)));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_DecryptFinal", rc);
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  if (pKey == nullptr) {
    Log_Print(LOG_CRYPT, "pKey=%x \n", 0u);
    return rc = TESSEL_ERR_COMMAND_PARAMETER;
  }
  const bool soft = pKey->hKey == nullptr && IsSoftKeyOp(hProv, pKey->dwAlgId);
  if (pbData == nullptr || cbData == 0) {
    // Empty input is a success with no output, and the device slot is not called.
    if (pcbOut != nullptr) *pcbOut = 0;
    // The decryption ends here too.
    if (soft) ResetDecryption(pKey);
    return rc;
  }
  Log_Dump(LOG_CRYPT, "Ciphertext data:", pbData, cbData);
  if (soft) {
    // The finish step works from the chaining value, held-back bytes and cipher state in the
    // record, so Crypt_DecryptInit must have run on this key before.
    rc = soft_Decrypt(pKey, pbData, cbData, SOFT_STEP_FINISH, pbOut, pcbOut);
  } else {
    rc = Crypt_CallSlot<PFN_Crypt_DecryptFinal>(hProv, CRYPT_SLOT_DECRYPT_FINAL, h, pKey->hKey, pbData, cbData, pbOut,
                                                pcbOut);
  }
  if (rc == 0 && Log_Enabled(LOG_CRYPT)) Log_Dump(LOG_CRYPT, "Decrypted data:", pbOut, Crypt_OutLen(pcbOut));
  return rc;
}
