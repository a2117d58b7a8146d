#include <gtest/gtest.h>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetLog.h"
#include "network/http/NetURLConnectionOperation.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

struct MaskCase {
  const char* name;
  const char* text;
  const char* masked;
};

class MaskTextTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTextTest, HidesTheValueOfEverySecretKey) {
  EXPECT_EQ(NetMaskSecretsInText(GetParam().text), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTextTest,
    ::testing::Values(
        MaskCase{"QueryInAUrl", "http://h/token?password=hunter2&user=a", "http://h/token?password=<masked>&user=a"},
        MaskCase{"GrantValueIsNoKey", "grant_type=password&username=li&password=pw",
                 "grant_type=password&username=li&password=<masked>"},
        MaskCase{"Tokens", "access_token=AT1&refresh_token=RT2&mac_key=MK3",
                 "access_token=<masked>&refresh_token=<masked>&mac_key=<masked>"},
        MaskCase{"CaseIgnored", "PassWord=x;Access_Token=y", "PassWord=<masked>;Access_Token=<masked>"},
        MaskCase{"NestedQueryKey", "user[password]=pw1&user[name]=li", "user[password]=<masked>&user[name]=li"},
        MaskCase{"HeaderLineToItsEnd", "Authorization: MAC id=\"a\", mac=\"b\"\nX-Trace: 1",
                 "Authorization: <masked>\nX-Trace: 1"},
        MaskCase{"JsonMemberWithEscapedQuote", "{\"mac_key\":\"a\\\"b\",\"x\":1}",
                 "{\"mac_key\":\"<masked>\",\"x\":1}"},
        MaskCase{"JsonNumberValue", "{\"password\": 12345, \"n\": 2}", "{\"password\": <masked>, \"n\": 2}"},
        MaskCase{"DictionaryDescription", "{\n    password = \"p w\";\n    name = li;\n}",
                 "{\n    password = \"<masked>\";\n    name = li;\n}"},
        MaskCase{"LongerNamesAreOtherKeys", "passwords=x&my_password=y&password_hint=z",
                 "passwords=x&my_password=y&password_hint=z"},
        MaskCase{"KeyWithoutValue", "password&x=1", "password&x=1"},
        MaskCase{"KeyAfterChineseText", "\xE5\x90\x8D=\xE6\x9D\x8Epassword=x&cookie=1",
                 "\xE5\x90\x8D=\xE6\x9D\x8Epassword=<masked>&cookie=<masked>"},
        MaskCase{"ClientSecretInAForm", "grant_type=client_credentials&client_id=app&client_secret=S3",
                 "grant_type=client_credentials&client_id=app&client_secret=<masked>"},
        MaskCase{"IdTokenMember", "{\"id_token\":\"eyJ.x.y\",\"scope\":\"all\"}",
                 "{\"id_token\":\"<masked>\",\"scope\":\"all\"}"},
        MaskCase{"CookieHeaderWithSeveralPairs", "Cookie: session=abc; theme=dark\nAccept: */*",
                 "Cookie: <masked>\nAccept: */*"},
        MaskCase{"SetCookieInADescription", "{\n    \"Set-Cookie\" = \"sid=42; Path=/\";\n}",
                 "{\n    \"Set-Cookie\" = \"<masked>\";\n}"},
        MaskCase{"CookieMember", "cookie = \"sid=42; HttpOnly\";", "cookie = \"<masked>\";"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(MaskSecretsTest, MasksSecretKeysAtEveryDepthAndLeavesTheRest) {
  Value value(Dictionary{
      {"Authorization", "Bearer abc"},
      {"list", Array{Dictionary{{"refresh_token", "RT"}, {"keep", "k"}}, Value("password")}},
      {"user", Dictionary{{"PASSWORD", Dictionary{{"deep", "x"}}}, {"name", "li"}}},
  });
  Value expected(Dictionary{
      {"Authorization", kNetMaskedValue},
      {"list", Array{Dictionary{{"refresh_token", kNetMaskedValue}, {"keep", "k"}}, Value("password")}},
      {"user", Dictionary{{"PASSWORD", kNetMaskedValue}, {"name", "li"}}},
  });
  EXPECT_EQ(NetMaskSecrets(value), expected);
  EXPECT_EQ(NetMaskSecrets(Value("access_token=plain")), Value("access_token=plain"))
      << "a lone string is data, not a key";
}

// The masked description is the platform's description wherever nothing is secret (order of
// keys, quoting, escapes, nesting), and hides what masking the whole text would hide.
TEST(MaskedDescriptionTest, IsThePlatformsDescriptionWithSecretsHidden) {
  Value plain(Dictionary{
      {"title", "Caf\xC3\xA9 \"menu\"\n\xF0\x9F\x98\x80"},
      {"b", Array{Value(1), Value(2.5), Value(true), Value(), Dictionary{{"z", "1"}, {"a", Array{}}}}},
      {"a", "x"},
      {"snake_key", "a_b-c.d e (f) [g] {h} ~!@#$%^&*'"},
      {"", ""},
      {"url", "http://h/p?q=1"},
  });
  EXPECT_EQ(NetMaskedDescription(plain), plain.description());
  EXPECT_EQ(NetMaskedDescription(Array{Value("one"), Value("two words")}),
            Value(Array{Value("one"), Value("two words")}).description());

  Value secret(Dictionary{
      {"password", "pw1"},
      {"user password", "pw2"},
      {"nested", Dictionary{{"access_token", Dictionary{{"value", "AT"}}}, {"keep", "k"}}},
      {"note", "reset with password=pw3 or Authorization: Token t4"},
      {"list", Array{Value("cookie=pw5")}},
  });
  const std::string text = NetMaskedDescription(secret);
  for (const char* hidden : {"pw1", "pw2", "AT", "pw3", "t4", "pw5"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }
  EXPECT_NE(text.find("keep = k;"), std::string::npos) << text;
  EXPECT_NE(text.find("reset with password="), std::string::npos) << text;
  EXPECT_EQ(NetMaskedDescription(Value("access_token=plain")), "access_token=<masked>");
}

// Parsed JSON numbers are decimals: their text in a masked description is the platform's,
// whatever their size, sign, scale or trailing zeros.
TEST(MaskedDescriptionTest, WritesDecimalsAsThePlatformDoes) {
  using platform::Decimal;
  const __int128 big = static_cast<__int128>(1000000000000000000LL) * 1000000000000LL;  // 10^30
  Array numbers;
  for (auto [mantissa, exponent] : std::initializer_list<std::pair<__int128, int>>{{0, 0},
                                                                                   {7, 0},
                                                                                   {7, 1},
                                                                                   {-5, 0},
                                                                                   {-5, 2},
                                                                                   {999999999999999999LL, 0},
                                                                                   {1000000000000000000LL, 0},
                                                                                   {-999999999999999999LL, 0},
                                                                                   {12, 18},
                                                                                   {12, 19},
                                                                                   {25, -1},
                                                                                   {5, -2},
                                                                                   {-125, -2},
                                                                                   {big, 0},
                                                                                   {-big, 3}}) {
    numbers.push_back(Value(Decimal::fromMantissa(mantissa, exponent)));
  }
  numbers.push_back(Value(Decimal::notANumber()));
  Value value(Dictionary{{"numbers", numbers}, {"n", Value(Decimal::fromMantissa(42, 0))}});
  EXPECT_EQ(NetMaskedDescription(value), value.description());
}

TEST(NetLogTest, ValuesReachTheSinkMaskedOnlyWhileLoggingIsOn) {
  std::vector<std::string> lines;
  NetSetLogSink([&](const std::string& line) { lines.push_back(line); });
  Value body(Dictionary{{"refresh_token", "RT7"}, {"name", "li"}});
  NetLogValue(body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], NetMaskedDescription(body));
  EXPECT_EQ(lines[0].find("RT7"), std::string::npos) << lines[0];
  NetSetLogEnabled(false);
  NetLogValue(body);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(NetLogTest, LinesReachTheSinkMasked) {
  std::vector<std::string> lines;
  NetSetLogSink([&](const std::string& line) { lines.push_back(line); });
  NetLog("GET http://h/x?access_token=AT9 Authorization: Token token=\"s\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("AT9"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("token=\"s\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("GET http://h/x?access_token="), std::string::npos) << lines[0];
}

TEST(NetLogTest, NothingIsWrittenWhileLoggingIsOff) {
  std::vector<std::string> lines;
  NetSetLogSink([&](const std::string& line) { lines.push_back(line); });
  NetSetLogEnabled(false);
  EXPECT_FALSE(NetLogEnabled());
  NetLog("a line");
  EXPECT_TRUE(lines.empty());
  NetSetLogEnabled(true);
  NetLog("a line");
  EXPECT_EQ(lines.size(), 1u);
}

// Nested parameters reach the URL as user[password]=...: a logged operation still hides them.
TEST(MaskSecretsTest, OperationDescriptionHidesNestedQueryParameters) {
  auto client = NetHTTPClient::clientWithBaseURL(*platform::Url::URLWithString("http://127.0.0.1:9/api"));
  auto request = client->requestWithMethod(
      "GET", "login",
      Dictionary{{"user", Dictionary{{"name", "li"}, {"password", "pw-secret"}}}, {"access_token", "AT"}});
  std::string text = NetURLConnectionOperation::create(request)->description();
  EXPECT_EQ(text.find("pw-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("=AT"), std::string::npos) << text;
  EXPECT_NE(text.find("li"), std::string::npos) << text;
}

}  // namespace
