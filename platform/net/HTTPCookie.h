#pragma once

// Cookies and the shared in-memory cookie jar. Connections whose request has
// HTTPShouldHandleCookies send the jar's cookies for the URL (unless the request carries its
// own "Cookie" field) and store every "Set-Cookie" of the responses they receive, redirects
// and challenges included.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/HTTPHeaderFields.h"

namespace platform {

// Property keys of cookieWithProperties / properties() (the platform's values).
inline constexpr char kHTTPCookieName[] = "Name";
inline constexpr char kHTTPCookieValue[] = "Value";
inline constexpr char kHTTPCookieDomain[] = "Domain";
inline constexpr char kHTTPCookiePath[] = "Path";
inline constexpr char kHTTPCookieExpires[] = "Expires";      // a Date
inline constexpr char kHTTPCookieMaximumAge[] = "Max-Age";   // seconds, a number or string
inline constexpr char kHTTPCookieSecure[] = "Secure";        // present (any true value) = secure
inline constexpr char kHTTPCookieDiscard[] = "Discard";      // "TRUE" = session only
inline constexpr char kHTTPCookieOriginURL[] = "OriginURL";  // string; gives domain/path when absent
inline constexpr char kHTTPCookieVersion[] = "Version";
inline constexpr char kHTTPCookieHTTPOnly[] = "HttpOnly";

class HTTPCookie {
 public:
  // nullopt without a name, a value, or a domain (given or from the origin URL).
  static std::optional<HTTPCookie> cookieWithProperties(const Dictionary& properties);
  // The cookies of every "Set-Cookie" field (several may be joined with ", ") for the URL
  // that answered; malformed ones and ones for a foreign domain are skipped.
  static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const HTTPHeaderFields& headerFields, const Url& url);
  // {"Cookie": "a=1; b=2"}, or no field for no cookies.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  // A leading "." marks a cookie valid for subdomains; without it the cookie is host-only.
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  const std::optional<Date>& expiresDate() const { return expires_; }
  bool isSessionOnly() const { return !expires_.has_value(); }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  Dictionary properties() const;

  // Whether the cookie goes with a request for the URL (domain, path, secure; expiry is not
  // tested here).
  bool matchesURL(const Url& url) const;
  // Expired at the date (the one clock's now by default).
  bool isExpired(std::optional<Date> at = std::nullopt) const;

  // Same name, domain (case-insensitively) and path.
  friend bool operator==(const HTTPCookie& a, const HTTPCookie& b);

 private:
  std::string name_, value_, domain_, path_;
  std::optional<Date> expires_;
  bool secure_ = false;
  bool httpOnly_ = false;
};

// The shared jar: in memory only, emptied on every process reset. Thread-safe.
class HTTPCookieStorage {
 public:
  static HTTPCookieStorage& sharedHTTPCookieStorage();

  // Unexpired cookies in the order they were first stored.
  std::vector<HTTPCookie> cookies() const;
  // Unexpired cookies for the URL, longer paths first.
  std::vector<HTTPCookie> cookiesForURL(const Url& url) const;
  // Replaces a cookie with the same name, domain and path; an expired cookie deletes it.
  void setCookie(const HTTPCookie& cookie);
  void setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<Url>& url,
                  const std::optional<Url>& mainDocumentURL);
  void deleteCookie(const HTTPCookie& cookie);
  void deleteAllCookies();

 private:
  mutable std::mutex mutex_;
  std::vector<HTTPCookie> cookies_;
};

}  // namespace platform
