/*
 * Tests for the base screen class. A RecordingScreen subclass overrides the three content hooks so
 * that each call is logged. The tests check that the hooks receive the default center's
 * notifications only once the view has loaded and stop once the screen is released. They also
 * check that the screen allows only portrait and that the image button helpers put custom buttons
 * into the navigation item.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIBarButtonItem.h"
#include "ui/screens/HVBaseViewController.h"

using namespace platform;

namespace {

// Logs each hook call as a prefix plus the notification's name into a vector the test owns; that
// vector must outlive the screen.
class RecordingScreen : public HVBaseViewController {
 public:
  explicit RecordingScreen(std::vector<std::string>* log) : HVBaseViewController("HVNoSuchLayout"), log_(log) {}
  void dataDidChange(const Notification& n) override { log_->push_back("changed:" + n.name); }
  void dataDidNotChange(const Notification& n) override { log_->push_back("not changed:" + n.name); }
  void databaseDidDownload(const Notification& n) override { log_->push_back("downloaded:" + n.name); }

 private:
  std::vector<std::string>* log_;
};

// Posts the three notifications in a fixed order so the log can be compared exactly.
void postAll() {
  auto& center = NotificationCenter::defaultCenter();
  center.post(kDatabaseDidDownloadNotification);
  center.post(kDataChangedNotification);
  center.post(kDataNotChangedNotification);
}

TEST(HVBaseViewController, RoutesTheContentNotificationsToItsHooksOnceLoaded) {
  std::vector<std::string> log;
  auto screen = std::make_shared<RecordingScreen>(&log);
  postAll();
  EXPECT_TRUE(log.empty());  // not loaded yet

  screen->view();  // loads, off any stack
  postAll();
  // Each hook receives the notification that triggered it, and all three run once, in posting
  // order.
  EXPECT_EQ(log,
            (std::vector<std::string>{"downloaded:databaseDidDownloadNotification", "changed:dataChangedNotification",
                                      "not changed:dataNotChangedNotification"}));

  log.clear();
  screen.reset();  // released: no further calls
  postAll();
  EXPECT_TRUE(log.empty());

  // A screen that overrides nothing ignores all three.
  auto plain = std::make_shared<HVBaseViewController>("HVNoSuchLayout");
  plain->view();
  postAll();
}

TEST(HVBaseViewController, IsPortraitOnly) {
  HVBaseViewController screen("HVNoSuchLayout");
  EXPECT_FALSE(screen.shouldAutorotate());
  EXPECT_EQ(screen.supportedInterfaceOrientations(), 2u);
  EXPECT_TRUE(screen.shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation::Portrait));
  for (auto o : {UIInterfaceOrientation::PortraitUpsideDown, UIInterfaceOrientation::LandscapeLeft,
                 UIInterfaceOrientation::LandscapeRight})
    EXPECT_FALSE(screen.shouldAutorotateToInterfaceOrientation(o));
}

TEST(HVBaseViewController, PutsImageButtonsIntoTheNavigationItem) {
  HVBaseViewController screen("HVNoSuchLayout");
  // taps gains 1 per back tap and 10 per right tap: one touch-up inside on each gives 11, and the
  // touch-down on the right button adds nothing.
  int taps = 0;
  screen.setBackButtonWithImage("no-such-image", "no-such-image-pressed", &screen,
                                [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++taps; });
  screen.setRightButtonWithImage("no-such-image", "no-such-image-pressed", &screen,
                                 [&](const std::shared_ptr<UIControl>&, UIEvent*) { taps += 10; });
  auto left = std::dynamic_pointer_cast<UIButton>(screen.navigationItem()->leftBarButtonItem()->customView());
  auto right = std::dynamic_pointer_cast<UIButton>(screen.navigationItem()->rightBarButtonItem()->customView());
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->buttonType(), UIButtonType::Custom);
  left->sendActionsForControlEvents(UIControlEventTouchUpInside);
  right->sendActionsForControlEvents(UIControlEventTouchUpInside);
  right->sendActionsForControlEvents(UIControlEventTouchDown);
  EXPECT_EQ(taps, 11);

  // Only the back button glows under the finger.
  EXPECT_TRUE(left->showsTouchWhenHighlighted());
  EXPECT_FALSE(right->showsTouchWhenHighlighted());
  // The 44 by 44 frame puts the snapshot's centre pixel (22, 22) inside each button.
  for (const auto& button : {left, right}) button->setFrame(CGRectMake(0, 0, 44, 44));
  auto centreAlpha = [](const std::shared_ptr<UIButton>& button) {
    // Reads the alpha of the centre pixel from a snapshot at scale 1.
    return static_cast<int>(button->snapshotImage(1)->pixelAt(22, 22).a);
  };
  EXPECT_EQ(centreAlpha(left), 0) << "no glow until highlighted";
  left->setHighlighted(true);
  right->setHighlighted(true);
  // Highlighting makes the back button draw a mostly opaque glow with full red at its centre,
  // while the right button stays transparent.
  EXPECT_GT(centreAlpha(left), 200);
  EXPECT_EQ(static_cast<int>(left->snapshotImage(1)->pixelAt(22, 22).r), 255);
  EXPECT_EQ(centreAlpha(right), 0);
  left->setHighlighted(false);
  EXPECT_EQ(centreAlpha(left), 0);
}

}  // namespace
