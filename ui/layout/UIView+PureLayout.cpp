/*
 * Builds and removes Auto Layout constraints through free functions that take integer edge, axis
 * and dimension codes. Each builder converts these codes to layout attributes, turns off
 * autoresizing-mask translation on the first view, and hands the constraint to autoInstall.
 * autoInstall sets the current priority and adds the constraint to the nearest view that holds
 * both items, or to the view itself for a size constraint. autoSetPriority sets the file-level
 * priority for the length of a block, and builders called inside it pick that priority up. List
 * functions first drop null views and then chain each view to the one before it, while removal
 * climbs from the common superview to find the view that holds a constraint.
 */
#include "ui/layout/UIView+PureLayout.h"

#include <algorithm>
#include <string>

#include "platform/foundation/Bundle.h"

using namespace platform;

namespace {

// The priority every new constraint gets; it is Required except while autoSetPriority runs its
// block.
UILayoutPriority g_priority = UILayoutPriorityRequired;
// True only during autoSetPriority's block; the content-priority setters do nothing outside it.
bool g_inPriorityBlock = false;

// Swaps the two inequalities and leaves Equal unchanged; used when an inset is negated for a far
// edge.
NSLayoutRelation inverted(NSLayoutRelation r) {
  if (r == NSLayoutRelation::LessThanOrEqual) return NSLayoutRelation::GreaterThanOrEqual;
  if (r == NSLayoutRelation::GreaterThanOrEqual) return NSLayoutRelation::LessThanOrEqual;
  return r;
}

// Makes and installs one constraint; null when the platform refuses the relation.
ALConstraint make(const ALView& view, NSLayoutAttribute a1, NSLayoutRelation relation, const ALView& other,
                  NSLayoutAttribute a2, CGFloat multiplier, CGFloat constant) {
  // No view means no constraint: the caller gets null and nothing is installed.
  if (!view) return nullptr;
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  auto c = NSLayoutConstraint::constraintWithItem(view, a1, relation, other, a2, multiplier, constant);
  autoInstall(c);
  return c;
}

// Leaves out null constraints, so the returned lists hold only constraints that were actually
// made.
void append(ALConstraints& out, const ALConstraint& c) {
  if (c) out.push_back(c);
}

// Whether the app's first preferred localization is written right to left.
bool firstLocalizationIsRightToLeft() {
  auto locs = Bundle::mainBundle().preferredLocalizations();
  if (locs.empty()) return false;
  // Keeps the language part before the first '-' or '_': "ar-EG" gives "ar", and a code with
  // neither separator is used whole.
  std::string lang = locs.front().substr(0, locs.front().find_first_of("-_"));
  static const char* const rtl[] = {"ar", "he", "iw", "fa", "ur", "yi", "ps", "dv", "ug", "sd", "ckb"};
  return std::any_of(std::begin(rtl), std::end(rtl), [&](const char* l) { return lang == l; });
}

}  // namespace

// ---- conversions

NSLayoutAttribute al_attributeForEdge(int edge) {
  // Edge codes 1 to 6 pass through by value as attributes; any other value becomes NotAnAttribute.
  return edge >= 1 && edge <= 6 ? static_cast<NSLayoutAttribute>(edge) : NSLayoutAttribute::NotAnAttribute;
}
NSLayoutAttribute al_attributeForAxis(int axis) {
  // Only the axis codes 9 to 11 pass through.
  return axis >= 9 && axis <= 11 ? static_cast<NSLayoutAttribute>(axis) : NSLayoutAttribute::NotAnAttribute;
}
NSLayoutAttribute al_attributeForDimension(int dimension) {
  return dimension == 7 || dimension == 8 ? static_cast<NSLayoutAttribute>(dimension)
                                          : NSLayoutAttribute::NotAnAttribute;
}
NSLayoutAttribute al_attributeForALAttribute(int attribute) {
  return attribute >= 1 && attribute <= 11 ? static_cast<NSLayoutAttribute>(attribute)
                                           : NSLayoutAttribute::NotAnAttribute;
}
// Every value other than ALAxisVertical, baseline included, maps to the horizontal axis.
UILayoutConstraintAxis al_constraintAxisForAxis(int axis) {
  return axis == ALAxisVertical ? UILayoutConstraintAxis::Vertical : UILayoutConstraintAxis::Horizontal;
}

// ---- creation and priority

ALView initForAutoLayout(const ALView& view) {
  // Returns the same view, so the call can wrap a view's creation.
  if (view) view->setTranslatesAutoresizingMaskIntoConstraints(false);
  return view;
}

void autoSetPriority(UILayoutPriority priority, const std::function<void()>& block) {
  // A null block changes nothing, the priority included.
  if (!block) return;
  g_priority = priority;
  g_inPriorityBlock = true;
  // Every constraint installed during the block takes the given priority.
  block();
  g_inPriorityBlock = false;
  // Both values are reset after the block, so later constraints go back to Required.
  g_priority = UILayoutPriorityRequired;
}

UILayoutPriority al_globalPriority() { return g_priority; }

void autoSetContentCompressionResistancePriorityForAxis(const ALView& view, int axis) {
  // Has no effect outside a priority block or when there is no view.
  if (!g_inPriorityBlock || !view) return;
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  view->setContentCompressionResistancePriority(g_priority, al_constraintAxisForAxis(axis));
}

void autoSetContentHuggingPriorityForAxis(const ALView& view, int axis) {
  if (!g_inPriorityBlock || !view) return;
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  view->setContentHuggingPriority(g_priority, al_constraintAxisForAxis(axis));
}

// ---- single views

ALConstraint autoAlignAxisToSuperviewAxis(const ALView& view, int axis) {
  if (!view) return nullptr;
  return autoAlignAxis(view, axis, view->superview());
}

ALConstraints autoCenterInSuperview(const ALView& view) {
  ALConstraints out;
  // Either constraint may be missing, so the list holds 0 to 2 constraints.
  append(out, autoAlignAxisToSuperviewAxis(view, ALAxisHorizontal));
  append(out, autoAlignAxisToSuperviewAxis(view, ALAxisVertical));
  return out;
}

ALConstraint autoPinEdgeToSuperviewEdge(const ALView& view, int edge, CGFloat inset, NSLayoutRelation relation) {
  if (!view) return nullptr;
  // For the far edges the offset points inward, so it is negated and any inequality is flipped: a
  // bottom inset of 10 with GreaterThanOrEqual becomes view.bottom <= superview.bottom - 10, which
  // still keeps the gap at least 10.
  if (edge == ALEdgeRight || edge == ALEdgeBottom || edge == ALEdgeTrailing) {
    inset = -inset;
    relation = inverted(relation);
  }
  return autoPinEdge(view, edge, edge, view->superview(), inset, relation);
}

ALConstraints autoPinEdgesToSuperviewEdgesWithInsets(const ALView& view, const UIEdgeInsets& insets) {
  return autoPinEdgesToSuperviewEdgesWithInsets(view, insets, 0);
}

ALConstraints autoPinEdgesToSuperviewEdgesWithInsets(const ALView& view, const UIEdgeInsets& insets,
                                                     int excludingEdge) {
  ALConstraints out;
  // The left and right insets pin the leading and trailing edges, so in a right-to-left layout
  // insets.left applies on the right. Excluding either Left or Leading skips that same pin.
  if (excludingEdge != ALEdgeTop) append(out, autoPinEdgeToSuperviewEdge(view, ALEdgeTop, insets.top));
  if (excludingEdge != ALEdgeLeft && excludingEdge != ALEdgeLeading)
    append(out, autoPinEdgeToSuperviewEdge(view, ALEdgeLeading, insets.left));
  if (excludingEdge != ALEdgeBottom) append(out, autoPinEdgeToSuperviewEdge(view, ALEdgeBottom, insets.bottom));
  if (excludingEdge != ALEdgeRight && excludingEdge != ALEdgeTrailing)
    append(out, autoPinEdgeToSuperviewEdge(view, ALEdgeTrailing, insets.right));
  return out;
}

ALConstraint autoPinEdge(const ALView& view, int edge, int toEdge, const ALView& other, CGFloat offset,
                         NSLayoutRelation relation) {
  // Gives view.edge = other.toEdge + offset at multiplier 1: pinning top to the other view's
  // bottom with offset 8 places the view 8 below it.
  return make(view, al_attributeForEdge(edge), relation, other, al_attributeForEdge(toEdge), 1, offset);
}

ALConstraint autoAlignAxis(const ALView& view, int axis, const ALView& other, CGFloat offset) {
  return make(view, al_attributeForAxis(axis), NSLayoutRelation::Equal, other, al_attributeForAxis(axis), 1, offset);
}

ALConstraint autoMatchDimension(const ALView& view, int dimension, int toDimension, const ALView& other, CGFloat offset,
                                NSLayoutRelation relation) {
  return make(view, al_attributeForDimension(dimension), relation, other, al_attributeForDimension(toDimension), 1,
              offset);
}

ALConstraint autoMatchDimensionWithMultiplier(const ALView& view, int dimension, int toDimension, const ALView& other,
                                              CGFloat multiplier, NSLayoutRelation relation) {
  // The constant is 0, so a multiplier of 0.5 makes the dimension half of the other view's.
  return make(view, al_attributeForDimension(dimension), relation, other, al_attributeForDimension(toDimension),
              multiplier, 0);
}

ALConstraint autoSetDimension(const ALView& view, int dimension, CGFloat size, NSLayoutRelation relation) {
  // There is no second item, so autoInstall adds the constraint to the view itself, and the
  // constant is the size.
  return make(view, al_attributeForDimension(dimension), relation, nullptr, NSLayoutAttribute::NotAnAttribute, 0, size);
}

ALConstraints autoSetDimensionsToSize(const ALView& view, CGSize size) {
  ALConstraints out;
  append(out, autoSetDimension(view, ALDimensionWidth, size.width));
  append(out, autoSetDimension(view, ALDimensionHeight, size.height));
  return out;
}

ALConstraint autoConstrainAttribute(const ALView& view, int attribute, int toAttribute, const ALView& other,
                                    CGFloat offset, NSLayoutRelation relation) {
  // Any code from 1 to 11 is accepted on either side, so edges, dimensions and axes can be mixed.
  return make(view, al_attributeForALAttribute(attribute), relation, other, al_attributeForALAttribute(toAttribute), 1,
              offset);
}

ALConstraint autoConstrainAttributeWithMultiplier(const ALView& view, int attribute, int toAttribute,
                                                  const ALView& other, CGFloat multiplier, NSLayoutRelation relation) {
  return make(view, al_attributeForALAttribute(attribute), relation, other, al_attributeForALAttribute(toAttribute),
              multiplier, 0);
}

// The platform here is a release with layout guides, so the pins go to the guides.
ALConstraint autoPinToTopLayoutGuideOfViewController(const ALView& view, UIViewController& controller, CGFloat inset) {
  if (!view) return nullptr;
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  // Installed directly on the controller's view instead of through autoInstall, so the global
  // priority is set by hand here.
  auto c = NSLayoutConstraint::constraintWithItem(view, NSLayoutAttribute::Top, NSLayoutRelation::Equal,
                                                  controller.topLayoutGuide(), NSLayoutAttribute::Bottom, 1, inset);
  if (!c) return nullptr;
  c->setPriority(g_priority);
  controller.view()->addConstraint(c);
  return c;
}

ALConstraint autoPinToBottomLayoutGuideOfViewController(const ALView& view, UIViewController& controller,
                                                        CGFloat inset) {
  if (!view) return nullptr;
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  // The inset is negated so that a positive inset keeps the view's bottom above the guide's top.
  auto c = NSLayoutConstraint::constraintWithItem(view, NSLayoutAttribute::Bottom, NSLayoutRelation::Equal,
                                                  controller.bottomLayoutGuide(), NSLayoutAttribute::Top, 1, -inset);
  if (!c) return nullptr;
  c->setPriority(g_priority);
  controller.view()->addConstraint(c);
  return c;
}

// ---- removal and installing

ALView al_commonSuperviewWithView(const ALView& view, const ALView& other) {
  if (!view || !other) return nullptr;
  // Climbs from the view itself. The result is the view when other lies inside it, other when
  // other is its ancestor, and null when the two share no tree.
  for (ALView v = view; v; v = v->superview())
    if (other->isDescendantOfView(v.get())) return v;
  return nullptr;
}

void autoInstall(const ALConstraint& c) {
  if (!c) return;
  // The priority is taken from the global value at install time.
  c->setPriority(g_priority);
  if (c->hasSecondItem()) {
    // When the items share no ancestor, the constraint is returned but installed nowhere.
    if (auto holder = al_commonSuperviewWithView(c->firstItem(), c->secondItem())) holder->addConstraint(c);
  } else if (auto first = c->firstItem()) {
    first->addConstraint(c);
  }
}

void autoRemoveConstraint(const ALConstraint& c) {
  if (!c) return;
  if (c->hasSecondItem()) {
    // Starts at the common superview and climbs, removing the constraint once from the first view
    // that holds it.
    for (ALView v = al_commonSuperviewWithView(c->firstItem(), c->secondItem()); v; v = v->superview()) {
      const auto& held = v->constraints();
      if (std::find(held.begin(), held.end(), c) != held.end()) {
        v->removeConstraint(c);
        return;
      }
    }
  } else if (auto first = c->firstItem()) {
    first->removeConstraint(c);
  }
}

void autoRemoveConstraints(const ALConstraints& constraints) {
  for (const auto& c : constraints) autoRemoveConstraint(c);
}

void autoRemove(const ALConstraint& c) { autoRemoveConstraint(c); }

void autoRemoveConstraintsAffectingView(const ALView& view, bool includingImplicitConstraints) {
  (void)includingImplicitConstraints;  // implicit intrinsic-size constraints are never listed
  if (!view) return;
  ALConstraints found;
  // Checks the view and every ancestor for constraints that name the view as either item. Removal
  // waits until the scan ends, so no constraint list changes while it is being read.
  for (ALView v = view; v; v = v->superview()) {
    for (const auto& c : v->constraints()) {
      if (c->firstItem() == view || c->secondItem() == view) found.push_back(c);
    }
  }
  autoRemoveConstraints(found);
}

void autoRemoveConstraintsAffectingViewAndSubviews(const ALView& view, bool includingImplicitConstraints) {
  if (!view) return;
  autoRemoveConstraintsAffectingView(view, includingImplicitConstraints);
  auto subviews = view->subviews();  // a copy: removal does not change the tree, but stay safe
  // Recurses depth first into every subview.
  for (const auto& s : subviews) autoRemoveConstraintsAffectingViewAndSubviews(s, includingImplicitConstraints);
}

// ---- lists

ALViews al_copyViewsOnly(const ALViews& views) {
  ALViews out;
  // Keeps the order and drops nulls; each list function starts from this.
  for (const auto& v : views)
    if (v) out.push_back(v);
  return out;
}

bool al_containsMinimumNumberOfViews(const ALViews& views, std::size_t minimum) {
  return al_copyViewsOnly(views).size() >= minimum;
}

ALView al_commonSuperviewOfViews(const ALViews& views) {
  ALView common;
  for (const auto& v : al_copyViewsOnly(views)) {
    // Folds pairwise: one view gives that view, no views give null, and any pair without a common
    // ancestor ends the fold in null.
    common = common ? al_commonSuperviewWithView(common, v) : v;
    if (!common) return nullptr;
  }
  return common;
}

ALConstraint al_alignToView(const ALView& view, const ALView& previous, ALLayoutOptions option, int axis) {
  (void)axis;
  // The axis argument is not used. CenterX aligns the vertical axes and CenterY the horizontal
  // ones, and any option outside the list gives null, which append drops.
  switch (option) {
    case ALAlignAllLeft: return autoPinEdge(view, ALEdgeLeft, ALEdgeLeft, previous);
    case ALAlignAllRight: return autoPinEdge(view, ALEdgeRight, ALEdgeRight, previous);
    case ALAlignAllTop: return autoPinEdge(view, ALEdgeTop, ALEdgeTop, previous);
    case ALAlignAllBottom: return autoPinEdge(view, ALEdgeBottom, ALEdgeBottom, previous);
    case ALAlignAllLeading: return autoPinEdge(view, ALEdgeLeading, ALEdgeLeading, previous);
    case ALAlignAllTrailing: return autoPinEdge(view, ALEdgeTrailing, ALEdgeTrailing, previous);
    case ALAlignAllCenterX: return autoAlignAxis(view, ALAxisVertical, previous);
    case ALAlignAllCenterY: return autoAlignAxis(view, ALAxisHorizontal, previous);
    case ALAlignAllBaseline: return autoAlignAxis(view, ALAxisBaseline, previous);
    default: return nullptr;
  }
}

ALConstraints autoAlignViewsToEdge(const ALViews& views, int edge) {
  ALConstraints out;
  ALView previous;
  for (const auto& v : al_copyViewsOnly(views)) {
    // Each view is pinned to the one before it, so n views give n - 1 constraints.
    if (previous) append(out, autoPinEdge(v, edge, edge, previous));
    previous = v;
  }
  return out;
}

ALConstraints autoAlignViewsToAxis(const ALViews& views, int axis) {
  ALConstraints out;
  ALView previous;
  for (const auto& v : al_copyViewsOnly(views)) {
    if (previous) append(out, autoAlignAxis(v, axis, previous));
    previous = v;
  }
  return out;
}

ALConstraints autoMatchViewsDimension(const ALViews& views, int dimension) {
  ALConstraints out;
  ALView previous;
  for (const auto& v : al_copyViewsOnly(views)) {
    if (previous) append(out, autoMatchDimension(v, dimension, dimension, previous));
    previous = v;
  }
  return out;
}

ALConstraints autoSetViewsDimension(const ALViews& views, int dimension, CGFloat size) {
  ALConstraints out;
  // Each view gets its own fixed size; no constraint links the views.
  for (const auto& v : al_copyViewsOnly(views)) append(out, autoSetDimension(v, dimension, size));
  return out;
}

std::optional<ALConstraints> autoDistributeViewsAlongAxisWithFixedSpacing(const ALViews& views, int axis,
                                                                          CGFloat spacing, ALLayoutOptions alignment,
                                                                          bool insetSpacing, bool matchedSizes) {
  int firstEdge, lastEdge, dimension;
  // Baseline distributes horizontally, as Horizontal does; any other axis gives nullopt, which
  // differs from an empty list.
  if (axis == ALAxisVertical) {
    firstEdge = ALEdgeTop, lastEdge = ALEdgeBottom, dimension = ALDimensionHeight;
  } else if (axis == ALAxisHorizontal || axis == ALAxisBaseline) {
    firstEdge = ALEdgeLeading, lastEdge = ALEdgeTrailing, dimension = ALDimensionWidth;
  } else {
    return std::nullopt;
  }
  ALConstraints out;
  // With insetSpacing the outer gaps equal the inner spacing; without it, the end views touch the
  // superview.
  const CGFloat inset = insetSpacing ? spacing : 0;
  ALView previous;
  for (const auto& v : al_copyViewsOnly(views)) {
    if (!previous) {
      // The first view is pinned to the superview's start edge, and each later view sits spacing
      // past the previous view's far edge: three views with spacing 8 and inset on give gaps of 8
      // at both ends and between the views.
      append(out, autoPinEdgeToSuperviewEdge(v, firstEdge, inset));
    } else {
      append(out, autoPinEdge(v, firstEdge, lastEdge, previous, spacing));
      if (matchedSizes) append(out, autoMatchDimension(v, dimension, dimension, previous));
      append(out, al_alignToView(v, previous, alignment, axis));
    }
    previous = v;
  }
  // The last view is pinned to the far edge; a lone view is therefore pinned at both ends.
  if (previous) append(out, autoPinEdgeToSuperviewEdge(previous, lastEdge, inset));
  return out;
}

std::optional<ALConstraints> autoDistributeViewsAlongAxisWithFixedSize(const ALViews& views, int axis, CGFloat size,
                                                                       ALLayoutOptions alignment, bool insetSpacing) {
  NSLayoutAttribute centring;
  int dimension;
  if (axis == ALAxisVertical) {
    centring = NSLayoutAttribute::CenterY, dimension = ALDimensionHeight;
  } else if (axis == ALAxisHorizontal || axis == ALAxisBaseline) {
    centring = NSLayoutAttribute::CenterX, dimension = ALDimensionWidth;
  } else {
    return std::nullopt;
  }
  ALViews list = al_copyViewsOnly(views);
  ALConstraints out;
  // An empty list gives an empty list, not nullopt.
  if (list.empty()) return out;
  ALView superview = al_commonSuperviewOfViews(list);
  // One view is its own common view; it is centred against the view that holds it.
  if (list.size() == 1) superview = list[0]->superview();
  // Views are placed by centre position rather than by leading edge, so for a right-to-left first
  // localization the list is reversed to put the first view on the right; the vertical axis is
  // never reversed.
  if (axis != ALAxisVertical && firstLocalizationIsRightToLeft()) std::reverse(list.begin(), list.end());
  const std::size_t n = list.size();
  ALView previous;
  for (std::size_t i = 0; i < n; ++i) {
    const ALView& v = list[i];
    append(out, autoSetDimension(v, dimension, size));
    float m;
    CGFloat c;
    if (insetSpacing) {
      // Each centre is m times the superview's centre plus c. With inset on and n = 3, m is 0.5, 1
      // and 1.5 and c is -size/4, 0 and size/4: the centres fall at a quarter, half and three
      // quarters of the length, shifted so that all four gaps are equal.
      m = static_cast<float>(2 * i + 2) / static_cast<float>(n + 1);
      c = (m - 1) * size / 2;
    } else if (n > 1) {
      // Without inset the end views touch the edges: with n = 3, m is 0, 1 and 2 and c is size/2,
      // 0 and -size/2, which puts the centres at size/2, the middle, and the length minus size/2.
      m = static_cast<float>(2 * i) / static_cast<float>(n - 1);
      c = (1 - m) * size / 2;
    } else {
      // One view and no outer spacing: nothing to spread, so it sits in the middle.
      m = 1;
      c = 0;
    }
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto constraint =
        NSLayoutConstraint::constraintWithItem(v, centring, NSLayoutRelation::Equal, superview, centring, m, c);
    // Installed directly on the superview with the global priority; when there is no superview, it
    // is returned but not installed.
    if (constraint && superview) {
      constraint->setPriority(g_priority);
      superview->addConstraint(constraint);
    }
    append(out, constraint);
    // Each view after the first is also aligned with the previous view across the axis, as the
    // alignment option asks.
    if (previous) append(out, al_alignToView(v, previous, alignment, axis));
    previous = v;
  }
  return out;
}
