/*
 * Implements a stack-based navigation container: a navigation bar over a content area that shows
 * only the top controller's view. Push, pop and pop-to all edit `stack_` first and then hand the
 * old top, the new top and any removed controllers to `transition`. `transition` either finishes
 * parent/child bookkeeping at once when the container view is not loaded, or places the incoming
 * view and runs a slide animation whose completion removes the outgoing view. `loadView` builds
 * the container and `bar_`. `contentFrame` gives every child view the area below the bar, or the
 * whole bounds when the bar is hidden.
 */
#include "platform/uikit/UINavigationController.h"

#include <algorithm>

#include "platform/graphics/Screen.h"

namespace platform {

namespace {
constexpr CGFloat kStatusBarHeight = 20;
constexpr CGFloat kBarHeight = 44;
}  // namespace

// The root is made a child without any transition, because the container view is not loaded yet.
std::shared_ptr<UINavigationController> UINavigationController::create(const std::shared_ptr<UIViewController>& root) {
  auto nav = std::make_shared<UINavigationController>();
  if (root) {
    nav->addChildViewController(root);
    nav->stack_.push_back(root);
    root->didMoveToParentViewController(nav);
  }
  return nav;
}

UINavigationController::UINavigationController() = default;

std::shared_ptr<UIViewController> UINavigationController::visibleViewController() const {
  auto top = topViewController();
  if (top && top->presentedViewController()) return top->presentedViewController();
  return top;
}

// `isViewLoaded` guards the call to `view()`, so this const method never triggers `loadView`;
// before loading, the screen bounds are used. For example, 320×480 bounds with the bar shown give
// (0, 64, 320, 416).
CGRect UINavigationController::contentFrame() const {
  CGRect b =
      isViewLoaded() ? const_cast<UINavigationController*>(this)->view()->bounds() : UIScreen::mainScreen().bounds();
  CGFloat top = barHidden_ ? 0 : kStatusBarHeight + kBarHeight;
  return CGRectMake(0, top, b.size.width, b.size.height - top);
}

// `setView` comes before `contentFrame()`, so the frame is measured from the new container's
// bounds. The top view is added before `bar_` so that the bar draws over it.
void UINavigationController::loadView() {
  auto v = UIView::create(UIScreen::mainScreen().bounds());
  v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  bar_ = UIView::create(CGRectMake(0, 0, v->bounds().size.width, kStatusBarHeight + kBarHeight));
  bar_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
  bar_->setBackgroundColor(UIColor::colorWithWhite(0.97, 1));
  setView(v);
  if (auto top = topViewController()) {
    auto tv = top->view();
    tv->setFrame(contentFrame());
    tv->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    v->addSubview(tv);
  }
  v->addSubview(bar_);
}

void UINavigationController::setNavigationBarHidden(bool hidden, bool) {
  barHidden_ = hidden;
  // Forces `loadView`, so `bar_` exists before it is used on the next line.
  view();
  bar_->setHidden(hidden);
  if (auto top = topViewController(); top && top->isViewLoaded()) top->view()->setFrame(contentFrame());
}

void UINavigationController::pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated) {
  // A null controller, or one already on the stack, is ignored, so each controller appears in the
  // stack at most once.
  if (!controller || std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) return;
  auto from = topViewController();
  addChildViewController(controller);
  stack_.push_back(controller);
  transition(from, controller, true, animated, {});
}

std::shared_ptr<UIViewController> UINavigationController::popViewControllerAnimated(bool animated) {
  // With fewer than two entries there is nothing above the root, so nothing is popped.
  if (stack_.size() < 2) return nullptr;
  auto popped = stack_.back();
  popToViewController(stack_[stack_.size() - 2], animated);
  return popped;
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToRootViewControllerAnimated(bool animated) {
  if (stack_.empty()) return {};
  return popToViewController(stack_.front(), animated);
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToViewController(
    const std::shared_ptr<UIViewController>& controller, bool animated) {
  auto it = std::find(stack_.begin(), stack_.end(), controller);
  // Nothing happens when `controller` is not on the stack or is already the top; both cases return
  // an empty list.
  if (it == stack_.end() || it + 1 == stack_.end()) return {};
  std::vector<std::shared_ptr<UIViewController>> removed(it + 1, stack_.end());
  auto from = stack_.back();
  stack_.erase(it + 1, stack_.end());
  // Removed controllers are told they are leaving before the transition;
  // `removeFromParentViewController` follows in the transition's completion.
  for (auto& r : removed) r->willMoveToParentViewController(nullptr);
  transition(from, controller, false, animated, removed);
  return removed;
}

void UINavigationController::transition(const std::shared_ptr<UIViewController>& from,
                                        const std::shared_ptr<UIViewController>& to, bool push, bool animated,
                                        std::vector<std::shared_ptr<UIViewController>> removed) {
  // The lambdas below hold `self`, which keeps the controller alive until an animation completes.
  auto self = std::static_pointer_cast<UINavigationController>(shared_from_this());
  if (!isViewLoaded()) {  // not shown yet: just keep the stack
    for (auto& r : removed) r->removeFromParentViewController();
    if (push) to->didMoveToParentViewController(self);
    return;
  }
  auto container = view();
  CGRect frame = contentFrame();
  auto toView = to->view();
  // An animated push starts the incoming view one full width to the right, and the animation
  // slides it to `frame`.
  toView->setFrame(push && animated ? CGRectOffset(frame, frame.size.width, 0) : frame);
  toView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  // A pushed view goes just below the bar. A view revealed by a pop goes below the outgoing view,
  // which then slides away to the right and uncovers it.
  if (push) container->insertSubviewBelow(toView, bar_);
  else if (from) container->insertSubviewBelow(toView, from->view());
  // Resetting the outgoing view's frame after removing it lets it reappear in place if it is shown
  // again. Children leave and join only after the views have moved.
  auto finish = [self, from, to, push, removed, frame](bool) {
    if (from && from->isViewLoaded()) {
      from->view()->removeFromSuperview();
      from->view()->setFrame(frame);
    }
    for (auto& r : removed) r->removeFromParentViewController();
    if (push) to->didMoveToParentViewController(self);
  };
  // With no outgoing controller there is nothing to animate, so completion runs immediately.
  if (!animated || !from) {
    finish(true);
    return;
  }
  auto fromView = from->view();
  UIView::animateWithDuration(
      kTransitionDuration,
      [push, toView, fromView, frame] {
        if (push) {
          toView->setFrame(frame);
        } else {
          fromView->setFrame(CGRectOffset(frame, frame.size.width, 0));
        }
      },
      finish);
}

}  // namespace platform
