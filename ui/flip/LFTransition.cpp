/*
 * Holds what every view-to-view transition shares and the steps built on it: the constructor takes
 * the animated area from the source view's bounds, a subclass overrides perform to animate, and
 * transitionDidComplete then rearranges the views by the completion action. The timing curve is
 * turned into a media-timing-function name for the animation to use.
 */
#include "ui/flip/LFTransition.h"

#include "platform/quartz/CAAnimation.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

using namespace platform;

LFTransition::LFTransition(std::shared_ptr<UIView> sourceView, std::shared_ptr<UIView> destinationView, double duration,
                           int timingCurve, int completionAction)
    : sourceView_(std::move(sourceView)),
      destinationView_(std::move(destinationView)),
      duration_(duration),
      completionAction_(completionAction),
      timingCurve_(timingCurve) {
  // With no source view the area keeps its default value until setRect gives one.
  if (sourceView_) rect_ = sourceView_->bounds();
}

LFTransition::~LFTransition() = default;

std::string LFTransition::timingCurveFunctionName() const {
  switch (timingCurve_) {
    case LFTransitionTimingCurveEaseInOut: return kCAMediaTimingFunctionEaseInEaseOut;
    case LFTransitionTimingCurveEaseIn: return kCAMediaTimingFunctionEaseIn;
    case LFTransitionTimingCurveEaseOut: return kCAMediaTimingFunctionEaseOut;
    case LFTransitionTimingCurveLinear: return kCAMediaTimingFunctionLinear;
    // A value outside the four curves, such as 7, falls back to the default function instead of
    // failing.
    default: return kCAMediaTimingFunctionDefault;
  }
}

void LFTransition::perform(Completion) {
  // The base perform always throws, so any transition that is actually run must override it.
  throw LFTransitionException("Incomplete Implementation",
                              "LFTransition must be subclassed and the perform: method implemented.");
}

void LFTransition::transitionDidComplete() {
  switch (completionAction_) {
    // The destination goes into the source's superview only when the source has one; the source is
    // then removed and unhidden, so it shows normally if it is reused.
    case LFTransitionActionSwapViews:
      if (sourceView_ && destinationView_)
        if (auto super = sourceView_->superview()) super->addSubview(destinationView_);
      if (sourceView_) {
        sourceView_->removeFromSuperview();
        sourceView_->setHidden(false);
      }
      break;
    case LFTransitionActionToggleHidden:
      if (destinationView_) destinationView_->setHidden(false);
      if (sourceView_) sourceView_->setHidden(true);
      break;
    // Only the source is unhidden; the destination is left as it was.
    case LFTransitionActionLeaveViews:
      if (sourceView_) sourceView_->setHidden(false);
      break;
    default: break;
  }
}

void LFTransition::setPresentingController(const std::shared_ptr<UIViewController>& controller) {
  if (!controller) return;
  // Climbs to the outermost parent, so the source becomes the view of the top container (a
  // navigation controller's view rather than its child's).
  std::shared_ptr<UIViewController> outer = controller;
  while (auto parent = outer->parentViewController()) outer = parent;
  sourceView_ = outer->view();
  // Controllers here never lay out under the status bar, so the area stays as it was.
}
