// The exported class: every method forwards to one service-layer function
// with the provider handle stored in the object.
#define TESSEL_BUILDING 1
#include "tessel/Tessel.h"

#include <cstring>
#include <mutex>
#include <new>

#include "cryptlib/crypt_api.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Sign passes this fixed key choice to Crypt_Sign; Verify takes its key choice from the caller
// instead.
constexpr uint32_t kKeySpecSign = 2;

// GetCertInfo of the certificate-information component beside the library.
typedef int (*PFN_GetCertInfo)(unsigned int cbCert, unsigned char *pbCert, unsigned int dwInfoType,
                               unsigned int *pReserved, unsigned int *pcbInfo, char *pszInfo);

// Finds the component's entry point on first use and keeps it for the rest of the process. Only
// success is remembered: after a failure fn is still null, so the next call goes through the whole
// search again. The mutex covers both the check and the load, so two threads cannot load the
// module at the same time.
PFN_GetCertInfo CertInfoFunction() {
  static std::mutex m;
  static PFN_GetCertInfo fn = nullptr;
  std::lock_guard<std::mutex> lock(m);
  if (fn != nullptr) return fn;
  char path[4096];
  size_t n = Plat_OwnModulePath(path, sizeof path);
  if (n == 0) return nullptr;
  char *slash = strrchr(path, Plat_PathSeparator());
  // The separator is kept as part of the directory. For "/opt/app/libx.so" the last slash is at
  // index 8, so dirLen is 9 and covers "/opt/app/". A path without a separator gives 0, and the
  // module is then asked for by its bare file name.
  size_t dirLen = slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
  const char *prefix = Plat_ModulePrefix();
  const char *suffix = Plat_ModuleSuffix();
  // This check is what lets the unbounded strcpy and strcat below fit; the 1 is for the NUL. With
  // dirLen 9, prefix "lib" and suffix ".so" the sum is 9 + 3 + 10 + 3 + 1 = 26 bytes.
  if (dirLen + strlen(prefix) + strlen("decodecert") + strlen(suffix) + 1 > sizeof path) return nullptr;
  // Writing at dirLen replaces the library's own file name and ends the string there, which the
  // following strcat calls rely on.
  strcpy(path + dirLen, prefix);
  strcat(path, "decodecert");
  strcat(path, suffix);
  void *module = Plat_LoadModule(path);
  if (module == nullptr) return nullptr;
  fn = reinterpret_cast<PFN_GetCertInfo>(Plat_GetSymbol(module, "GetCertInfo"));
  // The module is released only when it lacks the symbol. On success it must stay loaded, because
  // the cached fn points into its code.
  if (fn == nullptr) Plat_FreeModule(module);
  return fn;
}

// No exception leaves an exported method: memory exhaustion becomes TESSEL_ERR_MEMORY.
template <class F>
int Guard(F f) noexcept {
  // The methods that use Guard are noexcept, so an exception passing this point would terminate
  // the host program.
  try {
    // One method is one piece of work for the trace: its lines look for
    // the trace file once.
    LogScope traceScope;
    return f();
  } catch (const std::bad_alloc &) {
    return static_cast<int>(TESSEL_ERR_MEMORY);
  } catch (...) {
    return static_cast<int>(TESSEL_ERR_UNKNOWN);
  }
}

}  // namespace

int nTessel = 0;

int fnTessel(void) noexcept { return 42; }

// A null hProv stands for no open device. cbErrMsg records the buffer's capacity for Err2Str.
CTessel::CTessel() noexcept : hProv(nullptr), cbErrMsg(sizeof szErrMsg) { memset(szErrMsg, 0, sizeof szErrMsg); }

// Runs even when no device was opened or CloseUsbkey was called before; hProv is null in those
// cases. The close result is dropped, since a destructor has no way to report it.
CTessel::~CTessel() { CloseUsbkey(); }

int CTessel::OpenUsbkey(char *pwd, char *pszContainer, char *pszProvider) noexcept {
  return Guard([&] {
    HPROV h = nullptr;
    uint32_t rc = Crypt_OpenDevice(&h, pszContainer, pszProvider, PROV_SKF, 0);
    // A failed open leaves a device this object already holds as it was.
    if (rc != 0) return static_cast<int>(rc);
    // The handle is stored before the login, so a rejected password still leaves the device open
    // in this object. The caller gets the login error and can try again with VerifyPin without
    // reopening. With a null pwd the device is opened and no login takes place.
    hProv = h;
    if (pwd == nullptr) return 0;
    return static_cast<int>(Crypt_Login(h, pwd));
  });
}

int CTessel::CloseUsbkey() noexcept {
  return Guard([&] {
    uint32_t rc = Crypt_CloseDevice(static_cast<HPROV>(hProv));
    // The handle is forgotten whatever the close returned, so a later call or the destructor
    // cannot close the same handle twice.
    hProv = nullptr;
    return static_cast<int>(rc);
  });
}

// cbHash is a reference, so the length pointer handed down is never null. The same holds for the
// other methods that return data through a length reference.
int CTessel::DigestData(unsigned char *pbData, unsigned int cbData, unsigned char *pbHash, unsigned int &cbHash,
                        unsigned int dwHashAlgId) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_Hash(static_cast<HPROV>(hProv), pbData, cbData, dwHashAlgId, pbHash, &cbHash));
  });
}

int CTessel::Sign(unsigned char *pbData, unsigned int cbData, unsigned char *pbSignature, unsigned int &cbSignature,
                  unsigned int dwSignAlgId) noexcept {
  return Guard([&] {
    return static_cast<int>(
        Crypt_Sign(static_cast<HPROV>(hProv), pbData, cbData, dwSignAlgId, kKeySpecSign, pbSignature, &cbSignature));
  });
}

// The service function takes the signature algorithm before the key choice, the reverse of this
// signature. Both are unsigned int, so swapping them would compile without a warning.
int CTessel::Verify(unsigned char *pbData, unsigned int cbData, unsigned char *pbSignature, unsigned int cbSignature,
                    unsigned char *pbPubKeyInfo, unsigned int cbPubKeyInfo, unsigned int dwKeySpec,
                    unsigned int dwSignAlgId) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_VerifySign(static_cast<HPROV>(hProv), pbData, cbData, dwSignAlgId, dwKeySpec,
                                             pbSignature, cbSignature, pbPubKeyInfo, cbPubKeyInfo));
  });
}

int CTessel::SignData(unsigned char *pbData, unsigned int cbData, unsigned char *pbSignedData,
                      unsigned int &cbSignedData, unsigned int dwFlags, unsigned int dwSignAlgId) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_SignData(static_cast<HPROV>(hProv), pbData, cbData, dwSignAlgId, nullptr, dwFlags,
                                           pbSignedData, &cbSignedData));
  });
}

// The names cross over here: this method checks a signed message through Crypt_VerifySignedData,
// while Crypt_VerifySign serves the method called Verify.
int CTessel::VerifySign(unsigned char *pbSignedData, unsigned int cbSignedData, unsigned char *pbData,
                        unsigned int cbData, unsigned char *pbCert, unsigned int cbCert, unsigned int dwFlags) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_VerifySignedData(static_cast<HPROV>(hProv), pbSignedData, cbSignedData, dwFlags,
                                                   pbData, cbData, pbCert, cbCert));
  });
}

int CTessel::EnvelopData(unsigned char *pbCert, unsigned int cbCert, unsigned char *pbData, unsigned int cbData,
                         unsigned char *pbEnvelopedData, unsigned int &cbEnvelopedData, unsigned int dwEncAlgId,
                         unsigned int dwSignAlgId, unsigned int dwFlags) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_EnvelopData(static_cast<HPROV>(hProv), pbData, cbData, dwEncAlgId, pbCert, cbCert,
                                              dwSignAlgId, nullptr, dwFlags, pbEnvelopedData, &cbEnvelopedData));
  });
}

// pbExtra is passed with its length by value and so has no way to report a size back; only pbData
// and cbData carry the result.
int CTessel::UnEnvelopedData(unsigned char *pbEnvelopedData, unsigned int cbEnvelopedData, unsigned char *pbData,
                             unsigned int &cbData, unsigned char *pbExtra, unsigned int cbExtra) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_VerifyEnvelopedData(static_cast<HPROV>(hProv), pbEnvelopedData, cbEnvelopedData,
                                                      nullptr, 0, pbExtra, cbExtra, pbData, &cbData));
  });
}

int CTessel::ClientHello(unsigned char *pbHello, unsigned int &cbHello, unsigned int dwFlags) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_ClientHello(static_cast<HPROV>(hProv), dwFlags, pbHello, &cbHello));
  });
}

int CTessel::ClientAuth(unsigned char *pbServerHello, unsigned int cbServerHello, unsigned char *pbAuth,
                        unsigned int &cbAuth) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_ClientAuthEx(static_cast<HPROV>(hProv), pbServerHello, cbServerHello, pbAuth,
                                               &cbAuth, nullptr, nullptr));
  });
}

int CTessel::ReadCert(unsigned char *pbCert, unsigned int &cbCert, unsigned int dwCertNum) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_ReadCert(static_cast<HPROV>(hProv), dwCertNum, pbCert, &cbCert));
  });
}

// Works without an open device, as hProv plays no part. The component takes the length before the
// certificate, so the arguments change places in the call. Passing a null pszInfo asks for the
// needed size, which arrives in cbInfo and includes the NUL.
int CTessel::GetCertInfo(unsigned char *pbCert, unsigned int cbCert, unsigned int dwInfoType, char *pszInfo,
                         unsigned int &cbInfo) noexcept {
  return Guard([&] {
    PFN_GetCertInfo fn = CertInfoFunction();
    if (fn == nullptr) return static_cast<int>(TESSEL_ERR_MODULE_LOAD);
    unsigned int reserved = 0;
    return fn(cbCert, pbCert, dwInfoType, &reserved, &cbInfo, pszInfo);
  });
}

int CTessel::VerifyPin(char *pwd) noexcept {
  return Guard([&] { return static_cast<int>(Crypt_Login(static_cast<HPROV>(hProv), pwd)); });
}

int CTessel::ChangePin(char *oldPwd, char *newPwd) noexcept {
  return Guard([&] {
    return static_cast<int>(Crypt_ChangePin(static_cast<HPROV>(hProv), oldPwd, newPwd));
  });
}

// The text is built in the object's own szErrMsg, so a later call on the same object reuses that
// buffer, while separate objects do not disturb each other.
char *CTessel::Err2Str(int code) noexcept { return Err_FormatMessage(static_cast<uint32_t>(code), szErrMsg, cbErrMsg); }
