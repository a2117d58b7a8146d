/*
 * Exercises the footer that loads more rows when a scroll view is dragged past the end of its
 * content. A Feed fixture puts a 320×500 scroll view with 1000 points of content in a test window,
 * attaches a footer whose handler only counts loads, and drives it with one simulated finger.
 * dragTo and moveTo step the finger so the content offset walks to a target, recording the offset
 * and footer state after every step in trace, and letGo lifts the finger. The tests cover the
 * trigger threshold, handler runs, the inset the footer adds, per-state custom views and a
 * screenshot of the loading footer.
 */
#include <gtest/gtest.h>

#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIWindow.h"
#include "tests/support/TestHost.h"
#include "ui/refresh/UIScrollView+PRInfiniteScrolling.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

struct Feed {
  TestHost host;
  std::shared_ptr<UIScrollView> scroll = UIScrollView::create(CGRectMake(0, 0, 320, 500));
  int loads = 0;
  std::shared_ptr<PRInfiniteScrollingView> footer;
  // The finger starts at the horizontal middle, near the bottom of the 500-point view, so that
  // moving it upwards, which raises the content offset, has room to travel.
  CGPoint finger{160, 450};

  // bottomInset is the scroll view's own inset before the footer is added. It is set before the
  // footer is attached, so the footer records it as its original inset and adds its 60 points on
  // top: 10 becomes 70.
  explicit Feed(double bottomInset = 0) {
    scroll->setContentSize(CGSizeMake(320, 1000));
    scroll->setContentInset(UIEdgeInsetsMake(0, 0, bottomInset, 0));
    host.window()->addSubview(scroll);
    // The handler captures this, so a Feed must stay where it was built for as long as the footer
    // can call it.
    addInfiniteScrollingWithActionHandler(scroll, [this] { ++loads; });
    footer = infiniteScrollingView(*scroll);
    host.settle();
  }
  double y() const { return scroll->contentOffset().y; }
  // Puts a finger down and moves it until the content offset reaches `target`, in small steps.
  void dragTo(double target) {
    auto& window = *host.window();
    window.touchDown(1, finger);
    // The finger moves opposite to the content: lowering finger.y raises the offset. The step cap
    // of 2000 ends the loop if the offset never reaches the target.
    for (int step = 0; step < 2000 && std::abs(y() - target) > 1e-6; ++step) {
      double gap = target - y();
      double move = std::abs(gap) > 4 ? (gap > 0 ? 4 : -4) : gap;
      // The first three steps always move 10 points so that the pan passes its start distance
      // before the smaller steps begin. Without this the early 4-point moves would not scroll at
      // all.
      if (step < 3) move = gap > 0 ? 10 : -10;  // past the pan's start distance
      finger.y -= move;
      host.advance(1.0 / 60);
      window.touchMove(1, finger);
      host.settle();
      // Every step is recorded so a test can check the footer state at each offset the scroll view
      // passed through, not only at the last one.
      trace.push_back({y(), footer->state()});
    }
  }
  // Continues with the finger already down, in steps of at most one point, so the offsets just
  // around the threshold are all visited. Example: going from 496 to 500 takes four steps of 1.
  void moveTo(double target) {
    auto& window = *host.window();
    for (int step = 0; step < 2000 && std::abs(y() - target) > 1e-6; ++step) {
      double gap = target - y();
      finger.y -= std::abs(gap) > 1 ? (gap > 0 ? 1 : -1) : gap;
      host.advance(1.0 / 60);
      window.touchMove(1, finger);
      host.settle();
      trace.push_back({y(), footer->state()});
    }
  }
  void letGo() {
    // Half a second without motion lets the pan's velocity fall to zero, so lifting the finger
    // starts no deceleration that could move the offset after release.
    host.advance(0.5);  // hold still first: no fling
    host.window()->touchUp(1, finger);
    host.settle();
  }
  std::vector<std::pair<double, PRInfiniteScrollingState>> trace;
};

TEST(LoadMore, DraggingPastTheEndTriggersAndLettingGoLoadsOnce) {
  Feed feed;
  ASSERT_NE(feed.footer, nullptr);
  // The footer sits directly below the 1000 points of content and is 60 high. With an original
  // inset of 0, the bottom inset becomes exactly its height.
  EXPECT_EQ(feed.footer->frame(), CGRectMake(0, 1000, 320, 60));
  EXPECT_EQ(feed.scroll->contentInset().bottom, 60);

  feed.scroll->setContentOffset(CGPointMake(0, 440));
  // With 1000 points of content in a 500-point view, the threshold is an offset of 500. The offset
  // is only raised to 496 here, below it.
  feed.dragTo(496);
  feed.moveTo(500);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateStopped) << "exactly at the threshold nothing changes";
  feed.moveTo(501);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateTriggered);
  // Checks the whole recorded path, including the drag: every step above 500 must read Triggered
  // and every other step Stopped.
  for (const auto& [y, state] : feed.trace)
    EXPECT_EQ(state, y > 500 ? PRInfiniteScrollingStateTriggered : PRInfiniteScrollingStateStopped) << "at " << y;

  // Back above the end before letting go: stopped again.
  feed.moveTo(499);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateStopped);
  feed.moveTo(500);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateStopped);
  feed.moveTo(501);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateTriggered);
  // Being triggered runs nothing; the handler waits for the finger to lift.
  EXPECT_EQ(feed.loads, 0);

  // Releasing while triggered moves the footer to Loading and runs the handler exactly once, with
  // the spinner shown and animating.
  feed.letGo();
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateLoading);
  EXPECT_EQ(feed.loads, 1);
  EXPECT_TRUE(feed.footer->activityIndicatorView()->isAnimating());
  EXPECT_FALSE(feed.footer->activityIndicatorView()->isHidden());

  // While loading, scrolling changes nothing.
  feed.scroll->setContentOffset(CGPointMake(0, 100));
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateLoading);

  // The owner appends rows and stops: the footer follows the new end at once.
  feed.scroll->setContentSize(CGSizeMake(320, 1600));
  EXPECT_EQ(feed.footer->frame(), CGRectMake(0, 1600, 320, 60));
  feed.footer->stopAnimating();
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateStopped);
  EXPECT_TRUE(feed.footer->activityIndicatorView()->isHidden());
  EXPECT_EQ(feed.loads, 1);
}

TEST(LoadMore, DisabledFooterIgnoresScrollingAndRunsNoHandler) {
  Feed feed;
  // Disabled, the footer stays Stopped even at 540, well past the 500 threshold, and lifting the
  // finger loads nothing.
  feed.footer->setEnabled(false);
  feed.scroll->setContentOffset(CGPointMake(0, 440));
  feed.dragTo(540);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateStopped);
  feed.letGo();
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateStopped);

  // triggerRefresh still reaches Loading on a disabled footer, but no handler runs.
  feed.footer->triggerRefresh();
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateLoading);
  EXPECT_EQ(feed.loads, 0);

  feed.footer->stopAnimating();
  feed.footer->setEnabled(true);
  // Once enabled, triggering through the scroll view runs the handler. startAnimating from Stopped
  // then reaches Loading too, yet the count stays at 1.
  triggerInfiniteScrolling(*feed.scroll);
  EXPECT_EQ(feed.footer->state(), PRInfiniteScrollingStateLoading);
  EXPECT_EQ(feed.loads, 1);
  feed.footer->stopAnimating();
  feed.footer->startAnimating();
  EXPECT_EQ(feed.loads, 1) << "loading from stopped runs no handler";
}

TEST(LoadMore, ShowingAddsSixtyPointsAndHidingRestoresTheInset) {
  Feed feed(10);
  EXPECT_EQ(feed.footer->originalBottomInset(), 10);
  // 10 of the scroll view's own plus the footer's 60.
  EXPECT_EQ(feed.scroll->contentInset().bottom, 70);
  EXPECT_TRUE(showsInfiniteScrolling(*feed.scroll));
  feed.footer->triggerRefresh();
  EXPECT_EQ(feed.scroll->contentInset().bottom, 70) << "the inset does not depend on the state";

  // Hiding gives back only the original 10, and the footer stops observing, which is why the
  // content size change below leaves it at 1000.
  setShowsInfiniteScrolling(*feed.scroll, false);
  EXPECT_EQ(feed.scroll->contentInset().bottom, 10);
  EXPECT_FALSE(showsInfiniteScrolling(*feed.scroll));
  EXPECT_FALSE(feed.footer->isObserving());
  feed.footer->stopAnimating();
  feed.scroll->setContentSize(CGSizeMake(320, 3000));
  EXPECT_EQ(feed.footer->frame().origin.y, 1000) << "a hidden footer does not follow";

  // Showing again restores the 70 and moves the footer straight to the end of the 3000 points set
  // while it was hidden.
  setShowsInfiniteScrolling(*feed.scroll, true);
  EXPECT_EQ(feed.scroll->contentInset().bottom, 70);
  EXPECT_EQ(feed.footer->frame().origin.y, 3000);

  // A second add keeps the first footer and handler.
  int other = 0;
  addInfiniteScrollingWithActionHandler(feed.scroll, [&] { ++other; });
  EXPECT_EQ(infiniteScrollingView(*feed.scroll), feed.footer);
  feed.footer->stopAnimating();
  triggerInfiniteScrolling(*feed.scroll);
  // loads reaches 2: one from the enabled triggerRefresh earlier in this test and one from this
  // trigger. The second handler was never installed.
  EXPECT_EQ(feed.loads, 2);
  EXPECT_EQ(other, 0);

  // Taken out of its scroll view, the footer stops observing.
  feed.footer->removeFromSuperview();
  // Observation ends with removal from the scroll view, not only with hiding.
  EXPECT_FALSE(feed.footer->isObserving());
}

TEST(LoadMore, CustomViewsPerStateAndUnknownStatesIgnored) {
  Feed feed;
  auto loading = UILabel::create(CGRectMake(0, 0, 101, 21));
  auto any = UILabel::create(CGRectMake(0, 0, 50, 20));
  feed.footer->setCustomView(loading, PRInfiniteScrollingStateLoading);
  // A view for a state the footer is not in is stored but not added as a subview.
  EXPECT_EQ(loading->superview(), nullptr) << "not the current state";
  // 7 and 3 are not taken as states here: the view is stored in no slot of viewForState.
  feed.footer->setCustomView(any, 7);
  feed.footer->setCustomView(any, 3);
  for (const auto& v : feed.footer->viewForState()) EXPECT_NE(v, any);

  feed.footer->triggerRefresh();
  EXPECT_EQ(loading->superview(), feed.footer);
  // Centred, halves rounded away from zero: (320 - 101) / 2 = 109.5, (60 - 21) / 2 = 19.5.
  EXPECT_EQ(loading->frame(), CGRectMake(110, 20, 101, 21));
  // A custom loading view takes the place of the spinner, which then does not animate.
  EXPECT_FALSE(feed.footer->activityIndicatorView()->isAnimating());

  // The All view replaces the loading view at once, since the footer is loading, and it stays
  // after the move to Stopped because All covers that state too.
  feed.footer->setCustomView(any, PRInfiniteScrollingStateAll);
  EXPECT_EQ(loading->superview(), nullptr);
  EXPECT_EQ(any->superview(), feed.footer);
  feed.footer->stopAnimating();
  EXPECT_EQ(any->superview(), feed.footer);
  // Clearing the Stopped slot removes the All view from the footer. The spinner stays centred in
  // the 320×60 footer, (160, 30), with the Gray style.
  feed.footer->setCustomView(nullptr, PRInfiniteScrollingStateStopped);
  EXPECT_EQ(any->superview(), nullptr);
  EXPECT_EQ(feed.footer->activityIndicatorView()->center(), CGPointMake(160, 30));
  EXPECT_EQ(feed.footer->activityIndicatorViewStyle(), UIActivityIndicatorViewStyle::Gray);
}

TEST(LoadMore, LoadingFooterOnScreen) {
  Feed feed;
  feed.scroll->setBackgroundColor(UIColor::whiteColor());
  // 560 is the largest offset: 1000 of content plus the 60 of the footer's inset, less the 500 of
  // the view, so the footer fills the view's bottom 60 points.
  feed.scroll->setContentOffset(CGPointMake(0, 560));
  feed.footer->triggerRefresh();
  // The short wait lets the spinner draw before the screenshot is taken.
  feed.host.advance(0.2);
  std::string path = ::testing::TempDir() + "load_more_footer.png";
  ASSERT_TRUE(feed.host.screenshot(path));
  // The grey spinner shows in the middle of the footer (points 440...500 of the screen, at scale 2),
  // and nothing of it outside.
  auto shot = UIImage::imageWithContentsOfFile(path);
  ASSERT_NE(shot, nullptr);
  auto grey = [&](std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    int count = 0;
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        PixelRGBA p = shot->CGImage()->pixelAt(x, y);
        // Counts only neutral greys strictly between 60 and 200 on every channel. This skips the
        // white background and the near-black and near-white edges.
        if (p.r < 200 && p.r > 60 && p.r == p.g && p.g == p.b) ++count;
      }
    return count;
  };
  // In pixels the footer spans rows 880 to 1000. The probe covers points 150 to 170 across and 460
  // to 480 down, around the footer's centre at (160, 470).
  EXPECT_GT(grey(300, 920, 340, 960), 20);
  // Every row above pixel 880, that is above point 440, must hold no grey at all.
  EXPECT_EQ(grey(0, 0, 640, 880), 0);
}

}  // namespace
