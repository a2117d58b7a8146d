/*
 * Tests for the attributed-string helpers: constructors that turn absent input into null, the
 * fitting size that adds one point and rounds down, bold and italic changes that rewrite fonts run
 * by run, and underline, kern, colour and link attributes. They also cover paragraph-style edits
 * that change one setting and keep the rest, and the geometry helpers that flip rectangles and
 * measure laid-out lines and runs. Each test builds its own mutable string through text(), so no
 * state passes between tests. The layout checks compare the helpers against a framesetter built
 * from the same string, so they hold whatever font metrics the platform supplies.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/text/CTFramesetter.h"
#include "ui/text/NSAttributedString+TXCommodity.h"
#include "ui/text/TXParagraphStyle.h"

using namespace platform;

namespace {

// Wraps a literal in a new shared mutable attributed string with no attributes; the setters below
// take it by reference and change it in place.
std::shared_ptr<NSMutableAttributedString> text(const std::string& s) {
  return std::make_shared<NSMutableAttributedString>(s);
}

TEST(AttributedConstructors, MissingTextGivesNoStringAndCopiesAreIndependent) {
  // A nullopt string or a null source gives nullptr, while an empty std::string still gives a real
  // zero-length object, so absent input and empty input stay distinct.
  EXPECT_EQ(attributedStringWithString(std::nullopt), nullptr);
  EXPECT_EQ(mutableAttributedStringWithString(std::nullopt), nullptr);
  EXPECT_EQ(attributedStringWithAttributedString(nullptr), nullptr);
  auto empty = attributedStringWithString(std::string());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length(), 0u);

  auto original = text("abc");
  // The copy must own its own attribute storage: underlining it below must leave index 0 of the
  // original unchanged.
  auto copy = mutableAttributedStringWithAttributedString(original);
  setTextIsUnderlined(*copy, true);
  EXPECT_FALSE(textIsUnderlinedAtIndex(*original, 0));
  EXPECT_TRUE(textIsUnderlinedAtIndex(*copy, 0));
}

TEST(AttributedSize, OnePointOfSlackThenRoundedDown) {
  // Each case pairs a suggested size with floor(x + 1). 99.2 gives floor(100.2) = 100, 20.0 gives
  // 21, 0 gives 1, and 10.999 gives floor(11.999) = 11, so an exact integer still grows by one
  // point.
  struct Case {
    CGSize suggested, reported;
  } cases[] = {
      {{99.2, 20.0}, {100, 21}},
      {{0, 0}, {1, 1}},
      {{10.999, 14.5}, {11, 15}},
  };
  for (const auto& c : cases) {
    CGSize got = txFittingSizeFromSuggested(c.suggested);
    EXPECT_EQ(got.width, c.reported.width);
    EXPECT_EQ(got.height, c.reported.height);
  }
  // The real path reports what the framesetter suggests, rounded the same way.
  auto s = text("Hello there, a sentence that wraps over a narrow width");
  setFontName(*s, "Helvetica", 14);
  Range fit;
  // fit receives the range of text that fits; with a 1000-point height the whole string fits, so
  // its length equals the string's.
  CGSize got = sizeConstrainedToSize(*s, CGSizeMake(120, 1000), &fit);
  // Range{0, 0} asks for the whole string, and the expected sizes apply the same floor(x + 1) to
  // this raw suggestion.
  CGSize suggested = CTFramesetter::create(*s)->suggestFrameSizeWithConstraints(Range{0, 0}, CGSizeMake(120, 1000));
  EXPECT_EQ(got.width, std::floor(suggested.width + 1));
  EXPECT_EQ(got.height, std::floor(suggested.height + 1));
  EXPECT_GT(got.height, 30) << "wraps to several lines";
  EXPECT_EQ(fit.length, s->length());
}

TEST(AttributedFonts, BoldOverHalfBoldTextWalksFontRunByFontRun) {
  auto s = text("abcdef");
  // Two font runs with different faces and sizes: indices 0 to 2 are regular at 12 points and 3 to
  // 5 bold at 20 points, so the bold check differs by run.
  setFontName(*s, "Helvetica", 12, Range{0, 3});
  setFontName(*s, "Helvetica-Bold", 20, Range{3, 3});
  EXPECT_FALSE(textIsBoldAtIndex(*s, 0));
  EXPECT_TRUE(textIsBoldAtIndex(*s, 3));

  // Bolding across both runs must keep each run's point size, so the face is replaced per run
  // rather than one font being set over the whole range.
  setTextBold(*s, true, Range{0, 6});
  for (std::size_t i : {0u, 2u, 3u, 5u}) EXPECT_TRUE(textIsBoldAtIndex(*s, i)) << i;
  // Each run keeps its own size: the change went run by run.
  EXPECT_EQ(fontAtIndex(*s, 0)->pointSize(), 12);
  EXPECT_EQ(fontAtIndex(*s, 5)->pointSize(), 20);

  // Range{1, 4} covers indices 1 through 4 and splits both runs; 0 and 5 lie outside it and stay
  // bold.
  setTextBold(*s, false, Range{1, 4});
  EXPECT_TRUE(textIsBoldAtIndex(*s, 0));
  EXPECT_FALSE(textIsBoldAtIndex(*s, 1));
  EXPECT_FALSE(textIsBoldAtIndex(*s, 4));
  EXPECT_TRUE(textIsBoldAtIndex(*s, 5));
}

TEST(AttributedFonts, TextWithoutAFontTakesTheLabelFontAndSystemFacesUseTheFinders) {
  auto s = text("plain");
  EXPECT_FALSE(textIsBoldAtIndex(*s, 0));
  // The string has no font attribute, yet after setTextBold a font exists at index 0, so bolding
  // starts from a default font when none is set.
  setTextBold(*s, true, Range{0, 5});
  ASSERT_NE(fontAtIndex(*s, 0), nullptr);
  EXPECT_TRUE(textIsBoldAtIndex(*s, 0));

  auto sys = text("system");
  setFontName(*sys, ".HelveticaNeueUI", 15);
  // Italicising a face whose name starts with a dot must still give an italic font at the same
  // 15-point size.
  setTextItalics(*sys, true, Range{0, 6});
  ASSERT_NE(fontAtIndex(*sys, 0), nullptr);
  EXPECT_TRUE(fontAtIndex(*sys, 0)->isItalic());
  EXPECT_EQ(fontAtIndex(*sys, 0)->pointSize(), 15);

  // Each row gives the name the finders must return when turning bold or italic on or off. The two
  // traits combine: removing bold from BoldItalic keeps Italic, and adding italic to Bold gives
  // BoldItalic.
  struct Row {
    const char* name;
    const char* boldYes;
    const char* boldNo;
    const char* italicYes;
    const char* italicNo;
  } rows[] = {
      {".HelveticaNeueUI", ".HelveticaNeueUI-Bold", ".HelveticaNeueUI", ".HelveticaNeueUI-Italic", ".HelveticaNeueUI"},
      {".HelveticaNeueUI-Bold", ".HelveticaNeueUI-Bold", ".HelveticaNeueUI", ".HelveticaNeueUI-BoldItalic",
       ".HelveticaNeueUI-Bold"},
      {".HelveticaNeueUI-Italic", ".HelveticaNeueUI-BoldItalic", ".HelveticaNeueUI-Italic", ".HelveticaNeueUI-Italic",
       ".HelveticaNeueUI"},
      {".HelveticaNeueUI-BoldItalic", ".HelveticaNeueUI-BoldItalic", ".HelveticaNeueUI-Italic",
       ".HelveticaNeueUI-BoldItalic", ".HelveticaNeueUI-Bold"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(txBoldFontFinder(r.name, true), r.boldYes) << r.name;
    EXPECT_EQ(txBoldFontFinder(r.name, false), r.boldNo) << r.name;
    EXPECT_EQ(txItalicFontFinder(r.name, true), r.italicYes) << r.name;
    EXPECT_EQ(txItalicFontFinder(r.name, false), r.italicNo) << r.name;
  }
  // A name outside the table gives nullopt rather than a guessed name.
  EXPECT_EQ(txBoldFontFinder("Helvetica", true), std::nullopt);
}

TEST(AttributedStyles, UnderlineKernColourAndLink) {
  auto s = text("link here");
  // A style of 0 is still stored as a number attribute spanning exactly the set range, yet it does
  // not count as underlined; only a nonzero style does.
  setTextUnderlineStyle(*s, 0, Range{0, 4});
  Range r;
  Value u = s->attributeAtIndex(kCTUnderlineStyleAttributeName, 0, &r);
  ASSERT_TRUE(u.isNumber()) << "a zero style still leaves the attribute";
  EXPECT_EQ(u.asNumber()->asInt64(), 0);
  EXPECT_EQ(r, (Range{0, 4}));
  EXPECT_FALSE(textIsUnderlinedAtIndex(*s, 0));
  setTextUnderlineStyle(*s, 0x10000 | 1, Range{0, 4});
  EXPECT_TRUE(textIsUnderlinedAtIndex(*s, 0));
  // The combined value reads back exactly as it was set, so the getter returns the stored bits and
  // does not reduce them.
  EXPECT_EQ(textUnderlineStyleAtIndex(*s, 0), 0x10001);

  // Setting spacing twice over the same range replaces the kern value rather than adding to it:
  // 2.0 then 3.5 reads 3.5.
  setCharacterSpacing(*s, 2.0, Range{0, 4});
  setCharacterSpacing(*s, 3.5, Range{0, 4});
  EXPECT_EQ(s->attributeAtIndex(kCTKernAttributeName, 1).asNumber()->asDouble(), 3.5);

  // Range{5, 4} covers the second word only; index 0 has no colour attribute, so the getter gives
  // nullptr and not a default colour.
  setTextColor(*s, *UIColor::redColor(), Range{5, 4});
  EXPECT_TRUE(textColorAtIndex(*s, 6)->isEqual(*UIColor::redColor()));
  EXPECT_EQ(textColorAtIndex(*s, 0), nullptr);

  setLink(*s, Url::URLWithString("http://example.com/a"), Range{0, 4});
  Range linkRange;
  // linkRange receives the whole extent of the link attribute, not just the index that was
  // queried.
  auto link = linkAtIndex(*s, 2, &linkRange);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->absoluteString(), "http://example.com/a");
  EXPECT_EQ(linkRange, (Range{0, 4}));
  // Passing nullopt removes the link, so the lookup at index 2 finds nothing.
  setLink(*s, std::nullopt, Range{0, 4});
  EXPECT_FALSE(linkAtIndex(*s, 2));
}

TEST(AttributedParagraphs, AlignmentChangesEveryStyleInTheRangeAndKeepsTheirOtherSettings) {
  auto s = text("first\nsecond");
  TXParagraphStyle a;
  a.lineSpacing = 5;
  TXParagraphStyle b;
  b.headIndent = 7;
  b.textAlignment = CTTextAlignment::Right;
  // Two paragraphs with different styles: the first sets only lineSpacing 5, the second headIndent
  // 7 and right alignment.
  setParagraphStyle(*s, a, Range{0, 6});
  setParagraphStyle(*s, b, Range{6, 6});
  // A style built without setting textAlignment reads as Natural.
  EXPECT_EQ(textAlignmentAtIndex(*s, 0), CTTextAlignment::Natural);

  // Alignment and break mode go into each paragraph style in Range{0, 12} separately. Afterwards
  // the first still has lineSpacing 5 and headIndent 0 and the second headIndent 7, so no single
  // style was copied across the range.
  setTextAlignment(*s, CTTextAlignment::Center, CTLineBreakMode::CharWrapping, Range{0, 12});
  TXParagraphStyle first = paragraphStyleAtIndex(*s, 0);
  TXParagraphStyle second = paragraphStyleAtIndex(*s, 8);
  EXPECT_EQ(first.textAlignment, CTTextAlignment::Center);
  EXPECT_EQ(second.textAlignment, CTTextAlignment::Center);
  EXPECT_EQ(first.lineBreakMode, CTLineBreakMode::CharWrapping);
  EXPECT_EQ(second.lineBreakMode, CTLineBreakMode::CharWrapping);
  EXPECT_EQ(first.lineSpacing, 5);
  EXPECT_EQ(first.headIndent, 0);
  EXPECT_EQ(second.headIndent, 7);
  EXPECT_EQ(second.lineSpacing, 0);
  EXPECT_EQ(lineBreakModeAtIndex(*s, 8), CTLineBreakMode::CharWrapping);

  // Text without a style reads the defaults.
  auto plain = text("x");
  // With no paragraph style attribute, the getters fall back to Natural alignment and
  // WordWrapping.
  EXPECT_EQ(textAlignmentAtIndex(*plain, 0), CTTextAlignment::Natural);
  EXPECT_EQ(lineBreakModeAtIndex(*plain, 0), CTLineBreakMode::WordWrapping);
}

TEST(AttributedParagraphs, DefaultStyleRoundTripsToTheDefaultTextStyle) {
  // The default TXParagraphStyle converts to a CTParagraphStyle equal to one made with no
  // settings, so the defaults add no explicit entries.
  auto made = TXParagraphStyle::defaultParagraphStyle().createCTParagraphStyle();
  auto empty = CTParagraphStyle::create(nullptr, 0);
  EXPECT_TRUE(made->isEqual(*empty));

  // Every field gets a distinct non-default value, so a field dropped or swapped by the round trip
  // through the CT style, or by copy(), shows up as a mismatch.
  TXParagraphStyle all;
  all.lineSpacing = 1;
  all.paragraphSpacing = 2;
  all.textAlignment = CTTextAlignment::Justified;
  all.lineBreakMode = CTLineBreakMode::TruncatingMiddle;
  all.firstLineHeadIndent = 3;
  all.headIndent = 4;
  all.tailIndent = -5;
  all.baseWritingDirection = 1;
  all.minimumLineHeight = 6;
  all.maximumLineHeight = 7;
  all.lineHeightMultiple = 1.5;
  all.paragraphSpacingBefore = 8;
  auto ct = all.createCTParagraphStyle();
  EXPECT_EQ(TXParagraphStyle(ct.get()), all);
  EXPECT_EQ(all.copy(), all);
}

TEST(TextGeometry, FlippingAndModeConversions) {
  // Flipping keeps x and the size and mirrors y inside the bounds: 100 - 10 - 20 = 70.
  CGRect r = rectFlippedInBounds(CGRectMake(10, 10, 50, 20), CGRectMake(0, 0, 100, 100));
  EXPECT_EQ(r.origin.x, 10);
  EXPECT_EQ(r.origin.y, 70);
  EXPECT_EQ(r.size.width, 50);
  EXPECT_EQ(r.size.height, 20);
  // Label modes 0 through 5 map to the CT mode with the same integer value; anything outside that
  // range, such as 6 or -1, falls back to WordWrapping.
  for (int m = 0; m <= 5; ++m) EXPECT_EQ(static_cast<int>(ctLineBreakModeForLabelMode(m)), m);
  EXPECT_EQ(ctLineBreakModeForLabelMode(6), CTLineBreakMode::WordWrapping);
  EXPECT_EQ(ctLineBreakModeForLabelMode(-1), CTLineBreakMode::WordWrapping);
  EXPECT_EQ(ctTextAlignmentForLabelAlignment(NSTextAlignment::Center), CTTextAlignment::Center);
  EXPECT_EQ(ctTextAlignmentForLabelAlignment(NSTextAlignment::Right), CTTextAlignment::Right);
}

TEST(TextGeometry, RunAndLineRectanglesFollowTheLaidOutText) {
  auto s = text("ab cd");
  setFontName(*s, "Helvetica", 20);
  setTextColor(*s, *UIColor::redColor(), Range{3, 2});  // a second run
  // A 300 by 100 frame is wide enough to keep five 20-point characters on one line, which the
  // index checks below rely on.
  auto frame = CTFramesetter::create(*s)->createFrame(Range{0, 0}, CGRectMake(0, 0, 300, 100));
  ASSERT_EQ(frame->lines().size(), 1u);
  const CTLine& line = *frame->lines()[0];
  CGPoint origin = frame->lineOrigins()[0];
  CGRect lineRect = typographicRectOfLine(line, origin);
  EXPECT_GT(lineRect.size.width, 20);
  // A line's typographic height is ascent plus descent, matched to the font's within half a point.
  EXPECT_NEAR(lineRect.size.height, fontAtIndex(*s, 0)->ascent() + fontAtIndex(*s, 0)->descent(), 0.5);
  ASSERT_GE(line.glyphRuns().size(), 2u);
  const CTRun& last = line.glyphRuns().back();
  // The last run covers indices 3 and 4, so it meets {4, 1} but not {0, 3}; the line covers 0 to
  // 4, so {5, 3}, starting at its end, misses it.
  EXPECT_TRUE(runRangeIntersectsRange(last, Range{4, 1}));
  EXPECT_FALSE(runRangeIntersectsRange(last, Range{0, 3}));
  EXPECT_TRUE(lineRangeIntersectsRange(line, Range{4, 3}));
  EXPECT_FALSE(lineRangeIntersectsRange(line, Range{5, 3}));
  CGRect runRect = typographicRectOfRun(last, line, origin);
  // The run's left edge is the line origin plus the caret offset of its first character, index 3.
  EXPECT_NEAR(runRect.origin.x, origin.x + line.offsetForStringIndex(3), 1e-9);
  EXPECT_NEAR(CGRectGetMaxX(runRect), CGRectGetMaxX(lineRect), 0.5);
  // The image bounds may differ slightly from the typographic box across x, hence the 2-point
  // tolerances, but they share its height.
  CGRect image = imageRectOfRun(last, line, origin, Range{0, 0});
  EXPECT_GE(image.origin.x, runRect.origin.x - 2);
  EXPECT_LE(image.size.width, runRect.size.width + 2);
  EXPECT_EQ(image.size.height, runRect.size.height);
}

}  // namespace
