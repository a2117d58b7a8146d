#pragma once

// The layer tree behind every view and every animated drawing.
//
// How a view hooks in: a view owns one CALayer and is its delegate (setDelegate(this); the
// pointer is not owned, so the view clears it with setDelegate(nullptr) before it dies).
//   - Drawing: setNeedsDisplay() marks the layer; displayIfNeeded() (run by the frame before
//     compositing, or by the compositor itself) calls display(), which asks the delegate's
//     displayLayer() first and otherwise rasterises drawInContext() -> the delegate's
//     drawLayerInContext() into a new contents image of bounds x contentsScale pixels. The
//     context's user space is the layer's bounds, y down, as for drawRect. A view layer should
//     set contentsScale to the screen's scale.
//   - Actions: every animatable property change asks actionForKey(); the delegate answers
//     first through actionForLayer(): std::nullopt = no opinion (go on searching),
//     a null action = "no action" (what a view answers outside its animation blocks, so a
//     view's own layer never animates implicitly), or an action (a CABasicAnimation made by a
//     view animation block). Stand-alone layers fall through to the default implicit
//     animation, under the current CATransaction's duration and timing function. Inside a
//     transaction with disabled actions no action runs at all.
//   - Frames: CACompositor (CACompositor.h) draws a tree at the clock's current time;
//     renderInContext draws one into a Cairo-backed CGContext.
//   - Layout: layoutIfNeeded() calls layoutSublayers(), which calls the delegate's
//     layoutSublayersOfLayer() (a view runs its layoutSubviews there).
//   - Geometry: frame is derived from position, bounds, anchorPoint and transform; views
//     keep center = position and read frame/bounds/transform/alpha/hidden from here.
// Layers belong to the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Geometry.h"
#include "platform/quartz/CATransform3D.h"
#include "platform/quartz/CAValue.h"
#include "platform/quartz/CGPath.h"

namespace platform {

class CALayer;
class CAAnimation;
struct CATransactionTracker;
struct CALayerRenderCache;

// Contents gravity names.
inline constexpr const char* kCAGravityCenter = "center";
inline constexpr const char* kCAGravityTop = "top";
inline constexpr const char* kCAGravityBottom = "bottom";
inline constexpr const char* kCAGravityLeft = "left";
inline constexpr const char* kCAGravityRight = "right";
inline constexpr const char* kCAGravityTopLeft = "topLeft";
inline constexpr const char* kCAGravityTopRight = "topRight";
inline constexpr const char* kCAGravityBottomLeft = "bottomLeft";
inline constexpr const char* kCAGravityBottomRight = "bottomRight";
inline constexpr const char* kCAGravityResize = "resize";
inline constexpr const char* kCAGravityResizeAspect = "resizeAspect";
inline constexpr const char* kCAGravityResizeAspectFill = "resizeAspectFill";

// Something a layer runs when one of its properties changes (an implicit animation).
class CAAction {
 public:
  virtual ~CAAction() = default;
  virtual void runActionForKey(const std::string& key, CALayer& layer) = 0;
};

class CALayerDelegate {
 public:
  virtual ~CALayerDelegate() = default;
  // Return true when the delegate set the contents itself; false: the layer draws.
  virtual bool displayLayer(CALayer& /*layer*/) { return false; }
  virtual void drawLayerInContext(CALayer& /*layer*/, CGContext& /*context*/) {}
  // std::nullopt: no answer; a null pointer: no action; otherwise the action to run.
  virtual std::optional<std::shared_ptr<CAAction>> actionForLayer(CALayer& /*layer*/, const std::string& /*key*/) {
    return std::nullopt;
  }
  virtual void layoutSublayersOfLayer(CALayer& /*layer*/) {}
};

// Every property a layer keeps (shape and gradient fields are used by those subclasses).
struct CALayerState {
  CGRect bounds;
  CGPoint position;
  CGFloat zPosition = 0;
  CGPoint anchorPoint{0.5, 0.5};
  CGFloat anchorPointZ = 0;
  CATransform3D transform;
  CATransform3D sublayerTransform;
  double opacity = 1;
  bool hidden = false;
  bool masksToBounds = false;
  bool doubleSided = true;
  bool opaque = false;
  CGFloat cornerRadius = 0;
  CGFloat borderWidth = 0;
  std::optional<CGColor> borderColor = CGColor{0, 0, 0, 1};
  std::optional<CGColor> backgroundColor;
  std::optional<CGColor> shadowColor = CGColor{0, 0, 0, 1};
  double shadowOpacity = 0;
  CGSize shadowOffset{0, -3};
  CGFloat shadowRadius = 3;
  std::optional<CGPath> shadowPath;
  std::shared_ptr<CGImage> contents;
  CGRect contentsRect{{0, 0}, {1, 1}};
  std::string contentsGravity = kCAGravityResize;
  CGFloat contentsScale = 1;
  // CAShapeLayer
  std::optional<CGPath> path;
  std::optional<CGColor> fillColor = CGColor{0, 0, 0, 1};
  std::optional<CGColor> strokeColor;
  CGFloat lineWidth = 1;
  CGFloat miterLimit = 10;
  double strokeStart = 0;
  double strokeEnd = 1;
  std::string lineCap = "butt";       // "butt", "round", "square"
  std::string lineJoin = "miter";     // "miter", "round", "bevel"
  std::string fillRule = "non-zero";  // or "even-odd"
  std::vector<double> lineDashPattern;
  CGFloat lineDashPhase = 0;
  // CAGradientLayer
  std::vector<CGColor> colors;
  std::vector<double> locations;  // empty: evenly spread
  CGPoint startPoint{0.5, 0};
  CGPoint endPoint{0.5, 1};

  friend bool operator==(const CALayerState&, const CALayerState&) = default;
};

class CALayer : public Object {
 public:
  static std::shared_ptr<CALayer> layer();
  CALayer();
  ~CALayer() override;
  CALayer(const CALayer&) = delete;
  CALayer& operator=(const CALayer&) = delete;

  std::string className() const override { return "CALayer"; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

  // Geometry.
  const CGRect& bounds() const { return s_.bounds; }
  void setBounds(const CGRect& bounds);
  const CGPoint& position() const { return s_.position; }
  void setPosition(CGPoint position);
  CGFloat zPosition() const { return s_.zPosition; }
  void setZPosition(CGFloat z);
  const CGPoint& anchorPoint() const { return s_.anchorPoint; }
  void setAnchorPoint(CGPoint anchor);
  CGFloat anchorPointZ() const { return s_.anchorPointZ; }
  void setAnchorPointZ(CGFloat z);
  const CATransform3D& transform() const { return s_.transform; }
  void setTransform(const CATransform3D& t);
  // The transform as an affine transform (ignoring its 3-D parts), and setting one.
  CGAffineTransform affineTransform() const;
  void setAffineTransform(const CGAffineTransform& t);
  const CATransform3D& sublayerTransform() const { return s_.sublayerTransform; }
  void setSublayerTransform(const CATransform3D& t);
  // The bounding box of the bounds under the transform, in the superlayer's space. Setting
  // it sets position and bounds size (not bounds origin); with a non-identity transform the
  // result is what the transform makes of it, as on the platform.
  CGRect frame() const;
  void setFrame(const CGRect& frame);

  // Appearance.
  double opacity() const { return s_.opacity; }
  void setOpacity(double opacity);  // clamped to 0...1
  bool isHidden() const { return s_.hidden; }
  void setHidden(bool hidden);
  bool masksToBounds() const { return s_.masksToBounds; }
  void setMasksToBounds(bool masks);
  bool isDoubleSided() const { return s_.doubleSided; }
  void setDoubleSided(bool doubleSided);
  bool isOpaque() const { return s_.opaque; }
  void setOpaque(bool opaque);
  CGFloat cornerRadius() const { return s_.cornerRadius; }
  void setCornerRadius(CGFloat radius);
  CGFloat borderWidth() const { return s_.borderWidth; }
  void setBorderWidth(CGFloat width);
  const std::optional<CGColor>& borderColor() const { return s_.borderColor; }
  void setBorderColor(std::optional<CGColor> color);
  const std::optional<CGColor>& backgroundColor() const { return s_.backgroundColor; }
  void setBackgroundColor(std::optional<CGColor> color);
  const std::optional<CGColor>& shadowColor() const { return s_.shadowColor; }
  void setShadowColor(std::optional<CGColor> color);
  double shadowOpacity() const { return s_.shadowOpacity; }
  void setShadowOpacity(double opacity);
  CGSize shadowOffset() const { return s_.shadowOffset; }
  void setShadowOffset(CGSize offset);
  CGFloat shadowRadius() const { return s_.shadowRadius; }
  void setShadowRadius(CGFloat radius);
  const std::optional<CGPath>& shadowPath() const { return s_.shadowPath; }
  void setShadowPath(std::optional<CGPath> path);
  // A layer whose opacity is applied as a mask (its alpha, in this layer's bounds space).
  const std::shared_ptr<CALayer>& mask() const { return mask_; }
  void setMask(std::shared_ptr<CALayer> mask);

  // Contents: an image drawn into the bounds by the gravity.
  const std::shared_ptr<CGImage>& contents() const { return s_.contents; }
  void setContents(std::shared_ptr<CGImage> image);
  const CGRect& contentsRect() const { return s_.contentsRect; }
  void setContentsRect(const CGRect& unitRect);
  const std::string& contentsGravity() const { return s_.contentsGravity; }
  void setContentsGravity(std::string gravity);
  CGFloat contentsScale() const { return s_.contentsScale; }
  void setContentsScale(CGFloat scale);
  // For a delegate's displayLayer: shows the part unitRect of the image (nullptr: nothing) over
  // the bounds as the layer's own content, as a bitmap drawn by display() would be, without an
  // action. The unit rectangle stays until the next call (display() leaves it alone).
  void setDisplayedContents(std::shared_ptr<CGImage> image, const CGRect& unitRect);
  bool needsDisplayOnBoundsChange() const { return needsDisplayOnBoundsChange_; }
  void setNeedsDisplayOnBoundsChange(bool v) { needsDisplayOnBoundsChange_ = v; }

  // Drawing.
  void setNeedsDisplay();
  void setNeedsDisplayInRect(const CGRect& rect);
  bool needsDisplay() const { return needsDisplay_; }
  void displayIfNeeded();
  // Runs displayIfNeeded on this layer, its mask and all sublayers.
  void displayTreeIfNeeded();
  // Makes the contents: the delegate's displayLayer, else drawInContext into a new image.
  virtual void display();
  // Draws the layer's content; calls the delegate's drawLayerInContext.
  virtual void drawInContext(CGContext& context);

  // Layout.
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  // Lays out this layer when marked, then its sublayers (parents before children).
  void layoutIfNeeded();
  virtual void layoutSublayers();

  // The delegate (not owned; see the top of this file).
  CALayerDelegate* delegate() const { return delegate_; }
  void setDelegate(CALayerDelegate* delegate) { delegate_ = delegate; }

  // Tree. Adding a layer takes it from its old superlayer first; adding the layer itself or
  // one of its ancestors is ignored. The receiver must be owned by a shared_ptr.
  std::shared_ptr<CALayer> superlayer() const { return superlayer_.lock(); }
  const std::vector<std::shared_ptr<CALayer>>& sublayers() const { return sublayers_; }
  void addSublayer(const std::shared_ptr<CALayer>& layer);
  // Index clamped to 0...count.
  void insertSublayerAtIndex(const std::shared_ptr<CALayer>& layer, std::size_t index);
  // When sibling is not a sublayer, the layer goes on top (above) or at the bottom (below).
  void insertSublayerAbove(const std::shared_ptr<CALayer>& layer, const CALayer* sibling);
  void insertSublayerBelow(const std::shared_ptr<CALayer>& layer, const CALayer* sibling);
  void replaceSublayer(const CALayer* oldLayer, const std::shared_ptr<CALayer>& newLayer);
  void setSublayers(const std::vector<std::shared_ptr<CALayer>>& layers);
  void removeFromSuperlayer();
  bool isDescendantOf(const CALayer* ancestor) const;

  // Points and hit testing (2-D: the affine part of each transform).
  // This layer's bounds space -> the superlayer's space, including the superlayer's sublayerTransform.
  CATransform3D transformToSuperlayer() const;
  CGPoint convertPointToLayer(CGPoint p, const CALayer* layer) const;
  CGPoint convertPointFromLayer(CGPoint p, const CALayer* layer) const;
  CGRect convertRectToLayer(const CGRect& r, const CALayer* layer) const;
  CGRect convertRectFromLayer(const CGRect& r, const CALayer* layer) const;
  // p in this layer's bounds space.
  virtual bool containsPoint(CGPoint p) const;
  // p in the superlayer's space; the deepest visible layer that contains it (front-most
  // first), nullptr when none. Hidden layers and points outside a masking layer are skipped.
  std::shared_ptr<CALayer> hitTest(CGPoint p);

  // Properties by key path ("opacity", "position.x", "transform.rotation.y", "bounds.size",
  // ...). valueForKeyPath answers null for an unknown path; setValueForKeyPath returns false
  // (and changes nothing) for an unknown path or a value of the wrong kind.
  CAValue valueForKeyPath(const std::string& keyPath) const;
  bool setValueForKeyPath(const CAValue& value, const std::string& keyPath);
  // Whether a change of the key runs an action (the animatable properties).
  static bool isAnimatableKey(const std::string& key);
  // The action for a change of key: the delegate's answer, else (layer on screen) a basic
  // animation from the value on screen to the model value. Not asked while actions are
  // disabled.
  virtual std::shared_ptr<CAAction> actionForKey(const std::string& key);
  // Free key-value storage (the platform's setValue:forKey: on undeclared keys).
  Value valueForKey(const std::string& key) const;
  void setValueForKey(Value value, const std::string& key);

  // Animations. The layer keeps a copy of the animation; a missing key gets a unique one.
  // Adding under a key in use replaces (and stops, finished = false) the old animation.
  void addAnimation(const std::shared_ptr<CAAnimation>& animation, const std::string& key = "");
  std::shared_ptr<CAAnimation> animationForKey(const std::string& key) const;
  std::vector<std::string> animationKeys() const;
  void removeAnimationForKey(const std::string& key);
  void removeAllAnimations();

  // A copy of this layer with every running animation applied at the clock's current time
  // (no sublayers); modelLayer() of the copy answers this layer.
  std::shared_ptr<CALayer> presentationLayer() const;
  std::shared_ptr<CALayer> modelLayer() const;
  // The presentation values (the model's when nothing animates).
  CALayerState presentationState() const;
  const CALayerState& modelState() const { return s_; }

  // Draws the layer and its sublayers, in this layer's bounds space, into the context
  // (current transform and clip of the context apply; 3-D parts of transforms are flattened).
  void renderInContext(CGContext& context);

  // Shape and gradient layers draw vector content; plain layers none. Used by the renderers.
  virtual void drawOwnVectorContent(cairo_t* /*cr*/, const CALayerState& /*state*/) const {}
  virtual bool drawsVectorContent() const { return false; }
  // The area (layer space) the vector content may cover; the bounds by default.
  virtual CGRect vectorContentExtent(const CALayerState& state) const { return state.bounds; }
  // Bumped whenever something that the rendered content depends on changes.
  std::uint64_t contentVersion() const { return contentVersion_; }

  // Internal: for animation bookkeeping.
  struct AnimationEntry {
    std::string key;
    std::shared_ptr<CAAnimation> animation;
    double startTime = 0;   // media time at which its beginTime counts from
    bool started = false;   // delegate told of the start
    bool finished = false;  // active period over
    std::uint64_t serial = 0;
    std::vector<std::shared_ptr<CATransactionTracker>> trackers;  // open completions it counts for
  };
  const std::vector<AnimationEntry>& animationEntries() const { return animations_; }
  // Whether an animation of this layer changes what it shows now or later (one that has ended
  // and stays applied does not).
  bool hasRunningAnimations(double now) const;
  // Counts every change that can alter what a layer tree shows (properties, content, sublayers,
  // masks, animations) in any layer of the process: a host compares it between frames to draw
  // only when something changed. Main thread.
  static std::uint64_t changeCount();
  // Processes starts and ends that are due at media time t; returns the next time something
  // is due (infinity when nothing).
  double processAnimations(double t);

 protected:
  // Setter core: records the old presentation value for an action, changes the model and runs
  // the action. Subclasses call it for their own animatable keys.
  void willChange(const std::string& key);
  void didChange(const std::string& key);
  CALayerState s_;
  void contentChanged() {
    ++contentVersion_;
    noteChange();
  }
  static void noteChange();
  // A new, empty layer of the same class (for presentation copies).
  virtual std::shared_ptr<CALayer> makeSameKind() const { return std::make_shared<CALayer>(); }

 private:
  friend class CAShapeLayer;
  friend class CAGradientLayer;
  void attachSublayer(const std::shared_ptr<CALayer>& layer, std::size_t index);
  void detachSublayer(const CALayer* layer);
  void stopEntry(AnimationEntry entry, bool finished);
  CATransform3D transformToAncestor(const CALayer* ancestor) const;

  std::string name_;
  std::weak_ptr<CALayer> superlayer_;
  std::vector<std::shared_ptr<CALayer>> sublayers_;
  std::shared_ptr<CALayer> mask_;
  CALayerDelegate* delegate_ = nullptr;
  bool needsDisplay_ = false;
  bool needsLayout_ = false;
  bool needsDisplayOnBoundsChange_ = false;
  std::uint64_t contentVersion_ = 1;
  std::vector<AnimationEntry> animations_;
  std::uint64_t animationSerial_ = 0;
  std::vector<std::pair<std::string, Value>> values_;
  std::weak_ptr<const CALayer> model_;  // set on presentation copies
  // Action bookkeeping while a property changes.
  std::vector<std::pair<std::string, CAValue>> pendingOld_;
  bool onScreen_ = false;  // became part of a committed tree
  // Rasterised content, owned by the renderers.
  mutable std::shared_ptr<CALayerRenderCache> renderCache_;
  friend class CARenderer;
  friend class CATransaction;
  friend struct CALayerAccess;
};

}  // namespace platform
