#pragma once

#include <limits>
#include <memory>
#include <string>

#include "ui/navigation/SlidingNavigationController.h"

// The app's root stack. Beyond the sliding stack: no back-drag over the login and home screens,
// a pop that can skip the slide and runs its block as soon as it starts, and a pop to the root.
class FlipCustomNavigationController : public SlidingNavigationController {
 public:
  using SlidingNavigationController::SlidingNavigationController;

  // The login screen and the home screen (by class name, as the screens report it).
  static bool refusesBackDrag(const platform::UIViewController& controller);
  static bool isHomeScreen(const platform::UIViewController& controller);

  void gestureRecognizerDidPan(platform::UIPanGestureRecognizer& recognizer) override;
  // The drag from the recognizer's horizontal translation alone: a drag always starts at rest.
  void dragWithTranslation(double translationX, double velocityX, platform::UIGestureRecognizerState state) override;

  // A null block is allowed; a non-null one runs before the slide starts, while the popped
  // screen is still on top. Nothing happens (and no block runs) with only the root on the stack.
  void popViewControllerAnimated(bool animated, Completion completion);
  // The back navigation of a mouse or keyboard: the sliding pop the back-drag ends in, where the
  // drag is allowed (not over the login and home screens, not during a slide). `pressedAt` (on the
  // clock): when the key was pressed; one pressed while a slide still ran does nothing, also when
  // it comes after the slide. Whether it popped.
  bool popBack(double pressedAt = std::numeric_limits<double>::infinity());
  // All pops but the last without a slide; the last slides and runs the block as it starts.
  void popToRootViewControllerWithCompletion(Completion completion);

  std::string className() const override { return "FlipCustomNavigationController"; }
};

// A variant whose push gives the home screen no back-drag and keeps the recognizer list.
class HVSwipeNavigationViewController : public SlidingNavigationController {
 public:
  using SlidingNavigationController::pushViewController;
  using SlidingNavigationController::SlidingNavigationController;
  std::string className() const override { return "HVSwipeNavigationViewController"; }

 protected:
  void finishPush(const std::shared_ptr<platform::UIViewController>& controller, const Completion& completion) override;
};
