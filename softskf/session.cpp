// The token's process state.
#include "softskf/session.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/platform.h"

namespace softskf {

namespace {

// Keeps the process-wide tables that turn handles into objects, and wraps store transactions for
// the code that works on them. Session_Add hands out a handle, Session_Get resolves it, and the
// close functions remove an object together with those that depend on it. Handle objects refer to
// stored records by path and name, so the With functions look the record up inside each
// transaction. Nothing here locks the tables: callers that share them between threads must hold
// Session_Mutex. Test faults read from the environment can replace a store write with an error
// code.
template <class T>
using Table = std::map<uintptr_t, std::shared_ptr<T>>;

// One injected failure: the call numbered first fails with code, and so do later calls when
// andLater is set.
struct Fault {
  std::string name;
  uint32_t first = 0;  // 1-based call number
  bool andLater = false;
  uint32_t code = 0;
};

struct State {
  // One counter serves all tables, so an id belongs to at most one of them.
  uintptr_t nextId = 0x5F10;
  Table<DeviceObj> devices;
  Table<AppObj> apps;
  Table<ContainerObj> containers;
  Table<KeyObj> keys;
  Table<HashObj> hashes;
  Table<MacObj> macs;
  bool faultsRead = false;
  std::vector<Fault> faults;
  std::map<std::string, uint32_t> calls;
};

State &S() {
  // Built on first use, so it does not depend on the order in which static objects are
  // initialized.
  static State s;
  return s;
}

template <class T>
HANDLE Add(Table<T> &t, std::shared_ptr<T> obj) {
  uintptr_t id = S().nextId;
  // Ids move on and are not returned when an object closes, so a stale handle is not found instead
  // of reaching a newer object. The first two handles are 0x5F10 and 0x5F20.
  S().nextId += 0x10;
  t[id] = std::move(obj);
  return reinterpret_cast<HANDLE>(id);
}

template <class T>
uint32_t Get(Table<T> &t, HANDLE h, std::shared_ptr<T> *out) {
  auto it = t.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.end()) return SAR_INVALIDHANDLEERR;
  *out = it->second;
  return SAR_OK;
}

template <class T, class Pred>
void EraseIf(Table<T> &t, Pred pred) {
  for (auto it = t.begin(); it != t.end();) {
    if (pred(*it->second))
      it = t.erase(it);
    else
      ++it;
  }
}

// RequireUser fails once this has run, also for code that still holds the object through a shared
// pointer.
void Logout(AppObj &a) {
  a.role = kRoleNone;
  a.tokenKey.clear();
}

// "NAME:N:CODE", "NAME:N+:CODE" or "NAME:*:CODE", separated by ';' or ','.
void ReadFaults(State &s) {
  // Set before parsing, so the variable is read once even when it is absent or malformed.
  s.faultsRead = true;
  const char *env = Plat_GetEnv("SOFTSKF_FAULTS");
  if (env == nullptr) return;
  std::string text = env;
  size_t pos = 0;
  // Each round handles one item. At the end of the text pos becomes size + 1 and the loop stops;
  // an empty item after a trailing separator has no colon and is skipped.
  while (pos <= text.size()) {
    size_t end = text.find_first_of(";,", pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    size_t c1 = item.find(':'), c2 = item.rfind(':');
    // Fewer than two colons means the item is incomplete; malformed items are dropped without
    // affecting the others.
    if (c1 == std::string::npos || c2 == c1) continue;
    Fault f;
    f.name = item.substr(0, c1);
    std::string when = item.substr(c1 + 1, c2 - c1 - 1);
    char *stop = nullptr;
    // Base 0 accepts decimal as well as 0x codes. The test below rejects a code with no digits or
    // with trailing text.
    f.code = static_cast<uint32_t>(strtoul(item.c_str() + c2 + 1, &stop, 0));
    if (stop == item.c_str() + c2 + 1 || *stop != '\0') continue;
    if (when == "*") {
      f.first = 1;
      f.andLater = true;
    } else {
      // "StoreWrite:2+:0x5" gives first = 2 with andLater set: the first write succeeds, and the
      // second and later ones return 5.
      f.andLater = !when.empty() && when.back() == '+';
      if (f.andLater) when.pop_back();
      f.first = static_cast<uint32_t>(strtoul(when.c_str(), &stop, 10));
      if (when.empty() || *stop != '\0' || f.first == 0) continue;
    }
    s.faults.push_back(f);
  }
}

}  // namespace

std::mutex &Session_Mutex() {
  static std::mutex m;
  return m;
}

std::string Session_Root() { return Store_Root(); }

bool Session_Fault(const char *name, uint32_t *code) {
  State &s = S();
  if (!s.faultsRead) ReadFaults(s);
  if (s.faults.empty()) return false;
  // Calls are counted per name, and only when faults are configured. The first matching entry in
  // the list decides the code.
  uint32_t n = ++s.calls[name];
  for (const Fault &f : s.faults) {
    if (f.name == name && (n == f.first || (f.andLater && n > f.first))) {
      *code = f.code;
      return true;
    }
  }
  return false;
}

HANDLE Session_Add(std::shared_ptr<DeviceObj> obj) { return Add(S().devices, std::move(obj)); }
HANDLE Session_Add(std::shared_ptr<AppObj> obj) { return Add(S().apps, std::move(obj)); }
HANDLE Session_Add(std::shared_ptr<ContainerObj> obj) { return Add(S().containers, std::move(obj)); }
HANDLE Session_Add(std::shared_ptr<KeyObj> obj) { return Add(S().keys, std::move(obj)); }
HANDLE Session_Add(std::shared_ptr<HashObj> obj) { return Add(S().hashes, std::move(obj)); }
HANDLE Session_Add(std::shared_ptr<MacObj> obj) { return Add(S().macs, std::move(obj)); }
uint32_t Session_Get(HANDLE h, std::shared_ptr<DeviceObj> *out) { return Get(S().devices, h, out); }
uint32_t Session_Get(HANDLE h, std::shared_ptr<AppObj> *out) { return Get(S().apps, h, out); }
uint32_t Session_Get(HANDLE h, std::shared_ptr<ContainerObj> *out) { return Get(S().containers, h, out); }
uint32_t Session_Get(HANDLE h, std::shared_ptr<KeyObj> *out) { return Get(S().keys, h, out); }
uint32_t Session_Get(HANDLE h, std::shared_ptr<HashObj> *out) { return Get(S().hashes, h, out); }
uint32_t Session_Get(HANDLE h, std::shared_ptr<MacObj> *out) { return Get(S().macs, h, out); }

uint32_t Session_CloseContainer(HANDLE h) {
  return S().containers.erase(reinterpret_cast<uintptr_t>(h)) != 0 ? SAR_OK : SAR_INVALIDHANDLEERR;
}

uint32_t Session_CloseApp(HANDLE h) {
  State &s = S();
  auto it = s.apps.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.apps.end()) return SAR_INVALIDHANDLEERR;
  AppObj *app = it->second.get();
  // Logging out comes before removal because other holders of the shared pointer may keep the
  // object alive.
  Logout(*app);
  // Containers are matched by object address, so closing one handle leaves other handles to the
  // same application open.
  EraseIf(s.containers, [app](const ContainerObj &c) { return c.app.get() == app; });
  s.apps.erase(it);
  return SAR_OK;
}

uint32_t Session_CloseDevice(HANDLE h) {
  State &s = S();
  auto it = s.devices.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.devices.end()) return SAR_INVALIDHANDLEERR;
  DeviceObj *dev = it->second.get();
  EraseIf(s.containers, [dev](const ContainerObj &c) { return c.app->dev.get() == dev; });
  // The logins end before the table entries go, for the same reason as in Session_CloseApp.
  for (auto &a : s.apps) {
    if (a.second->dev.get() == dev) Logout(*a.second);
  }
  EraseIf(s.apps, [dev](const AppObj &a) { return a.dev.get() == dev; });
  EraseIf(s.macs, [dev](const MacObj &m) { return m.key->dev.get() == dev; });
  EraseIf(s.keys, [dev](const KeyObj &k) { return k.dev.get() == dev; });
  EraseIf(s.hashes, [dev](const HashObj &k) { return k.dev.get() == dev; });
  // The device goes last, so its address stays valid while the other tables are compared against
  // it.
  s.devices.erase(it);
  return SAR_OK;
}

uint32_t Session_CloseObject(HANDLE h) {
  State &s = S();
  auto id = reinterpret_cast<uintptr_t>(h);
  auto k = s.keys.find(id);
  if (k != s.keys.end()) {
    KeyObj *key = k->second.get();
    // A MAC cannot outlast its key's handle, so closing the key closes its MACs too.
    EraseIf(s.macs, [key](const MacObj &m) { return m.key.get() == key; });
    s.keys.erase(k);
    return SAR_OK;
  }
  // Since ids are unique across tables, at most one of these erases finds something.
  if (s.hashes.erase(id) != 0 || s.macs.erase(id) != 0) return SAR_OK;
  return SAR_INVALIDHANDLEERR;
}

void Session_ForgetLogins(const std::string &devPath, const std::string &app) {
  // One application can be open under several handles, each with its own login, so all of them are
  // matched by path and name.
  for (auto &a : S().apps) {
    if (a.second->dev->path == devPath && a.second->name == app) Logout(*a.second);
  }
}

void Session_RekeyLogins(const std::string &devPath, const std::string &app, const Secret &tokenKey) {
  for (auto &a : S().apps) {
    AppObj &obj = *a.second;
    // After a rotation the old key opens nothing, so every logged-in handle gets the new one.
    // Handles without a key are left alone; otherwise they would gain a key without a PIN.
    if (obj.dev->path == devPath && obj.name == app && !obj.tokenKey.empty()) obj.tokenKey = tokenKey;
  }
}

// A null buffer asks for the size. With 100 bytes to return and *pulLen at 64, nothing is copied,
// *pulLen becomes 100 and SAR_BUFFER_TOO_SMALL is returned. The caller must have checked pulLen
// for null.
uint32_t PutOutput(BYTE *pbOut, ULONG *pulLen, const uint8_t *pb, size_t cb) {
  if (cb > 0xFFFFFFFFu) return SAR_INDATALENERR;
  if (pbOut == nullptr) {
    *pulLen = static_cast<ULONG>(cb);
    return SAR_OK;
  }
  if (*pulLen < cb) {
    *pulLen = static_cast<ULONG>(cb);
    return SAR_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (cb > 0) memcpy(pbOut, pb, cb);
  *pulLen = static_cast<ULONG>(cb);
  return SAR_OK;
}

uint32_t PutNameList(LPSTR szList, ULONG *pulSize, const std::vector<std::string> &names) {
  Bytes list;
  for (const std::string &n : names) {
    list.insert(list.end(), n.begin(), n.end());
    list.push_back(0);
  }
  list.push_back(0);
  // Names "a" and "bc" give a, 0, b, c, 0, 0, six bytes in all. An empty list gets two zeros, so
  // it ends in a double zero as well.
  if (names.empty()) list.push_back(0);
  return PutOutput(reinterpret_cast<BYTE *>(szList), pulSize, list.data(), list.size());
}

uint32_t CheckName(LPSTR sz, size_t maxLen, std::string *out) {
  if (sz == nullptr) return SAR_INVALIDPARAMERR;
  // Scanning stops one byte past the limit, enough to detect a name that is too long without
  // looking for its end.
  size_t n = strnlen(sz, maxLen + 1);
  if (n == 0 || n > maxLen) return SAR_NAMELENERR;
  out->assign(sz, n);
  return SAR_OK;
}

// The result points into dev, so it must not be kept beyond the transaction that supplied dev.
App *FindApp(Device &dev, const std::string &name) {
  for (App &a : dev.apps) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Container *FindContainer(App &app, const std::string &name) {
  for (Container &c : app.containers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

File *FindFile(App &app, const std::string &name) {
  for (File &f : app.files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool HasRight(uint32_t rights, int role) {
  // This is compared as a whole value before the single bits, so it also admits a caller who is
  // not logged in. Rights of 0 admit nobody.
  if (rights == SECURE_ANYONE_ACCOUNT) return true;
  if (role == kRoleUser) return (rights & SECURE_USER_ACCOUNT) != 0;
  if (role == kRoleAdmin) return (rights & SECURE_ADM_ACCOUNT) != 0;
  return false;
}

namespace {

// A write transaction whose writes can be made to fail for tests.
uint32_t WithDeviceSteps(const DeviceObj &dev, const StepFn &fn) {
  return Store_TransactSteps(dev.path, [&](Device &d, const CommitFn &commit) -> uint32_t {
    return fn(d, [&]() -> uint32_t {
      uint32_t fault = 0;
      // An injected fault returns in place of the commit, so that step writes nothing. Each commit
      // counts as one call.
      return Session_Fault("StoreWrite", &fault) ? fault : commit();
    });
  });
}

}  // namespace

uint32_t WithDevice(const DeviceObj &dev, bool bWrite, const TxnFn &fn) {
  if (!bWrite) return Store_Transact(dev.path, false, fn);
  return WithDeviceSteps(dev, [&](Device &d, const CommitFn &commit) -> uint32_t {
    bool dirty = false;
    uint32_t rc = fn(d, dirty);
    // The flag alone decides whether to commit, not rc, so fn can return an error and still have
    // its changes stored.
    if (!dirty) return rc;
    uint32_t written = commit();
    // A failed write outranks the result of fn, so success is not reported for changes that were
    // not stored.
    return written != SAR_OK ? written : rc;
  });
}

uint32_t WithApp(const AppObj &app, bool bWrite, const AppFn &fn) {
  return WithDevice(*app.dev, bWrite, [&](Device &d, bool &dirty) -> uint32_t {
    App *a = FindApp(d, app.name);
    if (a == nullptr) return SAR_APPLICATION_NOT_EXISTS;
    return fn(d, *a, dirty);
  });
}

// Here fn decides when to commit and may do so several times; there is no dirty flag to trigger a
// commit at the end.
uint32_t WithAppSteps(const AppObj &app, const AppStepFn &fn) {
  return WithDeviceSteps(*app.dev, [&](Device &d, const CommitFn &commit) -> uint32_t {
    App *a = FindApp(d, app.name);
    if (a == nullptr) return SAR_APPLICATION_NOT_EXISTS;
    return fn(*a, commit);
  });
}

uint32_t WithContainer(const ContainerObj &c, bool bWrite, const ContainerFn &fn) {
  return WithApp(*c.app, bWrite, [&](Device &, App &a, bool &dirty) -> uint32_t {
    Container *found = FindContainer(a, c.name);
    // The handle can outlive the container it names, for example after a deletion, and is then
    // reported as invalid.
    if (found == nullptr) return SAR_INVALIDHANDLEERR;
    return fn(a, *found, dirty);
  });
}

}  // namespace softskf
