/*
 * Tests font lookup and text measurement: how font names map to families, traits and metrics,
 * copying fonts with changed traits, and measuring strings with sizeWithFont, measureLines and
 * boundingRectWithSize across samples, widths, heights, line limits and line-break modes.
 * measureLines returns a TextBlock of lines, each with a range, width, truncation flag and shown
 * text, plus a total size and fit range; sizeWithFont gives the size rounded up to whole points.
 * Several tests install FixedMetricTextMeasurer through ScopedTextMeasurer so sizes become exact.
 * The last tests check that concurrent and repeated layouts give consistent sizes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/StringDrawing.h"

using namespace platform;

namespace {

// The size check comes first so the offset s.size() - tail.size() can never wrap below zero.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// When head is longer than s, compare sees the strings differ and returns non-zero, so the result
// is false.
bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// The ellipsis in UTF-8, matched against the byte strings in displayedText.
const std::string kEllipsis = "\u2026";

struct Sample {
  const char* name;
  std::string text;
};

// A function-local static is built once, and C++ makes that first build thread-safe; the
// concurrency test reads it from several threads.
const std::vector<Sample>& samples() {
  // Every sample is wider than 200 points in Helvetica 15 (asserted below), so each width and mode
  // must wrap.
  static const std::vector<Sample> s = {
      {"english", "The quick brown fox jumps over the lazy dog while the cat sleeps on the warm windowsill."},
      {"chinese", "员工自助服务让每一位员工都能随时查看工资单、提交证明申请并阅读公司新闻。"},
      {"mixed", "Vantor 员工 self-service 客户端 shows news 新闻 and pay slips 工资单 every month."},
      {"emoji", "Good morning 😀 have a great day 👍🏽 and see you at lunch 🍜 today!"},
      {"long words",
       "Pneumonoultramicroscopicsilicovolcanoconiosis supercalifragilisticexpialidocious "
       "antidisestablishmentarianism"},
  };
  return s;
}

// All six modes; the loops below split them into truncating and non-truncating groups.
const NSLineBreakMode kModes[] = {NSLineBreakMode::WordWrapping,   NSLineBreakMode::CharWrapping,
                                  NSLineBreakMode::Clipping,       NSLineBreakMode::TruncatingHead,
                                  NSLineBreakMode::TruncatingTail, NSLineBreakMode::TruncatingMiddle};

// Only the head, tail and middle modes add an ellipsis; the other three keep cut text unmarked.
bool isTruncating(NSLineBreakMode m) {
  return m == NSLineBreakMode::TruncatingHead || m == NSLineBreakMode::TruncatingTail ||
         m == NSLineBreakMode::TruncatingMiddle;
}

}  // namespace

TEST(Fonts, NamesMapToFamiliesAndTraits) {
  struct Case {
    const char* name;
    const char* family;
    std::uint32_t traits;
    int weight;
  } cases[] = {
      {"Helvetica", "Helvetica", 0, 400},
      {"Helvetica-Bold", "Helvetica", kCTFontBoldTrait, 700},
      {"Helvetica-Oblique", "Helvetica", kCTFontItalicTrait, 400},
      {"Helvetica-BoldOblique", "Helvetica", kCTFontBoldTrait | kCTFontItalicTrait, 700},
      {"HelveticaNeue", "Helvetica Neue", 0, 400},
      {"HelveticaNeue-Light", "Helvetica Neue", 0, 300},
      {"HelveticaNeue-Medium", "Helvetica Neue", 0, 500},
      {"HelveticaNeue-UltraLight", "Helvetica Neue", 0, 200},
      {"HelveticaNeue-Bold", "Helvetica Neue", kCTFontBoldTrait, 700},
      {".HelveticaNeueUI-Bold", ".Helvetica NeueUI", kCTFontBoldTrait, 700},
      {"DejaVu Sans", "DejaVu Sans", 0, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = CTFont::create(c.name, 15);
    ASSERT_TRUE(f);
    // Both the font name and the PostScript name come back exactly as requested, including the
    // leading dot of the UI name.
    EXPECT_EQ(f->fontName(), c.name);
    EXPECT_EQ(f->postScriptName(), c.name);
    EXPECT_EQ(f->familyName(), c.family);
    EXPECT_EQ(f->symbolicTraits(), c.traits);
    EXPECT_EQ(f->weight(), c.weight);
    EXPECT_EQ(f->pointSize(), 15);
    EXPECT_GT(f->ascender(), 0);
    EXPECT_LT(f->descender(), 0);
    // The descender is negative, so subtracting it adds the descent: line height is ascent plus
    // descent plus leading.
    EXPECT_NEAR(f->lineHeight(), f->ascender() - f->descender() + f->leading(), 1e-9);
  }
  // An unknown family, an unknown style suffix and an empty name all give nullptr instead of a
  // fallback font.
  EXPECT_EQ(CTFont::create("NoSuchFamily", 12), nullptr);
  EXPECT_EQ(CTFont::create("Helvetica-Wobbly", 12), nullptr);
  EXPECT_EQ(CTFont::create("", 12), nullptr);
  // A point size of 0 and, below, a NaN size both become 12.
  EXPECT_EQ(CTFont::create("Helvetica", 0)->pointSize(), 12);
  EXPECT_EQ(CTFont::uiFont(10, 0)->fontName(), ".HelveticaNeueUI");
  EXPECT_EQ(CTFont::uiFont(10, 0)->pointSize(), 17);
  EXPECT_EQ(CTFont::uiFont(3, 20)->fontName(), ".HelveticaNeueUI-Bold");
  EXPECT_EQ(CTFont::create("Helvetica", std::nan(""))->pointSize(), 12);
}

TEST(Fonts, CopiesWithChangedTraits) {
  struct Case {
    const char* from;
    std::uint32_t traits, mask;
    const char* to;
  } cases[] = {
      {"Helvetica", kCTFontBoldTrait, kCTFontBoldTrait, "Helvetica-Bold"},
      {"Helvetica-Bold", 0, kCTFontBoldTrait, "Helvetica"},
      {"Helvetica-Bold", kCTFontItalicTrait, kCTFontItalicTrait, "Helvetica-BoldOblique"},
      {"HelveticaNeue-Light", kCTFontItalicTrait, kCTFontItalicTrait, "HelveticaNeue-LightItalic"},
      {"HelveticaNeue-Light", kCTFontBoldTrait, kCTFontBoldTrait, "HelveticaNeue-Bold"},
      {"HelveticaNeue-Light", 0, kCTFontBoldTrait, "HelveticaNeue-Light"},  // not bold: weight kept
      {".HelveticaNeueUI", kCTFontBoldTrait | kCTFontItalicTrait, 3, ".HelveticaNeueUI-BoldItalic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto f = CTFont::create(c.from, 13)->copyWithSymbolicTraits(c.traits, c.mask);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fontName(), c.to);
    EXPECT_EQ(f->pointSize(), 13);
    // Only the masked bits must match; traits outside the mask may differ.
    EXPECT_EQ(f->symbolicTraits() & c.mask, c.traits & c.mask);
  }
  auto big = CTFont::create("Helvetica-Bold", 10)->fontWithSize(20);
  EXPECT_EQ(big->fontName(), "Helvetica-Bold");
  // Metrics scale linearly: doubling the size from 10 to 20 doubles the line height.
  EXPECT_NEAR(big->lineHeight(), 2 * CTFont::create("Helvetica-Bold", 10)->lineHeight(), 1e-6);
  // The default font is Helvetica at 12 points, so a 13-point font is not equal to it.
  EXPECT_TRUE(CTFont::create("Helvetica", 12)->isEqual(*CTFont::defaultFont()));
  EXPECT_FALSE(CTFont::create("Helvetica", 13)->isEqual(*CTFont::defaultFont()));
}

// Every sample, single line and wrapped at 100 and 200 points with each mode.
TEST(Measure, TableOfStringsWidthsAndModes) {
  auto font = CTFont::create("Helvetica", 15);
  const CGFloat lh = font->lineHeight();
  for (const auto& sample : samples()) {
    SCOPED_TRACE(sample.name);
    CGSize single = sizeWithFont(sample.text, *font);
    EXPECT_GT(single.width, 200);
    // A single line's height is the line height rounded up to a whole point.
    EXPECT_EQ(single.height, std::ceil(lh));

    for (CGFloat width : {100.0, 200.0}) {
      for (NSLineBreakMode mode : kModes) {
        SCOPED_TRACE("width " + std::to_string(width) + " mode " + std::to_string(static_cast<int>(mode)));
        // Unbounded height: every mode wraps, nothing is truncated.
        TextBlock all = measureLines(sample.text, *font, {width, 0}, mode);
        ASSERT_GE(all.lines.size(), 2u);
        // measureLines reports the unrounded height, exactly lines times line height.
        EXPECT_NEAR(all.size.height, all.lines.size() * lh, 1e-6);
        EXPECT_GT(all.size.width, 0);
        EXPECT_LE(all.size.width, width + 1e-6);
        // With no height limit the whole text fits, counted in UTF-16 units.
        EXPECT_EQ(all.fitRange.length, utf16Length(sample.text));
        std::size_t expectedStart = 0;
        for (const auto& line : all.lines) {
          EXPECT_EQ(line.range.location, expectedStart);
          EXPECT_FALSE(line.truncated);
          EXPECT_LE(line.width, width + 1e-6);
          expectedStart = line.range.end();
        }
        EXPECT_EQ(expectedStart, utf16Length(sample.text));
        CGSize rounded = sizeWithFont(sample.text, *font, {width, 0}, mode);
        // Subtracting 1e-9 keeps floating error from pushing ceil up a point: if lines * lh came
        // out as 54.0000000001, ceil would give 55, but the test expects 54.
        EXPECT_EQ(rounded.height, std::ceil(all.lines.size() * lh - 1e-9));
        EXPECT_EQ(rounded.width, std::ceil(all.size.width - 1e-9));

        // Two lines' worth of height: two lines, the last one truncated in truncation modes.
        TextBlock two = measureLines(sample.text, *font, {width, 2 * lh + 1}, mode);
        ASSERT_EQ(two.lines.size(), 2u);
        EXPECT_NEAR(two.size.height, 2 * lh, 1e-6);
        const MeasuredLine& last = two.lines.back();
        if (isTruncating(mode)) {
          EXPECT_TRUE(last.truncated);
          EXPECT_LE(last.width, width + 1e-6);
          if (mode == NSLineBreakMode::TruncatingTail) {
            EXPECT_TRUE(endsWith(last.displayedText, kEllipsis)) << last.displayedText;
          }
          if (mode == NSLineBreakMode::TruncatingHead) {
            EXPECT_TRUE(startsWith(last.displayedText, kEllipsis)) << last.displayedText;
          }
          if (mode == NSLineBreakMode::TruncatingMiddle) {
            EXPECT_NE(last.displayedText.find(kEllipsis), std::string::npos);
            EXPECT_FALSE(endsWith(last.displayedText, kEllipsis));
          }
          // In truncating modes the last line stands for the rest of the text, so the fit range
          // still covers the whole string.
          EXPECT_EQ(two.fitRange.length, utf16Length(sample.text));
        } else {
          EXPECT_FALSE(last.truncated);
          EXPECT_EQ(last.displayedText.find(kEllipsis), std::string::npos);
          // Without truncation the text past the second line is cut off, so the fit range is
          // shorter than the text.
          EXPECT_LT(two.fitRange.length, utf16Length(sample.text));
          // The first line breaks the same way whether or not the height is limited.
          EXPECT_EQ(two.lines[0].displayedText, all.lines[0].displayedText);
        }
      }
    }
  }
}

TEST(Measure, WordWrapKeepsWordsAndCharWrapFillsLines) {
  auto font = CTFont::create("Helvetica", 15);
  std::string text = "alpha beta gamma delta epsilon zeta eta theta iota kappa";
  TextBlock words = measureLines(text, *font, {120, 0}, NSLineBreakMode::WordWrapping);
  for (const auto& line : words.lines) {
    // word wrap breaks only after a space (or at the very end)
    std::size_t end = line.range.end();
    // The last line may end anywhere; every other line must end just after a space.
    if (end < utf16Length(text)) {
      EXPECT_EQ(characterAtIndex(text, end - 1), u' ') << line.displayedText;
    }
  }
  TextBlock chars = measureLines(text, *font, {120, 0}, NSLineBreakMode::CharWrapping);
  // Breaking inside words fills each line at least as far, so char wrapping never needs more
  // lines.
  EXPECT_LE(chars.lines.size(), words.lines.size());
  bool brokeInsideWord = false;
  for (const auto& line : chars.lines) {
    std::size_t end = line.range.end();
    // A break inside a word has a non-space both just before and at the break point.
    if (end < utf16Length(text) && characterAtIndex(text, end - 1) != u' ' && characterAtIndex(text, end) != u' ') {
      brokeInsideWord = true;
    }
  }
  EXPECT_TRUE(brokeInsideWord);
}

TEST(Measure, NewlinesStartLinesAndEmptyTextHasOneLine) {
  auto font = CTFont::create("HelveticaNeue", 14);
  const CGFloat lh = font->lineHeight();
  EXPECT_EQ(sizeWithFont("one\ntwo\nthree", *font).height, std::ceil(3 * lh - 1e-9));
  // "\r\n" counts as one break, so "one", an empty line and "three" make three lines, like the
  // "\n" version.
  EXPECT_EQ(sizeWithFont("one\r\n\r\nthree", *font).height, std::ceil(3 * lh - 1e-9));
  EXPECT_EQ(sizeWithFont("", *font), (CGSize{0, 0}));
  // Empty text gives zero size and no lines at all, yet a height below one line still keeps the
  // first line.
  EXPECT_TRUE(measureLines("", *font, {100, 0}, NSLineBreakMode::WordWrapping).lines.empty());
  // A height below one line still reports the first line.
  EXPECT_EQ(sizeWithFont("some words that wrap around", *font, {60, 3}).height, std::ceil(lh));
}

TEST(Measure, BoundingRectOptions) {
  auto font = CTFont::create("Helvetica", 16);
  Attributes a{{kCTFontAttributeName, font}};
  std::string text = "Bounding rectangles wrap only with the line fragment origin option";
  // Option 0 lays out one line relative to the baseline: the rect starts at -ascender and is not
  // wrapped, so it is wider than 100.
  CGRect one = boundingRectWithSize(text, {100, 0}, 0, a);
  EXPECT_NEAR(one.origin.y, -font->ascender(), 1e-9);
  EXPECT_GT(one.size.width, 100);
  CGRect wrapped = boundingRectWithSize(text, {100, 0}, NSStringDrawingUsesLineFragmentOrigin, a);
  CGRect leading =
      boundingRectWithSize(text, {100, 0}, NSStringDrawingUsesLineFragmentOrigin | NSStringDrawingUsesFontLeading, a);
  EXPECT_LE(wrapped.size.width, 100);
  // Rounding the height over the line height gives the line count.
  int lines = static_cast<int>(std::lround(leading.size.height / font->lineHeight()));
  EXPECT_GE(lines, 3);
  EXPECT_NEAR(leading.size.height, lines * font->lineHeight(), 1e-6);
  // Without the font-leading option each line counts only ascender minus descender.
  EXPECT_NEAR(wrapped.size.height, lines * (font->ascender() - font->descender()), 1e-6);
}

TEST(Measure, FixedMetricMeasurerGivesExactSizes) {
  // The fixed measurer stays in force until fixed goes out of scope at the end of the test.
  ScopedTextMeasurer fixed(std::make_shared<FixedMetricTextMeasurer>());
  auto font = CTFont::create("Helvetica", 10);
  EXPECT_EQ(font->lineHeight(), 10);
  EXPECT_EQ(font->ascender(), 8);
  // Fixed metrics at size 10: "abcd" is 20 wide, 5 per Latin letter; three CJK characters are 30,
  // 10 each; "a😀" is 5 + 10 = 15, so the surrogate pair counts as one wide character.
  EXPECT_EQ(sizeWithFont("abcd", *font), (CGSize{20, 10}));
  EXPECT_EQ(sizeWithFont("工资单", *font), (CGSize{30, 10}));
  EXPECT_EQ(sizeWithFont("a😀", *font), (CGSize{15, 10}));
  // "aaaa bbbb cccc" at 50: two words (45 wide with the space) per line at most.
  TextBlock b = measureLines("aaaa bbbb cccc", *font, {50, 0}, NSLineBreakMode::WordWrapping);
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[0].displayedText, "aaaa bbbb ");
  // The trailing space is in the displayed text but not in the width of 45.
  EXPECT_EQ(b.lines[0].width, 45);
  // Two lines of 10 points give a total height of 20.
  EXPECT_EQ(b.size, (CGSize{45, 20}));
  // A height of 10 holds one line, so the rest is truncated into that line with an ellipsis.
  TextBlock t = measureLines("aaaa bbbb cccc dddd", *font, {50, 10}, NSLineBreakMode::TruncatingTail);
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_TRUE(t.lines[0].truncated);
  EXPECT_TRUE(endsWith(t.lines[0].displayedText, kEllipsis));
}

TEST(Measure, LineLimitTruncatesTheLastKeptLine) {
  auto font = CTFont::create("Helvetica", 15);
  std::string text = samples()[0].text;
  // The last argument caps the number of lines; in TruncatingTail mode the last kept line gets the
  // ellipsis.
  TextBlock two = measureLines(text, *font, {150, 0}, NSLineBreakMode::TruncatingTail, 2);
  ASSERT_EQ(two.lines.size(), 2u);
  EXPECT_TRUE(two.lines[1].truncated);
  EXPECT_TRUE(endsWith(two.lines[1].displayedText, kEllipsis));
  EXPECT_NEAR(two.size.height, 2 * font->lineHeight(), 1e-6);
  // Under WordWrapping the line cap drops the later lines but does not mark the kept line
  // truncated.
  TextBlock one = measureLines(text, *font, {150, 0}, NSLineBreakMode::WordWrapping, 1);
  ASSERT_EQ(one.lines.size(), 1u);
  EXPECT_FALSE(one.lines[0].truncated);

  ScopedTextMeasurer fixed(std::make_shared<FixedMetricTextMeasurer>());
  TextBlock f = measureLines("aaaa bbbb cccc dddd", *CTFont::create("Helvetica", 10), {50, 0},
                             NSLineBreakMode::TruncatingTail, 1);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].truncated);
}

// Input that a caller may pass by mistake or on purpose: nothing crashes, sizes stay finite.
TEST(Measure, HostileInputsGiveFiniteSizes) {
  auto font = CTFont::create("Helvetica", 15);
  // The explicit length keeps the embedded NUL and the "b" after it in the string.
  std::string withNul("a\0b", 3);
  std::u16string lone = u"x";
  // 0xD800 is a high surrogate with no low surrogate after it.
  lone += static_cast<char16_t>(0xD800);
  lone += u"y";
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // NaN, infinite, negative, huge and tiny sizes are each combined with every text below.
  for (CGSize size : {CGSize{nan, nan}, CGSize{inf, inf}, CGSize{-5, -5}, CGSize{1e300, 1e300}, CGSize{0.01, 0.01}}) {
    // The texts are an embedded NUL, one 2000-character word, newlines only, and bytes that are
    // not valid UTF-8.
    for (const std::string& text : {withNul, std::string(2000, 'W'), std::string("\n\n\n"), std::string("\xff\xfe")}) {
      CGSize s = sizeWithFont(text, *font, size, NSLineBreakMode::TruncatingMiddle);
      EXPECT_TRUE(std::isfinite(s.width) && std::isfinite(s.height));
      // Even degenerate sizes report a positive height.
      EXPECT_GT(s.height, 0);
    }
    NSAttributedString loneText(lone, {{kCTFontAttributeName, font}});
    CGRect r = boundingRectWithSize(loneText, size, NSStringDrawingUsesLineFragmentOrigin);
    EXPECT_TRUE(std::isfinite(r.size.width));
  }
  // Indents, spacing and multiple are set to huge, infinite or NaN values; the bounding rect must
  // still be finite.
  ParagraphSettings wild;
  wild.headIndent = 1e300;
  wild.firstLineHeadIndent = -1e300;
  wild.tailIndent = nan;
  wild.lineSpacing = inf;
  wild.lineHeightMultiple = nan;
  auto s = NSMutableAttributedString::create("indent and spacing out of range", {{kCTFontAttributeName, font}});
  s->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(wild), {0, s->length()});
  s->addAttribute(kCTKernAttributeName, 1e200, {0, 3});
  CGRect r = boundingRectWithSize(*s, {200, 0}, NSStringDrawingUsesLineFragmentOrigin);
  EXPECT_TRUE(std::isfinite(r.size.width) && std::isfinite(r.size.height));
  auto huge = CTFont::create("Helvetica", 1e12);
  // Point sizes are capped at 10000 or less, so the huge font still measures to a finite width.
  EXPECT_LE(huge->pointSize(), 10000);
  EXPECT_TRUE(std::isfinite(sizeWithFont("big", *huge).width));
}

// Image workers and the main thread may measure text at the same time.
TEST(Measure, ConcurrentMeasuringGivesTheSameSizes) {
  auto font = CTFont::create("HelveticaNeue", 16);
  std::vector<CGSize> expected;
  // The expected sizes are computed before any thread starts, so the threads only read them.
  for (const auto& s : samples()) expected.push_back(sizeWithFont(s.text, *font, {180, 0}));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // Odd threads measure the same font as the expected sizes and compare their results; even
        // threads use the bold face and only add concurrent load.
        auto f = CTFont::create(t % 2 ? "HelveticaNeue" : "HelveticaNeue-Bold", 16);
        for (std::size_t i = 0; i < samples().size(); ++i) {
          CGSize s = sizeWithFont(samples()[i].text, *f, {180, 0});
          // The counter is atomic because several threads may increment it at once.
          if (t % 2 && s != expected[i]) ++mismatches;
        }
      }
    });
  }
  // All threads are joined before the counter is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Labels measure and draw the same text again and again; repeated layouts of one text must
// still follow the box they are asked for and the metrics of the measurer in use.
TEST(Measure, RepeatedLayoutsFollowTheBoxAndTheMeasurer) {
  auto font = CTFont::create("Helvetica", 10);
  const std::string text = samples()[2].text;
  auto ctx = CGContext::createBitmap(400, 200, 8, 0, CGColorSpace::deviceRGB(), kCGImageAlphaPremultipliedFirst);
  ASSERT_TRUE(ctx);
  // A rect of zero height leaves the height free, and drawInRect returns the size it used.
  CGSize narrow = drawInRect(*ctx, text, CGRectMake(0, 0, 100, 0), *font, NSLineBreakMode::WordWrapping,
                             NSTextAlignment::Left, CGColor{0, 0, 0, 1});
  CGSize wide = drawInRect(*ctx, text, CGRectMake(0, 0, 300, 0), *font, NSLineBreakMode::WordWrapping,
                           NSTextAlignment::Left, CGColor{0, 0, 0, 1});
  EXPECT_GT(narrow.height, wide.height);
  // Repeating the narrow layout after the wide one must return the narrow size again.
  EXPECT_EQ(drawInRect(*ctx, text, CGRectMake(0, 0, 100, 0), *font, NSLineBreakMode::WordWrapping,
                       NSTextAlignment::Left, CGColor{0, 0, 0, 1}),
            narrow);
  // The final argument limits the layout to one line.
  CGSize oneLine = drawInRect(*ctx, text, CGRectMake(0, 0, 100, 0), *font, NSLineBreakMode::WordWrapping,
                              NSTextAlignment::Left, CGColor{0, 0, 0, 1}, 1);
  EXPECT_LT(oneLine.height, narrow.height);
  {
    // Line heights come from the measurer's metrics: 10 points a line with fixed metrics.
    ScopedTextMeasurer fixed(std::make_shared<FixedMetricTextMeasurer>());
    CGSize again = drawInRect(*ctx, text, CGRectMake(0, 0, 100, 0), *font, NSLineBreakMode::WordWrapping,
                              NSTextAlignment::Left, CGColor{0, 0, 0, 1});
    // Every height is a multiple of 10 under the fixed metrics of 10 points per line.
    EXPECT_EQ(std::fmod(again.height, 10.0), 0) << again.height;
    EXPECT_NE(again.height, narrow.height);
  }
  // Once the fixed measurer's scope ends, the default metrics come back and the narrow size
  // matches again.
  EXPECT_EQ(drawInRect(*ctx, text, CGRectMake(0, 0, 100, 0), *font, NSLineBreakMode::WordWrapping,
                       NSTextAlignment::Left, CGColor{0, 0, 0, 1}),
            narrow);
}
