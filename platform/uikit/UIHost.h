#pragma once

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

// The desktop window on SDL2: the profile's size in points times the screen's scale (times
// `zoom`, 0.5 for --scale 0.5), frames from a display link, the mouse as one finger, the keyboard
// typing into the first responder. One at a time, main thread only.
class DesktopHost {
 public:
  // nullptr with the reason when no display can be opened.
  static std::unique_ptr<DesktopHost> create(std::shared_ptr<UIWindow> window, double zoom, std::string* error);
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Handles the pending desktop events; false once the user closed the window.
  bool pumpEvents();
  // Draws the current frame into the desktop window.
  void present();
  // The desktop window's pixels as last presented.
  std::shared_ptr<CGImage> readPixels();
  // Frames from the display link and events until the window is closed.
  int run();

  struct Impl;

 private:
  explicit DesktopHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs an application: launches it with the delegate, shows its key window on the desktop when
// a display is there (arguments: --scale <zoom>, --headless), else runs the main loop headless.
int UIApplicationMain(int argc, char** argv, std::shared_ptr<class UIApplicationDelegate> delegate);

}  // namespace platform
