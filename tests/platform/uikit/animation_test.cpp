/*
 * Tests view animations against a test host whose clock only moves when the test advances it.
 * Inside an animation block, setters change the model values at once, while the view's layer holds
 * keyed animations that move the presentation values as time passes. Completion blocks get true
 * when an animation runs its full course. They get false when it is replaced, removed, or its view
 * leaves the window. The cases cover linear timing, begin-from-current-state, empty blocks,
 * delays, the begin/commit style with delegate callbacks, switching animations off, repeat with
 * autoreverse, and hit-testing while animating.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/RunMain.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

TEST(ViewAnimation, ModelChangesAtOncePresentationFollowsTheClockCompletionFinishes) {
  TestHost host;
  auto v = UIView::create(CGRectMake(0, 0, 100, 100));
  host.window()->addSubview(v);
  std::optional<bool> finished;
  UIView::animateWithDuration(
      1.0, 0, UIViewAnimationOptionCurveLinear,
      [&] {
        v->setCenter({150, 50});
        v->setAlpha(0);
      },
      [&](bool f) { finished = f; });
  EXPECT_EQ(v->center(), (CGPoint{150, 50}));  // the model is the end state
  EXPECT_EQ(v->alpha(), 0);
  // The presentation still shows the start: the centre of a 100x100 frame at the origin is (50,
  // 50).
  EXPECT_EQ(v->presentationCenter(), (CGPoint{50, 50}));
  // The view's layer runs the animations.
  ASSERT_TRUE(v->layer()->animationForKey("position"));
  ASSERT_TRUE(v->layer()->animationForKey("opacity"));
  // The layer's model position already holds the end value; only the presentation lags.
  EXPECT_EQ(v->layer()->position(), (CGPoint{150, 50}));
  host.advance(0.5);
  // Linear half-way: 50 + (150 - 50) * 0.5 = 100 for x, and alpha 1 -> 0 gives 0.5.
  EXPECT_NEAR(v->presentationCenter().x, 100, 1e-6);
  EXPECT_NEAR(v->presentationAlpha(), 0.5, 1e-6);
  // An empty optional tests false, so this checks the completion block has not run yet.
  EXPECT_FALSE(finished);
  host.advance(0.5);
  EXPECT_EQ(finished, std::optional<bool>(true));
  EXPECT_EQ(v->presentationCenter(), (CGPoint{150, 50}));
  // Finished animations are taken off the layer, leaving no keys.
  EXPECT_TRUE(v->animationKeys().empty());
}

TEST(ViewAnimation, InterruptedByBeginFromCurrentStateOrRemovalFinishesNo) {
  TestHost host;
  auto v = UIView::create(CGRectMake(0, 0, 100, 100));
  host.window()->addSubview(v);
  std::vector<std::string> log;
  UIView::animateWithDuration(
      1.0, 0, UIViewAnimationOptionCurveLinear,
      [&] {
        v->setCenter({150, 50});
      },
      [&](bool f) { log.push_back(std::string("first ") + (f ? "YES" : "NO")); });
  // Half-way through the first animation, the presentation x is 100.
  host.advance(0.5);
  // A second animation of the same property from where it is now replaces the first.
  UIView::animateWithDuration(
      1.0, 0, UIViewAnimationOptionBeginFromCurrentState | UIViewAnimationOptionCurveLinear,
      [&] {
        v->setCenter({50, 50});
      },
      [&](bool f) { log.push_back(std::string("second ") + (f ? "YES" : "NO")); });
  // The new animation starts from the presented 100, not from the model value of 150.
  EXPECT_NEAR(v->presentationCenter().x, 100, 1e-6);  // starts where the first one was
  // Settling delivers the replaced animation's completion with false.
  host.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"first NO"}));
  host.advance(0.5);
  // The second animation runs 100 -> 50 over one second, so half-way gives 75.
  EXPECT_NEAR(v->presentationCenter().x, 75, 1e-6);
  // Removing the view ends its animations unfinished.
  v->removeFromSuperview();
  host.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"first NO", "second NO"}));
}

// This view is never added to the window; an empty block still completes with true.
TEST(ViewAnimation, NothingToAnimateStillCompletesAndDelayHoldsTheStart) {
  TestHost host;
  auto v = UIView::create(CGRectMake(0, 0, 10, 10));
  std::optional<bool> finished;
  UIView::animateWithDuration(
      0.3, [] {}, [&](bool f) { finished = f; });
  host.settle();
  EXPECT_EQ(finished, std::optional<bool>(true));

  finished.reset();
  UIView::animateWithDuration(
      0.5, 0.5, UIViewAnimationOptionCurveLinear, [&] { v->setAlpha(0); }, [&](bool f) { finished = f; });
  // With a 0.5 delay, nothing has started at 0.4.
  host.advance(0.4);
  EXPECT_EQ(v->presentationAlpha(), 1);  // still waiting
  host.advance(0.35);
  // At 0.75 in total, the animation is 0.25 into its 0.5 duration, so alpha is half-way at 0.5.
  EXPECT_NEAR(v->presentationAlpha(), 0.5, 1e-6);
  // At 1.05 in total, the delay plus the duration of 1.0 has passed.
  host.advance(0.3);
  EXPECT_EQ(finished, std::optional<bool>(true));
}

TEST(ViewAnimation, BeginCommitCallsTheDelegateSelectorsAndCanBeSwitchedOff) {
  TestHost host;
  auto v = UIView::create(CGRectMake(0, 0, 10, 10));
  host.window()->addSubview(v);
  std::vector<std::string> log;
  int context = 7;
  // The context pointer is handed back to the will-start callback, which reads it as an int and
  // logs 7.
  UIView::beginAnimations("slide", &context);
  UIView::setAnimationDuration(0.4);
  UIView::setAnimationCurve(UIViewAnimationCurve::EaseIn);
  UIView::setAnimationWillStartSelector([&](const std::string& id, void* ctx) {
    log.push_back("start " + id + " " + std::to_string(*static_cast<int*>(ctx)));
  });
  UIView::setAnimationDidStopSelector(
      [&](const std::string& id, bool finished, void*) { log.push_back("stop " + id + (finished ? " YES" : " NO")); });
  v->setFrame(CGRectMake(100, 0, 10, 10));
  UIView::commitAnimations();
  host.advance(0.2);
  // At 0.2 of 0.4 the animation has started but not stopped.
  EXPECT_EQ(log, (std::vector<std::string>{"start slide 7"}));
  // Ease-in is behind linear half-way.
  EXPECT_LT(v->presentationFrame().origin.x, 50);
  // At 0.45 in total it has passed 0.4, so the stop callback reports finished.
  host.advance(0.25);
  EXPECT_EQ(log, (std::vector<std::string>{"start slide 7", "stop slide YES"}));

  // With animations switched off, the block's change lands on the presentation at once.
  UIView::setAnimationsEnabled(false);
  UIView::animateWithDuration(1, [&] { v->setAlpha(0.2); });
  EXPECT_EQ(v->presentationAlpha(), 0.2);
  UIView::setAnimationsEnabled(true);
  // Wrapping the call in performWithoutAnimation has the same effect while animations are on.
  UIView::performWithoutAnimation([&] { UIView::animateWithDuration(1, [&] { v->setAlpha(0.4); }); });
  EXPECT_EQ(v->presentationAlpha(), 0.4);
}

TEST(ViewAnimation, RepeatAndAutoreverseRunUntilRemoved) {
  TestHost host;
  auto v = UIView::create(CGRectMake(0, 0, 10, 10));
  host.window()->addSubview(v);
  std::optional<bool> finished;
  UIView::animateWithDuration(
      1, 0, UIViewAnimationOptionRepeat | UIViewAnimationOptionAutoreverse | UIViewAnimationOptionCurveLinear,
      [&] { v->setAlpha(0); }, [&](bool f) { finished = f; });
  // Autoreverse takes one second down and one back up, so at 1.5 alpha has climbed half-way from 0
  // to 0.5.
  host.advance(1.5);  // back on the way up
  EXPECT_NEAR(v->presentationAlpha(), 0.5, 1e-6);
  // A repeating animation never finishes on its own.
  host.advance(10);
  EXPECT_FALSE(finished);
  // Removing the animations ends them unfinished, so the completion gets false once settled.
  v->removeAllAnimations();
  host.settle();
  EXPECT_EQ(finished, std::optional<bool>(false));
}

TEST(ViewAnimation, AnimatingViewsIgnoreTouchesUnlessAllowed) {
  TestHost host;
  auto v = UIView::create(CGRectMake(0, 0, 100, 100));
  host.window()->addSubview(v);
  UIView::animateWithDuration(1, [&] { v->setAlpha(0.5); });
  // While an animation runs without AllowUserInteraction, hit-testing does not return the view.
  EXPECT_NE(host.window()->hitTest({50, 50}, nullptr), v);
  host.advance(1);
  EXPECT_EQ(host.window()->hitTest({50, 50}, nullptr), v);
  // AllowUserInteraction keeps the view hittable during the animation; a null completion is
  // accepted.
  UIView::animateWithDuration(
      1, 0, UIViewAnimationOptionAllowUserInteraction, [&] { v->setAlpha(1); }, nullptr);
  EXPECT_EQ(host.window()->hitTest({50, 50}, nullptr), v);
}

}  // namespace
