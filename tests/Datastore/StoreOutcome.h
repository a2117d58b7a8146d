/*
 * Records which callbacks a store or authentication operation invoked, so a test can check the
 * exact outcome afterwards. The blocks handed out capture this, so the Outcome must outlive any
 * operation still holding them. Each call adds to a count and keeps the latest result, error and
 * schema.
 */
#pragma once
// What one store or authentication operation reported, for the Datastore tests.

#include <optional>
#include <string>

#include "Datastore/Store/Authentication/AuthenticationManager.h"
#include "Datastore/Store/StoreBlocks.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace store_test {

// What one store operation reported.
struct Outcome {
  int successes = 0;
  int failures = 0;
  DataElementPtr result;
  std::optional<platform::Error> error;
  std::string schema;

  StoreSuccessBlock success() {
    return [this](const DataElementPtr& r, const std::string& s) {
      ++successes;
      result = r;
      schema = s;
    };
  }
  StoreFailureBlock failure() {
    return [this](const std::optional<platform::Error>& e, const std::string& s) {
      ++failures;
      error = e;
      schema = s;
    };
  }
  bool done() const { return successes + failures > 0; }
  // Exactly one success and no failure; a success block called twice does not count as succeeded.
  bool succeeded() const { return successes == 1 && failures == 0; }
  // Matches only a single failure that carries an error with both the given domain and code; a
  // failure reported without an error is what failedWithoutError checks instead.
  bool failedWith(long long code, const std::string& domain = "JAStoreError") const {
    return successes == 0 && failures == 1 && error && error->domain == domain && error->code == code;
  }
  bool failedWithoutError() const { return successes == 0 && failures == 1 && !error; }
  bool silent() const { return successes == 0 && failures == 0; }
};

// What one authentication operation reported.
struct AuthOutcome {
  int calls = 0;
  bool success = false;
  platform::Value object;

  AuthenticationCallback callback() {
    return [this](bool ok, const platform::Value& o) {
      ++calls;
      success = ok;
      object = o;
    };
  }
  // Empty when the reported object is not a string.
  std::string message() const { return object.isString() ? *object.asString() : std::string(); }
};

}  // namespace store_test
