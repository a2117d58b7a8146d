// Online configuration and the ad address against the local service.
#include <gtest/gtest.h>

#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/Tally.h"
#include "analytics/TallyOnlineConfig.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/UserDefaults.h"
#include "service/AnalyticsCollector.h"
#include "service/Service.h"

namespace {

// A 24-character app key used for the configuration and ad requests.
constexpr char kKey[] = "0123456789abcdef01234567";
platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

// Each test gets a fresh local service, with both log server addresses pointing at it and the
// backup under "backup/". TearDown waits for pending configuration work before stopping the
// service, so no request reaches a stopped server.
class OnlineConfig : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<service::Service>();
    service->start();
    TallyApp::sharedInstance().setLogServerURLs(service->baseURL(), service->baseURL() + "backup/");
  }
  void TearDown() override {
    TallyOnlineConfig::sharedInstance().waitUntilIdle();
    service->stop();
  }
  std::unique_ptr<service::Service> service;
};

// The service's default reply gives policy 6, an interval of 5 raised to 10, and the "welcome" and
// "max_items" online parameters.
TEST_F(OnlineConfig, RepliesAreStoredAndClamped) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  TallyOnlineConfig::sharedInstance().runUpdateOnlineConfig();
  EXPECT_EQ(defaults().integerForKey("report_policy"), 6);
  EXPECT_EQ(defaults().integerForKey("tally_report_interval"), 10) << "5 becomes 10";
  EXPECT_EQ(TallyOnlineConfig::sharedInstance().getConfigParams("welcome").value_or("?"), "欢迎");
  EXPECT_EQ(TallyOnlineConfig::sharedInstance().getConfigParams("max_items").value_or("?"), "20");
  EXPECT_FALSE(TallyOnlineConfig::sharedInstance().getConfigParams("missing"));
  // The form: content=<URL-encoded JSON> with the key and the type.
  const auto bodies = service->analytics().formBodies();
  ASSERT_EQ(bodies.size(), 2u) << "the configuration, then the ad address (wanted until a refresh says otherwise)";
  EXPECT_EQ(bodies[0].rfind("content=", 0), 0u);
  // Drops the 8 characters of "content=" before URL-decoding the JSON.
  const std::string json = TAUtils::urlDecode(bodies[0].substr(8));
  EXPECT_NE(json.find("\"type\":\"online_config\""), std::string::npos) << json;

  struct Case {
    const char* reply;
    long long interval;
    long long policy;
  };
  // Interval 86400 is kept. 86401 is out of range and falls back to 10, not to the previous value.
  // Policies 99 and -3 are not stored, so 6 stays, while 4 is stored.
  const Case cases[] = {{"{\"report_interval\": 86400, \"report_policy\": 99}", 86400, 6},
                        {"{\"report_interval\": 86401, \"report_policy\": -3}", 10, 6},
                        {"{\"report_interval\": 120, \"report_policy\": 4}", 120, 4}};
  for (const auto& c : cases) {
    service->analytics().setConfigReply(c.reply);
    TallyOnlineConfig::sharedInstance().runUpdateOnlineConfig();
    EXPECT_EQ(defaults().integerForKey("tally_report_interval"), c.interval) << c.reply;
    EXPECT_EQ(defaults().integerForKey("report_policy"), c.policy) << "a policy outside the table is not stored";
  }
  // Parameters change only with "config_update" "Yes".
  service->analytics().setConfigReply("{\"config_update\": \"No\", \"online_params\": {\"welcome\": \"x\"}}");
  TallyOnlineConfig::sharedInstance().runUpdateOnlineConfig();
  EXPECT_EQ(TallyOnlineConfig::sharedInstance().getConfigParams("welcome").value_or("?"), "欢迎");
}

// Requests made before any app key send nothing. Once startWithAppkey supplies the key, the two
// waiting requests produce exactly one request.
TEST_F(OnlineConfig, TwoEarlyRequestsRunOnceWhenTheKeyArrives) {
  TallyOnlineConfig::sharedInstance().updateOnlineConfig();
  TallyOnlineConfig::sharedInstance().updateOnlineConfig();
  EXPECT_TRUE(service->analytics().formBodies().empty());
  Tally::startWithAppkey(kKey, 0, std::nullopt);
  TallyOnlineConfig::sharedInstance().waitUntilIdle();
  EXPECT_EQ(service->analytics().formBodies().size(), 1u) << "they do not cancel each other";
}

// getAdURLFromServer returns "" without a key and the service's default address with one. A reply
// with count 0 gives "" even though ad_urls is not empty.
TEST_F(OnlineConfig, AdAddress) {
  EXPECT_EQ(TallyOnlineConfig::sharedInstance().getAdURLFromServer(), "") << "no key yet";
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  EXPECT_EQ(TallyOnlineConfig::sharedInstance().getAdURLFromServer(), "http://127.0.0.1/ads/1");
  service->analytics().setAdReply("{\"status\": 0, \"count\": 0, \"ad_urls\": [\"x\"]}");
  EXPECT_EQ(TallyOnlineConfig::sharedInstance().getAdURLFromServer(), "");
}

}  // namespace
