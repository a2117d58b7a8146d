/*
 * Checks a rendered CGImage against a stored PNG reference and reports any mismatch as a gtest
 * failure. expectMatchesGolden finds the reference through goldenPath. If the update variable is
 * set, it writes the image there and compares nothing. Otherwise it loads the PNG with cairo,
 * checks the size, and calls compareARGB once only to count pixels over the tolerance. Only when
 * some pixels are over does it call compareARGB a second time with a path, to produce the diff
 * image next to the actual PNG.
 */
#pragma once

// Golden images for the compositor tests: references live in tests/platform/quartz/golden and
// change only on purpose (run with TOLLIVANCE_UPDATE_GOLDEN=1 to rewrite them). A failed
// comparison writes <name>.actual.png and <name>.diff.png into the working directory.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/graphics/CGImage.h"
#include "tests/support/TestSupport.h"

namespace quartz_test {

// Rooted at the source directory, so the reference is found whatever the working directory is.
inline std::string goldenPath(const std::string& name) {
  return tollivance_test::sourceDir() + "/tests/platform/quartz/golden/" + name + ".png";
}

// The surface from createCairoSurface is destroyed here once the PNG has been written.
inline void writePNG(const platform::CGImage& image, const std::string& path) {
  cairo_surface_t* s = image.createCairoSurface();
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

struct Difference {
  // Channel values are 0..255, so this is 0..255; 0 means identical buffers.
  int worst = 0;           // largest channel difference
  long overTolerance = 0;  // pixels with a channel beyond the tolerance
  bool sizeMismatch = false;
};

// Channel-wise comparison of two premultiplied ARGB32 buffers; writes a diff image when asked.
inline Difference compareARGB(const unsigned char* a, int strideA, const unsigned char* b, int strideB, int w, int h,
                              int tolerance, const std::string& diffPath = "") {
  Difference d;
  // The diff surface exists only when a path is given, so a null dd means no diff pixels are
  // written.
  cairo_surface_t* diff = diffPath.empty() ? nullptr : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* dd = diff ? cairo_image_surface_get_data(diff) : nullptr;
  // Rows are addressed by each buffer's own stride, because cairo may pad rows beyond w * 4 bytes.
  int ds = diff ? cairo_image_surface_get_stride(diff) : 0;
  for (int y = 0; y < h; ++y) {
    const uint32_t* ra = reinterpret_cast<const uint32_t*>(a + y * strideA);
    const uint32_t* rb = reinterpret_cast<const uint32_t*>(b + y * strideB);
    for (int x = 0; x < w; ++x) {
      int worst = 0;
      // Shifts 0, 8, 16 and 24 cover all four bytes of the ARGB32 word, alpha included; for
      // example 0xFF102030 against 0xFF10201C gives worst 0x30 - 0x1C = 20.
      for (int sh = 0; sh < 32; sh += 8)
        worst = std::max(worst, std::abs(int((ra[x] >> sh) & 0xFF) - int((rb[x] >> sh) & 0xFF)));
      d.worst = std::max(d.worst, worst);
      if (worst > tolerance) ++d.overTolerance;
      if (dd) {
        uint32_t v =
            worst > tolerance ? 0xFFFF0000u : (0xFF000000u | (uint32_t(std::min(255, worst * 16)) * 0x010101u));
        reinterpret_cast<uint32_t*>(dd + y * ds)[x] = v;
      }
    }
  }
  if (diff) {
    // Tells cairo its pixel data was changed directly before it reads the surface to encode the
    // PNG.
    cairo_surface_mark_dirty(diff);
    cairo_surface_write_to_png(diff, diffPath.c_str());
    cairo_surface_destroy(diff);
  }
  return d;
}

inline void expectMatchesGolden(const platform::CGImage& image, const std::string& name, int tolerance = 3) {
  std::string ref = goldenPath(name);
  // Any set value, even an empty one, selects update mode.
  if (std::getenv("TOLLIVANCE_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(std::filesystem::path(ref).parent_path());
    writePNG(image, ref);
    return;
  }
  cairo_surface_t* expected = cairo_image_surface_create_from_png(ref.c_str());
  // cairo reports a missing or unreadable file through an error surface, which still needs
  // destroying.
  if (cairo_surface_status(expected) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(expected);
    writePNG(image, name + ".actual.png");
    ADD_FAILURE() << "no reference image " << ref << "; wrote " << name << ".actual.png";
    return;
  }
  int w = cairo_image_surface_get_width(expected), h = cairo_image_surface_get_height(expected);
  // The size is checked before comparing, because compareARGB reads w by h pixels from both
  // buffers.
  if (w != int(image.width()) || h != int(image.height())) {
    writePNG(image, name + ".actual.png");
    ADD_FAILURE() << name << ": size " << image.width() << "x" << image.height() << ", reference " << w << "x" << h;
    cairo_surface_destroy(expected);
    return;
  }
  Difference d = compareARGB(image.bytes(), int(image.bytesPerRow()), cairo_image_surface_get_data(expected),
                             cairo_image_surface_get_stride(expected), w, h, tolerance);
  if (d.overTolerance > 0) {
    writePNG(image, name + ".actual.png");
    // The same comparison again, this time painting the diff image.
    compareARGB(image.bytes(), int(image.bytesPerRow()), cairo_image_surface_get_data(expected),
                cairo_image_surface_get_stride(expected), w, h, tolerance, name + ".diff.png");
    ADD_FAILURE() << name << ": " << d.overTolerance << " pixels differ by more than " << tolerance << " (worst "
                  << d.worst << "); wrote " << std::filesystem::absolute(name + ".actual.png") << " and .diff.png";
  }
  cairo_surface_destroy(expected);
}

}  // namespace quartz_test
