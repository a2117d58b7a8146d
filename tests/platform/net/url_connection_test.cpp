#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/URLConnection.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

using namespace platform;
using tollivance_test::TestServer;

namespace {

constexpr double kSafety = 10;  // seconds; a bound, never what a test waits for

Url url(const std::string& s) { return *Url::URLWithString(s); }
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// Records every callback with the thread it ran on; optional answers for the questions.
class Recorder : public URLConnectionDelegate {
 public:
  std::function<std::optional<URLRequest>(const URLRequest&, const std::shared_ptr<URLResponse>&)> onRedirect;
  std::function<void(const URLAuthenticationChallenge&)> onChallenge;
  std::function<void(const std::shared_ptr<URLConnection>&)> onData;
  std::function<std::shared_ptr<CachedURLResponse>(const std::shared_ptr<CachedURLResponse>&)> onWillCache;
  bool trackUpload = false;

  bool implements(URLConnectionDelegateMethod m) const override {
    switch (m) {
      case URLConnectionDelegateMethod::WillSendRequest: return bool(onRedirect);
      case URLConnectionDelegateMethod::DidReceiveAuthenticationChallenge: return bool(onChallenge);
      case URLConnectionDelegateMethod::DidSendBodyData: return trackUpload;
      case URLConnectionDelegateMethod::WillCacheResponse: return bool(onWillCache);
      default: return false;
    }
  }
  std::optional<URLRequest> connectionWillSendRequest(const std::shared_ptr<URLConnection>&, const URLRequest& r,
                                                      const std::shared_ptr<URLResponse>& redirect) override {
    note("redirect");
    return onRedirect(r, redirect);
  }
  void connectionDidReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>&,
                                                   const URLAuthenticationChallenge& c) override {
    note("challenge");
    {
      std::lock_guard<std::mutex> lock(mutex);
      challenges.push_back(c);
    }
    onChallenge(c);
  }
  void connectionDidReceiveResponse(const std::shared_ptr<URLConnection>&, const std::shared_ptr<URLResponse>& r) override {
    note("response");
    std::lock_guard<std::mutex> lock(mutex);
    response = r;
  }
  void connectionDidReceiveData(const std::shared_ptr<URLConnection>& c, const Data& d) override {
    note("data");
    {
      std::lock_guard<std::mutex> lock(mutex);
      body.insert(body.end(), d.begin(), d.end());
    }
    if (onData) onData(c);
  }
  void connectionDidSendBodyData(const std::shared_ptr<URLConnection>&, long long written, long long total,
                                 long long expected) override {
    std::lock_guard<std::mutex> lock(mutex);
    uploads.push_back({written, total, expected});
  }
  std::shared_ptr<CachedURLResponse> connectionWillCacheResponse(const std::shared_ptr<URLConnection>&,
                                                                 const std::shared_ptr<CachedURLResponse>& c) override {
    note("willCache");
    return onWillCache(c);
  }
  void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
    note("finish");
    done = true;
  }
  void connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
    note("fail");
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = e;
    }
    done = true;
  }

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
  }
  // Events without repeated "data" entries.
  std::vector<std::string> compactEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e == "data" && !out.empty() && out.back() == "data") continue;
      out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<HTTPURLResponse> http() {
    std::lock_guard<std::mutex> lock(mutex);
    return asHTTPResponse(response);
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  std::shared_ptr<URLResponse> response;
  Data body;
  std::optional<Error> error;
  std::vector<URLAuthenticationChallenge> challenges;
  struct Upload {
    long long written, total, expected;
  };
  std::vector<Upload> uploads;
  std::atomic<bool> done{false};
};

// Loads the request with callbacks on the main loop and drives it until the end.
std::shared_ptr<Recorder> load(const URLRequest& request, std::shared_ptr<Recorder> recorder = nullptr) {
  if (!recorder) recorder = std::make_shared<Recorder>();
  URLConnection::create(request, recorder);
  EXPECT_TRUE(runMainUntil([&] { return recorder->done.load(); }, kSafety));
  return recorder;
}

std::string compress(const std::string& input, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(input.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class URLConnectionTest : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(URLConnectionTest, GetDeliversResponseDataAndFinishOnTheMainLoop) {
  server.on("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Thing", "a");
    res.headers.emplace("X-Multi", "1");
    res.headers.emplace("X-Multi", "2");
    res.set_content("h\xe9llo", "text/plain; charset=ISO-8859-1");
  });
  URLRequest request(url(server.url("/hello?x=1")));
  request.setValueForHTTPHeaderField("yes", "X-Client");
  request.setValueForHTTPHeaderField("identity", "Accept-Encoding");  // keep the announced length
  auto r = load(request);

  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  for (auto id : r->threads) EXPECT_EQ(id, std::this_thread::get_id());
  auto http = r->http();
  ASSERT_TRUE(http);
  EXPECT_EQ(http->statusCode(), 200);
  EXPECT_EQ(http->URL()->absoluteString(), server.url("/hello?x=1"));
  EXPECT_EQ(http->valueForHTTPHeaderField("x-thing"), "a");
  EXPECT_EQ(http->valueForHTTPHeaderField("X-MULTI"), "1, 2");
  EXPECT_EQ(http->MIMEType(), "text/plain");
  EXPECT_EQ(http->textEncodingName(), "ISO-8859-1");
  EXPECT_EQ(http->expectedContentLength(), 5);
  EXPECT_EQ(text(r->body), "h\xe9llo");

  auto seen = server.lastRequest();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/hello?x=1");
  EXPECT_EQ(seen->header("X-Client"), "yes");
}

TEST_F(URLConnectionTest, MethodsWithBodiesSendBodyAndHeaders) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    server.on(method, "/items", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content("got " + req.method, "text/plain");
    });
  }
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    URLRequest request(url(server.url("/items")));
    request.setHTTPMethod(method);
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    request.addValueForHTTPHeaderField("text/plain", "Accept");
    request.addValueForHTTPHeaderField("application/json", "accept");
    request.setHTTPBody(bytes("{\"a\":1}"));
    auto r = load(request);
    ASSERT_TRUE(r->http()) << method;
    EXPECT_EQ(r->http()->statusCode(), 201);
    EXPECT_EQ(text(r->body), "got " + method);
    auto seen = server.lastRequest();
    EXPECT_EQ(seen->method, method);
    EXPECT_EQ(seen->body, "{\"a\":1}");
    EXPECT_EQ(seen->header("content-type"), "application/json");
    EXPECT_EQ(seen->header("Content-Length"), "7");
    EXPECT_EQ(seen->header("Accept"), "text/plain,application/json");
    EXPECT_FALSE(seen->hasHeader("Expect"));
  }
}

TEST_F(URLConnectionTest, CallbacksArriveOnTheLoopOfTheThreadTheConnectionIsScheduledIn) {
  server.on("GET", "/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
  std::atomic<bool> stop{false};
  std::shared_ptr<RunLoop> workerLoop;
  std::thread::id workerId;
  std::mutex m;
  std::condition_variable cv;
  auto worker = Thread::detachNewThread([&] {
    {
      std::lock_guard<std::mutex> lock(m);
      workerLoop = RunLoop::current();
      workerId = std::this_thread::get_id();
    }
    cv.notify_all();
    while (!stop) RunLoop::current()->runMode("TestNetMode", distantFuture());
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return workerLoop != nullptr; }));
  }
  auto recorder = std::make_shared<Recorder>();
  auto connection = URLConnection::create(URLRequest(url(server.url("/a"))), recorder, false);
  connection->scheduleInRunLoop(workerLoop, "TestNetMode");
  connection->start();
  ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }, kSafety));
  EXPECT_EQ(recorder->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  for (auto id : recorder->threads) EXPECT_EQ(id, workerId);
  EXPECT_EQ(text(recorder->body), "abc");
  EXPECT_EQ(connection->delegate(), nullptr);  // let go after the last callback
  stop = true;
  workerLoop->perform([] {}, {"TestNetMode"});
}

TEST_F(URLConnectionTest, TheTransferThreadsLoopServesItsConnectionsTimersAndBlocksWhileATransferWaits) {
  server.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased(kSafety);
    res.set_content("late", "text/plain");
  });
  server.on("GET", "/quick", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
  auto transfer = URLConnection::transferThread();
  auto loop = transfer->runLoop();
  std::thread::id transferId;
  ASSERT_TRUE(performOnThread(transfer, [&] { transferId = std::this_thread::get_id(); }, true));
  auto startOnTransferLoop = [&](const std::string& path, const std::shared_ptr<Recorder>& recorder) {
    auto connection = URLConnection::create(URLRequest(url(server.url(path))), recorder, false);
    connection->scheduleInRunLoop(loop, kDefaultRunLoopMode);
    connection->start();
    return connection;
  };

  // One transfer waits for its answer...
  auto held = std::make_shared<Recorder>();
  auto heldConnection = startOnTransferLoop("/held", held);

  // ...while the loop still runs blocks from other threads, timers on the one clock, and the
  // callbacks of another connection, all on the transfer thread.
  std::thread::id blockRanOn;
  ASSERT_TRUE(performOnThread(transfer, [&] { blockRanOn = std::this_thread::get_id(); }, true));
  EXPECT_EQ(blockRanOn, transferId);
  std::atomic<bool> fired{false};
  loop->addTimer(Timer::create(3, false, [&](Timer&) { fired = true; }), kDefaultRunLoopMode);
  tollivance_test::clock().advance(3);
  ASSERT_TRUE(runMainUntil([&] { return fired.load(); }, kSafety));
  auto quick = std::make_shared<Recorder>();
  startOnTransferLoop("/quick", quick);
  ASSERT_TRUE(runMainUntil([&] { return quick->done.load(); }, kSafety));
  EXPECT_EQ(quick->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(text(quick->body), "abc");
  for (auto id : quick->threads) EXPECT_EQ(id, transferId);

  // Cancelled from the main thread while it waits: nothing more reaches its delegate, even
  // once the server answers.
  heldConnection->cancel();
  server.release();
  auto after = std::make_shared<Recorder>();
  startOnTransferLoop("/quick", after);
  ASSERT_TRUE(runMainUntil([&] { return after->done.load(); }, kSafety));
  ASSERT_TRUE(performOnThread(transfer, [] {}, true));
  EXPECT_TRUE(held->compactEvents().empty());
  EXPECT_EQ(heldConnection->delegate(), nullptr);
}

TEST_F(URLConnectionTest, ConnectionsStartedFromSeveralThreadsAtOnceAllComplete) {
  // A start sends its request from the starting thread when nothing else runs and hands it to
  // the transfer thread otherwise; both paths, raced from several threads, keep every load.
  server.on("GET", R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("body " + req.matches[1].str(), "text/plain");
  });
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::shared_ptr<Recorder>> recorders(kThreads * kEach);
  for (auto& r : recorders) r = std::make_shared<Recorder>();
  auto mainLoop = RunLoop::main();
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int n = t * kEach + i;
        auto c = URLConnection::create(URLRequest(url(server.url("/n/" + std::to_string(n)))), recorders[n], false);
        c->scheduleInRunLoop(mainLoop, kDefaultRunLoopMode);
        c->start();
      }
    });
  }
  for (auto& t : starters) t.join();
  ASSERT_TRUE(runMainUntil(
      [&] { return std::all_of(recorders.begin(), recorders.end(), [](const auto& r) { return r->done.load(); }); },
      kSafety));
  for (int n = 0; n < kThreads * kEach; ++n) {
    EXPECT_EQ(recorders[n]->compactEvents(), (std::vector<std::string>{"response", "data", "finish"})) << n;
    EXPECT_EQ(text(recorders[n]->body), "body " + std::to_string(n));
  }
}

TEST_F(URLConnectionTest, CancelStopsEveryFurtherCallback) {
  server.on("GET", "/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      server.holdUntilReleased(kSafety);
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  server.on("GET", "/after", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  // Cancelled from inside its first data callback.
  auto r = std::make_shared<Recorder>();
  std::atomic<bool> gotFirst{false};
  r->onData = [&](const std::shared_ptr<URLConnection>& c) {
    c->cancel();
    gotFirst = true;
  };
  auto connection = URLConnection::create(URLRequest(url(server.url("/stream"))), r);
  ASSERT_TRUE(runMainUntil([&] { return gotFirst.load(); }, kSafety));
  server.release();

  // Cancelled before anything arrived.
  auto early = std::make_shared<Recorder>();
  URLConnection::create(URLRequest(url(server.url("/stream"))), early)->cancel();

  // A later connection completes after both cancels have been handled.
  auto after = load(URLRequest(url(server.url("/after"))));
  EXPECT_EQ(text(after->body), "ok");
  runMainUntilIdle();
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"response", "data"}));
  EXPECT_EQ(text(r->body), "first");
  EXPECT_TRUE(early->events.empty());
  EXPECT_EQ(connection->delegate(), nullptr);
}

TEST_F(URLConnectionTest, ContentEncodedBodiesArriveDecoded) {
  const std::string original(5000, 'x');
  struct Case {
    const char* encoding;
    int windowBits;
  };
  for (Case c : {Case{"gzip", 31}, Case{"deflate", 15}}) {
    std::string compressed = compress(original + c.encoding, c.windowBits);
    server.on("GET", std::string("/") + c.encoding, [compressed, c](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", c.encoding);
      res.set_content(compressed, "application/octet-stream");
    });
    auto r = load(URLRequest(url(server.url(std::string("/") + c.encoding))));
    EXPECT_EQ(text(r->body), original + c.encoding) << c.encoding;
    ASSERT_TRUE(r->http());
    EXPECT_EQ(r->http()->expectedContentLength(), -1);
    EXPECT_NE(server.lastRequest()->header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  }
}

TEST_F(URLConnectionTest, RedirectIsReportedAndFollowed) {
  server.on("POST", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new?from=old");
    res.set_content("moved", "text/plain");
  });
  server.on("GET", "/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("new body " + req.method, "text/plain");
  });
  auto r = std::make_shared<Recorder>();
  std::vector<std::pair<std::string, long>> asked;
  r->onRedirect = [&](const URLRequest& next, const std::shared_ptr<URLResponse>& redirect) {
    asked.emplace_back(next.URL()->absoluteString() + " " + next.HTTPMethod(), asHTTPResponse(redirect)->statusCode());
    return std::optional<URLRequest>(next);
  };
  URLRequest request(url(server.url("/old")));
  request.setHTTPMethod("POST");
  request.setHTTPBody(bytes("payload"));
  auto connection = URLConnection::create(request, r);
  ASSERT_TRUE(runMainUntil([&] { return r->done.load(); }, kSafety));

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, server.url("/new?from=old") + " GET");  // a 302 to a POST goes on as GET
  EXPECT_EQ(asked[0].second, 302);
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"redirect", "response", "data", "finish"}));
  EXPECT_EQ(r->http()->URL()->absoluteString(), server.url("/new?from=old"));
  EXPECT_EQ(text(r->body), "new body GET");
  EXPECT_EQ(connection->currentRequest().URL()->absoluteString(), server.url("/new?from=old"));
  EXPECT_EQ(connection->originalRequest().URL()->absoluteString(), server.url("/old"));
}

TEST_F(URLConnectionTest, TemporaryRedirectKeepsMethodAndBody) {
  server.on("PUT", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/new");
  });
  server.on("PUT", "/new", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  for (bool asStream : {false, true}) {
    URLRequest request(url(server.url("/old")));
    request.setHTTPMethod("PUT");
    if (asStream) {
      request.setHTTPBodyStream(InputStream::inputStreamWithData(bytes("streamed")));
    } else {
      request.setHTTPBody(bytes("data"));
    }
    auto r = load(request);  // no willSendRequest: the redirect is followed
    EXPECT_EQ(text(r->body), asStream ? "streamed" : "data");
  }
}

TEST_F(URLConnectionTest, RedirectStoppedByTheDelegateLoadsTheRedirectResponse) {
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    res.set_content("moved away", "text/plain");
  });
  auto r = std::make_shared<Recorder>();
  r->onRedirect = [](const URLRequest&, const std::shared_ptr<URLResponse>&) { return std::optional<URLRequest>(); };
  load(URLRequest(url(server.url("/old"))), r);
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"redirect", "response", "data", "finish"}));
  EXPECT_EQ(r->http()->statusCode(), 301);
  EXPECT_EQ(text(r->body), "moved away");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(URLConnectionTest, CookiesOfOneResponseGoWithTheNextRequestUnlessTurnedOff) {
  server.on("GET", "/login", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "session=abc; Path=/");
    res.headers.emplace("Set-Cookie", "theme=dark; Path=/; HttpOnly");
    res.set_content("in", "text/plain");
  });
  server.on("GET", "/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("me", "text/plain"); });

  URLRequest noCookies(url(server.url("/login")));
  noCookies.setHTTPShouldHandleCookies(false);
  load(noCookies);
  EXPECT_TRUE(HTTPCookieStorage::sharedHTTPCookieStorage().cookies().empty());

  load(URLRequest(url(server.url("/login"))));
  EXPECT_EQ(HTTPCookieStorage::sharedHTTPCookieStorage().cookies().size(), 2u);
  load(URLRequest(url(server.url("/me"))));
  std::string sent = server.lastRequest()->header("Cookie").value_or("");
  EXPECT_NE(sent.find("session=abc"), std::string::npos);
  EXPECT_NE(sent.find("theme=dark"), std::string::npos);

  URLRequest optOut(url(server.url("/me")));
  optOut.setHTTPShouldHandleCookies(false);
  load(optOut);
  EXPECT_FALSE(server.lastRequest()->hasHeader("Cookie"));

  URLRequest own(url(server.url("/me")));
  own.setValueForHTTPHeaderField("mine=1", "Cookie");
  load(own);
  EXPECT_EQ(server.lastRequest()->header("Cookie"), "mine=1");
}

TEST_F(URLConnectionTest, TransportFailuresUseThePlatformCodes) {
  std::string closedPort;
  {
    TestServer gone;
    closedPort = gone.url("/x");
  }
  auto refused = load(URLRequest(url(closedPort)));
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->domain, "NSURLErrorDomain");
  EXPECT_EQ(refused->error->code, kURLErrorCannotConnectToHost);
  EXPECT_EQ(refused->error->userInfo.get(kURLErrorFailingURLStringErrorKey).stringValue(), closedPort);
  EXPECT_EQ(refused->compactEvents(), (std::vector<std::string>{"fail"}));

  auto unsupported = load(URLRequest(url("mailto:someone@example.test")));
  ASSERT_TRUE(unsupported->error);
  EXPECT_EQ(unsupported->error->code, kURLErrorUnsupportedURL);

  auto noURL = load(URLRequest());
  ASSERT_TRUE(noURL->error);
  EXPECT_EQ(noURL->error->code, kURLErrorBadURL);
}

TEST_F(URLConnectionTest, SilentServerTimesOut) {
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased(kSafety);
    res.set_content("late", "text/plain");
  });
  URLRequest request(url(server.url("/slow")));
  request.setTimeoutInterval(0.3);
  auto r = load(request);
  server.release();
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, kURLErrorTimedOut);
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"fail"}));
}

TEST_F(URLConnectionTest, BodyStreamUploadReportsProgress) {
  server.on("POST", "/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()) + " " + std::to_string(std::hash<std::string>()(req.body)),
                    "text/plain");
  });
  std::string payload;
  for (int i = 0; payload.size() < 300000; ++i) payload += std::to_string(i) + ",";
  std::string path = Sandbox::tmp() + "/upload.bin";
  {
    std::ofstream(path, std::ios::binary) << payload;
  }
  struct Case {
    std::shared_ptr<InputStream> stream;
    bool withLength;
  };
  for (Case c : {Case{InputStream::inputStreamWithData(bytes(payload)), false},
                 Case{InputStream::inputStreamWithFileAtPath(path), true}}) {
    URLRequest request(url(server.url("/upload")));
    request.setHTTPMethod("POST");
    request.setHTTPBodyStream(c.stream);
    request.setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
    if (c.withLength) request.setValueForHTTPHeaderField(std::to_string(payload.size()), "Content-Length");
    auto r = std::make_shared<Recorder>();
    r->trackUpload = true;
    load(request, r);
    ASSERT_TRUE(r->http()) << (r->error ? r->error->description() : "");
    EXPECT_EQ(r->http()->statusCode(), 200);
    EXPECT_EQ(text(r->body), std::to_string(payload.size()) + " " + std::to_string(std::hash<std::string>()(payload)));
    ASSERT_FALSE(r->uploads.empty());
    long long sum = 0;
    for (const auto& u : r->uploads) {
      sum += u.written;
      EXPECT_EQ(u.total, sum);
      EXPECT_EQ(u.expected, c.withLength ? static_cast<long long>(payload.size()) : -1);
    }
    EXPECT_GE(r->uploads.back().total, static_cast<long long>(payload.size()));
  }
}

class BasicAuthTest : public URLConnectionTest {
 protected:
  void SetUp() override {
    server.on("GET", "/private", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == "Basic dXNlcjpzZWNyZXQ=") {  // user:secret
        res.set_content("welcome", "text/plain");
        return;
      }
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"Staff\"");
      res.set_content("who are you", "text/plain");
    });
  }
};

TEST_F(BasicAuthTest, ChallengeAnsweredWithACredential) {
  auto r = std::make_shared<Recorder>();
  r->onChallenge = [](const URLAuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential("user", "secret", URLCredentialPersistence::None), c);
  };
  load(URLRequest(url(server.url("/private"))), r);
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"challenge", "response", "data", "finish"}));
  EXPECT_EQ(r->http()->statusCode(), 200);
  EXPECT_EQ(text(r->body), "welcome");
  ASSERT_EQ(r->challenges.size(), 1u);
  const auto& space = r->challenges[0].protectionSpace();
  EXPECT_EQ(space.authenticationMethod(), kURLAuthenticationMethodHTTPBasic);
  EXPECT_EQ(space.realm(), "Staff");
  EXPECT_EQ(space.host(), "127.0.0.1");
  EXPECT_EQ(space.port(), server.port());
  EXPECT_EQ(r->challenges[0].previousFailureCount(), 0);
  EXPECT_EQ(asHTTPResponse(r->challenges[0].failureResponse())->statusCode(), 401);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(BasicAuthTest, RefusedCredentialIsChallengedAgainThenTheRefusalLoads) {
  auto r = std::make_shared<Recorder>();
  r->onChallenge = [](const URLAuthenticationChallenge& c) {
    if (c.previousFailureCount() == 0) {
      c.sender()->useCredential(URLCredential("user", "wrong", URLCredentialPersistence::None), c);
    } else {
      c.sender()->continueWithoutCredentialForAuthenticationChallenge(c);
    }
  };
  load(URLRequest(url(server.url("/private"))), r);
  ASSERT_EQ(r->challenges.size(), 2u);
  EXPECT_EQ(r->challenges[1].previousFailureCount(), 1);
  EXPECT_EQ(r->http()->statusCode(), 401);
  EXPECT_EQ(text(r->body), "who are you");
  EXPECT_FALSE(r->error);
}

TEST_F(BasicAuthTest, CancelledChallengeFailsAndStoredCredentialAnswersByDefault) {
  auto cancelled = std::make_shared<Recorder>();
  cancelled->onChallenge = [](const URLAuthenticationChallenge& c) { c.sender()->cancelAuthenticationChallenge(c); };
  load(URLRequest(url(server.url("/private"))), cancelled);
  ASSERT_TRUE(cancelled->error);
  EXPECT_EQ(cancelled->error->code, kURLErrorUserCancelledAuthentication);

  // Without a challenge callback and nothing stored, the 401 is the result.
  auto plain = load(URLRequest(url(server.url("/private"))));
  EXPECT_EQ(plain->http()->statusCode(), 401);

  // A session credential stored by one answer serves the next connection by default.
  auto storing = std::make_shared<Recorder>();
  storing->onChallenge = [](const URLAuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential("user", "secret", URLCredentialPersistence::ForSession), c);
  };
  load(URLRequest(url(server.url("/private"))), storing);
  auto again = load(URLRequest(url(server.url("/private"))));
  EXPECT_EQ(again->http()->statusCode(), 200);
  EXPECT_EQ(text(again->body), "welcome");
}

std::string md5Hex(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(s.data(), s.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The parameters of a Digest "Authorization" field.
std::map<std::string, std::string> digestParameters(std::string field) {
  std::map<std::string, std::string> out;
  if (field.rfind("Digest ", 0) != 0) return out;
  field = field.substr(7);
  std::size_t i = 0;
  while (i < field.size()) {
    while (i < field.size() && (field[i] == ' ' || field[i] == ',')) ++i;
    std::size_t eq = field.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = field.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < field.size() && field[i] == '"') {
      std::size_t end = field.find('"', i + 1);
      value = field.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      std::size_t end = field.find(',', i);
      value = field.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? field.size() : end;
    }
    out[key] = value;
  }
  return out;
}

TEST_F(URLConnectionTest, DigestChallengeAnsweredWithACredential) {
  const std::string realm = "Payroll", nonce = "5f3a9c", user = "user", password = "secret";
  server.on("GET", "/digest", [&](const httplib::Request& req, httplib::Response& res) {
    auto p = digestParameters(req.get_header_value("Authorization"));
    if (!p.empty() && p["username"] == user && p["nonce"] == nonce) {
      std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
      std::string ha2 = md5Hex(req.method + ":" + p["uri"]);
      std::string expected = md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
      if (p["response"] == expected) {
        res.set_content("digest ok", "application/octet-stream");
        return;
      }
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Digest realm=\"" + realm + "\", qop=\"auth\", nonce=\"" + nonce + "\"");
  });
  auto r = std::make_shared<Recorder>();
  r->onChallenge = [&](const URLAuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential(user, password, URLCredentialPersistence::None), c);
  };
  load(URLRequest(url(server.url("/digest"))), r);
  ASSERT_EQ(r->challenges.size(), 1u);
  EXPECT_EQ(r->challenges[0].protectionSpace().authenticationMethod(), kURLAuthenticationMethodHTTPDigest);
  EXPECT_EQ(r->challenges[0].protectionSpace().realm(), realm);
  ASSERT_TRUE(r->http());
  EXPECT_EQ(r->http()->statusCode(), 200);
  EXPECT_EQ(text(r->body), "digest ok");
}

TEST_F(URLConnectionTest, SynchronousRequestReturnsBodyOrError) {
  server.on("GET", "/sync", [](const httplib::Request&, httplib::Response& res) { res.set_content("sync body", "text/plain"); });
  std::shared_ptr<URLResponse> response;
  Error error;
  auto data = URLConnection::sendSynchronousRequest(URLRequest(url(server.url("/sync"))), &response, &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(text(*data), "sync body");
  EXPECT_EQ(asHTTPResponse(response)->statusCode(), 200);

  auto none = URLConnection::sendSynchronousRequest(URLRequest(url("ftp-nope://x/")), &response, &error);
  EXPECT_FALSE(none);
  EXPECT_EQ(error.code, kURLErrorUnsupportedURL);
}

// A cache that keeps responses in memory, to see what connections propose and read.
class MemoryCache : public URLCache {
 public:
  MemoryCache() : URLCache(1 << 20, 0, "") {}
  std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (platform::Thread::isMainThread()) ++lookupsOnMain;
    auto it = entries.find(r.URL()->absoluteString());
    return it == entries.end() ? nullptr : it->second;
  }
  void storeCachedResponse(const std::shared_ptr<CachedURLResponse>& c, const URLRequest& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    entries[r.URL()->absoluteString()] = c;
  }
  bool storesResponses() const override { return true; }
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CachedURLResponse>> entries;
  int lookupsOnMain = 0;  // a cache that stores responses may read files: never on main
};

TEST_F(URLConnectionTest, NoImplicitCacheButAnInstalledCacheIsOfferedAndRead) {
  int hits = 0;
  server.on("GET", "/doc", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("doc " + std::to_string(hits), "text/plain");
  });
  URLRequest cacheFirst(url(server.url("/doc")));
  cacheFirst.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataElseLoad);
  load(cacheFirst);
  auto second = load(cacheFirst);
  EXPECT_EQ(text(second->body), "doc 2");  // the default cache never answers

  auto cache = std::make_shared<MemoryCache>();
  URLCache::setSharedURLCache(cache);
  auto declining = std::make_shared<Recorder>();
  declining->onWillCache = [](const std::shared_ptr<CachedURLResponse>&) { return nullptr; };
  load(URLRequest(url(server.url("/doc"))), declining);
  EXPECT_EQ(declining->compactEvents(), (std::vector<std::string>{"response", "data", "willCache", "finish"}));
  EXPECT_TRUE(cache->entries.empty());

  load(URLRequest(url(server.url("/doc"))));  // not implemented: the proposal is stored
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(text(cache->entries.begin()->second->data()), "doc 4");
  auto fromCache = load(cacheFirst);
  EXPECT_EQ(text(fromCache->body), "doc 4");
  EXPECT_EQ(hits, 4);

  URLRequest offline(url(server.url("/other")));
  offline.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataDontLoad);
  auto miss = load(offline);
  ASSERT_TRUE(miss->error);
  EXPECT_EQ(miss->error->code, kURLErrorResourceUnavailable);
  EXPECT_EQ(cache->lookupsOnMain, 0);
}

TEST_F(URLConnectionTest, LargeBodyArrivesWholeAndInOrder) {
  std::string big;
  big.reserve(12 << 20);
  for (int i = 0; big.size() < (12u << 20); ++i) big += std::to_string(i) + "\n";
  server.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto r = load(URLRequest(url(server.url("/big"))));
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(text(r->body) == big);  // not EXPECT_EQ: no 12 MB failure message
}

}  // namespace

namespace {

TEST(URLConnectionTLSTest, CertificatesAreVerifiedUnlessInvalidOnesAreAllowed) {
  TestServer server(8, false, true);  // self-signed
  server.on("GET", "/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "application/octet-stream");
  });
  auto refused = load(URLRequest(url(server.url("/secure"))));
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(server.requestCount(), 0u);

  URLRequest allowing(url(server.url("/secure")));
  allowing.setAllowsInvalidCertificates(true);
  auto accepted = load(allowing);
  EXPECT_FALSE(accepted->error);
  EXPECT_EQ(text(accepted->body), "secret");
}

}  // namespace

// A body that stops before its end is a failure, never a finished load: short of its
// Content-Length, a chunked body without its last chunk, a gzip stream that stops early.
TEST_F(URLConnectionTest, TruncatedBodiesFail) {
  const std::string original(20000, 'z');
  std::string gz = compress(original + "tail of the document", 31);
  std::string cutGzip = gz.substr(0, gz.size() - 12);
  server.on("GET", "/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(std::string(3000, 'a').data(), 3000);
      return true;
    });
  });
  server.on("GET", "/chunked-cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(std::string(3000, 'b').data(), 3000);
      return true;
    });
  });
  server.on("GET", "/gzip-cut", [cutGzip](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(cutGzip, "application/octet-stream");
  });
  server.on("GET", "/gzip-cut-chunked", [cutGzip](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/octet-stream", [cutGzip](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write(cutGzip.data(), cutGzip.size());
      sink.done();
      return true;
    });
  });
  for (const char* path : {"/short", "/chunked-cut", "/gzip-cut", "/gzip-cut-chunked"}) {
    auto r = load(URLRequest(url(server.url(path))));
    ASSERT_TRUE(r->error) << path << " finished as if complete with " << r->body.size() << " bytes";
    EXPECT_TRUE(r->error->code == kURLErrorNetworkConnectionLost || r->error->code == kURLErrorCannotDecodeContentData)
        << path << " " << r->error->code;
    auto events = r->compactEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 0) << path;
  }
}

// A redirect to another scheme, host or port carries none of the caller's credentials and no
// body; one back to the same server keeps them.
TEST_F(URLConnectionTest, RedirectToAnotherOriginDropsCredentialsCookiesAndBody) {
  TestServer other;
  other.on("POST", "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed " + req.body, "text/plain");
  });
  server.on("POST", "/away", [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.url("/landing"));
  });
  server.on("POST", "/here", [](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", "/landing");
  });
  server.on("POST", "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed " + req.body, "text/plain");
  });
  for (const char* path : {"/away", "/here"}) {
    URLRequest request(url(server.url(path)));
    request.setHTTPMethod("POST");
    request.setHTTPBody(bytes("secret-form"));
    request.setValueForHTTPHeaderField("MAC id=\"tok\", mac=\"sig\"", "Authorization");
    request.setValueForHTTPHeaderField("session=s3cr3t", "Cookie");
    auto r = load(request);
    ASSERT_FALSE(r->error) << path;
    bool away = std::string(path) == "/away";
    auto landed = (away ? other : server).lastRequest();
    ASSERT_TRUE(landed) << path;
    EXPECT_EQ(landed->path, "/landing");
    EXPECT_EQ(landed->hasHeader("Authorization"), !away) << path;
    EXPECT_EQ(landed->header("Cookie").value_or("").find("s3cr3t") != std::string::npos, !away) << path;
    EXPECT_EQ(landed->body, away ? "" : "secret-form") << path;
  }
}

TEST(URLConnectionTLSRedirectTest, HttpsNeverRedirectsToPlainHttp) {
  TestServer plain;
  plain.on("GET", "/clear", [](const httplib::Request&, httplib::Response& res) { res.set_content("clear", "text/plain"); });
  TestServer secure(4, false, true);
  secure.on("GET", "/down", [&plain](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.url("/clear"));
  });
  URLRequest request(url(secure.url("/down")));
  request.setAllowsInvalidCertificates(true);
  request.setValueForHTTPHeaderField("Bearer t", "Authorization");
  auto r = load(request);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, kURLErrorAppTransportSecurityRequiresSecureConnection);
  EXPECT_EQ(plain.requestCount(), 0u);
}

std::string httpDateOf(Date date) {
  std::time_t t = static_cast<std::time_t>(date.timeIntervalSince1970);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Under the default policy an installed cache answers fresh responses itself, has stale ones
// confirmed by the server (304 serves the cached body), and never keeps or serves answers to
// requests that carry credentials or set cookies.
TEST_F(URLConnectionTest, DefaultPolicyServesFreshRevalidatesStaleAndSkipsCredentials) {
  std::atomic<int> hits{0};
  std::string tag = "\"v1\"";
  std::mutex tagMutex;
  server.on("GET", "/doc", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    std::lock_guard<std::mutex> lock(tagMutex);
    res.set_header("Date", httpDateOf(Date::now()));
    res.set_header("Cache-Control", "max-age=600");
    res.set_header("ETag", tag);
    if (req.get_header_value("If-None-Match") == tag) {
      res.status = 304;
      return;
    }
    res.set_content("doc " + tag, "text/plain");
  });
  server.on("GET", "/login", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_header("Date", httpDateOf(Date::now()));
    res.set_header("Cache-Control", "max-age=600");
    res.set_header("Set-Cookie", "session=abc");
    res.set_content("welcome", "text/plain");
  });
  auto cache = std::make_shared<MemoryCache>();
  URLCache::setSharedURLCache(cache);
  const URLRequest plain(url(server.url("/doc")));

  EXPECT_EQ(text(load(plain)->body), "doc \"v1\"");
  EXPECT_EQ(hits, 1);
  auto fresh = load(plain);  // fresh: no request at all
  EXPECT_EQ(text(fresh->body), "doc \"v1\"");
  EXPECT_EQ(fresh->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(hits, 1);

  tollivance_test::clock().advance(601);  // stale: confirmed with its tag
  auto confirmed = load(plain);
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(server.lastRequest()->header("If-None-Match"), "\"v1\"");
  ASSERT_TRUE(confirmed->http());
  EXPECT_EQ(confirmed->http()->statusCode(), 200);
  EXPECT_EQ(text(confirmed->body), "doc \"v1\"");
  load(plain);  // the 304's new Date made it fresh again
  EXPECT_EQ(hits, 2);

  tollivance_test::clock().advance(601);
  {
    std::lock_guard<std::mutex> lock(tagMutex);
    tag = "\"v2\"";
  }
  EXPECT_EQ(text(load(plain)->body), "doc \"v2\"");  // changed: the new body
  EXPECT_EQ(hits, 3);

  URLRequest reload(url(server.url("/doc")), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  load(reload);
  EXPECT_EQ(hits, 4);

  // Credentials: never answered from the cache, never stored.
  URLRequest signedRequest(url(server.url("/doc")));
  signedRequest.setValueForHTTPHeaderField("Bearer t", "Authorization");
  load(signedRequest);
  EXPECT_EQ(hits, 5);
  URLRequest withPassword(url(server.url("/doc?username=u1&password=pw")));
  load(withPassword);
  load(withPassword);
  EXPECT_EQ(hits, 7);
  load(URLRequest(url(server.url("/login"))));
  load(URLRequest(url(server.url("/login"))));
  EXPECT_EQ(hits, 9);
  std::lock_guard<std::mutex> lock(cache->mutex);
  EXPECT_EQ(cache->entries.size(), 1u) << "only the plain document is kept";
}

TEST(URLCacheCredentialsTest, RequestsThatCarryCredentials) {
  struct Case {
    const char* address;
    const char* field;
    bool carries;
  };
  for (Case c : {Case{"http://h/a?x=1", nullptr, false}, Case{"http://h/a?username=u&password=p", nullptr, true},
                 Case{"http://h/a?ACCESS_TOKEN=t", nullptr, true}, Case{"http://h/a?user%5Bpassword%5D=p", nullptr, true},
                 Case{"http://h/a?passwords=x&tokens=y", nullptr, false}, Case{"http://u:p@h/a", nullptr, true},
                 Case{"http://h/a", "Authorization", true}, Case{"http://h/a", "Cookie", true}}) {
    URLRequest request(url(c.address));
    if (c.field) request.setValueForHTTPHeaderField("v", c.field);
    EXPECT_EQ(URLCache::requestCarriesCredentials(request), c.carries) << c.address << " " << (c.field ? c.field : "");
  }
}
