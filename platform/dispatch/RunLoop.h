#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Date.h"

namespace platform {

class Timer;
class Thread;
class RunLoop;

// Run-loop modes are plain strings. Items added for the common modes run in every mode of
// the loop's common set (default and tracking unless more are added).
inline const std::string kDefaultRunLoopMode = "kCFRunLoopDefaultMode";
inline const std::string kRunLoopCommonModes = "kCFRunLoopCommonModes";
inline const std::string kTrackingRunLoopMode = "UITrackingRunLoopMode";

// Maps the Foundation spellings ("NSDefaultRunLoopMode", "NSRunLoopCommonModes") onto the
// names above; any other mode is returned unchanged.
// The result is one of the constants above or `mode` itself.
const std::string& normalizeRunLoopMode(const std::string& mode);

// A date far enough away to mean "no limit".
inline Date distantFuture() { return Date{64092211200.0}; }

// Activities an observer can watch (bit mask).
enum RunLoopActivity : unsigned {
  kRunLoopEntry = 1u << 0,
  kRunLoopBeforeTimers = 1u << 1,
  kRunLoopBeforeSources = 1u << 2,
  kRunLoopBeforeWaiting = 1u << 5,
  kRunLoopAfterWaiting = 1u << 6,
  kRunLoopExit = 1u << 7,
  kRunLoopAllActivities = 0x0FFFFFFFu,
};

// Called at chosen points of a run loop's cycle. Observers with a lower order run first.
// A non-repeating observer invalidates itself after its first call.
class RunLoopObserver {
 public:
  using Callback = std::function<void(RunLoopObserver& observer, unsigned activity)>;
  static std::shared_ptr<RunLoopObserver> create(unsigned activities, bool repeats, long order, Callback callback);

  unsigned activities() const { return activities_; }
  bool repeats() const { return repeats_; }
  long order() const { return order_; }
  bool isValid() const;
  // Stops further calls and removes the observer from every loop it was added to.
  void invalidate();

  RunLoopObserver(unsigned activities, bool repeats, long order, Callback callback);

 private:
  friend class RunLoop;
  unsigned activities_;
  bool repeats_;
  long order_;
  Callback callback_;
  mutable std::mutex mutex_;
  bool valid_ = true;
  std::vector<std::weak_ptr<RunLoop>> loops_;
};

// Something that must be told when the one clock moves (run loops and timed waits).
class ClockWakeable {
 public:
  virtual ~ClockWakeable() = default;
  virtual void clockMoved() = 0;
};
// Registers a waiter until it is destroyed (the registry holds it weakly).
void registerClockWakeable(const std::shared_ptr<ClockWakeable>& wakeable);

// Something else a loop's thread can sleep in (a libcurl multi handle, say), so that one thread
// serves both the loop and the waiter's own work without handing work between threads.
class RunLoopWaiter {
 public:
  virtual ~RunLoopWaiter() = default;
  // The waiter's own work, without blocking; called on the loop's thread on every pass of a run
  // and after every wait.
  virtual void service() = 0;
  // Sleeps at most `seconds` (infinity: no limit). Returns early after wake(), also when that
  // wake() came before this call.
  virtual void wait(double seconds) = 0;
  // Any thread: ends the current or the next wait.
  virtual void wake() = 0;
};

// One per thread. Runs performed blocks (sources), timers and observers in a mode. All
// timing is on Clock::current()->monotonic(): with a manual clock a timer fires only after the
// clock has been advanced and the loop runs again. Adding work is safe from any thread;
// running a loop is for its own thread.
//
// An empty loop does not return early: a run waits until its limit, a stop, or work arrives.
class RunLoop : public ClockWakeable, public std::enable_shared_from_this<RunLoop> {
 public:
  enum class RunResult { Finished = 1, Stopped = 2, TimedOut = 3, HandledSource = 4 };

  // The calling thread's loop, made on first use.
  static std::shared_ptr<RunLoop> current();
  // The loop of the main thread: the thread that called setMainThread(), else the first thread
  // that asks for main(). Each process reset (every test) makes a fresh main loop bound to the
  // thread that runs the reset.
  static std::shared_ptr<RunLoop> main();
  static void setMainThread();
  // Makes the calling thread the main thread, with the main loop and the work queued on it: for a
  // process whose main thread is held where it never comes back (inside a library's wait) and
  // which is to end from another thread through what main-thread code does.
  static void takeOverMainThread();

  // Queues a block (a source) to run once when the loop runs in one of the modes.
  void perform(std::function<void()> block, const std::vector<std::string>& modes);
  // The same for the common modes, and for one mode.
  void perform(std::function<void()> block) { performInMode(std::move(block), kRunLoopCommonModes); }
  void performInMode(std::function<void()> block, const std::string& mode);
  // Runs the block on the loop's thread and waits for it; runs it at once when called on that
  // thread. Returns false (without running it) when the loop's thread is gone.
  bool performAndWait(std::function<void()> block, const std::vector<std::string>& modes = {kRunLoopCommonModes});

  void addTimer(const std::shared_ptr<Timer>& timer, const std::string& mode);
  void addObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode);
  void removeObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode);
  bool containsObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode) const;

  // Runs one pass in the mode: returns after the first batch of sources was handled or when
  // limitDate has passed. Timers fire along the way without ending the run. Returns false when
  // the loop cannot run (its thread is gone).
  bool runMode(const std::string& mode, Date limitDate);
  // The same with a time-out in seconds and a choice whether a handled source ends the run;
  // a run of 0 seconds handles what is due and returns.
  RunResult runInMode(const std::string& mode, double seconds, bool returnAfterSourceHandled);
  // Runs in the default mode until the date, whatever sources were handled.
  void runUntilDate(Date limitDate);
  // Runs in the default mode for as long as the loop exists (only a process reset ends the
  // main loop's run); stop() ends only the current pass.
  void run();
  // Runs in the mode until stop() is called (or the loop is shut down).
  RunResult runUntilStopped(const std::string& mode = kDefaultRunLoopMode);
  // Ends the innermost run that is in progress; ignored when the loop is not running.
  void stop();
  void wakeUp();
  // The loop sleeps in the waiter instead of its own condition (null: back to its own); work
  // added from other threads wakes the waiter. Set it before the loop runs.
  void setWaiter(std::shared_ptr<RunLoopWaiter> waiter);

  // Drivers for tests and the app's main loop. runOnce handles due timers and pending
  // sources; when nothing was pending it waits up to maxRealWaitSeconds of real time for work
  // and handles it. Returns whether anything ran.
  bool runOnce(double maxRealWaitSeconds, const std::string& mode = kDefaultRunLoopMode);
  // Runs until no source and no due timer is pending in the mode (before-waiting observers
  // get their call each time the loop would go to sleep). Gives up after realLimitSeconds.
  void runUntilIdle(const std::string& mode = kDefaultRunLoopMode, double realLimitSeconds = 10);
  // Whether a source or a due timer is waiting for the mode.
  bool hasPendingWork(const std::string& mode = kDefaultRunLoopMode) const;

  bool isWaiting() const;
  // The mode of the innermost run in progress; empty when not running.
  std::string currentMode() const;
  // Every mode named so far by a run or by an added item.
  std::vector<std::string> allModes() const;
  std::vector<std::string> commonModes() const;
  void addCommonMode(const std::string& mode);
  // Whether the calling thread owns this loop.
  bool isCurrent() const;
  // Whether the loop's thread still exists.
  bool isAlive() const;

  // Made by current()/main()/Thread; public only for make_shared.
  RunLoop();
  ~RunLoop() override;
  void clockMoved() override;

 private:
  friend class Timer;
  friend class Thread;
  friend class RunLoopObserver;
  friend struct RunLoopAccess;
  struct Source;
  struct TimerEntry;
  struct ObserverEntry;
  struct Frame;

  struct PassResult {
    RunResult result = RunResult::TimedOut;
    bool handled = false;
  };
  PassResult runInternal(const std::string& mode, double deadline, bool returnAfterSourceHandled,
                         bool returnAfterAnyWork, double realWaitCap);
  bool fireDueTimers(const std::string& mode);
  bool runSources(const std::string& mode);
  void notifyObservers(unsigned activity, const std::string& mode);
  // Waits for work; returns true when the real-time cap ran out.
  bool waitForWork(const std::string& mode, double deadline, double realWaitCap);
  bool modeMatchesLocked(const std::vector<std::string>& modes, const std::string& mode) const;
  bool modeMatchesOneLocked(const std::string& itemMode, const std::string& mode) const;
  bool sourceMatchesLocked(const Source& source, const std::string& mode) const;
  void enqueueSource(Source source);
  bool hasReadyWorkLocked(const std::string& mode, double now) const;
  double nextTimerFireLocked(const std::string& mode) const;
  void noteModeLocked(const std::string& mode);
  void signalLocked();
  // The waiter to wake for new work from another thread while the loop sleeps, if any.
  std::shared_ptr<RunLoopWaiter> waiterToWakeLocked() const;
  std::shared_ptr<RunLoopWaiter> currentWaiter() const;
  void removeTimer(const Timer* timer);
  void removeObserverEverywhere(const RunLoopObserver* observer);
  void bindToCurrentThread();
  void shutdown();
  void rebaseTimersLocked();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t signal_ = 0;
  std::thread::id owner_;
  bool alive_ = true;
  int waiting_ = 0;
  // The waiter was woken and has not yet come back from its wait: more work needs no wake-up.
  mutable bool wakeSent_ = false;
  std::vector<Frame*> frames_;  // the runs in progress, innermost last (each on its run's stack)
  std::vector<Source> sources_;
  std::vector<Source> spareSources_;  // an emptied batch, kept for its room
  std::vector<TimerEntry> timers_;
  std::vector<ObserverEntry> observers_;
  std::atomic<std::size_t> observerCount_{0};  // observers_.size(), read without the lock
  std::vector<std::string> commonModes_;
  std::vector<std::string> knownModes_;
  std::shared_ptr<RunLoopWaiter> waiter_;
};

}  // namespace platform
