// Mutexes, time, thread ids and random bytes on POSIX.
#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

// Provides mutexes, clocks, per-thread values, thread ids and random bytes through pthreads and
// Linux calls. Mutexes and thread keys are heap objects that callers hold by pointer; creation
// returns null when memory runs out, and the calls that use them accept null.
struct PlatMutex {
  pthread_mutex_t m;
};

PlatMutex *Plat_MutexCreate() {
  auto *p = new (std::nothrow) PlatMutex;
  if (p == nullptr) return nullptr;
  // Default attributes make the mutex non-recursive: a thread must not lock it again while holding
  // it.
  pthread_mutex_init(&p->m, nullptr);
  return p;
}

void Plat_MutexLock(PlatMutex *m) {
  if (m != nullptr) pthread_mutex_lock(&m->m);
}

void Plat_MutexUnlock(PlatMutex *m) {
  if (m != nullptr) pthread_mutex_unlock(&m->m);
}

void Plat_MutexDestroy(PlatMutex *m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->m);
  delete m;
}

void Plat_LocalTime(PlatLocalTime *pTime) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  pTime->year = t.tm_year + 1900;
  pTime->month = t.tm_mon + 1;
  pTime->day = t.tm_mday;
  pTime->hour = t.tm_hour;
  pTime->minute = t.tm_min;
  pTime->second = t.tm_sec;
  pTime->millisecond = static_cast<int>(ts.tv_nsec / 1000000);
}

uint64_t Plat_MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345. The starting point is arbitrary, so only differences between
  // two readings mean something.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

struct PlatThreadKey {
  pthread_key_t key;
};

namespace {

// A key's destroy function runs when a thread ends, which may be after the
// program unloaded the library holding it: from the first key on, the
// module this code is in stays loaded (a program is never unloaded anyway).
void PinOwnModule() {
  static const bool pinned = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&PinOwnModule), &info) == 0 || info.dli_fname == nullptr) return false;
    // RTLD_NOLOAD only finds the copy already in memory, and RTLD_NODELETE marks it to stay; the
    // handle is not needed afterwards.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
}

}  // namespace

PlatThreadKey *Plat_ThreadKeyCreate(void (*destroy)(void *)) {
  PinOwnModule();
  auto *k = new (std::nothrow) PlatThreadKey;
  if (k == nullptr) return nullptr;
  if (pthread_key_create(&k->key, destroy) != 0) {
    delete k;
    return nullptr;
  }
  return k;
}

void *Plat_ThreadKeyGet(PlatThreadKey *key) { return key != nullptr ? pthread_getspecific(key->key) : nullptr; }

int Plat_ThreadKeySet(PlatThreadKey *key, void *value) {
  return key != nullptr && pthread_setspecific(key->key, value) == 0 ? 0 : -1;
}

uint32_t Plat_ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int Plat_RandomBytes(void *pb, size_t cb) {
  auto *p = static_cast<unsigned char *>(pb);
  while (cb > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped.
    ssize_t n = getrandom(p, cb, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return 0;
}
