#pragma once

// What the service's handlers share: reading a request (forms, queries, JSON bodies, dates,
// cookies) and writing an answer or an OAuth error, with the bounds on request bodies.

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/JsonBody.h"
#include "service/QueryLanguage.h"
#include "service/Service.h"
#include "service/ServiceStore.h"

namespace service {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kSessionCookie = "TVSESSION";

// Bounds on request bodies, per endpoint.
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;  // the largest any endpoint takes
inline constexpr std::size_t kMaxFormBody = 16 * 1024;           // token and revocation forms
inline constexpr std::size_t kMaxRecordBody = 1024 * 1024;       // one record
inline constexpr std::size_t kMaxPasswordBody = 16 * 1024;       // password reset
inline const JsonLimits kRecordLimits{512, 1000, 100000};
inline const JsonLimits kChangeSetLimits{512, 1000, 1000000};
inline const JsonLimits kSmallLimits{16, 16, 64};
inline constexpr std::size_t kMaxLikeIdBytes = 256;

// The caller a signed request names: its access token, held for the request.
struct Service::Principal {
  std::shared_ptr<const AccessTokenRecord> held;
  const AccessTokenRecord& token;  // *held
};

double serviceNow();

// An answer's JSON text, moved into the response rather than copied.
void sendJsonText(httplib::Response& res, int status, std::string text);
void sendJson(httplib::Response& res, int status, const Json& body);
void sendError(httplib::Response& res, const ServiceError& error);
ServiceError unauthorized(const std::string& description);
ServiceError notAuthorized(const std::string& who, const std::string& what);
ServiceError tooLarge();

// application/x-www-form-urlencoded
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& body);
std::string formValue(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name);
// Where the token endpoint counts a grant type: 0 "password", 1 "refresh_token",
// 2 "client_credentials", 3 any other.
std::size_t grantKind(std::string_view grantType);
// HTTP date of "If-Unmodified-Since", e.g. "Tue, 04 Mar 2014 08:05:09 GMT".
std::optional<double> httpDate(const httplib::Request& req);
// The query language of a request, all of its text UTF-8.
ResourceQuery parseTextQuery(const std::string& rawQuery);
Json parseBody(const httplib::Request& req, std::size_t maxBytes, const JsonLimits& limits);
// The largest body each endpoint takes (its path decides; the method too for the records).
std::size_t bodyLimit(std::string_view method, std::string_view path);
// "host", "host:port", "[v6]:port": what a Host header may hold.
bool validHost(std::string_view host);
// A member "password" of the object member `name` ("" when absent); 400 for other types.
std::string passwordMember(const Json& body, const char* name);
// The value of one cookie in the "Cookie" header, or "".
std::string cookieValue(const httplib::Request& req, const std::string& name);

}  // namespace service
