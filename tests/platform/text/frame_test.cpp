#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"
#include "platform/text/CTFramesetter.h"
#include "platform/text/StringDrawing.h"
#include "platform/text/TextLayout.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

const char* kParagraph =
    "Tollivance 员工自助服务 brings company news, pay slips and certificate requests together. "
    "每月的工资单都可以在这里查看，并保存为图片。Links like http://vantor.test/news open in the browser.";

std::shared_ptr<NSAttributedString> paragraph(CGFloat size = 16) {
  auto s = NSMutableAttributedString::create(kParagraph, {{kCTFontAttributeName, CTFont::create("Helvetica", size)}});
  s->addAttribute(kCTFontAttributeName, CTFont::create("Helvetica-Bold", size), {0, 10});
  s->addAttribute(kCTForegroundColorAttributeName, CGColorObject::create({0.1, 0.3, 0.8, 1}), {11, 6});
  return s;
}

}  // namespace

TEST(Frame, LinesRangesOffsetsAndIndexesRoundTrip) {
  auto text = paragraph();
  auto setter = CTFramesetter::create(*text);
  Range fit;
  CGSize size = setter->suggestFrameSizeWithConstraints({0, 0}, {200, 1e9}, &fit);
  EXPECT_EQ(fit, (Range{0, text->length()}));
  EXPECT_LE(size.width, 200);
  auto frame = setter->createFrame({0, 0}, {{0, 0}, {200, size.height}});
  const auto& lines = frame->lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(frame->visibleStringRange(), (Range{0, text->length()}));
  auto origins = frame->lineOrigins();
  std::size_t expected = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CTLine& line = *lines[i];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + line.displayedText());
    Range r = line.stringRange();
    EXPECT_EQ(r.location, expected);
    expected = r.end();
    CGFloat ascent = 0, descent = 0, leading = 0;
    double width = line.typographicBounds(&ascent, &descent, &leading);
    EXPECT_GT(width, 0);
    EXPECT_LE(width - line.trailingWhitespaceWidth(), 200 + 1e-6);
    EXPECT_GT(ascent, 0);
    EXPECT_GT(descent, 0);
    if (i > 0) {  // baselines one line height apart, y up
      EXPECT_NEAR(origins[i - 1].y - origins[i].y, ascent + descent + leading, 1e-6);
    }
    // Runs cover the line in order, with the attributes of their text.
    std::size_t runStart = r.location;
    CGFloat runX = 0;
    for (const auto& run : line.glyphRuns()) {
      EXPECT_EQ(run.stringRange().location, runStart);
      runStart = run.stringRange().end();
      EXPECT_NEAR(run.xOffset(), runX, 1e-6);
      runX += run.typographicBounds({0, 0});
      EXPECT_NEAR(run.xOffset(), line.offsetForStringIndex(run.stringRange().location), 0.01);
      CGRect ink = run.imageBounds({0, 0});
      if (run.glyphCount() > 0 && !CGRectIsNull(ink) && ink.size.width > 0) {
        EXPECT_GE(ink.origin.x, run.xOffset() - 3);
        EXPECT_LE(CGRectGetMaxY(ink), ascent + 4);  // above the baseline within the font's ascent
      }
    }
    EXPECT_NEAR(runX, width, 1e-6);
    // Offsets increase along the line, and a point just right of a character's left edge
    // maps back to that character.
    CGFloat previous = -1;
    for (std::size_t k = r.location; k < r.end(); ++k) {
      if (k > r.location && (text->utf16()[k] & 0xFC00) == 0xDC00) continue;  // second half of a pair
      CGFloat x = line.offsetForStringIndex(k);
      EXPECT_GE(x, previous) << k;
      previous = x;
      CGFloat next = line.offsetForStringIndex(k + 1);
      if (next - x > 1) {
        EXPECT_EQ(line.stringIndexForPosition({x + 0.25 * (next - x), 0}), k);
        EXPECT_EQ(line.stringIndexForPosition({x + 0.75 * (next - x), 0}), k + 1);
      }
    }
    EXPECT_EQ(line.stringIndexForPosition({-50, 0}), r.location);
  }
  EXPECT_EQ(expected, text->length());
  // The bold run carries the bold font.
  const CTRun& first = lines[0]->glyphRuns()[0];
  EXPECT_EQ(first.attributes().get(kCTFontAttributeName).asObject<CTFont>()->fontName(), "Helvetica-Bold");
}

TEST(Frame, HeightLimitsAndTruncationModes) {
  auto text = paragraph()->mutableCopy();
  auto setter = CTFramesetter::create(*text);
  CGFloat lh = CTFont::create("Helvetica", 16)->lineHeight();
  // Room for two lines: the frame holds two, and the fit range stops there.
  Range fit;
  CGSize two = setter->suggestFrameSizeWithConstraints({0, 0}, {200, 2 * lh + 1}, &fit);
  EXPECT_NEAR(two.height, 2 * lh, 1e-6);
  EXPECT_LT(fit.length, text->length());
  auto frame = setter->createFrame({0, 0}, {{0, 0}, {200, 2 * lh + 1}});
  EXPECT_EQ(frame->lines().size(), 2u);
  EXPECT_EQ(frame->visibleStringRange(), fit);
  // Less than a line: no lines at all in a frame.
  EXPECT_TRUE(setter->createFrame({0, 0}, {{0, 0}, {200, lh / 2}})->lines().empty());
  // Truncation keeps the paragraph on one line that ends with the ellipsis.
  ParagraphSettings ps;
  ps.lineBreakMode = CTLineBreakMode::TruncatingTail;
  text->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(ps), {0, text->length()});
  auto truncated = CTFramesetter::create(*text)->createFrame({0, 0}, {{0, 0}, {200, 500}});
  ASSERT_EQ(truncated->lines().size(), 1u);
  const CTLine& line = *truncated->lines()[0];
  EXPECT_TRUE(line.isTruncated());
  std::string shown = line.displayedText();
  EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
  EXPECT_LE(line.typographicBounds(), 200 + 1e-6);
  EXPECT_TRUE(line.glyphRuns().back().isEllipsis());
  // An empty string has no lines.
  EXPECT_TRUE(
      CTFramesetter::create(NSAttributedString(""))->createFrame({0, 0}, {{0, 0}, {100, 100}})->lines().empty());
}

// A Chinese and English paragraph drawn in a rectangle and through a frame, compared with the
// stored reference image.
TEST(Frame, ParagraphScreenshotMatchesReference) {
  const CGSize size{300, 330};
  UIGraphicsBeginImageContextWithOptions(size, true, 2);
  auto ctx = UIGraphicsGetCurrentContext();
  ASSERT_TRUE(ctx);
  ctx->setFillColor({1, 1, 1, 1});
  ctx->fillRect({{0, 0}, size});
  // UIKit drawing, y down.
  auto font = CTFont::create("Helvetica", 15);
  drawInRect(*ctx, kParagraph, {{10, 10}, {280, 150}}, *font, NSLineBreakMode::WordWrapping, NSTextAlignment::Left,
             {0.1, 0.1, 0.1, 1});
  // Core Text drawing: flip the context, lay out a frame in the lower part.
  ctx->saveGState();
  ctx->translateCTM(0, size.height);
  ctx->scaleCTM(1, -1);
  auto frame = CTFramesetter::create(*paragraph(14))->createFrame({0, 0}, {{10, 10}, {280, 150}});
  frame->draw(*ctx);
  ctx->restoreGState();
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  ASSERT_TRUE(image);
  auto png = UIImagePNGRepresentation(*image);
  ASSERT_TRUE(png);
  std::string refPath = tollivance_test::sourceDir() + "/tests/platform/text/fixtures/paragraph.png";
  if (const char* update = std::getenv("TOLLIVANCE_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream out(refPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  auto reference = UIImage::imageWithContentsOfFile(refPath);
  ASSERT_TRUE(reference) << "missing reference " << refPath;
  const auto& a = *image->CGImage();
  const auto& b = *reference->CGImage();
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  std::size_t differing = 0, inked = 0;
  for (std::size_t y = 0; y < a.height(); ++y) {
    for (std::size_t x = 0; x < a.width(); ++x) {
      PixelRGBA p = a.pixelAt(x, y), q = b.pixelAt(x, y);
      if (p.r < 128) ++inked;
      int d = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
      if (d > 40) ++differing;
    }
  }
  EXPECT_GT(inked, a.width() * a.height() / 50) << "hardly any text was drawn";
  EXPECT_LT(differing, a.width() * a.height() / 200) << "see text_paragraph_actual.png in the test's folder";
  if (HasFailure()) {
    std::ofstream out("text_paragraph_actual.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
}

TEST(Frame, ParagraphStylesPlaceLines) {
  auto font = CTFont::create("Helvetica", 12);
  const CGFloat lh = font->lineHeight();
  ParagraphSettings first;
  first.lineSpacing = 5;
  first.paragraphSpacing = 20;
  first.headIndent = 30;
  first.firstLineHeadIndent = 10;
  ParagraphSettings second;
  second.alignment = CTTextAlignment::Right;
  second.minimumLineHeight = 2 * lh;
  auto s = NSMutableAttributedString::create("one two three four five six seven eight nine ten\nright",
                                             {{kCTFontAttributeName, font}});
  std::size_t split = 49;  // after the newline
  s->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(first), {0, split});
  s->addAttribute(kCTParagraphStyleAttributeName, CTParagraphStyle::create(second), {split, s->length() - split});
  auto frame = CTFramesetter::create(*s)->createFrame({0, 0}, {{0, 0}, {150, 400}});
  const auto& lines = frame->lines();
  ASSERT_GE(lines.size(), 3u);
  auto origins = frame->lineOrigins();
  EXPECT_NEAR(origins[0].x, 10, 1e-6);                     // first-line indent
  EXPECT_NEAR(origins[1].x, 30, 1e-6);                     // head indent
  EXPECT_NEAR(origins[0].y - origins[1].y, lh + 5, 1e-6);  // line spacing
  const std::size_t last = lines.size() - 1;
  EXPECT_EQ(lines[last]->displayedText(), "right");
  // right aligned: the line ends at the frame's right edge
  EXPECT_NEAR(origins[last].x + lines[last]->typographicBounds(), 150, 0.01);
  // paragraph spacing, then a line of the minimum height (extra space above the text)
  CGFloat ascent = 0;
  lines[last]->typographicBounds(&ascent);
  EXPECT_NEAR(origins[last - 1].y - origins[last].y, font->descent() + font->leading() + 20 + ascent, 1e-6);
  EXPECT_NEAR(ascent, 2 * lh - font->descent() - font->leading(), 1e-6);
}

// Ink of "Hi" drawn into a white 200x30 context (y down) with each alignment and at a point.
TEST(Drawing, AlignmentAndPointPlaceTheInk) {
  auto font = CTFont::create("Helvetica-Bold", 20);
  auto inkColumns = [&](const std::function<void(CGContext&)>& draw) {
    UIGraphicsBeginImageContextWithOptions({200, 30}, true, 1);
    auto ctx = UIGraphicsGetCurrentContext();
    ctx->setFillColor({1, 1, 1, 1});
    ctx->fillRect({{0, 0}, {200, 30}});
    draw(*ctx);
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    int left = 1000, right = -1, top = 1000;
    for (std::size_t y = 0; y < 30; ++y) {
      for (std::size_t x = 0; x < 200; ++x) {
        if (image->CGImage()->pixelAt(x, y).r < 100) {
          left = std::min(left, static_cast<int>(x));
          right = std::max(right, static_cast<int>(x));
          top = std::min(top, static_cast<int>(y));
        }
      }
    }
    return std::array<int, 3>{left, right, top};
  };
  auto l = inkColumns([&](CGContext& c) {
    drawInRect(c, "Hi", {{0, 0}, {200, 30}}, *font, NSLineBreakMode::WordWrapping, NSTextAlignment::Left);
  });
  auto m = inkColumns([&](CGContext& c) {
    drawInRect(c, "Hi", {{0, 0}, {200, 30}}, *font, NSLineBreakMode::WordWrapping, NSTextAlignment::Center);
  });
  auto r = inkColumns([&](CGContext& c) {
    drawInRect(c, "Hi", {{0, 0}, {200, 30}}, *font, NSLineBreakMode::WordWrapping, NSTextAlignment::Right);
  });
  auto p = inkColumns([&](CGContext& c) { drawAtPoint(c, "Hi", {50, 5}, *font); });
  ASSERT_GE(l[1], 0);
  EXPECT_LT(l[0], 5);
  EXPECT_NEAR((m[0] + m[1]) / 2.0, 100, 3);
  EXPECT_GT(r[1], 194);
  EXPECT_NEAR(p[0], 50, 4);
  // the cap height starts below the line's top by about ascent - cap height
  EXPECT_NEAR(p[2], 5 + font->ascender() - font->capHeight(), 2);
}

// The app's font configuration is in force: Latin text in Liberation Sans, Chinese in
// Noto Sans CJK SC, emoji in Noto Color Emoji, and no glyph is missing (drawn as a box).
TEST(Fonts, ConfigurationCoversLatinChineseAndEmoji) {
  struct Case {
    const char* text;
    const char* family;
  } cases[] = {{"Pay slips", "Liberation Sans"},
               {"工资单证明申请", "Noto Sans CJK SC"},
               {"😀👍🏽🍜", "Noto Color Emoji"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NSAttributedString s(c.text, {{kCTFontAttributeName, CTFont::create("HelveticaNeue-Light", 17)}});
    auto result = text_detail::layoutText(s, {});
    ASSERT_EQ(result.lines.size(), 1u);
    std::lock_guard lock(text_detail::pangoLock());
    for (const auto& run : result.lines[0].runs) {
      PangoGlyphString* glyphs = run.glyphItem->glyphs;
      for (int g = 0; g < glyphs->num_glyphs; ++g) {
        EXPECT_FALSE(glyphs->glyphs[g].glyph & PANGO_GLYPH_UNKNOWN_FLAG) << "missing glyph";
      }
      PangoFontDescription* d = pango_font_describe(run.glyphItem->item->analysis.font);
      std::string family = pango_font_description_get_family(d);
      pango_font_description_free(d);
      if (std::string(c.text) != "Pay slips" && family == "Liberation Sans") continue;  // spaces, joiners
      EXPECT_EQ(family, c.family);
    }
  }
}

// Bold text keeps its weight across scripts: the Chinese in a bold label comes from a bold face,
// not a regular one beside bold Latin.
TEST(Fonts, BoldChineseIsAsBoldAsBoldLatin) {
  for (const char* name : {"HelveticaNeue-Bold", "Helvetica-Bold", ".HelveticaNeueUI-Bold"}) {
    SCOPED_TRACE(name);
    NSAttributedString s("Pay 工资单 slips", {{kCTFontAttributeName, CTFont::create(name, 17)}});
    auto result = text_detail::layoutText(s, {});
    ASSERT_EQ(result.lines.size(), 1u);
    std::lock_guard lock(text_detail::pangoLock());
    int chineseRuns = 0;
    for (const auto& run : result.lines[0].runs) {
      PangoFontDescription* d = pango_font_describe(run.glyphItem->item->analysis.font);
      const std::string family = pango_font_description_get_family(d);
      const int weight = pango_font_description_get_weight(d);
      pango_font_description_free(d);
      chineseRuns += family == "Noto Sans CJK SC";
      EXPECT_GE(weight, PANGO_WEIGHT_BOLD) << family << " is drawn in a lighter face";
    }
    EXPECT_GE(chineseRuns, 1);
  }
}

// Colour emoji draw in colour (a bitmap face that hinting settings could silently blank).
TEST(Drawing, EmojiDrawInColour) {
  UIGraphicsBeginImageContextWithOptions({60, 40}, true, 2);
  auto ctx = UIGraphicsGetCurrentContext();
  ctx->setFillColor({1, 1, 1, 1});
  ctx->fillRect({{0, 0}, {60, 40}});
  drawAtPoint(*ctx, "😀🍜", {4, 4}, *CTFont::create("Helvetica", 20));
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  int coloured = 0;
  for (std::size_t y = 0; y < image->CGImage()->height(); ++y) {
    for (std::size_t x = 0; x < image->CGImage()->width(); ++x) {
      PixelRGBA p = image->CGImage()->pixelAt(x, y);
      if (std::abs(p.r - p.b) > 80) ++coloured;
    }
  }
  EXPECT_GT(coloured, 200);
}
