#pragma once

// The record of one REST request, kept so that it can be sent again after a token refresh.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

// The request, the response and the parsed JSON (null when the body held none).
using RestRequestSuccessBlock =
    std::function<void(const platform::URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
                       const platform::Value& JSON)>;
// The same, the parsed JSON shared as the request operation keeps it (null when the body held
// none): for answers that are kept, such as elements built over it.
using RestRequestSharedSuccessBlock =
    std::function<void(const platform::URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
                       const std::shared_ptr<const platform::Value>& JSON)>;
// The request (nullopt when nothing was sent), the response (may be null), the error and the
// parsed error body (or null).
using RestRequestFailureBlock = std::function<void(const std::optional<platform::URLRequest>& request,
                                                   const std::shared_ptr<platform::HTTPURLResponse>& response,
                                                   const platform::Error& error, const platform::Value& JSON)>;

class RestStoreRequestProperties : public platform::Object {
 public:
  // Keys of requestParameters(); a value that was absent at creation is not stored.
  static constexpr const char* kMethod = "method";
  static constexpr const char* kPath = "path";
  static constexpr const char* kParameters = "parameters";
  static constexpr const char* kHeaders = "headers";
  static constexpr const char* kSchema = "schema";
  static constexpr const char* kIfUnmodifiedSinceDate = "ifUnmodifiedSinceDate";
  static constexpr const char* kCookie = "theCookie";
  static constexpr const char* kSuccessBlock = "successBlock";
  static constexpr const char* kFailureBlock = "failureBlock";

  RestStoreRequestProperties(const std::string& method, const std::string& path,
                             const std::optional<platform::Dictionary>& parameters,
                             const std::optional<platform::Dictionary>& headers,
                             const std::optional<std::string>& schema,
                             const std::optional<platform::Date>& ifUnmodifiedSinceDate,
                             const std::optional<std::string>& cookie, RestRequestSuccessBlock success,
                             RestRequestFailureBlock failure);
  static std::shared_ptr<RestStoreRequestProperties> create(
      const std::string& method, const std::string& path, const std::optional<platform::Dictionary>& parameters,
      const std::optional<platform::Dictionary>& headers, const std::optional<std::string>& schema,
      const std::optional<platform::Date>& ifUnmodifiedSinceDate, const std::optional<std::string>& cookie,
      RestRequestSuccessBlock success, RestRequestFailureBlock failure) {
    return std::make_shared<RestStoreRequestProperties>(method, path, parameters, headers, schema,
                                                        ifUnmodifiedSinceDate, cookie, std::move(success),
                                                        std::move(failure));
  }

  std::string className() const override { return "RestStoreRequestProperties"; }

  const platform::Dictionary& requestParameters() const { return requestParameters_; }

  std::optional<std::string> requestMethod() const;
  std::optional<std::string> requestPath() const;
  std::optional<platform::Dictionary> requestParams() const;
  std::optional<platform::Dictionary> requestHeaders() const;
  std::optional<std::string> requestSchema() const;
  std::optional<platform::Date> requestIfUnmodifiedSinceDate() const;
  std::optional<std::string> requestCookie() const;
  RestRequestSuccessBlock requestSuccessBlock() const;
  RestRequestFailureBlock requestFailureBlock() const;
  // When set, an answer goes here instead of the plain success block; set before sending.
  const RestRequestSharedSuccessBlock& sharedSuccessBlock() const { return sharedSuccess_; }
  void setSharedSuccessBlock(RestRequestSharedSuccessBlock success) { sharedSuccess_ = std::move(success); }

  // Set once the refresh that this request's failure started has succeeded.
  bool tokenIsRefreshed() const { return tokenIsRefreshed_.load(); }
  void setTokenIsRefreshed(bool refreshed) { tokenIsRefreshed_.store(refreshed); }

  // The last refusal of this request, kept while it waits for a refresh so that it can be
  // reported if the login expires instead.
  struct Failure {
    std::optional<platform::URLRequest> request;
    std::shared_ptr<platform::HTTPURLResponse> response;
    platform::Error error;
    platform::Value JSON;
  };
  void setLastFailure(Failure failure);
  std::optional<Failure> lastFailure() const;

  // Marks the request as answered; true only for the first call. A request reports to at most
  // one of its blocks, once.
  bool markFinished() { return !finished_.exchange(true); }
  bool isFinished() const { return finished_.load(); }

  // The login generation (rest_token::loginGeneration) the request was last signed under.
  std::uint64_t signedGeneration() const { return signedGeneration_.load(); }
  void setSignedGeneration(std::uint64_t generation) { signedGeneration_.store(generation); }

  // Sent and not yet answered: a replay leaves it alone rather than send it a second time.
  bool isInFlight() const { return inFlight_.load(); }
  void setInFlight(bool inFlight) { inFlight_.store(inFlight); }

 private:
  platform::Dictionary requestParameters_;
  RestRequestSharedSuccessBlock sharedSuccess_;
  std::atomic<bool> tokenIsRefreshed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> inFlight_{false};
  std::atomic<std::uint64_t> signedGeneration_{0};
  mutable std::mutex failureLock_;
  std::optional<Failure> lastFailure_;
};
