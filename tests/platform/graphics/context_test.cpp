/*
 * Exercises the bitmap drawing context and the image-context stack built on it: which bitmap
 * layouts createBitmap accepts, where user-space coordinates land in the stored rows, how images,
 * global alpha and clipping are drawn, and how an image's orientation turns or mirrors what
 * drawInRect produces. Bitmap contexts start with the origin at the bottom left, while contexts
 * from UIGraphicsBeginImageContextWithOptions put point (0, 0) at the top-left pixel. Several
 * tests expect the image-context stack to be empty when they start, so each test ends every
 * context it begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"
#include "tests/platform/graphics/Fixtures.h"

using namespace platform;
using graphics_test::fixture;

namespace {

// True when each of the four channels, alpha included, is within tolerance of the wanted value; a
// tolerance of 0 demands an exact match.
bool near(const PixelRGBA& p, PixelRGBA want, int tolerance) {
  return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
         std::abs(p.b - want.b) <= tolerance && std::abs(p.a - want.a) <= tolerance;
}

std::string str(const PixelRGBA& p) {
  return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," + std::to_string(p.a) +
         ")";
}

// The pixel is read a second time only to print it when the check fails; img is anything with
// pixelAt, a CGImage here.
#define EXPECT_PIXEL(img, x, y, want, tol)          \
  EXPECT_TRUE(near((img).pixelAt(x, y), want, tol)) \
      << "pixel (" << (x) << "," << (y) << ") is " << str((img).pixelAt(x, y))

const PixelRGBA kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255},
    kBlack{0, 0, 0, 255}, kClear{0, 0, 0, 0};

// One createBitmap call and whether it must return a context (created) or null; a bytesPerRow of 0
// is accepted alongside explicit row lengths.
struct BitmapCase {
  const char* name;
  std::size_t width, height, bitsPerComponent, bytesPerRow;
  CGColorSpace space;
  CGBitmapInfo info;
  bool created;
};

class BitmapContexts : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(BitmapContexts, AcceptOnlyLayoutsTheyCanDraw) {
  const BitmapCase& c = GetParam();
  auto ctx = CGContext::createBitmap(c.width, c.height, c.bitsPerComponent, c.bytesPerRow, c.space, c.info);
  EXPECT_EQ(ctx != nullptr, c.created);
}

const CGColorSpace kRGB = CGColorSpace::deviceRGB();
// Accepted layouts all store 8-bit RGB in 32-bit words, with alpha premultiplied or skipped;
// 24-bit pixels, straight alpha, 16-bit components and grey are refused. A 4-pixel row needs 16
// bytes, so 16 and 64 pass while 12 is too short.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BitmapContexts,
    ::testing::Values(BitmapCase{"premultiplied_first", 4, 3, 8, 16, kRGB,
                                 kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, true},
                      BitmapCase{"premultiplied_last", 4, 3, 8, 0, kRGB, kCGImageAlphaPremultipliedLast, true},
                      BitmapCase{"skip_first", 4, 3, 8, 0, kRGB, kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Host,
                                 true},
                      BitmapCase{"skip_last", 4, 3, 8, 64, kRGB, kCGImageAlphaNoneSkipLast, true},
                      BitmapCase{"no_alpha_24_bits", 4, 3, 8, 0, kRGB, kCGImageAlphaNone, false},
                      BitmapCase{"straight_alpha", 4, 3, 8, 0, kRGB, kCGImageAlphaLast, false},
                      BitmapCase{"sixteen_bits", 4, 3, 16, 0, kRGB, kCGImageAlphaPremultipliedLast, false},
                      BitmapCase{"grey", 4, 3, 8, 0, CGColorSpace::deviceGray(), kCGImageAlphaPremultipliedLast, false},
                      BitmapCase{"rows_too_short", 4, 3, 8, 12, kRGB, kCGImageAlphaPremultipliedFirst, false},
                      BitmapCase{"zero_width", 0, 3, 8, 0, kRGB, kCGImageAlphaPremultipliedFirst, false},
                      BitmapCase{"too_large", 40000, 10, 8, 0, kRGB, kCGImageAlphaPremultipliedFirst, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BitmapContext, UserSpaceStartsAtTheBottomLeft) {
  auto ctx = CGContext::createBitmap(4, 3, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaPremultipliedFirst);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->getCTM(), CGAffineTransformIdentity);
  ctx->setFillColor({0, 1, 0, 1});
  // User-space y from 0 to 1 is the bottom row; makeImage stores rows top first, so it appears as
  // image row 2 and row 0 stays clear.
  ctx->fillRect(CGRectMake(0, 0, 4, 1));
  auto image = ctx->makeImage();
  ASSERT_TRUE(image);
  EXPECT_PIXEL(*image, 1, 2, kGreen, 0);  // last row of the bitmap
  EXPECT_PIXEL(*image, 1, 0, kClear, 0);

  // Later drawing leaves the snapshot alone.
  ctx->fillRect(CGRectMake(0, 0, 4, 3));
  // The earlier makeImage result must not share pixels with the context: filling the whole bitmap
  // afterwards leaves its row 0 clear.
  EXPECT_PIXEL(*image, 1, 0, kClear, 0);

  // Each call prepends to the CTM, so a point is scaled first and then translated: (1, 1) becomes
  // (2, 2), then (3, 4).
  ctx->translateCTM(1, 2);
  ctx->scaleCTM(2, 2);
  EXPECT_EQ(CGPointApplyAffineTransform({1, 1}, ctx->getCTM()), (CGPoint{3, 4}));
}

TEST(BitmapContext, DrawImageUprightIntoARect) {
  auto quadrants = UIImage::imageWithData(fixture("quadrants.jpg"))->CGImage();
  auto ctx = CGContext::createBitmap(40, 40, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaPremultipliedFirst);
  ASSERT_TRUE(ctx);
  // In bottom-left space: the rectangle covers bitmap columns 10...25 and rows 14...29.
  ctx->drawImage(CGRectMake(10, 10, 16, 16), *quadrants);
  auto image = ctx->makeImage();
  // The 16 x 16 destination splits into 8-pixel quadrants: columns 10 to 17 and 18 to 25, rows 14
  // to 21 and 22 to 29; each sample lies inside one, and the tolerance of 30 absorbs JPEG loss.
  EXPECT_PIXEL(*image, 13, 17, kRed, 30);  // top-left stays top-left
  EXPECT_PIXEL(*image, 22, 17, kGreen, 30);
  EXPECT_PIXEL(*image, 13, 26, kBlue, 30);
  EXPECT_PIXEL(*image, 22, 26, kWhite, 30);
  EXPECT_PIXEL(*image, 5, 5, kClear, 0);
  EXPECT_PIXEL(*image, 30, 20, kClear, 0);

  // Global alpha and clipping.
  auto ctx2 = CGContext::createBitmap(2, 1, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaPremultipliedFirst);
  // Saving before alpha and clip lets restoreGState undo both; the fill spans two pixels, but only
  // the clipped left one is painted.
  ctx2->saveGState();
  ctx2->setAlpha(0.5);
  ctx2->clipToRect(CGRectMake(0, 0, 1, 1));
  ctx2->setFillColor({0, 0, 1, 1});
  ctx2->fillRect(CGRectMake(0, 0, 2, 1));
  ctx2->restoreGState();
  auto half = ctx2->makeImage();
  // The expected pixel keeps blue at 255 with alpha 0.5 × 255, about 128 (tolerance 1), so pixelAt
  // must report colour not premultiplied by alpha.
  EXPECT_PIXEL(*half, 0, 0, (PixelRGBA{0, 0, 255, 128}), 1);
  EXPECT_PIXEL(*half, 1, 0, kClear, 0);
}

TEST(ImageContext, SizeScaleAndOpacity) {
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(10, 8), false, 0);  // the screen's scale, 2
  auto ctx = UIGraphicsGetCurrentContext();
  ASSERT_TRUE(ctx);
  // 10 x 8 points at scale 2 give a 20 x 16 pixel bitmap.
  EXPECT_EQ(ctx->width(), 20u);
  EXPECT_EQ(ctx->height(), 16u);
  ctx->setFillColor({1, 0, 0, 1});
  ctx->fillRect(CGRectMake(0, 0, 1, 1));  // one point at the top-left: 2 x 2 pixels
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale(), 2.0);
  EXPECT_EQ(image->size(), (CGSize{10, 8}));
  EXPECT_TRUE(image->CGImage()->hasAlpha());
  // Point (0, 0) is the top left here, so pixels 0 to 1 in both directions are red and (2, 2) is
  // not.
  EXPECT_PIXEL(*image->CGImage(), 1, 1, kRed, 0);
  EXPECT_PIXEL(*image->CGImage(), 2, 2, kClear, 0);

  // An opaque context reports no alpha, and an unfilled pixel reads as opaque black rather than
  // clear.
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(3, 3), true, 1);
  auto opaque = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->CGImage()->hasAlpha());
  EXPECT_PIXEL(*opaque->CGImage(), 1, 1, kBlack, 0);

  // Every pixel of an opaque image has full alpha, however wide its rows.
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(7, 2), true, 1);
  UIGraphicsGetCurrentContext()->setFillColor(CGColor{1, 0, 0, 1});
  UIGraphicsGetCurrentContext()->fillRect(CGRectMake(0, 0, 5, 2));
  auto wide = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  ASSERT_TRUE(wide);
  const CGImage& bits = *wide->CGImage();
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 7; ++x) {
      // Raw 32-bit words are read in host byte order, stepping by bytesPerRow, which may exceed 7
      // × 4, so any row padding is skipped; only columns 0 to 4 were filled.
      std::uint32_t word;
      std::memcpy(&word, bits.bytes() + y * bits.bytesPerRow() + x * 4, 4);
      EXPECT_EQ(word, x < 5 ? 0xFFFF0000u : 0xFF000000u) << "pixel (" << x << "," << y << ")";
    }
}

TEST(ImageContext, StackNestsAndSurvivesEmptySizes) {
  // Needs an empty stack on entry: asking for an image with no context at all returns null.
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);
  EXPECT_EQ(UIGraphicsGetImageFromCurrentImageContext(), nullptr);
  UIGraphicsBeginImageContext(CGSizeMake(4, 4));
  auto outer = UIGraphicsGetCurrentContext();
  UIGraphicsBeginImageContext(CGSizeZero);  // no pixels, no bitmap
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);
  EXPECT_EQ(UIGraphicsGetImageFromCurrentImageContext(), nullptr);
  // Ending the empty-size context still pops its entry, which brings the outer context back.
  UIGraphicsEndImageContext();
  EXPECT_EQ(UIGraphicsGetCurrentContext(), outer);

  auto pushed = CGContext::createBitmap(2, 2, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaPremultipliedFirst);
  // A pushed context joins the same stack but is not an image context, so only
  // UIGraphicsPopContext removes it.
  UIGraphicsPushContext(pushed);
  EXPECT_EQ(UIGraphicsGetCurrentContext(), pushed);
  EXPECT_EQ(UIGraphicsGetImageFromCurrentImageContext(), nullptr);  // not an image context
  UIGraphicsEndImageContext();                                      // ignored: the top was pushed
  EXPECT_EQ(UIGraphicsGetCurrentContext(), pushed);
  UIGraphicsPopContext();
  EXPECT_EQ(UIGraphicsGetCurrentContext(), outer);
  UIGraphicsEndImageContext();
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);
}

TEST(ImageDrawing, DrawInRectPlacesPixelsExactly) {
  auto rgba = UIImage::imageWithData(fixture("rgba.png"));
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(8, 6), false, 1);
  // The expected pixels put the first copy's corners at columns 2 and 5 of row 1, and the second
  // copy's first pixel at (4, 3) with its far corner at (7, 5); with tolerance 0 every sampled
  // pixel must be exact.
  rgba->drawInRect(CGRectMake(2, 1, 4, 3));
  rgba->drawAtPoint(CGPointMake(4, 3));  // overlaps the first copy
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  const CGImage& out = *image->CGImage();
  EXPECT_PIXEL(out, 2, 1, kRed, 0);
  EXPECT_PIXEL(out, 5, 1, kWhite, 0);
  EXPECT_PIXEL(out, 3, 2, kClear, 0);
  EXPECT_PIXEL(out, 1, 1, kClear, 0);
  EXPECT_PIXEL(out, 4, 3, kRed, 0);  // second copy's first pixel, over the first copy
  EXPECT_PIXEL(out, 7, 5, (PixelRGBA{0, 255, 255, 255}), 0);
}

struct OrientedCase {
  const char* file;
  // Colours at the centres of the shown quadrants: top-left, top-right, bottom-left, bottom-right.
  PixelRGBA tl, tr, bl, br;
};

class OrientedDrawing : public ::testing::TestWithParam<OrientedCase> {};

TEST_P(OrientedDrawing, TurnsTheBitmapAsTheOrientationSays) {
  const OrientedCase& c = GetParam();
  auto image = UIImage::imageWithData(fixture(c.file));
  ASSERT_TRUE(image);
  CGSize s = image->size();
  UIGraphicsBeginImageContextWithOptions(s, false, 1);
  image->drawInRect(CGRectMake(0, 0, s.width, s.height));
  auto shown = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  const CGImage& out = *shown->CGImage();
  auto w = static_cast<std::size_t>(s.width), h = static_cast<std::size_t>(s.height);
  // The quarter and three-quarter points of width and height are the quadrant centres, whatever
  // the fixture's size.
  EXPECT_PIXEL(out, w / 4, h / 4, c.tl, 30);
  EXPECT_PIXEL(out, 3 * w / 4, h / 4, c.tr, 30);
  EXPECT_PIXEL(out, w / 4, 3 * h / 4, c.bl, 30);
  EXPECT_PIXEL(out, 3 * w / 4, 3 * h / 4, c.br, 30);
}

// The stored bitmaps are red | green over blue | white.
INSTANTIATE_TEST_SUITE_P(Fixtures, OrientedDrawing,
                         ::testing::Values(OrientedCase{"quadrants.jpg", kRed, kGreen, kBlue, kWhite},
                                           // Turned a quarter clockwise.
                                           OrientedCase{"exif6.jpg", kBlue, kRed, kWhite, kGreen},
                                           // Turned a quarter anticlockwise.
                                           OrientedCase{"exif8_le.jpg", kGreen, kWhite, kRed, kBlue}));

TEST(ImageDrawing, AllMirroredAndTurnedOrientations) {
  auto bitmap = UIImage::imageWithData(fixture("quadrants.jpg"))->CGImage();
  struct Case {
    UIImageOrientation o;
    PixelRGBA tl, tr, bl, br;
  };
  // Same stored bitmap with the orientation set explicitly: Down is a half turn, so the top left
  // shows the stored bottom-right white; UpMirrored flips left to right, swapping red with green
  // and blue with white.
  const Case cases[] = {
      {UIImageOrientation::Down, kWhite, kBlue, kGreen, kRed},
      {UIImageOrientation::UpMirrored, kGreen, kRed, kWhite, kBlue},
      {UIImageOrientation::DownMirrored, kBlue, kWhite, kRed, kGreen},
      {UIImageOrientation::LeftMirrored, kRed, kBlue, kGreen, kWhite},
      {UIImageOrientation::RightMirrored, kWhite, kGreen, kBlue, kRed},
  };
  for (const Case& c : cases) {
    auto image = UIImage::imageWithCGImage(bitmap, 1, c.o);
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(16, 16), false, 1);
    image->drawInRect(CGRectMake(0, 0, 16, 16));
    auto shown = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    const CGImage& out = *shown->CGImage();
    // Names the orientation by its number so that a failure shows which case it came from.
    SCOPED_TRACE(static_cast<int>(c.o));
    EXPECT_PIXEL(out, 4, 4, c.tl, 30);
    EXPECT_PIXEL(out, 12, 4, c.tr, 30);
    EXPECT_PIXEL(out, 4, 12, c.bl, 30);
    EXPECT_PIXEL(out, 12, 12, c.br, 30);
  }
}

TEST(ImageDrawing, DrawWithAlphaAndWithoutContext) {
  auto rgba = UIImage::imageWithData(fixture("rgba.png"));
  rgba->drawInRect(CGRectMake(0, 0, 4, 3));  // no current context: nothing happens
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(4, 3), false, 1);
  // Opacity 0.5 on the red top-left pixel yields alpha about 128 with red still reported as 255,
  // as in the clipped fill above.
  rgba->drawInRect(CGRectMake(0, 0, 4, 3), 0.5);
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  EXPECT_PIXEL(*image->CGImage(), 0, 0, (PixelRGBA{255, 0, 0, 128}), 1);
}

}  // namespace
