#pragma once

// Auto Layout: linear relations between the frames of views, solved by the Cassowary solver
// (platform/uikit/layout) when the view that holds them lays out.
//
//   first.attribute1  (==, <=, >=)  second.attribute2 * multiplier + constant
//
// A constraint is held by a view (normally the nearest common ancestor of its items; a
// constraint without a second item by its first item). When a view that holds constraints,
// or has holders below it, lays out (layoutIfNeeded), the constraints of its whole subtree
// are solved together in the view's bounds space, and the frames of the views whose
// translatesAutoresizingMaskIntoConstraints is off are set; other views keep their frames
// and count as fixed. The laying-out view's own bounds are fixed.
//
// Intrinsic content size: a view without translation that reports one gets two implicit
// constraints per axis: size <= intrinsic at its hugging priority, size >= intrinsic at its
// compression resistance priority.
//
// A required constraint that contradicts the others is left out of the solution and logged
// once ("Unable to simultaneously satisfy constraints"); the rest still lays out.
//
// Items are held weakly: a constraint does not keep its views alive. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class UIView;

enum class NSLayoutAttribute : int {
  NotAnAttribute = 0,
  Left = 1,
  Right = 2,
  Top = 3,
  Bottom = 4,
  Leading = 5,
  Trailing = 6,
  Width = 7,
  Height = 8,
  CenterX = 9,
  CenterY = 10,
  Baseline = 11,
  LastBaseline = 11,
  FirstBaseline = 12,
};

enum class NSLayoutRelation : int { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

enum class UILayoutConstraintAxis : int { Horizontal = 0, Vertical = 1 };

using UILayoutPriority = float;
inline constexpr UILayoutPriority UILayoutPriorityRequired = 1000;
inline constexpr UILayoutPriority UILayoutPriorityDefaultHigh = 750;
inline constexpr UILayoutPriority UILayoutPriorityDefaultLow = 250;
inline constexpr UILayoutPriority UILayoutPriorityFittingSizeLevel = 50;

// No intrinsic size along an axis.
inline constexpr CGFloat UIViewNoIntrinsicMetric = -1;

class NSLayoutConstraint : public Object {
 public:
  std::string className() const override { return "NSLayoutConstraint"; }
  // `second` may be null (then `attribute2` should be NotAnAttribute and the constraint
  // compares with the constant). Returns null for a null first item, a first attribute of
  // NotAnAttribute, a non-finite multiplier or constant, or a size attribute related to a
  // position attribute.
  static std::shared_ptr<NSLayoutConstraint> constraintWithItem(const std::shared_ptr<UIView>& first,
                                                                NSLayoutAttribute attribute1, NSLayoutRelation relation,
                                                                const std::shared_ptr<UIView>& second,
                                                                NSLayoutAttribute attribute2, CGFloat multiplier,
                                                                CGFloat constant);

  std::shared_ptr<UIView> firstItem() const { return first_.lock(); }
  std::shared_ptr<UIView> secondItem() const { return second_.lock(); }
  bool hasSecondItem() const { return hasSecond_; }
  NSLayoutAttribute firstAttribute() const { return attribute1_; }
  NSLayoutAttribute secondAttribute() const { return attribute2_; }
  NSLayoutRelation relation() const { return relation_; }
  CGFloat multiplier() const { return multiplier_; }

  // Changing the constant or priority of an installed constraint lays its holder out again.
  CGFloat constant() const { return constant_; }
  void setConstant(CGFloat constant);
  // Clamped to 1...1000.
  UILayoutPriority priority() const { return priority_; }
  void setPriority(UILayoutPriority priority);

  // Active: held by a view. Activating installs the constraint on the nearest common ancestor
  // of its items (the first item alone without a second); nothing happens when the items
  // share no ancestor.
  bool isActive() const { return !holder_.expired(); }
  void setActive(bool active);
  static void activateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);
  static void deactivateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);

  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }

  // The view that holds it, or null.
  std::shared_ptr<UIView> holder() const { return holder_.lock(); }
  std::string description() const;

  // The nearest view that both are in (a view counts as in itself); null when none.
  static std::shared_ptr<UIView> commonAncestor(const std::shared_ptr<UIView>& a, const std::shared_ptr<UIView>& b);

 private:
  friend class UIView;
  friend struct AutoLayoutPass;
  NSLayoutConstraint() = default;
  void relayoutHolder();

  std::weak_ptr<UIView> first_;
  std::weak_ptr<UIView> second_;
  bool hasSecond_ = false;
  NSLayoutAttribute attribute1_ = NSLayoutAttribute::NotAnAttribute;
  NSLayoutAttribute attribute2_ = NSLayoutAttribute::NotAnAttribute;
  NSLayoutRelation relation_ = NSLayoutRelation::Equal;
  CGFloat multiplier_ = 1;
  CGFloat constant_ = 0;
  UILayoutPriority priority_ = UILayoutPriorityRequired;
  std::string identifier_;
  std::weak_ptr<UIView> holder_;
  bool reportedUnsatisfiable_ = false;
};

}  // namespace platform
