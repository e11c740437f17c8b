// X509_DecodeObject over every certificate-table type. The first byte
// selects the type (low 7 bits, modulo the table size) and the no-copy
// flag (top bit); a decoded structure is encoded again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 0x100000) return 0;
  uint32_t count = 0;
  const AsnStructEntry *table = ASN_CertTable(&count);
  const AsnStructEntry &entry = table[(data[0] & 0x7F) % count];
  uint32_t flags = (data[0] & 0x80) ? DER_FLAG_NOCOPY : 0;
  // An exact copy, so that reads past the end are caught.
  std::vector<uint8_t> input(data + 1, data + size);
  void *block = nullptr;
  uint32_t cb = static_cast<uint32_t>(input.size());
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, entry.dwStructType, input.data(), &cb, flags, &block);
  if (rc != 0) {
    if (block != nullptr) __builtin_trap();  // nothing may be left behind
    return 0;
  }
  if (cb > input.size()) __builtin_trap();
  uint32_t cbOut = 0;
  if (X509_EncodeObject(ASN_ENCODING_TYPE, entry.dwStructType, block, nullptr, &cbOut) == 0) {
    std::vector<uint8_t> out(cbOut);
    uint32_t cbWritten = cbOut;
    if (X509_EncodeObject(ASN_ENCODING_TYPE, entry.dwStructType, block, out.data(), &cbWritten) == 0 &&
        cbWritten != cbOut)
      __builtin_trap();  // a size query must give the written length
  }
  Mem_Free(&block);
  return 0;
}
