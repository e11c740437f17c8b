// Device management, device authentication, PINs and applications.
#include <condition_variable>
#include <cstring>

#include "softskf/crypto.h"
#include "softskf/keyslot.h"
#include "softskf/pin.h"
#include "softskf/session.h"

using namespace softskf;

namespace {

constexpr size_t kMaxAppName = 63;
constexpr size_t kMaxLabel = 31;
constexpr uint32_t kMaxRetries = 15;

// Device events: the software token has none; a wait ends when cancelled.
struct EventWait {
  std::mutex m;
  std::condition_variable cv;
  uint64_t cancels = 0;
};
EventWait &Events() {
  static EventWait w;
  return w;
}

void CopyText(char *field, size_t size, const std::string &text) {
  memset(field, 0, size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

bool ValidRights(uint32_t r) {
  return r == SECURE_NEVER_ACCOUNT || r == SECURE_ADM_ACCOUNT || r == SECURE_USER_ACCOUNT ||
         r == (SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT) || r == SECURE_ANYONE_ACCOUNT;
}

uint32_t CheckNewPin(LPSTR sz, Secret *out) {
  if (sz == nullptr) return SAR_INVALIDPARAMERR;
  size_t n = strnlen(sz, kMaxPinLen + 1);
  if (n < kMinPinLen || n > kMaxPinLen) return SAR_PIN_LEN_RANGE;
  out->assign(sz, sz + n);
  return SAR_OK;
}

// A PIN argument to compare; overlong input is cut (it cannot match).
Secret PinText(LPSTR sz) {
  size_t n = strnlen(sz, 256);
  return Secret(sz, sz + n);
}

// Judges a PIN against its record with the retry counter committed first:
// one try is taken and written before the PIN is compared, and given back
// (written again) when the PIN is right. A failed write ends the check with
// its error and no token key. *pulRetry receives the tries left; on success
// the token key is opened into *tokenKey.
uint32_t JudgePin(PinRecord &rec, const Secret &pin, const CommitFn &commit, ULONG *pulRetry, Secret *tokenKey) {
  *pulRetry = rec.remaining;
  if (rec.remaining == 0) return SAR_PIN_LOCKED;
  --rec.remaining;
  uint32_t rc = commit();
  if (rc != SAR_OK) return rc;
  if (!Pin_Check(rec, pin, tokenKey)) {
    *pulRetry = rec.remaining;
    return rec.remaining == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
  }
  rec.remaining = rec.maxRetries;
  if ((rc = commit()) != SAR_OK) {
    tokenKey->clear();
    return rc;
  }
  *pulRetry = rec.remaining;
  return SAR_OK;
}

PinRecord &PinOf(App &a, ULONG type) { return type == ADMIN_TYPE ? a.admin : a.user; }

// Sets a new PIN on one record of an application whose token key is
// oldKey: the token key is replaced (every private key and sealed file
// sealed again under the new one, which the other record gets too), so that
// a copy of the device file from before does not open what is made after.
// *newKey receives the new token key.
uint32_t ReplacePin(App &a, PinRecord &rec, const Secret &pin, const Secret &oldKey, Secret *newKey) {
  PinRecord &other = &rec == &a.admin ? a.user : a.admin;
  uint32_t rc = App_RotateTokenKey(a, oldKey, newKey);
  if (rc != SAR_OK) return rc;
  return Pin_Set(&rec, pin, *newKey, false) && Pin_GiveTokenKey(&other, *newKey) ? SAR_OK : SAR_FAIL;
}

// The PIN changes of SKF_ChangePIN and SKF_UnblockPIN: the PIN of record
// judged is judged, then the PIN of record target becomes newPin.
uint32_t ChangePinOf(AppObj &app, ULONG judged, const Secret &pin, ULONG target, const Secret &newPin,
                     ULONG *pulRetryCount) {
  Secret newKey;
  uint32_t rc = WithAppSteps(app, [&](App &a, const CommitFn &commit) -> uint32_t {
    Secret tokenKey;
    uint32_t r = JudgePin(PinOf(a, judged), pin, commit, pulRetryCount, &tokenKey);
    if (r == SAR_OK) r = ReplacePin(a, PinOf(a, target), newPin, tokenKey, &newKey);
    return r == SAR_OK ? commit() : r;
  });
  if (rc == SAR_OK) Session_RekeyLogins(app.dev->path, app.name, newKey);
  return rc;
}

}  // namespace

// ------------------------------------------------------------ devices

SKF_ENTRY(SKF_WaitForDevEvent)(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
  ULONG rc = Session_Run("SKF_WaitForDevEvent", [&]() -> ULONG {
    return szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr ? SAR_INVALIDPARAMERR : SAR_OK;
  });
  if (rc != SAR_OK) return rc;
  try {
    EventWait &w = Events();
    std::unique_lock<std::mutex> lock(w.m);
    uint64_t start = w.cancels;
    w.cv.wait(lock, [&] { return w.cancels != start; });
    *pulEvent = 0;
    return SAR_NOT_EVENTERR;
  } catch (...) {
    return SAR_UNKNOWNERR;
  }
}

SKF_ENTRY(SKF_CancelWaitForDevEvent)(void) {
  return Session_Run("SKF_CancelWaitForDevEvent", [&]() -> ULONG {
    EventWait &w = Events();
    std::lock_guard<std::mutex> lock(w.m);
    ++w.cancels;
    w.cv.notify_all();
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_EnumDev)(BOOL, LPSTR szNameList, ULONG *pulSize) {
  return Session_Run("SKF_EnumDev", [&]() -> ULONG {
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    return PutNameList(szNameList, pulSize, Store_ListDevices(Session_Root()));
  });
}

SKF_ENTRY(SKF_ConnectDev)(LPSTR szName, DEVHANDLE *phDev) {
  return Session_Run("SKF_ConnectDev", [&]() -> ULONG {
    std::string name;
    if (phDev == nullptr) return SAR_INVALIDPARAMERR;
    *phDev = nullptr;
    uint32_t rc = CheckName(szName, 63, &name);
    if (rc != SAR_OK) return rc;
    if (!Store_ValidDeviceName(name)) return SAR_DEVICE_REMOVED;
    auto dev = std::make_shared<DeviceObj>();
    dev->name = name;
    dev->path = Store_DevicePath(Session_Root(), name);
    rc = WithDevice(*dev, false, [](Device &, bool &) -> uint32_t { return SAR_OK; });
    if (rc != SAR_OK) return rc;
    *phDev = Session_Add(dev);
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_DisConnectDev)(DEVHANDLE hDev) {
  return Session_Run("SKF_DisConnectDev", [&]() -> ULONG { return Session_CloseDevice(hDev); });
}

SKF_ENTRY(SKF_GetDevState)(LPSTR szDevName, ULONG *pulDevState) {
  return Session_Run("SKF_GetDevState", [&]() -> ULONG {
    std::string name;
    if (pulDevState == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = CheckName(szDevName, 63, &name);
    if (rc != SAR_OK) return rc;
    bool present = false;
    for (const std::string &d : Store_ListDevices(Session_Root())) present = present || d == name;
    *pulDevState = present ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_SetLabel)(DEVHANDLE hDev, LPSTR szLabel) {
  return Session_Run("SKF_SetLabel", [&]() -> ULONG {
    std::string label;
    std::shared_ptr<DeviceObj> dev;
    uint32_t rc = CheckName(szLabel, kMaxLabel, &label);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hDev, &dev)) != SAR_OK) return rc;
    return WithDevice(*dev, true, [&](Device &d, bool &dirty) -> uint32_t {
      d.label = label;
      dirty = true;
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_GetDevInfo)(DEVHANDLE hDev, DEVINFO *pDevInfo) {
  return Session_Run("SKF_GetDevInfo", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    return WithDevice(*dev, false, [&](Device &d, bool &) -> uint32_t {
      DEVINFO info;
      memset(&info, 0, sizeof info);
      info.Version = {1, 0};
      CopyText(info.Manufacturer, sizeof info.Manufacturer, "Tessel");
      CopyText(info.Issuer, sizeof info.Issuer, "Tessel software token");
      CopyText(info.Label, sizeof info.Label, d.label);
      CopyText(info.SerialNumber, sizeof info.SerialNumber, d.serial);
      info.HWVersion = {1, 0};
      info.FirmwareVersion = {1, 0};
      info.AlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_MAC;
      info.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
      info.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
      info.DevAuthAlgId = SGD_SM4_ECB;
      info.TotalSpace = kTotalSpace;
      info.FreeSpace = kTotalSpace - Store_UsedSpace(d);
      info.MaxECCBufferSize = 1024;
      info.MaxBufferSize = 65536;
      memcpy(pDevInfo, &info, sizeof info);
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_LockDev)(DEVHANDLE hDev, ULONG) {
  return Session_Run("SKF_LockDev", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    return Session_Get(hDev, &dev);
  });
}

SKF_ENTRY(SKF_UnlockDev)(DEVHANDLE hDev) {
  return Session_Run("SKF_UnlockDev", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    return Session_Get(hDev, &dev);
  });
}

SKF_ENTRY(SKF_Transmit)(DEVHANDLE, BYTE *, ULONG, BYTE *, ULONG *) {
  return Session_Run("SKF_Transmit", []() -> ULONG { return SAR_NOTSUPPORTYETERR; });
}

// ------------------------------------------------ device authentication

SKF_ENTRY(SKF_ChangeDevAuthKey)(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
  return Session_Run("SKF_ChangeDevAuthKey", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pbKeyValue == nullptr) return SAR_INVALIDPARAMERR;
    if (ulKeyLen != 16) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    if (!dev->authenticated) return SAR_USER_NOT_LOGGED_IN;
    return WithDevice(*dev, true, [&](Device &d, bool &dirty) -> uint32_t {
      d.devAuthKey.assign(pbKeyValue, pbKeyValue + 16);
      dirty = true;
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_DevAuth)(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
  return Session_Run("SKF_DevAuth", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pbAuthData == nullptr) return SAR_INVALIDPARAMERR;
    if (ulLen != 16) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    if (dev->challenge.empty()) return SAR_FAIL;  // no random number was asked for
    Secret challenge = std::move(dev->challenge);
    dev->challenge.clear();
    dev->authenticated = false;
    return WithDevice(*dev, false, [&](Device &d, bool &) -> uint32_t {
      if (d.devAuthKey.size() != 16) return SAR_FAIL;
      uint8_t block[16] = {}, expected[16];
      memcpy(block, challenge.data(), challenge.size());
      bool ok = Sm4_Ecb(d.devAuthKey.data(), true, block, 16, expected) &&
                CRYPTO_memcmp(expected, pbAuthData, 16) == 0;
      OPENSSL_cleanse(expected, sizeof expected);
      if (!ok) return SAR_FAIL;
      dev->authenticated = true;
      return SAR_OK;
    });
  });
}

// ----------------------------------------------------------------- PINs

SKF_ENTRY(SKF_ChangePIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                         ULONG *pulRetryCount) {
  return Session_Run("SKF_ChangePIN", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    Secret newPin;
    if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    if ((rc = CheckNewPin(szNewPin, &newPin)) != SAR_OK) return rc;
    return ChangePinOf(*app, ulPINType, PinText(szOldPin), ulPINType, newPin, pulRetryCount);
  });
}

SKF_ENTRY(SKF_GetPINInfo)(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                          ULONG *pulRemainRetryCount, BOOL *pbDefaultPin) {
  return Session_Run("SKF_GetPINInfo", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
      return SAR_INVALIDPARAMERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    return WithApp(*app, false, [&](Device &, App &a, bool &) -> uint32_t {
      const PinRecord &rec = PinOf(a, ulPINType);
      *pulMaxRetryCount = rec.maxRetries;
      *pulRemainRetryCount = rec.remaining;
      *pbDefaultPin = rec.isDefault ? TRUE : FALSE;
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
  return Session_Run("SKF_VerifyPIN", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    if (szPIN == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    Secret pin = PinText(szPIN);
    app->role = kRoleNone;
    app->tokenKey.clear();
    return WithAppSteps(*app, [&](App &a, const CommitFn &commit) -> uint32_t {
      Secret tokenKey;
      uint32_t r = JudgePin(PinOf(a, ulPINType), pin, commit, pulRetryCount, &tokenKey);
      if (r != SAR_OK) return r;
      app->role = static_cast<int>(ulPINType);
      app->tokenKey = std::move(tokenKey);
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_UnblockPIN)(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount) {
  return Session_Run("SKF_UnblockPIN", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    Secret newPin;
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    if ((rc = CheckNewPin(szNewUserPIN, &newPin)) != SAR_OK) return rc;
    return ChangePinOf(*app, ADMIN_TYPE, PinText(szAdminPIN), USER_TYPE, newPin, pulRetryCount);
  });
}

SKF_ENTRY(SKF_ClearSecureState)(HAPPLICATION hApplication) {
  return Session_Run("SKF_ClearSecureState", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    app->role = kRoleNone;
    app->tokenKey.clear();
    return SAR_OK;
  });
}

// --------------------------------------------------------- applications

SKF_ENTRY(SKF_CreateApplication)(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                 LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                 HAPPLICATION *phApplication) {
  return Session_Run("SKF_CreateApplication", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    std::string name;
    Secret adminPin, userPin;
    if (szAppName == nullptr || szAdminPin == nullptr || szUserPin == nullptr || phApplication == nullptr)
      return SAR_INVALIDPARAMERR;
    *phApplication = nullptr;
    uint32_t rc = CheckName(szAppName, kMaxAppName, &name);
    if (rc != SAR_OK) return rc;
    if (name.find('/') != std::string::npos) return SAR_APPLICATION_NAME_INVALID;
    if (dwAdminPinRetryCount == 0 || dwAdminPinRetryCount > kMaxRetries || dwUserPinRetryCount == 0 ||
        dwUserPinRetryCount > kMaxRetries || !ValidRights(dwCreateFileRights))
      return SAR_INVALIDPARAMERR;
    if ((rc = Session_Get(hDev, &dev)) != SAR_OK) return rc;
    if (!dev->authenticated) return SAR_USER_NOT_LOGGED_IN;
    if ((rc = CheckNewPin(szAdminPin, &adminPin)) != SAR_OK || (rc = CheckNewPin(szUserPin, &userPin)) != SAR_OK)
      return rc;
    rc = WithDevice(*dev, true, [&](Device &d, bool &dirty) -> uint32_t {
      if (FindApp(d, name) != nullptr) return SAR_APPLICATION_EXISTS;
      if (d.apps.size() >= kMaxApps) return SAR_NO_ROOM;
      Secret tokenKey = RandomSecret(kTokenKeyLen);
      if (tokenKey.empty()) return SAR_GENRANDERR;
      App a;
      a.name = name;
      a.createFileRights = dwCreateFileRights;
      a.admin.maxRetries = dwAdminPinRetryCount;
      a.user.maxRetries = dwUserPinRetryCount;
      if (!Pin_Set(&a.admin, adminPin, tokenKey, true) || !Pin_Set(&a.user, userPin, tokenKey, true))
        return SAR_FAIL;
      d.apps.push_back(std::move(a));
      dirty = true;
      return SAR_OK;
    });
    if (rc != SAR_OK) return rc;
    Session_ForgetLogins(dev->path, name);
    auto app = std::make_shared<AppObj>();
    app->dev = dev;
    app->name = name;
    *phApplication = Session_Add(app);
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
  return Session_Run("SKF_EnumApplication", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    return WithDevice(*dev, false, [&](Device &d, bool &) -> uint32_t {
      std::vector<std::string> names;
      for (const App &a : d.apps) names.push_back(a.name);
      return PutNameList(szAppName, pulSize, names);
    });
  });
}

SKF_ENTRY(SKF_DeleteApplication)(DEVHANDLE hDev, LPSTR szAppName) {
  return Session_Run("SKF_DeleteApplication", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    std::string name;
    uint32_t rc = CheckName(szAppName, kMaxAppName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hDev, &dev)) != SAR_OK) return rc;
    if (!dev->authenticated) return SAR_USER_NOT_LOGGED_IN;
    rc = WithDevice(*dev, true, [&](Device &d, bool &dirty) -> uint32_t {
      for (size_t i = 0; i < d.apps.size(); ++i) {
        if (d.apps[i].name != name) continue;
        d.apps.erase(d.apps.begin() + static_cast<long>(i));
        dirty = true;
        return SAR_OK;
      }
      return SAR_APPLICATION_NOT_EXISTS;
    });
    if (rc == SAR_OK) Session_ForgetLogins(dev->path, name);
    return rc;
  });
}

SKF_ENTRY(SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
  return Session_Run("SKF_OpenApplication", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    std::string name;
    if (phApplication == nullptr) return SAR_INVALIDPARAMERR;
    *phApplication = nullptr;
    uint32_t rc = CheckName(szAppName, kMaxAppName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hDev, &dev)) != SAR_OK) return rc;
    rc = WithDevice(*dev, false, [&](Device &d, bool &) -> uint32_t {
      return FindApp(d, name) != nullptr ? SAR_OK : SAR_APPLICATION_NOT_EXISTS;
    });
    if (rc != SAR_OK) return rc;
    auto app = std::make_shared<AppObj>();
    app->dev = dev;
    app->name = name;
    *phApplication = Session_Add(app);
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_CloseApplication)(HAPPLICATION hApplication) {
  return Session_Run("SKF_CloseApplication", [&]() -> ULONG { return Session_CloseApp(hApplication); });
}
