#pragma once
// Shared by the start-up tests: the app's bundle and records, the local service on 127.0.0.1
// whose configuration answer a test can replace, the app's addresses pointed at it, and an
// application delegate that records its continuation steps.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Store/Reachability.h"
#include "app/startup/AppDelegate.h"
#include "network/http/NetLog.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIApplication.h"
#include "service/HttpServer.h"
#include "service/Service.h"
#include "service/ServiceConfig.h"
#include "tests/support/TestSupport.h"

namespace startup_test {

inline constexpr char kConfigPath[] = "/config/vantor/tollivance/1/config.json";

// A delegate that notes the continuation steps (and whether they ran on the main thread) and
// can be given another seed database.
class RecordingDelegate : public AppDelegate {
 public:
  // The content checks are only noted unless a test asks for them to run.
  void requestDatabase() override {
    note("requestDatabase");
    if (checksContent) AppDelegate::requestDatabase();
  }
  void messageUpgrade() override { note("messageUpgrade"); }
  std::string seedDatabasePath() const override {
    return seedOverride ? *seedOverride : AppDelegate::seedDatabasePath();
  }
  // Counts configuration fetches still under way, so a test can let them end before the process
  // state goes (a fetch left running keeps its client alive).
  void downloadConfigWithBlock(Continuation continuation) override {
    ++*configFetches;
    AppDelegate::downloadConfigWithBlock(
        [pending = configFetches, continuation = std::move(continuation)](bool delivered) {
          --*pending;
          if (continuation) continuation(delivered);
        });
  }

  void note(const std::string& step) {
    steps.push_back(step);
    if (!platform::RunLoop::main()->isCurrent()) offMain = true;
  }

  std::vector<std::string> steps;
  bool offMain = false;
  std::optional<std::string> seedOverride;
  bool checksContent = false;
  std::shared_ptr<int> configFetches = std::make_shared<int>(0);
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareProcess();
    service::ServiceOptions options;
    options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
    service = std::make_unique<service::Service>(std::move(options));
    // The configuration answer: the service's own document unless a test sets another.
    service->http().Get(kConfigPath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(configLock);
      ++configRequests;
      if (configBody) {
        res.status = configStatus;
        res.set_content(*configBody, "application/json");
        return;
      }
      res.set_content(*service::configurationDocument(tollivance_test::sourceDir() + "/service/fixtures/config.json",
                                                      service->origin()),
                      "application/json");
    });
    service->start();
    ::setenv("TOLLIVANCE_URL_CONFIG", service->baseURL().c_str(), 1);
    ::setenv("TOLLIVANCE_URL_ANALYTICS", service->baseURL().c_str(), 1);
    ::setenv("TOLLIVANCE_URL_ANALYTICS_FALLBACK", (service->baseURL() + "backup/").c_str(), 1);
  }

  // The bundle, reachability and log capture (again after a process reset). The record classes
  // are registered by the launch, as in the app.
  void prepareProcess() {
    platform::Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/resources");
    Reachability::setOverrideFlags(kReachabilityFlagsReachable);
    NetSetLogSink([this](const std::string& line) {
      std::lock_guard lock(logLock);
      logLines.push_back(line);
    });
  }
  // A fresh process for the next case of a table (the service keeps running).
  void freshProcess() {
    settle();
    platform::resetProcessState();
    prepareProcess();
    std::lock_guard lock(logLock);
    logLines.clear();
  }

  void TearDown() override {
    settle();
    ::unsetenv("TOLLIVANCE_URL_CONFIG");
    ::setenv("TOLLIVANCE_URL_ANALYTICS", "http://127.0.0.1:1/", 1);  // the harness's closed port again
    ::setenv("TOLLIVANCE_URL_ANALYTICS_FALLBACK", "http://127.0.0.1:1/", 1);
    if (service) service->stop();
    NetSetLogSink(nullptr);
  }

  // The next configuration answers.
  void answerConfig(std::string body, int status = 200) {
    std::lock_guard lock(configLock);
    configBody = std::move(body);
    configStatus = status;
  }
  int configRequestCount() {
    std::lock_guard lock(configLock);
    return configRequests;
  }

  // Launches the application with a recording delegate.
  std::shared_ptr<RecordingDelegate> launch(const std::function<void(RecordingDelegate&)>& prepare = {}) {
    auto delegate = std::make_shared<RecordingDelegate>();
    if (prepare) prepare(*delegate);
    auto application = platform::UIApplication::sharedApplication();
    application->setDelegate(delegate);
    application->launch();
    launched.push_back(delegate);
    return delegate;
  }

  // Lets every configuration fetch of the launched delegates end.
  void settle() {
    for (const auto& delegate : launched)
      EXPECT_TRUE(waitFor([&] { return *delegate->configFetches == 0; })) << "a configuration fetch did not end";
    launched.clear();
  }

  // Moves the clock on in display frames, running the main loop after each.
  static void advance(double seconds) {
    const double target = tollivance_test::clock().monotonic() + seconds;
    while (tollivance_test::clock().monotonic() < target) {
      tollivance_test::clock().advance(std::min(1.0 / 60, target - tollivance_test::clock().monotonic()));
      platform::runMainUntilIdle();
    }
  }

  static bool waitFor(const std::function<bool()>& predicate) { return platform::runMainUntil(predicate, 20); }

  bool logged(const std::string& part) {
    std::lock_guard lock(logLock);
    for (const auto& line : logLines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  static platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

  std::unique_ptr<service::Service> service;
  std::vector<std::shared_ptr<RecordingDelegate>> launched;
  std::mutex configLock;
  std::optional<std::string> configBody;
  int configStatus = 200;
  int configRequests = 0;
  std::mutex logLock;
  std::vector<std::string> logLines;
};

}  // namespace startup_test
