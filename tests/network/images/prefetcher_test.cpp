// The prefetcher against the local HTTP server: width, counts, failures, reports, cancelling.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/images/ImgDownloader.h"
#include "network/images/ImgPrefetcher.h"
#include "platform/dispatch/RunMain.h"
#include "tests/network/images/ImageFixtures.h"
#include "tests/network/images/ServerSupport.h"

using namespace platform;
using namespace images_test;

namespace {

// Records every delegate report. implements answers true for each method, so the prefetcher sends
// both kinds of report. Each per-URL entry also keeps the skipped count read during the call,
// which lets a test tell whether a failure was counted as skipped before or after the report.
class RecordingPrefetcherDelegate : public ImgPrefetcherDelegate {
 public:
  bool implements(ImgPrefetcherDelegateMethod) const override { return true; }
  void imagePrefetcherDidPrefetchURL(ImgPrefetcher& prefetcher, const Url& url, std::size_t finished,
                                     std::size_t total) override {
    prefetched.push_back({url.lastPathComponent(), finished, total, prefetcher.skippedCount()});
  }
  void imagePrefetcherDidFinishWithTotalCount(ImgPrefetcher&, std::size_t total, std::size_t skipped) override {
    ends.emplace_back(total, skipped);
  }

  // One per-URL report: the file name, the finished and total counts passed in, and skippedCount()
  // as read inside the call.
  struct Prefetched {
    std::string name;
    std::size_t finished, total, skippedAfter;
  };
  std::vector<Prefetched> prefetched;
  // One (total, skipped) pair for each end report.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
};

class PrefetcherTest : public ::testing::Test {
 protected:
  // Every route serves the same 4x4 PNG. Numbers 2 and 9 answer 404, so a list's failures are
  // exactly the 2s and 9s it contains.
  void SetUp() override {
    const Data png = pngData(4, 4);
    const std::string body(png.begin(), png.end());
    // Every answer waits until the test releases the server.
    server_.on("GET", R"(/img/(\d+)\.png)", [this, body](const httplib::Request& req, httplib::Response& res) {
      // hold_ is atomic because this handler runs on the server's thread while the test writes the
      // flag on the main thread. Tests that set it false before starting get their answers at
      // once.
      if (hold_) server_.holdUntilReleased();
      // matches[1] is the group of digits captured by the route pattern.
      if (req.matches[1] == "2" || req.matches[1] == "9") {
        res.status = 404;
        res.set_content("missing", "text/plain");
      } else {
        res.set_content(body, "image/png");
      }
    });
  }

  // Builds the URLs in the given order, so the list the prefetcher receives follows the numbers
  // passed in.
  std::vector<Url> urls(const std::vector<int>& numbers) {
    std::vector<Url> list;
    for (int n : numbers) list.push_back(urlOf(server_, "/img/" + std::to_string(n) + ".png"));
    return list;
  }

  // Starts a list and records what its blocks report, with the skipped count as it was when
  // each progress report came.
  void start(const std::shared_ptr<ImgPrefetcher>& prefetcher, const std::vector<Url>& list) {
    // The progress block captures a raw pointer, so the block itself never owns the prefetcher it
    // is registered with.
    prefetcher->prefetchURLs(
        list,
        [this, raw = prefetcher.get()](std::size_t finished, std::size_t total) {
          progress_.push_back({finished, total, raw->skippedCount()});
        },
        [this](std::size_t finished, std::size_t skipped) { completions_.emplace_back(finished, skipped); });
  }

  // skippedBefore is the skipped count read inside the progress block, before any later change.
  struct Progress {
    std::size_t finished, total, skippedBefore;
  };
  std::atomic<bool> hold_{true};
  tollivance_test::TestServer server_;
  std::vector<Progress> progress_;
  std::vector<std::pair<std::size_t, std::size_t>> completions_;
};

TEST_F(PrefetcherTest, FiveURLsAtWidthThreeReportCountsAndFailures) {
  auto prefetcher = ImgPrefetcher::create();
  auto delegate = std::make_shared<RecordingPrefetcherDelegate>();
  prefetcher->setDelegate(delegate);
  EXPECT_EQ(prefetcher->options(), ImgLowPriority);
  EXPECT_EQ(prefetcher->maxConcurrentDownloads(), 3);

  // The list holds one failing URL, number 2, which later shows up as 1 skipped.
  start(prefetcher, urls({0, 1, 2, 3, 4}));
  // Requests 0, 1 and 2 start at once; nothing more until one of them finishes.
  ASSERT_TRUE(runMainUntil([&] { return server_.requestCount() >= 3; }, 10));
  // Draining the loop after the third request gives the prefetcher every chance to start a fourth.
  // If the width were not kept, the counts below would read 4.
  runMainUntilIdle();
  EXPECT_EQ(prefetcher->requestedCount(), 3u);
  EXPECT_EQ(server_.requestCount(), 3u);
  // With all three answers held by the server, nothing has finished yet.
  EXPECT_TRUE(progress_.empty());

  server_.release();
  ASSERT_TRUE(runMainUntil([&] { return !completions_.empty(); }, 10));
  runMainUntilIdle();

  // The completion block counts the failed 2.png among the 5 finished and as the single skipped
  // URL.
  EXPECT_EQ(completions_, (std::vector<std::pair<std::size_t, std::size_t>>{{5, 1}}));
  EXPECT_EQ(server_.requestCount(), 5u);
  ASSERT_EQ(progress_.size(), 5u);
  for (std::size_t i = 0; i < progress_.size(); ++i) {
    EXPECT_EQ(progress_[i].finished, i + 1);
    EXPECT_EQ(progress_[i].total, 5u);
  }
  EXPECT_EQ(prefetcher->skippedCount(), 1u);

  ASSERT_EQ(delegate->prefetched.size(), 5u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < delegate->prefetched.size(); ++i) {
    EXPECT_EQ(delegate->prefetched[i].finished, i + 1);
    EXPECT_EQ(delegate->prefetched[i].total, 5u);
    names.push_back(delegate->prefetched[i].name);
  }
  // The failed URL's progress came before it counted as skipped; its delegate report after.
  for (std::size_t i = 0; i < delegate->prefetched.size(); ++i) {
    if (delegate->prefetched[i].name != "2.png") continue;
    // Indexing progress_ with the delegate's index relies on both lists being filled once per URL,
    // in the same finishing order.
    EXPECT_EQ(delegate->prefetched[i].skippedAfter, progress_[i].skippedBefore + 1);
    EXPECT_EQ(progress_[i].skippedBefore, 0u);
  }
  // The order is sorted first because which of the concurrent requests finishes first is not
  // fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.png", "1.png", "2.png", "3.png", "4.png"}));
  // The end report counts the URLs that brought an image.
  EXPECT_EQ(delegate->ends, (std::vector<std::pair<std::size_t, std::size_t>>{{4, 1}}));
  // The images are in the cache now.
  EXPECT_TRUE(prefetcher->manager()->cachedImageExistsForURL(urls({4})[0]));
}

TEST_F(PrefetcherTest, FailedURLIsReportedBeforeItCountsAsSkippedAndIsRemembered) {
  // Without the hold, 9.png's 404 comes back straight away.
  hold_ = false;
  auto prefetcher = ImgPrefetcher::create();
  start(prefetcher, urls({9}));
  ASSERT_TRUE(runMainUntil([&] { return !completions_.empty(); }, 10));
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].finished, 1u);
  EXPECT_EQ(progress_[0].skippedBefore, 0u);
  // (1, 1): the failed URL counts as finished and also as skipped.
  EXPECT_EQ(completions_[0], std::make_pair(std::size_t{1}, std::size_t{1}));

  // The prefetcher's own manager refuses the URL now: skipped without a request.
  ASSERT_TRUE(runMainUntil([&] { return prefetcher->manager()->failedURLs() == urls({9}); }));
  // The failure is remembered only by the prefetcher's own manager. The shared manager's list
  // stays empty.
  EXPECT_TRUE(ImgManager::sharedManager()->failedURLs().empty());
  completions_.clear();
  // 9 is now refused without a request and counts as skipped. Only 1 goes to the server.
  start(prefetcher, urls({9, 1}));
  ASSERT_TRUE(runMainUntil([&] { return !completions_.empty(); }, 10));
  EXPECT_EQ(completions_[0], std::make_pair(std::size_t{2}, std::size_t{1}));
  EXPECT_EQ(server_.requestCount(), 2u);  // 9 once, then 1
}

TEST_F(PrefetcherTest, EmptyListCallsNothing) {
  auto prefetcher = ImgPrefetcher::create();
  // An empty list, with both blocks set.
  start(prefetcher, {});
  runMainUntilIdle();
  // Neither block runs for an empty list, not even the completion block.
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(completions_.empty());
  EXPECT_EQ(prefetcher->requestedCount(), 0u);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(PrefetcherTest, SharedPrefetcherWidensTheSharedDownloader) {
  // The default width of 2 is seen only while the shared prefetcher has not yet been created in
  // this process. Creating it raises the shared downloader to 3.
  EXPECT_EQ(ImgDownloader::sharedDownloader()->maxConcurrentDownloads(), 2);
  auto shared = ImgPrefetcher::sharedImagePrefetcher();
  // Repeated calls return the same instance.
  EXPECT_EQ(shared, ImgPrefetcher::sharedImagePrefetcher());
  EXPECT_EQ(ImgDownloader::sharedDownloader()->maxConcurrentDownloads(), 3);
  // The prefetcher's width setter reaches the shared downloader directly.
  shared->setMaxConcurrentDownloads(5);
  EXPECT_EQ(ImgDownloader::sharedDownloader()->maxConcurrentDownloads(), 5);
}

TEST_F(PrefetcherTest, CancelledListReportsNothingMore) {
  auto prefetcher = ImgPrefetcher::create();
  // The list leaves out 2 and 9, so no failure is involved. hold_ stays true, so three requests
  // sit at the server.
  start(prefetcher, urls({0, 1, 3, 4, 5}));
  ASSERT_TRUE(runMainUntil([&] { return server_.requestCount() >= 3; }, 10));
  prefetcher->cancelPrefetching();
  // After cancelling, the prefetcher holds no list and its requested count is back at zero.
  EXPECT_FALSE(prefetcher->prefetchURLs());
  EXPECT_EQ(prefetcher->requestedCount(), 0u);
  // Releasing lets the cancelled list's three held answers arrive. The checks below show they
  // bring no report.
  server_.release();

  // A second list runs to its end; the first one never reported anything.
  std::vector<std::pair<std::size_t, std::size_t>> second;
  // A null progress block is accepted. Only the completion block is recorded.
  prefetcher->prefetchURLs(urls({6, 7}), nullptr,
                           [&](std::size_t finished, std::size_t skipped) { second.emplace_back(finished, skipped); });
  ASSERT_TRUE(runMainUntil([&] { return !second.empty(); }, 10));
  runMainUntilIdle();
  // (2, 0): both URLs finished and none was skipped.
  EXPECT_EQ(second, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}}));
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(completions_.empty());
}

}  // namespace
