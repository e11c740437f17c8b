// The service-layer entry points that the exported class forwards to.
#ifndef TESSEL_CRYPTLIB_CRYPT_API_H
#define TESSEL_CRYPTLIB_CRYPT_API_H

#include <cstdint>

#include "cryptlib/crypt_ext/crypt_key.h"
#include "cryptlib/crypt_ext/crypt_prov.h"

struct CertTime;

// Device operations. Byte outputs follow CheckAndCopyData.
uint32_t Crypt_Login(HPROV hProv, const char *pwd);
uint32_t Crypt_ChangePin(HPROV hProv, const char *oldPwd, const char *newPwd);
// Crypt_ReadCert and Crypt_ReadPublicKey answer numbers 0, 1 and 2 from the
// handle's cache after the first successful read; other numbers go to the
// backend every time.
uint32_t Crypt_ReadCert(HPROV hProv, uint32_t dwCertNum, uint8_t *pbCert, uint32_t *pcbCert);
uint32_t Crypt_ReadPublicKey(HPROV hProv, uint32_t dwKeySpec, uint8_t *pbPubKey, uint32_t *pcbPubKey);
// Crypt_GenRandom takes cbLen bytes from the system's secure generator.
uint32_t Crypt_GenRandom(HPROV hProv, uint32_t cbLen, uint8_t *pbRandom);
uint32_t Crypt_Hash(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbHash,
                    uint32_t *pcbHash);
uint32_t Crypt_Sign(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId, uint32_t dwKeySpec,
                    uint8_t *pbSignature, uint32_t *pcbSignature);
uint32_t Crypt_SignHash(HPROV hProv, const uint8_t *pbHash, uint32_t cbHash, uint32_t dwSignAlgId,
                        uint32_t dwKeySpec, uint8_t *pbSignature, uint32_t *pcbSignature);
// Crypt_VerifySign checks a signature with the public key that dwKeySpec
// and the public-key information name (key kinds 1 and 2: the
// token's own key); RSA in software, every other algorithm through the
// backend. 0 when the signature is valid.
uint32_t Crypt_VerifySign(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                          uint32_t dwKeySpec, const uint8_t *pbSignature, uint32_t cbSignature,
                          const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo);
uint32_t Crypt_FindUserCert(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint32_t dwKeySpec,
                            uint8_t *pbCert, uint32_t *pcbCert);
// Crypt_GetProvParam asks the backend for a parameter; 0x17 when the
// backend has no parameter slot.
uint32_t Crypt_GetProvParam(HPROV hProv, uint32_t dwParam, uint8_t *pbData, uint32_t *pcbData, uint32_t dwFlags);
// Crypt_GetProvPkAlgId gives the public-key algorithm (and, when pdwKeyBits
// is not null, the size in bits) of the token key of kind 1 or 2,
// asking the backend once per handle.
uint32_t Crypt_GetProvPkAlgId(HPROV hProv, uint32_t dwKeySpec, uint32_t *pdwPkAlgId, uint32_t *pdwKeyBits);
// GetPubKeyModulus turns public-key information of the kind dwKeySpec names
// into a raw public key (RSA modulus or SM2 X || Y) and its algorithm.
// *pdwKeySpec becomes 0x40 (a raw key), or stays 1 or 2 for the token's own
// keys, which produce no key bytes.
uint32_t GetPubKeyModulus(HPROV hProv, uint32_t *pdwKeySpec, const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo,
                          uint32_t *pdwPkAlgId, uint8_t *pbPubKey, uint32_t *pcbPubKey);

// Session keys. A KEY belongs to the caller from its creation to
// Crypt_DestroyKey; the ciphers of soft_alg_table run in the library, every
// other algorithm on the device.
uint32_t Crypt_GenSecKey(HPROV hProv, uint32_t dwAlgId, uint32_t dwFlags, KEY **ppKey);
uint32_t Crypt_DeriveKey(HPROV hProv, uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey, uint32_t dwFlags,
                         KEY **ppKey);
// DoExportSecKey wraps the session key under the public key that dwKeySpec
// and the public-key information name; *pdwPkAlgId (may be null) receives
// that key's algorithm, also after a failed wrapping.
uint32_t DoExportSecKey(HPROV hProv, KEY *pKey, uint32_t dwKeySpec, uint8_t *pbOut, uint32_t *pcbOut,
                        const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo, uint32_t *pdwPkAlgId);
// Crypt_ImportSecKey unwraps a session key with the token key dwKeySpec, or
// takes plain key bytes when dwKeySpec is 0.
uint32_t Crypt_ImportSecKey(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                            uint32_t dwKeySpec, KEY **ppKey);
// Crypt_DestroyKey closes the backend's key, wipes the record and frees it.
uint32_t Crypt_DestroyKey(HPROV hProv, KEY *pKey);
uint32_t Crypt_EncryptEx(HPROV hProv, KEY *pKey, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                         uint8_t *pbOut, uint32_t *pcbOut);
// A decryption is Crypt_DecryptInit once, then Crypt_DecryptFinal once with
// the whole ciphertext; a key can start a new decryption afterwards.
uint32_t Crypt_DecryptInit(HPROV hProv, KEY *pKey, uint32_t dwAlgId, const uint8_t *pbParam, uint32_t cbParam);
uint32_t Crypt_DecryptFinal(HPROV hProv, KEY *pKey, const uint8_t *pbData, uint32_t cbData, uint8_t *pbOut,
                            uint32_t *pcbOut);

// Messages.
// Crypt_SignData signs with the token key and returns a PKCS#7 signed-data
// message under the output convention; a null output buffer signs all the
// same and stores a length that the following call is sure to fit (SM2
// signatures vary by a few bytes), a real call stores the exact length.
uint32_t Crypt_SignData(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                        const CertTime *pSignTime, uint32_t dwFlags, uint8_t *pbSignedData, uint32_t *pcbSignedData);
// Crypt_VerifySignedData checks the first signer of a signed-data message
// against the data (or, with flag 0x10, their digest); 0 when valid.
uint32_t Crypt_VerifySignedData(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                                const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert);
// Crypt_EnvelopData encrypts the data under a fresh session key wrapped for
// one recipient and returns an enveloped or signed-and-enveloped message
// under the output convention. A null output buffer does the whole work and
// stores a length that the following call is sure to fit (SM2 ciphertexts
// and signatures vary in length from call to call); a real call stores the
// exact length. On failure *pcbEnvelopedData is 0, except after
// TESSEL_ERR_BUFFER_TOO_SMALL, when it holds the length needed.
uint32_t Crypt_EnvelopData(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                           const uint8_t *pbCert, uint32_t cbCert, uint32_t dwSignAlgId, const CertTime *pSignTime,
                           uint32_t dwFlags, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData);
// Crypt_VerifyEnvelopedData opens a message with the token's encryption key
// and copies the plaintext to pbData under the output convention; for the
// signed forms it also checks the signature. pbEncContent supplies the
// encrypted content of a message that does not carry it; pbCert is the
// signer's certificate of a signed form (else the message's first one, or
// the trust list by issuer and serial number).
uint32_t Crypt_VerifyEnvelopedData(HPROV hProv, const uint8_t *pbEnvelopedData, uint32_t cbEnvelopedData,
                                   const uint8_t *pbEncContent, uint32_t cbEncContent, const uint8_t *pbCert,
                                   uint32_t cbCert, uint8_t *pbData, uint32_t *pcbData);

// Authentication. Crypt_ClientHello makes the client hello and remembers
// it for the calling thread; Crypt_ClientAuthEx answers the server hello on
// the same thread and copies the session key of a key exchange (16 zero
// bytes without one) to pbSessionKey under the output convention. Bit
// 0x10000 of cbServerHello leaves the signer's certificate out of a DER
// answer.
uint32_t Crypt_ClientHello(HPROV hProv, uint32_t dwFlags, uint8_t *pbHello, uint32_t *pcbHello);
uint32_t Crypt_ClientAuthEx(HPROV hProv, const uint8_t *pbServerHello, uint32_t cbServerHello, uint8_t *pbAuth,
                            uint32_t *pcbAuth, uint8_t *pbSessionKey, uint32_t *pcbSessionKey);

#endif
