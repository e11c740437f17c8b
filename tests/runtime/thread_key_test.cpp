// Per-thread values whose destroy function lives in a library: the
// program unloads the library while a thread that has a value still runs;
// when that thread ends, the destroy function still runs, and runs
// correctly (an unloaded library would crash the program there).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

TEST(ThreadKey, DestroyRunsAfterTheProgramUnloadedItsLibrary) {
  const std::string path = testutil::FixtureFile(TESSEL_TEST_MODULE_DIR, "thread_key_module");
  void *module = Plat_LoadModule(path.c_str());
  ASSERT_NE(module, nullptr) << path;
  using SetFn = int (*)(std::atomic<int> *);
  auto set = reinterpret_cast<SetFn>(Plat_GetSymbol(module, "ThreadKeyModule_Set"));
  ASSERT_NE(set, nullptr);

  std::atomic<int> destroyed{0};
  std::mutex m;
  std::condition_variable cv;
  bool valueSet = false, unloaded = false;
  int rc = -1;
  std::thread worker([&] {
    rc = set(&destroyed);
    std::unique_lock<std::mutex> lock(m);
    valueSet = true;
    cv.notify_all();
    cv.wait(lock, [&] { return unloaded; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return valueSet; });
    Plat_FreeModule(module);
    unloaded = true;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
