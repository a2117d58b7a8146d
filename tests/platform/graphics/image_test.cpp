/*
 * Checks how UIImage is built from encoded data, from a CGImage, from a list of frames and by name
 * from the main bundle, and how it encodes back to PNG and JPEG. Sizes are in points: the bitmap's
 * pixel size divided by the scale, with width and height swapped when the orientation turns the
 * picture a quarter. Named lookups depend on the main screen's scale and on the bundle path that
 * each NamedImages test sets before it runs. The last test checks that screen changes made by one
 * test do not reach the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Bundle.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "tests/platform/graphics/Fixtures.h"

using namespace platform;
using graphics_test::fixture;
using graphics_test::fixturePath;

namespace {

// One fixture file decoded with a given scale, and the orientation and point size the resulting
// image must report.
struct OrientationCase {
  const char* file;
  CGFloat scale;
  UIImageOrientation orientation;
  CGSize size;  // points
};

class ImageWithData : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(ImageWithData, TakesScaleAndFileOrientation) {
  const OrientationCase& c = GetParam();
  auto image = UIImage::imageWithData(fixture(c.file), c.scale);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->imageOrientation(), c.orientation);
  EXPECT_EQ(image->scale(), c.scale);
  // exif8_le.jpg is 24 x 16 pixels; Left swaps that to 16 x 24, and scale 2 halves it to 8 x 12.
  // rgba.png, 4 x 3 pixels at scale 2, gives 2 x 1.5.
  EXPECT_EQ(image->size(), c.size);
  // A still image has no frame list and zero duration, even when it comes from the GIF fixture.
  EXPECT_TRUE(image->images().empty());
  EXPECT_EQ(image->duration(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ImageWithData,
                         ::testing::Values(OrientationCase{"quadrants.jpg", 1, UIImageOrientation::Up, {16, 16}},
                                           // The bitmap stays 24 x 16; shown turned, it is 16 x 24.
                                           OrientationCase{"exif6.jpg", 1, UIImageOrientation::Right, {16, 24}},
                                           OrientationCase{"exif8_le.jpg", 2, UIImageOrientation::Left, {8, 12}},
                                           OrientationCase{"rgba.png", 2, UIImageOrientation::Up, {2, 1.5}},
                                           // A GIF through the still decoder: its first frame.
                                           OrientationCase{"animated.gif", 1, UIImageOrientation::Up, {8, 6}},
                                           OrientationCase{"alpha.webp", 1, UIImageOrientation::Up, {6, 5}}));

TEST(ImageWithData, OrientedImageSharesTheBitmap) {
  auto image = UIImage::imageWithData(fixture("exif6.jpg"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->CGImage()->width(), 24u);
  // Down keeps width and height in place, so the 24 x 16 bitmap at scale 2 is 12 x 8 points, and
  // the new image points at the very same CGImage.
  auto other = UIImage::imageWithCGImage(image->CGImage(), 2.0, UIImageOrientation::Down);
  EXPECT_EQ(other->CGImage(), image->CGImage());
  EXPECT_EQ(other->size(), (CGSize{12, 8}));
  // A null bitmap gives no image at all rather than an empty one.
  EXPECT_EQ(UIImage::imageWithCGImage(nullptr), nullptr);
}

TEST(ImageEncoding, PNGRoundTripKeepsEveryPixel) {
  auto image = UIImage::imageWithData(fixture("rgba.png"));
  ASSERT_TRUE(image);
  std::optional<Data> png = UIImagePNGRepresentation(*image);
  ASSERT_TRUE(png);
  EXPECT_EQ(ImageSource::createWithData(*png)->type(), kUTTypePNG);
  auto again = UIImage::imageWithData(*png);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->CGImage()->hasAlpha());
  // PNG is lossless, so the decoded pixels must match byte for byte, alpha included.
  EXPECT_EQ(again->CGImage()->copyRGBA(), image->CGImage()->copyRGBA());

  // An opaque bitmap stays opaque.
  auto opaque = UIImage::imageWithData(fixture("quadrants.jpg"));
  // Encoding the JPEG fixture as PNG must not add an alpha channel the source never had.
  auto opaqueAgain = UIImage::imageWithData(*UIImagePNGRepresentation(*opaque));
  ASSERT_TRUE(opaqueAgain);
  EXPECT_FALSE(opaqueAgain->CGImage()->hasAlpha());
  EXPECT_EQ(opaqueAgain->CGImage()->copyRGBA(), opaque->CGImage()->copyRGBA());
}

TEST(ImageEncoding, JPEGRoundTripKeepsPictureAndOrientation) {
  auto image = UIImage::imageWithData(fixture("exif6.jpg"));
  ASSERT_TRUE(image);
  std::optional<Data> best = UIImageJPEGRepresentation(*image, 1.0);
  std::optional<Data> worst = UIImageJPEGRepresentation(*image, 0.0);
  ASSERT_TRUE(best);
  ASSERT_TRUE(worst);
  // Quality 0.0 must compress harder than 1.0, so its data is smaller.
  EXPECT_LT(worst->size(), best->size());
  auto again = UIImage::imageWithData(*best);
  ASSERT_TRUE(again);
  // The orientation travels as a tag rather than being drawn into the pixels, so the decoded image
  // is Right again with the same point size.
  EXPECT_EQ(again->imageOrientation(), UIImageOrientation::Right);
  EXPECT_EQ(again->size(), image->size());
  const CGImage& a = *image->CGImage();
  const CGImage& b = *again->CGImage();
  // Both bitmaps are compared unturned at 24 x 16: x 6 and 18 with y 4 and 12 are the centres of
  // its four 12 x 8 quadrants, and a tolerance of 12 absorbs the loss of one JPEG re-encode.
  for (std::size_t y : {4, 12})  // quadrant centres
    for (std::size_t x : {6, 18}) {
      EXPECT_NEAR(a.pixelAt(x, y).r, b.pixelAt(x, y).r, 12);
      EXPECT_NEAR(a.pixelAt(x, y).g, b.pixelAt(x, y).g, 12);
      EXPECT_NEAR(a.pixelAt(x, y).b, b.pixelAt(x, y).b, 12);
    }
  // Up images carry no orientation tag.
  auto up = UIImage::imageWithData(*UIImageJPEGRepresentation(*UIImage::imageWithData(fixture("quadrants.jpg")), 0.8));
  // up has already been through one JPEG round trip; encoding it again must leave the first
  // frame's properties with no orientation value.
  ASSERT_TRUE(up);
  EXPECT_FALSE(ImageSource::createWithData(*UIImageJPEGRepresentation(*up, 0.8))->propertiesAtIndex(0)->orientation);
}

TEST(AnimatedImage, HoldsFramesAndDuration) {
  auto source = ImageSource::createWithData(fixture("animated.gif"));
  std::vector<std::shared_ptr<UIImage>> frames;
  double total = 0;
  for (std::size_t i = 0; i < source->count(); ++i) {
    frames.push_back(UIImage::imageWithCGImage(source->createImageAtIndex(i), 2.0));
    total += source->frameDurationAtIndex(i);
  }
  // Per the FrameDelays table the frames last 0.1, 0.1 (0.01 read as 0.1), 0.25 and 0.1 (no delay
  // stated), which sum to 0.55.
  EXPECT_DOUBLE_EQ(total, 0.55);
  auto animated = UIImage::animatedImageWithImages(frames, total);
  ASSERT_TRUE(animated);
  ASSERT_EQ(animated->images().size(), 4u);
  EXPECT_EQ(animated->images()[2], frames[2]);
  EXPECT_DOUBLE_EQ(animated->duration(), 0.55);
  EXPECT_EQ(animated->scale(), 2.0);
  // Each frame is an 8 x 6 bitmap wrapped at scale 2, so the animation takes scale 2 and a 4 x 3
  // point size from its frames, and its CGImage is the first frame's.
  EXPECT_EQ(animated->size(), (CGSize{4, 3}));
  EXPECT_EQ(animated->CGImage(), frames[0]->CGImage());
  // An empty frame list gives no image.
  EXPECT_EQ(UIImage::animatedImageWithImages({}, 1.0), nullptr);
}

class NamedImages : public ::testing::Test {
 protected:
  // Every NamedImages test resolves names against the fixture bundle directory.
  void SetUp() override { Bundle::setMainBundlePath(fixturePath("bundle")); }
};

TEST_F(NamedImages, PreferTwoXOnARetinaScreen) {
  // The default profile has a scale-2 screen, so the lookup prefers the @2x file.
  ASSERT_EQ(UIScreen::mainScreen().scale(), 2.0);
  for (const char* name : {"icon", "icon.png"}) {
    // With or without the .png extension the name finds the same file.
    auto icon = UIImage::imageNamed(name);
    ASSERT_TRUE(icon) << name;
    EXPECT_EQ(icon->scale(), 2.0);
    // The @2x bitmap is 8 pixels wide, which at scale 2 is 4 points.
    EXPECT_EQ(icon->CGImage()->width(), 8u);
    EXPECT_EQ(icon->size(), (CGSize{4, 4}));
    EXPECT_EQ(icon->CGImage()->pixelAt(0, 0), (PixelRGBA{0, 0, 255, 255}));  // the @2x file is blue
  }
  // No @2x file: the plain one at scale 1.
  auto plain = UIImage::imageNamed("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scale(), 1.0);
  EXPECT_EQ(plain->size(), (CGSize{3, 3}));
  // An explicit extension other than png is loaded as given.
  auto banner = UIImage::imageNamed("banner.jpg");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->size(), (CGSize{6, 2}));
  EXPECT_EQ(UIImage::imageNamed("missing"), nullptr);
  EXPECT_EQ(UIImage::imageNamed("banner"), nullptr);  // no banner.png
  // An empty name finds nothing.
  EXPECT_EQ(UIImage::imageNamed(""), nullptr);
}

TEST_F(NamedImages, PlainFileOnAScaleOneScreen) {
  // Changes the shared main screen for the rest of this test; the Screen test below relies on this
  // not carrying over.
  UIScreen::mainScreen().setScale(1.0);
  auto icon = UIImage::imageNamed("icon");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->scale(), 1.0);
  EXPECT_EQ(icon->size(), (CGSize{4, 4}));
  // The plain file is red where the @2x file is blue, so this pixel shows which file was read.
  EXPECT_EQ(icon->CGImage()->pixelAt(0, 0), (PixelRGBA{255, 0, 0, 255}));
  // Asked for by its @2x name, a file still reads as scale 2.
  auto named2x = UIImage::imageNamed("icon@2x");
  ASSERT_TRUE(named2x);
  EXPECT_EQ(named2x->scale(), 2.0);
  auto file2x = UIImage::imageWithContentsOfFile(fixturePath("bundle/icon@2x.png"));
  ASSERT_TRUE(file2x);
  // The @2x suffix in a path sets scale 2 as well, so the 8-pixel bitmap is 4 x 4 points.
  EXPECT_EQ(file2x->size(), (CGSize{4, 4}));
}

TEST_F(NamedImages, KeptOncePerScaleAndName) {
  auto icon = UIImage::imageNamed("icon");
  ASSERT_TRUE(icon);
  EXPECT_EQ(UIImage::imageNamed("icon"), icon);  // the image already made, not decoded again
  EXPECT_NE(UIImage::imageNamed("icon.png"), nullptr);
  UIScreen::mainScreen().setScale(1.0);
  // After the scale change the same name must not come back as the scale-2 image kept above.
  auto plain = UIImage::imageNamed("icon");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scale(), 1.0);  // another scale finds its own file
  EXPECT_EQ(plain->CGImage()->pixelAt(0, 0), (PixelRGBA{255, 0, 0, 255}));
}

TEST(Screen, DeviceProfileResetsBetweenTests) {
  // Changed by the test before; every test starts from the default profile.
  EXPECT_EQ(UIScreen::mainScreen().scale(), 2.0);
  // Default bounds are 320 x 568 points; the setBounds below is the change the next test must not
  // see.
  EXPECT_EQ(UIScreen::mainScreen().bounds(), CGRectMake(0, 0, 320, 568));
  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 480));
  EXPECT_EQ(UIScreen::mainScreen().bounds().size.height, 480);
}

}  // namespace
