#include "platform/uikit/UIHost.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/BitmapMemory.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/DesktopVideo.h"
#include "platform/uikit/SdlLibrary.h"
#include "platform/uikit/UIAccessibilityEscape.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/uikit/UIPickerView.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/WaylandClient.h"
#include "platform/uikit/WaylandFrames.h"

// Last: the X headers it brings define macros (None, Status, Bool) that the headers above use as names.
#include <SDL_syswm.h>

namespace platform {

static_assert(std::is_same_v<decltype(&::SDL_GetWindowWMInfo), decltype(SdlLibrary::GetWindowWMInfo)>);
static_assert(std::is_same_v<decltype(&::XSetIOErrorHandler), decltype(XlibCalls::XSetIOErrorHandler)>);
static_assert(std::is_same_v<decltype(&::XSetIOErrorExitHandler), decltype(XlibCalls::XSetIOErrorExitHandler)>);
static_assert(std::is_same_v<decltype(&::XWithdrawWindow), decltype(XlibCalls::XWithdrawWindow)>);
static_assert(std::is_same_v<decltype(&::XFlush), decltype(XlibCalls::XFlush)>);

std::shared_ptr<CGImage> UIHostFrame(UIWindow& window) {
  window.layoutIfNeeded();
  CATransaction::flush();
  return CACompositor::frameOfRoot(*window.layer(), window.bounds().size, UIScreen::mainScreen().scale(),
                                   CGColor{0, 0, 0, 1});
}

bool UIHostWritePNG(UIWindow& window, const std::string& path) {
  auto frame = UIHostFrame(window);
  if (!frame) return false;
  auto png = UIImagePNGRepresentation(*UIImage::imageWithCGImage(frame));
  return png && FileManager::defaultManager().createFileAtPath(path, *png);
}

namespace {

// Whether the layer, its mask or a layer below passes the test.
bool anyLayerOf(const CALayer& layer, const std::function<bool(const CALayer&)>& test) {
  if (test(layer)) return true;
  if (layer.mask() && anyLayerOf(*layer.mask(), test)) return true;
  for (const auto& sub : layer.sublayers())
    if (anyLayerOf(*sub, test)) return true;
  return false;
}

}  // namespace

bool UIHostIsAnimating(UIWindow& window) {
  const double now = CACurrentMediaTime();
  return anyLayerOf(*window.layer(), [now](const CALayer& layer) { return layer.hasRunningAnimations(now); });
}

bool UIHostIsSettling(UIWindow& window) {
  // Ends further away than this are an endless animation's (a repeat count of 2^63).
  constexpr double kEndless = 1e9;
  // A tap that waits for a possible second one acts only when that wait ends.
  if (window.isDecidingGesture()) return true;
  const double now = CACurrentMediaTime();
  return anyLayerOf(*window.layer(), [now](const CALayer& layer) {
    for (const auto& entry : layer.animationEntries())
      if (!entry.finished && entry.startTime + entry.animation->activeDuration() - now < kEndless) return true;
    return false;
  });
}

namespace {

// The main loop sleeps here: on the display connection, X's or Wayland's (so that desktop events
// wake it), and on an eventfd for work from other threads. Without one it naps briefly instead.
// A connection found broken is not waited on any more: its socket reads as ready for ever.
class DisplayWaiter : public RunLoopWaiter {
 public:
  DisplayWaiter(int displayFd, std::function<void()> service, std::function<bool()> broken)
      : displayFd_(displayFd), service_(std::move(service)), broken_(std::move(broken)) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~DisplayWaiter() override {
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  void service() override {
    if (service_) service_();
  }
  void wait(double seconds) override {
    if (!broken_()) {
      // Events the X library has already read sit in its queue, not on the socket.
      sdl().PumpEvents();
      // Events, or a break that pumping found: the loop's service takes them now.
      if (sdl().HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) || broken_()) return;
    }
    const bool onDisplay = displayFd_ >= 0 && !broken_();
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {displayFd_, POLLIN, 0}};
    const double span = onDisplay || broken_() ? seconds : std::min(seconds, 0.01);
    const int ms = std::isinf(span) ? -1 : static_cast<int>(std::ceil(std::max(0.0, span) * 1000));
    poll(fds, onDisplay ? 2 : 1, ms);
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = read(wakeFd_, &value, sizeof value);
  }
  void wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

 private:
  int displayFd_;
  int wakeFd_ = -1;
  std::function<void()> service_;
  std::function<bool()> broken_;
};

}  // namespace

struct DesktopHost::Impl {
  std::shared_ptr<UIWindow> window;
  double zoom = 1;
  double pixelsPerPoint = 2;
  SDL_Window* sdlWindow = nullptr;
  // Frames are composited straight into the window's own surface when it holds 32-bit xRGB
  // pixels (as X's 24-bit visuals do), else into this bitmap and converted.
  std::vector<std::uint32_t> converted;
  int width = 0, height = 0;
  bool mouseDown = false;
  CGPoint pointer;  // where the mouse last was, in points
  bool quit = false;
  std::uint64_t handled = 0;  // desktop events handled so far
  bool presentedOnce = false;
  std::uint64_t presentedChange = 0;
  std::uint64_t frames = 0;
  std::function<void()> back;
  // Until when (on the app's clock) what the last back key closed slides away: keys pressed
  // before then do nothing more, however late they are handled.
  double backKeysQuietUntil = -std::numeric_limits<double>::infinity();
  double backKeyPressedAt = 0;
  // A presented screen that a back key closes once it is in: keys pressed until its close has
  // ended do nothing more either.
  std::weak_ptr<UIViewController> closingOnceIn;
  int displayFd = -1;
  std::string driver;
  // On Wayland, the window's own frames (else SDL's window surface).
  std::unique_ptr<WaylandFrames> wayland;
  // The connection run() watches for breaking: X's (with the window there) or Wayland's.
  Display* x11 = nullptr;
  Window x11Window = 0;
  wl_display* wlDisplay = nullptr;
  // Why the display went away ("" while it is there), and the line that says it when the process
  // must end at once.
  std::string lost;
  std::function<std::string(const std::string&)> lostLine;

  CGPoint toPoint(int x, int y) const { return CGPointMake(x / pixelsPerPoint, y / pixelsPerPoint); }
};

DesktopHost::DesktopHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

double DesktopHost::fittingZoom(CGSize pixels, CGSize usable) {
  if (!(pixels.width > 0 && pixels.height > 0) || !(usable.width > 0 && usable.height > 0)) return 1;
  const double fit = std::min({1.0, usable.width / pixels.width, (usable.height - kTitleBarAllowance) / pixels.height});
  return std::max(0.25, std::floor(fit * 20 + 1e-9) / 20);
}

namespace {

// Why no window can open any more in this process: SDL's video as a failed start on a Wayland
// compositor left it ("" while none did).
std::string g_desktopVideoLeftBroken;

}  // namespace

std::unique_ptr<DesktopHost> DesktopHost::create(std::shared_ptr<UIWindow> window, double zoom, std::string* error,
                                                 const std::function<std::string(const std::string&)>& fatalLine) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<DesktopHost> {
    if (error) *error = why;
    return nullptr;
  };
  if (!window) return fail("no window");
  if (!(zoom >= 0 && zoom <= 4)) return fail("the scale must be above 0 and at most 4");
  if (!g_desktopVideoLeftBroken.empty()) return fail(g_desktopVideoLeftBroken);
  std::string loadError;
  if (!loadSdl(&loadError)) return fail(loadError);
  // The click that focuses the window counts as a click: SDL would drop it (and the next one
  // in the instant after a focus change), which loses a tap now and then.
  sdl().SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Frames are composited into the window's own surface (X shared memory) and pushed from there:
  // no renderer, no texture, and no OpenGL (Mesa's software GL alone held some 60 MB of a 150 MB
  // window).
  sdl().SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  std::string why;
  // Held from SDL's start on a Wayland compositor or an X server until its window is shown.
  std::unique_ptr<StartGuard> guard;
  const std::function<std::string(const std::string&)> reasonAlone = [](const std::string& e) { return e; };
  if (!startDesktopVideo(fatalLine ? fatalLine : reasonAlone, &guard, &why)) return fail(why);
  // A driver named in SDL_VIDEODRIVER is taken as asked, offscreen too.
  const char* current = sdl().GetCurrentVideoDriver();
  const std::string driver = current ? current : "";
  const bool pastCompositorCheck = guard && driver == "wayland";
  // Past the compositor's check SDL is left as it is after a failure: its Wayland teardown
  // (libdecor's) crashes once the connection broke. The process can only end.
  auto failStarted = [&](const std::string& why, SDL_Window* made) {
    if (pastCompositorCheck) {
      g_desktopVideoLeftBroken =
          "cannot open the Wayland display " + waylandDisplayName() + " (" + waylandFailureSinceCheck(why) + ")";
      return fail(g_desktopVideoLeftBroken);
    }
    if (made) sdl().DestroyWindow(made);
    sdl().QuitSubSystem(SDL_INIT_VIDEO);
    return fail(why);
  };
  if (namedDrivers().empty() && !isDesktopDriver(driver))
    return failStarted("cannot open " + sessionDisplays() +
                           " (no display server accepts a connection there: SDL fell back to " +
                           (current ? "its " + driver : std::string("no")) + " driver)",
                       nullptr);
  auto impl = std::make_unique<Impl>();
  impl->window = std::move(window);
  CGSize size = impl->window->bounds().size;
  const double scale = UIScreen::mainScreen().scale();
  if (zoom == 0) {
    SDL_Rect usable{};
    const bool known = sdl().GetDisplayUsableBounds(0, &usable) == 0;
    if (driver == "wayland") usable.h -= static_cast<int>(kWaylandPanelAllowance);
    zoom = known ? fittingZoom(CGSizeMake(size.width * scale, size.height * scale), CGSizeMake(usable.w, usable.h)) : 1;
  }
  impl->zoom = zoom;
  impl->pixelsPerPoint = scale * zoom;
  impl->width = static_cast<int>(std::lround(size.width * impl->pixelsPerPoint));
  impl->height = static_cast<int>(std::lround(size.height * impl->pixelsPerPoint));
  // On X the window is made hidden and then shown, so that what comes for it alone is watched while
  // SDL waits for it to be shown (a window manager may never show it).
  const bool onX = driver == "x11";
  impl->sdlWindow = sdl().CreateWindow("Tollivance", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, impl->width,
                                       impl->height, onX ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  if (!impl->sdlWindow) return failStarted(std::string("cannot open a window: ") + sdl().GetError(), nullptr);
  auto failDrawing = [&](const std::string& why) {
    return failStarted("cannot draw into the window: " + why, impl->sdlWindow);
  };
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // Drivers without a window system (offscreen, dummy) tell nothing.
  if (!sdl().GetWindowWMInfo(impl->sdlWindow, &info)) info.subsystem = SDL_SYSWM_UNKNOWN;
  std::unique_ptr<XWindowGuard> windowGuard;
  if (onX) {
    if (const char* display = sessionVariable("DISPLAY"); display && info.subsystem == SDL_SYSWM_X11) {
      const auto line = [&](const std::string& why) { return (fatalLine ? fatalLine : reasonAlone)(why) + "\n"; };
      windowGuard =
          std::make_unique<XWindowGuard>(kXWindowSeconds, display, static_cast<std::uint32_t>(info.info.x11.window),
                                         XWindowGuard::Lines{line(xStartStuck(display)), line(xStartTooSlow(display)),
                                                             line(xStartUnmanaged(display))});
      guard.reset();
    }
    sdl().ShowWindow(impl->sdlWindow);
  }
  if (info.subsystem == SDL_SYSWM_WAYLAND) {
    // SDL's Wayland driver loads EGL and OpenGL for every window (some 50 MB with Mesa's software
    // renderer); the window's own frames need neither.
    sdl().GL_UnloadLibrary();
    std::string why;
    impl->wayland = WaylandFrames::create(info.info.wl.display, info.info.wl.surface, impl->width, impl->height, &why);
    if (!impl->wayland) return failDrawing(why);
    impl->displayFd = waylandClient()->wl_display_get_fd(info.info.wl.display);
  } else {
    if (!sdl().GetWindowSurface(impl->sdlWindow)) return failDrawing(sdl().GetError());
    if (info.subsystem == SDL_SYSWM_X11 && info.info.x11.display)
      impl->displayFd = ConnectionNumber(info.info.x11.display);
  }
  impl->driver = driver;
  sdl().StartTextInput();
  // Typing comes from the desktop's keyboard: nothing on screen to make room for.
  UIKeyboard::setOnScreenKeyboard(false);
  return std::unique_ptr<DesktopHost>(new DesktopHost(std::move(impl)));
}

namespace {

// The X connection watched for breaking (SDL's, while a window is open: one at a time, main thread
// only), and its host until that goes. Xlib's default on a broken connection prints a line and
// calls exit(1) from inside whichever call found it: no stop, no saves. Since Xlib 1.7 the exit is
// a handler of its own, and when that returns the call that found the break returns too, with every
// later call on the connection failing at once; the host only notes the loss there, and the app's
// stop runs from the main loop as for a closed window. (Running the stop inside the handler would
// turn the main loop within an Xlib call that holds the connection's lock, and a longjmp out of it
// would leave that lock held.) Xlib's waits for an event (XIfEvent, as SDL's hiding and destroying
// of a window use) never return from a dead connection, though: outside run(), whose calls all
// return (reading pending events, flushing, syncing; the closed window is withdrawn without SDL's
// wait), the handler cannot return, and ends the process with status 1 after the line that names
// the display. Only a break found by SDL's teardown, after the stop, comes there.
Display* g_watchedX = nullptr;
DesktopHost::Impl* g_watchedXHost = nullptr;
XIOErrorHandler g_formerIOErrorHandler = nullptr;
// Whether the Xlib call that finds a break may return: while run() turns the main loop.
bool g_xBreakReturns = false;

// Xlib's IO error handler: returns for the watched connection so that the exit handler below runs
// instead of Xlib's line and exit; any other connection keeps what it had.
int xConnectionBroke(Display* display) {
  if (display == g_watchedX) return 0;
  return g_formerIOErrorHandler ? g_formerIOErrorHandler(display) : 0;
}

void xConnectionGivenUp(Display* display, void*) {
  if (display != g_watchedX || !g_watchedXHost) return;
  auto& host = *g_watchedXHost;
  if (host.lost.empty()) {
    const char* name = DisplayString(display);
    host.lost = std::string("the display ") + (name && *name ? name : "(unnamed)") +
                " was lost while the window was open (its X server closed the connection)";
  }
  if (g_xBreakReturns) return;
  const std::string line = (host.lostLine ? host.lostLine(host.lost) : host.lost) + "\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// Starts watching the window's connection (X's or Wayland's) for breaking.
void watchConnection(DesktopHost::Impl& impl) {
  if (impl.x11 || impl.wlDisplay) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!sdl().GetWindowWMInfo(impl.sdlWindow, &info)) return;
  if (info.subsystem == SDL_SYSWM_WAYLAND) {
    impl.wlDisplay = info.info.wl.display;
  } else if (info.subsystem == SDL_SYSWM_X11 && info.info.x11.display) {
    // Without Xlib's exit handler (before 1.7) a broken connection still ends the process there.
    const XlibCalls* xlib = xlibCalls();
    if (!xlib) return;
    impl.x11 = info.info.x11.display;
    impl.x11Window = info.info.x11.window;
    g_watchedX = impl.x11;
    g_watchedXHost = &impl;
    if (auto former = xlib->XSetIOErrorHandler(xConnectionBroke); former != xConnectionBroke)
      g_formerIOErrorHandler = former;
    xlib->XSetIOErrorExitHandler(impl.x11, xConnectionGivenUp, nullptr);
  }
}

}  // namespace

DesktopHost::~DesktopHost() {
  UIKeyboard::setOnScreenKeyboard(true);
  if (!impl_->lost.empty()) {
    if (g_watchedXHost == impl_.get()) g_watchedXHost = nullptr;
    // SDL's teardown would talk to the dead connection (its Wayland one crashes on it): SDL is left
    // as it is, and no later window opens in the process.
    g_desktopVideoLeftBroken = impl_->lost;
    return;
  }
  sdl().StopTextInput();
  sdl().DestroyWindow(impl_->sdlWindow);
  // Before SDL closes the connection they were made on.
  impl_->wayland.reset();
  sdl().QuitSubSystem(SDL_INIT_VIDEO);
  if (impl_->x11 && impl_->x11 == g_watchedX) {
    g_watchedX = nullptr;
    g_watchedXHost = nullptr;
  }
  // SDL's connections to the session and system buses, opened as its video started, end only as
  // SDL quits as a whole.
  sdl().Quit();
}

double DesktopHost::zoom() const { return impl_->zoom; }
int DesktopHost::width() const { return impl_->width; }
int DesktopHost::height() const { return impl_->height; }
const std::string& DesktopHost::videoDriver() const { return impl_->driver; }
const std::string& DesktopHost::displayLost() const { return impl_->lost; }
void DesktopHost::setDisplayLostLine(std::function<std::string(const std::string&)> line) {
  impl_->lostLine = std::move(line);
}
bool DesktopHost::isSeen() const { return !isUnseenDriver(impl_->driver); }
std::uint64_t DesktopHost::presentedFrames() const { return impl_->frames; }
void DesktopHost::setBackAction(std::function<void()> action) { impl_->back = std::move(action); }
double DesktopHost::backKeyPressedAt() const { return impl_->backKeyPressedAt; }

namespace {

// The presented screen in front in the window: the controller of the front-most of its views that
// was presented (a presented screen's view is added over everything else in the window).
std::shared_ptr<UIViewController> frontPresented(UIWindow& window) {
  const auto subviews = window.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
    if (auto controller = (*it)->viewController(); controller && controller->presentingViewController())
      return controller;
  return nullptr;
}

// The back keys close what is in front, as its own close would: an alert (its cancel button; one
// without it keeps them), else a pop-up panel in front (UIAccessibilityPerformEscapeInFront), else
// a text field being edited ends its editing (a desktop user ends typing with Escape, and keeps
// what was typed), else a presented screen. Whether something was in front: the screens beneath
// it must not go back.
bool closeFront(UIWindow& window) {
  if (auto alerts = UIAlertView::visibleAlerts(); !alerts.empty()) {
    auto alert = alerts.back();
    if (alert->cancelButtonIndex() >= 0) alert->clickButtonAtIndex(alert->cancelButtonIndex());
    return true;
  }
  auto presented = frontPresented(window);
  if (!presented) return UIAccessibilityPerformEscapeInFront(window) || UIAccessibilityEndEditingInFront(window);
  // One already going takes the key and nothing more; one still coming in goes once it is in.
  if (!presented->isBeingDismissed() && !UIAccessibilityPerformEscapeInFront(*presented->view()) &&
      !UIAccessibilityEndEditingInFront(*presented->view()))
    presented->dismissViewControllerAnimated(true);
  return true;
}

// When the animations now running in the window that end will have ended (now when none runs):
// what a close just started, once laid out and committed.
double settlingEnd(UIWindow& window) {
  // Ends further away than this are an endless animation's (a repeat count of 2^63).
  constexpr double kEndless = 1e9;
  window.layoutIfNeeded();
  CATransaction::flush();
  const double now = CACurrentMediaTime();
  double end = now;
  anyLayerOf(*window.layer(), [now, &end](const CALayer& layer) {
    for (const auto& entry : layer.animationEntries())
      if (const double ends = entry.startTime + entry.animation->activeDuration();
          !entry.finished && ends - now < kEndless)
        end = std::max(end, ends);
    return false;
  });
  return end;
}

// When an event was made, on the app's clock. SDL stamps events in its own milliseconds since it
// started; their age now is the same on either clock.
double madeAt(Uint32 stamp) {
  const double now = CACurrentMediaTime();
  const Uint32 age = sdl().GetTicks() - stamp;  // wraps after 49 days, as the stamps do
  // Unstamped, or stamped later than now: now.
  if (stamp == 0 || age >= 0x80000000u) return now;
  return now - age / 1000.0;
}

}  // namespace

bool DesktopHost::pumpEvents() {
  SDL_Event e;
  auto& w = *impl_->window;
  // A back key is judged by when it was pressed: one pressed while what an earlier one closed
  // slides away does nothing more, also when a busy machine handles it after the slide has ended.
  auto backOrCancel = [this, &w](Uint32 stamp) {
    const double pressed = madeAt(stamp);
    if (pressed < impl_->backKeysQuietUntil) return;
    if (!closeFront(w)) {
      // A copy: the action may replace itself.
      auto action = impl_->back;
      if (!action) return;
      impl_->backKeyPressedAt = pressed;
      action();
    }
    if (auto presented = frontPresented(w); presented && presented->isBeingPresented())
      impl_->closingOnceIn = presented;
    // Only what slides: keys after one that closed at once (an editing ended) act as pressed.
    if (const double end = settlingEnd(w); end > CACurrentMediaTime())
      impl_->backKeysQuietUntil = std::max(impl_->backKeysQuietUntil, end);
  };
  // A close that waited for its screen to come in and has now started: its slide counts as well.
  if (auto closing = impl_->closingOnceIn.lock(); closing && !closing->isBeingPresented()) {
    impl_->closingOnceIn.reset();
    if (closing->isBeingDismissed()) impl_->backKeysQuietUntil = std::max(impl_->backKeysQuietUntil, settlingEnd(w));
  }
  auto application = UIApplication::sharedApplication();
  while (sdl().PollEvent(&e)) {
    ++impl_->handled;
    switch (e.type) {
      case SDL_QUIT: impl_->quit = true; break;
      case SDL_MOUSEWHEEL: {
        // "Natural" scrolling comes flipped.
        const double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
        if (!impl_->mouseDown && !w.isIgnoringInteractionEvents())
          UIHostWheel(w, impl_->pointer, e.wheel.x * sign, e.wheel.y * sign, (sdl().GetModState() & KMOD_CTRL) != 0);
        break;
      }
      case SDL_MULTIGESTURE: {
        // A touchscreen's fingers are placed in the window; a touchpad's are not, so the pointer is.
        const bool direct = sdl().GetTouchDeviceType(e.mgesture.touchId) == SDL_TOUCH_DEVICE_DIRECT;
        const CGPoint centre = direct ? impl_->toPoint(static_cast<int>(e.mgesture.x * impl_->width),
                                                       static_cast<int>(e.mgesture.y * impl_->height))
                                      : impl_->pointer;
        // The first finger also drives the mouse: the second one turns its drag into the pinch.
        if (impl_->mouseDown) {
          impl_->mouseDown = false;
          w.touchCancel(1);
        }
        if (!w.isIgnoringInteractionEvents()) UIHostPinch(w, centre, e.mgesture.dDist);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT && !impl_->mouseDown) {
          impl_->mouseDown = true;
          w.touchDown(1, impl_->toPoint(e.button.x, e.button.y));
        } else if (e.button.button == SDL_BUTTON_X1 && !impl_->mouseDown) {
          backOrCancel(e.button.timestamp);
        }
        break;
      case SDL_MOUSEMOTION:
        impl_->pointer = impl_->toPoint(e.motion.x, e.motion.y);
        if (impl_->mouseDown) w.touchMove(1, impl_->pointer);
        break;
      case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT && impl_->mouseDown) {
          impl_->mouseDown = false;
          w.touchUp(1, impl_->toPoint(e.button.x, e.button.y));
        }
        break;
      case SDL_TEXTINPUT:
        if (w.isIgnoringInteractionEvents()) break;
        if (auto r = UIResponder::currentFirstResponder()) {
          // Tab moves between the inputs (below); it is never typed.
          std::string text = e.text.text;
          std::erase(text, '\t');
          if (!text.empty()) r->insertText(text);
        }
        break;
      case SDL_KEYDOWN: {
        const SDL_Keycode key = e.key.keysym.sym;
        if (key == SDLK_ESCAPE || key == SDLK_AC_BACK || (key == SDLK_LEFT && (e.key.keysym.mod & KMOD_ALT))) {
          // A held back key goes back once: its auto-repeats would each close one more screen.
          if (!impl_->mouseDown && !e.key.repeat) backOrCancel(e.key.timestamp);
        } else if (w.isIgnoringInteractionEvents()) {
          break;
        } else if (auto r = UIResponder::currentFirstResponder()) {
          if (key == SDLK_BACKSPACE) r->deleteBackward();
          else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) r->insertText("\n");
          // With Ctrl, Alt or the logo key held, Tab is the desktop's (switching windows).
          else if ((key == SDLK_TAB || key == SDLK_KP_TAB) && !(e.key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)))
            (e.key.keysym.mod & KMOD_SHIFT) ? r->insertBacktab() : r->insertTab();
        }
        break;
      }
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE: impl_->quit = true; break;
          // Minimised: the app goes to the background, and comes back when restored. (Shown and
          // hidden are no guide: X reports a hide and a show while a new window is mapped.)
          case SDL_WINDOWEVENT_MINIMIZED: application->enterBackground(); break;
          case SDL_WINDOWEVENT_RESTORED:
            application->enterForeground();
            impl_->presentedOnce = false;
            break;
          // Uncovered: the desktop needs the pixels again.
          case SDL_WINDOWEVENT_EXPOSED: impl_->presentedOnce = false; break;
          default: break;
        }
        break;
      default: break;
    }
  }
  // SDL's Wayland driver sends a quit when the compositor's connection breaks: no user closed
  // the window.
  if (impl_->wlDisplay && impl_->lost.empty())
    if (const int error = waylandClient()->wl_display_get_error(impl_->wlDisplay))
      impl_->lost = "the Wayland display " + waylandDisplayName() + " was lost while the window was open (" +
                    (error == EPROTO ? std::string("the compositor ended the connection over a protocol error")
                                     : "the connection to the compositor broke: " + std::string(std::strerror(error))) +
                    ")";
  return !impl_->quit && impl_->lost.empty();
}

bool DesktopHost::needsFrame() {
  auto& impl = *impl_;
  impl.window->layoutIfNeeded();
  CATransaction::flush();
  return !impl.presentedOnce || CALayer::changeCount() != impl.presentedChange || UIHostIsAnimating(*impl.window);
}

bool DesktopHost::presentIfNeeded() {
  if (!needsFrame()) return false;
  present();
  return true;
}

namespace {

// Draws the frame into SDL's window surface and shows it; whether it could.
bool presentOnSurface(DesktopHost::Impl& impl, const CATransform3D& toPixels) {
  SDL_Surface* surface = sdl().GetWindowSurface(impl.sdlWindow);
  if (!surface || surface->w < impl.width || surface->h < impl.height) return false;
  if (SDL_MUSTLOCK(surface) && sdl().LockSurface(surface) != 0) return false;
  const bool direct =
      surface->format->format == SDL_PIXELFORMAT_RGB888 || surface->format->format == SDL_PIXELFORMAT_ARGB8888;
  std::uint32_t* pixels = static_cast<std::uint32_t*>(surface->pixels);
  int pitch = surface->pitch;
  if (!direct) {
    impl.converted.resize(std::size_t(impl.width) * std::size_t(impl.height));
    pixels = impl.converted.data();
    pitch = impl.width * 4;
  }
  CACompositor::composite(*impl.window->layer(), pixels, impl.width, impl.height, pitch, toPixels, impl.pixelsPerPoint,
                          0xFF000000u);
  if (!direct)
    sdl().ConvertPixels(impl.width, impl.height, SDL_PIXELFORMAT_ARGB8888, pixels, pitch, surface->format->format,
                        surface->pixels, surface->pitch);
  if (SDL_MUSTLOCK(surface)) sdl().UnlockSurface(surface);
  sdl().UpdateWindowSurface(impl.sdlWindow);
  return true;
}

}  // namespace

void DesktopHost::present() {
  auto& impl = *impl_;
  // Nothing to show it on.
  if (!impl.lost.empty()) return;
  impl.window->layoutIfNeeded();
  CATransaction::flush();
  // Over black where no opaque layer covers the window.
  CATransform3D toPixels = CATransform3DMakeScale(impl.pixelsPerPoint, impl.pixelsPerPoint, 1);
  if (impl.wayland) {
    // With both buffers still on screen the frame waits: it is still needed at the next beat.
    std::uint32_t* pixels = impl.wayland->back();
    if (!pixels) return;
    CACompositor::composite(*impl.window->layer(), pixels, impl.width, impl.height, impl.width * 4, toPixels,
                            impl.pixelsPerPoint, 0xFF000000u);
    impl.wayland->show();
  } else if (!presentOnSurface(impl, toPixels)) {
    return;
  }
  // Drawing may have made content (which counts as a change): the frame covers it.
  impl.presentedChange = CALayer::changeCount();
  impl.presentedOnce = true;
  ++impl.frames;
}

std::shared_ptr<CGImage> DesktopHost::readPixels() {
  auto& impl = *impl_;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(impl.width) * impl.height * 4);
  if (impl.wayland) {
    const std::uint32_t* shown = impl.wayland->front();
    if (!shown || sdl().ConvertPixels(impl.width, impl.height, SDL_PIXELFORMAT_RGB888, shown, impl.width * 4,
                                      SDL_PIXELFORMAT_ABGR8888, rgba.data(), impl.width * 4) != 0)
      return nullptr;
    return CGImage::createFromRGBA(impl.width, impl.height, false, rgba.data(), impl.width * 4);
  }
  SDL_Surface* surface = sdl().GetWindowSurface(impl.sdlWindow);
  if (!surface || surface->w < impl.width || surface->h < impl.height) return nullptr;
  if (SDL_MUSTLOCK(surface) && sdl().LockSurface(surface) != 0) return nullptr;
  const int converted = sdl().ConvertPixels(impl.width, impl.height, surface->format->format, surface->pixels,
                                            surface->pitch, SDL_PIXELFORMAT_ABGR8888, rgba.data(), impl.width * 4);
  if (SDL_MUSTLOCK(surface)) sdl().UnlockSurface(surface);
  if (converted != 0) return nullptr;
  return CGImage::createFromRGBA(impl.width, impl.height, false, rgba.data(), impl.width * 4);
}

int DesktopHost::run(const std::function<bool()>& stop, const std::function<void()>& afterFrame) {
  auto loop = RunLoop::main();
  watchConnection(*impl_);
  g_xBreakReturns = true;
  // Once the window has drawn nothing for a while, the rasters made again cheaply (of layers not
  // shown, plain colours' bitmaps), the snapshots of turns long done and the memory that screens
  // and turns freed (holes in the heaps, kept bitmap blocks) go back to the system: once per
  // quiet spell.
  std::shared_ptr<Timer> quiet;
  double lastFrame = CACurrentMediaTime();
  std::function<void(double)> releaseWhenQuiet = [&](double after) {
    quiet = Timer::scheduledTimer(after, false, [&](Timer&) {
      const double since = CACurrentMediaTime() - lastFrame;
      if (since < kQuietBeforeRelease) return releaseWhenQuiet(kQuietBeforeRelease - since);
      quiet.reset();
      CACompositor::releaseRasters(*impl_->window->layer());
      BitmapMemory::releaseWhenQuiet();
    });
  };
  // Frames on the display's beat while something changes; paused as soon as a frame finds
  // nothing to draw.
  auto link = CADisplayLink::displayLinkWithBlock([&, this](CADisplayLink& l) {
    if (presentIfNeeded()) {
      lastFrame = CACurrentMediaTime();
      if (afterFrame) afterFrame();
      if (!quiet) releaseWhenQuiet(kQuietBeforeRelease);
    } else {
      l.setPaused(true);
    }
  });
  link->addToRunLoop();
  // Whatever the loop just handled (an event, a timer, a network answer) may have changed the
  // window: before it sleeps, wake the link if so.
  std::weak_ptr<CADisplayLink> weakLink = link;
  auto observer = RunLoopObserver::create(kRunLoopBeforeWaiting, true, 0, [this, weakLink](RunLoopObserver&, unsigned) {
    auto l = weakLink.lock();
    if (l && l->isPaused() && needsFrame()) l->setPaused(false);
  });
  loop->addObserver(observer, kRunLoopCommonModes);
  loop->setWaiter(std::make_shared<DisplayWaiter>(
      impl_->displayFd,
      [this] {
        // Events are handled inside the loop's wait: a wake-up sends the loop round again, so that
        // what they changed is drawn (and a close or a lost display is seen) now rather than at the
        // next timer.
        const std::uint64_t before = impl_->handled;
        pumpEvents();
        if (impl_->handled != before || !impl_->lost.empty()) RunLoop::main()->wakeUp();
      },
      [this] { return !impl_->lost.empty(); }));
  UIHostRunMainLoop([this, &stop] { return impl_->quit || !impl_->lost.empty() || (stop && stop()); });
  loop->setWaiter(nullptr);
  observer->invalidate();
  link->invalidate();
  if (quiet) quiet->invalidate();
  // Closed by the user: the window goes at once, whatever the app still saves. On X without
  // SDL's wait for the server to confirm (which never ends should the server go meanwhile).
  if (impl_->quit && impl_->lost.empty()) {
    if (impl_->x11) {
      xlibCalls()->XWithdrawWindow(impl_->x11, impl_->x11Window, DefaultScreen(impl_->x11));
      xlibCalls()->XFlush(impl_->x11);
    } else {
      sdl().HideWindow(impl_->sdlWindow);
    }
  }
  g_xBreakReturns = false;
  return impl_->lost.empty() ? 0 : 1;
}

bool UIHostHasDisplay() { return sessionVariable("DISPLAY") || sessionVariable("WAYLAND_DISPLAY"); }

void UIHostRunMainLoop(const std::function<bool()>& stop) {
  auto loop = RunLoop::main();
  if (stop && stop()) return;
  // Asked each time the loop is about to sleep, so that a wakeUp() from any thread (a signal's
  // handler, say) ends the run at once.
  auto observer = RunLoopObserver::create(kRunLoopBeforeWaiting | kRunLoopAfterWaiting, true, -1000,
                                          [&stop](RunLoopObserver&, unsigned) {
                                            if (stop && stop()) RunLoop::main()->stop();
                                          });
  loop->addObserver(observer, kRunLoopCommonModes);
  while (loop->isAlive() && !(stop && stop())) loop->runOnce(60);
  observer->invalidate();
}

bool UIHostScrollWheel(UIWindow& window, CGPoint point, double dx, double dy) {
  window.layoutIfNeeded();
  // The innermost scroll view under the pointer that can still move that way takes the turn.
  for (auto view = window.hitTest(point, nullptr); view; view = view->superview()) {
    auto scroll = std::dynamic_pointer_cast<UIScrollView>(view);
    if (scroll && scroll->scrollByWheel(CGPointMake(dx, dy))) return true;
  }
  return false;
}

namespace {

constexpr double kWheelNotch = 48;  // points: about three lines
constexpr double kWheelNotchesPerDoubling = 4;
constexpr double kPinchGain = 4;

// The innermost zooming scroll view under the point, with the point in its own space.
std::shared_ptr<UIScrollView> zoomingScrollViewAt(UIWindow& window, CGPoint point, CGPoint* inside) {
  window.layoutIfNeeded();
  for (auto view = window.hitTest(point, nullptr); view; view = view->superview()) {
    auto scroll = std::dynamic_pointer_cast<UIScrollView>(view);
    if (scroll && scroll->isZoomable()) {
      *inside = scroll->convertPointFromView(point, nullptr);
      return scroll;
    }
  }
  return nullptr;
}

}  // namespace

bool UIHostWheel(UIWindow& window, CGPoint point, double notchesX, double notchesY, bool ctrl) {
  CGPoint inside;
  if (ctrl && notchesY != 0)
    if (auto scroll = zoomingScrollViewAt(window, point, &inside))
      return scroll->zoomByGesture(std::pow(2.0, notchesY / kWheelNotchesPerDoubling), inside);
  // A picker turns a row a notch, the way lists scroll.
  if (const long rows = -std::lround(notchesY); rows != 0) {
    window.layoutIfNeeded();
    for (auto view = window.hitTest(point, nullptr); view; view = view->superview())
      if (auto picker = std::dynamic_pointer_cast<UIPickerView>(view)) {
        if (picker->turnByWheel(picker->convertPointFromView(point, nullptr), rows)) return true;
        break;
      }
  }
  return UIHostScrollWheel(window, point, -notchesX * kWheelNotch, -notchesY * kWheelNotch);
}

bool UIHostPinch(UIWindow& window, CGPoint centre, double spreadChange) {
  CGPoint inside;
  auto scroll = zoomingScrollViewAt(window, centre, &inside);
  return scroll && scroll->zoomByGesture(std::exp(kPinchGain * spreadChange), inside);
}

int UIApplicationMain(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate) {
  double zoom = 0;  // fit the display
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") headless = true;
    else if (a == "--scale" && i + 1 < argc) zoom = std::strtod(argv[++i], nullptr);
  }
  RunLoop::setMainThread();
  auto app = UIApplication::sharedApplication();
  app->setDelegate(delegate);
  app->launch();
  auto window = app->keyWindow();
  int rc = 0;
  if (!headless && window && UIHostHasDisplay()) {
    std::string error;
    auto host = DesktopHost::create(window, zoom, &error,
                                    [](const std::string& why) { return "[UIApplication] no desktop window: " + why; });
    if (!host) {
      // A desktop start that cannot show its window says so rather than running unseen.
      UIKitLog("[UIApplication] no desktop window: " + error);
      return 1;
    }
    rc = host->run();
    if (!host->displayLost().empty()) UIKitLog("[UIApplication] " + host->displayLost());
    app->quit();
    return rc;
  }
  UIHostRunMainLoop({});
  app->quit();
  return rc;
}

}  // namespace platform
