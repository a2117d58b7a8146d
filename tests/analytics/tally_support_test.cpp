// Settings, JSON, string encodings, utilities and probes of the analytics client.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "analytics/TAJson.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAStringEncoding.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/Decimal.h"
#include "platform/foundation/TimeZone.h"
#include "platform/foundation/UserDefaults.h"

using platform::Dictionary;
using platform::Value;

namespace {

// ---------------------------------------------------------------- settings

TEST(TallySettings, DefaultsClampsAndPolicies) {
  // These expectations assume the default settings: the channel, logging off, crash reports on, a
  // 90-second send interval and policy 0.
  auto& app = TallyApp::sharedInstance();
  EXPECT_EQ(app.channel(), "App Store");
  EXPECT_FALSE(app.logEnabled());
  EXPECT_TRUE(app.postCrashReportEnabled());
  EXPECT_EQ(app.logSendInterval(), 90.0);
  EXPECT_EQ(app.reportPolicy(), 0);

  // The static setter accepts values from 90 to 86400 and replaces anything outside that range
  // with 90 instead of clamping it. So 30 becomes 90, 86401 also becomes 90 rather than 86400, and
  // -5 and NaN become 90.
  const double given[] = {30, 90, 600, 86400, 86401, -5, std::numeric_limits<double>::quiet_NaN()};
  const double stored[] = {90, 90, 600, 86400, 90, 90, 90};
  for (std::size_t i = 0; i < std::size(given); ++i) {
    TallyApp::setLogSendInterval(given[i]);
    EXPECT_EQ(app.logSendInterval(), stored[i]) << given[i];
  }
  // storeLogSendInterval writes the value straight through, so 30 stays 30.
  app.storeLogSendInterval(30);
  EXPECT_EQ(app.logSendInterval(), 30) << "the instance setter does not clamp";

  // Normalisation keeps 6 and 7, turns 4 into 3 on this system, and turns every other value,
  // including 0, 5, 8 and -1, into 1.
  const int policies[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};
  const int normalised[] = {1, 1, 1, 1, 3, 1, 6, 7, 1, 1};  // this system's version is above 4.0
  for (std::size_t i = 0; i < std::size(policies); ++i) {
    app.setReportPolicy(policies[i]);
    EXPECT_EQ(app.reportPolicy(), normalised[i]) << policies[i];
  }
  // Writing report_policy straight into user defaults bypasses normalisation, so reportPolicy
  // answers 4. storedReportPolicy still answers 1, the value the last setReportPolicy(-1) left.
  platform::UserDefaults::standardUserDefaults().setObject(4, "report_policy");
  EXPECT_EQ(app.reportPolicy(), 4) << "the stored default is answered as it is";
  EXPECT_EQ(app.storedReportPolicy(), 1);

  // A blank version counts as unset and falls back to the bundle's version string; a real one is
  // kept verbatim.
  TallyApp::setAppVersion("  ");
  EXPECT_EQ(app.appVersion(), TAProtocolData::appBundleVersionString());
  TallyApp::setAppVersion("2.1.0.7");
  EXPECT_EQ(app.appVersion(), "2.1.0.7");
}

// The app id must never appear in description, while other fields such as logEnabled=0 still do.
TEST(TallySettings, DescriptionNeverShowsTheKey) {
  auto& app = TallyApp::sharedInstance();
  app.setAppid(std::string("secret-app-key-123"));
  EXPECT_EQ(app.description().find("secret-app-key-123"), std::string::npos) << app.description();
  EXPECT_NE(app.description().find("logEnabled=0"), std::string::npos);
}

// ---------------------------------------------------------------- JSON

struct ParseCase {
  // The input is tried as a whole document.
  const char* input;
  int code;          // 0: parses
  const char* text;  // innermost error text, or the value's description
};

// Every malformed input gives no value and a non-empty trace whose first entry is the innermost
// cause. For example, "[1,2,]" fails inside the array with code 9. Cases that share a code share a
// kind of failure; every number-format error is 2. An unterminated string reads its end as control
// character 0x0.
TEST(TAJson, ParserErrorsAndValues) {
  const ParseCase cases[] = {
      {"[1,2,]", 9, "Trailing comma disallowed in array"},
      {"{\"a\":1,}", 9, "Trailing comma disallowed in object"},
      {"[-]", 2, "No digits after initial minus"},
      {"[01]", 2, "Leading 0 disallowed in number"},
      {"[1.]", 2, "No digits after decimal point"},
      {"[1e]", 2, "No digits after exponent"},
      {"[+1]", 2, "Leading + disallowed in number"},
      {"[\"abc", 5, "Unescaped control character '0x0'"},
      {"[\"a\x01\"]", 5, "Unescaped control character '0x1'"},
      {"[\"\\q\"]", 8, "Illegal escape sequence '0x71'"},
      {"[\"\\uDC00\"]", 6, "Invalid high character in surrogate pair"},
      {"[\"\\uD800x\"]", 6, "Missing low character in surrogate pair"},
      {"[\"\\uD800\\u0041\"]", 6, "Invalid low surrogate char"},
      {"[\"\\u12G4\"]", 6, "Missing hex digit in quad"},
      {"[tru]", 3, "Expected 'true'"},
      {"[1] x", 10, "Garbage after JSON"},
      {"[1", 11, "End of input while parsing array"},
      {"{\"a\" 1}", 3, "Expected ':' separating key and value"},
      {"{1:2}", 3, "Object key string expected"},
      {"\"str\"", 4, "Valid fragment, but not JSON"},
      {"", 11, "Unexpected end of string"},
  };
  for (const auto& c : cases) {
    TAJsonParser parser;
    const auto v = parser.objectWithString(std::string(c.input));
    EXPECT_FALSE(v) << c.input;
    ASSERT_FALSE(parser.errorTrace().empty()) << c.input;
    EXPECT_EQ(parser.errorTrace().front().code, c.code) << c.input;
    EXPECT_EQ(parser.errorTrace().front().userInfo.get("NSLocalizedDescription").stringValue(), c.text) << c.input;
  }
  // Absent input gets code 12, which is separate from the empty string's 11.
  TAJsonParser parser;
  EXPECT_FALSE(parser.objectWithString(std::nullopt));
  EXPECT_EQ(parser.errorTrace().front().code, 12);
  // Errors stack: the inner cause first, the array's context after it.
  EXPECT_FALSE(parser.objectWithString(std::string("[[-]]")));
  // Entry 0 is the number error, entry 1 is the inner array's context and a further entry is the
  // outer array's, so at least three entries.
  ASSERT_GE(parser.errorTrace().size(), 3u);
  EXPECT_EQ(parser.errorTrace()[1].userInfo.get("NSLocalizedDescription").stringValue(),
            "Expected value while parsing array");
}

// The parser tolerates a missing comma between array elements ("1 2") and keeps "1" as a decimal.
// The exponent form 1.5e+3 compares equal to the decimal 1500, and "\/" decodes to "/".
TEST(TAJson, ParserValues) {
  TAJsonParser parser;
  auto v = parser.objectWithString(
      std::string(" [1 2, {}, [], true, false, null, 1.5e+3, -0.25, \"\\uD83D\\uDE00\\uDBFF\\uDFFF\", \"\\/\\n\"] "));
  ASSERT_TRUE(v) << parser.errorTraceDescription();
  const auto& a = *v->asArray();
  ASSERT_EQ(a.size(), 11u) << "two numbers separated only by a space are two elements";
  EXPECT_TRUE(a[0].isDecimal());
  EXPECT_EQ(a[1].intValue(), 2);
  EXPECT_TRUE(a[2].isDictionary() && a[2].asDictionary()->empty());
  EXPECT_TRUE(a[3].isArray() && a[3].asArray()->empty());
  EXPECT_TRUE(a[4].boolValue());
  EXPECT_TRUE(a[5].isBool() && !a[5].boolValue());
  EXPECT_TRUE(a[6].isNull());
  EXPECT_EQ(*a[7].asDecimal(), *platform::Decimal::parse("1500"));
  EXPECT_EQ(a[8].doubleValue(), -0.25);
  EXPECT_EQ(a[9].stringValue(), "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")
      << "each surrogate pair is one character; 0xDFFF is a valid low half";
  EXPECT_EQ(a[10].stringValue(), "/\n");
  // A missing comma between object members is also tolerated; "a" appears twice but the dictionary
  // holds two keys, the later value replacing the earlier one.
  auto o = parser.objectWithString(std::string("{\"a\":1 \"b\":\"中文\",\"a\":3}"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->asDictionary()->size(), 2u);
  EXPECT_EQ((*o)["a"].intValue(), 3) << "a later key replaces the earlier value";
  EXPECT_EQ((*o)["b"].stringValue(), "中文");
}

// With the default depth limit, 512 nested arrays parse and 513 fail with code 7. setMaxDepth(0)
// lifts the limit, so 600 levels parse.
TEST(TAJson, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  TAJsonParser parser;
  EXPECT_TRUE(parser.objectWithString(nested(512)));
  EXPECT_FALSE(parser.objectWithString(nested(513)));
  EXPECT_EQ(parser.errorTrace().front().code, 7);
  EXPECT_EQ(parser.errorTrace().front().userInfo.get("NSLocalizedDescription").stringValue(), "Nested too deep");
  parser.setMaxDepth(0);
  EXPECT_TRUE(parser.objectWithString(nested(600)));

  Value deep = platform::Array{};
  // deep ends at 513 levels, the innermost empty array wrapped 512 times, so the writer refuses it
  // with the parser's depth code.
  for (int i = 0; i < 512; ++i) deep = platform::Array{deep};
  TAJsonWriter writer;
  EXPECT_FALSE(writer.stringWithObject(deep));
  EXPECT_EQ(writer.errorTrace().front().code, 7);
}

TEST(TAJson, Writer) {
  TAJsonWriter writer;
  const Value doc = Dictionary{{"b", platform::Array{1, true, Value(), "x\"\\\t\x01/"}}, {"a", Dictionary{}}};
  EXPECT_EQ(writer.stringWithObject(doc).value_or("?"), "{\"b\":[1,true,null,\"x\\\"\\\\\\t\\u0001/\"],\"a\":{}}");
  writer.setSortKeys(true);
  // Sorted, human-readable output uses a two-space indent and " : " between key and value.
  writer.setHumanReadable(true);
  EXPECT_EQ(writer.stringWithObject(Dictionary{{"b", platform::Array{1}}, {"a", 2}}).value_or("?"),
            "{\n  \"a\" : 2,\n  \"b\" : [\n    1\n  ]\n}");
  // A bare string is refused at top level with the same code 4 the parser uses for fragments;
  // stringWithFragment accepts it and writes non-ASCII text as is.
  EXPECT_FALSE(writer.stringWithObject(Value("fragment")));
  EXPECT_EQ(writer.errorTrace().front().code, 4);
  EXPECT_EQ(writer.stringWithFragment(Value("中")).value_or("?"), "\"中\"");
  EXPECT_EQ(writer.stringWithFragment(Value("\x1b\x0f\x1f")).value_or("?"), "\"\\u001b\\u000f\\u001f\"")
      << "control characters in lower-case hexadecimal";
  // A date has no JSON form, so writing it fails with code 1.
  EXPECT_FALSE(writer.stringWithObject(platform::Array{Value(platform::Date{1})}));
  EXPECT_EQ(writer.errorTrace().front().code, 1);
}

// ---------------------------------------------------------------- string encodings

TEST(TAStringEncoding, RFC4648Vectors) {
  struct Vector {
    const char* in;
    const char* b16;
    const char* b32;
    const char* b32hex;
    const char* b64;
  };
  const Vector vectors[] = {
      {"", "", "", "", ""},
      {"f", "66", "MY======", "CO======", "Zg=="},
      {"fo", "666F", "MZXQ====", "CPNG====", "Zm8="},
      {"foo", "666F6F", "MZXW6===", "CPNMU===", "Zm9v"},
      {"foob", "666F6F62", "MZXW6YQ=", "CPNMUOG=", "Zm9vYg=="},
      {"fooba", "666F6F6261", "MZXW6YTB", "CPNMUOJ1", "Zm9vYmE="},
      {"foobar", "666F6F626172", "MZXW6YTBOI======", "CPNMUOJ1E8======", "Zm9vYmFy"},
  };
  const auto b16 = TAStringEncoding::hexStringEncoding();
  const auto b32 = TAStringEncoding::rfc4648Base32StringEncoding();
  const auto b32hex = TAStringEncoding::rfc4648Base32HexStringEncoding();
  const auto b64 = TAStringEncoding::rfc4648Base64StringEncoding();
  // Each vector is checked both ways. Base32 pads to a multiple of eight characters and base64 to
  // a multiple of four; the empty string maps to empty in every encoding.
  for (const auto& v : vectors) {
    EXPECT_EQ(b16->encodeString(v.in), v.b16);
    EXPECT_EQ(b32->encodeString(v.in), v.b32);
    EXPECT_EQ(b32hex->encodeString(v.in), v.b32hex);
    EXPECT_EQ(b64->encodeString(v.in), v.b64);
    EXPECT_EQ(b16->stringByDecoding(v.b16).value_or("?"), v.in);
    EXPECT_EQ(b32->stringByDecoding(v.b32).value_or("?"), v.in);
    EXPECT_EQ(b32hex->stringByDecoding(v.b32hex).value_or("?"), v.in);
    EXPECT_EQ(b64->stringByDecoding(v.b64).value_or("?"), v.in);
  }
}

TEST(TAStringEncoding, OtherBasesAndFailures) {
  // The last two characters of the alphabet: 62 is "+", 63 is "/".
  const auto base64 = TAStringEncoding::rfc4648Base64StringEncoding();
  // 0xfb 0xef 0xff is 111110 111110 111111 111111, i.e. indexes 62 62 63 63, which gives "++//".
  EXPECT_EQ(base64->encodeString("\xfb\xef\xff"), "++//");
  EXPECT_EQ(base64->stringByDecoding("++//").value_or("?"), "\xfb\xef\xff");
  // 'A' is 0x41, written as eight bits with the most significant first.
  EXPECT_EQ(TAStringEncoding::binaryStringEncoding()->encodeString("A"), "01000001");
  // Hex decoding accepts both cases; "6G" fails on the non-hex digit.
  EXPECT_EQ(TAStringEncoding::hexStringEncoding()->stringByDecoding("6a6B").value_or("?"), "jk");
  EXPECT_FALSE(TAStringEncoding::hexStringEncoding()->decode("6G"));
  // The websafe alphabet puts '-' and '_' at 62 and 63: 0xFB 0xFF splits into 111110 111111
  // 111100, i.e. 62 63 60, then padding, which gives "-_8=".
  EXPECT_EQ(TAStringEncoding::rfc4648Base64WebsafeStringEncoding()->encode({0xFB, 0xFF}), "-_8=");
  const auto crockford = TAStringEncoding::crockfordBase32StringEncoding();
  // Crockford output here has no padding.
  EXPECT_EQ(crockford->encodeString("foobar"), "CSQPYRK1E8");
  EXPECT_EQ(crockford->stringByDecoding("csqpyrkie8").value_or("?"), "foobar") << "synonyms: lower case, i for 1";
  const auto b64 = TAStringEncoding::rfc4648Base64StringEncoding();
  EXPECT_FALSE(b64->decode("Zg==Zg")) << "data after padding";
  EXPECT_FALSE(b64->decode("B")) << "leftover bits";
  EXPECT_FALSE(b64->decode("Zm9v!"));
  // An alphabet of three characters is refused, and so is one that repeats a character. The 128
  // distinct characters below give an encoding that round-trips any bytes, including 0, 128 and
  // 255.
  EXPECT_FALSE(TAStringEncoding::stringEncodingWithString("abc"));
  EXPECT_FALSE(TAStringEncoding::stringEncodingWithString("abca"));
  const auto base128 = TAStringEncoding::stringEncodingWithString([] {
    std::string s;
    for (int c = 0; c < 128; ++c) s += static_cast<char>(c);
    return s;
  }());
  ASSERT_TRUE(base128);
  const platform::Data bytes{0, 1, 2, 250, 255, 128, 7};
  EXPECT_EQ(base128->decode(base128->encode(bytes)).value_or(platform::Data{}), bytes);
  // The description names the base and lists the alphabet.
  EXPECT_EQ(TAStringEncoding::binaryStringEncoding()->description(), "<Base2 StringEncoder: 01>");
}

// ---------------------------------------------------------------- utilities and probes

TEST(TAUtils, DigestsPrefixesAndReads) {
  // md5Value gives upper-case hex, while bytesToHexString gives lower case for the same digest.
  EXPECT_EQ(TAUtils::md5Value("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(TAUtil::bytesToHexString(TAUtil::md5BytesWithString("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(TAUtil::sha1WithString("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A null pointer with length 0 gives an empty string; sessionId is 32 characters long.
  EXPECT_EQ(TAUtil::bytesToHexString(nullptr, 0), "");
  EXPECT_EQ(TAUtil::sessionId().size(), 32u);

  // getString cuts to the byte limit at a character boundary. Fifty three-byte characters under
  // 128 bytes keep 42, which is 126 bytes, because a 43rd would need 129.
  EXPECT_EQ(TAUtil::getString(std::string(200, 'a'), 128), std::string(128, 'a'));
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "中";
  EXPECT_EQ(TAUtil::getString(chinese, 128).size(), 42u * 3);
  const std::string emoji = "ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80";  // two four-byte characters
  // A limit of 7 fits "ab" plus one four-byte character, 6 bytes in all; a limit of 5 cannot fit
  // that character, so only "ab" is left.
  EXPECT_EQ(TAUtil::getString(emoji, 7), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(TAUtil::getString(emoji, 5), "ab");
  EXPECT_EQ(TAUtil::getString("abc", 128), "abc");
  // A limit of 0 returns the whole string; empty input returns nothing at all.
  EXPECT_EQ(TAUtils::subString("abcdef", 0).value_or("?"), "abcdef");
  EXPECT_FALSE(TAUtils::subString("", 3));
  // Other encodings: whole characters only, measured in that encoding.
  struct Cut {
    const char* text;
    const char* encoding;
    std::size_t bytes;
    const char* expected;
  };
  // Limits are counted in the named encoding. In GB18030 "中" takes 2 bytes, so 3 keeps one
  // character and 5 keeps "中文a". In UTF-8 it takes 3, so 5 keeps one; in UTF-16LE each takes 2, so
  // 5 keeps two. A limit of 0, an unknown encoding, or text the encoding cannot hold returns the
  // text unchanged. The emoji needs 4 UTF-16 bytes, so 3 keeps nothing.
  const Cut cuts[] = {
      {"中文abc", "GB18030", 3, "中"},   {"中文abc", "GB18030", 5, "中文a"},
      {"中文abc", "UTF-8", 5, "中"},     {"中文abc", "UTF-16LE", 5, "中文"},
      {"中文abc", "Big5", 0, "中文abc"}, {"abc", "ISO-8859-1", 2, "ab"},
      {"中文", "Shift_JIS", 9, "中文"},  {"中文", "no-such-encoding", 1, "中文"},
      {"中文", "ISO-8859-1", 1, "中文"},  // no form there: the text itself
      {"😀x", "UTF-16LE", 3, ""},          // a surrogate pair is one character
  };
  for (const auto& c : cuts)
    EXPECT_EQ(TAUtils::subString(c.text, c.encoding, c.bytes).value_or("?"), c.expected)
        << c.text << " " << c.encoding << " " << c.bytes;

  // Numbers and numeric strings are read as integers. A partly numeric string, or a container that
  // is not a dictionary, answers the int64 maximum. getStringFromDictionary turns null into "" and
  // a number into its text.
  const Value d = Dictionary{{"n", 42}, {"s", "17"}, {"bad", "12a"}, {"null", Value()}, {"d", Dictionary{{"x", 1}}}};
  EXPECT_EQ(TAUtils::getIntergerFromDictionary(d, "n"), 42);
  EXPECT_EQ(TAUtils::getIntergerFromDictionary(d, "s"), 17);
  EXPECT_EQ(TAUtils::getIntergerFromDictionary(d, "bad"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(TAUtils::getIntergerFromDictionary(Value("x"), "n"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(TAUtils::getStringFromDictionary(d, "null"), "");
  EXPECT_EQ(TAUtils::getStringFromDictionary(d, "n"), "42");
  EXPECT_EQ(TAUtils::getDictionaryFromDictionary(d, "d").size(), 1u);

  // Pairs without '=' ("skip") or with a second '=' ("x=1=2") are dropped, and keys and values are
  // percent-decoded.
  const Dictionary q = TAUtils::dictionaryWithQueryString("a=1&skip&b%20c=d%20e&x=1=2");
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.get("b c").stringValue(), "d e");
  // Every reserved character, including '*', '\'', '(' and ')', is escaped; é is escaped as its
  // two UTF-8 bytes %C3%A9.
  EXPECT_EQ(TAUtils::urlEncode("a b&c=d/é!*'();:@+$,?%#[]"),
            "a%20b%26c%3Dd%2F%C3%A9%21%2A%27%28%29%3B%3A%40%2B%24%2C%3F%25%23%5B%5D");
  // Pairs keep insertion order, and values are escaped the same way.
  EXPECT_EQ(TAUtils::queryStringWithDictionary(Dictionary{{"t", "a&b"}, {"n", 1}}), "t=a%26b&n=1");
  EXPECT_EQ(TAUtils::base64Encode("foobar"), "Zm9vYmFy");
  // Each character is shifted down by one: "bcd" becomes "abc".
  EXPECT_EQ(TAUtil::umStringDecode("bcd"), "abc");
}

TEST(TAUtils, TimeZoneAndAccess) {
  // At 3 hours 30 minutes west of GMT, the offset reports -3: whole hours, with the half hour
  // dropped toward zero.
  platform::TimeZone::setSystemTimeZone(*platform::TimeZone::timeZoneForSecondsFromGMT(-(3 * 3600 + 1800)));
  EXPECT_EQ(TAUtil::timezone(), -3);
  EXPECT_EQ(TAProtocolData::timezoneString(), "-3");
  platform::TimeZone::resetSystemTimeZone();

  using I = TAProtocolData::Interface;
  // The first list, which holds wlan0, answers "WiFi"; a lone wwan0 answers "CellNetwork"; an
  // empty list answers "".
  EXPECT_EQ(TAProtocolData::accessStringForInterfaces({I{"eth0", false}, I{"wlan0", true}}), "WiFi");
  EXPECT_EQ(TAProtocolData::accessStringForInterfaces({I{"wwan0", false}}), "CellNetwork");
  EXPECT_EQ(TAProtocolData::accessStringForInterfaces({}), "");
  // The resolution string is fixed in this test environment.
  EXPECT_EQ(TAProtocolData::resolutionString(), "1136 x 640");
  EXPECT_FALSE(TAProtocolData::osString().empty());
  EXPECT_FALSE(TAProtocolData::deviceModelString().empty());
}

// TALog is silent until logging is enabled. Once it is, each registered secret is replaced with
// "<masked>" and the line is prefixed with "Tally: ".
TEST(TALog, PrintsOnlyWhileLoggingIsOnAndMasksSecrets) {
  testing::internal::CaptureStderr();
  tally::TALog("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  TallyApp::setLogEnabled(true);
  tally::TALogAddSecret("0123456789abcdef01234567");
  testing::internal::CaptureStderr();
  tally::TALog("key 0123456789abcdef01234567 sent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tally: key <masked> sent\n");

  // outLog has its own switch, setOpenLog, separate from TALog's. Each '%' in the message comes
  // out doubled, so "50%%" prints as "50%%%%", after a bracketed part, " - " and the prefix, and
  // followed by " \n".
  testing::internal::CaptureStdout();
  TAUtils::outLog(std::string("hidden"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "outLog prints only while openLog is on";
  TAUtils::setOpenLog(true);
  TAUtils::setPrefix("P");
  testing::internal::CaptureStdout();
  TAUtils::outLog(std::string("50%% done"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("] - P 50%%%% done \n"), std::string::npos) << out;
}

}  // namespace
