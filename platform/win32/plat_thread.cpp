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
