// Sessions as the collector receives them from an app that starts, shows a screen and quits,
// launch after launch: each session arrives once, with the page views it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/TAProtocolData.h"
#include "analytics/Tally.h"
#include "analytics/TallySettings.h"
#include "analytics/ui/TallyPageTracking.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UINavigationController.h"
#include "service/AnalyticsCollector.h"
#include "service/Service.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kKey[] = "0123456789abcdef01234567";

class Screen : public platform::UIViewController {
 public:
  explicit Screen(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

using Pages = std::vector<std::pair<std::string, std::int64_t>>;  // name, milliseconds

class SessionsOfLaunches : public testing::Test {
 protected:
  void SetUp() override { collector.start(); }
  void TearDown() override {
    Tally::waitUntilIdle();
    collector.stop();
  }

  // One run of the app in a process of its own: the first screen, the launch, the analytics
  // start as the app makes it, the screen shown for a while, then the quit by which every road
  // out of the app ends (will resign active, did enter background, will terminate).
  void runApp(const std::string& screen, double seconds) {
    platform::resetProcessState();
    TAProtocolData::setAccessStringOverride("WiFi");
    tollivance_test::TestHost host;
    host.setRootViewController(platform::UINavigationController::create(std::make_shared<Screen>(screen)));
    auto app = platform::UIApplication::sharedApplication();
    app->launch();
    tally::installPageViewTracking();
    TallyApp::sharedInstance().setLogServerURLs(collector.baseURL(), "");
    Tally::startWithAppkey(kKey, 0, std::nullopt);
    // The client begins its first session a second after its start; the launch's upload sends
    // what the last run left.
    host.advance(seconds);
    Tally::waitUntilIdle();
    app->quit();
    platform::UserDefaults::standardUserDefaults().synchronize();
  }

  // Every session record the collector stored, by identifier, with its pages.
  std::map<std::string, std::vector<Pages>> storedSessions() {
    std::map<std::string, std::vector<Pages>> out;
    for (const auto& c : collector.analytics().collected()) {
      for (const auto& s : c.entry.sessions()) {
        Pages pages;
        for (const auto& p : s.pages()) pages.emplace_back(p.page_name(), p.duration());
        out[s.id()].push_back(std::move(pages));
      }
    }
    return out;
  }

  service::Service collector;
};

// The quit ends the session on will resign active; its will terminate, a few milliseconds later,
// finds it ended. Whether the first end's save has run by then is up to the scheduler (here it
// has not in about every other quit), so the quit is repeated.
TEST_F(SessionsOfLaunches, EachQuitSendsItsSessionOnceWithItsPage) {
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) runApp("PaySlips", 2.5);
  runApp("PaySlips", 2.5);  // uploads the last run's session

  const auto sessions = storedSessions();
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [id, records] : sessions)
    EXPECT_EQ(records, (std::vector<Pages>{{{"PaySlips", 2000}}})) << "session " << id << ": one record, with its page";
}

// A state folder copied after a run and launched again sends the copied run's session once,
// then its own sessions, each once with its page.
TEST_F(SessionsOfLaunches, ACopiedStateFolderSendsEachSessionOnce) {
  const std::string root = platform::Sandbox::root();
  platform::Sandbox::setRoot(root + "/first");
  runApp("News", 3.5);
  std::filesystem::copy(root + "/first", root + "/copy", std::filesystem::copy_options::recursive);
  platform::Sandbox::setRoot(root + "/copy");
  runApp("PaySlips", 2.5);
  runApp("Settings", 1.5);
  platform::Sandbox::setRoot(root);

  std::multiset<Pages> pages;
  for (const auto& [id, records] : storedSessions()) {
    EXPECT_EQ(records.size(), 1u) << "session " << id;
    for (const auto& r : records) pages.insert(r);
  }
  EXPECT_EQ(pages, (std::multiset<Pages>{Pages{{"News", 3000}}, Pages{{"PaySlips", 2000}}}));
}

}  // namespace
