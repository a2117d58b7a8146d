#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Value.h"

namespace {

// Every library's diagnostics go through one sink: standard error, or what a test installs.
TEST(SystemLog, LinesGoToTheInstalledSinkAndBackToStandardErrorWithout) {
  std::vector<std::string> lines;
  platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
  testing::internal::CaptureStderr();
  platform::systemLog("Keychain: one");
  platform::systemLog("二");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"Keychain: one", "二"}));

  platform::setSystemLogSink(nullptr);
  testing::internal::CaptureStderr();
  platform::systemLog("three");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "three\n");
  EXPECT_EQ(lines.size(), 2u);
}

// Secrets of every kind in one line: pairs after secret keys and a registered value.
constexpr const char* kLine = "sent refresh_token=SECRET1A&client_secret=SECRET2B for DEVICE-SECRET-3C";
const std::vector<std::string> kSecrets = {"SECRET1A", "SECRET2B", "DEVICE-SECRET-3C"};

void expectMasked(const std::string& out, const std::string& kept) {
  for (const auto& secret : kSecrets) EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_NE(out.find(platform::kLogMaskedValue), std::string::npos) << out;
  EXPECT_NE(out.find(kept), std::string::npos) << out;
}

TEST(SystemLog, EveryWayOutMasksSecrets) {
  platform::addLogSecret("DEVICE-SECRET-3C");
  const platform::Value body = platform::Dictionary{{"user password", "SECRET1A"}, {"note", kLine}};
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"systemLog", [] { platform::systemLog(kLine); }, "sent refresh_token="},
      {"debugLog", [] { platform::debugLog(kLine); }, "sent refresh_token="},
      {"debugLogValue", [&] { platform::debugLogValue(body); }, "note"},
      {"maskedDescription", [&] { platform::systemLog(platform::maskedDescription(body)); }, "note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
    c.write();
    platform::setSystemLogSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    expectMasked(lines[0], c.kept);
  }
  testing::internal::CaptureStdout();
  platform::standardOutputLog(std::string(kLine) + "\n");
  const std::string out = testing::internal::GetCapturedStdout();
  expectMasked(out, "sent refresh_token=");
  EXPECT_EQ(out.back(), '\n');
}

// The one switch silences every trace line; what systemLog writes still goes out.
TEST(SystemLog, TheSwitchSilencesTracesOnly) {
  std::vector<std::string> lines;
  platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
  platform::setDebugLogEnabled(false);
  EXPECT_FALSE(platform::debugLogEnabled());
  testing::internal::CaptureStdout();
  platform::debugLog("trace");
  platform::debugLogValue(platform::Dictionary{{"a", "b"}});
  platform::standardOutputLog("trace\n");
  platform::systemLog("failure");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"failure"}));
  platform::setDebugLogEnabled(true);
  platform::debugLog("trace");
  EXPECT_EQ(lines.size(), 2u);
}

// The logged description of a parsed body is written in one pass, straight into a buffer: where
// nothing is secret it is the platform's description byte for byte (key order, bare and quoted
// texts, escapes, non-ASCII, numbers, nesting and indentation at any depth, long texts that
// grow the buffer mid-line), and secrets are masked as a full-text masking would.
TEST(SystemLog, ValueDescriptionsAreThePlatformsWithSecretsMasked) {
  using platform::Array;
  using platform::Decimal;
  using platform::Dictionary;
  using platform::Value;
  Value deep = Dictionary{{"leaf", "x y"}};
  for (int i = 0; i < 20; ++i) deep = Array{deep, Value(i)};  // indentation past 64 spaces
  const std::string longText(5000, 'a');
  // A member wider than any dictionary before it: the walk's room for sorted members grows
  // while the outer dictionary still has members to write.
  Dictionary wide;
  for (int i = 0; i < 6000; ++i) wide.set("k" + std::to_string(i), i);
  // Dictionaries that repeat the keys of the one before at their depth (arrays of objects) and
  // ones that almost do: same keys in another order, one fewer, one more, one other key, keys
  // written quoted or escaped, and layouts at more depths than are kept.
  const Array repeated{
      Dictionary{{"id", 1}, {"title", "Item 1"}, {"likes", 7}},
      Dictionary{{"id", 2}, {"title", "Item 2"}, {"likes", 14}},
      Dictionary{{"title", "Item 3"}, {"id", 3}, {"likes", 21}},
      Dictionary{{"id", 4}, {"title", "Item 4"}},
      Dictionary{{"id", 5}, {"title", "Item 5"}, {"likes", 35}, {"more", Array{Dictionary{{"id", 6}}}}},
      Dictionary{{"id", 8}, {"titles", "Item 8"}, {"likes", 56}},
      Dictionary{{"id", 1}, {"title", "Item 1"}, {"likes", 7}},
      Dictionary{{"a=b", 1}, {"q\"k", "v"}, {"two words", Dictionary{{"id", 9}}}},
      Dictionary{{"a=b", 2}, {"q\"k", "w"}, {"two words", Dictionary{{"id", 10}}}},
      Dictionary{},
      Dictionary{},
  };
  Value deepLayouts = Dictionary{{"leaf", 1}};
  for (int i = 0; i < 12; ++i)
    deepLayouts = Array{Dictionary{{"k", deepLayouts}, {"n", i}}, Dictionary{{"k", 0}, {"n", i}}};
  const struct {
    const char* name;
    Value value;
  } plain[] = {
      {"keysInByteOrder",
       Dictionary{{"b", 1}, {"B", 2}, {"ab", 3}, {"a", 4}, {"", 5}, {"\xC3\xA9", 6}, {"a b", 7}, {"aa", 8}}},
      {"quotedAndEscapedKeysAndTexts", Dictionary{{"two words", "tab\there"},
                                                  {"quote\"key", "back\\slash"},
                                                  {"line", "a\nb\rc"},
                                                  {"control", std::string("nul\x01"
                                                                          "end")},
                                                  {"dash-key", "snake_case"},
                                                  {"chinese", "\xE5\x90\x8D\xE5\xAD\x97"},
                                                  {"emoji", "\xF0\x9F\x98\x80"},
                                                  {"empty", ""},
                                                  {"url", "http://h/p?q=1"},
                                                  {"bare", "Item0"}}},
      {"numbers", Array{Value(0), Value(-7), Value(2.5), Value(true), Value(false), Value(),
                        Value(Decimal::fromMantissa(-125, -2)), Value(Decimal::fromMantissa(12, 3)),
                        Value(Decimal::fromMantissa(-4, 0)), Value(Decimal::notANumber())}},
      {"nestedAndEmpty", Dictionary{{"items", Array{Dictionary{{"id", 1}, {"title", "Item 1"}}, Array{}, Dictionary{}}},
                                    {"set", platform::Set{Value("one"), Value(2), Value(Array{Value("x")})}}}},
      {"deep", deep},
      {"longTexts", Array{Value(longText), Value(longText + " b"), Dictionary{{longText, longText}}}},
      {"wideNested", Dictionary{{"a", Dictionary{{"inner", wide}, {"z", "last"}}}, {"b", Array{wide}}, {"c", 3}}},
      {"repeatedLayouts", repeated},
      {"repeatedLayoutsAgainNested", Dictionary{{"items", repeated}, {"more", Array{repeated}}}},
      {"layoutsAtManyDepths", Array{deepLayouts, deepLayouts}},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(platform::maskedDescription(c.value), c.value.description()) << c.name;
  }

  const struct {
    const char* name;
    Value value;
    const char* expected;
  } secret[] = {
      {"secretKeysMaskedWhole",
       Dictionary{{"password", "pw1"}, {"user password", Dictionary{{"x", "pw2"}}}, {"Access_Token", 12}},
       "{\n    \"Access_Token\" = \"<masked>\";\n    password = \"<masked>\";\n    \"user password\" = "
       "\"<masked>\";\n}"},
      {"pairsInTexts", Array{Value("reset password=pw3 now"), Value("Authorization: Token t4"), Value("a:b")},
       "(\n    \"reset password=<masked> now\",\n    \"Authorization: <masked>\",\n    \"a:b\"\n)"},
      {"longerNamesAreOtherKeys", Dictionary{{"passwords", "x"}, {"password_hint", "y"}},
       "{\n    \"password_hint\" = y;\n    passwords = x;\n}"},
  };
  for (const auto& c : secret) {
    EXPECT_EQ(platform::maskedDescription(c.value), c.expected) << c.name;
  }
  // Secret keys in dictionaries that repeat a layout are masked in each of them.
  const Array repeatedSecrets{Dictionary{{"id", 1}, {"password", "pw5"}}, Dictionary{{"id", 2}, {"password", "pw6"}},
                              Dictionary{{"id", 3}, {"password", Dictionary{{"password", "pw7"}}}}};
  const Array asMasked{Dictionary{{"id", 1}, {"password", "<masked>"}}, Dictionary{{"id", 2}, {"password", "<masked>"}},
                       Dictionary{{"id", 3}, {"password", "<masked>"}}};
  EXPECT_EQ(platform::maskedDescription(repeatedSecrets), Value(asMasked).description());

  // The trace line is the same text.
  std::vector<std::string> lines;
  platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
  platform::setDebugLogEnabled(true);
  for (const auto& c : plain) platform::debugLogValue(c.value);
  platform::setSystemLogSink(nullptr);
  ASSERT_EQ(lines.size(), std::size(plain));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], plain[i].value.description()) << plain[i].name;
}

// A value whose own description writes another masked description while the first is under
// way on the thread (here in the middle of a dictionary that repeats the one before it, with a
// dictionary of other keys at the same depth): neither disturbs the other.
class DescribingObject : public platform::Object {
 public:
  std::string description() const override {
    using platform::Array;
    using platform::Dictionary;
    return platform::maskedDescription(Array{Dictionary{{"a", 1}, {"o", 2}, {"w", 3}, {"z", 4}}});
  }
};

TEST(SystemLog, DescriptionsWrittenInsideADescriptionAreTheirOwn) {
  using platform::Array;
  using platform::Dictionary;
  using platform::Value;
  auto object = std::make_shared<DescribingObject>();
  const Value outer = Array{Dictionary{{"a", 1}, {"o", 0}, {"z", 5}}, Dictionary{{"a", 2}, {"o", object}, {"z", 6}},
                            Dictionary{{"a", 3}, {"o", 0}, {"z", 7}}};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(platform::maskedDescription(outer), outer.description()) << "pass " << pass;
  }
}

// Short values would mask common words; they are not registered.
TEST(SystemLog, ShortValuesAreNotRegistered) {
  platform::addLogSecret("id");
  platform::addLogSecret("");
  EXPECT_EQ(platform::maskSecretsInText("valid id"), "valid id");
}

}  // namespace
