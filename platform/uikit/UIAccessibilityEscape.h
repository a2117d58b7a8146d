#pragma once
// The user's escape (the desktop window's back keys) offered to what shows in front.

namespace platform {

class UIView;

// Offers the escape to what shows in `front` (a window, or a presented screen's view), topmost
// first, as the responder chain does from the element in front: each shown view after the views
// drawn over it (its subviews, last first), the view itself, then the controller whose view it
// is. The first whose accessibilityPerformEscape answers true takes it. Nothing beneath a
// controller's view that covers all of `front` is asked (a screen under the one on top, say):
// nobody sees it. Hidden views, views with alpha below 0.01 and what they hold are passed over.
// Whether one took it.
bool UIAccessibilityPerformEscapeInFront(UIView& front);

// The same walk for the text input being edited: where one shows in `front` (not beneath a
// screen that covers it), its editing ends; what was typed stays. Whether one ended (its
// delegate may refuse).
bool UIAccessibilityEndEditingInFront(UIView& front);

}  // namespace platform
