#pragma once
// What the desktop window's back keys do once nothing is in front of the screens (the host closes
// an alert, a pop-up panel or a presented screen first): the sliding pop that the drag from the
// left edge gives. A key pressed while the stack slid (after a tap or a drag) does nothing, however
// late it is handled.
// The executable installs it, and so do the tests that drive the app in a window.

#include <memory>

#include "app/startup/AppDelegate.h"
#include "platform/uikit/UIHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

inline void installBackAction(platform::DesktopHost& host, const std::shared_ptr<AppDelegate>& delegate) {
  // The host owns the action: it outlives every call.
  host.setBackAction([weak = std::weak_ptr<AppDelegate>(delegate), &host] {
    if (auto d = weak.lock())
      if (auto nav = d->nav()) nav->popBack(host.backKeyPressedAt());
  });
}
