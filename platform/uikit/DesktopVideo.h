#pragma once
// Which of SDL's video drivers the desktop host starts, in which order, and what it says when none
// can show the window.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/StartGuard.h"

namespace platform {

// How long SDL's start on a Wayland compositor that passed the check may go with nothing coming
// from the compositor before it counts as stuck.
constexpr int kWaylandWindowSeconds = 10;
// How long SDL's start on an X server may go with nothing coming from the server (for the window,
// once it is made) before it counts as stuck: while SDL waits for the window to be shown, a window
// manager that took the window and never maps it sends nothing for it.
constexpr int kXWindowSeconds = 10;
// How long SDL's start on an X server may take, whatever comes from the server meanwhile: one that
// sends a byte now and then never lets the bound above pass.
constexpr int kXStartSeconds = 30;
// How long an X server that SDL could not connect to may take to say again why it turned the
// connection down: as long as the start waits for it to say anything.
constexpr double kXRefusalSeconds = kXWindowSeconds;
// Why the window cannot open on a compositor that ended after it was asked what it offers.
constexpr const char* kWaylandCompositorGone = "the compositor there is gone: it ended once asked what it offers";

// A session variable's value, nullptr when unset or empty.
const char* sessionVariable(const char* name);
// The displays the session names, as the user knows them ("the display :1 or the Wayland display
// wayland-0"; "a display" for none).
std::string sessionDisplays();
// WAYLAND_DISPLAY as the user knows it (the client library's default when unset).
std::string waylandDisplayName();
// The drivers that show a window on the desktop (x11, wayland).
bool isDesktopDriver(const std::string& driver);
// The drivers that draw into memory only: nobody sees their window anywhere.
bool isUnseenDriver(const std::string& driver);
// The names in SDL_VIDEODRIVER (SDL tries a comma-separated list in order).
std::vector<std::string> namedDrivers();

// Why SDL's start on a Wayland compositor that passed the check failed: that the compositor is
// gone when it ended (compositorEnded), else `why`.
std::string waylandFailureSinceCheck(const std::string& why);

// What the start says when on X the window made is stuck unshown (kXWindowSeconds).
std::string xStartStuck(const std::string& display);
// What it says instead when the server said that no window manager runs there.
std::string xStartUnmanaged(const std::string& display);
// What it says when nothing came from the server for kXWindowSeconds before the window was made
// (SDL connecting, the window being made): no window yet, and no window manager to blame.
std::string xStartSilent(const std::string& display);
// The lines of the guard held over SDL's start on the X server of `display`, each through `fatalLine`.
StartGuard::Lines xStartGuardLines(const std::string& display,
                                   const std::function<std::string(const std::string&)>& fatalLine);
// What it says when the server kept sending meanwhile, too slowly for the window to appear.
std::string xStartTooSlow(const std::string& display);
// What it says when SDL's start there took longer than kXStartSeconds while the server kept sending.
std::string xStartTooLong(const std::string& display);
// The X server that `display` (as DISPLAY names it) names, told among the process's connections by
// its peer: its Unix socket, named or abstract, for a local display; its TCP port for one on a host.
// Parsed once: the start's watch matches connections without allocating, since SDL's start may fork
// meanwhile (libdbus starting a session bus), and a child forked while another thread holds an
// allocator's lock can hang in some allocators.
struct XServerPeer {
  static XServerPeer of(const std::string& display);
  bool matches(const sockaddr* peer, socklen_t length) const;

  bool valid = false;
  bool local = false;
  char path[sizeof(sockaddr_un::sun_path)] = {};  // local: "/tmp/.X11-unix/X<number>"
  int port = 0;                                   // on a host
};

// Starts SDL's video (SDL loaded) on the desktop the session names, or says why it cannot. The
// drivers go in SDL's order (X before Wayland, each only where its display is named) or as
// SDL_VIDEODRIVER names them. The Wayland compositor is asked first, and only when Wayland's turn
// comes, so that a working X display never waits for it. Once it passed, SDL starts on it under
// `guard`, which the caller holds until the window is shown: when nothing comes from the compositor
// for kWaylandWindowSeconds, or on a crash, it ends the process with fatalLine(the reason) on
// standard error. SDL's start on X is held under one too (kXWindowSeconds, kXStartSeconds in all, no
// crash caught), until the window is made: then an XWindowGuard takes over. Under it the X server is
// asked first on a connection of the start's own, and one that turns that down is not given to SDL
// (libxcb would write the server's whole reason, as it came, to standard error): its reason is
// named. The guard left is the started driver's, if any.
bool startDesktopVideo(const std::function<std::string(const std::string&)>& fatalLine,
                       std::unique_ptr<StartGuard>* guard, std::string* error);

}  // namespace platform
