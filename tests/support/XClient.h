#pragma once
// Another client of a (virtual) X display, for tests of the desktop window: finds the app's window
// and sends it what the X server or a window manager would. Include it after every other header:
// the X headers define macros (Bool, Status, None) that other headers use as names.

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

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
  bool click(Window w, int x, int y) {
    using Motion = int (*)(Display*, int, int, int, unsigned long);
    using Button = int (*)(Display*, unsigned, int, unsigned long);
    static void* xtest = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xtest) return false;
    auto motion = reinterpret_cast<Motion>(dlsym(xtest, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<Button>(dlsym(xtest, "XTestFakeButtonEvent"));
    if (!motion || !button) return false;
    int left = 0, top = 0;
    origin(w, &left, &top);
    motion(display_, DefaultScreen(display_), left + x, top + y, 0);
    button(display_, 1, True, 0);
    button(display_, 1, False, 0);
    XFlush(display_);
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
  Display* display_;
};

}  // namespace tollivance_test
