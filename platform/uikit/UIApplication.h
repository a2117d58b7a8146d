#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class Timer;
class UIWindow;
class UIApplication;

// The application's delegate: the life-cycle calls, each before the matching notification.
class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;
  virtual bool applicationDidFinishLaunchingWithOptions(UIApplication& application, const Dictionary& options) {
    (void)application;
    (void)options;
    return true;
  }
  virtual void applicationDidBecomeActive(UIApplication& application) { (void)application; }
  virtual void applicationWillResignActive(UIApplication& application) { (void)application; }
  virtual void applicationDidEnterBackground(UIApplication& application) { (void)application; }
  virtual void applicationWillEnterForeground(UIApplication& application) { (void)application; }
  virtual void applicationWillTerminate(UIApplication& application) { (void)application; }
  virtual void applicationDidReceiveMemoryWarning(UIApplication& application) { (void)application; }

  std::shared_ptr<UIWindow> window() const { return window_; }
  void setWindow(std::shared_ptr<UIWindow> window) { window_ = std::move(window); }

 private:
  std::shared_ptr<UIWindow> window_;
};

enum class UIStatusBarAnimation : int { None = 0, Fade = 1, Slide = 2 };
enum class UIStatusBarStyle : int { Default = 0, LightContent = 1 };

// Posted on NotificationCenter::defaultCenter() with the application as the object.
inline constexpr char UIApplicationDidReceiveMemoryWarningNotification[] =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline constexpr char UIApplicationWillResignActiveNotification[] = "UIApplicationWillResignActiveNotification";
inline constexpr char UIApplicationDidEnterBackgroundNotification[] = "UIApplicationDidEnterBackgroundNotification";
inline constexpr char UIApplicationWillEnterForegroundNotification[] = "UIApplicationWillEnterForegroundNotification";
inline constexpr char UIApplicationDidBecomeActiveNotification[] = "UIApplicationDidBecomeActiveNotification";
inline constexpr char UIApplicationWillTerminateNotification[] = "UIApplicationWillTerminateNotification";
inline constexpr char UIApplicationDidFinishLaunchingNotification[] = "UIApplicationDidFinishLaunchingNotification";
inline constexpr char UIApplicationDidChangeStatusBarOrientationNotification[] =
    "UIApplicationDidChangeStatusBarOrientationNotification";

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

  std::shared_ptr<UIApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<UIApplicationDelegate> delegate);
  // Launch as the system does it: the delegate's did-finish-launching, the launch
  // notification, then becoming active. Returns the delegate's answer.
  bool launch(const Dictionary& options = Dictionary());

  // The key window (the one typed text and alerts go to); windows are held weakly.
  std::shared_ptr<UIWindow> keyWindow() const;
  void setKeyWindow(const std::shared_ptr<UIWindow>& window);

  // Only http, https, mailto and tel URLs can be opened: they are handed to the desktop's
  // URL opener as one argument (never through a shell). Returns whether it was handed over.
  bool canOpenURL(const Url& url) const;
  bool openURL(const Url& url);
  // Replaces how URLs reach the desktop (tests record them instead); the opener receives the
  // program and its argument list. nullptr restores the desktop opener ("xdg-open").
  using URLOpener = std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>;
  void setURLOpener(URLOpener opener);

  // The status bar: 20 points high across the screen's top unless hidden.
  bool isStatusBarHidden() const;
  void setStatusBarHidden(bool hidden, UIStatusBarAnimation animation = UIStatusBarAnimation::None);
  UIStatusBarAnimation lastStatusBarAnimation() const;
  CGRect statusBarFrame() const;
  // 1 portrait, 2 upside down, 3 landscape right (home button right), 4 landscape left. A change
  // posts UIApplicationDidChangeStatusBarOrientationNotification; other values are refused.
  int statusBarOrientation() const;
  void setStatusBarOrientation(int orientation, bool animated = false);
  UIStatusBarStyle statusBarStyle() const;
  void setStatusBarStyle(UIStatusBarStyle style);

  // Posts the memory warning (after telling the delegate and every view controller).
  void simulateMemoryWarning();
  // Active -> inactive ("will resign active") -> background ("did enter background"); starts
  // the background allowance. Ignored when already in the background.
  void enterBackground();
  // Background -> inactive ("will enter foreground") -> active ("did become active"); ends the
  // allowance. Ignored unless in the background.
  void enterForeground();
  // Posts "will terminate".
  void terminate();
  // Quits as the system ends an app (the window closed, a signal, the automation's quit):
  // resigns active and enters the background unless already there, lets the main run loop turn
  // until the handlers' work is done (nothing pending on the loop, no background task open) or
  // `allowance` seconds of real time have passed, then posts "will terminate" and gives its
  // handlers a last short turn. Main thread only; returns when the app may end.
  void quit(double allowance = kQuitAllowance);
  static constexpr double kQuitAllowance = 0.7;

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

  std::shared_ptr<UIApplicationDelegate> delegate_;
  std::weak_ptr<UIWindow> keyWindow_;
  URLOpener opener_;
  bool statusBarHidden_ = false;
  int statusBarOrientation_ = 1;
  UIStatusBarAnimation statusBarAnimation_ = UIStatusBarAnimation::None;
  UIStatusBarStyle statusBarStyle_ = UIStatusBarStyle::Default;
  mutable std::mutex mutex_;
  UIApplicationState state_ = UIApplicationState::Active;
  bool networkActivityIndicatorVisible_ = false;
  UIBackgroundTaskIdentifier nextTask_ = 1;
  std::map<UIBackgroundTaskIdentifier, std::function<void()>> tasks_;
  std::shared_ptr<Timer> expiry_;
  double backgroundDeadline_ = 0;  // monotonic seconds of the one clock
};

}  // namespace platform
