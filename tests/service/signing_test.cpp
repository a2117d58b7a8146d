/*
 * Exercises request authentication on the running service: MAC signatures made with the access
 * token or the key identifier, the 401 invalid_token answers for every malformed or mismatched
 * signature, and the stale_timestamp reason for timestamps outside the window. It also covers
 * blanks around MAC items, requestMac against the platform HMAC, SHA-1 tokens, expiry on the test
 * clock, bearer tokens, public resources, access refusals, the forced-failure hook and the record
 * of received requests. saysNotAuthorized separates refusals of access, whose body carries "is not
 * authorized", from refusals of credentials, which must not.
 */
#include <gtest/gtest.h>

#include "service/ServiceCrypto.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

// Expects a response to be present; the callers assert that before calling it.
bool saysNotAuthorized(const httplib::Result& res) { return res->body.find("is not authorized") != std::string::npos; }

using SigningTest = ServiceTest;

TEST_F(SigningTest, MacSignedRequestsAreAccepted) {
  Grant grant = passwordGrant();
  // First request with the access token, later ones with the key identifier alone.
  for (bool withToken : {true, false}) {
    // The targets cover a percent-encoded query, a trailing slash, a percent-encoded path segment
    // and a text key. Each must verify both with the token and with the key identifier alone.
    for (const char* target : {"/api/notes", "/api/notes?priority%5Bgte%5D=2&$orderby=rating%20desc&$limit=2",
                               "/api/notes/1/", "/api/notes/%31", "/api/likes/1-1"}) {
      SCOPED_TRACE(std::string(target) + (withToken ? " with token" : " kid only"));
      auto res = signedGet(grant, target, withToken);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
    }
  }
}

TEST_F(SigningTest, BadSignaturesAreRefusedAsUnauthorized) {
  Grant grant = passwordGrant();
  // Each copy changes one field of the grant, so each case below differs from a good signature in
  // one respect only.
  Grant otherKey = grant;
  otherKey.body["mac_key"] = "not-the-key";
  Grant otherKid = grant;
  otherKid.body["kid"] = "unknown-kid";
  Grant sha1 = grant;
  sha1.body["mac_algorithm"] = "hmac-sha-1";
  double now = platform::Clock::current()->now().timeIntervalSince1970;
  const std::string target = "/api/notes?priority=1";
  std::string good = macAuthorization(grant, "GET", target);

  struct Case {
    const char* name;
    std::string authorization;
    bool timeRefused = false;  // the challenge names the timestamp as the reason
  };
  // Signed over one header list, sent with another.
  std::string otherHeaderList = macAuthorization(grant, "GET", target, true, "Accept:Cookie");
  otherHeaderList.replace(otherHeaderList.find("h=\"Accept:Cookie\""), 17, "h=\"Accept\"");
  // Changes the third character from the end to 'A', or to 'B' when it already is 'A', so exactly
  // one character differs from the good signature.
  std::string flipped = good;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"flipped mac", flipped},
      {"other key", macAuthorization(otherKey, "GET", target)},
      {"unknown kid with token", macAuthorization(otherKid, "GET", target)},
      {"unknown kid alone", macAuthorization(otherKid, "GET", target, false)},
      {"wrong algorithm", macAuthorization(sha1, "GET", target)},
      {"other method", macAuthorization(grant, "POST", target)},
      {"other query", macAuthorization(grant, "GET", "/api/notes?priority=2")},
      {"other path", macAuthorization(grant, "GET", "/api/likes?priority=1")},
      {"other header list", otherHeaderList},
      {"stale timestamp", macAuthorization(grant, "GET", target, true, "Accept", now - 301), true},
      {"future timestamp", macAuthorization(grant, "GET", target, true, "Accept", now + 301), true},
      {"a year ahead", macAuthorization(grant, "GET", target, true, "Accept", now + 365 * 86400.0), true},
      {"no mac", good.substr(0, good.find(",mac="))},
      {"no token or kid", "MAC ts=1,h=\"Accept\",mac=\"x\""},
      {"malformed ts", "MAC access_token=\"" + grant.accessToken() + "\",ts=12.5,h=\"\",mac=\"x\""},
      {"unknown scheme", "Digest " + grant.accessToken()},
      {"mac token as bearer", "Bearer " + grant.accessToken()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client->Get(target.c_str(), {{"Authorization", c.authorization}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json(res)["error"], "invalid_token");
    EXPECT_FALSE(saysNotAuthorized(res));
    // Only the three timestamp cases may name stale_timestamp. Every other refusal must leave it
    // out.
    EXPECT_EQ(res->get_header_value("WWW-Authenticate").find("reason=\"stale_timestamp\"") != std::string::npos,
              c.timeRefused)
        << res->get_header_value("WWW-Authenticate");
  }
  // Within the window both ways is fine.
  auto close = client->Get(target.c_str(),
                           {{"Authorization", macAuthorization(grant, "GET", target, true, "Accept", now - 299)}});
  EXPECT_EQ(close->status, 200);
}

// Items of the MAC value are found with spaces and tabs around them, and with the wider
// Unicode spaces (a no-break space) as well.
TEST_F(SigningTest, SpacesAroundMacItemsAreSkipped) {
  Grant grant = passwordGrant();
  const std::string target = "/api/notes?priority=1";
  const std::string signature = macAuthorization(grant, "GET", target);
  // The two UTF-8 bytes of U+00A0, the no-break space.
  const std::string nbsp = "\xc2\xa0";
  struct Case {
    const char* name;
    std::string separator;  // put after every comma of the items
    std::string around;     // put around the whole value
    int status;
    std::string after = "";  // put at the end only (past the first bytes of the value and of the last item)
  };
  const Case cases[] = {
      {"plain", "", "", 200},
      {"spaces", "  ", " ", 200},
      {"tabs", "\t", "\t", 200},
      {"no-break spaces", nbsp, nbsp, 200},
      {"a letter", "x", "", 401},
      {"a no-break space at the end only", "", "", 200, nbsp},
      {"a letter at the end", "", "", 401, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = signature;
    // Inserts the separator after each comma. The next search starts past the inserted text, so
    // "a,b" with two spaces becomes "a,  b" and the comma just handled is not found again.
    for (std::size_t at = value.find(','); at != std::string::npos; at = value.find(',', at + 1 + c.separator.size()))
      value.insert(at + 1, c.separator);
    // A letter where a blank belongs must make the value fail (401), while blanks, tabs and
    // no-break spaces in the same places must not.
    value = c.around + value + c.around + c.after;
    auto res = client->Get(target.c_str(), {{"Authorization", value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

// The signatures made with the keyed state each thread keeps are the platform's HMAC, whichever
// keys come in turn and however many (more than are kept).
TEST(RequestMacTest, SameAsThePlatformHmacForEveryKeyInTurn) {
  // The keys include an empty key, a single NUL byte, a one-byte key and a 200-byte key, plus 40
  // more. Three rounds bring every key back after the others, for 792 comparisons in all.
  std::vector<std::string> keys = {"", std::string(1, '\0'), "k", std::string(200, 'x')};
  for (int i = 0; i < 40; ++i) keys.push_back("key-" + std::to_string(i));
  const std::string messages[] = {"", "GET /api/notes HTTP/1.1\n1700000000000\nAccept\n", std::string(1000, 'm')};
  for (int round = 0; round < 3; ++round)
    for (const std::string& key : keys)
      for (const std::string& message : messages)
        for (bool sha256 : {true, false}) {
          SCOPED_TRACE(key + " / " + std::to_string(message.size()) + (sha256 ? " sha-256" : " sha-1"));
          EXPECT_EQ(service::requestMac(sha256, key, message),
                    sha256 ? platform::hmacSha256(key, message) : platform::hmacSha1(key, message));
        }
}

TEST_F(SigningTest, Sha1IsUsedWhenTheTokenAnnouncedIt) {
  // Set before the grant is taken, so the token announces hmac-sha-1. A copy claiming sha-256
  // signs with the other algorithm and is refused.
  service->setMacAlgorithm("hmac-sha-1");
  Grant grant = passwordGrant();
  EXPECT_EQ(grant.macAlgorithm(), "hmac-sha-1");
  EXPECT_EQ(signedGet(grant, "/api/notes")->status, 200);
  Grant asSha256 = grant;
  asSha256.body["mac_algorithm"] = "hmac-sha-256";
  EXPECT_EQ(signedGet(asSha256, "/api/notes")->status, 401);
}

TEST_F(SigningTest, AccessTokensExpireOnThePlatformClock) {
  Grant grant = passwordGrant();
  // At 3599 seconds the token still works; at 3601 it has expired, so its lifetime lies between
  // the two.
  tollivance_test::clock().advance(3599);
  EXPECT_EQ(signedGet(grant, "/api/notes")->status, 200);
  tollivance_test::clock().advance(2);
  auto res = signedGet(grant, "/api/notes");
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json(res)["error_description"], "The access token expired");
  EXPECT_FALSE(saysNotAuthorized(res));

  // A refreshed token works again; the hook expires every token at once.
  auto refreshed = postToken(
      form({{"refresh_token", grant.refreshToken()}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}}));
  Grant second{json(refreshed)};
  EXPECT_EQ(signedGet(second, "/api/notes")->status, 200);
  // expireAccessTokens ends even the freshly refreshed token at once.
  service->expireAccessTokens();
  EXPECT_EQ(signedGet(second, "/api/notes")->status, 401);
}

TEST_F(SigningTest, BearerTokens) {
  Grant grant = passwordGrant("u2", "tollivance-u2", "Bearer");
  EXPECT_EQ(grant.body["token_type"], "Bearer");
  EXPECT_FALSE(grant.body.contains("mac_key"));
  // A bearer token works when sent whole. With a byte prepended it is refused, and presented as a
  // MAC token with an empty key and key identifier it is refused too.
  auto ok = client->Get("/api/notes", {{"Authorization", "Bearer " + grant.accessToken()}});
  EXPECT_EQ(ok->status, 200);
  auto wrong = client->Get("/api/notes", {{"Authorization", "Bearer x" + grant.accessToken()}});
  EXPECT_EQ(wrong->status, 401);
  // A bearer token cannot pass as a MAC token.
  Grant asMac = grant;
  asMac.body["mac_key"] = "";
  asMac.body["kid"] = "";
  EXPECT_EQ(client->Get("/api/notes", {{"Authorization", macAuthorization(asMac, "GET", "/api/notes")}})->status, 401);
}

TEST_F(SigningTest, UnsignedRequestsOnlyReadPublicResources) {
  // An empty Authorization header and a missing one are treated alike: notes need credentials,
  // likes can be read, and likes cannot be written.
  for (const char* authorization : std::initializer_list<const char*>{"", nullptr}) {
    httplib::Headers headers;
    if (authorization) headers.emplace("Authorization", authorization);
    EXPECT_EQ(client->Get("/api/notes", headers)->status, 401);
    EXPECT_EQ(client->Get("/api/likes", headers)->status, 200);
    EXPECT_EQ(client->Post("/api/likes", headers, R"({"resource_id":"1-9"})", "application/json")->status, 401);
  }
}

TEST_F(SigningTest, ForbiddenResourcesSayIsNotAuthorized) {
  Grant u1 = passwordGrant();
  Grant u2 = passwordGrant("u2", "tollivance-u2");
  // u1 may read reports and u2 may not. That refusal is access_denied and does carry "is not
  // authorized".
  EXPECT_EQ(signedGet(u1, "/api/reports")->status, 200);
  auto res = signedGet(u2, "/api/reports");
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(saysNotAuthorized(res));
  EXPECT_EQ(json(res)["error"], "access_denied");
}

TEST_F(SigningTest, ForcedFailuresRefuseTheNextRequests) {
  Grant grant = passwordGrant();
  // The hook fails exactly the next two requests without the not-authorized text, then lets
  // requests through again. The NotAuthorized kind fails one request with that text.
  service->failNextRequests(2);
  for (int i = 0; i < 2; ++i) {
    auto res = signedGet(grant, "/api/notes");
    EXPECT_EQ(res->status, 401);
    EXPECT_FALSE(saysNotAuthorized(res));
  }
  EXPECT_EQ(signedGet(grant, "/api/notes")->status, 200);
  service->failNextRequests(1, service::ForcedFailure::NotAuthorized);
  auto res = signedGet(grant, "/api/notes");
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(saysNotAuthorized(res));
  EXPECT_EQ(signedGet(grant, "/api/notes")->status, 200);
}

TEST_F(SigningTest, ReceivedRequestsAreRecordedAsSent) {
  Grant grant = passwordGrant();
  service->clearReceivedRequests();
  std::string target = "/api/notes?title=a%20b";
  std::string authorization = macAuthorization(grant, "GET", target);
  // The record keeps the target as sent, with %20 still encoded. Header lookup ignores case
  // ("authorization" finds the Authorization header), and no REMOTE_ADDR entry is added.
  client->Get(target.c_str(), {{"Authorization", authorization}, {"Accept-Language", "zh-Hans"}});
  auto received = service->receivedRequests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, target);
  EXPECT_EQ(received[0].header("authorization"), authorization);
  EXPECT_EQ(received[0].header("Accept-Language"), "zh-Hans");
  EXPECT_FALSE(received[0].hasHeader("REMOTE_ADDR"));
}

}  // namespace
}  // namespace service_test
