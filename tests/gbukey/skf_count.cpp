// A token library for the backend tests: the software token with a few
// entry points in front of it that count calls and the handles left open.
// Every other entry point is the software token's own, found through this
// library's dependency on it. Built once per software-token library; the
// reduced one (SKFCOUNT_MIN) has no CA-certificate entry point here either.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "tessel/skf.h"

namespace {

std::atomic<int> gLive{0};

// Calls per counted entry point.
const char *const kCounted[] = {"SKF_ConnectDev",        "SKF_DisConnectDev",     "SKF_OpenApplication",
                                "SKF_CloseApplication",  "SKF_OpenContainer",     "SKF_CreateContainer",
                                "SKF_CloseContainer",    "SKF_SetSymmKey",        "SKF_ImportSessionKey",
                                "SKF_CloseHandle",       "SKF_ExportCertificate", "SKF_ExportCACertificate",
                                "SKF_ReadFile",          "SKF_ExportPublicKey",   "SKF_VerifyPIN",
                                "SKF_ECCSignData",       "SKF_GetPINInfo"};
constexpr int kNumCounted = sizeof kCounted / sizeof kCounted[0];
std::atomic<int> gCalls[kNumCounted];

void Count(const char *name) {
  for (int i = 0; i < kNumCounted; ++i)
    if (strcmp(kCounted[i], name) == 0) gCalls[i]++;
}

// The software token this library depends on (already loaded with it).
struct Target {
  void *handle = dlopen(SKFCOUNT_TARGET, RTLD_NOW | RTLD_NOLOAD);
  ~Target() {
    if (handle != nullptr) dlclose(handle);
  }
};
const Target gTarget;

template <class Fn>
Fn Next(const char *name) {
  return gTarget.handle != nullptr ? reinterpret_cast<Fn>(dlsym(gTarget.handle, name)) : nullptr;
}

// Forwards one call and counts it; a successful open adds a live handle, a
// successful close removes one.
#define SKFCOUNT_FORWARD(name, params, args, delta)                 \
  extern "C" __attribute__((visibility("default"))) ULONG name params { \
    Count(#name);                                                   \
    static const auto next = Next<PFN_##name>(#name);               \
    if (next == nullptr) return SAR_NOTSUPPORTYETERR;               \
    ULONG rv = next args;                                           \
    if (rv == SAR_OK) gLive += (delta);                             \
    return rv;                                                      \
  }

}  // namespace

SKFCOUNT_FORWARD(SKF_ConnectDev, (LPSTR szName, DEVHANDLE *phDev), (szName, phDev), 1)
SKFCOUNT_FORWARD(SKF_DisConnectDev, (DEVHANDLE hDev), (hDev), -1)
SKFCOUNT_FORWARD(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication),
                 (hDev, szAppName, phApplication), 1)
SKFCOUNT_FORWARD(SKF_CloseApplication, (HAPPLICATION hApplication), (hApplication), -1)
SKFCOUNT_FORWARD(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szName, HCONTAINER *phContainer),
                 (hApplication, szName, phContainer), 1)
SKFCOUNT_FORWARD(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szName, HCONTAINER *phContainer),
                 (hApplication, szName, phContainer), 1)
SKFCOUNT_FORWARD(SKF_CloseContainer, (HCONTAINER hContainer), (hContainer), -1)
SKFCOUNT_FORWARD(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey),
                 (hDev, pbKey, ulAlgID, phKey), 1)
SKFCOUNT_FORWARD(SKF_ImportSessionKey,
                 (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey),
                 (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey), 1)
SKFCOUNT_FORWARD(SKF_CloseHandle, (HANDLE hHandle), (hHandle), -1)
SKFCOUNT_FORWARD(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen),
                 (hContainer, bSignFlag, pbCert, pulCertLen), 0)
SKFCOUNT_FORWARD(SKF_ReadFile,
                 (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                  ULONG *pulOutLen),
                 (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen), 0)
SKFCOUNT_FORWARD(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen),
                 (hContainer, bSignFlag, pbBlob, pulBlobLen), 0)
SKFCOUNT_FORWARD(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount),
                 (hApplication, ulPINType, szPIN, pulRetryCount), 0)
SKFCOUNT_FORWARD(SKF_ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSig),
                 (hContainer, pbData, ulDataLen, pSig), 0)
SKFCOUNT_FORWARD(SKF_GetPINInfo,
                 (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount,
                  BOOL *pbDefaultPin),
                 (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin), 0)
#ifndef SKFCOUNT_MIN
SKFCOUNT_FORWARD(SKF_ExportCACertificate, (HCONTAINER hContainer, BYTE *pbCert, ULONG *pulCertLen),
                 (hContainer, pbCert, pulCertLen), 0)
#endif

// Handles opened and not yet closed.
extern "C" __attribute__((visibility("default"))) int SkfCount_Live() { return gLive; }

// Calls of a counted entry point since the library was loaded.
extern "C" __attribute__((visibility("default"))) int SkfCount_Calls(const char *name) {
  for (int i = 0; i < kNumCounted; ++i)
    if (strcmp(kCounted[i], name) == 0) return gCalls[i];
  return -1;
}
