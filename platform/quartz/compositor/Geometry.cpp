// Homographies of layer planes and the near-plane clipped projection of rectangles.
#include "platform/quartz/compositor/Geometry.h"

#include <algorithm>
#include <cmath>

namespace platform::compositor {

// Row-vector product: [x y 1] * mul(a, b) applies a first, then b.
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

// Inverts by the adjugate over the determinant; a zero or non-finite determinant returns false and
// leaves out untouched.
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

// A plane point (x, y, 0, 1) maps to x * row1 + y * row2 + row4, so only rows 1, 2 and 4 matter,
// and within them only the X, Y and W columns.
Mat3 planeHomography(const CATransform3D& t) {
  return Mat3{{{t.m11, t.m12, t.m14}, {t.m21, t.m22, t.m24}, {t.m41, t.m42, t.m44}}};
}

// Zeroing the third column makes every mapped point's z zero, whatever its input.
CATransform3D flatten(CATransform3D t) {
  // Sublayers are flattened into their parent's plane: drop z after mapping into it.
  t.m13 = t.m23 = t.m33 = t.m43 = 0;
  return t;
}

// The anchor point moves to the origin, then the transform applies, then the result moves to
// position; e.g. bounds (0, 0, 100, 50) with anchor (0.5, 0.5) sends (50, 25) to position.
CATransform3D localTransform(const CALayerState& s) {
  CGPoint a{s.bounds.origin.x + s.anchorPoint.x * s.bounds.size.width,
            s.bounds.origin.y + s.anchorPoint.y * s.bounds.size.height};
  CATransform3D m = CATransform3DMakeTranslation(-a.x, -a.y, -s.anchorPointZ);
  if (!CATransform3DIsIdentity(s.transform)) m = CATransform3DConcat(m, s.transform);
  return CATransform3DConcat(m, CATransform3DMakeTranslation(s.position.x, s.position.y, s.zPosition));
}

// Applies sublayerTransform about the anchor point, so the anchor stays fixed.
CATransform3D sublayerSpace(const CALayerState& s) {
  if (CATransform3DIsIdentity(s.sublayerTransform)) return CATransform3DIdentity;
  CGPoint a{s.bounds.origin.x + s.anchorPoint.x * s.bounds.size.width,
            s.bounds.origin.y + s.anchorPoint.y * s.bounds.size.height};
  CATransform3D m = CATransform3DMakeTranslation(-a.x, -a.y, -s.anchorPointZ);
  m = CATransform3DConcat(m, s.sublayerTransform);
  return CATransform3DConcat(m, CATransform3DMakeTranslation(a.x, a.y, s.anchorPointZ));
}

Projected project(const Mat3& H, const CGRect& r, const Box& clip) {
  Projected out;
  struct HP {
    double x, y, w;
  };
  CGPoint c[4] = {{r.origin.x, r.origin.y},
                  {r.origin.x + r.size.width, r.origin.y},
                  {r.origin.x + r.size.width, r.origin.y + r.size.height},
                  {r.origin.x, r.origin.y + r.size.height}};
  std::vector<HP> poly(4);
  double maxW = 0;
  for (int i = 0; i < 4; ++i) {
    // Each corner is the row vector [x y 1] times H.
    poly[i] = {c[i].x * H[0][0] + c[i].y * H[1][0] + H[2][0], c[i].x * H[0][1] + c[i].y * H[1][1] + H[2][1],
               c[i].x * H[0][2] + c[i].y * H[1][2] + H[2][2]};
    maxW = std::max(maxW, std::fabs(poly[i].w));
  }
  // If every corner has w of zero, or any w is not finite, the result stays invisible.
  if (!(maxW > 0) || !std::isfinite(maxW)) return out;
  // The near plane is relative to the largest |w|, so it scales with H.
  const double eps = 1e-6 * maxW;
  // The clip box is widened by 2 pixels so the clipped edges fall outside the target. Testing x >=
  // x0 * w is the same as x / w >= x0 for positive w, so no division is needed yet.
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
        // da and db have opposite signs here, so t lies in [0, 1]. Interpolating before the
        // division keeps the crossing on the projected edge.
        double t = da / (da - db);
        next.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.w + (b.w - a.w) * t});
      }
      // Only the near plane sets clipped; the box planes do not.
      if (k == 0 && da < 0) out.clipped = true;
    }
    poly = std::move(next);
  }
  if (poly.size() < 3) return out;
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const HP& q : poly) {
    // Guards the division if a vertex still has w not above zero.
    if (!(q.w > 0)) return out;
    CGPoint pt{q.x / q.w, q.y / q.w};
    out.polygon.push_back(pt);
    minx = std::min(minx, pt.x), maxx = std::max(maxx, pt.x), miny = std::min(miny, pt.y), maxy = std::max(maxy, pt.y);
  }
  // Each side grows by a pixel to cover edge pixels: x from 10.2 to 20.7 gives x0 9 and x1 22.
  out.box = {static_cast<int>(std::floor(minx)) - 1, static_cast<int>(std::floor(miny)) - 1,
             static_cast<int>(std::ceil(maxx)) + 1, static_cast<int>(std::ceil(maxy)) + 1};
  out.visible = true;
  return out;
}

}  // namespace platform::compositor
