// The page turn's layer model: building and tearing down the half-page layers, their masks and
// shadows, the stage switch and the placement for a progress.
#include "ui/flip/LFFlipTransition.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIWindow.h"
#include "ui/flip/LFAnimation.h"
#include "ui/flip/UIView+LFAnimation.h"

using namespace platform;

namespace {

// Actions off for the placements: each call shows its final state at once.
struct NoActions {
  // Scoped transaction with actions disabled, committed when the object is destroyed. It cannot be
  // copied, so each transaction commits once.
  NoActions() {
    CATransaction::begin();
    CATransaction::setDisableActions(true);
  }
  ~NoActions() { CATransaction::commit(); }
  NoActions(const NoActions&) = delete;
  NoActions& operator=(const NoActions&) = delete;
};

// The layer takes the image's point size, which includes any transparent border, and the image's
// contents scale. Without an image or a CGImage, the layer gets the fallback size and empty
// contents.
void setImage(const std::shared_ptr<CALayer>& layer, const std::shared_ptr<UIImage>& image, CGSize fallback) {
  if (image && image->CGImage()) {
    CGSize s = image->size();
    layer->setBounds(CGRectMake(0, 0, s.width, s.height));
    layer->setContents(image->CGImage());
    layer->setContentsScale(image->scale());
  } else {
    layer->setBounds(CGRectMake(0, 0, fallback.width, fallback.height));
    layer->setContents(nullptr);
  }
}

// Keeps the colour's components and replaces its alpha.
CGColor withAlpha(const CGColor& c, double alpha) { return CGColor{c.red, c.green, c.blue, alpha}; }

// The spine cut of a rect. Only the turning halves use the inset border.
struct Halves {
  CGFloat first = 0;  // length of the first half along the axis
  CGRect firstHalf, secondHalf;
  UIEdgeInsets insets;  // the transparent border of a turning half
};

// The rect cut along the spine, rounded to device pixels (half away from zero, in single
// precision).
Halves halvesOf(const CGRect& r, bool vertical) {
  // For example, with L = 101 at scale 2, 50.5 × 2 = 101 rounds to itself, so both halves keep L /
  // 2 = 50.5. At scale 1, 50.5 rounds to 51, giving halves of 51 and 50. The equality test keeps
  // the exact double half whenever float rounding did not move the cut.
  const CGFloat scale = UIScreen::mainScreen().scale();
  const CGFloat W = r.size.width, H = r.size.height, x = r.origin.x, y = r.origin.y;
  const CGFloat L = vertical ? H : W;
  float halfF = static_cast<float>(L) / 2.0f;
  float cutF = std::roundf(halfF * static_cast<float>(scale)) / static_cast<float>(scale);
  Halves h;
  h.first = cutF == halfF ? L / 2 : static_cast<CGFloat>(cutF);
  CGFloat second = cutF == halfF ? L / 2 : L - static_cast<CGFloat>(cutF);
  h.firstHalf = vertical ? CGRectMake(x, y, W, h.first) : CGRectMake(x, y, h.first, H);
  h.secondHalf = vertical ? CGRectMake(x, y + h.first, W, second) : CGRectMake(x + h.first, y, second, H);
  // The 1-point border goes on the two edges that run across the spine.
  h.insets = vertical ? UIEdgeInsetsMake(0, 1, 0, 1) : UIEdgeInsetsMake(1, 0, 1, 0);
  return h;
}

}  // namespace

// Curve ease-in-out and black shadows, unless changed later.
LFFlipTransition::LFFlipTransition(std::shared_ptr<UIView> sourceView, std::shared_ptr<UIView> destinationView,
                                   double duration, LFFlipStyle style, int completionAction)
    : LFTransition(std::move(sourceView), std::move(destinationView), duration, LFTransitionTimingCurveEaseInOut,
                   completionAction),
      style_(style),
      flipShadowColor_(UIColor::blackColor()) {}

// cleanupLayers does nothing when no layers are built, so a transition that was already cleaned up
// is not touched again.
LFFlipTransition::~LFFlipTransition() {
  // A transition must be cleaned up before it goes; do it here rather than leave the
  // animation view over the page.
  cleanupLayers();
}

// Empty when the object is not owned by a shared_ptr, because weak_from_this is then empty.
std::shared_ptr<LFFlipTransition> LFFlipTransition::self() {
  return std::static_pointer_cast<LFFlipTransition>(weak_from_this().lock());
}

// A null view yields no image. partRenderer_, when set, replaces the LFAnimation renderer.
std::shared_ptr<UIImage> LFFlipTransition::renderPart(const std::shared_ptr<UIView>& view, const CGRect& rect,
                                                      const UIEdgeInsets& insets) {
  if (!view) return nullptr;
  return partRenderer_ ? partRenderer_(view, rect, insets) : LFAnimation::renderImageFromView(view, rect, insets);
}

// The four parts come in the order front, facing, back, reveal. Both turning halves carry the
// inset border. For example, 200 × 100 horizontal bounds turning forward make the front the
// source's (100, 0, 100, 100). Destination rects are moved to the origin. Either view missing
// gives an empty list.
std::vector<LFFlipTransition::Part> LFFlipTransition::partsForTurn(const std::shared_ptr<UIView>& source,
                                                                   const std::shared_ptr<UIView>& destination,
                                                                   LFFlipStyle style) {
  if (!source || !destination) return {};
  const bool vertical = (style & LFFlipStyleVertical) != 0, forward = (style & LFFlipStyleReverse) == 0;
  const CGRect r = source->bounds();
  const Halves h = halvesOf(r, vertical);
  const CGRect destFirst = CGRectOffset(h.firstHalf, -r.origin.x, -r.origin.y);
  const CGRect destSecond = CGRectOffset(h.secondHalf, -r.origin.x, -r.origin.y);
  return {{source, forward ? h.secondHalf : h.firstHalf, h.insets},
          {source, forward ? h.firstHalf : h.secondHalf, UIEdgeInsetsZero},
          {destination, forward ? destFirst : destSecond, h.insets},
          {destination, forward ? destSecond : destFirst, UIEdgeInsetsZero}};
}

// With rebuild true, images are rendered again into the existing view and layers, and nothing is
// added again. Without it, a second call after a build does nothing.
void LFFlipTransition::buildLayers(bool rebuild) {
  if (!rebuild && layersBuilt_) return;
  const bool vertical = isVertical(), reverse = isReverse(), forward = !reverse;
  const bool hasDest = destinationView_ != nullptr;
  CGRect r = rect_;
  const CGFloat W = r.size.width, H = r.size.height, x = r.origin.x, y = r.origin.y;
  const CGFloat L = vertical ? H : W;
  const Halves halves = halvesOf(r, vertical);
  const CGFloat first = halves.first;
  const CGRect firstHalf = halves.firstHalf, secondHalf = halves.secondHalf;
  const UIEdgeInsets insets = halves.insets;
  CGPoint spine = vertical ? CGPointMake(W / 2, first) : CGPointMake(first, H / 2);

  // The destination takes the turn's size so its halves line up with the source's. When
  // dismissing, it keeps its own size.
  if (!dismissing_ && hasDest) destinationView_->setBounds(CGRectMake(0, 0, W, H));
  CGRect destFirst = CGRectOffset(firstHalf, -x, -y), destSecond = CGRectOffset(secondHalf, -x, -y);
  // When dismissing, the rects and rect_ shift by the size difference, aligning them to the
  // destination's bottom-right corner. For example, a 320 × 568 destination over a 320 × 480 rect
  // shifts by dy = 88.
  if (dismissing_ && hasDest) {
    CGFloat dx = destinationView_->bounds().size.width - W, dy = destinationView_->bounds().size.height - H;
    destFirst = CGRectOffset(destFirst, dx, dy);
    destSecond = CGRectOffset(destSecond, dx, dy);
    rect_ = CGRectOffset(rect_, dx, dy);
  }

  auto frontImage = renderPart(sourceView_, forward ? secondHalf : firstHalf, insets);

  // The source's superview hosts the animation view. When the source has none, the destination and
  // its superview act instead.
  std::shared_ptr<UIView> acting = sourceView_;
  std::shared_ptr<UIView> container = sourceView_ ? sourceView_->superview() : nullptr;
  if (!container && hasDest) {
    acting = destinationView_;
    container = destinationView_->superview();
  }
  actingSource_ = acting;
  // Only the first build records the frame and registers the observer. The observer holds a weak
  // pointer, so it never keeps the transition alive.
  if (!rebuild) {
    sourceFrame_ = acting ? acting->frame() : CGRectZero;
    // Watch the acting source's frame from the first build until cleanup.
    if (acting) {
      auto weak = weak_from_this();
      frameObserver_ = acting->addFrameObserver([weak] {
        if (auto transition = std::static_pointer_cast<LFFlipTransition>(weak.lock()))
          transition->observeValueForKeyPath("frame");
      });
      observedSource_ = acting;
    }
  }
  const bool inWindow = std::dynamic_pointer_cast<UIWindow>(container) != nullptr;

  // Which halves are snapshots and which are live views. For LeaveViews with a shared superview,
  // the destination is unhidden and the sibling order is read. With no source superview, the
  // facing half comes from the source snapshot. Otherwise the destination is unhidden and the
  // reveal half is rendered. destinationViewShown_ records any unhiding.
  const bool renderAll = shouldRenderAllViews_;
  bool facingRendered = renderAll, revealRendered = renderAll, destAbove = hasDest;
  switch (completionAction_) {
    case LFTransitionActionLeaveViews: {
      auto sourceSuper = sourceView_ ? sourceView_->superview() : nullptr;
      auto destSuper = hasDest ? destinationView_->superview() : nullptr;
      auto unhide = [&] {
        if (hasDest && destinationView_->isHidden()) {
          destinationView_->setHidden(false);
          destinationViewShown_ = true;
        }
      };
      if (sourceSuper == destSuper) {
        unhide();
        destAbove = isAboveSiblingView(destinationView_, sourceView_);
      } else if (!sourceSuper) {
        facingRendered = true;
      } else {
        unhide();
        revealRendered = hasDest;
      }
      break;
    }
    case LFTransitionActionToggleHidden:
      if (hasDest) destinationView_->setHidden(false);
      destAbove = hasDest && isAboveSiblingView(destinationView_, sourceView_);
      break;
    case LFTransitionActionSwapViews:
      // The destination takes the source's frame unless the container is a window. The first build
      // adds the destination to the container, and destAbove stays true.
      if (hasDest) {
        if (!inWindow && sourceView_) destinationView_->setFrame(sourceView_->frame());
        if (!rebuild && container) container->addSubview(destinationView_);
      }
      break;
    default: break;
  }

  // Halves that are not rendered are shown by the live views, with the mask below trimming the
  // upper one.
  auto facingImage =
      facingRendered ? renderPart(sourceView_, forward ? firstHalf : secondHalf, UIEdgeInsetsZero) : nullptr;
  auto backImage = hasDest ? renderPart(destinationView_, forward ? destFirst : destSecond, insets) : nullptr;
  auto revealImage = hasDest && revealRendered
                         ? renderPart(destinationView_, forward ? destSecond : destFirst, UIEdgeInsetsZero)
                         : nullptr;

  NoActions noActions;
  // The animation view over the turning area.
  CGRect frame = acting && container ? acting->convertRectToView(rect_, container.get()) : rect_;
  CGPoint centre = CGPointMake(CGRectGetMidX(frame), CGRectGetMidY(frame));
  if (inWindow && acting) frame = acting->convertRectFromView(frame, nullptr);
  if (!rebuild) animationView_ = UIView::create(frame);
  else if (animationView_) animationView_->setFrame(frame);
  // Returns before any layer work when no view exists. layersBuilt_ then keeps its previous value.
  if (!animationView_) return;
  animationView_->setBackgroundColor(UIColor::clearColor());
  // The acting source's transform is copied, and flexible margins keep the view placed as the
  // container resizes.
  if (acting) animationView_->setTransform(acting->transform());
  animationView_->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                      UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
  animationView_->setUserInteractionEnabled(false);
  if (!rebuild && container) container->addSubview(animationView_);
  if (inWindow) animationView_->layer()->setPosition(centre);
  const auto& host = animationView_->layer();

  // Anchors: the turning halves hinge on the spine.
  CGPoint frontAnchor = vertical ? CGPointMake(0.5, reverse ? 1 : 0) : CGPointMake(reverse ? 1 : 0, 0.5);
  CGPoint facingAnchor = vertical ? CGPointMake(0.5, forward ? 1 : 0) : CGPointMake(forward ? 1 : 0, 0.5);
  // Reveal and facing are added first (below), front is added last (on top). Back is created but
  // left detached; switchToStage inserts it.
  if (!rebuild) {
    if (hasDest) layerReveal_ = CALayer::layer();
    layerFacing_ = CALayer::layer();
    layerFront_ = CALayer::layer();
    if (hasDest) layerBack_ = CALayer::layer();
  }
  if (layerReveal_) {
    setImage(layerReveal_, revealImage, (forward ? destSecond : destFirst).size);
    layerReveal_->setAnchorPoint(frontAnchor);
    layerReveal_->setPosition(spine);
    if (!rebuild) host->addSublayer(layerReveal_);
  }
  setImage(layerFacing_, facingImage, (forward ? firstHalf : secondHalf).size);
  layerFacing_->setAnchorPoint(facingAnchor);
  layerFacing_->setPosition(spine);
  if (!rebuild) host->addSublayer(layerFacing_);

  // The upper live view keeps only the half the turning page uncovers. For example, going forward
  // with the destination above keeps destSecond. Without a destination, the source is masked
  // instead and keeps its non-turning half. maskedLayer_ remembers the layer for cleanup.
  if (!hasDest || !renderAll) {
    // The live view on top keeps only its half that the turn does not cover.
    if (!rebuild || !revealLayerMask_) revealLayerMask_ = CAShapeLayer::layer();
    bool maskSecond = (forward && destAbove) || (reverse && !destAbove);
    CGRect keep = maskSecond ? destSecond : destFirst;
    revealLayerMask_->setFrame(CGRectMake(0, 0, W, H));
    revealLayerMask_->setPath(CGPath::rect(keep));
    auto upper = destAbove ? destinationView_ : sourceView_;
    if (upper) {
      upper->layer()->setMask(revealLayerMask_);
      maskedLayer_ = upper->layer();
    }
  }

  setImage(layerFront_, frontImage, (forward ? secondHalf : firstHalf).size);
  layerFront_->setAnchorPoint(frontAnchor);
  layerFront_->setPosition(spine);
  if (!rebuild) host->addSublayer(layerFront_);
  if (layerBack_) {
    setImage(layerBack_, backImage, (forward ? destFirst : destSecond).size);
    layerBack_->setAnchorPoint(facingAnchor);
    layerBack_->setPosition(spine);
  }

  // Shadows.
  CGColor shadow = flipShadowColor_ ? flipShadowColor_->CGColor() : CGColor{0, 0, 0, 1};
  CGColor halfShadow = withAlpha(shadow, 0.5), clear{0, 0, 0, 0};
  auto point = [&](double a) { return vertical ? CGPointMake(0.5, a) : CGPointMake(a, 0.5); };
  // The shadow is darkest at the spine edge and fades to clear by the middle of the page. Beyond
  // the end point it is clear.
  auto styleGradient = [&](const std::shared_ptr<CAGradientLayer>& g, bool spineAtStart) {
    if (spineAtStart) {
      g->setColors({halfShadow, shadow, clear});
      g->setLocations({0, 0.1, 1});
      g->setStartPoint(point(0));
      g->setEndPoint(point(0.5));
    } else {
      g->setColors({clear, shadow, halfShadow});
      g->setLocations({0, 0.9, 1});
      g->setStartPoint(point(0.5));
      g->setEndPoint(point(1));
    }
  };
  if (!rebuild) {
    layerFrontShadow_ = CAGradientLayer::layer();
    styleGradient(layerFrontShadow_, forward);
    layerFrontShadow_->setOpacity(0);
    layerFront_->addSublayer(layerFrontShadow_);
    if (hasDest) {
      layerBackShadow_ = CAGradientLayer::layer();
      styleGradient(layerBackShadow_, reverse);
      // Starting opacities match progress 0. The front gradient starts at 0 and the back gradient
      // at full, since the back page begins vertical. The reveal shadow starts at full covered
      // opacity (cos 0 = 1) and the facing shadow at 0, the facing shadow left detached until
      // stage 1. Inverted turns get no covered shadows.
      layerBackShadow_->setOpacity(flippingPageShadowOpacity_);
      layerBack_->addSublayer(layerBackShadow_);
    }
    if (!isInverted()) {
      if (hasDest) {
        layerRevealShadow_ = CALayer::layer();
        layerRevealShadow_->setBackgroundColor(shadow);
        layerRevealShadow_->setOpacity(coveredPageShadowOpacity_);
        layerReveal_->addSublayer(layerRevealShadow_);
      }
      layerFacingShadow_ = CALayer::layer();
      layerFacingShadow_->setBackgroundColor(shadow);
      layerFacingShadow_->setOpacity(0);
    }
  }
  auto gradientFrame = [&](const std::shared_ptr<CALayer>& page) {
    // Shrinks the frame by the 1-point border on the axis that has it. For example, vertical
    // insets give dx = 1 and dy = 0.
    return CGRectInset(page->bounds(), insets.left, insets.top);
  };
  if (layerFrontShadow_) layerFrontShadow_->setFrame(gradientFrame(layerFront_));
  if (layerBackShadow_ && layerBack_) layerBackShadow_->setFrame(gradientFrame(layerBack_));
  if (layerRevealShadow_ && layerReveal_) layerRevealShadow_->setFrame(layerReveal_->bounds());
  if (layerFacingShadow_) layerFacingShadow_->setFrame(layerFacing_->bounds());

  // Perspective.
  double m = std::isinf(m34_) && m34_ > 0 ? -1.0 / (L / 2 * 4.6666667) : static_cast<double>(m34_);
  if (isInverted()) m = -m;
  CATransform3D perspective = CATransform3DIdentity;
  perspective.m34 = m;
  host->setSublayerTransform(perspective);
  layersBuilt_ = true;
}

// Called both from the second leg's block and from the destructor. The guard makes the later call
// a no-op. The mask is cleared only if it is still this transition's mask. The observer is removed
// only while its view exists.
void LFFlipTransition::cleanupLayers() {
  if (!layersBuilt_) return;
  if (animationView_) animationView_->removeFromSuperview();
  {
    NoActions noActions;
    if (maskedLayer_ && maskedLayer_->mask() == revealLayerMask_) maskedLayer_->setMask(nullptr);
  }
  maskedLayer_.reset();
  animationView_.reset();
  layerFront_.reset();
  layerFacing_.reset();
  layerBack_.reset();
  layerReveal_.reset();
  layerFrontShadow_.reset();
  layerBackShadow_.reset();
  layerFacingShadow_.reset();
  layerRevealShadow_.reset();
  revealLayerMask_.reset();
  if (auto observed = observedSource_.lock()) observed->removeFrameObserver(frameObserver_);
  observedSource_.reset();
  frameObserver_ = 0;
  actingSource_.reset();
  layersBuilt_ = false;
}

// Only a real change of the acting source's frame rebuilds. rect_ is reset first, because
// buildLayers reads it. The new frame is then stored, so the same change is not handled twice.
void LFFlipTransition::observeValueForKeyPath(const std::string& keyPath) {
  if (keyPath != "frame" || !layersBuilt_) return;
  auto acting = actingSource_.lock();
  if (!acting || CGRectEqualToRect(acting->frame(), sourceFrame_)) return;
  if (sourceView_) rect_ = sourceView_->bounds();
  buildLayers(true);
  sourceFrame_ = acting->frame();
}

void LFFlipTransition::switchToStage(int stage) {
  if (!layersBuilt_) return;
  NoActions noActions;
  const auto& host = animationView_->layer();
  // Stage 1 sets the front to its full turn and detaches it. It moves reveal above facing and
  // places back below reveal. The covered shadow then moves from the reveal to the facing half.
  if (stage != 0) {
    doFlip1(1);
    if (layerReveal_) host->insertSublayerAbove(layerReveal_, layerFacing_.get());
    if (layerBack_) host->insertSublayerBelow(layerBack_, layerReveal_ ? layerReveal_.get() : nullptr);
    if (layerFacingShadow_) layerFacing_->addSublayer(layerFacingShadow_);
    layerFront_->removeFromSuperlayer();
    if (layerRevealShadow_) layerRevealShadow_->removeFromSuperlayer();
  } else {
    // Stage 0 puts back the first-leg order: facing above reveal, front below facing. It also
    // detaches the back page and the facing shadow.
    prepareForStage2();
    if (layerReveal_) host->insertSublayerAbove(layerFacing_, layerReveal_.get());
    else host->addSublayer(layerFacing_);
    host->insertSublayerBelow(layerFront_, layerFacing_.get());
    if (layerRevealShadow_ && layerReveal_) layerReveal_->addSublayer(layerRevealShadow_);
    if (layerBack_) layerBack_->removeFromSuperlayer();
    if (layerFacingShadow_) layerFacingShadow_->removeFromSuperlayer();
  }
}

// The layers switch only when the stage changes. Progress always goes to the current stage's
// placement.
void LFFlipTransition::setStage(int stage, double progress) {
  if (stage != stage_) {
    stage_ = stage;
    switchToStage(stage);
  }
  if (stage == 0) doFlip1(progress);
  else doFlip2(progress);
}

void LFFlipTransition::doFlip1(double progress) {
  if (!layersBuilt_) return;
  NoActions noActions;
  // NaN becomes 0 and other values are clamped to [0, 1]. For example, p = 0.5 turns the front
  // 45°, sets its gradient to half the flipping opacity, and sets the reveal shadow to about 0.707
  // of the covered opacity.
  double p = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  layerFront_->setTransform(flipTransform1(p));
  if (layerFrontShadow_) layerFrontShadow_->setOpacity(static_cast<float>(p * flippingPageShadowOpacity_));
  if (layerRevealShadow_)
    layerRevealShadow_->setOpacity(static_cast<float>(std::cos(p * 90 * M_PI / 180) * coveredPageShadowOpacity_));
}

void LFFlipTransition::doFlip2(double progress) {
  if (!layersBuilt_) return;
  NoActions noActions;
  // For example, p = 0.5 leaves the back page 45° from flat, its gradient at half, and the facing
  // shadow at about 0.707 of the covered opacity.
  double p = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  if (layerBack_) layerBack_->setTransform(flipTransform2(p));
  if (layerBackShadow_) layerBackShadow_->setOpacity(static_cast<float>((1 - p) * flippingPageShadowOpacity_));
  if (layerFacingShadow_)
    layerFacingShadow_->setOpacity(static_cast<float>(std::sin(p * 90 * M_PI / 180) * coveredPageShadowOpacity_));
}

CATransform3D LFFlipTransition::flipTransform1(double progress) const {
  // The front turns from flat (0) to 90° at progress 1. Reverse turns rotate the other way.
  // Vertical turns rotate about −x.
  double angle = progress * 90 * M_PI / 180 * (isReverse() ? 1 : -1);
  return isVertical() ? CATransform3DRotate(CATransform3DIdentity, angle, -1, 0, 0)
                      : CATransform3DRotate(CATransform3DIdentity, angle, 0, 1, 0);
}

CATransform3D LFFlipTransition::flipTransform2(double progress) const {
  // The back page starts at 90° on the opposite side and lies flat at progress 1, so the two legs
  // meet at the vertical.
  double angle = (1 - progress) * 90 * M_PI / 180 * (isReverse() ? -1 : 1);
  return isVertical() ? CATransform3DRotate(CATransform3DIdentity, angle, -1, 0, 0)
                      : CATransform3DRotate(CATransform3DIdentity, angle, 0, 1, 0);
}
