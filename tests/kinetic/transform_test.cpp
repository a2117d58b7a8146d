#include <gtest/gtest.h>

#include <cmath>

#include "kinetic/KinLayerExtras.h"
#include "kinetic/TransformationMatrix.h"
#include "platform/quartz/CALayer.h"
#include "platform/uikit/UIColor.h"
#include "tests/kinetic/KinTestSupport.h"

using namespace platform;
using kin_test::directTiming;
using WebCore::TransformationMatrix;
using WebCore::UnitBezier;

namespace {

void expectSameTransform(const CATransform3D& a, const CATransform3D& b, double tolerance, const char* what) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.at(i, j), b.at(i, j), tolerance) << what << " at " << i << "," << j;
}

CATransform3D concat(std::initializer_list<CATransform3D> steps) {
  CATransform3D m = CATransform3DIdentity;
  for (const auto& s : steps) m = CATransform3DConcat(m, s);
  return m;
}

CATransform3D perspective(double m34) {
  CATransform3D p = CATransform3DIdentity;
  p.m34 = m34;
  return p;
}

// Scales on the diagonal and skews below it: row y gains xy times row x, row z gains xz times
// row x and yz times row y (before the rows are scaled).
CATransform3D skewed(double sx, double sy, double sz, double xy, double xz, double yz) {
  CATransform3D m = CATransform3DIdentity;
  m.m11 = sx;
  m.m21 = xy * sx;
  m.m22 = sy;
  m.m31 = xz * sx;
  m.m32 = yz * sy;
  m.m33 = sz;
  return m;
}

}  // namespace

TEST(KinTransform, DecomposeAndRecomposeRoundTripsWithQuaternionAndEulerAngles) {
  struct Case {
    const char* name;
    CATransform3D t;
  };
  const Case cases[] = {
      {"identity", CATransform3DIdentity},
      {"scale", CATransform3DMakeScale(2, 3, 4)},
      {"negative scale", CATransform3DMakeScale(-2, 1, 1)},
      {"rotation z", CATransform3DMakeRotation(0.5, 0, 0, 1)},
      {"rotation x", CATransform3DMakeRotation(-1.2, 1, 0, 0)},
      {"rotation about a slanted axis", CATransform3DMakeRotation(2.5, 1, 2, 3)},
      {"half turn", CATransform3DMakeRotation(3.14159, 0, 1, 0)},
      {"scale, rotation and translation",
       concat({CATransform3DMakeScale(2, 0.5, 1.5), CATransform3DMakeRotation(0.7, 0, 0, 1),
               CATransform3DMakeTranslation(10, -20, 30)})},
      {"perspective", concat({CATransform3DMakeRotation(0.4, 0, 1, 0), CATransform3DMakeTranslation(5, 6, 7),
                              perspective(-1.0 / 500)})},
      {"skews with scales", skewed(2, 0.5, 3, 0.3, 0.5, 0.25)},
      {"skews with a rotation", concat({skewed(1, 1, 0.25, 0, 0.75, -0.4), CATransform3DMakeRotation(0.9, 1, 1, 0)})},
  };
  for (const auto& c : cases) {
    TransformationMatrix m(c.t);
    TransformationMatrix::DecomposedType parts;
    ASSERT_TRUE(m.decompose(parts)) << c.name;
    // Taking apart divides by element (4, 4): the same projective transform, normalised.
    CATransform3D normalised = c.t;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) normalised.at(i, j) /= c.t.m44;
    expectSameTransform(TransformationMatrix::recompose(parts, false), normalised, 1e-9, c.name);
    expectSameTransform(TransformationMatrix::recompose(parts, true), normalised, 1e-9, c.name);
  }
}

TEST(KinTransform, PartsOfAKnownTransform) {
  // Scale first, then a turn about x, y and z, then a move: the parts come back one by one.
  CATransform3D t = concat({CATransform3DMakeScale(2, 3, 4), CATransform3DMakeRotation(0.3, 1, 0, 0),
                            CATransform3DMakeRotation(-0.6, 0, 1, 0), CATransform3DMakeRotation(1.1, 0, 0, 1),
                            CATransform3DMakeTranslation(7, 8, 9)});
  TransformationMatrix::DecomposedType p;
  ASSERT_TRUE(TransformationMatrix(t).decompose(p));
  EXPECT_NEAR(p.scaleX, 2, 1e-12);
  EXPECT_NEAR(p.scaleY, 3, 1e-12);
  EXPECT_NEAR(p.scaleZ, 4, 1e-12);
  EXPECT_NEAR(p.skewXY, 0, 1e-12);
  EXPECT_NEAR(p.rotateX, 0.3, 1e-12);
  EXPECT_NEAR(p.rotateY, -0.6, 1e-12);
  EXPECT_NEAR(p.rotateZ, 1.1, 1e-12);
  EXPECT_NEAR(p.translateX, 7, 1e-12);
  EXPECT_NEAR(p.translateY, 8, 1e-12);
  EXPECT_NEAR(p.translateZ, 9, 1e-12);
  EXPECT_EQ(p.perspectiveW, 1);

  TransformationMatrix::DecomposedType q;
  ASSERT_TRUE(TransformationMatrix(CATransform3DMakeRotation(0.8, 0, 0, 1)).decompose(q));
  EXPECT_NEAR(q.quaternionZ, std::sin(0.4), 1e-12);
  EXPECT_NEAR(q.quaternionW, std::cos(0.4), 1e-12);
  EXPECT_NEAR(q.quaternionX, 0, 1e-12);
}

TEST(KinTransform, MatrixOperations) {
  CATransform3D a = concat({CATransform3DMakeScale(2, 3, 4), CATransform3DMakeRotation(0.9, 1, 1, 0),
                            CATransform3DMakeTranslation(1, 2, 3), perspective(-0.01)});
  TransformationMatrix m(a), inv;
  ASSERT_TRUE(m.inverse(inv));
  EXPECT_TRUE(TransformationMatrix(m.multiply(inv)).isIdentity() || [&] {
    CATransform3D p = m.multiply(inv);
    expectSameTransform(p, CATransform3DIdentity, 1e-12, "m * inverse");
    return true;
  }());
  EXPECT_NEAR(m.determinant(), 2 * 3 * 4, 1e-9);
  expectSameTransform(TransformationMatrix::rotation(0, 0, 1, 90), CATransform3DMakeRotation(M_PI / 2, 0, 0, 1), 1e-15,
                      "rotation in degrees");
  TransformationMatrix singular(CATransform3DMakeScale(0, 1, 1));
  EXPECT_FALSE(singular.inverse(inv));
  TransformationMatrix::DecomposedType parts;
  CATransform3D flat = CATransform3DIdentity;
  flat.m44 = 0;
  EXPECT_FALSE(TransformationMatrix(flat).decompose(parts)) << "element (4, 4) of 0";
  EXPECT_FALSE(singular.decompose(parts)) << "a singular matrix";
}

TEST(KinTransform, LayerPartsAreReadAndWrittenKeepingTheOthers) {
  auto layer = std::make_shared<CALayer>();
  layer->setTransform(CATransform3DMakeRotation(0.5, 0, 0, 1));
  EXPECT_NEAR(KinLayerGetRotation(layer.get()), 0.5, 1e-12);
  KinLayerSetRotation(layer.get(), 1.0);
  EXPECT_NEAR(KinLayerGetRotation(layer.get()), 1.0, 1e-12);
  expectSameTransform(layer->transform(), CATransform3DMakeRotation(1.0, 0, 0, 1), 1e-12, "rotation 1.0");

  layer->setTransform(CATransform3DIdentity);
  KinLayerSetScaleX(layer.get(), 2);
  CATransform3D expected = CATransform3DIdentity;
  expected.m11 = 2;
  expectSameTransform(layer->transform(), expected, 0, "scale x 2 on the identity");

  KinLayerSetScaleX(layer.get(), 0);
  EXPECT_EQ(layer->transform().m11, 0.000001) << "a scale of 0 stays invertible";
  KinLayerSetScaleXY(layer.get(), CGPointMake(0, 0));
  EXPECT_EQ(layer->transform().m11, 0.000001);
  EXPECT_EQ(layer->transform().m22, 0.000001);

  layer->setTransform(concat({CATransform3DMakeScale(2, 2, 1), CATransform3DMakeTranslation(5, 6, 0)}));
  KinLayerSetTranslationXY(layer.get(), CGPointMake(-3, 4));
  EXPECT_NEAR(KinLayerGetScaleX(layer.get()), 2, 1e-12) << "the scale is kept";
  EXPECT_NEAR(layer->transform().m41, -3, 1e-12);
  EXPECT_NEAR(layer->transform().m42, 4, 1e-12);
  KinLayerSetTranslationZ(layer.get(), 9);
  EXPECT_NEAR(KinLayerGetTranslationZ(layer.get()), 9, 1e-12);

  KinLayerSetSubScaleXY(layer.get(), CGPointMake(3, 0.5));
  KinLayerSetSubTranslationX(layer.get(), 12);
  EXPECT_NEAR(layer->sublayerTransform().m11, 3, 1e-12);
  EXPECT_NEAR(layer->sublayerTransform().m22, 0.5, 1e-12);
  EXPECT_NEAR(KinLayerGetSubTranslationX(layer.get()), 12, 1e-12);
  EXPECT_NEAR(KinLayerGetTranslationX(layer.get()), -3, 1e-12) << "the sublayer transform is separate";

  KinLayerSetRotationX(layer.get(), 0.25);
  KinLayerSetRotationY(layer.get(), -0.4);
  EXPECT_NEAR(KinLayerGetRotationX(layer.get()), 0.25, 1e-12);
  EXPECT_NEAR(KinLayerGetRotationY(layer.get()), -0.4, 1e-12);
}

TEST(KinTransform, LayersWithoutAPartToTake) {
  EXPECT_EQ(KinLayerGetScaleX(nullptr), 0) << "no layer reads as the zero transform";
  EXPECT_EQ(KinLayerGetTranslationX(nullptr), 0);
  KinLayerSetScaleX(nullptr, 2);  // nothing to write into

  auto layer = std::make_shared<CALayer>();
  CATransform3D flat = CATransform3DIdentity;
  flat.m44 = 0;
  layer->setTransform(flat);
  EXPECT_EQ(KinLayerGetScaleX(layer.get()), 1) << "the identity's part";
  KinLayerSetScaleX(layer.get(), 3);
  EXPECT_EQ(layer->transform(), flat) << "left unchanged";
}

TEST(KinTransform, ColoursAsFourComponents) {
  double rgba[4];
  auto grey = UIColor::colorWithWhite(0.5, 1);
  KinUIColorGetRGBAComponents(grey.get(), rgba);
  EXPECT_EQ(rgba[0], 0.5);
  EXPECT_EQ(rgba[1], 0.5);
  EXPECT_EQ(rgba[2], 0.5);
  EXPECT_EQ(rgba[3], 1);
  KinCGColorGetRGBAComponents(std::nullopt, rgba);
  EXPECT_EQ(rgba[3], 0) << "no colour reads as clear";
  KinUIColorGetRGBAComponents(nullptr, rgba);
  EXPECT_EQ(rgba[0] + rgba[1] + rgba[2] + rgba[3], 0);

  const double in[4] = {0.1, 0.2, 0.3, 0.4};
  auto made = KinUIColorRGBACreate(in);
  KinUIColorGetRGBAComponents(made.get(), rgba);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rgba[i], in[i]);
  EXPECT_EQ(KinCGColorWithObject(made.get()), made->CGColor());
  auto layer = std::make_shared<CALayer>();
  EXPECT_FALSE(KinCGColorWithObject(layer.get())) << "not a colour";
}

TEST(KinTransform, TimingCurveMatchesADirectBezierEvaluation) {
  struct Curve {
    double x1, y1, x2, y2;
  };
  const Curve curves[] = {{0.25, 0.1, 0.25, 1.0}, {0.42, 0, 1, 1},           {0, 0, 0.58, 1},
                          {0.42, 0, 0.58, 1},     {0.68, -0.55, 0.27, 1.55}, {0, 0, 1, 1}};
  for (const auto& c : curves) {
    UnitBezier curve(c.x1, c.y1, c.x2, c.y2);
    for (double x = 0; x <= 1.0001; x += 0.05) {
      double expected = directTiming(x, c.x1, c.y1, c.x2, c.y2);
      EXPECT_NEAR(curve.solve(x, 1e-7), expected, 1e-5)
          << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2 << " x " << x;
    }
  }
  UnitBezier steep(0.9, 0, 0.1, 1);
  EXPECT_TRUE(std::isnan(steep.solveCurveX(std::nan(""), 1e-9))) << "not a number ends without hanging";
}
