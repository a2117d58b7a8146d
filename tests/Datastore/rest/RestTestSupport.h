#pragma once
// Shared by the REST store tests: the local service on 127.0.0.1, a store on it, a login, a
// gate that holds token-endpoint requests, and a record of what one operation reported.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Store/Authentication/AuthenticationManager.h"
#include "Datastore/Store/Reachability.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "network/http/NetLog.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Url.h"
#include "service/HttpServer.h"
#include "service/Service.h"
#include "tests/Datastore/StoreOutcome.h"
#include "tests/support/TestSupport.h"

namespace rest_test {

using platform::Error;
using platform::Url;
using platform::Value;

using store_test::AuthOutcome;
using store_test::Outcome;

inline Url url(const std::string& text) { return *Url::URLWithString(text); }

inline bool waitFor(const std::function<bool()>& predicate) { return platform::runMainUntil(predicate, 20); }

// Holds requests to the token endpoint while closed.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class RestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reachability::setOverrideFlags(kReachabilityFlagsReachable);
    NetSetLogSink([](const std::string&) {});  // every parsed response would be printed
    service::ServiceOptions options;
    options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
    configureOptions(options);
    service = std::make_unique<service::Service>(std::move(options));
    service->http().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.path.find("/oauth/") == 0) tokenGate.pass();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // One request per connection: stopping the service then never waits for an idle
    // keep-alive connection to time out.
    service->http().set_keep_alive_max_count(1);
    configureService(*service);
    service->start();
    store = RestStore::create(url(service->resourceURL()), url(service->authorizationURL()),
                              url(service->revocationURL()), service->clientId(), service->clientSecret());
  }

  void TearDown() override {
    tokenGate.open();
    if (service) service->stop();
    NetSetLogSink(nullptr);
  }

  virtual void configureOptions(service::ServiceOptions&) {}
  virtual void configureService(service::Service&) {}

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

  // A password grant through the store's authentication manager.
  bool login(const std::string& user = "u1", const std::string& password = "tollivance-u1") {
    AuthOutcome outcome;
    auto manager = AuthenticationManager::create(store, std::nullopt);
    manager->loginWithUsername(user, "username", password, "password", outcome.callback());
    EXPECT_TRUE(waitFor([&] { return outcome.calls > 0; }));
    return outcome.success;
  }

  // Requests the service received under "/api/".
  std::vector<service::ReceivedRequest> apiRequests() const {
    std::vector<service::ReceivedRequest> out;
    for (auto& r : service->receivedRequests())
      if (r.path.rfind("/api/", 0) == 0) out.push_back(r);
    return out;
  }
  std::vector<service::ReceivedRequest> tokenRequests() const {
    std::vector<service::ReceivedRequest> out;
    for (auto& r : service->receivedRequests())
      if (r.path.rfind("/oauth/", 0) == 0 || r.path.rfind("/auth", 0) == 0) out.push_back(r);
    return out;
  }

  // Runs one store operation to its end.
  Outcome run(const std::function<void(StoreSuccessBlock, StoreFailureBlock)>& operation) {
    Outcome outcome;
    operation(outcome.success(), outcome.failure());
    EXPECT_TRUE(waitFor([&] { return outcome.done(); }));
    return outcome;
  }

  Gate tokenGate;
  std::unique_ptr<service::Service> service;
  std::shared_ptr<RestStore> store;
};

}  // namespace rest_test
