#pragma once

#include "platform/quartz/CATransform3D.h"

namespace WebCore {

// A 4x4 matrix of doubles, row by row in the order of CATransform3D's fields (row vectors:
// p' = p * M, translation in the fourth row). Used to take a layer transform apart into
// scale, skew, rotation, translation and perspective and to put it together again.
class TransformationMatrix {
 public:
  struct DecomposedType {
    double scaleX = 1, scaleY = 1, scaleZ = 1;
    double skewXY = 0, skewXZ = 0, skewYZ = 0;
    double rotateX = 0, rotateY = 0, rotateZ = 0;  // Euler angles, radians
    double quaternionX = 0, quaternionY = 0, quaternionZ = 0, quaternionW = 1;
    double translateX = 0, translateY = 0, translateZ = 0;
    double perspectiveX = 0, perspectiveY = 0, perspectiveZ = 0, perspectiveW = 1;
  };

  TransformationMatrix() = default;
  explicit TransformationMatrix(const platform::CATransform3D& t);
  operator platform::CATransform3D() const;

  // Element (row, column), both counted from 0.
  double& at(int row, int column) { return m_[row][column]; }
  double at(int row, int column) const { return m_[row][column]; }

  bool isIdentity() const;
  // this * other (this applied first to a row vector).
  TransformationMatrix multiply(const TransformationMatrix& other) const;
  double determinant() const;
  // False (and the matrix unchanged) when it is singular.
  bool inverse(TransformationMatrix& result) const;
  // Rotation by angle degrees about the axis (x, y, z); a zero axis gives the identity.
  static TransformationMatrix rotation(double x, double y, double z, double angleDegrees);

  // False when the matrix cannot be taken apart (element (4, 4) is 0 or the matrix without its
  // perspective is singular); the parts are then incomplete.
  bool decompose(DecomposedType& out) const;
  // Rotation from the Euler angles with useEuler, else from the quaternion.
  static TransformationMatrix recompose(const DecomposedType& parts, bool useEuler);

 private:
  double m_[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

// A cubic Bezier timing curve from (0, 0) to (1, 1) through two control points.
class UnitBezier {
 public:
  UnitBezier(double x1, double y1, double x2, double y2);
  double sampleCurveX(double s) const { return ((ax_ * s + bx_) * s + cx_) * s; }
  double sampleCurveY(double s) const { return ((ay_ * s + by_) * s + cy_) * s; }
  double sampleCurveDerivativeX(double s) const { return (3 * ax_ * s + 2 * bx_) * s + cx_; }
  // The parameter s at which the curve's x is x (within epsilon).
  double solveCurveX(double x, double epsilon) const;
  // The curve's y at x.
  double solve(double x, double epsilon) const { return sampleCurveY(solveCurveX(x, epsilon)); }

 private:
  double ax_, bx_, cx_, ay_, by_, cy_;
};

}  // namespace WebCore
