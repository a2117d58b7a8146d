// The page turn's timed behaviour: two legs joined by a stage switch, finishing or reversing a
// gesture-driven turn, the rubber band, the end of a transition and the one-shot turns.
#include <algorithm>
#include <cmath>

#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"
#include "ui/flip/LFFlipTransition.h"

using namespace platform;

namespace {

// Builds a basic animation that holds its end value after it finishes (fill forwards, not removed
// on completion). Each caller also sets the model value to that end value without actions, so the
// layer does not snap back or start an implicit animation of its own.
std::shared_ptr<CABasicAnimation> heldAnimation(const std::string& keyPath, const CAValue& from, const CAValue& to) {
  auto a = CABasicAnimation::animationWithKeyPath(keyPath);
  a->setFromValue(from);
  a->setToValue(to);
  a->fillMode = kCAFillModeForwards;
  a->setRemovedOnCompletion(false);
  return a;
}

// The keyframe counterpart of heldAnimation. The values are spread evenly over the transaction's
// duration, so n + 1 values give n equal steps.
std::shared_ptr<CAKeyframeAnimation> heldKeyframes(const std::string& keyPath, std::vector<CAValue> values) {
  auto a = CAKeyframeAnimation::animationWithKeyPath(keyPath);
  a->setValues(std::move(values));
  a->fillMode = kCAFillModeForwards;
  a->setRemovedOnCompletion(false);
  return a;
}

// Model values are set to the animations' end state without implicit animations of their own.
// Frames of a leg at 60 per second (n + 1 keyframe values); durations that are not a plain
// positive number give none, and absurdly long legs are capped at ten minutes.
unsigned frameCount(float d) {
  // The negated test also catches NaN, because every comparison with NaN is false. For example, d
  // = 0.25 s gives ceil(15) = 15 frames, which is 16 keyframe values. 36000 frames is 600 s at 60
  // per second.
  if (!(d > 0)) return 0;
  return static_cast<unsigned>(std::min(std::ceil(d * 60.0f), 36000.0f));
}

// NaN and both infinities are replaced by the fallback.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Runs f inside its own transaction with actions disabled. Model values set there appear at once
// instead of animating implicitly alongside the explicit animation.
template <class F>
void withoutActions(F&& f) {
  CATransaction::begin();
  CATransaction::setDisableActions(true);
  f();
  CATransaction::commit();
}

}  // namespace

// The first leg eases in only for the ease-in and ease-in-out curves, and is linear for ease-out
// and linear. An ease-in-out turn therefore eases in on this leg and out on the second.
std::string LFFlipTransition::timingCurveFunctionNameFirstHalf() const {
  return timingCurve_ == LFTransitionTimingCurveEaseOut || timingCurve_ == LFTransitionTimingCurveLinear
             ? kCAMediaTimingFunctionLinear
             : kCAMediaTimingFunctionEaseIn;
}

// The mirror of the first-half choice: ease-out for ease-out and ease-in-out, linear for ease-in
// and linear.
std::string LFFlipTransition::timingCurveFunctionNameSecondHalf() const {
  return timingCurve_ == LFTransitionTimingCurveEaseIn || timingCurve_ == LFTransitionTimingCurveLinear
             ? kCAMediaTimingFunctionLinear
             : kCAMediaTimingFunctionEaseOut;
}

// Starts the first leg at progress 0. The stage switch and the second leg are chained from that
// leg's completion block.
void LFFlipTransition::perform(Completion completion) {
  buildLayers();
  prepareForStage2();
  animateFlip1(false, 0, std::move(completion));
}

// Four cases. At stage 0, going forward finishes the first leg, and falling back lays the front
// page flat again through animateFlip2(true). At stage 1, going forward lands the back page
// through animateFlip2(false), and falling back raises the back page through animateFlip1(true),
// whose block then switches to stage 0.
void LFFlipTransition::animateFromProgress(double progress, bool shouldFallBack, Completion completion) {
  if ((stage_ == 0) != shouldFallBack) animateFlip1(shouldFallBack, progress, std::move(completion));
  else animateFlip2(shouldFallBack, progress, std::move(completion));
}

// b means falling back. f and t are progress along the leg. Non-finite values become 0 and 1.
void LFFlipTransition::animateFlip1(bool b, double f, double t, Completion completion) {
  f = finiteOr(f, 0);
  t = finiteOr(t, 1);
  const bool hasDest = destinationView_ != nullptr;
  std::shared_ptr<CALayer> page = layerFront_, covered = layerRevealShadow_;
  std::shared_ptr<CAGradientLayer> gradient = layerFrontShadow_;
  // When falling back with a destination, the back page, its gradient and the facing shadow turn
  // instead. Stage-1 progress is measured from the vertical back page, so it is flipped: progress
  // 0.3 becomes f = 0.7.
  if (b && hasDest) {
    page = layerBack_;
    gradient = layerBackShadow_;
    covered = layerFacingShadow_;
    f = 1 - f;
  }
  // Half the total duration, scaled by the part of the leg still to run. For example, duration
  // 0.6, f 0.25 and t 1 give 0.3 × 0.75 = 0.225 s and n = ceil(13.5) = 14 frames.
  const float d = static_cast<float>(duration_ * 0.5 * std::fabs(static_cast<float>(t) - static_cast<float>(f)));
  const unsigned n = frameCount(d);
  const bool vertical = isVertical();
  const std::string keyPath = vertical ? "transform.rotation.x" : "transform.rotation.y";
  // k combines the axis, the direction and the fallback into one sign. a is therefore ±90° in
  // radians.
  const double k = (vertical ? -1 : 1) * (isReverse() ? 1 : -1) * (b && hasDest ? -1 : 1);
  const double a = k * M_PI / 180 * 90;

  const Handle handle = this->handle();
  CATransaction::begin();
  CATransaction::setAnimationDuration(d);
  // Without a destination the whole leg eases in and out. Resuming mid-leg (f > 0) runs linear, so
  // the page does not start again from rest. Otherwise the first-half curve applies.
  CATransaction::setAnimationTimingFunction(
      CAMediaTimingFunction::functionWithName(!hasDest ? kCAMediaTimingFunctionEaseInEaseOut
                                              : f > 0  ? kCAMediaTimingFunctionLinear
                                                       : timingCurveFunctionNameFirstHalf()));
  // The block captures a handle, not this. If the handle is owned and its owner is gone, the block
  // does nothing at all.
  CATransaction::setCompletionBlock([handle, b, t, completion] {
    auto keep = handle.owner.lock();
    if (handle.owned && !keep) return;  // the transition went, and its layers with it
    LFFlipTransition* raw = handle.raw;
    // Only a leg that reached t == 1 switches stage: forward to 1, fallback to 0. It then chains
    // the second leg, which receives the completion. Partial legs hand completion(true) back
    // directly.
    if (t == 1) {
      raw->stage_ = b ? 0 : 1;
      raw->switchToStage(raw->stage_);
      raw->animateFlip2(b, b ? 1 : 0, completion);
    } else if (completion) {
      completion(true);
    }
  });
  if (page) {
    // Animates from f·a to t·a, then sets the model transform to the end rotation.
    page->addAnimation(heldAnimation(keyPath, f * a, t * a));
    withoutActions([&] {
      page->setTransform(vertical ? CATransform3DMakeRotation(t * a, 1, 0, 0)
                                  : CATransform3DMakeRotation(t * a, 0, 1, 0));
    });
  }
  if (gradient) {
    gradient->addAnimation(heldAnimation("opacity", f * flippingPageShadowOpacity_, t * flippingPageShadowOpacity_));
    withoutActions([&] { gradient->setOpacity(t * flippingPageShadowOpacity_); });
  }
  // n + 1 values follow the cosine of progress from f to t, scaled by the covered-page opacity,
  // and the last value is always 0. For example, with n = 2, f = 0, t = 1 and opacity 0.5, the
  // values are 0.5, about 0.354, and 0. With n = 0 the single value is 0.
  if (hasDest && !isInverted() && covered) {
    std::vector<CAValue> values;
    for (unsigned i = 0; i <= n; ++i) {
      double v = i == n ? 0.0
                        : coveredPageShadowOpacity_ *
                              std::cos((f + (t - f) * (n ? double(i) / double(n) : 0.0)) * 90 * M_PI / 180);
      values.emplace_back(v);
    }
    covered->addAnimation(heldKeyframes("opacity", values));
    withoutActions([&] { covered->setOpacity(values.back().number()); });
  }
  CATransaction::commit();
}

// The second leg always takes half the duration and always ends with the page flat. Going forward
// it lands the back page; falling back it returns the front page.
void LFFlipTransition::animateFlip2(bool b, double f, Completion completion) {
  std::shared_ptr<CALayer> page = layerBack_, covered = layerFacingShadow_;
  std::shared_ptr<CAGradientLayer> gradient = layerBackShadow_;
  if (b) {
    page = layerFront_;
    gradient = layerFrontShadow_;
    covered = layerRevealShadow_;
  }
  f = finiteOr(f, 0);
  // When falling back, f is stage-0 progress, so p = 1 − f. For example, f = 0.3 gives p = 0.7,
  // and the front starts at 90° × 0.3 = 27°. This matches doFlip1(0.3).
  const double p = b ? 1 - f : f;
  const float d = static_cast<float>(duration_ * 0.5);
  const unsigned n = frameCount(d);
  const bool vertical = isVertical();
  const std::string keyPath = vertical ? "transform.rotation.x" : "transform.rotation.y";
  const double k = (vertical ? -1 : 1) * (isReverse() ? 1 : -1) * (b ? -1 : 1);

  const Handle handle = this->handle();
  CATransaction::begin();
  CATransaction::setAnimationDuration(d);
  CATransaction::setAnimationTimingFunction(
      CAMediaTimingFunction::functionWithName(timingCurveFunctionNameSecondHalf()));
  // Tears the layers down, reports the turn as completed unless it fell back, and then always
  // passes true on.
  CATransaction::setCompletionBlock([handle, b, completion] {
    auto keep = handle.owner.lock();
    if (handle.owned && !keep) return;
    LFFlipTransition* raw = handle.raw;
    raw->cleanupLayers();
    raw->transitionDidComplete(!b);
    if (completion) completion(true);
  });
  if (page) {
    page->addAnimation(heldAnimation(keyPath, k * M_PI / 180 * -90 * (1 - p), 0.0));
    withoutActions([&] { page->setTransform(CATransform3DIdentity); });
  }
  if (gradient) {
    gradient->addAnimation(heldAnimation("opacity", (1 - p) * flippingPageShadowOpacity_, 0.0));
    withoutActions([&] { gradient->setOpacity(0); });
  }
  // Values follow the sine from p to 1, and the first value is forced to 0. For example, with n =
  // 2, p = 0 and opacity 0.5, the values are 0, about 0.354, and 0.5.
  if (!isInverted() && covered) {
    std::vector<CAValue> values;
    for (unsigned i = 0; i <= n; ++i) {
      double v = i == 0 ? 0.0
                        : coveredPageShadowOpacity_ *
                              std::sin((p + (1 - p) * (n ? double(i) / double(n) : 1.0)) * 90 * M_PI / 180);
      values.emplace_back(v);
    }
    covered->addAnimation(heldKeyframes("opacity", values));
    withoutActions([&] { covered->setOpacity(values.back().number()); });
  }
  CATransaction::commit();
}

// duration_ is stretched by 1 / rubberbandMaximumProgress_ and stays stretched. This keeps the
// partial leg's angular speed equal to a full turn's. For example, 0.6 s with a top of 0.2 gives
// 3.0 s, so each partial leg lasts 1.5 × 0.2 = 0.3 s.
void LFFlipTransition::performRubberband(Completion completion) {
  buildLayers();
  duration_ = duration_ / rubberbandMaximumProgress_;
  // Both legs' blocks run only while the transition is there (see animateFlip1).
  LFFlipTransition* raw = this;
  const double top = rubberbandMaximumProgress_;
  // When top is below 1, neither leg reaches t == 1. The stage therefore never switches, and each
  // block receives these completions.
  animateFlip1(false, 0, top, [raw, top, completion](bool) {
    raw->animateFlip1(true, top, 0, [raw, completion](bool finished) {
      raw->cleanupLayers();
      raw->transitionDidComplete(false);
      if (completion) completion(finished);
    });
  });
}

// With SwapViews, the view no longer shown is removed from its superview. With ToggleHidden, that
// view is hidden instead. With LeaveViews, the destination is hidden again whenever buildLayers
// unhid it, even after a completed turn.
void LFFlipTransition::transitionDidComplete(bool completed) {
  switch (completionAction_) {
    case LFTransitionActionSwapViews:
      if (completed) {
        if (sourceView_) sourceView_->removeFromSuperview();
      } else if (destinationView_) {
        destinationView_->removeFromSuperview();
      }
      break;
    case LFTransitionActionToggleHidden:
      if (completed) {
        if (sourceView_) sourceView_->setHidden(true);
      } else if (destinationView_) {
        destinationView_->setHidden(true);
      }
      break;
    case LFTransitionActionLeaveViews:
      if (destinationViewShown_ && destinationView_) destinationView_->setHidden(true);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------- one-shot turns

void LFFlipTransition::transitionFromViewController(const std::shared_ptr<UIViewController>& from,
                                                    const std::shared_ptr<UIViewController>& to, double duration,
                                                    LFFlipStyle style, Completion completion) {
  // A missing controller returns without calling completion.
  if (!from || !to) return;
  auto t = std::make_shared<LFFlipTransition>(from->view(), to->view(), duration, style, LFTransitionActionLeaveViews);
  t->perform(std::move(completion));
}

void LFFlipTransition::transitionFromView(const std::shared_ptr<UIView>& from, const std::shared_ptr<UIView>& to,
                                          double duration, LFFlipStyle style, int transitionAction,
                                          Completion completion) {
  auto t = std::make_shared<LFFlipTransition>(from, to, duration, style, transitionAction);
  t->perform(std::move(completion));
}

void LFFlipTransition::presentViewController(const std::shared_ptr<UIViewController>& presented,
                                             const std::shared_ptr<UIViewController>& presenting, double duration,
                                             LFFlipStyle style, Completion completion) {
  if (!presented || !presenting) return;
  auto t = std::make_shared<LFFlipTransition>(presenting->view(), presented->view(), duration, style,
                                              LFTransitionActionLeaveViews);
  // The turn runs from the presenting view to the presented view. The real presentation happens
  // without animation once the turn ends, and completion always receives true.
  t->setPresentingController(presenting);
  // The device is a phone: the presentation style needs no adjusting around the presentation.
  t->perform([presented, presenting, completion](bool) {
    presenting->presentViewController(presented, false, nullptr);
    if (completion) completion(true);
  });
}

void LFFlipTransition::dismissViewControllerFromPresentingController(
    const std::shared_ptr<UIViewController>& presenting, double duration, LFFlipStyle style, Completion completion) {
  // Dismissing requires a presented controller. Anything else throws, before any view is touched.
  if (!presenting || !presenting->presentedViewController())
    throw LFTransitionException("Invalid Operation",
                                "dismissViewControllerFromPresentingController:direction:completion: can only be "
                                "performed on a view controller with a presentedViewController.");
  auto presented = presenting->presentedViewController();
  // The outermost parent's view becomes the destination, so the turn reveals the whole container.
  std::shared_ptr<UIViewController> outer = presenting;
  while (auto parent = outer->parentViewController()) outer = parent;
  auto t = std::make_shared<LFFlipTransition>(presented->view(), outer->view(), duration, style,
                                              LFTransitionActionLeaveViews);
  t->setDismissing(true);
  // Dismissal happens before perform builds the layers, so the layers are built against the
  // hierarchy left after it.
  presenting->dismissViewControllerAnimated(false, nullptr);
  auto outerView = outer->view();
  t->perform([outerView, completion](bool) {
    // LeaveViews' transitionDidComplete hides the destination when buildLayers unhid it. That
    // destination is the outer view, so it is shown again here, after that step has run.
    if (outerView) outerView->setHidden(false);
    if (completion) completion(true);
  });
}
