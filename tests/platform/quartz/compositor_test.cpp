// The compositor and renderInContext: golden images, near-plane clipping, ordering, caching.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/graphics/UIGraphics.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/quartz/CATransaction.h"
#include "tests/platform/quartz/GoldenImage.h"

using namespace platform;

namespace {

// Draws a checkerboard of 20-point squares, counting its calls.
struct Checker : CALayerDelegate {
  CGColor a, b;
  int draws = 0;
  Checker(CGColor a, CGColor b) : a(a), b(b) {}
  void drawLayerInContext(CALayer& layer, CGContext& ctx) override {
    ++draws;
    CGRect r = layer.bounds();
    for (int y = 0; y * 20 < r.size.height; ++y)
      for (int x = 0; x * 20 < r.size.width; ++x) {
        ctx.setFillColor((x + y) % 2 ? a : b);
        ctx.fillRect(CGRectMake(x * 20, y * 20, 20, 20));
      }
  }
};

std::shared_ptr<CALayer> drawnLayer(Checker& delegate, CGRect frame) {
  auto l = CALayer::layer();
  l->setFrame(frame);
  l->setContentsScale(2);
  l->setDelegate(&delegate);
  l->setNeedsDisplay();
  return l;
}

CATransform3D perspective(double m34) {
  CATransform3D t = CATransform3DIdentity;
  t.m34 = m34;
  return t;
}

const CGColor kWhite{1, 1, 1, 1}, kBlack{0, 0, 0, 1};

struct CompositorTest : ::testing::Test {
  Checker blue{CGColor{0.15, 0.35, 0.75, 1}, CGColor{0.85, 0.9, 1, 1}};
  Checker orange{CGColor{0.85, 0.4, 0.1, 1}, CGColor{1, 0.92, 0.8, 1}};
  // Rendering puts layers on screen; later changes would animate implicitly. These tests
  // look at placed values, so actions stay off.
  void SetUp() override {
    CATransaction::begin();
    CATransaction::setDisableActions(true);
  }
  void TearDown() override { CATransaction::commit(); }
};

}  // namespace

// A 320 x 568 page at scale 2 with its right half turned 45 degrees about the spine (its left
// edge) under the flip's perspective, with the gradient shadow on the turning half.
TEST_F(CompositorTest, HalfPageTurnedUnderPerspective) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 320, 568));
  root->setBackgroundColor(CGColor{0.3, 0.3, 0.3, 1});
  root->setSublayerTransform(perspective(-1 / 746.666672));
  auto facing = drawnLayer(blue, CGRectMake(0, 0, 160, 568));
  root->addSublayer(facing);
  auto turning = drawnLayer(orange, CGRectMake(0, 0, 160, 568));
  turning->setAnchorPoint({0, 0.5});
  turning->setPosition({160, 284});
  turning->setTransform(CATransform3DMakeRotation(M_PI / 4, 0, 1, 0));
  auto shade = CAGradientLayer::layer();
  shade->setFrame(turning->bounds());
  shade->setColors({CGColor{0, 0, 0, 0.5}, kBlack, CGColor{0, 0, 0, 0}});
  shade->setLocations({0, 0.1, 1});
  shade->setStartPoint({0, 0.5});
  shade->setEndPoint({0.5, 0.5});
  shade->setOpacity(0.3);
  turning->addSublayer(shade);
  root->addSublayer(turning);
  auto image = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 640u);
  EXPECT_EQ(image->height(), 1136u);
  // The far edge of the turned half: x = 160 + 160 cos45 / w, w = 1 + 160 sin45 / 746.67.
  double w = 1 + 160 * std::sin(M_PI / 4) / 746.666672;
  double farX = 160 + 160 * std::cos(M_PI / 4) / w;  // about 253.3 points
  EXPECT_EQ(image->pixelAt(size_t(farX * 2) - 6, 568).a, 255);
  EXPECT_EQ(image->pixelAt(size_t(farX * 2) + 6, 568).r, 76);  // background (0.3 grey)
  // The far edge is shorter than the page: its top corner is at y = 284 - 284 / w.
  double topY = 284 - 284 / w;
  EXPECT_EQ(image->pixelAt(size_t(farX * 2) - 4, size_t(topY * 2) - 8).r, 76);
  quartz_test::expectMatchesGolden(*image, "half_page_turn");
}

TEST_F(CompositorTest, MaskedRoundedShadowedLayers) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 240, 240));
  root->setBackgroundColor(CGColor{0.95, 0.95, 0.95, 1});
  // A rounded card with a border and a soft shadow, holding a rounded, clipped picture.
  auto card = CALayer::layer();
  card->setFrame(CGRectMake(20, 20, 120, 90));
  card->setBackgroundColor(kWhite);
  card->setCornerRadius(16);
  card->setBorderWidth(2);
  card->setBorderColor(CGColor{0.2, 0.6, 0.3, 1});
  card->setShadowOpacity(0.6);
  card->setShadowRadius(8);
  card->setShadowOffset({0, 6});
  auto picture = drawnLayer(blue, CGRectMake(10, 10, 100, 70));
  picture->setCornerRadius(12);
  picture->setMasksToBounds(true);
  auto overflow = CALayer::layer();  // clipped away by the picture's bounds
  overflow->setFrame(CGRectMake(60, 40, 80, 80));
  overflow->setBackgroundColor(CGColor{0.9, 0.1, 0.1, 0.8});
  picture->addSublayer(overflow);
  card->addSublayer(picture);
  root->addSublayer(card);
  // A layer cut by an elliptical mask; its shadow is cut too.
  auto masked = drawnLayer(orange, CGRectMake(100, 110, 120, 110));
  masked->setShadowOpacity(1);
  masked->setShadowRadius(4);
  masked->setShadowOffset({4, 4});
  auto ellipse = CAShapeLayer::layer();
  ellipse->setFrame(masked->bounds());
  ellipse->setPath(CGPath::ellipseInRect(CGRectMake(10, 10, 100, 90)));
  masked->setMask(ellipse);
  root->addSublayer(masked);
  auto image = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(image);
  // Outside the ellipse (inside the layer's bounds) only the background shows.
  EXPECT_EQ(image->pixelAt(2 * 104, 2 * 200), image->pixelAt(2 * 235, 2 * 235));  // background
  // The overflowing red square is clipped by the picture's bounds.
  EXPECT_EQ(image->pixelAt(2 * 120, 2 * 105), (PixelRGBA{255, 255, 255, 255}));
  quartz_test::expectMatchesGolden(*image, "masked_rounded_shadowed");
}

// A 2-D tree drawn by renderInContext (Cairo) and by the compositor (pixman) gives the same
// picture.
TEST_F(CompositorTest, RenderInContextMatchesTheCompositor) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 200, 200));
  root->setBackgroundColor(kWhite);
  auto tilted = CALayer::layer();
  tilted->setFrame(CGRectMake(30, 30, 90, 60));
  tilted->setBackgroundColor(CGColor{0.2, 0.5, 0.9, 1});
  tilted->setCornerRadius(10);
  tilted->setBorderWidth(3);
  tilted->setBorderColor(CGColor{0.1, 0.2, 0.4, 1});
  tilted->setAffineTransform(CGAffineTransformMakeRotation(M_PI / 6));
  root->addSublayer(tilted);
  auto group = CALayer::layer();  // a half-transparent group with overlapping children
  group->setFrame(CGRectMake(100, 100, 80, 80));
  group->setOpacity(0.5);
  for (int i = 0; i < 2; ++i) {
    auto sq = CALayer::layer();
    sq->setFrame(CGRectMake(i * 20, i * 20, 50, 50));
    sq->setBackgroundColor(i ? CGColor{0.9, 0.2, 0.2, 1} : CGColor{0.2, 0.7, 0.2, 1});
    group->addSublayer(sq);
  }
  root->addSublayer(group);
  auto scaled = drawnLayer(orange, CGRectMake(10, 120, 80, 60));
  scaled->setAffineTransform(CGAffineTransformMakeScale(0.75, 1.25));
  root->addSublayer(scaled);
  auto ring = CAShapeLayer::layer();
  ring->setFrame(CGRectMake(120, 10, 70, 70));
  ring->setPath(CGPath::ellipseInRect(CGRectMake(5, 5, 60, 60)));
  ring->setFillColor(std::nullopt);
  ring->setStrokeColor(CGColor{0.5, 0.1, 0.6, 1});
  ring->setLineWidth(6);
  ring->setStrokeEnd(0.6);
  ring->setLineCap(kCALineCapRound);
  root->addSublayer(ring);

  auto composited = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(composited);
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(200, 200), false, 2);
  root->renderInContext(*UIGraphicsGetCurrentContext());
  auto drawn = UIGraphicsGetCurrentContext()->makeImage();
  UIGraphicsEndImageContext();
  ASSERT_TRUE(drawn);
  ASSERT_EQ(drawn->width(), composited->width());
  auto d = quartz_test::compareARGB(drawn->bytes(), int(drawn->bytesPerRow()), composited->bytes(),
                                    int(composited->bytesPerRow()), int(drawn->width()), int(drawn->height()), 8);
  // Edges sampled by two different paths may differ a little; the picture may not.
  bool close = d.overTolerance <= long(drawn->width() * drawn->height() / 500) && d.worst <= 64;
  EXPECT_TRUE(close) << d.overTolerance << " pixels differ, worst " << d.worst
                     << "; see render_in_context.actual.png and render_in_context.diff.png";
  if (!close) {
    quartz_test::writePNG(*drawn, "render_in_context.actual.png");
    quartz_test::compareARGB(drawn->bytes(), int(drawn->bytesPerRow()), composited->bytes(),
                             int(composited->bytesPerRow()), int(drawn->width()), int(drawn->height()), 8,
                             "render_in_context.diff.png");
  }
  quartz_test::expectMatchesGolden(*composited, "two_d_tree");
}

TEST_F(CompositorTest, LayersPassingBehindTheEyeAreClipped) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 300, 100));
  root->setSublayerTransform(perspective(-1 / 100.0));  // the eye 100 points in front of (150, 50)
  // A long wall through the centre, turned so that its right part runs behind the eye. Point x
  // of the wall (from its centre) lands at 150 + x cos45 / (1 - x sin45 / 100): the part in
  // front covers x >= 62 on screen; the part behind the eye (x > 141) would project mirrored
  // onto x < 34.
  auto wall = CALayer::layer();
  wall->setBounds(CGRectMake(0, 0, 2000, 60));
  wall->setPosition({150, 50});
  wall->setBackgroundColor(CGColor{1, 0, 0, 1});
  wall->setTransform(CATransform3DMakeRotation(-M_PI / 4, 0, 1, 0));
  root->addSublayer(wall);
  auto image = CACompositor::imageOfLayer(*root, 1);
  ASSERT_TRUE(image);
  long front = 0;
  for (size_t y = 0; y < 100; ++y) {
    for (size_t x = 0; x < 30; ++x) ASSERT_EQ(image->pixelAt(x, y).a, 0) << x << "," << y;
    for (size_t x = 64; x < 300; ++x) front += image->pixelAt(x, y).a == 255;
  }
  EXPECT_GT(front, 1000);
  // Edge-on, nearly edge-on and entirely behind the eye: no division by zero, nothing wild.
  for (double angle : {M_PI / 2, -M_PI / 2 + 1e-9, M_PI}) {
    wall->setTransform(CATransform3DMakeRotation(angle, 0, 1, 0));
    ASSERT_TRUE(CACompositor::imageOfLayer(*root, 1));
  }
  wall->setTransform(CATransform3DMakeTranslation(0, 0, 150));
  image = CACompositor::imageOfLayer(*root, 1);
  for (size_t y = 0; y < 100; y += 3)
    for (size_t x = 0; x < 300; x += 3) EXPECT_EQ(image->pixelAt(x, y).a, 0);
}

TEST_F(CompositorTest, OrderZPositionHiddenAndDoubleSided) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 20, 20));
  auto red = CALayer::layer(), green = CALayer::layer();
  for (auto& l : {red, green}) {
    l->setFrame(root->bounds());
    root->addSublayer(l);
  }
  red->setBackgroundColor(CGColor{1, 0, 0, 1});
  green->setBackgroundColor(CGColor{0, 1, 0, 1});
  auto top = [&] { return CACompositor::imageOfLayer(*root, 1)->pixelAt(10, 10); };
  EXPECT_EQ(top(), (PixelRGBA{0, 255, 0, 255}));  // later sublayers are in front
  red->setZPosition(1);
  EXPECT_EQ(top(), (PixelRGBA{255, 0, 0, 255}));  // unless their zPosition says otherwise
  red->setHidden(true);
  EXPECT_EQ(top(), (PixelRGBA{0, 255, 0, 255}));
  red->setHidden(false);
  red->setTransform(CATransform3DMakeRotation(M_PI, 0, 1, 0));  // its back faces us
  EXPECT_EQ(top(), (PixelRGBA{255, 0, 0, 255}));
  red->setDoubleSided(false);
  EXPECT_EQ(top(), (PixelRGBA{0, 255, 0, 255}));
  green->setOpacity(0.5);
  PixelRGBA half = top();
  EXPECT_NEAR(half.g, 255, 1);
  EXPECT_NEAR(half.a, 128, 1);
}

TEST_F(CompositorTest, ContentIsRasterisedOnceUntilItChanges) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 100, 100));
  auto page = drawnLayer(blue, CGRectMake(0, 0, 100, 100));
  root->addSublayer(page);
  auto first = CACompositor::imageOfLayer(*root, 2);
  page->setTransform(CATransform3DMakeRotation(0.3, 0, 1, 0));
  auto second = CACompositor::imageOfLayer(*root, 2);
  EXPECT_EQ(blue.draws, 1);
  page->setNeedsDisplay();
  CACompositor::imageOfLayer(*root, 2);
  EXPECT_EQ(blue.draws, 2);
  // Contents gravity: a 10 x 10 image centred in the 100 x 100 layer.
  auto ctx = CGContext::createBitmap(10, 10, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaPremultipliedFirst);
  ctx->setFillColor(CGColor{1, 0, 0, 1});
  ctx->fillRect(CGRectMake(0, 0, 10, 10));
  page->setDelegate(nullptr);
  page->setTransform(CATransform3DIdentity);
  page->setContents(ctx->makeImage());
  page->setContentsScale(1);
  page->setContentsGravity(kCAGravityCenter);
  auto centred = CACompositor::imageOfLayer(*root, 1);
  EXPECT_EQ(centred->pixelAt(50, 50), (PixelRGBA{255, 0, 0, 255}));
  EXPECT_EQ(centred->pixelAt(40, 50).a, 0);
  page->setContentsGravity(kCAGravityResize);
  EXPECT_EQ(CACompositor::imageOfLayer(*root, 1)->pixelAt(5, 5), (PixelRGBA{255, 0, 0, 255}));
}

TEST_F(CompositorTest, CompositesPresentationValues) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 10, 10));
  auto l = CALayer::layer();
  l->setFrame(root->bounds());
  l->setBackgroundColor(CGColor{0, 0, 1, 1});
  root->addSublayer(l);
  auto a = CABasicAnimation::animationWithKeyPath("opacity");
  a->setFromValue(0.0);
  a->setToValue(1.0);
  a->duration = 1;
  l->addAnimation(a, "fade");
  tollivance_test::clock().advance(0.5);  // explicit animations run whatever the actions
  EXPECT_NEAR(CACompositor::imageOfLayer(*root, 1)->pixelAt(5, 5).a, 128, 1);
  EXPECT_DOUBLE_EQ(l->opacity(), 1);
}

TEST_F(CompositorTest, HostileGeometryIsSkippedNotDrawnWild) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 50, 50));
  auto l = CALayer::layer();
  l->setBackgroundColor(CGColor{1, 0, 0, 1});
  root->addSublayer(l);
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    const char* what;
    CGRect bounds;
    CATransform3D transform;
  } cases[] = {
      {"nan bounds", CGRectMake(0, 0, nan, 10), CATransform3DIdentity},
      {"infinite bounds", CGRectMake(0, 0, inf, inf), CATransform3DIdentity},
      {"negative size", CGRectMake(0, 0, -20, -20), CATransform3DIdentity},
      {"huge bounds", CGRectMake(0, 0, 1e9, 1e9), CATransform3DIdentity},
      {"nan transform", CGRectMake(0, 0, 20, 20), CATransform3DMakeTranslation(nan, 0, 0)},
      {"singular transform", CGRectMake(0, 0, 20, 20), CATransform3DMakeScale(0, 0, 0)},
      {"zero w", CGRectMake(0, 0, 20, 20),
       [] {
         CATransform3D t = CATransform3DIdentity;
         t.m44 = 0;
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    l->setBounds(c.bounds);
    l->setPosition({25, 25});
    l->setTransform(c.transform);
    auto image = CACompositor::imageOfLayer(*root, 2);
    ASSERT_TRUE(image);
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(50, 50), false, 2);
    root->renderInContext(*UIGraphicsGetCurrentContext());
    UIGraphicsEndImageContext();
  }
  // A huge layer is drawn at a lower resolution rather than allocated in full.
  l->setBounds(CGRectMake(0, 0, 1e6, 1e6));
  l->setTransform(CATransform3DMakeScale(1e-5, 1e-5, 1));
  EXPECT_EQ(CACompositor::imageOfLayer(*root, 2)->pixelAt(50, 50), (PixelRGBA{255, 0, 0, 255}));
}

// A sublayer lying flat on a page under perspective is blended into the page's content before
// the page is projected; the picture is the one of projecting both separately.
TEST_F(CompositorTest, FlatSublayersMergedUnderPerspectiveLookTheSame) {
  auto build = [&](bool separate) {
    auto root = CALayer::layer();
    root->setBounds(CGRectMake(0, 0, 200, 200));
    root->setBackgroundColor(CGColor{0.3, 0.3, 0.3, 1});
    root->setSublayerTransform(perspective(-1 / 400.0));
    auto page = CALayer::layer();
    page->setBounds(CGRectMake(0, 0, 100, 180));
    page->setAnchorPoint({0, 0.5});
    page->setPosition({100, 100});
    page->setTransform(CATransform3DMakeRotation(-0.8, 0, 1, 0));
    auto paper = drawnLayer(orange, CGRectMake(0, 0, 100, 180));
    auto shade = CAGradientLayer::layer();
    shade->setFrame(CGRectMake(0, 10, 100, 160));
    shade->setColors({CGColor{0, 0, 0, 1}, CGColor{0, 0, 0, 0}});
    shade->setStartPoint({0, 0.5});
    shade->setEndPoint({1, 0.5});
    shade->setOpacity(0.6);
    if (separate) {
      // The page is an empty container: its children are projected one by one.
      page->addSublayer(paper);
    } else {
      paper->setFrame(CGRectMake(0, 0, 100, 180));
      page = paper;
      page->setAnchorPoint({0, 0.5});
      page->setPosition({100, 100});
      page->setTransform(CATransform3DMakeRotation(-0.8, 0, 1, 0));
    }
    page->addSublayer(shade);
    root->addSublayer(page);
    return CACompositor::imageOfLayer(*root, 2);
  };
  auto merged = build(false), separate = build(true);
  ASSERT_TRUE(merged && separate);
  auto d = quartz_test::compareARGB(merged->bytes(), int(merged->bytesPerRow()), separate->bytes(),
                                    int(separate->bytesPerRow()), int(merged->width()), int(merged->height()), 6);
  EXPECT_LE(d.overTolerance, 40) << "worst " << d.worst;
  // The shade darkens the spine side of the page in both.
  EXPECT_LT(merged->pixelAt(204, 200).r, 150);
  EXPECT_EQ(merged->pixelAt(204, 200).r / 8, separate->pixelAt(204, 200).r / 8);
}

namespace {
std::shared_ptr<CGImage> solidImage(std::size_t w, std::size_t h, std::uint32_t argb, bool alpha,
                                    std::size_t border = 0) {
  PixelBuffer px(w * h * 4);
  auto* p = reinterpret_cast<std::uint32_t*>(px.data());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) p[y * w + x] = (y < border || y >= h - border) ? 0u : argb;
  return CGImage::create(w, h, alpha, std::move(px), w * 4);
}
}  // namespace

// Layers hidden under later opaque layers are skipped; what shows through a translucent group,
// a bitmap used as it is, and one with a transparent border must still look right.
TEST_F(CompositorTest, CoveredLayersAreSkippedButWhatShowsStays) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 40, 20));
  auto under = CALayer::layer();
  under->setFrame(CGRectMake(0, 0, 40, 20));
  under->setBackgroundColor(CGColor{1, 0, 0, 1});
  root->addSublayer(under);
  // Two opaque bitmaps that together cover the left 30 points exactly (drawn as they are).
  for (int i = 0; i < 2; ++i) {
    auto half = CALayer::layer();
    half->setFrame(CGRectMake(15 * i, 0, 15, 20));
    half->setContents(solidImage(30, 40, i ? 0xFF00FF00u : 0xFF0000FFu, false));
    root->addSublayer(half);
  }
  // A translucent group whose opaque sublayer covers the rest: the red shows through.
  auto group = CALayer::layer();
  group->setFrame(CGRectMake(30, 0, 10, 20));
  group->setOpacity(0.5);
  auto inner = CALayer::layer();
  inner->setFrame(CGRectMake(0, 0, 10, 20));
  inner->setBackgroundColor(CGColor{0, 0, 1, 1});
  group->addSublayer(inner);
  root->addSublayer(group);
  // A bitmap with alpha and a transparent top and bottom row, over everything at the right.
  auto bordered = CALayer::layer();
  bordered->setFrame(CGRectMake(36, 0, 4, 20));
  bordered->setContents(solidImage(8, 40, 0xFFFFFFFFu, true, 2));
  root->addSublayer(bordered);

  auto image = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelAt(10, 20), (PixelRGBA{0, 0, 255, 255}));
  EXPECT_EQ(image->pixelAt(50, 20), (PixelRGBA{0, 255, 0, 255}));
  PixelRGBA mixed = image->pixelAt(65, 20);
  EXPECT_NEAR(mixed.r, 128, 2);
  EXPECT_NEAR(mixed.b, 128, 2);
  EXPECT_EQ(image->pixelAt(76, 20), (PixelRGBA{255, 255, 255, 255}));
  PixelRGBA top = image->pixelAt(76, 0);  // the transparent row shows the mix under it
  EXPECT_NEAR(top.r, 128, 2);
  // A change of the bitmap is seen at once.
  root->sublayers()[1]->setContents(solidImage(30, 40, 0xFFFFFF00u, false));
  image = CACompositor::imageOfLayer(*root, 2);
  EXPECT_EQ(image->pixelAt(10, 20), (PixelRGBA{255, 255, 0, 255}));
}

// A layer that masks to its bounds (a scroll view over its rows) is drawn straight into the
// target when that gives the same pixels as drawing it as a group: rows sticking out are cut
// off, translucent rows mix with its background, rows covering its background hide it. A
// nearly square corner forces the group, which must look the same.
TEST_F(CompositorTest, ClippingLayerLooksTheSameDrawnDirectlyOrAsAGroup) {
  struct Case {
    const char* name;
    CGPoint scroll;  // bounds origin of the clipping layer
  };
  const Case cases[] = {{"whole pixels", {0, 10}}, {"half points", {0, 10.5}}, {"quarter points", {0.25, 3.25}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto render = [&](double cornerRadius) {
      auto root = CALayer::layer();
      root->setBounds(CGRectMake(0, 0, 60, 60));
      root->setBackgroundColor(CGColor{1, 0, 0, 1});
      auto clip = CALayer::layer();
      clip->setFrame(CGRectMake(10, 10, 40, 40));
      clip->setBounds(CGRectMake(c.scroll.x, c.scroll.y, 40, 40));
      clip->setBackgroundColor(kWhite);
      clip->setMasksToBounds(true);
      clip->setCornerRadius(cornerRadius);
      for (int i = 0; i < 4; ++i) {
        auto row = CALayer::layer();
        row->setFrame(CGRectMake(-5, 15 * i, 50, 14));
        row->setBackgroundColor(i % 2 ? CGColor{0, 0, 1, 0.5} : CGColor{0, 0.5, 0, 1});
        clip->addSublayer(row);
      }
      root->addSublayer(clip);
      return CACompositor::imageOfLayer(*root, 2);
    };
    auto direct = render(0), group = render(1e-3);
    ASSERT_TRUE(direct && group);
    auto d = quartz_test::compareARGB(direct->bytes(), int(direct->bytesPerRow()), group->bytes(),
                                      int(group->bytesPerRow()), int(direct->width()), int(direct->height()), 1);
    EXPECT_EQ(d.overTolerance, 0) << "worst " << d.worst;
    // Outside the clipping layer the root shows; a row's part sticking out is cut off.
    EXPECT_EQ(direct->pixelAt(15, 60), (PixelRGBA{255, 0, 0, 255}));
    EXPECT_EQ(direct->pixelAt(60, 101), (PixelRGBA{255, 0, 0, 255}));
    if (c.scroll.x == 0 && c.scroll.y == 10) {
      // Row 1 (translucent blue over white) from y 15 to 29, shown 10 points higher.
      PixelRGBA mixed = direct->pixelAt(60, 2 * (10 + 20 - 10));
      EXPECT_NEAR(mixed.r, 128, 2);
      EXPECT_NEAR(mixed.b, 255, 1);
      EXPECT_EQ(direct->pixelAt(60, 2 * (10 + 1)), (PixelRGBA{0, 128, 0, 255}));  // row 0's last points
    }
  }
}

// The image starts from the background only where opaque layers leave gaps; where they cover
// everything no clearing is needed, and nothing of a former image may show either way.
TEST_F(CompositorTest, BackgroundShowsThroughEveryGapBetweenOpaqueLayers) {
  for (double gap : {0.0, 0.5, 3.0}) {
    SCOPED_TRACE(gap);
    auto root = CALayer::layer();
    root->setBounds(CGRectMake(0, 0, 30, 20));
    auto left = CALayer::layer();
    left->setFrame(CGRectMake(0, 0, 15, 20));
    left->setBackgroundColor(CGColor{0, 0, 1, 1});
    auto right = CALayer::layer();
    right->setFrame(CGRectMake(15 + gap, 0, 15 - gap, 20));
    right->setBackgroundColor(CGColor{0, 1, 0, 1});
    root->addSublayer(left);
    root->addSublayer(right);
    for (int round = 0; round < 3; ++round) {
      auto image = CACompositor::imageOfLayer(*root, 2, CGColor{1, 0, 0, 1});
      ASSERT_TRUE(image);
      EXPECT_EQ(image->pixelAt(0, 0), (PixelRGBA{0, 0, 255, 255}));
      EXPECT_EQ(image->pixelAt(59, 39), (PixelRGBA{0, 255, 0, 255}));
      const PixelRGBA gapPixel = gap >= 1 ? PixelRGBA{255, 0, 0, 255} : PixelRGBA{0, 255, 0, 255};
      EXPECT_EQ(image->pixelAt(31, 20), gapPixel);
      if (gap == 0.5) {
        EXPECT_EQ(image->pixelAt(30, 20), (PixelRGBA{255, 0, 0, 255}));
      }
      // A transparent background is cleared as well.
      auto clear = CACompositor::imageOfLayer(*root, 2);
      if (gap >= 1) {
        EXPECT_EQ(clear->pixelAt(31, 20).a, 0);
      }
    }
  }
}

// The perspective span pass writes only inside the projected quad (plus its one-pixel soft
// edge): every row is background, at most a few blended edge pixels, the plain colour inside,
// edge, background again. Rows of every length end in partial groups of pixels; nothing past
// the quad's edge may change. Covers an opaque and a faded layer, tilted both ways.
TEST_F(CompositorTest, PerspectiveRowsChangeOnlyTheQuad) {
  for (double angle : {-0.7, 0.45}) {
    for (float opacity : {1.0f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << angle << " " << opacity);
      auto root = CALayer::layer();
      root->setBounds(CGRectMake(0, 0, 160, 120));
      root->setBackgroundColor(CGColor{0.5, 0.5, 0.5, 1});
      root->setSublayerTransform(perspective(-1 / 300.0));
      auto card = CALayer::layer();
      card->setBounds(CGRectMake(0, 0, 71, 97));
      card->setBackgroundColor(CGColor{0.2, 0.6, 0.9, 1});
      card->setAnchorPoint({0, 0.5});
      card->setPosition({80, 60});
      card->setOpacity(opacity);
      card->setTransform(CATransform3DMakeRotation(angle, 0, 1, 0));
      root->addSublayer(card);
      auto image = CACompositor::imageOfLayer(*root, 2);
      ASSERT_TRUE(image);
      const PixelRGBA grey = image->pixelAt(0, 0);
      ASSERT_EQ(grey, image->pixelAt(319, 239));
      int rowsWithCard = 0;
      PixelRGBA inside{};
      bool insideKnown = false;
      for (int y = 0; y < 240; ++y) {
        int first = -1, last = -1;
        for (int x = 0; x < 320; ++x)
          if (!(image->pixelAt(x, y) == grey)) {
            if (first < 0) first = x;
            last = x;
          }
        if (first < 0) continue;
        ++rowsWithCard;
        // Contiguous: no background pixel between the first and last changed ones, and the
        // inner pixels all of one colour.
        for (int x = first; x <= last; ++x) ASSERT_FALSE(image->pixelAt(x, y) == grey) << x << "," << y;
        if (last - first < 8 || y < 70 || y > 170) continue;  // clear of the slanted top and bottom
        for (int x = first + 3; x <= last - 3; ++x) {
          PixelRGBA p = image->pixelAt(x, y);
          if (!insideKnown) inside = p, insideKnown = true;
          ASSERT_EQ(p, inside) << x << "," << y;
        }
      }
      EXPECT_GT(rowsWithCard, 150);
      ASSERT_TRUE(insideKnown);
      if (opacity == 1) {
        EXPECT_EQ(inside, (PixelRGBA{51, 153, 230, 255}));
      } else {
        EXPECT_NEAR(inside.b, (230 + 128) / 2, 2);
      }
      EXPECT_LE(image->pixelAt(160, 0).b, grey.b);  // above the card: untouched
    }
  }
}

// Layers whose pixels follow from their state alone share one raster; each still shows its own
// state after one of them changes, and a change back finds the first raster again.
TEST_F(CompositorTest, LayersOfTheSameStateShareTheirPixelsButNotTheirChanges) {
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 300, 150));
  std::shared_ptr<CAGradientLayer> shades[2];
  for (int i = 0; i < 2; ++i) {
    shades[i] = CAGradientLayer::layer();
    shades[i]->setFrame(CGRectMake(150 * i, 0, 150, 150));
    shades[i]->setColors({CGColor{0, 0, 0, 1}, CGColor{1, 1, 1, 1}});
    shades[i]->setStartPoint({0, 0.5});
    shades[i]->setEndPoint({1, 0.5});
    root->addSublayer(shades[i]);
  }
  auto image = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(image);
  for (int x : {2, 150, 297}) EXPECT_EQ(image->pixelAt(x, 100), image->pixelAt(300 + x, 100)) << x;
  shades[1]->setColors({CGColor{1, 0, 0, 1}, CGColor{1, 0, 0, 1}});
  image = CACompositor::imageOfLayer(*root, 2);
  EXPECT_LT(image->pixelAt(2, 100).r, 10);
  EXPECT_GT(image->pixelAt(297, 100).r, 245);
  EXPECT_EQ(image->pixelAt(302, 100), (PixelRGBA{255, 0, 0, 255}));
  EXPECT_EQ(image->pixelAt(597, 100), (PixelRGBA{255, 0, 0, 255}));
  shades[1]->setColors({CGColor{0, 0, 0, 1}, CGColor{1, 1, 1, 1}});
  image = CACompositor::imageOfLayer(*root, 2);
  for (int x : {2, 150, 297}) EXPECT_EQ(image->pixelAt(x, 100), image->pixelAt(300 + x, 100)) << x;
}

// A bitmap with alpha placed on whole pixels is blended pixel for pixel: src + dst * (255 -
// src alpha) / 255, rounded, per premultiplied channel, whatever its width (eight-pixel groups
// and the odd pixels after them) and whether a group is clear, opaque or mixed.
TEST_F(CompositorTest, TranslucentBitmapOnWholePixelsBlendsExactly) {
  const std::size_t w = 45, h = 7;  // not a multiple of eight
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  PixelBuffer under(w * h * 4), over(w * h * 4);
  auto* u = reinterpret_cast<std::uint32_t*>(under.data());
  auto* o = reinterpret_cast<std::uint32_t*>(over.data());
  for (std::size_t i = 0; i < w * h; ++i) {
    u[i] = next() | 0xFF000000u;
    std::uint32_t kind = (i / 8) % 4;  // whole groups clear or opaque, then mixed ones
    std::uint32_t a = kind == 0 ? 0 : kind == 1 ? 255 : next() >> 24;
    std::uint32_t px = a << 24;
    for (int shift = 0; shift < 24; shift += 8) px |= ((next() >> 24) * a / 255) << shift;
    o[i] = px;
  }
  std::vector<std::uint32_t> underPixels(u, u + w * h), overPixels(o, o + w * h);
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, double(w), double(h)));
  root->setContents(CGImage::create(w, h, false, std::move(under), w * 4));
  auto top = CALayer::layer();
  top->setFrame(CGRectMake(0, 0, double(w), double(h)));
  top->setContents(CGImage::create(w, h, true, std::move(over), w * 4));
  root->addSublayer(top);
  auto image = CACompositor::imageOfLayer(*root, 1);
  ASSERT_TRUE(image);
  int wrong = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint32_t s = overPixels[y * w + x], d = underPixels[y * w + x], ia = 255 - (s >> 24), expected = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        std::uint32_t c = ((s >> shift) & 0xFF) + (((d >> shift) & 0xFF) * ia + 127) / 255;
        expected |= std::min(c, 255u) << shift;
      }
      PixelRGBA p = image->pixelAt(x, y);
      PixelRGBA e{std::uint8_t(expected >> 16), std::uint8_t(expected >> 8), std::uint8_t(expected),
                  std::uint8_t(expected >> 24)};
      if (!(p == e) && wrong++ < 5) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  EXPECT_EQ(wrong, 0);
}

// Layers that show nothing inside the clip are drawn only once they come into view: a column
// taller than its scroll view draws what is on screen. A shadow that reaches into view, or a
// layer outside one clip but inside the target, is drawn at once.
TEST_F(CompositorTest, LayersOutOfViewAreDrawnWhenTheyComeIntoView) {
  Checker shown{kBlack, kWhite}, below{CGColor{1, 0, 0, 1}, CGColor{1, 0, 0, 1}}, shadowed{kBlack, kBlack},
      unclipped{kBlack, kWhite};
  auto root = CALayer::layer();
  root->setBounds(CGRectMake(0, 0, 100, 200));
  auto scroll = CALayer::layer();
  scroll->setFrame(CGRectMake(0, 0, 100, 100));
  scroll->setMasksToBounds(true);
  scroll->setBackgroundColor(kWhite);
  root->addSublayer(scroll);
  scroll->addSublayer(drawnLayer(shown, CGRectMake(0, 0, 100, 40)));
  auto belowLayer = drawnLayer(below, CGRectMake(0, 150, 100, 40));
  scroll->addSublayer(belowLayer);
  auto shadowLayer = drawnLayer(shadowed, CGRectMake(0, 104, 100, 40));
  shadowLayer->setShadowOpacity(1);
  shadowLayer->setShadowOffset(CGSizeMake(0, -10));
  scroll->addSublayer(shadowLayer);
  // Below the scroll view's clip, inside the root: on screen.
  auto free = CALayer::layer();
  free->setFrame(CGRectMake(0, 0, 100, 100));
  root->addSublayer(free);
  free->addSublayer(drawnLayer(unclipped, CGRectMake(0, 150, 100, 40)));

  auto first = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(shown.draws, 1);
  EXPECT_EQ(below.draws, 0);
  EXPECT_EQ(shadowed.draws, 1);
  EXPECT_EQ(unclipped.draws, 1);
  EXPECT_LT(first->pixelAt(50, 2 * 98).r, 200);  // the shadow shows above the layer's top

  scroll->setBounds(CGRectMake(0, 120, 100, 100));
  auto scrolled = CACompositor::imageOfLayer(*root, 2);
  ASSERT_TRUE(scrolled);
  EXPECT_EQ(below.draws, 1);
  EXPECT_EQ(shown.draws, 1);
  EXPECT_EQ(scrolled->pixelAt(50, 2 * 40), (PixelRGBA{255, 0, 0, 255}));
}
