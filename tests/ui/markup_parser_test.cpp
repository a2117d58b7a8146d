/*
 * Tests two parsers that turn marked-up text into attributed strings: one for inline marks such as
 * *bold*, _underline_, |italic|, `code`, {colour|text} and [text](url), and one for b, i, u, font
 * and a tags. Small helpers read fonts, colours and links at UTF-16 indexes of the processed text.
 * Further tests check the colour lookup from hex or a fixed name table, and check that the default
 * linear matcher finds exactly what a regex engine finds with the same tag table. The last test
 * checks, through a global step counter, that unclosed tags cost work in proportion to the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/CTFont.h"
#include "ui/text/NSAttributedString+TXCommodity.h"
#include "ui/text/TXASMarkupParser.h"

using namespace platform;

namespace {

// Where a substring starts in the processed text (UTF-16 index).
std::size_t at(const NSAttributedString& s, const std::string& part) {
  Range r = rangeOfString(s.string(), part);
  EXPECT_TRUE(r.found()) << part << " in " << s.string();
  return r.location;
}

bool isItalicAt(const NSAttributedString& s, std::size_t i) {
  auto font = fontAtIndex(s, i);
  return font && font->isItalic();
}

CGColor colorAt(const NSAttributedString& s, std::size_t i) {
  auto c = textColorAtIndex(s, i);
  // A colour with every component at -1 stands for no colour at all, so a missing attribute fails
  // the comparison instead of matching a real colour.
  return c ? c->CGColor() : CGColor{-1, -1, -1, -1};
}

TEST(MarkupParsers, PlainMarkup) {
  TXASBasicMarkupParser parser;
  auto bold = parser.attributedStringByProcessingMarkupInString("Hello *world*");
  ASSERT_NE(bold, nullptr);
  EXPECT_EQ(bold->string(), "Hello world");
  EXPECT_FALSE(textIsBoldAtIndex(*bold, 0));
  // The asterisks are removed, so "world" starts at index 6 and every character from there to the
  // end must be bold.
  for (std::size_t i = at(*bold, "world"); i < bold->length(); ++i) EXPECT_TRUE(textIsBoldAtIndex(*bold, i));

  struct Case {
    std::string in;
    std::string out;
  };
  // Each input's marks are removed and only the inner text is kept. Marks with nothing between
  // them, or with no closing mark, are left as written.
  const std::vector<Case> texts = {
      {"an _underlined_ word", "an underlined word"},
      {"an |italic| word", "an italic word"},
      {"call `run()` now", "call run() now"},
      {"a {red|warning} here", "a warning here"},
      {"see [the site](http://example.com) now", "see the site now"},
      {"a**b", "a**b"},                // nothing between the marks
      {"x *y", "x *y"},                // unclosed
      {"*two\nlines*", "two\nlines"},  // the dot also matches line breaks
  };
  for (const Case& c : texts)
    EXPECT_EQ(parser.attributedStringByProcessingMarkupInString(c.in)->string(), c.out) << c.in;

  auto u = parser.attributedStringByProcessingMarkupInString("an _underlined_ word");
  EXPECT_EQ(textUnderlineStyleAtIndex(*u, at(*u, "underlined")), kCTUnderlineStyleSingle);
  EXPECT_EQ(textUnderlineStyleAtIndex(*u, 0), kCTUnderlineStyleNone);
  auto i = parser.attributedStringByProcessingMarkupInString("an |italic| word");
  EXPECT_TRUE(isItalicAt(*i, at(*i, "italic")));

  auto styled = NSMutableAttributedString::create("call `run()` now");
  setFontName(*styled, "Helvetica", 20);
  // The code span takes the size of the font in force where it starts, 20 from Helvetica, but
  // switches the face to Courier.
  auto code = parser.attributedStringByProcessingMarkupInAttributedString(*styled);
  auto courier = fontAtIndex(*code, at(*code, "run"));
  ASSERT_NE(courier, nullptr);
  EXPECT_EQ(courier->fontName(), "Courier");
  EXPECT_EQ(courier->pointSize(), 20) << "the size of the font where the code starts";
  auto plainCode = parser.attributedStringByProcessingMarkupInString("call `run()` now");
  // Index 5 is where "run" starts. With no font in the input, the code span takes the default
  // font's size.
  EXPECT_EQ(fontAtIndex(*plainCode, 5)->pointSize(), CTFont::defaultFont()->pointSize());

  auto red = parser.attributedStringByProcessingMarkupInString("a {red|warning} here");
  EXPECT_EQ(colorAt(*red, at(*red, "warning")), (CGColor{1, 0, 0, 1}));
  auto link = parser.attributedStringByProcessingMarkupInString("see [the site](http://example.com) now");
  auto url = linkAtIndex(*link, at(*link, "the site"));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->absoluteString(), "http://example.com");
  EXPECT_FALSE(linkAtIndex(*link, 0).has_value());

  // A missing input gives a null result, not an empty string.
  EXPECT_EQ(parser.attributedStringByProcessingMarkupInString(std::nullopt), nullptr);
}

TEST(MarkupParsers, HTMLTagsAndOffsets) {
  TXASBasicHTMLParser parser;
  auto two = parser.attributedStringByProcessingMarkupInString("<b>a</b> and <b>b</b>");
  EXPECT_EQ(two->string(), "a and b");
  EXPECT_TRUE(textIsBoldAtIndex(*two, 0));
  EXPECT_FALSE(textIsBoldAtIndex(*two, 1));
  EXPECT_FALSE(textIsBoldAtIndex(*two, 5));
  // The second "b" starts at index 16 of the input. Removing the first pair of tags takes away 7
  // characters, and its own opening tag takes away 3 more, so it lands at 6.
  EXPECT_TRUE(textIsBoldAtIndex(*two, 6)) << "the second replacement lands after the first shortened the text";

  auto nested = parser.attributedStringByProcessingMarkupInString("<b><i>x</i></b>");
  EXPECT_EQ(nested->string(), "x");
  EXPECT_TRUE(textIsBoldAtIndex(*nested, 0));
  // Both orders of nesting apply both styles to the single character.
  EXPECT_TRUE(isItalicAt(*nested, 0));
  auto nestedOther = parser.attributedStringByProcessingMarkupInString("<i><b>x</b></i>");
  EXPECT_TRUE(textIsBoldAtIndex(*nestedOther, 0));
  EXPECT_TRUE(isItalicAt(*nestedOther, 0));

  // Tags around nothing stay as written, and so does a font tag whose colour opens with one quote
  // style and closes with the other.
  const std::vector<std::string> untouched = {"<b></b>", "<i></i> <u></u>", "<font color='red'></font>",
                                              "<font color='red\">x</font>"};
  for (const auto& text : untouched) EXPECT_EQ(parser.attributedStringByProcessingMarkupInString(text)->string(), text);

  auto underline = parser.attributedStringByProcessingMarkupInString("<u>line\nbreak</u>");
  EXPECT_EQ(underline->string(), "line\nbreak");
  // Index 7 lies after the line break in "line\nbreak", so the underline spans the break.
  EXPECT_EQ(textUnderlineStyleAtIndex(*underline, 7), kCTUnderlineStyleSingle);

  auto font = parser.attributedStringByProcessingMarkupInString("<font name=\"Courier\" size='18.5'>mono</font> x");
  EXPECT_EQ(font->string(), "mono x");
  EXPECT_EQ(fontAtIndex(*font, 0)->fontName(), "Courier");
  // Single and double quotes are both accepted, and the size may be fractional.
  EXPECT_EQ(fontAtIndex(*font, 0)->pointSize(), 18.5);

  auto link = parser.attributedStringByProcessingMarkupInString("<a href='https://vantor.example/x'>go</a>");
  EXPECT_EQ(link->string(), "go");
  EXPECT_EQ(linkAtIndex(*link, 0)->absoluteString(), "https://vantor.example/x");
  auto bad = parser.attributedStringByProcessingMarkupInString("<a href='not a url'>go</a>");
  EXPECT_EQ(bad->string(), "go");
  // A value that does not parse as a URL still loses its tags but adds no link.
  EXPECT_FALSE(linkAtIndex(*bad, 0).has_value());
}

TEST(MarkupParsers, ColoursComeFromHexOrTheFixedNameTable) {
  TXASBasicHTMLParser parser;
  struct Case {
    std::string name;
    bool found;
    CGColor color;
  };
  const std::vector<Case> cases = {
      {"#F00", true, {1, 0, 0, 1}},
      {"#FF000080", true, {1, 0, 0, 128.0 / 255}},
      {"#0F08", true, {0, 1, 0, 8.0 / 15}},
      {"#336699", true, {0x33 / 255.0, 0x66 / 255.0, 0x99 / 255.0, 1}},
      {"red", true, {1, 0, 0, 1}},
      {"Red", true, {1, 0, 0, 1}},
      {"BLUE", true, {0, 0, 1, 1}},
      {"lightGray", false, {}},  // lower-cased it names nothing in the table
      {"#FF00", true, {1, 1, 0, 0}},
      {"#FF000", false, {}},
      {"#FF00000", false, {}},
      {"#", false, {}},
      {"#XYZ", false, {}},
      {"clear", true, {0, 0, 0, 0}},
      {"terminate", false, {}},
      {"alloc", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto color = TXASMarkupParserBase::colorFromName(c.name);
    ASSERT_EQ(color != nullptr, c.found);
    if (c.found) {
      EXPECT_NEAR(color->CGColor().red, c.color.red, 1e-6);
      EXPECT_NEAR(color->CGColor().green, c.color.green, 1e-6);
      EXPECT_NEAR(color->CGColor().blue, c.color.blue, 1e-6);
      EXPECT_NEAR(color->CGColor().alpha, c.color.alpha, 1e-6);
    }
    // Runs every case through a real font tag as well. A name that gives no colour must still have
    // its tag removed while the text gets no colour attribute.
    auto text = parser.attributedStringByProcessingMarkupInString("<font color='" + c.name + "'>hue</font>");
    EXPECT_EQ(text->string(), "hue") << "the tag goes also when the name gives no colour";
    EXPECT_EQ(textColorAtIndex(*text, 0) != nullptr, c.found);
  }
}

// The same table on the regex engine: "(?:)" takes each pattern out of the linear matcher's form.
template <typename Parser>
class OnRegexEngine : public TXASMarkupParserBase {
 public:
  const TagMappings& tagMappings() const override {
    static const TagMappings mappings = [] {
      TagMappings m = Parser().tagMappings();
      for (auto& entry : m) entry.first = "(?:)" + entry.first;
      return m;
    }();
    return mappings;
  }
};

// Compares the processed text and every attribute across overlapping and badly nested tags, mixed
// quotes, unclosed marks and non-ASCII bytes.
TEST(MarkupParsers, LinearMatcherFindsWhatTheRegexEngineFinds) {
  const std::vector<std::string> html = {
      "<b>a</b> <b>b</b>",
      "<b><b>x</b></b>",
      "<b>x",
      "<b></b><b>y</b>",
      "<b>a<i>b</b>c</i>",
      "<font color='red'>r</font> <font color=\"blue\">b</font>",
      "<font color='red\">x</font>'>y</font>",
      "<font color='a</font>b'>c</font>",
      "<font name='a' size='x' size=\"9\">z</font>",
      "<font name=\"Courier\" size='18.5'>mono</font><font name='x' size='1'>",
      "<a href='u'>go</a><a href=\"v'>w</a>",
      "<u>line\nbreak</u>",
      "<b>\xF0\x9F\x98\x80</b>",
      "<i>\xE4\xB8\xAD\xE6\x96\x87</i><i>",
      "</b><b>",
  };
  const std::vector<std::string> markup = {
      "Hello *world*",   "*a*b*",
      "x *y* z *w",      "a_b_c",
      "_under_score_",   "an _under_ word",
      "|it|al|ic|",      "`a` `b",
      "{red|a|b}",       "{red|}x}",
      "[a](b) [c](d",    "[a](b)c",
      "*\xE7\xB2\x97*x", "*two\nlines*",
      "x*y*z",           "**",
      "a * b * c",       "\xF0\x9F\x98\x80*a*\xF0\x9F\x98\x80",
  };
  auto compare = [](const TXASMarkupParserBase& linear, const TXASMarkupParserBase& regex,
                    const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      auto a = linear.attributedStringByProcessingMarkupInString(text);
      auto b = regex.attributedStringByProcessingMarkupInString(text);
      // The text is compared on its own first, so a mismatch shows both strings before the wider
      // attribute comparison.
      EXPECT_EQ(a->string(), b->string()) << text;
      EXPECT_TRUE(a->isEqualToAttributedString(*b)) << text;
    }
  };
  compare(TXASBasicHTMLParser(), OnRegexEngine<TXASBasicHTMLParser>(), html);
  compare(TXASBasicMarkupParser(), OnRegexEngine<TXASBasicMarkupParser>(), markup);
}

// Unclosed tags cost work in proportion to the text: twice the text, about twice the steps.
TEST(MarkupParsers, UnclosedTagsTakeLinearWork) {
  struct Case {
    const TXASMarkupParserBase* parser;
    std::string repeated;
  };
  TXASBasicHTMLParser html;
  TXASBasicMarkupParser markup;
  const std::vector<Case> cases = {
      {&html, "<b>"},
      {&html, "<b>x</b"},
      {&html, "<font color='"},
      {&html, "<font color='a'>"},
      {&html, "<font name='a' size='"},
      {&html, "<font name='a' size=\"b'>"},
      {&html, "<a href=\"x\">"},
      {&markup, "*a"},
      {&markup, "a_"},
      {&markup, "{"},
      {&markup, "{a|"},
      {&markup, "[a]("},
      {&markup, "`x"},
  };
  // matchSteps is a shared running total. Each measurement is the difference across one call, so
  // it only counts that call while nothing else matches at the same time.
  auto steps = [](const TXASMarkupParserBase& parser, const std::string& text) {
    std::size_t before = TXASMarkupParserBase::matchSteps();
    parser.attributedStringByProcessingMarkupInString(text);
    return TXASMarkupParserBase::matchSteps() - before;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeated);
    std::string text;
    while (text.size() < 30000) text += c.repeated;
    std::size_t once = steps(*c.parser, text);
    std::size_t twice = steps(*c.parser, text + text);
    EXPECT_GT(once, 0u);
    // Doubling the text may cost at most 2.25 times the steps, a little slack over linear growth.
    // The product is formed before the division, so integer division drops less than one step.
    EXPECT_LE(twice, once * 9 / 4);
    // For the doubled text this allows 40 steps a character. With "<b>" repeated to 30000 bytes,
    // the 60000-byte text may take up to 2.4 million steps.
    EXPECT_LE(twice, 40 * 2 * text.size()) << "a few steps a character for each of the table's six patterns";
  }
}

}  // namespace
