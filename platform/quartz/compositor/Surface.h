#pragma once

// A rasterised piece of a layer (its content, border, shadow or clip shape) as the compositor
// keeps it: a Cairo image surface with a pixman image over the same pixels, where it lies in
// the layer's space, and what a scan of its pixels found (opaque, one colour, one opaque box,
// the box outside which it is transparent) so that blending can take shortcuts. A surface owns
// its bitmap or shares it (an image's pixels, another surface's): shared pixels are only read.
// Main thread only, like the compositor.

#include <cairo.h>
#include <pixman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Geometry.h"

namespace platform::compositor {

// pixman_image_create_bits with no bits given: zeroed pixels, a bitmap-sized image's in a large block.
inline pixman_image_t* createPixmanBits(pixman_format_code_t format, int w, int h) {
  const std::size_t stride = w > 0 ? ((std::size_t(w) * PIXMAN_FORMAT_BPP(format) + 31) / 32) * 4 : 0;
  const std::size_t bytes = h > 0 ? stride * std::size_t(h) : 0;
  if (bytes < kLargeBlockBytes) return pixman_image_create_bits(format, w, h, nullptr, 0);
  void* block = allocateLargeBlock(bytes, true);
  if (!block) return pixman_image_create_bits(format, w, h, nullptr, 0);
  pixman_image_t* img = pixman_image_create_bits(format, w, h, static_cast<uint32_t*>(block), int(stride));
  if (!img) {
    freeLargeBlock(block, bytes);
    return nullptr;
  }
  pixman_image_set_destroy_function(
      img,
      [](pixman_image_t* image, void* data) {
        freeLargeBlock(data, std::size_t(pixman_image_get_stride(image)) * std::size_t(pixman_image_get_height(image)));
      },
      block);
  return img;
}

// A rasterised piece of a layer: pixel (u, v) shows the layer point origin + (u, v) / scale.
struct Surface {
  // Made on first use for a plain surface (see materialize()).
  mutable cairo_surface_t* cs = nullptr;
  mutable pixman_image_t* pix = nullptr;
  int w = 0, h = 0;
  CGPoint origin;
  double scale = 1;
  bool opaque = false;    // every pixel has full alpha
  bool uniform = false;   // opaque and every pixel is `color`
  bool solidBox = false;  // every pixel of the box below opaque (and none outside it: see cx0)
  uint32_t color = 0;
  int cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;  // pixels outside this box are fully transparent
  // A layer of one plain colour keeps no bitmap until something needs one: every pixel is
  // `inner` but for the right-hand column and the bottom row, which its edges may cover only in
  // part (as Cairo fills it). The blends on whole pixels fill and blend from the four values.
  struct Plain {
    uint32_t inner = 0, right = 0, bottom = 0, corner = 0;
  };
  bool plain = false;  // `pattern` gives every pixel; the bitmap (cs, pix) is made on demand
  Plain pattern;

  Surface() = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  std::shared_ptr<CGImage> image;  // the bitmap the surface reads, when it wraps an image

  Surface(Surface&& o) noexcept { *this = std::move(o); }
  Surface& operator=(Surface&& o) noexcept {
    std::swap(cs, o.cs);
    std::swap(pix, o.pix);
    std::swap(image, o.image);
    w = o.w, h = o.h, origin = o.origin, scale = o.scale, opaque = o.opaque, uniform = o.uniform, color = o.color;
    solidBox = o.solidBox;
    cx0 = o.cx0, cy0 = o.cy0, cx1 = o.cx1, cy1 = o.cy1;
    plain = o.plain;
    pattern = o.pattern;
    return *this;
  }
  ~Surface() { reset(); }
  void reset() {
    if (pix) pixman_image_unref(pix);
    if (cs) cairo_surface_destroy(cs);
    pix = nullptr;
    cs = nullptr;
    image.reset();
    uniform = false;
    solidBox = false;
    plain = false;
  }
  explicit operator bool() const { return cs != nullptr || plain; }

  // The plain surface of the layer rectangle r at the scale filled with the colour (as make()
  // and a Cairo fill of r would make it), without its bitmap; false when empty.
  bool makePlain(const CGRect& r, double s, const CGColor& colour);
  // The pixel (x, y) of a plain surface.
  uint32_t plainPixel(int x, int y) const {
    const bool right = x == w - 1, bottom = y == h - 1;
    return right ? (bottom ? pattern.corner : pattern.right) : (bottom ? pattern.bottom : pattern.inner);
  }
  // Makes the bitmap of a plain surface when it has none (nothing for any other); false when
  // out of memory.
  bool materialize() const;
  // Lets go of the bitmap of a plain surface (made again on demand).
  void dropPlainBitmap() {
    if (!plain) return;
    if (pix) pixman_image_unref(pix);
    if (cs) cairo_surface_destroy(cs);
    pix = nullptr;
    cs = nullptr;
  }

  // The image's own pixels, from its pixel (x, y) on, as the surface of the layer rectangle r at
  // the scale (no copy: the surface is only ever read). Those pixels must fill r exactly at that
  // scale.
  // What a scan of the pixels found (see wrapForPixman), to be handed to another surface over
  // the same pixels.
  struct Scan {
    bool opaque = false, uniform = false, solidBox = false;
    uint32_t color = 0;
    int cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  };
  Scan scan() const { return {opaque, uniform, solidBox, color, cx0, cy0, cx1, cy1}; }
  // The image's pixels as wrap() takes them, with the scan of an earlier wrap of the same ones.
  bool wrapScanned(const std::shared_ptr<CGImage>& img, const CGRect& r, double s, int x, int y, const Scan& known) {
    if (!wrap(img, r, s, x, y, false)) return false;
    opaque = known.opaque, uniform = known.uniform, solidBox = known.solidBox, color = known.color;
    cx0 = known.cx0, cy0 = known.cy0, cx1 = known.cx1, cy1 = known.cy1;
    return true;
  }
  bool wrap(const std::shared_ptr<CGImage>& img, const CGRect& r, double s, int x = 0, int y = 0, bool scan = true) {
    reset();
    const int pw = static_cast<int>(std::lround(r.size.width * s)),
              ph = static_cast<int>(std::lround(r.size.height * s));
    if (x < 0 || y < 0 || pw <= 0 || ph <= 0 || std::size_t(x) + std::size_t(pw) > img->width() ||
        std::size_t(y) + std::size_t(ph) > img->height())
      return false;
    auto* first = const_cast<unsigned char*>(img->bytes()) + std::size_t(y) * img->bytesPerRow() + std::size_t(x) * 4;
    cs = cairo_image_surface_create_for_data(first, CAIRO_FORMAT_ARGB32, pw, ph, static_cast<int>(img->bytesPerRow()));
    if (cairo_surface_status(cs) != CAIRO_STATUS_SUCCESS) {
      reset();
      return false;
    }
    image = img;
    w = pw;
    h = ph;
    origin = r.origin;
    scale = s;
    if (img->hasAlpha() && scan) {
      wrapForPixman();
    } else if (img->hasAlpha()) {
      cairo_surface_flush(cs);
      pix = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(first),
                                     static_cast<int>(img->bytesPerRow()));
    } else {
      // No alpha: every pixel is opaque (the alpha byte is kept at 0xFF).
      pix = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(first),
                                     static_cast<int>(img->bytesPerRow()));
      opaque = true;
      uniform = false;
      cx0 = 0, cy0 = 0, cx1 = w, cy1 = h;
    }
    return true;
  }

  // The pixel size and scale of a surface of the layer rectangle r at the scale; false when empty.
  static bool sizeFor(const CGRect& r, double s, int& w, int& h, double& scale) {
    if (!(r.size.width > 0) || !(r.size.height > 0) || !std::isfinite(r.size.width) || !std::isfinite(r.size.height) ||
        !std::isfinite(r.origin.x) || !std::isfinite(r.origin.y))
      return false;
    // Keep huge layers within a sane bitmap by lowering their resolution.
    const double maxSide = 8192;
    scale = s;
    if (r.size.width * scale > maxSide) scale = maxSide / r.size.width;
    if (r.size.height * scale > maxSide) scale = maxSide / r.size.height;
    w = static_cast<int>(std::ceil(r.size.width * scale - 1e-6));
    h = static_cast<int>(std::ceil(r.size.height * scale - 1e-6));
    return w > 0 && h > 0;
  }
  // A cleared surface covering the layer rectangle r at the scale; false when empty.
  bool make(const CGRect& r, double s, cairo_format_t format) {
    reset();
    double scale = s;
    if (!sizeFor(r, s, w, h, scale)) return false;
    cs = createImageSurface(format, w, h);
    if (cairo_surface_status(cs) != CAIRO_STATUS_SUCCESS) {
      reset();
      return false;
    }
    origin = r.origin;
    this->scale = scale;
    return true;
  }
  void wrapForPixman() {
    cairo_surface_flush(cs);
    pixman_format_code_t f = cairo_image_surface_get_format(cs) == CAIRO_FORMAT_A8 ? PIXMAN_a8 : PIXMAN_a8r8g8b8;
    pix = pixman_image_create_bits(f, w, h, reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(cs)),
                                   cairo_image_surface_get_stride(cs));
    opaque = false;
    uniform = false;
    solidBox = false;
    cx0 = 0, cy0 = 0, cx1 = w, cy1 = h;
    if (f == PIXMAN_a8r8g8b8) {
      // Whether the surface is opaque (and of one colour), and the box outside which it is
      // fully transparent.
      opaque = true;
      int minx = w, miny = h, maxx = -1, maxy = -1;
      const unsigned char* data = cairo_image_surface_get_data(cs);
      int stride = cairo_image_surface_get_stride(cs);
      const uint32_t first = w > 0 && h > 0 ? *reinterpret_cast<const uint32_t*>(data) : 0;
      bool same = true;
      // Whether the pixels that are not fully transparent form one opaque rectangle (a page
      // snapshot with a transparent margin, say).
      bool solid = true, ended = false;
      int sx0 = -1, sx1 = -1;
      for (int y = 0; y < h; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        int left = -1, right = -1;
        const bool wasOpaque = opaque;
        if (opaque) {
          uint32_t alpha = 0xFF000000u, differs = 0;
          for (int x = 0; x < w; ++x) {
            alpha &= row[x];
            differs |= row[x] ^ first;
          }
          opaque = (alpha & 0xFF000000u) == 0xFF000000u;
          same = same && differs == 0;
        }
        if (opaque) {
          left = 0, right = w - 1;  // no pixel of an opaque row is zero
        } else {
          // Only the ends of the row matter.
          left = firstInk(row, w);
          if (left >= 0) right = lastInk(row, left, w);
        }
        if (left >= 0) {
          minx = std::min(minx, left), maxx = std::max(maxx, right);
          miny = std::min(miny, y), maxy = y;
        }
        if (solid) {
          if (left < 0) {
            ended = sx0 >= 0;
          } else if (ended || (sx0 >= 0 && (left != sx0 || right != sx1))) {
            solid = false;
          } else {
            sx0 = left, sx1 = right;
            if (!(wasOpaque && opaque)) solid = allOpaque(row + left, right - left + 1);
          }
        }
      }
      uniform = opaque && same && w > 0 && h > 0;
      color = uniform ? first : 0;
      if (maxx < 0) cx0 = cy0 = cx1 = cy1 = 0;
      else cx0 = minx, cy0 = miny, cx1 = maxx + 1, cy1 = maxy + 1;
      solidBox = solid && maxx >= 0;
    }
  }
  // Whether n pixels all have full alpha.
  static bool allOpaque(const uint32_t* p, int n) {
    uint32_t acc = 0xFF000000u;
    int x = 0;
#if defined(__SSE2__)
    __m128i all = _mm_set1_epi32(-1);
    for (; x + 4 <= n; x += 4) all = _mm_and_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x)));
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), all);
    acc &= lanes[0] & lanes[1] & lanes[2] & lanes[3];
#endif
    for (; x < n; ++x) acc &= p[x];
    return (acc & 0xFF000000u) == 0xFF000000u;
  }
  // The first (last, from `from` on) pixel of a row that is not fully transparent, or -1.
  static int firstInk(const uint32_t* row, int w) {
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      uint64_t a, b;
      std::memcpy(&a, row + x, 8);
      std::memcpy(&b, row + x + 2, 8);
      if (a | b) break;
    }
    for (; x < w; ++x)
      if (row[x] != 0) return x;
    return -1;
  }
  static int lastInk(const uint32_t* row, int from, int w) {
    int x = w;
    for (; x - 4 >= from; x -= 4) {
      uint64_t a, b;
      std::memcpy(&a, row + x - 4, 8);
      std::memcpy(&b, row + x - 2, 8);
      if (a | b) break;
    }
    for (; x > from; --x)
      if (row[x - 1] != 0) return x - 1;
    return row[from] != 0 ? from : -1;
  }
  bool blank() const { return cx1 <= cx0 || cy1 <= cy0; }
  // This surface as a second reader of o's pixels (no copy; its own pixman image over them).
  bool share(const Surface& o) {
    reset();
    if (!o.cs || !o.pix) return false;
    cs = cairo_surface_reference(o.cs);
    pix = pixman_image_create_bits(pixman_image_get_format(o.pix), o.w, o.h, pixman_image_get_data(o.pix),
                                   pixman_image_get_stride(o.pix));
    if (!pix) {
      reset();
      return false;
    }
    image = o.image;
    w = o.w, h = o.h, origin = o.origin, scale = o.scale, opaque = o.opaque, uniform = o.uniform, color = o.color;
    solidBox = o.solidBox;
    cx0 = o.cx0, cy0 = o.cy0, cx1 = o.cx1, cy1 = o.cy1;
    return true;
  }
  // This surface as a copy of o (same size and place), reusing the bitmap when it fits.
  bool copyFrom(const Surface& o) {
    if (!o.materialize()) return false;
    if (!cs || w != o.w || h != o.h) {
      reset();
      cs = createImageSurface(CAIRO_FORMAT_ARGB32, o.w, o.h);
      if (cairo_surface_status(cs) != CAIRO_STATUS_SUCCESS) {
        reset();
        return false;
      }
      w = o.w, h = o.h;
      pix =
          pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(cs)),
                                   cairo_image_surface_get_stride(cs));
    }
    cairo_surface_flush(cs);
    const int ds = cairo_image_surface_get_stride(cs), ss = cairo_image_surface_get_stride(o.cs);
    unsigned char* d = cairo_image_surface_get_data(cs);
    const unsigned char* src = cairo_image_surface_get_data(o.cs);
    if (ds == ss) {
      std::memcpy(d, src, std::size_t(ds) * std::size_t(h));
    } else {
      for (int y = 0; y < h; ++y) std::memcpy(d + std::size_t(y) * ds, src + std::size_t(y) * ss, std::size_t(w) * 4);
    }
    cairo_surface_mark_dirty(cs);
    origin = o.origin, scale = o.scale, opaque = o.opaque;
    uniform = false;  // the copy is drawn on
    cx0 = o.cx0, cy0 = o.cy0, cx1 = o.cx1, cy1 = o.cy1;
    return true;
  }
  cairo_t* begin() const {
    cairo_t* cr = cairo_create(cs);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -origin.x, -origin.y);
    return cr;
  }
};

}  // namespace platform::compositor
