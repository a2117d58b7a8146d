/*
 * Implements UIKit-style measuring and drawing of strings over the text layout module. Plain text
 * is first wrapped into an attributed string holding one font and a paragraph style. Measuring
 * goes through the current TextMeasurer and rounds up. Drawing fetches a shared, possibly cached
 * layout and paints each laid line at its baseline through drawLine with yUp false, so the
 * context's y-down user space is used as it is. The drawing calls report sizes from the matching
 * measuring call, except drawInRect, which takes the drawn layout's used extents.
 */
#include "platform/text/StringDrawing.h"

#include <cmath>

#include "platform/text/TextLayout.h"

namespace platform {

namespace {

// Reuses the caller's owner when the font is held by a shared_ptr. Otherwise shared_from_this
// throws bad_weak_ptr and an equal font of the same size is made, so the attribute always holds an
// owning pointer.
std::shared_ptr<CTFont> shared(const CTFont& font) {
  try {
    return std::const_pointer_cast<CTFont>(std::static_pointer_cast<const CTFont>(font.shared_from_this()));
  } catch (const std::bad_weak_ptr&) {
    return font.fontWithSize(font.pointSize());
  }
}

// The tiny subtraction keeps floating noise from adding a point: 12.0000000001 gives 12, while
// 12.3 gives 13.
CGSize ceilSize(CGSize s) { return CGSize{std::ceil(s.width - 1e-9), std::ceil(s.height - 1e-9)}; }

// `origin` is the top-left of the text box. Each line lands at its own x (indent and alignment)
// and at its baseline below the box top.
void drawLayout(CGContext& context, const text_detail::LayoutResult& r, CGPoint origin, const CGColor& color) {
  cairo_t* cr = context.cairo();
  for (const auto& line : r.lines) {
    text_detail::drawLine(cr, line, origin.x + line.x, origin.y + line.baseline, false, color);
  }
}

}  // namespace

std::shared_ptr<NSAttributedString> attributedStringWithFont(std::string_view text, const CTFont& font,
                                                             NSLineBreakMode mode, NSTextAlignment alignment) {
  ParagraphSettings ps;
  ps.lineBreakMode = mode;
  ps.alignment = CTTextAlignmentFromNSTextAlignment(alignment);
  Attributes a;
  a.set(kCTFontAttributeName, shared(font));
  a.set(kCTParagraphStyleAttributeName, CTParagraphStyle::create(ps));
  return std::make_shared<NSAttributedString>(text, a);
}

CGSize sizeWithFont(std::string_view text, const CTFont& font) {
  MeasureOptions o;
  o.multiline = false;
  // A zero size is unbounded in both dimensions, so the text stays on its lines at their natural
  // width.
  return ceilSize(TextMeasurer::current()->measureSize(*attributedStringWithFont(text, font), CGSize{0, 0}, o));
}

CGSize sizeWithFont(std::string_view text, const CTFont& font, CGSize size, NSLineBreakMode mode) {
  return ceilSize(TextMeasurer::current()->measureSize(*attributedStringWithFont(text, font, mode), size, {}));
}

CGSize sizeWithFontForWidth(std::string_view text, const CTFont& font, CGFloat width, NSLineBreakMode mode) {
  MeasureOptions o;
  o.multiline = false;
  CGSize s = TextMeasurer::current()->measureSize(*attributedStringWithFont(text, font, mode), CGSize{width, 0}, o);
  // A bounded width caps the reported width. A line measuring 140 in width 100 reports 100.
  if (std::isfinite(width) && width > 0) s.width = std::min(s.width, width);
  return ceilSize(s);
}

TextBlock measureLines(std::string_view text, const CTFont& font, CGSize size, NSLineBreakMode mode,
                       std::size_t maxLines) {
  MeasureOptions o;
  o.maxLines = maxLines;
  return TextMeasurer::current()->measure(*attributedStringWithFont(text, font, mode), size, o);
}

CGRect boundingRectWithSize(const NSAttributedString& text, CGSize size, unsigned options) {
  MeasureOptions o;
  o.multiline = (options & NSStringDrawingUsesLineFragmentOrigin) != 0;
  o.useFontLeading = (options & NSStringDrawingUsesFontLeading) != 0;
  // Without line-fragment origin the size is ignored and the text measured unbounded on one line
  // per paragraph.
  CGSize measured = TextMeasurer::current()->measureSize(text, o.multiline ? size : CGSize{0, 0}, o);
  if (o.multiline) return CGRect{{0, 0}, measured};
  CGFloat ascent = 0;
  // The ascent comes from the first character's font, or the default font for empty text. The
  // rectangle then starts that far above the baseline at y = 0.
  if (text.length()) ascent = text_detail::fontOf(text.attributesAtIndex(0))->ascent();
  else ascent = CTFont::defaultFont()->ascent();
  return CGRect{{0, -ascent}, measured};
}

CGRect boundingRectWithSize(std::string_view text, CGSize size, unsigned options, const Attributes& attributes) {
  return boundingRectWithSize(NSAttributedString(text, attributes), size, options);
}

CGSize drawAtPoint(CGContext& context, std::string_view text, CGPoint point, const CTFont& font, const CGColor& color) {
  text_detail::LayoutOptions lo;
  lo.multiline = false;
  auto s = attributedStringWithFont(text, font);
  // The shared pointer keeps a cached result alive while it is drawn, even if the cache evicts it
  // meanwhile.
  auto shared = text_detail::sharedLayoutText(*s, lo);
  const auto& r = *shared;
  drawLayout(context, r, point, color);
  return sizeWithFont(text, font);
}

CGSize drawAtPointForWidth(CGContext& context, std::string_view text, CGPoint point, CGFloat width, const CTFont& font,
                           NSLineBreakMode mode, const CGColor& color) {
  text_detail::LayoutOptions lo;
  lo.multiline = false;
  lo.width = width;
  auto s = attributedStringWithFont(text, font, mode);
  auto shared = text_detail::sharedLayoutText(*s, lo);
  const auto& r = *shared;
  cairo_t* cr = context.cairo();
  cairo_save(cr);
  if (std::isfinite(width) && width > 0) {
    // Clips only horizontally. The band is `width` wide and 20000 tall, centred on point.y, so
    // tall glyphs are not cut vertically. The save and restore undo the clip.
    cairo_rectangle(cr, point.x, point.y - 1e4, width, 2e4);
    cairo_clip(cr);
  }
  drawLayout(context, r, point, color);
  cairo_restore(cr);
  // Answers the measured size, not one read from the layout just drawn.
  return sizeWithFontForWidth(text, font, width, mode);
}

CGSize drawInRect(CGContext& context, std::string_view text, CGRect rect, const CTFont& font, NSLineBreakMode mode,
                  NSTextAlignment alignment, const CGColor& color, std::size_t maxLines) {
  text_detail::LayoutOptions lo;
  lo.width = rect.size.width;
  lo.height = rect.size.height;
  lo.maxLines = maxLines;
  auto s = attributedStringWithFont(text, font, mode, alignment);
  auto shared = text_detail::sharedLayoutText(*s, lo);
  const auto& r = *shared;
  drawLayout(context, r, rect.origin, color);
  // Unlike the other drawing calls, the size comes from the layout itself, rounded up the same way
  // as ceilSize.
  return CGSize{std::ceil(r.usedWidth - 1e-9), std::ceil(r.usedHeight - 1e-9)};
}

CGSize attributedStringSize(const NSAttributedString& text) {
  MeasureOptions o;
  o.multiline = false;
  // Not rounded, unlike sizeWithFont.
  return TextMeasurer::current()->measureSize(text, CGSize{0, 0}, o);
}

void drawAttributedStringAtPoint(CGContext& context, const NSAttributedString& text, CGPoint point,
                                 const CGColor& color) {
  text_detail::LayoutOptions lo;
  lo.multiline = false;
  // The temporary shared pointer lives until the end of the full expression, so the layout stays
  // valid throughout drawLayout.
  drawLayout(context, *text_detail::sharedLayoutText(text, lo), point, color);
}

void drawAttributedStringInRect(CGContext& context, const NSAttributedString& text, CGRect rect, const CGColor& color,
                                std::size_t maxLines) {
  text_detail::LayoutOptions lo;
  lo.width = rect.size.width;
  lo.height = rect.size.height;
  lo.maxLines = maxLines;
  drawLayout(context, *text_detail::sharedLayoutText(text, lo), rect.origin, color);
}

}  // namespace platform
