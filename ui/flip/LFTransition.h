#pragma once

// The base of a view-to-view transition: the two views, the duration, the timing curve, the
// area that animates and what to do with the views once the animation is over.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"

namespace platform {
class UIView;
class UIViewController;
}  // namespace platform

// Bits of a page turn; 0 is a forward, horizontal turn with the normal perspective.
using LFFlipStyle = std::uint64_t;
inline constexpr LFFlipStyle LFFlipStyleDefault = 0;
inline constexpr LFFlipStyle LFFlipStyleReverse = 1;
inline constexpr LFFlipStyle LFFlipStyleVertical = 2;
inline constexpr LFFlipStyle LFFlipStyleInvertedPerspective = 4;

// What a finished transition does with its source and destination views.
enum LFTransitionAction : int {
  LFTransitionActionSwapViews = 0,
  LFTransitionActionToggleHidden = 1,
  LFTransitionActionLeaveViews = 2,
};

// Timing curves of a transition.
enum LFTransitionTimingCurve : int {
  LFTransitionTimingCurveEaseInOut = 0,
  LFTransitionTimingCurveEaseIn = 1,
  LFTransitionTimingCurveEaseOut = 2,
  LFTransitionTimingCurveLinear = 3,
};

// A programming error of a transition, named like the platform's exceptions ("Incomplete
// Implementation", "Invalid Operation"); what() is the reason.
class LFTransitionException : public std::logic_error {
 public:
  LFTransitionException(std::string name, const std::string& reason)
      : std::logic_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string reason() const { return what(); }

 private:
  std::string name_;
};

class LFTransition : public platform::Object {
 public:
  using Completion = std::function<void(bool finished)>;

  LFTransition(std::shared_ptr<platform::UIView> sourceView, std::shared_ptr<platform::UIView> destinationView,
               double duration, int timingCurve, int completionAction);
  ~LFTransition() override;

  static double defaultDuration() { return 0.3; }

  // The media-timing-function name of timingCurve (the default one for unknown values).
  std::string timingCurveFunctionName() const;

  void perform() { perform(nullptr); }
  // Subclasses animate here; the base throws "Incomplete Implementation".
  virtual void perform(Completion completion);
  // Applies the completion action to the views.
  virtual void transitionDidComplete();
  // Takes the source view (and, under a full-screen layout, the area below the status bar)
  // from the outermost ancestor of a controller that is about to present another.
  void setPresentingController(const std::shared_ptr<platform::UIViewController>& controller);

  const std::shared_ptr<platform::UIView>& sourceView() const { return sourceView_; }
  void setSourceView(std::shared_ptr<platform::UIView> v) { sourceView_ = std::move(v); }
  const std::shared_ptr<platform::UIView>& destinationView() const { return destinationView_; }
  void setDestinationView(std::shared_ptr<platform::UIView> v) { destinationView_ = std::move(v); }
  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  const platform::CGRect& rect() const { return rect_; }
  void setRect(const platform::CGRect& r) { rect_ = r; }
  int completionAction() const { return completionAction_; }
  void setCompletionAction(int a) { completionAction_ = a; }
  int timingCurve() const { return timingCurve_; }
  void setTimingCurve(int c) { timingCurve_ = c; }
  // Positive infinity: not set (the subclass picks its own perspective).
  float m34() const { return m34_; }
  void setM34(float m) { m34_ = m; }
  bool isDimissing() const { return dismissing_; }
  void setDismissing(bool d) { dismissing_ = d; }

  std::string className() const override { return "LFTransition"; }

 protected:
  std::shared_ptr<platform::UIView> sourceView_;
  std::shared_ptr<platform::UIView> destinationView_;
  double duration_ = 0;
  platform::CGRect rect_;
  int completionAction_ = LFTransitionActionSwapViews;
  int timingCurve_ = LFTransitionTimingCurveEaseInOut;
  float m34_ = std::numeric_limits<float>::infinity();
  bool dismissing_ = false;
};
