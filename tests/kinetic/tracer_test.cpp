/*
 * Tests KinAnimationTracer, which is made lazily by an animation's tracer() and records events
 * only between start() and stop(). It checks that setters log typed value events and that starting
 * logs one DidStart. It checks that writes carry times in seconds from the start and that one
 * DidReachToValue and a final DidStop follow. It also covers a start value read from the target,
 * reset(), stop() and logging with reset on completion.
 */
#include <gtest/gtest.h>

#include "kinetic/KinAnimationTracer.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "tests/kinetic/KinTestSupport.h"

using namespace platform;
using namespace kin_test;

namespace {

// No from value is set, so the start is read from the target; the threshold is 1 and the end is
// 10.
std::shared_ptr<KinSpringAnimation> fall() {
  auto a = KinSpringAnimation::animation();
  a->setProperty(targetProperty(1.0));
  a->setToValue(10.0);
  return a;
}

// Keeps each event's type in recorded order for whole-list comparisons.
std::vector<KinAnimationEventType> typesOf(const std::vector<std::shared_ptr<KinAnimationEvent>>& events) {
  std::vector<KinAnimationEventType> out;
  for (const auto& e : events) out.push_back(e->type());
  return out;
}

}  // namespace

TEST(KinTracer, ATracerThatWasNeverStartedRecordsNothing) {
  auto target = std::make_shared<Target>();
  auto a = fall();
  // The tracer exists here but is never started, so nothing below is recorded.
  auto tracer = a->tracer();
  EXPECT_EQ(a->tracer(), tracer) << "made once";
  a->setSpringBounciness(12);
  kin_addAnimation(target, a, "k");
  settle();
  for (int f = 1; f < 20; ++f) frameAt(a->startTime() + f / 60.0);
  EXPECT_TRUE(tracer->allEvents().empty());
  EXPECT_FALSE(a->isTracing());
}

TEST(KinTracer, RecordsEveryKindOfEventOnceStarted) {
  auto target = std::make_shared<Target>();
  // The target starts at 2.
  target->v[0] = 2;
  auto a = fall();
  auto tracer = a->tracer();
  // Starting before the setters makes each setter record one event, in call order.
  tracer->start();
  a->setSpringBounciness(8);
  a->setSpringSpeed(15);
  a->setDynamicsTension(300);
  a->setDynamicsFriction(20);
  a->setDynamicsMass(2);
  a->setVelocity(KinValue::number(3));
  a->setFromValue(2.0);
  a->setToValue(12.0);
  auto before = tracer->allEvents();
  ASSERT_EQ(typesOf(before), (std::vector<KinAnimationEventType>{
                                 KinAnimationEventType::BouncinessUpdate, KinAnimationEventType::SpeedUpdate,
                                 KinAnimationEventType::TensionUpdate, KinAnimationEventType::FrictionUpdate,
                                 KinAnimationEventType::MassUpdate, KinAnimationEventType::VelocityUpdate,
                                 KinAnimationEventType::FromValueUpdate, KinAnimationEventType::ToValueUpdate}));
  // Events logged before the animation starts carry time 0.
  for (const auto& e : before) EXPECT_EQ(e->time(), 0) << "before the start";
  // Index 1 is the SpeedUpdate.
  auto speed = std::dynamic_pointer_cast<KinAnimationValueEvent>(before[1]);
  ASSERT_TRUE(speed && speed->value());
  EXPECT_EQ(speed->value()->asNumber(), 15);
  // Its velocity is empty because setVelocity comes later, at index 5.
  EXPECT_FALSE(speed->velocity()) << "no velocity yet (it was set later)";
  auto velocity = std::dynamic_pointer_cast<KinAnimationValueEvent>(before[5]);
  ASSERT_TRUE(velocity->velocity()) << "springs carry their present velocity in value events";
  EXPECT_EQ(velocity->velocity()->asNumber(), 3);

  bool done = false;
  a->setCompletionBlock([&](KinAnimation&, bool f) { done = f; });
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = a->startTime();
  for (int f = 1; f < 600 && !done; ++f) frameAt(t0 + f / 60.0);
  ASSERT_TRUE(done);

  auto starts = tracer->eventsWithType(KinAnimationEventType::DidStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0]->animationDescription().find("<KinSpringAnimation:0x"), std::string::npos);
  auto writes = tracer->writeEvents();
  ASSERT_GT(writes.size(), 3u);
  // The first write comes at the start frame, and the next one a frame later.
  EXPECT_EQ(writes[0]->time(), 0);
  EXPECT_NEAR(writes[1]->time(), 1 / 60.0, 1e-9) << "seconds since the start";
  auto last = std::dynamic_pointer_cast<KinAnimationValueEvent>(writes.back());
  EXPECT_EQ(last->value()->asNumber(), 12);
  EXPECT_EQ(tracer->eventsWithType(KinAnimationEventType::DidReachToValue).size(), 1u);
  auto stops = tracer->eventsWithType(KinAnimationEventType::DidStop);
  ASSERT_EQ(stops.size(), 1u);
  auto stop = std::dynamic_pointer_cast<KinAnimationValueEvent>(stops[0]);
  // The stop event's value is the finished flag, 1.
  EXPECT_EQ(stop->value()->asNumber(), 1) << "finished";
  EXPECT_EQ(tracer->allEvents().back(), stops[0]) << "the stop comes last";
  EXPECT_EQ(stop->description().rfind("<KinAnimationEvent:", 0), 0u);
  EXPECT_NE(stop->description().find("; type = didStop; animation = <KinSpringAnimation:"), std::string::npos)
      << stop->description();
  EXPECT_NE(stop->description().find("; value = 1; velocity = "), std::string::npos) << stop->description();
  EXPECT_EQ(KinAnimationEventTypeName(KinAnimationEventType::PropertyRead), "read");

  // reset() clears the recorded events; after stop(), setters no longer record.
  tracer->reset();
  EXPECT_TRUE(tracer->allEvents().empty());
  tracer->stop();
  a->setSpringSpeed(3);
  EXPECT_TRUE(tracer->allEvents().empty()) << "stopped";
}

TEST(KinTracer, AStartValueReadFromTheTargetIsRecorded) {
  auto target = std::make_shared<Target>();
  target->v[0] = 7;
  auto a = fall();
  a->tracer()->start();
  kin_addAnimation(target, a, "k");
  settle();
  // Reading the start of 7 from the target records one PropertyRead carrying that value.
  auto reads = a->tracer()->eventsWithType(KinAnimationEventType::PropertyRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<KinAnimationValueEvent>(reads[0])->value()->asNumber(), 7);
}

TEST(KinTracer, LogAndResetOnCompletionLeavesNoEventsBehind) {
  auto target = std::make_shared<Target>();
  auto a = fall();
  auto tracer = a->tracer();
  // On completion the events are written to stderr and then cleared.
  tracer->setShouldLogAndResetOnCompletion(true);
  tracer->start();
  bool done = false;
  a->setCompletionBlock([&](KinAnimation&, bool) { done = true; });
  kin_addAnimation(target, a, "k");
  settle();
  testing::internal::CaptureStderr();
  for (int f = 1; f < 600 && !done; ++f) frameAt(a->startTime() + f / 60.0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_TRUE(tracer->allEvents().empty());
  // The log holds the event list, including the didStop event.
  EXPECT_NE(log.find("events:("), std::string::npos) << log.substr(0, 200);
  EXPECT_NE(log.find("type = didStop"), std::string::npos);
}
