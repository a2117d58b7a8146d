/*
 * Holds a layer's model state and turns each property change into notifications and, where
 * allowed, an implicit animation. Setters bracket the write with willChange and didChange, which
 * stack the old value (the on-screen value while animating), bump a process-wide change counter,
 * invalidate cached content and ask actionForKey for an action. The tree is kept as strong
 * sublayer lists with weak superlayer links, and every insertion goes through attachSublayer.
 * Added animations are stored as timed entries: processAnimations fires their start and stop
 * callbacks, and presentationState applies them over a copy of the model state.
 */
#include "platform/quartz/CALayer.h"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/foundation/Contract.h"
#include "platform/quartz/AnimationDriver.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CATransaction.h"
#include "platform/quartz/KeyPaths.h"

namespace platform {

namespace {

// Only these keys record an old value in willChange and may get an implicit action; others such as
// hidden, contents or masksToBounds still bump the change count but never animate implicitly.
// Lookup is a linear scan.
const char* const kAnimatableKeys[] = {"bounds",
                                       "position",
                                       "zPosition",
                                       "anchorPoint",
                                       "anchorPointZ",
                                       "transform",
                                       "sublayerTransform",
                                       "opacity",
                                       "cornerRadius",
                                       "borderWidth",
                                       "borderColor",
                                       "backgroundColor",
                                       "shadowColor",
                                       "shadowOpacity",
                                       "shadowOffset",
                                       "shadowRadius",
                                       "shadowPath",
                                       "contentsRect",
                                       "path",
                                       "fillColor",
                                       "strokeColor",
                                       "lineWidth",
                                       "miterLimit",
                                       "strokeStart",
                                       "strokeEnd",
                                       "lineDashPhase",
                                       "colors",
                                       "locations",
                                       "startPoint",
                                       "endPoint"};

// Keeps what comes before the first dot, so "transform.rotation.z" gives "transform"; a path
// without a dot is returned whole.
std::string topKey(const std::string& keyPath) {
  auto dot = keyPath.find('.');
  return dot == std::string::npos ? keyPath : keyPath.substr(0, dot);
}

}  // namespace

std::shared_ptr<CALayer> CALayer::layer() { return std::make_shared<CALayer>(); }

CALayer::CALayer() = default;

// Each tracker of each animation entry is handed back to CATransaction, so none is left
// outstanding by a layer that no longer exists.
CALayer::~CALayer() {
  // Sublayers outlive a dropped parent only when someone else holds them; they lose the link.
  for (auto& sub : sublayers_) sub->superlayer_.reset();
  for (auto& e : animations_)
    for (auto& t : e.trackers) CATransaction::trackerDone(t);
}

bool CALayer::isAnimatableKey(const std::string& key) {
  for (const char* k : kAnimatableKeys)
    if (key == k) return true;
  return false;
}

// ---- property changes and actions ----

namespace {
// One counter for all layers; relaxed ordering suffices because it is only compared as a number (a
// changed value means something in some tree changed), never used to publish other data.
std::atomic<std::uint64_t> g_changes{0};
}  // namespace

std::uint64_t CALayer::changeCount() { return g_changes.load(std::memory_order_relaxed); }
void CALayer::noteChange() { g_changes.fetch_add(1, std::memory_order_relaxed); }

// An entry counts while it is unfinished and now is before start plus active duration, so entries
// whose start time is still ahead also count.
bool CALayer::hasRunningAnimations(double now) const {
  for (const auto& e : animations_)
    if (!e.finished && now < e.startTime + e.animation->activeDuration()) return true;
  return false;
}

// Pushes a (key, old value) pair; for animatable keys the old value is the presentation value when
// animations exist, so an implicit animation starts from what is on screen. Other keys push a null
// value so every willChange still has a matching entry for didChange.
void CALayer::willChange(const std::string& key) {
  CAValue old;
  if (isAnimatableKey(key))
    old = animations_.empty() ? CALayerStateValue(s_, key) : CALayerStateValue(presentationState(), key);
  pendingOld_.emplace_back(key, std::move(old));
}

void CALayer::didChange(const std::string& key) {
  CAValue old;
  // Takes the most recent entry for this key, so nested willChange calls for different keys pair
  // up correctly.
  for (auto it = pendingOld_.rbegin(); it != pendingOld_.rend(); ++it) {
    if (it->first == key) {
      old = std::move(it->second);
      // std::next(it).base() is the forward iterator to the element the reverse iterator points
      // at.
      pendingOld_.erase(std::next(it).base());
      break;
    }
  }
  noteChange();
  if (CALayerKeyAffectsContent(key)) contentChanged();
  if (!isAnimatableKey(key)) return;
  // Setting a value equal to the current one (e.g. the same colour again) runs no action.
  if (old == CALayerStateValue(s_, key)) return;
  // Disabled actions suppress every action, the delegate's included.
  if (CATransaction::disableActions()) return;
  // The default action reads the old value from here.
  pendingOld_.emplace_back("\x01" + key, old);
  std::shared_ptr<CAAction> action = actionForKey(key);
  pendingOld_.pop_back();
  if (action) action->runActionForKey(key, *this);
}

std::shared_ptr<CAAction> CALayer::actionForKey(const std::string& key) {
  // An answer from the delegate wins even when it holds a null action, which suppresses the
  // default.
  if (delegate_) {
    auto answer = delegate_->actionForLayer(*this, key);
    if (answer) return *answer;
  }
  // Default actions exist only for layers marked on screen and for animatable keys.
  if (!onScreen_ || !isAnimatableKey(key)) return nullptr;
  CAValue from;
  for (auto it = pendingOld_.rbegin(); it != pendingOld_.rend(); ++it)
    if (it->first == "\x01" + key) {
      from = it->second;
      break;
    }
  // Colours and paths may legitimately be absent, so a null from-value still animates them; any
  // other key with no recorded old value (actionForKey called outside didChange) gets no action.
  if (from.isNull() && key != "backgroundColor" && key != "borderColor" && key != "shadowColor" && key != "fillColor" &&
      key != "strokeColor" && key != "path" && key != "shadowPath")
    return nullptr;
  // From the value on screen to the new model value, both explicit: the animation then does
  // not pick up other animations of the same property (a timed explicit animation added in
  // the same transaction would otherwise be eased twice).
  auto anim = CABasicAnimation::animationWithKeyPath(key);
  anim->setFromValue(from);
  anim->setToValue(CALayerStateValue(s_, key));
  return anim;
}

bool CALayer::setValueForKeyPath(const CAValue& value, const std::string& keyPath) {
  // frame is derived from bounds, position, anchor and transform, so it is set through setFrame
  // rather than stored.
  if (keyPath == "frame") {
    if (!value.is<CGRect>()) return false;
    setFrame(value.rect());
    return true;
  }
  // The value is applied to a copy first: an unknown path or wrong type returns false with no
  // notification and no state change.
  CALayerState probe = s_;
  if (!CALayerStateSetValue(probe, value, keyPath)) return false;
  std::string key = topKey(keyPath);
  bool boundsSizeChanged = probe.bounds.size != s_.bounds.size;
  // Notifies the top-level key ("bounds.size" notifies "bounds"); willChange runs before the copy
  // is moved in so it still reads the old value.
  willChange(key);
  s_ = std::move(probe);
  didChange(key);
  if (boundsSizeChanged) {
    needsLayout_ = true;
    if (needsDisplayOnBoundsChange_) needsDisplay_ = true;
  }
  return true;
}

CAValue CALayer::valueForKeyPath(const std::string& keyPath) const {
  if (keyPath == "frame") return frame();
  if (keyPath == "hidden") return s_.hidden;
  return CALayerStateValue(s_, keyPath);
}

// Wraps the write in willChange/didChange; do-while(0) makes the macro behave as one statement
// after an if.
#define CALAYER_SET(key, field, value) \
  do {                                 \
    willChange(key);                   \
    s_.field = value;                  \
    didChange(key);                    \
  } while (0)

void CALayer::setBounds(const CGRect& bounds) {
  // Computed before the write, since afterwards s_.bounds already holds the new size. Only a size
  // change flags layout; moving the origin does not.
  bool sizeChanged = !(bounds.size == s_.bounds.size);
  CALAYER_SET("bounds", bounds, bounds);
  if (sizeChanged) {
    needsLayout_ = true;
    if (needsDisplayOnBoundsChange_) needsDisplay_ = true;
  }
}
void CALayer::setPosition(CGPoint p) { CALAYER_SET("position", position, p); }
void CALayer::setZPosition(CGFloat z) { CALAYER_SET("zPosition", zPosition, z); }
void CALayer::setAnchorPoint(CGPoint a) { CALAYER_SET("anchorPoint", anchorPoint, a); }
void CALayer::setAnchorPointZ(CGFloat z) { CALAYER_SET("anchorPointZ", anchorPointZ, z); }
void CALayer::setTransform(const CATransform3D& t) { CALAYER_SET("transform", transform, t); }
void CALayer::setSublayerTransform(const CATransform3D& t) { CALAYER_SET("sublayerTransform", sublayerTransform, t); }
CGAffineTransform CALayer::affineTransform() const { return CATransform3DGetAffineTransform(s_.transform); }
void CALayer::setAffineTransform(const CGAffineTransform& t) { setTransform(CATransform3DMakeAffineTransform(t)); }
void CALayer::setOpacity(double o) {
  // std::clamp passes NaN through unchanged, so NaN is mapped to 0 first.
  if (std::isnan(o)) o = 0;
  CALAYER_SET("opacity", opacity, std::clamp(o, 0.0, 1.0));
}
void CALayer::setHidden(bool h) { CALAYER_SET("hidden", hidden, h); }
void CALayer::setMasksToBounds(bool m) { CALAYER_SET("masksToBounds", masksToBounds, m); }
void CALayer::setDoubleSided(bool d) { CALAYER_SET("doubleSided", doubleSided, d); }
void CALayer::setOpaque(bool o) { CALAYER_SET("opaque", opaque, o); }
void CALayer::setCornerRadius(CGFloat r) { CALAYER_SET("cornerRadius", cornerRadius, r); }
void CALayer::setBorderWidth(CGFloat w) { CALAYER_SET("borderWidth", borderWidth, w); }
void CALayer::setBorderColor(std::optional<CGColor> c) { CALAYER_SET("borderColor", borderColor, c); }
void CALayer::setBackgroundColor(std::optional<CGColor> c) { CALAYER_SET("backgroundColor", backgroundColor, c); }
void CALayer::setShadowColor(std::optional<CGColor> c) { CALAYER_SET("shadowColor", shadowColor, c); }
void CALayer::setShadowOpacity(double o) { CALAYER_SET("shadowOpacity", shadowOpacity, std::clamp(o, 0.0, 1.0)); }
void CALayer::setShadowOffset(CGSize o) { CALAYER_SET("shadowOffset", shadowOffset, o); }
// Negative radii are stored as 0.
void CALayer::setShadowRadius(CGFloat r) { CALAYER_SET("shadowRadius", shadowRadius, std::max<CGFloat>(0, r)); }
void CALayer::setShadowPath(std::optional<CGPath> p) { CALAYER_SET("shadowPath", shadowPath, std::move(p)); }
void CALayer::setContents(std::shared_ptr<CGImage> image) { CALAYER_SET("contents", contents, std::move(image)); }
void CALayer::setContentsRect(const CGRect& r) { CALAYER_SET("contentsRect", contentsRect, r); }
// Bypasses willChange/didChange, so no action runs; only the cached content is invalidated.
void CALayer::setContentsGravity(std::string g) {
  s_.contentsGravity = std::move(g);
  contentChanged();
}
void CALayer::setContentsScale(CGFloat scale) {
  // Zero, negative, NaN and infinite scales are ignored; !(scale > 0) also catches NaN.
  if (!(scale > 0) || !std::isfinite(scale)) return;
  CALAYER_SET("contentsScale", contentsScale, scale);
}

// Writes contents and contentsRect directly without notifications, so no implicit animation runs;
// nothing happens when both already match.
void CALayer::setDisplayedContents(std::shared_ptr<CGImage> image, const CGRect& unitRect) {
  if (s_.contents == image && s_.contentsRect == unitRect) return;
  s_.contents = std::move(image);
  s_.contentsRect = unitRect;
  contentChanged();
}

// A layer cannot mask itself. The previous mask loses its link, and the new one is taken out of
// any sublayer list it was in and reported to CATransaction.
void CALayer::setMask(std::shared_ptr<CALayer> mask) {
  if (mask.get() == this) return;
  if (mask_) mask_->superlayer_.reset();
  mask_ = std::move(mask);
  if (mask_) {
    mask_->removeFromSuperlayer();
    CATransaction::layerAttached(mask_);
  }
  contentChanged();
}

CGRect CALayer::frame() const {
  CATransform3D t = transformToSuperlayer();
  // Without the superlayer's sublayerTransform: the frame lives in the superlayer's bounds space.
  CGPoint a{s_.bounds.origin.x + s_.anchorPoint.x * s_.bounds.size.width,
            s_.bounds.origin.y + s_.anchorPoint.y * s_.bounds.size.height};
  // Row-vector matrices applied left to right: move the anchor to the origin, apply transform,
  // then move to position. With bounds 0,0,100,50, anchor 0.5,0.5, position 200,100 and an
  // identity transform, the frame is 150,75,100,50.
  t = CATransform3DConcat(CATransform3DConcat(CATransform3DMakeTranslation(-a.x, -a.y, -s_.anchorPointZ), s_.transform),
                          CATransform3DMakeTranslation(s_.position.x, s_.position.y, s_.zPosition));
  // Without perspective the rect maps as an affine bounding box; otherwise the four projected
  // corners are boxed.
  if (CATransform3DIsAffine(t) || (t.m14 == 0 && t.m24 == 0 && t.m34 == 0 && t.m44 == 1))
    return CGRectApplyAffineTransform(s_.bounds, CATransform3DGetAffineTransform(t));
  CGFloat minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  const CGRect& b = s_.bounds;
  CGPoint corners[4] = {{b.origin.x, b.origin.y},
                        {b.origin.x + b.size.width, b.origin.y},
                        {b.origin.x, b.origin.y + b.size.height},
                        {b.origin.x + b.size.width, b.origin.y + b.size.height}};
  for (CGPoint c : corners) {
    CGPoint p = CATransform3DProjectPoint(t, c);
    minx = std::min(minx, p.x), maxx = std::max(maxx, p.x), miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
  }
  return CGRectMake(minx, miny, maxx - minx, maxy - miny);
}

void CALayer::setFrame(const CGRect& in) {
  CGRect f = CGRectStandardize(in);
  // Untransformed: position is frame origin plus anchor times size, e.g. frame 10,20,100,50 with
  // anchor 0.5 gives position 60,45; the bounds origin is kept. Position and bounds are set
  // separately, each with its own notification.
  if (CATransform3DIsIdentity(s_.transform)) {
    setPosition({f.origin.x + s_.anchorPoint.x * f.size.width, f.origin.y + s_.anchorPoint.y * f.size.height});
    setBounds(CGRectMake(s_.bounds.origin.x, s_.bounds.origin.y, f.size.width, f.size.height));
    return;
  }
  // With a transform: the size is the frame's size taken back through the transform's linear
  // part (scale), and the position is the frame's centre moved by the anchor.
  CGAffineTransform a = CATransform3DGetAffineTransform(s_.transform);
  // Only the linear part is inverted and the transform's translation is dropped, e.g. a scale of 2
  // with a frame width of 100 gives a bounds width of 50.
  CGAffineTransform inv = CGAffineTransformInvert(CGAffineTransform{a.a, a.b, a.c, a.d, 0, 0});
  CGRect local = CGRectApplyAffineTransform(CGRectMake(0, 0, f.size.width, f.size.height), inv);
  setBounds(CGRectMake(s_.bounds.origin.x, s_.bounds.origin.y, local.size.width, local.size.height));
  CGPoint mid{f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
  // The anchor's offset from the centre, in bounds units, is taken through the linear part and
  // added to the frame's centre.
  CGPoint off = CGPointApplyAffineTransform(
      {(s_.anchorPoint.x - 0.5) * local.size.width, (s_.anchorPoint.y - 0.5) * local.size.height},
      CGAffineTransform{a.a, a.b, a.c, a.d, 0, 0});
  setPosition({mid.x + off.x, mid.y + off.y});
}

// ---- drawing ----

void CALayer::setNeedsDisplay() {
  needsDisplay_ = true;
  contentChanged();
}

// The rect is ignored; the whole layer is redrawn.
void CALayer::setNeedsDisplayInRect(const CGRect&) { setNeedsDisplay(); }

void CALayer::displayIfNeeded() {
  if (!needsDisplay_) return;
  // Cleared before drawing, so a setNeedsDisplay made during display survives for the next pass.
  needsDisplay_ = false;
  display();
}

void CALayer::displayTreeIfNeeded() {
  displayIfNeeded();
  if (mask_) mask_->displayTreeIfNeeded();
  // Iterates over a copy so drawing that changes the tree cannot invalidate the loop; the mask is
  // drawn before the sublayers.
  auto subs = sublayers_;
  for (auto& s : subs) s->displayTreeIfNeeded();
}

void CALayer::display() {
  // A delegate returning true from displayLayer replaces all of the drawing below.
  if (delegate_ && delegate_->displayLayer(*this)) return;
  CGFloat scale = s_.contentsScale > 0 ? s_.contentsScale : 1;
  // The epsilon stops floating-point error from adding a pixel: 10.0/3*3 is 10.000000000000002 and
  // gives 10, not 11; width 33.5 at scale 2 gives 67. Negative sizes become 0.
  std::size_t w = static_cast<std::size_t>(std::ceil(std::max<CGFloat>(0, s_.bounds.size.width) * scale - 1e-9));
  std::size_t h = static_cast<std::size_t>(std::ceil(std::max<CGFloat>(0, s_.bounds.size.height) * scale - 1e-9));
  if (w == 0 || h == 0 || !bitmapSizeAcceptable(w, h)) {
    // Empty or unacceptable sizes clear the contents through the normal setter.
    setContents(nullptr);
    return;
  }
  // The context draws straight into the pixels the image then keeps: no copy of the bitmap.
  bool opaque = s_.opaque;
  // Opaque layers draw without alpha.
  cairo_format_t format = opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  int stride = cairo_format_stride_for_width(format, static_cast<int>(w));
  if (stride <= 0) return;
  PixelBuffer pixels(static_cast<std::size_t>(stride) * h);
  // Starts zeroed, so anything the delegate leaves undrawn is transparent (or black when opaque).
  std::memset(pixels.data(), 0, pixels.size());
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(pixels.data(), format, static_cast<int>(w), static_cast<int>(h), stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  {
    CGContext ctx(w, h, !opaque, surface);  // owns the surface, not the pixels
    // User space: the bounds, y down.
    ctx.translateCTM(0, static_cast<CGFloat>(h));
    ctx.scaleCTM(scale, -scale);
    ctx.translateCTM(-s_.bounds.origin.x, -s_.bounds.origin.y);
    drawInContext(ctx);
    cairo_surface_flush(surface);
  }
  if (opaque) {
    // Cairo leaves the spare byte of RGB24 undefined; images keep it at 0xFF.
    auto* words = reinterpret_cast<std::uint32_t*>(pixels.data());
    for (std::size_t i = 0, n = pixels.size() / 4; i < n; ++i) words[i] |= 0xFF000000u;
  }
  // The image takes the pixel buffer and has alpha exactly when the layer is not opaque.
  auto image = CGImage::create(w, h, !opaque, std::move(pixels), static_cast<std::size_t>(stride));
  // A drawn image replaces the contents without an implicit cross-fade.
  s_.contents = std::move(image);
  contentChanged();
}

void CALayer::drawInContext(CGContext& context) {
  if (delegate_) delegate_->drawLayerInContext(*this, context);
}

// ---- layout ----

void CALayer::layoutIfNeeded() {
  // This layer lays out before its sublayers, so geometry set in layoutSublayers is laid out in
  // the same pass; the copied list keeps the loop valid if layout changes the tree.
  if (needsLayout_) {
    needsLayout_ = false;
    layoutSublayers();
  }
  auto subs = sublayers_;
  for (auto& s : subs) s->layoutIfNeeded();
}

void CALayer::layoutSublayers() {
  if (delegate_) delegate_->layoutSublayersOfLayer(*this);
}

// ---- tree ----

bool CALayer::isDescendantOf(const CALayer* ancestor) const {
  // Counts the layer itself as its own descendant; a null ancestor never matches, so it returns
  // false.
  for (const CALayer* l = this; l;) {
    if (l == ancestor) return true;
    auto sup = l->superlayer_.lock();
    l = sup.get();
  }
  return false;
}

void CALayer::attachSublayer(const std::shared_ptr<CALayer>& layer, std::size_t index) {
  // Null, self and any ancestor of this layer are refused, the last because it would make a cycle.
  if (!layer || layer.get() == this || isDescendantOf(layer.get())) return;
  // The parent must be owned by a shared_ptr, since the sublayer's weak link comes from
  // shared_from_this.
  TOLLIVANCE_EXPECTS(!weak_from_this().expired());
  std::shared_ptr<CALayer> keep = layer;  // may be held only by its old parent
  if (auto old = layer->superlayer_.lock()) old->detachSublayer(layer.get());
  // Out-of-range indices append.
  index = std::min(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), keep);
  keep->superlayer_ = std::static_pointer_cast<CALayer>(shared_from_this());
  needsLayout_ = true;
  noteChange();
  CATransaction::layerAttached(keep);
}

void CALayer::detachSublayer(const CALayer* layer) {
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == layer; });
  if (it == sublayers_.end()) return;
  (*it)->superlayer_.reset();
  sublayers_.erase(it);
  needsLayout_ = true;
  noteChange();
}

void CALayer::addSublayer(const std::shared_ptr<CALayer>& layer) {
  std::size_t n = sublayers_.size();
  // Re-adding an own sublayer removes it first, shrinking the list, so n is reduced to land it
  // last: with three sublayers, re-adding the first inserts it at index 2.
  if (layer && layer->superlayer_.lock().get() == this) --n;
  attachSublayer(layer, n);
}

void CALayer::insertSublayerAtIndex(const std::shared_ptr<CALayer>& layer, std::size_t index) {
  // An own sublayer is detached first so the index refers to the list without it.
  if (layer && layer->superlayer_.lock().get() == this) {
    std::shared_ptr<CALayer> keep = layer;
    detachSublayer(layer.get());
    attachSublayer(keep, index);
    return;
  }
  attachSublayer(layer, index);
}

void CALayer::insertSublayerAbove(const std::shared_ptr<CALayer>& layer, const CALayer* sibling) {
  if (!layer || layer.get() == sibling) return;
  std::shared_ptr<CALayer> keep = layer;
  // Detached first so the sibling's index is found in the list without the moved layer; an absent
  // sibling puts it on top.
  if (keep->superlayer_.lock().get() == this) detachSublayer(keep.get());
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == sibling; });
  std::size_t index =
      it == sublayers_.end() ? sublayers_.size() : static_cast<std::size_t>(it - sublayers_.begin()) + 1;
  attachSublayer(keep, index);
}

void CALayer::insertSublayerBelow(const std::shared_ptr<CALayer>& layer, const CALayer* sibling) {
  if (!layer || layer.get() == sibling) return;
  std::shared_ptr<CALayer> keep = layer;
  if (keep->superlayer_.lock().get() == this) detachSublayer(keep.get());
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == sibling; });
  // An absent sibling puts the layer at the bottom.
  std::size_t index = it == sublayers_.end() ? 0 : static_cast<std::size_t>(it - sublayers_.begin());
  attachSublayer(keep, index);
}

void CALayer::replaceSublayer(const CALayer* oldLayer, const std::shared_ptr<CALayer>& newLayer) {
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == oldLayer; });
  if (it == sublayers_.end() || !newLayer || newLayer.get() == oldLayer) return;
  std::size_t index = static_cast<std::size_t>(it - sublayers_.begin());
  // keepOld holds the old layer until return, so detaching it cannot destroy it mid-replacement.
  std::shared_ptr<CALayer> keepOld = *it;
  detachSublayer(oldLayer);
  insertSublayerAtIndex(newLayer, index);
}

void CALayer::setSublayers(const std::vector<std::shared_ptr<CALayer>>& layers) {
  // Old sublayers are detached from a copy, then the new ones added in order; a layer in both
  // lists is detached and re-added, and one listed twice ends at its last position.
  auto old = sublayers_;
  for (auto& l : old) detachSublayer(l.get());
  for (auto& l : layers) addSublayer(l);
}

void CALayer::removeFromSuperlayer() {
  if (auto sup = superlayer_.lock()) {
    // Holds this layer alive in case the superlayer's list was its only strong owner.
    std::shared_ptr<CALayer> keep = std::static_pointer_cast<CALayer>(shared_from_this());
    sup->detachSublayer(this);
  }
}

// ---- geometry between layers ----

CATransform3D CALayer::transformToSuperlayer() const {
  CGPoint a{s_.bounds.origin.x + s_.anchorPoint.x * s_.bounds.size.width,
            s_.bounds.origin.y + s_.anchorPoint.y * s_.bounds.size.height};
  // Anchor to origin, own transform, then position, in that order.
  CATransform3D t =
      CATransform3DConcat(CATransform3DConcat(CATransform3DMakeTranslation(-a.x, -a.y, -s_.anchorPointZ), s_.transform),
                          CATransform3DMakeTranslation(s_.position.x, s_.position.y, s_.zPosition));
  if (auto sup = superlayer_.lock()) {
    const CALayerState& p = sup->s_;
    // The superlayer's sublayerTransform is applied about the superlayer's anchor point; an
    // identity one is skipped.
    if (!CATransform3DIsIdentity(p.sublayerTransform)) {
      CGPoint pa{p.bounds.origin.x + p.anchorPoint.x * p.bounds.size.width,
                 p.bounds.origin.y + p.anchorPoint.y * p.bounds.size.height};
      t = CATransform3DConcat(t, CATransform3DMakeTranslation(-pa.x, -pa.y, -p.anchorPointZ));
      t = CATransform3DConcat(t, p.sublayerTransform);
      t = CATransform3DConcat(t, CATransform3DMakeTranslation(pa.x, pa.y, p.anchorPointZ));
    }
  }
  return t;
}

// Flattened to 2-D, so perspective and z are lost; a null or unrelated ancestor walks to the root.
// hold keeps each superlayer alive while it is read.
CATransform3D CALayer::transformToAncestor(const CALayer* ancestor) const {
  // 2-D: flatten each step to its affine part.
  CGAffineTransform acc = CGAffineTransformIdentity;
  const CALayer* l = this;
  std::shared_ptr<CALayer> hold;
  while (l && l != ancestor) {
    acc = CGAffineTransformConcat(acc, CATransform3DGetAffineTransform(l->transformToSuperlayer()));
    hold = l->superlayer_.lock();
    l = hold.get();
  }
  return CATransform3DMakeAffineTransform(acc);
}

CGPoint CALayer::convertPointToLayer(CGPoint p, const CALayer* layer) const {
  // Through the common root: this -> root, then root -> layer.
  CGAffineTransform up = CATransform3DGetAffineTransform(transformToAncestor(nullptr));
  CGPoint root = CGPointApplyAffineTransform(p, up);
  // A null layer means root coordinates.
  if (!layer) return root;
  CGAffineTransform other = CATransform3DGetAffineTransform(layer->transformToAncestor(nullptr));
  return CGPointApplyAffineTransform(root, CGAffineTransformInvert(other));
}

CGPoint CALayer::convertPointFromLayer(CGPoint p, const CALayer* layer) const {
  if (layer) return layer->convertPointToLayer(p, this);
  CGAffineTransform up = CATransform3DGetAffineTransform(transformToAncestor(nullptr));
  return CGPointApplyAffineTransform(p, CGAffineTransformInvert(up));
}

CGRect CALayer::convertRectToLayer(const CGRect& r, const CALayer* layer) const {
  CGAffineTransform up = CATransform3DGetAffineTransform(transformToAncestor(nullptr));
  CGAffineTransform t = up;
  // Maps up to the root, then down into the other layer; the result is the bounding box of the
  // mapped rect.
  if (layer)
    t = CGAffineTransformConcat(
        up, CGAffineTransformInvert(CATransform3DGetAffineTransform(layer->transformToAncestor(nullptr))));
  return CGRectApplyAffineTransform(r, t);
}

CGRect CALayer::convertRectFromLayer(const CGRect& r, const CALayer* layer) const {
  if (layer) return layer->convertRectToLayer(r, this);
  CGAffineTransform up = CATransform3DGetAffineTransform(transformToAncestor(nullptr));
  return CGRectApplyAffineTransform(r, CGAffineTransformInvert(up));
}

// Tests in the layer's bounds space.
bool CALayer::containsPoint(CGPoint p) const { return CGRectContainsPoint(s_.bounds, p); }

std::shared_ptr<CALayer> CALayer::hitTest(CGPoint p) {
  // Hidden or fully transparent layers are skipped with their whole subtree. p is in the
  // superlayer's space.
  if (s_.hidden || s_.opacity <= 0) return nullptr;
  CGAffineTransform t = CATransform3DGetAffineTransform(transformToSuperlayer());
  CGPoint local = CGPointApplyAffineTransform(p, CGAffineTransformInvert(t));
  bool inside = containsPoint(local);
  // Masking prunes the subtree outside the bounds; without it a sublayer outside its parent can
  // still be hit.
  if (s_.masksToBounds && !inside) return nullptr;
  auto subs = sublayers_;
  // Stable sort by zPosition, then tested from the back, so the highest z wins and equal z goes to
  // the later sublayer.
  std::stable_sort(subs.begin(), subs.end(),
                   [](const auto& a, const auto& b) { return a->s_.zPosition < b->s_.zPosition; });
  for (auto it = subs.rbegin(); it != subs.rend(); ++it)
    if (auto hit = (*it)->hitTest(local)) return hit;
  return inside ? std::static_pointer_cast<CALayer>(shared_from_this()) : nullptr;
}

// ---- free key-value storage ----

Value CALayer::valueForKey(const std::string& key) const {
  // Linear search; an absent key gives a default Value.
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  return {};
}

// Replaces an existing key in place or appends, keeping insertion order.
void CALayer::setValueForKey(Value value, const std::string& key) {
  for (auto& [k, v] : values_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(key, std::move(value));
}

// ---- animations ----

void CALayer::addAnimation(const std::shared_ptr<CAAnimation>& animation, const std::string& keyIn) {
  if (!animation) return;
  // A copy is stored, so later edits to the caller's object do not reach it; it takes the
  // transaction's duration and timing function.
  auto copy = animation->copy();
  copy->adoptTransactionDefaults(CATransaction::animationDuration(), CATransaction::animationTimingFunction());
  std::string key = keyIn;
  // Keyless animations get a generated key, unique per layer because the serial only grows.
  if (key.empty())
    key =
        "\x01"
        "anim-" +
        std::to_string(++animationSerial_);
  double now = CACurrentMediaTime();
  // Replace an animation under the same key.
  for (auto it = animations_.begin(); it != animations_.end(); ++it) {
    if (it->key == key) {
      AnimationEntry old = std::move(*it);
      animations_.erase(it);
      // The replaced animation is reported as stopped, not finished.
      stopEntry(std::move(old), false);
      break;
    }
  }
  AnimationEntry e;
  e.key = key;
  e.animation = copy;
  // A nonzero beginTime is taken as an absolute media time.
  e.startTime = copy->beginTime != 0 ? copy->beginTime : now;
  e.serial = ++animationSerial_;
  e.trackers = CATransaction::trackAddedAnimation();
  animations_.push_back(std::move(e));
  noteChange();
  AnimationDriver::shared().watch(std::static_pointer_cast<CALayer>(shared_from_this()));
}

// Returns the stored copy, not the object that was added.
std::shared_ptr<CAAnimation> CALayer::animationForKey(const std::string& key) const {
  for (const auto& e : animations_)
    if (e.key == key) return e.animation;
  return nullptr;
}

std::vector<std::string> CALayer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& e : animations_) keys.push_back(e.key);
  return keys;
}

void CALayer::removeAnimationForKey(const std::string& key) {
  for (auto it = animations_.begin(); it != animations_.end(); ++it) {
    if (it->key == key) {
      AnimationEntry old = std::move(*it);
      // Erased before stopEntry so callbacks already see it gone.
      animations_.erase(it);
      stopEntry(std::move(old), false);
      return;
    }
  }
}

void CALayer::removeAllAnimations() {
  // Moved out first, so animations added by stop callbacks stay on the layer.
  auto all = std::move(animations_);
  animations_.clear();
  for (auto& e : all) stopEntry(std::move(e), false);
}

// Takes an entry already removed or copied. A never-started animation reports didStart before
// didStop; an already-finished one reports nothing.
void CALayer::stopEntry(AnimationEntry e, bool finished) {
  noteChange();  // the model value shows again
  // A removed animation that never started still reports both ends.
  if (!e.started) {
    e.started = true;
    if (auto d = e.animation->delegate()) d->animationDidStart(*e.animation);
    if (e.animation->didStart) e.animation->didStart(*e.animation);
  }
  if (!e.finished) {
    if (auto d = e.animation->delegate()) d->animationDidStop(*e.animation, finished);
    if (e.animation->didStop) e.animation->didStop(*e.animation, finished);
  }
  for (auto& t : e.trackers) CATransaction::trackerDone(t);
}

// Returns the earliest pending start or end time, or infinity when nothing is pending; e.g. start
// 10 and duration 2 at t = 11 gives 12, and at t = 12 the animation finishes.
double CALayer::processAnimations(double t) {
  double next = std::numeric_limits<double>::infinity();
  // Callbacks may add or remove animations: work on serials, re-finding entries each time.
  std::vector<std::uint64_t> serials;
  for (const auto& e : animations_) serials.push_back(e.serial);
  auto self = std::static_pointer_cast<CALayer>(shared_from_this());
  for (std::uint64_t serial : serials) {
    auto find = [&]() {
      return std::find_if(animations_.begin(), animations_.end(),
                          [&](const AnimationEntry& x) { return x.serial == serial; });
    };
    auto it = find();
    if (it == animations_.end()) continue;
    if (!it->started) {
      if (t >= it->startTime) {
        it->started = true;
        auto anim = it->animation;
        if (auto d = anim->delegate()) d->animationDidStart(*anim);
        if (anim->didStart) anim->didStart(*anim);
        // Start callbacks may remove the entry, so it is looked up again.
        it = find();
        if (it == animations_.end()) continue;
      } else {
        next = std::min(next, it->startTime);
        continue;
      }
    }
    if (it->finished) continue;
    double end = it->startTime + it->animation->activeDuration();
    if (t >= end) {
      it->finished = true;
      AnimationEntry done;
      // Kept entries stay finished but lose their trackers, so the copy reports them once.
      if (it->animation->isRemovedOnCompletion()) {
        done = std::move(*it);
        animations_.erase(it);
      } else {
        done = *it;
        it->trackers.clear();
      }
      // The copy is marked unfinished so stopEntry sends didStop with finished true.
      done.finished = false;  // so stopEntry reports it
      done.started = true;
      stopEntry(std::move(done), true);
    } else {
      next = std::min(next, end);
    }
  }
  return next;
}

CALayerState CALayer::presentationState() const {
  if (animations_.empty()) return s_;
  CALayerState state = s_;
  double now = CACurrentMediaTime();
  for (const auto& e : animations_) {
    // Before its start an animation applies only with a backwards or both fill mode, then with a
    // negative elapsed time. Entries apply in the order they were added.
    if (now < e.startTime &&
        !(e.animation->fillMode == kCAFillModeBackwards || e.animation->fillMode == kCAFillModeBoth))
      continue;
    e.animation->apply(state, now - e.startTime, *this);
  }
  return state;
}

std::shared_ptr<CALayer> CALayer::presentationLayer() const {
  // Copies presentation state, name and free values, with a weak link back to the model; sublayers
  // and animations are not copied.
  auto copy = makeSameKind();
  copy->s_ = presentationState();
  copy->name_ = name_;
  copy->values_ = values_;
  copy->model_ = std::static_pointer_cast<const CALayer>(shared_from_this());
  return copy;
}

std::shared_ptr<CALayer> CALayer::modelLayer() const {
  // A layer with no live model link returns itself.
  if (auto m = model_.lock()) return std::const_pointer_cast<CALayer>(m);
  return std::const_pointer_cast<CALayer>(std::static_pointer_cast<const CALayer>(shared_from_this()));
}

}  // namespace platform
