// Memory readied for the bitmaps of new content: the allocations that follow a prepare() come
// from pages the process has already touched.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/quartz/BitmapMemory.h"
#include "tests/support/PageFaults.h"

using namespace platform;

namespace {

long minorFaults() { return tollivance_test::minorFaults(RUSAGE_SELF); }

void waitUntilPrepared() { ASSERT_TRUE(tollivance_test::waitWhile(BitmapMemory::isPreparing)); }

// Page faults of writing a new bitmap of `bytes` (kept until the end of the test, as a page's
// bitmaps are kept while it is shown).
long faultsOfNewBitmap(std::size_t bytes, void*& kept) {
  long before = minorFaults();
  kept = std::malloc(bytes);
  std::memset(kept, 0x5A, bytes);
  return minorFaults() - before;
}

}  // namespace

TEST(BitmapMemory, NewBitmapsAfterAPrepareTouchNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  constexpr std::size_t kBitmap = std::size_t(640) * 1136 * 4;  // one screen at scale 2
  constexpr long kPages = long(kBitmap / 4096);
  BitmapMemory::prepare(1);  // the heap's settings, and the first block out of the way
  waitUntilPrepared();

  // Without a prepare, a new bitmap beyond what the heap holds faults its pages in.
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  long cold = faultsOfNewBitmap(kBitmap, first);
  EXPECT_GT(cold, kPages / 2);

  BitmapMemory::prepare(2 * kBitmap);
  waitUntilPrepared();
  long warm = faultsOfNewBitmap(kBitmap, second) + faultsOfNewBitmap(kBitmap, third);
  EXPECT_LT(warm, kPages / 4);
  std::free(first);
  std::free(second);
  std::free(third);
}
