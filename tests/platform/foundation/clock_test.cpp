#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/foundation/Clock.h"

using platform::Clock;
using platform::Date;
using platform::ManualClock;

namespace {

double systemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { Clock::setCurrent(nullptr); }
};

// What Clock::current() and Date::now() answer as clocks are set and taken away again.
TEST_F(ClockTest, CurrentFollowsTheClockSetAndFallsBackToTheSystemClock) {
  auto manual = std::make_shared<ManualClock>(1000.0);
  auto other = std::make_shared<ManualClock>(2000.0);
  struct Step {
    std::shared_ptr<Clock> set;
    std::shared_ptr<Clock> expected;  // nullptr: the system clock
  };
  const Step steps[] = {{nullptr, nullptr}, {manual, manual}, {other, other}, {nullptr, nullptr}, {manual, manual}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    Clock::setCurrent(steps[i].set);
    auto current = Clock::current();
    ASSERT_TRUE(current) << i;
    if (steps[i].expected) {
      EXPECT_EQ(current, steps[i].expected) << i;
      EXPECT_DOUBLE_EQ(Date::now().timeIntervalSince1970, steps[i].expected->now().timeIntervalSince1970) << i;
    } else {
      EXPECT_FALSE(current->isManual()) << i;
      EXPECT_NEAR(Date::now().timeIntervalSince1970, systemSeconds(), 60.0) << i;
      EXPECT_EQ(current.get(), Clock::current().get()) << i;  // one system clock for everyone
    }
  }
}

// A clock handed out stays usable after it is replaced, and the system clock handed out
// stays usable after a clock was set in its place and taken away again.
TEST_F(ClockTest, AClockHandedOutOutlivesItsReplacement) {
  Clock::setCurrent(std::make_shared<ManualClock>(1234.0));
  auto held = Clock::current();
  Clock::setCurrent(nullptr);
  auto system = Clock::current();
  Clock::setCurrent(std::make_shared<ManualClock>(99.0));
  Clock::setCurrent(nullptr);
  EXPECT_DOUBLE_EQ(held->now().timeIntervalSince1970, 1234.0);
  EXPECT_NEAR(system->now().timeIntervalSince1970, systemSeconds(), 60.0);
  EXPECT_FALSE(system->isManual());
}

}  // namespace
