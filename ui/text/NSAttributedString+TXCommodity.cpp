/*
 * Helpers over attributed strings: null-tolerant constructors, a fitting size, typed readers of
 * the font, colour, underline, paragraph style and link at an index, and writers that set those
 * attributes over a range or the whole string. Most writers remove the attribute over the range
 * before adding the new value; the kern writer only adds. Bold and italic go through
 * changeFontWithTraits, which walks the font runs and falls back to a table of names when a font
 * cannot be copied with the wanted traits. modifyParagraphStylesInRange walks paragraph-style
 * runs, lets a block edit a TXParagraphStyle built from each and writes it back. The geometry
 * helpers turn Core Text line and run bounds into rectangles.
 */
#include "ui/text/NSAttributedString+TXCommodity.h"

#include <algorithm>
#include <cmath>

#include "platform/uikit/UILog.h"

using namespace platform;

// Equal only when the other object is also a TXURLObject with an equal URL; any other object type
// compares unequal.
bool TXURLObject::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const TXURLObject*>(&other);
  return o && o->url == url;
}

// A function-local static, so the key string is built once on first call and every caller gets the
// same reference.
const std::string& TXLinkAttributeName() {
  static const std::string key = kTXLinkAttributeName;
  return key;
}

// ---- constructors

std::shared_ptr<NSAttributedString> attributedStringWithString(const std::optional<std::string>& text) {
  // A missing text gives null, while an empty string still gives an empty attributed string.
  if (!text) return nullptr;
  return std::make_shared<NSAttributedString>(*text);
}

std::shared_ptr<NSMutableAttributedString> mutableAttributedStringWithString(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::make_shared<NSMutableAttributedString>(*text);
}

std::shared_ptr<NSAttributedString> attributedStringWithAttributedString(
    const std::shared_ptr<const NSAttributedString>& text) {
  if (!text) return nullptr;
  return text->copy();
}

std::shared_ptr<NSMutableAttributedString> mutableAttributedStringWithAttributedString(
    const std::shared_ptr<const NSAttributedString>& text) {
  if (!text) return nullptr;
  return text->mutableCopy();
}

// ---- size

CGSize txFittingSizeFromSuggested(CGSize suggested) {
  // Adds one point and floors each side, so a suggestion of 100.2 by 17.0 becomes 101 by 18:
  // fractions round up and whole numbers gain a point.
  return CGSizeMake(std::floor(suggested.width + 1), std::floor(suggested.height + 1));
}

CGSize sizeConstrainedToSize(const NSAttributedString& text, CGSize size, Range* fitRange) {
  auto framesetter = CTFramesetter::create(text);
  // When no framesetter can be made the size is zero and fitRange is left untouched.
  if (!framesetter) return CGSizeZero;
  Range fit;
  // A zero-length range asks Core Text to lay out the whole string; fit receives the characters
  // that fit inside size.
  CGSize suggested = framesetter->suggestFrameSizeWithConstraints(Range{0, 0}, size, &fit);
  if (fitRange) *fitRange = fit;
  return txFittingSizeFromSuggested(suggested);
}

// ---- readers

std::shared_ptr<CTFont> fontAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  return s.attributeAtIndex(kCTFontAttributeName, index, effectiveRange).asObject<CTFont>();
}

std::shared_ptr<UIColor> textColorAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  Value v = s.attributeAtIndex(kCTForegroundColorAttributeName, index, effectiveRange);
  // A missing colour gives null rather than a default colour.
  const CGColor* c = colorFromValue(v);
  if (!c) return nullptr;
  return std::make_shared<UIColor>(*c);
}

std::int32_t textUnderlineStyleAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  Value v = s.attributeAtIndex(kCTUnderlineStyleAttributeName, index, effectiveRange);
  const Number* n = v.asNumber();
  // A missing or non-numeric underline value reads as 0, no underline.
  return n ? static_cast<std::int32_t>(n->asInt64()) : 0;
}

bool textIsUnderlinedAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  // Only the low byte, the line style, counts: 0x0101 reads as underlined, 0x0100 does not.
  return (textUnderlineStyleAtIndex(s, index, effectiveRange) & 0xFF) != 0;
}

bool textIsBoldAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  auto font = fontAtIndex(s, index, effectiveRange);
  // Text without a font reads as not bold.
  return font && (font->symbolicTraits() & kCTFontBoldTrait) != 0;
}

static std::shared_ptr<CTParagraphStyle> paragraphStyleValueAt(const NSAttributedString& s, std::size_t index,
                                                               Range* effectiveRange) {
  return s.attributeAtIndex(kCTParagraphStyleAttributeName, index, effectiveRange).asObject<CTParagraphStyle>();
}

CTTextAlignment textAlignmentAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  auto style = paragraphStyleValueAt(s, index, effectiveRange);
  // Natural alignment is kept when there is no paragraph style; the specifier is read only into a
  // value of the alignment's own size.
  CTTextAlignment a = CTTextAlignment::Natural;
  if (style) style->getValueForSpecifier(CTParagraphStyleSpecifier::Alignment, sizeof a, &a);
  return a;
}

CTLineBreakMode lineBreakModeAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  auto style = paragraphStyleValueAt(s, index, effectiveRange);
  // Word wrapping is the default when no paragraph style is set.
  CTLineBreakMode m = CTLineBreakMode::WordWrapping;
  if (style) style->getValueForSpecifier(CTParagraphStyleSpecifier::LineBreakMode, sizeof m, &m);
  return m;
}

TXParagraphStyle paragraphStyleAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  auto style = paragraphStyleValueAt(s, index, effectiveRange);
  // The raw pointer, possibly null, stays valid because style holds it for the whole constructor
  // call.
  return TXParagraphStyle(style.get());
}

std::optional<Url> linkAtIndex(const NSAttributedString& s, std::size_t index, Range* effectiveRange) {
  Value v = s.attributeAtIndex(TXLinkAttributeName(), index, effectiveRange);
  // A link may be stored as a URL object or as text; the object form is tried first.
  if (auto u = v.asObject<TXURLObject>()) return u->url;
  // A link given as text is taken as the URL it spells.
  if (const std::string* str = v.asString()) return Url::URLWithString(*str);
  // Any other value, or no link at all, gives no URL.
  return std::nullopt;
}

// ---- modifiers

static Range wholeRange(const NSAttributedString& s) { return Range{0, s.length()}; }

// The whole-range overloads take the length at call time, so text added later is not covered.
void setFont(NSMutableAttributedString& s, const UIFont& font) { setFont(s, font, wholeRange(s)); }

void setFont(NSMutableAttributedString& s, const UIFont& font, Range range) {
  setFontName(s, font.fontName(), font.pointSize(), range);
}

void setFontName(NSMutableAttributedString& s, const std::string& name, CGFloat size) {
  setFontName(s, name, size, wholeRange(s));
}

void setFontName(NSMutableAttributedString& s, const std::string& name, CGFloat size, Range range) {
  auto font = CTFont::create(name, size);
  // A font name that cannot be resolved leaves the string unchanged, keeping any existing font.
  if (!font) return;
  s.removeAttribute(kCTFontAttributeName, range);
  s.addAttribute(kCTFontAttributeName, font, range);
}

void setFontFamily(NSMutableAttributedString& s, const std::string& family, CGFloat size, bool bold, bool italic,
                   Range range) {
  // Neither flag gives traits 0, a plain member of the family.
  std::uint32_t traits =
      (bold ? std::uint32_t{kCTFontBoldTrait} : 0u) | (italic ? std::uint32_t{kCTFontItalicTrait} : 0u);
  auto font = CTFont::createWithFamily(family, size, traits);
  if (!font) return;
  s.removeAttribute(kCTFontAttributeName, range);
  s.addAttribute(kCTFontAttributeName, font, range);
}

void setTextColor(NSMutableAttributedString& s, const UIColor& color) { setTextColor(s, color, wholeRange(s)); }

void setTextColor(NSMutableAttributedString& s, const UIColor& color, Range range) {
  s.removeAttribute(kCTForegroundColorAttributeName, range);
  s.addAttribute(kCTForegroundColorAttributeName, CGColorObject::create(color.CGColor()), range);
}

void setTextIsUnderlined(NSMutableAttributedString& s, bool underlined) {
  setTextIsUnderlined(s, underlined, wholeRange(s));
}

void setTextIsUnderlined(NSMutableAttributedString& s, bool underlined, Range range) {
  setTextUnderlineStyle(s, underlined ? std::int32_t{kCTUnderlineStyleSingle} : std::int32_t{kCTUnderlineStyleNone},
                        range);
}

void setTextUnderlineStyle(NSMutableAttributedString& s, std::int32_t style, Range range) {
  s.removeAttribute(kCTUnderlineStyleAttributeName, range);
  s.addAttribute(kCTUnderlineStyleAttributeName, Value(static_cast<int>(style)), range);
}

std::optional<std::string> txBoldFontFinder(const std::string& name, bool bold) {
  // Only the four system Helvetica Neue UI names are known; each maps to the variant with bold set
  // or cleared and italic kept, so Italic with bold gives BoldItalic. Any other name gives
  // nullopt.
  if (name == ".HelveticaNeueUI") return bold ? ".HelveticaNeueUI-Bold" : ".HelveticaNeueUI";
  if (name == ".HelveticaNeueUI-Bold") return bold ? ".HelveticaNeueUI-Bold" : ".HelveticaNeueUI";
  if (name == ".HelveticaNeueUI-Italic") return bold ? ".HelveticaNeueUI-BoldItalic" : ".HelveticaNeueUI-Italic";
  if (name == ".HelveticaNeueUI-BoldItalic") return bold ? ".HelveticaNeueUI-BoldItalic" : ".HelveticaNeueUI-Italic";
  return std::nullopt;
}

std::optional<std::string> txItalicFontFinder(const std::string& name, bool italic) {
  // The same four names, now setting or clearing italic while keeping bold, so Bold without italic
  // stays Bold.
  if (name == ".HelveticaNeueUI") return italic ? ".HelveticaNeueUI-Italic" : ".HelveticaNeueUI";
  if (name == ".HelveticaNeueUI-Bold") return italic ? ".HelveticaNeueUI-BoldItalic" : ".HelveticaNeueUI-Bold";
  if (name == ".HelveticaNeueUI-Italic") return italic ? ".HelveticaNeueUI-Italic" : ".HelveticaNeueUI";
  if (name == ".HelveticaNeueUI-BoldItalic") return italic ? ".HelveticaNeueUI-BoldItalic" : ".HelveticaNeueUI-Bold";
  return std::nullopt;
}

void setTextBold(NSMutableAttributedString& s, bool bold, Range range) {
  // traits is the wanted value and mask the bit to change, so bold false passes traits 0 with the
  // bold mask and clears bold alone.
  changeFontWithTraits(s, bold ? std::uint32_t{kCTFontBoldTrait} : 0u, kCTFontBoldTrait, range,
                       [bold](const std::string& name) { return txBoldFontFinder(name, bold); });
}

void setTextItalics(NSMutableAttributedString& s, bool italic, Range range) {
  changeFontWithTraits(s, italic ? std::uint32_t{kCTFontItalicTrait} : 0u, kCTFontItalicTrait, range,
                       [italic](const std::string& name) { return txItalicFontFinder(name, italic); });
}

void changeFontWithTraits(NSMutableAttributedString& s, std::uint32_t traits, std::uint32_t mask, Range range,
                          const TXFontFinder& newFontFinder) {
  s.beginEditing();
  std::size_t pos = range.location;
  // The end is clamped to the length; a range starting past the end does nothing.
  const std::size_t end = std::min(range.end(), s.length());
  while (pos < end) {
    Range effective;
    auto font = fontAtIndex(s, pos, &effective);
    // Text without a font is treated as a 10-point UI font, so unstyled text still gets the trait.
    if (!font) font = CTFont::uiFont(10, 0);
    std::size_t from = std::max(pos, effective.location);
    std::size_t to = std::min(end, effective.end());
    // The effective run may start before pos or end past end, so the write is clipped to the range
    // asked for.
    Range part{from, to > from ? to - from : 0};
    std::shared_ptr<CTFont> changed = font ? font->copyWithSymbolicTraits(traits, mask) : nullptr;
    // When Core Text cannot copy the font with the traits, the finder maps its PostScript name to
    // a replacement of the same point size.
    if (!changed && font) {
      std::string name = font->postScriptName();
      if (newFontFinder) {
        if (auto replacement = newFontFinder(name)) changed = CTFont::create(*replacement, font->pointSize());
      }
      // With no font from either path the run keeps its font, a warning is logged and the loop
      // moves on.
      if (!changed)
        UIKitLog("[TXAttributedLabel] Warning: can't find an italic font variant for font family " + name +
                 ". Try another font family (like Helvetica) instead.");
    }
    if (changed && part.length > 0) {
      s.removeAttribute(kCTFontAttributeName, part);
      s.addAttribute(kCTFontAttributeName, changed, part);
    }
    // Never stall on an empty effective range.
    pos = std::max(effective.end(), pos + 1);
  }
  s.endEditing();
}

void setTextAlignment(NSMutableAttributedString& s, CTTextAlignment alignment, CTLineBreakMode lineBreakMode) {
  setTextAlignment(s, alignment, lineBreakMode, wholeRange(s));
}

void setTextAlignment(NSMutableAttributedString& s, CTTextAlignment alignment, CTLineBreakMode lineBreakMode,
                      Range range) {
  // Only alignment and line break mode change; every other field of each run's style is kept.
  modifyParagraphStylesInRange(s, range, [&](TXParagraphStyle& style) {
    style.textAlignment = alignment;
    style.lineBreakMode = lineBreakMode;
  });
}

void setCharacterSpacing(NSMutableAttributedString& s, double spacing) {
  setCharacterSpacing(s, spacing, wholeRange(s));
}

void setCharacterSpacing(NSMutableAttributedString& s, double spacing, Range range) {
  // The spacing is stored as a double over the range; no existing kern is removed first.
  s.addAttribute(kCTKernAttributeName, Value(spacing), range);
}

void modifyParagraphStyles(NSMutableAttributedString& s, const std::function<void(TXParagraphStyle&)>& block) {
  modifyParagraphStylesInRange(s, wholeRange(s), block);
}

void modifyParagraphStylesInRange(NSMutableAttributedString& s, Range range,
                                  const std::function<void(TXParagraphStyle&)>& block) {
  // An empty block changes nothing and does not even begin an editing batch.
  if (!block) return;
  s.beginEditing();
  std::size_t pos = range.location;
  const std::size_t end = std::min(range.end(), s.length());
  // The range clipped to the string: for {5, 10} on a 12-character string, end is 12 and limit is
  // {5, 7}.
  const Range limit{range.location, end > range.location ? end - range.location : 0};
  while (pos < end) {
    Range effective;
    // The longest effective range inside limit joins neighbouring characters with the same style,
    // so the block runs once per run and never reaches outside the range.
    Value v = s.attributeAtIndexLongest(kCTParagraphStyleAttributeName, pos, &effective, limit);
    auto ct = v.asObject<CTParagraphStyle>();
    // Runs without a paragraph style reach the block too, built from a null pointer.
    TXParagraphStyle style(ct.get());
    block(style);
    setParagraphStyle(s, style, effective);
    // Moving at least one character ends the loop even if an effective range comes back empty.
    pos = std::max(effective.end(), pos + 1);
  }
  s.endEditing();
}

void setParagraphStyle(NSMutableAttributedString& s, const TXParagraphStyle& style) {
  setParagraphStyle(s, style, wholeRange(s));
}

void setParagraphStyle(NSMutableAttributedString& s, const TXParagraphStyle& style, Range range) {
  // The old style is removed first, then a new Core Text style built from the fields is added.
  s.removeAttribute(kCTParagraphStyleAttributeName, range);
  s.addAttribute(kCTParagraphStyleAttributeName, style.createCTParagraphStyle(), range);
}

void setLink(NSMutableAttributedString& s, const std::optional<Url>& url, Range range) {
  s.removeAttribute(TXLinkAttributeName(), range);
  // No URL just clears the link over the range.
  if (url) s.addAttribute(TXLinkAttributeName(), TXURLObject::create(*url), range);
}

// ---- geometry

CTTextAlignment ctTextAlignmentForLabelAlignment(NSTextAlignment alignment) {
  return CTTextAlignmentFromNSTextAlignment(alignment);
}

CTLineBreakMode ctLineBreakModeForLabelMode(int mode) {
  // Values 0 to 5 pass through as the same number; any other, such as -1 or 7, gives word
  // wrapping.
  if (mode >= 0 && mode <= 5) return static_cast<CTLineBreakMode>(mode);
  return CTLineBreakMode::WordWrapping;
}

CGRect rectFlippedInBounds(const CGRect& r, const CGRect& b) {
  // Flips y between a top-left and a bottom-left origin: y 10, height 20 in bounds of height 100
  // at y 0 gives y 70; x and size are kept.
  return CGRectMake(CGRectGetMinX(r), CGRectGetMaxY(b) - CGRectGetMaxY(r), r.size.width, r.size.height);
}

CGRect typographicRectOfLine(const CTLine& line, CGPoint origin) {
  CGFloat ascent = 0, descent = 0;
  double width = line.typographicBounds(&ascent, &descent, nullptr);
  // origin is the baseline, so the box runs from descent below it to ascent above: ascent 12,
  // descent 4 at y 50 gives y 46, height 16.
  return CGRectMake(origin.x, origin.y - descent, width, ascent + descent);
}

CGRect typographicRectOfRun(const CTRun& run, const CTLine& line, CGPoint origin) {
  CGFloat ascent = 0, descent = 0;
  double width = run.typographicBounds(Range{0, 0}, &ascent, &descent, nullptr);
  // The run's x is the line's offset for the run's first character, added to the line origin.
  CGFloat x = origin.x + line.offsetForStringIndex(run.stringRange().location);
  return CGRectMake(x, origin.y - descent, width, ascent + descent);
}

CGRect imageRectOfRun(const CTRun& run, const CTLine& line, CGPoint origin, Range glyphRange) {
  CGRect r = typographicRectOfRun(run, line, origin);
  // The run's image bounds are relative to the line origin.
  CGRect image = run.imageBounds(glyphRange);
  // Only x and width come from the ink bounds; y and height stay typographic.
  r.origin.x = origin.x + image.origin.x;
  r.size.width = image.size.width;
  return r;
}

static bool rangesIntersect(Range a, Range b) {
  std::size_t from = std::max(a.location, b.location);
  std::size_t to = std::min(a.end(), b.end());
  // The test is strict, so touching ranges such as {0, 5} and {5, 3} do not intersect and an empty
  // range never intersects anything.
  return to > from;
}

bool lineRangeIntersectsRange(const CTLine& line, Range range) { return rangesIntersect(line.stringRange(), range); }

bool runRangeIntersectsRange(const CTRun& run, Range range) { return rangesIntersect(run.stringRange(), range); }
