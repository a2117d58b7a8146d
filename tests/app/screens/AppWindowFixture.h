#pragma once
// The app in a desktop window on a virtual display, as a user meets it: launched through its own
// entry, with the back action the executable installs, driven by the desktop's own events. At
// zoom 0.5 a window pixel is a point.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/hr/requests/ToDoListAddViewController.h"
#include "app/hr/requests/ToDoListViewController.h"
#include "apps/BackAction.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIHost.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/support/SdlEvents.h"
#include "tests/support/TestHost.h"
#include "tests/support/VirtualDisplay.h"

namespace tollivance_test {

class AppWindowTest : public startup_test::AppRoadTest {
 protected:
  void SetUp() override {
    // First: the display is named in the environment, which must not grow under the service's
    // threads once they run.
    display = std::make_unique<VirtualDisplay>();
    AppRoadTest::SetUp();
    if (!display->ready()) GTEST_SKIP() << "no virtual display could start: " << display->why();
  }
  void TearDown() override {
    // The window goes before the display it is on.
    desktop.reset();
    display.reset();
    AppRoadTest::TearDown();
  }
  // The launched app's window, answering the back keys as the executable's does.
  void openWindow() {
    std::string error;
    desktop = platform::DesktopHost::create(host->window(), 0.5, &error);
    ASSERT_TRUE(desktop) << error;
    ASSERT_EQ(desktop->width(), 320);
    installBackAction(*desktop, delegate);
  }
  // The desktop's events waiting in SDL's queue, handled as the window's loop handles them.
  void pump() {
    ASSERT_TRUE(desktop->pumpEvents());
    host->settle();
  }
  void click(platform::CGPoint at) {
    // What the display sent meanwhile (the pointer entering the window) comes first.
    pump();
    pushMotion(static_cast<int>(at.x), static_cast<int>(at.y));
    pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
    pump();
    host->advance(0.05);
    pushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
    pump();
  }
  void click(const platform::UIView& view) {
    const platform::CGRect b = view.bounds();
    click(view.convertPointToView(platform::CGPointMake(platform::CGRectGetMidX(b), platform::CGRectGetMidY(b)),
                                  nullptr));
  }
  // The window's frame as the desktop shows it, kept as PNG where TOLLIVANCE_KEEP_SCREENSHOTS asks.
  std::shared_ptr<platform::CGImage> frame(const std::string& name) {
    desktop->present();
    auto pixels = desktop->readPixels();
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"); keep && pixels)
      if (auto png = platform::UIImagePNGRepresentation(*platform::UIImage::imageWithCGImage(pixels)))
        platform::FileManager::defaultManager().createFileAtPath(std::string(keep) + "/" + name + ".png", *png);
    return pixels;
  }
  void keepFrame(const std::string& name) {
    if (std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) frame(name);
  }
  // The front-most view of that accessibility label, or showing that text (screens below the top
  // keep theirs).
  std::shared_ptr<platform::UIView> named(const std::string& name) {
    std::shared_ptr<platform::UIView> found;
    for (auto& v : host->allViews())
      if (v->accessibilityLabel() == name) found = v;
    return found ? found : host->findByText(name);
  }
  // Moves the clock on in frames while the service answers.
  bool until(const std::function<bool()>& predicate) {
    return waitFor([&] {
      host->advance(1.0 / 60);
      return predicate();
    });
  }
  // From the certificate requests, the new request's form once it shows its address (null when it
  // does not open or fill).
  // Home's 自助办理证明 tile clicked: the certificate requests' page once it has come in, or null.
  std::shared_ptr<ToDoListViewController> openCertificateRequests() {
    click(*named("自助办理证明"));
    if (!until([&] { return std::dynamic_pointer_cast<ToDoListViewController>(top()) != nullptr; })) return nullptr;
    host->advance(1.5);
    return std::dynamic_pointer_cast<ToDoListViewController>(top());
  }

  std::shared_ptr<ToDoListAddViewController> openNewRequestForm() {
    click(*named("新申请"));
    host->advance(1.0);
    auto form = std::dynamic_pointer_cast<ToDoListAddViewController>(top());
    if (!form || !until([&] { return !form->tf_receive_address()->text().empty(); })) return nullptr;
    host->advance(1.0);
    return form;
  }

  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<platform::DesktopHost> desktop;
};

}  // namespace tollivance_test
