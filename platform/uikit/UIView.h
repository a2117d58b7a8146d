#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/quartz/CALayer.h"
#include "platform/uikit/NSLayoutConstraint.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIGeometry.h"
#include "platform/uikit/UIResponder.h"

namespace platform {

class UIWindow;
class UIViewController;
class UIGestureRecognizer;
class CGContext;

// View animation options (the platform's bit values).
using UIViewAnimationOptions = unsigned;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionLayoutSubviews = 1u << 0;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionAllowUserInteraction = 1u << 1;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionBeginFromCurrentState = 1u << 2;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionRepeat = 1u << 3;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionAutoreverse = 1u << 4;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionCurveEaseInOut = 0u << 16;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionCurveEaseIn = 1u << 16;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionCurveEaseOut = 2u << 16;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionCurveLinear = 3u << 16;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionTransitionNone = 0u << 20;
inline constexpr UIViewAnimationOptions UIViewAnimationOptionTransitionCrossDissolve = 5u << 20;

enum class UIViewAnimationCurve : int { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };

// A rectangle in the retained view tree, backed by one CALayer (its delegate): geometry, alpha,
// hidden, clipping and the background colour live on the layer, the subviews' layers are
// sublayers in the same order, and drawRect fills the layer's contents. A view keeps its
// subviews (front-most last) and knows its superview weakly. Views belong to the main thread.
//
// Geometry: the frame (in the superview's space) is the bounds around the center (the layer's
// position), through the transform; the bounds origin shifts the space of the subviews. When the bounds size changes,
// subviews move and resize by their autoresizing masks (when autoresizesSubviews).
//
// Layout: setNeedsLayout() marks the view; layoutIfNeeded() calls layoutSubviews() on the
// marked views of its subtree, parents before children. A new view, a change of bounds size
// and adding or removing a subview (on the superview) mark a view.
//
// Drawing: drawRect() draws the view's own content through Cairo (UIGraphicsGetCurrentContext);
// the result is kept until setNeedsDisplay().
class UIView : public UIResponder, public CALayerDelegate {
 public:
  static std::shared_ptr<UIView> create(const CGRect& frame = CGRectZero);
  explicit UIView(const CGRect& frame = CGRectZero);
  ~UIView() override;

  // --- geometry
  CGRect frame() const;
  void setFrame(const CGRect& frame);
  const CGRect& bounds() const { return layer_->bounds(); }
  void setBounds(const CGRect& bounds);
  CGPoint center() const { return layer_->position(); }
  void setCenter(CGPoint center);
  CGAffineTransform transform() const { return layer_->affineTransform(); }
  void setTransform(const CGAffineTransform& transform);
  // The backing layer (never null).
  const std::shared_ptr<CALayer>& layer() const { return layer_; }

  UIViewAutoresizing autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(UIViewAutoresizing mask) { autoresizingMask_ = mask; }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }

  // The size that fits the view's content within `size`; a plain view answers its own size.
  virtual CGSize sizeThatFits(CGSize size) const;
  // Resizes the view (origin kept) to sizeThatFits(its current size).
  void sizeToFit();

  // --- the tree
  std::shared_ptr<UIView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // The window the view is in, or nullptr.
  std::shared_ptr<UIWindow> window() const;
  // Puts the view in front of the other subviews, taking it from its old superview first.
  // Adding the view itself or one of its ancestors is ignored (it would make a cycle). The
  // receiver must be owned by a shared_ptr.
  void addSubview(const std::shared_ptr<UIView>& view);
  // Index is clamped to the subview count.
  void insertSubview(const std::shared_ptr<UIView>& view, std::size_t index);
  // Relative to a sibling; a sibling that is not a subview puts the view in front.
  void insertSubviewAbove(const std::shared_ptr<UIView>& view, const std::shared_ptr<UIView>& sibling);
  void insertSubviewBelow(const std::shared_ptr<UIView>& view, const std::shared_ptr<UIView>& sibling);
  void bringSubviewToFront(const std::shared_ptr<UIView>& view);
  void sendSubviewToBack(const std::shared_ptr<UIView>& view);
  void exchangeSubviewAtIndex(std::size_t a, std::size_t b);
  // Also removes the view's running animations (their completions report not finished).
  void removeFromSuperview();
  // The view itself or any view below it.
  bool isDescendantOfView(const UIView* view) const;
  // Depth-first, the view itself first; nullptr when none has the tag.
  std::shared_ptr<UIView> viewWithTag(long tag);

  // Hooks around tree changes (empty by default). `newWindow`/`newSuperview` may be null.
  virtual void willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) { (void)newSuperview; }
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(const std::shared_ptr<UIWindow>& newWindow);
  virtual void didMoveToWindow();
  virtual void didAddSubview(const std::shared_ptr<UIView>& subview) { (void)subview; }
  virtual void willRemoveSubview(const std::shared_ptr<UIView>& subview) { (void)subview; }

  // --- layout
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  // Hook: position the subviews. Called by layoutIfNeeded for a marked view.
  virtual void layoutSubviews() {}

  // --- Auto Layout (see NSLayoutConstraint.h)
  const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints() const { return constraints_; }
  // Takes the constraint from a view that held it before; null and repeated ones are ignored.
  void addConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint);
  void addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);
  void removeConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint);
  void removeConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesAutoresizing_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool on);
  // UIViewNoIntrinsicMetric on an axis without a natural size (a plain view: both).
  virtual CGSize intrinsicContentSize() const { return CGSizeMake(UIViewNoIntrinsicMetric, UIViewNoIntrinsicMetric); }
  // Lays out again the views that hold constraints above this one.
  void invalidateIntrinsicContentSize();
  UILayoutPriority contentHuggingPriorityForAxis(UILayoutConstraintAxis axis) const;
  void setContentHuggingPriority(UILayoutPriority priority, UILayoutConstraintAxis axis);
  UILayoutPriority contentCompressionResistancePriorityForAxis(UILayoutConstraintAxis axis) const;
  void setContentCompressionResistancePriority(UILayoutPriority priority, UILayoutConstraintAxis axis);

  // --- drawing
  // Hook: draw the view's own content into UIGraphicsGetCurrentContext(), whose user space
  // is the view's bounds. Views draw nothing by default.
  virtual void drawRect(const CGRect& rect);
  void setNeedsDisplay() { layer_->setNeedsDisplay(); }
  void setNeedsDisplayInRect(const CGRect& r) { layer_->setNeedsDisplayInRect(r); }
  bool needsDisplay() const { return layer_->needsDisplay(); }
  UIViewContentMode contentMode() const { return contentMode_; }
  void setContentMode(UIViewContentMode mode);
  // Renders the view and its subviews as they are on screen now (animations included) into
  // the context, the view's bounds origin at the context's user-space origin.
  void renderInContext(CGContext& context);
  // The view as an image at the scale (0: the screen's), through the compositor.
  std::shared_ptr<CGImage> snapshotImage(CGFloat scale = 0);

  // --- appearance
  bool isHidden() const { return layer_->isHidden(); }
  void setHidden(bool hidden);
  CGFloat alpha() const { return layer_->opacity(); }
  void setAlpha(CGFloat alpha);
  bool isOpaque() const { return layer_->isOpaque(); }
  void setOpaque(bool opaque) { layer_->setOpaque(opaque); }
  const std::shared_ptr<UIColor>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::shared_ptr<UIColor> color);
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }

  // --- touches
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
  void setMultipleTouchEnabled(bool enabled) { multipleTouchEnabled_ = enabled; }
  bool isExclusiveTouch() const { return exclusiveTouch_; }
  void setExclusiveTouch(bool exclusive) { exclusiveTouch_ = exclusive; }
  // The deepest visible, interactive view under the point (in this view's bounds space):
  // hidden views, views with alpha below 0.01, views without user interaction and points
  // outside a view's bounds are skipped. Front-most subviews are asked first.
  virtual std::shared_ptr<UIView> hitTest(CGPoint point, UIEvent* event);
  virtual bool pointInside(CGPoint point, UIEvent* event) const;

  // Between the spaces of two views of the same tree (through every transform); a null view
  // means the window (the root of this view's tree).
  CGPoint convertPointToView(CGPoint point, const UIView* view) const;
  CGPoint convertPointFromView(CGPoint point, const UIView* view) const;
  CGRect convertRectToView(const CGRect& rect, const UIView* view) const;
  CGRect convertRectFromView(const CGRect& rect, const UIView* view) const;

  const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
  void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
  // Asked before a recognizer of this view begins; YES by default.
  virtual bool gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer);

  // The controller whose view this is, or the superview.
  std::shared_ptr<UIResponder> nextResponder() const override;
  // The controller whose root view this is (set by UIViewController).
  std::shared_ptr<UIViewController> viewController() const { return controller_.lock(); }
  void setViewController(const std::shared_ptr<UIViewController>& controller) { controller_ = controller; }

  std::string className() const override { return "UIView"; }

  // A property from a layout file (see UINib); false for a key the class does not know.
  // Subclasses handle their own keys and pass the others on.
  virtual bool setLayoutValue(const std::string& key, const Value& value);
  // Called once a layout file's objects are made and connected.
  virtual void awakeFromNib() {}

  // --- view animations
  static void animateWithDuration(double duration, std::function<void()> animations,
                                  std::function<void(bool finished)> completion = nullptr);
  static void animateWithDuration(double duration, double delay, UIViewAnimationOptions options,
                                  std::function<void()> animations,
                                  std::function<void(bool finished)> completion = nullptr);
  static void beginAnimations(const std::string& animationID = "", void* context = nullptr);
  static void commitAnimations();
  static void setAnimationDuration(double duration);
  static void setAnimationDelay(double delay);
  static void setAnimationCurve(UIViewAnimationCurve curve);
  static void setAnimationRepeatCount(float count);
  static void setAnimationRepeatAutoreverses(bool autoreverses);
  static void setAnimationBeginsFromCurrentState(bool fromCurrent);
  // The delegate's selectors, as blocks (the "delegate" is what they capture).
  static void setAnimationWillStartSelector(std::function<void(const std::string& animationID, void* context)> f);
  static void setAnimationDidStopSelector(
      std::function<void(const std::string& animationID, bool finished, void* context)> f);
  static void setAnimationsEnabled(bool enabled);
  static bool areAnimationsEnabled();
  static void performWithoutAnimation(const std::function<void()>& actions);

  // The on-screen values at the clock's current time (the model values when not animating).
  CGRect presentationFrame() const;
  CGFloat presentationAlpha() const;
  CGAffineTransform presentationTransform() const;
  CGPoint presentationCenter() const;
  CGRect presentationBounds() const;
  std::shared_ptr<UIColor> presentationBackgroundColor() const;
  // Keys of the layer's running animations ("position", "bounds", "opacity", "transform", "backgroundColor").
  std::vector<std::string> animationKeys() const;
  // Removes the animations of the view's layer and of its subviews' layers.
  void removeAllAnimations();

  // CALayerDelegate: drawing through drawRect, view-animation actions, no implicit ones.
  bool displayLayer(CALayer& layer) override;
  void drawLayerInContext(CALayer& layer, CGContext& context) override;
  std::optional<std::shared_ptr<CAAction>> actionForLayer(CALayer& layer, const std::string& key) override;

  // Observers of "frame" (key-value observing): called after each model change of the frame (its
  // bounds, centre or transform), once per setFrame. An observer may remove itself or others.
  using FrameObserverToken = std::uint64_t;
  FrameObserverToken addFrameObserver(std::function<void()> observer);
  void removeFrameObserver(FrameObserverToken token);

 protected:
  // Hook: after a model change of the bounds, center or transform (observers of the frame).
  virtual void geometryDidChange() {}

 private:
  friend class ViewAnimator;
  friend class UIWindow;
  void detachSubview(const UIView* view);
  void insertAt(const std::shared_ptr<UIView>& view, std::size_t index);
  void placeLayer(const std::shared_ptr<UIView>& view);
  void resizeSubviews(CGSize oldSize);
  void autoresize(CGSize oldSuperSize, CGSize newSuperSize);
  void notifyWindowChange(const std::shared_ptr<UIWindow>& oldWindow, const std::shared_ptr<UIWindow>& newWindow,
                          bool will);
  // This view's space into the superview's.
  CGAffineTransform toSuperview(bool presentation) const;
  CGAffineTransform toRoot(bool presentation) const;
  const UIView* root() const;

  std::shared_ptr<CALayer> layer_;
  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
  std::weak_ptr<UIViewController> controller_;
  bool needsLayout_ = true;
  bool userInteractionEnabled_ = true;
  bool multipleTouchEnabled_ = false;
  bool exclusiveTouch_ = false;
  bool autoresizesSubviews_ = true;
  UIViewAutoresizing autoresizingMask_ = UIViewAutoresizingNone;
  UIViewContentMode contentMode_ = UIViewContentMode::ScaleToFill;
  std::shared_ptr<UIColor> backgroundColor_;
  long tag_ = 0;
  std::string accessibilityLabel_;
  bool drawsContent_ = true;    // false once drawRect was seen to draw nothing
  bool drawRectTried_ = false;  // drawRect was tried once (an override draws every time)
  // Auto Layout (NSLayoutConstraint.cpp).
  friend struct AutoLayoutPass;
  void solveConstraintsForLayout();
  std::vector<std::shared_ptr<NSLayoutConstraint>> constraints_;
  bool translatesAutoresizing_ = true;
  void frameDidChange();
  std::vector<std::pair<FrameObserverToken, std::shared_ptr<std::function<void()>>>> frameObservers_;
  FrameObserverToken nextFrameObserver_ = 1;
  int frameChangeDepth_ = 0;  // inside setFrame: one notice at its end
  bool frameChanged_ = false;
  bool solvedByAncestor_ = false;
  UILayoutPriority hugging_[2] = {UILayoutPriorityDefaultLow, UILayoutPriorityDefaultLow};
  UILayoutPriority compression_[2] = {UILayoutPriorityDefaultHigh, UILayoutPriorityDefaultHigh};
};

}  // namespace platform
