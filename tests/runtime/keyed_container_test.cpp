// The keyed container.
#include "runtime/keyed_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "runtime/mem.h"

namespace {

struct Elem {
  unsigned char key[4];
  int value;
};

// The container passes the address of its slot, so one dereference gives the stored element. The
// sign of memcmp also sets the order within a bucket, and the 4 must agree with the key length
// given to kc::create.
int Compare(const void *key, const void *const *slot) {
  return memcmp(key, static_cast<const Elem *>(*slot)->key, 4);
}

// Elements come from Mem_Alloc because ownership passes to the container, whose putFree releases
// them itself; the tests free with Mem_Free what they get back.
Elem *Make(unsigned char a, unsigned char b, unsigned char c, unsigned char d, int value) {
  Elem *e = nullptr;
  EXPECT_EQ(Mem_Alloc(&e, sizeof(Elem)), 0u);
  e->key[0] = a;
  e->key[1] = b;
  e->key[2] = c;
  e->key[3] = d;
  e->value = value;
  return e;
}

class KeyedTest : public ::testing::Test {
 protected:
  void TearDown() override { kc::destroy(&c_); }
  // Zeroed at the start, so that TearDown hands kc::destroy defined contents even when kc::create
  // was not reached.
  KeyedContainer c_{};
};

// The bucket count is held to 1..256 and the grow step to at least 10, which is also a new
// bucket's capacity: 1000 becomes 256, 3 becomes 10 and -5 becomes 1. The destroy in between lets
// the same container be created again.
TEST_F(KeyedTest, CreateClampsArguments) {
  ASSERT_EQ(kc::create(&c_, 1000, 4, 3, Compare), 0);
  EXPECT_EQ(c_.bucketCount, 256);
  EXPECT_EQ(c_.growStep, 10);
  EXPECT_EQ(c_.buckets[255].capacity, 10);
  kc::destroy(&c_);
  ASSERT_EQ(kc::create(&c_, -5, 4, 100, Compare), 0);
  EXPECT_EQ(c_.bucketCount, 1);
  EXPECT_EQ(c_.growStep, 100);
}

TEST_F(KeyedTest, CollidingKeysShareABucketAndAreFoundByTheWholeKey) {
  ASSERT_EQ(kc::create(&c_, 16, 4, 100, Compare), 0);
  // Sums 1+2+3+4 and 4+3+2+1 and 10+0+0+0 are all 10.
  Elem *a = Make(1, 2, 3, 4, 1);
  Elem *b = Make(4, 3, 2, 1, 2);
  Elem *c = Make(10, 0, 0, 0, 3);
  for (Elem *e : {a, b, c}) ASSERT_EQ(kc::put(&c_, e->key, e, nullptr), 0);
  EXPECT_EQ(c_.buckets[10].count, 3);
  EXPECT_EQ(kc::size(&c_), 3);
  void *found = nullptr;
  for (Elem *e : {a, b, c}) {
    int32_t rc = kc::find(&c_, e->key, &found);
    EXPECT_EQ(found, e);
    // A successful find returns the bucket index from bit 23 upwards. The highest index, 255,
    // still leaves the sign bit clear, so negative values stay free for "not found".
    EXPECT_EQ(rc >> 23, 10);
  }
  // These bytes also add up to 10, so the search reaches the filled bucket and only the full key
  // comparison can reject it.
  unsigned char absent[4] = {2, 2, 3, 3};
  EXPECT_LT(kc::find(&c_, absent, &found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(kc::find(&c_, absent, nullptr), -1);
}

TEST_F(KeyedTest, GrowingKeepsTheOrder) {
  ASSERT_EQ(kc::create(&c_, 1, 4, 100, Compare), 0);
  for (int i = 200; i > 0; --i) {
    // The number is stored high byte first, so memcmp order equals numeric order. Inserting from
    // 200 down to 1 puts each new element in front of those already there, while the single bucket
    // grows from 100 to exactly 200.
    Elem *e = Make(0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), i);
    ASSERT_EQ(kc::put(&c_, e->key, e, nullptr), 0);
  }
  EXPECT_EQ(c_.buckets[0].capacity, 200);
  EXPECT_EQ(c_.buckets[0].count, 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(static_cast<Elem *>(c_.buckets[0].items[i])->value, i + 1);
}

TEST_F(KeyedTest, PutReplaceTakeAndPutFree) {
  ASSERT_EQ(kc::create(&c_, 16, 4, 10, Compare), 0);
  Elem *first = Make(1, 1, 1, 1, 1);
  Elem *second = Make(1, 1, 1, 1, 2);
  ASSERT_EQ(kc::put(&c_, first->key, first, nullptr), 0);
  void *old = nullptr;
  // Here -1 reports that an element with this key was replaced, not that the put failed. The old
  // element goes back to the caller, who must free it, and the size stays 1.
  EXPECT_EQ(kc::put(&c_, second->key, second, &old), -1);
  EXPECT_EQ(old, first);
  EXPECT_EQ(kc::size(&c_), 1);
  Mem_Free(&first);

  Elem *third = Make(1, 1, 1, 1, 3);
  EXPECT_EQ(kc::putFree(&c_, third->key, third), -1);  // second is freed (ASan would see a leak otherwise)
  void *found = nullptr;
  kc::find(&c_, third->key, &found);
  EXPECT_EQ(found, third);

  unsigned char absent[4] = {9, 9, 9, 9};
  // A non-null start value shows that a failed take really stores null.
  void *taken = reinterpret_cast<void *>(1);
  EXPECT_EQ(kc::take(&c_, absent, &taken), -1);
  EXPECT_EQ(taken, nullptr);
  EXPECT_EQ(kc::size(&c_), 1);
  EXPECT_EQ(kc::take(&c_, third->key, &taken), 0);
  EXPECT_EQ(taken, third);
  EXPECT_EQ(kc::size(&c_), 0);
  // After take the container no longer holds the element, so TearDown will not release it.
  Mem_Free(&third);
}

TEST_F(KeyedTest, NextWalksEveryElementOnce) {
  ASSERT_EQ(kc::create(&c_, 16, 4, 10, Compare), 0);
  int32_t cursor = 0;
  void *e = reinterpret_cast<void *>(1);
  EXPECT_EQ(kc::next(&c_, &cursor, &e), -1);
  // The end of a walk leaves this value in the cursor, so it must be set back to 0 before the next
  // walk.
  EXPECT_EQ(cursor, 0x7FFFFFFF);
  EXPECT_EQ(e, nullptr);

  std::set<int> want;
  for (int i = 0; i < 40; ++i) {
    // From i = 37 the first byte wraps (259 becomes 3), but the second byte is i itself, so all 40
    // keys stay distinct.
    Elem *el = Make(static_cast<unsigned char>(i * 7), static_cast<unsigned char>(i), 0, 0, i);
    ASSERT_EQ(kc::put(&c_, el->key, el, nullptr), 0);
    want.insert(i);
  }
  std::set<int> seen;
  cursor = 0;
  while (kc::next(&c_, &cursor, &e) >= 0) EXPECT_TRUE(seen.insert(static_cast<Elem *>(e)->value).second);
  // The insert check in the loop catches an element returned twice; this comparison catches one
  // left out.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(cursor, 0x7FFFFFFF);
}

}  // namespace
