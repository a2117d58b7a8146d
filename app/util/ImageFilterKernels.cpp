/*
 * Whole-number pixel filters applied in place, and two entry points that copy an image's or
 * bitmap's bytes, run the kernel that a type number chooses over the copy, and wrap the result as
 * a new image. Each apply function first sets a zero divisor to 1 in the caller's record. It then
 * hands off to a simpler filter when its parameters reduce to one: a 5x5 kernel with an empty
 * outer ring becomes a 3x3, a 3x3 with only a centre becomes the linear map, and a diagonal colour
 * matrix with equal ratios and biases becomes the linear map. Both convolutions use per-thread
 * scratch rows that hold unfiltered copies of the rows under the kernel.
 */
#include "app/util/ImageFilterKernels.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/graphics/CGImage.h"

namespace {

inline std::uint8_t clampByte(std::int64_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Sums are kept in 64 bits so that large coefficients cannot overflow; results are the same
// as 32-bit sums wherever those do not overflow.
inline std::uint8_t filtered(std::int64_t sum, std::int32_t divisor, std::int32_t bias) {
  // Example: sum -7, divisor 2 and bias 10 give 10 + (-3) = 7, because integer division truncates
  // toward zero, so -7/2 is -3, not -4.
  return clampByte(static_cast<std::int64_t>(bias) + sum / divisor);
}

// A result of 0 marks a pixel size the convolutions cannot step through, and the callers then
// leave the buffer unchanged.
std::size_t channelsFor(std::size_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 8: return 1;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

// Tests whether a row of bytesPerRow bytes holds width pixels: 30 bytes at 24 bits hold 240/24 =
// 10. The max keeps a bits-per-pixel of 0 from dividing by zero.
bool rowsHoldPixels(std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width) {
  return width <= bytesPerRow * 8 / std::max<std::size_t>(bitsPerPixel, 1);
}

// Rows of unfiltered pixels kept between calls (grown, never shrunk). One set per thread, so
// convolutions on different threads never share scratch rows.
template <std::size_t N>
struct ScratchRows {
  std::vector<std::uint8_t> rows[N];
  std::size_t rowSize = 0;
  // Reallocates the rows only when a wider row is asked for, and drops their old contents;
  // convolve copies fresh rows on every call, so nothing is lost.
  void reserve(std::size_t size) {
    if (size <= rowSize) return;
    for (auto& row : rows) row.assign(size, 0);
    rowSize = size;
  }
};

template <std::size_t N>
ScratchRows<N>& scratch() {
  thread_local ScratchRows<N> rows;
  return rows;
}

// Convolves the inner pixels with an N x N kernel, N = 2R + 1, reading a window of unfiltered
// rows rotated as the output row moves down.
template <std::size_t N>
void convolve(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t channels, std::size_t width,
              std::size_t height, const std::int32_t* kernel, std::int32_t divisor, std::int32_t bias) {
  constexpr std::size_t R = N / 2;
  ScratchRows<N>& s = scratch<N>();
  s.reserve(bytesPerRow);
  // window[i] holds the unfiltered copy of row y - R + i while output row y is computed. The
  // copies are needed because row y is overwritten in place, yet the next R output rows still read
  // its original values.
  std::uint8_t* window[N];
  for (std::size_t i = 0; i < N; ++i) {
    window[i] = s.rows[i].data();
    // Rows 0 to N-1 form the window of the first output row, y = R; the callers only get here with
    // height >= N.
    std::memcpy(window[i], buffer + i * bytesPerRow, bytesPerRow);
  }
  // The first R and last R rows are never written, so they keep their values; with height 3 and R
  // = 1, only row 1 is filtered.
  for (std::size_t y = R; y + R < height; ++y) {
    std::uint8_t* out = buffer + y * bytesPerRow;
    // Columns likewise run from R to width-R-1. The rightmost tap reads byte (width-1) x channels
    // + c, which lies inside the row because rowsHoldPixels passed. A width below N filters no
    // column.
    for (std::size_t x = R; x + R < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        std::int64_t sum = 0;
        // Kernel row i meets window row i, and kernel column j meets the pixel j - R columns to
        // the side of x.
        for (std::size_t i = 0; i < N; ++i)
          for (std::size_t j = 0; j < N; ++j)
            sum += static_cast<std::int64_t>(kernel[i * N + j]) * window[i][(x - R + j) * channels + c];
        out[x * channels + c] = filtered(sum, divisor, bias);
      }
    }
    // Rotate: drop the top row, read the next unfiltered one below.
    if (y + R + 1 < height) {
      // The buffer of the oldest row is reused for row y+R+1, the bottom of the next window; the
      // last output row has no such row, hence the height check.
      std::uint8_t* top = window[0];
      for (std::size_t i = 0; i + 1 < N; ++i) window[i] = window[i + 1];
      window[N - 1] = top;
      std::memcpy(top, buffer + (y + R + 1) * bytesPerRow, bytesPerRow);
    }
  }
}

}  // namespace

void applyLinearFilter(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                       std::size_t height, LinearFilter* filter) {
  if (buffer == nullptr || filter == nullptr) return;
  // The zero divisor is set to 1 in the caller's record itself, so the caller sees 1 afterwards.
  if (filter->divisor == 0) filter->divisor = 1;
  // Multiplier 1, divisor 1 and bias 0 map every byte to itself, so the buffer is left as it is.
  if (filter->multiplier == 1 && filter->divisor == 1 && filter->bias == 0) return;
  if (!rowsHoldPixels(bytesPerRow, bitsPerPixel, width)) return;
  // All 256 results are computed once and then each byte is looked up: with multiplier 2, divisor
  // 1 and bias 0, 100 maps to 200 and 200 clamps to 255.
  std::uint8_t map[256];
  for (int b = 0; b < 256; ++b)
    map[b] = filtered(static_cast<std::int64_t>(b) * filter->multiplier, filter->divisor, filter->bias);
  // Every byte of the height rows is mapped, row padding and alpha included, without regard to
  // channels.
  std::size_t total = height * bytesPerRow;
  for (std::size_t i = 0; i < total; ++i) buffer[i] = map[buffer[i]];
}

void applyConvolution3x3(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                         std::size_t height, ConvolutionFilter3x3* filter) {
  if (buffer == nullptr || filter == nullptr) return;
  if (filter->divisor == 0) filter->divisor = 1;
  const std::int32_t* k = filter->kernel;
  // When only the centre tap is non-zero, each output byte is k[4] times itself, so the per-byte
  // linear map gives the inner pixels the same values; the linear map runs over every byte, the
  // outer ring included.
  bool onlyCentre = true;
  for (int i = 0; i < 9; ++i)
    if (i != 4 && k[i] != 0) onlyCentre = false;
  if (onlyCentre) {
    LinearFilter linear;
    linear.multiplier = k[4];
    linear.divisor = filter->divisor;
    linear.bias = filter->bias;
    applyLinearFilter(buffer, bytesPerRow, bitsPerPixel, width, height, &linear);
    return;
  }
  std::size_t channels = channelsFor(bitsPerPixel);
  // A pixel size other than 8, 24 or 32 bits, or fewer than 3 rows, leaves the buffer untouched.
  if (height < 3 || channels == 0 || !rowsHoldPixels(bytesPerRow, bitsPerPixel, width)) return;
  convolve<3>(buffer, bytesPerRow, channels, width, height, k, filter->divisor, filter->bias);
}

void applyConvolution5x5(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                         std::size_t height, ConvolutionFilter5x5* filter) {
  if (buffer == nullptr || filter == nullptr) return;
  if (filter->divisor == 0) filter->divisor = 1;
  const std::int32_t* k = filter->kernel;
  // When the outer ring is all zeros, the 5x5 sum equals the 3x3 sum of the inner taps over the
  // same neighbourhood.
  bool ringEmpty = true;
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c)
      if ((r == 0 || r == 4 || c == 0 || c == 4) && k[r * 5 + c] != 0) ringEmpty = false;
  if (ringEmpty) {
    ConvolutionFilter3x3 inner;
    // inner[r*3+c] is k[(r+1)*5 + c+1], so inner[0] is k[6] and the centre inner[4] is k[12]. The
    // 3x3 call may in turn reduce to the linear map.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) inner.kernel[r * 3 + c] = k[(r + 1) * 5 + c + 1];
    inner.divisor = filter->divisor;
    inner.bias = filter->bias;
    applyConvolution3x3(buffer, bytesPerRow, bitsPerPixel, width, height, &inner);
    return;
  }
  std::size_t channels = channelsFor(bitsPerPixel);
  if (height < 5 || channels == 0 || !rowsHoldPixels(bytesPerRow, bitsPerPixel, width)) return;
  convolve<5>(buffer, bytesPerRow, channels, width, height, k, filter->divisor, filter->bias);
}

void applyColorMatrix(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                      std::size_t height, ColorMatrixFilter* filter) {
  // Below 24 bits a pixel has too few bytes for three channels.
  if (buffer == nullptr || filter == nullptr || bitsPerPixel < 24) return;
  for (auto& d : filter->divisors)
    if (d == 0) d = 1;
  if (!rowsHoldPixels(bytesPerRow, bitsPerPixel, width)) return;
  const std::int32_t* m = filter->matrix;
  const std::int32_t* d = filter->divisors;
  const std::int32_t* b = filter->biases;
  // Diagonal means each output channel depends only on its own input channel.
  bool diagonal = true;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (r != c && m[r * 4 + c] != 0) diagonal = false;
  // The products are taken in 64 bits so the comparisons below cannot overflow.
  auto mul = [](std::int32_t a, std::int32_t b) { return static_cast<std::int64_t>(a) * b; };
  // The cross products test m[0]/d[0] = m[5]/d[1] = m[10]/d[2] = m[15]/d[3] without dividing.
  // Equal ratios give equal truncated results; for example 1/2 and 2/4 both map 9 to 4. With equal
  // biases as well, one linear map serves every channel. All four diagonal entries are compared,
  // also at 24 bits.
  if (diagonal && mul(m[0], d[1]) == mul(m[5], d[0]) && mul(m[5], d[2]) == mul(m[10], d[1]) &&
      mul(m[10], d[3]) == mul(m[15], d[2]) && mul(m[15], d[0]) == mul(m[0], d[3]) && b[0] == b[1] && b[1] == b[2] &&
      b[2] == b[3]) {
    LinearFilter linear;
    linear.multiplier = m[0];
    linear.divisor = d[0];
    linear.bias = b[0];
    applyLinearFilter(buffer, bytesPerRow, bitsPerPixel, width, height, &linear);
    return;
  }
  // At 24 bits only the top-left 3x3 of the matrix and the first three divisors and biases take
  // part.
  std::size_t channels = bitsPerPixel == 32 ? 4 : 3;
  std::size_t total = height * bytesPerRow;
  // Steps through the buffer as one run of pixels, channels bytes apart, from byte 0 up to height
  // x bytesPerRow.
  for (std::size_t at = 0; at + channels <= total; at += channels) {
    std::uint8_t* p = buffer + at;
    // All inputs are read before any output byte is written, since every output channel needs all
    // of them; the fourth input is 0 at 24 bits.
    std::int64_t in[4] = {p[0], p[1], p[2], channels == 4 ? p[3] : 0};
    for (std::size_t r = 0; r < channels; ++r) {
      std::int64_t sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += m[r * 4 + c] * in[c];
      p[r] = filtered(sum, d[r], b[r]);
    }
  }
}

namespace {

void runKernel(std::uint8_t* bytes, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
               std::size_t height, ImageFilterRecord filter, std::int32_t filterType) {
  // The type number picks the kernel and get_if checks that the record is of that kind; a mismatch
  // or an unknown type leaves the bytes unfiltered.
  switch (filterType) {
    case ImageFilterTypeLinear:
      if (auto* f = std::get_if<LinearFilter*>(&filter))
        applyLinearFilter(bytes, bytesPerRow, bitsPerPixel, width, height, *f);
      break;
    case ImageFilterTypeConvolution3x3:
      if (auto* f = std::get_if<ConvolutionFilter3x3*>(&filter))
        applyConvolution3x3(bytes, bytesPerRow, bitsPerPixel, width, height, *f);
      break;
    case ImageFilterTypeConvolution5x5:
      if (auto* f = std::get_if<ConvolutionFilter5x5*>(&filter))
        applyConvolution5x5(bytes, bytesPerRow, bitsPerPixel, width, height, *f);
      break;
    case ImageFilterTypeColorMatrix:
      if (auto* f = std::get_if<ColorMatrixFilter*>(&filter))
        applyColorMatrix(bytes, bytesPerRow, bitsPerPixel, width, height, *f);
      break;
    default: break;
  }
}

}  // namespace

std::shared_ptr<platform::UIImage> filteredImageFromBitmap(const std::uint8_t* bytes, std::size_t bytesPerRow,
                                                           std::size_t bitsPerPixel, std::size_t width,
                                                           std::size_t height, bool hasAlpha, ImageFilterRecord filter,
                                                           std::int32_t filterType) {
  // Only 24- and 32-bit pixels pass, and each row must hold width pixels; for example, 10 pixels
  // at 24 bits need at least 30 bytes.
  if (bytes == nullptr || width == 0 || height == 0 || (bitsPerPixel != 32 && bitsPerPixel != 24)) return nullptr;
  if (!platform::bitmapSizeAcceptable(width, height) || bytesPerRow < width * (bitsPerPixel / 8)) return nullptr;
  // The kernels work in place, so they run on a copy and the caller's bytes stay as they were.
  std::vector<std::uint8_t> copy(bytes, bytes + bytesPerRow * height);
  runKernel(copy.data(), bytesPerRow, bitsPerPixel, width, height, filter, filterType);
  std::shared_ptr<platform::CGImage> result;
  if (bitsPerPixel == 32) {
    result = platform::CGImage::createFromRGBA(width, height, hasAlpha, copy.data(), bytesPerRow);
  } else {
    // Three bytes of each pixel, then an unused fourth: no alpha.
    std::vector<std::uint8_t> wide(width * height * 4);
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        // Pixel x of row y starts at byte 3x of the padded source row and at byte (y x width + x)
        // x 4 of the packed result; x = 2 of row 0 reads bytes 6 to 8 and writes bytes 8 to 11,
        // and the fourth byte is set to 255.
        const std::uint8_t* from = copy.data() + y * bytesPerRow + 3 * x;
        std::uint8_t* to = wide.data() + (y * width + x) * 4;
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = 255;
      }
    result = platform::CGImage::createFromRGBA(width, height, false, wide.data(), width * 4);
  }
  return platform::UIImage::imageWithCGImage(result, 1.0, platform::UIImageOrientation::Up);
}

std::shared_ptr<platform::UIImage> filteredImageWithFilter(const platform::UIImage& image, ImageFilterRecord filter,
                                                           std::int32_t filterType) {
  const auto& bitmap = image.CGImage();
  if (!bitmap) return nullptr;
  // The image's pixels come as a tight RGBA copy, so each row is width x 4 bytes at 32 bits.
  std::vector<std::uint8_t> rgba = bitmap->copyRGBA();
  return filteredImageFromBitmap(rgba.data(), bitmap->width() * 4, 32, bitmap->width(), bitmap->height(),
                                 bitmap->hasAlpha(), filter, filterType);
}
