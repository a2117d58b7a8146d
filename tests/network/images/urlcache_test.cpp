/*
 * Exercises the persistent URL cache from end to end: parsing HTTP dates, the freshness rules that
 * yield an expiration date and decide whether a response is written, the layout of entries and of
 * the binary index on disk, trimming by maintenance, removal, the disabled mode, and use as the
 * shared cache of the URL loading system. Every fixture cache works in one sandbox folder, and
 * store() waits on the cache's io queue so each check sees a finished disk write. Time comes from
 * the test's manual clock, so a recorded access date equals Date::now() exactly, and maintenance
 * runs only when advance() moves that clock and drains the main loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cmath>

#include "network/images/PersistentURLCache.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/TimeZone.h"
#include "platform/graphics/Device.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

using platform::CachedURLResponse;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::HTTPHeaderFields;
using platform::Url;
using platform::URLCacheStoragePolicy;
using platform::URLRequest;
using platform::Value;

namespace {

// Seconds in one day. Used to move the manual clock and to set Last-Modified ages.
constexpr double kDay = 86400;

std::string httpDate(Date date) {
  // The en_US locale and the GMT zone keep day and month names in English and the hour in GMT
  // whatever the device settings. The result matches the first form parsed by
  // dateFromHttpDateString.
  platform::DateFormatter formatter("EEE, dd MMM yyyy HH:mm:ss 'GMT'", platform::Locale("en_US"),
                                    platform::TimeZone::GMT());
  return formatter.stringFromDate(date);
}

// Dereferences the parse result without a check, so every address passed here must be a valid URL.
Url url(const std::string& s) { return *Url::URLWithString(s); }

// Builds a cached HTTP/1.1 response. By default the body is "ok", the policy is Allowed and
// userInfo is empty.
std::shared_ptr<CachedURLResponse> response(const std::string& address, long status, HTTPHeaderFields headers,
                                            Data body = Data{'o', 'k'},
                                            URLCacheStoragePolicy policy = URLCacheStoragePolicy::Allowed,
                                            Dictionary userInfo = {}) {
  auto http = platform::HTTPURLResponse::create(url(address), status, "HTTP/1.1", std::move(headers));
  return CachedURLResponse::create(http, std::move(body), std::move(userInfo), policy);
}

class URLCacheTest : public ::testing::Test {
 protected:
  // Every test uses the same caches subfolder, which is also the cache's default path (see
  // OffByDefaultOnCurrentSystems).
  void SetUp() override { folder_ = platform::Sandbox::caches() + "/PersistentURLCache"; }

  std::shared_ptr<PersistentURLCache> makeCache(std::uint64_t capacity = 10 * 1024 * 1024) {
    // Passes 512 KiB of memory and the given disk capacity, 10 MiB by default. The final true
    // keeps the disk part enabled whatever the system version.
    auto cache = PersistentURLCache::create(512 * 1024, capacity, folder_, true);
    cache->currentDiskUsage();  // loads the index here, so maintenance runs on the main loop
    return cache;
  }

  // Stores and waits for the disk write; answers whether the response reached the disk.
  bool store(PersistentURLCache& cache, const std::shared_ptr<CachedURLResponse>& cached,
             std::optional<URLRequest> request = std::nullopt) {
    // Without a request, one is built from the response's own URL, so the key that is written and
    // the URL that is checked match.
    URLRequest r = request ? *request : URLRequest(cached->response()->URL());
    cache.storeCachedResponse(cached, r);
    cache.ioQueue()->waitUntilAllOperationsAreFinished();
    // isCached is asked only after the queue has drained, so false means the cache refused the
    // response, not that the write is still pending.
    return cache.isCached(*r.URL());
  }

  // Moves the manual clock, lets the maintenance timer fire and waits for what it queued.
  void advance(PersistentURLCache& cache, double seconds) {
    tollivance_test::clock().advance(seconds);
    // Draining the main loop lets the maintenance timer fire. Waiting on the queue then finishes
    // the disk work that the timer scheduled.
    platform::runMainUntilIdle();
    cache.ioQueue()->waitUntilAllOperationsAreFinished();
  }

  Dictionary storedIndex() {
    auto plist = platform::readPropertyListFile(folder_ + "/cacheInfo.plist");
    // A missing file or a non-dictionary top level gives an empty Dictionary, so callers' get()
    // calls run against an empty index.
    return plist && plist->isDictionary() ? *plist->asDictionary() : Dictionary{};
  }

  std::string folder_;
};

TEST_F(URLCacheTest, HttpDatesInTheirThreeForms) {
  // All three accepted forms name the same instant, given here as the Date's seconds value.
  const Date expected{784111777};
  EXPECT_EQ(PersistentURLCache::dateFromHttpDateString("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(PersistentURLCache::dateFromHttpDateString("Sun Nov 6 08:49:37 1994"), expected);
  EXPECT_EQ(PersistentURLCache::dateFromHttpDateString("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  // Text that fits no form, and the empty string, give no date.
  EXPECT_FALSE(PersistentURLCache::dateFromHttpDateString("yesterday"));
  EXPECT_FALSE(PersistentURLCache::dateFromHttpDateString(""));
}

TEST_F(URLCacheTest, FreshnessTable) {
  const Date now = Date::now();
  const std::string date = httpDate(now);
  // Each row pairs a status and headers with the lifetime from expirationDateFromHeaders and with
  // whether store() writes the response. The two disagree in some rows. max-age=200 has a lifetime
  // but is below the default minimum interval. A 404 with an ETag is written although it gets no
  // lifetime.
  struct Case {
    const char* name;
    long status;
    HTTPHeaderFields headers;
    std::optional<double> freshFor;  // seconds from now; nullopt: not cacheable
    bool stored;
  };
  const Case cases[] = {
      {"max-age 600", 200, {{"Date", date}, {"Cache-Control", "public, max-age=600"}}, 600, true},
      {"max-age with spaces", 200, {{"Date", date}, {"Cache-Control", "max-age = 900"}}, 900, true},
      {"max-age 200 is too short", 200, {{"Date", date}, {"Cache-Control", "max-age=200"}}, 200, false},
      {"max-age 0", 200, {{"Date", date}, {"Cache-Control", "max-age=0"}}, std::nullopt, false},
      {"no freshness headers", 200, {{"Date", date}}, 3600, true},
      {"no headers at all", 200, {}, 3600, true},
      {"last modified 10 days ago",
       200,
       {{"Date", date}, {"Last-Modified", httpDate(now.dateByAddingTimeInterval(-10 * kDay))}},
       static_cast<double>(0.1f) * 10 * kDay,
       true},
      {"last modified after date",
       200,
       {{"Date", date}, {"Last-Modified", httpDate(now.dateByAddingTimeInterval(60))}},
       std::nullopt,
       false},
      {"expires", 200, {{"Date", date}, {"Expires", httpDate(now.dateByAddingTimeInterval(1000))}}, 1000, true},
      {"expired", 200, {{"Date", date}, {"Expires", httpDate(now.dateByAddingTimeInterval(-1))}}, std::nullopt, false},
      {"expires unreadable", 200, {{"Date", date}, {"Expires", "0"}}, std::nullopt, false},
      {"max-age without a number", 200, {{"Date", date}, {"Cache-Control", "max-age=soon"}}, 3600, true},
      {"404", 404, {{"Date", date}, {"Cache-Control", "max-age=600"}}, std::nullopt, false},
      {"404 with an Etag", 404, {{"Date", date}, {"ETag", "\"v1\""}}, std::nullopt, true},
      {"410", 410, {{"Date", date}}, 3600, true},
      {"302 without freshness", 302, {{"Date", date}}, std::nullopt, false},
      {"302 with max-age", 302, {{"Date", date}, {"Cache-Control", "max-age=600"}}, 600, true},
      {"pragma no-cache", 200, {{"Date", date}, {"Pragma", "no-cache"}}, std::nullopt, false},
      {"no-store", 200, {{"Date", date}, {"Cache-Control", "No-Store, max-age=600"}}, std::nullopt, false},
      {"date unreadable", 200, {{"Date", "some day"}, {"Cache-Control", "max-age=600"}}, std::nullopt, false},
  };
  auto cache = makeCache();
  // A separate address per row keeps one row's entry from overwriting another's.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expiration = PersistentURLCache::expirationDateFromHeaders(c.headers, c.status);
    ASSERT_EQ(expiration.has_value(), c.freshFor.has_value());
    if (expiration) {
      EXPECT_NEAR(expiration->timeIntervalSinceNow(), *c.freshFor, 1e-3);
    }
    std::string address = "http://127.0.0.1:9/r/" + std::to_string(i++);
    EXPECT_EQ(store(*cache, response(address, c.status, c.headers)), c.stored);
  }
}

TEST_F(URLCacheTest, WhatReachesTheDisk) {
  const HTTPHeaderFields fresh{{"Cache-Control", "max-age=600"}};
  // A disk capacity of only 1000 bytes.
  auto cache = makeCache(1000);
  // With a 1000-byte capacity, a 1000-byte body is refused and a 999-byte body is written.
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/full", 200, fresh, Data(1000, 'x'))));
  EXPECT_TRUE(store(*cache, response("http://127.0.0.1:9/fits", 200, fresh, Data(999, 'x'))));
  // NotAllowed is never written.
  EXPECT_FALSE(store(
      *cache, response("http://127.0.0.1:9/not-allowed", 200, fresh, Data{'x'}, URLCacheStoragePolicy::NotAllowed)));
  // AllowedInMemoryOnly still reaches the disk, because by default the cache ignores that policy.
  // After setIgnoreMemoryOnlyStoragePolicy(false) the same policy is refused.
  EXPECT_TRUE(store(*cache, response("http://127.0.0.1:9/memory-only", 200, fresh, Data{'x'},
                                     URLCacheStoragePolicy::AllowedInMemoryOnly)));
  cache->setIgnoreMemoryOnlyStoragePolicy(false);
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/memory-only-2", 200, fresh, Data{'x'},
                                      URLCacheStoragePolicy::AllowedInMemoryOnly)));
  // A request that reloads while ignoring local cache data keeps its response off the disk.
  URLRequest reload(url("http://127.0.0.1:9/reload"), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/reload", 200, fresh), reload));
  // Raising the minimum to 700 s makes the 600 s max-age too short to store.
  cache->setMinCacheInterval(700);
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/short", 200, fresh)));
}

TEST_F(URLCacheTest, StoredResponsesComeBackAcrossInstancesAndIgnoreFragments) {
  // userInfo and the memory-only policy are set so the round trip can be checked for both.
  Dictionary userInfo{{"source", Value("test")}};
  auto cached = response("http://127.0.0.1:9/doc?x=1", 200,
                         {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "max-age=600"}},
                         Data{'h', 'e', 'l', 'l', 'o'}, URLCacheStoragePolicy::AllowedInMemoryOnly, userInfo);
  {
    // This cache ends with the inner block, before a second instance opens the same folder.
    auto cache = makeCache();
    URLRequest withFragment(url("http://127.0.0.1:9/doc?x=1#part"));
    // The request carries a fragment, but the entry is keyed without it. Any fragment, or none,
    // finds it.
    ASSERT_TRUE(store(*cache, cached, withFragment));
    EXPECT_TRUE(cache->isCached(url("http://127.0.0.1:9/doc?x=1")));
    EXPECT_TRUE(cache->isCached(url("http://127.0.0.1:9/doc?x=1#other")));
  }
  // The file is named by the key, placed directly in the folder. The key is 35 characters long and
  // starts with "V2_".
  std::string key = PersistentURLCache::cacheKeyForURL(url("http://127.0.0.1:9/doc?x=1"));
  EXPECT_EQ(key.size(), 35u);
  EXPECT_EQ(key.rfind("V2_", 0), 0u);
  EXPECT_TRUE(platform::FileManager::defaultManager().fileExistsAtPath(folder_ + "/" + key));

  // The index is a binary property list whose usage is the sum of the sizes.
  platform::PropertyListFormat format = platform::PropertyListFormat::XML;
  auto plist = platform::readPropertyListFile(folder_ + "/cacheInfo.plist", nullptr, &format);
  ASSERT_TRUE(plist);
  EXPECT_EQ(format, platform::PropertyListFormat::Binary);
  Dictionary index = *plist->asDictionary();
  auto fileSize = platform::FileManager::defaultManager().attributesOfItemAtPath(folder_ + "/" + key)->size;
  EXPECT_EQ(index.get("diskUsage").unsignedLongLongValue(), fileSize);
  EXPECT_EQ(index.get("sizes").asDictionary()->get(key).unsignedLongLongValue(), fileSize);
  // Exact equality holds because the manual clock has not moved since the store.
  EXPECT_EQ(index.get("accesses").asDictionary()->get(key).asDate(), Date::now());

  // A new cache on the same folder reads it back, fragment or not.
  auto cache = makeCache();
  // The new instance takes its usage from the saved index, not from a fresh scan.
  EXPECT_EQ(cache->currentDiskUsage(), fileSize);
  // A day later, the read's access date can be told apart from the store's.
  tollivance_test::clock().advance(kDay);
  auto found = cache->cachedResponseForRequest(URLRequest(url("http://127.0.0.1:9/doc?x=1#again")));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data(), (Data{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(found->userInfo(), userInfo);
  EXPECT_EQ(found->storagePolicy(), URLCacheStoragePolicy::AllowedInMemoryOnly);
  auto http = platform::asHTTPResponse(found->response());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->statusCode(), 200);
  EXPECT_EQ(http->valueForHTTPHeaderField("Content-Type"), "text/plain; charset=utf-8");
  // A different query string gives a different key, so there is no hit.
  EXPECT_FALSE(cache->cachedResponseForRequest(URLRequest(url("http://127.0.0.1:9/doc?x=2"))));

  // The read marked the index; the next maintenance writes the new access date.
  const Date readAt = Date::now();
  // diskCacheInfo is the in-memory index, which the read updated. The file still holds the store's
  // date until maintenance saves it.
  EXPECT_EQ(cache->diskCacheInfo().get("accesses").asDictionary()->get(key).asDate(), readAt);
  EXPECT_NE(storedIndex().get("accesses").asDictionary()->get(key).asDate(), readAt);
  // Five seconds of clock are enough to run the maintenance timer once.
  advance(*cache, 5);
  EXPECT_EQ(storedIndex().get("accesses").asDictionary()->get(key).asDate(), readAt);
}

TEST_F(URLCacheTest, MaintenanceTrimsLeastRecentlyUsedDaysFirst) {
  const std::uint64_t capacity = 1024 * 1024;
  auto cache = makeCache(capacity);
  // A one-year max-age keeps every entry fresh through the week of clock moves.
  const HTTPHeaderFields fresh{{"Cache-Control", "max-age=31536000"}};
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) {
    std::string address = "http://127.0.0.1:9/big/" + std::to_string(i);
    // Seven bodies of 180 KiB, each filled with a different byte: 1260 KiB in total.
    ASSERT_TRUE(store(*cache, response(address, 200, fresh, Data(180 * 1024, static_cast<std::uint8_t>(i)))));
    keys.push_back(PersistentURLCache::cacheKeyForURL(url(address)));
    tollivance_test::clock().advance(kDay);  // one store per day (the loop does not run meanwhile)
  }
  // The oldest one is read again today, so it is now the most recently used.
  ASSERT_TRUE(cache->cachedResponseForRequest(URLRequest(url("http://127.0.0.1:9/big/0"))));
  std::uint64_t before = cache->currentDiskUsage();
  ASSERT_GT(before, capacity + 200 * 1024);  // about 1.2 MB

  // Maintenance removes entries oldest access first. Counting bodies alone: removing day 1 leaves
  // 1080 KiB, still over 1024 KiB, and removing day 2 leaves 900 KiB. Entry 0 stays, because
  // today's read made it the newest.
  advance(*cache, 5);
  auto& files = platform::FileManager::defaultManager();
  std::vector<bool> present;
  for (const auto& key : keys) present.push_back(files.fileExistsAtPath(folder_ + "/" + key));
  EXPECT_EQ(present, (std::vector<bool>{true, false, false, true, true, true, true}));
  EXPECT_LE(cache->currentDiskUsage(), capacity);
  // The amount removed covers at least the overshoot above capacity.
  EXPECT_GE(before - cache->currentDiskUsage(), before - capacity);

  Dictionary index = storedIndex();
  std::uint64_t sum = 0;
  for (const auto& [key, size] : *index.get("sizes").asDictionary()) sum += size.unsignedLongLongValue();
  EXPECT_EQ(index.get("diskUsage").unsignedLongLongValue(), sum);
  EXPECT_EQ(sum, cache->currentDiskUsage());
  // Seven entries minus the two removed leave five access dates.
  EXPECT_EQ(index.get("accesses").asDictionary()->size(), 5u);
}

TEST_F(URLCacheTest, Removal) {
  auto cache = makeCache();
  const HTTPHeaderFields fresh{{"Cache-Control", "max-age=600"}};
  ASSERT_TRUE(store(*cache, response("http://127.0.0.1:9/a", 200, fresh)));
  ASSERT_TRUE(store(*cache, response("http://127.0.0.1:9/b", 200, fresh)));
  std::uint64_t both = cache->currentDiskUsage();

  // Removal also ignores the fragment.
  cache->removeCachedResponseForRequest(URLRequest(url("http://127.0.0.1:9/a#x")));
  EXPECT_FALSE(cache->isCached(url("http://127.0.0.1:9/a")));
  EXPECT_TRUE(cache->isCached(url("http://127.0.0.1:9/b")));
  // The two entries have the same size, so removing one halves the usage. The index file is
  // rewritten at once, without waiting for maintenance.
  EXPECT_EQ(cache->currentDiskUsage(), both / 2);
  EXPECT_EQ(storedIndex().get("diskUsage").unsignedLongLongValue(), both / 2);

  cache->removeAllCachedResponses();
  // Removing everything deletes the folder itself and empties the index. The next store recreates
  // both.
  EXPECT_FALSE(platform::FileManager::defaultManager().fileExistsAtPath(folder_));
  EXPECT_FALSE(cache->isCached(url("http://127.0.0.1:9/b")));
  EXPECT_EQ(cache->currentDiskUsage(), 0u);
  EXPECT_TRUE(cache->diskCacheInfo().get("accesses").asDictionary()->empty());
  // Still usable afterwards.
  EXPECT_TRUE(store(*cache, response("http://127.0.0.1:9/c", 200, fresh)));
}

TEST_F(URLCacheTest, OffByDefaultOnCurrentSystems) {
  // Without the fourth argument, the system version decides. On the default device the cache is
  // disabled and diskPath is the bare folder name.
  auto cache = PersistentURLCache::create(512 * 1024, 10 * 1024 * 1024, folder_);
  EXPECT_TRUE(cache->isDisabled());
  EXPECT_EQ(cache->diskPath(), "PersistentURLCache");
  auto cached = response("http://127.0.0.1:9/x", 200, {{"Cache-Control", "max-age=600"}});
  // A disabled cache ignores the store, so nothing is cached.
  cache->storeCachedResponse(cached, URLRequest(url("http://127.0.0.1:9/x")));
  EXPECT_FALSE(cache->isCached(url("http://127.0.0.1:9/x")));
  EXPECT_FALSE(cache->cachedResponseForRequest(URLRequest(url("http://127.0.0.1:9/x"))));
  EXPECT_EQ(cache->currentDiskUsage(), 0u);
  // Its disk steps have nothing to work on.
  EXPECT_TRUE(cache->diskCacheInfo().get("accesses").asDictionary()->empty());
  // Saving the index and running maintenance on a disabled cache create no folder.
  cache->saveCacheInfo();
  cache->periodicMaintenance();
  EXPECT_FALSE(platform::FileManager::defaultManager().fileExistsAtPath(folder_));

  // The final true forces the disk part on, with the full folder as diskPath.
  auto enabled = PersistentURLCache::create(512 * 1024, 10 * 1024 * 1024, folder_, true);
  EXPECT_FALSE(enabled->isDisabled());
  EXPECT_EQ(enabled->diskPath(), folder_);
  EXPECT_EQ(PersistentURLCache::defaultCachePath(), folder_);

  // The choice follows the device's system version.
  platform::UIDevice::currentDevice().setSystemVersion("4.3");
  // Under system version 4.3, the same call gives an enabled cache. The version stays set for the
  // rest of the process.
  auto older = PersistentURLCache::create(512 * 1024, 10 * 1024 * 1024, folder_);
  EXPECT_FALSE(older->isDisabled());
  EXPECT_EQ(older->diskPath(), folder_);
}

// The URL loading system stores what it receives and serves it back without the network.
TEST_F(URLCacheTest, ServesTheURLLoadingSystem) {
  tollivance_test::TestServer server;
  server.on("GET", "/article", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=600");
    res.set_content("cached text", "text/plain");
  });
  auto cache = makeCache();
  // Installed as the shared cache, it receives the URL loading system's responses through
  // storeCachedResponse.
  platform::URLCache::setSharedURLCache(cache);

  platform::Error error;
  std::shared_ptr<platform::URLResponse> received;
  auto data =
      platform::URLConnection::sendSynchronousRequest(URLRequest(url(server.url("/article"))), &received, &error);
  ASSERT_TRUE(data) << error.description();
  // The write happens on the io queue after the response arrives, so the test waits for it before
  // checking.
  cache->ioQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(cache->isCached(url(server.url("/article"))));

  // ReturnCacheDataDontLoad must be answered from the cache. A server count of 1 proves the second
  // request never went out.
  URLRequest offline(url(server.url("/article")), platform::URLRequestCachePolicy::ReturnCacheDataDontLoad);
  auto again = platform::URLConnection::sendSynchronousRequest(offline, &received, &error);
  ASSERT_TRUE(again) << error.description();
  EXPECT_EQ(std::string(again->begin(), again->end()), "cached text");
  EXPECT_EQ(server.requestCount(), 1u);
}

// Installed as the shared cache and fed by real requests, with the index loaded first by a
// disk write on the io queue: the maintenance timer still runs and trims the folder, and
// every file it writes is the user's alone.
TEST_F(URLCacheTest, RealRequestsAreTrimmedByMaintenanceAndKeptPrivate) {
  tollivance_test::TestServer server;
  server.on("GET", "/part/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=600");
    // 60 KiB per part, each filled with its own letter.
    res.set_content(std::string(60 * 1024, static_cast<char>('a' + std::stoi(req.matches[1]))), "text/plain");
  });
  auto cache = PersistentURLCache::create(512 * 1024, 100 * 1024, folder_, true);  // index not loaded here
  platform::URLCache::setSharedURLCache(cache);
  // Three parts make 180 KiB, already over the 100 KiB capacity. No maintenance has run yet.
  for (int i = 0; i < 3; ++i) {
    platform::Error error;
    ASSERT_TRUE(platform::URLConnection::sendSynchronousRequest(
        URLRequest(url(server.url("/part/" + std::to_string(i)))), nullptr, &error))
        << error.description();
    cache->ioQueue()->waitUntilAllOperationsAreFinished();
  }
  EXPECT_GT(cache->currentDiskUsage(), 100u * 1024);
  // Maintenance trims both the in-memory usage and the saved index to within capacity.
  advance(*cache, 5);
  EXPECT_LE(cache->currentDiskUsage(), 100u * 1024);
  EXPECT_LE(storedIndex().get("diskUsage").unsignedLongLongValue(), 100u * 1024);

  namespace fs = std::filesystem;
  // The folder must be owner-only (rwx) and each file owner read/write, with no group or other
  // bits.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
}

// Signed or password-bearing requests, session cookies and "no-store" never reach the disk,
// whatever validator the response carries.
TEST_F(URLCacheTest, CredentialsCookiesAndNoStoreAreNeverWritten) {
  auto cache = makeCache();
  // The ETag is a validator that would otherwise let a response be written (see the 404 row of
  // FreshnessTable).
  HTTPHeaderFields fresh{{"Cache-Control", "max-age=600"}, {"Etag", "\"e\""}};
  URLRequest signedRequest(url("http://127.0.0.1:9/me"));
  // Adds an Authorization header with the MAC scheme. The value comes first, then the field name.
  signedRequest.setValueForHTTPHeaderField("MAC id=\"t\"", "Authorization");
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/me", 200, fresh), signedRequest));
  // A password carried in the query string.
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/api/user_info?username=u1&password=pw", 200, fresh)));
  // A response that sets a cookie.
  EXPECT_FALSE(store(*cache, response("http://127.0.0.1:9/login", 200,
                                      {{"Cache-Control", "max-age=600"}, {"Set-Cookie", "session=s"}})));
  // no-store wins over the ETag that lets a 404 be written elsewhere.
  EXPECT_FALSE(
      store(*cache, response("http://127.0.0.1:9/etag", 404, {{"Cache-Control", "no-store"}, {"Etag", "\"e\""}})));
  // The same headers on a plain request are written, so each refusal above comes from its
  // credential, cookie or no-store.
  EXPECT_TRUE(store(*cache, response("http://127.0.0.1:9/plain", 200, fresh)));
}

}  // namespace
