#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/uikit/UIColor.h"

namespace platform {

// A rectangle in a headless retained view tree. A view keeps its subviews (front-most last)
// and knows its superview weakly. Views belong to the main thread.
//
// Geometry: the frame (in the superview's space) is derived from the center and the bounds
// size; the bounds origin shifts the space of the subviews.
//
// Layout: setNeedsLayout() marks the view; layoutIfNeeded() calls layoutSubviews() on the
// marked views of its subtree, parents before children. A new view, a change of bounds size
// and adding or removing a subview (on the superview) mark a view.
class UIView : public Object {
 public:
  static std::shared_ptr<UIView> create(const CGRect& frame = CGRectZero);
  explicit UIView(const CGRect& frame = CGRectZero);

  CGRect frame() const;
  void setFrame(const CGRect& frame);
  const CGRect& bounds() const { return bounds_; }
  void setBounds(const CGRect& bounds);
  CGPoint center() const { return center_; }
  void setCenter(CGPoint center);

  std::shared_ptr<UIView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // Puts the view in front of the other subviews, taking it from its old superview first.
  // Adding the view itself or one of its ancestors is ignored (it would make a cycle). The
  // receiver must be owned by a shared_ptr.
  void addSubview(const std::shared_ptr<UIView>& view);
  void removeFromSuperview();
  // The view itself or any view below it.
  bool isDescendantOfView(const UIView* view) const;
  // Depth-first, the view itself first; nullptr when none has the tag.
  std::shared_ptr<UIView> viewWithTag(long tag);

  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  // Hook: position the subviews. Called by layoutIfNeeded for a marked view.
  virtual void layoutSubviews() {}

  // Hook: draw the view's own content into UIGraphicsGetCurrentContext(), whose user space
  // is the view's bounds. Views draw nothing by default.
  virtual void drawRect(const CGRect& rect);

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  CGFloat alpha() const { return alpha_; }
  void setAlpha(CGFloat alpha);
  const std::shared_ptr<UIColor>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::shared_ptr<UIColor> color) { backgroundColor_ = std::move(color); }
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }

  std::string className() const override { return "UIView"; }

 private:
  void detachSubview(const UIView* view);

  CGPoint center_;
  CGRect bounds_;
  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
  bool needsLayout_ = true;
  bool hidden_ = false;
  CGFloat alpha_ = 1;
  std::shared_ptr<UIColor> backgroundColor_;
  long tag_ = 0;
  bool userInteractionEnabled_ = true;
};

}  // namespace platform
