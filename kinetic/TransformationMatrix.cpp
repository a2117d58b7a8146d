/*
 * Holds a 4x4 transform in row-vector form (a point multiplies on the left, translation sits in
 * the bottom row), converts it to and from CATransform3D, and supplies product, determinant,
 * inverse by adjugate and axis-angle rotation. decompose divides by m_[3][3], peels off
 * perspective and translation, then orthonormalises the upper 3x3 rows to read scale and skew,
 * leaving a rotation read both as Euler angles and as a quaternion; recompose multiplies those
 * parts back together. UnitBezier finds a cubic timing curve's parameter for a given x.
 */
#include "kinetic/TransformationMatrix.h"

#include <algorithm>
#include <cmath>

namespace WebCore {

namespace {

constexpr double kPi = 3.141592653589793;

using Row = double[3];

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length3(const double* a) { return std::sqrt(dot3(a, a)); }
void cross3(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Takes a 3x3 matrix column by column (a, b, c are columns); callers pass a row-major minor as
// minor[0], minor[3], minor[6] first.
double det3(double a1, double a2, double a3, double b1, double b2, double b3, double c1, double c2, double c3) {
  return a1 * (b2 * c3 - b3 * c2) - b1 * (a2 * c3 - a3 * c2) + c1 * (a2 * b3 - a3 * b2);
}

}  // namespace

TransformationMatrix::TransformationMatrix(const platform::CATransform3D& t) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m_[i][j] = t.at(i, j);
}

TransformationMatrix::operator platform::CATransform3D() const {
  platform::CATransform3D t;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) t.at(i, j) = m_[i][j];
  return t;
}

bool TransformationMatrix::isIdentity() const {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (m_[i][j] != (i == j ? 1.0 : 0.0)) return false;
  return true;
}

TransformationMatrix TransformationMatrix::multiply(const TransformationMatrix& o) const {
  TransformationMatrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += m_[i][k] * o.m_[k][j];
      r.m_[i][j] = s;
    }
  return r;
}

double TransformationMatrix::determinant() const {
  const auto& m = m_;
  // Expansion along the first column with 3x3 minors.
  double d = 0;
  for (int i = 0; i < 4; ++i) {
    double minor[9];
    int k = 0;
    for (int r = 0; r < 4; ++r) {
      if (r == i) continue;
      for (int c = 1; c < 4; ++c) minor[k++] = m[r][c];
    }
    double det = det3(minor[0], minor[3], minor[6], minor[1], minor[4], minor[7], minor[2], minor[5], minor[8]);
    // Signs alternate +, -, +, - down the first column.
    d += (i % 2 ? -1 : 1) * m[i][0] * det;
  }
  return d;
}

bool TransformationMatrix::inverse(TransformationMatrix& result) const {
  double det = determinant();
  if (std::abs(det) < 1e-8) return false;
  // Adjugate: cofactor (i, j) goes to (j, i).
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double minor[9];
      int k = 0;
      for (int r = 0; r < 4; ++r) {
        if (r == i) continue;
        for (int c = 0; c < 4; ++c) {
          if (c == j) continue;
          minor[k++] = m_[r][c];
        }
      }
      double cof = det3(minor[0], minor[3], minor[6], minor[1], minor[4], minor[7], minor[2], minor[5], minor[8]);
      result.m_[j][i] = ((i + j) % 2 ? -cof : cof) / det;
    }
  return true;
}

// A zero axis returns the default matrix; any other axis is normalised first. Example: axis (0, 0,
// 1) at 90° gives c = 0, s = 1, so m_[0][1] = 1, m_[1][0] = -1 and the row vector (1, 0, 0) maps
// to (0, 1, 0).
TransformationMatrix TransformationMatrix::rotation(double x, double y, double z, double angleDegrees) {
  TransformationMatrix r;
  double len = std::sqrt(x * x + y * y + z * z);
  if (len == 0) return r;
  x /= len, y /= len, z /= len;
  double a = angleDegrees * kPi / 180;
  double c = std::cos(a), s = std::sin(a), t = 1 - c;
  // Row-vector form: a positive angle about z turns +x towards +y.
  r.m_[0][0] = t * x * x + c;
  r.m_[0][1] = t * x * y + s * z;
  r.m_[0][2] = t * x * z - s * y;
  r.m_[1][0] = t * x * y - s * z;
  r.m_[1][1] = t * y * y + c;
  r.m_[1][2] = t * y * z + s * x;
  r.m_[2][0] = t * x * z + s * y;
  r.m_[2][1] = t * y * z - s * x;
  r.m_[2][2] = t * z * z + c;
  return r;
}

// An identity matrix returns the default-constructed decomposition; false comes back when m_[3][3]
// is 0 or the matrix without its perspective column is singular.
bool TransformationMatrix::decompose(DecomposedType& out) const {
  out = DecomposedType{};
  if (isIdentity()) return true;
  double m[4][4];
  if (m_[3][3] == 0) return false;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = m_[i][j] / m_[3][3];

  TransformationMatrix perspective;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) perspective.m_[i][j] = m[i][j];
  perspective.m_[0][3] = perspective.m_[1][3] = perspective.m_[2][3] = 0;
  perspective.m_[3][3] = 1;
  if (perspective.determinant() == 0) return false;

  // The perspective row is the original last column times the transposed inverse of perspective;
  // clearing that column afterwards leaves an affine matrix.
  if (m[0][3] != 0 || m[1][3] != 0 || m[2][3] != 0) {
    double rhs[4] = {m[0][3], m[1][3], m[2][3], m[3][3]};
    TransformationMatrix inv;
    if (!perspective.inverse(inv)) return false;
    // rhs times the transposed inverse.
    double p[4];
    for (int j = 0; j < 4; ++j) {
      p[j] = 0;
      for (int i = 0; i < 4; ++i) p[j] += rhs[i] * inv.m_[j][i];
    }
    out.perspectiveX = p[0], out.perspectiveY = p[1], out.perspectiveZ = p[2], out.perspectiveW = p[3];
    m[0][3] = m[1][3] = m[2][3] = 0;
    m[3][3] = 1;
  } else {
    out.perspectiveX = out.perspectiveY = out.perspectiveZ = 0;
    out.perspectiveW = 1;
  }

  out.translateX = m[3][0], out.translateY = m[3][1], out.translateZ = m[3][2];
  m[3][0] = m[3][1] = m[3][2] = 0;

  double row[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) row[i][j] = m[i][j];
  auto normalise = [](double* r, double len) {
    if (len == 0) return;
    for (int k = 0; k < 3; ++k) r[k] /= len;
  };
  // Gram-Schmidt over the rows: for rows (2,0,0), (1,3,0), (0,0,4), scaleX = 2, row 0 becomes
  // (1,0,0), skewXY = 1, row 1 becomes (0,3,0), scaleY = 3 so skewXY = 1/3, and scaleZ = 4.
  out.scaleX = length3(row[0]);
  normalise(row[0], out.scaleX);
  out.skewXY = dot3(row[0], row[1]);
  for (int k = 0; k < 3; ++k) row[1][k] -= out.skewXY * row[0][k];
  out.scaleY = length3(row[1]);
  normalise(row[1], out.scaleY);
  out.skewXY /= out.scaleY;
  out.skewXZ = dot3(row[0], row[2]);
  for (int k = 0; k < 3; ++k) row[2][k] -= out.skewXZ * row[0][k];
  out.skewYZ = dot3(row[1], row[2]);
  for (int k = 0; k < 3; ++k) row[2][k] -= out.skewYZ * row[1][k];
  out.scaleZ = length3(row[2]);
  normalise(row[2], out.scaleZ);
  out.skewXZ /= out.scaleZ;
  out.skewYZ /= out.scaleZ;

  // A negative triple product marks a left-handed basis; negating all three scales and rows leaves
  // a proper rotation.
  double pdum3[3];
  cross3(row[1], row[2], pdum3);
  if (dot3(row[0], pdum3) < 0) {
    out.scaleX = -out.scaleX, out.scaleY = -out.scaleY, out.scaleZ = -out.scaleZ;
    for (auto& r : row)
      for (double& x : r) x = -x;
  }

  // The clamp keeps asin defined when rounding pushes the entry just outside [-1, 1]. When
  // cos(rotateY) is exactly 0 the x and z rotations cannot be told apart, so z is set to 0 and the
  // whole turn goes to x.
  out.rotateY = std::asin(std::clamp(-row[0][2], -1.0, 1.0));
  if (std::cos(out.rotateY) != 0) {
    out.rotateX = std::atan2(row[1][2], row[2][2]);
    out.rotateZ = std::atan2(row[0][1], row[0][0]);
  } else {
    out.rotateX = std::atan2(-row[2][0], row[1][1]);
    out.rotateZ = 0;
  }

  // The trace form is used while trace + 1 > 1e-4; otherwise the branch follows the largest
  // diagonal entry so that s stays well away from zero.
  double t = row[0][0] + row[1][1] + row[2][2] + 1;
  if (t > 1e-4) {
    double s = 0.5 / std::sqrt(t);
    out.quaternionW = 0.25 / s;
    out.quaternionX = (row[1][2] - row[2][1]) * s;
    out.quaternionY = (row[2][0] - row[0][2]) * s;
    out.quaternionZ = (row[0][1] - row[1][0]) * s;
  } else if (row[0][0] > row[1][1] && row[0][0] > row[2][2]) {
    double s = std::sqrt(1 + row[0][0] - row[1][1] - row[2][2]) * 2;
    out.quaternionX = 0.25 * s;
    out.quaternionY = (row[0][1] + row[1][0]) / s;
    out.quaternionZ = (row[0][2] + row[2][0]) / s;
    out.quaternionW = (row[1][2] - row[2][1]) / s;
  } else if (row[1][1] > row[2][2]) {
    double s = std::sqrt(1 + row[1][1] - row[0][0] - row[2][2]) * 2;
    out.quaternionX = (row[0][1] + row[1][0]) / s;
    out.quaternionY = 0.25 * s;
    out.quaternionZ = (row[1][2] + row[2][1]) / s;
    out.quaternionW = (row[2][0] - row[0][2]) / s;
  } else {
    double s = std::sqrt(1 + row[2][2] - row[0][0] - row[1][1]) * 2;
    out.quaternionX = (row[0][2] + row[2][0]) / s;
    out.quaternionY = (row[1][2] + row[2][1]) / s;
    out.quaternionZ = 0.25 * s;
    out.quaternionW = (row[0][1] - row[1][0]) / s;
  }
  return true;
}

// Each part is multiplied on the left of the perspective matrix, so in row-vector order a point is
// scaled, skewed in xy, xz then yz, rotated, translated, and finally given its perspective.
TransformationMatrix TransformationMatrix::recompose(const DecomposedType& d, bool useEuler) {
  TransformationMatrix m;
  m.m_[0][3] = d.perspectiveX;
  m.m_[1][3] = d.perspectiveY;
  m.m_[2][3] = d.perspectiveZ;
  m.m_[3][3] = d.perspectiveW;

  TransformationMatrix translate;
  translate.m_[3][0] = d.translateX, translate.m_[3][1] = d.translateY, translate.m_[3][2] = d.translateZ;
  m = translate.multiply(m);

  // A point turns about x first, then y, then z.
  TransformationMatrix rotate;
  if (useEuler) {
    rotate = rotation(1, 0, 0, d.rotateX * 180 / kPi)
                 .multiply(rotation(0, 1, 0, d.rotateY * 180 / kPi))
                 .multiply(rotation(0, 0, 1, d.rotateZ * 180 / kPi));
  } else {
    // The quaternion form fills the same row layout as rotation(), so both paths give the same
    // matrix for the same turn.
    double x = d.quaternionX, y = d.quaternionY, z = d.quaternionZ, w = d.quaternionW;
    rotate.m_[0][0] = 1 - 2 * (y * y + z * z);
    rotate.m_[0][1] = 2 * (x * y + z * w);
    rotate.m_[0][2] = 2 * (x * z - y * w);
    rotate.m_[1][0] = 2 * (x * y - z * w);
    rotate.m_[1][1] = 1 - 2 * (x * x + z * z);
    rotate.m_[1][2] = 2 * (y * z + x * w);
    rotate.m_[2][0] = 2 * (x * z + y * w);
    rotate.m_[2][1] = 2 * (y * z - x * w);
    rotate.m_[2][2] = 1 - 2 * (x * x + y * y);
  }
  m = rotate.multiply(m);

  if (d.skewYZ != 0) {
    TransformationMatrix s;
    s.m_[2][1] = d.skewYZ;
    m = s.multiply(m);
  }
  if (d.skewXZ != 0) {
    TransformationMatrix s;
    s.m_[2][0] = d.skewXZ;
    m = s.multiply(m);
  }
  if (d.skewXY != 0) {
    TransformationMatrix s;
    s.m_[1][0] = d.skewXY;
    m = s.multiply(m);
  }

  // Scaling whole rows 0 to 2 equals multiplying on the left by diag(scaleX, scaleY, scaleZ, 1).
  const double scale[3] = {d.scaleX, d.scaleY, d.scaleZ};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) m.m_[i][j] *= scale[i];
  return m;
}

// ---- UnitBezier --------------------------------------------------------------------------------

UnitBezier::UnitBezier(double x1, double y1, double x2, double y2) {
  // Coefficients of a cubic Bezier from (0, 0) to (1, 1) in power form, x(t) = ax t³ + bx t² + cx
  // t and likewise for y; for control points (0.25, 0.1) and (0.25, 1), cx = 0.75, bx = 0 and ax =
  // 0.25.
  cx_ = 3 * x1;
  bx_ = 3 * (x2 - x1) - cx_;
  ax_ = 1 - cx_ - bx_;
  cy_ = 3 * y1;
  by_ = 3 * (y2 - y1) - cy_;
  ay_ = 1 - cy_ - by_;
}

// Newton's method from s = x for up to eight iterations, giving up early on a slope under 1e-6;
// failing that, x outside [0, 1] clamps to 0 or 1, and bisection on [0, 1] starting from s = x
// narrows until within epsilon or the midpoint stops moving.
double UnitBezier::solveCurveX(double x, double epsilon) const {
  double s = x;
  for (int i = 0; i < 8; ++i) {
    double err = sampleCurveX(s) - x;
    if (std::abs(err) < epsilon) return s;
    double d = sampleCurveDerivativeX(s);
    if (std::abs(d) < 1e-6) break;
    s -= err / d;
  }
  if (x < 0) return 0;
  if (x > 1) return 1;
  double lo = 0, hi = 1;
  s = x;
  while (lo < hi) {
    double v = sampleCurveX(s);
    if (std::abs(v - x) < epsilon) return s;
    if (v < x) lo = s;
    else hi = s;
    double next = lo + (hi - lo) / 2;
    if (next == s) break;  // the interval cannot shrink any further
    s = next;
  }
  return s;
}

}  // namespace WebCore
