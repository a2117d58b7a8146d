/*
 * Gives each app-core test a fresh environment and the helpers it needs to drive asynchronous
 * store calls. SetUp copies the seed database over any earlier copy in the sandbox documents
 * folder and starts the service. It then builds an AppContext with an SQLite store on that copy
 * and a REST store on the service's URLs, and makes it the shared context. TearDown clears the
 * shared context, stops the service and drops the log sink. Outcome turns one operation's success
 * and failure blocks into counters and captured values, run() spins the main loop until one fires,
 * and text() and column() read members out of results.
 */
#pragma once
// Shared by the app-core tests: the app's bundle and records, a copy of the built seed database
// opened as the local store, the local service on 127.0.0.1 with a REST store on it, and an
// application context that hands both stores to the services.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Store/Reachability.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/models/AppModels.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppSettings.h"
#include "network/http/NetLog.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/UserDefaults.h"
#include "service/Service.h"
#include "tests/support/TestSupport.h"

namespace app_test {

using platform::Error;
using platform::Value;

// What one store operation reported.
struct Outcome {
  // Calls per block; the tests expect exactly one call in all for each operation.
  int successes = 0;
  int failures = 0;
  DataElementPtr result;
  std::optional<Error> error;
  std::string schema;

  // True once either block has fired; run() polls this from the main loop.
  bool done() const { return successes + failures > 0; }
  // Both blocks capture this, so the Outcome must stay at the same address for as long as the
  // operation can still call them.
  StoreSuccessBlock success() {
    return [this](const DataElementPtr& r, const std::string& s) {
      ++successes;
      result = r;
      schema = s;
    };
  }
  StoreFailureBlock failure() {
    return [this](const std::optional<Error>& e, const std::string& s) {
      ++failures;
      error = e;
      schema = s;
    };
  }
  // Null both when nothing succeeded and when the result is not an array.
  std::shared_ptr<ArrayElement> array() const { return result ? result->asArrayElement() : nullptr; }
};

// A member of an element read as text, or a number's text ("" when absent).
inline std::string text(const DataElementPtr& element, const std::string& path) {
  // Each step yields null for a missing element, a missing member or a non-primitive member, so
  // any of those ends in "". A string wins over a number, and a number reads as its stringValue():
  // channelId 7 gives "7".
  auto object = element ? element->asObjectElement() : nullptr;
  auto member = object ? object->valueForProperty(path) : nullptr;
  auto primitive = member ? member->asPrimitiveElement() : nullptr;
  if (!primitive) return "";
  if (auto s = primitive->valueAsString()) return *s;
  if (auto n = primitive->valueAsNumber()) return n->stringValue();
  return "";
}

// One member per element of an array result.
inline std::vector<std::string> column(const std::shared_ptr<ArrayElement>& array, const std::string& path) {
  std::vector<std::string> values;
  if (!array) return values;
  // Absent members become "" entries, so the vector keeps one entry per array element.
  for (const DataElementPtr& member : array->values()) values.push_back(text(member, path));
  return values;
}

class AppServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main bundle points at the source tree's resources, so the app reads its bundled files
    // from there.
    platform::Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/resources");
    registerAppModels();
    // Forces the reachable flags for every test, whatever the machine's network state.
    Reachability::setOverrideFlags(kReachabilityFlagsReachable);
    // Log lines are appended under logLock; logs() takes the same lock to copy them.
    NetSetLogSink([this](const std::string& line) {
      std::lock_guard lock(logLock);
      logLines.push_back(line);
    });

    const std::string seed = AppSettings::seedDatabasePath();
    // An ASSERT in SetUp returns early, leaving service and context unset; TearDown's null check
    // on service covers that case.
    ASSERT_FALSE(seed.empty()) << "the seed database was not built";
    databasePath = platform::Sandbox::documents() + "/tollivance.db";
    // Overwriting gives each test the unchanged seed. Adding owner write lets the store write even
    // when the built seed file is read-only.
    std::filesystem::copy_file(seed, databasePath, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(databasePath, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);

    service::ServiceOptions options;
    options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
    // Allows at most one request on each kept-alive connection.
    options.connections.keepAliveMaxRequests = 1;
    service = std::make_unique<service::Service>(std::move(options));
    service->start();

    context = std::make_shared<AppContext>();
    context->setSqliteStore(SQLiteStore::create(platform::Url::fileURLWithPath(databasePath), 8));
    context->setRestStore(RestStore::create(url(service->resourceURL()), url(service->authorizationURL()),
                                            url(service->revocationURL()), AppSettings::oauthClientId(),
                                            AppSettings::oauthClientSecret()));
    // Set last, once both stores are in place, so code reading the shared context sees both
    // stores.
    AppContext::setShared(context);
  }

  void TearDown() override {
    // Cleared before the service stops, so nothing reaches the stopped service through the shared
    // context.
    AppContext::setShared(nullptr);
    if (service) service->stop();
    NetSetLogSink(nullptr);
  }

  // Dereferences the optional without a check, so the text must parse as a URL.
  static platform::Url url(const std::string& text) { return *platform::Url::URLWithString(text); }

  // Runs the main loop until the predicate holds or 20 seconds pass; returns false on timeout.
  static bool waitFor(const std::function<bool()>& predicate) { return platform::runMainUntil(predicate, 20); }

  // Runs one operation to its end (local ones end before they return).
  Outcome run(const std::function<void(StoreSuccessBlock, StoreFailureBlock)>& operation) {
    Outcome outcome;
    operation(outcome.success(), outcome.failure());
    // On timeout the failure is recorded, but the outcome is still returned with done() false.
    EXPECT_TRUE(waitFor([&] { return outcome.done(); }));
    return outcome;
  }

  // Requests the service received under "/api/" (target: path and raw query).
  std::vector<service::ReceivedRequest> apiRequests() const {
    std::vector<service::ReceivedRequest> out;
    // rfind from position 0 is a prefix test; requests to any other path are left out.
    for (auto& r : service->receivedRequests())
      if (r.path.rfind("/api/", 0) == 0) out.push_back(r);
    return out;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(logLock);
    // Returns a copy, so callers can scan it while the service keeps logging.
    return logLines;
  }

  static platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

  std::string databasePath;
  std::unique_ptr<service::Service> service;
  std::shared_ptr<AppContext> context;
  std::mutex logLock;
  std::vector<std::string> logLines;
};

}  // namespace app_test
