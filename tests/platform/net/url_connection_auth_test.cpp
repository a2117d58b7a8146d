/*
 * Tests HTTP authentication through URLConnection, using the shared fixture's test server, load
 * helper and Recorder, whose onChallenge callback answers each challenge through the challenge's
 * sender. BasicAuthTest adds a /private route that accepts one Basic credential and otherwise
 * answers 401 with a realm. The Basic tests cover a correct answer, a wrong answer retried once
 * and then abandoned, a cancelled challenge, a 401 returned when there is no callback, and a
 * session credential reused by a later connection. The Digest test checks the client's answer on
 * the server side, rebuilding the expected response from MD5 hashes of the parameters the client
 * sent.
 */
#include "tests/platform/net/URLConnectionTestSupport.h"

#include <openssl/evp.h>

#include <map>

#include "platform/net/URLAuthentication.h"

using namespace url_connection_test;

namespace {

class BasicAuthTest : public URLConnectionTest {
 protected:
  void SetUp() override {
    server.on("GET", "/private", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == "Basic dXNlcjpzZWNyZXQ=") {  // user:secret
        res.set_content("welcome", "text/plain");
        return;
      }
      res.status = 401;
      // The realm named here becomes the protection space realm that the tests check.
      res.set_header("WWW-Authenticate", "Basic realm=\"Staff\"");
      res.set_content("who are you", "text/plain");
    });
  }
};

TEST_F(BasicAuthTest, ChallengeAnsweredWithACredential) {
  auto r = std::make_shared<Recorder>();
  r->onChallenge = [](const URLAuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential("user", "secret", URLCredentialPersistence::None), c);
  };
  load(URLRequest(url(server.url("/private"))), r);
  // The challenge comes before any response event, so the 401 is never delivered when the
  // credential works.
  EXPECT_EQ(r->compactEvents(), (std::vector<std::string>{"challenge", "response", "data", "finish"}));
  EXPECT_EQ(r->http()->statusCode(), 200);
  EXPECT_EQ(text(r->body), "welcome");
  ASSERT_EQ(r->challenges.size(), 1u);
  const auto& space = r->challenges[0].protectionSpace();
  EXPECT_EQ(space.authenticationMethod(), kURLAuthenticationMethodHTTPBasic);
  EXPECT_EQ(space.realm(), "Staff");
  EXPECT_EQ(space.host(), "127.0.0.1");
  EXPECT_EQ(space.port(), server.port());
  EXPECT_EQ(r->challenges[0].previousFailureCount(), 0);
  EXPECT_EQ(asHTTPResponse(r->challenges[0].failureResponse())->statusCode(), 401);
  // Two requests: the bare one that drew the 401, then the retry with the credential.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(BasicAuthTest, RefusedCredentialIsChallengedAgainThenTheRefusalLoads) {
  auto r = std::make_shared<Recorder>();
  r->onChallenge = [](const URLAuthenticationChallenge& c) {
    if (c.previousFailureCount() == 0) {
      c.sender()->useCredential(URLCredential("user", "wrong", URLCredentialPersistence::None), c);
    } else {
      // On the second challenge, giving up loads the 401 itself as the result, body included, with
      // no error.
      c.sender()->continueWithoutCredentialForAuthenticationChallenge(c);
    }
  };
  load(URLRequest(url(server.url("/private"))), r);
  ASSERT_EQ(r->challenges.size(), 2u);
  // The count covers refused credentials, so the retry after "wrong" reports 1.
  EXPECT_EQ(r->challenges[1].previousFailureCount(), 1);
  EXPECT_EQ(r->http()->statusCode(), 401);
  EXPECT_EQ(text(r->body), "who are you");
  EXPECT_FALSE(r->error);
}

TEST_F(BasicAuthTest, CancelledChallengeFailsAndStoredCredentialAnswersByDefault) {
  auto cancelled = std::make_shared<Recorder>();
  cancelled->onChallenge = [](const URLAuthenticationChallenge& c) { c.sender()->cancelAuthenticationChallenge(c); };
  load(URLRequest(url(server.url("/private"))), cancelled);
  ASSERT_TRUE(cancelled->error);
  // Cancelling fails the load with this code instead of delivering the 401.
  EXPECT_EQ(cancelled->error->code, kURLErrorUserCancelledAuthentication);

  // Without a challenge callback and nothing stored, the 401 is the result.
  auto plain = load(URLRequest(url(server.url("/private"))));
  EXPECT_EQ(plain->http()->statusCode(), 401);

  // A session credential stored by one answer serves the next connection by default.
  auto storing = std::make_shared<Recorder>();
  storing->onChallenge = [](const URLAuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential("user", "secret", URLCredentialPersistence::ForSession), c);
  };
  // ForSession keeps the credential after this load, so the next connection, which has no
  // callback, still gets 200.
  load(URLRequest(url(server.url("/private"))), storing);
  auto again = load(URLRequest(url(server.url("/private"))));
  EXPECT_EQ(again->http()->statusCode(), 200);
  EXPECT_EQ(text(again->body), "welcome");
}

// Lowercase hex of the MD5 digest, two characters per byte with the high nibble first: a byte 0x3c
// becomes "3c".
std::string md5Hex(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(s.data(), s.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The parameters of a Digest "Authorization" field.
std::map<std::string, std::string> digestParameters(std::string field) {
  std::map<std::string, std::string> out;
  // A field that does not start with "Digest " yields an empty map, which the route treats as no
  // credential.
  if (field.rfind("Digest ", 0) != 0) return out;
  field = field.substr(7);
  std::size_t i = 0;
  // Each pass first skips the spaces and commas between pairs, such as the ", " after a quoted
  // value.
  while (i < field.size()) {
    while (i < field.size() && (field[i] == ' ' || field[i] == ',')) ++i;
    std::size_t eq = field.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = field.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    // A quoted value runs to the next quote, so commas inside it stay: realm="a, b" gives a, b.
    if (i < field.size() && field[i] == '"') {
      std::size_t end = field.find('"', i + 1);
      value = field.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      // An unquoted value, such as nc=00000001, runs to the next comma or to the end of the field.
      std::size_t end = field.find(',', i);
      value = field.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? field.size() : end;
    }
    out[key] = value;
  }
  return out;
}

TEST_F(URLConnectionTest, DigestChallengeAnsweredWithACredential) {
  const std::string realm = "Payroll", nonce = "5f3a9c", user = "user", password = "secret";
  server.on("GET", "/digest", [&](const httplib::Request& req, httplib::Response& res) {
    auto p = digestParameters(req.get_header_value("Authorization"));
    if (!p.empty() && p["username"] == user && p["nonce"] == nonce) {
      // HA1 hashes user:realm:password, HA2 hashes method:uri, and the expected response hashes
      // HA1, nonce, nc, cnonce, qop and HA2 joined by colons, using the client's own uri, nc,
      // cnonce and qop.
      std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
      std::string ha2 = md5Hex(req.method + ":" + p["uri"]);
      std::string expected = md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
      if (p["response"] == expected) {
        res.set_content("digest ok", "application/octet-stream");
        return;
      }
    }
    res.status = 401;
    // Asking for qop="auth" is what brings nc, cnonce and qop into the client's answer, which the
    // check above uses.
    res.set_header("WWW-Authenticate", "Digest realm=\"" + realm + "\", qop=\"auth\", nonce=\"" + nonce + "\"");
  });
  auto r = std::make_shared<Recorder>();
  r->onChallenge = [&](const URLAuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential(user, password, URLCredentialPersistence::None), c);
  };
  load(URLRequest(url(server.url("/digest"))), r);
  ASSERT_EQ(r->challenges.size(), 1u);
  EXPECT_EQ(r->challenges[0].protectionSpace().authenticationMethod(), kURLAuthenticationMethodHTTPDigest);
  EXPECT_EQ(r->challenges[0].protectionSpace().realm(), realm);
  ASSERT_TRUE(r->http());
  EXPECT_EQ(r->http()->statusCode(), 200);
  EXPECT_EQ(text(r->body), "digest ok");
}

}  // namespace
