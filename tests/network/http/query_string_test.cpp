#include <gtest/gtest.h>

#include "network/http/NetQueryString.h"

using platform::Array;
using platform::Dictionary;
using platform::Set;
using platform::StringEncoding;
using platform::Value;

namespace {

struct EscapeCase {
  const char* input;
  StringEncoding encoding;
  const char* expected;
};

class PercentEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(PercentEscapeTest, EscapesEverythingButTheQuerySafeCharacters) {
  const auto& c = GetParam();
  EXPECT_EQ(NetPercentEscapeQueryComponent(c.input, c.encoding), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Components, PercentEscapeTest,
                         ::testing::Values(EscapeCase{"a b&c", StringEncoding::UTF8, "a%20b%26c"},
                                           EscapeCase{"x[y]", StringEncoding::UTF8, "x[y]"},
                                           EscapeCase{"AZaz09-_.*,[]", StringEncoding::UTF8, "AZaz09-_.*,[]"},
                                           // Legal in a URL, but they would change the meaning of a query.
                                           EscapeCase{":/?&=;+!@#$()~'", StringEncoding::UTF8,
                                                      "%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%7E%27"},
                                           EscapeCase{"100%", StringEncoding::UTF8, "100%25"},
                                           EscapeCase{"\"<>\\^`{|}", StringEncoding::UTF8,
                                                      "%22%3C%3E%5C%5E%60%7B%7C%7D"},
                                           EscapeCase{"员工", StringEncoding::UTF8, "%E5%91%98%E5%B7%A5"},
                                           EscapeCase{"café", StringEncoding::ISOLatin1, "caf%E9"},
                                           // Text the encoding cannot hold gives nothing rather than wrong bytes.
                                           EscapeCase{"员工", StringEncoding::ASCII, ""}));

TEST(QueryStringPairTest, NullValueGivesTheBareField) {
  EXPECT_EQ(NetQueryStringPair(Value("flag"), Value()).URLEncodedStringValueWithEncoding(StringEncoding::UTF8), "flag");
  EXPECT_EQ(NetQueryStringPair(Value("flag"), Value("")).URLEncodedStringValueWithEncoding(StringEncoding::UTF8),
            "flag=");
  EXPECT_EQ(NetQueryStringPair(Value("a b"), Value(2.5)).URLEncodedStringValueWithEncoding(StringEncoding::UTF8),
            "a%20b=2.5");
}

TEST(QueryStringPairsTest, FlattensNestedCollectionsInKeyOrder) {
  Dictionary parameters{{"b", 1}, {"A", Array{"x", "y"}}, {"c", Dictionary{{"d", 2}}}};
  auto pairs = NetQueryStringPairsForValue(Value(), Value(parameters));
  ASSERT_EQ(pairs.size(), 4u);
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& pair : pairs) flat.emplace_back(pair.field().description(), pair.value().description());
  std::vector<std::pair<std::string, std::string>> expected{{"A[]", "x"}, {"A[]", "y"}, {"b", "1"}, {"c[d]", "2"}};
  EXPECT_EQ(flat, expected);
}

TEST(QueryStringPairsTest, SetMembersKeepTheFieldAndTheirOrder) {
  auto pairs = NetQueryStringPairsForValue(Value("tag"), Value(Set{"z", "a", "m"}));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].field().description(), "tag");
  EXPECT_EQ(pairs[0].value().description(), "z");
  EXPECT_EQ(pairs[1].value().description(), "a");
  EXPECT_EQ(pairs[2].value().description(), "m");
}

struct QueryCase {
  const char* name;
  Dictionary parameters;
  const char* expected;
};

class QueryStringTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryStringTest, Encodes) {
  EXPECT_EQ(NetQueryStringWithParameters(GetParam().parameters, StringEncoding::UTF8), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, QueryStringTest,
    ::testing::Values(
        QueryCase{"empty", Dictionary{}, ""},
        QueryCase{"nested", Dictionary{{"b", 1}, {"A", Array{"x", "y"}}, {"c", Dictionary{{"d", 2}}}},
                  "A[]=x&A[]=y&b=1&c[d]=2"},
        QueryCase{"caseInsensitiveOrder", Dictionary{{"b", 1}, {"A", 2}}, "A=2&b=1"},
        QueryCase{"lowerBeforeUpperWhenLater", Dictionary{{"Z", 1}, {"a", 2}}, "a=2&Z=1"},
        QueryCase{"nullValue", Dictionary{{"flag", nullptr}, {"x", "1"}}, "flag&x=1"},
        QueryCase{"escapedValue", Dictionary{{"q", "a b&c"}, {"x[y]", "1"}}, "q=a%20b%26c&x[y]=1"},
        QueryCase{"arrayOfDictionaries", Dictionary{{"a", Array{Dictionary{{"b", 1}}, Dictionary{{"c", true}}}}},
                  "a[][b]=1&a[][c]=1"},
        QueryCase{"emptyNestedContainersVanish", Dictionary{{"a", Array{}}, {"b", Dictionary{}}, {"c", "3"}}, "c=3"}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

}  // namespace
