#include <gtest/gtest.h>

#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImageView.h"

using namespace platform;

namespace {

// A 10 x 10 point image: a 2-point red frame around a green middle, at scale 2.
std::shared_ptr<UIImage> framedImage() {
  UIGraphicsBeginImageContextWithOptions({10, 10}, false, 2);
  auto ctx = UIGraphicsGetCurrentContext();
  ctx->setFillColor({1, 0, 0, 1});
  ctx->fillRect(CGRectMake(0, 0, 10, 10));
  ctx->setFillColor({0, 1, 0, 1});
  ctx->fillRect(CGRectMake(2, 2, 6, 6));
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return image;
}

PixelRGBA pixelOf(const CGImage& image, CGFloat x, CGFloat y, CGFloat scale) {
  return image.pixelAt(static_cast<std::size_t>(x * scale), static_cast<std::size_t>(y * scale));
}

TEST(ResizableImages, CapsKeepTheirSizeAndTheMiddleFillsTheRest) {
  auto plain = framedImage();
  for (auto mode : {UIImageResizingMode::Stretch, UIImageResizingMode::Tile}) {
    auto image = plain->resizableImageWithCapInsets(UIEdgeInsets{2, 2, 2, 2}, mode);
    EXPECT_EQ(image->capInsets(), (UIEdgeInsets{2, 2, 2, 2}));
    EXPECT_EQ(image->size(), CGSizeMake(10, 10));
    UIGraphicsBeginImageContextWithOptions({100, 40}, false, 1);
    image->drawInRect(CGRectMake(0, 0, 100, 40));
    auto drawn = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    const CGImage& px = *drawn->CGImage();
    // The 2-point frame stays 2 points wide on every side; the middle is green throughout.
    for (auto [x, y] : {std::pair<CGFloat, CGFloat>{1, 20}, {98.5, 20}, {50, 1}, {50, 38.5}, {0.5, 0.5}}) {
      auto p = pixelOf(px, x, y, 1);
      EXPECT_GT(p.r, 200) << x << "," << y;
      EXPECT_LT(p.g, 60) << x << "," << y;
    }
    for (auto [x, y] : {std::pair<CGFloat, CGFloat>{3, 20}, {50, 20}, {96.5, 20}, {50, 3}, {50, 36.5}}) {
      auto p = pixelOf(px, x, y, 1);
      EXPECT_GT(p.g, 200) << x << "," << y;
      EXPECT_LT(p.r, 60) << x << "," << y;
    }
  }
  // A plain image stretches as a whole: its frame grows with it.
  UIGraphicsBeginImageContextWithOptions({100, 100}, false, 1);
  plain->drawInRect(CGRectMake(0, 0, 100, 100));
  auto drawn = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  EXPECT_GT(pixelOf(*drawn->CGImage(), 15, 50, 1).r, 200);

  // Caps larger than the image are reduced; the older form leaves one stretchable pixel.
  auto big = plain->resizableImageWithCapInsets(UIEdgeInsets{0, 8, 0, 8});
  EXPECT_EQ(big->capInsets().left + big->capInsets().right, 10);
  auto old = plain->stretchableImageWithLeftCapWidth(4, 0);
  EXPECT_EQ(old->capInsets(), (UIEdgeInsets{0, 4, 0, 5}));
  EXPECT_EQ(old->resizingMode(), UIImageResizingMode::Stretch);
}

}  // namespace

namespace {

// An image whose pixels all differ from their neighbours (colour across, alpha down when it has
// alpha), so that a picture shifted by a pixel or cut in the wrong place shows.
std::shared_ptr<UIImage> stripedImage(CGSize size, CGFloat scale, bool alpha) {
  UIGraphicsBeginImageContextWithOptions(size, !alpha, scale);
  auto ctx = UIGraphicsGetCurrentContext();
  const int w = int(size.width * scale), h = int(size.height * scale);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ctx->setFillColor({(x * 37 % 256) / 255.0, (y * 53 % 256) / 255.0, ((x + y) * 11 % 256) / 255.0,
                         alpha ? 0.25 + 0.25 * ((x + 2 * y) % 4) : 1.0});
      ctx->fillRect(CGRectMake(x / scale, y / scale, 1 / scale, 1 / scale));
    }
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return image;
}

// Draws its image through drawRect whatever the case (a subclass never takes the shortcut).
class DrawnImageView : public UIImageView {
 public:
  using UIImageView::UIImageView;
};

// A plain image view shows an image that covers its bounds pixel for pixel as its layer's
// contents, without drawing it; every case must look exactly as the drawn picture does.
TEST(ImageViews, AnImageShownWithoutDrawingLooksAsTheDrawnOne) {
  struct Case {
    const char* name;
    CGSize image;
    bool alpha;
    CGRect bounds;
    UIViewContentMode mode;
    bool opaque;
    bool background;
    bool shortcut;  // expected: shown as the layer's contents
  };
  using M = UIViewContentMode;
  const Case cases[] = {
      {"fits exactly", {40, 30}, true, CGRectMake(0, 0, 40, 30), M::ScaleToFill, false, false, true},
      {"fill cuts the sides", {40, 30}, true, CGRectMake(0, 0, 30, 30), M::ScaleAspectFill, false, false, true},
      {"fill cuts top and bottom", {40, 30}, false, CGRectMake(0, 0, 40, 20), M::ScaleAspectFill, false, true, true},
      {"centred, larger, on half points", {40, 30}, true, CGRectMake(0, 0, 21, 17), M::Center, false, false, true},
      {"top left, larger", {40, 30}, false, CGRectMake(0, 0, 25, 25), M::TopLeft, false, false, true},
      {"bounds not at the origin", {40, 30}, true, CGRectMake(3, 2, 30, 30), M::ScaleAspectFill, false, false, true},
      {"background under an opaque image",
       {40, 30},
       false,
       CGRectMake(0, 0, 40, 30),
       M::ScaleToFill,
       false,
       true,
       true},
      {"background under a transparent one",
       {40, 30},
       true,
       CGRectMake(0, 0, 40, 30),
       M::ScaleToFill,
       false,
       true,
       true},
      {"smaller than the bounds", {40, 30}, true, CGRectMake(0, 0, 50, 50), M::Center, false, false, false},
      {"scaled", {40, 30}, true, CGRectMake(0, 0, 33, 33), M::ScaleAspectFill, false, false, false},
      {"between pixels", {40, 30}, true, CGRectMake(0, 0, 20.25, 20), M::Center, false, false, false},
      {"opaque view, transparent image", {40, 30}, true, CGRectMake(0, 0, 40, 30), M::ScaleToFill, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = stripedImage(c.image, 2, c.alpha);
    std::shared_ptr<CGImage> pictures[2];
    for (int drawn = 0; drawn < 2; ++drawn) {
      std::shared_ptr<UIImageView> view =
          drawn ? std::make_shared<DrawnImageView>(c.bounds) : std::make_shared<UIImageView>(c.bounds);
      view->setBounds(c.bounds);
      view->setContentMode(c.mode);
      view->setOpaque(c.opaque);
      if (c.background) view->setBackgroundColor(UIColor::colorWithRed(0.2, 0.4, 0.9, 1));
      view->setImage(image);
      pictures[drawn] = view->snapshotImage(2);
      ASSERT_TRUE(pictures[drawn]);
      const bool shown = view->layer()->contents() == image->CGImage();
      EXPECT_EQ(shown, !drawn && c.shortcut);
    }
    ASSERT_EQ(pictures[0]->width(), pictures[1]->width());
    ASSERT_EQ(pictures[0]->height(), pictures[1]->height());
    EXPECT_EQ(pictures[0]->copyRGBA(), pictures[1]->copyRGBA());
  }
}

}  // namespace
