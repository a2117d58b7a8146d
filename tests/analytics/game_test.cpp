// Game reporting: level timing on the one clock and the game events it sends.
#include <gtest/gtest.h>

#include <functional>

#include "analytics/Tally.h"
#include "analytics/TallyGameAnalytics.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/support/TestSupport.h"

using platform::Dictionary;

namespace {

// Collects, in recorded order, the events from Tally::recordedEvents() whose eventId matches.
// Tests can then take [0] as the first event and back() as the newest. Each call copies afresh, so
// a vector taken before a call never shows events sent after it.
std::vector<TallyEvent> gameEvents(const std::string& id) {
  std::vector<TallyEvent> out;
  for (const auto& e : Tally::recordedEvents())
    if (e.eventId == id) out.push_back(e);
  return out;
}

// Starting a level sends one "level" event with status "0" and no duration. Finishing sends a
// second one with status "1" and the playing time in milliseconds: 2.5 s on the test clock becomes
// 2500.
TEST(GameAnalytics, ALevelPlayedTwoAndAHalfSecondsReportsItsMilliseconds) {
  TallyGameAnalytics::setUserLevel("7");
  TallyGameAnalytics::startLevel("forest");
  tollivance_test::clock().advance(2.5);
  TallyGameAnalytics::finishLevel("forest");
  const auto levels = gameEvents("level");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].attributes.get("status").stringValue(), "0");
  EXPECT_EQ(levels[0].attributes.get("level").stringValue(), "forest");
  EXPECT_EQ(levels[0].attributes.get("user_level").stringValue(), "7");
  EXPECT_FALSE(levels[0].attributes.contains("duration"));
  EXPECT_EQ(levels[1].attributes.get("duration").longLongValue(), 2500);
  EXPECT_EQ(levels[1].attributes.get("status").stringValue(), "1");
  EXPECT_TRUE(TallyGameAnalytics::sharedInstance().levels().empty()) << "a finished level is forgotten";
}

// Trace of the expected 2250 ms: 1.0 s before the pause and 1.0 s after the resume count, the 30 s
// paused do not, and neither do the 600 s between resigning and becoming active. The final 0.25 s
// counts: 1000 + 1000 + 250. The test expects the second resign notice to start no second inactive
// span.
TEST(GameAnalytics, PausesAndTheAppsInactiveTimeDoNotCount) {
  auto& center = platform::NotificationCenter::defaultCenter();
  TallyGameAnalytics::startLevel("cave");
  tollivance_test::clock().advance(1.0);
  TallyGameAnalytics::pauseLevel("cave");
  tollivance_test::clock().advance(30);
  TallyGameAnalytics::resumeLevel("cave");
  tollivance_test::clock().advance(1.0);
  center.post("UIApplicationWillResignActiveNotification");
  center.post("UIApplicationWillResignActiveNotification");  // counted once
  tollivance_test::clock().advance(600);
  center.post("UIApplicationDidBecomeActiveNotification");
  tollivance_test::clock().advance(0.25);
  // With no name, failLevel ends the running level, "cave", and reports status "-1".
  TallyGameAnalytics::failLevel(std::nullopt);  // the running level
  const auto levels = gameEvents("level");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[1].attributes.get("level").stringValue(), "cave");
  EXPECT_EQ(levels[1].attributes.get("status").stringValue(), "-1");
  EXPECT_EQ(levels[1].attributes.get("duration").longLongValue(), 2250);
}

// Starting "two" leaves "one" not counting, and "two" is paused at zero elapsed. "one" then counts
// only the 2 s from its resume to the resume of "two" (2000). "two" counts only the last 3 s
// (3000). A level never started yields 0.
TEST(GameAnalytics, ResumingAnotherLevelPausesTheRunningOne) {
  TallyGameAnalytics::startLevel("one");
  TallyGameAnalytics::startLevel("two");
  TallyGameAnalytics::pauseLevel("two");
  tollivance_test::clock().advance(1);
  TallyGameAnalytics::resumeLevel("one");
  EXPECT_EQ(TallyGameAnalytics::sharedInstance().runningLevel().value_or(""), "one");
  EXPECT_EQ(TallyGameAnalytics::sharedInstance().lastLevel().value_or(""), "two");
  tollivance_test::clock().advance(2);
  TallyGameAnalytics::resumeLevel("two");
  tollivance_test::clock().advance(3);
  EXPECT_EQ(TallyGameAnalytics::sharedInstance().calculateLevelDuration("one"), 2000);
  EXPECT_EQ(TallyGameAnalytics::sharedInstance().calculateLevelDuration("two"), 3000);
  EXPECT_EQ(TallyGameAnalytics::sharedInstance().calculateLevelDuration("unknown"), 0);
}

// Each case runs a call and compares the newest event of its id with the expected attributes. An
// empty dictionary means the call must send nothing, checked by an unchanged count. Money is sent
// in hundredths: coin 1.5 gives 150, 2 × 1.25 gives 250 and bonus 0.5 gives 50. Cash below 0.01, a
// blank item, a zero amount and a negative bonus are dropped.
TEST(GameAnalytics, MoneyEventsInHundredths) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* event;
    Dictionary attributes;  // empty: nothing sent
  };
  const Case cases[] = {
      {"cash 0.001 is below a hundredth", [] { TallyGameAnalytics::pay(0.001, 1, 5); }, "pay", {}},
      {"cash 0.01", [] { TallyGameAnalytics::pay(0.01, 2, 1.5); }, "pay",
       Dictionary{{"cash", 1}, {"source", 2}, {"coin", 150}}},
      {"buy", [] { TallyGameAnalytics::buy("sword", 2, 1.25); }, "buy",
       Dictionary{{"item", "sword"}, {"amount", 2}, {"coin", 250.0}}},
      {"blank item", [] { TallyGameAnalytics::use("  ", 1, 1); }, "use", {}},
      {"no amount", [] { TallyGameAnalytics::use("potion", 0, 1); }, "use", {}},
      {"bonus", [] { TallyGameAnalytics::bonus(0.5, 3); }, "bonus", Dictionary{{"coin", 50}, {"bonus_source", 3}}},
      {"negative bonus", [] { TallyGameAnalytics::bonus(-1, 3); }, "bonus", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = gameEvents(c.event).size();
    c.call();
    const auto after = gameEvents(c.event);
    if (c.attributes.empty()) {
      EXPECT_EQ(after.size(), before);
      continue;
    }
    ASSERT_EQ(after.size(), before + 1);
    // Strings compare as text. Everything else compares as double, so an expected 250.0 matches a
    // stored integer 250.
    for (const auto& [k, v] : c.attributes) {
      if (v.isString()) EXPECT_EQ(after.back().attributes.get(k).stringValue(), v.stringValue()) << k;
      else EXPECT_DOUBLE_EQ(after.back().attributes.get(k).doubleValue(), v.doubleValue()) << k;
    }
  }
  // A payment with an item is a payment and a purchase; the running level goes with both.
  TallyGameAnalytics::startLevel("shop");
  // Two "shield" at 4 each give coin 2 × 4 × 100 = 800. The started level "shop" is attached to
  // the payment, and the item also produces a "buy" event.
  TallyGameAnalytics::pay(3, 1, "shield", 2, 4);
  ASSERT_FALSE(gameEvents("pay").empty());
  EXPECT_EQ(gameEvents("pay").back().attributes.get("coin").longLongValue(), 800);
  EXPECT_EQ(gameEvents("pay").back().attributes.get("level").stringValue(), "shop");
  EXPECT_EQ(gameEvents("buy").back().attributes.get("item").stringValue(), "shield");
}

// Out-of-range profile values are checked one by one. A whitespace-only id is left out, sex 3 is
// stored as 0 and age 200 is left out. The later valid call stores age 34 and puts its last
// argument under "url". validLevel rejects a name that is only whitespace.
TEST(GameAnalytics, PlayerProfile) {
  TallyGameAnalytics::setUserID("   ", 3, 200, "");
  const auto info = TallyGameAnalytics::userInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->contains("id")) << "a blank id is not stored";
  EXPECT_EQ(info->get("sex").intValue(), 0) << "sex 3 is stored as 0";
  EXPECT_FALSE(info->contains("age")) << "age 200 is not stored";
  TallyGameAnalytics::setUserID("p-17", 2, 34, "steam");
  EXPECT_EQ(TallyGameAnalytics::userInfo()->get("url").stringValue(), "steam");
  EXPECT_EQ(TallyGameAnalytics::userInfo()->get("age").intValue(), 34);
  EXPECT_FALSE(TallyGameAnalytics::validLevel(std::string(" \t")));
}

}  // namespace
