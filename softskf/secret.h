// Byte buffers for the token's secrets: wiped before their memory is
// returned.
#ifndef TESSEL_SOFTSKF_SECRET_H
#define TESSEL_SOFTSKF_SECRET_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softskf {

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U> &) {}
  T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T *p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U> &) const { return true; }
  template <class U>
  bool operator!=(const CleansingAllocator<U> &) const { return false; }
};

using Bytes = std::vector<uint8_t>;
// Secret holds PINs, private keys, token keys and session keys.
using Secret = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

}  // namespace softskf

#endif
