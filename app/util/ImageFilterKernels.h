#pragma once

// Whole-number pixel filters that work in place on 8-bit-per-channel buffers of 1, 3 or 4
// channels per pixel: a per-byte linear map, 3x3 and 5x5 convolutions and a 4x4 colour matrix.
// Each falls back to the simpler filter when its parameters describe one. Sums are byte x
// coefficient, divided (truncating toward zero) by a divisor, plus a bias, clamped to 0...255.
// A divisor of 0 means 1 and is written back into the caller's record.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "platform/graphics/UIImage.h"

enum ImageFilterType : std::int32_t {
  ImageFilterTypeLinear = 0,
  ImageFilterTypeConvolution3x3 = 1,
  ImageFilterTypeConvolution5x5 = 2,
  ImageFilterTypeColorMatrix = 3,
};

// Every record starts with two header fields the kernels do not read (free for the caller).
struct LinearFilter {
  std::int32_t header[2] = {0, 0};
  std::int32_t multiplier = 1;
  std::int32_t divisor = 1;
  std::int32_t bias = 0;
};

struct ConvolutionFilter3x3 {
  std::int32_t header[2] = {0, 0};
  std::int32_t kernel[9] = {};  // row by row from the top-left
  std::int32_t divisor = 1;
  std::int32_t bias = 0;
};

struct ConvolutionFilter5x5 {
  std::int32_t header[2] = {0, 0};
  std::int32_t kernel[25] = {};  // row by row from the top-left
  std::int32_t divisor = 1;
  std::int32_t bias = 0;
};

struct ColorMatrixFilter {
  std::int32_t header[2] = {0, 0};
  std::int32_t matrix[16] = {};  // row r gives output channel r, column c weights input channel c
  std::int32_t divisors[4] = {1, 1, 1, 1};
  std::int32_t biases[4] = {0, 0, 0, 0};
};

// The kernels: (buffer, bytes per row, bits per pixel, width, height, record). A missing buffer
// or record, or a row length too short for the width, leaves the buffer as it is.
// The whole buffer (height x bytes per row bytes, padding and alpha included) is mapped.
void applyLinearFilter(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                       std::size_t height, LinearFilter* filter);
// Inner pixels only (a one-pixel ring keeps its values); 8, 24 or 32 bits per pixel, 3 rows at least.
void applyConvolution3x3(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                         std::size_t height, ConvolutionFilter3x3* filter);
// Inner pixels only (a two-pixel ring keeps its values); 8, 24 or 32 bits per pixel, 5 rows at least.
void applyConvolution5x5(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                         std::size_t height, ConvolutionFilter5x5* filter);
// 24 bits per pixel or more: 4-byte pixels at 32, 3-byte pixels otherwise.
void applyColorMatrix(std::uint8_t* buffer, std::size_t bytesPerRow, std::size_t bitsPerPixel, std::size_t width,
                      std::size_t height, ColorMatrixFilter* filter);

// A parameter record of any of the four kinds.
using ImageFilterRecord = std::variant<LinearFilter*, ConvolutionFilter3x3*, ConvolutionFilter5x5*, ColorMatrixFilter*>;

// A new image (scale 1, up) of the image's pixels run through the kernel of the type. The
// pixels are straight (not premultiplied) RGBA, alpha last. A type that names no kernel, or a
// record of another kind than the type names, runs no kernel.
std::shared_ptr<platform::UIImage> filteredImageWithFilter(const platform::UIImage& image, ImageFilterRecord filter,
                                                           std::int32_t filterType);

// The same over a bitmap given as bytes: 32-bit pixels are taken as they are, 24-bit pixels are
// widened to 4 bytes with an unused fourth byte; any other pixel size gives nullptr.
std::shared_ptr<platform::UIImage> filteredImageFromBitmap(const std::uint8_t* bytes, std::size_t bytesPerRow,
                                                           std::size_t bitsPerPixel, std::size_t width,
                                                           std::size_t height, bool hasAlpha, ImageFilterRecord filter,
                                                           std::int32_t filterType);
