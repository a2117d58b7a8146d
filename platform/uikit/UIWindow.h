#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UITouch.h"
#include "platform/uikit/UIView.h"

namespace platform {

class UIViewController;

// The root of a view tree on the screen. The key window receives typed text (through the first
// responder) and is where alerts appear. Touches come in through sendEvent (from a host, or
// from tests through the touch* helpers), are hit-tested, handed to the gesture recognizers of
// the hit view and its ancestors first and then to the hit view. While a screen presented in it
// comes in or goes, touches that begin reach nothing (they still count towards a double tap).
class UIWindow : public UIView {
 public:
  static std::shared_ptr<UIWindow> create(const CGRect& frame);
  explicit UIWindow(const CGRect& frame = CGRectZero);
  ~UIWindow() override;

  void makeKeyWindow();
  // Key window and no longer hidden.
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  std::shared_ptr<UIViewController> rootViewController() const { return rootViewController_; }
  // The controller's view fills the window (flexible width and height), replacing the old root's.
  void setRootViewController(const std::shared_ptr<UIViewController>& controller);

  CGFloat windowLevel() const { return windowLevel_; }
  void setWindowLevel(CGFloat level) { windowLevel_ = level; }

  // Dispatches the event's touches (their phases and locations already set).
  void sendEvent(UIEvent& event);
  // Whether a presentation or dismissal runs in the window: input is held meanwhile, so that what
  // the user aimed at the screen coming or going never reaches the one beneath it (a host drops
  // typing and the wheel too).
  bool isIgnoringInteractionEvents() const;

  // The presenter of a screen presented in this window is kept until the dismissal ends: taken
  // off its own screen beneath meanwhile (popped), it still dismisses what it presented.
  void keepPresenter(const std::shared_ptr<UIViewController>& presenter);
  void releasePresenter(const UIViewController* presenter);

  // One finger per id, at a point of the window's space, timed on the one clock.
  void touchDown(int finger, CGPoint point);
  void touchMove(int finger, CGPoint point);
  void touchUp(int finger, CGPoint point);
  void touchCancel(int finger);
  // Fingers currently down.
  std::size_t activeTouchCount() const { return active_.size(); }
  // Whether a gesture is still being decided with no finger down: a tap waiting for a second one,
  // or one recognized but waiting for another recognizer to fail.
  bool isDecidingGesture() const;

  std::string className() const override { return "UIWindow"; }

 private:
  void inject(int finger, UITouchPhase phase, CGPoint point);
  void beginTouch(const std::shared_ptr<UITouch>& touch);
  void cancelViewTouches(const UITouchSet& touches);
  void deliverToViews(UITouchPhase phase, const UITouchSet& touches, UIEvent& event, bool cancelling = false);

  std::shared_ptr<UIViewController> rootViewController_;
  std::vector<std::shared_ptr<UIViewController>> presenters_;
  CGFloat windowLevel_ = 0;
  std::map<int, std::shared_ptr<UITouch>> active_;
  std::shared_ptr<GestureArena> arena_;
  int nextTouchId_ = 1;
  double lastTapTime_ = -1;
  CGPoint lastTapLocation_;
  unsigned lastTapCount_ = 0;
};

}  // namespace platform
