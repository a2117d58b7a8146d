/*
 * Tests view helpers that build and install layout constraints. They pin edges to the superview,
 * set sizes, align axes, apply a priority to a block of calls, spread groups of views along an
 * axis, remove constraints, pin to a controller's layout guides, and map edge, axis and dimension
 * codes to layout attributes. Each test builds a Scene with a 300x400 root and adds child views,
 * then runs layout on the root. It checks the resulting frames and each constraint's attributes,
 * relation, constant, multiplier and holder, the view the constraint is installed on.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"
#include "ui/layout/UIView+PureLayout.h"

using namespace platform;

namespace {

// child() adds each new view under root, so root is the common superview that holds constraints
// between siblings.
struct Scene {
  std::shared_ptr<UIView> root = UIView::create(CGRectMake(0, 0, 300, 400));
  std::shared_ptr<UIView> child(const CGRect& frame = CGRectZero) {
    auto v = UIView::create(frame);
    root->addSubview(v);
    return v;
  }
  void layout() { root->layoutIfNeeded(); }
};

// Pinning to a far edge (bottom, right, trailing) negates the inset, 10 becoming -10, and swaps
// less-than and greater-than. Top and leading keep both. Every pin names the same edge on both
// sides, is held by root and turns off autoresizing-mask translation.
TEST(PureLayoutPins, SuperviewEdgesNegateAndInvertOnTheFarEdges) {
  struct Case {
    int edge;
    NSLayoutRelation relation;
    CGFloat constant;
    NSLayoutRelation made;
  } cases[] = {
      {ALEdgeBottom, NSLayoutRelation::Equal, -10, NSLayoutRelation::Equal},
      {ALEdgeBottom, NSLayoutRelation::LessThanOrEqual, -10, NSLayoutRelation::GreaterThanOrEqual},
      {ALEdgeRight, NSLayoutRelation::GreaterThanOrEqual, -10, NSLayoutRelation::LessThanOrEqual},
      {ALEdgeTrailing, NSLayoutRelation::Equal, -10, NSLayoutRelation::Equal},
      {ALEdgeTop, NSLayoutRelation::LessThanOrEqual, 10, NSLayoutRelation::LessThanOrEqual},
      {ALEdgeLeading, NSLayoutRelation::Equal, 10, NSLayoutRelation::Equal},
  };
  for (const auto& c : cases) {
    Scene s;
    auto v = s.child();
    auto k = autoPinEdgeToSuperviewEdge(v, c.edge, 10, c.relation);
    ASSERT_NE(k, nullptr);
    EXPECT_FALSE(v->translatesAutoresizingMaskIntoConstraints());
    EXPECT_EQ(static_cast<int>(k->firstAttribute()), c.edge);
    EXPECT_EQ(static_cast<int>(k->secondAttribute()), c.edge);
    EXPECT_EQ(k->secondItem(), s.root);
    EXPECT_EQ(k->constant(), c.constant) << c.edge;
    EXPECT_EQ(k->relation(), c.made) << c.edge;
    EXPECT_EQ(k->holder(), s.root);
  }
}

// Insets (top 5, left 6, bottom 10, right 8) give four constraints in the order top, leading,
// bottom, trailing. They lay the view out at x 6, y 5, maxY 400 - 10 = 390 and maxX 300 - 8 = 292.
TEST(PureLayoutPins, EdgeInsetsLayOutAndExclusionsLeaveOnePinOut) {
  Scene s;
  auto v = s.child();
  auto all = autoPinEdgesToSuperviewEdgesWithInsets(v, UIEdgeInsetsMake(5, 6, 10, 8));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->firstAttribute(), NSLayoutAttribute::Top);
  EXPECT_EQ(all[1]->firstAttribute(), NSLayoutAttribute::Leading);
  EXPECT_EQ(all[2]->firstAttribute(), NSLayoutAttribute::Bottom);
  EXPECT_EQ(all[3]->firstAttribute(), NSLayoutAttribute::Trailing);
  s.layout();
  EXPECT_EQ(v->frame().origin.x, 6);
  EXPECT_EQ(v->frame().origin.y, 5);
  EXPECT_EQ(CGRectGetMaxY(v->frame()), 390);
  EXPECT_EQ(CGRectGetMaxX(v->frame()), 292);

  // Excluding an edge drops one pin. Left is excluded as leading and right as trailing.
  struct Case {
    int edge;
    NSLayoutAttribute missing;
  } cases[] = {{ALEdgeLeft, NSLayoutAttribute::Leading},   {ALEdgeLeading, NSLayoutAttribute::Leading},
               {ALEdgeTop, NSLayoutAttribute::Top},        {ALEdgeBottom, NSLayoutAttribute::Bottom},
               {ALEdgeRight, NSLayoutAttribute::Trailing}, {ALEdgeTrailing, NSLayoutAttribute::Trailing}};
  for (const auto& c : cases) {
    Scene t;
    auto w = t.child();
    auto three = autoPinEdgesToSuperviewEdgesWithInsets(w, UIEdgeInsetsZero, c.edge);
    ASSERT_EQ(three.size(), 3u) << c.edge;
    for (auto& k : three) EXPECT_NE(k->firstAttribute(), c.missing) << c.edge;
  }
}

// a is 100x40 centred in 300x400, so x = (300 - 100) / 2 = 100 and y = (400 - 40) / 2 = 180. b's
// top is a's bottom plus 8 = 228, its width is 100 + 20 = 120, its height is 40 × 0.5 = 20, and it
// shares a's centre x of 150.
TEST(PureLayoutPins, SizesAxesAndOtherViews) {
  Scene s;
  auto a = s.child();
  auto b = s.child();
  auto size = autoSetDimensionsToSize(a, CGSizeMake(100, 40));
  ASSERT_EQ(size.size(), 2u);
  EXPECT_EQ(size[0]->holder(), a) << "a constant size lives on the view itself";
  EXPECT_FALSE(size[0]->hasSecondItem());
  autoCenterInSuperview(a);
  autoPinEdge(b, ALEdgeTop, ALEdgeBottom, a, 8);
  autoAlignAxis(b, ALAxisVertical, a);
  autoMatchDimension(b, ALDimensionWidth, ALDimensionWidth, a, 20);
  autoMatchDimensionWithMultiplier(b, ALDimensionHeight, ALDimensionHeight, a, 0.5);
  s.layout();
  EXPECT_EQ(a->frame().origin.x, 100);
  EXPECT_EQ(a->frame().origin.y, 180);
  EXPECT_EQ(b->frame().origin.y, 228);
  EXPECT_EQ(b->frame().size.width, 120);
  EXPECT_EQ(b->frame().size.height, 20);
  EXPECT_EQ(b->center().x, 150);
  // The common superview is the nearest shared ancestor, which can be one of the two views itself.
  // A view with no superview gives nullptr.
  EXPECT_EQ(al_commonSuperviewWithView(a, b), s.root);
  EXPECT_EQ(al_commonSuperviewWithView(s.root, a), s.root);
  EXPECT_EQ(al_commonSuperviewWithView(a, UIView::create()), nullptr);
}

// Only constraints and hugging or compression priorities set inside an autoSetPriority block take
// its value of 750. Afterwards constraints go back to 1000. A null block leaves the global
// priority unchanged.
TEST(PureLayoutPriority, ABlockSetsThePriorityOfWhatItInstallsOnly) {
  Scene s;
  auto v = s.child();
  ALConstraint inside;
  autoSetContentHuggingPriorityForAxis(v, ALAxisVertical);  // outside a block: nothing
  // The call before the block must not have raised anything, so this hugging priority is still at
  // its default low.
  EXPECT_EQ(v->contentHuggingPriorityForAxis(UILayoutConstraintAxis::Horizontal), UILayoutPriorityDefaultLow);
  autoSetPriority(750, [&] {
    inside = autoSetDimension(v, ALDimensionWidth, 10);
    autoSetContentHuggingPriorityForAxis(v, ALAxisVertical);
    autoSetContentCompressionResistancePriorityForAxis(v, ALAxisHorizontal);
  });
  auto after = autoSetDimension(v, ALDimensionHeight, 10);
  EXPECT_EQ(inside->priority(), 750);
  EXPECT_EQ(after->priority(), 1000);
  EXPECT_EQ(v->contentHuggingPriorityForAxis(UILayoutConstraintAxis::Vertical), 750);
  EXPECT_EQ(v->contentCompressionResistancePriorityForAxis(UILayoutConstraintAxis::Horizontal), 750);
  autoSetPriority(1, nullptr);  // no block: the global priority stays
  EXPECT_EQ(al_globalPriority(), 1000);
}

// Three 60-wide views in a 300-wide root give 3 sizes, 3 centres and 2 alignments, 8 constraints
// in all. With inset spacing the gaps are (300 - 180) / 4 = 30, giving x 30, 120, 210. Without it
// they are (300 - 180) / 2 = 60, giving x 0, 120, 240.
TEST(PureLayoutDistribution, FixedSizeMultipliersAndFrames) {
  struct Case {
    bool inset;
    float multipliers[3];
    CGFloat xs[3];
  } cases[] = {
      {true, {0.5f, 1.0f, 1.5f}, {30, 120, 210}},
      {false, {0.0f, 1.0f, 2.0f}, {0, 120, 240}},
  };
  for (const auto& c : cases) {
    Scene s;
    ALViews views{s.child(), s.child(), s.child()};
    auto made = autoDistributeViewsAlongAxisWithFixedSize(views, ALAxisHorizontal, 60, ALAlignAllTop, c.inset);
    ASSERT_TRUE(made);
    // size, centre, then the alignment from the second view on
    ASSERT_EQ(made->size(), 3u * 2 + 2);
    std::vector<ALConstraint> centres;
    for (auto& k : *made)
      if (k->firstAttribute() == NSLayoutAttribute::CenterX) centres.push_back(k);
    ASSERT_EQ(centres.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(centres[i]->multiplier(), c.multipliers[i]) << c.inset << " " << i;
      EXPECT_EQ(centres[i]->holder(), s.root);
    }
    autoPinEdgeToSuperviewEdge(views[0], ALEdgeTop, 0);
    autoSetViewsDimension(views, ALDimensionHeight, 20);
    s.layout();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(views[i]->frame().origin.x, c.xs[i], 1e-6) << c.inset << " " << i;
      EXPECT_EQ(views[i]->frame().size.width, 60);
      // Only views[0] is pinned to the top, so y 0 for the others comes from aligning to its top.
      EXPECT_EQ(views[i]->frame().origin.y, 0) << "aligned to the first view's top";
    }
  }
}

// One view without inset spacing would divide by count - 1 = 0. The test expects a finite
// multiplier and constant, and the view centred at (400 - 50) / 2 = 175.
TEST(PureLayoutDistribution, OneViewWithoutInsetSpacingIsCentredNotDividedByZero) {
  Scene s;
  auto v = s.child();
  auto made = autoDistributeViewsAlongAxisWithFixedSize({v}, ALAxisVertical, 50, 0, false);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  EXPECT_TRUE(std::isfinite((*made)[1]->multiplier()));
  EXPECT_TRUE(std::isfinite((*made)[1]->constant()));
  EXPECT_EQ((*made)[1]->secondItem(), s.root);
  autoSetDimension(v, ALDimensionWidth, 10);
  autoPinEdgeToSuperviewEdge(v, ALEdgeLeft, 0);
  s.layout();
  EXPECT_EQ(v->frame().origin.y, 175);
  EXPECT_EQ(v->frame().size.height, 50);
}

// The nullptr entry is skipped, leaving three views. Four 10-point gaps leave a width of (300 -
// 40) / 3 ≈ 86.67 for each view.
TEST(PureLayoutDistribution, FixedSpacingAndBadAxes) {
  Scene s;
  ALViews views{s.child(), nullptr, s.child(), s.child()};
  auto made = autoDistributeViewsAlongAxisWithFixedSpacing(views, ALAxisHorizontal, 10, ALAlignAllCenterY);
  ASSERT_TRUE(made);
  // first pin, 2 x (pin, match, align), last pin
  EXPECT_EQ(made->size(), 1u + 2 * 3 + 1);
  autoPinEdgeToSuperviewEdge(views[0], ALEdgeTop, 4);
  autoSetDimension(views[0], ALDimensionHeight, 30);
  autoMatchViewsDimension(views, ALDimensionHeight);
  s.layout();
  CGFloat w = (300 - 40) / 3.0;
  // place is the view's index among the non-null views: 0, 1 and 2 for indices 0, 2 and 3.
  for (int i : {0, 2, 3}) {
    int place = i == 0 ? 0 : i - 1;
    EXPECT_NEAR(views[i]->frame().size.width, w, 1e-6);
    EXPECT_NEAR(views[i]->frame().origin.x, 10 + place * (w + 10), 1e-6);
    EXPECT_EQ(views[i]->frame().origin.y, 4);
  }

  // An axis value of 12 gives no result. An empty view list gives an empty, non-null result.
  // al_containsMinimumNumberOfViews counts only non-null entries.
  EXPECT_FALSE(autoDistributeViewsAlongAxisWithFixedSpacing(views, 12, 10, 0));
  EXPECT_FALSE(autoDistributeViewsAlongAxisWithFixedSize(views, 12, 10, 0));
  auto none = autoDistributeViewsAlongAxisWithFixedSpacing({}, ALAxisVertical, 10, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noneSized = autoDistributeViewsAlongAxisWithFixedSize({}, ALAxisVertical, 10, 0);
  ASSERT_TRUE(noneSized);
  EXPECT_TRUE(noneSized->empty());
  EXPECT_TRUE(al_containsMinimumNumberOfViews({}, 0));
  EXPECT_FALSE(al_containsMinimumNumberOfViews({}, 1));
  EXPECT_TRUE(al_containsMinimumNumberOfViews(views, 3));
  EXPECT_FALSE(al_containsMinimumNumberOfViews(views, 4));
  EXPECT_EQ(al_copyViewsOnly(views).size(), 3u);
  EXPECT_EQ(al_commonSuperviewOfViews(views), s.root);
  EXPECT_EQ(al_commonSuperviewOfViews({}), nullptr);
}

// Each constraint is held by the nearest common ancestor of its views. Removing the constraints
// that affect v deactivates all three wherever they are held, and leaves other's own width in
// place.
TEST(PureLayoutRemoval, RemovesWhatNamesTheViewWhereverItIsHeld) {
  Scene s;
  auto inner = s.child();
  auto v = UIView::create();
  inner->addSubview(v);
  auto other = s.child();
  auto width = autoSetDimension(v, ALDimensionWidth, 10);            // on v
  auto toInner = autoPinEdgeToSuperviewEdge(v, ALEdgeTop, 3);        // on inner
  auto toOther = autoPinEdge(v, ALEdgeLeft, ALEdgeRight, other, 2);  // on root
  auto unrelated = autoSetDimension(other, ALDimensionWidth, 5);
  EXPECT_EQ(toInner->holder(), inner);
  EXPECT_EQ(toOther->holder(), s.root);

  autoRemoveConstraintsAffectingView(v);
  EXPECT_FALSE(width->isActive());
  EXPECT_FALSE(toInner->isActive());
  EXPECT_FALSE(toOther->isActive());
  EXPECT_TRUE(unrelated->isActive());

  // Reinstalling puts the constraint back on root. Removing it twice is harmless.
  autoInstall(toOther);
  EXPECT_EQ(toOther->holder(), s.root);
  autoRemove(toOther);
  EXPECT_FALSE(toOther->isActive());
  autoRemove(toOther);  // twice: nothing to do

  auto a = autoSetDimension(inner, ALDimensionHeight, 7);
  auto b = autoSetDimension(v, ALDimensionHeight, 7);
  // This also removes the constraints of the view's subviews, here v's height.
  autoRemoveConstraintsAffectingViewAndSubviews(inner);
  EXPECT_FALSE(a->isActive());
  EXPECT_FALSE(b->isActive());
  EXPECT_TRUE(unrelated->isActive());
}

// Guide pins are held by the controller's root view. The bottom constant is negated, so in a
// 480-high root v spans y 20 to 480 - 30 = 450.
TEST(PureLayoutGuides, PinsToTheControllersLayoutGuides) {
  UIViewController controller;
  auto root = controller.view();
  root->setFrame(CGRectMake(0, 0, 320, 480));
  auto v = UIView::create();
  root->addSubview(v);
  auto top = autoPinToTopLayoutGuideOfViewController(v, controller, 20);
  auto bottom = autoPinToBottomLayoutGuideOfViewController(v, controller, 30);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->holder(), root);
  EXPECT_EQ(top->secondItem(), controller.topLayoutGuide());
  EXPECT_EQ(bottom->constant(), -30);
  autoPinEdgeToSuperviewEdge(v, ALEdgeLeft, 0);
  autoSetDimension(v, ALDimensionWidth, 10);
  root->layoutIfNeeded();
  EXPECT_EQ(v->frame().origin.y, 20);
  EXPECT_EQ(CGRectGetMaxY(v->frame()), 450);
}

// Out-of-range edge, axis, dimension and attribute codes map to NotAnAttribute, and pinning with
// edge 0 returns nullptr.
TEST(PureLayoutConversions, OutOfRangeValuesGiveNoAttribute) {
  EXPECT_EQ(al_attributeForEdge(0), NSLayoutAttribute::NotAnAttribute);
  EXPECT_EQ(al_attributeForEdge(7), NSLayoutAttribute::NotAnAttribute);
  EXPECT_EQ(al_attributeForEdge(6), NSLayoutAttribute::Trailing);
  EXPECT_EQ(al_attributeForAxis(8), NSLayoutAttribute::NotAnAttribute);
  EXPECT_EQ(al_attributeForAxis(11), NSLayoutAttribute::Baseline);
  EXPECT_EQ(al_attributeForDimension(9), NSLayoutAttribute::NotAnAttribute);
  EXPECT_EQ(al_attributeForALAttribute(12), NSLayoutAttribute::NotAnAttribute);
  EXPECT_EQ(al_constraintAxisForAxis(9), UILayoutConstraintAxis::Vertical);
  EXPECT_EQ(al_constraintAxisForAxis(11), UILayoutConstraintAxis::Horizontal);
  Scene s;
  EXPECT_EQ(autoPinEdge(s.child(), 0, 1, s.root), nullptr);
}

}  // namespace
