/*
 * Draws a pill-shaped track with a round knob that sits at the right end when on, and flips its
 * value when a touch ends on or near it. The constructor fixes the size at 51 x 31, keeping the
 * frame's origin, and sets a green on-tint.
 */
#include "platform/uikit/UISwitch.h"

#include <cairo.h>

#include <cmath>

#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITouch.h"

namespace platform {

UISwitch::UISwitch(const CGRect& frame) : UIControl(frame) {
  setOpaque(false);
  setFrame(CGRectMake(frame.origin.x, frame.origin.y, 51, 31));
  onTint_ = UIColor::colorWithRed(0.3, 0.85, 0.39, 1);
}

void UISwitch::setOn(bool on, bool) {
  on_ = on;
  setNeedsDisplay();
}

void UISwitch::endTrackingWithTouch(UITouch& touch, UIEvent* event) {
  // The bounds are grown by kTouchSlop on every side, so a touch that ends slightly outside still
  // flips the switch.
  if (!CGRectContainsPoint(CGRectInset(bounds(), -kTouchSlop, -kTouchSlop), touch.locationInView(this))) return;
  setOn(!on_, true);
  sendActionsForControlEvents(UIControlEventValueChanged, event);
}

void UISwitch::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  CGRect b = bounds();
  // For the 31-point height r is 15.5, so the two half circles at the ends make the rounded track.
  CGFloat r = b.size.height / 2;
  CGColor track = on_ ? onTint_->CGColor() : CGColor{0.9, 0.9, 0.9, 1};
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_arc(cr, b.origin.x + r, b.origin.y + r, r, M_PI / 2, 3 * M_PI / 2);
  cairo_arc(cr, CGRectGetMaxX(b) - r, b.origin.y + r, r, -M_PI / 2, M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, track.red, track.green, track.blue, track.alpha);
  cairo_fill(cr);
  // The knob has radius r - 1.5 (14 points here), leaving a thin ring of track colour around it.
  CGFloat knobX = on_ ? CGRectGetMaxX(b) - r : b.origin.x + r;
  cairo_arc(cr, knobX, b.origin.y + r, r - 1.5, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_fill(cr);
  cairo_restore(cr);
}

bool UISwitch::setLayoutValue(const std::string& key, const Value& value) {
  // An "on" value that cannot be read as a boolean turns the switch off.
  if (key == "on") setOn(layout::boolean(value).value_or(false));
  else if (key == "onTintColor") setOnTintColor(layout::color(value));
  else return UIControl::setLayoutValue(key, value);
  return true;
}

}  // namespace platform
