/*
 * Keeps a per-thread stack of drawing contexts: image contexts opened and closed by the Begin/End
 * pair, and plain contexts pushed and popped around drawing. Begin always pushes an entry, even
 * when no bitmap could be made, so that End still has something to pop. End and PopContext each
 * pop only an entry of their own kind.
 */
#include "platform/graphics/UIGraphics.h"

#include <cmath>
#include <vector>

#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"

namespace platform {

namespace {

struct Entry {
  std::shared_ptr<CGContext> context;
  bool imageContext = false;
  CGFloat scale = 1;
};

std::vector<Entry>& stack() {
  thread_local std::vector<Entry> s;
  return s;
}

std::size_t pixels(CGFloat points, CGFloat scale) {
  // The epsilon stops floating-point noise from adding a pixel: 10.0000000001 points at scale 1
  // stays 10, while 10.5 becomes 11. NaN, infinite and non-positive results give 0.
  double v = std::ceil(points * scale - 1e-9);
  return v > 0 && std::isfinite(v) ? static_cast<std::size_t>(v) : 0;
}

}  // namespace

void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale) {
  // A zero or negative scale falls back to the main screen's scale.
  if (scale <= 0) scale = UIScreen::mainScreen().scale();
  std::size_t w = pixels(size.width, scale), h = pixels(size.height, scale);
  Entry e;
  e.imageContext = true;
  e.scale = scale;
  if (w > 0 && h > 0) {
    CGBitmapInfo info =
        (opaque ? kCGImageAlphaNoneSkipFirst : kCGImageAlphaPremultipliedFirst) | kCGBitmapByteOrder32Host;
    e.context = CGContext::createBitmap(w, h, 8, 0, CGColorSpace::deviceRGB(), info);
    if (e.context) {
      // Points, origin at the top-left.
      e.context->translateCTM(0, static_cast<CGFloat>(h));
      e.context->scaleCTM(scale, -scale);
    }
  }
  stack().push_back(std::move(e));
}

void UIGraphicsBeginImageContext(CGSize size) { UIGraphicsBeginImageContextWithOptions(size, false, 1.0); }

std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext() {
  auto& s = stack();
  if (s.empty() || !s.back().imageContext || !s.back().context) return nullptr;
  // The image carries the context's scale, so its size in points matches the size given to Begin,
  // rounded up to whole pixels.
  return UIImage::imageWithCGImage(s.back().context->makeImage(), s.back().scale, UIImageOrientation::Up);
}

void UIGraphicsEndImageContext() {
  auto& s = stack();
  if (!s.empty() && s.back().imageContext) s.pop_back();
}

std::shared_ptr<CGContext> UIGraphicsGetCurrentContext() {
  auto& s = stack();
  return s.empty() ? nullptr : s.back().context;
}

void UIGraphicsPushContext(std::shared_ptr<CGContext> context) {
  Entry e;
  e.context = std::move(context);
  stack().push_back(std::move(e));
}

void UIGraphicsPopContext() {
  auto& s = stack();
  if (!s.empty() && !s.back().imageContext) s.pop_back();
}

}  // namespace platform
