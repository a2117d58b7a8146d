/*
 * Parses Set-Cookie response fields into HTTPCookie values, builds the Cookie request field, and
 * keeps a process-wide cookie store. Each joined field is split into cookies. A cookie's name,
 * value and attributes go into a property Dictionary, which cookieWithProperties, the same route
 * callers use, turns into a cookie. A domain starting with '.' covers the host's subdomains, while
 * one without covers only that exact host. The store locks a mutex for each access and filters out
 * expired cookies when read. It replaces a cookie with the same name, domain and path, and is
 * emptied on process reset.
 */
#include "platform/net/HTTPCookie.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "platform/foundation/Sandbox.h"
#include "platform/net/HTTPText.h"

namespace platform {

namespace {

using net_internal::asciiLowercase;

// Trims spaces and tabs at the front, but also CR and LF at the back, so a field's trailing line
// end is dropped.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool isIPAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits a field that may hold several cookies joined with ",": a comma starts a new cookie
// only when "name=" follows it (a comma inside an Expires date is followed by the day).
std::vector<std::string> splitJoinedSetCookie(const std::string& field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != ',') continue;
    std::size_t j = i + 1;
    while (j < field.size() && (field[j] == ' ' || field[j] == '\t')) ++j;
    std::size_t k = j;
    while (k < field.size() && isTokenChar(field[k])) ++k;
    // After "GMT, b=2" the token "b" is followed by '=', so the field splits there. After a
    // weekday's comma the token is the day number followed by a space, so no split happens. The
    // split pieces keep their leading space, which parseSetCookie trims.
    if (k > j && k < field.size() && field[k] == '=') {
      out.push_back(field.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(field.substr(start));
  return out;
}

// RFC 6265 section 5.1.1 date parsing.
std::optional<Date> parseCookieDate(const std::string& text) {
  int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  auto isDelimiter = [](char c) {
    // Tab and the ASCII space and punctuation ranges separate tokens; digits, letters and ':' stay
    // inside tokens.
    unsigned char u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
           (u >= 0x7B && u <= 0x7E);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(text[i])) ++i;
    std::size_t b = i;
    while (i < text.size() && !isDelimiter(text[i])) ++i;
    std::string token = text.substr(b, i - b);
    if (token.empty()) continue;
    int h, m, s;
    char tail;
    // Each field is filled only once, by the first token that fits, and the time is tried first.
    // For example, "08:05:09" gives 8, 5 and 9; a trailing character after the seconds is
    // accepted.
    if (hour < 0 && std::sscanf(token.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) >= 3) {
      hour = h;
      minute = m;
      second = s;
      continue;
    }
    // A day is one or two digits; it is tried before the year, so in "9 Jun 85" the 9 becomes the
    // day and 85 the year.
    if (day < 0 && std::isdigit(static_cast<unsigned char>(token[0])) && token.size() <= 2 &&
        token.find_first_not_of("0123456789") == std::string::npos) {
      day = std::atoi(token.c_str());
      continue;
    }
    // Only the first three letters count, case-insensitively, so "June" and "JUN" both give month
    // index 5.
    if (month < 0 && token.size() >= 3) {
      std::string t = asciiLowercase(token.substr(0, 3));
      bool found = false;
      for (int mi = 0; mi < 12; ++mi) {
        if (t == months[mi]) {
          month = mi;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    if (year < 0 && token.size() >= 2 && token.size() <= 4 &&
        token.find_first_not_of("0123456789") == std::string::npos) {
      year = std::atoi(token.c_str());
      continue;
    }
  }
  // Two-digit years: 70–99 fall in the 1900s and 0–69 in the 2000s, so 85 becomes 1985 and 5
  // becomes 2005.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  // A three-digit year such as 999 fails the 1601 bound. Minute and second need no lower check,
  // because they are set only together with hour.
  if (day < 1 || day > 31 || month < 0 || year < 1601 || hour < 0 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, not local time.
  return Date{static_cast<double>(timegm(&tm))};
}

// The request path up to its last slash. "/a/b/c" gives "/a/b"; "/a", an empty path or a relative
// path gives "/".
std::string defaultPath(const Url& url) {
  std::string path = url.path();
  if (path.empty() || path[0] != '/') return "/";
  std::size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A prefix match that must end on a '/' boundary. Cookie path "/docs" matches "/docs" and
// "/docs/x" but not "/docsx"; "/docs/" matches "/docs/x".
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  return (!cookiePath.empty() && cookiePath.back() == '/') ||
         (requestPath.size() > cookiePath.size() && requestPath[cookiePath.size()] == '/');
}

// The host must end in "." plus the domain and must not be an IP address. "a.example.com" matches
// "example.com"; "badexample.com" does not.
bool domainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.' && !isIPAddress(host);
}

std::optional<HTTPCookie> parseSetCookie(const std::string& text, const Url& url);

}  // namespace

std::optional<HTTPCookie> HTTPCookie::cookieWithProperties(const Dictionary& properties) {
  const std::string* name = properties.get(kHTTPCookieName).asString();
  const Value& value = properties.get(kHTTPCookieValue);
  // A nonempty name is required. A value of any non-null kind is kept as its string form.
  if (!name || name->empty() || value.isNull()) return std::nullopt;
  HTTPCookie c;
  c.name_ = *name;
  c.value_ = value.stringValue();
  std::optional<Url> origin;
  if (const std::string* o = properties.get(kHTTPCookieOriginURL).asString()) origin = Url::URLWithString(*o);
  // An explicit domain is used lowercased. Without one, the origin URL's host is used; without
  // that, no cookie is made.
  if (const std::string* d = properties.get(kHTTPCookieDomain).asString(); d && !d->empty()) {
    c.domain_ = asciiLowercase(*d);
  } else if (origin && origin->host()) {
    c.domain_ = asciiLowercase(*origin->host());
  } else {
    return std::nullopt;
  }
  if (const std::string* p = properties.get(kHTTPCookiePath).asString(); p && !p->empty()) {
    c.path_ = *p;
  } else {
    c.path_ = origin ? defaultPath(*origin) : "/";
  }
  // Max-Age overrides Expires and counts from now, so 3600 expires an hour ahead. A zero or
  // negative value is already expired, which makes setCookie delete the stored match.
  const Value& maxAge = properties.get(kHTTPCookieMaximumAge);
  if (!maxAge.isNull()) {
    c.expires_ = Date{Date::now().timeIntervalSince1970 + maxAge.doubleValue()};
  } else if (auto d = properties.get(kHTTPCookieExpires).asDate()) {
    c.expires_ = *d;
  } else if (const std::string* s = properties.get(kHTTPCookieExpires).asString()) {
    c.expires_ = parseCookieDate(*s);
  }
  // Discard "TRUE" turns the cookie into a session cookie, one with no expiry, even when an expiry
  // was given.
  if (properties.get(kHTTPCookieDiscard).stringValue() == "TRUE") c.expires_.reset();
  const Value& secure = properties.get(kHTTPCookieSecure);
  // A string value is on unless it is exactly "FALSE"; any other kind of value is read with
  // boolValue.
  c.secure_ = !secure.isNull() && (secure.isString() ? (*secure.asString() != "FALSE") : secure.boolValue());
  const Value& httpOnly = properties.get(kHTTPCookieHTTPOnly);
  c.httpOnly_ = !httpOnly.isNull() && (httpOnly.isString() ? (*httpOnly.asString() != "FALSE") : httpOnly.boolValue());
  return c;
}

namespace {

std::optional<HTTPCookie> parseSetCookie(const std::string& text, const Url& url) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = text.find(';', start);
    parts.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // Every ';' splits the text, so the first part is the name=value pair and the rest are
  // attributes.
  std::string pair = parts[0];
  std::size_t eq = pair.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string name = trim(std::string_view(pair).substr(0, eq));
  std::string value = trim(std::string_view(pair).substr(eq + 1));
  if (name.empty()) return std::nullopt;
  // One pair of surrounding double quotes is removed, so "\"abc\"" becomes abc.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);

  std::string host = asciiLowercase(url.host().value_or(""));
  if (host.empty()) return std::nullopt;
  Dictionary props;
  props.set(kHTTPCookieName, Value(name));
  props.set(kHTTPCookieValue, Value(value));
  // The default domain has no leading dot, so the cookie matches only this host.
  std::string domain = host;
  std::string path;
  std::optional<double> maxAge;
  std::optional<Date> expires;
  bool secure = false, httpOnly = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string attr = parts[i];
    std::size_t aeq = attr.find('=');
    std::string key = asciiLowercase(trim(std::string_view(attr).substr(0, aeq)));
    std::string val = aeq == std::string::npos ? std::string() : trim(std::string_view(attr).substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      std::string d = asciiLowercase(val);
      if (d[0] == '.') d = d.substr(1);
      if (d.empty()) continue;
      // The attribute's leading dot is dropped before the check. The cookie is then stored with a
      // dot (except for an IP address), so matchesURL treats it as covering subdomains.
      if (!domainMatches(host, d)) return std::nullopt;  // a cookie for a foreign domain
      domain = (isIPAddress(d) ? d : "." + d);
    } else if (key == "path") {
      // A path not starting with '/' is discarded, leaving the URL's default path; a later Path
      // attribute replaces an earlier one.
      path = (!val.empty() && val[0] == '/') ? val : std::string();
    } else if (key == "max-age") {
      char* end = nullptr;
      double v = std::strtod(val.c_str(), &end);
      // Only a number filling the whole value is accepted: "3600" yes, "3600s" no.
      if (!val.empty() && end && *end == '\0') maxAge = v;
    } else if (key == "expires") {
      // An Expires value that cannot be parsed is ignored, keeping any earlier valid one.
      if (auto d = parseCookieDate(val)) expires = d;
    } else if (key == "secure") {
      secure = true;
    } else if (key == "httponly") {
      httpOnly = true;
    }
  }
  props.set(kHTTPCookieDomain, Value(domain));
  props.set(kHTTPCookiePath, Value(path.empty() ? defaultPath(url) : path));
  if (maxAge) {
    props.set(kHTTPCookieMaximumAge, Value(*maxAge));
  } else if (expires) {
    props.set(kHTTPCookieExpires, Value(*expires));
  }
  if (secure) props.set(kHTTPCookieSecure, Value("TRUE"));
  if (httpOnly) props.set(kHTTPCookieHTTPOnly, Value("TRUE"));
  return HTTPCookie::cookieWithProperties(props);
}

}  // namespace

std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields& headerFields,
                                                                    const Url& url) {
  std::vector<HTTPCookie> out;
  for (const auto& [name, value] : headerFields) {
    if (!headerNameEquals(name, "Set-Cookie")) continue;
    for (const std::string& one : splitJoinedSetCookie(value)) {
      // Pieces that cannot be parsed, or that name a foreign domain, are skipped.
      if (auto c = parseSetCookie(one, url)) out.push_back(*c);
    }
  }
  return out;
}

// Writes every cookie into one Cookie field as "name=value" pairs joined by "; ", in the given
// order and without quoting. Empty input gives no field.
HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies) {
  HTTPHeaderFields fields;
  if (cookies.empty()) return fields;
  std::string header;
  for (const auto& c : cookies) {
    if (!header.empty()) header += "; ";
    header += c.name() + "=" + c.value();
  }
  fields.set("Cookie", header);
  return fields;
}

Dictionary HTTPCookie::properties() const {
  Dictionary d;
  d.set(kHTTPCookieName, Value(name_));
  d.set(kHTTPCookieValue, Value(value_));
  d.set(kHTTPCookieDomain, Value(domain_));
  d.set(kHTTPCookiePath, Value(path_));
  if (expires_) d.set(kHTTPCookieExpires, Value(*expires_));
  // A missing expiry is written as Discard "TRUE", so passing these properties back to
  // cookieWithProperties yields a session cookie again.
  if (!expires_) d.set(kHTTPCookieDiscard, Value("TRUE"));
  if (secure_) d.set(kHTTPCookieSecure, Value("TRUE"));
  if (httpOnly_) d.set(kHTTPCookieHTTPOnly, Value("TRUE"));
  return d;
}

bool HTTPCookie::matchesURL(const Url& url) const {
  std::string host = asciiLowercase(url.host().value_or(""));
  if (host.empty()) return false;
  if (!domain_.empty() && domain_[0] == '.') {
    if (!domainMatches(host, domain_.substr(1))) return false;
  } else if (host != domain_) {
    return false;
  }
  const std::string urlPath = url.path();
  // An empty URL path is treated as "/", and a secure cookie requires the https scheme.
  if (!pathMatches(urlPath.empty() ? std::string(1, '/') : urlPath, path_)) return false;
  if (secure_ && asciiLowercase(url.scheme().value_or("")) != "https") return false;
  return true;
}

bool HTTPCookie::isExpired(std::optional<Date> at) const {
  if (!expires_) return false;
  Date now = at ? *at : Date::now();
  // A cookie whose expiry equals the given moment already counts as expired.
  return expires_->timeIntervalSince1970 <= now.timeIntervalSince1970;
}

bool operator==(const HTTPCookie& a, const HTTPCookie& b) {
  // Compares only name, domain (case-insensitively) and path, so setCookie replaces a stored
  // cookie even when its value or expiry differs.
  return a.name_ == b.name_ && asciiLowercase(a.domain_) == asciiLowercase(b.domain_) && a.path_ == b.path_;
}

HTTPCookieStorage& HTTPCookieStorage::sharedHTTPCookieStorage() {
  // Created on first use and never deleted; the process-reset hook empties it.
  static HTTPCookieStorage* storage = [] {
    auto* s = new HTTPCookieStorage();
    registerProcessReset([s] { s->deleteAllCookies(); });
    return s;
  }();
  return *storage;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HTTPCookie> out;
  Date now = Date::now();
  for (const auto& c : cookies_) {
    // Expired cookies are filtered out when read but stay stored until replaced or deleted.
    if (!c.isExpired(now)) out.push_back(c);
  }
  return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const Url& url) const {
  std::vector<HTTPCookie> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Date now = Date::now();
    for (const auto& c : cookies_) {
      if (!c.isExpired(now) && c.matchesURL(url)) out.push_back(c);
    }
  }
  // Longer paths come first; the stable sort keeps the storage order among cookies whose paths are
  // equally long.
  std::stable_sort(out.begin(), out.end(),
                   [](const HTTPCookie& a, const HTTPCookie& b) { return a.path().size() > b.path().size(); });
  return out;
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(cookies_.begin(), cookies_.end(), cookie);
  // Storing an already expired cookie deletes the stored equal one, so a response with Max-Age=0
  // removes a cookie.
  if (cookie.isExpired()) {
    if (it != cookies_.end()) cookies_.erase(it);
    return;
  }
  if (it != cookies_.end()) {
    *it = cookie;
  } else {
    cookies_.push_back(cookie);
  }
}

// Both URL arguments are ignored; each cookie is stored as setCookie stores it.
void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<Url>&,
                                   const std::optional<Url>&) {
  for (const auto& c : cookies) setCookie(c);
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(cookies_.begin(), cookies_.end(), cookie);
  if (it != cookies_.end()) cookies_.erase(it);
}

void HTTPCookieStorage::deleteAllCookies() {
  std::lock_guard<std::mutex> lock(mutex_);
  cookies_.clear();
}

namespace net_internal {
// HTTP dates are read with the same lenient cookie-date parser.
std::optional<Date> parseHTTPDate(const std::string& text) { return parseCookieDate(text); }
}  // namespace net_internal

}  // namespace platform
