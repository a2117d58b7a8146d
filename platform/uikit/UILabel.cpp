/*
 * Read-only text label, holding either plain text with one font or an attributed string. text_
 * always holds the characters either way. textRectForBounds measures the text. drawRect centres
 * that measured rectangle vertically at full width and calls drawTextInRect, which draws the
 * shadow and then the text. Setters mark the view for redisplay, and those that change the text's
 * size also invalidate the intrinsic content size; several return early when nothing changes.
 */
#include "platform/uikit/UILabel.h"

#include <cmath>

#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UINib.h"

namespace platform {

std::shared_ptr<UILabel> UILabel::create(const CGRect& frame) { return std::make_shared<UILabel>(frame); }

// Defaults: system 17-point black text, not interactive, transparent, redrawn on resize.
UILabel::UILabel(const CGRect& frame) : UIView(frame) {
  font_ = UIFont::systemFontOfSize(17);
  textColor_ = UIColor::blackColor();
  setUserInteractionEnabled(false);
  setOpaque(false);
  setContentMode(UIViewContentMode::Redraw);
}

void UILabel::setText(std::string text) {
  // The same plain text again (a reused cell filled with its own row) draws nothing new.
  if (!attributedText_ && text == text_) return;
  text_ = std::move(text);
  attributedText_.reset();
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}

void UILabel::setAttributedText(std::shared_ptr<NSAttributedString> text) {
  attributedText_ = std::move(text);
  // Mirroring the characters keeps the emptiness checks working for attributed text.
  text_ = attributedText_ ? attributedText_->string() : std::string();
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}

void UILabel::setFont(std::shared_ptr<UIFont> font) {
  // The same font object returns early. A null font resets to system 17, so font_ is never null,
  // and the dereferences of *font_ rely on that.
  if (font && font == font_) return;
  font_ = font ? std::move(font) : UIFont::systemFontOfSize(17);
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}
void UILabel::setTextColor(std::shared_ptr<UIColor> color) {
  // A null colour resets to black, so textColor_ is never null when drawing reads it.
  textColor_ = color ? std::move(color) : UIColor::blackColor();
  setNeedsDisplay();
}
void UILabel::setHighlightedTextColor(std::shared_ptr<UIColor> color) {
  highlightedTextColor_ = std::move(color);
  setNeedsDisplay();
}
void UILabel::setHighlighted(bool h) {
  highlighted_ = h;
  setNeedsDisplay();
}
void UILabel::setEnabled(bool e) {
  enabled_ = e;
  setNeedsDisplay();
}
void UILabel::setTextAlignment(NSTextAlignment a) {
  if (a == alignment_) return;
  alignment_ = a;
  setNeedsDisplay();
}
void UILabel::setNumberOfLines(long lines) {
  // Negative counts clamp to 0 (unlimited), and the comparison is made after clamping.
  if ((lines < 0 ? 0 : lines) == numberOfLines_) return;
  numberOfLines_ = lines < 0 ? 0 : lines;
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}
void UILabel::setLineBreakMode(NSLineBreakMode mode) {
  if (mode == lineBreakMode_) return;
  lineBreakMode_ = mode;
  setNeedsDisplay();
}
void UILabel::setShadowColor(std::shared_ptr<UIColor> color) {
  shadowColor_ = std::move(color);
  setNeedsDisplay();
}
void UILabel::setShadowOffset(CGSize offset) {
  shadowOffset_ = offset;
  setNeedsDisplay();
}

std::shared_ptr<NSAttributedString> UILabel::styledText() const {
  if (attributedText_) return attributedText_;
  return attributedStringWithFont(text_, *font_, lineBreakMode_, alignment_);
}

CGRect UILabel::textRectForBounds(const CGRect& bounds, long numberOfLines) const {
  // Empty text measures as zero size at the bounds' origin.
  if (text_.empty()) return CGRectMake(bounds.origin.x, bounds.origin.y, 0, 0);
  CGFloat lineHeight = font_->lineHeight();
  // Example: line height 20.3 and 3 lines give ceil(60.9) = 61; with 0 lines the bounds' height is
  // the limit.
  CGFloat height = numberOfLines > 0 ? std::ceil(lineHeight * static_cast<CGFloat>(numberOfLines)) : bounds.size.height;
  CGSize size;
  if (numberOfLines == 1) {
    size = attributedText_ ? attributedStringSize(*attributedText_)
                           : sizeWithFontForWidth(text_, *font_, bounds.size.width, lineBreakMode_);
    // An attributed single line is rounded up and kept within the bounds' width.
    if (attributedText_) size.width = std::min(std::ceil(size.width), bounds.size.width);
  } else if (attributedText_) {
    CGRect r = boundingRectWithSize(*attributedText_, CGSizeMake(bounds.size.width, height),
                                    NSStringDrawingUsesLineFragmentOrigin);
    size = CGSizeMake(std::ceil(r.size.width), std::ceil(r.size.height));
  } else {
    size = sizeWithFont(text_, *font_, CGSizeMake(bounds.size.width, height), lineBreakMode_);
  }
  // A bounds width of 0 means unconstrained, so no clamp is applied.
  if (bounds.size.width > 0) size.width = std::min(size.width, bounds.size.width);
  return CGRectMake(bounds.origin.x, bounds.origin.y, size.width, size.height);
}

void UILabel::drawTextInRect(const CGRect& rect) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx || text_.empty()) return;
  // The highlighted colour is used only when highlighted and set. Disabled text keeps 44% of its
  // alpha.
  CGColor color = (highlighted_ && highlightedTextColor_ ? highlightedTextColor_ : textColor_)->CGColor();
  if (!enabled_) color.alpha *= 0.44;
  auto draw = [&](CGRect r, const CGColor& c) {
    if (attributedText_) drawAttributedStringInRect(*ctx, *attributedText_, r, c);
    else if (numberOfLines_ == 1)
      drawInRect(*ctx, text_, r, *font_,
                 lineBreakMode_ == NSLineBreakMode::WordWrapping ? NSLineBreakMode::Clipping : lineBreakMode_,
                 alignment_, c);
    else drawInRect(*ctx, text_, r, *font_, lineBreakMode_, alignment_, c);
  };
  // The shadow goes first so the text lands on top, and a fully transparent shadow is skipped.
  if (shadowColor_ && shadowColor_->CGColor().alpha > 0)
    draw(CGRectOffset(rect, shadowOffset_.width, shadowOffset_.height), shadowColor_->CGColor());
  draw(rect, color);
}

void UILabel::drawRect(const CGRect&) {
  CGRect b = bounds();
  CGRect r = textRectForBounds(b, numberOfLines_);
  // Centred vertically, as wide as the bounds (alignment places the lines).
  r.origin.y = b.origin.y + std::floor((b.size.height - r.size.height) / 2);
  r.origin.x = b.origin.x;
  r.size.width = b.size.width;
  drawTextInRect(r);
}

CGSize UILabel::sizeThatFits(CGSize size) const {
  if (text_.empty()) return CGSizeZero;
  // A single line takes its natural size, whatever the proposed width.
  if (numberOfLines_ == 1) {
    CGSize s = attributedText_ ? attributedStringSize(*attributedText_) : sizeWithFont(text_, *font_);
    return CGSizeMake(std::ceil(s.width), std::ceil(s.height));
  }
  // 1e6 stands for unbounded, and so does a proposed width of 0 or less.
  CGRect r = textRectForBounds(CGRectMake(0, 0, size.width > 0 ? size.width : 1e6, 1e6), numberOfLines_);
  return r.size;
}

CGSize UILabel::intrinsicContentSize() const {
  if (text_.empty()) return CGSizeZero;
  // Wrapping at the preferred width applies only when more than one line is allowed.
  if (numberOfLines_ != 1 && preferredMaxLayoutWidth_ > 0) return sizeThatFits(CGSizeMake(preferredMaxLayoutWidth_, 0));
  CGSize s = attributedText_ ? attributedStringSize(*attributedText_) : sizeWithFont(text_, *font_);
  return CGSizeMake(std::ceil(s.width), std::ceil(s.height));
}

void UILabel::setPreferredMaxLayoutWidth(CGFloat width) {
  // NaN, infinite or negative widths become 0, meaning unset.
  if (!std::isfinite(width) || width < 0) width = 0;
  if (width == preferredMaxLayoutWidth_) return;
  preferredMaxLayoutWidth_ = width;
  invalidateIntrinsicContentSize();
}

// Most keys apply only when the value parses. The colour keys pass their result through, so a text
// colour that doesn't parse resets it to black.
bool UILabel::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  if (key == "text") {
    if (auto s = string(value)) setText(*s);
  } else if (key == "font") {
    if (auto f = layout::font(value)) setFont(f);
  } else if (key == "textColor") {
    setTextColor(layout::color(value));
  } else if (key == "highlightedTextColor") {
    setHighlightedTextColor(layout::color(value));
  } else if (key == "textAlignment") {
    if (auto a = layout::textAlignment(value)) setTextAlignment(*a);
  } else if (key == "numberOfLines") {
    // The cast truncates, so 2.7 becomes 2 lines.
    if (auto n = number(value)) setNumberOfLines(static_cast<long>(*n));
  } else if (key == "lineBreakMode") {
    if (auto m = layout::lineBreakMode(value)) setLineBreakMode(*m);
  } else if (key == "shadowColor") {
    setShadowColor(layout::color(value));
  } else if (key == "shadowOffset") {
    if (auto s = size(value)) setShadowOffset(*s);
  } else if (key == "enabled") {
    if (auto b = boolean(value)) setEnabled(*b);
  } else if (key == "highlighted") {
    if (auto b = boolean(value)) setHighlighted(*b);
  } else if (key == "adjustsFontSizeToFitWidth") {
    if (auto b = boolean(value)) setAdjustsFontSizeToFitWidth(*b);
  } else {
    return UIView::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
