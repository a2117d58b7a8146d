#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// SDL loads and unloads the X client and video driver libraries; what they keep for the life of
// the process can no longer be traced to a module when the leak checker runs at exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/uikit/UIPickerView.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIViewController.h"
#include "tests/support/SdlEvents.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/WaylandPeer.h"
#include "tests/support/Weston.h"

// Last: the X headers define macros (Bool, Status, None) that the headers above use as names.
#include "tests/support/XClient.h"

extern char** environ;

using namespace platform;
using tollivance_test::pushBackButton;
using tollivance_test::pushKey;
using tollivance_test::pushMotion;
using tollivance_test::pushMouse;
using tollivance_test::pushText;
using tollivance_test::pushWheel;

namespace {

// A private X server for the test, named for this process while it lives; 1280x1280 leaves room
// for the whole screen at zoom 1.
class VirtualDisplay : public tollivance_test::VirtualDisplay {
 public:
  VirtualDisplay() : tollivance_test::VirtualDisplay(1280, 1280) {}
};

// Environment variables changed for a scope, as they were again after it.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_)
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
  }
  // Sets it, or with nullptr removes it.
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* was = std::getenv(name.c_str());
      saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::shared_ptr<UIWindow> plainWindow() {
  auto window = UIWindow::create(CGRectMake(0, 0, 320, 568));
  auto root = std::make_shared<UIViewController>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  root->view()->setBackgroundColor(UIColor::whiteColor());
  return window;
}

// With no driver named, a display that nobody answers on fails like a missing one, naming it,
// instead of taking SDL's offscreen fallback (a window nobody sees); a driver named on purpose is
// taken, offscreen too, also after such a failure, and counts as unseen where it draws into memory
// only. A named driver that SDL does not have is blamed, not the display.
TEST(DesktopHost, WithoutADriverNamedOnlyADesktopsDisplayOpens) {
  const std::string display = tollivance_test::unusedDisplay();
  ScopedEnvironment environment;
  environment.set("DISPLAY", display.c_str());
  environment.set("WAYLAND_DISPLAY", nullptr);
  // Nor the Wayland desktop the developer may be running on.
  const std::string runtime = Sandbox::root() + "/runtime";
  std::filesystem::create_directories(runtime);
  environment.set("XDG_RUNTIME_DIR", runtime.c_str());
  const std::string displayFails = "cannot open the display " + display + " (";
  struct Case {
    const char* driver;  // SDL_VIDEODRIVER, nullptr for none
    bool opens;
    std::string reason;  // the start of the reason, and a part of the rest
    std::string detail;
  };
  for (const Case& c : {
           Case{nullptr, false, displayFails, "no display server accepts a connection there"},
           Case{"x11", false, displayFails, "no display server accepts a connection there"},
           Case{"bogus", false, "cannot use the video driver bogus named by SDL_VIDEODRIVER (", "no driver bogus"},
           Case{"offscreen", true, "", ""},
           Case{"dummy", true, "", ""},
       }) {
    SCOPED_TRACE(c.driver ? c.driver : "no driver named");
    environment.set("SDL_VIDEODRIVER", c.driver);
    std::string error;
    auto host = DesktopHost::create(plainWindow(), 1.0, &error);
    EXPECT_EQ(host != nullptr, c.opens) << error;
    if (host) {
      EXPECT_EQ(host->videoDriver(), c.driver);
      EXPECT_FALSE(host->isSeen()) << "it draws into memory only";
      continue;
    }
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_NE(error.find(c.detail), std::string::npos) << error;
  }
}

// An X server that turns every connection down as its start comes: a failure (status 0) or a
// demand for more authentication (status 2), with `reason`.
class RefusingXServer {
 public:
  RefusingXServer(std::uint8_t status, std::string reason) : status_(status), reason_(std::move(reason)) {
    display_ = tollivance_test::unusedDisplay();
    path_ = "/tmp/.X11-unix/X" + display_.substr(1);
    std::filesystem::create_directories("/tmp/.X11-unix");
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0)
      return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingXServer() {
    done_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }
  RefusingXServer(const RefusingXServer&) = delete;
  RefusingXServer& operator=(const RefusingXServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  void serve() {
    while (!done_) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The client's start: 12 bytes, then its authorization's name and data, each padded to 4.
      std::uint8_t head[12];
      std::size_t got = 0;
      for (ssize_t n; got < sizeof head && (n = recv(client, head + got, sizeof head - got, 0)) > 0;)
        got += static_cast<std::size_t>(n);
      if (got == sizeof head) {
        std::uint16_t name = 0, data = 0;
        std::memcpy(&name, head + 6, 2);
        std::memcpy(&data, head + 8, 2);
        std::vector<char> rest(((name + 3u) & ~3u) + ((data + 3u) & ~3u));
        for (std::size_t at = 0; at < rest.size();) {
          const ssize_t n = recv(client, rest.data() + at, rest.size() - at, 0);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        const std::size_t padded = (reason_.size() + 3) & ~std::size_t{3};
        std::vector<char> answer(8 + padded, 0);
        answer[0] = static_cast<char>(status_);
        if (status_ == 0) answer[1] = static_cast<char>(reason_.size());
        const std::uint16_t version = 11, units = static_cast<std::uint16_t>(padded / 4);
        if (status_ == 0) std::memcpy(answer.data() + 2, &version, 2);
        std::memcpy(answer.data() + 6, &units, 2);
        std::memcpy(answer.data() + 8, reason_.data(), reason_.size());
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }

  std::uint8_t status_;
  std::string reason_;
  std::string display_, path_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An X server that turns the connection down (a wrong or missing cookie) is named as refusing it,
// with the reason it gave, on one line and without what a terminal would act on.
TEST(DesktopHost, AnXServerThatRefusesTheConnectionIsNamedWithItsReason) {
  ScopedEnvironment environment;
  environment.set("WAYLAND_DISPLAY", nullptr);
  environment.set("SDL_VIDEODRIVER", nullptr);
  environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tollivance-no-bus");
  struct Case {
    std::uint8_t status;
    std::string reason;
    std::string said;
  };
  for (const Case& c : {
           Case{0, "Authorization required, but no authorization protocol specified\n",
                "the display server there refused the connection, saying: Authorization required, but no "
                "authorization protocol specified"},
           Case{0, "Invalid MIT-MAGIC-COOKIE-1 key",
                "the display server there refused the connection, saying: Invalid MIT-MAGIC-COOKIE-1 key"},
           Case{0, "\x1b]0;owned\x07no\nway",
                "the display server there refused the connection, saying:  ]0;owned no way"},
           Case{2, "More authentication needed",
                "the display server there refused the connection, saying: More authentication needed"},
           Case{0, "", "the display server there refused the connection, giving no reason"},
       }) {
    SCOPED_TRACE(c.reason);
    RefusingXServer server(c.status, c.reason);
    ASSERT_TRUE(server.ready());
    environment.set("DISPLAY", server.display().c_str());
    std::string error;
    auto host = DesktopHost::create(plainWindow(), 1.0, &error);
    EXPECT_FALSE(host);
    EXPECT_EQ(error, "cannot open the display " + server.display() + " (" + c.said + ")");
  }
}

// An idle window costs nothing: a frame is drawn only after something changed, and on every
// frame while an animation runs.
TEST(DesktopHost, FramesAreDrawnOnlyWhenSomethingChangedOrAnimates) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  auto window = plainWindow();
  auto label = UILabel::create(CGRectMake(20, 60, 280, 30));
  label->setText("工资单");
  window->rootViewController()->view()->addSubview(label);
  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;

  EXPECT_TRUE(host->presentIfNeeded()) << "the first frame";
  EXPECT_FALSE(host->presentIfNeeded());
  runMainUntilIdle();
  EXPECT_FALSE(host->presentIfNeeded()) << "nothing changed";
  label->setText("证明申请");
  EXPECT_TRUE(host->presentIfNeeded());
  EXPECT_FALSE(host->presentIfNeeded());
  label->setHidden(true);
  EXPECT_TRUE(host->presentIfNeeded());

  UIView::animateWithDuration(0.5, [label] { label->setAlpha(0.2); });
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_TRUE(host->presentIfNeeded()) << "frame " << frame << " of the animation";
    tollivance_test::clock().advance(1.0 / 60);
    runMainUntilIdle();
  }
  tollivance_test::clock().advance(1);
  runMainUntilIdle();
  EXPECT_TRUE(host->presentIfNeeded()) << "the animation's end";
  EXPECT_FALSE(host->presentIfNeeded());
  EXPECT_EQ(host->presentedFrames(), 7u);
}

// A mouse user's ways back: the mouse's back button, Escape and Alt+Left; other keys and clicks
// are not.
TEST(DesktopHost, TheMouseBackButtonEscapeAndAltLeftRunTheBackAction) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  std::string error;
  auto host = DesktopHost::create(plainWindow(), 1.0, &error);
  ASSERT_TRUE(host) << error;
  int backs = 0;
  host->setBackAction([&] { ++backs; });
  pushBackButton();
  pushKey(SDLK_ESCAPE);
  pushKey(SDLK_LEFT, KMOD_LALT);
  pushKey(SDLK_LEFT);
  pushKey(SDLK_BACKSPACE);
  pushMouse(SDL_MOUSEBUTTONDOWN, 100, 100);
  pushMouse(SDL_MOUSEBUTTONUP, 100, 100);
  EXPECT_TRUE(host->pumpEvents());
  runMainUntilIdle();
  EXPECT_EQ(backs, 3);
}

// Without --scale the window fits the display's usable area (a 1080-pixel laptop screen cannot
// show 1136 pixels), in steps of 0.05 and never above 1.
TEST(DesktopHost, TheDefaultZoomFitsTheDisplaysUsableArea) {
  struct Case {
    double usableWidth, usableHeight, zoom;
  } cases[] = {{1920, 1080, 0.9}, {1366, 728, 0.6}, {1280, 1280, 1}, {600, 2000, 0.9}, {100, 100, 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.usableWidth) + "x" + std::to_string(c.usableHeight));
    const double zoom = DesktopHost::fittingZoom(CGSizeMake(640, 1136), CGSizeMake(c.usableWidth, c.usableHeight));
    EXPECT_DOUBLE_EQ(zoom, c.zoom);
    if (zoom > 0.25) {
      EXPECT_LE(1136 * zoom + DesktopHost::kTitleBarAllowance, c.usableHeight);
      EXPECT_LE(640 * zoom, c.usableWidth);
    }
  }
  VirtualDisplay display;  // 1280x1280: room for the whole screen at zoom 1
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  std::string error;
  auto host = DesktopHost::create(plainWindow(), 0, &error);
  ASSERT_TRUE(host) << error;
  EXPECT_EQ(host->zoom(), 1);
  EXPECT_EQ(host->width(), 640);
  EXPECT_EQ(host->height(), 1136);
}

TEST(DesktopHost, AClickReachesAButtonAndThePixelsMatchTheHeadlessFrame) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();

  auto window = UIWindow::create(CGRectMake(0, 0, 320, 568));
  auto root = std::make_shared<UIViewController>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  root->view()->setBackgroundColor(UIColor::whiteColor());
  auto label = UILabel::create(CGRectMake(20, 60, 280, 30));
  label->setText("工资单 Pay slips");
  root->view()->addSubview(label);
  auto button = UIButton::create(CGRectMake(60, 200, 200, 50));
  button->setBackgroundColor(UIColor::colorWithRed(0.8, 0.2, 0.2, 1));
  button->setTitle("Tap", UIControlStateNormal);
  int taps = 0;
  button->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
  root->view()->addSubview(button);

  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;

  // The button's centre (160, 225) in points is (320, 450) in the window's pixels (scale 2).
  pushMouse(SDL_MOUSEBUTTONDOWN, 320, 450);
  pushMouse(SDL_MOUSEBUTTONUP, 320, 450);
  EXPECT_TRUE(host->pumpEvents());
  runMainUntilIdle();
  EXPECT_EQ(taps, 1);

  host->present();
  auto shown = host->readPixels();
  auto headless = UIHostFrame(*window);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(headless);
  ASSERT_EQ(shown->width(), headless->width());
  ASSERT_EQ(shown->height(), headless->height());
  auto a = shown->copyRGBA(), b = headless->copyRGBA();
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 3 < a.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(a[i + c]) - int(b[i + c])) > 2) {
        ++differing;
        break;
      }
  EXPECT_EQ(differing, 0u) << "of " << a.size() / 4 << " pixels";
}

// Wakes the main loop once after `seconds` of real time unless cancelled: a bound on waits that
// would otherwise last until the next desktop event.
class Watchdog {
 public:
  explicit Watchdog(double seconds) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cancelled_; })) {
        fired_ = true;
        platform::RunLoop::main()->wakeUp();
      }
    });
  }
  ~Watchdog() { cancel(); }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A click that arrives over the display connection while the loop sleeps, and a close from the
// window manager, are handled at once: the loop goes round (and would draw) rather than sleeping
// on until some timer or other event wakes it.
TEST(DesktopHost, AClickAndAWindowManagerCloseArriveWhileTheLoopSleeps) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  auto window = plainWindow();
  auto label = UILabel::create(CGRectMake(20, 60, 280, 30));
  label->setText("工时");
  window->rootViewController()->view()->addSubview(label);
  // A tab as the pay slip has them: the click changes a text and queues nothing.
  auto tab = UIButton::create(CGRectMake(60, 200, 200, 50));
  tab->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { label->setText("工资"); },
      UIControlEventTouchUpInside);
  window->rootViewController()->view()->addSubview(tab);
  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;
  tollivance_test::XClient x;
  ASSERT_TRUE(x);
  host->present();
  runMainUntilIdle();
  const auto w = x.appWindow();
  ASSERT_NE(w, 0u);

  {
    Watchdog watchdog(5);
    if (!x.click(w, 320, 450)) GTEST_SKIP() << "no XTEST client library (libxtst6)";
    host->run([&] { return label->text() == "工资" || watchdog.fired(); });
    EXPECT_FALSE(watchdog.fired()) << "the click waited for another wake-up";
    EXPECT_EQ(label->text(), "工资");
  }
  {
    Watchdog watchdog(5);
    x.close(w);
    host->run([&] { return watchdog.fired(); });
    EXPECT_FALSE(watchdog.fired()) << "the close waited for another wake-up";
    EXPECT_FALSE(host->pumpEvents()) << "the window counts as closed";
  }
}

// Minimising the window sends the app to the background and restoring brings it back, with the
// notifications in the platform's order; a close ends the host's run.
TEST(DesktopHost, MinimisingAndRestoringTheWindowSendTheAppToTheBackgroundAndBack) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  std::string error;
  auto host = DesktopHost::create(plainWindow(), 1.0, &error);
  ASSERT_TRUE(host) << error;
  std::vector<std::string> posted;
  int token = 0;
  for (const char* name : {UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
                           UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification})
    NotificationCenter::defaultCenter().addObserver(
        &token, [&posted](const Notification& n) { posted.push_back(n.name); }, name);
  auto windowEvent = [](Uint8 event) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    SDL_PushEvent(&e);
  };
  const std::vector<std::string> away = {UIApplicationWillResignActiveNotification,
                                         UIApplicationDidEnterBackgroundNotification};
  const std::vector<std::string> back = {UIApplicationWillEnterForegroundNotification,
                                         UIApplicationDidBecomeActiveNotification};
  struct Case {
    const char* name;
    std::vector<Uint8> events;
    std::vector<std::string> posted;
    UIApplicationState state;
  } cases[] = {
      {"minimised", {SDL_WINDOWEVENT_MINIMIZED, SDL_WINDOWEVENT_HIDDEN}, away, UIApplicationState::Background},
      {"minimised again", {SDL_WINDOWEVENT_MINIMIZED}, {}, UIApplicationState::Background},
      {"restored", {SDL_WINDOWEVENT_RESTORED, SDL_WINDOWEVENT_SHOWN}, back, UIApplicationState::Active},
      {"maximised and back", {SDL_WINDOWEVENT_MAXIMIZED, SDL_WINDOWEVENT_RESTORED}, {}, UIApplicationState::Active},
      {"hidden, shown, moved, uncovered",
       {SDL_WINDOWEVENT_HIDDEN, SDL_WINDOWEVENT_SHOWN, SDL_WINDOWEVENT_MOVED, SDL_WINDOWEVENT_EXPOSED},
       {},
       UIApplicationState::Active},
  };
  auto app = UIApplication::sharedApplication();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    for (Uint8 e : c.events) windowEvent(e);
    EXPECT_TRUE(host->pumpEvents());
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(app->applicationState(), c.state);
  }
  windowEvent(SDL_WINDOWEVENT_CLOSE);
  EXPECT_FALSE(host->pumpEvents()) << "a closed window ends the run";
  NotificationCenter::defaultCenter().removeObserver(&token);
}

class RecordingAlertDelegate : public UIAlertViewDelegate {
 public:
  void alertViewClickedButtonAtIndex(UIAlertView&, long index) override { clicked.push_back(index); }
  std::vector<long> clicked;
};

// With an alert up, Escape and the mouse's back button answer its cancel button and do not go
// back behind it; an alert without one keeps them from going back at all.
TEST(DesktopHost, EscapeAndTheBackButtonAnswerAShownAlertsCancelButtonOnly) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  auto window = plainWindow();
  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;
  int backs = 0;
  host->setBackAction([&] { ++backs; });
  struct Case {
    const char* name;
    std::function<void()> press;
    const char* cancel;
  } cases[] = {
      {"Escape", [] { pushKey(SDLK_ESCAPE); }, "取消"},
      {"the mouse's back button", pushBackButton, "取消"},
      {"Escape without a cancel button", [] { pushKey(SDLK_ESCAPE); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingAlertDelegate>();
    auto alert = UIAlertView::create("提示", "确定要退出吗?", delegate, c.cancel, {"确定"});
    alert->show();
    runMainUntilIdle();
    c.press();
    EXPECT_TRUE(host->pumpEvents());
    runMainUntilIdle();
    EXPECT_EQ(backs, 0) << "the screen behind the alert went back";
    if (*c.cancel) {
      EXPECT_EQ(delegate->clicked, std::vector<long>{alert->cancelButtonIndex()});
      EXPECT_FALSE(alert->isVisible());
    } else {
      EXPECT_TRUE(delegate->clicked.empty());
      EXPECT_TRUE(alert->isVisible());
      alert->dismissWithClickedButtonIndex(0, false);
      runMainUntilIdle();
    }
  }
  pushKey(SDLK_ESCAPE);
  EXPECT_TRUE(host->pumpEvents());
  EXPECT_EQ(backs, 1) << "without an alert Escape goes back";
}

// A presented screen for the back keys: one with a close of its own runs it (and counts it), one
// without leaves its dismissal to the host.
class Sheet : public UIViewController {
 public:
  explicit Sheet(bool ownClose) : ownClose_(ownClose) {}
  bool accessibilityPerformEscape() override {
    if (!ownClose_) return false;
    ++closes;
    dismissViewControllerAnimated(true);
    return true;
  }
  void viewDidDisappear(bool animated) override {
    UIViewController::viewDidDisappear(animated);
    ++disappearances;
  }
  int closes = 0, disappearances = 0;

 private:
  bool ownClose_;
};

// The back keys, as the desktop sends them.
struct BackKey {
  const char* name;
  std::function<void()> press;
};
const BackKey kBackKeys[] = {
    {"Escape", [] { pushKey(SDLK_ESCAPE); }},
    {"the mouse's back button", pushBackButton},
    {"Alt+Left", [] { pushKey(SDLK_LEFT, KMOD_LALT); }},
};

// A screen with a button, shown in the desktop window, whose back action and clicks are counted.
class BackKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
    window = plainWindow();
    root = window->rootViewController();
    auto button = UIButton::create(CGRectMake(60, 200, 200, 50));
    button->addTarget(
        nullptr, [this](const std::shared_ptr<UIControl>&, UIEvent*) { ++clicks; }, UIControlEventTouchUpInside);
    root->view()->addSubview(button);
    std::string error;
    host = DesktopHost::create(window, 1.0, &error);
    ASSERT_TRUE(host) << error;
    host->setBackAction([this] { ++backs; });
  }
  void TearDown() override { host.reset(); }

  // Moves the clock on in display frames, running the main loop after each.
  static void advance(double seconds) {
    const double target = tollivance_test::clock().monotonic() + seconds;
    while (tollivance_test::clock().monotonic() < target) {
      tollivance_test::clock().advance(std::min(1.0 / 60, target - tollivance_test::clock().monotonic()));
      runMainUntilIdle();
    }
  }
  void pump() {
    EXPECT_TRUE(host->pumpEvents());
    runMainUntilIdle();
  }
  // A click on the button: its centre (160, 225) in points is (320, 450) in pixels.
  void clickTheButton() {
    pushMouse(SDL_MOUSEBUTTONDOWN, 320, 450);
    pushMouse(SDL_MOUSEBUTTONUP, 320, 450);
    pump();
  }

  VirtualDisplay display;
  std::shared_ptr<UIWindow> window;
  std::shared_ptr<UIViewController> root;
  std::unique_ptr<DesktopHost> host;
  int backs = 0, clicks = 0;
};

// Each back key closes a presented screen, with its own close where it has one, and never goes
// back behind it, also when pressed again while the screen slides away; then the screen beneath
// takes clicks, and the next key goes back.
TEST_F(BackKeysTest, TheyCloseAPresentedScreenAndNeverGoBackBeneathIt) {
  int expectedClicks = 0;
  for (const auto& key : kBackKeys)
    for (bool ownClose : {true, false}) {
      SCOPED_TRACE(std::string(key.name) + (ownClose ? ", a screen with its own close" : ", a plain screen"));
      auto sheet = std::make_shared<Sheet>(ownClose);
      root->presentViewController(sheet, true);
      advance(0.5);
      ASSERT_EQ(root->presentedViewController(), sheet);
      key.press();
      pump();
      EXPECT_TRUE(sheet->isBeingDismissed());
      EXPECT_EQ(sheet->closes, ownClose ? 1 : 0);
      advance(0.2);
      key.press();
      pump();
      EXPECT_EQ(sheet->closes, ownClose ? 1 : 0) << "closed twice";
      advance(0.5);
      EXPECT_EQ(root->presentedViewController(), nullptr);
      EXPECT_EQ(sheet->view()->window(), nullptr);
      EXPECT_EQ(sheet->disappearances, 1);
      EXPECT_EQ(root->view()->window(), window) << "the screen beneath is not back";
      EXPECT_EQ(backs, 0) << "the screen beneath went back";
      clickTheButton();
      EXPECT_EQ(clicks, ++expectedClicks) << "the screen beneath takes no clicks";
    }
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(backs, 1) << "with nothing in front Escape goes back";
}

// A back key while a screen still slides in closes it once it is in: the screen beneath comes
// back (dismissed halfway in, it stayed out of the window, leaving it empty).
TEST_F(BackKeysTest, OneWhileAScreenStillComesInClosesItOnceItIsIn) {
  auto sheet = std::make_shared<Sheet>(false);
  root->presentViewController(sheet, true);
  advance(0.1);
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_TRUE(sheet->isBeingPresented());
  EXPECT_FALSE(sheet->isBeingDismissed());
  advance(0.35);
  EXPECT_FALSE(sheet->isBeingPresented());
  EXPECT_TRUE(sheet->isBeingDismissed());
  advance(0.5);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(root->view()->window(), window);
  clickTheButton();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(backs, 0);
}

// While a screen comes in or goes, the window's input reaches no screen: a click, typing and the
// wheel change nothing beneath it, and the back keys still close the screen coming in (once it
// is in). Then the screen beneath takes all of them again.
TEST_F(BackKeysTest, WhileAScreenComesInOrGoesOnlyTheBackKeysAct) {
  auto field = UITextField::create(CGRectMake(60, 300, 200, 30));
  root->view()->addSubview(field);
  auto list = UIScrollView::create(CGRectMake(0, 350, 320, 200));
  list->setContentSize(CGSizeMake(320, 1000));
  root->view()->addSubview(list);
  ASSERT_TRUE(field->becomeFirstResponder());
  // Everything at once, as a hurried user would; the list's middle is (160, 450) points.
  auto tryAll = [&](const char* text) {
    clickTheButton();
    pushText(text);
    pushMotion(320, 900);
    pushWheel(-2);
    pump();
  };
  auto sheet = std::make_shared<Sheet>(false);
  for (bool closedWhileComingIn : {false, true}) {
    SCOPED_TRACE(closedWhileComingIn ? "closed with Escape while coming in" : "dismissed once in");
    root->presentViewController(sheet, true);
    for (int step = 0; step < 3; ++step) {
      advance(0.1);
      tryAll("x");
    }
    if (closedWhileComingIn) {
      pushKey(SDLK_ESCAPE);
      pump();
    }
    advance(0.15);
    ASSERT_FALSE(sheet->isBeingPresented());
    if (!closedWhileComingIn) sheet->dismissViewControllerAnimated(true);
    ASSERT_TRUE(sheet->isBeingDismissed());
    for (int step = 0; step < 3; ++step) {
      advance(0.1);
      tryAll("y");
    }
    advance(0.2);
    ASSERT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(list->contentOffset().y, 0);
    EXPECT_EQ(backs, 0);
  }
  tryAll("z");
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(field->text(), "z");
  EXPECT_EQ(list->contentOffset().y, 96);
}

// In front of a presented screen an alert takes the key first: its cancel button, and nothing else.
TEST_F(BackKeysTest, AnAlertInFrontOfAPresentedScreenAnswersFirst) {
  auto sheet = std::make_shared<Sheet>(true);
  root->presentViewController(sheet, true);
  advance(0.5);
  auto delegate = std::make_shared<RecordingAlertDelegate>();
  auto alert = UIAlertView::create("提示", "确定要退出吗?", delegate, "取消", {"确定"});
  alert->show();
  runMainUntilIdle();
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(delegate->clicked, std::vector<long>{alert->cancelButtonIndex()});
  EXPECT_EQ(sheet->closes, 0);
  EXPECT_FALSE(sheet->isBeingDismissed());
  advance(0.5);
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(sheet->closes, 1);
  advance(0.5);
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(backs, 1);
}

// A pop-up panel over the lower part of a screen, closed by a button of its own: it slides down
// out of sight in 0.5 s and then leaves the tree. Its escape runs that close; while it slides away
// the escape takes the key and does nothing more.
class Panel : public UIView {
 public:
  Panel() : UIView(CGRectMake(0, 368, 320, 200)) { setBackgroundColor(UIColor::whiteColor()); }
  bool accessibilityPerformEscape() override {
    if (!closing) closeButtonPressed();
    return true;
  }
  void closeButtonPressed() {
    ++closes;
    closing = true;
    auto self = std::static_pointer_cast<Panel>(shared_from_this());
    UIView::animateWithDuration(
        0.5, [self] { self->setFrame(CGRectMake(0, 568, 320, 200)); }, [self](bool) { self->removeFromSuperview(); });
  }
  int closes = 0;
  bool closing = false;
};

// Each back key closes a pop-up panel in front as its own close does, before any screen goes
// back, also when pressed again while it slides away; once it is gone the next key goes back.
TEST_F(BackKeysTest, TheyCloseAPanelInFrontAndNeverGoBackBeneathIt) {
  for (const auto& key : kBackKeys)
    for (bool again : {false, true}) {
      SCOPED_TRACE(std::string(key.name) + (again ? ", pressed again while the panel slides away" : ""));
      auto panel = std::make_shared<Panel>();
      root->view()->addSubview(panel);
      runMainUntilIdle();
      key.press();
      pump();
      EXPECT_EQ(panel->closes, 1);
      if (again) {
        advance(0.2);
        key.press();
        pump();
        EXPECT_EQ(panel->closes, 1) << "closed twice";
      }
      advance(0.5);
      EXPECT_FALSE(panel->superview()) << "the panel is still up";
      EXPECT_EQ(backs, 0) << "the screen beneath the panel went back";
    }
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(backs, 1) << "with nothing in front Escape goes back";
}

// An alert over a panel answers first (its cancel button); the next key closes the panel.
TEST_F(BackKeysTest, AnAlertOverAPanelAnswersFirst) {
  auto panel = std::make_shared<Panel>();
  root->view()->addSubview(panel);
  auto delegate = std::make_shared<RecordingAlertDelegate>();
  auto alert = UIAlertView::create("提示", "找不到部门", delegate, "取消", {});
  alert->show();
  runMainUntilIdle();
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(delegate->clicked, std::vector<long>{alert->cancelButtonIndex()});
  EXPECT_EQ(panel->closes, 0);
  advance(0.5);
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(panel->closes, 1);
  EXPECT_EQ(backs, 0);
}

// Only a panel that can be seen is asked: one under a screen that covers the window is not, one
// under a translucent cover (a progress overlay, no screen) or a smaller screen is; in a presented
// screen its panel closes before the screen, and the screen beneath is not asked at all.
TEST_F(BackKeysTest, OnlyAPanelInSightIsAskedAndItGoesBeforeAPresentedScreen) {
  struct Case {
    const char* name;
    CGRect over;  // what lies over the panel, in the window
    bool aScreen;
    bool asked;
  } cases[] = {
      {"nothing over it", CGRectZero, false, true},
      {"a translucent cover over the whole window", CGRectMake(0, 0, 320, 568), false, true},
      {"a screen over part of the window", CGRectMake(0, 0, 320, 300), true, true},
      {"a screen over the whole window", CGRectMake(0, 0, 320, 568), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto panel = std::make_shared<Panel>();
    root->view()->addSubview(panel);
    std::shared_ptr<UIViewController> screen;
    std::shared_ptr<UIView> over;
    if (!CGRectIsEmpty(c.over)) {
      if (c.aScreen) {
        screen = std::make_shared<UIViewController>();
        over = screen->view();
      } else {
        over = UIView::create();
        over->setBackgroundColor(UIColor::blackColor());
        over->setAlpha(0.4);
      }
      over->setFrame(c.over);
      root->view()->addSubview(over);
    }
    runMainUntilIdle();
    pushKey(SDLK_ESCAPE);
    pump();
    EXPECT_EQ(panel->closes, c.asked ? 1 : 0);
    EXPECT_EQ(backs, c.asked ? 0 : 1);
    advance(0.6);
    if (over) over->removeFromSuperview();
    panel->removeFromSuperview();
    backs = 0;
  }

  auto beneath = std::make_shared<Panel>();
  root->view()->addSubview(beneath);
  auto sheet = std::make_shared<Sheet>(true);
  root->presentViewController(sheet, true);
  advance(0.5);
  auto panel = std::make_shared<Panel>();
  sheet->view()->addSubview(panel);
  runMainUntilIdle();
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(panel->closes, 1);
  EXPECT_EQ(sheet->closes, 0);
  EXPECT_FALSE(sheet->isBeingDismissed());
  advance(0.6);
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(sheet->closes, 1) << "once the panel is gone the presented screen closes";
  advance(0.5);
  EXPECT_EQ(beneath->closes, 0) << "the panel beneath the presented screen was asked";
  EXPECT_EQ(backs, 0);
}

// A field being typed into takes the first back key: its editing ends and what was typed stays;
// the next key goes back. A pop-up panel in front goes before it, and in a presented screen the
// field's editing ends before the screen closes. A field beneath a screen that covers the window
// is not asked.
TEST_F(BackKeysTest, AFieldBeingEditedEndsItsEditingAndTheNextKeyGoesBack) {
  auto field = UITextField::create(CGRectMake(20, 100, 280, 40));
  root->view()->addSubview(field);
  // The field's centre (160, 120) in points is (320, 240) in pixels.
  auto typeIntoTheField = [&](const char* text) {
    pushMouse(SDL_MOUSEBUTTONDOWN, 320, 240);
    pushMouse(SDL_MOUSEBUTTONUP, 320, 240);
    pushText(text);
    pump();
    ASSERT_TRUE(field->isFirstResponder());
  };
  std::string typed;
  for (const auto& key : kBackKeys) {
    SCOPED_TRACE(key.name);
    ASSERT_NO_FATAL_FAILURE(typeIntoTheField("工号"));
    typed += "工号";
    key.press();
    pump();
    EXPECT_FALSE(field->isFirstResponder()) << "still being edited";
    EXPECT_EQ(field->text(), typed);
    EXPECT_EQ(backs, 0) << "the first key went back";
    key.press();
    pump();
    EXPECT_EQ(backs, 1) << "the next key did not go back";
    backs = 0;
  }

  // A panel in front first, then the field, then back.
  ASSERT_NO_FATAL_FAILURE(typeIntoTheField("1"));
  auto panel = std::make_shared<Panel>();
  root->view()->addSubview(panel);
  runMainUntilIdle();
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(panel->closes, 1);
  EXPECT_TRUE(field->isFirstResponder()) << "the panel in front goes first";
  advance(0.6);
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_EQ(backs, 0);

  // Under a screen that covers the window the field is not seen: the key goes back.
  ASSERT_NO_FATAL_FAILURE(typeIntoTheField("2"));
  auto cover = std::make_shared<UIViewController>();
  cover->view()->setFrame(CGRectMake(0, 0, 320, 568));
  root->view()->addSubview(cover->view());
  runMainUntilIdle();
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_EQ(backs, 1);
  EXPECT_TRUE(field->isFirstResponder());
  cover->view()->removeFromSuperview();
  field->resignFirstResponder();
  backs = 0;

  // In a presented screen: the field's editing, then the screen.
  auto sheet = std::make_shared<Sheet>(false);
  root->presentViewController(sheet, true);
  advance(0.5);
  auto inSheet = UITextField::create(CGRectMake(20, 100, 280, 40));
  sheet->view()->addSubview(inSheet);
  pushMouse(SDL_MOUSEBUTTONDOWN, 320, 240);
  pushMouse(SDL_MOUSEBUTTONUP, 320, 240);
  pushText("abc");
  pump();
  ASSERT_TRUE(inSheet->isFirstResponder());
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_FALSE(inSheet->isFirstResponder());
  EXPECT_EQ(inSheet->text(), "abc");
  EXPECT_FALSE(sheet->isBeingDismissed());
  pushKey(SDLK_ESCAPE);
  pump();
  EXPECT_TRUE(sheet->isBeingDismissed());
  advance(0.5);
  EXPECT_EQ(backs, 0);
}

// A back key is judged by when it was pressed: a burst pressed while the panel slides away does
// nothing more when a busy machine handles it only after the slide has ended; a key pressed after
// the slide, handled as late, goes back.
TEST_F(BackKeysTest, KeysPressedWhileAPanelSlidesAwayDoNothingMoreHoweverLateTheyAreHandled) {
  struct Key {
    const char* name;
    SDL_Keycode key;
    Uint16 mod;
  } keys[] = {{"Escape", SDLK_ESCAPE, KMOD_NONE}, {"Alt+Left", SDLK_LEFT, KMOD_LALT}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    auto panel = std::make_shared<Panel>();
    root->view()->addSubview(panel);
    runMainUntilIdle();
    pushKey(key.key, key.mod);
    pump();
    ASSERT_EQ(panel->closes, 1);
    // The slide takes 0.5 s; the burst pressed 0.1 to 0.45 s into it waits until it is over. (The
    // stamps are SDL's real ones, which move back by as long as a busy machine takes from the push
    // to the handling while the manual clock stands: the key after the slide is pressed well
    // after it.)
    advance(1.0);
    ASSERT_FALSE(panel->superview());
    for (double ago : {0.9, 0.8, 0.7, 0.6, 0.55}) tollivance_test::pushKeyPressedAgo(ago, key.key, key.mod);
    pump();
    EXPECT_EQ(backs, 0) << "a key pressed while the panel slid away went back";
    tollivance_test::pushKeyPressedAgo(0.1, key.key, key.mod);
    pump();
    EXPECT_EQ(backs, 1) << "a key pressed after the slide did not go back";
    backs = 0;
  }
}

// Tab and Shift+Tab in a form of text fields on a screen, over another screen with a field of its
// own: the user name's return key goes on to the password ("next"), the password's ends the typing
// ("done"), the note's is a plain one.
class TabKeyTest : public BackKeysTest {
 protected:
  struct Form : UITextFieldDelegate {
    std::shared_ptr<UITextField> user, password, note;
    int returns = 0;
    bool textFieldShouldReturn(UITextField& field) override {
      ++returns;
      if (&field == user.get()) password->becomeFirstResponder();
      else field.resignFirstResponder();
      return false;
    }
  };
  void SetUp() override {
    BackKeysTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    beneath = std::make_shared<UIViewController>();
    beneath->view()->setFrame(CGRectMake(0, 0, 320, 568));
    beneathField = UITextField::create(CGRectMake(20, 20, 280, 40));
    beneath->view()->addSubview(beneathField);
    root->view()->addSubview(beneath->view());
    screen = std::make_shared<UIViewController>();
    screen->view()->setFrame(CGRectMake(0, 80, 320, 400));
    root->view()->addSubview(screen->view());
    // Nested a level down, as a form's rows are.
    auto rows = UIView::create(CGRectMake(0, 0, 320, 400));
    screen->view()->addSubview(rows);
    form = std::make_shared<Form>();
    for (auto [slot, y, type] : {std::tuple{&form->user, 20.0, UIReturnKeyType::Next},
                                 std::tuple{&form->password, 80.0, UIReturnKeyType::Done},
                                 std::tuple{&form->note, 140.0, UIReturnKeyType::Default}}) {
      *slot = UITextField::create(CGRectMake(20, y, 280, 40));
      (*slot)->setReturnKeyType(type);
      (*slot)->setDelegate(form);
      rows->addSubview(*slot);
    }
  }
  // A click in the middle of the field (window pixels are points at zoom 1 times 2).
  void clickInto(const UITextField& field) {
    const CGRect at = field.convertRectToView(field.bounds(), nullptr);
    const int x = static_cast<int>(CGRectGetMidX(at) * 2), y = static_cast<int>(CGRectGetMidY(at) * 2);
    pushMouse(SDL_MOUSEBUTTONDOWN, x, y);
    pushMouse(SDL_MOUSEBUTTONUP, x, y);
    pump();
  }
  static std::shared_ptr<UIResponder> typingInto() { return UIResponder::currentFirstResponder(); }

  std::shared_ptr<UIViewController> beneath, screen;
  std::shared_ptr<UITextField> beneathField;
  std::shared_ptr<Form> form;
};

// Tab goes on as the return key does where that key goes on to another field; elsewhere it ends
// the typing without pressing the return key (which may search or send). A tab is never typed.
TEST_F(TabKeyTest, TabGoesOnWhereTheReturnKeyDoesAndElsewhereEndsTheTyping) {
  clickInto(*form->user);
  ASSERT_EQ(typingInto(), form->user);
  pushText("u1");
  pushKey(SDLK_TAB);
  pushText("secret");
  pump();
  EXPECT_EQ(form->user->text(), "u1");
  EXPECT_EQ(form->password->text(), "secret");
  EXPECT_EQ(typingInto(), form->password);
  EXPECT_EQ(form->returns, 1);

  struct Case {
    const char* name;
    std::shared_ptr<UITextField> field;
  } cases[] = {{"a done return key", form->password}, {"a plain return key", form->note}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clickInto(*c.field);
    ASSERT_EQ(typingInto(), c.field);
    const std::string before = c.field->text();
    pushKey(SDLK_TAB);
    pushText("x");
    pump();
    EXPECT_EQ(typingInto(), nullptr) << "still typing";
    EXPECT_EQ(c.field->text(), before);
    EXPECT_EQ(form->returns, 1) << "Tab pressed the return key";
  }

  // Tab as text (a desktop's input method may send one) is not typed either.
  clickInto(*form->note);
  pushText("a\tb\t");
  pump();
  EXPECT_EQ(form->note->text(), "ab");
  // With Ctrl or Alt held, Tab is the desktop's.
  pushKey(SDLK_TAB, KMOD_LCTRL);
  pushKey(SDLK_TAB, KMOD_LALT);
  pump();
  EXPECT_EQ(typingInto(), form->note);
  EXPECT_EQ(backs, 0);
}

// Shift+Tab goes back to the text field before on the same screen, however deep in its views; from
// the first one it ends the typing (the field of the screen beneath is not that screen's).
TEST_F(TabKeyTest, ShiftTabGoesBackToTheFieldBeforeOnTheSameScreen) {
  clickInto(*form->note);
  ASSERT_EQ(typingInto(), form->note);
  pushText("n");
  pushKey(SDLK_TAB, KMOD_LSHIFT);
  pushText("p");
  pump();
  EXPECT_EQ(typingInto(), form->password);
  EXPECT_EQ(form->note->text(), "n");
  EXPECT_EQ(form->password->text(), "p");
  pushKey(SDLK_TAB, KMOD_RSHIFT);
  pump();
  EXPECT_EQ(typingInto(), form->user);
  // A hidden field is passed over.
  form->password->setHidden(true);
  clickInto(*form->note);
  pushKey(SDLK_TAB, KMOD_LSHIFT);
  pump();
  EXPECT_EQ(typingInto(), form->user);
  pushKey(SDLK_TAB, KMOD_LSHIFT);
  pump();
  EXPECT_EQ(typingInto(), nullptr);
  EXPECT_EQ(beneathField->text(), "");
  EXPECT_EQ(form->returns, 0) << "Shift+Tab pressed the return key";
}

// The wheel over a picker turns the wheel of rows under the pointer a row a notch (towards the
// user: the next row), telling its delegate as a drag does; at its end the turn goes on to the
// list around it, as a list's own does.
TEST(DesktopHost, TheMouseWheelTurnsThePickerUnderThePointer) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  struct Rows : UIPickerViewDataSource, UIPickerViewDelegate {
    long numberOfComponentsInPickerView(UIPickerView&) override { return 2; }
    long pickerViewNumberOfRowsInComponent(UIPickerView&, long) override { return 5; }
    void pickerViewDidSelectRowInComponent(UIPickerView&, long row, long c) override {
      log.push_back(std::to_string(row) + "/" + std::to_string(c));
    }
    std::vector<std::string> log;
  };
  auto rows = std::make_shared<Rows>();
  auto window = plainWindow();
  auto list = UIScrollView::create(CGRectMake(0, 0, 320, 500));
  list->setContentSize(CGSizeMake(320, 1000));
  window->rootViewController()->view()->addSubview(list);
  auto picker = std::make_shared<UIPickerView>(CGRectMake(0, 100, 0, 0));
  picker->setDataSource(rows);
  picker->setDelegate(rows);
  list->addSubview(picker);
  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;
  EXPECT_TRUE(host->pumpEvents());
  auto wheel = [](int x, int y, int turn) {
    pushMotion(x, y);
    pushWheel(turn);
  };
  // In pixels: the picker's left wheel at (80, 208) points is (160, 416), its right one (480, 416).
  struct Case {
    const char* name;
    int x, y, turn;
    long left, right;
    double listOffset;
    std::vector<std::string> told;
  } cases[] = {
      {"a notch towards the user", 160, 416, -1, 1, 0, 0, {"1/0"}},
      {"two more", 160, 416, -2, 3, 0, 0, {"3/0"}},
      {"one away", 160, 416, 1, 2, 0, 0, {"2/0"}},
      {"the right wheel", 480, 416, -1, 2, 1, 0, {"1/1"}},
      {"far on stops at the last row", 160, 416, -10, 4, 1, 0, {"4/0"}},
      {"at the end the list takes the turn", 160, 416, -1, 4, 1, 48, {}},
      {"over the list beside the picker", 160, 900, -1, 4, 1, 96, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rows->log.clear();
    wheel(c.x, c.y - static_cast<int>(list->contentOffset().y * 2), c.turn);  // the picker moves with the list
    EXPECT_TRUE(host->pumpEvents());
    EXPECT_EQ(picker->selectedRowInComponent(0), c.left);
    EXPECT_EQ(picker->selectedRowInComponent(1), c.right);
    EXPECT_DOUBLE_EQ(list->contentOffset().y, c.listOffset);
    EXPECT_EQ(rows->log, c.told);
  }
}

// The wheel scrolls the innermost scroll view under the pointer that can move that way: a
// vertical list inside horizontal pages moves, the pages do not; nothing moves past the ends.
TEST(DesktopHost, TheMouseWheelScrollsTheScrollViewUnderThePointer) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  auto window = plainWindow();
  auto root = window->rootViewController()->view();
  auto pages = UIScrollView::create(CGRectMake(0, 0, 320, 400));
  pages->setContentSize(CGSizeMake(960, 400));
  pages->setPagingEnabled(true);
  root->addSubview(pages);
  auto list = UIScrollView::create(CGRectMake(0, 0, 320, 400));
  list->setContentSize(CGSizeMake(320, 1000));
  pages->addSubview(list);
  auto content = std::make_shared<UIView>(CGRectMake(0, 0, 320, 1000));
  list->addSubview(content);
  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;
  auto wheel = [](int x, int y, int turn) {
    pushMotion(x, y);
    pushWheel(turn);
  };
  struct Case {
    const char* name;
    int x, y, turn;
    double listOffset;
  } cases[] = {
      {"down two notches over the list", 300, 300, -2, 96},     {"up one", 300, 300, 1, 48},
      {"below the list: nothing to scroll", 300, 1000, -1, 48}, {"far up stops at the top", 300, 300, 10, 0},
      {"far down stops at the end", 300, 300, -40, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wheel(c.x, c.y, c.turn);
    EXPECT_TRUE(host->pumpEvents());
    EXPECT_DOUBLE_EQ(list->contentOffset().y, c.listOffset);
    EXPECT_DOUBLE_EQ(pages->contentOffset().x, 0);
    EXPECT_DOUBLE_EQ(pages->contentOffset().y, 0);
  }
}

// Desktop zoom input reaches a zooming scroll view under the pointer: the wheel with Ctrl held
// (SDL's modifier state) zooms a quarter of a doubling per notch, "natural" wheels flipped; a
// two-finger gesture's spread zooms by e^(4 * dDist) and takes over a drag its first finger began.
TEST(DesktopHost, CtrlWheelAndATwoFingerSpreadZoomTheScrollViewUnderThePointer) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  struct Zoomer : UIScrollViewDelegate {
    std::shared_ptr<UIView> content = UIView::create(CGRectMake(0, 0, 320, 400));
    std::shared_ptr<UIView> viewForZoomingInScrollView(UIScrollView&) override { return content; }
  };
  auto zoomer = std::make_shared<Zoomer>();
  auto window = plainWindow();
  auto scroll = UIScrollView::create(CGRectMake(0, 0, 320, 400));
  scroll->addSubview(zoomer->content);
  scroll->setDelegate(zoomer);
  scroll->setMaximumZoomScale(2);
  window->rootViewController()->view()->addSubview(scroll);
  std::string error;
  auto host = DesktopHost::create(window, 1.0, &error);
  ASSERT_TRUE(host) << error;
  EXPECT_TRUE(host->pumpEvents());  // what the new window brings (focus) first

  SDL_Event move{};
  move.type = SDL_MOUSEMOTION;
  move.motion.x = 160, move.motion.y = 240;  // (80, 120) in points
  SDL_PushEvent(&move);
  auto wheel = [](int turn, bool flipped) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = turn;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    SDL_PushEvent(&e);
  };
  auto spread = [](float dDist) {
    SDL_Event e{};
    e.type = SDL_MULTIGESTURE;
    e.mgesture.touchId = 99;  // no touchscreen: about the pointer
    e.mgesture.dDist = dDist;
    e.mgesture.numFingers = 2;
    SDL_PushEvent(&e);
  };
  struct Case {
    const char* name;
    std::function<void()> push;
    double scale;
    bool scrolls;  // else the content point under the pointer stays there
  } cases[] = {
      {"a notch without Ctrl: nothing to scroll yet", [&] { wheel(1, false); }, 1, false},
      {"two notches with Ctrl",
       [&] {
         SDL_SetModState(KMOD_LCTRL);
         wheel(2, false);
       },
       std::sqrt(2.0), false},
      {"a flipped notch with Ctrl zooms out", [&] { wheel(1, true); }, std::pow(2.0, 0.25), false},
      {"Ctrl let go: the wheel scrolls",
       [&] {
         SDL_SetModState(KMOD_NONE);
         wheel(-1, false);
       },
       std::pow(2.0, 0.25), true},
      {"fingers apart", [&] { spread(static_cast<float>(std::log(1.5) / 4)); }, std::pow(2.0, 0.25) * 1.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CGPoint under = zoomer->content->convertPointFromView(CGPointMake(80, 120), nullptr);
    const CGPoint offset = scroll->contentOffset();
    c.push();
    EXPECT_TRUE(host->pumpEvents());
    EXPECT_NEAR(scroll->zoomScale(), c.scale, 1e-6);
    if (c.scrolls) {
      EXPECT_DOUBLE_EQ(scroll->contentOffset().y, offset.y + 48);
    } else {
      const CGPoint now = zoomer->content->convertPointFromView(CGPointMake(80, 120), nullptr);
      EXPECT_NEAR(now.x, under.x, 1e-4);
      EXPECT_NEAR(now.y, under.y, 1e-4);
    }
  }
  SDL_SetModState(KMOD_NONE);

  // A drag's finger and then a second one: the drag gives way to the pinch, and the first
  // finger's further moves and lift do nothing.
  scroll->setZoomScale(1);
  pushMouse(SDL_MOUSEBUTTONDOWN, 160, 240);
  move.motion.y = 200;
  SDL_PushEvent(&move);
  EXPECT_TRUE(host->pumpEvents());
  ASSERT_TRUE(scroll->isTracking());
  spread(static_cast<float>(std::log(2.0) / 4));
  EXPECT_TRUE(host->pumpEvents());
  EXPECT_EQ(window->activeTouchCount(), 0u);
  EXPECT_FALSE(scroll->isTracking());
  EXPECT_NEAR(scroll->zoomScale(), 2.0, 1e-6);
  const CGPoint zoomed = scroll->contentOffset();
  move.motion.y = 100;
  SDL_PushEvent(&move);
  pushMouse(SDL_MOUSEBUTTONUP, 160, 100);
  EXPECT_TRUE(host->pumpEvents());
  EXPECT_EQ(scroll->contentOffset(), zoomed);
}

// A click into a field types with the desktop's keyboard: the keyboard announced has no height,
// so no screen makes room for it; headless (the phone) it is the profile's 216 points.
TEST(DesktopHost, AFocusedFieldAnnouncesNoOnScreenKeyboardInTheWindow) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  std::vector<std::string> endFrames;
  int token = 0;
  NotificationCenter::defaultCenter().addObserver(
      &token,
      [&endFrames](const Notification& n) {
        endFrames.push_back(n.userInfo.get(UIKeyboardFrameEndUserInfoKey).stringValue());
      },
      UIKeyboardWillShowNotification);
  for (bool desktop : {true, false}) {
    SCOPED_TRACE(desktop ? "in the desktop window" : "headless");
    auto window = plainWindow();
    auto field = UITextField::create(CGRectMake(20, 500, 280, 40));
    field->setPlaceholder("厂牌号");
    window->rootViewController()->view()->addSubview(field);
    std::unique_ptr<DesktopHost> host;
    std::string error;
    if (desktop) {
      host = DesktopHost::create(window, 1.0, &error);
      ASSERT_TRUE(host) << error;
    }
    endFrames.clear();
    // A click in the field's middle (160, 520) points: (320, 1040) pixels.
    if (host) {
      pushMouse(SDL_MOUSEBUTTONDOWN, 320, 1040);
      pushMouse(SDL_MOUSEBUTTONUP, 320, 1040);
      EXPECT_TRUE(host->pumpEvents());
    } else {
      window->touchDown(1, CGPointMake(160, 520));
      window->touchUp(1, CGPointMake(160, 520));
    }
    runMainUntilIdle();
    ASSERT_TRUE(field->isFirstResponder());
    EXPECT_EQ(UIKeyboard::hasOnScreenKeyboard(), !desktop);
    EXPECT_EQ(UIKeyboard::frame().size.height, desktop ? 0 : UIKeyboard::kHeight);
    EXPECT_EQ(endFrames, std::vector<std::string>{desktop ? "{{0, 568}, {320, 0}}" : "{{0, 352}, {320, 216}}"});
    field->resignFirstResponder();
  }
  NotificationCenter::defaultCenter().removeObserver(&token);
}

}  // namespace

// The bounds of the white area of an X window (as the X server shows it): rows with a white run of
// 100 pixels or more (the pointer and texts on the desktop have no such runs). False when none.
bool whiteArea(Display* x, Window w, int* left, int* top, int* right, int* bottom) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x, w, &attributes)) return false;
  XImage* shot = XGetImage(x, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!shot) return false;
  *left = *top = *right = *bottom = -1;
  for (int py = 0; py < attributes.height; ++py)
    for (int px = 0, run = 0; px <= attributes.width; ++px) {
      if (px < attributes.width && (XGetPixel(shot, px, py) & 0xffffff) == 0xffffff) {
        ++run;
        continue;
      }
      if (run >= 100) {
        if (*left < 0 || px - run < *left) *left = px - run;
        if (*top < 0) *top = py;
        *right = std::max(*right, px - 1);
        *bottom = py;
      }
      run = 0;
    }
  XDestroyImage(shot);
  return *left >= 0;
}

// On a Wayland desktop without X (no DISPLAY) the window opens through SDL's Wayland driver: it is
// drawn, shown by the compositor, and the compositor's pointer clicks in it.
TEST(DesktopHost, OnAWaylandDesktopTheWindowOpensShowsAndTakesClicks) {
  VirtualDisplay display;  // the compositor's output window and its seat's pointer
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  const std::string xDisplay = std::getenv("DISPLAY");
  tollivance_test::Weston weston(xDisplay, 800, 800);
  if (!weston.installed()) GTEST_SKIP() << weston.why();
  ASSERT_TRUE(weston.ready()) << "Weston could not start: " << weston.why();
  ScopedEnvironment environment;
  environment.set("DISPLAY", nullptr);
  environment.set("SDL_VIDEODRIVER", nullptr);
  environment.set("WAYLAND_DISPLAY", weston.socket().c_str());
  environment.set("XDG_RUNTIME_DIR", weston.runtimeDir().c_str());
  EXPECT_TRUE(UIHostHasDisplay());

  auto window = plainWindow();
  auto button = UIButton::create(CGRectMake(60, 200, 200, 50));
  button->setBackgroundColor(UIColor::colorWithRed(0.8, 0.2, 0.2, 1));
  int taps = 0;
  button->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
  window->rootViewController()->view()->addSubview(button);
  std::string error;
  auto host = DesktopHost::create(window, 0.5, &error);
  ASSERT_TRUE(host) << error << "\n" << weston.log();
  EXPECT_EQ(host->videoDriver(), "wayland");
  EXPECT_TRUE(host->isSeen());
  ASSERT_EQ(host->width(), 320);
  ASSERT_EQ(host->height(), 568);
  host->present();
  auto shown = host->readPixels();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pixelAt(10, 10), (PixelRGBA{255, 255, 255, 255}));

  // The compositor's output, as its X window shows it: the white window somewhere on its desktop.
  tollivance_test::XClient x(xDisplay);
  ASSERT_TRUE(x);
  Window output = 0;
  tollivance_test::waitWhile([&] { return (output = x.appWindow()) == 0; }, 10);
  ASSERT_NE(output, 0u);
  int left = -1, top = -1, right = -1, bottom = -1;
  tollivance_test::waitWhile(
      [&] {
        host->pumpEvents();
        if (!whiteArea(x.display(), output, &left, &top, &right, &bottom)) return true;
        return right - left + 1 < 320 || bottom - top + 1 < 568;
      },
      10);
  EXPECT_EQ(right - left + 1, 320) << "the window's pixels are not on the compositor's screen";
  EXPECT_EQ(bottom - top + 1, 568);
  if (left < 0) return;

  // The button's centre (160, 225) in points is the same in the window's pixels at zoom 0.5. The
  // pointer goes there first: the compositor gives a press to the surface the pointer has entered.
  // It comes from outside the compositor's output window, which learns where the pointer is as it
  // enters (one already inside when the window appeared counts from the window's corner).
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), output, &attributes);
  if (!x.moveTo(output, attributes.width + 50, attributes.height + 50))
    GTEST_SKIP() << "no XTEST client library (libxtst6)";
  x.moveTo(output, left + 160, top + 225);
  tollivance_test::waitWhile(
      [&] {
        host->pumpEvents();
        return SDL_GetMouseFocus() == nullptr;
      },
      10);
  ASSERT_NE(SDL_GetMouseFocus(), nullptr) << "the pointer did not enter the window";
  Watchdog watchdog(10);
  x.press();
  x.release();
  host->run([&] { return taps > 0 || watchdog.fired(); });
  EXPECT_EQ(taps, 1) << "the compositor's click did not reach the button";
}

// A Wayland display that nobody serves, whose compositor has no seat or lacks what a window needs
// (SDL's Wayland driver would crash there), or that cannot be found for want of XDG_RUNTIME_DIR,
// fails naming it.
TEST(DesktopHost, AWaylandDisplayWithoutACompositorOrASeatFailsNamingIt) {
  tollivance_test::Weston seatless;
  if (!seatless.installed()) GTEST_SKIP() << seatless.why();
  ASSERT_TRUE(seatless.ready()) << "Weston could not start: " << seatless.why();
  tollivance_test::WaylandPeer windowless(seatless.runtimeDir() + "/windowless", tollivance_test::WaylandPeer::kServes,
                                          tollivance_test::WaylandPeer::desktopGlobalsWithout("xdg_wm_base"));
  ASSERT_TRUE(windowless.ready());
  ScopedEnvironment environment;
  environment.set("DISPLAY", nullptr);
  environment.set("SDL_VIDEODRIVER", nullptr);
  struct Case {
    std::string name;
    std::string reason;
    bool runtimeDir = true;  // XDG_RUNTIME_DIR set
  };
  for (const Case& c :
       {Case{seatless.socket(), "the compositor there has no seat: no keyboard or pointer)"},
        Case{"tollivance-nowhere", "no display server accepts a connection there"},
        Case{"windowless", "the compositor there cannot show a window: it offers no xdg_wm_base)"},
        Case{seatless.socket(), "XDG_RUNTIME_DIR is not set, so the Wayland display cannot be found)", false}}) {
    SCOPED_TRACE(c.name + (c.runtimeDir ? "" : " without XDG_RUNTIME_DIR"));
    environment.set("XDG_RUNTIME_DIR", c.runtimeDir ? seatless.runtimeDir().c_str() : nullptr);
    environment.set("WAYLAND_DISPLAY", c.name.c_str());
    std::string error;
    auto host = DesktopHost::create(plainWindow(), 1.0, &error);
    EXPECT_FALSE(host);
    EXPECT_EQ(error.rfind("cannot open the Wayland display " + c.name + " (", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// With both displays named, X is tried first and the Wayland compositor is not even asked while X
// works; SDL_VIDEODRIVER's order goes before that.
TEST(DesktopHost, XIsTriedBeforeWaylandUnlessSDL_VIDEODRIVERNamesAnotherOrder) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display could start: " << display.why();
  const std::string runtime = Sandbox::root() + "/runtime";
  std::filesystem::create_directories(runtime);
  ScopedEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", runtime.c_str());
  environment.set("WAYLAND_DISPLAY", "closing");
  struct Case {
    const char* driver;  // SDL_VIDEODRIVER, nullptr for none
    int asked;           // connections the compositor saw
  };
  for (const Case& c : {Case{nullptr, 0}, Case{"x11,wayland", 0}, Case{"wayland,x11", 1}}) {
    SCOPED_TRACE(c.driver ? c.driver : "no driver named");
    // It closes each connection: Wayland asked first fails, and X is used after it.
    tollivance_test::WaylandPeer compositor(runtime + "/closing", tollivance_test::WaylandPeer::kCloses);
    ASSERT_TRUE(compositor.ready());
    environment.set("SDL_VIDEODRIVER", c.driver);
    std::string error;
    auto host = DesktopHost::create(plainWindow(), 1.0, &error);
    ASSERT_TRUE(host) << error;
    EXPECT_EQ(host->videoDriver(), "x11");
    EXPECT_EQ(compositor.connections(), c.asked);
    host.reset();
    std::filesystem::remove(runtime + "/closing");
  }
}
