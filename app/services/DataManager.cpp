/*
 * The app's data access point, a process-wide singleton. It queries the local SQLite content store
 * by schema and runs the REST service's requests, handing results to caller-supplied success and
 * failure blocks. Each method first checks its arguments and fetches its store from AppContext. A
 * missing argument is reported through the failure block with kDataManagerBadArgument or
 * missingParametersError, and a missing store with kDataManagerNoStore. Local queries are built
 * with Query, Query2 or raw SQL. syncSchema keeps a last-sync date per schema in user defaults and
 * moves it forward only after a successful sync.
 */
#include "app/services/DataManager.h"

#include <charconv>
#include <mutex>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Query/Order.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/SQLiteStore+Sync.h"
#include "Datastore/Store/SQLiteStore.h"
#include "Datastore/Query/Where.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppLog.h"
#include "app/startup/AppSecrets.h"
#include "app/startup/AppSettings.h"
#include "coredata/CDRecord.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UserDefaults.h"

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// 2001-01-01 00:00:00 UTC, the date of a schema never synchronised.
constexpr double kReferenceDateSince1970 = 978307200.0;

// distinct keeps an article once when several of its content rows match. Both placeholders take
// the same pattern from containsPattern, so the text is searched in the title and in the content
// alike, and results come in title order.
constexpr char kSearchArticlesSql[] =
    "select distinct art.* from articles art, article_contents art_cs"
    " where (art.title like ? escape '\\' and art.id = art_cs.article_id)"
    " or (art_cs.text_content like ? escape '\\' and art.id = art_cs.article_id)"
    " order by art.title asc";

// A category's channel links whose channel exists and holds at least one article link.
constexpr char kCategoryChannelsWithArticlesSql[] =
    "select cc.* from category_channels cc where cc.category_id = ?"
    " and exists (select 1 from channels c where c.id = cc.channel_id)"
    " and exists (select 1 from channel_articles ca where ca.channel_id = cc.channel_id)";

// The category the channel was linked to last, when it has a filter name.
constexpr char kFilterNameSql[] =
    "select filter_name from categories where filter_name is not null and id in"
    " (SELECT cc.category_id from category_channels cc INNER JOIN channels c on cc.channel_id = c.id"
    " where cc.channel_id = ? order by cc.lastmoddate desc limit 1)";

// A missing store is reported through onFailure with kDataManagerNoStore and the schema, and
// nullptr is returned so callers simply return. onFailure may be null, as hasCategoryForChannel
// passes it.
std::shared_ptr<SQLiteStore> localStore(const std::string& schema, const StoreFailureBlock& onFailure) {
  auto context = AppContext::shared();
  auto store = context ? context->sqliteStore() : nullptr;
  if (!store) callFailure(onFailure, dataManagerError(kDataManagerNoStore, "No content database is open"), schema);
  return store;
}

// Same contract as localStore, for the REST store.
std::shared_ptr<RestStore> remoteStore(const std::string& schema, const StoreFailureBlock& onFailure) {
  auto context = AppContext::shared();
  auto store = context ? context->restStore() : nullptr;
  if (!store) callFailure(onFailure, dataManagerError(kDataManagerNoStore, "No REST store is set up"), schema);
  return store;
}

// Each step (element, object, member, primitive) may be absent; any gap gives nullptr.
std::shared_ptr<PrimitiveElement> primitiveMember(const DataElementPtr& element, const std::string& property) {
  if (!element) return nullptr;
  auto object = element->asObjectElement();
  if (!object) return nullptr;
  auto member = object->valueForProperty(property);
  return member ? member->asPrimitiveElement() : nullptr;
}

// Text members give nullopt here, even numeric ones; identifierAsNumber is the variant that
// accepts text.
std::optional<Value> numberMember(const DataElementPtr& element, const std::string& property) {
  auto primitive = primitiveMember(element, property);
  return primitive ? primitive->valueAsNumber() : std::nullopt;
}

// A number, or a text that is a whole decimal number (article keys are text in one table and
// numbers in another).
std::optional<Value> identifierAsNumber(const DataElementPtr& element, const std::string& property) {
  auto primitive = primitiveMember(element, property);
  if (!primitive) return std::nullopt;
  if (auto number = primitive->valueAsNumber()) return number;
  auto text = primitive->valueAsString();
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  const char* end = text->data() + text->size();
  // from_chars must consume the whole text. "42" gives 42 and "-7" gives -7, but " 42", "+42" and
  // "42x" give nullopt. A value beyond long long also fails, as result_out_of_range.
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return Value(value);
}

// A text, or a number's decimal text.
std::optional<std::string> identifierAsText(const DataElementPtr& element, const std::string& property) {
  auto primitive = primitiveMember(element, property);
  if (!primitive) return std::nullopt;
  // Text is checked first, so a member readable both ways is returned as its text.
  if (auto text = primitive->valueAsString()) return text;
  if (auto number = primitive->valueAsNumber()) return number->stringValue();
  return std::nullopt;
}

// "%text%" with the LIKE wildcards and the escape character of the text escaped.
std::string containsPattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    // Each wildcard or backslash gets a backslash before it, to match the escape '\' of the SQL.
    // For example, "50%_off" becomes "%50\%\_off%".
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Blocks given to performQuery pass through these wrappers, so results reach the caller through
// callSuccess and callFailure. Raw queries and REST requests receive the caller's blocks
// unwrapped.
StoreSuccessBlock wrapSuccess(StoreSuccessBlock block) {
  return [block = std::move(block)](const DataElementPtr& result, const std::string& schema) {
    callSuccess(block, result, schema);
  };
}

StoreFailureBlock wrapFailure(StoreFailureBlock block) {
  return [block = std::move(block)](const std::optional<Error>& error, const std::string& schema) {
    callFailure(block, error, schema);
  };
}

// Argument errors carry kDataManagerBadArgument, the schema and a text naming what is missing.
void badArgument(const StoreFailureBlock& onFailure, const std::string& schema, const std::string& what) {
  callFailure(onFailure, dataManagerError(kDataManagerBadArgument, what), schema);
}

// The local rows of a schema whose key field equals the value, oldest change first.
void queryLocalByKey(const std::string& schema, const std::string& field, const Value& value,
                     StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  auto store = localStore(schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  query->fieldIsOrderedBy("lastmoddate", 1);
  query->fieldIsEqualTo(field, value);
  store->performQuery(query, schema, wrapSuccess(std::move(onSuccess)), wrapFailure(std::move(onFailure)));
}

void logRequest(const RestStore& store, const std::string& method, const std::string& schema, const Query& query) {
  // The logged address is the base URL followed directly by the schema and the parsed query text,
  // after the method name.
  AppLog(method + " " + store.URL().absoluteString() + schema + store.parseQuery(query));
}

std::mutex& instanceLock() {
  // A function-local static, so the mutex exists before its first use from any translation unit.
  static std::mutex lock;
  return lock;
}

}  // namespace

Error missingParametersError() { return Error(kMissingParametersDomain, kMissingParametersCode); }

Error dataManagerError(long long code, const std::string& description) {
  return Error::withDescription(kDataManagerErrorDomain, code, description);
}

void setupAutoMigratingCoreDataStack() { CDRecord::setupAutoMigratingCoreDataStack(); }

DataManager& DataManager::sharedInstance() {
  // Made once for the process; it holds no state, so nothing needs resetting between tests.
  std::lock_guard lock(instanceLock());
  // Created on the first call and never deleted, so it lives until the process ends. The lock
  // serialises every call to sharedInstance.
  static DataManager* instance = new DataManager();
  return *instance;
}

// Building the instance sets up the Core Data stack, so the first sharedInstance call does that
// work.
DataManager::DataManager() { setupAutoMigratingCoreDataStack(); }

// --- local content database ---

void DataManager::allRecordsFromLocalDatabaseWithSchema(const std::optional<std::string>& schema,
                                                        StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // A missing schema returns without calling either block.
  if (!schema) return;
  auto store = localStore(*schema, onFailure);
  if (!store) return;
  store->performQuery(Query::create(), *schema, wrapSuccess(std::move(onSuccess)), wrapFailure(std::move(onFailure)));
}

void DataManager::allRecordsFromLocalDatabaseWithSchema(const std::optional<std::string>& schema,
                                                        const std::optional<std::string>& field, int direction,
                                                        double limit, double offset, StoreSuccessBlock onSuccess,
                                                        StoreFailureBlock onFailure) {
  if (!schema) return;
  auto store = localStore(*schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  // The cast to unsigned lets only 0 and 1 through: a negative direction becomes a large value and
  // leaves the query unordered, as does a missing field.
  if (field && static_cast<unsigned>(direction) <= 1) query->fieldIsOrderedBy(*field, direction);
  // -1 switches each bound off. For example, limit 20 and offset 40 ask for the 41st to 60th rows
  // in the chosen order.
  if (limit > -1.0) query->limitResultsTo(static_cast<std::int64_t>(limit));
  if (offset > -1.0) query->offsetResultsBy(static_cast<std::int64_t>(offset));
  store->performQuery(query, *schema, wrapSuccess(std::move(onSuccess)), wrapFailure(std::move(onFailure)));
}

void DataManager::getChannelsWithName(const std::string& name, StoreSuccessBlock onSuccess,
                                      StoreFailureBlock onFailure) {
  const std::string schema = "Channels";
  auto store = localStore(schema, onFailure);
  if (!store) return;
  auto query = Query2::create();
  // The name is wrapped in % here without escaping, so any % or _ in it act as wildcards.
  query->setWhere(Where::create("name", Value("%" + name + "%"), "LIKE"));
  store->performQuery(query, schema, wrapSuccess(std::move(onSuccess)), wrapFailure(std::move(onFailure)));
}

void DataManager::searchArticlesInTitleOrContentWithText(const std::string& text, StoreSuccessBlock onSuccess,
                                                         StoreFailureBlock onFailure) {
  const std::string schema = "Articles";
  auto store = localStore(schema, onFailure);
  if (!store) return;
  // One pattern fills both placeholders of the search SQL.
  const std::string pattern = containsPattern(text);
  store->performQueryRaw(kSearchArticlesSql, Array{Value(pattern), Value(pattern)}, schema, std::move(onSuccess),
                         std::move(onFailure));
}

bool DataManager::hasCategoryForChannel(const DataElementPtr& channel) {
  auto channelId = numberMember(channel, "channelId");
  if (!channelId) return false;
  // Passing nullptr for the failure block means a missing store just gives false.
  auto store = localStore("CategoryChannels", nullptr);
  if (!store) return false;
  bool found = false;
  auto query = Query::create();
  query->fieldIsEqualTo("channel_id", *channelId);
  // found is read as soon as performQuery returns, so only a success block that has run by then
  // counts. No failure block is given, so a failed query also gives false.
  store->performQuery(
      query, "CategoryChannels",
      [&found](const DataElementPtr& result, const std::string&) {
        auto array = result ? result->asArrayElement() : nullptr;
        if (array && array->count() > 0) {
          found = true;
          // Logs how many links matched.
          AppLog(std::to_string(array->count()));
        }
      },
      nullptr);
  return found;
}

void DataManager::getCategoryChannelListForCategory(const DataElementPtr& category, StoreSuccessBlock onSuccess,
                                                    StoreFailureBlock onFailure) {
  const std::string schema = "CategoryChannels";
  auto categoryId = numberMember(category, "categoryId");
  // badArgument reports the error and returns nothing, so this return ends the call right after
  // the failure block.
  if (!categoryId) return badArgument(onFailure, schema, "The category has no categoryId");
  queryLocalByKey(schema, "category_id", Value(*categoryId), std::move(onSuccess), std::move(onFailure));
}

void DataManager::getCategoryChannelsWithArticlesForCategory(const DataElementPtr& category,
                                                             StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const std::string schema = "CategoryChannels";
  auto categoryId = numberMember(category, "categoryId");
  if (!categoryId) return badArgument(onFailure, schema, "The category has no categoryId");
  auto store = localStore(schema, onFailure);
  if (!store) return;
  // The raw query receives the caller's blocks directly, unwrapped.
  store->performQueryRaw(kCategoryChannelsWithArticlesSql, Array{*categoryId}, schema, std::move(onSuccess),
                         std::move(onFailure));
}

void DataManager::getChannelArticleListForChannelObject(const DataElementPtr& channel, StoreSuccessBlock onSuccess,
                                                        StoreFailureBlock onFailure) {
  const std::string schema = "ChannelArticles";
  auto channelId = numberMember(channel, "channelId");
  if (!channelId) return badArgument(onFailure, schema, "The channel has no channelId");
  auto store = localStore(schema, onFailure);
  if (!store) return;
  auto query = Query2::create();
  query->setWhere(Where::create("channel_id", *channelId, "="));
  // Ordered by the linked article's date, direction 1, through the nested "article/articleDate"
  // path.
  query->setOrder(Order::create("article/articleDate", 1));
  store->performQuery(query, schema, wrapSuccess(std::move(onSuccess)), wrapFailure(std::move(onFailure)));
}

void DataManager::getChannelArticleListForChannel(const DataElementPtr& channel, StoreSuccessBlock onSuccess,
                                                  StoreFailureBlock onFailure) {
  const std::string schema = "ChannelArticles";
  auto channelId = numberMember(channel, "channelId");
  if (!channelId) return badArgument(onFailure, schema, "The channel has no channelId");
  // Returns the same rows as getChannelArticleListForChannelObject, but ordered by lastmoddate
  // through queryLocalByKey.
  queryLocalByKey(schema, "channel_id", Value(*channelId), std::move(onSuccess), std::move(onFailure));
}

void DataManager::getArticleDetailForArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                             StoreFailureBlock onFailure) {
  const std::string schema = "Articles";
  // Articles are keyed by number and ArticleContents by text. An articleId of "42" becomes 42
  // here, and an articleId of 42 becomes "42" below.
  auto articleId = identifierAsNumber(article, "articleId");
  if (!articleId) return badArgument(onFailure, schema, "The article has no numeric articleId");
  queryLocalByKey(schema, "id", Value(*articleId), std::move(onSuccess), std::move(onFailure));
}

void DataManager::getArticleContentForArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                              StoreFailureBlock onFailure) {
  const std::string schema = "ArticleContents";
  auto articleId = identifierAsText(article, "articleId");
  if (!articleId) return badArgument(onFailure, schema, "The article has no articleId");
  queryLocalByKey(schema, "article_id", Value(*articleId), std::move(onSuccess), std::move(onFailure));
}

void DataManager::getFilterNameForChannel(const DataElementPtr& channel, StoreSuccessBlock onSuccess,
                                          StoreFailureBlock onFailure) {
  const std::string schema = "Categories";
  auto channelId = numberMember(channel, "channelId");
  if (!channelId) return badArgument(onFailure, schema, "The channel has no channelId");
  auto store = localStore(schema, onFailure);
  if (!store) return;
  // The SQL looks only at the category linked last, by lastmoddate. If that category has no filter
  // name, no row comes back, even when an older linked category has one.
  store->performQueryRaw(
      kFilterNameSql, Array{*channelId}, schema,
      [onSuccess, onFailure](const DataElementPtr& result, const std::string& schema) {
        auto array = result ? result->asArrayElement() : nullptr;
        std::shared_ptr<PrimitiveElement> filterName;
        // Only the first row's filterName is read. An empty result, or a row without it, is
        // reported as kDataManagerNotFound even though the query itself succeeded.
        if (array && array->count() > 0) filterName = primitiveMember(array->valueAtIndex(0), "filterName");
        if (filterName) callSuccess(onSuccess, filterName, schema);
        else callFailure(onFailure, dataManagerError(kDataManagerNotFound, "The channel has no filter name"), schema);
      },
      onFailure);
}

void DataManager::syncSchema(const std::string& schema, StoreSyncSuccessBlock onSuccess,
                             StoreSyncFailureBlock onFailure) {
  auto context = AppContext::shared();
  auto local = context ? context->sqliteStore() : nullptr;
  auto remote = context ? context->restStore() : nullptr;
  if (!local || !remote) {
    // Reported with no conflict element, since no sync was attempted.
    if (onFailure) onFailure(nullptr, dataManagerError(kDataManagerNoStore, "No store to synchronise with"), schema);
    return;
  }
  // One key per schema: for "Channels" it is kLastSyncDateKeyPrefix + "_Channels".
  const std::string key = std::string(kLastSyncDateKeyPrefix) + "_" + schema;
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  // A never-synced schema is seeded with the reference date, so the sync receives a date instead
  // of nothing.
  if (defaults.objectForKey(key).isNull()) {
    defaults.setObject(Value(platform::Date::fromTimeIntervalSince1970(kReferenceDateSince1970)), key);
    defaults.synchronize();
  }
  // Read back after seeding; asDate gives nullopt if the stored value is not a date.
  const std::optional<platform::Date> lastSyncDate = defaults.objectForKey(key).asDate();
  SQLiteStoreSyncSchema(
      local, schema, remote, nullptr, lastSyncDate,
      [key, onSuccess](const std::string& syncedSchema) {
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        // The date is stamped only on success, and with the time the sync finished. A failure
        // leaves the old date, so the next sync starts from it again.
        defaults.setObject(Value(platform::Date::now()), key);
        defaults.synchronize();
        if (onSuccess) onSuccess(syncedSchema);
      },
      [onFailure](const DataElementPtr& conflict, const std::optional<Error>& error, const std::string& failedSchema) {
        if (onFailure) onFailure(conflict, error, failedSchema);
      });
}

void DataManager::syncChannelsOnSuccess(StoreSyncSuccessBlock onSuccess, StoreSyncFailureBlock onFailure) {
  // A static entry point that goes through the singleton.
  sharedInstance().syncSchema("Channels", std::move(onSuccess), std::move(onFailure));
}

// --- REST service ---

void DataManager::getDataEPaySlipOnSuccess(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const std::string schema = "pay_slip";
  auto username = platform::UserDefaults::standardUserDefaults().stringForKey(kUserNameKey);
  auto password = AppSecrets::secretForKey(kSecretPasswordKey);
  // Both the stored user name and the secret password are required; either one missing is a
  // missing-parameters failure.
  if (!username || !password) return callFailure(onFailure, missingParametersError(), schema);
  auto store = remoteStore(schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  query->fieldIsEqualTo("username", *username);
  query->fieldIsEqualTo("password", *password);
  // The access key from AppSettings is sent as a third query field.
  query->fieldIsEqualTo("key", AppSettings::accessKey());
  logRequest(*store, "GET", schema, *query);
  store->performQuery(query, schema, std::move(onSuccess), std::move(onFailure));
}

void DataManager::getTasksOnSuccess(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const std::string schema = "tasks";
  auto store = remoteStore(schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  // Asks the service to expand each task's "usages" inline.
  query->expandFields(Dictionary{{"usages", Value()}});
  logRequest(*store, "GET", schema, *query);
  store->performQuery(query, schema, std::move(onSuccess), std::move(onFailure));
}

void DataManager::getLocationsOnSuccess(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const std::string schema = "locations";
  auto store = remoteStore(schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  logRequest(*store, "GET", schema, *query);
  store->performQuery(query, schema, std::move(onSuccess), std::move(onFailure));
}

void DataManager::getLocationDepartmentsByLocationId(const Value& locationId, StoreSuccessBlock onSuccess,
                                                     StoreFailureBlock onFailure) {
  const std::string schema = "location_departments";
  auto store = remoteStore(schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  // A null locationId leaves the query unfiltered, so departments of every location are requested.
  if (!locationId.isNull()) query->fieldIsEqualTo("location", locationId);
  logRequest(*store, "GET", schema, *query);
  store->performQuery(query, schema, std::move(onSuccess), std::move(onFailure));
}

void DataManager::getRequests(StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  const std::string schema = "requests";
  const Value user = platform::UserDefaults::standardUserDefaults().objectForKey(kLoggedInUserIdKey);
  // Without a user the query would ask for everybody's requests.
  if (user.isNull()) return callFailure(onFailure, missingParametersError(), schema);
  auto store = remoteStore(schema, onFailure);
  if (!store) return;
  auto query = Query::create();
  query->fieldIsEqualTo("user", user);
  // Only requests whose status is 0, 1 or 2 are asked for.
  query->fieldIsIn("status", Array{Value(0), Value(1), Value(2)});
  // The expansion is sent as an ordinary "$expand" field, so each request comes with its task.
  query->fieldIsEqualTo("$expand", Value("task"));
  logRequest(*store, "GET", schema, *query);
  store->performQuery(query, schema, std::move(onSuccess), std::move(onFailure));
}

void DataManager::createElementeRequest(const DataElementPtr& element, StoreSuccessBlock onSuccess,
                                        StoreFailureBlock onFailure) {
  const std::string schema = "requests";
  auto store = remoteStore(schema, onFailure);
  if (!store) return;
  // Only the method and the address are logged; the element's body is not.
  AppLog("POST " + store->URL().absoluteString() + schema);
  store->createElement(element, schema, std::move(onSuccess), std::move(onFailure));
}
