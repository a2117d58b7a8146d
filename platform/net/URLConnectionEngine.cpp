// The transfer thread: its run loop sleeps in epoll on libcurl's sockets, drives the multi
// handle on every pass, runs commands from other threads and hands each connection's events
// to the run loop it is scheduled in.

#include "platform/net/URLConnectionEngine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Sandbox.h"

namespace platform::net_internal {

namespace {

// Beyond the first thread's this many running transfers, a new one goes to the least busy
// thread: a lone load or a few keep the single thread (no hand-over of its callbacks).
constexpr int kFirstThreadShare = 8;

// How many transfer threads at most: a core is left to the main thread, and at least two (the
// further threads are made only for a burst, and sleep without one).
constexpr int kMaxTransferThreads = 4;
int transferThreadLimit() {
  static const int limit = [] {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 2, kMaxTransferThreads);
  }();
  return limit;
}

struct Engines {
  std::mutex mutex;  // for making one
  std::atomic<Engine*> made[kMaxTransferThreads] = {};
  std::atomic<int> count{0};
};

Engines& engines() {
  static auto* e = new Engines;  // live for the process
  return *e;
}

}  // namespace

Engine& Engine::shared() {
  auto& all = engines();
  if (Engine* first = all.made[0].load(std::memory_order_acquire)) return *first;
  std::lock_guard<std::mutex> lock(all.mutex);
  if (!all.made[0].load(std::memory_order_relaxed)) {
    all.made[0].store(new Engine(0), std::memory_order_release);
    all.count.store(1, std::memory_order_release);
  }
  return *all.made[0].load(std::memory_order_relaxed);
}

Engine* Engine::firstIfMade() { return engines().made[0].load(std::memory_order_acquire); }

Engine& Engine::forTransfer() {
  Engine& first = shared();
  if (first.load() < kFirstThreadShare) return first;
  // The first thread also runs the callbacks of the connections scheduled in its loop (the HTTP
  // layer's): the overflow goes to the others, the least busy first, a new one while all are busy.
  auto& all = engines();
  int count = all.count.load(std::memory_order_acquire);
  Engine* best = nullptr;
  for (int i = 1; i < count; ++i) {
    Engine* e = all.made[i].load(std::memory_order_acquire);
    if (!best || e->load() < best->load()) best = e;
  }
  if ((!best || best->load() >= kFirstThreadShare) && count < transferThreadLimit()) {
    std::lock_guard<std::mutex> lock(all.mutex);
    count = all.count.load(std::memory_order_relaxed);
    if (count < transferThreadLimit()) {
      best = new Engine(count);
      all.made[count].store(best, std::memory_order_release);
      all.count.store(count + 1, std::memory_order_release);
    } else if (!best) {
      best = all.made[count - 1].load(std::memory_order_relaxed);
    }
  }
  return *best;
}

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

Engine::Engine(int index) : index_(index) {
  if (index == 0) curl_global_init(CURL_GLOBAL_ALL);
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
  waiter_ = std::make_shared<TransferWaiter>(*this);
  auto waiter = waiter_;
  thread_ = Thread::create([waiter] {
    auto loop = RunLoop::current();
    loop->setWaiter(waiter);
    // Runs for the life of the process: transfers, and whatever is scheduled in this loop.
    loop->run();
  });
  thread_->setName(index == 0 ? std::string("com.vantor.tollivance.url-transfers")
                              : "com.vantor.tollivance.url-transfers-" + std::to_string(index + 1));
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
  if (hasReleased_.load(std::memory_order_acquire)) {
    // Dropped before the transfers are driven, and outside their lock: a thread starting one
    // does not find the handle busy while a large body is freed.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      releasing_.swap(released_);
      hasReleased_.store(false, std::memory_order_relaxed);
    }
    releasing_.clear();  // keeps its room, swapped back next time
  }
  std::lock_guard<std::recursive_mutex> lock(multiLock_);
  // Most passes find no command: they take no lock for that.
  if (hasCommands_.load(std::memory_order_acquire)) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands.swap(commands_);
      hasCommands_.store(false, std::memory_order_relaxed);
    }
    for (auto& c : commands) c();
    commands.clear();
    {
      // The emptied list goes back for its room, unless new commands came meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      if (commands_.empty()) commands_.swap(commands);
    }
  }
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
    long long nowNs = steadyNanos();
    if (!active_.empty() && nextTimeoutCheck_ != std::numeric_limits<long long>::max()) {
      long ms = static_cast<long>(std::max(0LL, nextTimeoutCheck_ - nowNs) / 1000000) + 1;
      waitMs = std::max(0L, std::min(waitMs, ms));
    }
    long long curl = curlDeadline_.load();
    if (curl != std::numeric_limits<long long>::max()) {
      waitMs = std::min(waitMs, std::max(0L, static_cast<long>((curl - nowNs + 999999) / 1000000)));
    }
    if (hasCommands_.load(std::memory_order_acquire)) waitMs = 0;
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
    // A load's events (response, data, finish) usually go out together: room for them at once.
    state->pending.reserve(4);
  }
  state->pending.push_back({std::move(fn), terminal});
}

void Engine::flush() {
  if (dirty_.empty()) return;
  std::vector<StatePtr> dirty;
  dirty.swap(dirty_);
  for (auto& state : dirty) {
    if (state->pending.empty()) continue;
    std::vector<State::Event> events;
    events.swap(state->pending);
    std::shared_ptr<RunLoop> loop;
    // The usual single named mode is passed as its constant, without copies.
    const std::string* namedMode = nullptr;
    std::vector<std::string> modes;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->schedule.empty()) {
        loop = state->schedule.front().first;
        const auto& scheduled = state->schedule.front().second;
        if (scheduled.size() == 1 && scheduled.front() == kRunLoopCommonModes) {
          namedMode = &kRunLoopCommonModes;
        } else if (scheduled.size() == 1 && scheduled.front() == kDefaultRunLoopMode) {
          namedMode = &kDefaultRunLoopMode;
        } else {
          modes = scheduled;
        }
      }
    }
    auto connection = std::move(state->pendingOwner);
    state->pendingOwner.reset();
    if (!loop || !connection || state->cancelled) continue;
    std::function<void()> deliver = [state, connection, events = std::move(events)] {
      // What the delegate sends to the main queue for this burst of events (a finished
      // notice and a completion, say) reaches the main thread in one wake-up.
      MainQueueBatch toMain;
      for (const auto& e : events) {
        auto delegate = state->liveDelegate();
        if (!delegate) return;
        e.fn(connection, *delegate);
        if (e.terminal) state->releaseDelegate();
      }
    };
    if (namedMode) {
      loop->performInMode(std::move(deliver), *namedMode);
    } else {
      loop->perform(std::move(deliver), modes);
    }
  }
  // The emptied list goes back for its room, unless the deliveries queued more meanwhile.
  dirty.clear();
  if (dirty_.empty()) dirty_.swap(dirty);
}

namespace {

long long deadlineNanos(const State& s) {
  const double seconds = std::min(s.timeoutSeconds, 1e9);  // longer than that: never, in practice
  return std::chrono::duration_cast<std::chrono::nanoseconds>(s.lastActivity.time_since_epoch()).count() +
         static_cast<long long>(seconds * 1e9);
}

}  // namespace

void Engine::noteDeadline(const State& s) { nextTimeoutCheck_ = std::min(nextTimeoutCheck_, deadlineNanos(s)); }

// The transfers are looked at only once the earliest deadline noted may have passed (activity
// only moves deadlines later), not on every pass: with many transfers running, a pass would
// otherwise cost a look at each of them.
void Engine::checkTimeouts() {
  if (steadyNanos() < nextTimeoutCheck_) return;
  auto now = SteadyClock::now();
  std::vector<StatePtr> expired;
  long long next = std::numeric_limits<long long>::max();
  for (auto& [raw, entry] : active_) {
    State& s = *entry.first;
    if (!s.easy || s.pausedForDelivery) continue;
    if (std::chrono::duration<double>(now - s.lastActivity).count() >= s.timeoutSeconds) {
      expired.push_back(entry.first);
    } else {
      next = std::min(next, deadlineNanos(s));
    }
  }
  nextTimeoutCheck_ = next;
  for (auto& s : expired) {
    releaseEasy(s);
    fail(s, makeURLError(kURLErrorTimedOut, s->attempt->URL()));
  }
}

void Engine::start(const StatePtr& state, std::shared_ptr<URLConnection> connection) {
  load_.fetch_add(1, std::memory_order_relaxed);
  if (std::this_thread::get_id() == threadId_) {
    // On the transfer thread (perhaps inside a libcurl callback): on its next pass.
    command([this, state, connection] { startNow(state, connection); });
    return;
  }
  // Elsewhere the request goes out from here whenever the handle is free: the transfer thread's
  // wake-up then overlaps the server's work instead of preceding it, and with many transfers
  // running, the starting thread sends while the transfer thread reads (the transfer thread
  // would otherwise do both, one request after another).
  // A cache that stores responses may answer from its files: that lookup stays off the caller.
  // A thread that only takes the overflow of a burst sends it itself: the starting thread (the
  // main thread, say) is left free to start the rest.
  std::unique_lock<std::recursive_mutex> lock(multiLock_, std::defer_lock);
  if (index_ == 0) lock.try_lock();
  if (!lock.owns_lock() || URLCache::sharedURLCache()->storesResponses()) {
    // Busy (the transfer thread holds the handle): no waiting here.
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
  if (state->cancelled) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  active_[state.get()] = {state, connection};
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->attempt = state->current;
  }
  attempt(state);
}

}  // namespace platform::net_internal
