#include "platform/uikit/UIHost.h"

#include <SDL.h>
#include <dlfcn.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
#include "platform/uikit/UIAccessibilityEscape.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UIViewController.h"

// Last: the X headers it brings define macros (None, Status, Bool) that the headers above use as names.
#include <SDL_syswm.h>

namespace platform {

namespace {

// SDL2 is opened only when a desktop window is asked for: a headless run does not pay for loading
// it and the X libraries it brings. The library stays loaded once opened.
#define TOLLIVANCE_SDL_FUNCTIONS(X) \
  X(ConvertPixels)                  \
  X(CreateWindow)                   \
  X(DestroyWindow)                  \
  X(GetCurrentVideoDriver)          \
  X(GetDisplayUsableBounds)         \
  X(GetError)                       \
  X(GetModState)                    \
  X(GetNumVideoDrivers)             \
  X(GetTouchDeviceType)             \
  X(GetVideoDriver)                 \
  X(GetWindowSurface)               \
  X(GetWindowWMInfo)                \
  X(GL_UnloadLibrary)               \
  X(HasEvents)                      \
  X(HideWindow)                     \
  X(InitSubSystem)                  \
  X(LockSurface)                    \
  X(PollEvent)                      \
  X(PumpEvents)                     \
  X(QuitSubSystem)                  \
  X(ResetHint)                      \
  X(SetHint)                        \
  X(SetHintWithPriority)            \
  X(StartTextInput)                 \
  X(StopTextInput)                  \
  X(UnlockSurface)                  \
  X(UpdateWindowSurface)

struct SdlLibrary {
#define TOLLIVANCE_SDL_MEMBER(name) decltype(&::SDL_##name) name = nullptr;
  TOLLIVANCE_SDL_FUNCTIONS(TOLLIVANCE_SDL_MEMBER)
#undef TOLLIVANCE_SDL_MEMBER
};

// SDL2's handle once loaded.
void* g_sdlHandle = nullptr;

// The loaded library, or nullptr with the reason.
const SdlLibrary* loadSdl(std::string* error) {
  static std::string failure;
  static const SdlLibrary* library = []() -> const SdlLibrary* {
    void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    g_sdlHandle = handle;
    if (!handle) {
      const char* why = dlerror();
      failure = std::string("cannot load SDL2 (libsdl2-2.0-0): ") + (why ? why : "unknown");
      return nullptr;
    }
    auto* functions = new SdlLibrary;
#define TOLLIVANCE_SDL_RESOLVE(name)                                                        \
  functions->name = reinterpret_cast<decltype(&::SDL_##name)>(dlsym(handle, "SDL_" #name)); \
  if (!functions->name) failure = "SDL2 lacks SDL_" #name;
    TOLLIVANCE_SDL_FUNCTIONS(TOLLIVANCE_SDL_RESOLVE)
#undef TOLLIVANCE_SDL_RESOLVE
    if (!failure.empty()) {
      delete functions;
      return nullptr;
    }
    return functions;
  }();
  if (!library && error) *error = failure;
  return library;
}

// Only after DesktopHost::create loaded it.
const SdlLibrary& sdl() { return *loadSdl(nullptr); }

const char* sessionVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The displays the session names, as the user knows them.
std::string sessionDisplays() {
  const char* x = sessionVariable("DISPLAY");
  const char* wayland = sessionVariable("WAYLAND_DISPLAY");
  std::string names;
  if (x) names = std::string("the display ") + x;
  if (wayland) names += (names.empty() ? "" : " or ") + std::string("the Wayland display ") + wayland;
  return names.empty() ? "a display" : names;
}

// The drivers that show a window on the desktop. Unless told otherwise SDL falls back to drawing
// offscreen or into nothing (dummy, evdev), or onto the console's whole screen (KMSDRM, which only
// gets it where no desktop holds it): a window nobody sees on the desktop the session names.
bool isDesktopDriver(const std::string& driver) { return driver == "x11" || driver == "wayland"; }

// SDL compares the names without regard to case.
bool sameDriver(const std::string& name, const char* driver) { return strcasecmp(name.c_str(), driver) == 0; }

// The drivers that draw into memory only: nobody sees their window anywhere.
bool isUnseenDriver(const std::string& driver) {
  return driver == "offscreen" || driver == "dummy" || driver == "evdev";
}

// The names in SDL_VIDEODRIVER (SDL tries a comma-separated list in order).
std::vector<std::string> namedDrivers() {
  std::vector<std::string> names;
  if (const char* named = sessionVariable("SDL_VIDEODRIVER")) {
    const std::string list = named;
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      if (end > at) names.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  return names;
}

// SDL's video drivers, as SDL_VIDEODRIVER names them.
std::vector<std::string> availableDrivers() {
  std::vector<std::string> names;
  for (int i = 0, count = sdl().GetNumVideoDrivers(); i < count; ++i)
    if (const char* name = sdl().GetVideoDriver(i)) names.push_back(name);
  return names;
}

std::string joined(const std::vector<std::string>& names, const char* separator = ", ") {
  std::string text;
  for (const auto& name : names)
    if (!name.empty()) text += (text.empty() ? "" : separator) + name;
  return text;
}

// Why SDL's video cannot start with the drivers SDL_VIDEODRIVER names, when one of them is not a
// desktop's: then the driver is at fault, not the display (a misspelt name, the console's KMSDRM
// held by a desktop).
std::string namedDriverFailure(const std::vector<std::string>& named, const std::string& why) {
  const auto available = availableDrivers();
  std::vector<std::string> unknown;
  for (const auto& name : named) {
    bool known = false;
    for (const auto& driver : available) known = known || sameDriver(name, driver.c_str());
    if (!known) unknown.push_back(name);
  }
  std::string reason = why;
  if (!unknown.empty()) reason += "; SDL has no driver " + joined(unknown) + ", only " + joined(available);
  return "cannot use the video driver " + joined(named) + " named by SDL_VIDEODRIVER (" + reason + ")";
}

// Why the desktop drivers that SDL_VIDEODRIVER names cannot start when the session names no display
// of their kind (and "" when it names one): the driver is at fault, not a display that works.
std::string missingDisplayFailure(const std::vector<std::string>& named) {
  bool x = false, wayland = false;
  for (const auto& name : named) (sameDriver(name, "x11") ? x : wayland) = true;
  const char* xDisplay = sessionVariable("DISPLAY");
  const char* waylandDisplay = sessionVariable("WAYLAND_DISPLAY");
  if ((x && xDisplay) || (wayland && waylandDisplay)) return "";
  std::string text = "cannot use the video driver " + joined(named) +
                     " named by SDL_VIDEODRIVER: " + (named.size() > 1 ? "they need " : "it needs ");
  if (x && wayland) text += "an X or a Wayland display, and neither DISPLAY nor WAYLAND_DISPLAY is set";
  else if (x) text += "an X display, and DISPLAY is not set";
  else text += "a Wayland display, and WAYLAND_DISPLAY is not set";
  if (!x && xDisplay)
    text += std::string(" (the display ") + xDisplay + " is X's: unset SDL_VIDEODRIVER, or set it to x11, to use it)";
  else if (!wayland && waylandDisplay)
    text += std::string(" (the Wayland display ") + waylandDisplay +
            " is there: unset SDL_VIDEODRIVER, or set it to wayland, to use it)";
  return text;
}

// The Wayland client library's calls that the host makes itself, declared here (they are the
// library's stable ABI) so that building needs no Wayland headers. SDL links the library: they are
// found through SDL's handle.
struct WaylandClient {
  void* (*connect)(const char*);
  void (*disconnect)(void*);
  int (*roundtripQueue)(void*, void*);
  int (*dispatchPending)(void*);
  int (*dispatchQueuePending)(void*, void*);
  int (*prepareRead)(void*);
  int (*readEvents)(void*);
  void (*cancelRead)(void*);
  int (*flush)(void*);
  int (*getFd)(void*);
  int (*getError)(void*);
  void* (*createQueue)(void*);
  void (*destroyQueue)(void*);
  void* (*createWrapper)(void*);
  void (*destroyWrapper)(void*);
  void (*setQueue)(void*, void*);
  void* (*marshalConstructor)(void*, std::uint32_t, const void*, ...);
  void* (*marshalConstructorVersioned)(void*, std::uint32_t, const void*, std::uint32_t, ...);
  void (*marshal)(void*, std::uint32_t, ...);
  int (*addListener)(void*, void (**)(void), void*);
  void (*destroy)(void*);
  const void* registryInterface;
  const void* callbackInterface;
  const void* shmInterface;
  const void* shmPoolInterface;
  const void* bufferInterface;
};

// The client library's calls, or nullptr when one is missing.
const WaylandClient* waylandClient() {
  static const WaylandClient* client = []() -> const WaylandClient* {
    void* library = g_sdlHandle;
    if (!library) return nullptr;
    auto* c = new WaylandClient;
    bool complete = true;
    auto resolve = [&](auto& member, const char* name) {
      void* symbol = dlsym(library, name);
      complete = complete && symbol;
      member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(symbol);
    };
    resolve(c->connect, "wl_display_connect");
    resolve(c->disconnect, "wl_display_disconnect");
    resolve(c->roundtripQueue, "wl_display_roundtrip_queue");
    resolve(c->dispatchPending, "wl_display_dispatch_pending");
    resolve(c->dispatchQueuePending, "wl_display_dispatch_queue_pending");
    resolve(c->prepareRead, "wl_display_prepare_read");
    resolve(c->readEvents, "wl_display_read_events");
    resolve(c->cancelRead, "wl_display_cancel_read");
    resolve(c->flush, "wl_display_flush");
    resolve(c->getFd, "wl_display_get_fd");
    resolve(c->getError, "wl_display_get_error");
    resolve(c->createQueue, "wl_display_create_queue");
    resolve(c->destroyQueue, "wl_event_queue_destroy");
    resolve(c->createWrapper, "wl_proxy_create_wrapper");
    resolve(c->destroyWrapper, "wl_proxy_wrapper_destroy");
    resolve(c->setQueue, "wl_proxy_set_queue");
    resolve(c->marshalConstructor, "wl_proxy_marshal_constructor");
    resolve(c->marshalConstructorVersioned, "wl_proxy_marshal_constructor_versioned");
    resolve(c->marshal, "wl_proxy_marshal");
    resolve(c->addListener, "wl_proxy_add_listener");
    resolve(c->destroy, "wl_proxy_destroy");
    resolve(c->registryInterface, "wl_registry_interface");
    resolve(c->callbackInterface, "wl_callback_interface");
    resolve(c->shmInterface, "wl_shm_interface");
    resolve(c->shmPoolInterface, "wl_shm_pool_interface");
    resolve(c->bufferInterface, "wl_buffer_interface");
    if (complete) return c;
    delete c;
    return nullptr;
  }();
  return client;
}

// Request numbers and the pixel format of the core protocol (wayland.xml).
enum : std::uint32_t {
  kDisplaySync = 0,
  kDisplayGetRegistry = 1,
  kRegistryBind = 0,
  kShmCreatePool = 0,
  kShmPoolCreateBuffer = 0,
  kShmPoolDestroy = 1,
  kBufferDestroy = 0,
  kSurfaceAttach = 1,
  kSurfaceDamage = 2,
  kSurfaceCommit = 6,
  kShmFormatXrgb8888 = 1,
};

struct RegistryListener {
  void (*global)(void* data, void* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  void (*globalRemove)(void* data, void* registry, std::uint32_t name);
};

struct CallbackListener {
  void (*done)(void* data, void* callback, std::uint32_t serial);
};

struct BufferListener {
  void (*release)(void* data, void* buffer);
};

template <typename Listener>
void (**listenerOf(const Listener& listener))(void) {
  return reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener));
}

// How long the compositor has to answer before it counts as gone.
constexpr int kWaylandAnswerSeconds = 5;

// Why a connection that failed is of no use, from the error it ended with (the client library
// leaves no telling code for what it could not read).
std::string waylandConnectionFailure(int code) {
  if (code == EPIPE || code == ECONNRESET) return "the compositor there closed the connection";
  return "what listens there does not speak the Wayland protocol";
}

// Sends what is queued and handles what comes back until `done` is set, within the deadline; why
// not, or "" once done. Never blocks past the deadline, whatever the peer does.
std::string waylandAnswer(const WaylandClient& wl, void* display, const bool& done) {
  const int fd = wl.getFd(display);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaylandAnswerSeconds);
  bool heard = false;
  while (!done) {
    // Events read earlier are handled before the next read.
    if (wl.prepareRead(display) != 0) {
      if (wl.dispatchPending(display) < 0) return waylandConnectionFailure(wl.getError(display));
      continue;
    }
    pollfd wanted{fd, POLLIN, 0};
    if (wl.flush(display) < 0) {
      if (errno != EAGAIN) {
        const int code = errno;
        wl.cancelRead(display);
        return waylandConnectionFailure(code);
      }
      wanted.events |= POLLOUT;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? poll(&wanted, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0 || !(wanted.revents & (POLLIN | POLLHUP | POLLERR))) {
      wl.cancelRead(display);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0)
        return heard
                   ? "what listens there sent no Wayland answer within " + std::to_string(kWaylandAnswerSeconds) + " s"
                   : "the compositor there did not answer within " + std::to_string(kWaylandAnswerSeconds) + " s";
      if (ready < 0) return std::string("cannot wait for the compositor's answer: ") + std::strerror(errno);
      continue;
    }
    char byte = 0;
    heard = heard || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    if (wl.readEvents(display) < 0 || wl.dispatchPending(display) < 0)
      return waylandConnectionFailure(wl.getError(display));
  }
  return "";
}

// Why SDL cannot use the Wayland compositor at WAYLAND_DISPLAY, or "" when it can. SDL 2.26
// crashes on a compositor that offers no seat (no keyboard or pointer, as Weston's headless one)
// or that closes the connection, and waits for ever on one that never answers: so the compositor
// is asked first, with a deadline.
std::string waylandCompositorFailure() {
  const WaylandClient* wl = waylandClient();
  // Without the client library SDL has no Wayland driver either, and says so.
  if (!wl) return "";
  void* display = wl->connect(nullptr);
  if (!display) return "no display server accepts a connection there";
  struct Answer {
    bool seat = false;
    bool done = false;
  } answer;
  static const RegistryListener listener = {[](void* data, void*, std::uint32_t, const char* interface, std::uint32_t) {
                                              if (std::strcmp(interface, "wl_seat") == 0)
                                                static_cast<Answer*>(data)->seat = true;
                                            },
                                            [](void*, void*, std::uint32_t) {}};
  static const CallbackListener synced = {
      [](void* data, void*, std::uint32_t) { static_cast<Answer*>(data)->done = true; }};
  // The globals arrive before the answer to the sync that follows the request for them.
  void* registry = wl->marshalConstructor(display, kDisplayGetRegistry, wl->registryInterface, nullptr);
  void* callback = registry ? wl->marshalConstructor(display, kDisplaySync, wl->callbackInterface, nullptr) : nullptr;
  std::string failure = "cannot ask the compositor there what it offers";
  if (callback) {
    wl->addListener(registry, listenerOf(listener), &answer);
    wl->addListener(callback, listenerOf(synced), &answer);
    failure = waylandAnswer(*wl, display, answer.done);
    if (failure.empty() && !answer.seat) failure = "the compositor there has no seat: no keyboard or pointer";
  }
  if (callback) wl->destroy(callback);
  if (registry) wl->destroy(registry);
  wl->disconnect(display);
  return failure;
}

// Starts SDL's video with the drivers in order (SDL's own choice for none); SDL's error when none
// starts.
bool startVideo(const std::vector<std::string>& drivers, std::string* why) {
  // Over SDL_VIDEODRIVER, so that the order is the host's; let go once SDL has read it.
  const std::string list = joined(drivers, ",");
  sdl().SetHintWithPriority("SDL_VIDEODRIVER", drivers.empty() ? nullptr : list.c_str(), SDL_HINT_OVERRIDE);
  const bool started = sdl().InitSubSystem(SDL_INIT_VIDEO) == 0;
  if (!started) *why = sdl().GetError();
  sdl().ResetHint("SDL_VIDEODRIVER");
  return started;
}

// Starts SDL's video on the desktop the session names, or says why it cannot. The drivers go in
// SDL's order (X before Wayland, each only where its display is named) or as SDL_VIDEODRIVER
// names them. The Wayland compositor is asked first, and only when Wayland's turn comes, so that
// a working X display never waits for it.
bool startDesktopVideo(std::string* error) {
  const auto named = namedDrivers();
  bool namedOnlyDesktops = true;
  for (const auto& name : named) namedOnlyDesktops = namedOnlyDesktops && isDesktopDriver(name);
  std::vector<std::string> order = named;
  if (order.empty()) {
    if (sessionVariable("DISPLAY")) order.push_back("x11");
    if (sessionVariable("WAYLAND_DISPLAY")) order.push_back("wayland");
  }
  const auto waylandAt =
      std::find_if(order.begin(), order.end(), [](const std::string& name) { return sameDriver(name, "wayland"); });
  const char* waylandDisplay = sessionVariable("WAYLAND_DISPLAY");
  const std::string waylandName = waylandDisplay ? waylandDisplay : "wayland-0";
  std::string firstWhy, compositorWhy, restWhy;
  if ((waylandAt == order.end() || waylandAt != order.begin()) && startVideo({order.begin(), waylandAt}, &firstWhy))
    return true;
  if (waylandAt != order.end()) {
    compositorWhy = waylandCompositorFailure();
    std::vector<std::string> rest;
    for (auto it = waylandAt; it != order.end(); ++it)
      if (compositorWhy.empty() || !sameDriver(*it, "wayland")) rest.push_back(*it);
    if (!rest.empty() && startVideo(rest, &restWhy)) return true;
  }
  if (!namedOnlyDesktops) {
    *error = namedDriverFailure(
        named, joined({firstWhy, restWhy,
                       compositorWhy.empty() ? "" : "the Wayland display " + waylandName + ": " + compositorWhy},
                      "; "));
    return false;
  }
  if (!named.empty()) {
    *error = missingDisplayFailure(named);
    if (!error->empty()) return false;
  }
  // Only X and Wayland are left: each display with its own reason.
  std::string xWhy = firstWhy.empty() ? restWhy : firstWhy;
  // SDL says only that its X driver is not available when the X server takes no connection.
  const std::string notAvailable = " not available";
  if (xWhy.size() > notAvailable.size() &&
      xWhy.compare(xWhy.size() - notAvailable.size(), notAvailable.size(), notAvailable) == 0)
    xWhy = "no display server accepts a connection there";
  const std::string waylandWhy = compositorWhy.empty() ? restWhy : compositorWhy;
  std::string displays;
  const char* xDisplay = sessionVariable("DISPLAY");
  if (xDisplay && std::any_of(order.begin(), order.end(), [](const std::string& n) { return sameDriver(n, "x11"); }))
    displays = std::string("the display ") + xDisplay + " (" + xWhy + ")";
  if (waylandAt != order.end())
    displays +=
        (displays.empty() ? "" : " or ") + std::string("the Wayland display ") + waylandName + " (" + waylandWhy + ")";
  *error = "cannot open " + (displays.empty() ? "a display (" + xWhy + ")" : displays);
  return false;
}

// The window's frames on Wayland, where SDL 2.26 has no framebuffer of its own (it would draw the
// window surface through OpenGL, which holds some 100 MB): two buffers in shared memory that the
// compositor reads, one shown while the other is drawn, attached to SDL's surface for the window.
// The buffers' events come on a queue of their own, so that SDL's event handling and this never
// dispatch each other's.
class WaylandFrames {
 public:
  static std::unique_ptr<WaylandFrames> create(void* display, void* surface, int width, int height,
                                               std::string* error) {
    const WaylandClient* wl = waylandClient();
    if (!wl) {
      *error = "the Wayland client library lacks a call";
      return nullptr;
    }
    std::unique_ptr<WaylandFrames> frames(new WaylandFrames(*wl, display, surface, width, height));
    if (!frames->setUp(error)) return nullptr;
    return frames;
  }
  ~WaylandFrames() {
    for (auto& buffer : buffers_)
      if (buffer.proxy) {
        wl_.marshal(buffer.proxy, kBufferDestroy);
        wl_.destroy(buffer.proxy);
      }
    if (shm_) wl_.destroy(shm_);
    if (registry_) wl_.destroy(registry_);
    if (wrapper_) wl_.destroyWrapper(wrapper_);
    if (queue_) wl_.destroyQueue(queue_);
    if (memory_ != MAP_FAILED) munmap(memory_, bytes_ * 2);
  }
  WaylandFrames(const WaylandFrames&) = delete;
  WaylandFrames& operator=(const WaylandFrames&) = delete;

  // xRGB pixels (rows of width * 4 bytes) that the compositor is not reading; nullptr while it
  // still reads both.
  std::uint32_t* back() {
    // Releases that SDL's reading of the connection queued.
    wl_.dispatchQueuePending(display_, queue_);
    for (int i = 0; i < 2; ++i) {
      const int candidate = (front_ + 1 + i) % 2;
      if (!buffers_[candidate].busy) {
        back_ = candidate;
        return buffers_[candidate].pixels;
      }
    }
    return nullptr;
  }
  // Shows what was drawn into back().
  void show() {
    auto& buffer = buffers_[back_];
    wl_.marshal(surface_, kSurfaceAttach, buffer.proxy, 0, 0);
    wl_.marshal(surface_, kSurfaceDamage, 0, 0, width_, height_);
    wl_.marshal(surface_, kSurfaceCommit);
    wl_.flush(display_);
    buffer.busy = true;
    front_ = back_;
  }
  // The pixels last shown, nullptr before the first.
  const std::uint32_t* front() const { return front_ >= 0 ? buffers_[front_].pixels : nullptr; }

 private:
  struct Buffer {
    void* proxy = nullptr;
    std::uint32_t* pixels = nullptr;
    bool busy = false;
  };

  WaylandFrames(const WaylandClient& wl, void* display, void* surface, int width, int height)
      : wl_(wl),
        display_(display),
        surface_(surface),
        width_(width),
        height_(height),
        bytes_(static_cast<std::size_t>(width) * height * 4) {}

  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  bool setUp(std::string* error) {
    queue_ = wl_.createQueue(display_);
    wrapper_ = queue_ ? wl_.createWrapper(display_) : nullptr;
    if (!wrapper_) return fail(error, "cannot make a Wayland event queue");
    wl_.setQueue(wrapper_, queue_);
    static const RegistryListener listener = {
        [](void* data, void* registry, std::uint32_t name, const char* interface, std::uint32_t) {
          auto* self = static_cast<WaylandFrames*>(data);
          if (std::strcmp(interface, "wl_shm") == 0 && !self->shm_)
            self->shm_ = self->wl_.marshalConstructorVersioned(registry, kRegistryBind, self->wl_.shmInterface, 1, name,
                                                               "wl_shm", 1u, nullptr);
        },
        [](void*, void*, std::uint32_t) {}};
    registry_ = wl_.marshalConstructor(wrapper_, kDisplayGetRegistry, wl_.registryInterface, nullptr);
    if (!registry_) return fail(error, "cannot ask the compositor what it offers");
    wl_.addListener(registry_, listenerOf(listener), this);
    if (wl_.roundtripQueue(display_, queue_) < 0 || !shm_)
      return fail(error, "the compositor offers no shared memory for the window's pixels");
    const int fd = memfd_create("tollivance-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes_ * 2)) != 0) {
      if (fd >= 0) close(fd);
      return fail(error, std::string("cannot make the window's pixels: ") + std::strerror(errno));
    }
    memory_ = mmap(nullptr, bytes_ * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void* pool = memory_ != MAP_FAILED ? wl_.marshalConstructor(shm_, kShmCreatePool, wl_.shmPoolInterface, nullptr, fd,
                                                                static_cast<std::int32_t>(bytes_ * 2))
                                       : nullptr;
    // The request holds a copy of the descriptor until it is sent.
    close(fd);
    if (!pool) return fail(error, "cannot share the window's pixels with the compositor");
    static const BufferListener release = {[](void* data, void*) { static_cast<Buffer*>(data)->busy = false; }};
    for (int i = 0; i < 2; ++i) {
      auto& buffer = buffers_[i];
      buffer.pixels = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(memory_) + bytes_ * i);
      buffer.proxy = wl_.marshalConstructor(pool, kShmPoolCreateBuffer, wl_.bufferInterface, nullptr,
                                            static_cast<std::int32_t>(bytes_ * i), width_, height_, width_ * 4,
                                            static_cast<std::uint32_t>(kShmFormatXrgb8888));
      if (buffer.proxy) wl_.addListener(buffer.proxy, listenerOf(release), &buffer);
    }
    // The buffers keep the memory: the pool itself is no longer needed.
    wl_.marshal(pool, kShmPoolDestroy);
    wl_.destroy(pool);
    if (!buffers_[0].proxy || !buffers_[1].proxy) return fail(error, "cannot make the window's buffers");
    return true;
  }

  const WaylandClient& wl_;
  void* display_;
  void* surface_;
  int width_, height_;
  std::size_t bytes_;
  void* queue_ = nullptr;
  void* wrapper_ = nullptr;
  void* registry_ = nullptr;
  void* shm_ = nullptr;
  void* memory_ = MAP_FAILED;
  Buffer buffers_[2];
  int front_ = -1, back_ = 0;
};

}  // namespace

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
class DisplayWaiter : public RunLoopWaiter {
 public:
  DisplayWaiter(int displayFd, std::function<void()> service) : displayFd_(displayFd), service_(std::move(service)) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~DisplayWaiter() override {
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  void service() override {
    if (service_) service_();
  }
  void wait(double seconds) override {
    // Events the X library has already read sit in its queue, not on the socket.
    sdl().PumpEvents();
    if (sdl().HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {displayFd_, POLLIN, 0}};
    const nfds_t count = displayFd_ >= 0 ? 2 : 1;
    double span = displayFd_ >= 0 ? seconds : std::min(seconds, 0.01);
    int ms = std::isinf(span) ? -1 : static_cast<int>(std::ceil(std::max(0.0, span) * 1000));
    if (poll(fds, count, ms) > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t value = 0;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &value, sizeof value);
    }
  }
  void wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

 private:
  int displayFd_;
  int wakeFd_ = -1;
  std::function<void()> service_;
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
  int displayFd = -1;
  std::string driver;
  // On Wayland, the window's own frames (else SDL's window surface).
  std::unique_ptr<WaylandFrames> wayland;

  CGPoint toPoint(int x, int y) const { return CGPointMake(x / pixelsPerPoint, y / pixelsPerPoint); }
};

DesktopHost::DesktopHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

double DesktopHost::fittingZoom(CGSize pixels, CGSize usable) {
  if (!(pixels.width > 0 && pixels.height > 0) || !(usable.width > 0 && usable.height > 0)) return 1;
  const double fit = std::min({1.0, usable.width / pixels.width, (usable.height - kTitleBarAllowance) / pixels.height});
  return std::max(0.25, std::floor(fit * 20 + 1e-9) / 20);
}

std::unique_ptr<DesktopHost> DesktopHost::create(std::shared_ptr<UIWindow> window, double zoom, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<DesktopHost> {
    if (error) *error = why;
    return nullptr;
  };
  if (!window) return fail("no window");
  if (!(zoom >= 0 && zoom <= 4)) return fail("the scale must be above 0 and at most 4");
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
  if (!startDesktopVideo(&why)) return fail(why);
  // A driver named in SDL_VIDEODRIVER is taken as asked, offscreen too.
  const char* current = sdl().GetCurrentVideoDriver();
  const std::string driver = current ? current : "";
  if (namedDrivers().empty() && !isDesktopDriver(driver)) {
    sdl().QuitSubSystem(SDL_INIT_VIDEO);
    return fail("cannot open " + sessionDisplays() +
                " (no display server accepts a connection there: SDL fell back to " +
                (current ? "its " + driver : std::string("no")) + " driver)");
  }
  auto impl = std::make_unique<Impl>();
  impl->window = std::move(window);
  CGSize size = impl->window->bounds().size;
  const double scale = UIScreen::mainScreen().scale();
  if (zoom == 0) {
    SDL_Rect usable{};
    zoom = sdl().GetDisplayUsableBounds(0, &usable) == 0
               ? fittingZoom(CGSizeMake(size.width * scale, size.height * scale), CGSizeMake(usable.w, usable.h))
               : 1;
  }
  impl->zoom = zoom;
  impl->pixelsPerPoint = scale * zoom;
  impl->width = static_cast<int>(std::lround(size.width * impl->pixelsPerPoint));
  impl->height = static_cast<int>(std::lround(size.height * impl->pixelsPerPoint));
  impl->sdlWindow = sdl().CreateWindow("Tollivance", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, impl->width,
                                       impl->height, SDL_WINDOW_SHOWN);
  if (!impl->sdlWindow) {
    std::string why = sdl().GetError();
    sdl().QuitSubSystem(SDL_INIT_VIDEO);
    return fail("cannot open a window: " + why);
  }
  auto failDrawing = [&](const std::string& why) {
    impl->wayland.reset();
    sdl().DestroyWindow(impl->sdlWindow);
    sdl().QuitSubSystem(SDL_INIT_VIDEO);
    return fail("cannot draw into the window: " + why);
  };
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // Drivers without a window system (offscreen, dummy) tell nothing.
  if (!sdl().GetWindowWMInfo(impl->sdlWindow, &info)) info.subsystem = SDL_SYSWM_UNKNOWN;
  if (info.subsystem == SDL_SYSWM_WAYLAND) {
    // SDL's Wayland driver loads EGL and OpenGL for every window (some 50 MB with Mesa's software
    // renderer); the window's own frames need neither.
    sdl().GL_UnloadLibrary();
    std::string why;
    impl->wayland = WaylandFrames::create(info.info.wl.display, info.info.wl.surface, impl->width, impl->height, &why);
    if (!impl->wayland) return failDrawing(why);
    impl->displayFd = waylandClient()->getFd(info.info.wl.display);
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

DesktopHost::~DesktopHost() {
  UIKeyboard::setOnScreenKeyboard(true);
  sdl().StopTextInput();
  sdl().DestroyWindow(impl_->sdlWindow);
  // Before SDL closes the connection they were made on.
  impl_->wayland.reset();
  sdl().QuitSubSystem(SDL_INIT_VIDEO);
}

double DesktopHost::zoom() const { return impl_->zoom; }
int DesktopHost::width() const { return impl_->width; }
int DesktopHost::height() const { return impl_->height; }
const std::string& DesktopHost::videoDriver() const { return impl_->driver; }
bool DesktopHost::isSeen() const { return !isUnseenDriver(impl_->driver); }
std::uint64_t DesktopHost::presentedFrames() const { return impl_->frames; }
void DesktopHost::setBackAction(std::function<void()> action) { impl_->back = std::move(action); }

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
// a presented screen. Whether something was in front: the screens beneath it must not go back.
bool closeFront(UIWindow& window) {
  if (auto alerts = UIAlertView::visibleAlerts(); !alerts.empty()) {
    auto alert = alerts.back();
    if (alert->cancelButtonIndex() >= 0) alert->clickButtonAtIndex(alert->cancelButtonIndex());
    return true;
  }
  auto presented = frontPresented(window);
  if (!presented) return UIAccessibilityPerformEscapeInFront(window);
  // One already going takes the key and nothing more; one still coming in goes once it is in.
  if (!presented->isBeingDismissed() && !UIAccessibilityPerformEscapeInFront(*presented->view()))
    presented->dismissViewControllerAnimated(true);
  return true;
}

}  // namespace

bool DesktopHost::pumpEvents() {
  SDL_Event e;
  auto& w = *impl_->window;
  auto backOrCancel = [this, &w] {
    if (closeFront(w)) return;
    // A copy: the action may replace itself.
    if (auto action = impl_->back) action();
  };
  auto application = UIApplication::sharedApplication();
  while (sdl().PollEvent(&e)) {
    ++impl_->handled;
    switch (e.type) {
      case SDL_QUIT: impl_->quit = true; break;
      case SDL_MOUSEWHEEL: {
        // "Natural" scrolling comes flipped.
        const double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
        if (!impl_->mouseDown)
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
        UIHostPinch(w, centre, e.mgesture.dDist);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT && !impl_->mouseDown) {
          impl_->mouseDown = true;
          w.touchDown(1, impl_->toPoint(e.button.x, e.button.y));
        } else if (e.button.button == SDL_BUTTON_X1 && !impl_->mouseDown) {
          backOrCancel();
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
        if (auto r = UIResponder::currentFirstResponder()) r->insertText(e.text.text);
        break;
      case SDL_KEYDOWN: {
        const SDL_Keycode key = e.key.keysym.sym;
        if (key == SDLK_ESCAPE || key == SDLK_AC_BACK || (key == SDLK_LEFT && (e.key.keysym.mod & KMOD_ALT))) {
          if (!impl_->mouseDown) backOrCancel();
        } else if (auto r = UIResponder::currentFirstResponder()) {
          if (key == SDLK_BACKSPACE) r->deleteBackward();
          else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) r->insertText("\n");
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
  return !impl_->quit;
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
  loop->setWaiter(std::make_shared<DisplayWaiter>(impl_->displayFd, [this] {
    // Events are handled inside the loop's wait: a wake-up sends the loop round again, so that
    // what they changed is drawn (and a close is seen) now rather than at the next timer.
    const std::uint64_t before = impl_->handled;
    pumpEvents();
    if (impl_->handled != before) RunLoop::main()->wakeUp();
  }));
  UIHostRunMainLoop([this, &stop] { return impl_->quit || (stop && stop()); });
  loop->setWaiter(nullptr);
  observer->invalidate();
  link->invalidate();
  if (quiet) quiet->invalidate();
  // Closed by the user: the window goes at once, whatever the app still saves.
  if (impl_->quit) sdl().HideWindow(impl_->sdlWindow);
  return 0;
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
    auto host = DesktopHost::create(window, zoom, &error);
    if (!host) {
      // A desktop start that cannot show its window says so rather than running unseen.
      UIKitLog("[UIApplication] no desktop window: " + error);
      return 1;
    }
    rc = host->run();
    app->quit();
    return rc;
  }
  UIHostRunMainLoop({});
  app->quit();
  return rc;
}

}  // namespace platform
