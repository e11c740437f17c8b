// The service-layer entry points that the exported class forwards to.
#ifndef TESSEL_CRYPTLIB_CRYPT_API_H
#define TESSEL_CRYPTLIB_CRYPT_API_H

#include <cstdint>

#include "cryptlib/crypt_ext/crypt_prov.h"

// Device operations.
uint32_t Crypt_Login(HPROV hProv, const char *pwd);
uint32_t Crypt_ChangePin(HPROV hProv, const char *oldPwd, const char *newPwd);
uint32_t Crypt_ReadCert(HPROV hProv, uint32_t dwCertNum, uint8_t *pbCert, uint32_t *pcbCert);
uint32_t Crypt_Hash(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwHashAlgId, uint8_t *pbHash,
                    uint32_t *pcbHash);
uint32_t Crypt_Sign(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId, uint32_t dwKeySpec,
                    uint8_t *pbSignature, uint32_t *pcbSignature);
uint32_t Crypt_VerifySign(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                          uint32_t dwKeySpec, const uint8_t *pbSignature, uint32_t cbSignature,
                          const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo);

// Messages.
uint32_t Crypt_SignData(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                        const char *pszAuthAttr, uint32_t dwFlags, uint8_t *pbSignedData, uint32_t *pcbSignedData);
uint32_t Crypt_VerifySignedData(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                                const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert);
uint32_t Crypt_EnvelopData(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                           const uint8_t *pbCert, uint32_t cbCert, uint32_t dwSignAlgId, const char *pszAuthAttr,
                           uint32_t dwFlags, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData);
uint32_t Crypt_VerifyEnvelopedData(HPROV hProv, const uint8_t *pbEnvelopedData, uint32_t cbEnvelopedData,
                                   uint32_t dwReserved1, uint32_t dwReserved2, const uint8_t *pbExtra,
                                   uint32_t cbExtra, uint8_t *pbData, uint32_t *pcbData);

// Authentication.
uint32_t Crypt_ClientHello(HPROV hProv, uint32_t dwFlags, uint8_t *pbHello, uint32_t *pcbHello);
uint32_t Crypt_ClientAuthEx(HPROV hProv, const uint8_t *pbServerHello, uint32_t cbServerHello, uint8_t *pbAuth,
                            uint32_t *pcbAuth);

#endif
