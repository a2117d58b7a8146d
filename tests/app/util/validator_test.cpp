/*
 * Tests Validator's value coercions and text patterns, along with the typed dictionary and queue
 * helpers. The getSafe* functions return the 32-bit minimum as a sentinel for missing or unusable
 * input instead of failing. The dictionary readers fall back to nullopt, 0 or false. The email and
 * URL checks are table-driven.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/Validator.h"

namespace {

using platform::Value;

TEST(Validator, SafeNumbersUseTheMissingSentinel) {
  struct Case {
    Value in;
    Value out;
  };
  // INT32_MIN is the sentinel the getSafe* functions return for missing input.
  const Value missing = Value::int32(INT32_MIN);
  // Strings are read by their leading number, so "-12x" gives -12 and "abc" gives 0. Numbers keep
  // their value, so 2.5 stays 2.5. Empty strings, null and containers give the sentinel.
  const std::vector<Case> cases = {
      {Value("42"), Value(42)},    {Value(""), missing},     {Value(platform::Dictionary{}), missing},
      {Value(), missing},          {Value(7), Value(7)},     {Value("abc"), Value(0)},
      {Value("-12x"), Value(-12)}, {Value(2.5), Value(2.5)}, {Value(platform::Array{}), missing},
  };
  for (const Case& c : cases) EXPECT_EQ(Validator::getSafeInt(c.in), c.out) << c.in.description();
  EXPECT_EQ(Validator::getSafeInt(Value()).asNumber()->asInt64(), -2147483648LL);
  EXPECT_FLOAT_EQ(Validator::getSafeFloat(Value("1.5")).floatValue(), 1.5f);
  EXPECT_EQ(Validator::getSafeFloat(Value()), missing);
  EXPECT_TRUE(Validator::getSafeBool(Value("yes")).isBool());
  EXPECT_EQ(Validator::getSafeBool(Value("")), missing);

  EXPECT_EQ(Validator::getSafeString(Value(5)), "5");
  EXPECT_EQ(Validator::getSafeString(Value("x")), "x");
  EXPECT_EQ(Validator::getSafeString(Value()), "");
  // A dictionary has no string form here and gives an empty string.
  EXPECT_EQ(Validator::getSafeString(Value(platform::Dictionary{{"a", 1}})), "");
  EXPECT_EQ(Validator::getString(-42), "-42");

  EXPECT_TRUE(Validator::isNullOrNilObject(Value()));
  EXPECT_TRUE(Validator::isNullOrNilObject(Value("nil")));
  // The "nil" match is case-sensitive.
  EXPECT_FALSE(Validator::isNullOrNilObject(Value("Nil")));
  // Zero counts as a valid object.
  EXPECT_TRUE(Validator::isValidObject(Value(0)));
  // Every call returns the same instance.
  EXPECT_EQ(&Validator::sharedInstance(), &Validator::sharedInstance());
}

TEST(Validator, EmailAndUrlPatterns) {
  // Quoted local parts and bracketed IPv4 literals pass. A domain with no dot, a doubled dot
  // outside quotes, a leading hyphen, a trailing space and an octet over 255 fail.
  const std::pair<std::string, bool> emails[] = {
      {"someone@example.com", true},
      {"Some.One+tag@Example.COM", true},
      {"\"john..doe\"@example.com", true},
      {"a@[192.168.0.1]", true},
      {"a@b", false},
      {"a..b@example.com", false},
      {"@example.com", false},
      {"a@-example.com", false},
      {"a@example.com ", false},
      {"a@[256.1.1.1]", false},
  };
  for (const auto& [text, ok] : emails) EXPECT_EQ(Validator::validateEmail(text), ok) << text;

  const std::pair<std::string, bool> urls[] = {
      {"", true},
      {"www.example.com", true},  // "http://" put in front
      {"http://example.com", true},
      {"https://sub.example.co/path/to", true},
      {"http://example.com/file.html?a=b", true},
      {"not a url", false},
      {"ftp://example.com", false},
      {"http://localhost", false},
  };
  for (const auto& [text, ok] : urls) EXPECT_EQ(Validator::validateUrl(text), ok) << text;
}

TEST(CollectionAdditions, TypedDictionaryAccessAndQueues) {
  platform::Dictionary d{{"s", "text"},
                         {"n", 3},
                         {"f", "2.5"},
                         {"null", Value()},
                         {"a", platform::Array{1, 2}},
                         {"yes", "YES"},
                         {"dict", platform::Dictionary{}}};
  EXPECT_EQ(stringForKey(d, "s"), "text");
  // stringForKey and numberForKey take the stored type as it is: a number is not a string and
  // "2.5" is not a number, though doubleForKey and floatForKey do parse "2.5".
  EXPECT_EQ(stringForKey(d, "n"), std::nullopt);
  EXPECT_EQ(stringForKey(d, "null"), std::nullopt);
  EXPECT_TRUE(numberForKey(d, "n").has_value());
  EXPECT_FALSE(numberForKey(d, "f").has_value());
  EXPECT_EQ(integerForKey(d, "n"), 3);
  EXPECT_EQ(integerForKey(d, "dict"), 0);
  EXPECT_EQ(integerForKey(d, "absent"), 0);
  EXPECT_DOUBLE_EQ(doubleForKey(d, "f"), 2.5);
  EXPECT_FLOAT_EQ(floatForKey(d, "f"), 2.5f);
  // "YES" reads as true, while an array and a missing key read as false.
  EXPECT_TRUE(boolForKey(d, "yes"));
  EXPECT_FALSE(boolForKey(d, "a"));
  EXPECT_FALSE(boolForKey(d, "absent"));
  EXPECT_EQ(arrayForKey(d, "a")->size(), 2u);
  EXPECT_FALSE(arrayForKey(d, "s").has_value());
  EXPECT_TRUE(myObjectForKey(d, "null").isNull());
  EXPECT_EQ(myObjectForKey(d, "s"), Value("text"));

  platform::Dictionary m;
  setBool(m, true, "b");
  // 2^40 needs more than 32 bits, so this checks that the integer is stored as 64-bit.
  setInteger(m, 1LL << 40, "i");
  setFloat(m, 1.5f, "f");
  setDouble(m, 0.1, "d");
  setArray(m, platform::Array{"x"}, "a");
  EXPECT_TRUE(m["b"].isBool());
  EXPECT_EQ(m["i"].longLongValue(), 1LL << 40);
  // The float and double setters keep their own number kinds.
  EXPECT_EQ(m["f"].asNumber()->kind, platform::NumberKind::Float);
  EXPECT_EQ(m["d"].asNumber()->kind, platform::NumberKind::Double);
  EXPECT_EQ(m["a"], Value(platform::Array{"x"}));

  platform::Array queue;
  // The queue is first in, first out, and taking from an empty one gives nullopt and leaves it
  // empty.
  EXPECT_EQ(dequeue(queue), std::nullopt);
  EXPECT_TRUE(queue.empty());
  enqueue(queue, 1);
  enqueue(queue, "two");
  EXPECT_EQ(dequeue(queue), Value(1));
  EXPECT_EQ(dequeue(queue), Value("two"));
  EXPECT_EQ(dequeue(queue), std::nullopt);
}

}  // namespace
