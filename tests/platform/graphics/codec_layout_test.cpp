// Files of every colour layout the decoders turn into the bitmap's 32-bit words: grey and CMYK
// JPEGs, grey, grey-alpha and 16-bit PNGs, each written here by the codec library itself.

#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>

#include <cstdlib>
#include <vector>

#include "platform/graphics/ImageSource.h"

using namespace platform;

namespace {

constexpr int kW = 16, kH = 16;

// A JPEG of kW x kH with every pixel the same `components` samples.
Data jpegOf(J_COLOR_SPACE space, int components, std::vector<JSAMPLE> pixel) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = kW;
  cinfo.image_height = kH;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row;
  for (int x = 0; x < kW; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Data out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// A PNG of kW x kH through the simplified writer; `pixel` holds one pixel's components in the
// format's order (16-bit formats take two bytes per component, host order).
Data pngOf(png_uint_32 format, const std::vector<std::uint8_t>& pixel) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kW;
  image.height = kH;
  image.format = format;
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < kW * kH; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Data out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> u16(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t v : values) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
    out.push_back(b[0]);
    out.push_back(b[1]);
  }
  return out;
}

struct LayoutCase {
  const char* name;
  Data (*make)();
  bool hasAlpha;
  PixelRGBA expected;
  int tolerance;
};

const LayoutCase kCases[] = {
    {"jpeg_rgb",
     [] {
       return jpegOf(JCS_RGB, 3, {200, 40, 90});
     },
     false,
     {200, 40, 90, 255},
     3},
    {"jpeg_grey", [] { return jpegOf(JCS_GRAYSCALE, 1, {77}); }, false, {77, 77, 77, 255}, 1},
    // libjpeg marks CMYK files as Adobe's, whose samples are inverted: 255 is no ink.
    {"jpeg_cmyk",
     [] {
       return jpegOf(JCS_CMYK, 4, {255, 0, 0, 255});
     },
     false,
     {255, 0, 0, 255},
     3},
    {"png_grey", [] { return pngOf(PNG_FORMAT_GRAY, {77}); }, false, {77, 77, 77, 255}, 0},
    {"png_grey_alpha",
     [] {
       return pngOf(PNG_FORMAT_GA, {200, 128});
     },
     true,
     {200, 200, 200, 128},
     1},
    {"png_bgr",
     [] {
       return pngOf(PNG_FORMAT_BGR, {90, 40, 200});
     },
     false,
     {200, 40, 90, 255},
     0},
    {"png_rgba",
     [] {
       return pngOf(PNG_FORMAT_RGBA, {200, 40, 90, 64});
     },
     true,
     {200, 40, 90, 64},
     2},
    {"png_rgba_clear",
     [] {
       return pngOf(PNG_FORMAT_RGBA, {200, 40, 90, 0});
     },
     true,
     {0, 0, 0, 0},
     0},
    {"png_rgb_16bit",
     [] {
       return pngOf(PNG_FORMAT_LINEAR_RGB, u16({200 * 257, 40 * 257, 90 * 257}));
     },
     false,
     {200, 40, 90, 255},
     0},
};

class CodecLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CodecLayout, DecodesToTheSameColourEverywhere) {
  const LayoutCase& c = GetParam();
  auto image = ImageSource::createWithData(c.make())->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), std::size_t(kW));
  EXPECT_EQ(image->height(), std::size_t(kH));
  EXPECT_EQ(image->hasAlpha(), c.hasAlpha);
  for (std::size_t y : {std::size_t(0), std::size_t(kH / 2), std::size_t(kH - 1)})
    for (std::size_t x : {std::size_t(0), std::size_t(kW - 1)}) {
      PixelRGBA p = image->pixelAt(x, y);
      SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
      EXPECT_NEAR(p.r, c.expected.r, c.tolerance);
      EXPECT_NEAR(p.g, c.expected.g, c.tolerance);
      EXPECT_NEAR(p.b, c.expected.b, c.tolerance);
      EXPECT_EQ(p.a, c.expected.a);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CodecLayout, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
