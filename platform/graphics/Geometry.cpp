/*
 * Rectangle and affine-transform arithmetic over CGFloat. A null rectangle is encoded as an
 * infinite origin with zero size. Each rectangle operation tests for null first, then standardizes
 * its input so that negative widths or heights are flipped to positive ones before any edge is
 * computed. Transforms use the row-vector form x' = a*x + c*y + tx. Concat lets its first argument
 * act first, and Translate, Scale and Rotate build on it by putting the new step before the given
 * transform. A rectangle is transformed by mapping its four corners as points and boxing the
 * result.
 */
#include "platform/graphics/Geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

namespace {
// An infinite origin marks the null rectangle, so any rectangle whose x or y is infinite counts as
// null, whatever its size.
constexpr CGFloat kInf = std::numeric_limits<CGFloat>::infinity();
}

CGRect CGRectNull() { return CGRectMake(kInf, kInf, 0, 0); }

bool CGRectIsNull(const CGRect& r) { return std::isinf(r.origin.x) || std::isinf(r.origin.y); }

// Negative sizes are not empty: (0, 0, -5, 3) has a non-zero width and a non-zero height, so it
// reads as non-empty.
bool CGRectIsEmpty(const CGRect& r) { return CGRectIsNull(r) || r.size.width == 0 || r.size.height == 0; }

CGRect CGRectStandardize(const CGRect& r) {
  if (CGRectIsNull(r)) return r;
  CGRect s = r;
  // Example: (10, 0, -4, 2) becomes (6, 0, 4, 2). The origin moves to the smaller edge and the
  // width turns positive.
  if (s.size.width < 0) {
    s.origin.x += s.size.width;
    s.size.width = -s.size.width;
  }
  if (s.size.height < 0) {
    s.origin.y += s.size.height;
    s.size.height = -s.size.height;
  }
  return s;
}

bool CGRectEqualToRect(const CGRect& a, const CGRect& b) {
  // Two null rectangles compare equal whatever their sizes, and a null rectangle never equals a
  // non-null one.
  if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectIsNull(a) && CGRectIsNull(b);
  // Standardizing first makes (0, 0, 4, 2) and (4, 0, -4, 2) equal, since both cover the same
  // area.
  return CGRectStandardize(a) == CGRectStandardize(b);
}

CGFloat CGRectGetMinX(const CGRect& r) { return CGRectStandardize(r).origin.x; }
CGFloat CGRectGetMinY(const CGRect& r) { return CGRectStandardize(r).origin.y; }
// Taking fabs directly gives the same width and height that standardizing would, without building
// a copy.
CGFloat CGRectGetWidth(const CGRect& r) { return std::fabs(r.size.width); }
CGFloat CGRectGetHeight(const CGRect& r) { return std::fabs(r.size.height); }
// Max and mid edges come from the standardized min plus the absolute size, so they hold for
// negative sizes too. For a null rectangle these getters yield infinity.
CGFloat CGRectGetMaxX(const CGRect& r) { return CGRectGetMinX(r) + CGRectGetWidth(r); }
CGFloat CGRectGetMaxY(const CGRect& r) { return CGRectGetMinY(r) + CGRectGetHeight(r); }
CGFloat CGRectGetMidX(const CGRect& r) { return CGRectGetMinX(r) + CGRectGetWidth(r) / 2; }
CGFloat CGRectGetMidY(const CGRect& r) { return CGRectGetMinY(r) + CGRectGetHeight(r) / 2; }

CGRect CGRectOffset(const CGRect& r, CGFloat dx, CGFloat dy) {
  if (CGRectIsNull(r)) return r;
  // The result is always standardized, so a negative-size input comes back with a positive size,
  // shifted by (dx, dy).
  CGRect s = CGRectStandardize(r);
  s.origin.x += dx;
  s.origin.y += dy;
  return s;
}

CGRect CGRectInset(const CGRect& r, CGFloat dx, CGFloat dy) {
  if (CGRectIsNull(r)) return r;
  CGRect s = CGRectStandardize(r);
  s.origin.x += dx;
  s.origin.y += dy;
  // Positive insets shrink the rectangle from both sides: (0, 0, 10, 10) inset by 2 and 3 gives
  // (2, 3, 6, 4). Negative insets grow it.
  s.size.width -= 2 * dx;
  s.size.height -= 2 * dy;
  // Insetting past the middle yields null rather than a negative size. A result of exactly zero is
  // kept as an empty rectangle.
  if (s.size.width < 0 || s.size.height < 0) return CGRectNull();
  return s;
}

CGRect CGRectIntegral(const CGRect& r) {
  if (CGRectIsNull(r)) return r;
  CGRect s = CGRectStandardize(r);
  CGFloat minX = std::floor(s.origin.x), minY = std::floor(s.origin.y);
  // Max edges are rounded up separately from min edges, so (0.5, 0.5, 1, 1) becomes (0, 0, 2, 2)
  // rather than keeping width 1.
  CGFloat maxX = std::ceil(s.origin.x + s.size.width), maxY = std::ceil(s.origin.y + s.size.height);
  return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

CGRect CGRectIntersection(const CGRect& a, const CGRect& b) {
  // Null in either input gives null, so null absorbs everything under intersection.
  if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectNull();
  CGRect x = CGRectStandardize(a), y = CGRectStandardize(b);
  CGFloat minX = std::max(x.origin.x, y.origin.x);
  CGFloat minY = std::max(x.origin.y, y.origin.y);
  CGFloat maxX = std::min(x.origin.x + x.size.width, y.origin.x + y.size.width);
  CGFloat maxY = std::min(x.origin.y + x.size.height, y.origin.y + y.size.height);
  // The strict less-than keeps touching rectangles: (0, 0, 2, 2) and (2, 0, 2, 2) meet in the
  // zero-width rectangle (2, 0, 0, 2), not null.
  if (maxX < minX || maxY < minY) return CGRectNull();
  return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

CGRect CGRectUnion(const CGRect& a, const CGRect& b) {
  // Null is the identity for union, and the other input comes back standardized.
  if (CGRectIsNull(a)) return CGRectStandardize(b);
  if (CGRectIsNull(b)) return CGRectStandardize(a);
  CGRect x = CGRectStandardize(a), y = CGRectStandardize(b);
  CGFloat minX = std::min(x.origin.x, y.origin.x);
  CGFloat minY = std::min(x.origin.y, y.origin.y);
  CGFloat maxX = std::max(x.origin.x + x.size.width, y.origin.x + y.size.width);
  CGFloat maxY = std::max(x.origin.y + x.size.height, y.origin.y + y.size.height);
  return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

bool CGRectIntersectsRect(const CGRect& a, const CGRect& b) {
  CGRect i = CGRectIntersection(a, b);
  // A positive area is required, so rectangles that share only an edge, whose intersection has
  // zero width, do not count as intersecting.
  return !CGRectIsNull(i) && i.size.width > 0 && i.size.height > 0;
}

bool CGRectContainsPoint(const CGRect& r, CGPoint p) {
  if (CGRectIsNull(r)) return false;
  CGRect s = CGRectStandardize(r);
  // The test is half-open: for (0, 0, 10, 10) the point (0, 0) is inside but (10, 5) is not.
  return p.x >= s.origin.x && p.x < s.origin.x + s.size.width && p.y >= s.origin.y && p.y < s.origin.y + s.size.height;
}

bool CGRectContainsRect(const CGRect& outer, const CGRect& inner) {
  // Null on either side is never contained, even null inside null.
  if (CGRectIsNull(outer) || CGRectIsNull(inner)) return false;
  CGRect o = CGRectStandardize(outer), i = CGRectStandardize(inner);
  // The comparisons are closed, unlike the point test, so a rectangle contains itself.
  return i.origin.x >= o.origin.x && i.origin.y >= o.origin.y &&
         i.origin.x + i.size.width <= o.origin.x + o.size.width &&
         i.origin.y + i.size.height <= o.origin.y + o.size.height;
}

CGAffineTransform CGAffineTransformMake(CGFloat a, CGFloat b, CGFloat c, CGFloat d, CGFloat tx, CGFloat ty) {
  return {a, b, c, d, tx, ty};
}

CGAffineTransform CGAffineTransformMakeTranslation(CGFloat tx, CGFloat ty) { return {1, 0, 0, 1, tx, ty}; }

CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }

CGAffineTransform CGAffineTransformMakeRotation(CGFloat angle) {
  CGFloat c = std::cos(angle), s = std::sin(angle);
  // With y pointing down, a quarter turn maps (1, 0) to (0, 1).
  return {c, s, -s, c, 0, 0};
}

CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1, const CGAffineTransform& t2) {
  // This is the matrix product t1 × t2 in row-vector form, so a point goes through t1 first.
  // Example: translation by (5, 0) then scale 2 maps x = 1 to 12.
  return {t1.a * t2.a + t1.b * t2.c, t1.a * t2.b + t1.b * t2.d,           t1.c * t2.a + t1.d * t2.c,
          t1.c * t2.b + t1.d * t2.d, t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

CGAffineTransform CGAffineTransformTranslate(const CGAffineTransform& t, CGFloat tx, CGFloat ty) {
  // The translation is passed as t1, so it acts in t's input space. Translating a scale-2
  // transform by 5 moves the output by 10.
  return CGAffineTransformConcat(CGAffineTransformMakeTranslation(tx, ty), t);
}

CGAffineTransform CGAffineTransformScale(const CGAffineTransform& t, CGFloat sx, CGFloat sy) {
  return CGAffineTransformConcat(CGAffineTransformMakeScale(sx, sy), t);
}

CGAffineTransform CGAffineTransformRotate(const CGAffineTransform& t, CGFloat angle) {
  return CGAffineTransformConcat(CGAffineTransformMakeRotation(angle), t);
}

CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
  // This is the determinant of the 2x2 linear part. Zero means the transform collapses the plane
  // and has no inverse.
  CGFloat det = t.a * t.d - t.b * t.c;
  if (det == 0) return t;
  CGAffineTransform r;
  r.a = t.d / det;
  r.b = -t.b / det;
  r.c = -t.c / det;
  r.d = t.a / det;
  // The inverse translation is the original translation, run through the inverted linear part and
  // negated. For a translation by (3, 4) it gives (-3, -4).
  r.tx = -(r.a * t.tx + r.c * t.ty);
  r.ty = -(r.b * t.tx + r.d * t.ty);
  return r;
}

// Fields are compared exactly, so a rotation by 2π, whose sine comes out as a tiny non-zero
// double, is not the identity.
bool CGAffineTransformIsIdentity(const CGAffineTransform& t) { return t == CGAffineTransformIdentity; }

CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

CGSize CGSizeApplyAffineTransform(CGSize s, const CGAffineTransform& t) {
  // Sizes are treated as vectors, so the translation is left out. The result can be negative: a
  // scale of -1 gives width -w.
  return {t.a * s.width + t.c * s.height, t.b * s.width + t.d * s.height};
}

CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t) {
  if (CGRectIsNull(r)) return r;
  CGRect s = CGRectStandardize(r);
  // All four corners are needed because a rotation or skew can put any of them at an extreme.
  CGPoint corners[4] = {
      CGPointApplyAffineTransform(s.origin, t),
      CGPointApplyAffineTransform({s.origin.x + s.size.width, s.origin.y}, t),
      CGPointApplyAffineTransform({s.origin.x, s.origin.y + s.size.height}, t),
      CGPointApplyAffineTransform({s.origin.x + s.size.width, s.origin.y + s.size.height}, t),
  };
  // The box is seeded from the first corner, so the loop only widens it; the first pass compares
  // that corner with itself.
  CGFloat minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
  for (const CGPoint& c : corners) {
    minX = std::min(minX, c.x);
    maxX = std::max(maxX, c.x);
    minY = std::min(minY, c.y);
    maxY = std::max(maxY, c.y);
  }
  return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

}  // namespace platform
