/*
 * Holds the process-wide application object: its life-cycle state, delegate, key window, status
 * bar settings and background tasks, all guarded by one mutex. The life-cycle methods move the
 * state, call the delegate and then post the matching notification with the mutex released, so
 * handlers may call back in. Entering the background arms a main-loop timer for
 * kBackgroundTimeAllowance seconds; when it fires, the expiration handlers of the tasks still open
 * are called. enterForeground cancels that timer. openURL filters the URL and passes it as a
 * single argument to a replaceable opener, which by default spawns xdg-open.
 */
#include "platform/uikit/UIApplication.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

namespace {

// Guards g_shared, which sharedApplication fills lazily and the reset hook empties.
std::mutex g_sharedMutex;
std::shared_ptr<UIApplication> g_shared;

}  // namespace

// The function-local static registers the reset hook exactly once per process. After a reset, the
// next call builds a fresh instance with default state: active and with no tasks.
std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
  static const bool registered = [] {
    registerProcessReset([] {
      std::shared_ptr<UIApplication> old;
      {
        std::lock_guard lock(g_sharedMutex);
        // The instance is moved into a local and released only after the lock is gone, so any
        // destruction it triggers never runs while g_sharedMutex is held.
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
  // Invalidates a pending expiry timer so the run loop drops it.
  if (expiry_) expiry_->invalidate();
}

UIApplicationState UIApplication::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void UIApplication::post(const char* name) {
  // Every notification carries the application itself as its object.
  NotificationCenter::defaultCenter().post(name, Value(std::static_pointer_cast<Object>(shared_from_this())));
}

void UIApplication::setState(UIApplicationState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void UIApplication::simulateMemoryWarning() {
  // The order is the delegate, then every view controller, then the notification observers.
  if (auto d = delegate()) d->applicationDidReceiveMemoryWarning(*this);
  UIViewController::broadcastMemoryWarning();
  post(UIApplicationDidReceiveMemoryWarningNotification);
}

std::shared_ptr<UIApplicationDelegate> UIApplication::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void UIApplication::setDelegate(std::shared_ptr<UIApplicationDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

bool UIApplication::launch(const Dictionary& options) {
  // Did-finish-launching runs while the app is inactive. The app becomes active afterwards
  // whatever the delegate answers; the answer is only returned.
  setState(UIApplicationState::Inactive);
  bool ok = true;
  if (auto d = delegate()) ok = d->applicationDidFinishLaunchingWithOptions(*this, options);
  post(UIApplicationDidFinishLaunchingNotification);
  setState(UIApplicationState::Active);
  if (auto d = delegate()) d->applicationDidBecomeActive(*this);
  post(UIApplicationDidBecomeActiveNotification);
  return ok;
}

std::shared_ptr<UIWindow> UIApplication::keyWindow() const {
  std::lock_guard lock(mutex_);
  return keyWindow_.lock();
}

void UIApplication::setKeyWindow(const std::shared_ptr<UIWindow>& window) {
  std::lock_guard lock(mutex_);
  keyWindow_ = window;
}

bool UIApplication::canOpenURL(const Url& url) const {
  // The scheme is compared in lower case, so "HTTPS" passes. A URL with no scheme, or with any
  // scheme other than these four, is refused.
  auto scheme = url.scheme();
  if (!scheme) return false;
  std::string s = lowercase(*scheme);
  if (s != "http" && s != "https" && s != "mailto" && s != "tel") return false;
  // Control characters have no place in a URL handed to another program.
  for (unsigned char c : url.absoluteString())
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

namespace {

// Runs `program` without a shell (posix_spawnp looks it up on PATH) and waits for it to finish.
// Returns true only when it started and exited normally with status 0. The const_casts only
// satisfy posix_spawnp's signature; the strings outlive argv.
bool spawnOpener(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // The opener hands the URL to the desktop and returns at once.
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A mail link as the mail program gets it: the address, the subject and the body only (a link
// must not attach files or add hidden recipients). nullopt when the address hides a query.
std::optional<std::string> plainMailLink(const std::string& link) {
  const std::size_t colon = link.find(':');
  const std::size_t question = link.find('?', colon);
  const std::string address =
      link.substr(colon + 1, question == std::string::npos ? std::string::npos : question - colon - 1);
  auto decoded = percentUnescape(address);
  // The address is checked after percent-decoding, so an encoded ? or & counts too. An address
  // that fails to decode also refuses the link.
  if (!decoded || decoded->find_first_of("?&") != std::string::npos) return std::nullopt;
  std::string out = "mailto:" + address;
  if (question == std::string::npos) return out;
  std::string kept;
  std::set<std::string> seen;
  for (const std::string& field : componentsSeparatedByString(link.substr(question + 1), "&")) {
    const std::string name = lowercase(field.substr(0, field.find('=')));
    // Names match case-insensitively. Only the first subject and the first body are kept, in their
    // original order and spelling.
    if ((name != "subject" && name != "body") || !seen.insert(name).second) continue;
    kept += (kept.empty() ? "?" : "&") + field;
  }
  return out + kept;
}

}  // namespace

bool UIApplication::openURL(const Url& url) {
  if (!canOpenURL(url)) return false;
  std::string link = url.absoluteString();
  // scheme() is present here because canOpenURL already checked it.
  if (lowercase(*url.scheme()) == "mailto") {
    auto plain = plainMailLink(link);
    if (!plain) return false;
    link = *plain;
  }
  URLOpener opener;
  {
    std::lock_guard lock(mutex_);
    // The opener is copied under the mutex and called without it, so it may call back into the
    // application without deadlocking.
    opener = opener_;
  }
  if (!opener) opener = spawnOpener;
  // The link travels as one argv entry, so no shell ever interprets it.
  return opener("xdg-open", {link});
}

void UIApplication::setURLOpener(URLOpener opener) {
  std::lock_guard lock(mutex_);
  opener_ = std::move(opener);
}

bool UIApplication::isStatusBarHidden() const {
  std::lock_guard lock(mutex_);
  return statusBarHidden_;
}

void UIApplication::setStatusBarHidden(bool hidden, UIStatusBarAnimation animation) {
  std::lock_guard lock(mutex_);
  statusBarHidden_ = hidden;
  statusBarAnimation_ = animation;
}

UIStatusBarAnimation UIApplication::lastStatusBarAnimation() const {
  std::lock_guard lock(mutex_);
  return statusBarAnimation_;
}

CGRect UIApplication::statusBarFrame() const {
  // A hidden bar gives an all-zero rect. Otherwise the bar is a strip 20 points high, spanning the
  // main screen's width at the origin.
  if (isStatusBarHidden()) return CGRectZero;
  return CGRectMake(0, 0, UIScreen::mainScreen().bounds().size.width, 20);
}

int UIApplication::statusBarOrientation() const {
  std::lock_guard lock(mutex_);
  return statusBarOrientation_;
}

void UIApplication::setStatusBarOrientation(int orientation, bool) {
  // Only 1 through 4 are accepted. Setting the current value again posts nothing.
  if (orientation < 1 || orientation > 4) return;
  {
    std::lock_guard lock(mutex_);
    if (orientation == statusBarOrientation_) return;
    statusBarOrientation_ = orientation;
  }
  post(UIApplicationDidChangeStatusBarOrientationNotification);
}

UIStatusBarStyle UIApplication::statusBarStyle() const {
  std::lock_guard lock(mutex_);
  return statusBarStyle_;
}

void UIApplication::setStatusBarStyle(UIStatusBarStyle style) {
  std::lock_guard lock(mutex_);
  statusBarStyle_ = style;
}

void UIApplication::enterBackground() {
  // This also runs from Inactive; only an app already in the background is left alone.
  if (applicationState() == UIApplicationState::Background) return;
  setState(UIApplicationState::Inactive);
  if (auto d = delegate()) d->applicationWillResignActive(*this);
  post(UIApplicationWillResignActiveNotification);
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mutex_);
    state_ = UIApplicationState::Background;
    // The deadline and the timer use the same allowance, so backgroundTimeRemaining reaches 0
    // about when the timer fires.
    backgroundDeadline_ = Clock::current()->monotonic() + kBackgroundTimeAllowance;
    std::weak_ptr<Object> weak = weak_from_this();
    // The timer holds only a weak reference, so it does not keep the application alive. If the
    // application is gone when the timer fires, nothing happens.
    timer = Timer::create(kBackgroundTimeAllowance, false, [weak](Timer&) {
      if (auto app = std::static_pointer_cast<UIApplication>(weak.lock())) app->expireBackgroundTasks();
    });
    // Any older timer is replaced, so at most one expiry is pending for this application.
    if (expiry_) expiry_->invalidate();
    expiry_ = timer;
  }
  // Scheduled with the mutex released, in the common modes, so the timer fires whatever mode the
  // main loop runs in.
  RunLoop::main()->addTimer(timer, kRunLoopCommonModes);
  if (auto d = delegate()) d->applicationDidEnterBackground(*this);
  post(UIApplicationDidEnterBackgroundNotification);
}

void UIApplication::enterForeground() {
  {
    std::lock_guard lock(mutex_);
    // The check and the move to Inactive happen under one lock, so of two concurrent calls only
    // one proceeds.
    if (state_ != UIApplicationState::Background) return;
    state_ = UIApplicationState::Inactive;
    if (expiry_) expiry_->invalidate();
    expiry_.reset();
  }
  if (auto d = delegate()) d->applicationWillEnterForeground(*this);
  post(UIApplicationWillEnterForegroundNotification);
  setState(UIApplicationState::Active);
  if (auto d = delegate()) d->applicationDidBecomeActive(*this);
  post(UIApplicationDidBecomeActiveNotification);
}

void UIApplication::terminate() {
  if (auto d = delegate()) d->applicationWillTerminate(*this);
  post(UIApplicationWillTerminateNotification);
}

namespace {

// Turns the main loop until nothing is pending and `busy` answers false, or until `until`.
void settleMainLoop(std::chrono::steady_clock::time_point until, const std::function<bool()>& busy) {
  auto loop = RunLoop::main();
  for (;;) {
    // Each pass re-reads the real clock, so the loop ends at `until` even if work keeps arriving.
    const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !loop->isAlive()) return;
    // Runs everything already pending, for at most the time left.
    loop->runUntilIdle(kDefaultRunLoopMode, left);
    if (!busy()) return;
    // Waiting for an answer (a save or an upload on another thread): sleep until work arrives.
    loop->runOnce(std::min(left, 0.05));
  }
}

}  // namespace

void UIApplication::quit(double allowance) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto until = start + duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, allowance)));
  // If the app is already in the background this returns at once, but both settle phases below
  // still run.
  enterBackground();
  // The handlers of the background notification may have started saves or uploads that end
  // their background task when done.
  settleMainLoop(until - duration_cast<steady_clock::duration>(duration<double>(allowance / 5)),
                 [this] { return !openBackgroundTasks().empty(); });
  // With the default 0.7 s, this is reached after at most 0.56 s (the allowance minus a fifth),
  // leaving at least 0.14 s for the will-terminate handlers in the last phase.
  terminate();
  settleMainLoop(until, [] { return false; });
}

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // Identifiers start at 1 and only increase, so none equals UIBackgroundTaskInvalid. Ordering the
  // map by identifier therefore keeps the order the tasks began.
  UIBackgroundTaskIdentifier id = nextTask_++;
  tasks_[id] = std::move(handler);
  return id;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
  std::function<void()> handler;  // released outside the lock: it may own things that end tasks
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(identifier);
  if (it == tasks_.end()) return;
  // The handler is destroyed on return, after the lock, because locals are destroyed in reverse
  // order of declaration.
  handler = std::move(it->second);
  tasks_.erase(it);
}

std::vector<UIBackgroundTaskIdentifier> UIApplication::openBackgroundTasks() const {
  std::lock_guard lock(mutex_);
  std::vector<UIBackgroundTaskIdentifier> ids;
  // The map yields ascending identifiers, which is the order the tasks began.
  for (const auto& [id, handler] : tasks_) ids.push_back(id);
  return ids;
}

// Called from the expiry timer on the main loop. Does nothing if the app has returned to the
// foreground in the meantime.
void UIApplication::expireBackgroundTasks() {
  std::vector<std::pair<UIBackgroundTaskIdentifier, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    if (state_ != UIApplicationState::Background) return;
    // Handlers are copied so they run with the mutex released; a handler calling endBackgroundTask
    // would otherwise block on the non-recursive mutex_.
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
  // Example: entering the background at monotonic 100 s sets the deadline to 280 s. At 250 s this
  // returns 30, and from 280 s on it returns 0.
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
