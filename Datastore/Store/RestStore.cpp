/*
 * Implements the store operations against a REST service. Each create, read, update, delete,
 * count, counter and sync call becomes an HTTP method on a path built from the lowercased schema,
 * an escaped identifier and a query string, with bodies sent as JSON dictionaries. parseQuery
 * turns Query objects into that query string by joining filter terms with $orderby,
 * $limit/$offset, $select and $expand options. JSON answers reach the caller's callbacks, and JSON
 * can be wrapped as JsonObjectElement or ArrayElement values that share one parsed root. Sync
 * responses replay the server's delete and createOrUpdate lists onto a local store, while
 * queueLock_ guards the request queue and the token-refresh flag.
 */
#include "Datastore/Store/RestStore.h"

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Support/NSData+Additions.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Store/Reachability.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "Datastore/Query/Where.h"
#include "Datastore/Query/Condition.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetJSONRequestOperation.h"
#include "platform/foundation/NumberParsing.h"
#include "platform/foundation/Strings.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Error;
using platform::HTTPURLResponse;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

// The unreserved characters of RFC 3986 URIs: ASCII letters, digits and -._~.
constexpr char kUnreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Letters, digits and "-._~": everything else in a value or identifier is escaped, so a value
// can neither end its term nor start another.
const platform::CharacterSet& unreservedCharacters() {
  // Built once on first use; function-local static initialization is thread-safe.
  static const platform::CharacterSet set = platform::CharacterSet::fromString(kUnreserved);
  return set;
}

// Escapes every character outside the unreserved set, so a value containing "&", "=", "," or "/"
// stays inside its own term or path segment.
std::string escapeComponent(const std::string& text) { return platform::percentEscape(text, unreservedCharacters()); }

// A field name or a "/" path of field names.
std::string escapeField(const std::string& field) {
  // Adds "/" to the kept set, so a nested path such as owner/name survives as a path while
  // everything else is escaped.
  static const platform::CharacterSet set = platform::CharacterSet::fromString(std::string(kUnreserved) + "/");
  return platform::percentEscape(field, set);
}

// The platform's URL escaping (characters that may not stand in a URL).
std::string escapeURLText(const std::string& text) { return platform::addingPercentEscapes(text); }

// Numbers in decimal, strings unchanged.
std::string plainText(const Value& value) { return value.stringValue(); }

// Returns nullopt when the value is not an array. Dictionary members are wrapped as
// JsonObjectElement and any other member, such as a bare identifier string, is kept as it is, in
// the original order.
std::optional<Array> syncEntries(const Value& value) {
  const Array* array = value.asArray();
  if (!array) return std::nullopt;
  Array entries;
  entries.reserve(array->size());
  for (const Value& member : *array) {
    if (const Dictionary* d = member.asDictionary())
      entries.push_back(
          Value(std::static_pointer_cast<platform::Object>(JsonObjectElement::elementWithDictionary(*d))));
    else entries.push_back(member);
  }
  return entries;
}

}  // namespace

// The base Store is given the same url as url_.
RestStore::RestStore(const Url& url, const Url& authURL, const Url& revokeTokenURL,
                     std::optional<std::string> oauthClientId, std::optional<std::string> oauthClientSecret)
    : Store(url),
      url_(url),
      authURL_(authURL),
      revokeTokenURL_(revokeTokenURL),
      oauthClientId_(std::move(oauthClientId)),
      oauthClientSecret_(std::move(oauthClientSecret)) {}

// One URL serves as base, auth and revoke-token URL, with no OAuth client id or secret.
RestStore::RestStore(const Url& url) : RestStore(url, url, url, std::nullopt, std::nullopt) {}

// ---- state -----------------------------------------------------------------------------------------

std::vector<std::shared_ptr<RestStoreRequestProperties>> RestStore::requestQueue() const {
  // Returns a copy, so the caller can iterate without holding queueLock_.
  std::lock_guard lock(queueLock_);
  return requestQueue_;
}

void RestStore::setRequestQueue(std::vector<std::shared_ptr<RestStoreRequestProperties>> queue) {
  std::lock_guard lock(queueLock_);
  requestQueue_ = std::move(queue);
}

bool RestStore::isRefreshingToken() const {
  std::lock_guard lock(queueLock_);
  return isRefreshingToken_;
}

void RestStore::setIsRefreshingToken(bool refreshing) {
  std::lock_guard lock(queueLock_);
  isRefreshingToken_ = refreshing;
}

void RestStore::resetToken() { rest_token::resetToken(); }

bool RestStore::hasConnection() {
  auto reachability = Reachability::reachabilityForInternetConnection();
  return reachability && reachability->currentReachabilityStatus() != NotReachable;
}

// ---- helpers ---------------------------------------------------------------------------------------

std::shared_ptr<NetHTTPClient> RestStore::makeClient() const {
  // Each call gets a new client on url_, with parameters encoded as JSON bodies.
  auto client = NetHTTPClient::clientWithBaseURL(url_);
  client->setParameterEncoding(NetJSONParameterEncoding);
  return client;
}

// Example: schema "Person" gives the collection path "person".
std::string RestStore::resourcePath(const std::string& schema) const { return platform::lowercase(schema); }

// Example: identifier 42 gives "person/42"; an identifier "a/b" has its slash escaped, so it stays
// one path segment.
std::string RestStore::resourcePath(const std::string& schema, const Value& identifier) const {
  return resourcePath(schema) + "/" + escapeComponent(plainText(identifier));
}

// Only a JsonObjectElement whose JSON proxy is a non-empty dictionary can be sent. Any other
// element reports NotAModel through onFailure and returns nullopt, so callers just return without
// sending a request.
std::optional<Dictionary> RestStore::writableBody(const DataElementPtr& element, const std::string& schema,
                                                  const StoreFailureBlock& onFailure) {
  if (auto json = std::dynamic_pointer_cast<JsonObjectElement>(element)) {
    if (auto proxy = json->proxyForJson()) {
      if (const Dictionary* body = proxy->asDictionary(); body && !body->empty()) return *body;
    }
  }
  callFailure(onFailure, storeError(kJAStoreErrorNotAModel), schema);
  return std::nullopt;
}

// Scalars give nullptr; dictionaries and arrays are copied into a shared value that the elements
// can point into.
DataElementPtr RestStore::elementFromJSON(const Value& JSON) {
  if (!JSON.isDictionary() && !JSON.isArray()) return nullptr;
  return elementFromSharedJSON(std::make_shared<const Value>(JSON));
}

DataElementPtr RestStore::elementFromSharedJSON(const std::shared_ptr<const Value>& JSON) {
  if (!JSON) return nullptr;
  // The element keeps the shared root alive together with a pointer to the dictionary inside it.
  if (const Dictionary* object = JSON->asDictionary()) return std::make_shared<JsonObjectElement>(JSON, object);
  if (const Array* array = JSON->asArray()) {
    std::vector<DataElementPtr> members;
    members.reserve(array->size());
    // Non-dictionary members are dropped: [{...}, 3, {...}] gives an ArrayElement of two elements.
    for (const Value& member : *array)
      if (const Dictionary* object = member.asDictionary())
        members.push_back(std::make_shared<JsonObjectElement>(JSON, object));
    auto element = ArrayElement::create();
    element->addElements(std::move(members));
    return element;
  }
  return nullptr;
}

// ---- store operations ------------------------------------------------------------------------------

void RestStore::readElementWithId(const Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                                  StoreFailureBlock onFailure) {
  // GET on the record's own path, e.g. person/42.
  storeRequestWithMethod("GET", resourcePath(schema, identifier), std::nullopt, schema, std::nullopt, std::nullopt,
                         std::move(onSuccess), std::move(onFailure));
}

void RestStore::createElement(const DataElementPtr& element, const std::string& schema, StoreSuccessBlock onSuccess,
                              StoreFailureBlock onFailure) {
  auto body = writableBody(element, schema, onFailure);
  if (!body) return;
  // POST to the collection path, with no identifier.
  storeRequestWithMethod("POST", resourcePath(schema), body, schema, std::nullopt, std::nullopt, std::move(onSuccess),
                         std::move(onFailure));
}

void RestStore::updateElement(const DataElementPtr& element, const Value& identifier, const std::string& schema,
                              StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  auto body = writableBody(element, schema, onFailure);
  if (!body) return;
  // PUT to the record's path, replacing it with the body.
  storeRequestWithMethod("PUT", resourcePath(schema, identifier), body, schema, std::nullopt, std::nullopt,
                         std::move(onSuccess), std::move(onFailure));
}

void RestStore::synchronizeElement(const DataElementPtr& element, const Value& identifier, const std::string& schema,
                                   StoreSuccessBlock onSuccess, StoreFailureBlock onFailure,
                                   const std::optional<Date>& ifUnmodifiedSinceDate) {
  auto body = writableBody(element, schema, onFailure);
  if (!body) return;
  // POST to the record's path, with ifUnmodifiedSinceDate passed so the request can carry that
  // condition.
  storeRequestWithMethod("POST", resourcePath(schema, identifier), body, schema, ifUnmodifiedSinceDate, std::nullopt,
                         std::move(onSuccess), std::move(onFailure));
}

void RestStore::deleteElementWithId(const Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                                    StoreFailureBlock onFailure) {
  // DELETE on the record's path, with no body.
  storeRequestWithMethod("DELETE", resourcePath(schema, identifier), std::nullopt, schema, std::nullopt, std::nullopt,
                         std::move(onSuccess), std::move(onFailure));
}

void RestStore::performQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                             StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // Defaults to GET with no body.
  performQuery(query, schema, "GET", std::nullopt, std::move(onSuccess), std::move(onFailure));
}

void RestStore::performQuery(const std::shared_ptr<Query>& query, const std::string& schema, const std::string& method,
                             StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  performQuery(query, schema, method, std::nullopt, std::move(onSuccess), std::move(onFailure));
}

void RestStore::performQuery(const std::shared_ptr<Query>& query, const std::string& schema, const std::string& method,
                             const std::optional<Dictionary>& parameters, StoreSuccessBlock onSuccess,
                             StoreFailureBlock onFailure) {
  // A null query gives just the collection path; otherwise parseQuery appends "?" and its terms.
  std::string path = resourcePath(schema) + (query ? parseQuery(*query) : std::string());
  storeRequestWithMethod(method, path, parameters, schema, std::nullopt, std::nullopt, std::move(onSuccess),
                         std::move(onFailure));
}

// onSuccess is never called; every raw query fails with NotAModel.
void RestStore::performQueryRaw(const std::string&, const std::string& schema, StoreSuccessBlock,
                                StoreFailureBlock onFailure) {
  // The service has no raw query language: say so rather than leave the caller waiting.
  callFailure(onFailure, storeError(kJAStoreErrorNotAModel), schema);
}

void RestStore::numberOfElementsFromQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                                          StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // Counts records by reading the Content-Range response header and ignoring the body. For
  // example, "items 0-24/312" splits at "/" into two parts, and the second, "312", gives 312. A
  // missing header, or one that does not split into exactly two parts, calls onFailure with no
  // error.
  auto client = makeClient();
  std::string path = resourcePath(schema) + (query ? parseQuery(*query) : std::string());
  URLRequest request = client->requestWithMethod("GET", path, std::nullopt);
  auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(
      request,
      [schema, onSuccess, onFailure](const URLRequest&, const std::shared_ptr<HTTPURLResponse>& response,
                                     const Value&) {
        std::optional<std::string> range;
        // The response pointer can be null, which is treated like a missing header.
        if (response) range = response->valueForHTTPHeaderField("Content-Range");
        if (range) {
          auto parts = platform::componentsSeparatedByString(*range, "/");
          if (parts.size() == 2) {
            callSuccess(onSuccess, PrimitiveElement::withInteger(platform::stringLongLongValue(parts[1])), schema);
            return;
          }
        }
        callFailure(onFailure, std::nullopt, schema);
      },
      [schema, onFailure](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&, const Error& error,
                          const Value&) { callFailure(onFailure, error, schema); });
  // The client holds the operation; the callbacks run when the request completes.
  client->enqueueHTTPRequestOperation(operation);
}

void RestStore::updateAtomicCounterWithId(const Value& identifier, const std::string& field, const std::string& schema,
                                          std::int64_t by, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  Dictionary body;
  // Example: field "score" and by 5 give the body {"score[inc]": 5}; by is narrowed to 32 bits.
  body.set(field + "[inc]", Value::int32(static_cast<std::int32_t>(by)));
  // Built from the schema exactly as passed and ending in "/": schema "Person" and identifier 7
  // give "Person/7/".
  std::string path = schema + "/" + escapeComponent(plainText(identifier)) + "/";
  storeRequestWithMethod("PUT", path, body, schema, std::nullopt, std::nullopt, std::move(onSuccess),
                         std::move(onFailure));
}

void RestStore::syncDataWithLastSyncDateInSchemaWithQuery(
    const Dictionary& changes, const std::optional<Date>& lastSyncDate, const std::string& schema,
    const std::shared_ptr<Query>& query, StoreSyncDataSuccessBlock success, StoreSyncFailureBlock failure) {
  // Example: schema "Person" gives "person/synchronize", followed by the query string when a query
  // is given.
  std::string path = resourcePath(schema) + "/synchronize" + (query ? parseQuery(*query) : std::string());
  // The local changes form the body, and lastSyncDate goes in the slot where other requests pass
  // ifUnmodifiedSinceDate.
  requestWithMethod(
      "PUT", path, changes, std::nullopt, schema, lastSyncDate, std::nullopt,
      [schema, success](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&, const Value& JSON) {
        // Without a success callback the response is ignored.
        if (!success) return;
        std::optional<Array> toDelete;
        std::optional<Array> toCreateOrUpdate;
        // A non-dictionary body still calls success, with both lists nullopt.
        if (JSON.isDictionary()) {
          toDelete = syncEntries(JSON["delete"]);
          toCreateOrUpdate = syncEntries(JSON["createOrUpdate"]);
        }
        success(toDelete, toCreateOrUpdate, schema);
      },
      [schema, failure](const std::optional<URLRequest>&, const std::shared_ptr<HTTPURLResponse>& response,
                        const Error& error, const Value& JSON) {
        if (!failure) return;
        DataElementPtr conflict;
        // Only a 409 with a dictionary body supplies a conflict element; every other failure
        // passes a null conflict with the error.
        if (response && response->statusCode() == 409)
          if (const Dictionary* body = JSON.asDictionary()) conflict = JsonObjectElement::elementWithDictionary(*body);
        failure(conflict, error, schema);
      });
}

void RestStore::syncRequestWithMethod(const std::string& method, const std::string& path,
                                      const std::optional<Dictionary>& parameters, const std::string& schema,
                                      const std::optional<Date>& ifUnmodifiedSinceDate,
                                      const std::shared_ptr<Store>& store, StoreSyncSuccessBlock syncSuccess,
                                      StoreSyncFailureBlock syncFailure) {
  // On success, applies the server's "delete" list and then its "createOrUpdate" list to the given
  // local store. syncSuccess is then called even if some entries failed, because each of those
  // failures is reported separately through syncFailure with a null conflict.
  requestWithMethod(
      method, path, parameters, std::nullopt, schema, ifUnmodifiedSinceDate, std::nullopt,
      [schema, store, syncSuccess, syncFailure](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&,
                                                const Value& JSON) {
        auto reportFailure = [&](const Error& error) {
          if (syncFailure) syncFailure(nullptr, error, schema);
        };
        // With no local store nothing is applied, and only the failure is reported; syncSuccess is
        // not called.
        if (!store) {
          reportFailure(storeError(kJAStoreErrorNoLocalStore));
          return;
        }
        // Adapts per-entry failures of the local store into sync failures with a null conflict.
        StoreFailureBlock onFailure = [syncFailure](const std::optional<Error>& error, const std::string& s) {
          if (syncFailure) syncFailure(nullptr, error, s);
        };
        if (JSON.isDictionary()) {
          // cls is null for an unknown schema: then only plain string identifiers are deleted and
          // every createOrUpdate entry is skipped.
          const ModelClass* cls = ModelClass::named(schema);
          if (const Array* deletes = JSON["delete"].asArray()) {
            for (const Value& entry : *deletes) {
              std::optional<Value> identifier;
              // A delete entry is either the identifier string itself or an object holding the
              // identity property under its serialized name. For example, if that name is "id",
              // {"id": "a1"} deletes "a1".
              if (entry.isString()) {
                identifier = entry;
              } else if (const Dictionary* object = entry.asDictionary(); object && cls) {
                if (auto identity = cls->identity()) {
                  const Value& key = object->get(cls->serializedNameForProperty(*identity));
                  if (!key.isNull()) identifier = key;
                }
              }
              if (!identifier) {
                // An entry without an identifier is reported, and the remaining entries are still
                // processed.
                reportFailure(storeError(kJAStoreErrorSyncNoIdentifier));
                continue;
              }
              store->deleteElementWithId(*identifier, schema, nullptr, onFailure);
            }
          }
          if (const Array* writes = JSON["createOrUpdate"].asArray()) {
            for (const Value& entry : *writes) {
              const Dictionary* object = entry.asDictionary();
              if (!object || !cls) continue;
              // Entries that are not dictionaries, or that cannot be deserialized into the
              // schema's class, are skipped without a report.
              auto element = JsonObjectElement::elementWithDictionary(*object)->deserializeToObjectWithClass(cls);
              if (!element) continue;
              store->updateElement(element, Value(), schema, nullptr, onFailure);
            }
          }
        }
        // Also runs when the response body is not a dictionary, in which case nothing is applied.
        if (syncSuccess) syncSuccess(schema);
      },
      [schema, syncFailure](const std::optional<URLRequest>&, const std::shared_ptr<HTTPURLResponse>& response,
                            const Error& error, const Value& JSON) {
        if (!syncFailure) return;
        // Any refusal other than a conflict is told by the error alone.
        DataElementPtr conflict;
        if (response && response->statusCode() == 409)
          if (const Dictionary* body = JSON.asDictionary()) conflict = JsonObjectElement::elementWithDictionary(*body);
        syncFailure(conflict, error, schema);
      });
}

void RestStore::createElements(const std::shared_ptr<ArrayElement>& elements, const std::string& schema,
                               StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // A null array does nothing and calls neither callback. Otherwise each element is sent as its
  // own POST, so the callbacks fire once per element.
  if (!elements) return;
  for (const DataElementPtr& member : elements->values()) createElement(member, schema, onSuccess, onFailure);
}

void RestStore::deleteElementsWithIds(const Array& identifiers, const std::string& schema, StoreSuccessBlock onSuccess,
                                      StoreFailureBlock onFailure) {
  // One DELETE per identifier; an empty array sends nothing and calls nothing.
  for (const Value& identifier : identifiers) deleteElementWithId(identifier, schema, onSuccess, onFailure);
}

void RestStore::updateElements(const std::shared_ptr<ArrayElement>& elements, const Array& identifiers,
                               const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) {
  // Null elements count as 0, so null elements with no identifiers pass the check and do nothing.
  std::size_t count = elements ? elements->count() : 0;
  // Pairing elements with the wrong identifiers would overwrite the wrong records.
  if (count != identifiers.size()) {
    callFailure(onFailure, storeError(kJAStoreErrorCountMismatch), schema);
    return;
  }
  // Pairs by position: the i-th element is written to the i-th identifier.
  for (std::size_t i = 0; i < count; ++i)
    updateElement(elements->values()[i], identifiers[i], schema, onSuccess, onFailure);
}

// ---- other operations ------------------------------------------------------------------------------

void RestStore::checkAccountStatus(const std::string& account, std::function<void(long long)> onSuccess,
                                   std::function<void(const Error&)> onFailure) {
  auto client = makeClient();
  // Set on this request's own client only.
  client->setDefaultHeader("Accept", "application/json");
  URLRequest request =
      client->requestWithMethod("GET", "check_account_status/" + escapeComponent(account), std::nullopt);
  auto operation = NetJSONRequestOperation::JSONRequestOperationWithRequest(
      request,
      [onSuccess](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&, const Value& JSON) {
        // A body that is not a dictionary calls neither callback.
        if (onSuccess && JSON.isDictionary()) onSuccess(JSON["status"].longLongValue());
      },
      [onFailure](const URLRequest&, const std::shared_ptr<HTTPURLResponse>&, const Error& error, const Value&) {
        if (onFailure) onFailure(error);
      });
  client->enqueueHTTPRequestOperation(operation);
}

std::string RestStore::encodeToPercentEscapeString(const std::string& text) {
  return platform::percentEscape(text, "", "[]");
}

// Reads the token response as UTF-8 JSON, takes the "id_token" string, and splits it at "." as a
// JSON Web Token. Only the second segment, the payload, is decoded; its base64url text is padded
// and mapped to standard base64 before decoding, and the result is parsed as a JSON object of
// claims. Any step that fails gives nullopt.
std::optional<Dictionary> RestStore::decodedJSONWebTokenWithResponseObject(const Data& data) {
  std::string text(data.begin(), data.end());
  if (!platform::isValidUTF8(text)) return std::nullopt;
  JSONCodec codec;
  auto response = codec.objectWithString(text);
  if (!response || !response->isDictionary()) return std::nullopt;
  const std::string* token = (*response)["id_token"].asString();
  if (!token) return std::nullopt;
  auto parts = platform::componentsSeparatedByString(*token, ".");
  // A token with fewer than two segments has no payload to decode.
  if (parts.size() < 2) return std::nullopt;
  std::string payload = parts[1];
  while (payload.size() % 4 != 0) payload += '=';
  for (char& c : payload) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  auto bytes = datastore::dataWithBase64EncodedString(payload);
  if (!bytes) return std::nullopt;
  std::string json(bytes->begin(), bytes->end());
  if (!platform::isValidUTF8(json)) return std::nullopt;
  JSONCodec payloadCodec;
  auto claims = payloadCodec.objectWithString(json);
  if (!claims || !claims->isDictionary()) return std::nullopt;
  return *claims->asDictionary();
}

// ---- query string ----------------------------------------------------------------------------------

std::string RestStore::parseQuery(const Query& query) const {
  // Orderings are left out of the query string for Query2.
  const bool isQuery2 = dynamic_cast<const Query2*>(&query) != nullptr;
  std::vector<std::optional<std::string>> parts = {
      parseArguments(query),
      isQuery2 ? std::nullopt : parseOrderByOption(query.orderings()),
      parseRangeOption(query.range()),
      parseSelectOption(query.fieldsSelected()),
      parseExpandOption(query.fieldsExpanded()),
  };
  // The parts are joined in the order listed, skipping absent ones: the first present part follows
  // "?" and each later one follows "&". For example, {a, absent, b} gives "?a&b".
  std::string text;
  for (const auto& part : parts) {
    if (!part) continue;
    text += text.empty() ? "?" : "&";
    text += *part;
  }
  return text;
}

// Reads either Query2's where tree or, for a plain Query, the arguments dictionary of field to
// {operator: value}. IN-query and NOT-IN-query operators are skipped because they have no term
// form here.
std::optional<std::string> RestStore::parseArguments(const Query& query) const {
  std::string text;
  auto isSubQuery = [](const std::string& op) {
    return op == QueryOperator::kInQuery || op == QueryOperator::kNotInQuery;
  };
  if (const auto* query2 = dynamic_cast<const Query2*>(&query)) {
    const auto& where = query2->where();
    if (!where) return std::nullopt;
    auto termOf = [&](const Where& w) -> std::optional<std::string> {
      // A where without a field also yields no term.
      if (!w.field() || isSubQuery(w.operation())) return std::nullopt;
      return argumentStringFromField(*w.field(), w.operation(), w.argument().value_or(Value()));
    };
    // The root where's own term comes first, followed by its conditions. A separator is added only
    // when text is non-empty, so a skipped first term leaves no leading "&" or "|".
    if (auto first = termOf(*where)) text = *first;
    for (const auto& condition : where->conditions()) {
      if (!condition || !condition->where()) continue;
      auto term = termOf(*condition->where());
      if (!term) continue;
      // An And condition joins with "&", and any other condition type joins with "|".
      if (!text.empty()) text += condition->type() != Condition::And ? "|" : "&";
      text += *term;
    }
  } else {
    for (const auto& [field, operations] : query.arguments()) {
      const Dictionary* byOperator = operations.asDictionary();
      if (!byOperator) continue;
      for (const auto& [op, value] : *byOperator) {
        if (isSubQuery(op)) continue;
        if (!text.empty()) text += "&";
        text += argumentStringFromField(field, op, value);
      }
    }
  }
  // Empty text gives nullopt, so parseQuery leaves the part out.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string RestStore::argumentStringFromField(const std::string& field, const std::string& op,
                                               const Value& value) const {
  std::string valueText;
  // Between takes a {low, high} dictionary: 1 and 9 give "1,9". An array [1,2,3] gives "1,2,3";
  // each member is escaped but the separating commas are not, so commas inside values cannot split
  // the list.
  if (op == QueryOperator::kBetween && value.isDictionary()) {
    valueText = escapeComponent(plainText(value["low"])) + "," + escapeComponent(plainText(value["high"]));
  } else if (const Array* members = value.asArray()) {
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (i > 0) valueText += ",";
      valueText += escapeComponent(plainText((*members)[i]));
    }
  } else if (op == QueryOperator::kIs) {
    // Is and IsNot both map to the "[null]=" operator, so the value "true" or "false" carries the
    // difference, whatever value was given.
    valueText = "true";
  } else if (op == QueryOperator::kIsNot) {
    valueText = "false";
  } else {
    valueText = escapeComponent(plainText(value));
  }
  // The term is the field, the service operator, then the value; for example, a Greater operator
  // on field age with 30 gives age, "[gt]=" after URL escaping, and 30.
  return escapeField(field) + escapeURLText(restOperatorForQueryOperator(op)) + valueText;
}

std::string RestStore::restOperatorForQueryOperator(const std::string& op) {
  // Each query operator is looked up in this table; any operator not listed is inserted unchanged.
  static const std::pair<const char*, const char*> kOperators[] = {
      {QueryOperator::kLess, "[lt]="},         {QueryOperator::kGreater, "[gt]="},
      {QueryOperator::kLessOrEqual, "[lte]="}, {QueryOperator::kGreaterOrEqual, "[gte]="},
      {QueryOperator::kNotEqual, "[ne]="},     {QueryOperator::kIn, "[in]="},
      {QueryOperator::kNotIn, "[nin]="},       {QueryOperator::kIs, "[null]="},
      {QueryOperator::kIsNot, "[null]="},      {QueryOperator::kBetween, "[bw]="},
      {QueryOperator::kLike, "[like]="},
  };
  for (const auto& [queryOperator, serviceOperator] : kOperators)
    if (op == queryOperator) return serviceOperator;
  return op;
}

std::optional<std::string> RestStore::parseOrderByOption(const Dictionary& orderings) const {
  std::string text;
  // Each ordering becomes its own $orderby term; for example, name with a true ordering gives
  // "$orderby=name" followed by the escaped " asc".
  for (const auto& [field, ordering] : orderings) {
    if (!text.empty()) text += "&";
    // The service reads 1 as ascending: the reverse of the SQL translation.
    text += "$orderby=" + escapeField(field) + escapeURLText(ordering.boolValue() ? " asc" : " desc");
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Needs "high": without it no range option is written. "high" becomes $limit and "low" becomes
// $offset, so {low: 20, high: 10} gives "$limit=10&$offset=20".
std::optional<std::string> RestStore::parseRangeOption(const std::optional<Dictionary>& range) const {
  if (!range) return std::nullopt;
  const Value& high = range->get("high");
  if (high.isNull()) return std::nullopt;
  std::string text = "$limit=" + escapeComponent(plainText(high));
  const Value& low = range->get("low");
  if (!low.isNull()) text += "&$offset=" + escapeComponent(plainText(low));
  return text;
}

namespace {

// Flattens the nested field dictionary into "/" paths, escapes each one while keeping its slashes,
// and joins them with ",". For example, {author: {name: 1}, title: 1} gives "author/name" and
// "title" in the dictionary's iteration order; no fields give nullopt.
std::optional<std::string> fieldListOption(const char* option, const Dictionary& fields) {
  std::vector<std::string> paths;
  RestStore::fieldsDictionary(fields, std::nullopt, paths);
  if (paths.empty()) return std::nullopt;
  for (std::string& path : paths) path = escapeField(path);
  return option + platform::componentsJoinedByString(paths, ",");
}

}  // namespace

std::optional<std::string> RestStore::parseSelectOption(const Dictionary& fields) const {
  return fieldListOption("$select=", fields);
}

std::optional<std::string> RestStore::parseExpandOption(const Dictionary& fields) const {
  return fieldListOption("$expand=", fields);
}

// Recurses into dictionary values and appends every non-dictionary leaf as a path; an empty nested
// dictionary contributes nothing. components is only appended to, never cleared.
void RestStore::fieldsDictionary(const Dictionary& fields, const std::optional<std::string>& baseString,
                                 std::vector<std::string>& components) {
  for (const auto& [key, value] : fields) {
    std::string path = baseString ? *baseString + "/" + key : key;
    if (const Dictionary* nested = value.asDictionary()) fieldsDictionary(*nested, path, components);
    else components.push_back(path);
  }
}
