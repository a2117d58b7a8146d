#include "platform/foundation/Strings.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// "工资单" (3 BMP characters), "😀" (one supplementary character = 2 units).
constexpr const char* kChinese = "\xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\x95";
constexpr const char* kEmoji = "\xF0\x9F\x98\x80";

TEST(Utf16Test, LengthCountsCodeUnits) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {kChinese, 3},
      {kEmoji, 2},
      {std::string("a") + kEmoji + "b", 4},
      {"caf\xC3\xA9", 4},
      {std::string("x\xFFy"), 3},  // an invalid byte counts as one replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(Utf16Test, SubstringsCountCodeUnits) {
  const std::string text = std::string("ab") + kEmoji + kChinese;  // units: a b D83D DE00 工 资 单
  EXPECT_EQ(substringWithRange(text, {2, 2}), kEmoji);
  EXPECT_EQ(substringWithRange(text, {4, 3}), kChinese);
  EXPECT_EQ(substringFromIndex(text, 4), kChinese);
  EXPECT_EQ(substringToIndex(text, 4), std::string("ab") + kEmoji);
  // The last three characters of a file name, the way "name.db.gz" loses ".gz".
  const std::string name = std::string(kChinese) + ".gz";
  EXPECT_EQ(substringToIndex(name, utf16Length(name) - 3), kChinese);
  // A cut through a surrogate pair leaves a replacement character, never broken UTF-8.
  EXPECT_EQ(substringWithRange(text, {0, 3}), "ab\xEF\xBF\xBD");
  // Ranges past the end are clamped.
  EXPECT_EQ(substringWithRange(text, {5, 100}), "\xE8\xB5\x84\xE5\x8D\x95");
  EXPECT_EQ(substringWithRange(text, {100, 2}), "");
}

TEST(Utf16Test, IndexConversionAndConversionRoundTrip) {
  const std::string text = std::string("a") + kEmoji + "b";
  EXPECT_EQ(byteOffsetForUTF16Index(text, 0), 0u);
  EXPECT_EQ(byteOffsetForUTF16Index(text, 1), 1u);
  EXPECT_EQ(byteOffsetForUTF16Index(text, 2), 1u);  // inside the pair: start of the character
  EXPECT_EQ(byteOffsetForUTF16Index(text, 3), 5u);
  EXPECT_EQ(byteOffsetForUTF16Index(text, 9), 6u);
  EXPECT_EQ(utf16IndexForByteOffset(text, 5), 3u);
  EXPECT_EQ(utf16IndexForByteOffset(text, 3), 1u);
  EXPECT_EQ(characterAtIndex(text, 1), u'\xD83D');
  EXPECT_EQ(characterAtIndex(text, 2), u'\xDE00');
  EXPECT_EQ(toUTF16(text), std::u16string(u"a\U0001F600b"));
  EXPECT_EQ(fromUTF16(toUTF16(text)), text);
  EXPECT_EQ(fromUTF16(u"\xD800x"), "\xEF\xBF\xBDx");
  EXPECT_TRUE(isValidUTF8(text));
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));      // overlong "/"
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(isValidUTF8("\xE5\xB7"));      // truncated
}

TEST(SearchTest, RangeOfString) {
  const std::string text = std::string("Hello ") + kChinese + " hello";  // "Hello 工资单 hello"
  EXPECT_EQ(rangeOfString(text, kChinese), (Range{6, 3}));
  EXPECT_EQ(rangeOfString(text, "hello"), (Range{10, 5}));
  EXPECT_EQ(rangeOfString(text, "HELLO", kCaseInsensitiveSearch), (Range{0, 5}));
  EXPECT_EQ(rangeOfString(text, "HELLO", kCaseInsensitiveSearch | kBackwardsSearch), (Range{10, 5}));
  EXPECT_EQ(rangeOfString(text, "hello", kAnchoredSearch), kNotFoundRange);
  EXPECT_EQ(rangeOfString(text, "hello", kAnchoredSearch | kBackwardsSearch), (Range{10, 5}));
  EXPECT_EQ(rangeOfString(text, "hello", 0, Range{0, 12}), kNotFoundRange);
  EXPECT_EQ(rangeOfString(text, "Hello", 0, Range{1, 14}), kNotFoundRange);
  EXPECT_EQ(rangeOfString(text, ""), kNotFoundRange);
  EXPECT_EQ(rangeOfString("", "a"), kNotFoundRange);
  EXPECT_FALSE(rangeOfString(text, "xyz").found());
  // Case folding beyond ASCII, with UTF-16 positions after a supplementary character.
  EXPECT_EQ(rangeOfString(std::string(kEmoji) + "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", kCaseInsensitiveSearch),
            (Range{2, 3}));
}

TEST(SearchTest, PrefixSuffixContains) {
  EXPECT_TRUE(hasPrefix("http://a", "http"));
  EXPECT_FALSE(hasPrefix("http://a", "HTTP"));
  EXPECT_FALSE(hasPrefix("abc", ""));  // the platform answers NO for an empty prefix
  EXPECT_TRUE(hasSuffix("db.gz", ".gz"));
  EXPECT_FALSE(hasSuffix("gz", ".gz"));
  EXPECT_FALSE(hasSuffix("abc", ""));
  EXPECT_TRUE(containsString(kChinese, "\xE8\xB5\x84"));
  EXPECT_FALSE(containsString("Abc", "a"));
  EXPECT_FALSE(containsString("abc", ""));
}

TEST(CompareTest, CaseInsensitiveCompareOrdersLikeThePlatform) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"abc", "ABC", 0},
      {"A", "b", -1},
      {"b", "A", 1},
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", 0},  // full folding: ß = ss
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},
      {"a", "ab", -1},
      {"_", "a", -1},  // folding goes to lower case, so "_" sorts before letters
      {"", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(caseInsensitiveCompare(c.a, c.b), c.expected) << c.a << " / " << c.b;
  EXPECT_EQ(compare("A", "a"), -1);
  EXPECT_EQ(compare("a", "a"), 0);
  // UTF-16 order, not code point order: U+FF01 sorts after a surrogate pair.
  EXPECT_EQ(compare("\xEF\xBC\x81", kEmoji), 1);
}

TEST(TransformTest, ReplaceSplitJoin) {
  EXPECT_EQ(replaceOccurrences("a:null,b:null", ":null", ":\"\""), "a:\"\",b:\"\"");
  EXPECT_EQ(replaceOccurrences("    ", "  ", " "), "  ");  // one left-to-right pass
  EXPECT_EQ(replaceOccurrences("aXbxc", "x", "-", kCaseInsensitiveSearch), "a-b-c");
  EXPECT_EQ(replaceOccurrences(std::string(kEmoji) + "\xC3\x89", "\xC3\xA9", "e", kCaseInsensitiveSearch),
            std::string(kEmoji) + "e");
  EXPECT_EQ(replaceOccurrences("abc", "", "x"), "abc");

  using V = std::vector<std::string>;
  EXPECT_EQ(componentsSeparatedByString("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(componentsSeparatedByString("", ","), (V{""}));
  EXPECT_EQ(componentsSeparatedByString("items 0-9/57", "/"), (V{"items 0-9", "57"}));
  EXPECT_EQ(componentsSeparatedByString("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(componentsSeparatedByCharactersInSet("a b\tc", CharacterSet::whitespace()), (V{"a", "b", "c"}));
  EXPECT_EQ(componentsJoinedByString(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(componentsJoinedByString(V{}, ","), "");
}

TEST(TransformTest, Trimming) {
  EXPECT_EQ(trimWhitespace("  \tab c \t "), "ab c");
  EXPECT_EQ(trimWhitespace("\nab\n"), "\nab\n");                                      // line breaks are not white space
  EXPECT_EQ(trimWhitespaceAndNewlines("\r\n \xE3\x80\x80x y\xE2\x80\xA8\n"), "x y");  // ideographic space, U+2028
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n\t "), "");
  EXPECT_EQ(trim("--a-b--", CharacterSet::fromString("-")), "a-b");
  EXPECT_EQ(trim(std::string(kEmoji) + "x" + kEmoji, CharacterSet::fromString(kEmoji)), "x");
}

TEST(TransformTest, CaseMappingIsLocaleIndependent) {
  EXPECT_EQ(lowercase("ABC \xC3\x89"), "abc \xC3\xA9");
  EXPECT_EQ(uppercase("stra\xC3\x9F"
                      "e"),
            "STRASSE");
  EXPECT_EQ(lowercase("TITLE"), "title");  // no Turkish dotless i whatever the process locale
  EXPECT_EQ(uppercase("i"), "I");
  EXPECT_EQ(lowercase(kChinese), kChinese);
  EXPECT_EQ(capitalized("hello wORLD\tfoo\nbar"), "Hello World\tFoo\nBar");
  EXPECT_EQ(capitalized("  two  spaces "), "  Two  Spaces ");
}

TEST(PercentEscapeTest, AllowedSetEscapesUTF8BytesInUpperCaseHex) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b", "a%20b"},         {"/path/x?y", "/path/x%3Fy"},
      {"100%", "100%25"},       {kChinese, "%E5%B7%A5%E8%B5%84%E5%8D%95"},
      {kEmoji, "%F0%9F%98%80"}, {"a;b", "a%3Bb"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEscape(c.in, CharacterSet::urlPathAllowed()), c.out) << c.in;
  EXPECT_EQ(percentEscape("a=b&c d", CharacterSet::urlQueryAllowed()), "a=b&c%20d");
  EXPECT_EQ(percentEscape("a=b&c", CharacterSet::alphanumerics()), "a%3Db%26c");
}

TEST(PercentEscapeTest, LegacyRule) {
  // Query components: legal characters with a meaning escaped, "[", "]" and "." left alone.
  const std::string query =
      percentEscape("a b:/?&=;+!@#$()~'[].*,-_" + std::string(kChinese), "[].", ":/?&=;+!@#$()~'");
  EXPECT_EQ(query, "a%20b%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%7E%27[].*,-_%E5%B7%A5%E8%B5%84%E5%8D%95");
  // Plain legacy escaping keeps every legal URL character, escapes "%", "|", brackets and spaces.
  EXPECT_EQ(addingPercentEscapes("http://a.com/x y?q=1&r=a|b#f"), "http://a.com/x%20y?q=1&r=a%7Cb#f");
  EXPECT_EQ(addingPercentEscapes("status[in]=0,1,2"), "status%5Bin%5D=0,1,2");
  EXPECT_EQ(addingPercentEscapes("50%"), "50%25");
  // Extra escapes for a value: every reserved character, "~" stays.
  EXPECT_EQ(percentEscape("a:b/c~d", "", ":/?#[]@!$&'()*+,;="), "a%3Ab%2Fc~d");
  // In another encoding the bytes of that encoding are escaped; unrepresentable text fails.
  EXPECT_EQ(percentEscapeInEncoding("\xC3\xA9 x", "", "", StringEncoding::ISOLatin1), "%E9%20x");
  EXPECT_EQ(percentEscapeInEncoding(kChinese, "", "", StringEncoding::GBK), "%B9%A4%D7%CA%B5%A5");
  EXPECT_EQ(percentEscapeInEncoding(kChinese, "", "", StringEncoding::ISOLatin1), std::nullopt);
}

TEST(PercentEscapeTest, Unescaping) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%E5%B7%A5%e8%b5%84", "\xE5\xB7\xA5\xE8\xB5\x84"},
      {"plain+text", "plain+text"},  // "+" is not a space here
      {"", ""},
      {"100%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},     // not UTF-8
      {"%E5%B7", std::nullopt},  // truncated character
      {"%C0%AF", std::nullopt},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(percentUnescape(c.in), c.out) << c.in;
  EXPECT_EQ(percentUnescapeInEncoding("%E9t%E9", StringEncoding::ISOLatin1), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(percentUnescapeInEncoding("%B9%A4", StringEncoding::GBK), "\xE5\xB7\xA5");
  // Unescape then escape again does not double-escape an escaped text.
  EXPECT_EQ(addingPercentEscapes(*percentUnescape("a%20b")), "a%20b");
}

TEST(EncodingTest, IANACharsetNames) {
  struct Case {
    const char* name;
    std::optional<StringEncoding> encoding;
  } cases[] = {
      {"utf-8", StringEncoding::UTF8},
      {"UTF-8", StringEncoding::UTF8},
      {"utf8", StringEncoding::UTF8},
      {"\"utf-8\"", StringEncoding::UTF8},
      {"ISO-8859-1", StringEncoding::ISOLatin1},
      {"latin1", StringEncoding::ISOLatin1},
      {"us-ascii", StringEncoding::ASCII},
      {"windows-1252", StringEncoding::WindowsCP1252},
      {"gb2312", StringEncoding::GB2312},
      {"GBK", StringEncoding::GBK},
      {"cp936", StringEncoding::GBK},
      {"gb18030", StringEncoding::GB18030},
      {"big5", StringEncoding::Big5},
      {"Shift_JIS", StringEncoding::ShiftJIS},
      {"utf-16", StringEncoding::Unicode},
      {"UTF-16BE", StringEncoding::UTF16BigEndian},
      {"utf-16le", StringEncoding::UTF16LittleEndian},
      {"no-such-charset", std::nullopt},
      {"", std::nullopt},
      {"iso-8859-5", std::nullopt},  // known to ICU, but not an encoding the platform list has here
  };
  for (const auto& c : cases) EXPECT_EQ(encodingForIANACharsetName(c.name), c.encoding) << c.name;
  EXPECT_EQ(ianaCharsetNameForEncoding(StringEncoding::UTF8), "utf-8");
  EXPECT_EQ(ianaCharsetNameForEncoding(StringEncoding::ISOLatin1), "iso-8859-1");
  EXPECT_EQ(ianaCharsetNameForEncoding(StringEncoding::GB18030), "gb18030");
  EXPECT_EQ(ianaCharsetNameForEncoding(static_cast<StringEncoding>(12345)), std::nullopt);
  for (auto e : {StringEncoding::UTF8, StringEncoding::ASCII, StringEncoding::GBK, StringEncoding::Big5,
                 StringEncoding::UTF16LittleEndian, StringEncoding::WindowsCP1252}) {
    EXPECT_EQ(encodingForIANACharsetName(*ianaCharsetNameForEncoding(e)), e);
  }
  EXPECT_EQ(static_cast<std::uint64_t>(StringEncoding::UTF16BigEndian), 0x90000100u);
  EXPECT_EQ(static_cast<std::uint64_t>(StringEncoding::UTF8), 4u);
}

Data bytes(std::initializer_list<int> b) {
  Data d;
  for (int v : b) d.push_back(static_cast<std::uint8_t>(v));
  return d;
}

TEST(EncodingTest, DataUsingEncoding) {
  EXPECT_EQ(dataUsingEncoding("\xC3\xA9", StringEncoding::ISOLatin1), bytes({0xE9}));
  EXPECT_EQ(dataUsingEncoding(kChinese, StringEncoding::ISOLatin1), std::nullopt);
  EXPECT_EQ(dataUsingEncoding("\xC3\xA9", StringEncoding::ASCII), std::nullopt);
  EXPECT_EQ(dataUsingEncoding("ok", StringEncoding::ASCII), bytes({'o', 'k'}));
  EXPECT_EQ(dataUsingEncoding(kChinese, StringEncoding::GBK), bytes({0xB9, 0xA4, 0xD7, 0xCA, 0xB5, 0xA5}));
  EXPECT_EQ(dataUsingEncoding(kChinese, StringEncoding::GB18030), bytes({0xB9, 0xA4, 0xD7, 0xCA, 0xB5, 0xA5}));
  EXPECT_EQ(dataUsingEncoding(kEmoji, StringEncoding::GB18030), bytes({0x94, 0x39, 0xFC, 0x36}));
  EXPECT_EQ(dataUsingEncoding(kEmoji, StringEncoding::GBK), std::nullopt);
  EXPECT_EQ(dataUsingEncoding("\xE2\x82\xAC", StringEncoding::WindowsCP1252), bytes({0x80}));
  EXPECT_EQ(dataUsingEncoding(kEmoji, StringEncoding::UTF16BigEndian), bytes({0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(dataUsingEncoding("A", StringEncoding::UTF16LittleEndian), bytes({0x41, 0x00}));
  EXPECT_EQ(dataUsingEncoding("A", StringEncoding::Unicode), bytes({0xFF, 0xFE, 0x41, 0x00}));
  EXPECT_EQ(dataUsingEncoding("\xFF", StringEncoding::UTF8), std::nullopt);
}

TEST(EncodingTest, StringWithData) {
  EXPECT_EQ(stringWithData(bytes({0x63, 0x61, 0x66, 0xE9}), StringEncoding::ISOLatin1), "caf\xC3\xA9");
  EXPECT_EQ(stringWithData(bytes({0x63, 0xE9}), StringEncoding::UTF8), std::nullopt);
  EXPECT_EQ(stringWithData(bytes({0x80}), StringEncoding::ASCII), std::nullopt);
  EXPECT_EQ(stringWithData(bytes({0xB9, 0xA4, 0xD7, 0xCA, 0xB5, 0xA5}), StringEncoding::GBK), kChinese);
  EXPECT_EQ(stringWithData(bytes({0xB9, 0xA4, 0xD7, 0xCA, 0xB5, 0xA5}), StringEncoding::GB2312), kChinese);
  EXPECT_EQ(stringWithData(bytes({0xB9}), StringEncoding::GBK), std::nullopt);  // truncated double byte
  EXPECT_EQ(stringWithData(bytes({0xA4, 0x75}), StringEncoding::Big5), "\xE5\xB7\xA5");
  EXPECT_EQ(stringWithData(bytes({0xFE, 0xFF, 0x00, 0x41}), StringEncoding::Unicode), "A");
  EXPECT_EQ(stringWithData(bytes({0xFF, 0xFE, 0x41, 0x00}), StringEncoding::Unicode), "A");
  EXPECT_EQ(stringWithData(bytes({0x00, 0x41}), StringEncoding::Unicode), "A");               // no mark: big endian
  EXPECT_EQ(stringWithData(bytes({0x41}), StringEncoding::UTF16LittleEndian), std::nullopt);  // odd length
  EXPECT_EQ(stringWithData(bytes({0x3D, 0xD8}), StringEncoding::UTF16LittleEndian), std::nullopt);  // lone surrogate
  EXPECT_EQ(stringWithData(Data{}, StringEncoding::UTF8), "");
  // Round trips; "工" exists in every one of these character sets, "资单" only in the Chinese
  // simplified ones and Unicode.
  const std::string all = std::string(kChinese) + "-abc";
  const std::string gong = "\xE5\xB7\xA5-abc";
  struct RoundTrip {
    StringEncoding encoding;
    std::string text;
  } trips[] = {
      {StringEncoding::UTF8, all},      {StringEncoding::GB18030, all},
      {StringEncoding::GB2312, all},    {StringEncoding::Big5, gong},
      {StringEncoding::ShiftJIS, gong}, {StringEncoding::EUCKR, "abc"},
      {StringEncoding::Unicode, all},   {StringEncoding::UTF16BigEndian, all},
      {StringEncoding::UTF32, all},     {StringEncoding::UTF32LittleEndian, all},
  };
  for (const auto& t : trips) {
    const std::optional<Data> d = dataUsingEncoding(t.text, t.encoding);
    ASSERT_TRUE(d.has_value()) << static_cast<std::uint64_t>(t.encoding);
    EXPECT_EQ(stringWithData(*d, t.encoding), t.text) << static_cast<std::uint64_t>(t.encoding);
  }
  EXPECT_EQ(dataUsingEncoding(kChinese, StringEncoding::Big5), std::nullopt);  // simplified characters
}

}  // namespace
}  // namespace platform

namespace {

// Derived sets are edited copies of their (shared, read-only) source.
TEST(CharacterSetTest, DerivedSetsReallyChange) {
  using platform::CharacterSet;
  const auto path = CharacterSet::urlPathAllowed();
  ASSERT_TRUE(path.contains('/'));
  EXPECT_FALSE(path.removing("/").contains('/'));
  EXPECT_TRUE(path.contains('/'));  // the source is untouched
  EXPECT_FALSE(path.contains(' '));
  EXPECT_TRUE(path.adding(" ").contains(' '));
  EXPECT_TRUE(path.inverted().contains(' '));
  EXPECT_FALSE(path.inverted().contains('a'));
  EXPECT_TRUE(CharacterSet::fromString("x").unionWith(CharacterSet::fromString("y")).contains('y'));
  EXPECT_EQ(platform::percentEscape("a/b c", path.removing("/")), "a%2Fb%20c");
}

}  // namespace
