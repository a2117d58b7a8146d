#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Date.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIWindow.h"

class ProgressOverlay;

using ProgressOverlayMode = int;
inline constexpr ProgressOverlayMode ProgressOverlayModeIndeterminate = 0;  // activity spinner
inline constexpr ProgressOverlayMode ProgressOverlayModeDeterminate = 1;    // pie
inline constexpr ProgressOverlayMode ProgressOverlayModeDeterminateHorizontalBar = 2;
inline constexpr ProgressOverlayMode ProgressOverlayModeAnnularDeterminate = 3;  // ring
inline constexpr ProgressOverlayMode ProgressOverlayModeCustomView = 4;
inline constexpr ProgressOverlayMode ProgressOverlayModeText = 5;  // labels only

using ProgressOverlayAnimation = int;
inline constexpr ProgressOverlayAnimation ProgressOverlayAnimationFade = 0;
inline constexpr ProgressOverlayAnimation ProgressOverlayAnimationZoom = 1;  // in from 1.5x, out to 0.5x
inline constexpr ProgressOverlayAnimation ProgressOverlayAnimationZoomOut = 1;
inline constexpr ProgressOverlayAnimation ProgressOverlayAnimationZoomIn = 2;  // in from 0.5x, out to 1.5x

class ProgressOverlayDelegate {
 public:
  virtual ~ProgressOverlayDelegate() = default;
  virtual void hudWasHidden(ProgressOverlay& hud) { (void)hud; }
};

// A modal status overlay: covers its superview (touches stop at it) and draws a translucent
// rounded box in its centre with an indicator above a one-line label and a details label. It
// fades or zooms in and out, can wait a grace time before showing and stay a minimum time once
// shown, and can run work in the background while it shows, hiding when the work ends.
// A main-thread view; property changes from other threads are applied on the main thread.
class ProgressOverlay : public platform::UIView {
 public:
  static constexpr double kAnimationDuration = 0.3;
  static constexpr double kPadding = 4;

  static std::shared_ptr<ProgressOverlay> create(const platform::CGRect& frame);
  static std::shared_ptr<ProgressOverlay> createWithView(const std::shared_ptr<platform::UIView>& view);
  static std::shared_ptr<ProgressOverlay> createWithWindow(const std::shared_ptr<platform::UIWindow>& window);

  static std::shared_ptr<ProgressOverlay> showHUDAddedTo(const std::shared_ptr<platform::UIView>& view, bool animated);
  static bool hideHUDForView(const std::shared_ptr<platform::UIView>& view, bool animated);
  static unsigned hideAllHUDsForView(const std::shared_ptr<platform::UIView>& view, bool animated);
  static std::shared_ptr<ProgressOverlay> HUDForView(const std::shared_ptr<platform::UIView>& view);
  static std::vector<std::shared_ptr<ProgressOverlay>> allHUDsForView(const std::shared_ptr<platform::UIView>& view);

  // Use create(): the labels and the indicator join the overlay once it is owned by a shared_ptr
  // (at the latest when it moves to a superview or is shown).
  explicit ProgressOverlay(const platform::CGRect& frame);
  ~ProgressOverlay() override;

  void show(bool animated);
  void hide(bool animated);
  // Hides after the delay unless the overlay is hidden (done) before.
  void hide(bool animated, double afterDelay);
  void hideDelayed(bool animated) { hide(animated); }

  // Runs the work on a new detached thread while the overlay shows; hides when it returns.
  void showWhileExecuting(std::function<void()> work, bool animated);
  // Runs the block on the queue (default: the global queue of default priority) while the
  // overlay shows; hides when it returns, then runs the completion block on the main thread.
  void showAnimated(bool animated, std::function<void()> block);
  void showAnimated(bool animated, std::function<void()> block, std::function<void()> completion);
  void showAnimated(bool animated, std::function<void()> block, const platform::DispatchQueue& queue);
  void showAnimated(bool animated, std::function<void()> block, const platform::DispatchQueue& queue,
                    std::function<void()> completion);

  // --- properties
  ProgressOverlayMode mode() const { return mode_; }
  void setMode(ProgressOverlayMode mode);
  ProgressOverlayAnimation animationType() const { return animationType_; }
  void setAnimationType(ProgressOverlayAnimation type) { animationType_ = type; }
  const std::shared_ptr<platform::UIView>& customView() const { return customView_; }
  void setCustomView(std::shared_ptr<platform::UIView> view);
  std::shared_ptr<ProgressOverlayDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<ProgressOverlayDelegate>& delegate) { delegate_ = delegate; }
  const std::string& labelText() const { return labelText_; }
  void setLabelText(std::string text);
  const std::string& detailsLabelText() const { return detailsLabelText_; }
  void setDetailsLabelText(std::string text);
  float opacity() const { return opacity_; }
  void setOpacity(float opacity) { opacity_ = opacity; }
  const std::shared_ptr<platform::UIColor>& color() const { return color_; }
  void setColor(std::shared_ptr<platform::UIColor> color) { color_ = std::move(color); }
  float xOffset() const { return xOffset_; }
  void setXOffset(float x) { xOffset_ = x; }
  float yOffset() const { return yOffset_; }
  void setYOffset(float y) { yOffset_ = y; }
  float margin() const { return margin_; }
  void setMargin(float m) { margin_ = m; }
  float cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(float r) { cornerRadius_ = r; }
  bool dimBackground() const { return dimBackground_; }
  void setDimBackground(bool dim) { dimBackground_ = dim; }
  float graceTime() const { return graceTime_; }
  void setGraceTime(float t) { graceTime_ = t; }
  float minShowTime() const { return minShowTime_; }
  void setMinShowTime(float t) { minShowTime_ = t; }
  bool taskInProgress() const { return taskInProgress_; }
  void setTaskInProgress(bool on) { taskInProgress_ = on; }
  bool removeFromSuperViewOnHide() const { return removeFromSuperViewOnHide_; }
  void setRemoveFromSuperViewOnHide(bool on) { removeFromSuperViewOnHide_ = on; }
  const std::shared_ptr<platform::UIFont>& labelFont() const { return labelFont_; }
  void setLabelFont(std::shared_ptr<platform::UIFont> font);
  const std::shared_ptr<platform::UIColor>& labelColor() const { return labelColor_; }
  void setLabelColor(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIFont>& detailsLabelFont() const { return detailsLabelFont_; }
  void setDetailsLabelFont(std::shared_ptr<platform::UIFont> font);
  const std::shared_ptr<platform::UIColor>& detailsLabelColor() const { return detailsLabelColor_; }
  void setDetailsLabelColor(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIColor>& activityIndicatorColor() const { return activityIndicatorColor_; }
  void setActivityIndicatorColor(std::shared_ptr<platform::UIColor> color);
  // Safe from any thread (work blocks report progress from their own thread).
  float progress() const { return progress_.load(); }
  void setProgress(float progress);
  platform::CGSize minSize() const { return minSize_; }
  void setMinSize(platform::CGSize size) { minSize_ = size; }
  // The box size found by the last layout.
  platform::CGSize size() const { return size_; }
  bool isSquare() const { return square_; }
  void setSquare(bool square) { square_ = square; }
  const std::function<void()>& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(std::function<void()> block) { completionBlock_ = std::move(block); }

  // The current indicator view (null in text mode).
  const std::shared_ptr<platform::UIView>& indicator() const { return indicator_; }
  const std::shared_ptr<platform::UILabel>& label() const { return label_; }
  const std::shared_ptr<platform::UILabel>& detailsLabel() const { return detailsLabel_; }
  // When the overlay last became visible; empty while hidden.
  std::optional<platform::Date> showStarted() const { return showStarted_; }

  void didMoveToSuperview() override;
  // Orientation: on systems before 8 an overlay on a window turns with the status bar itself;
  // otherwise it only takes its superview's bounds again.
  bool shouldPerformOrientationTransform() const;
  void setTransformForCurrentOrientation(bool animated);
  void statusBarOrientationDidChange();
  platform::CGAffineTransform rotationTransform() const { return rotationTransform_; }
  void layoutSubviews() override;
  void drawRect(const platform::CGRect& rect) override;
  // The box's rectangle in the overlay's bounds, as drawn.
  platform::CGRect boxRect() const;
  std::string className() const override { return "ProgressOverlay"; }

 private:
  void ensureSetUp();
  void setupLabels();
  void updateIndicators();
  void updateUIForKeypath(const std::string& keyPath);
  void changed(const std::string& keyPath, std::function<void()> apply);
  void handleGraceTimer();
  void handleMinShowTimer();
  void showUsingAnimation(bool animated);
  void hideUsingAnimation(bool animated);
  void done();
  void cleanUp();
  void launchWork(std::function<void()> work);
  std::weak_ptr<ProgressOverlay> weakSelf();
  void coverSuperview();

  ProgressOverlayMode mode_ = ProgressOverlayModeIndeterminate;
  ProgressOverlayAnimation animationType_ = ProgressOverlayAnimationFade;
  std::shared_ptr<platform::UIView> customView_;
  std::weak_ptr<ProgressOverlayDelegate> delegate_;
  std::string labelText_;
  std::string detailsLabelText_;
  float opacity_ = 0.8f;
  std::shared_ptr<platform::UIColor> color_;
  float xOffset_ = 0, yOffset_ = 0;
  float margin_ = 20;
  float cornerRadius_ = 10;
  bool dimBackground_ = false;
  float graceTime_ = 0;
  float minShowTime_ = 0;
  bool taskInProgress_ = false;
  bool removeFromSuperViewOnHide_ = false;
  std::shared_ptr<platform::UIFont> labelFont_;
  std::shared_ptr<platform::UIColor> labelColor_;
  std::shared_ptr<platform::UIFont> detailsLabelFont_;
  std::shared_ptr<platform::UIColor> detailsLabelColor_;
  std::shared_ptr<platform::UIColor> activityIndicatorColor_;
  std::atomic<float> progress_{0};
  platform::CGSize minSize_ = platform::CGSizeZero;
  platform::CGSize size_ = platform::CGSizeZero;
  bool square_ = false;
  std::function<void()> completionBlock_;

  std::shared_ptr<platform::UIView> indicator_;
  std::shared_ptr<platform::UILabel> label_;
  std::shared_ptr<platform::UILabel> detailsLabel_;
  std::shared_ptr<platform::Timer> graceTimer_;
  std::shared_ptr<platform::Timer> minShowTimer_;
  std::vector<std::shared_ptr<platform::Timer>> delayedHides_;
  std::optional<platform::Date> showStarted_;
  bool useAnimation_ = false;
  bool setUp_ = false;
  bool observingOrientation_ = false;
  platform::CGAffineTransform rotationTransform_ = platform::CGAffineTransformIdentity;
};
