// Layer animations, transactions and the display link, on the manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/RunMain.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CATransaction.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// The shared manual clock; nothing in these tests moves unless this clock is advanced.
ManualClock& mclock() { return tollivance_test::clock(); }

// Moves the clock and lets the main loop deliver what became due.
void advance(double seconds) {
  // Moving the clock alone is enough for presentation values, which the tests read right after
  // mclock().advance; delegate calls, completion blocks and display-link ticks need the main loop
  // to run as well.
  mclock().advance(seconds);
  runMainUntilIdle();
}

double presentedOpacity(const std::shared_ptr<CALayer>& l) { return l->presentationLayer()->opacity(); }

// The curve through (0,0), (x1,y1), (x2,y2), (1,1), solved for x by plain bisection.
double bezierAt(double x1, double y1, double x2, double y2, double x) {
  // One coordinate of a cubic Bezier whose end points are 0 and 1, with p1 and p2 as the inner
  // control values.
  auto b = [](double t, double p1, double p2) {
    return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1;
  // Two hundred halvings shrink the interval far below double precision; bisection relies on x
  // growing with t, which holds when x1 and x2 lie in [0, 1].
  for (int i = 0; i < 200; ++i) {
    double mid = (lo + hi) / 2;
    (b(mid, x1, x2) < x ? lo : hi) = mid;
  }
  // Returns y at the t found; for the linear curve x and y are the same polynomial, so y equals x.
  return b((lo + hi) / 2, y1, y2);
}

// Logs each start and stop under the animation's "name" value, with + or - for finished, so tests
// can compare the order of events.
struct Recorder : CAAnimationDelegate {
  std::vector<std::string> events;
  void animationDidStart(CAAnimation& a) override { events.push_back("start " + a.valueForKey("name").stringValue()); }
  void animationDidStop(CAAnimation& a, bool finished) override {
    events.push_back(std::string(finished ? "stop+ " : "stop- ") + a.valueForKey("name").stringValue());
  }
};

std::shared_ptr<CABasicAnimation> opacityAnimation(double from, double to, double duration,
                                                   const std::string& name = "") {
  auto a = CABasicAnimation::animationWithKeyPath("opacity");
  a->setFromValue(from);
  a->setToValue(to);
  a->duration = duration;
  // Only named animations get a "name" value.
  if (!name.empty()) a->setValueForKey(name, "name");
  return a;
}

// A layer that is part of a committed tree (stand-alone layers animate implicitly only then).
std::shared_ptr<CALayer> layerOnScreen(std::shared_ptr<CALayer>& root) {
  // root goes back to the caller through the reference and keeps the tree alive; the flush commits
  // it so l counts as on screen.
  root = CALayer::layer();
  auto l = CALayer::layer();
  root->addSublayer(l);
  CATransaction::flush();
  return l;
}

}  // namespace

// For each named curve, checks its control points and that an animation using it follows bezierAt.
TEST(CAMediaTimingFunctionTest, NamedCurvesMatchTheirBeziers) {
  struct Case {
    const char* name;
    double x1, y1, x2, y2;
  } cases[] = {{kCAMediaTimingFunctionLinear, 0, 0, 1, 1},
               {kCAMediaTimingFunctionEaseIn, 0.42, 0, 1, 1},
               {kCAMediaTimingFunctionEaseOut, 0, 0, 0.58, 1},
               {kCAMediaTimingFunctionEaseInEaseOut, 0.42, 0, 0.58, 1},
               {kCAMediaTimingFunctionDefault, 0.25, 0.1, 0.25, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = CAMediaTimingFunction::functionWithName(c.name);
    EXPECT_EQ(f->controlPointAtIndex(1), CGPointMake(c.x1, c.y1));
    EXPECT_EQ(f->controlPointAtIndex(2), CGPointMake(c.x2, c.y2));
    // An opacity animation read at 0, 1/4, 1/2 and 1 of its duration.
    auto layer = CALayer::layer();
    layer->setOpacity(0.3);
    auto a = opacityAnimation(0, 1, 2.0);
    a->setTimingFunction(f);
    // Forward fill and no removal keep the sample at exactly the end (q = 1) on the animated 1.0,
    // rather than the model's 0.3.
    a->fillMode = kCAFillModeForwards;
    a->setRemovedOnCompletion(false);
    layer->addAnimation(a, "fade");
    double t0 = 0;
    for (double q : {0.0, 0.25, 0.5, 1.0}) {
      // Moves by the difference so the total time since add is q * 2; q = 0.25 lands at 0.5 s of
      // the 2 s animation.
      mclock().advance(q * 2.0 - t0);
      t0 = q * 2.0;
      EXPECT_NEAR(presentedOpacity(layer), bezierAt(c.x1, c.y1, c.x2, c.y2, q), 1e-4) << "at " << q;
    }
    EXPECT_DOUBLE_EQ(layer->opacity(), 0.3);  // the model never moves
  }
}

TEST(CABasicAnimationTest, FromToByAndTheModelValue) {
  auto layer = CALayer::layer();
  layer->setPosition({10, 10});
  auto a = CABasicAnimation::animationWithKeyPath("position");
  // Half of the 100-point step after 0.5 s moves x from 10 to 60 in the presentation only.
  a->setByValue(CGPointMake(100, 0));  // from the current value by the step
  a->duration = 1;
  layer->addAnimation(a, "move");
  mclock().advance(0.5);
  EXPECT_EQ(layer->presentationLayer()->position(), CGPointMake(60, 10));
  EXPECT_EQ(layer->position(), CGPointMake(10, 10));
  // Animates only the y component while "move" goes on animating x; both apply together.
  auto to = CABasicAnimation::animationWithKeyPath("position.y");
  to->setToValue(50.0);  // from the value below it
  to->duration = 1;
  layer->addAnimation(to, "drop");
  mclock().advance(0.25);
  // x from the first animation (0.75 of 100), y a quarter of the way from 10 to 50.
  EXPECT_NEAR(layer->presentationLayer()->position().x, 85, 1e-9);
  EXPECT_NEAR(layer->presentationLayer()->position().y, 20, 1e-9);
  EXPECT_EQ(layer->presentationLayer()->modelLayer(), layer);
}

// Table cases: "repeat 2.5" is at 0.25 of its second cycle at 1.25 s and holds the 2.5-cycle value
// 0.5 after 2.5 s; "autoreverse" comes back down to 0.25 at 1.75 s; "double speed" is half way at
// 0.25 s; "time offset" 0.5 reads local time 1.1 as 0.1 at 0.6 s.
TEST(CABasicAnimationTest, MediaTimingRepeatReverseSpeedAndOffset) {
  struct Case {
    const char* what;
    double repeat, speed, offset, begin;
    bool reverse;
    std::string fill;
    std::vector<std::pair<double, double>> samples;  // time since add -> opacity (-1: model)
  } cases[] = {
      {"plain", 0, 1, 0, 0, false, kCAFillModeRemoved, {{0.5, 0.5}, {1.0, -1}}},
      {"repeat 2.5", 2.5, 1, 0, 0, false, kCAFillModeForwards, {{1.25, 0.25}, {2.4, 0.4}, {3.0, 0.5}}},
      {"autoreverse", 1, 1, 0, 0, true, kCAFillModeForwards, {{0.5, 0.5}, {1.5, 0.5}, {1.75, 0.25}, {2.5, 0.0}}},
      {"double speed", 0, 2, 0, 0, false, kCAFillModeRemoved, {{0.25, 0.5}, {0.5, -1}}},
      {"time offset", 0, 1, 0.5, 0, false, kCAFillModeRemoved, {{0.25, 0.75}, {0.6, 0.1}}},
      {"delayed", 0, 1, 0, 1, false, kCAFillModeRemoved, {{0.5, -1}, {1.5, 0.5}}},
      {"delayed backwards", 0, 1, 0, 1, false, kCAFillModeBackwards, {{0.5, 0.0}, {1.5, 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto layer = CALayer::layer();
    layer->setOpacity(0.9);
    auto a = opacityAnimation(0, 1, 1);
    a->repeatCount = c.repeat;
    a->speed = c.speed;
    a->timeOffset = c.offset;
    a->autoreverses = c.reverse;
    a->fillMode = c.fill;
    a->setRemovedOnCompletion(false);
    // beginTime is absolute media time, so a delay is added to the current clock; leaving it at 0
    // starts at add.
    double start = CACurrentMediaTime();
    if (c.begin > 0) a->beginTime = start + c.begin;
    layer->addAnimation(a, "a");
    double t = 0;
    for (auto [at, expected] : c.samples) {
      mclock().advance(at - t);
      t = at;
      // A negative expected value stands for the model's 0.9.
      EXPECT_NEAR(presentedOpacity(layer), expected < 0 ? 0.9 : expected, 1e-9) << "at " << at;
    }
  }
}

TEST(CAKeyframeAnimationTest, LinearDiscretePacedAndPath) {
  auto layer = CALayer::layer();
  auto k = CAKeyframeAnimation::animationWithKeyPath("opacity");
  // With key times 0, 0.8 and 1, progress 0.4 is half of the first segment (0.5), and 0.9 is half
  // of the second, from 1 down to 0.5, giving 0.75.
  k->setValues({0.0, 1.0, 0.5});
  k->setKeyTimes({0, 0.8, 1});
  k->duration = 1;
  EXPECT_NEAR(k->valueAtProgress(0.4).number(), 0.5, 1e-12);
  EXPECT_NEAR(k->valueAtProgress(0.9).number(), 0.75, 1e-12);
  EXPECT_NEAR(k->valueAtProgress(1.0).number(), 0.5, 1e-12);
  layer->addAnimation(k, "k");
  mclock().advance(0.4);
  EXPECT_NEAR(presentedOpacity(layer), 0.5, 1e-12);

  // Discrete mode holds each value until the next key time: 0.49 is still 0, 0.5 gives 1, and 0.95
  // is past 0.9, giving 0.5.
  k->setCalculationMode(kCAAnimationDiscrete);
  k->setKeyTimes({0, 0.5, 0.9});
  EXPECT_DOUBLE_EQ(k->valueAtProgress(0.49).number(), 0.0);
  EXPECT_DOUBLE_EQ(k->valueAtProgress(0.5).number(), 1.0);
  EXPECT_DOUBLE_EQ(k->valueAtProgress(0.95).number(), 0.5);
  k->setKeyTimes({});  // evenly: thirds
  // With three values and no key times, the steps fall at 1/3 and 2/3.
  EXPECT_DOUBLE_EQ(k->valueAtProgress(0.3).number(), 0.0);
  EXPECT_DOUBLE_EQ(k->valueAtProgress(0.34).number(), 1.0);
  EXPECT_DOUBLE_EQ(k->valueAtProgress(0.7).number(), 0.5);

  // Paced: time follows the distance (0 -> 1 is twice 1 -> 0.5).
  k->setCalculationMode(kCAAnimationPaced);
  // The distances are 1 and 0.5, so the first segment takes 2/3 of the time; 1/3 is half way up
  // (0.5) and 2/3 is the top.
  EXPECT_NEAR(k->valueAtProgress(1.0 / 3).number(), 0.5, 1e-12);
  EXPECT_NEAR(k->valueAtProgress(2.0 / 3).number(), 1.0, 1e-12);

  // Per-segment timing functions.
  auto seg = CAKeyframeAnimation::animationWithKeyPath("opacity");
  seg->setValues({0.0, 1.0, 0.0});
  // One function per segment, each segment taking half the time: 0.25 is mid first segment eased
  // out, 0.75 mid second eased in and falling from 1.
  seg->setTimingFunctions({CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseOut),
                           CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseIn)});
  EXPECT_NEAR(seg->valueAtProgress(0.25).number(), bezierAt(0, 0, 0.58, 1, 0.5), 1e-6);
  EXPECT_NEAR(seg->valueAtProgress(0.75).number(), 1 - bezierAt(0.42, 0, 1, 1, 0.5), 1e-6);

  // A path for "position": up and back down, one segment each.
  CGPath path;
  // Two equal 40-point legs, so progress 0.25 is half way up at y 80.
  path.moveTo(50, 100);
  path.addLineTo(50, 60);
  path.addLineTo(50, 100);
  auto bounce = CAKeyframeAnimation::animationWithKeyPath("position");
  bounce->setPath(path);
  EXPECT_EQ(bounce->valueAtProgress(0.25).point(), CGPointMake(50, 80));
  EXPECT_EQ(bounce->valueAtProgress(0.5).point(), CGPointMake(50, 60));
  EXPECT_EQ(bounce->valueAtProgress(1).point(), CGPointMake(50, 100));
}

TEST(CAAnimationGroupTest, MembersRunOnTheGroupsClock) {
  auto layer = CALayer::layer();
  layer->setPosition({0, 0});
  auto fade = opacityAnimation(0, 1, 1);
  auto move = CABasicAnimation::animationWithKeyPath("position.x");
  move->setFromValue(0.0);
  move->setToValue(100.0);
  move->beginTime = 1;  // relative to the group
  move->duration = 1;
  auto group = CAAnimationGroup::animation();
  group->setAnimations({fade, move});
  group->duration = 2;
  group->speed = 2;  // the whole group runs in one second
  auto rec = std::make_shared<Recorder>();
  group->setDelegate(rec);
  group->setValueForKey("group", "name");
  // An empty key still stores the animation.
  layer->addAnimation(group, "");
  // The start reaches the delegate only through the main loop.
  runMainUntilIdle();
  EXPECT_EQ(rec->events, std::vector<std::string>{"start group"});
  mclock().advance(0.25);  // group time 0.5
  EXPECT_NEAR(presentedOpacity(layer), 0.5, 1e-12);
  // move begins at group time 1, so x is still 0 here.
  EXPECT_DOUBLE_EQ(layer->presentationLayer()->position().x, 0);
  mclock().advance(0.5);                           // group time 1.5
  EXPECT_DOUBLE_EQ(presentedOpacity(layer), 1.0);  // the fade has ended: the model shows
  // Group time 1.5 is 0.5 into move, so x is 50.
  EXPECT_NEAR(layer->presentationLayer()->position().x, 50, 1e-9);
  // Reaches group time 2, its end; removal and the finished stop come with the main loop.
  advance(0.25);
  EXPECT_EQ(rec->events, (std::vector<std::string>{"start group", "stop+ group"}));
  EXPECT_TRUE(layer->animationKeys().empty());
}

TEST(CAAnimationTest, FillForwardsKeepsTheEndAndDelegatesHearTheEnds) {
  auto layer = CALayer::layer();
  layer->setOpacity(1);
  auto rec = std::make_shared<Recorder>();
  auto keep = opacityAnimation(1, 0.2, 0.5, "keep");
  keep->fillMode = kCAFillModeForwards;
  keep->setRemovedOnCompletion(false);
  keep->setDelegate(rec);
  layer->addAnimation(keep, "keep");
  EXPECT_TRUE(rec->events.empty());  // nothing is told from inside addAnimation
  // Delivers the start now that addAnimation has returned.
  runMainUntilIdle();
  // One second is past the 0.5 s duration; forward fill keeps 0.2 in the presentation.
  advance(1.0);
  EXPECT_DOUBLE_EQ(presentedOpacity(layer), 0.2);
  EXPECT_DOUBLE_EQ(layer->opacity(), 1);
  EXPECT_EQ(layer->animationKeys(), std::vector<std::string>{"keep"});
  EXPECT_EQ(rec->events, (std::vector<std::string>{"start keep", "stop+ keep"}));
  // Removing the kept, finished animation reports nothing more and the model shows again.
  layer->removeAnimationForKey("keep");
  EXPECT_DOUBLE_EQ(presentedOpacity(layer), 1);
  EXPECT_EQ(rec->events.size(), 2u);

  // Without fill forwards, a kept animation has no effect after its end.
  auto noFill = opacityAnimation(1, 0.2, 0.5, "nofill");
  noFill->setRemovedOnCompletion(false);
  layer->addAnimation(noFill, "nofill");
  advance(1.0);
  EXPECT_DOUBLE_EQ(presentedOpacity(layer), 1);
}

TEST(CAAnimationTest, ReplacingAndRemovingStopWithFinishedNo) {
  auto layer = CALayer::layer();
  auto rec = std::make_shared<Recorder>();
  auto first = opacityAnimation(0, 1, 1, "first");
  first->setDelegate(rec);
  layer->addAnimation(first, "fade");
  advance(0.1);
  auto second = opacityAnimation(1, 0, 1, "second");
  second->setDelegate(rec);
  // Reusing the key replaces "first"; its stop with finished false is already logged when
  // addAnimation returns.
  layer->addAnimation(second, "fade");
  EXPECT_EQ(rec->events, (std::vector<std::string>{"start first", "stop- first"}));
  EXPECT_EQ(layer->animationKeys(), std::vector<std::string>{"fade"});
  // Only the clock moves, so the start of "second" is not yet delivered; 0.25 s into 1 to 0 gives
  // 0.75.
  mclock().advance(0.25);
  EXPECT_NEAR(presentedOpacity(layer), 0.75, 1e-12);  // the new one, from its own start
  // The stored animation is a copy: changing the caller's object changes nothing.
  second->setToValue(0.5);
  EXPECT_NEAR(presentedOpacity(layer), 0.75, 1e-12);

  auto third = opacityAnimation(0, 1, 1, "third");
  third->setDelegate(rec);
  layer->addAnimation(third, "other");
  // "second" goes by its key and "third" by removeAll before the loop ever ran, so both starts and
  // both stops come in the run below.
  layer->removeAnimationForKey("fade");
  layer->removeAllAnimations();
  runMainUntilIdle();
  // "third" never started: removing it still reports both ends.
  EXPECT_EQ(rec->events, (std::vector<std::string>{"start first", "stop- first", "start second", "stop- second",
                                                   "start third", "stop- third"}));
  EXPECT_TRUE(layer->animationKeys().empty());
  // Animations without a key get distinct keys.
  layer->addAnimation(opacityAnimation(0, 1, 1));
  layer->addAnimation(opacityAnimation(0, 1, 1));
  EXPECT_EQ(layer->animationKeys().size(), 2u);
}

TEST(CATransactionTest, CompletionRunsOnceAfterTheLongestAnimation) {
  auto a = CALayer::layer(), b = CALayer::layer();
  int completions = 0;
  CATransaction::begin();
  // Animations added in this transaction with duration 0 take this 0.5 s.
  CATransaction::setAnimationDuration(0.5);
  CATransaction::setCompletionBlock([&] { ++completions; });
  auto shortOne = opacityAnimation(0, 1, 0.2);
  a->addAnimation(shortOne, "s");
  auto inherits = opacityAnimation(0, 1, 0);  // takes the transaction's 0.5 s
  b->addAnimation(inherits, "l");
  CATransaction::commit();
  EXPECT_DOUBLE_EQ(b->animationForKey("l")->duration, 0.5);
  // At 0.3 s the 0.2 s animation has ended but the 0.5 s one has not, so no completion yet.
  advance(0.3);
  EXPECT_EQ(completions, 0);
  // At 0.55 s both have ended and the block runs once.
  advance(0.25);
  EXPECT_EQ(completions, 1);
  advance(1);
  EXPECT_EQ(completions, 1);

  // A transaction without animations completes right after its commit; removal counts as the end.
  int empty = 0, removed = 0;
  CATransaction::begin();
  CATransaction::setCompletionBlock([&] { ++empty; });
  CATransaction::commit();
  EXPECT_EQ(empty, 0);  // not from inside commit
  runMainUntilIdle();
  EXPECT_EQ(empty, 1);
  CATransaction::begin();
  CATransaction::setCompletionBlock([&] { ++removed; });
  // Ten seconds long, so the completion below comes from its removal at 1 s, not its end.
  a->addAnimation(opacityAnimation(0, 1, 10), "long");
  CATransaction::commit();
  advance(1);
  EXPECT_EQ(removed, 0);
  a->removeAnimationForKey("long");
  runMainUntilIdle();
  EXPECT_EQ(removed, 1);
}

TEST(CATransactionTest, NestedTransactionsAndTheirSettings) {
  // The duration outside any transaction.
  EXPECT_DOUBLE_EQ(CATransaction::animationDuration(), 0.25);
  CATransaction::begin();
  CATransaction::setAnimationDuration(1);
  CATransaction::setDisableActions(true);
  CATransaction::begin();
  EXPECT_DOUBLE_EQ(CATransaction::animationDuration(), 1);  // inherited
  EXPECT_TRUE(CATransaction::disableActions());
  CATransaction::setAnimationDuration(2);
  CATransaction::setAnimationTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseIn));
  auto l = CALayer::layer();
  // Duration 0 takes the innermost transaction's 2 s and its ease-in curve, whose first control
  // point is (0.42, 0).
  l->addAnimation(opacityAnimation(0, 1, 0), "x");
  EXPECT_DOUBLE_EQ(l->animationForKey("x")->duration, 2);
  EXPECT_EQ(l->animationForKey("x")->timingFunction()->controlPointAtIndex(1), CGPointMake(0.42, 0));
  CATransaction::commit();
  // Committing the inner transaction brings back the outer one's settings.
  EXPECT_DOUBLE_EQ(CATransaction::animationDuration(), 1);
  CATransaction::commit();
  CATransaction::commit();  // unbalanced: ignored
  EXPECT_FALSE(CATransaction::disableActions());
}

TEST(CATransactionTest, ImplicitAnimationsOnlyForStandAloneLayersOnScreen) {
  std::shared_ptr<CALayer> root;
  auto l = layerOnScreen(root);
  // The implicit action is stored under the property name; the model changes at once while the
  // presentation starts from the old 1.0.
  l->setOpacity(0.2);
  ASSERT_EQ(l->animationKeys(), std::vector<std::string>{"opacity"});
  EXPECT_DOUBLE_EQ(l->opacity(), 0.2);
  EXPECT_DOUBLE_EQ(presentedOpacity(l), 1.0);  // starts from the old value
  mclock().advance(0.125);
  // Half of 0.25 s from 1.0 toward 0.2 gives 1 + (0.2 - 1) * 0.5 = 0.6.
  EXPECT_NEAR(presentedOpacity(l), 0.6, 1e-9);  // linear over the default 0.25 s
  // 0.325 s in all is past the end; the main loop removes the animation.
  advance(0.2);
  EXPECT_TRUE(l->animationKeys().empty());

  // Disabled actions: the change shows at once.
  CATransaction::begin();
  CATransaction::setDisableActions(true);
  l->setOpacity(0.7);
  l->setPosition({40, 40});
  CATransaction::commit();
  EXPECT_TRUE(l->animationKeys().empty());
  EXPECT_DOUBLE_EQ(presentedOpacity(l), 0.7);

  // A layer that has not been committed into a tree yet does not animate.
  auto fresh = CALayer::layer();
  // Added to the tree but not flushed yet, so changes here make no implicit animation.
  root->addSublayer(fresh);
  fresh->setOpacity(0.5);
  fresh->setBounds(CGRectMake(0, 0, 10, 10));
  EXPECT_TRUE(fresh->animationKeys().empty());

  // A view's layer: its delegate answers "no action".
  struct ViewLike : CALayerDelegate {
    // An engaged optional holding a null action is the answer "no action".
    std::optional<std::shared_ptr<CAAction>> actionForLayer(CALayer&, const std::string&) override {
      return std::shared_ptr<CAAction>();
    }
  } view;
  // The delegates are locals declared after l and are destroyed before it, which is why the
  // delegate is cleared at the end.
  l->setDelegate(&view);
  l->setOpacity(0.1);
  EXPECT_TRUE(l->animationKeys().empty());
  // ... or a view animation's own action.
  struct Animating : CALayerDelegate {
    std::optional<std::shared_ptr<CAAction>> actionForLayer(CALayer&, const std::string& key) override {
      auto a = CABasicAnimation::animationWithKeyPath(key);
      a->setFromValue(0.0);
      a->duration = 2;
      return std::shared_ptr<CAAction>(a);
    }
  } animating;
  l->setDelegate(&animating);
  l->setOpacity(1.0);
  ASSERT_NE(l->animationForKey("opacity"), nullptr);
  EXPECT_DOUBLE_EQ(l->animationForKey("opacity")->duration, 2);
  // Disabled actions silence the delegate's actions too.
  l->removeAllAnimations();
  CATransaction::begin();
  CATransaction::setDisableActions(true);
  l->setOpacity(0.3);
  CATransaction::commit();
  EXPECT_TRUE(l->animationKeys().empty());
  l->setDelegate(nullptr);
}

TEST(CADisplayLinkTest, TicksOncePerSixtiethOfManualTime) {
  int ticks = 0;
  double lastStamp = 0;
  auto link = CADisplayLink::displayLinkWithBlock([&](CADisplayLink& l) {
    ++ticks;
    lastStamp = l.timestamp();
  });
  link->addToRunLoop();
  // Adding the link does not tick at once.
  runMainUntilIdle();
  EXPECT_EQ(ticks, 0);
  for (int i = 1; i <= 10; ++i) {
    advance(1.0 / 60);
    EXPECT_EQ(ticks, i);
  }
  // The timestamp lies within one frame of the current media time.
  EXPECT_NEAR(lastStamp, CACurrentMediaTime(), 1.0 / 60);
  EXPECT_DOUBLE_EQ(link->duration(), 1.0 / 60);
  // A long jump is one frame, not a burst.
  advance(1.0);
  EXPECT_EQ(ticks, 11);
  link->setPaused(true);
  // A paused link does not tick.
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 11);
  link->setPaused(false);
  // With frame interval 2, four frames give two ticks: 11 to 13.
  link->setFrameInterval(2);
  for (int i = 0; i < 4; ++i) advance(1.0 / 60);
  EXPECT_EQ(ticks, 13);
  link->invalidate();
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 13);
  EXPECT_DOUBLE_EQ(CACurrentMediaTime(), mclock().monotonic());
}

TEST(CAKeyframeAnimationTest, EndlessBounceKeepsRunningWithoutATimerStorm) {
  auto layer = CALayer::layer();
  layer->setPosition({50, 100});
  CGPath path;
  path.moveTo(50, 100);
  path.addLineTo(50, 60);
  path.addLineTo(50, 100);
  auto bounce = CAKeyframeAnimation::animationWithKeyPath("position");
  bounce->setPath(path);
  bounce->setTimingFunctions({CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseOut),
                              CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseIn)});
  bounce->duration = 1;
  bounce->repeatCount = static_cast<float>(9.223372e18);
  auto rec = std::make_shared<Recorder>();
  bounce->setDelegate(rec);
  bounce->setValueForKey("bounce", "name");
  bounce->setValueForKey(layer, "animatedLayer");
  layer->addAnimation(bounce, "jumpAnimation");
  // At 1 s per cycle, 1000.5 s is the middle of a cycle, the end of the upward leg at y 60; it is
  // still running, so only the start is logged.
  advance(1000.5);  // the top of a jump, a thousand jumps later
  EXPECT_NEAR(layer->presentationLayer()->position().y, 60, 1e-6);
  EXPECT_EQ(rec->events, std::vector<std::string>{"start bounce"});
  // The layer stored as a value on the animation is still there after a thousand cycles.
  EXPECT_EQ(layer->animationForKey("jumpAnimation")->valueForKey("animatedLayer").asObject(), layer);
  layer->removeAllAnimations();
  // removeAllAnimations logs the stop, finished false, before the main loop runs.
  EXPECT_EQ(rec->events, (std::vector<std::string>{"start bounce", "stop- bounce"}));
}

// The page turn's pattern: each leg is a transaction whose animations keep their end value
// while the model is set to it, and the next leg starts from the completion block.
TEST(CATransactionTest, LegsChainedFromCompletionBlocksNeverJump) {
  std::shared_ptr<CALayer> root;
  auto page = layerOnScreen(root);
  auto shade = CALayer::layer();
  page->addSublayer(shade);
  CATransaction::flush();
  // A quarter turn about the y axis.
  const double a = -M_PI / 2;
  std::vector<std::string> log;
  // Runs from leg 1's completion block and opens a transaction of its own while that block runs.
  std::function<void()> leg2 = [&] {
    log.push_back("leg2");
    CATransaction::begin();
    CATransaction::setAnimationDuration(0.25);
    CATransaction::setAnimationTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseOut));
    CATransaction::setCompletionBlock([&] { log.push_back("done"); });
    auto back = CABasicAnimation::animationWithKeyPath("transform.rotation.y");
    back->setFromValue(a);
    back->setToValue(0.0);
    back->fillMode = kCAFillModeForwards;
    back->setRemovedOnCompletion(false);
    page->addAnimation(back, "");
    // The model is set to the end value, so the kept animation and the model agree once it ends.
    page->setTransform(CATransform3DIdentity);
    CATransaction::commit();
  };
  CATransaction::begin();
  CATransaction::setAnimationDuration(0.25);
  CATransaction::setAnimationTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseIn));
  // Runs after leg 1's animations, all 0.25 s long, have ended.
  CATransaction::setCompletionBlock([&] { leg2(); });
  auto up = CABasicAnimation::animationWithKeyPath("transform.rotation.y");
  up->setFromValue(0.0);
  up->setToValue(a);
  up->fillMode = kCAFillModeForwards;
  up->setRemovedOnCompletion(false);
  page->addAnimation(up, "");
  // The model takes leg 1's end angle along with the animation.
  page->setTransform(CATransform3DMakeRotation(a, 0, 1, 0));
  const int n = 15;  // covered shadow sampled at 60 values per second of leg time
  std::vector<CAValue> values;
  // Sixteen evenly spaced key frames of a cosine fall from 1/3, the last set to exactly 0.
  for (int i = 0; i <= n; ++i) values.push_back(i == n ? 0.0 : std::cos(double(i) / n * M_PI / 2) / 3);
  auto covered = CAKeyframeAnimation::animationWithKeyPath("opacity");
  covered->setValues(values);
  covered->fillMode = kCAFillModeForwards;
  covered->setRemovedOnCompletion(false);
  shade->addAnimation(covered, "");
  CATransaction::commit();

  // Reads the rotation back from the presentation layer by key path.
  auto angle = [&] { return page->presentationLayer()->valueForKeyPath("transform.rotation.y").number(); };
  EXPECT_NEAR(angle(), 0, 1e-9);
  mclock().advance(0.125);
  // Eased in: at half time the curve is below half way.
  EXPECT_NEAR(angle(), a * bezierAt(0.42, 0, 1, 1, 0.5), 1e-6);
  EXPECT_NEAR(
      shade->presentationLayer()->opacity(),
      std::cos(0.5 * M_PI / 2) / 3 * 0 +
          [&] {
            // The ease-in curve maps half time to a progress, and times n gives the key-frame
            // position; the opacity is then interpolated between frames i and i + 1.
            double p = bezierAt(0.42, 0, 1, 1, 0.5) * n;  // key frame position after the easing
            int i = int(p);
            double f = p - i;
            return std::cos(double(i) / n * M_PI / 2) / 3 * (1 - f) + std::cos(double(i + 1) / n * M_PI / 2) / 3 * f;
          }(),
      1e-6);
  // At 0.25 s leg 1 ends and the main loop runs its completion, which starts leg 2.
  advance(0.125);
  EXPECT_EQ(log, std::vector<std::string>{"leg2"});
  EXPECT_NEAR(angle(), a, 1e-6);  // leg 2 starts exactly where leg 1 ended
  advance(0.125);
  // The angles are negative, so greater than a * 0.5 means less than half of the turn is left.
  EXPECT_GT(angle(), a * 0.5);  // eased out: past half way back at half time
  advance(0.125);
  // Leg 2's 0.25 s has passed, so its completion has run and the angle is back to 0.
  EXPECT_EQ(log, (std::vector<std::string>{"leg2", "done"}));
  EXPECT_NEAR(angle(), 0, 1e-9);
  // The shade stays on its last key frame, 0, through forward fill.
  EXPECT_NEAR(shade->presentationLayer()->opacity(), 0, 1e-12);
}
