/*
 * Exercises the shared animator as a target object sees it: attaching animations under keys, the
 * pending pass that starts them when the main loop settles, frames rendered at chosen media times,
 * and detaching through completion, removal, pausing or a target that has gone away. Each test
 * builds a fresh Target and linear ramps from ramp(), attaches them with kin_addAnimation, calls
 * settle() so the pending pass starts them, then steps frames with frameAt at offsets from now().
 * Delegate traffic is checked through Recorder's call log. Whether the display link is paused
 * shows whether the animator still holds any animation or observer.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kinetic/KinAnimator.h"
#include "kinetic/KinBasicAnimation.h"
#include "kinetic/KinCustomAnimation.h"
#include "kinetic/KinSpringAnimation.h"
#include "platform/quartz/CATransaction.h"
#include "tests/kinetic/KinTestSupport.h"

using namespace platform;
using namespace kin_test;

namespace {

// A linear animation of "test.value" from 0 to 1 over 0.4 s.
std::shared_ptr<KinBasicAnimation> ramp(const std::shared_ptr<Recorder>& rec = nullptr) {
  // Being linear, the written value is elapsed / 0.4: 0.1 s gives 0.25, 0.2 s gives 0.5 and 0.4 s
  // gives 1.
  auto a = KinBasicAnimation::linearAnimation();
  a->setProperty(targetProperty());
  a->setFromValue(0.0);
  a->setToValue(1.0);
  a->setDuration(0.4);
  // Without a recorder the animation has no delegate, so tests that only look at the target pass
  // nothing.
  if (rec) a->setDelegate(rec);
  return a;
}

// Every test talks to this one instance, so a display link or delegate left set by one test is
// still set in the next.
KinAnimator& animator() { return KinAnimator::sharedAnimator(); }

}  // namespace

TEST(KinAnimator, AttachStartsInTheSameTurnAdvancesWithFramesAndDetachesWhenDone) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  auto a = ramp(rec);
  int completions = 0;
  a->setCompletionBlock([&](KinAnimation& anim, bool finished) {
    ++completions;
    EXPECT_EQ(&anim, a.get());
    EXPECT_TRUE(finished);
  });
  EXPECT_TRUE(a->isPaused()) << "made paused";
  EXPECT_TRUE(animator().isDisplayLinkPaused());
  kin_addAnimation(target, a, "ramp");
  // Attaching alone wakes the link, before any frame has run.
  EXPECT_FALSE(animator().isDisplayLinkPaused());
  EXPECT_EQ(kin_animationForKey(*target, "ramp"), a);
  EXPECT_EQ(kin_animationKeys(*target), std::vector<std::string>{"ramp"});
  EXPECT_EQ(rec->starts, 0);
  double t0 = now();
  settle();
  EXPECT_EQ(rec->starts, 1) << "the pending pass starts it before the loop sleeps";
  EXPECT_TRUE(a->isActive());
  EXPECT_FALSE(a->isPaused());
  EXPECT_EQ(a->startTime(), t0);
  // 0.1 s into 0.4 s is 0.25; the allowed error is 1 / (1000 * 0.4) = 0.0025.
  frameAt(t0 + 0.1);
  // The curve is solved to within 1 / (1000 * duration).
  EXPECT_NEAR(target->v[0], 0.25, 1 / (1000 * 0.4));
  // The frame at exactly the duration writes the end value and, within that same frame, sends
  // reached, then the stop with finished set, then runs the completion block.
  frameAt(t0 + 0.4);
  EXPECT_EQ(target->v[0], 1);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start", "reached", "stop:YES"}));
  EXPECT_FALSE(kin_animationForKey(*target, "ramp"));
  EXPECT_TRUE(kin_animationKeys(*target).empty());
  EXPECT_TRUE(animator().isDisplayLinkPaused()) << "idle after the last animation";
}

TEST(KinAnimator, TheSameAnimationAgainIsANoOpAndAnotherOneReplacesTheFirst) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  auto first = ramp(rec);
  kin_addAnimation(target, first, "k");
  settle();
  double t0 = now();
  frameAt(t0 + 0.1);
  // Adding the very same animation again under its own key neither restarts it nor sends any
  // callback.
  kin_addAnimation(target, first, "k");
  settle();
  frameAt(t0 + 0.2);
  EXPECT_EQ(rec->calls, std::vector<std::string>{"start"}) << "no restart, no callbacks";
  // Still 0.2 s after t0 on the original clock gives 0.5, so the second add left the start time
  // alone.
  EXPECT_NEAR(target->v[0], 0.5, 1e-9) << "it ran on from where it stood";

  auto rec2 = std::make_shared<Recorder>();
  auto second = ramp(rec2);
  // A different animation under a key that is already taken stops the old one unfinished before
  // this call returns, with no settle needed.
  kin_addAnimation(target, second, "k");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start", "stop:NO"})) << "the old one stops first";
  EXPECT_EQ(kin_animationForKey(*target, "k"), second);
  settle();
  // The replacement itself waits for the pending pass like any new attachment.
  EXPECT_EQ(rec2->starts, 1);
}

TEST(KinAnimator, UnkeyedAnimationsGetKeysOfTheirOwnAndNullsAreIgnored) {
  auto target = std::make_shared<Target>();
  // Passing no key makes the animator generate one, and two unkeyed adds get two different keys.
  kin_addAnimation(target, ramp(), std::nullopt);
  kin_addAnimation(target, ramp(), std::nullopt);
  auto keys = kin_animationKeys(*target);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  // A null target or a null animation is ignored, so the count stays at 2.
  kin_addAnimation(nullptr, ramp(), "x");
  kin_addAnimation(target, nullptr, "y");
  EXPECT_EQ(kin_animationKeys(*target).size(), 2u);
  kin_removeAllAnimations(*target);
  EXPECT_TRUE(kin_animationKeys(*target).empty());
}

TEST(KinAnimator, ABeginTimeInTheFutureWaitsForTheFrameThatReachesIt) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  auto a = ramp(rec);
  double t0 = now();
  // The start is one second ahead, so the frame at +0.5 leaves the animation paused, attached and
  // unwritten.
  a->setBeginTime(t0 + 1);
  kin_addAnimation(target, a, "later");
  settle();
  frameAt(t0 + 0.5);
  EXPECT_EQ(rec->starts, 0);
  EXPECT_TRUE(a->isPaused());
  EXPECT_EQ(kin_animationForKey(*target, "later"), a) << "stays attached";
  EXPECT_EQ(target->writes, 0);
  // The frame that reaches the begin time starts it, with that begin time as its start time; 0.2 s
  // later a 0.4 s ramp stands at 0.5.
  frameAt(t0 + 1);
  EXPECT_EQ(rec->starts, 1);
  EXPECT_EQ(a->startTime(), t0 + 1);
  frameAt(t0 + 1.2);
  EXPECT_NEAR(target->v[0], 0.5, 1e-9);
}

TEST(KinAnimator, AnAnimationKeptOnCompletionStaysAttachedAndANewEndValueResumesIt) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  auto a = ramp(rec);
  // Kept animations end paused but stay attached and active, which keeps the display link running.
  a->setRemovedOnCompletion(false);
  kin_addAnimation(target, a, "kept");
  settle();
  double t0 = now();
  // +0.5 is past the 0.4 s duration, so this one frame finishes the animation.
  frameAt(t0 + 0.5);
  EXPECT_EQ(rec->finished, 1);
  EXPECT_EQ(kin_animationForKey(*target, "kept"), a);
  EXPECT_TRUE(a->isActive());
  EXPECT_TRUE(a->isPaused());
  EXPECT_FALSE(animator().isDisplayLinkPaused()) << "still attached";
  frameAt(t0 + 0.6);
  EXPECT_EQ(rec->starts, 1) << "skipped while paused";
  // A new end value unpauses the animation at once, but it only starts again at the next frame, at
  // t0 + 0.7.
  a->setToValue(2.0);
  EXPECT_FALSE(a->isPaused());
  frameAt(t0 + 0.7);
  EXPECT_EQ(rec->starts, 2) << "starts again at the next frame";
  // 0.2 s into the restarted ramp from 0 to 2 gives 0 + 2 * 0.2 / 0.4 = 1.
  frameAt(t0 + 0.9);
  EXPECT_NEAR(target->v[0], 1.0, 1e-9) << "halfway from the start value to the new end";
  // Removal does not pause the link at once; the link pauses at the end of the following frame.
  kin_removeAnimationForKey(*target, "kept");
  frameAt(t0 + 1);
  EXPECT_TRUE(animator().isDisplayLinkPaused()) << "paused at the end of the next frame";
}

TEST(KinAnimator, DetachingBeforeTheStartStillSendsStartAndAnUnfinishedStop) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  auto a = ramp(rec);
  bool finishedFlag = true;
  a->setCompletionBlock([&](KinAnimation&, bool f) { finishedFlag = f; });
  // Removing before the pending pass still delivers start, then an unfinished stop, synchronously
  // and in that order, and the completion block receives false.
  kin_addAnimation(target, a, "k");
  kin_removeAnimationForKey(*target, "k");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start", "stop:NO"}));
  EXPECT_FALSE(finishedFlag);
  // The pending pass later neither starts it a second time nor writes to the target.
  settle();
  EXPECT_EQ(rec->starts, 1) << "the pending pass no longer holds it";
  EXPECT_EQ(target->writes, 0);
}

TEST(KinAnimator, RemovingAllBeforeTheFirstStepLeavesTheObjectAlone) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  kin_addAnimation(target, ramp(rec), "a");
  // Removing everything before the first settle behaves the same way: start, then an unfinished
  // stop, and no writes.
  kin_removeAllAnimations(*target);
  settle();
  frameAt(now() + 0.5);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start", "stop:NO"}));
  EXPECT_EQ(target->writes, 0);
}

TEST(KinAnimator, RemovingAllStopsEveryRunningAnimationUnfinished) {
  auto target = std::make_shared<Target>();
  auto r1 = std::make_shared<Recorder>(), r2 = std::make_shared<Recorder>();
  kin_addAnimation(target, ramp(r1), "a");
  kin_addAnimation(target, ramp(r2), "b");
  settle();
  frameAt(now() + 0.1);
  // Every running animation gets an unfinished stop and every key is dropped; the link pauses
  // after the next frame.
  kin_removeAllAnimations(*target);
  EXPECT_EQ(r1->calls, (std::vector<std::string>{"start", "stop:NO"}));
  EXPECT_EQ(r2->calls, (std::vector<std::string>{"start", "stop:NO"}));
  EXPECT_TRUE(kin_animationKeys(*target).empty());
  frameAt(now() + 0.2);
  EXPECT_TRUE(animator().isDisplayLinkPaused());
}

TEST(KinAnimator, PausingSkipsFramesAndUnpausingStartsAgainFromWhereItStood) {
  auto target = std::make_shared<Target>();
  auto rec = std::make_shared<Recorder>();
  auto a = ramp(rec);
  kin_addAnimation(target, a, "k");
  settle();
  double t0 = now();
  frameAt(t0 + 0.1);
  // Paused animations are skipped, so the frame at +0.2 leaves the write count unchanged.
  a->setPaused(true);
  int writes = target->writes;
  frameAt(t0 + 0.2);
  EXPECT_EQ(target->writes, writes);
  // Unpausing makes the next frame report a start again and take that frame's time, t0 + 0.3, as
  // its start time.
  a->setPaused(false);
  frameAt(t0 + 0.3);
  EXPECT_EQ(rec->starts, 2) << "told of a start again";
  EXPECT_EQ(a->startTime(), t0 + 0.3);
}

TEST(KinAnimator, ATargetThatIsGoneStopsItsAnimationsUnfinishedAndIsNeverTouched) {
  auto rec = std::make_shared<Recorder>();
  std::weak_ptr<Target> gone;
  {
    // The only strong reference to the target lives in this scope, so it dies at the closing brace
    // while its animation is still running.
    auto target = std::make_shared<Target>();
    gone = target;
    kin_addAnimation(target, ramp(rec), "k");
    settle();
    frameAt(now() + 0.1);
  }
  EXPECT_TRUE(gone.expired()) << "the animator holds its targets weakly";
  // The next frame finds the target gone, stops the animation unfinished without writing to it,
  // and leaves nothing attached, so the link pauses.
  frameAt(now() + 0.2);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start", "stop:NO"}));
  EXPECT_TRUE(animator().isDisplayLinkPaused());
  // A new object that happens to get the same address starts clean.
  auto fresh = std::make_shared<Target>();
  // A count of 1 shows that the dead object's "k" entry did not carry over to the new one.
  kin_addAnimation(fresh, ramp(), "k");
  EXPECT_EQ(kin_animationKeys(*fresh).size(), 1u);
}

TEST(KinAnimator, CallbacksMayAttachAndDetachAndRunWithActionsEnabled) {
  auto target = std::make_shared<Target>();
  auto follow = ramp();
  follow->setToValue(5.0);
  auto a = ramp();
  bool actionsDisabledInBlock = true;
  // The completion block runs inside frameAt; it records whether actions are disabled and attaches
  // another animation in the middle of the frame.
  a->setCompletionBlock([&](KinAnimation&, bool) {
    actionsDisabledInBlock = CATransaction::disableActions();
    kin_addAnimation(target, follow, "next");  // attach from inside a frame
  });
  kin_addAnimation(target, a, "first");
  settle();
  double t0 = now();
  frameAt(t0 + 0.4);
  EXPECT_FALSE(actionsDisabledInBlock);
  // The animation attached from the block is findable at once, but it only becomes active after
  // the next settle.
  EXPECT_EQ(kin_animationForKey(*target, "next"), follow);
  settle();
  EXPECT_TRUE(follow->isActive());

  // An animation that detaches itself when it starts.
  auto selfRemoving = KinCustomAnimation::animationWithBlock([](Object&, KinCustomAnimation&) { return true; });
  // Removes its own animation from within the start callback, so after settle() the key is already
  // gone.
  struct Detacher : KinAnimationDelegate {
    std::shared_ptr<Target> target;
    void kin_animationDidStart(KinAnimation&) override { kin_removeAnimationForKey(*target, "self"); }
  };
  auto detacher = std::make_shared<Detacher>();
  detacher->target = target;
  selfRemoving->setDelegate(detacher);
  kin_addAnimation(target, selfRemoving, "self");
  settle();
  EXPECT_FALSE(kin_animationForKey(*target, "self"));
}

TEST(KinAnimator, AThrowingCallbackDoesNotLeaveTheFrame) {
  auto target = std::make_shared<Target>();
  auto a = ramp();
  // A throwing completion block is caught inside the frame; the animation is still detached and
  // the link pauses.
  a->setCompletionBlock([](KinAnimation&, bool) { throw std::runtime_error("boom"); });
  kin_addAnimation(target, a, "k");
  settle();
  EXPECT_NO_THROW(frameAt(now() + 0.5));
  EXPECT_FALSE(kin_animationForKey(*target, "k"));
  EXPECT_TRUE(animator().isDisplayLinkPaused()) << "nothing left behind in the frame list";

  // A bad value set from inside a frame is reported to the caller that set it; the frame goes on.
  auto b = ramp();
  bool raised = false;
  auto other = ramp();
  // Setting a rect on a one-number animation throws "Invalid value"; the block notes this and
  // rethrows, and the exception must not escape frameAt.
  b->setCompletionBlock([&](KinAnimation&, bool) {
    try {
      b->setToValue(KinValue::rect(CGRectMake(0, 0, 1, 1)));
    } catch (const KinValueException& e) {
      raised = e.name() == "Invalid value";
      throw;
    }
  });
  kin_addAnimation(target, b, "b");
  // Attached after b, so its step follows b's throw in the same frame.
  kin_addAnimation(target, other, "other");
  settle();
  EXPECT_NO_THROW(frameAt(now() + 0.5));
  EXPECT_TRUE(raised);
  EXPECT_FALSE(kin_animationForKey(*target, "other")) << "the later item of the same frame still ran to its end";
}

TEST(KinAnimator, ObserversAndTheDelegateHearOfEveryFrame) {
  struct Listener : KinAnimatorObserver {
    std::vector<std::string>* log;
    std::string name;
    // The expected log shows that observers hear only the end of a frame and are told before the
    // delegate's own end call.
    void animatorWillAnimate(KinAnimator&) override { log->push_back(name + ":will"); }
    void animatorDidAnimate(KinAnimator&) override { log->push_back(name + ":did"); }
  };
  std::vector<std::string> log;
  auto delegate = std::make_shared<Listener>();
  delegate->log = &log, delegate->name = "delegate";
  auto observer = std::make_shared<Listener>();
  observer->log = &log, observer->name = "observer";
  animator().setDelegate(delegate);
  EXPECT_TRUE(animator().isDisplayLinkPaused());
  // An observer alone wakes the link; a null observer is ignored, so only one is listed.
  animator().addObserver(observer);
  animator().addObserver(nullptr);
  EXPECT_EQ(animator().observers().size(), 1u);
  EXPECT_FALSE(animator().isDisplayLinkPaused()) << "an observer keeps the link running";
  frameAt(now());
  EXPECT_EQ(log, (std::vector<std::string>{"delegate:will", "observer:did", "delegate:did"}));
  // Disabling the display link pauses it even while an observer is registered.
  animator().setDisableDisplayLink(true);
  EXPECT_TRUE(animator().isDisplayLinkPaused());
  animator().setDisableDisplayLink(false);
  // Removing the last observer pauses the link again, as no animation is attached.
  animator().removeObserver(observer);
  EXPECT_TRUE(animator().observers().empty());
  EXPECT_TRUE(animator().isDisplayLinkPaused());

  // The animator's begin time sets the time of the pending pass.
  auto a = ramp();
  auto target = std::make_shared<Target>();
  // An animator begin time ahead of now becomes the start time given by the pending pass.
  animator().setBeginTime(now() + 0.2);
  kin_addAnimation(target, a, "k");
  settle();
  EXPECT_EQ(a->startTime(), now() + 0.2);
}

TEST(KinAnimator, DescriptionsAndExtraValues) {
  auto a = ramp();
  a->setName("fade");
  a->setValueForKey("screen", Value("login"));
  // The description opens with the class name and an address, and prints numbers with six
  // decimals.
  std::string d = a->description();
  EXPECT_EQ(d.rfind("<KinBasicAnimation:0x", 0), 0u) << d;
  EXPECT_NE(d.find("; from = 0.000000; to = 1.000000"), std::string::npos) << d;
  EXPECT_NE(d.find("; duration = 0.400000"), std::string::npos) << d;
  EXPECT_EQ(a->valueForKey("screen"), Value("login"));
  // Storing a null Value clears the extra key.
  a->setValueForKey("screen", Value());
  EXPECT_TRUE(a->valueForKey("screen").isNull());

  // A custom animation with no block still describes itself; debugDescription lists the name, the
  // flags, the begin time and the extra values in that order, and a never-run animation shows zero
  // elapsed and current time.
  auto custom = KinCustomAnimation::animationWithBlock(nullptr);
  custom->setName("tick");
  custom->setBeginTime(12.5);
  custom->setValueForKey("n", Value(3));
  custom->setRemovedOnCompletion(false);
  std::string c = custom->debugDescription();
  EXPECT_NE(c.find("; name = tick; removedOnCompletion = NO; paused = YES; beginTime = 12.500000; n = 3"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("; elapsedTime = 0.000000; currentTime = 0.000000;>"), std::string::npos) << c;
}
