// tollivance: the app. In a window on the desktop when a display is there, else (or with
// --headless) without one.
//   tollivance [--headless] [--scale ZOOM] [--screenshot FILE]
// The service's addresses are Info.plist settings that TOLLIVANCE_URL_DEV, TOLLIVANCE_URL_DEV_AUTH,
// TOLLIVANCE_URL_DEV_REVOKE_TOKEN, TOLLIVANCE_URL_DOWNLOAD_DB and TOLLIVANCE_URL_CONFIG override.
// Prints one line once the first frame is on screen; ends cleanly on SIGINT or SIGTERM (or when
// the window is closed).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/startup/AppDelegate.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIViewController.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;

namespace {

std::atomic<bool> g_quit{false};

int usage(const char* program) {
  std::cerr << "usage: " << program << " [--headless] [--scale ZOOM] [--screenshot FILE]\n"
            << "  --headless    run without a window even when a display is there\n"
            << "  --scale       zoom of the desktop window (default 1)\n"
            << "  --screenshot  write the first frame as PNG to FILE\n";
  return 2;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and asks the main loop to end.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      int received = 0;
      sigwait(&signals_, &received);
      g_quit = true;
      if (auto loop = RunLoop::main()) loop->wakeUp();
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
  bool headless = false;
  double zoom = 1;
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--scale" && i + 1 < argc) {
      char* end = nullptr;
      zoom = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(zoom >= 0.25 && zoom <= 4)) return usage(argv[0]);
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }

  // Before any other thread exists, so that every thread inherits the blocked signals.
  StopSignals stopSignals;

  RunLoop::setMainThread();
  auto application = UIApplication::sharedApplication();
  auto delegate = AppDelegate::create();
  application->setDelegate(delegate);
  application->launch();
  auto window = application->keyWindow();
  if (!window) {
    std::cerr << "tollivance: the application made no window" << std::endl;
    return 1;
  }

  auto firstFrame = [&](const char* where) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::cout << "tollivance: showing " << topScreen(*delegate) << " " << where << ", first frame after "
              << static_cast<long>(ms) << " ms" << std::endl;
  };

  std::unique_ptr<DesktopHost> host;
  if (!headless && std::getenv("DISPLAY")) {
    std::string error;
    host = DesktopHost::create(window, zoom, &error);
    if (!host) std::cerr << "tollivance: no desktop window (" << error << "); running headless" << std::endl;
  }

  if (host) {
    bool closed = false;
    bool shown = false;
    auto link = CADisplayLink::displayLinkWithBlock([&](CADisplayLink&) {
      if (!host->pumpEvents()) {
        closed = true;
        return;
      }
      host->present();
      if (!shown) {
        shown = true;
        if (!screenshot.empty() && !UIHostWritePNG(*window, screenshot))
          std::cerr << "tollivance: cannot write " << screenshot << std::endl;
        firstFrame("in a window");
      }
    });
    link->addToRunLoop();
    while (!g_quit && !closed) RunLoop::main()->runOnce(1.0 / 60);
    link->invalidate();
    host.reset();
  } else {
    // One composited frame shows the first screen is drawable.
    if (!screenshot.empty()) {
      if (!UIHostWritePNG(*window, screenshot)) std::cerr << "tollivance: cannot write " << screenshot << std::endl;
    } else {
      UIHostFrame(*window);
    }
    firstFrame("headless");
    while (!g_quit) RunLoop::main()->runOnce(0.5);
  }

  application->terminate();
  UserDefaults::standardUserDefaults().synchronize();
  std::cout << "tollivance: stopped" << std::endl;
  std::fflush(nullptr);
  // Transfers and queue workers may still be running on their threads; ending without the static
  // destructors keeps them from meeting torn-down process state. Everything kept is on disk by now.
  std::_Exit(0);
}
