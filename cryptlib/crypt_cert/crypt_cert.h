// The trusted-CA list and the user certificates verified under its CAs,
// and the look-up of user certificates and public keys by key
// kind. The CAs are learned from the token (its certificate 0);
// every user certificate whose signature a listed CA has checked is
// remembered in that CA's user table, keyed by serial number.
#ifndef TESSEL_CRYPTLIB_CRYPT_CERT_CRYPT_CERT_H
#define TESSEL_CRYPTLIB_CRYPT_CERT_CRYPT_CERT_H

#include <cstdint>

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/pkcs7_asn/asn_layouts.h"
#include "cryptlib/pkcs7_asn/der.h"
#include "runtime/keyed_container.h"

// A user certificate with the same issuer and serial number as a
// remembered one but other bytes ("certificate damaged").
constexpr uint32_t TRUST_ERR_CERT_DIFFERS = 0x69u;

constexpr uint32_t TRUST_SUBJECT_BYTES = 256;  // CA table key: subject DER, zero-padded
constexpr uint32_t TRUST_KEY_ID_BYTES = 20;    // subject key identifier kept per CA
constexpr uint32_t TRUST_SERIAL_BYTES = 20;    // user table key: reversed serial, zero-padded
constexpr uint32_t TRUST_MAX_USERS = 100000;   // a CA's user table takes no more

// One trusted CA: its subject, key identifier, the key it was first added
// with and at most one more key of another algorithm, and its user table.
// One zero-filled heap block (cbSize bytes) holding the primary key too;
// records are never removed, so pointers to them stay valid.
struct CAInfo {
  uint32_t cbSize;
  uint32_t bUserListReady;  // nonzero once UserList exists (read and set atomically)
  uint8_t Subject[TRUST_SUBJECT_BYTES];
  uint8_t SubjectKeyId[TRUST_KEY_ID_BYTES];
  uint32_t dwPkAlgId;  // primary key: RSA modulus or SM2/EC point X || Y
  uint8_t *pbModulus;
  uint32_t cbModulus;
  uint32_t dwPkAlgId2;  // secondary key, 0 when there is none
  uint8_t *pbModulus2;
  uint32_t cbModulus2;
  KeyedContainer UserList;
};

// One remembered user certificate: the table key, a copy of the
// certificate, its NotAfter, its key algorithm (plain OID look-up) and its
// public key. One zero-filled heap block; never removed.
struct UserPkInfo {
  uint32_t cbSize;
  uint8_t Key[TRUST_SERIAL_BYTES];
  uint8_t *pbCert;
  uint32_t cbCert;
  CertTime NotAfter;
  uint32_t dwPkAlgId;
  uint8_t *pbPubKey;
  uint32_t cbPubKey;
};

// A user certificate decoded for remembering: its to-be-signed view and
// the algorithm and public key already taken from it (Cert_GetPKInfoKey).
struct TrustUserCert {
  const AsnTBSCert *pTBS;
  uint32_t dwPkAlgId;
  const uint8_t *pbPubKey;
  uint32_t cbPubKey;
};

// TrustCAList_Init creates the CA table once per process; later calls
// return 0 at once (a failed creation is tried again by the next call).
[[nodiscard]] uint32_t TrustCAList_Init();

// TrustCAList_AddCA lists a CA certificate, or gives a listed CA a second
// key of another algorithm (replacing its earlier secondary key); a key of
// an algorithm the CA already has changes nothing. 0x58 for no certificate.
[[nodiscard]] uint32_t TrustCAList_AddCA(const uint8_t *pbCert, uint32_t cbCert);

// TrustCAList_FindCA gives the CA whose subject DER (first 256 bytes) is
// pbSubject, or null (also before TrustCAList_Init).
CAInfo *TrustCAList_FindCA(const uint8_t *pbSubject, uint32_t cbSubject);

// TrustCAList_AddUserCert_new remembers a verified user certificate under
// its issuer's CA: 0 (also when its serial number is already remembered),
// 0x72 when the issuer is not listed, 0x0B for a serial number longer than
// 20 bytes, 2 for memory or a full user table.
[[nodiscard]] uint32_t TrustCAList_AddUserCert_new(const uint8_t *pbCert, uint32_t cbCert,
                                                   const TrustUserCert *pTBS);

// TrustCAList_FindUserEx gives the CA's remembered user with the serial
// number: 0 with *ppUser set, 0x60 with null when there is none, 0x0B for
// a serial number longer than 20 bytes.
[[nodiscard]] uint32_t TrustCAList_FindUserEx(CAInfo *pCAInfo, const uint8_t *pbSerial, uint32_t cbSerial,
                                              UserPkInfo **ppUser);

// Crypt_VerifyUserCert checks that a user certificate is trusted
// (dwFlags 0: no check, 0 at once): issued by a listed CA (learned from
// token certificate 0 when missing) and signed by it, or byte-equal to
// token certificate 2 or 1. 0x72 untrusted issuer, 0x68 bad signature,
// 0x69 differs from the remembered certificate with its serial number.
[[nodiscard]] uint32_t Crypt_VerifyUserCert(HPROV hProv, const uint8_t *pbCert, uint32_t cbCert, uint32_t dwFlags);

// DoFindUserCertAndPublicKey finds a user certificate by issuer DER and
// serial number and hands out, for each output that is not null, the
// certificate, its key algorithm, its public key and its NotAfter: from
// the issuer's user table or the token's certificates. 0x60 not found,
// 0x72 no CA and no matching token certificate.
[[nodiscard]] uint32_t DoFindUserCertAndPublicKey(HPROV hProv, const uint8_t *pbIssuer, uint32_t cbIssuer,
                                                  const uint8_t *pbSerial, uint32_t cbSerial, uint8_t *pbCert,
                                                  uint32_t *pcbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey,
                                                  uint32_t *pcbPubKey, CertTime *pNotAfter);

// DoFindUserCertAndPublicKeyEx is DoFindUserCertAndPublicKey once the CA is
// known: its user table, else the token certificate 2, 1 or 0 whose
// authority key identifier is the CA's and whose serial number matches.
[[nodiscard]] uint32_t DoFindUserCertAndPublicKeyEx(HPROV hProv, CAInfo *pCAInfo, const uint8_t *pbSerial,
                                                    uint32_t cbSerial, uint8_t *pbCert, uint32_t *pcbCert,
                                                    uint32_t *pdwPkAlgId, uint8_t *pbPubKey, uint32_t *pcbPubKey,
                                                    CertTime *pNotAfter);

// Crypt_GetUserPublicKeyEx is DoFindUserCertAndPublicKey without the
// algorithm and the expiry; the key found is dumped to the trace.
[[nodiscard]] uint32_t Crypt_GetUserPublicKeyEx(HPROV hProv, const uint8_t *pbIssuer, uint32_t cbIssuer,
                                                const uint8_t *pbSerial, uint32_t cbSerial, uint8_t *pbPubKey,
                                                uint32_t *pcbPubKey, uint8_t *pbCert, uint32_t *pcbCert);

// DoFindUserCert finds a user certificate by key kind and hands
// out, for each output that is not null, the certificate, its public-key
// algorithm (plain OID look-up), its public key (RSA modulus or EC point
// without 0x04) and its NotAfter. Key kinds 1 and 2 are the
// token's own certificates 1 and 2; 16 is a blob of issuer and serial
// number (32-bit little-endian issuer length, issuer DER, 32-bit
// little-endian serial length, serial; 0x58 when malformed) looked up with
// DoFindUserCertAndPublicKey; 81, 82 and 96 (a CA name and a user name)
// name no CA that exists: 0x72; any other kind 0x0B. Byte
// outputs follow CheckAndCopyData.
[[nodiscard]] uint32_t DoFindUserCert(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint32_t dwKeySpec,
                                      uint8_t *pbCert, uint32_t *pcbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey,
                                      uint32_t *pcbPubKey, CertTime *pNotAfter);

#endif
