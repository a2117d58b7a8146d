// The authentication managers of the REST store: grants at the local service's token endpoint,
// what a grant stores and where, revocation, logout and the password requests.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Store/Authentication/RestAuthenticationManager.h"
#include "Datastore/Store/Authentication/SQLiteAuthenticationManager.h"
#include "Datastore/Store/SQLiteStore.h"
#include "network/http/NetHTTPConstants.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Keychain.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/Datastore/rest/RestTestSupport.h"

using namespace rest_test;
using platform::Dictionary;
using platform::Keychain;
using platform::UserDefaults;

namespace {

// The service also accepts two extra clients, used when the credentials come from the bundle
// settings or the environment.
class AuthenticationTest : public RestServiceTest {
 protected:
  void configureOptions(service::ServiceOptions& options) override {
    options.extraClients = {{"plist-id", "plist-secret"}, {"env-id", "env-secret"}};
  }

  // create picks the manager class from the store. The cast yields null when that class is not the
  // REST one.
  std::shared_ptr<RestAuthenticationManager> manager(const std::shared_ptr<RestStore>& on,
                                                     std::optional<std::string> schema = std::nullopt) {
    return std::dynamic_pointer_cast<RestAuthenticationManager>(AuthenticationManager::create(on, std::move(schema)));
  }
  std::shared_ptr<RestAuthenticationManager> manager() { return manager(store); }

  // Waits for the first callback, then drains the main queue, so any second callback would show in
  // calls before the outcome is returned.
  AuthOutcome await(const std::function<void(AuthenticationCallback)>& operation) {
    AuthOutcome outcome;
    operation(outcome.callback());
    EXPECT_TRUE(waitFor([&] { return outcome.calls > 0; }));
    platform::runMainUntilIdle();
    return outcome;
  }

  // Builds a store on the same resource URL with chosen token and revocation URLs and client
  // credentials. When the credentials are nullopt, the manager looks for them elsewhere, as the
  // bundle test shows.
  std::shared_ptr<RestStore> storeWith(const std::string& authURL, const std::string& revokeURL,
                                       std::optional<std::string> id, std::optional<std::string> secret) {
    return RestStore::create(url(service->resourceURL()), url(authURL), url(revokeURL), std::move(id),
                             std::move(secret));
  }

  // The HTTP Basic value is the base64 of the id and secret joined by a colon.
  static std::string basic(const std::string& id, const std::string& secret) {
    return "Basic " + platform::base64Encode(id + ":" + secret);
  }
};

// A REST store gets a REST manager and an SQLite store gets an SQLite one. A null store or a plain
// Store gets no manager.
TEST_F(AuthenticationTest, TheClusterFollowsTheStore) {
  EXPECT_TRUE(std::dynamic_pointer_cast<RestAuthenticationManager>(AuthenticationManager::create(store, "users")));
  auto local = SQLiteStore::create(platform::Url::fileURLWithPath(platform::Sandbox::documents() + "/none.db"), 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<SQLiteAuthenticationManager>(AuthenticationManager::create(local, "Users")));
  EXPECT_EQ(AuthenticationManager::create(nullptr, std::nullopt), nullptr);
  EXPECT_EQ(AuthenticationManager::create(std::make_shared<Store>(), std::nullopt), nullptr);
}

TEST_F(AuthenticationTest, PasswordGrantStoresTheTokenKeys) {
  AuthOutcome grant =
      await([&](auto cb) { manager()->loginWithUsername("u1", "username", "tollivance-u1", "password", cb); });
  ASSERT_EQ(grant.calls, 1);
  ASSERT_TRUE(grant.success);
  ASSERT_TRUE(grant.object.asData());  // the raw body

  auto& defaults = UserDefaults::standardUserDefaults();
  // Secret token fields go to the keychain and never to user defaults; the descriptive fields live
  // in user defaults.
  for (const char* secret : {"access_token", "refresh_token", "id_token", "mac_key"}) {
    EXPECT_TRUE(Keychain::shared().get(secret).has_value()) << secret;
    EXPECT_TRUE(defaults.objectForKey(secret).isNull()) << secret;
  }
  EXPECT_EQ(defaults.stringForKey("token_type"), "MAC");
  EXPECT_TRUE(defaults.stringForKey("kid").has_value());
  EXPECT_EQ(defaults.stringForKey("mac_algorithm"), "hmac-sha-256");
  EXPECT_EQ(defaults.integerForKey("expires_in"), 3600);
  // The used flag is stored as an explicit false, not left missing.
  EXPECT_FALSE(defaults.boolForKey("is_access_token_used"));
  EXPECT_FALSE(defaults.objectForKey("is_access_token_used").isNull());

  // Exactly one POST reaches the token endpoint. It carries the store's client in a Basic header
  // and a form-encoded body.
  auto requests = tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), basic(service->clientId(), service->clientSecret()));
  EXPECT_EQ(requests[0].header("Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u);
  const std::string& form = requests[0].body;
  // The audience is the service origin escaped with only lowercase letters, digits and dots kept,
  // so the colons and slashes in the origin are percent-encoded.
  for (const std::string& pair :
       {std::string("grant_type=password"), std::string("token_type=MAC"), std::string("username=u1"),
        "audience=" + platform::percentEscape(
                          origin(), platform::CharacterSet::fromString("abcdefghijklmnopqrstuvwxyz0123456789."))})
    EXPECT_NE(form.find(pair), std::string::npos) << pair << " in " << form;
}

// Only known token keys are written. A null refresh_token removes the stored one, a fresh grant
// clears the used flag, and unknown keys land nowhere.
TEST_F(AuthenticationTest, OnlyTokenKeysAreStored) {
  rest_token::setObject(Value("old-refresh"), rest_token::kRefreshToken);
  rest_token::setAccessTokenUsed(true);
  service->respondToNextTokenRequests(
      1, 200, R"({"access_token":"a","token_type":"Bearer","refresh_token":null,"scope":"s","evil":"x","user_id":1})");
  AuthOutcome grant = await([&](auto cb) { manager()->requestClientCredentialsGrantTypeTokenWithCallback(cb); });
  ASSERT_TRUE(grant.success);
  EXPECT_EQ(rest_token::stringForKey("access_token"), "a");
  EXPECT_EQ(rest_token::stringForKey("scope"), "s");
  EXPECT_FALSE(rest_token::stringForKey("refresh_token"));  // null removes
  EXPECT_FALSE(rest_token::isAccessTokenUsed());
  for (const char* stray : {"evil", "user_id"}) {
    EXPECT_TRUE(UserDefaults::standardUserDefaults().objectForKey(stray).isNull()) << stray;
    EXPECT_FALSE(Keychain::shared().get(stray)) << stray;
  }
}

// Every failure must leave the stored token and its used flag as they were. Bodies that are not a
// JSON object give the parse message; a refused password gives an HTTP error with the
// bad-server-response code.
TEST_F(AuthenticationTest, FailedGrantsChangeNothing) {
  rest_token::setObject(Value("kept"), rest_token::kAccessToken);
  rest_token::setAccessTokenUsed(true);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string password;
    std::string message;
  };
  const Case cases[] = {
      {"not JSON", [&] { service->respondToNextTokenRequests(1, 200, "<html>oops</html>", "text/html"); },
       "tollivance-u1", kAuthParseErrorMessage},
      {"not an object", [&] { service->respondToNextTokenRequests(1, 200, R"(["access_token"])"); }, "tollivance-u1",
       kAuthParseErrorMessage},
      {"refused", [] {}, "wrong", ""},
  };
  for (const auto& c : cases) {
    c.setUp();
    AuthOutcome grant =
        await([&](auto cb) { manager()->loginWithUsername("u1", "username", c.password, "password", cb); });
    EXPECT_EQ(grant.calls, 1) << c.name;
    EXPECT_FALSE(grant.success) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(grant.message(), c.message) << c.name;
    } else {
      auto error = platform::errorFromValue(grant.object);
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->domain, NetHTTPErrorDomain);
      EXPECT_EQ(error->code, NetHTTPErrorBadServerResponse);
    }
    EXPECT_EQ(rest_token::stringForKey("access_token"), "kept") << c.name;
    EXPECT_TRUE(rest_token::isAccessTokenUsed()) << c.name;
  }
}

TEST_F(AuthenticationTest, EndpointPathRules) {
  struct Case {
    const char* base;
    const char* step;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/oauth/auth", "auth", ""},
      {"http://h/oauth", "auth", ""},
      {"http://h/", "auth", "http://h/auth"},
      {"http://h/api", "auth", "http://h/api/auth"},
      {"http://h/oauth/token/revoke", "token/revoke", ""},
      {"http://h/x", "token/revoke", "http://h/x/token/revoke"},
  };
  for (const auto& c : cases) EXPECT_EQ(RestAuthenticationManager::endpointPath(c.base, c.step), c.expected) << c.base;

  // The audience keeps the scheme, host and any explicit port, and drops the path.
  EXPECT_EQ(RestAuthenticationManager::audienceForURL("https://h.example:8443/oauth"), "https://h.example:8443");
  EXPECT_EQ(RestAuthenticationManager::audienceForURL("https://h.example/oauth"), "https://h.example");

  // Against the service: a base without "auth" gets the step; one with it is used as it is.
  for (const std::string& base : {origin() + "/", origin() + "/oauth"}) {
    service->clearReceivedRequests();
    auto other = storeWith(base, base, service->clientId(), service->clientSecret());
    AuthOutcome grant =
        await([&](auto cb) { manager(other)->loginWithUsername("u1", "username", "tollivance-u1", "password", cb); });
    EXPECT_TRUE(grant.success) << base;
    AuthOutcome revoked = await([&](auto cb) { manager(other)->revokeToken(cb); });
    EXPECT_TRUE(revoked.success) << base;
    auto requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 2u) << base;
    if (base.ends_with("/")) {
      EXPECT_EQ(requests[0].path, "/auth");
      EXPECT_EQ(requests[1].path, "/token/revoke");
    } else {
      EXPECT_EQ(requests[0].path, "/oauth/");
      EXPECT_EQ(requests[1].path, "/oauth/token/revoke");
    }
  }
}

// An Info.plist holding client keys becomes the main bundle, so a store without credentials grants
// with those keys. Once the environment variables are set, the second grant uses them instead. A
// client-credentials body carries only the grant type.
TEST_F(AuthenticationTest, BuiltInClientComesFromTheSettings) {
  std::string bundle = platform::Sandbox::tmp() + "/bundle";
  platform::FileManager::defaultManager().createDirectoryAtPath(bundle, true);
  Dictionary info{{"CFBundleIdentifier", "com.vantor.tollivance"},
                  {kOAuthClientIdInfoKey, "plist-id"},
                  {kOAuthClientSecretInfoKey, "plist-secret"}};
  auto data = platform::PropertyListSerialization::dataWithPropertyList(Value(info), platform::PropertyListFormat::XML);
  ASSERT_TRUE(data);
  ASSERT_TRUE(platform::FileManager::defaultManager().createFileAtPath(bundle + "/Info.plist", *data));
  platform::Bundle::setMainBundlePath(bundle);

  auto anonymous = storeWith(service->authorizationURL(), service->revocationURL(), std::nullopt, std::nullopt);
  AuthOutcome fromBundle =
      await([&](auto cb) { manager(anonymous)->requestClientCredentialsGrantTypeTokenWithCallback(cb); });
  EXPECT_TRUE(fromBundle.success);

  setenv(kOAuthClientIdEnvironment, "env-id", 1);
  setenv(kOAuthClientSecretEnvironment, "env-secret", 1);
  AuthOutcome fromEnvironment =
      await([&](auto cb) { manager(anonymous)->requestClientCredentialsGrantTypeTokenWithCallback(cb); });
  unsetenv(kOAuthClientIdEnvironment);
  unsetenv(kOAuthClientSecretEnvironment);
  EXPECT_TRUE(fromEnvironment.success);

  auto requests = tokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), basic("plist-id", "plist-secret"));
  EXPECT_EQ(requests[1].header("Authorization"), basic("env-id", "env-secret"));
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials");
}

// Each answer here arrives before the call returns, and none reaches the service: a missing
// refresh token, registration, revocation with nothing stored, and login while the override
// reports no network.
TEST_F(AuthenticationTest, ImmediateAnswers) {
  AuthOutcome nilRefresh;
  manager()->reAuthenticateWithRefreshToken(std::nullopt, nilRefresh.callback());
  EXPECT_EQ(nilRefresh.calls, 1);
  EXPECT_FALSE(nilRefresh.success);
  EXPECT_EQ(nilRefresh.message(), kAuthNilRefreshTokenMessage);

  AuthOutcome registration;
  manager()->registerWithUsername("u9", "username", "p", "password", registration.callback());
  EXPECT_EQ(registration.calls, 1);
  EXPECT_EQ(registration.message(), kAuthNotImplementedMessage);

  // A null callback is accepted when nothing is stored.
  manager()->revokeToken(nullptr);  // nothing stored, nothing to tell
  AuthOutcome noToken;
  manager()->revokeToken(noToken.callback());
  EXPECT_EQ(noToken.calls, 1);
  EXPECT_TRUE(noToken.success);
  EXPECT_TRUE(noToken.object.isNull());

  Reachability::setOverrideFlags(0);
  AuthOutcome offline;
  manager()->loginWithUsername("u1", "username", "tollivance-u1", "password", offline.callback());
  EXPECT_EQ(offline.calls, 1);
  EXPECT_EQ(offline.message(), kAuthNoInternetMessage);

  // Draining the queue confirms that no answer arrives a second time.
  platform::runMainUntilIdle();
  EXPECT_EQ(nilRefresh.calls + registration.calls + noToken.calls + offline.calls, 4);
  EXPECT_TRUE(service->receivedRequests().empty());
}

// Revocation removes the access token and keeps the refresh token. It sends the token in a form
// body with the client's Basic header.
TEST_F(AuthenticationTest, Revocation) {
  ASSERT_TRUE(login());
  auto accessToken = rest_token::stringForKey(rest_token::kAccessToken);
  // Revocation does not ask whether the network is there.
  Reachability::setOverrideFlags(0);
  AuthOutcome revoked = await([&](auto cb) { manager()->revokeToken(cb); });
  EXPECT_TRUE(revoked.success);
  EXPECT_TRUE(revoked.object.isNull());
  EXPECT_FALSE(rest_token::stringForKey(rest_token::kAccessToken));
  EXPECT_TRUE(rest_token::stringForKey(rest_token::kRefreshToken));
  auto requests = service->receivedRequests();
  // The URL already names the step: the client posts to it (as its base, with a final "/").
  ASSERT_EQ(requests.back().path, "/oauth/token/revoke/");
  EXPECT_EQ(requests.back().body, "token=" + *accessToken);
  EXPECT_EQ(requests.back().header("Authorization"), basic(service->clientId(), service->clientSecret()));

  // A refused revocation forgets the token all the same.
  rest_token::setObject(Value("still-here"), rest_token::kAccessToken);
  // The service refuses unknown client credentials, and the callback receives an error object.
  auto wrongClient = storeWith(service->authorizationURL(), service->revocationURL(), "nobody", "nothing");
  AuthOutcome refused = await([&](auto cb) { manager(wrongClient)->revokeToken(cb); });
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(platform::errorFromValue(refused.object));
  EXPECT_FALSE(rest_token::stringForKey(rest_token::kAccessToken));
}

// Logout fails while no session cookie is stored. A login and one API read make the store keep the
// service's cookie. Logout then sends that cookie with GET /api/logout, clears it, and answers
// with a DataElement.
TEST_F(AuthenticationTest, LogoutSendsTheSessionCookie) {
  AuthOutcome withoutCookie = await([&](auto cb) { manager()->logoutWithUsername("u1", "username", cb); });
  EXPECT_FALSE(withoutCookie.success);
  EXPECT_FALSE(withoutCookie.message().empty());  // the error's description

  ASSERT_TRUE(login());
  Outcome read = run([&](auto s, auto f) { store->readElementWithId(Value(1), "notes", s, f); });
  ASSERT_TRUE(read.succeeded());
  auto cookie = rest_token::stringForKey(rest_token::kCookie);
  ASSERT_TRUE(cookie);
  service->clearReceivedRequests();

  AuthOutcome logout = await([&](auto cb) { manager()->logoutWithUsername("u1", "username", cb); });
  EXPECT_TRUE(logout.success);
  EXPECT_TRUE(logout.object.asObject<DataElement>());
  EXPECT_FALSE(rest_token::stringForKey(rest_token::kCookie));
  auto requests = apiRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/logout?username=u1");
  EXPECT_EQ(requests[0].header("Cookie"), *cookie);

  // The user name stays one query value.
  service->clearReceivedRequests();
  // Space, ampersand and equals are percent-encoded, so a user name cannot add query parameters.
  await([&](auto cb) { manager()->logoutWithUsername("a b&c=d", "username", cb); });
  ASSERT_EQ(apiRequests().size(), 1u);
  EXPECT_EQ(apiRequests()[0].target, "/api/logout?username=a%20b%26c%3Dd");
}

// A forgotten-password request first gets one client-credentials grant, then sends a GET to the
// user's forget_password path.
TEST_F(AuthenticationTest, ForgottenAndResetPassword) {
  auto users = manager(store, "users");
  AuthOutcome forgot = await([&](auto cb) { users->forgetPasswordWithUsername("u1", "username", cb); });
  ASSERT_TRUE(forgot.success);
  auto element = forgot.object.asObject<ObjectElement>();
  ASSERT_TRUE(element);
  EXPECT_EQ(element->valueForKey("status"), Value("sent"));
  EXPECT_EQ(service->grantCount("client_credentials"), 1);
  EXPECT_EQ(apiRequests().back().method + " " + apiRequests().back().target, "GET /api/users/u1/forget_password/");

  // A wrong old password gets an error. The right one sends a PUT whose JSON body pairs the old
  // and new passwords, after which only the new password logs in.
  AuthOutcome wrong = await([&](auto cb) {
    users->resetPasswordWithUsername("u1", "username", std::string("nope"), std::string("fresh-pass"), "password", cb);
  });
  EXPECT_FALSE(wrong.success);
  EXPECT_TRUE(platform::errorFromValue(wrong.object));

  AuthOutcome reset = await([&](auto cb) {
    users->resetPasswordWithUsername("u1", "username", std::string("tollivance-u1"), std::string("fresh-pass"),
                                     "password", cb);
  });
  EXPECT_TRUE(reset.success);
  auto put = apiRequests().back();
  EXPECT_EQ(put.method + " " + put.target, "PUT /api/users/u1/reset_password/");
  EXPECT_EQ(put.body, R"({"old":{"password":"tollivance-u1"},"new":{"password":"fresh-pass"}})");

  EXPECT_FALSE(login("u1", "tollivance-u1"));
  EXPECT_TRUE(login("u1", "fresh-pass"));
}

// The forgotten-password request starts with a client-credentials grant; when that grant
// fails, the callback hears of it and no password request is sent.
TEST_F(AuthenticationTest, ForgottenPasswordWithARefusedClientGrant) {
  auto refused =
      storeWith(service->authorizationURL(), service->revocationURL(), std::string("nobody"), std::string("wrong"));
  auto users = manager(refused, "users");
  AuthOutcome forgot = await([&](auto cb) { users->forgetPasswordWithUsername("u1", "username", cb); });
  EXPECT_EQ(forgot.calls, 1);
  EXPECT_FALSE(forgot.success);
  EXPECT_TRUE(platform::errorFromValue(forgot.object).has_value() || !forgot.message().empty());
  // The service records no client-credentials grant, and no /api request follows.
  EXPECT_EQ(service->grantCount("client_credentials"), 0);
  EXPECT_TRUE(apiRequests().empty());
}

}  // namespace
