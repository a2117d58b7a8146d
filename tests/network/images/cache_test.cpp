// The two-level image cache on real files: memory hits before return, disk hits through the io
// queue, the store rule, read-only folders, expiry and size trimming on the test clock, and the
// application notifications.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "network/images/ImgCache.h"
#include "network/images/NSData+ImageContentType.h"
#include "network/images/UIImage+MultiFormat.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIApplication.h"
#include "tests/network/images/ImageFixtures.h"

using namespace platform;
using namespace images_test;

namespace {

// Ages are in seconds, so kWeek is 604800, the same value the first test expects from maxCacheAge.
constexpr double kDay = 24 * 60 * 60;
constexpr double kWeek = 7 * kDay;

class ImgCacheTest : public ::testing::Test {
 protected:
  // The shared instance; the first test checks that sharedImageCache hands back this same pointer.
  std::shared_ptr<ImgCache> cache = ImgCache::sharedImageCache();

  // Waits until every io-queue job queued so far has run.
  void drainIoQueue() {
    bool done = false;
    // The key is irrelevant. What matters is that this job is queued behind every earlier io-queue
    // job and answers through the main queue.
    cache->diskImageExistsWithKey("drain", [&](bool) { done = true; });
    // An ASSERT in a void helper only returns from the helper, but a failed wait is still recorded
    // as a failure of the test.
    ASSERT_TRUE(runMainUntil([&] { return done; }));
  }

  std::string pathFor(const std::string& key) { return cache->defaultCachePathForKey(key); }

  std::optional<Data> fileFor(const std::string& key) {
    return FileManager::defaultManager().contentsAtPath(pathFor(key));
  }

  // Creates the cache folder first, since it may not exist yet, then sets the modification time
  // that clean-up judges age by.
  void writeFile(const std::string& key, const Data& data, double modifiedAt) {
    FileManager::defaultManager().createDirectoryAtPath(cache->diskCachePath(), true);
    ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(pathFor(key), data));
    setModified(key, modifiedAt);
  }

  void setModified(const std::string& key, double modifiedAt) {
    Dictionary attributes;
    attributes.set(kFileModificationDate, Date{modifiedAt});
    ASSERT_TRUE(FileManager::defaultManager().setAttributes(attributes, pathFor(key)));
  }

  void cleanAndWait() {
    bool cleaned = false;
    // Clean-up is asynchronous; the flag flips only when its completion runs on the main queue.
    cache->cleanDiskWithCompletionBlock([&] { cleaned = true; });
    ASSERT_TRUE(runMainUntil([&] { return cleaned; }));
  }

  // Times come from the test clock, so advancing it ages files at once without waiting.
  double now() { return tollivance_test::clock().now().timeIntervalSince1970; }
};

}  // namespace

TEST_F(ImgCacheTest, FilesAreNamedByTheMD5OfTheKeyUnderCaches) {
  EXPECT_EQ(cache->cachedFileNameForKey("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(cache->cachedFileNameForKey(std::nullopt), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(cache->diskCachePath(), Sandbox::caches() + "/com.vantor.tollivance.ImgCache.default");
  EXPECT_EQ(cache->defaultCachePathForKey("abc"), cache->diskCachePath() + "/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(cache->cachePathForKey("abc", "/x"), "/x/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(cache->maxCacheAge(), 604800);
  EXPECT_EQ(cache->memCache().name(), "com.vantor.tollivance.ImgCache.default");
  EXPECT_EQ(ImgCache::createWithNamespace("avatars")->diskCachePath(),
            Sandbox::caches() + "/com.vantor.tollivance.ImgCache.avatars");
  EXPECT_EQ(ImgCache::sharedImageCache(), cache);
}

TEST_F(ImgCacheTest, MemoryHitAndMissingKeyAnswerBeforeReturning) {
  auto image = solidImage(10, 10);
  // The trailing false stores to memory only; the end of this test confirms no file appears.
  cache->storeImage(image, "http://h/a.png", false);

  std::vector<ImgCacheLocation> answers;
  std::shared_ptr<UIImage> got;
  auto handle = cache->queryDiskCacheForKey("http://h/a.png", [&](std::shared_ptr<UIImage> i, ImgCacheLocation l) {
    got = i;
    answers.push_back(l);
  });
  // A null handle means the answer was already given synchronously and there is nothing to cancel.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(answers, std::vector<ImgCacheLocation>{ImgCacheLocation::Memory});
  EXPECT_EQ(got, image);

  // A missing key answers None with a null image before returning. A disk miss, by contrast,
  // answers Disk asynchronously, as shown further down.
  handle = cache->queryDiskCacheForKey(std::nullopt, [&](std::shared_ptr<UIImage> i, ImgCacheLocation l) {
    got = i;
    answers.push_back(l);
  });
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], ImgCacheLocation::None);
  EXPECT_EQ(got, nullptr);

  // Without a done block nothing happens at all.
  EXPECT_EQ(cache->queryDiskCacheForKey("http://h/a.png", nullptr), nullptr);
  // Not written to disk.
  drainIoQueue();
  EXPECT_FALSE(cache->diskImageExistsWithKey("http://h/a.png"));
}

TEST_F(ImgCacheTest, DiskHitDecodesOnTheQueueAndAnswersOnTheMainQueue) {
  // The image is decoded from the fixture, and with recalculate false the fixture bytes themselves
  // are what gets written.
  cache->storeImage(img_imageWithData(fixture("quadrants.jpg")), false, fixture("quadrants.jpg"),
                    "http://h/photo@2x.jpg", true);
  drainIoQueue();
  // Emptying memory after the write forces the query below down to the disk level.
  cache->clearMemory();
  EXPECT_TRUE(cache->diskImageExistsWithKey("http://h/photo@2x.jpg"));
  EXPECT_EQ(cache->imageFromMemoryCacheForKey("http://h/photo@2x.jpg"), nullptr);

  std::optional<ImgCacheLocation> location;
  std::shared_ptr<UIImage> got;
  auto handle =
      cache->queryDiskCacheForKey("http://h/photo@2x.jpg", [&](std::shared_ptr<UIImage> i, ImgCacheLocation l) {
        got = i;
        location = l;
      });
  EXPECT_NE(handle, nullptr);
  EXPECT_FALSE(location);  // not before returning
  ASSERT_TRUE(runMainUntil([&] { return location.has_value(); }));
  EXPECT_EQ(*location, ImgCacheLocation::Disk);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->scale(), 2.0);  // "@2x." in the key
  EXPECT_EQ(got->size(), CGSizeMake(8, 8));
  EXPECT_EQ(got->CGImage()->alphaInfo(), kCGImageAlphaNoneSkipFirst);
  // The disk hit now sits in memory.
  EXPECT_EQ(cache->imageFromMemoryCacheForKey("http://h/photo@2x.jpg"), got);
  // Cost counts pixels, not points: 8 x 8 points at scale 2 is 16 x 16 pixels, times 4 bytes,
  // which is 1024.
  EXPECT_EQ(cache->memCache().totalCost(), 16u * 16u * 4u);  // its decoded pixels

  // A key in neither level: (nil, disk) on the main queue.
  location.reset();
  cache->queryDiskCacheForKey("http://h/none.png", [&](std::shared_ptr<UIImage> i, ImgCacheLocation l) {
    got = i;
    location = l;
  });
  ASSERT_TRUE(runMainUntil([&] { return location.has_value(); }));
  EXPECT_EQ(*location, ImgCacheLocation::Disk);
  EXPECT_EQ(got, nullptr);
}

TEST_F(ImgCacheTest, SynchronousDiskReadFillsTheMemoryCache) {
  // The two-argument store also writes to disk, as the read after clearing memory shows.
  cache->storeImage(solidImage(6, 4), "k");
  drainIoQueue();
  cache->clearMemory();
  auto image = cache->imageFromDiskCacheForKey("k");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), CGSizeMake(6, 4));
  EXPECT_EQ(cache->imageFromMemoryCacheForKey("k"), image);
  // The second read returns the same object because it is now served from memory.
  EXPECT_EQ(cache->imageFromDiskCacheForKey("k"), image);
  EXPECT_EQ(cache->imageFromDiskCacheForKey("absent"), nullptr);
}

TEST_F(ImgCacheTest, QueryCancelledBeforeItsTurnNeverAnswers) {
  // Holding the io queue keeps the query job waiting, so the cancel lands before the job starts.
  cache->ioQueue().suspend();
  bool answered = false;
  auto handle = cache->queryDiskCacheForKey("k", [&](std::shared_ptr<UIImage>, ImgCacheLocation) { answered = true; });
  ASSERT_NE(handle, nullptr);
  handle->cancel();
  cache->ioQueue().resume();
  drainIoQueue();
  // Both queues are drained, so any late answer would have been delivered by now.
  runMainUntilIdle();
  EXPECT_FALSE(answered);
}

TEST_F(ImgCacheTest, StoreRuleChoosesTheBytesWritten) {
  const Data png = fixture("rgba.png");
  const Data jpeg = fixture("quadrants.jpg");
  // recalculate asks the cache to re-encode from the image. unchanged marks the cases whose
  // written file must equal the given data byte for byte.
  struct Case {
    const char* what;
    std::shared_ptr<UIImage> image;
    bool recalculate;
    std::optional<Data> data;
    const char* type;
    bool unchanged;
  } cases[] = {
      {"no data: PNG even for a JPEG image", img_imageWithData(jpeg), true, std::nullopt, "image/png", false},
      {"no data, recalculate NO: still encoded", img_imageWithData(jpeg), false, std::nullopt, "image/png", false},
      {"JPEG data, recalculate: re-encoded JPEG", img_imageWithData(jpeg), true, jpeg, "image/jpeg", false},
      {"PNG data, recalculate: PNG", img_imageWithData(png), true, png, "image/png", false},
      {"PNG data as given", img_imageWithData(png), false, png, "image/png", true},
      {"JPEG data as given", img_imageWithData(jpeg), false, jpeg, "image/jpeg", true},
      {"data under 8 bytes: PNG", img_imageWithData(jpeg), true, Data{0xFF, 0xD8}, "image/png", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own key, so a file left by an earlier case cannot stand in for a later
    // one.
    const std::string key = "key" + std::to_string(n++);
    cache->storeImage(c.image, c.recalculate, c.data, key, true);
    drainIoQueue();
    auto written = fileFor(key);
    ASSERT_TRUE(written);
    // The written format is identified from the file's own leading bytes.
    EXPECT_EQ(img_contentTypeForImageData(*written), std::optional<std::string>(c.type));
    if (c.unchanged) {
      EXPECT_EQ(*written, *c.data);
    }
    auto back = img_imageWithData(*written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->CGImage()->width(), c.image->CGImage()->width());
    // Pixels are compared only for PNG, because JPEG encoding is lossy.
    if (c.type == std::string("image/png")) {
      EXPECT_EQ(back->CGImage()->copyRGBA(), c.image->CGImage()->copyRGBA());
    }
  }

  // Nothing is stored without an image or a key.
  cache->storeImage(nullptr, "nothing");
  // Neither a null image nor a missing key reaches memory or disk.
  cache->storeImage(solidImage(2, 2), std::nullopt);
  drainIoQueue();
  EXPECT_FALSE(fileFor("nothing"));
  EXPECT_FALSE(fileFor(""));
  EXPECT_EQ(cache->imageFromMemoryCacheForKey("nothing"), nullptr);
}

TEST_F(ImgCacheTest, ReadOnlyFoldersAreSearchedAfterTheOwnFolder) {
  const std::string shipped = Sandbox::tmp() + "/shipped";
  std::filesystem::create_directories(shipped);
  const std::string other = Sandbox::tmp() + "/other";
  std::filesystem::create_directories(other);
  // The same name holds a differently sized image in each folder, so the returned size shows which
  // folder answered: 3 x 3 means shipped, 5 x 5 means other.
  FileManager::defaultManager().createFileAtPath(cache->cachePathForKey("a", shipped), pngData(3, 3));
  FileManager::defaultManager().createFileAtPath(cache->cachePathForKey("a", other), pngData(5, 5));
  FileManager::defaultManager().createFileAtPath(cache->cachePathForKey("b", shipped), pngData(4, 4));

  // Before any folder is registered, the key is found nowhere.
  EXPECT_EQ(cache->diskImageForKey("a"), nullptr);
  cache->addReadOnlyCachePath(shipped);
  cache->addReadOnlyCachePath(other);
  // Registering shipped a second time is ignored, as the customPaths check shows.
  cache->addReadOnlyCachePath(shipped);
  EXPECT_EQ(cache->customPaths(), (std::vector<std::string>{shipped, other}));
  EXPECT_EQ(cache->diskImageForKey("a")->size(), CGSizeMake(3, 3));  // first folder wins
  // The own folder comes first.
  cache->storeImage(solidImage(7, 7), "b");
  drainIoQueue();
  EXPECT_EQ(cache->diskImageForKey("b")->size(), CGSizeMake(7, 7));
  // The existence test looks at the own folder only.
  EXPECT_FALSE(cache->diskImageExistsWithKey("a"));
}

TEST_F(ImgCacheTest, CleanUpRemovesFilesAWeekOld) {
  writeFile("old", pngData(2, 2), now());
  writeFile("younger", pngData(2, 2), now() + 1);
  // The cut-off includes equality: a file exactly a week old is removed, while one a single second
  // younger stays.
  tollivance_test::clock().advance(kWeek);
  cleanAndWait();
  EXPECT_FALSE(fileFor("old"));  // exactly maxCacheAge old
  EXPECT_TRUE(fileFor("younger"));

  // Lookups never look at the age: an expired file is served until a clean-up.
  tollivance_test::clock().advance(10 * kDay);
  EXPECT_TRUE(cache->diskImageForKey("younger"));
}

TEST_F(ImgCacheTest, CleanUpTrimsToHalfTheSizeLimitOldestFirst) {
  // A 60-day age limit keeps all 15 files from expiring, so only the size rule can remove any of
  // them.
  cache->setMaxCacheAge(static_cast<long long>(60 * kDay));
  cache->setMaxCacheSize(1000000);
  // 15 files of 100,000 bytes, each modified on a different day; file i is i days old.
  const Data payload(100000, 0x5A);
  std::vector<std::pair<std::string, std::uint64_t>> byAge;  // newest first
  for (int i = 0; i < 15; ++i) {
    const std::string key = "file" + std::to_string(i);
    // file0 is one hour old and file14 is fourteen days and one hour old, so every file has a
    // distinct age.
    writeFile(key, payload, now() - i * kDay - 3600);
    // The expectation sums the allocated size on disk, which can exceed the 100,000 payload bytes.
    byAge.emplace_back(key, FileManager::defaultManager().attributesOfItemAtPath(pathFor(key))->allocatedSize);
  }
  cleanAndWait();

  // Expected: delete from the oldest until the total is below 500,000.
  std::uint64_t total = 0;
  for (const auto& entry : byAge) total += entry.second;
  std::size_t keep = byAge.size();
  while (keep > 0 && total >= 500000) total -= byAge[--keep].second;
  for (std::size_t i = 0; i < byAge.size(); ++i) EXPECT_EQ(fileFor(byAge[i].first).has_value(), i < keep) << i;
  EXPECT_LT(total, 500000u);
  EXPECT_GT(keep, 0u);

  // Under the limit nothing more goes.
  cleanAndWait();
  // A second clean-up with the total already under half the limit deletes nothing.
  EXPECT_EQ(cache->getDiskCount(), keep);
}

TEST_F(ImgCacheTest, ApplicationNotificationsClearMemoryAndCleanTheDisk) {
  auto application = UIApplication::sharedApplication();
  cache->storeImage(solidImage(4, 4), "m", false);
  // The memory warning empties the whole memory level, not just one entry.
  application->simulateMemoryWarning();
  EXPECT_EQ(cache->imageFromMemoryCacheForKey("m"), nullptr);
  EXPECT_EQ(cache->memCache().count(), 0u);

  // One second past a week, so the background clean-up removes this file while fresh survives.
  writeFile("expired", pngData(2, 2), now() - kWeek - 1);
  writeFile("fresh", pngData(2, 2), now());
  application->enterBackground();
  // The clean-up runs inside a background task that ends with it.
  EXPECT_EQ(application->openBackgroundTasks().size(), 1u);
  // The background task ends only when the clean-up does, so waiting for the list to empty waits
  // for the clean-up.
  ASSERT_TRUE(runMainUntil([&] { return application->openBackgroundTasks().empty(); }));
  EXPECT_FALSE(fileFor("expired"));
  EXPECT_TRUE(fileFor("fresh"));

  application->enterForeground();
  // Exactly a week old now, which the inclusive cut-off removes; the file is gone after
  // termination and an io-queue drain.
  setModified("fresh", now() - kWeek);
  application->terminate();
  drainIoQueue();
  EXPECT_FALSE(fileFor("fresh"));
}

TEST_F(ImgCacheTest, MemoryCostIsTheDecodedBitmapAndLimitsTheMemoryLevel) {
  auto frames = [](std::size_t n) {
    std::vector<std::shared_ptr<UIImage>> images;
    for (std::size_t i = 0; i < n; ++i) images.push_back(solidImage(6, 5));
    return UIImage::animatedImageWithImages(std::move(images), 1.0);
  };
  const struct {
    const char* what;
    std::shared_ptr<UIImage> image;
    std::size_t cost;
  } cases[] = {
      {"10 x 10 pixels", solidImage(10, 10), 10 * 10 * 4},
      {"the same pixels at scale 2", solidImage(10, 10, 1, 2, 3, 2.0), 10 * 10 * 4},
      {"a cover", solidImage(640, 368), 640 * 368 * 4},
      {"three frames", frames(3), 3 * 6 * 5 * 4},
  };
  // Cost ignores scale and sums over frames: three 6 x 5 frames cost 3 * 120 = 360 bytes.
  for (const auto& c : cases) EXPECT_EQ(ImgCache::cacheCostForImage(*c.image), c.cost) << c.what;

  // A limit of 1000 fits two 10 x 10 images at 400 each but not three, so the third store must
  // evict one.
  cache->setMaxMemoryCost(1000);
  EXPECT_EQ(cache->maxMemoryCost(), 1000u);
  cache->storeImage(solidImage(10, 10), "a", false);
  cache->storeImage(solidImage(10, 10), "b", false);
  EXPECT_TRUE(cache->imageFromMemoryCacheForKey("a"));  // "b" is now the least recently used
  // Storing c brings the total to 1200, over the limit. Evicting b alone brings it back to 800.
  cache->storeImage(solidImage(10, 10), "c", false);
  EXPECT_TRUE(cache->imageFromMemoryCacheForKey("a"));
  EXPECT_FALSE(cache->imageFromMemoryCacheForKey("b"));
  EXPECT_TRUE(cache->imageFromMemoryCacheForKey("c"));
  EXPECT_LE(cache->memCache().totalCost(), 1000u);
}

// A reader who turns through a channel's articles: every cover stays in memory only while it
// is among the most recent that fit the default limit.
TEST_F(ImgCacheTest, ANewCacheKeepsTheCoversOfItsDefaultLimitOnly) {
  auto fresh = ImgCache::createWithNamespace("covers");
  ASSERT_EQ(fresh->maxMemoryCost(), ImgCache::kDefaultMaxMemoryCost);
  const std::size_t cover = 640 * 368 * 4;
  // Each cover costs 640 * 368 * 4 = 942,080 bytes; fit is how many whole covers the default limit
  // holds.
  const std::size_t fit = ImgCache::kDefaultMaxMemoryCost / cover;
  ASSERT_GE(fit, 8u) << "a screenful of covers";
  // Sixty covers is more than fit, so only the newest fit covers are expected to remain in memory.
  for (int i = 0; i < 60; ++i) fresh->storeImage(solidImage(640, 368), "cover-" + std::to_string(i), false);
  EXPECT_EQ(fresh->memCache().count(), fit);
  EXPECT_EQ(fresh->memCache().totalCost(), fit * cover);
  EXPECT_TRUE(fresh->imageFromMemoryCacheForKey("cover-59"));
  // With fit of 8, covers 52 to 59 stay and cover-51, the newest one past the limit, is gone.
  EXPECT_FALSE(fresh->imageFromMemoryCacheForKey("cover-" + std::to_string(59 - fit)));
}

TEST_F(ImgCacheTest, RemovalClearingAndSizes) {
  cache->storeImage(solidImage(3, 3), "a");
  cache->storeImage(solidImage(3, 3), "b");
  drainIoQueue();
  const std::uint64_t sizeA = fileFor("a")->size();
  const std::uint64_t sizeB = fileFor("b")->size();
  EXPECT_EQ(cache->getDiskCount(), 2u);
  // getSize totals the file sizes synchronously; the asynchronous calculation below must report
  // the same count and total.
  EXPECT_EQ(cache->getSize(), sizeA + sizeB);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counted;
  cache->calculateSizeWithCompletionBlock([&](std::uint64_t n, std::uint64_t bytes) { counted.emplace(n, bytes); });
  ASSERT_TRUE(runMainUntil([&] { return counted.has_value(); }));
  EXPECT_EQ(*counted, std::make_pair(std::uint64_t{2}, sizeA + sizeB));

  // Memory only: the block runs at once, the file stays.
  bool removed = false;
  cache->removeImageForKey("a", false, [&] { removed = true; });
  EXPECT_TRUE(removed);
  EXPECT_FALSE(cache->imageFromMemoryCacheForKey("a"));
  EXPECT_TRUE(cache->diskImageExistsWithKey("a"));

  removed = false;
  // Removal from disk goes through the io queue, so the block has not yet run when the call
  // returns.
  cache->removeImageForKeyWithCompletion("a", [&] { removed = true; });
  EXPECT_FALSE(removed);
  ASSERT_TRUE(runMainUntil([&] { return removed; }));
  EXPECT_FALSE(cache->diskImageExistsWithKey("a"));

  // A missing key: nothing, not even the block.
  removed = false;
  cache->removeImageForKey(std::nullopt, true, [&] { removed = true; });
  runMainUntilIdle();
  EXPECT_FALSE(removed);

  std::optional<bool> exists;
  cache->diskImageExistsWithKey("b", [&](bool e) { exists = e; });
  ASSERT_TRUE(runMainUntil([&] { return exists.has_value(); }));
  EXPECT_TRUE(*exists);

  bool cleared = false;
  cache->clearDiskOnCompletion([&] { cleared = true; });
  ASSERT_TRUE(runMainUntil([&] { return cleared; }));
  // Clearing the disk deletes the files but keeps the folder in place for later writes.
  EXPECT_TRUE(std::filesystem::is_directory(cache->diskCachePath()));
  EXPECT_EQ(cache->getDiskCount(), 0u);
  EXPECT_TRUE(cache->imageFromMemoryCacheForKey("b"));  // the memory level is separate
}

namespace {

// The test main removes a test's sandbox right after the process reset.
TEST_F(ImgCacheTest, WritesQueuedBeforeAResetAreOnDiskWhenItReturns) {
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) {
    keys.push_back("http://h/queued-" + std::to_string(i) + ".png");
    // Each image differs by its red value, and the two-argument store encodes it and writes it to
    // disk.
    cache->storeImage(solidImage(256, 256, static_cast<std::uint8_t>(i)), keys.back());  // encoded on the queue
  }
  // Every one of the 30 queued writes is expected to be finished by the time the reset returns.
  resetProcessState();
  std::size_t written = 0;
  // Each true from fileExistsAtPath adds 1 to the count.
  for (const auto& key : keys) written += FileManager::defaultManager().fileExistsAtPath(pathFor(key));
  EXPECT_EQ(written, keys.size());
}

TEST_F(ImgCacheTest, AWriteAfterTheCachesFolderWentMakesNothing) {
  const std::string caches = Sandbox::root() + "/Library/Caches";
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  std::filesystem::remove_all(caches, ec);
  ASSERT_FALSE(std::filesystem::exists(caches));
  // The store still runs its io-queue write, which must not recreate the removed folder.
  cache->storeImage(solidImage(8, 8), "http://h/late.png");
  drainIoQueue();
  EXPECT_FALSE(std::filesystem::exists(caches)) << "a late write made the sandbox again";
}

}  // namespace
