/*
 * Tests the three other animation kinds against direct calculations. KinBasicAnimation is checked
 * against linear timing and a Bézier curve evaluated per named curve. KinDecayAnimation is checked
 * against a closed-form sum of per-millisecond slowing. KinCustomAnimation is checked for how its
 * block is called and what times it sees. Tests drive a Target through kin_addAnimation, settle()
 * and frameAt, as the spring tests do.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kinetic/KinAnimator.h"
#include "kinetic/KinBasicAnimation.h"
#include "kinetic/KinCustomAnimation.h"
#include "kinetic/KinDecayAnimation.h"
#include "tests/kinetic/KinTestSupport.h"

using namespace platform;
using namespace kin_test;

namespace {

// Coasting from x0 at v0 units a second, slowing by the factor d every millisecond.
double coast(double x0, double v0, double d, double seconds) {
  // The speed is v0/1000 units a millisecond, scaled by d each millisecond. Summing d^1..d^n gives
  // d(1 - d^n)/(1 - d). For x0 50, v0 1000 and d 0.998, the limit is 50 + 0.998/0.002 = 549.
  return x0 + v0 / 1000 * d * (1 - std::pow(d, seconds * 1000)) / (1 - d);
}

}  // namespace

TEST(KinBasicAnimation, ALinearAnimationIsHalfwayAtHalfItsDurationAndEndsOnItsEndValue) {
  auto target = std::make_shared<Target>();
  auto a = KinBasicAnimation::linearAnimation();
  a->setProperty(targetProperty());
  a->setFromValue(0.0);
  a->setToValue(1.0);
  EXPECT_EQ(a->duration(), 0.4) << "the default duration";
  bool done = false;
  a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  // At 0.2 s of 0.4 s, a linear curve is at progress 0.5.
  frameAt(t0 + 0.2);
  EXPECT_NEAR(a->progress(), 0.5, 1e-9);
  EXPECT_NEAR(target->v[0], 0.5, 1e-9);
  EXPECT_FALSE(done);
  frameAt(t0 + 0.4);
  EXPECT_TRUE(done);
  EXPECT_EQ(target->v[0], 1.0);
}

TEST(KinBasicAnimation, EveryNamedCurveFollowsADirectBezierEvaluation) {
  struct Curve {
    std::shared_ptr<KinBasicAnimation> (*make)();
    double x1, y1, x2, y2;
  };
  // Each factory is paired with its cubic Bézier control points; animation() and
  // defaultAnimation() share one curve.
  const Curve curves[] = {{&KinBasicAnimation::animation, 0.25, 0.1, 0.25, 1.0},
                          {&KinBasicAnimation::defaultAnimation, 0.25, 0.1, 0.25, 1.0},
                          {&KinBasicAnimation::easeInAnimation, 0.42, 0, 1, 1},
                          {&KinBasicAnimation::easeOutAnimation, 0, 0, 0.58, 1},
                          {&KinBasicAnimation::easeInEaseOutAnimation, 0.42, 0, 0.58, 1},
                          {&KinBasicAnimation::linearAnimation, 0, 0, 1, 1}};
  for (const auto& c : curves) {
    auto target = std::make_shared<Target>();
    auto a = c.make();
    a->setProperty(targetProperty());
    a->setFromValue(KinValue::point(CGPointMake(10, 100)));
    a->setToValue(KinValue::point(CGPointMake(20, -100)));
    a->setDuration(0.5);
    kin_addAnimation(target, a, "k");
    settle();
    ASSERT_TRUE(a->timingFunction()) << "the default curve is set by the first frame";
    double t0 = a->startTime();
    // For a 0.5 s duration, epsilon is 0.002; the bounds below scale it by each coordinate's span
    // and double it.
    const double epsilon = 1 / (0.5 * 1000);  // the curve is solved to within this
    for (int frame = 1; frame <= 30; ++frame) {
      double t = frame / 60.0;
      frameAt(t0 + t);
      // Frame 30 lands exactly at 0.5 s, where progress reaches 1.
      double p = directTiming(std::min(t, 0.5) / 0.5, c.x1, c.y1, c.x2, c.y2);
      EXPECT_NEAR(target->v[0], 10 + 10 * p, 10 * epsilon * 2) << c.x1 << "," << c.x2 << " at " << t;
      EXPECT_NEAR(target->v[1], 100 - 200 * p, 200 * epsilon * 2);
    }
    // After the last frame, the point equals the end value exactly and the animation is gone.
    EXPECT_EQ(target->v[0], 20);
    EXPECT_EQ(target->v[1], -100);
    EXPECT_FALSE(kin_animationForKey(*target, "k"));
  }
}

TEST(KinBasicAnimation, AZeroDurationEndsAtTheFirstFrame) {
  auto target = std::make_shared<Target>();
  auto a = KinBasicAnimation::linearAnimation();
  a->setProperty(targetProperty());
  a->setFromValue(0.0);
  a->setToValue(3.0);
  a->setDuration(0);
  kin_addAnimation(target, a, "k");
  settle();
  EXPECT_EQ(target->v[0], 3);
  EXPECT_FALSE(kin_animationForKey(*target, "k"));
}

TEST(KinDecayAnimation, CoastsAlongTheExponentialAndStopsWhenSlow) {
  auto target = std::make_shared<Target>();
  auto a = KinDecayAnimation::animation();
  a->setProperty(targetProperty(1.0));
  a->setFromValue(50.0);
  a->setVelocity(KinValue::number(1000));
  const double d = 0.998;
  // The end value and the duration follow from the velocity before anything runs.
  double expectedDuration = std::log(0.005 / 1.0) / (1000 * std::log(d));
  EXPECT_NEAR(a->duration(), expectedDuration, 1e-9);
  // The decay is worked in single precision.
  EXPECT_NEAR(a->toValue()->asNumber(), coast(50, 1000, d, expectedDuration), 546 * 2e-5);
  bool done = false;
  a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  int frame = 1;
  for (; frame < 600 && !done; ++frame) {
    double t = frame / 60.0;
    frameAt(t0 + t);
    if (done) break;
    EXPECT_NEAR(target->v[0], coast(50, 1000, d, t), 546 * 2e-5) << t;
  }
  ASSERT_TRUE(done);
  // Done once the velocity is below 5 times the threshold: 1000 * d^(1000 t) < 5.
  EXPECT_NEAR(frame / 60.0, expectedDuration, 1.0 / 60 + 1e-9);
  EXPECT_NEAR(target->v[0], a->toValue()->asNumber(), 1e-3) << "never past the end value";
}

TEST(KinDecayAnimation, ZeroVelocityAndIgnoredEndValues) {
  auto a = KinDecayAnimation::animationWithPropertyNamed("positionX");
  a->setFromValue(12.0);
  EXPECT_EQ(a->duration(), 0);
  EXPECT_EQ(a->toValue()->asNumber(), 12) << "no velocity: it ends where it starts";

  // stderr is captured so the warning logged for an ignored end value can be checked.
  testing::internal::CaptureStderr();
  a->setToValue(99.0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->toValue()->asNumber(), 12);
  EXPECT_NE(log.find("ignoring to value on decay animation <KinDecayAnimation:"), std::string::npos) << log;

  a->setVelocity(KinValue::number(-200));
  // A negative velocity puts the end value below the start of 12.
  EXPECT_LT(a->toValue()->asNumber(), 12) << "a new velocity works the end value out again";
  EXPECT_GT(a->duration(), 0);
  double far = a->toValue()->asNumber();
  // A factor closer to 1 slows the value less each millisecond.
  a->setDeceleration(0.999);
  EXPECT_LT(a->toValue()->asNumber(), far) << "less braking coasts further";
  EXPECT_NE(a->description().find("; deceleration = 0.999000"), std::string::npos) << a->description();
}

TEST(KinCustomAnimation, ABlockAnsweringNoStopsAfterOneFrame) {
  auto target = std::make_shared<Target>();
  int calls = 0;
  // The block must be called with the target it animates.
  auto a = KinCustomAnimation::animationWithBlock([&](Object& o, KinCustomAnimation&) {
    EXPECT_EQ(&o, target.get());
    ++calls;
    // Answering false ends the animation after this one call.
    return false;
  });
  auto rec = std::make_shared<Recorder>();
  a->setDelegate(rec);
  kin_addAnimation(target, a, "k");
  settle();
  EXPECT_EQ(calls, 1);
  // The stop reports finished (YES).
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start", "stop:YES"}));
  EXPECT_FALSE(kin_animationForKey(*target, "k"));
}

TEST(KinCustomAnimation, TheBlockSeesTheFrameTimesUntilItIsDone) {
  auto target = std::make_shared<Target>();
  std::vector<std::pair<double, double>> seen;
  // The block answers true until it has been called three times.
  auto a = KinCustomAnimation::animationWithBlock([&](Object&, KinCustomAnimation& anim) {
    seen.emplace_back(anim.currentTime(), anim.elapsedTime());
    return seen.size() < 3;
  });
  a->setBeginTime(5);
  EXPECT_EQ(a->beginTime(), 5);
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  // Once started, beginTime reports the start time in place of the 5 set earlier.
  EXPECT_EQ(a->beginTime(), t0) << "the start time once started";
  frameAt(t0 + 0.25);
  frameAt(t0 + 0.5);
  frameAt(t0 + 0.75);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(t0, 0.0));
  EXPECT_EQ(seen[1], std::make_pair(t0 + 0.25, 0.25));
  // elapsedTime is the time since the previous call: 0.25 here, not 0.5.
  EXPECT_EQ(seen[2], std::make_pair(t0 + 0.5, 0.25));
  EXPECT_FALSE(kin_animationForKey(*target, "k"));
}
