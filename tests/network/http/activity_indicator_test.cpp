#include <gtest/gtest.h>

#include <atomic>

#include "network/http/NetHTTPConstants.h"
#include "network/http/NetHTTPRequestOperation.h"
#include "network/http/ui/NetNetworkActivityIndicatorManager.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIApplication.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

namespace {

bool indicatorVisible() { return platform::UIApplication::sharedApplication()->isNetworkActivityIndicatorVisible(); }

void post(const std::string& name) { platform::NotificationCenter::defaultCenter().post(name); }
void started() { post(NetURLConnectionOperationStartedNotification); }
void finished() { post(NetURLConnectionOperationFinishedNotification); }

// Moves the manual clock and lets the main loop fire what became due.
void advance(double seconds) {
  tollivance_test::clock().advance(seconds);
  platform::runMainUntilIdle();
}

TEST(NetworkActivityIndicator, ShowsAtOnceAndHidesAfterTheDelay) {
  auto manager = NetNetworkActivityIndicatorManager::sharedManager();
  EXPECT_EQ(manager, NetNetworkActivityIndicatorManager::sharedManager());
  EXPECT_FALSE(manager->isEnabled());
  manager->setEnabled(true);

  started();
  EXPECT_EQ(manager->activityCount(), 1);
  EXPECT_TRUE(manager->isNetworkActivityIndicatorVisible());
  platform::runMainUntilIdle();
  EXPECT_TRUE(indicatorVisible());

  finished();
  EXPECT_EQ(manager->activityCount(), 0);
  platform::runMainUntilIdle();
  EXPECT_TRUE(indicatorVisible());
  advance(0.16);
  EXPECT_TRUE(indicatorVisible());
  advance(0.011);
  EXPECT_FALSE(indicatorVisible());
}

TEST(NetworkActivityIndicator, BackToBackOperationsDoNotFlicker) {
  auto manager = NetNetworkActivityIndicatorManager::sharedManager();
  manager->setEnabled(true);
  started();
  platform::runMainUntilIdle();
  finished();
  advance(0.1);
  started();  // within the delay
  platform::runMainUntilIdle();
  for (int i = 0; i < 5; ++i) {
    advance(0.1);
    EXPECT_TRUE(indicatorVisible()) << i;
  }
  finished();
  advance(0.17);
  EXPECT_FALSE(indicatorVisible());
}

TEST(NetworkActivityIndicator, CountNeverGoesBelowZeroAndAnnouncesEveryChange) {
  auto manager = NetNetworkActivityIndicatorManager::sharedManager();
  std::vector<std::string> notices;
  auto token = manager->addObserver([&](const std::string& key, bool prior) {
    notices.push_back((prior ? "will " : "did ") + key + " " + std::to_string(manager->activityCount()));
  });
  finished();
  EXPECT_EQ(manager->activityCount(), 0);
  started();
  manager->setActivityCount(5);
  manager->decrementActivityCount();
  EXPECT_EQ(manager->activityCount(), 4);
  std::vector<std::string> expected = {
      "will activityCount 0", "will isNetworkActivityIndicatorVisible 0",
      "did activityCount 0",  "did isNetworkActivityIndicatorVisible 0",
      "will activityCount 0", "will isNetworkActivityIndicatorVisible 0",
      "did activityCount 1",  "did isNetworkActivityIndicatorVisible 1",
      "will activityCount 1", "will isNetworkActivityIndicatorVisible 1",
      "did activityCount 5",  "did isNetworkActivityIndicatorVisible 5",
      "will activityCount 5", "will isNetworkActivityIndicatorVisible 5",
      "did activityCount 4",  "did isNetworkActivityIndicatorVisible 4",
  };
  EXPECT_EQ(notices, expected);
  manager->removeObserver(token);
  manager->setActivityCount(0);
  EXPECT_EQ(notices.size(), expected.size());
}

TEST(NetworkActivityIndicator, DisabledManagerCountsButLeavesTheIndicatorAlone) {
  auto manager = NetNetworkActivityIndicatorManager::sharedManager();
  platform::UIApplication::sharedApplication()->setNetworkActivityIndicatorVisible(true);
  started();
  started();
  EXPECT_EQ(manager->activityCount(), 2);
  finished();
  finished();
  finished();
  EXPECT_EQ(manager->activityCount(), 0);
  advance(1);
  EXPECT_TRUE(indicatorVisible());  // untouched
}

TEST(NetworkActivityIndicator, FollowsRealOperations) {
  tollivance_test::TestServer server;
  // Hold the answers so the indicator is seen up while the operations run.
  server.on("GET", "/ping", [&server](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased();
    res.set_content("ok", "text/plain");
  });
  auto manager = NetNetworkActivityIndicatorManager::sharedManager();
  manager->setEnabled(true);
  std::vector<long> counts;
  manager->addObserver([&](const std::string& key, bool prior) {
    if (!prior && key == "activityCount") counts.push_back(manager->activityCount());
  });

  auto queue = platform::OperationQueue::create();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    auto operation =
        NetHTTPRequestOperation::create(platform::URLRequest(platform::Url::URLWithString(server.url("/ping"))));
    operation->setCompletionBlockWithSuccess(
        [&](const std::shared_ptr<NetHTTPRequestOperation>&, const platform::Value&) { ++done; },
        [&](const std::shared_ptr<NetHTTPRequestOperation>&, const platform::Error&) { ++done; });
    queue->addOperation(operation);
  }
  ASSERT_TRUE(platform::runMainUntil([&] { return manager->activityCount() == 3 && indicatorVisible(); }, 10));
  server.release();
  ASSERT_TRUE(platform::runMainUntil([&] { return done == 3 && manager->activityCount() == 0; }, 10));
  EXPECT_EQ(counts.size(), 6u);  // three starts, three finishes
  EXPECT_EQ(counts.back(), 0);
  EXPECT_TRUE(indicatorVisible());
  advance(0.17);
  EXPECT_FALSE(indicatorVisible());
}

}  // namespace
