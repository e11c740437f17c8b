// Memory helpers on the process heap, the output-buffer convention and the
// simple file log.
#ifndef TESSEL_RUNTIME_MEM_H
#define TESSEL_RUNTIME_MEM_H

#include <cstddef>
#include <cstdint>

#include "tessel/tessel_errors.h"

// Mem_Alloc allocates size zero-filled bytes into *pp; TESSEL_ERR_MEMORY
// when memory is exhausted (then *pp is null), else TESSEL_OK;
// TESSEL_ERR_PARAMETER for a null pp.
uint32_t Mem_Alloc(void **pp, size_t size);
// Mem_Free frees *pp when it is not null and sets it to null.
void Mem_Free(void **pp);
// Mem_Realloc resizes *pp to size bytes; TESSEL_ERR_MEMORY when that fails
// (*pp unchanged).
uint32_t Mem_Realloc(void **pp, size_t size);
// Mem_Cleanse wipes a buffer that held a secret, in a way the compiler keeps.
void Mem_Cleanse(void *p, size_t size);

template <class T>
inline uint32_t Mem_Alloc(T **pp, size_t size) {
  void *p = nullptr;
  uint32_t rc = Mem_Alloc(&p, size);
  *pp = static_cast<T *>(p);
  return rc;
}
template <class T>
inline void Mem_Free(T **pp) {
  void *p = const_cast<void *>(static_cast<const void *>(*pp));
  Mem_Free(&p);
  *pp = nullptr;
}
template <class T>
inline uint32_t Mem_Realloc(T **pp, size_t size) {
  void *p = *pp;
  uint32_t rc = Mem_Realloc(&p, size);
  *pp = static_cast<T *>(p);
  return rc;
}

// MemBlock owns one block of Mem_Alloc (a decoded structure, a scratch
// copy) and frees it with Mem_Free.
template <class T>
class MemBlock {
 public:
  MemBlock() = default;
  explicit MemBlock(T *p) : p_(p) {}
  MemBlock(const MemBlock &) = delete;
  MemBlock &operator=(const MemBlock &) = delete;
  ~MemBlock() { Mem_Free(&p_); }
  T *operator->() const { return p_; }
  T *get() const { return p_; }
  // out frees the current block and hands out the slot for a new one.
  T **out() {
    Mem_Free(&p_);
    return &p_;
  }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T *p_ = nullptr;
};

// BufferCheck is the outcome of the size convention for one output: either
// the caller writes its output now (bWrite, dwResult TESSEL_OK), or the call
// is answered without writing and returns dwResult.
struct BufferCheck {
  bool bWrite;
  uint32_t dwResult;
};

// CheckBufferLength applies the size convention for an output of cbNeeded
// bytes: a null length pointer is answered with TESSEL_OK; a null output
// stores cbNeeded and is answered with TESSEL_OK; otherwise cbNeeded is
// stored and a given size that was smaller is answered with
// TESSEL_ERR_BUFFER_TOO_SMALL, a large enough one says write.
// Inline: every output of the library goes through it, digests of a few
// bytes included.
[[nodiscard]] inline BufferCheck CheckBufferLength(const void *pbOut, uint32_t *pcbOut, uint32_t cbNeeded) {
  if (pcbOut == nullptr) return BufferCheck{false, TESSEL_OK};
  if (pbOut == nullptr) {
    *pcbOut = cbNeeded;
    return BufferCheck{false, TESSEL_OK};
  }
  uint32_t have = *pcbOut;
  *pcbOut = cbNeeded;
  if (have < cbNeeded) return BufferCheck{false, TESSEL_ERR_BUFFER_TOO_SMALL};
  return BufferCheck{true, TESSEL_OK};
}
// CheckAndCopyData applies the convention and copies the data when writing;
// TESSEL_OK or TESSEL_ERR_BUFFER_TOO_SMALL.
uint32_t CheckAndCopyData(void *pbOut, uint32_t *pcbOut, const void *pbData, uint32_t cbData);

// SimpleLog_Append appends one line ("%s\n") to a file opened in binary
// mode, optionally after the local time "%4d-%02d-%02d %02d:%02d:%02d \t";
// nothing happens when the file cannot be opened.
void SimpleLog_Append(const char *pszFile, const char *pszText, bool bWithTime);

#endif
