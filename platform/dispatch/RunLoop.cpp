/*
 * Runs a per-thread event loop that drains queued blocks ("sources"), fires due timers and calls
 * observers, each filtered by the mode of the current run, and sleeps until a signal, a timer or a
 * deadline. Each thread lazily gets its own loop; one loop is bound as the main loop, and a
 * process reset replaces it with a fresh one on the resetting thread. Every change that could end
 * a sleep goes through signalLocked(), which bumps a counter that the sleeping run compares with
 * the value it recorded before its before-waiting observers ran. The main loop sleeps on a
 * pipe-backed waiter, other loops on a condition variable. Clock advances reach all registered
 * loops, which rebase their timers and wake.
 */
#include "platform/dispatch/RunLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

// Takes a run's frame off its loop's list of runs in progress when the run's scope ends.
template <class Frames, class Frame>
struct FrameScope {
  std::mutex& mutex;
  Frames& frames;
  Frame* frame;
  // The frame is found by address, so nested runs that end in any order each remove only their own
  // frame; a frame that is already gone is ignored.
  ~FrameScope() {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(frames.begin(), frames.end(), frame);
    if (it != frames.end()) frames.erase(it);
  }
};
// Spelled out for compilers without deduction for aggregates.
template <class Frames, class Frame>
FrameScope(std::mutex&, Frames&, Frame*) -> FrameScope<Frames, Frame>;

// Stands for "no deadline" and "no timer due"; runUntilIdle passes its negative to get a deadline
// that has already passed.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The handshake behind performAndWait(): done ends the caller's wait, and ran tells whether the
// block ran (true) or was dropped with the loop (false). finish() sets both under the mutex, so
// the waiting thread cannot miss the notice.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  void finish(bool didRun) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ran = didRun;
    cv.notify_all();
  }
};

// Never destroyed: threads may still use these while the process exits.
struct WakeRegistry {
  std::mutex mutex;
  // Weak, so registering keeps nothing alive; expired entries are pruned here on each clock
  // advance and in registerClockWakeable().
  std::vector<std::weak_ptr<ClockWakeable>> items;
};
WakeRegistry& wakeRegistry() {
  static auto* r = new WakeRegistry;
  return *r;
}

// The loop bound as main, its Thread object and the id that callerIsMainThread() compares with the
// caller's.
struct MainState {
  std::mutex mutex;
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<Thread> thread;
  std::thread::id id;
};
MainState& mainState() {
  static auto* m = new MainState;
  return *m;
}

// Live wakeables are collected and the list is compacted in place under the registry lock;
// clockMoved() is then called with the lock released, so a wakeable that registers another one
// from there does not deadlock on the registry.
void onClockAdvanced() {
  std::vector<std::shared_ptr<ClockWakeable>> live;
  {
    auto& r = wakeRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto out = r.items.begin();
    for (auto& w : r.items) {
      if (auto s = w.lock()) {
        live.push_back(std::move(s));
        *out++ = w;
      }
    }
    r.items.erase(out, r.items.end());
  }
  for (auto& w : live) w->clockMoved();
}

// The main loop sleeps in poll() on a pipe of its own rather than on its condition variable:
// a write to a pipe is a synchronous wake-up, which lets the scheduler run the main thread
// where the waking thread is about to sleep, several times sooner than a futex wakes a sleeping
// thread on an idle core. Work from other threads (a network completion) reaches main faster.
class PipeWaiter : public RunLoopWaiter {
 public:
  PipeWaiter() {
    // On failure both descriptors become -1: valid() is then false and
    // bindMainToCurrentThreadLocked() does not install the waiter, so the loop keeps sleeping on
    // its condition variable.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeWaiter() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  PipeWaiter(const PipeWaiter&) = delete;
  PipeWaiter& operator=(const PipeWaiter&) = delete;
  bool valid() const { return fds_[0] >= 0; }

  // The pipe carries only wake-ups, so there is nothing to service after a wait.
  void service() override {}
  void wait(double seconds) override {
    // NaN becomes 0 and the span is clamped to [0, 3600] seconds; 1.25 s, for example, becomes
    // tv_sec 1 and tv_nsec 250000000. ppoll's result is not needed: the loop looks at its state
    // again either way.
    seconds = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 3600.0);
    timespec limit;
    limit.tv_sec = static_cast<time_t>(seconds);
    limit.tv_nsec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e9);
    pollfd p{fds_[0], POLLIN, 0};
    ppoll(&p, 1, &limit, nullptr);
    char drained[64];
    // The read end is non-blocking, so this stops at EAGAIN once the pipe is empty; draining every
    // byte lets the next wait sleep until a new write.
    while (read(fds_[0], drained, sizeof drained) > 0) {
    }
  }
  void wake() override {
    char one = 1;
    // The write end is non-blocking too: a full pipe makes write fail instead of blocking the
    // waking thread.
    ssize_t written = write(fds_[1], &one, 1);
    (void)written;  // a full pipe already wakes the reader
  }

 private:
  int fds_[2];
};

// Binds the loop to the calling thread and registers it for clock advances, so its timers are
// rebased when the clock changes.
std::shared_ptr<RunLoop> makeLoopForCurrentThread() {
  auto loop = std::make_shared<RunLoop>();
  RunLoopAccess::bind(*loop);
  registerClockWakeable(loop);
  return loop;
}

// Caller holds m.mutex. A pipe waiter is installed only when a different loop becomes main and has
// none yet; re-binding the same loop, as takeOverMainThread() does, keeps its waiter.
void bindMainToCurrentThreadLocked(MainState& m, std::shared_ptr<RunLoop> loop) {
  if (loop && loop != m.loop && !RunLoopAccess::hasWaiter(*loop)) {
    auto waiter = std::make_shared<PipeWaiter>();
    if (waiter->valid()) loop->setWaiter(std::move(waiter));
  }
  m.loop = std::move(loop);
  m.id = std::this_thread::get_id();
  m.thread = Thread::current();
}

// Every test starts with a fresh main loop bound to the thread that runs the reset; whatever
// the previous test left queued on the old loop is dropped.
void resetMainLoop() {
  // The fresh loop becomes both this thread's current loop and the main loop before anything old
  // is shut down. Shutdown runs outside mainState's lock, and the old current loop is shut only
  // when it is not also the old main loop, so no loop is shut twice.
  auto fresh = makeLoopForCurrentThread();
  auto& st = threadState();
  std::shared_ptr<RunLoop> oldCurrent = st.loop;
  st.loop = fresh;
  if (st.thread) ThreadAccess::setLoop(*st.thread, fresh);
  std::shared_ptr<RunLoop> oldMain;
  {
    auto& m = mainState();
    std::lock_guard<std::mutex> lock(m.mutex);
    oldMain = m.loop;
    bindMainToCurrentThreadLocked(m, fresh);
  }
  if (oldMain) RunLoopAccess::shutdown(*oldMain);
  if (oldCurrent && oldCurrent != oldMain) RunLoopAccess::shutdown(*oldCurrent);
}

struct Initializer {
  // Runs at static initialization, so the clock listener and the reset hook are in place before
  // any loop is used.
  Initializer() { ensureDispatchInitialized(); }
} g_initializer;

}  // namespace

ThreadState::~ThreadState() {
  // At thread exit the thread's loop is shut down: its queued blocks are dropped, and
  // performAndWait() callers blocked on them get false.
  if (loop) RunLoopAccess::shutdown(*loop);
}

ThreadState& threadState() {
  thread_local ThreadState state;
  return state;
}

std::shared_ptr<Thread> mainThreadObject() {
  auto& m = mainState();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.thread;
}

// Before any loop is bound as main, no thread counts as the main thread.
bool callerIsMainThread() {
  auto& m = mainState();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.loop && m.id == std::this_thread::get_id();
}

void ensureDispatchInitialized() {
  static std::once_flag once;
  // Called from every entry point that creates or looks up a loop; call_once makes the
  // registration happen exactly once.
  std::call_once(once, [] {
    Clock::setAdvanceListener(&onClockAdvanced);
    registerProcessReset(&resetMainLoop);
  });
}

void registerClockWakeable(const std::shared_ptr<ClockWakeable>& wakeable) {
  ensureDispatchInitialized();
  auto& r = wakeRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Pruning happens only when the list length reaches a multiple of 64 (64, 128, ...), so its cost
  // is spread over many registrations.
  if (r.items.size() >= 64 && (r.items.size() & 63) == 0) {
    r.items.erase(std::remove_if(r.items.begin(), r.items.end(), [](const auto& w) { return w.expired(); }),
                  r.items.end());
  }
  r.items.push_back(wakeable);
}

// Maps the platform's mode names onto the constants. Any other mode comes back as a reference to
// the argument itself, so the result lives only as long as that argument does.
const std::string& normalizeRunLoopMode(const std::string& mode) {
  if (mode == "NSDefaultRunLoopMode") return kDefaultRunLoopMode;
  if (mode == "NSRunLoopCommonModes") return kRunLoopCommonModes;
  return mode;
}

// ---------------------------------------------------------------------------------------------
// Observers

std::shared_ptr<RunLoopObserver> RunLoopObserver::create(unsigned activities, bool repeats, long order,
                                                         Callback callback) {
  return std::make_shared<RunLoopObserver>(activities, repeats, order, std::move(callback));
}

RunLoopObserver::RunLoopObserver(unsigned activities, bool repeats, long order, Callback callback)
    : activities_(activities), repeats_(repeats), order_(order), callback_(std::move(callback)) {}

bool RunLoopObserver::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

// The loop list is taken out under the observer's own lock and each loop is visited with that lock
// released, so this thread never holds the observer's lock and a loop's lock together;
// addObserver() also takes them one after the other.
void RunLoopObserver::invalidate() {
  std::vector<std::weak_ptr<RunLoop>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
    loops.swap(loops_);
  }
  for (auto& w : loops) {
    if (auto l = w.lock()) l->removeObserverEverywhere(this);
  }
}

// ---------------------------------------------------------------------------------------------
// RunLoop

struct RunLoop::Source {
  std::function<void()> block;
  // A source for one of the named modes (nearly all of them) points at that constant instead of
  // holding a list of copies.
  const std::string* namedMode = nullptr;
  std::vector<std::string> modes;
  // Set only by performAndWait(); every path that takes a source off the queue (run, shutdown,
  // destruction) finishes it.
  std::shared_ptr<Waiter> waiter;
};

struct RunLoop::TimerEntry {
  std::shared_ptr<Timer> timer;
  std::vector<std::string> modes;
};

struct RunLoop::ObserverEntry {
  std::shared_ptr<RunLoopObserver> observer;
  std::vector<std::string> modes;
};

struct RunLoop::Frame {
  const std::string* mode;  // the run's mode, alive as long as the run
  bool stopped = false;
  // The loop's signal count when the run last decided to sleep: a later signal ends the sleep.
  std::uint64_t seen = 0;
};

namespace {

// The constant a mode names, if it is one of them.
const std::string* namedModeConstant(const std::string& mode) {
  // Comparing addresses first avoids a string comparison when the caller passes one of the
  // constants itself.
  if (&mode == &kRunLoopCommonModes || mode == kRunLoopCommonModes) return &kRunLoopCommonModes;
  if (&mode == &kDefaultRunLoopMode || mode == kDefaultRunLoopMode) return &kDefaultRunLoopMode;
  if (&mode == &kTrackingRunLoopMode || mode == kTrackingRunLoopMode) return &kTrackingRunLoopMode;
  return nullptr;
}

}  // namespace

// Items registered for the common modes match runs in the default mode and in the tracking mode
// until addCommonMode() adds more.
RunLoop::RunLoop() : commonModes_{kDefaultRunLoopMode, kTrackingRunLoopMode} {}

RunLoop::~RunLoop() {
  // Blocks still queued when the loop goes away never run; their performAndWait() callers are
  // released with false.
  for (auto& s : sources_) {
    if (s.waiter) s.waiter->finish(false);
  }
}

std::shared_ptr<RunLoop> RunLoop::current() {
  ensureDispatchInitialized();
  auto& st = threadState();
  // Created on first use; makeLoopForCurrentThread() binds it to this thread.
  if (!st.loop) st.loop = makeLoopForCurrentThread();
  return st.loop;
}

std::shared_ptr<RunLoop> RunLoop::main() {
  ensureDispatchInitialized();
  auto& m = mainState();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.loop) return m.loop;
  }
  // With no main loop bound yet, the caller's thread becomes the main thread. The lock is dropped
  // while current() runs, so the bound loop is checked again: if another thread bound one first,
  // that one is returned.
  auto loop = current();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!m.loop) bindMainToCurrentThreadLocked(m, loop);
  return m.loop;
}

void RunLoop::setMainThread() {
  // Unlike main(), this always rebinds: the caller's own loop becomes main even when another one
  // was already bound.
  auto loop = current();
  auto& m = mainState();
  std::lock_guard<std::mutex> lock(m.mutex);
  bindMainToCurrentThreadLocked(m, loop);
}

// Moves the existing main loop onto the calling thread: the loop's owner, this thread's state and
// the main state all point at it. With no main loop yet, this is the same as setMainThread().
void RunLoop::takeOverMainThread() {
  std::shared_ptr<RunLoop> loop;
  {
    auto& m = mainState();
    std::lock_guard<std::mutex> lock(m.mutex);
    loop = m.loop;
  }
  if (!loop) return setMainThread();
  loop->bindToCurrentThread();
  auto& st = threadState();
  st.loop = loop;
  if (st.thread) ThreadAccess::setLoop(*st.thread, loop);
  auto& m = mainState();
  std::lock_guard<std::mutex> lock(m.mutex);
  bindMainToCurrentThreadLocked(m, loop);
}

void RunLoop::bindToCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
}

bool RunLoop::isCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

bool RunLoop::isAlive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

// The counter bump is what ends a sleep: waitForWork() leaves once signal_ differs from the value
// its run recorded.
void RunLoop::signalLocked() {
  ++signal_;
  cv_.notify_all();
  if (auto waiter = waiterToWakeLocked()) waiter->wake();
}

std::shared_ptr<RunLoopWaiter> RunLoop::waiterToWakeLocked() const {
  // The loop's own thread adds work only while awake (or from the waiter's service, which the
  // loop follows by looking at its work again): no wake-up needed.
  if (!waiter_ || waiting_ == 0 || wakeSent_ || owner_ == std::this_thread::get_id()) return nullptr;
  // One wake-up per wait: a burst of work from other threads costs the sleeping thread one.
  wakeSent_ = true;
  // wakeSent_ is cleared by waitForWork() when a wait returns, and by setWaiter().
  return waiter_;
}

std::shared_ptr<RunLoopWaiter> RunLoop::currentWaiter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiter_;
}

// The signal sends a run that is sleeping on the condition variable back through its checks, so
// its next sleep uses the new waiter.
void RunLoop::setWaiter(std::shared_ptr<RunLoopWaiter> waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiter_ = std::move(waiter);
  wakeSent_ = false;
  signalLocked();
}

void RunLoop::clockMoved() {
  std::lock_guard<std::mutex> lock(mutex_);
  rebaseTimersLocked();  // a replaced clock: keep each timer's remaining time
  signalLocked();
}

void RunLoop::wakeUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalLocked();
}

// Records modes for allModes(); the common-modes pseudo-mode is not a mode of its own and is left
// out.
void RunLoop::noteModeLocked(const std::string& mode) {
  if (mode == kRunLoopCommonModes) return;
  if (std::find(knownModes_.begin(), knownModes_.end(), mode) == knownModes_.end()) knownModes_.push_back(mode);
}

// An item registered for the common modes matches every mode in commonModes_. For example, an item
// in the common modes matches a tracking-mode run, while an item in the default mode does not.
bool RunLoop::modeMatchesOneLocked(const std::string& itemMode, const std::string& mode) const {
  if (itemMode == mode) return true;
  return itemMode == kRunLoopCommonModes &&
         std::find(commonModes_.begin(), commonModes_.end(), mode) != commonModes_.end();
}

bool RunLoop::modeMatchesLocked(const std::vector<std::string>& modes, const std::string& mode) const {
  for (const auto& m : modes) {
    if (modeMatchesOneLocked(m, mode)) return true;
  }
  return false;
}

bool RunLoop::sourceMatchesLocked(const Source& source, const std::string& mode) const {
  return source.namedMode ? modeMatchesOneLocked(*source.namedMode, mode) : modeMatchesLocked(source.modes, mode);
}

// A single named mode is stored as a pointer to its constant; other lists are normalized and
// copied. With an empty list the source matches no mode and stays queued until the loop shuts
// down.
void RunLoop::perform(std::function<void()> block, const std::vector<std::string>& modes) {
  if (!block) return;
  Source s;
  s.block = std::move(block);
  if (modes.size() == 1) s.namedMode = namedModeConstant(normalizeRunLoopMode(modes.front()));
  if (!s.namedMode) {
    for (const auto& m : modes) s.modes.push_back(normalizeRunLoopMode(m));
  }
  enqueueSource(std::move(s));
}

void RunLoop::performInMode(std::function<void()> block, const std::string& mode) {
  if (!block) return;
  Source s;
  s.block = std::move(block);
  const std::string& m = normalizeRunLoopMode(mode);
  s.namedMode = namedModeConstant(m);
  if (!s.namedMode) s.modes.push_back(m);
  enqueueSource(std::move(s));
}

void RunLoop::enqueueSource(Source s) {
  std::shared_ptr<RunLoopWaiter> waiter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return;  // the block is dropped with the loop's thread
    if (s.namedMode) noteModeLocked(*s.namedMode);
    for (const auto& m : s.modes) noteModeLocked(m);
    sources_.push_back(std::move(s));
    // Counted as a signal under the lock, so a run that has already recorded its seen value does
    // not go to sleep past this block.
    ++signal_;
    waiter = waiterToWakeLocked();
  }
  // Woken after the lock is released, so the loop's thread does not wake only to wait for it.
  cv_.notify_all();
  if (waiter) waiter->wake();
}

bool RunLoop::performAndWait(std::function<void()> block, const std::vector<std::string>& modes) {
  if (!block) return true;
  // On the loop's own thread the block runs at once: queueing it and waiting would block the only
  // thread that could run it.
  if (isCurrent()) {
    block();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    Source s;
    s.block = std::move(block);
    if (modes.size() == 1) s.namedMode = namedModeConstant(normalizeRunLoopMode(modes.front()));
    if (!s.namedMode) {
      for (const auto& m : modes) s.modes.push_back(normalizeRunLoopMode(m));
    }
    s.waiter = waiter;
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns false when the loop has already shut down. Afterwards the result is true once the
    // block ran, and false if the loop dropped it first.
    if (!alive_) return false;
    if (s.namedMode) noteModeLocked(*s.namedMode);
    for (const auto& m : s.modes) noteModeLocked(m);
    sources_.push_back(std::move(s));
    signalLocked();
  }
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, const std::string& mode0) {
  if (!timer) return;
  // Nothing is added when attach() returns false. Adding a timer that is already present only adds
  // the mode to its entry, so each timer appears once.
  if (!timer->attach(shared_from_this())) return;
  std::string mode = normalizeRunLoopMode(mode0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!alive_) return;
  noteModeLocked(mode);
  for (auto& e : timers_) {
    if (e.timer == timer) {
      if (std::find(e.modes.begin(), e.modes.end(), mode) == e.modes.end()) e.modes.push_back(mode);
      signalLocked();
      return;
    }
  }
  timers_.push_back(TimerEntry{timer, {mode}});
  signalLocked();
}

void RunLoop::removeTimer(const Timer* timer) {
  std::shared_ptr<Timer> released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->timer.get() == timer) {
      released = std::move(it->timer);
      timers_.erase(it);
      break;
    }
  }
}

// Records this loop in the observer's list so invalidate() can remove it here; an observer that is
// already invalid is ignored. The observer's lock is released before the loop's lock is taken.
void RunLoop::addObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode0) {
  if (!observer) return;
  std::string mode = normalizeRunLoopMode(mode0);
  {
    std::lock_guard<std::mutex> lock(observer->mutex_);
    if (!observer->valid_) return;
    bool known = false;
    for (auto& w : observer->loops_) {
      if (w.lock().get() == this) known = true;
    }
    if (!known) observer->loops_.push_back(weak_from_this());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!alive_) return;
  noteModeLocked(mode);
  for (auto& e : observers_) {
    if (e.observer == observer) {
      if (std::find(e.modes.begin(), e.modes.end(), mode) == e.modes.end()) e.modes.push_back(mode);
      return;
    }
  }
  observers_.push_back(ObserverEntry{observer, {mode}});
  observerCount_.store(observers_.size(), std::memory_order_release);
  // One added while the loop is about to sleep (by another observer, or from another thread) has
  // its turn before the sleep rather than at whatever wakes the loop next.
  signalLocked();
}

// Removes one mode only; the entry, and the loop's reference to the observer, go once its last
// mode is removed. The observer is released after the lock.
void RunLoop::removeObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode0) {
  std::string mode = normalizeRunLoopMode(mode0);
  std::shared_ptr<RunLoopObserver> released;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->observer == observer) {
      it->modes.erase(std::remove(it->modes.begin(), it->modes.end(), mode), it->modes.end());
      if (it->modes.empty()) {
        released = std::move(it->observer);
        observers_.erase(it);
        observerCount_.store(observers_.size(), std::memory_order_release);
      }
      return;
    }
  }
}

// Exact mode match only: an observer registered for the common modes is not reported for a run
// mode those modes include.
bool RunLoop::containsObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode0) const {
  std::string mode = normalizeRunLoopMode(mode0);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : observers_) {
    if (e.observer == observer) return std::find(e.modes.begin(), e.modes.end(), mode) != e.modes.end();
  }
  return false;
}

void RunLoop::removeObserverEverywhere(const RunLoopObserver* observer) {
  std::shared_ptr<RunLoopObserver> released;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->observer.get() == observer) {
      released = std::move(it->observer);
      observers_.erase(it);
      observerCount_.store(observers_.size(), std::memory_order_release);
      return;
    }
  }
}

void RunLoop::rebaseTimersLocked() {
  auto clock = Clock::current();
  for (auto& e : timers_) e.timer->rebase(clock);
}

double RunLoop::nextTimerFireLocked(const std::string& mode) const {
  double next = kInfinity;
  for (const auto& e : timers_) {
    if (!modeMatchesLocked(e.modes, mode)) continue;
    std::lock_guard<std::mutex> lock(e.timer->mutex_);
    // A timer whose callback is running is skipped, so it is not taken as due again while it
    // fires. With no matching timer the result is kInfinity.
    if (e.timer->valid_ && !e.timer->firing_) next = std::min(next, e.timer->fire_);
  }
  return next;
}

bool RunLoop::hasReadyWorkLocked(const std::string& mode, double now) const {
  for (const auto& s : sources_) {
    // Any queued source in the mode is ready whatever the time; timers count only once their fire
    // time has passed.
    if (sourceMatchesLocked(s, mode)) return true;
  }
  return nextTimerFireLocked(mode) <= now;
}

bool RunLoop::hasPendingWork(const std::string& mode) const {
  std::string m = normalizeRunLoopMode(mode);
  double now = Clock::current()->monotonic();
  std::lock_guard<std::mutex> lock(mutex_);
  // Rebasing first makes a replaced clock show up here as it would in a real pass.
  const_cast<RunLoop*>(this)->rebaseTimersLocked();
  return hasReadyWorkLocked(m, now);
}

bool RunLoop::fireDueTimers(const std::string& mode) {
  // Due timers are collected under the loop's lock and fired outside it, earliest fire time first;
  // the stable sort keeps the order of addition for equal times.
  std::vector<std::pair<double, std::shared_ptr<Timer>>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.empty()) return false;  // most passes: no clock to read
    rebaseTimersLocked();
    double now = Clock::current()->monotonic();
    for (const auto& e : timers_) {
      if (!modeMatchesLocked(e.modes, mode)) continue;
      std::lock_guard<std::mutex> tlock(e.timer->mutex_);
      if (e.timer->valid_ && !e.timer->firing_ && e.timer->fire_ <= now) due.emplace_back(e.timer->fire_, e.timer);
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool fired = false;
  for (auto& d : due) fired = d.second->fireFromLoop() || fired;
  return fired;
}

bool RunLoop::runSources(const std::string& mode) {
  // Only sources queued before this pass run in it; a block that queues more leaves them for the
  // next pass.
  std::vector<Source> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sources_.empty()) return false;
    // The sources of other modes stay in place, in order; both vectors keep their room, so a
    // pass allocates nothing.
    batch.swap(spareSources_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      Source& s = sources_[i];
      if (sourceMatchesLocked(s, mode)) {
        batch.push_back(std::move(s));
      } else {
        if (kept != i) sources_[kept] = std::move(s);
        ++kept;
      }
    }
    sources_.erase(sources_.begin() + static_cast<long>(kept), sources_.end());
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& s = batch[i];
    try {
      s.block();
    } catch (...) {
      // Later sources of the batch go back to the front of the queue; nothing is lost.
      if (s.waiter) s.waiter->finish(true);
      std::lock_guard<std::mutex> lock(mutex_);
      sources_.insert(sources_.begin(), std::make_move_iterator(batch.begin() + static_cast<long>(i) + 1),
                      std::make_move_iterator(batch.end()));
      throw;
    }
    if (s.waiter) s.waiter->finish(true);
    s.block = nullptr;
  }
  const bool ran = !batch.empty();
  batch.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // After clear() the batch keeps its capacity; whichever vector has more room is kept as the
  // spare for the next pass.
  if (spareSources_.capacity() < batch.capacity()) spareSources_.swap(batch);
  return ran;
}

// Matching observers are called in ascending order, with equal orders in order of registration. A
// non-repeating observer is invalidated before its callback, so it runs once even if the callback
// re-enters the loop; one invalidated by an earlier callback in the same notice is skipped.
void RunLoop::notifyObservers(unsigned activity, const std::string& mode) {
  if (observerCount_.load(std::memory_order_acquire) == 0) return;  // most loops have none: no lock
  std::vector<std::shared_ptr<RunLoopObserver>> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : observers_) {
      if ((e.observer->activities_ & activity) && modeMatchesLocked(e.modes, mode)) list.push_back(e.observer);
    }
  }
  if (list.empty()) return;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order_ < b->order_; });
  for (auto& o : list) {
    if (!o->isValid()) continue;
    if (!o->repeats_) o->invalidate();
    if (o->callback_) o->callback_(*o, activity);
  }
}

// Returns true only when realWaitCap (in real seconds; negative means none) ran out. It also
// returns on a signal, on shutdown, on a stop of the innermost run, on ready work and when the
// deadline or a timer's fire time is reached. For example, with a cap of 0.01 s and 0.004 s
// already spent, the next sleep lasts at most 0.006 s.
bool RunLoop::waitForWork(const std::string& mode, double deadline, double realWaitCap) {
  using namespace std::chrono;
  auto realStart = steady_clock::now();
  bool capHit = false;
  std::unique_lock<std::mutex> lock(mutex_);
  // The run that waits is the innermost one.
  const std::uint64_t seen = frames_.empty() ? signal_ : frames_.back()->seen;
  ++waiting_;
  for (;;) {
    if (signal_ != seen || !alive_) break;
    if (!frames_.empty() && frames_.back()->stopped) break;
    rebaseTimersLocked();
    auto clock = Clock::current();
    double now = clock->monotonic();
    if (hasReadyWorkLocked(mode, now)) break;
    double wake = std::min(deadline, nextTimerFireLocked(mode));
    if (now >= wake) break;
    // With a manual clock only an advance (a signal) can make a deadline pass.
    double span = clock->isManual() ? kInfinity : wake - now;
    if (realWaitCap >= 0) {
      double left = realWaitCap - duration<double>(steady_clock::now() - realStart).count();
      if (left <= 0) {
        capHit = true;
        break;
      }
      span = std::min(span, left);
    }
    span = std::min(span, 3600.0);
    if (auto waiter = waiter_) {
      // Work added meanwhile wakes the waiter (waiting_ is already counted), and what its own
      // work adds to this loop shows as a signal on the next turn.
      lock.unlock();
      waiter->wait(span);
      // Back from the wait (woken or not): work added from here on wakes the next one.
      lock.lock();
      wakeSent_ = false;
      lock.unlock();
      waiter->service();
      lock.lock();
      continue;
    }
    // A spurious wake-up only repeats the checks above.
    cv_.wait_for(lock, duration<double>(span));
  }
  --waiting_;
  return capHit;
}

// Each pass services the waiter, fires timers, runs sources and then ends the run on handled work,
// shutdown, a stop, an exhausted cap or the deadline; otherwise it records the signal count, calls
// the before-waiting observers and sleeps. keep holds the loop alive for the whole run, even if
// the last other owner drops it from inside a block.
RunLoop::PassResult RunLoop::runInternal(const std::string& mode0, double deadline, bool returnAfterSourceHandled,
                                         bool returnAfterAnyWork, double realWaitCap) {
  const std::string& mode = normalizeRunLoopMode(mode0);
  auto keep = shared_from_this();
  Frame frame{&mode};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return {RunResult::Finished, false};
    frames_.push_back(&frame);
    noteModeLocked(mode);
  }
  // The frame leaves the list however the run ends (a block may throw through it).
  FrameScope frameScope{mutex_, frames_, &frame};
  PassResult out;
  bool capHit = false;
  notifyObservers(kRunLoopEntry, mode);
  for (;;) {
    if (auto waiter = currentWaiter()) waiter->service();
    notifyObservers(kRunLoopBeforeTimers, mode);
    bool timers = fireDueTimers(mode);
    notifyObservers(kRunLoopBeforeSources, mode);
    bool sources = runSources(mode);
    out.handled = out.handled || timers || sources;
    // returnAfterSourceHandled ends the run only on sources; returnAfterAnyWork also ends it on a
    // fired timer.
    if ((sources && returnAfterSourceHandled) || ((timers || sources) && returnAfterAnyWork)) {
      out.result = RunResult::HandledSource;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!alive_) {
        out.result = RunResult::Finished;
        break;
      }
      if (frame.stopped) {
        out.result = RunResult::Stopped;
        break;
      }
    }
    double now = Clock::current()->monotonic();
    // A wait that ran out its real-time cap ends the run as timed out even though the deadline is
    // infinite.
    if (capHit || now >= deadline) {
      out.result = RunResult::TimedOut;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hasReadyWorkLocked(mode, now)) continue;
      // Taken before the observers look (at a stop flag, say): a wakeUp() that another thread
      // sends after they looked ends the wait instead of being taken as already seen.
      frame.seen = signal_;
    }
    notifyObservers(kRunLoopBeforeWaiting, mode);
    capHit = waitForWork(mode, deadline, realWaitCap);
    notifyObservers(kRunLoopAfterWaiting, mode);
  }
  notifyObservers(kRunLoopExit, mode);
  return out;
}

// NaN becomes 0, so the deadline is now; a negative span gives a deadline already passed, and the
// run makes a single pass without sleeping.
static double deadlineAfter(double seconds) {
  if (std::isnan(seconds)) seconds = 0;
  if (seconds == kInfinity) return kInfinity;
  return Clock::current()->monotonic() + seconds;
}

bool RunLoop::runMode(const std::string& mode, Date limitDate) {
  if (!isAlive()) return false;
  // Returns false only when the loop is already dead. A date at or beyond distantFuture() means no
  // deadline.
  double seconds = limitDate.timeIntervalSince1970 - Clock::current()->now().timeIntervalSince1970;
  if (limitDate.timeIntervalSince1970 >= distantFuture().timeIntervalSince1970) seconds = kInfinity;
  runInternal(mode, deadlineAfter(seconds), true, false, -1);
  return true;
}

RunLoop::RunResult RunLoop::runInMode(const std::string& mode, double seconds, bool returnAfterSourceHandled) {
  return runInternal(mode, deadlineAfter(seconds), returnAfterSourceHandled, false, -1).result;
}

void RunLoop::runUntilDate(Date limitDate) {
  while (isAlive() && Clock::current()->now() < limitDate) runMode(kDefaultRunLoopMode, limitDate);
}

void RunLoop::run() {
  while (isAlive()) runInternal(kDefaultRunLoopMode, kInfinity, true, false, -1);
}

RunLoop::RunResult RunLoop::runUntilStopped(const std::string& mode) {
  for (;;) {
    // Both return flags are off and the deadline is infinite, so in practice only a stop or a
    // shutdown ends this.
    auto r = runInternal(mode, kInfinity, false, false, -1).result;
    if (r == RunResult::Stopped || r == RunResult::Finished) return r;
  }
}

void RunLoop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frames_.empty()) frames_.back()->stopped = true;
  signalLocked();
}

bool RunLoop::runOnce(double maxRealWaitSeconds, const std::string& mode) {
  // Returns after the first pass that did any work, or when the real-time cap runs out; a negative
  // cap counts as 0. The result tells whether anything ran.
  return runInternal(mode, kInfinity, false, true, std::max(0.0, maxRealWaitSeconds)).handled;
}

void RunLoop::runUntilIdle(const std::string& mode0, double realLimitSeconds) {
  using namespace std::chrono;
  std::string mode = normalizeRunLoopMode(mode0);
  auto start = steady_clock::now();
  while (isAlive() && duration<double>(steady_clock::now() - start).count() < realLimitSeconds) {
    // The deadline has already passed, so each run is one pass that never sleeps; a pass that did
    // work is followed by another.
    if (runInternal(mode, -kInfinity, false, true, -1).handled) continue;
    // The loop would go to sleep here: give before-waiting observers their turn.
    Frame frame{&mode};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(&frame);
    }
    FrameScope frameScope{mutex_, frames_, &frame};
    notifyObservers(kRunLoopBeforeWaiting, mode);
    // Idle once the before-waiting observers queued nothing; realLimitSeconds still bounds the
    // whole drain in real time.
    if (!hasPendingWork(mode)) return;
  }
}

bool RunLoop::isWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_ > 0;
}

std::string RunLoop::currentMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The innermost run's mode, or an empty string outside any run.
  return frames_.empty() ? std::string() : *frames_.back()->mode;
}

std::vector<std::string> RunLoop::allModes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Modes seen in items and runs, then any common mode not yet listed.
  std::vector<std::string> modes = knownModes_;
  for (const auto& m : commonModes_) {
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  }
  return modes;
}

std::vector<std::string> RunLoop::commonModes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commonModes_;
}

void RunLoop::addCommonMode(const std::string& mode0) {
  std::string mode = normalizeRunLoopMode(mode0);
  if (mode == kRunLoopCommonModes) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(commonModes_.begin(), commonModes_.end(), mode) == commonModes_.end()) commonModes_.push_back(mode);
  noteModeLocked(mode);
  // Signals so a sleeping run looks again at items in the common modes, which may now match its
  // mode.
  signalLocked();
}

// Marks the loop dead and takes every queue out under the lock; blocked performAndWait() callers
// are released with false and the timers are invalidated with the lock released. Later blocks,
// timers and observers are refused by the checks on alive_.
void RunLoop::shutdown() {
  std::vector<Source> sources;
  std::vector<TimerEntry> timers;
  std::vector<ObserverEntry> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive_ = false;
    sources.swap(sources_);
    timers.swap(timers_);
    observers.swap(observers_);
    observerCount_.store(0, std::memory_order_release);
    signalLocked();
  }
  for (auto& s : sources) {
    if (s.waiter) s.waiter->finish(false);
  }
  for (auto& t : timers) t.timer->invalidate();
}

// A snapshot of the loop's timers at the time of the call.
std::vector<std::shared_ptr<Timer>> RunLoopAccess::timers(RunLoop& loop) {
  std::vector<std::shared_ptr<Timer>> out;
  std::lock_guard<std::mutex> lock(loop.mutex_);
  for (auto& e : loop.timers_) out.push_back(e.timer);
  return out;
}

}  // namespace platform
