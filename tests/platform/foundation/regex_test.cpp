/*
 * Tests the regular-expression wrapper and the link and phone-number detector. It covers rejected
 * patterns, match ranges counted in UTF-16 units, capture groups, compile and matching options,
 * whole-string matching, replacement templates and escaping. It also checks detection of URLs,
 * mail addresses and phone numbers in mixed-script text. The regex helper compiles a pattern and
 * records a test failure if it cannot.
 */
#include "platform/foundation/Regex.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// On failure, records the pattern and error and returns a compiled "x", so the remaining
// expectations fail instead of the test crashing.
RegularExpression regex(const std::string& pattern, unsigned options = 0) {
  Error error;
  std::optional<RegularExpression> r = RegularExpression::create(pattern, options, &error);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << error.description();
  return r ? *r : *RegularExpression::create("x");
}

TEST(RegexTest, BadPatternsGiveAnError) {
  // The patterns are unbalanced or incomplete, a quantifier with nothing before it, or a repeat
  // whose minimum exceeds its maximum. Each error must carry the rejected pattern under
  // NSInvalidValue.
  for (const char* p : {"(", "a)", "[a-", "*a", "a{2,1}", "(?<name", "\\"}) {
    Error error;
    EXPECT_FALSE(RegularExpression::create(p, 0, &error).has_value()) << p;
    EXPECT_EQ(error.domain, kCocoaErrorDomain) << p;
    EXPECT_EQ(error.code, 2048) << p;
    EXPECT_EQ(error.userInfo.get("NSInvalidValue"), Value(p));
  }
  EXPECT_FALSE(RegularExpression::create("(").has_value());  // no error place needed
  // Ignoring metacharacters makes any text a valid pattern that matches itself.
  EXPECT_EQ(regex("a(b", kRegexIgnoreMetacharacters).numberOfMatches("xa(ba(b"), 2u);
}

TEST(RegexTest, MatchesReportUTF16RangesAndCaptures) {
  // "😀 工号: 42, 工号: 7" — the emoji takes two units, the Chinese characters one each.
  const std::string text = "\xF0\x9F\x98\x80 \xE5\xB7\xA5\xE5\x8F\xB7: 42, \xE5\xB7\xA5\xE5\x8F\xB7: 7";
  // Group 3 is optional and never present in the text, so each match has 4 ranges: the whole match
  // plus three groups.
  const RegularExpression r = regex("(\\p{Han}+): (\\d+)(x)?");
  const std::vector<TextCheckingResult> m = r.matches(text);
  ASSERT_EQ(m.size(), 2u);
  // The emoji's two units and a space put the first match at 3. Two characters, ": " and "42" make
  // it 6 long. Group 1 is {3,2}, and group 2 starts at 3 + 2 + 2 = 7.
  EXPECT_EQ(m[0].range, (Range{3, 6}));
  EXPECT_EQ(m[0].numberOfRanges(), 4u);
  EXPECT_EQ(m[0].rangeAtIndex(1), (Range{3, 2}));
  EXPECT_EQ(m[0].rangeAtIndex(2), (Range{7, 2}));
  EXPECT_EQ(m[0].rangeAtIndex(3), kNotFoundRange);  // optional group that did not take part
  EXPECT_EQ(m[0].rangeAtIndex(9), kNotFoundRange);
  EXPECT_EQ(substringWithRange(text, m[1].rangeAtIndex(2)), "7");
  EXPECT_EQ(r.numberOfCaptureGroups(), 3u);
  EXPECT_EQ(r.numberOfMatches(text), 2u);
  EXPECT_EQ(r.rangeOfFirstMatch(text), (Range{3, 6}));
  // The range starts at 5, inside the first match, so the second match is found. It starts at 11,
  // since the first match ends at 9 and ", " follows. Its length is 2 + 2 + 1 = 5.
  EXPECT_EQ(r.firstMatch(text, 0, Range{5, 20})->range, (Range{11, 5}));
  EXPECT_EQ(r.rangeOfFirstMatch("none"), kNotFoundRange);
  EXPECT_FALSE(r.firstMatch("none").has_value());
  // Empty matches advance instead of looping.
  EXPECT_EQ(regex("x*").numberOfMatches("abc"), 4u);
}

// "a b # comment" with comments allowed is the pattern "ab", so only the first "ab" in "ab a b"
// matches. With line anchors, "^x$" matches each of the two lines.
TEST(RegexTest, OptionsChangeMatching) {
  struct Case {
    const char* pattern;
    unsigned options;
    const char* text;
    std::size_t matches;
  } cases[] = {
      {"abc", 0, "ABC abc", 1},
      {"abc", kRegexCaseInsensitive, "ABC abc", 2},
      {"a.b", 0, "a\nb", 0},
      {"a.b", kRegexDotMatchesLineSeparators, "a\nb", 1},
      {"^x$", 0, "x\nx", 0},
      {"^x$", kRegexAnchorsMatchLines, "x\nx", 2},
      {"a b # comment", kRegexAllowCommentsAndWhitespace, "ab a b", 1},
      {"a.c", kRegexIgnoreMetacharacters, "abc a.c", 1},
      {"<b>(.+?)</b>", 88, "<b>one\ntwo</b> <b></b>", 1},  // the markup parsers' options
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regex(c.pattern, c.options).numberOfMatches(c.text), c.matches) << c.pattern << " / " << c.options;
  }
  // Anchored matching only finds a match at the start of the range.
  const RegularExpression digits = regex("\\d+");
  // "a1 2" starts with a letter, so an anchored search finds nothing. "12 3" gives only "12". A
  // range starting at 1 moves the anchor to the "1".
  EXPECT_EQ(digits.numberOfMatches("a1 2", kMatchingAnchored), 0u);
  EXPECT_EQ(digits.numberOfMatches("12 3", kMatchingAnchored), 1u);
  EXPECT_EQ(digits.numberOfMatches("a1 2", kMatchingAnchored, Range{1, 3}), 1u);
}

// The pattern needs http or https and a dotted host ending in a 2- to 6-letter part, so "ftp" and
// a bare "localhost" are rejected.
TEST(RegexTest, WholeStringMatchLikeThePredicate) {
  const RegularExpression url = regex(
      "^(http(?:s)?\\:\\/\\/[a-zA-Z0-9\\-]+(?:\\.[a-zA-Z0-9\\-]+)*\\.[a-zA-Z]{2,6}(?:\\/?|(?:\\/[\\w\\-]+)*)"
      "(?:\\/?|\\/\\w+\\.[a-zA-Z]{2,4}(?:\\?[\\w]+\\=[\\w\\-]+)?)?(?:\\&[\\w]+\\=[\\w\\-]+)*)$");
  EXPECT_TRUE(url.matchesEntireString("http://www.example.com"));
  EXPECT_TRUE(url.matchesEntireString("https://a.example.com/x/y/page.html?id=3"));
  EXPECT_FALSE(url.matchesEntireString("ftp://example.com"));
  EXPECT_FALSE(url.matchesEntireString("http://localhost"));
  const RegularExpression word = regex("[a-z]+");
  EXPECT_TRUE(word.matchesEntireString("abc"));
  EXPECT_FALSE(word.matchesEntireString("abc1"));  // a partial match is not enough
}

// In a template, $n inserts group n and $0 the whole match, and a backslash makes the next
// character literal. Digits after "$" are taken only while they still name an existing group.
TEST(RegexTest, TemplatesReplaceMatches) {
  struct Case {
    const char* pattern;
    const char* templ;
    const char* text;
    const char* expected;
  } cases[] = {
      {"(\\w+)@(\\w+)", "$2 at $1", "me@home, you@work", "home at me, work at you"},
      {"(\\d+)", "\\$$1", "cost 5 or 10", "cost $5 or $10"},
      {"(\\d+)", "\\\\$1", "7", "\\7"},
      {"(a)", "$0$0", "bab", "baab"},
      {"(a)(b)?", "[$2]", "a ab", "[] [b]"},  // group that did not take part: empty
      {"(a)", "$12", "a", "a2"},              // only existing groups: $1 then "2"
      {"(a)", "$9", "a", ""},                 // no such group
      {"(a)", "$x", "a", "$x"},               // "$" without digits is literal
      {"(x)", "$1", "\xF0\x9F\x98\x80x\xE5\xB7\xA5", "\xF0\x9F\x98\x80x\xE5\xB7\xA5"},
      {"\\s+", " ", "a \n\t b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regex(c.pattern).stringByReplacingMatches(c.text, c.templ), c.expected) << c.pattern << " " << c.templ;
  }
  // Only the given range is replaced; the rest of the text stays.
  EXPECT_EQ(regex("a").stringByReplacingMatches("aaaa", "b", 0, Range{1, 2}), "abba");
  // A result filled in on its own.
  const RegularExpression r = regex("(\\w+)=(\\w+)");
  const std::string text = "k=v";
  // Fills a template from a single result: "k=v" with "$2:$1" gives "v:k".
  EXPECT_EQ(r.replacementStringForResult(*r.firstMatch(text), text, "$2:$1"), "v:k");
}

// The lookbehind (?<!=") rejects a match right after `="`, so a URL already inside an href is
// skipped. The last character class has no period, so a sentence-ending "." stays outside the
// link.
TEST(RegexTest, LinkifyPatternCompilesAndWraps) {
  // The HTML utilities' linkifying expression, character for character.
  const std::string pattern =
      "(?<!=\")\\b((http|https):\\/\\/[\\w\\-_]+(\\.[\\w\\-_]+)+([\\w\\-\\.,@?^=%%&amp;:/~\\+#]*"
      "[\\w\\-\\@?^=%%&amp;/~\\+#])?)";
  const RegularExpression r = regex(pattern);
  EXPECT_EQ(
      r.stringByReplacingMatches("see http://a.example.com/x?y=1. done", "<a href=\"$1\" class=\"linkified\">$1</a>"),
      "see <a href=\"http://a.example.com/x?y=1\" class=\"linkified\">http://a.example.com/x?y=1</a>. done");
  EXPECT_EQ(r.numberOfMatches("<a href=\"http://a.example.com\">"), 0u);  // already inside href="
}

TEST(RegexTest, EscapingForPatternsAndTemplates) {
  const std::string literal = "a.b*c(d)[e]{f}^$|\\/?+";
  // Every metacharacter in the literal is escaped, so the pattern matches only the literal. The
  // version with "X" in place of "." shows the dot no longer matches any character.
  const RegularExpression r = regex(RegularExpression::escapedPatternForString(literal));
  EXPECT_TRUE(r.matchesEntireString(literal));
  EXPECT_FALSE(r.matchesEntireString("aXb*c(d)[e]{f}^$|\\/?+"));
  // "$1\" becomes "\$1\\", with a backslash before the dollar and before the backslash. Used as a
  // template, it outputs the original text.
  EXPECT_EQ(RegularExpression::escapedTemplateForString("$1\\"), "\\$1\\\\");
  EXPECT_EQ(regex("x").stringByReplacingMatches("x", RegularExpression::escapedTemplateForString("$1\\")), "$1\\");
}

TEST(DataDetectorTest, LinksAndPhoneNumbers) {
  // "访问http://vantor.example.com/news?id=3。电话：021-6123 4567，或 www.example.cn/a 及 hr@vantor.example.com."
  const std::string text =
      "\xE8\xAE\xBF\xE9\x97\xAE"
      "http://vantor.example.com/news?id=3"
      "\xE3\x80\x82\xE7\x94\xB5\xE8\xAF\x9D\xEF\xBC\x9A"
      "021-6123 4567"
      "\xEF\xBC\x8C\xE6\x88\x96 "
      "www.example.cn/a"
      " \xE5\x8F\x8A "
      "hr@vantor.example.com.";
  const std::vector<TextCheckingResult> found = detectLinks(text);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].resultType, kTextCheckingTypeLink);
  EXPECT_EQ(found[0].url->absoluteString(), "http://vantor.example.com/news?id=3");
  // The URL starts after two characters of one UTF-16 unit each and is 35 units long.
  EXPECT_EQ(found[0].range, (Range{2, 35}));
  EXPECT_EQ(found[1].resultType, kTextCheckingTypePhoneNumber);
  EXPECT_EQ(found[1].phoneNumber, "021-6123 4567");
  EXPECT_EQ(substringWithRange(text, found[1].range), "021-6123 4567");
  EXPECT_EQ(found[2].url->absoluteString(), "http://www.example.cn/a");
  EXPECT_EQ(found[3].url->absoluteString(), "mailto:hr@vantor.example.com");
  // The sentence-ending period stays outside the detected address.
  EXPECT_EQ(substringWithRange(text, found[3].range), "hr@vantor.example.com");

  // The mask selects what is looked for.
  EXPECT_EQ(detectLinks(text, kTextCheckingTypeLink).size(), 3u);
  // The link mask alone gives 3 results because the mail address counts as a link.
  EXPECT_EQ(detectLinks(text, kTextCheckingTypePhoneNumber).size(), 1u);
  EXPECT_TRUE(detectLinks(text, kTextCheckingTypeAddress).empty());
  Error error;
  // An empty type mask is refused with the same code, 2048, as a bad pattern.
  EXPECT_FALSE(DataDetector::create(0, &error).has_value());
  EXPECT_EQ(error.code, 2048);
}

// Trailing ")" and "!" stay outside a URL, while balanced parentheses stay inside. Dates,
// decimals, five-digit runs and 19-digit runs are not phone numbers, but seven digits such as
// "123-4567" are. Digits inside a URL remain part of it.
TEST(DataDetectorTest, EdgesOfLinksAndNumbers) {
  struct Case {
    const char* text;
    std::vector<std::string> found;  // URL strings, or "tel " + number
  } cases[] = {
      {"(see https://a.example.com/x_(y))", {"https://a.example.com/x_(y)"}},
      {"go to https://a.example.com/x), then", {"https://a.example.com/x"}},
      {"end http://a.example.com/?q=1!", {"http://a.example.com/?q=1"}},
      {"nohttp://a.example.com", {}},
      {"call +86 21 6123 4567 now", {"tel +86 21 6123 4567"}},
      {"mobile 13812345678", {"tel 13812345678"}},
      {"(021) 6123-4567", {"tel (021) 6123-4567"}},
      {"on 2014-03-04 at 10:30", {}},  // a date
      {"pi is 3.14159265", {}},        // a decimal number
      {"short 123-4567", {"tel 123-4567"}},
      {"too short 12345", {}},
      {"id 1234567890123456789", {}},                                              // too long for a phone number
      {"http://h.example.com/13812345678", {"http://h.example.com/13812345678"}},  // no number inside a link
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const TextCheckingResult& r : detectLinks(c.text)) {
      got.push_back(r.resultType == kTextCheckingTypePhoneNumber ? "tel " + r.phoneNumber : r.url->absoluteString());
    }
    EXPECT_EQ(got, c.found) << c.text;
  }
}

}  // namespace
}  // namespace platform
