#include "platform/uikit/UIApplication.h"

#include <limits>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<UIApplication> g_shared;

}  // namespace

std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
  static const bool registered = [] {
    registerProcessReset([] {
      std::shared_ptr<UIApplication> old;
      {
        std::lock_guard lock(g_sharedMutex);
        old = std::move(g_shared);
      }
    });
    return true;
  }();
  (void)registered;
  std::lock_guard lock(g_sharedMutex);
  if (!g_shared) g_shared = std::make_shared<UIApplication>();
  return g_shared;
}

UIApplication::UIApplication() = default;

UIApplication::~UIApplication() {
  if (expiry_) expiry_->invalidate();
}

UIApplicationState UIApplication::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void UIApplication::post(const char* name) {
  NotificationCenter::defaultCenter().post(name, Value(std::static_pointer_cast<Object>(shared_from_this())));
}

void UIApplication::setState(UIApplicationState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void UIApplication::simulateMemoryWarning() { post(UIApplicationDidReceiveMemoryWarningNotification); }

void UIApplication::enterBackground() {
  if (applicationState() == UIApplicationState::Background) return;
  setState(UIApplicationState::Inactive);
  post(UIApplicationWillResignActiveNotification);
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mutex_);
    state_ = UIApplicationState::Background;
    backgroundDeadline_ = Clock::current()->monotonic() + kBackgroundTimeAllowance;
    std::weak_ptr<Object> weak = weak_from_this();
    timer = Timer::create(kBackgroundTimeAllowance, false, [weak](Timer&) {
      if (auto app = std::static_pointer_cast<UIApplication>(weak.lock())) app->expireBackgroundTasks();
    });
    if (expiry_) expiry_->invalidate();
    expiry_ = timer;
  }
  RunLoop::main()->addTimer(timer, kRunLoopCommonModes);
  post(UIApplicationDidEnterBackgroundNotification);
}

void UIApplication::enterForeground() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != UIApplicationState::Background) return;
    state_ = UIApplicationState::Inactive;
    if (expiry_) expiry_->invalidate();
    expiry_.reset();
  }
  post(UIApplicationWillEnterForegroundNotification);
  setState(UIApplicationState::Active);
  post(UIApplicationDidBecomeActiveNotification);
}

void UIApplication::terminate() { post(UIApplicationWillTerminateNotification); }

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  UIBackgroundTaskIdentifier id = nextTask_++;
  tasks_[id] = std::move(handler);
  return id;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
  std::function<void()> handler;  // released outside the lock: it may own things that end tasks
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(identifier);
  if (it == tasks_.end()) return;
  handler = std::move(it->second);
  tasks_.erase(it);
}

std::vector<UIBackgroundTaskIdentifier> UIApplication::openBackgroundTasks() const {
  std::lock_guard lock(mutex_);
  std::vector<UIBackgroundTaskIdentifier> ids;
  for (const auto& [id, handler] : tasks_) ids.push_back(id);
  return ids;
}

void UIApplication::expireBackgroundTasks() {
  std::vector<std::pair<UIBackgroundTaskIdentifier, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    if (state_ != UIApplicationState::Background) return;
    for (const auto& [id, handler] : tasks_) due.emplace_back(id, handler);
  }
  for (auto& [id, handler] : due) {
    bool stillOpen;
    {
      std::lock_guard lock(mutex_);
      stillOpen = tasks_.count(id) != 0;
    }
    // A handler may have ended other tasks already.
    if (stillOpen && handler) handler();
  }
}

double UIApplication::backgroundTimeRemaining() const {
  std::lock_guard lock(mutex_);
  if (state_ != UIApplicationState::Background) return std::numeric_limits<double>::max();
  double left = backgroundDeadline_ - Clock::current()->monotonic();
  return left > 0 ? left : 0;
}

bool UIApplication::isNetworkActivityIndicatorVisible() const {
  std::lock_guard lock(mutex_);
  return networkActivityIndicatorVisible_;
}

void UIApplication::setNetworkActivityIndicatorVisible(bool visible) {
  std::lock_guard lock(mutex_);
  networkActivityIndicatorVisible_ = visible;
}

}  // namespace platform
