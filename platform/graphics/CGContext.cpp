/*
 * Drawing into a Cairo image surface with the platform's bottom-left coordinate conventions.
 * createBitmap validates the requested layout and builds the context. The constructor installs a
 * y-flip so that user space starts as bitmap space, and every transform call then edits Cairo's
 * own matrix. Fill colour and global alpha live in states_, a stack that saveGState and
 * restoreGState keep in step with Cairo's save and restore. Image draws map an image's pixel grid
 * into user space through drawImageWithTransform, and makeImage copies the surface out into a new
 * CGImage.
 */
#include "platform/graphics/CGContext.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

// The field order differs between the two: the platform's b (y taken from x) is Cairo's yx and c
// is xy, so (a, b, c, d, tx, ty) become xx, yx, xy, yy, x0, y0.
cairo_matrix_t toCairo(const CGAffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  return m;
}

CGAffineTransform fromCairo(const cairo_matrix_t& m) { return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}; }

// Writes *hasAlpha only when the alpha part is one of the four accepted layouts. Premultiplied
// layouts become Cairo's ARGB32 and none-skip layouts become RGB24.
bool supportedAlpha(CGBitmapInfo info, bool* hasAlpha) {
  switch (info & kCGBitmapAlphaInfoMask) {
    case kCGImageAlphaPremultipliedFirst:
    case kCGImageAlphaPremultipliedLast: *hasAlpha = true; return true;
    case kCGImageAlphaNoneSkipFirst:
    case kCGImageAlphaNoneSkipLast: *hasAlpha = false; return true;
    default: return false;
  }
}

// The 16-bit orders fail here, so only 32-bit pixel layouts pass.
bool supportedByteOrder(CGBitmapInfo info) {
  CGBitmapInfo order = info & kCGBitmapByteOrderMask;
  return order == kCGBitmapByteOrderDefault || order == kCGBitmapByteOrder32Little || order == kCGBitmapByteOrder32Big;
}

}  // namespace

std::shared_ptr<CGContext> CGContext::createBitmap(std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                                   std::size_t bytesPerRow, const CGColorSpace& space,
                                                   CGBitmapInfo bitmapInfo) {
  bool hasAlpha = false;
  // Any flag outside the alpha and byte-order masks also rejects the request. Example:
  // premultiplied first (2) with 32-bit little order (0x2000) gives 0x2002, which passes every
  // check and yields an ARGB32 surface.
  if (!bitmapSizeAcceptable(width, height) || bitsPerComponent != 8 || space.model != CGColorSpaceModel::RGB ||
      (bytesPerRow != 0 && bytesPerRow < width * 4) || !supportedAlpha(bitmapInfo, &hasAlpha) ||
      !supportedByteOrder(bitmapInfo) || (bitmapInfo & ~(kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask)) != 0)
    return nullptr;
  cairo_surface_t* surface = createImageSurface(hasAlpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                static_cast<int>(width), static_cast<int>(height));
  // A failed surface is an error object, and it still has to be destroyed before giving up.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::make_shared<CGContext>(width, height, hasAlpha, surface);
}

CGContext::CGContext(std::size_t width, std::size_t height, bool hasAlpha, cairo_surface_t* surface)
    : width_(width), height_(height), hasAlpha_(hasAlpha), surface_(surface), cr_(cairo_create(surface)) {
  // states_ always holds at least one entry, so back() is valid in every drawing call.
  states_.push_back(State{});
  // The platform's bitmap space has its origin at the bottom-left.
  cairo_matrix_t flip;
  // Maps user y to height minus y: with height 100, user (0,0) lands on device row 100, which is
  // the bottom edge.
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, static_cast<double>(height));
  cairo_set_matrix(cr_, &flip);
}

CGContext::~CGContext() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

void CGContext::saveGState() {
  // Cairo's save and the pushed copy pair up, so restoreGState can undo both together.
  cairo_save(cr_);
  states_.push_back(states_.back());
}

void CGContext::restoreGState() {
  // The base entry is never popped, and Cairo is not restored in that case either, which keeps the
  // two stacks in step.
  if (states_.size() <= 1) return;
  cairo_restore(cr_);
  states_.pop_back();
}

void CGContext::translateCTM(CGFloat tx, CGFloat ty) { cairo_translate(cr_, tx, ty); }
void CGContext::scaleCTM(CGFloat sx, CGFloat sy) { cairo_scale(cr_, sx, sy); }
void CGContext::rotateCTM(CGFloat angle) { cairo_rotate(cr_, angle); }

void CGContext::concatCTM(const CGAffineTransform& t) {
  cairo_matrix_t m = toCairo(t);
  cairo_transform(cr_, &m);
}

CGAffineTransform CGContext::getCTM() const {
  cairo_matrix_t m;
  // Example: on a fresh context of height 100, Cairo's matrix is the flip itself, and
  // concatenating the flip again gives the identity, so user space equals bitmap space.
  cairo_get_matrix(cr_, &m);
  // Cairo's matrix already ends in the top-left device space; undo that last flip.
  return CGAffineTransformConcat(fromCairo(m), {1, 0, 0, -1, 0, static_cast<double>(height_)});
}

// The value is stored per state, so restoreGState brings back the previous one.
void CGContext::setAlpha(CGFloat alpha) { states_.back().alpha = std::clamp(alpha, 0.0, 1.0); }

void CGContext::setFillColor(const CGColor& color) { states_.back().fill = color; }

void CGContext::fillRect(const CGRect& rect) {
  const State& s = states_.back();
  // Save and restore around the fill so that the colour source set here does not stay in Cairo's
  // state for code that uses cairo() directly. The effective opacity is fill alpha times global
  // alpha: 0.5 and 0.5 give 0.25.
  cairo_save(cr_);
  cairo_set_source_rgba(cr_, s.fill.red, s.fill.green, s.fill.blue, s.fill.alpha * s.alpha);
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CGContext::clearRect(const CGRect& rect) {
  cairo_save(cr_);
  // CLEAR ignores both the source and the global alpha.
  cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CGContext::clipToRect(const CGRect& rect) {
  // There is no save here: the clip intersects the current one and lasts until the enclosing
  // restoreGState.
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_clip(cr_);
}

void CGContext::drawImage(const CGRect& rect, const CGImage& image) {
  CGRect r = CGRectStandardize(rect);
  if (CGRectIsEmpty(r)) return;
  // Example: a 100x50 image drawn into (10, 20, 200, 100) gives sx = 2 and sy = 2, which maps
  // pixel (0,0) to (10,120) and pixel (100,50) to (210,20).
  double sx = r.size.width / static_cast<double>(image.width());
  double sy = r.size.height / static_cast<double>(image.height());
  // Row 0 of the bitmap goes to the top edge (max y) of the rectangle.
  drawImageWithTransform(image, {sx, 0, 0, -sy, r.origin.x, r.origin.y + r.size.height});
}

void CGContext::drawImageWithTransform(const CGImage& image, const CGAffineTransform& pixelToUser) {
  // Empty images return before any surface is made, so drawImage's scale factors for such an image
  // are never used.
  if (image.width() == 0 || image.height() == 0) return;
  cairo_surface_t* src = image.createCairoSurface();
  cairo_save(cr_);
  cairo_matrix_t m = toCairo(pixelToUser);
  // The transform is applied after saving, so the image rectangle below is in pixel units.
  cairo_transform(cr_, &m);
  cairo_set_source_surface(cr_, src, 0, 0);
  // Pad so that scaled edges are not blended with transparent outside pixels.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr_, 0, 0, static_cast<double>(image.width()), static_cast<double>(image.height()));
  // The clip in pixel space confines the padded source to the image's own area; without it, PAD
  // would smear the edge pixels over the whole current clip.
  cairo_clip(cr_);
  cairo_paint_with_alpha(cr_, states_.back().alpha);
  cairo_restore(cr_);
  // The surface is destroyed after the restore, which drops the pattern's hold on it; the pixels
  // themselves stay owned by the image.
  cairo_surface_destroy(src);
}

std::shared_ptr<CGImage> CGContext::makeImage() const {
  // Flushing makes pending drawing reach the memory read below.
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface_));
  // With alpha, the surface bytes are copied unchanged. CGImage::create keeps this stride when it
  // matches Cairo's ARGB32 stride for the width, and repacks the rows otherwise.
  if (hasAlpha_) return CGImage::create(width_, height_, true, PixelBuffer(data, data + stride * height_), stride);
  // The spare byte of Cairo's RGB24 is undefined; images keep it at 0xFF (set while copying).
  PixelBuffer pixels(stride * height_);
  for (std::size_t y = 0; y < height_; ++y) {
    const unsigned char* from = data + y * stride;
    unsigned char* to = pixels.data() + y * stride;
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    // Handles four pixels per 16-byte step, and the scalar loop below finishes the rest. For width
    // 6, pixels 0 to 3 are done here and 4 to 5 there; without SSE2, the scalar loop does every
    // pixel.
    for (; x + 4 <= width_; x += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * 4), _mm_or_si128(v, alpha));
    }
#endif
    for (; x < width_; ++x) {
      std::uint32_t w;
      std::memcpy(&w, from + x * 4, 4);
      // Sets the top byte of the native 32-bit word, which is the alpha byte of 0xAARRGGBB.
      w |= 0xFF000000u;
      std::memcpy(to + x * 4, &w, 4);
    }
    // Row padding is copied as it is.
    if (stride > width_ * 4) std::memcpy(to + width_ * 4, from + width_ * 4, stride - width_ * 4);
  }
  return CGImage::create(width_, height_, false, std::move(pixels), stride);
}

}  // namespace platform
