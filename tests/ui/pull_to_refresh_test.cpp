/*
 * Tests a pull-to-refresh header attached to a scroll view. Simulated touches and a stepped test
 * clock drive its stopped, triggered and loading states, the top inset it manages while loading,
 * its label layout, its per-state setters, when it observes the scroll view, and how its arrow
 * draws. Each test starts from a List fixture whose header is already installed and settled. A
 * drag step advances the clock and then moves the finger, and state is read only after the host
 * has run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIWindow.h"
#include "tests/support/TestHost.h"
#include "ui/refresh/UIScrollView+PRPullToRefresh.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// Fixture: a 320x568 scroll view with 1500-high content, resting at the given top inset (offset
// -topInset), placed in the host window with a header whose handler counts its calls in handled.
// settle() lets layout and observers run before any test looks.
struct List {
  TestHost host;
  std::shared_ptr<UIScrollView> scroll = UIScrollView::create(CGRectMake(0, 0, 320, 568));
  int handled = 0;
  std::shared_ptr<PRPullToRefreshView> header;

  explicit List(double topInset) {
    scroll->setContentSize(CGSizeMake(320, 1500));
    scroll->setContentInset(UIEdgeInsetsMake(topInset, 0, 0, 0));
    scroll->setContentOffset(CGPointMake(0, -topInset));
    host.window()->addSubview(scroll);
    addPullToRefreshWithActionHandler(scroll, [this] { ++handled; });
    header = pullToRefreshView(*scroll);
    host.settle();
  }
  // Pulling down makes this more negative.
  double y() const { return scroll->contentOffset().y; }
};

// The header sits at y -60 and is 60 high. With a resting inset of 64, the test expects stopped
// while y >= -124 and triggered below that, since -60 - 64 = -124.
TEST(PullToRefresh, ThresholdIsTheHeaderTopLessTheRestingInsetAndLettingGoLoadsOnce) {
  List list(64);
  ASSERT_NE(list.header, nullptr);
  EXPECT_EQ(list.header->originalTopInset(), 64);
  EXPECT_EQ(list.header->frame(), CGRectMake(0, -60, 320, 60));

  // Record the moment loading starts (observers run in the order added: the header first).
  double loadingY = 0, loadingTop = -1;
  // Added after the header's own observer, so it runs after the header has updated its state.
  // loadingTop < 0 is the sentinel that records only the first loading offset and inset.
  list.scroll->addObserver(UIScrollViewObservedKey::ContentOffset, [&](UIScrollView& s) {
    if (loadingTop < 0 && list.header->state() == PRPullToRefreshStateLoading) {
      loadingY = s.contentOffset().y;
      loadingTop = s.contentInset().top;
    }
  });

  auto& window = *list.host.window();
  CGPoint finger = CGPointMake(160, 100);
  window.touchDown(1, finger);
  bool sawStoppedBetween = false;
  // The finger moves 4 points per frame, for at most 200 steps or until the offset passes -140.
  // State is checked after every settle.
  for (int step = 0; step < 200 && list.y() >= -140; ++step) {
    finger.y += 4;
    list.host.advance(1.0 / 60);
    window.touchMove(1, finger);
    list.host.settle();
    if (list.y() >= -124) {
      EXPECT_EQ(list.header->state(), PRPullToRefreshStateStopped) << "at " << list.y();
      if (list.y() <= -100) sawStoppedBetween = true;
    } else {
      EXPECT_EQ(list.header->state(), PRPullToRefreshStateTriggered) << "at " << list.y();
    }
  }
  // Confirms the loop ended past the threshold and not at the step cap.
  ASSERT_LT(list.y(), -124);
  EXPECT_TRUE(sawStoppedBetween) << "the pull passed -100 while still stopped";
  EXPECT_EQ(list.handled, 0);

  list.host.advance(1.0 / 60);
  window.touchUp(1, finger);
  list.host.advance(0.1);
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateLoading);
  EXPECT_EQ(list.handled, 1);
  ASSERT_GE(loadingTop, 0);
  // When loading starts, the top inset equals how far the content is pulled, capped at 124. For
  // example, an offset of -130 gives 124.
  EXPECT_DOUBLE_EQ(loadingTop, std::min(-loadingY, 124.0));
  // The content comes to rest with the header open under the bar.
  list.host.advance(1);
  EXPECT_EQ(list.y(), -list.scroll->contentInset().top);
  EXPECT_GE(list.scroll->contentInset().top, 64 + 55) << "the header stays in view while loading";
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateLoading);

  // While loading, scrolling moves only the top inset, within the header's reach.
  list.scroll->setContentOffset(CGPointMake(0, -80));
  // While loading, the top inset follows -offset clamped to [0, 124]: -80 gives 80, -300 gives 124
  // and 50 gives 0. The handler does not run again.
  EXPECT_EQ(list.scroll->contentInset().top, 80);
  list.scroll->setContentOffset(CGPointMake(0, -300));
  EXPECT_EQ(list.scroll->contentInset().top, 124);
  list.scroll->setContentOffset(CGPointMake(0, 50));
  EXPECT_EQ(list.scroll->contentInset().top, 0);
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateLoading);
  EXPECT_EQ(list.handled, 1);

  // Stopping restores the resting inset of 64 at once, before any time passes.
  list.header->stopAnimating();
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateStopped);
  EXPECT_EQ(list.scroll->contentInset().top, 64);
}

// With no resting inset the threshold is -60. After release the header holds the content at -60,
// and stopping scrolls it back to 0 within a second. This drag loop never calls settle.
TEST(PullToRefresh, AfterAUserPullTheHeaderClosesWhenLoadingStops) {
  List list(0);
  auto& window = *list.host.window();
  CGPoint finger = CGPointMake(160, 100);
  window.touchDown(1, finger);
  for (int step = 0; step < 200 && list.y() >= -90; ++step) {
    finger.y += 4;
    list.host.advance(1.0 / 60);
    window.touchMove(1, finger);
  }
  window.touchUp(1, finger);
  list.host.advance(1);
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateLoading);
  EXPECT_EQ(list.handled, 1);
  EXPECT_EQ(list.y(), -60) << "held open by the header's height";
  EXPECT_EQ(list.scroll->contentInset().top, 60);
  list.header->stopAnimating();
  list.host.advance(1);
  EXPECT_EQ(list.y(), 0);
  EXPECT_EQ(list.scroll->contentInset().top, 0);
}

// Pulling past -80 triggers the header, and dragging back above -40 returns it to stopped.
// Releasing then runs no handler, and the content springs back to 0.
TEST(PullToRefresh, DraggingBackAboveTheThresholdStopsAgainAndLettingGoThenLoadsNothing) {
  List list(0);
  auto& window = *list.host.window();
  CGPoint finger = CGPointMake(160, 100);
  window.touchDown(1, finger);
  for (int step = 0; step < 200 && list.y() >= -80; ++step) {
    finger.y += 4;
    list.host.advance(1.0 / 60);
    window.touchMove(1, finger);
  }
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateTriggered);
  for (int step = 0; step < 200 && list.y() < -40; ++step) {
    finger.y -= 4;
    list.host.advance(1.0 / 60);
    window.touchMove(1, finger);
  }
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateStopped);
  window.touchUp(1, finger);
  list.host.advance(1);
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateStopped);
  EXPECT_EQ(list.handled, 0);
  EXPECT_EQ(list.y(), 0);

  // The rules without a finger: letting go while triggered loads; no finger, no trigger.
  auto& h = *list.header;
  // Driven directly: a triggered header goes to loading on the next scroll even at -59, above the
  // threshold, and runs the handler. After stopping, an offset of -100 does not trigger it because
  // no finger is down.
  h.setState(PRPullToRefreshStateTriggered);
  h.scrollViewDidScroll(CGPointMake(0, -59));
  EXPECT_EQ(h.state(), PRPullToRefreshStateLoading);
  EXPECT_EQ(list.handled, 1);
  h.stopAnimating();
  h.scrollViewDidScroll(CGPointMake(0, -100));
  EXPECT_EQ(h.state(), PRPullToRefreshStateStopped);
}

// At the top, starting in code scrolls to -60 and sets the inset to 60 without calling the
// handler, and wasTriggeredByUser reads false.
TEST(PullToRefresh, StartAndStopInCodeScrollDownAndBack) {
  List list(0);
  list.header->startAnimating();
  list.host.advance(0.5);
  EXPECT_EQ(list.y(), -60);
  EXPECT_EQ(list.header->state(), PRPullToRefreshStateLoading);
  EXPECT_FALSE(list.header->wasTriggeredByUser());
  EXPECT_EQ(list.scroll->contentInset().top, 60) << "the inset followed the scroll";
  EXPECT_EQ(list.handled, 0) << "starting in code runs no handler";

  list.header->stopAnimating();
  list.host.advance(0.5);
  EXPECT_EQ(list.y(), 0);
  EXPECT_EQ(list.scroll->contentInset().top, 0);

  // With the content scrolled away from the top nothing scrolls, either way.
  list.scroll->setContentOffset(CGPointMake(0, 200));
  list.header->startAnimating();
  list.host.advance(0.5);
  EXPECT_TRUE(list.header->wasTriggeredByUser());
  EXPECT_EQ(list.y(), 200);
  list.header->stopAnimating();
  list.host.advance(0.5);
  EXPECT_EQ(list.y(), 200);

  // Triggering passes through the triggered state, so the handler runs.
  list.scroll->setContentOffset(CGPointMake(0, 0));
  // The handler has run before any time passes. The scroll to -60 happens after advancing.
  triggerPullToRefresh(*list.scroll);
  EXPECT_EQ(list.handled, 1);
  list.host.advance(0.5);
  EXPECT_EQ(list.y(), -60);
}

// In a 320x60 header the title sits at (104, 20) with width 210, the arrow origin is at (60, 6),
// and the spinner is centred on the arrow. The title shows titles()[0], the stopped state's text.
TEST(PullToRefresh, LayoutPlacesTitleSubtitleAndArrow) {
  List list(0);
  auto& h = *list.header;
  h.layoutIfNeeded();
  EXPECT_EQ(h.titleLabel()->frame(), CGRectMake(104, 20, 210, 20));
  EXPECT_EQ(h.arrow()->frame().origin.x, 60);
  EXPECT_EQ(h.arrow()->frame().origin.y, 6);
  EXPECT_EQ(h.activityIndicatorView()->center(), h.arrow()->center());
  EXPECT_EQ(h.titleLabel()->text(), h.titles()[0]);

  // The first layoutIfNeeded after setting a subtitle keeps the title at y 20. Only a forced
  // relayout moves it up to 12, with the subtitle at 28.
  h.setSubtitle(std::string("Today"), PRPullToRefreshStateStopped);
  h.layoutIfNeeded();
  EXPECT_EQ(h.titleLabel()->frame().origin.y, 20) << "the label had no text when this layout began";
  h.setNeedsLayout();
  h.layoutIfNeeded();
  EXPECT_EQ(h.titleLabel()->frame().origin.y, 12);
  EXPECT_EQ(h.subtitleLabel()->frame(), CGRectMake(104, 28, 210, 20));
  EXPECT_EQ(h.subtitleLabel()->text(), "Today");

  // The date takes the subtitle's place.
  EXPECT_EQ(h.dateLabel(), nullptr);
  // A null date creates the date label with text containing "Never". A real date replaces that
  // text.
  h.setLastUpdatedDate(std::nullopt);
  ASSERT_NE(h.dateLabel(), nullptr);
  EXPECT_NE(h.dateLabel()->text().find("Never"), std::string::npos);
  h.setLastUpdatedDate(Date::fromTimeIntervalSince1970(0));
  EXPECT_EQ(h.dateLabel()->text().find("Never"), std::string::npos);
}

// titles() is indexed stopped 0, triggered 1, loading 2. State All writes all three entries,
// values such as 3, 9, 11 and 1000 change nothing, and nullopt clears an entry to "".
TEST(PullToRefresh, PerStateSettersTakeTheThreeStatesOrAllAndIgnoreOthers) {
  List list(0);
  auto& h = *list.header;
  h.setTitle(std::string("更新中..."), PRPullToRefreshStateAll);
  for (auto& t : h.titles()) EXPECT_EQ(t, "更新中...");
  h.setTitle(std::string("release"), PRPullToRefreshStateTriggered);
  EXPECT_EQ(h.titles()[1], "release");
  EXPECT_EQ(h.titles()[0], "更新中...");
  for (unsigned bad : {3u, 9u, 11u, 1000u}) {
    h.setTitle(std::string("x"), bad);
    h.setSubtitle(std::string("x"), bad);
    h.setCustomView(UIView::create(), bad);
  }
  EXPECT_EQ(h.titles()[0], "更新中...");
  EXPECT_EQ(h.titles()[2], "更新中...");
  for (auto& s : h.subtitles()) EXPECT_EQ(s, "");
  for (auto& v : h.viewForState()) EXPECT_EQ(v, nullptr);
  h.setTitle(std::nullopt, PRPullToRefreshStateStopped);
  EXPECT_EQ(h.titles()[0], "");
  h.setState(static_cast<PRPullToRefreshState>(10));  // not a state the header can be in
  EXPECT_EQ(h.state(), PRPullToRefreshStateStopped);
}

// A custom view for the loading state is added to the header and centred. (320 - 40) / 2 = 140 and
// (60 - 20) / 2 = 20. It hides the title and arrow, and stopping removes it and shows them again.
TEST(PullToRefresh, CustomViewReplacesTheTextsInItsStateOnly) {
  List list(0);
  auto& h = *list.header;
  auto custom = UIView::create(CGRectMake(0, 0, 40, 20));
  h.setCustomView(custom, PRPullToRefreshStateLoading);
  h.startAnimating();
  h.layoutIfNeeded();
  EXPECT_EQ(custom->superview().get(), &h);
  EXPECT_EQ(custom->frame(), CGRectMake(140, 20, 40, 20));
  EXPECT_TRUE(h.titleLabel()->isHidden());
  EXPECT_TRUE(h.arrow()->isHidden());
  h.stopAnimating();
  h.layoutIfNeeded();
  EXPECT_EQ(custom->superview(), nullptr);
  EXPECT_FALSE(h.titleLabel()->isHidden());
  EXPECT_FALSE(h.arrow()->isHidden());
}

// A second add is ignored: the header stays the same and its FAIL handler never runs. Hiding the
// header stops observation and restores the resting inset of 20. Showing it again resumes
// observation, and removal from its superview ends it. keep holds the header so it outlives its
// removal.
TEST(PullToRefresh, ObservationEndsOnHidingOrRemovalAndASecondAddIsIgnored) {
  List list(20);
  auto& h = *list.header;
  addPullToRefreshWithActionHandler(list.scroll, [] { FAIL() << "the second handler is dropped"; });
  EXPECT_EQ(pullToRefreshView(*list.scroll).get(), &h);
  EXPECT_TRUE(showsPullToRefresh(*list.scroll));
  EXPECT_TRUE(h.isObserving());

  h.startAnimating();  // not at the top: loading at once
  list.scroll->setContentOffset(CGPointMake(0, -70));
  EXPECT_EQ(list.scroll->contentInset().top, 70);
  setShowsPullToRefresh(*list.scroll, false);
  EXPECT_TRUE(h.isHidden());
  EXPECT_FALSE(h.isObserving());
  EXPECT_EQ(list.scroll->contentInset().top, 20) << "hiding restores the resting inset";
  list.scroll->setContentOffset(CGPointMake(0, -90));
  EXPECT_EQ(list.scroll->contentInset().top, 20) << "no longer follows the scroll";

  setShowsPullToRefresh(*list.scroll, true);
  EXPECT_TRUE(h.isObserving());
  list.scroll->setContentOffset(CGPointMake(0, -75));
  EXPECT_EQ(list.scroll->contentInset().top, 75);

  auto keep = list.header;
  keep->removeFromSuperview();
  EXPECT_FALSE(keep->isObserving());
  list.scroll->setContentOffset(CGPointMake(0, -50));
  EXPECT_EQ(list.scroll->contentInset().top, 75);
}

// The arrow is a 22x48 view drawn at scale 1, gray by default. The corner is transparent, alpha
// rises down column 10, and the head near y 40 is opaque and red.
TEST(PullToRefresh, ArrowDrawsTheArrowColourFadingInFromTheTop) {
  auto arrow = std::make_shared<PRPullToRefreshArrow>(CGRectMake(0, 0, 22, 48));
  EXPECT_TRUE(arrow->arrowColor()->isEqual(*UIColor::grayColor()));
  arrow->setArrowColor(UIColor::redColor());
  auto cg = arrow->snapshotImage(1);
  ASSERT_NE(cg, nullptr);
  auto alphaAt = [&](int x, int y) { return cg->pixelAt(x, y).a; };
  EXPECT_EQ(alphaAt(2, 2), 0) << "outside the bars";
  EXPECT_LT(alphaAt(10, 1), alphaAt(10, 31)) << "fades in downwards";
  EXPECT_GT(alphaAt(11, 40), 200) << "the head is opaque";
  EXPECT_GT(cg->pixelAt(11, 40).r, 200);
}

}  // namespace
