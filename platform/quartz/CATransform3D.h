#pragma once

#include <array>

#include "platform/graphics/Geometry.h"

namespace platform {

// A 4x4 transform of the platform's layers, applied to row vectors: p' = p * M. The
// translation lives in m41, m42, m43; m34 is the perspective term (-1/d puts the eye d
// points in front of the plane z = 0).
struct CATransform3D {
  CGFloat m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  CGFloat m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  CGFloat m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  CGFloat m41 = 0, m42 = 0, m43 = 0, m44 = 1;
  friend bool operator==(const CATransform3D&, const CATransform3D&) = default;

  // Element (row, column), both 0...3.
  CGFloat& at(int row, int column) { return (&m11)[row * 4 + column]; }
  CGFloat at(int row, int column) const { return (&m11)[row * 4 + column]; }
};

inline constexpr CATransform3D CATransform3DIdentity{};

bool CATransform3DIsIdentity(const CATransform3D& t);
inline bool CATransform3DEqualToTransform(const CATransform3D& a, const CATransform3D& b) { return a == b; }
CATransform3D CATransform3DMakeTranslation(CGFloat tx, CGFloat ty, CGFloat tz);
CATransform3D CATransform3DMakeScale(CGFloat sx, CGFloat sy, CGFloat sz);
// Rotation by angle radians about the axis (x, y, z); a zero axis gives the identity. About
// z, positive angles turn +x towards +y, as the affine rotation does.
CATransform3D CATransform3DMakeRotation(CGFloat angle, CGFloat x, CGFloat y, CGFloat z);
// The following apply the new step before t (in t's input space), like the platform.
CATransform3D CATransform3DTranslate(const CATransform3D& t, CGFloat tx, CGFloat ty, CGFloat tz);
CATransform3D CATransform3DScale(const CATransform3D& t, CGFloat sx, CGFloat sy, CGFloat sz);
CATransform3D CATransform3DRotate(const CATransform3D& t, CGFloat angle, CGFloat x, CGFloat y, CGFloat z);
// a then b (a * b).
CATransform3D CATransform3DConcat(const CATransform3D& a, const CATransform3D& b);
// A singular transform comes back unchanged.
CATransform3D CATransform3DInvert(const CATransform3D& t);
CATransform3D CATransform3DMakeAffineTransform(const CGAffineTransform& t);
// Whether t maps the plane z = 0 onto itself without perspective (it has an affine equivalent).
bool CATransform3DIsAffine(const CATransform3D& t);
// The 2-D part of t (what it does to the plane z = 0, ignoring perspective).
CGAffineTransform CATransform3DGetAffineTransform(const CATransform3D& t);

// The point (x, y, z, 1) * t in homogeneous form.
struct CAHomogeneousPoint {
  CGFloat x = 0, y = 0, z = 0, w = 1;
};
CAHomogeneousPoint CATransform3DApply(const CATransform3D& t, CGFloat x, CGFloat y, CGFloat z = 0);
// The projected 2-D point of (x, y, 0); w must be positive for a point in front of the eye.
CGPoint CATransform3DProjectPoint(const CATransform3D& t, CGPoint p);

// Parts of a transform, for key paths ("transform.rotation.y") and for interpolation:
// t = scale * skew * rotation(x, then y, then z) * translation * perspective.
struct CATransform3DParts {
  CGFloat scaleX = 1, scaleY = 1, scaleZ = 1;
  CGFloat skewXY = 0, skewXZ = 0, skewYZ = 0;
  CGFloat rotationX = 0, rotationY = 0, rotationZ = 0;  // Euler angles, radians
  std::array<CGFloat, 4> quaternion{0, 0, 0, 1};        // x, y, z, w
  CGFloat translationX = 0, translationY = 0, translationZ = 0;
  std::array<CGFloat, 4> perspective{0, 0, 0, 1};  // the last column
};
// False when t cannot be taken apart (m44 is 0 or the linear part is singular).
bool CATransform3DDecompose(const CATransform3D& t, CATransform3DParts& parts);
// Rebuilds from the parts; with useEuler the rotation comes from the three angles, otherwise
// from the quaternion.
CATransform3D CATransform3DRecompose(const CATransform3DParts& parts, bool useEuler);
// Interpolation between two transforms at fraction f (translation, scale, skew and perspective
// linearly, rotation by quaternion slerp); falls back to element-wise blending when either
// transform cannot be decomposed.
CATransform3D CATransform3DInterpolate(const CATransform3D& from, const CATransform3D& to, CGFloat f);

}  // namespace platform
