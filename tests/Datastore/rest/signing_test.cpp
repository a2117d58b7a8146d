// Signing of REST requests ("Authorization" MAC, token and empty forms) and the 401 road: one
// refresh at a time, replay, and the end of an expired login.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Query/Query.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetHTTPConstants.h"
#include "network/http/NetURLConnectionOperation.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/Keychain.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/Datastore/rest/RestTestSupport.h"

using namespace rest_test;
using platform::Dictionary;
using platform::URLRequest;

namespace {

void storeMacToken(const std::string& algorithm = "hmac-sha-1") {
  rest_token::setObject(Value("MAC"), rest_token::kTokenType);
  rest_token::setObject(Value("tok"), rest_token::kAccessToken);
  rest_token::setObject(Value("k1"), rest_token::kKid);
  rest_token::setObject(Value("secret"), rest_token::kMacKey);
  rest_token::setObject(Value(algorithm), rest_token::kMacAlgorithm);
  rest_token::setAccessTokenUsed(false);
}

class SigningTest : public RestServiceTest {
 protected:
  void SetUp() override {
    RestServiceTest::SetUp();
    tollivance_test::clock().setNow(platform::Date{1394000000.1234});
    client = NetHTTPClient::clientWithBaseURL(url("https://127.0.0.1/api/"));
    client->setParameterEncoding(NetJSONParameterEncoding);
  }

  URLRequest build(const std::string& method, const std::string& path,
                   const std::optional<Dictionary>& parameters = std::nullopt,
                   const std::optional<Dictionary>& headers = std::nullopt,
                   const std::optional<platform::Date>& date = std::nullopt,
                   const std::optional<std::string>& cookie = std::nullopt) {
    auto record = RestStoreRequestProperties::create(method, path, parameters, headers, "s", date, cookie, {}, {});
    return store->requestWithClient(*client, *record);
  }

  static std::string authorization(const URLRequest& r) {
    return r.valueForHTTPHeaderField("Authorization").value_or("<none>");
  }
  static std::vector<std::string> names(const URLRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.allHTTPHeaderFields()) out.push_back(name);
    return out;
  }

  std::shared_ptr<NetHTTPClient> client;
};

// ---- header forms -------------------------------------------------------------------------------

TEST_F(SigningTest, ExactMacHeader) {
  storeMacToken();
  URLRequest r = build("GET", "likes?x=1");
  const std::string h = "Accept-Language:User-Agent:Accept";
  const std::string text = "GET /api/likes?x=1 HTTPS/1.1\n1394000000123\n" + h + "\n";
  const std::string mac = platform::base64Encode(platform::hmacSha1(std::string("secret"), text));
  EXPECT_EQ(authorization(r),
            "MAC access_token=\"tok\",kid=\"k1\",ts=1394000000123,h=\"" + h + "\",mac=\"" + mac + "\"");
  EXPECT_EQ(r.valueForHTTPHeaderField("Accept"), "application/json");
  EXPECT_EQ(names(r), (std::vector<std::string>{"Accept-Language", "User-Agent", "Accept", "Authorization"}));
  EXPECT_EQ(mac.size(), 28u);

  // Once the token has been used, the access token is no longer sent.
  rest_token::setAccessTokenUsed(true);
  EXPECT_EQ(authorization(build("GET", "likes?x=1")),
            "MAC kid=\"k1\",ts=1394000000123,h=\"" + h + "\",mac=\"" + mac + "\"");
}

TEST_F(SigningTest, MacSignsTheDecodedPathAndTheBodyHeaders) {
  storeMacToken("hmac-sha-256");
  URLRequest r = build("PUT", "likes/a%20b/", Dictionary{{"n", 1}});
  const std::string h = "Accept-Language:User-Agent:Content-Type:Accept";
  const std::string text = "PUT /api/likes/a b HTTPS/1.1\n1394000000123\n" + h + "\n";
  const std::string mac = platform::base64Encode(platform::hmacSha256(std::string("secret"), text));
  EXPECT_EQ(mac.size(), 44u);
  EXPECT_EQ(authorization(r),
            "MAC access_token=\"tok\",kid=\"k1\",ts=1394000000123,h=\"" + h + "\",mac=\"" + mac + "\"");
}

TEST_F(SigningTest, OtherForms) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string expected;
  };
  const Case cases[] = {
      {"no token type: empty", [] {}, ""},
      {"bearer with a token",
       [] {
         rest_token::setObject(Value("Bearer"), rest_token::kTokenType);
         rest_token::setObject(Value("abc"), rest_token::kAccessToken);
       },
       "Bearer abc"},
      {"bearer without a token", [] { rest_token::setObject(Value("Bearer"), rest_token::kTokenType); }, "Bearer"},
      {"MAC without a key: no mac item",
       [] {
         storeMacToken();
         rest_token::removeObject(rest_token::kMacKey);
       },
       "MAC access_token=\"tok\",kid=\"k1\",ts=1394000000123,h=\"Accept-Language:User-Agent:Accept\""},
      {"MAC without an algorithm: no mac item",
       [] {
         storeMacToken();
         rest_token::removeObject(rest_token::kMacAlgorithm);
       },
       "MAC access_token=\"tok\",kid=\"k1\",ts=1394000000123,h=\"Accept-Language:User-Agent:Accept\""},
  };
  for (const auto& c : cases) {
    for (const char* key : {rest_token::kTokenType, rest_token::kAccessToken, rest_token::kKid, rest_token::kMacKey,
                            rest_token::kMacAlgorithm})
      rest_token::removeObject(key);
    c.setUp();
    URLRequest r = build("GET", "likes");
    EXPECT_EQ(authorization(r), c.expected) << c.name;
    EXPECT_EQ(r.valueForHTTPHeaderField("Accept"), "application/json") << c.name;
  }

  // A scheme other than http(s) gives no mac item either.
  storeMacToken();
  client = NetHTTPClient::clientWithBaseURL(url("ftp://127.0.0.1/api/"));
  EXPECT_EQ(authorization(build("GET", "likes")).find("mac="), std::string::npos);
}

TEST_F(SigningTest, RecordHeadersStayWithTheirRequest) {
  storeMacToken();
  platform::Date since{1393920309};
  URLRequest first = build("POST", "likes", Dictionary{{"a", 1}}, Dictionary{{"X-Extra", "1"}}, since, "session=abc");
  EXPECT_EQ(first.valueForHTTPHeaderField("If-Unmodified-Since"), "Tue, 04 Mar 2014 08:05:09 GMT");
  EXPECT_EQ(first.valueForHTTPHeaderField("Cookie"), "session=abc");
  EXPECT_EQ(first.valueForHTTPHeaderField("X-Extra"), "1");
  const std::string h = "Accept-Language:User-Agent:If-Unmodified-Since:Cookie:X-Extra:Content-Type:Accept";
  EXPECT_NE(authorization(first).find("h=\"" + h + "\""), std::string::npos) << authorization(first);

  // The next request built on the same client carries none of them.
  URLRequest second = build("GET", "likes");
  EXPECT_FALSE(second.valueForHTTPHeaderField("If-Unmodified-Since"));
  EXPECT_FALSE(second.valueForHTTPHeaderField("Cookie"));
  EXPECT_FALSE(second.valueForHTTPHeaderField("X-Extra"));
  EXPECT_FALSE(client->defaultValueForHeader("Cookie"));
}

TEST_F(SigningTest, HashText) {
  EXPECT_EQ(RestStore::hashText("text", "key", kRestHmacSHA1, 20),
            platform::base64Encode(platform::hmacSha1(std::string("key"), std::string("text"))));
  EXPECT_EQ(RestStore::hashText("text", "key", kRestHmacSHA256, 32),
            platform::base64Encode(platform::hmacSha256(std::string("key"), std::string("text"))));
  EXPECT_FALSE(RestStore::hashText("text", "key", kRestHmacSHA256, 20));
  EXPECT_FALSE(RestStore::hashText("text", "key", 99, 20));
}

// ---- against the service ------------------------------------------------------------------------

TEST_F(SigningTest, TheServiceAcceptsTheSignatures) {
  for (const char* algorithm : {"hmac-sha-256", "hmac-sha-1"}) {
    service->setMacAlgorithm(algorithm);
    service->clearReceivedRequests();
    ASSERT_TRUE(login()) << algorithm;
    EXPECT_EQ(rest_token::stringForKey(rest_token::kMacAlgorithm), algorithm);
    for (int id : {1, 2}) {
      Outcome o = run([&](auto s, auto f) { store->readElementWithId(Value(id), "notes", s, f); });
      EXPECT_TRUE(o.succeeded()) << algorithm << " " << id;
    }
    auto requests = apiRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].header("Authorization").find("access_token=\""), std::string::npos);
    EXPECT_EQ(requests[1].header("Authorization").find("access_token="), std::string::npos);
    EXPECT_NE(requests[1].header("Authorization").find("kid=\""), std::string::npos);
  }
}

// ---- the 401 road -------------------------------------------------------------------------------

class RefreshTest : public RestServiceTest {
 protected:
  void SetUp() override {
    RestServiceTest::SetUp();
    observer = platform::NotificationCenter::defaultCenter().addObserverForName(
        kRefreshTokenFailedNotification, Value(), {}, [this](const platform::Notification&) { ++expiries; });
  }

  // The next `times` requests to a target are refused as an expired token would be.
  void configureService(service::Service& svc) override {
    svc.http().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("/oauth/") == 0) tokenGate.pass();
      Gate* gate = nullptr;
      {
        std::lock_guard lock(refusalsMutex);
        const int arrival = ++arrivals[req.target];
        if (req.target == heldTarget && arrival == heldArrival) gate = &heldGate;
        if (auto it = holds.find(req.target); it != holds.end() && it->second.first == arrival)
          gate = it->second.second;
      }
      if (gate) {
        service::HttpServer::handOff();  // a held answer must not hold up the loop's other connections
        gate->pass();
      }
      std::lock_guard lock(refusalsMutex);
      if (req.path.rfind("/api/", 0) == 0)
        seen.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type")});
      if (bareRefusals.count(req.target)) {
        res.status = 401;  // no body at all
        return httplib::Server::HandlerResponse::Handled;
      }
      auto it = refusals.find(req.target);
      if (it == refusals.end() || it->second == 0) return httplib::Server::HandlerResponse::Unhandled;
      --it->second;
      ++refused[req.target];
      res.status = 401;
      res.set_content(R"({"error":"invalid_token","error_description":"The access token expired"})",
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  void TearDown() override {
    heldGate.open();
    for (Gate& gate : extraGates) gate.open();
    RestServiceTest::TearDown();
  }

  // Like hold(), with a gate of its own (one of extraGates).
  void holdWith(const std::string& target, int arrival, Gate& gate) {
    std::lock_guard lock(refusalsMutex);
    gate.close();
    holds[target] = {arrival, &gate};
  }
  int arrivalsOf(const std::string& target) {
    std::lock_guard lock(refusalsMutex);
    return arrivals[target];
  }

  // The given arrival of a target waits at the peer until heldGate opens.
  void hold(const std::string& target, int arrival) {
    std::lock_guard lock(refusalsMutex);
    heldTarget = target;
    heldArrival = arrival;
    heldGate.close();
  }

  void refuse(const std::string& target, int times) {
    std::lock_guard lock(refusalsMutex);
    refusals[target] = times;
  }
  int refusedCount(const std::string& target) {
    std::lock_guard lock(refusalsMutex);
    return refused[target];
  }
  // Requests that reached the peer for a target, refused ones included.
  int sent(const std::string& target) {
    auto requests = apiRequests();
    return refusedCount(target) + static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                                                 [&](const auto& r) { return r.target == target; }));
  }

  void read(Outcome& outcome, int id) {
    store->readElementWithId(Value(id), "notes", outcome.success(), outcome.failure());
  }

  // The i-th of many distinct requests (0-based): a query with a target of its own,
  // "/api/notes?id=<1..5>&$limit=<i+1>".
  void query(Outcome& outcome, int i) {
    auto q = Query::create();
    q->fieldIsEqualTo("id", Value(i % 5 + 1));
    q->limitResultsTo(i + 1);
    store->performQuery(q, "notes", outcome.success(), outcome.failure());
  }
  static std::string queryTarget(int i) {
    return "/api/notes?id=" + std::to_string(i % 5 + 1) + "&$limit=" + std::to_string(i + 1);
  }

  bool tokenReset() {
    return !rest_token::stringForKey(rest_token::kAccessToken) && !rest_token::stringForKey(rest_token::kTokenType) &&
           !rest_token::stringForKey(rest_token::kRefreshToken) && !rest_token::isAccessTokenUsed();
  }

  platform::NotificationToken observer;
  int expiries = 0;
  std::mutex refusalsMutex;
  std::map<std::string, int> refusals;
  std::map<std::string, int> refused;
  std::map<std::string, int> arrivals;
  std::string heldTarget;
  int heldArrival = 0;
  Gate heldGate;
  std::map<std::string, std::pair<int, Gate*>> holds;
  std::set<std::string> bareRefusals;
  struct Seen {
    std::string method, target, body, contentType;
  };
  std::vector<Seen> seen;  // every API request, refused ones included
  Gate extraGates[2];
};

TEST_F(RefreshTest, TwoRefusalsGiveOneRefreshAndTwoReplays) {
  ASSERT_TRUE(login());
  service->failNextRequests(2);
  tokenGate.close();
  Outcome a, b;
  read(a, 1);
  read(b, 2);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 2; }));
  EXPECT_TRUE(store->isRefreshingToken());
  tokenGate.open();
  ASSERT_TRUE(waitFor([&] { return a.done() && b.done(); }));
  EXPECT_TRUE(a.succeeded());
  EXPECT_TRUE(b.succeeded());
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
  EXPECT_EQ(apiRequests().size(), 4u);  // two refused, two replayed
  EXPECT_TRUE(store->requestQueue().empty());
  EXPECT_FALSE(store->isRefreshingToken());
  EXPECT_EQ(expiries, 0);
}

TEST_F(RefreshTest, RefusedRefreshEndsTheLoginForEveryPendingRequest) {
  ASSERT_TRUE(login());
  auto kid = rest_token::stringForKey(rest_token::kKid);
  service->failNextRequests(2);
  service->revokeRefreshTokens();
  tokenGate.close();
  Outcome a, b;
  read(a, 1);
  read(b, 2);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 2; }));
  tokenGate.open();
  ASSERT_TRUE(waitFor([&] { return a.done() && b.done(); }));
  for (Outcome* o : {&a, &b}) {
    EXPECT_TRUE(o->failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
    EXPECT_TRUE(isLoginEndedError(o->error)) << "the notice speaks for the failure";
    EXPECT_EQ(o->schema, "notes");
  }
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(tokenReset());
  EXPECT_EQ(rest_token::stringForKey(rest_token::kKid), kid);  // the key material stays
  EXPECT_TRUE(store->requestQueue().empty());
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
}

TEST_F(RefreshTest, NoRefreshTokenEndsTheLogin) {
  ASSERT_TRUE(login());
  rest_token::removeObject(rest_token::kRefreshToken);
  service->failNextRequests(1);
  Outcome a;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return a.done(); }));
  EXPECT_TRUE(a.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
  EXPECT_TRUE(isLoginEndedError(a.error));
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(tokenReset());
  EXPECT_EQ(service->grantCount("refresh_token"), 0);
}

TEST_F(RefreshTest, NotAuthorizedIsAnOrdinaryFailure) {
  ASSERT_TRUE(login("u2", "tollivance-u2"));
  Outcome forced, real;
  service->failNextRequests(1, service::ForcedFailure::NotAuthorized);
  read(forced, 1);
  ASSERT_TRUE(waitFor([&] { return forced.done(); }));
  store->readElementWithId(Value(1), "reports", real.success(), real.failure());  // u1's alone
  ASSERT_TRUE(waitFor([&] { return real.done(); }));
  for (Outcome* o : {&forced, &real}) {
    EXPECT_TRUE(o->failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
    EXPECT_FALSE(isLoginEndedError(o->error));
  }
  EXPECT_EQ(expiries, 0);
  EXPECT_EQ(service->grantCount("refresh_token"), 0);
  EXPECT_TRUE(rest_token::stringForKey(rest_token::kAccessToken).has_value());
  EXPECT_TRUE(rest_token::isAccessTokenUsed());
}

TEST_F(RefreshTest, StarterRefusedAgainEndsTheLogin) {
  ASSERT_TRUE(login());
  refuse("/api/notes/1", 2);
  Outcome a;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return a.done(); }));
  EXPECT_TRUE(a.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
  EXPECT_EQ(refusedCount("/api/notes/1"), 2);
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(tokenReset());
}

TEST_F(RefreshTest, OtherRequestRefusedAgainWaitsForANewRefresh) {
  ASSERT_TRUE(login());
  refuse("/api/notes/1", 1);
  refuse("/api/notes/2", 2);
  tokenGate.close();
  Outcome a, b;
  read(a, 1);  // a's refusal starts the refresh
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 1; }));
  read(b, 2);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 2; }));
  tokenGate.open();
  ASSERT_TRUE(waitFor([&] { return a.done() && b.done(); }));
  EXPECT_TRUE(a.succeeded());
  EXPECT_TRUE(b.succeeded());
  EXPECT_EQ(service->grantCount("refresh_token"), 2);
  EXPECT_EQ(expiries, 0);
  // Each replay sends a waiting request once.
  EXPECT_EQ(sent("/api/notes/1"), 2);
  EXPECT_EQ(sent("/api/notes/2"), 3);
}

TEST_F(RefreshTest, RequestStillOutIsNotSentAgainByALaterReplay) {
  ASSERT_TRUE(login());
  refuse("/api/notes/1", 1);
  refuse("/api/notes/2", 2);
  hold("/api/notes/1", 2);  // a's replay stays out while b goes round again
  tokenGate.close();
  Outcome a, b;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 1; }));
  read(b, 2);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 2; }));
  tokenGate.open();
  ASSERT_TRUE(waitFor([&] { return b.done(); }));
  EXPECT_TRUE(b.succeeded());
  EXPECT_EQ(service->grantCount("refresh_token"), 2);
  EXPECT_FALSE(a.done());
  heldGate.open();
  ASSERT_TRUE(waitFor([&] { return a.done(); }));
  EXPECT_TRUE(a.succeeded());
  EXPECT_EQ(sent("/api/notes/1"), 2);
  EXPECT_EQ(sent("/api/notes/2"), 3);
}

// Twenty requests meet one expired token; one of them is answered only after the refresh is
// over. Its refusal concerns the token that was replaced already: it goes again with the new
// one, and no second refresh starts.
TEST_F(RefreshTest, TwentyRequestsMeetingOneExpiryRefreshOnce) {
  ASSERT_TRUE(login());
  service->expireAccessTokens();
  hold(queryTarget(19), 1);
  std::vector<Outcome> outcomes(20);
  for (int i = 0; i < 20; ++i) query(outcomes[i], i);
  ASSERT_TRUE(waitFor(
      [&] { return std::all_of(outcomes.begin(), outcomes.end() - 1, [](const Outcome& o) { return o.done(); }); }));
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
  heldGate.open();
  ASSERT_TRUE(waitFor([&] { return outcomes.back().done(); }));
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(outcomes[i].succeeded()) << i + 1 << " " << (outcomes[i].error ? outcomes[i].error->description() : "");
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
  EXPECT_EQ(expiries, 0);
  EXPECT_TRUE(store->requestQueue().empty());
  EXPECT_FALSE(store->isRefreshingToken());
}

// The same expiry when the refresh is refused: one notice, every request fails, and a refusal
// that arrives after the end of the login announces nothing more.
TEST_F(RefreshTest, TwentyRequestsMeetingAnEndedLoginAnnounceItOnce) {
  ASSERT_TRUE(login());
  service->expireAccessTokens();
  service->revokeRefreshTokens();
  hold(queryTarget(19), 1);
  std::vector<Outcome> outcomes(20);
  for (int i = 0; i < 20; ++i) query(outcomes[i], i);
  ASSERT_TRUE(waitFor(
      [&] { return std::all_of(outcomes.begin(), outcomes.end() - 1, [](const Outcome& o) { return o.done(); }); }));
  EXPECT_EQ(expiries, 1);
  heldGate.open();
  ASSERT_TRUE(waitFor([&] { return outcomes.back().done(); }));
  // The one answered after the notice met the ended login: its failure is the login's end too.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(outcomes[i].failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain)) << i + 1;
    EXPECT_TRUE(isLoginEndedError(outcomes[i].error)) << i + 1;
  }
  EXPECT_EQ(expiries, 1);
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
  EXPECT_TRUE(tokenReset());
  EXPECT_TRUE(store->requestQueue().empty());
}

// A login ends (its first refreshed request is refused again) while a second refresh for the
// same login is on its way: that refresh stores nothing, so no fresh token follows the notice.
TEST_F(RefreshTest, NoFreshTokenIsStoredAfterTheLoginEnded) {
  ASSERT_TRUE(login());
  refuse("/api/notes/1", 2);  // the starter, refused again after the refresh: the login ends
  refuse("/api/notes/2", 2);  // refused again too: starts a second refresh
  Gate& starterReplay = extraGates[0];
  Gate& secondRefresh = extraGates[1];
  holdWith("/api/notes/1", 2, starterReplay);
  holdWith("/oauth/auth/", 3, secondRefresh);  // the login, then the first refresh pass
  tokenGate.close();
  Outcome a, b;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 1; }));
  read(b, 2);
  ASSERT_TRUE(waitFor([&] { return store->requestQueue().size() == 2; }));
  tokenGate.open();
  ASSERT_TRUE(waitFor([&] { return arrivalsOf("/oauth/auth/") == 3 && arrivalsOf("/api/notes/1") == 2; })) << [&] {
    std::string t;
    std::lock_guard lock(refusalsMutex);
    for (auto& [k, v] : arrivals) t += k + "=" + std::to_string(v) + " ";
    return t;
  }();
  starterReplay.open();
  ASSERT_TRUE(waitFor([&] { return a.done() && b.done(); }));
  EXPECT_TRUE(a.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
  EXPECT_TRUE(b.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));  // waited for the ended login
  for (Outcome* o : {&a, &b}) EXPECT_TRUE(isLoginEndedError(o->error));
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(tokenReset());
  EXPECT_TRUE(store->isRefreshingToken());
  // The second refresh comes back with a token of the login that has ended.
  secondRefresh.open();
  ASSERT_TRUE(waitFor([&] { return !store->isRefreshingToken(); }));
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(tokenReset()) << "a token was stored after the end of the login was announced";
  EXPECT_TRUE(store->requestQueue().empty());
}

// A 401 without any body is an ordinary failure: no refresh, no notice, the token stays.
TEST_F(RefreshTest, UnauthorizedWithoutABodyIsAnOrdinaryFailure) {
  ASSERT_TRUE(login());
  {
    std::lock_guard lock(refusalsMutex);
    bareRefusals.insert("/api/notes/1");
  }
  Outcome a;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return a.done(); }));
  EXPECT_TRUE(a.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
  EXPECT_FALSE(isLoginEndedError(a.error));
  EXPECT_EQ(service->grantCount("refresh_token"), 0);
  EXPECT_EQ(expiries, 0);
  EXPECT_TRUE(rest_token::stringForKey(rest_token::kAccessToken).has_value());
  EXPECT_TRUE(store->requestQueue().empty());
}

// The refresh grant asks for a MAC token, like the password grant.
TEST_F(RefreshTest, RefreshGrantAsksForAMacToken) {
  ASSERT_TRUE(login());
  service->expireAccessTokens();
  Outcome a;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return a.done(); }));
  ASSERT_TRUE(a.succeeded());
  auto grant = tokenRequests().back();
  std::map<std::string, std::string> form;
  for (const std::string& pair : platform::componentsSeparatedByString(grant.body, "&")) {
    const std::size_t eq = pair.find('=');
    form[pair.substr(0, eq)] =
        platform::percentUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1)).value_or("");
  }
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["token_type"], "MAC");
  EXPECT_FALSE(form["refresh_token"].empty());
  EXPECT_EQ(rest_token::stringForKey(rest_token::kTokenType), "MAC");
}

// Replayed writes go out as they first did: method, body and content type.
TEST_F(RefreshTest, ReplayedWritesKeepTheirBodiesAndHeaders) {
  ASSERT_TRUE(login());
  refuse("/api/notes/1", 1);
  refuse("/api/notes", 1);
  Outcome put, post;
  store->updateElement(JsonObjectElement::elementWithDictionary(Dictionary{{"title", "changed"}}), Value(1), "notes",
                       put.success(), put.failure());
  ASSERT_TRUE(waitFor([&] { return put.done(); }));
  store->createElement(JsonObjectElement::elementWithDictionary(Dictionary{{"title", "made"}, {"priority", 3}}),
                       "notes", post.success(), post.failure());
  ASSERT_TRUE(waitFor([&] { return post.done(); }));
  ASSERT_TRUE(put.succeeded());
  ASSERT_TRUE(post.succeeded());
  EXPECT_EQ(service->grantCount("refresh_token"), 2);
  // Each was refused once and replayed once, with its method; the replay that reached the
  // service carried the body and the content type of the original.
  struct Expected {
    const char* method;
    const char* target;
    std::vector<std::string> inBody;
  };
  for (const Expected& e : {Expected{"PUT", "/api/notes/1", {"\"title\":\"changed\""}},
                            Expected{"POST", "/api/notes", {"\"title\":\"made\"", "\"priority\":3"}}}) {
    SCOPED_TRACE(e.target);
    {
      std::lock_guard lock(refusalsMutex);
      int sends = 0;
      for (const Seen& s : seen)
        if (s.target == e.target) {
          ++sends;
          EXPECT_EQ(s.method, e.method);
        }
      EXPECT_EQ(sends, 2);
    }
    std::vector<service::ReceivedRequest> replays;
    for (const auto& r : apiRequests())
      if (r.target == e.target && r.method == e.method) replays.push_back(r);
    ASSERT_EQ(replays.size(), 1u);
    for (const std::string& part : e.inBody)
      EXPECT_NE(replays[0].body.find(part), std::string::npos) << replays[0].body;
    EXPECT_NE(replays[0].header("Content-Type").find("application/json"), std::string::npos);
    EXPECT_NE(replays[0].header("Authorization").find("MAC "), std::string::npos);
  }
}

TEST_F(RefreshTest, ExpiredAccessTokenIsRenewedOnTheWay) {
  ASSERT_TRUE(login());
  auto firstToken = rest_token::stringForKey(rest_token::kAccessToken);
  service->expireAccessTokens();
  Outcome a;
  read(a, 1);
  ASSERT_TRUE(waitFor([&] { return a.done(); }));
  EXPECT_TRUE(a.succeeded());
  EXPECT_NE(rest_token::stringForKey(rest_token::kAccessToken), firstToken);
  EXPECT_EQ(service->grantCount("refresh_token"), 1);
}

// The service refuses every signed request for the time it was signed at, as it does for a device
// clock far from its own: the requests fail at once with that reason, no refresh is tried (a new
// token would be refused the same way), the login stays, and the refusal is announced rather
// than an expiry.
class TimeRefusedTest : public RefreshTest {
 protected:
  void configureOptions(service::ServiceOptions& options) override { options.macTimestampWindow = -1; }
  void SetUp() override {
    RefreshTest::SetUp();
    timeObserver = platform::NotificationCenter::defaultCenter().addObserverForName(
        kRequestTimeRefusedNotification, Value(), {}, [this](const platform::Notification&) { ++timeRefusals; });
    // The HTTP operations of the process, told on the main queue as they start and end.
    startObserver = platform::NotificationCenter::defaultCenter().addObserverForName(
        NetURLConnectionOperationStartedNotification, Value(), {}, [this](const platform::Notification& n) {
          auto operation = n.object.asObject<NetURLConnectionOperation>();
          if (operation) running.insert(operation.get());
          auto url = operation ? operation->request().URL() : std::nullopt;
          if (url && url->path().rfind("/oauth/", 0) == 0) ++tokenOperations;
        });
    finishObserver = platform::NotificationCenter::defaultCenter().addObserverForName(
        NetURLConnectionOperationFinishedNotification, Value(), {}, [this](const platform::Notification& n) {
          running.erase(n.object.asObject<NetURLConnectionOperation>().get());
        });
  }
  // Every HTTP operation started so far has ended. An operation tells its start on the main queue
  // as it is sent, so one started beside a failure is counted before that failure is told there.
  bool networkQuiet() {
    bool drained = false;
    platform::DispatchQueue::main().async([&drained] { drained = true; });
    return waitFor([&] { return drained; }) && waitFor([&] { return running.empty(); });
  }
  // Requests that reached the token endpoints, whatever their answer.
  int tokenRequests() {
    std::lock_guard lock(refusalsMutex);
    int count = 0;
    for (const auto& [target, n] : arrivals)
      if (target.rfind("/oauth/", 0) == 0) count += n;
    return count;
  }
  int timeRefusals = 0;
  platform::NotificationToken timeObserver;
  std::set<const void*> running;  // operations started and not yet finished
  int tokenOperations = 0;
  platform::NotificationToken startObserver, finishObserver;
};

TEST_F(TimeRefusedTest, ARefusalForTheRequestsTimeFailsAtOnceAndTheLoginStays) {
  ASSERT_TRUE(login());
  ASSERT_TRUE(networkQuiet());
  const int tokenRequestsAtLogin = tokenRequests();
  ASSERT_GT(tokenRequestsAtLogin, 0);
  const int tokenOperationsAtLogin = tokenOperations;
  const auto token = rest_token::stringForKey(rest_token::kAccessToken);
  const auto refreshToken = rest_token::stringForKey(rest_token::kRefreshToken);
  Outcome a, b;
  read(a, 1);
  read(b, 2);
  ASSERT_TRUE(waitFor([&] { return a.done() && b.done(); }));
  // The failures are told at once: a refresh started beside them would still be on its way. What
  // reached the service and what is stored are read once everything sent has been answered.
  ASSERT_TRUE(networkQuiet());
  EXPECT_EQ(tokenOperations, tokenOperationsAtLogin) << "a refresh was sent";
  for (Outcome* o : {&a, &b}) {
    EXPECT_TRUE(o->failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
    EXPECT_TRUE(isTimeRefusedError(o->error));
    EXPECT_TRUE(isAnnouncedFailure(o->error)) << "the notice speaks for the failure";
    EXPECT_FALSE(isLoginEndedError(o->error));
    EXPECT_EQ(o->schema, "notes");
  }
  EXPECT_EQ(timeRefusals, 2);
  EXPECT_EQ(expiries, 0);
  EXPECT_EQ(service->grantCount("refresh_token"), 0);
  EXPECT_EQ(tokenRequests(), tokenRequestsAtLogin) << "no refresh reaches the token endpoint";
  EXPECT_EQ(apiRequests().size(), 2u) << "nothing is sent again";
  ASSERT_TRUE(token && refreshToken);
  EXPECT_EQ(rest_token::stringForKey(rest_token::kAccessToken), token);
  EXPECT_EQ(rest_token::stringForKey(rest_token::kRefreshToken), refreshToken);
  EXPECT_TRUE(store->requestQueue().empty());
  EXPECT_FALSE(store->isRefreshingToken());
}

// Only the MAC challenge's own "reason" parameter, said once, says the time was refused. A header
// may hold several challenges; names are case-insensitive; quoted values may hold commas and
// escaped quotes and backslashes.
TEST(RequestTimeChallengeTest, OnlyTheMacChallengesReason) {
  const std::pair<const char*, bool> cases[] = {
      {R"(MAC error="invalid_token", reason="stale_timestamp")", true},
      {R"(MAC reason="stale_timestamp",error="invalid_token")", true},
      {R"(MAC error="invalid_token",reason=stale_timestamp)", true},
      {R"(MAC error="invalid_token", Reason = "stale_timestamp" )", true},
      {R"(mac REASON="stale_timestamp")", true},
      {R"(Mac error="invalid_token", rEaSoN=STALE_TIMESTAMP)", true},
      {R"(MAC error="invalid_token")", false},
      {R"(MAC error="invalid_token", error_description="Stale timestamp")", false},
      {R"(MAC error="invalid_token", reason="stale_timestamps")", false},
      {R"(MAC error="invalid_token", my_reason="stale_timestamp")", false},
      // Quoted values: what is inside them is never a parameter.
      {R"(MAC error_description="reason=\"stale_timestamp\"")", false},
      {R"(MAC error_description="a, reason=stale_timestamp", error="invalid_token")", false},
      {R"(MAC error_description="say \"hi\"", reason="stale_timestamp")", true},
      {R"(MAC error_description="ends in \\", reason="stale_timestamp")", true},
      {R"(MAC error_description="ends in \\\", reason=\"stale_timestamp\"")", false},
      {R"(MAC reason="stale_\timestamp")", true},
      // Other schemes' parameters speak of something else.
      {"reason=stale_timestamp", false},
      {R"(Basic reason="stale_timestamp")", false},
      {R"(Bearer realm="tollivance", reason="stale_timestamp")", false},
      {R"(MACS reason="stale_timestamp")", false},
      {R"(MAC error="invalid_token", Basic realm="x", reason="stale_timestamp")", false},
      {R"(Bearer reason="stale_timestamp", MAC error="invalid_token")", false},
      {R"(Basic realm="a, b", MAC error="invalid_token", reason="stale_timestamp")", true},
      {R"(Bearer realm="x", reason="other", MAC reason="stale_timestamp", Basic realm="y")", true},
      {R"(Negotiate a1B2==, MAC reason="stale_timestamp")", true},
      {R"(MAC reason="stale_timestamp", Basic realm="x")", true},
      // A reason said twice is ambiguous: not a refusal of the time.
      {R"(MAC reason="stale_timestamp", reason="stale_timestamp")", false},
      {R"(MAC reason="stale_timestamp", REASON="other")", false},
      {R"(MAC reason="other", reason="stale_timestamp")", false},
      {R"(MAC reason="stale_timestamp", MAC reason="stale_timestamp")", false},
      {"MAC reason", false},
      {"MAC", false},
      {"", false},
  };
  for (const auto& [challenge, refused] : cases)
    EXPECT_EQ(challengeRefusesRequestTime(challenge), refused) << challenge;
}

}  // namespace
