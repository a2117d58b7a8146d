/*
 * Builds image bytes for the loader's tests in two ways: it reads named fixture files from the
 * source tree, and it encodes small synthetic images on the spot. For synthetic images,
 * solidBitmap fills an RGBA buffer, solidImage wraps that bitmap in a UIImage, and pngData or
 * jpegData encode the UIImage. gifData skips the UIImage layer and writes a multi-frame GIF
 * through giflib straight into a Data buffer.
 */
#pragma once

// Image bytes for the loader's tests: the graphics fixtures and small images made on the spot.

#include <gif_lib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"
#include "tests/support/TestSupport.h"

namespace images_test {

inline std::string graphicsFixturePath(const std::string& name) {
  return tollivance_test::sourceDir() + "/tests/platform/graphics/fixtures/" + name;
}

inline platform::Data fixture(const std::string& name) {
  std::ifstream in(graphicsFixturePath(name), std::ios::binary);
  // Copies the whole file byte by byte. The extra parentheses keep the first iterator from being
  // parsed as a function declaration.
  return platform::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string asString(const platform::Data& d) { return std::string(d.begin(), d.end()); }

// A bitmap of one colour.
inline std::shared_ptr<platform::CGImage> solidBitmap(std::size_t w, std::size_t h, std::uint8_t r, std::uint8_t g,
                                                      std::uint8_t b, std::uint8_t a = 255) {
  // Four bytes per pixel in R, G, B, A order, tightly packed. A 3 x 2 bitmap takes 24 bytes, and
  // each row is w * 4 bytes, which is the stride passed below.
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    rgba[i * 4] = r;
    rgba[i * 4 + 1] = g;
    rgba[i * 4 + 2] = b;
    rgba[i * 4 + 3] = a;
  }
  // The alpha flag is set only when a is below 255.
  return platform::CGImage::createFromRGBA(w, h, a != 255, rgba.data(), w * 4);
}

inline std::shared_ptr<platform::UIImage> solidImage(std::size_t w, std::size_t h, std::uint8_t r = 200,
                                                     std::uint8_t g = 30, std::uint8_t b = 60, double scale = 1) {
  // No alpha is passed, so these images are always opaque.
  return platform::UIImage::imageWithCGImage(solidBitmap(w, h, r, g, b), scale);
}

inline platform::Data pngData(std::size_t w, std::size_t h, std::uint8_t r = 200, std::uint8_t g = 30,
                              std::uint8_t b = 60) {
  return *platform::UIImagePNGRepresentation(*solidImage(w, h, r, g, b));
}

inline platform::Data jpegData(std::size_t w, std::size_t h, std::uint8_t r = 200, std::uint8_t g = 30,
                               std::uint8_t b = 60) {
  return *platform::UIImageJPEGRepresentation(*solidImage(w, h, r, g, b), 0.9);
}

// A GIF of w x h with one frame per delay (in hundredths of a second; a negative delay writes
// the frame without a control block). Frames alternate red and green.
inline platform::Data gifData(int w, int h, const std::vector<int>& delaysCs) {
  platform::Data out;
  // giflib output callback: it appends each chunk to the Data given as UserData and reports all n
  // bytes as written.
  auto write = [](GifFileType* gif, const GifByteType* bytes, int n) -> int {
    auto* sink = static_cast<platform::Data*>(gif->UserData);
    sink->insert(sink->end(), bytes, bytes + n);
    return n;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  // Selects the GIF89 header, which the graphics control extensions written below belong to.
  EGifSetGifVersion(gif, true);
  GifColorType colors[2] = {{255, 0, 0}, {0, 255, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // Colour resolution 1 and background index 0. With the two-entry global map, each pixel byte is
  // 0 for red or 1 for green.
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  for (std::size_t i = 0; i < delaysCs.size(); ++i) {
    if (delaysCs[i] >= 0) {
      GraphicsControlBlock control{};
      control.DisposalMode = DISPOSE_DO_NOT;
      control.DelayTime = delaysCs[i];
      control.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifGCBToExtension(&control, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    // Frame i fills every pixel with index i % 2, so frames 0, 1 and 2 come out red, green and
    // red.
    std::vector<GifByteType> row(static_cast<std::size_t>(w), static_cast<GifByteType>(i % 2));
    for (int y = 0; y < h; ++y) EGifPutLine(gif, row.data(), w);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

}  // namespace images_test
