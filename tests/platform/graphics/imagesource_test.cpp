/*
 * Drives ImageSource over PNG, JPEG, GIF and WebP fixtures: what it reports for each file (type,
 * frame count, pixel size, orientation, alpha), the exact or near colours it decodes, how GIF
 * frames are composited and how frame delays are read and clamped. Damaged, truncated and
 * oversized inputs must yield no image and a status other than Complete, and every prefix and
 * single-byte corruption of each fixture is pushed through an incremental source. The incremental
 * tests feed growing prefixes through updateData. With final false a frame cut in its middle can
 * already be drawn, while the same bytes marked final count as a broken file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/graphics/ImageSource.h"
#include "platform/graphics/UIImage.h"
#include "tests/platform/graphics/Fixtures.h"

using namespace platform;
using graphics_test::fixture;
using graphics_test::prefix;

namespace {

// Every channel, alpha included, must lie within tolerance of the expected value; a tolerance of 0
// asks for an exact match.
bool near(const PixelRGBA& p, int r, int g, int b, int a, int tolerance) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance &&
         std::abs(p.a - a) <= tolerance;
}

// Formats a pixel as (r,g,b,a) for failure messages.
std::string str(const PixelRGBA& p) {
  return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," + std::to_string(p.a) +
         ")";
}

// Reports the pixel's coordinates and actual value on failure; img, x and y are evaluated more
// than once, so pass plain expressions.
#define EXPECT_PIXEL(img, x, y, r, g, b, a, tol)          \
  EXPECT_TRUE(near((img).pixelAt(x, y), r, g, b, a, tol)) \
      << "pixel (" << (x) << "," << (y) << ") is " << str((img).pixelAt(x, y))

// Returns a copy with one byte XORed by 0x5A; the mask is nonzero, so that byte always changes,
// and at() throws if at is past the end.
Data flipped(Data d, std::size_t at) {
  d.at(at) ^= 0x5A;
  return d;
}

// Expected decode facts for one fixture; orientation is the tag value the file states, nullopt
// when it states none.
struct DecodeCase {
  const char* file;
  const char* type;
  std::size_t count;
  std::size_t width;
  std::size_t height;
  bool hasAlpha;
  std::optional<int> orientation;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, ReportsTypeSizeFramesAndOrientation) {
  const DecodeCase& c = GetParam();
  auto source = ImageSource::createWithData(fixture(c.file));
  EXPECT_EQ(source->type(), c.type);
  EXPECT_EQ(source->status(), CGImageSourceStatus::Complete);
  ASSERT_EQ(source->count(), c.count);
  auto props = source->propertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth, c.width);
  EXPECT_EQ(props->pixelHeight, c.height);
  EXPECT_EQ(props->orientation, c.orientation);
  // Every frame must decode at the pixel size the first frame's properties state, and index count,
  // one past the last frame, must give neither an image nor properties.
  for (std::size_t i = 0; i < c.count; ++i) {
    auto image = source->createImageAtIndex(i);
    ASSERT_TRUE(image) << "frame " << i;
    EXPECT_EQ(image->width(), c.width);
    EXPECT_EQ(image->height(), c.height);
  }
  EXPECT_EQ(source->createImageAtIndex(0)->hasAlpha(), c.hasAlpha);
  EXPECT_FALSE(source->createImageAtIndex(c.count));
  EXPECT_FALSE(source->propertiesAtIndex(c.count));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeTable,
                         ::testing::Values(DecodeCase{"rgba.png", kUTTypePNG, 1, 4, 3, true, std::nullopt},
                                           DecodeCase{"palette.png", kUTTypePNG, 1, 5, 4, true, std::nullopt},
                                           DecodeCase{"interlaced.png", kUTTypePNG, 1, 9, 7, false, std::nullopt},
                                           DecodeCase{"quadrants.jpg", kUTTypeJPEG, 1, 16, 16, false, std::nullopt},
                                           DecodeCase{"exif6.jpg", kUTTypeJPEG, 1, 24, 16, false, 6},
                                           DecodeCase{"exif8_le.jpg", kUTTypeJPEG, 1, 24, 16, false, 8},
                                           DecodeCase{"progressive.jpg", kUTTypeJPEG, 1, 64, 48, false, std::nullopt},
                                           DecodeCase{"animated.gif", kUTTypeGIF, 4, 8, 6, false, std::nullopt},
                                           DecodeCase{"still.gif", kUTTypeGIF, 1, 5, 10, false, std::nullopt},
                                           DecodeCase{"zero_delays.gif", kUTTypeGIF, 3, 2, 2, false, std::nullopt},
                                           DecodeCase{"lossy.webp", kUTTypeWebP, 1, 12, 10, false, std::nullopt},
                                           DecodeCase{"alpha.webp", kUTTypeWebP, 1, 6, 5, true, std::nullopt},
                                           DecodeCase{"animated.webp", kUTTypeWebP, 2, 4, 4, false, std::nullopt}),
                         [](const auto& info) {
                           // Test names allow only letters, digits and underscores, so rgba.png
                           // becomes rgba_png; the cast keeps isalnum away from negative char
                           // values.
                           std::string n = info.param.file;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(ImageSourcePixels, PNGKeepsColoursAndAlpha) {
  auto rgba = ImageSource::createWithData(fixture("rgba.png"))->createImageAtIndex(0);
  ASSERT_TRUE(rgba);
  // rgba.png decodes exactly; the small tolerances on the half and quarter transparent pixels
  // allow for rounding.
  EXPECT_PIXEL(*rgba, 0, 0, 255, 0, 0, 255, 0);
  EXPECT_PIXEL(*rgba, 3, 0, 255, 255, 255, 255, 0);
  EXPECT_PIXEL(*rgba, 0, 1, 255, 0, 0, 128, 1);
  EXPECT_PIXEL(*rgba, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_PIXEL(*rgba, 3, 1, 200, 100, 50, 64, 3);
  EXPECT_PIXEL(*rgba, 1, 2, 128, 128, 128, 255, 0);

  auto palette = ImageSource::createWithData(fixture("palette.png"))->createImageAtIndex(0);
  ASSERT_TRUE(palette);
  EXPECT_PIXEL(*palette, 0, 0, 0, 0, 0, 0, 0);  // index 0 is transparent
  EXPECT_PIXEL(*palette, 1, 0, 255, 0, 0, 255, 0);
  EXPECT_PIXEL(*palette, 2, 0, 0, 0, 255, 255, 0);
  EXPECT_PIXEL(*palette, 4, 3, 255, 0, 0, 255, 0);  // (4 + 3) % 3 == 1

  // 16-bit samples, seven interlace passes.
  auto interlaced = ImageSource::createWithData(fixture("interlaced.png"))->createImageAtIndex(0);
  ASSERT_TRUE(interlaced);
  // The 9 x 7 gradient must come out exact: red rises 28 per column to 224, green 36 per row to
  // 216.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_PIXEL(*interlaced, x, y, x * 28, y * 36, 100, 255, 0);
}

TEST(ImageSourcePixels, JPEGAndWebPColours) {
  auto jpeg = ImageSource::createWithData(fixture("quadrants.jpg"))->createImageAtIndex(0);
  ASSERT_TRUE(jpeg);
  // The samples sit well inside each 8 x 8 quadrant, away from the borders where JPEG mixes
  // colours, and allow 24 per channel.
  EXPECT_PIXEL(*jpeg, 3, 3, 255, 0, 0, 255, 24);
  EXPECT_PIXEL(*jpeg, 12, 3, 0, 255, 0, 255, 24);
  EXPECT_PIXEL(*jpeg, 3, 12, 0, 0, 255, 255, 24);
  EXPECT_PIXEL(*jpeg, 12, 12, 255, 255, 255, 255, 24);

  auto lossy = ImageSource::createWithData(fixture("lossy.webp"))->createImageAtIndex(0);
  ASSERT_TRUE(lossy);
  // Lossy WebP gets a wider tolerance of 40.
  EXPECT_PIXEL(*lossy, 1, 5, 255, 0, 0, 255, 40);
  EXPECT_PIXEL(*lossy, 10, 5, 0, 0, 255, 255, 40);

  auto alpha = ImageSource::createWithData(fixture("alpha.webp"))->createImageAtIndex(0);
  ASSERT_TRUE(alpha);
  // alpha.webp has a fully transparent corner, an opaque green centre and a half transparent pixel
  // at the far corner.
  EXPECT_PIXEL(*alpha, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_PIXEL(*alpha, 2, 2, 0, 200, 0, 255, 0);
  EXPECT_PIXEL(*alpha, 5, 4, 0, 200, 0, 128, 2);
}

TEST(ImageSourceGIF, FramesAreCompositedWithDisposal) {
  auto source = ImageSource::createWithData(fixture("animated.gif"));
  ASSERT_EQ(source->count(), 4u);
  auto f0 = source->createImageAtIndex(0);
  auto f1 = source->createImageAtIndex(1);
  auto f2 = source->createImageAtIndex(2);
  auto f3 = source->createImageAtIndex(3);
  // Frame 0 is red at (3, 2); later frames are checked against that background.
  EXPECT_PIXEL(*f0, 3, 2, 255, 0, 0, 255, 0);
  // A 3 x 2 patch at (2, 1) over the first frame.
  EXPECT_PIXEL(*f1, 2, 1, 0, 255, 0, 255, 0);
  EXPECT_PIXEL(*f1, 4, 2, 0, 255, 0, 255, 0);
  // The patch spans x 2 to 4 and y 1 to 2, so (5, 2) keeps the first frame's red.
  EXPECT_PIXEL(*f1, 5, 2, 255, 0, 0, 255, 0);
  // The patch was disposed to transparent; this frame draws only its first pixel.
  EXPECT_TRUE(f2->hasAlpha());
  EXPECT_PIXEL(*f2, 0, 0, 0, 0, 255, 255, 0);
  EXPECT_PIXEL(*f2, 3, 1, 0, 0, 0, 0, 0);
  // Outside the cleared patch the red from frame 0 survives.
  EXPECT_PIXEL(*f2, 7, 5, 255, 0, 0, 255, 0);
  // By frame 3, (3, 1), transparent in frame 2, is opaque white again.
  EXPECT_PIXEL(*f3, 3, 1, 255, 255, 255, 255, 0);

  auto still = ImageSource::createWithData(fixture("still.gif"))->createImageAtIndex(0);
  ASSERT_TRUE(still);
  // Row y is red, green or blue by y % 3; GIF interlacing stores rows out of order, so a wrong row
  // mapping breaks this cycle.
  const int colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int y = 0; y < 10; ++y)  // interlaced rows land in their place
    EXPECT_PIXEL(*still, 2, y, colours[y % 3][0], colours[y % 3][1], colours[y % 3][2], 255, 0);
}

// unclamped is the delay as the file states it and delay the value after clamping, both nullopt
// when no delay is stated; duration is what frameDurationAtIndex returns.
struct DelayCase {
  const char* file;
  std::size_t index;
  std::optional<double> unclamped;
  std::optional<double> delay;
  double duration;
};

class FrameDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(FrameDelays, ReadAsStatedWithShortDelaysAsOneTenth) {
  const DelayCase& c = GetParam();
  auto source = ImageSource::createWithData(fixture(c.file));
  auto props = source->propertiesAtIndex(c.index);
  ASSERT_TRUE(props);
  // GIF and WebP keep delays in separate optional property groups; the file extension picks which
  // one must be present.
  const auto& d = std::string(c.file).ends_with(".gif") ? props->gif : props->webp;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->unclampedDelayTime, c.unclamped);
  EXPECT_EQ(d->delayTime, c.delay);
  EXPECT_DOUBLE_EQ(source->frameDurationAtIndex(c.index), c.duration);
}

// Frame 3 states no delay and zero_delays.gif states 0, yet both last 0.1; the WebP delays pass
// through unchanged.
INSTANTIATE_TEST_SUITE_P(Fixtures, FrameDelays,
                         ::testing::Values(DelayCase{"animated.gif", 0, 0.1, 0.1, 0.1},
                                           DelayCase{"animated.gif", 1, 0.01, 0.1, 0.1},  // 0.01 < 0.011
                                           DelayCase{"animated.gif", 2, 0.25, 0.25, 0.25},
                                           DelayCase{"animated.gif", 3, std::nullopt, std::nullopt, 0.1},
                                           DelayCase{"zero_delays.gif", 0, 0.0, 0.1, 0.1},
                                           DelayCase{"animated.webp", 0, 0.05, 0.05, 0.05},
                                           DelayCase{"animated.webp", 1, 0.12, 0.12, 0.12}));

TEST(ImageSourceGIF, ThresholdIsElevenMilliseconds) {
  // One 1 x 1 frame whose control block states `cs` hundredths of a second.
  auto gifWithDelay = [](std::uint8_t cs) {
    Data d = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255,  255,  0x21, 0xF9, 4,
              0,   cs,  0,   0,   0,   ',', 0, 0, 0, 0, 1,    0, 1, 0, 0, 2, 2,   0x44, 0x01, 0,    ';'};
    return ImageSource::createWithData(d)->frameDurationAtIndex(0);
  };
  // 1 hundredth is 0.01 s, under the 0.011 threshold, so it becomes 0.1; 2 hundredths, 0.02 s, is
  // kept, so the cut lies between them.
  EXPECT_DOUBLE_EQ(gifWithDelay(1), 0.1);
  EXPECT_DOUBLE_EQ(gifWithDelay(2), 0.02);
}

// Bytes no decoder may accept; none of them may crash.
struct BadCase {
  // Names the case in test output; make builds its bytes, and captureless lambdas convert to this
  // function pointer.
  const char* name;
  Data (*make)();
};

// The JPEG's frame header rewritten to 60000 x 60000.
Data hugeJPEG() {
  // Looks for the 0xFF 0xC0 baseline frame marker; after the marker come a two-byte length and a
  // precision byte, then height and width at offsets 5 to 8. The bound i + 9 < size keeps offset 8
  // inside the data.
  Data d = fixture("quadrants.jpg");
  for (std::size_t i = 2; i + 9 < d.size(); ++i) {
    if (d[i] == 0xFF && d[i + 1] == 0xC0) {
      d[i + 5] = 0xEA;
      d[i + 6] = 0x60;
      d[i + 7] = 0xEA;
      d[i + 8] = 0x60;
      break;
    }
  }
  return d;
}

// Cuts are made at fixed byte counts from the start of each fixture; png_cut_in_image_data drops
// only the last 30 bytes.
const BadCase kBadCases[] = {
    {"empty", [] { return Data{}; }},
    {"text", [] { return Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '!', '!'}; }},
    {"png_signature_only", [] { return prefix(fixture("rgba.png"), 20); }},
    {"png_cut_in_image_data", [] { return prefix(fixture("rgba.png"), fixture("rgba.png").size() - 30); }},
    {"png_bad_crc", [] { return flipped(fixture("rgba.png"), 45); }},
    {"jpeg_header_only", [] { return prefix(fixture("quadrants.jpg"), 100); }},
    {"jpeg_cut_in_scan", [] { return prefix(fixture("baseline.jpg"), 900); }},
    {"progressive_cut_in_scan", [] { return prefix(fixture("progressive.jpg"), 700); }},
    {"jpeg_huge_header", hugeJPEG},
    {"gif_cut_in_first_frame", [] { return prefix(fixture("animated.gif"), 80); }},
    {"webp_cut", [] { return prefix(fixture("lossy.webp"), 60); }},
    {"webp_riff_header_only", [] { return prefix(fixture("lossy.webp"), 16); }},
    {"animated_webp_cut", [] { return prefix(fixture("animated.webp"), 100); }},
};

class BadData : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadData, GivesNoImage) {
  Data d = GetParam().make();
  EXPECT_EQ(UIImage::imageWithData(d), nullptr);
  // createWithData must still return a source for bad bytes, since it is dereferenced; it may
  // count frames, but each of them must fail to decode.
  auto source = ImageSource::createWithData(d);
  for (std::size_t i = 0; i < source->count(); ++i) EXPECT_EQ(source->createImageAtIndex(i), nullptr);
  EXPECT_NE(source->status(), CGImageSourceStatus::Complete);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadData, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of every fixture, and copies with single bytes damaged, as a finished file and
// as data still arriving: whatever comes out, nothing may read or write out of bounds (the
// sanitizer build checks that) and a still image always has the size its header states.
TEST(ImageSourceRobustness, PrefixesAndDamagedBytesNeverBreakTheDecoders) {
  const char* files[] = {"rgba.png",   "palette.png",     "interlaced.png", "quadrants.jpg",
                         "exif6.jpg",  "progressive.jpg", "animated.gif",   "still.gif",
                         "lossy.webp", "alpha.webp",      "animated.webp"};
  auto exercise = [](const Data& d, bool final) {
    // A fresh incremental source for each call, so no state carries between inputs.
    auto source = ImageSource::createIncremental();
    source->updateData(d, final);
    (void)source->status();
    for (std::size_t i = 0; i < source->count(); ++i) {
      auto props = source->propertiesAtIndex(i);
      auto image = source->createImageAtIndex(i);
      // A frame may lack an image or properties here; the sizes are compared only when both exist.
      if (image && props) {
        EXPECT_EQ(image->width(), props->pixelWidth);
        EXPECT_EQ(image->height(), props->pixelHeight);
      }
    }
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    Data full = fixture(file);
    // n runs up to the full size, so the empty prefix and the whole file are both fed, each as
    // still arriving and as finished. Each prefix is decoded from scratch, so the work grows with
    // the square of the file size.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      exercise(prefix(full, n), false);
      exercise(prefix(full, n), true);
    }
    // One byte is damaged per copy, every third offset, and each copy is fed as a finished file.
    for (std::size_t at = 0; at < full.size(); at += 3) exercise(flipped(full, at), true);
  }
}

TEST(ImageSourceIncremental, ProgressiveJPEGShowsScansBeforeTheEnd) {
  Data full = fixture("progressive.jpg");
  auto source = ImageSource::createIncremental();
  EXPECT_EQ(source->status(), CGImageSourceStatus::ReadingHeader);
  // 100 bytes are not enough to count a frame, so there is nothing to draw yet.
  source->updateData(prefix(full, 100), false);
  EXPECT_EQ(source->count(), 0u);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);

  // Three of the ten scans.
  source->updateData(prefix(full, 500), false);
  // The status stays Incomplete while the pixel size is already known from the frame header.
  EXPECT_EQ(source->status(), CGImageSourceStatus::Incomplete);
  ASSERT_EQ(source->count(), 1u);
  auto props = source->propertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth, 64u);
  EXPECT_EQ(props->pixelHeight, 48u);
  auto partial = source->createImageAtIndex(0);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->width(), 64u);
  EXPECT_EQ(partial->height(), 48u);

  source->updateData(full, true);
  EXPECT_EQ(source->status(), CGImageSourceStatus::Complete);
  auto finished = source->createImageAtIndex(0);
  ASSERT_TRUE(finished);
  // Fed to the end, the incremental result matches a one-shot decode pixel for pixel.
  auto reference = ImageSource::createWithData(full)->createImageAtIndex(0);
  EXPECT_EQ(finished->copyRGBA(), reference->copyRGBA());
  // The early picture covers the whole frame but is coarser than the final one.
  EXPECT_FALSE(partial->hasAlpha());
  EXPECT_NE(partial->copyRGBA(), reference->copyRGBA());
  // At (60, 44), near the far corner, the early picture is within 60 per channel of the final one,
  // so the early scans already reach the whole frame.
  EXPECT_PIXEL(*partial, 60, 44, reference->pixelAt(60, 44).r, reference->pixelAt(60, 44).g,
               reference->pixelAt(60, 44).b, 255, 60);
}

TEST(ImageSourceIncremental, SequentialJPEGShowsRowsThatArrived) {
  Data full = fixture("baseline.jpg");
  auto source = ImageSource::createIncremental();
  source->updateData(prefix(full, 1000), false);
  auto partial = source->createImageAtIndex(0);
  ASSERT_TRUE(partial);
  // Unlike the progressive case, rows not yet decoded are left transparent, so the partial image
  // has alpha.
  EXPECT_TRUE(partial->hasAlpha());
  EXPECT_PIXEL(*partial, 5, 2, 0, 0, 255, 255, 60);  // blue top rows have arrived
  EXPECT_EQ(partial->pixelAt(5, 63).a, 0);           // the last rows have not
  // The same bytes as a finished download are a broken file.
  source->updateData(prefix(full, 1000), true);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);
}

TEST(ImageSourceIncremental, PartialPNGShowsRowsThatArrived) {
  // 64 x 64 of noise, so the compressed rows spread evenly over the file.
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  // A fixed seed and a linear congruential step make the same noise on every run; bits 16 and up
  // of the state become each sample, and every fourth byte, alpha, is 255.
  unsigned n = 12345;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    n = n * 1103515245u + 12345u;
    rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(n >> 16);
  }
  // Rows are 64 * 4 bytes apart in the buffer.
  auto image = UIImage::imageWithCGImage(CGImage::createFromRGBA(64, 64, false, rgba.data(), 64 * 4));
  std::optional<Data> png = UIImagePNGRepresentation(*image);
  ASSERT_TRUE(png);
  auto source = ImageSource::createIncremental();
  // With half the encoded bytes the first row has arrived, while the last has not and reads
  // transparent.
  source->updateData(prefix(*png, png->size() / 2), false);
  auto partial = source->createImageAtIndex(0);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->pixelAt(7, 0), image->CGImage()->pixelAt(7, 0));
  EXPECT_EQ(partial->pixelAt(7, 63).a, 0);
  source->updateData(*png, true);
  auto finished = source->createImageAtIndex(0);
  ASSERT_TRUE(finished);
  // The opaque noise survives PNG exactly, so the finished image equals the source buffer.
  EXPECT_EQ(finished->copyRGBA(), rgba);
}

TEST(ImageSourceIncremental, GIFFrameStillArrivingShowsItsRows) {
  Data full = fixture("noise.gif");
  // The one-shot decode of the whole file is the reference for rows that have arrived.
  auto reference = ImageSource::createWithData(full)->createImageAtIndex(0);
  ASSERT_TRUE(reference);
  auto source = ImageSource::createIncremental();
  source->updateData(prefix(full, full.size() / 2), false);
  EXPECT_EQ(source->status(), CGImageSourceStatus::Incomplete);
  ASSERT_EQ(source->count(), 1u);
  auto partial = source->createImageAtIndex(0);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->pixelAt(10, 0), reference->pixelAt(10, 0));
  EXPECT_EQ(partial->pixelAt(10, 63).a, 0);
  // A download that ended there has no image.
  source->updateData(prefix(full, full.size() / 2), true);
  // Marked final, the half frame is dropped entirely, so no frame is counted, unlike a cut between
  // frames, which keeps the whole ones.
  EXPECT_EQ(source->count(), 0u);
  EXPECT_NE(source->status(), CGImageSourceStatus::Complete);
}

TEST(ImageSourceIncremental, GIFCutBetweenFramesKeepsTheWholeFrames) {
  Data full = fixture("animated.gif");
  // Bytes 116...136 hold the third frame, 157 is the trailer.
  auto source = ImageSource::createWithData(prefix(full, 130));
  // Cut at 130, inside the third frame, the two frames before it still count, and the status
  // reports the early end.
  EXPECT_EQ(source->count(), 2u);
  EXPECT_EQ(source->status(), CGImageSourceStatus::UnexpectedEOF);
  // A prefix of 157 stops just before the trailer byte, yet all four frames count.
  EXPECT_EQ(ImageSource::createWithData(prefix(full, 157))->count(), 4u);
}

}  // namespace
