// Bitmaps readied off the main thread for the compositor's blends of a layer with its flat
// sublayers: a later blend of that size takes one whose pages are already touched.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/quartz/CACompositor.h"
#include "platform/quartz/compositor/LayerRaster.h"
#include "tests/support/PageFaults.h"

using namespace platform;
using compositor::ScratchSurfaces;
using compositor::Surface;

namespace {

long threadMinorFaults() { return tollivance_test::minorFaults(RUSAGE_THREAD); }

void waitUntilReady() {
  ASSERT_TRUE(tollivance_test::waitWhile([] { return ScratchSurfaces::instance().preparing(); }));
}

}  // namespace

TEST(BlendBitmaps, ReadiedBitmapsAreTakenTouchedAndOnlyTheFirstFewAreMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  constexpr int kW = 644, kH = 568;  // a page half inside a 1-point edge, at scale 2
  constexpr long kPages = long(kW) * kH * 4 / 4096;
  // More asks than the pool keeps: the ones beyond it make nothing.
  for (int i = 0; i < 4; ++i) CACompositor::prepareBlendBitmap(kW, kH);
  CACompositor::prepareBlendBitmap(0, kH);
  waitUntilReady();

  Surface taken[3];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ScratchSurfaces::instance().take(kW, kH, taken[i]));
    ASSERT_TRUE(taken[i].cs && taken[i].pix);
    EXPECT_EQ(taken[i].w, kW);
    EXPECT_EQ(taken[i].h, kH);
    const long before = threadMinorFaults();
    std::memset(cairo_image_surface_get_data(taken[i].cs), 0x5A,
                std::size_t(cairo_image_surface_get_stride(taken[i].cs)) * kH);
    EXPECT_LT(threadMinorFaults() - before, kPages / 4);
  }
  EXPECT_FALSE(ScratchSurfaces::instance().take(kW, kH, taken[2]));
  EXPECT_FALSE(ScratchSurfaces::instance().take(kW + 2, kH, taken[2]));

  // Once the first few are made, asking again makes no more: later ones are handed on.
  CACompositor::prepareBlendBitmap(kW, kH);
  waitUntilReady();
  EXPECT_FALSE(ScratchSurfaces::instance().take(kW, kH, taken[2]));
}
