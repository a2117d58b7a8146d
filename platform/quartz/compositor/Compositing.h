#pragma once

// The compositor's walk over a layer tree, shared by CACompositor's entries and the snapshots:
// an occlusion pass first (layers drawn straight onto the target, in paint order, and the
// opaque pixel boxes they cover), then every visible layer's surfaces blended in paint order,
// sublayers flattened into their parent's plane, groups (opacity over sublayers, masks, clips
// with content) through a bitmap of their own. What later opaque layers hide entirely is not
// blended. Main thread only.

#include <cstdint>

#include "platform/quartz/CALayer.h"
#include "platform/quartz/CATransform3D.h"

namespace platform::compositor {

// Composites root's tree over the pixels (clear null), or over *clear (premultiplied) where the
// tree's opaque layers do not cover them all.
void compositeInto(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                   const CATransform3D& rootToTarget, double rasterScale, const std::uint32_t* clear);

}  // namespace platform::compositor
