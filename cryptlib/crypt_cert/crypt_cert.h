// User certificates and their public keys, found on the token.
#ifndef TESSEL_CRYPTLIB_CRYPT_CERT_CRYPT_CERT_H
#define TESSEL_CRYPTLIB_CRYPT_CERT_CRYPT_CERT_H

#include <cstdint>

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/pkcs7_asn/der.h"

// DoFindUserCert finds a user certificate by key specification and hands
// out, for each output that is not null, the certificate, its public-key
// algorithm (plain OID look-up), its public key (RSA modulus or EC point
// without 0x04) and its NotAfter. Key specifications 1 and 2 are the
// token's own certificates 1 and 2. Key specification 16 (issuer and
// serial number) needs the trust list and reports 0x17 here after checking
// its blob (0x58 when malformed); 81, 82 and 96 (a CA name and a user name)
// name no CA that exists: 0x72; any other specification 0x0B. Byte outputs
// follow CheckAndCopyData.
uint32_t DoFindUserCert(HPROV hProv, const uint8_t *pbUserId, uint32_t cbUserId, uint32_t dwKeySpec, uint8_t *pbCert,
                        uint32_t *pcbCert, uint32_t *pdwPkAlgId, uint8_t *pbPubKey, uint32_t *pcbPubKey,
                        CertTime *pNotAfter);

#endif
