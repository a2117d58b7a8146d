/*
 * Tests the shared application's life cycle, background tasks and network activity flag, using the
 * test clock and the main run loop. A fixture observes six lifecycle notifications on the default
 * centre. For each one it records the name and the application state at the moment of posting, and
 * checks that the sender is the shared application. Background-task tests move the clock and drain
 * the main loop to see when expiration handlers fire. The last test expects each test to get a
 * fresh shared instance, with no tasks left over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIApplication.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// Records application notifications (name and whether the application was the sender).
class ApplicationNotifications : public ::testing::Test {
 protected:
  // Registered anew for each test; each handler reads the state during delivery, so states lines
  // up with seen index by index.
  void SetUp() override {
    app = UIApplication::sharedApplication();
    for (const char* name :
         {UIApplicationDidReceiveMemoryWarningNotification, UIApplicationWillResignActiveNotification,
          UIApplicationDidEnterBackgroundNotification, UIApplicationWillEnterForegroundNotification,
          UIApplicationDidBecomeActiveNotification, UIApplicationWillTerminateNotification}) {
      NotificationCenter::defaultCenter().addObserverForName(name, Value(), {}, [this](const Notification& n) {
        seen.push_back(n.name);
        states.push_back(app->applicationState());
        EXPECT_EQ(n.object.asObject(), app);
      });
    }
  }

  // The shared instance, kept so observers can compare the sender and read its state.
  std::shared_ptr<UIApplication> app;
  // Notification names in the order they were posted.
  std::vector<std::string> seen;
  // The application state seen during each entry of seen.
  std::vector<UIApplicationState> states;
};

TEST_F(ApplicationNotifications, LifeCyclePostsThePlatformNames) {
  EXPECT_EQ(app, UIApplication::sharedApplication());
  EXPECT_EQ(app->applicationState(), UIApplicationState::Active);

  app->simulateMemoryWarning();
  app->enterBackground();
  // A second call while already in the background posts nothing.
  app->enterBackground();  // already there: nothing
  EXPECT_EQ(app->applicationState(), UIApplicationState::Background);
  app->enterForeground();
  app->enterForeground();  // already active: nothing
  app->terminate();

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "UIApplicationDidReceiveMemoryWarningNotification",
                      "UIApplicationWillResignActiveNotification",
                      "UIApplicationDidEnterBackgroundNotification",
                      "UIApplicationWillEnterForegroundNotification",
                      "UIApplicationDidBecomeActiveNotification",
                      "UIApplicationWillTerminateNotification",
                  }));
  // The state observers see during each notification.
  EXPECT_EQ(states, (std::vector<UIApplicationState>{UIApplicationState::Active, UIApplicationState::Inactive,
                                                     UIApplicationState::Background, UIApplicationState::Inactive,
                                                     UIApplicationState::Active, UIApplicationState::Active}));
}

// Quitting runs the whole way out whatever the state, and waits for the handlers' work: a save
// that the background handler hands to another thread (holding a background task until its
// answer is back on the main loop) ends before "will terminate", and a main-loop block the
// terminate handler queues still runs.
TEST_F(ApplicationNotifications, QuitWaitsForTheHandlersWorkBetweenBackgroundAndTerminate) {
  // One quit scenario: a trace label, whether to enter the background first, and the expected
  // entries of seen after quitting.
  struct Case {
    const char* name;
    bool startInBackground;
    std::vector<std::string> posted;
  } cases[] = {
      {"active",
       false,
       {"UIApplicationWillResignActiveNotification", "UIApplicationDidEnterBackgroundNotification", "saved",
        "UIApplicationWillTerminateNotification", "flushed"}},
      {"already in the background", true, {"UIApplicationWillTerminateNotification", "flushed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Already in the background, quit skips resign and background, so the save handler never runs.
    if (c.startInBackground) app->enterBackground();
    seen.clear();
    auto onBackground = NotificationCenter::defaultCenter().addObserverForName(
        UIApplicationDidEnterBackgroundNotification, Value(), {}, [this](const Notification&) {
          // Holding a background task makes quit wait until the task is ended.
          const auto task = app->beginBackgroundTaskWithExpirationHandler({});
          // The detached thread stands in for the save's worker and replies only through the main
          // loop after a 50 ms sleep.
          std::thread([this, task] {
            // The save's answer comes back to the main loop a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The block runs when the main loop next turns; ending the task there lets quit move
            // on to terminate.
            RunLoop::main()->perform([this, task] {
              seen.push_back("saved");
              app->endBackgroundTask(task);
            });
          }).detach();
        });
    auto onTerminate = NotificationCenter::defaultCenter().addObserverForName(
        UIApplicationWillTerminateNotification, Value(), {},
        [this](const Notification&) { RunLoop::main()->perform([this] { seen.push_back("flushed"); }); });
    app->quit();
    // Removed before the next case, so its handlers are not registered twice.
    NotificationCenter::defaultCenter().removeObserver(onBackground);
    NotificationCenter::defaultCenter().removeObserver(onTerminate);
    EXPECT_EQ(seen, c.posted);
    EXPECT_TRUE(app->openBackgroundTasks().empty());
    // Quit ends with the application in the background state, in both cases.
    EXPECT_EQ(app->applicationState(), UIApplicationState::Background);
  }
}

TEST(BackgroundTasks, IdentifiersAreValidAndEndOnce) {
  auto app = UIApplication::sharedApplication();
  // A null expiration handler is allowed.
  UIBackgroundTaskIdentifier a = app->beginBackgroundTaskWithExpirationHandler(nullptr);
  UIBackgroundTaskIdentifier b = app->beginBackgroundTaskWithExpirationHandler([] {});
  EXPECT_NE(a, UIBackgroundTaskInvalid);
  EXPECT_NE(b, UIBackgroundTaskInvalid);
  EXPECT_NE(a, b);
  // Open tasks are listed in the order they were begun.
  EXPECT_EQ(app->openBackgroundTasks(), (std::vector<UIBackgroundTaskIdentifier>{a, b}));
  app->endBackgroundTask(a);
  // Ending a task twice, the invalid identifier, or an unknown one leaves the open list unchanged.
  app->endBackgroundTask(a);
  app->endBackgroundTask(UIBackgroundTaskInvalid);
  app->endBackgroundTask(9999);
  EXPECT_EQ(app->openBackgroundTasks(), (std::vector<UIBackgroundTaskIdentifier>{b}));
  // While the application is active, the remaining time reads as the largest double.
  EXPECT_EQ(app->backgroundTimeRemaining(), std::numeric_limits<double>::max());
}

TEST(BackgroundTasks, OpenTasksExpireWhenTheAllowanceRunsOut) {
  auto app = UIApplication::sharedApplication();
  std::vector<std::string> calls;
  // Set to invalid first, because the handlers capture these by reference and read them.
  UIBackgroundTaskIdentifier first = UIBackgroundTaskInvalid, second = UIBackgroundTaskInvalid;
  first = app->beginBackgroundTaskWithExpirationHandler([&] {
    calls.push_back("first");
    app->endBackgroundTask(first);
    first = UIBackgroundTaskInvalid;
  });
  // This task is ended before expiry, so its handler must never run.
  UIBackgroundTaskIdentifier ended = app->beginBackgroundTaskWithExpirationHandler([&] { calls.push_back("ended"); });
  second = app->beginBackgroundTaskWithExpirationHandler([&] {
    calls.push_back("second");
    app->endBackgroundTask(second);
  });
  app->endBackgroundTask(ended);

  // Tasks do not expire while the application is active.
  tollivance_test::clock().advance(1000);
  runMainUntilIdle();
  EXPECT_TRUE(calls.empty());

  app->enterBackground();
  EXPECT_DOUBLE_EQ(app->backgroundTimeRemaining(), UIApplication::kBackgroundTimeAllowance);
  // 179 seconds leave 1, so the allowance in this test is 180 seconds.
  tollivance_test::clock().advance(179);
  runMainUntilIdle();
  EXPECT_TRUE(calls.empty());
  EXPECT_DOUBLE_EQ(app->backgroundTimeRemaining(), 1);
  tollivance_test::clock().advance(1);
  runMainUntilIdle();
  // At exactly the allowance, the remaining handlers fire in begin order; the ended task is
  // skipped.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(first, UIBackgroundTaskInvalid);
  EXPECT_TRUE(app->openBackgroundTasks().empty());
  // Once the allowance is spent, the remaining time is 0 rather than negative.
  EXPECT_EQ(app->backgroundTimeRemaining(), 0);
}

TEST(BackgroundTasks, ReturningToTheForegroundCancelsExpiry) {
  auto app = UIApplication::sharedApplication();
  bool expired = false;
  app->beginBackgroundTaskWithExpirationHandler([&] { expired = true; });
  app->enterBackground();
  tollivance_test::clock().advance(100);
  // Returning to the foreground stops the countdown; the 100 seconds already used do not count
  // later.
  app->enterForeground();
  tollivance_test::clock().advance(100);
  runMainUntilIdle();
  EXPECT_FALSE(expired);
  // A second stay in the background gets a fresh allowance.
  app->enterBackground();
  // 150 seconds into a fresh 180-second allowance is not enough to expire.
  tollivance_test::clock().advance(150);
  runMainUntilIdle();
  EXPECT_FALSE(expired);
  // 150 + 30 = 180 reaches the allowance, so the handler fires.
  tollivance_test::clock().advance(30);
  runMainUntilIdle();
  EXPECT_TRUE(expired);
}

TEST(BackgroundTasks, BeginAndEndFromManyThreads) {
  auto app = UIApplication::sharedApplication();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each begin and end 200 tasks at once.
    threads.emplace_back([app] {
      for (int i = 0; i < 200; ++i) app->endBackgroundTask(app->beginBackgroundTaskWithExpirationHandler([] {}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(app->openBackgroundTasks().empty());
  // 800 identifiers were used, so the test expects the next one to be 801, with no identifier
  // repeated across threads.
  EXPECT_EQ(app->beginBackgroundTaskWithExpirationHandler({}), 801u);
}

TEST(Application, NetworkActivityIndicatorAndFreshInstancePerTest) {
  auto app = UIApplication::sharedApplication();
  EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
  // This would fail if an earlier test's tasks survived into this one.
  EXPECT_TRUE(app->openBackgroundTasks().empty());  // nothing left over from earlier tests
  app->setNetworkActivityIndicatorVisible(true);
  EXPECT_TRUE(app->isNetworkActivityIndicatorVisible());
}

}  // namespace
