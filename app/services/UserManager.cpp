/*
 * Keeps the logged-in user's name and department in memory behind a mutex, backed by user
 * defaults, and runs the user's REST calls: login, user information, logout and likes. Login
 * authenticates, stores the token's user id, then fetches user information, and only after that
 * reply calls the caller back. Like requests name articles by "1-<articleId>" resource ids, and
 * the pickers strip that prefix to match results to articles. Local like counts are read from the
 * SQLite store by capturing its block results in locals, which are read right after performQuery
 * returns.
 */
#include "app/services/UserManager.h"

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Store/Authentication/AuthenticationManager.h"
#include "Datastore/Database/Db.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Elements/ForeignCollectionElement.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Store/Authentication/RestAuthenticationManager.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/services/DataManager.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppLog.h"
#include "app/startup/AppSettings.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// The remote schemas for likes and user information, and the local like-count table "Likes".
constexpr char kLikesSchema[] = "likes";
constexpr char kUserInfoSchema[] = "user_info";
constexpr char kLocalLikesSchema[] = "Likes";

// Both store getters look the store up on every call, so a replaced store is used at once; with no
// context they give null.
std::shared_ptr<RestStore> currentRestStore() {
  auto context = AppContext::shared();
  return context ? context->restStore() : nullptr;
}

std::shared_ptr<SQLiteStore> currentSqliteStore() {
  auto context = AppContext::shared();
  return context ? context->sqliteStore() : nullptr;
}

// Reports a no-store error under the given schema before returning null, so a caller only needs to
// return when it gets null.
std::shared_ptr<RestStore> userRemoteStore(const std::string& schema, const StoreFailureBlock& onFailure) {
  auto store = currentRestStore();
  if (!store) callFailure(onFailure, dataManagerError(kDataManagerNoStore, "No REST store is set up"), schema);
  return store;
}

// Gives null for a null element, a non-object element or an absent property.
DataElementPtr member(const DataElementPtr& element, const std::string& property) {
  if (!element) return nullptr;
  auto object = element->asObjectElement();
  return object ? object->valueForProperty(property) : nullptr;
}

// Only primitive members give text; object or collection members give nullopt.
std::optional<std::string> textMember(const DataElementPtr& element, const std::string& property) {
  auto value = member(element, property);
  auto primitive = value ? value->asPrimitiveElement() : nullptr;
  return primitive ? primitive->valueAsString() : std::nullopt;
}

// The article's "articleId": the number when it is one, else the text; null when absent.
Value articleIdentifier(const DataElementPtr& article) {
  // Tried as a number first and only then as text.
  auto value = member(article, "articleId");
  auto primitive = value ? value->asPrimitiveElement() : nullptr;
  if (!primitive) return Value();
  if (auto number = primitive->valueAsNumber()) return *number;
  if (auto text = primitive->valueAsString()) return Value(*text);
  return Value();
}

// The article's "articleId" as text (a number by its decimal text).
std::optional<std::string> articleIdentifierText(const DataElementPtr& article) {
  Value identifier = articleIdentifier(article);
  if (identifier.isNull()) return std::nullopt;
  return identifier.stringValue();
}

// The first record of a query answer: an object, or the first member of an array.
DataElementPtr firstRecord(const DataElementPtr& result) {
  if (!result) return nullptr;
  // An empty array gives null, and so does a primitive answer.
  if (auto array = result->asArrayElement()) return array->count() > 0 ? array->valueAtIndex(0) : nullptr;
  return result->asObjectElement() ? result : nullptr;
}

// A nullopt value removes the key instead of storing text, so a later currentUsername or
// userDepartmentName falls back to kUnknownUser.
void storeDefault(const std::optional<std::string>& value, const std::string& key) {
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  if (value) defaults.setObject(Value(*value), key);
  else defaults.removeObjectForKey(key);
}

std::mutex& userInstanceLock() {
  static std::mutex lock;
  return lock;
}

// The instance is never deleted. A process reset clears its fields instead of replacing it, so
// references already handed out stay valid.
UserManager*& instanceSlot() {
  static UserManager* instance = nullptr;
  return instance;
}

// The identifiers of the articles a channel's links lead to, in the links' order, as loading
// the links and reading each one's article gives them, read in one statement: loading the link
// records loads every article with them. nullopt when the relation is not one this can read.
std::optional<Array> linkedArticleIdentifiers(const ForeignCollections& links) {
  // Failing to resolve either model, the identity column, the database or the rows returns
  // nullopt. The caller then falls back to refreshing the collection and reading each link.
  const ModelClass* linkClass = ModelClass::named(links.objectClass());
  const ModelClass* articleClass = ModelClass::named("Articles");
  if (!linkClass || !articleClass || links.foreignIdentifier().isNull() || links.columnName().empty())
    return std::nullopt;
  const auto identity = articleClass->identity();
  if (!identity) return std::nullopt;
  // The link's article is looked up by the text of its key column, as the record loader does.
  std::string sql = "SELECT a.[" + articleClass->columnNameForProperty(*identity) + "] FROM [" +
                    linkClass->tableName() + "] l JOIN [" + articleClass->tableName() + "] a ON a.[" +
                    articleClass->columnNameForProperty(*identity) + "] = CAST(l.[" +
                    linkClass->columnNameForProperty("article") + "] AS TEXT) WHERE l.[" + links.columnName() + "] = ?";
  // Uses the collection's own ordering when it has one, and otherwise insertion order by rowid, so
  // the identifiers come in the links' order.
  sql += links.orderColumnName()
             ? " ORDER BY l.[" + *links.orderColumnName() + "] " + (links.orderAscending() ? "ASC" : "DESC")
             : std::string(" ORDER BY l.rowid");
  // Leases an available database connection; if none is available the function returns nullopt.
  DbLease db(Db::availableDb());
  if (!db.get()) return std::nullopt;
  Array identifiers;
  try {
    // The channel's foreign identifier is bound as the single statement parameter, not spliced
    // into the SQL text.
    auto rows = db->load(sql, Array{links.foreignIdentifier()});
    if (!rows) return std::nullopt;
    // Rows whose first column gives no text are skipped without notice.
    while (rows->next())
      if (auto text = rows->stringForColumnIndex(0)) identifiers.push_back(Value(*text));
  } catch (const std::exception& e) {
    // Query exceptions are logged and turned into the fallback path instead of reaching the
    // caller.
    AppLog(std::string("Fail to read the channel's articles: ") + e.what());
    return std::nullopt;
  }
  return identifiers;
}

}  // namespace

UserManager& UserManager::sharedInstance() {
  // The same lock covers creating the instance and registering the reset hook, so the hook is
  // registered once, together with the first instance.
  std::lock_guard lock(userInstanceLock());
  UserManager*& instance = instanceSlot();
  if (!instance) {
    instance = new UserManager();
    // Each test starts with no user in memory, as a fresh process would.
    platform::registerProcessReset([] {
      std::lock_guard lock(userInstanceLock());
      if (instanceSlot()) instanceSlot()->reset();
    });
  }
  return *instance;
}

// Clears only the in-memory copies; user defaults keep their values, so the next currentUsername
// or userDepartmentName reloads them.
void UserManager::reset() {
  std::lock_guard lock(lock_);
  username_.reset();
  departmentName_.reset();
}

std::optional<std::string> UserManager::username() const {
  std::lock_guard lock(lock_);
  return username_;
}

void UserManager::setUsername(std::optional<std::string> name) {
  std::lock_guard lock(lock_);
  username_ = std::move(name);
}

std::optional<std::string> UserManager::departmentName() const {
  std::lock_guard lock(lock_);
  return departmentName_;
}

void UserManager::setDepartmentName(std::optional<std::string> name) {
  std::lock_guard lock(lock_);
  departmentName_ = std::move(name);
}

// --- session ---

void UserManager::loginWithUsername(const std::string& username, const std::string& password,
                                    UserManagerCallback callback) {
  // Without a REST store, the callback gets a no-store error value and no login is attempted.
  auto store = currentRestStore();
  if (!store) {
    if (callback) callback(false, platform::toValue(dataManagerError(kDataManagerNoStore, "No REST store is set up")));
    return;
  }
  auto manager = AuthenticationManager::create(store, std::nullopt);
  manager->loginWithUsername(
      username, "", password, "", [this, store, username, password, callback](bool granted, const Value& object) {
        if (!granted) {
          // A refused login passes the service's object straight through and changes no stored
          // state.
          if (callback) callback(false, object);
          return;
        }
        // The user's identifier is the identity token's; a token without one leaves no earlier
        // user's identifier behind.
        std::optional<Dictionary> claims;
        // Claims are read only from a raw-data response. Any other object leaves claims empty, so
        // the stored user id is removed.
        if (const platform::Data* body = object.asData())
          claims = RestStore::decodedJSONWebTokenWithResponseObject(*body);
        Value userId = claims ? claims->get("user_id") : Value();
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        if (userId.isNull()) defaults.removeObjectForKey(kLoggedInUserIdKey);
        else defaults.setObject(userId, kLoggedInUserIdKey);
        defaults.synchronize();

        // Sets name and department in memory and in defaults together; nullopt clears both places.
        auto apply = [this](const std::optional<std::string>& name, const std::optional<std::string>& department) {
          setUsername(name);
          setDepartmentName(department);
          storeDefault(name, kLoggedInUserNameKey);
          storeDefault(department, kLoggedInUserDepartmentKey);
          platform::UserDefaults::standardUserDefaults().synchronize();
        };
        // Uses the same username and password plus the configured access key. The login callback
        // is held back until this reply arrives.
        getUserInfoWithUsername(
            username, password, AppSettings::accessKey(),
            [apply, callback, object](const DataElementPtr& result, const std::string&) {
              // Only the first record is used. An empty answer clears name and department, so the
              // getters later show kUnknownUser.
              DataElementPtr record = firstRecord(result);
              if (record) apply(textMember(record, "flocalname"), textMember(record, "fdepartmentname"));
              else apply(std::nullopt, std::nullopt);
              if (callback) callback(true, object);
            },
            [apply, callback, object](const std::optional<Error>& error, const std::string&) {
              AppLog("user information failed: " + (error ? error->description() : std::string("(null)")));
              // Refused for the device's clock: every later request would be too, so the login
              // fails with that reason rather than opening a home screen that cannot read.
              if (isTimeRefusedError(error)) {
                if (callback) callback(false, platform::toValue(*error));
                return;
              }
              // Any failure other than a time refusal still counts as a successful login, with
              // name and department cleared.
              apply(std::nullopt, std::nullopt);
              if (callback) callback(true, object);
            });
      });
}

void UserManager::getUserInfoWithUsername(const std::optional<std::string>& username,
                                          const std::optional<std::string>& password,
                                          const std::optional<std::string>& key, StoreSuccessBlock onSuccess,
                                          StoreFailureBlock onFailure) {
  // A missing username, password or key fails at once with the missing-parameters error, and
  // nothing is sent.
  if (!username || !password || !key) return callFailure(onFailure, missingParametersError(), kUserInfoSchema);
  auto store = userRemoteStore(kUserInfoSchema, onFailure);
  if (!store) return;
  auto query = Query::create();
  query->fieldIsEqualTo("username", *username);
  query->fieldIsEqualTo("password", *password);
  query->fieldIsEqualTo("key", *key);
  // Logs the full request: the store URL, the schema and the parsed query text.
  AppLog("GET " + store->URL().absoluteString() + kUserInfoSchema + store->parseQuery(*query));
  store->performQuery(query, kUserInfoSchema, std::move(onSuccess), std::move(onFailure));
}

void UserManager::logout(UserManagerCallback callback) {
  // Token revocation is asked for only when the created manager is the REST kind. It has no
  // callback, and local state is cleared whatever its outcome.
  if (auto store = currentRestStore()) {
    if (auto manager =
            std::dynamic_pointer_cast<RestAuthenticationManager>(AuthenticationManager::create(store, std::nullopt)))
      manager->revokeToken(nullptr);
  }
  RestStore::resetToken();
  setUsername(std::nullopt);
  setDepartmentName(std::nullopt);
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  defaults.removeObjectForKey(kLoggedInUserIdKey);
  defaults.removeObjectForKey(kLoggedInUserNameKey);
  defaults.removeObjectForKey(kLoggedInUserDepartmentKey);
  defaults.synchronize();
  // Always reports success with a null value.
  if (callback) callback(true, Value());
}

std::string UserManager::currentUsername() {
  std::lock_guard lock(lock_);
  // Loaded from defaults once and then cached. An absent default caches kUnknownUser, and defaults
  // are not read again until reset or setUsername clears the cache.
  if (!username_) {
    auto stored = platform::UserDefaults::standardUserDefaults().stringForKey(kLoggedInUserNameKey);
    username_ = stored ? *stored : kUnknownUser;
  }
  return *username_;
}

std::string UserManager::userDepartmentName() {
  std::lock_guard lock(lock_);
  // Cached the same way as currentUsername, also falling back to kUnknownUser.
  if (!departmentName_) {
    auto stored = platform::UserDefaults::standardUserDefaults().stringForKey(kLoggedInUserDepartmentKey);
    departmentName_ = stored ? *stored : kUnknownUser;
  }
  return *departmentName_;
}

// For example, article id 42 gives "1-42". getLikeForArticle strips this two-character prefix to
// match likes back to articles.
std::string UserManager::likeResourceIdentifier(const Value& articleId) { return "1-" + articleId.stringValue(); }

// --- likes on the service ---

void UserManager::getLikesForChannel(const DataElementPtr& channel, StoreSuccessBlock onSuccess,
                                     StoreFailureBlock onFailure) {
  // A null channel fails at once with the missing-parameters error.
  if (!channel) return callFailure(onFailure, missingParametersError(), kLikesSchema);
  Array identifiers;
  // A channel without a "channelArticles" collection element collects no identifiers and receives
  // the empty answer.
  if (auto links = std::dynamic_pointer_cast<ForeignCollectionElement>(member(channel, "channelArticles"))) {
    // The single-statement read is tried first. nullopt from it means refreshing the collection
    // and reading each link's article instead.
    auto linked = links->collection() ? linkedArticleIdentifiers(*links->collection()) : std::nullopt;
    if (linked) {
      for (const Value& identifier : *linked) identifiers.push_back(Value(likeResourceIdentifier(identifier)));
    } else {
      // Loads the links, and their articles with them, before values() is read.
      links->refresh();
      for (const DataElementPtr& link : links->values()) {
        Value identifier = articleIdentifier(member(link, "article"));
        // Links whose article has no identifier are skipped.
        if (!identifier.isNull()) identifiers.push_back(Value(likeResourceIdentifier(identifier)));
      }
    }
  }
  if (identifiers.empty()) {
    // Nothing to ask for: an empty answer, delivered like the service's.
    platform::DispatchQueue::main().async(
        [onSuccess] { callSuccess(onSuccess, ArrayElement::create(), kLikesSchema); });
    return;
  }
  // The store is looked up only once there is something to send, so a channel without articles
  // succeeds even with no REST store.
  auto store = userRemoteStore(kLikesSchema, onFailure);
  if (!store) return;
  auto query = Query::create();
  // One request carries every resource id; for example, articles 7 and 9 give resource_id in
  // ["1-7", "1-9"].
  query->fieldIsIn("resource_id", identifiers);
  store->performQuery(query, kLikesSchema, std::move(onSuccess), std::move(onFailure));
}

void UserManager::getLikeForArticleFromServer(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                              StoreFailureBlock onFailure) {
  Value identifier = articleIdentifier(article);
  // An article without an "articleId" fails at once; nothing is sent.
  if (identifier.isNull()) return callFailure(onFailure, missingParametersError(), kLikesSchema);
  auto store = userRemoteStore(kLikesSchema, onFailure);
  if (!store) return;
  auto query = Query::create();
  query->fieldIsIn("resource_id", Array{Value(likeResourceIdentifier(identifier))});
  store->performQuery(query, kLikesSchema, std::move(onSuccess), std::move(onFailure));
}

void UserManager::likeArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  likeOrUnlickArticle(article, "POST", std::move(onSuccess), std::move(onFailure));
}

void UserManager::unlikeArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                StoreFailureBlock onFailure) {
  likeOrUnlickArticle(article, "DELETE", std::move(onSuccess), std::move(onFailure));
}

// POST sends {"resource_id": "1-<id>"} to "likes". Any other method, here DELETE, sends no body to
// "likes/1-<id>", for example "likes/1-42".
void UserManager::likeOrUnlickArticle(const DataElementPtr& article, const std::string& method,
                                      StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  Value identifier = articleIdentifier(article);
  if (identifier.isNull()) return callFailure(onFailure, missingParametersError(), kLikesSchema);
  auto store = userRemoteStore(kLikesSchema, onFailure);
  if (!store) return;
  const std::string resource = likeResourceIdentifier(identifier);
  std::string path = kLikesSchema;
  std::optional<Dictionary> parameters;
  if (method == "POST") parameters = Dictionary{{"resource_id", Value(resource)}};
  else path += "/" + resource;
  // No query object is passed; the path, method and parameters alone make the request.
  store->performQuery(nullptr, path, method, parameters, std::move(onSuccess), std::move(onFailure));
}

// --- picking from results ---

std::shared_ptr<ObjectElement> UserManager::getLikeForArticle(const DataElementPtr& article,
                                                              const DataElementPtr& likes) {
  auto array = likes ? likes->asArrayElement() : nullptr;
  // A null article, a likes value that is not an array, or an article without an identifier gives
  // null.
  if (!article || !array) return nullptr;
  auto identifier = articleIdentifierText(article);
  if (!identifier) return nullptr;
  const std::size_t prefix = std::string("1-").size();
  for (const DataElementPtr& like : array->values()) {
    auto resource = textMember(like, "resource_id");
    // A resource id shorter than two characters is skipped. Only the text after the first two
    // characters is compared, and the first match is returned.
    if (!resource || resource->size() < prefix) continue;
    if (resource->substr(prefix) == *identifier) return like->asObjectElement();
  }
  return nullptr;
}

std::shared_ptr<ObjectElement> UserManager::getLocalLikeForArticle(const DataElementPtr& article,
                                                                   const DataElementPtr& likes) {
  auto array = likes ? likes->asArrayElement() : nullptr;
  if (!article || !array) return nullptr;
  auto identifier = articleIdentifierText(article);
  if (!identifier) return nullptr;
  for (const DataElementPtr& like : array->values()) {
    // Local likes are matched on their own "articleId" text, with no prefix.
    if (textMember(like, "articleId") == identifier) return like->asObjectElement();
  }
  return nullptr;
}

bool UserManager::isArticleLiked(const DataElementPtr& like) {
  auto value = member(like, "liked");
  auto primitive = value ? value->asPrimitiveElement() : nullptr;
  // A missing or non-primitive "liked" member counts as not liked.
  return primitive && primitive->valueAsBool();
}

std::int64_t UserManager::likeCountForArticle(const DataElementPtr& like) {
  auto value = member(like, "like_count");
  auto primitive = value ? value->asPrimitiveElement() : nullptr;
  // A missing or non-primitive "like_count" reads as 0.
  return primitive ? primitive->valueAsInteger() : 0;
}

// --- local like counts ---

DataElementPtr UserManager::getLikeCountFromLocalDbForArticle(const DataElementPtr& article) {
  if (!article) return nullptr;
  auto identifier = articleIdentifierText(article);
  if (!identifier) return nullptr;
  // Looks the article up by the text of its identifier, so a numeric id 42 is searched as "42".
  return getLikeCountFromLocalDbForArticleID(identifier);
}

std::optional<std::vector<DataElementPtr>> UserManager::getLikeCountsForArticles(
    const std::vector<DataElementPtr>& articles) {
  Array identifiers;
  // Articles without an identifier are dropped, so the answer can be shorter than the input and is
  // not aligned with it by position.
  for (const DataElementPtr& article : articles)
    if (auto identifier = articleIdentifierText(article)) identifiers.push_back(Value(*identifier));
  AppLog(Value(identifiers).description());
  auto store = currentSqliteStore();
  if (!store) return std::nullopt;
  auto query = Query::create();
  query->fieldIsIn("article_id", identifiers);
  query->selectDistinct(true);
  std::shared_ptr<ArrayElement> held;
  // Both blocks capture locals by reference, so this relies on the local store calling them before
  // performQuery returns.
  store->performQuery(
      query, kLocalLikesSchema,
      [&held](const DataElementPtr& result, const std::string&) {
        // A non-array answer leaves held empty, and the method returns nullopt, just as it does
        // after a failure.
        if (auto array = result ? result->asArrayElement() : nullptr) held = array;
      },
      [&identifiers](const std::optional<Error>&, const std::string&) {
        AppLog("Fail to get like for articles " + Value(identifiers).description());
      });
  if (!held) return std::nullopt;
  return held->values();
}

std::shared_ptr<ObjectElement> UserManager::getLikeCountFromLocalDbForArticleID(
    const std::optional<std::string>& articleId) {
  // Gives null for a missing id, no local store, no matching row or a failing query.
  if (!articleId) return nullptr;
  auto store = currentSqliteStore();
  if (!store) return nullptr;
  auto query = Query::create();
  query->fieldIsEqualTo("article_id", *articleId);
  DataElementPtr kept;
  store->performQuery(
      query, kLocalLikesSchema,
      [&kept](const DataElementPtr& result, const std::string&) {
        auto array = result ? result->asArrayElement() : nullptr;
        // When several rows match, only the first is kept.
        if (array && array->count() > 0) kept = array->valueAtIndex(0);
      },
      [&articleId](const std::optional<Error>&, const std::string&) {
        AppLog("Fail to get like for article " + *articleId);
      });
  return kept ? kept->asObjectElement() : nullptr;
}
