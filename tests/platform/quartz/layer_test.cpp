// Layer tree, geometry, key paths, hit testing and the 3-D transform maths.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/quartz/CATransform3D.h"

using namespace platform;

namespace {

void expectPoint(CGPoint p, double x, double y, double tol = 1e-6) {
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
}

void expectTransformNear(const CATransform3D& a, const CATransform3D& b, double tol = 1e-9) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.at(i, j), b.at(i, j), tol) << "element " << i << "," << j;
}

}  // namespace

TEST(CALayerGeometry, FrameFollowsPositionBoundsAndAnchor) {
  auto l = CALayer::layer();
  l->setFrame(CGRectMake(10, 20, 100, 50));
  EXPECT_EQ(l->position(), CGPointMake(60, 45));
  EXPECT_EQ(l->bounds(), CGRectMake(0, 0, 100, 50));
  l->setAnchorPoint({0, 0.5});
  EXPECT_EQ(l->frame(), CGRectMake(60, 20, 100, 50));  // position stays, frame moves
  l->setBounds(CGRectMake(5, 5, 40, 10));              // origin does not move the frame
  EXPECT_EQ(l->frame(), CGRectMake(60, 40, 40, 10));
  // A transform changes the frame to the bounding box of the transformed bounds.
  l->setAnchorPoint({0.5, 0.5});
  l->setPosition({0, 0});
  l->setTransform(CATransform3DMakeRotation(M_PI / 2, 0, 0, 1));
  CGRect f = l->frame();
  EXPECT_NEAR(f.origin.x, -5, 1e-9);
  EXPECT_NEAR(f.origin.y, -20, 1e-9);
  EXPECT_NEAR(f.size.width, 10, 1e-9);
  EXPECT_NEAR(f.size.height, 40, 1e-9);
  // Setting a frame under a scale keeps the scale: the bounds are the frame's size unscaled.
  l->setTransform(CATransform3DMakeScale(2, 2, 1));
  l->setFrame(CGRectMake(0, 0, 100, 60));
  EXPECT_NEAR(l->bounds().size.width, 50, 1e-9);
  EXPECT_NEAR(l->bounds().size.height, 30, 1e-9);
  EXPECT_NEAR(l->frame().size.width, 100, 1e-9);
  expectPoint(l->position(), 50, 30);
}

TEST(CALayerTree, InsertRemoveAndOrder) {
  auto root = CALayer::layer();
  auto a = CALayer::layer(), b = CALayer::layer(), c = CALayer::layer(), d = CALayer::layer();
  a->setName("a"), b->setName("b"), c->setName("c"), d->setName("d");
  root->addSublayer(a);
  root->addSublayer(b);
  root->insertSublayerAtIndex(c, 0);      // c a b
  root->insertSublayerAbove(d, a.get());  // c a d b
  auto names = [&] {
    std::string s;
    for (auto& l : root->sublayers()) s += l->name();
    return s;
  };
  EXPECT_EQ(names(), "cadb");
  root->insertSublayerBelow(b, c.get());  // moving within the same parent
  EXPECT_EQ(names(), "bcad");
  root->insertSublayerAtIndex(a, 99);  // clamped to the end
  EXPECT_EQ(names(), "bcda");
  root->addSublayer(root);  // a cycle is refused
  a->addSublayer(root);
  EXPECT_EQ(root->superlayer(), nullptr);
  auto e = CALayer::layer();
  e->setName("e");
  root->replaceSublayer(c.get(), e);
  EXPECT_EQ(names(), "beda");
  EXPECT_EQ(c->superlayer(), nullptr);
  auto other = CALayer::layer();
  other->addSublayer(d);  // taken from its old parent
  EXPECT_EQ(names(), "bea");
  EXPECT_EQ(d->superlayer(), other);
  b->removeFromSuperlayer();
  EXPECT_EQ(names(), "ea");
  EXPECT_TRUE(a->isDescendantOf(root.get()));
  EXPECT_FALSE(b->isDescendantOf(root.get()));
}

TEST(CALayerGeometry, ConvertAndHitTestThrough2DTransforms) {
  auto root = CALayer::layer();
  root->setFrame(CGRectMake(0, 0, 320, 568));
  auto box = CALayer::layer();
  box->setFrame(CGRectMake(100, 100, 100, 50));
  box->setBounds(CGRectMake(10, 0, 100, 50));  // bounds origin shifts the sublayers' space
  root->addSublayer(box);
  auto inner = CALayer::layer();
  inner->setFrame(CGRectMake(10, 0, 20, 20));
  box->addSublayer(inner);
  expectPoint(inner->convertPointToLayer({0, 0}, root.get()), 100, 100);
  expectPoint(root->convertPointToLayer({105, 110}, inner.get()), 5, 10);
  expectPoint(inner->convertPointFromLayer({105, 110}, root.get()), 5, 10);
  EXPECT_EQ(root->hitTest({105, 110}), inner);
  EXPECT_EQ(root->hitTest({150, 120}), box);
  EXPECT_EQ(root->hitTest({5, 5}), root);
  EXPECT_EQ(root->hitTest({-5, 5}), nullptr);

  // Rotating the box by 90 degrees about its centre (150, 125).
  box->setTransform(CATransform3DMakeRotation(M_PI / 2, 0, 0, 1));
  CGPoint p = inner->convertPointToLayer({0, 0}, root.get());
  // Inner's origin (10, 0) in box space is (-50, -25) from the box centre; rotated: (25, -50).
  expectPoint(p, 175, 75);
  EXPECT_EQ(root->hitTest({170, 80}), inner);
  CGRect r = inner->convertRectToLayer(CGRectMake(0, 0, 20, 20), root.get());
  EXPECT_NEAR(r.origin.x, 155, 1e-9);
  EXPECT_NEAR(r.size.width, 20, 1e-9);

  // Hidden layers and points outside a masking layer are not hit.
  inner->setHidden(true);
  EXPECT_EQ(root->hitTest({170, 80}), box);
  inner->setHidden(false);
  inner->setPosition({60, 100});
  EXPECT_NE(root->hitTest(inner->convertPointToLayer({5, 5}, root.get())), nullptr);
  box->setMasksToBounds(true);
  EXPECT_EQ(root->hitTest(inner->convertPointToLayer({5, 5}, root.get())), root);
}

TEST(CALayerKeyPaths, ReadAndWriteByName) {
  auto l = CALayer::layer();
  struct Case {
    const char* path;
    CAValue value;
  } cases[] = {
      {"frame", CGRectMake(1, 2, 30, 40)},
      {"opacity", 0.25},
      {"position", CGPointMake(3, 4)},
      {"position.x", 7.0},
      {"bounds", CGRectMake(0, 0, 30, 40)},
      {"bounds.size.width", 55.0},
      {"bounds.size", CGSizeMake(10, 11)},
      {"anchorPoint", CGPointMake(0, 1)},
      {"zPosition", 2.0},
      {"cornerRadius", 6.0},
      {"borderWidth", 1.5},
      {"backgroundColor", CGColor{1, 0, 0, 1}},
      {"shadowOffset", CGSizeMake(0, 5)},
      {"shadowOpacity", 0.5},
      {"transform", CATransform3DMakeTranslation(1, 2, 3)},
      {"sublayerTransform", CATransform3DMakeScale(2, 2, 1)},
      {"hidden", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(l->setValueForKeyPath(c.value, c.path));
    CAValue got = l->valueForKeyPath(c.path);
    if (c.value.isNumber()) EXPECT_DOUBLE_EQ(got.number(), c.value.number());
    else EXPECT_EQ(got, c.value);
  }
  EXPECT_DOUBLE_EQ(l->position().x, 7);
  EXPECT_DOUBLE_EQ(l->bounds().size.width, 10);
  EXPECT_TRUE(l->isHidden());
  // Unknown paths and values of the wrong kind change nothing.
  EXPECT_FALSE(l->setValueForKeyPath(1.0, "noSuchKey"));
  EXPECT_FALSE(l->setValueForKeyPath(CGPointMake(1, 1), "opacity"));
  EXPECT_FALSE(l->setValueForKeyPath(1.0, "position.z"));
  EXPECT_TRUE(l->valueForKeyPath("noSuchKey").isNull());
  EXPECT_DOUBLE_EQ(l->opacity(), 0.25);
  // Shape and gradient properties.
  auto shape = CAShapeLayer::layer();
  EXPECT_TRUE(shape->setValueForKeyPath(0.5, "strokeEnd"));
  EXPECT_DOUBLE_EQ(shape->strokeEnd(), 0.5);
  EXPECT_TRUE(shape->setValueForKeyPath(CAValue(), "fillColor"));
  EXPECT_FALSE(shape->fillColor().has_value());
}

TEST(CALayerKeyPaths, TransformSubPaths) {
  auto l = CALayer::layer();
  l->setTransform(CATransform3DMakeRotation(0.5, 0, 0, 1));
  EXPECT_NEAR(l->valueForKeyPath("transform.rotation.z").number(), 0.5, 1e-12);
  EXPECT_NEAR(l->valueForKeyPath("transform.rotation").number(), 0.5, 1e-12);
  ASSERT_TRUE(l->setValueForKeyPath(1.0, "transform.rotation.z"));
  EXPECT_NEAR(l->valueForKeyPath("transform.rotation.z").number(), 1.0, 1e-12);
  expectTransformNear(l->transform(), CATransform3DMakeRotation(1.0, 0, 0, 1));

  // Scale and translation keep the rotation.
  ASSERT_TRUE(l->setValueForKeyPath(2.0, "transform.scale"));
  EXPECT_NEAR(l->valueForKeyPath("transform.scale.x").number(), 2, 1e-12);
  EXPECT_NEAR(l->valueForKeyPath("transform.scale").number(), 2, 1e-12);
  EXPECT_NEAR(l->valueForKeyPath("transform.rotation.z").number(), 1.0, 1e-12);
  ASSERT_TRUE(l->setValueForKeyPath(15.0, "transform.translation.x"));
  EXPECT_NEAR(l->transform().m41, 15, 1e-12);
  EXPECT_EQ(l->valueForKeyPath("transform.translation").size(), CGSizeMake(15, 0));

  // Rotations about x and y read back.
  for (double angle : {-1.2, -0.3, 0.0, 0.7, 1.4}) {
    l->setTransform(CATransform3DMakeRotation(angle, 0, 1, 0));
    EXPECT_NEAR(l->valueForKeyPath("transform.rotation.y").number(), angle, 1e-12);
    l->setTransform(CATransform3DMakeRotation(angle, 1, 0, 0));
    EXPECT_NEAR(l->valueForKeyPath("transform.rotation.x").number(), angle, 1e-12);
  }
  // Scale x on the identity sets element (1, 1) only.
  l->setTransform(CATransform3DIdentity);
  ASSERT_TRUE(l->setValueForKeyPath(2.0, "transform.scale.x"));
  CATransform3D expected = CATransform3DIdentity;
  expected.m11 = 2;
  expectTransformNear(l->transform(), expected);
  // A sublayer perspective survives a scale written by key path.
  CATransform3D persp = CATransform3DIdentity;
  persp.m34 = -1 / 500.0;
  l->setSublayerTransform(persp);
  ASSERT_TRUE(l->setValueForKeyPath(2.0, "sublayerTransform.scale.x"));
  EXPECT_NEAR(l->sublayerTransform().m34, -1 / 500.0, 1e-15);
  EXPECT_NEAR(l->sublayerTransform().m11, 2, 1e-12);
  // A transform that cannot be taken apart is left alone.
  CATransform3D zero{};
  zero.m44 = 0;
  l->setTransform(zero);
  EXPECT_FALSE(l->setValueForKeyPath(1.0, "transform.rotation.z"));
  EXPECT_EQ(l->transform(), zero);
  EXPECT_DOUBLE_EQ(l->valueForKeyPath("transform.scale.x").number(), 1);
}

TEST(CATransform3DMaths, ConcatInvertAndAffine) {
  CATransform3D a = CATransform3DRotate(CATransform3DMakeTranslation(10, -4, 3), 0.7, 1, 2, 3);
  CATransform3D b = CATransform3DScale(CATransform3DMakeRotation(-0.4, 0, 1, 0), 2, 0.5, 3);
  b.m34 = -1 / 600.0;
  CATransform3D ab = CATransform3DConcat(a, b);
  // inv(a * b) = inv(b) * inv(a)
  expectTransformNear(CATransform3DInvert(ab), CATransform3DConcat(CATransform3DInvert(b), CATransform3DInvert(a)),
                      1e-9);
  expectTransformNear(CATransform3DConcat(ab, CATransform3DInvert(ab)), CATransform3DIdentity, 1e-9);
  // A singular transform comes back unchanged.
  CATransform3D singular = CATransform3DMakeScale(0, 1, 1);
  EXPECT_EQ(CATransform3DInvert(singular), singular);
  // Translate/Scale/Rotate apply before the given transform.
  CATransform3D t = CATransform3DTranslate(CATransform3DMakeScale(2, 2, 2), 5, 0, 0);
  EXPECT_DOUBLE_EQ(t.m41, 10);
  EXPECT_TRUE(CATransform3DIsIdentity(CATransform3DMakeRotation(1, 0, 0, 0)));
  // Affine round trip.
  CGAffineTransform aff = CGAffineTransformRotate(CGAffineTransformMakeTranslation(3, 4), 0.3);
  CATransform3D t3 = CATransform3DMakeAffineTransform(aff);
  EXPECT_TRUE(CATransform3DIsAffine(t3));
  EXPECT_EQ(CATransform3DGetAffineTransform(t3), aff);
  EXPECT_FALSE(CATransform3DIsAffine(CATransform3DMakeRotation(0.3, 0, 1, 0)));
  // z rotation turns +x towards +y, like the affine rotation.
  expectPoint(CATransform3DProjectPoint(CATransform3DMakeRotation(M_PI / 2, 0, 0, 1), {1, 0}), 0, 1, 1e-12);
}

// A 320 x 480 page: a half-page layer anchored at the spine (left edge) inside a parent whose
// sublayerTransform carries the flip's perspective, m34 = -1 / (160 * 4.6666667).
TEST(CATransform3DMaths, PerspectiveRotationsProjectCorners) {
  const double m34 = -1 / 746.666672;
  auto page = CALayer::layer();
  page->setBounds(CGRectMake(0, 0, 320, 480));
  page->setPosition({160, 240});
  CATransform3D persp = CATransform3DIdentity;
  persp.m34 = m34;
  page->setSublayerTransform(persp);
  auto half = CALayer::layer();
  half->setBounds(CGRectMake(0, 0, 160, 480));
  half->setAnchorPoint({0, 0.5});
  half->setPosition({160, 240});
  page->addSublayer(half);

  struct Case {
    double angle;
    double ax, ay, az;
  } cases[] = {
      {-M_PI / 4, 0, 1, 0}, {M_PI / 4, 0, 1, 0}, {-M_PI / 3, 0, 1, 0}, {M_PI / 6, 1, 0, 0}, {-M_PI / 4, -1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    half->setTransform(CATransform3DMakeRotation(c.angle, c.ax, c.ay, c.az));
    CATransform3D t = half->transformToSuperlayer();
    for (CGPoint corner : {CGPointMake(0, 0), CGPointMake(160, 0), CGPointMake(160, 480), CGPointMake(0, 480)}) {
      // By hand: relative to the anchor (0, 240) the corner is (x, y - 240, 0). A rotation by
      // a about y sends (x, 0, 0) to (x cos a, 0, -x sin a); about x, (0, y, 0) goes to
      // (0, y cos a, y sin a) (axis (-1, 0, 0) flips the angle). The perspective divides by
      // w = 1 + z * m34 about the page centre (160, 240), which is also the anchor's place.
      double x = corner.x, y = corner.y - 240, X, Y, Z;
      if (c.ay != 0) {
        X = x * std::cos(c.angle), Y = y, Z = -x * std::sin(c.angle);
      } else {
        double a = c.ax > 0 ? c.angle : -c.angle;
        X = x, Y = y * std::cos(a), Z = y * std::sin(a);
      }
      double w = 1 + Z * m34;
      CGPoint p = CATransform3DProjectPoint(t, corner);
      EXPECT_NEAR(p.x, 160 + X / w, 1e-6);
      EXPECT_NEAR(p.y, 240 + Y / w, 1e-6);
    }
  }
  // One fixed value: the outer top corner at -45 degrees about y.
  half->setTransform(CATransform3DMakeRotation(-M_PI / 4, 0, 1, 0));
  CGPoint p = CATransform3DProjectPoint(half->transformToSuperlayer(), {160, 0});
  EXPECT_NEAR(p.x, 293.34135, 1e-4);
  EXPECT_NEAR(p.y, -42.85972, 1e-4);
}

TEST(CATransform3DMaths, InterpolationFollowsTheRotation) {
  CATransform3D from = CATransform3DMakeRotation(0, 0, 0, 1);
  CATransform3D to = CATransform3DMakeRotation(M_PI / 2, 0, 0, 1);
  CATransform3D mid = CATransform3DInterpolate(from, to, 0.5);
  expectTransformNear(mid, CATransform3DMakeRotation(M_PI / 4, 0, 0, 1), 1e-9);
  CATransform3D s = CATransform3DInterpolate(CATransform3DMakeScale(1, 1, 1), CATransform3DMakeScale(3, 5, 1), 0.5);
  EXPECT_NEAR(s.m11, 2, 1e-12);
  EXPECT_NEAR(s.m22, 3, 1e-12);
}
