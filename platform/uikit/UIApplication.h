#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

class Timer;

// Posted on NotificationCenter::defaultCenter() with the application as the object.
inline constexpr char UIApplicationDidReceiveMemoryWarningNotification[] =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline constexpr char UIApplicationWillResignActiveNotification[] = "UIApplicationWillResignActiveNotification";
inline constexpr char UIApplicationDidEnterBackgroundNotification[] = "UIApplicationDidEnterBackgroundNotification";
inline constexpr char UIApplicationWillEnterForegroundNotification[] =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr char UIApplicationDidBecomeActiveNotification[] = "UIApplicationDidBecomeActiveNotification";
inline constexpr char UIApplicationWillTerminateNotification[] = "UIApplicationWillTerminateNotification";

enum class UIApplicationState { Active = 0, Inactive = 1, Background = 2 };

using UIBackgroundTaskIdentifier = unsigned long;
inline constexpr UIBackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;

// The application object. Its life-cycle changes are driven from outside (the app runner,
// or a test standing in for the system) and announced through the notification centre on the
// calling thread. Background tasks may be begun and ended from any thread.
class UIApplication : public Object {
 public:
  // The one instance; every test gets a fresh one (active, no tasks).
  static std::shared_ptr<UIApplication> sharedApplication();

  // Time the system grants in the background before expiring open tasks.
  static constexpr double kBackgroundTimeAllowance = 180;

  UIApplicationState applicationState() const;

  // Posts the memory warning.
  void simulateMemoryWarning();
  // Active -> inactive ("will resign active") -> background ("did enter background"); starts
  // the background allowance. Ignored when already in the background.
  void enterBackground();
  // Background -> inactive ("will enter foreground") -> active ("did become active"); ends the
  // allowance. Ignored unless in the background.
  void enterForeground();
  // Posts "will terminate".
  void terminate();

  // A new task identifier (never UIBackgroundTaskInvalid). When the background allowance runs
  // out (on the one clock) the handlers of the tasks still open are called on the main
  // thread, in the order the tasks began; a handler is expected to end its task.
  UIBackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
  // Unknown or already ended identifiers are ignored.
  void endBackgroundTask(UIBackgroundTaskIdentifier identifier);
  // Identifiers of the tasks not ended yet, in the order they began.
  std::vector<UIBackgroundTaskIdentifier> openBackgroundTasks() const;
  // Seconds left of the allowance; the largest double while not in the background.
  double backgroundTimeRemaining() const;

  bool isNetworkActivityIndicatorVisible() const;
  void setNetworkActivityIndicatorVisible(bool visible);

  std::string className() const override { return "UIApplication"; }

  UIApplication();
  ~UIApplication() override;

 private:
  void post(const char* name);
  void setState(UIApplicationState state);
  void expireBackgroundTasks();

  mutable std::mutex mutex_;
  UIApplicationState state_ = UIApplicationState::Active;
  bool networkActivityIndicatorVisible_ = false;
  UIBackgroundTaskIdentifier nextTask_ = 1;
  std::map<UIBackgroundTaskIdentifier, std::function<void()>> tasks_;
  std::shared_ptr<Timer> expiry_;
  double backgroundDeadline_ = 0;  // monotonic seconds of the one clock
};

}  // namespace platform
