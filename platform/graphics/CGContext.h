#pragma once

#include <cairo.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/graphics/CGImage.h"
#include "platform/graphics/Geometry.h"

namespace platform {

// A colour with straight components in 0...1.
struct CGColor {
  CGFloat red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const CGColor&, const CGColor&) = default;
};

// A drawing context over a bitmap, backed by a Cairo image surface. User space starts as the
// platform's bitmap space: one unit per pixel, origin at the bottom-left, y growing upwards.
// Not thread-safe: one thread draws into a context at a time.
class CGContext {
 public:
  // nullptr unless: width and height above 0 (and within the bitmap limits), 8 bits per
  // component, an RGB colour space, bytesPerRow 0 (automatic) or at least width * 4, and an
  // alpha part of premultiplied first/last or none-skip first/last. The memory layout is the
  // context's own; bytesPerRow and the byte order only have to be plausible.
  static std::shared_ptr<CGContext> createBitmap(std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                                 std::size_t bytesPerRow, const CGColorSpace& space,
                                                 CGBitmapInfo bitmapInfo);
  ~CGContext();
  CGContext(const CGContext&) = delete;
  CGContext& operator=(const CGContext&) = delete;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  bool hasAlpha() const { return hasAlpha_; }

  void saveGState();
  void restoreGState();  // unbalanced restores are ignored

  // Each step applies before the current transform (in user space), like the platform.
  void translateCTM(CGFloat tx, CGFloat ty);
  void scaleCTM(CGFloat sx, CGFloat sy);
  void rotateCTM(CGFloat angle);
  void concatCTM(const CGAffineTransform& t);
  // User space to the bitmap's bottom-left pixel space.
  CGAffineTransform getCTM() const;

  // Global alpha for everything drawn afterwards (clamped to 0...1).
  void setAlpha(CGFloat alpha);
  void setFillColor(const CGColor& color);
  void fillRect(const CGRect& rect);
  // Makes the rectangle fully transparent (black on a context without alpha).
  void clearRect(const CGRect& rect);
  void clipToRect(const CGRect& rect);

  // Draws the bitmap upright into the rectangle of user space (its first row at the
  // rectangle's max-y edge, as in the platform's bitmap space), scaled to fill it.
  void drawImage(const CGRect& rect, const CGImage& image);
  // Draws the bitmap with its pixel grid (x right, y down from the first row, one unit per
  // pixel) mapped into user space by `pixelToUser`. Both image draws (this context's and the
  // image object's) go through here.
  void drawImageWithTransform(const CGImage& image, const CGAffineTransform& pixelToUser);

  // A snapshot of the bitmap as an image (later drawing does not change it).
  std::shared_ptr<CGImage> makeImage() const;

  // For platform drawing code (paths, text) that talks to Cairo directly. Keep save/restore
  // balanced through saveGState/restoreGState.
  cairo_t* cairo() const { return cr_; }

  CGContext(std::size_t width, std::size_t height, bool hasAlpha, cairo_surface_t* surface);

 private:
  struct State {
    CGFloat alpha = 1;
    CGColor fill{0, 0, 0, 1};
  };
  std::size_t width_;
  std::size_t height_;
  bool hasAlpha_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::vector<State> states_;
};

}  // namespace platform
