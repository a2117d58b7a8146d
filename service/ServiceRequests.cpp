/*
 * Helpers that the service's handlers call to read requests and write answers. Readers decode
 * forms, cookies, If-Unmodified-Since dates, query-language text and JSON bodies. Any malformed
 * input throws ServiceError carrying the HTTP status and OAuth error code. sendError turns a
 * ServiceError into a JSON answer, and bodyLimit chooses each endpoint's body bound before
 * parseBody enforces it.
 */
#include "service/ServiceRequests.h"

#include <algorithm>
#include <iterator>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/TimeZone.h"

namespace service {

double serviceNow() { return platform::Clock::current()->now().timeIntervalSince1970; }

void sendJsonText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.body = std::move(text);
  res.set_header("Content-Type", kJsonType);
}

void sendJson(httplib::Response& res, int status, const Json& body) { sendJsonText(res, status, dumpJson(body)); }

void sendError(httplib::Response& res, const ServiceError& error) {
  sendJson(res, error.status(), error.body());
  for (const auto& [name, value] : error.headers()) res.set_header(name, value);
  // A 401 gets a MAC challenge that names the error's own code, unless the error's headers already
  // set one. This runs after those headers are copied, so theirs wins.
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
  // '+' becomes a space before percent-decoding, so an encoded "%2B" still decodes to '+'.
  auto decode = [](std::string text) {
    for (char& c : text)
      if (c == '+') c = ' ';
    auto decoded = platform::percentUnescape(text);
    if (!decoded) throw ServiceError(400, "invalid_request", "Malformed form encoding");
    return *decoded;
  };
  std::size_t start = 0;
  // The "<=" lets the last pair after the final '&' be read. Empty pairs are skipped, so "a=1&&b"
  // gives (a, "1") and (b, ""), and an empty body gives nothing.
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

std::size_t grantKind(std::string_view grantType) {
  static constexpr std::string_view kKnown[] = {"password", "refresh_token", "client_credentials"};
  // The index of the match, or 3 (the end distance) for unknown types.
  return static_cast<std::size_t>(std::find(std::begin(kKnown), std::end(kKnown), grantType) - std::begin(kKnown));
}

std::optional<double> httpDate(const httplib::Request& req) {
  if (!req.has_header("If-Unmodified-Since")) return std::nullopt;
  // Built once with a POSIX locale and GMT, so parsing follows neither the process locale nor its
  // time zone.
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
  // Each text piece is checked, and the first piece that is not UTF-8 throws 400.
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
  // Trailing slashes are dropped before the last step is taken. For example, "/api/items/" yields
  // "items", which gets kMaxRecordBody for POST and PUT, and "/oauth/token" yields "token", which
  // gets kMaxFormBody.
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
    // OR-ing 0x20 folds ASCII upper-case letters onto lower case, so a single range covers both.
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!(alnum || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
  }
  return true;
}

std::string passwordMember(const Json& body, const char* name) {
  // A null member is treated as absent, so both give "" rather than an error.
  if (!body.contains(name) || body[name].is_null()) return "";
  const Json& member = body[name];
  if (!member.is_object())
    throw ServiceError(400, "invalid_request", std::string("\"") + name + "\" must be an object");
  if (!member.contains("password") || member["password"].is_null()) return "";
  if (!member["password"].is_string())
    throw ServiceError(400, "invalid_request", std::string("\"") + name + "/password\" must be text");
  return member["password"].get<std::string>();
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
  for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    for (const std::string& part : platform::componentsSeparatedByString(req.get_header_value("Cookie", i), ";")) {
      std::string item = platform::trimWhitespace(part);
      // The name must be followed by '=', so "TVSESSIONX=..." does not match "TVSESSION". The
      // first match across all Cookie headers wins.
      if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
        return item.substr(name.size() + 1);
    }
  }
  return "";
}

}  // namespace service
