/*
 * Tests the image helpers on small synthetic bitmaps whose colours reveal where each pixel came
 * from. It covers proportional fit and fill rectangles, scaling, square and rectangle cuts,
 * rotation, rounded corners, grey conversion, cap insets by system version, the flat segmented
 * control, and PNG files under the temporary folder. Several helpers render at the device scale,
 * which these expectations take as 2, so their pixel sizes are twice their point sizes. The system
 * version is a setting on the shared current device; one test changes it and sets it back to
 * "7.0".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/util/FileUtil.h"
#include "app/util/UIImage+Utilities.h"
#include "app/util/UISegmentedControl+Flat.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIGeometry.h"

using namespace platform;

namespace {

// Opaque pure colours used as expected pixels; near() allows for blending at edges.
constexpr PixelRGBA kRed{255, 0, 0, 255};
constexpr PixelRGBA kBlue{0, 0, 255, 255};
constexpr PixelRGBA kGreen{0, 255, 0, 255};

// An image of scale 1 whose pixels come from the function.
std::shared_ptr<UIImage> makeImage(std::size_t w, std::size_t h, std::function<PixelRGBA(std::size_t, std::size_t)> f,
                                   CGFloat scale = 1) {
  // Rows are tightly packed at four bytes per pixel, so the stride passed on is w * 4.
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      PixelRGBA p = f(x, y);
      std::uint8_t* o = &rgba[(y * w + x) * 4];
      o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = p.a;
    }
  // The scale sets pixels per point, so scale 2 gives an image half as many points wide as it has
  // pixels.
  return UIImage::imageWithCGImage(CGImage::createFromRGBA(w, h, true, rgba.data(), w * 4), scale);
}

// Left half red, right half blue.
std::shared_ptr<UIImage> halves(std::size_t w, std::size_t h) {
  // Because x < w / 2 uses integer division, the middle column of an odd width is blue.
  return makeImage(w, h, [w](std::size_t x, std::size_t) { return x < w / 2 ? kRed : kBlue; });
}

// Each pixel tells where it came from: red = x, green = y (both below 256).
std::shared_ptr<UIImage> coordinates(std::size_t w, std::size_t h) {
  return makeImage(w, h, [](std::size_t x, std::size_t y) {
    // Values wrap past 255, so coordinates are unique only below 256.
    return PixelRGBA{std::uint8_t(x % 256), std::uint8_t(y % 256), 128, 255};
  });
}

PixelRGBA at(const std::shared_ptr<UIImage>& img, std::size_t x, std::size_t y) {
  return img->CGImage()->pixelAt(x, y);
}

bool near(PixelRGBA a, PixelRGBA b, int tol = 8) {
  // Channels are promoted to int, so the differences can go negative; the default tolerance is 8
  // per channel.
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
         std::abs(a.a - b.a) <= tol;
}

}  // namespace

TEST(ImageUtilities, ProportionalRectangles) {
  struct Case {
    CGSize source, target;
    bool fill;
    CGRect expected;
  };
  // Fit scales by the smaller ratio and centres the result: 200x100 into 100x100 scales by 0.5 to
  // 100x50 at y = (100 - 50) / 2 = 25. Fill uses the larger ratio: scale 1 keeps 200x100 at x =
  // (100 - 200) / 2 = -50. A 50x50 source that fills grows to 100x100.
  const Case cases[] = {
      {{200, 100}, {100, 100}, false, {{0, 25}, {100, 50}}}, {{200, 100}, {100, 100}, true, {{-50, 0}, {200, 100}}},
      {{100, 200}, {100, 100}, false, {{25, 0}, {50, 100}}}, {{100, 200}, {100, 100}, true, {{0, -50}, {100, 200}}},
      {{50, 50}, {100, 100}, true, {{0, 0}, {100, 100}}},    {{100, 100}, {100, 100}, false, {{0, 0}, {100, 100}}},
  };
  for (const auto& c : cases) {
    CGRect r = proportionalDrawRect(c.source, c.target, c.fill);
    EXPECT_TRUE(CGRectEqualToRect(r, c.expected))
        << c.source.width << "x" << c.source.height << (c.fill ? " fill" : " fit") << " gave " << r.origin.x << ","
        << r.origin.y << " " << r.size.width << "x" << r.size.height;
  }
}

TEST(ImageUtilities, FitLeavesTransparentBandsAndFillCutsTheOverflow) {
  auto img = halves(200, 100);
  auto fit = imageByScalingProportionallyToSize(*img, CGSizeMake(100, 100));
  ASSERT_TRUE(fit);
  // The fitted image keeps scale 1 and is 100 pixels wide, so this helper works in pixels, not at
  // the device scale.
  EXPECT_EQ(fit->scale(), 1);
  EXPECT_EQ(fit->CGImage()->width(), 100u);
  // The drawing covers rows 25 to 75, so rows 10 and 90 lie in the transparent bands.
  EXPECT_EQ(at(fit, 50, 10).a, 0) << "top band above (0, 25)";
  EXPECT_EQ(at(fit, 50, 90).a, 0) << "bottom band below 75";
  EXPECT_TRUE(near(at(fit, 20, 30), kRed));
  EXPECT_TRUE(near(at(fit, 80, 70), kBlue));

  // Both fill helpers must give the same centred cut. Output x 25 maps to source x 75, which is
  // still red, and output x 75 maps to source x 125, which is blue.
  for (auto& fill : {imageByScalingProportionallyToMinimumSize(*img, CGSizeMake(100, 100)),
                     imageByScalingAndCroppingForSize(*img, CGSizeMake(100, 100))}) {
    ASSERT_TRUE(fill);
    EXPECT_TRUE(near(at(fill, 25, 2), kRed)) << "drawn at (-50, 0, 200, 100): the middle of the image";
    EXPECT_TRUE(near(at(fill, 75, 97), kBlue));
  }
  auto thumb = thumbnailImage(*img, CGSizeMake(10, 10));  // 20 x 20 pixels on a scale-2 screen
  ASSERT_TRUE(thumb);
  // The two halves keep their sides: pixel 5 is red and pixel 15 is blue.
  EXPECT_EQ(thumb->CGImage()->width(), 20u);
  EXPECT_TRUE(near(at(thumb, 5, 10), kRed));
  EXPECT_TRUE(near(at(thumb, 15, 10), kBlue));
}

TEST(ImageUtilities, CutsTakeWholePixels) {
  // 300x200 is cut to its shorter side and centred at (300 - 200) / 2 = 50, which the red channel
  // of the first pixel records.
  auto square = squareImage(*coordinates(300, 200));
  ASSERT_TRUE(square);
  EXPECT_EQ(square->CGImage()->width(), 200u);
  EXPECT_EQ(square->CGImage()->height(), 200u);
  EXPECT_EQ(at(square, 0, 0).r, 50) << "cut at (50, 0)";
  // For 201x300 the centred offset is (300 - 201) / 2 = 49.5, and the expected 50 shows it rounded
  // to a whole pixel.
  square = squareImage(*coordinates(201, 300));
  EXPECT_EQ(square->CGImage()->width(), 201u);
  EXPECT_EQ(at(square, 0, 0).g, 50) << "cut at (0, 50)";

  // For a scale-1 image the rectangle is in pixels, so the first pixel carries x 10 and y 20.
  auto part = imageAtRect(*coordinates(100, 100), CGRectMake(10, 20, 30, 40));
  EXPECT_EQ(part->CGImage()->width(), 30u);
  EXPECT_EQ(at(part, 0, 0).r, 10);
  EXPECT_EQ(at(part, 0, 0).g, 20);
  EXPECT_FALSE(cropImageWithRect(nullptr, CGRectMake(0, 0, 1, 1)));
  // A rectangle wholly outside the image gives nothing. One partly outside is cut to the overlap,
  // so columns 5 to 10 give width 5.
  EXPECT_FALSE(cropImageWithRect(coordinates(10, 10), CGRectMake(20, 20, 5, 5))) << "outside the bitmap";
  auto clipped = cropImageWithRect(coordinates(10, 10), CGRectMake(5, 5, 20, 20));
  EXPECT_EQ(clipped->CGImage()->width(), 5u) << "held to the bitmap";
}

TEST(ImageUtilities, CropToSizeFillsThenCutsTheCentre) {
  auto crop = cropImageWithSize(halves(200, 100), CGSizeMake(50, 50));
  ASSERT_TRUE(crop);
  // Resized to 100 x 50 points at the device's scale 2, the centred 50 x 50 points cut.
  EXPECT_EQ(crop->CGImage()->width(), 100u);
  EXPECT_EQ(crop->CGImage()->height(), 100u);
  // Pixel 25 of the cut comes from the red part of the source and pixel 75 from the blue part.
  EXPECT_TRUE(near(at(crop, 25, 50), kRed));
  EXPECT_TRUE(near(at(crop, 75, 50), kBlue));
  EXPECT_FALSE(cropImageWithSize(nullptr, CGSizeMake(5, 5)));
  // Resizing by 0.5 gives an image 100 points wide at the device scale of 2.
  auto half = resizedImage(halves(200, 100), 0.5);
  EXPECT_EQ(half->size().width, 100);
  EXPECT_EQ(half->scale(), 2);
  EXPECT_FALSE(resizedImage(nullptr, 2));
}

TEST(ImageUtilities, AQuarterTurnClockwise) {
  // 30 x 20 with a red top band: turned clockwise the band stands on the right.
  auto img = makeImage(30, 20, [](std::size_t, std::size_t y) { return y < 5 ? kRed : kGreen; });
  // 30x20 becomes 20x30, and the top rows move to the right-hand columns, so x 18 is red and x 2
  // is green.
  auto turned = imageRotatedByDegrees(*img, 90);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->CGImage()->width(), 20u);
  EXPECT_EQ(turned->CGImage()->height(), 30u);
  EXPECT_TRUE(near(at(turned, 18, 15), kRed));
  EXPECT_TRUE(near(at(turned, 2, 15), kGreen));
  // Turning back by a quarter turn in negative radians restores the width of 30 with the band at
  // the top.
  auto back = imageRotatedByRadians(*turned, -M_PI / 2);
  EXPECT_EQ(back->CGImage()->width(), 30u);
  EXPECT_TRUE(near(at(back, 15, 1), kRed));
  EXPECT_TRUE(near(at(back, 15, 18), kGreen));
}

TEST(ImageUtilities, RoundedCornersWithABorder) {
  auto img = makeImage(40, 40, [](std::size_t, std::size_t) { return kGreen; });
  // Radius 10 clears the corner pixels. With no colour and a width of 0, no border is drawn.
  auto rounded = round(img, 10, nullptr, 0);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(at(rounded, 0, 0).a, 0);
  EXPECT_EQ(at(rounded, 39, 39).a, 0);
  EXPECT_TRUE(near(at(rounded, 20, 20), kGreen));
  EXPECT_TRUE(near(at(rounded, 20, 0), kGreen)) << "the straight edges stay";
  // A red border of width 3 covers row 1 along the top edge, while the centre stays green.
  auto bordered = round(img, 10, UIColor::redColor(), 3);
  EXPECT_TRUE(near(at(bordered, 20, 1), kRed));
  EXPECT_TRUE(near(at(bordered, 20, 20), kGreen));
}

TEST(ImageUtilities, GreyConversionGivesAGreyImage) {
  auto img = makeImage(4, 2, [](std::size_t x, std::size_t) { return x < 2 ? kRed : kBlue; });
  auto grey = convertImageToGrayScale(*img);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->scale(), 1);
  EXPECT_EQ(grey->CGImage()->width(), 4u);
  for (std::size_t x = 0; x < 4; ++x) {
    PixelRGBA p = at(grey, x, 1);
    // Every grey pixel has equal red, green, and blue channels.
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.g, p.b);
  }
  EXPECT_NEAR(at(grey, 0, 0).r, 76, 2) << "luminance of red";
  EXPECT_NEAR(at(grey, 3, 0).r, 29, 2) << "luminance of blue";
  EXPECT_FALSE(convertImageToGrayScale(*makeImage(
      1, 1, [](auto, auto) { return kRed; }, 2)))
      << "half a point has no whole pixel";
}

TEST(ImageUtilities, StretchableImagesAndTheFlatSegmentedControl) {
  auto img = makeImage(21, 11, [](auto, auto) { return kGreen; });
  struct Case {
    const char* version;
    UIEdgeInsets insets;
    UIImageResizingMode mode;
  };
  // A 21x11 image gets caps at its centre pixel: top 11 / 2 = 5 and left 21 / 2 = 10. Version 7.0
  // stretches the middle and 5.1 tiles it.
  const Case cases[] = {{"7.0", UIEdgeInsetsMake(5, 10, 5, 10), UIImageResizingMode::Stretch},
                        {"5.1", UIEdgeInsetsMake(5, 10, 5, 10), UIImageResizingMode::Tile}};
  for (const auto& c : cases) {
    // The version lives on the shared device object, so later tests see it until it is set back.
    UIDevice::currentDevice().setSystemVersion(c.version);
    auto r = resizableImage(*img);
    EXPECT_EQ(r->capInsets(), c.insets) << c.version;
    EXPECT_EQ(r->resizingMode(), c.mode) << c.version;
  }
  UIDevice::currentDevice().setSystemVersion("4.3");
  auto old = resizableImage(*img);
  // For 4.3 only the left and top caps are checked.
  EXPECT_EQ(old->capInsets().left, 10);
  EXPECT_EQ(old->capInsets().top, 5);
  UIDevice::currentDevice().setSystemVersion("7.0");

  // Radius 4 gives a 9x9 point image, 2 * 4 + 1, with 4-point caps on each side so only the centre
  // point stretches. At scale 2, pixel (9, 9) is that centre.
  auto flat = imageWithColor(UIColor::redColor(), 4);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->size().width, 9);
  EXPECT_EQ(flat->size().height, 9);
  EXPECT_EQ(flat->capInsets(), UIEdgeInsetsMake(4, 4, 4, 4));
  EXPECT_TRUE(near(at(flat, 9, 9), kRed)) << "the middle is filled";
  EXPECT_EQ(at(flat, 0, 0).a, 0) << "the corner is rounded";
  // The button image has the same size and fill.
  auto button = buttonImageWithColor(UIColor::redColor(), 4);
  EXPECT_EQ(button->size().width, 9);
  EXPECT_TRUE(near(at(button, 9, 9), kRed));

  UISegmentedControl control({"待处理", "已完成"});
  // setupFlat sets a one-point border, clips to the bounds, and supplies background images for the
  // normal and selected states plus a divider image.
  setupFlat(control);
  EXPECT_EQ(control.layer()->borderWidth(), 1);
  CGColor border = *control.layer()->borderColor();
  // The border's red component, scaled from 0–1 to 0–255, must be 166 within half a unit, the same
  // red as the selected background.
  EXPECT_NEAR(border.red * 255, 166, 0.5);
  EXPECT_TRUE(control.layer()->masksToBounds());
  auto selected = control.backgroundImageForState(UIControlStateSelected);
  ASSERT_TRUE(selected);
  EXPECT_TRUE(near(at(selected, 0, 0), PixelRGBA{166, 39, 64, 255}, 2));
  EXPECT_TRUE(near(at(control.backgroundImageForState(UIControlStateNormal), 0, 0), PixelRGBA{255, 255, 255, 255}));
  EXPECT_TRUE(control.dividerImageForLeftSegmentState(UIControlStateSelected, UIControlStateNormal));
  auto attrs = control.titleTextAttributesForState(UIControlStateNormal);
  // The normal title attributes carry a colour object under "NSColor".
  EXPECT_TRUE(attrs.get("NSColor").asObject<UIColor>());
}

TEST(ImageUtilities, PngFilesInTheTemporaryFolderRoundTrip) {
  auto img = coordinates(12, 8);
  // With no folder, only the last path component of the name, pic.png, is stored directly in the
  // temporary folder.
  ASSERT_TRUE(saveFile("https://img.example/a/b/pic.png", std::nullopt, *img));
  std::string tmp = FileUtil::temporaryDirectory();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(tmp) / "pic.png")) << "last path component, folder itself";
  auto back = checkImageDownloadedWithImageName("pic.png", std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CGImage()->width(), 12u);
  // A pixel read back equals the original, so these values survive the PNG round trip exactly.
  EXPECT_EQ(at(back, 7, 5), at(img, 7, 5));

  ASSERT_TRUE(saveFile("thumb.png", "covers/big", *img));
  EXPECT_TRUE(checkImageDownloadedWithImageName("thumb.png", "covers/big"));
  ASSERT_TRUE(saveFile("thumb.png", "covers/big", *coordinates(3, 3))) << "replaces the file";
  // The width of 3 read back shows that the second save replaced the file.
  EXPECT_EQ(checkImageDownloadedWithImageName("thumb.png", "covers/big")->CGImage()->width(), 3u);

  // A missing name or a missing file gives no image.
  EXPECT_FALSE(checkImageDownloadedWithImageName(std::nullopt, std::nullopt));
  EXPECT_FALSE(checkImageDownloadedWithImageName("missing.png", std::nullopt));
  // A folder or name that would leave the temporary folder is refused, and nothing is created next
  // to that folder.
  EXPECT_FALSE(saveFile("x.png", "../outside", *img)) << "the folder stays inside the temporary folder";
  EXPECT_FALSE(saveFile("..", std::nullopt, *img));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp).parent_path() / "outside"));
}
