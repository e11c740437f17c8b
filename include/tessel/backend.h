/* The backend module interface.
 *
 * A backend module is a shared library that carries out device operations
 * for one kind of key store. It exports
 *
 *     uint32_t Crypt_GetFunctionList(CRYPT_SLOT **ppFuncList);
 *
 * which stores the address of its function list: an array of
 * CRYPT_SLOT_COUNT function pointers, each cast to CRYPT_SLOT. Every slot
 * returns a 32-bit error code (0 for success). The first argument of every
 * slot except 0 and 24 is the backend's own handle of the opened device,
 * as slot 0 returned it. Slots 38 to 53 and 57 to 79 may be null. A module
 * opened with provider type 0x604 also takes over whole operations through
 * slots 40 to 51. */
#ifndef TESSEL_BACKEND_H
#define TESSEL_BACKEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* The caller and the module must agree on this convention: on 32-bit Windows a __stdcall function
   removes its own arguments from the stack, so a slot written without CRYPT_CALL would corrupt the
   caller's stack. */
#  define CRYPT_CALL __stdcall
#  define CRYPT_EXPORT __declspec(dllexport)
#else
#  define CRYPT_CALL
/* Keeps the symbol exported even when the module is built with -fvisibility=hidden. */
#  define CRYPT_EXPORT __attribute__((visibility("default")))
#endif

/* One more than the highest slot number, 79. A module must supply all 80 entries, with null in the
   optional ones it leaves out, because a shorter array would be read past its end. */
#define CRYPT_SLOT_COUNT 80

/* Being a plain void pointer, it also serves for key handles below, so the compiler does not
   notice when a device handle and a key handle are swapped. */
typedef void *CRYPT_HANDLE;          /* the backend's handle of an opened device */
/* Function pointers may be converted to another function type and back without loss, but calling
   through the wrong type is undefined. Cast a slot to its PFN_ type before the call; this type
   lacks both the arguments and CRYPT_CALL. */
typedef void (*CRYPT_SLOT)(void);    /* storage type of a slot; cast to its own type */
/* Incomplete here, so code with only this header can pass KEY pointers but not create or copy a
   record. Keep hKey first: a pointer to a struct, suitably converted, points to its first field. */
typedef struct KEY KEY;              /* session-key record; hKey is its first field */

/* Slot numbers. */
enum {
  CRYPT_SLOT_OPEN_DEVICE = 0,
  CRYPT_SLOT_CLOSE_DEVICE = 1,
  CRYPT_SLOT_LOGIN = 2,
  /* Number 3 has no name here, nor do 25 and 55, yet all three lie outside the ranges that may be
     null, so a module still needs a function pointer in each. */
  CRYPT_SLOT_WRITE_CERT = 4,
  CRYPT_SLOT_READ_CERT = 5,
  CRYPT_SLOT_GEN_RANDOM = 6,
  CRYPT_SLOT_READ_PUBLIC_KEY = 7,
  CRYPT_SLOT_HASH = 8,
  CRYPT_SLOT_GEN_KEY_PAIR = 9,
  CRYPT_SLOT_PUBLIC_ENCRYPT = 10,
  CRYPT_SLOT_PRIVATE_DECRYPT = 11,
  CRYPT_SLOT_SIGN = 12,
  CRYPT_SLOT_SIGN_HASH = 13,
  CRYPT_SLOT_VERIFY_SIGN = 14,
  CRYPT_SLOT_ENCRYPT = 15,
  CRYPT_SLOT_DECRYPT = 16,
  CRYPT_SLOT_GEN_SEC_KEY = 17,
  CRYPT_SLOT_EXPORT_SEC_KEY = 18,
  CRYPT_SLOT_IMPORT_SEC_KEY = 19,
  CRYPT_SLOT_DESTROY_KEY = 20,
  CRYPT_SLOT_ENCRYPT_EX = 21,
  CRYPT_SLOT_DECRYPT_EX = 22,
  CRYPT_SLOT_CHANGE_PIN = 23,
  CRYPT_SLOT_INITIALIZE = 24,
  CRYPT_SLOT_INIT_TOKEN = 26,
  CRYPT_SLOT_INIT_PIN = 27,
  CRYPT_SLOT_GET_TOKEN_LABEL = 28,
  CRYPT_SLOT_EXPORT_KEY = 29,
  CRYPT_SLOT_IMPORT_KEY = 30,
  CRYPT_SLOT_DERIVE_KEY = 31,
  CRYPT_SLOT_ENCRYPT_INIT = 32,
  CRYPT_SLOT_ENCRYPT_UPDATE = 33,
  CRYPT_SLOT_ENCRYPT_FINAL = 34,
  CRYPT_SLOT_DECRYPT_INIT = 35,
  CRYPT_SLOT_DECRYPT_UPDATE = 36,
  CRYPT_SLOT_DECRYPT_FINAL = 37,
  /* From here to 53 an entry may be null, so test it before a call. Of the whole operations in 40
     to 51, only 40 and 41 have a function type in this header. */
  CRYPT_SLOT_SIGN_DATA = 40,
  CRYPT_SLOT_VERIFY_SIGNED_DATA = 41,
  CRYPT_SLOT_ENVELOP_DATA = 42,
  CRYPT_SLOT_VERIFY_ENVELOPED_DATA = 43,
  CRYPT_SLOT_CLIENT_HELLO = 46,
  CRYPT_SLOT_CLIENT_AUTH_EX = 48,
  CRYPT_SLOT_FIND_USER_CERT = 51,
  /* 54 to 56 sit between the two optional ranges and must be filled, whereas 57 to 79 may again be
     null. */
  CRYPT_SLOT_UNBLOCK_PIN = 54,
  CRYPT_SLOT_GET_PROV_PARAM = 56,
  CRYPT_SLOT_READ_ESEAL_DATA = 75,
  CRYPT_SLOT_ESEAL_ENCRYPT = 76,
  CRYPT_SLOT_ESEAL_DECRYPT = 77,
  CRYPT_SLOT_READ_FILE = 78,
  CRYPT_SLOT_WRITE_FILE = 79
};

/* The export of a backend module. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_GetFunctionList)(CRYPT_SLOT **ppFuncList);
/* The export must carry exactly this text to be found by it. C linkage prevents C++ name mangling,
   but on 32-bit Windows __stdcall still decorates an exported name unless a module-definition file
   or a linker option sets the plain one. */
#define CRYPT_GET_FUNCTION_LIST_NAME "Crypt_GetFunctionList"

/* Slot types, in slot order. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_OpenDevice)(CRYPT_HANDLE *phBackend, const char *pszContainer,
                                                   const char *pszProvider, uint32_t dwProvType, uint32_t dwFlags);
/* The handle comes by value, so the backend cannot clear the caller's copy; the caller must drop
   it after closing. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_CloseDevice)(CRYPT_HANDLE hBackend);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_Login)(CRYPT_HANDLE hBackend, const char *pszPin);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_WriteCert)(CRYPT_HANDLE hBackend, uint32_t dwCertNum, const uint8_t *pbCert,
                                                  uint32_t cbCert);
/* pcbCert is a pointer because the length is reported back, unlike cbCert in the write slot. A
   backend without the certificate returns an error, as the fuzz token model does with
   TESSEL_ERR_NO_CERT. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ReadCert)(CRYPT_HANDLE hBackend, uint32_t dwCertNum, uint8_t *pbCert,
                                                 uint32_t *pcbCert);
/* cbLen is passed by value, so there is no way to report a partly filled buffer other than by an
   error code. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_GenRandom)(CRYPT_HANDLE hBackend, uint32_t cbLen, uint8_t *pbRandom);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ReadPublicKey)(CRYPT_HANDLE hBackend, uint32_t dwKeySpec, uint8_t *pbPubKey,
                                                      uint32_t *pcbPubKey);
/* Hashes in one call with no context to carry over, so the whole input must be in one buffer. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_Hash)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                             uint32_t dwHashAlgId, uint8_t *pbHash, uint32_t *pcbHash);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_GenKeyPair)(CRYPT_HANDLE hBackend, uint32_t dwKeySpec, uint8_t *pbPubKey,
                                                   uint32_t *pcbPubKey, uint8_t *pbPriKey, uint32_t *pcbPriKey);
/* dwKeySpec carries the public-key algorithm in its upper 16 bits. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_PublicEncrypt)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                                      uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut,
                                                      const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo);
/* Only dwKeySpec says which private key to use; the key itself is not an argument. The fuzz token
   model shows the expected shape: it rejects null or empty input, then leaves the output buffer
   and length to CheckAndCopyData. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_PrivateDecrypt)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                                       uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_Sign)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                             uint32_t dwSignAlgId, uint32_t dwKeySpec, uint8_t *pbSignature,
                                             uint32_t *pcbSignature);
/* Has the same signature as PFN_Crypt_Sign, so mixing up slots 12 and 13 compiles. The difference
   is the input: a digest here, the data themselves there. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_SignHash)(CRYPT_HANDLE hBackend, const uint8_t *pbHash, uint32_t cbHash,
                                                 uint32_t dwSignAlgId, uint32_t dwKeySpec, uint8_t *pbSignature,
                                                 uint32_t *pcbSignature);
/* dwKeySpec carries the public-key algorithm in its upper 16 bits. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_VerifySign)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                                   uint32_t dwSignAlgId, uint32_t dwKeySpec,
                                                   const uint8_t *pbSignature, uint32_t cbSignature,
                                                   const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo);
/* The key travels as raw bytes in pbKey, whereas the Ex form names a key by its handle. There is
   no separate argument for an initialization vector. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_Encrypt)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                                uint32_t dwAlgId, uint8_t *pbOut, uint32_t *pcbOut,
                                                const uint8_t *pbKey, uint32_t cbKey);
typedef PFN_Crypt_Encrypt PFN_Crypt_Decrypt;
/* The caller provides the record pKey points to. The slots that later use or destroy a key take a
   CRYPT_HANDLE, not this record. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_GenSecKey)(CRYPT_HANDLE hBackend, uint32_t dwAlgId, uint32_t dwFlags,
                                                  KEY *pKey);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ExportSecKey)(CRYPT_HANDLE hBackend, CRYPT_HANDLE hKey, uint32_t dwKeySpec,
                                                     uint8_t *pbOut, uint32_t *pcbOut, const uint8_t *pbPubKeyInfo,
                                                     uint32_t cbPubKeyInfo);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ImportSecKey)(CRYPT_HANDLE hBackend, const uint8_t *pbWrapped,
                                                     uint32_t cbWrapped, uint32_t dwAlgId, uint32_t dwKeySpec,
                                                     KEY *pKey);
/* Both arguments have the same type; the device handle comes first. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_DestroyKey)(CRYPT_HANDLE hBackend, CRYPT_HANDLE hKey);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_EncryptEx)(CRYPT_HANDLE hBackend, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                                  uint32_t cbData, uint32_t dwAlgId, uint8_t *pbOut,
                                                  uint32_t *pcbOut);
typedef PFN_Crypt_EncryptEx PFN_Crypt_DecryptEx;
/* Shares its signature with the InitToken and UnblockPin types, so only the slot number tells what
   the two strings mean. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ChangePin)(CRYPT_HANDLE hBackend, const char *pszOldPin,
                                                  const char *pszNewPin);
/* Slot 24 takes no device handle, so it can be called before any device is open. */
typedef uint32_t(CRYPT_CALL *PFN_Initialize)(uint32_t dwReserved);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_InitToken)(CRYPT_HANDLE hBackend, const char *pszSoPin, const char *pszLabel);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_InitPin)(CRYPT_HANDLE hBackend, const char *pszPin);
/* The label is returned as bytes with a length; do not count on a terminating null. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_GetTokenLabel)(CRYPT_HANDLE hBackend, uint8_t *pbLabel, uint32_t *pcbLabel);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_DeriveKey)(CRYPT_HANDLE hBackend, uint32_t dwAlgId, const uint8_t *pbKey,
                                                  uint32_t cbKey, uint32_t dwFlags, KEY *pKey);
/* Starts a multi-part operation. The update and final calls carry only the device and key handles,
   so the backend has to keep the running state itself. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_DecryptInit)(CRYPT_HANDLE hBackend, CRYPT_HANDLE hKey, uint32_t dwAlgId,
                                                    const uint8_t *pbParam, uint32_t cbParam);
/* The final call takes input as well as output, which is why the update slots can share this type. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_DecryptFinal)(CRYPT_HANDLE hBackend, CRYPT_HANDLE hKey, const uint8_t *pbData,
                                                     uint32_t cbData, uint8_t *pbOut, uint32_t *pcbOut);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_UnblockPin)(CRYPT_HANDLE hBackend, const char *pszAdminPin,
                                                   const char *pszNewUserPin);
/* Slots that nothing in the library calls; the SKF backend fills them. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ExportKey)(CRYPT_HANDLE hBackend, CRYPT_HANDLE hKey, uint32_t dwReserved1,
                                                  uint32_t dwBlobType, uint32_t dwReserved2, uint8_t *pbOut,
                                                  uint32_t *pcbOut);
/* Unlike ImportSecKey it returns no key record, so dwKeySpec is all that identifies the imported
   key to the caller. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ImportKey)(CRYPT_HANDLE hBackend, uint32_t dwKeySpec, const uint8_t *pbData,
                                                  uint32_t cbData);
typedef PFN_Crypt_DecryptInit PFN_Crypt_EncryptInit;
typedef PFN_Crypt_DecryptFinal PFN_Crypt_EncryptUpdate;
typedef PFN_Crypt_DecryptFinal PFN_Crypt_EncryptFinal;
typedef PFN_Crypt_DecryptFinal PFN_Crypt_DecryptUpdate;
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ReadESealData)(CRYPT_HANDLE hBackend, uint8_t *pbData, uint32_t *pcbData);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ESealEncrypt)(CRYPT_HANDLE hBackend, const uint8_t *pbIn, uint32_t cbIn,
                                                     uint8_t *pbOut, uint32_t *pcbOut);
typedef PFN_Crypt_ESealEncrypt PFN_Crypt_ESealDecrypt;
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ReadFile)(CRYPT_HANDLE hBackend, const char *pszFileName, uint8_t *pbData,
                                                 uint32_t *pcbData);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_WriteFile)(CRYPT_HANDLE hBackend, const char *pszFileName,
                                                  const uint8_t *pbData, uint32_t cbData);
/* Here dwFlags follows the output length, so the argument order differs from the other reading
   slots. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_GetProvParam)(CRYPT_HANDLE hBackend, uint32_t dwParam, uint8_t *pbData,
                                                     uint32_t *pcbData, uint32_t dwFlags);
/* Slots 40 and 41 of a module of provider type 0x604: the whole signed-data
 * operations. pSignTime is an 8-byte date-time record (year as 16 bits,
 * then month, day, hour, minute, second, tenths) or null. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_SignData)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                                 uint32_t dwSignAlgId, const void *pSignTime, uint32_t dwFlags,
                                                 uint8_t *pbSignedData, uint32_t *pcbSignedData);
/* Takes its inputs in the order of Crypt_VerifySignedDataEx but has no signer-certificate output,
   so the return code is its only result. */
typedef uint32_t(CRYPT_CALL *PFN_Crypt_VerifySignedData)(CRYPT_HANDLE hBackend, const uint8_t *pbSignedData,
                                                         uint32_t cbSignedData, uint32_t dwFlags,
                                                         const uint8_t *pbData, uint32_t cbData,
                                                         const uint8_t *pbCert, uint32_t cbCert);

#ifdef __cplusplus
}
#endif

#endif
