// The exported entry point of libdecodecert.so.
#include "certinfo/get_cert_info.h"

#include <cstdint>
#include <new>
#include <string>

#include "certinfo/cert_info_text.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

// Builds the whole text in a local string first, then hands it with its NUL to CheckAndCopyData,
// so a failed query leaves the caller's buffer and length alone. Exceptions become error codes,
// because one escaping a noexcept function would end the process.
extern "C" int GetCertInfo(unsigned int cbCert, unsigned char *pbCert, unsigned int dwInfoType,
                           unsigned int *pReserved, unsigned int *pcbInfo, char *pszInfo) noexcept {
  (void)pReserved;
  try {
    std::string text;
    uint32_t rc = CertInfo_GetText(pbCert, cbCert, dwInfoType, &text);
    if (rc == TESSEL_OK)
      rc = CheckAndCopyData(pszInfo, pcbInfo, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    return static_cast<int>(rc);
  } catch (const std::bad_alloc &) {
    return static_cast<int>(TESSEL_ERR_MEMORY);
  } catch (...) {
    return static_cast<int>(TESSEL_ERR_UNKNOWN);
  }
}
