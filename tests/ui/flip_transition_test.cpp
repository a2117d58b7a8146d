// The page turn's layer model and animation on the manual clock, and the transition base.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "ui/flip/LFAnimation.h"
#include "ui/flip/LFFlipTransition.h"
#include "ui/flip/UIView+LFAnimation.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A source and a destination view of a size in a plain container view of a window.
struct Scene {
  // Declared first, so the host is built before the views below and destroyed after them, since
  // members are constructed in declaration order and destroyed in reverse.
  TestHost host;
  // Screen-sized and taller than the default page, so pages sit at its top-left; buildLayers puts
  // the animation view in it as its topmost subview.
  std::shared_ptr<UIView> container = UIView::create(CGRectMake(0, 0, 320, 568));
  // The destination is not added to the container here: the swap action adds it when the layers
  // are built, and tests using other actions insert it themselves. Without a destination it stays
  // null and the transition gets a null destination.
  std::shared_ptr<UIView> source, destination;
  Scene(CGSize size = CGSizeMake(320, 480), bool withDestination = true) {
    host.window()->addSubview(container);
    source = UIView::create(CGRectMake(0, 0, size.width, size.height));
    // A red of 0.9 is 230 in an 8-bit channel (0.9 × 255 = 229.5, rounded), which is the value the
    // pixel checks look for; the destination's blue below reads 230 the same way.
    source->setBackgroundColor(UIColor::colorWithRed(0.9, 0.2, 0.2, 1));
    container->addSubview(source);
    if (withDestination) {
      destination = UIView::create(CGRectMake(0, 0, size.width, size.height));
      destination->setBackgroundColor(UIColor::colorWithRed(0.2, 0.2, 0.9, 1));
    }
    host.settle();
  }
  // Every turn made here lasts 0.5 seconds, so each of its two legs takes 0.25 seconds, as the
  // animation tests expect.
  std::shared_ptr<LFFlipTransition> transition(LFFlipStyle style, int action = LFTransitionActionSwapViews) {
    return std::make_shared<LFFlipTransition>(source, destination, 0.5, style, action);
  }
};

// Raw pointers of the animation view's sublayers in order, from back to front, so a test can
// compare the stacking after each stage change.
std::vector<CALayer*> order(const std::shared_ptr<LFFlipTransition>& t) {
  std::vector<CALayer*> out;
  for (auto& l : t->animationView()->layer()->sublayers()) out.push_back(l.get());
  return out;
}

// The animations of a layer, oldest first.
std::vector<std::shared_ptr<CAAnimation>> animationsOf(const std::shared_ptr<CALayer>& layer) {
  std::vector<std::shared_ptr<CAAnimation>> out;
  // A null layer gives an empty list, so checks on a layer a style leaves out see no animations.
  if (layer)
    for (auto& e : layer->animationEntries()) out.push_back(e.animation);
  return out;
}

// Compares only control points 1 and 2, because a cubic timing curve always starts at (0,0) and
// ends at (1,1); a null function never matches.
bool sameCurve(const std::shared_ptr<CAMediaTimingFunction>& f, const char* name) {
  if (!f) return false;
  auto g = CAMediaTimingFunction::functionWithName(name);
  for (int i = 1; i <= 2; ++i) {
    CGPoint a = f->controlPointAtIndex(i), b = g->controlPointAtIndex(i);
    if (std::fabs(a.x - b.x) > 1e-9 || std::fabs(a.y - b.y) > 1e-9) return false;
  }
  return true;
}

// Compares all 16 entries with a tolerance of 1e-9 and reports the row and column of each entry
// that differs.
void expectTransformNear(const CATransform3D& a, const CATransform3D& b) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.at(r, c), b.at(r, c), 1e-9) << r << "," << c;
}

}  // namespace

TEST(FlipLayers, A321PointPageIsCutAtTheDevicePixel) {
  // At scale 2 the 642 device pixels of a 321-point page split evenly into two halves of 160.5
  // points. At scale 1 the 321 pixels cannot split evenly, so the first half gets 161 and the
  // second 160.
  struct Case {
    double scale;
    double first, second;
  } cases[] = {{2, 160.5, 160.5}, {1, 161, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    // Set before the scene is built, so the snapshots the transition takes render at this scale.
    UIScreen::mainScreen().setScale(c.scale);
    Scene s(CGSizeMake(321, 400));
    auto t = s.transition(LFFlipStyleDefault);
    t->buildLayers();
    // Forward: the front is the second half, the facing layer the first.
    EXPECT_EQ(t->layerFacing()->bounds().size.width, c.first);
    EXPECT_EQ(t->layerFront()->bounds().size.width, c.second);
    EXPECT_EQ(t->layerReveal()->bounds().size.width, c.second);
    EXPECT_EQ(t->layerBack()->bounds().size.width, c.first);
    // The front is anchored on its left edge, so its x position is where the page is cut, which is
    // the width of the first half.
    EXPECT_EQ(t->layerFront()->position().x, c.first);
    // Pixel width is points times scale: 160.5 × 2 = 321 and 160 × 1 = 160.
    EXPECT_EQ(t->layerFront()->contents()->width(), std::size_t(c.second * c.scale));
    // Torn down in each case, before that case's scene goes away.
    t->cleanupLayers();
  }
}

TEST(FlipLayers, AForwardHorizontalTurnOfA320PointPage) {
  Scene s;
  auto t = s.transition(LFFlipStyleDefault);
  t->buildLayers();
  ASSERT_TRUE(t->wereLayersBuilt());
  // The animation view joins the source's container on top of its siblings, so it covers both
  // pages while the turn runs.
  EXPECT_EQ(t->animationView()->superview(), s.container);
  EXPECT_EQ(s.container->subviews().back(), t->animationView());
  EXPECT_EQ(s.destination->superview(), s.container);  // swap: the destination joins under the animation
  // The front image is the right half with a transparent point above and below.
  EXPECT_EQ(t->layerFront()->bounds().size.width, 160);
  // 482 is the 480-point page with a transparent point above and below it. At scale 2 the image is
  // 964 pixels high, and the half-width of 160 points gives 320 pixels.
  EXPECT_EQ(t->layerFront()->bounds().size.height, 482);
  EXPECT_EQ(t->layerFront()->contents()->width(), 320u);
  EXPECT_EQ(t->layerFront()->contents()->height(), 964u);
  // Rows 0 and 1 are the 2-pixel transparent margin at scale 2, so row 2 is the first opaque row.
  EXPECT_EQ(t->layerFront()->contents()->pixelAt(100, 0).a, 0);
  EXPECT_EQ(t->layerFront()->contents()->pixelAt(100, 2).a, 255);
  // The facing layer has no transparent margin.
  EXPECT_EQ(t->layerFacing()->bounds().size.height, 480);
  for (auto& l : {t->layerFront(), t->layerFacing(), t->layerBack(), t->layerReveal()}) {
    // (160, 240) is the middle of the 320 × 480 page. The anchors differ, so all four layers hinge
    // on the same middle line.
    EXPECT_EQ(l->position().x, 160);
    EXPECT_EQ(l->position().y, 240);
  }
  // A negative m34 gives the normal perspective; the inverted style makes it positive, and an
  // explicit m34 replaces it.
  EXPECT_DOUBLE_EQ(t->animationView()->layer()->sublayerTransform().m34, -1 / 746.666672);
  EXPECT_EQ(t->layerFront()->anchorPoint(), CGPointMake(0, 0.5));
  EXPECT_EQ(t->layerFacing()->anchorPoint(), CGPointMake(1, 0.5));
  EXPECT_EQ(t->layerBack()->anchorPoint(), CGPointMake(1, 0.5));
  EXPECT_EQ(t->layerReveal()->anchorPoint(), CGPointMake(0, 0.5));
  // The front image shows the source's right half, the back the destination's left half.
  EXPECT_EQ(t->layerFront()->contents()->pixelAt(10, 400).r, 230);
  EXPECT_EQ(t->layerBack()->contents()->pixelAt(10, 400).b, 230);
  // Gradient shadows cover the page inside its transparent border; flat ones all of it.
  EXPECT_TRUE(CGRectEqualToRect(t->layerFrontShadow()->frame(), CGRectMake(0, 1, 160, 480)));
  EXPECT_TRUE(CGRectEqualToRect(t->layerRevealShadow()->frame(), CGRectMake(0, 0, 160, 480)));
  // The opacities at the start of a turn: the front is flat and unshadowed, the back is lightly
  // shaded, and the covered reveal half is at its full third.
  EXPECT_EQ(t->layerFrontShadow()->opacity(), 0);
  EXPECT_NEAR(t->layerBackShadow()->opacity(), 0.1, 1e-12);
  EXPECT_NEAR(t->layerRevealShadow()->opacity(), 1.0 / 3, 1e-12);
  t->cleanupLayers();
  // Once the animation view is removed, the destination the swap added is the top subview.
  EXPECT_EQ(s.container->subviews().back(), s.destination);
}

// The quarter transform is halfway through a leg that turns a quarter turn (π/2), so it is ±π/4.
// Reversing flips the sign, and a vertical style turns about −x instead of y.
TEST(FlipLayers, AnchorsAndAxesFollowTheStyle) {
  struct Case {
    LFFlipStyle style;
    CGPoint front, facing;
    CATransform3D quarter;  // flipTransform1(0.5)
  } cases[] = {
      {0, {0, 0.5}, {1, 0.5}, CATransform3DMakeRotation(-M_PI / 4, 0, 1, 0)},
      {LFFlipStyleReverse, {1, 0.5}, {0, 0.5}, CATransform3DMakeRotation(M_PI / 4, 0, 1, 0)},
      {LFFlipStyleVertical, {0.5, 0}, {0.5, 1}, CATransform3DMakeRotation(-M_PI / 4, -1, 0, 0)},
      {LFFlipStyleVertical | LFFlipStyleReverse, {0.5, 1}, {0.5, 0}, CATransform3DMakeRotation(M_PI / 4, -1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    Scene s;
    auto t = s.transition(c.style);
    t->buildLayers();
    EXPECT_EQ(t->layerFront()->anchorPoint(), c.front);
    EXPECT_EQ(t->layerReveal()->anchorPoint(), c.front);
    EXPECT_EQ(t->layerFacing()->anchorPoint(), c.facing);
    EXPECT_EQ(t->layerBack()->anchorPoint(), c.facing);
    expectTransformNear(t->flipTransform1(0.5), c.quarter);
    // The back page starts edge-on and lies flat at the end; the front the other way round.
    expectTransformNear(t->flipTransform2(1), CATransform3DIdentity);
    // Leg 1 starts flat and leg 2 ends flat, so a whole turn begins and ends with unrotated pages.
    expectTransformNear(t->flipTransform1(0), CATransform3DIdentity);
    t->cleanupLayers();
  }
  // A vertical turn cuts top and bottom: the reverse front is the top half.
  Scene s;
  auto t = s.transition(LFFlipStyleVertical | LFFlipStyleReverse);
  t->buildLayers();
  // A vertical cut is across the page: the width is 320 plus a transparent point on each side,
  // 322, and the height is the 240-point top half, hinged at y 240.
  EXPECT_EQ(t->layerFront()->bounds().size, CGSizeMake(322, 240));
  EXPECT_EQ(t->layerFront()->position(), CGPointMake(160, 240));
  EXPECT_EQ(t->layerFront()->contents()->pixelAt(0, 10).a, 0);  // transparent left border
  t->cleanupLayers();
}

TEST(FlipLayers, StagesRestackTheLayersAndPlacementsClampTheProgress) {
  Scene s;
  auto t = s.transition(LFFlipStyleDefault);
  t->buildLayers();
  // Before stage 2 is prepared the back page is not stacked; the three layers run from back to
  // front.
  t->prepareForStage2();
  auto* reveal = t->layerReveal().get();
  auto* facing = t->layerFacing().get();
  auto* front = t->layerFront().get();
  auto* back = t->layerBack().get();
  EXPECT_EQ(order(t), (std::vector<CALayer*>{reveal, facing, front}));
  // Entering stage 1 restacks the layers so the back page lies above the facing one. The facing
  // shadow moves onto the facing layer and the reveal shadow leaves the tree.
  t->setStage(1, 0.25);
  EXPECT_EQ(t->stage(), 1);
  EXPECT_EQ(order(t), (std::vector<CALayer*>{facing, back, reveal}));
  EXPECT_EQ(t->layerFacingShadow()->superlayer().get(), facing);
  EXPECT_EQ(t->layerRevealShadow()->superlayer(), nullptr);
  // The facing shadow is sin(p·π/2)/3; at p 0.25 that is sin(0.3927)/3 ≈ 0.128.
  EXPECT_NEAR(t->layerFacingShadow()->opacity(), std::sin(0.25 * M_PI / 2) / 3, 1e-6);
  expectTransformNear(t->layerBack()->transform(), t->flipTransform2(0.25));
  // Progress above 1 is clamped to 1, and flipTransform2(1) is the identity.
  t->setStage(1, 1.3);
  expectTransformNear(t->layerBack()->transform(), CATransform3DIdentity);
  // Progress below 0 is clamped to 0: the front lies flat and the reveal shadow is back at its
  // starting third.
  t->setStage(0, -0.2);
  EXPECT_EQ(order(t), (std::vector<CALayer*>{reveal, front, facing}));
  expectTransformNear(t->layerFront()->transform(), CATransform3DIdentity);
  EXPECT_NEAR(t->layerRevealShadow()->opacity(), 1.0 / 3, 1e-6);
  t->setStage(0, 0.5);  // same stage: no restacking
  EXPECT_EQ(order(t), (std::vector<CALayer*>{reveal, front, facing}));
  // At progress 0.5 in stage 0 the front shadow is 0.05, half of the back shadow's starting 0.1.
  EXPECT_NEAR(t->layerFrontShadow()->opacity(), 0.05, 1e-6);
  // A second build changes nothing.
  auto view = t->animationView();
  // Building again while built keeps the same view and layers.
  t->buildLayers();
  EXPECT_EQ(t->animationView(), view);
  EXPECT_EQ(t->layerFront().get(), front);
  t->cleanupLayers();
  EXPECT_FALSE(t->wereLayersBuilt());
  EXPECT_EQ(view->superview(), nullptr);
  // A second cleanup is accepted and leaves no animation view.
  t->cleanupLayers();
  EXPECT_EQ(t->animationView(), nullptr);
}

TEST(FlipLayers, WithoutADestinationTheSourceIsMaskedToItsFacingHalf) {
  Scene s(CGSizeMake(320, 480), false);
  auto t = s.transition(LFFlipStyleDefault);
  // Without a destination there is nothing to show on the back or underneath, so only the front
  // and facing layers and their shadows are made.
  t->buildLayers();
  EXPECT_TRUE(t->layerFront() && t->layerFacing() && t->layerFrontShadow() && t->layerFacingShadow());
  EXPECT_FALSE(t->layerBack() || t->layerReveal() || t->layerBackShadow() || t->layerRevealShadow());
  // The source itself is masked to its left half, the part that stays put in a forward turn, so
  // only the turning front shows over the right.
  ASSERT_EQ(s.source->layer()->mask(), t->revealLayerMask());
  ASSERT_TRUE(t->revealLayerMask()->path());
  EXPECT_TRUE(CGRectEqualToRect(t->revealLayerMask()->path()->boundingBox(), CGRectMake(0, 0, 160, 480)));
  t->cleanupLayers();
  EXPECT_EQ(s.source->layer()->mask(), nullptr);
}

TEST(FlipLayers, RenderingOnlyTheTurningHalvesMasksTheDestinationToItsRevealHalf) {
  Scene s;
  auto t = s.transition(LFFlipStyleDefault);
  // With only the turning halves rendered, the real destination is placed above the source and
  // masked to its right half, the half the turn uncovers. The facing and reveal layers keep their
  // size but get no image.
  t->setShouldRenderAllViews(false);
  t->buildLayers();
  EXPECT_TRUE(isAboveSiblingView(s.destination, s.source));
  ASSERT_EQ(s.destination->layer()->mask(), t->revealLayerMask());
  EXPECT_TRUE(CGRectEqualToRect(t->revealLayerMask()->path()->boundingBox(), CGRectMake(160, 0, 160, 480)));
  EXPECT_EQ(t->layerFacing()->contents(), nullptr);
  EXPECT_EQ(t->layerReveal()->contents(), nullptr);
  EXPECT_EQ(t->layerFacing()->bounds().size, CGSizeMake(160, 480));
  t->cleanupLayers();
}

TEST(FlipLayers, AnInvertedPerspectiveHasNoCoveredShadows) {
  Scene s;
  auto t = s.transition(LFFlipStyleInvertedPerspective);
  t->buildLayers();
  // An inverted perspective gives a positive m34, and the shadows on covered halves are left out.
  EXPECT_GT(t->animationView()->layer()->sublayerTransform().m34, 0);
  EXPECT_EQ(t->layerRevealShadow(), nullptr);
  EXPECT_EQ(t->layerFacingShadow(), nullptr);
  t->cleanupLayers();
  // An explicit perspective is used as it is.
  auto u = s.transition(LFFlipStyleDefault);
  // The value is stored as a float, so the check compares with the float value widened to double.
  u->setM34(-0.002f);
  u->buildLayers();
  EXPECT_DOUBLE_EQ(u->animationView()->layer()->sublayerTransform().m34, double(-0.002f));
  u->cleanupLayers();
}

TEST(FlipLayers, AFrameChangeRebuildsInPlaceOnlyWhenTheFrameChanged) {
  Scene s;
  auto t = s.transition(LFFlipStyleDefault);
  // The layers are built and partly turned, so the rebuild must keep the turn's progress.
  t->buildLayers();
  t->setStage(0, 0.4);
  auto front = t->layerFront();
  auto image = front->contents();
  // The source's own frame changes reach the turn: no call of the handler here.
  s.source->setFrame(s.source->frame());  // unchanged
  s.source->setCenter(s.source->center());
  EXPECT_EQ(front->contents(), image);
  // A real change rebuilds the same layer objects in place: new image, half of the new width (300
  // / 2 = 150), and the transform of the current progress.
  s.source->setFrame(CGRectMake(0, 0, 300, 480));
  EXPECT_EQ(t->layerFront(), front);
  EXPECT_NE(front->contents(), image);
  EXPECT_EQ(front->bounds().size.width, 150);
  expectTransformNear(front->transform(), t->flipTransform1(0.4));
  EXPECT_TRUE(CGRectEqualToRect(t->sourceFrame(), s.source->frame()));
  // A change of the bounds alone is a frame change too.
  auto rebuilt = front->contents();
  // Only the bounds change here, yet the frame follows from them, so the page rebuilds again at
  // 280 / 2 = 140.
  s.source->setBounds(CGRectMake(0, 0, 280, 480));
  EXPECT_NE(front->contents(), rebuilt);
  EXPECT_EQ(front->bounds().size.width, 140);
  EXPECT_TRUE(CGRectEqualToRect(t->sourceFrame(), s.source->frame()));

  // After cleanup the source is no longer watched.
  t->cleanupLayers();
  // After cleanup the frame change must find nothing to rebuild.
  s.source->setFrame(CGRectMake(0, 0, 320, 480));
  EXPECT_FALSE(t->wereLayersBuilt());
  EXPECT_EQ(t->layerFront(), nullptr);
  // Built again, it watches again; released, it leaves no observer behind.
  t->buildLayers();
  auto again = t->layerFront()->contents();
  s.source->setFrame(CGRectMake(0, 0, 310, 480));
  EXPECT_NE(t->layerFront()->contents(), again);
  // The last owner is released before the frame changes, so the observer has to be gone by then.
  t.reset();
  s.source->setFrame(CGRectMake(0, 0, 320, 480));
}

TEST(FlipLayers, AFrameChangeDuringATurnRebuildsThePages) {
  Scene s;
  auto t = s.transition(LFFlipStyleDefault);
  bool done = false;
  t->perform([&](bool) { done = true; });
  // 0.1 of a 0.5-second turn is still in leg 1, which ends at 0.25.
  s.host.advance(0.1);  // a fifth of the way through
  ASSERT_TRUE(t->wereLayersBuilt());
  auto front = t->layerFront();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bounds().size.width, 160);
  s.source->setFrame(CGRectMake(0, 0, 300, 480));
  // The layer object stays the same; only its image and size change.
  EXPECT_EQ(t->layerFront(), front) << "rebuilt in place";
  EXPECT_EQ(front->bounds().size.width, 150);
  EXPECT_TRUE(CGRectEqualToRect(t->sourceFrame(), s.source->frame()));
  // Far past the end: the completion has run and the layers are gone.
  s.host.advance(1);
  EXPECT_TRUE(done);
  EXPECT_FALSE(t->wereLayersBuilt());
}

// ---------------------------------------------------------------- animation

TEST(FlipAnimation, AWholeTurnIsTwoLegsOfAQuarterSecondWithSixteenShadowValues) {
  Scene s;
  auto t = s.transition(LFFlipStyleDefault);
  int completions = 0;
  bool sourceGoneAtCompletion = false;
  t->perform([&](bool finished) {
    // A finished call adds 1 and an unfinished one adds 100, so anything other than exactly 1
    // means a wrong or repeated call.
    completions += finished ? 1 : 100;
    // Read inside the completion, so this records that the swap removed the source before the
    // completion ran.
    sourceGoneAtCompletion = s.source->superview() == nullptr;
  });
  auto front = animationsOf(t->layerFront());
  ASSERT_EQ(front.size(), 1u);
  // The first leg is half of the 0.5-second turn and eases in. It fills forwards and is not
  // removed, so the front keeps its end rotation until leg 2 starts.
  EXPECT_DOUBLE_EQ(front[0]->duration, 0.25);
  EXPECT_TRUE(sameCurve(front[0]->timingFunction(), kCAMediaTimingFunctionEaseIn));
  EXPECT_EQ(front[0]->fillMode, kCAFillModeForwards);
  EXPECT_FALSE(front[0]->isRemovedOnCompletion());
  auto covered = animationsOf(t->layerRevealShadow());
  ASSERT_EQ(covered.size(), 1u);
  auto keyframes = std::dynamic_pointer_cast<CAKeyframeAnimation>(covered[0]);
  ASSERT_TRUE(keyframes);
  // Value k is cos(k/15 · π/2)/3: k 0 gives 1/3, k 5 gives cos(π/6)/3 ≈ 0.289, and k 15 gives 0.
  ASSERT_EQ(keyframes->values().size(), 16u);
  EXPECT_NEAR(keyframes->values()[0].number(), 1.0 / 3, 1e-9);
  EXPECT_NEAR(keyframes->values()[5].number(), std::cos(5.0 / 15 * M_PI / 2) / 3, 1e-9);
  EXPECT_EQ(keyframes->values()[15].number(), 0);
  // Half way through leg 1 the front page is rotated between flat and edge-on.
  s.host.advance(0.125);
  // Halfway through an ease-in leg the rotation has moved but is still short of the linear halfway
  // angle of π/4.
  double angle = std::fabs(t->layerFront()->presentationLayer()->valueForKeyPath("transform.rotation.y").number());
  EXPECT_GT(angle, 0.05);
  EXPECT_LT(angle, M_PI / 4);
  // At 0.255 seconds leg 1 is over and stage 1 has begun, with the back page animating in an
  // eased-out leg.
  s.host.advance(0.13);
  EXPECT_EQ(t->stage(), 1);
  auto back = animationsOf(t->layerBack());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_DOUBLE_EQ(back[0]->duration, 0.25);
  EXPECT_TRUE(sameCurve(back[0]->timingFunction(), kCAMediaTimingFunctionEaseOut));
  EXPECT_EQ(std::dynamic_pointer_cast<CAKeyframeAnimation>(animationsOf(t->layerFacingShadow())[0])->values().size(),
            16u);
  EXPECT_EQ(completions, 0);
  // At 0.515 seconds the 0.5-second turn is over: the completion has run once, and the swap left
  // the destination in the container.
  s.host.advance(0.26);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(sourceGoneAtCompletion);
  EXPECT_FALSE(t->wereLayersBuilt());
  EXPECT_EQ(s.destination->superview(), s.container);
  s.host.advance(1);
  EXPECT_EQ(completions, 1);
}

TEST(FlipAnimation, GestureFinishesRunTheLegsThatAreLeft) {
  // stage and progress set where a gesture stopped; fallBack turns the page back. firstLeg is the
  // expected length of the leg left over, e.g. 0.4 of a 0.25 leg is 0.1 seconds and 0.6 is 0.15. A
  // 0 means only the last leg runs, a whole eased-out 0.25 seconds.
  struct Case {
    int stage;
    double progress;
    bool fallBack;
    double firstLeg;  // seconds; 0: leg 2 only
    const char* firstCurve;
    bool completed;  // destination stays
  } cases[] = {
      {0, 0.6, false, 0.1, kCAMediaTimingFunctionLinear, true},
      {1, 0.6, true, 0.15, kCAMediaTimingFunctionLinear, false},
      {0, 0.3, true, 0, kCAMediaTimingFunctionEaseOut, false},
      {1, 0.3, false, 0, kCAMediaTimingFunctionEaseOut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stage) + " " + std::to_string(c.progress));
    Scene s;
    auto t = s.transition(LFFlipStyleDefault);
    t->buildLayers();
    // Stage 2 is prepared so that setStage(1, …) has a back page to place.
    t->prepareForStage2();
    t->setStage(c.stage, c.progress);
    int done = 0;
    // done counts only finished calls.
    t->animateFromProgress(c.progress, c.fallBack, [&](bool finished) { done += finished; });
    // The page moving first: the front in stage 0, the back in stage 1.
    auto first = animationsOf(c.stage == 0 ? t->layerFront() : t->layerBack());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0]->duration, c.firstLeg > 0 ? c.firstLeg : 0.25, 1e-6);
    EXPECT_TRUE(sameCurve(first[0]->timingFunction(), c.firstCurve));
    // Falling back from stage 0 lays the front down, so the covered shadow's keyframes start at 0.
    if (c.firstLeg == 0 && c.fallBack) {
      // Laying the front back down: the covered shadow grows from 0.
      auto covered = std::dynamic_pointer_cast<CAKeyframeAnimation>(animationsOf(t->layerRevealShadow())[0]);
      EXPECT_EQ(covered->values().front().number(), 0);
    }
    if (c.firstLeg > 0) {
      // After the partial leg the stage has moved on, to 1 going forward or back to 0 when falling
      // back, and the turn has not completed yet.
      s.host.advance(c.firstLeg + 0.01);
      EXPECT_EQ(t->stage(), c.fallBack ? 0 : 1);
      EXPECT_EQ(done, 0);
    }
    // 0.26 seconds is enough for the remaining 0.25-second leg.
    s.host.advance(0.26);
    EXPECT_EQ(done, 1);
    // A completed turn keeps the destination and removes the source; a fallen-back turn does the
    // reverse.
    EXPECT_EQ(s.destination->superview() != nullptr, c.completed);
    EXPECT_EQ(s.source->superview() != nullptr, !c.completed);
  }
}

TEST(FlipAnimation, TheRubberBandTurnsOutAThirdAndBackInTwoEasedQuarterSeconds) {
  Scene s(CGSizeMake(320, 480), false);
  auto t = s.transition(LFFlipStyleDefault);
  int done = 0;
  // The rubber band is the source-only turn: the front turns part of the way and comes back.
  t->performRubberband([&](bool finished) { done += finished; });
  EXPECT_DOUBLE_EQ(t->duration(), 1.5);
  auto out = animationsOf(t->layerFront());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0]->duration, 0.25, 1e-6);
  EXPECT_TRUE(sameCurve(out[0]->timingFunction(), kCAMediaTimingFunctionEaseInEaseOut));
  auto rotation = std::dynamic_pointer_cast<CABasicAnimation>(out[0]);
  // A third of the quarter turn: −(π/2)/3 = −π/6.
  EXPECT_NEAR(rotation->toValue().number(), -M_PI / 2 / 3, 1e-9);
  EXPECT_EQ(s.source->layer()->mask(), t->revealLayerMask());
  // After the first 0.25 seconds a second animation is added on the same layer and returns the
  // rotation to 0.
  s.host.advance(0.26);
  auto both = animationsOf(t->layerFront());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NEAR(both[1]->duration, 0.25, 1e-6);
  EXPECT_NEAR(std::dynamic_pointer_cast<CABasicAnimation>(both[1])->toValue().number(), 0, 1e-12);
  EXPECT_EQ(done, 0);
  s.host.advance(0.26);
  EXPECT_EQ(done, 1);
  EXPECT_DOUBLE_EQ(t->duration(), 1.5);
  // A rubber band never completes the turn: the source stays and its mask is removed.
  EXPECT_EQ(s.source->superview(), s.container);
  EXPECT_EQ(s.source->layer()->mask(), nullptr);
}

TEST(FlipAnimation, TheCompletionActionSettlesTheViews) {
  struct Case {
    int action;
    bool completed;
    bool sourceInTree, sourceHidden, destinationInTree, destinationHidden;
  } cases[] = {
      {LFTransitionActionSwapViews, true, false, false, true, false},
      {LFTransitionActionSwapViews, false, true, false, false, false},
      {LFTransitionActionToggleHidden, true, true, true, true, false},
      {LFTransitionActionToggleHidden, false, true, false, true, true},
      {LFTransitionActionLeaveViews, true, true, false, true, true},  // unhidden by the build: hidden again
      {LFTransitionActionLeaveViews, false, true, false, true, true},
      {7, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + (c.completed ? " completed" : " abandoned"));
    Scene s;
    if (c.action != LFTransitionActionSwapViews) {
      // For the non-swap actions the destination is already in the container, at the bottom and
      // hidden.
      s.container->insertSubview(s.destination, 0);
      s.destination->setHidden(true);
    }
    auto t = s.transition(LFFlipStyleDefault, c.action);
    // Completion is called directly after build and cleanup, without running an animation.
    t->buildLayers();
    t->cleanupLayers();
    t->transitionDidComplete(c.completed);
    EXPECT_EQ(s.source->superview() != nullptr, c.sourceInTree);
    EXPECT_EQ(s.source->isHidden(), c.sourceHidden);
    EXPECT_EQ(s.destination->superview() != nullptr, c.destinationInTree);
    EXPECT_EQ(s.destination->isHidden(), c.destinationHidden);
  }
}

// ---------------------------------------------------------------- transition base

TEST(FlipTransitionBase, NamesSnapshotsAndSiblingOrder) {
  Scene s;
  // This is the base class alone; perform is meant to be supplied elsewhere.
  LFTransition base(s.source, s.destination, 0.3, 7, 0);
  EXPECT_EQ(base.timingCurveFunctionName(), kCAMediaTimingFunctionDefault);
  // The base reports an infinite m34 before one is set.
  EXPECT_TRUE(std::isinf(base.m34()));
  EXPECT_TRUE(CGRectEqualToRect(base.rect(), s.source->bounds()));
  try {
    // perform must throw; ADD_FAILURE only runs if it returns.
    base.perform();
    ADD_FAILURE() << "the base performs nothing";
  } catch (const LFTransitionException& e) {
    EXPECT_EQ(e.name(), "Incomplete Implementation");
    EXPECT_EQ(e.reason(), "LFTransition must be subclassed and the perform: method implemented.");
  }
  base.setTimingCurve(3);
  EXPECT_EQ(base.timingCurveFunctionName(), kCAMediaTimingFunctionLinear);

  // Zero insets give the same opaque image as none.
  CGRect r = CGRectMake(10, 20, 100, 50);
  // With no insets and with zero insets the pixels match and the image is opaque, at the screen
  // scale of 2 with the size in points.
  auto plain = LFAnimation::renderImageFromView(s.source, r);
  auto inset = LFAnimation::renderImageFromView(s.source, r, UIEdgeInsetsZero);
  ASSERT_TRUE(plain && inset);
  EXPECT_EQ(plain->CGImage()->copyRGBA(), inset->CGImage()->copyRGBA());
  EXPECT_FALSE(plain->CGImage()->hasAlpha());
  EXPECT_EQ(plain->scale(), 2);
  EXPECT_EQ(plain->size(), CGSizeMake(100, 50));

  // A coloured frame of width 2 inside a transparent point around a 10 x 10 image.
  auto small = LFAnimation::renderImageFromView(s.source, CGRectMake(0, 0, 10, 10));
  // 10 points plus a 2-point frame on each side plus a 1-point transparent margin on each side
  // gives 16 points, which is 32 pixels at scale 2.
  auto framed = LFAnimation::renderImage(small, 2, UIColor::greenColor());
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), CGSizeMake(16, 16));
  auto px = framed->CGImage();
  // Pixels 0 and 1 and pixels 30 and 31 are margin. Pixel 3 is within the green frame (pixels 2 to
  // 5), and pixel 15 is inside the red source.
  EXPECT_EQ(px->pixelAt(0, 0).a, 0);
  EXPECT_EQ(px->pixelAt(31, 15).a, 0);
  EXPECT_EQ(px->pixelAt(3, 15).g, 255);
  EXPECT_EQ(px->pixelAt(15, 15).r, 230);
  auto padded = LFAnimation::renderImageForAntialiasing(small);
  // A 1-point transparent pad on each side gives 12 points. Pixels 0 and 1 are transparent, and
  // pixel 2 is the first of the image.
  EXPECT_EQ(padded->size(), CGSizeMake(12, 12));
  EXPECT_EQ(padded->CGImage()->pixelAt(1, 1).a, 0);
  EXPECT_EQ(padded->CGImage()->pixelAt(2, 2).a, 255);

  // Sibling order; a view of another superview counts as -1.
  auto other = UIView::create(CGRectMake(0, 0, 10, 10));
  s.container->addSubview(s.destination);
  EXPECT_TRUE(isAboveSiblingView(s.destination, s.source));
  EXPECT_TRUE(isBelowSiblingView(s.source, s.destination));
  EXPECT_FALSE(isAboveSiblingView(s.source, s.destination));
  // The source is at index 0 or above, so it counts as above the orphan's −1.
  EXPECT_TRUE(isAboveSiblingView(s.source, other));
  EXPECT_FALSE(isAboveSiblingView(other, s.source));
}

TEST(FlipTransitionBase, DismissingWithNothingPresentedIsAnError) {
  TestHost host;
  // The root controller presents nothing, so a dismissal has nothing to dismiss and must throw.
  auto c = std::make_shared<UIViewController>();
  host.setRootViewController(c);
  try {
    LFFlipTransition::dismissViewControllerFromPresentingController(c, 0.3, 0, nullptr);
    ADD_FAILURE() << "nothing was presented";
  } catch (const LFTransitionException& e) {
    EXPECT_EQ(e.name(), "Invalid Operation");
  }
}

// Odd values from callers: a leg with nothing left to turn, progress that is not a number and
// absurd durations still end the turn once, without a hang.
TEST(FlipAnimation, OddProgressAndDurationsStillEndTheTurn) {
  // Progress 1 going forward and 0 falling back leave no turn to do; NaN and infinite values come
  // in as progress or duration.
  struct Case {
    double duration;
    double progress;
    bool fallBack;
  } cases[] = {{0.5, 1.0, false}, {0.5, 0.0, true}, {0.5, NAN, false}, {0.5, INFINITY, true},
               {-1, 0.5, false},  {0, 0.5, false},  {1e9, 0.5, false}, {NAN, 0.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " " + std::to_string(c.progress));
    Scene s;
    auto t = std::make_shared<LFFlipTransition>(s.source, s.destination, c.duration, LFFlipStyleDefault,
                                                LFTransitionActionSwapViews);
    t->buildLayers();
    t->setStage(0, c.progress);
    // Shared ownership keeps the counter alive if the completion runs after this case's locals are
    // gone.
    auto done = std::make_shared<int>(0);  // an endless turn may end after this case
    t->animateFromProgress(c.progress, c.fallBack, [done](bool) { ++*done; });
    // Up to 40 steps of 0.5 seconds, 20 seconds of clock, then stops waiting so a turn that never
    // ends cannot hang the test.
    for (int i = 0; i < 40 && *done == 0; ++i) s.host.advance(0.5);
    // The 1e9-second duration cannot end within 20 seconds, so only its lack of a hang is checked.
    if (c.duration < 1e6) {
      EXPECT_EQ(*done, 1);
      EXPECT_FALSE(t->wereLayersBuilt());
    }
    // Tears down whatever is still built, including the unfinished long turn.
    t->cleanupLayers();
  }
}

// Half-page bitmaps are reused once nothing holds them any more: a later snapshot shows only
// its own view, in the view's gaps and in the transparent margins alike, and a snapshot still
// held is never written over.
TEST(FlipTransitionBase, ReusedSnapshotBitmapsKeepNothingOfEarlierOnes) {
  Scene s;
  // Without a background only the square draws, leaving gaps that must not keep pixels of an
  // earlier snapshot.
  auto sparse = UIView::create(CGRectMake(0, 0, 320, 480));  // no background: one small square
  auto square = UIView::create(CGRectMake(10, 10, 20, 20));
  square->setBackgroundColor(UIColor::greenColor());
  sparse->addSubview(square);
  s.container->addSubview(sparse);
  s.host.settle();
  CGRect half = CGRectMake(160, 0, 160, 480);
  for (UIEdgeInsets insets : {UIEdgeInsetsZero, UIEdgeInsetsMake(1, 0, 1, 0)}) {
    SCOPED_TRACE(insets.top);
    // Held for all rounds, so its bitmap can never be handed to a later snapshot.
    auto held = LFAnimation::renderImageFromView(s.source, half, insets);
    for (int round = 0; round < 3; ++round) {
      // Dropped at once, so its bitmap is free for the next snapshot to take.
      LFAnimation::renderImageFromView(s.source, half, insets);  // dropped at once
      auto later = LFAnimation::renderImageFromView(sparse, CGRectMake(0, 0, 160, 480), insets);
      ASSERT_TRUE(later);
      auto px = later->CGImage();
      // A 1-point top inset is 2 pixels at scale 2, which shifts every row down by 2.
      const int top = insets.top > 0 ? 2 : 0;
      // The square spans points 10 to 30, pixels 20 to 60, so pixel (40, 40) is green.
      EXPECT_EQ(px->pixelAt(40, 40 + top), (PixelRGBA{0, 255, 0, 255}));
      // (200, 500) is point (100, 250), a gap outside the square; row 0 lies in the top margin
      // when there is an inset.
      PixelRGBA gap = px->pixelAt(200, 500), margin = px->pixelAt(200, 0);
      if (insets.top > 0) {
        EXPECT_EQ(gap.a, 0);
        EXPECT_EQ(margin.a, 0);
      } else {
        // Without insets the image is opaque, and a gap with no background reads as opaque black
        // rather than a leftover colour.
        EXPECT_EQ(gap, (PixelRGBA{0, 0, 0, 255}));
      }
      // The snapshot still held keeps its red.
      EXPECT_EQ(held->CGImage()->pixelAt(100, 400 + top).r, 230);
    }
  }
}
