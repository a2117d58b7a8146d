// The service's life (settings, store, start and stop), its test hooks, and the dispatch of
// requests: to the token endpoint (ServiceAuth.cpp), the pictures, the content database, the
// configuration document and the REST resources.
#include "service/Service.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/Strings.h"
#include "service/AnalyticsCollector.h"
#include "service/HttpServer.h"
#include "service/ServiceConfig.h"
#include "service/ServiceContent.h"
#include "service/ServiceCrypto.h"
#include "service/ServiceFiles.h"
#include "service/ServiceImages.h"
#include "service/ServiceRequests.h"
#include "service/ServiceStore.h"

#ifndef TOLLIVANCE_SERVICE_DEFAULT_SEED
// The fallback path handed to shippedFile for the seed when the options name no seed file; a build
// may define another.
#define TOLLIVANCE_SERVICE_DEFAULT_SEED "service/fixtures/seed.json"
#endif
#ifndef TOLLIVANCE_SERVICE_DEFAULT_CONFIG
// The same fallback for the configuration document, used on every configuration request.
#define TOLLIVANCE_SERVICE_DEFAULT_CONFIG "service/fixtures/config.json"
#endif

namespace service {

namespace {

// "items first-last/total", or "items */total" when the page is empty.
std::string contentRange(const QueryResult& result) {
  const long long n = result.text ? result.textRecords : static_cast<long long>(result.records.size());
  if (n == 0) return "items */" + std::to_string(result.total);
  return "items " + std::to_string(result.offset) + "-" + std::to_string(result.offset + n - 1) + "/" +
         std::to_string(result.total);
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. That case,
// and a valid document that is not an object, throw runtime_error out of the Service constructor.
Json loadSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read seed file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json seed = Json::parse(buffer.str(), nullptr, false);
  if (seed.is_discarded() || !seed.is_object()) throw std::runtime_error("seed file " + path + " is not a JSON object");
  return seed;
}

// The order of precedence is the given option, then a non-empty environment variable, then a
// string under the seed's "settings" object, and otherwise "". An empty environment variable
// counts as unset, and a non-string seed value is ignored.
std::string setting(const std::string& given, const char* environment, const Json& seed, const char* seedKey) {
  if (!given.empty()) return given;
  if (const char* value = std::getenv(environment); value && *value) return value;
  if (seed.contains("settings") && seed["settings"].contains(seedKey) && seed["settings"][seedKey].is_string())
    return seed["settings"][seedKey].get<std::string>();
  return "";
}

}  // namespace

// Names match case-insensitively, the first match wins, and a missing header gives "". hasHeader
// tells a missing header apart from an empty one.
std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (platform::caseInsensitiveCompare(k, name) == 0) return v;
  return "";
}

bool ReceivedRequest::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (platform::caseInsensitiveCompare(k, name) == 0) return true;
  return false;
}

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<HttpServer>(options_.connections)),
      throttle_(options_.throttle),
      content_(std::make_unique<ContentPublisher>()),
      analytics_(std::make_unique<AnalyticsCollector>()) {
  // Before anything reads or writes the folder: a second service there would share its files.
  if (!options_.dataDirectory.empty()) dataLock_ = lockDataFolder(options_.dataDirectory);
  // An explicit seed file in the options wins over the shipped one.
  std::string seedPath =
      options_.seedFile.empty() ? shippedFile("seed.json", TOLLIVANCE_SERVICE_DEFAULT_SEED) : options_.seedFile;
  Json seed = loadSeed(seedPath);
  clientId_ = setting(options_.clientId, "TOLLIVANCE_OAUTH_CLIENT_ID", seed, "oauthClientId");
  clientSecret_ = setting(options_.clientSecret, "TOLLIVANCE_OAUTH_CLIENT_SECRET", seed, "oauthClientSecret");
  accessKey_ = setting(options_.accessKey, "TOLLIVANCE_ACCESS_KEY", seed, "accessKey");
  signingSecret_ = setting(options_.tokenSigningSecret, "TOLLIVANCE_SERVICE_TOKEN_SECRET", seed, "tokenSigningSecret");
  if (clientId_.empty() || clientSecret_.empty())
    throw std::runtime_error("the OAuth client identifier and secret are not configured");
  // When no signing secret is configured, a random one is made for this instance.
  if (signingSecret_.empty()) signingSecret_ = randomToken(32);
  // The client a store falls back on when it was made without one.
  std::string defaultId = setting("", "TOLLIVANCE_DEFAULT_OAUTH_CLIENT_ID", seed, "defaultOAuthClientId");
  std::string defaultSecret = setting("", "TOLLIVANCE_DEFAULT_OAUTH_CLIENT_SECRET", seed, "defaultOAuthClientSecret");
  // The default client is added only when both its identifier and its secret are set.
  if (!defaultId.empty() && !defaultSecret.empty()) options_.extraClients.emplace_back(defaultId, defaultSecret);
  // Copied so setMacAlgorithm can change it later under hooksMutex_.
  macAlgorithm_ = options_.macAlgorithm;
  // The collector's listing has its own administrator: the OAuth client secret ships with the app.
  analytics_->configure({options_.dataDirectory,
                         setting("", "TOLLIVANCE_COLLECTOR_ADMIN_SECRET", seed, "collectorAdminSecret"),
                         options_.recordRequests});
  // Without a data directory the store is given an empty path.
  const std::string dbPath = options_.dataDirectory.empty() ? "" : prepareDataFolder(options_.dataDirectory);
  store_ = std::make_unique<ServiceStore>(dbPath, seed);
}

// Stopping here joins the listener thread before the members it uses are destroyed.
Service::~Service() { stop(); }

void Service::start() {
  // A second start on a running service does nothing.
  if (started_) return;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The collector's routes are registered before the catch-all ".*" patterns, so they are matched
  // first.
  analytics_->registerRoutes(*server_);
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->set_payload_max_length(kMaxRequestBody);
  // Reads of records are quick: answered on the event loop that read them. Pictures are drawn
  // and documents read from disk on a worker.
  server_->setAnswersInline([](std::string_view method, std::string_view target) {
    // Only GET and HEAD under "/api/" are answered inline; images, documents and every write go to
    // a worker.
    return (method == "GET" || method == "HEAD") && target.substr(0, 5) == "/api/";
  });
  // Bodies over an endpoint's bound are refused before they are read (chunked ones as soon as
  // they cross it).
  server_->setBodyLimit(
      [this](std::string_view method, std::string_view target) {
        // The limit depends only on the path; the query is cut off first.
        const std::string_view path = target.substr(0, target.find('?'));
        // The collector's routes are answered by their own bounds: refused before a byte is read.
        if (const std::size_t own = analytics_->bodyLimit(path)) return own;
        // Without escapes the raw path is used as it is. Otherwise it is decoded, so "/%61pi/..."
        // gets the same limit as "/api/...". When decoding fails the raw path is used.
        if (path.find('%') == std::string_view::npos) return bodyLimit(method, path);
        auto decoded = platform::percentUnescape(path);
        return bodyLimit(method, decoded ? std::string_view(*decoded) : path);
      },
      kJsonType, dumpJson(tooLarge().body()));
  // Large bodies of requests without a user's valid credentials share the smaller part of the body
  // budget: a client-credentials token is anyone's.
  server_->setBodyTrust([this](std::string_view method, std::string_view target, std::string_view authorization) {
    return vouchesFor(method, target, authorization);
  });
  // Port 0 binds any free port. A failed bind to a given port sets -1, and both outcomes reach the
  // check below.
  if (options_.port == 0) port_ = server_->bindAnyPort(options_.host);
  else port_ = server_->bindPort(options_.host, options_.port) ? options_.port : -1;
  if (port_ <= 0)
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                             HttpServer::bindFailure(options_.host, options_.port));
  // Set only now, because origin() uses the bound port unless a public origin is configured.
  store_->setOrigin(origin());
  // For whoever finds the folder taken, and for a launcher that keeps its port between starts.
  if (dataLock_) dataLock_->setNote(std::to_string(port_) + "\n");
  // On a thread of its own: a large or damaged store keeps no login waiting.
  analytics_->openStore();
  // started_ is set before the thread, so stop() and the destructor join it even if the listener
  // returns at once.
  started_ = true;
  listenerDone_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenerDone_ = true;
  });
  // stop() only reaches a listener that is running: wait for its loop to begin.
  while (!server_->is_running() && !listenerDone_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Service::stop() {
  // Stopping twice, or stopping a service that never started, does nothing.
  if (!started_) return;
  analytics_->endReading();  // a long listing, or the store's opening, would hold the stop
  server_->stop();
  if (thread_.joinable()) thread_.join();
  // Cleared only after the join, so a later start() binds and listens afresh.
  started_ = false;
}

bool Service::isRunning() const { return started_; }

// Always the host and the bound port, unlike origin(), which prefers a configured public origin.
std::string Service::baseURL() const { return "http://" + options_.host + ":" + std::to_string(port_) + "/"; }
std::string Service::origin() const {
  if (!options_.publicOrigin.empty()) return options_.publicOrigin;
  return "http://" + options_.host + ":" + std::to_string(port_);
}
ServiceStore& Service::store() { return *store_; }
ContentPublisher& Service::content() { return *content_; }
AnalyticsCollector& Service::analytics() { return *analytics_; }
HttpServer& Service::http() { return *server_; }
void Service::setExpansionHook(std::function<void()> hook) { store_->setExpansionHook(std::move(hook)); }

std::string Service::resourceURL() const { return baseURL() + "api/"; }
std::string Service::authorizationURL() const { return baseURL() + "oauth/auth"; }
std::string Service::revocationURL() const { return baseURL() + "oauth/token/revoke"; }

// ---------------------------------------------------------------------------------------------
// Test hooks

void Service::failNextRequests(int count, ForcedFailure kind) {
  // Only handleApi consumes these, so only requests under "/api/" fail. The count and kind are
  // replaced together under the lock.
  std::lock_guard lock(hooksMutex_);
  forcedFailures_ = count;
  forcedKind_ = kind;
}

void Service::expireAccessTokens() { store_->expireAllAccessTokens(serviceNow()); }
void Service::revokeRefreshTokens() { store_->revokeAllRefreshTokens(); }

// Count, status, body and content type are replaced together under hooksMutex_, so any reader
// holding the lock sees one consistent set.
void Service::respondToNextTokenRequests(int count, int status, std::string body, std::string contentType) {
  std::lock_guard lock(hooksMutex_);
  forcedTokenAnswers_ = count;
  forcedTokenStatus_ = status;
  forcedTokenBody_ = std::move(body);
  forcedTokenContentType_ = std::move(contentType);
}

void Service::setMacAlgorithm(std::string algorithm) {
  std::lock_guard lock(hooksMutex_);
  macAlgorithm_ = std::move(algorithm);
}

std::vector<ReceivedRequest> Service::receivedRequests() const {
  std::lock_guard lock(hooksMutex_);
  // A copy, so a test can read it while requests keep arriving.
  return received_;
}

void Service::clearReceivedRequests() {
  std::lock_guard lock(hooksMutex_);
  received_.clear();
}

int Service::grantCount(const std::string& grantType) const {
  std::lock_guard lock(hooksMutex_);
  // Counts are kept per grantKind of the type name, so names that map to the same kind share one
  // count.
  return grants_[grantKind(grantType)];
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  // The record is built outside the lock, and the lock is held only for the push. The server's
  // address and port pseudo-headers are left out.
  if (options_.recordRequests) {
    ReceivedRequest record;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        record.headers.emplace_back(k, v);
    record.body = req.body;
    std::lock_guard lock(hooksMutex_);
    // At most 10000 records are kept, dropping the oldest first.
    if (received_.size() >= 10000) received_.erase(received_.begin());
    received_.push_back(std::move(record));
  }
  // Answers carry credentials and personal records: no cache may keep them.
  res.set_header("Cache-Control", "no-store");
  try {
    // The first "Host" header, as get_header_value finds it, without a copy.
    if (const auto host = req.headers.equal_range("Host"); host.first != host.second && !validHost(host.first->second))
      throw ServiceError(400, "invalid_request", "Malformed Host header");
    // The raw target keeps its escapes, which the splitting below depends on; the decoded path is
    // only a fallback.
    std::string target = req.target.empty() ? req.path : req.target;
    std::size_t question = target.find('?');
    std::string rawPath = target.substr(0, question);
    std::string rawQuery = question == std::string::npos ? "" : target.substr(question + 1);
    std::vector<std::string> parts;
    // Segments are split at raw "/" before decoding, so "/api/a%2Fb" gives {"", "api", "a/b"}.
    // Every segment must be UTF-8 after decoding, or the request is refused with 400.
    for (std::size_t start = 0; start <= rawPath.size();) {
      std::size_t slash = rawPath.find('/', start);
      if (slash == std::string::npos) slash = rawPath.size();
      std::string_view raw = std::string_view(rawPath).substr(start, slash - start);
      start = slash + 1;
      if (raw.find('%') == std::string_view::npos) {
        if (!platform::isValidUTF8(raw))
          throw ServiceError(400, "invalid_request", "Malformed percent escape in the path");
        parts.emplace_back(raw);
        continue;
      }
      auto decoded = platform::percentUnescape(raw);
      if (!decoded || !platform::isValidUTF8(*decoded))
        throw ServiceError(400, "invalid_request", "Malformed percent escape in the path");
      parts.push_back(std::move(*decoded));
    }
    // "/a/b/" -> {"a", "b"}
    if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    // Only one leading and one trailing empty segment are dropped. Inner ones, as from "//", stay,
    // and handleApi answers them with 404.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    const std::string last = parts.empty() ? "" : parts.back();
    // Any POST whose path ends in "token/revoke" revokes. Any other POST ending in "auth", "oauth"
    // or "token" goes to the token endpoint, whatever comes before it.
    if (req.method == "POST" && last == "revoke" && parts.size() >= 2 && parts[parts.size() - 2] == "token") {
      handleRevoke(req, res);
    } else if (req.method == "POST" && (last == "auth" || last == "oauth" || last == "token")) {
      handleToken(req, res);
    } else if (!parts.empty() && parts[0] == "images" && req.method == "GET") {
      auto image = imageForPath(std::vector<std::string>(parts.begin() + 1, parts.end()));
      if (!image) throw ServiceError(404, "not_found", "No such image");
      // Replaces the no-store header with a day of public caching.
      res.set_header("Cache-Control", "public, max-age=86400");
      res.set_content(*image, "image/png");
    } else if (req.method == "GET" && ContentPublisher::isContentPath(parts)) {
      content_->answer(parts, origin(), res);
    } else if (req.method == "GET" && isConfigurationPath(parts)) {
      // The file is chosen, and the document read, on every request, so edits to it show without a
      // restart.
      const std::string configFile = options_.configFile.empty()
                                         ? shippedFile("config.json", TOLLIVANCE_SERVICE_DEFAULT_CONFIG)
                                         : options_.configFile;
      auto document = configurationDocument(configFile, origin());
      if (!document) throw ServiceError(500, "server_error", "The configuration document cannot be read");
      res.set_content(*document, "application/json");
    } else if (!parts.empty() && parts[0] == "api") {
      // The remaining segments go on without "api", together with the raw path and query that
      // authenticate receives.
      handleApi(req, res, std::vector<std::string>(parts.begin() + 1, parts.end()), rawPath, rawQuery);
    } else {
      throw ServiceError(404, "not_found", "Nothing here");
    }
  } catch (const ServiceError& e) {
    sendError(res, e);
  } catch (const Json::exception&) {
    // A value of the wrong JSON type where a request's member was read.
    sendJson(res, 400, Json{{"error", "invalid_request"}, {"error_description", "A member has the wrong type"}});
  } catch (const std::exception&) {
    sendJson(res, 500, Json{{"error", "server_error"}, {"error_description", "Internal error"}});
  }
}

void Service::handleApi(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts,
                        const std::string& rawPath, const std::string& rawQuery) {
  // The test hook's lock is taken only while failures are asked for: requests on every loop
  // and worker would otherwise queue for it.
  if (forcedFailures_.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(hooksMutex_);
    if (forcedFailures_ > 0) {
      --forcedFailures_;
      if (forcedKind_ == ForcedFailure::NotAuthorized) throw notAuthorized("This client", "the resource");
      throw unauthorized("The access token expired");
    }
  }
  // Empty segments, kept by handle from paths like "/api/a//b", are refused here.
  if (parts.empty()) throw ServiceError(404, "not_found", "Nothing here");
  for (const std::string& p : parts)
    if (p.empty()) throw ServiceError(404, "not_found", "Nothing here");

  std::optional<Principal> principal = authenticate(req, rawPath, rawQuery);
  // No principal gives 401; a client token without a username gives "not authorized" for `what`.
  auto requireUser = [&](const std::string& what) -> const AccessTokenRecord& {
    if (!principal) throw unauthorized("An access token is required");
    if (principal->token.username.empty()) throw notAuthorized("Client " + principal->token.clientId, what);
    return principal->token;
  };
  // Responses to signed requests without a session cookie carry it.
  auto offerCookie = [&] {
    // Only when the request carries no session cookie and the token's session is still active.
    if (principal && !principal->token.session.empty() && cookieValue(req, kSessionCookie).empty() &&
        store_->sessionActive(principal->token.session))
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + principal->token.session + "; Path=/; HttpOnly");
  };
  auto parseQuery = [&]() { return parseTextQuery(rawQuery); };

  // Account operations.
  if (parts[0] == "logout" && parts.size() == 1 && req.method == "GET") {
    const AccessTokenRecord& token = requireUser("logout");
    auto query = parseForm(rawQuery);
    // The first pair of the query must name the token's own user: "logout?user=alice" from alice's
    // token.
    if (query.empty() || query.front().second != token.username)
      throw notAuthorized("User " + token.username, "logout");
    std::string session = cookieValue(req, kSessionCookie);
    // Compared in constant time with the token's session; a missing cookie is refused too.
    if (session.empty() || !constantTimeEquals(session, token.session))
      throw ServiceError(400, "invalid_request", "No session cookie");
    store_->endSession(session);  // with every token of the session
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    sendJson(res, 200, Json{{"logout", true}});
    return;
  }
  // parts[1] is the user whose password is meant.
  if (parts.size() == 3 && (parts[2] == "forget_password" || parts[2] == "reset_password")) {
    if (!principal) throw unauthorized("An access token is required");
    // Nothing is looked up or sent, so the answer cannot reveal whether the user exists.
    if (parts[2] == "forget_password" && req.method == "GET") {
      // The same answer whether the user exists or not.
      sendJson(res, 200, Json{{"status", "sent"}});
      return;
    }
    if (parts[2] == "reset_password" && req.method == "PUT") {
      // A user's token changes only its own user's password; the app's client token (the
      // password reset before a login) has the existing password for its proof.
      const std::string& caller = principal->token.username;
      // An empty caller is a client token, which may name any user but must then prove the
      // existing password below.
      if (!caller.empty() && caller != parts[1]) throw notAuthorized("User " + caller, "the password of " + parts[1]);
      Json body = parseBody(req, kMaxPasswordBody, kSmallLimits);
      if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
      std::string oldPassword = passwordMember(body, "old");
      std::string newPassword = passwordMember(body, "new");
      if (newPassword.empty()) throw ServiceError(400, "invalid_request", "A new password is required");
      if (!platform::isValidUTF8(newPassword))
        throw ServiceError(400, "invalid_request", "Passwords must be UTF-8 text");
      // The client address is passed along with the account and password.
      if (!checkPassword(parts[1], oldPassword, req.remote_addr))
        throw ServiceError(400, "invalid_grant", "The existing password is wrong");
      // The new hash is stored before the user's tokens are revoked.
      store_->setPasswordHash(parts[1], hashPassword(newPassword));
      // Tokens granted with the old password end with it.
      store_->revokeUserTokens(parts[1]);
      sendJson(res, 200, Json{{"status", "changed"}});
      return;
    }
    throw ServiceError(405, "invalid_request", "Method not allowed");
  }

  auto spec = store_->resource(parts[0]);
  if (!spec) throw ServiceError(404, "not_found", "No resource '" + parts[0] + "'");
  if (req.method == "GET") {
    // GET needs only read permission. Every other method needs a signed-in user and, when the
    // resource lists users, one of them.
    checkReadable(*spec, principal);
  } else {
    const AccessTokenRecord& token = requireUser(spec->name);
    if (!spec->users.empty() && std::find(spec->users.begin(), spec->users.end(), token.username) == spec->users.end())
      throw notAuthorized("User " + token.username, spec->name);
  }
  // Credential resources are read-only.
  if (spec->credentialQuery && req.method != "GET") throw ServiceError(405, "invalid_request", "Method not allowed");
  // Likes are sent on after the same permission checks.
  if (spec->name == kLikesResource) return handleLikes(req, res, parts, *spec, principal, rawQuery);
  std::optional<Writer> writer;
  if (principal && !principal->token.username.empty()) {
    writer.emplace();
    writer->username = principal->token.username;
    writer->userId = store_->userId(writer->username);
  }
  const Writer* writing = writer ? &*writer : nullptr;
  // Reads of per-user records find the caller's own only; an anonymous caller owns none.
  const Writer nobody;
  // Never null: an anonymous reader is an empty Writer, so per-user records of nobody are found.
  const Writer* reading = writing ? writing : &nobody;
  // The same value is passed to every write below, and to synchronisation.
  std::optional<double> unmodifiedSince = httpDate(req);

  if (parts.size() == 1) {
    if (req.method == "GET") {
      // The same list asked for again with nothing changed since: the query was read and
      // answered before.
      if (!spec->credentialQuery)
        if (auto kept = store_->keptList(*spec, rawQuery, reading)) {
          res.set_header("Content-Range", contentRange(*kept));
          offerCookie();
          sendJsonText(res, 200, std::move(*kept->text));
          return;
        }
      ResourceQuery query = parseQuery();
      checkExpansion(*spec, query.expand, principal);
      if (spec->credentialQuery) {
        auto own = credentialQuery(*spec, std::move(query), principal, req, nullptr);
        if (!own) {
          // credentialQuery gave nothing, so an empty list is answered without querying the store.
          res.set_header("Content-Range", "items */0");
          sendJson(res, 200, Json::array());
          return;
        }
        query = std::move(*own);
      }
      // Only non-credential queries pass the raw text; a credential query was rewritten, so the
      // raw text no longer describes it.
      QueryResult result = spec->credentialQuery ? store_->query(*spec, query, reading, true)
                                                 : store_->query(*spec, query, reading, true, rawQuery);
      res.set_header("Content-Range", contentRange(result));
      offerCookie();
      if (result.text) sendJsonText(res, 200, std::move(*result.text));
      else sendJson(res, 200, result.records);
      return;
    }
    if (req.method == "POST") {
      Json created = store_->create(*spec, parseBody(req, kMaxRecordBody, kRecordLimits), writing);
      offerCookie();
      sendJson(res, 201, created);
      return;
    }
    throw ServiceError(405, "invalid_request", "Method not allowed");
  }
  // Checked before the record branch, so a PUT to a record whose id is "synchronize" is treated as
  // a synchronisation.
  if (parts.size() == 2 && parts[1] == "synchronize" && req.method == "PUT") {
    ResourceQuery filter = parseQuery();
    SyncAnswer answer =
        store_->synchronize(*spec, parseBody(req, kMaxRequestBody, kChangeSetLimits), unmodifiedSince, filter, writing);
    offerCookie();
    sendJson(res, 200, Json{{"delete", answer.deleted}, {"createOrUpdate", answer.createOrUpdate}});
    return;
  }
  if (parts.size() == 2) {
    const std::string& id = parts[1];
    if (req.method == "GET") {
      ResourceQuery query = parseQuery();
      checkExpansion(*spec, query.expand, principal);
      // A credential record is read only when credentialQuery accepts that id for this caller;
      // otherwise the answer is the same 404 as for a missing record.
      if (spec->credentialQuery && !credentialQuery(*spec, query, principal, req, &id))
        throw ServiceError(404, "not_found", spec->name + " " + id + " does not exist");
      auto record = store_->read(*spec, id, query.expand, reading);
      if (!record) throw ServiceError(404, "not_found", spec->name + " " + id + " does not exist");
      offerCookie();
      sendJson(res, 200, *record);
      return;
    }
    // PUT updates, POST upserts and DELETE removes, each given the If-Unmodified-Since time and
    // the writer.
    Json answer;
    if (req.method == "PUT")
      answer = store_->update(*spec, id, parseBody(req, kMaxRecordBody, kRecordLimits), unmodifiedSince, writing);
    else if (req.method == "POST")
      answer = store_->upsert(*spec, id, parseBody(req, kMaxRecordBody, kRecordLimits), unmodifiedSince, writing);
    else if (req.method == "DELETE") answer = store_->remove(*spec, id, unmodifiedSince, writing);
    else throw ServiceError(405, "invalid_request", "Method not allowed");
    offerCookie();
    sendJson(res, 200, answer);
    return;
  }
  // Paths three or more segments deep, other than those handled above.
  throw ServiceError(404, "not_found", "Nothing here");
}

// Likes are (resource_id, username) pairs; callers see one aggregate per resource: the
// count and whether they like it themselves. A caller adds or removes only its own like.
void Service::handleLikes(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts,
                          const ResourceSpec& spec, const std::optional<Principal>& principal,
                          const std::string& rawQuery) {
  // Empty for an anonymous caller, whose summaries then count likes without one of its own.
  const std::string caller = principal ? principal->token.username : std::string();
  // Between 1 and kMaxLikeIdBytes bytes of UTF-8 text. A non-string, including a missing member
  // passed as null, is refused.
  auto resourceId = [](const Json& value) {
    if (!value.is_string()) throw ServiceError(400, "invalid_request", "\"resource_id\" must be text");
    const std::string& id = value.get_ref<const std::string&>();
    if (id.empty() || id.size() > kMaxLikeIdBytes || !platform::isValidUTF8(id))
      throw ServiceError(400, "invalid_request", "\"resource_id\" must be 1 to 256 bytes of UTF-8 text");
    return id;
  };
  auto offerCookie = [&] {
    if (principal && !principal->token.session.empty() && cookieValue(req, kSessionCookie).empty() &&
        store_->sessionActive(principal->token.session))
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + principal->token.session + "; Path=/; HttpOnly");
  };

  if (parts.size() == 1 && req.method == "GET") {
    ResourceQuery query = parseTextQuery(rawQuery);
    checkExpansion(spec, query.expand, principal);
    QueryResult result = store_->queryLikes(spec, query, caller);
    res.set_header("Content-Range", contentRange(result));
    offerCookie();
    sendJson(res, 200, result.records);
    return;
  }
  if (parts.size() == 2 && req.method == "GET") {
    // The path segment is wrapped in Json so it passes the same checks as a body member.
    Json summary = store_->likeSummary(resourceId(Json(parts[1])), caller);
    // A resource nobody likes is answered with 404, whether or not it exists.
    if (summary["like_count"] == 0) throw ServiceError(404, "not_found", "Nobody likes " + parts[1]);
    offerCookie();
    sendJson(res, 200, summary);
    return;
  }
  // Writes: handleApi let only signed-in users this far.
  if (parts.size() == 1 && req.method == "POST") {
    Json body = parseBody(req, kMaxRecordBody, kRecordLimits);
    if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
    std::string id = resourceId(body.contains("resource_id") ? body["resource_id"] : Json(nullptr));
    // A like is always the caller's own.
    if (body.contains("username") && body["username"] != caller)
      throw notAuthorized("User " + caller, "likes of others");
    bool added = false;
    Json summary = store_->setLike(id, caller, true, &added);
    offerCookie();
    // 201 when this call added the like, 200 when the caller already liked the resource.
    sendJson(res, added ? 201 : 200, summary);
    return;
  }
  if (parts.size() == 2 && req.method == "DELETE") {
    // Removes only the caller's own like and answers with the resulting summary.
    Json summary = store_->setLike(resourceId(Json(parts[1])), caller, false);
    offerCookie();
    sendJson(res, 200, summary);
    return;
  }
  // Other combinations of method and depth, such as PUT or a DELETE on the whole collection.
  throw ServiceError(405, "invalid_request", "Method not allowed");
}

}  // namespace service
