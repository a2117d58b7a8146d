/*
 * Shared error and depth handling for the parser and the writer, plus a codec that drives one of
 * each. JsonBase keeps a mutex-guarded trace in which each new error links to the one before it,
 * and it tells an optional observer before and after every change. enterLevel and leaveLevel count
 * nesting against a limit capped by kHardMaxDepth. On failure JSONCodec copies the failing
 * parser's or writer's trace into its own and can hand back the outermost error.
 */
#include "Datastore/JSON/JSONCodec.h"

using platform::Error;
using platform::Value;

// Domain set on every Error that addError builds.
const char* const kJsonErrorDomain = "com.vantor.tollivance.JSON.ErrorDomain";

// --- JsonBase ---

std::optional<std::vector<Error>> JsonBase::errorTrace() const {
  std::lock_guard<std::mutex> lock(traceMutex_);
  return errorTrace_;
}

std::optional<Error> JsonBase::lastError() const {
  std::lock_guard<std::mutex> lock(traceMutex_);
  if (!errorTrace_ || errorTrace_->empty()) return std::nullopt;
  return errorTrace_->back();
}

bool JsonBase::enterLevel() {
  // Example: a maxDepth of 0 or 5000 gives a limit of 2048, and 512 stays 512. depth_ is raised
  // even when the check fails.
  const std::uint64_t limit = (maxDepth_ == 0 || maxDepth_ > kHardMaxDepth) ? kHardMaxDepth : maxDepth_;
  if (++depth_ > limit) {
    addError(kJsonErrorDepth, "Nested too deep");
    return false;
  }
  return true;
}

void JsonBase::addError(long long code, const std::string& description) {
  // The observer is called outside traceMutex_, so it can call errorTrace() or lastError() without
  // deadlocking on the non-recursive mutex.
  if (observer_) observer_(true);
  {
    std::lock_guard<std::mutex> lock(traceMutex_);
    Error error;
    error.domain = kJsonErrorDomain;
    error.code = code;
    error.userInfo.set(platform::kLocalizedDescriptionKey, Value(description));
    if (!errorTrace_) {
      errorTrace_.emplace();
    } else if (!errorTrace_->empty()) {
      // The previous last error becomes the underlying error, so the chain runs from the newest
      // error back to the first; the first error of a trace has no underlying error.
      error.userInfo.set(platform::kUnderlyingErrorKey, platform::toValue(errorTrace_->back()));
    }
    errorTrace_->push_back(std::move(error));
  }
  if (observer_) observer_(false);
}

void JsonBase::clearErrorTrace() { setErrorTrace(std::nullopt); }

void JsonBase::setErrorTrace(std::optional<std::vector<Error>> trace) {
  {
    std::lock_guard<std::mutex> lock(traceMutex_);
    // When both are nullopt the method returns early, so the observer is not called.
    if (!errorTrace_ && !trace) return;  // nothing changes: nil stays nil
  }
  if (observer_) observer_(true);
  {
    std::lock_guard<std::mutex> lock(traceMutex_);
    errorTrace_ = std::move(trace);
  }
  if (observer_) observer_(false);
}

// --- JSONCodec ---

JSONCodec::JSONCodec() { setMaxDepth(kDefaultMaxDepth); }

void JSONCodec::setMaxDepth(std::uint64_t depth) {
  JsonBase::setMaxDepth(depth);
  // Base, parser and writer are kept at the same limit; maxDepth() reads the parser's.
  parser_.setMaxDepth(depth);
  writer_.setMaxDepth(depth);
}

std::optional<Value> JSONCodec::objectWithString(std::optional<std::string_view> text) {
  auto value = parser_.objectWithString(text);
  // The codec's trace changes only on failure; a successful call leaves the errors of an earlier
  // failed call in place.
  if (!value) setErrorTrace(parser_.errorTrace());
  return value;
}

std::optional<std::string> JSONCodec::stringWithObject(const Value& value) {
  auto text = writer_.stringWithObject(value);
  if (!text) setErrorTrace(writer_.errorTrace());
  return text;
}

std::optional<Value> JSONCodec::objectWithString(std::optional<std::string_view> text, bool allowScalar, Error* error) {
  auto value = allowScalar ? parser_.fragmentWithString(text) : parser_.objectWithString(text);
  if (!value) {
    setErrorTrace(parser_.errorTrace());
    if (error) {
      // The error handed back is the outermost one, the last entry of the trace.
      if (auto last = parser_.lastError()) *error = *last;
    }
  }
  return value;
}

std::optional<std::string> JSONCodec::stringWithObject(const Value& value, bool allowScalar, Error* error) {
  auto text = allowScalar ? writer_.stringWithFragment(value) : writer_.stringWithObject(value);
  if (!text) {
    setErrorTrace(writer_.errorTrace());
    if (error) {
      if (auto last = writer_.lastError()) *error = *last;
    }
  }
  return text;
}

std::optional<Value> JSONCodec::fragmentWithString(std::optional<std::string_view> text, Error* error) {
  return objectWithString(text, true, error);
}

std::optional<std::string> JSONCodec::stringWithFragment(const Value& value, Error* error) {
  return stringWithObject(value, true, error);
}

std::optional<Value> JSONCodec::objectWithString(std::optional<std::string_view> text, Error* error) {
  return objectWithString(text, false, error);
}

std::optional<std::string> JSONCodec::stringWithObject(const Value& value, Error* error) {
  return stringWithObject(value, false, error);
}

// --- conveniences ---

std::optional<std::string> JSONRepresentation(const Value& value) {
  // Each convenience uses a fresh parser or writer, so its errors are discarded and no state is
  // shared between calls.
  JsonWriter writer;
  return writer.stringWithObject(value);
}

std::optional<std::string> JSONFragment(const Value& value) {
  JsonWriter writer;
  return writer.stringWithFragment(value);
}

std::optional<Value> JSONValue(std::optional<std::string_view> text) {
  JsonParser parser;
  return parser.objectWithString(text);
}

std::optional<Value> JSONFragmentValue(std::optional<std::string_view> text) {
  JsonParser parser;
  return parser.fragmentWithString(text);
}
