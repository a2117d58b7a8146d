#pragma once

// The perspective span pass: a surface blended under a projective homography row by row,
// walking each target row only across the projected quad, the source point exact every 16
// pixels and in linear 16.16 fixed-point steps between, filtered bilinearly (outside the
// surface counts as transparent, which smooths the quad's edges), eight pixels at a time with
// AVX2 where the processor has it (bit for bit the same as the scalar pixel). On the calling
// thread.

#include "platform/quartz/compositor/Blend.h"
#include "platform/quartz/compositor/Geometry.h"
#include "platform/quartz/compositor/Surface.h"

namespace platform::compositor {

// Blends s OVER the target within box, inv mapping target pixels to surface pixels, pr the
// projected quad (its part in front of the eye), at the opacity.
void spanComposite(Target& t, const Surface& s, const Mat3& inv, const Projected& pr, const Box& box, double opacity);

}  // namespace platform::compositor
