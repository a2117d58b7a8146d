// Memory readied for the bitmaps of new content: the allocations that follow a prepare() come
// from pages the process has already touched.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Heap.h"
#include "platform/graphics/CGImage.h"
#include "platform/quartz/BitmapMemory.h"
#include "platform/quartz/compositor/Surface.h"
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
  long cold = faultsOfNewBitmap(kBitmap, first);
  EXPECT_GT(cold, kPages / 2);

  // Two screens' worth: the large blocks of two full-screen surfaces and half as much heap.
  BitmapMemory::prepare(2 * kBitmap);
  waitUntilPrepared();
  const long before = minorFaults();
  cairo_surface_t* surfaces[2];
  for (auto*& s : surfaces) {
    s = createImageSurface(CAIRO_FORMAT_ARGB32, 640, 1136);
    std::memset(cairo_image_surface_get_data(s), 0x5A, kBitmap);
  }
  const long blocks = minorFaults() - before;
  const long heap = faultsOfNewBitmap(kBitmap / 2, second);
  EXPECT_LT(blocks + heap, kPages / 4) << "large blocks " << blocks << ", heap " << heap;
  for (auto* s : surfaces) cairo_surface_destroy(s);
  std::free(first);
  std::free(second);
}

// Large blocks: bitmaps of a megabyte and more, mapped on their own (for huge pages from 2 MB on)
// and kept for reuse within a small bound.
namespace {

constexpr std::size_t kScreen = std::size_t(640) * 1136 * 4;

bool allBytes(const void* p, std::size_t n, unsigned char v) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != v) return false;
  return true;
}

bool pageAligned(const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  (void)p;
  return true;  // heap blocks there
#else
  return reinterpret_cast<std::uintptr_t>(p) % 4096 == 0;
#endif
}

// Whether every page of the range is mapped in this process.
bool mapped(const void* p, std::size_t n) {
  const auto at = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(4095);
  return msync(reinterpret_cast<void*>(at), n + (reinterpret_cast<std::uintptr_t>(p) - at), MS_ASYNC) == 0;
}

}  // namespace

TEST(LargeBlocks, HandedOutZeroedAlignedAndApartFreshOrReused) {
  reserveLargeBlocks(16 << 20);  // the first round is carved from a reserve
  const std::size_t sizes[] = {kLargeBlockBytes, kLargeBlockBytes + 1, kScreen, std::size_t(5) << 20};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh" : "reused");
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      void* b = allocateLargeBlock(sizes[i], true);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(pageAligned(b)) << sizes[i];
      EXPECT_TRUE(allBytes(b, sizes[i], 0)) << sizes[i];
      std::memset(b, int(0x11 * (i + 1)), sizes[i]);
      blocks.push_back(b);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
      EXPECT_TRUE(allBytes(blocks[i], sizes[i], static_cast<unsigned char>(0x11 * (i + 1)))) << "overlap at " << i;
    for (std::size_t i = 0; i < blocks.size(); ++i) freeLargeBlock(blocks[i], sizes[i]);
  }
}

TEST(LargeBlocks, SurfacesImagesAndBuffersOfABitmapsSize) {
  // A cairo surface: cairo's stride, zeroed again after a drawn one of its size was freed.
  for (int round = 0; round < 2; ++round) {
    cairo_surface_t* s = createImageSurface(CAIRO_FORMAT_ARGB32, 640, 1136);
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_stride(s), cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, 640));
    EXPECT_TRUE(pageAligned(cairo_image_surface_get_data(s)));
    EXPECT_TRUE(allBytes(cairo_image_surface_get_data(s), kScreen, 0)) << round;
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  // Small ones and bad sizes are cairo's own.
  cairo_surface_t* small = createImageSurface(CAIRO_FORMAT_A8, 10, 10);
  EXPECT_EQ(cairo_surface_status(small), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(small);
  cairo_surface_t* bad = createImageSurface(CAIRO_FORMAT_ARGB32, -1, 5);
  EXPECT_NE(cairo_surface_status(bad), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(bad);

  pixman_image_t* img = compositor::createPixmanBits(PIXMAN_a8r8g8b8, 700, 700);
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(allBytes(pixman_image_get_data(img), std::size_t(pixman_image_get_stride(img)) * 700, 0));
  EXPECT_TRUE(pageAligned(pixman_image_get_data(img)));
  pixman_image_unref(img);

  PixelBuffer buffer(kScreen);
  EXPECT_TRUE(pageAligned(buffer.data()));
  buffer.resize(kScreen * 2, 7);  // grows into a new block and copies
  EXPECT_EQ(buffer[kScreen * 2 - 1], 7);
}

TEST(LargeBlocks, ABitmapFromReadiedMemoryTouchesNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "large blocks are heap blocks under the sanitizer";
#endif
  reserveLargeBlocks(8 << 20);
  const long before = minorFaults();
  cairo_surface_t* s = createImageSurface(CAIRO_FORMAT_ARGB32, 640, 1136);
  std::memset(cairo_image_surface_get_data(s), 0x5A, kScreen);
  const long faults = minorFaults() - before;
  cairo_surface_destroy(s);
  EXPECT_LT(faults, long(kScreen / 4096) / 8);
}

// A reader who leaves a long article: the bitmaps of its pages are freed together, and all but a
// few megabytes of them go back to the system; a reserve maps only what is not kept already.
TEST(LargeBlocks, FreedBlocksBeyondASmallBoundAndRepeatedReservesAreNotKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "large blocks are heap blocks under the sanitizer";
#endif
  constexpr std::size_t kBlock = std::size_t(3) << 20;
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) {
    blocks.push_back(allocateLargeBlock(kBlock, false));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 0x33, kBlock);
  }
  for (void* b : blocks) freeLargeBlock(b, kBlock);
  int kept = 0;
  for (void* b : blocks) kept += mapped(b, kBlock) ? 1 : 0;
  EXPECT_LE(kept * kBlock, std::size_t(8) << 20) << kept << " of 12 blocks of 3 MB still mapped";

  const long before = minorFaults();
  reserveLargeBlocks(std::size_t(24) << 20);
  const long first = minorFaults() - before;
  reserveLargeBlocks(std::size_t(24) << 20);
  const long second = minorFaults() - before - first;
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, 0) << "the second reserve found the first one kept";
}

// A quiet moment (a page and the turn after it ready, a memory warning): the blocks kept for
// reuse go back to the system down to what the caller keeps, the oldest first, and a reserve's
// expectation no longer holds blocks back. The process's account follows the blocks.
TEST(LargeBlocks, KeptBlocksGoBackOnReleaseAndTheAccountFollows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps bitmaps on its heap";
#endif
  constexpr std::size_t kBlock = std::size_t(3) << 20;
  releaseKeptLargeBlocks(0);
  const HeapFigures start = heapFigures();
  EXPECT_EQ(start.largeKept, 0u);

  void* older = allocateLargeBlock(kBlock, false);
  void* newer = allocateLargeBlock(kBlock, false);
  ASSERT_NE(older, nullptr);
  ASSERT_NE(newer, nullptr);
  std::memset(older, 1, kBlock);
  std::memset(newer, 2, kBlock);
  EXPECT_GE(heapFigures().largeInUse, start.largeInUse + 2 * kBlock);
  freeLargeBlock(older, kBlock);
  freeLargeBlock(newer, kBlock);
  EXPECT_EQ(heapFigures().largeInUse, start.largeInUse);
  EXPECT_GE(heapFigures().largeKept, 2 * kBlock);  // within the bound: both kept
  ASSERT_TRUE(mapped(older, kBlock));
  ASSERT_TRUE(mapped(newer, kBlock));

  releaseKeptLargeBlocks(kBlock + kBlock / 2);
  EXPECT_FALSE(mapped(older, kBlock));
  EXPECT_TRUE(mapped(newer, kBlock));
  releaseKeptLargeBlocks(0);
  EXPECT_FALSE(mapped(newer, kBlock));
  EXPECT_EQ(heapFigures().largeKept, 0u);

  // A reserve larger than the bound is kept while expected, and goes with the next release.
  reserveLargeBlocks(std::size_t(20) << 20);
  EXPECT_GE(heapFigures().largeKept, std::size_t(20) << 20);
  releaseKeptLargeBlocks(0);
  EXPECT_EQ(heapFigures().largeKept, 0u);
  void* block = allocateLargeBlock(kBlock, false);
  freeLargeBlock(block, kBlock);
  EXPECT_EQ(heapFigures().largeKept, kBlock) << "a freed block is kept within the bound again";
  releaseKeptLargeBlocks(0);
}

// Pictures decoded and answers parsed on many threads: with a heap each, every one of them kept
// its own free memory. After the process's heap settings the other threads share one heap.
TEST(HeapSettings, ThreadsOtherThanTheMainOneShareOneHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  keepFreedHeapMemory();
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  std::vector<void*> held(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      held[i] = std::malloc(64 << 10);
      std::memset(held[i], 1, 64 << 10);
      ++started;
      while (started < 8) std::this_thread::yield();  // all alive at once
    });
  for (auto& t : threads) t.join();
  for (void* p : held) std::free(p);

  char* text = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  ASSERT_NE(out, nullptr);
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, length);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++heaps;
  EXPECT_LE(heaps, 2) << info.substr(0, 400);
}

// A screen of pages has gone: what its bitmaps left free between the heap's blocks still in use
// goes back to the system.
TEST(HeapSettings, FreeMemoryBetweenBlocksInUseIsHandedBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  keepFreedHeapMemory();  // blocks of this size on the heap
  constexpr std::size_t kChunk = 256 << 10;
  std::vector<char*> chunks;
  for (int i = 0; i < 40; ++i) {
    chunks.push_back(static_cast<char*>(std::malloc(kChunk)));
    std::memset(chunks.back(), 0x44, kChunk);
  }
  // Every other one freed: holes the heap cannot give back from its top.
  std::vector<char*> holes;
  for (std::size_t i = 0; i < chunks.size(); i += 2) {
    holes.push_back(chunks[i]);
    std::free(chunks[i]);
  }
  const long page = sysconf(_SC_PAGESIZE);
  // Resident pages well inside the holes (their edges hold the heap's own headers).
  auto residentInHoles = [&] {
    long resident = 0;
    for (char* hole : holes) {
      char* from =
          reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(hole) + 2 * page) & ~std::uintptr_t(page - 1));
      const std::size_t n = kChunk / std::size_t(page) - 4;
      std::vector<unsigned char> in(n);
      if (mincore(from, n * std::size_t(page), in.data()) != 0) continue;
      for (unsigned char v : in) resident += v & 1;
    }
    return resident;
  };
  const long before = residentInHoles();
  ASSERT_GT(before, 0);
  BitmapMemory::releaseFreeMemory();
  // Other allocations meanwhile (the worker's own) may land in a hole.
  EXPECT_TRUE(tollivance_test::waitWhile([&] { return residentInHoles() > before / 8; })) << residentInHoles();
  for (std::size_t i = 1; i < chunks.size(); i += 2) std::free(chunks[i]);
}
