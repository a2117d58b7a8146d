/*
 * Tests the HTML string helpers: whitespace folding, tag stripping, conversion to plain text, line
 * breaks as br tags, entity escaping and unescaping against a 253-entry table, linkifying, and two
 * small replacement tables. The last test reads the htmlScanSteps counter around each call to
 * check that the scanners do work in proportion to the input length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/NSString+HTML.h"
#include "platform/foundation/Strings.h"

namespace {

struct Case {
  std::string in;
  std::string out;
};

// Runs each input through f and reports the input on a mismatch.
void expectAll(const std::vector<Case>& cases, std::string (*f)(std::string_view)) {
  for (const Case& c : cases) EXPECT_EQ(f(c.in), c.out) << "input: " << c.in;
}

TEST(HTMLText, FoldsWhitespaceAndConvertsToPlainText) {
  // Runs of spaces, tabs, newlines, and the Unicode line and paragraph separators fold to one
  // space, and both ends are trimmed.
  expectAll({{"a  b\n\nc", "a b c"}, {"  \t a \r\n b  ", "a b"}, {"\u2028x\u2029", "x"}, {"", ""}},
            stringByRemovingNewLinesAndWhitespace);
  // In plain-text conversion, "<p>Hello   world</p>" folds the inner run and gets a trailing space
  // from the closing p. Comments vanish without leaving a space.
  expectAll(
      {
          {"a<b>b</b>c", "abc"},  // inline closing tag leaves no space
          {"x</span>y", "xy"},
          {"a</p>b", "a b"},  // a closing paragraph becomes one space
          {"a</DIV>b", "a b"},
          {"a<!-- note -->b", "ab"},
          {"<p>Hello   world</p>", "Hello world "},
          {"5 &lt; 6 &amp;&amp; 7 &gt; 2", "5 < 6 && 7 > 2"},
          {"0123456789", "0123456789"},
      },
      stringByConvertingHTMLToPlainText);
}

TEST(HTMLText, LineBreaksBecomeBRs) {
  // "\r\n", "\n", and "\r" each become one br, with "\r\n" counted once.
  expectAll({{"a\r\nb", "a<br />b"}, {"a\n\nb", "a<br /><br />b"}, {"a\rb\n", "a<br />b<br />"}, {"ab", "ab"}},
            stringWithNewLinesAsBRs);
}

TEST(HTMLText, UnescapesReferencesWithinTheirLimits) {
  // These cases accept the numeric values 5 and 65 and refuse 0, 65535, and 0x10000. The length
  // limits count the whole reference, from "&" to ";".
  expectAll(
      {
          {"&#65;&#x42;&#X43;", "ABC"},
          {"&lt;b&gt;", "<b>"},
          {"&eacute;t&eacute;", "été"},
          {"&bogus;", "&bogus;"},  // not in the table
          {"&#0;", "&#0;"},        // out of range
          {"&#65535;", "&#65535;"},
          {"&#x10000;", "&#x10000;"},
          {"&amp;lt;", "&lt;"},            // one pass only
          {"&#12345678;", "&#12345678;"},  // longer than 10 characters
          {"&#0000065;", "A"},             // 10 characters: the longest taken
          {"&#00000065;", "&#00000065;"},  // 11 characters: a valid value, refused by length alone
          {"&#x000041;", "A"},
          {"&#x0000041;", "&#x0000041;"},
          {"&#5;", "\x05"},          // 4 characters: the shortest taken
          {"&thetasym;", "\u03d1"},  // the longest name
          {"a & b; c", "a & b; c"},
          {"0123456789", "0123456789"},
      },
      html_stringByUnescapingFromHTML);
}

TEST(HTMLText, EscapesForAsciiAndForHTML) {
  // The ASCII escaper replaces every non-ASCII character, using a named entity where the full
  // table has one and a decimal code unit otherwise. The HTML escaper uses only the markup table,
  // so é stays as it is while € becomes &euro;.
  EXPECT_EQ(html_stringByEscapingForAsciiHTML("<é>"), "&lt;&eacute;&gt;");
  EXPECT_EQ(html_stringByEscapingForHTML("<é>"), "&lt;é&gt;");
  EXPECT_EQ(html_stringByEscapingForHTML("5 € & \"x\""), "5 &euro; &amp; &quot;x&quot;");
  EXPECT_EQ(html_stringByEscapingForAsciiHTML("员"), "&#21592;");
  // The emoji is one code point but two UTF-16 code units.
  EXPECT_EQ(html_stringByEscapingForAsciiHTML("😀"), "&#55357;&#56832;") << "each surrogate by itself";
  // The second argument decides whether é is left as it is (true) or encoded (false).
  EXPECT_EQ(stringByEncodingHTMLEntities("é", true), "é");
  EXPECT_EQ(stringByEncodingHTMLEntities("é", false), "&eacute;");
  EXPECT_EQ(stringByEncodingHTMLEntities("0123456789"), "0123456789");
  EXPECT_EQ(html_stringByEscapingForAsciiHTML(""), "");
}

TEST(HTMLText, EveryEntityOfTheFullTableRoundTrips) {
  const auto& table = htmlFullEntityTable();
  // The fixed size and the pinned entries make an accidental edit to the table fail here: unit 39
  // sits at index 2 and unit 9830 at the end.
  ASSERT_EQ(table.size(), 253u);
  EXPECT_STREQ(table.front().text, "&quot;");
  EXPECT_EQ(table[2].unit, 39);
  EXPECT_STREQ(table[5].text, "&nbsp;");
  EXPECT_STREQ(table.back().text, "&diams;");
  EXPECT_EQ(table.back().unit, 9830);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const HTMLEntity& e = table[i];
    SCOPED_TRACE(e.text);
    if (i > 0) {
      // Strictly rising units also mean that no code unit appears twice.
      EXPECT_LT(table[i - 1].unit, e.unit) << "sorted by code unit";
    }
    // Each unit, converted to UTF-8, must decode from its entity and encode back to the same text,
    // so names and units agree in both directions.
    std::string character = platform::fromUTF16(std::u16string(1, e.unit));
    EXPECT_EQ(html_stringByUnescapingFromHTML(e.text), character);
    EXPECT_EQ(html_stringByEscapingForAsciiHTML(character), e.text);
  }
  const auto& markup = htmlMarkupEntityTable();
  ASSERT_EQ(markup.size(), 33u);
  EXPECT_STREQ(markup[5].text, "&OElig;");
  EXPECT_STREQ(markup.back().text, "&euro;");
}

TEST(HTMLText, LinkifiesAddressesOutsideAttributes) {
  // Only http and https addresses become links. A trailing full stop stays outside the link, and
  // addresses inside an attribute or written malformed are left alone.
  expectAll(
      {
          {"see http://example.com/a?b=1 now",
           "see <a href=\"http://example.com/a?b=1\" class=\"linkified\">http://example.com/a?b=1</a> now"},
          {"https://x.org.", "<a href=\"https://x.org\" class=\"linkified\">https://x.org</a>."},
          {"<a href=\"http://x.com\">", "<a href=\"http://x.com\">"},
          {"ftp://x.com and http:/broken", "ftp://x.com and http:/broken"},
      },
      stringByLinkifyingURLs);
}

TEST(HTMLText, StripsTags) {
  // br becomes a space, while span, b, and em leave nothing behind.
  expectAll(
      {
          {"<p>Hello <b>big</b> <span>world</span></p>", "Hello big world"},
          {"a<span>b</span>c<em>d</em>", "abcd"},
          {"a<br/>b", "a b"},
          {"no tags  here", "no tags  here"},  // without "<" the text comes back as it is
          {"x<y", "x<y"},                      // an unclosed tag is no tag
      },
      stringByStrippingTags);
}

TEST(HTMLText, ReplacementTables) {
  // Three escapes cover "<", "&", and ">", as the next line shows.
  EXPECT_EQ(htmlEscapes().size(), 3u);
  EXPECT_EQ(htmlUnescapes().size(), 22u);
  EXPECT_EQ(htmlEscapedString("a<b & c>"), "a&lt;b &amp; c&gt;");
  // Tags map either to a newline or to nothing, giving "\nxy\n". The unescape is a single
  // replacement, so "&amp;lt;" comes out as "&lt;".
  EXPECT_EQ(htmlUnescapedString("<p>x</p><ol><li>y</li></ol>&amp;lt;"), "\nxy\n&lt;");
  EXPECT_EQ(htmlUnescapedString(htmlEscapedString("1 < 2 & 3 > 0")), "1 < 2 & 3 > 0");
}

// The result can exceed size by up to one character less than the length of unit.
std::string repeated(const char* unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  return text;
}

// Text built to make a scanner go back over what it read: twice the text, about twice the work.
TEST(HTMLText, HostileTextTakesLinearWork) {
  struct Case {
    const char* name;
    std::string (*f)(std::string_view);
    std::string (*make)(std::size_t size);
  };
  // Each input stresses one way a scanner could reread text: ampersands with no semicolon, a
  // single semicolon after 30000 bytes of "&x", unclosed "<", and thousands of distinct tag names.
  const std::vector<Case> cases = {
      {"ampersands", html_stringByUnescapingFromHTML, [](std::size_t n) { return repeated("&", n); }},
      {"references", html_stringByUnescapingFromHTML, [](std::size_t n) { return repeated("&amp;&#65;", n); }},
      {"far semicolon", html_stringByUnescapingFromHTML, [](std::size_t n) { return repeated("&x", n) + ";"; }},
      {"unclosed tags", stringByStrippingTags, [](std::size_t n) { return repeated("<a", n); }},
      {"closed tags", stringByStrippingTags, [](std::size_t n) { return repeated("<b>x</b>", n); }},
      {"distinct tags", stringByStrippingTags,
       [](std::size_t n) {
         std::string text;
         for (std::size_t i = 0; text.size() < n; ++i) text += "<t" + std::to_string(i) + ">";
         return text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = c.make(30000);
    std::string twice = c.make(60000);
    // htmlScanSteps is a running counter, so each call is measured as a difference.
    std::size_t before = htmlScanSteps();
    c.f(once);
    std::size_t stepsOnce = htmlScanSteps() - before;
    before = htmlScanSteps();
    c.f(twice);
    std::size_t stepsTwice = htmlScanSteps() - before;
    EXPECT_GT(stepsOnce, 0u);
    // Doubling the input may multiply the steps by at most 9/4; for example, 30000 steps on the
    // short input allow 67500 on the long one. The steps may also never exceed twice the longer
    // input's length.
    EXPECT_LE(stepsTwice, stepsOnce * 9 / 4);
    EXPECT_LE(stepsTwice, 2 * twice.size());
  }
  std::string references;
  for (int i = 0; i < 1000; ++i) references += "&amp;&#65;";
  std::string decoded;
  for (int i = 0; i < 1000; ++i) decoded += "&A";
  EXPECT_EQ(html_stringByUnescapingFromHTML(references), decoded);
  // These tags leave a space between words, unlike span and em above, and the unclosed "<t3" at
  // the end stays as text.
  EXPECT_EQ(stringByStrippingTags("<t1>a<t2>b<t1>c<t3"), "a b c<t3");
}

}  // namespace
