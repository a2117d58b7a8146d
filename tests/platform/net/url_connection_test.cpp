/*
 * Tests URLConnection end to end against local test servers. They cover how response, data and
 * finish callbacks reach the delegate and on which thread, request bodies and header fields,
 * cancellation, cookies, error codes, time-outs, synchronous loads, TLS checks, and the transfer
 * threads that carry the network work. A connection is either created and started at once with
 * callbacks on the main loop, or created with false, scheduled into a run loop and mode, and then
 * started. Either way, the test spins the main loop with runMainUntil until a Recorder is done.
 * Several handlers block in holdUntilReleased so that a transfer keeps waiting while the test
 * checks what still runs, and a later release lets them answer.
 */
#include "tests/platform/net/URLConnectionTestSupport.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"
#include "platform/net/HTTPCookie.h"
#include "tests/support/TestSupport.h"

using namespace url_connection_test;

namespace {

TEST_F(URLConnectionTest, GetDeliversResponseDataAndFinishOnTheMainLoop) {
  server.on("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Thing", "a");
    // Two headers with the same name, which the response must report merged as "1, 2".
    res.headers.emplace("X-Multi", "1");
    res.headers.emplace("X-Multi", "2");
    // The body is five bytes, which expectedContentLength must report; the charset parameter
    // becomes textEncodingName, and MIMEType keeps only the type.
    res.set_content("h\xe9llo", "text/plain; charset=ISO-8859-1");
  });
  URLRequest request(url(server.url("/hello?x=1")));
  request.setValueForHTTPHeaderField("yes", "X-Client");
  request.setValueForHTTPHeaderField("identity", "Accept-Encoding");  // keep the announced length
  auto r = load(request);

  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  // Every callback must run on the test thread, the one that spins the main loop.
  for (auto id : r->threads) EXPECT_EQ(id, std::this_thread::get_id());
  auto http = r->http();
  ASSERT_TRUE(http);
  EXPECT_EQ(http->statusCode(), 200);
  EXPECT_EQ(http->URL()->absoluteString(), server.url("/hello?x=1"));
  // The lookups use a different case from the one the server sent, which checks case-insensitive
  // access.
  EXPECT_EQ(http->valueForHTTPHeaderField("x-thing"), "a");
  EXPECT_EQ(http->valueForHTTPHeaderField("X-MULTI"), "1, 2");
  EXPECT_EQ(http->MIMEType(), "text/plain");
  EXPECT_EQ(http->textEncodingName(), "ISO-8859-1");
  EXPECT_EQ(http->expectedContentLength(), 5);
  EXPECT_EQ(text(r->body), "h\xe9llo");

  auto seen = server.lastRequest();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  // The query string is sent as part of the request target.
  EXPECT_EQ(seen->target, "/hello?x=1");
  EXPECT_EQ(seen->header("X-Client"), "yes");
}

TEST_F(URLConnectionTest, MethodsWithBodiesSendBodyAndHeaders) {
  // One handler per method, each echoing the method so the body shows which one ran.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    server.on(method, "/items", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content("got " + req.method, "text/plain");
    });
  }
  // std::string rather than const char*, so that "got " + method concatenates.
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    URLRequest request(url(server.url("/items")));
    request.setHTTPMethod(method);
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    request.addValueForHTTPHeaderField("text/plain", "Accept");
    // The lowercase name must still join the existing Accept field, with the values separated by a
    // bare comma.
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
    // The seven-byte body gives a Content-Length of 7.
    EXPECT_EQ(seen->header("Content-Length"), "7");
    EXPECT_EQ(seen->header("Accept"), "text/plain,application/json");
    // The body must go out without an Expect header, so the client does not wait for an interim
    // 100 response.
    EXPECT_FALSE(seen->hasHeader("Expect"));
  }
}

TEST_F(URLConnectionTest, CallbacksArriveOnTheLoopOfTheThreadTheConnectionIsScheduledIn) {
  server.on("GET", "/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
  // Shared with the worker, which may look at it once more after the test has returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The worker fills these in under m, and the main thread waits on cv until workerLoop is set.
  std::shared_ptr<RunLoop> workerLoop;
  std::thread::id workerId;
  std::mutex m;
  std::condition_variable cv;
  // The thread is detached and can outlive the test, so it captures stop by value; its
  // by-reference captures are used only before the notify.
  auto worker = Thread::detachNewThread([&, stop] {
    {
      std::lock_guard<std::mutex> lock(m);
      workerLoop = RunLoop::current();
      workerId = std::this_thread::get_id();
    }
    cv.notify_all();
    while (!*stop) RunLoop::current()->runMode("TestNetMode", distantFuture());
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The wait is bounded at ten seconds, so the test stops here if the worker never publishes its
    // loop.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return workerLoop != nullptr; }));
  }
  auto recorder = std::make_shared<Recorder>();
  // false leaves the connection unstarted so it can be scheduled into the worker's loop first.
  auto connection = URLConnection::create(URLRequest(url(server.url("/a"))), recorder, false);
  // Callbacks run only while the worker's loop runs in "TestNetMode", the mode its while loop
  // keeps running.
  connection->scheduleInRunLoop(workerLoop, "TestNetMode");
  connection->start();
  // No callback comes on the main loop, but it is spun anyway while done is read atomically across
  // threads.
  ASSERT_TRUE(runMainUntil([&] { return recorder->done.load(); }, kSafety));
  EXPECT_EQ(recorder->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  for (auto id : recorder->threads) EXPECT_EQ(id, workerId);
  EXPECT_EQ(text(recorder->body), "abc");
  // The delegate is let go after the last callback, which is why delegate() now returns nullptr.
  EXPECT_EQ(connection->delegate(), nullptr);  // let go after the last callback
  *stop = true;
  // An empty block in the worker's mode wakes the loop, so runMode returns, the while condition
  // sees stop, and the thread ends.
  workerLoop->perform([] {}, {"TestNetMode"});
}

TEST_F(URLConnectionTest, TheTransferThreadsLoopServesItsConnectionsTimersAndBlocksWhileATransferWaits) {
  // server is captured by reference so the handler can block on it; /held answers only after
  // release.
  server.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased(kSafety);
    res.set_content("late", "text/plain");
  });
  server.on("GET", "/quick",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
  // Connections scheduled in this loop get their callbacks on the transfer thread, which the
  // thread checks below rely on.
  auto transfer = URLConnection::transferThread();
  auto loop = transfer->runLoop();
  std::thread::id transferId;
  // Runs a block on the transfer thread to learn its id, which all later thread checks compare
  // against.
  ASSERT_TRUE(performOnThread(
      transfer, [&] { transferId = std::this_thread::get_id(); }, true));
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
  ASSERT_TRUE(performOnThread(
      transfer, [&] { blockRanOn = std::this_thread::get_id(); }, true));
  EXPECT_EQ(blockRanOn, transferId);
  std::atomic<bool> fired{false};
  // A three-unit timer on the test clock: the clock is advanced by 3 instead of sleeping, and the
  // timer can fire only if the held transfer does not block the loop.
  loop->addTimer(Timer::create(3, false, [&](Timer&) { fired = true; }), kDefaultRunLoopMode);
  tollivance_test::clock().advance(3);
  ASSERT_TRUE(runMainUntil([&] { return fired.load(); }, kSafety));
  auto quick = std::make_shared<Recorder>();
  // A second connection on the same loop must complete while /held is still waiting.
  startOnTransferLoop("/quick", quick);
  ASSERT_TRUE(runMainUntil([&] { return quick->done.load(); }, kSafety));
  EXPECT_EQ(quick->compactEvents(), (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(text(quick->body), "abc");
  for (auto id : quick->threads) EXPECT_EQ(id, transferId);

  // Cancelled from the main thread while it waits: nothing more reaches its delegate, even
  // once the server answers.
  heldConnection->cancel();
  // The release comes after the cancel, so the held handler's answer arrives for a connection that
  // must no longer report anything.
  server.release();
  auto after = std::make_shared<Recorder>();
  startOnTransferLoop("/quick", after);
  // A fresh load after the release keeps the loop working past the held answer.
  ASSERT_TRUE(runMainUntil([&] { return after->done.load(); }, kSafety));
  // An empty block on the transfer thread lets it drain pending work before the cancelled Recorder
  // is checked.
  ASSERT_TRUE(performOnThread(
      transfer, [] {}, true));
  EXPECT_TRUE(held->compactEvents().empty());
  // After the cancel the connection has dropped its delegate.
  EXPECT_EQ(heldConnection->delegate(), nullptr);
}

TEST_F(URLConnectionTest, ConnectionsStartedFromSeveralThreadsAtOnceAllComplete) {
  // A start sends its request from the starting thread when nothing else runs and hands it to
  // the transfer thread otherwise; both paths, raced from several threads, keep every load.
  server.on("GET", R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The number from the path is echoed so each body can be matched to its own Recorder.
    res.set_content("body " + req.matches[1].str(), "text/plain");
  });
  constexpr int kThreads = 4, kEach = 10;
  // Forty Recorders, one per load, indexed t * kEach + i so that no two threads share one.
  std::vector<std::shared_ptr<Recorder>> recorders(kThreads * kEach);
  for (auto& r : recorders) r = std::make_shared<Recorder>();
  auto mainLoop = RunLoop::main();
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; recorders and mainLoop are captured by reference and stay valid
    // because every thread is joined before the test goes on.
    starters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int n = t * kEach + i;
        auto c = URLConnection::create(URLRequest(url(server.url("/n/" + std::to_string(n)))), recorders[n], false);
        // All callbacks go to the main loop, which only this thread spins, and only after the
        // starters have joined.
        c->scheduleInRunLoop(mainLoop, kDefaultRunLoopMode);
        c->start();
      }
    });
  }
  // Joining first means every start call has returned before any callback can run.
  for (auto& t : starters) t.join();
  ASSERT_TRUE(runMainUntil(
      [&] { return std::all_of(recorders.begin(), recorders.end(), [](const auto& r) { return r->done.load(); }); },
      kSafety));
  for (int n = 0; n < kThreads * kEach; ++n) {
    EXPECT_EQ(recorders[n]->compactEvents(), (std::vector<std::string>{"response", "data", "finish"})) << n;
    EXPECT_EQ(text(recorders[n]->body), "body " + std::to_string(n));
  }
}

TEST_F(URLConnectionTest, ABurstSpreadOverSeveralTransferThreadsKeepsLoadsCallbacksCancelsAndTimeOuts) {
  // Beyond a few transfers at once, new ones run on further transfer threads; their callbacks
  // still run where the connection is scheduled, and cancels and time-outs reach them there.
  TestServer wide(48);
  wide.on("GET", R"(/held/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    wide.holdUntilReleased(kSafety);
    res.set_content("late " + req.matches[1].str(), "text/plain");
  });
  wide.on("GET", R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("body " + req.matches[1].str(), "text/plain");
  });
  auto transfer = URLConnection::transferThread();
  auto loop = transfer->runLoop();
  std::thread::id transferId;
  ASSERT_TRUE(performOnThread(
      transfer, [&] { transferId = std::this_thread::get_id(); }, true));
  // Every connection is scheduled in the first transfer thread's loop, whichever thread carries
  // its transfer, so all callbacks are expected there.
  auto start = [&](URLRequest request, const std::shared_ptr<Recorder>& recorder) {
    auto connection = URLConnection::create(request, recorder, false);
    connection->scheduleInRunLoop(loop, kDefaultRunLoopMode);
    connection->start();
    return connection;
  };
  auto made = [](int n) {
    std::vector<std::shared_ptr<Recorder>> recorders(n);
    for (auto& r : recorders) r = std::make_shared<Recorder>();
    return recorders;
  };
  auto allDone = [](const std::vector<std::shared_ptr<Recorder>>& recorders) {
    return std::all_of(recorders.begin(), recorders.end(), [](const auto& r) { return r->done.load(); });
  };

  // Held transfers fill the first thread and spill over.
  constexpr int kHeld = 16, kQuick = 24;
  auto held = made(kHeld);
  std::vector<std::shared_ptr<URLConnection>> heldConnections;
  for (int i = 0; i < kHeld; ++i) {
    heldConnections.push_back(start(URLRequest(url(wide.url("/held/" + std::to_string(i)))), held[i]));
  }
  // Quick ones complete meanwhile, on the thread they are scheduled in.
  auto quick = made(kQuick);
  // The 24 quick loads start while the held ones are still waiting and must finish without any
  // release.
  for (int i = 0; i < kQuick; ++i) start(URLRequest(url(wide.url("/n/" + std::to_string(i)))), quick[i]);
  ASSERT_TRUE(runMainUntil([&] { return allDone(quick); }, kSafety));
  for (int i = 0; i < kQuick; ++i) {
    EXPECT_EQ(quick[i]->compactEvents(), (std::vector<std::string>{"response", "data", "finish"})) << i;
    EXPECT_EQ(text(quick[i]->body), "body " + std::to_string(i));
    for (auto id : quick[i]->threads) EXPECT_EQ(id, transferId) << i;
  }

  // A silent server times out also on a thread that took the overflow.
  auto silent = made(1);
  URLRequest slow(url(wide.url("/held/99")));
  // /held/99 blocks like the other held paths, so with no byte arriving the 0.3-second time-out is
  // what ends this load.
  slow.setTimeoutInterval(0.3);
  start(slow, silent[0]);
  ASSERT_TRUE(runMainUntil([&] { return silent[0]->done.load(); }, kSafety));
  ASSERT_TRUE(silent[0]->error);
  EXPECT_EQ(silent[0]->error->code, kURLErrorTimedOut);

  // Cancelled ones, first and last started, hear nothing once the server answers; the rest load.
  heldConnections.front()->cancel();
  heldConnections.back()->cancel();
  wide.release();
  // Recorders 1 to 14, all but the two cancelled ends, which never become done and so cannot be
  // waited for.
  std::vector<std::shared_ptr<Recorder>> answered(held.begin() + 1, held.end() - 1);
  ASSERT_TRUE(runMainUntil([&] { return allDone(answered); }, kSafety));
  // Letting the transfer thread pass once more means any late callback to a cancelled connection
  // would already have arrived before the checks.
  ASSERT_TRUE(performOnThread(
      transfer, [] {}, true));
  for (int i = 1; i < kHeld - 1; ++i) {
    EXPECT_EQ(text(held[i]->body), "late " + std::to_string(i));
    for (auto id : held[i]->threads) EXPECT_EQ(id, transferId) << i;
  }
  // Checks the raw events, not the compacted ones, so no event of any kind may reach a cancelled
  // delegate.
  EXPECT_TRUE(held.front()->events.empty());
  EXPECT_TRUE(held.back()->events.empty());
}

TEST_F(URLConnectionTest, CancelStopsEveryFurtherCallback) {
  server.on("GET", "/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is first called with offset 0 and writes "first"; the next call blocks until
    // release, so the cancel happens while "second" is held back.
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
  server.on("GET", "/after",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  // Cancelled from inside its first data callback.
  auto r = std::make_shared<Recorder>();
  std::atomic<bool> gotFirst{false};
  // Cancels from inside the first data callback; that data event is still recorded, so the events
  // end with data.
  r->onData = [&](const std::shared_ptr<URLConnection>& c) {
    c->cancel();
    gotFirst = true;
  };
  auto connection = URLConnection::create(URLRequest(url(server.url("/stream"))), r);
  ASSERT_TRUE(runMainUntil([&] { return gotFirst.load(); }, kSafety));
  // The release unblocks the handler, and the rest of the stream must be ignored by the cancelled
  // connection.
  server.release();

  // Cancelled before anything arrived.
  auto early = std::make_shared<Recorder>();
  // create starts the load, so this cancel can come after the request has already gone out.
  URLConnection::create(URLRequest(url(server.url("/stream"))), early)->cancel();

  // A later connection completes after both cancels have been handled.
  auto after = load(URLRequest(url(server.url("/after"))));
  EXPECT_EQ(text(after->body), "ok");
  runMainUntilIdle();
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"response", "data"}));
  EXPECT_EQ(text(r->body), "first");
  EXPECT_TRUE(early->events.empty());
  // Even a connection cancelled from within its own callback lets go of its delegate.
  EXPECT_EQ(connection->delegate(), nullptr);
}

TEST_F(URLConnectionTest, CookiesOfOneResponseGoWithTheNextRequestUnlessTurnedOff) {
  server.on("GET", "/login", [](const httplib::Request&, httplib::Response& res) {
    // Two Set-Cookie headers, one of them HttpOnly; both must be stored and both sent back.
    res.headers.emplace("Set-Cookie", "session=abc; Path=/");
    res.headers.emplace("Set-Cookie", "theme=dark; Path=/; HttpOnly");
    res.set_content("in", "text/plain");
  });
  server.on("GET", "/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("me", "text/plain"); });

  URLRequest noCookies(url(server.url("/login")));
  noCookies.setHTTPShouldHandleCookies(false);
  load(noCookies);
  // Expects the shared storage to start empty; with cookie handling off, the response's Set-Cookie
  // headers leave it that way.
  EXPECT_TRUE(HTTPCookieStorage::sharedHTTPCookieStorage().cookies().empty());

  load(URLRequest(url(server.url("/login"))));
  EXPECT_EQ(HTTPCookieStorage::sharedHTTPCookieStorage().cookies().size(), 2u);
  load(URLRequest(url(server.url("/me"))));
  // Each cookie is found by substring, so their order in the header does not matter.
  std::string sent = server.lastRequest()->header("Cookie").value_or("");
  EXPECT_NE(sent.find("session=abc"), std::string::npos);
  EXPECT_NE(sent.find("theme=dark"), std::string::npos);

  URLRequest optOut(url(server.url("/me")));
  optOut.setHTTPShouldHandleCookies(false);
  load(optOut);
  // Turning cookie handling off also keeps stored cookies from going out.
  EXPECT_FALSE(server.lastRequest()->hasHeader("Cookie"));

  URLRequest own(url(server.url("/me")));
  own.setValueForHTTPHeaderField("mine=1", "Cookie");
  load(own);
  // A caller's own Cookie header is sent exactly as given, with no stored cookie added to it.
  EXPECT_EQ(server.lastRequest()->header("Cookie"), "mine=1");
}

TEST_F(URLConnectionTest, TransportFailuresUseThePlatformCodes) {
  std::string closedPort;
  {
    // The server lives only inside this block; its URL is kept, so the later load finds nothing
    // listening there.
    TestServer gone;
    closedPort = gone.url("/x");
  }
  auto refused = load(URLRequest(url(closedPort)));
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->domain, "NSURLErrorDomain");
  EXPECT_EQ(refused->error->code, kURLErrorCannotConnectToHost);
  // userInfo must carry the exact URL string that was requested.
  EXPECT_EQ(refused->error->userInfo.get(kURLErrorFailingURLStringErrorKey).stringValue(), closedPort);
  // A connect failure yields only a fail event, with no response before it.
  EXPECT_EQ(refused->compactEvents(), (std::vector<std::string>{"fail"}));

  auto unsupported = load(URLRequest(url("mailto:someone@example.test")));
  ASSERT_TRUE(unsupported->error);
  EXPECT_EQ(unsupported->error->code, kURLErrorUnsupportedURL);

  // A request that has no URL at all.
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
  // load returns once the 0.3-second time-out fails the request, and only then is the held handler
  // released.
  auto r = load(request);
  server.release();
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, kURLErrorTimedOut);
  // A time-out also yields a single fail event, with no response first.
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"fail"}));
}

// The time-out is an idle one that fires near its interval: never before it (an answer just
// inside it loads, and so does a body whose pieces come half an interval apart for longer than an
// interval in all), and not long after (an answer that would come at 1.4 intervals is failed
// before it, and no sooner than one interval).
TEST_F(URLConnectionTest, TheTimeOutFiresNearItsInterval) {
  constexpr double kInterval = 1.0;
  constexpr int kPieces = 5;
  // Each case gives the path, the delay the server waits, and whether the load must succeed.
  struct Case {
    const char* path;
    double answerAfter;  // the first byte; then the pieces, each this long after the one before
    bool loads;
  } cases[] = {
      {"/after", 0.5 * kInterval, true},
      {"/after", 0.6 * kInterval, true},
      {"/pieces", 0.5 * kInterval, true},
      {"/after", 1.4 * kInterval, false},
  };
  // Sleeps for the s query parameter, read as seconds.
  auto pause = [](const httplib::Request& req) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(req.get_param_value("s"))));
  };
  server.on("GET", "/after", [&](const httplib::Request& req, httplib::Response& res) {
    pause(req);
    res.set_content("answer", "text/plain");
  });
  server.on("GET", "/pieces", [&](const httplib::Request& req, httplib::Response& res) {
    // Not a text type: the server would compress it, holding the pieces back until the end.
    res.set_chunked_content_provider("application/octet-stream", [&, req](size_t, httplib::DataSink& sink) {
      // req is copied into the provider because httplib calls it after the handler has returned.
      // At 0.5 the provider pauses before each of the five pieces, 2.5 s in all, but no gap
      // reaches 1.0 s, so an idle time-out never fires.
      for (int i = 0; i < kPieces; ++i) {
        pause(req);
        sink.write("piece", 5);
      }
      sink.done();
      return true;
    });
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.answerAfter));
    // std::to_string prints the delay with six decimals, such as 0.500000, which std::stod reads
    // back.
    URLRequest request(url(server.url(std::string(c.path) + "?s=" + std::to_string(c.answerAfter))));
    request.setTimeoutInterval(kInterval);
    // steady_clock is used so that wall-clock changes cannot distort the measured time.
    const auto started = std::chrono::steady_clock::now();
    auto r = load(request);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (c.loads) {
      EXPECT_FALSE(r->error);
      std::string expected = "answer";
      if (std::string(c.path) == "/pieces") {
        expected.clear();
        for (int i = 0; i < kPieces; ++i) expected += "piece";
      }
      EXPECT_EQ(text(r->body), expected);
    } else {
      ASSERT_TRUE(r->error);
      EXPECT_EQ(r->error->code, kURLErrorTimedOut);
      // For the 1.4 case the failure must come at or after 1.0 s and before 1.3 s, that is, before
      // the answer due at 1.4 s.
      EXPECT_GE(took, kInterval);
      EXPECT_LT(took, 1.3 * kInterval);
    }
  }
}

TEST_F(URLConnectionTest, SynchronousRequestReturnsBodyOrError) {
  server.on("GET", "/sync",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("sync body", "text/plain"); });
  std::shared_ptr<URLResponse> response;
  Error error;
  // Blocks until the load ends, filling response and error through the pointers; the optional
  // holds the body on success.
  auto data = URLConnection::sendSynchronousRequest(URLRequest(url(server.url("/sync"))), &response, &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(text(*data), "sync body");
  EXPECT_EQ(asHTTPResponse(response)->statusCode(), 200);

  // An unknown scheme gives no data, and error, reused from above, now carries the code.
  auto none = URLConnection::sendSynchronousRequest(URLRequest(url("ftp-nope://x/")), &response, &error);
  EXPECT_FALSE(none);
  EXPECT_EQ(error.code, kURLErrorUnsupportedURL);
}

// Requests one after another, some with the fields of the one before and some not: each goes
// out with its own fields (the transfer may keep the header lines of an earlier one).
TEST_F(URLConnectionTest, EachRequestSendsItsOwnHeaderFields) {
  server.on("GET", "/fields",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Fields fields;
  } cases[] = {
      {"first", {{"X-Client", "one"}}},
      {"the same again", {{"X-Client", "one"}}},
      {"another value", {{"X-Client", "two"}}},
      {"none", {}},
      {"one more field", {{"X-Client", "one"}, {"X-Other", "1"}}},
      {"one field fewer", {{"X-Client", "one"}}},
      {"the first again", {{"X-Client", "one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    URLRequest request(url(server.url("/fields")));
    // The value comes first and the field name second.
    for (const auto& [name, value] : c.fields) request.setValueForHTTPHeaderField(value, name);
    auto r = load(request);
    EXPECT_FALSE(r->error);
    auto seen = server.lastRequest();
    ASSERT_TRUE(seen);
    // Both names are checked in every case, so a field carried over from an earlier request, or
    // one dropped from this one, shows up as a mismatch with nullopt or the value.
    for (const char* name : {"X-Client", "X-Other"}) {
      std::optional<std::string> expected;
      for (const auto& [field, value] : c.fields) {
        // The last matching pair wins, as when a field is set twice.
        if (field == name) expected = value;
      }
      EXPECT_EQ(seen->header(name), expected) << name;
    }
  }
}

// Records the thread it is destroyed on.
class DropWitness {
 public:
  // Holds references to the test's counters, which must outlive the witness.
  DropWitness(std::atomic<int>& drops, std::atomic<bool>& onTransferThread)
      : drops_(drops), onTransferThread_(onTransferThread) {}
  // Notes whether the destructor runs on the transfer thread, then counts the drop; both are
  // atomics because the test thread reads them while the transfer thread writes them.
  ~DropWitness() {
    onTransferThread_ = URLConnection::onTransferThread();
    ++drops_;
  }

 private:
  std::atomic<int>& drops_;
  std::atomic<bool>& onTransferThread_;
};

TEST_F(URLConnectionTest, ReferencesHandedToTheTransferThreadAreDroppedThere) {
  server.on("GET", "/pass",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  struct Case {
    const char* name;
    bool fromTransferThread;
  };
  // Hands the reference over once from the main thread and once from a block that is already
  // running on the transfer thread.
  for (const Case& c :
       {Case{"handed over from the main thread", false}, Case{"handed over on the transfer thread", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> drops{0};
    std::atomic<bool> onTransferThread{false};
    // Typed as shared_ptr<const void> for releaseOnTransferThread; the deleter from make_shared
    // still destroys a DropWitness.
    std::shared_ptr<const void> object = std::make_shared<const DropWitness>(drops, onTransferThread);
    if (c.fromTransferThread) {
      // object is moved into the block, so the last reference now lives in a block on the transfer
      // thread.
      URLConnection::transferThread()->runLoop()->perform(
          [object = std::move(object)]() mutable { URLConnection::releaseOnTransferThread(std::move(object)); });
    } else {
      URLConnection::releaseOnTransferThread(std::move(object));
    }
    // A load makes the transfer thread pass (it is not woken for the hand-over alone).
    auto r = load(URLRequest(url(server.url("/pass"))));
    EXPECT_FALSE(r->error);
    // Waits until the witness has been destroyed.
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return drops.load() == 0; }));
    // Exactly one drop, so the object was destroyed once and not again.
    EXPECT_EQ(drops.load(), 1);
    EXPECT_TRUE(onTransferThread.load());
  }
}

TEST(URLConnectionTLSTest, CertificatesAreVerifiedUnlessInvalidOnesAreAllowed) {
  TestServer server(8, false, true);  // self-signed
  server.on("GET", "/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "application/octet-stream");
  });
  // The default request rejects the self-signed certificate before any request reaches the server,
  // so requestCount stays 0.
  auto refused = load(URLRequest(url(server.url("/secure"))));
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(server.requestCount(), 0u);

  URLRequest allowing(url(server.url("/secure")));
  // Allowing invalid certificates lets the same server be loaded and its body read.
  allowing.setAllowsInvalidCertificates(true);
  auto accepted = load(allowing);
  EXPECT_FALSE(accepted->error);
  EXPECT_EQ(text(accepted->body), "secret");
}

}  // namespace
