/*
 * Checks that HVAnalytics::start sets up the Tally client from the bundle under the source tree's
 * resources, that an environment variable replaces the bundle's key, and that each of the four log
 * calls records one event with its id and attributes. SetUp points the main bundle at those
 * resources and clears the key variable, and TearDown clears it again, so a key set by one test
 * never reaches the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "analytics/Tally.h"
#include "app/services/HVAnalytics.h"
#include "platform/foundation/Bundle.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr char kShippedKey[] = "9c1e7a2b4d6f08e3a5c7b9d1";

class AnalyticsFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/resources");
    ::unsetenv("TOLLIVANCE_ANALYTICS_APP_KEY");
  }
  void TearDown() override { ::unsetenv("TOLLIVANCE_ANALYTICS_APP_KEY"); }
};

TEST_F(AnalyticsFacade, StartsTheClientWithTheKeySettingVersionIntervalAndLogging) {
  // Stderr is captured around the start because logging is switched on there, and the key must
  // still not appear in what is logged.
  testing::internal::CaptureStderr();
  HVAnalytics::start();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Tally::isStarted());
  EXPECT_EQ(Tally::appKey(), kShippedKey) << "the bundle's setting";
  EXPECT_EQ(Tally::reportPolicy(), 1) << "policy 0, as the client stores it";
  EXPECT_EQ(Tally::channel(), "App Store");
  EXPECT_EQ(Tally::appVersion(), "1.0.1") << "short version and build";
  EXPECT_EQ(Tally::logSendInterval(), 90.0);
  EXPECT_TRUE(Tally::logEnabled());
  EXPECT_EQ(log.find(kShippedKey), std::string::npos) << log;
}

// The value set here is what appKey() must return, in place of the bundle's setting.
TEST_F(AnalyticsFacade, TheEnvironmentOverridesTheKey) {
  ::setenv("TOLLIVANCE_ANALYTICS_APP_KEY", "ffffffffffffffffffffffff", 1);
  HVAnalytics::start();
  EXPECT_EQ(Tally::appKey(), "ffffffffffffffffffffffff");
}

TEST_F(AnalyticsFacade, TheFourEvents) {
  testing::internal::CaptureStderr();
  HVAnalytics::start();
  // Events are recorded in call order, so the indices below follow these four calls.
  HVAnalytics::logArticle("2026 年终表彰大会");
  HVAnalytics::logEpaySlip();
  HVAnalytics::logHRToDoList("在职证明");
  // This call records the id app_upgrade, not a name drawn from the method, and it carries no
  // attributes.
  HVAnalytics::logAppMessageButtonClick();
  const std::string log = testing::internal::GetCapturedStderr();
  const auto events = Tally::recordedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].eventId, "articles");
  EXPECT_EQ(events[0].attributes, (platform::Dictionary{{"articles", "2026 年终表彰大会"}}));
  EXPECT_EQ(events[1].eventId, "epay_slip");
  EXPECT_TRUE(events[1].attributes.empty());
  EXPECT_EQ(events[2].eventId, "requests");
  EXPECT_EQ(events[2].attributes, (platform::Dictionary{{"requests", "在职证明"}}));
  EXPECT_EQ(events[3].eventId, "app_upgrade");
  EXPECT_TRUE(events[3].attributes.empty());
  // Every recorded event carries the version the start set, not only the first.
  for (const auto& e : events) EXPECT_EQ(e.appVersion, "1.0.1");
  EXPECT_NE(log.find("Tally: event epay_slip"), std::string::npos) << "logging is on after the start";
  // Logging the events must not reveal the key either.
  EXPECT_EQ(log.find(kShippedKey), std::string::npos);
}

}  // namespace
