// Rasterising layer content (Cairo) and compositing layer trees: the pixman compositor with
// full 3-D transforms, and renderInContext for Cairo contexts.
#include <pixman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <list>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAShapeLayer.h"

namespace platform {

namespace {

// A rasterised piece of a layer: pixel (u, v) shows the layer point origin + (u, v) / scale.
struct Surface {
  cairo_surface_t* cs = nullptr;
  pixman_image_t* pix = nullptr;
  int w = 0, h = 0;
  CGPoint origin;
  double scale = 1;
  bool opaque = false;  // every pixel has full alpha
  bool uniform = false;  // opaque and every pixel is `color`
  bool solidBox = false;  // every pixel of the box below opaque (and none outside it: see cx0)
  uint32_t color = 0;
  int cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;  // pixels outside this box are fully transparent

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
  }
  explicit operator bool() const { return cs != nullptr; }

  // The image's own pixels as the surface of the layer rectangle r at the scale (no copy: the
  // surface is only ever read). The image must fill r exactly at that scale.
  bool wrap(const std::shared_ptr<CGImage>& img, const CGRect& r, double s) {
    reset();
    cs = cairo_image_surface_create_for_data(const_cast<unsigned char*>(img->bytes()), CAIRO_FORMAT_ARGB32,
                                             static_cast<int>(img->width()), static_cast<int>(img->height()),
                                             static_cast<int>(img->bytesPerRow()));
    if (cairo_surface_status(cs) != CAIRO_STATUS_SUCCESS) {
      reset();
      return false;
    }
    image = img;
    w = static_cast<int>(img->width());
    h = static_cast<int>(img->height());
    origin = r.origin;
    scale = s;
    if (img->hasAlpha()) {
      wrapForPixman();
    } else {
      // No alpha: every pixel is opaque (the alpha byte is kept at 0xFF).
      pix = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(const_cast<unsigned char*>(img->bytes())),
                                     static_cast<int>(img->bytesPerRow()));
      opaque = true;
      uniform = false;
      cx0 = 0, cy0 = 0, cx1 = w, cy1 = h;
    }
    return true;
  }

  // A cleared surface covering the layer rectangle r at the scale; false when empty.
  bool make(const CGRect& r, double s, cairo_format_t format) {
    reset();
    if (!(r.size.width > 0) || !(r.size.height > 0) || !std::isfinite(r.size.width) || !std::isfinite(r.size.height) ||
        !std::isfinite(r.origin.x) || !std::isfinite(r.origin.y))
      return false;
    // Keep huge layers within a sane bitmap by lowering their resolution.
    const double maxSide = 8192;
    double scale = s;
    if (r.size.width * scale > maxSide) scale = maxSide / r.size.width;
    if (r.size.height * scale > maxSide) scale = maxSide / r.size.height;
    w = static_cast<int>(std::ceil(r.size.width * scale - 1e-6));
    h = static_cast<int>(std::ceil(r.size.height * scale - 1e-6));
    if (w <= 0 || h <= 0) return false;
    cs = cairo_image_surface_create(format, w, h);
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
    if (!cs || w != o.w || h != o.h) {
      reset();
      cs = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, o.w, o.h);
      if (cairo_surface_status(cs) != CAIRO_STATUS_SUCCESS) {
        reset();
        return false;
      }
      w = o.w, h = o.h;
      pix = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(cs)),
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

bool sameColor(const std::optional<CGColor>& a, const std::optional<CGColor>& b) { return a == b; }

// Whether two states rasterise to the same own content.
bool sameContent(const CALayerState& a, const CALayerState& b) {
  return a.bounds == b.bounds && sameColor(a.backgroundColor, b.backgroundColor) && a.cornerRadius == b.cornerRadius &&
         a.borderWidth == b.borderWidth && sameColor(a.borderColor, b.borderColor) && a.contents == b.contents &&
         a.contentsRect == b.contentsRect && a.contentsGravity == b.contentsGravity &&
         a.contentsScale == b.contentsScale && a.masksToBounds == b.masksToBounds && a.path == b.path &&
         sameColor(a.fillColor, b.fillColor) && sameColor(a.strokeColor, b.strokeColor) && a.lineWidth == b.lineWidth &&
         a.miterLimit == b.miterLimit && a.strokeStart == b.strokeStart && a.strokeEnd == b.strokeEnd &&
         a.lineCap == b.lineCap && a.lineJoin == b.lineJoin && a.fillRule == b.fillRule &&
         a.lineDashPattern == b.lineDashPattern && a.lineDashPhase == b.lineDashPhase && a.colors == b.colors &&
         a.locations == b.locations && a.startPoint == b.startPoint && a.endPoint == b.endPoint;
}

bool sameShadow(const CALayerState& a, const CALayerState& b) {
  return a.shadowOpacity == b.shadowOpacity && sameColor(a.shadowColor, b.shadowColor) &&
         a.shadowOffset == b.shadowOffset && a.shadowRadius == b.shadowRadius && a.shadowPath == b.shadowPath;
}

void roundedRectPath(cairo_t* cr, const CGRect& r, double radius) {
  radius = std::max(0.0, std::min({radius, r.size.width / 2, r.size.height / 2}));
  double x0 = r.origin.x, y0 = r.origin.y, x1 = x0 + r.size.width, y1 = y0 + r.size.height;
  if (radius <= 0) {
    cairo_rectangle(cr, x0, y0, r.size.width, r.size.height);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Where the contents image goes in the bounds for the gravity (layer space).
CGRect gravityRect(const CGRect& b, CGSize img, const std::string& g) {
  double bw = b.size.width, bh = b.size.height, iw = img.width, ih = img.height;
  double x = b.origin.x, y = b.origin.y;
  if (g == kCAGravityResize || iw <= 0 || ih <= 0) return b;
  if (g == kCAGravityResizeAspect || g == kCAGravityResizeAspectFill) {
    double s = g == kCAGravityResizeAspect ? std::min(bw / iw, bh / ih) : std::max(bw / iw, bh / ih);
    double w = iw * s, h = ih * s;
    return CGRectMake(x + (bw - w) / 2, y + (bh - h) / 2, w, h);
  }
  double cx = x + (bw - iw) / 2, cy = y + (bh - ih) / 2;
  double left = x, right = x + bw - iw, top = y, bottom = y + bh - ih;
  // Top and bottom are the platform's y-up names; on the y-down layer space "top" is y = 0.
  if (g == kCAGravityCenter) return CGRectMake(cx, cy, iw, ih);
  if (g == kCAGravityTop) return CGRectMake(cx, top, iw, ih);
  if (g == kCAGravityBottom) return CGRectMake(cx, bottom, iw, ih);
  if (g == kCAGravityLeft) return CGRectMake(left, cy, iw, ih);
  if (g == kCAGravityRight) return CGRectMake(right, cy, iw, ih);
  if (g == kCAGravityTopLeft) return CGRectMake(left, top, iw, ih);
  if (g == kCAGravityTopRight) return CGRectMake(right, top, iw, ih);
  if (g == kCAGravityBottomLeft) return CGRectMake(left, bottom, iw, ih);
  if (g == kCAGravityBottomRight) return CGRectMake(right, bottom, iw, ih);
  return b;
}

void drawContents(cairo_t* cr, const CALayerState& s) {
  const CGImage& img = *s.contents;
  double cs = s.contentsScale > 0 ? s.contentsScale : 1;
  CGRect cr01 = s.contentsRect;
  double sx = cr01.origin.x * img.width(), sy = cr01.origin.y * img.height();
  double sw = cr01.size.width * img.width(), sh = cr01.size.height * img.height();
  if (!(sw > 0) || !(sh > 0)) return;
  CGRect dest = gravityRect(s.bounds, CGSizeMake(sw / cs, sh / cs), s.contentsGravity);
  if (!(dest.size.width > 0) || !(dest.size.height > 0)) return;
  cairo_surface_t* src = img.createCairoSurface();
  if (!src) return;
  cairo_save(cr);
  cairo_rectangle(cr, s.bounds.origin.x, s.bounds.origin.y, s.bounds.size.width, s.bounds.size.height);
  cairo_clip(cr);
  cairo_translate(cr, dest.origin.x, dest.origin.y);
  cairo_scale(cr, dest.size.width / sw, dest.size.height / sh);
  cairo_rectangle(cr, 0, 0, sw, sh);
  cairo_clip(cr);
  cairo_set_source_surface(cr, src, -sx, -sy);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(src);
}

// Three box blurs approximate a Gaussian of the sigma (pixels) on an A8 surface.
void blurA8(cairo_surface_t* surface, double sigma) {
  if (sigma < 0.3) return;
  cairo_surface_flush(surface);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int r = std::max(1, static_cast<int>(std::lround(sigma * 0.94)));  // three passes of width 2r+1
  std::vector<unsigned char> tmp(static_cast<std::size_t>(std::max(w, h)));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      unsigned char* row = data + y * stride;
      int sum = 0;
      for (int x = -r; x <= r; ++x) sum += (x >= 0 && x < w) ? row[x] : 0;
      for (int x = 0; x < w; ++x) {
        tmp[static_cast<std::size_t>(x)] = static_cast<unsigned char>(sum / (2 * r + 1));
        int out = x - r, in = x + r + 1;
        sum += (in < w ? row[in] : 0) - (out >= 0 ? row[out] : 0);
      }
      std::memcpy(row, tmp.data(), static_cast<std::size_t>(w));
    }
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int y = -r; y <= r; ++y) sum += (y >= 0 && y < h) ? data[y * stride + x] : 0;
      for (int y = 0; y < h; ++y) {
        tmp[static_cast<std::size_t>(y)] = static_cast<unsigned char>(sum / (2 * r + 1));
        int out = y - r, in = y + r + 1;
        sum += (in < h ? data[in * stride + x] : 0) - (out >= 0 ? data[out * stride + x] : 0);
      }
      for (int y = 0; y < h; ++y) data[y * stride + x] = tmp[static_cast<std::size_t>(y)];
    }
  }
  cairo_surface_mark_dirty(surface);
}

}  // namespace

namespace {

// Rasters of large layers whose pixels follow from their state alone (a colour, a gradient, a
// shape), shared between layers: the shadow layers a page turn makes anew for every turn find
// the previous turn's pixels instead of rasterising and scanning them again.
class SharedRasters {
 public:
  static SharedRasters& instance() {
    static SharedRasters* shared = new SharedRasters;
    return *shared;
  }
  static bool eligible(const CALayer& layer, const CALayerState& s, double scale) {
    const std::type_info& t = typeid(layer);
    if (s.contents || !(t == typeid(CALayer) || t == typeid(CAGradientLayer) || t == typeid(CAShapeLayer))) return false;
    return s.bounds.size.width * s.bounds.size.height * scale * scale >= kMinPixels;
  }
  bool find(const CALayer& layer, const CALayerState& s, double scale, Surface& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->type != std::type_index(typeid(layer)) || it->scale != scale || !sameContent(it->key, s)) continue;
      if (!out.share(it->surface)) return false;
      entries_.splice(entries_.begin(), entries_, it);
      return true;
    }
    return false;
  }
  void add(const CALayer& layer, const CALayerState& s, double scale, const Surface& surface) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry e{std::type_index(typeid(layer)), s, scale, {}};
    if (!e.surface.share(surface)) return;
    entries_.push_front(std::move(e));
    bytes_ += bytesOf(entries_.front().surface);
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      bytes_ -= bytesOf(entries_.back().surface);
      entries_.pop_back();
    }
  }

 private:
  static constexpr double kMinPixels = 256 * 256;
  static constexpr std::size_t kMaxEntries = 8, kMaxBytes = std::size_t(24) << 20;
  struct Entry {
    std::type_index type;
    CALayerState key;
    double scale;
    Surface surface;
  };
  static std::size_t bytesOf(const Surface& sf) { return std::size_t(sf.w) * std::size_t(sf.h) * 4; }
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::size_t bytes_ = 0;
};

// Bitmaps for a layer's content with its flat sublayers blended in, handed on from layers
// that are gone: each page turn makes new page layers, and a fresh bitmap of a page costs more
// in page faults than the blend itself.
class ScratchSurfaces {
 public:
  static ScratchSurfaces& instance() {
    static ScratchSurfaces* pool = new ScratchSurfaces;
    return *pool;
  }
  void give(Surface&& sf) {
    if (!sf.cs) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kMax) free_.erase(free_.begin());
    free_.push_back(std::move(sf));
  }
  // A bitmap of w x h pixels into `out`, if one is kept.
  bool take(int w, int h, Surface& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->w == w && it->h == h) {
        out = std::move(*it);
        free_.erase(it);
        return true;
      }
    return false;
  }

 private:
  static constexpr std::size_t kMax = 2;
  std::mutex mutex_;
  std::vector<Surface> free_;
};

}  // namespace

struct CALayerRenderCache {
  ~CALayerRenderCache() { ScratchSurfaces::instance().give(std::move(merged)); }
  CALayerState key;
  double scale = 0;
  bool valid = false;
  bool shadowValid = false;
  Surface content, border, shadow, shape;
  Surface merged;  // content with flat sublayers blended in, rebuilt per frame (see drawLayer)
};

class CARenderer {
 public:
  static CALayerRenderCache& cache(const CALayer& layer, const CALayerState& s, double scale);
  static const std::vector<std::shared_ptr<CALayer>>& subs(const CALayer& l) { return l.sublayers_; }
  static const std::shared_ptr<CALayer>& mask(const CALayer& l) { return l.mask_; }
  static void markOnScreen(CALayer& l) { l.onScreen_ = true; }
};

CALayerRenderCache& CARenderer::cache(const CALayer& layer, const CALayerState& s, double scale) {
  if (!layer.renderCache_) layer.renderCache_ = std::make_shared<CALayerRenderCache>();
  CALayerRenderCache& c = *layer.renderCache_;
  bool contentOk = c.valid && c.scale == scale && sameContent(c.key, s);
  if (!contentOk) {
    c.content.reset();
    c.border.reset();
    c.shape.reset();
    c.shadowValid = false;
    bool bg = s.backgroundColor && s.backgroundColor->alpha > 0;
    bool vector = layer.drawsVectorContent();
    CGRect area = vector ? CGRectUnion(s.bounds, layer.vectorContentExtent(s)) : s.bounds;
    // A bitmap that fills the bounds pixel for pixel is used as it is.
    const double pxW = s.bounds.size.width * scale, pxH = s.bounds.size.height * scale;
    bool plainImage = s.contents && !bg && !vector && s.contentsGravity == kCAGravityResize &&
                      s.contentsRect == CGRectMake(0, 0, 1, 1) && !(s.masksToBounds && s.cornerRadius > 0) &&
                      std::fabs(pxW - double(s.contents->width())) < 1e-9 &&
                      std::fabs(pxH - double(s.contents->height())) < 1e-9 && s.contents->width() > 0 &&
                      s.contents->height() > 0;
    const bool shareable = SharedRasters::eligible(layer, s, scale);
    if (plainImage && c.content.wrap(s.contents, s.bounds, scale)) {
      // nothing to draw
    } else if (shareable && SharedRasters::instance().find(layer, s, scale, c.content)) {
      // drawn before for another layer
    } else if ((bg || s.contents || vector) && c.content.make(area, scale, CAIRO_FORMAT_ARGB32)) {
      cairo_t* cr = c.content.begin();
      if (bg) {
        roundedRectPath(cr, s.bounds, s.cornerRadius);
        cairo_set_source_rgba(cr, s.backgroundColor->red, s.backgroundColor->green, s.backgroundColor->blue,
                              s.backgroundColor->alpha);
        cairo_fill(cr);
      }
      if (s.contents) {
        cairo_save(cr);
        if (s.masksToBounds && s.cornerRadius > 0) {
          roundedRectPath(cr, s.bounds, s.cornerRadius);
          cairo_clip(cr);
        }
        drawContents(cr, s);
        cairo_restore(cr);
      }
      if (vector) {
        cairo_save(cr);
        if (s.masksToBounds) {
          roundedRectPath(cr, s.bounds, s.cornerRadius);
          cairo_clip(cr);
        }
        layer.drawOwnVectorContent(cr, s);
        cairo_restore(cr);
      }
      cairo_destroy(cr);
      c.content.wrapForPixman();
      if (shareable) SharedRasters::instance().add(layer, s, scale, c.content);
    }
    if (s.borderWidth > 0 && s.borderColor && s.borderColor->alpha > 0 &&
        c.border.make(s.bounds, scale, CAIRO_FORMAT_ARGB32)) {
      cairo_t* cr = c.border.begin();
      double bw = std::min({s.borderWidth, s.bounds.size.width / 2, s.bounds.size.height / 2});
      roundedRectPath(cr, s.bounds, s.cornerRadius);
      roundedRectPath(cr, CGRectInset(s.bounds, bw, bw), std::max(0.0, s.cornerRadius - bw));
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_set_source_rgba(cr, s.borderColor->red, s.borderColor->green, s.borderColor->blue, s.borderColor->alpha);
      cairo_fill(cr);
      cairo_destroy(cr);
      c.border.wrapForPixman();
    }
    if (s.masksToBounds && c.shape.make(s.bounds, scale, CAIRO_FORMAT_A8)) {
      cairo_t* cr = c.shape.begin();
      roundedRectPath(cr, s.bounds, s.cornerRadius);
      cairo_set_source_rgba(cr, 0, 0, 0, 1);
      cairo_fill(cr);
      cairo_destroy(cr);
      c.shape.wrapForPixman();
    }
  }
  if (!c.shadowValid || !sameShadow(c.key, s)) {
    c.shadow.reset();
    bool wanted = s.shadowOpacity > 0 && s.shadowColor && s.shadowColor->alpha > 0 &&
                  ((s.shadowPath && !s.shadowPath->isEmpty()) || c.content || c.border);
    if (wanted) {
      CGRect src = s.shadowPath && !s.shadowPath->isEmpty() ? s.shadowPath->boundingBox()
                   : c.content                               ? CGRectMake(c.content.origin.x, c.content.origin.y,
                                                                          c.content.w / c.content.scale, c.content.h / c.content.scale)
                                                             : s.bounds;
      double sigma = std::max(0.0, s.shadowRadius) / 2;  // points
      double margin = std::ceil(3 * sigma * scale + 1) / scale;
      CGRect area = CGRectInset(src, -margin, -margin);
      Surface alpha;
      if (!CGRectIsNull(src) && alpha.make(area, scale, CAIRO_FORMAT_A8)) {
        cairo_t* cr = alpha.begin();
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        if (s.shadowPath && !s.shadowPath->isEmpty()) {
          s.shadowPath->addToCairo(cr);
          cairo_fill(cr);
        } else {
          for (const Surface* part : {&c.content, &c.border}) {
            if (!*part) continue;
            cairo_save(cr);
            cairo_translate(cr, part->origin.x, part->origin.y);
            cairo_scale(cr, 1 / part->scale, 1 / part->scale);
            cairo_mask_surface(cr, part->cs, 0, 0);
            cairo_restore(cr);
          }
        }
        cairo_destroy(cr);
        blurA8(alpha.cs, sigma * alpha.scale);
        CGRect shifted = CGRectOffset(area, s.shadowOffset.width, s.shadowOffset.height);
        if (c.shadow.make(shifted, alpha.scale, CAIRO_FORMAT_ARGB32)) {
          cairo_t* sc = cairo_create(c.shadow.cs);
          cairo_set_source_rgba(sc, s.shadowColor->red, s.shadowColor->green, s.shadowColor->blue,
                                s.shadowColor->alpha * std::clamp(s.shadowOpacity, 0.0, 1.0));
          cairo_mask_surface(sc, alpha.cs, 0, 0);
          cairo_destroy(sc);
          c.shadow.wrapForPixman();
        }
      }
    }
    c.shadowValid = true;
  }
  c.key = s;
  c.key.contents = s.contents;
  c.scale = scale;
  c.valid = true;
  return c;
}

namespace {

// ---- the pixman compositor ----

using Mat3 = std::array<std::array<double, 3>, 3>;  // row-vector homography: [x y 1] * H

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}

double det(const Mat3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

bool invert(const Mat3& m, Mat3& out) {
  double d = det(m);
  if (d == 0 || !std::isfinite(d)) return false;
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
  return true;
}

// What a 4x4 world transform does to the layer's plane z = 0.
Mat3 planeHomography(const CATransform3D& t) {
  return Mat3{{{t.m11, t.m12, t.m14}, {t.m21, t.m22, t.m24}, {t.m41, t.m42, t.m44}}};
}

CATransform3D flatten(CATransform3D t) {
  // Sublayers are flattened into their parent's plane: drop z after mapping into it.
  t.m13 = t.m23 = t.m33 = t.m43 = 0;
  return t;
}

CATransform3D localTransform(const CALayerState& s) {
  CGPoint a{s.bounds.origin.x + s.anchorPoint.x * s.bounds.size.width,
            s.bounds.origin.y + s.anchorPoint.y * s.bounds.size.height};
  CATransform3D m = CATransform3DMakeTranslation(-a.x, -a.y, -s.anchorPointZ);
  if (!CATransform3DIsIdentity(s.transform)) m = CATransform3DConcat(m, s.transform);
  return CATransform3DConcat(m, CATransform3DMakeTranslation(s.position.x, s.position.y, s.zPosition));
}

CATransform3D sublayerSpace(const CALayerState& s) {
  if (CATransform3DIsIdentity(s.sublayerTransform)) return CATransform3DIdentity;
  CGPoint a{s.bounds.origin.x + s.anchorPoint.x * s.bounds.size.width,
            s.bounds.origin.y + s.anchorPoint.y * s.bounds.size.height};
  CATransform3D m = CATransform3DMakeTranslation(-a.x, -a.y, -s.anchorPointZ);
  m = CATransform3DConcat(m, s.sublayerTransform);
  return CATransform3DConcat(m, CATransform3DMakeTranslation(a.x, a.y, s.anchorPointZ));
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Box intersect(const Box& o) const { return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)}; }
};

struct Target {
  pixman_image_t* img = nullptr;
  int ox = 0, oy = 0;  // global pixel of this target's (0, 0)
  int w = 0, h = 0;
  Box clip;            // in global pixels
};

struct Projected {
  std::vector<CGPoint> polygon;  // global pixels
  bool clipped = false;          // part of the quad is behind the eye
  Box box;                       // pixel box of the polygon (global, unclipped by targets)
  bool visible = false;
};

// Projects the rectangle r (in the space H maps from), clipped in homogeneous space to the
// near plane (w >= eps) and to the pixel box: what is behind the eye is dropped and no vertex
// is ever divided by a tiny w.
Projected project(const Mat3& H, const CGRect& r, const Box& clip) {
  Projected out;
  struct HP {
    double x, y, w;
  };
  CGPoint c[4] = {{r.origin.x, r.origin.y}, {r.origin.x + r.size.width, r.origin.y},
                  {r.origin.x + r.size.width, r.origin.y + r.size.height}, {r.origin.x, r.origin.y + r.size.height}};
  std::vector<HP> poly(4);
  double maxW = 0;
  for (int i = 0; i < 4; ++i) {
    poly[i] = {c[i].x * H[0][0] + c[i].y * H[1][0] + H[2][0], c[i].x * H[0][1] + c[i].y * H[1][1] + H[2][1],
               c[i].x * H[0][2] + c[i].y * H[1][2] + H[2][2]};
    maxW = std::max(maxW, std::fabs(poly[i].w));
  }
  if (!(maxW > 0) || !std::isfinite(maxW)) return out;
  const double eps = 1e-6 * maxW;
  const double x0 = clip.x0 - 2, y0 = clip.y0 - 2, x1 = clip.x1 + 2, y1 = clip.y1 + 2;
  // Signed distances to the five planes; inside where >= 0.
  for (int k = 0; k < 5 && poly.size() >= 3; ++k) {
    auto d = [&](const HP& p) {
      switch (k) {
        case 0: return p.w - eps;
        case 1: return p.x - x0 * p.w;
        case 2: return x1 * p.w - p.x;
        case 3: return p.y - y0 * p.w;
        default: return y1 * p.w - p.y;
      }
    };
    std::vector<HP> next;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const HP& a = poly[i];
      const HP& b = poly[(i + 1) % poly.size()];
      double da = d(a), db = d(b);
      if (da >= 0) next.push_back(a);
      if ((da >= 0) != (db >= 0)) {
        double t = da / (da - db);
        next.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.w + (b.w - a.w) * t});
      }
      if (k == 0 && da < 0) out.clipped = true;
    }
    poly = std::move(next);
  }
  if (poly.size() < 3) return out;
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const HP& q : poly) {
    if (!(q.w > 0)) return out;
    CGPoint pt{q.x / q.w, q.y / q.w};
    out.polygon.push_back(pt);
    minx = std::min(minx, pt.x), maxx = std::max(maxx, pt.x), miny = std::min(miny, pt.y), maxy = std::max(maxy, pt.y);
  }
  out.box = {static_cast<int>(std::floor(minx)) - 1, static_cast<int>(std::floor(miny)) - 1,
             static_cast<int>(std::ceil(maxx)) + 1, static_cast<int>(std::ceil(maxy)) + 1};
  out.visible = true;
  return out;
}

pixman_image_t* solidAlpha(double opacity) {
  pixman_color_t col{0, 0, 0, static_cast<uint16_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 65535))};
  return pixman_image_create_solid_fill(&col);
}


// Premultiplied ARGB helpers working on two 8-bit lanes at a time.
inline uint32_t lerpPixel(uint32_t a, uint32_t b, uint32_t f) {  // f in 0...256
  uint32_t g = 256 - f;
  uint32_t rb = (((a & 0xFF00FFu) * g + (b & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  uint32_t ag = ((((a >> 8) & 0xFF00FFu) * g + ((b >> 8) & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  return rb | (ag << 8);
}

inline uint32_t scalePixel(uint32_t p, uint32_t f) {  // f in 0...256
  uint32_t rb = (((p & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  uint32_t ag = ((((p >> 8) & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  return rb | (ag << 8);
}

inline uint32_t over(uint32_t src, uint32_t dst) {
  uint32_t sa = src >> 24;
  if (sa == 0xFF) return src;
  if (sa == 0 && src == 0) return dst;
  uint32_t ia = 255 - sa;
  uint32_t rb = (dst & 0xFF00FFu) * ia + 0x800080u;
  rb = ((rb + ((rb >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
  uint32_t ag = ((dst >> 8) & 0xFF00FFu) * ia + 0x800080u;
  ag = ((ag + ((ag >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
  uint32_t d = rb | (ag << 8);
  // Saturating add per lane (premultiplied sums stay within 255 up to rounding).
  uint32_t sum_rb = (src & 0xFF00FFu) + (d & 0xFF00FFu);
  uint32_t sum_ag = ((src >> 8) & 0xFF00FFu) + ((d >> 8) & 0xFF00FFu);
  sum_rb |= 0x1000100u - ((sum_rb >> 8) & 0x10001u);
  sum_ag |= 0x1000100u - ((sum_ag >> 8) & 0x10001u);
  return (sum_rb & 0xFF00FFu) | ((sum_ag & 0xFF00FFu) << 8);
}


#if defined(__SSE2__)
// The four texels at q (two rows), weighted by fx and fy (0...255), scaled by alpha (0...256)
// and blended over dst; premultiplied colour throughout.
inline uint32_t bilinearOverSSE2(const uint32_t* q, int stride, uint32_t fx, uint32_t fy, uint32_t alpha, uint32_t dst) {
  const __m128i zero = _mm_setzero_si128();
  __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + stride)), zero);
  __m128i wy = _mm_set1_epi16(static_cast<short>(fy)), wy1 = _mm_set1_epi16(static_cast<short>(256 - fy));
  __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(top, wy1), _mm_mullo_epi16(bottom, wy)), 8);
  __m128i right = _mm_unpackhi_epi64(v, v);
  __m128i wx = _mm_set1_epi16(static_cast<short>(fx)), wx1 = _mm_set1_epi16(static_cast<short>(256 - fx));
  __m128i c = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, wx1), _mm_mullo_epi16(right, wx)), 8);
  if (alpha < 256) c = _mm_srli_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(static_cast<short>(alpha))), 8);
  uint32_t sa = static_cast<uint32_t>(_mm_extract_epi16(c, 3));
  if (sa == 0 && _mm_movemask_epi8(_mm_cmpeq_epi16(c, zero)) == 0xFFFF) return dst;
  if (sa >= 255) return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(c, zero)));
  __m128i d = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(dst)), zero);
  // d * (255 - sa) / 255, rounded: (x + 128 + ((x + 128) >> 8)) >> 8.
  __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(static_cast<short>(255 - sa))), _mm_set1_epi16(128));
  t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(c, t), zero)));
}
#endif

// One source of the span pass: premultiplied texels, sampled bilinearly at 16.16 fixed-point
// points (outside the surface counts as transparent) and blended over the target at an opacity
// (0...256).
struct SpanSource {
  const uint32_t* src = nullptr;
  int sstride = 0, sw = 0, sh = 0;
  uint32_t alpha = 256;

  uint32_t texel(int x, int y) const {
    if (x < 0 || y < 0 || x >= sw || y >= sh) return 0;
    return src[y * sstride + x];
  }
  void blend(uint32_t& d, int64_t fu, int64_t fv) const {
    const int64_t ix64 = fu >> 16, iy64 = fv >> 16;
    if (ix64 < -1 || iy64 < -1 || ix64 >= sw || iy64 >= sh) return;
    const int ix = static_cast<int>(ix64), iy = static_cast<int>(iy64);
    const uint32_t fx = static_cast<uint32_t>((fu >> 8) & 0xFF), fy = static_cast<uint32_t>((fv >> 8) & 0xFF);
    uint32_t p00, p10, p01, p11;
    if (ix >= 0 && iy >= 0 && ix + 1 < sw && iy + 1 < sh) {
      const uint32_t* q = src + iy * sstride + ix;
      if ((q[0] | q[1] | q[sstride] | q[sstride + 1]) == 0) return;
#if defined(__SSE2__)
      d = bilinearOverSSE2(q, sstride, fx, fy, alpha, d);
      return;
#else
      p00 = q[0], p10 = q[1], p01 = q[sstride], p11 = q[sstride + 1];
#endif
    } else {
      p00 = texel(ix, iy), p10 = texel(ix + 1, iy), p01 = texel(ix, iy + 1), p11 = texel(ix + 1, iy + 1);
    }
    if ((p00 | p10 | p01 | p11) == 0) return;
    uint32_t c = lerpPixel(lerpPixel(p00, p10, fx), lerpPixel(p01, p11, fx), fy);
    if (alpha < 256) c = scalePixel(c, alpha);
    if (c == 0) return;
    d = over(c, d);
  }
  // The pixels [xs, xe) of a target row, the source point stepping linearly from (fu, fv).
  void segment(uint32_t* row, int xs, int xe, int64_t fu, int64_t fv, int64_t su, int64_t sv) const {
    for (int x = xs; x < xe; ++x, fu += su, fv += sv) blend(row[x], fu, fv);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLLIVANCE_SPAN_AVX2 1
#define TOLLIVANCE_AVX2 __attribute__((target("avx2"), always_inline)) inline
// Bilinear weights on two 16-bit channels per lane: down the columns first, then across.
TOLLIVANCE_AVX2 __m256i lerp8(__m256i a00, __m256i a10, __m256i a01, __m256i a11, __m256i fx, __m256i fx1, __m256i fy,
                              __m256i fy1) {
  __m256i l = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a00, fy1), _mm256_mullo_epi16(a01, fy)), 8);
  __m256i r = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a10, fy1), _mm256_mullo_epi16(a11, fy)), 8);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(l, fx1), _mm256_mullo_epi16(r, fx)), 8);
}
// c over d on two 16-bit channels per lane, ia = 255 - source alpha: d * ia / 255 rounded, plus
// c, saturated.
TOLLIVANCE_AVX2 __m256i over8(__m256i c, __m256i d, __m256i ia) {
  __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(d, ia), _mm256_set1_epi16(128));
  t = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
  return _mm256_min_epu16(_mm256_add_epi16(c, t), _mm256_set1_epi16(255));
}

// A stretch of a target row whose source point steps linearly in 16.16 fixed point (`linear`
// false: near the horizon or the near plane, where each pixel is mapped on its own).
struct SpanSegment {
  int xs, xe;
  bool linear;
  int64_t fu, fv, su, sv;
};

// The segments eight pixels at a time, with the same arithmetic as the SSE2 pixel above (bit
// for bit): each 32-bit lane holds one pixel's red and blue (or alpha and green) as two 16-bit
// channels. Lanes at the surface's edge are redone by the scalar pixel; a segment's last group
// is masked.
template <class Exact>
__attribute__((target("avx2"))) void rowAVX2(const SpanSource& s, uint32_t* row, const SpanSegment* segs,
                                             std::size_t count, const Exact& exact) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i maxX = _mm256_set1_epi32(s.sw - 2), maxY = _mm256_set1_epi32(s.sh - 2);
  const __m256i stride = _mm256_set1_epi32(s.sstride);
  const __m256i lo8 = _mm256_set1_epi32(0xFF), mask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i w256 = _mm256_set1_epi16(256), c255 = _mm256_set1_epi32(255);
  const __m256i alpha = _mm256_set1_epi16(static_cast<short>(s.alpha));
  const int* base = reinterpret_cast<const int*>(s.src);
  const int* below = base + s.sstride;
  constexpr int64_t kLimit = int64_t(1) << 30;
  for (std::size_t k = 0; k < count; ++k) {
    const SpanSegment& g = segs[k];
    if (!g.linear) {
      exact(g.xs, g.xe);
      continue;
    }
    const int n = g.xe - g.xs, groups = (n + 7) / 8;
    const int64_t fu = g.fu, fv = g.fv, su = g.su, sv = g.sv;
    const int64_t fuEnd = fu + su * groups * 8, fvEnd = fv + sv * groups * 8;
    if (std::llabs(fu) >= kLimit || std::llabs(fv) >= kLimit || std::llabs(fuEnd) >= kLimit ||
        std::llabs(fvEnd) >= kLimit) {
      s.segment(row, g.xs, g.xe, fu, fv, su, sv);
      continue;
    }
    const __m256i su32 = _mm256_set1_epi32(static_cast<int>(su)), sv32 = _mm256_set1_epi32(static_cast<int>(sv));
    __m256i u = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(fu)), _mm256_mullo_epi32(lane, su32));
    __m256i v = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(fv)), _mm256_mullo_epi32(lane, sv32));
    const __m256i step8u = _mm256_slli_epi32(su32, 3), step8v = _mm256_slli_epi32(sv32, 3);
    for (int x = g.xs; x < g.xe; x += 8) {
      const int valid = std::min(8, g.xe - x);
      const __m256i ix = _mm256_srai_epi32(u, 16), iy = _mm256_srai_epi32(v, 16);
      const __m256i outside =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(ix, maxX), _mm256_cmpgt_epi32(iy, maxY)),
                          _mm256_or_si256(_mm256_cmpgt_epi32(zero, ix), _mm256_cmpgt_epi32(zero, iy)));
      const int validBits = (1 << valid) - 1;
      const int edge = _mm256_movemask_ps(_mm256_castsi256_ps(outside)) & validBits;
      // Clamped, so that edge lanes and lanes past the segment read inside the surface.
      const __m256i cx = _mm256_max_epi32(_mm256_min_epi32(ix, maxX), zero);
      const __m256i cy = _mm256_max_epi32(_mm256_min_epi32(iy, maxY), zero);
      const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(cy, stride), cx);
      const __m256i p00 = _mm256_i32gather_epi32(base, idx, 4), p10 = _mm256_i32gather_epi32(base + 1, idx, 4);
      const __m256i p01 = _mm256_i32gather_epi32(below, idx, 4), p11 = _mm256_i32gather_epi32(below + 1, idx, 4);
      __m256i fx = _mm256_and_si256(_mm256_srli_epi32(u, 8), lo8), fy = _mm256_and_si256(_mm256_srli_epi32(v, 8), lo8);
      fx = _mm256_or_si256(fx, _mm256_slli_epi32(fx, 16));
      fy = _mm256_or_si256(fy, _mm256_slli_epi32(fy, 16));
      const __m256i fx1 = _mm256_sub_epi16(w256, fx), fy1 = _mm256_sub_epi16(w256, fy);
      __m256i rb = lerp8(_mm256_and_si256(p00, mask), _mm256_and_si256(p10, mask), _mm256_and_si256(p01, mask),
                         _mm256_and_si256(p11, mask), fx, fx1, fy, fy1);
      __m256i ag = lerp8(_mm256_and_si256(_mm256_srli_epi32(p00, 8), mask), _mm256_and_si256(_mm256_srli_epi32(p10, 8), mask),
                         _mm256_and_si256(_mm256_srli_epi32(p01, 8), mask), _mm256_and_si256(_mm256_srli_epi32(p11, 8), mask),
                         fx, fx1, fy, fy1);
      if (s.alpha < 256) {
        rb = _mm256_srli_epi16(_mm256_mullo_epi16(rb, alpha), 8);
        ag = _mm256_srli_epi16(_mm256_mullo_epi16(ag, alpha), 8);
      }
      __m256i ia = _mm256_sub_epi32(c255, _mm256_srli_epi32(ag, 16));
      ia = _mm256_or_si256(ia, _mm256_slli_epi32(ia, 16));
      int* at = reinterpret_cast<int*>(row + x);
      const __m256i store = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lane);
      const __m256i d = valid == 8 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)) : _mm256_maskload_epi32(at, store);
      const __m256i orb = over8(rb, _mm256_and_si256(d, mask), ia);
      const __m256i oag = over8(ag, _mm256_and_si256(_mm256_srli_epi32(d, 8), mask), ia);
      const __m256i out = _mm256_or_si256(orb, _mm256_slli_epi32(oag, 8));
      if (valid == 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), out);
      else _mm256_maskstore_epi32(at, store, out);
      if (edge) {
        alignas(32) uint32_t before[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(before), d);
        for (int i = 0; i < valid; ++i) {
          if (!(edge & (1 << i))) continue;
          const int64_t j = x - g.xs + i;
          row[x + i] = before[i];
          s.blend(row[x + i], fu + su * j, fv + sv * j);
        }
      }
      u = _mm256_add_epi32(u, step8u);
      v = _mm256_add_epi32(v, step8v);
    }
  }
}

bool useAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// n source pixels over n target pixels, eight at a time (the same arithmetic as over()).
__attribute__((target("avx2"))) void overRowAVX2(uint32_t* d, const uint32_t* s, int n) {
  const __m256i mask = _mm256_set1_epi32(0x00FF00FF), alphaBits = _mm256_set1_epi32(int(0xFF000000u));
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x));
    if (_mm256_testz_si256(c, c)) continue;
    __m256i* at = reinterpret_cast<__m256i*>(d + x);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(c, alphaBits), alphaBits)) == -1) {
      _mm256_storeu_si256(at, c);
      continue;
    }
    const __m256i t = _mm256_loadu_si256(at);
    __m256i ia = _mm256_sub_epi32(_mm256_set1_epi32(255), _mm256_srli_epi32(c, 24));
    ia = _mm256_or_si256(ia, _mm256_slli_epi32(ia, 16));
    const __m256i rb = over8(_mm256_and_si256(c, mask), _mm256_and_si256(t, mask), ia);
    const __m256i ag = over8(_mm256_and_si256(_mm256_srli_epi32(c, 8), mask),
                             _mm256_and_si256(_mm256_srli_epi32(t, 8), mask), ia);
    _mm256_storeu_si256(at, _mm256_or_si256(rb, _mm256_slli_epi32(ag, 8)));
  }
  for (; x < n; ++x) d[x] = over(s[x], d[x]);
}
#endif

// A surface with alpha over the target on whole pixels (box: target pixels, (sx, sy): the
// surface pixel at its corner), as pixman's OVER blends it.
void overTranslated(Target& t, const Surface& s, const Box& box, int sx, int sy) {
  uint32_t* dst = pixman_image_get_data(t.img);
  const int dstride = pixman_image_get_stride(t.img) / 4;
  const uint32_t* src = pixman_image_get_data(s.pix);
  const int sstride = pixman_image_get_stride(s.pix) / 4;
  const int n = box.x1 - box.x0;
  for (int y = box.y0; y < box.y1; ++y) {
    uint32_t* d = dst + std::ptrdiff_t(y) * dstride + box.x0;
    const uint32_t* r = src + std::ptrdiff_t(sy + y - box.y0) * sstride + sx;
#if defined(TOLLIVANCE_SPAN_AVX2)
    if (useAVX2()) {
      overRowAVX2(d, r, n);
      continue;
    }
#endif
    for (int x = 0; x < n; ++x) d[x] = over(r[x], d[x]);
  }
}

// Blends a surface under a perspective homography, span by span: each row of the target is
// walked only across the projected quad (the part in front of the eye), the source point
// follows the inverse homography exactly every 16 pixels and in linear fixed-point steps
// between, and the colour is filtered bilinearly from the four nearest texels (outside the
// surface counts as transparent, which also smooths the quad's edges). pixman's own
// projective path goes through its general per-pixel fetcher and is several times slower for
// whole-page layers.
void spanComposite(Target& t, const Surface& s, const Mat3& inv, const Projected& pr, const Box& box, double opacity) {
  uint32_t* dst = pixman_image_get_data(t.img);
  const int dstride = pixman_image_get_stride(t.img) / 4;
  SpanSource source;
  source.src = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s.cs));
  source.sstride = cairo_image_surface_get_stride(s.cs) / 4;
  source.alpha = static_cast<uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
  source.sw = s.w, source.sh = s.h;
  const int sw = s.w, sh = s.h;
  const auto& poly = pr.polygon;
  const std::size_t n = poly.size();
#if defined(TOLLIVANCE_SPAN_AVX2)
  const bool avx2 = useAVX2();
#endif
  std::vector<SpanSegment> segs;
  auto rows = [&](int yFrom, int yTo) {
  for (int y = yFrom; y < yTo; ++y) {
    const double yc = y + 0.5;
    // Pixels within one pixel of the polygon on this row.
    double xl = INFINITY, xr = -INFINITY;
    const double lo = yc - 1, hi = yc + 1;
    for (std::size_t i = 0; i < n; ++i) {
      CGPoint a = poly[i], b = poly[(i + 1) % n];
      if (a.y > b.y) std::swap(a, b);
      if (b.y < lo || a.y > hi) continue;
      double ya = std::max(a.y, lo), yb = std::min(b.y, hi);
      double dy = b.y - a.y;
      double xa = dy > 0 ? a.x + (b.x - a.x) * (ya - a.y) / dy : a.x;
      double xb = dy > 0 ? a.x + (b.x - a.x) * (yb - a.y) / dy : b.x;
      xl = std::min({xl, xa, xb});
      xr = std::max({xr, xa, xb});
    }
    if (!(xl <= xr)) continue;
    int x0 = std::max(box.x0, static_cast<int>(std::floor(xl)) - 1);
    int x1 = std::min(box.x1, static_cast<int>(std::ceil(xr)) + 1);
    if (x0 >= x1) continue;
    uint32_t* row = dst + y * dstride;
    // The exact source point every 16 pixels, linear steps in 16.16 fixed point between them
    // (the error of the linear step over 16 pixels stays far below a texel).
    auto sourceAt = [&](double x, double& u, double& v) {
      double U = inv[0][0] * x + inv[1][0] * yc + inv[2][0];
      double V = inv[0][1] * x + inv[1][1] * yc + inv[2][1];
      double W = inv[0][2] * x + inv[1][2] * yc + inv[2][2];
      if (!(W > 0)) return false;
      u = U / W - 0.5;
      v = V / W - 0.5;
      return std::isfinite(u) && std::isfinite(v) && std::fabs(u) < 1e6 && std::fabs(v) < 1e6;
    };
    constexpr int kStep = 16;
    auto exact = [&](int xs, int xe) {
      for (int x = xs; x < xe; ++x) {
        double u, v;
        if (!sourceAt(x + 0.5, u, v) || !(u > -1 && v > -1 && u < sw && v < sh)) continue;
        const int ix = static_cast<int>(std::floor(u)), iy = static_cast<int>(std::floor(v));
        const uint32_t fx = static_cast<uint32_t>((u - ix) * 256), fy = static_cast<uint32_t>((v - iy) * 256);
        uint32_t c = lerpPixel(lerpPixel(source.texel(ix, iy), source.texel(ix + 1, iy), fx),
                               lerpPixel(source.texel(ix, iy + 1), source.texel(ix + 1, iy + 1), fx), fy);
        if (source.alpha < 256) c = scalePixel(c, source.alpha);
        if (c == 0) continue;
        row[x] = over(c, row[x]);
      }
    };
    segs.clear();
    double ua, va, ub, vb;
    bool okA = sourceAt(x0 + 0.5, ua, va);
    for (int xs = x0; xs < x1; xs += kStep) {
      int xe = std::min(x1, xs + kStep);
      bool okB = sourceAt(xe + 0.5, ub, vb);
      if (okA && okB) {
        int n = xe - xs;
        int64_t fu = static_cast<int64_t>(ua * 65536), fv = static_cast<int64_t>(va * 65536);
        const int64_t du = static_cast<int64_t>(ub * 65536) - fu, dv = static_cast<int64_t>(vb * 65536) - fv;
        const int64_t su = n == kStep ? du / kStep : du / n, sv = n == kStep ? dv / kStep : dv / n;
        // Field by field: a whole temporary copied in stalls on its own stores.
        SpanSegment& g = segs.emplace_back();
        g.xs = xs, g.xe = xe, g.linear = true, g.fu = fu, g.fv = fv, g.su = su, g.sv = sv;
      } else {
        SpanSegment& g = segs.emplace_back();
        g.xs = xs, g.xe = xe, g.linear = false, g.fu = g.fv = g.su = g.sv = 0;
      }
      ua = ub, va = vb, okA = okB;
    }
#if defined(TOLLIVANCE_SPAN_AVX2)
    if (avx2) {
      rowAVX2(source, row, segs.data(), segs.size(), exact);
      continue;
    }
#endif
    for (const SpanSegment& g : segs) {
      if (g.linear) source.segment(row, g.xs, g.xe, g.fu, g.fv, g.su, g.sv);
      else exact(g.xs, g.xe);
    }
  }
  };
  // On the calling thread: bands of rows on other threads made the frame wait whenever one of
  // them was scheduled late.
  rows(box.y0, box.y1);
}

// Blends a cached surface into the target through the layer's world transform.
void drawSurface(Target& t, const Surface& s, const CATransform3D& world, double opacity,
                 pixman_op_t op = PIXMAN_OP_OVER, bool wholeTarget = false) {
  if (!s.pix || !(opacity > 0) || (op == PIXMAN_OP_OVER && s.blank())) return;
  Mat3 toLayer{{{1 / s.scale, 0, 0}, {0, 1 / s.scale, 0}, {s.origin.x, s.origin.y, 1}}};
  Mat3 toTarget{{{1, 0, 0}, {0, 1, 0}, {double(-t.ox), double(-t.oy), 1}}};
  Mat3 H = mul(mul(toLayer, planeHomography(world)), toTarget);  // surface pixels -> target pixels
  Box local{t.clip.x0 - t.ox, t.clip.y0 - t.oy, t.clip.x1 - t.ox, t.clip.y1 - t.oy};
  // Only the part of the surface that is not fully transparent needs to be blended.
  CGRect used = op == PIXMAN_OP_OVER ? CGRectMake(s.cx0, s.cy0, s.cx1 - s.cx0, s.cy1 - s.cy0) : CGRectMake(0, 0, s.w, s.h);
  Projected pr = project(H, used, local);
  Box box = wholeTarget ? local : (pr.visible ? pr.box.intersect(local) : Box{});
  if (box.empty()) return;
  if (!pr.visible && !wholeTarget) return;
  Mat3 inv;
  if (!invert(H, inv)) return;
  // pixman maps destination to source with column vectors: src = M * dst, M = transpose(inv).
  double m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = inv[j][i];
  bool affine = std::fabs(m[2][0]) < 1e-12 * std::fabs(m[2][2]) && std::fabs(m[2][1]) < 1e-12 * std::fabs(m[2][2]);
  if ((!affine || pr.clipped) && op == PIXMAN_OP_OVER && !wholeTarget) {
    spanComposite(t, s, inv, pr, box, opacity);
    return;
  }
  if (affine) {
    double k = m[2][2];
    for (auto& row : m)
      for (double& v : row) v /= k;
    m[2][0] = m[2][1] = 0;
    m[2][2] = 1;
  } else {
    double mx = 0;
    for (auto& row : m)
      for (double v : row) mx = std::max(mx, std::fabs(v));
    double k = 8192 / mx;
    for (auto& row : m)
      for (double& v : row) v *= k;
  }
  bool translateOnly = affine && std::fabs(m[0][0] - 1) < 1e-9 && std::fabs(m[1][1] - 1) < 1e-9 &&
                       std::fabs(m[0][1]) < 1e-9 && std::fabs(m[1][0]) < 1e-9 &&
                       std::fabs(m[0][2] - std::round(m[0][2])) < 1e-6 && std::fabs(m[1][2] - std::round(m[1][2])) < 1e-6;
  int srcX = box.x0, srcY = box.y0;
  if (translateOnly && (s.opaque || s.solidBox) && op == PIXMAN_OP_OVER) {
    int tx = static_cast<int>(std::lround(m[0][2])), ty = static_cast<int>(std::lround(m[1][2]));
    box = box.intersect(Box{s.cx0 - tx, s.cy0 - ty, s.cx1 - tx, s.cy1 - ty});
    if (box.empty()) return;
    uint32_t* dst = pixman_image_get_data(t.img);
    const int dstride = pixman_image_get_stride(t.img) / 4;
    if (opacity >= 1 && !s.uniform) {
      // An opaque surface (or opaque rectangle) on whole pixels is a plain copy of what it covers.
      const uint32_t* src = pixman_image_get_data(s.pix);
      const int sstride = pixman_image_get_stride(s.pix) / 4;
      for (int y = box.y0; y < box.y1; ++y)
        std::memcpy(dst + std::ptrdiff_t(y) * dstride + box.x0, src + std::ptrdiff_t(y + ty) * sstride + box.x0 + tx,
                    std::size_t(box.x1 - box.x0) * 4);
      return;
    }
    if (s.uniform) {
      // One colour (a flat shadow, a plain background): a fill, or the colour at the opacity
      // blended over the rectangle, without reading the surface.
      if (opacity >= 1) {
        for (int y = box.y0; y < box.y1; ++y)
          CACompositor::fill(dst + std::ptrdiff_t(y) * dstride + box.x0, std::size_t(box.x1 - box.x0), s.color);
        return;
      }
      // The colour scaled as pixman scales a source by a solid mask's 8-bit alpha.
      const uint32_t a8 = uint32_t(std::lround(std::clamp(opacity, 0.0, 1.0) * 65535)) >> 8;
      auto mul = [a8](uint32_t ch) {
        uint32_t t = ch * a8 + 0x80;
        return ((t >> 8) + t) >> 8;
      };
      pixman_color_t col{uint16_t(mul((s.color >> 16) & 0xFF) * 257), uint16_t(mul((s.color >> 8) & 0xFF) * 257),
                         uint16_t(mul(s.color & 0xFF) * 257), uint16_t(mul(s.color >> 24) * 257)};
      pixman_image_t* solid = pixman_image_create_solid_fill(&col);
      pixman_image_composite32(PIXMAN_OP_OVER, solid, nullptr, t.img, 0, 0, 0, 0, box.x0, box.y0, box.x1 - box.x0,
                               box.y1 - box.y0);
      pixman_image_unref(solid);
      return;
    }
  }
  if (translateOnly && op == PIXMAN_OP_OVER && opacity >= 1 && pixman_image_get_format(s.pix) == PIXMAN_a8r8g8b8) {
    // Only the surface's inked pixels, blended straight (a label's text over its cell, say).
    int tx = static_cast<int>(std::lround(m[0][2])), ty = static_cast<int>(std::lround(m[1][2]));
    box = box.intersect(Box{s.cx0 - tx, s.cy0 - ty, s.cx1 - tx, s.cy1 - ty});
    if (!box.empty()) overTranslated(t, s, box, box.x0 + tx, box.y0 + ty);
    return;
  }
  if (translateOnly) {
    pixman_image_set_transform(s.pix, nullptr);
    pixman_image_set_filter(s.pix, PIXMAN_FILTER_NEAREST, nullptr, 0);
    srcX = box.x0 + static_cast<int>(std::lround(m[0][2]));
    srcY = box.y0 + static_cast<int>(std::lround(m[1][2]));
  } else {
    pixman_f_transform ft;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) ft.m[i][j] = m[i][j];
    pixman_transform_t xt;
    if (!pixman_transform_from_pixman_f_transform(&xt, &ft)) return;
    pixman_image_set_transform(s.pix, &xt);
    pixman_image_set_filter(s.pix, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  pixman_image_t* mask = nullptr;
  // Projective sampling far outside the source can overflow pixman's fixed point and wrap
  // back into the image: the exact projected quad (or its part in front of the eye) masks it.
  bool polygonMask = (pr.clipped || !affine) && !wholeTarget;
  if (polygonMask) {
    // Only the part in front of the eye: a polygon mask.
    mask = pixman_image_create_bits(PIXMAN_a8, box.x1 - box.x0, box.y1 - box.y0, nullptr, 0);
    std::vector<pixman_triangle_t> tris;
    for (std::size_t i = 1; i + 1 < pr.polygon.size(); ++i) {
      auto fx = [&](CGPoint p) {
        return pixman_point_fixed_t{pixman_double_to_fixed(p.x - box.x0), pixman_double_to_fixed(p.y - box.y0)};
      };
      tris.push_back({fx(pr.polygon[0]), fx(pr.polygon[i]), fx(pr.polygon[i + 1])});
    }
    pixman_image_t* solid = solidAlpha(opacity);
    pixman_composite_triangles(PIXMAN_OP_ADD, solid, mask, PIXMAN_a8, 0, 0, 0, 0, static_cast<int>(tris.size()), tris.data());
    pixman_image_unref(solid);
  } else if (opacity < 1) {
    mask = solidAlpha(opacity);
  }
  int maskX = polygonMask ? 0 : box.x0;
  int maskY = polygonMask ? 0 : box.y0;
  pixman_image_composite32(op, s.pix, mask, t.img, srcX, srcY, maskX, maskY, box.x0, box.y0, box.x1 - box.x0,
                           box.y1 - box.y0);

  if (mask) pixman_image_unref(mask);
  pixman_image_set_transform(s.pix, nullptr);
}

struct Cover {
  int order;
  Box box;  // global pixels
};

struct Compositing {
  double scale = 1;
  double rootSign = 1;
  // Occlusion: the paint order of the layers drawn straight onto the root target, and the
  // opaque, axis-aligned pixel boxes their contents cover. What a later cover hides entirely
  // is not blended at all (a page under the turning halves of a page flip, say).
  std::unordered_map<const CALayer*, int> orders;
  std::vector<Cover> covers;

  int orderOf(const CALayer* layer) const {
    auto it = orders.find(layer);
    return it == orders.end() ? -1 : it->second;
  }
  // Whether the boxes of covers painted after `order` together hide b (-1: all covers).
  bool covered(const Box& b, int order) const {
    if (b.empty()) return false;
    std::vector<Box> pieces{b}, next;
    for (const Cover& c : covers) {
      if (c.order <= order) continue;
      next.clear();
      for (const Box& p : pieces) {
        Box i = p.intersect(c.box);
        if (i.empty()) {
          next.push_back(p);
          continue;
        }
        if (p.y0 < i.y0) next.push_back({p.x0, p.y0, p.x1, i.y0});
        if (i.y1 < p.y1) next.push_back({p.x0, i.y1, p.x1, p.y1});
        if (p.x0 < i.x0) next.push_back({p.x0, i.y0, i.x0, i.y1});
        if (i.x1 < p.x1) next.push_back({i.x1, i.y0, p.x1, i.y1});
      }
      pieces.swap(next);
      if (pieces.empty()) return true;
      if (pieces.size() > 64) return false;
    }
    return pieces.empty();
  }
};

// The pixels (global) that a surface fully covers when it is opaque and drawn through an
// axis-aligned scale and translation; false for anything else.
bool opaqueBox(const Surface& sf, const Mat3& H, const Box& clip, Box& out) {
  if (!sf.pix || !sf.opaque || !(H[2][2] > 0)) return false;
  const double k = H[2][2];
  if (std::fabs(H[0][1]) > 1e-12 * k || std::fabs(H[1][0]) > 1e-12 * k || std::fabs(H[0][2]) > 1e-12 * k ||
      std::fabs(H[1][2]) > 1e-12 * k)
    return false;
  const double a = H[0][0] / k, d = H[1][1] / k, tx = H[2][0] / k, ty = H[2][1] / k;
  if (!(a > 0) || !(d > 0)) return false;
  double x0 = sf.origin.x * a + tx, x1 = (sf.origin.x + sf.w / sf.scale) * a + tx;
  double y0 = sf.origin.y * d + ty, y1 = (sf.origin.y + sf.h / sf.scale) * d + ty;
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
  // Pixel-exact only for a plain copy of the pixels; filtered edges are left out.
  bool exact = std::fabs(a / sf.scale - 1) < 1e-9 && std::fabs(d / sf.scale - 1) < 1e-9;
  auto aligned = [](double v) { return std::fabs(v - std::round(v)) < 1e-6; };
  double m = exact && aligned(x0) && aligned(y0) ? 0 : 1;
  Box b{static_cast<int>(std::ceil(x0 - 1e-6 + m)), static_cast<int>(std::ceil(y0 - 1e-6 + m)),
        static_cast<int>(std::floor(x1 + 1e-6 - m)), static_cast<int>(std::floor(y1 + 1e-6 - m))};
  out = b.intersect(clip);
  return !out.empty();
}

// The global pixel box a surface would be blended into (empty when nothing of it shows).
Box surfaceBox(const Surface& sf, const CATransform3D& world, const Box& clip) {
  if (!sf.pix || sf.blank()) return {};
  Mat3 toLayer{{{1 / sf.scale, 0, 0}, {0, 1 / sf.scale, 0}, {sf.origin.x, sf.origin.y, 1}}};
  Projected pr = project(mul(toLayer, planeHomography(world)), CGRectMake(sf.cx0, sf.cy0, sf.cx1 - sf.cx0, sf.cy1 - sf.cy0), clip);
  return pr.visible ? pr.box.intersect(clip) : Box{};
}

void drawLayer(Compositing& cx, CALayer& layer, const CATransform3D& world, Target& t, int depth);

std::vector<std::shared_ptr<CALayer>> sortedSublayers(CALayer& layer) {
  auto subs = CARenderer::subs(layer);
  std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
    return a->modelState().zPosition < b->modelState().zPosition;
  });
  return subs;
}

bool isGroup(const CALayer& layer, const CALayerState& s, const CALayerRenderCache& c) {
  const auto& subs = CARenderer::subs(layer);
  bool hasSubs = std::any_of(subs.begin(), subs.end(), [](const auto& l) { return !l->isHidden(); });
  return (s.opacity < 1 && hasSubs) || (CARenderer::mask(layer) != nullptr) || (s.masksToBounds && (hasSubs || c.shadow));
}

// A layer that masks to its bounds only to cut its sublayers off at a pixel-aligned rectangle
// is drawn straight into the target, clipped to that rectangle, instead of as a group in a
// bitmap of its own: no rounded corners, mask or shadow, not faded, its bounds on whole pixels
// through a scale and translation, and its own opaque content filling them. Then every pixel
// of the rectangle starts from that content either way, so both give the same pixels (a
// scroll view or table over its rows, say). out: the rectangle within clip.
bool clipsOnly(const CALayer& layer, const CALayerState& s, const CALayerRenderCache& c, const Mat3& H,
               const Box& clip, Box& out) {
  if (!s.masksToBounds || CARenderer::mask(layer) || c.shadow || s.opacity < 1 || s.cornerRadius > 0) return false;
  Box covered;
  if (!opaqueBox(c.content, H, clip, covered)) return false;
  const double k = H[2][2];
  const double a = H[0][0] / k, d = H[1][1] / k, tx = H[2][0] / k, ty = H[2][1] / k;
  const double x0 = s.bounds.origin.x * a + tx, x1 = (s.bounds.origin.x + s.bounds.size.width) * a + tx;
  const double y0 = s.bounds.origin.y * d + ty, y1 = (s.bounds.origin.y + s.bounds.size.height) * d + ty;
  auto whole = [](double v) { return std::fabs(v - std::round(v)) < 1e-6 && std::fabs(v) < 1e9; };
  if (!whole(x0) || !whole(x1) || !whole(y0) || !whole(y1)) return false;
  Box bounds{static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)), static_cast<int>(std::lround(x1)),
             static_cast<int>(std::lround(y1))};
  bounds = bounds.intersect(clip);
  if (bounds.empty() || covered.x0 != bounds.x0 || covered.y0 != bounds.y0 || covered.x1 != bounds.x1 ||
      covered.y1 != bounds.y1)
    return false;
  out = bounds;
  return true;
}

// The occlusion pass: visits the tree in paint order as drawLayer does, numbering the layers
// drawn straight onto the root target and noting the opaque boxes of their contents.
void collectCovers(Compositing& cx, CALayer& layer, const CATransform3D& world, const Box& clip, int depth,
                   bool direct, int& counter) {
  if (depth > 512) return;
  layer.displayIfNeeded();
  CALayerState s = layer.presentationState();
  if (s.hidden || !(s.opacity > 0.001)) return;
  Mat3 H = planeHomography(world);
  if (!s.doubleSided && det(H) * cx.rootSign < 0) return;
  int order = counter++;
  CALayerRenderCache& c = CARenderer::cache(layer, s, cx.scale);
  bool group = isGroup(layer, s, c);
  Box inner = clip;
  if (group && clipsOnly(layer, s, c, H, clip, inner)) group = false;
  if (direct) {
    cx.orders.emplace(&layer, order);
    Box b;
    if (!group && s.opacity >= 1 && c.content) {
      if (opaqueBox(c.content, H, clip, b)) cx.covers.push_back({order, b});
    }
  }
  const auto& subs = CARenderer::subs(layer);
  if (subs.empty()) return;
  auto sorted = sortedSublayers(layer);
  CATransform3D space = sublayerSpace(s);
  for (const auto& sub : sorted) {
    CALayerState cs = sub->presentationState();
    CATransform3D childWorld = CATransform3DConcat(flatten(CATransform3DConcat(localTransform(cs), space)), world);
    collectCovers(cx, *sub, childWorld, inner, depth + 1, direct && !group, counter);
  }
}

// Under perspective every layer costs a projective pass over its whole area. Sublayers that
// lie flat on their parent (a plain whole-pixel offset, nothing of their own below them: a
// gradient shadow on a turning page) are blended into a copy of the parent's content with a
// cheap 2-D blend instead, and the parent is then projected once. Returns how many of the
// sorted sublayers were taken (the leading ones only, so the order stays right).
std::size_t mergeFlatSublayers(Compositing& cx, const CALayerState& s, CALayerRenderCache& c,
                               const std::vector<std::shared_ptr<CALayer>>& subs, bool& blended) {
  blended = false;
  if (!c.content || s.opacity < 1 || subs.empty()) return 0;
  CATransform3D space = sublayerSpace(s);
  std::size_t taken = 0;
  bool copied = false;
  for (const auto& sub : subs) {
    if (!CARenderer::subs(*sub).empty() || CARenderer::mask(*sub)) break;
    sub->displayIfNeeded();
    CALayerState cs = sub->presentationState();
    if (!cs.hidden && cs.opacity > 0.001) {
      if (!cs.doubleSided || (cs.shadowOpacity > 0 && cs.shadowColor) || cs.borderWidth > 0) break;
      CATransform3D m = CATransform3DConcat(localTransform(cs), space);
      if (!CATransform3DIsAffine(m) || m.m11 != 1 || m.m22 != 1 || m.m12 != 0 || m.m21 != 0) break;
      CALayerRenderCache& k = CARenderer::cache(*sub, cs, cx.scale);
      if (k.content && !k.content.blank()) {
        const Surface& ks = k.content;
        if (ks.scale != c.content.scale) break;
        double ox = (ks.origin.x + m.m41 - c.content.origin.x) * ks.scale;
        double oy = (ks.origin.y + m.m42 - c.content.origin.y) * ks.scale;
        long ix = std::lround(ox), iy = std::lround(oy);
        if (std::fabs(ox - double(ix)) > 1e-6 || std::fabs(oy - double(iy)) > 1e-6 || ix < 0 || iy < 0 ||
            ix + ks.w > c.content.w || iy + ks.h > c.content.h)
          break;
        if (!copied) {
          if (!c.merged && c.content.w * c.content.h >= 256 * 256) ScratchSurfaces::instance().take(c.content.w, c.content.h, c.merged);
          if (!c.merged.copyFrom(c.content)) break;
          copied = true;
        }
        pixman_image_t* op = cs.opacity < 1 ? solidAlpha(cs.opacity) : nullptr;
        pixman_image_composite32(PIXMAN_OP_OVER, ks.pix, op, c.merged.pix, ks.cx0, ks.cy0, ks.cx0, ks.cy0,
                                 int(ix) + ks.cx0, int(iy) + ks.cy0, ks.cx1 - ks.cx0, ks.cy1 - ks.cy0);
        if (op) pixman_image_unref(op);
        c.merged.uniform = false;
        c.merged.solidBox = false;
        c.merged.cx0 = std::min(c.merged.cx0, int(ix) + ks.cx0);
        c.merged.cy0 = std::min(c.merged.cy0, int(iy) + ks.cy0);
        c.merged.cx1 = std::max(c.merged.cx1, int(ix) + ks.cx1);
        c.merged.cy1 = std::max(c.merged.cy1, int(iy) + ks.cy1);
      }
    }
    CARenderer::markOnScreen(*sub);
    ++taken;
  }
  // Only invisible or empty sublayers taken: the content itself serves.
  blended = copied;
  return taken;
}

void drawSublayers(Compositing& cx, CALayer& layer, const CALayerState& s, const CATransform3D& world, Target& t,
                   int depth, const std::vector<std::shared_ptr<CALayer>>* sorted = nullptr, std::size_t skip = 0) {
  std::vector<std::shared_ptr<CALayer>> own;
  if (!sorted) {
    own = sortedSublayers(layer);
    sorted = &own;
  }
  const auto& subs = *sorted;
  if (subs.size() <= skip) return;
  CATransform3D space = sublayerSpace(s);
  for (std::size_t i = skip; i < subs.size(); ++i) {
    const auto& sub = subs[i];
    CALayerState cs = sub->presentationState();
    CATransform3D childWorld = CATransform3DConcat(flatten(CATransform3DConcat(localTransform(cs), space)), world);
    drawLayer(cx, *sub, childWorld, t, depth + 1);
  }
}

void drawLayer(Compositing& cx, CALayer& layer, const CATransform3D& world, Target& t, int depth) {
  if (depth > 512) return;
  layer.displayIfNeeded();
  CARenderer::markOnScreen(layer);
  CALayerState s = layer.presentationState();
  if (s.hidden || !(s.opacity > 0.001)) return;
  Mat3 H = planeHomography(world);
  if (!s.doubleSided && det(H) * cx.rootSign < 0) return;
  CALayerRenderCache& c = CARenderer::cache(layer, s, cx.scale);
  const auto& subs = CARenderer::subs(layer);
  const auto& mask = CARenderer::mask(layer);
  bool hasSubs = std::any_of(subs.begin(), subs.end(), [](const auto& l) { return !l->isHidden(); });
  bool group = (s.opacity < 1 && hasSubs) || (mask != nullptr) || (s.masksToBounds && (hasSubs || c.shadow));
  Target into = t;  // clipped to the bounds for a layer that only clips its sublayers
  if (group && clipsOnly(layer, s, c, H, t.clip, into.clip)) group = false;
  if (!group) {
    // Surfaces that opaque layers painted later hide entirely are skipped.
    const int order = into.ox == 0 && into.oy == 0 ? cx.orderOf(&layer) : -1;
    auto hidden = [&](const Surface& sf) { return order >= 0 && cx.covered(surfaceBox(sf, world, into.clip), order); };
    if (c.shadow && !hidden(c.shadow)) drawSurface(into, c.shadow, world, s.opacity);
    std::size_t merged = 0;
    bool blended = false;
    std::vector<std::shared_ptr<CALayer>> sorted;
    if (hasSubs && c.content && std::fabs(H[0][2]) + std::fabs(H[1][2]) > 0) {
      sorted = sortedSublayers(layer);
      merged = mergeFlatSublayers(cx, s, c, sorted, blended);
    }
    const Surface& own = blended ? c.merged : c.content;
    if (!hidden(own)) drawSurface(into, own, world, s.opacity);
    drawSublayers(cx, layer, s, world, into, depth, sorted.empty() ? nullptr : &sorted, merged);
    drawSurface(into, c.border, world, s.opacity);
    return;
  }
  Box box = t.clip;
  if (s.masksToBounds || mask) {
    Projected pr = project(H, s.bounds, t.clip);
    if (!pr.visible) return;
    if (s.masksToBounds) box = box.intersect(pr.box);
  }
  if (box.empty()) return;
  int w = box.x1 - box.x0, h = box.y1 - box.y0;
  Target off;
  off.img = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, nullptr, 0);
  if (!off.img) return;
  off.ox = box.x0;
  off.oy = box.y0;
  off.w = w;
  off.h = h;
  off.clip = box;
  // The shadow is part of the group: masks and masksToBounds clip it, as on the platform.
  if (c.shadow) drawSurface(off, c.shadow, world, 1);
  drawSurface(off, c.content, world, 1);
  drawSublayers(cx, layer, s, world, off, depth);
  drawSurface(off, c.border, world, 1);
  if (s.masksToBounds && c.shape) drawSurface(off, c.shape, world, 1, PIXMAN_OP_IN_REVERSE, true);
  if (mask) {
    Target m;
    m.img = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, nullptr, 0);
    m.ox = box.x0;
    m.oy = box.y0;
    m.w = w;
    m.h = h;
    m.clip = box;
    CALayerState ms = mask->presentationState();
    drawLayer(cx, *mask, CATransform3DConcat(flatten(localTransform(ms)), world), m, depth + 1);
    pixman_image_composite32(PIXMAN_OP_IN_REVERSE, m.img, nullptr, off.img, 0, 0, 0, 0, 0, 0, w, h);
    pixman_image_unref(m.img);
  }
  pixman_image_t* op = s.opacity < 1 ? solidAlpha(s.opacity) : nullptr;
  pixman_image_composite32(PIXMAN_OP_OVER, off.img, op, t.img, 0, 0, 0, 0, box.x0 - t.ox, box.y0 - t.oy, w, h);
  if (op) pixman_image_unref(op);
  pixman_image_unref(off.img);
}

// ---- Cairo (renderInContext) ----

void paintSurface(cairo_t* cr, const Surface& s, double opacity) {
  if (!s.cs || opacity <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, s.origin.x, s.origin.y);
  cairo_scale(cr, 1 / s.scale, 1 / s.scale);
  cairo_set_source_surface(cr, s.cs, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  if (opacity < 1) cairo_paint_with_alpha(cr, opacity);
  else cairo_paint(cr);
  cairo_restore(cr);
}

// False (nothing changed) for a transform Cairo cannot take: not finite or singular. Cairo
// would put the whole context into an error state instead.
bool cairoConcat(cairo_t* cr, const CATransform3D& t) {
  CGAffineTransform a = CATransform3DGetAffineTransform(t);
  double det = a.a * a.d - a.b * a.c;
  if (!std::isfinite(a.a) || !std::isfinite(a.b) || !std::isfinite(a.c) || !std::isfinite(a.d) ||
      !std::isfinite(a.tx) || !std::isfinite(a.ty) || !std::isfinite(det) || det == 0)
    return false;
  cairo_matrix_t m{a.a, a.b, a.c, a.d, a.tx, a.ty};
  cairo_transform(cr, &m);
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

void renderCairo(cairo_t* cr, CALayer& layer, double scale, int depth) {
  if (depth > 512) return;
  layer.displayIfNeeded();
  CALayerState s = layer.presentationState();
  if (s.hidden || !(s.opacity > 0.001)) return;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (!s.doubleSided && m.xx * m.yy - m.xy * m.yx < 0) return;
  CALayerRenderCache& c = CARenderer::cache(layer, s, scale);
  const auto& subsRef = CARenderer::subs(layer);
  const auto& mask = CARenderer::mask(layer);
  bool hasSubs = std::any_of(subsRef.begin(), subsRef.end(), [](const auto& l) { return !l->isHidden(); });
  bool group = (s.opacity < 1 && hasSubs) || (mask != nullptr) || (s.masksToBounds && (hasSubs || c.shadow));
  double own = group ? 1 : s.opacity;
  cairo_save(cr);
  if (group) cairo_push_group(cr);
  cairo_save(cr);
  if (s.masksToBounds) {
    roundedRectPath(cr, s.bounds, s.cornerRadius);
    cairo_clip(cr);
  }
  paintSurface(cr, c.shadow, own);
  paintSurface(cr, c.content, own);
  auto subs = subsRef;
  std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
    return a->modelState().zPosition < b->modelState().zPosition;
  });
  CATransform3D space = sublayerSpace(s);
  for (auto& sub : subs) {
    CALayerState cs = sub->presentationState();
    cairo_save(cr);
    if (cairoConcat(cr, CATransform3DConcat(localTransform(cs), space))) renderCairo(cr, *sub, scale, depth + 1);
    cairo_restore(cr);
  }
  cairo_restore(cr);
  paintSurface(cr, c.border, own);
  if (group) {
    cairo_pattern_t* content = cairo_pop_group(cr);
    if (mask) {
      cairo_push_group(cr);
      cairo_save(cr);
      if (cairoConcat(cr, localTransform(mask->presentationState()))) renderCairo(cr, *mask, scale, depth + 1);
      cairo_restore(cr);
      cairo_pattern_t* mp = cairo_pop_group(cr);
      cairo_push_group(cr);
      cairo_set_source(cr, content);
      cairo_mask(cr, mp);
      cairo_pattern_destroy(mp);
      cairo_pattern_destroy(content);
      content = cairo_pop_group(cr);
    }
    cairo_set_source(cr, content);
    if (s.opacity < 1) cairo_paint_with_alpha(cr, s.opacity);
    else cairo_paint(cr);
    cairo_pattern_destroy(content);
  }
  cairo_restore(cr);
}

}  // namespace

void CACompositor::fill(std::uint32_t* pixels, std::size_t count, std::uint32_t value) {
  if (!pixels) return;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), v);
#endif
  for (; i < count; ++i) pixels[i] = value;
}

namespace {

// Composites over the pixels, or over `clear` (premultiplied) where the tree's opaque layers
// do not cover them all.
void compositeInto(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                   const CATransform3D& rootToTarget, double rasterScale, const std::uint32_t* clear) {
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return;
  auto clearAll = [&] {
    if (*clear == 0 && stride == width * 4) {
      std::memset(pixels, 0, std::size_t(stride) * std::size_t(height));
      return;
    }
    // Row by row: the pixels may be a part of a larger bitmap.
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(pixels) + std::size_t(y) * stride);
      CACompositor::fill(row, std::size_t(width), *clear);
    }
  };
  Target t;
  t.img = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, pixels, stride);
  if (!t.img) {
    if (clear) clearAll();
    return;
  }
  t.w = width;
  t.h = height;
  t.clip = {0, 0, width, height};
  Compositing cx;
  cx.scale = rasterScale > 0 && std::isfinite(rasterScale) ? rasterScale : 1;
  cx.rootSign = det(planeHomography(rootToTarget)) < 0 ? -1 : 1;
  int counter = 0;
  collectCovers(cx, root, rootToTarget, t.clip, 0, true, counter);
  if (clear && !cx.covered(t.clip, -1)) clearAll();
  drawLayer(cx, root, rootToTarget, t, 0);
  pixman_image_unref(t.img);
}

}  // namespace

void CACompositor::composite(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                             const CATransform3D& rootToTarget, double rasterScale) {
  compositeInto(root, pixels, width, height, stride, rootToTarget, rasterScale, nullptr);
}

void CACompositor::composite(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                             const CATransform3D& rootToTarget, double rasterScale, std::uint32_t clear) {
  compositeInto(root, pixels, width, height, stride, rootToTarget, rasterScale, &clear);
}

namespace {

std::shared_ptr<CGImage> renderImage(CALayer& root, int w, int h, const CATransform3D& toTarget, double scale,
                                     std::optional<CGColor> bg) {
  if (w <= 0 || h <= 0 || !bitmapSizeAcceptable(static_cast<std::size_t>(w), static_cast<std::size_t>(h))) return nullptr;
  std::size_t stride = static_cast<std::size_t>(w) * 4;
  PixelBuffer buf(stride * static_cast<std::size_t>(h));
  uint32_t fill = 0;
  if (bg) {
    double a = std::clamp(bg->alpha, 0.0, 1.0);
    auto ch = [&](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * a * 255)); };
    fill = (static_cast<uint32_t>(std::lround(a * 255)) << 24) | (ch(bg->red) << 16) | (ch(bg->green) << 8) | ch(bg->blue);
  }
  // Cleared to the background only where opaque layers leave it showing.
  compositeInto(root, reinterpret_cast<uint32_t*>(buf.data()), w, h, static_cast<int>(stride), toTarget, scale, &fill);
  return CGImage::create(static_cast<std::size_t>(w), static_cast<std::size_t>(h), true, std::move(buf), stride);
}

}  // namespace

std::shared_ptr<CGImage> CACompositor::imageOfLayer(CALayer& layer, double scale, std::optional<CGColor> background) {
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  CGRect b = layer.presentationState().bounds;
  int w = static_cast<int>(std::ceil(b.size.width * scale - 1e-6));
  int h = static_cast<int>(std::ceil(b.size.height * scale - 1e-6));
  CATransform3D t = CATransform3DConcat(CATransform3DMakeTranslation(-b.origin.x, -b.origin.y, 0),
                                        CATransform3DMakeScale(scale, scale, 1));
  return renderImage(layer, w, h, t, scale, background);
}

std::shared_ptr<CGImage> CACompositor::frameOfRoot(CALayer& root, CGSize size, double scale,
                                                   std::optional<CGColor> background) {
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  int w = static_cast<int>(std::ceil(size.width * scale - 1e-6));
  int h = static_cast<int>(std::ceil(size.height * scale - 1e-6));
  CATransform3D t = CATransform3DConcat(flatten(localTransform(root.presentationState())), CATransform3DMakeScale(scale, scale, 1));
  return renderImage(root, w, h, t, scale, background);
}

void CALayer::renderInContext(CGContext& context) {
  cairo_t* cr = context.cairo();
  if (!cr) return;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  cairo_save(cr);
  renderCairo(cr, *this, scale, 0);
  cairo_restore(cr);
}

}  // namespace platform
