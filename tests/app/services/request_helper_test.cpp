/*
 * Tests RequestHelper: the index-to-method table, the headers and body it sends to a local
 * TestServer, how server errors and unknown methods reach the failure block, and the limit of five
 * requests running at once on the shared app queue, with the network activity indicator kept on
 * until the last one ends. Each request reports to a Result, and platform::runMainUntil pumps the
 * main loop until that Result's done() holds, since the callbacks arrive through the main loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/services/RequestHelper.h"
#include "network/http/NetHTTPConstants.h"
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/uikit/UIApplication.h"
#include "tests/support/Gate.h"
#include "tests/support/server/TestServer.h"

namespace {

using platform::Data;
using platform::Error;
using platform::Value;
using tollivance_test::TestServer;

// Counts the calls of each callback and keeps the last body or error; done() turns true after
// either one has run once.
struct Result {
  int successes = 0;
  int failures = 0;
  Data body;
  Error error;
  bool done() const { return successes + failures > 0; }
  // The callback captures this, so the Result must stay in place until its request ends; the fixed
  // results array below keeps that.
  RequestHelper::Success success() {
    return [this](const Data& b) {
      ++successes;
      body = b;
    };
  }
  RequestHelper::Failure failure() {
    return [this](const Error& e) {
      ++failures;
      error = e;
    };
  }
};

using tollivance_test::Gate;

bool indicatorVisible() { return platform::UIApplication::sharedApplication()->isNetworkActivityIndicatorVisible(); }

// Indices 0 to 3 give the four methods; any other index, negative included, gives an empty string.
TEST(RequestHelper, MapsMethodIndices) {
  EXPECT_EQ(RequestHelper::methodAtIndex(0), "GET");
  EXPECT_EQ(RequestHelper::methodAtIndex(1), "POST");
  EXPECT_EQ(RequestHelper::methodAtIndex(2), "PUT");
  EXPECT_EQ(RequestHelper::methodAtIndex(3), "DELETE");
  EXPECT_EQ(RequestHelper::methodAtIndex(4), "");
  EXPECT_EQ(RequestHelper::methodAtIndex(-1), "");
}

TEST(RequestHelper, SendsItsHeadersAndBody) {
  TestServer server;
  server.on("GET", "/descriptor", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"lastmoddate": 5})", "application/json");
  });
  server.on("POST", "/items",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  // A GET with an empty Value still sends the JSON Content-Type, but no Content-Length and no
  // body.
  Result get;
  RequestHelper::requestWithURL(*platform::Url::URLWithString(server.url("/descriptor")), 0, Value(), get.success(),
                                get.failure());
  ASSERT_TRUE(platform::runMainUntil([&] { return get.done(); }));
  EXPECT_EQ(get.successes, 1);
  EXPECT_EQ(std::string(get.body.begin(), get.body.end()), R"({"lastmoddate": 5})");
  auto sent = *server.lastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.hasHeader("Content-Length"));
  EXPECT_TRUE(sent.body.empty());

  platform::Dictionary params;
  params.set("name", "工资");
  params.set("count", 3);
  // The POST body must equal the parameters serialized with pretty printing, and Content-Length
  // must match its byte count.
  Result post;
  RequestHelper::requestWithURL(*platform::Url::URLWithString(server.url("/items")), 1, Value(params), post.success(),
                                post.failure());
  ASSERT_TRUE(platform::runMainUntil([&] { return post.done(); }));
  EXPECT_EQ(post.successes, 1);
  sent = *server.lastRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  auto pretty = *platform::JSONSerialization::dataWithJSONObject(Value(params), true);
  EXPECT_EQ(sent.body, std::string(pretty.begin(), pretty.end()));
  EXPECT_NE(sent.body.find('\n'), std::string::npos);  // pretty-printed
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
}

TEST(RequestHelper, FailuresReachTheFailureBlock) {
  TestServer server;
  server.on("GET", "/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("no", "text/plain");
  });
  // A 500 answer becomes NetHTTPErrorBadServerResponse in NetHTTPErrorDomain, and the indicator is
  // off once the failure has been delivered.
  Result status;
  RequestHelper::requestWithURL(*platform::Url::URLWithString(server.url("/broken")), 0, Value(), status.success(),
                                status.failure());
  ASSERT_TRUE(platform::runMainUntil([&] { return status.done(); }));
  EXPECT_EQ(status.failures, 1);
  EXPECT_EQ(status.error.domain, NetHTTPErrorDomain);
  EXPECT_EQ(status.error.code, NetHTTPErrorBadServerResponse);
  EXPECT_FALSE(indicatorVisible());

  // Index 7 has no method, so the failure comes from RequestHelper's own domain and the server
  // count stays at the one earlier request.
  Result method;
  RequestHelper::requestWithURL(*platform::Url::URLWithString(server.url("/broken")), 7, Value(), method.success(),
                                method.failure());
  ASSERT_TRUE(platform::runMainUntil([&] { return method.done(); }));
  EXPECT_EQ(method.failures, 1);
  EXPECT_EQ(method.error.domain, RequestHelper::kErrorDomain);
  EXPECT_EQ(server.requestCount(), 1u);  // nothing sent for an unknown method

  // Empty blocks are skipped.
  RequestHelper::requestWithURL(*platform::Url::URLWithString(server.url("/broken")), 0, Value(), nullptr, nullptr);
  // With no callbacks nothing marks the end, so the wait is on the active request count returning
  // to zero.
  ASSERT_TRUE(platform::runMainUntil([&] { return RequestHelper::activeRequestCount() == 0; }));
}

TEST(RequestHelper, RunsAtMostFiveAtOnceAndKeepsTheIndicatorOnUntilTheLastEnds) {
  TestServer server(12);
  Gate gate;
  std::atomic<int> inFlight{0}, peak{0};
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Counts handlers in progress; the compare_exchange loop raises peak to this count, retrying
    // when another handler has changed it in the meantime.
    int now = ++inFlight;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Every handler blocks here, so the requests stay in flight until the test opens the gate.
    gate.wait();
    --inFlight;
    res.set_content("done", "text/plain");
  });
  Result results[6];
  for (auto& r : results)
    RequestHelper::requestWithURL(*platform::Url::URLWithString(server.url("/slow")), 0, Value(), r.success(),
                                  r.failure());
  EXPECT_TRUE(indicatorVisible());
  // Only five requests reach the server while the gate is shut; the sixth waits on the queue.
  ASSERT_TRUE(server.waitForRequestCount(5));
  // All six operations sit on the shared app queue, five executing and the last, index 5, not yet
  // started.
  auto operations = OperationQueue::sharedInstance().appQueue()->operations();
  ASSERT_EQ(operations.size(), 6u);
  int executing = 0;
  for (auto& op : operations) executing += op->isExecuting() ? 1 : 0;
  EXPECT_EQ(executing, 5);
  EXPECT_FALSE(operations[5]->isExecuting());

  // Releasing one handler ends one request, which lets the queued sixth one reach the server.
  gate.open();  // one ends: the sixth starts
  ASSERT_TRUE(platform::runMainUntil([&] {
    int n = 0;
    for (auto& r : results) n += r.done() ? 1 : 0;
    return n == 1;
  }));
  EXPECT_TRUE(indicatorVisible());  // five still run
  ASSERT_TRUE(server.waitForRequestCount(6));

  // Releases the five handlers still waiting, so all six requests can end.
  gate.open(5);
  ASSERT_TRUE(platform::runMainUntil([&] {
    for (auto& r : results)
      if (!r.done()) return false;
    return true;
  }));
  for (auto& r : results) EXPECT_EQ(r.successes, 1);
  // The peak count shows the server never had more than five handlers running at once.
  EXPECT_LE(peak.load(), 5);
  EXPECT_FALSE(indicatorVisible());
  EXPECT_EQ(RequestHelper::activeRequestCount(), 0);
}

}  // namespace
