/*
 * Tests the bounce and vibration attention animations on a view in a test host window, moving time
 * forward with host.advance. The view sits at (100, 200) and is 40 high, so its resting centre y
 * is 220. A toggle starts its animation when the view is still and stops every running animation
 * otherwise. expectAtRest then checks that no animation, key or transform is left.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/util/UIView+Animatable.h"
#include "platform/crypto/Random.h"
#include "platform/quartz/CAAnimation.h"
#include "tests/support/TestHost.h"

namespace {

using platform::UIView;

struct AttentionFixture : ::testing::Test {
  tollivance_test::TestHost host;
  std::shared_ptr<UIView> view = UIView::create(platform::CGRectMake(100, 200, 60, 40));
  void SetUp() override { host.window()->addSubview(view); }
  void expectAtRest() {
    EXPECT_FALSE(isAnimating(*view));
    EXPECT_TRUE(view->layer()->animationKeys().empty());
    EXPECT_TRUE(platform::CGAffineTransformIsIdentity(view->transform()));
    // Half a second later a bounce that had not really stopped would be at its peak, not at 220.
    host.advance(0.5);
    EXPECT_EQ(view->presentationCenter().y, 220);
  }
};

TEST_F(AttentionFixture, BounceJumpsHalfTheHeightAndToggling) {
  toggleBouncing(*view);
  ASSERT_TRUE(isAnimating(*view));
  auto jump =
      std::dynamic_pointer_cast<platform::CAKeyframeAnimation>(view->layer()->animationForKey(kJumpAnimationKey));
  ASSERT_NE(jump, nullptr);
  EXPECT_EQ(jump->duration, 1.0);
  // A repeat count above 1e18 means the bounce keeps repeating.
  EXPECT_GT(jump->repeatCount, 1e18);
  EXPECT_TRUE(jump->valueForKey(kAnimatedLayerKey).isObject());
  host.advance(0.5);
  // The jump is half of the 40-point height, and the peak comes halfway through the one-second
  // cycle.
  EXPECT_NEAR(view->presentationCenter().y, 220 - 20, 1.0) << "at the top after half a second";
  host.advance(0.5);
  EXPECT_NEAR(view->presentationCenter().y, 220, 1.0);
  host.advance(5.25);
  EXPECT_TRUE(isAnimating(*view)) << "it keeps bouncing";

  toggleBouncing(*view);
  expectAtRest();
}

TEST_F(AttentionFixture, VibrationWobblesAndStops) {
  // A seeded source makes the random wobble angle the same on every run.
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(3));
  for (int round = 0; round < 5; ++round) {
    toggleVibration(*view);
    ASSERT_TRUE(isAnimating(*view));
    // The model holds the far side; the wobble starts from the near side.
    auto t = view->transform();
    // The rotation angle comes from the transform matrix as atan2(b, a).
    double degrees = std::atan2(t.b, t.a) * 180 / M_PI;
    EXPECT_GE(degrees, 1.5);
    EXPECT_LT(degrees, 2.5);
    auto angleShown = [&] {
      auto p = view->presentationTransform();
      return std::atan2(p.b, p.a) * 180 / M_PI;
    };
    EXPECT_NEAR(angleShown(), -degrees, 0.01);
    host.advance(0.1);
    EXPECT_NEAR(angleShown(), degrees, 0.3) << "swung to the other side";
    host.advance(1.0);
    EXPECT_TRUE(isAnimating(*view));
    toggleVibration(*view);
    expectAtRest();
  }
}

TEST_F(AttentionFixture, AnyRunningAnimationStopsInsteadOfStarting) {
  toggleBouncing(*view);
  toggleVibration(*view);  // the bounce was running: this stops it
  expectAtRest();

  UIView::animateWithDuration(2.0, [&] { view->setAlpha(0); });
  EXPECT_TRUE(isAnimating(*view)) << "a fade counts";
  toggleBouncing(*view);
  expectAtRest();
  // Stopping removes the fade in the middle, so the presentation jumps to the model's alpha of 0.
  EXPECT_EQ(view->presentationAlpha(), 0) << "the fade is gone, the model value stays";
}

// The view's only owner leaves scope, so a running bounce must not keep an owning reference to it.
TEST(AttentionAnimations, ABouncingViewCanBeFreed) {
  std::weak_ptr<UIView> weak;
  {
    auto view = UIView::create(platform::CGRectMake(0, 0, 10, 10));
    toggleBouncing(*view);
    weak = view;
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
