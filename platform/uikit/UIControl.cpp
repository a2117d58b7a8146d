/*
 * Implements a control's state flags, its action table and the touch handling that turns one touch
 * into control events. Each touch callback reads only the first touch of the set. It updates
 * touchInside_, tracking_ and the highlighted flag, calls the matching tracking hook, and then
 * sends events through sendActionsForControlEvents, which calls every registered action whose mask
 * shares a bit with them. The flag setters run stateDidChange only when a value actually changes.
 */
#include "platform/uikit/UIControl.h"

#include <algorithm>

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITouch.h"

namespace platform {

// Returning early on an unchanged value keeps stateDidChange, and its redraw and relayout
// requests, to real changes; the two setters below do the same.
void UIControl::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  stateDidChange();
}
void UIControl::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  stateDidChange();
}
void UIControl::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  stateDidChange();
}

// The bits combine: a highlighted, disabled control gives 1 | 2 = 3.
UIControlState UIControl::state() const {
  UIControlState s = UIControlStateNormal;
  if (highlighted_) s |= UIControlStateHighlighted;
  if (!enabled_) s |= UIControlStateDisabled;
  if (selected_) s |= UIControlStateSelected;
  return s;
}

// An empty action or a zero event mask is dropped. Adding the same target and events twice keeps
// both entries, and both run.
void UIControl::addTarget(const void* target, Action action, UIControlEvents events) {
  if (action && events) actions_.push_back({target, std::move(action), events});
}

void UIControl::removeTarget(const void* target, UIControlEvents events) {
  // Only the given bits are cleared, so an entry for TouchDown | TouchUpInside that is removed for
  // TouchUpInside stays for TouchDown; entries left with no bits are erased below.
  for (auto& e : actions_)
    if (!target || e.target == target) e.events &= ~events;
  actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [](const Entry& e) { return e.events == 0; }),
                 actions_.end());
}

bool UIControl::hasActionsForControlEvents(UIControlEvents events) const {
  return std::any_of(actions_.begin(), actions_.end(), [events](const Entry& e) { return e.events & events; });
}

void UIControl::sendActionsForControlEvents(UIControlEvents events, UIEvent* event) {
  // shared_from_this requires the control to be owned by a std::shared_ptr.
  auto self = std::static_pointer_cast<UIControl>(shared_from_this());
  // Entries that an action adds or removes therefore only affect the next send.
  std::vector<Entry> entries = actions_;  // actions may change the table
  for (auto& e : entries)
    if (e.events & events) e.action(self, event);
}

// By default tracking lasts the whole touch. A subclass that returns false from begin or continue
// stops the later continue and end calls until the next touch begins.
bool UIControl::beginTrackingWithTouch(UITouch&, UIEvent*) { return true; }
bool UIControl::continueTrackingWithTouch(UITouch&, UIEvent*) { return true; }
void UIControl::endTrackingWithTouch(UITouch&, UIEvent*) {}
void UIControl::cancelTrackingWithEvent(UIEvent*) {}

bool UIControl::insideWithSlop(CGPoint p) const {
  // A negative inset grows the rectangle: bounds 0,0,100,40 become -70,-70,240,180, so a finger up
  // to 70 points outside still counts as inside.
  return CGRectContainsPoint(CGRectInset(bounds(), -kTouchSlop, -kTouchSlop), p);
}

void UIControl::touchesBegan(const UITouchSet& touches, UIEvent* event) {
  // A disabled control ignores begin, move and end.
  if (touches.empty() || !enabled_) return;
  auto& touch = *touches.front();
  touchInside_ = true;
  tracking_ = beginTrackingWithTouch(touch, event);
  setHighlighted(true);
  // A repeated tap sends both bits in one call, so an action registered for either bit, or both,
  // runs once.
  sendActionsForControlEvents(
      touch.tapCount() > 1 ? UIControlEventTouchDown | UIControlEventTouchDownRepeat : UIControlEventTouchDown, event);
}

void UIControl::touchesMoved(const UITouchSet& touches, UIEvent* event) {
  if (touches.empty() || !enabled_) return;
  auto& touch = *touches.front();
  bool wasInside = touchInside_;
  touchInside_ = insideWithSlop(touch.locationInView(this));
  setHighlighted(touchInside_);
  if (tracking_) tracking_ = continueTrackingWithTouch(touch, event);
  UIControlEvents e = touchInside_ ? UIControlEventTouchDragInside : UIControlEventTouchDragOutside;
  // Enter or exit is added only when the slop test differs from the previous move; drag-inside or
  // drag-outside is sent on every move.
  if (wasInside != touchInside_) e |= touchInside_ ? UIControlEventTouchDragEnter : UIControlEventTouchDragExit;
  sendActionsForControlEvents(e, event);
}

void UIControl::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  if (touches.empty() || !enabled_) return;
  auto& touch = *touches.front();
  // Only the final position decides between touch-up-inside and touch-up-outside, whatever
  // happened during the drag.
  touchInside_ = insideWithSlop(touch.locationInView(this));
  if (tracking_) endTrackingWithTouch(touch, event);
  tracking_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(touchInside_ ? UIControlEventTouchUpInside : UIControlEventTouchUpOutside, event);
  touchInside_ = false;
}

void UIControl::touchesCancelled(const UITouchSet&, UIEvent* event) {
  // Cancellation has no enabled check, so a control disabled during a touch still clears its
  // tracking and highlight here.
  if (tracking_) cancelTrackingWithEvent(event);
  tracking_ = false;
  touchInside_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(UIControlEventTouchCancel, event);
}

bool UIControl::gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) {
  auto tap = dynamic_cast<UITapGestureRecognizer*>(&recognizer);
  // A one-tap, one-finger recognizer on another view is refused while this enabled control has
  // touch-up-inside actions, so the tap reaches the control instead.
  if (tap && enabled_ && recognizer.view().get() != this && tap->numberOfTapsRequired() == 1 &&
      tap->numberOfTouchesRequired() == 1 && hasActionsForControlEvents(UIControlEventTouchUpInside))
    return false;
  return UIView::gestureRecognizerShouldBegin(recognizer);
}

bool UIControl::setLayoutValue(const std::string& key, const Value& value) {
  // A recognised key returns true even when the value is not a boolean, so the value is consumed
  // and ignored rather than passed on to UIView.
  if (key == "enabled") {
    if (auto b = layout::boolean(value)) setEnabled(*b);
    return true;
  }
  if (key == "selected") {
    if (auto b = layout::boolean(value)) setSelected(*b);
    return true;
  }
  if (key == "highlighted") {
    if (auto b = layout::boolean(value)) setHighlighted(*b);
    return true;
  }
  return UIView::setLayoutValue(key, value);
}

}  // namespace platform
