#include "platform/uikit/UIView.h"

#include <algorithm>

namespace platform {

std::shared_ptr<UIView> UIView::create(const CGRect& frame) { return std::make_shared<UIView>(frame); }

UIView::UIView(const CGRect& frame) { setFrame(frame); }

CGRect UIView::frame() const {
  return CGRectMake(center_.x - bounds_.size.width / 2, center_.y - bounds_.size.height / 2, bounds_.size.width,
                    bounds_.size.height);
}

void UIView::setFrame(const CGRect& frame) {
  CGRect f = CGRectStandardize(frame);
  if (f.size != bounds_.size) setNeedsLayout();
  bounds_.size = f.size;
  center_ = CGPointMake(f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2);
}

void UIView::setBounds(const CGRect& bounds) {
  CGRect b = CGRectStandardize(bounds);
  if (b.size != bounds_.size) setNeedsLayout();
  bounds_ = b;
}

void UIView::setCenter(CGPoint center) { center_ = center; }

void UIView::setAlpha(CGFloat alpha) { alpha_ = std::clamp(alpha, 0.0, 1.0); }

bool UIView::isDescendantOfView(const UIView* view) const {
  if (view == nullptr) return false;
  for (const UIView* v = this; v != nullptr;) {
    if (v == view) return true;
    std::shared_ptr<UIView> up = v->superview_.lock();
    v = up.get();
  }
  return false;
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  if (!view || isDescendantOfView(view.get())) return;
  std::weak_ptr<Object> me = weak_from_this();
  if (me.expired()) return;
  if (auto old = view->superview()) {
    if (old.get() != this) old->setNeedsLayout();
    old->detachSubview(view.get());
  }
  view->superview_ = std::static_pointer_cast<UIView>(me.lock());
  subviews_.push_back(view);
  setNeedsLayout();
}

void UIView::removeFromSuperview() {
  std::shared_ptr<UIView> parent = superview();
  superview_.reset();
  if (!parent) return;
  std::shared_ptr<Object> keepAlive = weak_from_this().lock();  // the parent held the last reference
  parent->detachSubview(this);
  parent->setNeedsLayout();
}

void UIView::detachSubview(const UIView* view) {
  subviews_.erase(std::remove_if(subviews_.begin(), subviews_.end(),
                                 [view](const std::shared_ptr<UIView>& v) { return v.get() == view; }),
                  subviews_.end());
}

std::shared_ptr<UIView> UIView::viewWithTag(long tag) {
  if (tag_ == tag) return std::static_pointer_cast<UIView>(weak_from_this().lock());
  for (auto& v : subviews_)
    if (auto found = v->viewWithTag(tag)) return found;
  return nullptr;
}

void UIView::layoutIfNeeded() {
  if (needsLayout_) {
    needsLayout_ = false;
    layoutSubviews();
  }
  // Layout may add or remove subviews: walk a copy.
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  for (auto& v : children) v->layoutIfNeeded();
}

void UIView::drawRect(const CGRect&) {}

}  // namespace platform
