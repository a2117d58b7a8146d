#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/graphics/CGImage.h"
#include "platform/uikit/UIWindow.h"

namespace platform {

// Shows a window as a user would see it: the window's layer tree composited (layout first)
// through the one compositor at the screen's scale, over black.
std::shared_ptr<CGImage> UIHostFrame(UIWindow& window);
// Writes UIHostFrame as PNG; false when it cannot.
bool UIHostWritePNG(UIWindow& window, const std::string& path);

// Whether an animation in the window's layer tree still changes what it shows.
bool UIHostIsAnimating(UIWindow& window);
// Whether an animation in the window's layer tree that comes to an end (a transition, a fade, a
// screen's entry) is still to run or to finish, or a tap is still being decided (one waiting to
// see whether a double click follows); endless animations (a spinner's) do not count.
bool UIHostIsSettling(UIWindow& window);

// The desktop window on SDL2: the profile's size in points times the screen's scale (times
// `zoom`, 0.5 for --scale 0.5; a zoom of 0 fits the display's usable area), the mouse as one
// finger, the keyboard typing into the first responder, and the mouse's back button, Escape and
// Alt+Left as the back keys: they close what is in front (an alert, a pop-up panel, a presented
// screen), else run the back action. Frames are drawn only when something changed. One at a time, main thread
// only.
class DesktopHost {
 public:
  // nullptr with the reason when no display can be opened. Unless SDL_VIDEODRIVER names a driver,
  // only a desktop's (X11, else Wayland) will do: SDL's fallbacks (offscreen, dummy, evdev, the
  // console's KMSDRM) fail as the unreachable display they stand in for, named in the reason
  // ("cannot open the display :1 (...)", "cannot open the Wayland display wayland-1 (...)"), and so
  // does a Wayland compositor without a seat. When a named driver other than X11's or Wayland's
  // fails (a misspelt one, say), the reason names the driver instead: "cannot use the video driver
  // bogus named by SDL_VIDEODRIVER (...)". A Wayland compositor is asked first, with a deadline, for
  // what a window needs (a compositor, shared memory, window management, a seat). Past that check a
  // failure leaves SDL as it is (its Wayland teardown crashes on a broken connection: no later
  // window can open in the process; a compositor that ended since is named as gone), and a start
  // that cannot return (SDL waits on a compositor that sends nothing for 10 s, however long the
  // start takes while it keeps sending, or crashes on what it sent) ends the process with status 1
  // after writing fatalLine(the reason) to standard error (the reason alone without it).
  static std::unique_ptr<DesktopHost> create(std::shared_ptr<UIWindow> window, double zoom, std::string* error,
                                             const std::function<std::string(const std::string&)>& fatalLine = {});
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // The largest zoom, at most 1 and in steps of 0.05, at which a window of `pixels` (its size
  // at zoom 1) and a title bar fit into a display area of `usable` pixels.
  static double fittingZoom(CGSize pixels, CGSize usable);
  static constexpr double kTitleBarAllowance = 40;
  // On Wayland the usable area is the whole output (a compositor tells its clients nothing of its
  // panels): room is left for a top panel as Weston's and GNOME's, below which windows are placed.
  static constexpr double kWaylandPanelAllowance = 32;
  // Seconds without a frame after which run() lets go of the rasters made again cheaply
  // (CACompositor::releaseRasters) and of what caches above give up when quiet, and hands the
  // memory freed meanwhile back to the system (BitmapMemory::releaseWhenQuiet), once per quiet
  // spell.
  static constexpr double kQuietBeforeRelease = 1;

  double zoom() const;
  int width() const;
  int height() const;
  // SDL's video driver that shows the window (x11, wayland, or one SDL_VIDEODRIVER named).
  const std::string& videoDriver() const;
  // Whether anybody can see the window: offscreen and dummy (SDL's dummy, evdev) draw it into
  // memory only.
  bool isSeen() const;

  // Why the display went away while the window was open ("" while it is there): the X server
  // closed the connection ("the display :1 was lost while the window was open (...)") or the
  // Wayland compositor did ("the Wayland display wayland-1 was lost ..."). From then on nothing is
  // drawn or sent there, run() ends as it does for a closed window, and destruction leaves SDL as
  // it is (its teardown would talk to the dead connection): no later window opens in the process.
  const std::string& displayLost() const;
  // The line (lost's reason given) written to standard error when a loss found outside run()'s
  // turns must end the process at once, with status 1: Xlib's waits for an event never return
  // from a dead X connection. The reason alone unless set.
  void setDisplayLostLine(std::function<std::string(const std::string&)> line);

  // Handles the pending desktop events; false once the user closed the window or the display was
  // lost. Minimising or
  // hiding the window sends the application to the background, restoring it brings it back.
  // Escape and the back inputs act on what is in front: a shown alert's cancel button (an alert
  // without one takes them and does nothing); else a pop-up panel in front, or the front-most
  // presented screen, closes as its own close does (UIAccessibilityPerformEscapeInFront, in the
  // presented screen when there is one); else a text input being edited there ends its editing
  // (UIAccessibilityEndEditingInFront); else that screen is dismissed, animated (one still being
  // presented goes once it is in, one being dismissed takes them and nothing more); only with
  // nothing in front do they run the back action. The
  // wheel scrolls the scroll view under the pointer (UIHostWheel: with Ctrl it zooms a zooming
  // one); a two-finger gesture's spread zooms (UIHostPinch) about the fingers on a touchscreen,
  // about the pointer on a touchpad. While a presented screen comes in or goes
  // (UIWindow::isIgnoringInteractionEvents) clicks, typing, the wheel and pinches reach nothing;
  // the back keys still act on that screen.
  bool pumpEvents();
  // Draws the current frame into the desktop window.
  void present();
  // Whether the window shows something other than the last presented frame (after laying out
  // and committing what is pending) or an animation runs.
  bool needsFrame();
  // Presents when needsFrame(); whether it did.
  bool presentIfNeeded();
  std::uint64_t presentedFrames() const;
  // The desktop window's pixels as last presented.
  std::shared_ptr<CGImage> readPixels();
  // What the back inputs do when nothing is in front (nothing when empty).
  void setBackAction(std::function<void()> action);
  // While the back action runs: when its key was pressed, on the app's clock (a busy machine may
  // handle it well after).
  double backKeyPressedAt() const;
  // Runs the main loop until the window is closed or `stop` answers true (asked whenever the loop
  // wakes): the display link runs only while something changes, and between events the loop
  // sleeps on the display connection. Each desktop event sends the loop round (a frame follows
  // a click at once). A closed window is hidden before this returns.
  // `afterFrame` runs after each presented frame. 1 when it ended because the display was lost
  // (displayLost()), else 0.
  int run(const std::function<bool()>& stop = {}, const std::function<void()>& afterFrame = {});

  struct Impl;

 private:
  explicit DesktopHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the session names a desktop display: DISPLAY (X) or WAYLAND_DISPLAY (a Wayland compositor).
bool UIHostHasDisplay();

// Runs the main loop until `stop` answers true; it is asked whenever the loop is about to sleep
// or has woken, so a RunLoop::main()->wakeUp() from any thread makes it look at once.
void UIHostRunMainLoop(const std::function<bool()>& stop);

// A mouse wheel's turn at `point` (window points): scrolls the innermost scroll view under it
// that can move by (dx, dy) points of content. Whether one did.
bool UIHostScrollWheel(UIWindow& window, CGPoint point, double dx, double dy);

// The desktop's wheel event at `point` (window points), in notches as the desktop counts them
// (away from the user and to the right positive). A notch scrolls 48 points; over a picker a
// vertical notch turns it a row (towards the user: the next), unless it is at that end. With Ctrl
// held, a vertical turn over a zooming scroll view zooms the innermost one about the point
// instead, a quarter of a doubling per notch, away from the user zooming in (it takes the whole
// turn, also at a limit); over anything else Ctrl changes nothing. Whether a scroll view or a
// picker took the turn.
bool UIHostWheel(UIWindow& window, CGPoint point, double notchesX, double notchesY, bool ctrl);

// A pinch step as SDL reports it: `spreadChange` is the change of the fingers' spread in shares
// of the touch surface (positive apart). Zooms the innermost zooming scroll view under `centre`
// (window points) about it by e^(4 * spreadChange): fingers moving apart by some 17 % of the
// surface in all double the scale. Whether one took it.
bool UIHostPinch(UIWindow& window, CGPoint centre, double spreadChange);

// Runs an application: launches it with the delegate, shows its key window on the desktop when
// a display is there (arguments: --scale <zoom>, --headless), else runs the main loop headless.
// Closing the window quits through UIApplication::quit(). With a display that cannot show the
// window it returns 1 at once.
int UIApplicationMain(int argc, char** argv, std::shared_ptr<class UIApplicationDelegate> delegate);

}  // namespace platform
