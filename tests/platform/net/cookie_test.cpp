/*
 * Tests cookie parsing from Set-Cookie response fields, and the shared cookie storage. The parse
 * helper puts one Set-Cookie value into a header set and asks HTTPCookie for the cookies a
 * response from the given URL would set; an empty result means the cookie was refused. Table cases
 * check which target URLs a parsed cookie matches by domain, path and Secure. The storage test
 * uses the test clock to expire a Max-Age cookie.
 */
#include <gtest/gtest.h>

#include "platform/net/HTTPCookie.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

Url url(const char* s) { return *Url::URLWithString(s); }

std::vector<HTTPCookie> parse(const char* setCookie, const char* from) {
  HTTPHeaderFields h;
  // The ", " separator joins repeated fields into one value, so the parser has to split them apart
  // again.
  h.add("Set-Cookie", setCookie, ", ");
  return HTTPCookie::cookiesWithResponseHeaderFields(h, url(from));
}

TEST(HTTPCookieTest, JoinedSetCookieFieldsSplitOutsideExpiresDates) {
  HTTPHeaderFields h;
  // This Expires date itself contains ", ", so splitting at every separator would cut the first
  // cookie in two.
  h.add("Set-Cookie", "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Path=/", ", ");
  h.add("Set-Cookie", "b=2; HttpOnly", ", ");
  auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(h, url("http://shop.example.test/cart/view"));
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].name(), "a");
  EXPECT_EQ(cookies[0].value(), "1");
  ASSERT_TRUE(cookies[0].expiresDate());
  // The Expires date as seconds since 1970, compared exactly.
  EXPECT_EQ(cookies[0].expiresDate()->timeIntervalSince1970, 4116219494.0);
  EXPECT_EQ(cookies[0].path(), "/");
  EXPECT_EQ(cookies[1].name(), "b");
  // Neither Expires nor Max-Age, so the cookie lives only for the session.
  EXPECT_TRUE(cookies[1].isSessionOnly());
  EXPECT_TRUE(cookies[1].isHTTPOnly());
  EXPECT_EQ(cookies[1].path(), "/cart");  // default path: the request's directory
  // With no Domain attribute the cookie takes the request's host.
  EXPECT_EQ(cookies[1].domain(), "shop.example.test");
}

TEST(HTTPCookieTest, DomainPathAndSecureDecideWhereACookieGoes) {
  struct Case {
    const char* setCookie;
    const char* target;
    bool sent;
  };
  std::vector<Case> cases = {
      {"k=v", "http://a.example.test/x", true},
      {"k=v", "http://b.a.example.test/x", false},                   // host-only
      {"k=v; Domain=example.test", "http://b.example.test/", true},  // domain cookie
      {"k=v; Domain=.example.test", "http://example.test/", true},
      {"k=v; Path=/api", "http://a.example.test/api/items", true},
      {"k=v; Path=/api", "http://a.example.test/apix", false},
      {"k=v; Path=/api", "http://a.example.test/", false},
      {"k=v; Secure", "http://a.example.test/", false},
      {"k=v; Secure", "https://a.example.test/", true},
  };
  for (const auto& c : cases) {
    auto cookies = parse(c.setCookie, "http://a.example.test/index");
    ASSERT_EQ(cookies.size(), 1u) << c.setCookie;
    EXPECT_EQ(cookies[0].matchesURL(url(c.target)), c.sent) << c.setCookie << " -> " << c.target;
  }
}

TEST(HTTPCookieTest, CookieForAForeignDomainIsRefused) {
  EXPECT_TRUE(parse("k=v; Domain=evil.test", "http://a.example.test/").empty());
  // A pair with no "=" is dropped, as is one naming a domain the request host does not belong to.
  EXPECT_TRUE(parse("novalue", "http://a.example.test/").empty());
}

TEST(HTTPCookieStorageTest, ReplacesByNameDomainPathAndDropsExpired) {
  auto& jar = HTTPCookieStorage::sharedHTTPCookieStorage();
  for (auto& c : parse("s=1; Max-Age=60", "http://h.test/")) jar.setCookie(c);
  // Same name, domain and path as s=1, so it replaces that cookie rather than adding a second s.
  for (auto& c : parse("s=2; Max-Age=60", "http://h.test/")) jar.setCookie(c);
  for (auto& c : parse("t=1; Path=/deep", "http://h.test/")) jar.setCookie(c);
  auto forDeep = jar.cookiesForURL(url("http://h.test/deep/page"));
  ASSERT_EQ(forDeep.size(), 2u);
  EXPECT_EQ(forDeep[0].name(), "t");  // longer path first
  EXPECT_EQ(forDeep[1].value(), "2");
  // The Cookie field joins the list in its given order with "; ".
  EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(forDeep).value("Cookie"), "t=1; s=2");

  // 61 seconds passes s's 60-second Max-Age; t has no expiry but is not matched at "/" because its
  // path is /deep.
  tollivance_test::clock().advance(61);
  EXPECT_EQ(jar.cookiesForURL(url("http://h.test/")).size(), 0u);
  // Max-Age=0 with t's name, domain and path removes t instead of storing it, which leaves the jar
  // empty.
  for (auto& c : parse("t=gone; Path=/deep; Max-Age=0", "http://h.test/")) jar.setCookie(c);
  EXPECT_TRUE(jar.cookies().empty());
}

}  // namespace
