// The update check against the local service: the platform's alert, the handler, early checks.
#include <gtest/gtest.h>

#include "analytics/TAUtils.h"
#include "analytics/Tally.h"
#include "analytics/TallyCheckUpdate.h"
#include "analytics/TallySettings.h"
#include "analytics/ui/TallyUpdateAlertView.h"
#include "platform/dispatch/RunMain.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"
#include "service/AnalyticsCollector.h"
#include "service/Service.h"

using platform::UIAlertView;

namespace {

constexpr char kKey[] = "0123456789abcdef01234567";

// Each test gets a fresh local service as both log server and backup path, the update alert view
// installed, and an opener that records what would be opened.
class UpdateCheck : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<service::Service>();
    service->start();
    tally::installUpdateAlertView();
    TallyApp::sharedInstance().setLogServerURLs(service->baseURL(), service->baseURL() + "backup/");
    platform::UIApplication::sharedApplication()->setURLOpener(
        [this](const std::string&, const std::vector<std::string>& arguments) {
          opened.insert(opened.end(), arguments.begin(), arguments.end());
          return true;
        });
  }
  // Waits for the check worker, then drains the main queue so any alert it scheduled is shown now.
  // It then dismisses every visible alert so the next test starts with none; the service stops
  // last.
  void TearDown() override {
    TallyCheckUpdate::sharedInstance()->waitUntilIdle();
    platform::runMainUntilIdle();
    for (const auto& alert : UIAlertView::visibleAlerts()) alert->dismissWithClickedButtonIndex(0, false);
    service->stop();
  }
  // Waits for the check worker, then runs the main queue until an alert is visible or the limit of
  // 2 passes. Returns the newest alert, or nullptr when none appeared.
  std::shared_ptr<UIAlertView> alertShown() {
    TallyCheckUpdate::sharedInstance()->waitUntilIdle();
    platform::runMainUntil([] { return !UIAlertView::visibleAlerts().empty(); }, 2);
    const auto alerts = UIAlertView::visibleAlerts();
    return alerts.empty() ? nullptr : alerts.back();
  }
  std::unique_ptr<service::Service> service;
  std::vector<std::string> opened;
};

TEST_F(UpdateCheck, TheAlertNamesTheNewVersionAndItsButtonOpensTheDownloadPage) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  Tally::checkUpdate();
  auto alert = alertShown();
  ASSERT_TRUE(alert);
  // With the default texts the title is a fixed prefix followed directly by the version from the
  // service's reply, 1.0.2.
  EXPECT_EQ(alert->title(), "有可用的新版本1.0.2");
  EXPECT_EQ(alert->message(), "修复了工资单的显示问题");
  ASSERT_EQ(alert->numberOfButtons(), 2);
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "忽略此版本");
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "访问 Store");
  const auto bodies = service->analytics().formBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The check posts a form body. Everything after the first '=' is the URL-encoded JSON of the
  // request, which names the type and the current version.
  const std::string json = TAUtils::urlDecode(bodies[0].substr(bodies[0].find('=') + 1));
  EXPECT_NE(json.find("\"type\":\"update\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"current_version\":"), std::string::npos) << json;
  EXPECT_EQ(TallyCheckUpdate::sharedInstance()->updateInfo()->get("current_version").stringValue(),
            Tally::appVersion());

  // Button 0 is the cancel button.
  alert->clickButtonAtIndex(0);
  EXPECT_TRUE(opened.empty()) << "the cancel button opens nothing";

  // The three texts replace the title prefix, the cancel title and the action title; the prefix's
  // trailing space appears in the title as given.
  Tally::checkUpdate("新版本 ", "以后", "下载");
  alert = alertShown();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "新版本 1.0.2");
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "下载");
  alert->clickButtonAtIndex(1);
  // Button 1 opens the path from the service's default reply.
  EXPECT_EQ(opened, std::vector<std::string>{"https://apps.vantor.example/tollivance"});
}

// No path here is an http or https address with a host: a file, a script, a telephone number, a
// mail address, a scheme-relative "http:" and the empty string. The alert still shows, but its
// action button opens none of them.
TEST_F(UpdateCheck, OnlyAWebAddressIsOpened) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  for (const char* path :
       {"file:///etc/passwd", "javascript:alert(1)", "tel:110", "mailto:x@example.com", "http:relative", ""}) {
    SCOPED_TRACE(path);
    service->analytics().setUpdateReply(std::string(R"({"update": "YES", "version": "2", "path": ")") + path + "\"}");
    Tally::checkUpdate();
    auto alert = alertShown();
    ASSERT_TRUE(alert);
    alert->clickButtonAtIndex(1);
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateCheck, AHandlerGetsTheReplyInsteadOfTheAlert) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  std::optional<platform::Dictionary> received;
  auto handler = [&received](const platform::Dictionary& info) { received = info; };
  // A selector must take exactly one parameter: "updateInfo" has none and "update:info:" has two.
  // Each is refused at once with a message on stderr.
  for (const char* selector : {"updateInfo", "update:info:"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Tally::checkUpdateWithDelegate(selector, handler)) << selector;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("selector must have one parameter"), std::string::npos);
  }
  TallyCheckUpdate::sharedInstance()->waitUntilIdle();
  EXPECT_TRUE(service->analytics().formBodies().empty()) << "a refused selector checks nothing";

  // A reply of "NO" shows no alert, yet the handler still gets it, with current_version added.
  service->analytics().setUpdateReply(R"({"update": "NO", "version": "1"})");
  ASSERT_TRUE(Tally::checkUpdateWithDelegate("updateInfo:", handler));
  TallyCheckUpdate::sharedInstance()->waitUntilIdle();
  // The handler is reached through the main queue, so the test pumps the queue until the reply has
  // arrived.
  ASSERT_TRUE(platform::runMainUntil([&] { return received.has_value(); }));
  EXPECT_EQ(received->get("update").stringValue(), "NO") << "a handler receives every reply";
  EXPECT_EQ(received->get("current_version").stringValue(), Tally::appVersion());
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty());
}

TEST_F(UpdateCheck, NoUpdateAndNoReplyShowNothing) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  service->analytics().setUpdateReply(R"({"update": "NO"})");
  Tally::checkUpdate();
  TallyCheckUpdate::sharedInstance()->waitUntilIdle();
  platform::runMainUntilIdle();
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty());

  // A second service started and then stopped leaves a base URL nobody answers on. With no backup
  // the check simply fails and shows nothing.
  service::Service gone;
  gone.start();
  TallyApp::sharedInstance().setLogServerURLs(gone.baseURL(), "");
  gone.stop();
  Tally::checkUpdate();
  TallyCheckUpdate::sharedInstance()->waitUntilIdle();
  platform::runMainUntilIdle();
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty());
  // The one body is from the first check; the failed check never reached the fixture's service.
  EXPECT_EQ(service->analytics().formBodies().size(), 1u);
}

TEST_F(UpdateCheck, TwoEarlyChecksRunOnceWhenTheKeyArrives) {
  // Before any key is set, the checks are held and not posted.
  Tally::checkUpdate();
  Tally::checkUpdate();
  TallyCheckUpdate::sharedInstance()->waitUntilIdle();
  EXPECT_TRUE(service->analytics().formBodies().empty()) << "no key yet";
  Tally::startWithAppkey(kKey, 0, std::nullopt);
  // The two held checks produce one request and one alert.
  ASSERT_TRUE(alertShown()) << "they do not cancel each other";
  EXPECT_EQ(service->analytics().formBodies().size(), 1u);
  // Lets the work started with the key finish before TearDown stops the service.
  Tally::waitUntilIdle();
}

}  // namespace
