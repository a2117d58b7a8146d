/*
 * Drives gesture recognizers through TestHost, which feeds synthetic taps, pans, swipes and long
 * presses into its window and advances a clock. The tests check what reaches recognizers, view
 * touch methods and action callbacks. They cover delivery order and touch cancellation, the timing
 * and movement rules of tap, pan, swipe and long press, and failure requirements between
 * recognizers. They also cover exclusivity with delegate overrides, and a button inside a view
 * that has a tap recognizer. Callbacks write into local vectors or counters captured by reference,
 * and the assertions read these after each gesture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;
using State = UIGestureRecognizerState;

namespace {

// Logs its own touch methods.
class TouchView : public UIView {
 public:
  // Each touch method only appends to the shared log, so the log shows how view calls interleave
  // with the recognizer's entries.
  TouchView(const CGRect& frame, std::vector<std::string>* log) : UIView(frame), log_(log) {}
  void touchesBegan(const UITouchSet&, UIEvent*) override { log_->push_back("view began"); }
  void touchesMoved(const UITouchSet&, UIEvent*) override { log_->push_back("view moved"); }
  void touchesEnded(const UITouchSet&, UIEvent*) override { log_->push_back("view ended"); }
  void touchesCancelled(const UITouchSet&, UIEvent*) override { log_->push_back("view cancelled"); }

 private:
  std::vector<std::string>* log_;
};

// A custom recognizer: recognizes when the finger lifts after moving right.
class RightwardsRecognizer : public UIGestureRecognizer {
 public:
  explicit RightwardsRecognizer(std::vector<std::string>* log, Action a)
      : UIGestureRecognizer(std::move(a)), log_(log) {}
  void touchesBegan(const UITouchSet& t, UIEvent*) override {
    log_->push_back("gr began");
    // Records where the first touch started, with nullptr as the view, so touchesEnded compares
    // the end point in the same coordinates.
    start_ = t.front()->locationInView(nullptr);
  }
  void touchesMoved(const UITouchSet&, UIEvent*) override { log_->push_back("gr moved"); }
  void touchesEnded(const UITouchSet& t, UIEvent*) override {
    log_->push_back("gr ended");
    // Lifting to the right of the start recognizes; lifting level with it or to the left fails.
    setState(t.front()->locationInView(nullptr).x > start_.x ? State::Recognized : State::Failed);
  }
  // Logging reset shows that the recognizer is reset after every finished gesture, whether it
  // recognized or failed.
  void reset() override { log_->push_back("gr reset"); }

 private:
  std::vector<std::string>* log_;
  CGPoint start_;
};

// Starts out allowing touches and beginning but refusing simultaneous recognition; tests change
// one field at a time.
struct Delegate : UIGestureRecognizerDelegate {
  bool simultaneous = false;
  bool receive = true;
  bool begin = true;
  bool gestureRecognizerShouldBegin(UIGestureRecognizer&) override { return begin; }
  bool gestureRecognizerShouldReceiveTouch(UIGestureRecognizer&, UITouch&) override { return receive; }
  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(UIGestureRecognizer&,
                                                                           UIGestureRecognizer&) override {
    return simultaneous;
  }
};

// A two-step rightward pan gives two move pairs. Each touch reaches the recognizer before the
// view. Once the recognizer recognizes, the view's touches are cancelled, then the action runs,
// and then reset follows.
TEST(Gestures, RecognizersSeeTouchesBeforeTheViewAndCancelItsTouches) {
  TestHost host;
  std::vector<std::string> log;
  auto view = std::make_shared<TouchView>(CGRectMake(0, 0, 200, 200), &log);
  host.window()->addSubview(view);
  auto gr = std::make_shared<RightwardsRecognizer>(
      &log, [&](UIGestureRecognizer& r) { log.push_back("action " + std::to_string(static_cast<int>(r.state()))); });
  view->addGestureRecognizer(gr);
  host.pan({10, 10}, {60, 10}, 0.2, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"gr began", "view began", "gr moved", "view moved", "gr moved", "view moved",
                                           "gr ended", "view cancelled", "action 3", "gr reset"}));
  // Without cancelling the view's touches, and a gesture that fails: the view ends normally.
  log.clear();
  // With cancelling off and a leftward pan that fails, the view gets touchesEnded and no action
  // runs, but reset still follows.
  gr->setCancelsTouchesInView(false);
  host.pan({60, 10}, {10, 10}, 0.2, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"gr began", "view began", "gr moved", "view moved", "gr ended", "view ended",
                                           "gr reset"}));
}

// single waits for twice to fail, so after one tap nothing fires until the host clock passes the
// maximum tap interval.
TEST(Gestures, TapNeedsItsTapsAndTouchesAndStaysStill) {
  TestHost host;
  auto view = UIView::create(CGRectMake(0, 0, 320, 400));
  host.window()->addSubview(view);
  int singles = 0, doubles = 0;
  auto single = std::make_shared<UITapGestureRecognizer>([&](UIGestureRecognizer&) { ++singles; });
  auto twice = std::make_shared<UITapGestureRecognizer>([&](UIGestureRecognizer&) { ++doubles; });
  twice->setNumberOfTapsRequired(2);
  single->requireGestureRecognizerToFail(twice);
  view->addGestureRecognizer(single);
  view->addGestureRecognizer(twice);

  host.tap({100, 100});
  EXPECT_EQ(singles, 0) << "waits for the double tap to fail";
  host.advance(UITapGestureRecognizer::kMaximumTapInterval + 0.01);
  EXPECT_EQ(singles, 1);
  EXPECT_EQ(doubles, 0);

  // Two taps 0.1 s apart and about two points apart make a double tap. Its success makes single
  // fail rather than fire.
  host.tap({100, 100});
  host.advance(0.1);
  host.tap({102, 101});
  host.advance(1);
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(singles, 1) << "the double tap made the single one fail";

  // A finger that wanders is no tap.
  host.pan({100, 100}, {100, 130}, 0.1, 3);
  host.advance(1);
  EXPECT_EQ(singles, 1);
}

// Velocity and translation are read inside the Ended callback, in view's coordinates, and are
// timed by the host clock.
TEST(Gestures, PanReportsTranslationAndVelocityFromTheClock) {
  TestHost host;
  auto view = UIView::create(CGRectMake(0, 0, 320, 400));
  host.window()->addSubview(view);
  std::vector<State> states;
  CGPoint endVelocity, endTranslation;
  auto pan = std::make_shared<UIPanGestureRecognizer>([&](UIGestureRecognizer& r) {
    auto& p = static_cast<UIPanGestureRecognizer&>(r);
    states.push_back(r.state());
    if (r.state() == State::Ended) {
      endVelocity = p.velocityInView(view.get());
      endTranslation = p.translationInView(view.get());
    }
  });
  view->addGestureRecognizer(pan);
  // 150 points right and 30 up in half a second: 300 and -60 points per second.
  host.pan({50, 200}, {200, 170}, 0.5, 10);
  // At least three states must arrive: Began first, then a Changed, and Ended last.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), State::Began);
  EXPECT_EQ(states[1], State::Changed);
  EXPECT_EQ(states.back(), State::Ended);
  EXPECT_NEAR(endVelocity.x, 300, 1e-6);
  EXPECT_NEAR(endVelocity.y, -60, 1e-6);
  EXPECT_EQ(endTranslation, (CGPoint{150, -30}));

  // A slower drag, with the translation reset half-way.
  bool reset = false;
  // addTarget adds a second action while the first one still records states. Once the translation
  // reaches 50, it is zeroed, so the final translation counts only the last 50 of the 100 points.
  // Velocity stays at 100 points over one second.
  pan->addTarget(nullptr, [&](UIGestureRecognizer& r) {
    auto& p = static_cast<UIPanGestureRecognizer&>(r);
    if (!reset && p.translationInView(view.get()).x >= 50) {
      p.setTranslation({0, 0}, view.get());
      reset = true;
    }
    if (r.state() == State::Ended) {
      endVelocity = p.velocityInView(view.get());
      endTranslation = p.translationInView(view.get());
    }
  });
  host.pan({0, 0}, {100, 0}, 1.0, 10);
  EXPECT_NEAR(endVelocity.x, 100, 1e-6);
  EXPECT_EQ(endTranslation, (CGPoint{50, 0}));
  // Moving less than the hysteresis never begins.
  states.clear();
  // A 5-point diagonal move stays under the pan's threshold, so no callback runs at all.
  host.pan({10, 10}, {15, 15}, 0.2, 4);
  EXPECT_TRUE(states.empty());
}

// The mask combines left and up. Each direction is swiped alone, and only the two in the mask may
// fire, once each.
TEST(Gestures, SwipeRecognizesItsDirectionsOnly) {
  TestHost host;
  auto view = UIView::create(CGRectMake(0, 0, 320, 568));
  host.window()->addSubview(view);
  std::vector<std::string> seen;
  auto leftOrUp = std::make_shared<UISwipeGestureRecognizer>([&](UIGestureRecognizer&) { seen.push_back("left/up"); });
  leftOrUp->setDirection(UISwipeGestureRecognizerDirectionLeft | UISwipeGestureRecognizerDirectionUp);
  view->addGestureRecognizer(leftOrUp);
  struct Case {
    UISwipeGestureRecognizerDirection dir;
    bool recognized;
  } cases[] = {{UISwipeGestureRecognizerDirectionLeft, true},
               {UISwipeGestureRecognizerDirectionUp, true},
               {UISwipeGestureRecognizerDirectionRight, false},
               {UISwipeGestureRecognizerDirectionDown, false}};
  for (auto& c : cases) {
    seen.clear();
    host.swipe(c.dir);
    EXPECT_EQ(seen.size(), c.recognized ? 1u : 0u) << c.dir;
  }
  // Too slow is a drag, not a swipe.
  seen.clear();
  host.pan({200, 300}, {50, 300}, 2.0, 20);
  EXPECT_TRUE(seen.empty());
}

// The 0.8 s minimum is checked against the host clock. A 0.5 s press lifts too early, while a held
// touch begins at 0.81 s from the clock alone, with no touch event.
TEST(Gestures, LongPressGoesThroughEveryState) {
  TestHost host;
  auto view = UIView::create(CGRectMake(0, 0, 320, 568));
  host.window()->addSubview(view);
  std::vector<State> states;
  auto press =
      std::make_shared<UILongPressGestureRecognizer>([&](UIGestureRecognizer& r) { states.push_back(r.state()); });
  press->setMinimumPressDuration(0.8);
  view->addGestureRecognizer(press);

  host.longPress({100, 100}, 0.5);
  EXPECT_TRUE(states.empty()) << "lifted too early";

  auto& w = *host.window();
  w.touchDown(1, {100, 100});
  host.advance(0.79);
  EXPECT_TRUE(states.empty());
  host.advance(0.02);
  EXPECT_EQ(states, (std::vector<State>{State::Began}));
  w.touchMove(1, {140, 100});  // after beginning it may move freely
  w.touchUp(1, {140, 100});
  host.settle();
  EXPECT_EQ(states, (std::vector<State>{State::Began, State::Changed, State::Ended}));

  // Moving beyond the allowable movement before the time fails it.
  states.clear();
  w.touchDown(1, {100, 100});
  // A 15-point move before the press duration fails the gesture, so holding on for a full second
  // afterwards never begins it.
  w.touchMove(1, {100, 115});
  host.advance(1);
  w.touchUp(1, {100, 115});
  host.settle();
  EXPECT_TRUE(states.empty());
  // A cancelled touch cancels a begun press.
  w.touchDown(1, {100, 100});
  host.advance(1);
  w.touchCancel(1);
  host.settle();
  EXPECT_EQ(states, (std::vector<State>{State::Began, State::Cancelled}));
}

// A rightward swipe also moves far enough for the pan on the same view. Without a delegate, only
// one may recognize, and the pan begins first.
TEST(Gestures, OnlyOneRecognizesUnlessTheDelegateAllowsBoth) {
  TestHost host;
  auto view = UIView::create(CGRectMake(0, 0, 320, 568));
  host.window()->addSubview(view);
  int pans = 0, swipes = 0;
  auto pan = std::make_shared<UIPanGestureRecognizer>([&](UIGestureRecognizer& r) {
    if (r.state() == State::Began) ++pans;
  });
  auto swipe = std::make_shared<UISwipeGestureRecognizer>([&](UIGestureRecognizer&) { ++swipes; });
  view->addGestureRecognizer(pan);
  view->addGestureRecognizer(swipe);
  host.swipe(UISwipeGestureRecognizerDirectionRight);
  EXPECT_EQ(pans + swipes, 1);
  EXPECT_EQ(pans, 1) << "the pan began first";

  auto delegate = std::make_shared<Delegate>();
  delegate->simultaneous = true;
  // Allowing simultaneous recognition on the pan's delegate alone is enough to let both recognize.
  pan->setDelegate(delegate);
  pans = swipes = 0;
  host.swipe(UISwipeGestureRecognizerDirectionRight);
  EXPECT_EQ(pans, 1);
  EXPECT_EQ(swipes, 1);

  // Refusing the touch or the beginning keeps the pan out.
  delegate->simultaneous = false;
  // With receive false, the pan gets no touches; with begin false, it may not begin. Either way
  // only the swipe fires.
  delegate->receive = false;
  pans = swipes = 0;
  host.swipe(UISwipeGestureRecognizerDirectionRight);
  EXPECT_EQ(pans, 0);
  EXPECT_EQ(swipes, 1);
  delegate->receive = true;
  delegate->begin = false;
  pans = swipes = 0;
  host.swipe(UISwipeGestureRecognizerDirectionRight);
  EXPECT_EQ(pans, 0);
  EXPECT_EQ(swipes, 1);
  // A disabled recognizer gets nothing.
  swipe->setEnabled(false);
  swipes = 0;
  host.swipe(UISwipeGestureRecognizerDirectionRight);
  EXPECT_EQ(swipes, 0);
}

// Tapping the button fires its TouchUpInside action and not the container's tap recognizer. A tap
// elsewhere in the container fires only the recognizer.
TEST(Gestures, AButtonKeepsItsTapFromAnAncestorsTapRecognizer) {
  TestHost host;
  auto container = UIView::create(CGRectMake(0, 0, 320, 568));
  host.window()->addSubview(container);
  int taps = 0, presses = 0;
  container->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([&](UIGestureRecognizer&) { ++taps; }));
  auto button = UIButton::create(CGRectMake(100, 100, 80, 40));
  button->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++presses; }, UIControlEventTouchUpInside);
  container->addSubview(button);
  host.tap(*button);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(taps, 0);
  host.tap({10, 10});
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(presses, 1);
}

}  // namespace
