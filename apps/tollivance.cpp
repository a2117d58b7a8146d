// tollivance: the app. In a window on the desktop when a display is there, else (or with
// --headless) without one.
//   tollivance [--headless | --window] [--scale ZOOM] [--screenshot FILE [--screenshot-after SECONDS]]
//              [--automation]
// The service's addresses are Info.plist settings that TOLLIVANCE_URL_DEV, TOLLIVANCE_URL_DEV_AUTH,
// TOLLIVANCE_URL_DEV_REVOKE_TOKEN, TOLLIVANCE_URL_DOWNLOAD_DB and TOLLIVANCE_URL_CONFIG override;
// addresses the service gives relative to itself are resolved against TOLLIVANCE_URL_CONFIG's. One
// app at a time on a state folder: a second one there says so and ends with status 1.
// Prints one line once the first frame is on screen. Quits through the application's life cycle
// (will resign active, did enter background, will terminate, each printed as it is posted) when
// the window is closed, on SIGINT, SIGTERM or SIGHUP (a closed terminal's, unless ignored), on the
// automation's quit, after writing the screenshot that --screenshot asks for, and when the launcher
// that started it (its parent, named in TOLLIVANCE_LAUNCHER_PID) ends. A desktop start
// (DISPLAY or WAYLAND_DISPLAY is set and --headless is not given, or --window is) that cannot open
// its window says why on standard error and ends with status 1, as does --window without a
// display. A display that goes away while the window is open (its X server or Wayland compositor
// ends) quits the same way, saying on standard error which display was lost, and ends with status
// 1. Arguments it does not understand end it with status 2, the reason and the usage. A window
// that SDL_VIDEODRIVER sends where nobody sees it (offscreen, dummy) runs as asked, with a warning
// on standard error.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/startup/AppDelegate.h"
#include "apps/Automation.h"
#include "apps/BackAction.h"
#include "apps/Launcher.h"
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileLock.h"
#include "platform/foundation/Heap.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OwnerOnly.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIViewController.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;

namespace {

std::atomic<bool> g_quit{false};

// Where the main thread is, for a signal: while the window starts it may be held inside SDL (a
// window manager that never shows the window, a compositor that went quiet), so the signal's own
// thread stops the app then, and the main thread never comes back to the app.
enum Phase : int { kLaunching, kStartingWindow, kRunning, kStoppedBySignal };
std::atomic<int> g_phase{kLaunching};
// The app's stop as the main thread runs it; set before the window starts.
std::function<void()> g_stop;

// Standard error is unbuffered: each << of std::cerr would be a write of its own, and another
// writer on the same file could come between them. The line is put together and written at once.
class ErrorLine {
 public:
  ErrorLine() = default;
  ErrorLine(const ErrorLine&) = delete;
  ErrorLine& operator=(const ErrorLine&) = delete;
  ~ErrorLine() {
    text_ << '\n';
    const std::string text = text_.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  template <typename T>
  ErrorLine& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  std::ostringstream text_;
};

int usage(const char* program, const std::string& reason) {
  ErrorLine()
      << "tollivance: " << reason << "\n"
      << "usage: " << program
      << " [--headless | --window] [--scale ZOOM] [--screenshot FILE [--screenshot-after SECONDS]] [--automation]\n"
      << "  --headless          run without a window even when a display is there\n"
      << "  --window            run in the desktop window (the default when DISPLAY or WAYLAND_DISPLAY names\n"
      << "                      a display); without a display it fails\n"
      << "  --scale             zoom of the desktop window (default: the largest up to 1 that fits the display)\n"
      << "  --screenshot        once the launch has settled (no animation running), write the screen as\n"
      << "                      PNG to FILE and end\n"
      << "  --screenshot-after  take it that many seconds after the start instead\n"
      << "  --automation        read driving commands from standard input (headless unless --window is\n"
      << "                      given; see apps/Automation.h); the quit command or the end of the input's\n"
      << "                      commands followed by a signal ends the app\n"
      << "  In the window, the mouse's back button, Escape and Alt+Left close what is in front (an alert,\n"
      << "  a pop-up list or picker, the picture viewer), else go back a screen.";
  return 2;
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked in every thread) and asks the main loop to end. A
// closed terminal's hangup quits like SIGTERM, letting the saves finish; an app started with
// SIGHUP ignored (nohup) keeps it ignored and runs on.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      int received = 0;
      sigwait(&signals_, &received);
      g_quit = true;
      if (auto loop = RunLoop::main()) loop->wakeUp();
      int starting = kStartingWindow;
      if (g_phase.compare_exchange_strong(starting, kStoppedBySignal)) {
        RunLoop::takeOverMainThread();
        g_stop();
      }
    });
  }
  ~StopSignals() {
    // The waiter still waits when the window was closed: wake it with a signal of its own.
    if (!g_quit.exchange(true)) pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }

 private:
  sigset_t signals_;
  std::thread waiter_;
};

std::string topScreen(const AppDelegate& delegate) {
  auto nav = delegate.nav();
  auto top = nav ? nav->currentViewController() : nullptr;
  return top ? top->className() : "nothing";
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const launcher::Named namedLauncher = launcher::takeNamed();
  // A line of standard output is one write, wherever it goes and however long (the automation's
  // texts), so that the lines of others writing to the same file (a second app, a script's own)
  // come between whole lines.
  platform::writeStandardOutputByLines();
  bool headless = false;
  double zoom = 0;  // fit the display
  std::string screenshot;
  double screenshotAfter = -1;
  bool automation = false;
  bool window = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = arg == "--scale" || arg == "--screenshot" || arg == "--screenshot-after";
    if (takesValue && i + 1 >= argc) return usage(argv[0], arg + " needs a value");
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--scale") {
      char* end = nullptr;
      zoom = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(zoom >= 0.25 && zoom <= 4))
        return usage(argv[0], std::string("--scale needs a zoom from 0.25 to 4, not ") + argv[i]);
    } else if (arg == "--screenshot") {
      screenshot = argv[++i];
    } else if (arg == "--screenshot-after") {
      char* end = nullptr;
      screenshotAfter = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(screenshotAfter >= 0 && screenshotAfter <= 600))
        return usage(argv[0], std::string("--screenshot-after needs seconds from 0 to 600, not ") + argv[i]);
    } else if (arg == "--automation") {
      automation = true;
    } else if (arg == "--window") {
      window = true;
    } else {
      return usage(argv[0], "unknown argument " + arg);
    }
  }
  if (window && headless) return usage(argv[0], "--window and --headless exclude each other");
  if (automation && !window) headless = true;
  // Asked for a window with nowhere to show it; a driver named on purpose (the console's) may still.
  const char* namedDriver = std::getenv("SDL_VIDEODRIVER");
  if (window && !UIHostHasDisplay() && !(namedDriver && *namedDriver)) {
    ErrorLine() << "tollivance: --window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set";
    return 1;
  }

  // Tokens, pay data and what the user read are the user's alone: what the app writes from now on,
  // and what an older version left readable by others.
  createOwnerOnlyFromNowOn();
  // A folder that is not the user's own alone (a shared one such as /tmp, another user's) would
  // hand the secrets to others: refused, as the service refuses its data folder.
  if (auto failed = makeOwnerOnly(Sandbox::root())) {
    ErrorLine() << "tollivance: cannot keep the app's state in " << Sandbox::root() << ": " << *failed
                << " (TOLLIVANCE_HOME names the folder)";
    return 1;
  }
  // One app per state folder: two would write the same settings, keychain and databases. Held
  // until the process ends.
  FileLock stateLock(Sandbox::library() + "/tollivance.lock");
  if (!stateLock.held()) {
    if (stateLock.heldElsewhere())
      ErrorLine() << "tollivance: another tollivance is running with its state in " << Sandbox::root()
                  << " (TOLLIVANCE_HOME names the folder)";
    else ErrorLine() << "tollivance: cannot keep the app's state in " << Sandbox::root() << ": " << stateLock.failure();
    return 1;
  }

  platform::keepFreedHeapMemory();
  // Before any other thread exists, so that every thread inherits the blocked signals.
  StopSignals stopSignals;
  launcher::endWithLauncher(namedLauncher, "tollivance");

  RunLoop::setMainThread();
  auto application = UIApplication::sharedApplication();
  // The life cycle as it happens, for whoever watches the app from outside.
  for (const char* name : {UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
                           UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification,
                           UIApplicationWillTerminateNotification})
    NotificationCenter::defaultCenter().addObserver(
        &g_quit, [](const Notification& n) { std::cout << "tollivance: " << n.name << std::endl; }, name);
  auto delegate = AppDelegate::create();
  application->setDelegate(delegate);
  application->launch();
  auto keyWindow = application->keyWindow();
  if (!keyWindow) {
    ErrorLine() << "tollivance: the application made no window";
    return 1;
  }

  bool shown = false;
  auto firstFrame = [&](const char* where) {
    shown = true;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::cout << "tollivance: showing " << topScreen(*delegate) << " " << where << ", first frame after "
              << static_cast<long>(ms) << " ms" << std::endl;
  };

  // The screenshot waits for the launch to settle: no animation for a moment (the entry
  // animation has gaps between its stages), or the time asked for. Then the app ends.
  std::shared_ptr<Timer> screenshotTimer;
  if (!screenshot.empty()) {
    auto quietSince = std::make_shared<double>(-1);
    screenshotTimer = Timer::scheduledTimer(0.05, true, [&, quietSince](Timer& timer) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      bool take = false;
      if (screenshotAfter >= 0) {
        take = elapsed >= screenshotAfter;
      } else if (!shown || UIHostIsAnimating(*keyWindow)) {
        *quietSince = -1;
      } else if (*quietSince < 0) {
        *quietSince = elapsed;
      } else {
        take = elapsed - *quietSince >= 0.3 || elapsed >= 30;
      }
      if (!take) return;
      timer.invalidate();
      if (UIHostWritePNG(*keyWindow, screenshot)) std::cout << "tollivance: wrote " << screenshot << std::endl;
      else ErrorLine() << "tollivance: cannot write " << screenshot;
      g_quit = true;
      RunLoop::main()->wakeUp();
    });
  }

  auto quitSoon = [] {
    g_quit = true;
    RunLoop::main()->wakeUp();
  };
  std::unique_ptr<DesktopHost> host;
  // Every road out runs the life cycle: the handlers' saves finish before the process ends.
  // Why the display went away under the window ("" when it did not).
  std::string displayLost;
  auto stop = [&] {
    if (screenshotTimer) screenshotTimer->invalidate();
    const auto quitting = std::chrono::steady_clock::now();
    application->quit();
    UserDefaults::standardUserDefaults().synchronize();
    const auto quitMs = [&] {
      return static_cast<long>(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quitting).count());
    };
    std::cout << "tollivance: life cycle ended after " << quitMs() << " ms" << std::endl;
    if (host) {
      std::cout << "tollivance: " << host->presentedFrames() << " frames drawn" << std::endl;
      host.reset();
    }
    std::cout << "tollivance: stopped " << quitMs() << " ms after quitting began" << std::endl;
    // Not fflush(nullptr): that waits for stdin, which the automation reader may hold.
    platform::flushStandardOutput();
    std::fflush(stderr);
    // Transfers and queue workers may still be running on their threads; ending without the static
    // destructors keeps them from meeting torn-down process state. Everything kept is on disk by now.
    // A display lost under the window is a failure, however well the stop went.
    std::_Exit(displayLost.empty() ? 0 : 1);
  };
  const bool inWindow = !headless && (UIHostHasDisplay() || window);
  if (inWindow) {
    std::string error;
    // Also the line of a start on a Wayland compositor that ends the process itself.
    auto cannotOpen = [](const std::string& why) {
      return "tollivance: " + why + "; start with --headless to run without a window";
    };
    g_stop = stop;
    g_phase = kStartingWindow;
    // A signal that came before is the main thread's to handle: the start is not begun.
    std::unique_ptr<DesktopHost> made;
    if (!g_quit) made = DesktopHost::create(keyWindow, zoom, &error, cannotOpen);
    int starting = kStartingWindow;
    if (!g_phase.compare_exchange_strong(starting, kRunning)) {
      // A signal came during the start: its thread ends the app, without the window made meanwhile.
      for (;;) pause();
    }
    host = std::move(made);
    if (!host && !g_quit) {
      // Running on unseen would leave the user with nothing on screen and a process to kill.
      ErrorLine() << cannotOpen(error);
      platform::flushStandardOutput();
      std::_Exit(1);
    }
    // A leftover setting would otherwise leave a window nobody sees, waiting to be closed.
    if (host && !host->isSeen())
      ErrorLine()
          << "tollivance: warning: the video driver " << host->videoDriver()
          << " named by SDL_VIDEODRIVER shows nothing: the window runs unseen (unset SDL_VIDEODRIVER to see it)";
  }
  g_phase = kRunning;

  if (host) {
    std::cout << "tollivance: window " << host->width() << "x" << host->height() << " at zoom " << host->zoom()
              << std::endl;
    installBackAction(*host, delegate);
    host->setDisplayLostLine([](const std::string& why) { return "tollivance: " + why; });
    if (automation) startAutomation(keyWindow, quitSoon);
    host->run([] { return g_quit.load(); },
              [&] {
                if (!shown) firstFrame("in a window");
              });
    // Said at once: the stop that follows may take its allowance.
    displayLost = host->displayLost();
    if (!displayLost.empty()) ErrorLine() << "tollivance: " << displayLost;
  } else if (!inWindow) {
    // One composited frame shows the first screen is drawable.
    UIHostFrame(*keyWindow);
    firstFrame("headless");
    if (automation) startAutomation(keyWindow, quitSoon);
    UIHostRunMainLoop([] { return g_quit.load(); });
  }
  stop();
}
