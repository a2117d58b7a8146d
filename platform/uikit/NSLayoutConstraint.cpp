/*
 * Turns constraints between views into frames. A constraint is checked when it is made, and it is
 * active while a view holds it: the nearest view that both of its items sit under. Any change to a
 * constraint or a view's priorities marks that view and every ancestor holding constraints for
 * layout. An AutoLayoutPass then gathers all constraints in a view's subtree, gives each placed
 * view four solver variables, adds intrinsic-size and constraint rows by falling priority, and
 * writes the solved frames. Holders below are flagged so that their own next solve is skipped
 * once, since this pass already covered their constraints.
 */
#include "platform/uikit/NSLayoutConstraint.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "platform/dispatch/MainThread.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/layout/Solver.h"

namespace platform {

namespace {

// Used to refuse a constraint that equates a position with a size, and a position with no second
// item.
bool isSizeAttribute(NSLayoutAttribute a) { return a == NSLayoutAttribute::Width || a == NSLayoutAttribute::Height; }

// Names for description(); Baseline is printed as "lastBaseline".
const char* attributeName(NSLayoutAttribute a) {
  switch (a) {
    case NSLayoutAttribute::Left: return "left";
    case NSLayoutAttribute::Right: return "right";
    case NSLayoutAttribute::Top: return "top";
    case NSLayoutAttribute::Bottom: return "bottom";
    case NSLayoutAttribute::Leading: return "leading";
    case NSLayoutAttribute::Trailing: return "trailing";
    case NSLayoutAttribute::Width: return "width";
    case NSLayoutAttribute::Height: return "height";
    case NSLayoutAttribute::CenterX: return "centerX";
    case NSLayoutAttribute::CenterY: return "centerY";
    case NSLayoutAttribute::Baseline: return "lastBaseline";
    case NSLayoutAttribute::FirstBaseline: return "firstBaseline";
    case NSLayoutAttribute::NotAnAttribute: break;
  }
  return "notAnAttribute";
}

// Checks the underlying value, so a value cast from an integer outside 0 through 12 is refused.
bool validAttribute(NSLayoutAttribute a) {
  int v = static_cast<int>(a);
  return v >= 0 && v <= 12;
}

// Class name and address, or "nil" when the weak item has expired or was never set.
std::string itemName(const std::shared_ptr<UIView>& v) {
  if (!v) return "nil";
  std::ostringstream s;
  s << v->className() << ":" << static_cast<const void*>(v.get());
  return s.str();
}

}  // namespace

// --- NSLayoutConstraint

std::shared_ptr<NSLayoutConstraint> NSLayoutConstraint::constraintWithItem(
    const std::shared_ptr<UIView>& first, NSLayoutAttribute attribute1, NSLayoutRelation relation,
    const std::shared_ptr<UIView>& second, NSLayoutAttribute attribute2, CGFloat multiplier, CGFloat constant) {
  // Each failed check returns nullptr instead of a constraint, so callers must test the result.
  if (!first || attribute1 == NSLayoutAttribute::NotAnAttribute || !validAttribute(attribute1) ||
      !validAttribute(attribute2))
    return nullptr;
  if (!std::isfinite(multiplier) || !std::isfinite(constant)) return nullptr;
  int rel = static_cast<int>(relation);
  // Only underlying values -1, 0 and 1 pass the check.
  if (rel < -1 || rel > 1) return nullptr;
  // Without a second item, whatever attribute2 the caller gave is dropped, so the constraint stays
  // a plain size constant.
  if (!second) attribute2 = NSLayoutAttribute::NotAnAttribute;
  if (second && attribute2 == NSLayoutAttribute::NotAnAttribute) return nullptr;
  // A position equal to a size means nothing.
  if (second && isSizeAttribute(attribute1) != isSizeAttribute(attribute2)) return nullptr;
  // A position needs something to be measured from.
  if (!second && !isSizeAttribute(attribute1)) return nullptr;
  std::shared_ptr<NSLayoutConstraint> c(new NSLayoutConstraint());
  c->first_ = first;
  c->second_ = second;
  // Kept apart from second_, which is weak: it tells a constraint whose second item has since died
  // from one that never had one, and setActive and the pass skip the former.
  c->hasSecond_ = second != nullptr;
  c->attribute1_ = attribute1;
  c->attribute2_ = attribute2;
  c->relation_ = relation;
  // A multiplier means nothing without a second item, so it is stored as 0 and description()
  // prints only the constant.
  c->multiplier_ = second ? multiplier : 0;
  c->constant_ = constant;
  return c;
}

void NSLayoutConstraint::relayoutHolder() {
  // The pass that places the items may run in a holder further up.
  if (auto h = holder_.lock()) h->invalidateIntrinsicContentSize();
}

// Setting the same or a non-finite constant does nothing and triggers no relayout.
void NSLayoutConstraint::setConstant(CGFloat constant) {
  if (!std::isfinite(constant) || constant == constant_) return;
  constant_ = constant;
  relayoutHolder();
}

void NSLayoutConstraint::setPriority(UILayoutPriority priority) {
  if (!std::isfinite(priority)) return;
  // Out-of-range priorities are pulled into range: 0 becomes 1, and anything above required
  // becomes required. Clearing the report flag lets a constraint that still breaks under its new
  // priority be logged again.
  priority = std::clamp(priority, 1.0f, UILayoutPriorityRequired);
  if (priority == priority_) return;
  priority_ = priority;
  reportedUnsatisfiable_ = false;
  relayoutHolder();
}

// Walks up from a and returns the first view, starting with a itself, that b descends from. With
// one view null the other is the holder; views in separate trees give nullptr.
std::shared_ptr<UIView> NSLayoutConstraint::commonAncestor(const std::shared_ptr<UIView>& a,
                                                           const std::shared_ptr<UIView>& b) {
  if (!a) return b;
  if (!b) return a;
  for (auto v = a; v; v = v->superview())
    if (b->isDescendantOfView(v.get())) return v;
  return nullptr;
}

// Deactivating goes through the holder's removeConstraint, which clears holder_. Activating needs
// every item to be alive and a common ancestor; otherwise the call silently leaves the constraint
// inactive.
void NSLayoutConstraint::setActive(bool active) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  if (active == isActive()) return;
  if (!active) {
    if (auto h = holder_.lock()) h->removeConstraint(std::static_pointer_cast<NSLayoutConstraint>(shared_from_this()));
    return;
  }
  auto first = first_.lock();
  auto second = second_.lock();
  if (!first || (hasSecond_ && !second)) return;
  if (auto holder = commonAncestor(first, second))
    holder->addConstraint(std::static_pointer_cast<NSLayoutConstraint>(shared_from_this()));
}

// Null entries are skipped, in this function and in deactivateConstraints.
void NSLayoutConstraint::activateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints) {
  for (auto& c : constraints)
    if (c) c->setActive(true);
}

void NSLayoutConstraint::deactivateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints) {
  for (auto& c : constraints)
    if (c) c->setActive(false);
}

// Produces, for example, "<NSLayoutConstraint 'gap' UIView:0x1.width == UIView:0x2.width*2 - 8
// @750>". A size with no second item prints its constant alone, as in ".height >= 44".
std::string NSLayoutConstraint::description() const {
  std::ostringstream s;
  s << "<NSLayoutConstraint";
  if (!identifier_.empty()) s << " '" << identifier_ << "'";
  s << " " << itemName(first_.lock()) << "." << attributeName(attribute1_) << " "
    << (relation_ == NSLayoutRelation::Equal             ? "=="
        : relation_ == NSLayoutRelation::LessThanOrEqual ? "<="
                                                         : ">=")
    << " ";
  if (hasSecond_) {
    s << itemName(second_.lock()) << "." << attributeName(attribute2_);
    if (multiplier_ != 1) s << "*" << multiplier_;
    // A negative constant is written with " - " and its absolute value, so -8 appears as " - 8".
    if (constant_ != 0) s << (constant_ > 0 ? " + " : " - ") << std::fabs(constant_);
  } else {
    s << constant_;
  }
  if (priority_ < UILayoutPriorityRequired) s << " @" << priority_;
  s << ">";
  return s.str();
}

// --- UIView's side

void UIView::addConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint) {
  // Adding a constraint to its current holder is a no-op, so the list never holds it twice. Adding
  // it to another view first takes it off the old holder.
  if (!constraint) return;
  auto old = constraint->holder_.lock();
  if (old.get() == this) return;
  if (old) old->removeConstraint(constraint);
  constraints_.push_back(constraint);
  constraint->holder_ = std::static_pointer_cast<UIView>(shared_from_this());
  invalidateIntrinsicContentSize();
}

void UIView::addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints) {
  for (auto& c : constraints) addConstraint(c);
}

// A constraint this view does not hold is ignored. A removed constraint may log its conflict again
// once it is re-added.
void UIView::removeConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint) {
  auto it = std::find(constraints_.begin(), constraints_.end(), constraint);
  if (it == constraints_.end()) return;
  constraints_.erase(it);
  constraint->holder_.reset();
  constraint->reportedUnsatisfiable_ = false;
  invalidateIntrinsicContentSize();
}

void UIView::removeConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints) {
  for (auto& c : constraints) removeConstraint(c);
}

void UIView::setTranslatesAutoresizingMaskIntoConstraints(bool on) {
  if (on == translatesAutoresizing_) return;
  translatesAutoresizing_ = on;
  invalidateIntrinsicContentSize();
}

// An ancestor that holds constraints may run the pass that places this view, so each such ancestor
// is marked as well, up to the top.
void UIView::invalidateIntrinsicContentSize() {
  setNeedsLayout();
  for (auto v = superview(); v; v = v->superview())
    if (!v->constraints_.empty()) v->setNeedsLayout();
}

UILayoutPriority UIView::contentHuggingPriorityForAxis(UILayoutConstraintAxis axis) const {
  // Index 0 holds the horizontal value and index 1 the vertical value, both here and in the
  // compression priorities.
  return hugging_[axis == UILayoutConstraintAxis::Vertical ? 1 : 0];
}
void UIView::setContentHuggingPriority(UILayoutPriority priority, UILayoutConstraintAxis axis) {
  if (!std::isfinite(priority)) return;
  hugging_[axis == UILayoutConstraintAxis::Vertical ? 1 : 0] = std::clamp(priority, 1.0f, UILayoutPriorityRequired);
  invalidateIntrinsicContentSize();
}
UILayoutPriority UIView::contentCompressionResistancePriorityForAxis(UILayoutConstraintAxis axis) const {
  return compression_[axis == UILayoutConstraintAxis::Vertical ? 1 : 0];
}
void UIView::setContentCompressionResistancePriority(UILayoutPriority priority, UILayoutConstraintAxis axis) {
  if (!std::isfinite(priority)) return;
  compression_[axis == UILayoutConstraintAxis::Vertical ? 1 : 0] = std::clamp(priority, 1.0f, UILayoutPriorityRequired);
  invalidateIntrinsicContentSize();
}

// --- the layout pass

// One solve for a view's subtree, in the view's bounds space.
struct AutoLayoutPass {
  using Expr = layout::Expression;
  // The solver's unknowns for one view: its frame origin in its superview's space, and its width
  // and height.
  struct Frame {
    layout::Variable x, y, w, h;
  };

  UIView* root;
  layout::Solver solver;
  // Only views listed here get new frames; every other view contributes its current geometry as
  // constants.
  std::map<UIView*, Frame> solved;  // views whose frames the pass sets

  explicit AutoLayoutPass(UIView* r) : root(r) {}

  // A root that uses constraints and has a superview is placed by an outer pass, so constraints
  // that touch the root are left to that pass.
  bool placedAbove() const { return !root->translatesAutoresizingMaskIntoConstraints() && root->superview(); }

  bool isSolved(UIView* v) const { return solved.count(v) != 0; }

  bool inSubtree(UIView* v) const { return v != root && v->isDescendantOfView(root); }

  // The root, views outside the subtree and views that translate their autoresizing mask never get
  // variables. A view touched twice keeps its first set.
  void touch(UIView* v) {
    if (!v || isSolved(v) || !inSubtree(v) || v->translatesAutoresizingMaskIntoConstraints()) return;
    solved.emplace(v,
                   Frame{layout::Variable("x"), layout::Variable("y"), layout::Variable("w"), layout::Variable("h")});
  }

  // The origin of the view's bounds space in the root's space.
  Expr spaceOrigin(UIView* v, bool horizontal) {
    // Root space is the root's visible area. With the root's bounds origin at y 20, a child whose
    // frame y is 20 lands at 0, which is the root's top.
    if (v == root) return Expr(-(horizontal ? root->bounds().origin.x : root->bounds().origin.y));
    // A view outside the subtree is fixed, so its position is converted into root space as a
    // constant.
    if (!inSubtree(v)) {
      CGPoint p = v->convertPointToView(CGPointMake(0, 0), root);
      return Expr(horizontal ? p.x : p.y);
    }
    CGRect b = v->bounds();
    // A view's bounds space starts at its frame origin in root space, minus its bounds origin.
    Expr e = frameOrigin(v, horizontal);
    e += Expr(-(horizontal ? b.origin.x : b.origin.y));
    return e;
  }

  // The view's frame origin in the root's space.
  Expr frameOrigin(UIView* v, bool horizontal) {
    auto parent = v->superview();
    auto it = solved.find(v);
    // The view's own offset, either a variable or its current frame, is added to the parent's
    // space origin. Recursing up to the root builds one linear expression.
    Expr own = it != solved.end() ? Expr(horizontal ? it->second.x : it->second.y)
                                  : Expr(horizontal ? v->frame().origin.x : v->frame().origin.y);
    if (!parent) return own;
    if (!inSubtree(v)) {
      CGPoint p = parent->convertPointToView(v->frame().origin, root);
      return Expr(horizontal ? p.x : p.y);
    }
    own += spaceOrigin(parent.get(), horizontal);
    return own;
  }

  Expr size(UIView* v, bool horizontal) {
    auto it = solved.find(v);
    if (it != solved.end()) return Expr(horizontal ? it->second.w : it->second.h);
    // The root is measured by its bounds, everything else by its frame.
    CGRect f = v == root ? v->bounds() : v->frame();
    return Expr(horizontal ? f.size.width : f.size.height);
  }

  Expr origin(UIView* v, bool horizontal) {
    if (v == root) return Expr(0);  // the bounds' visible area starts at the origin
    return frameOrigin(v, horizontal);
  }

  Expr attribute(UIView* v, NSLayoutAttribute a) {
    switch (a) {
      case NSLayoutAttribute::Left:
      case NSLayoutAttribute::Leading: return origin(v, true);
      case NSLayoutAttribute::Right:
      case NSLayoutAttribute::Trailing: return origin(v, true) + size(v, true);
      case NSLayoutAttribute::Top: return origin(v, false);
      case NSLayoutAttribute::Bottom: return origin(v, false) + size(v, false);
      case NSLayoutAttribute::Width: return size(v, true);
      case NSLayoutAttribute::Height: return size(v, false);
      case NSLayoutAttribute::CenterX: return origin(v, true) + size(v, true) * 0.5;
      case NSLayoutAttribute::CenterY: return origin(v, false) + size(v, false) * 0.5;
      case NSLayoutAttribute::Baseline: {
        // Text sits on the last line's baseline; other views on their bottom.
        Expr e = origin(v, false) + size(v, false);
        // The bottom plus the font's descender; views that are not labels use their bottom.
        if (auto* label = dynamic_cast<UILabel*>(v)) e += Expr(label->font()->descender());
        return e;
      }
      case NSLayoutAttribute::FirstBaseline: {
        // The label's top plus its font's ascender; views that are not labels fall back to their
        // bottom.
        if (auto* label = dynamic_cast<UILabel*>(v)) return origin(v, false) + Expr(label->font()->ascender());
        return origin(v, false) + size(v, false);
      }
      case NSLayoutAttribute::NotAnAttribute: break;
    }
    return Expr(0);
  }

  // Depth first: the root's own constraints come first, then each subview's in order.
  static void collect(UIView* v, std::vector<std::shared_ptr<NSLayoutConstraint>>& out) {
    out.insert(out.end(), v->constraints_.begin(), v->constraints_.end());
    for (auto& s : v->subviews()) collect(s.get(), out);
  }

  void run() {
    std::vector<std::shared_ptr<NSLayoutConstraint>> all;
    collect(root, all);
    if (all.empty()) return;
    // Required ones first, then by falling priority, so that a contradiction refuses the
    // constraint added last.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a->priority() > b->priority(); });
    std::vector<std::pair<std::shared_ptr<NSLayoutConstraint>, std::shared_ptr<UIView>>> live;
    for (auto& c : all) {
      auto first = c->firstItem();
      auto second = c->secondItem();
      // Constraints with an expired item are dropped from the solve but stay held.
      if (!first || (c->hasSecondItem() && !second)) continue;
      // The root's own frame is placed by a pass further up.
      if (placedAbove() && (first.get() == root || second.get() == root)) continue;
      touch(first.get());
      touch(second.get());
      // The locked first item is kept in the pair so that it stays alive until its row is built.
      live.emplace_back(c, first);
    }
    // Intrinsic sizes of the views being placed.
    for (auto& [view, frame] : solved) {
      CGSize s = view->intrinsicContentSize();
      addIntrinsic(view, frame.w, s.width, UILayoutConstraintAxis::Horizontal);
      addIntrinsic(view, frame.h, s.height, UILayoutConstraintAxis::Vertical);
    }
    for (auto& [c, first] : live) {
      Expr lhs = attribute(first.get(), c->firstAttribute());
      Expr rhs(c->constant());
      // Builds constant plus second times multiplier, so "width == other.width*2 + 10" becomes w
      // == 10 + 2 × other's w.
      if (auto second = c->secondItem()) rhs += attribute(second.get(), c->secondAttribute()) * c->multiplier();
      auto rel = c->relation() == NSLayoutRelation::Equal             ? layout::Relation::Equal
                 : c->relation() == NSLayoutRelation::LessThanOrEqual ? layout::Relation::LessThanOrEqual
                                                                      : layout::Relation::GreaterThanOrEqual;
      layout::Constraint lc(lhs, rel, rhs, layout::Strength::fromPriority(c->priority()));
      bool added = false;
      // A refusal or a LayoutError both count as a broken constraint. It is logged only once,
      // until its priority changes or it is removed.
      try {
        added = solver.tryAddConstraint(lc);
      } catch (const layout::LayoutError&) {
        added = false;
      }
      if (!added && !c->reportedUnsatisfiable_) {
        c->reportedUnsatisfiable_ = true;
        UIKitLog("Unable to simultaneously satisfy constraints. Will attempt to recover by breaking constraint " +
                 c->description());
      }
    }
    solver.updateVariables();
    for (auto& [view, frame] : solved) {
      // The solver may produce negative sizes, which are floored at 0 before they become frames.
      CGFloat w = std::max<CGFloat>(0, frame.w.value());
      CGFloat h = std::max<CGFloat>(0, frame.h.value());
      // x and y are the frame origin in the superview's space.
      view->setFrame(CGRectMake(frame.x.value(), frame.y.value(), w, h));
      // These views' constraints were collected and solved here, so the flag makes their own
      // solveConstraintsForLayout skip once instead of solving again.
      if (!view->constraints_.empty() || hasHolderBelow(view)) {
        view->solvedByAncestor_ = true;
        view->setNeedsLayout();
      }
    }
    // Holders below that lay out in this pass anyway need not solve again.
    markHolders(root);
  }

  void markHolders(UIView* v) {
    for (auto& s : v->subviews()) {
      // Subviews that were already waiting for layout, such as fixed-frame holders this pass did
      // not place, are flagged the same way.
      if (s->needsLayout() && (!s->constraints_.empty() || hasHolderBelow(s.get()))) s->solvedByAncestor_ = true;
      markHolders(s.get());
    }
  }

  // Looks only below v and never at v's own constraints.
  static bool hasHolderBelow(UIView* v) {
    for (auto& s : v->subviews())
      if (!s->constraints_.empty() || hasHolderBelow(s.get())) return true;
    return false;
  }

  // Hugging keeps the size at or below the intrinsic value, and compression resistance keeps it at
  // or above; each row's strength comes from that priority. Negative or non-finite intrinsic sizes
  // add nothing.
  void addIntrinsic(UIView* view, const layout::Variable& var, CGFloat value, UILayoutConstraintAxis axis) {
    if (value < 0 || !std::isfinite(value)) return;
    double hug = layout::Strength::fromPriority(view->contentHuggingPriorityForAxis(axis));
    double resist = layout::Strength::fromPriority(view->contentCompressionResistancePriorityForAxis(axis));
    solver.tryAddConstraint(layout::Constraint(Expr(var), layout::Relation::LessThanOrEqual, Expr(value), hug));
    solver.tryAddConstraint(layout::Constraint(Expr(var), layout::Relation::GreaterThanOrEqual, Expr(value), resist));
  }
};

// The flag is used up by one call. A view with no constraints in its own subtree does no work, and
// every other call solves from scratch with a new solver.
void UIView::solveConstraintsForLayout() {
  if (solvedByAncestor_) {
    solvedByAncestor_ = false;
    return;
  }
  if (constraints_.empty() && !AutoLayoutPass::hasHolderBelow(this)) return;
  AutoLayoutPass pass(this);
  pass.run();
}

}  // namespace platform
