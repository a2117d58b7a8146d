#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/uikit/StartGuard.h"
#include "platform/uikit/StartWatch.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace platform {

using start_watch::kLookAgainMs;
using start_watch::SteadyClock;
using start_watch::Xcb;

namespace {

// A request's answer, taken when it is in without waiting for it: the server may never send it.
struct Answer {
  unsigned int sequence = 0;
  bool sent = false, in = false;
  void* reply = nullptr;  // null for an error

  void ask(unsigned int request) {
    sequence = request;
    sent = true;
  }
  bool came(const Xcb& xcb, xcb_connection_t* connection) {
    if (sent && !in) {
      xcb_generic_error_t* error = nullptr;
      in = xcb.pollForReply(connection, sequence, &reply, &error) != 0;
      std::free(error);
    }
    return in;
  }
  // Asked anew: what came before is dropped.
  void again(unsigned int request) {
    std::free(reply);
    *this = Answer{};
    ask(request);
  }
  ~Answer() { std::free(reply); }
};

}  // namespace

struct XWindowGuard::Watch {
  Lines lines;
  std::string display;
  std::uint32_t window = 0;
  std::chrono::duration<double> seconds{}, askAgain{};
  std::atomic<bool> released{false};
  int wake = -1;
  std::thread thread;

  // Returns once released; ends the process once nothing came for the window for `seconds`.
  void run() {
    auto heard = SteadyClock::now();
    const Xcb* xcb = Xcb::get();
    auto lastByte = heard - std::chrono::hours(1);
    // Its start counts in the bound: the server may take the connection and never answer.
    xcb_connection_t* connection =
        xcb ? start_watch::connectWithin(*xcb, display, wake,
                                         heard + std::chrono::duration_cast<SteadyClock::duration>(seconds), &lastByte)
            : nullptr;
    if (released) {
      if (connection) xcb->disconnect(connection);
      return;
    }
    bool watching = connection != nullptr;
    // The last time bytes came that were neither for the window nor an answer the watch waited for:
    // a server that keeps sending, too slowly for the window to appear, is told from a silent one.
    auto sent = heard - std::chrono::hours(1);
    // A connection whose start took a while, its bytes still coming in the last second, came in
    // trickles; one whose answer stopped part way is silent.
    const auto now = SteadyClock::now();
    if (now - heard >= std::chrono::seconds(1) && now - lastByte < std::chrono::seconds(1)) sent = now;
    // Once nothing came for `askAgain`, the window is asked for again, once: a window manager that
    // was itself starting may have let the first map request go by.
    enum class Again { Waiting, Asking, Done } again = Again::Waiting;
    Answer wmState, attributes, state;
    // Whether the window is shown (asked at once, and again whenever something comes for it: a
    // server without a window manager maps it at once and then sends nothing more for it), and
    // whether a window manager runs there: some client redirects the root window's children.
    Answer shownState, geometry, root;
    bool shown = false, askShown = false;
    if (watching) {
      // What a window manager does to a window it takes up: reparents, moves, maps it, sets its
      // state; what the app itself sets on it comes too, and counts as life as well.
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb->changeAttributes(connection, window, XCB_CW_EVENT_MASK, &mask);
      wmState.ask(xcb->internAtom(connection, 0, 8, "WM_STATE").sequence);
      shownState.ask(xcb->getAttributes(connection, window).sequence);
      geometry.ask(xcb->getGeometry(connection, window).sequence);
      xcb->flush(connection);
    }
    auto isViewable = [](const Answer& answer) {
      const auto* about = static_cast<const xcb_get_window_attributes_reply_t*>(answer.reply);
      return answer.in && about && about->map_state == XCB_MAP_STATE_VIEWABLE;
    };
    while (!shown) {
      auto until = heard + seconds;
      if (watching && again == Again::Waiting) until = std::min(until, heard + askAgain);
      const double left = std::chrono::duration<double>(until - SteadyClock::now()).count();
      if (left <= 0 && until == heard + seconds) break;
      pollfd fds[2] = {{wake, POLLIN, 0}, {watching ? xcb->fd(connection) : -1, POLLIN, 0}};
      ::poll(fds, 2,
             std::min(static_cast<int>(std::ceil(std::max(left, 0.0) * 1000)), wake < 0 ? kLookAgainMs : 1 << 30));
      if (released) break;
      if (!watching) continue;
      const int answersBefore = wmState.in + attributes.in + state.in + shownState.in + geometry.in + root.in;
      bool forTheWindow = false;
      while (xcb_generic_event_t* event = xcb->pollForEvent(connection)) {
        // An error (the window gone) tells nothing about the window manager.
        if (event->response_type != 0) heard = SteadyClock::now();
        askShown = askShown || event->response_type != 0;
        forTheWindow = true;
        std::free(event);
      }
      // Counted before a new ask drops what came: a shown state that came is not a byte sent.
      const int answers = wmState.came(*xcb, connection) + attributes.came(*xcb, connection) +
                          state.came(*xcb, connection) + shownState.came(*xcb, connection) +
                          geometry.came(*xcb, connection) + root.came(*xcb, connection);
      if ((fds[1].revents & POLLIN) && !forTheWindow && answers == answersBefore) sent = SteadyClock::now();
      shown = isViewable(shownState) || isViewable(attributes);
      if (shown) break;
      if (askShown && shownState.in) {
        askShown = false;
        shownState.again(xcb->getAttributes(connection, window).sequence);
        xcb->flush(connection);
      }
      if (geometry.in && !root.sent) {
        if (const auto* at = static_cast<const xcb_get_geometry_reply_t*>(geometry.reply)) {
          root.ask(xcb->getAttributes(connection, at->root).sequence);
          xcb->flush(connection);
        }
      }
      if (again == Again::Waiting && SteadyClock::now() >= heard + askAgain) {
        attributes.ask(xcb->getAttributes(connection, window).sequence);
        again = Again::Asking;
        xcb->flush(connection);
      }
      if (again == Again::Asking && attributes.came(*xcb, connection) && wmState.came(*xcb, connection)) {
        const auto* about = static_cast<const xcb_get_window_attributes_reply_t*>(attributes.reply);
        const auto* atom = static_cast<const xcb_intern_atom_reply_t*>(wmState.reply);
        // Mapped meanwhile: a new request would do nothing; gone: nothing to ask for.
        if (!about || about->map_state != XCB_MAP_STATE_UNMAPPED || !atom) again = Again::Done;
        else if (!state.sent) {
          state.ask(xcb->getProperty(connection, 0, window, atom->atom, atom->atom, 0, 1).sequence);
          xcb->flush(connection);
        }
        if (again == Again::Asking && state.came(*xcb, connection)) {
          const auto* property = static_cast<const xcb_get_property_reply_t*>(state.reply);
          // A window manager that keeps it iconic took it up; one withdrawn (or never taken up) is
          // mapped again, raised, as SDL maps it: a new map request.
          const bool iconic = property && property->format == 32 && property->value_len >= 1 &&
                              *static_cast<const std::uint32_t*>(xcb->propertyValue(property)) == 3;
          if (property && !iconic) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb->configure(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb->map(connection, window);
            xcb->flush(connection);
            // The bound counts again from the new request.
            heard = SteadyClock::now();
          }
          again = Again::Done;
        }
      }
      // The server is gone: SDL's own connection breaks too, which ends the process its way.
      watching = !xcb->hasError(connection);
    }
    // A window shown is all the watch waits for: it only waits to be let go.
    while (shown && !released) {
      pollfd woken{wake, POLLIN, 0};
      ::poll(&woken, 1, wake < 0 ? kLookAgainMs : -1);
    }
    if (connection) xcb->disconnect(connection);
    if (released) return;
    // Whether a window manager runs there, when the server said.
    const auto* rootAbout = static_cast<const xcb_get_window_attributes_reply_t*>(root.reply);
    const bool unmanaged = root.in && rootAbout && !(rootAbout->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    start_watch::writeLine(sent > heard                            ? lines.slow
                           : unmanaged && !lines.unmanaged.empty() ? lines.unmanaged
                                                                   : lines.stuck);
    start_watch::flushOutputUnlessHeld();
    ::_exit(1);
  }
};

XWindowGuard::XWindowGuard(double seconds, const std::string& display, std::uint32_t window, Lines lines,
                           double askAgainSeconds)
    : watch_(new Watch) {
  auto& w = *watch_;
  w.lines = std::move(lines);
  w.display = display;
  w.window = window;
  w.seconds = std::chrono::duration<double>(seconds);
  w.askAgain = std::chrono::duration<double>(askAgainSeconds);
  w.wake = ::eventfd(0, EFD_CLOEXEC);
  w.thread = std::thread([&w] { w.run(); });
}

XWindowGuard::~XWindowGuard() {
  auto& w = *watch_;
  start_watch::endWatchThread(w.released, w.wake, w.thread);
}

}  // namespace platform
