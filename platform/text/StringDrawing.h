#pragma once

// The platform's string measuring and drawing (UIKit's string additions), for plain text in
// one font and for attributed strings. Sizes come from the current TextMeasurer; drawing
// goes through Pango into a CGContext whose user space is UIKit's: y grows downwards (image
// contexts and view drawing are set up that way).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/CGContext.h"
#include "platform/text/AttributedString.h"
#include "platform/text/CTFont.h"
#include "platform/text/TextMeasurer.h"

namespace platform {

// Single-line size (newlines start new lines), each dimension rounded up.
CGSize sizeWithFont(std::string_view text, const CTFont& font);
// Size of the text wrapped (by the mode) into `size`; only lines that fit the height count,
// but at least one. A width or height <= 0 or not finite is unbounded. Rounded up.
CGSize sizeWithFont(std::string_view text, const CTFont& font, CGSize size,
                    NSLineBreakMode mode = NSLineBreakMode::WordWrapping);
// One line truncated or clipped to `width`. Rounded up.
CGSize sizeWithFontForWidth(std::string_view text, const CTFont& font, CGFloat width, NSLineBreakMode mode);

enum NSStringDrawingOptions : unsigned {
  NSStringDrawingTruncatesLastVisibleLine = 1u << 5,
  NSStringDrawingUsesLineFragmentOrigin = 1u << 0,
  NSStringDrawingUsesFontLeading = 1u << 1,
};

// Bounding rectangle, not rounded. Without UsesLineFragmentOrigin the text is one line and the
// rectangle starts at the baseline (origin.y = -ascent); with it the text wraps into `size`.
CGRect boundingRectWithSize(const NSAttributedString& text, CGSize size, unsigned options);
CGRect boundingRectWithSize(std::string_view text, CGSize size, unsigned options, const Attributes& attributes);

// The measured lines (for labels and tests: what each line shows, truncated or not).
TextBlock measureLines(std::string_view text, const CTFont& font, CGSize size, NSLineBreakMode mode,
                       std::size_t maxLines = 0);

// Drawing (lines the measuring functions would keep are drawn; UIKit does not clip).
// `color` is the text colour where the text has no colour of its own (UIKit takes
// the context's fill colour; callers pass it). Answers the size drawn, as the measuring
// functions would report it.
CGSize drawAtPoint(CGContext& context, std::string_view text, CGPoint point, const CTFont& font,
                   const CGColor& color = CGColor{0, 0, 0, 1});
// One line at most `width` wide, truncated or clipped by the mode.
CGSize drawAtPointForWidth(CGContext& context, std::string_view text, CGPoint point, CGFloat width, const CTFont& font,
                           NSLineBreakMode mode, const CGColor& color = CGColor{0, 0, 0, 1});
CGSize drawInRect(CGContext& context, std::string_view text, CGRect rect, const CTFont& font,
                  NSLineBreakMode mode = NSLineBreakMode::WordWrapping,
                  NSTextAlignment alignment = NSTextAlignment::Left, const CGColor& color = CGColor{0, 0, 0, 1},
                  std::size_t maxLines = 0);

// Attributed strings: size on one line, drawing at a point (one line per paragraph) and
// wrapped in a rectangle (alignment from the paragraph styles), at most maxLines lines (0: any).
CGSize attributedStringSize(const NSAttributedString& text);
void drawAttributedStringAtPoint(CGContext& context, const NSAttributedString& text, CGPoint point,
                                 const CGColor& color = CGColor{0, 0, 0, 1});
void drawAttributedStringInRect(CGContext& context, const NSAttributedString& text, CGRect rect,
                                const CGColor& color = CGColor{0, 0, 0, 1}, std::size_t maxLines = 0);

// An attributed string of the text in the font with alignment and line-break mode.
std::shared_ptr<NSAttributedString> attributedStringWithFont(std::string_view text, const CTFont& font,
                                                             NSLineBreakMode mode = NSLineBreakMode::WordWrapping,
                                                             NSTextAlignment alignment = NSTextAlignment::Natural);

}  // namespace platform
