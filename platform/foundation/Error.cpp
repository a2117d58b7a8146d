/*
 * An error value made of a domain, a code and a userInfo Dictionary; the text accessors read the
 * well-known keys from that dictionary. ErrorObject wraps an Error so it can be stored in a Value,
 * which is how an underlying error nests under kUnderlyingErrorKey and comes back through
 * errorFromValue.
 */
#include "platform/foundation/Error.h"

namespace platform {

namespace {

// A missing or null entry gives ""; a string is returned as is, and any other value gives its
// description.
std::string userInfoString(const Dictionary& info, const char* key) {
  const Value* v = info.find(key);
  if (!v || v->isNull()) return {};
  if (const std::string* s = v->asString()) return *s;
  return v->description();
}

}  // namespace

Error::Error(std::string d, long long c, Dictionary info) : domain(std::move(d)), code(c), userInfo(std::move(info)) {}

Error Error::withDescription(std::string domain, long long code, const std::string& description) {
  return Error(std::move(domain), code, Dictionary{{kLocalizedDescriptionKey, Value(description)}});
}

std::string Error::localizedDescription() const {
  const Value* given = userInfo.find(kLocalizedDescriptionKey);
  // A given description wins even when it is an empty string.
  if (given && !given->isNull()) return userInfoString(userInfo, kLocalizedDescriptionKey);
  std::string reason = localizedFailureReason();
  // Fallbacks: the failure reason first, then domain and code, e.g. domain "X", code 4 gives "The
  // operation couldn’t be completed. (X error 4.)".
  if (!reason.empty()) return "The operation couldn\u2019t be completed. " + reason;
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::localizedFailureReason() const { return userInfoString(userInfo, kLocalizedFailureReasonErrorKey); }

std::string Error::localizedRecoverySuggestion() const {
  return userInfoString(userInfo, kLocalizedRecoverySuggestionErrorKey);
}

// Also nullopt when the entry holds something other than an ErrorObject.
std::optional<Error> Error::underlyingError() const {
  const Value* v = userInfo.find(kUnderlyingErrorKey);
  if (!v) return std::nullopt;
  return errorFromValue(*v);
}

// userInfo entries print in the Dictionary's iteration order.
std::string Error::description() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"";
  const Value* d = userInfo.find(kLocalizedDescriptionKey);
  out += d && !d->isNull() ? d->stringValue() : std::string("(null)");
  out += "\"";
  if (!userInfo.empty()) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo) {
      if (!first) out += ", ";
      first = false;
      out += key + "=" + value.stringValue();
    }
    out += "}";
  }
  return out;
}

bool operator==(const Error& a, const Error& b) {
  return a.domain == b.domain && a.code == b.code && a.userInfo == b.userInfo;
}

// Equal only to another ErrorObject whose Error matches in domain, code and userInfo.
bool ErrorObject::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const ErrorObject*>(&other);
  return o && o->error_ == error_;
}

Value toValue(const Error& error) { return Value(std::make_shared<ErrorObject>(error)); }

std::optional<Error> errorFromValue(const Value& value) {
  if (auto obj = value.asObject<ErrorObject>()) return obj->error();
  return std::nullopt;
}

}  // namespace platform
