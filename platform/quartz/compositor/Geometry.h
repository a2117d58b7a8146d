#pragma once

// The compositor's geometry: layers' 4x4 transforms reduced to the homography of their plane
// (3x3, row vectors), pixel boxes, and the projection of a rectangle to a pixel polygon
// clipped at the near plane so that nothing behind the eye is drawn and no vertex is divided
// by a tiny w. Pure functions.

#include <algorithm>
#include <array>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CATransform3D.h"

namespace platform::compositor {

using Mat3 = std::array<std::array<double, 3>, 3>;  // row-vector homography: [x y 1] * H

Mat3 mul(const Mat3& a, const Mat3& b);
double det(const Mat3& m);
bool invert(const Mat3& m, Mat3& out);
// What a 4x4 world transform does to the layer's plane z = 0.
Mat3 planeHomography(const CATransform3D& t);
// Sublayers are flattened into their parent's plane: z dropped after mapping into it.
CATransform3D flatten(CATransform3D t);
// A layer's bounds space to its superlayer's (anchor, transform, position, zPosition).
CATransform3D localTransform(const CALayerState& s);
// The extra transform a layer's sublayerTransform puts between its bounds and its sublayers.
CATransform3D sublayerSpace(const CALayerState& s);

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Box intersect(const Box& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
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
Projected project(const Mat3& H, const CGRect& r, const Box& clip);

}  // namespace platform::compositor
