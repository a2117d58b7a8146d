/*
 * Tests Tally's static front end: starting with an app key, channel and report policy, the
 * send-interval and version settings, event recording, and log output. A start with a blank key is
 * refused with a log line and leaves the client unstarted, while a later start with a valid key
 * succeeds. Policies are normalised with the same table as the settings object, and events read
 * back carry the app version set after they were recorded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "analytics/Tally.h"
#include "platform/foundation/UserDefaults.h"

using platform::Dictionary;

namespace {

constexpr char kKey[] = "0123456789abcdef01234567";

TEST(Tally, ABlankKeyStartsNothingAndALaterValidKeyStarts) {
  testing::internal::CaptureStderr();
  // A key made only of spaces counts as missing.
  Tally::startWithAppkey("   ", 0, std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Tally: appkey can not be found or not valid."), std::string::npos) << log;
  EXPECT_FALSE(Tally::isStarted());
  Tally::startWithAppkey(kKey, 0, std::nullopt);
  EXPECT_TRUE(Tally::isStarted());
  EXPECT_EQ(Tally::appKey(), kKey);
  EXPECT_EQ(Tally::channel(), "App Store");
  // The policy argument 0 is normalised to 1.
  EXPECT_EQ(Tally::reportPolicy(), 1) << "policy 0 is stored as 1";
}

TEST(Tally, ChannelAndStoredPolicy) {
  // A stored policy of 4 is answered unchanged, while the start writes its normalised form 3 back.
  // A channel of only whitespace leaves the default channel in place.
  platform::UserDefaults::standardUserDefaults().setObject(4, "report_policy");
  Tally::startWithAppkey(kKey, 0, std::string(" \t"));
  EXPECT_EQ(Tally::channel(), "App Store") << "a blank channel is ignored";
  EXPECT_EQ(Tally::reportPolicy(), 4) << "a stored policy is answered as stored";
  EXPECT_EQ(Tally::normalisedReportPolicy(4), 3) << "the start stores it normalised";
  Tally::startWithAppkey(kKey, 0, std::string("intranet"));
  EXPECT_EQ(Tally::channel(), "intranet");
}

TEST(Tally, PolicyNormalisation) {
  // Same table as the settings test: 4 becomes 3, 6 and 7 stay, and everything else becomes 1.
  const int given[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};
  const int stored[] = {1, 1, 1, 1, 3, 1, 6, 7, 1, 1};
  for (std::size_t i = 0; i < std::size(given); ++i)
    EXPECT_EQ(Tally::normalisedReportPolicy(given[i]), stored[i]) << given[i];
}

TEST(Tally, SendIntervalAndVersionSettings) {
  const double given[] = {30, 90, 600, 86400, 86401, -5, std::numeric_limits<double>::quiet_NaN()};
  const double stored[] = {90, 90, 600, 86400, 90, 90, 90};
  for (std::size_t i = 0; i < std::size(given); ++i) {
    Tally::setLogSendInterval(given[i]);
    EXPECT_EQ(Tally::logSendInterval(), stored[i]) << given[i];
  }
  // A blank setAppVersion leaves the previously set version, 2.0.4, in force.
  EXPECT_EQ(Tally::appVersion(), "1") << "the bundle's build number until one is set";
  Tally::setAppVersion("2.0.4");
  Tally::setAppVersion("  ");
  EXPECT_EQ(Tally::appVersion(), "2.0.4");
}

// The event recorded before the start is kept. An empty id and a 129-character id are dropped,
// while 128 characters is accepted, so three events remain.
TEST(Tally, EventsAreRecordedWithAttributesAndVersionBeforeAndAfterStart) {
  Tally::event("epay_slip");
  Tally::startWithAppkey(kKey, 0, std::nullopt);
  Tally::setAppVersion("1.0.7");
  Tally::event("articles", Dictionary{{"articles", "新员工培训"}});
  Tally::event("");
  Tally::event(std::string(129, 'e'));
  Tally::event(std::string(128, 'e'));
  auto events = Tally::recordedEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].eventId, "epay_slip");
  EXPECT_TRUE(events[0].attributes.empty());
  EXPECT_EQ(events[0].appVersion, "1.0.7") << "the version in force";
  EXPECT_EQ(events[1].eventId, "articles");
  EXPECT_EQ(events[1].attributes["articles"].stringValue(), "新员工培训");
  EXPECT_EQ(events[1].appVersion, "1.0.7");
  EXPECT_EQ(events[2].eventId.size(), 128u);
}

// With logging off, no line starting with "Tally:" appears. With it on, the start logs the SDK and
// app versions, and each event logs its id.
TEST(Tally, LogLinesOnlyWhileLoggingIsOnAndNeverTheKey) {
  testing::internal::CaptureStderr();
  Tally::startWithAppkey(kKey, 0, std::nullopt);
  Tally::event("quiet");
  const std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("Tally:"), std::string::npos) << quiet;

  testing::internal::CaptureStderr();
  Tally::setLogEnabled(true);
  Tally::startWithAppkey(kKey, 0, std::string("intranet"));
  Tally::event("requests", Dictionary{{"requests", "收入证明"}});
  const std::string loud = testing::internal::GetCapturedStderr();
  EXPECT_NE(loud.find("Tally: analytics sdk version 3.1.8 , app version 1"), std::string::npos) << loud;
  EXPECT_NE(loud.find("Tally: event requests"), std::string::npos) << loud;
  EXPECT_EQ(loud.find(kKey), std::string::npos) << "the application key is never logged";
}

}  // namespace
