/*
 * Implements the store error helpers and the base Store. Each base operation ignores its arguments
 * and calls neither block, so a store that does not override an operation reports nothing for it.
 * storeError puts an error in the "JAStoreError" domain. storeNoInternetError builds on
 * storeError.
 */
#include "Datastore/Store/Store.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

// The code is not checked against JAStoreErrorCode, so any number goes into the error unchanged.
platform::Error storeError(long long code, Dictionary userInfo) {
  return platform::Error(kJAStoreErrorDomain, code, std::move(userInfo));
}

// Code 3 carries its reason under the localized-failure-reason key, so a failure block can show
// the text without mapping codes.
platform::Error datastore::storeNoInternetError() {
  return storeError(kJAStoreErrorNoInternet,
                    Dictionary{{platform::kLocalizedFailureReasonErrorKey, Value(kJAStoreNoInternetReason)}});
}

// The URL is dropped; the base holds no state, so subclasses keep their own file or endpoint.
Store::Store(const platform::Url&) {}

// A caller that waits for either block of an operation that is not overridden never gets an
// answer.
void Store::readElementWithId(const Value&, const std::string&, StoreSuccessBlock, StoreFailureBlock) {}
void Store::deleteElementWithId(const Value&, const std::string&, StoreSuccessBlock, StoreFailureBlock) {}
void Store::updateElement(const DataElementPtr&, const Value&, const std::string&, StoreSuccessBlock,
                          StoreFailureBlock) {}
void Store::createElement(const DataElementPtr&, const std::string&, StoreSuccessBlock, StoreFailureBlock) {}
void Store::performQuery(const std::shared_ptr<Query>&, const std::string&, StoreSuccessBlock, StoreFailureBlock) {}
// SQLiteStore does not override this overload with a method string and only re-exposes it through
// its using-declaration, so on a local store it does nothing.
void Store::performQuery(const std::shared_ptr<Query>&, const std::string&, const std::string&, StoreSuccessBlock,
                         StoreFailureBlock) {}
void Store::performQueryRaw(const std::string&, const std::string&, StoreSuccessBlock, StoreFailureBlock) {}
void Store::numberOfElementsFromQuery(const std::shared_ptr<Query>&, const std::string&, StoreSuccessBlock,
                                      StoreFailureBlock) {}
void Store::updateAtomicCounterWithId(const Value&, const std::string&, const std::string&, std::int64_t,
                                      StoreSuccessBlock, StoreFailureBlock) {}
// SQLiteStore overrides only the schema-before-query variant, so this query-before-schema variant
// stays a no-op there.
void Store::syncDataWithLastSyncDateWithQueryInSchema(const Dictionary&, const std::optional<Date>&,
                                                      const std::shared_ptr<Query>&, const std::string&,
                                                      StoreSyncDataSuccessBlock, StoreSyncFailureBlock) {}
// SQLiteStore overrides neither registration overload, so on a local store both do nothing.
void Store::registerRemoteNotificationWithDeviceToken(const Data&, StoreSuccessBlock, StoreFailureBlock) {}
void Store::registerRemoteNotificationWithDeviceToken(const Data&, const std::string&, StoreSuccessBlock,
                                                      StoreFailureBlock) {}
// SQLiteStore overrides all three batch operations.
void Store::createElements(const std::shared_ptr<ArrayElement>&, const std::string&, StoreSuccessBlock,
                           StoreFailureBlock) {}
void Store::updateElements(const std::shared_ptr<ArrayElement>&, const Array&, const std::string&, StoreSuccessBlock,
                           StoreFailureBlock) {}
void Store::deleteElementsWithIds(const Array&, const std::string&, StoreSuccessBlock, StoreFailureBlock) {}
void Store::syncDataWithLastSyncDateInSchemaWithQuery(const Dictionary&, const std::optional<Date>&, const std::string&,
                                                      const std::shared_ptr<Query>&, StoreSyncDataSuccessBlock,
                                                      StoreSyncFailureBlock) {}
