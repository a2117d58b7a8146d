#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Ends the process with status 1, after a line on standard error, when SDL's start on a Wayland
// compositor or an X server, while this is held, is stuck or crashes: SDL's calls wait for as long
// as the display server says nothing (and cannot be cancelled; on X, for a window manager that
// never shows the window), and may crash on what a broken compositor sent. Stuck means that nothing
// came from the display server for the guard's seconds: SDL's connection to it (found among the
// process's descriptors by the server's address) is watched for bytes coming in, so a slow start
// goes on for as long as the server keeps answering. A crash counts on the thread that holds the
// guard only. When the compositor has ended (nobody listens at its address any more; on a crash
// it is asked, compositorEnded), either ends with the line that says it is gone. One at a time;
// letting go (destruction) stops the watch and puts back the crash handlers there were.
class StartGuard {
 public:
  // Each ends in a newline.
  struct Lines {
    std::string stuck, crashed, gone;
    std::string slow, late;  // for an X server's, below
  };
  // Without an address (sun_path empty) nothing is watched: the seconds count from the start.
  StartGuard(double seconds, const sockaddr_un& compositor, Lines lines);
  // The same for the connection whose peer `isPeer` takes (an X server's), without telling when
  // it is gone; crashes are left alone when `lines.crashed` is empty. With `xDisplay` (as DISPLAY
  // names the server) and `lines.slow`: once SDL's connections were quiet for a while, a
  // connection of the watch's own is started there, and when bytes of its answer kept coming too
  // slowly for it to come whole (the server trickles), it ends with `lines.slow` instead. With
  // `totalSeconds`, it ends that long after it was taken whatever keeps coming, with `lines.late`:
  // a server that sends a byte now and then would otherwise renew the wait for ever. With
  // `countsWork`, the time the holding thread spends at work on the CPU, or waiting for one (not
  // for anything else), counts as life too: the X library parses its locale's files with nothing
  // on the connection.
  using PeerTest = std::function<bool(const sockaddr* peer, socklen_t length)>;
  StartGuard(double seconds, PeerTest isPeer, Lines lines, const std::string& xDisplay = "", double totalSeconds = 0,
             bool countsWork = false);
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

 private:
  void begin(double seconds, double totalSeconds, const sockaddr_un& compositor, PeerTest isPeer, Lines lines);
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

// Whether the X server of `display` (as DISPLAY names it) turns a connection down, as it answers
// the start of one (with the authorization the X library would send) within `seconds`: the reason it
// gives (as xRefusalReasonLine gives it) when it does; nothing when it takes it, cannot be reached or does not answer
// in time. Waits no longer than the answer's head and the start of its reason take. `unanswered`: whether the server
// took the connection and nothing of its answer's head came by then. `taken`: the connection, left
// open for the caller to close, when the server took it (-1 otherwise): a server whose last client
// goes starts anew, turning away who connects meanwhile.
std::optional<std::string> xServerRefusal(const std::string& display, double seconds, bool* unanswered = nullptr,
                                          int* taken = nullptr);

// How much of a refusing server's reason goes into the message: a line's length.
constexpr std::size_t kXReasonBytes = 200;
// A refusing X server's reason as it goes into a line on a terminal: valid UTF-8 with control
// characters (C0, DEL, C1) as spaces and each byte that is no part of a character as U+FFFD, no
// spaces at its end, at most kXReasonBytes of it, cut between characters and marked by an
// ellipsis when cut there or when it did not come whole (`cut`; a character split there is left out).
std::string xRefusalReasonLine(std::string_view reason, bool cut);

// How long nothing may come for an X window waiting to be shown before it is asked for again.
constexpr int kXMapAgainSeconds = 3;

// Ends the process with status 1, after `lines.stuck` (ending in a newline) on standard error, when
// for `seconds` while this is held nothing comes from the X server for the top-level window
// `window` of `display` (as DISPLAY names it) and the window is not shown: no window manager takes
// it up (reparents, configures, marks or maps it); `lines.unmanaged` instead when the server said
// that no window manager runs there (nobody redirects the root window's children). Once the window
// is shown (viewable: asked as the watch's connection is up, and again whenever something comes for
// the window) the watch only waits to be let go. Held while the window's map is asked for: once
// nothing came for `askAgainSeconds` and the window is still unmapped (and not kept iconic), its
// map is asked for again, once, since a window manager that was itself starting may have let the
// first request go by; the `seconds` then count from there. Watched on a connection of its own, so
// that what else comes for the app (the pointer moving) does not count; that connection's start
// counts within the `seconds` too (a server may take it and never answer, or stop part way).
// Without a connection (no libxcb, no server, turned down) the seconds count from the start. When
// the server kept sending meanwhile (other bytes, or the connection's start, too slowly for
// anything whole to come) it ends with `lines.slow` instead. Letting go (destruction) stops the
// watch, at any point.
class XWindowGuard {
 public:
  // Each ends in a newline.
  struct Lines {
    std::string stuck, slow;
    std::string unmanaged;  // empty: `stuck`
  };
  XWindowGuard(double seconds, const std::string& display, std::uint32_t window, Lines lines,
               double askAgainSeconds = kXMapAgainSeconds);
  ~XWindowGuard();
  XWindowGuard(const XWindowGuard&) = delete;
  XWindowGuard& operator=(const XWindowGuard&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace platform
