#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "network/http/NetHTTPClient.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/foundation/Sandbox.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::StringEncoding;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

constexpr const char* kBase = "http://127.0.0.1:9/api";

std::string bodyText(const URLRequest& request) {
  const auto& body = request.HTTPBody();
  return body ? std::string(body->begin(), body->end()) : std::string("<none>");
}

std::shared_ptr<NetHTTPClient> makeClient(const char* base = kBase) {
  return NetHTTPClient::clientWithBaseURL(*Url::URLWithString(base));
}

struct BuildCase {
  const char* name;
  const char* method;
  const char* path;
  std::optional<Dictionary> parameters;
  NetBodyParameterEncoding encoding;
  const char* url;          // expected absolute URL
  const char* body;         // "<none>" for no body
  const char* contentType;  // "" for no header
  double timeout;
};

class RequestBuildingTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(RequestBuildingTest, BuildsUrlBodyHeadersAndTimeout) {
  const auto& c = GetParam();
  auto client = makeClient();
  client->setParameterEncoding(c.encoding);
  URLRequest request = client->requestWithMethod(c.method, c.path, c.parameters);
  ASSERT_TRUE(request.URL().has_value());
  EXPECT_EQ(request.URL()->absoluteString(), c.url);
  EXPECT_EQ(request.HTTPMethod(), c.method);
  EXPECT_EQ(bodyText(request), c.body);
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type").value_or(""), c.contentType);
  EXPECT_DOUBLE_EQ(request.timeoutInterval(), c.timeout);
}

const char* kForm = "application/x-www-form-urlencoded; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Table, RequestBuildingTest,
    ::testing::Values(BuildCase{"GetEmptyParametersEndsInQuestionMark", "GET", "items", Dictionary{},
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items?", "<none>", "", 60},
                      BuildCase{"GetAppendsToAnExistingQuery", "GET", "items?x=1", Dictionary{{"y", 2}},
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items?x=1&y=2", "<none>", "", 60},
                      BuildCase{"GetWithoutParametersHasNoQuery", "GET", "items", std::nullopt,
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items", "<none>", "", 60},
                      BuildCase{"HeadAndDeleteUseTheQuery", "DELETE", "items/7", Dictionary{{"force", "yes"}},
                                NetJSONParameterEncoding, "http://127.0.0.1:9/api/items/7?force=yes", "<none>", "", 60},
                      BuildCase{"HeadUsesTheQuery", "HEAD", "items", Dictionary{{"a", 1}}, NetJSONParameterEncoding,
                                "http://127.0.0.1:9/api/items?a=1", "<none>", "", 60},
                      BuildCase{"PostEmptyFormHasAnEmptyBody", "POST", "items", Dictionary{},
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items", "", kForm, 240},
                      BuildCase{"PostWithoutParametersHasNoBody", "POST", "items", std::nullopt,
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items", "<none>", "", 60},
                      BuildCase{"LowerCaseGetPutsParametersInTheBody", "get", "items", Dictionary{{"a", "b c"}},
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items", "a=b%20c", kForm, 240},
                      BuildCase{"PutForm", "PUT", "items", Dictionary{{"z", 1}, {"a b", "c&d"}},
                                NetFormURLParameterEncoding, "http://127.0.0.1:9/api/items", "a%20b=c%26d&z=1", kForm,
                                240},
                      BuildCase{"PostJson", "POST", "items", Dictionary{{"name", "员工"}, {"n", 1}},
                                NetJSONParameterEncoding, "http://127.0.0.1:9/api/items", "{\"name\":\"员工\",\"n\":1}",
                                "application/json; charset=utf-8", 240},
                      BuildCase{"JsonFailureKeepsTypeButNoBody", "POST", "items", Dictionary{{"blob", Data{1, 2}}},
                                NetJSONParameterEncoding, "http://127.0.0.1:9/api/items", "<none>",
                                "application/json; charset=utf-8", 60},
                      BuildCase{"UnknownEncodingGivesNeitherBodyNorType", "POST", "items", Dictionary{{"a", 1}},
                                static_cast<NetBodyParameterEncoding>(7), "http://127.0.0.1:9/api/items", "<none>", "",
                                60}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

TEST(RequestBuildingTest, PropertyListBodyIsAnXmlPlistOfTheParameters) {
  auto client = makeClient();
  client->setParameterEncoding(NetPropertyListParameterEncoding);
  Dictionary parameters{{"a", 1}, {"list", Array{"x", "y"}}};
  URLRequest request = client->requestWithMethod("POST", "items", parameters);
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "application/x-plist; charset=utf-8");
  ASSERT_TRUE(request.HTTPBody());
  platform::PropertyListFormat format;
  auto parsed = platform::PropertyListSerialization::propertyListWithData(*request.HTTPBody(), &format);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(format, platform::PropertyListFormat::XML);
  EXPECT_EQ(*parsed, Value(parameters));
  EXPECT_DOUBLE_EQ(request.timeoutInterval(), 240);
}

TEST(RequestBuildingTest, StringEncodingSetsCharsetAndBodyBytes) {
  auto client = makeClient();
  client->setStringEncoding(StringEncoding::ISOLatin1);
  URLRequest request = client->requestWithMethod("POST", "items", Dictionary{{"name", "café"}});
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded; charset=iso-8859-1");
  EXPECT_EQ(bodyText(request), "name=caf%E9");
}

struct ResolveCase {
  const char* base;
  const char* normalizedBase;
  const char* path;
  const char* url;
};

class BaseURLTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(BaseURLTest, NormalisesTheBaseAndResolvesPaths) {
  const auto& c = GetParam();
  auto client = makeClient(c.base);
  EXPECT_EQ(client->baseURL().absoluteString(), c.normalizedBase);
  URLRequest request = client->requestWithMethod("GET", c.path, std::nullopt);
  ASSERT_TRUE(request.URL());
  EXPECT_EQ(request.URL()->absoluteString(), c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Resolution, BaseURLTest,
    ::testing::Values(
        ResolveCase{"http://h.example/api", "http://h.example/api/", "items", "http://h.example/api/items"},
        ResolveCase{"http://h.example/api/", "http://h.example/api/", "items/1", "http://h.example/api/items/1"},
        ResolveCase{"http://h.example", "http://h.example", "items", "http://h.example/items"},
        ResolveCase{"http://h.example/api", "http://h.example/api/", "/items", "http://h.example/items"},
        ResolveCase{"http://h.example/api", "http://h.example/api/", "https://other.example/x",
                    "https://other.example/x"},
        ResolveCase{"http://h.example/api", "http://h.example/api/", "", "http://h.example/api/"}));

TEST(DefaultHeadersTest, RequestsTakeASnapshotAndBodyTypeReplacesTheDefault) {
  auto client = makeClient();
  client->setDefaultHeader("Content-Type", "text/plain");
  client->setDefaultHeader("X-Trace", "1");
  URLRequest get = client->requestWithMethod("GET", "items", std::nullopt);
  URLRequest post = client->requestWithMethod("POST", "items", Dictionary{{"a", 1}});
  client->setDefaultHeader("X-Trace", "2");
  client->setDefaultHeader("X-Late", "yes");
  EXPECT_EQ(get.valueForHTTPHeaderField("X-Trace"), "1");
  EXPECT_FALSE(get.valueForHTTPHeaderField("X-Late"));
  EXPECT_EQ(get.valueForHTTPHeaderField("Content-Type"), "text/plain");
  EXPECT_EQ(post.valueForHTTPHeaderField("Content-Type"), kForm);
  client->setDefaultHeader("X-Trace", std::nullopt);
  EXPECT_FALSE(client->defaultValueForHeader("X-Trace"));
}

TEST(DefaultHeadersTest, AuthorizationHeaders) {
  auto client = makeClient();
  client->setAuthorizationHeaderWithUsername("Aladdin", "open sesame");
  EXPECT_EQ(client->defaultValueForHeader("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  client->setAuthorizationHeaderWithToken("abc");
  EXPECT_EQ(client->defaultValueForHeader("Authorization"), "Token token=\"abc\"");
  // Header names in the defaults are plain keys.
  client->setDefaultHeader("authorization", "other");
  client->clearAuthorizationHeader();
  EXPECT_FALSE(client->defaultValueForHeader("Authorization"));
  EXPECT_EQ(client->defaultValueForHeader("authorization"), "other");
}

TEST(DefaultHeadersTest, DescriptionNeverShowsTheAuthorizationValue) {
  auto client = makeClient();
  client->setAuthorizationHeaderWithToken("s3cr3t-token");
  std::string text = client->description();
  EXPECT_EQ(text.find("s3cr3t-token"), std::string::npos) << text;
  EXPECT_NE(text.find("baseURL: http://127.0.0.1:9/api/"), std::string::npos) << text;
  EXPECT_NE(text.find("User-Agent"), std::string::npos) << text;
}

TEST(AcceptLanguageTest, QualityFallsByATenthAndStopsAtOneHalf) {
  EXPECT_EQ(NetAcceptLanguageHeader({"zh-Hans", "en"}), "zh-Hans;q=1, en;q=0.9");
  EXPECT_EQ(NetAcceptLanguageHeader({}), "");
  EXPECT_EQ(NetAcceptLanguageHeader({"a", "b", "c", "d", "e", "f", "g", "h"}),
            "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
}

TEST(AcceptLanguageTest, ClientSendsThePreferredLanguages) {
  platform::Locale::setPreferredLanguages({"zh-Hans", "en"});
  auto client = makeClient();
  URLRequest request = client->requestWithMethod("GET", "items", std::nullopt);
  EXPECT_EQ(request.valueForHTTPHeaderField("Accept-Language"), "zh-Hans;q=1, en;q=0.9");
  platform::Locale::setPreferredLanguages({});
  EXPECT_EQ(makeClient()->defaultValueForHeader("Accept-Language"), "");
}

void writeInfoPlist(const std::string& folder, const Dictionary& info) {
  std::filesystem::create_directories(folder);
  auto data = platform::PropertyListSerialization::dataWithPropertyList(Value(info), platform::PropertyListFormat::XML);
  std::ofstream out(folder + "/Info.plist", std::ios::binary);
  out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
}

TEST(UserAgentTest, NamesExecutableVersionDeviceSystemAndScale) {
  std::string folder = platform::Sandbox::tmp() + "/bundle-exe";
  writeInfoPlist(folder, Dictionary{{"CFBundleExecutable", "Tollivance"},
                                    {"CFBundleIdentifier", "com.vantor.tollivance"},
                                    {"CFBundleVersion", "42"}});
  platform::Bundle::setMainBundlePath(folder);
  EXPECT_EQ(makeClient()->defaultValueForHeader("User-Agent"), "Tollivance/42 (iPhone; iOS 7.0; Scale/2.00)");
  // The device and the screen describe themselves; the header follows them.
  platform::UIDevice::currentDevice().setSystemVersion("6.1");
  platform::UIDevice::currentDevice().setModel("iPod touch");
  platform::UIScreen::mainScreen().setScale(3);
  EXPECT_EQ(makeClient()->defaultValueForHeader("User-Agent"), "Tollivance/42 (iPod touch; iOS 6.1; Scale/3.00)");
  platform::UIScreen::mainScreen().setScale(0);
  EXPECT_EQ(makeClient()->defaultValueForHeader("User-Agent"), "Tollivance/42 (iPod touch; iOS 6.1; Scale/1.00)");
}

TEST(UserAgentTest, FallsBackToTheBundleIdentifier) {
  std::string folder = platform::Sandbox::tmp() + "/bundle-id";
  writeInfoPlist(folder, Dictionary{{"CFBundleIdentifier", "com.vantor.tollivance"}, {"CFBundleVersion", "1"}});
  platform::Bundle::setMainBundlePath(folder);
  EXPECT_EQ(makeClient()->defaultValueForHeader("User-Agent"), "com.vantor.tollivance/1 (iPhone; iOS 7.0; Scale/2.00)");
}

}  // namespace
