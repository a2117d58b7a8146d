#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {

// User-info keys the platform's errors use.
inline constexpr char kLocalizedDescriptionKey[] = "NSLocalizedDescription";
inline constexpr char kLocalizedFailureReasonErrorKey[] = "NSLocalizedFailureReason";
inline constexpr char kLocalizedRecoverySuggestionErrorKey[] = "NSLocalizedRecoverySuggestion";
inline constexpr char kUnderlyingErrorKey[] = "NSUnderlyingError";
inline constexpr char kURLErrorFailingURLErrorKey[] = "NSErrorFailingURLKey";
inline constexpr char kURLErrorFailingURLStringErrorKey[] = "NSErrorFailingURLStringKey";

// Common domains.
inline constexpr char kCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr char kURLErrorDomain[] = "NSURLErrorDomain";
inline constexpr char kPOSIXErrorDomain[] = "NSPOSIXErrorDomain";

// A failure: domain, code and user info (the platform's error object).
struct Error {
  std::string domain;
  long long code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string domain, long long code, Dictionary userInfo = {});
  // An error whose user info holds `description` under kLocalizedDescriptionKey.
  static Error withDescription(std::string domain, long long code, const std::string& description);

  // The user-info description; without one, "The operation couldn’t be completed. <reason>"
  // when a failure reason is present, else "The operation couldn’t be completed.
  // (<domain> error <code>.)".
  std::string localizedDescription() const;
  // The user-info texts, empty when absent.
  std::string localizedFailureReason() const;
  std::string localizedRecoverySuggestion() const;
  // The error stored under kUnderlyingErrorKey, if any.
  std::optional<Error> underlyingError() const;

  // "Error Domain=<domain> Code=<code> \"<description or (null)>\" UserInfo={k=v, ...}"
  // (no UserInfo part when it is empty).
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b);
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }
};

// Lets an Error sit inside a Value (for instance as another error's underlying error).
class ErrorObject : public Object {
 public:
  explicit ErrorObject(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  std::string className() const override { return "NSError"; }
  std::string description() const override { return error_.description(); }
  bool isEqual(const Object& other) const override;

 private:
  Error error_;
};

Value toValue(const Error& error);
// The Error inside a Value made by toValue; nullopt for anything else.
std::optional<Error> errorFromValue(const Value& value);

}  // namespace platform
