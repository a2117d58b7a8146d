/*
 * Tests KinSpringAnimation on its own and on a real view. It checks the conversion between
 * bounciness/speed and tension/friction/mass, rejection of non-finite constants and value checks
 * on named properties. It also covers the run of a spring from adding to removal, replacement
 * under a key, loss of the target and long frame gaps. Scene places a view in a TestHost window so
 * that host.settle() and advance() drive frames. Recorder counts delegate callbacks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "kinetic/KinAnimatableProperty.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "platform/dispatch/RunMain.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// finished counts only the stops whose flag is true; stops counts every stop.
struct Recorder : KinAnimationDelegate {
  int starts = 0, stops = 0, finished = 0, reached = 0;
  void kin_animationDidStart(KinAnimation&) override { ++starts; }
  void kin_animationDidStop(KinAnimation&, bool f) override {
    ++stops;
    if (f) ++finished;
  }
  void kin_animationDidReachToValue(KinAnimation&) override { ++reached; }
};

// This builds an alpha spring through the named property with bounciness 10 and speed 6.
std::shared_ptr<KinSpringAnimation> fade(double from, double to) {
  auto a = KinSpringAnimation::animationWithPropertyNamed("view.alpha");
  a->setSpringBounciness(10);
  a->setSpringSpeed(6);
  a->setFromValue(from);
  a->setToValue(to);
  return a;
}

// A view in a window, so frames come from the host's display link.
struct Scene {
  TestHost host;
  std::shared_ptr<UIView> view = UIView::create(CGRectMake(0, 0, 100, 100));
  // The view is attached and the host settled before any test adds an animation.
  Scene() {
    host.window()->addSubview(view);
    host.settle();
  }
};

}  // namespace

TEST(KinSpring, BouncinessAndSpeedBecomeTensionFrictionAndMass) {
  struct Case {
    double bounciness, speed, tension, friction;
  };
  // These are expected tension and friction for three bounciness/speed pairs, each checked to
  // 1e-4.
  const Case cases[] = {{10, 6, 214.6553, 17.1656}, {30, 0.5, 97.8304, 1.8424}, {4, 12, 342.1006, 30.4870}};
  for (const auto& c : cases) {
    double t, f, m;
    KinSpringAnimation::convertBounciness(c.bounciness, c.speed, &t, &f, &m);
    EXPECT_NEAR(t, c.tension, 1e-4) << c.bounciness << "/" << c.speed;
    EXPECT_NEAR(f, c.friction, 1e-4);
    EXPECT_EQ(m, 1);
    double b, s;
    // The inverse conversion must return the original bounciness and speed to within 1e-6.
    KinSpringAnimation::convertTension(t, f, &b, &s);
    EXPECT_NEAR(b, c.bounciness, 1e-6);
    EXPECT_NEAR(s, c.speed, 1e-6);
  }
  auto a = KinSpringAnimation::animation();
  // This equals the {4, 12} case, so a fresh animation starts at bounciness 4 and speed 12.
  EXPECT_NEAR(a->dynamicsTension(), 342.1006, 1e-4) << "the defaults are converted at once";
  a->setDynamicsTension(100);
  // After a tension is set, the debug description shows the dynamics form.
  EXPECT_NE(a->debugDescription().find("dynamics = (tension:100.000000"), std::string::npos);
  a->setSpringSpeed(12);  // the same speed returns to the bounciness form
  // The bounciness still reads 4 after the return to the bounciness form.
  EXPECT_NE(a->debugDescription().find("bounciness = 4.000000; speed = 12.000000"), std::string::npos);
}

TEST(KinSpring, AnAlphaSpringFadesAViewInAndComesToRestAtItsEndValue) {
  Scene s;
  s.view->setAlpha(0);
  auto spring = fade(0, 0.5);
  auto rec = std::make_shared<Recorder>();
  spring->setDelegate(rec);
  int completions = 0;
  bool finishedFlag = false;
  spring->setCompletionBlock([&](KinAnimation&, bool f) {
    ++completions;
    finishedFlag = f;
  });
  kin_addAnimation(s.view, spring, "fadeIn");
  EXPECT_EQ(kin_animationForKey(*s.view, "fadeIn"), spring);
  // Adding an animation un-pauses the shared animator's display link.
  EXPECT_FALSE(KinAnimator::sharedAnimator().isDisplayLinkPaused());
  s.host.settle();
  EXPECT_EQ(rec->starts, 1) << "the first step comes in the turn it was added";
  // After 0.1 s the alpha is partway: above 0 and still below 0.5.
  s.host.advance(0.1);
  double early = s.view->alpha();
  EXPECT_GT(early, 0);
  EXPECT_LT(early, 0.5);
  double peak = 0;
  // Up to two seconds of frames at 1/60 s, stopping at the first completion.
  for (int i = 0; i < 120 && completions == 0; ++i) {
    s.host.advance(1.0 / 60);
    peak = std::max(peak, s.view->alpha());
  }
  ASSERT_EQ(completions, 1);
  EXPECT_TRUE(finishedFlag);
  EXPECT_EQ(rec->finished, 1);
  EXPECT_EQ(rec->reached, 1);
  EXPECT_GT(peak, 0.5) << "bounciness 10 overshoots";
  EXPECT_EQ(s.view->alpha(), 0.5) << "rests exactly on the end value";
  EXPECT_FALSE(kin_animationForKey(*s.view, "fadeIn")) << "removed on completion";
  EXPECT_TRUE(KinAnimator::sharedAnimator().isDisplayLinkPaused()) << "nothing left to animate";
}

TEST(KinSpring, AnotherAnimationUnderAnOccupiedKeyStopsTheFirstAndTheSameOneIsNotRestarted) {
  Scene s;
  auto first = fade(0, 0.5);
  auto rec = std::make_shared<Recorder>();
  first->setDelegate(rec);
  kin_addAnimation(s.view, first, "fade");
  s.host.advance(0.1);
  // Re-adding the same object under the same key is expected to neither restart nor stop it.
  kin_addAnimation(s.view, first, "fade");
  s.host.advance(0.05);
  EXPECT_EQ(rec->starts, 1) << "the same animation again changes nothing";
  EXPECT_EQ(rec->stops, 0);
  auto second = fade(0.5, 0);
  // A different animation under the occupied key stops the first one with finished false.
  kin_addAnimation(s.view, second, "fade");
  EXPECT_EQ(rec->stops, 1);
  EXPECT_EQ(rec->finished, 0) << "replaced, not finished";
  EXPECT_EQ(kin_animationForKey(*s.view, "fade"), second);
  // Two seconds let the replacement spring settle at 0, after which the key is removed.
  s.host.advance(2);
  EXPECT_EQ(s.view->alpha(), 0);
  EXPECT_TRUE(kin_animationKeys(*s.view).empty());
}

TEST(KinSpring, AnAnimationWhoseTargetIsGoneStopsUnfinished) {
  Scene s;
  auto rec = std::make_shared<Recorder>();
  {
    auto doomed = UIView::create(CGRectMake(0, 0, 10, 10));
    auto a = fade(0, 1);
    a->setDelegate(rec);
    kin_addAnimation(doomed, a, "fadeIn");
    s.host.advance(0.05);
  }
  // The next frame finds the target gone and stops the animation with finished false.
  s.host.advance(0.05);
  EXPECT_EQ(rec->stops, 1);
  EXPECT_EQ(rec->finished, 0);
}

TEST(KinSpring, AFrameGapOfMoreThanThirtySecondsEndsTheSpringAtItsEndValue) {
  Scene s;
  // The spring animates the layer's bounds size from 60 down to 33.
  auto a = KinSpringAnimation::animationWithPropertyNamed("bounds");
  a->setSpringBounciness(30);
  a->setSpringSpeed(0.5);
  a->setFromValue(KinValue::rect(CGRectMake(0, 0, 60, 60)));
  a->setToValue(KinValue::rect(CGRectMake(0, 0, 33, 33)));
  bool done = false;
  a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
  kin_addAnimation(s.view->layer(), a, "size");
  s.host.advance(0.1);
  EXPECT_FALSE(done);
  EXPECT_GT(s.view->layer()->bounds().size.width, 33);
  // The clock jumps 31 seconds with no frames in between; runMainUntil then runs the main loop
  // until completion.
  tollivance_test::clock().advance(31);
  ASSERT_TRUE(runMainUntil([&] { return done; }));
  EXPECT_EQ(s.view->layer()->bounds().size.width, 33);
}

TEST(KinSpring, AStartValueReadFromTheTargetAndAnEqualEndFinishAtOnce) {
  Scene s;
  s.view->setAlpha(0.3);
  auto a = KinSpringAnimation::animationWithPropertyNamed("view.alpha");
  // No from value is set, so the start value is read from the view's current alpha, 0.3.
  a->setToValue(0.3);
  bool done = false;
  a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
  // No key is given here.
  kin_addAnimation(s.view, a, std::nullopt);
  s.host.advance(1.0 / 60);
  EXPECT_TRUE(done);
  // A near match is used because 0.3 is stored in single precision.
  EXPECT_NEAR(s.view->alpha(), 0.3, 1e-6);
}

TEST(KinProperties, LookupAndValueChecks) {
  auto alpha = KinAnimatableProperty::propertyWithName("view.alpha");
  ASSERT_TRUE(alpha);
  // Looking up the same name returns the same property object.
  EXPECT_EQ(alpha, KinAnimatableProperty::propertyWithName("view.alpha"));
  EXPECT_DOUBLE_EQ(alpha->threshold(), 0.01);
  EXPECT_FALSE(KinAnimatableProperty::propertyWithName("view.sparkle"));
  // An unknown name yields a property only when an initializer block is passed; its threshold is
  // then 1.0.
  auto custom = KinAnimatableProperty::propertyWithName("view.sparkle", [](KinAnimatableProperty&) {});
  ASSERT_TRUE(custom);
  EXPECT_DOUBLE_EQ(custom->threshold(), 1.0);

  auto a = KinSpringAnimation::animationWithPropertyNamed("bounds");
  a->setFromValue(0.1);
  // 0.1 comes back as the float nearest 0.1.
  EXPECT_EQ(a->fromValue()->asNumber(), double(0.1f)) << "numbers are kept in single precision";
  try {
    a->setToValue(KinValue::rect(CGRectMake(0, 0, 1, 1)));
    FAIL() << "a rectangle after a number";
  } catch (const KinValueException& e) {
    EXPECT_EQ(e.name(), "Invalid value");
  }
  try {
    a->setToValue(KinValue{KinValueType::AffineTransform, {1, 0, 0, 1, 0, 0}});
    FAIL() << "transforms are not animated";
  } catch (const KinValueException& e) {
    // The exception name is compared exactly as the library spells it.
    EXPECT_EQ(e.name(), "Unsuported value");
  }
}

TEST(KinSpring, SpringConstantsMustBeFiniteNumbers) {
  auto a = KinSpringAnimation::animation();
  // NaN and both infinities are tried against all five setters.
  const double bad[] = {std::nan(""), INFINITY, -INFINITY};
  for (double v : bad) {
    EXPECT_THROW(a->setSpringSpeed(v), KinValueException);
    EXPECT_THROW(a->setSpringBounciness(v), KinValueException);
    EXPECT_THROW(a->setDynamicsTension(v), KinValueException);
    EXPECT_THROW(a->setDynamicsFriction(v), KinValueException);
    EXPECT_THROW(a->setDynamicsMass(v), KinValueException);
  }
  try {
    a->setSpringSpeed(std::nan(""));
  } catch (const KinValueException& e) {
    EXPECT_EQ(e.name(), "Invalid value");
    EXPECT_STREQ(e.what(), "nan is not a valid spring speed");
  }
  // Each failed setter left the spring at its defaults.
  EXPECT_EQ(a->springSpeed(), 12) << "nothing changed";
  EXPECT_NEAR(a->dynamicsTension(), 342.1006, 1e-4);
}
