#include "service/Service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Hmac.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/TimeZone.h"
#include "service/AnalyticsCollector.h"
#include "service/HttpServer.h"
#include "service/ServiceConfig.h"
#include "service/ServiceContent.h"
#include "service/ServiceCrypto.h"
#include "service/ServiceFiles.h"
#include "service/ServiceImages.h"
#include "service/ServiceStore.h"

#ifndef TOLLIVANCE_SERVICE_DEFAULT_SEED
#define TOLLIVANCE_SERVICE_DEFAULT_SEED "service/fixtures/seed.json"
#endif
#ifndef TOLLIVANCE_SERVICE_DEFAULT_CONFIG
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

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kSessionCookie = "TVSESSION";

double serviceNow() { return platform::Clock::current()->now().timeIntervalSince1970; }

Json loadSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read seed file " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json seed = Json::parse(buffer.str(), nullptr, false);
  if (seed.is_discarded() || !seed.is_object()) throw std::runtime_error("seed file " + path + " is not a JSON object");
  return seed;
}

std::string setting(const std::string& given, const char* environment, const Json& seed, const char* seedKey) {
  if (!given.empty()) return given;
  if (const char* value = std::getenv(environment); value && *value) return value;
  if (seed.contains("settings") && seed["settings"].contains(seedKey) && seed["settings"][seedKey].is_string())
    return seed["settings"][seedKey].get<std::string>();
  return "";
}

// Bounds on request bodies, per endpoint.
constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;  // the largest any endpoint takes
constexpr std::size_t kMaxFormBody = 16 * 1024;           // token and revocation forms
constexpr std::size_t kMaxRecordBody = 1024 * 1024;       // one record
constexpr std::size_t kMaxPasswordBody = 16 * 1024;       // password reset
const JsonLimits kRecordLimits{512, 1000, 100000};
const JsonLimits kChangeSetLimits{512, 1000, 1000000};
const JsonLimits kSmallLimits{16, 16, 64};
constexpr std::size_t kMaxLikeIdBytes = 256;

// An answer's JSON text, moved into the response rather than copied.
void sendJsonText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.body = std::move(text);
  res.set_header("Content-Type", kJsonType);
}

void sendJson(httplib::Response& res, int status, const Json& body) { sendJsonText(res, status, dumpJson(body)); }

void sendError(httplib::Response& res, const ServiceError& error) {
  sendJson(res, error.status(), error.body());
  for (const auto& [name, value] : error.headers()) res.set_header(name, value);
  if (error.status() == 401 && !res.has_header("WWW-Authenticate"))
    res.set_header("WWW-Authenticate",
                   "MAC error=\"" + error.body().value("error", std::string("invalid_token")) + "\"");
}

ServiceError unauthorized(const std::string& description) { return ServiceError(401, "invalid_token", description); }

ServiceError notAuthorized(const std::string& who, const std::string& what) {
  return ServiceError(401, "access_denied", who + " is not authorized to access " + what);
}

// application/x-www-form-urlencoded
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto decode = [](std::string text) {
    for (char& c : text)
      if (c == '+') c = ' ';
    auto decoded = platform::percentUnescape(text);
    if (!decoded) throw ServiceError(400, "invalid_request", "Malformed form encoding");
    return *decoded;
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    fields.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return fields;
}

std::string formValue(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return "";
}

// HTTP date of "If-Unmodified-Since", e.g. "Tue, 04 Mar 2014 08:05:09 GMT".
std::optional<double> httpDate(const httplib::Request& req) {
  if (!req.has_header("If-Unmodified-Since")) return std::nullopt;
  static platform::DateFormatter formatter("EEE',' dd MMM yyyy HH':'mm':'ss 'GMT'", platform::Locale("en_US_POSIX"),
                                           platform::TimeZone::GMT());
  auto date = formatter.dateFromString(platform::trimWhitespace(req.get_header_value("If-Unmodified-Since")));
  if (!date) throw ServiceError(400, "invalid_request", "Malformed If-Unmodified-Since date");
  return date->timeIntervalSince1970;
}

// The query language of a request, all of its text UTF-8.
ResourceQuery parseTextQuery(const std::string& rawQuery) {
  std::string error;
  auto query = parseResourceQuery(rawQuery, &error);
  if (!query) throw ServiceError(400, "invalid_request", error);
  auto text = [](const std::string& t) {
    if (!platform::isValidUTF8(t)) throw ServiceError(400, "invalid_request", "Query values must be UTF-8 text");
  };
  for (const QueryCondition& c : query->conditions) {
    text(c.field);
    text(c.value);
    for (const std::string& v : c.values) text(v);
  }
  for (const auto& list : {query->select, query->expand})
    for (const std::string& path : list) text(path);
  for (const QueryOrder& o : query->orderBy) text(o.field);
  return std::move(*query);
}

ServiceError tooLarge() { return ServiceError(413, "invalid_request", "The request body is too large"); }

Json parseBody(const httplib::Request& req, std::size_t maxBytes, const JsonLimits& limits) {
  if (req.body.empty()) throw ServiceError(400, "invalid_request", "A JSON body is required");
  if (req.body.size() > maxBytes) throw tooLarge();
  std::string error;
  auto body = parseJson(req.body, limits, &error);
  if (!body) throw ServiceError(400, "invalid_request", "The body is not acceptable JSON: " + error);
  return std::move(*body);
}

// The largest body each endpoint takes (its path decides; the method too for the records).
std::size_t bodyLimit(std::string_view method, std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view last = trimmed.substr(trimmed.rfind('/') + 1);
  if (last == "auth" || last == "oauth" || last == "token" || last == "revoke") return kMaxFormBody;
  if (last == "synchronize") return kMaxRequestBody;
  if (last == "reset_password") return kMaxPasswordBody;
  if (path.rfind("/api/", 0) == 0 && (method == "POST" || method == "PUT")) return kMaxRecordBody;
  return kMaxRequestBody;
}

// "host", "host:port", "[v6]:port": what a Host header may hold.
bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!(alnum || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
  }
  return true;
}

// A member "password" of the object member `name` ("" when absent); 400 for other types.
std::string passwordMember(const Json& body, const char* name) {
  if (!body.contains(name) || body[name].is_null()) return "";
  const Json& member = body[name];
  if (!member.is_object())
    throw ServiceError(400, "invalid_request", std::string("\"") + name + "\" must be an object");
  if (!member.contains("password") || member["password"].is_null()) return "";
  if (!member["password"].is_string())
    throw ServiceError(400, "invalid_request", std::string("\"") + name + "/password\" must be text");
  return member["password"].get<std::string>();
}

ServiceError tooManyAttempts(double seconds) {
  ServiceError error(429, "temporarily_unavailable", "Too many failed attempts; retry later");
  error.withHeader("Retry-After", std::to_string(static_cast<long long>(std::ceil(std::max(seconds, 1.0)))));
  return error;
}

// The value of one cookie in the "Cookie" header, or "".
std::string cookieValue(const httplib::Request& req, const std::string& name) {
  for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    for (const std::string& part : platform::componentsSeparatedByString(req.get_header_value("Cookie", i), ";")) {
      std::string item = platform::trimWhitespace(part);
      if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
        return item.substr(name.size() + 1);
    }
  }
  return "";
}

// Whether every byte is ASCII, looked for eight at a time: header values are long and nearly
// always ASCII.
bool isAscii(std::string_view text) {
  bool ascii = true;
  std::size_t i = 0;
  for (; ascii && i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    ascii = (word & 0x8080808080808080ULL) == 0;
  }
  for (; ascii && i < text.size(); ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  return ascii;
}

// platform::trimWhitespace of ASCII text: spaces and tabs.
std::string_view trimmedAscii(std::string_view text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// platform::trimWhitespace, without its Unicode tables for ASCII text: header values are ASCII
// but for the odd one.
std::string_view trimmedSpace(std::string_view text, std::string& storage) {
  if (isAscii(text)) return trimmedAscii(text);
  storage = platform::trimWhitespace(text);
  return storage;
}

// The items of a MAC "Authorization" value: name="value" or name=value, joined by ",". The
// views point into `text` or, for the odd item past ASCII, into `storage`. `ascii`: the whole
// text is known to be ASCII.
using MacItems = std::vector<std::pair<std::string_view, std::string_view>>;
MacItems parseMacItems(std::string_view text, bool ascii, std::list<std::string>& storage) {
  MacItems items;
  items.reserve(6);
  std::string itemStorage, nameStorage;
  auto trimmed = [ascii](std::string_view part, std::string& partStorage) {
    return ascii ? trimmedAscii(part) : trimmedSpace(part, partStorage);
  };
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trimmed(text.substr(start, comma - start), itemStorage);
    if (!itemStorage.empty()) {
      storage.push_back(std::move(itemStorage));
      item = storage.back();
      itemStorage.clear();
    }
    start = comma + 1;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = item.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string_view name = trimmed(item.substr(0, eq), nameStorage);
    if (!nameStorage.empty()) {
      storage.push_back(std::move(nameStorage));
      name = storage.back();
      nameStorage.clear();
    }
    items.emplace_back(name, value);
  }
  return items;
}

std::string_view item(const MacItems& items, std::string_view name, bool* present = nullptr) {
  for (const auto& [k, v] : items)
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  if (present) *present = false;
  return {};
}

// Standard base64 of a digest (at most 32 bytes) into `out`; answers the length written.
std::size_t base64Digest(const unsigned char* bytes, std::size_t length, char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out[n++] = kAlphabet[(v >> 18) & 63];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = kAlphabet[(v >> 6) & 63];
    out[n++] = kAlphabet[v & 63];
  }
  if (const std::size_t left = length - i) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (left == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out[n++] = kAlphabet[(v >> 18) & 63];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[n++] = '=';
  }
  return n;
}

}  // namespace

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

struct Service::Principal {
  std::shared_ptr<const AccessTokenRecord> held;
  const AccessTokenRecord& token;  // *held
};

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<HttpServer>(options_.connections)),
      throttle_(options_.throttle),
      content_(std::make_unique<ContentPublisher>()),
      analytics_(std::make_unique<AnalyticsCollector>()) {
  std::string seedPath =
      options_.seedFile.empty() ? shippedFile("seed.json", TOLLIVANCE_SERVICE_DEFAULT_SEED) : options_.seedFile;
  Json seed = loadSeed(seedPath);
  clientId_ = setting(options_.clientId, "TOLLIVANCE_OAUTH_CLIENT_ID", seed, "oauthClientId");
  clientSecret_ = setting(options_.clientSecret, "TOLLIVANCE_OAUTH_CLIENT_SECRET", seed, "oauthClientSecret");
  accessKey_ = setting(options_.accessKey, "TOLLIVANCE_ACCESS_KEY", seed, "accessKey");
  signingSecret_ = setting(options_.tokenSigningSecret, "TOLLIVANCE_SERVICE_TOKEN_SECRET", seed, "tokenSigningSecret");
  if (clientId_.empty() || clientSecret_.empty())
    throw std::runtime_error("the OAuth client identifier and secret are not configured");
  if (signingSecret_.empty()) signingSecret_ = randomToken(32);
  // The client a store falls back on when it was made without one.
  std::string defaultId = setting("", "TOLLIVANCE_DEFAULT_OAUTH_CLIENT_ID", seed, "defaultOAuthClientId");
  std::string defaultSecret = setting("", "TOLLIVANCE_DEFAULT_OAUTH_CLIENT_SECRET", seed, "defaultOAuthClientSecret");
  if (!defaultId.empty() && !defaultSecret.empty()) options_.extraClients.emplace_back(defaultId, defaultSecret);
  macAlgorithm_ = options_.macAlgorithm;
  // The collector's listing has its own administrator: the OAuth client secret ships with the app.
  analytics_->configure({options_.dataDirectory,
                         setting("", "TOLLIVANCE_COLLECTOR_ADMIN_SECRET", seed, "collectorAdminSecret"),
                         options_.recordRequests});
  const std::string dbPath = options_.dataDirectory.empty() ? "" : prepareDataFolder(options_.dataDirectory);
  store_ = std::make_unique<ServiceStore>(dbPath, seed);
}

Service::~Service() { stop(); }

void Service::start() {
  if (started_) return;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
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
    return (method == "GET" || method == "HEAD") && target.substr(0, 5) == "/api/";
  });
  // Bodies over an endpoint's bound are refused before they are read (chunked ones as soon as
  // they cross it).
  server_->setBodyLimit(
      [](std::string_view method, std::string_view target) {
        const std::string_view path = target.substr(0, target.find('?'));
        if (path.find('%') == std::string_view::npos) return bodyLimit(method, path);
        auto decoded = platform::percentUnescape(path);
        return bodyLimit(method, decoded ? std::string_view(*decoded) : path);
      },
      kJsonType, dumpJson(tooLarge().body()));
  if (options_.port == 0) port_ = server_->bindAnyPort(options_.host);
  else port_ = server_->bindPort(options_.host, options_.port) ? options_.port : -1;
  if (port_ <= 0)
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                             HttpServer::bindFailure(options_.host, options_.port));
  store_->setOrigin(origin());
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
  if (!started_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

bool Service::isRunning() const { return started_; }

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
  std::lock_guard lock(hooksMutex_);
  forcedFailures_ = count;
  forcedKind_ = kind;
}

void Service::expireAccessTokens() { store_->expireAllAccessTokens(serviceNow()); }
void Service::revokeRefreshTokens() { store_->revokeAllRefreshTokens(); }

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
  return received_;
}

void Service::clearReceivedRequests() {
  std::lock_guard lock(hooksMutex_);
  received_.clear();
}

int Service::grantCount(const std::string& grantType) const {
  std::lock_guard lock(hooksMutex_);
  for (const auto& [type, count] : grants_)
    if (type == grantType) return count;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void Service::handle(const httplib::Request& req, httplib::Response& res) {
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
    if (received_.size() >= 10000) received_.erase(received_.begin());
    received_.push_back(std::move(record));
  }
  // Answers carry credentials and personal records: no cache may keep them.
  res.set_header("Cache-Control", "no-store");
  try {
    // The first "Host" header, as get_header_value finds it, without a copy.
    if (const auto host = req.headers.equal_range("Host"); host.first != host.second && !validHost(host.first->second))
      throw ServiceError(400, "invalid_request", "Malformed Host header");
    std::string target = req.target.empty() ? req.path : req.target;
    std::size_t question = target.find('?');
    std::string rawPath = target.substr(0, question);
    std::string rawQuery = question == std::string::npos ? "" : target.substr(question + 1);
    std::vector<std::string> parts;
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
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    const std::string last = parts.empty() ? "" : parts.back();
    if (req.method == "POST" && last == "revoke" && parts.size() >= 2 && parts[parts.size() - 2] == "token") {
      handleRevoke(req, res);
    } else if (req.method == "POST" && (last == "auth" || last == "oauth" || last == "token")) {
      handleToken(req, res);
    } else if (!parts.empty() && parts[0] == "images" && req.method == "GET") {
      auto image = imageForPath(std::vector<std::string>(parts.begin() + 1, parts.end()));
      if (!image) throw ServiceError(404, "not_found", "No such image");
      res.set_header("Cache-Control", "public, max-age=86400");
      res.set_content(*image, "image/png");
    } else if (req.method == "GET" && ContentPublisher::isContentPath(parts)) {
      content_->answer(parts, origin(), res);
    } else if (req.method == "GET" && isConfigurationPath(parts)) {
      const std::string configFile = options_.configFile.empty()
                                         ? shippedFile("config.json", TOLLIVANCE_SERVICE_DEFAULT_CONFIG)
                                         : options_.configFile;
      auto document = configurationDocument(configFile, origin());
      if (!document) throw ServiceError(500, "server_error", "The configuration document cannot be read");
      res.set_content(*document, "application/json");
    } else if (!parts.empty() && parts[0] == "api") {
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

// ---------------------------------------------------------------------------------------------
// Token endpoint

bool Service::checkPassword(const std::string& username, const std::string& password, const std::string& address) {
  if (auto wait = throttle_.retryAfter(username, address)) throw tooManyAttempts(*wait);
  auto user = store_->user(username);
  // An unknown user costs the same hashing as a known one.
  static const std::string dummy = hashPassword("unknown user");
  bool ok = verifyPassword(password, user ? user->passwordHash : dummy) && user.has_value();
  if (ok) throttle_.recordSuccess(username, address);
  else throttle_.recordFailure(username, address);
  return ok;
}

std::string Service::authenticateClient(const httplib::Request& req) const {
  ServiceError invalid(401, "invalid_client", "Client authentication failed");
  std::string header = req.get_header_value("Authorization");
  if (header.size() < 6 || platform::caseInsensitiveCompare(header.substr(0, 6), "Basic ") != 0) throw invalid;
  auto decoded = platform::base64Decode(platform::trimWhitespace(header.substr(6)));
  if (!decoded) throw invalid;
  std::string pair(decoded->begin(), decoded->end());
  std::size_t colon = pair.find(':');
  if (colon == std::string::npos) throw invalid;
  std::string id = pair.substr(0, colon);
  std::string secret = pair.substr(colon + 1);
  bool ok = constantTimeEquals(id, clientId_) & constantTimeEquals(secret, clientSecret_);
  for (const auto& [extraId, extraSecret] : options_.extraClients)
    ok |= constantTimeEquals(id, extraId) & constantTimeEquals(secret, extraSecret);
  if (!ok) throw invalid;
  return id;
}

Json Service::issueToken(const std::optional<UserRecord>& user, const std::string& clientId,
                         const std::string& tokenType, const std::string& session, const std::string& issuer) {
  double issuedAt = serviceNow();
  AccessTokenRecord record;
  std::string accessToken = randomToken(32);
  record.digest = tokenDigest(accessToken);
  record.tokenType = tokenType;
  record.clientId = clientId;
  record.expiresAt = issuedAt + options_.accessTokenLifetime;
  record.session = session;
  std::string refreshToken;
  if (user) {
    record.username = user->username;
    refreshToken = randomToken(32);
    record.refreshDigest = tokenDigest(refreshToken);
  }
  if (tokenType == "MAC") {
    record.kid = randomToken(12);
    record.macKey = randomToken(32);
    std::lock_guard lock(hooksMutex_);
    record.macAlgorithm = macAlgorithm_;
  }

  Json answer{{"access_token", accessToken},
              {"token_type", tokenType},
              {"expires_in", static_cast<long long>(std::llround(options_.accessTokenLifetime))}};
  if (user) {
    answer["refresh_token"] = refreshToken;
    Json claims{{"iss", issuer},
                {"sub", user->username},
                {"aud", clientId},
                {"iat", static_cast<long long>(issuedAt)},
                {"exp", static_cast<long long>(issuedAt + options_.accessTokenLifetime)}};
    if (!user->userId.is_null()) claims["user_id"] = user->userId;
    if (user->profile.is_object())
      for (const auto& [k, v] : user->profile.items())
        if (!claims.contains(k)) claims[k] = v;
    answer["id_token"] = makeJwtHS256(claims.dump(), signingSecret_);
  }
  if (tokenType == "MAC") {
    answer["kid"] = record.kid;
    answer["mac_key"] = record.macKey;
    answer["mac_algorithm"] = record.macAlgorithm;
  }
  // Stored only once the whole answer is made.
  if (user) {
    RefreshTokenRecord refresh;
    refresh.digest = record.refreshDigest;
    refresh.username = user->username;
    refresh.clientId = clientId;
    refresh.session = session;
    refresh.expiresAt = issuedAt + options_.refreshTokenLifetime;
    store_->insertRefreshToken(refresh);
  }
  store_->insertAccessToken(record);
  return answer;
}

void Service::handleToken(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(hooksMutex_);
    if (forcedTokenAnswers_ > 0) {
      --forcedTokenAnswers_;
      res.status = forcedTokenStatus_;
      res.set_content(forcedTokenBody_, forcedTokenContentType_.c_str());
      return;
    }
  }
  res.set_header("Pragma", "no-cache");
  if (req.body.size() > kMaxFormBody) throw tooLarge();
  std::string clientId;
  try {
    clientId = authenticateClient(req);
  } catch (const ServiceError& e) {
    res.set_header("WWW-Authenticate", "Basic realm=\"tollivance\"");
    throw;
  }
  auto form = parseForm(req.body);
  for (const auto& [name, value] : form)
    if (!platform::isValidUTF8(name) || !platform::isValidUTF8(value))
      throw ServiceError(400, "invalid_request", "Form values must be UTF-8 text");
  std::string grantType = formValue(form, "grant_type");
  {
    std::lock_guard lock(hooksMutex_);
    bool counted = false;
    for (auto& [type, count] : grants_)
      if (type == grantType) {
        ++count;
        counted = true;
      }
    if (!counted) grants_.emplace_back(grantType, 1);
  }
  std::string tokenType =
      platform::caseInsensitiveCompare(formValue(form, "token_type"), "MAC") == 0 ? "MAC" : "Bearer";
  // The configured address, never the request's Host: a caller must not choose the issuer.
  const std::string issuer = origin();

  if (grantType == "password") {
    std::string username = formValue(form, "username");
    std::string password = formValue(form, "password");
    if (username.empty() || password.empty())
      throw ServiceError(400, "invalid_request", "username and password are required");
    std::string audience = formValue(form, "audience");
    if (platform::caseInsensitiveCompare(audience, issuer) != 0)
      throw ServiceError(400, "invalid_request", "Unknown audience");
    if (!checkPassword(username, password, req.remote_addr))
      throw ServiceError(400, "invalid_grant", "Invalid username or password");
    auto user = store_->user(username);
    if (!user) throw ServiceError(400, "invalid_grant", "Invalid username or password");
    sendJson(res, 200, issueToken(user, clientId, tokenType, randomToken(24), issuer));
  } else if (grantType == "refresh_token") {
    std::string refreshToken = formValue(form, "refresh_token");
    if (refreshToken.empty()) throw ServiceError(400, "invalid_request", "refresh_token is required");
    ServiceError invalid(400, "invalid_grant", "Invalid refresh token");
    std::string digest = tokenDigest(refreshToken);
    auto record = store_->refreshTokenByDigest(digest);
    if (!record || !constantTimeEquals(record->clientId, clientId)) throw invalid;
    // A used refresh token presented again was copied: every token of its login ends.
    if (record->used && !record->revoked) store_->revokeToken(digest);
    if (record->revoked || record->used || record->expiresAt <= serviceNow()) throw invalid;
    auto user = store_->user(record->username);
    if (!user) throw invalid;
    if (!store_->consumeRefreshToken(digest)) {
      store_->revokeToken(digest);  // used by a concurrent request a moment ago
      throw invalid;
    }
    sendJson(res, 200, issueToken(user, clientId, tokenType, record->session, issuer));
  } else if (grantType == "client_credentials") {
    sendJson(res, 200, issueToken(std::nullopt, clientId, tokenType, "", issuer));
  } else {
    throw ServiceError(400, "unsupported_grant_type", "Unsupported grant type");
  }
}

void Service::handleRevoke(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > kMaxFormBody) throw tooLarge();
  std::string clientId;
  try {
    clientId = authenticateClient(req);
  } catch (const ServiceError&) {
    res.set_header("WWW-Authenticate", "Basic realm=\"tollivance\"");
    throw;
  }
  std::string token = formValue(parseForm(req.body), "token");
  if (token.empty()) throw ServiceError(400, "invalid_request", "token is required");
  // Unknown tokens are answered the same way: nothing tells a caller which tokens exist.
  const std::string digest = tokenDigest(token);
  auto owner = store_->tokenClientId(digest);
  if (owner && !constantTimeEquals(*owner, clientId))
    throw ServiceError(400, "unauthorized_client", "The token was issued to another client");
  store_->revokeToken(digest);
  sendJson(res, 200, Json::object());
}

// ---------------------------------------------------------------------------------------------
// Signed requests

std::optional<Service::Principal> Service::authenticate(const httplib::Request& req, const std::string& rawPath,
                                                        const std::string& rawQuery) const {
  std::string headerStorage, restStorage;
  // The first "Authorization" header, as get_header_value finds it, without a copy.
  const auto found = req.headers.equal_range("Authorization");
  const std::string_view value = found.first == found.second ? std::string_view() : found.first->second;
  // Parts of an ASCII value are ASCII: it is looked at once.
  const bool ascii = isAscii(value);
  const std::string_view header = ascii ? trimmedAscii(value) : trimmedSpace(value, headerStorage);
  if (header.empty()) return std::nullopt;
  std::size_t space = header.find(' ');
  std::string_view scheme = header.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view()
                          : ascii                         ? trimmedAscii(header.substr(space + 1))
                                                          : trimmedSpace(header.substr(space + 1), restStorage);

  auto checkLife = [](const AccessTokenRecord& token) {
    if (token.revoked) throw unauthorized("The access token was revoked");
    if (token.expiresAt <= serviceNow()) throw unauthorized("The access token expired");
  };

  if (scheme == "MAC") {
    std::list<std::string> storage;
    const MacItems items = parseMacItems(rest, ascii, storage);
    bool hasToken = false;
    bool hasKid = false;
    std::string_view accessToken = item(items, "access_token", &hasToken);
    std::string_view kid = item(items, "kid", &hasKid);
    std::shared_ptr<const AccessTokenRecord> token;
    if (hasToken) {
      token = store_->accessTokenByDigest(tokenDigest(accessToken));
      if (token && hasKid && !constantTimeEquals(token->kid, kid)) token.reset();
    } else if (hasKid) {
      token = store_->accessTokenByKid(kid);
    }
    if (!token || token->tokenType != "MAC") throw unauthorized("Unknown access token");
    checkLife(*token);

    std::string_view ts = item(items, "ts");
    if (ts.empty() || ts.size() > 18 || ts.find_first_not_of("0123456789") != std::string_view::npos)
      throw unauthorized("Missing or malformed timestamp");
    long long millis = 0;
    for (char digit : ts) millis = millis * 10 + (digit - '0');
    // The integer is exact in a double up to 2^53 and rounded as a decimal text would be past it.
    double stamp = static_cast<double>(millis) / 1000.0;
    if (std::fabs(stamp - serviceNow()) > options_.macTimestampWindow) throw unauthorized("Stale timestamp");

    bool hasMac = false;
    std::string_view mac = item(items, "mac", &hasMac);
    if (!hasMac) throw unauthorized("Missing MAC signature");
    // The signed text: method, decoded path without a trailing slash, the raw query, the scheme,
    // the timestamp and the list of header names.
    std::string text;
    std::string_view path = rawPath;
    std::optional<std::string> decodedPath;
    if (path.find('%') != std::string_view::npos && (decodedPath = platform::percentUnescape(rawPath)))
      path = *decodedPath;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::string_view headerNames = item(items, "h");
    text.reserve(req.method.size() + path.size() + rawQuery.size() + ts.size() + headerNames.size() + 16);
    text += req.method;
    text += ' ';
    text += path;
    if (!rawQuery.empty()) {
      text += '?';
      text += rawQuery;
    }
    text += " HTTP/1.1\n";
    text += ts;
    text += '\n';
    text += headerNames;
    text += '\n';
    unsigned char digest[kMaxRequestMacLength];
    const std::size_t length = requestMac(token->macAlgorithm == "hmac-sha-256", token->macKey, text, digest);
    char expected[(kMaxRequestMacLength + 2) / 3 * 4];
    const std::size_t expectedLength = base64Digest(digest, length, expected);
    if (!constantTimeEquals(std::string_view(expected, expectedLength), mac))
      throw unauthorized("Invalid MAC signature");
    const AccessTokenRecord& record = *token;
    return Principal{std::move(token), record};
  }
  if (platform::caseInsensitiveCompare(scheme, "Bearer") == 0) {
    auto token = store_->accessTokenByDigest(tokenDigest(rest));
    if (!token || token->tokenType != "Bearer") throw unauthorized("Unknown access token");
    checkLife(*token);
    const AccessTokenRecord& record = *token;
    return Principal{std::move(token), record};
  }
  throw unauthorized("Unsupported authorization scheme");
}

void Service::checkReadable(const ResourceSpec& spec, const std::optional<Principal>& principal) const {
  if (!principal) {
    if (!spec.publicRead) throw unauthorized("An access token is required");
    return;
  }
  const AccessTokenRecord& token = principal->token;
  if (token.username.empty()) throw notAuthorized("Client " + token.clientId, spec.name);
  if (!spec.users.empty() && std::find(spec.users.begin(), spec.users.end(), token.username) == spec.users.end())
    throw notAuthorized("User " + token.username, spec.name);
}

// Every step of every "$expand" path must name an expandable field, and the caller must be
// allowed to read each resource it reaches; credential resources are reached only directly.
void Service::checkExpansion(const ResourceSpec& spec, const std::vector<std::string>& paths,
                             const std::optional<Principal>& principal) const {
  const std::string who = principal ? "User " + principal->token.username : std::string("An anonymous caller");
  for (const std::string& path : paths) {
    ResourceSpec current = spec;
    for (const std::string& step : platform::componentsSeparatedByString(path, "/")) {
      const ColumnSpec* column = current.column(step);
      if (!column || column->expand.empty())
        throw ServiceError(400, "invalid_request", "Field '" + step + "' cannot be expanded");
      auto target = store_->resource(column->expand);
      if (!target) throw ServiceError(500, "server_error", "Resource '" + column->expand + "' is not defined");
      if (target->credentialQuery) throw notAuthorized(who, target->name);
      checkReadable(*target, principal);
      current = *target;
    }
  }
}

// Credential resources ("user_info"): every read names exactly one "username" by equality,
// with its password and the access key, all joined by AND; a caller reads only itself. The
// answer is the query narrowed to that user, or nullopt when the credentials do not match.
std::optional<ResourceQuery> Service::credentialQuery(const ResourceSpec& spec, ResourceQuery query,
                                                      const std::optional<Principal>& principal,
                                                      const httplib::Request& req, const std::string* id) {
  const QueryCondition* username = nullptr;
  const QueryCondition* password = nullptr;
  const QueryCondition* key = nullptr;
  std::vector<QueryCondition> rest;
  for (const QueryCondition& c : query.conditions) {
    if (c.orWithPrevious)
      throw ServiceError(400, "invalid_request", "Credential queries cannot join conditions with OR");
    const QueryCondition** slot = c.field == "username"   ? &username
                                  : c.field == "password" ? &password
                                  : c.field == "key"      ? &key
                                                          : nullptr;
    if (!slot) {
      rest.push_back(c);
      continue;
    }
    if (c.op != QueryOperator::Equal || *slot)
      throw ServiceError(400, "invalid_request", "Credential queries name one " + c.field + " by equality");
    *slot = &c;
  }
  if (!key || !constantTimeEquals(key->value, accessKey_)) throw notAuthorized("This access key", spec.name);
  if (!username || !password) throw notAuthorized("A query without credentials", spec.name);
  const std::string caller = principal ? principal->token.username : "";
  if (username->value != caller || (id && *id != caller)) return std::nullopt;
  if (!checkPassword(username->value, password->value, req.remote_addr)) return std::nullopt;
  QueryCondition own = *username;
  rest.insert(rest.begin(), own);
  query.conditions = std::move(rest);
  return query;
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
  if (parts.empty()) throw ServiceError(404, "not_found", "Nothing here");
  for (const std::string& p : parts)
    if (p.empty()) throw ServiceError(404, "not_found", "Nothing here");

  std::optional<Principal> principal = authenticate(req, rawPath, rawQuery);
  auto requireUser = [&](const std::string& what) -> const AccessTokenRecord& {
    if (!principal) throw unauthorized("An access token is required");
    if (principal->token.username.empty()) throw notAuthorized("Client " + principal->token.clientId, what);
    return principal->token;
  };
  // Responses to signed requests without a session cookie carry it.
  auto offerCookie = [&] {
    if (principal && !principal->token.session.empty() && cookieValue(req, kSessionCookie).empty() &&
        store_->sessionActive(principal->token.session))
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + principal->token.session + "; Path=/; HttpOnly");
  };
  auto parseQuery = [&]() { return parseTextQuery(rawQuery); };

  // Account operations.
  if (parts[0] == "logout" && parts.size() == 1 && req.method == "GET") {
    const AccessTokenRecord& token = requireUser("logout");
    auto query = parseForm(rawQuery);
    if (query.empty() || query.front().second != token.username)
      throw notAuthorized("User " + token.username, "logout");
    std::string session = cookieValue(req, kSessionCookie);
    if (session.empty() || !constantTimeEquals(session, token.session))
      throw ServiceError(400, "invalid_request", "No session cookie");
    store_->endSession(session);  // with every token of the session
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    sendJson(res, 200, Json{{"logout", true}});
    return;
  }
  if (parts.size() == 3 && (parts[2] == "forget_password" || parts[2] == "reset_password")) {
    if (!principal) throw unauthorized("An access token is required");
    if (parts[2] == "forget_password" && req.method == "GET") {
      // The same answer whether the user exists or not.
      sendJson(res, 200, Json{{"status", "sent"}});
      return;
    }
    if (parts[2] == "reset_password" && req.method == "PUT") {
      // A user's token changes only its own user's password; the app's client token (the
      // password reset before a login) has the existing password for its proof.
      const std::string& caller = principal->token.username;
      if (!caller.empty() && caller != parts[1]) throw notAuthorized("User " + caller, "the password of " + parts[1]);
      Json body = parseBody(req, kMaxPasswordBody, kSmallLimits);
      if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
      std::string oldPassword = passwordMember(body, "old");
      std::string newPassword = passwordMember(body, "new");
      if (newPassword.empty()) throw ServiceError(400, "invalid_request", "A new password is required");
      if (!platform::isValidUTF8(newPassword))
        throw ServiceError(400, "invalid_request", "Passwords must be UTF-8 text");
      if (!checkPassword(parts[1], oldPassword, req.remote_addr))
        throw ServiceError(400, "invalid_grant", "The existing password is wrong");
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
    checkReadable(*spec, principal);
  } else {
    const AccessTokenRecord& token = requireUser(spec->name);
    if (!spec->users.empty() && std::find(spec->users.begin(), spec->users.end(), token.username) == spec->users.end())
      throw notAuthorized("User " + token.username, spec->name);
  }
  // Credential resources are read-only.
  if (spec->credentialQuery && req.method != "GET") throw ServiceError(405, "invalid_request", "Method not allowed");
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
  const Writer* reading = writing ? writing : &nobody;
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
          res.set_header("Content-Range", "items */0");
          sendJson(res, 200, Json::array());
          return;
        }
        query = std::move(*own);
      }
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
      if (spec->credentialQuery && !credentialQuery(*spec, query, principal, req, &id))
        throw ServiceError(404, "not_found", spec->name + " " + id + " does not exist");
      auto record = store_->read(*spec, id, query.expand, reading);
      if (!record) throw ServiceError(404, "not_found", spec->name + " " + id + " does not exist");
      offerCookie();
      sendJson(res, 200, *record);
      return;
    }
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
  throw ServiceError(404, "not_found", "Nothing here");
}

// Likes are (resource_id, username) pairs; callers see one aggregate per resource: the
// count and whether they like it themselves. A caller adds or removes only its own like.
void Service::handleLikes(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts,
                          const ResourceSpec& spec, const std::optional<Principal>& principal,
                          const std::string& rawQuery) {
  const std::string caller = principal ? principal->token.username : std::string();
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
    Json summary = store_->likeSummary(resourceId(Json(parts[1])), caller);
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
    sendJson(res, added ? 201 : 200, summary);
    return;
  }
  if (parts.size() == 2 && req.method == "DELETE") {
    Json summary = store_->setLike(resourceId(Json(parts[1])), caller, false);
    offerCookie();
    sendJson(res, 200, summary);
    return;
  }
  throw ServiceError(405, "invalid_request", "Method not allowed");
}

}  // namespace service
