// The function list of the SKF token backend.
#include "cryptlib/crypt_gbukey/gbukey.h"

namespace {

// Slots that have nothing to do on an SKF token.
uint32_t CRYPT_CALL Nothing0(CRYPT_HANDLE) { return 0; }
// The stubs differ only in their parameter lists, one for each shape of slot call, and return 0,
// which is success throughout this backend, so a caller's sequence goes on as if the step had been
// done.
uint32_t CRYPT_CALL Nothing1(CRYPT_HANDLE, uint32_t) { return 0; }
uint32_t CRYPT_CALL NothingInitToken(CRYPT_HANDLE, const char *, const char *) { return 0; }
uint32_t CRYPT_CALL NothingInitPin(CRYPT_HANDLE, const char *) { return 0; }
// Neither the buffer nor the length is touched, so after this success the caller still has
// whatever it put there.
uint32_t CRYPT_CALL NothingLabel(CRYPT_HANDLE, uint8_t *, uint32_t *) { return 0; }
uint32_t CRYPT_CALL Nothing4(CRYPT_HANDLE, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
// Slot 24 prepares an external module; this built-in list has its tables
// filled per library when a device is opened.
uint32_t CRYPT_CALL InitializeList(uint32_t) { return 0; }

// Erases the signature so that unlike functions fit one array. A slot must be cast back to its
// real type before the call, and the compiler can't check that, so each function must sit at the
// right number.
template <class Fn>
CRYPT_SLOT S(Fn fn) {
  return reinterpret_cast<CRYPT_SLOT>(fn);
}

// Static storage starts zeroed, so a slot that BuildList does not assign is null.
CRYPT_SLOT gList[CRYPT_SLOT_COUNT];

// Slots 38 to 53 and 57 to 74 stay null.
CRYPT_SLOT *BuildList() {
  // The position in this array is the slot number: a line added or removed in the middle shifts
  // each slot after it.
  const CRYPT_SLOT head[] = {
      S(&GBUKEY_OpenDevice),      // 0
      S(&GBUKEY_CloseDevice),     // 1
      S(&GBUKEY_Login),           // 2
      S(&Nothing0),               // 3
      S(&GBUKEY_WriteCert),       // 4
      S(&GBUKEY_ReadCert),        // 5
      S(&GBUKEY_GenRandom),       // 6
      S(&GBUKEY_ReadPublicKey),   // 7
      S(&GBUKEY_Hash),            // 8
      S(&GBUKEY_GenKeyPair),      // 9
      S(&GBUKEY_PublicEncrypt),   // 10
      S(&GBUKEY_PrivateDecrypt),  // 11
      S(&GBUKEY_Sign),            // 12
      S(&GBUKEY_SignHash),        // 13
      S(&GBUKEY_VerifySign),      // 14
      S(&GBUKEY_Encrypt),         // 15
      S(&GBUKEY_Decrypt),         // 16
      S(&GBUKEY_GenSecKey),       // 17
      S(&GBUKEY_ExportSecKey),    // 18
      S(&GBUKEY_ImportSecKey),    // 19
      S(&GBUKEY_DestroyKey),      // 20
      S(&GBUKEY_EncryptEx),       // 21
      S(&GBUKEY_DecryptEx),       // 22
      S(&GBUKEY_ChangePin),       // 23
      S(&InitializeList),         // 24
      S(&Nothing1),               // 25
      S(&NothingInitToken),       // 26
      S(&NothingInitPin),         // 27
      S(&NothingLabel),           // 28
      S(&GBUKEY_ExportKey),       // 29
      S(&GBUKEY_ImportKey),       // 30
      S(&GBUKEY_DeriveKey),       // 31
      S(&GBUKEY_EncryptInit),     // 32
      S(&GBUKEY_EncryptUpdate),   // 33
      S(&GBUKEY_EncryptFinal),    // 34
      S(&GBUKEY_DecryptInit),     // 35
      S(&GBUKEY_DecryptUpdate),   // 36
      S(&GBUKEY_DecryptFinal),    // 37
  };
  // Catches a missing or extra entry, but not two entries that changed places.
  static_assert(sizeof head / sizeof head[0] == 38, "slots 0 to 37");
  for (size_t i = 0; i < sizeof head / sizeof head[0]; ++i) gList[i] = head[i];
  // From here on slots are set by index, since the numbers have gaps.
  gList[CRYPT_SLOT_UNBLOCK_PIN] = S(&GBUKEY_UnblockPin);
  gList[55] = S(&Nothing4);
  gList[CRYPT_SLOT_GET_PROV_PARAM] = S(&GBUKEY_GetProvParam);
  gList[CRYPT_SLOT_READ_ESEAL_DATA] = S(&GBUKEY_ReadESealData);
  gList[CRYPT_SLOT_ESEAL_ENCRYPT] = S(&GBUKEY_ESealEncrypt);
  gList[CRYPT_SLOT_ESEAL_DECRYPT] = S(&GBUKEY_ESealDecrypt);
  gList[CRYPT_SLOT_READ_FILE] = S(&GBUKEY_ReadFile);
  gList[CRYPT_SLOT_WRITE_FILE] = S(&GBUKEY_WriteFile);
  return gList;
}

}  // namespace

CRYPT_SLOT *GBUKEY_FuncList() {
  // The list is built on the first call only, and every module bound to this backend shares the
  // one array.
  static CRYPT_SLOT *const list = BuildList();
  return list;
}
