#include "platform/uikit/UIAccessibilityEscape.h"

#include <memory>
#include <vector>

#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

namespace platform {

namespace {

enum class EscapeOffer { Taken, Covered, Open };

EscapeOffer offerEscape(UIView& view, UIView& front) {
  if (view.isHidden() || view.alpha() < 0.01) return EscapeOffer::Open;
  // A copy: a close may take views out of the tree.
  const std::vector<std::shared_ptr<UIView>> subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
    if (const EscapeOffer offer = offerEscape(**it, front); offer != EscapeOffer::Open) return offer;
  if (view.accessibilityPerformEscape()) return EscapeOffer::Taken;
  auto controller = view.viewController();
  if (!controller) return EscapeOffer::Open;
  if (controller->accessibilityPerformEscape()) return EscapeOffer::Taken;
  // A screen (not a translucent cover such as a progress overlay) hides what lies beneath it.
  const bool covers =
      &view == &front || CGRectContainsRect(view.convertRectToView(view.bounds(), &front), front.bounds());
  return covers ? EscapeOffer::Covered : EscapeOffer::Open;
}

}  // namespace

bool UIAccessibilityPerformEscapeInFront(UIView& front) { return offerEscape(front, front) == EscapeOffer::Taken; }

}  // namespace platform
