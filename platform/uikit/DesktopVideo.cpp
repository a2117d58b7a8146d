#include "platform/uikit/DesktopVideo.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/uikit/SdlLibrary.h"
#include "platform/uikit/WaylandCompositor.h"

namespace platform {

const char* sessionVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::string sessionDisplays() {
  const char* x = sessionVariable("DISPLAY");
  const char* wayland = sessionVariable("WAYLAND_DISPLAY");
  std::string names;
  if (x) names = std::string("the display ") + x;
  if (wayland) names += (names.empty() ? "" : " or ") + std::string("the Wayland display ") + wayland;
  return names.empty() ? "a display" : names;
}

std::string waylandDisplayName() {
  const char* name = sessionVariable("WAYLAND_DISPLAY");
  return name ? name : "wayland-0";
}

// Unless told otherwise SDL falls back to drawing offscreen or into nothing (dummy, evdev), or onto
// the console's whole screen (KMSDRM, which only gets it where no desktop holds it): a window nobody
// sees on the desktop the session names.
bool isDesktopDriver(const std::string& driver) { return driver == "x11" || driver == "wayland"; }

bool isUnseenDriver(const std::string& driver) {
  return driver == "offscreen" || driver == "dummy" || driver == "evdev";
}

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

std::string waylandFailureSinceCheck(const std::string& why) {
  sockaddr_un compositor{};
  return waylandSocketAddress(&compositor) && compositorEnded(compositor) ? kWaylandCompositorGone : why;
}

std::string xStartStuck(const std::string& display) {
  return "cannot open the display " + display + " (the start is stuck: the window did not appear, and for " +
         std::to_string(kXWindowSeconds) +
         " s nothing came from the display server there for it: no window manager showed it)";
}

std::string xStartUnmanaged(const std::string& display) {
  return "cannot open the display " + display + " (the start is stuck: the window did not appear, and for " +
         std::to_string(kXWindowSeconds) +
         " s nothing came from the display server there for it: no window manager runs there, and the window was "
         "not shown)";
}

std::string xStartSilent(const std::string& display) {
  return "cannot open the display " + display + " (the start is stuck: for " + std::to_string(kXWindowSeconds) +
         " s nothing came from the display server there while SDL connected to it and made the window)";
}

StartGuard::Lines xStartGuardLines(const std::string& display,
                                   const std::function<std::string(const std::string&)>& fatalLine) {
  return {fatalLine(xStartSilent(display)) + "\n", "", "", fatalLine(xStartTooSlow(display)) + "\n",
          fatalLine(xStartTooLong(display)) + "\n"};
}

std::string xStartTooSlow(const std::string& display) {
  return "cannot open the display " + display +
         " (the start is stuck: the display server there kept sending, but too slowly: the window did not "
         "appear, and for " +
         std::to_string(kXWindowSeconds) + " s nothing whole came for it)";
}

std::string xStartTooLong(const std::string& display) {
  return "cannot open the display " + display +
         " (the start is stuck: the display server there kept sending, but too slowly: the window did not "
         "appear within " +
         std::to_string(kXStartSeconds) + " s)";
}

XServerPeer XServerPeer::of(const std::string& display) {
  // [host]:number[.screen], where the host "unix" or none means this machine's socket.
  XServerPeer server;
  const auto colon = display.rfind(':');
  if (colon == std::string::npos || colon + 1 >= display.size()) return server;
  const std::string host = display.substr(0, colon);
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) return server;
  server.valid = true;
  server.local = host.empty() || host == "unix";
  if (server.local) std::snprintf(server.path, sizeof server.path, "/tmp/.X11-unix/X%s", number.c_str());
  else server.port = 6000 + std::stoi(number);
  return server;
}

bool XServerPeer::matches(const sockaddr* peer, socklen_t length) const {
  if (!valid) return false;
  if (local) {
    if (peer->sa_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return false;
    const auto* unix = reinterpret_cast<const sockaddr_un*>(peer);
    const std::size_t size = std::min<std::size_t>(length - offsetof(sockaddr_un, sun_path), sizeof unix->sun_path);
    // An abstract name starts with a zero byte; either name ends at the first zero after it.
    const std::size_t from = unix->sun_path[0] ? 0 : 1;
    const std::size_t end = from + ::strnlen(unix->sun_path + from, size - std::min(size, from));
    return end - from == std::strlen(path) && std::memcmp(unix->sun_path + from, path, end - from) == 0;
  }
  if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port) == port;
  if (peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return ntohs(reinterpret_cast<const sockaddr_in6*>(peer)->sin6_port) == port;
  return false;
}

namespace {

// SDL compares the names without regard to case.
bool sameDriver(const std::string& name, const char* driver) { return strcasecmp(name.c_str(), driver) == 0; }

bool errorEndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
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

}  // namespace

bool startDesktopVideo(const std::function<std::string(const std::string&)>& fatalLine,
                       std::unique_ptr<StartGuard>* guard, std::string* error) {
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
  const std::string waylandName = waylandDisplayName();
  // On X, SDL waits for ever for a window manager to show the window, and for a server that took
  // the connection to answer.
  const char* xDisplay = sessionVariable("DISPLAY");
  auto xGuard = [&] {
    const std::string display = xDisplay;
    const XServerPeer server = XServerPeer::of(display);
    *guard = std::make_unique<StartGuard>(
        kXWindowSeconds, [server](const sockaddr* peer, socklen_t length) { return server.matches(peer, length); },
        xStartGuardLines(display, fatalLine), display, kXStartSeconds, true);
  };
  auto isX = [](const std::string& name) { return sameDriver(name, "x11"); };
  // The guard of the driver that started; none for the others.
  auto started = [&] {
    const char* current = sdl().GetCurrentVideoDriver();
    const std::string driver = current ? current : "";
    if (driver == "x11" && xDisplay && !guard->get()) xGuard();
    else if (driver != "x11" && driver != "wayland") guard->reset();
    return true;
  };
  std::string firstWhy, compositorWhy, restWhy;
  // The reason the X server gave for turning the start's own connection down.
  std::optional<std::string> xRefusal;
  if (waylandAt == order.end() || waylandAt != order.begin()) {
    std::vector<std::string> first(order.begin(), waylandAt);
    int asked = -1;  // the start's own connection, kept while SDL connects
    if (xDisplay && std::any_of(first.begin(), first.end(), isX)) {
      xGuard();
      // Asked under the guard, which ends a server that says nothing, or trickles, in its bounds.
      xRefusal = xServerRefusal(xDisplay, kXStartSeconds, nullptr, &asked);
      if (xRefusal) first.erase(std::remove_if(first.begin(), first.end(), isX), first.end());
    }
    const bool firstStarted = !first.empty() && startVideo(first, &firstWhy);
    if (asked >= 0) ::close(asked);
    if (firstStarted) return started();
    guard->reset();
  }
  if (waylandAt != order.end()) {
    compositorWhy = waylandCompositorFailure();
    std::vector<std::string> rest;
    for (auto it = waylandAt; it != order.end(); ++it)
      if (compositorWhy.empty() || !sameDriver(*it, "wayland")) rest.push_back(*it);
    if (compositorWhy.empty()) {
      auto line = [&](const std::string& why) {
        return fatalLine("cannot open the Wayland display " + waylandName + " (" + why + ")") + "\n";
      };
      sockaddr_un compositor{};
      waylandSocketAddress(&compositor);
      *guard = std::make_unique<StartGuard>(
          kWaylandWindowSeconds, compositor,
          StartGuard::Lines{line("the start is stuck: the compositor there sent nothing for " +
                                 std::to_string(kWaylandWindowSeconds) + " s while the window was opening"),
                            line("SDL crashed when the compositor there broke the protocol or the connection"),
                            line(kWaylandCompositorGone), "", ""});
    }
    if (!rest.empty() && startVideo(rest, &restWhy)) {
      // Another driver than Wayland's started: the compositor's guard watches nothing of it.
      const char* current = sdl().GetCurrentVideoDriver();
      if (!(current && std::string(current) == "wayland")) guard->reset();
      return started();
    }
  }
  auto refusalWhy = [](const std::string& reason) {
    return reason.empty() ? std::string("the display server there refused the connection, giving no reason")
                          : "the display server there refused the connection, saying: " + reason;
  };
  if (!namedOnlyDesktops) {
    *error = namedDriverFailure(
        named,
        joined({xRefusal ? "the display " + std::string(xDisplay) + ": " + refusalWhy(*xRefusal) : "", firstWhy,
                restWhy, compositorWhy.empty() ? "" : "the Wayland display " + waylandName + ": " + compositorWhy},
               "; "));
    return false;
  }
  if (!named.empty()) {
    *error = missingDisplayFailure(named);
    if (!error->empty()) return false;
  }
  // Only X and Wayland are left: each display with its own reason.
  std::string xWhy = firstWhy.empty() ? restWhy : firstWhy;
  // SDL says only that its X driver is not available when the X server takes no connection, or
  // turns it down (a wrong or missing cookie): the server is asked again, for its reason.
  const std::string notAvailable = " not available";
  if (xRefusal) {
    xWhy = refusalWhy(*xRefusal);
  } else if (errorEndsWith(xWhy, notAvailable)) {
    bool unanswered = false;
    const auto refusal = xDisplay ? xServerRefusal(xDisplay, kXRefusalSeconds, &unanswered) : std::nullopt;
    if (refusal) xWhy = refusalWhy(*refusal);
    else if (unanswered)
      xWhy = "SDL could not connect to the display server there, which did not answer within " +
             std::to_string(static_cast<int>(kXRefusalSeconds)) + " s when asked why";
    else xWhy = "no display server accepts a connection there";
  }
  std::string waylandWhy = compositorWhy.empty() ? restWhy : compositorWhy;
  if (waylandAt != order.end() && compositorWhy.empty()) {
    // SDL says only that its driver is not available when its own connection is refused.
    if (errorEndsWith(waylandWhy, "wayland" + notAvailable))
      waylandWhy = "the compositor there took no more connections once asked what it offers";
    waylandWhy = waylandFailureSinceCheck(waylandWhy);
  }
  std::string displays;
  if (xDisplay && std::any_of(order.begin(), order.end(), [](const std::string& n) { return sameDriver(n, "x11"); }))
    displays = std::string("the display ") + xDisplay + " (" + xWhy + ")";
  if (waylandAt != order.end())
    displays +=
        (displays.empty() ? "" : " or ") + std::string("the Wayland display ") + waylandName + " (" + waylandWhy + ")";
  *error = "cannot open " + (displays.empty() ? "a display (" + xWhy + ")" : displays);
  return false;
}

}  // namespace platform
