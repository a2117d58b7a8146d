#pragma once

// The page turn: the page on screen is cut along a spine into two halves rendered as images;
// one half turns over in 3-D with perspective and shows the matching half of the next page on
// its back, while the half beneath it uncovers the other half of the next page. Stage 0 turns
// the front half from flat to edge-on, stage 1 lays the back half down on the other side.
// The live views are not moved: the halves sit on layers in a transparent animation view
// laid over the source.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/quartz/CATransform3D.h"
#include "ui/flip/LFTransition.h"

namespace platform {
class UIColor;
class UIImage;
class UIView;
class UIViewController;
}  // namespace platform

class LFFlipTransition : public LFTransition {
 public:
  LFFlipTransition(std::shared_ptr<platform::UIView> sourceView, std::shared_ptr<platform::UIView> destinationView,
                   double duration, LFFlipStyle style, int completionAction);
  ~LFFlipTransition() override;

  // Renders a part of a view for a half-page layer (LFAnimation::renderImageFromView's work).
  using PartRenderer = std::function<std::shared_ptr<platform::UIImage>(
      const std::shared_ptr<platform::UIView>&, const platform::CGRect&, const platform::UIEdgeInsets&)>;
  // Where the layers' images come from; empty: rendered through LFAnimation.
  void setPartRenderer(PartRenderer renderer) { partRenderer_ = std::move(renderer); }
  struct Part {
    std::shared_ptr<platform::UIView> view;
    platform::CGRect rect;
    platform::UIEdgeInsets insets;
  };
  // The parts that building the layers renders for a turn of the style from source to
  // destination that swaps them in place (the destination takes the source's frame), every
  // view rendered: the turning half and the half it uncovers of the source, then the two
  // halves of the destination.
  static std::vector<Part> partsForTurn(const std::shared_ptr<platform::UIView>& source,
                                        const std::shared_ptr<platform::UIView>& destination, LFFlipStyle style);

  // --- layers and stages
  void buildLayers() { buildLayers(false); }
  // rebuild: re-render and re-lay the existing layers in place.
  void buildLayers(bool rebuild);
  void cleanupLayers();
  void switchToStage(int stage);
  // Places the turning page for a progress (0...1) within the stage, without animation.
  void setStage(int stage, double progress);
  void prepareForStage2() { doFlip2(0); }
  void doFlip1(double progress);
  void doFlip2(double progress);
  platform::CATransform3D flipTransform1(double progress) const;
  platform::CATransform3D flipTransform2(double progress) const;
  // A frame change of the acting source: rebuilds in place when the frame really changed.
  void observeValueForKeyPath(const std::string& keyPath);

  // --- animation
  void perform(Completion completion) override;
  using LFTransition::perform;
  // Turn out to rubberbandMaximumProgress and back, without a destination.
  void performRubberband(Completion completion);
  // Finishes (fallBack NO) or reverses (YES) a gesture-driven turn from a progress within the stage.
  void animateFromProgress(double progress, bool shouldFallBack, Completion completion);
  void animateFlip1(bool fallingBack, double fromProgress, Completion completion) {
    animateFlip1(fallingBack, fromProgress, 1.0, std::move(completion));
  }
  void animateFlip1(bool fallingBack, double fromProgress, double toProgress, Completion completion);
  void animateFlip2(bool fallingBack, double fromProgress, Completion completion);
  std::string timingCurveFunctionNameFirstHalf() const;
  std::string timingCurveFunctionNameSecondHalf() const;
  void transitionDidComplete() override { transitionDidComplete(true); }
  void transitionDidComplete(bool completed);

  // --- one-shot turns; each object lives until its turn has ended.
  static void transitionFromViewController(const std::shared_ptr<platform::UIViewController>& from,
                                           const std::shared_ptr<platform::UIViewController>& to, double duration,
                                           LFFlipStyle style, Completion completion);
  static void transitionFromView(const std::shared_ptr<platform::UIView>& from,
                                 const std::shared_ptr<platform::UIView>& to, double duration, LFFlipStyle style,
                                 int transitionAction, Completion completion);
  static void presentViewController(const std::shared_ptr<platform::UIViewController>& presented,
                                    const std::shared_ptr<platform::UIViewController>& presenting, double duration,
                                    LFFlipStyle style, Completion completion);
  // Throws "Invalid Operation" when the presenting controller presents nothing.
  static void dismissViewControllerFromPresentingController(
      const std::shared_ptr<platform::UIViewController>& presenting, double duration, LFFlipStyle style,
      Completion completion);

  // --- properties
  LFFlipStyle style() const { return style_; }
  void setStyle(LFFlipStyle s) { style_ = s; }
  double coveredPageShadowOpacity() const { return coveredPageShadowOpacity_; }
  void setCoveredPageShadowOpacity(double v) { coveredPageShadowOpacity_ = v; }
  double flippingPageShadowOpacity() const { return flippingPageShadowOpacity_; }
  void setFlippingPageShadowOpacity(double v) { flippingPageShadowOpacity_ = v; }
  const std::shared_ptr<platform::UIColor>& flipShadowColor() const { return flipShadowColor_; }
  void setFlipShadowColor(std::shared_ptr<platform::UIColor> c) { flipShadowColor_ = std::move(c); }
  int stage() const { return stage_; }
  void setStageValue(int s) { stage_ = s; }
  double rubberbandMaximumProgress() const { return rubberbandMaximumProgress_; }
  // Must be greater than 0; other values are refused.
  void setRubberbandMaximumProgress(double v) {
    if (v > 0) rubberbandMaximumProgress_ = v;
  }
  bool shouldRenderAllViews() const { return shouldRenderAllViews_; }
  void setShouldRenderAllViews(bool v) { shouldRenderAllViews_ = v; }
  bool wasDestinationViewShown() const { return destinationViewShown_; }
  bool wereLayersBuilt() const { return layersBuilt_; }
  const std::shared_ptr<platform::UIView>& animationView() const { return animationView_; }
  const std::shared_ptr<platform::CALayer>& layerFront() const { return layerFront_; }
  const std::shared_ptr<platform::CALayer>& layerFacing() const { return layerFacing_; }
  const std::shared_ptr<platform::CALayer>& layerBack() const { return layerBack_; }
  const std::shared_ptr<platform::CALayer>& layerReveal() const { return layerReveal_; }
  const std::shared_ptr<platform::CAShapeLayer>& revealLayerMask() const { return revealLayerMask_; }
  const std::shared_ptr<platform::CAGradientLayer>& layerFrontShadow() const { return layerFrontShadow_; }
  const std::shared_ptr<platform::CAGradientLayer>& layerBackShadow() const { return layerBackShadow_; }
  const std::shared_ptr<platform::CALayer>& layerFacingShadow() const { return layerFacingShadow_; }
  const std::shared_ptr<platform::CALayer>& layerRevealShadow() const { return layerRevealShadow_; }
  std::shared_ptr<platform::UIView> actingSource() const { return actingSource_.lock(); }
  const platform::CGRect& sourceFrame() const { return sourceFrame_; }

  std::string className() const override { return "LFFlipTransition"; }

 private:
  bool isVertical() const { return (style_ & LFFlipStyleVertical) != 0; }
  bool isReverse() const { return (style_ & LFFlipStyleReverse) != 0; }
  bool isInverted() const { return (style_ & LFFlipStyleInvertedPerspective) != 0; }
  std::shared_ptr<LFFlipTransition> self();
  // How a completion block reaches the transition. Its layers hold the animations that hold
  // the blocks, so a block holds the transition only weakly: a turn that never ends (its layers
  // out of any window) must not keep itself alive. A transition no shared pointer owns is
  // reached as it is.
  struct Handle {
    std::weak_ptr<LFFlipTransition> owner;
    bool owned = false;
    LFFlipTransition* raw = nullptr;
  };
  Handle handle() {
    auto strong = self();
    return {strong, strong != nullptr, this};
  }
  std::shared_ptr<platform::UIImage> renderPart(const std::shared_ptr<platform::UIView>& view,
                                                const platform::CGRect& rect, const platform::UIEdgeInsets& insets);
  void rubberbandBack(Completion completion);

  LFFlipStyle style_ = 0;
  double coveredPageShadowOpacity_ = 1.0 / 3;
  double flippingPageShadowOpacity_ = 0.1;
  std::shared_ptr<platform::UIColor> flipShadowColor_;
  int stage_ = 0;
  double rubberbandMaximumProgress_ = 1.0 / 3;
  bool shouldRenderAllViews_ = true;
  bool destinationViewShown_ = false;
  bool layersBuilt_ = false;
  std::shared_ptr<platform::UIView> animationView_;
  std::shared_ptr<platform::CALayer> layerFront_, layerFacing_, layerBack_, layerReveal_;
  std::shared_ptr<platform::CAShapeLayer> revealLayerMask_;
  std::shared_ptr<platform::CALayer> maskedLayer_;  // the live view layer the mask was set on
  std::shared_ptr<platform::CAGradientLayer> layerFrontShadow_, layerBackShadow_;
  std::shared_ptr<platform::CALayer> layerFacingShadow_, layerRevealShadow_;
  std::weak_ptr<platform::UIView> actingSource_;
  std::weak_ptr<platform::UIView> observedSource_;  // the view the frame observer is on
  std::uint64_t frameObserver_ = 0;
  platform::CGRect sourceFrame_;
  PartRenderer partRenderer_;
};
