/*
 * Checks how property animations treat the values they are given and how those values play out
 * over frames. It covers the type checks and exceptions of the three value setters, storage in
 * single precision, an end value equal to the current one, progress markers passed within a single
 * frame, the reached callback of a bouncing spring, additive mode, rounding, a start value read
 * from the target, and the clearing of values. Animations are driven on a Target through the
 * shared support helpers and linear().
 */
#include <gtest/gtest.h>

#include "kinetic/KinAnimationTracer.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinBasicAnimation.h"
#include "kinetic/KinSpringAnimation.h"
#include "tests/kinetic/KinTestSupport.h"

using namespace platform;
using namespace kin_test;

namespace {

// Value at elapsed time e is from + (to - from) * e / duration, with a duration of 1 s unless
// given.
std::shared_ptr<KinBasicAnimation> linear(double from, double to, double duration = 1.0) {
  auto a = KinBasicAnimation::linearAnimation();
  a->setProperty(targetProperty());
  a->setFromValue(from);
  a->setToValue(to);
  a->setDuration(duration);
  return a;
}

}  // namespace

TEST(KinPropertyAnimation, ValuesAreCheckedWhenTheyAreGiven) {
  auto a = KinSpringAnimation::animationWithPropertyNamed("bounds");
  // The first number fixes the kind as a single float; 0.1 is stored as the nearest
  // single-precision value, 0.10000000149011612.
  a->setFromValue(0.1);
  EXPECT_EQ(a->fromValue()->asNumber(), 0.10000000149011612) << "numbers are kept in single precision";
  EXPECT_EQ(a->fromValue()->type, KinValueType::Float);

  struct Bad {
    KinValue value;
    const char* name;
    const char* reason;
  };
  // With the kind already one float, a point or rect fails as "Invalid value" naming CGFloat,
  // while affine transforms, 3D transforms, ranges and empty values are refused as unsupported.
  const Bad bad[] = {
      {KinValue::rect(CGRectMake(0, 0, 1, 1)), "Invalid value", "{{0, 0}, {1, 1}} should be of type CGFloat"},
      {KinValue::point(CGPointMake(1, 2)), "Invalid value", "{1, 2} should be of type CGFloat"},
      {KinValue{KinValueType::AffineTransform, {1, 0, 0, 1, 0, 0}}, "Unsuported value",
       "Animating CGAffineTransform values is not supported"},
      {KinValue{KinValueType::Transform3D, std::vector<double>(16, 0.0)}, "Unsuported value",
       "Animating CATransform3D values is not supported"},
      {KinValue{KinValueType::Range, {0, 1}}, "Unsuported value", "Animating CFRange values is not supported"},
      {KinValue{}, "Unsuported value", "Animating unknown values is not supported"},
  };
  for (const auto& b : bad) {
    // Each bad value goes through the to, from and velocity setters in turn, and every one of them
    // must throw.
    for (int setter = 0; setter < 3; ++setter) {
      try {
        if (setter == 0) a->setToValue(b.value);
        if (setter == 1) a->setFromValue(b.value);
        if (setter == 2) a->setVelocity(b.value);
        ADD_FAILURE() << b.reason << " was accepted by setter " << setter;
      } catch (const KinValueException& e) {
        EXPECT_EQ(e.name(), b.name);
        EXPECT_STREQ(e.what(), b.reason);
      }
    }
  }
  // The refused values left the earlier from value in place and never set a to value.
  EXPECT_EQ(a->fromValue()->asNumber(), 0.10000000149011612) << "a refused value changes nothing";
  EXPECT_FALSE(a->toValue());

  // Every kind that can be animated comes back as itself.
  auto p = KinSpringAnimation::animation();
  p->setToValue(KinValue::point(CGPointMake(1, 2)));
  EXPECT_EQ(p->toValue()->asPoint(), CGPointMake(1, 2));
  auto s = KinSpringAnimation::animation();
  s->setToValue(KinValue::size(CGSizeMake(3, 4)));
  EXPECT_EQ(s->toValue()->type, KinValueType::Size);
  auto r = KinSpringAnimation::animation();
  r->setToValue(KinValue::rect(CGRectMake(1, 2, 3, 4)));
  EXPECT_EQ(r->toValue()->asRect(), CGRectMake(1, 2, 3, 4));
  auto c = KinSpringAnimation::animation();
  c->setToValue(KinValue::color(*UIColor::colorWithRed(0.1, 0.2, 0.3, 0.4)));
  EXPECT_EQ(c->toValue()->asColor(), (CGColor{0.1, 0.2, 0.3, 0.4}));
  auto i = KinSpringAnimation::animation();
  i->setToValue(KinValue::integer(7));
  EXPECT_EQ(i->toValue()->type, KinValueType::Int);
  EXPECT_EQ(i->toValue()->asNumber(), 7);
}

TEST(KinPropertyAnimation, AnEqualEndValueChangesNothing) {
  auto target = std::make_shared<Target>();
  auto a = linear(0, 1, 0.2);
  a->setRemovedOnCompletion(false);
  a->tracer()->start();
  kin_addAnimation(target, a, "k");
  settle();
  // +0.3 is past the 0.2 s duration, so the animation has finished and, being kept, sits paused.
  frameAt(a->startTime() + 0.3);
  ASSERT_TRUE(a->isPaused()) << "finished, still attached";
  auto before = a->tracer()->eventsWithType(KinAnimationEventType::ToValueUpdate).size();
  // An end value equal to the current one neither unpauses nor records a ToValueUpdate; a
  // different one does both.
  a->setToValue(1.0);
  EXPECT_TRUE(a->isPaused()) << "not unpaused";
  EXPECT_EQ(a->tracer()->eventsWithType(KinAnimationEventType::ToValueUpdate).size(), before) << "no event";
  a->setToValue(2.0);
  EXPECT_FALSE(a->isPaused());
  EXPECT_EQ(a->tracer()->eventsWithType(KinAnimationEventType::ToValueUpdate).size(), before + 1);
}

TEST(KinPropertyAnimation, MarkersPassedInOneFrameAreAllReportedInOrder) {
  auto target = std::make_shared<Target>();
  auto a = linear(0, 1);
  a->setProgressMarkers({0.75, 0.25});
  // The second call replaces the first marker list.
  a->setProgressMarkers({0.25, 0.75});
  auto rec = std::make_shared<Recorder>();
  a->setDelegate(rec);
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  frameAt(t0 + 0.2);
  EXPECT_TRUE(rec->markers.empty());
  // At 0.8 both 0.25 and 0.75 have been passed since the last frame at 0.2, and both are reported
  // in one frame, in ascending order.
  frameAt(t0 + 0.8);
  EXPECT_EQ(rec->markers, (std::vector<double>{0.25, 0.75}));
  frameAt(t0 + 1.0);
  EXPECT_EQ(rec->markers.size(), 2u) << "each marker once";
  EXPECT_NE(a->description().find("; progressMarkers = [0.25, 0.75]"), std::string::npos) << a->description();
}

TEST(KinPropertyAnimation, TheEndValueIsReachedOnceWhenTheValuePassesIt) {
  auto target = std::make_shared<Target>();
  auto a = KinSpringAnimation::animation();
  // Threshold 0.01 on a bouncy spring: x rises from 0 to 1 while y falls from 10 to 0, so both
  // components overshoot their ends.
  a->setProperty(targetProperty(0.01));
  a->setSpringBounciness(20);
  a->setFromValue(KinValue::point(CGPointMake(0, 10)));
  a->setToValue(KinValue::point(CGPointMake(1, 0)));
  auto rec = std::make_shared<Recorder>();
  a->setDelegate(rec);
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  int reachedAt = 0;
  // Steps at 60 frames a second for at most 300 frames, which is 5 s, or until the stop with
  // finished set arrives.
  for (int frame = 1; frame < 300 && rec->finished == 0; ++frame) {
    frameAt(t0 + frame / 60.0);
    if (rec->reached && !reachedAt) {
      reachedAt = frame;
      // Past the end on both axes: x above 1 and y below 0.
      EXPECT_GE(target->v[0], 1);
      EXPECT_LE(target->v[1], 0);
    }
  }
  EXPECT_GT(reachedAt, 0);
  // Reached fires once even though the spring swings past the end again before it settles.
  EXPECT_EQ(rec->reached, 1);
  EXPECT_EQ(rec->finished, 1);
}

TEST(KinPropertyAnimation, AdditiveAnimationsAddTheirChangeToThePresentValue) {
  auto target = std::make_shared<Target>();
  target->v[0] = 10;
  auto a = linear(0, 1, 0.4);
  a->setAdditive(true);
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  frameAt(t0 + 0.2);
  // Halfway through a 0 to 1 ramp, added to the value of 10 already there, gives 10.5.
  EXPECT_NEAR(target->v[0], 10.5, 0.0025);
  target->v[0] += 100;  // someone else moves the value meanwhile
  frameAt(t0 + 0.4);
  // After the outside jump to 110.5, the last frame adds only the remaining 0.5, giving 111.
  EXPECT_NEAR(target->v[0], 111, 1e-9) << "only the animation's own change is added";
}

TEST(KinPropertyAnimation, RoundingAndTheMissingStartValue) {
  auto target = std::make_shared<Target>();
  target->v[0] = 4;
  auto a = KinBasicAnimation::linearAnimation();
  a->setProperty(targetProperty());
  a->setToValue(5.0);
  a->setDuration(1);
  // A rounding factor of 2 snaps values to halves: 0.3 s into the 4 to 5 ramp gives 4.3, which
  // rounds to 4.5.
  a->setRoundingFactor(2);
  kin_addAnimation(target, a, "k");
  settle();
  EXPECT_EQ(a->fromValue()->asNumber(), 4) << "read from the target at the first frame";
  frameAt(a->startTime() + 0.3);
  EXPECT_EQ(a->currentValue()->asNumber(), 4.5) << "rounded to halves";

  // Without a readable property nothing can be started from.
  auto blind = KinBasicAnimation::animation();
  // The initializer sets no blocks, so there is nothing to read a start value from and fromValue
  // stays empty; the animation still finishes.
  blind->setProperty(KinAnimatableProperty::propertyWithName("test.blind", [](KinMutableAnimatableProperty&) {}));
  blind->setToValue(1.0);
  auto rec = std::make_shared<Recorder>();
  blind->setDelegate(rec);
  kin_addAnimation(target, blind, "blind");
  settle();
  EXPECT_FALSE(blind->fromValue());
  frameAt(blind->startTime() + 1);
  EXPECT_EQ(rec->finished, 1);
}

TEST(KinPropertyAnimation, NoValueClearsItAndForgetsTheKind) {
  auto a = KinSpringAnimation::animation();
  a->setProperty(targetProperty());
  a->setFromValue(0.25);
  a->setToValue(1.0);
  a->tracer()->start();
  // Clearing the end value counts as a change and is traced once.
  a->setToValue(std::nullopt);
  EXPECT_FALSE(a->toValue());
  EXPECT_EQ(a->tracer()->eventsWithType(KinAnimationEventType::ToValueUpdate).size(), 1u) << "a change is traced";
  // With the count forgotten, the next value may be of another kind and sets it.
  a->setToValue(KinValue::point(CGPointMake(3, 4)));
  EXPECT_EQ(a->toValue()->type, KinValueType::Point);
  EXPECT_EQ(a->toValue()->asPoint(), CGPointMake(3, 4));
  a->setFromValue(std::nullopt);
  EXPECT_FALSE(a->fromValue());
  a->setFromValue(KinValue::size(CGSizeMake(1, 2)));
  EXPECT_EQ(a->fromValue()->type, KinValueType::Size);

  // A value without components is done at its first frame and never writes to the target.
  auto target = std::make_shared<Target>();
  auto empty = KinSpringAnimation::animation();
  empty->setProperty(targetProperty());
  empty->setToValue(5.0);
  // Left with neither an end value nor a start value, it finishes during the pending pass with
  // finished set, is detached, and never writes to the target.
  empty->setToValue(std::nullopt);
  auto rec = std::make_shared<Recorder>();
  empty->setDelegate(rec);
  kin_addAnimation(target, empty, "none");
  settle();
  EXPECT_EQ(rec->finished, 1);
  EXPECT_EQ(target->writes, 0);
  EXPECT_FALSE(kin_animationForKey(*target, "none"));
}
