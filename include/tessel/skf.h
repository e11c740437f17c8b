/* The GM/T 0016 token interface ("SKF"): types, structures, result codes,
 * algorithm numbers, entry points and the pointer types used to bind them at
 * run time.
 *
 * A token vendor's library exports these entry points; the library's SKF
 * backend looks each one up by name. The project's software token
 * (libsoftskf.so) exports them too. Every entry point returns SAR_OK (0) on
 * success or one of the SAR_* codes.
 *
 * Integers are 32 bits on every platform. Structures are packed; their
 * 4-byte fields are little-endian, numbers inside byte fields big-endian and
 * right-aligned. */
#ifndef TESSEL_SKF_H
#define TESSEL_SKF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* On 32-bit Windows a stdcall function pops its own arguments, so a pointer bound at run time must
   have the same convention or the stack is wrong after the call. The PFN_ types below carry DEVAPI
   for that reason. */
#  define DEVAPI __stdcall
#  if defined(SOFTSKF_BUILD)
/* Defined only while the software token itself is built. Other includers get an empty
   SKF_DECLSPEC, since they use the prototypes and pointer types and export nothing. */
#    define SKF_DECLSPEC __declspec(dllexport)
#  else
#    define SKF_DECLSPEC
#  endif
#else
#  define DEVAPI
#  if defined(SOFTSKF_BUILD)
/* Keeps the entry points in the dynamic symbol table even when the token is compiled with hidden
   visibility by default; without it a lookup by name would fail. */
#    define SKF_DECLSPEC __attribute__((visibility("default")))
#  else
#    define SKF_DECLSPEC
#  endif
#endif

/* Fixed width on purpose: unsigned long is 64 bits on LP64 systems, which would shift every
   structure below and make a write through a ULONG pointer cover eight bytes. */
typedef uint32_t ULONG;
typedef uint32_t DWORD;
/* Four bytes, unlike C++ bool. A caller of SKF_GetPINInfo must pass the address of a BOOL, because
   the result is stored through that pointer at full width. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
/* Not const, because the same type serves for input names and for output buffers such as
   szNameList. C++ callers holding a const string need a cast. */
typedef char *LPSTR;
/* Opaque and pointer-sized. Sessions, keys, hashes, MACs and agreements all share this type, so
   the compiler cannot tell them apart. */
typedef void *HANDLE;
/* This and the next two names are plain aliases of HANDLE. Passing a container where a device is
   expected still compiles, so the parameter names in the lists below are the only guide. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#  define TRUE 1
#endif
#ifndef FALSE
#  define FALSE 0
#endif

/* Field sizes. */
#define MAX_RSA_MODULUS_LEN 256
/* Room for a 32-bit exponent. Right-aligned and big-endian, 65537 is stored as 00 01 00 01. */
#define MAX_RSA_EXPONENT_LEN 4
/* These limits count bits, while the arrays that use them count bytes: 512 / 8 = 64. A 256-bit SM2
   coordinate therefore fills only half of its field, bytes 32 to 63. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* The IV field's capacity in bytes, not the length in use. SM4 has a 16-byte block, so its IV
   takes half of the field and IVLen gives the real length. */
#define MAX_IV_LEN 32
#define MAX_FILE_NAME_LEN 32

/* Access rights of files and applications. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
/* The rights are bits and can be combined: administrator or user is 0x01 | 0x10 = 0x11.
   SECURE_ANYONE_ACCOUNT, 0xFF, contains both bits, so a mask test for either one also succeeds on
   it, while zero matches no mask. */
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

/* PIN types. */
#define ADMIN_TYPE 0u
/* The administrator is 0, so a PIN type left zero-initialised selects the administrator PIN, not
   the user's. */
#define USER_TYPE 1u

/* Container types (SKF_GetContainerType). */
#define CONTAINER_EMPTY 0u
/* The container types are distinct values, not bits; compare them with ==. */
#define CONTAINER_RSA 1u
#define CONTAINER_SM2 2u

/* Device states (SKF_GetDevState) and events (SKF_WaitForDevEvent). */
#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u
/* Events and states are separate number spaces that overlap: 2 is DEV_EVENT_REMOVED as an event
   but DEV_UNKNOW_STATE as a state. Do not compare the result of one function with the constants of
   the other. */
#define DEV_EVENT_INSERTED 1u
#define DEV_EVENT_REMOVED 2u

/* Algorithm identifiers (GM/T 0006). */
#define SGD_SM1_ECB 0x00000101u
/* In the block cipher numbers the low byte has one bit for the mode (ECB 01, CBC 02, CFB 04, OFB
   08, MAC 10) and the next byte selects the cipher (1 SM1, 2 SSF33, 4 SM4). SGD_SM4_CBC is thus
   0x400 | 0x02. */
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_CFB 0x00000404u
#define SGD_SM4_OFB 0x00000408u
#define SGD_SM4_MAC 0x00000410u
/* Asymmetric numbers start above the low 16 bits, so they cannot coincide with a block cipher
   number. */
#define SGD_RSA 0x00010000u
/* The three SM2 numbers share 0x00020000 and differ in one usage bit: 0x100, 0x200 or 0x400. Code
   that only needs to know whether a number is SM2 can test the shared bit. */
#define SGD_SM2_1 0x00020100u /* signature */
#define SGD_SM2_2 0x00020200u /* key exchange */
#define SGD_SM2_3 0x00020400u /* encryption */
/* Hash numbers reuse the low bits that mean a mode in the cipher numbers: 1 is SM3 here and the
   ECB bit there. A number is meaningful only together with the kind of parameter it is passed in. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* Result codes. */
#define SAR_OK 0x00000000u
/* Failures run without a gap from 0x0A000001 to 0x0A000032. None is negative or small, so test a
   result against SAR_OK rather than by sign. */
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
/* The spelling FOUNT, here and in the next name, is part of the identifiers; callers must use it
   as it stands. */
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
/* Concerns outputs whose length travels through a pointer, such as pulSize or pulCertLen. Those
   parameters must be initialised with the buffer's capacity before the call, since the callee has
   no other way to learn it. */
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
/* The code does not say how many tries are left; that number comes back separately through
   pulRetryCount. The library's own TESSEL_ERR_WRONG_PIN instead carries it in its low four bits. */
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

#pragma pack(push, 1)

/* Two single bytes, so the size is 2. In DEVINFO this leaves the later 4-byte fields off their
   natural alignment. */
typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* Packed size 294 bytes: 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198 before the integers, then 8 * 4 and
   64 reserved. With default alignment AlgSymCap would move from offset 198 to 200 and every later
   field would be read from the wrong place. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  /* The text fields are fixed arrays and the type does not promise a terminating zero. Bound each
     read by the array's size. */
  char Manufacturer[64];
  char Issuer[64];
  char Label[32];
  char SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  /* Starts at offset 198, which is not a multiple of 4. Read it through the structure or with
     memcpy; a plain ULONG pointer to it is misaligned, which some processors reject. */
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 268 bytes: 4 + 4 + 256 + 4. The size does not depend on the key length; BitLen tells how much of
   Modulus is used. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  /* Shorter keys sit at the end of the field: a 1024-bit modulus takes 128 bytes, from
     Modulus[128] to Modulus[255]. Copying from Modulus[0] would yield the leading padding instead. */
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 1164 bytes: the 268 of the public blob, 256 for the private exponent and five CRT values of 128
   each. It holds the key in the clear, so a caller should wipe its copy after use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  /* Each prime is half as long as the modulus. With a 1024-bit key it has 64 bytes, which lie in
     the second half of this 128-byte field; the four fields that follow are sized the same way. */
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* 132 bytes, a figure that ENVELOPEDKEYBLOB_HEADER below relies on. For BitLen 256 the point is
   XCoordinate[32..63] and YCoordinate[32..63], without the 04 prefix of an uncompressed point. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* 68 bytes: BitLen and a 64-byte scalar field. A 256-bit key occupies PrivateKey[32..63] and
   should be wiped after use. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher holds CipherLen bytes; the caller allocates 164 + CipherLen bytes
 * (ECCCIPHERBLOB_SIZE). */
typedef struct Struct_ECCCIPHERBLOB {
  /* The offsets in the packed blob are 0 for X, 64 for Y, 128 for HASH, 160 for CipherLen and 164
     for Cipher. X and Y are the ephemeral point of the SM2 encryption. */
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  /* The length of an SM3 digest. It is a byte string that fills the field, so there is no padding
     to skip as there is in the coordinates. */
  BYTE HASH[32];
  /* Counts the bytes in Cipher alone, without the point and the hash. A receiver must check it
     against the size of the buffer it holds before reading Cipher. */
  ULONG CipherLen;
  /* A one-element array that stands for a longer run. It makes sizeof 165, one more than the
     header, so sizes must come from ECCCIPHERBLOB_SIZE and not from sizeof plus the length. */
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;
/* The offset of Cipher: 64 + 64 + 32 + 4. It is a literal, so it must change together with the
   structure. */
#define ECCCIPHERBLOB_HEADER 164u
/* A wrapped 16-byte key needs 164 + 16 = 180 bytes. The sum is unsigned and wraps when a 32-bit n
   is close to its maximum, so limit n before using the result as an allocation size. */
#define ECCCIPHERBLOB_SIZE(n) (ECCCIPHERBLOB_HEADER + (n))

typedef struct Struct_ECCSIGNATUREBLOB {
  /* For a 256-bit curve r and s are the last 32 bytes of their fields. A raw 64-byte signature is
     therefore r[32..63] followed by s[32..63], and the reverse conversion must zero the first 32
     bytes of both. */
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* The enveloped key pair of SKF_ImportECCKeyPair: the private key encrypted
 * under a symmetric key (ulSymmAlgID), that key wrapped under the
 * container's signing key in ECCCipherBlob. Variable size: the cipher blob
 * ends the structure. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  /* The fixed part lies at these offsets: Version 0, ulSymmAlgID 4, ulBits 8, cbEncryptedPriKey
     12, PubKey 76, ECCCipherBlob 208. */
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  /* As large as the key field of ECCPRIVATEKEYBLOB, but it holds ciphertext, which is useless
     until the symmetric key in ECCCipherBlob has been unwrapped. */
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  /* Must stay last: its Cipher bytes run past the declared end of the structure and would
     overwrite any field placed after it. */
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;
/* The offset of ECCCipherBlob, 208: three integers, the encrypted key and the public key blob. The
   full size adds ECCCIPHERBLOB_SIZE, so a wrapped 16-byte key gives 208 + 180 = 388 bytes. */
#define ENVELOPEDKEYBLOB_HEADER (12u + 64u + 132u)

/* 44 bytes. SKF_EncryptInit and SKF_DecryptInit take it by value, so its layout is part of their
   calling convention, whereas SKF_MacInit takes a pointer. Clear the whole structure first, so
   that fields a mode does not use hold no stray data. */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  /* In bytes and at most MAX_IV_LEN. ECB uses no IV. */
  ULONG IVLen;
  /* Without padding the total input must be a whole number of blocks in ECB and CBC. PKCS#5
     padding adds at least one byte: with 16-byte blocks, 16 bytes of input become 32. */
  ULONG PaddingType; /* 0 none, 1 PKCS#5 */
  /* A width in bits, unlike IVLen; it matters only to the feedback modes. */
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* 44 bytes: the name and three integers. The two rights fields take the SECURE_ values above,
   combined with | where several accounts have access. */
typedef struct Struct_FILEATTRIBUTE {
  /* Holds 32 bytes including any terminator, so a name of 31 characters is the longest that can be
     stored as a C string. */
  char FileName[MAX_FILE_NAME_LEN];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* The entry points, as an X-macro: X(name, parameter list, argument names).
 * SKF_STANDARD_FUNCTIONS are the functions of GM/T 0016;
 * SKF_EXTENSION_FUNCTIONS the vendor extensions, each optional. */
#define SKF_STANDARD_FUNCTIONS(X)                                                                              \
  X(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent))                             \
  X(SKF_CancelWaitForDevEvent, (void))                                                                         \
  X(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG *pulSize))                                            \
  X(SKF_ConnectDev, (LPSTR szName, DEVHANDLE *phDev))                                                          \
  X(SKF_DisConnectDev, (DEVHANDLE hDev))                                                                       \
  X(SKF_GetDevState, (LPSTR szDevName, ULONG *pulDevState))                                                    \
  X(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel))                                                             \
  X(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO *pDevInfo))                                                       \
  X(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut))                                                            \
  X(SKF_UnlockDev, (DEVHANDLE hDev))                                                                           \
  X(SKF_Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen))      \
  X(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen))                                  \
  X(SKF_DevAuth, (DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen))                                              \
  X(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,                \
                    ULONG *pulRetryCount))                                                                     \
  X(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,                      \
                     ULONG *pulRemainRetryCount, BOOL *pbDefaultPin))                                          \
  X(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount))            \
  X(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount))   \
  X(SKF_ClearSecureState, (HAPPLICATION hApplication))                                                         \
  X(SKF_CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,     \
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,              \
                            HAPPLICATION *phApplication))                                                      \
  X(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize))                                    \
  X(SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName))                                                  \
  X(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication))                       \
  X(SKF_CloseApplication, (HAPPLICATION hApplication))                                                         \
  X(SKF_CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,        \
                     ULONG ulWriteRights))                                                                     \
  X(SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName))                                             \
  X(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize))                              \
  X(SKF_GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo))                  \
  X(SKF_ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData, \
                   ULONG *pulOutLen))                                                                          \
  X(SKF_WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize))  \
  X(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer))          \
  X(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName))                                   \
  X(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer))            \
  X(SKF_CloseContainer, (HCONTAINER hContainer))                                                               \
  X(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize))                     \
  X(SKF_GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType))                                    \
  X(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen))             \
  X(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen))           \
  X(SKF_GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen))                                        \
  X(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob))                             \
  X(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob))                      \
  X(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, \
                           BYTE *pbEncryptedData, ULONG ulEncryptedDataLen))                                   \
  X(SKF_RSASignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,                 \
                      ULONG *pulSignLen))                                                                      \
  X(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,           \
                    BYTE *pbSignature, ULONG ulSignLen))                                                       \
  X(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,   \
                              ULONG *pulDataLen, HANDLE *phSessionKey))                                        \
  X(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,               \
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen))                        \
  X(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,              \
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen))                        \
  X(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob))                        \
  X(SKF_ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob))                        \
  X(SKF_ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature))     \
  X(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,           \
                    ECCSIGNATUREBLOB *pSignature))                                                             \
  X(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,                 \
                              ECCCIPHERBLOB *pData, HANDLE *phSessionKey))                                     \
  X(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,                   \
                        ULONG ulPlainTextLen, ECCCIPHERBLOB *pCipherText))                                     \
  X(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, ECCCIPHERBLOB *pCipherText,         \
                        BYTE *pbPlainText, ULONG *pulPlainTextLen))                                            \
  X(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,         \
                     ECCSIGNATUREBLOB *pSignature))                                                            \
  X(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,        \
                       ECCSIGNATUREBLOB *pSignature))                                                          \
  X(SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId,                                   \
                                       ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,        \
                                       HANDLE *phAgreementHandle))                                             \
  X(SKF_GenerateAgreementDataAndKeyWithECC,                                                                    \
    (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,                                \
     ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,            \
     ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle))                             \
  X(SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,                        \
                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,                  \
                             HANDLE *phKeyHandle))                                                             \
  X(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen))             \
  X(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,        \
                           HANDLE *phKey))                                                                     \
  X(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey))                               \
  X(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam))                                             \
  X(SKF_Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen))  \
  X(SKF_EncryptUpdate, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,                     \
                        ULONG *pulEncryptedLen))                                                               \
  X(SKF_EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen))                        \
  X(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam))                                             \
  X(SKF_Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen))  \
  X(SKF_DecryptUpdate, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,                \
                        ULONG *pulDataLen))                                                                    \
  X(SKF_DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen))                        \
  X(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pbID, ULONG ulIDLen,      \
                     HANDLE *phHash))                                                                          \
  X(SKF_Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen))            \
  X(SKF_DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen))                                           \
  X(SKF_DigestFinal, (HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen))                                       \
  X(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac))                                    \
  X(SKF_Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen))                  \
  X(SKF_MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen))                                               \
  X(SKF_MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen))                                        \
  X(SKF_CloseHandle, (HANDLE hHandle))

/* Kept apart from the standard list so that code expanding it can accept a missing function. A
   caller must check that such a pointer was found before calling through it. An entry added here
   gets its prototype and pointer type from the expansion below. */
#define SKF_EXTENSION_FUNCTIONS(X)                                                                             \
  X(SKF_RSADecrypt, (HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen))         \
  X(SKF_ECCDecrypt, (HCONTAINER hContainer, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,                     \
                     ULONG *pulPlainTextLen))                                                                  \
  X(SKF_ImportCACertificate, (HCONTAINER hContainer, BYTE *pbCert, ULONG ulCertLen))                           \
  X(SKF_ExportCACertificate, (HCONTAINER hContainer, BYTE *pbCert, ULONG *pulCertLen))                         \
  X(SKF_GenECCKeyPairEx, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubBlob,                    \
                          ECCPRIVATEKEYBLOB *pPriBlob))                                                        \
  X(SKF_ImportECCKeyPair2, (HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob))                       \
  X(SKF_ECCMultAdd, (HCONTAINER hContainer, ULONG ulKeySpec, ECCPRIVATEKEYBLOB *pK, ECCPUBLICKEYBLOB *pP,      \
                     ECCPUBLICKEYBLOB *pQ, ECCPUBLICKEYBLOB *pOut))

/* Declarations and PFN_<name> pointer types of every entry point. */
#define SKF_DECLARE_FUNCTION(name, params)        \
  SKF_DECLSPEC ULONG DEVAPI name params;          \
  typedef ULONG(DEVAPI *PFN_##name) params;
/* SKF_LockDev, for example, becomes a prototype with (DEVHANDLE hDev, ULONG ulTimeOut) and the
   type PFN_SKF_LockDev with the same parameters. The parentheses keep each parameter list a single
   macro argument despite its commas. The expansion must follow the structures, which the lists
   name, and stay inside extern "C", so that the exported names are not mangled. */
SKF_STANDARD_FUNCTIONS(SKF_DECLARE_FUNCTION)
SKF_EXTENSION_FUNCTIONS(SKF_DECLARE_FUNCTION)
#undef SKF_DECLARE_FUNCTION

#ifdef __cplusplus
}
#endif

#endif
