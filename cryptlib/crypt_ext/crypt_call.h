// Helpers that every service-layer entry point shares: the call of a
// backend slot and the exit line of the trace.
#ifndef TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_CALL_H
#define TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_CALL_H

#include <cstdint>
#include <utility>

#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_prov.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

// Crypt_CallSlot calls one slot of a provider's list with the arguments
// given (the backend handle first); a backend that leaves the slot empty
// does not offer the operation (0x17).
template <class Fn, class... Args>
inline uint32_t Crypt_CallSlot(const PROV *pProv, int slot, Args &&...args) {
  Fn fn = Crypt_Slot<Fn>(pProv->pFuncList, slot);
  if (fn == nullptr) return TESSEL_ERR_NOT_IMPLEMENTED;
  return fn(std::forward<Args>(args)...);
}

// Crypt_ExitTrace writes the exit line of an entry point with its result
// when it goes out of scope, so that every return path is traced.
class Crypt_ExitTrace {
 public:
  Crypt_ExitTrace(const char *name, const uint32_t &rc, const char *tail = "\n") : name_(name), rc_(rc), tail_(tail) {}
  ~Crypt_ExitTrace() { Log_Call(LOG_CRYPT, rc_, LOG_EXIT, name_, "%s", tail_); }
  Crypt_ExitTrace(const Crypt_ExitTrace &) = delete;
  Crypt_ExitTrace &operator=(const Crypt_ExitTrace &) = delete;

 private:
  const char *name_;
  const uint32_t &rc_;
  const char *tail_;
};

// The length an output pointer holds, for the trace (0 without one).
inline uint32_t Crypt_OutLen(const uint32_t *pcb) { return pcb != nullptr ? *pcb : 0; }

// SessionKey owns a session key made for one operation and destroys it on
// every path.
class SessionKey {
 public:
  explicit SessionKey(HPROV hProv) : hProv_(hProv) {}
  ~SessionKey() {
    if (key_ != nullptr) (void)Crypt_DestroyKey(hProv_, key_);
  }
  SessionKey(const SessionKey &) = delete;
  SessionKey &operator=(const SessionKey &) = delete;
  KEY **out() { return &key_; }
  KEY *get() const { return key_; }

 private:
  HPROV hProv_;
  KEY *key_ = nullptr;
};

#endif
