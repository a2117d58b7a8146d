#pragma once

// The result blocks of every store operation and the "JAStoreError" domain.

#include <functional>
#include <optional>
#include <string>

#include "Datastore/Elements/DataElement.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Error domain of the stores and its codes.
inline constexpr char kJAStoreErrorDomain[] = "JAStoreError";
enum JAStoreErrorCode : long long {
  kJAStoreErrorDatabase = -1,         // a local database operation failed ("DBError" below)
  kJAStoreErrorNotAModel = 0,         // the schema or element does not fit a model class
  kJAStoreErrorTransactionOpen = 1,   // the connection already has a transaction open
  kJAStoreErrorNoLocalStore = 2,      // a synchronisation that applies its answer has no local store
  kJAStoreErrorNoInternet = 3,        // failure reason "No internet connection"
  kJAStoreErrorSyncNoIdentifier = 4,  // a synchronisation entry to delete yields no identifier
  kJAStoreErrorSyncBadEntry = 5,      // a synchronisation entry cannot become a model object
  kJAStoreErrorCountMismatch = 7,     // a batch update with different numbers of elements and ids
};
inline constexpr char kJAStoreNoInternetReason[] = "No internet connection";

// A "JAStoreError" error with the given code and user info.
platform::Error storeError(long long code, platform::Dictionary userInfo = {});

namespace datastore {

// Code 3 with the failure reason "No internet connection".
platform::Error storeNoInternetError();

}  // namespace datastore

// The result (nullptr where an operation has nothing to return) and the schema.
using StoreSuccessBlock = std::function<void(const DataElementPtr& result, const std::string& schema)>;
// The error (nullopt for the local failures that carry none) and the schema.
using StoreFailureBlock = std::function<void(const std::optional<platform::Error>& error, const std::string& schema)>;
// A synchronisation was applied.
using StoreSyncSuccessBlock = std::function<void(const std::string& schema)>;
// The server's refusal (a JsonObjectElement for status 409, else nullptr), the error, the schema.
using StoreSyncFailureBlock = std::function<void(
    const DataElementPtr& conflict, const std::optional<platform::Error>& error, const std::string& schema)>;
// The remote end of a synchronisation: the entries to delete and to create or update (each a
// JsonObjectElement, a DbObjectElement or a plain key value; either list may be absent).
using StoreSyncDataSuccessBlock =
    std::function<void(const std::optional<platform::Array>& toDelete,
                       const std::optional<platform::Array>& toCreateOrUpdate, const std::string& schema)>;

// Calls a block when it is set.
inline void callSuccess(const StoreSuccessBlock& block, const DataElementPtr& result, const std::string& schema) {
  if (block) block(result, schema);
}
inline void callFailure(const StoreFailureBlock& block, const std::optional<platform::Error>& error,
                        const std::string& schema) {
  if (block) block(error, schema);
}
