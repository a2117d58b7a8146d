#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/uikit/UITouch.h"

namespace platform {

class UIView;
class Timer;
class GestureArena;

enum class UIGestureRecognizerState : int {
  Possible = 0,
  Began = 1,
  Changed = 2,
  Ended = 3,
  Recognized = 3,
  Cancelled = 4,
  Failed = 5,
};

class UIGestureRecognizer;

// Optional answers of a recognizer's delegate; the defaults are what an absent answer means.
class UIGestureRecognizerDelegate {
 public:
  virtual ~UIGestureRecognizerDelegate() = default;
  virtual bool gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) {
    (void)recognizer;
    return true;
  }
  virtual bool gestureRecognizerShouldReceiveTouch(UIGestureRecognizer& recognizer, UITouch& touch) {
    (void)recognizer;
    (void)touch;
    return true;
  }
  virtual bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(UIGestureRecognizer& recognizer,
                                                                                   UIGestureRecognizer& other) {
    (void)recognizer;
    (void)other;
    return false;
  }
};

// Recognizes a gesture from the touches of its view (and the view's subviews). Touches reach
// recognizers before the hit view; a recognizer that begins (or recognizes a discrete gesture)
// makes the others of the same touches fail unless either delegate allows them together, and
// with cancelsTouchesInView cancels the view's touches. One that requires others to fail waits
// until they have. Discrete recognizers go Possible -> Recognized (Ended) or Failed; continuous
// ones Possible -> Began -> Changed... -> Ended or Cancelled. The action runs for Began,
// Changed, Recognized/Ended and Cancelled. Subclasses drive state through setState() from
// their touch methods and return to Possible in reset().
class UIGestureRecognizer : public Object {
 public:
  using Action = std::function<void(UIGestureRecognizer& recognizer)>;

  UIGestureRecognizer() = default;
  explicit UIGestureRecognizer(Action action) { addTarget(nullptr, std::move(action)); }
  ~UIGestureRecognizer() override;

  // `target` is only an identity for removeTarget.
  void addTarget(const void* target, Action action);
  void removeTarget(const void* target);

  UIGestureRecognizerState state() const { return state_; }
  void setState(UIGestureRecognizerState state);

  std::shared_ptr<UIView> view() const { return view_.lock(); }
  bool isEnabled() const { return enabled_; }
  // Disabling a recognizer in the middle of a gesture cancels (or fails) it.
  void setEnabled(bool enabled);
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  bool delaysTouchesBegan() const { return delaysTouchesBegan_; }
  void setDelaysTouchesBegan(bool delays) { delaysTouchesBegan_ = delays; }
  bool delaysTouchesEnded() const { return delaysTouchesEnded_; }
  void setDelaysTouchesEnded(bool delays) { delaysTouchesEnded_ = delays; }
  std::shared_ptr<UIGestureRecognizerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UIGestureRecognizerDelegate> delegate) { delegate_ = std::move(delegate); }

  // This recognizer recognizes only once `other` has failed; it fails when `other` recognizes.
  void requireGestureRecognizerToFail(const std::shared_ptr<UIGestureRecognizer>& other);
  // For subclasses: whether `other`, taking part in the same touches, has to wait for this one
  // to fail (as if it had called requireGestureRecognizerToFail with it).
  virtual bool shouldBeRequiredToFailByGestureRecognizer(const UIGestureRecognizer& other) const {
    (void)other;
    return false;
  }

  // The centroid of the touches (the last one after they lifted), in the view's space.
  CGPoint locationInView(const UIView* view) const;
  std::size_t numberOfTouches() const { return touches_.size(); }
  CGPoint locationOfTouch(std::size_t index, const UIView* view) const;

  // For subclasses: the touches of this recognizer, as the window delivers them.
  virtual void touchesBegan(const UITouchSet& touches, UIEvent* event);
  virtual void touchesMoved(const UITouchSet& touches, UIEvent* event);
  virtual void touchesEnded(const UITouchSet& touches, UIEvent* event);
  virtual void touchesCancelled(const UITouchSet& touches, UIEvent* event);
  // Back to the start; called after the gesture ended, failed or was cancelled.
  virtual void reset() {}
  // Stops delivering the touch to this recognizer.
  void ignoreTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event);
  // Whether the recognizer still waits for touches to come (a multi-tap between taps).
  virtual bool isWaitingForMoreTouches() const { return false; }

  std::string className() const override { return "UIGestureRecognizer"; }

 private:
  friend class UIView;
  friend class GestureArena;
  friend class UIWindow;
  friend class UITapGestureRecognizer;
  void attachToView(const std::shared_ptr<UIView>& view) { view_ = view; }
  bool shouldBegin();
  void transition(UIGestureRecognizerState state);
  void sendActions();
  void resetInternal();
  bool waitsOnFailures() const;
  // The recognizers this one waits for: those it was told to, and those of its touches that ask.
  std::vector<std::shared_ptr<UIGestureRecognizer>> failureRequirements() const;
  bool requiresFailureOf(const UIGestureRecognizer& other) const;

  struct Target {
    const void* target;
    Action action;
  };
  std::vector<Target> targets_;
  UIGestureRecognizerState state_ = UIGestureRecognizerState::Possible;
  UIGestureRecognizerState pendingState_ = UIGestureRecognizerState::Possible;  // waiting on failures
  std::weak_ptr<UIView> view_;
  std::weak_ptr<UIGestureRecognizerDelegate> delegate_;
  std::vector<std::weak_ptr<UIGestureRecognizer>> requiredToFail_;
  UITouchSet touches_;
  CGPoint lastLocation_;
  std::weak_ptr<GestureArena> arena_;
  bool enabled_ = true;
  bool cancelsTouchesInView_ = true;
  bool delaysTouchesBegan_ = false;
  bool delaysTouchesEnded_ = true;
};

class UITapGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  ~UITapGestureRecognizer() override;
  // Longest pause between the taps of a multi-tap, and the furthest a finger may move.
  static constexpr double kMaximumTapInterval = 0.35;
  static constexpr CGFloat kAllowableMovement = 10;

  unsigned numberOfTapsRequired() const { return taps_; }
  void setNumberOfTapsRequired(unsigned n) { taps_ = n == 0 ? 1 : n; }
  unsigned numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(unsigned n) { touchesRequired_ = n == 0 ? 1 : n; }

  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  void reset() override;
  bool isWaitingForMoreTouches() const override {
    return tapsSoFar_ > 0 && state() == UIGestureRecognizerState::Possible;
  }
  std::string className() const override { return "UITapGestureRecognizer"; }

 private:
  void cancelTimer();
  unsigned taps_ = 1;
  unsigned touchesRequired_ = 1;
  unsigned tapsSoFar_ = 0;
  std::size_t maxTouches_ = 0;
  CGPoint start_;
  std::shared_ptr<Timer> timer_;
};

class UIPanGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  // Movement before a pan begins.
  static constexpr CGFloat kHysteresis = 10;
  // Velocity is measured over the movement of this last stretch of time.
  static constexpr double kVelocityWindow = 0.1;

  std::size_t minimumNumberOfTouches() const { return minTouches_; }
  void setMinimumNumberOfTouches(std::size_t n) { minTouches_ = n; }
  std::size_t maximumNumberOfTouches() const { return maxTouches_; }
  void setMaximumNumberOfTouches(std::size_t n) { maxTouches_ = n; }

  // Movement since the touch went down (or since setTranslation), in the view's space.
  CGPoint translationInView(const UIView* view) const;
  void setTranslation(CGPoint translation, const UIView* view);
  // Points per second in the view's space, from the recent movement on the clock.
  CGPoint velocityInView(const UIView* view) const;

  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  void reset() override;
  std::string className() const override { return "UIPanGestureRecognizer"; }

 private:
  struct Sample {
    double time;
    CGPoint location;  // window space
  };
  std::size_t minTouches_ = 1;
  std::size_t maxTouches_ = std::numeric_limits<std::size_t>::max();
  CGPoint start_;  // window space
  CGPoint base_;   // translation at start_, in window space
  bool started_ = false;
  std::vector<Sample> samples_;
};

using UISwipeGestureRecognizerDirection = unsigned;
inline constexpr UISwipeGestureRecognizerDirection UISwipeGestureRecognizerDirectionRight = 1u << 0;
inline constexpr UISwipeGestureRecognizerDirection UISwipeGestureRecognizerDirectionLeft = 1u << 1;
inline constexpr UISwipeGestureRecognizerDirection UISwipeGestureRecognizerDirectionUp = 1u << 2;
inline constexpr UISwipeGestureRecognizerDirection UISwipeGestureRecognizerDirectionDown = 1u << 3;

class UISwipeGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  // A swipe covers this distance along its direction within the time, staying within half
  // that distance across it.
  static constexpr CGFloat kMinimumDistance = 50;
  static constexpr double kMaximumDuration = 0.5;

  UISwipeGestureRecognizerDirection direction() const { return direction_; }
  void setDirection(UISwipeGestureRecognizerDirection d) { direction_ = d; }
  unsigned numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(unsigned n) { touchesRequired_ = n == 0 ? 1 : n; }

  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  std::string className() const override { return "UISwipeGestureRecognizer"; }

 private:
  UISwipeGestureRecognizerDirection direction_ = UISwipeGestureRecognizerDirectionRight;
  unsigned touchesRequired_ = 1;
  CGPoint start_;
  double startTime_ = 0;
};

class UILongPressGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  ~UILongPressGestureRecognizer() override;

  double minimumPressDuration() const { return minimumPressDuration_; }
  void setMinimumPressDuration(double seconds) { minimumPressDuration_ = seconds; }
  CGFloat allowableMovement() const { return allowableMovement_; }
  void setAllowableMovement(CGFloat points) { allowableMovement_ = points; }
  unsigned numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(unsigned n) { touchesRequired_ = n == 0 ? 1 : n; }

  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  void reset() override;
  std::string className() const override { return "UILongPressGestureRecognizer"; }

 private:
  void cancelTimer();
  double minimumPressDuration_ = 0.5;
  CGFloat allowableMovement_ = 10;
  unsigned touchesRequired_ = 1;
  CGPoint start_;
  std::shared_ptr<Timer> timer_;
};

// The recognizers taking part in the touches of one window, from the first touch down until
// each of them has finished. Internal to UIWindow and the recognizers.
class GestureArena : public std::enable_shared_from_this<GestureArena> {
 public:
  explicit GestureArena(std::function<void(const UITouchSet&)> cancelViewTouches)
      : cancelViewTouches_(std::move(cancelViewTouches)) {}
  void add(const std::shared_ptr<UIGestureRecognizer>& r);
  bool contains(const UIGestureRecognizer* r) const;
  const std::vector<std::shared_ptr<UIGestureRecognizer>>& members() const { return members_; }
  // A recognizer wants to begin or recognize: whether another one already holds the touches.
  bool blocked(const UIGestureRecognizer& r) const;
  void recognized(UIGestureRecognizer& r);
  void failed(UIGestureRecognizer& r);
  // Resets and drops the recognizers that are done (all of them when `all`).
  void sweep(bool all);
  // Whether a member is still waiting: for more taps, or for others to fail.
  bool deciding() const;

 private:
  static bool simultaneous(UIGestureRecognizer& a, UIGestureRecognizer& b);
  std::vector<std::shared_ptr<UIGestureRecognizer>> members_;
  std::function<void(const UITouchSet&)> cancelViewTouches_;
};

}  // namespace platform
