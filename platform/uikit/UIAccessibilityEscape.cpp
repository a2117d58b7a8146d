#include "platform/uikit/UIAccessibilityEscape.h"

#include <memory>
#include <vector>

#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

namespace platform {

namespace {

enum class EscapeOffer { Taken, Covered, Open };

// `endEditing`: the text input being edited takes it (ending its editing) instead of the views'
// and controllers' own escapes.
EscapeOffer offerEscape(UIView& view, UIView& front, bool endEditing) {
  if (view.isHidden() || view.alpha() < 0.01) return EscapeOffer::Open;
  // A copy: a close may take views out of the tree.
  const std::vector<std::shared_ptr<UIView>> subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
    if (const EscapeOffer offer = offerEscape(**it, front, endEditing); offer != EscapeOffer::Open) return offer;
  if (endEditing ? view.isFirstResponder() && view.resignFirstResponder() : view.accessibilityPerformEscape())
    return EscapeOffer::Taken;
  auto controller = view.viewController();
  if (!controller) return EscapeOffer::Open;
  if (!endEditing && controller->accessibilityPerformEscape()) return EscapeOffer::Taken;
  // A screen (not a translucent cover such as a progress overlay) hides what lies beneath it.
  const bool covers =
      &view == &front || CGRectContainsRect(view.convertRectToView(view.bounds(), &front), front.bounds());
  return covers ? EscapeOffer::Covered : EscapeOffer::Open;
}

}  // namespace

bool UIAccessibilityPerformEscapeInFront(UIView& front) {
  return offerEscape(front, front, false) == EscapeOffer::Taken;
}

bool UIAccessibilityEndEditingInFront(UIView& front) {
  auto editing = std::dynamic_pointer_cast<UIView>(UIResponder::currentFirstResponder());
  return editing && editing->window() && offerEscape(front, front, true) == EscapeOffer::Taken;
}

}  // namespace platform
