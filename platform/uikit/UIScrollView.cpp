/*
 * Scrolls content by moving the view's bounds origin, which is the content offset. A pan
 * recognizer drives dragging and a double-tap recognizer drives zoom toggling. A repeating timer
 * then runs deceleration, paging, bounce, animated offsets and animated zoom, stepping each axis
 * through its own Axis state in tick. A ticking_ flag marks offsets set by a drag or a tick so
 * they do not stop the running motion. geometryDidChange turns offset and frame changes into
 * delegate calls and observer notifications. Use create so the recognizers can be installed,
 * because that needs shared ownership.
 */
#include "platform/uikit/UIScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UINib.h"

namespace platform {

namespace {

// Timer period for motion ticks, about sixty per second. All durations here are in seconds:
// kBounceOut is the time spent going past the edge and kBounceBack the time spent springing back.
constexpr double kFrame = 1.0 / 60;
constexpr double kAnimationDuration = 0.3;
constexpr double kPagingDuration = 0.3;
constexpr double kBounceOut = 0.15;
constexpr double kBounceBack = 0.35;
// A deceleration stops when less than this is left to travel.
constexpr double kRestDistance = 0.5;
// A paging release faster than this (points per second) goes on to the next page.
constexpr double kPagingVelocity = 100;

double now() { return Clock::current()->monotonic(); }
// Example: u = 0.25 gives 0.125 and u = 0.75 gives 1 - 0.5²/2 = 0.875, so the curve is slow at
// both ends.
double easeInOut(double u) { return u < 0.5 ? 2 * u * u : 1 - std::pow(-2 * u + 2, 2) / 2; }
// Example: u = 0.5 gives 0.75, so the curve is fast at the start and slow at the end.
double easeOut(double u) { return 1 - (1 - u) * (1 - u); }

// The rubber band: the further past the edge, the less the content follows the finger.
double band(double overshoot, double extent) {
  // Example: an overshoot of 100 with an extent of 300 gives (1 - 1/(1 + 55/300)) * 300 ≈ 46.5
  // points. The result nears the extent but never reaches it. A view with no extent does not band
  // at all.
  if (extent <= 0) return 0;
  double sign = overshoot < 0 ? -1 : 1;
  double x = std::abs(overshoot);
  return sign * (1 - 1 / (x * 0.55 / extent + 1)) * extent;
}

// The scroll view's pan: a finger coming down stops the content at once.
class ScrollPan : public UIPanGestureRecognizer {
 public:
  // down runs before the base recognizer sees the touch, so a decelerating scroll stops as soon as
  // the finger lands.
  std::function<void()> down;
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override {
    if (down) down();
    UIPanGestureRecognizer::touchesBegan(touches, event);
  }
};

// The double click (double tap) that zooms. Single taps of the scroll view and of its content
// wait for it to fail; its second click must be one the window counts as such (soon after the
// first and close to it).
class ScrollZoomTap : public UITapGestureRecognizer {
 public:
  ScrollZoomTap() { setNumberOfTapsRequired(2); }
  // Only single-tap recognizers on views that isDescendantOfView places under this recognizer's
  // view wait for the double tap to fail.
  bool shouldBeRequiredToFailByGestureRecognizer(const UIGestureRecognizer& other) const override {
    auto tap = dynamic_cast<const UITapGestureRecognizer*>(&other);
    auto mine = view();
    auto theirs = other.view();
    return tap && tap->numberOfTapsRequired() == 1 && mine && theirs && theirs->isDescendantOfView(mine.get());
  }
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override {
    // While the recognizer waits for the second click, a touch the window does not count as a
    // second tap (tapCount under 2) fails it at once instead of starting a new pair.
    if (isWaitingForMoreTouches() && !touches.empty() && touches.front()->tapCount() < 2) {
      setState(UIGestureRecognizerState::Failed);
      return;
    }
    UITapGestureRecognizer::touchesBegan(touches, event);
  }
};

// The zoom tap takes no part in the touches of a scroll view that does not zoom, nor in those
// on a control (which keeps its own clicks).
class ScrollZoomTapFilter : public UIGestureRecognizerDelegate {
 public:
  explicit ScrollZoomTapFilter(std::weak_ptr<UIScrollView> scroll) : scroll_(std::move(scroll)) {}
  bool gestureRecognizerShouldReceiveTouch(UIGestureRecognizer&, UITouch& touch) override {
    auto scroll = scroll_.lock();
    // Walks from the touched view up toward the scroll view, excluding the scroll view itself. Any
    // UIControl met on the way refuses the touch.
    if (!scroll || !scroll->isZoomable()) return false;
    for (auto v = touch.view(); v && v != scroll; v = v->superview())
      if (std::dynamic_pointer_cast<UIControl>(v)) return false;
    return true;
  }

 private:
  std::weak_ptr<UIScrollView> scroll_;
};

}  // namespace

// installPan needs the object to be owned by a shared_ptr, which the constructor cannot provide.
// create makes the view and then installs the recognizers.
std::shared_ptr<UIScrollView> UIScrollView::create(const CGRect& frame) {
  auto v = std::make_shared<UIScrollView>(frame);
  v->installPan();
  return v;
}

UIScrollView::UIScrollView(const CGRect& frame) : UIView(frame) {
  setClipsToBounds(true);
  // pan_ exists from construction, so setScrollEnabled and setCanCancelContentTouches can always
  // forward to it, even before installation.
  pan_ = std::make_shared<ScrollPan>();
  // These are the baselines geometryDidChange compares against to detect a change.
  lastOffset_ = contentOffset();
  lastFrame_ = this->frame();
}

UIScrollView::~UIScrollView() {
  if (timer_) timer_->invalidate();
}

void UIScrollView::installPan() {
  // Runs at most once, and only once shared ownership exists. If ownership is missing,
  // panGestureRecognizer and willMoveToSuperview try again later.
  if (panInstalled_ || weak_from_this().expired()) return;
  panInstalled_ = true;
  std::weak_ptr<UIScrollView> weak = std::static_pointer_cast<UIScrollView>(shared_from_this());
  // The static_cast holds because the constructor made pan_ as a ScrollPan. The callbacks capture
  // a weak pointer so that the recognizers do not keep the scroll view alive.
  static_cast<ScrollPan&>(*pan_).down = [weak] {
    if (auto self = weak.lock(); self && self->motion_ == Motion::Decelerating) self->stopScrolling();
  };
  pan_->addTarget(this, [weak](UIGestureRecognizer& r) {
    if (auto self = weak.lock()) self->handlePan(static_cast<UIPanGestureRecognizer&>(r));
  });
  // Carries over settings made before installation, since the setters only touched pan_ until now.
  pan_->setEnabled(scrollEnabled_);
  pan_->setCancelsTouchesInView(canCancelContentTouches_);
  addGestureRecognizer(pan_);
  zoomTap_ = std::make_shared<ScrollZoomTap>();
  // The filter is kept in a member next to the recognizer it serves.
  zoomTapFilter_ = std::make_shared<ScrollZoomTapFilter>(weak);
  zoomTap_->setDelegate(zoomTapFilter_);
  zoomTap_->addTarget(this, [weak](UIGestureRecognizer& r) {
    if (auto self = weak.lock()) self->toggleZoom(r.locationInView(self.get()));
  });
  addGestureRecognizer(zoomTap_);
}

const std::shared_ptr<UIPanGestureRecognizer>& UIScrollView::panGestureRecognizer() {
  installPan();
  return pan_;
}

void UIScrollView::willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) {
  installPan();
  UIView::willMoveToSuperview(newSuperview);
}

// --- content

void UIScrollView::setContentOffset(CGPoint offset) {
  // Offsets from drags and ticks set ticking_ and leave the motion running. Any other offset
  // change ends the running motion first, without end callbacks.
  if (!ticking_) stopScrolling();
  CGRect b = bounds();
  setBounds(CGRectMake(offset.x, offset.y, b.size.width, b.size.height));
}

void UIScrollView::setContentOffset(CGPoint offset, bool animated) {
  if (!animated) {
    setContentOffset(offset);
    return;
  }
  stopScrolling();
  CGPoint from = contentOffset();
  // When the view is already at the target, no motion starts and no end-of-animation callback is
  // sent.
  if (from == offset) return;
  double t = now();
  // Both axes ease from the current offset to the requested one, starting now. tick then steps
  // them.
  x_ = Axis{Axis::Mode::Eased, false, from.x, 0, offset.x, t};
  y_ = Axis{Axis::Mode::Eased, false, from.y, 0, offset.y, t};
  beginMotion(Motion::Animating);
}

void UIScrollView::setContentSize(CGSize size) {
  // An unchanged size notifies no observers.
  if (size == contentSize_) return;
  contentSize_ = size;
  notify(UIScrollViewObservedKey::ContentSize);
}

void UIScrollView::setContentInset(const UIEdgeInsets& inset) { contentInset_ = inset; }

CGPoint UIScrollView::minimumContentOffset() const { return CGPointMake(-contentInset_.left, -contentInset_.top); }

// Example: a content height of 1000, a bottom inset of 20 and a bounds height of 480 give a
// maximum y of 540. Content shorter than the bounds gives the minimum, so the range is never
// inverted.
CGPoint UIScrollView::maximumContentOffset() const {
  CGPoint lo = minimumContentOffset();
  CGSize s = bounds().size;
  return CGPointMake(std::max(lo.x, contentSize_.width + contentInset_.right - s.width),
                     std::max(lo.y, contentSize_.height + contentInset_.bottom - s.height));
}

CGPoint UIScrollView::clamp(CGPoint p) const {
  CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
  return CGPointMake(std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y));
}

bool UIScrollView::scrollByWheel(CGPoint delta) {
  // Paged content turns by whole pages under a finger, not by wheel steps.
  if (!scrollEnabled_ || pagingEnabled_ || tracking_ || isHidden() || !isUserInteractionEnabled()) return false;
  const CGPoint from = contentOffset();
  const CGPoint to = clamp(CGPointMake(from.x + delta.x, from.y + delta.y));
  // Returns false when clamping leaves the offset where it is, for example at the end of the
  // content, so the caller can pass the wheel on.
  if (to == from) return false;
  setContentOffset(to);
  return true;
}

void UIScrollView::scrollRectToVisible(const CGRect& rect, bool animated) {
  CGPoint o = contentOffset();
  CGSize s = bounds().size;
  // Aligns the rect's start when it begins before the visible range or is longer than the range,
  // aligns its end when it runs past, and otherwise keeps the offset. Example: offset 0, extent
  // 480 and a rect at y 600 with height 100 give 600 + 100 - 480 = 220.
  auto fit = [](double offset, double extent, double from, double length) {
    if (from < offset || length > extent) return from;
    if (from + length > offset + extent) return from + length - extent;
    return offset;
  };
  CGPoint target = clamp(CGPointMake(fit(o.x, s.width, rect.origin.x, rect.size.width),
                                     fit(o.y, s.height, rect.origin.y, rect.size.height)));
  if (target != o) setContentOffset(target, animated);
}

// --- behaviour

void UIScrollView::setScrollEnabled(bool enabled) {
  scrollEnabled_ = enabled;
  pan_->setEnabled(enabled);
}

void UIScrollView::setCanCancelContentTouches(bool can) {
  canCancelContentTouches_ = can;
  pan_->setCancelsTouchesInView(can);
}

void UIScrollView::setDecelerationRate(CGFloat rate) {
  // Rates outside the open range (0, 1) are ignored. The deceleration maths needs log(rate) to be
  // negative.
  if (rate > 0 && rate < 1) decelerationRate_ = rate;
}

void UIScrollView::scrollToTop() {
  if (!scrollsToTop_) return;
  auto d = delegate();
  // The delegate can veto. The did-callback follows right after the animation starts, not when the
  // animation ends.
  if (d && !d->scrollViewShouldScrollToTop(*this)) return;
  setContentOffset(CGPointMake(contentOffset().x, minimumContentOffset().y), true);
  if (d) d->scrollViewDidScrollToTop(*this);
}

bool UIScrollView::scrollsHorizontally() const {
  // An axis scrolls when the content plus insets exceed the bounds, or when it is set to always
  // bounce.
  return alwaysBounceHorizontal_ || maximumContentOffset().x > minimumContentOffset().x;
}

bool UIScrollView::scrollsVertically() const {
  return alwaysBounceVertical_ || maximumContentOffset().y > minimumContentOffset().y;
}

CGPoint UIScrollView::rubberBand(CGPoint p) const {
  CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
  CGSize s = bounds().size;
  auto axis = [&](double v, double mn, double mx, double extent) {
    // Without bounces, the offset is held hard to the range and never bands.
    if (!bounces_) return std::clamp(v, mn, mx);
    if (v < mn) return mn + band(v - mn, extent);
    if (v > mx) return mx + band(v - mx, extent);
    return v;
  };
  return CGPointMake(axis(p.x, lo.x, hi.x, s.width), axis(p.y, lo.y, hi.y, s.height));
}

CGPoint UIScrollView::pageTarget(CGPoint offset, CGPoint velocity) const {
  CGSize s = bounds().size;
  auto axis = [](double o, double v, double page) {
    if (page <= 0) return o;
    double pos = o / page;
    // Example: with a page width of 320 and an offset of 400, pos is 1.25. A velocity of 150 ceils
    // to page 2 (640), -150 floors to page 1 (320) and a slow release rounds to page 1. The 1e-9
    // keeps an offset sitting exactly on a page from jumping a page.
    double p = v > kPagingVelocity    ? std::ceil(pos - 1e-9)
               : v < -kPagingVelocity ? std::floor(pos + 1e-9)
                                      : std::round(pos);
    // Never more than one page from where the drag left the content.
    return p * page;
  };
  return clamp(CGPointMake(axis(offset.x, velocity.x, s.width), axis(offset.y, velocity.y, s.height)));
}

// --- dragging

void UIScrollView::handlePan(UIPanGestureRecognizer& pan) {
  // Translation and velocity are measured in the superview's space. The scroll view's own
  // coordinates move with its offset and would feed back into the drag.
  const UIView* space = superview().get();
  auto d = delegate();
  switch (pan.state()) {
    case UIGestureRecognizerState::Began: {
      // A new drag ends any motion without sending end callbacks.
      stopScrolling();
      tracking_ = true;
      dragging_ = true;
      // The movement that started the pan is not applied: the content follows from here.
      pan.setTranslation(CGPointZero, space);
      dragStartOffset_ = contentOffset();
      if (d) d->scrollViewWillBeginDragging(*this);
      break;
    }
    case UIGestureRecognizerState::Changed: {
      CGPoint t = pan.translationInView(space);
      CGPoint p = dragStartOffset_;
      bool h = scrollsHorizontally(), v = scrollsVertically();
      // Only the axis the finger favours stays on. Example: a translation of (30, 10) turns
      // vertical scrolling off.
      if (directionalLock_ && h && v) (std::abs(t.x) > std::abs(t.y) ? v : h) = false;
      if (h) p.x -= t.x;
      if (v) p.y -= t.y;
      CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
      // Rubber-band from the unclamped position the finger asks for.
      CGPoint banded = rubberBand(p);
      // An axis that does not scroll keeps its current offset.
      if (!h) banded.x = contentOffset().x;
      if (!v) banded.y = contentOffset().y;
      (void)lo;
      (void)hi;
      // The flag keeps setContentOffset from ending motion during a drag.
      ticking_ = true;
      setContentOffset(banded);
      ticking_ = false;
      break;
    }
    case UIGestureRecognizerState::Ended:
    case UIGestureRecognizerState::Cancelled: {
      tracking_ = false;
      dragging_ = false;
      CGPoint vel = pan.velocityInView(space);
      // The velocity is negated because a finger moving right or down lowers the offset.
      // Non-scrolling axes get zero velocity, and a cancelled drag never flings.
      vel = CGPointMake(scrollsHorizontally() ? -vel.x : 0, scrollsVertically() ? -vel.y : 0);
      if (pan.state() == UIGestureRecognizerState::Cancelled) vel = CGPointZero;
      CGPoint o = contentOffset();
      CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
      // k is negative because the rate is below 1. The fling travels -v/(1000k). Example: a rate
      // of 0.998 gives k ≈ -0.002, so 1000 points per second travels about 499.5 points.
      double k = std::log(decelerationRate_);
      CGPoint natural =
          pagingEnabled_ ? pageTarget(o, vel) : clamp(CGPointMake(o.x - vel.x / (1000 * k), o.y - vel.y / (1000 * k)));
      CGPoint target = natural;
      // The delegate receives the velocity in points per millisecond and may rewrite the target.
      if (d) d->scrollViewWillEndDragging(*this, CGPointMake(vel.x / 1000, vel.y / 1000), &target);
      double t = now();
      auto setup = [&](Axis& a, double p, double v, double want, double nat, double mn, double mx) {
        a = Axis{};
        a.start = t;
        a.p0 = p;
        // Paging, or a target the delegate changed, eases to the clamped target. A release past
        // the edge becomes a Bounce whose start is moved back by kBounceOut, so it skips the
        // outward phase and springs straight from p to the edge. Otherwise the axis decelerates at
        // the rate.
        if (pagingEnabled_ || want != nat) {
          a.mode = Axis::Mode::Eased;
          a.target = std::clamp(want, mn, mx);
          a.done = std::abs(a.target - p) < 1e-9;
        } else if (p < mn || p > mx) {
          a.mode = Axis::Mode::Bounce;  // released past the edge: straight back
          a.edge = p < mn ? mn : mx;
          a.peak = p;
          a.start = t - kBounceOut;
          a.done = false;
        } else {
          a.mode = Axis::Mode::Rate;
          a.v0 = v;
          // A fling whose whole travel is under kRestDistance counts as already at rest.
          a.done = std::abs(v / (1000 * k)) < kRestDistance;
        }
      };
      setup(x_, o.x, vel.x, target.x, natural.x, lo.x, hi.x);
      setup(y_, o.y, vel.y, target.y, natural.y, lo.y, hi.y);
      // Deceleration starts if either axis still has motion left.
      bool decelerate = !x_.done || !y_.done;
      if (d) d->scrollViewDidEndDragging(*this, decelerate);
      if (decelerate) {
        decelerating_ = true;
        if (d) d->scrollViewWillBeginDecelerating(*this);
        beginMotion(Motion::Decelerating);
      }
      break;
    }
    default: break;
  }
}

// --- motion on the clock

void UIScrollView::beginMotion(Motion motion) {
  // Starting a motion replaces any timer that is already running.
  motion_ = motion;
  if (timer_) timer_->invalidate();
  std::weak_ptr<UIScrollView> weak = std::static_pointer_cast<UIScrollView>(shared_from_this());
  timer_ = Timer::create(kFrame, true, [weak](Timer&) {
    if (auto self = weak.lock()) self->tick();
  });
  RunLoop::main()->addTimer(timer_, kRunLoopCommonModes);
}

// Returns the axis position at time t and sets a.done once the axis has settled.
double UIScrollView::step(Axis& a, double t, double mn, double mx, CGFloat extent) {
  double e = std::max(0.0, t - a.start);
  switch (a.mode) {
    case Axis::Mode::Eased: {
      // An ease after a drag release uses kPagingDuration and easeOut. An animated offset or zoom
      // uses kAnimationDuration and easeInOut.
      double duration = motion_ == Motion::Decelerating ? kPagingDuration : kAnimationDuration;
      if (e >= duration) {
        a.done = true;
        return a.target;
      }
      double u = e / duration;
      return a.p0 + (a.target - a.p0) * (motion_ == Motion::Decelerating ? easeOut(u) : easeInOut(u));
    }
    case Axis::Mode::Rate: {
      double k = std::log(decelerationRate_);
      double ms = e * 1000;
      double travel = -a.v0 / (1000 * k);
      // The position is p0 + travel * (1 - rate^ms). Example: a travel of 499.5 at a rate of 0.998
      // covers about 499.5 * (1 - 0.368) ≈ 316 points after 500 ms.
      double p = a.p0 + travel * (1 - std::pow(decelerationRate_, ms));
      double final = a.p0 + travel;
      if (p < mn || p > mx) {
        double edge = p < mn ? mn : mx;
        if (!bounces_) {
          a.done = true;
          return edge;
        }
        // Crossed the edge: overshoot by what the remaining speed allows, then spring back.
        double remaining = a.v0 * std::pow(decelerationRate_, ms);
        // Example: a remaining speed of 800 points per second overshoots by 40 points, capped at a
        // quarter of the extent (120 for 480). The bounce starts at the edge at time t.
        double over = std::min(std::abs(remaining) * 0.05, extent / 4.0);
        a.mode = Axis::Mode::Bounce;
        a.p0 = edge;
        a.edge = edge;
        a.peak = edge + (p < mn ? -over : over);
        a.start = t;
        return edge;
      }
      // The fling settles once it is within kRestDistance of where it would finally stop.
      if (std::abs(final - p) < kRestDistance) {
        a.done = true;
        return final;
      }
      return p;
    }
    case Axis::Mode::Bounce: {
      // The bounce goes out from p0 to the peak over kBounceOut with easeOut, then back from the
      // peak to the edge over kBounceBack with easeInOut, taking 0.5 s in all.
      if (e < kBounceOut) return a.p0 + (a.peak - a.p0) * easeOut(e / kBounceOut);
      double u = (e - kBounceOut) / kBounceBack;
      if (u >= 1) {
        a.done = true;
        return a.edge;
      }
      return a.peak + (a.edge - a.peak) * easeInOut(u);
    }
  }
  return a.p0;
}

void UIScrollView::tick() {
  double t = now();
  // An animated zoom does not step the axes. It uses x_.start as its start time and x_.p0 and
  // y_.p0 as its starting offset, and moves the scale and the offset on the same curve.
  if (animatingZoom_) {
    double u = std::min(1.0, (t - x_.start) / kAnimationDuration);
    applyZoom(zoomFrom_ + (zoomTo_ - zoomFrom_) * easeInOut(u));
    CGPoint from = CGPointMake(x_.p0, y_.p0);
    CGPoint o = CGPointMake(from.x + (zoomOffsetTo_.x - from.x) * easeInOut(u),
                            from.y + (zoomOffsetTo_.y - from.y) * easeInOut(u));
    ticking_ = true;
    // The clamp uses the content size that applyZoom just set for this frame's scale.
    setContentOffset(clamp(o));
    ticking_ = false;
    if (u >= 1) {
      animatingZoom_ = false;
      x_.done = y_.done = true;
      zooming_ = false;
      if (auto d = delegate()) {
        auto view = d->viewForZoomingInScrollView(*this);
        d->scrollViewDidEndZooming(*this, view.get(), zoomScale_);
      }
      endMotion(true);
    }
    return;
  }
  CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
  CGSize s = bounds().size;
  CGPoint o = contentOffset();
  if (!x_.done) o.x = step(x_, t, lo.x, hi.x, s.width);
  if (!y_.done) o.y = step(y_, t, lo.y, hi.y, s.height);
  ticking_ = true;
  setContentOffset(o);
  ticking_ = false;
  // The motion ends only when both axes have settled.
  if (x_.done && y_.done) endMotion(true);
}

void UIScrollView::endMotion(bool finished) {
  // The old motion is captured before clearing, so the callbacks below know what ended.
  Motion was = motion_;
  motion_ = Motion::None;
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  bool wasDecelerating = decelerating_;
  decelerating_ = false;
  // A stopped motion (finished false) sends no end callbacks.
  if (!finished) return;
  auto d = delegate();
  if (!d) return;
  // didEndDecelerating is sent only for decelerations that a drag release began. Animated offsets
  // and animated zooms both end as Animating and send didEndScrollingAnimation.
  if (was == Motion::Decelerating && wasDecelerating) d->scrollViewDidEndDecelerating(*this);
  if (was == Motion::Animating) d->scrollViewDidEndScrollingAnimation(*this);
}

void UIScrollView::stopScrolling() {
  if (motion_ == Motion::None) return;
  // An interrupted zoom jumps to its target scale, so the scale and the content size stay
  // consistent.
  if (animatingZoom_) {
    animatingZoom_ = false;
    zooming_ = false;
    applyZoom(zoomTo_);
  }
  // Marking both axes done makes a late tick do nothing.
  x_.done = y_.done = true;
  endMotion(false);
}

// --- zoom

void UIScrollView::setMinimumZoomScale(CGFloat scale) {
  // Non-positive scales are ignored.
  if (scale > 0) minimumZoomScale_ = scale;
}

void UIScrollView::setMaximumZoomScale(CGFloat scale) {
  if (scale > 0) maximumZoomScale_ = scale;
}

// The scale is stored even when there is no view. The view is scaled by its transform and centred
// so its scaled frame starts at the content origin. Example: a 200x100 view at scale 2 gives
// content of 400x200 and a centre of (200, 100).
void UIScrollView::applyZoom(CGFloat scale) {
  zoomScale_ = scale;
  auto d = delegate();
  auto view = d ? d->viewForZoomingInScrollView(*this) : nullptr;
  if (!view) return;
  view->setTransform(CGAffineTransformMakeScale(scale, scale));
  CGSize size = view->bounds().size;
  CGSize scaled = CGSizeMake(size.width * scale, size.height * scale);
  view->setCenter(CGPointMake(scaled.width / 2, scaled.height / 2));
  setContentSize(scaled);
  d->scrollViewDidZoom(*this);
}

void UIScrollView::setZoomScale(CGFloat scale) { setZoomScale(scale, false); }

void UIScrollView::setZoomScale(CGFloat scale, bool animated) {
  // Keep the centre of what is shown where it is.
  CGRect b = bounds();
  zoomAboutPoint(scale, CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), animated);
}

void UIScrollView::zoomAboutPoint(CGFloat scale, CGPoint point, bool animated) {
  if (!(scale > 0)) return;
  // The lower bound is the smaller of the two limits, so a minimum set above the maximum cannot
  // invert std::clamp's range. The result never exceeds the maximum.
  scale = std::clamp(scale, std::min(minimumZoomScale_, maximumZoomScale_), maximumZoomScale_);
  // The content point moves to point * ratio; the offset moves with it by as much.
  const CGPoint o = contentOffset();
  const double ratio = scale / zoomScale_;
  // Example: zooming from 1 to 2 about (100, 100) at offset (0, 0) gives ratio 2 and a new offset
  // of (100, 100). The content point that was under (100, 100) stays under it.
  zoomToScale(scale, CGPointMake(point.x * ratio - (point.x - o.x), point.y * ratio - (point.y - o.y)), animated);
}

bool UIScrollView::isZoomable() {
  // The negated comparison also rejects NaN limits. Zooming also needs the delegate to supply a
  // view.
  if (!(maximumZoomScale_ > minimumZoomScale_)) return false;
  auto d = delegate();
  return d && d->viewForZoomingInScrollView(*this);
}

bool UIScrollView::zoomByGesture(CGFloat factor, CGPoint point) {
  // Returns true whenever zooming is possible, even at a limit where the scale does not change, so
  // the gesture is consumed.
  if (!(factor > 0) || isHidden() || !isUserInteractionEnabled() || !isZoomable()) return false;
  const CGFloat lo = minimumZoomScale_, hi = maximumZoomScale_;
  CGFloat scale = std::clamp(zoomScale_ * factor, lo, hi);
  // Steps that multiply back and forth land on the limits exactly.
  if (std::abs(scale - lo) < 1e-9) scale = lo;
  if (std::abs(scale - hi) < 1e-9) scale = hi;
  if (scale != zoomScale_) zoomAboutPoint(scale, point, false);
  return true;
}

void UIScrollView::toggleZoom(CGPoint point) {
  if (!isZoomable()) return;
  // Any scale above the minimum goes back to the minimum; only the minimum zooms in to the
  // maximum.
  zoomAboutPoint(zoomScale_ > minimumZoomScale_ ? minimumZoomScale_ : maximumZoomScale_, point, true);
}

void UIScrollView::zoomToRect(const CGRect& rect, bool animated) {
  CGSize s = bounds().size;
  if (!(rect.size.width > 0) || !(rect.size.height > 0) || s.width <= 0 || s.height <= 0) return;
  // The scale fits the whole rect. Example: bounds of 320x480 and a rect of 160x120 give min(2, 4)
  // = 2. The target then centres the rect's midpoint, scaled, in the bounds.
  CGFloat scale = std::min(s.width / rect.size.width, s.height / rect.size.height);
  scale = std::clamp(scale, std::min(minimumZoomScale_, maximumZoomScale_), maximumZoomScale_);
  CGPoint target = CGPointMake(CGRectGetMidX(rect) * scale - s.width / 2, CGRectGetMidY(rect) * scale - s.height / 2);
  zoomToScale(scale, target, animated);
}

void UIScrollView::zoomToScale(CGFloat scale, CGPoint target, bool animated) {
  stopScrolling();
  auto d = delegate();
  auto view = d ? d->viewForZoomingInScrollView(*this) : nullptr;
  // Without animation, or without a view, the change applies at once. With no view, only
  // zoomScale_ and the offset change, and no delegate calls are made.
  if (!animated || !view) {
    if (view) {
      zooming_ = true;
      d->scrollViewWillBeginZooming(*this, view.get());
    }
    applyZoom(scale);
    setContentOffset(clamp(target));
    if (view) {
      zooming_ = false;
      d->scrollViewDidEndZooming(*this, view.get(), zoomScale_);
    }
    return;
  }
  zooming_ = true;
  d->scrollViewWillBeginZooming(*this, view.get());
  zoomFrom_ = zoomScale_;
  zoomTo_ = scale;
  // The final content size decides where the offset may end.
  CGSize size = view->bounds().size;
  CGSize finalSize = CGSizeMake(size.width * scale, size.height * scale);
  CGSize b = bounds().size;
  CGPoint lo = minimumContentOffset();
  // The end offset is clamped against the final content size, because the current content size
  // still reflects the old scale.
  zoomOffsetTo_ =
      CGPointMake(std::clamp(target.x, lo.x, std::max(lo.x, finalSize.width + contentInset_.right - b.width)),
                  std::clamp(target.y, lo.y, std::max(lo.y, finalSize.height + contentInset_.bottom - b.height)));
  CGPoint o = contentOffset();
  x_ = Axis{};
  y_ = Axis{};
  x_.p0 = o.x;
  y_.p0 = o.y;
  // Only x_.start is set, since tick times the zoom from it alone.
  x_.start = now();
  x_.done = y_.done = false;
  animatingZoom_ = true;
  beginMotion(Motion::Animating);
}

// --- observers

UIScrollView::ObserverId UIScrollView::addObserver(UIScrollViewObservedKey key,
                                                   std::function<void(UIScrollView&)> observer) {
  // An empty function is not stored and gets 0 back.
  if (!observer) return 0;
  ObserverId id = nextObserver_++;
  observers_.push_back({id, key, std::make_shared<std::function<void(UIScrollView&)>>(std::move(observer))});
  return id;
}

void UIScrollView::removeObserver(ObserverId id) {
  std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

void UIScrollView::notify(UIScrollViewObservedKey key) {
  auto keep = std::static_pointer_cast<UIScrollView>(shared_from_this());
  // The loop works on a copy so observers may add or remove observers during the call. The
  // presence check skips any observer removed earlier in the same round. keep holds this view
  // alive if an observer drops its last owner.
  std::vector<Observer> now = observers_;
  for (auto& o : now) {
    if (o.key != key) continue;
    bool present = std::any_of(observers_.begin(), observers_.end(), [&](const Observer& x) { return x.id == o.id; });
    if (present) (*o.call)(*this);
  }
}

void UIScrollView::geometryDidChange() {
  // shared_from_this is not usable yet, and notify needs it. Only the baselines are recorded here.
  if (weak_from_this().expired()) {  // still being made
    lastOffset_ = contentOffset();
    lastFrame_ = frame();
    return;
  }
  CGPoint offset = contentOffset();
  CGRect f = frame();
  if (f != lastFrame_) {
    lastFrame_ = f;
    notify(UIScrollViewObservedKey::Frame);
  }
  if (offset != lastOffset_) {
    lastOffset_ = offset;
    // Scrolling lays the content out again: tables and grids fill in what came into view.
    setNeedsLayout();
    // The delegate hears about the scroll before the offset observers do.
    if (auto d = delegate()) d->scrollViewDidScroll(*this);
    notify(UIScrollViewObservedKey::ContentOffset);
  }
}

bool UIScrollView::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  // A recognized key with a value that does not parse is ignored but still returns true. Unknown
  // keys fall through to UIView.
  if (key == "contentSize") {
    if (auto s = size(value)) setContentSize(*s);
  } else if (key == "contentOffset") {
    if (auto p = point(value)) setContentOffset(*p);
  } else if (key == "contentInset") {
    if (auto i = insets(value)) setContentInset(*i);
  } else if (key == "scrollEnabled") {
    if (auto b = boolean(value)) setScrollEnabled(*b);
  } else if (key == "pagingEnabled") {
    if (auto b = boolean(value)) setPagingEnabled(*b);
  } else if (key == "bounces") {
    if (auto b = boolean(value)) setBounces(*b);
  } else if (key == "alwaysBounceVertical") {
    if (auto b = boolean(value)) setAlwaysBounceVertical(*b);
  } else if (key == "alwaysBounceHorizontal") {
    if (auto b = boolean(value)) setAlwaysBounceHorizontal(*b);
  } else if (key == "showsVerticalScrollIndicator") {
    if (auto b = boolean(value)) setShowsVerticalScrollIndicator(*b);
  } else if (key == "showsHorizontalScrollIndicator") {
    if (auto b = boolean(value)) setShowsHorizontalScrollIndicator(*b);
  } else if (key == "delaysContentTouches") {
    if (auto b = boolean(value)) setDelaysContentTouches(*b);
  } else if (key == "scrollsToTop") {
    if (auto b = boolean(value)) setScrollsToTop(*b);
  } else if (key == "minimumZoomScale") {
    if (auto n = number(value)) setMinimumZoomScale(*n);
  } else if (key == "maximumZoomScale") {
    if (auto n = number(value)) setMaximumZoomScale(*n);
  } else {
    return UIView::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
