// Memory readied for the bitmaps of new content: the allocations that follow a prepare() come
// from pages the process has already touched.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Large blocks: bitmaps of a megabyte and more, mapped on their own for huge pages and kept for reuse.
namespace {

constexpr std::size_t kScreen = std::size_t(640) * 1136 * 4;

bool allBytes(const void* p, std::size_t n, unsigned char v) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != v) return false;
  return true;
}

bool hugeAligned(const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  (void)p;
  return true;  // heap blocks there
#else
  return reinterpret_cast<std::uintptr_t>(p) % (std::size_t(2) << 20) == 0;
#endif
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
      EXPECT_TRUE(hugeAligned(b)) << sizes[i];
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
    EXPECT_TRUE(hugeAligned(cairo_image_surface_get_data(s)));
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
  EXPECT_TRUE(hugeAligned(pixman_image_get_data(img)));
  pixman_image_unref(img);

  PixelBuffer buffer(kScreen);
  EXPECT_TRUE(hugeAligned(buffer.data()));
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
