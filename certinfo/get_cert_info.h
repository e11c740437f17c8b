// GetCertInfo: the entry point of the certificate-information component
// libdecodecert.so, which CTessel::GetCertInfo loads from beside the
// library and calls with its arguments in this order.
#ifndef TESSEL_CERTINFO_GET_CERT_INFO_H
#define TESSEL_CERTINFO_GET_CERT_INFO_H

// GetCertInfo writes the display text of information type dwInfoType
// (CertInfoType, certinfo/cert_info_text.h) of the DER certificate pbCert
// into pszInfo, NUL-terminated, under the output convention; the length
// counts the terminating NUL:
//   pcbInfo null          nothing is written, 0;
//   pszInfo null          *pcbInfo = text length + 1, 0;
//   *pcbInfo too small    *pcbInfo = text length + 1, TESSEL_ERR_BUFFER_TOO_SMALL;
//   otherwise             text and NUL copied, *pcbInfo = text length + 1, 0.
// An unknown type gives TESSEL_ERR_ARGUMENT before the certificate is read;
// a certificate that does not decode gives the decoder's error, a property
// the certificate cannot supply that property's error (nothing is written
// then). pReserved is neither read nor written and may be null. Never
// throws; memory exhaustion gives TESSEL_ERR_MEMORY.
#if defined(_WIN32)
#define DECODECERT_EXPORT __declspec(dllexport)
#else
#define DECODECERT_EXPORT __attribute__((visibility("default")))
#endif
extern "C" DECODECERT_EXPORT int GetCertInfo(unsigned int cbCert, unsigned char *pbCert, unsigned int dwInfoType,
                                             unsigned int *pReserved, unsigned int *pcbInfo, char *pszInfo) noexcept;

#endif
