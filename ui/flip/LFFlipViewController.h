#pragma once

// A container that shows one page (a child controller) at a time and turns to the page before
// or after with a page-turn along a horizontal or vertical axis. Pages come from a data source;
// the user turns them by tapping or panning in a 44-point zone at either end of the axis or by
// swiping, and dragging past the last page makes it bounce back. Every turn a gesture or a
// page-turn request started is told to the delegate and announced with
// LFFlipViewControllerDidFinishAnimatingNotification; a bounce is neither.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Timer.h"
#include "platform/graphics/Geometry.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIViewController.h"
#include "ui/flip/LFFlipTransition.h"
#include "ui/flip/LFPartImageCache.h"

enum LFFlipViewControllerOrientation : int {
  LFFlipViewControllerOrientationHorizontal = 0,
  LFFlipViewControllerOrientationVertical = 1,
};

enum LFFlipViewControllerDirection : int {
  LFFlipViewControllerDirectionForward = 0,
  LFFlipViewControllerDirectionReverse = 1,
};

// Posted after every turn started by a tap, a swipe, a pan or a page-turn request, with the
// container as object and the user info keys below.
extern const char* const LFFlipViewControllerDidFinishAnimatingNotification;
inline constexpr const char* kLFAnimationFinishedKey = "LFAnimationFinished";
inline constexpr const char* kLFTransitionCompletedKey = "LFTransitionCompleted";
inline constexpr const char* kLFPreviousControllerKey = "LFPreviousController";
inline constexpr const char* kLFNewControllerKey = "LFNewController";

class LFFlipViewController;

class LFFlipViewControllerDataSource {
 public:
  virtual ~LFFlipViewControllerDataSource() = default;
  // The page before / after the given one, or nullptr when there is none.
  virtual std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerBeforeViewController(
      LFFlipViewController& flipViewController, const std::shared_ptr<platform::UIViewController>& viewController) = 0;
  virtual std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerAfterViewController(
      LFFlipViewController& flipViewController, const std::shared_ptr<platform::UIViewController>& viewController) = 0;
};

class LFFlipViewControllerDelegate {
 public:
  virtual ~LFFlipViewControllerDelegate() = default;
  virtual void flipViewControllerDidFinishAnimating(LFFlipViewController& flipViewController, bool finished,
                                                    const std::shared_ptr<platform::UIViewController>& previous,
                                                    bool completed) {
    (void)flipViewController, (void)finished, (void)previous, (void)completed;
  }
  // The flip axis for a new interface orientation; nullopt: not implemented (the axis stays).
  virtual std::optional<LFFlipViewControllerOrientation> flipViewControllerOrientationForInterfaceOrientation(
      LFFlipViewController& flipViewController, platform::UIInterfaceOrientation orientation) {
    (void)flipViewController, (void)orientation;
    return std::nullopt;
  }
};

class LFFlipViewController : public platform::UIViewController, public platform::UIGestureRecognizerDelegate {
 public:
  using Completion = std::function<void(bool finished)>;

  // Width of the tap and pan zones at both ends of the flip axis, in points.
  static constexpr double kEdgeZone = 44;
  // Flings faster than this (points per second) finish or cancel a dragged turn at once.
  static constexpr double kEscapeVelocity = 650;
  // Releases faster than this decide by their direction rather than by the page reached.
  static constexpr double kReleaseVelocity = 125;
  static constexpr double kFlipDuration = 0.5;
  // How long a page stays after a turn before the memory freed meanwhile is handed back.
  static constexpr double kQuietBeforeRelease = 0.25;

  explicit LFFlipViewController(LFFlipViewControllerOrientation orientation);
  ~LFFlipViewController() override;

  void viewDidLoad() override;
  bool shouldAutorotateToInterfaceOrientation(platform::UIInterfaceOrientation orientation) const override;
  void willRotateToInterfaceOrientation(platform::UIInterfaceOrientation orientation, double duration) override;

  // Shows a page, turning to it when animated and a page is already shown.
  void setViewController(const std::shared_ptr<platform::UIViewController>& page, int direction, bool animated,
                         Completion completion);
  void setViewController(const std::shared_ptr<platform::UIViewController>& page, int direction,
                         const platform::CGRect& frame, bool animated, Completion completion);
  // Page-turn requests (a bounce when there is no such page).
  void gotoPreviousPage();
  void gotoNextPage();
  // Starts a pan-driven turn; false without a data source.
  bool startFlipWithDirection(int direction);
  void startFlipToViewController(const std::shared_ptr<platform::UIViewController>& destination,
                                 const std::shared_ptr<platform::UIViewController>& source, int direction);
  // Renders ahead, one part a call, the half-page images that a turn in the direction from the
  // page shown (or being turned to) to `page` will show, so that the frame starting that turn
  // only lays them out. An image is used only while its page stays exactly as it was rendered.
  // False when nothing was left to render or the pages cannot be rendered ahead.
  bool prerenderTurnTo(const std::shared_ptr<platform::UIViewController>& page, int direction);
  const LFPartImageCache& turnImages() const { return turnImages_; }
  // Turn progress (0...2) of a finger position in the container's view.
  double progressFromPosition(platform::CGPoint position) const;
  // Animates the rest of a pan-driven turn; the block runs once the turn has ended.
  void finishPan(bool shouldFallBack) { finishPan(shouldFallBack, nullptr); }
  void finishPan(bool shouldFallBack, Completion completeBlock);
  void endFlipAnimation(bool finished, bool transitionCompleted, Completion completion);

  // Recognizer actions.
  void handleTap(platform::UIGestureRecognizer& recognizer);
  void handleSwipePrev(platform::UIGestureRecognizer& recognizer);
  void handleSwipeNext(platform::UIGestureRecognizer& recognizer);
  virtual void handlePan(platform::UIGestureRecognizer& recognizer);

  // UIGestureRecognizerDelegate
  bool gestureRecognizerShouldReceiveTouch(platform::UIGestureRecognizer& recognizer,
                                           platform::UITouch& touch) override;
  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
      platform::UIGestureRecognizer& recognizer, platform::UIGestureRecognizer& other) override;

  // --- state
  LFFlipViewControllerOrientation orientation() const { return orientation_; }
  void setOrientation(LFFlipViewControllerOrientation o) { orientation_ = o; }
  std::shared_ptr<LFFlipViewControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<LFFlipViewControllerDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<LFFlipViewControllerDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<LFFlipViewControllerDataSource> d) { dataSource_ = std::move(d); }
  const std::shared_ptr<platform::UIViewController>& childViewController() const { return childViewController_; }
  void setChildViewController(std::shared_ptr<platform::UIViewController> c) { childViewController_ = std::move(c); }
  // The page shown.
  const std::shared_ptr<platform::UIViewController>& viewController() const { return childViewController_; }
  // Swipe-next, swipe-previous, tap, pan.
  const std::vector<std::shared_ptr<platform::UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
  bool gesturesAdded() const { return gesturesAdded_; }
  bool isGestureDriven() const { return gestureDriven_; }
  void setGestureDriven(bool v) { gestureDriven_ = v; }
  bool isPanning() const { return panning_; }
  void setPanning(bool panning);
  bool isRubberbanding() const { return rubberbanding_; }
  void setRubberbanding(bool v) { rubberbanding_ = v; }
  const std::shared_ptr<LFFlipTransition>& flipTransition() const { return flipTransition_; }
  platform::CGPoint panStart() const { return panStart_; }
  void setPanStart(platform::CGPoint p) { panStart_ = p; }
  platform::CGPoint lastPanPosition() const { return lastPanPosition_; }
  void setLastPanPosition(platform::CGPoint p) { lastPanPosition_ = p; }
  bool animationDidStartAsPan() const { return animationDidStartAsPan_; }
  int direction() const { return direction_; }
  const std::shared_ptr<platform::UIViewController>& sourceController() const { return sourceController_; }
  const std::shared_ptr<platform::UIViewController>& destinationController() const { return destinationController_; }
  bool isAnimating() const { return flipTransition_ != nullptr; }
  bool isFlipFrontPage() const { return flipTransition_ && flipTransition_->stage() == 0; }

  std::string className() const override { return "LFFlipViewController"; }

 protected:
  // The flip-axis coordinate of a point and the axis length of the view.
  double axisCoordinate(platform::CGPoint p) const;
  double axisLength() const;
  // The recognizer's velocity along the flip axis in the view, 0 when it moves more across it.
  double axisVelocity(platform::UIGestureRecognizer& recognizer, const platform::UIView* view) const;
  // Whether a fling at the velocity (along the axis) cancels the turn, and whether a release
  // does (the page reached decides unless the release is fast; a bounce always falls back).
  bool flingFallsBack(double velocity) const;
  bool releaseFallsBack(double velocity) const;
  std::shared_ptr<LFFlipViewController> selfPtr();
  // A drag that ends without having started a turn.
  void cancelPan();
  std::weak_ptr<LFFlipViewController> weakSelf();

 private:
  void addGestures();
  void gotoPage(int direction);
  // Readies memory for the bitmaps of the next page never shown (see BitmapMemory), in screens
  // of the main screen's size.
  void prepareForNewPage(int screens);
  // Once a turn has ended and the turn after it is rendered ahead, nothing is made until the
  // next turn: when no turn follows for a moment (a page being read), the memory freed
  // meanwhile goes back to the system; the next turn readies its own.
  void releaseMemoryWhenQuiet();

  LFFlipViewControllerOrientation orientation_;
  std::weak_ptr<LFFlipViewControllerDelegate> delegate_;
  std::weak_ptr<LFFlipViewControllerDataSource> dataSource_;
  std::shared_ptr<platform::UIViewController> childViewController_;
  std::vector<std::shared_ptr<platform::UIGestureRecognizer>> recognizers_;
  bool gesturesAdded_ = false;
  bool gestureDriven_ = false;
  bool panning_ = false;
  bool rubberbanding_ = false;
  std::shared_ptr<LFFlipTransition> flipTransition_;
  platform::CGPoint panStart_, lastPanPosition_;
  bool animationDidStartAsPan_ = false;
  int direction_ = LFFlipViewControllerDirectionForward;
  std::shared_ptr<platform::UIViewController> sourceController_, destinationController_;
  LFPartImageCache turnImages_;
  bool nextTurnReady_ = false;
  bool memoryReleased_ = true;  // before the first turn, what viewDidLoad readied is still to come
  std::shared_ptr<platform::Timer> releaseTimer_;
};
