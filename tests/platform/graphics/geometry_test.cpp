/*
 * Checks the rectangle and affine-transform helpers: edges are read from the standardised rect,
 * intersection and union treat the null rect specially and touching edges as disjoint, and
 * transforms compose in the platform's order, where Concat(a, b) applies a first and the Translate
 * and Rotate helpers apply their own step before the given transform.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/graphics/Geometry.h"

using namespace platform;

namespace {

void expectRectNear(const CGRect& a, const CGRect& b) {
  EXPECT_NEAR(a.origin.x, b.origin.x, 1e-9);
  EXPECT_NEAR(a.origin.y, b.origin.y, 1e-9);
  EXPECT_NEAR(a.size.width, b.size.width, 1e-9);
  EXPECT_NEAR(a.size.height, b.size.height, 1e-9);
}

TEST(Rects, EdgesWorkOnStandardisedRects) {
  CGRect flipped = CGRectMake(10, 20, -4, -6);  // same area as (6, 14, 4, 6)
  // MinX is 10 + (-4) = 6 and MaxY is 14 + 6 = 20: edges are taken after negative sizes are
  // flipped.
  EXPECT_EQ(CGRectGetMinX(flipped), 6);
  EXPECT_EQ(CGRectGetMaxY(flipped), 20);
  EXPECT_EQ(CGRectGetMidX(flipped), 8);
  EXPECT_EQ(CGRectGetWidth(flipped), 4);
  EXPECT_TRUE(CGRectEqualToRect(flipped, CGRectMake(6, 14, 4, 6)));
  EXPECT_FALSE(flipped == CGRectMake(6, 14, 4, 6));  // memberwise
}

TEST(Rects, IntersectionUnionAndContainment) {
  CGRect a = CGRectMake(0, 0, 10, 10), b = CGRectMake(5, 5, 10, 10), far = CGRectMake(20, 20, 1, 1);
  EXPECT_EQ(CGRectIntersection(a, b), CGRectMake(5, 5, 5, 5));
  EXPECT_TRUE(CGRectIsNull(CGRectIntersection(a, far)));
  EXPECT_TRUE(CGRectIsEmpty(CGRectIntersection(a, far)));
  // Touching edges do not count as intersecting.
  EXPECT_FALSE(CGRectIntersectsRect(a, CGRectMake(10, 0, 5, 5)));
  EXPECT_EQ(CGRectUnion(a, far), CGRectMake(0, 0, 21, 21));
  EXPECT_EQ(CGRectUnion(CGRectNull(), b), b);
  EXPECT_TRUE(CGRectContainsPoint(a, {0, 0}));
  EXPECT_FALSE(CGRectContainsPoint(a, {10, 5}));  // max edge excluded
  EXPECT_TRUE(CGRectContainsRect(a, CGRectMake(2, 2, 8, 8)));
  EXPECT_FALSE(CGRectContainsRect(a, b));
  EXPECT_EQ(CGRectInset(a, 2, 3), CGRectMake(2, 3, 6, 4));
  // Insetting a 10-wide rect by 6 on each side leaves width -2, which gives the null rect rather
  // than a negative one.
  EXPECT_TRUE(CGRectIsNull(CGRectInset(a, 6, 0)));
  // Integral floors the minimums and ceils the maximums: x 0.5 to 2.5 becomes 0 to 3, and y 1.2 to
  // 4.1 becomes 1 to 5.
  EXPECT_EQ(CGRectIntegral(CGRectMake(0.5, 1.2, 2.0, 2.9)), CGRectMake(0, 1, 3, 4));
  EXPECT_EQ(CGRectOffset(a, 3, -2), CGRectMake(3, -2, 10, 10));
}

TEST(AffineTransforms, ComposeInThePlatformsOrder) {
  // Translate then scale: (1, 1) -> (3, 1) -> (6, 2).
  CGAffineTransform t =
      CGAffineTransformConcat(CGAffineTransformMakeTranslation(2, 0), CGAffineTransformMakeScale(2, 2));
  EXPECT_EQ(CGPointApplyAffineTransform({1, 1}, t), (CGPoint{6, 2}));
  // The helpers apply their step first.
  CGAffineTransform s = CGAffineTransformTranslate(CGAffineTransformMakeScale(2, 2), 2, 0);
  EXPECT_EQ(CGPointApplyAffineTransform({1, 1}, s), (CGPoint{6, 2}));

  CGAffineTransform r = CGAffineTransformMakeRotation(std::numbers::pi / 2);
  CGPoint p = CGPointApplyAffineTransform({1, 0}, r);
  EXPECT_NEAR(p.x, 0, 1e-12);
  EXPECT_NEAR(p.y, 1, 1e-12);
  // A quarter turn sends (4, 0) to (0, 4) and (0, 2) to (-2, 0); the result is the bounding box of
  // the turned corners.
  expectRectNear(CGRectApplyAffineTransform(CGRectMake(0, 0, 4, 2), r), CGRectMake(-2, 0, 2, 4));

  CGAffineTransform m = CGAffineTransformRotate(CGAffineTransformMakeTranslation(5, -3), 0.3);
  CGAffineTransform back = CGAffineTransformConcat(m, CGAffineTransformInvert(m));
  CGPoint q = CGPointApplyAffineTransform({7, 9}, back);
  EXPECT_NEAR(q.x, 7, 1e-9);
  EXPECT_NEAR(q.y, 9, 1e-9);
  CGAffineTransform singular = CGAffineTransformMakeScale(0, 1);
  // A zero-determinant transform cannot be inverted and comes back unchanged.
  EXPECT_EQ(CGAffineTransformInvert(singular), singular);
  EXPECT_TRUE(CGAffineTransformIsIdentity(CGAffineTransformIdentity));
  EXPECT_EQ(CGSizeApplyAffineTransform({3, 4}, CGAffineTransformMakeScale(2, -1)), (CGSize{6, -4}));
}

}  // namespace
