/*
 * Pins down the observable behaviour of the dynamic `Value` type and its parts. This covers
 * numeric kinds and their conversions, loose readers that parse strings, text descriptions of
 * leaves and nested containers, and equality across numeric kinds. It also covers `Dictionary`
 * ordering and index upkeep, `Set` duplicate rules, and the free string-to-number functions in
 * `NumberParsing`. `Named` and `Plain` are two `Object` subclasses used to tell custom equality
 * apart from identity-only equality.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "platform/foundation/NumberParsing.h"

namespace platform {
namespace {

// Compares equal to any other `Named` with the same name, so two distinct instances can be equal.
struct Named : Object {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
  // The `dynamic_cast` makes an object of any other class compare unequal instead of being misread
  // as `Named`.
  bool isEqual(const Object& other) const override {
    auto* o = dynamic_cast<const Named*>(&other);
    return o && o->name == name;
  }
};

// Overrides nothing, so it shows default object behaviour: the class name in its description, and
// equality that two separate instances do not pass.
struct Plain : Object {};

// Integer kinds print in full, including 64-bit extremes, and characters print as their code.
// Doubles print with as many digits as needed (1/3 gives 16 threes) and switch to exponent form
// for 1e20. Floats print at float precision, so 3.14159274f shows as "3.141593".
TEST(NumberTest, DescriptionFollowsTheKind) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value(true), "1"},
      {Value(false), "0"},
      {Value::fromChar('a'), "97"},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(9223372036854775807LL), "9223372036854775807"},
      {Value(18446744073709551615ULL), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(2.5), "2.5"},
      {Value(100.0), "100"},
      {Value(-0.5), "-0.5"},
      {Value(1.0 / 3.0), "0.3333333333333333"},
      {Value(1e20), "1e+20"},
      {Value(0.1f), "0.1"},
      {Value(3.14159274f), "3.141593"},
      {Value(1234.5f), "1234.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text) << c.text;
}

// Float-to-integer conversion truncates toward zero, clamps to the 64-bit limits and maps NaN to
// 0. The unsigned reading of a negative value wraps instead.
TEST(NumberTest, ConversionsTruncateSaturateAndWrap) {
  Number big;
  big.kind = NumberKind::Double;
  big.d = 1e30;
  // 1e30 is outside the int64 range, so the result is clamped to the maximum instead of being
  // undefined.
  EXPECT_EQ(big.asInt64(), INT64_MAX);
  big.d = -1e30;
  EXPECT_EQ(big.asInt64(), INT64_MIN);
  big.d = -2.9;
  EXPECT_EQ(big.asInt64(), -2);
  EXPECT_EQ(big.asUInt64(), static_cast<std::uint64_t>(-2));  // two's complement like the platform
  // NaN has no integer value, and the conversion gives 0 for it.
  big.d = std::nan("");
  EXPECT_EQ(big.asInt64(), 0);

  Number u;
  u.kind = NumberKind::UInt64;
  u.u = 18446744073709551615ULL;
  // The largest unsigned value does not fit in int64, so the signed reading clamps instead of
  // wrapping to -1.
  EXPECT_EQ(u.asInt64(), INT64_MAX);
  EXPECT_EQ(u.asUInt64(), 18446744073709551615ULL);
  EXPECT_TRUE(u.asBool());

  // intValue: integers are cut to 32 bits, floating values saturate.
  EXPECT_EQ(Value(5000000000LL).intValue(), 705032704);
  // 5000000000 keeps its low 32 bits: 5000000000 - 4294967296 = 705032704. By contrast, 1e12 as a
  // double clamps to INT_MAX.
  EXPECT_EQ(Value(1e12).intValue(), INT_MAX);
  EXPECT_EQ(Value(-3.7).intValue(), -3);
  EXPECT_EQ(Value(-1).unsignedLongLongValue(), 18446744073709551615ULL);
}

// Null-like inputs (nullptr, an empty shared pointer, a null C string) all give a null value. The
// numeric kind follows the C++ argument type. Typed accessors give null or an empty optional on a
// kind mismatch.
TEST(ValueTest, KindsAndTypedAccess) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(nullptr).isNull());
  EXPECT_TRUE(Value(std::shared_ptr<Object>()).isNull());
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNull());
  EXPECT_TRUE(Value(true).isBool());
  // Bool is its own kind: an integer 1 is a number, not a bool, even though the two compare equal.
  EXPECT_FALSE(Value(1).isBool());
  EXPECT_EQ(Value(1).asNumber()->kind, NumberKind::Int32);
  EXPECT_EQ(Value(1L).asNumber()->kind, NumberKind::Int64);
  EXPECT_EQ(Value(1.5f).asNumber()->kind, NumberKind::Float);
  EXPECT_EQ(Value("x").type(), Value::Type::String);
  EXPECT_EQ(Value(std::string_view("x")).type(), Value::Type::String);
  EXPECT_EQ(Value(Data{1, 2}).type(), Value::Type::Data);
  EXPECT_EQ(Value(Date{5}).asDate()->timeIntervalSince1970, 5);
  EXPECT_EQ(Value(Decimal(3)).asDecimal()->description(), "3");
  EXPECT_EQ(Value("x").asNumber(), nullptr);
  EXPECT_EQ(Value(1).asString(), nullptr);
  EXPECT_FALSE(Value(1).asDecimal().has_value());

  auto obj = std::make_shared<Named>("n");
  Value v(obj);
  EXPECT_TRUE(v.isObject());
  EXPECT_EQ(v.asObject<Named>(), obj);
  // `asObject<T>` checks the dynamic type and gives null for an object of another class.
  EXPECT_EQ(v.asObject<Plain>(), nullptr);
}

// Subscripts never throw: a missing key, an out-of-range index, a string key on an array and any
// subscript on a leaf all give null, so chains like `dict["a"][5]` need no checks.
TEST(ValueTest, SubscriptsGiveNullWhenAbsent) {
  Value dict(Dictionary{{"a", Value(Array{Value(1), Value("two")})}});
  EXPECT_EQ(dict["a"][1].stringValue(), "two");
  EXPECT_TRUE(dict["missing"].isNull());
  EXPECT_TRUE(dict["a"][5].isNull());
  EXPECT_TRUE(dict["a"]["x"].isNull());
  EXPECT_TRUE(Value(3)[0].isNull());
}

// Copying a `Value` copies nested containers, so changing the copy's inner array leaves the
// original at one element.
TEST(ValueTest, ContainersCopyDeeply) {
  Value a(Dictionary{{"list", Value(Array{Value(1)})}});
  Value b = a;
  b.asDictionary()->find("list")->asArray()->push_back(Value(2));
  EXPECT_EQ(a["list"].asArray()->size(), 1u);
  EXPECT_EQ(b["list"].asArray()->size(), 2u);
}

// Loose readers parse the leading number of a string and ignore the tail. The yes/true words count
// only for the bool reader. Int clamps where long long does not.
TEST(ValueTest, LooseReaders) {
  struct Case {
    Value value;
    bool b;
    int i;
    long long ll;
    double d;
  };
  // "0.5" reads as false because the bool reader looks at the integer part, 0. The "99999999999"
  // row shows `intValue` clamping to INT_MAX while `longLongValue` keeps the whole number.
  const Case cases[] = {
      {Value("12abc"), true, 12, 12, 12},
      {Value("  -7.5x"), true, -7, -7, -7.5},
      {Value("yes"), true, 0, 0, 0},
      {Value("true"), true, 0, 0, 0},
      {Value("no"), false, 0, 0, 0},
      {Value("0.5"), false, 0, 0, 0.5},
      {Value("99999999999"), true, INT_MAX, 99999999999LL, 99999999999.0},
      {Value(true), true, 1, 1, 1},
      {Value(2.75), true, 2, 2, 2.75},
      {Value(Decimal::parse("-12.9").value()), true, -12, -12, -12.9},
      {Value(), false, 0, 0, 0},
      {Value(Data{1}), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each failing case is labelled with the value's description.
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.boolValue(), c.b);
    EXPECT_EQ(c.value.intValue(), c.i);
    EXPECT_EQ(c.value.longLongValue(), c.ll);
    EXPECT_DOUBLE_EQ(c.value.doubleValue(), c.d);
  }
  EXPECT_FLOAT_EQ(Value("1.25").floatValue(), 1.25f);
}

// Data prints as hex with a space after every fourth byte. Dates print in UTC with whole seconds,
// rounding down, so -0.5 falls in the previous second.
TEST(ValueTest, LeafDescriptions) {
  EXPECT_EQ(Value().description(), "<null>");
  EXPECT_EQ(Value("plain text").description(), "plain text");
  EXPECT_EQ(Value("plain text").stringValue(), "plain text");
  EXPECT_EQ(Value(Decimal::parse("2500.50").value()).description(), "2500.5");
  EXPECT_EQ(Value(Data{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}).description(), "<0a0b0c0d 0e0f>");
  EXPECT_EQ(Value(Data{0xde, 0xad, 0xbe, 0xef}).description(), "<deadbeef>");
  EXPECT_EQ(Value(Data{}).description(), "<>");
  EXPECT_EQ(Value(Date{0}).description(), "1970-01-01 00:00:00 +0000");
  EXPECT_EQ(Value(Date{1425564429.75}).description(), "2015-03-05 14:07:09 +0000");
  EXPECT_EQ(Value(Date{-0.5}).description(), "1969-12-31 23:59:59 +0000");
  EXPECT_EQ(Value(42).stringValue(), "42");
  // Out-of-range dates still print something well-defined.
  for (double t : {std::nan(""), 1e300, -1e300}) {
    // Only the fixed " +0000" suffix is checked, because the date part of NaN or huge times is not
    // pinned down.
    std::string text = Value(Date{t}).description();
    EXPECT_EQ(text.substr(text.size() - 6), " +0000") << text;
  }
}

// An object's description starts with its class name and a hex address, and ends with '>'.
TEST(ValueTest, ObjectDescriptionNamesTheClass) {
  auto obj = std::make_shared<Plain>();
  EXPECT_EQ(obj->className(), "Plain");
  std::string text = Value(obj).description();
  // `rfind` at position 0 checks for a prefix.
  EXPECT_EQ(text.rfind("<Plain: 0x", 0), 0u) << text;
  EXPECT_EQ(text.back(), '>');
}

// Array items sit one per line, four spaces in, with commas between. A leaf is quoted unless it is
// only letters and digits, so "2.5", "", "x_y" and the null marker all get quotes. Non-ASCII text
// is escaped as \U plus four hex digits per UTF-16 unit, so the four-byte sequence needs two
// escapes.
TEST(ValueTest, ArrayDescription) {
  EXPECT_EQ(Value(Array{Value("a"), Value("b")}).description(), "(\n    a,\n    b\n)");
  EXPECT_EQ(Value(Array{}).description(), "(\n)");
  // Leaves are quoted unless they are plain letters and digits.
  EXPECT_EQ(Value(Array{Value(1), Value(2.5), Value(""), Value("a b"), Value("x_y"), Value()}).description(),
            "(\n    1,\n    \"2.5\",\n    \"\",\n    \"a b\",\n    \"x_y\",\n    \"<null>\"\n)");
  // Escapes inside quotes: quote, backslash, newline, non-ASCII as UTF-16 units.
  EXPECT_EQ(Value(Array{Value("say \"hi\"\\\n"), Value("员工号"), Value("\xF0\x9F\x98\x80")}).description(),
            "(\n    \"say \\\"hi\\\"\\\\\\n\",\n    \"\\U5458\\U5de5\\U53f7\",\n    \"\\Ud83d\\Ude00\"\n)");
}

// A container nested as an item opens eight spaces in but closes four spaces in. Its items use the
// same depth as its opening line.
TEST(ValueTest, NestedDescriptionsIndentLikeThePlatform) {
  Value nested(Array{Value(Array{Value(1), Value(2)}), Value(3)});
  EXPECT_EQ(nested.description(), "(\n        (\n        1,\n        2\n    ),\n    3\n)");

  // A key that is not purely letters and digits is quoted, like created_at. A nested container
  // after " = " keeps the extra indent of its opening brace.
  Value dict(Dictionary{
      {"name", Value("Jack Dorsey")},
      {"id", Value(12)},
      {"inner", Value(Dictionary{{"b", Value(1)}})},
      {"created_at", Value("")},
      {"list", Value(Array{})},
  });
  // Keys print sorted, whatever the insertion order.
  EXPECT_EQ(dict.description(),
            "{\n"
            "    \"created_at\" = \"\";\n"
            "    id = 12;\n"
            "    inner =     {\n"
            "        b = 1;\n"
            "    };\n"
            "    list =     (\n"
            "    );\n"
            "    name = \"Jack Dorsey\";\n"
            "}");
  EXPECT_EQ(Value(Dictionary{}).description(), "{\n}");

  Value dictInArray(Array{Value(Dictionary{{"a", Value(1)}})});
  EXPECT_EQ(dictInArray.description(), "(\n        {\n        a = 1;\n    }\n)");

  Value set(Set{Value("application/json"), Value("text/json")});
  // A set prints as an array wrapped in braces.
  EXPECT_EQ(set.description(), "{(\n    \"application/json\",\n    \"text/json\"\n)}");
}

// Numbers compare by value across kinds, and bool counts as a number. A number never equals a
// string, and null equals only null.
TEST(ValueTest, EqualityComparesNumbersByValue) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_EQ(Value(1LL), Value(1ULL));
  // These share a bit pattern, but -1 and the unsigned maximum differ in value, so they are
  // unequal.
  EXPECT_NE(Value(-1), Value(18446744073709551615ULL));
  EXPECT_EQ(Value(2.5), Value(Decimal::parse("2.5").value()));
  EXPECT_EQ(Value(Decimal(10)), Value(10));
  // The float 0.1, widened to double, is not the double nearest 0.1.
  EXPECT_NE(Value(0.1f), Value(0.1));
  // NaN is unequal even to itself, as in IEEE comparison.
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // 2^53 + 1 is not representable as a double: no false equality through rounding.
  EXPECT_NE(Value(9007199254740993LL), Value(9007199254740992.0));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(), Value(0));
  EXPECT_EQ(Value(), Value(nullptr));
}

// Arrays compare element by element in order. Dictionaries and sets ignore order. Objects use the
// class's `isEqual`, so two `Named` with one name are equal while two `Plain` are not.
TEST(ValueTest, EqualityOfContainersAndObjects) {
  EXPECT_EQ(Value(Array{Value(1), Value("a")}), Value(Array{Value(1.0), Value("a")}));
  EXPECT_NE(Value(Array{Value(1), Value(2)}), Value(Array{Value(2), Value(1)}));
  // Dictionaries and sets compare regardless of order.
  EXPECT_EQ(Value(Dictionary{{"a", Value(1)}, {"b", Value(2)}}), Value(Dictionary{{"b", Value(2)}, {"a", Value(1)}}));
  EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"a", Value(1)}, {"b", Value(2)}}));
  EXPECT_EQ(Value(Set{Value(1), Value(2)}), Value(Set{Value(2), Value(1)}));
  EXPECT_EQ(Value(Data{1, 2}), Value(Data{1, 2}));
  EXPECT_EQ(Value(Date{3}), Value(Date{3}));
  EXPECT_EQ(Value(std::make_shared<Named>("a")), Value(std::make_shared<Named>("a")));
  EXPECT_NE(Value(std::make_shared<Plain>()), Value(std::make_shared<Plain>()));
}

// A dictionary keeps its keys in insertion order. Replacing a key's value keeps its position, and
// a new key goes last.
TEST(DictionaryTest, KeepsInsertionOrderAndPositionOnReplace) {
  Dictionary d{{"z", Value(1)}, {"a", Value(2)}, {"m", Value(3)}};
  d.set("a", Value(20));
  d.set("b", Value(4));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"z", "a", "m", "b"}));
  EXPECT_EQ(d.get("a").intValue(), 20);
  EXPECT_TRUE(d.remove("z"));
  // Removing a missing key returns false and changes nothing.
  EXPECT_FALSE(d.remove("z"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "m", "b"}));
  EXPECT_TRUE(d.get("z").isNull());
  // A repeated key in the initializer keeps the first position and the last value.
  Dictionary dup{{"k", Value(1)}, {"j", Value(2)}, {"k", Value(3)}};
  // Here "k" keeps its first slot and takes the value 3 from its later entry.
  EXPECT_EQ(dup.keys(), (std::vector<std::string>{"k", "j"}));
  EXPECT_EQ(dup["k"].intValue(), 3);
}

// 100 keys are set. Every third one (i = 0, 3, …, 99) is removed, which is 34, leaving 66.
// Re-adding k0 gives 67 and puts k0 last, while k50 was never removed, so setting it only replaces
// its value.
TEST(DictionaryTest, LargeDictionariesStayConsistentThroughMutation) {
  // Past a dozen keys lookups use an index; removals and re-adds must keep it right.
  Dictionary d;
  for (int i = 0; i < 100; ++i) d.set("k" + std::to_string(i), Value(i));
  for (int i = 0; i < 100; i += 3) EXPECT_TRUE(d.remove("k" + std::to_string(i)));
  d.set("k0", Value(1000));
  d.set("k50", Value(5000));
  for (int i = 0; i < 100; ++i) {
    const Value* v = d.find("k" + std::to_string(i));
    if (i == 0) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->intValue(), 1000);
    } else if (i % 3 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->intValue(), i == 50 ? 5000 : i);
    }
  }
  EXPECT_EQ(d.keys().back(), "k0");
  EXPECT_EQ(d.size(), 67u);
  // The copy gets its own index, so writes to it do not reach `d`.
  Dictionary copy = d;
  copy.set("k1", Value(-1));
  EXPECT_EQ(copy["k1"].intValue(), -1);
  EXPECT_EQ(d["k1"].intValue(), 1);
  // After `clear()`, lookups must miss and a new insert must be found, so no stale index entries
  // remain.
  d.clear();
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.find("k1"), nullptr);
  d.set("k1", Value(7));
  EXPECT_EQ(d["k1"].intValue(), 7);
}

// Set membership uses value equality, so 1.0 duplicates 1 and `true` finds it, while the string
// "1" is a separate member. Removing via 1LL leaves only the string, so the size is 1.
TEST(SetTest, RejectsDuplicatesByValueEquality) {
  Set s;
  EXPECT_TRUE(s.insert(Value(1)));
  EXPECT_FALSE(s.insert(Value(1.0)));
  EXPECT_TRUE(s.insert(Value("1")));
  EXPECT_TRUE(s.contains(Value(true)));
  EXPECT_TRUE(s.remove(Value(1LL)));
  EXPECT_FALSE(s.contains(Value(1)));
  EXPECT_EQ(s.size(), 1u);
}

// Integer parsing skips leading whitespace, takes an optional sign directly before the digits, and
// stops at the first non-digit, so "12.9" gives 12 and "- 5" gives 0. Out-of-range input clamps to
// the 32-bit or 64-bit limits. Leading zeros do not count toward overflow.
TEST(NumberParsingTest, IntegerReaders) {
  struct Case {
    const char* text;
    int i;
    long long ll;
  };
  const Case cases[] = {
      {"42", 42, 42},
      {"  \t\n-17abc", -17, -17},
      {"+8", 8, 8},
      {"12.9", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"- 5", 0, 0},
      {"2147483647", 2147483647, 2147483647LL},
      {"2147483648", 2147483647, 2147483648LL},
      {"-2147483648", -2147483647 - 1, -2147483648LL},
      {"-2147483649", -2147483647 - 1, -2147483649LL},
      {"9223372036854775807", 2147483647, 9223372036854775807LL},
      {"9223372036854775808", 2147483647, 9223372036854775807LL},
      {"-9223372036854775808", -2147483647 - 1, -9223372036854775807LL - 1},
      {"-99999999999999999999999", -2147483647 - 1, -9223372036854775807LL - 1},
      {"0000000000000000000000012", 12, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringIntValue(c.text), c.i) << c.text;
    EXPECT_EQ(stringLongLongValue(c.text), c.ll) << c.text;
  }
}

// A dot may stand on either side of the digits. An incomplete exponent is ignored, so "1e" gives
// 1. The words inf and hex forms read as 0, and a comma ends the number, so "1,5" gives 1.
TEST(NumberParsingTest, FloatingReaders) {
  struct Case {
    const char* text;
    double d;
  };
  const Case cases[] = {
      {"3.5", 3.5}, {"  -0.25kg", -0.25}, {".5", 0.5},  {"5.", 5.0},  {"1e3", 1000.0}, {"1.5E-2x", 0.015},
      {"1e", 1.0},  {"2e+", 2.0},         {"abc", 0.0}, {"", 0.0},    {".", 0.0},      {"-.", 0.0},
      {"inf", 0.0}, {"0x10", 0.0},        {"+7", 7.0},  {"1,5", 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(stringDoubleValue(c.text), c.d) << c.text;
  // Overflow gives infinity and underflow gives zero, instead of an error.
  EXPECT_TRUE(std::isinf(stringDoubleValue("1e999")));
  EXPECT_EQ(stringDoubleValue("1e-999"), 0.0);
  EXPECT_FLOAT_EQ(stringFloatValue("0.1"), 0.1f);
}

// True cases: a first letter of Y or T in either case, or a leading integer that is not zero, even
// with a tail ("9abc"). A fraction such as "0.5", a zero of any form, a doubled sign or a leading
// letter other than those gives false.
TEST(NumberParsingTest, BoolReader) {
  const char* yes[] = {"YES", "yes", "Y", "true", "T", "t", "1", "  1", "-1", "+5", "007", "9abc"};
  const char* no[] = {"NO", "no", "false", "0", "000", "", " ", "0.5", "-0", "abc", "+-1", "x1"};
  for (const char* s : yes) EXPECT_TRUE(stringBoolValue(s)) << s;
  for (const char* s : no) EXPECT_FALSE(stringBoolValue(s)) << s;
}

}  // namespace
}  // namespace platform
