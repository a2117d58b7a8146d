/*
 * Checks how URLConnection handles HTTP redirects against a local test server, where the
 * delegate's onRedirect hook sees each redirect and may follow it or stop it. The tests cover a
 * 302 that turns POST into GET, a 307 that keeps the method and body whether the body is data or a
 * stream, and a refused 301 that delivers the redirect response itself. They also cover a
 * cross-origin redirect that drops credentials, cookies and body, and an https-to-http redirect
 * that is refused. Each test loads through a Recorder, spins the main loop until it is done, then
 * compares the recorded events and what the server received.
 */
#include "tests/platform/net/URLConnectionTestSupport.h"

using namespace url_connection_test;

namespace {

TEST_F(URLConnectionTest, RedirectIsReportedAndFollowed) {
  // The Location is relative, so the connection must resolve it against the request URL, which
  // gives server.url("/new?from=old") for the next request.
  server.on("POST", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new?from=old");
    res.set_content("moved", "text/plain");
  });
  // Only a GET handler exists at /new, so the body reads "new body GET" only if the follow-up
  // request changed its method.
  server.on("GET", "/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("new body " + req.method, "text/plain");
  });
  auto r = std::make_shared<Recorder>();
  std::vector<std::pair<std::string, long>> asked;
  // Records the proposed next request's URL and method with the redirect's status code, then
  // returns the request unchanged so the connection follows it.
  r->onRedirect = [&](const URLRequest& next, const std::shared_ptr<URLResponse>& redirect) {
    asked.emplace_back(next.URL()->absoluteString() + " " + next.HTTPMethod(), asHTTPResponse(redirect)->statusCode());
    return std::optional<URLRequest>(next);
  };
  URLRequest request(url(server.url("/old")));
  request.setHTTPMethod("POST");
  request.setHTTPBody(bytes("payload"));
  // The two-argument create starts the load at once; nothing below calls start.
  auto connection = URLConnection::create(request, r);
  // Callbacks arrive on the main loop, so it must be spun until the Recorder reports done; kSafety
  // bounds the wait so that a hung load fails instead of blocking.
  ASSERT_TRUE(runMainUntil([&] { return r->done.load(); }, kSafety));

  // Exactly one redirect: a second entry would mean the hook ran twice or /new redirected again.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, server.url("/new?from=old") + " GET");  // a 302 to a POST goes on as GET
  EXPECT_EQ(asked[0].second, 302);
  // The redirect event comes before any response, and the 302's own body "moved" is never
  // delivered.
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"redirect", "response", "data", "finish"}));
  EXPECT_EQ(r->http()->URL()->absoluteString(), server.url("/new?from=old"));
  EXPECT_EQ(text(r->body), "new body GET");
  // currentRequest moves with the redirect while originalRequest keeps the URL the connection was
  // created with.
  EXPECT_EQ(connection->currentRequest().URL()->absoluteString(), server.url("/new?from=old"));
  EXPECT_EQ(connection->originalRequest().URL()->absoluteString(), server.url("/old"));
}

TEST_F(URLConnectionTest, TemporaryRedirectKeepsMethodAndBody) {
  // Both handlers accept PUT only, so a follow-up sent with any other method would find no
  // handler.
  server.on("PUT", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/new");
  });
  server.on("PUT", "/new",
            [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  // The second pass checks that a body given as a stream still reaches /new after the redirect,
  // not only the first request.
  for (bool asStream : {false, true}) {
    URLRequest request(url(server.url("/old")));
    request.setHTTPMethod("PUT");
    if (asStream) {
      request.setHTTPBodyStream(InputStream::inputStreamWithData(bytes("streamed")));
    } else {
      request.setHTTPBody(bytes("data"));
    }
    auto r = load(request);  // no willSendRequest: the redirect is followed
    EXPECT_EQ(text(r->body), asStream ? "streamed" : "data");
  }
}

TEST_F(URLConnectionTest, RedirectStoppedByTheDelegateLoadsTheRedirectResponse) {
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    // Had the redirect been followed, the load would have gone to this other address and ended
    // with something other than the 301 and its body.
    res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    res.set_content("moved away", "text/plain");
  });
  auto r = std::make_shared<Recorder>();
  // An empty optional refuses the redirect, so the 301 itself becomes the final response.
  r->onRedirect = [](const URLRequest&, const std::shared_ptr<URLResponse>&) { return std::optional<URLRequest>(); };
  load(URLRequest(url(server.url("/old"))), r);
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"redirect", "response", "data", "finish"}));
  EXPECT_EQ(r->http()->statusCode(), 301);
  EXPECT_EQ(text(r->body), "moved away");
  // Only the /old request ever reached this server.
  EXPECT_EQ(server.requestCount(), 1u);
}

// A redirect to another scheme, host or port carries none of the caller's credentials and no
// body; one back to the same server keeps them.
TEST_F(URLConnectionTest, RedirectToAnotherOriginDropsCredentialsCookiesAndBody) {
  // A second server gives a different origin for the redirect target.
  TestServer other;
  other.on("POST", "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed " + req.body, "text/plain");
  });
  // other is captured by reference; it is declared before the loop that loads, so it outlives
  // every request.
  server.on("POST", "/away", [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.url("/landing"));
  });
  // A relative Location keeps the 308 on the same server, which makes this the same-origin case.
  server.on("POST", "/here", [](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", "/landing");
  });
  server.on("POST", "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed " + req.body, "text/plain");
  });
  // /away must arrive stripped of Authorization, Cookie and body, while /here must arrive with all
  // three.
  for (const char* path : {"/away", "/here"}) {
    URLRequest request(url(server.url(path)));
    request.setHTTPMethod("POST");
    request.setHTTPBody(bytes("secret-form"));
    request.setValueForHTTPHeaderField("MAC id=\"tok\", mac=\"sig\"", "Authorization");
    request.setValueForHTTPHeaderField("session=s3cr3t", "Cookie");
    auto r = load(request);
    ASSERT_FALSE(r->error) << path;
    bool away = std::string(path) == "/away";
    // The landing request is read from whichever server the redirect targeted.
    auto landed = (away ? other : server).lastRequest();
    ASSERT_TRUE(landed) << path;
    EXPECT_EQ(landed->path, "/landing");
    EXPECT_EQ(landed->hasHeader("Authorization"), !away) << path;
    // value_or("") turns a missing Cookie header into an empty string, which does not contain the
    // caller's value.
    EXPECT_EQ(landed->header("Cookie").value_or("").find("s3cr3t") != std::string::npos, !away) << path;
    // The cross-origin 307 still arrives as POST, since the landing handler there is POST-only,
    // but its body is empty.
    EXPECT_EQ(landed->body, away ? "" : "secret-form") << path;
  }
}

// A plain TEST: it builds its own servers and does not use the fixture.
TEST(URLConnectionTLSRedirectTest, HttpsNeverRedirectsToPlainHttp) {
  TestServer plain;
  plain.on("GET", "/clear",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("clear", "text/plain"); });
  // This server is built the same way as the self-signed one in the certificate test, so the
  // request below must allow invalid certificates to reach it.
  TestServer secure(4, false, true);
  secure.on("GET", "/down", [&plain](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.url("/clear"));
  });
  URLRequest request(url(secure.url("/down")));
  request.setAllowsInvalidCertificates(true);
  request.setValueForHTTPHeaderField("Bearer t", "Authorization");
  auto r = load(request);
  // The load fails with the transport-security code instead of following the 302, and the plain
  // server receives nothing, so the Authorization value never goes out over plain http.
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, kURLErrorAppTransportSecurityRequiresSecureConnection);
  EXPECT_EQ(plain.requestCount(), 0u);
}

}  // namespace
