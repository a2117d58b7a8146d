#pragma once

// One-call Auto Layout: a view pins, aligns and sizes itself against its superview, another
// view, a controller's layout guide or a constant; a list of views is aligned, sized or
// distributed along an axis; a constraint installs itself on the right view and removes
// itself. Every constraint made switches its view's autoresizing translation off and is
// installed at once with the current global priority. Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/NSLayoutConstraint.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

enum ALEdge : int {
  ALEdgeLeft = 1,
  ALEdgeRight = 2,
  ALEdgeTop = 3,
  ALEdgeBottom = 4,
  ALEdgeLeading = 5,
  ALEdgeTrailing = 6
};
enum ALAxis : int { ALAxisVertical = 9, ALAxisHorizontal = 10, ALAxisBaseline = 11 };
enum ALDimension : int { ALDimensionWidth = 7, ALDimensionHeight = 8 };
using ALAttribute = int;  // 1 to 11: the union of the three
// Alignment options for lists (the platform's align-all layout format options).
using ALLayoutOptions = unsigned;
inline constexpr ALLayoutOptions ALAlignAllLeft = 2, ALAlignAllRight = 4, ALAlignAllTop = 8, ALAlignAllBottom = 16,
                                 ALAlignAllLeading = 32, ALAlignAllTrailing = 64, ALAlignAllCenterX = 512,
                                 ALAlignAllCenterY = 1024, ALAlignAllBaseline = 2048;

using ALView = std::shared_ptr<platform::UIView>;
using ALConstraint = std::shared_ptr<platform::NSLayoutConstraint>;
using ALConstraints = std::vector<ALConstraint>;
using ALViews = std::vector<ALView>;

// ---- conversions (values outside the ranges give 0)
platform::NSLayoutAttribute al_attributeForEdge(int edge);
platform::NSLayoutAttribute al_attributeForAxis(int axis);
platform::NSLayoutAttribute al_attributeForDimension(int dimension);
platform::NSLayoutAttribute al_attributeForALAttribute(int attribute);
// Axis 9 -> vertical constraint axis; 10 and 11 -> horizontal.
platform::UILayoutConstraintAxis al_constraintAxisForAxis(int axis);

// ---- creation and priority
template <typename T = platform::UIView>
std::shared_ptr<T> newAutoLayoutView() {
  auto v = std::make_shared<T>();
  v->setTranslatesAutoresizingMaskIntoConstraints(false);
  return v;
}
// Switches the view's translation off and answers it.
ALView initForAutoLayout(const ALView& view);
// Every constraint installed inside the block gets the priority; 1000 again afterwards.
void autoSetPriority(platform::UILayoutPriority priority, const std::function<void()>& block);
platform::UILayoutPriority al_globalPriority();
// Only inside a priority block: the view's compression resistance or hugging on the axis.
void autoSetContentCompressionResistancePriorityForAxis(const ALView& view, int axis);
void autoSetContentHuggingPriorityForAxis(const ALView& view, int axis);

// ---- single views
ALConstraint autoAlignAxisToSuperviewAxis(const ALView& view, int axis);
ALConstraints autoCenterInSuperview(const ALView& view);
// Right, bottom and trailing negate the inset and invert the relation.
ALConstraint autoPinEdgeToSuperviewEdge(const ALView& view, int edge, platform::CGFloat inset,
                                        platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
// Top, leading, bottom, trailing, in that order.
ALConstraints autoPinEdgesToSuperviewEdgesWithInsets(const ALView& view, const platform::UIEdgeInsets& insets);
ALConstraints autoPinEdgesToSuperviewEdgesWithInsets(const ALView& view, const platform::UIEdgeInsets& insets,
                                                     int excludingEdge);
ALConstraint autoPinEdge(const ALView& view, int edge, int toEdge, const ALView& other, platform::CGFloat offset = 0,
                         platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
ALConstraint autoAlignAxis(const ALView& view, int axis, const ALView& other, platform::CGFloat offset = 0);
ALConstraint autoMatchDimension(const ALView& view, int dimension, int toDimension, const ALView& other,
                                platform::CGFloat offset = 0,
                                platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
ALConstraint autoMatchDimensionWithMultiplier(const ALView& view, int dimension, int toDimension, const ALView& other,
                                              platform::CGFloat multiplier,
                                              platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
// A constant size, installed on the view.
ALConstraint autoSetDimension(const ALView& view, int dimension, platform::CGFloat size,
                              platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
ALConstraints autoSetDimensionsToSize(const ALView& view, platform::CGSize size);
ALConstraint autoConstrainAttribute(const ALView& view, int attribute, int toAttribute, const ALView& other,
                                    platform::CGFloat offset = 0,
                                    platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
ALConstraint autoConstrainAttributeWithMultiplier(
    const ALView& view, int attribute, int toAttribute, const ALView& other, platform::CGFloat multiplier,
    platform::NSLayoutRelation relation = platform::NSLayoutRelation::Equal);
ALConstraint autoPinToTopLayoutGuideOfViewController(const ALView& view, platform::UIViewController& controller,
                                                     platform::CGFloat inset);
ALConstraint autoPinToBottomLayoutGuideOfViewController(const ALView& view, platform::UIViewController& controller,
                                                        platform::CGFloat inset);

// ---- removal and installing
void autoRemoveConstraint(const ALConstraint& constraint);
void autoRemoveConstraints(const ALConstraints& constraints);
// The view's constraints and those of its superviews that name it. The platform keeps a
// view's intrinsic-size constraints implicit (never in a constraint list), so they always stay.
void autoRemoveConstraintsAffectingView(const ALView& view, bool includingImplicitConstraints = false);
void autoRemoveConstraintsAffectingViewAndSubviews(const ALView& view, bool includingImplicitConstraints = false);
void autoRemove(const ALConstraint& constraint);
void autoInstall(const ALConstraint& constraint);

// The nearest view, from the receiver up, that the other view is in (a view is in itself).
ALView al_commonSuperviewWithView(const ALView& view, const ALView& other);

// ---- lists of views (null members are passed over; each answers the constraints made)
ALConstraints autoAlignViewsToEdge(const ALViews& views, int edge);
ALConstraints autoAlignViewsToAxis(const ALViews& views, int axis);
ALConstraints autoMatchViewsDimension(const ALViews& views, int dimension);
ALConstraints autoSetViewsDimension(const ALViews& views, int dimension, platform::CGFloat size);
// nullopt for an axis other than 9, 10 or 11.
std::optional<ALConstraints> autoDistributeViewsAlongAxisWithFixedSpacing(const ALViews& views, int axis,
                                                                          platform::CGFloat spacing,
                                                                          ALLayoutOptions alignment,
                                                                          bool insetSpacing = true,
                                                                          bool matchedSizes = true);
// A single view without inset spacing is centred (multiplier 1) instead of dividing 0 by 0.
std::optional<ALConstraints> autoDistributeViewsAlongAxisWithFixedSize(const ALViews& views, int axis,
                                                                       platform::CGFloat size,
                                                                       ALLayoutOptions alignment,
                                                                       bool insetSpacing = true);
ALView al_commonSuperviewOfViews(const ALViews& views);
bool al_containsMinimumNumberOfViews(const ALViews& views, std::size_t minimum);
ALViews al_copyViewsOnly(const ALViews& views);
// The alignment of one list view to the previous one (no constraint for another option).
ALConstraint al_alignToView(const ALView& view, const ALView& previous, ALLayoutOptions option, int axis);
