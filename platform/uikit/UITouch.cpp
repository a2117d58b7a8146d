/*
 * Converts a touch's stored window-space locations into the space of a view, lists those of the
 * touch's gesture recognizers that still exist, and picks out an event's touches by view.
 */
#include "platform/uikit/UITouch.h"

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIWindow.h"

namespace platform {

CGPoint UITouch::locationInView(const UIView* view) const {
  // A null view returns the stored point unchanged. Otherwise the point is treated as being in
  // root space and mapped into the view.
  if (!view) return location_;
  return view->convertPointFromView(location_, nullptr);
}

CGPoint UITouch::previousLocationInView(const UIView* view) const {
  if (!view) return previous_;
  return view->convertPointFromView(previous_, nullptr);
}

std::vector<std::shared_ptr<UIGestureRecognizer>> UITouch::gestureRecognizers() const {
  std::vector<std::shared_ptr<UIGestureRecognizer>> out;
  // Recognizers are held weakly, so destroyed ones are skipped and the result can be shorter than
  // the stored list.
  for (auto& w : recognizers_)
    if (auto r = w.lock()) out.push_back(r);
  return out;
}

UITouchSet UIEvent::touchesForView(const UIView* view) const {
  UITouchSet out;
  // Matches by identity with the touch's current view. A touch whose view is gone matches only a
  // null view.
  for (auto& t : touches_)
    if (t->view().get() == view) out.push_back(t);
  return out;
}

}  // namespace platform
