#include "platform/uikit/WaylandCompositor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/uikit/WaylandClient.h"

namespace platform {

namespace {

// Why a connection that failed is of no use, from the error it ended with (the client library
// leaves no telling code for what it could not read).
std::string waylandConnectionFailure(int code) {
  if (code == EPIPE || code == ECONNRESET) return "the compositor there closed the connection";
  return "what listens there does not speak the Wayland protocol";
}

using SteadyClock = std::chrono::steady_clock;

// A connection to the compositor at `address` by the deadline, or -1 with why not. A Unix socket's
// connect is not finished later as a TCP one is: while the compositor's queue of connections not
// yet taken is full it is refused at once, so it is tried again until the deadline.
int connectBy(const sockaddr_un& address, SteadyClock::time_point deadline, std::string* why) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  auto nap = std::chrono::milliseconds(5);
  while (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    const auto left = deadline - SteadyClock::now();
    if (code != EAGAIN || left <= SteadyClock::duration::zero()) {
      *why = code == EAGAIN ? "the compositor there did not take the connection within " +
                                  std::to_string(kWaylandAnswerSeconds) + " s: its queue of connections is full"
                            : "no display server accepts a connection there";
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(nap, left));
    nap = std::min(nap * 2, std::chrono::milliseconds(100));
  }
  // The client library waits on it as on a connection of its own.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Sends what is queued and handles what comes back until `done` is set, by the deadline; why not,
// or "" once done. Never blocks past the deadline, whatever the peer does.
std::string waylandAnswer(const WaylandClient& wl, wl_display* display, const bool& done,
                          SteadyClock::time_point deadline) {
  const int fd = wl.wl_display_get_fd(display);
  bool heard = false;
  while (!done) {
    // Events read earlier are handled before the next read.
    if (wl.wl_display_prepare_read(display) != 0) {
      if (wl.wl_display_dispatch_pending(display) < 0)
        return waylandConnectionFailure(wl.wl_display_get_error(display));
      continue;
    }
    pollfd wanted{fd, POLLIN, 0};
    if (wl.wl_display_flush(display) < 0) {
      if (errno != EAGAIN) {
        const int code = errno;
        wl.wl_display_cancel_read(display);
        return waylandConnectionFailure(code);
      }
      wanted.events |= POLLOUT;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? poll(&wanted, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0 || !(wanted.revents & (POLLIN | POLLHUP | POLLERR))) {
      wl.wl_display_cancel_read(display);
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
    if (wl.wl_display_read_events(display) < 0 || wl.wl_display_dispatch_pending(display) < 0)
      return waylandConnectionFailure(wl.wl_display_get_error(display));
  }
  return "";
}

// What the compositor offers, as far as SDL's window needs it.
struct CompositorOffer {
  bool compositor = false, shm = false, windows = false, seat = false;
  bool done = false;

  // Why a window cannot be shown with it, or "".
  std::string lack() const {
    std::string missing;
    for (const auto& [offered, name] :
         {std::pair{compositor, "wl_compositor"}, std::pair{shm, "wl_shm"}, std::pair{windows, "xdg_wm_base"}})
      if (!offered) missing += (missing.empty() ? "" : ", ") + std::string(name);
    if (!missing.empty()) return "the compositor there cannot show a window: it offers no " + missing;
    if (!seat) return "the compositor there has no seat: no keyboard or pointer";
    return "";
  }
};

}  // namespace

std::string waylandCompositorFailure() {
  const WaylandClient* wl = waylandClient();
  if (!wl) return "";
  // A name that is no path is looked for in XDG_RUNTIME_DIR (a socket handed over in WAYLAND_SOCKET
  // needs neither).
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* socket = std::getenv("WAYLAND_SOCKET");
  if (!(socket && *socket) && !(name && *name == '/') && !(runtime && *runtime))
    return "XDG_RUNTIME_DIR is not set, so the Wayland display cannot be found";
  const auto deadline = SteadyClock::now() + std::chrono::seconds(kWaylandAnswerSeconds);
  std::string failure = "no display server accepts a connection there";
  wl_display* display = nullptr;
  if (socket && *socket) {
    display = wl->wl_display_connect(nullptr);
  } else {
    sockaddr_un address;
    const int fd = waylandSocketAddress(&address) ? connectBy(address, deadline, &failure) : -1;
    if (fd < 0) return failure;
    display = wl->wl_display_connect_to_fd(fd);
  }
  if (!display) return "no display server accepts a connection there";
  CompositorOffer offer;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
        auto& o = *static_cast<CompositorOffer*>(data);
        for (auto [flag, name] : {std::pair{&o.compositor, "wl_compositor"}, std::pair{&o.shm, "wl_shm"},
                                  std::pair{&o.windows, "xdg_wm_base"}, std::pair{&o.seat, "wl_seat"}})
          if (std::strcmp(interface, name) == 0) *flag = true;
      },
      [](void*, wl_registry*, std::uint32_t) {}};
  static const wl_callback_listener synced = {
      [](void* data, wl_callback*, std::uint32_t) { static_cast<CompositorOffer*>(data)->done = true; }};
  // The globals arrive before the answer to the sync that follows the request for them.
  wl_proxy* at = WaylandClient::proxy(display);
  const std::uint32_t version = wl->wl_proxy_get_version(at);
  wl_proxy* registry =
      wl->wl_proxy_marshal_flags(at, WL_DISPLAY_GET_REGISTRY, wl->wl_registry_interface, version, 0, nullptr);
  wl_proxy* callback =
      registry ? wl->wl_proxy_marshal_flags(at, WL_DISPLAY_SYNC, wl->wl_callback_interface, version, 0, nullptr)
               : nullptr;
  failure = "cannot ask the compositor there what it offers";
  if (callback) {
    wl->addListener(registry, listener, &offer);
    wl->addListener(callback, synced, &offer);
    failure = waylandAnswer(*wl, display, offer.done, deadline);
    if (failure.empty()) failure = offer.lack();
  }
  if (callback) wl->wl_proxy_destroy(callback);
  if (registry) wl->wl_proxy_destroy(registry);
  wl->wl_display_disconnect(display);
  return failure;
}

bool waylandSocketAddress(sockaddr_un* address) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  std::string path = name && *name ? name : "wayland-0";
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!(runtime && *runtime)) return false;
    path = std::string(runtime) + "/" + path;
  }
  if (path.size() >= sizeof address->sun_path) return false;
  *address = {};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool nobodyListensAt(const sockaddr_un& address) {
  const int saved = errno;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool nobody = false;
  if (fd >= 0) {
    nobody = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
             (errno == ECONNREFUSED || errno == ENOENT);
    close(fd);
  }
  errno = saved;
  return nobody;
}

bool compositorEnded(const sockaddr_un& address) {
  const int saved = errno;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ended = false;
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ended = errno == ECONNREFUSED || errno == ENOENT;
  } else if (fd >= 0) {
    // wl_display.sync, its callback the first new object.
    const std::uint32_t sync[3] = {1, 12u << 16 | 0, 2};
    if (send(fd, sync, sizeof sync, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof sync)) {
      pollfd answer{fd, POLLIN | POLLRDHUP, 0};
      int ready;
      while ((ready = poll(&answer, 1, kWaylandAnswerSeconds * 1000)) < 0 && errno == EINTR) {
      }
      char byte;
      const ssize_t got = ready > 0 ? recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) : 1;
      // Closed without an answer: by a compositor that takes no more clients, or by its socket's
      // closing with the connection not yet taken; only in the latter is nobody there now.
      if (got == 0 || (got < 0 && errno != EAGAIN)) ended = nobodyListensAt(address);
    } else {
      ended = nobodyListensAt(address);
    }
  }
  if (fd >= 0) close(fd);
  errno = saved;
  return ended;
}

}  // namespace platform
