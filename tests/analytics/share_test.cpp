// Share reporting against the local service's share log.
#include <gtest/gtest.h>

#include <atomic>

#include "analytics/TAProtocolData.h"
#include "analytics/TASharedUDID.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "analytics/TallySocialAnalytics.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Clock.h"
#include "platform/net/URLCache.h"
#include "service/AnalyticsCollector.h"
#include "service/Service.h"

namespace {

struct Answer {
  bool done = false;
  std::optional<platform::Value> result;
  std::optional<platform::Error> error;
};

TallySocialCompletion into(Answer& answer) {
  return [&answer](const std::optional<platform::Value>& result, const std::optional<platform::Error>& error) {
    answer = {true, result, error};
  };
}

class Share : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<service::Service>();
    service->start();
    TallyApp::sharedInstance().setLogServerURLs(service->baseURL(), "");
  }
  void TearDown() override {
    TallySocialAnalytics::sharedInstance().waitUntilIdle();
    service->stop();
  }
  std::unique_ptr<service::Service> service;
};

TEST_F(Share, TheQueryCarriesEveryValuePercentEscaped) {
  const auto date = static_cast<long long>(platform::Clock::current()->now().timeIntervalSince1970);
  Answer answer;
  TallySocialAnalytics::postShareCounts({TallySocialPost("微信", std::string("p 1&x=2"), std::nullopt),
                                         TallySocialPost("weibo", std::string("p2"), std::nullopt)},
                                        "a1b2", std::string("年终 & 表彰"), into(answer));
  ASSERT_TRUE(platform::runMainUntil([&] { return answer.done; }));
  const auto requests = service->analytics().shareRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET") << "no extra values, no body";
  const std::string expected = "/share/api/a1b2/?deviceid=" + TAUtils::urlEncode(TASharedUDID::value()) +
                               ",02%3A00%3A00%3A00%3A00%3A00&idtype=sharedudid,mac"
                               "&platform=%E5%BE%AE%E4%BF%A1,weibo&channel=3&version=3.1.8&usid=,"
                               "&postid=p%201%26x%3D2,p2"
                               "&topic=%E5%B9%B4%E7%BB%88%20%26%20%E8%A1%A8%E5%BD%B0&date=" +
                               std::to_string(date);
  EXPECT_EQ(requests[0].target, expected);
  ASSERT_TRUE(answer.result && answer.result->isDictionary());
  EXPECT_FALSE(answer.error);
  EXPECT_EQ(answer.result->asDictionary()->get("status").intValue(), 0);
  EXPECT_EQ(answer.result->asDictionary()->get("platform").stringValue(), "微信,weibo");
}

TEST_F(Share, ExtraValuesArePostedAndAMissingPostIdIsLeftOut) {
  Answer answer;
  TallySocialAnalytics::postShareCounts(
      {TallySocialPost("weibo", std::nullopt, std::string("u&1"), platform::Dictionary{{"title", "A+B & C"}})}, "a1b2",
      std::nullopt, into(answer));
  ASSERT_TRUE(platform::runMainUntil([&] { return answer.done; }));
  const auto requests = service->analytics().shareRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target.find("postid"), std::string::npos) << requests[0].target;
  EXPECT_EQ(requests[0].target.find("topic"), std::string::npos);
  EXPECT_NE(requests[0].target.find("&usid=u%261&"), std::string::npos) << requests[0].target;
  ASSERT_EQ(requests[0].body.rfind("data=", 0), 0u);
  EXPECT_EQ(TAUtils::urlDecode(requests[0].body.substr(5)), R"({"weibo":{"title":"A+B & C"}})");
}

TEST_F(Share, TwoRequestsInFlightEachAnswerTheirOwnBlock) {
  service->analytics().holdSharesUntilInFlight(2);
  Answer first, second;
  TallySocialAnalytics::postShareCounts({TallySocialPost("weibo", std::string("1"), std::nullopt)}, "a1b2",
                                        std::nullopt, into(first));
  TallySocialAnalytics::postShareCounts({TallySocialPost("wechat", std::string("2"), std::nullopt)}, "a1b2",
                                        std::nullopt, into(second));
  ASSERT_TRUE(platform::runMainUntil([&] { return first.done && second.done; }, 10));
  ASSERT_TRUE(first.result && second.result);
  EXPECT_EQ(first.result->asDictionary()->get("platform").stringValue(), "weibo");
  EXPECT_EQ(second.result->asDictionary()->get("platform").stringValue(), "wechat");
  EXPECT_EQ(first.result->asDictionary()->get("in_flight").intValue(), 2) << "both were in flight at once";
  EXPECT_EQ(second.result->asDictionary()->get("in_flight").intValue(), 2);
}

// Counts what a request does to the shared cache.
class WatchedCache : public platform::URLCache {
 public:
  WatchedCache() : URLCache(4096, 8192, "") {}
  void removeAllCachedResponses() override { ++changes; }
  void removeCachedResponseForRequest(const platform::URLRequest&) override { ++changes; }
  void setMemoryCapacity(std::uint64_t c) override {
    ++changes;
    URLCache::setMemoryCapacity(c);
  }
  void setDiskCapacity(std::uint64_t c) override {
    ++changes;
    URLCache::setDiskCapacity(c);
  }
  std::atomic<int> changes{0};
};

TEST_F(Share, AFailedRequestLeavesTheSharedCacheAlone) {
  auto cache = std::make_shared<WatchedCache>();
  platform::URLCache::setSharedURLCache(cache);
  service::Service gone;
  gone.start();
  const std::string down = gone.baseURL();
  gone.stop();
  TallySocialAnalytics::setBaseURL(down);
  Answer answer;
  TallySocialAnalytics::postShareCounts({TallySocialPost("weibo", std::nullopt, std::nullopt)}, "a1b2", std::nullopt,
                                        into(answer));
  ASSERT_TRUE(platform::runMainUntil([&] { return answer.done; }, 15));
  EXPECT_TRUE(answer.error) << "the connection was refused";
  EXPECT_FALSE(answer.result);
  EXPECT_EQ(cache->changes, 0);
  EXPECT_EQ(cache->memoryCapacity(), 4096u);
}

TEST_F(Share, RefusedCalls) {
  struct Case {
    std::vector<TallySocialPost> posts;
    const char* key;
    const char* message;
  };
  const Case cases[] = {{{}, "a1b2", "TallySocialAnalytics: 请提供分享平台名称"},
                        {{TallySocialPost("weibo", std::nullopt, std::nullopt)}, "", "appKey 不能为空"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Answer answer;
    TallySocialAnalytics::postShareCounts(c.posts, c.key, std::nullopt, into(answer));
    TallySocialAnalytics::sharedInstance().waitUntilIdle();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
  }
  EXPECT_TRUE(service->analytics().shareRequests().empty());
}

}  // namespace
