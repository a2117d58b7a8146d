/*
 * Builds, combines, inverts, decomposes and interpolates 4x4 transforms in the row-vector
 * convention. A point is multiplied on the left, so translation sits in m41 to m43 and Concat(a,
 * b) applies a first. Decompose splits a matrix into perspective, translation, scale, skew and
 * rotation (as Euler angles and a quaternion), and Recompose rebuilds it from those parts.
 * Interpolate blends two transforms part by part, slerping the rotation, and blends raw entries
 * when either side cannot be decomposed.
 */
#include "platform/quartz/CATransform3D.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

using Vec3 = std::array<CGFloat, 3>;
using Mat3 = std::array<Vec3, 3>;

CGFloat dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
CGFloat length(const Vec3& v) { return std::sqrt(dot(v, v)); }

// Scalar triple product, which is the determinant of the matrix whose rows are m.
CGFloat det3(const Mat3& m) { return dot(m[0], cross(m[1], m[2])); }

// The inverse's columns are the row cross products divided by the determinant. A zero or
// non-finite determinant returns false and leaves out untouched.
bool invert3(const Mat3& m, Mat3& out) {
  CGFloat d = det3(m);
  if (d == 0 || !std::isfinite(d)) return false;
  Vec3 c0 = cross(m[1], m[2]), c1 = cross(m[2], m[0]), c2 = cross(m[0], m[1]);
  for (int i = 0; i < 3; ++i) {
    out[i][0] = c0[i] / d;
    out[i][1] = c1[i] / d;
    out[i][2] = c2[i] / d;
  }
  return true;
}

// Takes (x, y, z, w) with w last and expects a unit quaternion. rc is the column-vector matrix,
// and the loop writes its transpose into the upper 3x3.
CATransform3D rotationFromQuaternion(const std::array<CGFloat, 4>& q) {
  CGFloat x = q[0], y = q[1], z = q[2], w = q[3];
  // Column-vector rotation, stored transposed for row vectors.
  CGFloat rc[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                      {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  CATransform3D t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.at(i, j) = rc[j][i];
  return t;
}

}  // namespace

bool CATransform3DIsIdentity(const CATransform3D& t) { return t == CATransform3DIdentity; }

CATransform3D CATransform3DMakeTranslation(CGFloat tx, CGFloat ty, CGFloat tz) {
  CATransform3D t;
  t.m41 = tx;
  t.m42 = ty;
  t.m43 = tz;
  return t;
}

CATransform3D CATransform3DMakeScale(CGFloat sx, CGFloat sy, CGFloat sz) {
  CATransform3D t;
  t.m11 = sx;
  t.m22 = sy;
  t.m33 = sz;
  return t;
}

CATransform3D CATransform3DMakeRotation(CGFloat angle, CGFloat x, CGFloat y, CGFloat z) {
  CGFloat len = std::sqrt(x * x + y * y + z * z);
  // A zero or non-finite axis gives the identity rather than dividing by zero.
  if (len == 0 || !std::isfinite(len)) return CATransform3DIdentity;
  x /= len;
  y /= len;
  z /= len;
  // Axis-angle formula with the sine terms placed for row vectors. For an angle of π/2 about (0,
  // 0, 1), m12 is 1 and m21 is -1, so the point (1, 0) maps to (0, 1).
  CGFloat c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  CATransform3D t;
  t.m11 = k * x * x + c;
  t.m12 = k * x * y + s * z;
  t.m13 = k * x * z - s * y;
  t.m21 = k * x * y - s * z;
  t.m22 = k * y * y + c;
  t.m23 = k * y * z + s * x;
  t.m31 = k * x * z + s * y;
  t.m32 = k * y * z - s * x;
  t.m33 = k * z * z + c;
  return t;
}

CATransform3D CATransform3DConcat(const CATransform3D& a, const CATransform3D& b) {
  CATransform3D r;
  // Plain product a · b; with row vectors, a point passes through a before b.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      CGFloat s = 0;
      for (int k = 0; k < 4; ++k) s += a.at(i, k) * b.at(k, j);
      r.at(i, j) = s;
    }
  return r;
}

CATransform3D CATransform3DTranslate(const CATransform3D& t, CGFloat tx, CGFloat ty, CGFloat tz) {
  // The translation is the left factor, so it acts on a point before t.
  return CATransform3DConcat(CATransform3DMakeTranslation(tx, ty, tz), t);
}

CATransform3D CATransform3DScale(const CATransform3D& t, CGFloat sx, CGFloat sy, CGFloat sz) {
  return CATransform3DConcat(CATransform3DMakeScale(sx, sy, sz), t);
}

CATransform3D CATransform3DRotate(const CATransform3D& t, CGFloat angle, CGFloat x, CGFloat y, CGFloat z) {
  return CATransform3DConcat(CATransform3DMakeRotation(angle, x, y, z), t);
}

CATransform3D CATransform3DInvert(const CATransform3D& t) {
  // Gauss-Jordan elimination on [t | I] with partial pivoting; once the left half becomes the
  // identity, the right half is the inverse.
  CGFloat a[4][8];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      a[i][j] = t.at(i, j);
      a[i][j + 4] = i == j ? 1 : 0;
    }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // A near-zero or non-finite pivot means t is singular, and t itself is returned.
    if (std::fabs(a[pivot][col]) < 1e-300 || !std::isfinite(a[pivot][col])) return t;
    if (pivot != col)
      for (int j = 0; j < 8; ++j) std::swap(a[pivot][j], a[col][j]);
    CGFloat p = a[col][col];
    for (int j = 0; j < 8; ++j) a[col][j] /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == col || a[r][col] == 0) continue;
      CGFloat f = a[r][col];
      for (int j = 0; j < 8; ++j) a[r][j] -= f * a[col][j];
    }
  }
  CATransform3D r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.at(i, j) = a[i][j + 4];
  return r;
}

CATransform3D CATransform3DMakeAffineTransform(const CGAffineTransform& t) {
  CATransform3D r;
  r.m11 = t.a;
  r.m12 = t.b;
  r.m21 = t.c;
  r.m22 = t.d;
  r.m41 = t.tx;
  r.m42 = t.ty;
  return r;
}

bool CATransform3DIsAffine(const CATransform3D& t) {
  return t.m13 == 0 && t.m14 == 0 && t.m23 == 0 && t.m24 == 0 && t.m31 == 0 && t.m32 == 0 && t.m33 == 1 && t.m34 == 0 &&
         t.m43 == 0 && t.m44 == 1;
}

CGAffineTransform CATransform3DGetAffineTransform(const CATransform3D& t) {
  return CGAffineTransform{t.m11, t.m12, t.m21, t.m22, t.m41, t.m42};
}

CAHomogeneousPoint CATransform3DApply(const CATransform3D& t, CGFloat x, CGFloat y, CGFloat z) {
  return {x * t.m11 + y * t.m21 + z * t.m31 + t.m41, x * t.m12 + y * t.m22 + z * t.m32 + t.m42,
          x * t.m13 + y * t.m23 + z * t.m33 + t.m43, x * t.m14 + y * t.m24 + z * t.m34 + t.m44};
}

CGPoint CATransform3DProjectPoint(const CATransform3D& t, CGPoint p) {
  CAHomogeneousPoint h = CATransform3DApply(t, p.x, p.y, 0);
  // When w is 0, x and y are returned undivided instead of dividing by zero.
  if (h.w == 0) return {h.x, h.y};
  return {h.x / h.w, h.y / h.w};
}

bool CATransform3DDecompose(const CATransform3D& in, CATransform3DParts& parts) {
  parts = CATransform3DParts{};
  // The matrix is scaled by 1 / m44 first. A zero or non-finite m44, or a singular upper 3x3,
  // makes decomposition return false.
  if (in.m44 == 0 || !std::isfinite(in.m44)) return false;
  CATransform3D m = in;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m.at(i, j) /= in.m44;
  Mat3 a{Vec3{m.m11, m.m12, m.m13}, Vec3{m.m21, m.m22, m.m23}, Vec3{m.m31, m.m32, m.m33}};
  Mat3 inv;
  if (!invert3(a, inv)) return false;
  // Perspective solves A · p = (m14, m24, m34) using the inverted upper 3x3. When that column is
  // all zero, the perspective field keeps its default.
  if (m.m14 != 0 || m.m24 != 0 || m.m34 != 0) {
    Vec3 col{m.m14, m.m24, m.m34};
    Vec3 p{dot(inv[0], col), dot(inv[1], col), dot(inv[2], col)};
    parts.perspective = {p[0], p[1], p[2], m.m44 - (m.m41 * p[0] + m.m42 * p[1] + m.m43 * p[2])};
  }
  parts.translationX = m.m41;
  parts.translationY = m.m42;
  parts.translationZ = m.m43;

  Vec3 r1 = a[0], r2 = a[1], r3 = a[2];
  auto normalise = [](Vec3& v, CGFloat len) {
    if (len != 0)
      for (auto& x : v) x /= len;
  };
  // Gram-Schmidt on the rows: each scale is a row's length after its parts along earlier rows are
  // removed, and those removed amounts, divided by the later scale, are the skews. For rows (2, 0,
  // 0), (1, 3, 0), (0, 0, 1), scaleX is 2, scaleY is 3 and skewXY is 1 / 3.
  parts.scaleX = length(r1);
  normalise(r1, parts.scaleX);
  parts.skewXY = dot(r1, r2);
  for (int i = 0; i < 3; ++i) r2[i] -= parts.skewXY * r1[i];
  parts.scaleY = length(r2);
  normalise(r2, parts.scaleY);
  if (parts.scaleY != 0) parts.skewXY /= parts.scaleY;
  parts.skewXZ = dot(r1, r3);
  for (int i = 0; i < 3; ++i) r3[i] -= parts.skewXZ * r1[i];
  parts.skewYZ = dot(r2, r3);
  for (int i = 0; i < 3; ++i) r3[i] -= parts.skewYZ * r2[i];
  parts.scaleZ = length(r3);
  normalise(r3, parts.scaleZ);
  if (parts.scaleZ != 0) {
    parts.skewXZ /= parts.scaleZ;
    parts.skewYZ /= parts.scaleZ;
  }
  // A negative triple product means a reflection. Negating all three scales and rows leaves a
  // proper rotation in r1, r2 and r3.
  if (dot(r1, cross(r2, r3)) < 0) {
    parts.scaleX = -parts.scaleX;
    parts.scaleY = -parts.scaleY;
    parts.scaleZ = -parts.scaleZ;
    for (int i = 0; i < 3; ++i) {
      r1[i] = -r1[i];
      r2[i] = -r2[i];
      r3[i] = -r3[i];
    }
  }
  // When cos(rotationY) is exactly 0, the X and Z angles cannot be separated, so Z is set to 0 and
  // the whole turn goes to X.
  parts.rotationY = std::asin(std::clamp(-r1[2], CGFloat(-1), CGFloat(1)));
  if (std::cos(parts.rotationY) != 0) {
    parts.rotationX = std::atan2(r2[2], r3[2]);
    parts.rotationZ = std::atan2(r1[1], r1[0]);
  } else {
    parts.rotationX = std::atan2(-r3[0], r2[1]);
    parts.rotationZ = 0;
  }
  // Quaternion of the column-vector rotation rc = transpose(rows).
  auto rc = [&](int i, int j) -> CGFloat {
    const Vec3* rows[3] = {&r1, &r2, &r3};
    return (*rows[j])[i];
  };
  CGFloat trace = rc(0, 0) + rc(1, 1) + rc(2, 2) + 1;
  std::array<CGFloat, 4>& q = parts.quaternion;
  // The trace branch is used unless trace is tiny; otherwise the branch for the largest diagonal
  // entry keeps s away from zero. The identity gives trace 4, s 0.25 and q = (0, 0, 0, 1).
  if (trace > 0.0001) {
    CGFloat s = 0.5 / std::sqrt(trace);
    q = {(rc(2, 1) - rc(1, 2)) * s, (rc(0, 2) - rc(2, 0)) * s, (rc(1, 0) - rc(0, 1)) * s, 0.25 / s};
  } else if (rc(0, 0) > rc(1, 1) && rc(0, 0) > rc(2, 2)) {
    CGFloat s = 2 * std::sqrt(1 + rc(0, 0) - rc(1, 1) - rc(2, 2));
    q = {0.25 * s, (rc(0, 1) + rc(1, 0)) / s, (rc(0, 2) + rc(2, 0)) / s, (rc(2, 1) - rc(1, 2)) / s};
  } else if (rc(1, 1) > rc(2, 2)) {
    CGFloat s = 2 * std::sqrt(1 + rc(1, 1) - rc(0, 0) - rc(2, 2));
    q = {(rc(0, 1) + rc(1, 0)) / s, 0.25 * s, (rc(1, 2) + rc(2, 1)) / s, (rc(0, 2) - rc(2, 0)) / s};
  } else {
    CGFloat s = 2 * std::sqrt(1 + rc(2, 2) - rc(0, 0) - rc(1, 1));
    q = {(rc(0, 2) + rc(2, 0)) / s, (rc(1, 2) + rc(2, 1)) / s, 0.25 * s, (rc(1, 0) - rc(0, 1)) / s};
  }
  return true;
}

CATransform3D CATransform3DRecompose(const CATransform3DParts& p, bool useEuler) {
  CATransform3D rotation;
  if (useEuler) {
    // With row vectors, a point is turned about X first, then Y, then Z.
    rotation = CATransform3DConcat(CATransform3DConcat(CATransform3DMakeRotation(p.rotationX, 1, 0, 0),
                                                       CATransform3DMakeRotation(p.rotationY, 0, 1, 0)),
                                   CATransform3DMakeRotation(p.rotationZ, 0, 0, 1));
  } else {
    rotation = rotationFromQuaternion(p.quaternion);
  }
  CATransform3D skew;
  skew.m21 = p.skewXY;
  skew.m31 = p.skewXZ;
  skew.m32 = p.skewYZ;
  // Scale, then skew, then rotation. Translation is then written straight into the bottom row.
  CATransform3D m =
      CATransform3DConcat(CATransform3DConcat(CATransform3DMakeScale(p.scaleX, p.scaleY, p.scaleZ), skew), rotation);
  m.m41 = p.translationX;
  m.m42 = p.translationY;
  m.m43 = p.translationZ;
  // The perspective matrix is appended only when it differs from (0, 0, 0, 1).
  if (p.perspective != std::array<CGFloat, 4>{0, 0, 0, 1}) {
    CATransform3D persp;
    persp.m14 = p.perspective[0];
    persp.m24 = p.perspective[1];
    persp.m34 = p.perspective[2];
    persp.m44 = p.perspective[3];
    m = CATransform3DConcat(m, persp);
  }
  return m;
}

CATransform3D CATransform3DInterpolate(const CATransform3D& from, const CATransform3D& to, CGFloat f) {
  // Exact endpoints return the inputs as they are, avoiding decomposition round-off.
  if (f == 0) return from;
  if (f == 1) return to;
  CATransform3DParts a, b;
  if (!CATransform3DDecompose(from, a) || !CATransform3DDecompose(to, b)) {
    CATransform3D r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r.at(i, j) = from.at(i, j) + (to.at(i, j) - from.at(i, j)) * f;
    return r;
  }
  auto lerp = [f](CGFloat x, CGFloat y) { return x + (y - x) * f; };
  CATransform3DParts r;
  r.scaleX = lerp(a.scaleX, b.scaleX);
  r.scaleY = lerp(a.scaleY, b.scaleY);
  r.scaleZ = lerp(a.scaleZ, b.scaleZ);
  r.skewXY = lerp(a.skewXY, b.skewXY);
  r.skewXZ = lerp(a.skewXZ, b.skewXZ);
  r.skewYZ = lerp(a.skewYZ, b.skewYZ);
  r.translationX = lerp(a.translationX, b.translationX);
  r.translationY = lerp(a.translationY, b.translationY);
  r.translationZ = lerp(a.translationZ, b.translationZ);
  for (int i = 0; i < 4; ++i) r.perspective[i] = lerp(a.perspective[i], b.perspective[i]);
  // Slerp along the shorter arc.
  auto qa = a.quaternion, qb = b.quaternion;
  CGFloat d = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
  // q and -q are the same rotation, so flipping qb when the dot product is negative takes the
  // shorter arc.
  if (d < 0) {
    for (auto& x : qb) x = -x;
    d = -d;
  }
  // Nearly parallel quaternions use a plain blend, since sin(theta) would be close to zero.
  if (d > 0.9995) {
    for (int i = 0; i < 4; ++i) r.quaternion[i] = lerp(qa[i], qb[i]);
  } else {
    CGFloat theta = std::acos(std::min<CGFloat>(d, 1));
    CGFloat s = std::sin(theta);
    // From the identity (0, 0, 0, 1) to 90° about z, (0, 0, 0.7071, 0.7071): d is 0.7071 and theta
    // is π/4. At f 0.5 both weights are sin(π/8) / sin(π/4) ≈ 0.5412, giving (0, 0, 0.3827,
    // 0.9239), a 45° turn.
    CGFloat wa = std::sin((1 - f) * theta) / s, wb = std::sin(f * theta) / s;
    for (int i = 0; i < 4; ++i) r.quaternion[i] = qa[i] * wa + qb[i] * wb;
  }
  CGFloat n = std::sqrt(r.quaternion[0] * r.quaternion[0] + r.quaternion[1] * r.quaternion[1] +
                        r.quaternion[2] * r.quaternion[2] + r.quaternion[3] * r.quaternion[3]);
  // Renormalising restores the unit length lost by the linear blend. The Euler angles are not
  // blended, so Recompose is told to use the quaternion.
  if (n > 0)
    for (auto& x : r.quaternion) x /= n;
  return CATransform3DRecompose(r, false);
}

}  // namespace platform
