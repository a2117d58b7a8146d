/*
 * Tests a progress overlay and its round and bar indicators on a manual clock. They cover the
 * timing rules for showing and hiding (minimum show time, grace time, delayed hides, work on other
 * threads), the box layout in each mode, indicator drawing checked pixel by pixel and against
 * reference images, the dimmed background, and rotation with the status bar when the overlay sits
 * on a window. OverlayOnScreen puts an overlay on a view controller's view and counts hide reports
 * through a delegate. render lays a view out and snapshots it at scale 1 for pixel probes. Tests
 * that run work off the main thread pump the main loop with runMainUntil until the overlay shows
 * the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "platform/foundation/Sandbox.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "ui/hud/POProgressViews.h"
#include "ui/hud/ProgressOverlay.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// Counts hudWasHidden calls, so a test can tell a finished hide from one still pending.
struct CountingDelegate : ProgressOverlayDelegate {
  int hidden = 0;
  void hudWasHidden(ProgressOverlay&) override { ++hidden; }
};

// An overlay on a plain screen's view in a host window.
struct OverlayOnScreen {
  TestHost host;
  std::shared_ptr<UIViewController> screen = std::make_shared<UIViewController>();
  std::shared_ptr<ProgressOverlay> hud;
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  OverlayOnScreen() {
    host.setRootViewController(screen);
    // The overlay is built for the screen's view and added as a subview of it before settling, so
    // it is laid out over that view.
    hud = ProgressOverlay::createWithView(screen->view());
    hud->setDelegate(delegate);
    screen->view()->addSubview(hud);
    host.settle();
  }
};

std::shared_ptr<CGImage> render(const std::shared_ptr<UIView>& view) {
  view->layoutIfNeeded();
  // Lays out first, so the snapshot shows the current subview frames. Scale 1 makes one pixel one
  // point.
  return view->snapshotImage(1);
}

// Treats a pixel as white fill when every channel, alpha included, is above 230.
bool isWhite(PixelRGBA p) { return p.r > 230 && p.g > 230 && p.b > 230 && p.a > 230; }

}  // namespace

// --- timers on the manual clock ------------------------------------------------------------------

TEST(ProgressOverlay, AHideHalfASecondAfterShowingWaitsForTheMinimumShowTime) {
  OverlayOnScreen s;
  EXPECT_EQ(s.hud->alpha(), 0) << "a fresh overlay is invisible";
  // A hide() within 2 s of show() is put off until 2 s have passed.
  s.hud->setMinShowTime(2);
  s.hud->show(false);
  EXPECT_EQ(s.hud->alpha(), 1);
  s.host.advance(0.5);
  s.hud->hide(false);
  EXPECT_EQ(s.hud->alpha(), 1) << "hidden after 0.5 s of a 2 s minimum";
  // 1.95 s after showing: still shown, and nothing reported.
  s.host.advance(1.45);
  EXPECT_EQ(s.hud->alpha(), 1);
  EXPECT_EQ(s.delegate->hidden, 0);
  // At 2.05 s the deferred hide runs and is reported once.
  s.host.advance(0.1);
  EXPECT_EQ(s.hud->alpha(), 0) << "hidden once 2 s have passed since it showed";
  EXPECT_EQ(s.delegate->hidden, 1);
}

TEST(ProgressOverlay, AnAnimatedHideAfterTheMinimumFadesOverAThirdOfASecond) {
  OverlayOnScreen s;
  s.hud->setMinShowTime(1);
  s.hud->show(true);
  s.host.advance(1.2);
  EXPECT_EQ(s.hud->presentationAlpha(), 1);
  // At 1.2 s the 1 s minimum has passed, so the hide starts at once.
  s.hud->hide(true);
  // Midway through the third-of-a-second fade. Nothing is reported until the fade ends.
  s.host.advance(0.15);
  EXPECT_GT(s.hud->presentationAlpha(), 0.02);
  EXPECT_LT(s.hud->presentationAlpha(), 1);
  EXPECT_EQ(s.delegate->hidden, 0);
  // 0.35 s in all, so the fade is done and reported.
  s.host.advance(0.2);
  EXPECT_EQ(s.hud->alpha(), 0);
  EXPECT_EQ(s.delegate->hidden, 1);
}

TEST(ProgressOverlay, WorkThatEndsWithinTheGraceTimeShowsNothing) {
  OverlayOnScreen s;
  // The overlay shows only if the work is still running after 1 s.
  s.hud->setGraceTime(1);
  std::atomic<bool> ran{false};
  int completions = 0;
  // The first closure is the work and the second is the completion.
  s.hud->showAnimated(
      false, [&] { ran = true; }, [&] { ++completions; });
  // Pumps the main loop until the task is over. The work returns at once.
  ASSERT_TRUE(runMainUntil([&] { return !s.hud->taskInProgress(); }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(completions, 1) << "the hide ran done: completion and delegate";
  EXPECT_EQ(s.delegate->hidden, 1);
  s.host.advance(1.5);  // the grace timer fires with no task in progress
  EXPECT_EQ(s.hud->alpha(), 0);
  EXPECT_FALSE(s.hud->showStarted());
}

TEST(ProgressOverlay, WorkStillRunningWhenTheGraceTimeEndsShowsTheOverlayUntilItEnds) {
  OverlayOnScreen s;
  s.hud->setGraceTime(0.5);
  // The work blocks on a shared future, so the test decides when it ends.
  std::promise<void> release;
  auto released = release.get_future().share();
  // Starts true, so only a run off the main thread turns it false.
  std::atomic<bool> onMainThread{true};
  s.hud->showAnimated(false, [&, released] {
    onMainThread = Thread::isMainThread();
    released.wait();
  });
  // At 0.4 s of the 0.5 s grace time nothing is shown. By 0.6 s the overlay appears, because the
  // work is still running.
  s.host.advance(0.4);
  EXPECT_EQ(s.hud->alpha(), 0);
  s.host.advance(0.2);
  EXPECT_EQ(s.hud->alpha(), 1);
  // Unblocks the work; the hide follows on the main thread.
  release.set_value();
  ASSERT_TRUE(runMainUntil([&] { return s.hud->alpha() == 0; }));
  EXPECT_FALSE(onMainThread) << "the work runs on the queue, not on the main thread";
  EXPECT_EQ(s.delegate->hidden, 1);
}

TEST(ProgressOverlay, WorkOnADetachedThreadHidesTheOverlayWhenItReturns) {
  OverlayOnScreen s;
  std::atomic<bool> ran{false};
  // The flag is set only when the closure runs off the main thread.
  s.hud->showWhileExecuting([&] { ran = Thread::isMainThread() == false; }, false);
  // Shown at once, because no grace time was set.
  EXPECT_EQ(s.hud->alpha(), 1);
  ASSERT_TRUE(runMainUntil([&] { return s.delegate->hidden == 1; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.hud->alpha(), 0);
  EXPECT_FALSE(s.hud->taskInProgress());
}

TEST(ProgressOverlay, ADelayedHideIsCancelledByAnEarlierHide) {
  OverlayOnScreen s;
  s.hud->show(false);
  // Schedules a hide 2 s ahead.
  s.hud->hide(false, 2.0);
  s.host.advance(0.5);
  // An immediate hide at 0.5 s, reported once. It also cancels the scheduled hide.
  s.hud->hide(false);
  EXPECT_EQ(s.delegate->hidden, 1);
  s.hud->show(false);  // shown again: the old delayed request must not hide it
  // 2.5 s after the scheduled hide was requested, past the 2.0 s when it would have fired had it
  // still been pending.
  s.host.advance(2.0);
  EXPECT_EQ(s.hud->alpha(), 1);
  EXPECT_EQ(s.delegate->hidden, 1);
  // A delayed hide on its own does hide.
  s.hud->hide(false, 1.0);
  s.host.advance(1.05);
  EXPECT_EQ(s.hud->alpha(), 0);
  EXPECT_EQ(s.delegate->hidden, 2);
}

TEST(ProgressOverlay, ZoomTypeOneStartsAtOneAndAHalfTimesTheSizeAndSettlesAtNormalSize) {
  OverlayOnScreen s;
  s.hud->setAnimationType(ProgressOverlayAnimationZoom);
  s.hud->show(true);
  s.host.settle();
  // At the start of the zoom-in, the overlay is at 1.5 times its size and fully transparent.
  EXPECT_NEAR(s.hud->presentationTransform().a, 1.5, 1e-6);
  EXPECT_NEAR(s.hud->presentationAlpha(), 0, 1e-6);
  s.host.advance(0.15);
  // At 0.15 s the scale lies strictly between 1.5 and 1.
  EXPECT_LT(s.hud->presentationTransform().a, 1.5);
  EXPECT_GT(s.hud->presentationTransform().a, 1.0);
  s.host.advance(0.2);
  EXPECT_NEAR(s.hud->presentationTransform().a, 1.0, 1e-9);
  EXPECT_EQ(s.hud->presentationAlpha(), 1);
  s.hud->hide(true);
  // The model transform is read after the hide animation.
  s.host.advance(0.35);
  EXPECT_NEAR(s.hud->transform().a, 0.5, 1e-9) << "type 1 zooms out to half the size";
  EXPECT_EQ(s.delegate->hidden, 1);
}

TEST(ProgressOverlay, ClassHelpersFindAndHideTheOverlaysOfAView) {
  TestHost host;
  auto screen = std::make_shared<UIViewController>();
  host.setRootViewController(screen);
  // With no overlay yet, the helper finds none and returns false.
  EXPECT_FALSE(ProgressOverlay::hideHUDForView(screen->view(), false));
  auto first = ProgressOverlay::showHUDAddedTo(screen->view(), false);
  auto second = ProgressOverlay::showHUDAddedTo(screen->view(), false);
  // With two overlays on the view, the lookup returns the one added last.
  EXPECT_EQ(ProgressOverlay::HUDForView(screen->view()), second);
  EXPECT_EQ(ProgressOverlay::allHUDsForView(screen->view()).size(), 2u);
  EXPECT_TRUE(ProgressOverlay::hideHUDForView(screen->view(), false));
  EXPECT_FALSE(second->superview()) << "removed from its superview on hide";
  // The one overlay left is hidden by hideAllHUDsForView, which returns how many it hid.
  EXPECT_EQ(ProgressOverlay::hideAllHUDsForView(screen->view(), false), 1u);
  EXPECT_FALSE(first->superview());
}

// --- layout -------------------------------------------------------------------------------------

TEST(ProgressOverlay, BoxSizes) {
  struct Case {
    const char* what;
    ProgressOverlayMode mode;
    CGSize custom;
    bool square;
    CGSize minSize;
    CGSize box;
  };
  // Every box adds the margin of 20 on each side, 40 in all, to its content. A 60 x 20 view gives
  // 100 x 60, and 100 x 100 when made square. A 300 x 20 view would give 340 but is held to 320 -
  // 40 = 280. A 20 x 420 view gives 60 x 460 even with square set.
  const Case cases[] = {
      {"labels only, no texts: twice the margin", ProgressOverlayModeText, {}, false, {0, 0}, {40, 40}},
      {"labels only with a larger minimum", ProgressOverlayModeText, {}, false, {80, 60}, {80, 60}},
      {"a 60 x 20 custom view: 100 x 60", ProgressOverlayModeCustomView, {60, 20}, false, {0, 0}, {100, 60}},
      {"the same made square", ProgressOverlayModeCustomView, {60, 20}, true, {0, 0}, {100, 100}},
      {"a wide indicator is held to the width limit",
       ProgressOverlayModeCustomView,
       {300, 20},
       false,
       {0, 0},
       {280, 60}},
      {"a square taller than the view stays as it is",
       ProgressOverlayModeCustomView,
       {20, 420},
       true,
       {0, 0},
       {60, 460}},
      {"the spinner: 37 + 40", ProgressOverlayModeIndeterminate, {}, false, {0, 0}, {77, 77}},
      {"the bar: 120 x 20 + 40", ProgressOverlayModeDeterminateHorizontalBar, {}, false, {0, 0}, {160, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parent = UIView::create(CGRectMake(0, 0, 320, 480));
    auto hud = ProgressOverlay::createWithView(parent);
    parent->addSubview(hud);
    // Only the cases with a custom size set a custom view.
    if (c.custom.width > 0) hud->setCustomView(UIView::create(CGRectMake(0, 0, c.custom.width, c.custom.height)));
    hud->setMode(c.mode);
    hud->setSquare(c.square);
    hud->setMinSize(c.minSize);
    parent->layoutIfNeeded();
    EXPECT_EQ(hud->size().width, c.box.width);
    EXPECT_EQ(hud->size().height, c.box.height);
    // The box is centred across the 320-point parent and rounded to whole points. For a width of
    // 77, round(121.5) = 122.
    EXPECT_EQ(hud->boxRect().origin.x, std::round((320 - c.box.width) / 2));
  }
}

TEST(ProgressOverlay, LabelsStackUnderTheIndicatorWithFourPointGaps) {
  auto parent = UIView::create(CGRectMake(0, 0, 320, 480));
  auto hud = ProgressOverlay::createWithView(parent);
  parent->addSubview(hud);
  hud->setLabelText("Loading");
  // Long enough to need more than one line at the width limit.
  hud->setDetailsLabelText("Please wait while the pay slips arrive from the service");
  // Moves the whole stack 10 points down.
  hud->setYOffset(10);
  parent->layoutIfNeeded();
  CGRect ind = hud->indicator()->frame();
  CGRect label = hud->label()->frame();
  CGRect details = hud->detailsLabel()->frame();
  EXPECT_EQ(ind.size.width, 37);
  EXPECT_EQ(label.origin.y, CGRectGetMaxY(ind) + 4);
  EXPECT_EQ(details.origin.y, CGRectGetMaxY(label) + 4);
  EXPECT_GT(label.size.height, 0);
  EXPECT_LE(details.size.width, 320 - 4 * 20) << "the details wrap within the width limit";
  EXPECT_GT(details.size.height, label.size.height) << "more than one line";
  CGSize box = hud->size();
  // The box height is the indicator, two 4-point gaps, both labels, and a margin of 20 at the top
  // and bottom.
  EXPECT_EQ(box.height, 37 + 4 + label.size.height + 4 + details.size.height + 40);
  // The box is centred vertically; the indicator sits one margin below its top, and the y offset
  // adds 10.
  EXPECT_EQ(ind.origin.y, std::round((480 - box.height) / 2) + 20 + 10);
  EXPECT_EQ(hud->label()->text(), "Loading");
}

TEST(ProgressOverlay, ModeChangesKeepTheRingAndRemakeThePie) {
  auto hud = ProgressOverlay::create(CGRectMake(0, 0, 320, 480));
  // Mode 3, the ring.
  hud->setMode(ProgressOverlayModeAnnularDeterminate);
  auto ring = std::dynamic_pointer_cast<PORoundProgressView>(hud->indicator());
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->isAnnular());
  // Mode 1 reuses the existing round view, which stays annular.
  hud->setMode(ProgressOverlayModeDeterminate);
  EXPECT_EQ(hud->indicator(), ring) << "3 -> 1 keeps the view";
  EXPECT_TRUE(ring->isAnnular()) << "and its ring look";
  // Mode 2 replaces it with a bar and takes the ring out of the overlay.
  hud->setMode(ProgressOverlayModeDeterminateHorizontalBar);
  EXPECT_TRUE(std::dynamic_pointer_cast<POBarProgressView>(hud->indicator()));
  EXPECT_FALSE(ring->superview());
  // Returning to mode 1 from the bar builds a fresh pie view that is not annular.
  hud->setMode(ProgressOverlayModeDeterminate);
  auto pie = std::dynamic_pointer_cast<PORoundProgressView>(hud->indicator());
  ASSERT_TRUE(pie);
  EXPECT_NE(pie, ring);
  EXPECT_FALSE(pie->isAnnular());
  // The progress is passed to the current indicator.
  hud->setProgress(0.4f);
  EXPECT_FLOAT_EQ(pie->progress(), 0.4f);
  // Mode 5, text only, has no indicator.
  hud->setMode(ProgressOverlayModeText);
  EXPECT_FALSE(hud->indicator());
  hud->setMode(ProgressOverlayModeIndeterminate);
  auto spinner = std::dynamic_pointer_cast<UIActivityIndicatorView>(hud->indicator());
  ASSERT_TRUE(spinner);
  EXPECT_TRUE(spinner->isAnimating());
}

TEST(ProgressOverlay, ProgressSetOnAnotherThreadReachesTheIndicatorOnTheMainThread) {
  auto hud = ProgressOverlay::create(CGRectMake(0, 0, 320, 480));
  hud->setMode(ProgressOverlayModeDeterminateHorizontalBar);
  hud->setLabelText("before");
  // Sets the progress and the label from a detached thread. The test then pumps the main loop
  // until the label shows the new text.
  auto t = Thread::detachNewThread([hud] {
    hud->setProgress(0.75f);
    hud->setLabelText("from a worker");
  });
  auto bar = std::dynamic_pointer_cast<POBarProgressView>(hud->indicator());
  ASSERT_TRUE(runMainUntil([&] { return hud->label()->text() == "from a worker"; }));
  // Checked only after the label update has been seen on the main thread.
  EXPECT_FLOAT_EQ(bar->progress(), 0.75f);
}

// --- drawing ------------------------------------------------------------------------------------

TEST(ProgressIndicators, ThePieFillsAQuarterFromTwelveToThreeOClock) {
  // The default size is 37 x 37.
  auto pie = std::make_shared<PORoundProgressView>();
  pie->setBackgroundTintColor(UIColor::clearColor());
  pie->setProgressTintColor(UIColor::clearColor());
  pie->setProgress(0.25f);
  auto img = render(pie);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 37u);
  // Probes at 10 and 26 fall in the four quadrants around the centre. A quarter from twelve
  // o'clock to three covers only the upper right.
  EXPECT_TRUE(isWhite(img->pixelAt(26, 10))) << "upper right";
  EXPECT_EQ(img->pixelAt(10, 10).a, 0) << "upper left";
  EXPECT_EQ(img->pixelAt(26, 26).a, 0) << "lower right";
  EXPECT_EQ(img->pixelAt(10, 26).a, 0) << "lower left";
}

TEST(ProgressIndicators, AFullRingCoversTheBackgroundRing) {
  auto ring = std::make_shared<PORoundProgressView>();
  ring->setAnnular(true);
  ring->setProgress(1.0f);
  auto img = render(ring);
  // On the ring (radius 17.5 from the centre at 18.5) all the way round, empty inside.
  EXPECT_TRUE(isWhite(img->pixelAt(18, 1)));
  EXPECT_TRUE(isWhite(img->pixelAt(18, 35)));
  EXPECT_TRUE(isWhite(img->pixelAt(1, 18)));
  EXPECT_TRUE(isWhite(img->pixelAt(35, 18)));
  EXPECT_EQ(img->pixelAt(18, 18).a, 0);
  ring->setProgress(0.25f);
  img = render(ring);
  EXPECT_TRUE(isWhite(img->pixelAt(35, 18))) << "three o'clock reached";
  EXPECT_LT(img->pixelAt(1, 18).a, 60) << "nine o'clock only the faint background ring";
}

TEST(ProgressIndicators, TheBarFillsFromTheLeftToItsAmount) {
  struct Case {
    float progress;
    int filledX;  // a pixel column inside the fill
    int emptyX;   // a column beyond it (-1: none)
  };
  // In each case the probe columns sit on either side of where that amount of progress ends the
  // fill along the bar.
  const Case cases[] = {{0.5f, 57, 63}, {0.05f, 9, 12}, {1.0f, 113, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    auto bar = std::make_shared<POBarProgressView>();
    bar->setProgress(c.progress);
    auto img = render(bar);
    ASSERT_TRUE(img);
    EXPECT_TRUE(isWhite(img->pixelAt(c.filledX, 10)));
    if (c.emptyX >= 0) {
      EXPECT_EQ(img->pixelAt(c.emptyX, 10).a, 0);
    }
  }
  auto empty = std::make_shared<POBarProgressView>();
  auto img = render(empty);
  EXPECT_EQ(img->pixelAt(60, 10).a, 0) << "progress 0: outline only";
  // Row 2 lies on the outline.
  EXPECT_TRUE(isWhite(img->pixelAt(60, 2))) << "the outline's top edge";
}

TEST(ProgressOverlay, AFreshOverlayDrawsABlackBoxOfAlphaPointEightWithRoundedCorners) {
  auto hud = ProgressOverlay::create(CGRectMake(0, 0, 200, 200));
  // In text mode with no texts only the box is drawn. The minimum size makes it 100 x 100, centred
  // in 200 x 200, so it spans 50 to 150.
  hud->setMode(ProgressOverlayModeText);
  hud->setMinSize(CGSizeMake(100, 100));
  hud->setAlpha(1);
  auto img = render(hud);
  auto mid = img->pixelAt(100, 100);
  // Black at alpha 0.8: 0.8 x 255 = 204.
  EXPECT_NEAR(mid.a, 204, 2);
  EXPECT_EQ(mid.r, 0);
  EXPECT_EQ(img->pixelAt(51, 51).a, 0) << "the corner is cut by the radius of 10";
  // (55, 100) lies on the straight left edge, inside the box.
  EXPECT_NEAR(img->pixelAt(55, 100).a, 204, 2);
}

TEST(ProgressOverlay, GoldenImagesOfEachMode) {
  const char* names[] = {"spinner", "pie", "bar", "ring", "custom", "text"};
  // Modes 0 to 5, in the order of `names`.
  for (int mode = 0; mode <= 5; ++mode) {
    SCOPED_TRACE(names[mode]);
    auto backdrop = UIView::create(CGRectMake(0, 0, 240, 200));
    backdrop->setBackgroundColor(UIColor::colorWithRed(0.2, 0.5, 0.8, 1));
    auto hud = ProgressOverlay::createWithView(backdrop);
    backdrop->addSubview(hud);
    // The same red 30 x 30 custom view is set in every mode.
    auto custom = UIView::create(CGRectMake(0, 0, 30, 30));
    custom->setBackgroundColor(UIColor::colorWithRed(0.9, 0.3, 0.2, 1));
    hud->setCustomView(custom);
    hud->setMode(mode);
    hud->setProgress(0.3f);
    hud->setLabelText("Loading");
    // Only the text mode gets a details line.
    if (mode == 5) hud->setDetailsLabelText("3 of 10 pay slips");
    hud->show(false);
    backdrop->layoutIfNeeded();
    // The snapshot is taken at scale 2 and saved as a PNG at the same scale.
    auto img = backdrop->snapshotImage(2);
    ASSERT_TRUE(img);
    auto png = UIImagePNGRepresentation(*UIImage::imageWithCGImage(img, 2));
    ASSERT_TRUE(png);
    std::string shot =
        (std::filesystem::path(platform::Sandbox::root()) / ("tollivance-hud-" + std::string(names[mode]) + ".png"))
            .string();
    ASSERT_TRUE(FileManager::defaultManager().writeDataToFile(*png, shot));
    // When the keep variable names a directory, a copy of each shot is also written there.
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
      std::filesystem::copy_file(shot, std::string(keep) + "/hud-" + names[mode] + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    std::string reference = tollivance_test::sourceDir() + "/tests/ui/hud/reference/" + names[mode] + ".png";
    // When the reference-update variable is set, the shot overwrites the reference before the
    // comparison.
    if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
      std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
    std::string why;
    EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
  }
}

// --- the dimmed background --------------------------------------------------------------------------

TEST(ProgressOverlay, TheDimmedBackgroundDarkensOutwardsFromTheCentre) {
  // A radial gradient from clear at the centre to black of alpha 0.75 at min(W, H), continued.
  for (bool dim : {false, true}) {
    SCOPED_TRACE(dim ? "dimmed" : "not dimmed");
    auto hud = ProgressOverlay::create(CGRectMake(0, 0, 240, 200));
    hud->setMode(ProgressOverlayModeText);
    hud->setDimBackground(dim);
    hud->setAlpha(1);
    auto img = render(hud);
    struct Probe {
      int x, y;
    };
    for (Probe p : {Probe{120, 0}, Probe{0, 0}, Probe{20, 100}, Probe{239, 199}}) {
      // Distance from the pixel's centre to the view's centre (120, 100); min(240, 200) is 200.
      // For (0, 0) it is sqrt(119.5² + 99.5²) ≈ 155.5, so the expected alpha is 255 x 0.75 x
      // 0.7775 ≈ 149.
      const double distance = std::hypot(p.x + 0.5 - 120, p.y + 0.5 - 100);
      // Without dimming, every probe is clear.
      const double expected = dim ? 255 * 0.75 * std::min(distance / 200, 1.0) : 0;
      auto px = img->pixelAt(p.x, p.y);
      EXPECT_NEAR(px.a, expected, 3) << p.x << "," << p.y;
      if (dim) {
        EXPECT_EQ(px.r, 0);
      }
    }
  }
}

// --- orientation ---------------------------------------------------------------------------------

TEST(ProgressOverlay, AnOverlayOnTheWindowTurnsWithTheStatusBar) {
  TestHost host;
  auto backdrop = std::make_shared<UIViewController>();
  backdrop->view()->setBackgroundColor(UIColor::colorWithRed(0.2, 0.5, 0.8, 1));
  host.setRootViewController(backdrop);
  auto window = host.window();
  const CGRect screen = window->bounds();
  auto hud = ProgressOverlay::createWithWindow(window);
  window->addSubview(hud);
  // An overlay made for the window, under the current system version, rotates itself.
  ASSERT_TRUE(hud->shouldPerformOrientationTransform());
  auto app = UIApplication::sharedApplication();
  struct Case {
    int orientation;
    double angle;
    bool swapped;
  };
  // Status-bar orientations 1 to 4 map to 0, 180°, +90° and -90°. The two landscape orientations
  // swap width and height.
  const Case cases[] = {{3, M_PI / 2, true}, {2, M_PI, false}, {4, -M_PI / 2, true}, {1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    app->setStatusBarOrientation(c.orientation);
    host.advance(0.4);  // the 0.3 s turn
    // The angle is recovered from the transform's a and b terms.
    EXPECT_NEAR(std::atan2(hud->transform().b, hud->transform().a), c.angle, 1e-9) << "model transform";
    EXPECT_NEAR(std::atan2(hud->rotationTransform().b, hud->rotationTransform().a), c.angle, 1e-9);
    const CGSize expected = c.swapped ? CGSizeMake(screen.size.height, screen.size.width) : screen.size;
    hud->layoutIfNeeded();
    EXPECT_EQ(hud->bounds().size, expected);
    // It stays centred on the screen.
    EXPECT_EQ(hud->center(), CGPointMake(CGRectGetMidX(screen), CGRectGetMidY(screen)));
    // Turned, it still covers the window exactly.
    const CGRect f = hud->frame();
    EXPECT_NEAR(f.origin.x, 0, 1e-6);
    EXPECT_NEAR(f.origin.y, 0, 1e-6);
    EXPECT_NEAR(f.size.width, screen.size.width, 1e-6);
    EXPECT_NEAR(f.size.height, screen.size.height, 1e-6);
  }
  // Turned to landscape and shown: the box and its label lie along the status bar.
  hud->setLabelText("Loading");
  hud->show(false);
  app->setStatusBarOrientation(3);
  host.advance(0.4);
  const std::string shot = (std::filesystem::path(platform::Sandbox::root()) / "tollivance-hud-landscape.png").string();
  ASSERT_TRUE(host.screenshot(shot));
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(shot, std::string(keep) + "/hud-landscape.png",
                               std::filesystem::copy_options::overwrite_existing);
  // Back to portrait before the animation check below.
  app->setStatusBarOrientation(1);
  host.advance(0.4);

  // The turn is animated over 0.3 s.
  app->setStatusBarOrientation(3);
  host.advance(0.15);
  // Halfway through the 0.3 s turn, the shown angle lies strictly between 0 and 90°.
  const double midway = std::atan2(hud->presentationTransform().b, hud->presentationTransform().a);
  EXPECT_GT(midway, 0.05);
  EXPECT_LT(midway, M_PI / 2 - 0.05);
  host.advance(0.3);
  app->setStatusBarOrientation(1);
  host.advance(0.4);
  hud.reset();
  app->setStatusBarOrientation(3);  // a released overlay hears nothing
  app->setStatusBarOrientation(1);
}

TEST(ProgressOverlay, OnAViewOrOnNewerSystemsTheOverlayOnlyTakesTheNewBounds) {
  TestHost host;
  auto screen = std::make_shared<UIViewController>();
  host.setRootViewController(screen);
  auto app = UIApplication::sharedApplication();

  auto onView = ProgressOverlay::createWithView(screen->view());
  screen->view()->addSubview(onView);
  EXPECT_FALSE(onView->shouldPerformOrientationTransform()) << "not on a window";

  // Set before the window overlay is made, so that overlay sees 8.0.
  UIDevice::currentDevice().setSystemVersion("8.0");
  auto onWindow = ProgressOverlay::createWithWindow(host.window());
  host.window()->addSubview(onWindow);
  EXPECT_FALSE(onWindow->shouldPerformOrientationTransform()) << "system 8 turns windows itself";

  // Both frames are set off-size first. After the turn, each takes its superview's bounds with an
  // identity transform.
  onView->setFrame(CGRectMake(5, 5, 10, 10));
  onWindow->setFrame(CGRectMake(5, 5, 10, 10));
  app->setStatusBarOrientation(3);
  host.advance(0.4);
  for (const auto& hud : {onView, onWindow}) {
    EXPECT_TRUE(CGAffineTransformIsIdentity(hud->transform()));
    EXPECT_EQ(hud->frame(), hud->superview()->bounds());
  }
  app->setStatusBarOrientation(1);
  // Puts the system version back to 7.0 for later tests in the same process.
  UIDevice::currentDevice().setSystemVersion("7.0");
}
