#include <cerrno>
#include "platform/net/URLConnection.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Thread.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/foundation/Sandbox.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPText.h"

namespace platform {

namespace {

using net_internal::asciiLowercase;
using net_internal::trimHTTPSpace;

using SteadyClock = std::chrono::steady_clock;

// Received bytes waiting for the delegate beyond which a transfer is paused (flow control), and
// the level at which it resumes.
constexpr long long kPauseAboveBytes = 8 * 1024 * 1024;
constexpr long long kResumeBelowBytes = 2 * 1024 * 1024;
constexpr int kMaxRedirects = 16;
const char* const kSynchronousMode = "TollivanceURLConnectionSynchronousMode";

bool isHTTPScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool isLoadableScheme(const std::string& scheme) {
  return isHTTPScheme(scheme) || scheme == "ftp" || scheme == "file";
}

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

int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "ftp" ? 21 : 80; }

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
    case CURLE_SEND_FAIL_REWIND: return kURLErrorRequestBodyStreamExhausted;
    case CURLE_TOO_MANY_REDIRECTS: return kURLErrorHTTPTooManyRedirects;
    default: return kURLErrorUnknown;
  }
}

// One inflating stage of a content decoding: "gzip" or "deflate" (zlib wrapper, or raw deflate
// when the wrapper is missing).
class InflateStage {
 public:
  explicit InflateStage(bool gzip) : gzip_(gzip) {}
  InflateStage(const InflateStage&) = delete;
  InflateStage& operator=(const InflateStage&) = delete;
  ~InflateStage() {
    if (open_) inflateEnd(&z_);
  }
  bool failed() const { return failed_; }
  bool truncated() const { return !failed_ && received_ && !ended_; }

  bool decode(const std::uint8_t* data, std::size_t size, Data& out) {
    if (failed_) return false;
    if (size == 0) return true;
    received_ = true;
    if (!open_ && !open(gzip_ ? 16 + MAX_WBITS : MAX_WBITS)) return fail();
    std::size_t offset = 0;
    std::uint8_t buffer[16384];
    while (offset < size) {
      if (ended_) {
        // Another gzip member may follow; anything after a deflate stream is ignored.
        if (!gzip_) return true;
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_in = const_cast<Bytef*>(data + offset);
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(size - offset, 1u << 30));
      const uInt offered = z_.avail_in;
      int rc;
      do {
        z_.next_out = buffer;
        z_.avail_out = sizeof buffer;
        rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_DATA_ERROR && !gzip_ && !triedRaw_ && z_.total_out == 0 && consumedBefore_ == 0) {
          // A "deflate" body without the zlib wrapper: read it again as raw deflate.
          triedRaw_ = true;
          inflateEnd(&z_);
          open_ = false;
          if (!open(-MAX_WBITS)) return fail();
          return decode(data, size, out);
        }
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail();
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z_.avail_out));
        if (rc == Z_STREAM_END) {
          ended_ = true;
          break;
        }
      } while (z_.avail_out == 0 || (z_.avail_in > 0 && rc == Z_OK));
      const std::size_t used = offered - z_.avail_in;
      if (used == 0 && !ended_) return fail();
      offset += used;
      consumedBefore_ += used;
    }
    return true;
  }

 private:
  bool open(int windowBits) {
    z_ = z_stream{};
    open_ = inflateInit2(&z_, windowBits) == Z_OK;
    return open_;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  z_stream z_{};
  bool gzip_;
  bool open_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool received_ = false;
  bool triedRaw_ = false;
  std::size_t consumedBefore_ = 0;
};

// Transparent content decoding of "gzip" and "deflate" bodies (stacked ones too) with zlib.
// Decoding here rather than inside libcurl lets a stream that stops before its end be told
// from a complete one.
class ContentDecoder {
 public:
  // Starts decoding for a "Content-Encoding" value; false (the body passes as it is) for
  // identity or when any coding is one this layer does not undo.
  bool begin(const std::string& contentEncoding) {
    reset();
    std::vector<std::unique_ptr<InflateStage>> stages;
    std::size_t start = 0;
    while (start <= contentEncoding.size()) {
      std::size_t comma = contentEncoding.find(',', start);
      if (comma == std::string::npos) comma = contentEncoding.size();
      std::string coding = asciiLowercase(trimHTTPSpace(std::string_view(contentEncoding).substr(start, comma - start)));
      start = comma + 1;
      if (coding.empty() || coding == "identity") continue;
      if (coding != "gzip" && coding != "x-gzip" && coding != "deflate") return false;
      // Codings are listed in the order they were applied: undone last to first.
      stages.insert(stages.begin(), std::make_unique<InflateStage>(coding != "deflate"));
    }
    stages_ = std::move(stages);
    return !stages_.empty();
  }
  bool active() const { return !stages_.empty(); }
  bool failed() const {
    for (const auto& stage : stages_) {
      if (stage->failed()) return true;
    }
    return false;
  }
  // Whether input arrived and a stream did not reach its end.
  bool truncated() const {
    for (const auto& stage : stages_) {
      if (stage->truncated()) return true;
    }
    return false;
  }
  // Decodes a chunk; false on corrupt data.
  bool decode(const char* data, std::size_t size, Data& out) {
    Data current(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
    for (auto& stage : stages_) {
      Data next;
      if (!stage->decode(current.data(), current.size(), next)) return false;
      current = std::move(next);
    }
    out = std::move(current);
    return true;
  }
  void reset() { stages_.clear(); }

 private:
  std::vector<std::unique_ptr<InflateStage>> stages_;
};

bool headerHasToken(const HTTPHeaderFields& headers, const char* field, const char* token) {
  return asciiLowercase(headers.value(field).value_or("")).find(token) != std::string::npos;
}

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

// One challenge of a "WWW-Authenticate" field that we can answer: Digest before Basic.
struct ChallengeInfo {
  std::string method;  // kURLAuthenticationMethodHTTPBasic / Digest
  std::optional<std::string> realm;
};

std::optional<ChallengeInfo> parseWWWAuthenticate(const std::string& field) {
  // Several challenges may be joined with ", "; a scheme name starts the field or follows a
  // comma and is followed by a space (or ends the field).
  struct Found {
    std::string scheme;
    std::size_t paramsStart;
  };
  std::vector<Found> found;
  std::size_t i = 0;
  while (i <= field.size()) {
    std::size_t b = i;
    while (b < field.size() && (field[b] == ' ' || field[b] == ',')) ++b;
    std::size_t e = b;
    while (e < field.size() && field[e] != ' ' && field[e] != ',' && field[e] != '=') ++e;
    if (e > b && (e == field.size() || field[e] == ' ')) {
      std::string scheme = asciiLowercase(field.substr(b, e - b));
      if (scheme == "basic" || scheme == "digest") found.push_back({scheme, e});
    }
    std::size_t comma = field.find(',', e);
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  const Found* chosen = nullptr;
  for (const auto& f : found) {
    if (f.scheme == "digest") {
      chosen = &f;
      break;
    }
  }
  if (!chosen) {
    for (const auto& f : found) {
      if (f.scheme == "basic") {
        chosen = &f;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  ChallengeInfo info;
  info.method = chosen->scheme == "digest" ? kURLAuthenticationMethodHTTPDigest : kURLAuthenticationMethodHTTPBasic;
  std::string lowerField = asciiLowercase(field);
  std::size_t r = lowerField.find("realm=", chosen->paramsStart);
  if (r != std::string::npos) {
    std::size_t v = r + 6;
    if (v < field.size() && field[v] == '"') {
      std::size_t end = field.find('"', v + 1);
      info.realm = field.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
    } else {
      std::size_t end = field.find_first_of(", ", v);
      info.realm = field.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
  }
  return info;
}

class Engine;
class TransferWaiter;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection state. Fields under "engine" are touched only on the transfer thread.

struct URLConnection::State : public URLAuthenticationChallengeSender,
                              public std::enable_shared_from_this<URLConnection::State> {
  using Callback = std::function<void(const std::shared_ptr<URLConnection>&, URLConnectionDelegate&)>;
  struct Event {
    Callback fn;
    bool terminal = false;
  };

  URLRequest original;
  std::weak_ptr<URLConnection> self;

  mutable std::mutex mutex;
  std::shared_ptr<URLConnectionDelegate> delegate;
  URLRequest current;
  std::vector<std::pair<std::shared_ptr<RunLoop>, std::vector<std::string>>> schedule;
  bool started = false;
  std::atomic<bool> cancelled{false};
  std::bitset<8> implemented;

  // Flow control between the transfer thread and the delegate's loop.
  std::atomic<long long> pendingBytes{0};
  std::atomic<bool> pausedForDelivery{false};
  std::atomic<bool> resumeRequested{false};

  // --- engine ---
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  URLRequest attempt;  // the request of the running transfer
  std::string attemptURL;
  std::shared_ptr<InputStream> bodyStream;
  bool bodyStreamUsed = false;
  bool bodyReadFailed = false;
  bool isHTTP = false;
  bool handleCookies = true;
  // response parsing
  long status = 0;
  std::string httpVersion;
  HTTPHeaderFields headers;
  bool headerBlockComplete = false;
  enum class Mode { Undecided, Stream, BufferRedirect, BufferChallenge, Revalidated } mode = Mode::Undecided;
  ContentDecoder decoder;
  // The cached response this transfer asks the server to confirm (conditional GET).
  std::shared_ptr<CachedURLResponse> revalidating;
  Data buffered;
  std::shared_ptr<URLResponse> blockResponse;
  bool responseQueued = false;
  // caching
  bool collectForCache = false;
  std::uint64_t cacheLimit = 0;
  Data cacheBody;
  // redirects and authentication
  int redirects = 0;
  std::optional<URLCredential> credential;
  std::string credentialMethod;
  std::optional<URLProtectionSpace> credentialSpace;
  long credentialFailures = 0;
  std::optional<URLAuthenticationChallenge> challenge;
  std::shared_ptr<HTTPURLResponse> challengeResponse;
  Data challengeBody;
  bool challengeUseStorage = true;
  unsigned long long challengeCounter = 0;
  // progress and time-out
  long long uploadSent = 0;
  long long uploadExpected = -1;
  SteadyClock::time_point lastActivity;
  double timeoutSeconds = URLRequest::kDefaultTimeoutInterval;
  bool timedOut = false;
  bool done = false;
  std::string curlRedirectURL;
  std::vector<Event> pending;
  // Keeps the connection alive until its pending events are handed to its run loop.
  std::shared_ptr<URLConnection> pendingOwner;

  bool implements(URLConnectionDelegateMethod m) const { return implemented.test(static_cast<std::size_t>(m)); }

  std::shared_ptr<URLConnectionDelegate> liveDelegate() const {
    if (cancelled.load()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    return delegate;
  }

  void releaseDelegate() {
    std::shared_ptr<URLConnectionDelegate> d;
    {
      std::lock_guard<std::mutex> lock(mutex);
      d = std::move(delegate);
      delegate.reset();
    }
  }

  // Sender (any thread).
  void useCredential(const URLCredential& credential, const URLAuthenticationChallenge& challenge) override;
  void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) override;
  void cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) override;
  void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) override;
  void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) override;
};

namespace {

using State = URLConnection::State;
using StatePtr = std::shared_ptr<State>;

enum class ChallengeAnswer { Use, Continue, Cancel, Default };

// ---------------------------------------------------------------------------------------------
// The transfer thread: one libcurl multi handle, commands from other threads, events out to the
// delegates' run loops.

class Engine {
 public:
  static Engine& shared() {
    static Engine* engine = new Engine();  // lives for the process
    return *engine;
  }

  // Runs the block on the transfer thread (on its next pass when called there).
  void command(std::function<void()> block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(std::move(block));
    }
    // On the transfer thread itself the next wait sees the command and does not sleep.
    if (std::this_thread::get_id() != threadId_) wake();
  }

  const std::shared_ptr<Thread>& thread() const { return thread_; }
  void service();
  void waitForActivity(double seconds);
  void wake();

  void registerState(const StatePtr& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    registry_.erase(std::remove_if(registry_.begin(), registry_.end(), [](const auto& w) { return w.expired(); }),
                    registry_.end());
    registry_.push_back(state);
  }

  // Process reset: no callback of a running connection reaches anyone any more.
  void abortAll() {
    std::vector<StatePtr> states;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& w : registry_) {
        if (auto s = w.lock()) states.push_back(s);
      }
      registry_.clear();
    }
    for (auto& s : states) {
      s->cancelled = true;
      s->releaseDelegate();
    }
    command([this, states] {
      for (auto& s : states) abandon(s);
    });
  }

  void start(const StatePtr& state, std::shared_ptr<URLConnection> connection);
  void answerRedirect(const StatePtr& state, std::optional<URLRequest> request);
  void answerBodyStream(const StatePtr& state, std::shared_ptr<InputStream> stream);
  void answerChallenge(const StatePtr& state, unsigned long long id, ChallengeAnswer answer,
                       std::optional<URLCredential> credential);
  void cancel(const StatePtr& state) {
    command([this, state] { abandon(state); });
  }
  void resume(const StatePtr& state) {
    command([state] {
      if (state->easy && state->pausedForDelivery.exchange(false)) {
        state->lastActivity = SteadyClock::now();
        curl_easy_pause(state->easy, CURLPAUSE_CONT);
      }
      state->resumeRequested = false;
    });
  }

 private:
  Engine();

  void attempt(const StatePtr& state);
  void beginTransfer(const StatePtr& state);
  void finishTransfer(const StatePtr& state, CURLcode result);
  void releaseEasy(const StatePtr& state);
  void abandon(const StatePtr& state);
  void fail(const StatePtr& state, const Error& error);
  void complete(const StatePtr& state);
  void deliverFinal(const StatePtr& state, const std::shared_ptr<URLResponse>& response, Data body);
  void handleRedirect(const StatePtr& state);
  void handleChallenge(const StatePtr& state);
  void resend(const StatePtr& state);
  void queue(const StatePtr& state, State::Callback fn, bool terminal = false);
  void flush();
  void checkTimeouts();

  static size_t headerCallback(char* buffer, size_t size, size_t nitems, void* userdata);
  static size_t writeCallback(char* ptr, size_t size, size_t nmemb, void* userdata);
  static size_t readCallback(char* buffer, size_t size, size_t nitems, void* userdata);
  static int seekCallback(void* userdata, curl_off_t offset, int origin);
  static int xferinfoCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow);
  void onHeaderBlockComplete(State& s);
  void ensureNonHTTPResponse(State& s);
  void queueData(State& s, Data data);

  CURLM* multi_ = nullptr;
  // The multi handle and every engine field are used under this lock: by the transfer thread,
  // and by a thread that starts a connection (the request goes out without waiting for the
  // transfer thread to wake).
  std::recursive_mutex multiLock_;
  int epoll_ = -1;
  int wakeFd_ = -1;
  // When libcurl wants its timer run (steady clock, in ns; max: never), and when the transfer
  // thread will look next while it sleeps.
  std::atomic<long long> curlDeadline_{std::numeric_limits<long long>::max()};
  std::atomic<long long> plannedWake_{std::numeric_limits<long long>::max()};
  std::vector<std::pair<int, int>> ready_;  // transfer thread only: sockets epoll reported
  static constexpr std::size_t kSpareEasyHandles = 16;
  std::vector<CURL*> spareEasy_;
  static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* userp, void* socketp);
  static int timerCallback(CURLM* multi, long timeoutMs, void* userp);
  void startNow(const StatePtr& state, const std::shared_ptr<URLConnection>& connection);
  void drive(bool socketsReported);
  void wakeIfLater(long long previousPlan);
  std::shared_ptr<Thread> thread_;
  std::thread::id threadId_;
  std::shared_ptr<RunLoopWaiter> waiter_;
  bool servicing_ = false;  // transfer thread only
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  std::vector<std::weak_ptr<State>> registry_;
  // engine thread only
  std::unordered_map<State*, std::pair<StatePtr, std::shared_ptr<URLConnection>>> active_;
  std::vector<StatePtr> dirty_;
};

Engine* g_engineForCallbacks = nullptr;

// The transfer thread's run loop sleeps in libcurl: a wake-up of the loop is a wake-up of the
// multi handle, and every pass of the loop drives the transfers.
class TransferWaiter : public RunLoopWaiter {
 public:
  explicit TransferWaiter(Engine& engine) : engine_(engine) {}
  void service() override;
  void wait(double seconds) override;
  void wake() override;

 private:
  Engine& engine_;
};

void TransferWaiter::service() { engine_.service(); }
void TransferWaiter::wait(double seconds) { engine_.waitForActivity(seconds); }
void TransferWaiter::wake() { engine_.wake(); }

Engine::Engine() {
  curl_global_init(CURL_GLOBAL_ALL);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 128L);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = wakeFd_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wakeEvent);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socketCallback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timerCallback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  registerProcessReset([this] { abortAll(); });
  g_engineForCallbacks = this;
  waiter_ = std::make_shared<TransferWaiter>(*this);
  auto waiter = waiter_;
  thread_ = Thread::create([waiter] {
    auto loop = RunLoop::current();
    loop->setWaiter(waiter);
    // Runs for the life of the process: transfers, and whatever is scheduled in this loop.
    loop->run();
  });
  thread_->setName("com.vantor.tollivance.url-transfers");
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_->runLoop()->perform([&started] { started.set_value(std::this_thread::get_id()); });
  thread_->start();
  threadId_ = id.get();
}

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

int Engine::socketCallback(CURL*, curl_socket_t socket, int what, void* userp, void*) {
  auto* engine = static_cast<Engine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(engine->epoll_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  if (what & CURL_POLL_IN) event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
  event.data.fd = socket;
  // Takes effect at once, also for the transfer thread sleeping in epoll_wait.
  if (epoll_ctl(engine->epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
    epoll_ctl(engine->epoll_, EPOLL_CTL_ADD, socket, &event);
  }
  return 0;
}

int Engine::timerCallback(CURLM*, long timeoutMs, void* userp) {
  auto* engine = static_cast<Engine*>(userp);
  engine->curlDeadline_ = timeoutMs < 0 ? std::numeric_limits<long long>::max()
                                        : steadyNanos() + static_cast<long long>(timeoutMs) * 1000000;
  return 0;
}

void Engine::wake() {
  std::uint64_t one = 1;
  ssize_t written = write(wakeFd_, &one, sizeof one);
  (void)written;  // a full counter already means "wake up"
}

// After work on another thread: the sleeping transfer thread is woken only when libcurl now
// wants its timer earlier than that thread would look anyway.
void Engine::wakeIfLater(long long plan) {
  if (curlDeadline_.load() < plan) wake();
}

// Runs what libcurl has to do now (sockets epoll reported, a due timer) and hands finished
// transfers on. Under multiLock_; the sockets epoll reported only on the transfer thread.
void Engine::drive(bool socketsReported) {
  int running = 0;
  if (socketsReported) {
    std::vector<std::pair<int, int>> ready;
    ready.swap(ready_);
    for (const auto& [fd, mask] : ready) curl_multi_socket_action(multi_, fd, mask, &running);
  }
  for (int rounds = 0; rounds < 4 && curlDeadline_.load() <= steadyNanos(); ++rounds) {
    curlDeadline_ = std::numeric_limits<long long>::max();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    State* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    StatePtr state = it->second.first;
    finishTransfer(state, msg->data.result);
  }
}

void Engine::service() {
  // Not again from inside itself (a body stream that runs the loop, say).
  if (servicing_) return;
  servicing_ = true;
  std::lock_guard<std::recursive_mutex> lock(multiLock_);
  std::deque<std::function<void()>> commands;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands.swap(commands_);
  }
  for (auto& c : commands) c();
  drive(true);
  if (!active_.empty()) checkTimeouts();
  flush();
  servicing_ = false;
}

void Engine::waitForActivity(double seconds) {
  // At most a second at a time, as transfer deadlines are checked on waking.
  long waitMs = seconds >= 1.0 ? 1000 : std::max(0L, static_cast<long>(std::ceil(seconds * 1000)));
  {
    std::lock_guard<std::recursive_mutex> lock(multiLock_);
    auto now = SteadyClock::now();
    for (auto& [raw, entry] : active_) {
      State& s = *entry.first;
      if (!s.easy || s.pausedForDelivery) continue;
      auto deadline = s.lastActivity + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(s.timeoutSeconds));
      long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
      waitMs = std::max(0L, std::min(waitMs, ms));
    }
    long long nowNs = steadyNanos();
    long long curl = curlDeadline_.load();
    if (curl != std::numeric_limits<long long>::max()) {
      waitMs = std::min(waitMs, std::max(0L, static_cast<long>((curl - nowNs + 999999) / 1000000)));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!commands_.empty()) waitMs = 0;
    }
    // From here a thread that starts a transfer wakes this one only for an earlier timer.
    plannedWake_ = waitMs > 0 ? nowNs + static_cast<long long>(waitMs) * 1000000 : nowNs;
  }
  epoll_event events[64];
  int n = epoll_wait(epoll_, events, 64, static_cast<int>(waitMs));
  plannedWake_ = std::numeric_limits<long long>::min();  // awake: nobody needs to wake it
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == wakeFd_) {
      std::uint64_t count;
      ssize_t got = read(wakeFd_, &count, sizeof count);
      (void)got;
      continue;
    }
    int mask = 0;
    if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
    ready_.emplace_back(fd, mask);
  }
}

void Engine::queue(const StatePtr& state, State::Callback fn, bool terminal) {
  if (state->pending.empty()) {
    dirty_.push_back(state);
    state->pendingOwner = state->self.lock();
  }
  state->pending.push_back({std::move(fn), terminal});
}

void Engine::flush() {
  std::vector<StatePtr> dirty;
  dirty.swap(dirty_);
  for (auto& state : dirty) {
    if (state->pending.empty()) continue;
    std::vector<State::Event> events;
    events.swap(state->pending);
    std::shared_ptr<RunLoop> loop;
    std::vector<std::string> modes;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->schedule.empty()) {
        loop = state->schedule.front().first;
        modes = state->schedule.front().second;
      }
    }
    auto connection = std::move(state->pendingOwner);
    state->pendingOwner.reset();
    if (!loop || !connection || state->cancelled) continue;
    loop->perform(
        [state, connection, events = std::move(events)] {
          // What the delegate sends to the main queue for this burst of events (a finished
          // notice and a completion, say) reaches the main thread in one wake-up.
          MainQueueBatch toMain;
          for (const auto& e : events) {
            auto delegate = state->liveDelegate();
            if (!delegate) return;
            e.fn(connection, *delegate);
            if (e.terminal) state->releaseDelegate();
          }
        },
        modes);
  }
}

void Engine::checkTimeouts() {
  auto now = SteadyClock::now();
  std::vector<StatePtr> expired;
  for (auto& [raw, entry] : active_) {
    State& s = *entry.first;
    if (!s.easy || s.pausedForDelivery) continue;
    if (std::chrono::duration<double>(now - s.lastActivity).count() >= s.timeoutSeconds) expired.push_back(entry.first);
  }
  for (auto& s : expired) {
    releaseEasy(s);
    fail(s, makeURLError(kURLErrorTimedOut, s->attempt.URL()));
  }
}

void Engine::start(const StatePtr& state, std::shared_ptr<URLConnection> connection) {
  if (std::this_thread::get_id() == threadId_) {
    // On the transfer thread (perhaps inside a libcurl callback): on its next pass.
    command([this, state, connection] { startNow(state, connection); });
    return;
  }
  // Elsewhere, when no other transfer runs, the request goes out from here: the transfer
  // thread's wake-up then overlaps the server's work instead of preceding it. Beside running
  // transfers it goes to the transfer thread, so that a burst of starts is not sent one by one
  // by the starting thread.
  // A cache that stores responses may answer from its files: that lookup stays off the caller.
  std::unique_lock<std::recursive_mutex> lock(multiLock_, std::try_to_lock);
  if (!lock.owns_lock() || !active_.empty() || URLCache::sharedURLCache()->storesResponses()) {
    // Busy (the transfer thread holds the handle, or other transfers run): no waiting here.
    if (lock.owns_lock()) lock.unlock();
    command([this, state, connection] { startNow(state, connection); });
    return;
  }
  long long plan = plannedWake_.load();
  startNow(state, connection);
  drive(false);
  flush();
  wakeIfLater(plan);
}

void Engine::startNow(const StatePtr& state, const std::shared_ptr<URLConnection>& connection) {
  if (state->cancelled) return;
  active_[state.get()] = {state, connection};
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->attempt = state->current;
  }
  attempt(state);
}

void Engine::attempt(const StatePtr& state) {
  const URLRequest& request = state->attempt;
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
  if (isHTTPScheme(scheme) && url.host().value_or("").empty()) {
    fail(state, makeURLError(kURLErrorBadURL, url));
    return;
  }
  auto policy = request.cachePolicy();
  state->revalidating.reset();
  if (policy == URLRequestCachePolicy::ReturnCacheDataElseLoad || policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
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
             isHTTPScheme(scheme) && request.HTTPMethod() == "GET" && !URLCache::requestCarriesCredentials(request) &&
             !headerHasToken(request.allHTTPHeaderFields(), "Cache-Control", "no-")) {
    auto cache = URLCache::sharedURLCache();
    auto cached = cache->storesResponses() ? cache->cachedResponseForRequest(request) : nullptr;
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

void Engine::beginTransfer(const StatePtr& state) {
  State& s = *state;
  const URLRequest& request = s.attempt;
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
  s.attemptURL = transferURLString(url);

  CURL* easy = nullptr;
  if (!spareEasy_.empty()) {
    easy = spareEasy_.back();
    spareEasy_.pop_back();
  } else {
    easy = curl_easy_init();
  }
  s.easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(easy, CURLOPT_URL, s.attemptURL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp,file");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::xferinfoCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  long connectMs = static_cast<long>(s.timeoutSeconds * 1000);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connectMs));
  if (request.allowsInvalidCertificates()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (s.isHTTP) {
    // Bodies are decoded here (ContentDecoder), not by libcurl.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    HTTPHeaderFields fields = request.allHTTPHeaderFields();
    if (!fields.contains("Accept-Encoding")) fields.set("Accept-Encoding", "gzip, deflate");
    if (s.revalidating) {
      const auto& cachedHeaders = asHTTPResponse(s.revalidating->response())->allHeaderFields();
      if (auto tag = cachedHeaders.value("ETag"); tag && !fields.contains("If-None-Match")) fields.set("If-None-Match", *tag);
      if (auto modified = cachedHeaders.value("Last-Modified"); modified && !fields.contains("If-Modified-Since")) {
        fields.set("If-Modified-Since", *modified);
      }
    }
    std::optional<long long> contentLength;
    if (auto cl = fields.value("Content-Length")) {
      std::string v = trimHTTPSpace(*cl);
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) contentLength = std::stoll(v);
      fields.remove("Content-Length");  // libcurl writes it from the body
    }
    if (s.handleCookies && !fields.contains("Cookie")) {
      auto cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(url);
      for (const auto& [name, value] : HTTPCookie::requestHeaderFieldsWithCookies(cookies)) fields.set(name, value);
    }
    if (!fields.contains("Expect")) fields.set("Expect", "");
    curl_slist* list = nullptr;
    for (const auto& [name, value] : fields) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (headerNameEquals(name, "Expect") && value.empty()) line = "Expect:";
      list = curl_slist_append(list, line.c_str());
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

void Engine::releaseEasy(const StatePtr& state) {
  if (state->easy) {
    curl_multi_remove_handle(multi_, state->easy);
    // Kept for the next transfer: a reset handle has no option of this one left, and reusing it
    // spares libcurl setting up its buffers again.
    if (spareEasy_.size() < kSpareEasyHandles) {
      curl_easy_reset(state->easy);
      spareEasy_.push_back(state->easy);
    } else {
      curl_easy_cleanup(state->easy);
    }
    state->easy = nullptr;
  }
  if (state->headerList) {
    curl_slist_free_all(state->headerList);
    state->headerList = nullptr;
  }
  state->pausedForDelivery = false;
}

void Engine::abandon(const StatePtr& state) {
  releaseEasy(state);
  state->pending.clear();
  state->pendingOwner.reset();
  state->challenge.reset();
  state->done = true;
  active_.erase(state.get());
}

void Engine::fail(const StatePtr& state, const Error& error) {
  if (state->done) return;
  state->done = true;
  queue(state, [error](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    d.connectionDidFailWithError(c, error);
  }, true);
  active_.erase(state.get());
}

void Engine::complete(const StatePtr& state) {
  if (state->done) return;
  state->done = true;
  std::shared_ptr<CachedURLResponse> proposal;
  if (state->collectForCache && state->blockResponse) {
    std::string scheme = asciiLowercase(state->attempt.URL()->scheme().value_or(""));
    proposal = CachedURLResponse::create(state->blockResponse, std::move(state->cacheBody), {},
                                         scheme == "https" ? URLCacheStoragePolicy::AllowedInMemoryOnly
                                                           : URLCacheStoragePolicy::Allowed);
  }
  URLRequest request = state->attempt;
  bool asksCache = state->implements(URLConnectionDelegateMethod::WillCacheResponse);
  queue(state, [proposal, request, asksCache](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    if (proposal) {
      auto answer = asksCache ? d.connectionWillCacheResponse(c, proposal) : proposal;
      auto cache = URLCache::sharedURLCache();
      if (answer && cache->storesResponses()) cache->storeCachedResponse(answer, request);
    }
    d.connectionDidFinishLoading(c);
  }, true);
  active_.erase(state.get());
}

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

void Engine::finishTransfer(const StatePtr& state, CURLcode result) {
  State& s = *state;
  bool timedOut = s.timedOut;
  // Read what is needed from the handle before it goes.
  s.curlRedirectURL.clear();
  if (s.easy) {
    char* target = nullptr;
    if (curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) s.curlRedirectURL = target;
    if (!s.isHTTP && result == CURLE_OK) ensureNonHTTPResponse(s);
  }
  long osErrno = 0;
  if (s.easy && result == CURLE_COULDNT_CONNECT) curl_easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &osErrno);
  releaseEasy(state);
  if (s.cancelled) {
    abandon(state);
    return;
  }
  if (timedOut) {
    fail(state, makeURLError(kURLErrorTimedOut, s.attempt.URL()));
    return;
  }
  if (s.decoder.failed() || (result == CURLE_OK && s.decoder.truncated() && s.mode == State::Mode::Stream)) {
    // Corrupt encoded data, or an encoded stream that stopped before its end.
    fail(state, makeURLError(kURLErrorCannotDecodeContentData, s.attempt.URL()));
    return;
  }
  if (result != CURLE_OK) {
    if (s.bodyReadFailed && s.bodyStream && s.bodyStream->streamError()) {
      Error e = makeURLError(kURLErrorRequestBodyStreamExhausted, s.attempt.URL());
      e.userInfo.set(kUnderlyingErrorKey, toValue(*s.bodyStream->streamError()));
      fail(state, e);
      return;
    }
    // No route at all means this machine is offline, not that the host refused.
    long long code = (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? kURLErrorNotConnectedToInternet
                                                                      : urlErrorForCurlCode(result);
    Error e = makeURLError(code, s.attempt.URL());
    fail(state, e);
    return;
  }
  if (!s.isHTTP) {
    ensureNonHTTPResponse(s);
    complete(state);
    return;
  }
  switch (s.mode) {
    case State::Mode::BufferRedirect:
      handleRedirect(state);
      return;
    case State::Mode::BufferChallenge:
      handleChallenge(state);
      return;
    case State::Mode::Undecided:
      // A transfer that ended without a complete header block.
      fail(state, makeURLError(kURLErrorBadServerResponse, s.attempt.URL()));
      return;
    case State::Mode::Stream:
      complete(state);
      return;
    case State::Mode::Revalidated: {
      // 304: the cached body with the fresh fields, and the cache learns them too.
      auto cached = s.revalidating;
      s.revalidating.reset();
      auto response = revalidatedResponse(*asHTTPResponse(cached->response()), s.headers, s.attempt.URL());
      auto updated = CachedURLResponse::create(response, cached->data(), cached->userInfo(), cached->storagePolicy());
      URLCache::sharedURLCache()->storeCachedResponse(updated, s.attempt);
      s.collectForCache = false;
      s.mode = State::Mode::Stream;
      deliverFinal(state, response, cached->data());
      return;
    }
  }
}

void Engine::handleRedirect(const StatePtr& state) {
  State& s = *state;
  const Url& from = *s.attempt.URL();
  if (++s.redirects > kMaxRedirects) {
    fail(state, makeURLError(kURLErrorHTTPTooManyRedirects, from));
    return;
  }
  std::string location = trimHTTPSpace(s.headers.value("Location").value_or(""));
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
  URLRequest next = s.attempt;
  next.setURL(target);
  long code = s.status;
  const std::string& method = next.HTTPMethod();
  bool toGet = (code == 303 && method != "GET" && method != "HEAD") || ((code == 301 || code == 302) && method == "POST");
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
  bool otherOrigin = asciiLowercase(target->host().value_or("")) != asciiLowercase(from.host().value_or("")) ||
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
  queue(state, [this, state, next, redirectResponse](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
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
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current = *request;
  }
  state->attempt = std::move(*request);
  resend(state);
}

// Sends the attempt's request again, with a fresh body stream when the old one was consumed.
void Engine::resend(const StatePtr& state) {
  State& s = *state;
  const auto& stream = s.attempt.HTTPBodyStream();
  if (stream && stream == s.bodyStream && s.bodyStreamUsed) {
    if (s.implements(URLConnectionDelegateMethod::NeedNewBodyStream)) {
      URLRequest request = s.attempt;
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
    fail(state, makeURLError(kURLErrorRequestBodyStreamExhausted, state->attempt.URL()));
    return;
  }
  state->attempt.setHTTPBodyStream(stream);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current.setHTTPBodyStream(stream);
  }
  state->bodyStream.reset();
  state->bodyStreamUsed = false;
  attempt(state);
}

void Engine::handleChallenge(const StatePtr& state) {
  State& s = *state;
  auto response = std::dynamic_pointer_cast<HTTPURLResponse>(s.blockResponse);
  auto info = parseWWWAuthenticate(s.headers.value("WWW-Authenticate").value_or(""));
  const Url& url = *s.attempt.URL();
  std::string scheme = asciiLowercase(url.scheme().value_or("http"));
  URLProtectionSpace space(asciiLowercase(url.host().value_or("")), url.port().value_or(defaultPort(scheme)), scheme,
                           info ? info->realm : std::nullopt,
                           info ? info->method : std::string(kURLAuthenticationMethodHTTPBasic));
  long failures = 0;
  if (s.credential && s.credentialSpace && *s.credentialSpace == space) failures = ++s.credentialFailures;
  if (!s.credentialSpace || !(*s.credentialSpace == space)) s.credentialFailures = 0;
  s.credential.reset();
  auto proposed = URLCredentialStorage::sharedCredentialStorage().defaultCredentialForProtectionSpace(space);
  URLAuthenticationChallenge challenge(space, proposed, failures, response, std::nullopt, state);
  challenge.setIdentifier(++s.challengeCounter);
  s.challenge = challenge;
  s.challengeResponse = response;
  s.challengeBody = std::move(s.buffered);
  s.challengeUseStorage = true;

  bool asksStorage = s.implements(URLConnectionDelegateMethod::ShouldUseCredentialStorage);
  bool willSend = s.implements(URLConnectionDelegateMethod::WillSendRequestForAuthenticationChallenge);
  bool asksSpace = s.implements(URLConnectionDelegateMethod::CanAuthenticateAgainstProtectionSpace);
  bool receives = s.implements(URLConnectionDelegateMethod::DidReceiveAuthenticationChallenge);
  if (!asksStorage && !willSend && !receives) {
    answerChallenge(state, challenge.identifier(), ChallengeAnswer::Default, std::nullopt);
    return;
  }
  queue(state, [this, state, challenge, asksStorage, willSend, asksSpace, receives](
                   const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    bool useStorage = asksStorage ? d.connectionShouldUseCredentialStorage(c) : true;
    unsigned long long id = challenge.identifier();
    command([this, state, useStorage, id] {
      if (state->challenge && state->challenge->identifier() == id) state->challengeUseStorage = useStorage;
    });
    if (willSend) {
      d.connectionWillSendRequestForAuthenticationChallenge(c, challenge);
      return;
    }
    bool can = asksSpace ? d.connectionCanAuthenticateAgainstProtectionSpace(c, challenge.protectionSpace())
                         : d.URLConnectionDelegate::connectionCanAuthenticateAgainstProtectionSpace(c, challenge.protectionSpace());
    if (can && receives) {
      d.connectionDidReceiveAuthenticationChallenge(c, challenge);
    } else {
      state->performDefaultHandlingForAuthenticationChallenge(challenge);
    }
  });
}

void Engine::answerChallenge(const StatePtr& state, unsigned long long id, ChallengeAnswer answer,
                             std::optional<URLCredential> credential) {
  State& s = *state;
  if (s.cancelled || s.done || !s.challenge || s.challenge->identifier() != id) return;
  URLAuthenticationChallenge challenge = *s.challenge;
  s.challenge.reset();
  if (answer == ChallengeAnswer::Default) {
    const Url& url = *s.attempt.URL();
    if (challenge.previousFailureCount() == 0 && url.user() && url.password()) {
      credential = URLCredential(*url.user(), *url.password(), URLCredentialPersistence::None);
      answer = ChallengeAnswer::Use;
    } else if (challenge.previousFailureCount() == 0 && s.challengeUseStorage && challenge.proposedCredential()) {
      credential = challenge.proposedCredential();
      answer = ChallengeAnswer::Use;
    } else {
      answer = ChallengeAnswer::Continue;
    }
  }
  switch (answer) {
    case ChallengeAnswer::Use: {
      s.credential = credential;
      s.credentialMethod = challenge.protectionSpace().authenticationMethod();
      s.credentialSpace = challenge.protectionSpace();
      if (s.challengeUseStorage && credential->persistence() != URLCredentialPersistence::None) {
        URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(*credential, challenge.protectionSpace());
      }
      s.challengeResponse.reset();
      s.challengeBody.clear();
      resend(state);
      return;
    }
    case ChallengeAnswer::Continue: {
      auto response = s.challengeResponse;
      s.challengeResponse.reset();
      deliverFinal(state, response, std::move(s.challengeBody));
      return;
    }
    case ChallengeAnswer::Cancel:
      fail(state, makeURLError(kURLErrorUserCancelledAuthentication, s.attempt.URL()));
      return;
    case ChallengeAnswer::Default:
      return;
  }
}

void Engine::onHeaderBlockComplete(State& s) {
  s.headerBlockComplete = true;
  StatePtr state = s.shared_from_this();
  const Url& url = *s.attempt.URL();
  if (s.handleCookies) {
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(s.headers, url);
    for (const auto& c : cookies) HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(c);
  }
  auto response = HTTPURLResponse::create(s.attempt.URL(), s.status, s.httpVersion, s.headers);
  s.blockResponse = response;
  long code = s.status;
  if (auto encoding = s.headers.value("Content-Encoding")) s.decoder.begin(*encoding);
  if (code == 304 && s.revalidating) {
    s.mode = State::Mode::Revalidated;
    return;
  }
  bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && s.headers.contains("Location");
  if (redirect) {
    s.mode = State::Mode::BufferRedirect;
    return;
  }
  if (code == 401 && parseWWWAuthenticate(s.headers.value("WWW-Authenticate").value_or(""))) {
    s.mode = State::Mode::BufferChallenge;
    return;
  }
  s.mode = State::Mode::Stream;
  s.responseQueued = true;
  queue(state, [response](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    d.connectionDidReceiveResponse(c, response);
  });
  if (s.attempt.HTTPMethod() == "GET") {
    auto cache = URLCache::sharedURLCache();
    bool wanted = s.implements(URLConnectionDelegateMethod::WillCacheResponse) || cache->storesResponses();
    std::string cc = asciiLowercase(s.headers.value("Cache-Control").value_or(""));
    // Answers that carry or set credentials, and those marked no-store either way, are never
    // offered to a cache.
    bool keepable = cc.find("no-store") == std::string::npos && !s.headers.contains("Set-Cookie") &&
                    !URLCache::requestCarriesCredentials(s.attempt) &&
                    !headerHasToken(s.attempt.allHTTPHeaderFields(), "Cache-Control", "no-store");
    if (wanted && keepable) {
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
  auto response = std::make_shared<URLResponse>(s.attempt.URL(), std::nullopt, static_cast<long long>(length), std::nullopt);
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
  queue(state, [state, engine, data = std::move(data), n](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    long long left = (state->pendingBytes -= n);
    if (state->pausedForDelivery && left < kResumeBelowBytes && !state->resumeRequested.exchange(true)) {
      engine->resume(state);
    }
    d.connectionDidReceiveData(c, data);
  });
}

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
    std::string status = trimHTTPSpace(line);
    std::size_t sp = status.find(' ');
    s.httpVersion = status.substr(0, sp);
    s.status = sp == std::string::npos ? 0 : std::strtol(status.c_str() + sp + 1, nullptr, 10);
    return total;
  }
  std::string text = trimHTTPSpace(line);
  if (text.empty()) {
    if (s.status >= 100 && s.status < 200) return total;  // interim response
    if (!s.headerBlockComplete && s.status > 0) g_engineForCallbacks->onHeaderBlockComplete(s);
    return total;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !s.headers.empty()) {
    auto last = s.headers.fields().back();
    s.headers.set(last.first, last.second + " " + text);
    return total;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return total;
  s.headers.add(trimHTTPSpace(std::string_view(text).substr(0, colon)), trimHTTPSpace(std::string_view(text).substr(colon + 1)), ", ");
  return total;
}

size_t Engine::writeCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  State& s = *static_cast<State*>(userdata);
  size_t total = size * nmemb;
  s.lastActivity = SteadyClock::now();
  if (s.cancelled) return CURL_WRITEFUNC_ERROR;
  if (!s.isHTTP) g_engineForCallbacks->ensureNonHTTPResponse(s);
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
  g_engineForCallbacks->queueData(s, std::move(chunk));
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
      g_engineForCallbacks->queue(s.shared_from_this(),
                                  [delta, sent, expected](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
                                    d.connectionDidSendBodyData(c, delta, sent, expected);
                                  });
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Challenge sender

void URLConnection::State::useCredential(const URLCredential& credential, const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  Engine::shared().command([self, id, credential] {
    Engine::shared().answerChallenge(self, id, ChallengeAnswer::Use, credential);
  });
}

void URLConnection::State::continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  Engine::shared().command([self, id] { Engine::shared().answerChallenge(self, id, ChallengeAnswer::Continue, std::nullopt); });
}

void URLConnection::State::cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  Engine::shared().command([self, id] { Engine::shared().answerChallenge(self, id, ChallengeAnswer::Cancel, std::nullopt); });
}

void URLConnection::State::performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  Engine::shared().command([self, id] { Engine::shared().answerChallenge(self, id, ChallengeAnswer::Default, std::nullopt); });
}

void URLConnection::State::rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) {
  performDefaultHandlingForAuthenticationChallenge(challenge);
}

// ---------------------------------------------------------------------------------------------
// Delegate defaults

std::optional<URLRequest> URLConnectionDelegate::connectionWillSendRequest(const std::shared_ptr<URLConnection>&,
                                                                           const URLRequest& request,
                                                                           const std::shared_ptr<URLResponse>&) {
  return request;
}
void URLConnectionDelegate::connectionDidReceiveResponse(const std::shared_ptr<URLConnection>&,
                                                         const std::shared_ptr<URLResponse>&) {}
void URLConnectionDelegate::connectionDidReceiveData(const std::shared_ptr<URLConnection>&, const Data&) {}
void URLConnectionDelegate::connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) {}
void URLConnectionDelegate::connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error&) {}
void URLConnectionDelegate::connectionDidSendBodyData(const std::shared_ptr<URLConnection>&, long long, long long,
                                                      long long) {}
std::shared_ptr<InputStream> URLConnectionDelegate::connectionNeedNewBodyStream(const std::shared_ptr<URLConnection>&,
                                                                                const URLRequest& request) {
  return request.HTTPBodyStream() ? request.HTTPBodyStream()->copy() : nullptr;
}
std::shared_ptr<CachedURLResponse> URLConnectionDelegate::connectionWillCacheResponse(
    const std::shared_ptr<URLConnection>&, const std::shared_ptr<CachedURLResponse>& cachedResponse) {
  return cachedResponse;
}
bool URLConnectionDelegate::connectionShouldUseCredentialStorage(const std::shared_ptr<URLConnection>&) { return true; }
bool URLConnectionDelegate::connectionCanAuthenticateAgainstProtectionSpace(const std::shared_ptr<URLConnection>&,
                                                                            const URLProtectionSpace& space) {
  return space.authenticationMethod() != kURLAuthenticationMethodServerTrust &&
         space.authenticationMethod() != kURLAuthenticationMethodClientCertificate;
}
void URLConnectionDelegate::connectionDidReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>&,
                                                                        const URLAuthenticationChallenge& challenge) {
  if (challenge.sender()) challenge.sender()->performDefaultHandlingForAuthenticationChallenge(challenge);
}
void URLConnectionDelegate::connectionWillSendRequestForAuthenticationChallenge(
    const std::shared_ptr<URLConnection>&, const URLAuthenticationChallenge& challenge) {
  if (challenge.sender()) challenge.sender()->performDefaultHandlingForAuthenticationChallenge(challenge);
}

// ---------------------------------------------------------------------------------------------
// URLConnection

URLConnection::URLConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

URLConnection::~URLConnection() = default;

std::shared_ptr<URLConnection> URLConnection::create(const URLRequest& request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate,
                                                     bool startImmediately) {
  auto state = std::make_shared<State>();
  state->original = request;
  state->current = request;
  state->delegate = std::move(delegate);
  auto connection = std::make_shared<URLConnection>(state);
  state->self = connection;
  if (startImmediately) connection->start();
  return connection;
}

bool URLConnection::canHandleRequest(const URLRequest& request) {
  if (!request.URL()) return false;
  return isLoadableScheme(asciiLowercase(request.URL()->scheme().value_or("")));
}

void URLConnection::scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
  if (!runLoop) return;
  std::string m = normalizeRunLoopMode(mode);
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& [loop, modes] : state_->schedule) {
    if (loop == runLoop) {
      if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
      return;
    }
  }
  state_->schedule.push_back({runLoop, {m}});
}

void URLConnection::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
  std::string m = normalizeRunLoopMode(mode);
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->schedule.begin(); it != state_->schedule.end(); ++it) {
    if (it->first != runLoop) continue;
    auto& modes = it->second;
    modes.erase(std::remove(modes.begin(), modes.end(), m), modes.end());
    if (modes.empty()) state_->schedule.erase(it);
    return;
  }
}

void URLConnection::start() {
  std::shared_ptr<URLConnectionDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
    if (state_->schedule.empty()) state_->schedule.push_back({RunLoop::current(), {kDefaultRunLoopMode}});
    delegate = state_->delegate;
  }
  if (delegate) {
    for (std::size_t i = 0; i < state_->implemented.size(); ++i) {
      state_->implemented.set(i, delegate->implements(static_cast<URLConnectionDelegateMethod>(i)));
    }
  }
  Engine& engine = Engine::shared();
  engine.registerState(state_);
  engine.start(state_, shared_from_this());
}

void URLConnection::cancel() {
  if (state_->cancelled.exchange(true)) return;
  state_->releaseDelegate();
  bool started;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    started = state_->started;
  }
  if (started) Engine::shared().cancel(state_);
}

std::shared_ptr<Thread> URLConnection::transferThread() { return Engine::shared().thread(); }

const URLRequest& URLConnection::originalRequest() const { return state_->original; }

URLRequest URLConnection::currentRequest() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->current;
}

std::shared_ptr<URLConnectionDelegate> URLConnection::delegate() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delegate;
}

namespace {

class SynchronousDelegate : public URLConnectionDelegate {
 public:
  void connectionDidReceiveResponse(const std::shared_ptr<URLConnection>&,
                                    const std::shared_ptr<URLResponse>& r) override {
    response = r;
    data.clear();
  }
  void connectionDidReceiveData(const std::shared_ptr<URLConnection>&, const Data& d) override {
    data.insert(data.end(), d.begin(), d.end());
  }
  void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { done = true; }
  void connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
    error = e;
    done = true;
  }
  std::shared_ptr<URLResponse> response;
  Data data;
  std::optional<Error> error;
  bool done = false;
};

}  // namespace

std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::shared_ptr<URLResponse>* response, Error* error) {
  auto delegate = std::make_shared<SynchronousDelegate>();
  auto loop = RunLoop::current();
  auto connection = create(request, delegate, false);
  connection->scheduleInRunLoop(loop, kSynchronousMode);
  connection->start();
  while (!delegate->done) {
    if (!loop->runMode(kSynchronousMode, distantFuture())) break;
  }
  if (response) *response = delegate->response;
  if (delegate->error || !delegate->done) {
    if (error) *error = delegate->error.value_or(makeURLError(kURLErrorUnknown, request.URL()));
    return std::nullopt;
  }
  return std::move(delegate->data);
}

}  // namespace platform
