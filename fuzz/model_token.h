// A provider record over an in-process backend of the fuzz target's own
// slots, so that the message code reaches a "token" without any library
// behind it. Its software verification refuses every signature.
#ifndef TESSEL_FUZZ_MODEL_TOKEN_H
#define TESSEL_FUZZ_MODEL_TOKEN_H

#include <initializer_list>
#include <utility>

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "tessel/backend.h"
#include "tessel/tessel_errors.h"

namespace fuzztoken {

inline uint32_t CRYPT_CALL RefuseSignature(CRYPT_HANDLE, const uint8_t *, uint32_t, uint32_t, uint32_t,
                                           const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
  return TESSEL_ERR_VERIFY;
}

struct ModelToken {
  PROV prov{};
  CRYPT_SLOT list[CRYPT_SLOT_COUNT] = {};
  int device = 0;
  // The slots the target fills; slot 14 (verification) refuses unless given.
  explicit ModelToken(std::initializer_list<std::pair<int, CRYPT_SLOT>> slots) {
    list[CRYPT_SLOT_VERIFY_SIGN] = reinterpret_cast<CRYPT_SLOT>(&RefuseSignature);
    for (const auto &s : slots) list[s.first] = s.second;
    prov.pFuncList = list;
    prov.hBackend = &device;
    prov.dwProvType = PROV_SKF;
  }
};

template <class F>
std::pair<int, CRYPT_SLOT> Slot(int n, F *f) {
  return {n, reinterpret_cast<CRYPT_SLOT>(f)};
}

}  // namespace fuzztoken

#endif
