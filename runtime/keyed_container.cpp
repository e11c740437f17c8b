// The generic keyed container.
#include "runtime/keyed_container.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

// Keeps element pointers in sorted arrays, one per bucket, under one mutex. BucketOf picks the
// bucket for a key and Search finds the slot or the insertion point in it; find, put and take
// build on both. A position packs the bucket number above 23 index bits, which find returns and
// next uses as its cursor. Elements still stored are freed by destroy, while one handed back by
// take or put belongs to the caller. The key passed to put must equal the key inside the element,
// or the sort order breaks.
constexpr int32_t kIndexBits = 23;
constexpr int32_t kIndexMask = (1 << kIndexBits) - 1;
constexpr int32_t kCursorEnd = 0x7FFFFFFF;

// Holds the mutex for a scope, so early returns release it too. A copy would unlock a second time,
// hence the deleted copy operations.
class Lock {
 public:
  explicit Lock(PlatMutex *m) : m_(m) { Plat_MutexLock(m_); }
  ~Lock() { Plat_MutexUnlock(m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  PlatMutex *m_;
};

int32_t BucketOf(const KeyedContainer *c, const void *key) {
  if (c->bucketCount <= 1) return 0;
  const auto *k = static_cast<const unsigned char *>(key);
  // The sum wraps at 256: bytes 0xFF and 0x03 give 2. Keys that compare equal must have the same
  // byte sum over keyLength, or they can land in different buckets.
  unsigned char sum = 0;
  for (int32_t i = 0; i < c->keyLength; ++i) sum = static_cast<unsigned char>(sum + k[i]);
  return sum % c->bucketCount;
}

// Index of the match, or -1 - insertion point (its complement).
int32_t Search(const KeyedContainer *c, const KeyedBucket &b, const void *key) {
  int32_t lo = 0;
  int32_t hi = b.count - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int cmp = c->compare(key, &b.items[mid]);
    if (cmp == 0) return mid;
    if (cmp > 0) lo = mid + 1;
    else hi = mid - 1;
  }
  // Insertion at 0 gives -1 and at 3 gives -4, so a miss is never confused with index 0; put
  // recovers the place with ~.
  return ~lo;
}

}  // namespace

namespace kc {

int32_t create(KeyedContainer *c, int32_t bucketCount, int32_t keyLength, int32_t growStep, KeyedCompare compare) {
  if (c == nullptr) return TESSEL_ERR_PARAMETER;
  if (bucketCount < 1) bucketCount = 1;  // negative (and zero) counts give one bucket
  // BucketOf's sum is at most 255, so further buckets would stay empty, and next keeps only 8 bits
  // of the bucket number.
  if (bucketCount > 256) bucketCount = 256;
  if (growStep < 10) growStep = 10;
  // Read before the memset, so the caller must set mutex to null or to a valid mutex beforehand.
  // One found here is reused, and destroy later disposes of it.
  PlatMutex *m = c->mutex;
  memset(c, 0, sizeof *c);
  c->mutex = m != nullptr ? m : Plat_MutexCreate();
  c->bucketCount = bucketCount;
  c->growStep = growStep;
  c->keyLength = keyLength;
  c->compare = compare;
  if (c->mutex == nullptr || Mem_Alloc(&c->buckets, sizeof(KeyedBucket) * static_cast<size_t>(bucketCount)) != 0) {
    destroy(c);
    return TESSEL_ERR_MEMORY;
  }
  for (int32_t i = 0; i < bucketCount; ++i) {
    KeyedBucket &b = c->buckets[i];
    if (Mem_Alloc(&b.items, sizeof(void *) * static_cast<size_t>(growStep)) != 0) {
      destroy(c);
      return TESSEL_ERR_MEMORY;
    }
    // count is not set here; an empty bucket relies on Mem_Alloc returning zeroed memory.
    b.capacity = growStep;
  }
  return 0;
}

void destroy(KeyedContainer *c) {
  if (c == nullptr) return;
  PlatMutex *m = c->mutex;
  Plat_MutexLock(m);
  if (c->buckets != nullptr) {
    for (int32_t i = 0; i < c->bucketCount; ++i) {
      KeyedBucket &b = c->buckets[i];
      for (int32_t j = 0; j < b.count; ++j) Mem_Free(&b.items[j]);
      Mem_Free(&b.items);
    }
    Mem_Free(&c->buckets);
  }
  c->count = 0;
  c->mutex = nullptr;
  Plat_MutexUnlock(m);
  Plat_MutexDestroy(m);
}

int32_t find(KeyedContainer *c, const void *key, void **element) {
  if (element == nullptr) return -1;
  *element = nullptr;
  if (c == nullptr || key == nullptr || c->count == 0) return -1;
  int32_t bucket = BucketOf(c, key);
  Lock lock(c->mutex);
  const KeyedBucket &b = c->buckets[bucket];
  int32_t i = Search(c, b, key);
  if (i < 0) return i;
  *element = b.items[i];
  return (bucket << kIndexBits) + i;
}

int32_t next(KeyedContainer *c, int32_t *cursor, void **element) {
  if (element != nullptr) *element = nullptr;
  if (c == nullptr || cursor == nullptr) return -1;
  // The lock covers one step, not the walk: a put or take between calls shifts slots, so an
  // element can be repeated or skipped.
  Lock lock(c->mutex);
  int32_t bucket = (*cursor >> kIndexBits) & 0xFF;
  int32_t index = *cursor & kIndexMask;
  // After the last element of bucket 255 the cursor becomes 256 * 2^23 = 2^31, which is negative
  // in 32 bits, so negative values also mean the end.
  if (*cursor < 0 || *cursor == kCursorEnd) bucket = c->bucketCount;
  for (; bucket < c->bucketCount; ++bucket, index = 0) {
    const KeyedBucket &b = c->buckets[bucket];
    if (index >= b.count) continue;
    if (element != nullptr) *element = b.items[index];
    *cursor = index + 1 < b.count ? (bucket << kIndexBits) + index + 1 : ((bucket + 1) << kIndexBits);
    return index;
  }
  *cursor = kCursorEnd;
  return -1;
}

int32_t size(const KeyedContainer *c) { return c != nullptr ? c->count : 0; }

int32_t put(KeyedContainer *c, const void *key, void *element, void **previous) {
  if (previous != nullptr) *previous = nullptr;
  if (c == nullptr || key == nullptr || c->buckets == nullptr) return TESSEL_ERR_PARAMETER;
  int32_t bucket = BucketOf(c, key);
  Lock lock(c->mutex);
  KeyedBucket &b = c->buckets[bucket];
  int32_t i = Search(c, b, key);
  if (i >= 0) {
    // The old element is not freed here, so a caller passing no previous must hold its pointer
    // some other way.
    if (previous != nullptr) *previous = b.items[i];
    b.items[i] = element;
    return -1;
  }
  int32_t at = ~i;
  if (b.count == b.capacity) {
    // Growing through a local leaves the bucket's array pointer and capacity unchanged when memory
    // runs out.
    void **grown = b.items;
    if (Mem_Realloc(&grown, sizeof(void *) * static_cast<size_t>(b.capacity + c->growStep)) != 0)
      return TESSEL_ERR_MEMORY;
    b.items = grown;
    b.capacity += c->growStep;
  }
  memmove(&b.items[at + 1], &b.items[at], sizeof(void *) * static_cast<size_t>(b.count - at));
  b.items[at] = element;
  ++b.count;
  ++c->count;
  return 0;
}

int32_t take(KeyedContainer *c, const void *key, void **element) {
  if (element != nullptr) *element = nullptr;
  if (c == nullptr || key == nullptr || c->buckets == nullptr) return -1;
  int32_t bucket = BucketOf(c, key);
  Lock lock(c->mutex);
  KeyedBucket &b = c->buckets[bucket];
  int32_t i = Search(c, b, key);
  if (i < 0) return -1;
  if (element != nullptr) *element = b.items[i];
  memmove(&b.items[i], &b.items[i + 1], sizeof(void *) * static_cast<size_t>(b.count - i - 1));
  --b.count;
  --c->count;
  return 0;
}

int32_t putFree(KeyedContainer *c, const void *key, void *element) {
  void *old = nullptr;
  int32_t rc = put(c, key, element, &old);
  // old is still null when put inserted or failed. After an error code the element was not stored
  // and remains the caller's.
  Mem_Free(&old);
  return rc;
}

}  // namespace kc
