#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/UIView.h"

namespace platform {

// Control states, a bit set (the platform's values).
using UIControlState = unsigned long;
inline constexpr UIControlState UIControlStateNormal = 0;
inline constexpr UIControlState UIControlStateHighlighted = 1u << 0;
inline constexpr UIControlState UIControlStateDisabled = 1u << 1;
inline constexpr UIControlState UIControlStateSelected = 1u << 2;

// Control events, a bit set (the platform's values).
using UIControlEvents = unsigned long;
inline constexpr UIControlEvents UIControlEventTouchDown = 1u << 0;
inline constexpr UIControlEvents UIControlEventTouchDownRepeat = 1u << 1;
inline constexpr UIControlEvents UIControlEventTouchDragInside = 1u << 2;
inline constexpr UIControlEvents UIControlEventTouchDragOutside = 1u << 3;
inline constexpr UIControlEvents UIControlEventTouchDragEnter = 1u << 4;
inline constexpr UIControlEvents UIControlEventTouchDragExit = 1u << 5;
inline constexpr UIControlEvents UIControlEventTouchUpInside = 1u << 6;
inline constexpr UIControlEvents UIControlEventTouchUpOutside = 1u << 7;
inline constexpr UIControlEvents UIControlEventTouchCancel = 1u << 8;
inline constexpr UIControlEvents UIControlEventValueChanged = 1u << 12;
inline constexpr UIControlEvents UIControlEventEditingDidBegin = 1u << 16;
inline constexpr UIControlEvents UIControlEventEditingChanged = 1u << 17;
inline constexpr UIControlEvents UIControlEventEditingDidEnd = 1u << 18;
inline constexpr UIControlEvents UIControlEventEditingDidEndOnExit = 1u << 19;
inline constexpr UIControlEvents UIControlEventAllTouchEvents = 0x00000FFF;
inline constexpr UIControlEvents UIControlEventAllEditingEvents = 0x000F0000;
inline constexpr UIControlEvents UIControlEventAllEvents = 0xFFFFFFFF;

// A view with enabled, selected and highlighted flags that make up its state, and actions
// sent for control events. A touch that goes down inside highlights it; lifting inside (or
// within 70 points of the bounds, the platform's touch slop) sends touch-up-inside.
class UIControl : public UIView {
 public:
  using Action = std::function<void(const std::shared_ptr<UIControl>& sender, UIEvent* event)>;
  static constexpr CGFloat kTouchSlop = 70;

  explicit UIControl(const CGRect& frame = CGRectZero) : UIView(frame) {}

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);
  bool isTracking() const { return tracking_; }
  bool isTouchInside() const { return touchInside_; }

  // Normal, or the bits of the flags that are set (disabled when not enabled).
  UIControlState state() const;

  // `target` is only an identity for removeTarget (may be null).
  void addTarget(const void* target, Action action, UIControlEvents events);
  // Removes the target's actions for the events (a null target: every target's).
  void removeTarget(const void* target, UIControlEvents events);
  // Whether an action is registered for any of the events.
  bool hasActionsForControlEvents(UIControlEvents events) const;
  void sendActionsForControlEvents(UIControlEvents events, UIEvent* event = nullptr);

  // Tracking hooks for subclasses (the touch in this control's space).
  virtual bool beginTrackingWithTouch(UITouch& touch, UIEvent* event);
  virtual bool continueTrackingWithTouch(UITouch& touch, UIEvent* event);
  virtual void endTrackingWithTouch(UITouch& touch, UIEvent* event);
  virtual void cancelTrackingWithEvent(UIEvent* event);

  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  // An enabled control keeps an ancestor's single tap from taking its touches.
  bool gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) override;
  bool setLayoutValue(const std::string& key, const Value& value) override;

  std::string className() const override { return "UIControl"; }

 protected:
  // A state flag changed (redraw, relayout).
  virtual void stateDidChange() {
    setNeedsDisplay();
    setNeedsLayout();
  }

 private:
  bool insideWithSlop(CGPoint p) const;
  struct Entry {
    const void* target;
    Action action;
    UIControlEvents events;
  };
  std::vector<Entry> actions_;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  bool touchInside_ = false;
};

}  // namespace platform
