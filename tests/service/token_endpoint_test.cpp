/*
 * Exercises the service's token endpoint end to end through the ServiceTest fixture: each test
 * posts form-encoded requests with postToken and checks the status, the JSON error code, the
 * headers and the per-grant-type counts the service keeps. Grants from passwordGrant are reused to
 * sign later requests with signedGet, so order inside a test matters: a refresh or revocation
 * changes what the next call sees. The identity token is split, decoded and its HMAC recomputed
 * here with the signing secret that SetUp gives the service. Tests that need other options call
 * startService again before sending anything.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Hmac.h"
#include "platform/foundation/Heap.h"
#include "service/ServiceStore.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

// Maps base64url back to standard base64 so platform::base64Decode can read it. A failed decode
// yields an empty string, so a bad segment shows up as a failed comparison or JSON parse rather
// than a crash.
std::string base64UrlDecode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (text.size() % 4) text += '=';
  auto bytes = platform::base64Decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class TokenEndpointTest : public ServiceTest {
 protected:
  // The secret is fixed so the password grant test can recompute the identity token's signature
  // itself.
  void SetUp() override {
    auto options = defaultOptions();
    options.tokenSigningSecret = "id-token-test-secret";
    startService(options);
  }
};

TEST_F(TokenEndpointTest, PasswordGrantAnswersAMacTokenWithAnIdentityToken) {
  auto res = postToken(form({{"username", "u1"},
                             {"password", "tollivance-u1"},
                             {"grant_type", "password"},
                             {"audience", origin()},
                             {"token_type", "MAC"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  Json body = json(res);
  // Each of these must be present, a string and non-empty; a missing key fails the ASSERT before
  // get<std::string> is reached.
  for (const char* key : {"access_token", "refresh_token", "id_token", "kid", "mac_key"}) {
    ASSERT_TRUE(body[key].is_string()) << key;
    EXPECT_FALSE(body[key].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(body["token_type"], "MAC");
  EXPECT_EQ(body["expires_in"], 3600);
  EXPECT_EQ(body["mac_algorithm"], "hmac-sha-256");

  // The identity token: base64url header.payload.signature, signed with HS256.
  std::string idToken = body["id_token"];
  // With no dot at all, dot1 is npos and dot1 + 1 wraps to 0; the second find then also returns
  // npos, which the next assertion catches.
  std::size_t dot1 = idToken.find('.');
  std::size_t dot2 = idToken.find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  EXPECT_EQ(idToken.find('='), std::string::npos);
  Json header = Json::parse(base64UrlDecode(idToken.substr(0, dot1)));
  EXPECT_EQ(header["alg"], "HS256");
  // The payload lies strictly between the dots: in "a.bc.d", dot1 is 1 and dot2 is 4, so substr(2,
  // 2) gives "bc".
  Json payload = Json::parse(base64UrlDecode(idToken.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(payload["user_id"], 10001);
  EXPECT_EQ(payload["sub"], "u1");
  EXPECT_EQ(payload["aud"], service->clientId());
  // The signature covers header, dot and payload, everything before dot2, keyed with the secret
  // set in SetUp.
  platform::Data signature = platform::hmacSha256("id-token-test-secret", idToken.substr(0, dot2));
  EXPECT_EQ(base64UrlDecode(idToken.substr(dot2 + 1)), std::string(signature.begin(), signature.end()));
  EXPECT_EQ(service->grantCount("password"), 1);
}

TEST_F(TokenEndpointTest, RefusedGrantsAndClients) {
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int status;
    const char* error;
  };
  // Builds a password grant body without token_type, for rows that differ only in user, password
  // or audience.
  auto grant = [&](const std::string& user, const std::string& password, const std::string& audience) {
    return form({{"username", user}, {"password", password}, {"grant_type", "password"}, {"audience", audience}});
  };
  // Faults in the client's credentials answer 401 invalid_client; faults in the grant or request
  // answer 400.
  const Case cases[] = {
      {"wrong password", grant("u1", "nope", origin()), clientAuth(), 400, "invalid_grant"},
      {"unknown user", grant("ghost", "tollivance-u1", origin()), clientAuth(), 400, "invalid_grant"},
      {"other user's password", grant("u1", "tollivance-u2", origin()), clientAuth(), 400, "invalid_grant"},
      {"wrong audience", grant("u1", "tollivance-u1", "http://example.invalid"), clientAuth(), 400, "invalid_request"},
      {"no audience", form({{"username", "u1"}, {"password", "tollivance-u1"}, {"grant_type", "password"}}),
       clientAuth(), 400, "invalid_request"},
      {"wrong secret", grant("u1", "tollivance-u1", origin()), basic(service->clientId(), "x"), 401, "invalid_client"},
      {"unknown client", grant("u1", "tollivance-u1", origin()), basic("someone", service->clientSecret()), 401,
       "invalid_client"},
      {"no client auth", grant("u1", "tollivance-u1", origin()), {}, 401, "invalid_client"},
      {"bearer instead of basic",
       grant("u1", "tollivance-u1", origin()),
       {{"Authorization", "Bearer abc"}},
       401,
       "invalid_client"},
      {"unknown grant", form({{"grant_type", "implicit"}}), clientAuth(), 400, "unsupported_grant_type"},
      {"refresh without token", form({{"grant_type", "refresh_token"}}), clientAuth(), 400, "invalid_request"},
      {"refresh with junk", form({{"grant_type", "refresh_token"}, {"refresh_token", "junk"}}), clientAuth(), 400,
       "invalid_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's own headers are sent as they are, so the empty set in "no client auth" means no
    // Authorization header at all.
    auto res = postToken(c.body, "/oauth/auth", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(json(res)["error"], c.error);
    // No refusal may carry a token, whatever its status.
    EXPECT_FALSE(json(res).contains("access_token"));
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"tollivance\"");
    }
  }
}

TEST_F(TokenEndpointTest, TokenEndpointAnswersWhereverTheAuthStepLands) {
  // A URL containing "auth" is posted to as it is; any other gets "auth" appended.
  for (const char* path : {"/oauth/auth", "/oauth", "/auth", "/api/auth", "/oauth/token"}) {
    SCOPED_TRACE(path);
    // client_credentials needs no user, so only the path decides whether the endpoint answers.
    auto res = postToken(form({{"grant_type", "client_credentials"}}), path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
}

TEST_F(TokenEndpointTest, RefreshGrantRotatesTheRefreshToken) {
  Grant first = passwordGrant();
  auto refresh = [&](const std::string& token) {
    return postToken(form({{"refresh_token", token}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}}));
  };
  auto res = refresh(first.refreshToken());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Wraps the refreshed body so its tokens and MAC key can be used like the first grant's.
  Grant second{json(res)};
  EXPECT_NE(second.accessToken(), first.accessToken());
  EXPECT_NE(second.refreshToken(), first.refreshToken());
  EXPECT_NE(second.macKey(), first.macKey());
  EXPECT_TRUE(second.body.contains("id_token"));

  // The new token signs; the old refresh token is spent.
  auto signedRes = signedGet(second, "/api/notes");
  ASSERT_TRUE(signedRes);
  EXPECT_EQ(signedRes->status, 200);
  // The first refresh token was spent by the refresh above, so reusing it is refused.
  auto again = refresh(first.refreshToken());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(json(again)["error"], "invalid_grant");
  // Both refresh requests count, the successful one and the refused reuse, so the count is of
  // requests rather than of issued tokens.
  EXPECT_EQ(service->grantCount("refresh_token"), 2);

  // Refresh tokens expire on the platform clock too.
  tollivance_test::clock().advance(31 * 86400);
  auto late = refresh(second.refreshToken());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 400);
}

// The grant type is whatever a holder of the shipped client credentials writes: those the
// endpoint does not know share one count, and a stream of made-up ones holds no memory.
TEST_F(TokenEndpointTest, MadeUpGrantTypesShareOneCountAndHoldNoMemory) {
  auto options = defaultOptions();
  options.recordRequests = false;  // the request log would keep every body
  startService(options);
  // Each made-up grant type is about 4 KB; the number prefix below makes every name distinct, as
  // "17ggg...".
  const std::string filler(4000, 'g');
  auto madeUp = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto res = postToken(form({{"grant_type", std::to_string(i) + filler}}));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 400);
      ASSERT_EQ(json(res)["error"], "unsupported_grant_type");
    }
  };
  madeUp(0, 200);  // the threads, connections and caches a request needs are made by now
  // Measured only after the warm-up round, so growth below comes from the 2,000 new names alone.
  const std::size_t before = platform::heapFigures().heapInUse;
  madeUp(200, 2200);
  const std::size_t after = platform::heapFigures().heapInUse;
  // 2,000 names of 4 KB would be 8 MB.
  EXPECT_LT(after, before + 2 * 1024 * 1024) << "heap in use grew from " << before << " to " << after;

  // The counts below cover only this restarted service: one password grant, one client credentials
  // grant, no refresh.
  passwordGrant();
  ASSERT_EQ(postToken(form({{"grant_type", "client_credentials"}}))->status, 200);
  EXPECT_EQ(service->grantCount("password"), 1);
  EXPECT_EQ(service->grantCount("client_credentials"), 1);
  EXPECT_EQ(service->grantCount("refresh_token"), 0);
  // Every unknown name shares one count: "0" + filler and "implicit" both report all 2,200 made-up
  // requests.
  EXPECT_EQ(service->grantCount("0" + filler), 2200);
  EXPECT_EQ(service->grantCount("implicit"), 2200);
}

TEST_F(TokenEndpointTest, RevokedRefreshTokensAreRefused) {
  Grant grant = passwordGrant();
  service->revokeRefreshTokens();
  // The refresh token from before the revocation no longer gives a token.
  auto res = postToken(form({{"refresh_token", grant.refreshToken()}, {"grant_type", "refresh_token"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(TokenEndpointTest, ClientCredentialsGiveABearerTokenWithoutUser) {
  auto res = postToken(form({{"grant_type", "client_credentials"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Json body = json(res);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_FALSE(body.contains("id_token"));
  EXPECT_FALSE(body.contains("mac_key"));
  // Good for the password procedures, not for user resources.
  auto notes = client->Get("/api/notes", {{"Authorization", "Bearer " + body["access_token"].get<std::string>()}});
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->status, 401);
  EXPECT_NE(notes->body.find("is not authorized"), std::string::npos);
}

TEST_F(TokenEndpointTest, RevocationEndsTheTokenAndItsRefreshToken) {
  for (const char* path : {"/oauth/token/revoke", "/token/revoke", "/api/token/revoke"}) {
    SCOPED_TRACE(path);
    // A fresh grant for each path, so one path's revocation cannot make the next path pass.
    Grant grant = passwordGrant();
    ASSERT_EQ(signedGet(grant, "/api/notes")->status, 200);

    auto refused = client->Post(path, {}, form({{"token", grant.accessToken()}}), "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);  // revocation needs the client's credentials
    ASSERT_EQ(signedGet(grant, "/api/notes")->status, 200);

    auto res =
        client->Post(path, clientAuth(), form({{"token", grant.accessToken()}}), "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto after = signedGet(grant, "/api/notes");
    EXPECT_EQ(after->status, 401);
    // A revoked token is refused without the "is not authorized" text that a known token lacking
    // rights gets.
    EXPECT_EQ(after->body.find("is not authorized"), std::string::npos);
    // Revoking the access token also ends its refresh token.
    auto refresh = postToken(form({{"refresh_token", grant.refreshToken()}, {"grant_type", "refresh_token"}}));
    EXPECT_EQ(refresh->status, 400);
  }
  // Unknown tokens get the same answer.
  auto unknown = client->Post("/oauth/token/revoke", clientAuth(), form({{"token", "never-issued"}}),
                              "application/x-www-form-urlencoded");
  // The answer does not tell an issued token from one never issued.
  EXPECT_EQ(unknown->status, 200);
}

TEST_F(TokenEndpointTest, ForcedTokenAnswersStandInForTheNextRequests) {
  // Replaces only the next token answer; the second request below gets the normal JSON.
  service->respondToNextTokenRequests(1, 200, "<html>not json</html>", "text/html");
  auto forced = postToken(form({{"grant_type", "client_credentials"}}));
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->body, "<html>not json</html>");
  EXPECT_EQ(forced->get_header_value("Content-Type"), "text/html");
  auto normal = postToken(form({{"grant_type", "client_credentials"}}));
  EXPECT_EQ(json(normal)["token_type"], "Bearer");
}

TEST(TokenSettings, ClientCredentialsComeFromTheEnvironmentThenTheSeed) {
  {
    // Scoped so this service is destroyed before the environment variables are set.
    service::Service fromSeed(defaultOptions());
    EXPECT_EQ(fromSeed.clientId(), "Qm7TzWp2Lx9RkVa");
    EXPECT_EQ(fromSeed.clientSecret().size(), 64u);
    EXPECT_EQ(fromSeed.accessKey(), "40918736");
  }
  // The variables are read when the Service is constructed and removed right after, so later tests
  // see the seeded credentials again.
  setenv("TOLLIVANCE_OAUTH_CLIENT_ID", "env-client", 1);
  setenv("TOLLIVANCE_OAUTH_CLIENT_SECRET", "env-secret", 1);
  service::Service fromEnvironment(defaultOptions());
  unsetenv("TOLLIVANCE_OAUTH_CLIENT_ID");
  unsetenv("TOLLIVANCE_OAUTH_CLIENT_SECRET");
  EXPECT_EQ(fromEnvironment.clientId(), "env-client");
  EXPECT_EQ(fromEnvironment.clientSecret(), "env-secret");
}

// A refresh token serves only the client it was issued to: another client presenting it (with its
// own valid credentials) gets nothing, and the refusal leaves the token to its own client.
TEST_F(TokenEndpointTest, ARefreshTokenOfAnotherClientIsRefused) {
  auto options = defaultOptions();
  options.extraClients = {{"Tb3NwHq8Zk5Rm1y", "other-secret"}};
  startService(options);
  // The extra client's own valid credentials, used to present tokens it was not issued.
  const httplib::Headers other = basic("Tb3NwHq8Zk5Rm1y", "other-secret");
  auto refresh = [&](const Grant& grant, const httplib::Headers& by) {
    return postToken(form({{"refresh_token", grant.refreshToken()}, {"grant_type", "refresh_token"}}), "/oauth/auth",
                     by);
  };
  const Grant ours = passwordGrant();
  auto theirs = postToken(form({{"username", "u1"},
                                {"password", "tollivance-u1"},
                                {"grant_type", "password"},
                                {"audience", origin()},
                                {"token_type", "MAC"}}),
                          "/oauth/auth", other);
  ASSERT_EQ(theirs->status, 200) << theirs->body;
  const Grant otherGrant{json(theirs)};
  ASSERT_FALSE(ours.refreshToken().empty());
  ASSERT_FALSE(otherGrant.refreshToken().empty());

  // The store's count of held access tokens, taken before the refusals, shows that none of them
  // issued a token.
  const int issuedBefore = static_cast<int>(service->store().held().accessTokens);
  // Each refresh token is presented by the client it was not issued to.
  for (const auto& [name, grant, by] :
       {std::tuple{"ours by the other", ours, other}, std::tuple{"the other's by ours", otherGrant, clientAuth()}}) {
    SCOPED_TRACE(name);
    auto refused = refresh(grant, by);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(json(refused)["error"], "invalid_grant");
    EXPECT_FALSE(json(refused).contains("access_token"));
  }
  EXPECT_EQ(service->store().held().accessTokens, issuedBefore) << "no token issued";
  // Each token still works for its own client, so the refusals did not spend it.
  EXPECT_EQ(refresh(ours, clientAuth())->status, 200);
  EXPECT_EQ(refresh(otherGrant, other)->status, 200);
}

TEST_F(TokenEndpointTest, ExtraClientsAreAccepted) {
  auto options = defaultOptions();
  options.extraClients = {{"Tb3NwHq8Zk5Rm1y", "fallback-secret"}};
  startService(options);
  auto res = postToken(form({{"grant_type", "client_credentials"}}), "/oauth/auth",
                       basic("Tb3NwHq8Zk5Rm1y", "fallback-secret"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The main client's secret under the extra client's id is refused: secrets are checked per
  // client.
  auto wrong = postToken(form({{"grant_type", "client_credentials"}}), "/oauth/auth",
                         basic("Tb3NwHq8Zk5Rm1y", service->clientSecret()));
  EXPECT_EQ(wrong->status, 401);
}

}  // namespace
}  // namespace service_test
