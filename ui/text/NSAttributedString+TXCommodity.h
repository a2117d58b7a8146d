#pragma once

// Constructors, attribute readers and range styling for attributed strings, in the text
// layer's attributes (font, foreground colour, underline, paragraph style, kern, link), and
// the line and run geometry the attributed label uses for hit testing and highlights.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Url.h"
#include "platform/graphics/Geometry.h"
#include "platform/text/AttributedString.h"
#include "platform/text/CTFramesetter.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "ui/text/TXParagraphStyle.h"

// The value of the link attribute: a URL.
class TXURLObject : public platform::Object {
 public:
  explicit TXURLObject(platform::Url u) : url(std::move(u)) {}
  static std::shared_ptr<TXURLObject> create(platform::Url u) { return std::make_shared<TXURLObject>(std::move(u)); }
  platform::Url url;
  std::string className() const override { return "NSURL"; }
  std::string description() const override { return url.absoluteString(); }
  bool isEqual(const platform::Object& other) const override;
};

// The key of the link attribute (process-wide, "NSLinkAttributeName").
const std::string& TXLinkAttributeName();

// ---- constructors (nullptr for a missing text)
std::shared_ptr<platform::NSAttributedString> attributedStringWithString(const std::optional<std::string>& text);
std::shared_ptr<platform::NSMutableAttributedString> mutableAttributedStringWithString(
    const std::optional<std::string>& text);
std::shared_ptr<platform::NSAttributedString> attributedStringWithAttributedString(
    const std::shared_ptr<const platform::NSAttributedString>& text);
std::shared_ptr<platform::NSMutableAttributedString> mutableAttributedStringWithAttributedString(
    const std::shared_ptr<const platform::NSAttributedString>& text);

// ---- size
// The size the whole text needs within `size`, with a point of slack and rounded down:
// (floor(w + 1), floor(h + 1)). `fitRange` gets the part that fits.
platform::CGSize sizeConstrainedToSize(const platform::NSAttributedString& text, platform::CGSize size,
                                       platform::Range* fitRange = nullptr);
// The rounding step alone: a suggested size to the reported one.
platform::CGSize txFittingSizeFromSuggested(platform::CGSize suggested);

// ---- readers (index < length; the effective range is that of the attribute lookup)
std::shared_ptr<platform::CTFont> fontAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                              platform::Range* effectiveRange = nullptr);
std::shared_ptr<platform::UIColor> textColorAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                                    platform::Range* effectiveRange = nullptr);
std::int32_t textUnderlineStyleAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                       platform::Range* effectiveRange = nullptr);
bool textIsUnderlinedAtIndex(const platform::NSAttributedString& s, std::size_t index,
                             platform::Range* effectiveRange = nullptr);
// NO where the text has no font.
bool textIsBoldAtIndex(const platform::NSAttributedString& s, std::size_t index,
                       platform::Range* effectiveRange = nullptr);
platform::CTTextAlignment textAlignmentAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                               platform::Range* effectiveRange = nullptr);
platform::CTLineBreakMode lineBreakModeAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                               platform::Range* effectiveRange = nullptr);
TXParagraphStyle paragraphStyleAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                       platform::Range* effectiveRange = nullptr);
std::optional<platform::Url> linkAtIndex(const platform::NSAttributedString& s, std::size_t index,
                                         platform::Range* effectiveRange = nullptr);

// ---- modifiers (the forms without a range cover the whole string)
using TXFontFinder = std::function<std::optional<std::string>(const std::string& postScriptName)>;

void setFont(platform::NSMutableAttributedString& s, const platform::UIFont& font);
void setFont(platform::NSMutableAttributedString& s, const platform::UIFont& font, platform::Range range);
void setFontName(platform::NSMutableAttributedString& s, const std::string& name, platform::CGFloat size);
void setFontName(platform::NSMutableAttributedString& s, const std::string& name, platform::CGFloat size,
                 platform::Range range);
void setFontFamily(platform::NSMutableAttributedString& s, const std::string& family, platform::CGFloat size, bool bold,
                   bool italic, platform::Range range);
void setTextColor(platform::NSMutableAttributedString& s, const platform::UIColor& color);
void setTextColor(platform::NSMutableAttributedString& s, const platform::UIColor& color, platform::Range range);
void setTextIsUnderlined(platform::NSMutableAttributedString& s, bool underlined);
void setTextIsUnderlined(platform::NSMutableAttributedString& s, bool underlined, platform::Range range);
void setTextUnderlineStyle(platform::NSMutableAttributedString& s, std::int32_t style, platform::Range range);
void setTextBold(platform::NSMutableAttributedString& s, bool bold, platform::Range range);
void setTextItalics(platform::NSMutableAttributedString& s, bool italic, platform::Range range);
// Walks the range font run by font run, giving each run the face with `traits` under `mask`;
// where the family has none, the finder may name a replacement face.
void changeFontWithTraits(platform::NSMutableAttributedString& s, std::uint32_t traits, std::uint32_t mask,
                          platform::Range range, const TXFontFinder& newFontFinder);
void setTextAlignment(platform::NSMutableAttributedString& s, platform::CTTextAlignment alignment,
                      platform::CTLineBreakMode lineBreakMode);
void setTextAlignment(platform::NSMutableAttributedString& s, platform::CTTextAlignment alignment,
                      platform::CTLineBreakMode lineBreakMode, platform::Range range);
void setCharacterSpacing(platform::NSMutableAttributedString& s, double spacing);
void setCharacterSpacing(platform::NSMutableAttributedString& s, double spacing, platform::Range range);
// Each run of equal paragraph style inside the range in turn, changed in place by the block.
void modifyParagraphStyles(platform::NSMutableAttributedString& s, const std::function<void(TXParagraphStyle&)>& block);
void modifyParagraphStylesInRange(platform::NSMutableAttributedString& s, platform::Range range,
                                  const std::function<void(TXParagraphStyle&)>& block);
void setParagraphStyle(platform::NSMutableAttributedString& s, const TXParagraphStyle& style);
void setParagraphStyle(platform::NSMutableAttributedString& s, const TXParagraphStyle& style, platform::Range range);
// Removes the link over the range, then sets the URL when there is one.
void setLink(platform::NSMutableAttributedString& s, const std::optional<platform::Url>& url, platform::Range range);

// The replacement names the bold and italic changes use for the system UI faces.
std::optional<std::string> txBoldFontFinder(const std::string& postScriptName, bool bold);
std::optional<std::string> txItalicFontFinder(const std::string& postScriptName, bool italic);

// ---- geometry of laid-out text (Core Text space: y up)
platform::CTTextAlignment ctTextAlignmentForLabelAlignment(platform::NSTextAlignment alignment);
// 0 to 5 unchanged, anything else word wrapping.
platform::CTLineBreakMode ctLineBreakModeForLabelMode(int mode);
// r mirrored top to bottom inside b.
platform::CGRect rectFlippedInBounds(const platform::CGRect& r, const platform::CGRect& b);
platform::CGRect typographicRectOfLine(const platform::CTLine& line, platform::CGPoint lineOrigin);
platform::CGRect typographicRectOfRun(const platform::CTRun& run, const platform::CTLine& line,
                                      platform::CGPoint lineOrigin);
// The run's typographic rectangle narrowed to the inked extent of the glyph range.
platform::CGRect imageRectOfRun(const platform::CTRun& run, const platform::CTLine& line, platform::CGPoint lineOrigin,
                                platform::Range glyphRange);
bool lineRangeIntersectsRange(const platform::CTLine& line, platform::Range range);
bool runRangeIntersectsRange(const platform::CTRun& run, platform::Range range);
