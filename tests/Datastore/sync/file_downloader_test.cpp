// The file downloader and the plain request runner against a local HTTP server and real files.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Datastore/Store/FileDownloader.h"
#include "Datastore/Store/RestStoreRequester.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/Datastore/sync/FileContents.h"
#include "tests/support/PortHolder.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

namespace {

using platform::runMainUntil;
using platform::Url;

using sync_test::readFile;
using sync_test::writeFile;

// Dereferences the parsed URL, so the text must parse.
Url url(const std::string& text) { return *Url::URLWithString(text); }

// Records what the downloader tells its delegate, and on which thread.
class RecordingDelegate : public FileDownloaderDelegate {
 public:
  // Claiming every method makes the downloader call each callback, so a missing call shows up in
  // the counts.
  bool implements(FileDownloaderDelegateMethod) const override { return true; }
  void fileWillStartDownload() override {
    starts++;
    // onMainThread latches false once any callback arrives off the thread that built the delegate,
    // the test thread that runs the main queue.
    onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
  }
  void fileDidFinishDownload(bool finished) override {
    results.push_back(finished);
    onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
  }

  // Set when the fixture builds the delegate, which happens on the test thread.
  std::thread::id mainThread = std::this_thread::get_id();
  int starts = 0;
  std::vector<bool> results;
  bool onMainThread = true;
};

// Collects the percentages of "update_progress".
class ProgressRecorder {
 public:
  // The lambda captures this, so the destructor must remove the observer before the recorder is
  // gone.
  ProgressRecorder() {
    token_ = platform::NotificationCenter::defaultCenter().addObserverForName(
        kUpdateProgressNotification, platform::Value(), nullptr, [this](const platform::Notification& note) {
          values.push_back(note.object.floatValue());
          // Records whether each notification's object is a number, so the test can check
          // percentages are sent as numbers.
          kinds.push_back(note.object.isNumber());
        });
  }
  ~ProgressRecorder() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<float> values;
  std::vector<bool> kinds;

 private:
  platform::NotificationToken token_;
};

class FileDownloaderTest : public ::testing::Test {
 protected:
  std::string documents(const std::string& name) { return platform::Sandbox::documents() + "/" + name; }

  std::shared_ptr<FileDownloader> downloaderWithDelegate(const std::string& path) {
    auto downloader = FileDownloader::create(path);
    downloader->setDelegate(delegate_);
    return downloader;
  }

  // Results accumulate over every downloader in a test, so this waits for a running total rather
  // than a fresh one.
  bool waitForResults(std::size_t count) {
    return runMainUntil([&] { return delegate_->results.size() >= count; }, 10);
  }

  tollivance_test::TestServer server_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(FileDownloaderTest, ExistingDestinationGetsTimeStampedName) {
  // 1700000123.6 becomes 1700000124 in the names below, so the stamp is the time rounded, not
  // truncated, to whole seconds.
  tollivance_test::clock().setNow(platform::Date{1700000123.6});
  const std::string dir = platform::Sandbox::documents();
  writeFile(dir + "/report.pdf", "old");
  writeFile(dir + "/archive.tar.gz", "old");
  writeFile(dir + "/README", "old");
  writeFile(dir + "/.profile", "old");

  struct Case {
    std::string given;
    std::string expected;
  } cases[] = {
      {dir + "/report.pdf", dir + "/report_1700000124.pdf"},
      {dir + "/archive.tar.gz", dir + "/archive.tar_1700000124.gz"},
      {dir + "/README", dir + "/README_1700000124."},      // no extension: a lone dot
      {dir + "/.profile", dir + "/.profile_1700000124."},  // a leading dot is no extension
      {dir + "/new.bin", dir + "/new.bin"},                // a new path is used as given
  };
  // The name is chosen when the downloader is created: the stamp goes before the last dot, a name
  // with no dot or only a leading dot gets a trailing dot, and a free path is kept.
  for (const Case& c : cases) EXPECT_EQ(FileDownloader::create(c.given)->path(), c.expected) << c.given;
}

TEST_F(FileDownloaderTest, DownloadsIntoFileAndReportsStartAndSuccess) {
  server_.on("GET", "/files/a.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "application/octet-stream");
  });
  const std::string path = documents("a.bin");
  auto downloader = downloaderWithDelegate(path);
  downloader->downloadFileAtURL(url(server_.url("/files/a.bin")));
  ASSERT_TRUE(waitForResults(1));

  EXPECT_EQ(delegate_->starts, 1);
  EXPECT_EQ(delegate_->results, std::vector<bool>{true});
  EXPECT_TRUE(delegate_->onMainThread);
  EXPECT_EQ(downloader->responseCode(), 200);
  EXPECT_EQ(readFile(path), "0123456789");
  // No cache and the plain GET: no cookie of ours.
  auto request = server_.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->hasHeader("Cookie"));

  // A second request on the same downloader appends to the same file.
  downloader->requestWithURL(url(server_.url("/files/a.bin")), std::nullopt, std::nullopt, 30);
  ASSERT_TRUE(waitForResults(2));
  EXPECT_EQ(delegate_->results, (std::vector<bool>{true, true}));
  EXPECT_EQ(readFile(path), "01234567890123456789");
}

TEST_F(FileDownloaderTest, ProgressIsReportedPerChunkOfAnAnnouncedLength) {
  // 200 bytes announced, sent in two halves; the second half waits until the test saw the first.
  server_.on("GET", "/big", [this](const httplib::Request&, httplib::Response& res) {
    // The provider is called at offsets 0 and 100 of the 200 announced bytes; holding at 100 lets
    // the test see the first report before the second chunk.
    res.set_content_provider(200, "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 100) server_.holdUntilReleased();
      const std::string half(100, offset == 0 ? 'a' : 'b');
      sink.write(half.data(), half.size());
      return true;
    });
  });
  ProgressRecorder progress;
  const std::string path = documents("big.bin");
  auto downloader = downloaderWithDelegate(path);
  downloader->downloadFileAtURL(url(server_.url("/big")));
  ASSERT_TRUE(runMainUntil([&] { return !progress.values.empty(); }, 10));
  server_.release();
  ASSERT_TRUE(waitForResults(1));

  // Progress is a percentage of the announced length: 100 of 200 bytes gives 50.0, 200 of 200
  // gives 100.0.
  EXPECT_EQ(progress.values, (std::vector<float>{50.0f, 100.0f}));
  EXPECT_EQ(progress.kinds, (std::vector<bool>{true, true}));
  EXPECT_EQ(delegate_->results, std::vector<bool>{true});
  EXPECT_EQ(readFile(path), std::string(100, 'a') + std::string(100, 'b'));
}

TEST_F(FileDownloaderTest, UnknownLengthPostsNoProgress) {
  server_.on("GET", "/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // Three 100-byte parts are sent, at offsets 0, 100 and 200, and the stream ends at 300, with
      // no length announced.
      if (offset < 300) {
        const std::string part(100, 'c');
        sink.write(part.data(), part.size());
      } else {
        sink.done();
      }
      return true;
    });
  });
  ProgressRecorder progress;
  const std::string path = documents("chunked.bin");
  auto downloader = downloaderWithDelegate(path);
  downloader->downloadFileAtURL(url(server_.url("/chunked")));
  ASSERT_TRUE(waitForResults(1));
  EXPECT_TRUE(progress.values.empty());
  EXPECT_EQ(delegate_->results, std::vector<bool>{true});
  EXPECT_EQ(readFile(path).size(), 300u);
}

TEST_F(FileDownloaderTest, FailedDownloadsLeaveTheDestinationAsItWas) {
  server_.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  server_.on("GET", "/good", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("good", "application/octet-stream");
  });
  server_.on("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but returns false after 7, so the connection ends with the body short
    // of its length.
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write("partial", 7);
                               return true;
                             });
  });
  // An error page never lands at the destination.
  const std::string path = documents("missing.bin");
  auto downloader = downloaderWithDelegate(path);
  downloader->downloadFileAtURL(url(server_.url("/missing")));
  ASSERT_TRUE(waitForResults(1));
  EXPECT_EQ(delegate_->results, std::vector<bool>{false});
  EXPECT_EQ(downloader->responseCode(), 404);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A body cut short of its length: no partial file.
  auto cut = downloaderWithDelegate(documents("cut.bin"));
  cut->downloadFileAtURL(url(server_.url("/cut")));
  ASSERT_TRUE(waitForResults(2));
  EXPECT_FALSE(delegate_->results[1]);
  EXPECT_FALSE(std::filesystem::exists(documents("cut.bin")));

  // A failed request appended to an earlier download cuts the file back to that download.
  const std::string appended = documents("appended.bin");
  auto twice = downloaderWithDelegate(appended);
  twice->downloadFileAtURL(url(server_.url("/good")));
  ASSERT_TRUE(waitForResults(3));
  twice->requestWithURL(url(server_.url("/missing")), std::nullopt, std::nullopt, 30);
  ASSERT_TRUE(waitForResults(4));
  // The results span all three downloaders in this test: 404, cut body, good download, then the
  // failed appended request.
  EXPECT_EQ(delegate_->results, (std::vector<bool>{false, false, true, false}));
  // The failed second request leaves the file as the first download wrote it, with nothing of the
  // error page appended.
  EXPECT_EQ(readFile(appended), "good");
}

TEST_F(FileDownloaderTest, FailuresEndAsFailed) {
  server_.on("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
    server_.holdUntilReleased();
    res.set_content("late", "text/plain");
  });

  // Cancelled while the server holds the answer.
  auto downloader = downloaderWithDelegate(documents("slow.bin"));
  downloader->downloadFileAtURL(url(server_.url("/slow")));
  ASSERT_TRUE(server_.waitForRequestCount(1));
  downloader->cancelDownload();
  // The failure is reported while the server still holds the answer, before release.
  ASSERT_TRUE(waitForResults(1));
  server_.release();
  EXPECT_EQ(delegate_->results, std::vector<bool>{false});

  // A destination that cannot be written: the first chunk cancels the download.
  auto unwritable = downloaderWithDelegate(documents("no-such-folder/x.bin"));
  server_.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  unwritable->downloadFileAtURL(url(server_.url("/ok")));
  ASSERT_TRUE(waitForResults(2));
  EXPECT_FALSE(delegate_->results[1]);

  // Nobody listening on the port (one the test holds).
  const tollivance_test::PortHolder closed;
  const int closedPort = closed.port();
  auto refused = downloaderWithDelegate(documents("refused.bin"));
  refused->downloadFileAtURL(url("http://127.0.0.1:" + std::to_string(closedPort) + "/x"));
  ASSERT_TRUE(waitForResults(3));
  EXPECT_FALSE(delegate_->results[2]);
  // A start is reported for every download, including the ones that fail.
  EXPECT_EQ(delegate_->starts, 3);
}

TEST_F(FileDownloaderTest, SendsHeadersAndCookieAndKeepsTheServersCookie) {
  // The registered resource endpoint is on server_, while elsewhere below listens on another port.
  platform::UserDefaults::standardUserDefaults().registerDefaults(
      platform::Dictionary{{"resourceEndpoint", platform::Value(server_.url("/api/"))}});
  rest_token::setObject(platform::Value("sid=old"), rest_token::kCookie);
  server_.on("GET", "/cookie", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=new; Path=/");
    res.set_content("ok", "text/plain");
  });
  auto downloader = downloaderWithDelegate(documents("cookie.txt"));
  platform::Dictionary headers;
  headers.set("X-Client", platform::Value("tollivance"));
  downloader->requestWithURL(url(server_.url("/cookie")), headers, std::string("session=abc"), 30);
  ASSERT_TRUE(waitForResults(1));

  auto request = server_.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("X-Client"), "tollivance");
  EXPECT_EQ(request->header("Cookie"), "session=abc");
  // The whole Set-Cookie value, attributes included, replaces the stored cookie.
  EXPECT_EQ(rest_token::stringForKey(rest_token::kCookie), "sid=new; Path=/");

  // Another server's cookie never becomes the session cookie.
  tollivance_test::TestServer elsewhere;
  elsewhere.on("GET", "/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=planted");
    res.set_content("data", "application/octet-stream");
  });
  auto download = downloaderWithDelegate(documents("elsewhere.bin"));
  download->downloadFileAtURL(url(elsewhere.url("/file")));
  ASSERT_TRUE(waitForResults(2));
  EXPECT_EQ(rest_token::stringForKey(rest_token::kCookie), "sid=new; Path=/");
  auto requester = RestStoreRequester::create();
  requester->requestWithURL(url(elsewhere.url("/file")), std::nullopt, std::nullopt, 30);
  // The plain requester also leaves the stored cookie alone for a server other than server_.
  ASSERT_TRUE(runMainUntil([&] { return !requester->isLoading(); }, 10));
  EXPECT_EQ(rest_token::stringForKey(rest_token::kCookie), "sid=new; Path=/");
}

TEST_F(FileDownloaderTest, RequesterCollectsTheBodyAndKeepsTheCookie) {
  // Registers the authorization endpoint on server_; the requester then stores sid=r1 from it.
  platform::UserDefaults::standardUserDefaults().registerDefaults(
      platform::Dictionary{{"authorizationEndpoint", platform::Value(server_.url("/oauth/"))}});
  // Atomic because the handler runs on a server thread while the test reads on its own.
  std::atomic<int> served{0};
  server_.on("GET", "/body", [&served](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=r1");
    const bool first = ++served == 1;
    // The first body echoes the Cookie header the server received, so the test sees that "c=1" was
    // sent.
    res.set_content(first ? "body:" + req.get_header_value("Cookie") : std::string("second"), "text/plain");
  });
  auto requester = RestStoreRequester::create();
  requester->requestWithURL(url(server_.url("/body")), std::nullopt, std::string("c=1"), 30);
  ASSERT_TRUE(runMainUntil([&] { return !requester->isLoading(); }, 10));
  EXPECT_EQ(requester->responseCode(), 200);
  const platform::Data body = requester->data();
  EXPECT_EQ(std::string(body.begin(), body.end()), "body:c=1");
  EXPECT_EQ(rest_token::stringForKey(rest_token::kCookie), "sid=r1");

  // A new request starts with an empty body.
  requester->requestWithURL(url(server_.url("/body")), std::nullopt, std::nullopt, 30);
  ASSERT_TRUE(runMainUntil([&] { return !requester->isLoading(); }, 10));
  const platform::Data second = requester->data();
  // Only "second", with nothing left from the first answer, so each request starts from an empty
  // body.
  EXPECT_EQ(std::string(second.begin(), second.end()), "second");
}

TEST_F(FileDownloaderTest, NetworkErrorPopupGoesToThePresenterOnTheMainQueue) {
  struct Shown {
    std::string title, message, button;
  };
  std::vector<Shown> shown;
  datastore::setNetworkErrorPopupPresenter([&](const std::string& t, const std::string& m, const std::string& b) {
    shown.push_back({t, m, b});
  });
  auto downloader = FileDownloader::create(documents("popup.bin"));
  // A call with no message shows nothing; only the call with a message reaches the presenter, and
  // the size check below counts this.
  downloader->displayNetworkErrorPopupWithMessage(std::nullopt);
  downloader->displayNetworkErrorPopupWithMessage(std::string("网络错误"));
  EXPECT_TRUE(shown.empty());  // not before the main queue runs
  ASSERT_TRUE(runMainUntil([&] { return !shown.empty(); }));
  // Drains whatever is still queued so a second popup, had one been queued, would be counted.
  platform::runMainUntilIdle();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "");
  EXPECT_EQ(shown[0].message, "网络错误");
  // The popup has an empty title and the button "OK".
  EXPECT_EQ(shown[0].button, "OK");
}

}  // namespace
