#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"
#include "platform/quartz/CALayer.h"

namespace platform {

// Draws layer trees with full 3-D transforms and perspective into bitmaps. Every layer's own
// content (background, contents image, shape or gradient, border, shadow) is rasterised once
// through Cairo and cached on the layer until it changes; each layer is then projected with
// its accumulated 4x4 transform (sublayers flattened into their parent's plane, as on the
// platform) as a homography and blended with pixman's projective transforms and bilinear
// filtering. Parts of a layer that pass behind the eye are clipped at a near plane. It reads
// presentation values at the clock's current time. Main thread only.
class CACompositor {
 public:
  // Composites root's tree into premultiplied ARGB32 pixels (native 32-bit words, rows of
  // stride bytes). rootToTarget maps root's bounds space to target pixels; content is
  // rasterised at rasterScale pixels per point. The target is blended over, not cleared.
  static void composite(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                        const CATransform3D& rootToTarget, double rasterScale);
  // The same over `clear` (premultiplied) instead of what the pixels held; they are cleared
  // first only where the tree's opaque layers leave them showing.
  static void composite(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                        const CATransform3D& rootToTarget, double rasterScale, std::uint32_t clear);
  // An image of the layer's tree in its own bounds space (its own transform and position do
  // not apply) at the scale, over the background colour when given (transparent otherwise).
  static std::shared_ptr<CGImage> imageOfLayer(CALayer& layer, double scale,
                                               std::optional<CGColor> background = std::nullopt);
  // A frame of a window-like root: root placed by its position and transform in a space of
  // size points, at the scale.
  static std::shared_ptr<CGImage> frameOfRoot(CALayer& root, CGSize size, double scale,
                                              std::optional<CGColor> background = std::nullopt);
  // Readies, off this thread, a bitmap for blending a layer's flat sublayers into its content
  // of width x height pixels (a turning page half and its shadow), so that the first frames to
  // do so touch no fresh memory. Only the process's first few calls make one.
  static void prepareBlendBitmap(int width, int height);
  // Lets go of what root's tree keeps cached that is made again in the frame that needs it: the
  // rasters of layers hidden or faded out, with their sublayers' (an overlay faded out stays in
  // the tree), and the bitmaps that moves by fractions of a pixel made for layers of a plain
  // colour. For a quiet moment. Layer contents stay.
  static void releaseRasters(CALayer& root);
  // Sets count pixels to one value, several at a time (clearing a bitmap before compositing).
  static void fill(std::uint32_t* pixels, std::size_t count, std::uint32_t value);
};

}  // namespace platform
