#pragma once

// What the start guard (StartGuard.cpp), the X server's own connections (XServerSetup.cpp) and the
// watch of an X window (XWindowGuard.cpp) share. Internal to platform/uikit.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

namespace platform::start_watch {

using SteadyClock = std::chrono::steady_clock;

// How often a watch looks again for SDL's connections, and at those where bytes wait unread
// (SDL busy): such a socket stays readable, so waiting on it would not wait. Also how often a
// watch without an event descriptor looks whether it was let go.
constexpr int kLookAgainMs = 50;

// Writes the line on standard error, as far as it goes. Safe in a signal handler.
void writeLine(const std::string& line);

// What was printed on standard output before the process ends, unless the stuck thread holds it.
void flushOutputUnlessHeld();

// Ends a watch: wakes its thread through its event descriptor, waits for it and closes the descriptor.
void endWatchThread(std::atomic<bool>& released, int wake, std::thread& thread);

// Waits until `fd` is ready for `events` or `until`: false when the time is up, or `wake` was
// written (the watch let go).
bool waitFor(int fd, short events, int wake, SteadyClock::time_point until);

// The start of a connection of the watch's own to an X server, for what the server does with it:
// whether it answers, how fast, and whether it refuses (and why). Made ready (the server's
// addresses, the request with the authorization the X library would send) where allocating is
// safe; then stepped through its start with descriptors and the stack only, so that it can run
// while SDL's start may fork (see StartGuard.cpp's adoptConnections).
class XSetupProbe {
 public:
  using Clock = SteadyClock;
  enum class State { Unready, Ready, Connecting, Sending, Reading, Done };
  // The answer's first bytes: its head, and the reason of a refusal (at most 255 bytes, or the start
  // of a longer one: a demand for more authentication may say up to 256 KB).
  static constexpr std::size_t kKept = 8 + 256;

  ~XSetupProbe() { end(); }
  void prepare(const std::string& display);
  bool ready() const { return state_ == State::Ready; }
  void start() {
    if (state_ == State::Ready) tryNext();
  }
  bool done() const { return state_ == State::Done; }
  // Whether the answer's head came, saying that the server takes the connection.
  bool taken() const { return got_ >= 8 && answer_[0] == 1; }
  // Reads no further than that head (the connection is kept open).
  void stopWhenTaken() { stopWhenTaken_ = true; }
  // Its connection's descriptor (-1: none open).
  int fd() const { return fd_; }
  // Hands its connection over (-1: none open): it is closed by the taker.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // What to wait for on which descriptor (-1: nothing).
  pollfd wanted() const {
    const short events = state_ == State::Connecting || state_ == State::Sending ? POLLOUT
                         : state_ == State::Reading                              ? POLLIN
                                                                                 : 0;
    return {events ? fd_ : -1, events, 0};
  }
  // Goes on as far as it can without waiting.
  void step(short revents);
  // The last time bytes of the answer came, `slowAfter` or more after it was asked for, that left it
  // still not whole (a server that answers trickles); the clock's start for none, or once it came whole.
  Clock::time_point slowBytes() const { return whole_ ? Clock::time_point{} : slowByte_; }
  void setSlowAfter(Clock::duration after) { slowAfter_ = after; }
  // Whether the server turned the connection down (its answer's head came: a failure or a demand
  // for more authentication), and the reason it gave, as far as it came, as xRefusalReasonLine
  // gives it.
  bool refused(std::string* reason) const;
  // Whether the connection was taken and its start sent, and nothing of the answer's head came.
  bool unanswered() const { return (state_ == State::Sending || state_ == State::Reading) && got_ < 8; }

 private:
  void tryNext();
  void end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = State::Done;
  }

  State state_ = State::Unready;
  std::vector<sockaddr_storage> addresses_;
  std::vector<socklen_t> lengths_;
  std::vector<char> request_;
  std::size_t next_ = 0, sent_ = 0, got_ = 0, want_ = 8;
  int fd_ = -1;
  unsigned char answer_[kKept] = {};
  bool whole_ = false, stopWhenTaken_ = false;
  Clock::duration slowAfter_ = std::chrono::seconds(1);
  Clock::time_point asked_{}, slowByte_{};
};

// libxcb, which SDL's X driver brought in (its X library speaks through it).
struct Xcb {
  decltype(&::xcb_connect_to_fd) connectToFd = nullptr;
  decltype(&::xcb_connection_has_error) hasError = nullptr;
  decltype(&::xcb_disconnect) disconnect = nullptr;
  decltype(&::xcb_get_file_descriptor) fd = nullptr;
  decltype(&::xcb_change_window_attributes) changeAttributes = nullptr;
  decltype(&::xcb_flush) flush = nullptr;
  decltype(&::xcb_poll_for_event) pollForEvent = nullptr;
  decltype(&::xcb_poll_for_reply) pollForReply = nullptr;
  decltype(&::xcb_intern_atom) internAtom = nullptr;
  decltype(&::xcb_get_window_attributes) getAttributes = nullptr;
  decltype(&::xcb_get_geometry) getGeometry = nullptr;
  decltype(&::xcb_get_property) getProperty = nullptr;
  decltype(&::xcb_get_property_value) propertyValue = nullptr;
  decltype(&::xcb_configure_window) configure = nullptr;
  decltype(&::xcb_map_window) map = nullptr;

  // Null when libxcb or any of these is missing.
  static const Xcb* get();
};

// The watch's own connection to the X server of `display`, bounded by `until` (and let go through
// `wake`): xcb_connect waits for ever for a server that took the connection and does not answer its
// start. The start is made here, and the server's whole answer handed to libxcb through a socket
// pair, whose end libxcb then reads and writes is made the server's socket. Null when there is none by
// then, or the server turned it down. `lastByte`: when the last bytes of the answer came.
xcb_connection_t* connectWithin(const Xcb& xcb, const std::string& display, int wake, SteadyClock::time_point until,
                                SteadyClock::time_point* lastByte);

}  // namespace platform::start_watch
