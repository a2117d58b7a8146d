/*
 * Tests how URLConnection uses a URL cache. With no cache installed, nothing is answered from a
 * cache. An installed cache is offered responses that the willCache callback may decline, and
 * cache policies choose between cached data and the network. The default policy serves fresh
 * entries, revalidates stale ones by ETag, and skips requests carrying credentials. MemoryCache
 * keys entries by absolute URL under a mutex and counts lookups made on the main thread, which
 * must stay at zero. Freshness is driven by the test clock, with HTTP dates built by httpDateOf.
 */
#include "tests/platform/net/URLConnectionTestSupport.h"

#include <map>

#include "platform/dispatch/Thread.h"
#include "tests/support/TestSupport.h"

using namespace url_connection_test;

namespace {

// A cache that keeps responses in memory, to see what connections propose and read.
class MemoryCache : public URLCache {
 public:
  MemoryCache() : URLCache(1 << 20, 0, "") {}
  std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (platform::Thread::isMainThread()) ++lookupsOnMain;
    auto it = entries.find(r.URL()->absoluteString());
    // A miss returns null; a hit returns the stored shared entry.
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
  // With no cache installed both loads reach the server, hence "doc 2".
  auto second = load(cacheFirst);
  EXPECT_EQ(text(second->body), "doc 2");  // the default cache never answers

  auto cache = std::make_shared<MemoryCache>();
  URLCache::setSharedURLCache(cache);
  auto declining = std::make_shared<Recorder>();
  // Returning null from willCache declines the proposal: the event still appears, but nothing is
  // stored.
  declining->onWillCache = [](const std::shared_ptr<CachedURLResponse>&) { return nullptr; };
  load(URLRequest(url(server.url("/doc"))), declining);
  EXPECT_EQ(declining->compactEvents(), (std::vector<std::string>{"response", "data", "willCache", "finish"}));
  EXPECT_TRUE(cache->entries.empty());

  load(URLRequest(url(server.url("/doc"))));  // not implemented: the proposal is stored
  ASSERT_EQ(cache->entries.size(), 1u);
  // Server hits so far: two uncached loads, the declined one, then this stored one, so the body is
  // "doc 4".
  EXPECT_EQ(text(cache->entries.begin()->second->data()), "doc 4");
  auto fromCache = load(cacheFirst);
  // ReturnCacheDataElseLoad now finds the entry, so the hit count stays at 4.
  EXPECT_EQ(text(fromCache->body), "doc 4");
  EXPECT_EQ(hits, 4);

  URLRequest offline(url(server.url("/other")));
  offline.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataDontLoad);
  auto miss = load(offline);
  ASSERT_TRUE(miss->error);
  // ReturnCacheDataDontLoad with no entry fails rather than going to the network.
  EXPECT_EQ(miss->error->code, kURLErrorResourceUnavailable);
  EXPECT_EQ(cache->lookupsOnMain, 0);
}

std::string httpDateOf(Date date) {
  // Only whole seconds; any fractional part is dropped.
  std::time_t t = static_cast<std::time_t>(date.timeIntervalSince1970);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // HTTP date form: an interval of 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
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
    // Every reply, 304s included, carries a new Date, which restarts the 600-second freshness.
    res.set_header("Date", httpDateOf(Date::now()));
    res.set_header("Cache-Control", "max-age=600");
    res.set_header("ETag", tag);
    // A matching If-None-Match gets a 304 with no body, and the cache must supply the stored one.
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

  // 601 seconds passes max-age=600 by one second.
  tollivance_test::clock().advance(601);  // stale: confirmed with its tag
  auto confirmed = load(plain);
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(server.lastRequest()->header("If-None-Match"), "\"v1\"");
  ASSERT_TRUE(confirmed->http());
  // The 304 reaches the delegate as a 200 carrying the cached body.
  EXPECT_EQ(confirmed->http()->statusCode(), 200);
  EXPECT_EQ(text(confirmed->body), "doc \"v1\"");
  load(plain);  // the 304's new Date made it fresh again
  EXPECT_EQ(hits, 2);

  tollivance_test::clock().advance(601);
  {
    std::lock_guard<std::mutex> lock(tagMutex);
    tag = "\"v2\"";
  }
  // With the tag changed, revalidation gets a full reply, and its new body replaces the entry.
  EXPECT_EQ(text(load(plain)->body), "doc \"v2\"");  // changed: the new body
  EXPECT_EQ(hits, 3);

  URLRequest reload(url(server.url("/doc")), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // Reload goes to the server even though the entry is fresh.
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
  // Credentials in the query: both loads reach the server, making 6 and 7.
  EXPECT_EQ(hits, 7);
  load(URLRequest(url(server.url("/login"))));
  load(URLRequest(url(server.url("/login"))));
  // Responses that set a cookie are not stored, so both /login loads reach the server.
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
  // These cases expect parameter names to match whole and regardless of case, the bracketed
  // user[password] to count, the plural passwords and tokens not to count, and user and password
  // in the URL to count.
  for (Case c :
       {Case{"http://h/a?x=1", nullptr, false}, Case{"http://h/a?username=u&password=p", nullptr, true},
        Case{"http://h/a?ACCESS_TOKEN=t", nullptr, true}, Case{"http://h/a?user%5Bpassword%5D=p", nullptr, true},
        Case{"http://h/a?passwords=x&tokens=y", nullptr, false}, Case{"http://u:p@h/a", nullptr, true},
        Case{"http://h/a", "Authorization", true}, Case{"http://h/a", "Cookie", true}}) {
    URLRequest request(url(c.address));
    if (c.field) request.setValueForHTTPHeaderField("v", c.field);
    EXPECT_EQ(URLCache::requestCarriesCredentials(request), c.carries) << c.address << " " << (c.field ? c.field : "");
  }
}

}  // namespace
