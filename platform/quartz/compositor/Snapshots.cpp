// Snapshots: a layer's tree, or a window-like root, composited into a new image.
#include <algorithm>
#include <cmath>

#include "platform/quartz/CACompositor.h"
#include "platform/quartz/compositor/Compositing.h"
#include "platform/quartz/compositor/Geometry.h"

namespace platform {

namespace {

using compositor::compositeInto;
using compositor::flatten;
using compositor::localTransform;

std::shared_ptr<CGImage> renderImage(CALayer& root, int w, int h, const CATransform3D& toTarget, double scale,
                                     std::optional<CGColor> bg) {
  // An empty or oversized bitmap gives no image.
  if (w <= 0 || h <= 0 || !bitmapSizeAcceptable(static_cast<std::size_t>(w), static_cast<std::size_t>(h)))
    return nullptr;
  // 4 bytes per pixel with tightly packed rows.
  std::size_t stride = static_cast<std::size_t>(w) * 4;
  PixelBuffer buf(stride * static_cast<std::size_t>(h));
  uint32_t fill = 0;
  if (bg) {
    double a = std::clamp(bg->alpha, 0.0, 1.0);
    // Colour channels are premultiplied by alpha: red 1 at alpha 0.5 gives 128 beside an alpha of
    // 128, packed as alpha, red, green, blue from the high byte down.
    auto ch = [&](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * a * 255)); };
    fill =
        (static_cast<uint32_t>(std::lround(a * 255)) << 24) | (ch(bg->red) << 16) | (ch(bg->green) << 8) | ch(bg->blue);
  }
  // Cleared to the background only where opaque layers leave it showing.
  compositeInto(root, reinterpret_cast<uint32_t*>(buf.data()), w, h, static_cast<int>(stride), toTarget, scale, &fill);
  return CGImage::create(static_cast<std::size_t>(w), static_cast<std::size_t>(h), true, std::move(buf), stride);
}

}  // namespace

std::shared_ptr<CGImage> CACompositor::imageOfLayer(CALayer& layer, double scale, std::optional<CGColor> background) {
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  CGRect b = layer.presentationState().bounds;
  // Subtracting 1e-6 before rounding up keeps floating-point noise from adding a pixel:
  // 100.0000001 points at scale 1 gives 100, while 100.5 at scale 2 gives 201.
  int w = static_cast<int>(std::ceil(b.size.width * scale - 1e-6));
  int h = static_cast<int>(std::ceil(b.size.height * scale - 1e-6));
  // The bounds origin is moved to 0,0 and then points are scaled to pixels, so the image covers
  // exactly the layer's bounds.
  CATransform3D t = CATransform3DConcat(CATransform3DMakeTranslation(-b.origin.x, -b.origin.y, 0),
                                        CATransform3DMakeScale(scale, scale, 1));
  return renderImage(layer, w, h, t, scale, background);
}

std::shared_ptr<CGImage> CACompositor::frameOfRoot(CALayer& root, CGSize size, double scale,
                                                   std::optional<CGColor> background) {
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  int w = static_cast<int>(std::ceil(size.width * scale - 1e-6));
  int h = static_cast<int>(std::ceil(size.height * scale - 1e-6));
  CATransform3D t =
      CATransform3DConcat(flatten(localTransform(root.presentationState())), CATransform3DMakeScale(scale, scale, 1));
  return renderImage(root, w, h, t, scale, background);
}

}  // namespace platform
