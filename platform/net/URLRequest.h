#pragma once

// The platform's URL request: a value type, mutable through its setters (it stands for both
// the immutable and the mutable request class; copy it to get "a mutable copy").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/HTTPHeaderFields.h"
#include "platform/net/Stream.h"

namespace platform {

enum class URLRequestCachePolicy : unsigned {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
  ReloadRevalidatingCacheData = 5,
};

class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60;

  // A request without a URL (a connection fails it with kURLErrorBadURL).
  URLRequest() = default;
  explicit URLRequest(std::optional<Url> url,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = kDefaultTimeoutInterval);
  static URLRequest requestWithURL(std::optional<Url> url) { return URLRequest(std::move(url)); }

  const std::optional<Url>& URL() const { return url_; }
  void setURL(std::optional<Url> url) { url_ = std::move(url); }
  const std::optional<Url>& mainDocumentURL() const { return mainDocumentURL_; }
  void setMainDocumentURL(std::optional<Url> url) { mainDocumentURL_ = std::move(url); }

  // "GET" unless set; kept as given.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  // Header fields, names matched case-insensitively.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.value(field); }
  // nullopt removes the field.
  void setValueForHTTPHeaderField(std::optional<std::string> value, std::string_view field);
  // Appends to an existing value with "," between.
  void addValueForHTTPHeaderField(const std::string& value, std::string_view field);
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  void setAllHTTPHeaderFields(HTTPHeaderFields fields) { headers_ = std::move(fields); }
  void setAllHTTPHeaderFields(const Dictionary& fields) { headers_ = HTTPHeaderFields::fromDictionary(fields); }

  // The body: data or a stream; setting one clears the other.
  const std::optional<Data>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Data> body);
  const std::shared_ptr<InputStream>& HTTPBodyStream() const { return bodyStream_; }
  void setHTTPBodyStream(std::shared_ptr<InputStream> stream);

  // Seconds without progress after which the load fails with kURLErrorTimedOut; default 60.
  double timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(double seconds) { timeout_ = seconds; }
  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }
  // Send stored cookies and store received ones; default true.
  bool HTTPShouldHandleCookies() const { return handleCookies_; }
  void setHTTPShouldHandleCookies(bool value) { handleCookies_ = value; }
  // Kept for callers; transfers do not pipeline (connections are reused all the same).
  bool HTTPShouldUsePipelining() const { return pipelining_; }
  void setHTTPShouldUsePipelining(bool value) { pipelining_ = value; }
  // The explicit "allow invalid SSL certificates" option: the only way to turn off TLS
  // certificate and host-name verification. Default false.
  bool allowsInvalidCertificates() const { return allowsInvalidCertificates_; }
  void setAllowsInvalidCertificates(bool value) { allowsInvalidCertificates_ = value; }

  // "<NSURLRequest: { URL: <absolute string> }>" ("(null)" without a URL).
  std::string description() const;

  // URL, method, headers, body (a stream by identity), cache policy, timeout and flags.
  friend bool operator==(const URLRequest& a, const URLRequest& b);
  friend bool operator!=(const URLRequest& a, const URLRequest& b) { return !(a == b); }

 private:
  std::optional<Url> url_;
  std::optional<Url> mainDocumentURL_;
  std::string method_ = "GET";
  HTTPHeaderFields headers_;
  std::optional<Data> body_;
  std::shared_ptr<InputStream> bodyStream_;
  double timeout_ = kDefaultTimeoutInterval;
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  bool handleCookies_ = true;
  bool pipelining_ = false;
  bool allowsInvalidCertificates_ = false;
};

using MutableURLRequest = URLRequest;

// A request as an archivable object (class name "NSURLRequest"): URL, method, headers, body
// data, cache policy, timeout and flags; a body stream is not archived. Decoding is registered
// with the keyed unarchiver.
class URLRequestObject : public Object, public Coding {
 public:
  explicit URLRequestObject(URLRequest request) : request_(std::move(request)) {}
  const URLRequest& request() const { return request_; }
  std::string className() const override { return "NSURLRequest"; }
  std::string description() const override { return request_.description(); }
  bool isEqual(const Object& other) const override;
  std::string archiveClassName() const override { return "NSURLRequest"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<URLRequestObject> decode(KeyedUnarchiver& coder);

 private:
  URLRequest request_;
};

}  // namespace platform
