// One object of a type per thread, made on first use and deleted when the
// thread ends. The platform's thread keys stand in for thread_local objects
// with destructors: under mingw's emulated thread-local storage such a
// destructor can run after the object's storage was freed.
#ifndef TESSEL_RUNTIME_THREAD_OBJECT_H
#define TESSEL_RUNTIME_THREAD_OBJECT_H

#include <new>

#include "platform/platform.h"

// The calling thread's T, value-initialised on first use; null when memory
// or thread keys run out.
template <class T>
T *Thread_Object() {
  static PlatThreadKey *const key = Plat_ThreadKeyCreate([](void *p) { delete static_cast<T *>(p); });
  if (key == nullptr) return nullptr;
  if (void *p = Plat_ThreadKeyGet(key)) return static_cast<T *>(p);
  T *obj = new (std::nothrow) T();
  if (obj != nullptr && Plat_ThreadKeySet(key, obj) != 0) {
    delete obj;
    return nullptr;
  }
  return obj;
}

#endif
