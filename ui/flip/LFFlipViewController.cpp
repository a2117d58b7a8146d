/*
 * Runs the page-turn container. Recognizers on its view start a turn from the edge zones or by
 * swiping. startFlipToViewController builds an LFFlipTransition whose half-page images come from
 * turnImages_ when prerenderTurnTo made them ahead. Pan positions become a progress of 0...2 that
 * drives the transition's two stages. endFlipAnimation hands the child-controller relationship to
 * the new page, reports the turn and clears the per-turn state. A non-null flipTransition_ is what
 * counts as animating, so every gesture path checks it first, and bitmap memory is readied before
 * a new page and handed back once the next turn is rendered ahead.
 */
#include "ui/flip/LFFlipViewController.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/Screen.h"
#include "platform/quartz/BitmapMemory.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"
#include "ui/flip/LFAnimation.h"

using namespace platform;

const char* const LFFlipViewControllerDidFinishAnimatingNotification =
    "com.vantor.tollivance.LFFlipViewControllerDidFinishAnimating";

LFFlipViewController::LFFlipViewController(LFFlipViewControllerOrientation orientation) : orientation_(orientation) {}

// Stops a pending release so its block does not fire after the controller is gone.
LFFlipViewController::~LFFlipViewController() {
  if (releaseTimer_) releaseTimer_->invalidate();
}

// weak_from_this yields the base type, hence the cast; the result is null when no shared_ptr owns
// the controller.
std::shared_ptr<LFFlipViewController> LFFlipViewController::selfPtr() {
  return std::dynamic_pointer_cast<LFFlipViewController>(weak_from_this().lock());
}

// Every block given to recognizers, timers and transitions captures this, so none of them keeps
// the controller alive.
std::weak_ptr<LFFlipViewController> LFFlipViewController::weakSelf() { return selfPtr(); }

void LFFlipViewController::viewDidLoad() {
  UIViewController::viewDidLoad();
  addGestures();
  // The first turn also makes the half-page snapshots and shadows that later turns reuse, and
  // the page after it is made ahead while it runs: some 11 MB of bitmaps at 640 x 1136, twice
  // what a later turn makes. Later turns find much of theirs freed by the pages let go.
  prepareForNewPage(4);
}

void LFFlipViewController::prepareForNewPage(int screens) {
  // A page never shown loads its view and draws its pictures and text in the frame that starts
  // the turn to it: about two screens of new bitmaps, whose first touches would cost that frame
  // more than the drawing. They are touched now, off the main thread, while the page is read.
  CGSize size = UIScreen::mainScreen().bounds().size;
  // Example: a 320 x 568 point screen at scale 2 is 640 x 1136 pixels x 4 bytes, about 2.9 MB a
  // screen, so viewDidLoad's 4 screens ask for about 11.6 MB.
  CGFloat scale = UIScreen::mainScreen().scale();
  double bytes = screens * std::ceil(size.width * scale) * std::ceil(size.height * scale) * 4;
  // The cap is 64 MiB; a zero or larger size readies nothing.
  if (bytes > 0 && bytes < double(64 << 20)) BitmapMemory::prepare(static_cast<std::size_t>(bytes));
}

void LFFlipViewController::releaseMemoryWhenQuiet() {
  // Waits until the following turn is fully rendered ahead, and hands memory back at most once per
  // turn to a new page, never during a turn, and never with a timer already pending.
  if (!nextTurnReady_ || memoryReleased_ || isAnimating() || releaseTimer_) return;
  // Not at once: a turn that follows straight away would fault in again what was handed back,
  // in its own frames, before its readying has run.
  auto me = weakSelf();
  releaseTimer_ = Timer::scheduledTimer(kQuietBeforeRelease, false, [me](Timer&) {
    auto s = me.lock();
    if (!s) return;
    // The timer is cleared first so a later call can schedule again, and the conditions are
    // checked again because a turn may have started during the wait.
    s->releaseTimer_.reset();
    if (!s->nextTurnReady_ || s->memoryReleased_ || s->isAnimating()) return;
    s->memoryReleased_ = true;
    BitmapMemory::releaseFreeMemory();
  });
}

void LFFlipViewController::addGestures() {
  // Keeps repeated calls from adding a second set of recognizers.
  if (gesturesAdded_) return;
  auto me = weakSelf();
  // Wraps a member handler so the recognizer holds the controller only weakly.
  auto act = [me](void (LFFlipViewController::*handler)(UIGestureRecognizer&)) {
    return [me, handler](UIGestureRecognizer& g) {
      if (auto s = me.lock()) ((*s).*handler)(g);
    };
  };
  bool vertical = orientation_ == LFFlipViewControllerOrientationVertical;
  auto swipeNext = std::make_shared<UISwipeGestureRecognizer>(act(&LFFlipViewController::handleSwipeNext));
  swipeNext->setDirection(vertical ? UISwipeGestureRecognizerDirectionUp : UISwipeGestureRecognizerDirectionLeft);
  auto swipePrev = std::make_shared<UISwipeGestureRecognizer>(act(&LFFlipViewController::handleSwipePrev));
  swipePrev->setDirection(vertical ? UISwipeGestureRecognizerDirectionDown : UISwipeGestureRecognizerDirectionRight);
  auto tap = std::make_shared<UITapGestureRecognizer>(act(&LFFlipViewController::handleTap));
  auto pan = std::make_shared<UIPanGestureRecognizer>(act(&LFFlipViewController::handlePan));
  recognizers_ = {swipeNext, swipePrev, tap, pan};
  // The controller is delegate of all four recognizers, which is what limits tap and pan to the
  // edge zones.
  std::shared_ptr<UIGestureRecognizerDelegate> asDelegate = selfPtr();
  for (auto& r : recognizers_) {
    r->setDelegate(asDelegate);
    view()->addGestureRecognizer(r);
  }
  gesturesAdded_ = true;
}

bool LFFlipViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation) const {
  return !isAnimating();
}

void LFFlipViewController::willRotateToInterfaceOrientation(UIInterfaceOrientation orientation, double duration) {
  // Only the axis of later turns changes: rotation is refused while a turn exists.
  if (auto d = delegate())
    if (auto o = d->flipViewControllerOrientationForInterfaceOrientation(*this, orientation)) orientation_ = *o;
  UIViewController::willRotateToInterfaceOrientation(orientation, duration);
}

void LFFlipViewController::cancelPan() {
  panning_ = false;
  // While a transition exists the flag is kept, because endFlipAnimation reads it to decide who
  // adopts the destination.
  if (!flipTransition_) animationDidStartAsPan_ = false;
}

void LFFlipViewController::setPanning(bool panning) {
  panning_ = panning;
  // A pan-started turn never went through setViewController, so this flag makes endFlipAnimation
  // adopt the destination itself.
  if (panning) animationDidStartAsPan_ = true;
}

// ---------------------------------------------------------------- showing pages

void LFFlipViewController::setViewController(const std::shared_ptr<UIViewController>& page, int direction,
                                             bool animated, Completion completion) {
  setViewController(page, direction, view()->bounds(), animated, std::move(completion));
}

void LFFlipViewController::setViewController(const std::shared_ptr<UIViewController>& page, int direction,
                                             const CGRect& frame, bool animated, Completion completion) {
  if (!page) return;
  auto current = childViewController_;
  page->view()->setFrame(frame);
  addChildViewController(page);
  childViewController_ = page;
  if (current && current != page) current->willMoveToParentViewController(nullptr);
  // The new page becomes the child at once; the old one stays in the view and as a child until
  // endFlipAnimation finishes the swap. Any nonzero direction turns in reverse.
  if (current && current != page && animated) {
    startFlipToViewController(page, current, direction != 0 ? 1 : 0);
    auto me = weakSelf();
    // A turn started here is always passed on as completed; it is reported only when gotoPage set
    // gestureDriven_.
    flipTransition_->perform([me, completion](bool finished) {
      if (auto s = me.lock()) s->endFlipAnimation(finished, true, completion);
    });
    return;
  }
  page->view()->setFrame(frame);
  view()->addSubview(page->view());
  if (current && current != page) current->view()->removeFromSuperview();
  page->didMoveToParentViewController(selfPtr());
  // Shown at once: nothing turned, so nothing is reported for it.
  gestureDriven_ = false;
  // The completion runs before the old page leaves its parent controller.
  if (completion) completion(true);
  if (current && current != page) current->removeFromParentViewController();
}

void LFFlipViewController::gotoPreviousPage() { gotoPage(LFFlipViewControllerDirectionReverse); }

void LFFlipViewController::gotoNextPage() { gotoPage(LFFlipViewControllerDirectionForward); }

void LFFlipViewController::gotoPage(int direction) {
  auto ds = dataSource();
  if (!ds) return;
  auto page = direction == LFFlipViewControllerDirectionReverse
                  ? ds->flipViewControllerViewControllerBeforeViewController(*this, childViewController_)
                  : ds->flipViewControllerViewControllerAfterViewController(*this, childViewController_);
  if (page) {
    // gestureDriven_ is what makes endFlipAnimation tell the delegate and post the notification.
    gestureDriven_ = true;
    setViewController(page, direction, true, nullptr);
    return;
  }
  // A bounce needs a shown page to turn.
  if (!childViewController_) return;
  // No such page: a bounce that completes nothing.
  rubberbanding_ = true;
  // The destination is null, so the transition bounces the source and endFlipAnimation gets
  // completed as false.
  startFlipToViewController(nullptr, childViewController_, direction);
  auto me = weakSelf();
  flipTransition_->performRubberband([me](bool finished) {
    if (auto s = me.lock()) s->endFlipAnimation(finished, false, nullptr);
  });
}

void LFFlipViewController::startFlipToViewController(const std::shared_ptr<UIViewController>& destination,
                                                     const std::shared_ptr<UIViewController>& source, int direction) {
  sourceController_ = source;
  destinationController_ = destination;
  direction_ = direction;
  LFFlipStyle style = (direction == LFFlipViewControllerDirectionReverse ? LFFlipStyleReverse : 0) |
                      (orientation_ == LFFlipViewControllerOrientationVertical ? LFFlipStyleVertical : 0);
  flipTransition_ =
      std::make_shared<LFFlipTransition>(source ? source->view() : nullptr, destination ? destination->view() : nullptr,
                                         kFlipDuration, style, LFTransitionActionSwapViews);
  auto me = weakSelf();
  // Images rendered ahead are preferred; once the controller is gone, parts are rendered directly.
  flipTransition_->setPartRenderer([me](const std::shared_ptr<UIView>& view, const CGRect& rect,
                                        const UIEdgeInsets& insets) -> std::shared_ptr<UIImage> {
    if (auto s = me.lock()) return s->turnImages_.image(view, rect, insets);
    return LFAnimation::renderImageFromView(view, rect, insets);
  });
  // Building the layers asks the renderer for every part, so the cache must still be filled here
  // and is cleared only afterwards.
  flipTransition_->buildLayers();
  // The turn's layers hold what they took; the rest belongs to pages no longer next.
  turnImages_.clear();
  flipTransition_->prepareForStage2();
  // The release now waits for the next prerender to finish, and a pending release is cancelled so
  // no memory is handed back mid-turn.
  nextTurnReady_ = false;
  if (releaseTimer_) {
    releaseTimer_->invalidate();
    releaseTimer_.reset();
  }
  // Only a real page readies memory and allows one more release; a bounce does neither.
  if (destination) {
    memoryReleased_ = false;
    prepareForNewPage(2);
  }
}

bool LFFlipViewController::startFlipWithDirection(int direction) {
  auto ds = dataSource();
  if (!ds || !childViewController_) return false;
  auto page = direction == LFFlipViewControllerDirectionReverse
                  ? ds->flipViewControllerViewControllerBeforeViewController(*this, childViewController_)
                  : ds->flipViewControllerViewControllerAfterViewController(*this, childViewController_);
  // Missing page: the pan still starts, as a bounce, and the method returns true.
  if (!page) rubberbanding_ = true;
  gestureDriven_ = true;
  startFlipToViewController(page, childViewController_, direction);
  return true;
}

bool LFFlipViewController::prerenderTurnTo(const std::shared_ptr<UIViewController>& page, int direction) {
  // During a turn the page being turned to is the source, so the images made are for the turn
  // after it.
  auto source = isAnimating() ? destinationController_ : childViewController_;
  if (!page || !source || page == source || !isViewLoaded()) return false;
  LFFlipStyle style = (direction == LFFlipViewControllerDirectionReverse ? LFFlipStyleReverse : 0) |
                      (orientation_ == LFFlipViewControllerOrientationVertical ? LFFlipStyleVertical : 0);
  auto parts = LFFlipTransition::partsForTurn(source->view(), page->view(), style);
  // Images of any other views are dropped.
  turnImages_.keepOnly({source->view(), page->view()});
  for (const auto& part : parts) {
    if (turnImages_.has(part.view, part.rect, part.insets)) continue;
    // At most one missing part is rendered per call, and its result is returned, so callers repeat
    // until false.
    return turnImages_.render(part.view, part.rect, part.insets);
  }
  // Every part was already cached: the next turn is ready and a quiet release can be scheduled.
  nextTurnReady_ = true;
  releaseMemoryWhenQuiet();
  return false;
}

// ---------------------------------------------------------------- dragging

double LFFlipViewController::axisCoordinate(CGPoint p) const {
  return orientation_ == LFFlipViewControllerOrientationVertical ? p.y : p.x;
}

double LFFlipViewController::axisLength() const {
  if (!isViewLoaded()) return 0;
  auto v = const_cast<LFFlipViewController*>(this)->view();
  return orientation_ == LFFlipViewControllerOrientationVertical ? v->bounds().size.height : v->bounds().size.width;
}

double LFFlipViewController::axisVelocity(UIGestureRecognizer& recognizer, const UIView* inView) const {
  auto* pan = dynamic_cast<UIPanGestureRecognizer*>(&recognizer);
  if (!pan) return 0;
  CGPoint v = pan->velocityInView(inView);
  bool vertical = orientation_ == LFFlipViewControllerOrientationVertical;
  double along = vertical ? v.y : v.x, across = vertical ? v.x : v.y;
  // Example on a horizontal axis: a velocity of (100, 300) moves more across the axis and gives 0.
  return std::fabs(across) > std::fabs(along) ? 0 : along;
}

double LFFlipViewController::progressFromPosition(CGPoint position) const {
  bool vertical = orientation_ == LFFlipViewControllerOrientationVertical;
  double a = axisCoordinate(position), s = axisCoordinate(panStart_);
  double length = 0;
  if (isViewLoaded()) {
    CGRect f = const_cast<LFFlipViewController*>(this)->view()->frame();
    length = vertical ? f.size.height : f.size.width;
  }
  // dist is how far the pan started from the middle of the axis. Example: width 320 with the start
  // at 300 gives half 160 and dist 140; a finger at 160 is delta -140, giving progress 1 (the
  // spine), and at 20 it gives 2.
  double half = length * 0.5;
  double delta = a - s;
  double dist = std::fabs(static_cast<float>(s) - static_cast<float>(half));
  double progress = 0;
  if (!rubberbanding_) {
    double sign = direction_ == LFFlipViewControllerDirectionForward ? -1 : 1;
    progress = sign * delta / dist;
  } else {
    // A bounce only moves for a drag in the turning direction; the other way stays at 0.
    bool against = direction_ == LFFlipViewControllerDirectionForward ? delta > 0 : delta <= 0;
    if (!against) {
      // The resistance curve approaches 0.667. With dist 140 and half 160, k = 1/1320; a drag of
      // 140 gives r ≈ 2.86 and a progress of about 0.49.
      double k = 1 / ((dist + std::max(2 * dist, half + dist)) * 3);
      double r = k * std::pow(static_cast<float>(std::fabs(delta)), 1.6667f);
      progress = r / (r + 1) * 0.667;
    }
  }
  if (std::isnan(progress)) progress = 0;  // a drag from the very middle has no scale
  // A nonzero drag from the middle divides by zero and becomes 0 or 2 after clamping.
  return std::clamp(progress, 0.0, 2.0);
}

void LFFlipViewController::handlePan(UIGestureRecognizer& recognizer) {
  auto v = view();
  CGPoint p = recognizer.locationInView(v.get());
  switch (recognizer.state()) {
    case UIGestureRecognizerState::Began: {
      if (isAnimating()) return;
      double c = axisCoordinate(p), length = axisLength();
      bool started = false;
      // The low end of the axis (left or top) turns back and the high end turns forward; a pan
      // from the middle starts nothing.
      if (c <= kEdgeZone) started = startFlipWithDirection(LFFlipViewControllerDirectionReverse);
      else if (c >= length - kEdgeZone) started = startFlipWithDirection(LFFlipViewControllerDirectionForward);
      else return;
      if (!started) return;
      setPanning(true);
      panStart_ = p;
      lastPanPosition_ = p;
      break;
    }
    case UIGestureRecognizerState::Changed: {
      if (!panning_ || !flipTransition_) return;
      double progress = progressFromPosition(p);
      double velocity = axisVelocity(recognizer, v.get());
      // Only a real turn can be flung; a bounce ignores speed.
      if (!rubberbanding_ && std::fabs(velocity) > kEscapeVelocity) {
        UIKitLog("Escape velocity reached.");
        setPanning(false);
        finishPan(flingFallsBack(velocity));
        return;
      }
      // Example: progress 1.25 lays the back half at 0.25 of stage 1.
      if (progress >= 1) flipTransition_->setStage(1, progress - 1);
      else flipTransition_->setStage(0, progress);
      lastPanPosition_ = p;
      break;
    }
    case UIGestureRecognizerState::Ended:
    case UIGestureRecognizerState::Cancelled: {
      if (!panning_ || !flipTransition_) return;
      // A cancelled recognizer finishes the turn the same way as a release.
      finishPan(releaseFallsBack(axisVelocity(recognizer, v.get())));
      break;
    }
    default: break;
  }
}

bool LFFlipViewController::flingFallsBack(double velocity) const {
  // Toward smaller coordinates (left or up) completes a forward turn and cancels a reverse one.
  return velocity < 0 ? direction_ != LFFlipViewControllerDirectionForward
                      : direction_ == LFFlipViewControllerDirectionForward;
}

bool LFFlipViewController::releaseFallsBack(double velocity) const {
  if (rubberbanding_) return true;
  if (std::fabs(velocity) > kReleaseVelocity) return flingFallsBack(velocity);
  // A slow release falls back while the front half has not yet passed the spine.
  return isFlipFrontPage();
}

void LFFlipViewController::finishPan(bool shouldFallBack, Completion completeBlock) {
  if (!flipTransition_) return;
  // The rest of the turn is animated: later movements of this or another forwarding
  // recognizer no longer drive it.
  panning_ = false;
  // The last position seen in Changed is used: a fling returns before storing its own.
  double p = progressFromPosition(lastPanPosition_);
  bool front = isFlipFrontPage();
  double q;
  // The progress handed on is within the transition's current stage, which can lag behind p.
  // Example: completing in stage 0 with p = 1.3 pins to 1, while completing in stage 1 with p =
  // 1.3 gives 0.3.
  if (front != shouldFallBack) {
    if (front && p > 1) q = 1.0;
    else if (!front && p < 1) q = 1.0;
    else q = p <= 1 ? p : p - 1;
  } else {
    q = shouldFallBack ? p : p - 1;
  }
  auto me = weakSelf();
  flipTransition_->animateFromProgress(q, shouldFallBack, [me, shouldFallBack, completeBlock](bool finished) {
    if (auto s = me.lock()) s->endFlipAnimation(finished, !shouldFallBack, completeBlock);
  });
}

void LFFlipViewController::endFlipAnimation(bool finished, bool completed, Completion completion) {
  bool startedAsPan = animationDidStartAsPan_;
  // Cleared first so the completion and the delegate already see no running turn and may start
  // another.
  flipTransition_.reset();
  panning_ = false;
  animationDidStartAsPan_ = false;
  auto source = sourceController_, destination = destinationController_;
  // A turn that fell back leaves the source as the shown page.
  if (completed && destination) {
    if (startedAsPan) {
      addChildViewController(destination);
      childViewController_ = destination;
      if (source) source->willMoveToParentViewController(nullptr);
    }
    destination->didMoveToParentViewController(selfPtr());
    if (source) source->removeFromParentViewController();
  }
  if (completion) completion(finished);
  // A bounce at the first or last page turned nothing and is not reported.
  if (gestureDriven_ && !rubberbanding_) {
    if (auto d = delegate()) d->flipViewControllerDidFinishAnimating(*this, finished, source, completed);
    // A missing controller is stored as an empty Value.
    Dictionary info{{kLFAnimationFinishedKey, Value(finished)},
                    {kLFTransitionCompletedKey, Value(completed)},
                    {kLFPreviousControllerKey, source ? Value(source) : Value()},
                    {kLFNewControllerKey, destination ? Value(destination) : Value()}};
    NotificationCenter::defaultCenter().post(LFFlipViewControllerDidFinishAnimatingNotification, Value(selfPtr()),
                                             info);
  }
  sourceController_.reset();
  destinationController_.reset();
  gestureDriven_ = false;
  rubberbanding_ = false;
  // A turn just ended may let the memory of a page being read go back.
  releaseMemoryWhenQuiet();
}

// ---------------------------------------------------------------- recognizers

void LFFlipViewController::handleTap(UIGestureRecognizer& recognizer) {
  if (isAnimating()) return;
  UIKitLog("Tap to flip");
  double c = axisCoordinate(recognizer.locationInView(view().get())), length = axisLength();
  // A tap away from both edge zones does nothing.
  if (c <= kEdgeZone) gotoPreviousPage();
  else if (c >= length - kEdgeZone) gotoNextPage();
}

void LFFlipViewController::handleSwipePrev(UIGestureRecognizer&) {
  if (isAnimating()) return;
  UIKitLog("Swipe to previous page");
  // Swipes are not limited to the edge zones.
  gotoPreviousPage();
}

void LFFlipViewController::handleSwipeNext(UIGestureRecognizer&) {
  if (isAnimating()) return;
  UIKitLog("Swipe to next page");
  gotoNextPage();
}

bool LFFlipViewController::gestureRecognizerShouldReceiveTouch(UIGestureRecognizer& recognizer, UITouch& touch) {
  // Nothing is recognized during a turn; tap and pan only take touches in the edge zones.
  if (isAnimating()) return false;
  bool tapOrPan =
      dynamic_cast<UITapGestureRecognizer*>(&recognizer) || dynamic_cast<UIPanGestureRecognizer*>(&recognizer);
  if (!tapOrPan) return true;
  double c = axisCoordinate(touch.locationInView(view().get())), length = axisLength();
  return c <= kEdgeZone || c >= length - kEdgeZone;
}

bool LFFlipViewController::gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
    UIGestureRecognizer&, UIGestureRecognizer& other) {
  auto v = other.view();
  // Recognizers on scroll views are not run alongside these.
  return !(v && dynamic_cast<UIScrollView*>(v.get()));
}
