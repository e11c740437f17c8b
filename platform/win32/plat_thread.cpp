// Critical sections, time, thread ids and random bytes on Windows.
#include "platform/platform.h"

#include <new>

#include "platform/win32/plat_win32.h"

#include <bcrypt.h>

struct PlatMutex {
  CRITICAL_SECTION cs;
};

PlatMutex *Plat_MutexCreate() {
  auto *p = new (std::nothrow) PlatMutex;
  if (p == nullptr) return nullptr;
  InitializeCriticalSection(&p->cs);
  return p;
}

void Plat_MutexLock(PlatMutex *m) {
  if (m != nullptr) EnterCriticalSection(&m->cs);
}

void Plat_MutexUnlock(PlatMutex *m) {
  if (m != nullptr) LeaveCriticalSection(&m->cs);
}

void Plat_MutexDestroy(PlatMutex *m) {
  if (m == nullptr) return;
  DeleteCriticalSection(&m->cs);
  delete m;
}

void Plat_LocalTime(PlatLocalTime *pTime) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  pTime->year = st.wYear;
  pTime->month = st.wMonth;
  pTime->day = st.wDay;
  pTime->hour = st.wHour;
  pTime->minute = st.wMinute;
  pTime->second = st.wSecond;
  pTime->millisecond = st.wMilliseconds;
}

uint64_t Plat_MonotonicMs() { return GetTickCount64(); }

// Fiber-local storage, whose callback runs when a thread ends. The callback
// gets only the stored value, so the value is a record that names the
// key's destroy function.
struct PlatThreadKey {
  DWORD index;
  void (*destroy)(void *);
};

namespace {

struct ThreadValue {
  void (*destroy)(void *);
  void *value;
};

void NTAPI ThreadEnded(void *p) {
  auto *v = static_cast<ThreadValue *>(p);
  if (v == nullptr) return;
  if (v->value != nullptr && v->destroy != nullptr) v->destroy(v->value);
  delete v;
}

// ThreadEnded runs when a thread ends, which may be after the program
// unloaded the DLL holding it: from the first key on, the module this code
// is in stays loaded.
void PinOwnModule() {
  static const bool pinned = [] {
    HMODULE h = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCSTR>(&ThreadEnded), &h) != 0;
  }();
  (void)pinned;
}

}  // namespace

PlatThreadKey *Plat_ThreadKeyCreate(void (*destroy)(void *)) {
  PinOwnModule();
  auto *k = new (std::nothrow) PlatThreadKey{FLS_OUT_OF_INDEXES, destroy};
  if (k == nullptr) return nullptr;
  k->index = FlsAlloc(&ThreadEnded);
  if (k->index == FLS_OUT_OF_INDEXES) {
    delete k;
    return nullptr;
  }
  return k;
}

void *Plat_ThreadKeyGet(PlatThreadKey *key) {
  if (key == nullptr) return nullptr;
  auto *v = static_cast<ThreadValue *>(FlsGetValue(key->index));
  return v != nullptr ? v->value : nullptr;
}

int Plat_ThreadKeySet(PlatThreadKey *key, void *value) {
  if (key == nullptr) return -1;
  auto *v = static_cast<ThreadValue *>(FlsGetValue(key->index));
  if (v == nullptr) {
    if (value == nullptr) return 0;
    v = new (std::nothrow) ThreadValue{key->destroy, nullptr};
    if (v == nullptr) return -1;
    if (!FlsSetValue(key->index, v)) {
      delete v;
      return -1;
    }
  }
  v->value = value;
  return 0;
}

uint32_t Plat_ThreadId() { return GetCurrentThreadId(); }

int Plat_RandomBytes(void *pb, size_t cb) {
  auto *p = static_cast<unsigned char *>(pb);
  while (cb > 0) {
    ULONG n = cb > 0x10000000u ? 0x10000000u : static_cast<ULONG>(cb);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return -1;
    p += n;
    cb -= n;
  }
  return 0;
}
