// The SKF token backend: the binding of a vendor's GM/T 0016 library, the
// device record every slot works on, the session-key record, the blob
// conversions and the slot functions of the backend function list.
#ifndef TESSEL_CRYPTLIB_CRYPT_GBUKEY_GBUKEY_H
#define TESSEL_CRYPTLIB_CRYPT_GBUKEY_GBUKEY_H

#include <cstddef>
#include <cstdint>

#include "cryptlib/crypt_ext/crypt_key.h"
#include "cryptlib/crypt_ext/crypt_prov.h"
#include "tessel/backend.h"
#include "tessel/skf.h"

// ------------------------------------------------------- the SKF table

// Entry points without a published argument list: looked up, never called
// through this type.
typedef void (*PFN_SKF_Untyped)(void);
// The electronic-seal functions: the application handle, the caller's
// arguments, and a trailing 0.
typedef ULONG(DEVAPI *PFN_EPS_ReadESealData)(HAPPLICATION hApplication, BYTE *pbData, ULONG *pulDataLen,
                                             ULONG ulReserved);
typedef ULONG(DEVAPI *PFN_EPS_Encrypt)(HAPPLICATION hApplication, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                       ULONG *pulOutLen, ULONG ulReserved);
typedef PFN_EPS_Encrypt PFN_EPS_Decrypt;

// GBUKEY_SKF_TABLE(T, U, N) lists the 92 slots of the table in order:
// T(name) an entry point with its pointer type, U(name) one looked up
// without a usable type, N(index) a slot that stays null.
#define GBUKEY_SKF_TABLE(T, U, N)                                                                               \
  T(SKF_WaitForDevEvent) T(SKF_CancelWaitForDevEvent) T(SKF_EnumDev) T(SKF_ConnectDev) T(SKF_DisConnectDev)     \
  T(SKF_GetDevState) T(SKF_SetLabel) T(SKF_GetDevInfo) T(SKF_LockDev) T(SKF_UnlockDev) T(SKF_Transmit)          \
  T(SKF_ChangeDevAuthKey) T(SKF_DevAuth) T(SKF_ChangePIN) T(SKF_GetPINInfo) T(SKF_VerifyPIN) T(SKF_UnblockPIN)  \
  T(SKF_ClearSecureState) T(SKF_CreateApplication) T(SKF_EnumApplication) T(SKF_DeleteApplication)            \
  T(SKF_OpenApplication) T(SKF_CloseApplication) T(SKF_CreateFile) T(SKF_DeleteFile) T(SKF_EnumFiles)          \
  T(SKF_GetFileInfo) T(SKF_ReadFile) T(SKF_WriteFile) T(SKF_CreateContainer) T(SKF_DeleteContainer)            \
  T(SKF_OpenContainer) T(SKF_CloseContainer) T(SKF_EnumContainer) T(SKF_GetContainerType)                      \
  T(SKF_ImportCertificate) T(SKF_ExportCertificate) T(SKF_GenRandom) T(SKF_GenExtRSAKey) T(SKF_GenRSAKeyPair)  \
  T(SKF_ImportRSAKeyPair) T(SKF_RSASignData) T(SKF_RSAVerify) T(SKF_RSAExportSessionKey)                       \
  T(SKF_ExtRSAPubKeyOperation) T(SKF_ExtRSAPriKeyOperation) T(SKF_GenECCKeyPair) T(SKF_ImportECCKeyPair)       \
  T(SKF_ECCSignData) T(SKF_ECCVerify) T(SKF_ECCExportSessionKey) T(SKF_ExtECCEncrypt) T(SKF_ExtECCDecrypt)     \
  T(SKF_ExtECCSign) T(SKF_ExtECCVerify) T(SKF_GenerateAgreementDataWithECC)                                    \
  T(SKF_GenerateAgreementDataAndKeyWithECC) T(SKF_GenerateKeyWithECC) T(SKF_ExportPublicKey)                   \
  T(SKF_ImportSessionKey) T(SKF_SetSymmKey) T(SKF_EncryptInit) T(SKF_Encrypt) T(SKF_EncryptUpdate)             \
  T(SKF_EncryptFinal) T(SKF_DecryptInit) T(SKF_Decrypt) T(SKF_DecryptUpdate) T(SKF_DecryptFinal)               \
  T(SKF_DigestInit) T(SKF_Digest) T(SKF_DigestUpdate) T(SKF_DigestFinal) T(SKF_MacInit) T(SKF_Mac)             \
  T(SKF_MacUpdate) T(SKF_MacFinal) T(SKF_CloseHandle) T(SKF_RSADecrypt) T(SKF_ECCDecrypt)                      \
  T(SKF_ImportCACertificate) T(SKF_ExportCACertificate) T(SKF_GenECCKeyPairEx) T(SKF_ImportECCKeyPair2)        \
  T(SKF_ECCMultAdd) U(SKF_ECCModMultAdd) N(86) N(87) T(EPS_ReadESealData) T(EPS_Encrypt) T(EPS_Decrypt) N(91)

// One table per loaded SKF library, shared by every device opened through it.
struct SkfFunctionList {
#define GBUKEY_TYPED(name) PFN_##name name;
#define GBUKEY_UNTYPED(name) PFN_SKF_Untyped name;
#define GBUKEY_NULL(index) PFN_SKF_Untyped Reserved##index;
  GBUKEY_SKF_TABLE(GBUKEY_TYPED, GBUKEY_UNTYPED, GBUKEY_NULL)
#undef GBUKEY_TYPED
#undef GBUKEY_UNTYPED
#undef GBUKEY_NULL
};
constexpr uint32_t SKF_TABLE_SLOTS = 92;
static_assert(sizeof(SkfFunctionList) == SKF_TABLE_SLOTS * sizeof(void *), "the SKF table has 92 slots");

// GBUKEY_SkfSlotName gives the exported name looked up for a slot of the
// table, or null for a slot that stays empty (and for an index above 91).
const char *GBUKEY_SkfSlotName(uint32_t dwIndex);

// ------------------------------------------------------ device records

constexpr uint32_t SKF_NAME_FIELD = 64;     // device, application, container names
constexpr uint32_t SKF_PUBKEY_BLOB = 268;   // holds either public-key blob
constexpr uint32_t SKF_CERT_CACHE_MAX = 2048;
constexpr uint32_t SKF_EXT_FLAGS = 0x30;    // the extension entry points are there
constexpr uint32_t SKF_PK_RSA = 1;
constexpr uint32_t SKF_PK_SM2 = 0x10;
constexpr uint32_t SKF_RSA_BLOB_ALG = 0x00010000;
constexpr uint32_t SKF_OPEN_CREATE = 8;             // flag: make the named container
constexpr uint32_t SKF_OPEN_NO_DEVICE = 0xF0000000; // flag: a record without a device

struct SkfCertEntry {
  uint32_t cbCert;
  uint8_t bCert[SKF_CERT_CACHE_MAX];
};

// The backend handle of an opened container.
struct SkfDevice {
  DEVHANDLE hDev;
  HAPPLICATION hApplication;
  HCONTAINER hContainer;
  SkfFunctionList *pSkFunctionList;
  char szContainer[SKF_NAME_FIELD];
  uint32_t dwPkAlgId;   // 1 RSA, 0x10 SM2
  uint32_t dwKeyBits;
  uint8_t ExchPubKey[SKF_PUBKEY_BLOB];  // key kind 1, empty until first read
  uint8_t SignPubKey[SKF_PUBKEY_BLOB];  // key kind 2
  uint32_t dwExtFlags;
  uint32_t dwCertMask;  // bit i: CertCache[i] holds a certificate
  SkfCertEntry CertCache[3];
};

// The backend's session key; the service layer's KEY holds its address.
struct SkfKey {
  uint32_t dwAlgId;
  HANDLE hSessionKey;
  uint32_t cbKey;  // 0 for a key unwrapped on the token
  uint8_t bKey[32];
};

// The entry point of a device's table; null when the record has no table
// or the library does not export the name.
#define GBUKEY_FN(pDevice, name) \
  ((pDevice)->pSkFunctionList != nullptr ? (pDevice)->pSkFunctionList->name : nullptr)

// A 32-bit little-endian field of a blob.
inline uint32_t GBUKEY_ReadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ----------------------------------------------------- binding, opening

// MapSkfError translates a GM/T 0016 result into a library error code.
uint32_t MapSkfError(uint32_t rv);
// ParseContainer splits "/D/A/C", "/D/A", "/D", "A/C" or "C" into its
// parts, each written to a 64-byte field (any output may be null). 7 when
// a part has more than 63 characters; the outputs are then empty.
uint32_t ParseContainer(const char *pszContainer, char *szDevName, char *szAppName, char *szContainer);
// GBUKEY_DefaultUserPin copies the factory user PIN of new tokens (the
// setting "skf_default_pin" of crypt_api.ini, default "36025714").
void GBUKEY_DefaultUserPin(char *pszPin, size_t cbPin);

uint32_t CRYPT_CALL GBUKEY_OpenDevice(CRYPT_HANDLE *phProv, const char *pszContainer, const char *pszProvider,
                                      uint32_t dwProvType, uint32_t dwFlags);
uint32_t DoOpenDevice(SkfDevice **phProv, const char *szPath, const char *szDevName, const char *szAppName,
                      const char *szContainer, uint32_t dwFlags, uint32_t dwProvType);
uint32_t GBUKEY_Initialize(PROV *pModule);
uint32_t CRYPT_CALL GBUKEY_CloseDevice(CRYPT_HANDLE pDevice);

// ------------------------------------------------------ blob conversions

// Public-key blob to the library format: an RSA modulus, or X ‖ Y.
uint32_t PubKeyBlob_ToBytes(const uint8_t *pbBlob, uint32_t cbBlob, uint8_t *pbOut, uint32_t *pcbOut);
// Library public key to a blob of dwKind 1 (RSA, 268 bytes) or 0x10 (SM2,
// 132 bytes) in pbBlob (room for 268 bytes). 10 when the key does not fit
// the blob's fields; another kind leaves the blob as it is.
uint32_t PubKeyBlob_FromBytes(const uint8_t *pbKey, uint32_t cbKey, uint32_t dwKind, uint8_t *pbBlob);
// Signature blob to DER EccSign, under the output convention.
uint32_t EccSign_FromBlob(const ECCSIGNATUREBLOB *pBlob, uint8_t *pbOut, uint32_t *pcbOut);
// DER EccSign to a signature blob; 10 for an integer longer than 64 bytes
// or bytes after the structure, the decoder's errors otherwise.
uint32_t EccSign_ToBlob(const uint8_t *pbDer, uint32_t cbDer, ECCSIGNATUREBLOB *pBlob);
// Cipher blob (164 + CipherLen bytes, cbBlob of them readable) to DER
// SM2Cipher, under the output convention. 10 when CipherLen exceeds the
// blob.
uint32_t SM2Cipher_FromBlob(const uint8_t *pbBlob, uint32_t cbBlob, uint8_t *pbOut, uint32_t *pcbOut);
// DER SM2Cipher to a cipher blob under CheckBufferLength (164 + length of
// CipherText bytes). 10 for an integer longer than 64 bytes, a Hash that
// is not 32 bytes or bytes after the structure.
uint32_t SM2Cipher_ToBlob(const uint8_t *pbDer, uint32_t cbDer, uint8_t *pbBlob, uint32_t *pcbBlob);
// r ‖ s of the 256-bit curve: the last 32 bytes of each field.
void SigBlob_ToRaw(const ECCSIGNATUREBLOB *pBlob, uint8_t *pbRaw64);

// ------------------------------------------------- the slot functions

uint32_t CRYPT_CALL GBUKEY_Login(CRYPT_HANDLE pDevice, const char *pszPin);
uint32_t CRYPT_CALL GBUKEY_ChangePin(CRYPT_HANDLE pDevice, const char *pszOldPin, const char *pszNewPin);
uint32_t CRYPT_CALL GBUKEY_UnblockPin(CRYPT_HANDLE pDevice, const char *pszAdminPin, const char *pszNewUserPin);
uint32_t CRYPT_CALL GBUKEY_WriteCert(CRYPT_HANDLE pDevice, uint32_t dwCertNum, const uint8_t *pbCert,
                                     uint32_t cbCert);
uint32_t CRYPT_CALL GBUKEY_ReadCert(CRYPT_HANDLE pDevice, uint32_t dwCertNum, uint8_t *pbCert, uint32_t *pcbCert);
uint32_t CRYPT_CALL GBUKEY_GenRandom(CRYPT_HANDLE pDevice, uint32_t cbLen, uint8_t *pbRandom);
uint32_t CRYPT_CALL GBUKEY_ReadPublicKey(CRYPT_HANDLE pDevice, uint32_t dwKeySpec, uint8_t *pbPubKey,
                                         uint32_t *pcbPubKey);
uint32_t CRYPT_CALL GBUKEY_Hash(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId,
                                uint8_t *pbHash, uint32_t *pcbHash);
uint32_t CRYPT_CALL GBUKEY_GenKeyPair(CRYPT_HANDLE pDevice, uint32_t dwKeySpec, uint8_t *pbPubKey,
                                      uint32_t *pcbPubKey, uint8_t *pbPriKey, uint32_t *pcbPriKey);
uint32_t CRYPT_CALL GBUKEY_PublicEncrypt(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData,
                                         uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut,
                                         const uint8_t *pbPubKey, uint32_t cbPubKey);
uint32_t CRYPT_CALL GBUKEY_PrivateDecrypt(CRYPT_HANDLE pDevice, const uint8_t *pbIn, uint32_t cbIn,
                                          uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_Sign(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                                uint32_t dwKeySpec, uint8_t *pbSignature, uint32_t *pcbSignature);
uint32_t CRYPT_CALL GBUKEY_SignHash(CRYPT_HANDLE pDevice, const uint8_t *pbHash, uint32_t cbHash,
                                    uint32_t dwSignAlgId, uint32_t dwKeySpec, uint8_t *pbSignature,
                                    uint32_t *pcbSignature);
uint32_t CRYPT_CALL GBUKEY_VerifySign(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData,
                                      uint32_t dwSignAlgId, uint32_t dwKeySpec, const uint8_t *pbSignature,
                                      uint32_t cbSignature, const uint8_t *pbPubKey, uint32_t cbPubKey);
uint32_t CRYPT_CALL GBUKEY_GetProvParam(CRYPT_HANDLE pDevice, uint32_t dwParam, uint8_t *pbData, uint32_t *pcbData,
                                        uint32_t dwFlags);
uint32_t CRYPT_CALL GBUKEY_ImportKey(CRYPT_HANDLE pDevice, uint32_t dwKeySpec, const uint8_t *pbData,
                                     uint32_t cbData);
uint32_t CRYPT_CALL GBUKEY_ReadESealData(CRYPT_HANDLE pDevice, uint8_t *pbData, uint32_t *pcbData);
uint32_t CRYPT_CALL GBUKEY_ESealEncrypt(CRYPT_HANDLE pDevice, const uint8_t *pbIn, uint32_t cbIn, uint8_t *pbOut,
                                        uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_ESealDecrypt(CRYPT_HANDLE pDevice, const uint8_t *pbIn, uint32_t cbIn, uint8_t *pbOut,
                                        uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_ReadFile(CRYPT_HANDLE pDevice, const char *pszFileName, uint8_t *pbData,
                                    uint32_t *pcbData);
uint32_t CRYPT_CALL GBUKEY_WriteFile(CRYPT_HANDLE pDevice, const char *pszFileName, const uint8_t *pbData,
                                     uint32_t cbData);

uint32_t CRYPT_CALL GBUKEY_Encrypt(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId,
                                   uint8_t *pbOut, uint32_t *pcbOut, const uint8_t *pbKey, uint32_t cbKey);
uint32_t CRYPT_CALL GBUKEY_Decrypt(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId,
                                   uint8_t *pbOut, uint32_t *pcbOut, const uint8_t *pbKey, uint32_t cbKey);
uint32_t CRYPT_CALL GBUKEY_GenSecKey(CRYPT_HANDLE pDevice, uint32_t dwAlgId, uint32_t dwFlags, KEY *pKey);
uint32_t CRYPT_CALL GBUKEY_ExportSecKey(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, uint32_t dwKeySpec, uint8_t *pbOut,
                                        uint32_t *pcbOut, const uint8_t *pbPubKey, uint32_t cbPubKey);
uint32_t CRYPT_CALL GBUKEY_ImportSecKey(CRYPT_HANDLE pDevice, const uint8_t *pbData, uint32_t cbData,
                                        uint32_t dwAlgId, uint32_t dwKeySpec, KEY *pKey);
uint32_t CRYPT_CALL GBUKEY_DestroyKey(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey);
uint32_t CRYPT_CALL GBUKEY_EncryptEx(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, const uint8_t *pbData, uint32_t cbData,
                                     uint32_t dwEncAlgId, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_DecryptEx(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, const uint8_t *pbData, uint32_t cbData,
                                     uint32_t dwEncAlgId, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_ExportKey(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, uint32_t dwReserved1,
                                     uint32_t dwBlobType, uint32_t dwReserved2, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_DeriveKey(CRYPT_HANDLE pDevice, uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey,
                                     uint32_t dwFlags, KEY *pKey);
uint32_t CRYPT_CALL GBUKEY_EncryptInit(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, uint32_t dwAlgId,
                                       const uint8_t *pbIV, uint32_t cbIV);
uint32_t CRYPT_CALL GBUKEY_EncryptUpdate(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                         uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_EncryptFinal(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                        uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_DecryptInit(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, uint32_t dwAlgId,
                                       const uint8_t *pbIV, uint32_t cbIV);
uint32_t CRYPT_CALL GBUKEY_DecryptUpdate(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                         uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);
uint32_t CRYPT_CALL GBUKEY_DecryptFinal(CRYPT_HANDLE pDevice, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                        uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);

#endif
