// The REST store's request pipeline: signing, the 401 road with one refresh at a time, replay
// and the end of an expired login.

#include <algorithm>
#include <cstdio>

#include "Datastore/Store/Authentication/AuthenticationManager.h"
#include "Datastore/Support/NSData+Additions.h"
#include "Datastore/Store/Authentication/RestAuthenticationManager.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetJSONRequestOperation.h"
#include "platform/crypto/Hmac.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/TimeZone.h"

using platform::Date;
using platform::Dictionary;
using platform::DispatchQueue;
using platform::Error;
using platform::HTTPURLResponse;
using platform::URLRequest;
using platform::Value;

namespace {

constexpr char kNotAuthorizedText[] = "is not authorized";

std::string httpDate(const Date& date) {
  static const platform::DateFormatter formatter("EEE',' dd MMM yyyy HH':'mm':'ss 'GMT'", platform::Locale("en_US"),
                                                 platform::TimeZone::GMT());
  return formatter.stringFromDate(date);
}

std::string quotedItem(const std::string& name, const std::string& value) { return name + "=\"" + value + "\""; }

// A number of milliseconds written without a decimal point ("%.0f").
std::string wholeNumber(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

Error noInternetError() {
  Dictionary userInfo;
  userInfo.set(platform::kLocalizedFailureReasonErrorKey, kJAStoreNoInternetReason);
  return storeError(kJAStoreErrorNoInternet, std::move(userInfo));
}

}  // namespace

// ---- sending -----------------------------------------------------------------------------------

void RestStore::requestWithMethod(const std::string& method, const std::string& path,
                                  const std::optional<Dictionary>& parameters, const std::optional<Dictionary>& headers,
                                  const std::optional<std::string>& schema,
                                  const std::optional<Date>& ifUnmodifiedSinceDate,
                                  const std::optional<std::string>& cookie, RestRequestSuccessBlock success,
                                  RestRequestFailureBlock failure) {
  sendRecord(RestStoreRequestProperties::create(method, path, parameters, headers, schema, ifUnmodifiedSinceDate,
                                                cookie, std::move(success), std::move(failure)));
}

void RestStore::sendRecord(const std::shared_ptr<RestStoreRequestProperties>& record) {
  if (!hasConnection()) {
    if (auto failure = record->requestFailureBlock()) failure(std::nullopt, nullptr, noInternetError(), Value());
    return;
  }
  executeRequestForClient(makeClient(), record);
}

void RestStore::requestWithMethod(const std::string& method, const std::string& path,
                                  const std::optional<Dictionary>& parameters, const std::optional<std::string>& schema,
                                  const std::optional<Date>& ifUnmodifiedSinceDate,
                                  const std::optional<std::string>& cookie, RestRequestSuccessBlock success,
                                  RestRequestFailureBlock failure) {
  requestWithMethod(method, path, parameters, std::nullopt, schema, ifUnmodifiedSinceDate, cookie, std::move(success),
                    std::move(failure));
}

void RestStore::storeRequestWithMethod(const std::string& method, const std::string& path,
                                       const std::optional<Dictionary>& headers,
                                       const std::optional<Dictionary>& parameters,
                                       const std::optional<std::string>& schema,
                                       const std::optional<Date>& ifUnmodifiedSinceDate,
                                       const std::optional<std::string>& cookie, StoreSuccessBlock onSuccess,
                                       StoreFailureBlock onFailure) {
  std::string schemaText = schema.value_or("");
  bool sentCookie = cookie.has_value();
  RestRequestSharedSuccessBlock success = [onSuccess, schemaText, sentCookie](
                                              const URLRequest&, const std::shared_ptr<HTTPURLResponse>& response,
                                              const std::shared_ptr<const Value>& JSON) {
    if (!sentCookie && response) {
      if (auto setCookie = response->valueForHTTPHeaderField("Set-Cookie"))
        rest_token::setObject(*setCookie, rest_token::kCookie);
    }
    // The elements read the answer where the request operation parsed it.
    callSuccess(onSuccess, elementFromSharedJSON(JSON), schemaText);
  };
  auto record = RestStoreRequestProperties::create(
      method, path, parameters, headers, schema, ifUnmodifiedSinceDate, cookie,
      [success](const URLRequest& request, const std::shared_ptr<HTTPURLResponse>& response, const Value& JSON) {
        success(request, response, std::make_shared<const Value>(JSON));
      },
      [onFailure, schemaText](const std::optional<URLRequest>&, const std::shared_ptr<HTTPURLResponse>&,
                              const Error& error, const Value&) { callFailure(onFailure, error, schemaText); });
  record->setSharedSuccessBlock(std::move(success));
  sendRecord(record);
}

void RestStore::storeRequestWithMethod(const std::string& method, const std::string& path,
                                       const std::optional<Dictionary>& parameters,
                                       const std::optional<std::string>& schema,
                                       const std::optional<Date>& ifUnmodifiedSinceDate,
                                       const std::optional<std::string>& cookie, StoreSuccessBlock onSuccess,
                                       StoreFailureBlock onFailure) {
  storeRequestWithMethod(method, path, std::nullopt, parameters, schema, ifUnmodifiedSinceDate, cookie,
                         std::move(onSuccess), std::move(onFailure));
}

void RestStore::executeRequestForClient(const std::shared_ptr<NetHTTPClient>& client,
                                        const std::shared_ptr<RestStoreRequestProperties>& record) {
  auto self = sharedSelf();
  // Read before the token is: a grant stored in between only makes the request look older.
  record->setSignedGeneration(rest_token::loginGeneration());
  URLRequest request = requestWithClient(*client, *record);
  record->setInFlight(true);
  auto operation = NetJSONRequestOperation::JSONRequestOperationSharingJSON(
      request,
      [self, record](const URLRequest& sent, const std::shared_ptr<HTTPURLResponse>& response,
                     const std::shared_ptr<const Value>& JSON) {
        self->requestSucceeded(record, sent, response, JSON);
      },
      [self, record](const URLRequest& sent, const std::shared_ptr<HTTPURLResponse>& response, const Error& error,
                     const Value& JSON) {
        RestStoreRequestProperties::Failure failure{sent, response, error, JSON};
        DispatchQueue::global().async([self, record, failure] { self->analyseFailure(record, failure); });
      });
  client->enqueueHTTPRequestOperation(operation);
}

// ---- building and signing ----------------------------------------------------------------------

void RestStore::setupRequest(URLRequest&) {}

URLRequest RestStore::requestWithClient(NetHTTPClient& client, const RestStoreRequestProperties& record) {
  // The record's own headers go through the client's defaults only while its request is built,
  // so that they never ride on a later request of the same client.
  const Dictionary savedDefaults = client.defaultHeaders();
  if (auto date = record.requestIfUnmodifiedSinceDate())
    client.setDefaultHeader("If-Unmodified-Since", httpDate(*date));
  if (auto cookie = record.requestCookie()) client.setDefaultHeader("Cookie", *cookie);
  if (auto headers = record.requestHeaders())
    for (const auto& [name, value] : *headers) client.setDefaultHeader(name, value.stringValue());
  URLRequest request = client.requestWithMethod(record.requestMethod().value_or("GET"),
                                                record.requestPath().value_or(""), record.requestParams());
  client.defaultHeaders() = savedDefaults;

  request.setValueForHTTPHeaderField("application/json; charset=utf-8", "Accept");
  setupRequest(request);

  std::vector<std::string> names;
  for (const auto& [name, value] : request.allHTTPHeaderFields()) names.push_back(name);
  const std::string h = platform::componentsJoinedByString(names, ":");

  auto tokenType = rest_token::stringForKey(rest_token::kTokenType);
  if (!tokenType) {
    request.setValueForHTTPHeaderField("", "Authorization");
    request.setValueForHTTPHeaderField("application/json", "Accept");
    return request;
  }

  std::vector<std::string> items;
  if (*tokenType == "MAC") {
    auto accessToken = rest_token::stringForKey(rest_token::kAccessToken);
    if (accessToken && !rest_token::isAccessTokenUsed()) items.push_back(quotedItem("access_token", *accessToken));
    if (auto kid = rest_token::stringForKey(rest_token::kKid)) items.push_back(quotedItem("kid", *kid));
    const std::string ts = wholeNumber(platform::Clock::current()->now().timeIntervalSince1970 * 1000.0);
    items.push_back("ts=" + ts);
    items.push_back(quotedItem("h", h));

    auto macKey = rest_token::stringForKey(rest_token::kMacKey);
    auto macAlgorithm = rest_token::stringForKey(rest_token::kMacAlgorithm);
    const auto& url = request.URL();
    std::optional<std::string> scheme = url ? url->scheme() : std::nullopt;
    if (macKey && macAlgorithm && !request.HTTPMethod().empty() && scheme &&
        platform::lowercase(*scheme).starts_with("http") && url->host()) {
      std::string text = request.HTTPMethod() + " " + url->path();
      if (auto query = url->query()) text += "?" + *query;
      text += " " + platform::uppercase(*scheme) + "/1.1\n" + ts + "\n" + h + "\n";
      const bool sha256 = *macAlgorithm == "hmac-sha-256";
      if (auto mac = hashText(text, *macKey, sha256 ? kRestHmacSHA256 : kRestHmacSHA1, sha256 ? 32 : 20))
        items.push_back(quotedItem("mac", *mac));
    }
  } else if (auto accessToken = rest_token::stringForKey(rest_token::kAccessToken)) {
    items.push_back(*accessToken);
  }

  std::string authorization = *tokenType;
  for (std::size_t i = 0; i < items.size(); ++i) authorization += (i == 0 ? " " : ",") + items[i];
  request.setValueForHTTPHeaderField(authorization, "Authorization");
  request.setValueForHTTPHeaderField("application/json", "Accept");
  return request;
}

std::optional<std::string> RestStore::hashText(const std::string& text, const std::string& key, std::uint32_t algorithm,
                                               std::uint64_t hashLength) {
  platform::DigestAlgorithm digest;
  switch (algorithm) {
    case kRestHmacSHA1: digest = platform::DigestAlgorithm::SHA1; break;
    case kRestHmacMD5: digest = platform::DigestAlgorithm::MD5; break;
    case kRestHmacSHA256: digest = platform::DigestAlgorithm::SHA256; break;
    case kRestHmacSHA512: digest = platform::DigestAlgorithm::SHA512; break;
    default: return std::nullopt;
  }
  if (hashLength != platform::digestLength(digest)) return std::nullopt;
  return datastore::base64Encoding(platform::hmac(digest, key, text));
}

// ---- answers -----------------------------------------------------------------------------------

void RestStore::requestSucceeded(const std::shared_ptr<RestStoreRequestProperties>& record, const URLRequest& request,
                                 const std::shared_ptr<HTTPURLResponse>& response,
                                 const std::shared_ptr<const Value>& JSON) {
  record->setInFlight(false);
  rest_token::setAccessTokenUsed(true);
  removeFromQueue(record);
  if (!record->markFinished()) return;
  if (const auto& shared = record->sharedSuccessBlock()) shared(request, response, JSON);
  else if (auto success = record->requestSuccessBlock()) success(request, response, JSON ? *JSON : Value::null());
}

void RestStore::analyseFailure(const std::shared_ptr<RestStoreRequestProperties>& record,
                               RestStoreRequestProperties::Failure failure) {
  record->setInFlight(false);
  if (record->isFinished()) return;  // already answered by the end of the login
  const long status = failure.response ? failure.response->statusCode() : 0;
  // A 401 without a body (none, or an empty one) says nothing of an expired token: it is an
  // ordinary failure, like one that says "is not authorized". Decided before the error's
  // userInfo changes below: a pointer into it would not survive that.
  const bool tokenRefused = [&] {
    const std::string* body = failure.error.userInfo.get(platform::kLocalizedRecoverySuggestionErrorKey).asString();
    return status == 401 && body && !body->empty() && body->find(kNotAuthorizedText) == std::string::npos;
  }();
  auto self = sharedSelf();

  if (status == 401 && failure.response) {
    if (auto challenge = failure.response->valueForHTTPHeaderField("WWW-Authenticate");
        challenge && challengeRefusesRequestTime(*challenge)) {
      // The device's clock is far from the service's: a renewed token would be refused the same
      // way, so the request fails at once and the login stays.
      rest_token::setAccessTokenUsed(true);
      removeFromQueue(record);
      failure.error.userInfo.set(kRestStoreTimeRefusedKey, Value(true));
      DispatchQueue::main().async([record, failure] {
        platform::NotificationCenter::defaultCenter().post(kRequestTimeRefusedNotification);
        reportFailure(record, failure);
      });
      return;
    }
  }

  if (tokenRefused) {
    record->setLastFailure(failure);
    const std::uint64_t generation = record->signedGeneration();
    std::optional<std::string> refreshToken;
    {
      // One step under the lock: whether this refusal still concerns the current login,
      // parking the request, and starting the one refresh.
      std::lock_guard lock(queueLock_);
      if (generation != rest_token::loginGeneration()) {
        // The token this request carried was replaced (or dropped) after it was signed: the
        // expiry it met has been answered already.
        DispatchQueue::main().async([self, record, failure] { self->afterLoginChanged(record, failure); });
        return;
      }
      if (record->tokenIsRefreshed()) {
        DispatchQueue::main().async(
            [self, record, failure, generation] { self->expireLogin(record, failure, generation); });
        return;
      }
      // A request parked twice would be sent twice by the next replay.
      if (std::find(requestQueue_.begin(), requestQueue_.end(), record) == requestQueue_.end())
        requestQueue_.push_back(record);
      if (isRefreshingToken_) return;
      refreshToken = rest_token::stringForKey(rest_token::kRefreshToken);
      if (refreshToken) isRefreshingToken_ = true;
    }
    if (!refreshToken) {
      DispatchQueue::main().async(
          [self, record, failure, generation] { self->expireLogin(record, failure, generation); });
      return;
    }
    auto manager = AuthenticationManager::create(self, std::nullopt);
    // The new token is stored only while the login is still the one that expired: once its
    // end has been announced, no fresh token may appear.
    if (auto rest = std::dynamic_pointer_cast<RestAuthenticationManager>(manager))
      rest->setRequiredLoginGeneration(generation);
    manager->reAuthenticateWithRefreshToken(refreshToken,
                                            [self, record, failure, generation](bool granted, const Value&) {
                                              if (granted) {
                                                // The new token is stored (a new generation): refusals still on their
                                                // way concern the old one and start no refresh of their own.
                                                self->setIsRefreshingToken(false);
                                                record->setTokenIsRefreshed(true);
                                                self->executePendingOperations();
                                              } else {
                                                // The store stays "refreshing" until the login has ended, so that no
                                                // refusal in between starts another refresh of the same login.
                                                DispatchQueue::main().async([self, record, failure, generation] {
                                                  self->expireLogin(record, failure, generation);
                                                  self->setIsRefreshingToken(false);
                                                });
                                              }
                                            });
    return;
  }

  rest_token::setAccessTokenUsed(true);
  removeFromQueue(record);
  DispatchQueue::main().async([record, failure] { reportFailure(record, failure); });
}

void RestStore::afterLoginChanged(const std::shared_ptr<RestStoreRequestProperties>& record,
                                  const RestStoreRequestProperties::Failure& failure) {
  if (record->isFinished()) return;
  if (rest_token::stringForKey(rest_token::kAccessToken)) {
    // A newer token is stored: the request goes again with it (unless a replay already sent it).
    if (!record->isInFlight()) executeRequestForClient(makeClient(), record);
    return;
  }
  // The login has ended and its end was announced: the request simply fails.
  removeFromQueue(record);
  reportLoginEnded(record, failure);
}

void RestStore::executePendingOperations() {
  auto client = makeClient();
  // A request whose earlier sending is still out is not sent again: its answer decides.
  for (const auto& record : requestQueue())
    if (!record->isInFlight()) executeRequestForClient(client, record);
}

void RestStore::expireLogin(const std::shared_ptr<RestStoreRequestProperties>& record,
                            const RestStoreRequestProperties::Failure& failure, std::uint64_t generation) {
  std::vector<std::shared_ptr<RestStoreRequestProperties>> dropped;
  bool ended = false;
  {
    std::lock_guard lock(queueLock_);
    // Once per expiry: the login this request belonged to ends only while it is still the
    // current one (the check and the token reset are one step).
    ended = rest_token::resetTokenIfGeneration(generation);
    if (ended) dropped.swap(requestQueue_);
  }
  if (!ended) {
    // Another refusal ended it already, or a refresh or a new login replaced it: what waits
    // goes again with the newer token, or fails quietly when there is none.
    if (rest_token::stringForKey(rest_token::kAccessToken)) {
      executePendingOperations();
    } else {
      {
        std::lock_guard lock(queueLock_);
        dropped.swap(requestQueue_);
      }
      for (const auto& other : dropped)
        if (auto last = other->lastFailure(); last && other != record) reportLoginEnded(other, *last);
    }
    afterLoginChanged(record, failure);
    return;
  }
  platform::NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification);
  reportLoginEnded(record, failure);
  // Every other request that was waiting for the login hears of its end too.
  for (const auto& other : dropped) {
    if (other == record) continue;
    if (auto last = other->lastFailure()) reportLoginEnded(other, *last);
  }
}

void RestStore::removeFromQueue(const std::shared_ptr<RestStoreRequestProperties>& record) {
  std::lock_guard lock(queueLock_);
  requestQueue_.erase(std::remove(requestQueue_.begin(), requestQueue_.end(), record), requestQueue_.end());
}

void RestStore::reportFailure(const std::shared_ptr<RestStoreRequestProperties>& record,
                              const RestStoreRequestProperties::Failure& failure) {
  if (!record->markFinished()) return;
  if (auto block = record->requestFailureBlock()) block(failure.request, failure.response, failure.error, failure.JSON);
}

void RestStore::reportLoginEnded(const std::shared_ptr<RestStoreRequestProperties>& record,
                                 RestStoreRequestProperties::Failure failure) {
  failure.error.userInfo.set(kRestStoreLoginEndedKey, Value(true));
  reportFailure(record, failure);
}

bool isLoginEndedError(const std::optional<Error>& error) {
  return error && error->userInfo.get(kRestStoreLoginEndedKey).boolValue();
}

bool isTimeRefusedError(const std::optional<Error>& error) {
  return error && error->userInfo.get(kRestStoreTimeRefusedKey).boolValue();
}

bool isAnnouncedFailure(const std::optional<Error>& error) {
  return isLoginEndedError(error) || isTimeRefusedError(error);
}

bool challengeRefusesRequestTime(const std::string& challenge) {
  // challenge *("," challenge), a challenge being scheme [token68 / auth-param *("," auth-param)],
  // an auth-param name=token or name="quoted": read in one pass (no regular expression over a
  // header a peer sizes). A token not followed by "=" begins the next challenge. Only the MAC
  // challenge's reason speaks of the request's time, and only when it is said once: a reason
  // given twice (or by two MAC challenges) is ambiguous and not taken as a refusal of the time.
  std::size_t at = 0;
  const std::size_t n = challenge.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  auto skip = [&](auto&& which) {
    while (at < n && which(challenge[at])) ++at;
  };
  auto isTokenEnd = [&](char c) { return isSpace(c) || c == ',' || c == '=' || c == '"'; };
  bool inMac = false;
  bool afterScheme = false;
  int reasons = 0;
  bool stale = false;
  while (at < n) {
    skip([&](char c) { return isSpace(c) || c == ','; });
    const std::size_t tokenStart = at;
    while (at < n && !isTokenEnd(challenge[at])) ++at;
    const std::string_view token(challenge.data() + tokenStart, at - tokenStart);
    skip(isSpace);
    if (at >= n || challenge[at] != '=') {
      if (token.empty()) {
        if (at < n && challenge[at] == '"') ++at;  // a stray quote: not part of any parameter
        continue;
      }
      inMac = platform::caseInsensitiveCompare(token, "MAC") == 0;
      afterScheme = true;
      continue;
    }
    // A token68 right after its scheme ("Negotiate abc=="): "="s up to the end or a comma.
    std::size_t equals = at;
    while (equals < n && challenge[equals] == '=') ++equals;
    std::size_t rest = equals;
    while (rest < n && isSpace(challenge[rest])) ++rest;
    if (afterScheme && (rest >= n || challenge[rest] == ',')) {
      at = rest;
      afterScheme = false;
      continue;
    }
    afterScheme = false;
    ++at;
    skip(isSpace);
    std::string value;
    if (at < n && challenge[at] == '"') {
      for (++at; at < n && challenge[at] != '"'; ++at) {
        if (challenge[at] == '\\' && at + 1 < n) ++at;
        value += challenge[at];
      }
      if (at < n) ++at;  // the closing quote
    } else {
      const std::size_t valueStart = at;
      while (at < n && !isSpace(challenge[at]) && challenge[at] != ',') ++at;
      value.assign(challenge, valueStart, at - valueStart);
    }
    if (inMac && !token.empty() && platform::caseInsensitiveCompare(token, "reason") == 0) {
      ++reasons;
      stale = platform::caseInsensitiveCompare(value, "stale_timestamp") == 0;
    }
  }
  return reasons == 1 && stale;
}
