// The analytics client as the app uses it, end to end: the app is launched through its own
// launch entry, the user logs in, opens an article and the pay slips, the app goes to the
// background and comes back, and the local service's collector holds the launch, the session
// and the events with their attributes.
#include <gtest/gtest.h>

#include "analytics/Tally.h"
#include "app/screens/LoginViewController.h"
#include "app/hr/payslip/HVSlipListViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/HVAnalytics.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIApplication.h"
#include "service/AnalyticsCollector.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using namespace startup_test;

namespace {

class AnalyticsEndToEnd : public AppRoadTest {
 protected:
  void TearDown() override {
    Tally::waitUntilIdle();
    AppRoadTest::TearDown();
  }
};

TEST_F(AnalyticsEndToEnd, LaunchesSessionsAndEventsReachTheCollector) {
  launchToLoginScreen();
  Tally::waitUntilIdle();
  // The first session's launch was uploaded.
  ASSERT_TRUE(waitFor([&] { return !service->analytics().collected().empty(); }));

  auto login = std::dynamic_pointer_cast<LoginViewController>(top());
  ASSERT_TRUE(login);
  host->tap(*login->txtUserName());
  host->advance(0.35);
  host->type("u1\n");
  host->advance(0.35);
  host->type("tollivance-u1");
  auto button = host->findByText("登录");
  ASSERT_TRUE(button);
  host->tap(*button);
  ASSERT_TRUE(waitFor([&] {
    return delegate->nav()->isAnimationInProgress() || delegate->nav()->viewControllers().size() == 2 ||
           host->visibleAlert();
  }));
  ASSERT_FALSE(host->visibleAlert());
  host->advance(0.7);
  ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top())) << "logged in";

  // An article of 员工风采, read.
  host->tap(*host->findByText("员工风采"));
  host->advance(0.8);
  auto list = std::dynamic_pointer_cast<HVFlipArticleListViewController>(top());
  ASSERT_TRUE(list);
  auto page = std::dynamic_pointer_cast<HVArticleListViewController>(list->viewController());
  ASSERT_TRUE(page);
  host->tap(*page->touchView());
  host->advance(0.8);
  auto detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
  ASSERT_TRUE(detail);
  ASSERT_TRUE(waitFor([&] { return !detail->viewArray().empty(); }));
  const std::string title = news::newsText(detail->article(), "title").value_or("");
  ASSERT_FALSE(title.empty());
  host->tap(*host->findByAccessibilityLabel("返回"));
  host->advance(0.8);
  delegate->nav()->popViewControllerAnimated(false, {});
  host->advance(0.8);
  ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));

  // The pay slips.
  host->tap(*host->findByText("工资自助查询"));
  ASSERT_TRUE(waitFor([&] {
    host->advance(0.1);
    return std::dynamic_pointer_cast<HVSlipListViewController>(top()) != nullptr;
  }));
  host->advance(1.5);

  auto app = UIApplication::sharedApplication();
  app->enterBackground();
  Tally::waitUntilIdle();
  app->enterForeground();
  Tally::waitUntilIdle();

  bool session = false, article = false, payslip = false;
  for (const auto& c : service->analytics().collected()) {
    EXPECT_EQ(c.entry.app_info().version(), "1.0.1");
    session = session || !c.entry.sessions().empty();
    for (const auto& m : c.entry.instant_msgs()) {
      for (const auto& e : m.events()) {
        if (e.name() == "articles") {
          article = true;
          EXPECT_EQ(e.properties().at("articles").string_value(), title);
        }
        payslip = payslip || e.name() == "epay_slip";
      }
    }
  }
  EXPECT_TRUE(session);
  EXPECT_TRUE(article);
  EXPECT_TRUE(payslip);
  EXPECT_GE(service->analytics().collected().size(), 2u) << "the first launch and the next one";
}

}  // namespace
