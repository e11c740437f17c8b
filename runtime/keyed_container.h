// A generic keyed container: a fixed number of hash buckets, each an array
// of element pointers sorted by a byte-string key, under one mutex. The
// container owns its elements (blocks from Mem_Alloc).
#ifndef TESSEL_RUNTIME_KEYED_CONTAINER_H
#define TESSEL_RUNTIME_KEYED_CONTAINER_H

#include <cstdint>

struct PlatMutex;

// compare(key, slot) compares the search key with the key field of the
// element that *slot points to: negative, 0 or positive.
typedef int (*KeyedCompare)(const void *key, const void *const *slot);

struct KeyedBucket {
  int32_t capacity;  // slots allocated
  int32_t count;     // slots used
  void **items;      // element pointers, ascending by key
};

struct KeyedContainer {
  KeyedBucket *buckets;
  int32_t count;        // elements in all buckets together
  int32_t bucketCount;  // 1 to 256
  int32_t growStep;     // slots added to a full bucket, at least 10
  int32_t keyLength;    // key bytes that choose the bucket
  PlatMutex *mutex;
  KeyedCompare compare;
};

namespace kc {

// create prepares an empty container; 0, or TESSEL_ERR_MEMORY after undoing
// everything (TESSEL_ERR_PARAMETER for a null container).
int32_t create(KeyedContainer *c, int32_t bucketCount, int32_t keyLength, int32_t growStep, KeyedCompare compare);
// destroy frees every element, the arrays and the mutex; null is ignored.
void destroy(KeyedContainer *c);
// find sets *element to the element with key (null on a miss); the result
// is bucket * 2^23 + index, or negative on a miss.
int32_t find(KeyedContainer *c, const void *key, void **element);
// next walks all elements from *cursor (0 starts a walk); -1 and cursor
// 0x7FFFFFFF when no element is left.
int32_t next(KeyedContainer *c, int32_t *cursor, void **element);
// size returns the element count, without locking.
int32_t size(const KeyedContainer *c);
// put inserts (0), or replaces the element with the same key and hands the
// old one back in *previous (-1); TESSEL_ERR_MEMORY when memory is
// exhausted, TESSEL_ERR_PARAMETER for a null container or key.
int32_t put(KeyedContainer *c, const void *key, void *element, void **previous);
// take removes the element with key and hands it back unfreed (0); -1 when
// absent.
int32_t take(KeyedContainer *c, const void *key, void **element);
// putFree is put, then frees the element it replaced.
int32_t putFree(KeyedContainer *c, const void *key, void *element);

}  // namespace kc

#endif
