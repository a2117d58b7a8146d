// Rasterising a layer's own content into its cache: what makes a state's pixels, when they
// are reused, and the rasters shared between layers of the same state.
#include "platform/quartz/compositor/LayerRaster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/quartz/compositor/Geometry.h"
#include "platform/quartz/compositor/Shadows.h"

namespace platform {

namespace compositor {

bool Surface::makePlain(const CGRect& r, double s, const CGColor& colour) {
  reset();
  double sc = s;
  if (!sizeFor(r, s, w, h, sc)) return false;
  // The last two columns and rows as make() and a fill of r would make them: the fill's edges
  // fall at the same places inside the pixels, so the probe holds every pixel value there is.
  const int pw = std::min(w, 2), ph = std::min(h, 2);
  Surface probe;
  probe.cs = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  if (cairo_surface_status(probe.cs) != CAIRO_STATUS_SUCCESS) return false;
  probe.w = pw;
  probe.h = ph;
  cairo_t* cr = cairo_create(probe.cs);
  cairo_rectangle(cr, 0, 0, r.size.width * sc - (w - pw), r.size.height * sc - (h - ph));
  cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
  cairo_fill(cr);
  cairo_destroy(cr);
  probe.wrapForPixman();
  const unsigned char* data = cairo_image_surface_get_data(probe.cs);
  const int stride = cairo_image_surface_get_stride(probe.cs);
  auto at = [&](int x, int y) { return reinterpret_cast<const uint32_t*>(data + y * stride)[x]; };
  pattern = {at(0, 0), at(pw - 1, 0), at(0, ph - 1), at(pw - 1, ph - 1)};
  // The probe's scan holds for the whole surface, whose first column and row repeat the
  // probe's; its box edges map back: 0 to 0, 1 to the last column (row), 2 to the end.
  opaque = probe.opaque, uniform = probe.uniform, solidBox = probe.solidBox, color = probe.color;
  auto edge = [](int at, int probeSize, int size) { return at == 0 ? 0 : at == probeSize ? size : size - 1; };
  cx0 = edge(probe.cx0, pw, w), cx1 = edge(probe.cx1, pw, w);
  cy0 = edge(probe.cy0, ph, h), cy1 = edge(probe.cy1, ph, h);
  origin = r.origin;
  scale = sc;
  plain = true;
  return true;
}

bool Surface::materialize() const {
  if (!plain || cs) return true;
  cairo_surface_t* made = createImageSurface(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(made);
    return false;
  }
  cairo_surface_flush(made);
  unsigned char* data = cairo_image_surface_get_data(made);
  const int stride = cairo_image_surface_get_stride(made);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + std::size_t(y) * std::size_t(stride));
    const bool bottom = y == h - 1;
    CACompositor::fill(row, std::size_t(w - 1), bottom ? pattern.bottom : pattern.inner);
    row[w - 1] = bottom ? pattern.corner : pattern.right;
  }
  cairo_surface_mark_dirty(made);
  pixman_image_t* p = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(data), stride);
  if (!p) {
    cairo_surface_destroy(made);
    return false;
  }
  cs = made;
  pix = p;
  return true;
}

void ScratchSurfaces::prepare(int w, int h) {
  if (w <= 0 || h <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (prepared_ >= kMax) return;
    ++prepared_;
    ++pending_;
  }
  DispatchQueue::global(DispatchQueue::Priority::Low).async([this, w, h] {
    Surface sf;
    sf.cs = createImageSurface(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(sf.cs) == CAIRO_STATUS_SUCCESS) {
      const int stride = cairo_image_surface_get_stride(sf.cs);
      unsigned char* data = cairo_image_surface_get_data(sf.cs);
      std::memset(data, 0, std::size_t(stride) * std::size_t(h));
      cairo_surface_mark_dirty(sf.cs);
      sf.w = w, sf.h = h;
      sf.pix = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(data), stride);
    }
    if (!sf.pix) sf.reset();
    give(std::move(sf));
    std::lock_guard<std::mutex> lock(mutex_);
    --pending_;
  });
}

namespace {

bool sameColor(const std::optional<CGColor>& a, const std::optional<CGColor>& b) { return a == b; }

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

// Whether the part `unit` of the image covers a size of points at the scale pixel for pixel,
// starting at the whole pixel (x, y) of the image.
bool pixelForPixel(const CGImage& img, const CGRect& unit, CGSize size, double scale, int& x, int& y) {
  const double iw = double(img.width()), ih = double(img.height());
  const double sx = unit.origin.x * iw, sy = unit.origin.y * ih;
  const double sw = unit.size.width * iw, sh = unit.size.height * ih;
  const double pxW = size.width * scale, pxH = size.height * scale;
  auto whole = [](double v) { return std::fabs(v - std::round(v)) < 1e-6; };
  if (!(iw > 0) || !(ih > 0) || !whole(sx) || !whole(sy) || !(std::fabs(sw - pxW) < 1e-6) ||
      !(std::fabs(sh - pxH) < 1e-6) || !whole(pxW) || !whole(pxH) || !(pxW >= 1) || !(pxH >= 1))
    return false;
  x = int(std::lround(sx));
  y = int(std::lround(sy));
  return x >= 0 && y >= 0 && double(x) + std::round(pxW) <= iw && double(y) + std::round(pxH) <= ih;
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
    if (s.contents || !(t == typeid(CALayer) || t == typeid(CAGradientLayer) || t == typeid(CAShapeLayer)))
      return false;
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

// What scans of images' pixels found, for the next layer that shows the same part of the same
// image (the masks and icons of every tile): an image's pixels never change. The bitmaps drawn
// for single layers pass through too; the most recently used images stay.
class ImageScans {
 public:
  static ImageScans& instance() {
    static ImageScans* scans = new ImageScans;
    return *scans;
  }
  bool find(const std::shared_ptr<CGImage>& img, const Box& part, Surface::Scan& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = index_.find(img.get());
    if (at == index_.end()) return false;
    auto it = at->second;
    // An image gone never matches, whatever now has its address.
    if (it->image.lock() != img || !samePart(it->part, part)) return false;
    out = it->scan;
    entries_.splice(entries_.begin(), entries_, it);
    return true;
  }
  void add(const std::shared_ptr<CGImage>& img, const Box& part, const Surface::Scan& scan) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = index_.find(img.get());
    if (at != index_.end()) {
      entries_.erase(at->second);
      index_.erase(at);
    }
    entries_.push_front({img.get(), img, part, scan});
    index_[img.get()] = entries_.begin();
    if (entries_.size() > kMaxEntries) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kMaxEntries = 128;
  struct Entry {
    const CGImage* key;
    std::weak_ptr<CGImage> image;
    Box part;
    Surface::Scan scan;
  };
  static bool samePart(const Box& a, const Box& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
  }
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::unordered_map<const CGImage*, std::list<Entry>::iterator> index_;
};

// The part of the image from pixel (x, y) on as the surface of the bounds, its scan reused.
bool wrapImage(Surface& sf, const std::shared_ptr<CGImage>& img, const CGRect& bounds, double scale, int x, int y) {
  if (!img->hasAlpha()) return sf.wrap(img, bounds, scale, x, y);
  const Box part{x, y, x + int(std::lround(bounds.size.width * scale)),
                 y + int(std::lround(bounds.size.height * scale))};
  Surface::Scan known;
  if (ImageScans::instance().find(img, part, known)) return sf.wrapScanned(img, bounds, scale, x, y, known);
  if (!sf.wrap(img, bounds, scale, x, y)) return false;
  ImageScans::instance().add(img, part, sf.scan());
  return true;
}

}  // namespace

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

}  // namespace compositor

using namespace compositor;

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
    // A bitmap (or the whole-pixel part of it that contentsRect picks) that fills the bounds
    // pixel for pixel is used as it is; a background under an opaque one would not show.
    int px = 0, py = 0;
    bool plainImage = s.contents && !vector && (!bg || !s.contents->hasAlpha()) &&
                      s.contentsGravity == kCAGravityResize && !(s.masksToBounds && s.cornerRadius > 0) &&
                      pixelForPixel(*s.contents, s.contentsRect, s.bounds.size, scale, px, py);
    const bool shareable = SharedRasters::eligible(layer, s, scale);
    // A background colour alone keeps no bitmap (a full-window one at zoom 1 held 2.8 MB).
    const bool colourOnly = bg && !s.contents && !vector && !(s.cornerRadius > 0);
    if (colourOnly && c.content.makePlain(s.bounds, scale, *s.backgroundColor)) {
      // drawn from its colour
    } else if (plainImage && wrapImage(c.content, s.contents, s.bounds, scale, px, py)) {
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
  updateShadow(c, s, scale);
  c.key = s;
  c.key.contents = s.contents;
  c.scale = scale;
  c.valid = true;
  return c;
}

}  // namespace platform
