#pragma once
// Another client of a (virtual) X display, for tests of the desktop window: finds the app's window
// and sends it what the X server or a window manager would. Include it after every other header:
// the X headers define macros (Bool, Status, None) that other headers use as names.

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tollivance_test {

// The desktop as another X client sees it: finds the host's window and sends it what a window
// manager or the X server would.
class XClient {
 public:
  // The display named, or $DISPLAY.
  explicit XClient(const std::string& name = "") : display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {}
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  // The shown top-level window that speaks the window manager's protocols (the host's); 0 when
  // there is none.
  Window appWindow() {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        Atom* protocols = nullptr;
        int n = 0;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (XGetWMProtocols(display_, children[i], &protocols, &n)) {
          found = n > 0 ? children[i] : 0;
          XFree(protocols);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }
  // A left click at window pixel (x, y) through the XTEST extension, as the server delivers a
  // real mouse's (SDL ignores button events another client sends). False when libXtst is missing.
  bool click(Window w, int x, int y) { return moveTo(w, x, y) && press() && release(); }
  // The pointer to window pixel (x, y), as a real mouse moves it (with a button held, a drag).
  bool moveTo(Window w, int x, int y) {
    auto motion = xtest<int (*)(Display*, int, int, int, unsigned long)>("XTestFakeMotionEvent");
    if (!motion) return false;
    int left = 0, top = 0;
    origin(w, &left, &top);
    motion(display_, DefaultScreen(display_), left + x, top + y, 0);
    XFlush(display_);
    return true;
  }
  // The left button down or up where the pointer is.
  bool press() { return button(true); }
  bool release() { return button(false); }
  // With the button held, the pointer from (x0, y0) to (x1, y1) in `steps` even moves spread
  // over `seconds`, as a hand drags.
  bool drag(Window w, int x0, int y0, int x1, int y1, int steps, double seconds) {
    for (int i = 1; i <= steps; ++i) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds / steps));
      if (!moveTo(w, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps)) return false;
    }
    return true;
  }
  // The window manager's close: WM_PROTOCOLS with WM_DELETE_WINDOW.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }
  // Where the window's top-left pixel is on the screen.
  void origin(Window w, int* x, int* y) {
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, x, y, &child);
  }
  explicit operator bool() const { return display_ != nullptr; }
  Display* display() const { return display_; }

 private:
  // A function of the XTEST client library; null when libXtst is missing.
  template <typename Function>
  static Function xtest(const char* name) {
    static void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
  }
  bool button(bool down) {
    auto fake = xtest<int (*)(Display*, unsigned, int, unsigned long)>("XTestFakeButtonEvent");
    if (!fake) return false;
    fake(display_, 1, down ? True : False, 0);
    XFlush(display_);
    return true;
  }
  Display* display_;
};

// A display name (":N") that no X server has here: no socket for it, for starts that must fail.
inline std::string unusedDisplay() {
  int number = 60000 + static_cast<int>(getpid() % 1000);
  while (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) ++number;
  return ":" + std::to_string(number);
}

}  // namespace tollivance_test
