// One transfer's libcurl easy handle: its options made from the request (headers, cookies,
// body, credentials), and libcurl's callbacks: the header block parsed into a response, body
// bytes decoded and queued for the delegate with flow control, the request body read from its
// stream, upload progress.

#include "platform/net/URLConnectionEngine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/net/HTTPCookie.h"

namespace platform::net_internal {

// The URL string handed to libcurl: without user information (credentials are only sent in
// answer to a challenge) and without the fragment.
std::string transferURLString(const Url& url) {
  std::string s = url.absoluteString();
  std::size_t hash = s.find('#');
  if (hash != std::string::npos) s.erase(hash);
  std::size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    std::size_t authStart = scheme + 3;
    std::size_t authEnd = s.find_first_of("/?", authStart);
    if (authEnd == std::string::npos) authEnd = s.size();
    std::size_t at = s.rfind('@', authEnd);
    if (at != std::string::npos && at >= authStart) s.erase(authStart, at + 1 - authStart);
  }
  return s;
}

void Engine::beginTransfer(const StatePtr& state) {
  State& s = *state;
  const URLRequest& request = *s.attempt;
  const Url& url = *request.URL();
  std::string scheme = asciiLowercase(url.scheme().value_or(""));
  s.isHTTP = isHTTPScheme(scheme);
  s.handleCookies = request.HTTPShouldHandleCookies();
  s.status = 0;
  s.httpVersion.clear();
  s.headers.clear();
  s.headerBlockComplete = false;
  s.mode = State::Mode::Undecided;
  s.buffered.clear();
  s.blockResponse.reset();
  s.responseQueued = false;
  s.decoder.reset();
  s.collectForCache = false;
  s.cacheBody.clear();
  s.uploadSent = 0;
  s.uploadExpected = -1;
  s.timedOut = false;
  s.bodyReadFailed = false;
  s.timeoutSeconds = request.timeoutInterval() > 0 ? request.timeoutInterval() : URLRequest::kDefaultTimeoutInterval;
  s.lastActivity = SteadyClock::now();
  noteDeadline(s);
  s.attemptURL = transferURLString(url);

  s.plainTransfer = s.isHTTP && request.HTTPMethod() == "GET" && !request.allowsInvalidCertificates() &&
                    !s.credential && !request.HTTPBody() && !request.HTTPBodyStream();

  CURL* easy = nullptr;
  bool configured = false;
  if (!spareEasy_.empty()) {
    easy = spareEasy_.back().easy;
    configured = spareEasy_.back().configured;
    spareEasy_.pop_back();
    // Only an HTTP transfer sets again every option a plain GET left behind.
    if (configured && !s.isHTTP) {
      curl_easy_reset(easy);
      configured = false;
    }
  } else {
    easy = curl_easy_init();
  }
  if (!configured) setSharedOptions(easy);
  s.easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(easy, CURLOPT_URL, s.attemptURL.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &s);
  long connectMs = static_cast<long>(s.timeoutSeconds * 1000);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connectMs));
  if (request.allowsInvalidCertificates()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (s.isHTTP) {
    // The request's own lines (all but "Content-Length", which libcurl writes from the body), then
    // those the connection adds when the request has none: its decoders, the validators of a
    // cached answer, the cookies, and no "100-continue" for a body. The lines are written into
    // the engine's scratch lines (their room kept from transfer to transfer).
    std::size_t count = 0;
    auto append = [&](std::string_view name, std::string_view value) {
      if (count == headerLines_.size()) headerLines_.emplace_back();
      std::string& line = headerLines_[count++];
      line.assign(name);
      if (value.empty()) {
        line += headerNameEquals(name, "Expect") ? ':' : ';';
      } else {
        line += ": ";
        line += value;
      }
    };
    std::optional<long long> contentLength;
    bool hasAcceptEncoding = false, hasIfNoneMatch = false, hasIfModifiedSince = false, hasCookie = false,
         hasExpect = false;
    bool sawContentLength = false;
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
      if (name.size() == 14 && headerNameEquals(name, "Content-Length")) {
        if (!sawContentLength) {
          sawContentLength = true;
          std::string v = trimHTTPSpace(value);
          if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) contentLength = std::stoll(v);
        }
        continue;
      }
      // Told apart by length first: most fields are none of these.
      switch (name.size()) {
        case 6:
          hasCookie = hasCookie || headerNameEquals(name, "Cookie");
          hasExpect = hasExpect || headerNameEquals(name, "Expect");
          break;
        case 13: hasIfNoneMatch = hasIfNoneMatch || headerNameEquals(name, "If-None-Match"); break;
        case 15: hasAcceptEncoding = hasAcceptEncoding || headerNameEquals(name, "Accept-Encoding"); break;
        case 17: hasIfModifiedSince = hasIfModifiedSince || headerNameEquals(name, "If-Modified-Since"); break;
        default: break;
      }
      append(name, value);
    }
    if (!hasAcceptEncoding) append("Accept-Encoding", "gzip, deflate");
    if (s.revalidating) {
      const auto& cachedHeaders = asHTTPResponse(s.revalidating->response())->allHeaderFields();
      if (auto tag = cachedHeaders.value("ETag"); tag && !hasIfNoneMatch) append("If-None-Match", *tag);
      if (auto modified = cachedHeaders.value("Last-Modified"); modified && !hasIfModifiedSince) {
        append("If-Modified-Since", *modified);
      }
    }
    if (s.handleCookies && !hasCookie) {
      auto cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(url);
      for (const auto& [name, value] : HTTPCookie::requestHeaderFieldsWithCookies(cookies)) append(name, value);
    }
    // Only a body could make libcurl ask for "100-continue": a GET or HEAD needs no line that
    // turns it off (each header line given costs libcurl a pass over its own names).
    const bool mayHaveBody = request.HTTPMethod() != "GET" && request.HTTPMethod() != "HEAD";
    if (mayHaveBody && !hasExpect) append("Expect", "");
    // The list of an earlier transfer when it holds the same lines (a client's requests usually
    // share their fields): libcurl's list is then not built and freed again for each request.
    curl_slist* list = nullptr;
    auto sameLines = [&](const curl_slist* kept) {
      std::size_t i = 0;
      for (; kept && i < count; kept = kept->next, ++i) {
        if (headerLines_[i] != kept->data) return false;
      }
      return !kept && i == count;
    };
    if (spareHeaderList_ && sameLines(spareHeaderList_)) {
      list = spareHeaderList_;
      spareHeaderList_ = nullptr;
    } else {
      for (std::size_t i = 0; i < count; ++i) list = curl_slist_append(list, headerLines_[i].c_str());
    }
    s.headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    const std::string& method = request.HTTPMethod();
    bool bodyless = method == "GET" || method == "HEAD";
    const auto& body = request.HTTPBody();
    const auto& stream = request.HTTPBodyStream();
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    if (!bodyless && (body || stream || method == "POST")) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (stream) {
        s.bodyStream = stream;
        if (s.bodyStream->streamStatus() == StreamStatus::NotOpen) s.bodyStream->open();
        s.bodyStreamUsed = true;
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::readCallback);
        curl_easy_setopt(easy, CURLOPT_READDATA, &s);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Engine::seekCallback);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &s);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(contentLength.value_or(-1)));
        s.uploadExpected = contentLength.value_or(-1);
      } else if (body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
        s.uploadExpected = static_cast<long long>(body->size());
      } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        s.uploadExpected = 0;
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (!bodyless) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (s.credential) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, s.credential->user().c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, s.credential->password().c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH,
                       s.credentialMethod == kURLAuthenticationMethodHTTPDigest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    }
  }

  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    releaseEasy(state);
    fail(state, makeURLError(kURLErrorUnknown, request.URL()));
  }
}

// The options every transfer shares, set once per handle.
void Engine::setSharedOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp,file");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::headerCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::writeCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::xferinfoCallback);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  // Bodies are decoded here (ContentDecoder), not by libcurl.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

void Engine::releaseEasy(const StatePtr& state) {
  if (state->easy) {
    curl_multi_remove_handle(multi_, state->easy);
    // Kept for the next transfer: reusing a handle spares libcurl setting up its buffers again.
    // After a plain GET it keeps its options (the next transfer sets again all that a GET set);
    // after anything else it is reset, so that no option of this transfer reaches the next.
    if (spareEasy_.size() < kSpareEasyHandles) {
      const bool keepOptions = state->plainTransfer && !state->pausedForDelivery;
      if (!keepOptions) curl_easy_reset(state->easy);
      spareEasy_.push_back({state->easy, keepOptions});
    } else {
      curl_easy_cleanup(state->easy);
    }
    state->easy = nullptr;
  }
  if (state->headerList) {
    // One list is kept for a later transfer with the same lines.
    if (!spareHeaderList_) {
      spareHeaderList_ = state->headerList;
    } else {
      curl_slist_free_all(state->headerList);
    }
    state->headerList = nullptr;
  }
  state->pausedForDelivery = false;
}

void Engine::onHeaderBlockComplete(State& s) {
  s.headerBlockComplete = true;
  StatePtr state = s.shared_from_this();
  const Url& url = *s.attempt->URL();
  if (s.handleCookies) {
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(s.headers, url);
    for (const auto& c : cookies) HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(c);
  }
  // The block's fields and version go to the response, which keeps them from here on.
  auto response = HTTPURLResponse::create(s.attempt->URL(), s.status, std::move(s.httpVersion), std::move(s.headers));
  s.httpVersion.clear();
  s.headers.clear();
  s.blockResponse = response;
  const HTTPHeaderFields& headers = response->allHeaderFields();
  long code = s.status;
  if (const std::string* encoding = headers.find("Content-Encoding")) s.decoder.begin(*encoding);
  if (code == 304 && s.revalidating) {
    s.mode = State::Mode::Revalidated;
    return;
  }
  bool redirect =
      (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && headers.contains("Location");
  if (redirect) {
    s.mode = State::Mode::BufferRedirect;
    return;
  }
  if (code == 401 && parseWWWAuthenticate(headers.value("WWW-Authenticate").value_or(""))) {
    s.mode = State::Mode::BufferChallenge;
    return;
  }
  s.mode = State::Mode::Stream;
  s.responseQueued = true;
  queue(state, [response](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    d.connectionDidReceiveResponse(c, response);
  });
  if (s.attempt->HTTPMethod() == "GET") {
    auto cache = URLCache::sharedURLCache();
    bool wanted = s.implements(URLConnectionDelegateMethod::WillCacheResponse) || cache->storesResponses();
    // Answers that carry or set credentials, and those marked no-store either way, are never
    // offered to a cache (checked only when someone would keep the answer).
    auto keepable = [&] {
      std::string cc = asciiLowercase(headers.value("Cache-Control").value_or(""));
      return cc.find("no-store") == std::string::npos && !headers.contains("Set-Cookie") &&
             !URLCache::requestCarriesCredentials(*s.attempt) &&
             !headerHasToken(s.attempt->allHTTPHeaderFields(), "Cache-Control", "no-store");
    };
    if (wanted && keepable()) {
      s.collectForCache = true;
      s.cacheLimit = std::max<std::uint64_t>(cache->memoryCapacity(), cache->diskCapacity());
    }
  }
}

void Engine::ensureNonHTTPResponse(State& s) {
  if (s.responseQueued) return;
  s.responseQueued = true;
  s.mode = State::Mode::Stream;
  curl_off_t length = -1;
  if (s.easy) curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  auto response =
      std::make_shared<URLResponse>(s.attempt->URL(), std::nullopt, static_cast<long long>(length), std::nullopt);
  s.blockResponse = response;
  queue(s.shared_from_this(), [response](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    d.connectionDidReceiveResponse(c, response);
  });
}

void Engine::queueData(State& s, Data data) {
  long long n = static_cast<long long>(data.size());
  s.pendingBytes += n;
  StatePtr state = s.shared_from_this();
  Engine* engine = this;
  queue(state,
        [state, engine, data = std::move(data), n](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
          long long left = (state->pendingBytes -= n);
          if (state->pausedForDelivery && left < kResumeBelowBytes && !state->resumeRequested.exchange(true)) {
            engine->resume(state);
          }
          d.connectionDidReceiveData(c, data);
        });
}

namespace {

// The code after the version of a status line, read as strtol reads it (leading blanks, a sign,
// digits up to the first other byte) but within the line: libcurl's buffer has no terminator.
long parseStatusCode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  constexpr long kMost = std::numeric_limits<long>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (kMost - digit) / 10) return negative ? std::numeric_limits<long>::min() : kMost;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

size_t Engine::headerCallback(char* buffer, size_t size, size_t nitems, void* userdata) {
  State& s = *static_cast<State*>(userdata);
  size_t total = size * nitems;
  s.lastActivity = SteadyClock::now();
  if (!s.isHTTP) return total;
  std::string_view line(buffer, total);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    s.headers.clear();
    s.headerBlockComplete = false;
    s.mode = State::Mode::Undecided;
    s.buffered.clear();
    s.decoder.reset();
    const std::string_view status = trimmedHTTPSpace(line);
    const std::size_t sp = status.find(' ');
    s.httpVersion.assign(status.substr(0, sp));
    s.status = sp == std::string_view::npos ? 0 : parseStatusCode(status.substr(sp + 1));
    return total;
  }
  const std::string_view text = trimmedHTTPSpace(line);
  if (text.empty()) {
    if (s.status >= 100 && s.status < 200) return total;  // interim response
    if (!s.headerBlockComplete && s.status > 0) s.engine->onHeaderBlockComplete(s);
    return total;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !s.headers.empty()) {
    auto last = s.headers.fields().back();
    s.headers.set(last.first, last.second + " " + std::string(text));
    return total;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return total;
  // A response's usual handful of fields in one allocation.
  if (s.headers.empty()) s.headers.reserve(8);
  s.headers.add(trimmedHTTPSpace(text.substr(0, colon)), trimmedHTTPSpace(text.substr(colon + 1)), ", ");
  return total;
}

size_t Engine::writeCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  State& s = *static_cast<State*>(userdata);
  size_t total = size * nmemb;
  s.lastActivity = SteadyClock::now();
  if (s.cancelled) return CURL_WRITEFUNC_ERROR;
  if (!s.isHTTP) s.engine->ensureNonHTTPResponse(s);
  if (s.mode == State::Mode::Undecided || s.mode == State::Mode::Revalidated) return total;
  if (s.mode == State::Mode::Stream && s.pendingBytes.load() >= kPauseAboveBytes) {
    s.pausedForDelivery = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  Data chunk;
  if (s.decoder.active()) {
    if (!s.decoder.decode(ptr, total, chunk)) return CURL_WRITEFUNC_ERROR;
  } else {
    chunk.assign(reinterpret_cast<std::uint8_t*>(ptr), reinterpret_cast<std::uint8_t*>(ptr) + total);
  }
  if (s.mode == State::Mode::BufferRedirect || s.mode == State::Mode::BufferChallenge) {
    s.buffered.insert(s.buffered.end(), chunk.begin(), chunk.end());
    return total;
  }
  if (chunk.empty()) return total;
  if (s.collectForCache) {
    if (s.cacheBody.size() + total > s.cacheLimit) {
      s.collectForCache = false;
      s.cacheBody.clear();
      s.cacheBody.shrink_to_fit();
    } else {
      s.cacheBody.insert(s.cacheBody.end(), chunk.begin(), chunk.end());
    }
  }
  s.engine->queueData(s, std::move(chunk));
  return total;
}

size_t Engine::readCallback(char* buffer, size_t size, size_t nitems, void* userdata) {
  State& s = *static_cast<State*>(userdata);
  s.lastActivity = SteadyClock::now();
  if (!s.bodyStream) return 0;
  if (s.bodyStream->streamStatus() == StreamStatus::AtEnd) return 0;
  long long n = s.bodyStream->read(reinterpret_cast<std::uint8_t*>(buffer), size * nitems);
  if (n < 0) {
    s.bodyReadFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int Engine::seekCallback(void* userdata, curl_off_t offset, int origin) {
  State& s = *static_cast<State*>(userdata);
  if (offset != 0 || origin != SEEK_SET || !s.bodyStream) return CURL_SEEKFUNC_CANTSEEK;
  auto fresh = s.bodyStream->copy();
  if (!fresh) return CURL_SEEKFUNC_CANTSEEK;
  fresh->open();
  s.bodyStream = fresh;
  s.uploadSent = 0;
  return CURL_SEEKFUNC_OK;
}

int Engine::xferinfoCallback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  State& s = *static_cast<State*>(clientp);
  if (s.cancelled) return 1;
  long long sent = static_cast<long long>(ulnow);
  if (sent > s.uploadSent) {
    long long delta = sent - s.uploadSent;
    s.uploadSent = sent;
    s.lastActivity = SteadyClock::now();
    if (s.implements(URLConnectionDelegateMethod::DidSendBodyData)) {
      long long expected = s.uploadExpected;
      s.engine->queue(s.shared_from_this(),
                      [delta, sent, expected](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
                        d.connectionDidSendBodyData(c, delta, sent, expected);
                      });
    }
  }
  return 0;
}

}  // namespace platform::net_internal
