// The image manager over the real cache and downloader with the local HTTP server: cache levels
// before downloads, the failed-URL list and its retry option, shared downloads and their
// cancellation, refresh, the delegate's veto and transform.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "network/images/ImgConstants.h"
#include "network/images/ImgManager.h"
#include "network/images/PersistentURLCache.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"
#include "platform/net/URLError.h"
#include "tests/support/TestSupport.h"
#include "tests/network/images/ImageFixtures.h"
#include "tests/network/images/ServerSupport.h"

using namespace platform;
using namespace images_test;

namespace {

// Snapshot of one completion call, with fields in the block's argument order so push_back can
// brace-initialise it, plus whether it ran on the main thread.
struct Call {
  std::shared_ptr<UIImage> image;
  std::optional<Error> error;
  ImgCacheLocation cacheType;
  bool finished;
  std::optional<Url> url;
  bool onMainThread;
};

// Records the completed calls of one request (always made on the main thread).
struct Calls {
  std::vector<Call> calls;
  // The block captures this, so the Calls object must outlive every call of the block or the
  // request must be cancelled first.
  ImgCompletionWithFinishedBlock block() {
    return [this](const std::shared_ptr<UIImage>& image, const std::optional<Error>& error, ImgCacheLocation type,
                  bool finished, const std::optional<Url>& url) {
      // The thread is checked at the moment of the call, which lets tests assert that delivery
      // happened on the main thread.
      calls.push_back({image, error, type, finished, url, Thread::isMainThread()});
    };
  }
  // Pumps the main loop until at least n calls are recorded; its result is runMainUntil's, which
  // the tests assert true.
  bool waitFor(std::size_t n) {
    return runMainUntil([&] { return calls.size() >= n; });
  }
};

// Each test gets its own local server but uses the shared manager and cache singletons rather than
// private instances.
class ManagerTest : public ::testing::Test {
 protected:
  tollivance_test::TestServer server;
  std::shared_ptr<ImgManager> manager = ImgManager::sharedManager();
  std::shared_ptr<ImgCache> cache = ImgCache::sharedImageCache();

  void SetUp() override {
    // The fixture decodes to a 16x16 image, as the first test checks.
    serveBytes(server, "/photo.jpg", fixture("quadrants.jpg"), "image/jpeg");
    serveBytes(server, "/anim.gif", fixture("animated.gif"), "image/gif");
    server.on("GET", "/missing.png", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    // Answers with an HTML body under an image name, used to show that a body that is not an image
    // counts as a failure.
    server.on("GET", "/page.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>sign in</html>", "text/html");
    });
  }

  // The full URL string is the cache key used with the default key filter; the first test finds
  // the downloaded file at the default path for this key.
  std::string key(const std::string& path) { return server.url(path); }

  // Waits until the io queue has written everything queued so far.
  void drainIoQueue() {
    // A lookup for a dummy key is queued on the io queue behind earlier writes, so its answer
    // arrives only after those writes are done.
    bool done = false;
    cache->diskImageExistsWithKey("drain", [&](bool) { done = true; });
    ASSERT_TRUE(runMainUntil([&] { return done; }));
  }
};

// Delegate that always says it implements the should-download question and implements the
// transform only when transforms is set; counters are atomic so the test can read them whatever
// thread the manager calls from.
class RecordingDelegate : public ImgManagerDelegate {
 public:
  bool veto = false;
  bool transforms = false;
  std::shared_ptr<UIImage> replacement;
  std::atomic<int> asked{0};
  std::atomic<int> transformed{0};

  bool implements(ImgManagerDelegateMethod method) const override {
    return method == ImgManagerDelegateMethod::ShouldDownloadImageForURL ||
           (transforms && method == ImgManagerDelegateMethod::TransformDownloadedImage);
  }
  bool imageManagerShouldDownloadImageForURL(ImgManager&, const std::optional<Url>&) override {
    ++asked;
    return !veto;
  }
  std::shared_ptr<UIImage> imageManagerTransformDownloadedImage(ImgManager&, const std::shared_ptr<UIImage>&,
                                                                const std::optional<Url>&) override {
    ++transformed;
    // replacement may be null, which a later test uses to show that a transform answering nothing
    // drops the image.
    return replacement;
  }
};

}  // namespace

// Each of the three requests for the same URL is answered from a different place: the network
// first (cacheType None), then memory, then disk after the memory level is cleared, and the server
// still sees a single request.
TEST_F(ManagerTest, DownloadStoresInBothLevelsAndLaterRequestsHitTheCache) {
  const Url url = urlOf(server, "/photo.jpg");
  Calls first;
  manager->downloadImageWithURL(url, 0, nullptr, first.block());
  // True right after the call because the operation is registered before the call returns.
  EXPECT_TRUE(manager->isRunning());
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(first.calls[0].image);
  EXPECT_EQ(first.calls[0].cacheType, ImgCacheLocation::None);
  EXPECT_TRUE(first.calls[0].finished);
  EXPECT_EQ(first.calls[0].url, std::optional<Url>(url));
  EXPECT_TRUE(first.calls[0].onMainThread);
  EXPECT_EQ(first.calls[0].image->size(), CGSizeMake(16, 16));
  // The operation is removed only after the completion call, so this wait is needed before the
  // cache-hit checks.
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));

  // Memory: answered before the call returns.
  Calls memory;
  manager->downloadImageWithURL(url, 0, nullptr, memory.block());
  // Checked without waiting: the memory answer is synchronous.
  ASSERT_EQ(memory.calls.size(), 1u);
  EXPECT_EQ(memory.calls[0].cacheType, ImgCacheLocation::Memory);
  // The same pointer, so the memory cache holds the very image object that was delivered.
  EXPECT_EQ(memory.calls[0].image, first.calls[0].image);

  // Disk: the downloaded bytes were written unchanged.
  drainIoQueue();
  // The file written for the key holds exactly the downloaded bytes.
  EXPECT_EQ(FileManager::defaultManager().contentsAtPath(cache->defaultCachePathForKey(key("/photo.jpg"))),
            std::optional<Data>(fixture("quadrants.jpg")));
  EXPECT_TRUE(manager->cachedImageExistsForURL(url));
  cache->clearMemory();
  // Still true with memory cleared because the check falls through to disk.
  EXPECT_TRUE(manager->cachedImageExistsForURL(url));
  EXPECT_TRUE(manager->diskImageExistsForURL(url));
  Calls disk;
  manager->downloadImageWithURL(url, 0, nullptr, disk.block());
  // The disk answer is asynchronous, so nothing has arrived when the call returns.
  EXPECT_TRUE(disk.calls.empty());
  ASSERT_TRUE(disk.waitFor(1));
  EXPECT_EQ(disk.calls[0].cacheType, ImgCacheLocation::Disk);
  EXPECT_EQ(disk.calls[0].image->size(), CGSizeMake(16, 16));
  // One request for three deliveries: the later two never touched the network.
  EXPECT_EQ(server.requestCount(), 1u);

  std::optional<bool> exists;
  manager->cachedImageExistsForURL(url, [&](bool e) { exists = e; });
  EXPECT_FALSE(exists);  // always answered later, on the main queue
  ASSERT_TRUE(runMainUntil([&] { return exists.has_value(); }));
  EXPECT_TRUE(*exists);
}

// A 404 puts the URL on the failed list; later plain requests are refused synchronously,
// ImgRetryFailed bypasses the list, and an undecodable body is listed too.
TEST_F(ManagerTest, FailedURLsAreRefusedUntilRetried) {
  const Url missing = urlOf(server, "/missing.png");
  Calls first;
  manager->downloadImageWithURL(missing, 0, nullptr, first.block());
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(first.calls[0].error);
  EXPECT_EQ(first.calls[0].error->domain, kURLErrorDomain);
  // The HTTP status becomes the error code in the URL error domain.
  EXPECT_EQ(first.calls[0].error->code, 404);
  EXPECT_EQ(first.calls[0].cacheType, ImgCacheLocation::None);
  // The URL joins the list right after the answer, before the request ends.
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  EXPECT_EQ(manager->failedURLs(), std::vector<Url>{missing});

  // Refused at once, without a request.
  Calls second;
  manager->downloadImageWithURL(missing, 0, nullptr, second.block());
  ASSERT_EQ(second.calls.size(), 1u);
  // The refusal uses the file-does-not-exist code instead of repeating the 404.
  EXPECT_EQ(second.calls[0].error->code, kURLErrorFileDoesNotExist);
  EXPECT_EQ(second.calls[0].url, std::optional<Url>(missing));
  EXPECT_EQ(server.requestCount(), 1u);

  Calls retried;
  manager->downloadImageWithURL(missing, ImgRetryFailed, nullptr, retried.block());
  ASSERT_TRUE(retried.waitFor(1));
  EXPECT_EQ(retried.calls[0].error->code, 404);
  // The retry really hits the server again.
  EXPECT_EQ(server.requestCount(), 2u);

  // A body that is no image fails the same way and is remembered too.
  Calls page;
  manager->downloadImageWithURL(urlOf(server, "/page.png"), 0, nullptr, page.block());
  ASSERT_TRUE(page.waitFor(1));
  EXPECT_EQ(page.calls[0].error->domain, ImgErrorDomain);
  EXPECT_EQ(page.calls[0].error->localizedDescription(), "Downloaded image has 0 pixels");
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  // Two entries: the page URL plus the missing one, which is not listed twice although it failed
  // twice.
  EXPECT_EQ(manager->failedURLs().size(), 2u);
}

TEST_F(ManagerTest, FailedURLIsListedBeforeTheBlockRuns) {
  const Url missing = urlOf(server, "/missing.png");
  std::optional<bool> listedInBlock;
  Calls again;
  Calls first;
  manager->downloadImageWithURL(missing, 0, nullptr,
                                [&](const std::shared_ptr<UIImage>&, const std::optional<Error>& error,
                                    ImgCacheLocation, bool, const std::optional<Url>&) {
                                  ASSERT_TRUE(error);
                                  const auto urls = manager->failedURLs();
                                  listedInBlock = std::find(urls.begin(), urls.end(), missing) != urls.end();
                                  // A retry from inside the block is refused without a request.
                                  manager->downloadImageWithURL(missing, 0, nullptr, again.block());
                                  // An empty entry only marks that the block ran, so first.waitFor
                                  // can see it; the arguments are checked inside the block
                                  // instead.
                                  first.calls.push_back({});
                                });
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(again.waitFor(1));
  EXPECT_EQ(listedInBlock, std::optional<bool>(true));
  ASSERT_TRUE(again.calls[0].error);
  EXPECT_EQ(again.calls[0].error->code, kURLErrorFileDoesNotExist);
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  // The nested request from inside the block never reached the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ManagerTest, TimedOutDownloadsAreNotRemembered) {
  auto gate = std::make_shared<Gate>();
  server.on("GET", "/slow.png", [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content("x", "image/png");
  });
  // The handler blocks on the gate, so with a 0.3 second timeout the request times out first.
  manager->imageDownloader()->setDownloadTimeout(0.3);
  Calls calls;
  manager->downloadImageWithURL(urlOf(server, "/slow.png"), 0, nullptr, calls.block());
  ASSERT_TRUE(calls.waitFor(1));
  // Opened only after the error so the blocked server thread can finish.
  gate->open();
  ASSERT_TRUE(calls.calls[0].error);
  EXPECT_EQ(calls.calls[0].error->code, kURLErrorTimedOut);
  // A timeout is not treated as a permanent failure, so the URL is not listed.
  EXPECT_TRUE(manager->failedURLs().empty());
}

TEST_F(ManagerTest, MissingOrMalformedURLsFailAtOnce) {
  struct Case {
    const char* what;
    // Value holds any type; the cases are null, a number and a string that does not parse as a
    // URL.
    Value url;
  } cases[] = {{"null", Value()}, {"number", Value(42)}, {"not a URL", Value("http://[broken")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Calls calls;
    auto handle = manager->downloadImageWithURL(c.url, 0, nullptr, calls.block());
    // A handle is returned even when the request fails at once.
    EXPECT_NE(handle, nullptr);
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].error->domain, kURLErrorDomain);
    EXPECT_EQ(calls.calls[0].error->code, kURLErrorFileDoesNotExist);
    // No URL is reported because none could be made from the value.
    EXPECT_FALSE(calls.calls[0].url);
    EXPECT_TRUE(calls.calls[0].finished);
  }
  // None of the failed requests left an operation running.
  EXPECT_FALSE(manager->isRunning());

  // A string that is a URL works like the URL.
  Calls fromString;
  manager->downloadImageWithURL(Value(server.url("/photo.jpg")), 0, nullptr, fromString.block());
  ASSERT_TRUE(fromString.waitFor(1));
  ASSERT_TRUE(fromString.calls[0].image);
  EXPECT_EQ(fromString.calls[0].url, std::optional<Url>(urlOf(server, "/photo.jpg")));
}

TEST_F(ManagerTest, CancellingOneOfTwoSharedRequestsLeavesTheOtherItsImage) {
  auto gate = std::make_shared<Gate>();
  // A 5x5 image, distinct from the 16x16 fixture, so the size proves which download was delivered.
  const std::string png = asString(pngData(5, 5));
  server.on("GET", "/shared.png", [gate, png](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content(png, "image/png");
  });
  const Url url = urlOf(server, "/shared.png");

  // The first request's handle is the one that started the download.
  Calls first, second, third;
  auto firstHandle = manager->downloadImageWithURL(url, 0, nullptr, first.block());
  auto secondHandle = manager->downloadImageWithURL(url, 0, nullptr, second.block());
  // Both disk lookups must have answered, so the second request has joined the download before
  // the first is cancelled (otherwise the cancel ends the download and the second starts anew).
  drainIoQueue();
  // Waits until the server has the request, so the download is in flight when the first handle is
  // cancelled.
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 1; }));
  firstHandle->cancel();
  // The third request joins the same download and is cancelled at once; neither cancel stops the
  // download while the second request still waits on it.
  auto thirdHandle = manager->downloadImageWithURL(url, 0, nullptr, third.block());
  thirdHandle->cancel();
  gate->open();
  ASSERT_TRUE(second.waitFor(1));
  // Flushes any late deliveries so the empty checks below are meaningful.
  runMainUntilIdle();
  EXPECT_TRUE(first.calls.empty());
  EXPECT_TRUE(third.calls.empty());
  ASSERT_TRUE(second.calls[0].image);
  EXPECT_EQ(second.calls[0].image->size(), CGSizeMake(5, 5));
  // All three requests shared one download.
  EXPECT_EQ(server.requestCount(), 1u);
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
}

TEST_F(ManagerTest, CancellingTheOnlyRequestStopsTheDownload) {
  auto gate = std::make_shared<Gate>();
  server.on("GET", "/slow.png", [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content("x", "image/png");
  });
  Calls calls;
  auto handle = manager->downloadImageWithURL(urlOf(server, "/slow.png"), 0, nullptr, calls.block());
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 1; }));
  handle->cancel();
  // Cancelling ends the operation synchronously.
  EXPECT_FALSE(manager->isRunning());
  // The downloader's count falling to zero shows that the cancel also stopped the download itself.
  ASSERT_TRUE(runMainUntil([&] { return manager->imageDownloader()->currentDownloadCount() == 0; }));
  gate->open();
  runMainUntilIdle();
  EXPECT_TRUE(calls.calls.empty());
  // A cancelled download is not recorded as a failure.
  EXPECT_TRUE(manager->failedURLs().empty());
}

TEST_F(ManagerTest, CancellingBeforeTheDiskAnswersStopsEverything) {
  // Stored and then dropped from memory, so the lookup must go to disk.
  cache->storeImage(solidImage(4, 4), key("/photo.jpg"));
  drainIoQueue();
  cache->clearMemory();
  // With the io queue suspended, the disk lookup cannot answer before the cancel below.
  cache->ioQueue().suspend();
  Calls calls;
  auto handle = manager->downloadImageWithURL(urlOf(server, "/photo.jpg"), 0, nullptr, calls.block());
  handle->cancel();
  cache->ioQueue().resume();
  drainIoQueue();
  runMainUntilIdle();
  EXPECT_TRUE(calls.calls.empty());
  // No request at all: the cancel also prevented the download that would follow the disk answer.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(manager->isRunning());
}

TEST_F(ManagerTest, RefreshDeliversTheCachedImageThenTheDownloadedOne) {
  const Url url = urlOf(server, "/photo.jpg");
  // A 2x2 image, so it can be told apart from the 16x16 download.
  auto stale = solidImage(2, 2);
  cache->storeImage(stale, key("/photo.jpg"), false);
  Calls calls;
  manager->downloadImageWithURL(url, ImgRefreshCached, nullptr, calls.block());
  // The cached image arrives synchronously, before the refresh download.
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].image, stale);
  EXPECT_EQ(calls.calls[0].cacheType, ImgCacheLocation::Memory);
  // The second call carries the downloaded image, with cacheType None.
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(calls.calls[1].cacheType, ImgCacheLocation::None);
  EXPECT_EQ(calls.calls[1].image->size(), CGSizeMake(16, 16));
  // The downloaded image replaces the stale one in memory.
  EXPECT_EQ(cache->imageFromMemoryCacheForKey(key("/photo.jpg")), calls.calls[1].image);
}

TEST_F(ManagerTest, DelegateVetoesDownloads) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->veto = true;
  manager->setDelegate(delegate);

  Calls nothing;
  manager->downloadImageWithURL(urlOf(server, "/photo.jpg"), 0, nullptr, nothing.block());
  ASSERT_TRUE(nothing.waitFor(1));
  // A veto completes with no image and no error, and finished set.
  EXPECT_FALSE(nothing.calls[0].image);
  EXPECT_FALSE(nothing.calls[0].error);
  EXPECT_EQ(nothing.calls[0].cacheType, ImgCacheLocation::None);
  EXPECT_TRUE(nothing.calls[0].finished);

  // A refresh that is vetoed delivers the cached image once.
  auto cached = solidImage(3, 3);
  cache->storeImage(cached, key("/photo.jpg"), false);
  Calls refresh;
  manager->downloadImageWithURL(urlOf(server, "/photo.jpg"), ImgRefreshCached, nullptr, refresh.block());
  runMainUntilIdle();
  // One call only: the cached image, with no download after it.
  ASSERT_EQ(refresh.calls.size(), 1u);
  EXPECT_EQ(refresh.calls[0].image, cached);
  EXPECT_EQ(server.requestCount(), 0u);
  // Asked once per request, the refresh included.
  EXPECT_EQ(delegate->asked.load(), 2);

  // A delegate that has gone away reads as none.
  delegate.reset();
  Calls after;
  manager->downloadImageWithURL(urlOf(server, "/anim.gif"), 0, nullptr, after.block());
  ASSERT_TRUE(after.waitFor(1));
  // With the delegate gone, nothing vetoes and the download proceeds.
  EXPECT_TRUE(after.calls[0].image);
}

TEST_F(ManagerTest, TransformedImagesAreCachedAndDeliveredButAnimationsAreLeftAlone) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->transforms = true;
  delegate->replacement = solidImage(1, 1, 0, 0, 255);
  manager->setDelegate(delegate);

  Calls still;
  manager->downloadImageWithURL(urlOf(server, "/photo.jpg"), 0, nullptr, still.block());
  ASSERT_TRUE(still.waitFor(1));
  // The delivered image is the replacement object itself.
  EXPECT_EQ(still.calls[0].image, delegate->replacement);
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  Calls later;
  manager->downloadImageWithURL(urlOf(server, "/photo.jpg"), 0, nullptr, later.block());
  // The memory hit is synchronous and holds the transformed image.
  ASSERT_EQ(later.calls.size(), 1u);
  EXPECT_EQ(later.calls[0].image, delegate->replacement);
  // Re-encoded from the replacement, not the downloaded bytes.
  drainIoQueue();
  auto written = FileManager::defaultManager().contentsAtPath(cache->defaultCachePathForKey(key("/photo.jpg")));
  ASSERT_TRUE(written);
  // The bytes on disk differ from the downloaded fixture.
  EXPECT_NE(*written, fixture("quadrants.jpg"));

  Calls animated;
  manager->downloadImageWithURL(urlOf(server, "/anim.gif"), 0, nullptr, animated.block());
  ASSERT_TRUE(animated.waitFor(1));
  ASSERT_TRUE(animated.calls[0].image);
  // Four frames survive and the count stays at 1 (only the photo), so the animated image skipped
  // the transform.
  EXPECT_EQ(animated.calls[0].image->images().size(), 4u);
  EXPECT_EQ(delegate->transformed.load(), 1);

  // A transform that answers nothing: nothing delivered, nothing stored.
  delegate->replacement = nullptr;
  // A route added mid-test, so this download is fresh and not cached.
  serveBytes(server, "/other.png", pngData(2, 2), "image/png");
  Calls dropped;
  manager->downloadImageWithURL(urlOf(server, "/other.png"), 0, nullptr, dropped.block());
  ASSERT_TRUE(dropped.waitFor(1));
  EXPECT_FALSE(dropped.calls[0].image);
  EXPECT_FALSE(dropped.calls[0].error);
  // The dropped image was not stored in memory either.
  EXPECT_FALSE(cache->imageFromMemoryCacheForKey(key("/other.png")));
}

TEST_F(ManagerTest, MemoryOnlyOptionKeyFilterAndCancelAll) {
  manager->setCacheKeyFilter([](const std::optional<Url>& url) -> std::optional<std::string> {
    if (!url) return std::nullopt;
    // The key keeps only the path, so host and port do not affect it.
    return "img:" + url->path();
  });
  EXPECT_EQ(manager->cacheKeyForURL(urlOf(server, "/photo.jpg")), std::optional<std::string>("img:/photo.jpg"));
  Calls calls;
  manager->downloadImageWithURL(urlOf(server, "/photo.jpg"), ImgCacheMemoryOnly, nullptr, calls.block());
  ASSERT_TRUE(calls.waitFor(1));
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  drainIoQueue();
  EXPECT_TRUE(cache->imageFromMemoryCacheForKey("img:/photo.jpg"));
  // The synchronous overload reports no file: the memory-only option skipped the disk.
  EXPECT_FALSE(cache->diskImageExistsWithKey("img:/photo.jpg"));

  // Saving uses the same key filter, giving "img:/saved.png".
  manager->saveImageToCache(solidImage(2, 2), urlOf(server, "/saved.png"));
  drainIoQueue();
  EXPECT_TRUE(cache->diskImageExistsWithKey("img:/saved.png"));

  auto gate = std::make_shared<Gate>();
  // The pattern matches both /slow/1.png and /slow/2.png.
  server.on("GET", "/slow/(\\d).png", [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content("x", "image/png");
  });
  Calls a, b;
  manager->downloadImageWithURL(urlOf(server, "/slow/1.png"), 0, nullptr, a.block());
  manager->downloadImageWithURL(urlOf(server, "/slow/2.png"), 0, nullptr, b.block());
  // At least 3 because the earlier photo download already counted as one request.
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 3; }));
  EXPECT_EQ(manager->runningOperations().size(), 2u);
  // Cancels both operations at once; neither block is called afterwards.
  manager->cancelAll();
  EXPECT_FALSE(manager->isRunning());
  gate->open();
  ASSERT_TRUE(runMainUntil([&] { return manager->imageDownloader()->currentDownloadCount() == 0; }));
  runMainUntilIdle();
  EXPECT_TRUE(a.calls.empty());
  EXPECT_TRUE(b.calls.empty());
}

TEST_F(ManagerTest, OlderCompletionShapeDropsTheURL) {
  std::optional<ImgCacheLocation> type;
  std::shared_ptr<UIImage> image;
  cache->storeImage(solidImage(2, 2), key("/photo.jpg"), false);
  // The four-argument block has no URL parameter.
  manager->downloadWithURL(
      urlOf(server, "/photo.jpg"), 0, nullptr,
      [&](const std::shared_ptr<UIImage>& i, const std::optional<Error>&, ImgCacheLocation t, bool) {
        image = i;
        type = t;
      });
  // Set before the call returns because the memory hit is synchronous.
  EXPECT_EQ(type, std::optional<ImgCacheLocation>(ImgCacheLocation::Memory));
  EXPECT_TRUE(image);
}

// With the persistent URL cache installed, a refresh whose answer the URL cache still holds
// fresh costs no download and delivers the cached image once; a stale one is confirmed by the
// server (304) with the same single delivery.
TEST_F(ManagerTest, RefreshAnsweredByTheURLCacheDeliversOnce) {
  // Installed as the shared URL cache, so the downloader's HTTP responses are stored and answered
  // through it.
  auto urlCache =
      PersistentURLCache::create(512 * 1024, 10 * 1024 * 1024, PersistentURLCache::defaultCachePath(), true);
  URLCache::setSharedURLCache(urlCache);
  std::string body;
  {
    auto bytes = fixture("quadrants.jpg");
    body.assign(bytes.begin(), bytes.end());
  }
  std::atomic<int> downloads{0};
  std::atomic<int> confirmations{0};
  // Formats the Date header in HTTP form, so freshness is measured from the time of the response.
  const DateFormatter httpDate("EEE, dd MMM yyyy HH:mm:ss 'GMT'", Locale("en_US"), TimeZone::GMT());
  server.on("GET", "/cached.jpg", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Date", httpDate.stringFromDate(Date::now()));
    res.set_header("Cache-Control", "max-age=600");
    res.set_header("ETag", "\"q1\"");
    // A conditional request with the matching ETag gets a 304 with no body.
    if (req.get_header_value("If-None-Match") == "\"q1\"") {
      ++confirmations;
      res.status = 304;
      return;
    }
    ++downloads;
    res.set_content(body, "image/jpeg");
  });
  const Url url = urlOf(server, "/cached.jpg");
  Calls first;
  manager->downloadImageWithURL(url, ImgRefreshCached, nullptr, first.block());
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(first.calls[0].image);
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  // Waits for the URL cache's writes before checking that the response is stored.
  urlCache->ioQueue()->waitUntilAllOperationsAreFinished();
  ASSERT_TRUE(urlCache->isCached(url));

  Calls again;
  manager->downloadImageWithURL(url, ImgRefreshCached, nullptr, again.block());
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  runMainUntilIdle();
  ASSERT_EQ(again.calls.size(), 1u);
  // The single delivery comes from the image cache; the refresh found the URL cache entry still
  // fresh and made no request.
  EXPECT_NE(again.calls[0].cacheType, ImgCacheLocation::None);
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(confirmations.load(), 0);

  // Moves the test clock 601 seconds, just past max-age=600, so the stored response is stale and
  // must be confirmed with If-None-Match.
  tollivance_test::clock().advance(601);
  Calls stale;
  manager->downloadImageWithURL(url, ImgRefreshCached, nullptr, stale.block());
  ASSERT_TRUE(runMainUntil([&] { return !manager->isRunning(); }));
  runMainUntilIdle();
  // The 304 confirmation still yields a single delivery and no second full download.
  EXPECT_EQ(stale.calls.size(), 1u);
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(confirmations.load(), 1);
}

TEST_F(ManagerTest, EachDownloadUsesItsOwnTransformAndAGoneOwnerLeavesTheImage) {
  // A delegate in the shared slot is not asked for downloads that bring their own transform.
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->transforms = true;
  delegate->replacement = solidImage(1, 1, 0, 0, 255);
  manager->setDelegate(delegate);
  serveBytes(server, "/a.png", pngData(8, 4), "image/png");
  serveBytes(server, "/b.png", pngData(8, 4), "image/png");
  // Distinct sizes and colours show which transform produced each result.
  auto halfA = solidImage(4, 2, 255, 0, 0);
  auto halfB = solidImage(2, 1, 0, 255, 0);

  // Two downloads at once, each with its owner's transform; one owner goes away first.
  struct Owner {
    std::shared_ptr<UIImage> result;
    std::atomic<int> asked{0};
  };
  auto ownerA = std::make_shared<Owner>();
  ownerA->result = halfA;
  auto ownerB = std::make_shared<Owner>();
  ownerB->result = halfB;
  // Captures the owner weakly, so a pending download does not keep it alive.
  auto transformFor = [](const std::shared_ptr<Owner>& owner) -> ImgTransformBlock {
    std::weak_ptr<Owner> weak = owner;
    return [weak](const std::shared_ptr<UIImage>& image, const std::optional<Url>&) {
      auto o = weak.lock();
      if (!o) return image;  // the page is gone: the image as downloaded
      ++o->asked;
      return o->result;
    };
  };
  Calls a, b;
  manager->downloadImageWithURL(urlOf(server, "/a.png"), 0, nullptr, a.block(), transformFor(ownerA));
  manager->downloadImageWithURL(urlOf(server, "/b.png"), 0, nullptr, b.block(), transformFor(ownerB));
  std::weak_ptr<Owner> goneB = ownerB;
  // The owner is released while its download is still pending.
  ownerB.reset();
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  EXPECT_EQ(a.calls[0].image, halfA);
  EXPECT_EQ(ownerA->asked.load(), 1);
  EXPECT_FALSE(goneB.lock());
  ASSERT_TRUE(b.calls[0].image);
  // With its owner gone, b gets the image as downloaded, at 8x4.
  EXPECT_EQ(b.calls[0].image->size(), CGSizeMake(8, 4));
  // The delegate's transform ran for neither download that brought its own.
  EXPECT_EQ(delegate->transformed.load(), 0);
  // A download without a transform of its own still goes through the delegate.
  serveBytes(server, "/c.png", pngData(8, 4), "image/png");
  Calls c;
  manager->downloadImageWithURL(urlOf(server, "/c.png"), 0, nullptr, c.block());
  ASSERT_TRUE(c.waitFor(1));
  // A download with no transform of its own gets the delegate's replacement.
  EXPECT_EQ(c.calls[0].image, delegate->replacement);
  EXPECT_EQ(delegate->transformed.load(), 1);
}
