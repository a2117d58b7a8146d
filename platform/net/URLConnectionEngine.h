#pragma once

// Shared between the URL connection's sources only; not part of the library's interface.
// A connection's State holds what its delegate and the transfer thread share; an Engine is a
// transfer thread with its libcurl multi handle. The first runs every transfer until many run at
// once; a burst beyond that is spread over a few more (each connection stays on the one it
// started on), while callbacks still go to the run loop each connection is scheduled in.
// The Engine's members are split by topic over the URLConnection*.cpp files: the thread and its
// run-loop waiter (Engine), a transfer's easy handle and libcurl's callbacks (EasyHandle), how a
// transfer ends (Outcome), cache consultation (Cache), authentication challenges
// (Authentication) and redirects (Redirects).

#include <curl/curl.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/net/ContentDecoder.h"
#include "platform/net/HTTPText.h"
#include "platform/net/URLConnection.h"

namespace platform {

namespace net_internal {
class Engine;
}

// ---------------------------------------------------------------------------------------------
// Connection state. Fields under "engine" are touched only on the transfer thread.

struct URLConnection::State : public URLAuthenticationChallengeSender,
                              public std::enable_shared_from_this<URLConnection::State> {
  using Callback = std::function<void(const std::shared_ptr<URLConnection>&, URLConnectionDelegate&)>;
  struct Event {
    Callback fn;
    bool terminal = false;
  };

  // Requests are shared, never changed in place: a change replaces them.
  std::shared_ptr<const URLRequest> original;
  std::weak_ptr<URLConnection> self;
  // The transfer thread that runs this connection: chosen at its start, never changed.
  net_internal::Engine* engine = nullptr;

  mutable std::mutex mutex;
  std::shared_ptr<URLConnectionDelegate> delegate;
  std::shared_ptr<const URLRequest> current;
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
  std::shared_ptr<const URLRequest> attempt;  // the request of the running transfer
  std::string attemptURL;
  std::shared_ptr<InputStream> bodyStream;
  bool bodyStreamUsed = false;
  bool bodyReadFailed = false;
  bool isHTTP = false;
  // A GET over HTTP with none of the options that outlive a transfer (body, method, credentials,
  // certificate checks off): its handle is reused without a reset.
  bool plainTransfer = false;
  bool handleCookies = true;
  // response parsing
  long status = 0;
  std::string httpVersion;
  HTTPHeaderFields headers;
  bool headerBlockComplete = false;
  enum class Mode { Undecided, Stream, BufferRedirect, BufferChallenge, Revalidated } mode = Mode::Undecided;
  net_internal::ContentDecoder decoder;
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
  std::chrono::steady_clock::time_point lastActivity;
  double timeoutSeconds = URLRequest::kDefaultTimeoutInterval;
  bool timedOut = false;
  bool done = false;
  std::string curlRedirectURL;
  std::vector<Event> pending;
  // Keeps the connection alive until its pending events are handed to its run loop.
  std::shared_ptr<URLConnection> pendingOwner;

  bool implements(URLConnectionDelegateMethod m) const { return implemented.test(static_cast<std::size_t>(m)); }

  // The fields of the header block received: once the block is complete they belong to its
  // response (moved there, not copied).
  const HTTPHeaderFields& receivedHeaders() const {
    if (headerBlockComplete) {
      if (const auto* http = dynamic_cast<const HTTPURLResponse*>(blockResponse.get())) return http->allHeaderFields();
    }
    return headers;
  }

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

namespace net_internal {

using State = URLConnection::State;
using StatePtr = std::shared_ptr<State>;
using SteadyClock = std::chrono::steady_clock;

// Received bytes waiting for the delegate beyond which a transfer is paused (flow control), and
// the level at which it resumes.
constexpr long long kPauseAboveBytes = 8 * 1024 * 1024;
constexpr long long kResumeBelowBytes = 2 * 1024 * 1024;
constexpr int kMaxRedirects = 16;

inline bool isHTTPScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

inline bool isLoadableScheme(const std::string& scheme) {
  return isHTTPScheme(scheme) || scheme == "ftp" || scheme == "file";
}

inline int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "ftp" ? 21 : 80; }

inline bool headerHasToken(const HTTPHeaderFields& headers, const char* field, const char* token) {
  return asciiLowercase(headers.value(field).value_or("")).find(token) != std::string::npos;
}

// The URL string handed to libcurl: without user information (credentials are only sent in
// answer to a challenge) and without the fragment.
std::string transferURLString(const Url& url);

// The cached response with the fields of a 304 answer laid over its own.
std::shared_ptr<HTTPURLResponse> revalidatedResponse(const HTTPURLResponse& cached, const HTTPHeaderFields& fresh,
                                                     const std::optional<Url>& url);

// One challenge of a "WWW-Authenticate" field that we can answer: Digest before Basic.
struct ChallengeInfo {
  std::string method;  // kURLAuthenticationMethodHTTPBasic / Digest
  std::optional<std::string> realm;
};
std::optional<ChallengeInfo> parseWWWAuthenticate(const std::string& field);

// The steady clock in nanoseconds.
long long steadyNanos();

enum class ChallengeAnswer { Use, Continue, Cancel, Default };

// ---------------------------------------------------------------------------------------------
// The transfer thread: one libcurl multi handle, commands from other threads, events out to the
// delegates' run loops.

class Engine {
 public:
  // The first transfer thread: the one the HTTP layer schedules its callbacks in.
  static Engine& shared();
  // The transfer thread for a connection about to start: the first while it has little to do,
  // else the least busy of a few (made when first needed), so that a burst of transfers is sent
  // and read on several threads.
  static Engine& forTransfer();
  // The first transfer thread once it runs, else null: for questions that must not start it.
  static Engine* firstIfMade();

  // Runs the block on the transfer thread (on its next pass when called there).
  void command(std::function<void()> block) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = commands_.empty();
      commands_.push_back(std::move(block));
      hasCommands_.store(true, std::memory_order_release);
    }
    // On the transfer thread itself the next wait sees the command and does not sleep. One
    // wake-up serves a burst: commands after the first find it pending (the thread takes them
    // all at once, and does not sleep while any wait).
    if (first && std::this_thread::get_id() != threadId_) wake();
  }

  const std::shared_ptr<Thread>& thread() const { return thread_; }
  bool onTransferThread() const { return std::this_thread::get_id() == threadId_; }
  // Dropped on the transfer thread's next pass (see URLConnection::releaseOnTransferThread).
  void releaseLater(std::shared_ptr<const void> object) {
    if (onTransferThread()) return;  // the caller's reference goes here, where it should
    std::lock_guard<std::mutex> lock(mutex_);
    released_.push_back(std::move(object));
    hasReleased_.store(true, std::memory_order_release);
  }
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
  // Transfers started here and not yet over (any thread).
  int load() const { return load_.load(std::memory_order_relaxed); }
  void answerRedirect(const StatePtr& state, std::optional<URLRequest> request);
  void answerBodyStream(const StatePtr& state, std::shared_ptr<InputStream> stream);
  void answerChallenge(const StatePtr& state, unsigned long long id, ChallengeAnswer answer,
                       std::optional<URLCredential> credential);
  void cancel(const StatePtr& state) {
    command([this, state] { abandon(state); });
  }
  void resume(const StatePtr& state) {
    command([this, state] {
      if (state->easy && state->pausedForDelivery.exchange(false)) {
        state->lastActivity = SteadyClock::now();
        noteDeadline(*state);
        curl_easy_pause(state->easy, CURLPAUSE_CONT);
      }
      state->resumeRequested = false;
    });
  }

 private:
  explicit Engine(int index);
  // Forgets a transfer that ends.
  void forget(const StatePtr& state) {
    if (active_.erase(state.get())) load_.fetch_sub(1, std::memory_order_relaxed);
  }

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
  // A transfer's time-out deadline moved (it began or resumed): the next check comes no later.
  void noteDeadline(const State& s);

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
  // No running transfer can time out before this moment (steady clock, in ns; under multiLock_).
  long long nextTimeoutCheck_ = std::numeric_limits<long long>::max();
  static constexpr std::size_t kSpareEasyHandles = 16;
  // A handle kept for the next transfer; `configured` while it still holds the options every
  // transfer shares (it last ran a plain GET and was not reset).
  struct SpareEasy {
    CURL* easy;
    bool configured;
  };
  std::vector<SpareEasy> spareEasy_;
  // A header list a finished transfer left, for the next one with the same lines, and the lines
  // being made for a transfer (both under multiLock_).
  curl_slist* spareHeaderList_ = nullptr;
  std::vector<std::string> headerLines_;
  static void setSharedOptions(CURL* easy);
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
  std::vector<std::function<void()>> commands_;
  std::atomic<bool> hasCommands_{false};                // !commands_.empty(), read without the lock
  std::vector<std::shared_ptr<const void>> released_;   // both under mutex_; see releaseLater
  std::vector<std::shared_ptr<const void>> releasing_;  // transfer thread only
  std::atomic<bool> hasReleased_{false};
  std::vector<std::weak_ptr<State>> registry_;
  // engine thread only
  std::unordered_map<State*, std::pair<StatePtr, std::shared_ptr<URLConnection>>> active_;
  std::vector<StatePtr> dirty_;
  std::atomic<int> load_{0};
  const int index_;  // 0: the first transfer thread
};

}  // namespace net_internal
}  // namespace platform
