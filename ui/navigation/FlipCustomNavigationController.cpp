/*
 * Specialises the sliding stack for the app's screens. Dragging and key-driven back navigation are
 * refused over the login and home screens, which are matched by the class name each screen
 * reports. A pop can run its block before any slide and can skip the slide. A pop to the root
 * drops the middle screens at once. The second variant's push adds no pan recognizer to the home
 * screen and keeps every recognizer it has added.
 */
#include "ui/navigation/FlipCustomNavigationController.h"

#include <algorithm>

using namespace platform;

bool FlipCustomNavigationController::isHomeScreen(const UIViewController& controller) {
  return controller.className() == "HVFlipChannelsViewController";
}

bool FlipCustomNavigationController::refusesBackDrag(const UIViewController& controller) {
  return controller.className() == "LoginViewController" || isHomeScreen(controller);
}

void FlipCustomNavigationController::gestureRecognizerDidPan(UIPanGestureRecognizer& recognizer) {
  auto container = view();
  dragWithTranslation(recognizer.translationInView(container.get()).x, recognizer.velocityInView(container.get()).x,
                      recognizer.state());
}

// Passes the raw translation to dragTo without the base's recorded pan origin, so the top view
// sits wherever the finger has moved from its starting point. During a slide, or over a screen
// that refuses the back-drag, the pan does nothing.
void FlipCustomNavigationController::dragWithTranslation(double translationX, double velocityX,
                                                         UIGestureRecognizerState state) {
  if (animationInProgress_) return;
  auto top = currentViewController();
  if (!top || refusesBackDrag(*top)) return;
  dragTo(translationX, velocityX, state);
}

bool FlipCustomNavigationController::popBack(double pressedAt) {
  // A press timed before slideEndsAt_ belongs to a slide that was still running, so it is dropped
  // even when it arrives after that slide; the default of infinity always passes this test.
  if (animationInProgress_ || pressedAt < slideEndsAt_ || viewControllers_.size() < 2) return false;
  auto top = currentViewController();
  if (!top || refusesBackDrag(*top)) return false;
  // This is the same popViewController call that a finished back-drag makes in the base class.
  popViewController();
  return true;
}

void FlipCustomNavigationController::popViewControllerAnimated(bool animated, Completion completion) {
  if (viewControllers_.size() < 2) return;
  // The flag is set first, so drags, popBack and the container's touch capture all hold off until
  // finishPop clears it.
  animationInProgress_ = true;
  auto top = currentViewController();
  auto previous = previousViewController();
  previous->viewWillAppear(false);
  // The block runs here, before the slide starts and while the popped screen is still on the
  // stack.
  if (completion) completion();
  if (!animated) {
    // Without animation the stack shrinks and the flag is cleared within this call, so the next
    // pop sees the new top.
    finishPop(top, previous);
    return;
  }
  // As with every slide, the end steps run even when the slide is reported unfinished.
  animatePopSlide([weak = std::weak_ptr<SlidingNavigationController>(self()), top, previous] {
    // The weak pointer keeps a running slide from holding the controller alive; if the controller
    // is gone, the pop is never finished.
    if (auto strong = std::static_pointer_cast<FlipCustomNavigationController>(weak.lock()))
      strong->finishPop(top, previous);
  });
}

void FlipCustomNavigationController::popToRootViewControllerWithCompletion(Completion completion) {
  if (viewControllers_.size() < 2) return;
  auto it = std::find(viewControllers_.begin(), viewControllers_.end(), currentViewController());
  if (it == viewControllers_.end()) return;
  // The current screen is the back of the stack, so top is size − 1. With four screens k runs 3,
  // 2, 1: the first two pops finish at once and each removes the then-top, and the last one slides
  // and gets the block.
  auto top = static_cast<std::size_t>(it - viewControllers_.begin());
  for (std::size_t k = top; k >= 1; --k) popViewControllerAnimated(k == 1, k == 1 ? completion : nullptr);
}

void HVSwipeNavigationViewController::finishPush(const std::shared_ptr<UIViewController>& controller,
                                                 const Completion& completion) {
  // Unlike the base, gestures_ is not cleared here.
  viewControllers_.push_back(controller);
  controller->didMoveToParentViewController(self());
  animationInProgress_ = false;
  // The home screen gets no pan recognizer.
  if (!FlipCustomNavigationController::isHomeScreen(*controller)) addPanGestureToView(currentViewController()->view());
  if (completion) completion();
}
