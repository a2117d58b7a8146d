/*
 * Builds one request's record as a parameter dictionary and reads it back through typed getters.
 * The constructor always stores method and path, but stores each optional value and each callback
 * only when present, so a missing entry is absent rather than null. Callbacks are wrapped in
 * BlockObject so they fit in the dictionary as object values. Each getter looks up its key and
 * converts the entry through a helper that yields nullopt, or an empty function, when the entry is
 * absent or of another type. The last failure sits outside the dictionary, behind its own mutex,
 * so setting and reading it cannot race.
 */
#include "Datastore/Store/RestStoreRequestProperties.h"

using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// A block kept as a value of the parameter dictionary.
template <typename F>
class BlockObject : public platform::Object {
 public:
  explicit BlockObject(F block) : block_(std::move(block)) {}
  std::string className() const override { return "NSBlock"; }
  const F& block() const { return block_; }

 private:
  F block_;
};

// Yields the stored function only when the value holds a BlockObject of exactly this F. Otherwise
// it returns an empty F, which tests false, so callers such as `if (auto failure = ...)` skip the
// call.
template <typename F>
F blockFrom(const Value& value) {
  if (auto object = value.asObject<BlockObject<F>>()) return object->block();
  return F();
}

// Copies the string out. A missing key or a value of another type gives nullopt.
std::optional<std::string> stringFrom(const Value& value) {
  if (const std::string* s = value.asString()) return *s;
  return std::nullopt;
}

std::optional<Dictionary> dictionaryFrom(const Value& value) {
  if (const Dictionary* d = value.asDictionary()) return *d;
  return std::nullopt;
}

}  // namespace

RestStoreRequestProperties::RestStoreRequestProperties(
    const std::string& method, const std::string& path, const std::optional<Dictionary>& parameters,
    const std::optional<Dictionary>& headers, const std::optional<std::string>& schema,
    const std::optional<Date>& ifUnmodifiedSinceDate, const std::optional<std::string>& cookie,
    RestRequestSuccessBlock success, RestRequestFailureBlock failure) {
  // Method and path are stored unconditionally, so their getters find an entry even when it is an
  // empty string.
  requestParameters_.set(kMethod, method);
  requestParameters_.set(kPath, path);
  if (parameters) requestParameters_.set(kParameters, *parameters);
  if (headers) requestParameters_.set(kHeaders, *headers);
  if (schema) requestParameters_.set(kSchema, *schema);
  if (ifUnmodifiedSinceDate) requestParameters_.set(kIfUnmodifiedSinceDate, *ifUnmodifiedSinceDate);
  if (cookie) requestParameters_.set(kCookie, *cookie);
  // An empty std::function is not stored, so requestSuccessBlock() later returns an empty block
  // rather than a wrapper around one.
  if (success)
    requestParameters_.set(kSuccessBlock,
                           Value(std::make_shared<BlockObject<RestRequestSuccessBlock>>(std::move(success))));
  if (failure)
    requestParameters_.set(kFailureBlock,
                           Value(std::make_shared<BlockObject<RestRequestFailureBlock>>(std::move(failure))));
}

std::optional<std::string> RestStoreRequestProperties::requestMethod() const {
  return stringFrom(requestParameters_.get(kMethod));
}
std::optional<std::string> RestStoreRequestProperties::requestPath() const {
  return stringFrom(requestParameters_.get(kPath));
}
std::optional<Dictionary> RestStoreRequestProperties::requestParams() const {
  return dictionaryFrom(requestParameters_.get(kParameters));
}
std::optional<Dictionary> RestStoreRequestProperties::requestHeaders() const {
  return dictionaryFrom(requestParameters_.get(kHeaders));
}
std::optional<std::string> RestStoreRequestProperties::requestSchema() const {
  return stringFrom(requestParameters_.get(kSchema));
}
std::optional<Date> RestStoreRequestProperties::requestIfUnmodifiedSinceDate() const {
  return requestParameters_.get(kIfUnmodifiedSinceDate).asDate();
}
std::optional<std::string> RestStoreRequestProperties::requestCookie() const {
  return stringFrom(requestParameters_.get(kCookie));
}
RestRequestSuccessBlock RestStoreRequestProperties::requestSuccessBlock() const {
  return blockFrom<RestRequestSuccessBlock>(requestParameters_.get(kSuccessBlock));
}
RestRequestFailureBlock RestStoreRequestProperties::requestFailureBlock() const {
  return blockFrom<RestRequestFailureBlock>(requestParameters_.get(kFailureBlock));
}

// The whole Failure is moved in under the lock, so a reader never sees a half-replaced value.
void RestStoreRequestProperties::setLastFailure(Failure failure) {
  std::lock_guard lock(failureLock_);
  lastFailure_ = std::move(failure);
}

// Returns a copy taken under the lock, so the caller holds no reference into the guarded member.
std::optional<RestStoreRequestProperties::Failure> RestStoreRequestProperties::lastFailure() const {
  std::lock_guard lock(failureLock_);
  return lastFailure_;
}
