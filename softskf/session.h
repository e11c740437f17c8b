// The token's process state: handles of devices, applications, containers,
// session keys, digests and MACs; the lock that serialises every entry
// point; fault injection; the output conventions.
#ifndef TESSEL_SOFTSKF_SESSION_H
#define TESSEL_SOFTSKF_SESSION_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "primitives/sm3.h"
#include "softskf/secret.h"
#include "softskf/store.h"
#include "tessel/skf.h"

namespace softskf {

struct DeviceObj {
  std::string name;
  std::string path;
  Secret challenge;  // the last random bytes handed out, for SKF_DevAuth
  bool authenticated = false;
};

constexpr int kRoleNone = -1;
constexpr int kRoleAdmin = 0;  // ADMIN_TYPE
constexpr int kRoleUser = 1;   // USER_TYPE

struct AppObj {
  std::shared_ptr<DeviceObj> dev;
  std::string name;
  int role = kRoleNone;
  Secret tokenKey;  // unsealed at login, wiped at logout and close
};

struct ContainerObj {
  std::shared_ptr<AppObj> app;
  std::string name;
};

// A block cipher operation in progress (SM4 ECB or CBC). Bytes that do not
// fill a block, and with padding on decryption the last whole block, wait in
// pending.
struct CipherState {
  bool active = false;
  bool encrypt = false;
  bool cbc = false;
  bool padding = false;
  uint8_t iv[16] = {};
  Secret pending;
};

struct KeyObj {
  std::shared_ptr<DeviceObj> dev;
  uint32_t algId = 0;
  Secret key;
  CipherState op;
};

struct HashObj {
  std::shared_ptr<DeviceObj> dev;
  MdCtxPtr ctx;    // SHA-1, SHA-256
  Sm3Ctx sm3 = {}; // SM3, our own
  uint32_t algId = 0;
  size_t size = 0;
  bool done = false;
};

struct MacObj {
  std::shared_ptr<KeyObj> key;
  uint8_t chain[16] = {};
  bool padding = false;
  Secret pending;
  bool done = false;
};

// Session_Run runs an entry point's body under the process lock: not
// initialised (no store directory) gives SAR_NOTINITIALIZEERR, an injected
// fault its code; an exception becomes SAR_MEMORYERR or SAR_UNKNOWNERR.
template <class F>
ULONG Session_Run(const char *name, F &&body) noexcept;

// Session_Root is the store directory in use, read at every call so that a
// changed $SOFTSKF_STORE takes effect.
std::string Session_Root();

// Handle tables. The lookups give SAR_INVALIDHANDLEERR for anything that is
// not a live handle of that kind; they never dereference the handle.
HANDLE Session_Add(std::shared_ptr<DeviceObj> obj);
HANDLE Session_Add(std::shared_ptr<AppObj> obj);
HANDLE Session_Add(std::shared_ptr<ContainerObj> obj);
HANDLE Session_Add(std::shared_ptr<KeyObj> obj);
HANDLE Session_Add(std::shared_ptr<HashObj> obj);
HANDLE Session_Add(std::shared_ptr<MacObj> obj);
uint32_t Session_Get(HANDLE h, std::shared_ptr<DeviceObj> *out);
uint32_t Session_Get(HANDLE h, std::shared_ptr<AppObj> *out);
uint32_t Session_Get(HANDLE h, std::shared_ptr<ContainerObj> *out);
uint32_t Session_Get(HANDLE h, std::shared_ptr<KeyObj> *out);
uint32_t Session_Get(HANDLE h, std::shared_ptr<HashObj> *out);
uint32_t Session_Get(HANDLE h, std::shared_ptr<MacObj> *out);
// Session_CloseDevice, Session_CloseApp and the others remove a handle and,
// for devices and applications, every handle opened below it. SAR_INVALIDHANDLEERR when it is unknown.
uint32_t Session_CloseDevice(HANDLE h);
uint32_t Session_CloseApp(HANDLE h);
uint32_t Session_CloseContainer(HANDLE h);
// Session_CloseObject closes a session key, digest or MAC handle.
uint32_t Session_CloseObject(HANDLE h);
// Session_ForgetLogins logs every handle of an application out (after the
// application was deleted).
void Session_ForgetLogins(const std::string &devPath, const std::string &app);
// Session_RekeyLogins gives every logged-in handle of an application the
// application's new token key.
void Session_RekeyLogins(const std::string &devPath, const std::string &app, const Secret &tokenKey);

// Session_Fault counts a call of an entry point and says whether
// $SOFTSKF_FAULTS makes it fail, with which code.
bool Session_Fault(const char *name, uint32_t *code);
std::mutex &Session_Mutex();

// Output conventions. PutOutput: a null buffer reports the size; a short one
// gives SAR_BUFFER_TOO_SMALL with the size.
uint32_t PutOutput(BYTE *pbOut, ULONG *pulLen, const uint8_t *pb, size_t cb);
// PutNameList writes names one after another, each with its NUL, then one
// more NUL; an empty list is two NULs.
uint32_t PutNameList(LPSTR szList, ULONG *pulSize, const std::vector<std::string> &names);
// CheckName validates a text argument: SAR_INVALIDPARAMERR for null,
// SAR_NAMELENERR when empty or longer than maxLen. *out receives it.
uint32_t CheckName(LPSTR sz, size_t maxLen, std::string *out);

// Store helpers over one transaction's device state.
App *FindApp(Device &dev, const std::string &name);
Container *FindContainer(App &app, const std::string &name);
File *FindFile(App &app, const std::string &name);
// HasRight says whether the logged-in role satisfies an access right.
bool HasRight(uint32_t rights, int role);

// Transactions on the device of a handle. Every write of the device file
// counts as a call of "StoreWrite" for fault injection.
uint32_t WithDevice(const DeviceObj &dev, bool bWrite, const TxnFn &fn);
// WithApp finds the handle's application (SAR_APPLICATION_NOT_EXISTS).
using AppFn = std::function<uint32_t(Device &dev, App &app, bool &dirty)>;
uint32_t WithApp(const AppObj &app, bool bWrite, const AppFn &fn);
// WithAppSteps is WithApp as a write transaction in steps
// (Store_TransactSteps).
using AppStepFn = std::function<uint32_t(App &app, const CommitFn &commit)>;
uint32_t WithAppSteps(const AppObj &app, const AppStepFn &fn);
// WithContainer finds the container as well (SAR_INVALIDHANDLEERR when it
// was deleted meanwhile).
using ContainerFn = std::function<uint32_t(App &app, Container &c, bool &dirty)>;
uint32_t WithContainer(const ContainerObj &c, bool bWrite, const ContainerFn &fn);

template <class F>
ULONG Session_Run(const char *name, F &&body) noexcept {
  try {
    std::lock_guard<std::mutex> lock(Session_Mutex());
    if (Session_Root().empty()) return SAR_NOTINITIALIZEERR;
    uint32_t fault = 0;
    if (Session_Fault(name, &fault)) return fault;
    return body();
  } catch (const std::bad_alloc &) {
    return SAR_MEMORYERR;
  } catch (...) {
    return SAR_UNKNOWNERR;
  }
}

}  // namespace softskf

// SKF_ENTRY opens the body of an exported entry point.
#define SKF_ENTRY(name) extern "C" SKF_DECLSPEC ULONG DEVAPI name

#endif
