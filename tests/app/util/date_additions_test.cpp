#include <gtest/gtest.h>

#include "app/util/NSDate+Additions.h"
#include "platform/foundation/TimeZone.h"

namespace {

using platform::Date;

// 2014-03-04 00:00:00 in Shanghai (UTC+8) is 2014-03-03 16:00:00 UTC.
constexpr double kShanghaiMidnight = 1393862400;

class DateCompareByLocalDay : public ::testing::Test {
 protected:
  void SetUp() override { platform::TimeZone::setDefaultTimeZone(*platform::TimeZone::timeZoneWithName("Asia/Shanghai")); }
  void TearDown() override { platform::TimeZone::resetDefaultTimeZone(); }
};

TEST_F(DateCompareByLocalDay, OrdersByLocalCalendarDay) {
  struct Case {
    double a;
    double b;
    int expected;
  };
  const Case cases[] = {
      {kShanghaiMidnight + 10 * 3600, kShanghaiMidnight + 23 * 3600 + 59 * 60, 0},  // 10:00 and 23:59, one day
      {kShanghaiMidnight, kShanghaiMidnight + 86399, 0},                           // first and last second
      {kShanghaiMidnight - 60, kShanghaiMidnight + 60, -1},                        // 23:59 and 00:01 next day
      {kShanghaiMidnight + 60, kShanghaiMidnight - 60, 1},
      {kShanghaiMidnight + 5, kShanghaiMidnight + 5, 0},
      {kShanghaiMidnight - 400 * 86400, kShanghaiMidnight, -1},  // a year apart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(dateCompareByLocalDay(Date{c.a}, Date{c.b}), c.expected);
  }
}

TEST_F(DateCompareByLocalDay, TheDeviceTimeZoneDecidesWhereTheDayEnds) {
  // 15:59 and 16:01 UTC: the same day in GMT, either side of midnight in Shanghai.
  Date before{kShanghaiMidnight - 60};
  Date after{kShanghaiMidnight + 60};
  EXPECT_EQ(dateCompareByLocalDay(before, after), -1);
  platform::TimeZone::setDefaultTimeZone(platform::TimeZone::GMT());
  EXPECT_EQ(dateCompareByLocalDay(before, after), 0);
}

}  // namespace
