/*
 * Implements load-more for a scroll view: a footer sits at the end of the content, watches the
 * scroll view's offset, size and pan gesture, and moves from stopped to triggered to loading as
 * the user drags past the end and lets go. A process-wide map finds each scroll view's footer for
 * the free functions, and showing the footer is what starts its observers and enlarges the bottom
 * inset. The footer shows either the custom view set for its current state or its spinner. It runs
 * the owner's handler only on the step from triggered to loading, and only while enabled.
 */
#include "ui/refresh/UIScrollView+PRInfiniteScrolling.h"

#include <cmath>
#include <unordered_map>

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UILog.h"

using platform::CGPoint;
using platform::CGRect;
using platform::CGRectMake;
using platform::UIActivityIndicatorView;
using platform::UIActivityIndicatorViewStyle;
using platform::UIEdgeInsets;
using platform::UIScrollView;
using platform::UIScrollViewObservedKey;
using platform::UIView;

namespace {

// The footer of each scroll view (the scroll view keeps it alive as its subview).
std::unordered_map<const UIScrollView*, std::weak_ptr<PRInfiniteScrollingView>>& footers() {
  // Keyed by raw address and holding weak references, so an entry never keeps a footer alive;
  // stale entries are dropped on lookup in infiniteScrollingView.
  static std::unordered_map<const UIScrollView*, std::weak_ptr<PRInfiniteScrollingView>> map;
  return map;
}

// Halves away from zero, in single precision.
double roundHalfAway(double v) { return static_cast<double>(std::round(static_cast<float>(v))); }

}  // namespace

// Three empty slots, one per state 0 to 2; applyStateDisplay indexes them directly with state_.
PRInfiniteScrollingView::PRInfiniteScrollingView(const CGRect& frame) : UIView(frame), viewForState_(3) {
  setAutoresizingMask(platform::UIViewAutoresizingFlexibleWidth);
}

// The spinner is made white on first use, so the factory switches it to grey, the footer's default
// look.
std::shared_ptr<PRInfiniteScrollingView> PRInfiniteScrollingView::create(const CGRect& frame) {
  auto footer = std::make_shared<PRInfiniteScrollingView>(frame);
  footer->setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle::Gray);
  return footer;
}

PRInfiniteScrollingView::~PRInfiniteScrollingView() {
  // Undoes startObserving on the scroll view it registered with, if that one is still alive.
  if (auto sv = observed_.lock()) {
    sv->removeObserver(offsetObserver_);
    sv->removeObserver(sizeObserver_);
    sv->panGestureRecognizer()->removeTarget(this);
  }
}

std::shared_ptr<UIActivityIndicatorView> PRInfiniteScrollingView::activityIndicatorView() {
  if (!activity_) {
    activity_ = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyle::White);
    activity_->setHidesWhenStopped(true);
    addSubview(activity_);
  }
  return activity_;
}

UIActivityIndicatorViewStyle PRInfiniteScrollingView::activityIndicatorViewStyle() {
  return activityIndicatorView()->activityIndicatorViewStyle();
}

void PRInfiniteScrollingView::setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle style) {
  activityIndicatorView()->setActivityIndicatorViewStyle(style);
}

void PRInfiniteScrollingView::layoutSubviews() {
  const CGRect& b = bounds();
  activityIndicatorView()->setCenter(CGPoint{b.size.width / 2, b.size.height / 2});
}

void PRInfiniteScrollingView::triggerRefresh() {
  setState(PRInfiniteScrollingStateTriggered);
  setState(PRInfiniteScrollingStateLoading);
}

void PRInfiniteScrollingView::startAnimating() { setState(PRInfiniteScrollingStateLoading); }
void PRInfiniteScrollingView::stopAnimating() { setState(PRInfiniteScrollingStateStopped); }

void PRInfiniteScrollingView::setCustomView(std::shared_ptr<UIView> view, unsigned state) {
  // For All, every slot gets the same view and any different old view leaves the screen; for 0 to
  // 2 only that slot changes; anything else, such as 5, is logged and leaves the display
  // untouched.
  if (state == PRInfiniteScrollingStateAll) {
    for (auto& entry : viewForState_) {
      if (entry && entry != view) entry->removeFromSuperview();
      entry = view;
    }
  } else if (state < viewForState_.size()) {
    auto& entry = viewForState_[state];
    if (entry && entry != view) entry->removeFromSuperview();
    entry = std::move(view);
  } else {
    platform::UIKitLog("[PRInfiniteScrollingView] setCustomView: ignored for state " + std::to_string(state));
    return;  // not a state of the footer
  }
  applyStateDisplay();
}

void PRInfiniteScrollingView::placeCentred(UIView& view) {
  const CGRect& own = bounds();
  const CGRect& size = view.bounds();
  // Centres by bounds size and rounds the origin: own bounds 320 by 60 and a 100 by 21 view give x
  // 110 and y (60 − 21) / 2 = 19.5, rounded to 20.
  view.setFrame(CGRectMake(roundHalfAway((own.size.width - size.size.width) / 2),
                           roundHalfAway((own.size.height - size.size.height) / 2), size.size.width, size.size.height));
}

void PRInfiniteScrollingView::applyStateDisplay() {
  // Takes every custom view off the footer first, then adds back only the one for the current
  // state; with none, the spinner shows, starting in loading and stopping in stopped, while
  // triggered leaves it as it was.
  for (auto& entry : viewForState_)
    if (entry) entry->removeFromSuperview();
  const auto& custom = viewForState_[state_];
  if (custom) {
    addSubview(custom);
    placeCentred(*custom);
    // The spinner gives way to the custom view.
    activityIndicatorView()->stopAnimating();
    return;
  }
  auto spinner = activityIndicatorView();
  placeCentred(*spinner);
  if (state_ == PRInfiniteScrollingStateLoading) spinner->startAnimating();
  else if (state_ == PRInfiniteScrollingStateStopped) spinner->stopAnimating();
}

void PRInfiniteScrollingView::setState(PRInfiniteScrollingState state) {
  // Rejects repeats and anything past loading, All included. Since the handler needs the
  // triggered-to-loading step, startAnimating from stopped loads silently, while triggerRefresh,
  // which passes through triggered, calls it.
  if (state == state_ || state > PRInfiniteScrollingStateLoading) return;
  PRInfiniteScrollingState previous = state_;
  state_ = state;
  applyStateDisplay();
  if (previous == PRInfiniteScrollingStateTriggered && state == PRInfiniteScrollingStateLoading && handler_ &&
      enabled_) {
    auto keep = shared_from_this();  // the handler may remove the footer
    // Copied so the handler can replace or clear handler_ while it is running.
    auto handler = handler_;
    handler();
  }
}

void PRInfiniteScrollingView::setScrollViewContentInset(const UIEdgeInsets& inset) {
  // Weak so the 0.3 s animation block does not keep the scroll view alive; if it is gone by then,
  // nothing changes.
  std::weak_ptr<UIScrollView> weak = scrollView_;
  UIView::animateWithDuration(
      0.3, 0,
      platform::UIViewAnimationOptionAllowUserInteraction | platform::UIViewAnimationOptionBeginFromCurrentState,
      [weak, inset] {
        if (auto sv = weak.lock()) sv->setContentInset(inset);
      });
}

void PRInfiniteScrollingView::resetScrollViewContentInset() {
  auto sv = scrollView();
  if (!sv) return;
  UIEdgeInsets inset = sv->contentInset();
  // Only the bottom edge goes back to the value recorded when the footer was added; the other
  // edges keep their current values.
  inset.bottom = originalBottomInset_;
  setScrollViewContentInset(inset);
}

void PRInfiniteScrollingView::setScrollViewContentInsetForInfiniteScrolling() {
  auto sv = scrollView();
  if (!sv) return;
  UIEdgeInsets inset = sv->contentInset();
  // Room for the 60-point footer below the content, on top of the original bottom inset.
  inset.bottom = originalBottomInset_ + kPRInfiniteScrollingViewHeight;
  setScrollViewContentInset(inset);
}

void PRInfiniteScrollingView::scrollViewDidScroll(CGPoint contentOffset) {
  auto sv = scrollView();
  // While loading, scrolling changes nothing; only stopAnimating or setState leave loading.
  if (!sv || state_ == PRInfiniteScrollingStateLoading || !enabled_) return;
  // The offset at which the visible bottom meets the end of the content: content 1000 high in a
  // 480-high view gives 520. Dragging beyond 520 while stopped triggers, letting go while
  // triggered loads, scrolling back below 520 stops, and exactly 520 changes nothing.
  double threshold = sv->contentSize().height - sv->bounds().size.height;
  if (!sv->isDragging() && state_ == PRInfiniteScrollingStateTriggered) {
    setState(PRInfiniteScrollingStateLoading);
  } else if (contentOffset.y > threshold && state_ == PRInfiniteScrollingStateStopped && sv->isDragging()) {
    setState(PRInfiniteScrollingStateTriggered);
  } else if (contentOffset.y < threshold && state_ != PRInfiniteScrollingStateStopped) {
    setState(PRInfiniteScrollingStateStopped);
  }
}

void PRInfiniteScrollingView::scrollViewContentSizeDidChange() {
  layoutSubviews();
  // Keeps the footer at the end of the content: y becomes the new content height, the width stays
  // and the height is 60.
  if (auto sv = scrollView())
    setFrame(CGRectMake(0, sv->contentSize().height, bounds().size.width, kPRInfiniteScrollingViewHeight));
}

void PRInfiniteScrollingView::startObserving() {
  auto sv = scrollView();
  // Guarded so a second call does not register the observers twice.
  if (observing_ || !sv) return;
  // Every callback holds the footer weakly, so the scroll view's observer lists never keep it
  // alive.
  std::weak_ptr<PRInfiniteScrollingView> weak = std::static_pointer_cast<PRInfiniteScrollingView>(shared_from_this());
  offsetObserver_ = sv->addObserver(UIScrollViewObservedKey::ContentOffset, [weak](UIScrollView& s) {
    if (auto self = weak.lock()) self->scrollViewDidScroll(s.contentOffset());
  });
  sizeObserver_ = sv->addObserver(UIScrollViewObservedKey::ContentSize, [weak](UIScrollView&) {
    if (auto self = weak.lock()) self->scrollViewContentSizeDidChange();
  });
  // Letting go where the content rests moves nothing; the end of the drag is heard here too.
  sv->panGestureRecognizer()->addTarget(this, [weak](platform::UIGestureRecognizer& pan) {
    auto self = weak.lock();
    if (!self) return;
    auto state = pan.state();
    if (state != platform::UIGestureRecognizerState::Ended && state != platform::UIGestureRecognizerState::Cancelled)
      return;
    if (auto s = self->scrollView()) self->scrollViewDidScroll(s->contentOffset());
  });
  // Remembered apart from scrollView_ so stopObserving and the destructor remove the observers
  // from the scroll view they were added to.
  observed_ = sv;
  observing_ = true;
}

void PRInfiniteScrollingView::stopObserving() {
  if (!observing_) return;
  if (auto sv = observed_.lock()) {
    sv->removeObserver(offsetObserver_);
    sv->removeObserver(sizeObserver_);
    sv->panGestureRecognizer()->removeTarget(this);
  }
  observed_.reset();
  observing_ = false;
}

void PRInfiniteScrollingView::willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) {
  // Acts only on removal from a current superview; moving into a new one changes nothing here.
  if (newSuperview || !superview()) return;
  auto sv = std::dynamic_pointer_cast<UIScrollView>(superview());
  if (sv && showsInfiniteScrolling(*sv) && observing_) stopObserving();
}

// ---- scroll view

std::shared_ptr<PRInfiniteScrollingView> infiniteScrollingView(const UIScrollView& scrollView) {
  auto& map = footers();
  auto it = map.find(&scrollView);
  if (it == map.end()) return nullptr;
  auto footer = it->second.lock();
  // An expired footer, or one now pointing at another scroll view at a reused address, marks a
  // stale entry, which is erased.
  if (!footer || footer->scrollView().get() != &scrollView) {
    map.erase(it);
    return nullptr;
  }
  return footer;
}

void addInfiniteScrollingWithActionHandler(const std::shared_ptr<UIScrollView>& scrollView,
                                           std::function<void()> handler) {
  // A second call keeps the first footer and its handler.
  if (!scrollView || infiniteScrollingView(*scrollView)) return;
  auto footer = PRInfiniteScrollingView::create(
      CGRectMake(0, scrollView->contentSize().height, scrollView->bounds().size.width, kPRInfiniteScrollingViewHeight));
  footer->setInfiniteScrollingHandler(std::move(handler));
  footer->setScrollView(scrollView);
  scrollView->addSubview(footer);
  // Recorded before setShowsInfiniteScrolling adds 60, so hiding later restores the caller's
  // inset.
  footer->setOriginalBottomInset(scrollView->contentInset().bottom);
  // Registered before showing, because setShowsInfiniteScrolling finds the footer through this
  // map.
  footers()[scrollView.get()] = footer;
  setShowsInfiniteScrolling(*scrollView, true);
}

void triggerInfiniteScrolling(UIScrollView& scrollView) {
  auto footer = infiniteScrollingView(scrollView);
  if (!footer) return;
  // Triggered first so that startAnimating's step to loading runs the handler; if already loading,
  // the handler runs again.
  footer->setState(PRInfiniteScrollingStateTriggered);
  footer->startAnimating();
}

void setShowsInfiniteScrolling(UIScrollView& scrollView, bool shows) {
  auto footer = infiniteScrollingView(scrollView);
  if (!footer) return;
  footer->setHidden(!shows);
  if (shows) {
    // Repeated shows do nothing more, so the 60 points are added once.
    if (!footer->isObserving()) {
      footer->startObserving();
      footer->setScrollViewContentInsetForInfiniteScrolling();
      footer->setNeedsLayout();
      footer->setFrame(
          CGRectMake(0, scrollView.contentSize().height, footer->bounds().size.width, kPRInfiniteScrollingViewHeight));
    }
  } else if (footer->isObserving()) {
    // The inset is restored only when the footer was observing; otherwise hiding just hides it.
    footer->stopObserving();
    footer->resetScrollViewContentInset();
  }
}

bool showsInfiniteScrolling(const UIScrollView& scrollView) {
  auto footer = infiniteScrollingView(scrollView);
  return footer && !footer->isHidden();
}
