#pragma once

#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/uikit/UIResponder.h"

namespace platform {

class UIView;
class UIWindow;
class UIGestureRecognizer;

enum class UITouchPhase : int { Began = 0, Moved = 1, Stationary = 2, Ended = 3, Cancelled = 4 };

// One finger on the screen, from touch-down to lift-off. Locations are kept in window space
// and converted on request. Timestamps are the one clock's monotonic seconds.
class UITouch : public Object {
 public:
  UITouchPhase phase() const { return phase_; }
  double timestamp() const { return timestamp_; }
  unsigned tapCount() const { return tapCount_; }
  std::shared_ptr<UIView> view() const { return view_.lock(); }
  std::shared_ptr<UIWindow> window() const { return window_.lock(); }
  // In the view's space (a null view: the window's).
  CGPoint locationInView(const UIView* view) const;
  CGPoint previousLocationInView(const UIView* view) const;
  // The recognizers the touch is delivered to.
  std::vector<std::shared_ptr<UIGestureRecognizer>> gestureRecognizers() const;

  std::string className() const override { return "UITouch"; }

 private:
  friend class UIWindow;
  UITouchPhase phase_ = UITouchPhase::Began;
  double timestamp_ = 0;
  unsigned tapCount_ = 1;
  CGPoint location_;
  CGPoint previous_;
  std::weak_ptr<UIView> view_;
  std::weak_ptr<UIWindow> window_;
  std::vector<std::weak_ptr<UIGestureRecognizer>> recognizers_;
  bool deliverToView_ = true;  // false once a recognizer cancelled the view's touches
  bool viewBegan_ = false;     // the view has seen the touch begin
  int id_ = 0;
};

enum class UIEventType : int { Touches = 0, Motion = 1, RemoteControl = 2 };

// The touches of one moment.
class UIEvent {
 public:
  UIEventType type() const { return UIEventType::Touches; }
  double timestamp() const { return timestamp_; }
  const UITouchSet& allTouches() const { return touches_; }
  // The touches of the event that belong to the view.
  UITouchSet touchesForView(const UIView* view) const;

 private:
  friend class UIWindow;
  double timestamp_ = 0;
  UITouchSet touches_;
};

}  // namespace platform
