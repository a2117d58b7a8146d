/*
 * Checks that a streamed PUT body, redirected with 307 from /old to /new, makes the connection ask
 * its delegate for a fresh body stream before sending the request again. BodyStreamDelegate
 * records each path it is asked about, collects received data and any error under one mutex, and
 * sets an atomic done flag that runMainUntil polls on the main loop. Two cases run. In one, the
 * delegate gives a fresh stream whose bytes the server echoes. In the other, it gives null, and
 * the load must fail with kURLErrorRequestBodyStreamExhausted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/dispatch/RunMain.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "tests/support/server/TestServer.h"

using namespace platform;
using tollivance_test::TestServer;

namespace {

constexpr double kSafety = 10;  // seconds; a bound, never what a test waits for

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// Answers the request for a fresh body stream with `fresh` (null: none to give).
class BodyStreamDelegate : public URLConnectionDelegate {
 public:
  explicit BodyStreamDelegate(std::shared_ptr<InputStream> fresh) : fresh_(std::move(fresh)) {}

  // Only NeedNewBodyStream is reported as implemented; the other overrides are plain callbacks.
  bool implements(URLConnectionDelegateMethod m) const override {
    return m == URLConnectionDelegateMethod::NeedNewBodyStream;
  }
  std::shared_ptr<InputStream> connectionNeedNewBodyStream(const std::shared_ptr<URLConnection>&,
                                                           const URLRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Records the path of the redirect target, for example "/new"; a request with no URL records
    // an empty string, so each call still adds one entry.
    askedFor.push_back(request.URL() ? request.URL()->path() : "");
    // The same stream object is handed back on every call, and null means there is none to give.
    return fresh_;
  }
  void connectionDidReceiveData(const std::shared_ptr<URLConnection>&, const Data& d) override {
    std::lock_guard<std::mutex> lock(mutex);
    body.insert(body.end(), d.begin(), d.end());
  }
  // done is atomic and set outside the lock, so the polling predicate can read it without taking
  // the mutex.
  void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { done = true; }
  void connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = e;
    }
    // done is raised only after the error is stored and the lock released, so a reader that sees
    // it also finds the error.
    done = true;
  }

  std::mutex mutex;
  std::vector<std::string> askedFor;
  Data body;
  std::optional<Error> error;
  std::atomic<bool> done{false};

 private:
  std::shared_ptr<InputStream> fresh_;
};

}  // namespace

// A redirect that sends a streamed body again needs a fresh stream: the delegate that
// implements the question gives it (or none, which fails the load).
TEST(URLConnectionBodyStreamTest, RedirectAsksTheDelegateForANewBodyStream) {
  TestServer server;
  server.on("PUT", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/new");
  });
  server.on("PUT", "/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });

  struct Case {
    const char* name;
    std::shared_ptr<InputStream> fresh;
    const char* body;     // expected response body when it loads
    long long errorCode;  // 0: loads
  } cases[] = {
      {"fresh stream", InputStream::inputStreamWithData(bytes("second")), "got second", 0},
      {"no stream", nullptr, "", kURLErrorRequestBodyStreamExhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    URLRequest request(*Url::URLWithString(server.url("/old")));
    request.setHTTPMethod("PUT");
    // The /new handler echoes whatever body reaches it, so "got second" shows the delegate's
    // stream was the one sent, not the spent "first" stream.
    request.setHTTPBodyStream(InputStream::inputStreamWithData(bytes("first")));
    auto delegate = std::make_shared<BodyStreamDelegate>(c.fresh);
    URLConnection::create(request, delegate);
    // Pumps the main loop until a finish or failure callback sets done, for at most kSafety
    // seconds; false means neither came.
    ASSERT_TRUE(runMainUntil([&] { return delegate->done.load(); }, kSafety));
    // Holding the mutex while checking keeps any late callback from changing the recorded fields
    // mid-check.
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // Exactly one question, for the redirect target, whichever answer the delegate gives.
    EXPECT_EQ(delegate->askedFor, std::vector<std::string>{"/new"});
    if (c.errorCode == 0) {
      EXPECT_FALSE(delegate->error.has_value());
      EXPECT_EQ(text(delegate->body), c.body);
    } else {
      ASSERT_TRUE(delegate->error.has_value());
      EXPECT_EQ(delegate->error->code, c.errorCode);
    }
  }
}
