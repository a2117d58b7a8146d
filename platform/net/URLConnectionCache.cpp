// Cache consultation before a transfer: a cached answer served as it is, a fresh one served
// without the network, a stale one with a validator asked about with a conditional GET; and the
// response a 304 answer makes of the cached one.

#include "platform/net/URLConnectionEngine.h"

#include <algorithm>
#include <cstdlib>

namespace platform::net_internal {

namespace {

// Seconds a response stays fresh from its Date (max-age, else Expires, else a tenth of the age
// Last-Modified gives); nullopt when the response says nothing, "no-cache" or "no-store".
std::optional<double> freshnessLifetime(const HTTPHeaderFields& headers) {
  std::string cc = asciiLowercase(headers.value("Cache-Control").value_or(""));
  if (cc.find("no-cache") != std::string::npos || cc.find("no-store") != std::string::npos) return std::nullopt;
  if (headerHasToken(headers, "Pragma", "no-cache") && cc.empty()) return std::nullopt;
  std::size_t at = cc.find("max-age");
  if (at != std::string::npos) {
    std::size_t pos = at + 7;
    while (pos < cc.size() && (cc[pos] == ' ' || cc[pos] == '=')) ++pos;
    if (pos < cc.size() && cc[pos] >= '0' && cc[pos] <= '9') return std::strtod(cc.c_str() + pos, nullptr);
  }
  auto date = net_internal::parseHTTPDate(headers.value("Date").value_or(""));
  if (auto expires = headers.value("Expires")) {
    auto when = net_internal::parseHTTPDate(*expires);
    if (!when || !date) return 0.0;
    return when->timeIntervalSinceDate(*date);
  }
  if (auto modified = headers.value("Last-Modified")) {
    auto when = net_internal::parseHTTPDate(*modified);
    if (when && date && *date > *when) return 0.1 * date->timeIntervalSinceDate(*when);
  }
  return std::nullopt;
}

// Whether a cached response may be served without asking the server.
bool isFresh(const HTTPURLResponse& response) {
  const auto& headers = response.allHeaderFields();
  auto lifetime = freshnessLifetime(headers);
  if (!lifetime || *lifetime <= 0) return false;
  auto date = net_internal::parseHTTPDate(headers.value("Date").value_or(""));
  if (!date) return false;
  double age = std::max(0.0, Date::now().timeIntervalSinceDate(*date));
  return age < *lifetime;
}

}  // namespace

// The cached response with the fields of a 304 answer laid over its own.
std::shared_ptr<HTTPURLResponse> revalidatedResponse(const HTTPURLResponse& cached, const HTTPHeaderFields& fresh,
                                                     const std::optional<Url>& url) {
  HTTPHeaderFields merged = cached.allHeaderFields();
  for (const auto& [name, value] : fresh) {
    // The body is the cached one: its framing fields stay.
    if (headerNameEquals(name, "Content-Length") || headerNameEquals(name, "Transfer-Encoding") ||
        headerNameEquals(name, "Content-Encoding") || headerNameEquals(name, "Connection")) {
      continue;
    }
    merged.set(name, value);
  }
  return HTTPURLResponse::create(url, cached.statusCode(), cached.HTTPVersion(), merged);
}

void Engine::attempt(const StatePtr& state) {
  const URLRequest& request = *state->attempt;
  if (!request.URL()) {
    fail(state, makeURLError(kURLErrorBadURL, std::nullopt));
    return;
  }
  const Url& url = *request.URL();
  std::string scheme = asciiLowercase(url.scheme().value_or(""));
  if (!isLoadableScheme(scheme)) {
    fail(state, makeURLError(kURLErrorUnsupportedURL, url));
    return;
  }
  if (isHTTPScheme(scheme) && !url.hasHost()) {
    fail(state, makeURLError(kURLErrorBadURL, url));
    return;
  }
  auto policy = request.cachePolicy();
  state->revalidating.reset();
  if (policy == URLRequestCachePolicy::ReturnCacheDataElseLoad ||
      policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
    auto cached = request.HTTPMethod() == "GET" && !URLCache::requestCarriesCredentials(request)
                      ? URLCache::sharedURLCache()->cachedResponseForRequest(request)
                      : nullptr;
    if (cached && cached->response()) {
      deliverFinal(state, cached->response(), cached->data());
      return;
    }
    if (policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
      fail(state, makeURLError(kURLErrorResourceUnavailable, url));
      return;
    }
  } else if ((policy == URLRequestCachePolicy::UseProtocolCachePolicy ||
              policy == URLRequestCachePolicy::ReloadRevalidatingCacheData) &&
             isHTTPScheme(scheme) && request.HTTPMethod() == "GET" && URLCache::sharedURLCache()->storesResponses() &&
             !URLCache::requestCarriesCredentials(request) &&
             !headerHasToken(request.allHTTPHeaderFields(), "Cache-Control", "no-")) {
    // (A cache that stores nothing is not asked: the request's checks are skipped with it.)
    auto cache = URLCache::sharedURLCache();
    auto cached = cache->cachedResponseForRequest(request);
    auto http = cached ? asHTTPResponse(cached->response()) : nullptr;
    if (http) {
      if (policy == URLRequestCachePolicy::UseProtocolCachePolicy && isFresh(*http)) {
        deliverFinal(state, http, cached->data());
        return;
      }
      const auto& headers = http->allHeaderFields();
      if (headers.value("ETag") || headers.value("Last-Modified")) state->revalidating = cached;
    }
  }
  beginTransfer(state);
}

}  // namespace platform::net_internal
