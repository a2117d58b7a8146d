#pragma once

// The Store over the JSON REST service. A schema names a resource: lower-cased, it is the first
// step of a path relative to the store's URL. Every request except the count and the account
// check is signed with the stored token ("Authorization": a MAC signature or the token type and
// token); a 401 that does not say "is not authorized" (nor refuses the request's time) parks the
// request while one refresh-token grant runs, after which every parked request is sent again.
// When the login cannot be renewed the token is dropped and kRefreshTokenFailedNotification is
// posted.
//
// The store holds only its endpoints and client credentials; the token and the session cookie
// are shared by every store of the process (RestStoreTokens.h). Make stores with
// std::make_shared (or create()): requests in flight keep their store alive.
//
// Blocks run later on the main queue, except the failure for a missing connection, which is
// called at once on the calling thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Store/RestStoreRequestProperties.h"
#include "Datastore/Store/Store.h"
#include "platform/foundation/Url.h"

class NetHTTPClient;
class Query;

// Posted on the main thread, with no object, when the login has expired.
inline constexpr char kRefreshTokenFailedNotification[] = "refresh_token_not_exist_or_refresh_access_token_failed";
// Set (true) in the user info of the error a request fails with because its login has ended:
// the expiry that notification announces, or a refusal that met the ended login. The notice
// speaks for such failures, so a caller need not say anything more.
inline constexpr char kRestStoreLoginEndedKey[] = "RestStoreLoginEnded";
// Whether the error carries kRestStoreLoginEndedKey.
bool isLoginEndedError(const std::optional<platform::Error>& error);
// Posted on the main thread, with no object, when the service refused a request for the time it
// was signed at (its challenge says reason="stale_timestamp"): the device's clock is far from the
// service's. No refresh is tried (a new token would be refused the same way) and the login stays.
inline constexpr char kRequestTimeRefusedNotification[] = "RestStoreRequestTimeRefused";
// Set (true) in the user info of the error such a request fails with.
inline constexpr char kRestStoreTimeRefusedKey[] = "RestStoreTimeRefused";
bool isTimeRefusedError(const std::optional<platform::Error>& error);
// Whether one of the two notices above speaks for the failure, so a caller need say nothing.
bool isAnnouncedFailure(const std::optional<platform::Error>& error);
// Whether a "WWW-Authenticate" value refuses the request for its timestamp.
bool challengeRefusesRequestTime(const std::string& challenge);

// HMAC algorithm numbers of hashText().
enum RestHmacAlgorithm : std::uint32_t {
  kRestHmacSHA1 = 0,
  kRestHmacMD5 = 1,
  kRestHmacSHA256 = 2,
  kRestHmacSHA512 = 4,
};

class RestStore : public Store {
 public:
  RestStore(const platform::Url& url, const platform::Url& authURL, const platform::Url& revokeTokenURL,
            std::optional<std::string> oauthClientId, std::optional<std::string> oauthClientSecret);
  // The one URL for all three endpoints, no client credentials.
  explicit RestStore(const platform::Url& url);
  static std::shared_ptr<RestStore> create(const platform::Url& url, const platform::Url& authURL,
                                           const platform::Url& revokeTokenURL,
                                           std::optional<std::string> oauthClientId,
                                           std::optional<std::string> oauthClientSecret) {
    return std::make_shared<RestStore>(url, authURL, revokeTokenURL, std::move(oauthClientId),
                                       std::move(oauthClientSecret));
  }

  // ---- configuration ----------------------------------------------------------------------------
  const platform::Url& URL() const { return url_; }
  void setURL(platform::Url url) { url_ = std::move(url); }
  const platform::Url& authURL() const { return authURL_; }
  void setAuthURL(platform::Url url) { authURL_ = std::move(url); }
  const platform::Url& revokeTokenURL() const { return revokeTokenURL_; }
  void setRevokeTokenURL(platform::Url url) { revokeTokenURL_ = std::move(url); }
  const std::optional<std::string>& oauthClientId() const { return oauthClientId_; }
  void setOauthClientId(std::optional<std::string> id) { oauthClientId_ = std::move(id); }
  const std::optional<std::string>& oauthClientSecret() const { return oauthClientSecret_; }
  void setOauthClientSecret(std::optional<std::string> secret) { oauthClientSecret_ = std::move(secret); }

  // The requests waiting for a token refresh, in arrival order (a copy).
  std::vector<std::shared_ptr<RestStoreRequestProperties>> requestQueue() const;
  void setRequestQueue(std::vector<std::shared_ptr<RestStoreRequestProperties>> queue);
  bool isRefreshingToken() const;
  void setIsRefreshingToken(bool refreshing);

  // ---- store operations -------------------------------------------------------------------------
  // Writes send the element's JSON form; an element that is not a JsonObjectElement with at
  // least one member is not sent and fails with "JAStoreError" 0.
  void readElementWithId(const platform::Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                         StoreFailureBlock onFailure) override;
  void createElement(const DataElementPtr& element, const std::string& schema, StoreSuccessBlock onSuccess,
                     StoreFailureBlock onFailure) override;
  void updateElement(const DataElementPtr& element, const platform::Value& identifier, const std::string& schema,
                     StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // POST of the element to schema/identifier with "If-Unmodified-Since".
  void synchronizeElement(const DataElementPtr& element, const platform::Value& identifier, const std::string& schema,
                          StoreSuccessBlock onSuccess, StoreFailureBlock onFailure,
                          const std::optional<platform::Date>& ifUnmodifiedSinceDate);
  void deleteElementWithId(const platform::Value& identifier, const std::string& schema, StoreSuccessBlock onSuccess,
                           StoreFailureBlock onFailure) override;
  void performQuery(const std::shared_ptr<Query>& query, const std::string& schema, StoreSuccessBlock onSuccess,
                    StoreFailureBlock onFailure) override;
  void performQuery(const std::shared_ptr<Query>& query, const std::string& schema, const std::string& method,
                    StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // The parameters go into the body, or after the query string for "GET" and "DELETE".
  void performQuery(const std::shared_ptr<Query>& query, const std::string& schema, const std::string& method,
                    const std::optional<platform::Dictionary>& parameters, StoreSuccessBlock onSuccess,
                    StoreFailureBlock onFailure);
  // Raw query text has no meaning here: fails with "JAStoreError" 0.
  void performQueryRaw(const std::string& query, const std::string& schema, StoreSuccessBlock onSuccess,
                       StoreFailureBlock onFailure) override;
  // Unsigned GET; the total from "Content-Range" (".../<total>") as a PrimitiveElement.
  void numberOfElementsFromQuery(const std::shared_ptr<Query>& query, const std::string& schema,
                                 StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // PUT of {"<field>[inc]": by} to "<schema>/<id>/" (the schema as given).
  void updateAtomicCounterWithId(const platform::Value& identifier, const std::string& field, const std::string& schema,
                                 std::int64_t by, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  // PUT of the change set to "<schema>/synchronize" (and the query string of the query).
  void syncDataWithLastSyncDateInSchemaWithQuery(const platform::Dictionary& changes,
                                                 const std::optional<platform::Date>& lastSyncDate,
                                                 const std::string& schema, const std::shared_ptr<Query>& query,
                                                 StoreSyncDataSuccessBlock success,
                                                 StoreSyncFailureBlock failure) override;

  // Batches: one single operation per member, each reporting by itself.
  void createElements(const std::shared_ptr<ArrayElement>& elements, const std::string& schema,
                      StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;
  void deleteElementsWithIds(const platform::Array& identifiers, const std::string& schema, StoreSuccessBlock onSuccess,
                             StoreFailureBlock onFailure) override;
  // Different numbers of elements and identifiers: "JAStoreError" 7 and nothing is sent.
  void updateElements(const std::shared_ptr<ArrayElement>& elements, const platform::Array& identifiers,
                      const std::string& schema, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure) override;

  // ---- other operations -------------------------------------------------------------------------
  // Unsigned GET of "check_account_status/<account>": the integer "status" of the answer.
  void checkAccountStatus(const std::string& account, std::function<void(long long status)> onSuccess,
                          std::function<void(const platform::Error& error)> onFailure);
  // Percent-escaped as a URL in UTF-8, "[" and "]" escaped too.
  static std::string encodeToPercentEscapeString(const std::string& text);
  // The payload of the "id_token" of a token-response body (not verified), or nullopt.
  static std::optional<platform::Dictionary> decodedJSONWebTokenWithResponseObject(const platform::Data& data);
  // Forgets the access token, its type and the refresh token and marks the token unused.
  static void resetToken();
  // Whether the internet connection is reachable.
  static bool hasConnection();

  // ---- query string -----------------------------------------------------------------------------
  // "?" and the parts (conditions, ordering, range, selection, expansion) joined with "&";
  // "" when there is none.
  std::string parseQuery(const Query& query) const;
  std::optional<std::string> parseArguments(const Query& query) const;
  // One condition term; the field and the value are percent-escaped.
  std::string argumentStringFromField(const std::string& field, const std::string& op,
                                      const platform::Value& value) const;
  static std::string restOperatorForQueryOperator(const std::string& op);
  // "$orderby=<field> asc|desc" per entry (true: "asc"), escaped; nullopt for none.
  std::optional<std::string> parseOrderByOption(const platform::Dictionary& orderings) const;
  // "$limit=<high>" and "&$offset=<low>"; nullopt without a limit.
  std::optional<std::string> parseRangeOption(const std::optional<platform::Dictionary>& range) const;
  std::optional<std::string> parseSelectOption(const platform::Dictionary& fields) const;
  std::optional<std::string> parseExpandOption(const platform::Dictionary& fields) const;
  // Collects the "/" paths of a nested field map into `components`.
  static void fieldsDictionary(const platform::Dictionary& fields, const std::optional<std::string>& baseString,
                               std::vector<std::string>& components);

  // ---- signed request pipeline ------------------------------------------------------------------
  void requestWithMethod(const std::string& method, const std::string& path,
                         const std::optional<platform::Dictionary>& parameters,
                         const std::optional<platform::Dictionary>& headers, const std::optional<std::string>& schema,
                         const std::optional<platform::Date>& ifUnmodifiedSinceDate,
                         const std::optional<std::string>& cookie, RestRequestSuccessBlock success,
                         RestRequestFailureBlock failure);
  void requestWithMethod(const std::string& method, const std::string& path,
                         const std::optional<platform::Dictionary>& parameters,
                         const std::optional<std::string>& schema,
                         const std::optional<platform::Date>& ifUnmodifiedSinceDate,
                         const std::optional<std::string>& cookie, RestRequestSuccessBlock success,
                         RestRequestFailureBlock failure);
  // The store-level forms: a response to a request sent without a cookie stores its
  // "Set-Cookie"; the JSON becomes an element; the blocks get (element, schema) and
  // (error, schema), the schema as given ("" when absent).
  void storeRequestWithMethod(const std::string& method, const std::string& path,
                              const std::optional<platform::Dictionary>& headers,
                              const std::optional<platform::Dictionary>& parameters,
                              const std::optional<std::string>& schema,
                              const std::optional<platform::Date>& ifUnmodifiedSinceDate,
                              const std::optional<std::string>& cookie, StoreSuccessBlock onSuccess,
                              StoreFailureBlock onFailure);
  void storeRequestWithMethod(const std::string& method, const std::string& path,
                              const std::optional<platform::Dictionary>& parameters,
                              const std::optional<std::string>& schema,
                              const std::optional<platform::Date>& ifUnmodifiedSinceDate,
                              const std::optional<std::string>& cookie, StoreSuccessBlock onSuccess,
                              StoreFailureBlock onFailure);
  // Sends a change set like the pipeline (no cookie) and applies the answer to `store`:
  // deletes the "delete" entries and writes the "createOrUpdate" entries as records of the
  // schema's model class.
  void syncRequestWithMethod(const std::string& method, const std::string& path,
                             const std::optional<platform::Dictionary>& parameters, const std::string& schema,
                             const std::optional<platform::Date>& ifUnmodifiedSinceDate,
                             const std::shared_ptr<Store>& store, StoreSyncSuccessBlock syncSuccess,
                             StoreSyncFailureBlock syncFailure);

  // Builds, runs and supervises one request on the client.
  void executeRequestForClient(const std::shared_ptr<NetHTTPClient>& client,
                               const std::shared_ptr<RestStoreRequestProperties>& record);
  // The URL request of a record with every header, "Authorization" included. Headers the
  // record adds for itself are not left on the client.
  platform::URLRequest requestWithClient(NetHTTPClient& client, const RestStoreRequestProperties& record);
  // Called with every request before its header names are listed; does nothing here.
  virtual void setupRequest(platform::URLRequest& request);
  // Base64 of the HMAC of the text's UTF-8 bytes under the key's; nullopt for an unknown
  // algorithm or a length that is not the algorithm's.
  static std::optional<std::string> hashText(const std::string& text, const std::string& key, std::uint32_t algorithm,
                                             std::uint64_t hashLength);
  // Sends every pending request again (without the reachability check).
  void executePendingOperations();

  // The element of a parsed response: a JsonObjectElement for an object, an ArrayElement of the
  // object members of an array, nullptr for anything else.
  static DataElementPtr elementFromJSON(const platform::Value& JSON);
  // The same over a parsed answer that is kept: the elements share it instead of copying it.
  static DataElementPtr elementFromSharedJSON(const std::shared_ptr<const platform::Value>& JSON);

 private:
  std::shared_ptr<RestStore> sharedSelf() { return std::static_pointer_cast<RestStore>(shared_from_this()); }
  std::shared_ptr<NetHTTPClient> makeClient() const;
  std::string resourcePath(const std::string& schema) const;
  std::string resourcePath(const std::string& schema, const platform::Value& identifier) const;
  // Checks a write's element: its JSON form, or nullopt after reporting "JAStoreError" 0.
  static std::optional<platform::Dictionary> writableBody(const DataElementPtr& element, const std::string& schema,
                                                          const StoreFailureBlock& onFailure);

  void requestSucceeded(const std::shared_ptr<RestStoreRequestProperties>& record, const platform::URLRequest& request,
                        const std::shared_ptr<platform::HTTPURLResponse>& response,
                        const std::shared_ptr<const platform::Value>& JSON);
  // Sends a record unless there is no connection (then its failure block hears so).
  void sendRecord(const std::shared_ptr<RestStoreRequestProperties>& record);
  void analyseFailure(const std::shared_ptr<RestStoreRequestProperties>& record,
                      RestStoreRequestProperties::Failure failure);
  void expireLogin(const std::shared_ptr<RestStoreRequestProperties>& record,
                   const RestStoreRequestProperties::Failure& failure, std::uint64_t generation);
  // A refusal of a request signed under an earlier login: sent again with the newer token,
  // or failed quietly when the login has ended.
  void afterLoginChanged(const std::shared_ptr<RestStoreRequestProperties>& record,
                         const RestStoreRequestProperties::Failure& failure);
  void removeFromQueue(const std::shared_ptr<RestStoreRequestProperties>& record);
  static void reportFailure(const std::shared_ptr<RestStoreRequestProperties>& record,
                            const RestStoreRequestProperties::Failure& failure);
  // reportFailure with the error marked by kRestStoreLoginEndedKey.
  static void reportLoginEnded(const std::shared_ptr<RestStoreRequestProperties>& record,
                               RestStoreRequestProperties::Failure failure);

  platform::Url url_;
  platform::Url authURL_;
  platform::Url revokeTokenURL_;
  std::optional<std::string> oauthClientId_;
  std::optional<std::string> oauthClientSecret_;

  // Guards the pending queue and the refreshing flag: parking a request and deciding whether it
  // starts a refresh is one step, so only one refresh starts.
  mutable std::mutex queueLock_;
  std::vector<std::shared_ptr<RestStoreRequestProperties>> requestQueue_;
  bool isRefreshingToken_ = false;
};
