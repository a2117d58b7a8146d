#pragma once

// The one data-store interface of the persistence framework. Every operation names its data
// set by a schema (a model class name for the local store, a resource path for the REST store)
// and reports through two blocks: a success block with a data-element tree and a failure block
// with an error. A nil (empty) block is never called; at most one block runs per operation
// (except a local success block that itself throws a DBError: the failure block runs too).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Datastore/Elements/DataElement.h"
#include "Datastore/Store/StoreBlocks.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

class ArrayElement;
class Query;

// The base: every operation returns at once without calling either block.
class Store : public std::enable_shared_from_this<Store> {
 public:
  Store() = default;
  explicit Store(const platform::Url& url);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A store of the given class made with its URL-only initializer.
  template <typename T>
  static std::shared_ptr<T> storeWithURL(const platform::Url& url) {
    return std::make_shared<T>(url);
  }

  virtual void readElementWithId(const platform::Value& identifier, const std::string& schema,
                                 StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void deleteElementWithId(const platform::Value& identifier, const std::string& schema,
                                   StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void updateElement(const DataElementPtr& element, const platform::Value& identifier,
                             const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void createElement(const DataElementPtr& element, const std::string& schema, StoreSuccessBlock onSuccess,
                             StoreFailureBlock onFailure);
  virtual void performQuery(const std::shared_ptr<Query>& query, const std::string& schema, StoreSuccessBlock onSuccess,
                            StoreFailureBlock onFailure);
  virtual void performQuery(const std::shared_ptr<Query>& query, const std::string& schema, const std::string& method,
                            StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // Query text in the store's own language.
  virtual void performQueryRaw(const std::string& query, const std::string& schema, StoreSuccessBlock onSuccess,
                               StoreFailureBlock onFailure);
  virtual void numberOfElementsFromQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                                         StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void updateAtomicCounterWithId(const platform::Value& identifier, const std::string& field,
                                         const std::string& schema, std::int64_t by, StoreSuccessBlock onSuccess,
                                         StoreFailureBlock onFailure);
  // The base's argument order (query before schema); no store answers it.
  virtual void syncDataWithLastSyncDateWithQueryInSchema(const platform::Dictionary& changes,
                                                         const std::optional<platform::Date>& lastSyncDate,
                                                         const std::shared_ptr<Query>& query, const std::string& schema,
                                                         StoreSyncDataSuccessBlock success,
                                                         StoreSyncFailureBlock failure);
  virtual void registerRemoteNotificationWithDeviceToken(const platform::Data& deviceToken, StoreSuccessBlock success,
                                                         StoreFailureBlock failure);
  virtual void registerRemoteNotificationWithDeviceToken(const platform::Data& deviceToken, const std::string& user,
                                                         StoreSuccessBlock success, StoreFailureBlock failure);

  // Implemented by both concrete stores (not by the base): batches and the remote end of a
  // synchronisation (schema before query).
  virtual void createElements(const std::shared_ptr<ArrayElement>& elements, const std::string& schema,
                              StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void updateElements(const std::shared_ptr<ArrayElement>& elements, const platform::Array& identifiers,
                              const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void deleteElementsWithIds(const platform::Array& identifiers, const std::string& schema,
                                     StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  virtual void syncDataWithLastSyncDateInSchemaWithQuery(const platform::Dictionary& changes,
                                                         const std::optional<platform::Date>& lastSyncDate,
                                                         const std::string& schema, const std::shared_ptr<Query>& query,
                                                         StoreSyncDataSuccessBlock success,
                                                         StoreSyncFailureBlock failure);
};
