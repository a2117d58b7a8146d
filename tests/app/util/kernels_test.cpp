/*
 * Tests in-place pixel kernels on raw buffers: a per-byte linear map, 3x3 and 5x5 convolutions,
 * and a colour matrix. It then tests the image wrappers that choose a kernel by filter type.
 * Bitmap gives each test a fixed pattern with padding bytes after each row. This lets the tests
 * check that kernels keep the border ring, leave the padding alone, refuse buffers they cannot
 * cover, and fall back to a simpler kernel when the weights allow. A divisor of 0 is written back
 * into the filter record as 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/util/ImageFilterKernels.h"
#include "platform/graphics/CGImage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A w x h buffer of `channels` bytes per pixel with a simple varied pattern and row padding.
struct Bitmap {
  // bytesPerRow is the row stride: the width times the channel count, plus padding.
  std::size_t w, h, channels, bytesPerRow;
  Bytes bytes;
  Bitmap(std::size_t w_, std::size_t h_, std::size_t channels_, std::size_t padding = 3)
      : w(w_), h(h_), channels(channels_), bytesPerRow(w_ * channels_ + padding), bytes(bytesPerRow * h_) {
    // The pattern fills every byte, padding included, so a stray write to the padding shows up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 256);
  }
  // Bits per pixel as the kernels take them: 8 per channel.
  std::size_t bpp() const { return channels * 8; }
  std::uint8_t& at(std::size_t x, std::size_t y, std::size_t c) { return bytes[y * bytesPerRow + x * channels + c]; }
};

TEST(PixelKernels, LinearMapClampsAndWritesTheDivisorBack) {
  Bitmap bmp(3, 1, 4, 0);
  bmp.bytes = {0, 100, 200, 255, 5, 6, 7, 8, 9, 10, 11, 12};
  // As the cases show, each byte becomes bias + value * multiplier / divisor, clamped to 0–255,
  // with the three numbers following {0, 0} in that order.
  LinearFilter identity{{0, 0}, 1, 0, 0};
  Bytes before = bmp.bytes;
  // 32 bits per pixel with width 3 and height 1 covers all twelve bytes, alpha included.
  applyLinearFilter(bmp.bytes.data(), bmp.bytesPerRow, 32, 3, 1, &identity);
  EXPECT_EQ(bmp.bytes, before);
  EXPECT_EQ(identity.divisor, 1) << "a divisor of 0 comes back as 1";

  LinearFilter f{{0, 0}, 2, 1, -10};
  applyLinearFilter(bmp.bytes.data(), bmp.bytesPerRow, 32, 3, 1, &f);
  // Traced: 0 * 2 - 10 = -10 clamps to 0; 100 gives 190; 200 gives 390, which clamps to 255; 5
  // gives 0; and 6 gives 2.
  EXPECT_EQ(bmp.bytes[0], 0);
  EXPECT_EQ(bmp.bytes[1], 190);
  EXPECT_EQ(bmp.bytes[2], 255);
  EXPECT_EQ(bmp.bytes[3], 255);
  EXPECT_EQ(bmp.bytes[4], 0);
  EXPECT_EQ(bmp.bytes[5], 2);

  LinearFilter negative{{0, 0}, -1, 3, 255};  // truncation toward zero: 255 + (-100 / 3) = 255 - 33
  Bytes one = {100};
  applyLinearFilter(one.data(), 1, 8, 1, 1, &negative);
  EXPECT_EQ(one[0], 222);
}

TEST(PixelKernels, BoxBlurAveragesInnerPixelsAndKeepsTheRing) {
  for (std::size_t channels : {1u, 3u, 4u}) {
    SCOPED_TRACE(channels);
    Bitmap bmp(6, 5, channels);
    Bitmap original = bmp;
    // Nine weights of 1 with divisor 9 average each neighbourhood, and the expected value
    // truncates sum / 9.
    ConvolutionFilter3x3 box;
    for (auto& k : box.kernel) k = 1;
    box.divisor = 9;
    applyConvolution3x3(bmp.bytes.data(), bmp.bytesPerRow, bmp.bpp(), bmp.w, bmp.h, &box);
    for (std::size_t y = 0; y < bmp.h; ++y)
      for (std::size_t x = 0; x < bmp.w; ++x)
        for (std::size_t c = 0; c < channels; ++c) {
          // Pixels on the outer ring lack a full neighbourhood and keep their values.
          if (x == 0 || y == 0 || x == bmp.w - 1 || y == bmp.h - 1) {
            EXPECT_EQ(bmp.at(x, y, c), original.at(x, y, c));
            continue;
          }
          int sum = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) sum += original.at(x + dx, y + dy, c);
          // Neighbours are read from the original bitmap, so the kernel must use unfiltered
          // values, not results it has already written.
          EXPECT_EQ(bmp.at(x, y, c), sum / 9) << x << "," << y;
        }
    // Padding bytes after each row are never touched by a convolution.
    EXPECT_EQ(bmp.bytes[bmp.bytesPerRow - 1], original.bytes[bmp.bytesPerRow - 1]);
  }
}

TEST(PixelKernels, ReducedKernelsFallBackToSimplerFilters) {
  // A centre-only 3x3 kernel is the linear map over everything, borders included.
  Bitmap bmp(4, 4, 4, 0);
  for (auto& b : bmp.bytes) b = 100;
  ConvolutionFilter3x3 doubler;
  // A centre weight of 2 with divisor 0 (written back as 1) doubles every byte from 100 to 200,
  // including the ring that a real 3x3 pass keeps.
  doubler.kernel[4] = 2;
  doubler.divisor = 0;
  applyConvolution3x3(bmp.bytes.data(), bmp.bytesPerRow, 32, 4, 4, &doubler);
  for (auto b : bmp.bytes) EXPECT_EQ(b, 200);
  EXPECT_EQ(doubler.divisor, 1);

  // A 5x5 kernel with an empty ring gives exactly the 3x3 result of its inner values.
  Bitmap a(7, 6, 3), b = a;
  ConvolutionFilter3x3 inner;
  const std::int32_t k[9] = {1, 2, 1, 0, -3, 0, 2, 1, 1};
  std::copy(std::begin(k), std::end(k), inner.kernel);
  inner.divisor = 4;
  inner.bias = 7;
  ConvolutionFilter5x5 outer;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) outer.kernel[(r + 1) * 5 + c + 1] = k[r * 3 + c];
  outer.divisor = 4;
  outer.bias = 7;
  applyConvolution3x3(a.bytes.data(), a.bytesPerRow, 24, a.w, a.h, &inner);
  applyConvolution5x5(b.bytes.data(), b.bytesPerRow, 24, b.w, b.h, &outer);
  // Equal bytes also show that this 5x5 pass kept only a one-pixel ring, because the 3x3 result
  // changes the second ring too.
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(PixelKernels, FiveByFiveKeepsATwoPixelRing) {
  Bitmap bmp(7, 7, 1, 0), original = bmp;
  ConvolutionFilter5x5 all;
  for (auto& v : all.kernel) v = 1;
  all.divisor = 25;
  applyConvolution5x5(bmp.bytes.data(), bmp.bytesPerRow, 8, 7, 7, &all);
  for (std::size_t y = 0; y < 7; ++y)
    for (std::size_t x = 0; x < 7; ++x) {
      // With 25 equal weights, a 7x7 image changes only in its centre block, where x and y run
      // from 2 to 4.
      bool ring = x < 2 || y < 2 || x > 4 || y > 4;
      if (ring) {
        EXPECT_EQ(bmp.at(x, y, 0), original.at(x, y, 0));
      } else {
        int sum = 0;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) sum += original.at(x + dx, y + dy, 0);
        EXPECT_EQ(bmp.at(x, y, 0), sum / 25);
      }
    }
}

TEST(PixelKernels, ShortImagesAndOddPixelSizesStayUnchanged) {
  struct Case {
    std::size_t h, channels, bitsPerPixel;
  };
  // Fewer than 3 rows for a 3x3 pass, fewer than 5 rows for a 5x5 pass, and 16 bits per pixel must
  // each leave the buffer as it was. The corner weights would change any pixel they reached.
  const Case cases[] = {{2, 4, 32}, {1, 1, 8}, {4, 4, 32} /* 5x5 needs 5 rows */, {6, 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << " rows, " << c.bitsPerPixel << " bpp");
    Bitmap bmp(6, c.h, c.channels), original = bmp;
    ConvolutionFilter3x3 k3;
    k3.kernel[0] = 1;
    k3.kernel[8] = 1;
    ConvolutionFilter5x5 k5;
    k5.kernel[0] = 1;
    k5.kernel[24] = 1;
    // The 3x3 pass runs only in the cases where it too must refuse; it would filter the 4-row,
    // 32-bit image.
    if (c.h < 3 || c.bitsPerPixel == 16)
      applyConvolution3x3(bmp.bytes.data(), bmp.bytesPerRow, c.bitsPerPixel, 6, c.h, &k3);
    applyConvolution5x5(bmp.bytes.data(), bmp.bytesPerRow, c.bitsPerPixel, 6, c.h, &k5);
    EXPECT_EQ(bmp.bytes, original.bytes);
  }
  // A row length too short for the width is refused rather than overrun.
  Bytes small(8, 9);
  LinearFilter f{{0, 0}, 2, 1, 0};
  // A 4-byte stride holds one 32-bit pixel, but the width is 2.
  applyLinearFilter(small.data(), 4, 32, 2, 2, &f);
  EXPECT_EQ(small, Bytes(8, 9));
}

TEST(PixelKernels, ColorMatrixIdentitySwapAndFallback) {
  Bitmap bmp(3, 2, 4, 0), original = bmp;
  ColorMatrixFilter identity;
  // The matrix is 4x4 and row-major, so i * 5 walks the diagonal: 0, 5, 10, 15.
  for (int i = 0; i < 4; ++i) identity.matrix[i * 5] = 1;
  applyColorMatrix(bmp.bytes.data(), bmp.bytesPerRow, 32, 3, 2, &identity);
  EXPECT_EQ(bmp.bytes, original.bytes);

  ColorMatrixFilter swap;
  // Row r gives output channel r from input column c, so output 0 reads input 2 and output 2 reads
  // input 0.
  swap.matrix[0 * 4 + 2] = 1;
  swap.matrix[1 * 4 + 1] = 1;
  swap.matrix[2 * 4 + 0] = 1;
  swap.matrix[3 * 4 + 3] = 1;
  applyColorMatrix(bmp.bytes.data(), bmp.bytesPerRow, 32, 3, 2, &swap);
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 3; ++x) {
      EXPECT_EQ(bmp.at(x, y, 0), original.at(x, y, 2));
      EXPECT_EQ(bmp.at(x, y, 1), original.at(x, y, 1));
      EXPECT_EQ(bmp.at(x, y, 2), original.at(x, y, 0));
      EXPECT_EQ(bmp.at(x, y, 3), original.at(x, y, 3));
    }

  // 24-bit pixels use the upper 3x3 part.
  Bitmap rgb(2, 1, 3, 0), rgbOriginal = rgb;
  // At 24 bits the fourth row and column are ignored, and the swap still exchanges bytes 0 and 2.
  applyColorMatrix(rgb.bytes.data(), rgb.bytesPerRow, 24, 2, 1, &swap);
  EXPECT_EQ(rgb.at(1, 0, 0), rgbOriginal.at(1, 0, 2));
  EXPECT_EQ(rgb.at(1, 0, 2), rgbOriginal.at(1, 0, 0));

  // Equal diagonal ratios and biases: the linear map (alpha included); divisors written back.
  ColorMatrixFilter scale;
  for (int i = 0; i < 4; ++i) scale.matrix[i * 5] = 2;
  scale.divisors[0] = 0;
  for (int i = 1; i < 4; ++i) scale.divisors[i] = 1;
  Bytes px = {10, 20, 30, 40};
  applyColorMatrix(px.data(), 4, 32, 1, 1, &scale);
  // 10, 20, 30, 40 double to 20, 40, 60, 80.
  EXPECT_EQ(px, (Bytes{20, 40, 60, 80}));
  EXPECT_EQ(scale.divisors[0], 1);

  Bytes gray = {10};
  applyColorMatrix(gray.data(), 1, 8, 1, 1, &swap);
  EXPECT_EQ(gray[0], 10) << "fewer than 24 bits per pixel are left alone";
}

TEST(PixelKernels, FilteredImages) {
  // Four opaque pixels at 8 bytes per row for a 2x2 image.
  std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 128, 0, 255, 0, 0, 64, 255, 10, 20, 30, 255};
  auto image = platform::UIImage::imageWithCGImage(platform::CGImage::createFromRGBA(2, 2, false, rgba.data(), 8));
  ColorMatrixFilter swap;
  // This is the same swap in flat indices: row 0 column 2, row 1 column 1, row 2 column 0, and row
  // 3 column 3.
  swap.matrix[2] = 1;
  swap.matrix[5] = 1;
  swap.matrix[8] = 1;
  swap.matrix[15] = 1;
  auto swapped = filteredImageWithFilter(*image, &swap, ImageFilterTypeColorMatrix);
  ASSERT_NE(swapped, nullptr);
  EXPECT_EQ(swapped->scale(), 1.0);
  // Red at (0, 0) becomes blue, and 10, 20, 30 at (1, 1) becomes 30, 20, 10.
  EXPECT_EQ(swapped->CGImage()->pixelAt(0, 0), (platform::PixelRGBA{0, 0, 255, 255}));
  EXPECT_EQ(swapped->CGImage()->pixelAt(1, 1), (platform::PixelRGBA{30, 20, 10, 255}));

  // An unknown type, or a record of another kind than the type, runs no kernel.
  LinearFilter invert{{0, 0}, -1, 1, 255};
  auto same = filteredImageWithFilter(*image, &invert, 9);
  ASSERT_NE(same, nullptr);
  // Whole pixel buffers are compared, so any change anywhere would show.
  EXPECT_EQ(same->CGImage()->copyRGBA(), image->CGImage()->copyRGBA());
  auto mismatched = filteredImageWithFilter(*image, &invert, ImageFilterTypeColorMatrix);
  EXPECT_EQ(mismatched->CGImage()->copyRGBA(), image->CGImage()->copyRGBA());
  auto inverted = filteredImageWithFilter(*image, &invert, ImageFilterTypeLinear);
  // The inverter (-1, 1, 255) turns the green 0 of the red pixel into 255.
  EXPECT_EQ(inverted->CGImage()->pixelAt(0, 0).g, 255);

  // 24-bit bitmaps are widened; other pixel sizes give nothing.
  Bytes rgb = {1, 2, 3, 4, 5, 6, 0, 0};  // one row of two pixels and two padding bytes
  // Type 99 is unknown, so the pixels pass through unchanged but gain an opaque alpha of 255 when
  // widened.
  auto widened = filteredImageFromBitmap(rgb.data(), 8, 24, 2, 1, false, &invert, 99);
  ASSERT_NE(widened, nullptr);
  EXPECT_EQ(widened->CGImage()->pixelAt(1, 0), (platform::PixelRGBA{4, 5, 6, 255}));
  // 16 bits per pixel gives a null image.
  EXPECT_EQ(filteredImageFromBitmap(rgb.data(), 8, 16, 2, 1, false, &invert, 0), nullptr);
}

}  // namespace
