/*
 * Implements the base view on top of a CALayer. The view is the layer's delegate; its geometry
 * setters write the layer's bounds, position and transform and notify frame observers, and the
 * frame is derived from those values. The subview array is the ordered tree, and each insert or
 * move keeps the sublayers in the same order while sending will/did superview and window
 * notifications around the change. Layout runs top-down through layoutIfNeeded, drawing goes
 * through the layer's display callbacks into drawRect, and hit testing and point conversion walk
 * the superview chain.
 */
#include "platform/uikit/UIView.h"

#include <cairo.h>

#include <algorithm>

#include "platform/foundation/Contract.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/quartz/CACompositor.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
#include "platform/uikit/ViewAnimator.h"

namespace platform {

std::shared_ptr<UIView> UIView::create(const CGRect& frame) { return std::make_shared<UIView>(frame); }

// The view registers itself as the layer's delegate by raw pointer, which is why the destructor
// clears it. The content scale comes from the main screen, and a first display is requested before
// the frame is set.
UIView::UIView(const CGRect& frame) : layer_(CALayer::layer()) {
  layer_->setDelegate(this);
  layer_->setContentsScale(UIScreen::mainScreen().scale());
  layer_->setNeedsDisplay();
  setFrame(frame);
}

UIView::~UIView() { layer_->setDelegate(nullptr); }

// ---------------------------------------------------------------- geometry

UIView::FrameObserverToken UIView::addFrameObserver(std::function<void()> observer) {
  // Tokens count up per view, so each observer added to this view gets a new token. The callable
  // is shared so the copy taken in frameDidChange calls the same object.
  FrameObserverToken token = nextFrameObserver_++;
  frameObservers_.emplace_back(token, std::make_shared<std::function<void()>>(std::move(observer)));
  return token;
}

void UIView::removeFrameObserver(FrameObserverToken token) {
  // A token that is unknown or already removed is ignored.
  std::erase_if(frameObservers_, [token](const auto& entry) { return entry.first == token; });
}

void UIView::frameDidChange() {
  // Inside setFrame (depth above zero) a change is only recorded. setFrame fires the observers
  // once after both center and bounds are set, so no observer sees half of a new frame.
  if (frameChangeDepth_ > 0) {
    frameChanged_ = true;
    return;
  }
  frameChanged_ = false;
  if (frameObservers_.empty()) return;
  // A copy: observers may add or remove observers; one removed meanwhile is not called.
  auto observers = frameObservers_;
  // Checked against the live list on each step. An observer added during this round is not in the
  // copy and first runs on the next change.
  for (const auto& [token, observer] : observers) {
    const bool stillThere = std::any_of(frameObservers_.begin(), frameObservers_.end(),
                                        [token = token](const auto& entry) { return entry.first == token; });
    if (stillThere && *observer) (*observer)();
  }
}

CGRect UIView::frame() const {
  const CGRect& b = layer_->bounds();
  CGPoint a = layer_->anchorPoint(), c = layer_->position();
  // The frame is the bounds placed around the anchor point, transformed, then moved to the
  // position. Example: bounds 100×50, anchor (0.5, 0.5), position (60, 40) and identity give local
  // (-50, -25, 100, 50) and frame (10, 15, 100, 50).
  CGRect local = CGRectMake(-a.x * b.size.width, -a.y * b.size.height, b.size.width, b.size.height);
  CGAffineTransform t = transform();
  if (!CGAffineTransformIsIdentity(t)) local = CGRectApplyAffineTransform(local, t);
  return CGRectOffset(local, c.x, c.y);
}

void UIView::setFrame(const CGRect& frame) {
  CGRect f = CGRectStandardize(frame);
  CGSize size = f.size;
  CGAffineTransform t = transform();
  if (!CGAffineTransformIsIdentity(t)) {
    // Keep the transform: the untransformed size whose transformed box is the frame is not
    // unique, so only scales are undone, as the platform does.
    CGSize unit = CGRectApplyAffineTransform(CGRectMake(0, 0, 1, 1), t).size;
    // Only axis-aligned scales (b and c zero) are divided out; with rotation or shear the frame
    // size is used as the bounds size. Example: with a scale of 2 on x, a frame width of 200 gives
    // a bounds width of 100.
    if (unit.width > 0 && unit.height > 0 && t.b == 0 && t.c == 0)
      size = CGSizeMake(f.size.width / unit.width, f.size.height / unit.height);
  }
  CGPoint a = layer_->anchorPoint();
  // Raising the depth makes setCenter and setBounds only record their changes, so the observers
  // run once at the end.
  ++frameChangeDepth_;
  // The center goes where the anchor point falls in the new frame. Example: frame (10, 15, 100,
  // 50) with anchor (0.5, 0.5) gives (60, 40). The bounds origin is kept and only its size
  // changes.
  setCenter(CGPointMake(f.origin.x + f.size.width * a.x, f.origin.y + f.size.height * a.y));
  const CGRect& b = layer_->bounds();
  setBounds(CGRectMake(b.origin.x, b.origin.y, size.width, size.height));
  --frameChangeDepth_;
  // Only the outermost setFrame fires, and only if either setter actually changed something.
  if (frameChangeDepth_ == 0 && frameChanged_) frameDidChange();
}

void UIView::setBounds(const CGRect& bounds) {
  CGRect b = CGRectStandardize(bounds);
  // Equal standardized bounds cause no animation hook, no layout and no observer call.
  if (b == layer_->bounds()) return;
  CGSize oldSize = layer_->bounds().size;
  // Called while the layer still holds the old bounds.
  ViewAnimator::willChange(*this, ViewAnimator::Key::Bounds);
  layer_->setBounds(b);
  // Only a size change re-lays out and autoresizes the subviews. A changed origin alone still
  // notifies geometry and frame observers.
  if (b.size != oldSize) {
    setNeedsLayout();
    resizeSubviews(oldSize);
  }
  geometryDidChange();
  frameDidChange();
}

void UIView::setCenter(CGPoint center) {
  if (center == layer_->position()) return;
  ViewAnimator::willChange(*this, ViewAnimator::Key::Position);
  layer_->setPosition(center);
  geometryDidChange();
  frameDidChange();
}

void UIView::setTransform(const CGAffineTransform& transform) {
  // Skipped only when the affine part matches and the layer's 3D transform is purely affine, so
  // setting an affine transform replaces any 3D one.
  if (transform == this->transform() && CATransform3DIsAffine(layer_->transform())) return;
  ViewAnimator::willChange(*this, ViewAnimator::Key::Transform);
  layer_->setAffineTransform(transform);
  geometryDidChange();
  frameDidChange();
}

void UIView::setAlpha(CGFloat alpha) {
  // Clamped to [0, 1] before the comparison, so setting 1.5 on a fully opaque view does nothing.
  alpha = std::clamp(alpha, 0.0, 1.0);
  if (alpha == layer_->opacity()) return;
  ViewAnimator::willChange(*this, ViewAnimator::Key::Opacity);
  layer_->setOpacity(alpha);
}

void UIView::setBackgroundColor(std::shared_ptr<UIColor> color) {
  backgroundColor_ = std::move(color);
  ViewAnimator::willChange(*this, ViewAnimator::Key::BackgroundColor);
  // A pattern color is painted in drawLayerInContext, which needs a redraw. A plain color goes
  // straight to the layer with no redraw.
  if (backgroundColor_ && backgroundColor_->patternImage()) {
    layer_->setBackgroundColor(std::nullopt);  // drawn as a tiled pattern with the content
    setNeedsDisplay();
  } else {
    layer_->setBackgroundColor(backgroundColor_ ? std::optional<CGColor>(backgroundColor_->CGColor()) : std::nullopt);
  }
}

void UIView::setHidden(bool hidden) { layer_->setHidden(hidden); }

void UIView::setContentMode(UIViewContentMode mode) {
  contentMode_ = mode;
  // Only Redraw makes the layer redisplay when the bounds change.
  layer_->setNeedsDisplayOnBoundsChange(mode == UIViewContentMode::Redraw);
}

void UIView::resizeSubviews(CGSize oldSize) {
  // Walks a copy because resizing a child runs its setFrame and observers, which may change this
  // view's subviews. The new size is read from bounds(), which setBounds has already updated.
  if (!autoresizesSubviews_) return;
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  for (auto& v : children) v->autoresize(oldSize, bounds().size);
}

namespace {

// One axis of the springs and struts: the margins and the size share the change in
// proportion to their current lengths among the flexible ones (evenly when those are all 0).
void resizeAxis(CGFloat& origin, CGFloat& length, CGFloat oldSuper, CGFloat newSuper, bool flexLead, bool flexSize,
                bool flexTrail) {
  CGFloat delta = newSuper - oldSuper;
  // Nothing moves when the size is unchanged or no part of the axis is flexible.
  if (delta == 0 || !(flexLead || flexSize || flexTrail)) return;
  CGFloat lead = origin, size = length, trail = oldSuper - origin - length;
  // Example: the superview goes from 300 to 400 (delta 100); origin 50, width 100, trailing margin
  // 150, with width and right margin flexible. The total is 250, so width gets 40 and the margin
  // 60: the origin stays 50 and the width becomes 140.
  CGFloat parts[3] = {flexLead ? lead : 0, flexSize ? size : 0, flexTrail ? trail : 0};
  bool flex[3] = {flexLead, flexSize, flexTrail};
  CGFloat total = 0;
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    if (!flex[i]) continue;
    total += std::max<CGFloat>(parts[i], 0);
    ++count;
  }
  CGFloat share[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (!flex[i]) continue;
    // Negative parts count as 0. When every flexible part is 0, each gets delta / count.
    share[i] = total > 0 ? delta * std::max<CGFloat>(parts[i], 0) / total : delta / count;
  }
  // The trailing share is never applied directly; the trailing margin is whatever remains after
  // the new origin and length.
  origin += share[0];
  // The length never drops below 0.
  length = std::max<CGFloat>(0, length + share[1]);
}

}  // namespace

void UIView::autoresize(CGSize oldSuper, CGSize newSuper) {
  UIViewAutoresizing m = autoresizingMask_;
  if (m == UIViewAutoresizingNone) return;
  // The frame rather than the bounds is adjusted, so on a transformed view setFrame undoes only
  // scales.
  CGRect f = frame();
  resizeAxis(f.origin.x, f.size.width, oldSuper.width, newSuper.width, m & UIViewAutoresizingFlexibleLeftMargin,
             m & UIViewAutoresizingFlexibleWidth, m & UIViewAutoresizingFlexibleRightMargin);
  resizeAxis(f.origin.y, f.size.height, oldSuper.height, newSuper.height, m & UIViewAutoresizingFlexibleTopMargin,
             m & UIViewAutoresizingFlexibleHeight, m & UIViewAutoresizingFlexibleBottomMargin);
  setFrame(f);
}

// Defaults to the current size, so sizeToFit leaves a plain UIView unchanged.
CGSize UIView::sizeThatFits(CGSize) const { return bounds().size; }

void UIView::sizeToFit() {
  CGSize s = sizeThatFits(bounds().size);
  CGRect f = frame();
  // Keeps the frame origin, so the view grows or shrinks toward the right and bottom.
  setFrame(CGRectMake(f.origin.x, f.origin.y, s.width, s.height));
}

// ---------------------------------------------------------------- the tree

const UIView* UIView::root() const {
  const UIView* v = this;
  while (auto up = v->superview_.lock()) v = up.get();
  return v;
}

std::shared_ptr<UIWindow> UIView::window() const {
  const UIView* r = root();
  // The window is the root only when the root is a UIWindow. A view in a detached tree yields
  // null.
  auto w = std::dynamic_pointer_cast<UIWindow>(const_cast<UIView*>(r)->shared_from_this());
  return w;
}

bool UIView::isDescendantOfView(const UIView* view) const {
  if (view == nullptr) return false;
  // A view counts as its own descendant, and a null view never matches.
  for (const UIView* v = this; v != nullptr;) {
    if (v == view) return true;
    std::shared_ptr<UIView> up = v->superview_.lock();
    v = up.get();
  }
  return false;
}

void UIView::notifyWindowChange(const std::shared_ptr<UIWindow>& oldWindow, const std::shared_ptr<UIWindow>& newWindow,
                                bool will) {
  // On will, each controller is told before its view and parents come before children. On did,
  // each view's didMoveToWindow runs before its subtree, and its controller is told after the
  // subtree.
  auto controller = controller_.lock();
  if (will) {
    if (controller) controller->viewWillMoveToWindow(oldWindow, newWindow);
    willMoveToWindow(newWindow);
  } else {
    didMoveToWindow();
  }
  // Walks a copy, since the callbacks may change the subviews.
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  for (auto& v : children) v->notifyWindowChange(oldWindow, newWindow, will);
  if (!will && controller) controller->viewDidMoveToWindow(oldWindow, newWindow);
}

void UIView::willMoveToWindow(const std::shared_ptr<UIWindow>&) {}
void UIView::didMoveToWindow() {}

// Puts the subview's layer among the sublayers where the subview is among the subviews: below
// the next subview's layer, else above the previous one's (other sublayers stay where they are).
void UIView::placeLayer(const std::shared_ptr<UIView>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  // Example: with subviews [A, V, B], V's layer goes below B's. A lone subview is simply added.
  if (it + 1 != subviews_.end()) layer_->insertSublayerBelow(view->layer_, (*(it + 1))->layer_.get());
  else if (it != subviews_.begin()) layer_->insertSublayerAbove(view->layer_, (*(it - 1))->layer_.get());
  else layer_->addSublayer(view->layer_);
}

void UIView::insertAt(const std::shared_ptr<UIView>& view, std::size_t index) {
  // Refuses null, and refuses a view that contains this one (including this view itself), which
  // would make a cycle.
  if (!view || isDescendantOfView(view.get())) return;
  TOLLIVANCE_EXPECTS(!weak_from_this().expired());
  auto self = std::static_pointer_cast<UIView>(shared_from_this());
  auto oldSuper = view->superview();
  // Reordering within the same superview sends no superview or window notifications; only the
  // array order and the layer order change.
  if (oldSuper.get() == this) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    std::size_t from = static_cast<std::size_t>(it - subviews_.begin());
    subviews_.erase(it);
    // The index counts positions before the removal, so moving forward shifts it down by one.
    // Example: [A, V, B, C] with V to index 3 removes V at 1, the index becomes 2, and the result
    // is [A, B, V, C].
    if (index > from) --index;
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(std::min(index, subviews_.size())), view);
    placeLayer(view);
    return;
  }
  auto oldWindow = view->window();
  auto newWindow = window();
  // Window notifications go out only when the window changes. A move between two subtrees of the
  // same window sends none.
  bool windowChanges = oldWindow != newWindow;
  view->willMoveToSuperview(self);
  if (windowChanges) view->notifyWindowChange(oldWindow, newWindow, true);
  if (oldSuper) {
    // The old parent hears willRemoveSubview and drops the view before this one takes it.
    oldSuper->willRemoveSubview(view);
    oldSuper->detachSubview(view.get());
    oldSuper->setNeedsLayout();
  }
  // The superview is set before the did-window notifications and didMoveToSuperview, so those
  // callbacks see the new parent.
  view->superview_ = self;
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(std::min(index, subviews_.size())), view);
  placeLayer(view);
  setNeedsLayout();
  if (windowChanges) view->notifyWindowChange(oldWindow, newWindow, false);
  view->didMoveToSuperview();
  didAddSubview(view);
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  // Adding a view that is already a subview only brings it to the front, without notifications.
  if (view && view->superview().get() == this) {
    bringSubviewToFront(view);
    return;
  }
  insertAt(view, subviews_.size());
}

void UIView::insertSubview(const std::shared_ptr<UIView>& view, std::size_t index) { insertAt(view, index); }

void UIView::insertSubviewAbove(const std::shared_ptr<UIView>& view, const std::shared_ptr<UIView>& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  // A sibling that is not a subview, or the view given as its own sibling, falls back to
  // addSubview (the top of the stack).
  if (it == subviews_.end() || view == sibling) return addSubview(view);
  insertAt(view, static_cast<std::size_t>(it - subviews_.begin()) + 1);
}

void UIView::insertSubviewBelow(const std::shared_ptr<UIView>& view, const std::shared_ptr<UIView>& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  if (it == subviews_.end() || view == sibling) return addSubview(view);
  insertAt(view, static_cast<std::size_t>(it - subviews_.begin()));
}

void UIView::bringSubviewToFront(const std::shared_ptr<UIView>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  // Moves the view to the end of the array (frontmost) and keeps the others in their order.
  std::rotate(it, it + 1, subviews_.end());
  placeLayer(view);
}

void UIView::sendSubviewToBack(const std::shared_ptr<UIView>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  // Moves the view to the start of the array (backmost) and keeps the others in their order.
  std::rotate(subviews_.begin(), it, it + 1);
  placeLayer(view);
}

void UIView::exchangeSubviewAtIndex(std::size_t a, std::size_t b) {
  // Any index out of range does nothing. Both layers are re-placed because both views moved.
  if (a >= subviews_.size() || b >= subviews_.size()) return;
  std::swap(subviews_[a], subviews_[b]);
  placeLayer(subviews_[a]);
  placeLayer(subviews_[b]);
}

void UIView::removeFromSuperview() {
  std::shared_ptr<UIView> parent = superview();
  if (!parent) return;
  auto self = std::static_pointer_cast<UIView>(shared_from_this());  // the parent held the last reference
  auto oldWindow = window();
  // Uses the same order as insertAt: the will-superview and will-window calls come before the
  // detach, and the did-window call and didMoveToSuperview come after it.
  willMoveToSuperview(nullptr);
  if (oldWindow) notifyWindowChange(oldWindow, nullptr, true);
  parent->willRemoveSubview(self);
  superview_.reset();
  parent->detachSubview(this);
  layer_->removeFromSuperlayer();
  parent->setNeedsLayout();
  // Animations still running on the removed view are dropped.
  removeAllAnimations();
  if (oldWindow) notifyWindowChange(oldWindow, nullptr, false);
  didMoveToSuperview();
}

void UIView::detachSubview(const UIView* view) {
  // Changes only the array, with no notifications and no layer change; callers handle those.
  subviews_.erase(std::remove_if(subviews_.begin(), subviews_.end(),
                                 [view](const std::shared_ptr<UIView>& v) { return v.get() == view; }),
                  subviews_.end());
}

std::shared_ptr<UIView> UIView::viewWithTag(long tag) {
  // Searches depth-first in array order, starting with this view, and the first match wins.
  if (tag_ == tag) return std::static_pointer_cast<UIView>(shared_from_this());
  for (auto& v : subviews_)
    if (auto found = v->viewWithTag(tag)) return found;
  return nullptr;
}

// ---------------------------------------------------------------- layout and drawing

void UIView::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared before layoutSubviews, so a setNeedsLayout made during it leaves the view marked for
    // the next pass. Constraints are solved before layoutSubviews runs.
    needsLayout_ = false;
    solveConstraintsForLayout();
    layoutSubviews();
  }
  // Layout may add or remove subviews: walk a copy.
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  // Children are visited after their parent, even when the parent itself needed no layout.
  for (auto& v : children) v->layoutIfNeeded();
}

namespace {
// Set only by the base drawRect, so displayLayer can tell whether a drawRect call reached the base
// version. Being thread_local keeps draws on different threads apart.
thread_local bool t_baseDrawRectRan = false;
}

void UIView::drawRect(const CGRect&) { t_baseDrawRectRan = true; }

bool UIView::displayLayer(CALayer& layer) {
  bool pattern = backgroundColor_ && backgroundColor_->patternImage();
  if (drawsContent_ && !drawRectTried_ && !pattern) {
    // Whether drawRect draws at all, tried on one pixel before a bitmap of the bounds is made
    // (once: whether a class overrides drawRect does not change).
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(1, 1), false, 1);
    t_baseDrawRectRan = false;
    drawRect(layer_->bounds());
    UIGraphicsEndImageContext();
    // The base drawRect ran, so the view is treated as drawing nothing and no bitmap is made from
    // then on. A subclass whose drawRect calls the base version counts the same.
    if (t_baseDrawRectRan) drawsContent_ = false;
    drawRectTried_ = true;
  }
  // Returns false when drawRect or a pattern background still has to be drawn. Otherwise it clears
  // the layer's contents and returns true.
  if (drawsContent_ || pattern) return false;
  layer.setContents(nullptr);
  return true;
}

void UIView::drawLayerInContext(CALayer&, CGContext& context) {
  // Non-owning, with a no-op deleter: the context belongs to the caller and must outlive the
  // push/pop pair.
  std::shared_ptr<CGContext> current(&context, [](CGContext*) {});
  UIGraphicsPushContext(current);
  const CGRect& b = layer_->bounds();
  // The pattern is painted first so that drawRect draws over it.
  if (backgroundColor_ && backgroundColor_->patternImage()) backgroundColor_->fillRect(context, b);
  if (drawsContent_) drawRect(b);
  UIGraphicsPopContext();
}

std::optional<std::shared_ptr<CAAction>> UIView::actionForLayer(CALayer&, const std::string& key) {
  // A view's own layer animates only inside view-animation blocks.
  return ViewAnimator::actionFor(*this, key);
}

std::shared_ptr<CGImage> UIView::snapshotImage(CGFloat scale) {
  layoutIfNeeded();
  // Layout runs first so the snapshot shows settled frames. A scale of 0 or less means the main
  // screen's scale.
  if (scale <= 0) scale = UIScreen::mainScreen().scale();
  return CACompositor::imageOfLayer(*layer_, scale);
}

void UIView::renderInContext(CGContext& context) {
  // The scale is the context's x scale, at least 1. A 2× context gets a 2× snapshot, drawn back at
  // half size at the bounds origin.
  CGFloat scale = std::max<CGFloat>(1, std::abs(context.getCTM().a));
  auto image = snapshotImage(scale);
  if (!image) return;
  const CGRect& b = layer_->bounds();
  context.drawImageWithTransform(*image, CGAffineTransformMake(1 / scale, 0, 0, 1 / scale, b.origin.x, b.origin.y));
}

// ---------------------------------------------------------------- touches and conversion

std::shared_ptr<UIView> UIView::hitTest(CGPoint point, UIEvent* event) {
  // Hidden, non-interactive and nearly transparent (alpha below 0.01) views are not hit, and
  // neither is anything inside them.
  if (isHidden() || !userInteractionEnabled_ || alpha() < 0.01) return nullptr;
  if (ViewAnimator::blocksInteraction(*this)) return nullptr;
  // pointInside is checked before the subviews, so a subview outside this view's bounds cannot be
  // hit.
  if (!pointInside(point, event)) return nullptr;
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  // The frontmost subview (end of the array) is tried first, with the point converted to its
  // space. If no subview claims the point, this view is the hit.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    CGPoint p = (*it)->convertPointFromView(point, this);
    if (auto hit = (*it)->hitTest(p, event)) return hit;
  }
  return std::static_pointer_cast<UIView>(shared_from_this());
}

bool UIView::pointInside(CGPoint point, UIEvent*) const { return CGRectContainsPoint(bounds(), point); }

CGAffineTransform UIView::toSuperview(bool presentation) const {
  CALayerState s = presentation ? layer_->presentationState() : layer_->modelState();
  const CGRect& b = s.bounds;
  CGPoint c = s.position;
  CGAffineTransform t = CATransform3DGetAffineTransform(s.transform);
  // Maps bounds space to the superview's space: move the anchor point to the origin, apply the
  // transform, then move to the position. Example: bounds (0, 0, 100, 50), anchor (0.5, 0.5) and
  // position (60, 40) with identity send (0, 0) through (-50, -25) to (10, 15).
  CGAffineTransform m = CGAffineTransformMakeTranslation(-(b.origin.x + b.size.width * s.anchorPoint.x),
                                                         -(b.origin.y + b.size.height * s.anchorPoint.y));
  m = CGAffineTransformConcat(m, t);
  return CGAffineTransformConcat(m, CGAffineTransformMakeTranslation(c.x, c.y));
}

CGAffineTransform UIView::toRoot(bool presentation) const {
  CGAffineTransform m = CGAffineTransformIdentity;
  // Composed from the child up to the root. The root's own placement is not included, so root
  // space is the root view's own space.
  for (const UIView* v = this; v != nullptr;) {
    auto up = v->superview_.lock();
    if (!up) break;
    m = CGAffineTransformConcat(m, v->toSuperview(presentation));
    v = up.get();
  }
  return m;
}

CGPoint UIView::convertPointToView(CGPoint point, const UIView* view) const {
  // Conversions use the model state, not the state of animations in flight.
  CGPoint p = CGPointApplyAffineTransform(point, toRoot(false));
  if (view == nullptr) return p;
  return CGPointApplyAffineTransform(p, CGAffineTransformInvert(view->toRoot(false)));
}

CGPoint UIView::convertPointFromView(CGPoint point, const UIView* view) const {
  // A null view means the point is given in root space.
  CGPoint p = view ? CGPointApplyAffineTransform(point, view->toRoot(false)) : point;
  return CGPointApplyAffineTransform(p, CGAffineTransformInvert(toRoot(false)));
}

CGRect UIView::convertRectToView(const CGRect& rect, const UIView* view) const {
  CGAffineTransform m = toRoot(false);
  if (view) m = CGAffineTransformConcat(m, CGAffineTransformInvert(view->toRoot(false)));
  return CGRectApplyAffineTransform(rect, m);
}

CGRect UIView::convertRectFromView(const CGRect& rect, const UIView* view) const {
  CGAffineTransform m = view ? view->toRoot(false) : CGAffineTransformIdentity;
  m = CGAffineTransformConcat(m, CGAffineTransformInvert(toRoot(false)));
  return CGRectApplyAffineTransform(rect, m);
}

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
  if (!recognizer) return;
  // A recognizer attached to another view is taken from it first. Adding one that is already here
  // does nothing.
  if (auto old = recognizer->view(); old && old.get() != this) old->removeGestureRecognizer(recognizer);
  if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) != recognizers_.end()) return;
  recognizers_.push_back(recognizer);
  recognizer->attachToView(std::static_pointer_cast<UIView>(shared_from_this()));
}

void UIView::removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
  auto it = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
  if (it == recognizers_.end()) return;
  recognizers_.erase(it);
  // Detaches the recognizer from this view. A recognizer that was never added changes nothing.
  recognizer->attachToView(nullptr);
}

bool UIView::gestureRecognizerShouldBegin(UIGestureRecognizer&) { return true; }

std::shared_ptr<UIResponder> UIView::nextResponder() const {
  // A view's controller comes before its superview in the responder chain.
  if (auto c = controller_.lock()) return c;
  return superview();
}

// ---------------------------------------------------------------- layout files

bool UIView::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  // Recognised keys return true even when the value cannot be parsed. Unknown keys return false so
  // that subclasses and callers can try their own.
  if (key == "frame") {
    if (auto r = rect(value)) setFrame(*r);
  } else if (key == "bounds") {
    if (auto r = rect(value)) setBounds(*r);
  } else if (key == "center") {
    if (auto p = point(value)) setCenter(*p);
  } else if (key == "autoresizingMask") {
    static const std::vector<std::pair<const char*, unsigned>> names = {
        {"flexibleLeftMargin", UIViewAutoresizingFlexibleLeftMargin},
        {"flexibleWidth", UIViewAutoresizingFlexibleWidth},
        {"flexibleRightMargin", UIViewAutoresizingFlexibleRightMargin},
        {"flexibleTopMargin", UIViewAutoresizingFlexibleTopMargin},
        {"flexibleHeight", UIViewAutoresizingFlexibleHeight},
        {"flexibleBottomMargin", UIViewAutoresizingFlexibleBottomMargin}};
    if (auto b = bits(value, names)) setAutoresizingMask(*b);
  } else if (key == "autoresizesSubviews") {
    if (auto b = boolean(value)) setAutoresizesSubviews(*b);
  } else if (key == "backgroundColor") {
    setBackgroundColor(color(value));
  } else if (key == "alpha") {
    if (auto n = number(value)) setAlpha(*n);
  } else if (key == "hidden") {
    if (auto b = boolean(value)) setHidden(*b);
  } else if (key == "opaque") {
    if (auto b = boolean(value)) setOpaque(*b);
  } else if (key == "tag") {
    // A fractional number is truncated toward zero for the tag.
    if (auto n = number(value)) setTag(static_cast<long>(*n));
  } else if (key == "clipsToBounds") {
    if (auto b = boolean(value)) setClipsToBounds(*b);
  } else if (key == "userInteractionEnabled") {
    if (auto b = boolean(value)) setUserInteractionEnabled(*b);
  } else if (key == "multipleTouchEnabled") {
    if (auto b = boolean(value)) setMultipleTouchEnabled(*b);
  } else if (key == "exclusiveTouch") {
    if (auto b = boolean(value)) setExclusiveTouch(*b);
  } else if (key == "contentMode") {
    static const std::vector<std::pair<const char*, int>> names = {
        {"scaleToFill", 0}, {"scaleAspectFit", 1}, {"scaleAspectFill", 2},
        {"redraw", 3},      {"center", 4},         {"top", 5},
        {"bottom", 6},      {"left", 7},           {"right", 8},
        {"topLeft", 9},     {"topRight", 10},      {"bottomLeft", 11},
        {"bottomRight", 12}};
    // The names map in order to the values 0 to 12. "redraw" also makes the layer redisplay when
    // its bounds change, through setContentMode.
    if (auto m = enumValue(value, names)) setContentMode(static_cast<UIViewContentMode>(*m));
  } else if (key == "accessibilityLabel") {
    if (auto s = string(value)) setAccessibilityLabel(*s);
  } else {
    return false;
  }
  return true;
}

}  // namespace platform
