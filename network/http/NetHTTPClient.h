#pragma once

// The HTTP client: bound to one base URL, it builds requests (default headers, query strings,
// form, JSON or property-list bodies) and runs them as operations on its own queue, singly or
// in batches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/http/NetHTTPRequestOperation.h"
#include "network/http/NetQueryString.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLAuthentication.h"
#include "platform/net/URLRequest.h"

// How parameters go into a request body. Other values put neither body nor "Content-Type".
enum NetBodyParameterEncoding : std::int32_t {
  NetFormURLParameterEncoding = 0,       // "application/x-www-form-urlencoded; charset=..."
  NetJSONParameterEncoding = 1,          // "application/json; charset=..."
  NetPropertyListParameterEncoding = 2,  // "application/x-plist; charset=..."
};

// Requests that carry a body time out after this many seconds.
inline constexpr double kNetHTTPClientBodyRequestTimeout = 240;

class NetHTTPClient : public platform::Object, public platform::Coding {
 public:
  using SuccessBlock = NetHTTPRequestOperation::SuccessBlock;
  using FailureBlock = NetHTTPRequestOperation::FailureBlock;
  // Finished operations of the batch, operations in the batch.
  using BatchProgressBlock =
      std::function<void(std::size_t numberOfFinishedOperations, std::size_t totalNumberOfOperations)>;
  using BatchCompletionBlock =
      std::function<void(const std::vector<std::shared_ptr<NetHTTPRequestOperation>>& operations)>;

  // A client with the defaults below.
  static std::shared_ptr<NetHTTPClient> clientWithBaseURL(const platform::Url& url);
  // A base URL with a path gets a trailing "/"; UTF-8, form encoding, "Accept-Language" and
  // "User-Agent" default headers, a new operation queue.
  explicit NetHTTPClient(const platform::Url& baseURL);

  // ---- configuration --------------------------------------------------------------------------
  const platform::Url& baseURL() const { return baseURL_; }
  void setBaseURL(platform::Url url) { baseURL_ = std::move(url); }
  platform::StringEncoding stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(platform::StringEncoding encoding) { stringEncoding_ = encoding; }
  NetBodyParameterEncoding parameterEncoding() const { return parameterEncoding_; }
  void setParameterEncoding(NetBodyParameterEncoding encoding) { parameterEncoding_ = encoding; }
  // Index 0 holds the class registered last.
  std::vector<std::string>& registeredHTTPOperationClassNames() { return registeredHTTPOperationClassNames_; }
  const std::vector<std::string>& registeredHTTPOperationClassNames() const {
    return registeredHTTPOperationClassNames_;
  }
  // Header name to value; names are plain keys ("Authorization" and "authorization" differ).
  platform::Dictionary& defaultHeaders() { return defaultHeaders_; }
  const platform::Dictionary& defaultHeaders() const { return defaultHeaders_; }
  const std::optional<platform::URLCredential>& defaultCredential() const { return defaultCredential_; }
  void setDefaultCredential(std::optional<platform::URLCredential> credential) {
    defaultCredential_ = std::move(credential);
  }
  const std::shared_ptr<platform::OperationQueue>& operationQueue() const { return operationQueue_; }
  void setOperationQueue(std::shared_ptr<platform::OperationQueue> queue) { operationQueue_ = std::move(queue); }

  std::optional<std::string> defaultValueForHeader(const std::string& header) const;
  // nullopt removes the header.
  void setDefaultHeader(const std::string& header, std::optional<std::string> value);
  // "Basic " and the Base64 of "username:password".
  void setAuthorizationHeaderWithUsername(const std::string& username, const std::string& password);
  // Token token="<token>".
  void setAuthorizationHeaderWithToken(const std::string& token);
  void clearAuthorizationHeader();

  // ---- building requests ----------------------------------------------------------------------
  // The path resolved against the base URL, the default headers, and the parameters: in the
  // query string for exactly "GET", "HEAD" and "DELETE", else in the body per
  // parameterEncoding(); a request with a body times out after 240 s. No parameters
  // (nullopt) means no query and no body; an empty dictionary still gives them.
  platform::URLRequest requestWithMethod(const std::string& method, const std::string& path,
                                         const std::optional<platform::Dictionary>& parameters) const;

  // ---- running operations ---------------------------------------------------------------------
  // false (no change) unless the name is NetHTTPRequestOperation or a class descending from it
  // in the class table; otherwise the name moves to index 0.
  bool registerHTTPOperationClass(const std::string& className);
  void unregisterHTTPOperationClass(const std::string& className);
  // An operation of the first registered class (earliest registered first) that accepts the
  // request, else a NetHTTPRequestOperation; with the blocks and the default credential.
  std::shared_ptr<NetHTTPRequestOperation> HTTPRequestOperationWithRequest(const platform::URLRequest& request,
                                                                           SuccessBlock success, FailureBlock failure);
  void enqueueHTTPRequestOperation(const std::shared_ptr<platform::Operation>& operation);
  // Cancels the queue's HTTP operations whose request URL equals that of a request built for
  // the method ("GET" when nullopt) and path without parameters, and, unless the method is
  // nullopt, whose method equals it.
  void cancelAllHTTPOperationsWithMethod(const std::optional<std::string>& method, const std::string& path);
  void enqueueBatchOfHTTPRequestOperationsWithRequests(const std::vector<platform::URLRequest>& requests,
                                                       BatchProgressBlock progress, BatchCompletionBlock completion);
  // Completion runs once on the main queue when every operation has finished (cancelled ones
  // included) and its own completion has run; progress after each operation's completion.
  void enqueueBatchOfHTTPRequestOperations(const std::vector<std::shared_ptr<NetHTTPRequestOperation>>& operations,
                                           BatchProgressBlock progress, BatchCompletionBlock completion);

  void getPath(const std::string& path, const std::optional<platform::Dictionary>& parameters, SuccessBlock success,
               FailureBlock failure);
  void postPath(const std::string& path, const std::optional<platform::Dictionary>& parameters, SuccessBlock success,
                FailureBlock failure);
  void putPath(const std::string& path, const std::optional<platform::Dictionary>& parameters, SuccessBlock success,
               FailureBlock failure);
  void deletePath(const std::string& path, const std::optional<platform::Dictionary>& parameters, SuccessBlock success,
                  FailureBlock failure);
  void patchPath(const std::string& path, const std::optional<platform::Dictionary>& parameters, SuccessBlock success,
                 FailureBlock failure);

  // ---- archiving and copying (keyed archiver) --------------------------------------------------
  std::string archiveClassName() const override { return className(); }
  std::vector<std::string> archiveClassHierarchy() const override { return {className(), "NSObject"}; }
  // "baseURL", "stringEncoding", "parameterEncoding", "registeredHTTPOperationClassNames",
  // "defaultHeaders"; not the credential or the queue.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<NetHTTPClient> decodeWithCoder(platform::KeyedUnarchiver& coder);
  // Same class and base URL, a fresh queue, no credential, copies of the encodings, registry
  // and default headers.
  virtual std::shared_ptr<NetHTTPClient> copy() const;

  std::string className() const override { return "NetHTTPClient"; }
  // "<NetHTTPClient: 0x..., baseURL: ..., defaultHeaders: ..., registeredOperationClasses: ...,
  // operationQueue: ...>", secrets masked.
  std::string description() const override;

 protected:
  // A new client of the receiver's class.
  virtual std::shared_ptr<NetHTTPClient> makeClientWithBaseURL(const platform::Url& url) const;

 private:
  void enqueueWithMethod(const std::string& method, const std::string& path,
                         const std::optional<platform::Dictionary>& parameters, SuccessBlock success,
                         FailureBlock failure);

  platform::Url baseURL_;
  platform::StringEncoding stringEncoding_ = platform::StringEncoding::UTF8;
  NetBodyParameterEncoding parameterEncoding_ = NetFormURLParameterEncoding;
  std::vector<std::string> registeredHTTPOperationClassNames_;
  platform::Dictionary defaultHeaders_;
  std::optional<platform::URLCredential> defaultCredential_;
  std::shared_ptr<platform::OperationQueue> operationQueue_;
};

namespace nethttp {

// The "Accept-Language" value for the preferred languages: "zh-Hans;q=1, en;q=0.9", at most six.
std::string NetAcceptLanguageHeader(const std::vector<std::string>& preferredLanguages);
// The "User-Agent" value from the main bundle and the device.
std::string NetUserAgentHeader();

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetAcceptLanguageHeader;
using nethttp::NetUserAgentHeader;
