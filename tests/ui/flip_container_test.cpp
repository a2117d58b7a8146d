// The page-flip container and the refreshing flip screen driven by injected touches: edge
// zones, escape and release speeds, progress mapping, rubber band, the did-finish notification.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/FlipPages.h"
#include "ui/flip/HVRefreshFlipViewController.h"
#include "ui/flip/LFFlipViewController.h"

using namespace platform;
using flip_test::Pages;
using tollivance_test::TestHost;

namespace {

// One display frame at 60 Hz, in seconds.
constexpr double kFrame = 1.0 / 60;

// Counts the did-finish notifications and keeps the last user info.
struct Announcements {
  // Number of did-finish notifications seen since this object was built.
  int count = 0;
  Dictionary last;
  // Registers under this object's address so the destructor can remove exactly this observer;
  // without that, a later post would call into a destroyed object.
  Announcements() {
    NotificationCenter::defaultCenter().addObserver(
        this,
        [this](const Notification& n) {
          ++count;
          last = n.userInfo;
        },
        LFFlipViewControllerDidFinishAnimatingNotification);
  }
  ~Announcements() { NotificationCenter::defaultCenter().removeObserver(this); }
};

// Counts delegate did-finish calls and keeps the completed flag of the last one, so tests can
// check that delegate and notification report the same turn.
struct Delegate : LFFlipViewControllerDelegate {
  int finished = 0;
  bool lastCompleted = false;
  void flipViewControllerDidFinishAnimating(LFFlipViewController&, bool, const std::shared_ptr<UIViewController>&,
                                            bool completed) override {
    ++finished;
    lastCompleted = completed;
  }
};

// Builds a container of the given orientation with count pages, shows page shown without animation
// and lets the host settle, so every test starts idle on a known page. The template parameter lets
// the refresh screen reuse the same setup.
template <class Container = LFFlipViewController>
struct Flip {
  TestHost host;
  std::shared_ptr<Pages> pages;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::shared_ptr<Container> flip;
  // Members are built before the constructor body, so this observer already listens during the
  // first setViewController; tests that expect a count of 0 rely on that set not being announced.
  Announcements announced;
  Flip(LFFlipViewControllerOrientation o, int count = 3, int shown = 1) : pages(std::make_shared<Pages>(count)) {
    flip = std::make_shared<Container>(o);
    flip->setDataSource(pages);
    flip->setDelegate(delegate);
    host.setRootViewController(flip);
    flip->setViewController(pages->pages[std::size_t(shown)], 0, false, nullptr);
    host.settle();
  }
  // Index of the shown page within pages.
  int shown() const { return pages->indexOf(flip->viewController()); }
  // Page views in the container's view, bottom to top.
  int pageViewsInContainer() const {
    // Counts subviews of the container that are a loaded page's view; 1 after a turn means the old
    // page was removed. isViewLoaded is checked first, so counting never forces a page's view to
    // load.
    int n = 0;
    for (auto& v : flip->view()->subviews())
      for (auto& p : pages->pages)
        if (p->isViewLoaded() && p->view() == v) ++n;
    return n;
  }

  // One finger, moved in steps at given speeds.
  CGPoint at;
  // Touch id 1 is used for every gesture, so only one finger is ever down.
  void down(CGPoint p) {
    at = p;
    host.window()->touchDown(1, p);
    host.settle();
  }
  // Splits the path into equal moves and advances the test clock by distance / speed / steps
  // before each, so recognizers see the given speed: 60 points at 60 points/s in 8 steps gives
  // moves of 7.5 points, 0.125 s apart.
  void moveTo(CGPoint to, double speed, int steps = 8) {
    double d = std::hypot(to.x - at.x, to.y - at.y);
    double dt = d / speed / steps;
    CGPoint from = at;
    for (int i = 1; i <= steps; ++i) {
      tollivance_test::clock().advance(dt);
      at = CGPointMake(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
      host.window()->touchMove(1, at);
      host.settle();
    }
  }
  // Lifts at the last point moved to, so the release velocity is that of the final steps.
  void up() {
    host.window()->touchUp(1, at);
    host.settle();
  }
};

using HFlip = Flip<LFFlipViewController>;

}  // namespace

TEST(FlipContainer, TapsTurnPagesOnlyInTheEdgeZones) {
  // Each case taps one coordinate along the turning axis, starting from page 1. Horizontally x up
  // to 44 goes back to 0 and x from 276 forward to 2; vertically the forward zone starts at y =
  // 524; anything between stays on 1.
  struct Case {
    LFFlipViewControllerOrientation orientation;
    double coordinate;
    int expected;
  } cases[] = {
      {LFFlipViewControllerOrientationHorizontal, 44, 0},  {LFFlipViewControllerOrientationHorizontal, 45, 1},
      {LFFlipViewControllerOrientationHorizontal, 160, 1}, {LFFlipViewControllerOrientationHorizontal, 275, 1},
      {LFFlipViewControllerOrientationHorizontal, 276, 2}, {LFFlipViewControllerOrientationVertical, 44, 0},
      {LFFlipViewControllerOrientationVertical, 300, 1},   {LFFlipViewControllerOrientationVertical, 524, 2},
      {LFFlipViewControllerOrientationVertical, 523, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.orientation)) + " at " + std::to_string(c.coordinate));
    HFlip f(c.orientation);
    bool vertical = c.orientation == LFFlipViewControllerOrientationVertical;
    f.host.tap(vertical ? CGPointMake(160, c.coordinate) : CGPointMake(c.coordinate, 300));
    // A tap in a zone starts the animation at once; a tap between the zones starts nothing.
    EXPECT_EQ(f.flip->isAnimating(), c.expected != 1);
    // 0.6 seconds lets any turn in these tests finish.
    f.host.advance(0.6);
    EXPECT_FALSE(f.flip->isAnimating());
    EXPECT_EQ(f.shown(), c.expected);
    EXPECT_EQ(f.announced.count, c.expected != 1 ? 1 : 0);
    // The shown page's view is the only page view left in the container, in the whole of it.
    EXPECT_EQ(f.pageViewsInContainer(), 1);
    // After the turn the shown page fills the container's bounds and is its only child controller.
    EXPECT_EQ(f.flip->viewController()->view()->superview(), f.flip->view());
    EXPECT_TRUE(CGRectEqualToRect(f.flip->viewController()->view()->frame(), f.flip->view()->bounds()));
    EXPECT_EQ(f.flip->childViewControllers().size(), 1u);
  }
}

TEST(FlipContainer, APanOutsideTheZonesIsNotEvenDelivered) {
  HFlip f(LFFlipViewControllerOrientationHorizontal);
  f.down(CGPointMake(160, 300));
  f.moveTo(CGPointMake(100, 300), 60);  // slow: no swipe
  EXPECT_FALSE(f.flip->isAnimating());
  f.up();
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 1);
  EXPECT_EQ(f.announced.count, 0);
}

TEST(FlipContainer, ItsRecognizersNeverRunTogetherWithAScrollViews) {
  HFlip f(LFFlipViewControllerOrientationHorizontal);
  // A horizontally scrolling strip over the whole shown page, under the edge zones too.
  auto page = f.flip->viewController()->view();
  auto strip = UIScrollView::create(page->bounds());
  strip->setContentSize(CGSizeMake(page->bounds().size.width * 3, page->bounds().size.height));
  // The strip starts scrolled to its middle third at 320, so a drag either way can move it and any
  // change shows it took the touch.
  strip->setContentOffset(CGPointMake(320, 0));
  page->addSubview(strip);
  f.host.settle();

  auto table = UITableView::create(CGRectMake(0, 0, 100, 100));
  auto plain = UIView::create(CGRectMake(0, 0, 10, 10));
  auto plainPan = std::make_shared<UIPanGestureRecognizer>();
  plain->addGestureRecognizer(plainPan);
  // Each container recognizer refuses to run together with a scroll view's pan, a table view's
  // included, but allows a plain view's pan.
  for (const auto& mine : f.flip->gestureRecognizers()) {
    EXPECT_FALSE(f.flip->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
        *mine, *strip->panGestureRecognizer()));
    EXPECT_FALSE(f.flip->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
        *mine, *table->panGestureRecognizer()))
        << "a subclass of the scroll view too";
    EXPECT_TRUE(f.flip->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(*mine, *plainPan));
  }

  // A slow drag that starts in the right edge zone, over the strip: one of the two takes it.
  f.down(CGPointMake(300, 300));
  f.moveTo(CGPointMake(200, 300), 100, 12);
  // Exactly one of the strip and the container must respond; both or neither fails.
  const bool scrolled = strip->contentOffset().x != 320;
  const bool turning = f.flip->isAnimating();
  EXPECT_NE(scrolled, turning) << "scrolled " << scrolled << ", turning " << turning;
  f.up();
  // Advancing a full second lets any started turn finish before the fixture is destroyed.
  f.host.advance(1);
}

TEST(FlipContainer, DraggingToTheMiddleLineIsProgressOneAndTheNextPageLies) {
  HFlip f(LFFlipViewControllerOrientationHorizontal);
  f.down(CGPointMake(300, 300));
  f.moveTo(CGPointMake(289, 300), 100, 1);  // past the pan's hysteresis: the drag begins here
  ASSERT_TRUE(f.flip->isAnimating());
  EXPECT_TRUE(f.flip->isPanning());
  // panStart is where the drag began after the hysteresis, not where the finger went down.
  EXPECT_EQ(f.flip->panStart().x, 289);
  f.moveTo(CGPointMake(160, 300), 200, 20);
  // Progress runs from 0 to 2. From the start at 289 to the middle line at 160 is 1, and the
  // mirror point 160 - 129 = 31 is 2; points beyond it clamp to 2, and points against the turn,
  // such as 310, clamp to 0.
  EXPECT_DOUBLE_EQ(f.flip->progressFromPosition(f.flip->lastPanPosition()), 1.0);
  EXPECT_EQ(f.flip->flipTransition()->stage(), 1);
  EXPECT_DOUBLE_EQ(f.flip->progressFromPosition(CGPointMake(31, 300)), 2.0);  // the mirror of the start
  EXPECT_DOUBLE_EQ(f.flip->progressFromPosition(CGPointMake(-50, 300)), 2.0);
  EXPECT_DOUBLE_EQ(f.flip->progressFromPosition(CGPointMake(310, 300)), 0.0);
}

// Releases: which side the turn is on decides unless the release is faster than 125 points/s.
TEST(FlipContainer, ReleaseSpeedAndPositionDecideWhetherATurnCompletes) {
  // Below 125 points/s the side decides: 0.6 reverts and 1.4 completes. Faster than that, a
  // release toward the turn (-126 at 0.8) completes and one away from it (126 at 1.2) reverts,
  // while 100 at those positions changes nothing.
  struct Case {
    double progress;  // of the container: 0...2
    double velocity;  // points per second along x at the release
    bool completes;
  } cases[] = {
      {0.6, 30, false},  {1.4, -30, true}, {0.8, -100, false}, {0.8, -126, true},
      {1.2, 126, false}, {1.2, 100, true}, {0.3, -30, false},  {1.7, -30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.progress) + " released at " + std::to_string(c.velocity));
    HFlip f(LFFlipViewControllerOrientationHorizontal);
    f.down(CGPointMake(300, 300));
    f.moveTo(CGPointMake(289, 300), 100, 1);
    // 129 points from the drag start to the middle line make one unit of progress, so target = 289
    // - progress * 129; for 0.6 that is 211.6.
    const double dist = 289 - 160;
    double target = 289 - c.progress * dist;
    // Approach the release point from the side the last movement comes from, slowly enough
    // for no escape, then move the last 20 points at the release speed.
    double approach = target + (c.velocity < 0 ? 20 : -20);
    // 300 points/s stays under the escape speed, so the pan continues up to the release.
    f.moveTo(CGPointMake(approach, 300), 300, 12);
    f.moveTo(CGPointMake(target, 300), std::fabs(c.velocity), 12);
    EXPECT_NEAR(f.flip->progressFromPosition(f.flip->lastPanPosition()), c.progress, 1e-9);
    f.up();
    f.host.advance(0.6);
    EXPECT_FALSE(f.flip->isAnimating());
    EXPECT_EQ(f.shown(), c.completes ? 2 : 1);
    // A completed and a reverted turn both announce once and call the delegate once; only the
    // completed flag tells them apart.
    EXPECT_EQ(f.announced.count, 1);
    EXPECT_EQ(f.delegate->finished, 1);
    EXPECT_EQ(f.delegate->lastCompleted, c.completes);
    EXPECT_EQ(f.announced.last.get(kLFTransitionCompletedKey).boolValue(), c.completes);
    EXPECT_EQ(f.pageViewsInContainer(), 1);
    EXPECT_EQ(f.flip->childViewControllers().size(), 1u);
  }
}

TEST(FlipContainer, AFlingFasterThan650PointsPerSecondFinishesAtOnce) {
  struct Case {
    double speed;
    bool towardSmaller;  // left
    bool escapes;
    int shown;
  } cases[] = {{651, true, true, 2}, {651, false, true, 1}, {640, true, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed));
    HFlip f(LFFlipViewControllerOrientationHorizontal);
    f.down(CGPointMake(300, 300));
    f.moveTo(CGPointMake(289, 300), 100, 1);
    // For the fling against the turn, first drag slowly past the middle to 200, so the fast move
    // back to 260 goes the other way.
    if (!c.towardSmaller) f.moveTo(CGPointMake(200, 300), 300, 10);
    // Toward smaller x the fling covers 60 points from 289 and ends at 229.
    double to = c.towardSmaller ? 289 - 60 : 260;
    f.moveTo(CGPointMake(to, 300), c.speed, 6);
    // An escape ends the pan: isPanning turns false while the animation runs on by itself.
    EXPECT_EQ(!f.flip->isPanning(), c.escapes);
    EXPECT_TRUE(f.flip->isAnimating());
    // Without an escape the finger creeps on and releases slowly at 227, a progress of 62 / 129,
    // about 0.48, so the turn reverts to page 1.
    if (!c.escapes) f.moveTo(CGPointMake(f.at.x - 2, 300), 20, 8);  // then slowly
    f.up();
    f.host.advance(0.6);
    EXPECT_EQ(f.shown(), c.shown);
    EXPECT_EQ(f.announced.count, 1);
  }
}

TEST(FlipContainer, DraggingPastTheLastPageBouncesBelowTwoThirdsAndAnnouncesNothing) {
  HFlip f(LFFlipViewControllerOrientationHorizontal, 3, 2);
  f.down(CGPointMake(300, 300));
  f.moveTo(CGPointMake(289, 300), 100, 1);
  // On the last page a forward drag has no destination controller and becomes a rubber band.
  ASSERT_TRUE(f.flip->isRubberbanding());
  EXPECT_EQ(f.flip->destinationController(), nullptr);
  double highest = 0;
  for (double x : {250.0, 160.0, 0.0, -400.0}) {
    f.moveTo(CGPointMake(x, 300), 2000, 4);  // fast: a bounce knows no escape
    double p = f.flip->progressFromPosition(f.flip->lastPanPosition());
    // Each move goes further, yet progress keeps rising while staying under 0.667, so longer drags
    // are damped more and more.
    EXPECT_GT(p, highest);
    EXPECT_LT(p, 0.667);
    highest = p;
    EXPECT_TRUE(f.flip->isPanning());
  }
  // Moving against the turn keeps progress 0.
  EXPECT_EQ(f.flip->progressFromPosition(CGPointMake(310, 300)), 0.0);
  f.up();
  f.host.advance(0.6);
  EXPECT_FALSE(f.flip->isAnimating());
  EXPECT_EQ(f.shown(), 2);
  // A bounce reports nothing, neither by notification nor to the delegate.
  EXPECT_EQ(f.announced.count, 0);
  EXPECT_EQ(f.delegate->finished, 0);
  EXPECT_EQ(f.pageViewsInContainer(), 1);
  EXPECT_EQ(f.flip->viewController()->view()->layer()->mask(), nullptr);
}

TEST(FlipContainer, TheNotificationFollowsTapsSwipesAndPansButNotScreensOrBounces) {
  HFlip f(LFFlipViewControllerOrientationHorizontal, 3, 0);
  // A bounce at the first page by tap: nothing turns, nothing is announced.
  f.host.tap(CGPointMake(10, 300));
  EXPECT_TRUE(f.flip->isRubberbanding());
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 0);
  EXPECT_EQ(f.announced.count, 0);

  // From page 0 a tap in the right zone turns forward; the user info carries the finished and
  // completed flags and the previous and new page controllers.
  f.host.tap(CGPointMake(310, 300));
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 1);
  EXPECT_EQ(f.announced.count, 1);
  EXPECT_TRUE(f.announced.last.get(kLFAnimationFinishedKey).boolValue());
  EXPECT_TRUE(f.announced.last.get(kLFTransitionCompletedKey).boolValue());
  EXPECT_EQ(f.announced.last.get(kLFPreviousControllerKey).asObject(),
            std::static_pointer_cast<Object>(f.pages->pages[0]));
  EXPECT_EQ(f.announced.last.get(kLFNewControllerKey).asObject(), std::static_pointer_cast<Object>(f.pages->pages[1]));

  // A rightward swipe turns back to page 0 and is announced like a tap.
  f.host.swipe(UISwipeGestureRecognizerDirectionRight, CGPointMake(120, 300));
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 0);
  EXPECT_EQ(f.announced.count, 2);

  // A screen's own page change, animated or not, is not announced.
  f.flip->setViewController(f.pages->pages[2], 0, true, nullptr);
  EXPECT_TRUE(f.flip->isAnimating());
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 2);
  f.flip->setViewController(f.pages->pages[1], 1, false, nullptr);
  EXPECT_EQ(f.announced.count, 2);
  // The delegate count stays at 2, from the tap and the swipe only, so neither setViewController
  // call reaches the delegate either.
  EXPECT_EQ(f.delegate->finished, 2);

  // Starting in the left edge zone on page 1, the drag begins at 31 and ends at 250, past the
  // middle line, so the backward turn completes.
  f.down(CGPointMake(20, 300));
  f.moveTo(CGPointMake(31, 300), 100, 1);
  f.moveTo(CGPointMake(250, 300), 200, 20);
  f.up();
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 0);
  EXPECT_EQ(f.announced.count, 3);
}

TEST(FlipContainer, AnEmptyContainerShowsThePageAtOnceAndTouchesAreRefusedWhileTurning) {
  TestHost host;
  auto pages = std::make_shared<Pages>(2);
  auto flip = std::make_shared<LFFlipViewController>(LFFlipViewControllerOrientationHorizontal);
  host.setRootViewController(flip);
  // Four recognizers are attached as soon as the view loads, even before there are any pages.
  ASSERT_EQ(flip->gestureRecognizers().size(), 4u);
  EXPECT_TRUE(flip->gesturesAdded());
  // Without a data source page-turn requests do nothing.
  flip->gotoNextPage();
  EXPECT_FALSE(flip->startFlipWithDirection(0));
  int ran = 0;
  // With no current page, even an animated set shows the page at once and runs the completion
  // before returning with finished true; a false flag would make ran 100.
  flip->setViewController(pages->pages[0], 0, true, [&](bool finished) { ran += finished ? 1 : 100; });
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(flip->isAnimating());
  EXPECT_EQ(flip->viewController(), pages->pages[0]);
  flip->setDataSource(pages);
  host.tap(CGPointMake(300, 300));
  ASSERT_TRUE(flip->isAnimating());
  // Rotation is refused while a turn runs and allowed again once it ends.
  EXPECT_FALSE(flip->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::Portrait));
  host.tap(CGPointMake(10, 300));  // refused while turning
  host.advance(0.6);
  // The second tap, in the back zone, was ignored, so the page is the one the first tap turned to.
  EXPECT_EQ(flip->viewController(), pages->pages[1]);
  EXPECT_TRUE(flip->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::Portrait));
}

// ---------------------------------------------------------------- the refreshing flip screen

namespace {

// Counts refreshAction calls instead of refreshing anything, so tests can see whether and when a
// pull triggers one.
class RefreshScreen : public HVRefreshFlipViewController {
 public:
  using HVRefreshFlipViewController::HVRefreshFlipViewController;
  int refreshed = 0;
  void refreshAction() override { ++refreshed; }
};

// A page screen that forwards the pans of its own recognizer to the flip screen.
void forwardPans(const std::shared_ptr<RefreshScreen>& screen, const std::shared_ptr<Pages>& pages) {
  // The weak pointer keeps the recognizers' closures from holding the screen alive; once the
  // screen is gone a pan does nothing.
  std::weak_ptr<RefreshScreen> weak = screen;
  for (auto& p : pages->pages)
    p->view()->addGestureRecognizer(std::make_shared<UIPanGestureRecognizer>([weak](UIGestureRecognizer& g) {
      if (auto s = weak.lock()) s->handlePan(g);
    }));
}

using RFlip = Flip<RefreshScreen>;

// Attaches the forwarding recognizers and returns the fixture, so it can be used inline.
RFlip& refreshing(RFlip& f) {
  forwardPans(f.flip, f.pages);
  return f;
}

}  // namespace

TEST(RefreshFlip, ADragAnywherePicksItsDirectionByTheFirstMovement) {
  // The first move goes up (280), down (320) or only sideways (175) from y = 300; up and sideways
  // both end on page 2, down on page 0.
  struct Case {
    CGPoint firstMove;
    int shown;
  } cases[] = {{CGPointMake(160, 280), 2}, {CGPointMake(160, 320), 0}, {CGPointMake(175, 300), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstMove.y));
    RFlip f(LFFlipViewControllerOrientationVertical);
    refreshing(f);
    f.down(CGPointMake(160, 300));
    f.moveTo(c.firstMove, 100, 1);  // the pan begins (no turn yet)
    EXPECT_FALSE(f.flip->isAnimating());
    // The next movement picks the direction from the start and starts the turn.
    CGPoint next = c.firstMove.y == 300 ? CGPointMake(176, 300) : c.firstMove;
    next.y += c.firstMove.y < 300 ? -2 : (c.firstMove.y > 300 ? 2 : 0);
    f.moveTo(next, 50, 1);
    ASSERT_TRUE(f.flip->isAnimating());
    EXPECT_TRUE(f.flip->isSetDirection());
    // Direction 0 leads to page 2 and direction 1 to page 0.
    EXPECT_EQ(f.flip->direction(), c.shown == 2 ? 0 : 1);
    // Drag most of the way and release slowly.
    double target = c.shown == 2 ? 40 : 560;
    f.moveTo(CGPointMake(next.x, target), 300, 20);
    f.moveTo(CGPointMake(next.x, target + (c.shown == 2 ? -3 : 3)), 30, 6);
    f.up();
    f.host.advance(0.6);
    EXPECT_EQ(f.shown(), c.shown);
    EXPECT_EQ(f.announced.count, 1);
  }
}

TEST(RefreshFlip, EscapeIsAt400PointsPerSecondAndSwipesAreOff) {
  // Speeds just above and just below the 400 points/s threshold.
  for (double speed : {401.0, 390.0}) {
    SCOPED_TRACE(speed);
    RFlip f(LFFlipViewControllerOrientationVertical);
    refreshing(f);
    f.down(CGPointMake(160, 450));
    f.moveTo(CGPointMake(160, 438), 100, 1);
    f.moveTo(CGPointMake(160, 390), speed, 6);
    // Only the faster drag escapes, and the escape ends the pan.
    EXPECT_EQ(f.flip->isPanning(), speed < 400);
    f.moveTo(CGPointMake(160, 388), 20, 8);
    f.up();
    f.host.advance(0.6);
    // After an escape the turn completes even though the finger then slowed down; the slower,
    // shorter drag reverts.
    EXPECT_EQ(f.shown(), speed > 400 ? 2 : 1);
  }
  RFlip f(LFFlipViewControllerOrientationVertical);
  // A swipe alone turns nothing here, though a tap in the bottom zone still does.
  f.host.swipe(UISwipeGestureRecognizerDirectionUp, CGPointMake(160, 300));
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 1);
  f.host.tap(CGPointMake(160, 540));  // the tap zones still turn
  f.host.advance(0.6);
  EXPECT_EQ(f.shown(), 2);
}

TEST(RefreshFlip, APullDownOnTheFirstPageRefreshesOnlyPastTheThresholdAndAfterTheBounce) {
  struct Case {
    double progress;
    bool refreshes;
  } cases[] = {{0.65, true}, {0.55, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    RFlip f(LFFlipViewControllerOrientationVertical, 3, 0);
    refreshing(f);
    auto header = f.flip->refreshHeader();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->superview(), f.flip->view());
    EXPECT_EQ(f.flip->view()->subviews().front(), header);  // under the pages
    f.down(CGPointMake(160, 200));
    // The first move begins the pan and the second picks the downward direction; page 0 has no
    // page that way, so the drag rubber-bands.
    f.moveTo(CGPointMake(160, 212), 100, 1);
    f.moveTo(CGPointMake(160, 214), 50, 1);
    ASSERT_TRUE(f.flip->isRubberbanding());
    // Pull down slowly (below the escape speed) until the bounce reaches the progress.
    double y = 214;
    while (f.flip->progressFromPosition(CGPointMake(160, y)) < c.progress) y += 1;
    f.moveTo(CGPointMake(160, y), 300, 30);
    double p = f.flip->progressFromPosition(f.flip->lastPanPosition());
    EXPECT_GE(p, c.progress);
    EXPECT_LT(p, c.progress + 0.01);
    // The label text shows whether the pull has passed the refresh threshold, which lies between
    // 0.55 and 0.65.
    EXPECT_EQ(header->messageLabel()->text(), c.refreshes ? "释放更新" : "下拉刷新");
    f.up();
    EXPECT_EQ(f.flip->refreshed, 0);  // not before the bounce has finished
    f.host.advance(0.6);
    EXPECT_FALSE(f.flip->isAnimating());
    // refreshAction runs once after the bounce settles, and only when the release was past the
    // threshold.
    EXPECT_EQ(f.flip->refreshed, c.refreshes ? 1 : 0);
    EXPECT_EQ(f.shown(), 0);
    EXPECT_EQ(f.announced.count, 0);
  }
}

TEST(RefreshFlip, APushUpOnTheLastPageBouncesWithoutRefreshing) {
  RFlip f(LFFlipViewControllerOrientationVertical, 3, 2);
  refreshing(f);
  f.down(CGPointMake(160, 400));
  f.moveTo(CGPointMake(160, 388), 100, 1);
  // A push far past the last page only bounces; refreshing belongs to a pull on the first page.
  f.moveTo(CGPointMake(160, 100), 300, 30);
  EXPECT_TRUE(f.flip->isRubberbanding());
  f.up();
  f.host.advance(0.6);
  EXPECT_EQ(f.flip->refreshed, 0);
  EXPECT_EQ(f.shown(), 2);
}

TEST(RefreshFlip, TheHeaderIsCentredOnThePage) {
  RFlip f(LFFlipViewControllerOrientationVertical);
  auto header = f.flip->refreshHeader();
  f.host.settle();
  EXPECT_EQ(header->frame().size.width, f.flip->view()->bounds().size.width);
  // The header spans the container's width at 200 points tall, with its label centred across it
  // and its centre at y = 30.
  EXPECT_EQ(header->frame().size.height, 200);
  EXPECT_EQ(header->messageLabel()->center().x, f.flip->view()->bounds().size.width / 2);
  EXPECT_EQ(header->messageLabel()->center().y, 30);
  header->setState(7);  // only stored
  // State 7 keeps the default text; state 1 switches to the text seen past the threshold.
  EXPECT_EQ(header->messageLabel()->text(), "下拉刷新");
  header->setState(1);
  EXPECT_EQ(header->messageLabel()->text(), "释放更新");
}
