/*
 * Keeps a stack of child screens in one container view and moves between them by sliding. A push
 * slides the new screen in from the right while the covered screen shrinks and a black mask
 * darkens it; a pop slides it back out. A horizontal pan drags the top screen and ends in either a
 * pop or a roll-back. animationInProgress_ is set when any slide starts and cleared only by
 * finishPush, finishPop or the end of a roll-back; while it is set, drags are ignored, pan touches
 * are refused and the container takes every hit. Slide completions reach the controller through
 * weak pointers made by self(), so the controller must be owned by a shared_ptr.
 */
#include "ui/navigation/SlidingNavigationController.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/graphics/Device.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UINavigationController.h"

using namespace platform;

namespace {

constexpr UIViewAutoresizing kFlexibleSize = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;

// Dotted version strings compared part by part as numbers ("7.0.10" > "7.0.9").
int compareVersions(const std::string& a, const std::string& b) {
  // Missing parts count as 0, so "7" equals "7.0", and a part without leading digits also reads as
  // 0. For example, "6.1" against "7.0" stops at the first part, where 6 < 7, and gives −1.
  std::istringstream sa(a), sb(b);
  while (sa.good() || sb.good()) {
    std::string pa, pb;
    if (sa.good()) std::getline(sa, pa, '.');
    if (sb.good()) std::getline(sb, pb, '.');
    long na = pa.empty() ? 0 : std::strtol(pa.c_str(), nullptr, 10);
    long nb = pb.empty() ? 0 : std::strtol(pb.c_str(), nullptr, 10);
    if (na != nb) return na < nb ? -1 : 1;
  }
  return 0;
}

// The stack's own view. While a screen slides in or out (or rolls back into place) it takes every
// touch itself: the moving views take none, and a touch falling through them would reach a covered
// screen beneath (a second click on the button that pushed a screen turned the home screen's page).
class SlideContainerView : public UIView {
 public:
  SlideContainerView(const CGRect& frame, std::function<bool()> sliding)
      : UIView(frame), sliding_(std::move(sliding)) {}
  std::shared_ptr<UIView> hitTest(CGPoint point, UIEvent* event) override {
    auto hit = UIView::hitTest(point, event);
    // Only a touch that landed on something inside is redirected; a point outside the container
    // still yields nothing.
    if (hit && sliding_()) return std::static_pointer_cast<UIView>(shared_from_this());
    return hit;
  }

 private:
  std::function<bool()> sliding_;
};

}  // namespace

SlidingNavigationController::SlidingNavigationController(std::shared_ptr<UIViewController> rootViewController) {
  // A null root leaves the stack empty, and loadView and both getters allow for that.
  if (rootViewController) viewControllers_.push_back(std::move(rootViewController));
}

SlidingNavigationController::~SlidingNavigationController() = default;

std::shared_ptr<SlidingNavigationController> SlidingNavigationController::self() {
  // The controller must already be owned by a shared_ptr, since every weak pointer below comes
  // from this call.
  return std::static_pointer_cast<SlidingNavigationController>(shared_from_this());
}

void SlidingNavigationController::loadView() {
  UIViewController::loadView();
  CGRect bounds = viewBoundsWithOrientation(interfaceOrientation());
  // The base loadView may have loaded a view from a layout file. Only when it has not is the
  // sliding container made, and it reads the flag through a weak pointer because the controller
  // owns the view.
  if (!isViewLoaded()) {
    // No layout file: the stack's own view.
    std::weak_ptr<SlidingNavigationController> weak = self();
    setView(std::make_shared<SlideContainerView>(bounds, [weak] {
      auto strong = weak.lock();
      return strong && strong->animationInProgress_;
    }));
  }
  auto container = view();
  if (!viewControllers_.empty()) {
    auto root = viewControllers_.front();
    root->willMoveToParentViewController(self());
    addChildViewController(root);
    root->view()->setAutoresizingMask(kFlexibleSize);
    root->view()->setFrame(bounds);
    container->addSubview(root->view());
    root->didMoveToParentViewController(self());
  }
  blackMask_ = UIView::create(bounds);
  blackMask_->setBackgroundColor(UIColor::blackColor());
  blackMask_->setAlpha(0);
  blackMask_->setAutoresizingMask(kFlexibleSize);
  // At index 0 the mask lies under the root screen; a push later raises it above whatever screens
  // are being covered.
  container->insertSubview(blackMask_, 0);
  container->setAutoresizingMask(kFlexibleSize);
}

std::shared_ptr<UIViewController> SlidingNavigationController::currentViewController() const {
  return viewControllers_.empty() ? nullptr : viewControllers_.back();
}

std::shared_ptr<UIViewController> SlidingNavigationController::previousViewController() const {
  return viewControllers_.size() < 2 ? nullptr : viewControllers_[viewControllers_.size() - 2];
}

void SlidingNavigationController::pushViewController(const std::shared_ptr<UIViewController>& controller,
                                                     Completion completion) {
  // A null controller is ignored.
  if (!controller) return;
  auto container = view();
  animationInProgress_ = true;
  CGRect bounds = container->bounds();
  // The new view starts one container width to the right, fully off screen; on a 320-wide
  // container that is x = 320.
  controller->view()->setFrame(CGRectOffset(bounds, CGRectGetWidth(bounds), 0));
  controller->view()->setAutoresizingMask(kFlexibleSize);
  blackMask_->setAlpha(0);
  controller->willMoveToParentViewController(self());
  addChildViewController(controller);
  // The mask comes to the front first and the new view is then added above it, so the mask darkens
  // every screen beneath the incoming one.
  container->bringSubviewToFront(blackMask_);
  container->addSubview(controller->view());

  // This is read before the push, so it is the screen being covered; the new screen joins
  // viewControllers_ only in finishPush.
  auto covered = currentViewController();
  auto mask = blackMask_;
  // popBack compares key presses against this time to drop those made while the slide runs.
  slideEndsAt_ = CACurrentMediaTime() + kSlideDuration;
  UIView::animateWithDuration(
      kSlideDuration, 0, 0,
      [covered, controller, container, mask] {
        if (covered) covered->view()->setTransform(CGAffineTransformMakeScale(kCoveredScale, kCoveredScale));
        controller->view()->setFrame(container->bounds());
        mask->setAlpha(kMaskAlpha);
      },
      // The views already hold their end state, so the stack follows them even when the slide
      // was cut short: a push never leaves the container stuck mid-slide.
      [weak = std::weak_ptr<SlidingNavigationController>(self()), controller, completion](bool) {
        if (auto strong = weak.lock()) strong->finishPush(controller, completion);
      });
}

void SlidingNavigationController::finishPush(const std::shared_ptr<UIViewController>& controller,
                                             const Completion& completion) {
  viewControllers_.push_back(controller);
  controller->didMoveToParentViewController(self());
  animationInProgress_ = false;
  // Only the list is emptied; nothing here takes earlier recognizers off their views, and
  // afterwards gestures_ holds just the new top's recognizer.
  gestures_.clear();
  addPanGestureToView(currentViewController()->view());
  if (completion) completion();
}

void SlidingNavigationController::animatePopSlide(const std::function<void()>& done) {
  auto container = view();
  auto top = currentViewController();
  auto previous = previousViewController();
  auto mask = blackMask_;
  slideEndsAt_ = CACurrentMediaTime() + kSlideDuration;
  UIView::animateWithDuration(
      kSlideDuration, 0, 0,
      [container, top, previous, mask] {
        CGRect bounds = container->bounds();
        // The top screen slides one width to the right while the screen beneath loses its shrink
        // and fills the bounds, undoing what push did.
        top->view()->setFrame(CGRectOffset(bounds, CGRectGetWidth(bounds), 0));
        previous->view()->setTransform(CGAffineTransformIdentity);
        previous->view()->setFrame(bounds);
        mask->setAlpha(0);
      },
      [done](bool) { done(); });
}

void SlidingNavigationController::finishPop(const std::shared_ptr<UIViewController>& top,
                                            const std::shared_ptr<UIViewController>& previous) {
  // Already popped by a pop that ran while this slide was on its way (a pop to the root on
  // session expiry, a second pop): the stack and the slide state are that pop's now.
  auto it = std::find(viewControllers_.begin(), viewControllers_.end(), top);
  // The guard checks membership, not position, so a late completion from an earlier slide does
  // nothing.
  if (it == viewControllers_.end()) return;
  top->view()->removeFromSuperview();
  top->willMoveToParentViewController(nullptr);
  // The top view has already left the container, so this raises the previous screen above the mask
  // that push had brought forward.
  view()->bringSubviewToFront(previous->view());
  top->removeFromParentViewController();
  top->didMoveToParentViewController(nullptr);
  viewControllers_.erase(std::find(viewControllers_.begin(), viewControllers_.end(), top));
  animationInProgress_ = false;
  // This pairs with the viewWillAppear call that each pop makes before its slide.
  previous->viewDidAppear(false);
}

void SlidingNavigationController::popViewControllerWithCompletion(Completion completion) {
  if (viewControllers_.size() < 2) return;
  animationInProgress_ = true;
  auto top = currentViewController();
  auto previous = previousViewController();
  previous->viewWillAppear(false);
  // The end steps run whatever the animation reports, so an interrupted slide never leaves
  // the stack refusing every touch.
  animatePopSlide([weak = std::weak_ptr<SlidingNavigationController>(self()), top, previous, completion] {
    auto strong = weak.lock();
    if (!strong) return;
    strong->finishPop(top, previous);
    // Here the block runs after the stack has shrunk, unlike the Flip variant, which runs it
    // before the slide.
    if (completion) completion();
  });
}

void SlidingNavigationController::rollBackViewController() {
  auto top = currentViewController();
  if (!top) return;
  // A roll-back returns a dragged top screen to x = 0 and darkens the screen below again. Nothing
  // leaves the stack, so its end only clears the flag.
  animationInProgress_ = true;
  CGRect frame = top->view()->frame();
  auto previous = previousViewController();
  auto mask = blackMask_;
  slideEndsAt_ = CACurrentMediaTime() + kRollBackDuration;
  UIView::animateWithDuration(
      kRollBackDuration, 0, 0,
      [previous, top, frame, mask] {
        if (previous) previous->view()->setTransform(CGAffineTransformMakeScale(kCoveredScale, kCoveredScale));
        // Only the position is reset; the size stays whatever the drag left.
        top->view()->setFrame(CGRectMake(0, 0, frame.size.width, frame.size.height));
        mask->setAlpha(kMaskAlpha);
      },
      [weak = std::weak_ptr<SlidingNavigationController>(self())](bool) {
        if (auto strong = weak.lock()) strong->animationInProgress_ = false;
      });
}

void SlidingNavigationController::addPanGestureToView(const std::shared_ptr<UIView>& view) {
  if (!view) return;
  // The logged number is the count of recognizers before this one is added.
  UIKitLog("ADD PAN GESTURE $$### " + std::to_string(static_cast<int>(gestures_.size())));
  auto recognizer = std::make_shared<UIPanGestureRecognizer>();
  std::weak_ptr<SlidingNavigationController> weak = self();
  recognizer->addTarget(this, [weak](UIGestureRecognizer& g) {
    if (auto strong = weak.lock()) strong->gestureRecognizerDidPan(static_cast<UIPanGestureRecognizer&>(g));
  });
  recognizer->setCancelsTouchesInView(true);
  // Making the controller the delegate is what brings gestureRecognizerShouldBegin and
  // gestureRecognizerShouldReceiveTouch into play for this pan.
  recognizer->setDelegate(
      std::weak_ptr<UIGestureRecognizerDelegate>(std::shared_ptr<UIGestureRecognizerDelegate>(self())));
  view->addGestureRecognizer(recognizer);
  gestures_.push_back(recognizer);
}

void SlidingNavigationController::gestureRecognizerDidPan(UIPanGestureRecognizer& recognizer) {
  auto container = view();
  dragWithTranslation(recognizer.translationInView(container.get()).x, recognizer.velocityInView(container.get()).x,
                      recognizer.state());
}

void SlidingNavigationController::dragWithTranslation(double translationX, double velocityX,
                                                      UIGestureRecognizerState state) {
  if (animationInProgress_) return;
  // panOrigin_ is the top view's origin when the touch came in, so the view moves by the
  // translation from where it already was.
  dragTo(translationX + panOrigin_.x, velocityX, state);
}

void SlidingNavigationController::dragTo(double x, double velocityX, UIGestureRecognizerState state) {
  auto top = currentViewController();
  if (!top) return;
  // Any velocity that is not positive, including zero, counts as leftward.
  int direction = velocityX > 0 ? SlideDirectionRight : SlideDirectionLeft;
  double offset = top->view()->frame().size.width - x;
  double width = CGRectGetWidth(viewBoundsWithOrientation(interfaceOrientation()));
  // This is the fraction of the width still covered. For example, with width 320 and x = 80, the
  // offset is 240 and the fraction 0.75; the frame then lands at x = 80, the scale below is 0.925
  // and the mask alpha is 0.75 × kMaskAlpha.
  percentageOffsetFromLeft_ = width > 0 ? offset / width : 0;
  top->view()->setFrame(getSlidingRectWithPercentageOffset(percentageOffsetFromLeft_, interfaceOrientation()));
  transformAtPercentage(percentageOffsetFromLeft_);
  if (state == UIGestureRecognizerState::Ended || state == UIGestureRecognizerState::Cancelled) {
    double truncated = std::trunc(velocityX);
    // A slow release is decided by how far the screen has moved; a fast one by the direction of
    // its velocity.
    if (std::fabs(truncated) < kFlickVelocity) completeSlidingAnimationWithOffset(offset);
    else completeSlidingAnimationWithDirection(direction);
  }
}

void SlidingNavigationController::transformAtPercentage(double percentage) {
  // The scale runs from 1 when the screen is fully dragged off (percentage 0) down to 0.9 when it
  // is fully in place (percentage 1).
  double scale = 1 + percentage * (-10) / 100;
  if (auto previous = previousViewController())
    previous->view()->setTransform(CGAffineTransformMakeScale(scale, scale));
  if (blackMask_) blackMask_->setAlpha(percentage * kMaskAlpha);
}

void SlidingNavigationController::completeSlidingAnimationWithDirection(int direction) {
  if (direction == SlideDirectionRight) popViewController();
  else rollBackViewController();
}

void SlidingNavigationController::completeSlidingAnimationWithOffset(double offset) {
  // A pop happens once the top screen has moved more than half the width. On a 320-wide view, an
  // offset of 100 (x = 220) pops because 160 > 100, while an offset of 240 rolls back.
  if (CGRectGetWidth(viewBoundsWithOrientation(interfaceOrientation())) / 2 > offset) popViewController();
  else rollBackViewController();
}

CGRect SlidingNavigationController::getSlidingRectWithPercentageOffset(double percentage,
                                                                       UIInterfaceOrientation orientation) const {
  CGRect bounds = viewBoundsWithOrientation(orientation);
  double width = bounds.size.width, height = bounds.size.height;
  // (1 − p) × width gives back the drag x, and clamping it at 0 keeps a leftward drag from pushing
  // the screen past the left edge.
  return CGRectMake(std::max((1 - percentage) * width, 0.0), 0, width, height);
}

CGRect SlidingNavigationController::viewBoundsWithOrientation(UIInterfaceOrientation orientation) const {
  CGRect screen = UIScreen::mainScreen().bounds();
  // With the status bar hidden, the screen bounds are returned as they are, with no landscape
  // swap.
  if (UIApplication::sharedApplication()->isStatusBarHidden()) return screen;
  bool before7 = compareVersions(UIDevice::currentDevice().systemVersion(), "7.0") < 0;
  CGRect out = screen;
  if (orientation == UIInterfaceOrientation::LandscapeLeft || orientation == UIInterfaceOrientation::LandscapeRight) {
    out.size.width = screen.size.height;
    out.size.height = screen.size.width;
  }
  // Only on systems older than "7.0" does the height lose 20.
  if (before7) out.size.height -= 20;
  return out;
}

bool SlidingNavigationController::gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) {
  auto* pan = dynamic_cast<UIPanGestureRecognizer*>(&recognizer);
  if (!pan) return true;
  CGPoint t = pan->translationInView(view().get());
  // Pans begin only when they are more horizontal than vertical; an exact diagonal is refused.
  // Other recognizers are not held back.
  return std::fabs(t.x) > std::fabs(t.y);
}

bool SlidingNavigationController::gestureRecognizerShouldReceiveTouch(UIGestureRecognizer& recognizer, UITouch&) {
  // Each touch records the top view's origin so that dragWithTranslation can add it, and each
  // touch enables the recognizer again.
  if (auto top = currentViewController()) panOrigin_ = top->view()->frame().origin;
  recognizer.setEnabled(true);
  // Touches are refused while any slide runs.
  return !animationInProgress_;
}

bool SlidingNavigationController::gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
    UIGestureRecognizer&, UIGestureRecognizer&) {
  // The pan never blocks, nor is blocked by, recognizers inside the screens.
  return true;
}

std::shared_ptr<SlidingNavigationController> slidingNavigationController(const UIViewController& controller) {
  auto parent = controller.parentViewController();
  // Only two levels are searched: a direct sliding parent, or the parent of an enclosing
  // UINavigationController. Anything else gives null.
  if (auto sliding = std::dynamic_pointer_cast<SlidingNavigationController>(parent)) return sliding;
  if (auto nav = std::dynamic_pointer_cast<UINavigationController>(parent))
    return std::dynamic_pointer_cast<SlidingNavigationController>(nav->parentViewController());
  return nullptr;
}
