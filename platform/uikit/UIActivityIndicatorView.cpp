/*
 * Draws a spinner of twelve spokes in a view sized by its style, and tracks whether it is
 * animating only to decide whether it is hidden: the constructor starts it hidden, startAnimating
 * shows it, and stopAnimating and setHidesWhenStopped hide it again when hidesWhenStopped is on.
 * Layout files set the same state through setLayoutValue.
 */
#include "platform/uikit/UIActivityIndicatorView.h"

#include <cairo.h>

#include <cmath>

#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UINib.h"

namespace platform {

UIActivityIndicatorView::UIActivityIndicatorView(UIActivityIndicatorViewStyle style) : style_(style) {
  setOpaque(false);
  setUserInteractionEnabled(false);
  // The frame comes from the style: 20 by 20 for the default White style.
  CGSize s = sizeThatFits(CGSizeZero);
  setFrame(CGRectMake(0, 0, s.width, s.height));
  setHidden(true);
}

void UIActivityIndicatorView::setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle style) {
  style_ = style;
  setNeedsDisplay();
}

std::shared_ptr<UIColor> UIActivityIndicatorView::color() const {
  if (color_) return color_;
  return style_ == UIActivityIndicatorViewStyle::Gray ? UIColor::grayColor() : UIColor::whiteColor();
}

void UIActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  // While animating the view stays shown; the new setting only takes effect at the next
  // stopAnimating.
  if (!animating_) setHidden(hides);
}

void UIActivityIndicatorView::startAnimating() {
  animating_ = true;
  setHidden(false);
}

void UIActivityIndicatorView::stopAnimating() {
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
}

CGSize UIActivityIndicatorView::sizeThatFits(CGSize) const {
  return style_ == UIActivityIndicatorViewStyle::WhiteLarge ? CGSizeMake(37, 37) : CGSizeMake(20, 20);
}

void UIActivityIndicatorView::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  CGRect b = bounds();
  // The spokes fit the shorter side. For a 20-point view r is 10, so each spoke runs from 5 to 9.2
  // points out and is 1.6 points wide.
  CGFloat r = std::min(b.size.width, b.size.height) / 2;
  CGColor c = color()->CGColor();
  cairo_save(cr);
  cairo_translate(cr, CGRectGetMidX(b), CGRectGetMidY(b));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, r * 0.16);
  for (int i = 0; i < 12; ++i) {
    // Spokes are 30 degrees apart, and their opacity rises from a quarter of the colour's alpha at
    // spoke 0 to its full alpha at spoke 11.
    double angle = i * M_PI / 6;
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * (0.25 + 0.75 * i / 11.0));
    cairo_move_to(cr, std::cos(angle) * r * 0.5, std::sin(angle) * r * 0.5);
    cairo_line_to(cr, std::cos(angle) * r * 0.92, std::sin(angle) * r * 0.92);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

bool UIActivityIndicatorView::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  if (key == "style") {
    // The numbers match the enum's values. An unknown name leaves the style as it was, but the key
    // still counts as handled.
    if (auto s = enumValue(value, {{"whiteLarge", 0}, {"white", 1}, {"gray", 2}}))
      setActivityIndicatorViewStyle(static_cast<UIActivityIndicatorViewStyle>(*s));
  } else if (key == "color") {
    setColor(layout::color(value));
  } else if (key == "hidesWhenStopped") {
    if (auto b = boolean(value)) setHidesWhenStopped(*b);
  } else if (key == "animating") {
    if (auto b = boolean(value)) *b ? startAnimating() : stopAnimating();
  } else {
    return UIView::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
