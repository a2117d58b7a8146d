// Redirects, followed by the connection itself: the next request (method and body per status,
// credentials and cookies dropped for another origin, never from https to http), the delegate
// asked when it wants to be, the request body sent again from a fresh stream.

#include "platform/net/URLConnectionEngine.h"

namespace platform::net_internal {

void Engine::handleRedirect(const StatePtr& state) {
  State& s = *state;
  const Url& from = *s.attempt->URL();
  if (++s.redirects > kMaxRedirects) {
    fail(state, makeURLError(kURLErrorHTTPTooManyRedirects, from));
    return;
  }
  std::string location = trimHTTPSpace(s.receivedHeaders().value("Location").value_or(""));
  std::optional<Url> target = Url::URLWithString(location, from);
  if (!target && !s.curlRedirectURL.empty()) target = Url::URLWithString(s.curlRedirectURL);
  if (!target) {
    fail(state, makeURLError(kURLErrorBadURL, from));
    return;
  }
  std::string targetScheme = asciiLowercase(target->scheme().value_or(""));
  std::string fromScheme = asciiLowercase(from.scheme().value_or(""));
  if (!isHTTPScheme(targetScheme)) {
    fail(state, makeURLError(kURLErrorUnsupportedURL, *target));
    return;
  }
  // What was sent over TLS is never sent again in the clear.
  if (fromScheme == "https" && targetScheme == "http") {
    fail(state, makeURLError(kURLErrorAppTransportSecurityRequiresSecureConnection, *target));
    return;
  }
  URLRequest next = *s.attempt;
  next.setURL(target);
  long code = s.status;
  const std::string& method = next.HTTPMethod();
  bool toGet =
      (code == 303 && method != "GET" && method != "HEAD") || ((code == 301 || code == 302) && method == "POST");
  auto dropBody = [&next] {
    next.setHTTPBody(std::nullopt);
    next.setHTTPBodyStream(nullptr);
    next.setValueForHTTPHeaderField(std::nullopt, "Content-Type");
    next.setValueForHTTPHeaderField(std::nullopt, "Content-Length");
  };
  if (toGet) {
    next.setHTTPMethod("GET");
    dropBody();
  }
  bool otherOrigin =
      asciiLowercase(target->host().value_or("")) != asciiLowercase(from.host().value_or("")) ||
      target->port().value_or(defaultPort(targetScheme)) != from.port().value_or(defaultPort(fromScheme)) ||
      targetScheme != fromScheme;
  if (otherOrigin) {
    // Credentials and the body were meant for the server that redirected, not for another one:
    // no authorization, no cookie field of the caller (the cookie store still adds the new
    // host's own cookies), no answered credential, no user information in the URL, no body.
    s.credential.reset();
    s.credentialSpace.reset();
    for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"}) {
      next.setValueForHTTPHeaderField(std::nullopt, field);
    }
    if (target->user() || target->password()) {
      if (auto bare = Url::URLWithString(transferURLString(*target))) next.setURL(bare);
    }
    if (next.HTTPBody() || next.HTTPBodyStream()) dropBody();
  }
  Data body = std::move(s.buffered);
  if (!s.implements(URLConnectionDelegateMethod::WillSendRequest)) {
    answerRedirect(state, next);
    return;
  }
  auto redirectResponse = s.blockResponse;
  s.buffered = std::move(body);  // kept in case the delegate stops here
  queue(state,
        [this, state, next, redirectResponse](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
          auto answer = d.connectionWillSendRequest(c, next, redirectResponse);
          command([this, state, answer] { answerRedirect(state, answer); });
        });
}

void Engine::answerRedirect(const StatePtr& state, std::optional<URLRequest> request) {
  if (state->cancelled || state->done) return;
  if (!request) {
    deliverFinal(state, state->blockResponse, std::move(state->buffered));
    return;
  }
  auto next = std::make_shared<const URLRequest>(std::move(*request));
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current = next;
  }
  state->attempt = std::move(next);
  resend(state);
}

// Sends the attempt's request again, with a fresh body stream when the old one was consumed.
void Engine::resend(const StatePtr& state) {
  State& s = *state;
  const auto& stream = s.attempt->HTTPBodyStream();
  if (stream && stream == s.bodyStream && s.bodyStreamUsed) {
    if (s.implements(URLConnectionDelegateMethod::NeedNewBodyStream)) {
      URLRequest request = *s.attempt;
      queue(state, [this, state, request](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
        auto fresh = d.connectionNeedNewBodyStream(c, request);
        command([this, state, fresh] { answerBodyStream(state, fresh); });
      });
    } else {
      answerBodyStream(state, stream->copy());
    }
    return;
  }
  s.bodyStream.reset();
  s.bodyStreamUsed = false;
  attempt(state);
}

void Engine::answerBodyStream(const StatePtr& state, std::shared_ptr<InputStream> stream) {
  if (state->cancelled || state->done) return;
  if (!stream) {
    fail(state, makeURLError(kURLErrorRequestBodyStreamExhausted, state->attempt->URL()));
    return;
  }
  auto withStream = [&](const URLRequest& request) {
    auto changed = std::make_shared<URLRequest>(request);
    changed->setHTTPBodyStream(stream);
    return std::shared_ptr<const URLRequest>(std::move(changed));
  };
  state->attempt = withStream(*state->attempt);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current = withStream(*state->current);
  }
  state->bodyStream.reset();
  state->bodyStreamUsed = false;
  attempt(state);
}

}  // namespace platform::net_internal
