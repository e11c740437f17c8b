// Helpers shared by the certificate decoding files.
#ifndef TESSEL_CRYPTLIB_X509_X509_INTERNAL_H
#define TESSEL_CRYPTLIB_X509_X509_INTERNAL_H

#include <cstdint>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"

// Extension 1.3.6.1.4.1.5315.100.5.1: an IA5String that stands in for a
// missing organisational unit.
constexpr char kOidPrivateText[] = "1.3.6.1.4.1.5315.100.5.1";

// X509_DecodeBlockRaw decodes cb bytes as certificate-table structure
// dwStructType into a new block (*ppv null on failure).
[[nodiscard]] uint32_t X509_DecodeBlockRaw(uint32_t dwStructType, const uint8_t *pb, uint32_t cb, uint32_t dwFlags,
                                           void **ppv);

template <class T>
[[nodiscard]] uint32_t X509_DecodeBlock(uint32_t dwStructType, const uint8_t *pb, uint32_t cb, uint32_t dwFlags,
                                        MemBlock<T> *pBlock) {
  T **slot = pBlock->out();
  void *pv = nullptr;
  uint32_t rc = X509_DecodeBlockRaw(dwStructType, pb, cb, dwFlags, &pv);
  *slot = static_cast<T *>(pv);
  return rc;
}

// X509_OidEquals compares a decoded OID text (possibly null) exactly.
bool X509_OidEquals(const char *szOid, const char *szWanted);
// X509_FindExtension returns the first extension with the OID, or null.
const AsnExtension *X509_FindExtension(const AsnTBSCert *pTBS, const char *szOid);
// X509_CopyText copies cbText bytes and a terminating zero (cbText + 1
// bytes) under the output convention.
[[nodiscard]] uint32_t X509_CopyText(const uint8_t *pbText, uint32_t cbText, uint8_t *pbOut, uint32_t *pcbOut);

#endif
