#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "network/http/NetHTTPConstants.h"
#include "network/http/NetHTTPRequestOperation.h"
#include "network/http/ui/NetApplicationBackgroundTasks.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/URLError.h"
#include "platform/uikit/UIApplication.h"
#include "tests/network/http/NetTestSupport.h"
#include "tests/support/PortHolder.h"
#include "tests/support/TestSupport.h"

using platform::Data;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

using net_test::kWait;
using net_test::text;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string gzip(const std::string& input) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(input.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Counts the layer's notifications for one operation, in the order they arrive.
class NotificationLog {
 public:
  NotificationLog() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const auto* name :
         {&NetURLConnectionOperationStartedNotification, &NetURLConnectionOperationFinishedNotification}) {
      tokens_.push_back(center.addObserverForName(*name, Value(), nullptr, [this](const platform::Notification& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(n.name == NetURLConnectionOperationStartedNotification ? "started" : "finished");
        objects_.push_back(n.object.asObject());
      }));
    }
  }
  ~NotificationLog() {
    for (auto token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::size_t count(const std::string& name) const {
    auto all = names();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
  }
  std::vector<std::shared_ptr<platform::Object>> objects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::NotificationToken> tokens_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<platform::Object>> objects_;
};

class ConnectionOperationTest : public ::testing::Test {
 protected:
  URLRequest requestFor(const std::string& path) { return server.request(path); }

  static bool waitFinished(const std::shared_ptr<NetURLConnectionOperation>& operation) {
    return net_test::waitFinished(operation);
  }

  net_test::LocalServer server;
  std::shared_ptr<platform::OperationQueue> queue = platform::OperationQueue::create();
};

TEST_F(ConnectionOperationTest, RunsThroughItsStatesAndAnnouncesStartAndFinish) {
  server.on("GET", "/hello",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  NotificationLog log;
  auto operation = NetURLConnectionOperation::create(requestFor("/hello"));
  std::vector<std::string> keys;
  std::mutex keysMutex;
  operation->onStateChange([&](platform::Operation&, const std::string& key, bool prior) {
    if (prior) return;
    std::lock_guard<std::mutex> lock(keysMutex);
    keys.push_back(key);
  });
  EXPECT_TRUE(operation->isReady());
  EXPECT_TRUE(operation->isConcurrent());
  EXPECT_EQ(operation->state(), NetOperationReadyState);

  queue->addOperation(operation);
  ASSERT_TRUE(waitFinished(operation));
  ASSERT_TRUE(platform::runMainUntil([&] { return log.count("finished") == 1; }, kWait));

  EXPECT_EQ(log.names(), (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(log.objects().front(), std::static_pointer_cast<platform::Object>(operation));
  EXPECT_FALSE(operation->error());
  EXPECT_EQ(text(operation->responseData()), "hi");
  EXPECT_EQ(operation->responseString(), "hi");
  EXPECT_EQ(operation->totalBytesRead(), 2);
  EXPECT_FALSE(operation->connection());
  {
    std::lock_guard<std::mutex> lock(keysMutex);
    auto executing = std::find(keys.begin(), keys.end(), "isExecuting");
    auto finished = std::find(keys.begin(), keys.end(), "isFinished");
    ASSERT_NE(executing, keys.end());
    ASSERT_NE(finished, keys.end());
    EXPECT_LT(executing, finished);
  }
  // Finished is final.
  operation->start();
  operation->cancel();
  operation->setState(NetOperationReadyState);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isCancelled());
  EXPECT_FALSE(operation->error());
}

// A completion that runs on its own queue (here main, where it lands at once) still comes
// after the finished notice: the notice is posted before the block is handed to its queue.
class QueuedCompletionOperation : public NetURLConnectionOperation {
 public:
  using NetURLConnectionOperation::NetURLConnectionOperation;
  using NetURLConnectionOperation::setCompletionQueue;
};

TEST_F(ConnectionOperationTest, TheFinishedNoticeComesBeforeACompletionOnItsQueue) {
  const std::string body(NetURLConnectionOperation::kInlineCompletionBytes + 1, 'x');
  server.on("GET", "/big",
            [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  std::vector<std::string> heard;
  auto& center = platform::NotificationCenter::defaultCenter();
  auto token = center.addObserverForName(NetURLConnectionOperationFinishedNotification, Value(), nullptr,
                                         [&](const platform::Notification&) { heard.push_back("finished"); });
  auto operation = std::make_shared<QueuedCompletionOperation>(requestFor("/big"));
  operation->setCompletionQueue(platform::DispatchQueue::main());
  operation->setCompletionBlock([&] { heard.push_back("completion"); });
  queue->addOperation(operation);
  ASSERT_TRUE(platform::runMainUntil([&] { return heard.size() == 2; }, kWait));
  center.removeObserver(token);
  EXPECT_EQ(heard, (std::vector<std::string>{"finished", "completion"}));
}

// A small body's completion runs at once on the thread where the load finished, also while
// another load is still running; a large one goes to its queue.
TEST_F(ConnectionOperationTest, ASmallBodysQueuedCompletionRunsWhereTheLoadFinishedAlsoBesideOtherLoads) {
  // The slow answer waits until the test lets it go (at the latest when the test ends).
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> arrived{false};
    void open() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
      }
      released.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};
  server.on("GET", "/slow", [gate](const httplib::Request&, httplib::Response& res) {
    gate->arrived = true;
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Bounded only so that a broken test ends instead of hanging.
    gate->released.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return gate->release; });
    res.set_content("late", "text/plain");
  });
  const std::string large(NetURLConnectionOperation::kInlineCompletionBytes + 1, 'x');
  server.on("GET", "/small",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.on("GET", "/large",
            [large](const httplib::Request&, httplib::Response& res) { res.set_content(large, "text/plain"); });
  auto slow = NetURLConnectionOperation::create(requestFor("/slow"));
  queue->addOperation(slow);
  ASSERT_TRUE(platform::runMainUntil([&] { return gate->arrived.load(); }, kWait));
  const platform::DispatchQueue processing("test.processing", platform::DispatchQueue::Attribute::Concurrent);
  for (const char* path : {"/small", "/large"}) {
    auto operation = std::make_shared<QueuedCompletionOperation>(requestFor(path));
    operation->setCompletionQueue(processing);
    std::atomic<bool> done{false};
    std::shared_ptr<platform::Thread> ranOn;
    operation->setCompletionBlock([&] {
      ranOn = platform::Thread::current();
      done = true;
    });
    queue->addOperation(operation);
    ASSERT_TRUE(platform::runMainUntil([&] { return done.load(); }, kWait)) << path;
    EXPECT_EQ(ranOn == NetURLConnectionOperation::networkRequestThread(), std::string(path) == "/small") << path;
  }
  EXPECT_FALSE(slow->isFinished());
  gate->open();
  EXPECT_TRUE(waitFinished(slow));
}

TEST_F(ConnectionOperationTest, CancelledBeforeStartFinishesWithoutAConnection) {
  server.on("GET", "/never",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto operation = NetHTTPRequestOperation::create(requestFor("/never"));
  std::atomic<int> failures{0};
  std::optional<platform::Error> reported;
  operation->setCompletionBlockWithSuccess(nullptr, [&](const auto&, const platform::Error& error) {
    reported = error;
    ++failures;
  });
  operation->cancel();
  operation->cancel();
  EXPECT_TRUE(operation->isCancelled());
  queue->addOperation(operation);
  ASSERT_TRUE(platform::runMainUntil([&] { return failures.load() == 1; }, kWait));

  EXPECT_TRUE(operation->isFinished());
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->domain, platform::kURLErrorDomain);
  EXPECT_EQ(reported->code, platform::kURLErrorCancelled);
  EXPECT_EQ(reported->userInfo.get(platform::kURLErrorFailingURLErrorKey).stringValue(), server.url("/never"));
  EXPECT_EQ(server.requestCount(), 0u);
  platform::runMainUntilIdle();
  EXPECT_EQ(failures.load(), 1);
}

TEST_F(ConnectionOperationTest, StateChangesFollowTheTransitionRule) {
  auto operation = NetURLConnectionOperation::create(requestFor("/unused"));
  operation->setState(NetOperationFinishedState);  // not cancelled: refused
  EXPECT_TRUE(operation->isReady());
  operation->pause();
  EXPECT_TRUE(operation->isPaused());
  EXPECT_FALSE(operation->isReady());
  operation->setState(NetOperationExecutingState);  // paused only goes back to ready
  EXPECT_TRUE(operation->isPaused());
  operation->setState(NetOperationReadyState);
  EXPECT_TRUE(operation->isReady());
}

TEST_F(ConnectionOperationTest, CancelWhileLoadingFailsWithCancelled) {
  server.on("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased();
    res.set_content("late", "text/plain");
  });
  auto operation = NetURLConnectionOperation::create(requestFor("/slow"));
  queue->addOperation(operation);
  ASSERT_TRUE(server.waitForRequestCount(1));
  ASSERT_TRUE(platform::runMainUntil([&] { return operation->isExecuting(); }, kWait));
  operation->cancel();
  ASSERT_TRUE(waitFinished(operation));
  server.release();
  ASSERT_TRUE(operation->error());
  EXPECT_EQ(operation->error()->code, platform::kURLErrorCancelled);
  EXPECT_FALSE(operation->responseData());
}

TEST_F(ConnectionOperationTest, PauseAndResumeContinuesTheFileWithARange) {
  const std::string body = [] {
    std::string b;
    for (int i = 0; i < 10000; ++i) b += static_cast<char>('a' + i % 26);
    return b;
  }();
  const std::size_t firstPart = 4000;
  server.on("GET", "/file", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    if (req.has_header("Range")) {
      // The server library answers a range itself: 206 with "Content-Range" and that slice.
      res.set_content(body, "application/octet-stream");
      return;
    }
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&, firstPart](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 // Hold the rest back until the client has paused.
                                 server.holdUntilReleased();
                                 return false;
                               }
                               sink.write(body.data(), firstPart);
                               return true;
                             });
  });

  std::string path = platform::Sandbox::tmp() + "/download.bin";
  auto operation = NetHTTPRequestOperation::create(requestFor("/file"));
  operation->setOutputStream(platform::OutputStream::outputStreamToFileAtPath(path, false));
  NotificationLog log;
  operation->start();
  ASSERT_TRUE(
      platform::runMainUntil([&] { return operation->totalBytesRead() >= static_cast<long long>(firstPart); }, kWait));

  operation->pause();
  EXPECT_TRUE(operation->isPaused());
  EXPECT_EQ(operation->request().valueForHTTPHeaderField("Range"), "bytes=4000-");
  EXPECT_EQ(operation->request().valueForHTTPHeaderField("If-Range"), "\"v1\"");
  ASSERT_TRUE(platform::runMainUntil([&] { return log.count("finished") == 1; }, kWait));
  server.release();

  operation->resume();
  ASSERT_TRUE(waitFinished(operation));
  ASSERT_TRUE(platform::runMainUntil([&] { return log.count("finished") == 2; }, kWait));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"started", "finished", "started", "finished"}));

  EXPECT_FALSE(operation->error()) << operation->error()->description();
  EXPECT_EQ(operation->HTTPResponse()->statusCode(), 206);
  EXPECT_EQ(operation->offsetContentLength(), 4000);
  EXPECT_EQ(operation->totalContentLength(), 10000);
  EXPECT_FALSE(operation->responseData());  // the body went to the file
  EXPECT_EQ(readFile(path), body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=4000-");
}

TEST_F(ConnectionOperationTest, CancellingAPausedOperationTakesEffectOnResume) {
  server.on("GET", "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto operation = NetURLConnectionOperation::create(requestFor("/x"));
  operation->pause();
  operation->cancel();
  ASSERT_TRUE(platform::runMainUntil([&] { return operation->error().has_value(); }, kWait));
  EXPECT_TRUE(operation->isPaused());
  operation->resume();
  ASSERT_TRUE(waitFinished(operation));
  EXPECT_EQ(operation->error()->code, platform::kURLErrorCancelled);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ConnectionOperationTest, DownloadProgressReportsEveryByteOnTheMainQueue) {
  std::string body(64 * 1024, 'z');
  server.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  auto operation = NetURLConnectionOperation::create(requestFor("/big"));
  long long sum = 0, lastTotal = 0, expected = 0;
  bool onMain = true;
  operation->setDownloadProgressBlock([&](long long chunk, long long total, long long length) {
    onMain = onMain && platform::Thread::isMainThread();
    sum += chunk;
    lastTotal = total;
    expected = length;
  });
  operation->start();
  ASSERT_TRUE(platform::runMainUntil([&] { return sum == static_cast<long long>(body.size()); }, kWait));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(lastTotal, static_cast<long long>(body.size()));
  EXPECT_EQ(expected, static_cast<long long>(body.size()));
}

TEST_F(ConnectionOperationTest, ResponseStringUsesTheNamedCharsetElseUtf8) {
  server.on("GET", "/utf8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("员工", "application/octet-stream");
  });
  server.on("GET", "/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("caf\xE9"), "text/plain; charset=iso-8859-1");
  });
  auto plain = NetURLConnectionOperation::create(requestFor("/utf8"));
  auto latin = NetURLConnectionOperation::create(requestFor("/latin1"));
  plain->start();
  latin->start();
  ASSERT_TRUE(waitFinished(plain));
  ASSERT_TRUE(waitFinished(latin));
  EXPECT_EQ(plain->responseStringEncoding(), platform::StringEncoding::UTF8);
  EXPECT_EQ(plain->responseString(), "员工");
  EXPECT_EQ(latin->responseStringEncoding(), platform::StringEncoding::ISOLatin1);
  EXPECT_EQ(latin->responseString(), "café");
}

TEST_F(ConnectionOperationTest, CookiesSetByOneResponseGoWithTheNextRequest) {
  server.on("GET", "/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc123; Path=/");
    res.set_content("ok", "text/plain");
  });
  server.on("GET", "/me", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  auto login = NetHTTPRequestOperation::create(requestFor("/login"));
  login->start();
  ASSERT_TRUE(waitFinished(login));
  auto me = NetHTTPRequestOperation::create(requestFor("/me"));
  me->start();
  ASSERT_TRUE(waitFinished(me));
  EXPECT_EQ(text(me->responseData()), "session=abc123");

  URLRequest without = requestFor("/me");
  without.setHTTPShouldHandleCookies(false);
  auto anonymous = NetHTTPRequestOperation::create(without);
  anonymous->start();
  ASSERT_TRUE(waitFinished(anonymous));
  EXPECT_EQ(text(anonymous->responseData()), "");
}

TEST_F(ConnectionOperationTest, GzipBodyArrivesDecoded) {
  const std::string json = R"({"message":"hello, compressed world","n":[1,2,3]})";
  server.on("GET", "/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip(json), "application/json");
  });
  auto operation = NetHTTPRequestOperation::create(requestFor("/gz"));
  operation->start();
  ASSERT_TRUE(waitFinished(operation));
  EXPECT_FALSE(operation->error());
  EXPECT_EQ(text(operation->responseData()), json);
  EXPECT_EQ(operation->totalBytesRead(), static_cast<long long>(json.size()));
}

TEST_F(ConnectionOperationTest, RedirectsAreFollowedAndCanBeRewritten) {
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  server.on("GET", "/new",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  server.on("GET", "/other",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });

  auto followed = NetHTTPRequestOperation::create(requestFor("/old"));
  followed->start();
  ASSERT_TRUE(waitFinished(followed));
  EXPECT_EQ(text(followed->responseData()), "moved");
  EXPECT_EQ(followed->response()->URL()->absoluteString(), server.url("/new"));

  auto rewritten = NetHTTPRequestOperation::create(requestFor("/old"));
  int redirects = 0;
  rewritten->setRedirectResponseBlock([&](const auto&, const URLRequest& request, const auto& redirect) {
    ++redirects;
    EXPECT_EQ(platform::asHTTPResponse(redirect)->statusCode(), 302);
    URLRequest changed = request;
    changed.setURL(Url::URLWithString(server.url("/other")));
    return std::optional<URLRequest>(changed);
  });
  rewritten->start();
  ASSERT_TRUE(waitFinished(rewritten));
  EXPECT_EQ(redirects, 1);
  EXPECT_EQ(text(rewritten->responseData()), "other");
}

TEST_F(ConnectionOperationTest, ConnectionFailuresArriveAsTheirOwnErrors) {
  // A port the test holds where nothing listens.
  const tollivance_test::PortHolder closed;
  const int closedPort = closed.port();
  auto refused = NetURLConnectionOperation::create(
      URLRequest(Url::URLWithString("http://127.0.0.1:" + std::to_string(closedPort) + "/x")));
  auto noURL = NetURLConnectionOperation::create(URLRequest());
  refused->start();
  noURL->start();
  ASSERT_TRUE(waitFinished(refused));
  ASSERT_TRUE(waitFinished(noURL));
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->code, platform::kURLErrorCannotConnectToHost);
  ASSERT_TRUE(noURL->error());
  EXPECT_EQ(noURL->error()->code, platform::kURLErrorBadURL);
}

TEST_F(ConnectionOperationTest, ChallengesAreAnsweredWithTheOperationCredential) {
  server.on("GET", "/private", [](const httplib::Request& req, httplib::Response& res) {
    // "staff:pw" in Base64.
    if (req.get_header_value("Authorization") == "Basic c3RhZmY6cHc=") {
      res.set_content("welcome", "text/plain");
    } else {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"hr\"");
      res.set_content("denied", "text/plain");
    }
  });
  auto withCredential = NetHTTPRequestOperation::create(requestFor("/private"));
  withCredential->setCredential(platform::URLCredential("staff", "pw", platform::URLCredentialPersistence::None));
  auto without = NetHTTPRequestOperation::create(requestFor("/private"));
  withCredential->start();
  without->start();
  ASSERT_TRUE(waitFinished(withCredential));
  ASSERT_TRUE(waitFinished(without));
  EXPECT_EQ(text(withCredential->responseData()), "welcome");
  EXPECT_EQ(without->HTTPResponse()->statusCode(), 401);
  EXPECT_EQ(text(without->responseData()), "denied");
}

TEST_F(ConnectionOperationTest, ArchivedOperationComesBackReadyWithItsResults) {
  server.on("GET", "/a",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
  auto operation = NetHTTPRequestOperation::create(requestFor("/a"));
  operation->start();
  ASSERT_TRUE(waitFinished(operation));

  platform::Error error;
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
      std::static_pointer_cast<const platform::Coding>(operation), &error);
  ASSERT_TRUE(archive) << error.description();
  auto decoded = std::dynamic_pointer_cast<NetHTTPRequestOperation>(
      platform::KeyedUnarchiver::unarchiveCodingObjectWithData(*archive, &error));
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_TRUE(decoded->isReady());  // a finished state is not restored
  EXPECT_FALSE(decoded->isCancelled());
  EXPECT_EQ(decoded->request().URL()->absoluteString(), server.url("/a"));
  EXPECT_EQ(text(decoded->responseData()), "body");
  EXPECT_EQ(decoded->totalBytesRead(), 4);
  ASSERT_TRUE(decoded->HTTPResponse());
  EXPECT_EQ(decoded->HTTPResponse()->statusCode(), 200);

  // A cancelled operation keeps its flag and error.
  auto cancelled = NetURLConnectionOperation::create(requestFor("/a"));
  cancelled->cancel();
  cancelled->start();
  ASSERT_TRUE(waitFinished(cancelled));
  archive =
      platform::KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const platform::Coding>(cancelled));
  ASSERT_TRUE(archive);
  auto back = std::dynamic_pointer_cast<NetURLConnectionOperation>(
      platform::KeyedUnarchiver::unarchiveCodingObjectWithData(*archive));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isCancelled());
  ASSERT_TRUE(back->error());
  EXPECT_EQ(back->error()->code, platform::kURLErrorCancelled);
}

// A request handed out without a copy is a snapshot: later changes replace it, never alter it.
TEST_F(ConnectionOperationTest, SharedRequestIsASnapshotThatChangesDoNotReach) {
  auto operation = NetHTTPRequestOperation::create(requestFor("/first"));
  std::shared_ptr<const URLRequest> first = operation->sharedRequest();
  ASSERT_TRUE(first && first->URL());
  EXPECT_EQ(first->URL()->absoluteString(), operation->request().URL()->absoluteString());

  const std::string body = "payload";
  auto stream = platform::InputStream::inputStreamWithData(Data(body.begin(), body.end()));
  operation->setInputStream(stream);
  EXPECT_FALSE(first->HTTPBodyStream());
  EXPECT_EQ(operation->sharedRequest()->HTTPBodyStream(), stream);
  EXPECT_EQ(operation->request().HTTPBodyStream(), stream);

  operation->setRequest(requestFor("/second"));
  EXPECT_EQ(first->URL()->absoluteString(), requestFor("/first").URL()->absoluteString());
  EXPECT_EQ(operation->sharedRequest()->URL()->absoluteString(), requestFor("/second").URL()->absoluteString());
  EXPECT_EQ(operation->request().URL()->absoluteString(), requestFor("/second").URL()->absoluteString());
}

TEST_F(ConnectionOperationTest, CopyIsAFreshOperationWithTheSameBlocks) {
  server.on("GET", "/c",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("copy", "text/plain"); });
  auto original = NetHTTPRequestOperation::create(requestFor("/c"));
  long long progressed = 0;
  original->setDownloadProgressBlock([&](long long chunk, long long, long long) { progressed += chunk; });
  original->setCompletionBlock([] {});
  original->start();
  ASSERT_TRUE(waitFinished(original));

  auto copy = std::dynamic_pointer_cast<NetHTTPRequestOperation>(original->copy());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isReady());
  EXPECT_FALSE(copy->responseData());
  EXPECT_FALSE(copy->completionBlock());
  copy->start();
  ASSERT_TRUE(waitFinished(copy));
  ASSERT_TRUE(platform::runMainUntil([&] { return progressed == 8; }, kWait));
}

TEST_F(ConnectionOperationTest, DescriptionMasksCredentialsInTheUrl) {
  auto operation = NetURLConnectionOperation::create(
      URLRequest(Url::URLWithString("http://127.0.0.1:9/token?password=hunter2&user=a")));
  std::string text = operation->description();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("state: isReady, cancelled: NO"), std::string::npos) << text;
}

}  // namespace

namespace {

// The operation holds one of the application's background tasks while it runs: the task ends
// when the operation finishes, and when the background time runs out the handler runs and the
// operation is cancelled.
TEST_F(ConnectionOperationTest, BackgroundTaskEndsWithTheOperationOrOnExpiry) {
  server.on("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased();
    res.set_content("late", "text/plain");
  });
  server.on("GET", "/quick",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  auto application = platform::UIApplication::sharedApplication();
  NetSetBackgroundTaskHost({});
  auto unhosted = NetURLConnectionOperation::create(requestFor("/quick"));
  unhosted->setShouldExecuteAsBackgroundTaskWithExpirationHandler(nullptr);
  EXPECT_EQ(unhosted->backgroundTaskIdentifier(), NetBackgroundTaskInvalid) << "no host, no task";
  NetUseApplicationBackgroundTasks();

  auto quick = NetURLConnectionOperation::create(requestFor("/quick"));
  quick->setShouldExecuteAsBackgroundTaskWithExpirationHandler(nullptr);
  auto task = quick->backgroundTaskIdentifier();
  ASSERT_NE(task, platform::UIBackgroundTaskInvalid);
  quick->setShouldExecuteAsBackgroundTaskWithExpirationHandler(nullptr);
  EXPECT_EQ(quick->backgroundTaskIdentifier(), task) << "one task per operation";
  EXPECT_EQ(application->openBackgroundTasks(), std::vector<platform::UIBackgroundTaskIdentifier>{task});
  quick->start();
  ASSERT_TRUE(waitFinished(quick));
  EXPECT_TRUE(application->openBackgroundTasks().empty());
  EXPECT_EQ(quick->backgroundTaskIdentifier(), platform::UIBackgroundTaskInvalid);

  auto slow = NetURLConnectionOperation::create(requestFor("/slow"));
  bool expired = false;
  slow->setShouldExecuteAsBackgroundTaskWithExpirationHandler([&] { expired = true; });
  slow->start();
  ASSERT_TRUE(server.waitForRequestCount(2));
  application->enterBackground();
  tollivance_test::clock().advance(platform::UIApplication::kBackgroundTimeAllowance);
  ASSERT_TRUE(waitFinished(slow));
  server.release();
  EXPECT_TRUE(expired);
  ASSERT_TRUE(slow->error());
  EXPECT_EQ(slow->error()->code, platform::kURLErrorCancelled);
  EXPECT_TRUE(application->openBackgroundTasks().empty());
}

// Upload progress of a body stream reaches the block on the main queue and adds up to the body.
TEST_F(ConnectionOperationTest, UploadProgressAndBodyStreams) {
  server.on("POST", "/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()) + ":" + req.body.substr(0, 5), "text/plain");
  });
  const std::string body(200000, 'u');
  URLRequest request = requestFor("/upload");
  request.setHTTPMethod("POST");
  request.setValueForHTTPHeaderField(std::to_string(body.size()), "Content-Length");
  request.setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
  auto operation = NetHTTPRequestOperation::create(request);
  operation->setInputStream(platform::InputStream::inputStreamWithData(Data(body.begin(), body.end())));
  EXPECT_TRUE(operation->inputStream());
  long long sent = 0, lastTotal = 0;
  bool allOnMain = true;
  operation->setUploadProgressBlock([&](long long written, long long total, long long) {
    sent += written;
    lastTotal = total;
    allOnMain = allOnMain && platform::Thread::isMainThread();
  });
  operation->start();
  ASSERT_TRUE(waitFinished(operation));
  platform::runMainUntilIdle();
  EXPECT_FALSE(operation->error()) << operation->error()->description();
  EXPECT_EQ(text(operation->responseData()), "200000:uuuuu");
  EXPECT_EQ(sent, static_cast<long long>(body.size()));
  EXPECT_EQ(lastTotal, static_cast<long long>(body.size()));
  EXPECT_TRUE(allOnMain);
}

// The challenge blocks replace the built-in answers; without them the URL's own user and
// password answer first, then the credential storage, then the operation's credential.
TEST_F(ConnectionOperationTest, ChallengeBlocksAndCredentialSources) {
  server.on("GET", "/private", [](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth == "Basic dXJsdXNlcjp1cmxwdw==" || auth == "Basic c3RvcmVkOnNwdw==" || auth == "Basic YmxvY2s6YnB3") {
      res.set_content("welcome " + auth.substr(6), "text/plain");
    } else {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"hr\"");
      res.set_content("denied", "text/plain");
    }
  });
  // From the URL ("urluser:urlpw"), even with a stored credential for the space.
  platform::URLProtectionSpace space("127.0.0.1", server.port(), "http", std::string("hr"),
                                     platform::kURLAuthenticationMethodHTTPBasic);
  platform::URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(
      platform::URLCredential("stored", "spw", platform::URLCredentialPersistence::ForSession), space);
  auto fromURL = NetHTTPRequestOperation::create(
      URLRequest(Url::URLWithString("http://urluser:urlpw@127.0.0.1:" + std::to_string(server.port()) + "/private")));
  fromURL->start();
  ASSERT_TRUE(waitFinished(fromURL));
  EXPECT_EQ(text(fromURL->responseData()), "welcome dXJsdXNlcjp1cmxwdw==");

  // From the storage ("stored:spw") when the URL names nobody.
  auto fromStorage = NetHTTPRequestOperation::create(requestFor("/private"));
  fromStorage->setCredential(platform::URLCredential("own", "x", platform::URLCredentialPersistence::None));
  fromStorage->start();
  ASSERT_TRUE(waitFinished(fromStorage));
  EXPECT_EQ(text(fromStorage->responseData()), "welcome c3RvcmVkOnNwdw==");

  // The blocks decide: the space is accepted and the challenge answered with "block:bpw".
  int spaces = 0, challenges = 0;
  auto withBlocks = NetHTTPRequestOperation::create(requestFor("/private"));
  withBlocks->setAuthenticationAgainstProtectionSpaceBlock(
      [&](const std::shared_ptr<platform::URLConnection>&, const platform::URLProtectionSpace& asked) {
        ++spaces;
        EXPECT_EQ(asked.realm(), std::optional<std::string>("hr"));
        return true;
      });
  withBlocks->setAuthenticationChallengeBlock(
      [&](const std::shared_ptr<platform::URLConnection>&, const platform::URLAuthenticationChallenge& challenge) {
        ++challenges;
        challenge.sender()->useCredential(
            platform::URLCredential("block", "bpw", platform::URLCredentialPersistence::None), challenge);
      });
  withBlocks->start();
  ASSERT_TRUE(waitFinished(withBlocks));
  EXPECT_EQ(text(withBlocks->responseData()), "welcome YmxvY2s6YnB3");
  EXPECT_EQ(spaces, 1);
  EXPECT_EQ(challenges, 1);

  // A block that cancels the challenge fails the load.
  auto refusing = NetHTTPRequestOperation::create(requestFor("/private"));
  refusing->setAuthenticationChallengeBlock(
      [](const std::shared_ptr<platform::URLConnection>&, const platform::URLAuthenticationChallenge& challenge) {
        challenge.sender()->cancelAuthenticationChallenge(challenge);
      });
  refusing->start();
  ASSERT_TRUE(waitFinished(refusing));
  ASSERT_TRUE(refusing->error());
  EXPECT_EQ(refusing->error()->code, platform::kURLErrorUserCancelledAuthentication);
}

// The cache-response block sees every response offered to the installed cache and decides what
// is kept.
TEST_F(ConnectionOperationTest, CacheResponseBlockDecidesWhatIsCached) {
  class KeepingCache : public platform::URLCache {
   public:
    KeepingCache() : URLCache(1 << 20, 1 << 20, "") {}
    void storeCachedResponse(const std::shared_ptr<platform::CachedURLResponse>& response, const URLRequest&) override {
      std::lock_guard<std::mutex> lock(mutex);
      stored.push_back(response);
    }
    bool storesResponses() const override { return true; }
    std::mutex mutex;
    std::vector<std::shared_ptr<platform::CachedURLResponse>> stored;
  };
  auto cache = std::make_shared<KeepingCache>();
  platform::URLCache::setSharedURLCache(cache);
  server.on("GET", "/doc",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("doc", "text/plain"); });

  for (bool keep : {false, true}) {
    auto operation = NetHTTPRequestOperation::create(requestFor("/doc"));
    int asked = 0;
    operation->setCacheResponseBlock([&](const std::shared_ptr<platform::URLConnection>&,
                                         const std::shared_ptr<platform::CachedURLResponse>& proposed)
                                         -> std::shared_ptr<platform::CachedURLResponse> {
      ++asked;
      EXPECT_EQ(std::string(proposed->data().begin(), proposed->data().end()), "doc");
      return keep ? proposed : nullptr;
    });
    operation->start();
    ASSERT_TRUE(waitFinished(operation));
    EXPECT_EQ(asked, 1);
  }
  std::lock_guard<std::mutex> lock(cache->mutex);
  EXPECT_EQ(cache->stored.size(), 1u);
}

// Connections deliver in the operation's run-loop modes: an operation limited to a mode the
// network thread does not run makes no progress until its modes include the default one.
TEST_F(ConnectionOperationTest, RunLoopModesDecideWhereCallbacksRun) {
  server.on("GET", "/doc",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("doc", "text/plain"); });
  auto defaultMode = NetURLConnectionOperation::create(requestFor("/doc"));
  defaultMode->setRunLoopModes({platform::kDefaultRunLoopMode});
  defaultMode->start();
  ASSERT_TRUE(waitFinished(defaultMode));
  EXPECT_EQ(text(defaultMode->responseData()), "doc");

  auto privateMode = NetURLConnectionOperation::create(requestFor("/doc"));
  privateMode->setRunLoopModes({"com.vantor.tollivance.private-mode"});
  privateMode->start();
  ASSERT_TRUE(server.waitForRequestCount(2));
  platform::runMainUntil([] { return false; }, 0.2);  // a bound: nothing may arrive meanwhile
  EXPECT_FALSE(privateMode->isFinished());
  EXPECT_FALSE(privateMode->response());
  privateMode->cancel();
}

// A server that never answers fails the load with the time-out error after the request's
// time-out interval.
TEST_F(ConnectionOperationTest, SilentServerTimesOut) {
  server.on("GET", "/silent", [this](const httplib::Request&, httplib::Response& res) {
    server.holdUntilReleased();
    res.set_content("late", "text/plain");
  });
  URLRequest request = requestFor("/silent");
  request.setTimeoutInterval(0.3);
  auto operation = NetHTTPRequestOperation::create(request);
  operation->start();
  ASSERT_TRUE(waitFinished(operation));
  server.release();
  ASSERT_TRUE(operation->error());
  EXPECT_EQ(operation->error()->code, platform::kURLErrorTimedOut);
}

}  // namespace
