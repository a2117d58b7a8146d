/*
 * Keeps a process-wide, mutex-guarded count of running HTTP operations, fed by the started and
 * finished notifications that create() subscribes to, and mirrors it onto the application's
 * network activity indicator once enabled. Every change goes through changeCount, which tells
 * observers before and after, then schedules an indicator update. While the count is above zero
 * the indicator is shown on the main thread right away; at zero a main run loop timer hides it
 * after the delay, and each new timer invalidates the previous one. Notification handlers,
 * main-thread blocks and timers hold the manager weakly, so they do nothing once it is gone.
 */
#include "network/http/ui/NetNetworkActivityIndicatorManager.h"

#include "network/http/NetHTTPConstants.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIApplication.h"

namespace {

// One mutex guards the shared slot for both sharedManager() and the reset hook.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<NetNetworkActivityIndicatorManager>& sharedSlot() {
  // Heap-allocated and never deleted, so the slot is not destroyed at exit.
  static auto* slot = new std::shared_ptr<NetNetworkActivityIndicatorManager>;
  return *slot;
}

struct ResetHook {
  ResetHook() {
    platform::registerProcessReset([] {
      // The old manager is moved out under the lock and released after the lock is dropped, so its
      // destructor runs outside sharedMutex(); the next sharedManager() call makes a fresh one.
      std::shared_ptr<NetNetworkActivityIndicatorManager> old;
      {
        std::lock_guard<std::mutex> lock(sharedMutex());
        old.swap(sharedSlot());
      }
    });
  }
} g_resetHook;

}  // namespace

std::shared_ptr<NetNetworkActivityIndicatorManager> NetNetworkActivityIndicatorManager::sharedManager() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  auto& slot = sharedSlot();
  // Creation happens under the lock, so concurrent first callers get the same manager.
  if (!slot) slot = create();
  return slot;
}

std::shared_ptr<NetNetworkActivityIndicatorManager> NetNetworkActivityIndicatorManager::create() {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<NetNetworkActivityIndicatorManager> manager(new NetNetworkActivityIndicatorManager);
  std::weak_ptr<NetNetworkActivityIndicatorManager> weak = manager;
  auto& center = platform::NotificationCenter::defaultCenter();
  // The manager's address is the observer key, which the destructor's removeObserver(this) uses to
  // drop both subscriptions.
  center.addObserver(
      manager.get(),
      [weak](const platform::Notification&) {
        // The weak capture keeps the notification center from holding the manager alive.
        if (auto self = weak.lock()) self->incrementActivityCount();
      },
      NetURLConnectionOperationStartedNotification);
  center.addObserver(
      manager.get(),
      [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->decrementActivityCount();
      },
      NetURLConnectionOperationFinishedNotification);
  return manager;
}

NetNetworkActivityIndicatorManager::NetNetworkActivityIndicatorManager() = default;

NetNetworkActivityIndicatorManager::~NetNetworkActivityIndicatorManager() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  // Stops a pending hide so it cannot fire after the manager is gone.
  if (activityIndicatorVisibilityTimer_) activityIndicatorVisibilityTimer_->invalidate();
}

bool NetNetworkActivityIndicatorManager::isEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void NetNetworkActivityIndicatorManager::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
}

long NetNetworkActivityIndicatorManager::activityCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activityCount_;
}

// Reads the count through activityCount(), which takes the lock.
bool NetNetworkActivityIndicatorManager::isNetworkActivityIndicatorVisible() const { return activityCount() > 0; }

std::uint64_t NetNetworkActivityIndicatorManager::addObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens start at 1 and only grow, so a removed token is never handed out again.
  std::uint64_t token = nextObserver_++;
  observers_.emplace_back(token, std::make_shared<Observer>(std::move(observer)));
  return token;
}

void NetNetworkActivityIndicatorManager::removeObserver(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown or already removed token removes nothing.
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void NetNetworkActivityIndicatorManager::announce(bool prior) {
  // Observers are copied out under the lock and called after it is released, so an observer may
  // call back into the manager without deadlocking on the non-recursive mutex, and one removed
  // meanwhile stays alive until its call ends.
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) {
    (*observer)("activityCount", prior);
    (*observer)("isNetworkActivityIndicatorVisible", prior);
  }
}

void NetNetworkActivityIndicatorManager::changeCount(const std::function<long(long)>& change) {
  // Observers hear the prior announcement with the old count still in place, then the after
  // announcement with the new one.
  announce(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    activityCount_ = change(activityCount_);
  }
  announce(false);
  updateNetworkActivityIndicatorVisibilityDelayed();
}

void NetNetworkActivityIndicatorManager::setActivityCount(long count) {
  changeCount([count](long) { return count; });
}

void NetNetworkActivityIndicatorManager::incrementActivityCount() {
  changeCount([](long count) { return count + 1; });
}

void NetNetworkActivityIndicatorManager::decrementActivityCount() {
  // 3 becomes 2, 1 becomes 0, and 0 or a negative count set earlier becomes 0.
  changeCount([](long count) { return count > 1 ? count - 1 : 0; });
}

void NetNetworkActivityIndicatorManager::updateNetworkActivityIndicatorVisibilityDelayed() {
  // When disabled the count still changes and observers are still told, but the indicator is left
  // alone.
  if (!isEnabled()) return;
  std::weak_ptr<NetNetworkActivityIndicatorManager> weak = weak_from_this();
  if (isNetworkActivityIndicatorVisible()) {
    // Only ever shows: if the count has dropped to zero by the time this runs, the hide
    // timer scheduled by that drop does the hiding, after its delay.
    platform::performOnMainThread(
        [weak] {
          auto self = weak.lock();
          // Rechecks on the main thread, because the count may have dropped to zero since this
          // block was posted.
          if (self && self->isNetworkActivityIndicatorVisible()) self->updateNetworkActivityIndicatorVisibility();
        },
        false);
    return;
  }
  // Hiding waits a moment: an operation that starts meanwhile keeps the indicator up.
  auto timer = platform::Timer::create(kNetNetworkActivityIndicatorInvisibilityDelay, false, [weak](platform::Timer&) {
    // Sets visibility from the count when it fires: count 1 falls to 0 at 0 s and schedules this
    // for 0.17 s; a start at 0.1 s raises it to 1, so at 0.17 s the indicator is set visible, not
    // hidden.
    if (auto self = weak.lock()) self->updateNetworkActivityIndicatorVisibility();
  });
  std::shared_ptr<platform::Timer> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped under the lock and invalidated after it, so only the latest hide timer can still
    // fire.
    previous = std::move(activityIndicatorVisibilityTimer_);
    activityIndicatorVisibilityTimer_ = timer;
  }
  if (previous) previous->invalidate();
  // Added to the main run loop, so the hide runs on the main thread.
  platform::RunLoop::main()->addTimer(timer, platform::kRunLoopCommonModes);
}

void NetNetworkActivityIndicatorManager::updateNetworkActivityIndicatorVisibility() {
  // Reads the count at the moment of the call, not the value that caused the update.
  platform::UIApplication::sharedApplication()->setNetworkActivityIndicatorVisible(isNetworkActivityIndicatorVisible());
}
