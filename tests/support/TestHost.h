#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

namespace tollivance_test {

// Drives screens headless the way a user would: a key window of the screen's size on the
// test's manual clock (the test's fresh sandbox and clock come from the test main). Every
// gesture moves the clock as a finger would and runs the main loop until it is idle.
class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::shared_ptr<platform::UIWindow>& window() const { return window_; }
  void setRootViewController(const std::shared_ptr<platform::UIViewController>& controller);

  // A tap on the view's centre (in window space) or on a window point.
  void tap(const platform::UIView& view);
  void tap(platform::CGPoint point);
  // A finger moving in even steps from one window point to another over the seconds (the
  // pan's velocity is the distance over the time).
  void pan(platform::CGPoint from, platform::CGPoint to, double seconds, int steps = 10);
  // 100 points in the direction within 0.1 s, from the point (default: the window's centre).
  void swipe(platform::UISwipeGestureRecognizerDirection direction);
  void swipe(platform::UISwipeGestureRecognizerDirection direction, platform::CGPoint from);
  void longPress(platform::CGPoint point, double seconds);
  // The desktop's wheel at a window point, in notches (away from the user positive), with or
  // without Ctrl: what the desktop window hands on (UIHostWheel).
  void wheel(platform::CGPoint point, double notches, bool ctrl = false);
  // A touchscreen pinch step about a window point: the fingers' spread changing by the share of
  // the surface, as SDL reports it (UIHostPinch).
  void pinch(platform::CGPoint centre, double spreadChange);
  // Typing into the first responder: "\n" is the return key, "\b" deletes backward.
  void type(const std::string& text);

  // The front-most alert on screen, or nullptr.
  std::shared_ptr<platform::UIAlertView> visibleAlert() const;
  // Taps the front-most alert's button; false when no alert is shown or no such button.
  bool answerAlert(long buttonIndex);

  // Moves the clock forward in display frames (1/60 s), running the main loop after each.
  void advance(double seconds);
  // Runs the main loop until idle without moving the clock.
  void settle();

  // The window as a user sees it now, as PNG at the screen's scale; false when it cannot write.
  bool screenshot(const std::string& path);

  // Finders over the window's views, front-most last, depth first.
  std::vector<std::shared_ptr<platform::UIView>> allViews() const;
  template <typename T>
  std::vector<std::shared_ptr<T>> findAll() const {
    std::vector<std::shared_ptr<T>> out;
    for (auto& v : allViews())
      if (auto t = std::dynamic_pointer_cast<T>(v)) out.push_back(t);
    return out;
  }
  template <typename T>
  std::shared_ptr<T> find() const {
    auto all = findAll<T>();
    return all.empty() ? nullptr : all.front();
  }
  // Views of a class by name ("UIButton", a screen's own class names).
  std::vector<std::shared_ptr<platform::UIView>> findByClass(const std::string& className) const;
  // A visible label, button (current title), text field or text view showing the text.
  std::shared_ptr<platform::UIView> findByText(const std::string& text) const;
  std::shared_ptr<platform::UIView> findByAccessibilityLabel(const std::string& label) const;

 private:
  std::shared_ptr<platform::UIWindow> window_;
};

// Compares two PNG files pixel by pixel: the share of pixels whose channels differ by more
// than `channelTolerance` (0...255) must not exceed `maxDifferingFraction`. On failure writes
// "<actual>.diff.png" (differing pixels in red) and explains in `message`.
bool comparePNG(const std::string& actualPath, const std::string& referencePath, int channelTolerance,
                double maxDifferingFraction, std::string* message);

}  // namespace tollivance_test
