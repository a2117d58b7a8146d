#include "analytics/ui/TallyPageTracking.h"

#include <mutex>
#include <set>
#include <string>

#include "analytics/Tally.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

namespace {

struct Pages {
  std::mutex mutex;
  bool installed = false;
  bool active = true;
  // The pages on screen as last seen.
  std::set<std::string> shown;
};

Pages& pages() {
  static Pages* p = [] {
    auto* made = new Pages;
    platform::registerProcessReset([made] {
      std::lock_guard lock(made->mutex);
      made->installed = false;
      made->active = true;
      made->shown.clear();
    });
    return made;
  }();
  return *p;
}

// The controllers that navigate between screens: navigation controllers, and the window's root
// when it holds the screens as its children.
bool navigates(platform::UIViewController& controller) {
  if (dynamic_cast<platform::UINavigationController*>(&controller)) return true;
  if (controller.parentViewController() || controller.childViewControllers().empty()) return false;
  if (!controller.isViewLoaded()) return false;
  const auto window = controller.view()->window();
  return window && window->rootViewController().get() == &controller;
}

// Whether the controller, or what it presents, is on screen.
bool onScreen(const platform::UIViewController& controller) {
  if (controller.isAppeared()) return true;
  const auto presented = controller.presentedViewController();
  return presented && onScreen(*presented);
}

// The screen the user sees under this controller: what it presents covers it; a navigating
// controller shows its topmost child on screen; any other controller is the screen itself, with
// the controllers it holds as its parts.
void addVisiblePage(const std::shared_ptr<platform::UIViewController>& controller, std::set<std::string>& out) {
  if (!controller) return;
  if (const auto presented = controller->presentedViewController(); presented && onScreen(*presented)) {
    addVisiblePage(presented, out);
    return;
  }
  if (navigates(*controller)) {
    const auto& children = controller->childViewControllers();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (onScreen(**it)) {
        addVisiblePage(*it, out);
        return;
      }
    }
    return;
  }
  if (controller->isAppeared()) out.insert(controller->className());
}

std::set<std::string> visiblePages() {
  std::set<std::string> out;
  const auto application = platform::UIApplication::sharedApplication();
  if (!application) return out;
  auto window = application->keyWindow();
  if (!window) {
    if (const auto delegate = application->delegate()) window = delegate->window();
  }
  if (window) addVisiblePage(window->rootViewController(), out);
  return out;
}

// Ends the pages no longer on screen and begins the new ones (while the app is active).
void refresh() {
  const std::set<std::string> now = visiblePages();
  std::set<std::string> ended, begun;
  {
    auto& p = pages();
    std::lock_guard lock(p.mutex);
    if (!p.installed) return;
    if (p.active) {
      for (const auto& name : p.shown)
        if (!now.count(name)) ended.insert(name);
      for (const auto& name : now)
        if (!p.shown.count(name)) begun.insert(name);
    }
    p.shown = now;
  }
  for (const auto& name : ended) Tally::endLogPageView(name);
  for (const auto& name : begun) Tally::beginLogPageView(name);
}

void setActive(bool active) {
  if (active) {
    {
      auto& p = pages();
      std::lock_guard lock(p.mutex);
      if (p.active) return;
      p.active = true;
      p.shown.clear();
    }
    refresh();
    return;
  }
  std::set<std::string> shown;
  {
    auto& p = pages();
    std::lock_guard lock(p.mutex);
    if (!p.active) return;
    p.active = false;
    shown = p.shown;
  }
  for (const auto& name : shown) Tally::endLogPageView(name);
}

}  // namespace

void tally::installPageViewTracking() {
  {
    auto& p = pages();
    std::lock_guard lock(p.mutex);
    if (p.installed) return;
    p.installed = true;
  }
  platform::UIViewController::setAppearanceObserver([](platform::UIViewController&, bool) { refresh(); });
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserverForName(platform::UIApplicationWillResignActiveNotification, platform::Value(), nullptr,
                            [](const platform::Notification&) { setActive(false); });
  center.addObserverForName(platform::UIApplicationDidBecomeActiveNotification, platform::Value(), nullptr,
                            [](const platform::Notification&) { setActive(true); });
  // The first screen is shown before the client starts.
  refresh();
}
