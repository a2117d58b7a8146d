#pragma once

#include <sys/un.h>

#include <string>

namespace platform {

// How long the compositor has to take the connection and answer before it counts as gone.
constexpr int kWaylandAnswerSeconds = 5;

// Why SDL cannot use the Wayland compositor at WAYLAND_DISPLAY, or "" when it can (also when SDL
// has no Wayland client library: then SDL has no Wayland driver either, and says so). SDL 2.26
// crashes on a compositor that lacks what a window needs (a compositor, shared memory, window
// management) or a seat (no keyboard or pointer, as Weston's headless one), or that closes the
// connection, and waits for ever on one that never answers or never takes the connection: so the
// compositor is asked first, on a connection of its own, with a deadline. Loads SDL.
std::string waylandCompositorFailure();

// The socket the client library connects to for WAYLAND_DISPLAY (a name without a path lies in
// XDG_RUNTIME_DIR); false when there is none to tell.
bool waylandSocketAddress(sockaddr_un* address);

// Whether nobody listens at `address` any more: the compositor that was there has ended. Safe in
// a signal handler.
bool nobodyListensAt(const sockaddr_un& address);

// Whether the compositor at `address` has ended, told the same way while it is on its way out: it
// closes its clients' connections and its socket one after the other (Weston its clients first),
// so a connection made meanwhile still goes through, and is reset once the socket closes. Such a
// connection asks for an answer (a sync): a compositor that is there gives one, one that ended
// resets the connection and is then refused. Waits at most kWaylandAnswerSeconds for the answer.
// Safe in a signal handler.
bool compositorEnded(const sockaddr_un& address);

}  // namespace platform
