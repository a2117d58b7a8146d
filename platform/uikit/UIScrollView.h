#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIView.h"

namespace platform {

class Timer;
class UIScrollView;

// Optional messages of a scroll view's delegate; the defaults are what an absent one means.
class UIScrollViewDelegate {
 public:
  virtual ~UIScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(UIScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewWillBeginDragging(UIScrollView& scrollView) { (void)scrollView; }
  // `velocity` in points per millisecond (the platform's unit); the target may be changed.
  virtual void scrollViewWillEndDragging(UIScrollView& scrollView, CGPoint velocity, CGPoint* targetContentOffset) {
    (void)scrollView;
    (void)velocity;
    (void)targetContentOffset;
  }
  virtual void scrollViewDidEndDragging(UIScrollView& scrollView, bool willDecelerate) {
    (void)scrollView;
    (void)willDecelerate;
  }
  virtual void scrollViewWillBeginDecelerating(UIScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndDecelerating(UIScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndScrollingAnimation(UIScrollView& scrollView) { (void)scrollView; }
  virtual std::shared_ptr<UIView> viewForZoomingInScrollView(UIScrollView& scrollView) {
    (void)scrollView;
    return nullptr;
  }
  virtual void scrollViewWillBeginZooming(UIScrollView& scrollView, UIView* view) {
    (void)scrollView;
    (void)view;
  }
  virtual void scrollViewDidZoom(UIScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndZooming(UIScrollView& scrollView, UIView* view, CGFloat scale) {
    (void)scrollView;
    (void)view;
    (void)scale;
  }
  virtual bool scrollViewShouldScrollToTop(UIScrollView& scrollView) {
    (void)scrollView;
    return true;
  }
  virtual void scrollViewDidScrollToTop(UIScrollView& scrollView) { (void)scrollView; }
};

// The platform's deceleration rates: the share of velocity kept per millisecond.
inline constexpr CGFloat UIScrollViewDecelerationRateNormal = 0.998;
inline constexpr CGFloat UIScrollViewDecelerationRateFast = 0.99;

enum class UIScrollViewIndicatorStyle : int { Default = 0, Black = 1, White = 2 };

// What a scroll-view observer watches (in place of key-value observing of the same key paths).
enum class UIScrollViewObservedKey : int { ContentOffset, ContentSize, Frame };

// A view whose bounds origin (the content offset) moves over content of contentSize. Its own
// pan recognizer drags the content with the finger; on release the content decelerates on the
// clock, keeping decelerationRate of its velocity per millisecond, so it travels
// -v / (1000 ln rate) points for a release velocity of v points per second. Past the edges a
// bouncing view follows the finger by a shrinking share (rubber band) and springs back; paging
// stops on multiples of the bounds size. Zooming scales the delegate's viewForZooming between
// the minimum and maximum scale and makes its scaled size the content size.
//
// A zooming scroll view (isZoomable) takes the desktop's zoom gestures through the hosts (Ctrl
// with the wheel, a pinch) and a double click (a double tap): from the minimum scale that goes
// to the maximum about the click, from any other scale back to the minimum. Single taps of the
// scroll view and of its content wait to see whether a second click follows, so they act once
// the double-tap interval (UITapGestureRecognizer::kMaximumTapInterval) has passed.
//
// Scroll indicators are kept as properties and are not drawn; delaysContentTouches is kept as
// a property and does not hold back the content's touches.
class UIScrollView : public UIView {
 public:
  static std::shared_ptr<UIScrollView> create(const CGRect& frame = CGRectZero);
  explicit UIScrollView(const CGRect& frame = CGRectZero);
  ~UIScrollView() override;

  // --- content
  CGPoint contentOffset() const { return bounds().origin; }
  void setContentOffset(CGPoint offset);
  // Animated: eases to the offset over 0.3 s on the clock, then didEndScrollingAnimation.
  void setContentOffset(CGPoint offset, bool animated);
  CGSize contentSize() const { return contentSize_; }
  void setContentSize(CGSize size);
  UIEdgeInsets contentInset() const { return contentInset_; }
  void setContentInset(const UIEdgeInsets& inset);
  // The offsets the content can rest at: from -inset to contentSize + inset - bounds size
  // (never below the minimum).
  CGPoint minimumContentOffset() const;
  CGPoint maximumContentOffset() const;
  // Scrolls the least needed (if at all) so that the rect (content space) is visible.
  void scrollRectToVisible(const CGRect& rect, bool animated);

  // --- behaviour
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool enabled);
  bool isPagingEnabled() const { return pagingEnabled_; }
  void setPagingEnabled(bool enabled) { pagingEnabled_ = enabled; }
  bool bounces() const { return bounces_; }
  void setBounces(bool bounces) { bounces_ = bounces; }
  bool alwaysBounceVertical() const { return alwaysBounceVertical_; }
  void setAlwaysBounceVertical(bool b) { alwaysBounceVertical_ = b; }
  bool alwaysBounceHorizontal() const { return alwaysBounceHorizontal_; }
  void setAlwaysBounceHorizontal(bool b) { alwaysBounceHorizontal_ = b; }
  bool isDirectionalLockEnabled() const { return directionalLock_; }
  void setDirectionalLockEnabled(bool on) { directionalLock_ = on; }
  CGFloat decelerationRate() const { return decelerationRate_; }
  // Kept within (0, 1); other values are ignored.
  void setDecelerationRate(CGFloat rate);
  bool delaysContentTouches() const { return delaysContentTouches_; }
  void setDelaysContentTouches(bool delays) { delaysContentTouches_ = delays; }
  bool canCancelContentTouches() const { return canCancelContentTouches_; }
  void setCanCancelContentTouches(bool can);
  bool scrollsToTop() const { return scrollsToTop_; }
  void setScrollsToTop(bool on) { scrollsToTop_ = on; }
  // The status-bar tap: scrolls (animated) to the top when scrollsToTop and the delegate agree.
  void scrollToTop();
  // A mouse wheel's turn: moves the content by `delta` points, held within the resting offsets
  // (no bounce). Whether it moved; never for paged content, nor while a finger holds the
  // content or scrolling is off.
  bool scrollByWheel(CGPoint delta);

  // --- indicators (not drawn)
  bool showsVerticalScrollIndicator() const { return showsVertical_; }
  void setShowsVerticalScrollIndicator(bool shows) { showsVertical_ = shows; }
  bool showsHorizontalScrollIndicator() const { return showsHorizontal_; }
  void setShowsHorizontalScrollIndicator(bool shows) { showsHorizontal_ = shows; }
  UIScrollViewIndicatorStyle indicatorStyle() const { return indicatorStyle_; }
  void setIndicatorStyle(UIScrollViewIndicatorStyle style) { indicatorStyle_ = style; }
  UIEdgeInsets scrollIndicatorInsets() const { return indicatorInsets_; }
  void setScrollIndicatorInsets(const UIEdgeInsets& insets) { indicatorInsets_ = insets; }
  void flashScrollIndicators() {}

  // --- state
  bool isTracking() const { return tracking_; }
  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }
  bool isZooming() const { return zooming_; }
  bool isZoomBouncing() const { return false; }

  // --- zoom
  CGFloat minimumZoomScale() const { return minimumZoomScale_; }
  void setMinimumZoomScale(CGFloat scale);
  CGFloat maximumZoomScale() const { return maximumZoomScale_; }
  void setMaximumZoomScale(CGFloat scale);
  CGFloat zoomScale() const { return zoomScale_; }
  // Clamped to the limits; without a view for zooming only the value is kept.
  void setZoomScale(CGFloat scale);
  void setZoomScale(CGFloat scale, bool animated);
  // Zooms so that the rect (in the zooming view's space) fills the bounds, within the limits.
  void zoomToRect(const CGRect& rect, bool animated);
  // Zooms to the scale (within the limits) keeping `point` (in the scroll view's own space) where
  // it is on screen, as far as the content lets the offset go.
  void zoomAboutPoint(CGFloat scale, CGPoint point, bool animated);
  // Whether a user can zoom it: the delegate gives a view for zooming and the maximum scale lies
  // above the minimum.
  bool isZoomable();
  // A step of a zoom gesture (a Ctrl+wheel notch, a pinch's spread): the scale times `factor`
  // about `point` (own space), at once. Whether this scroll view zooms and took the step (also
  // when a limit keeps the scale where it is).
  bool zoomByGesture(CGFloat factor, CGPoint point);
  bool bouncesZoom() const { return bouncesZoom_; }
  void setBouncesZoom(bool b) { bouncesZoom_ = b; }

  std::shared_ptr<UIScrollViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UIScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::shared_ptr<UIPanGestureRecognizer>& panGestureRecognizer();

  // Observers of the content offset, content size or frame: called after each change with the
  // scroll view. Removing an observer (even from inside a call) stops its calls at once.
  using ObserverId = std::size_t;
  ObserverId addObserver(UIScrollViewObservedKey key, std::function<void(UIScrollView&)> observer);
  void removeObserver(ObserverId id);

  // Stops a running deceleration or scrolling animation where it is.
  void stopScrolling();

  std::string className() const override { return "UIScrollView"; }
  bool setLayoutValue(const std::string& key, const Value& value) override;
  void willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) override;

 protected:
  void geometryDidChange() override;

 private:
  enum class Motion { None, Decelerating, Animating };
  void installPan();
  void handlePan(UIPanGestureRecognizer& pan);
  void beginMotion(Motion motion);
  void tick();
  void endMotion(bool finished);
  void notify(UIScrollViewObservedKey key);
  bool scrollsHorizontally() const;
  bool scrollsVertically() const;
  CGPoint rubberBand(CGPoint proposed) const;
  CGPoint clamp(CGPoint offset) const;
  CGPoint pageTarget(CGPoint offset, CGPoint velocity) const;
  void applyZoom(CGFloat scale);
  void toggleZoom(CGPoint point);
  void zoomToScale(CGFloat scale, CGPoint target, bool animated);

  struct Axis {
    enum class Mode { Rate, Eased, Bounce };
    Mode mode = Mode::Rate;
    bool done = true;
    double p0 = 0;              // position at the start of the current mode
    double v0 = 0;              // Rate: release velocity, points per second
    double target = 0;          // Eased: where it ends
    double start = 0;           // clock time the current mode began
    double edge = 0, peak = 0;  // Bounce: out from p0 to peak, then back to edge
  };
  double step(Axis& a, double now, double minimum, double maximum, CGFloat extent);

  CGSize contentSize_;
  UIEdgeInsets contentInset_;
  UIEdgeInsets indicatorInsets_;
  bool scrollEnabled_ = true;
  bool pagingEnabled_ = false;
  bool bounces_ = true;
  bool alwaysBounceVertical_ = false;
  bool alwaysBounceHorizontal_ = false;
  bool directionalLock_ = false;
  bool delaysContentTouches_ = true;
  bool canCancelContentTouches_ = true;
  bool scrollsToTop_ = true;
  bool showsVertical_ = true;
  bool showsHorizontal_ = true;
  UIScrollViewIndicatorStyle indicatorStyle_ = UIScrollViewIndicatorStyle::Default;
  CGFloat decelerationRate_ = UIScrollViewDecelerationRateNormal;
  bool tracking_ = false;
  bool dragging_ = false;
  bool decelerating_ = false;
  bool zooming_ = false;
  bool bouncesZoom_ = true;
  CGFloat minimumZoomScale_ = 1;
  CGFloat maximumZoomScale_ = 1;
  CGFloat zoomScale_ = 1;
  std::weak_ptr<UIScrollViewDelegate> delegate_;
  std::shared_ptr<UIPanGestureRecognizer> pan_;
  std::shared_ptr<UITapGestureRecognizer> zoomTap_;
  std::shared_ptr<UIGestureRecognizerDelegate> zoomTapFilter_;
  bool panInstalled_ = false;
  CGPoint dragStartOffset_;

  Motion motion_ = Motion::None;
  std::shared_ptr<Timer> timer_;
  bool ticking_ = false;  // offset changes made by the motion itself
  Axis x_, y_;
  // Zoom animation.
  CGFloat zoomFrom_ = 1, zoomTo_ = 1;
  CGPoint zoomOffsetTo_;
  bool animatingZoom_ = false;

  CGPoint lastOffset_;
  CGRect lastFrame_;
  struct Observer {
    ObserverId id;
    UIScrollViewObservedKey key;
    std::shared_ptr<std::function<void(UIScrollView&)>> call;
  };
  std::vector<Observer> observers_;
  ObserverId nextObserver_ = 1;
};

}  // namespace platform
