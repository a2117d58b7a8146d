// A staff member's HR errands from launch: log in, open the pay slips, jump to a month, open the
// detail, save it as a picture, file a certificate request and find it in the list.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/hr/HRScreens.h"
#include "app/hr/payslip/HVSlipListViewController.h"
#include "app/hr/requests/ToDoListViewController.h"
#include "app/screens/NewsScreens.h"
#include "platform/graphics/CGImage.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "app/services/DataManager.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/hr/HRTestSupport.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/app/LoginSteps.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using namespace startup_test;

class HREndToEndTest : public AppRoadTest {
 protected:
  void SetUp() override {
    AppRoadTest::SetUp();
    const std::string config = Sandbox::root() + "/xdg";
    pictures = Sandbox::root() + "/pictures";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << pictures << "\"\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    AppRoadTest::TearDown();
  }
  // The front-most view of that accessibility label (screens below the top keep theirs).
  void tapLabel(const std::string& label, double settle = 0.7) {
    std::shared_ptr<UIView> view;
    for (auto& v : host->allViews())
      if (v->accessibilityLabel() == label) view = v;
    ASSERT_TRUE(view) << label;
    host->tap(*view);
    host->advance(settle);
  }
  bool until(const std::function<bool()>& predicate) { return hr_test::untilAdvancing(*host, predicate); }
  // What the home screen does on its tiles: the query, then the screen over its answer.
  DataElementPtr query(const std::function<void(StoreSuccessBlock, StoreFailureBlock)>& operation) {
    DataElementPtr result;
    bool done = false;
    operation([&](const DataElementPtr& r, const std::string&) { result = r, done = true; },
              [&](const std::optional<Error>&, const std::string&) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return result;
  }

  std::string pictures;
};

TEST_F(HREndToEndTest, PaySlipsPictureAndACertificateRequest) {
  launchToLoginScreen();
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));

  // The pay slips: fifteen months, the first of 2025 on top.
  auto slips = query([](auto s, auto f) { DataManager::sharedInstance().getDataEPaySlipOnSuccess(s, f); });
  ASSERT_TRUE(slips && slips->asArrayElement());
  ASSERT_EQ(slips->asArrayElement()->count(), 15u);
  auto list = std::dynamic_pointer_cast<HVSlipListViewController>(makeSlipListScreen(slips));
  delegate->nav()->pushViewController(list);
  host->advance(1.5);
  auto page = std::dynamic_pointer_cast<HVSlipContentViewController>(list->viewController());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headerLabel("fyear_fperiod")->text(), "2025年1月");

  // Jump to June 2025, whose deductions end in a half cent.
  tapLabel("工资月份");
  auto months = page->slipListVC();
  ASSERT_TRUE(months);
  ASSERT_EQ(months->dataList().size(), 15u);
  EXPECT_EQ(months->dataList()[5], "2025年6月");
  auto row = months->tbvListSlip()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(5, 0));
  ASSERT_TRUE(row);
  host->tap(*row);
  host->advance(1.5);
  page = std::dynamic_pointer_cast<HVSlipContentViewController>(list->viewController());
  EXPECT_EQ(page->headerLabel("fyear_fperiod")->text(), "2025年6月");
  EXPECT_EQ(page->headerLabel("total_deduction")->text(), "730.06元");  // Python: 730.055 -> 730.06

  // The detail, saved as a picture.
  tapLabel("工资明细");
  auto detail = std::dynamic_pointer_cast<PayDetailESlipViewController>(top());
  ASSERT_TRUE(detail);
  tapLabel("保存图片", 0.2);
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  EXPECT_EQ(host->visibleAlert()->message(), "成功保存到照片!");
  host->answerAlert(0);
  ASSERT_TRUE(detail->lastPicturePath());
  EXPECT_EQ(std::filesystem::path(*detail->lastPicturePath()).parent_path(), std::filesystem::path(pictures));
  auto picture = UIImage::imageWithContentsOfFile(*detail->lastPicturePath());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->CGImage()->height(), 2u * 40 * 30) << "every row, at twice the points";
  EXPECT_FALSE(detail->storedPrintTime().empty());
  tapLabel("返回");
  tapLabel("返回");
  EXPECT_EQ(delegate->nav()->viewControllers().size(), 2u);

  // A certificate request, filed and listed as pending.
  auto tasks = query([](auto s, auto f) { DataManager::sharedInstance().getTasksOnSuccess(s, f); });
  auto requests = std::dynamic_pointer_cast<ToDoListViewController>(makeCertificateRequestScreen(tasks));
  delegate->nav()->pushViewController(requests);
  host->advance(1.5);
  tapLabel("新申请", 1.5);
  auto form = std::dynamic_pointer_cast<ToDoListAddViewController>(top());
  ASSERT_TRUE(form);
  ASSERT_TRUE(
      waitFor([&] { return !form->tf_receive_address()->text().empty() && !form->valueLabel(2)->text().empty(); }));
  host->advance(1.0);
  host->tap(*form->tf_phone());
  host->advance(0.5);
  host->type("13912345678\n");
  host->advance(0.5);
  ASSERT_TRUE(form->btnSaveRequest()->isEnabled());
  host->tap(*form->btnSaveRequest());
  ASSERT_TRUE(until([&] { return top() == requests; }));
  ASSERT_TRUE(until([&] { return requests->arrayRequestsAll() && requests->arrayRequestsAll()->count() == 6; }));
  host->advance(1.0);
  auto all = requests->arrayRequestsAll();
  bool found = false;
  for (std::size_t i = 0; i < all->count(); ++i) {
    auto request = all->valueAtIndex(i)->asObjectElement();
    auto phone = request->valueForProperty("phone");
    auto status = request->valueForProperty("status");
    if (phone && phone->asPrimitiveElement()->valueAsString() == std::optional<std::string>("13912345678")) {
      found = true;
      EXPECT_EQ(status->asPrimitiveElement()->valueAsInteger(), 0);
    }
  }
  EXPECT_TRUE(found) << "the new request is in the list";
  EXPECT_EQ(requests->lbNum(0)->text(), "2");

  // The pay-slip password reached no log line.
  EXPECT_FALSE(logged("tollivance-u1"));
  EXPECT_TRUE(defaults().objectForKey("secretPassword").isNull()) << "the password lives in the keychain stand-in";
}

// The home's bottom button 我的工资单 and the left menu button of its later pages do what the pay-slip
// tile does: they fetch the user's slips and open the list over them, or say there are none.
class HRPaySlipButtonsTest : public HREndToEndTest {
 protected:
  void pressBothButtons(const std::string& user, std::size_t slips) {
    launchToLoginScreen();
    ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), user, "tollivance-" + user));
    auto home = std::dynamic_pointer_cast<HVFlipChannelsViewController>(top());
    ASSERT_TRUE(home);
    for (const std::string button : {"我的工资单", "‹ 我的工资单"}) {
      SCOPED_TRACE(button);
      if (button != "我的工资单") {
        // The later pages' bar: one page on.
        host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
        host->advance(1.0);
        ASSERT_TRUE(std::dynamic_pointer_cast<HVListSubcribedViewController>(home->viewController()));
      }
      auto shown = host->findByText(button);
      ASSERT_TRUE(shown);
      host->tap(*shown);
      ASSERT_TRUE(until([&] { return top() != home || host->visibleAlert() != nullptr; }));
      host->advance(1.0);
      if (!slips) {
        ASSERT_TRUE(host->visibleAlert());
        EXPECT_EQ(host->visibleAlert()->message(), "没有工资记录");
        host->answerAlert(0);
        host->advance(0.5);
        EXPECT_EQ(top(), home);
        continue;
      }
      ASSERT_FALSE(host->visibleAlert()) << host->visibleAlert()->message();
      auto list = std::dynamic_pointer_cast<HVSlipListViewController>(top());
      ASSERT_TRUE(list);
      ASSERT_TRUE(list->ePaySlipArray());
      EXPECT_EQ(list->ePaySlipArray()->count(), slips);
      auto page = std::dynamic_pointer_cast<HVSlipContentViewController>(list->viewController());
      ASSERT_TRUE(page);
      EXPECT_EQ(page->headerLabel("fyear_fperiod")->text(), "2025年1月");
      EXPECT_TRUE(page->emptyLabel()->isHidden());
      tapLabel("返回");
      EXPECT_EQ(top(), home);
    }
  }
};

TEST_F(HRPaySlipButtonsTest, AStaffMemberGetsTheirSlips) { pressBothButtons("u1", 15); }
TEST_F(HRPaySlipButtonsTest, AContractorWithoutSlipsIsToldSo) { pressBothButtons("c1", 0); }

// Back after a month away, both the access and the refresh token have expired: the first read
// behind a home tile says the login has expired, and nothing else; its button goes back to the
// login screen.
class HRMonthAwayTest : public HREndToEndTest {
 protected:
  void tapTileAfterAMonth(const std::string& tile, bool restarted) {
    launchToLoginScreen();
    ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
    if (restarted) {
      host.reset();
      freshProcess();
    }
    // The calendar moves on; timers and animations keep to their own clock.
    tollivance_test::clock().setNow(Date::now().dateByAddingTimeInterval(31 * 86400.0));
    if (restarted) {
      launchToLoginScreen();
      ASSERT_EQ(depth(), 2u) << "the remembered login opens the home screen";
    }
    auto shown = host->findByText(tile);
    ASSERT_TRUE(shown);
    host->tap(*shown);
    ASSERT_TRUE(until([&] { return host->visibleAlert() != nullptr; }));
    host->advance(1.0);
    std::vector<std::string> messages;
    for (auto& alert : UIAlertView::visibleAlerts()) messages.push_back(alert->message());
    EXPECT_EQ(messages, std::vector<std::string>{"登入已逾期，请重新登入"});
    ASSERT_TRUE(host->answerAlert(0));
    host->advance(1.0);
    EXPECT_FALSE(host->visibleAlert());
    EXPECT_EQ(depth(), 1u) << "back at the login screen";
  }
};

TEST_F(HRMonthAwayTest, ThePaySlipsWithTheAppLeftOpen) { tapTileAfterAMonth("工资自助查询", false); }
TEST_F(HRMonthAwayTest, ThePaySlipsWithTheAppStartedAgain) { tapTileAfterAMonth("工资自助查询", true); }
TEST_F(HRMonthAwayTest, TheCertificateRequests) { tapTileAfterAMonth("自助办理证明", false); }

// The device's date and time a year ahead of the service's (a service in a process of its own, on
// the real clock): the service refuses the app's signed requests for their time. The user is told
// that the device's date and time differ from the service's, stays logged in, and is never sent
// round the expiry loop; logging in with such a clock ends with the same words.
class HRDeviceClockTest : public HREndToEndTest {
 protected:
  void SetUp() override {
    HREndToEndTest::SetUp();
    remote = std::make_unique<tollivance_test::ChildProcess>(
        std::vector<std::string>{TOLLIVANCE_SERVICE, "--port", "0", "--data", Sandbox::root() + "/service-data"},
        std::map<std::string, std::string>{{"HOME", Sandbox::root()}}, true);
    ASSERT_TRUE(remote->waitForOutput("/\n", 30)) << remote->output();
    const std::string& out = remote->output();
    const std::string base =
        out.substr(out.find("http://127.0.0.1:"), out.find("/\n") + 1 - out.find("http://127.0.0.1:"));
    const std::pair<const char*, std::string> addresses[] = {
        {"TOLLIVANCE_URL_CONFIG", base},
        {"TOLLIVANCE_URL_DEV", base + "api/"},
        {"TOLLIVANCE_URL_DEV_AUTH", base + "oauth/auth"},
        {"TOLLIVANCE_URL_DEV_REVOKE_TOKEN", base + "oauth/token/revoke"}};
    for (const auto& [name, value] : addresses) ::setenv(name, value.c_str(), 1);
  }
  void TearDown() override {
    HREndToEndTest::TearDown();
    if (remote) EXPECT_EQ(remote->stopWith(SIGTERM), 0) << remote->output();
  }

  // The app's clock: the service's (the real one), moved on by the days.
  static void setDeviceClock(double daysAhead) {
    tollivance_test::clock().setNow(platform::RealClock().now().dateByAddingTimeInterval(daysAhead * 86400));
  }
  std::vector<std::string> alertMessages() const {
    std::vector<std::string> messages;
    for (auto& alert : UIAlertView::visibleAlerts()) messages.push_back(alert->message());
    return messages;
  }
  std::optional<std::string> checkLogin() { return defaults().stringForKey("checkLogin"); }
  // The clock's alert is the only one shown; its button answered, nothing comes after it.
  void answerTheClocksAlertAlone() {
    host->advance(1.0);
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"设备的日期和时间与服务器不一致，请校正后再试"});
    ASSERT_TRUE(host->answerAlert(0));
    host->advance(1.0);
    EXPECT_FALSE(host->visibleAlert()) << host->visibleAlert()->message();
  }

  std::unique_ptr<tollivance_test::ChildProcess> remote;
};

TEST_F(HRDeviceClockTest, LoggingInIsToldTheDeviceClockDiffers) {
  setDeviceClock(365);
  launchToLoginScreen();
  // Twice: the second press of the login button (the fields still filled) meets the same words,
  // not an expired login.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt == 1) {
      EXPECT_FALSE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
    } else {
      auto button = host->findByText("登录");
      ASSERT_TRUE(button);
      host->tap(*button);
      ASSERT_TRUE(until([&] { return host->visibleAlert() != nullptr; }));
    }
    ASSERT_NO_FATAL_FAILURE(answerTheClocksAlertAlone());
    EXPECT_EQ(depth(), 1u) << "still at the login screen";
    EXPECT_EQ(checkLogin(), std::nullopt) << "neither logged in nor out";
  }
}

TEST_F(HRDeviceClockTest, ALoggedInUserWhoseClockMovesAYearAheadStaysLoggedIn) {
  setDeviceClock(0);
  launchToLoginScreen();
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  auto home = top();
  const auto token = rest_token::stringForKey(rest_token::kAccessToken);
  ASSERT_TRUE(token);
  setDeviceClock(365);
  // Each tap says it again, and nothing else: no expiry, no pop back to the login screen.
  for (const std::string tile : {"工资自助查询", "自助办理证明", "工资自助查询"}) {
    SCOPED_TRACE(tile);
    auto shown = host->findByText(tile);
    ASSERT_TRUE(shown);
    host->tap(*shown);
    ASSERT_TRUE(until([&] { return host->visibleAlert() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(answerTheClocksAlertAlone());
    EXPECT_EQ(top(), home);
    EXPECT_EQ(checkLogin(), std::optional<std::string>("loginSuccess"));
    EXPECT_EQ(rest_token::stringForKey(rest_token::kAccessToken), token);
  }
  // The clock set right again, the same login reads the pay slips.
  setDeviceClock(0);
  auto shown = host->findByText("工资自助查询");
  ASSERT_TRUE(shown);
  host->tap(*shown);
  ASSERT_TRUE(until([&] { return top() != home || host->visibleAlert() != nullptr; }));
  host->advance(1.0);
  EXPECT_FALSE(host->visibleAlert()) << host->visibleAlert()->message();
  EXPECT_TRUE(std::dynamic_pointer_cast<HVSlipListViewController>(top()));
}
