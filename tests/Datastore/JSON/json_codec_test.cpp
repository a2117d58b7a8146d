/*
 * Tests the JSON parser, the JSON writer and the codec facade over both, using Google Test. Parser
 * failures come from a table run through a parameterised test that checks the outermost error code
 * and the whole message trace. Other tests cover how errors chain, depth limits, exact decimal
 * numbers, escapes and surrogate pairs. Writer tests cover scalars, buffer reuse, decimal text,
 * proxies, sorted and readable output, and a hard depth ceiling that applies even when the limit
 * is lifted. Parser and writer keep their trace after a call until the next call replaces or
 * clears it, so each check reads the trace right after the call it is about.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Datastore/JSON/JSONCodec.h"

using platform::Array;
using platform::Decimal;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// Flattens the error trace of a parser, writer or codec into its messages, keeping the trace order
// (innermost first). A missing trace gives an empty vector, so a successful call compares equal to
// {}.
std::vector<std::string> traceMessages(const JsonBase& base) {
  std::vector<std::string> messages;
  if (auto trace = base.errorTrace()) {
    for (const Error& e : *trace) messages.push_back(e.localizedDescription());
  }
  return messages;
}

// Dereferences the parse result without checking it, so every text passed here must be a valid
// decimal literal.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// One row of the failure table. name becomes the test's suffix. A text of nullopt stands for no
// input at all. fragment picks fragmentWithString, which takes any top-level value, over
// objectWithString. lastCode is the code of the last, outermost trace entry.
struct ParseFailure {
  const char* name;
  std::optional<std::string> text;
  bool fragment;
  long long lastCode;
  std::vector<std::string> trace;  // whole trace, innermost first
};

class JsonParseFailureTest : public ::testing::TestWithParam<ParseFailure> {};

TEST_P(JsonParseFailureTest, ReportsCodeAndMessageChain) {
  const ParseFailure& c = GetParam();
  JsonParser parser;
  // Converting the optional string this way lets the Nil row reach the parser as no input, which
  // is reported differently from the Empty row's "".
  std::optional<std::string_view> text;
  if (c.text) text = *c.text;
  auto value = c.fragment ? parser.fragmentWithString(text) : parser.objectWithString(text);
  EXPECT_FALSE(value.has_value());
  auto trace = parser.errorTrace();
  ASSERT_TRUE(trace.has_value());
  // back() is the outermost error, so lastCode is checked against the error that wraps all the
  // others. The domain check applies to every row.
  EXPECT_EQ(trace->back().domain, kJsonErrorDomain);
  EXPECT_EQ(trace->back().code, c.lastCode);
  EXPECT_EQ(traceMessages(parser), c.trace);
}

// Rows with several messages list the inner failure first and each wrapping context after it. For
// example, ShortQuad fails on a hex digit, then on the quad, then on the character, and its
// lastCode 6 belongs to "Broken unicode character". TooManyDigits fails on the digits it cannot
// hold, not on length: the 50-digit power of ten in NumbersAndScalars parses.
const ParseFailure kParseFailures[] = {
    {"Nil", std::nullopt, true, 12, {"Input was 'nil'"}},
    {"Empty", "", true, 11, {"Unexpected end of string"}},
    {"OnlySpace", " \t\n\v\f\r", true, 11, {"Unexpected end of string"}},
    {"LeadingPlus", "+1", true, 2, {"Leading + disallowed in number"}},
    {"LeadingZero", "012", true, 2, {"Leading 0 disallowed in number"}},
    {"LoneMinus", "-", true, 2, {"No digits after initial minus"}},
    {"MinusLetter", "-a", true, 2, {"No digits after initial minus"}},
    {"NoFraction", "1.", true, 2, {"No digits after decimal point"}},
    {"NoExponent", "1e", true, 2, {"No digits after exponent"}},
    {"NoExponentAfterSign", "2E-", true, 2, {"No digits after exponent"}},
    {"BadLeading", "x", true, 3, {"Unrecognised leading character"}},
    {"BadTrue", "tru", true, 3, {"Expected 'true'"}},
    {"BadFalse", "falsy", true, 3, {"Expected 'false'"}},
    {"BadNull", "nul", true, 3, {"Expected 'null'"}},
    {"ArrayTrailingComma", "[1,2,]", false, 9, {"Trailing comma disallowed in array"}},
    {"ObjectTrailingComma", "{\"a\":1 , }", false, 9, {"Trailing comma disallowed in object"}},
    {"ArrayEnd", "[1", false, 11, {"End of input while parsing array"}},
    {"ObjectEndAtStart", "{", false, 11, {"End of input while parsing object"}},
    {"ObjectEnd", "{\"a\":1", false, 11, {"End of input while parsing object"}},
    {"KeyNotString", "{1:2}", false, 3, {"Object key string expected"}},
    {"NoColon", "{\"a\" 1}", false, 3, {"Expected ':' separating key and value"}},
    {"NoValue", "{\"key\":}", false, 3, {"Unrecognised leading character", "Object value expected for key: key"}},
    {"BadArrayValue", "[1, x]", false, 3, {"Unrecognised leading character", "Expected value while parsing array"}},
    {"BadKeyString", "{\"a\x01\":1}", false, 3, {"Unescaped control character '0x1'", "Object key string expected"}},
    {"ControlInString", "\"a\x1f\"", true, 5, {"Unescaped control character '0x1f'"}},
    {"UnterminatedString", "\"abc", true, 5, {"Unescaped control character '0x0'"}},
    {"EofAfterBackslash", "\"ab\\", true, 11, {"Unexpected EOF while parsing string"}},
    {"IllegalEscape", "\"\\x\"", true, 8, {"Illegal escape sequence '0x78'"}},
    {"ShortQuad",
     "\"\\u12g4\"",
     true,
     6,
     {"Missing hex digit in quad", "Missing hex quad", "Broken unicode character"}},
    {"HighWithoutLow",
     "\"\\uD83Dx\"",
     true,
     6,
     {"Missing low character in surrogate pair", "Broken unicode character"}},
    {"HighThenBadLow", "\"\\uD83D\\u0041\"", true, 6, {"Invalid low surrogate char", "Broken unicode character"}},
    {"LoneLow", "\"\\uDE00\"", true, 6, {"Invalid high character in surrogate pair", "Broken unicode character"}},
    {"Garbage", "[1] 2", false, 10, {"Garbage after JSON"}},
    {"ScalarAsObject", "1", false, 4, {"Valid fragment, but not JSON"}},
    {"StringAsObject", "\"s\"", false, 4, {"Valid fragment, but not JSON"}},
    {"TooManyDigits", "12345678901234567890123456789012345678901", true, 2, {"Failed creating decimal instance"}},
};

// The name generator gives each row its own test name, so row names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(ErrorTable, JsonParseFailureTest, ::testing::ValuesIn(kParseFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// In "{\"k\":[[1,]]}" the inner array fails on its trailing comma, the outer array adds "Expected
// value", and the object adds the key message. That gives three entries, each outer one holding
// the previous entry as its underlying error.
TEST(JsonParser, ErrorsChainToTheirPredecessor) {
  JsonParser parser;
  EXPECT_FALSE(parser.objectWithString("{\"k\":[[1,]]}"));
  auto trace = *parser.errorTrace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_FALSE(trace[0].underlyingError().has_value());
  EXPECT_EQ(trace[2].localizedDescription(), "Object value expected for key: k");
  auto underlying = trace[2].underlyingError();
  ASSERT_TRUE(underlying);
  EXPECT_EQ(underlying->localizedDescription(), "Expected value while parsing array");
  EXPECT_EQ(underlying->underlyingError()->localizedDescription(), "Trailing comma disallowed in array");

  // A later success clears the trace.
  EXPECT_TRUE(parser.objectWithString("[]"));
  // After a success the trace is reported as absent (nullopt), not as an empty list.
  EXPECT_FALSE(parser.errorTrace().has_value());
}

// The default limit is 512 levels. With 513 nested arrays the innermost level raises the depth
// error, and each of the 512 enclosing arrays wraps it once: 1 + 512 = 513 trace entries.
TEST(JsonParser, DepthLimit) {
  JsonParser parser;
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parser.objectWithString(ok));

  std::string deep = std::string(513, '[') + std::string(513, ']');
  EXPECT_FALSE(parser.objectWithString(deep));
  auto trace = *parser.errorTrace();
  ASSERT_EQ(trace.size(), 513u);
  EXPECT_EQ(trace.front().code, kJsonErrorDepth);
  EXPECT_EQ(trace.front().localizedDescription(), "Nested too deep");
  for (std::size_t i = 1; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i].code, kJsonErrorParse);
    EXPECT_EQ(trace[i].localizedDescription(), "Expected value while parsing array");
  }

  // Objects count as levels too, and 0 lifts the limit.
  std::string objects;
  // Builds 513 levels of {"a": around a final 1, so nesting objects reach the same limit as
  // nesting arrays.
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += "1" + std::string(513, '}');
  EXPECT_FALSE(parser.objectWithString(objects));
  EXPECT_EQ(parser.errorTrace()->front().code, kJsonErrorDepth);
  // With the limit at 0, both 513-level inputs that failed above now parse.
  parser.setMaxDepth(0);
  EXPECT_TRUE(parser.objectWithString(objects));
  EXPECT_TRUE(parser.objectWithString(deep));
}

TEST(JsonParser, Values) {
  JsonParser parser;
  auto v = parser.objectWithString(
      " {\"s\" : \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u4e2d\" , \"t\":true,\"f\":false,\"n\":null,"
      "\"a\":[1 2 -0.25],\"e\":1.5e3,\"big\":9007199254740993,\"neg\":-12E-2,\"empty\":{},\"none\":[]} ");
  ASSERT_TRUE(v.has_value());
  const Value& d = *v;
  EXPECT_EQ(*d["s"].asString(), "x\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD");
  EXPECT_TRUE(d["t"].isBool());
  EXPECT_TRUE(d["t"].boolValue());
  EXPECT_TRUE(d["f"].isBool());
  EXPECT_FALSE(d["f"].boolValue());
  EXPECT_TRUE(d.asDictionary()->contains("n"));
  EXPECT_TRUE(d["n"].isNull());
  // Comma-less members and elements are accepted.
  ASSERT_EQ(d["a"].asArray()->size(), 3u);
  EXPECT_EQ(*d["a"][2].asDecimal(), dec("-0.25"));
  // Numbers are exact decimals.
  ASSERT_TRUE(d["e"].isDecimal());
  EXPECT_EQ(*d["e"].asDecimal(), Decimal(1500));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the decimal's description shows the
  // number was kept exact.
  EXPECT_EQ(d["big"].asDecimal()->description(), "9007199254740993");
  EXPECT_EQ(*d["neg"].asDecimal(), dec("-0.12"));
  EXPECT_TRUE(d["empty"].isDictionary());
  EXPECT_TRUE(d["none"].isArray());

  // Members without a comma between them are accepted in objects too. The repeated key "a" leaves
  // two members, and the later value wins.
  auto members = parser.objectWithString("{\"a\":1 \"b\":2,\"a\":3}");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->asDictionary()->size(), 2u);
  EXPECT_EQ(*(*members)["a"].asDecimal(), Decimal(3));  // a later duplicate replaces
}

// Each number must parse as a decimal equal to the parsed reference text. -0 equals 0, 1E+2 equals
// 100, and 2.50e-3 equals 0.0025. -9223372036854775809, one below the int64 minimum, stays exact.
TEST(JsonParser, NumbersAndScalars) {
  JsonParser parser;
  struct Case {
    const char* text;
    const char* decimal;
  } cases[] = {{"0", "0"},
               {"-0", "0"},
               {"0.000123", "0.000123"},
               {"123456789012345678901234567890", "123456789012345678901234567890"},
               {"-9223372036854775809", "-9223372036854775809"},
               {"1E+2", "100"},
               {"2.50e-3", "0.0025"},
               {"10000000000000000000000000000000000000000000000000", "1e49"}};
  for (const auto& c : cases) {
    auto v = parser.fragmentWithString(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ASSERT_TRUE(v->isDecimal()) << c.text;
    EXPECT_EQ(*v->asDecimal(), dec(c.decimal)) << c.text;
  }
  EXPECT_TRUE(parser.fragmentWithString("null")->isNull());
  EXPECT_EQ(*parser.fragmentWithString("\"\"")->asString(), "");
}

TEST(JsonParser, SurrogatePairs) {
  JsonParser parser;
  auto v = parser.fragmentWithString("\"\\ud83d\\uDE00!\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->asString(), "\xF0\x9F\x98\x80!");
  // The highest low surrogate is a valid partner.
  auto top = parser.fragmentWithString("\"\\uDBFF\\uDFFF\"");
  // 0xDBFF with 0xDFFF gives 0x10FFFF, the highest code point, written as F4 8F BF BF.
  ASSERT_TRUE(top);
  EXPECT_EQ(*top->asString(), "\xF4\x8F\xBF\xBF");
  // Raw UTF-8 passes through unchanged, and an escaped NUL is kept.
  auto raw = parser.fragmentWithString("\"\xE4\xB8\xAD\\u0000x\"");
  // The expected length of 5 shows that the escaped NUL is kept inside the string and does not end
  // it.
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->asString(), std::string("\xE4\xB8\xAD\0x", 5));
}

// --- writer ---

class DateProxy : public platform::Object, public JsonProxying {
 public:
  explicit DateProxy(platform::Date d) : date_(d) {}
  // Truncates the date to whole seconds before multiplying, so Date{1.5} gives 1 * 1000 = 1000,
  // the "[1000]" that DatesOnlyThroughAProxy expects.
  std::optional<Value> proxyForJson() const override {
    return Value::int64(static_cast<long long>(date_.timeIntervalSince1970) * 1000);
  }

 private:
  platform::Date date_;
};

class ListProxy : public platform::Object, public JsonProxying {
 public:
  // The proxy is an array, so the writer's object form, which refuses scalars, still accepts this
  // object.
  std::optional<Value> proxyForJson() const override { return Value(Array{Value(1), Value("x")}); }
};

class NoProxy : public platform::Object, public JsonProxying {
 public:
  std::string className() const override { return "NoProxy"; }
  // Gives no proxy, so writing this object fails in both object form and fragment form.
  std::optional<Value> proxyForJson() const override { return std::nullopt; }
};

TEST(JsonWriter, Scalars) {
  JsonWriter writer;
  EXPECT_EQ(*writer.stringWithFragment(Value(true)), "true");
  EXPECT_EQ(*writer.stringWithFragment(Value::fromChar(0)), "false");
  EXPECT_EQ(*writer.stringWithFragment(Value(1)), "1");
  EXPECT_EQ(*writer.stringWithFragment(Value::int64(9007199254740993LL)), "9007199254740993");
  EXPECT_EQ(*writer.stringWithFragment(Value::int64(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(*writer.stringWithFragment(Value::int32(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ(*writer.stringWithFragment(Value(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(*writer.stringWithFragment(Value(dec("-12.50"))), "-12.5");
  EXPECT_EQ(*writer.stringWithFragment(Value(0.5)), "0.5");
  EXPECT_EQ(*writer.stringWithFragment(Value()), "null");
  EXPECT_EQ(*writer.stringWithFragment(Value("a\"b\\c\x01\x1f\b\t\n\f\r/\xC3\xA9")),
            "\"a\\\"b\\\\c\\u0001\\u001f\\b\\t\\n\\f\\r/\xC3\xA9\"");
}

// A writer used again sizes its buffer from the last text: longer and shorter texts after it
// come out whole and unchanged.
TEST(JsonWriter, ReusedWriterWritesEachTextWhole) {
  // Each value contains quotes, so escaping makes the output longer than the raw member text.
  auto document = [](int members) {
    Dictionary d;
    for (int i = 0; i < members; ++i) d.set("key" + std::to_string(i), Value("value \"" + std::to_string(i) + "\""));
    return Value(std::move(d));
  };
  JsonWriter reused;
  // The sizes alternate between large and small, so a buffer sized from a long text is reused for
  // short ones and must grow for 4000 and 4001. Each result is compared with the output of a fresh
  // writer.
  for (int members : {50, 2, 0, 4000, 10, 4001}) {
    JsonWriter fresh;
    auto expected = fresh.stringWithObject(document(members));
    ASSERT_TRUE(expected);
    EXPECT_EQ(reused.stringWithObject(document(members)), expected) << members << " members";
  }
}

// The writer's number text must equal Decimal::description for each value. The list covers
// negative zero, exponent input, trailing zeros, and very small and very large magnitudes.
TEST(JsonWriter, DecimalsInThePlatformTextForm) {
  JsonWriter writer;
  const char* texts[] = {"0",
                         "-0",
                         "1",
                         "-1",
                         "10",
                         "1500",
                         "1.5e3",
                         "0.5",
                         "-0.001",
                         "2500.50",
                         "1234.5678",
                         "100.000",
                         "1e-20",
                         "-12345678901234567.25",
                         "9e18",
                         "1e30",
                         "123456789012345678901234567890.5",
                         "0.000000000000000000000000000001"};
  for (const char* text : texts) {
    Decimal d = dec(text);
    EXPECT_EQ(*writer.stringWithFragment(Value(d)), d.description()) << text;
  }
}

TEST(JsonWriter, ObjectFormRefusesScalarsWithOneError) {
  JsonWriter writer;
  // A date inside a dictionary gives two messages: the type message first, then the message naming
  // the key. The outer one carries kJsonErrorUnsupported.
  EXPECT_FALSE(writer.stringWithObject(Value(Dictionary{{"d", Value(platform::Date{1})}})));
  EXPECT_EQ(traceMessages(writer), (std::vector<std::string>{"JSON serialisation not supported for NSDate",
                                                             "Unsupported value for key d in object"}));
  EXPECT_EQ(writer.errorTrace()->back().code, kJsonErrorUnsupported);

  // A top-level scalar in object form is refused with a single kJsonErrorFragment error and no
  // inner cause.
  EXPECT_FALSE(writer.stringWithObject(Value(1)));
  EXPECT_EQ(traceMessages(writer), std::vector<std::string>{"Not valid type for JSON"});
  EXPECT_EQ(writer.errorTrace()->back().code, kJsonErrorFragment);

  // An object with a collection proxy is written as that proxy.
  EXPECT_EQ(*writer.stringWithObject(Value(std::make_shared<ListProxy>())), "[1,\"x\"]");
  EXPECT_FALSE(writer.stringWithObject(Value(std::make_shared<NoProxy>())));
  EXPECT_EQ(traceMessages(writer), std::vector<std::string>{"Not valid type for JSON"});
}

TEST(JsonWriter, DatesOnlyThroughAProxy) {
  JsonWriter writer;
  // A bare date is refused as a fragment but accepted when wrapped by a proxy. Data has no JSON
  // form at all.
  EXPECT_FALSE(writer.stringWithFragment(Value(platform::Date{1.5})));
  EXPECT_EQ(writer.errorTrace()->back().code, kJsonErrorUnsupported);
  EXPECT_EQ(*writer.stringWithObject(Value(Array{Value(std::make_shared<DateProxy>(platform::Date{1.5}))})), "[1000]");
  EXPECT_FALSE(writer.stringWithFragment(Value(std::make_shared<NoProxy>())));
  EXPECT_EQ(traceMessages(writer), std::vector<std::string>{"JSON serialisation not supported for (null)"});
  EXPECT_FALSE(writer.stringWithFragment(Value(platform::Data{1, 2})));
  EXPECT_EQ(traceMessages(writer), std::vector<std::string>{"JSON serialisation not supported for NSData"});
}

// Readable output indents two spaces per level and puts " : " between key and value. Empty
// containers stay as [] and {}. Sorting applies at every level, so "b" comes before "c" inside
// "a".
TEST(JsonWriter, HumanReadableSortedOutput) {
  JsonWriter writer;
  writer.setHumanReadable(true);
  writer.setSortKeys(true);
  Dictionary inner{{"c", Value(Array{Value(1), Value(2)})}, {"b", Value(Array{})}};
  Dictionary root{{"z", Value("last")}, {"a", Value(inner)}, {"m", Value(Dictionary{})}};
  EXPECT_EQ(*writer.stringWithObject(Value(root)),
            "{\n"
            "  \"a\" : {\n"
            "    \"b\" : [],\n"
            "    \"c\" : [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"m\" : {},\n"
            "  \"z\" : \"last\"\n"
            "}");

  // Compact output keeps the dictionary's own order.
  JsonWriter compact;
  // Compact output follows the dictionary's insertion order: z, a, m.
  EXPECT_EQ(*compact.stringWithObject(Value(root)), "{\"z\":\"last\",\"a\":{\"c\":[1,2],\"b\":[]},\"m\":{}}");
}

// "B" (0x42) sorts before "a" (0x61). The emoji comes before U+FF21 because its first unit, D83D,
// is below FF21, the reverse of their code point order.
TEST(JsonWriter, SortsKeysByUtf16Units) {
  JsonWriter writer;
  writer.setSortKeys(true);
  // U+FF21 (one unit, FF21) sorts after U+1F600 (units D83D DE00) by UTF-16 units.
  Dictionary d{{"\xEF\xBC\xA1", Value(1)}, {"\xF0\x9F\x98\x80", Value(2)}, {"B", Value(3)}, {"a", Value(4)}};
  EXPECT_EQ(*writer.stringWithObject(Value(d)), "{\"B\":3,\"a\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\xA1\":1}");
}

// The empty array is one level and 511 wraps make 512, which is accepted; one more wrap makes 513,
// which is refused with the depth error at the front of the trace.
TEST(JsonWriter, DepthLimit) {
  JsonWriter writer;
  Value v = Value(Array{});
  for (int i = 0; i < 511; ++i) v = Value(Array{v});
  EXPECT_TRUE(writer.stringWithObject(v));  // 512 levels
  v = Value(Array{v});
  EXPECT_FALSE(writer.stringWithObject(v));
  EXPECT_EQ(writer.errorTrace()->front().localizedDescription(), "Nested too deep");
  EXPECT_EQ(writer.errorTrace()->front().code, kJsonErrorDepth);
}

// Nests inner one level deeper by moving it into a one-element array. The loops below use it to
// build deep values.
Value wrapInArray(Value inner) {
  Array array;
  array.push_back(std::move(inner));
  return Value(std::move(array));
}

// 0 means no limit: the levels are still counted, so the readable form indents by depth
// and a second run on the same writer starts from the top again.
TEST(JsonWriter, NoLimitKeepsCountingLevels) {
  JsonWriter writer;
  writer.setMaxDepth(0);
  writer.setHumanReadable(true);
  Value v = Value(Dictionary{{"a", Value(Array{Value(1)})}});
  for (int run = 0; run < 2; ++run) {
    auto text = writer.stringWithObject(v);
    ASSERT_TRUE(text) << run;
    EXPECT_EQ(*text, "{\n  \"a\" : [\n    1\n  ]\n}");
  }
  Value deep = Value(Array{});
  for (int i = 0; i < 1000; ++i) deep = wrapInArray(std::move(deep));
  EXPECT_TRUE(writer.stringWithObject(deep));
}

// Even without a limit, nesting that would exhaust the stack is refused, not followed.
TEST(JsonCodecDepth, HardCeilingWithoutALimit) {
  JsonParser parser;
  parser.setMaxDepth(0);
  const std::size_t n = JsonBase::kHardMaxDepth;
  EXPECT_TRUE(parser.objectWithString(std::string(n, '[') + std::string(n, ']')));
  const std::size_t hostile = 200000;
  EXPECT_FALSE(parser.objectWithString(std::string(hostile, '[') + std::string(hostile, ']')));
  EXPECT_EQ(parser.errorTrace()->front().code, kJsonErrorDepth);

  JsonWriter writer;
  writer.setMaxDepth(0);
  Value v = Value(Array{});
  for (std::size_t i = 0; i < n; ++i) v = wrapInArray(std::move(v));
  EXPECT_FALSE(writer.stringWithObject(v));
  EXPECT_EQ(writer.errorTrace()->front().code, kJsonErrorDepth);
}

// --- facade ---

TEST(JSONCodecFacade, ForwardsAndCopiesTheTrace) {
  JSONCodec codec;
  EXPECT_EQ(codec.maxDepth(), 512u);
  Error error;
  EXPECT_FALSE(codec.objectWithString("[1,]", &error));
  EXPECT_EQ(error.code, kJsonErrorTrailingComma);
  EXPECT_EQ(error.localizedDescription(), "Trailing comma disallowed in array");
  EXPECT_EQ(traceMessages(codec), std::vector<std::string>{"Trailing comma disallowed in array"});

  Error scalarError;
  // The bool argument allows fragments: false refuses "true" with kJsonErrorFragment, and true
  // accepts it.
  EXPECT_FALSE(codec.objectWithString("true", false, &scalarError));
  EXPECT_EQ(scalarError.code, kJsonErrorFragment);
  EXPECT_TRUE(codec.objectWithString("true", true, nullptr)->boolValue());
  EXPECT_EQ(*codec.fragmentWithString("2", nullptr)->asDecimal(), Decimal(2));

  EXPECT_FALSE(codec.stringWithObject(Value("s"), &error));
  EXPECT_EQ(error.localizedDescription(), "Not valid type for JSON");
  EXPECT_EQ(*codec.stringWithFragment(Value("s"), nullptr), "\"s\"");

  // A limit of 2 reaches both halves. "[[[1]]]" and the value of three nested arrays are each
  // three levels, so both are refused with a depth error.
  codec.setMaxDepth(2);
  EXPECT_EQ(codec.jsonWriter().maxDepth(), 2u);
  EXPECT_FALSE(codec.objectWithString("[[[1]]]"));
  EXPECT_EQ(codec.errorTrace()->front().code, kJsonErrorDepth);
  EXPECT_FALSE(codec.stringWithObject(Value(Array{Value(Array{Value(Array{})})})));
  EXPECT_EQ(codec.errorTrace()->front().code, kJsonErrorDepth);

  // Readable and sorted settings are passed on to the writer, so the keys come out as a then b
  // with two-space indentation.
  codec.setHumanReadable(true);
  codec.setSortKeys(true);
  EXPECT_EQ(*codec.stringWithObject(Value(Dictionary{{"b", Value(1)}, {"a", Value(2)}})),
            "{\n  \"a\" : 2,\n  \"b\" : 1\n}");
}

TEST(JSONCodecFacade, ConveniencesAndRoundTrip) {
  // The input is compact and uses only escapes the writer produces itself, so writing the parsed
  // value gives back the same bytes.
  auto value = JSONValue("{\"name\":\"\xE4\xB8\xAD \\\"q\\\"\",\"list\":[1.25,true,null,{\"x\":[]}]}");
  ASSERT_TRUE(value);
  auto text = JSONRepresentation(*value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"name\":\"\xE4\xB8\xAD \\\"q\\\"\",\"list\":[1.25,true,null,{\"x\":[]}]}");
  EXPECT_EQ(*JSONValue(*text), *value);
  // JSONValue and JSONRepresentation accept only objects or arrays at the top; the Fragment
  // versions also accept scalars such as 3 and "x".
  EXPECT_FALSE(JSONValue("3"));
  EXPECT_EQ(*JSONFragmentValue("3")->asDecimal(), Decimal(3));
  EXPECT_EQ(*JSONFragment(Value("x")), "\"x\"");
  EXPECT_FALSE(JSONRepresentation(Value("x")));
}

TEST(JSONCodecFacade, ObserverSeesTraceChanges) {
  JsonParser parser;
  std::vector<bool> events;
  // The observer fires only when the trace changes. A success with no earlier trace gives no
  // event, while a failure, and a later success that drops the old trace, each give true then
  // false.
  parser.setErrorTraceObserver([&](bool prior) { events.push_back(prior); });
  parser.fragmentWithString("1");  // nothing to clear, nothing added
  EXPECT_TRUE(events.empty());
  parser.fragmentWithString("x");
  EXPECT_EQ(events, (std::vector<bool>{true, false}));
  events.clear();
  parser.fragmentWithString("1");  // the old trace is dropped
  EXPECT_EQ(events, (std::vector<bool>{true, false}));
}

}  // namespace
