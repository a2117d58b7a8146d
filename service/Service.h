#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/ConnectionLimits.h"
#include "service/LoginThrottle.h"

// Kept to declarations: most users only start a service and talk HTTP to it, and the headers of
// the HTTP server, the store (JSON) and the analytics collector (Thrift) cost seconds to parse.
// Those that reach into a part include its header: service/HttpServer.h for http(),
// service/ServiceStore.h for store(), service/ServiceContent.h for content(),
// service/AnalyticsCollector.h for analytics().
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace platform {
class FileLock;
}  // namespace platform

namespace service {

using Json = nlohmann::ordered_json;
class AnalyticsCollector;
class ContentPublisher;
class HttpServer;
class ServiceStore;
struct ResourceQuery;
struct ResourceSpec;
struct UserRecord;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 = any free port
  // The address clients know the service by ("http://name:port"): the audience a password
  // grant must name and the issuer of identity tokens. "" = "http://<host>:<port>".
  std::string publicOrigin;
  // "" = keep everything in memory; else <dir>/service.sqlite, the collector's files, and
  // <dir>/service.lock, held while the object lives (one service per folder) and naming its port.
  std::string dataDirectory;
  std::string seedFile;    // "" = service/fixtures/seed.json of the source tree
  std::string configFile;  // the app's configuration document; "" = service/fixtures/config.json

  // Settings. Empty = the environment (TOLLIVANCE_OAUTH_CLIENT_ID, TOLLIVANCE_OAUTH_CLIENT_SECRET,
  // TOLLIVANCE_ACCESS_KEY, TOLLIVANCE_SERVICE_TOKEN_SECRET), else the seed's "settings".
  std::string clientId;
  std::string clientSecret;
  std::string accessKey;           // the fixed key that credential queries ("user_info") must carry
  std::string tokenSigningSecret;  // HS256 key of identity tokens; random per start when unset
  // Further accepted OAuth clients (identifier, secret). The seed's "defaultOAuthClientId" and
  // "defaultOAuthClientSecret" settings (environment TOLLIVANCE_DEFAULT_OAUTH_CLIENT_ID and
  // TOLLIVANCE_DEFAULT_OAUTH_CLIENT_SECRET first) name the client a store uses when it was
  // given none; it is accepted too.
  std::vector<std::pair<std::string, std::string>> extraClients;

  std::string macAlgorithm = "hmac-sha-256";  // announced in MAC token responses
  double accessTokenLifetime = 3600;          // seconds, on the platform clock
  double refreshTokenLifetime = 30 * 86400;
  double macTimestampWindow = 300;  // seconds a MAC "ts" may differ from now
  // Keep the received requests for receivedRequests() (tests); the last 10000 at most.
  bool recordRequests = true;

  ConnectionLimits connections;  // workers, backlog, request read deadline, keep-alive
  ThrottleLimits throttle;       // password guessing
};

// One request as the service received it (for tests that check what a client sent).
struct ReceivedRequest {
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string path;    // percent-decoded path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

enum class ForcedFailure {
  Unauthorized,   // 401 as for an expired token (the client refreshes)
  NotAuthorized,  // 401 whose body says "is not authorized" (the client gives up)
};

// The local stand-in for the company's REST service, on cpp-httplib.
//
// Endpoints (all under baseURL(), "http://<host>:<port>/"):
//   POST  .../auth | .../oauth | .../oauth/token   token endpoint (form; Basic client auth)
//         grant_type password (username, password, audience, token_type MAC|Bearer),
//         refresh_token (refresh_token, token_type), client_credentials
//   POST  .../token/revoke                         revocation (form "token"; Basic client auth)
//   api/<resource>                  GET query (query language, Content-Range), POST create
//   api/<resource>/<id>             GET read, PUT update ("field[inc]" adds), POST create or
//                                   replace honouring If-Unmodified-Since, DELETE
//   PUT api/<resource>/synchronize  two-way synchronisation of a change set
//   GET api/logout?<field>=<user>   ends the session named by the "Cookie"
//   GET images/<folder>/<n>.png     the pictures of the content database (ServiceImages.h)
//   GET content/...                 the content database and its descriptor (ServiceContent.h)
//   GET config/vantor/tollivance/1/config.json   the app's configuration document (ServiceConfig.h)
//   GET api/<resource>/<user>/forget_password/, PUT api/<resource>/<user>/reset_password/
// Every api request must be signed (MAC or Bearer) unless the resource allows public reads;
// refusals are 401 with an OAuth error body, "... is not authorized ..." for a signed-in
// caller that may not use the resource.
class Service {
 public:
  // Throws std::runtime_error when the data folder cannot be had, or another service holds it
  // (naming that one's port where known).
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds and starts serving on a thread of its own; throws std::runtime_error when the port
  // cannot be bound. Connections are accepted from the moment start() returns.
  void start();
  void stop();
  bool isRunning() const;

  int port() const { return port_; }
  std::string baseURL() const;           // "http://127.0.0.1:<port>/"
  std::string origin() const;            // the configured address, "http://127.0.0.1:<port>"
  std::string resourceURL() const;       // baseURL + "api/"
  std::string authorizationURL() const;  // baseURL + "oauth/auth"
  std::string revocationURL() const;     // baseURL + "oauth/token/revoke"

  const std::string& clientId() const { return clientId_; }
  const std::string& clientSecret() const { return clientSecret_; }
  const std::string& accessKey() const { return accessKey_; }
  ServiceStore& store();
  // The published content database (test hooks publish newer ones).
  ContentPublisher& content();
  // The analytics collector ("/app_logs").
  AnalyticsCollector& analytics();

  // Routes registered here before start() take precedence over the service's own (later
  // additions: configuration document, content database, images).
  HttpServer& http();

  // Test hooks.
  // The next `count` api requests are refused with 401 of the given kind, whatever they carry.
  void failNextRequests(int count, ForcedFailure kind = ForcedFailure::Unauthorized);
  // Every access token issued so far expires now (refresh tokens stay valid).
  void expireAccessTokens();
  // Every refresh token issued so far is revoked.
  void revokeRefreshTokens();
  // The next `count` token-endpoint requests get this answer instead.
  void respondToNextTokenRequests(int count, int status, std::string body,
                                  std::string contentType = "application/json");
  void setMacAlgorithm(std::string algorithm);
  // Runs before each batch of records an expansion reads, outside the store's lock.
  void setExpansionHook(std::function<void()> hook);
  std::vector<ReceivedRequest> receivedRequests() const;
  void clearReceivedRequests();
  // Token-endpoint requests by grant type ("password", "refresh_token", "client_credentials");
  // any other name: the requests of every grant type the endpoint does not know, together.
  int grantCount(const std::string& grantType) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handleToken(const httplib::Request& req, httplib::Response& res);
  void handleRevoke(const httplib::Request& req, httplib::Response& res);
  void handleApi(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts,
                 const std::string& rawPath, const std::string& rawQuery);
  struct Principal;
  void handleLikes(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts,
                   const ResourceSpec& spec, const std::optional<Principal>& principal, const std::string& rawQuery);
  std::string authenticateClient(const httplib::Request& req) const;
  // Checks a password under the guessing throttle: 429 while the account or address waits.
  bool checkPassword(const std::string& username, const std::string& password, const std::string& address);
  void checkReadable(const ResourceSpec& spec, const std::optional<Principal>& principal) const;
  void checkExpansion(const ResourceSpec& spec, const std::vector<std::string>& paths,
                      const std::optional<Principal>& principal) const;
  std::optional<ResourceQuery> credentialQuery(const ResourceSpec& spec, ResourceQuery query,
                                               const std::optional<Principal>& principal, const httplib::Request& req,
                                               const std::string* id);
  std::optional<Principal> authenticate(const httplib::Request& req, const std::string& rawPath,
                                        const std::string& rawQuery) const;
  // Whether a request head carries a user's valid credentials (asked before a large body is read).
  bool vouchesFor(std::string_view method, std::string_view target, std::string_view authorization) const;
  Json issueToken(const std::optional<UserRecord>& user, const std::string& clientId, const std::string& tokenType,
                  const std::string& session, const std::string& issuer);

  ServiceOptions options_;
  // Before the parts that write the folder: released after they are gone.
  std::unique_ptr<platform::FileLock> dataLock_;
  std::string clientId_;
  std::string clientSecret_;
  std::string accessKey_;
  std::string signingSecret_;
  std::unique_ptr<ServiceStore> store_;
  std::unique_ptr<HttpServer> server_;
  LoginThrottle throttle_;
  std::unique_ptr<ContentPublisher> content_;
  std::unique_ptr<AnalyticsCollector> analytics_;
  std::thread thread_;
  int port_ = 0;
  bool started_ = false;
  std::atomic<bool> listenerDone_{false};

  mutable std::mutex hooksMutex_;
  std::atomic<int> forcedFailures_{0};
  ForcedFailure forcedKind_ = ForcedFailure::Unauthorized;
  int forcedTokenAnswers_ = 0;
  int forcedTokenStatus_ = 200;
  std::string forcedTokenBody_;
  std::string forcedTokenContentType_;
  std::string macAlgorithm_;
  std::vector<ReceivedRequest> received_;
  // By the grant types the endpoint knows, and one count for all others: a name a caller makes
  // up gets no entry of its own.
  std::array<int, 4> grants_{};
};

}  // namespace service
