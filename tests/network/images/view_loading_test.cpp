// Image views and buttons loading remote images: a newer load replaces an older one, memory
// hits apply before the call returns, placeholders, independent slots, animation frames in
// arrival order, and a button's loads per control state.

#include <gtest/gtest.h>

#include <map>

#include "network/images/ImgCache.h"
#include "network/images/ImgConstants.h"
#include "network/images/UIButton+WebCache.h"
#include "network/images/UIImageView+WebCache.h"
#include "network/images/UIView+WebCacheOperation.h"
#include "platform/dispatch/RunMain.h"
#include "tests/network/images/ImageFixtures.h"
#include "tests/network/images/ServerSupport.h"

using namespace platform;
using namespace images_test;

namespace {

// Holds the arguments of one completion block call. url is the URL the block reports, empty for a
// nil-URL load.
struct Completion {
  std::shared_ptr<UIImage> image;
  std::optional<Error> error;
  ImgCacheLocation cacheType;
  std::optional<Url> url;
};

class ViewLoadingTest : public ::testing::Test {
 protected:
  // Each test gets its own server. Gates are kept by path so a test can release one answer at a
  // time.
  tollivance_test::TestServer server;
  std::map<std::string, std::shared_ptr<Gate>> gates;

  // Serves a solid w x w PNG at path; with `gated` the answer waits for openGate(path).
  void serve(const std::string& path, int w, bool gated = false) {
    // The gate is shared by the map and the handler. The handler runs on the server's thread and
    // blocks in wait() until openGate is called.
    std::shared_ptr<Gate> gate = gated ? std::make_shared<Gate>() : nullptr;
    if (gate) gates[path] = gate;
    // The PNG is encoded once per route and copied into the handler.
    const std::string png = asString(pngData(w, w));
    server.on("GET", path, [gate, png](const httplib::Request&, httplib::Response& res) {
      if (gate) gate->wait();
      res.set_content(png, "image/png");
    });
  }
  // at() throws for a path that was served without a gate.
  void openGate(const std::string& path) { gates.at(path)->open(); }
  Url url(const std::string& path) { return urlOf(server, path); }
  void TearDown() override {
    // Opening every gate first lets any handler that is still waiting return, including those of
    // cancelled loads.
    for (auto& [path, gate] : gates) gate->open();
    // Disk writes queued by the last loads finish inside the test: a write still running when
    // the process exits would race the crypto library's own clean-up.
    ImgCache::sharedImageCache()->getDiskCount();
  }

  // The block pushes into the caller's vector by reference, so that vector must outlive every load
  // that may still call back.
  ImgSetImageCompletionBlock record(std::vector<Completion>& into) {
    return [&into](const std::shared_ptr<UIImage>& image, const std::optional<Error>& error, ImgCacheLocation type,
                   const std::optional<Url>& u) {
      into.push_back({image, error, type, u});
    };
  }
};

// A null image maps to -1 x -1, so a size comparison fails visibly instead of dereferencing null.
CGSize sizeOf(const std::shared_ptr<UIImage>& image) { return image ? image->size() : CGSizeMake(-1, -1); }

}  // namespace

TEST_F(ViewLoadingTest, ImageViewGivenAThenBShowsOnlyB) {
  // a.png is gated, so it stays in flight while b.png loads.
  serve("/a.png", 10, true);
  serve("/b.png", 20);
  auto view = UIImageView::create();
  auto placeholder = solidImage(1, 1);
  std::vector<Completion> aDone, bDone;
  img_setImageWithURL(view, url("/a.png"), placeholder, 0, nullptr, record(aDone));
  // The placeholder and the URL are applied during the call, before any network traffic.
  EXPECT_EQ(view->image(), placeholder);
  EXPECT_EQ(img_imageURL(*view), std::optional<Url>(url("/a.png")));
  // Waiting until a's request reaches the server makes the next call cancel a live download, not
  // one that was never sent.
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 1; }));

  img_setImageWithURL(view, url("/b.png"), placeholder, 0, nullptr, record(bDone));
  EXPECT_EQ(img_imageURL(*view), std::optional<Url>(url("/b.png")));
  ASSERT_TRUE(runMainUntil([&] { return !bDone.empty(); }));
  EXPECT_EQ(sizeOf(view->image()), CGSizeMake(20, 20));
  // Setting the downloaded image marks the view as needing layout.
  EXPECT_TRUE(view->needsLayout());

  // A answers late: it must not replace B.
  openGate("/a.png");
  // Waiting for the downloader to have no downloads ensures a's late answer has been handled
  // before the checks.
  ASSERT_TRUE(runMainUntil([&] { return ImgDownloader::sharedDownloader()->currentDownloadCount() == 0; }));
  runMainUntilIdle();
  EXPECT_TRUE(aDone.empty());
  EXPECT_EQ(sizeOf(view->image()), CGSizeMake(20, 20));
  ASSERT_EQ(bDone.size(), 1u);
  EXPECT_EQ(bDone[0].url, std::optional<Url>(url("/b.png")));
  // None means the image came from the network, not from a cache.
  EXPECT_EQ(bDone[0].cacheType, ImgCacheLocation::None);
}

TEST_F(ViewLoadingTest, MemoryCachedImageIsSetBeforeTheCallReturns) {
  auto cached = solidImage(7, 7);
  // Stored under the server's URL string, the key that the view's load looks up.
  ImgCache::sharedImageCache()->storeImage(cached, server.url("/c.png"), false);
  auto view = UIImageView::create();
  std::vector<Completion> done;
  // This overload takes options and a completion block, with no progress block.
  img_setImageWithURL(view, url("/c.png"), solidImage(1, 1), ImgRetryFailed, record(done));
  EXPECT_EQ(view->image(), cached);
  // The completion block has already run, with no turn of the loop.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].cacheType, ImgCacheLocation::Memory);
  // The finished load stays in its slot until the next one.
  EXPECT_NE(img_imageLoadOperationForKey(*view, ImgImageViewImageLoadKey), nullptr);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ViewLoadingTest, PlaceholderRulesAndMissingURL) {
  server.on("GET", "/missing.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  auto old = solidImage(3, 3);
  auto placeholder = solidImage(1, 1);
  auto view = UIImageView::create();
  view->setImage(old);

  // Delayed placeholder: the old image stays while loading and the placeholder comes on failure.
  std::vector<Completion> failed;
  // ImgDelayPlaceholder keeps the old image during the load and shows the placeholder only when
  // the load fails.
  img_setImageWithURL(view, url("/missing.png"), placeholder, ImgDelayPlaceholder, nullptr, record(failed));
  EXPECT_EQ(view->image(), old);
  ASSERT_TRUE(runMainUntil([&] { return !failed.empty(); }));
  EXPECT_EQ(view->image(), placeholder);
  EXPECT_EQ(failed[0].error->code, 404);
  // Waiting for the manager to go idle lets the failure be recorded before the next call, which
  // depends on the URL being marked as failed.
  ASSERT_TRUE(runMainUntil([&] { return !ImgManager::sharedManager()->isRunning(); }));

  // Without it a failure keeps the placeholder shown at the start.
  view->setImage(old);
  std::vector<Completion> refused;
  // Without ImgRetryFailed, the remembered failure is refused during the call: the completion
  // block runs at once and no new request is made.
  img_setImageWithURL(view, url("/missing.png"), placeholder, 0, nullptr, record(refused));
  EXPECT_EQ(view->image(), placeholder);
  ASSERT_EQ(refused.size(), 1u);  // a failed URL is refused at once
  EXPECT_EQ(refused[0].error->code, -1100);

  std::vector<Completion> nil;
  // A nil URL with a null placeholder clears both the image and the stored URL.
  img_setImageWithURL(view, std::nullopt, nullptr, 0, nullptr, record(nil));
  EXPECT_EQ(view->image(), nullptr);
  EXPECT_EQ(img_imageURL(*view), std::nullopt);
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(nil[0].error->domain, ImgErrorDomain);
  EXPECT_EQ(nil[0].error->code, -1);
  EXPECT_EQ(nil[0].error->localizedDescription(), "Trying to load a nil url");
  EXPECT_EQ(nil[0].cacheType, ImgCacheLocation::None);
  EXPECT_FALSE(nil[0].url);
}

TEST_F(ViewLoadingTest, PreviousCachedImageServesAsPlaceholder) {
  serve("/p.png", 9, true);
  auto cached = solidImage(4, 4);
  // This store writes to memory and to disk.
  ImgCache::sharedImageCache()->storeImage(cached, server.url("/p.png"));
  bool written = false;
  // The answer for "x" is ignored. The test waits for this callback so that the disk write queued
  // just before it has finished.
  ImgCache::sharedImageCache()->diskImageExistsWithKey("x", [&](bool) { written = true; });
  ASSERT_TRUE(runMainUntil([&] { return written; }));
  // Clearing memory forces the next lookup to read from disk.
  ImgCache::sharedImageCache()->clearMemory();

  auto view = UIImageView::create();
  std::vector<Completion> done;
  img_setImageWithPreviousCachedImageWithURL(view, url("/p.png"), solidImage(1, 1), ImgRefreshCached, nullptr,
                                             record(done));
  ASSERT_TRUE(view->image());
  EXPECT_EQ(view->image()->size(), CGSizeMake(4, 4));  // read from disk at once
  openGate("/p.png");
  // Two completions: the cached image first, then the refreshed download once the gate opens.
  ASSERT_TRUE(runMainUntil([&] { return done.size() >= 2; }));
  EXPECT_EQ(sizeOf(view->image()), CGSizeMake(9, 9));
}

TEST_F(ViewLoadingTest, SlotsAreIndependentAndAGoneViewGetsNothing) {
  serve("/main.png", 5, true);
  serve("/high.png", 6, true);
  auto view = UIImageView::create();
  std::vector<Completion> mainDone, highDone;
  img_setImageWithURL(view, url("/main.png"), nullptr, 0, nullptr, record(mainDone));
  img_setHighlightedImageWithURL(view, url("/high.png"), 0, nullptr, record(highDone));
  // An empty animation list starts no download, and it leaves the other two slots' loads running.
  img_setAnimationImagesWithURLs(view, {});
  openGate("/main.png");
  openGate("/high.png");
  ASSERT_TRUE(runMainUntil([&] { return !mainDone.empty() && !highDone.empty(); }));
  EXPECT_EQ(sizeOf(view->image()), CGSizeMake(5, 5));
  EXPECT_EQ(sizeOf(view->highlightedImage()), CGSizeMake(6, 6));

  // Released before its image arrives: nothing is applied and no block runs.
  serve("/late.png", 8, true);
  std::vector<Completion> lateDone;
  // Watching through a weak_ptr shows whether the pending load keeps the view alive.
  std::weak_ptr<UIImageView> weak;
  {
    auto doomed = UIImageView::create();
    weak = doomed;
    img_setImageWithURL(doomed, url("/late.png"), nullptr, 0, nullptr, record(lateDone));
  }
  // The load still in flight holds no strong reference to the view.
  EXPECT_TRUE(weak.expired());
  openGate("/late.png");
  ASSERT_TRUE(runMainUntil([&] { return ImgDownloader::sharedDownloader()->currentDownloadCount() == 0; }));
  runMainUntilIdle();
  EXPECT_TRUE(lateDone.empty());
}

TEST_F(ViewLoadingTest, AnimationFramesAppearInTheOrderTheirDownloadsFinish) {
  // Four concurrent downloads let all four requests reach the server at once. With fewer, the held
  // gates would block the rest and the request count would never reach 4.
  ImgDownloader::sharedDownloader()->setMaxConcurrentDownloads(4);
  serve("/f1.png", 1, true);
  serve("/f2.png", 2, true);
  serve("/f3.png", 3, true);
  server.on("GET", "/broken.png", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto view = UIImageView::create();
  // The existing frame stays first. Downloaded frames are appended after it.
  view->setAnimationImages({solidImage(9, 9)});
  img_setAnimationImagesWithURLs(view, {url("/f1.png"), url("/f2.png"), url("/broken.png"), url("/f3.png")});
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 4; }));
  // Opening the gates one at a time, in the order f3, f1, f2, and waiting for each new frame fixes
  // the arrival order.
  for (const char* path : {"/f3.png", "/f1.png", "/f2.png"}) {
    const std::size_t before = view->animationImages().size();
    openGate(path);
    ASSERT_TRUE(runMainUntil([&] { return view->animationImages().size() > before; })) << path;
  }
  runMainUntilIdle();
  std::vector<CGFloat> widths;
  for (const auto& frame : view->animationImages()) widths.push_back(frame->size().width);
  // 9 is the frame that was already there, then 3, 1 and 2 in arrival order. The 500 adds no
  // frame.
  EXPECT_EQ(widths, (std::vector<CGFloat>{9, 3, 1, 2}));
  EXPECT_TRUE(view->isAnimating());
  const auto* slot = img_imageLoadOperationForKey(*view, ImgImageViewAnimationImagesKey);
  ASSERT_NE(slot, nullptr);
  // The slot keeps one operation per URL, the failed one included.
  EXPECT_EQ(std::get<ImgOperationList>(*slot).size(), 4u);
}

TEST_F(ViewLoadingTest, ButtonLoadsEachStateOnItsOwn) {
  serve("/normal.png", 4, true);
  serve("/pressed.png", 6);
  serve("/background.png", 8);
  auto button = UIButton::create();
  auto placeholder = solidImage(1, 1);
  std::vector<Completion> normalDone, pressedDone, backgroundDone;
  // The placeholder applies only to the state being loaded.
  img_setImageWithURL(button, url("/normal.png"), UIControlStateNormal, placeholder, 0, record(normalDone));
  EXPECT_EQ(button->imageForState(UIControlStateNormal), placeholder);
  img_setImageWithURL(button, url("/pressed.png"), UIControlStateHighlighted, nullptr, 0, record(pressedDone));
  // The background of the same state does not cancel its image load.
  img_setBackgroundImageWithURL(button, url("/background.png"), UIControlStateNormal, nullptr, 0,
                                record(backgroundDone));
  // The highlighted and background loads finish while the normal image is still held, so none of
  // the three cancelled another.
  ASSERT_TRUE(runMainUntil([&] { return !pressedDone.empty() && !backgroundDone.empty(); }));
  openGate("/normal.png");
  ASSERT_TRUE(runMainUntil([&] { return !normalDone.empty(); }));

  EXPECT_EQ(sizeOf(button->imageForState(UIControlStateNormal)), CGSizeMake(4, 4));
  EXPECT_EQ(sizeOf(button->imageForState(UIControlStateHighlighted)), CGSizeMake(6, 6));
  EXPECT_EQ(sizeOf(button->backgroundImageForState(UIControlStateNormal)), CGSizeMake(8, 8));
  EXPECT_EQ(normalDone[0].url, std::optional<Url>(url("/normal.png")));

  EXPECT_EQ(img_imageURLForState(*button, UIControlStateHighlighted), std::optional<Url>(url("/pressed.png")));
  // The current URL follows the button's state and falls back to the normal state's URL.
  EXPECT_EQ(img_currentImageURL(*button), std::optional<Url>(url("/normal.png")));
  button->setHighlighted(true);
  EXPECT_EQ(img_currentImageURL(*button), std::optional<Url>(url("/pressed.png")));
  button->setHighlighted(false);
  button->setSelected(true);  // no URL of its own: the normal state's
  EXPECT_EQ(img_currentImageURL(*button), std::optional<Url>(url("/normal.png")));
  EXPECT_FALSE(img_imageURLForState(*button, UIControlStateSelected));

  // A missing URL forgets the state's URL and answers the nil-URL error.
  std::vector<Completion> nil;
  // Clearing the highlighted URL answers with the nil-URL error, code -1.
  img_setImageWithURL(button, std::nullopt, UIControlStateHighlighted, nullptr, 0, record(nil));
  EXPECT_FALSE(img_imageURLForState(*button, UIControlStateHighlighted));
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(nil[0].error->code, -1);
  // Each key ends with the numeric control state: highlighted is 1 and selected is 4.
  EXPECT_EQ(ImgButtonImageOperationKey(UIControlStateHighlighted), "UIButtonImageOperation1");
  EXPECT_EQ(ImgButtonBackgroundImageOperationKey(UIControlStateSelected), "UIButtonBackgroundImageOperation4");
}

TEST_F(ViewLoadingTest, ButtonStateReloadCancelsOnlyThatSlot) {
  serve("/first.png", 3, true);
  serve("/second.png", 5);
  auto button = UIButton::create();
  std::vector<Completion> firstDone, secondDone;
  img_setImageWithURL(button, url("/first.png"), UIControlStateSelected, nullptr, 0, record(firstDone));
  // The first load is in flight at the server before the second replaces it.
  ASSERT_TRUE(runMainUntil([&] { return server.requestCount() >= 1; }));
  img_setImageWithURL(button, url("/second.png"), UIControlStateSelected, nullptr, 0, record(secondDone));
  ASSERT_TRUE(runMainUntil([&] { return !secondDone.empty(); }));
  openGate("/first.png");
  ASSERT_TRUE(runMainUntil([&] { return ImgDownloader::sharedDownloader()->currentDownloadCount() == 0; }));
  runMainUntilIdle();
  // The replaced load calls no block and does not overwrite the newer image.
  EXPECT_TRUE(firstDone.empty());
  EXPECT_EQ(sizeOf(button->imageForState(UIControlStateSelected)), CGSizeMake(5, 5));

  // The older names forward, dropping the URL from the block.
  std::optional<ImgCacheLocation> type;
  // The older name takes a block without the URL. second.png is already in memory from the load
  // above, so the block runs during the call and reports Memory.
  setImageWithURL(button, url("/second.png"), UIControlStateDisabled,
                  [&](const std::shared_ptr<UIImage>&, const std::optional<Error>&, ImgCacheLocation t) { type = t; });
  EXPECT_EQ(type, std::optional<ImgCacheLocation>(ImgCacheLocation::Memory));
  EXPECT_EQ(imageURLForState(*button, UIControlStateDisabled), std::optional<Url>(url("/second.png")));
  button->setEnabled(false);
  // A disabled button's current URL is the URL set for the disabled state.
  EXPECT_EQ(currentImageURL(*button), std::optional<Url>(url("/second.png")));
}
