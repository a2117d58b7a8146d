#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

// A stack of screens of which only the top one is fully visible. A push slides the new screen
// in from the right over 0.5 s while the covered screen shrinks to 90 % under a darkening
// black mask; a pop reverses it. Every pushed screen can be dragged to the right to go back;
// on release the drag either pops or rolls the screen back into place (0.3 s).
class SlidingNavigationController : public platform::UIViewController, public platform::UIGestureRecognizerDelegate {
 public:
  using Completion = std::function<void()>;
  using ControllerList = std::vector<std::shared_ptr<platform::UIViewController>>;

  static constexpr double kSlideDuration = 0.5;
  static constexpr double kRollBackDuration = 0.3;
  static constexpr double kCoveredScale = 0.9;
  static constexpr double kMaskAlpha = 0.8;
  // Below this release speed (points per second) the drag's offset decides, above it the direction.
  static constexpr int kFlickVelocity = 101;

  enum SlideDirection : int { SlideDirectionLeft = 1, SlideDirectionRight = 2 };

  explicit SlidingNavigationController(std::shared_ptr<platform::UIViewController> rootViewController);
  ~SlidingNavigationController() override;

  void loadView() override;

  // A null completion is allowed.
  virtual void pushViewController(const std::shared_ptr<platform::UIViewController>& controller, Completion completion);
  void pushViewController(const std::shared_ptr<platform::UIViewController>& controller) {
    pushViewController(controller, nullptr);
  }
  // Does nothing (and never runs the block) while only the root is on the stack.
  virtual void popViewControllerWithCompletion(Completion completion);
  void popViewController() { popViewControllerWithCompletion(nullptr); }
  void rollBackViewController();

  std::shared_ptr<platform::UIViewController> currentViewController() const;
  std::shared_ptr<platform::UIViewController> previousViewController() const;
  const ControllerList& viewControllers() const { return viewControllers_; }
  void setViewControllers(ControllerList controllers) { viewControllers_ = std::move(controllers); }

  void addPanGestureToView(const std::shared_ptr<platform::UIView>& view);
  // Action of every back-pan recognizer.
  virtual void gestureRecognizerDidPan(platform::UIPanGestureRecognizer& recognizer);
  // The drag itself, from the recognizer's horizontal translation and velocity in the
  // container's view (what gestureRecognizerDidPan reads).
  virtual void dragWithTranslation(double translationX, double velocityX, platform::UIGestureRecognizerState state);

  virtual void transformAtPercentage(double percentage);
  void completeSlidingAnimationWithDirection(int direction);
  void completeSlidingAnimationWithOffset(double offset);
  platform::CGRect getSlidingRectWithPercentageOffset(double percentage,
                                                      platform::UIInterfaceOrientation orientation) const;
  platform::CGRect viewBoundsWithOrientation(platform::UIInterfaceOrientation orientation) const;

  // UIGestureRecognizerDelegate
  bool gestureRecognizerShouldBegin(platform::UIGestureRecognizer& recognizer) override;
  bool gestureRecognizerShouldReceiveTouch(platform::UIGestureRecognizer& recognizer,
                                           platform::UITouch& touch) override;
  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
      platform::UIGestureRecognizer& recognizer, platform::UIGestureRecognizer& other) override;

  bool shouldAutorotateToInterfaceOrientation(platform::UIInterfaceOrientation orientation) const override {
    return orientation == platform::UIInterfaceOrientation::Portrait;
  }
  void willRotateToInterfaceOrientation(platform::UIInterfaceOrientation, double) override {}

  // State, for screens and tests.
  bool isAnimationInProgress() const { return animationInProgress_; }
  // When (on the clock) the last slide started (a push, a pop, a roll back) ends.
  double slideEndsAt() const { return slideEndsAt_; }
  double percentageOffsetFromLeft() const { return percentageOffsetFromLeft_; }
  const std::shared_ptr<platform::UIView>& blackMask() const { return blackMask_; }
  std::size_t gestureCount() const { return gestures_.size(); }

  std::string className() const override { return "SlidingNavigationController"; }

 protected:
  // The drag from a top-view position x (translation plus the pan's origin in the base class).
  void dragTo(double x, double velocityX, platform::UIGestureRecognizerState state);
  // The end of a push: stack, containment, flag, back-pan recognizer, block.
  virtual void finishPush(const std::shared_ptr<platform::UIViewController>& controller, const Completion& completion);
  // Slides top out and the one below back to full size; `done` runs at the end of the slide.
  void animatePopSlide(const std::function<void()>& done);
  // The end of a pop of the top controller, with `previous` uncovered.
  void finishPop(const std::shared_ptr<platform::UIViewController>& top,
                 const std::shared_ptr<platform::UIViewController>& previous);
  std::shared_ptr<SlidingNavigationController> self();

  ControllerList viewControllers_;
  std::shared_ptr<platform::UIView> blackMask_;
  std::vector<std::shared_ptr<platform::UIPanGestureRecognizer>> gestures_;
  bool hasGestureList_ = true;
  platform::CGPoint panOrigin_{};
  bool animationInProgress_ = false;
  double slideEndsAt_ = -std::numeric_limits<double>::infinity();
  double percentageOffsetFromLeft_ = 0;
};

// The stack a controller is shown in: its parent when that is a sliding stack, or the parent of
// its navigation controller when that is one; else null.
std::shared_ptr<SlidingNavigationController> slidingNavigationController(const platform::UIViewController& controller);
