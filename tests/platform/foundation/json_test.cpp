/*
 * Tests the JSON reader and writer in JSONSerialization against exact expectations. The helpers
 * turn std::string into Data and back. parse wraps JSONObjectWithData with an optional Error and
 * the fragments switch. write wraps dataWithJSONObject and flags any failure. The read tests cover
 * number kinds, key order and duplicate keys, top-level fragments, malformed input, UTF-8 and byte
 * order marks, and nesting depth. The write tests compare compact and pretty output byte for byte,
 * check that values survive a round trip, and check which values are refused.
 */
#include "platform/foundation/JSONSerialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace platform {
namespace {

// Copies each char into one byte, so text(bytes(s)) gives back s unchanged, including non-ASCII
// bytes.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// fragments defaults to false, so a top-level scalar fails unless a test asks for it. error may be
// null when a test only checks success or failure.
std::optional<Value> parse(const std::string& s, Error* error = nullptr, bool fragments = false) {
  return JSONSerialization::JSONObjectWithData(bytes(s), error, fragments);
}

// Uses EXPECT rather than ASSERT, so a failure is recorded with the error's description and
// returns an empty string. The caller's own comparison then fails as well.
std::string write(const Value& v, bool pretty = false) {
  Error error;
  auto data = JSONSerialization::dataWithJSONObject(v, pretty, &error);
  EXPECT_TRUE(data.has_value()) << error.description();
  return data ? text(*data) : std::string();
}

TEST(JSONReadTest, ValueKinds) {
  // Shows how the reader picks a number kind. Integers that fit in a signed 64-bit value are
  // Int64. A value above that range (here the unsigned 64-bit maximum) is UInt64. Any number with
  // a fraction or exponent is Double, even 1e2.
  auto v = parse(R"({"i": 42, "neg": -7, "big": 18446744073709551615, "real": 2.5, "exp": 1e2,
                     "t": true, "f": false, "n": null, "s": "caf\u00e9 \"q\" \/ \ud83d\ude00",
                     "a": [1, "two", {"x": []}], "o": {}})");
  ASSERT_TRUE(v.has_value());
  const Value& o = *v;
  ASSERT_TRUE(o.isDictionary());
  EXPECT_EQ(o["i"].asNumber()->kind, NumberKind::Int64);
  EXPECT_EQ(o["i"].longLongValue(), 42);
  EXPECT_EQ(o["neg"].asNumber()->kind, NumberKind::Int64);
  EXPECT_EQ(o["neg"].longLongValue(), -7);
  EXPECT_EQ(o["big"].asNumber()->kind, NumberKind::UInt64);
  EXPECT_EQ(o["big"].unsignedLongLongValue(), 18446744073709551615ULL);
  EXPECT_EQ(o["real"].asNumber()->kind, NumberKind::Double);
  EXPECT_EQ(o["real"].doubleValue(), 2.5);
  EXPECT_EQ(o["exp"].asNumber()->kind, NumberKind::Double);
  EXPECT_TRUE(o["t"].isBool());
  EXPECT_TRUE(o["t"].boolValue());
  EXPECT_TRUE(o["f"].isBool());
  EXPECT_FALSE(o["f"].boolValue());
  EXPECT_TRUE(o["n"].isNull());
  EXPECT_TRUE(o.asDictionary()->contains("n"));  // present, holding the null value
  // The escaped slash comes out as a plain '/', and the surrogate pair joins into one four-byte
  // UTF-8 sequence rather than two.
  EXPECT_EQ(*o["s"].asString(), "caf\xC3\xA9 \"q\" / \xF0\x9F\x98\x80");
  EXPECT_EQ(o["a"][1].stringValue(), "two");
  EXPECT_TRUE(o["a"][2]["x"].isArray());
  EXPECT_TRUE(o["o"].isDictionary());
}

TEST(JSONReadTest, KeepsDocumentOrderAndLastDuplicate) {
  // Keys stay in the order they first appear. The repeated "a" keeps its second place, but its
  // value becomes the later 4.
  auto v = parse(R"({"z": 1, "a": 2, "m": 3, "a": 4})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->asDictionary()->keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ((*v)["a"].intValue(), 4);
}

TEST(JSONReadTest, FragmentsNeedTheOption) {
  // Each scalar fails alone with domain NSCocoaErrorDomain and code 3840, then parses once the
  // fragments flag is set.
  for (const char* fragment : {"\"text\"", "12", "true", "null"}) {
    Error error;
    EXPECT_FALSE(parse(fragment, &error).has_value()) << fragment;
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 3840);
    EXPECT_TRUE(parse(fragment, nullptr, true).has_value()) << fragment;
  }
  EXPECT_EQ(parse("\"text\"", nullptr, true)->stringValue(), "text");
  EXPECT_TRUE(parse("null", nullptr, true)->isNull());
}

TEST(JSONReadTest, MalformedInputGivesCocoaError3840) {
  // Cases: empty input, whitespace only, an unclosed object, trailing commas, a missing colon,
  // single quotes, two top-level values, a bad literal, a bad escape, a leading zero, NaN, and an
  // exponent beyond double range.
  const char* bad[] = {"",      "   ",        "{",         "[1,]", "{\"a\" 1}", "{'a': 1}", "[1] [2]",
                       "[tru]", "{\"a\":1,}", "[\"\\x\"]", "[01]", "[NaN]",     "[1e999]"};
  for (const char* b : bad) {
    Error error;
    EXPECT_FALSE(parse(b, &error).has_value()) << b;
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << b;
    EXPECT_EQ(error.code, 3840) << b;
    EXPECT_FALSE(error.userInfo.get("NSDebugDescription").stringValue().empty()) << b;
    EXPECT_EQ(error.localizedDescription(),
              "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  }
  Error error;
  // The 'x' sits at zero-based byte offset 7 ('[' 0, '1' 1, ',' 2, ' ' 3, '2' 4, ',' 5, ' ' 6).
  // The message reports it as one-based column 8.
  EXPECT_FALSE(parse("[1, 2, x]", &error).has_value());
  std::string reason = error.userInfo.get("NSDebugDescription").stringValue();
  EXPECT_NE(reason.find("line 1, column 8"), std::string::npos) << reason;
  EXPECT_EQ(error.userInfo.get("NSJSONSerializationErrorIndex").intValue(), 7);
  // No error object: still a clean failure.
  EXPECT_FALSE(parse("[").has_value());
}

TEST(JSONReadTest, RejectsInvalidUtf8AndAcceptsBom) {
  Error error;
  // A 0xff byte is never valid in UTF-8, so the string is refused with 3840.
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(Data{'[', '"', 0xff, '"', ']'}, &error).has_value());
  EXPECT_EQ(error.code, 3840);
  // The leading three-byte byte order mark is skipped before parsing.
  auto v = JSONSerialization::JSONObjectWithData(Data{0xef, 0xbb, 0xbf, '[', '1', ']'});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0].intValue(), 1);
}

TEST(JSONReadTest, RefusesHostileNesting) {
  // 100000 nested arrays must fail with 3840 while 200 must parse, so any depth limit falls
  // between them.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Error error;
  EXPECT_FALSE(parse(deep, &error).has_value());
  EXPECT_EQ(error.code, 3840);
  std::string ok(200, '[');
  ok += std::string(200, ']');
  EXPECT_TRUE(parse(ok).has_value());
}

TEST(JSONWriteTest, CompactForm) {
  Value v(Dictionary{{"b", Value(1)},
                     {"a", Value(Array{Value(true), Value(false), Value(), Value(2.5), Value(0.1f), Value(-3)})},
                     {"url", Value("http://h/x?y=\"1\"\n\t\\")},
                     {"price", Value(Decimal::parse("2500.50").value())},
                     {"empty", Value(Dictionary{})},
                     {"none", Value(Array{})},
                     {"cjk", Value("员工号")},
                     {"ctl", Value(std::string("\x01", 1))},
                     {"big", Value(18446744073709551615ULL)},
                     {"d", Value(100.0)}});
  EXPECT_EQ(write(v), R"({"b":1,"a":[true,false,null,2.5,0.1,-3],"url":"http:\/\/h\/x?y=\"1\"\n\t\\","price":2500.5,)"
                      R"("empty":{},"none":[],"cjk":"员工号","ctl":"\u0001","big":18446744073709551615,"d":100})");
}

TEST(JSONWriteTest, PrettyForm) {
  // Pretty output indents by two spaces per level, separates keys from values with " : ", and ends
  // with no trailing newline.
  Value v(Dictionary{{"name", Value("x")}, {"list", Value(Array{Value(1), Value(Dictionary{{"k", Value()}})})}});
  EXPECT_EQ(write(v, true),
            "{\n"
            "  \"name\" : \"x\",\n"
            "  \"list\" : [\n"
            "    1,\n"
            "    {\n"
            "      \"k\" : null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JSONWriteTest, RoundTripPreservesValues) {
  // The minimum 64-bit integer is written as -9223372036854775807LL - 1 because
  // 9223372036854775808 does not fit a long long literal. 5e-324 is the smallest subnormal double.
  // The round trip must restore both the values and the key order.
  Value v(Dictionary{{"n", Value(-9223372036854775807LL - 1)},
                     {"d", Value(0.1)},
                     {"tiny", Value(5e-324)},
                     {"s", Value("line\nbreak / \"quote\" \xF0\x9F\x98\x80")},
                     {"nested", Value(Array{Value(Array{Value(Dictionary{{"deep", Value(true)}})})})}});
  for (bool pretty : {false, true}) {
    auto back = parse(write(v, pretty));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
    EXPECT_EQ(back->asDictionary()->keys(), v.asDictionary()->keys());
  }
}

TEST(JSONWriteTest, InvalidObjectsFail) {
  struct Case {
    Value value;
    const char* what;
  };
  // Every case must fail both dataWithJSONObject (code 3852) and isValidJSONObject. The top level
  // has to be an array or dictionary, so a bare string, number or null is refused too.
  const Case cases[] = {
      {Value(Array{Value(Data{1})}), "data"},
      {Value(Array{Value(Date{0})}), "date"},
      {Value(Dictionary{{"s", Value(Set{Value(1)})}}), "set"},
      {Value(Array{Value(std::make_shared<Object>())}), "object"},
      {Value(Array{Value(std::nan(""))}), "NaN"},
      {Value(Array{Value(INFINITY)}), "infinite"},
      {Value(Array{Value(Decimal::notANumber())}), "NaN decimal"},
      {Value(Array{Value(std::string("\xff"))}), "bad UTF-8"},
      {Value("top-level string"), "fragment"},
      {Value(1), "fragment"},
      {Value(), "null"},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(JSONSerialization::dataWithJSONObject(c.value, false, &error).has_value()) << c.what;
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << c.what;
    EXPECT_EQ(error.code, 3852) << c.what;
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(c.value)) << c.what;
  }
  // Null is allowed inside a container, and an empty dictionary is a valid top level.
  EXPECT_TRUE(JSONSerialization::isValidJSONObject(Value(Array{Value(1), Value("a"), Value()})));
  EXPECT_TRUE(JSONSerialization::isValidJSONObject(Value(Dictionary{})));
}

}  // namespace
}  // namespace platform
