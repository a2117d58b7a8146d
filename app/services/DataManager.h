#pragma once

// The one data service of the screens: every query of the local content database and of the
// REST service is one operation here, with its schema, conditions, ordering and limits fixed
// inside. The service holds no store: each call takes the current store from the application
// delegate (AppContext), so a replaced store is used from the next call on.
//
// Local operations call their block before they return, on the caller's thread; REST operations
// call it later on the main queue. A call that cannot be made (no store, a missing stored
// credential, an argument that names nothing) reports through the failure block with an error;
// nothing is sent or queried then.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Datastore/Store/StoreBlocks.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Errors of this service.
inline constexpr char kMissingParametersDomain[] = "Missing parameters";  // code 999
inline constexpr long long kMissingParametersCode = 999;
inline constexpr char kDataManagerErrorDomain[] = "DataManagerError";
enum DataManagerErrorCode : long long {
  kDataManagerNoStore = 1,      // the application delegate has no store of that kind
  kDataManagerNotFound = 2,     // the query answered no matching row
  kDataManagerBadArgument = 3,  // an element argument lacks the value the query needs
};

// User-defaults keys read here.
inline constexpr char kUserNameKey[] = "userName";
inline constexpr char kLoggedInUserIdKey[] = "loggedInUserId";
inline constexpr char kLastSyncDateKeyPrefix[] = "lastSyncDate";

platform::Error missingParametersError();
platform::Error dataManagerError(long long code, const std::string& description);

class DataManager {
 public:
  static DataManager& sharedInstance();

  // --- local content database ---
  // Every row of the schema; a nil schema does nothing.
  void allRecordsFromLocalDatabaseWithSchema(const std::optional<std::string>& schema, StoreSuccessBlock onSuccess,
                                             StoreFailureBlock onFailure);
  // Ordered when the field is given and the direction is 0 (ascending) or 1 (descending); limited
  // and offset when those are above -1 (truncated toward zero). A nil schema does nothing.
  void allRecordsFromLocalDatabaseWithSchema(const std::optional<std::string>& schema,
                                             const std::optional<std::string>& field, int direction, double limit,
                                             double offset, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // Channels whose name contains the text.
  void getChannelsWithName(const std::string& name, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // Distinct articles whose title or a text block contains the text (taken literally: quotes,
  // "%" and "_" match themselves), by title ascending.
  void searchArticlesInTitleOrContentWithText(const std::string& text, StoreSuccessBlock onSuccess,
                                              StoreFailureBlock onFailure);
  // Whether the channel belongs to at least one category.
  bool hasCategoryForChannel(const DataElementPtr& channel);
  void getCategoryChannelListForCategory(const DataElementPtr& category, StoreSuccessBlock onSuccess,
                                         StoreFailureBlock onFailure);
  // The category's channel links whose channel holds at least one article: one query.
  void getCategoryChannelsWithArticlesForCategory(const DataElementPtr& category, StoreSuccessBlock onSuccess,
                                                  StoreFailureBlock onFailure);
  // The channel's article links, newest article first.
  void getChannelArticleListForChannelObject(const DataElementPtr& channel, StoreSuccessBlock onSuccess,
                                             StoreFailureBlock onFailure);
  // The channel's article links, newest link first.
  void getChannelArticleListForChannel(const DataElementPtr& channel, StoreSuccessBlock onSuccess,
                                       StoreFailureBlock onFailure);
  // The article row of an article (its "articleId" read as a number, also from text).
  void getArticleDetailForArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                  StoreFailureBlock onFailure);
  // The content blocks of an article, newest first.
  void getArticleContentForArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                   StoreFailureBlock onFailure);
  // The filter name (a PrimitiveElement) of the category the channel was linked to last;
  // "not found" when that category has none.
  void getFilterNameForChannel(const DataElementPtr& channel, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // Two-way synchronisation of a local schema with the REST store, from the date stored under
  // "lastSyncDate_<schema>" (the reference date 2001-01-01 the first time).
  void syncSchema(const std::string& schema, StoreSyncSuccessBlock onSuccess, StoreSyncFailureBlock onFailure);
  void syncChannelsOnSuccess(StoreSyncSuccessBlock onSuccess, StoreSyncFailureBlock onFailure);

  // --- REST service ---
  // The user's pay slips: "username", "password" (the stored "secretPassword") and the access key.
  void getDataEPaySlipOnSuccess(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void getTasksOnSuccess(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void getLocationsOnSuccess(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // Departments of a location; a null identifier asks for every department.
  void getLocationDepartmentsByLocationId(const platform::Value& locationId, StoreSuccessBlock onSuccess,
                                          StoreFailureBlock onFailure);
  // The logged-in user's requests of status 0, 1 and 2 with their task expanded; without a
  // logged-in user nothing is sent and the failure block gets "Missing parameters".
  void getRequests(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void createElementeRequest(const DataElementPtr& element, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);

 private:
  DataManager();
};

// Sets up the object store once when the data service is made.
void setupAutoMigratingCoreDataStack();
