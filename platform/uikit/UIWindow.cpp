/*
 * Turns finger input into touch events and dispatches them. inject keeps one UITouch per finger in
 * active_, builds an event holding every active touch and hands it to sendEvent. sendEvent runs
 * beginTouch on each new touch (tap count, hit test, joining recognizers to the gesture arena),
 * feeds each arena member only the touches it holds, then the views, then records the last tap and
 * sweeps the arena. The arena takes touches away from views through cancelViewTouches. The window
 * also places the root controller's view and keeps presenters alive during dismissals.
 */
#include "platform/uikit/UIWindow.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Clock.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIViewController.h"

namespace platform {

namespace {
// A new touch counts on from the last ended one when within 0.35 s and 10 points of it: up at
// t=1.00 with tapCount 1, down at t=1.30 and 4 points away, gives tapCount 2.
constexpr double kMultiTapInterval = 0.35;
constexpr CGFloat kMultiTapDistance = 10;
}  // namespace

std::shared_ptr<UIWindow> UIWindow::create(const CGRect& frame) { return std::make_shared<UIWindow>(frame); }

UIWindow::UIWindow(const CGRect& frame) : UIView(frame) {
  setHidden(true);
  // The arena reports touches that views must lose through this callback, which captures the raw
  // window pointer.
  arena_ = std::make_shared<GestureArena>([this](const UITouchSet& touches) { cancelViewTouches(touches); });
}

// Final sweep with the flag set, while the window captured by the arena's callback still exists.
UIWindow::~UIWindow() { arena_->sweep(true); }

bool UIWindow::isDecidingGesture() const { return arena_->deciding(); }

void UIWindow::makeKeyWindow() {
  // Uses shared_from_this, so the window must already be owned by a shared_ptr, as create
  // provides.
  UIApplication::sharedApplication()->setKeyWindow(std::static_pointer_cast<UIWindow>(shared_from_this()));
}

void UIWindow::makeKeyAndVisible() {
  makeKeyWindow();
  setHidden(false);
}

bool UIWindow::isKeyWindow() const { return UIApplication::sharedApplication()->keyWindow().get() == this; }

void UIWindow::setRootViewController(const std::shared_ptr<UIViewController>& controller) {
  // Setting the current controller again does nothing; null just removes the old root view.
  if (controller == rootViewController_) return;
  // The old view is touched only if already loaded, so it is not loaded just to be removed, and
  // only if still in this window.
  if (rootViewController_ && rootViewController_->isViewLoaded()) {
    auto old = rootViewController_->view();
    if (old->superview().get() == this) old->removeFromSuperview();
  }
  rootViewController_ = controller;
  if (!controller) return;
  auto v = controller->view();
  v->setFrame(bounds());
  v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  // Index 0 keeps the root view beneath every other subview, such as presented screens.
  insertSubview(v, 0);
}

bool UIWindow::isIgnoringInteractionEvents() const {
  // A presented screen's view lies directly in the window.
  for (const auto& v : subviews())
    if (auto c = v->viewController(); c && (c->isBeingPresented() || c->isBeingDismissed())) return true;
  return false;
}

void UIWindow::keepPresenter(const std::shared_ptr<UIViewController>& presenter) {
  // Null and already-kept presenters are ignored, so each appears once.
  if (presenter && std::find(presenters_.begin(), presenters_.end(), presenter) == presenters_.end())
    presenters_.push_back(presenter);
}

void UIWindow::releasePresenter(const UIViewController* presenter) {
  std::erase_if(presenters_, [presenter](const auto& p) { return p.get() == presenter; });
}

// ---------------------------------------------------------------- touches

void UIWindow::touchDown(int finger, CGPoint point) { inject(finger, UITouchPhase::Began, point); }
void UIWindow::touchMove(int finger, CGPoint point) { inject(finger, UITouchPhase::Moved, point); }
void UIWindow::touchUp(int finger, CGPoint point) { inject(finger, UITouchPhase::Ended, point); }
// Cancelling a finger that is not down is ignored; the touch ends where it last was.
void UIWindow::touchCancel(int finger) {
  auto it = active_.find(finger);
  if (it == active_.end()) return;
  inject(finger, UITouchPhase::Cancelled, it->second->location_);
}

void UIWindow::inject(int finger, UITouchPhase phase, CGPoint point) {
  double now = Clock::current()->monotonic();
  std::shared_ptr<UITouch> touch;
  auto it = active_.find(finger);
  if (phase == UITouchPhase::Began) {
    // A second down for a finger already down, or any later phase for a finger not down, is
    // dropped.
    if (it != active_.end()) return;  // that finger is already down
    touch = std::make_shared<UITouch>();
    touch->id_ = nextTouchId_++;
    touch->location_ = touch->previous_ = point;
    active_[finger] = touch;
  } else {
    if (it == active_.end()) return;
    touch = it->second;
    touch->previous_ = touch->location_;
    touch->location_ = point;
  }
  touch->phase_ = phase;
  touch->timestamp_ = now;
  UIEvent event;
  event.timestamp_ = now;
  // The event carries every active touch in finger order; all but the injected one are reset to
  // Stationary, so sendEvent only acts on the one that changed.
  for (auto& [f, t] : active_) {
    if (t != touch) t->phase_ = UITouchPhase::Stationary;
    event.touches_.push_back(t);
  }
  sendEvent(event);
  // The finger is forgotten only after dispatch, so the ending touch is still in the event.
  if (phase == UITouchPhase::Ended || phase == UITouchPhase::Cancelled) active_.erase(finger);
}

void UIWindow::beginTouch(const std::shared_ptr<UITouch>& touch) {
  auto self = std::static_pointer_cast<UIWindow>(shared_from_this());
  touch->window_ = self;
  // Multi-tap: a touch soon after the last tap, close to it, counts on.
  bool repeat =
      lastTapTime_ >= 0 && touch->timestamp_ - lastTapTime_ <= kMultiTapInterval &&
      std::hypot(touch->location_.x - lastTapLocation_.x, touch->location_.y - lastTapLocation_.y) <= kMultiTapDistance;
  touch->tapCount_ = repeat ? lastTapCount_ + 1 : 1;
  // Held input: the touch keeps no view and no recognizer for its whole life.
  if (isIgnoringInteractionEvents()) return;
  auto view = hitTest(touch->location_, nullptr);
  touch->view_ = view;
  for (auto v = view; v; v = v->superview()) {
    // Iterates a copy, since a delegate call may change the view's recognizer list.
    for (auto& r : std::vector<std::shared_ptr<UIGestureRecognizer>>(v->gestureRecognizers())) {
      // Skips disabled, failed or cancelled recognizers and ended ones still holding touches; an
      // ended recognizer with no touches left can take new ones.
      if (!r->isEnabled() || r->state_ == UIGestureRecognizerState::Failed ||
          r->state_ == UIGestureRecognizerState::Cancelled ||
          (r->state_ == UIGestureRecognizerState::Ended && !r->touches_.empty()))
        continue;
      if (auto d = r->delegate(); d && !d->gestureRecognizerShouldReceiveTouch(*r, *touch)) continue;
      r->touches_.push_back(touch);
      touch->recognizers_.push_back(r);
      arena_->add(r);
    }
  }
}

void UIWindow::sendEvent(UIEvent& event) {
  // Keeps the window alive for the whole dispatch, in case a callback drops its last owner.
  auto keep = shared_from_this();
  std::map<UITouchPhase, UITouchSet> byPhase;
  for (auto& t : event.touches_) {
    if (t->phase_ == UITouchPhase::Began) beginTouch(t);
    if (t->phase_ != UITouchPhase::Stationary) byPhase[t->phase_].push_back(t);
  }
  // Recognizers first, in the order they joined.
  std::vector<std::shared_ptr<UIGestureRecognizer>> members = arena_->members();
  for (auto& r : members) {
    auto mine = [&](UITouchPhase phase) {
      UITouchSet out;
      for (auto& t : byPhase[phase])
        if (std::find(r->touches_.begin(), r->touches_.end(), t) != r->touches_.end()) out.push_back(t);
      return out;
    };
    UITouchSet began = mine(UITouchPhase::Began), moved = mine(UITouchPhase::Moved), ended = mine(UITouchPhase::Ended),
               cancelled = mine(UITouchPhase::Cancelled);
    // Checked before each call, so a recognizer that fails or ends on touchesBegan gets no later
    // phase from the same event.
    auto live = [&] {
      auto s = r->state_;
      return s == UIGestureRecognizerState::Possible || s == UIGestureRecognizerState::Began ||
             s == UIGestureRecognizerState::Changed;
    };
    if (!began.empty() && live()) r->touchesBegan(began, &event);
    if (!moved.empty() && live()) r->touchesMoved(moved, &event);
    if (!ended.empty() && live()) r->touchesEnded(ended, &event);
    if (!cancelled.empty() && live()) r->touchesCancelled(cancelled, &event);
    UITouchSet gone = ended;
    gone.insert(gone.end(), cancelled.begin(), cancelled.end());
    if (!gone.empty()) {
      // The location is taken while the leaving touches are still counted, then retaken from the
      // remaining ones, so lifting the last finger leaves its final location.
      r->lastLocation_ = r->locationInView(nullptr);
      for (auto& t : gone) r->touches_.erase(std::remove(r->touches_.begin(), r->touches_.end(), t), r->touches_.end());
      if (!r->touches_.empty()) r->lastLocation_ = r->locationInView(nullptr);
    }
  }
  // Then the views.
  for (UITouchPhase phase : {UITouchPhase::Began, UITouchPhase::Moved, UITouchPhase::Ended, UITouchPhase::Cancelled})
    deliverToViews(phase, byPhase[phase], event);
  // With several touches ending together, the last in finger order becomes the reference tap.
  for (auto& t : byPhase[UITouchPhase::Ended]) {
    lastTapTime_ = t->timestamp_;
    lastTapLocation_ = t->location_;
    lastTapCount_ = t->tapCount_;
  }
  arena_->sweep(false);
}

void UIWindow::deliverToViews(UITouchPhase phase, const UITouchSet& touches, UIEvent& event, bool cancelling) {
  std::vector<std::pair<std::shared_ptr<UIView>, UITouchSet>> groups;
  for (auto& t : touches) {
    auto v = t->view();
    // Touches with no view or cut off from views are skipped, except when cancelling.
    if (!v || (!t->deliverToView_ && !cancelling)) continue;
    // Records that the view saw the start, so a later cancel goes only to views that got Began.
    if (phase == UITouchPhase::Began) t->viewBegan_ = true;
    // Groups touches by view in first-seen order, one call per view and phase.
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& p) { return p.first == v; });
    if (g == groups.end()) groups.push_back({v, {t}});
    else g->second.push_back(t);
  }
  for (auto& [v, set] : groups) {
    switch (phase) {
      case UITouchPhase::Began: v->touchesBegan(set, &event); break;
      case UITouchPhase::Moved: v->touchesMoved(set, &event); break;
      case UITouchPhase::Ended: v->touchesEnded(set, &event); break;
      case UITouchPhase::Cancelled: v->touchesCancelled(set, &event); break;
      default: break;
    }
  }
}

void UIWindow::cancelViewTouches(const UITouchSet& touches) {
  UITouchSet cancelled;
  for (auto& t : touches) {
    // Each touch is cut off at most once; one whose view never got Began is cut off silently.
    if (!t->deliverToView_) continue;
    t->deliverToView_ = false;
    if (t->viewBegan_) cancelled.push_back(t);
  }
  if (cancelled.empty()) return;
  UIEvent event;
  event.timestamp_ = Clock::current()->monotonic();
  event.touches_ = cancelled;
  deliverToViews(UITouchPhase::Cancelled, cancelled, event, true);
}

}  // namespace platform
