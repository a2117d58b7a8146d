// Layers of one plain colour keep no bitmap: they look exactly as a rasterised fill of their
// bounds does, however they are placed, and a full-window one costs no bitmap memory. Rasters of
// layers that are hidden or faded out are let go on request and made again when shown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Heap.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CATransaction.h"

using namespace platform;

namespace {

struct PlainColourTest : ::testing::Test {
  // Placed values only: no implicit animations.
  void SetUp() override {
    CATransaction::begin();
    CATransaction::setDisableActions(true);
  }
  void TearDown() override { CATransaction::commit(); }
};

// An opaque picture of stripes, so that blends over it show.
std::shared_ptr<CGImage> stripes(std::size_t w, std::size_t h) {
  PixelBuffer px(w * h * 4);
  auto* p = reinterpret_cast<std::uint32_t*>(px.data());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) p[y * w + x] = ((x / 3 + y / 5) % 2) ? 0xFF2050A0u : 0xFFF0E0C0u;
  return CGImage::create(w, h, false, std::move(px), w * 4);
}

std::size_t differingPixels(const CGImage& a, const CGImage& b) {
  if (a.width() != b.width() || a.height() != b.height()) return a.width() * a.height() + 1;
  std::size_t n = 0;
  for (std::size_t y = 0; y < a.height(); ++y)
    for (std::size_t x = 0; x < a.width(); ++x) n += !(a.pixelAt(x, y) == b.pixelAt(x, y));
  return n;
}

}  // namespace

// A layer of a background colour alone looks exactly as the same layer rasterised through Cairo
// (made so by a clear picture as its contents, which adds nothing): at fractional sizes and
// scales (edges inside pixels), translucent or faded, on whole pixels or not, turned in 2-D or
// under perspective, and blended flat into a page that turns.
TEST_F(PlainColourTest, LooksAsTheRasterisedFillOfItsBounds) {
  struct Case {
    const char* name;
    double scale;
    CGRect frame;
    CGColor colour;
    double opacity;
    CATransform3D transform;
    bool onTurningPage;
  };
  const CGColor red{0.8, 0.1, 0.2, 1}, glass{0.1, 0.6, 0.3, 0.45};
  // Turned about its vertical middle, seen from 300 points in front.
  CATransform3D eye = CATransform3DIdentity;
  eye.m34 = -1 / 300.0;
  const CATransform3D turned = CATransform3DConcat(CATransform3DMakeRotation(-0.7, 0, 1, 0), eye);
  const Case cases[] = {
      {"whole pixels", 2, CGRectMake(10, 10, 100, 60), red, 1, CATransform3DIdentity, false},
      {"edges inside pixels", 1.8, CGRectMake(10, 10, 158, 163), red, 1, CATransform3DIdentity, false},
      {"a full window at zoom 0.9", 1.8, CGRectMake(0, 0, 320, 568), red, 1, CATransform3DIdentity, false},
      {"translucent", 1.8, CGRectMake(5, 20, 71.3, 40.7), glass, 1, CATransform3DIdentity, false},
      {"faded", 1.35, CGRectMake(5, 20, 71.3, 40.7), red, 0.4, CATransform3DIdentity, false},
      {"translucent and faded", 2, CGRectMake(0, 0, 33.25, 17.5), glass, 0.7, CATransform3DIdentity, false},
      {"thinner than a pixel", 1.8, CGRectMake(3, 4, 0.3, 50.4), red, 1, CATransform3DIdentity, false},
      {"one pixel", 1, CGRectMake(3, 4, 1, 1), glass, 1, CATransform3DIdentity, false},
      {"between pixels", 2, CGRectMake(10.3, 10.7, 80, 40), red, 1, CATransform3DIdentity, false},
      {"turned in 2-D", 1.8, CGRectMake(40, 40, 90, 50.5), glass, 1, CATransform3DMakeRotation(0.3, 0, 0, 1), false},
      {"under perspective", 2, CGRectMake(60, 30, 120, 90), red, 0.8, turned, false},
      {"flat on a turning page", 2, CGRectMake(0, 12, 100, 150), glass, 0.6, CATransform3DIdentity, true},
      {"flat on a turning page at zoom 0.9", 1.8, CGRectMake(0, 10, 100.3, 150.3), red, 0.5, CATransform3DIdentity,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto draw = [&](bool rasterised) {
      auto root = CALayer::layer();
      root->setBounds(CGRectMake(0, 0, 240, 200));
      root->setContents(stripes(240, 200));
      auto layer = CALayer::layer();
      layer->setFrame(c.frame);
      layer->setBackgroundColor(c.colour);
      if (rasterised) layer->setContents(CGImage::create(1, 1, true, PixelBuffer(4, 0), 4));
      layer->setOpacity(c.opacity);
      layer->setTransform(c.transform);
      if (c.onTurningPage) {
        auto page = CALayer::layer();
        page->setBounds(CGRectMake(0, 0, 110, 180));
        page->setContents(stripes(220, 360));
        page->setContentsScale(2);
        page->setAnchorPoint({0, 0.5});
        page->setPosition({120, 100});
        page->setTransform(CATransform3DMakeRotation(-0.8, 0, 1, 0));
        CATransform3D eye = CATransform3DIdentity;
        eye.m34 = -1 / 400.0;
        root->setSublayerTransform(eye);
        page->addSublayer(layer);
        root->addSublayer(page);
      } else {
        root->addSublayer(layer);
      }
      return CACompositor::imageOfLayer(*root, c.scale);
    };
    auto plain = draw(false), rasterised = draw(true);
    ASSERT_TRUE(plain && rasterised);
    EXPECT_EQ(differingPixels(*plain, *rasterised), 0u);
  }
}

// A full-window background colour is drawn without a bitmap of its own, at zoom 1 and at a
// fractional zoom, and what it draws is its colour. Moved by a fraction of a pixel (a slide), it
// needs one, which releaseRasters lets go of; the next such move makes it again, the same.
TEST_F(PlainColourTest, AFullWindowColourTakesNoBitmap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps bitmaps on its own heap";
#endif
  auto layer = CALayer::layer();
  layer->setFrame(CGRectMake(0, 0, 320, 568));
  layer->setBackgroundColor(CGColor{0.55, 0.11, 0.2, 1});
  for (double scale : {2.0, 1.8}) {
    SCOPED_TRACE(scale);
    const int w = int(std::ceil(320 * scale - 1e-6)), h = int(std::ceil(568 * scale - 1e-6));
    std::vector<std::uint32_t> pixels(std::size_t(w) * std::size_t(h), 0);
    const std::size_t before = heapFigures().largeInUse;
    CACompositor::composite(*layer, pixels.data(), w, h, w * 4, CATransform3DMakeScale(scale, scale, 1), scale);
    // A bitmap of the layer would be 2.3 MB to 2.9 MB of large blocks.
    EXPECT_LT(heapFigures().largeInUse, before + (std::size_t(1) << 20));
    EXPECT_EQ(pixels[0], 0xFF8C1C33u);
    EXPECT_EQ(pixels[std::size_t(h / 2) * std::size_t(w) + std::size_t(w / 2)], 0xFF8C1C33u);
  }
  const std::size_t bitmap = std::size_t(576) * 1023 * 4;
  const CATransform3D sliding =
      CATransform3DConcat(CATransform3DMakeScale(1.8, 1.8, 1), CATransform3DMakeTranslation(100.5, 0, 0));
  std::vector<std::uint32_t> slid[2];
  for (auto& pixels : slid) {
    pixels.assign(std::size_t(576) * 1023, 0);
    const std::size_t before = heapFigures().largeInUse;
    CACompositor::composite(*layer, pixels.data(), 576, 1023, 576 * 4, sliding, 1.8);
    EXPECT_GE(heapFigures().largeInUse, before + bitmap) << "the bitmap of a fractional move";
    CACompositor::releaseRasters(*layer);
    EXPECT_EQ(heapFigures().largeInUse, before) << "let go";
  }
  EXPECT_EQ(slid[0], slid[1]);
  EXPECT_EQ(slid[0][99], 0u);
  EXPECT_NEAR(double(slid[0][100] >> 24), 128, 2) << "half covered";
  EXPECT_EQ(slid[0][102], 0xFF8C1C33u);
}

// The raster of a layer that is hidden, or faded out, or inside either, is let go by
// releaseRasters, and made again (the same picture) once it shows; rasters of layers shown
// stay.
TEST_F(PlainColourTest, RastersOfHiddenLayersAreLetGoAndMadeAgainWhenShown) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps bitmaps on its own heap";
#endif
  // A small picture stretched over a window-sized layer: rasterised into a bitmap of its own.
  auto stretched = [] {
    auto l = CALayer::layer();
    l->setFrame(CGRectMake(0, 0, 320, 568));
    l->setContents(stripes(40, 60));
    return l;
  };
  const std::size_t rasterBytes = std::size_t(640) * 1136 * 4;
  struct Case {
    const char* name;
    std::function<void(CALayer&overlay, CALayer&holder)> hide, show;
  } cases[] = {
      {"hidden", [](CALayer& o, CALayer&) { o.setHidden(true); }, [](CALayer& o, CALayer&) { o.setHidden(false); }},
      {"faded out", [](CALayer& o, CALayer&) { o.setOpacity(0); }, [](CALayer& o, CALayer&) { o.setOpacity(1); }},
      {"inside a hidden layer", [](CALayer&, CALayer& h) { h.setHidden(true); },
       [](CALayer&, CALayer& h) { h.setHidden(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = CALayer::layer();
    root->setBounds(CGRectMake(0, 0, 320, 568));
    auto shown = stretched();
    root->addSublayer(shown);
    auto holder = CALayer::layer();
    holder->setFrame(root->bounds());
    auto overlay = stretched();
    overlay->setContents(stripes(30, 70));
    holder->addSublayer(overlay);
    root->addSublayer(holder);
    auto first = CACompositor::imageOfLayer(*root, 2);
    ASSERT_TRUE(first);
    const std::size_t drawn = heapFigures().largeInUse;
    c.hide(*overlay, *holder);
    ASSERT_TRUE(CACompositor::imageOfLayer(*root, 2));
    EXPECT_GE(heapFigures().largeInUse, drawn) << "hiding alone keeps the raster";
    CACompositor::releaseRasters(*root);
    EXPECT_LE(heapFigures().largeInUse + rasterBytes, drawn) << "the hidden raster is let go";
    EXPECT_GT(heapFigures().largeInUse + 2 * rasterBytes, drawn) << "the shown raster stays";
    c.show(*overlay, *holder);
    auto again = CACompositor::imageOfLayer(*root, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(differingPixels(*first, *again), 0u);
  }
}
