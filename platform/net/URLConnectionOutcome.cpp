// How a transfer ends: the libcurl result and the response mode turned into the delegate's
// last callbacks (finish with the cache offer, failure with the platform's error code), or into
// a redirect, a challenge or a revalidated cached answer.

#include "platform/net/URLConnectionEngine.h"

#include <cerrno>

namespace platform::net_internal {

namespace {

// Maps a libcurl result to the platform's URL error code. Several curl codes share one platform
// code: every TLS handshake, cipher or certificate-file failure becomes
// kURLErrorSecureConnectionFailed, while a failed peer verification alone becomes
// kURLErrorServerCertificateUntrusted. Any code not listed, CURLE_OK included, gives
// kURLErrorUnknown.
long long urlErrorForCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    // HTTP/2 framing and stream errors count as a lost connection, the same as a send, receive or
    // partial-body failure.
    case CURLE_HTTP2_STREAM: return kURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return kURLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return kURLErrorCannotDecodeContentData;
    case CURLE_PEER_FAILED_VERIFICATION: return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return kURLErrorSecureConnectionFailed;
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_REMOTE_FILE_NOT_FOUND: return kURLErrorFileDoesNotExist;
    case CURLE_REMOTE_ACCESS_DENIED: return kURLErrorNoPermissionsToReadFile;
    case CURLE_LOGIN_DENIED: return kURLErrorUserAuthenticationRequired;
    case CURLE_READ_ERROR:
    // A failed read of the upload, or an upload that could not be rewound to be sent again, both
    // count as an exhausted request body stream.
    case CURLE_SEND_FAIL_REWIND: return kURLErrorRequestBodyStreamExhausted;
    case CURLE_TOO_MANY_REDIRECTS: return kURLErrorHTTPTooManyRedirects;
    default: return kURLErrorUnknown;
  }
}

}  // namespace

// Ends a cancelled transfer without any delegate callback. It drops the pending work, owner and
// challenge and marks the state done, so a later fail or complete returns at once before forget
// removes the state.
void Engine::abandon(const StatePtr& state) {
  releaseEasy(state);
  state->pending.clear();
  state->pendingOwner.reset();
  state->challenge.reset();
  state->done = true;
  forget(state);
}

// Queues a single connectionDidFailWithError. The done flag makes any later fail or complete a
// no-op, so a transfer never reports two endings.
void Engine::fail(const StatePtr& state, const Error& error) {
  if (state->done) return;
  state->done = true;
  queue(
      state,
      [error](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
        d.connectionDidFailWithError(c, error);
      },
      true);
  forget(state);
}

// Guarded by done like fail. A cache offer is built only while bytes were being collected for the
// cache and a response exists.
void Engine::complete(const StatePtr& state) {
  if (state->done) return;
  state->done = true;
  std::shared_ptr<CachedURLResponse> proposal;
  if (state->collectForCache && state->blockResponse) {
    std::string scheme = asciiLowercase(state->attempt->URL()->scheme().value_or(""));
    // A response fetched over https may be cached in memory only, while any other scheme gets
    // Allowed. The scheme is lowercased first, so "HTTPS" counts as https.
    proposal = CachedURLResponse::create(
        state->blockResponse, std::move(state->cacheBody), {},
        scheme == "https" ? URLCacheStoragePolicy::AllowedInMemoryOnly : URLCacheStoragePolicy::Allowed);
  }
  // When there is no offer, for example because deliverFinal turned collection off, only the
  // finish callback goes out.
  if (!proposal) {
    queue(
        state,
        [](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) { d.connectionDidFinishLoading(c); },
        true);
    forget(state);
    return;
  }
  // The request is kept for the cache only when there is an answer to offer it.
  std::shared_ptr<const URLRequest> request = state->attempt;
  bool asksCache = state->implements(URLConnectionDelegateMethod::WillCacheResponse);
  queue(
      state,
      [proposal, request = std::move(request), asksCache](const std::shared_ptr<URLConnection>& c,
                                                          URLConnectionDelegate& d) {
        // A delegate that implements willCacheResponse may replace the offer or return null to
        // refuse it. The answer is stored only when the shared cache stores responses, and always
        // before connectionDidFinishLoading.
        auto answer = asksCache ? d.connectionWillCacheResponse(c, proposal) : proposal;
        auto cache = URLCache::sharedURLCache();
        if (answer && cache->storesResponses()) cache->storeCachedResponse(answer, *request);
        d.connectionDidFinishLoading(c);
      },
      true);
  forget(state);
}

// Delivers an answer the engine already holds whole: a redirect the delegate declined, or a
// revalidated cached body. The body goes out as one data callback, and only when it is non-empty.
// Collection is switched off so that complete makes no cache offer for it.
void Engine::deliverFinal(const StatePtr& state, const std::shared_ptr<URLResponse>& response, Data body) {
  queue(state, [response](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    d.connectionDidReceiveResponse(c, response);
  });
  if (!body.empty()) {
    queue(state, [body = std::move(body)](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
      d.connectionDidReceiveData(c, body);
    });
  }
  state->collectForCache = false;
  complete(state);
}

// Decides how a finished transfer ends, checking in this order: cancellation, timeout, content
// decoding, the curl error, then the response mode. The redirect URL and OS errno are read before
// releaseEasy frees the handle.
void Engine::finishTransfer(const StatePtr& state, CURLcode result) {
  State& s = *state;
  bool timedOut = s.timedOut;
  // Read what is needed from the handle before it goes.
  s.curlRedirectURL.clear();
  if (s.easy) {
    char* target = nullptr;
    // Kept for handleRedirect, which falls back to libcurl's computed target when the Location
    // field does not parse against the request URL.
    if (curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) s.curlRedirectURL = target;
    if (!s.isHTTP && result == CURLE_OK) ensureNonHTTPResponse(s);
  }
  long osErrno = 0;
  // Fetched only for a failed connect. Otherwise osErrno stays 0, and the offline check below
  // cannot match.
  if (s.easy && result == CURLE_COULDNT_CONNECT) curl_easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &osErrno);
  releaseEasy(state);
  // Cancellation wins over every other outcome, so a cancelled transfer that also timed out
  // reports nothing.
  if (s.cancelled) {
    abandon(state);
    return;
  }
  if (timedOut) {
    fail(state, makeURLError(kURLErrorTimedOut, s.attempt->URL()));
    return;
  }
  // A truncated encoded body is an error only for a Stream-mode transfer that curl reported as
  // complete.
  if (s.decoder.failed() || (result == CURLE_OK && s.decoder.truncated() && s.mode == State::Mode::Stream)) {
    // Corrupt encoded data, or an encoded stream that stopped before its end.
    fail(state, makeURLError(kURLErrorCannotDecodeContentData, s.attempt->URL()));
    return;
  }
  if (result != CURLE_OK) {
    // When the failure came from reading the request body and the stream recorded an error, that
    // error is attached under kUnderlyingErrorKey instead of the curl code being mapped.
    if (s.bodyReadFailed && s.bodyStream && s.bodyStream->streamError()) {
      Error e = makeURLError(kURLErrorRequestBodyStreamExhausted, s.attempt->URL());
      e.userInfo.set(kUnderlyingErrorKey, toValue(*s.bodyStream->streamError()));
      fail(state, e);
      return;
    }
    // No route at all means this machine is offline, not that the host refused.
    long long code =
        (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? kURLErrorNotConnectedToInternet : urlErrorForCurlCode(result);
    // For example, CURLE_COULDNT_CONNECT with errno ENETUNREACH gives
    // kURLErrorNotConnectedToInternet. With ECONNREFUSED it stays kURLErrorCannotConnectToHost.
    Error e = makeURLError(code, s.attempt->URL());
    fail(state, e);
    return;
  }
  // Non-HTTP loads get no redirect, challenge or 304 handling. A response is made sure to exist,
  // and the load completes.
  if (!s.isHTTP) {
    ensureNonHTTPResponse(s);
    complete(state);
    return;
  }
  switch (s.mode) {
    case State::Mode::BufferRedirect: handleRedirect(state); return;
    case State::Mode::BufferChallenge: handleChallenge(state); return;
    case State::Mode::Undecided:
      // A transfer that ended without a complete header block.
      fail(state, makeURLError(kURLErrorBadServerResponse, s.attempt->URL()));
      return;
    case State::Mode::Stream: complete(state); return;
    case State::Mode::Revalidated: {
      // 304: the cached body with the fresh fields, and the cache learns them too.
      auto cached = s.revalidating;
      s.revalidating.reset();
      // The cached HTTP response is merged with the 304's fields and stored again with the cached
      // body, user info and storage policy. The mode then switches to Stream and the cached body
      // is delivered as if it had just been downloaded.
      auto response = revalidatedResponse(*asHTTPResponse(cached->response()), s.receivedHeaders(), s.attempt->URL());
      auto updated = CachedURLResponse::create(response, cached->data(), cached->userInfo(), cached->storagePolicy());
      URLCache::sharedURLCache()->storeCachedResponse(updated, *s.attempt);
      s.collectForCache = false;
      s.mode = State::Mode::Stream;
      deliverFinal(state, response, cached->data());
      return;
    }
  }
}

}  // namespace platform::net_internal
