/*
 * Tests attributed strings and paragraph styles: UTF-16 indexing and range errors, walking and
 * rewriting attribute runs, editing text while runs stay in place, copying, equality, enumeration,
 * and building paragraph styles from raw specifier settings. Three helpers are shared: fontAt
 * reads the font at an index, makeBold adds the bold trait run by run, and styleAt reads paragraph
 * settings with defaults for unstyled text. The run-walking code always works the same way inside
 * beginEditing/endEditing: ask for the longest effective range of a key at the current index,
 * rewrite that range, then jump to its end.
 */
#include <gtest/gtest.h>

#include "platform/text/AttributedString.h"

using namespace platform;

namespace {

// Fills r, when given, with the effective range of the font attribute at i; callers test the
// result before use, because text without a font gives no font object here.
std::shared_ptr<CTFont> fontAt(const NSAttributedString& s, std::size_t i, Range* r = nullptr) {
  return s.attributeAtIndex(kCTFontAttributeName, i, r).asObject<CTFont>();
}

// Makes a range bold font run by font run, as the styling helpers do.
void makeBold(NSMutableAttributedString& s, Range range) {
  s.beginEditing();
  std::size_t i = range.location;
  // Each pass handles one run: eff is the longest range around i with one font value, clipped to
  // range, so i jumps to eff.end() and each run is visited once; the loop only advances because
  // eff.end() lies past i.
  while (i < range.end()) {
    Range eff;
    auto font = s.attributeAtIndexLongest(kCTFontAttributeName, i, &eff, range).asObject<CTFont>();
    // Text with no font gets the default font made bold, so the whole range still ends up bold.
    if (!font) font = CTFont::defaultFont();
    // A mask holding only the bold bit sets bold and leaves the other traits as they were, so a
    // bold italic run stays bold italic, as index 12 checks below.
    s.addAttribute(kCTFontAttributeName, font->copyWithSymbolicTraits(kCTFontBoldTrait, kCTFontBoldTrait), eff);
    i = eff.end();
  }
  s.endEditing();
}

ParagraphSettings styleAt(const NSAttributedString& s, std::size_t i) {
  auto p = s.attributeAtIndex(kCTParagraphStyleAttributeName, i).asObject<CTParagraphStyle>();
  // Text without a paragraph style reports default settings instead of failing.
  return p ? p->settings() : ParagraphSettings{};
}

}  // namespace

TEST(AttributedString, RangesCountUTF16Units) {
  NSAttributedString s("工资 😀 pay");
  EXPECT_EQ(s.length(), 9u);  // 2 + 1 + 2 (surrogate pair) + 1 + 3
  // Location 3 skips the two CJK units and the space; length 2 takes both halves of the emoji's
  // surrogate pair.
  auto sub = s.attributedSubstringFromRange({3, 2});
  EXPECT_EQ(sub->string(), "😀");
  // {8, 2} would end at 10, past the length of 9; index 9 equals the length and is out of range
  // too.
  EXPECT_THROW(s.attributedSubstringFromRange({8, 2}), NSRangeException);
  EXPECT_THROW(s.attributesAtIndex(9), NSRangeException);
}

TEST(AttributedString, BoldOverHalfBoldTextWalksFontRuns) {
  auto regular = CTFont::create("Helvetica", 14);
  auto boldItalic = CTFont::create("Helvetica-BoldOblique", 14);
  auto s = NSMutableAttributedString::create("plain and bold text", {{kCTFontAttributeName, regular}});
  s->addAttribute(kCTFontAttributeName, boldItalic, {10, 9});  // "bold text" bold italic already
  // The colour covers 6..13, "and bold", across the font boundary at 10, so the font edits below
  // must neither split nor move it.
  s->addAttribute(kCTForegroundColorAttributeName, CGColorObject::create({1, 0, 0, 1}), {6, 8});
  makeBold(*s, {0, s->length()});
  for (std::size_t i = 0; i < s->length(); ++i) {
    auto f = fontAt(*s, i);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->symbolicTraits() & kCTFontBoldTrait) << i;
    EXPECT_EQ(f->pointSize(), 14);
  }
  // The italic half kept its italic; the plain half is bold only.
  EXPECT_EQ(fontAt(*s, 0)->fontName(), "Helvetica-Bold");
  EXPECT_EQ(fontAt(*s, 12)->fontName(), "Helvetica-BoldOblique");
  // The colour runs were not disturbed by font edits.
  Range colour;
  EXPECT_TRUE(colorFromValue(s->attributeAtIndex(kCTForegroundColorAttributeName, 7, &colour)));
  EXPECT_EQ(colour, (Range{6, 8}));
  Range fontRange;
  // Indexes 0..9 held regular Helvetica under two colour runs; after makeBold all ten share
  // Helvetica-Bold, so the font range is {0, 10} although the colour starts at 6.
  fontAt(*s, 0, &fontRange);
  EXPECT_EQ(fontRange, (Range{0, 10}));  // equal fonts merge across the colour boundary
}

TEST(AttributedString, TwoParagraphStylesKeepTheirOtherSettings) {
  ParagraphSettings a;
  a.lineSpacing = 4;
  a.headIndent = 10;
  ParagraphSettings b;
  b.paragraphSpacing = 12;
  b.lineHeightMultiple = 1.5;
  auto s = NSMutableAttributedString::create("First paragraph.\nSecond paragraph.");
  // The first paragraph is 16 characters plus the newline, so {0, 17} includes the newline and the
  // second style starts at 17.
  s->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(a), {0, 17});
  s->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(b), {17, s->length() - 17});
  // Change alignment and line-break mode in every paragraph style of the whole range.
  s->beginEditing();
  std::size_t i = 0;
  while (i < s->length()) {
    Range eff;
    auto p = s->attributeAtIndexLongest(kCTParagraphStyleAttributeName, i, &eff, {0, s->length()})
                 .asObject<CTParagraphStyle>();
    // Starting from the old settings is what keeps lineSpacing, headIndent and the rest; building
    // ps from defaults would reset them and fail the checks below.
    ParagraphSettings ps = p ? p->settings() : ParagraphSettings{};
    ps.alignment = CTTextAlignment::Center;
    ps.lineBreakMode = CTLineBreakMode::TruncatingTail;
    // The old style is removed over eff before the new one is added, so eff ends up holding only
    // the new style.
    s->removeAttribute(kCTParagraphStyleAttributeName, eff);
    s->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(ps), eff);
    i = eff.end();
  }
  s->endEditing();
  // Index 20 lies inside the second paragraph.
  ParagraphSettings first = styleAt(*s, 0), second = styleAt(*s, 20);
  EXPECT_EQ(first.alignment, CTTextAlignment::Center);
  EXPECT_EQ(second.alignment, CTTextAlignment::Center);
  EXPECT_EQ(first.lineBreakMode, CTLineBreakMode::TruncatingTail);
  EXPECT_EQ(first.lineSpacing, 4);
  EXPECT_EQ(first.headIndent, 10);
  EXPECT_EQ(second.paragraphSpacing, 12);
  EXPECT_EQ(second.lineHeightMultiple, 1.5);
  // The second style never set lineSpacing, so it stays 0: the loop kept each run's settings
  // apart.
  EXPECT_EQ(second.lineSpacing, 0);
}

TEST(AttributedString, EditsKeepRunsInPlace) {
  auto bold = CTFont::create("Helvetica-Bold", 12);
  auto s = NSMutableAttributedString::create("Hello world");
  s->addAttribute(kCTFontAttributeName, bold, {6, 5});
  s->addAttribute(kTXLinkAttributeName, "http://example.test/", {0, 5});
  // Replacing inside a run takes that run's attributes.
  s->replaceCharactersInRange({6, 5}, "世界!");
  EXPECT_EQ(s->string(), "Hello 世界!");
  Range r;
  EXPECT_TRUE(fontAt(*s, 7, &r)->isEqual(*bold));
  EXPECT_EQ(r, (Range{6, 3}));
  // Insertion at a run's start takes the run before it.
  s->replaceCharactersInRange({5, 0}, ",");
  EXPECT_EQ(s->attributeAtIndex(kTXLinkAttributeName, 5), Value("http://example.test/"));
  // An attributed replacement brings its own runs.
  auto piece = NSAttributedString::create("big ", {{kCTKernAttributeName, 2.0}});
  // Inserting four units at 0 moves the old text right by four, so the link that began at 0 now
  // starts at 4.
  s->insertAttributedString(*piece, 0);
  EXPECT_EQ(s->string(), "big Hello, 世界!");
  EXPECT_EQ(s->attributeAtIndex(kCTKernAttributeName, 1).doubleValue(), 2.0);
  EXPECT_TRUE(s->attributeAtIndex(kTXLinkAttributeName, 4).isString());
  // Removing attributes and deleting characters.
  s->removeAttribute(kTXLinkAttributeName, {0, s->length()});
  s->deleteCharactersInRange({0, 4});
  EXPECT_EQ(s->string(), "Hello, 世界!");
  EXPECT_TRUE(s->attributeAtIndex(kTXLinkAttributeName, 0).isNull());
  // Replacing with the string itself is safe.
  s->replaceCharactersInRange({0, 0}, *s->copy());
  EXPECT_EQ(s->string(), "Hello, 世界!Hello, 世界!");
  // Copies are independent; equality compares text and runs.
  auto copy = s->mutableCopy();
  EXPECT_TRUE(copy->isEqualToAttributedString(*s));
  // An underline value of 0 still counts as a set attribute, so the copy no longer equals the
  // original.
  copy->addAttribute(kCTUnderlineStyleAttributeName, 0, {0, 1});
  EXPECT_FALSE(copy->isEqualToAttributedString(*s));
  EXPECT_TRUE(copy->attributeAtIndex(kCTUnderlineStyleAttributeName, 0).isNumber());  // style 0 is still set
  // Enumeration visits merged runs of one key in order, and in reverse.
  std::vector<Range> seen;
  s->enumerateAttribute(kCTFontAttributeName, {0, s->length()}, 0,
                        [&](const Value&, Range range, bool&) { seen.push_back(range); });
  // There are four font runs: no font at 0..6, bold at 7..9, then the same again at 10..16 and
  // 17..19. Runs with no font are visited too, so the first run is {0, 7}.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (Range{0, 7}));
  std::vector<Range> reversed;
  s->enumerateAttributesInRange({0, s->length()}, NSAttributedString::Reverse,
                                [&](const Attributes&, Range range, bool& stop) {
                                  reversed.push_back(range);
                                  // Setting stop after the second range ends the reverse walk
                                  // early; the first range seen is the last run, so it ends at the
                                  // length.
                                  stop = reversed.size() == 2;
                                });
  ASSERT_EQ(reversed.size(), 2u);
  EXPECT_EQ(reversed[0].end(), s->length());
}

TEST(ParagraphStyle, SpecifiersRoundTripAndWrongSizesAreIgnored) {
  double spacing = 6, indent = 3;
  // The test expects 2 to read as centred alignment and 9 to be rejected as a line-break mode,
  // leaving the default WordWrapping.
  std::uint8_t align = 2, bad = 9;
  std::int8_t dir = 1;
  // A float has the wrong size for paragraph spacing, so that setting is ignored and the spacing
  // stays 0.
  float wrongSize = 5;
  CTParagraphStyleSetting settings[] = {
      {CTParagraphStyleSpecifier::LineSpacing, sizeof spacing, &spacing},
      {CTParagraphStyleSpecifier::HeadIndent, sizeof indent, &indent},
      {CTParagraphStyleSpecifier::Alignment, sizeof align, &align},
      {CTParagraphStyleSpecifier::LineBreakMode, sizeof bad, &bad},
      {CTParagraphStyleSpecifier::BaseWritingDirection, sizeof dir, &dir},
      {CTParagraphStyleSpecifier::ParagraphSpacing, sizeof wrongSize, &wrongSize},
  };
  auto style = CTParagraphStyle::create(settings, std::size(settings));
  EXPECT_EQ(style->settings().lineSpacing, 6);
  EXPECT_EQ(style->settings().headIndent, 3);
  EXPECT_EQ(style->settings().alignment, CTTextAlignment::Center);
  EXPECT_EQ(style->settings().lineBreakMode, CTLineBreakMode::WordWrapping);
  EXPECT_EQ(style->settings().baseWritingDirection, 1);
  EXPECT_EQ(style->settings().paragraphSpacing, 0);
  double out = 0;
  EXPECT_TRUE(style->getValueForSpecifier(CTParagraphStyleSpecifier::LineSpacing, sizeof out, &out));
  EXPECT_EQ(out, 6);
  // Reading with a buffer size of 4 instead of sizeof out fails and returns false.
  EXPECT_FALSE(style->getValueForSpecifier(CTParagraphStyleSpecifier::LineSpacing, 4, &out));
  // A default style made from no settings equals the default one.
  EXPECT_TRUE(CTParagraphStyle::create(nullptr, 0)->isEqual(*CTParagraphStyle::create(ParagraphSettings{})));
}
