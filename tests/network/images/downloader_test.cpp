// The downloader against the local HTTP server: one request per URL shared by its callers,
// failures by status and by undecodable bodies, progressive partial images, queue order,
// cancellation, request settings and credentials.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "network/images/ImgConstants.h"
#include "network/images/ImgDownloader.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIApplication.h"
#include "tests/network/images/ImageFixtures.h"
#include "tests/network/images/ServerSupport.h"
#include "tests/support/PortHolder.h"

using namespace platform;
using namespace images_test;

namespace {

// What one caller received.
struct Received {
  // Completions can run on the download's thread while the test reads on the main thread, so every
  // vector below is touched only under this mutex.
  std::mutex mutex;
  std::vector<std::shared_ptr<UIImage>> images;
  std::vector<std::optional<Error>> errors;
  std::vector<bool> finished;
  std::vector<bool> onMainThread;
  std::optional<Data> data;
  std::vector<std::pair<long long, long long>> progress;
  // Counted outside the lock and last, so that waitFinal can see it without taking the mutex.
  std::atomic<int> finals{0};

  // Captures this, so the record must outlive every call it can receive. Each call appends one
  // entry to each vector, and the data is stored only from the final call.
  ImgDownloaderCompletedBlock completed() {
    return [this](const std::shared_ptr<UIImage>& image, const std::optional<Data>& d,
                  const std::optional<Error>& error, bool done) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        images.push_back(image);
        errors.push_back(error);
        finished.push_back(done);
        onMainThread.push_back(Thread::isMainThread());
        if (done) data = d;
      }
      // Last touch of this record: the test may let it go as soon as it sees the count.
      if (done) ++finals;
    };
  }
  ImgDownloaderProgressBlock progressBlock() {
    return [this](long long received, long long expected) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.emplace_back(received, expected);
    };
  }
  // Spins the main loop through runMainUntil until one final answer has been counted. Spinning
  // matters because partial images are delivered on the main thread.
  bool waitFinal() {
    return runMainUntil([&] { return finals.load() > 0; });
  }
};

// Each test gets its own local server, but the downloader is the process-wide shared instance
// rather than a fresh one per test.
class DownloaderTest : public ::testing::Test {
 protected:
  tollivance_test::TestServer server;
  std::shared_ptr<ImgDownloader> downloader = ImgDownloader::sharedDownloader();
};

}  // namespace

TEST_F(DownloaderTest, TwoCallersShareOneRequestAndCompleteInArrivalOrder) {
  // The handler blocks on the gate, so the response is held back until both callers have
  // registered for the URL.
  auto gate = std::make_shared<Gate>();
  const std::string png = asString(pngData(12, 8));
  server.on("GET", "/a.png", [gate, png](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content(png, "image/png");
  });

  std::mutex orderMutex;
  std::vector<int> order;
  Received first, second;
  auto firstCompleted = first.completed();
  auto secondCompleted = second.completed();
  // Each completion is wrapped to log which caller is answered first before it forwards to that
  // caller's record.
  auto op1 = downloader->downloadImageWithURL(urlOf(server, "/a.png"), 0, first.progressBlock(),
                                              [&](const auto& i, const auto& d, const auto& e, bool f) {
                                                {
                                                  std::lock_guard<std::mutex> lock(orderMutex);
                                                  order.push_back(1);
                                                }
                                                firstCompleted(i, d, e, f);
                                              });
  auto op2 = downloader->downloadImageWithURL(urlOf(server, "/a.png"), 0, second.progressBlock(),
                                              [&](const auto& i, const auto& d, const auto& e, bool f) {
                                                {
                                                  std::lock_guard<std::mutex> lock(orderMutex);
                                                  order.push_back(2);
                                                }
                                                secondCompleted(i, d, e, f);
                                              });
  // Only the first call creates an operation. The second joins the existing entry for the URL and
  // gets null back, and the table then holds two caller entries.
  EXPECT_NE(op1, nullptr);
  EXPECT_EQ(op2, nullptr);
  ASSERT_EQ(downloader->callbacksForURL(urlOf(server, "/a.png"))->size(), 2u);
  gate->open();
  ASSERT_TRUE(first.waitFinal());
  ASSERT_TRUE(second.waitFinal());

  // Callers are answered in the order they registered.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(server.requestCount(), 1u);
  // The request carries the downloader's default Accept header.
  EXPECT_EQ(server.lastRequest()->header("Accept"), std::optional<std::string>("image/webp,image/*;q=0.8"));
  ASSERT_EQ(first.images.size(), 1u);
  ASSERT_TRUE(first.images[0]);
  // Both callers receive the same image object, so the body was decoded once.
  EXPECT_EQ(first.images[0], second.images[0]);
  EXPECT_EQ(first.images[0]->size(), CGSizeMake(12, 8));
  EXPECT_EQ(first.data, std::optional<Data>(Data(png.begin(), png.end())));
  EXPECT_FALSE(first.errors[0]);
  // Progress: (0, -1) at the start, then the announced length.
  ASSERT_GE(first.progress.size(), 2u);
  EXPECT_EQ(first.progress[0], std::make_pair(0LL, -1LL));
  EXPECT_EQ(first.progress.back(), std::make_pair((long long)png.size(), (long long)png.size()));
  // The second caller sees the progress from its arrival on.
  ASSERT_FALSE(second.progress.empty());
  // Compares second's whole list with the tail of first's, in reverse. Because the second caller
  // joined later, its progress must be a suffix of the first's.
  EXPECT_TRUE(std::equal(second.progress.rbegin(), second.progress.rend(), first.progress.rbegin()));
  // The finished download leaves the table; the next caller makes a new request.
  ASSERT_TRUE(runMainUntil([&] { return !downloader->callbacksForURL(urlOf(server, "/a.png")); }));
  Received third;
  // With the entry gone, a new call creates a new operation, and the server sees a second request.
  EXPECT_NE(downloader->downloadImageWithURL(urlOf(server, "/a.png"), 0, nullptr, third.completed()), nullptr);
  ASSERT_TRUE(third.waitFinal());
  EXPECT_EQ(server.requestCount(), 2u);
}

// A 404 keeps the URL error domain with the status as its code. A 200 with an HTML body and a 304
// with no body both decode to nothing and become an image-domain error with code 0.
TEST_F(DownloaderTest, FailuresReachEveryCallerWithTheirErrors) {
  server.on("GET", "/missing.png", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such image", "text/plain");
  });
  server.on("GET", "/page.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>login required</body></html>", "text/html");
  });
  server.on("GET", "/not-modified.png", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });

  struct Case {
    const char* path;
    std::string domain;
    long long code;
    std::string description;
  } cases[] = {
      {"/missing.png", kURLErrorDomain, 404, ""},
      {"/page.png", ImgErrorDomain, 0, "Downloaded image has 0 pixels"},
      {"/not-modified.png", ImgErrorDomain, 0, "Downloaded image has 0 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Received received;
    downloader->downloadImageWithURL(urlOf(server, c.path), 0, nullptr, received.completed());
    ASSERT_TRUE(received.waitFinal());
    ASSERT_EQ(received.errors.size(), 1u);
    ASSERT_TRUE(received.errors[0]);
    EXPECT_EQ(received.errors[0]->domain, c.domain);
    EXPECT_EQ(received.errors[0]->code, c.code);
    // An empty description means the message is not checked, as for the 404.
    if (!c.description.empty()) {
      EXPECT_EQ(received.errors[0]->localizedDescription(), c.description);
    }
    // Every failure answers once with no image, no data and finished set.
    EXPECT_FALSE(received.images[0]);
    EXPECT_FALSE(received.data);
    EXPECT_TRUE(received.finished[0]);
  }

  // A host that refuses the connection: the connection's own error, unchanged.
  Received refused;
  // Kept so the assertion below can show that the held port is not the server's own port.
  const int port = server.port();
  // A port the test holds where nothing listens.
  const tollivance_test::PortHolder held;
  std::optional<Url> closed = Url::URLWithString("http://127.0.0.1:" + std::to_string(held.port()) + "/x.png");
  ASSERT_NE(closed->port(), std::optional<int>(port));
  downloader->downloadImageWithURL(closed, 0, nullptr, refused.completed());
  ASSERT_TRUE(refused.waitFinal());
  ASSERT_TRUE(refused.errors[0]);
  EXPECT_EQ(refused.errors[0]->domain, kURLErrorDomain);
  // A refused connection passes the connection error through with its domain and code unchanged.
  EXPECT_EQ(refused.errors[0]->code, kURLErrorCannotConnectToHost);

  // No URL: answered at once with finished NO, nothing registered.
  Received none;
  EXPECT_EQ(downloader->downloadImageWithURL(std::nullopt, 0, nullptr, none.completed()), nullptr);
  // Checked without spinning the main loop, so the completion for a missing URL must run inside
  // the call itself.
  ASSERT_EQ(none.finished.size(), 1u);
  EXPECT_FALSE(none.finished[0]);
  EXPECT_FALSE(none.errors[0]);
}

// The first half of the body is sent, then the handler blocks. The test waits for a partial image
// before opening the gate, which guarantees at least one partial answer ahead of the final one.
TEST_F(DownloaderTest, ProgressiveDownloadHandsOverPartialImagesOnTheMainThread) {
  const Data jpeg = fixture("progressive.jpg");
  auto body = std::make_shared<const std::string>(jpeg.begin(), jpeg.end());
  auto gate = std::make_shared<Gate>();
  const std::size_t half = body->size() / 2;
  server.on("GET", "/progressive.jpg", [body, gate, half](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "image/jpeg",
                             [body, gate, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // A call at offset 0 sends the first half. The next call starts at
                               // offset half and waits on the gate before sending the rest.
                               if (offset == 0) return sink.write(body->data(), half);
                               gate->wait();
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  });
  server.on("GET", "/chunked.jpg", [body, half](const httplib::Request&, httplib::Response& res) {
    // A chunked response has no Content-Length, so the expected length is unknown to the
    // downloader.
    res.set_chunked_content_provider("image/jpeg", [body, half](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(body->data(), half);
      if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
      // Ends the chunked stream once every byte has been written.
      sink.done();
      return true;
    });
  });

  Received received;
  downloader->downloadImageWithURL(urlOf(server, "/progressive.jpg"), ImgDownloaderProgressiveDownload,
                                   received.progressBlock(), received.completed());
  // Reads images under the record's mutex because the completion writes to it.
  ASSERT_TRUE(runMainUntil([&] {
    std::lock_guard<std::mutex> lock(received.mutex);
    return !received.images.empty();
  }));
  gate->open();
  ASSERT_TRUE(received.waitFinal());

  ASSERT_GE(received.images.size(), 2u);
  // Every answer except the last is a partial image: not finished, delivered on the main thread,
  // and already at the full 64 x 48 size.
  for (std::size_t i = 0; i + 1 < received.images.size(); ++i) {
    EXPECT_FALSE(received.finished[i]);
    EXPECT_TRUE(received.onMainThread[i]);
    ASSERT_TRUE(received.images[i]);
    EXPECT_EQ(received.images[i]->size(), CGSizeMake(64, 48));
  }
  EXPECT_TRUE(received.finished.back());
  EXPECT_FALSE(received.onMainThread.back());  // final answers come from the download's thread
  EXPECT_EQ(received.images.back()->size(), CGSizeMake(64, 48));

  // Without an announced length there are no partial images.
  Received chunked;
  downloader->downloadImageWithURL(urlOf(server, "/chunked.jpg"), ImgDownloaderProgressiveDownload, nullptr,
                                   chunked.completed());
  ASSERT_TRUE(chunked.waitFinal());
  // Without a length the only answer is the final one.
  ASSERT_EQ(chunked.images.size(), 1u);
  EXPECT_TRUE(chunked.finished[0]);
  ASSERT_TRUE(chunked.images[0]);
}

// With one slot, /img/0 takes it and blocks on the gate. Waiting for the server to see that
// request ensures 1 to 3 are queued while 0 runs, so LIFO then starts 3, 2 and 1.
TEST_F(DownloaderTest, LastInFirstOutStartsTheNewestQueuedDownloadFirst) {
  auto gate = std::make_shared<Gate>();
  const std::string png = asString(pngData(2, 2));
  server.on("GET", "/img/(\\d+).png", [gate, png](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/img/0.png") gate->wait();
    res.set_content(png, "image/png");
  });
  downloader->setMaxConcurrentDownloads(1);
  downloader->setExecutionOrder(ImgDownloadOrder::LIFO);
  std::vector<std::unique_ptr<Received>> received;
  for (int i = 0; i < 4; ++i) {
    received.push_back(std::make_unique<Received>());
    downloader->downloadImageWithURL(urlOf(server, "/img/" + std::to_string(i) + ".png"), 0, nullptr,
                                     received.back()->completed());
    if (i == 0) {
      ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 1; }));
    }
  }
  // The count includes queued downloads as well as the running one: 1 running plus 3 waiting.
  EXPECT_EQ(downloader->currentDownloadCount(), 4u);
  gate->open();
  for (auto& r : received) ASSERT_TRUE(r->waitFinal());
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/img/0.png", "/img/3.png", "/img/2.png", "/img/1.png"}));
}

// Suspending the queue keeps the operation from starting, so the cancel arrives before any request
// is sent.
TEST_F(DownloaderTest, CancellingBeforeTheQueueStartsItMakesNoRequest) {
  serveBytes(server, "/a.png", pngData(2, 2), "image/png");
  downloader->setSuspended(true);
  Received received;
  auto operation = std::dynamic_pointer_cast<ImgDownloaderOperation>(
      downloader->downloadImageWithURL(urlOf(server, "/a.png"), 0, nullptr, received.completed()));
  ASSERT_TRUE(operation);
  operation->cancel();
  EXPECT_TRUE(operation->isCancelled());
  // A cancelled operation that never started is not finished until the queue runs it again.
  EXPECT_FALSE(operation->isFinished());
  // The URL's callers are gone.
  ASSERT_TRUE(runMainUntil([&] { return !downloader->callbacksForURL(urlOf(server, "/a.png")); }));
  downloader->setSuspended(false);
  // After resuming, the operation finishes without sending a request and without answering its
  // caller.
  ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(received.finals.load(), 0);
}

// The test waits until the server has the request and the operation has its thread, so the cancel
// hits a running transfer. The gate is opened only afterwards to release the server's handler.
TEST_F(DownloaderTest, CancellingARunningDownloadStopsItWithoutAnswer) {
  auto gate = std::make_shared<Gate>();
  server.on("GET", "/slow.png", [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content("late", "image/png");
  });
  std::vector<Value> stops;
  NotificationCenter::defaultCenter().addObserverForName(ImgDownloadStopNotification, Value(), {},
                                                         [&](const Notification& n) { stops.push_back(n.object); });
  Received received;
  auto operation = std::dynamic_pointer_cast<ImgDownloaderOperation>(
      downloader->downloadImageWithURL(urlOf(server, "/slow.png"), 0, nullptr, received.completed()));
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 1; }));
  ASSERT_TRUE(runMainUntil([&] { return operation->thread() != nullptr; }));
  operation->cancel();
  ASSERT_TRUE(runMainUntil([&] { return operation->isFinished(); }));
  gate->open();
  EXPECT_TRUE(operation->isCancelled());
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_EQ(received.finals.load(), 0);
  ASSERT_EQ(stops.size(), 1u);
  // Exactly one stop notification is posted, with the cancelled operation as its object.
  EXPECT_EQ(stops[0].asObject(), std::static_pointer_cast<Object>(operation));
}

// The queue is suspended so no request is sent; each operation is only inspected for the request
// it built.
TEST_F(DownloaderTest, RequestsCarryTheOptionsAndSettings) {
  downloader->setSuspended(true);
  auto requestFor = [&](const std::string& path, ImgDownloadOptions options) {
    auto operation = std::dynamic_pointer_cast<ImgDownloaderOperation>(
        downloader->downloadImageWithURL(urlOf(server, path), options, nullptr, nullptr));
    return operation;
  };

  auto plain = requestFor("/1.png", 0);
  // Defaults: a 15 s timeout, reload ignoring the local cache, no cookies, invalid certificates
  // rejected, pipelining on, and normal priority.
  EXPECT_EQ(plain->request().timeoutInterval(), 15.0);
  EXPECT_EQ(plain->request().cachePolicy(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_FALSE(plain->request().HTTPShouldHandleCookies());
  EXPECT_FALSE(plain->request().allowsInvalidCertificates());
  EXPECT_TRUE(plain->request().HTTPShouldUsePipelining());
  EXPECT_EQ(plain->queuePriority(), Operation::QueuePriority::Normal);

  auto all = requestFor("/2.png", ImgDownloaderUseURLCache | ImgDownloaderHandleCookies |
                                      ImgDownloaderAllowInvalidSSLCertificates | ImgDownloaderLowPriority |
                                      ImgDownloaderHighPriority);
  EXPECT_EQ(all->request().cachePolicy(), URLRequestCachePolicy::UseProtocolCachePolicy);
  EXPECT_TRUE(all->request().HTTPShouldHandleCookies());
  EXPECT_TRUE(all->request().allowsInvalidCertificates());
  // With both priority flags set, high wins; low alone gives low.
  EXPECT_EQ(all->queuePriority(), Operation::QueuePriority::High);  // high wins over low
  EXPECT_EQ(requestFor("/3.png", ImgDownloaderLowPriority)->queuePriority(), Operation::QueuePriority::Low);

  // A timeout of 0 still gives 15 s, while 3 gives 3 s.
  downloader->setDownloadTimeout(0);
  EXPECT_EQ(requestFor("/4.png", 0)->request().timeoutInterval(), 15.0);
  downloader->setDownloadTimeout(3);
  EXPECT_EQ(requestFor("/5.png", 0)->request().timeoutInterval(), 3.0);

  downloader->setValue("yes", "X-Extra");
  // Setting a header to nullopt removes it, so even the default Accept header is gone from new
  // requests.
  downloader->setValue(std::nullopt, "Accept");
  EXPECT_EQ(downloader->valueForHTTPHeaderField("X-Extra"), std::optional<std::string>("yes"));
  auto headers = requestFor("/6.png", 0)->request();
  EXPECT_EQ(headers.valueForHTTPHeaderField("X-Extra"), std::optional<std::string>("yes"));
  EXPECT_FALSE(headers.valueForHTTPHeaderField("Accept"));

  // The filter gets the URL and the current headers and returns the set to use. Copying given
  // first is what keeps X-Extra.
  downloader->setHeadersFilter([](const Url& url, const Dictionary& given) {
    Dictionary result = given;
    result.set("X-Path", url.path());
    return result;
  });
  auto filtered = requestFor("/7.png", 0)->request();
  EXPECT_EQ(filtered.valueForHTTPHeaderField("X-Path"), std::optional<std::string>("/7.png"));
  EXPECT_EQ(filtered.valueForHTTPHeaderField("X-Extra"), std::optional<std::string>("yes"));

  // No credential is attached until both a username and a password are set; once set, it lasts for
  // the session.
  EXPECT_FALSE(requestFor("/8.png", 0)->credential());
  downloader->setUsername("reader");
  downloader->setPassword("s3cret");
  auto credential = requestFor("/9.png", 0)->credential();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->user(), "reader");
  EXPECT_EQ(credential->persistence(), URLCredentialPersistence::ForSession);

  EXPECT_EQ(downloader->maxConcurrentDownloads(), 2);
  // Clears the suspended queue so none of these operations stay waiting.
  downloader->downloadQueue()->cancelAllOperations();
}

// Without credentials the 401 reaches the caller as an error whose code is the HTTP status. After
// the credentials are set, the same URL answers the challenge and decodes.
TEST_F(DownloaderTest, CredentialAnswersAnAuthenticationChallenge) {
  const std::string png = asString(pngData(3, 3));
  server.on("GET", "/private.png", [png](const httplib::Request& req, httplib::Response& res) {
    // "reader:s3cret"
    if (req.get_header_value("Authorization") == "Basic cmVhZGVyOnMzY3JldA==") {
      res.set_content(png, "image/png");
    } else {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"images\"");
      res.set_content("denied", "text/plain");
    }
  });
  Received denied;
  downloader->downloadImageWithURL(urlOf(server, "/private.png"), 0, nullptr, denied.completed());
  ASSERT_TRUE(denied.waitFinal());
  ASSERT_TRUE(denied.errors[0]);
  EXPECT_EQ(denied.errors[0]->code, 401);

  downloader->setUsername("reader");
  downloader->setPassword("s3cret");
  Received allowed;
  downloader->downloadImageWithURL(urlOf(server, "/private.png"), 0, nullptr, allowed.completed());
  ASSERT_TRUE(allowed.waitFinal());
  ASSERT_TRUE(allowed.images[0]);
  EXPECT_EQ(allowed.images[0]->size(), CGSizeMake(3, 3));
}

TEST_F(DownloaderTest, NotificationsAndBackgroundTaskFrameTheTransfer) {
  serveBytes(server, "/a.png", pngData(2, 2), "image/png");
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<Value> objects;
  auto& center = NotificationCenter::defaultCenter();
  // Both notifications feed one shared log, so their relative order can be checked.
  for (const auto& name : {ImgDownloadStartNotification, ImgDownloadStopNotification})
    center.addObserverForName(name, Value(), {}, [&](const Notification& n) {
      std::lock_guard<std::mutex> lock(mutex);
      names.push_back(n.name);
      objects.push_back(n.object);
    });
  auto application = UIApplication::sharedApplication();
  std::atomic<std::size_t> tasksDuring{0};
  Received received;
  auto operation = std::dynamic_pointer_cast<ImgDownloaderOperation>(downloader->downloadImageWithURL(
      urlOf(server, "/a.png"), ImgDownloaderContinueInBackground,
      [&](long long, long long) { tasksDuring = application->openBackgroundTasks().size(); }, received.completed()));
  ASSERT_TRUE(received.waitFinal());
  // Waits for both the end of the operation and the closing of its background task, since neither
  // is assumed to be done by the time the caller is answered.
  ASSERT_TRUE(runMainUntil([&] { return operation->isFinished() && application->openBackgroundTasks().empty(); }));
  EXPECT_EQ(tasksDuring.load(), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(names, (std::vector<std::string>{ImgDownloadStartNotification, ImgDownloadStopNotification}));
  EXPECT_EQ(objects[0].asObject(), std::static_pointer_cast<Object>(operation));
  // The start notification names the operation, and the stop notification carries a null object.
  EXPECT_TRUE(objects[1].isNull());
}

// A downloader that goes while suspended leaves nothing behind: its waiting operations end
// cancelled and are freed with its queue.
TEST_F(DownloaderTest, ADownloaderDroppedWhileSuspendedFreesItsWaitingOperations) {
  // A private downloader, so suspending it and dropping it does not affect the shared instance.
  auto own = ImgDownloader::create();
  own->setSuspended(true);
  // Only weak references are held, so these operations can expire only if the downloader releases
  // them.
  std::vector<std::weak_ptr<ImgOperation>> waiting;
  for (const char* path : {"/w1.png", "/w2.png", "/w3.png"})
    waiting.push_back(own->downloadImageWithURL(urlOf(server, path), 0, nullptr, nullptr));
  for (auto& w : waiting) ASSERT_FALSE(w.expired());
  own.reset();
  // Polled on the main loop because the operations are released only after they end cancelled.
  EXPECT_TRUE(runMainUntil([&] {
    return std::all_of(waiting.begin(), waiting.end(), [](auto& w) { return w.expired(); });
  })) << "the operations of a dropped, suspended downloader are still alive";
}
