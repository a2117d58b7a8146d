#include <gtest/gtest.h>

#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"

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
