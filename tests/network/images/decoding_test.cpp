// Decoding of image bytes: content type sniffing, the multi-format decoder with stored
// orientations, animated GIFs and their frame delays, forced decoding and scale by key.

#include <gtest/gtest.h>

#include <filesystem>

#include "network/images/ImgCache.h"
#include "network/images/NSData+ImageContentType.h"
#include "network/images/UIImage+ForceDecode.h"
#include "network/images/UIImage+GIF.h"
#include "network/images/UIImage+MultiFormat.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/Screen.h"
#include "tests/network/images/ImageFixtures.h"

using namespace platform;
using namespace images_test;
using namespace std::string_view_literals;

namespace {

// Narrows each int to one byte with static_cast, so values above 255 wrap modulo 256. This lets a
// signature be written with byte values such as 0xFF that a char literal cannot carry portably.
Data bytes(std::initializer_list<int> values) {
  Data d;
  for (int v : values) d.push_back(static_cast<std::uint8_t>(v));
  return d;
}

// Copies the view byte for byte. Used with an sv literal, embedded zero bytes such as the one in
// the little-endian TIFF header are kept, where a plain C string would stop at the first zero.
Data text(std::string_view s) { return Data(s.begin(), s.end()); }

}  // namespace

// Each case goes through both the prefixed and the unprefixed sniffing function, which must agree.
// The RIFF rows show that the container header alone decides nothing: 11 bytes stop short of the
// four-character form tag and give nothing, 12 bytes ending in WEBP give webp, and a WAVE form
// gives nothing. Empty input and HTML give nullopt rather than a guessed type.
TEST(ImageContentType, FirstBytesDecideTheType) {
  struct Case {
    const char* what;
    Data data;
    std::optional<std::string> type;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF}), "image/jpeg"},
      {"png", bytes({0x89, 'P', 'N', 'G'}), "image/png"},
      {"gif", text("GIF89a"), "image/gif"},
      {"tiff little endian", text("II*\0"sv), "image/tiff"},
      {"tiff big endian", bytes({0x4D, 0x4D, 0x00, 0x2A}), "image/tiff"},
      {"riff of 11 bytes", text("RIFF\1\0\0\0WEB"sv), std::nullopt},
      {"riff webp of 12 bytes", text("RIFF\1\0\0\0WEBP"sv), "image/webp"},
      {"riff wave", text("RIFF\1\0\0\0WAVEfmt "sv), std::nullopt},
      {"html", text("<html>"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(img_contentTypeForImageData(c.data), c.type) << c.what;
    EXPECT_EQ(contentTypeForImageData(c.data), c.type) << c.what;
  }
  // A real encoded file must be recognised as well as the hand-made headers above.
  EXPECT_EQ(img_contentTypeForImageData(fixture("lossy.webp")), std::optional<std::string>("image/webp"));
  EXPECT_TRUE(imageDataHasPNGSignature(fixture("rgba.png")));
  // A signature one byte short is rejected, so the check needs the whole signature and not a
  // prefix of it.
  EXPECT_FALSE(imageDataHasPNGSignature(Data(ImgPNGSignature().begin(), ImgPNGSignature().end() - 1)));
  EXPECT_FALSE(imageDataHasPNGSignature(fixture("baseline.jpg")));
}

// Every still format must decode to one image with no frame list and scale 1. For the two oriented
// JPEGs the bitmap keeps its stored width and height, while size() reports the swapped, displayed
// dimensions.
TEST(MultiFormatDecoding, SizeScaleAndOrientationOfEachFormat) {
  struct Case {
    const char* file;
    std::size_t pixelWidth, pixelHeight;
    CGSize points;
    UIImageOrientation orientation;
  } cases[] = {
      {"rgba.png", 4, 3, {4, 3}, UIImageOrientation::Up},
      {"interlaced.png", 9, 7, {9, 7}, UIImageOrientation::Up},
      {"quadrants.jpg", 16, 16, {16, 16}, UIImageOrientation::Up},
      {"progressive.jpg", 64, 48, {64, 48}, UIImageOrientation::Up},
      // File orientation 6 is "right": the stored 24 x 16 bitmap shows as 16 x 24.
      {"exif6.jpg", 24, 16, {16, 24}, UIImageOrientation::Right},
      {"exif8_le.jpg", 24, 16, {16, 24}, UIImageOrientation::Left},
      {"lossy.webp", 12, 10, {12, 10}, UIImageOrientation::Up},
      {"alpha.webp", 6, 5, {6, 5}, UIImageOrientation::Up},
      {"still.gif", 5, 10, {5, 10}, UIImageOrientation::Up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Data data = fixture(c.file);
    auto image = img_imageWithData(data);
    ASSERT_TRUE(image);
    // An empty frame list marks a still image; one-frame GIFs also land here.
    EXPECT_TRUE(image->images().empty());
    EXPECT_EQ(image->CGImage()->width(), c.pixelWidth);
    EXPECT_EQ(image->CGImage()->height(), c.pixelHeight);
    EXPECT_EQ(image->scale(), 1.0);
    EXPECT_EQ(image->size(), c.points);
    EXPECT_EQ(image->imageOrientation(), c.orientation);
    // Reading the orientation straight from the bytes must agree with the orientation of the
    // decoded image.
    EXPECT_EQ(img_imageOrientationFromImageData(data), c.orientation);
  }
}

// Empty data, HTML and a cut-off JPEG all give a null image instead of an error value.
TEST(MultiFormatDecoding, BytesThatAreNoImageGiveNothing) {
  EXPECT_FALSE(img_imageWithData({}));
  EXPECT_FALSE(img_imageWithData(text("<html><body>not found</body></html>")));
  EXPECT_FALSE(img_animatedGIFWithData({}));
  // A truncated JPEG still has a header but no complete image.
  Data jpeg = fixture("baseline.jpg");
  // Twenty bytes still keep the JPEG start marker, so the data sniffs as JPEG, yet decoding must
  // fail.
  jpeg.resize(20);
  EXPECT_FALSE(img_imageWithData(jpeg));
  // Data that holds no orientation falls back to Up rather than failing.
  EXPECT_EQ(img_imageOrientationFromImageData(text("nothing")), UIImageOrientation::Up);
}

// Orientation values 1 to 8 are mapped one by one; anything outside that range (0, 9, -1) falls
// back to Up.
TEST(MultiFormatDecoding, FileOrientationTable) {
  const std::pair<int, UIImageOrientation> table[] = {
      {0, UIImageOrientation::Up},           {1, UIImageOrientation::Up},
      {2, UIImageOrientation::UpMirrored},   {3, UIImageOrientation::Down},
      {4, UIImageOrientation::DownMirrored}, {5, UIImageOrientation::LeftMirrored},
      {6, UIImageOrientation::Right},        {7, UIImageOrientation::RightMirrored},
      {8, UIImageOrientation::Left},         {9, UIImageOrientation::Up},
      {-1, UIImageOrientation::Up},
  };
  for (const auto& [value, orientation] : table)
    EXPECT_EQ(img_exifOrientationToiOSOrientation(value), orientation) << value;
}

// The fixture's total is 0.1 + 0.1 + 0.25 + 0.1 = 0.55 s. Three zero delays each become 0.1,
// giving 0.3. Delays of 5 cs are 0.05 s each, so ten frames give 0.5. Two delays of 2 cs give
// 0.04, since 0.02 s is above the 0.011 s floor.
TEST(AnimatedGIF, FramesDelaysAndTotalDuration) {
  struct Case {
    const char* what;
    Data data;
    std::size_t frames;
    double duration;
  } cases[] = {
      // 10 cs, 1 cs (under 0.011 s: 0.1), 25 cs, no control block (0.1).
      {"animated.gif fixture", fixture("animated.gif"), 4, 0.55},
      {"all delays zero", fixture("zero_delays.gif"), 3, 0.3},
      {"ten frames of 0.05 s", gifData(6, 4, std::vector<int>(10, 5)), 10, 0.5},
      {"0.02 s is kept", gifData(2, 2, {2, 2}), 2, 0.04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = img_imageWithData(c.data);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->images().size(), c.frames);
    // Delays pass through float, so the total is compared with a tolerance.
    EXPECT_NEAR(image->duration(), c.duration, 1e-6);
    // Frames carry the main screen's scale (2) and the orientation up.
    for (const auto& frame : image->images()) {
      EXPECT_EQ(frame->scale(), 2.0);
      EXPECT_EQ(frame->imageOrientation(), UIImageOrientation::Up);
    }
  }

  // Per-frame delays read directly from the image source. Index 1 shows the 1 cs delay raised to
  // 0.1 s.
  auto source = ImageSource::createWithData(fixture("animated.gif"));
  const float expected[] = {0.1f, 0.1f, 0.25f, 0.1f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(img_frameDurationAtIndex(i, *source), expected[i], 1e-6) << i;
  auto animated = img_animatedGIFWithData(fixture("animated.gif"));
  // The first frame keeps a 4 x 3 point size, and its top-left pixel decodes as opaque red.
  EXPECT_EQ(animated->images()[0]->size(), CGSizeMake(4, 3));
  EXPECT_EQ(animated->images()[0]->CGImage()->pixelAt(0, 0), (PixelRGBA{255, 0, 0, 255}));
}

// A GIF with a single frame comes back as a plain still image: no frames, zero duration, and scale
// 1 instead of the screen scale that animated frames get.
TEST(AnimatedGIF, SingleFrameGIFIsAStillImage) {
  auto image = img_animatedGIFWithData(fixture("still.gif"));
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->images().empty());
  EXPECT_EQ(image->duration(), 0);
  EXPECT_EQ(image->scale(), 1.0);
}

// Builds a temporary main bundle where the @2x name holds the four-frame animation and the plain
// name holds the one-frame still. The frame count then shows which file was chosen.
TEST(AnimatedGIF, NamedGIFPrefersTheDoubleScaleFileOnADoubleScaleScreen) {
  const std::string bundle = Sandbox::tmp() + "/bundle";
  std::filesystem::create_directories(bundle);
  std::filesystem::copy_file(graphicsFixturePath("animated.gif"), bundle + "/spinner@2x.gif");
  std::filesystem::copy_file(graphicsFixturePath("still.gif"), bundle + "/spinner.gif");
  std::filesystem::copy_file(graphicsFixturePath("palette.png"), bundle + "/logo.png");
  Bundle::setMainBundlePath(bundle);

  auto doubleScale = img_animatedGIFNamed("spinner");
  ASSERT_TRUE(doubleScale);
  // With the screen at scale 2, the @2x file wins and yields four frames.
  EXPECT_EQ(doubleScale->images().size(), 4u);

  // At scale 1 the plain file is chosen, which decodes as the 5 x 10 still.
  UIScreen::mainScreen().setScale(1);
  auto singleScale = img_animatedGIFNamed("spinner");
  ASSERT_TRUE(singleScale);
  EXPECT_TRUE(singleScale->images().empty());
  EXPECT_EQ(singleScale->size(), CGSizeMake(5, 10));

  // No GIF of that name: the platform's named image.
  auto png = img_animatedGIFNamed("logo");
  ASSERT_TRUE(png);
  // For a name with no GIF, the bundle's PNG of that name is returned at its own 5 x 4 size; an
  // unknown name gives null.
  EXPECT_EQ(png->size(), CGSizeMake(5, 4));
  EXPECT_FALSE(img_animatedGIFNamed("missing"));
  // Clears the bundle path so later lookups no longer resolve into this temporary directory.
  Bundle::setMainBundlePath("");
}

TEST(AnimatedGIF, ScalingAndCroppingKeepsTheCentreAndDrawsFramesOverEachOther) {
  // 100 x 50: red left quarter, blue middle half, green right quarter.
  std::vector<std::uint8_t> rgba(100 * 50 * 4);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      // Pixels are 4 bytes each and rows 100 pixels long, so the stride passed below is 400 bytes.
      // Pixel (x, y) starts at byte (y * 100 + x) * 4.
      std::uint8_t* p = &rgba[(y * 100 + x) * 4];
      // The vector starts zeroed, so each pixel only needs its alpha and one colour channel set.
      p[3] = 255;
      if (x < 25) p[0] = 255;
      else if (x < 75) p[2] = 255;
      else p[1] = 255;
    }
  auto first = UIImage::imageWithCGImage(CGImage::createFromRGBA(100, 50, false, rgba.data(), 400));
  // The second frame is transparent but for one white pixel row at the top.
  std::vector<std::uint8_t> clear(100 * 50 * 4, 0);
  for (int x = 0; x < 100; ++x) {
    std::uint8_t* p = &clear[x * 4];
    p[0] = p[1] = p[2] = p[3] = 255;
  }
  auto second = UIImage::imageWithCGImage(CGImage::createFromRGBA(100, 50, true, clear.data(), 400));
  // Two frames over 0.8 s in total; cropping must keep that duration.
  auto animated = UIImage::animatedImageWithImages({first, second}, 0.8);

  // A target equal to the current size, or a zero size, returns the very same object without
  // redrawing.
  EXPECT_EQ(img_animatedImageByScalingAndCroppingToSize(animated, CGSizeMake(100, 50)), animated);
  EXPECT_EQ(img_animatedImageByScalingAndCroppingToSize(animated, CGSizeZero), animated);

  // 100 x 50 into 50 x 50: the fill factor is max(50/100, 50/50) = 1, so the width stays 100 and
  // is cropped to the centre 50 points, x 25 to 75. That is exactly the blue band. At scale 2 the
  // 50-point result is 100 pixels wide.
  auto cropped = img_animatedImageByScalingAndCroppingToSize(animated, CGSizeMake(50, 50));
  ASSERT_TRUE(cropped);
  ASSERT_EQ(cropped->images().size(), 2u);
  EXPECT_DOUBLE_EQ(cropped->duration(), 0.8);
  EXPECT_EQ(cropped->size(), CGSizeMake(50, 50));
  EXPECT_EQ(cropped->scale(), 2.0);  // the main screen's
  const auto& one = *cropped->images()[0]->CGImage();
  ASSERT_EQ(one.width(), 100u);
  // Only the blue middle remains.
  for (std::size_t x : {4u, 50u, 95u}) EXPECT_EQ(one.pixelAt(x, 60), (PixelRGBA{0, 0, 255, 255})) << x;
  const auto& two = *cropped->images()[1]->CGImage();
  // The white top row of the second frame stays at row 0 after the crop.
  EXPECT_EQ(two.pixelAt(50, 0), (PixelRGBA{255, 255, 255, 255}));
  // The first frame shows through where the second is transparent.
  EXPECT_EQ(two.pixelAt(50, 60), (PixelRGBA{0, 0, 255, 255}));
}

// A rotated JPEG is rewrapped at scale 2, so forced decoding has to carry over a scale and an
// orientation that differ from the defaults.
TEST(ForceDecode, GivesADisplayReadyBitmapKeepingScaleAndOrientation) {
  auto jpeg = img_imageWithData(fixture("exif6.jpg"));
  auto jpegScaled = UIImage::imageWithCGImage(jpeg->CGImage(), 2.0, jpeg->imageOrientation());
  auto decoded = decodedImageWithImage(jpegScaled);
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded, jpegScaled);
  EXPECT_EQ(decoded->CGImage()->alphaInfo(), kCGImageAlphaNoneSkipFirst);
  EXPECT_FALSE(decoded->CGImage()->hasAlpha());
  EXPECT_EQ(decoded->scale(), 2.0);
  EXPECT_EQ(decoded->imageOrientation(), UIImageOrientation::Right);
  // Identical RGBA data means the bitmap is redrawn without applying the orientation; only the
  // metadata says Right.
  EXPECT_EQ(decoded->CGImage()->copyRGBA(), jpeg->CGImage()->copyRGBA());

  auto png = img_imageWithData(fixture("rgba.png"));
  auto decodedPNG = decodedImageWithImage(png);
  // A source with alpha becomes premultiplied-first, whereas the opaque JPEG above became
  // skip-first with no alpha.
  EXPECT_EQ(decodedPNG->CGImage()->alphaInfo(), kCGImageAlphaPremultipliedFirst);
  EXPECT_EQ(decodedPNG->CGImage()->pixelAt(0, 0), png->CGImage()->pixelAt(0, 0));
  EXPECT_EQ(decodedPNG->CGImage()->pixelAt(1, 1).a, 0);

  auto gif = img_imageWithData(fixture("animated.gif"));
  // Animated images come back as the same object; a null input gives null.
  EXPECT_EQ(decodedImageWithImage(gif), gif);
  EXPECT_FALSE(decodedImageWithImage(nullptr));
}

// A scale of 2 comes only from an @2x marker right before a final extension of three or four
// characters. A five-character extension, a query string after the extension, a key under 8
// characters, or no key at all gives 1.
TEST(ScaleFromKey, DoubleScaleMarkerBeforeAShortExtension) {
  struct Case {
    std::optional<std::string> key;
    double scale;
  } cases[] = {
      {"http://h/image@2x.png", 2.0},
      {"http://h/image@2x.jpeg", 2.0},
      {"http://h/image@2x.abcde", 1.0},
      {"a@2x.png", 2.0},  // exactly 8 characters
      {"@2x.png", 1.0},   // 7: too short
      {"http://h/image.png", 1.0},
      {"http://h/image@2x.png?v=1", 1.0},
      {std::nullopt, 1.0},
  };
  auto image = solidImage(8, 6);
  for (const auto& c : cases) {
    auto scaled = scaledImageForCacheKey(c.key, image);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->scale(), c.scale) << c.key.value_or("(nil)");
    // Only the scale changes; the same bitmap object is shared, not redrawn.
    EXPECT_EQ(scaled->CGImage(), image->CGImage());
  }
  auto oriented = UIImage::imageWithCGImage(image->CGImage(), 1, UIImageOrientation::Down);
  // The orientation of the input survives the rescale.
  EXPECT_EQ(scaledImageForCacheKey("x/y@2x.png", oriented)->imageOrientation(), UIImageOrientation::Down);
  EXPECT_FALSE(scaledImageForCacheKey("k", nullptr));

  // Animated images are rebuilt frame by frame with the same duration.
  auto gif = img_imageWithData(fixture("animated.gif"));
  auto scaled = scaledImageForCacheKey("http://h/a.gif", gif);
  ASSERT_EQ(scaled->images().size(), 4u);
  EXPECT_NEAR(scaled->duration(), gif->duration(), 1e-9);
  for (const auto& frame : scaled->images()) EXPECT_EQ(frame->scale(), 1.0);
  EXPECT_EQ(scaled->size(), CGSizeMake(8, 6));
}
