/*
 * Checks the spring solver's motion against theory, how it comes to rest and how clamping limits
 * it. Each test builds a spring on a Target property, adds it with kin_addAnimation and calls
 * settle() so it starts. It then drives frames by hand with frameAt at fixed offsets from
 * startTime(). Delegates copy target->v[0] on every apply, so the last written values can be
 * checked against the end value and the property's threshold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "tests/kinetic/KinTestSupport.h"

using namespace platform;
using namespace kin_test;

namespace {

// x'' = -k x - b x' (mass 1) from x(0) = x0, x'(0) = v0, in closed form.
double dampedOscillator(double k, double b, double x0, double v0, double t) {
  // The sign of the discriminant picks the regime: below zero is underdamped, zero is critical,
  // above zero is overdamped. With bounciness 10 and speed 6 (k 214.6553, b 17.1656), disc =
  // 294.66 - 858.62 < 0, so that spring oscillates.
  double disc = b * b - 4 * k;
  if (disc < 0) {
    // The envelope decays at b/2, and wd is the damped angular frequency: for the case above,
    // sqrt(563.96)/2 ≈ 11.87 radians a second.
    double decay = b / 2, wd = std::sqrt(4 * k - b * b) / 2;
    // The sine coefficient makes x'(0) equal v0: differentiating at t = 0 gives -decay*x0 + wd*C =
    // v0.
    return std::exp(-decay * t) * (x0 * std::cos(wd * t) + (v0 + decay * x0) / wd * std::sin(wd * t));
  }
  // Exact equality holds only for parameter pairs where b*b is exactly 4k. The (v0 - r*x0) term
  // makes the derivative at 0 equal v0.
  if (disc == 0) {
    double r = -b / 2;
    return (x0 + (v0 - r * x0) * t) * std::exp(r * t);
  }
  // r1 is the slower of the two real roots because it takes the plus sign.
  double r1 = (-b + std::sqrt(disc)) / 2, r2 = (-b - std::sqrt(disc)) / 2;
  // Solving c1 + c2 = x0 and r1*c1 + r2*c2 = v0 gives these coefficients.
  double c2 = (v0 - r1 * x0) / (r2 - r1), c1 = x0 - c2;
  return c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

// The property threshold is 0.01, which sets how close the spring must come before it can rest.
std::shared_ptr<KinSpringAnimation> spring(double bounciness, double speed, double from, double to) {
  auto a = KinSpringAnimation::animation();
  a->setProperty(targetProperty(0.01));
  a->setSpringBounciness(bounciness);
  a->setSpringSpeed(speed);
  a->setFromValue(from);
  a->setToValue(to);
  return a;
}

}  // namespace

// The spring's value at every frame follows the damped oscillator of its tension and friction,
// whatever the frame rate.
TEST(KinSpringMotion, FollowsTheClosedFormDampedOscillatorAtAnyFrameRate) {
  struct Case {
    double bounciness, speed, velocity, fps;
  };
  // The cases cover several bouncinesses and speeds, start velocities of both signs, and 120, 30
  // and 47 frames a second; 47 does not divide a second evenly.
  const Case cases[] = {{10, 6, 0, 60},  {10, 6, 2, 60}, {30, 0.5, 0, 60}, {4, 12, -3, 60},
                        {10, 6, 0, 120}, {10, 6, 0, 30}, {0, 20, 0, 60},   {10, 6, 0, 47}};
  for (const auto& c : cases) {
    auto target = std::make_shared<Target>();
    auto a = spring(c.bounciness, c.speed, 0, 1);
    a->setVelocity(KinValue::number(c.velocity));
    // The animation stays on the target after finishing; each case removes it by hand at its end.
    a->setRemovedOnCompletion(false);
    kin_addAnimation(target, a, "spring");
    settle();
    double t0 = a->startTime();
    ASSERT_NE(t0, 0);
    // The expectation uses the animation's own converted constants, with mass 1.
    double k = a->dynamicsTension(), b = a->dynamicsFriction();
    double worst = 0;
    // This runs 0.8 seconds of frames: 48 at 60 fps, and int(37.6) = 37 at 47 fps.
    for (int frame = 1; frame <= int(c.fps * 0.8); ++frame) {
      double t = frame / c.fps;
      frameAt(t0 + t);
      if (a->isPaused()) break;  // at rest
      // The solver works on p = to - value with velocity -v.
      double expected = 1 - dampedOscillator(k, b, 1, -double(float(c.velocity)), t);
      worst = std::max(worst, std::abs(target->v[0] - expected));
    }
    // A 1e-7 bound means the frames match the closed form almost exactly, whatever the frame rate.
    EXPECT_LT(worst, 1e-7) << "bounciness " << c.bounciness << ", speed " << c.speed << ", velocity " << c.velocity
                           << " at " << c.fps << " frames a second";
    kin_removeAllAnimations(*target);
  }
}

// This runs once with a small threshold (0.01) and once with a large one (1.0).
TEST(KinSpringMotion, ComesToRestWithinHalfItsPropertysThresholdAndWritesTheEndValueItself) {
  for (double threshold : {0.01, 1.0}) {
    auto target = std::make_shared<Target>();
    auto a = KinSpringAnimation::animation();
    a->setProperty(targetProperty(threshold));
    a->setSpringBounciness(10);
    a->setSpringSpeed(6);
    a->setFromValue(0.0);
    a->setToValue(100.0);
    std::vector<double> written;
    struct Log : KinAnimationDelegate {
      std::vector<double>* out;
      Target* target;
      void kin_animationDidApply(KinAnimation&) override { out->push_back(target->v[0]); }
    };
    auto log = std::make_shared<Log>();
    // The raw pointers refer to locals that outlive the frame loop below.
    log->out = &written, log->target = target.get();
    a->setDelegate(log);
    bool done = false;
    a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
    kin_addAnimation(target, a, "s");
    settle();
    double t0 = now();
    // The loop runs at most 599 frames, about ten seconds at 60 fps, and stops at the finished
    // completion.
    for (int frame = 1; frame < 600 && !done; ++frame) frameAt(t0 + frame / 60.0);
    ASSERT_TRUE(done) << threshold;
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.back(), 100) << "the end value itself";
    // The write before the end value already lies within half the threshold: within 0.5 of 100
    // when the threshold is 1.
    EXPECT_LT(std::abs(100 - written[written.size() - 2]), 0.5 * threshold) << threshold;
  }
}

// From and to are both 0.5 and no velocity is set.
TEST(KinSpringMotion, AnEqualStartAndEndWithoutVelocityFinishesOnTheFirstFrame) {
  auto target = std::make_shared<Target>();
  auto a = spring(4, 12, 0.5, 0.5);
  auto rec = std::make_shared<Recorder>();
  a->setDelegate(rec);
  kin_addAnimation(target, a, "s");
  settle();
  EXPECT_EQ(rec->finished, 1);
  EXPECT_EQ(a->progress(), 1) << "from equal to to is progress 1 at once";
  EXPECT_EQ(target->v[0], 0.5);
  // The target holds exactly one write, so finishing did not write the end value a second time.
  EXPECT_EQ(rec->applies, 1) << "one frame, one apply: finishing changed nothing";
  EXPECT_EQ(target->writes, 1);
}

// The rest test: a spring is done once its last two written values lie within a fifth of the
// property's threshold of the end value and of each other; until then it keeps moving.
TEST(KinSpringMotion, RestsOnlyOnceTheLastStepsAreWithinAFifthOfTheThreshold) {
  struct Case {
    double threshold, bounciness, speed, from, to;
  };
  // (Springs whose solver settles first, inside half the threshold, end by that test instead.)
  const Case cases[] = {{1.0, 10, 6, 0, 100}, {1.0, 0, 2, 0, 100}, {0.01, 4, 12, 0, 1}, {1.0, 20, 3, 50, 0}};
  for (const auto& c : cases) {
    auto target = std::make_shared<Target>();
    auto a = KinSpringAnimation::animation();
    a->setProperty(targetProperty(c.threshold));
    a->setSpringBounciness(c.bounciness);
    a->setSpringSpeed(c.speed);
    a->setFromValue(c.from);
    a->setToValue(c.to);
    std::vector<double> written;
    struct Log : KinAnimationDelegate {
      std::vector<double>* out;
      Target* target;
      void kin_animationDidApply(KinAnimation&) override { out->push_back(target->v[0]); }
    };
    auto log = std::make_shared<Log>();
    log->out = &written, log->target = target.get();
    a->setDelegate(log);
    bool done = false;
    a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
    kin_addAnimation(target, a, "s");
    settle();
    double t0 = a->startTime();
    // The loop allows up to 1199 frames (about 20 s) so the low-speed cases can settle.
    for (int frame = 1; frame < 1200 && !done; ++frame) frameAt(t0 + frame / 60.0);
    ASSERT_TRUE(done) << c.threshold << " " << c.bounciness;
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written.back(), c.to);
    // These are the two values written just before the end value.
    double last = written[written.size() - 2], before = written[written.size() - 3];
    // Gaps are rounded to float to match the single-precision values the rest test compares.
    auto gap = [](double x, double y) { return std::abs(double(float(x - y))); };
    // With a threshold of 1, the last step must be within 0.2 of the end value.
    EXPECT_LT(gap(c.to, last), c.threshold / 5) << c.threshold << " " << c.bounciness << " " << c.speed;
    EXPECT_LT(gap(before, last), c.threshold / 5) << c.threshold << " " << c.bounciness << " " << c.speed;
  }
}

TEST(KinSpringMotion, ClampingKeepsABouncySpringBetweenItsEnds) {
  auto target = std::make_shared<Target>();
  auto a = spring(30, 0.5, 0, 1);
  a->setClampMode(KinPropertyAnimation::kClampBoth);
  // Both extremes start at the from value, 0.
  double lowest = 0, highest = 0;
  struct Watch : KinAnimationDelegate {
    Target* target;
    double *lo, *hi;
    void kin_animationDidApply(KinAnimation&) override {
      *lo = std::min(*lo, target->v[0]);
      *hi = std::max(*hi, target->v[0]);
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->target = target.get(), watch->lo = &lowest, watch->hi = &highest;
  a->setDelegate(watch);
  kin_addAnimation(target, a, "s");
  settle();
  for (int frame = 1; frame < 300; ++frame) frameAt(a->startTime() + frame / 60.0);
  // A clamped maximum lands exactly on the end value, 1.
  EXPECT_EQ(highest, 1);
  EXPECT_GE(lowest, 0);

  // Without clamping the same spring overshoots.
  auto free = std::make_shared<Target>();
  auto b = spring(30, 0.5, 0, 1);
  kin_addAnimation(free, b, "s");
  settle();
  double peak = 0;
  for (int frame = 1; frame < 120; ++frame) {
    frameAt(b->startTime() + frame / 60.0);
    peak = std::max(peak, free->v[0]);
  }
  // The unclamped spring peaks above 1.2 within two seconds.
  EXPECT_GT(peak, 1.2);
}
