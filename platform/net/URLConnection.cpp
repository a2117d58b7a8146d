/*
 * Supplies the delegate's default answers and the URLConnection front end, which keeps all
 * per-connection data in a shared State that it hands to the transfer engine. create() fills the
 * State with the request and delegate. Scheduling records which run loops and modes the connection
 * is scheduled in. start() records which delegate methods are implemented and passes the State to
 * the engine, and cancel() releases the delegate and asks that engine to cancel.
 * sendSynchronousRequest() reuses this path, running the caller's run loop in a private mode until
 * a collecting delegate sees the load end.
 */
#include "platform/net/URLConnection.h"

#include <algorithm>

#include "platform/net/URLConnectionEngine.h"

namespace platform {

using net_internal::asciiLowercase;
using net_internal::Engine;
using net_internal::isLoadableScheme;

namespace {

// A private run loop mode: sendSynchronousRequest schedules its connection only in this mode and
// runs the current loop only in it.
const char* const kSynchronousMode = "TollivanceURLConnectionSynchronousMode";

}  // namespace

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
  // The default accepts every space except server trust and client certificate, so Basic and
  // Digest spaces are accepted.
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
  return create(std::make_shared<const URLRequest>(request), std::move(delegate), startImmediately);
}

std::shared_ptr<URLConnection> URLConnection::create(std::shared_ptr<const URLRequest> request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate,
                                                     bool startImmediately) {
  // A null request becomes a default-constructed one, so originalRequest() and currentRequest()
  // dereference without checks.
  if (!request) request = std::make_shared<const URLRequest>();
  auto state = std::make_shared<State>();
  state->original = request;
  // The current request starts as the same shared object as the original.
  state->current = std::move(request);
  state->delegate = std::move(delegate);
  auto connection = std::make_shared<URLConnection>(state);
  state->self = connection;
  // state->self is assigned before start(), so it is already set when the engine receives the
  // state.
  if (startImmediately) connection->start();
  return connection;
}

bool URLConnection::canHandleRequest(const URLRequest& request) {
  if (!request.URL()) return false;
  // The scheme is lowercased first, so HTTP is judged like http. A URL without a scheme is tested
  // as the empty string.
  return isLoadableScheme(asciiLowercase(request.URL()->scheme().value_or("")));
}

void URLConnection::scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
  if (!runLoop) return;
  const std::string& m = normalizeRunLoopMode(mode);
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& [loop, modes] : state_->schedule) {
    if (loop == runLoop) {
      // Each loop appears once and repeated modes are ignored. For example, scheduling the same
      // loop in the default mode twice leaves one entry holding one mode.
      if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
      return;
    }
  }
  state_->schedule.emplace_back(runLoop, std::vector<std::string>(1, m));
}

void URLConnection::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
  std::string m = normalizeRunLoopMode(mode);
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->schedule.begin(); it != state_->schedule.end(); ++it) {
    if (it->first != runLoop) continue;
    auto& modes = it->second;
    modes.erase(std::remove(modes.begin(), modes.end(), m), modes.end());
    // Only the first entry for the loop is examined. Once its last mode is gone the loop is
    // dropped, and the return right after means the erased iterator is not touched again.
    if (modes.empty()) state_->schedule.erase(it);
    return;
  }
}

void URLConnection::start() {
  std::shared_ptr<URLConnectionDelegate> delegate;
  Engine& engine = Engine::forTransfer();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
    state_->engine = &engine;  // with `started`: a cancel that sees one sees the other
    // A connection never scheduled gets the calling thread's run loop in the default mode. One
    // scheduled beforehand, as in sendSynchronousRequest, keeps only its own modes.
    if (state_->schedule.empty()) state_->schedule.push_back({RunLoop::current(), {kDefaultRunLoopMode}});
    delegate = state_->delegate;
  }
  if (delegate) {
    // The bitset is filled outside the mutex, using the delegate copied under it, with one
    // implements() call per URLConnectionDelegateMethod index from 0 to size()-1.
    for (std::size_t i = 0; i < state_->implemented.size(); ++i) {
      state_->implemented.set(i, delegate->implements(static_cast<URLConnectionDelegateMethod>(i)));
    }
  }
  // registerState comes before start. shared_from_this needs the connection to be owned by a
  // shared_ptr, as create() makes it.
  engine.registerState(state_);
  engine.start(state_, shared_from_this());
}

void URLConnection::cancel() {
  // The exchange lets only the first cancel proceed. Because start checks cancelled and sets
  // started and engine under the mutex, a cancel either sees started with its engine, or comes
  // before start's check, and start then returns without loading.
  if (state_->cancelled.exchange(true)) return;
  state_->releaseDelegate();
  Engine* engine;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    engine = state_->started ? state_->engine : nullptr;
  }
  if (engine) engine->cancel(state_);
}

// This goes through Engine::shared(), while the two functions below only use an engine that
// firstIfMade() returns.
std::shared_ptr<Thread> URLConnection::transferThread() { return Engine::shared().thread(); }

bool URLConnection::onTransferThread() {
  // Asked by code that may run before any connection: no transfer thread is started for it.
  const Engine* engine = Engine::firstIfMade();
  return engine && engine->onTransferThread();
}

void URLConnection::releaseOnTransferThread(std::shared_ptr<const void> object) {
  Engine* engine = Engine::firstIfMade();
  if (object && engine) engine->releaseLater(std::move(object));  // else dropped here
}

const URLRequest& URLConnection::originalRequest() const { return *state_->original; }

URLRequest URLConnection::currentRequest() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy taken under the mutex, whereas originalRequest returns a reference read without
  // locking.
  return *state_->current;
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
    // Each response resets the collected body, so only data after the last response is returned.
    // For example, 10 bytes, then a new response, then 4 bytes yields 4 bytes.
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
  // Set by either ending callback; sendSynchronousRequest keeps running the loop until it is true.
  bool done = false;
};

}  // namespace

std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::shared_ptr<URLResponse>* response, Error* error) {
  auto delegate = std::make_shared<SynchronousDelegate>();
  auto loop = RunLoop::current();
  // The connection is created unstarted so it can be scheduled in the private mode first; start()
  // then adds no default-mode entry.
  auto connection = create(request, delegate, false);
  connection->scheduleInRunLoop(loop, kSynchronousMode);
  connection->start();
  while (!delegate->done) {
    // When runMode returns false, the wait ends even though done is still unset.
    if (!loop->runMode(kSynchronousMode, distantFuture())) break;
  }
  // The last response is handed back even when the load failed.
  if (response) *response = delegate->response;
  if (delegate->error || !delegate->done) {
    // A wait that ended before done becomes kURLErrorUnknown with the request's URL.
    if (error) *error = delegate->error.value_or(makeURLError(kURLErrorUnknown, request.URL()));
    return std::nullopt;
  }
  return std::move(delegate->data);
}

}  // namespace platform
