/*
 * Drives UIScrollView through a TestHost that synthesizes pans, taps and the passing of time. The
 * tests cover release velocity and where deceleration ends, a finger stopping that deceleration,
 * paging snaps, inset limits and rubber-banding, content that fits or cannot scroll, animated
 * offsets and scroll-to-top, zoom clamping, and observers. Each test builds a fresh Fixture: a 320
 * x 480 scroll view at the window's origin with a Recorder as its delegate. The Recorder keeps
 * delegate messages in order and folds each run of did-scroll into one entry, so the expected logs
 * do not depend on how many frames a movement took.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// Logs the delegate's messages (a run of did-scroll counts once).
struct Recorder : UIScrollViewDelegate {
  // Messages in arrival order; see add for how repeated "scroll" entries collapse.
  std::vector<std::string> log;
  // Captured when the finger lifts; the deceleration test predicts the resting offset from this
  // and releaseVelocity.
  CGPoint releaseOffset;
  CGPoint releaseVelocity;
  // Handed back as the view to zoom; it stays null unless a test sets it.
  std::shared_ptr<UIView> zoomView;
  // Counts every didZoom call, with no folding.
  int zooms = 0;
  void add(const std::string& s) {
    // Only back-to-back repeats fold: willBeginDragging, scroll, scroll, willEndDragging, scroll
    // logs as willBeginDragging, scroll, willEndDragging, scroll.
    if (s == "scroll" && !log.empty() && log.back() == "scroll") return;
    log.push_back(s);
  }
  void scrollViewDidScroll(UIScrollView&) override { add("scroll"); }
  void scrollViewWillBeginDragging(UIScrollView&) override { add("willBeginDragging"); }
  // The target-offset pointer is ignored, so the recorder never changes where deceleration stops.
  void scrollViewWillEndDragging(UIScrollView& s, CGPoint v, CGPoint*) override {
    releaseOffset = s.contentOffset();
    releaseVelocity = v;
    add("willEndDragging");
  }
  void scrollViewDidEndDragging(UIScrollView&, bool decelerate) override {
    add(std::string("didEndDragging ") + (decelerate ? "1" : "0"));
  }
  void scrollViewWillBeginDecelerating(UIScrollView&) override { add("willBeginDecelerating"); }
  void scrollViewDidEndDecelerating(UIScrollView&) override { add("didEndDecelerating"); }
  void scrollViewDidEndScrollingAnimation(UIScrollView&) override { add("didEndScrollingAnimation"); }
  std::shared_ptr<UIView> viewForZoomingInScrollView(UIScrollView&) override { return zoomView; }
  void scrollViewDidZoom(UIScrollView&) override { ++zooms; }
};

struct Fixture {
  TestHost host;
  // Default member initializers run before the constructor body, so the scroll view and the
  // recorder exist when the body uses them.
  std::shared_ptr<UIScrollView> scroll = UIScrollView::create(CGRectMake(0, 0, 320, 480));
  std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
  Fixture() {
    host.window()->addSubview(scroll);
    // The fixture keeps its own shared_ptr to the recorder, so tests can read its log after the
    // gestures.
    scroll->setDelegate(delegate);
  }
};

TEST(ScrollView, ReleasedDragDeceleratesToTheOffsetTheRateGives) {
  struct Case {
    CGFloat rate;
    double seconds;  // of a 150-point upward drag
  };
  // Two rates at the same speed, and a slower drag at the normal rate.
  for (Case c : {Case{UIScrollViewDecelerationRateNormal, 0.1}, Case{UIScrollViewDecelerationRateFast, 0.1},
                 Case{UIScrollViewDecelerationRateNormal, 0.3}}) {
    SCOPED_TRACE(c.rate);
    Fixture f;
    f.scroll->setContentSize(CGSizeMake(320, 20000));
    f.scroll->setDecelerationRate(c.rate);
    // A 150-point upward drag, so the content offset grows as the finger rises; 20000 points of
    // content keep every end point away from the bottom limit.
    f.host.pan({160, 400}, {160, 250}, c.seconds, 15);
    // The finger moved 150 points over the time: the content moves up at the same speed.
    EXPECT_NEAR(f.delegate->releaseVelocity.y, 0.15 / c.seconds, 1e-6);
    EXPECT_EQ(f.delegate->releaseVelocity.x, 0);
    // The movement that starts the pan is not applied.
    EXPECT_GE(f.delegate->releaseOffset.y, 120);
    EXPECT_LT(f.delegate->releaseOffset.y, 150);
    EXPECT_TRUE(f.scroll->isDecelerating());
    EXPECT_FALSE(f.scroll->isDragging());
    f.host.advance(6);
    // The offset at release minus v / ln(rate): with a rate r below 1, ln r is negative, so the
    // distance is added. For example, r = 0.998 gives ln r ≈ -0.002, and v = 1.5 adds about 750
    // points.
    double expected = f.delegate->releaseOffset.y - f.delegate->releaseVelocity.y / std::log(c.rate);
    EXPECT_NEAR(f.scroll->contentOffset().y, expected, 1e-9);
    EXPECT_FALSE(f.scroll->isDecelerating());
    // Exactly one "scroll" each for the drag and the deceleration, because the recorder folds each
    // run.
    EXPECT_EQ(f.delegate->log,
              (std::vector<std::string>{"willBeginDragging", "scroll", "willEndDragging", "didEndDragging 1",
                                        "willBeginDecelerating", "scroll", "didEndDecelerating"}));
  }
}

TEST(ScrollView, AFingerDownStopsTheDeceleration) {
  Fixture f;
  f.scroll->setContentSize(CGSizeMake(320, 20000));
  // A fast 100-point flick; 0.2 s later the deceleration is still running, which the assertion
  // checks before the tap.
  f.host.pan({160, 400}, {160, 300}, 0.05, 10);
  f.host.advance(0.2);
  ASSERT_TRUE(f.scroll->isDecelerating());
  // The tap's touch-down alone must stop the motion; the offset then stays exactly where it was
  // for the next 2 s.
  f.host.tap(CGPointMake(160, 240));
  EXPECT_FALSE(f.scroll->isDecelerating());
  CGPoint stopped = f.scroll->contentOffset();
  f.host.advance(2);
  EXPECT_EQ(f.scroll->contentOffset(), stopped);
}

TEST(ScrollView, PagingSnapsToPageBoundaries) {
  struct Case {
    const char* name;
    CGFloat startPage;
    CGFloat dx;  // finger movement (negative: to the left, towards later pages)
    double seconds;
    CGFloat page;
  };
  // Slow drags decide by distance (100 points is under half of the 320-point page, so the view
  // falls back; 200 points goes on). Fast flicks turn one page even at 40 points. The first and
  // last pages have nothing beyond them.
  for (Case c : {Case{"slow short drag falls back", 1, -100, 2.0, 1}, Case{"slow long drag goes on", 1, -200, 4.0, 2},
                 Case{"slow long drag back", 2, 220, 4.0, 1}, Case{"fast flick turns one page", 1, -40, 0.05, 2},
                 Case{"fast flick back", 2, 40, 0.05, 1}, Case{"last page stays", 4, -60, 0.05, 4},
                 Case{"first page stays", 0, 60, 0.05, 0}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.scroll->setPagingEnabled(true);
    // Five pages, each 320 points wide.
    f.scroll->setContentSize(CGSizeMake(320 * 5, 480));
    f.scroll->setContentOffset(CGPointMake(320 * c.startPage, 0));
    f.delegate->log.clear();
    // The pan is centred on x = 160 and covers dx in total; for example, dx = -100 runs from x 210
    // to x 110.
    f.host.pan({160 - c.dx / 2, 240}, {160 + c.dx / 2, 240}, c.seconds, 20);
    f.host.advance(1);
    EXPECT_EQ(f.scroll->contentOffset(), CGPointMake(320 * c.page, 0));
    // The snap ends with a deceleration message, not the scrolling-animation one.
    EXPECT_EQ(f.delegate->log.back(), "didEndDecelerating");
  }
}

TEST(ScrollView, InsetsMoveTheLimitsAndTheEdgesRubberBand) {
  for (bool bounces : {true, false}) {
    SCOPED_TRACE(bounces);
    Fixture f;
    f.scroll->setBounces(bounces);
    f.scroll->setContentSize(CGSizeMake(320, 1000));
    f.scroll->setContentInset(UIEdgeInsetsMake(60, 0, 40, 0));
    // The limits come from the insets: the minimum is minus the top inset, and the maximum is 1000
    // + 40 - 480 = 560.
    EXPECT_EQ(f.scroll->minimumContentOffset(), CGPointMake(0, -60));
    EXPECT_EQ(f.scroll->maximumContentOffset(), CGPointMake(0, 1000 + 40 - 480));
    f.scroll->setContentOffset(CGPointMake(0, -60));
    double lowest = -60;
    // The observer keeps the smallest offset seen during the pull; it is never removed, but lowest
    // is not read after this part.
    f.scroll->addObserver(UIScrollViewObservedKey::ContentOffset,
                          [&](UIScrollView& s) { lowest = std::min(lowest, double(s.contentOffset().y)); });
    // Pull down 210 points past the top, slowly, then let go.
    f.host.pan({160, 100}, {160, 310}, 3.0, 30);
    if (bounces) {
      // With bouncing, the view passed more than 20 points beyond the top but gave less than the
      // finger's 210.
      EXPECT_LT(lowest, -60 - 20);
      EXPECT_GT(lowest, -60 - 200);  // the band gives less than the finger
    } else {
      // Without bouncing, the offset is clamped at -60 exactly.
      EXPECT_EQ(lowest, -60);
    }
    f.host.advance(1);
    EXPECT_EQ(f.scroll->contentOffset().y, -60);

    // A strong flick towards the end stops at the bottom limit, having overshot only when bouncing.
    double highest = 0;
    f.scroll->addObserver(UIScrollViewObservedKey::ContentOffset,
                          [&](UIScrollView& s) { highest = std::max(highest, double(s.contentOffset().y)); });
    // A 100-point flick in 0.05 s carries far enough to hit the 560 limit.
    f.host.pan({160, 400}, {160, 300}, 0.05, 10);
    f.host.advance(6);
    EXPECT_EQ(f.scroll->contentOffset().y, 560);
    if (bounces) EXPECT_GT(highest, 560);
    else EXPECT_EQ(highest, 560);
    EXPECT_EQ(f.delegate->log.back(), "didEndDecelerating");
  }
}

TEST(ScrollView, ContentThatFitsDoesNotScrollUnlessAlwaysBouncing) {
  Fixture f;
  // The 300-point content is shorter than the 480-point frame, so a plain pan leaves the offset at
  // zero.
  f.scroll->setContentSize(CGSizeMake(320, 300));
  f.host.pan({160, 400}, {160, 200}, 0.5, 10);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointZero);
  // alwaysBounceVertical lets a pull stretch the offset below zero, after which it springs back to
  // zero.
  f.scroll->setAlwaysBounceVertical(true);
  double lowest = 0;
  f.scroll->addObserver(UIScrollViewObservedKey::ContentOffset,
                        [&](UIScrollView& s) { lowest = std::min(lowest, double(s.contentOffset().y)); });
  f.host.pan({160, 100}, {160, 300}, 0.5, 10);
  EXPECT_LT(lowest, 0);
  f.host.advance(1);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointZero);
  // Scrolling off: the finger moves nothing.
  f.scroll->setContentSize(CGSizeMake(320, 3000));
  // With scrolling off, even content taller than the frame ignores the pan.
  f.scroll->setScrollEnabled(false);
  f.host.pan({160, 400}, {160, 200}, 0.5, 10);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointZero);
}

TEST(ScrollView, AnimatedOffsetEndsWithTheAnimationMessageAndCanBeStopped) {
  Fixture f;
  f.scroll->setContentSize(CGSizeMake(320, 3000));
  f.scroll->setContentOffset(CGPointMake(0, 500), true);
  // An animated set leaves the offset unchanged until time passes.
  EXPECT_EQ(f.scroll->contentOffset(), CGPointZero);
  f.host.advance(0.15);
  EXPECT_GT(f.scroll->contentOffset().y, 0);
  EXPECT_LT(f.scroll->contentOffset().y, 500);
  f.host.advance(0.5);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointMake(0, 500));
  // The animation reports one folded "scroll", then the animation-end message, with no dragging
  // messages.
  EXPECT_EQ(f.delegate->log, (std::vector<std::string>{"scroll", "didEndScrollingAnimation"}));

  // A plain set in the middle stops the animation where it was set.
  f.delegate->log.clear();
  f.scroll->setContentOffset(CGPointMake(0, 1000), true);
  f.host.advance(0.1);
  // A plain set cancels the running animation, so no animation-end message follows.
  f.scroll->setContentOffset(CGPointMake(0, 42));
  f.host.advance(1);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointMake(0, 42));
  EXPECT_EQ(f.delegate->log, (std::vector<std::string>{"scroll"}));

  // Scroll to top goes to the top inset.
  f.scroll->setContentInset(UIEdgeInsetsMake(20, 0, 0, 0));
  // The top is minus the top inset, here -20.
  f.scroll->scrollToTop();
  f.host.advance(1);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointMake(0, -20));
  f.scroll->setScrollsToTop(false);
  f.scroll->setContentOffset(CGPointMake(0, 100));
  // With scrollsToTop off, the call leaves the offset at 100.
  f.scroll->scrollToTop();
  f.host.advance(1);
  EXPECT_EQ(f.scroll->contentOffset(), CGPointMake(0, 100));
}

TEST(ScrollView, ZoomStaysWithinItsLimits) {
  Fixture f;
  auto image = UIView::create(CGRectMake(0, 0, 200, 100));
  f.scroll->addSubview(image);
  f.delegate->zoomView = image;
  f.scroll->setMinimumZoomScale(0.5);
  f.scroll->setMaximumZoomScale(3);
  struct Case {
    CGFloat asked, got;
  };
  // Requests are clamped to [0.5, 3]; for example, 5 becomes 3, and the 200 x 100 view becomes 600
  // x 300.
  for (Case c : {Case{5, 3}, Case{2, 2}, Case{0.1, 0.5}, Case{1, 1}}) {
    f.scroll->setZoomScale(c.asked);
    EXPECT_EQ(f.scroll->zoomScale(), c.got);
    EXPECT_EQ(f.scroll->contentSize(), CGSizeMake(200 * c.got, 100 * c.got));
    EXPECT_EQ(image->frame(), CGRectMake(0, 0, 200 * c.got, 100 * c.got));
  }
  // Each of the four cases changed the scale, giving four didZoom calls.
  EXPECT_EQ(f.delegate->zooms, 4);
  // A rect zoom, animated: a 20-point wide rect would need 16x; the limit holds.
  f.scroll->zoomToRect(CGRectMake(100, 50, 20, 20), true);
  f.host.advance(0.1);
  // Mid-animation, the scale lies between the start and the limit.
  EXPECT_GT(f.scroll->zoomScale(), 1);
  EXPECT_LT(f.scroll->zoomScale(), 3);
  f.host.advance(1);
  EXPECT_EQ(f.scroll->zoomScale(), 3);
  EXPECT_EQ(f.scroll->contentSize(), CGSizeMake(600, 300));
  CGPoint o = f.scroll->contentOffset();
  EXPECT_GE(o.x, 0);
  // The maximum x offset is 600 - 320 = 280.
  EXPECT_LE(o.x, 600 - 320);
  EXPECT_EQ(o.y, 0);  // 300 high content in 480 points: nowhere to go
}

TEST(ScrollView, ObserversHearOffsetSizeAndFrameUntilRemoved) {
  Fixture f;
  std::vector<std::string> heard;
  // Declared before the lambda, which captures it by reference, so the frame observer can remove
  // itself.
  UIScrollView::ObserverId frameId = 0;
  f.scroll->addObserver(UIScrollViewObservedKey::ContentOffset, [&](UIScrollView&) { heard.push_back("offset"); });
  f.scroll->addObserver(UIScrollViewObservedKey::ContentSize, [&](UIScrollView&) { heard.push_back("size"); });
  frameId = f.scroll->addObserver(UIScrollViewObservedKey::Frame, [&](UIScrollView& s) {
    heard.push_back("frame");
    s.removeObserver(frameId);  // from inside its own call
  });
  f.scroll->setContentSize(CGSizeMake(320, 900));
  f.scroll->setContentSize(CGSizeMake(320, 900));  // unchanged: no call
  f.scroll->setContentOffset(CGPointMake(0, 10));
  // The first frame change calls the frame observer, which then removes itself; the second frame
  // change is heard by nothing.
  f.scroll->setFrame(CGRectMake(0, 20, 320, 460));
  f.scroll->setFrame(CGRectMake(0, 0, 320, 460));
  EXPECT_EQ(heard, (std::vector<std::string>{"size", "offset", "frame"}));
}

}  // namespace
