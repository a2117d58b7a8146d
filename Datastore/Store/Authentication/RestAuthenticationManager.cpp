/*
 * Gets, refreshes and revokes OAuth-style tokens and runs logout and password requests for a
 * RestStore. Every token grant goes through requestTokenWithParams, which posts a form to the
 * store's auth URL with Basic client credentials and stores the parsed response through
 * rest_token. Revocation posts to the revoke URL instead. Logout and password calls go through the
 * store's own request method, and the password ones first obtain a client-credentials token. Each
 * asynchronous block holds the manager through sharedSelf, so it lives until the answer arrives.
 */
#include "Datastore/Store/Authentication/RestAuthenticationManager.h"

#include <cstdlib>

#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Support/NSData+Additions.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "Datastore/Support/StoreLog.h"
#include "network/http/NetHTTPClient.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// A setting: the environment variable when set, else the bundle information key.
std::string setting(const char* environmentName, const char* infoKey) {
  // An empty environment value counts as unset, so the bundle key is used instead. A missing or
  // non-string bundle value gives an empty string.
  if (const char* fromEnvironment = std::getenv(environmentName); fromEnvironment && *fromEnvironment)
    return fromEnvironment;
  const Value fromBundle = platform::Bundle::mainBundle().objectForInfoDictionaryKey(infoKey);
  if (const std::string* text = fromBundle.asString()) return *text;
  return "";
}

const platform::CharacterSet& pathUnreservedCharacters() {
  // The RFC 3986 unreserved characters. All others, including "/", "?", "=" and "&", are
  // percent-escaped, so "a/b" becomes "a%2Fb".
  static const platform::CharacterSet set =
      platform::CharacterSet::fromString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  return set;
}

// A user name inside a path or query: escaped so that it stays one component.
std::string escapePathComponent(const std::string& text) {
  return platform::percentEscape(text, pathUnreservedCharacters());
}

Value elementValue(const DataElementPtr& element) {
  // A null element gives a null value, which callers pass on as the success object.
  return element ? Value(std::static_pointer_cast<platform::Object>(element)) : Value();
}

// Only the description text, as logout reports it; errorValue below passes the whole error
// instead.
Value errorDescription(const std::optional<Error>& error) {
  return error ? Value(error->localizedDescription()) : Value();
}

Value errorValue(const std::optional<Error>& error) { return error ? platform::toValue(*error) : Value(); }

// A client on the endpoint with the grant headers: Basic client authentication and a form body.
std::shared_ptr<NetHTTPClient> tokenClient(const platform::Url& endpoint, const RestStore& store) {
  auto client = NetHTTPClient::clientWithBaseURL(endpoint);
  client->setParameterEncoding(NetFormURLParameterEncoding);
  // A client id and secret set on the store win over the built-in ones read from the environment
  // or bundle.
  std::string clientId = store.oauthClientId().value_or(RestAuthenticationManager::builtInClientId());
  std::string clientSecret = store.oauthClientSecret().value_or(RestAuthenticationManager::builtInClientSecret());
  std::string pair = clientId + ":" + clientSecret;
  // Basic authentication is the base64 of "id:secret".
  client->setDefaultHeader("Authorization", "Basic " + datastore::base64Encoding(Data(pair.begin(), pair.end())));
  client->setDefaultHeader("Content-Type", "application/x-www-form-urlencoded");
  return client;
}

}  // namespace

RestAuthenticationManager::RestAuthenticationManager(std::shared_ptr<Store> store, std::optional<std::string> schema)
    : AuthenticationManager(std::move(store), std::move(schema)) {}

std::string RestAuthenticationManager::builtInClientId() {
  return setting(kOAuthClientIdEnvironment, kOAuthClientIdInfoKey);
}

std::string RestAuthenticationManager::builtInClientSecret() {
  return setting(kOAuthClientSecretEnvironment, kOAuthClientSecretInfoKey);
}

std::shared_ptr<RestStore> RestAuthenticationManager::restStore() const {
  // Gives nullptr when the store is absent or not a RestStore; the request methods below check
  // this before sending.
  return std::dynamic_pointer_cast<RestStore>(store());
}

// Asks RestStore's static check, not this manager's store.
bool RestAuthenticationManager::hasConnection() const { return RestStore::hasConnection(); }

// Returns "" when the step already appears anywhere in the URL text (a substring test), so the
// post goes to the client's base URL itself. An unparsable URL gives the bare step. Otherwise the
// result is the URL with the step added as its last path component.
std::string RestAuthenticationManager::endpointPath(const std::string& absoluteURL, const std::string& step) {
  if (absoluteURL.find(step) != std::string::npos) return "";
  auto url = platform::Url::URLWithString(absoluteURL);
  if (!url) return step;
  return url->URLByAppendingPathComponent(step).absoluteString();
}

std::string RestAuthenticationManager::audienceForURL(const std::string& absoluteURL) {
  auto url = platform::Url::URLWithString(absoluteURL);
  if (!url) return "";
  std::string audience = url->scheme().value_or("") + "://" + url->host().value_or("");
  if (auto port = url->port()) audience += ":" + std::to_string(*port);
  return audience;
}

// ---- grants ------------------------------------------------------------------------------------

void RestAuthenticationManager::requestTokenWithParams(const Dictionary& parameters, AuthenticationCallback callback) {
  // Without a callback or a RestStore, nothing is sent and nothing is reported. Without a
  // connection, the failure is reported at once.
  if (!callback) return;
  auto store = restStore();
  if (!store) return;
  if (!hasConnection()) {
    callback(false, Value(kAuthNoInternetMessage));
    return;
  }
  auto client = tokenClient(store->authURL(), *store);
  auto self = sharedSelf<RestAuthenticationManager>();
  // The answer carries secrets: it is stored, never logged.
  client->postPath(
      endpointPath(store->authURL().absoluteString(), "auth"), parameters,
      [self, callback, required = requiredGeneration_](const std::shared_ptr<NetHTTPRequestOperation>&,
                                                       const Value& responseObject) {
        // The body must arrive as raw data and parse as a JSON object. Anything else fails with a
        // fixed message and stores nothing.
        const Data* body = responseObject.asData();
        if (!body) {
          callback(false, Value(kAuthNotDataMessage));
          return;
        }
        JSONCodec codec;
        Error error;
        auto object = codec.objectWithString(std::string(body->begin(), body->end()), &error);
        if (!object || !object->isDictionary()) {
          callback(false, Value(kAuthParseErrorMessage));
          return;
        }
        // When a required generation was captured at request time, the response is stored only if
        // that generation still holds; otherwise the login is reported as changed. Without one,
        // the response is stored unconditionally.
        if (required) {
          if (!rest_token::storeTokenResponseIfGeneration(*object->asDictionary(), *required)) {
            callback(false, Value(kAuthLoginChangedMessage));
            return;
          }
        } else {
          rest_token::storeTokenResponse(*object->asDictionary());
        }
        // Success hands back the raw body bytes, not the parsed object.
        callback(true, Value(*body));
      },
      [self, callback](const std::shared_ptr<NetHTTPRequestOperation>&, const Error& error) {
        // Transport and HTTP failures pass the whole error as a value.
        callback(false, platform::toValue(error));
      });
}

void RestAuthenticationManager::loginWithUsername(const std::string& username, const std::string& usernameField,
                                                  const std::string& password, const std::string& passwordField,
                                                  AuthenticationCallback callback) {
  // The four-argument form is a password grant: it passes no refresh token.
  loginWithUsername(username, usernameField, password, passwordField, std::nullopt, std::move(callback));
}

void RestAuthenticationManager::loginWithUsername(const std::string& username, const std::string&,
                                                  const std::string& password, const std::string&,
                                                  const std::optional<std::string>& refreshToken,
                                                  AuthenticationCallback callback) {
  auto store = restStore();
  if (!store || !callback) return;
  Dictionary form;
  // A refresh token selects the refresh grant and ignores the user name and password. Otherwise it
  // is a password grant whose audience comes from the auth URL. Neither case uses the field-name
  // arguments.
  if (refreshToken) {
    form.set("refresh_token", *refreshToken);
    form.set("grant_type", "refresh_token");
  } else {
    form.set("username", username);
    form.set("password", password);
    form.set("grant_type", "password");
    form.set("audience", audienceForURL(store->authURL().absoluteString()));
  }
  // Both grants ask for a MAC token.
  form.set("token_type", "MAC");
  requestTokenWithParams(form, std::move(callback));
}

void RestAuthenticationManager::reAuthenticateWithRefreshToken(const std::optional<std::string>& refreshToken,
                                                               AuthenticationCallback callback) {
  if (!callback) return;
  // An absent refresh token fails here without a request. The refresh grant does not use the empty
  // user name and password.
  if (!refreshToken) {
    callback(false, Value(kAuthNilRefreshTokenMessage));
    return;
  }
  loginWithUsername("", "", "", "", refreshToken, std::move(callback));
}

void RestAuthenticationManager::requestClientCredentialsGrantTypeTokenWithCallback(AuthenticationCallback callback) {
  // Same checks as a login: no callback or no RestStore means nothing is sent.
  if (!restStore() || !callback) return;
  Dictionary form;
  form.set("grant_type", "client_credentials");
  requestTokenWithParams(form, std::move(callback));
}

// ---- revocation and logout ---------------------------------------------------------------------

void RestAuthenticationManager::revokeToken(AuthenticationCallback callback) {
  auto store = restStore();
  if (!store) return;
  // With no stored access token there is nothing to revoke, so the call reports success without a
  // request. The callback is optional here.
  auto accessToken = rest_token::stringForKey(rest_token::kAccessToken);
  if (!accessToken) {
    if (callback) callback(true, Value());
    return;
  }
  auto client = tokenClient(store->revokeTokenURL(), *store);
  auto self = sharedSelf<RestAuthenticationManager>();
  Dictionary form;
  form.set("token", *accessToken);
  client->postPath(
      endpointPath(store->revokeTokenURL().absoluteString(), "token/revoke"), form,
      [self, callback](const std::shared_ptr<NetHTTPRequestOperation>&, const Value&) {
        datastore::storeLog("revoke token success");
        // The access token is removed locally on success and on failure alike, so after any answer
        // it is no longer stored; only the callback's flag differs.
        rest_token::removeObject(rest_token::kAccessToken);
        if (callback) callback(true, Value());
      },
      [self, callback](const std::shared_ptr<NetHTTPRequestOperation>&, const Error& error) {
        datastore::storeLog("revoke token failed");
        rest_token::removeObject(rest_token::kAccessToken);
        if (callback) callback(false, platform::toValue(error));
      });
}

void RestAuthenticationManager::logoutWithUsername(const std::string& username, const std::string& usernameField,
                                                   AuthenticationCallback callback) {
  auto store = restStore();
  if (!store || !callback) return;
  // Both the field name and the user name are escaped, so the query keeps exactly one "field=name"
  // pair.
  std::string path = "logout?" + escapePathComponent(usernameField) + "=" + escapePathComponent(username);
  auto self = sharedSelf<RestAuthenticationManager>();
  // The stored cookie is sent with the GET and removed only when the store reports success.
  store->storeRequestWithMethod(
      "GET", path, std::nullopt, std::nullopt, std::nullopt, rest_token::stringForKey(rest_token::kCookie),
      [self, callback](const DataElementPtr& element, const std::string&) {
        rest_token::removeObject(rest_token::kCookie);
        callback(true, elementValue(element));
      },
      [self, callback](const std::optional<Error>& error, const std::string&) {
        // Failure gives only the error's description text, or null when the store supplies no
        // error.
        callback(false, errorDescription(error));
      });
}

// ---- passwords ---------------------------------------------------------------------------------

void RestAuthenticationManager::forgetPasswordWithUsername(const std::string& username, const std::string&,
                                                           AuthenticationCallback callback) {
  if (!restStore() || !callback) return;
  auto self = sharedSelf<RestAuthenticationManager>();
  // A client-credentials token is obtained and stored first. A refused grant is passed on with its
  // object, so the message or error reaches the caller unchanged.
  requestClientCredentialsGrantTypeTokenWithCallback([self, username, callback](bool granted, const Value& object) {
    if (!granted) {
      callback(false, object);
      return;
    }
    auto store = self->restStore();
    // An absent schema yields a path starting with "/"; user "u" gives "/u/forget_password/".
    std::string schema = self->schema().value_or("");
    store->storeRequestWithMethod(
        "GET", schema + "/" + escapePathComponent(username) + "/forget_password/", std::nullopt, self->schema(),
        std::nullopt, std::nullopt,
        [callback](const DataElementPtr& element, const std::string&) { callback(true, elementValue(element)); },
        [callback](const std::optional<Error>& error, const std::string&) { callback(false, errorValue(error)); });
  });
}

void RestAuthenticationManager::resetPasswordWithUsername(const std::string& username, const std::string&,
                                                          const std::optional<std::string>& existingPassword,
                                                          const std::optional<std::string>& newPassword,
                                                          const std::string&, AuthenticationCallback callback) {
  if (!restStore() || !callback) return;
  auto self = sharedSelf<RestAuthenticationManager>();
  requestClientCredentialsGrantTypeTokenWithCallback(
      [self, username, existingPassword, newPassword, callback](bool granted, const Value& object) {
        // A refused grant is reported rather than left without an answer.
        if (!granted) {
          callback(false, object);
          return;
        }
        Dictionary body;
        // "old" and "new" are each added only when given, so a request can carry either password
        // alone, such as {"new":{"password":...}}.
        if (existingPassword) body.set("old", Dictionary{{"password", *existingPassword}});
        if (newPassword) body.set("new", Dictionary{{"password", *newPassword}});
        auto store = self->restStore();
        std::string schema = self->schema().value_or("");
        // Unlike the forget request, this PUT also sends the stored cookie.
        store->storeRequestWithMethod(
            "PUT", schema + "/" + escapePathComponent(username) + "/reset_password/", body, self->schema(),
            std::nullopt, rest_token::stringForKey(rest_token::kCookie),
            [callback](const DataElementPtr& element, const std::string&) { callback(true, elementValue(element)); },
            [callback](const std::optional<Error>& error, const std::string&) { callback(false, errorValue(error)); });
      });
}

void RestAuthenticationManager::registerWithUsername(const std::string&, const std::string&, const std::string&,
                                                     const std::string&, AuthenticationCallback callback) {
  // Registration always fails at once with a fixed message when a callback is given; nothing is
  // sent.
  if (callback) callback(false, Value(kAuthNotImplementedMessage));
}
