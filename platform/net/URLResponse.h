#pragma once

// The platform's URL responses. Immutable once made; shared between the connection, its
// delegate and caches as std::shared_ptr. Archivable ("NSURLResponse", "NSHTTPURLResponse").

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/HTTPHeaderFields.h"

namespace platform {

// The platform's "unknown length".
inline constexpr long long kURLResponseUnknownLength = -1;

class URLResponse : public Object, public Coding {
 public:
  URLResponse(std::optional<Url> url, std::optional<std::string> MIMEType, long long expectedContentLength,
              std::optional<std::string> textEncodingName);

  const std::optional<Url>& URL() const { return url_; }
  // Lower-case "type/subtype" without parameters; nullopt when the server named none.
  const std::optional<std::string>& MIMEType() const { return mimeType_; }
  // The charset parameter (unquoted, as sent); nullopt when absent.
  const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }
  // The announced body length; kURLResponseUnknownLength when not announced (or when the body
  // arrives content-encoded and is delivered decoded).
  long long expectedContentLength() const { return expectedContentLength_; }
  // A safe last path component: the "filename" of Content-Disposition, else the URL's last path
  // component, else "Unknown".
  virtual std::string suggestedFilename() const;

  std::string className() const override { return "NSURLResponse"; }
  std::string description() const override;
  std::string archiveClassName() const override { return "NSURLResponse"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<URLResponse> decode(KeyedUnarchiver& coder);

 protected:
  std::optional<Url> url_;
  std::optional<std::string> mimeType_;
  long long expectedContentLength_;
  std::optional<std::string> textEncodingName_;
};

class HTTPURLResponse : public URLResponse {
 public:
  // MIME type, text encoding and expected length are read from the header fields
  // (Content-Type, Content-Length).
  HTTPURLResponse(std::optional<Url> url, long statusCode, std::string HTTPVersion, HTTPHeaderFields headerFields);
  static std::shared_ptr<HTTPURLResponse> create(std::optional<Url> url, long statusCode, std::string HTTPVersion,
                                                 HTTPHeaderFields headerFields) {
    return std::make_shared<HTTPURLResponse>(std::move(url), statusCode, std::move(HTTPVersion),
                                             std::move(headerFields));
  }

  long statusCode() const { return statusCode_; }
  // "HTTP/1.1", "HTTP/2", ...
  const std::string& HTTPVersion() const { return version_; }
  // Looked up case-insensitively; repeated fields come joined with ", ".
  const HTTPHeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.value(field); }
  std::string suggestedFilename() const override;

  // The platform's lower-case reason text ("not found", "no error", ...).
  static std::string localizedStringForStatusCode(long statusCode);

  std::string className() const override { return "NSHTTPURLResponse"; }
  std::string description() const override;
  std::string archiveClassName() const override { return "NSHTTPURLResponse"; }
  std::vector<std::string> archiveClassHierarchy() const override {
    return {"NSHTTPURLResponse", "NSURLResponse", "NSObject"};
  }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<HTTPURLResponse> decode(KeyedUnarchiver& coder);

 private:
  long statusCode_;
  std::string version_;
  HTTPHeaderFields headers_;
};

// The response as an HTTP response, or nullptr.
inline std::shared_ptr<HTTPURLResponse> asHTTPResponse(const std::shared_ptr<URLResponse>& response) {
  return std::dynamic_pointer_cast<HTTPURLResponse>(response);
}

}  // namespace platform
