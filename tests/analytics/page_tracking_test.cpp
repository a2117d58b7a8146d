// The client times the screens a user sees as its page views: the screen on top, once per visit,
// ended by what covers or replaces it and by the app resigning active.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/TAEvents.h"
#include "analytics/Tally.h"
#include "analytics/TallyInternal.h"
#include "analytics/ui/TallyPageTracking.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UINavigationController.h"
#include "tests/support/TestHost.h"

namespace {

using platform::NotificationCenter;
using platform::UIViewController;

class Screen : public UIViewController {
 public:
  explicit Screen(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

std::shared_ptr<Screen> screen(const std::string& name) { return std::make_shared<Screen>(name); }

// The page views of every session ended so far.
std::vector<TAPageView> recordedPages() {
  auto& store = TallyInternal::sharedInstance();
  store.waitForStoreQueue();
  store.loadCache();
  std::vector<TAPageView> out;
  for (const auto& r : store.records(TAList::Terminates)) {
    const auto& views = std::static_pointer_cast<TATerminate>(r)->pageViews;
    out.insert(out.end(), views.begin(), views.end());
  }
  return out;
}

void post(const char* name) { NotificationCenter::defaultCenter().post(name); }

TEST(PageTracking, TheScreenOnTopIsTimedOncePerVisit) {
  tollivance_test::TestHost host;
  auto list = screen("ListScreen");
  auto nav = platform::UINavigationController::create(list);
  host.setRootViewController(nav);
  host.advance(0.5);
  // As the app does: the first screen is already shown; the tracking comes before the client.
  tally::installPageViewTracking();
  Tally::startWithAppkey("0123456789abcdef01234567", 0, std::nullopt);
  post(platform::UIApplicationDidBecomeActiveNotification);
  host.advance(2.5);

  // A screen holding a child controller: one page, the child is a part of it.
  auto detail = screen("DetailScreen");
  detail->view();
  auto part = screen("PartOfDetail");
  detail->addChildViewController(part);
  detail->view()->addSubview(part->view());
  nav->pushViewController(detail, false);
  host.advance(3.4);
  nav->popViewControllerAnimated(false);
  host.advance(1.2);

  // A presented screen covers the list; the list's 0.6 s after the dismissal are too short.
  auto sheet = screen("SheetScreen");
  list->presentViewController(sheet, false);
  host.advance(4.5);
  sheet->dismissViewControllerAnimated(false);
  host.advance(0.6);

  // Resigning active ends the session with the page shown; the time away is no page time.
  post(platform::UIApplicationWillResignActiveNotification);
  host.advance(30);
  post(platform::UIApplicationDidBecomeActiveNotification);
  host.advance(2.2);
  post(platform::UIApplicationWillResignActiveNotification);
  Tally::waitUntilIdle();

  EXPECT_EQ(recordedPages(),
            (std::vector<TAPageView>{
                {"ListScreen", 2}, {"DetailScreen", 3}, {"ListScreen", 1}, {"SheetScreen", 4}, {"ListScreen", 2}}));
}

}  // namespace
