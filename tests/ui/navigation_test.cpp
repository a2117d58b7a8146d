/*
 * Tests stack navigation controllers that slide screens in and out. A push slides the new screen
 * in from the right over half a second while the covered screen shrinks to 0.9 and a black mask
 * under the top screen rises to alpha 0.8. A pop does the reverse, and a back-drag on the top
 * screen either pops or rolls back. The Stack fixture builds a stack in a test window. The tests
 * step the host's clock, read both model and presentation values of views, and cover completion
 * blocks, back-drags refused over the login and home screens, popBack presses and pops that arrive
 * in the middle of a slide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/foundation/Sandbox.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "ui/navigation/FlipCustomNavigationController.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A plain screen of one colour that answers the class name it is given.
class Screen : public UIViewController {
 public:
  explicit Screen(std::string name = "Screen", std::shared_ptr<UIColor> colour = UIColor::whiteColor())
      : name_(std::move(name)), colour_(std::move(colour)) {}
  void viewDidLoad() override { view()->setBackgroundColor(colour_); }
  // className returns the given name, so one test class can pose as LoginViewController or
  // HVFlipChannelsViewController, the names whose screens the tests expect to get no working
  // back-drag.
  std::string className() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<UIColor> colour_;
};

std::shared_ptr<Screen> screen(const std::string& name = "Screen") { return std::make_shared<Screen>(name); }

// Element a of the transform is the horizontal scale, which is what the covered screen's shrink
// changes.
double scaleOf(const std::shared_ptr<UIViewController>& c) { return c->view()->transform().a; }

constexpr double kWidth = 320;  // the test screen
constexpr double kEps = 1e-9;

// A stack in a window with `depth` screens pushed (and settled) above the root.
template <typename Nav>
struct Stack {
  TestHost host;
  std::shared_ptr<Nav> nav;
  std::vector<std::shared_ptr<UIViewController>> screens;
  // screens[0] becomes the root. Each further screen is pushed and followed by 0.6 s, longer than
  // the half-second slide, so each push ends before the next starts.
  explicit Stack(std::vector<std::shared_ptr<UIViewController>> all) : screens(std::move(all)) {
    nav = std::make_shared<Nav>(screens[0]);
    host.setRootViewController(nav);
    for (std::size_t i = 1; i < screens.size(); ++i) {
      nav->pushViewController(screens[i]);
      host.advance(0.6);
    }
  }
};

using Sliding = Stack<SlidingNavigationController>;
using Flip = Stack<FlipCustomNavigationController>;

TEST(SlidingNavigation, PushSlidesInOverHalfASecondShrinkingAndMaskingTheCoveredScreen) {
  Sliding s({screen("Root")});
  auto pushed = screen("Pushed");
  int blocks = 0;
  s.nav->pushViewController(pushed, [&] { ++blocks; });
  EXPECT_TRUE(s.nav->isAnimationInProgress());
  // The model frame already holds the end position while only the layer animates, so the slide's
  // progress must be read from the presentation frame.
  EXPECT_EQ(pushed->view()->frame().origin.x, 0);  // model value at its end; the layer animates
  s.host.advance(0.25);
  EXPECT_EQ(s.nav->viewControllers().size(), 1u);
  double midX = pushed->view()->presentationFrame().origin.x;
  EXPECT_GT(midX, 0);
  EXPECT_LT(midX, kWidth);
  EXPECT_GT(s.nav->blackMask()->presentationAlpha(), 0);
  EXPECT_LT(s.nav->blackMask()->presentationAlpha(), 0.8);
  s.host.advance(0.2);
  // At 0.45 s the stack still has one entry. It gets its second only at 0.51 s, after the 0.5 s
  // slide, and the completion block runs then.
  EXPECT_EQ(s.nav->viewControllers().size(), 1u) << "the stack grows only at the end of the slide";
  s.host.advance(0.06);
  ASSERT_EQ(s.nav->viewControllers().size(), 2u);
  EXPECT_FALSE(s.nav->isAnimationInProgress());
  EXPECT_EQ(blocks, 1);
  // The covered screen ends at scale 0.9 and the mask at alpha 0.8, the full values of a finished
  // slide.
  EXPECT_NEAR(scaleOf(s.screens[0]), 0.9, kEps);
  EXPECT_NEAR(s.nav->blackMask()->alpha(), 0.8, kEps);
  EXPECT_TRUE(CGRectEqualToRect(pushed->view()->presentationFrame(), s.nav->view()->bounds()));
  EXPECT_EQ(pushed->parentViewController(), s.nav);
  // The mask lies directly below the top screen.
  auto& subs = s.nav->view()->subviews();
  ASSERT_GE(subs.size(), 2u);
  EXPECT_EQ(subs[subs.size() - 1], pushed->view());
  EXPECT_EQ(subs[subs.size() - 2], s.nav->blackMask());
  // Each pushed screen gets exactly one recognizer, for its back-drag.
  EXPECT_EQ(pushed->view()->gestureRecognizers().size(), 1u);
  EXPECT_TRUE(s.screens[0]->view()->gestureRecognizers().empty()) << "the root never gets a back-drag";
  EXPECT_EQ(slidingNavigationController(*pushed), s.nav);
}

TEST(SlidingNavigation, PopSlidesOutOverHalfASecondAndRestoresTheCoveredScreen) {
  Sliding s({screen("Root"), screen("Top")});
  auto top = s.screens[1];
  int blocks = 0;
  s.nav->popViewControllerWithCompletion([&] { ++blocks; });
  s.host.advance(0.45);
  // A pop also takes 0.5 s. The top screen leaves the stack and the block runs only at the end.
  EXPECT_EQ(s.nav->viewControllers().size(), 2u);
  EXPECT_EQ(blocks, 0);
  s.host.advance(0.06);
  EXPECT_EQ(s.nav->viewControllers().size(), 1u);
  EXPECT_EQ(blocks, 1);
  EXPECT_FALSE(s.nav->isAnimationInProgress());
  // The covered screen gets its full scale back, the mask is cleared, and the popped screen is
  // detached from its view hierarchy and its parent.
  EXPECT_NEAR(scaleOf(s.screens[0]), 1.0, kEps);
  EXPECT_NEAR(s.nav->blackMask()->alpha(), 0, kEps);
  EXPECT_EQ(top->view()->superview(), nullptr);
  EXPECT_EQ(top->parentViewController(), nullptr);
  EXPECT_EQ(slidingNavigationController(*top), nullptr);

  // Only the root left: nothing happens and the block never runs.
  s.nav->popViewControllerWithCompletion([&] { ++blocks; });
  s.host.advance(0.6);
  EXPECT_EQ(s.nav->viewControllers().size(), 1u);
  EXPECT_EQ(blocks, 1);
  EXPECT_FALSE(s.nav->isAnimationInProgress());
}

// A drag to `translation` and its release at `velocity`: pop or roll back.
struct Release {
  // translation is where the top screen's left edge is dropped, in points from the left. velocity
  // is the horizontal release speed, positive to the right.
  const char* name;
  double translation;
  double velocity;
  bool pops;
};

// A rightward flick above 100 pops and a leftward flick below -100 rolls back. Otherwise the
// screen pops only if its left edge is past 160, half the width. The fractional part of the speed
// is dropped first: 100.9 counts as 100, so at one third, about 106.7, it rolls back, while 101
// pops.
TEST(SlidingNavigation, ReleaseDecidesByVelocityThenByHalfTheWidth) {
  const Release cases[] = {
      {"slow release at one third rolls back (100.9 counts as 100)", kWidth / 3, 100.9, false},
      {"a flick of 101 rightwards pops at one third", kWidth / 3, 101.0, true},
      {"a leftward flick rolls back even far out", 250, -101.0, false},
      {"a slow leftward release past half pops", 200, -100.9, true},
      {"left edge exactly at half the width rolls back", kWidth / 2, 0, false},
      {"just past half pops", kWidth / 2 + 0.5, 0, true},
      {"a slow release near the start rolls back", 40, 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sliding s({screen("Root"), screen("Top")});
    auto top = s.screens[1];
    s.nav->dragWithTranslation(0, 0, UIGestureRecognizerState::Began);
    s.nav->dragWithTranslation(c.translation, c.velocity, UIGestureRecognizerState::Changed);
    EXPECT_NEAR(top->view()->frame().origin.x, c.translation, kEps);
    // p is the share of the width not uncovered by the top screen. At 80 points p is 0.75, so the
    // covered screen is at 0.925 and the mask at 0.6.
    double p = (kWidth - c.translation) / kWidth;
    EXPECT_NEAR(s.nav->percentageOffsetFromLeft(), p, kEps);
    EXPECT_NEAR(scaleOf(s.screens[0]), 1 - p * 0.1, kEps);
    EXPECT_NEAR(s.nav->blackMask()->alpha(), p * 0.8, kEps);
    s.nav->dragWithTranslation(c.translation, c.velocity, UIGestureRecognizerState::Ended);
    EXPECT_TRUE(s.nav->isAnimationInProgress());
    if (c.pops) {
      s.host.advance(0.45);
      EXPECT_EQ(s.nav->viewControllers().size(), 2u);
      s.host.advance(0.06);
      EXPECT_EQ(s.nav->viewControllers().size(), 1u);
      EXPECT_NEAR(scaleOf(s.screens[0]), 1.0, kEps);
    } else {
      // Roll back: 0.3 s back to x = 0 with the covered screen at 0.9 and the mask at 0.8.
      s.host.advance(0.25);
      EXPECT_TRUE(s.nav->isAnimationInProgress());
      s.host.advance(0.06);
      EXPECT_FALSE(s.nav->isAnimationInProgress());
      EXPECT_EQ(s.nav->viewControllers().size(), 2u);
      EXPECT_NEAR(top->view()->presentationFrame().origin.x, 0, kEps);
      EXPECT_NEAR(scaleOf(s.screens[0]), 0.9, kEps);
      EXPECT_NEAR(s.nav->blackMask()->alpha(), 0.8, kEps);
    }
  }
}

TEST(SlidingNavigation, LeftwardDragKeepsTheTopAtRestAndShrinksTheCoveredScreenFurther) {
  Sliding s({screen("Root"), screen("Top")});
  // Dragged left by 64, the top screen stays at 0, yet p grows past 1 to 384/320 = 1.2, so the
  // covered screen shrinks to 0.88 and the mask reaches 0.96.
  s.nav->dragWithTranslation(-64, -10, UIGestureRecognizerState::Changed);
  EXPECT_EQ(s.screens[1]->view()->frame().origin.x, 0);
  EXPECT_NEAR(s.nav->percentageOffsetFromLeft(), 1.2, kEps);
  EXPECT_NEAR(scaleOf(s.screens[0]), 0.88, kEps);
  EXPECT_NEAR(s.nav->blackMask()->alpha(), 0.96, kEps);
}

TEST(SlidingNavigation, SlidingRectsAndBounds) {
  Sliding s({screen("Root")});
  // In landscape the width and height of the bounds are swapped.
  CGRect b = s.nav->viewBoundsWithOrientation(UIInterfaceOrientation::Portrait);
  EXPECT_EQ(b.size.width, kWidth);
  CGRect land = s.nav->viewBoundsWithOrientation(UIInterfaceOrientation::LandscapeLeft);
  EXPECT_EQ(land.size.width, b.size.height);
  EXPECT_EQ(land.size.height, b.size.width);
  // The sliding rect's x is the width times (1 - offset): 320 × 0.75 = 240. At an offset of 1.5
  // that would be -160, and 0 is returned instead.
  EXPECT_TRUE(CGRectEqualToRect(s.nav->getSlidingRectWithPercentageOffset(0.25, UIInterfaceOrientation::Portrait),
                                CGRectMake(240, 0, kWidth, b.size.height)));
  EXPECT_EQ(s.nav->getSlidingRectWithPercentageOffset(1.5, UIInterfaceOrientation::Portrait).origin.x, 0);
  // Only portrait is accepted for rotation.
  EXPECT_TRUE(s.nav->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::Portrait));
  EXPECT_FALSE(s.nav->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::LandscapeRight));
}

// The platform reporting a slide as cut short must not leave the stack frozen.
TEST(SlidingNavigation, SlideReportedUnfinishedStillEndsAndNavigationGoesOn) {
  Sliding s({screen("Root")});
  auto pushed = screen("Pushed");
  int blocks = 0;
  s.nav->pushViewController(pushed, [&] { ++blocks; });
  s.host.advance(0.2);
  // Removing the animations ends the slide with finished = NO. The settle lets that completion
  // run, and the push must still finish: stack grown, block run once, back-drag added.
  s.nav->view()->removeAllAnimations();  // finished = NO
  s.host.settle();
  EXPECT_FALSE(s.nav->isAnimationInProgress());
  EXPECT_EQ(s.nav->viewControllers().size(), 2u);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(pushed->view()->gestureRecognizers().size(), 1u);

  // A cut-short roll back and pop end the same way.
  s.nav->dragWithTranslation(50, 0, UIGestureRecognizerState::Ended);
  ASSERT_TRUE(s.nav->isAnimationInProgress());
  s.nav->view()->removeAllAnimations();
  s.host.settle();
  EXPECT_FALSE(s.nav->isAnimationInProgress());

  s.nav->popViewControllerWithCompletion([&] { ++blocks; });
  s.host.advance(0.1);
  s.nav->view()->removeAllAnimations();
  s.host.settle();
  EXPECT_FALSE(s.nav->isAnimationInProgress());
  EXPECT_EQ(s.nav->viewControllers().size(), 1u);
  EXPECT_EQ(blocks, 2);
  // A new push after the cut-short slides still works, so no in-progress flag was left set.
  s.nav->pushViewController(screen());
  s.host.advance(0.6);
  EXPECT_EQ(s.nav->viewControllers().size(), 2u);
}

TEST(SlidingNavigation, NullCompletionBlocksAreAllowed) {
  // The Flip controller is used here with a root and two screens, so that three pops of different
  // kinds, ending with one that is not animated and needs no time, bring it back to the root.
  Flip f({screen("Root"), screen("A"), screen("B")});
  f.nav->pushViewController(screen("C"), nullptr);
  f.host.advance(0.6);
  f.nav->popViewControllerWithCompletion(nullptr);
  f.host.advance(0.6);
  f.nav->popViewControllerAnimated(true, nullptr);
  f.host.advance(0.6);
  f.nav->popViewControllerAnimated(false, nullptr);
  EXPECT_EQ(f.nav->viewControllers().size(), 1u);
  EXPECT_FALSE(f.nav->isAnimationInProgress());
}

TEST(SlidingNavigation, DraggingIsIgnoredDuringASlide) {
  Sliding s({screen("Root"), screen("Top")});
  s.nav->dragWithTranslation(100, 0, UIGestureRecognizerState::Ended);  // rolls back
  s.host.advance(0.1);
  CGRect during = s.screens[1]->view()->frame();
  // A fast release during the roll back must leave the top screen's frame exactly as it was, and
  // the roll back still ends with both screens in the stack.
  s.nav->dragWithTranslation(200, 500, UIGestureRecognizerState::Ended);
  EXPECT_TRUE(CGRectEqualToRect(s.screens[1]->view()->frame(), during));
  s.host.advance(0.3);
  EXPECT_EQ(s.nav->viewControllers().size(), 2u);
}

TEST(SlidingNavigation, AFingerDragsTheTopScreenBackAndAMidSlideScreenshotShowsBothScreens) {
  // The two screens have distinct colours so the half-way screenshot shows which is which.
  Sliding s({std::make_shared<Screen>("Root", UIColor::colorWithRed(0.1, 0.4, 0.9, 1))});
  auto top = std::make_shared<Screen>("Top", UIColor::colorWithRed(0.95, 0.6, 0.1, 1));
  s.nav->pushViewController(top);
  s.host.advance(0.25);
  std::string shot = (std::filesystem::path(platform::Sandbox::root()) / "tollivance-slide-mid.png").string();
  ASSERT_TRUE(s.host.screenshot(shot));
  // When an environment variable names a folder, the screenshot is also copied there.
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(shot, std::string(keep) + "/slide-mid.png",
                               std::filesystem::copy_options::overwrite_existing);
  // Half way: the root shrunk and darkened at the left, the pushed screen covering the right half.
  std::string reference = tollivance_test::sourceDir() + "/tests/ui/reference/slide-mid.png";
  // When this environment variable is set, the reference is overwritten with the current shot
  // before the comparison.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
  // 0.25 s plus 0.3 s takes the push past its half-second end.
  s.host.advance(0.3);
  ASSERT_EQ(s.nav->viewControllers().size(), 2u);

  // A mostly vertical pan never begins.
  s.host.pan(CGPointMake(100, 100), CGPointMake(110, 400), 0.5);
  EXPECT_EQ(top->view()->frame().origin.x, 0);
  EXPECT_FALSE(s.nav->isAnimationInProgress());

  // A slow drag to a quarter of the width rolls back.
  s.host.pan(CGPointMake(20, 300), CGPointMake(100, 300), 1.0, 20);
  EXPECT_TRUE(s.nav->isAnimationInProgress());
  s.host.advance(0.35);
  EXPECT_EQ(s.nav->viewControllers().size(), 2u);
  EXPECT_EQ(top->view()->frame().origin.x, 0);

  // A quick rightward drag pops.
  s.host.pan(CGPointMake(20, 300), CGPointMake(120, 300), 0.25);
  s.host.advance(0.55);
  EXPECT_EQ(s.nav->viewControllers().size(), 1u);
}

TEST(SlidingNavigation, ATouchArrivingDuringASlideIsRefused) {
  Sliding s({screen("Root"), screen("A"), screen("B")});
  auto a = s.screens[1];
  // B is popped, and the touch goes down while B still slides out over A.
  s.nav->popViewController();  // B slides out over A
  s.host.window()->touchDown(1, CGPointMake(40, 300));
  s.host.settle();
  for (int i = 1; i <= 40; ++i) {
    tollivance_test::clock().advance(0.025);
    s.host.window()->touchMove(1, CGPointMake(40 + i * 5, 300));
    s.host.settle();
  }
  s.host.window()->touchUp(1, CGPointMake(240, 300));
  s.host.advance(0.6);
  // The drag from 40 to 240 starts during the slide and must be refused for its whole length, even
  // after B's pop ends, or A would be popped too.
  ASSERT_EQ(s.nav->viewControllers().size(), 2u) << "the refused touch must not pop A as well";
  EXPECT_EQ(a->view()->frame().origin.x, 0);
}

TEST(SlidingNavigation, ControllersInsideANavigationControllerFindTheStack) {
  auto inner = screen("Inner");
  auto navigation = UINavigationController::create(inner);
  Sliding s({screen("Root")});
  s.nav->pushViewController(navigation);
  s.host.advance(0.6);
  // The lookup goes up through the UINavigationController holding the inner screen. A screen
  // outside any stack gives null.
  EXPECT_EQ(slidingNavigationController(*inner), s.nav);
  EXPECT_EQ(slidingNavigationController(*navigation), s.nav);
  EXPECT_EQ(slidingNavigationController(*screen()), nullptr);
}

TEST(FlipCustomNavigation, PopToRootOverFourScreensRunsItsBlockOnceAsTheLastSlideStarts) {
  Flip f({screen("LoginViewController"), screen("HVFlipChannelsViewController"), screen("A"), screen("B")});
  int blocks = 0;
  // Four screens: two are popped at once, and the block runs as the third slide starts, while two
  // screens remain. The root's scale is back to 1 only when that last slide ends.
  f.nav->popToRootViewControllerWithCompletion([&] {
    ++blocks;
    EXPECT_EQ(f.nav->viewControllers().size(), 2u) << "runs before the last screen leaves the stack";
  });
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(f.nav->viewControllers().size(), 2u) << "two pops at once, the third slides";
  EXPECT_TRUE(f.nav->isAnimationInProgress());
  f.host.advance(0.45);
  EXPECT_EQ(f.nav->viewControllers().size(), 2u);
  f.host.advance(0.06);
  EXPECT_EQ(f.nav->viewControllers().size(), 1u);
  EXPECT_EQ(blocks, 1);
  EXPECT_NEAR(scaleOf(f.screens[0]), 1.0, kEps);
  EXPECT_FALSE(f.nav->isAnimationInProgress());

  f.nav->popToRootViewControllerWithCompletion([&] { ++blocks; });
  f.host.advance(0.6);
  // With only the root, popToRoot does nothing and its block never runs.
  EXPECT_EQ(blocks, 1) << "never runs with only the root";
}

TEST(FlipCustomNavigation, AnimatedPopRunsItsBlockBeforeTheSlideWhileTheScreenIsOnTop) {
  Flip f({screen("LoginViewController"), screen("A")});
  auto a = f.screens[1];
  bool ran = false;
  // The block runs at once, before the slide, while A is still current. A stays current until the
  // slide ends at 0.5 s.
  f.nav->popViewControllerAnimated(true, [&] {
    ran = true;
    EXPECT_EQ(f.nav->currentViewController(), a);
  });
  EXPECT_TRUE(ran);
  f.host.advance(0.45);
  EXPECT_EQ(f.nav->currentViewController(), a);
  f.host.advance(0.06);
  EXPECT_EQ(f.nav->viewControllers().size(), 1u);
}

TEST(FlipCustomNavigation, NoBackDragOverTheLoginAndHomeScreens) {
  Flip f({screen("LoginViewController"), std::make_shared<Screen>("HVFlipChannelsViewController")});
  auto home = f.screens[1];
  // The home screen, directly above LoginViewController, gets a recognizer, but that recognizer
  // refuses to begin, so the long fast pan below leaves the stack, the home screen's x and the
  // login screen's 0.9 scale as they were.
  EXPECT_EQ(home->view()->gestureRecognizers().size(), 1u) << "pushed with a recognizer, which refuses";
  f.host.pan(CGPointMake(20, 300), CGPointMake(260, 300), 0.2);
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->viewControllers().size(), 2u);
  EXPECT_EQ(home->view()->frame().origin.x, 0);
  EXPECT_NEAR(scaleOf(f.screens[0]), 0.9, kEps);

  // One screen deeper the drag works, from the translation alone.
  auto deeper = screen("Article");
  f.nav->pushViewController(deeper);
  f.host.advance(0.6);
  // Driving the drag directly moves the screen one level deeper, and an Ended at 0 rolls it back
  // to rest. The same pan as above then pops to the home screen.
  f.nav->dragWithTranslation(80, 0, UIGestureRecognizerState::Changed);
  EXPECT_NEAR(deeper->view()->frame().origin.x, 80, kEps);
  f.nav->dragWithTranslation(0, 0, UIGestureRecognizerState::Ended);  // back to rest
  f.host.advance(0.35);
  EXPECT_EQ(deeper->view()->frame().origin.x, 0);
  f.host.pan(CGPointMake(20, 300), CGPointMake(260, 300), 0.2);
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->currentViewController(), home);
}

// The back of a mouse or keyboard pops as the back-drag would: sliding, and only where the drag
// is allowed.
TEST(FlipCustomNavigation, PopBackPopsWhereTheBackDragWouldAndNowhereElse) {
  Flip f({screen("LoginViewController"), std::make_shared<Screen>("HVFlipChannelsViewController"), screen("Settings"),
          screen("Article")});
  // popBack returns true when it starts a pop and false while a slide runs. The pop slides like
  // the end of a drag, as the x above 0 at 0.25 s shows.
  EXPECT_TRUE(f.nav->popBack());
  EXPECT_FALSE(f.nav->popBack()) << "not while the slide runs";
  f.host.advance(0.25);
  EXPECT_GT(f.screens[3]->view()->frame().origin.x, 0) << "it slides like the end of a drag";
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->currentViewController(), f.screens[2]);
  EXPECT_TRUE(f.nav->popBack());
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->currentViewController(), f.screens[1]);
  // From the home screen popBack refuses, and the stack keeps two screens.
  EXPECT_FALSE(f.nav->popBack()) << "the home screen has no way back to the login screen";
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->viewControllers().size(), 2u);
}

// A back pressed while a slide ran (a push after a tap, a pop, the roll back after a short drag)
// does nothing when a busy machine hands it over only after the slide; pressed after it, it pops.
TEST(FlipCustomNavigation, APopBackPressedDuringASlideDoesNothingWhenHandledAfterIt) {
  Flip f({screen("LoginViewController"), std::make_shared<Screen>("HVFlipChannelsViewController"), screen("One"),
          screen("Two"), screen("Three"), screen("Four")});
  struct Slide {
    const char* name;
    std::function<void()> start;
  } slides[] = {
      {"a push", [&] { f.nav->pushViewController(screen("Pushed")); }},
      {"a pop", [&] { f.nav->popViewController(); }},
      {"a roll back",
       [&] {
         f.nav->dragWithTranslation(80, 0, UIGestureRecognizerState::Changed);
         f.nav->dragWithTranslation(0, 0, UIGestureRecognizerState::Ended);
       }},
  };
  for (const auto& slide : slides) {
    SCOPED_TRACE(slide.name);
    slide.start();
    // The press time is set 0.1 s into the slide but handed over only after the slide has ended.
    // It must be refused, and the same call with the current time must pop.
    const double pressed = CACurrentMediaTime() + 0.1;
    f.host.advance(0.7);
    ASSERT_FALSE(f.nav->isAnimationInProgress());
    // The stack never reaches the home screen: the push and its popBack take it from six screens
    // to seven and back, the pop and its popBack take it to four, and the roll back's popBack
    // leaves three. So every popBack with the current time is allowed.
    const auto top = f.nav->currentViewController();
    EXPECT_FALSE(f.nav->popBack(pressed));
    f.host.advance(0.7);
    EXPECT_EQ(f.nav->currentViewController(), top) << "a back pressed during the slide popped";
    EXPECT_TRUE(f.nav->popBack(CACurrentMediaTime()));
    f.host.advance(0.7);
  }
}

// A pop to the root (the session expiring) or a second pop while a pop still slides.
TEST(FlipCustomNavigation, PopsDuringASlideEndAtTheRightScreenWithOneAppearanceEach) {
  struct Counting : Screen {
    using Screen::Screen;
    int appeared = 0;
    // Counts viewDidAppear calls. The counts are reset after setup, because the pushes in setup
    // also made screens appear.
    void viewDidAppear(bool) override { ++appeared; }
  };
  auto root = std::make_shared<Counting>("LoginViewController");
  auto a = std::make_shared<Counting>("A");
  Flip f({root, a, screen("B")});
  a->appeared = 0;
  root->appeared = 0;
  int blocks = 0;
  f.nav->popViewController();
  f.host.advance(0.1);
  // popToRoot arrives 0.1 s into B's pop and leaves two screens at once.
  f.nav->popToRootViewControllerWithCompletion([&] { ++blocks; });
  EXPECT_EQ(f.nav->viewControllers().size(), 2u);
  f.host.advance(0.45);
  // At 0.55 s the first slide's 0.5 s end has passed, yet the later slide must still be running.
  // It ends by 0.65 s, with A and the root each appearing once and the root's view on top.
  EXPECT_TRUE(f.nav->isAnimationInProgress()) << "the first slide's end must not end the later one";
  f.host.advance(0.1);
  EXPECT_EQ(f.nav->viewControllers().size(), 1u);
  EXPECT_FALSE(f.nav->isAnimationInProgress());
  EXPECT_EQ(a->appeared, 1);
  EXPECT_EQ(root->appeared, 1);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(f.nav->view()->subviews().back(), root->view());

  // Two quick pops: both blocks run, one screen leaves.
  f.nav->pushViewController(screen("C"));
  f.host.advance(0.6);
  f.nav->popViewControllerWithCompletion([&] { ++blocks; });
  // Two pops in a row on a stack of two: both blocks run, but only C leaves and the root stays.
  f.nav->popViewControllerWithCompletion([&] { ++blocks; });
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->viewControllers().size(), 1u);
  EXPECT_EQ(blocks, 3);
  EXPECT_FALSE(f.nav->isAnimationInProgress());
}

TEST(FlipCustomNavigation, NonAnimatedPopsEndAtOnceAndLeaveTheScaleForTheLastSlide) {
  Flip f({screen("LoginViewController"), screen("A"), screen("B")});
  // The pop without animation removes B at once. A, now on top, keeps the 0.9 scale it had while
  // covered, and only the animated pop that follows brings the root to 1.
  f.nav->popViewControllerAnimated(false, nullptr);
  EXPECT_EQ(f.nav->viewControllers().size(), 2u);
  EXPECT_FALSE(f.nav->isAnimationInProgress());
  EXPECT_NEAR(scaleOf(f.screens[1]), 0.9, kEps);
  f.nav->popViewController();
  f.host.advance(0.6);
  EXPECT_EQ(f.nav->viewControllers().size(), 1u);
  EXPECT_NEAR(scaleOf(f.screens[0]), 1.0, kEps);
}

TEST(SwipeNavigation, TheHomeScreenGetsNoBackDragAndTheRecognizerListIsKept) {
  Stack<HVSwipeNavigationViewController> s(
      {screen("LoginViewController"), screen("HVFlipChannelsViewController"), screen("A"), screen("B")});
  // Unlike the Flip controller, the home screen here gets no recognizer at all. The two deeper
  // screens get one each, and the controller's count of recognizers matches those two.
  EXPECT_TRUE(s.screens[1]->view()->gestureRecognizers().empty());
  EXPECT_EQ(s.screens[2]->view()->gestureRecognizers().size(), 1u);
  EXPECT_EQ(s.screens[3]->view()->gestureRecognizers().size(), 1u);
  EXPECT_EQ(s.nav->gestureCount(), 2u);
}

}  // namespace
